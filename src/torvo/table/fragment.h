// In-memory records of a table's fragments and the files they point at.
//
//   Fragment        one horizontal slice of a table: its data files, deletion file and the
//                   optional row-id / row-version sequences
//   DataFile        one data file of a fragment: name, field ids and their column positions,
//                   format version, size cell and the base it lies under
//   BasePath        a further storage location registered by a table
//
// Records are plain values. A DataFile's size cell is shared between copies: once any reader
// learns the size, every copy of the record sees it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "torvo/core/debug_text.h"
#include "torvo/io/scheduler.h"

namespace torvo::table {

// Bytes kept in a range of another file.
struct ExternalFile {
  std::string path;
  uint64_t offset = 0;
  uint64_t size = 0;
  friend bool operator==(const ExternalFile&, const ExternalFile&) = default;
};

// A serialized sequence, inline (the bytes) or in another file.
struct RowIdMeta {
  std::variant<std::string, ExternalFile> value;
  friend bool operator==(const RowIdMeta&, const RowIdMeta&) = default;
};

enum class DeletionFileType : uint8_t { kArray = 0, kBitmap = 1 };

struct DeletionFile {
  uint64_t read_version = 0;
  uint64_t id = 0;
  DeletionFileType file_type = DeletionFileType::kArray;
  std::optional<uint64_t> num_deleted_rows;
  std::optional<uint32_t> base_id;
  friend bool operator==(const DeletionFile&, const DeletionFile&) = default;
};

struct DataFile {
  std::string path;  // the file name under its directory
  std::vector<int32_t> fields;
  std::vector<int32_t> column_indices;  // paired with `fields`; negative: no column
  uint32_t file_major_version = 0;
  uint32_t file_minor_version = 0;
  // 0 until known. Shared by copies of the record.
  std::shared_ptr<io::CachedFileSize> file_size_bytes = std::make_shared<io::CachedFileSize>();
  std::optional<uint32_t> base_id;  // absent: the table's own "data" directory

  uint64_t file_size() const { return file_size_bytes ? file_size_bytes->get() : 0; }
  // Compares the recorded size by value.
  friend bool operator==(const DataFile& a, const DataFile& b);
};

struct Fragment {
  uint64_t id = 0;
  std::vector<DataFile> files;
  std::optional<DeletionFile> deletion_file;
  std::optional<RowIdMeta> row_id_meta;
  std::optional<uint64_t> physical_rows;
  std::optional<RowIdMeta> last_updated_at_version_meta;
  std::optional<RowIdMeta> created_at_version_meta;
  friend bool operator==(const Fragment&, const Fragment&) = default;
};

// Diagnostic text of the records, each field in declaration order:
//   Fragment { id: 0, files: [DataFile { path: "a.torvo", ... }], deletion_file: None, ... }
DebugValue debug_value(const DataFile& file);
DebugValue debug_value(const Fragment& fragment);

struct BasePath {
  uint32_t id = 0;
  std::optional<std::string> name;
  bool is_dataset_root = false;
  std::string path;  // the location's path or URI
  friend bool operator==(const BasePath&, const BasePath&) = default;
};

}  // namespace torvo::table
