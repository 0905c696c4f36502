// The lenient JSON text grammar: single-quoted strings, unquoted keys, NaN and Infinity,
// hexadecimal numbers, empty array slots as null, escaped whitespace.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/base/ascii.h"
#include "platform/base/decimal.h"
#include "platform/base/utf8.h"
#include "platform/jsonb/jsonb.h"

namespace jsonb {

namespace {

using u128 = unsigned __int128;

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
// Returns -1 for a byte that is not a hexadecimal digit, so callers test the sign before using the
// result.
int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
uint8_t lower(uint8_t c) { return static_cast<uint8_t>(base::ascii_lower(static_cast<char>(c))); }

using base::append_utf8;

// Recursive descent over one shared cursor, pos_. Each grammar method starts with pos_ on the
// first byte of its construct and leaves it just past the last byte it consumed, so the methods
// chain without passing positions around. The first error is handed straight up and ends the
// parse; nothing is rewound to try another reading.
class Parser {
 public:
  explicit Parser(std::string_view text) : t_(text) {}

  // Text that is empty or only whitespace yields null, not an error. One value must take up the
  // whole text: "1 2" fails at the 2.
  std::expected<Value, ParseError> parse() {
    skip_ws();
    if (at_end()) return Value::null();
    auto v = value(0);
    if (!v) return v;
    skip_ws();
    if (!at_end()) return err(ParseCode::kUnexpectedTrailingCharacters);
    return v;
  }

 private:
  using R = std::expected<Value, ParseError>;

  bool at_end() const { return pos_ >= t_.size(); }
  // Does no bounds check: call it only after at_end() or has() has shown that the byte exists.
  uint8_t peek(size_t ahead = 0) const { return static_cast<uint8_t>(t_[pos_ + ahead]); }
  // Written as a subtraction so that a large n cannot wrap. It relies on pos_ never passing the
  // end, so every advance must be checked first.
  bool has(size_t n) const { return t_.size() - pos_ >= n; }

  // The reported position is one-based and taken from pos_ at the moment of the call, so moving
  // pos_ before or after a check changes the position users see. At the end of the text it is the
  // size plus one.
  std::unexpected<ParseError> err(ParseCode code, uint8_t byte = 0, std::string key = {}) const {
    return std::unexpected(ParseError{code, pos_ + 1, byte, std::move(key)});
  }

  void skip_ws() {
    while (!at_end()) {
      uint8_t c = peek();
      if (c == ' ' || c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D) {
        ++pos_;
      } else if (c == '\\' && has(2) && (peek(1) == 'n' || peek(1) == 'r' || peek(1) == 't')) {
        pos_ += 2;
      } else if (c == '\\' && has(4) && peek(1) == 'x' && peek(2) == '0' && peek(3) == 'C') {
        pos_ += 4;
      } else {
        break;
      }
    }
  }

  // Matches the rest of a literal (case-insensitive), the first letter already consumed.
  std::expected<void, ParseError> literal_rest(std::string_view rest,
                                               bool eof_is_ident_after = false,
                                               size_t ident_from = 0) {
    // `rest` must be lower case, since only the input is folded. Text that ends early is an EOF
    // error, unless the caller asks for the identifier error from index ident_from on: "tr" gives
    // the former, "nu" the latter.
    for (size_t i = 0; i < rest.size(); ++i) {
      if (at_end()) {
        if (eof_is_ident_after && i >= ident_from) return err(ParseCode::kExpectedSomeIdent);
        return err(ParseCode::kInvalidEOF);
      }
      // pos_ stays on the mismatched byte, so the error points at it.
      if (lower(peek()) != static_cast<uint8_t>(rest[i])) return err(ParseCode::kExpectedSomeIdent);
      ++pos_;
    }
    return {};
  }

  // `depth` counts the containers around this value. Arrays and objects are entered with one more
  // and compare that with kMaxDepth, which bounds the recursion.
  R value(int depth) {
    if (at_end()) return err(ParseCode::kInvalidEOF);
    uint8_t c = peek();
    switch (c) {
      case '"':
      case '\'': {
        auto s = string(c);
        if (!s) return std::unexpected(s.error());
        return Value::string(std::move(*s));
      }
      case '[':
        return array(depth + 1);
      case '{':
        return object(depth + 1);
      case 'n':
      case 'N': {
        // The second letter decides between null and NaN, so the shared n is consumed before
        // either is chosen.
        ++pos_;
        if (at_end()) return err(ParseCode::kInvalidEOF);
        if (lower(peek()) == 'u') {
          ++pos_;
          auto r = literal_rest("ll", true, 0);
          if (!r) return std::unexpected(r.error());
          return Value::null();
        }
        if (lower(peek()) == 'a') {
          ++pos_;
          auto r = literal_rest("n");
          if (!r) return std::unexpected(r.error());
          return Value::float64(std::nan(""));
        }
        return err(ParseCode::kExpectedSomeIdent);
      }
      case 't':
      case 'T': {
        ++pos_;
        auto r = literal_rest("rue");
        if (!r) return std::unexpected(r.error());
        return Value::boolean(true);
      }
      case 'f':
      case 'F': {
        ++pos_;
        auto r = literal_rest("alse");
        if (!r) return std::unexpected(r.error());
        return Value::boolean(false);
      }
      case 'i':
      case 'I': {
        ++pos_;
        auto r = literal_rest("nfinity");
        if (!r) return std::unexpected(r.error());
        return Value::float64(HUGE_VAL);
      }
      default:
        if (is_digit(c) || c == '+' || c == '-' || c == '.') return number();
        return err(ParseCode::kExpectedSomeValue);
    }
  }

  // Picks the narrowest exact form: integers in range become uint64, or int64 when negative, and
  // everything else becomes a double. A fraction digit or an exponent forces a double even for
  // whole values, so "1.0" and "1e2" are doubles while "5." is the integer 5.
  R number() {
    bool negative = false;
    if (peek() == '+' || peek() == '-') {
      negative = peek() == '-';
      ++pos_;
    }
    // A point counts only with a digit behind it: ".5" goes on, while "." and "-" are refused
    // below.
    bool digit_follows =
        !at_end() && (is_digit(peek()) || (peek() == '.' && has(2) && is_digit(peek(1))));
    if (!digit_follows) {
      // A sign may precede the words as well. "+NaN" is accepted, "-NaN" is refused, and both
      // signs work with Infinity.
      if (!at_end() && (lower(peek()) == 'i' || lower(peek()) == 'n')) {
        bool inf = lower(peek()) == 'i';
        ++pos_;
        auto r = literal_rest(inf ? "nfinity" : "an");
        if (!r) return std::unexpected(r.error());
        if (inf) return Value::float64(negative ? -HUGE_VAL : HUGE_VAL);
        if (negative) return err(ParseCode::kInvalidNumberValue);
        return Value::float64(std::nan(""));
      }
      return err(ParseCode::kInvalidNumberValue);
    }
    size_t int_start = pos_;
    while (!at_end() && is_digit(peek())) ++pos_;
    std::string_view int_digits = t_.substr(int_start, pos_ - int_start);
    // Only a single 0 opens a hexadecimal number. In "00x1" the zeros are read as a decimal 0 and
    // the x is left over for the caller to refuse.
    if (int_digits == "0" && !at_end() && lower(peek()) == 'x') {
      ++pos_;
      return hex_number(negative);
    }
    std::string_view frac_digits;
    bool has_exponent = false;
    int64_t exponent = 0;
    if (!at_end() && peek() == '.') {
      ++pos_;
      size_t frac_start = pos_;
      while (!at_end() && is_digit(peek())) ++pos_;
      frac_digits = t_.substr(frac_start, pos_ - frac_start);
      // Makes "1.2.3" an invalid number here instead of a complaint about whatever follows the
      // number.
      if (!at_end() && peek() == '.') return err(ParseCode::kInvalidNumberValue);
    }
    if (!at_end() && lower(peek()) == 'e') {
      ++pos_;
      bool exp_negative = false;
      if (!at_end() && (peek() == '+' || peek() == '-')) {
        exp_negative = peek() == '-';
        ++pos_;
      }
      if (at_end() || !is_digit(peek())) return err(ParseCode::kInvalidNumberValue);
      while (!at_end() && is_digit(peek())) {
        // Clamping at every digit keeps the product far inside int64_t however many exponent
        // digits the text has.
        exponent = std::min<int64_t>(exponent * 10 + (peek() - '0'), 1'000'000'000);
        ++pos_;
      }
      if (exp_negative) exponent = -exponent;
      has_exponent = true;
    }
    // Leading zeros are accepted and dropped, so "007" is 7 and they do not count toward the digit
    // limit below. An integer part that is missing or all zeros leaves `significant` empty.
    size_t first_significant = int_digits.find_first_not_of('0');
    std::string_view significant = first_significant == std::string_view::npos
                                       ? std::string_view()
                                       : int_digits.substr(first_significant);
    // 38 digits stay below 10^38, which fits in 128 bits (about 3.4 * 10^38), so the accumulation
    // cannot wrap. Longer integers go to the double path.
    if (!has_exponent && frac_digits.empty() && significant.size() <= 38) {
      u128 magnitude = 0;
      for (char d : significant) magnitude = magnitude * 10 + static_cast<unsigned>(d - '0');
      // "-0" becomes the unsigned integer 0, while "-0.0" has a fraction and reaches the double
      // path with its sign.
      if (!negative || magnitude == 0) {
        if (magnitude <= UINT64_MAX) return Value::uint64(static_cast<uint64_t>(magnitude));
      } else if (magnitude <= (u128{1} << 63)) {
        // Negating in 128 bits lets a magnitude of exactly 2^63 become the smallest int64 without
        // overflow.
        return Value::int64(static_cast<int64_t>(-static_cast<__int128>(magnitude)));
      }
    }
    // Nearest double of the decimal text (infinity or a signed zero out of range).
    std::string normalized = negative ? "-" : "";
    // Rebuilds the number in plain form, with an integer digit always present: "-.5e3" becomes
    // "-0.5e3".
    normalized += significant.empty() ? "0" : std::string(significant);
    if (!frac_digits.empty()) {
      normalized += '.';
      normalized += frac_digits;
    }
    if (has_exponent) normalized += "e" + std::to_string(exponent);
    // The result is dereferenced without a test, so `normalized` must stay in a form that
    // base::parse_double accepts.
    return Value::float64(*base::parse_double(normalized));
  }

  // Entered with pos_ just past the x. Integer and fraction digits are each gathered in 128 bits.
  R hex_number(bool negative) {
    auto read_hex = [&](u128* value, size_t* count) -> std::expected<void, ParseError> {
      *value = 0;
      *count = 0;
      while (!at_end() && hex_value(peek()) >= 0) {
        // If the top four bits are in use, another shift would lose them. This allows 32
        // significant digits, and leading zeros are free.
        if (*value >> 124 != 0) return err(ParseCode::kInvalidNumberValue);
        *value = (*value << 4) | static_cast<unsigned>(hex_value(peek()));
        // Counts zeros too, because the count gives the fraction its scale.
        ++*count;
        ++pos_;
      }
      return {};
    };
    u128 integer;
    size_t int_count;
    if (auto r = read_hex(&integer, &int_count); !r) return std::unexpected(r.error());
    if (int_count == 0) return err(ParseCode::kInvalidNumberValue);
    if (!at_end() && peek() == '.') {
      ++pos_;
      u128 fraction;
      size_t frac_count;
      if (auto r = read_hex(&fraction, &frac_count); !r) return std::unexpected(r.error());
      if (frac_count == 0) return hex_integer(integer, negative);
      // The fraction is its digits divided by 16 to the digit count: "0x1.8" is 1 + 8/16 = 1.5,
      // and "0x0.08" is 8/256 = 0.03125.
      double v = static_cast<double>(integer) +
                 static_cast<double>(fraction) / std::pow(16.0, static_cast<double>(frac_count));
      return Value::float64(negative ? -v : v);
    }
    return hex_integer(integer, negative);
  }

  // A '.' with no digit after it counts as no fraction, as for decimal numbers.
  static Value hex_integer(u128 integer, bool negative) {
    if (!negative && integer <= UINT64_MAX) return Value::uint64(static_cast<uint64_t>(integer));
    if (negative && integer <= (u128{1} << 63)) {
      return Value::int64(static_cast<int64_t>(-static_cast<__int128>(integer)));
    }
    double v = static_cast<double>(integer);
    return Value::float64(negative ? -v : v);
  }

  // Entered on the opening quote. Only the same quote closes the string, so the other kind may
  // appear inside unescaped.
  std::expected<std::string, ParseError> string(uint8_t quote) {
    ++pos_;
    std::string out;
    while (true) {
      if (at_end()) return err(ParseCode::kInvalidEOF);
      uint8_t c = peek();
      if (c == quote) {
        ++pos_;
        break;
      }
      // Unescaped bytes are copied as they are, line breaks and control characters included.
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      ++pos_;
      if (at_end()) return err(ParseCode::kInvalidEOF);
      uint8_t e = peek();
      ++pos_;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '/':
          out += '/';
          break;
        case '\\':
          out += '\\';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          // Both the backslash and the u are consumed by now, so this is the offset of the
          // backslash. Surrogates that form no pair are copied from here as their literal escape
          // text, since a surrogate has no valid UTF-8 form.
          size_t escape_start = pos_ - 2;
          auto cp = unicode_escape();
          if (!cp) return std::unexpected(cp.error());
          if (*cp >= 0xD800 && *cp <= 0xDBFF) {
            // A low surrogate escape must follow directly to make a pair.
            size_t after_high = pos_;
            if (has(2) && peek() == '\\' && peek(1) == 'u') {
              pos_ += 2;
              auto low = unicode_escape();
              if (!low) return std::unexpected(low.error());
              if (*low >= 0xDC00 && *low <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00));
                break;
              }
              // The second escape has already been consumed, so both are kept as text, even when
              // the second alone names an ordinary character.
              out.append(t_.substr(escape_start, pos_ - escape_start));
              break;
            }
            out.append(t_.substr(escape_start, after_high - escape_start));
            break;
          }
          if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
            out.append(t_.substr(escape_start, pos_ - escape_start));
            break;
          }
          append_utf8(out, *cp);
          break;
        }
        default:
          // Steps back so that the reported position is that of the unknown escape character.
          --pos_;
          return err(ParseCode::kInvalidEscaped, e);
      }
    }
    // Checked once over the finished string, so raw bytes copied from the input are covered; the
    // error position is just past the closing quote.
    if (!base::is_valid_utf8(out)) return err(ParseCode::kInvalidStringValue);
    return out;
  }

  // After "\u": four hexadecimal digits, bare or in braces.
  std::expected<uint32_t, ParseError> unicode_escape() {
    bool braces = !at_end() && peek() == '{';
    if (braces) ++pos_;
    uint32_t cp = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return err(ParseCode::kInvalidEOF);
      int h = hex_value(peek());
      if (h < 0) return err(ParseCode::kInvalidHex, peek());
      cp = (cp << 4) | static_cast<uint32_t>(h);
      ++pos_;
    }
    if (braces) {
      if (at_end()) return err(ParseCode::kInvalidEOF);
      if (peek() != '}') return err(ParseCode::kInvalidHex, peek());
      ++pos_;
    }
    return cp;
  }

  R array(int depth) {
    if (depth > kMaxDepth) return err(ParseCode::kRecursionLimitExceeded);
    ++pos_;
    std::vector<Value> items;
    skip_ws();
    // The empty array needs its own exit: the loop below would read the bracket as the end of an
    // empty slot and add a null.
    if (!at_end() && peek() == ']') {
      ++pos_;
      return Value::array(std::move(items));
    }
    while (true) {
      skip_ws();
      if (at_end()) return err(ParseCode::kInvalidEOF);
      // The separator is only looked at here and is consumed by the shared code below. "[1,,2]"
      // gives 1, null, 2; "[1,]" gives 1, null; "[,]" gives two nulls.
      if (peek() == ',' || peek() == ']') {
        items.push_back(Value::null());
      } else {
        auto v = value(depth);
        if (!v) return v;
        items.push_back(std::move(*v));
      }
      skip_ws();
      if (at_end()) return err(ParseCode::kInvalidEOF);
      if (peek() == ']') {
        ++pos_;
        return Value::array(std::move(items));
      }
      if (peek() != ',') return err(ParseCode::kExpectedArrayCommaOrEnd);
      ++pos_;
    }
  }

  // A quoted key follows the rules of string(); a bare one is a name of letters, digits, $, _ and
  // multi-byte characters that does not start with a digit.
  std::expected<std::string, ParseError> key() {
    if (at_end()) return err(ParseCode::kInvalidEOF);
    uint8_t c = peek();
    if (c == '"' || c == '\'') return string(c);
    if (is_digit(c)) return err(ParseCode::kObjectKeyInvalidNumber);
    auto starts_name = [](uint8_t b) {
      return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '$' || b == '_' || b >= 0xC0;
    };
    if (!starts_name(c)) return err(ParseCode::kObjectKeyInvalidCharacter);
    size_t start = pos_;
    while (true) {
      // A bare key cannot end the text, because a colon has to follow.
      if (at_end()) return err(ParseCode::kInvalidEOF);
      uint8_t b = peek();
      if (b < 0x80) {
        if (starts_name(b) || is_digit(b)) {
          ++pos_;
          continue;
        }
        // Any other ASCII byte ends the name and stays unread; object() then skips whitespace and
        // looks for the colon.
        break;
      }
      // A continuation byte cannot start a character. The lead byte alone sets how far to skip,
      // and the bytes skipped over are verified by the UTF-8 check on the whole name.
      if (b < 0xC0) return err(ParseCode::kObjectKeyInvalidCharacter);
      size_t len = b <= 0xDF ? 2 : b <= 0xEF ? 3 : 4;
      if (!has(len)) return err(ParseCode::kInvalidEOF);
      pos_ += len;
    }
    std::string name(t_.substr(start, pos_ - start));
    if (!base::is_valid_utf8(name)) return err(ParseCode::kInvalidStringValue);
    return name;
  }

  R object(int depth) {
    if (depth > kMaxDepth) return err(ParseCode::kRecursionLimitExceeded);
    ++pos_;
    std::vector<Value::Member> members;
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return Value::object(std::move(members));
    }
    while (true) {
      skip_ws();
      auto k = key();
      if (!k) return std::unexpected(k.error());
      skip_ws();
      if (at_end()) return err(ParseCode::kInvalidEOF);
      if (peek() != ':') return err(ParseCode::kExpectedColon);
      ++pos_;
      skip_ws();
      if (at_end()) return err(ParseCode::kInvalidEOF);
      // Unlike an empty array slot, a missing member value is an error. A trailing comma fails
      // too, because key() then meets the closing brace.
      if (peek() == ',' || peek() == '}') return err(ParseCode::kExpectedSomeValue);
      auto v = value(depth);
      if (!v) return v;
      members.emplace_back(std::move(*k), std::move(*v));
      skip_ws();
      if (at_end()) return err(ParseCode::kInvalidEOF);
      if (peek() == '}') {
        ++pos_;
        break;
      }
      if (peek() != ',') return err(ParseCode::kExpectedObjectCommaOrEnd);
      ++pos_;
    }
    // Members are handed on in ascending byte order of their keys, not in text order. Sorting also
    // puts equal keys side by side, so comparing neighbours finds every duplicate: keys b, a, b
    // sort to a, b, b and fail on b. The object is complete by then, so the error position lies
    // after its closing brace, not at the repeated key.
    std::stable_sort(
        members.begin(), members.end(),
        [](const Value::Member& a, const Value::Member& b) { return a.first < b.first; });
    for (size_t i = 1; i < members.size(); ++i) {
      if (members[i].first == members[i - 1].first) {
        return err(ParseCode::kObjectDuplicateKey, 0, members[i].first);
      }
    }
    return Value::object(std::move(members));
  }

  // A view, not a copy: the text must outlive the parser.
  std::string_view t_;
  // Byte offset of the next unread byte, from 0 up to the size of the text.
  size_t pos_ = 0;
};

}  // namespace

// The offending byte is shown as two upper-case hexadecimal digits, so a bad escape \q reads as
// '71'. Only the escape and hex errors use it, and only the duplicate error uses `key`.
std::string ParseError::description() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex = {kHex[byte >> 4], kHex[byte & 0xF]};
  switch (code) {
    case ParseCode::kInvalidEOF:
      return "EOF while parsing a value";
    case ParseCode::kInvalidNumberValue:
      return "invalid number";
    case ParseCode::kInvalidStringValue:
      return "invalid string";
    case ParseCode::kExpectedSomeIdent:
      return "expected ident";
    case ParseCode::kExpectedSomeValue:
      return "expected value";
    case ParseCode::kExpectedColon:
      return "expected `:`";
    case ParseCode::kExpectedArrayCommaOrEnd:
      return "expected `,` or `]`";
    case ParseCode::kExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case ParseCode::kUnexpectedTrailingCharacters:
      return "trailing characters";
    case ParseCode::kInvalidEscaped:
      return "invalid escaped '" + hex + "'";
    case ParseCode::kInvalidHex:
      return "invalid hex '" + hex + "'";
    case ParseCode::kObjectDuplicateKey:
      return "duplicate object attribute \"" + key + "\"";
    case ParseCode::kObjectKeyInvalidNumber:
      return "object attribute name cannot be a number";
    case ParseCode::kObjectKeyInvalidCharacter:
      return "object attribute name cannot be invalid character";
    case ParseCode::kRecursionLimitExceeded:
      return "recursion limit exceeded";
  }
  return {};
}

// For the text "tr" this gives "EOF while parsing a value, pos 3".
std::string ParseError::to_string() const {
  return description() + ", pos " + std::to_string(position);
}

// Each call gets a fresh Parser, because the cursor is never reset.
std::expected<Value, ParseError> parse_json_text(std::string_view text) {
  return Parser(text).parse();
}

}  // namespace jsonb
