// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
//
//   decode_utf8_at(text, i): one code point, or how many bytes the bad sequence spans
//   is_valid_utf8(text), utf8_error_offset(text): whole-text checks (ASCII fast path)
//   utf8_lossy(text): each maximal bad subsequence becomes one U+FFFD
//   append_utf8(out, cp): the encoder
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kReplacementChar = 0xFFFD;
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

struct Utf8Char {
  char32_t code_point = 0;  // kReplacementChar when invalid
  // Valid: the sequence's length. Invalid: the length of its maximal valid prefix (at least 1),
  // the unit a lossy decoder replaces with one U+FFFD.
  uint8_t length = 0;
  bool valid = false;
  // Invalid only because the text ends inside an otherwise well-formed sequence.
  bool truncated = false;
};

// Decodes the sequence starting at text[pos]. REQUIRES: pos < text.size().
constexpr Utf8Char decode_utf8_at(std::string_view text, size_t pos) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true, false};
  size_t need;
  char32_t cp;
  // The allowed range of the second byte excludes overlongs, surrogates and values past U+10FFFF.
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacementChar, 1, false, false};
  }
  for (size_t k = 1; k < need; ++k) {
    if (pos + k >= text.size()) {
      return {kReplacementChar, static_cast<uint8_t>(k), false, true};
    }
    const uint8_t b = byte(pos + k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
      return {kReplacementChar, static_cast<uint8_t>(k), false, false};
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, static_cast<uint8_t>(need), true, false};
}

// Offset of the first byte of the first invalid sequence, or text.size() when all is valid.
size_t utf8_error_offset(std::string_view text);
inline bool is_valid_utf8(std::string_view text) { return utf8_error_offset(text) == text.size(); }
inline bool is_valid_utf8(const uint8_t* data, size_t size) {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
}

// Valid text unchanged; each maximal invalid subsequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view text);

// Appends the UTF-8 form of one code point (the caller keeps it within U+0000..U+10FFFF).
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace base
