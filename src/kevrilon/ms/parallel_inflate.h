// One long zlib stream inflated by several threads at once. A deflate stream has no points to
// start from but its block boundaries, which nothing marks: each piece after the first looks for
// a block header near its share of the stream and is inflated from there, the bytes it copies
// from before its start kept as references; the pieces are then joined in order and those
// references filled in. Every piece must start exactly where the one before it ended a block, and
// the stream's checksum must match, or nothing is taken: the caller inflates the stream as one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/runtime/thread_pool.h"

namespace kevrilon::ms {

// Streams shorter than this are inflated faster on one thread.
inline constexpr size_t kParallelInflateBytes = size_t{512} << 10;

// How a stream is cut into pieces. The defaults suit an instrument's arrays; tests and the fuzz
// target make them small so that short streams are cut too.
struct InflatePieceSizes {
  // Shorter streams are left to the one-thread inflate.
  size_t fewest_bytes = kParallelInflateBytes;
  // A piece is at least this many bytes of the stream, so that each thread's share outweighs
  // looking for its start.
  size_t piece_bytes = size_t{160} << 10;
  // How far past its share's start a piece looks for a block header (a deflate block of an
  // instrument's array is some 10-20 KB).
  size_t search_bytes = size_t{64} << 10;
};

// The zlib stream at the start of `in` (bytes after its end are ignored) into out[0, n), n
// returned, on `pool` and the calling thread. nullopt when it is not done so, whatever the
// reason: the stream is short, too few of the pool's threads are free, no block start was found
// for a piece, the pieces do not join up, the output would not fit in `out`, or the stream is
// damaged or unusual in any way (its failure is for the one-thread inflate to report). What it
// returns is the stream's whole output.
std::optional<size_t> inflate_zlib_in_pieces(std::span<const uint8_t> in, std::span<uint8_t> out,
                                             runtime::ThreadPool& pool,
                                             const InflatePieceSizes& sizes = {});

// The same decoder over the whole stream on the calling thread, with the same checks: the
// stream's output length, or nullopt for anything the pieces would not take either (a stream it
// does not fit in `out`, or damaged). For tests and benchmarks of the decoder itself; the
// one-thread inflate of an array is libdeflate's.
std::optional<size_t> inflate_zlib_on_this_thread(std::span<const uint8_t> in,
                                                  std::span<uint8_t> out);

}  // namespace kevrilon::ms
