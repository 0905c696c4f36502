#include "torvo/bitpacking/bitpacking.h"
#include "torvo/bitpacking/block_kernels.h"

namespace torvo::bitpacking {

// Packing and unpacking instantiate their kernels in separate files so they compile in parallel.

template <BlockElement U>
Result<void> pack_block(uint64_t width, const U* input, uint64_t input_len, U* output,
                        uint64_t output_len) {
  constexpr uint64_t kBits = sizeof(U) * 8;
  // The whole 64-bit width is compared: 2^32 + 3 is not width 3.
  if (width > kBits) return std::unexpected(BitpackError::unsupported_width(width));
  if (width == 0) return {};
  if (input_len < ELEMS_PER_CHUNK) {
    return std::unexpected(BitpackError::out_of_range(ELEMS_PER_CHUNK, input_len));
  }
  const uint64_t words = ELEMS_PER_CHUNK * width / kBits;
  if (output_len < words) return std::unexpected(BitpackError::out_of_range(words, output_len));
  // The kernel is picked from a table indexed by width: the same single indirect jump a switch
  // over the widths compiles to, without spelling out 65 cases per element type.
  internal::kPackKernels<U>[width](input, output);
  return {};
}

template Result<void> pack_block(uint64_t, const uint8_t*, uint64_t, uint8_t*, uint64_t);
template Result<void> pack_block(uint64_t, const uint16_t*, uint64_t, uint16_t*, uint64_t);
template Result<void> pack_block(uint64_t, const uint32_t*, uint64_t, uint32_t*, uint64_t);
template Result<void> pack_block(uint64_t, const uint64_t*, uint64_t, uint64_t*, uint64_t);

}  // namespace torvo::bitpacking
