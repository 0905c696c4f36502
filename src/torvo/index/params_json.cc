#include "torvo/index/params_json.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "platform/base/decimal.h"
#include "torvo/core/utf8.h"

namespace torvo::index {
namespace {

// A strict reader of one JSON text, positioned like the JSON readers users know: line from 1,
// column the count of characters read on that line.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  TorvoError error(std::string_view what) const {
    return TorvoError::from_json(what, line_, column_);
  }

  void skip_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      advance();
    }
  }
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void advance() {
    if (text_[pos_] == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
    ++pos_;
  }

  // A string at the current '"', unescaped.
  Result<std::string> string(std::string_view eof_what) {
    advance();  // the opening quote
    std::string out;
    while (true) {
      if (at_end()) return std::unexpected(error("EOF while parsing a string"));
      const char c = peek();
      advance();
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) {
        return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
      }
      if (c != '\\') {
        out += c;
        continue;
      }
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
          TRY_ASSIGN(uint32_t unit, hex4());
          char32_t cp = unit;
          if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return std::unexpected(error("lone leading surrogate in hex escape"));
          }
          if (unit >= 0xD800 && unit <= 0xDBFF) {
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
            cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return std::unexpected(error("invalid escape"));
      }
    }
  }

  // The four hex digits of a unicode escape.
  Result<uint32_t> hex4() {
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

  // The text of a number at the current position, checked against the JSON grammar.
  Result<std::string_view> number() {
    const size_t start = pos_;
    if (peek() == '-') advance();
    if (at_end() || !std::isdigit(static_cast<unsigned char>(peek()))) {
      return std::unexpected(error("invalid number"));
    }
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

  Result<void> word(std::string_view w) {
    for (char c : w) {
      if (at_end()) return std::unexpected(error("EOF while parsing a value"));
      if (peek() != c) return std::unexpected(error("expected ident"));
      advance();
    }
    return {};
  }

  // Any JSON value, read and dropped.
  Result<void> skip_value(int depth = 0) {
    if (depth > 128) return std::unexpected(error("recursion limit exceeded"));
    skip_space();
    if (at_end()) return std::unexpected(error("EOF while parsing a value"));
    const char c = peek();
    if (c == '"') {
      TRY(string("EOF while parsing a string"));
      return {};
    }
    if (c == 'n') return word("null");
    if (c == 't') return word("true");
    if (c == 'f') return word("false");
    if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
      TRY(number());
      return {};
    }
    if (c == '[' || c == '{') {
      const bool object = c == '{';
      const char close = object ? '}' : ']';
      advance();
      skip_space();
      if (!at_end() && peek() == close) {
        advance();
        return {};
      }
      while (true) {
        if (object) {
          skip_space();
          if (at_end()) return std::unexpected(error("EOF while parsing an object"));
          if (peek() != '"') return std::unexpected(error("key must be a string"));
          TRY(string("EOF while parsing a string"));
          TRY(colon());
        }
        TRY(skip_value(depth + 1));
        skip_space();
        if (at_end()) {
          return std::unexpected(
              error(object ? "EOF while parsing an object" : "EOF while parsing a list"));
        }
        if (peek() == ',') {
          advance();
          continue;
        }
        if (peek() == close) {
          advance();
          return {};
        }
        return std::unexpected(error(object ? "expected `,` or `}`" : "expected `,` or `]`"));
      }
    }
    return std::unexpected(error("expected value"));
  }

  Result<void> colon() {
    skip_space();
    if (at_end()) return std::unexpected(error("EOF while parsing an object"));
    if (peek() != ':') return std::unexpected(error("expected `:`"));
    advance();
    return {};
  }

  // null, or an unsigned integer up to `max`; `type` names the field's width ("u64", "u32").
  Result<std::optional<uint64_t>> unsigned_or_null(uint64_t max, std::string_view type) {
    skip_space();
    if (at_end()) return std::unexpected(error("EOF while parsing a value"));
    const char c = peek();
    if (c == 'n') {
      TRY(word("null"));
      return std::optional<uint64_t>{};
    }
    if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
      TRY_ASSIGN(std::string_view n, number());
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
      if (integer && n[0] == '-') {
        int64_t v = 0;
        const auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
        if (ec == std::errc() && p == n.data() + n.size()) {
          return std::unexpected(
              error(fmt::format("invalid value: integer `{}`, expected {}", v, type)));
        }
      }
      const double d = *base::parse_double(n);
      return std::unexpected(
          error(fmt::format("invalid type: floating point `{}`, expected {}", d, type)));
    }
    TRY_ASSIGN(std::string what, describe_other());
    return std::unexpected(error(fmt::format("invalid type: {}, expected {}", what, type)));
  }

  // What a value that is neither null nor a number is, read whole ("string \"x\"", "boolean
  // `true`", "map", "sequence").
  Result<std::string> describe_other() {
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

  // Any JSON number as a double (integers converted); `type` names the field ("f64").
  Result<double> float_value(std::string_view type) {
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

 private:
  std::string_view text_;
  size_t pos_ = 0;
  uint64_t line_ = 1;
  uint64_t column_ = 0;
};

enum class FieldKind { kU64, kU32, kF64, kString };

struct FieldSpec {
  std::string_view key;
  FieldKind kind;
  bool nullable;          // null means absent; otherwise null is a type error
  bool required = false;  // an object must name it
};

using FieldValue = std::optional<std::variant<uint64_t, double, std::string>>;

struct StructSpec {
  std::string_view name;  // "struct BTreeParameters"
  std::vector<FieldSpec> fields;
  size_t min_array = 0;  // fewest elements an array form may hold
};

Result<FieldValue> read_field(Reader& r, const FieldSpec& f) {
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
    if (f.nullable && !r.at_end() && r.peek() == 'n') {
      TRY(r.word("null"));
      return FieldValue{};
    }
    TRY_ASSIGN(double d, r.float_value("f64"));
    return FieldValue{d};
  }
  const bool u32 = f.kind == FieldKind::kU32;
  const uint64_t max =
      u32 ? std::numeric_limits<uint32_t>::max() : std::numeric_limits<uint64_t>::max();
  const std::string_view type = u32 ? "u32" : "u64";
  r.skip_space();
  if (!f.nullable && !r.at_end() && r.peek() == 'n') {
    TRY(r.word("null"));
    return std::unexpected(r.error(fmt::format("invalid type: null, expected {}", type)));
  }
  TRY_ASSIGN(auto v, r.unsigned_or_null(max, type));
  if (!v) return FieldValue{};
  return FieldValue{*v};
}

// The first required field an object left out, in declaration order.
Result<void> missing_fields(const Reader& r, const StructSpec& spec, const std::vector<bool>& seen) {
  for (size_t i = 0; i < spec.fields.size(); ++i) {
    if (spec.fields[i].required && !seen[i]) {
      return std::unexpected(r.error(fmt::format("missing field `{}`", spec.fields[i].key)));
    }
  }
  return {};
}

Result<void> read_object(Reader& r, const StructSpec& spec, std::vector<FieldValue>& out) {
  r.advance();  // '{'
  std::vector<bool> seen(spec.fields.size(), false);
  r.skip_space();
  if (!r.at_end() && r.peek() == '}') {
    r.advance();
    return missing_fields(r, spec, seen);
  }
  while (true) {
    r.skip_space();
    if (r.at_end()) return std::unexpected(r.error("EOF while parsing an object"));
    if (r.peek() != '"') return std::unexpected(r.error("key must be a string"));
    TRY_ASSIGN(std::string key, r.string("EOF while parsing a string"));
    size_t field = spec.fields.size();
    for (size_t i = 0; i < spec.fields.size(); ++i) {
      if (spec.fields[i].key == key) field = i;
    }
    // A repeated key is refused as soon as it is read, before its value.
    if (field < spec.fields.size() && seen[field]) {
      return std::unexpected(r.error(fmt::format("duplicate field `{}`", key)));
    }
    TRY(r.colon());
    if (field < spec.fields.size()) {
      seen[field] = true;
      TRY_ASSIGN(out[field], read_field(r, spec.fields[field]));
    } else {
      TRY(r.skip_value());
    }
    r.skip_space();
    if (r.at_end()) return std::unexpected(r.error("EOF while parsing an object"));
    if (r.peek() == ',') {
      r.advance();
      continue;
    }
    if (r.peek() == '}') {
      r.advance();
      return missing_fields(r, spec, seen);
    }
    return std::unexpected(r.error("expected `,` or `}`"));
  }
}

Result<void> read_array(Reader& r, const StructSpec& spec, std::vector<FieldValue>& out) {
  r.advance();  // '['
  const auto too_short = [&](size_t n) {
    return r.error(fmt::format("invalid length {}, expected {} with {} elements", n, spec.name,
                               spec.min_array));
  };
  size_t count = 0;
  r.skip_space();
  if (!r.at_end() && r.peek() == ']') {
    r.advance();
    if (spec.min_array > 0) return std::unexpected(too_short(0));
    return {};
  }
  while (true) {
    if (count == spec.fields.size()) return std::unexpected(r.error("trailing characters"));
    TRY_ASSIGN(out[count], read_field(r, spec.fields[count]));
    ++count;
    r.skip_space();
    if (r.at_end()) return std::unexpected(r.error("EOF while parsing a list"));
    if (r.peek() == ',') {
      r.advance();
      r.skip_space();
      continue;
    }
    if (r.peek() == ']') {
      r.advance();
      if (count < spec.min_array) return std::unexpected(too_short(count));
      return {};
    }
    return std::unexpected(r.error("expected `,` or `]`"));
  }
}

Result<std::vector<FieldValue>> read_struct(std::string_view text, const StructSpec& spec) {
  Reader r(text);
  std::vector<FieldValue> out(spec.fields.size());
  r.skip_space();
  if (r.at_end()) return std::unexpected(r.error("EOF while parsing a value"));
  const char c = r.peek();
  if (c == '{') {
    TRY(read_object(r, spec, out));
  } else if (c == '[') {
    TRY(read_array(r, spec, out));
  } else if (c == 'n') {
    TRY(r.word("null"));
    return std::unexpected(r.error(fmt::format("invalid type: null, expected {}", spec.name)));
  } else if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
    TRY_ASSIGN(std::string_view n, r.number());
    const bool integer = n.find_first_of(".eE") == std::string_view::npos;
    return std::unexpected(r.error(fmt::format("invalid type: {} `{}`, expected {}",
                                               integer ? "integer" : "floating point", n,
                                               spec.name)));
  } else {
    TRY_ASSIGN(std::string what, r.describe_other());
    return std::unexpected(r.error(fmt::format("invalid type: {}, expected {}", what, spec.name)));
  }
  r.skip_space();
  if (!r.at_end()) {
    r.advance();
    return std::unexpected(r.error("trailing characters"));
  }
  return out;
}

std::optional<uint64_t> as_u64(const FieldValue& v) {
  if (!v) return std::nullopt;
  return std::get<uint64_t>(*v);
}

}  // namespace

Result<BTreeParameters> parse_btree_parameters(std::string_view text) {
  static const StructSpec spec{"struct BTreeParameters",
                               {{"zone_size", FieldKind::kU64, true},
                                {"range_id", FieldKind::kU32, true}},
                               2};
  TRY_ASSIGN(auto v, read_struct(text, spec));
  BTreeParameters out;
  out.zone_size = as_u64(v[0]);
  if (auto r = as_u64(v[1])) out.range_id = static_cast<uint32_t>(*r);
  return out;
}

Result<ZoneMapParameters> parse_zone_map_parameters(std::string_view text) {
  static const StructSpec spec{
      "struct ZoneMapIndexBuilderParams", {{"rows_per_zone", FieldKind::kU64, false}}, 0};
  TRY_ASSIGN(auto v, read_struct(text, spec));
  return ZoneMapParameters{as_u64(v[0])};
}

Result<BloomFilterParameters> parse_bloom_filter_parameters(std::string_view text) {
  static const StructSpec spec{"struct BloomFilterIndexBuilderParams",
                               {{"number_of_items", FieldKind::kU64, false},
                                {"probability", FieldKind::kF64, false}},
                               0};
  TRY_ASSIGN(auto v, read_struct(text, spec));
  BloomFilterParameters out;
  out.number_of_items = as_u64(v[0]);
  if (v[1]) out.probability = std::get<double>(*v[1]);
  return out;
}

Result<JsonIndexParameterText> parse_json_index_parameters(std::string_view text) {
  static const StructSpec spec{"struct JsonIndexParameters",
                               {{"target_index_type", FieldKind::kString, false, true},
                                {"target_index_parameters", FieldKind::kString, true},
                                {"path", FieldKind::kString, false, true}},
                               3};
  TRY_ASSIGN(auto v, read_struct(text, spec));
  JsonIndexParameterText out;
  out.target_index_type = std::get<std::string>(*v[0]);
  if (v[1]) out.target_index_parameters = std::get<std::string>(*v[1]);
  out.path = std::get<std::string>(*v[2]);
  return out;
}

Result<TagFileRecord> parse_tag_file_record(std::string_view text) {
  static const StructSpec spec{"struct TagContents",
                               {{"branch", FieldKind::kString, true},
                                {"version", FieldKind::kU64, false, true},
                                {"manifestSize", FieldKind::kU64, false, true}},
                               3};
  TRY_ASSIGN(auto v, read_struct(text, spec));
  TagFileRecord out;
  if (v[0]) out.branch = std::get<std::string>(*v[0]);
  out.version = std::get<uint64_t>(*v[1]);
  out.manifest_size = std::get<uint64_t>(*v[2]);
  return out;
}

}  // namespace torvo::index
