/*
 * Parses JSON text in one forward pass, holding a position, line, column and nesting depth in
 * JsonReader. Callers either walk values through callbacks or pass a StructSpec and get one
 * FieldValue per declared field. Small readers check a token and move past it, while read_members
 * and read_elements own the brackets and commas and hand each key or element to a callback, which
 * must consume its value. Failures return at once as an error Result. The reader stops right after
 * the value it read, so functions taking whole text finish with expect_end.
 */
#include "torvo/core/json_reader.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <limits>
#include <string>

#include "platform/base/decimal.h"
#include "torvo/core/utf8.h"

namespace torvo::json {

// Skips the four characters JSON allows as whitespace. Stopping at the end of the text is no error
// here; callers test at_end() themselves and choose the message.
void JsonReader::skip_space() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    advance();
  }
}

// Moves past one byte, which must exist: callers check at_end() first. Progress goes through here
// so that line_ and column_ stay in step with pos_. Columns count bytes, so a two-byte UTF-8
// character adds two.
void JsonReader::advance() {
  if (text_[pos_] == '\n') {
    ++line_;
    column_ = 0;
  } else {
    ++column_;
  }
  ++pos_;
}

Result<std::string> JsonReader::string(std::string_view eof_what) {
  return string_of(eof_what, StringUse::kRead);
}

// Applies the same syntax checks as reading a string, but drops the text, and accepts lone
// surrogate escapes that string() refuses.
Result<void> JsonReader::skip_string() {
  TRY(string_of("EOF while parsing a string", StringUse::kSkip));
  return {};
}

// Shared scanner for values (kRead), member names (kKey) and skipped strings (kSkip). The position
// must be on the opening quote; success leaves it just past the closing one. The uses differ in
// how they treat surrogate halves and in whether the text is kept, so callers must ignore the
// result of kSkip.
Result<std::string> JsonReader::string_of(std::string_view eof_what, StringUse use) {
  advance();  // the opening quote
  const bool decode = use != StringUse::kSkip;
  std::string out;
  while (true) {
    if (at_end()) return std::unexpected(error("EOF while parsing a string"));
    const char c = peek();
    advance();
    if (c == '"') return out;
    // The cast matters where char is signed: bytes of 0x80 and above, found in UTF-8 text, would
    // otherwise be negative and be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20) {
      return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c != '\\') {
      if (decode) out += c;
      continue;
    }
    // The caller's message is used only for text that ends straight after a backslash; the other
    // early ends in a string have a fixed message.
    if (at_end()) return std::unexpected(error(eof_what));
    const char e = peek();
    advance();
    switch (e) {
      case '"': case '\\': case '/': out += e; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        // The unit is 16 bits wide. Outside 0xD800 to 0xDFFF it is a whole character; inside, it
        // is one half of a pair that encodes a character above 0xFFFF.
        TRY_ASSIGN(uint32_t unit, hex4());
        if (unit < 0xD800 || unit > 0xDFFF) {
          if (decode) append_utf8(out, unit);
          break;
        }
        if (use == StringUse::kRead) {
          // A value that is read becomes UTF-8 text, which holds characters, and half of a
          // pair is none: the record is refused rather than given a character it never held.
          if (unit >= 0xDC00) return std::unexpected(error("lone leading surrogate in hex escape"));
          // A high surrogate must be followed by the escaped low half of its pair.
          if (at_end()) return std::unexpected(error("EOF while parsing a string"));
          if (peek() != '\\') return std::unexpected(error("unexpected end of hex escape"));
          advance();
          if (at_end()) return std::unexpected(error("EOF while parsing a string"));
          if (peek() != 'u') return std::unexpected(error("unexpected end of hex escape"));
          advance();
          TRY_ASSIGN(uint32_t low, hex4());
          if (low < 0xDC00 || low > 0xDFFF) {
            return std::unexpected(error("lone leading surrogate in hex escape"));
          }
          append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          break;
        }
        // JSON text may escape any code unit, paired or not, so a string that is only skipped
        // stands whatever halves of pairs it holds: a member a reader does not know never makes
        // its record unreadable.
        uint32_t low = 0;
        // Looks ahead for a second escape only after a high half. Zero in `low` means that no pair
        // was found, which is unambiguous because a real low half is at least 0xDC00.
        if (unit < 0xDC00 && text_.substr(pos_, 2) == "\\u") {
          const size_t at = pos_;
          const uint64_t line = line_, column = column_;
          advance();
          advance();
          TRY_ASSIGN(low, hex4());
          if (low < 0xDC00 || low > 0xDFFF) {
            // Not the other half: the escape is a character of its own, read next.
            low = 0;
            pos_ = at;
            line_ = line;
            column_ = column;
          }
        }
        if (!decode) break;
        if (low != 0) {
          append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          break;
        }
        // A key holding a lone half names no member any record knows. It is kept as the three
        // bytes that half would take, which no UTF-8 key equals, so the member is skipped as
        // unknown.
        out += static_cast<char>(0xE0 | (unit >> 12));
        // Together the three bytes follow the UTF-8 pattern for 16-bit values: 0xD800 becomes ED
        // A0 80.
        out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (unit & 0x3F));
        break;
      }
      default:
        return std::unexpected(error("invalid escape"));
    }
  }
}

// Reads exactly four hex digits in either case, most significant first: 00e9 gives 14 * 16 + 9 =
// 233. A character that is no hex digit is left unread when the error is built.
Result<uint32_t> JsonReader::hex4() {
  uint32_t unit = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return std::unexpected(error("EOF while parsing a string"));
    const char h = peek();
    if (!std::isxdigit(static_cast<unsigned char>(h))) {
      return std::unexpected(error("invalid escape"));
    }
    advance();
    unit = unit * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(h))
                                                 ? h - '0'
                                                 : std::tolower(static_cast<unsigned char>(h)) -
                                                       'a' + 10);
  }
  return unit;
}

// Checks the JSON number grammar and returns the matching slice of the text without converting it,
// so callers pick the type and can quote the original digits. The reader must not be at the end.
// Scanning stops at the first byte that cannot continue the number: `12abc` yields `12`, and the
// rest fails in whatever check comes next.
Result<std::string_view> JsonReader::number() {
  const size_t start = pos_;
  if (peek() == '-') advance();
  if (at_end() || !std::isdigit(static_cast<unsigned char>(peek()))) {
    return std::unexpected(error("invalid number"));
  }
  // A leading zero must stand alone before any fraction or exponent: `0.5` passes, `01` does not.
  if (peek() == '0') {
    advance();
    if (!at_end() && std::isdigit(static_cast<unsigned char>(peek()))) {
      return std::unexpected(error("invalid number"));
    }
  } else {
    while (!at_end() && std::isdigit(static_cast<unsigned char>(peek()))) advance();
  }
  if (!at_end() && peek() == '.') {
    advance();
    if (at_end() || !std::isdigit(static_cast<unsigned char>(peek()))) {
      return std::unexpected(error("invalid number"));
    }
    while (!at_end() && std::isdigit(static_cast<unsigned char>(peek()))) advance();
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    advance();
    if (!at_end() && (peek() == '+' || peek() == '-')) advance();
    if (at_end() || !std::isdigit(static_cast<unsigned char>(peek()))) {
      return std::unexpected(error("invalid number"));
    }
    while (!at_end() && std::isdigit(static_cast<unsigned char>(peek()))) advance();
  }
  return text_.substr(start, pos_ - start);
}

// Matches the letters only and does not look at what follows: `nullx` passes here and leaves `x`
// for the caller's next check to refuse.
Result<void> JsonReader::word(std::string_view w) {
  for (char c : w) {
    if (at_end()) return std::unexpected(error("EOF while parsing a value"));
    if (peek() != c) return std::unexpected(error("expected ident"));
    advance();
  }
  return {};
}

// Consumes the opening bracket of an object or array, which the caller has already peeked. The
// depth limit bounds the recursion between skip_value, read_members and read_elements, so deeply
// nested text gives an error instead of exhausting the stack. Every successful close must be
// matched by leave(), or sibling containers would add up as if nested.
Result<void> JsonReader::enter() {
  if (depth_ >= kMaxDepth) return std::unexpected(error("recursion limit exceeded"));
  ++depth_;
  advance();
  return {};
}

// Picks the reader from the first byte and checks the whole value's syntax without keeping it.
// Containers recurse through the callbacks, which ignore the key or index.
Result<void> JsonReader::skip_value() {
  skip_space();
  if (at_end()) return std::unexpected(error("EOF while parsing a value"));
  const char c = peek();
  if (c == '"') return skip_string();
  if (c == 'n') return word("null");
  if (c == 't') return word("true");
  if (c == 'f') return word("false");
  if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
    TRY(number());
    return {};
  }
  if (c == '{') return read_members([this](std::string) { return skip_member(); });
  if (c == '[') return read_elements([this](size_t) { return skip_value(); });
  return std::unexpected(error("expected value"));
}

Result<void> JsonReader::colon() {
  skip_space();
  if (at_end()) return std::unexpected(error("EOF while parsing an object"));
  if (peek() != ':') return std::unexpected(error("expected `:`"));
  advance();
  return {};
}

// Reads an unsigned integer of at most `max`; an empty optional means the text held null. Every
// other value is still parsed, so that the error can say what was found.
Result<std::optional<uint64_t>> JsonReader::unsigned_or_null(uint64_t max,
                                                           std::string_view type) {
  skip_space();
  if (at_end()) return std::unexpected(error("EOF while parsing a value"));
  const char c = peek();
  if (c == 'n') {
    TRY(word("null"));
    return std::optional<uint64_t>{};
  }
  if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
    TRY_ASSIGN(std::string_view n, number());
    // Judged by spelling, not by value: `1.0` and `1e3` count as floating point and are refused,
    // though both are whole numbers.
    const bool integer = n.find_first_of(".eE") == std::string_view::npos;
    if (integer && n[0] != '-') {
      uint64_t v = 0;
      const auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
      if (ec == std::errc() && p == n.data() + n.size()) {
        if (v > max) {
          return std::unexpected(
              error(fmt::format("invalid value: integer `{}`, expected {}", v, type)));
        }
        return std::optional<uint64_t>(v);
      }
    }
    // Negative integers are parsed only to be named in the error. Even `-0` is refused here,
    // reported as `0`.
    if (integer && n[0] == '-') {
      int64_t v = 0;
      const auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
      if (ec == std::errc() && p == n.data() + n.size()) {
        return std::unexpected(
            error(fmt::format("invalid value: integer `{}`, expected {}", v, type)));
      }
    }
    // Besides fractions and exponents, integers too large for 64 bits arrive here:
    // 18446744073709551616 overflows from_chars, so it is reported as a floating point number.
    const double d = *base::parse_double(n);
    return std::unexpected(
        error(fmt::format("invalid type: floating point `{}`, expected {}", d, type)));
  }
  TRY_ASSIGN(std::string what, describe_other());
  return std::unexpected(error(fmt::format("invalid type: {}, expected {}", what, type)));
}

Result<uint64_t> JsonReader::unsigned_value(uint64_t max, std::string_view type) {
  skip_space();
  // Null is refused before delegating, so the optional that comes back on success always holds a
  // value and can be dereferenced.
  if (!at_end() && peek() == 'n') {
    TRY(word("null"));
    return std::unexpected(error(fmt::format("invalid type: null, expected {}", type)));
  }
  TRY_ASSIGN(auto v, unsigned_or_null(max, type));
  return *v;
}

// Consumes the value and names it for an "invalid type" message. Callers must not be at the end
// and must deal with null and numbers first, since those fall through to "expected value". A
// malformed value returns its own syntax error in place of a description.
Result<std::string> JsonReader::describe_other() {
  const char c = peek();
  if (c == '"') {
    TRY_ASSIGN(std::string s, string("EOF while parsing a string"));
    return fmt::format("string \"{}\"", s);
  }
  if (c == 't' || c == 'f') {
    TRY(word(c == 't' ? "true" : "false"));
    return fmt::format("boolean `{}`", c == 't' ? "true" : "false");
  }
  if (c == '{' || c == '[') {
    TRY(skip_value());
    return std::string(c == '{' ? "map" : "sequence");
  }
  return std::unexpected(error("expected value"));
}

// Extends describe_other to null and numbers, for callers that have ruled out nothing but the type
// they wanted. The number is quoted as spelled in the text.
Result<std::string> JsonReader::describe_value() {
  const char c = peek();
  if (c == 'n') {
    TRY(word("null"));
    return std::string("null");
  }
  if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
    TRY_ASSIGN(std::string_view n, number());
    const bool integer = n.find_first_of(".eE") == std::string_view::npos;
    return fmt::format("{} `{}`", integer ? "integer" : "floating point", n);
  }
  return describe_other();
}

// Accepts any JSON number, integers included, so `3` reads as 3.0. Null is an error here; nullable
// fields must test for it beforehand.
Result<double> JsonReader::float_value(std::string_view type) {
  skip_space();
  if (at_end()) return std::unexpected(error("EOF while parsing a value"));
  const char c = peek();
  if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
    TRY_ASSIGN(std::string_view n, number());
    return *base::parse_double(n);
  }
  if (c == 'n') {
    TRY(word("null"));
    return std::unexpected(error(fmt::format("invalid type: null, expected {}", type)));
  }
  TRY_ASSIGN(std::string what, describe_other());
  return std::unexpected(error(fmt::format("invalid type: {}, expected {}", what, type)));
}

// Walks an object whose `{` the caller has peeked. The callback starts just after the key's
// closing quote and must consume the colon and one value. Repeated keys are passed on as they
// come, so refusing them is up to the callback.
Result<void> JsonReader::read_members(
    const std::function<Result<void>(std::string key)>& member) {
  TRY(enter());
  skip_space();
  if (!at_end() && peek() == '}') {
    advance();
    leave();
    return {};
  }
  while (true) {
    skip_space();
    if (at_end()) return std::unexpected(error("EOF while parsing an object"));
    if (peek() != '"') return std::unexpected(error("key must be a string"));
    TRY_ASSIGN(std::string key, string_of("EOF while parsing a string", StringUse::kKey));
    TRY(member(std::move(key)));
    skip_space();
    if (at_end()) return std::unexpected(error("EOF while parsing an object"));
    if (peek() == ',') {
      advance();
      // Returning to the key check makes a trailing comma an error: in `{"a":1,}` the brace is
      // found where a key must start.
      continue;
    }
    if (peek() == '}') {
      advance();
      leave();
      return {};
    }
    return std::unexpected(error("expected `,` or `}`"));
  }
}

Result<void> JsonReader::expect_end() {
  skip_space();
  if (at_end()) return {};
  // Steps over the first stray character before building the error, so the reader's position lies
  // just past it.
  advance();
  return std::unexpected(error("trailing characters"));
}

Result<void> JsonReader::skip_member() {
  TRY(colon());
  return skip_value();
}

// Walks an array whose `[` the caller has peeked. The callback gets indexes from 0, starts on a
// non-space byte or at the end of the text, and must consume one value. An empty array never calls
// it. After a comma it is called unconditionally, so in `[1,]` it meets the `]` and has to refuse
// it, as skip_value does.
Result<void> JsonReader::read_elements(const std::function<Result<void>(size_t i)>& element) {
  TRY(enter());
  skip_space();
  if (!at_end() && peek() == ']') {
    advance();
    leave();
    return {};
  }
  for (size_t i = 0;; ++i) {
    TRY(element(i));
    skip_space();
    if (at_end()) return std::unexpected(error("EOF while parsing a list"));
    if (peek() == ',') {
      advance();
      skip_space();
      continue;
    }
    if (peek() == ']') {
      advance();
      leave();
      return {};
    }
    return std::unexpected(error("expected `,` or `]`"));
  }
}

Result<void> JsonReader::read_sequence(std::string_view expected,
                                       const std::function<Result<void>(size_t i)>& element) {
  skip_space();
  if (at_end()) return std::unexpected(error("EOF while parsing a value"));
  if (peek() != '[') {
    TRY_ASSIGN(std::string what, describe_value());
    return std::unexpected(error(fmt::format("invalid type: {}, expected {}", what, expected)));
  }
  return read_elements(element);
}

// Reads one value as the field's kind. Null becomes an empty FieldValue if the field is nullable
// and an error otherwise.
Result<FieldValue> read_field(JsonReader& r, const FieldSpec& f) {
  if (f.kind == FieldKind::kString) {
    r.skip_space();
    if (r.at_end()) return std::unexpected(r.error("EOF while parsing a value"));
    const char c = r.peek();
    if (c == '"') {
      TRY_ASSIGN(std::string text, r.string("EOF while parsing a string"));
      return FieldValue{std::move(text)};
    }
    if (c == 'n') {
      TRY(r.word("null"));
      if (f.nullable) return FieldValue{};
      return std::unexpected(r.error("invalid type: null, expected a string"));
    }
    if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
      TRY_ASSIGN(std::string_view n, r.number());
      const bool integer = n.find_first_of(".eE") == std::string_view::npos;
      return std::unexpected(r.error(fmt::format("invalid type: {} `{}`, expected a string",
                                                 integer ? "integer" : "floating point", n)));
    }
    TRY_ASSIGN(std::string what, r.describe_other());
    return std::unexpected(r.error(fmt::format("invalid type: {}, expected a string", what)));
  }
  if (f.kind == FieldKind::kF64) {
    r.skip_space();
    // Has to come before float_value, which refuses null whether or not the field is nullable.
    if (f.nullable && !r.at_end() && r.peek() == 'n') {
      TRY(r.word("null"));
      return FieldValue{};
    }
    TRY_ASSIGN(double d, r.float_value("f64"));
    return FieldValue{d};
  }
  // Both integer kinds are stored as uint64_t; kU32 only lowers the limit, so 4294967296 is
  // refused for u32 and accepted for u64.
  const bool u32 = f.kind == FieldKind::kU32;
  const uint64_t max =
      u32 ? std::numeric_limits<uint32_t>::max() : std::numeric_limits<uint64_t>::max();
  const std::string_view type = u32 ? "u32" : "u64";
  if (!f.nullable) {
    TRY_ASSIGN(uint64_t v, r.unsigned_value(max, type));
    return FieldValue{v};
  }
  TRY_ASSIGN(auto v, r.unsigned_or_null(max, type));
  if (!v) return FieldValue{};
  return FieldValue{*v};
}

namespace {

// The first required field an object left out, in declaration order.
Result<void> missing_fields(const JsonReader& r, const StructSpec& spec,
                            const std::vector<bool>& seen) {
  for (size_t i = 0; i < spec.fields.size(); ++i) {
    // `seen` records that the key was present, not that it had a value: a required nullable field
    // given as null passes.
    if (spec.fields[i].required && !seen[i]) {
      return std::unexpected(r.error(fmt::format("missing field `{}`", spec.fields[i].key)));
    }
  }
  return {};
}

// Fills `out` by key, in whatever order the members come. Slots of absent optional fields stay
// empty, which looks the same as an explicit null.
Result<void> read_object(JsonReader& r, const StructSpec& spec, std::vector<FieldValue>& out) {
  std::vector<bool> seen(spec.fields.size(), false);
  TRY(r.read_members([&](std::string key) -> Result<void> {
    size_t field = spec.fields.size();
    for (size_t i = 0; i < spec.fields.size(); ++i) {
      if (spec.fields[i].key == key) field = i;
    }
    // Unknown members are skipped but still parsed, so bad syntax inside one fails the record.
    if (field == spec.fields.size()) return r.skip_member();
    // A repeated key is refused as soon as it is read, before its value.
    if (seen[field]) return std::unexpected(r.error(fmt::format("duplicate field `{}`", key)));
    seen[field] = true;
    TRY(r.colon());
    TRY_ASSIGN(out[field], read_field(r, spec.fields[field]));
    return {};
  }));
  return missing_fields(r, spec, seen);
}

// Fills `out` by position: element i belongs to field i. The `required` flags are not consulted;
// min_array alone decides how many may be left off. With five fields and min_array 3, four
// elements leave the last slot empty, and two give "invalid length 2".
Result<void> read_array(JsonReader& r, const StructSpec& spec, std::vector<FieldValue>& out) {
  size_t count = 0;
  TRY(r.read_elements([&](size_t i) -> Result<void> {
    // Must precede the read, as `out` and `spec.fields` have no slot at this index.
    if (i == spec.fields.size()) return std::unexpected(r.error("trailing characters"));
    TRY_ASSIGN(out[i], read_field(r, spec.fields[i]));
    count = i + 1;
    return {};
  }));
  if (count < spec.min_array) {
    return std::unexpected(r.error(fmt::format("invalid length {}, expected {} with {} elements",
                                               count, spec.name, spec.min_array)));
  }
  return {};
}

}  // namespace

// Accepts a record as an object or as an array and returns one slot per field, in spec order. Text
// after the record is left unread, so a caller with the whole text must check the end itself.
Result<std::vector<FieldValue>> read_record(JsonReader& r, const StructSpec& spec) {
  std::vector<FieldValue> out(spec.fields.size());
  r.skip_space();
  if (r.at_end()) return std::unexpected(r.error("EOF while parsing a value"));
  const char c = r.peek();
  if (c == '{') {
    TRY(read_object(r, spec, out));
  } else if (c == '[') {
    TRY(read_array(r, spec, out));
  } else {
    TRY_ASSIGN(std::string what, r.describe_value());
    return std::unexpected(r.error(fmt::format("invalid type: {}, expected {}", what, spec.name)));
  }
  return out;
}

// Succeeds only for exactly one JSON value with nothing but whitespace around it.
Result<void> check_json_text(std::string_view text) {
  JsonReader r(text);
  TRY(r.skip_value());
  return r.expect_end();
}

namespace {

// The value at the reader's position, appended to `out` as listed_members keeps it.
Result<void> append_listed(JsonReader& r, std::span<const ListedKey> listed, std::string& out) {
  r.skip_space();
  const size_t start = r.offset();
  // An empty list means "keep everything", so the value is copied verbatim, inner whitespace
  // included. Values that are not objects are copied whole too, even if keys are listed for them.
  if (listed.empty() || r.at_end() || r.peek() != '{') {
    TRY(r.skip_value());
    out += r.since(start);
    return {};
  }
  out += '{';
  bool first = true;
  TRY(r.read_members([&](std::string key) -> Result<void> {
    const ListedKey* known = nullptr;
    for (const ListedKey& k : listed) {
      if (k.key == key) known = &k;
    }
    if (known == nullptr) return r.skip_member();
    TRY(r.colon());
    // `first` changes only when a listed member is written, so skipped members leave no stray
    // commas.
    if (!first) out += ',';
    first = false;
    // A listed key is a plain name: it needs no escapes.
    out += '"';
    out += known->key;
    out += "\":";
    // The key's own `inner` list filters its value. With `a` listed plainly and `b` listed with
    // inner `c`, `{"a": 1, "b": {"c": 2, "d": 3}}` becomes `{"a":1,"b":{"c":2}}`.
    return append_listed(r, known->inner, out);
  }));
  out += '}';
  return {};
}

}  // namespace

// Rebuilds the text with only the listed members, in the order the text has them. On an error the
// partly built output is dropped.
Result<std::string> listed_members(std::string_view text, std::span<const ListedKey> listed) {
  JsonReader r(text);
  std::string out;
  TRY(append_listed(r, listed, out));
  TRY(r.expect_end());
  return out;
}

// Splits an array into the raw text of its elements, checked but not decoded: a string keeps its
// quotes and escapes. The results are views, so the text behind `text` must outlive them.
Result<std::vector<std::string_view>> array_elements(std::string_view text) {
  JsonReader r(text);
  std::vector<std::string_view> out;
  TRY(r.read_sequence("a sequence", [&](size_t) -> Result<void> {
    r.skip_space();
    const size_t start = r.offset();
    TRY(r.skip_value());
    out.push_back(r.since(start));
    return {};
  }));
  TRY(r.expect_end());
  return out;
}

// Reads text that holds a single record and nothing else; read_record alone would accept trailing
// characters.
Result<std::vector<FieldValue>> read_struct(std::string_view text, const StructSpec& spec) {
  JsonReader r(text);
  TRY_ASSIGN(auto out, read_record(r, spec));
  TRY(r.expect_end());
  return out;
}

}  // namespace torvo::json
