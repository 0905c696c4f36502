// FileWriter: record batches in, a finished data file out. Each top-level field goes to its
// field encoder; pages are written in the order the encoders return them, through one object
// writer of the I/O layer.
//
//   TRY_ASSIGN(auto out, store->create_writer(path));
//   auto w = FileWriter::make(std::move(out), schema, {});   // schema with field ids
//   w->write_batch(batch) ...;  w->tell() (bytes so far);  uint64_t rows = *w->finish();
//   w->field_id_to_column_indices()  (field id, column index) pairs for the caller's records
//   FileWriter::make_without_schema(std::move(out))   schema from the first batch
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

// No caller-given encoding strategy: the strategy always follows the version (the core one for
// 2.0, the structural one with the default compression for 2.1+), as no caller chooses another
// and a strategy the readers do not share would write files they cannot read; per-field settings
// go through field metadata.
struct FileWriterOptions {
  std::optional<TorvoFileVersion> format_version;
  // Column data the encoders may buffer, shared among the top-level fields (default 8 MiB each).
  std::optional<uint64_t> data_cache_bytes;
  std::optional<uint64_t> max_page_bytes;  // default: TORVO_FILE_WRITER_MAX_PAGE_BYTES
  // Buffer the batches' arrays as they are rather than copies: for a caller that holds its
  // batches until the file is finished anyway, so that they are not held twice.
  bool retain_input_arrays = false;
};

// The column's own buffers (padded, positions and sizes recorded) and its encoding, in the
// column's record; its pages are written before.
Result<void> finish_encoded_column(FileLayoutWriter& layout, uint32_t column,
                                   const encoding::EncodedColumn& encoded);

class FileWriter {
 public:
  static Result<std::unique_ptr<FileWriter>> make(std::unique_ptr<io::PositionedWriter> writer,
                                                  torvo::Schema schema,
                                                  FileWriterOptions options = {});
  // A writer whose schema comes from its first batch, or from adopt_column_metadata.
  static std::unique_ptr<FileWriter> make_without_schema(
      std::unique_ptr<io::PositionedWriter> writer, FileWriterOptions options = {});
  // Page records wait in a side object at `path` until finish (call before the first batch).
  void with_page_metadata_spill(std::shared_ptr<const io::ObjectStore> store, io::ObjectPath path) {
    layout_.with_page_metadata_spill(std::move(store), std::move(path));
  }
  Result<void> write_batch(const arrow::RecordBatch& batch);
  // Writes the rows the encoders still hold as pages now, so the next batch starts new pages.
  Result<void> end_pages();
  // Bytes written to the object so far (the position of the next byte).
  Result<uint64_t> tell() { return layout_.tell(); }
  void add_schema_metadata(std::string key, std::string value);
  Result<uint32_t> add_global_buffer(std::span<const uint8_t> bytes) {
    return layout_.add_global_buffer(bytes);
  }
  // For callers that copied pages into the file themselves: the schema, one record per column
  // and the row count replace the writer's own. Its encoders (if any) are left alone; a writer
  // without encoders refuses a batch written after it, which it could not store.
  void adopt_column_metadata(torvo::Schema schema, std::vector<pb::ColumnMetadata> columns,
                             uint64_t rows_written);
  // Writes the remaining pages, the metadata and the footer, completes the object and returns
  // the rows written. The writer is spent afterwards, whether it succeeds or not.
  // A batch refused by its checks (nullability, values the version's encoders cannot store)
  // leaves the writer as it was; one that fails once the encoders took part of it leaves the
  // writer refusing every later call, finish too, so that no file it cannot read is completed.
  Result<uint64_t> finish();

  const std::vector<std::pair<int32_t, uint32_t>>& field_id_to_column_indices() const {
    return column_assignments_;
  }
  uint64_t rows_written() const { return rows_written_; }
  TorvoFileVersion version() const { return version_; }

 private:
  FileWriter(std::unique_ptr<io::PositionedWriter> writer, FileWriterOptions options)
      : layout_(std::move(writer), options.format_version, 0),
        options_(options),
        version_(options.format_version.value_or(TorvoFileVersion::kV2_0)) {}
  Result<void> initialize(torvo::Schema schema);
  Result<void> write_page(const encoding::EncodedPage& page);
  // Writes the pages in order, then flushes the object writer once.
  Result<void> write_pages(std::vector<encoding::EncodedPage> pages);
  // The buffers the encoders placed outside their pages, padded, at the positions handed out.
  Result<void> write_external(encoding::OutOfLineBuffers& external);
  Result<void> write_held_pages();
  Result<void> finish_column_encoders();
  // Refuses a batch whose dictionaries would take a column's past what its keys address, and
  // otherwise joins them into dictionary_values_.
  Result<void> check_dictionaries(const torvo::Schema& schema,
                                  const std::vector<arrow::ArrayRef>& columns);
  // Refuses every call once an earlier one failed after the encoders took part of a batch.
  Result<void> check_not_broken() const;
  // Marks the writer spent when `result` failed.
  Result<void> spent_on_failure(Result<void> result);

  FileLayoutWriter layout_;
  FileWriterOptions options_;
  std::optional<torvo::Schema> schema_;
  torvo::Metadata schema_metadata_;
  TorvoFileVersion version_;
  std::vector<std::unique_ptr<encoding::FieldEncoder>> encoders_;
  std::vector<std::pair<int32_t, uint32_t>> column_assignments_;
  uint64_t rows_written_ = 0;
  // The values the file's dictionaries of keys under 32 bits hold so far, in the pre-order of
  // the columns' types (null for wider keys).
  std::vector<arrow::ArrayRef> dictionary_values_;
  // Of each of those, whether a batch held a null row in it.
  std::vector<bool> dictionary_nulls_;
  bool finished_ = false;
  // Column records copied in by a writer that never had encoders: a batch written after them
  // would have no encoder to take it.
  bool adopted_ = false;
  // The failure that left part of a batch in the encoders or the file, if one did.
  std::optional<std::string> broken_;
};

}  // namespace torvo::file
