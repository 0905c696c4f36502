// Byte-range reads of one data file, as the page schedulers issue them.
//
// PageIo is the small read interface the decoders need; MemoryPageIo serves it from bytes in
// memory. Reads past the end of the file fail (a truncated file), they never read past it.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/arrow/buffer.h"
#include "torvo/core/error.h"

namespace torvo::encoding {

struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;  // exclusive
  bool operator==(const ByteRange&) const = default;
};

// Where one buffer of a page lies in the file.
struct BufferPosition {
  uint64_t position = 0;
  uint64_t size = 0;
};

class PageIo {
 public:
  virtual ~PageIo() = default;
  // One buffer per range, in request order; `priority` is the top-level row the reads serve.
  virtual Result<std::vector<arrow::BufferRef>> submit_request(const std::vector<ByteRange>& ranges,
                                                               uint64_t priority) = 0;
};

class MemoryPageIo final : public PageIo {
 public:
  explicit MemoryPageIo(arrow::BufferRef file) : file_(std::move(file)) {}
  Result<std::vector<arrow::BufferRef>> submit_request(const std::vector<ByteRange>& ranges,
                                                       uint64_t priority) override;
  uint64_t requests() const { return requests_.load(); }
  uint64_t bytes_read() const { return bytes_read_.load(); }

 private:
  arrow::BufferRef file_;
  std::atomic<uint64_t> requests_{0};
  std::atomic<uint64_t> bytes_read_{0};
};

}  // namespace torvo::encoding
