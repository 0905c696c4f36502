/*
 * Builds, fills, probes and serialises a bloom filter made of 32-byte blocks. The construction
 * functions fix the number of blocks, and insert_hash and check_hash then derive the same block
 * and the same eight bits from a hash, so a hash once inserted is found again. A filter without
 * blocks, which from_bytes makes from empty input, ignores inserts and reports every hash as
 * possibly present.
 */
#include "torvo/index/scalar/sbbf.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <xxhash.h>

#include <cmath>

#include "platform/base/intended_wrap.h"
#include "torvo/core/debug_text.h"

namespace torvo::index {

namespace {

constexpr std::array<uint32_t, 8> kSalt = {0x47b6137bu, 0x44974d91u, 0x8824ad5bu, 0xa2b7289du,
                                           0x705495c7u, 0x2df1424bu, 0x9efc4947u, 0x5c6bfb31u};

// The bit of word i that a hash's low half sets: the product with the word's salt, modulo 2^32,
// whose top five bits pick one of the 32. The multiply is a hash step and is meant to wrap.
KEV_INTENDED_WRAP inline uint32_t word_bit(uint32_t x, size_t i) {
  return 1u << ((x * kSalt[i]) >> 27);
}

// The shortest digits that read back to `p`, written out in full with a fractional part and no
// exponent: 1e20 is 100000000000000000000.0, -1e-7 is -0.0000001.
std::string fpp_text(double p) {
  if (std::isnan(p)) return "NaN";
  if (std::isinf(p)) return p > 0 ? "inf" : "-inf";
  return plain_decimal_text(shortest_digits(p));
}

}  // namespace

// Treats the number of items landing in one block as Poisson with mean lambda, and sums over that
// number j the chance that all eight probed bits are set. With no items lambda is 0, its log is
// minus infinity, and every term becomes 0.
double sbbf_estimate(uint64_t items, uint32_t log2_bytes) {
  const double m = 8.0 * std::ldexp(1.0, static_cast<int>(log2_bytes));
  const auto n = static_cast<double>(items);
  // Beyond two items a bit, lambda passes 512 and nears the end of the 749 terms summed below. For
  // 32 bytes, 513 items over 256 bits already give 1.
  if (n / m > 2) return 1.0;
  const double lambda = 256.0 / (m / n);
  double sum = 0;
  for (int j = 749; j >= 1; --j) {
    const double jd = j;
    // Worked in logarithms because lambda^j and j! would overflow a double long before j reaches
    // 749.
    sum += std::exp(jd * std::log(lambda) - lambda - std::lgamma(jd + 1) +
                    8 * std::log(1 - std::pow(31.0 / 32.0, jd)));
  }
  return std::min(1.0, sum);
}

Result<Sbbf> Sbbf::with_items_and_probability(uint64_t number_of_items, double probability) {
  // Written as a negation so that NaN, which fails both comparisons, is refused too.
  if (!(probability >= 0 && probability < 1)) {
    return std::unexpected(TorvoError::invalid_input(
        fmt::format("Failed to build SBBF: InvalidFpp {{ fpp: {} }}", fpp_text(probability))));
  }
  uint32_t high = 1;
  if (number_of_items > 0) {
    uint32_t low = 0;
    high = 64;
    // Sizes at or below low were found too small, and high either suffices or is the untested 64.
    // With probability 0 every probe fails, high stays 64, and with_log2_bytes caps the size.
    while (high > low + 1) {
      const uint32_t mid = (low + high) / 2;
      if (probability >= sbbf_estimate(number_of_items, mid)) {
        high = mid;
      } else {
        low = mid;
      }
    }
  }
  return with_log2_bytes(static_cast<uint8_t>(std::min<uint32_t>(high, 255)));
}

Sbbf Sbbf::with_log2_bytes(uint8_t log2_bytes) {
  // The floor of 5 gives one whole block; the cap of 27 gives 4194304 blocks, or 128 MiB.
  const int bits = std::min(std::max<int>(log2_bytes, 5), 27);
  Sbbf out;
  out.blocks_.assign((size_t{1} << bits) / 32, Block{});
  return out;
}

Result<Sbbf> Sbbf::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() % 32 != 0) {
    return std::unexpected(TorvoError::invalid_input(
        fmt::format("Bitset length must be a multiple of 32, got {}", bytes.size())));
  }
  Sbbf out;
  out.blocks_.resize(bytes.size() / 32);
  for (size_t b = 0; b < out.blocks_.size(); ++b) {
    for (size_t w = 0; w < 8; ++w) {
      const uint8_t* p = bytes.data() + b * 32 + w * 4;
      // Little-endian whatever the host, matching to_bytes.
      out.blocks_[b][w] =
          uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    }
  }
  return out;
}

std::string Sbbf::debug_string() const {
  std::string out = "Sbbf { blocks: [";
  for (size_t i = 0; i < blocks_.size(); ++i) {
    out += fmt::format("{}Block([{}])", i ? ", " : "", fmt::join(blocks_[i], ", "));
  }
  return out + "] }";
}

std::vector<uint8_t> Sbbf::to_bytes() const {
  std::vector<uint8_t> out(blocks_.size() * 32);
  uint8_t* p = out.data();
  for (const Block& block : blocks_) {
    for (uint32_t word : block) {
      for (int k = 0; k < 4; ++k) *p++ = static_cast<uint8_t>(word >> (8 * k));
    }
  }
  return out;
}

// Scales the upper half of the hash to the block count without a division: with 4 blocks, an upper
// half of 0x80000000 gives block 2. Callers must rule out an empty filter first, as the 0 returned
// then is no valid index.
size_t Sbbf::block_index(uint64_t hash) const {
  return static_cast<size_t>(((hash >> 32) * blocks_.size()) >> 32);
}

void Sbbf::insert_hash(uint64_t hash) {
  if (blocks_.empty()) return;
  Block& block = blocks_[block_index(hash)];
  const auto x = static_cast<uint32_t>(hash);
  for (size_t i = 0; i < 8; ++i) block[i] |= word_bit(x, i);
}

bool Sbbf::check_hash(uint64_t hash) const {
  // A filter without blocks knows nothing, so everything may be in it.
  if (blocks_.empty()) return true;
  const Block& block = blocks_[block_index(hash)];
  const auto x = static_cast<uint32_t>(hash);
  for (size_t i = 0; i < 8; ++i) {
    // One clear bit proves the hash was never inserted; eight set bits may come from other hashes.
    if ((block[i] & word_bit(x, i)) == 0) return false;
  }
  return true;
}

// The seed is part of the stored format: filters saved under one seed can't be probed with hashes
// made under another.
uint64_t bloom_hash(std::span<const uint8_t> bytes) { return XXH64(bytes.data(), bytes.size(), 0); }

}  // namespace torvo::index
