// Deletion files: the deleted row offsets of one fragment, under "<base>/_deletions/
// <fragment>-<read_version>-<id>.<arrow|bin>". "arrow" is an Arrow IPC file with one
// non-nullable UInt32 column "row_id"; "bin" is a portable Roaring bitmap.
//
//   TRY_ASSIGN(std::optional<DeletionFile> rec,
//              write_deletion_file(store, base, fragment_id, read_version, vector));
//   TRY_ASSIGN(DeletionVector dv, read_deletion_file(store, base, fragment_id, *rec));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/arrow/type.h"
#include "torvo/cache/deep_size.h"
#include "torvo/core/deletion_vector.h"
#include "torvo/core/error.h"
#include "torvo/io/object_path.h"
#include "torvo/io/object_store.h"
#include "torvo/table/fragment.h"

namespace torvo::table {

io::ObjectPath deletion_file_path(const io::ObjectPath& base, uint64_t fragment_id,
                                  const DeletionFile& file);
arrow::SchemaRef deletion_file_schema();
// "deletion/<fragment>/<read_version>/<id>/<arrow|bin>"
std::string deletion_cache_key(uint64_t fragment_id, const DeletionFile& file);

// Absent for a vector without deletions (nothing is written). A Set is stored as "arrow",
// a Bitmap as "bin".
Result<std::optional<DeletionFile>> write_deletion_file(const io::ObjectStore& store,
                                                        const io::ObjectPath& base,
                                                        uint64_t fragment_id, uint64_t read_version,
                                                        const DeletionVector& deletions);

Result<DeletionVector> read_deletion_file(const io::ObjectStore& store, const io::ObjectPath& base,
                                          uint64_t fragment_id, const DeletionFile& file);
// Decodes the bytes of a deletion file of the record's form; `path` names it in errors.
Result<DeletionVector> decode_deletion_file(std::span<const uint8_t> bytes, DeletionFileType type,
                                            const std::string& path);

}  // namespace torvo::table

namespace torvo {
// Deletion vectors are cached by the readers of a table version.
template <>
struct DeepSizeOf<DeletionVector> {
  static uint64_t within(const DeletionVector& v, DeepSizeContext&) { return v.deep_size(); }
};
}  // namespace torvo
