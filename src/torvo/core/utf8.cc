#include "torvo/core/utf8.h"

#include <fmt/format.h>

#include <cstdint>

#include "platform/base/utf8.h"

namespace torvo {

namespace {

// Length of the well-formed sequence at text[i], or 0.
size_t sequence_length(std::string_view text, size_t i, char32_t* out) {
  const base::Utf8Char c = base::decode_utf8_at(text, i);
  if (!c.valid) return 0;
  *out = c.code_point;
  return c.length;
}

}  // namespace

bool is_valid_utf8(std::string_view text) { return base::is_valid_utf8(text); }

std::vector<char32_t> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  char32_t cp = 0;
  for (size_t i = 0; i < text.size();) {
    size_t n = sequence_length(text, i, &cp);
    if (n == 0) {
      out.push_back(0xFFFD);
      ++i;
    } else {
      out.push_back(cp);
      i += n;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) { base::append_utf8(out, cp); }

bool is_unicode_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  // Work on scalar boundaries so a trailing multi-byte blank is removed whole.
  size_t begin = 0;
  char32_t cp = 0;
  while (begin < text.size()) {
    size_t n = sequence_length(text, begin, &cp);
    if (n == 0 || !is_unicode_white_space(cp)) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t n = sequence_length(text, start, &cp);
    if (n != end - start || !is_unicode_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

Result<void> check_utf8_text(std::string_view text, std::string_view what) {
  if (base::is_valid_utf8(text)) return {};
  return fail(TorvoError::invalid_input(not_utf8_message(text, what)));
}

std::string not_utf8_message(std::string_view text, std::string_view what) {
  // Shown byte for byte: the well-formed part as it is, every other byte as \xNN.
  std::string shown = "\"";
  for (size_t i = 0; i < text.size();) {
    const base::Utf8Char c = base::decode_utf8_at(text, i);
    if (c.valid && static_cast<unsigned char>(text[i]) >= 0x20 && text[i] != 0x7f) {
      shown.append(text.substr(i, c.length));
      i += c.length;
    } else {
      shown += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
    }
  }
  shown += '"';
  return fmt::format("{} is not valid UTF-8: {}", what, shown);
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The C1 controls (U+0080 to U+009F, two bytes from 0xC2) are control characters as much
    // as the C0 ones: written raw, a terminal acts on them rather than showing them.
    if (static_cast<unsigned char>(c) == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(next));
        ++i;
        continue;
      }
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        // The other control characters: C0 and DEL.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace torvo
