/*
 * Two separate transforms, lower-casing and folding, share the ASCII test and the decoding loop in
 * map_chars. ASCII input skips ICU and the folding table. Other text is lower-cased as one UTF-16
 * string, falling back to one code point at a time when a byte sequence is invalid or ICU reports
 * failure. Folding looks up each code point by binary search in a table whose order is checked at
 * compile time.
 */
#include "platform/tokenize/case_fold.h"

#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

#include "platform/base/utf8.h"

namespace tokenize {

namespace {

struct Folding {
  char32_t code_point;
  const char* ascii;
};

constexpr Folding kFoldings[] = {
#include "platform/tokenize/ascii_fold_table.inc"
};

// The binary search in ascii_folding_of needs this order. Because the test is >=, a repeated code
// point is rejected as well as a misplaced one.
constexpr bool sorted_foldings() {
  for (size_t i = 1; i < std::size(kFoldings); ++i) {
    if (kFoldings[i - 1].code_point >= kFoldings[i].code_point) return false;
  }
  return true;
}
static_assert(sorted_foldings());

// The lower-case mapping of one code point, appended as UTF-8.
void append_lower(std::string& out, char32_t cp) {
  UChar in[2] = {0, 0};
  int32_t in_len = 0;
  UBool error = false;
  U16_APPEND(in, in_len, 2, cp, error);
  UChar lowered[8];
  UErrorCode status = U_ZERO_ERROR;
  // U+0130 enters as one unit and returns as two, i and U+0307, which the loop below appends in
  // turn. A capital sigma converted alone has no letter before it, so it never gets the final form
  // here.
  const int32_t n = u_strToLower(lowered, 8, in, in_len, "", &status);
  if (U_FAILURE(status) || error) {
    base::append_utf8(out, cp);
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U16_NEXT(lowered, i, n, c);
    base::append_utf8(out, static_cast<char32_t>(c));
  }
}

// Applies `per_char` to every valid character of `text`; bad bytes are copied as they are.
template <class F>
std::string map_chars(std::string_view text, F&& per_char) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = base::decode_utf8_at(text, i);
    if (!c.valid) {
      out.append(text.substr(i, c.length));
    } else {
      per_char(out, c.code_point);
    }
    // Valid and bad sequences both advance by c.length, so the loop relies on the decoder
    // reporting at least one byte.
    i += c.length;
  }
  return out;
}

}  // namespace

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void to_lower_in_place(std::string& text) {
  if (is_ascii(text)) {
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return;
  }
  // to_lower calls this function for ASCII text, so the ASCII case must be finished above;
  // delegating it too would recurse without end.
  text = to_lower(text);
}

std::string to_lower(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    to_lower_in_place(out);
    return out;
  }
  // Lower-casing is context-sensitive in one place: a capital sigma at the end of a word
  // becomes the final form. Whole text goes through ICU so that holds.
  std::vector<UChar> wide;
  wide.reserve(text.size());
  bool valid = true;
  for (size_t i = 0; i < text.size();) {
    const auto c = base::decode_utf8_at(text, i);
    if (!c.valid) {
      valid = false;
      break;
    }
    // Code points above 0xFFFF take two UTF-16 units: U+10400 is pushed as D801 DC00.
    if (c.code_point > 0xFFFF) {
      wide.push_back(static_cast<UChar>(U16_LEAD(c.code_point)));
      wide.push_back(static_cast<UChar>(U16_TRAIL(c.code_point)));
    } else {
      wide.push_back(static_cast<UChar>(c.code_point));
    }
    i += c.length;
  }
  if (!valid) return map_chars(text, append_lower);
  std::vector<UChar> lowered(wide.size() * 3 + 4);
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()),
                                 wide.data(), static_cast<int32_t>(wide.size()), "", &status);
  if (U_FAILURE(status)) return map_chars(text, append_lower);
  std::string out;
  out.reserve(text.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U16_NEXT(lowered.data(), i, n, c);
    base::append_utf8(out, static_cast<char32_t>(c));
  }
  return out;
}

std::string_view ascii_folding_of(char32_t code_point) {
  const auto* end = std::end(kFoldings);
  const auto* it = std::lower_bound(
      std::begin(kFoldings), end, code_point,
      [](const Folding& f, char32_t cp) { return f.code_point < cp; });
  // lower_bound stops at the first entry not below code_point, which may be a larger one or the
  // end, so equality is still checked.
  if (it == end || it->code_point != code_point) return {};
  return it->ascii;
}

std::string fold_to_ascii(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  return map_chars(text, [](std::string& out, char32_t cp) {
    auto folded = ascii_folding_of(cp);
    if (folded.empty()) {
      base::append_utf8(out, cp);
    } else {
      out.append(folded);
    }
  });
}

void fold_to_ascii_in_place(std::string& text) {
  if (!is_ascii(text)) text = fold_to_ascii(text);
}

}  // namespace tokenize
