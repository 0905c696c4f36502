/*
 * Locates tags, attributes and text in raw XML bytes by substring search, without building a tree.
 * SkippedMarkup::scan runs first over the whole document and records the byte ranges of comments,
 * CDATA sections and processing instructions; its search methods then step over hits that fall
 * inside them. Those ranges are offsets into the scanned bytes, while a search may run on a slice,
 * so `base` converts between the two. The remaining functions validate or repair UTF-8, trim
 * whitespace and resolve entities. Trimming decodes code points and expects valid UTF-8, so raw
 * bytes need checking or lossy decoding beforehand.
 */
#include "kevrilon/ms/xml_scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "platform/base/utf8.h"

namespace kevrilon::ms {

namespace {

// Demanding one of these after the name keeps a search for "spectrum" from stopping at
// "<spectrumList".
bool is_tag_name_end(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '/' || c == '>';
}

// Decodes one UTF-8 code point at s[i] (valid text); returns its length.
size_t decode_at(std::string_view s, size_t i, char32_t& cp) {
  const base::Utf8Char c = base::decode_utf8_at(s, i);
  cp = c.code_point;
  return c.length;
}

// Matches the code points with the Unicode White_Space property. U+200B and U+FEFF lack it, so
// they end a trim.
bool is_unicode_ws(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

using base::append_utf8;

}  // namespace

// The result is an offset into `hay`, not relative to `from`.
std::optional<size_t> find_bytes(std::string_view hay, std::string_view needle, size_t from) {
  // Testing `from` first keeps the subtraction from wrapping. Past this line the needle fits at
  // least once, so `last` below is not before `p`.
  if (from > hay.size() || needle.size() > hay.size() - from) return std::nullopt;
  if (needle.empty()) return from;
  // The needles are markup ("</spectrum>"): their first byte is rare inside the long base64
  // runs, so a vectorised scan for it beats a general substring search.
  const char first = needle[0];
  const std::string_view rest = needle.substr(1);
  const char* p = hay.data() + from;
  // Last place where the needle still fits: 10 bytes of hay and a needle of 4 give offset 6.
  // Stopping there keeps memcmp inside `hay`.
  const char* last = hay.data() + hay.size() - needle.size();
  while (p <= last) {
    p = static_cast<const char*>(std::memchr(p, first, static_cast<size_t>(last - p) + 1));
    if (p == nullptr) return std::nullopt;
    if (std::memcmp(p + 1, rest.data(), rest.size()) == 0) {
      return static_cast<size_t>(p - hay.data());
    }
    ++p;
  }
  return std::nullopt;
}

std::optional<size_t> find_start_tag(std::string_view bytes, size_t from, std::string_view name) {
  size_t pos = from;
  while (pos < bytes.size()) {
    const void* hit = std::memchr(bytes.data() + pos, '<', bytes.size() - pos);
    if (hit == nullptr) return std::nullopt;
    const size_t p = static_cast<size_t>(static_cast<const char*>(hit) - bytes.data());
    const size_t after = p + 1 + name.size();
    // The bound comes first because bytes[after] is read later. A name that touches the end of
    // `bytes` is no match, since what follows it is unknown.
    if (after < bytes.size() && bytes.compare(p + 1, name.size(), name) == 0 &&
        is_tag_name_end(static_cast<unsigned char>(bytes[after]))) {
      return p;
    }
    pos = p + 1;
  }
  return std::nullopt;
}

// Each range is half-open, from its '<' to just past its closing mark. As `pos` jumps behind a
// range once it is recorded, the ranges come out sorted and disjoint, which the binary search in
// skipped_until() relies on.
SkippedMarkup SkippedMarkup::scan(std::string_view bytes) {
  SkippedMarkup out;
  size_t pos = 0;
  if (bytes.starts_with("\xEF\xBB\xBF")) pos = 3;
  // The XML declaration is passed over without being recorded. If it never closes, `pos` stays put
  // and the loop below takes it as an open "<?" that covers the rest.
  if (bytes.substr(pos).starts_with("<?xml")) {
    const size_t end = bytes.find("?>", pos);
    if (end != std::string_view::npos) pos = end + 2;
  }
  struct Kind {
    std::string_view open;
    std::string_view close;
  };
  static constexpr Kind kKinds[] = {{"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}};
  // One pass from '<' to '<': '<' is rare inside the long base64 runs, and only a '!' or '?'
  // after it can open markup that is skipped.
  while (pos < bytes.size()) {
    const void* hit = std::memchr(bytes.data() + pos, '<', bytes.size() - pos);
    if (hit == nullptr) break;
    const size_t p = static_cast<size_t>(static_cast<const char*>(hit) - bytes.data());
    pos = p + 1;
    if (pos == bytes.size() || (bytes[pos] != '!' && bytes[pos] != '?')) continue;
    for (const Kind& k : kKinds) {
      // compare() clamps at the end of `bytes`, so a cut-off opener just fails to match. Markup
      // such as "<!DOCTYPE" fits no kind and stays visible to searches.
      if (bytes.compare(p, k.open.size(), k.open) != 0) continue;
      // One that never ends holds the rest of the document, as it would for an XML parser; the
      // framing then misses what it needs and says so.
      auto end = find_bytes(bytes, k.close, p + k.open.size());
      pos = end ? *end + k.close.size() : bytes.size();
      out.ranges_.emplace_back(p, pos);
      break;
    }
  }
  return out;
}

// Returns the end of the range that holds `at`, or nothing if `at` is in none. With a range from
// 10 to 20, both 10 and 19 give 20, while 20 itself gives nothing.
std::optional<size_t> SkippedMarkup::skipped_until(size_t at) const {
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), at,
                             [](size_t v, const auto& r) { return v < r.first; });
  if (it == ranges_.begin()) return std::nullopt;
  --it;
  if (at < it->second) return it->second;
  return std::nullopt;
}

// `hay` begins at offset `base` of the scanned document; `from` and the result are relative to
// `hay`.
std::optional<size_t> SkippedMarkup::find(std::string_view hay, std::string_view needle,
                                          size_t from, size_t base) const {
  while (true) {
    auto hit = find_bytes(hay, needle, from);
    if (!hit || ranges_.empty()) return hit;
    auto until = skipped_until(base + *hit);
    if (!until) return hit;
    // The range end lies beyond the hit, so `from` grows each round and the loop ends. With base
    // 100, a hit at 20 and a range from 110 to 150, the search resumes at 50. If the range
    // outlasts `hay`, find_bytes() rejects the start and returns nothing.
    from = *until - base;
  }
}

std::optional<size_t> SkippedMarkup::find_start_tag(std::string_view bytes, size_t from,
                                                    std::string_view name, size_t base) const {
  while (true) {
    // The qualified name is needed: inside the class the member hides the free function.
    auto hit = kevrilon::ms::find_start_tag(bytes, from, name);
    if (!hit || ranges_.empty()) return hit;
    auto until = skipped_until(base + *hit);
    if (!until) return hit;
    from = *until - base;
  }
}

// Only the form name="value" is seen, with double quotes and no space around '='. The value is
// returned raw, with entities unresolved; an empty value is an empty string, not a missing one.
std::optional<std::string> attribute_value(std::string_view text, std::string_view name) {
  std::string needle;
  needle.reserve(name.size() + 2);
  needle.append(name).append("=\"");
  auto at = find_bytes(text, needle);
  if (!at) return std::nullopt;
  const size_t start = *at + needle.size();
  const size_t close = text.find('"', start);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(start, close - start));
}

// Keeps the text before the index list, less trailing whitespace, or else everything through
// "</mzML>"; with neither, the whole text. An opening wrapper tag ahead of the mzML element is
// kept. Decoding comes first because the trim needs valid UTF-8.
std::string cut_index_tail(std::string_view bytes) {
  std::string text = decode_lossy(bytes);
  std::string_view view(text);
  if (auto at = find_bytes(view, "<indexList")) {
    return std::string(trim_unicode_ws_end(view.substr(0, *at)));
  }
  if (auto at = find_bytes(view, "</mzML>")) {
    // 7 is the length of "</mzML>".
    text.resize(*at + 7);
    return text;
  }
  return text;
}

size_t ascii_prefix_length(std::string_view bytes) {
  const char* p = bytes.data();
  const size_t n = bytes.size();
  size_t i = 0;
#if defined(__x86_64__)
  // 64 bytes a step: the top bits of four ORed blocks tell whether any byte of them is high.
  for (; i + 64 <= n; i += 64) {
    const auto load = [p](size_t at) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    };
    const __m128i any = _mm_or_si128(_mm_or_si128(load(i), load(i + 16)),
                                     _mm_or_si128(load(i + 32), load(i + 48)));
    // This only says that one of the 64 bytes is high; the 16-byte loop below starts at the same
    // `i` and finds which.
    if (_mm_movemask_epi8(any) != 0) break;
  }
  for (; i + 16 <= n; i += 16) {
    const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    // Bit k of the mask is the top bit of byte k, so the lowest set bit marks the first high byte:
    // mask 0b1000 gives i + 3.
    if (high != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(high)));
  }
#endif
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  // Most of a document is ASCII (its base64 arrays all of it), which needs no decoding.
  const size_t ascii = ascii_prefix_length(bytes);
  // An ASCII prefix ends on a character boundary, so checking can start there. The offset found is
  // relative to the remainder, hence the addition; a sum equal to the full length means no error.
  const size_t index = ascii + base::utf8_error_offset(bytes.substr(ascii));
  if (index == bytes.size()) return std::nullopt;
  const base::Utf8Char bad = base::decode_utf8_at(bytes, index);
  if (bad.truncated) return fmt::format("incomplete utf-8 byte sequence from index {}", index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad.length, index);
}

std::string decode_lossy(std::string_view bytes) { return base::utf8_lossy(bytes); }

// `end` stays on a character boundary, so a character is dropped whole: for U+3000, bytes E3 80
// 80, `start` moves back over two continuation bytes and all three go. The result is a view into
// `text`.
std::string_view trim_unicode_ws_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    decode_at(text, start, cp);
    if (!is_unicode_ws(cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode_ws(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    const size_t n = decode_at(text, begin, cp);
    if (!is_unicode_ws(cp)) break;
    begin += n;
  }
  return trim_unicode_ws_end(text.substr(begin));
}

// Appends to `out` and returns an error message, or nothing on success. After an error `out` keeps
// what was appended before it. Resolved characters are not scanned again, so "&amp;lt;" becomes
// "&lt;".
std::optional<std::string> unescape_xml(std::string_view text, std::string& out) {
  size_t pos = 0;
  while (true) {
    const size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(text.substr(pos));
      return std::nullopt;
    }
    out.append(text.substr(pos, amp - pos));
    const size_t semi = text.find(';', amp + 1);
    if (semi == std::string_view::npos) {
      return fmt::format("unterminated entity reference at offset {}", amp);
    }
    const std::string_view ref = text.substr(amp + 1, semi - amp - 1);
    if (ref == "lt") {
      out.push_back('<');
    } else if (ref == "gt") {
      out.push_back('>');
    } else if (ref == "amp") {
      out.push_back('&');
    } else if (ref == "apos") {
      out.push_back('\'');
    } else if (ref == "quot") {
      out.push_back('"');
    } else if (ref.size() >= 2 && ref[0] == '#') {
      const bool hex = ref[1] == 'x';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      uint32_t cp = 0;
      // The limit counts leading zeros too, so nine digits are refused even for a small value.
      bool ok = !digits.empty() && digits.size() <= 8;
      for (char d : digits) {
        if (!ok) break;
        uint32_t v;
        if (d >= '0' && d <= '9') {
          v = static_cast<uint32_t>(d - '0');
        } else if (hex && d >= 'a' && d <= 'f') {
          v = static_cast<uint32_t>(d - 'a' + 10);
        } else if (hex && d >= 'A' && d <= 'F') {
          v = static_cast<uint32_t>(d - 'A' + 10);
        } else {
          ok = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + v;
        // Checking after each digit keeps `cp` at or below 0x10FFFF before the next
        // multiplication, so 32 bits cannot overflow. For "&#x41;" it goes 4, then 4 * 16 + 1 =
        // 65, which is 'A'.
        if (cp > 0x10FFFF) ok = false;
      }
      // XML allows neither U+0000 nor surrogates as characters.
      if (!ok || cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return fmt::format("invalid character reference &{}; at offset {}", ref.substr(0, 32), amp);
      }
      append_utf8(out, cp);
    } else {
      // A stray '&' pairs with the next ';' however far off, so the message quotes at most 32
      // bytes.
      return fmt::format("unknown entity reference &{}; at offset {}", ref.substr(0, 32), amp);
    }
    pos = semi + 1;
  }
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  // A Latin-1 byte equals its code point: 0xE9 becomes C3 A9. The cast stops a signed char from
  // turning it into a huge value.
  for (char ch : bytes) append_utf8(out, static_cast<unsigned char>(ch));
  return out;
}

}  // namespace kevrilon::ms
