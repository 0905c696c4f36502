#include "torvo/bitpacking/bitpacking.h"
#include "torvo/bitpacking/block_kernels.h"

namespace torvo::bitpacking {

template <BlockElement U>
Result<void> unpack_block(uint64_t width, const U* packed, uint64_t packed_len, U* output) {
  constexpr uint64_t kBits = sizeof(U) * 8;
  if (width > kBits) return std::unexpected(BitpackError::unsupported_width(width));
  const uint64_t words = ELEMS_PER_CHUNK * width / kBits;
  // Width 0 needs no packed words, so an empty or absent buffer passes here.
  if (packed_len < words) return std::unexpected(BitpackError::out_of_range(words, packed_len));
  // Picked from a table indexed by width, as in pack_block.
  internal::kUnpackKernels<U>[width](packed, output);
  return {};
}

template Result<void> unpack_block(uint64_t, const uint8_t*, uint64_t, uint8_t*);
template Result<void> unpack_block(uint64_t, const uint16_t*, uint64_t, uint16_t*);
template Result<void> unpack_block(uint64_t, const uint32_t*, uint64_t, uint32_t*);
template Result<void> unpack_block(uint64_t, const uint64_t*, uint64_t, uint64_t*);

}  // namespace torvo::bitpacking
