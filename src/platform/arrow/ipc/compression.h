// Body compression of IPC buffers (internal to the IPC readers and writers).
// A compressed body buffer is an int64 little-endian uncompressed length followed by one ZSTD
// frame, or -1 followed by the raw bytes when compressing did not make it smaller.
#pragma once

#include <cstdint>

#include "platform/arrow/buffer.h"
#include "platform/arrow/error.h"

namespace arrow::ipc::internal {

inline constexpr int64_t kUncompressedMarker = -1;

// The stored form of a non-empty buffer.
Result<BufferRef> compress_zstd_buffer(const Buffer& raw, int level);
// The bytes of a stored non-empty buffer. The declared length is trusted only as far as the data
// backs it: memory grows with what actually decompresses.
Result<BufferRef> decompress_zstd_buffer(const BufferRef& stored);

}  // namespace arrow::ipc::internal
