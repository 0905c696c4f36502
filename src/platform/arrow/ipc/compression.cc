/*
 * Packs one buffer into an eight-byte prefix followed by a ZSTD frame, and unpacks it again. Both
 * directions share a marker value for data kept raw. Unpacking treats the prefix as a claim that
 * the frame has to match exactly.
 */
#include "platform/arrow/ipc/compression.h"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace arrow::ipc::internal {
namespace {

struct DctxDeleter {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

}  // namespace

Result<BufferRef> compress_zstd_buffer(const Buffer& raw, int level) {
  const size_t bound = ZSTD_compressBound(static_cast<size_t>(raw.size()));
  MutableBuffer out(static_cast<int64_t>(8 + bound));
  const size_t n =
      ZSTD_compress(out.data() + 8, bound, raw.data(), static_cast<size_t>(raw.size()), level);
  // Error codes share size_t with lengths. Cast to int64_t below, one would turn negative and pass
  // for a very small result, so this test comes first.
  if (ZSTD_isError(n)) {
    return fail(ArrowError::ipc(fmt::format("ZSTD compression failed: {}", ZSTD_getErrorName(n))));
  }
  // A tie is stored raw too: 100 bytes that compress to 100 or more take 108 with the prefix.
  if (static_cast<int64_t>(n) >= raw.size()) {
    out.clear();
    out.append_value<int64_t>(kUncompressedMarker);
    out.append(raw.data(), raw.size());
    return out.finish();
  }
  const int64_t length = raw.size();
  std::memcpy(out.data(), &length, 8);
  out.set_size(static_cast<int64_t>(8 + n));
  return out.finish();
}

Result<BufferRef> decompress_zstd_buffer(const BufferRef& stored) {
  if (stored->size() < 8) {
    return fail(ArrowError::ipc(fmt::format(
        "compressed buffer of {} bytes is too short for its length prefix", stored->size())));
  }
  int64_t length;
  std::memcpy(&length, stored->data(), 8);
  if (length == kUncompressedMarker) return stored->slice(8);
  if (length < 0) {
    return fail(ArrowError::ipc(fmt::format("compressed buffer declares length {}", length)));
  }
  if (length == 0) return Buffer::empty();
  const uint8_t* src = stored->data() + 8;
  const auto src_size = static_cast<size_t>(stored->size() - 8);
  std::unique_ptr<ZSTD_DCtx, DctxDeleter> ctx(ZSTD_createDCtx());
  if (!ctx) return fail(ArrowError::memory("cannot create a ZSTD decompression context"));
  // With 1,000,000 bytes declared and 1,000 compressed bytes present, the first request is 1,000 *
  // 4 + 65,536 = 69,536 bytes. Once that is full, the next request matches the size produced so
  // far, so the buffer roughly doubles.
  MutableBuffer out;
  // Start small and grow with the output actually produced, up to the declared length.
  out.reserve(std::min<int64_t>(length, static_cast<int64_t>(src_size) * 4 + 65536));
  ZSTD_inBuffer in{src, src_size, 0};
  size_t ret = 1;
  while (true) {
    if (out.size() == out.capacity()) {
      if (out.size() >= length) break;
      out.reserve(std::min<int64_t>(length - out.size(), std::max<int64_t>(out.size(), 65536)));
    }
    // Capacity may exceed the declared length, so the room is capped by both and the output cannot
    // outgrow the claim.
    const auto room = static_cast<size_t>(std::min(out.capacity(), length) - out.size());
    ZSTD_outBuffer o{out.data() + out.size(), room, 0};
    ret = ZSTD_decompressStream(ctx.get(), &o, &in);
    if (ZSTD_isError(ret)) {
      return fail(
          ArrowError::ipc(fmt::format("ZSTD decompression failed: {}", ZSTD_getErrorName(ret))));
    }
    out.set_size(out.size() + static_cast<int64_t>(o.pos));
    if (ret == 0) break;                         // frame complete
    if (o.pos == 0 && in.pos == in.size) break;  // input exhausted mid-frame
    if (out.size() >= length && o.pos == 0) break;
  }
  // Bytes left over after the frame are refused, just like a frame that ends short.
  if (ret != 0 || out.size() != length || in.pos != in.size) {
    return fail(ArrowError::ipc(
        fmt::format("compressed buffer does not decompress to its declared {} bytes", length)));
  }
  return out.finish();
}

}  // namespace arrow::ipc::internal
