// The byte-level half of the data-file writer: padded buffers in the data region, page records,
// global buffers, and at finish the descriptor, column metadata, both offset tables and the
// footer. The column encoders drive it through the FileWriter; tests drive it directly.
//
//   FileLayoutWriter w(std::move(sink), TorvoFileVersion::kV2_1, num_columns);
//   w.write_page(column, {buf0, buf1}, num_rows, priority, encoding::encode_as_any(layout));
//   w.set_column_encoding(column, encoding::encode_as_any(column_encoding));
//   uint32_t index = *w.add_global_buffer(bytes);  // 1 and up
//   w.finish(schema, rows);                        // -> footer written, sink shut down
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

namespace torvo::file {

// Where a data file's bytes go (stands in for the I/O layer's object writer).
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Accepts a prefix of `bytes`; 0 means no progress.
  virtual Result<size_t> write(std::span<const uint8_t> bytes) = 0;
  virtual Result<uint64_t> tell() = 0;
  // Completes the object.
  virtual Result<void> shutdown() = 0;
};

class MemorySink final : public ByteSink {
 public:
  Result<size_t> write(std::span<const uint8_t> bytes) override;
  Result<uint64_t> tell() override { return bytes_->size(); }
  Result<void> shutdown() override;

  bool is_complete() const { return complete_; }
  // Shared with the sink: readable while and after writing.
  std::shared_ptr<const std::string> bytes() const { return bytes_; }

 private:
  std::shared_ptr<std::string> bytes_ = std::make_shared<std::string>();
  bool complete_ = false;
};

class FileLayoutWriter {
 public:
  FileLayoutWriter(std::unique_ptr<ByteSink> sink, std::optional<TorvoFileVersion> version,
                   uint32_t num_columns);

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

  // Writes global buffer 0 (the descriptor), the column metadata, the tables and the footer,
  // then completes the sink. The writer is spent afterwards.
  Result<Footer> finish(const torvo::Schema& schema, uint64_t num_rows);

  uint32_t num_columns() const { return static_cast<uint32_t>(columns_.size()); }
  Result<uint64_t> tell() { return sink_->tell(); }

 private:
  Result<void> write_all(std::span<const uint8_t> bytes);

  std::unique_ptr<ByteSink> sink_;
  std::optional<TorvoFileVersion> version_;
  std::vector<pb::ColumnMetadata> columns_;
  std::vector<BufferDescriptor> global_buffers_;
  bool finished_ = false;
};

}  // namespace torvo::file
