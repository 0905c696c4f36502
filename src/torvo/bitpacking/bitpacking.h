#pragma once

// Bit packing of blocks of 1024 unsigned integers into W-bit fields, in the transposed
// (FastLanes) lane order that data-file pages store as is.
//
// A block of T-bit values (T = 8, 16, 32, 64) is viewed as L = 1024 / T lanes of T rows; the
// value of (row, lane) stands at position
//   ROW_GROUP_ORDER[row / 8] * 16 + (row % 8) * 128 + lane.
// Lane l's T values, in row order, are laid end to end as W-bit fields, least significant bit
// first, in the lane's words k = 0 .. W - 1, which are packed words L * k + l. A packed block is
// therefore L * W words (128 * W bytes) and records neither its width nor its length.
//
// The functions are pure: no state, no locks, no allocation. Any number of threads may call them
// at once on distinct outputs. Input and output must not overlap; they need no alignment beyond
// their element type's. pack_block and unpack_block are defined for the four element types only
// (in pack_block.cc and unpack_block.cc), which keeps the kernels out of every includer.

#include <array>
#include <concepts>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/base/result.h"

namespace torvo::bitpacking {

inline constexpr uint64_t ELEMS_PER_CHUNK = 1024;

// Position of row group g's lanes inside each stretch of 128 positions is 16 * ROW_GROUP_ORDER[g]
// (the three bits of g reversed; the table is its own inverse).
inline constexpr std::array<uint32_t, 8> ROW_GROUP_ORDER = {0, 4, 2, 6, 1, 5, 3, 7};

// A broken call contract (width above the element bits, or a buffer shorter than the block
// needs). Reported before anything is written, so the output is unchanged. Returned rather than
// ending the process because widths and lengths come from stored pages, and a damaged page must
// fail its read, not the program: callers turn this into their own internal/corruption error.
class BitpackError {
 public:
  enum class Kind { kUnsupportedWidth, kOutOfRange };

  // "internal error: entered unreachable code: Unsupported width: <width>"
  static BitpackError unsupported_width(uint64_t width);
  // The buffer range 0 .. `end` is needed, but the buffer holds only `length` elements.
  static BitpackError out_of_range(uint64_t end, uint64_t length);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

 private:
  BitpackError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

template <class T>
using Result = base::Result<T, BitpackError>;

// The element types of blocks: unsigned integers of T = 8, 16, 32 or 64 bits. Signed columns
// go through the unsigned type of the same width, bits unchanged.
template <class U>
concept BlockElement = std::same_as<U, uint8_t> || std::same_as<U, uint16_t> ||
    std::same_as<U, uint32_t> || std::same_as<U, uint64_t>;

// Packs the first 1024 values of `input` into the first 1024 * width / T words of `output`,
// keeping the low `width` bits of each value. Output words past the block are not touched and
// input values past 1024 are not read. Width 0 writes and reads nothing, whatever the buffers.
// Checks, in this order: width > T, input_len < 1024, output_len < 1024 * width / T.
template <BlockElement U>
[[nodiscard]] Result<void> pack_block(uint64_t width, const U* input, uint64_t input_len, U* output,
                                      uint64_t output_len);

// Unpacks a block of `width`-bit fields from the first 1024 * width / T words of `packed` into
// exactly 1024 values of `output` (REQUIRES: room for 1024 values). Width 0 fills the output
// with zeros without looking at `packed`. Every value written is below 2^width.
// Checks, in this order: width > T, packed_len < 1024 * width / T.
template <BlockElement U>
[[nodiscard]] Result<void> unpack_block(uint64_t width, const U* packed, uint64_t packed_len,
                                        U* output);

}  // namespace torvo::bitpacking
