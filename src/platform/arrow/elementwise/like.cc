/*
 * Compiles a LIKE pattern into tokens and runs it over string arrays to give a boolean array.
 * compile picks a match kind; matches folds the text if the pattern was folded, then, unless the
 * pattern is a lone '%', compares bytes with a stored literal or decodes the text and walks the
 * tokens. Both like() overloads decode dictionaries first, set a bit for each row that passes and
 * keep nulls in a separate validity bitmap.
 */
#include "platform/arrow/elementwise/like.h"

#include <fmt/format.h>

#include "platform/arrow/bit_util.h"
#include "platform/base/ascii.h"
#include "platform/base/utf8.h"
#include "platform/arrow/elementwise/cast.h"
#include "platform/arrow/elementwise/kernel_util.h"

namespace arrow::compute {

// One character always maps to one character, so folding never changes what '_' counts. Characters
// without a rule come back unchanged.
char32_t simple_case_fold(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  if (c < 0x100) {
    if (c == 0xB5) return 0x3BC;  // micro sign -> Greek mu
    return (c >= 0xC0 && c <= 0xDE && c != 0xD7) ? c + 32 : c;
  }
  if (c < 0x180) {  // Latin Extended-A: case pairs, with a few irregular spots
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149) return c;
    if (c == 0x178) return 0xFF;
    if (c == 0x17F) return 's';
    // Capital and small letters sit side by side, but which one is odd depends on the range: 0x139
    // (odd) folds to 0x13A, while 0x100 (even) folds to 0x101.
    const bool odd_pairs = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    return odd_pairs ? (c % 2 == 1 ? c + 1 : c) : (c % 2 == 0 ? c + 1 : c);
  }
  if (c >= 0x370 && c < 0x400) {  // Greek
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 37;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 63;
    if (c == 0x3C2) return 0x3C3;  // final sigma
    return c;
  }
  if (c >= 0x400 && c < 0x530) {  // Cyrillic
    if (c < 0x410) return c + 80;
    if (c < 0x430) return c + 32;
    // The even-is-capital rule would corrupt the sign at 0x482 and the combining marks after it,
    // which have no case.
    if (c >= 0x460 && c <= 0x4BF && c != 0x482 && !(c >= 0x483 && c <= 0x489)) {
      return c % 2 == 0 ? c + 1 : c;
    }
    if (c == 0x4C0) return 0x4CF;
    if (c >= 0x4C1 && c <= 0x4CE) return c % 2 == 1 ? c + 1 : c;
    if (c >= 0x4D0 && c <= 0x52F) return c % 2 == 0 ? c + 1 : c;
    return c;
  }
  if (c >= 0x531 && c <= 0x556) return c + 48;  // Armenian
  if (c == 0x1E9E) return 0xDF;                 // capital sharp s
  if ((c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF)) {
    return c % 2 == 0 ? c + 1 : c;
  }
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;  // fullwidth Latin
  return c;
}

namespace {

// The input is valid UTF-8 (string arrays are validated); a bad byte would be skipped whole.
char32_t next_char(std::string_view s, size_t* i) {
  const base::Utf8Char c = base::decode_utf8_at(s, *i);
  *i += c.length;
  return c.code_point;
}

using base::append_utf8;

// Folded copy of s in `out`; returns a view of it (or of s itself when nothing changes).
std::string_view fold(std::string_view s, std::string& out) {
  bool ascii = true;
  bool upper = false;
  for (char ch : s) {
    ascii &= static_cast<uint8_t>(ch) < 0x80;
    upper |= ch >= 'A' && ch <= 'Z';
  }
  // Lower-case ASCII needs no copy, so the result may alias either s or out; it is valid only
  // while both stay unchanged.
  if (ascii && !upper) return s;
  out.clear();
  if (ascii) {
    out.assign(s);
    for (char& ch : out) ch = base::ascii_lower(ch);
    return out;
  }
  // Rebuilt rather than edited in place because folding can change the byte length: U+1E9E takes
  // three bytes, its fold U+00DF two.
  for (size_t i = 0; i < s.size();) append_utf8(out, simple_case_fold(next_char(s, &i)));
  return out;
}

}  // namespace

Result<LikeMatcher> LikeMatcher::compile(std::string_view pattern, const LikeOptions& options) {
  LikeMatcher m;
  m.fold_ = options.case_insensitive;
  for (size_t i = 0; i < pattern.size();) {
    char32_t c = next_char(pattern, &i);
    // Tested before the wildcards, so an escape character that is itself '%' or '_' still escapes.
    // The comparison uses the unfolded character.
    if (options.escape && c == *options.escape) {
      if (i >= pattern.size()) {
        return fail(ArrowError::invalid_argument(
            fmt::format("LIKE pattern must not end with the escape character: \"{}\"", pattern)));
      }
      c = next_char(pattern, &i);
      m.tokens_.push_back({Token::kLiteral, m.fold_ ? simple_case_fold(c) : c});
    } else if (c == '%') {
      // A run of '%' collapses into one token, so "%%" ends up as the same single token as "%".
      if (m.tokens_.empty() || m.tokens_.back().type != Token::kMany) {
        m.tokens_.push_back({Token::kMany, 0});
      }
    } else if (c == '_') {
      m.tokens_.push_back({Token::kOne, 0});
    } else {
      m.tokens_.push_back({Token::kLiteral, m.fold_ ? simple_case_fold(c) : c});
    }
  }
  // Fast paths: one literal run with '%' at neither, one or both ends.
  const auto& t = m.tokens_;
  const size_t n = t.size();
  const bool lead = n > 0 && t[0].type == Token::kMany;
  const bool trail = n > 0 && t[n - 1].type == Token::kMany;
  bool plain = true;
  for (size_t k = lead ? 1 : 0; k < (trail ? n - 1 : n) && plain; ++k) {
    plain = t[k].type == Token::kLiteral;
  }
  // A lone '%' is both lead and trail, and the loop above never runs for it, so plain is true as
  // well; hence this test comes first. An empty pattern falls to kExact with an empty literal and
  // matches only empty text.
  if (n == 1 && lead) {
    m.kind_ = Kind::kAny;
  } else if (plain) {
    // Escapes are already resolved here: "a\%%" stores "a%" and becomes a prefix match. Comparing
    // UTF-8 bytes is enough, since a valid sequence can't match starting in the middle of another
    // character.
    for (size_t k = lead ? 1 : 0; k < (trail ? n - 1 : n); ++k) append_utf8(m.literal_, t[k].c);
    m.kind_ = lead && trail ? Kind::kContains
              : lead        ? Kind::kSuffix
              : trail       ? Kind::kPrefix
                            : Kind::kExact;
  }
  return m;
}

bool LikeMatcher::matches(std::string_view text) const {
  // Per-thread scratch space lets threads share one const matcher without locking and reuses the
  // allocation between rows. text may point into it until this call returns.
  thread_local std::string folded;
  if (fold_) text = fold(text, folded);
  switch (kind_) {
    case Kind::kExact:
      return text == literal_;
    case Kind::kPrefix:
      return text.starts_with(literal_);
    case Kind::kSuffix:
      return text.ends_with(literal_);
    case Kind::kContains:
      return text.find(literal_) != std::string_view::npos;
    case Kind::kAny:
      return true;
    case Kind::kGeneral:
      break;
  }
  // '_' stands for a character, not a byte, so the general path needs code points that it can
  // index.
  thread_local std::u32string chars;
  chars.clear();
  for (size_t i = 0; i < text.size();) chars += next_char(text, &i);
  return match_general(chars);
}

// Greedy scan that remembers only the latest '%': star is its token, mark the text position where
// its run currently ends. Earlier '%' need no retry, as the tokens after them already matched as
// early as possible.
bool LikeMatcher::match_general(std::u32string_view text) const {
  const auto& t = tokens_;
  size_t p = 0, i = 0, star = std::string::npos, mark = 0;
  while (i < text.size()) {
    if (p < t.size() &&
        (t[p].type == Token::kOne || (t[p].type == Token::kLiteral && t[p].c == text[i]))) {
      ++p, ++i;
    } else if (p < t.size() && t[p].type == Token::kMany) {
      star = p++;
      mark = i;
    } else if (star != std::string::npos) {
      // Let the last '%' swallow one more character and retry. For "_%b" on "abcb", 'b' first
      // matches at 1, the text goes on, and retries from 2 and then 3 find the final 'b'.
      p = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (p < t.size() && t[p].type == Token::kMany) ++p;
  // Any token left needs a character the text no longer has: "_%_" on "a" stops at its second '_'.
  return p == t.size();
}

namespace {

Result<ArrayRef> string_values(const ArrayRef& values) {
  if (values->type().is_dictionary()) return cast(values, values->type().dictionary_value_type());
  if (!values->type().is_string()) {
    return fail(ArrowError::invalid_argument(
        fmt::format("LIKE needs Utf8 or LargeUtf8 values, got {}", values->type().to_string())));
  }
  return values;
}

// The type is checked on each call, so values and patterns may have different string widths.
std::string_view value_at(const Array& a, int64_t i) {
  return a.type_id() == TypeId::kUtf8 ? a.as<StringArray>().value(i)
                                      : a.as<LargeStringArray>().value(i);
}

}  // namespace

Result<ArrayRef> like(const ArrayRef& values, std::string_view pattern,
                      const LikeOptions& options) {
  TRY_ASSIGN(ArrayRef v, string_values(values));
  TRY_ASSIGN(LikeMatcher m, LikeMatcher::compile(pattern, options));
  const int64_t n = v->length();
  MutableBuffer bits;
  bits.resize(bit_util::bytes_for_bits(n));
  const bool has_nulls = v->null_count() > 0;
  for (int64_t i = 0; i < n; ++i) {
    if (has_nulls && v->is_null(i)) continue;
    // Comparing with negated flips the answer for NOT LIKE. Null rows are skipped before this, so
    // negation can't turn them into true.
    if (m.matches(value_at(*v, i)) != options.negated) bit_util::set_bit(bits.data(), i);
  }
  // Result bits are numbered from row 0, so the validity of a sliced input has to be rebased the
  // same way.
  return ew::make_fixed(DataType::boolean(), n, ew::validity_of(*v), bits.finish());
}

Result<ArrayRef> like(const ArrayRef& values, const ArrayRef& patterns,
                      const LikeOptions& options) {
  TRY_ASSIGN(ArrayRef v, string_values(values));
  TRY_ASSIGN(ArrayRef p, string_values(patterns));
  // Neither side is broadcast: a one-element pattern array is accepted only for one value.
  const ew::Operand l{v.get()}, r{p.get()};
  TRY_ASSIGN(const int64_t n, ew::output_length(l, r, "match"));
  BufferRef validity = ew::combine_validity(l, r, n);
  MutableBuffer bits;
  bits.resize(bit_util::bytes_for_bits(n));
  std::optional<LikeMatcher> m;
  std::string last;
  for (int64_t i = 0; i < n; ++i) {
    // Skipped before compiling, so a malformed pattern beside a null value raises no error.
    if (v->is_null(i) || p->is_null(i)) continue;
    const std::string_view pat = value_at(*p, i);
    // The !m test matters when the first pattern is empty, because it would equal the still empty
    // last.
    if (!m || pat != last) {  // patterns often repeat
      TRY_ASSIGN(m, LikeMatcher::compile(pat, options));
      last.assign(pat);
    }
    if (m->matches(value_at(*v, i)) != options.negated) bit_util::set_bit(bits.data(), i);
  }
  return ew::make_fixed(DataType::boolean(), n, std::move(validity), bits.finish());
}

}  // namespace arrow::compute
