#include "torvo/table/fragment.h"

namespace torvo::table {

bool operator==(const DataFile& a, const DataFile& b) {
  return a.path == b.path && a.fields == b.fields && a.column_indices == b.column_indices &&
         a.file_major_version == b.file_major_version &&
         a.file_minor_version == b.file_minor_version && a.file_size() == b.file_size() &&
         a.base_id == b.base_id;
}

}  // namespace torvo::table
