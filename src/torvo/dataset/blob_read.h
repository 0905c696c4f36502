// How blob v2 columns read: as the descriptions their data files store (kind, position, size,
// blob_id, blob_uri), from which a reader reaches each value's bytes.
//
//   Schema read = with_blob_descriptions(projection);
//   BlobV2Values values(dataset);                  // bytes behind the descriptions of a scan
//   TRY_ASSIGN(auto column, values.read(field_id, descriptions, row_addresses));
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "torvo/core/blob.h"
#include "torvo/core/schema.h"
#include "torvo/io/object_path.h"
#include "torvo/io/object_store.h"
#include "torvo/table/fragment.h"

namespace torvo {

class Dataset;
struct Reader;

inline void describe_blob_v2(Field& field) {
  if (!field.is_blob_v2()) return;
  to_blob_description(field);
  // The description's members are not table fields: no id of theirs may match one.
  for (Field& child : field.children) child.id = -1;
}

// The schema with its top-level blob v2 columns turned into their descriptions.
inline Schema with_blob_descriptions(Schema schema) {
  for (Field& f : schema.fields) describe_blob_v2(f);
  return schema;
}

// The values behind the blob v2 descriptions of a scan of one table version, in the form a
// write takes a blob v2 column: a struct of `data` (the bytes), `uri` (a reference to an
// outside object) and `position` and `size` (the part of that object). Inline, packed and
// dedicated values are read from the data file or blob file their description points into;
// an outside value stays a reference to the same object. Each row is found by its row address:
// its fragment, then the fragment's data file that holds the column. Used by one task at a time.
class BlobV2Values {
 public:
  explicit BlobV2Values(std::shared_ptr<const Dataset> dataset);
  ~BlobV2Values();

  // The members of the struct that read() answers, in order.
  static const std::vector<arrow::Field>& write_fields();

  // `descriptions`: a blob v2 description column of the table's field `field_id`;
  // `row_addresses`: the addresses of its rows.
  Result<arrow::ArrayRef> read(int32_t field_id, const arrow::Array& descriptions,
                               const arrow::UInt64Array& row_addresses);

 private:
  struct File {
    std::shared_ptr<io::ObjectStore> store;
    io::ObjectPath path;  // of the data file
    // Its blob files lie in the directory `stem` next to it (blob_file_path).
    io::ObjectPath dir;
    std::string stem;
  };

  Result<const File*> data_file_of(int32_t field_id, uint64_t row_address);
  // `keep_open`: the file (a data file or a pack) is read again for later rows.
  Result<io::Bytes> read_range(const File& file, const io::ObjectPath& path, uint64_t start,
                               uint64_t size, bool keep_open);
  Result<std::string> external_uri(uint32_t base_id, std::string_view uri) const;

  std::shared_ptr<const Dataset> dataset_;
  std::map<uint64_t, const table::Fragment*> fragments_;
  // The files of the fragment last met; rows come fragment by fragment.
  uint64_t fragment_ = UINT64_MAX;
  std::map<int32_t, File> files_;
  std::map<std::string, std::shared_ptr<io::RangeReader>> readers_;
};

// The descriptions of legacy blob fields for rows of a table version found by their row
// addresses: where each value lies in its data file (position, size), read from the blob pages
// without the bytes. `stored`: a top-level field of the table; `described`: the ids of the
// legacy blob fields in it (itself or below) given as descriptions, the rest of it as stored
// (with none listed, the field as stored: the bytes). Used by one task at a time.
class LegacyBlobDescriptions {
 public:
  LegacyBlobDescriptions(std::shared_ptr<const Dataset> dataset, Field stored,
                         std::set<int32_t> described);
  ~LegacyBlobDescriptions();

  // `type`: the column's type with those fields described; rows of a fragment whose files do
  // not hold the field are null.
  Result<arrow::ArrayRef> read(const arrow::UInt64Array& row_addresses,
                               const arrow::DataType& type);

 private:
  Result<arrow::ArrayRef> read_rows(uint64_t fragment_id, const std::vector<uint32_t>& offsets,
                                    const arrow::DataType& type);

  std::shared_ptr<const Dataset> dataset_;
  Field stored_;
  std::set<int32_t> described_;
  std::map<uint64_t, const table::Fragment*> fragments_;
  // The reader of the fragment last met (null: its files do not hold the field).
  uint64_t fragment_ = UINT64_MAX;
  std::unique_ptr<Reader> reader_;
};

}  // namespace torvo
