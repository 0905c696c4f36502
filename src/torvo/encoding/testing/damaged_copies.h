// For tests of the wire readers: the damage a stored message's bytes can take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace torvo::encoding::testing {

// Each cut of `good`, and each byte of it set to a few values (tags, lengths, varint ends, an
// ASCII break) or with a bit flipped.
inline std::vector<std::string> damaged_copies(const std::string& good) {
  std::vector<std::string> damaged;
  for (size_t cut = 0; cut < good.size(); ++cut) damaged.push_back(good.substr(0, cut));
  for (size_t at = 0; at < good.size(); ++at) {
    for (const uint8_t to : {0x00, 0x01, 0x02, 0x08, 0x0a, 0x12, 0x7f, 0x80, 0xc3, 0xff}) {
      std::string bad = good;
      bad[at] = static_cast<char>(to);
      damaged.push_back(bad);
    }
    for (const uint8_t bit : {0x20, 0x40}) {
      std::string flipped = good;
      flipped[at] = static_cast<char>(flipped[at] ^ bit);
      damaged.push_back(flipped);
    }
  }
  return damaged;
}

}  // namespace torvo::encoding::testing
