/*
 * Serves each requested range as a slice of one in-memory buffer, counting requests and bytes
 * atomically.
 */
#include "torvo/encoding/v2/page_io.h"

#include <fmt/format.h>

namespace torvo::encoding {

Result<std::vector<arrow::BufferRef>> MemoryPageIo::submit_request(
    const std::vector<ByteRange>& ranges, uint64_t) {
  requests_.fetch_add(1);
  std::vector<arrow::BufferRef> out;
  out.reserve(ranges.size());
  const auto size = static_cast<uint64_t>(file_->size());
  for (const ByteRange& r : ranges) {
    // Checked before the subtraction below, which would wrap if start exceeded end. An empty range
    // at the very end passes; one bad range fails the whole request.
    if (r.start > r.end || r.end > size) {
      return std::unexpected(TorvoError::io(fmt::format(
          "read of bytes {}..{} past the end of a file of {} bytes", r.start, r.end, size)));
    }
    bytes_read_.fetch_add(r.end - r.start);
    out.push_back(
        file_->slice(static_cast<int64_t>(r.start), static_cast<int64_t>(r.end - r.start)));
  }
  return out;
}

}  // namespace torvo::encoding
