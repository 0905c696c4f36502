/*
 * Finds the first malformed UTF-8 sequence and replaces malformed ones in a copy. utf8_lossy
 * alternates between the offset scan, which finds where valid text ends, and decode_utf8_at, which
 * tells how many bad bytes to skip.
 */
#include "platform/base/utf8.h"

#include <cstring>

namespace base {

size_t utf8_error_offset(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // Most text is ASCII (long base64 runs in particular): skip it 32, then 8 bytes at a time.
    if (i + 32 <= text.size()) {
      uint64_t w[4];
      std::memcpy(w, text.data() + i, 32);
      // A top bit set in any byte survives the OR, so one test covers all 32, whatever the byte
      // order.
      if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) == 0) {
        i += 32;
        continue;
      }
    }
    if (i + 8 <= text.size()) {
      uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char c = decode_utf8_at(text, i);
    if (!c.valid) return i;
    i += c.length;
  }
  return text.size();
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t bad = utf8_error_offset(text.substr(i));
    out.append(text.substr(i, bad));
    i += bad;
    if (i == text.size()) break;
    out.append(kReplacementUtf8);
    // An invalid sequence has length at least 1, so the loop always advances.
    i += decode_utf8_at(text, i).length;
  }
  return out;
}

}  // namespace base
