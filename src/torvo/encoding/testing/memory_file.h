// Pages of a schema's columns laid out in one byte image, with the page table a reader needs.
// Stands in for the data-file writer and reader when the encodings are used on their own
// (tests, benchmarks): buffers are padded to 64 bytes, pages are kept in write order.
#pragma once

#include <memory>
#include <vector>

#include "platform/arrow/buffer.h"
#include "platform/arrow/record_batch.h"
#include "torvo/encoding/v2/decoder.h"
#include "torvo/encoding/v2/field_encoders.h"

namespace torvo::encoding {

struct MemoryFile {
  arrow::SchemaRef schema;
  arrow::BufferRef bytes;
  std::vector<ColumnInfo> columns;
};

// The bytes as the one object of a fresh in-memory object store, read through a scan scheduler
// of that store (the path readers take for real files).
Result<EncodingsIoRef> memory_file_io(const arrow::BufferRef& bytes,
                                      uint64_t read_chunk_size = 8 * 1024 * 1024);

class MemoryFileWriter {
 public:
  static Result<MemoryFileWriter> make(arrow::SchemaRef schema, EncoderOptions options = {},
                                       TorvoFileVersion version = TorvoFileVersion::kV2_0);
  Result<void> write(const arrow::RecordBatch& batch);
  Result<MemoryFile> finish();

 private:
  void add_pages(std::vector<EncodedPage> pages);
  void add_external(OutOfLineBuffers& external);

  arrow::SchemaRef schema_;
  std::vector<std::unique_ptr<FieldEncoder>> encoders_;
  std::vector<ColumnInfo> columns_;
  arrow::MutableBuffer bytes_;
};

}  // namespace torvo::encoding
