// FileWriter: record batches in, a finished data file out. Each top-level field goes to its
// field encoder; pages are written in the order the encoders return them.
//
//   auto w = FileWriter::make(std::move(sink), schema, {});   // schema with field ids
//   w->write_batch(batch) ...;  uint64_t rows = *w->finish();
//   w->field_id_to_column_indices()  (field id, column index) pairs for the caller's records
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "torvo/core/error.h"
#include "torvo/core/schema.h"
#include "torvo/encoding/v2/field_encoders.h"
#include "torvo/file/layout_writer.h"

namespace torvo::file {

struct FileWriterOptions {
  std::optional<TorvoFileVersion> format_version;
  uint64_t data_cache_bytes = 8 * 1024 * 1024;
  std::optional<uint64_t> max_page_bytes;  // default: TORVO_FILE_WRITER_MAX_PAGE_BYTES
};

class FileWriter {
 public:
  // Only the 2.0 layout has encoders so far; later versions are refused.
  static Result<std::unique_ptr<FileWriter>> make(std::unique_ptr<ByteSink> sink,
                                                  torvo::Schema schema,
                                                  FileWriterOptions options = {});
  Result<void> write_batch(const arrow::RecordBatch& batch);
  void add_schema_metadata(std::string key, std::string value);
  Result<uint32_t> add_global_buffer(std::span<const uint8_t> bytes) {
    return layout_.add_global_buffer(bytes);
  }
  // Returns the rows written. The writer is spent afterwards.
  Result<uint64_t> finish();

  const std::vector<std::pair<int32_t, uint32_t>>& field_id_to_column_indices() const {
    return column_assignments_;
  }
  uint64_t rows_written() const { return rows_written_; }
  TorvoFileVersion version() const { return version_; }

 private:
  FileWriter(std::unique_ptr<ByteSink> sink, torvo::Schema schema, TorvoFileVersion version,
             uint32_t num_columns)
      : layout_(std::move(sink), version, num_columns),
        schema_(std::move(schema)),
        version_(version) {}
  Result<void> write_pages(std::vector<encoding::EncodedPage> pages);

  FileLayoutWriter layout_;
  torvo::Schema schema_;
  TorvoFileVersion version_;
  std::vector<std::unique_ptr<encoding::FieldEncoder>> encoders_;
  std::vector<std::pair<int32_t, uint32_t>> column_assignments_;
  uint64_t rows_written_ = 0;
  bool finished_ = false;
};

}  // namespace torvo::file
