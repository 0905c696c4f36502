// The byte-level half of the data-file writer: padded buffers in the data region, page records,
// global buffers, and at finish the descriptor, column metadata, both offset tables and the
// footer. Every byte goes, in order, through one object writer of the I/O layer, whose running
// position is the file position recorded in the metadata. The column encoders drive it through
// the FileWriter; tests drive it directly.
//
//   FileLayoutWriter w(std::move(object_writer), TorvoFileVersion::kV2_1, num_columns);
//   w.with_page_metadata_spill(store, spill_path);   // optional, before the first page
//   w.write_page(column, {buf0, buf1}, num_rows, priority, encoding::encode_as_any(layout));
//   w.finish_column(column, {}, encoding::encode_as_any(column_encoding));
//   uint32_t index = *w.add_global_buffer(bytes);  // 1 and up
//   w.finish(schema, rows);                        // -> footer written, object completed
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/core/schema.h"
#include "torvo/file/format.h"
#include "torvo/file/proto/file.pb.h"
#include "torvo/io/object_path.h"
#include "torvo/io/traits.h"

namespace torvo::io {
class ObjectStore;
}

namespace torvo::file {

// Bytes a column's staged page records may reach before they go to the spill object:
// 262,144 shared among the columns, at least 64.
uint64_t spill_flush_threshold(uint64_t num_columns);

// Consecutive length-delimited Page messages (a varint length, then the message).
Result<std::vector<pb::Page>> decode_page_records(std::span<const uint8_t> bytes);

// An object writer's failure as an engine IO error ("write zero" keeps its kind).
TorvoError write_error(const io::WriteError& error, Location loc = Location::current());

// Writes all of `bytes`; a write that takes none is the "write zero" IO error.
Result<void> write_fully(io::PositionedWriter& writer, std::span<const uint8_t> bytes);

class PageMetadataSpill;

class FileLayoutWriter {
 public:
  FileLayoutWriter(std::unique_ptr<io::PositionedWriter> writer,
                   std::optional<TorvoFileVersion> version, uint32_t num_columns);
  ~FileLayoutWriter();
  FileLayoutWriter(FileLayoutWriter&&) noexcept;

  // Page records wait in a side object at `path` instead of memory; the object is created by
  // the next page and left in place after finish (whoever chose the path removes it). Records
  // filed before that page move into it; a spill already under way is kept.
  void with_page_metadata_spill(std::shared_ptr<const io::ObjectStore> store, io::ObjectPath path);

  // Writes `bytes` followed by pad bytes up to a multiple of 64; returns where it starts.
  Result<uint64_t> write_padded(std::span<const uint8_t> bytes);
  // Writes the page's buffers and files its record under `column`.
  Result<void> write_page(uint32_t column, std::span<const std::span<const uint8_t>> buffers,
                          uint64_t num_rows, uint64_t priority, std::string encoding_any);
  // Writes the column's own buffers and records its encoding (a serialised Any).
  Result<void> finish_column(uint32_t column, std::span<const std::span<const uint8_t>> buffers,
                             std::string encoding_any);
  // A global buffer for the file's user; returns its index in the global-buffer table.
  Result<uint32_t> add_global_buffer(std::span<const uint8_t> bytes);
  // Empty records for `n` columns (once the writer's schema is known; before any page).
  void set_num_columns(uint32_t n) { columns_.assign(n, pb::ColumnMetadata()); }
  // Column metadata of pages copied from other files (their buffers already in this file).
  void adopt_column_metadata(std::vector<pb::ColumnMetadata> columns) {
    columns_ = std::move(columns);
  }
  // Flushes the object writer (after each run of pages).
  Result<void> flush();

  // Writes global buffer 0 (the descriptor), the column metadata, the tables and the footer,
  // then completes the object. The writer is spent afterwards.
  Result<Footer> finish(const torvo::Schema& schema, uint64_t num_rows);

  uint32_t num_columns() const { return static_cast<uint32_t>(columns_.size()); }
  Result<uint64_t> tell() { return writer_->tell(); }

 private:
  enum class SpillState { kInMemory, kConfigured, kSpilling };

  Result<void> write_all(std::span<const uint8_t> bytes) { return write_fully(*writer_, bytes); }
  Result<void> file_page(uint32_t column, pb::Page page);
  Result<std::vector<BufferDescriptor>> write_all_column_metadata();

  std::unique_ptr<io::PositionedWriter> writer_;
  std::optional<TorvoFileVersion> version_;
  std::vector<pb::ColumnMetadata> columns_;
  std::vector<BufferDescriptor> global_buffers_;
  SpillState spill_state_ = SpillState::kInMemory;
  std::shared_ptr<const io::ObjectStore> spill_store_;  // configured
  io::ObjectPath spill_path_;                           // configured
  std::unique_ptr<PageMetadataSpill> spill_;            // spilling
  bool finished_ = false;
};

}  // namespace torvo::file
