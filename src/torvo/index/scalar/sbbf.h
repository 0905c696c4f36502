// Split-block bloom filter: power-of-two 256-bit blocks of eight 32-bit words, block chosen by
// the upper 32 bits of an XXH64 hash and one bit per word by the lower 32 bits.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "torvo/core/error.h"

namespace torvo::index {

class Sbbf {
 public:
  using Block = std::array<uint32_t, 8>;

  // Sized so that `number_of_items` distinct values give at most `probability` false positives;
  // InvalidInput naming "InvalidFpp { fpp: .. }" outside [0, 1).
  static Result<Sbbf> with_items_and_probability(uint64_t number_of_items, double probability);
  // 2^clamp(log2_bytes, 5, 27) bytes.
  static Sbbf with_log2_bytes(uint8_t log2_bytes);
  static Result<Sbbf> from_bytes(std::span<const uint8_t> bytes);
  std::vector<uint8_t> to_bytes() const;
  // The length of to_bytes(): 32 bytes a block.
  uint64_t byte_size() const { return uint64_t{blocks_.size()} * 32; }

  void insert_hash(uint64_t hash);
  bool check_hash(uint64_t hash) const;
  size_t num_blocks() const { return blocks_.size(); }
  // "Sbbf { blocks: [Block([w0, w1, w2, w3, w4, w5, w6, w7]), ...] }"
  std::string debug_string() const;
  // The blocks' memory: 32 bytes a block held.
  uint64_t heap_size() const { return blocks_.capacity() * sizeof(Block); }
  friend bool operator==(const Sbbf&, const Sbbf&) = default;

 private:
  size_t block_index(uint64_t hash) const;
  std::vector<Block> blocks_;
};

uint64_t bloom_hash(std::span<const uint8_t> bytes);
// The estimated false-positive rate of a 2^log2_bytes-byte filter holding `items` values.
double sbbf_estimate(uint64_t items, uint32_t log2_bytes);

}  // namespace torvo::index
