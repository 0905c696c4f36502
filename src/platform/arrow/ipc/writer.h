// Writers of the Arrow IPC stream and file formats.
//
// Main entry points (namespace arrow::ipc):
//   StreamWriter::open(sink, schema, options) / StreamWriter::open_file(path, schema, options)
//   FileWriter::open(sink, schema, options)   / FileWriter::open_file(path, schema, options)
//   writer->write(batch) ... writer->finish()   (finish closes the sink)
//   write_stream(schema, batches, options) / write_file(...) -> BufferRef   (in memory)
//   IpcWriteOptions: compression (kNone | kZstd), zstd_level, alignment (64)
//
// Both write metadata version V5 with continuation-marker framing. The stream writer emits the
// schema on open, then per batch the dictionaries it needs (again when a dictionary changed:
// a replacement) and the batch; finish() writes the end-of-stream marker. The file writer adds
// the "ARROW1" magic and, on finish(), the footer that indexes every dictionary and batch; a
// file cannot replace a dictionary, so a changed dictionary must extend the previous one (it is
// then written as a delta) or the write fails.
// Dictionary ids on the wire number the dictionary-encoded fields in schema pre-order (the
// fields' own dict_id() is not used); nested dictionaries (inside structs, lists, maps) are
// supported, dictionary-encoded dictionary values are not.
// Sliced arrays are written rebased to offset 0. Writers are for one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/arrow/buffer.h"
#include "platform/arrow/error.h"
#include "platform/arrow/ipc/io.h"
#include "platform/arrow/record_batch.h"

namespace arrow::ipc {

enum class Compression : uint8_t { kNone, kZstd };

struct IpcWriteOptions {
  // Body compression, buffer by buffer; a buffer that does not shrink is stored raw.
  Compression compression = Compression::kNone;
  int zstd_level = 1;
  // Alignment of every body buffer and of every message body (a power of two, 8 to 4096).
  int32_t alignment = 64;
  // File format only: the magic at the start is followed by zeros up to `alignment` bytes
  // instead of up to 8, so that the first message starts aligned as well.
  bool pad_magic_to_alignment = false;
};

class RecordBatchWriter {
 public:
  virtual ~RecordBatchWriter() = default;
  // The batch's schema must equal the writer's.
  virtual Result<void> write(const RecordBatch& batch) = 0;
  // Ends the stream or file and closes the sink. Later writes fail.
  virtual Result<void> finish() = 0;
};

class StreamWriter {
 public:
  static Result<std::unique_ptr<RecordBatchWriter>> open(std::shared_ptr<OutputStream> sink,
                                                         SchemaRef schema,
                                                         const IpcWriteOptions& options = {});
  static Result<std::unique_ptr<RecordBatchWriter>> open_file(const std::string& path,
                                                              SchemaRef schema,
                                                              const IpcWriteOptions& options = {});
};

class FileWriter {
 public:
  static Result<std::unique_ptr<RecordBatchWriter>> open(std::shared_ptr<OutputStream> sink,
                                                         SchemaRef schema,
                                                         const IpcWriteOptions& options = {});
  static Result<std::unique_ptr<RecordBatchWriter>> open_file(const std::string& path,
                                                              SchemaRef schema,
                                                              const IpcWriteOptions& options = {});
};

// The whole stream / file in memory.
Result<BufferRef> write_stream(SchemaRef schema, const std::vector<RecordBatch>& batches,
                               const IpcWriteOptions& options = {});
Result<BufferRef> write_file(SchemaRef schema, const std::vector<RecordBatch>& batches,
                             const IpcWriteOptions& options = {});

}  // namespace arrow::ipc
