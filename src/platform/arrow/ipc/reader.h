// Readers of the Arrow IPC stream and file formats.
//
// Main entry points (namespace arrow::ipc):
//   StreamReader::open(std::unique_ptr<InputStream>) / open(BufferRef bytes) / open_file(path)
//     reader->schema(), reader->next() -> Result<std::optional<RecordBatch>>, read_all()
//   FileReader::open(std::shared_ptr<RandomAccessFile>) / open(BufferRef) / open_file(path)
//     reader->schema(), num_record_batches(), read_record_batch(i), read_all()
//
// Everything read is untrusted: message lengths, flatbuffers (verified), buffer ranges, node
// and buffer counts, decompressed sizes, and every decoded array (full validation) are checked,
// and malformed input gives an Ipc error (Not yet implemented for valid but unsupported
// features: LZ4 bodies, view/union/run-end types), never a crash.
// The stream reader accepts metadata V4 and V5, both framings, dictionary replacements and
// deltas; it ends at the end-of-stream marker or a clean end of input. The file reader checks
// the magic at both ends, reads the schema and the dictionaries from the footer and gives random
// access to the batches. Readers are for one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/buffer.h"
#include "platform/arrow/error.h"
#include "platform/arrow/ipc/io.h"
#include "platform/arrow/record_batch.h"

namespace arrow::ipc {

namespace internal {
struct ReaderState;
}

class StreamReader final : public RecordBatchReader {
 public:
  static Result<std::unique_ptr<StreamReader>> open(std::unique_ptr<InputStream> input);
  static Result<std::unique_ptr<StreamReader>> open(BufferRef bytes);
  static Result<std::unique_ptr<StreamReader>> open_file(const std::string& path);
  ~StreamReader() override;

  SchemaRef schema() const override;
  Result<std::optional<RecordBatch>> next() override;

 private:
  StreamReader();
  Result<std::optional<RecordBatch>> read_next();

  std::unique_ptr<InputStream> input_;
  std::unique_ptr<internal::ReaderState> state_;
  int framing_ = 0;
  bool done_ = false;
  std::optional<ArrowError> error_;  // a failed stream keeps failing
};

class FileReader {
 public:
  static Result<std::unique_ptr<FileReader>> open(std::shared_ptr<RandomAccessFile> file);
  static Result<std::unique_ptr<FileReader>> open(BufferRef bytes);
  static Result<std::unique_ptr<FileReader>> open_file(const std::string& path);
  ~FileReader();

  SchemaRef schema() const;
  int num_record_batches() const { return static_cast<int>(batches_.size()); }
  Result<RecordBatch> read_record_batch(int i);
  Result<std::vector<RecordBatch>> read_all();

 private:
  struct Block {
    int64_t offset;
    int32_t metadata_length;
    int64_t body_length;
  };
  FileReader();
  Result<void> load_dictionaries(const std::vector<Block>& blocks);

  std::shared_ptr<RandomAccessFile> file_;
  std::unique_ptr<internal::ReaderState> state_;
  std::vector<Block> batches_;
};

}  // namespace arrow::ipc
