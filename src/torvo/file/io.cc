/*
 * Serves batched byte-range reads, from memory or through a layer that splits long ranges.
 * TorvoEncodingsIo cuts the ranges into pieces, sends them to its FileSource as one batch and
 * reassembles the results, so callers get one buffer per range in request order. That depends on
 * the source returning one buffer per piece, in order.
 */
#include "torvo/file/io.h"

#include <fmt/format.h>

#include <cstring>

namespace torvo::file {

Result<arrow::BufferRef> FileSource::submit_single(ByteRange range, uint64_t priority) {
  TRY_ASSIGN(auto buffers, submit_request({range}, priority));
  return std::move(buffers.front());
}

Result<std::vector<arrow::BufferRef>> MemoryFileSource::submit_request(
    std::vector<ByteRange> ranges, uint64_t /*priority*/) {
  const auto size = static_cast<uint64_t>(bytes_->size());
  std::vector<arrow::BufferRef> out;
  out.reserve(ranges.size());
  for (const ByteRange& r : ranges) {
    // Checking start against end first keeps the length below from wrapping. An empty range at the
    // very end is accepted, and one bad range fails the whole batch.
    if (r.start > r.end || r.end > size) {
      return fail(io_error(
          IoErrorKind::kUnexpectedEof,
          fmt::format("range {}..{} lies outside {} ({} bytes)", r.start, r.end, path_, size)));
    }
    out.push_back(
        bytes_->slice(static_cast<int64_t>(r.start), static_cast<int64_t>(r.end - r.start)));
  }
  return out;
}

TorvoEncodingsIo::TorvoEncodingsIo(std::shared_ptr<FileSource> source, uint64_t read_chunk_size)
    : source_(std::move(source)), read_chunk_size_(std::max<uint64_t>(read_chunk_size, 1)) {}

Result<std::vector<arrow::BufferRef>> TorvoEncodingsIo::submit_request(
    const std::vector<ByteRange>& ranges, uint64_t priority) const {
  std::vector<ByteRange> pieces;
  std::vector<size_t> owner;
  for (size_t k = 0; k < ranges.size(); ++k) {
    const ByteRange& r = ranges[k];
    // A reversed range counts as length 0 and is passed on unchanged, leaving the source to judge
    // it.
    const uint64_t len = r.end >= r.start ? r.end - r.start : 0;
    if (len <= read_chunk_size_) {
      pieces.push_back(r);
      owner.push_back(k);
      continue;
    }
    // Rounds up, then divides evenly, with the last piece taking the remainder. For 100..110 and a
    // chunk size of 4, count is 3 and piece is 3, giving 100..103, 103..106 and 106..110.
    const uint64_t count = (len + read_chunk_size_ - 1) / read_chunk_size_;
    const uint64_t piece = len / count;
    for (uint64_t j = 0; j < count; ++j) {
      const uint64_t end = j + 1 == count ? r.end : r.start + (j + 1) * piece;
      pieces.push_back({r.start + j * piece, end});
      owner.push_back(k);
    }
  }
  TRY_ASSIGN(std::vector<arrow::BufferRef> buffers,
             source_->submit_request(std::move(pieces), priority));
  // Each range yields at least one piece, so equal counts mean that nothing was split and the
  // buffers already match the request.
  if (buffers.size() == ranges.size()) return buffers;

  std::vector<std::vector<arrow::BufferRef>> groups(ranges.size());
  // `owner` maps a piece back to its range. Pieces were added in ascending order, so each group is
  // already in file order.
  for (size_t i = 0; i < buffers.size(); ++i) groups[owner[i]].push_back(std::move(buffers[i]));
  std::vector<arrow::BufferRef> out;
  out.reserve(ranges.size());
  for (auto& group : groups) {
    if (group.size() == 1) {
      out.push_back(std::move(group.front()));
      continue;
    }
    // Split ranges are copied into one contiguous buffer; unsplit ones are moved through above.
    std::string joined;
    for (const auto& b : group) joined.append(reinterpret_cast<const char*>(b->data()), b->size());
    out.push_back(arrow::Buffer::copy(joined));
  }
  return out;
}

Result<arrow::BufferRef> TorvoEncodingsIo::submit_range(ByteRange range, uint64_t priority) const {
  TRY_ASSIGN(auto buffers, submit_request({range}, priority));
  return std::move(buffers.front());
}

std::string TorvoEncodingsIo::debug_string() const {
  return fmt::format("TorvoEncodingsIo {{ scheduler: {}, read_chunk_size: {} }}", source_->path(),
                     read_chunk_size_);
}

}  // namespace torvo::file
