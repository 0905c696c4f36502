#include "torvo/io/encodings_io.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <span>

namespace torvo::io {

EncodingsReadFuture EncodingsReadFuture::ready(Result<std::vector<Bytes>> result) {
  EncodingsReadFuture f;
  f.ready_.emplace(std::move(result));
  return f;
}

Result<std::vector<Bytes>> EncodingsReadFuture::get() {
  if (ready_) {
    auto out = std::move(*ready_);
    ready_.reset();
    return out;
  }
  if (!reads_) return fail(TorvoError::internal("EncodingsReadFuture::get called twice"));
  auto got = reads_->get();
  reads_.reset();
  if (!got) return fail(std::move(got).error());
  const std::vector<Bytes>& pieces = *got;
  if (pieces.size() != pieces_.size()) {
    return fail(TorvoError::internal(fmt::format(
        "the scan scheduler answered {} buffers for {} reads", pieces.size(), pieces_.size())));
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].size() != pieces_[i].length()) {
      return fail(TorvoError::internal(fmt::format(
          "read {}..{} answered {} bytes", pieces_[i].start, pieces_[i].end, pieces[i].size())));
    }
  }
  std::vector<Bytes> out;
  out.reserve(requested_.size());
  for (const ByteRange& r : requested_) {
    if (r.length() == 0) {
      out.emplace_back();
      continue;
    }
    // The first piece that ends after r.start.
    auto it = std::upper_bound(pieces_.begin(), pieces_.end(), r.start,
                               [](std::uint64_t pos, const ByteRange& p) { return pos < p.end; });
    size_t k = static_cast<size_t>(it - pieces_.begin());
    if (r.end <= pieces_[k].end) {
      out.push_back(pieces[k].slice(r.start - pieces_[k].start, r.length()));
      continue;
    }
    MutableBytes joined;
    if (!MutableBytes::try_allocate(r.length(), joined)) {
      return fail(
          TorvoError::io(fmt::format("out of memory joining a read of {} bytes", r.length())));
    }
    std::uint64_t at = r.start;
    for (; at < r.end; ++k) {
      const std::uint64_t stop = std::min(r.end, pieces_[k].end);
      std::memcpy(joined.data() + (at - r.start), pieces[k].data() + (at - pieces_[k].start),
                  stop - at);
      at = stop;
    }
    out.push_back(std::move(joined).freeze());
  }
  return out;
}

EncodingsReadFuture TorvoEncodingsIo::submit_request(std::vector<ByteRange> ranges,
                                                     std::uint64_t priority) const {
  std::uint64_t chunk = std::max<std::uint64_t>(read_chunk_size, 1);
  // Whether the ranges are their own stretches: none empty, each starting past the last's end.
  bool stretches = true;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const ByteRange& r = ranges[i];
    if (r.end < r.start) {
      return EncodingsReadFuture::ready(fail(TorvoError::internal(
          fmt::format("byte range {}..{} ends before it starts", r.start, r.end))));
    }
    if (r.end == r.start || (i > 0 && r.start <= ranges[i - 1].end)) stretches = false;
  }
  // A range from a damaged record may end far past the object, and its pieces alone would take
  // more memory than there is: it fails before any piece is planned, as the short read it would
  // be.
  if (auto past = scheduler.past_end(ranges)) return EncodingsReadFuture::ready(fail(*past));
  EncodingsReadFuture f;
  // Ascending, disjoint stretches: overlapping or touching ranges become one, so no byte is
  // fetched twice; each requested range is cut back out of its stretch afterwards.
  std::vector<ByteRange> merged;
  if (!stretches) {
    std::vector<ByteRange> spans;
    spans.reserve(ranges.size());
    for (const ByteRange& r : ranges) {
      if (r.end > r.start) spans.push_back(r);
    }
    if (spans.empty()) {
      f.ready_.emplace(std::vector<Bytes>(ranges.size()));
      return f;
    }
    std::sort(spans.begin(), spans.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
    merged.push_back(spans[0]);
    for (size_t i = 1; i < spans.size(); ++i) {
      if (spans[i].start <= merged.back().end) {
        merged.back().end = std::max(merged.back().end, spans[i].end);
      } else {
        merged.push_back(spans[i]);
      }
    }
  } else if (ranges.empty()) {
    f.ready_.emplace(std::vector<Bytes>());
    return f;
  }
  const std::span<const ByteRange> stretch = stretches ? std::span<const ByteRange>(ranges)
                                                       : std::span<const ByteRange>(merged);
  // Bytes already kept in memory: each range is a slice of its stretch, with no request made.
  if (auto held = scheduler.held(stretch)) {
    if (stretches) {
      f.ready_.emplace(std::move(*held));
      return f;
    }
    std::vector<Bytes> out;
    out.reserve(ranges.size());
    for (const ByteRange& r : ranges) {
      if (r.length() == 0) {
        out.emplace_back();
        continue;
      }
      auto it = std::upper_bound(merged.begin(), merged.end(), r.start,
                                 [](std::uint64_t pos, const ByteRange& m) { return pos < m.end; });
      const size_t k = static_cast<size_t>(it - merged.begin());
      out.push_back((*held)[k].slice(r.start - merged[k].start, r.length()));
    }
    f.ready_.emplace(std::move(out));
    return f;
  }
  // No more pieces than the scan scheduler plans reads for one request. Within an object of
  // known size the pieces grow instead, so a tiny read_chunk_size never refuses a good read; a
  // request past that many pieces of an object whose size cannot be learnt is refused.
  std::uint64_t pieces = 0, total = 0;
  for (const ByteRange& m : stretch) {
    const std::uint64_t len = m.length();
    const std::uint64_t n = len / chunk + (len % chunk != 0);
    // Disjoint stretches: their lengths add up to no more than the last one's end.
    total += len;
    pieces = n > FileScheduler::kMaxPlannedReads - std::min(pieces, FileScheduler::kMaxPlannedReads)
                 ? FileScheduler::kMaxPlannedReads + 1
                 : pieces + n;
  }
  if (pieces > FileScheduler::kMaxPlannedReads) {
    if (!scheduler.known_size()) {
      return EncodingsReadFuture::ready(fail(TorvoError::invalid_input(
          fmt::format("A request of {} ranges would take more than {} reads of at most {} bytes",
                      stretch.size(), FileScheduler::kMaxPlannedReads, chunk))));
    }
    // All stretches lie within the object, so `total` is no more than its size.
    chunk = total / FileScheduler::kMaxPlannedReads + 1;
  }
  // n near-equal pieces per stretch: the first len % n are one byte longer, so that no piece
  // exceeds the chunk (a last piece carrying the whole remainder could).
  for (const ByteRange& m : stretch) {
    const std::uint64_t len = m.length();
    const std::uint64_t n = len / chunk + (len % chunk != 0);
    const std::uint64_t base = len / n;
    const std::uint64_t longer = len % n;
    std::uint64_t at = m.start;
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t size = base + (i < longer ? 1 : 0);
      f.pieces_.push_back({at, at + size});
      at += size;
    }
  }
  f.requested_ = std::move(ranges);
  f.reads_.emplace(scheduler.submit_request(f.pieces_, priority));
  return f;
}

DebugValue TorvoEncodingsIo::debug_value() const {
  return DebugValue::record("TorvoEncodingsIo",
                            {{"scheduler", scheduler.debug_value()},
                             {"read_chunk_size", DebugValue::integer(read_chunk_size)}});
}

}  // namespace torvo::io
