// How the data-file reader reaches a file's bytes.
//
//   FileSource           the file: size, block size, path, and batched range reads (stands in
//                        for the I/O layer's per-file scheduler until this package uses it)
//   MemoryFileSource     a file held in memory (tests, files built in memory)
//   TorvoEncodingsIo     the decoders' view: splits long ranges into read_chunk_size pieces and
//                        joins them back, one buffer per requested range
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/arrow/buffer.h"
#include "torvo/core/error.h"

namespace torvo::file {

struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;  // exclusive
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

class FileSource {
 public:
  virtual ~FileSource() = default;
  virtual Result<uint64_t> size() = 0;
  virtual uint64_t block_size() const = 0;
  virtual std::string path() const = 0;
  // One buffer per range, in request order.
  virtual Result<std::vector<arrow::BufferRef>> submit_request(std::vector<ByteRange> ranges,
                                                               uint64_t priority) = 0;
  Result<arrow::BufferRef> submit_single(ByteRange range, uint64_t priority);
};

class MemoryFileSource final : public FileSource {
 public:
  MemoryFileSource(arrow::BufferRef bytes, std::string path, uint64_t block_size = 4096)
      : bytes_(std::move(bytes)), path_(std::move(path)), block_size_(block_size) {}

  Result<uint64_t> size() override { return static_cast<uint64_t>(bytes_->size()); }
  uint64_t block_size() const override { return block_size_; }
  std::string path() const override { return path_; }
  // Ranges outside the bytes fail with an UnexpectedEof IO error.
  Result<std::vector<arrow::BufferRef>> submit_request(std::vector<ByteRange> ranges,
                                                       uint64_t priority) override;

 private:
  arrow::BufferRef bytes_;
  std::string path_;
  uint64_t block_size_;
};

// The decoders' I/O over one file; shared by every read of a reader.
class TorvoEncodingsIo {
 public:
  TorvoEncodingsIo(std::shared_ptr<FileSource> source, uint64_t read_chunk_size);

  Result<std::vector<arrow::BufferRef>> submit_request(const std::vector<ByteRange>& ranges,
                                                       uint64_t priority) const;
  Result<arrow::BufferRef> submit_range(ByteRange range, uint64_t priority) const;

  uint64_t read_chunk_size() const { return read_chunk_size_; }
  std::string debug_string() const;

 private:
  std::shared_ptr<FileSource> source_;
  uint64_t read_chunk_size_;
};

}  // namespace torvo::file
