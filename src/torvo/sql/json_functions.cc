#include "torvo/sql/json_functions.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "platform/arrow/builder.h"
#include "platform/base/decimal.h"
#include "platform/jsonb/jsonb.h"

namespace torvo::sql {
namespace {

using arrow::DataType;
using jsonb::Value;
using query::ColumnarValue;
using query::QueryError;
using VK = jsonb::Value::Kind;

// Failure kinds of binary JSON reading, shown by name in messages.
enum class JsonFault : uint8_t { kInvalidEOF, kInvalidJsonb, kInvalidCast, kInvalidJsonPath };

std::string_view fault_name(JsonFault f) {
  switch (f) {
    case JsonFault::kInvalidEOF:
      return "InvalidEOF";
    case JsonFault::kInvalidJsonb:
      return "InvalidJsonb";
    case JsonFault::kInvalidCast:
      return "InvalidCast";
    case JsonFault::kInvalidJsonPath:
      return "InvalidJsonPath";
  }
  return "";
}

template <class T>
using JsonResult = std::expected<T, JsonFault>;

uint32_t get_u32(std::string_view b, size_t at) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3]));
}

constexpr uint32_t kKindMask = 0xE0000000;
constexpr uint32_t kScalarKind = 0x20000000;
constexpr uint32_t kObjectKind = 0x40000000;
constexpr uint32_t kArrayKind = 0x80000000;
constexpr uint32_t kCountMask = 0x1FFFFFFF;
constexpr uint32_t kLengthMask = 0x0FFFFFFF;

JsonResult<Value> decode_at(std::string_view bytes, int depth);

// A decimal number: its unscaled value's sign and decimal digits (magnitude, no leading zero;
// "0" for zero) and its scale.
struct Decimal {
  bool negative = false;
  std::string digits;
  uint8_t scale = 0;
};

// A decimal's payload after its tag: the unscaled value in 8, 16 or 32 bytes of big-endian
// two's complement, then the scale byte.
JsonResult<Decimal> decode_decimal(std::string_view d) {
  const size_t payload = d.size() - 1;
  if (payload != 9 && payload != 17 && payload != 33) {
    return std::unexpected(JsonFault::kInvalidJsonb);
  }
  std::vector<uint8_t> magnitude(d.begin() + 1, d.begin() + static_cast<ptrdiff_t>(payload));
  Decimal out;
  out.negative = (magnitude[0] & 0x80) != 0;
  if (out.negative) {
    for (auto& b : magnitude) b = static_cast<uint8_t>(~b);
    for (size_t i = magnitude.size(); i-- > 0;) {
      if (++magnitude[i] != 0) break;
    }
  }
  // Base 256 to base 10, one digit per division of the whole number by ten.
  while (std::any_of(magnitude.begin(), magnitude.end(), [](uint8_t b) { return b != 0; })) {
    uint32_t rest = 0;
    for (auto& b : magnitude) {
      const uint32_t current = rest * 256 + b;
      b = static_cast<uint8_t>(current / 10);
      rest = current % 10;
    }
    out.digits.push_back(static_cast<char>('0' + rest));
  }
  if (out.digits.empty()) out.digits = "0";
  std::reverse(out.digits.begin(), out.digits.end());
  out.scale = static_cast<uint8_t>(d[payload]);
  return out;
}

// The unscaled value divided by ten to the power of the scale, as the library's text form has it.
double decimal_to_double(const Decimal& d) {
  double unscaled = 0;
  for (char c : d.digits) unscaled = unscaled * 10 + (c - '0');
  return (d.negative ? -unscaled : unscaled) / std::pow(10.0, d.scale);
}

// The integer part, a point and exactly `scale` digits (no point for scale 0).
std::string decimal_to_text(const Decimal& d) {
  std::string digits = d.digits;
  if (digits.size() <= d.scale) digits.insert(0, d.scale + 1 - digits.size(), '0');
  std::string out = d.negative ? "-" : "";
  out += digits.substr(0, digits.size() - d.scale);
  if (d.scale > 0) out += "." + digits.substr(digits.size() - d.scale);
  return out;
}

// Rounded at the scale, halves away from zero; nullopt outside the Int64 range.
std::optional<int64_t> decimal_to_int(const Decimal& d) {
  const std::string text = decimal_to_text(Decimal{false, d.digits, d.scale});
  const size_t point = text.find('.');
  const std::string_view whole = std::string_view(text).substr(0, point);
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), magnitude);
  if (ec != std::errc() || end != whole.data() + whole.size()) return std::nullopt;
  if (point != std::string::npos && text[point + 1] >= '5') {
    if (magnitude == std::numeric_limits<uint64_t>::max()) return std::nullopt;
    ++magnitude;
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!d.negative) {
    if (magnitude > kMax) return std::nullopt;
    return static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax + 1) return std::nullopt;
  return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min()
                               : -static_cast<int64_t>(magnitude);
}

JsonResult<Value> decode_number(std::string_view d) {
  if (d.empty()) return std::unexpected(JsonFault::kInvalidJsonb);
  const auto tag = static_cast<uint8_t>(d[0]);
  const size_t payload = d.size() - 1;
  const auto raw_be = [&](size_t from, size_t n) {
    uint64_t raw = 0;
    for (size_t i = 0; i < n; ++i) raw = (raw << 8) | static_cast<uint8_t>(d[from + i]);
    return raw;
  };
  const bool width_ok = payload == 1 || payload == 2 || payload == 4 || payload == 8;
  switch (tag) {
    case 0x00:
      return Value::int64(0);
    case 0x10:
      return Value::float64(std::numeric_limits<double>::quiet_NaN());
    case 0x20:
      return Value::float64(std::numeric_limits<double>::infinity());
    case 0x30:
      return Value::float64(-std::numeric_limits<double>::infinity());
    case 0x40: {
      if (!width_ok) return std::unexpected(JsonFault::kInvalidJsonb);
      const uint64_t raw = raw_be(1, payload);
      const int shift = static_cast<int>(64 - 8 * payload);
      return Value::int64(shift == 0 ? static_cast<int64_t>(raw)
                                     : static_cast<int64_t>(raw << shift) >> shift);
    }
    case 0x50:
      if (!width_ok) return std::unexpected(JsonFault::kInvalidJsonb);
      return Value::uint64(raw_be(1, payload));
    case 0x60:
      if (payload != 8) return std::unexpected(JsonFault::kInvalidJsonb);
      return Value::float64(std::bit_cast<double>(raw_be(1, 8)));
    case 0x70: {
      // A decimal reads as the floating-point number the library's text form writes for it.
      auto decimal = decode_decimal(d);
      if (!decimal) return std::unexpected(decimal.error());
      return Value::float64(decimal_to_double(*decimal));
    }
    default:
      return std::unexpected(JsonFault::kInvalidJsonb);
  }
}

// One element of a container or scalar: its entry and payload.
JsonResult<Value> decode_element(uint32_t entry, std::string_view data, int depth) {
  switch ((entry >> 28) & 0x7) {
    case 0:
      return Value::null();
    case 1:
      return Value::string(std::string(data));
    case 2:
      return decode_number(data);
    case 3:
      return Value::boolean(false);
    case 4:
      return Value::boolean(true);
    case 5:
      return decode_at(data, depth + 1);
    default:
      return std::unexpected(JsonFault::kInvalidJsonb);
  }
}

// The value tree straight from the stored layout, bounds checked as it goes.
JsonResult<Value> decode_at(std::string_view bytes, int depth) {
  if (depth > jsonb::kMaxDepth) return std::unexpected(JsonFault::kInvalidJsonb);
  if (bytes.size() < 4) return std::unexpected(JsonFault::kInvalidEOF);
  const uint32_t header = get_u32(bytes, 0);
  const uint32_t kind = header & kKindMask;
  if (kind == kScalarKind) {
    if (bytes.size() < 8) return std::unexpected(JsonFault::kInvalidEOF);
    const uint32_t entry = get_u32(bytes, 4);
    const size_t len = entry & kLengthMask;
    if (len > bytes.size() - 8) return std::unexpected(JsonFault::kInvalidJsonb);
    return decode_element(entry, bytes.substr(8, len), depth);
  }
  if (kind != kArrayKind && kind != kObjectKind) return std::unexpected(JsonFault::kInvalidJsonb);
  const uint64_t n = header & kCountMask;
  const uint64_t entries = kind == kArrayKind ? n : 2 * n;
  if (entries > (bytes.size() - 4) / 4) return std::unexpected(JsonFault::kInvalidEOF);
  size_t cursor = 4 + 4 * entries;
  const auto next = [&](uint64_t i) -> JsonResult<std::pair<uint32_t, std::string_view>> {
    const uint32_t entry = get_u32(bytes, 4 + 4 * i);
    const size_t len = entry & kLengthMask;
    if (cursor > bytes.size() || len > bytes.size() - cursor) {
      return std::unexpected(JsonFault::kInvalidJsonb);
    }
    std::string_view data = bytes.substr(cursor, len);
    cursor += len;
    return std::make_pair(entry, data);
  };
  if (kind == kArrayKind) {
    std::vector<Value> items;
    items.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      auto e = next(i);
      if (!e) return std::unexpected(e.error());
      auto v = decode_element(e->first, e->second, depth);
      if (!v) return v;
      items.push_back(std::move(*v));
    }
    return Value::array(std::move(items));
  }
  std::vector<std::string> keys;
  keys.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    auto e = next(i);
    if (!e) return std::unexpected(e.error());
    if (((e->first >> 28) & 0x7) != 1) return std::unexpected(JsonFault::kInvalidJsonb);
    keys.emplace_back(e->second);
  }
  std::vector<Value::Member> members;
  members.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    auto e = next(n + i);
    if (!e) return std::unexpected(e.error());
    auto v = decode_element(e->first, e->second, depth);
    if (!v) return v;
    members.emplace_back(std::move(keys[i]), std::move(*v));
  }
  return Value::object(std::move(members));
}

// The value tree of a stored document; short or malformed bytes are named like the reader does.
JsonResult<Value> decode(std::string_view bytes) { return decode_at(bytes, 0); }

std::string json_text(const Value& v) {
  auto bytes = jsonb::write_binary_json(v);
  return bytes ? jsonb::binary_json_to_text(*bytes) : std::string("null");
}

// ---- paths ----------------------------------------------------------------------------------

struct FilterExpr;

struct PathStep {
  enum class Kind : uint8_t { kMember, kIndex, kWildcard, kDescendant, kFilter };
  Kind kind;
  std::string name;
  uint64_t index = 0;
  std::shared_ptr<const FilterExpr> filter;  // kFilter: the children it keeps
  bool filter_reads_document = false;        // the filter names `$`
};
using Path = std::vector<PathStep>;

// One side of a comparison in a filter: a path from the current item (`@`) or from the
// document (`$`), or a literal value.
struct FilterOperand {
  bool is_path = false;
  bool from_root = false;
  Path path;
  Value literal;
};

enum class CompareOp : uint8_t { kEq, kNe, kLt, kLe, kGt, kGe };

// A filter predicate `[?(...)]`: comparisons and existence tests joined by && || and !.
struct FilterExpr {
  enum class Kind : uint8_t { kOr, kAnd, kNot, kCompare, kExists };
  Kind kind = Kind::kExists;
  std::vector<FilterExpr> parts;  // kOr, kAnd: the operands; kNot: the one negated
  CompareOp op = CompareOp::kEq;
  FilterOperand left;   // kCompare, kExists (a path)
  FilterOperand right;  // kCompare
};

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class PathParser {
 public:
  explicit PathParser(std::string_view text) : text_(text) {}

  // The whole text as one path from `$`; white space around it is ignored.
  std::optional<Path> whole() {
    while (!text_.empty() && is_space(text_.front())) text_.remove_prefix(1);
    while (!text_.empty() && is_space(text_.back())) text_.remove_suffix(1);
    if (text_.empty() || text_[0] != '$') return std::nullopt;
    i_ = 1;
    auto path = steps();
    if (!path || i_ != text_.size()) return std::nullopt;
    return path;
  }

 private:
  bool at(char c) const { return i_ < text_.size() && text_[i_] == c; }
  bool at(std::string_view s) const { return text_.substr(i_).starts_with(s); }
  void skip_space() {
    while (i_ < text_.size() && is_space(text_[i_])) ++i_;
  }

  // Steps up to the first character that starts none.
  std::optional<Path> steps() {
    Path path;
    while (i_ < text_.size() && (at('.') || at('['))) {
      auto step = at('.') ? dot_step() : bracket_step();
      if (!step) return std::nullopt;
      path.push_back(std::move(*step));
    }
    return path;
  }

  std::optional<PathStep> dot_step() {
    ++i_;
    bool descendant = false;
    if (at('.')) {
      descendant = true;
      ++i_;
    }
    if (at('*')) {
      ++i_;
      if (descendant) return std::nullopt;
      return PathStep{PathStep::Kind::kWildcard, {}, 0, nullptr};
    }
    const size_t start = i_;
    while (i_ < text_.size() && is_name_char(text_[i_])) ++i_;
    if (i_ == start) return std::nullopt;
    return PathStep{descendant ? PathStep::Kind::kDescendant : PathStep::Kind::kMember,
                    std::string(text_.substr(start, i_ - start)), 0, nullptr};
  }

  std::optional<std::string> quoted() {
    const char quote = text_[i_++];
    std::string out;
    while (i_ < text_.size() && text_[i_] != quote) {
      if (text_[i_] == '\\' && i_ + 1 < text_.size()) ++i_;
      out.push_back(text_[i_++]);
    }
    if (i_ >= text_.size()) return std::nullopt;
    ++i_;
    return out;
  }

  std::optional<PathStep> bracket_step() {
    ++i_;
    skip_space();
    if (i_ >= text_.size()) return std::nullopt;
    PathStep step{PathStep::Kind::kWildcard, {}, 0, nullptr};
    if (at('*')) {
      ++i_;
    } else if (at('?')) {
      ++i_;
      const int documents_before = document_refs_;
      auto filter = or_expr();
      if (!filter) return std::nullopt;
      step.kind = PathStep::Kind::kFilter;
      step.filter_reads_document = document_refs_ > documents_before;
      step.filter = std::make_shared<const FilterExpr>(std::move(*filter));
    } else if (at('"') || at('\'')) {
      auto name = quoted();
      if (!name) return std::nullopt;
      step.kind = PathStep::Kind::kMember;
      step.name = std::move(*name);
    } else {
      const size_t start = i_;
      while (i_ < text_.size() && text_[i_] >= '0' && text_[i_] <= '9') ++i_;
      uint64_t n = 0;
      const auto [p, ec] = std::from_chars(text_.data() + start, text_.data() + i_, n);
      if (i_ == start || ec != std::errc() || p != text_.data() + i_) return std::nullopt;
      step.kind = PathStep::Kind::kIndex;
      step.index = n;
    }
    skip_space();
    if (!at(']')) return std::nullopt;
    ++i_;
    return step;
  }

  std::optional<FilterExpr> joined(FilterExpr::Kind kind, std::string_view op,
                                   std::optional<FilterExpr> (PathParser::*operand)()) {
    auto first = (this->*operand)();
    if (!first) return std::nullopt;
    FilterExpr out;
    out.kind = kind;
    out.parts.push_back(std::move(*first));
    skip_space();
    while (at(op)) {
      i_ += op.size();
      auto next = (this->*operand)();
      if (!next) return std::nullopt;
      out.parts.push_back(std::move(*next));
      skip_space();
    }
    if (out.parts.size() == 1) return std::move(out.parts[0]);
    return out;
  }

  // Filters, parentheses and negations nest at most this deep: the text comes from queries.
  static constexpr int kMaxNesting = 64;

  std::optional<FilterExpr> or_expr() {
    if (++depth_ > kMaxNesting) return std::nullopt;
    auto out = joined(FilterExpr::Kind::kOr, "||", &PathParser::and_expr);
    --depth_;
    return out;
  }
  std::optional<FilterExpr> and_expr() {
    return joined(FilterExpr::Kind::kAnd, "&&", &PathParser::unary);
  }

  std::optional<FilterExpr> unary() {
    skip_space();
    if (at('!') && !at("!=")) {
      ++i_;
      if (++depth_ > kMaxNesting) return std::nullopt;
      auto inner = unary();
      --depth_;
      if (!inner) return std::nullopt;
      FilterExpr out;
      out.kind = FilterExpr::Kind::kNot;
      out.parts.push_back(std::move(*inner));
      return out;
    }
    if (at('(')) {
      ++i_;
      auto inner = or_expr();
      skip_space();
      if (!inner || !at(')')) return std::nullopt;
      ++i_;
      return inner;
    }
    auto left = operand();
    if (!left) return std::nullopt;
    skip_space();
    static constexpr std::pair<std::string_view, CompareOp> kOps[] = {
        {"==", CompareOp::kEq}, {"!=", CompareOp::kNe}, {"<=", CompareOp::kLe},
        {">=", CompareOp::kGe}, {"<", CompareOp::kLt},  {">", CompareOp::kGt}};
    FilterExpr out;
    out.left = std::move(*left);
    for (const auto& [text, op] : kOps) {
      if (!at(text)) continue;
      i_ += text.size();
      auto right = operand();
      if (!right) return std::nullopt;
      // A path compared with a value names one item: member and index steps only.
      for (const FilterOperand* side : {&out.left, &*right}) {
        for (const auto& step : side->path) {
          if (step.kind != PathStep::Kind::kMember && step.kind != PathStep::Kind::kIndex) {
            return std::nullopt;
          }
        }
      }
      out.kind = FilterExpr::Kind::kCompare;
      out.op = op;
      out.right = std::move(*right);
      return out;
    }
    if (!out.left.is_path) return std::nullopt;  // a value alone tests nothing
    out.kind = FilterExpr::Kind::kExists;
    return out;
  }

  std::optional<FilterOperand> operand() {
    skip_space();
    if (i_ >= text_.size()) return std::nullopt;
    FilterOperand out;
    if (at('@') || at('$')) {
      out.is_path = true;
      out.from_root = at('$');
      if (out.from_root) ++document_refs_;
      ++i_;
      auto path = steps();
      if (!path) return std::nullopt;
      out.path = std::move(*path);
      return out;
    }
    if (at('"') || at('\'')) {
      auto s = quoted();
      if (!s) return std::nullopt;
      out.literal = Value::string(std::move(*s));
      return out;
    }
    for (const auto& [word, value] :
         {std::pair{"true", Value::boolean(true)}, std::pair{"false", Value::boolean(false)},
          std::pair{"null", Value::null()}}) {
      const std::string_view w(word);
      if (at(w) && (i_ + w.size() == text_.size() || !is_name_char(text_[i_ + w.size()]))) {
        i_ += w.size();
        out.literal = value;
        return out;
      }
    }
    const size_t start = i_;
    if (at('-')) ++i_;
    while (i_ < text_.size() && ((text_[i_] >= '0' && text_[i_] <= '9') || text_[i_] == '.' ||
                                 text_[i_] == 'e' || text_[i_] == 'E' ||
                                 ((text_[i_] == '+' || text_[i_] == '-') &&
                                  (text_[i_ - 1] == 'e' || text_[i_ - 1] == 'E')))) {
      ++i_;
    }
    if (i_ == start) return std::nullopt;
    auto number = jsonb::parse_json_text(text_.substr(start, i_ - start));
    if (!number || (number->kind() != VK::kInt64 && number->kind() != VK::kUInt64 &&
                    number->kind() != VK::kDouble)) {
      return std::nullopt;
    }
    out.literal = std::move(*number);
    return out;
  }

  std::string_view text_;
  size_t i_ = 0;
  int depth_ = 0;
  int document_refs_ = 0;  // `$` operands read so far
};

std::optional<Path> parse_path(std::string_view text) { return PathParser(text).whole(); }

// ---- filter predicates ----------------------------------------------------------------------

bool is_number(const Value& v) {
  return v.kind() == VK::kInt64 || v.kind() == VK::kUInt64 || v.kind() == VK::kDouble;
}

// -1, 0 or 1; nullopt when a NaN makes the two unordered.
std::optional<int> compare_numbers(const Value& a, const Value& b) {
  if (a.kind() != VK::kDouble && b.kind() != VK::kDouble) {
    const auto wide = [](const Value& v) {
      return v.kind() == VK::kInt64 ? static_cast<__int128>(v.as_int64())
                                    : static_cast<__int128>(v.as_uint64());
    };
    const __int128 x = wide(a), y = wide(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  const auto as_double = [](const Value& v) {
    return v.kind() == VK::kDouble  ? v.as_double()
           : v.kind() == VK::kInt64 ? static_cast<double>(v.as_int64())
                                    : static_cast<double>(v.as_uint64());
  };
  const double x = as_double(a), y = as_double(b);
  if (std::isnan(x) || std::isnan(y)) return std::nullopt;
  return x < y ? -1 : x > y ? 1 : 0;
}

// Equality of JSON values: numbers by value whatever their kind, containers member by member.
bool json_equal(const Value& a, const Value& b) {
  if (is_number(a) && is_number(b)) return compare_numbers(a, b) == 0;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case VK::kArray:
      return std::equal(a.items().begin(), a.items().end(), b.items().begin(), b.items().end(),
                        json_equal);
    case VK::kObject:
      return std::equal(a.members().begin(), a.members().end(), b.members().begin(),
                        b.members().end(), [](const Value::Member& x, const Value::Member& y) {
                          return x.first == y.first && json_equal(x.second, y.second);
                        });
    default:
      return a == b;
  }
}

std::vector<const Value*> select(const Value& root, const Path& path, const Value& document);

// The value an operand stands for; nullptr when its path selects nothing.
const Value* operand_value(const FilterOperand& o, const Value& current, const Value& document) {
  if (!o.is_path) return &o.literal;
  const auto found = select(o.from_root ? document : current, o.path, document);
  return found.empty() ? nullptr : found.front();
}

// A missing item equals only another missing item, and orders with nothing.
bool compare(const Value* a, const Value* b, CompareOp op) {
  const auto equal = [](const Value* x, const Value* y) {
    return x && y ? json_equal(*x, *y) : x == y;
  };
  const auto less = [](const Value* x, const Value* y) {
    if (!x || !y) return false;
    if (is_number(*x) && is_number(*y)) return compare_numbers(*x, *y) == -1;
    return x->kind() == VK::kString && y->kind() == VK::kString && x->as_string() < y->as_string();
  };
  switch (op) {
    case CompareOp::kEq:
      return equal(a, b);
    case CompareOp::kNe:
      return !equal(a, b);
    case CompareOp::kLt:
      return less(a, b);
    case CompareOp::kLe:
      return less(a, b) || equal(a, b);
    case CompareOp::kGt:
      return less(b, a);
    case CompareOp::kGe:
      return less(b, a) || equal(a, b);
  }
  return false;
}

bool filter_keeps(const FilterExpr& f, const Value& current, const Value& document) {
  switch (f.kind) {
    case FilterExpr::Kind::kOr:
      return std::any_of(f.parts.begin(), f.parts.end(),
                         [&](const FilterExpr& p) { return filter_keeps(p, current, document); });
    case FilterExpr::Kind::kAnd:
      return std::all_of(f.parts.begin(), f.parts.end(),
                         [&](const FilterExpr& p) { return filter_keeps(p, current, document); });
    case FilterExpr::Kind::kNot:
      return !filter_keeps(f.parts[0], current, document);
    case FilterExpr::Kind::kExists:
      return operand_value(f.left, current, document) != nullptr;
    case FilterExpr::Kind::kCompare:
      return compare(operand_value(f.left, current, document),
                     operand_value(f.right, current, document), f.op);
  }
  return false;
}

void descendants_named(const Value& v, const std::string& name, std::vector<const Value*>& out) {
  if (v.kind() == VK::kObject) {
    for (const auto& [k, child] : v.members()) {
      if (k == name) out.push_back(&child);
    }
    for (const auto& m : v.members()) descendants_named(m.second, name, out);
  } else if (v.kind() == VK::kArray) {
    for (const auto& child : v.items()) descendants_named(child, name, out);
  }
}

// The items `path` selects from `root`; `document` is what `$` means inside filters.
std::vector<const Value*> select(const Value& root, const Path& path, const Value& document) {
  std::vector<const Value*> current = {&root};
  for (const auto& step : path) {
    std::vector<const Value*> next;
    for (const Value* v : current) {
      switch (step.kind) {
        case PathStep::Kind::kMember:
          if (v->kind() == VK::kObject) {
            for (const auto& [k, child] : v->members()) {
              if (k == step.name) next.push_back(&child);
            }
          }
          break;
        case PathStep::Kind::kIndex:
          if (v->kind() == VK::kArray && step.index < v->items().size()) {
            next.push_back(&v->items()[step.index]);
          }
          break;
        case PathStep::Kind::kWildcard:
        case PathStep::Kind::kFilter: {
          const auto keep = [&](const Value& child) {
            if (!step.filter || filter_keeps(*step.filter, child, document)) next.push_back(&child);
          };
          if (v->kind() == VK::kArray) {
            for (const auto& child : v->items()) keep(child);
          } else if (v->kind() == VK::kObject) {
            for (const auto& m : v->members()) keep(m.second);
          }
          break;
        }
        case PathStep::Kind::kDescendant:
          descendants_named(*v, step.name, next);
          break;
      }
    }
    current = std::move(next);
  }
  return current;
}

// ---- items read in place ----------------------------------------------------------------

// An item of a stored document read where it lies: a whole encoded value (a document or a
// nested container, `entry` absent), or a scalar element of a container (its entry and payload).
struct RawItem {
  std::string_view data;
  std::optional<uint32_t> entry;
};

// The entries of a container read one at a time, each payload found from the lengths before it.
class RawEntries {
 public:
  // A scalar value, or a scalar element, has no entries.
  static JsonResult<RawEntries> of(const RawItem& item) {
    RawEntries out;
    if (item.entry) return out;
    const std::string_view bytes = item.data;
    if (bytes.size() < 4) return std::unexpected(JsonFault::kInvalidEOF);
    const uint32_t header = get_u32(bytes, 0);
    out.kind_ = header & kKindMask;
    if (out.kind_ == kScalarKind) return out;
    if (out.kind_ != kArrayKind && out.kind_ != kObjectKind) {
      return std::unexpected(JsonFault::kInvalidJsonb);
    }
    out.count_ = header & kCountMask;
    const uint64_t entries = out.kind_ == kArrayKind ? out.count_ : 2 * out.count_;
    if (entries > (bytes.size() - 4) / 4) return std::unexpected(JsonFault::kInvalidEOF);
    out.bytes_ = bytes;
    out.entries_ = entries;
    out.cursor_ = 4 + 4 * entries;
    return out;
  }

  bool is_array() const { return kind_ == kArrayKind; }
  bool is_object() const { return kind_ == kObjectKind; }
  // Elements of an array, members of an object.
  uint64_t count() const { return count_; }

  // The next entry as an item; nullopt past the last one.
  JsonResult<std::optional<RawItem>> next() {
    if (at_ >= entries_) return std::optional<RawItem>();
    const uint32_t entry = get_u32(bytes_, 4 + 4 * at_);
    const size_t len = entry & kLengthMask;
    if (cursor_ > bytes_.size() || len > bytes_.size() - cursor_) {
      return std::unexpected(JsonFault::kInvalidJsonb);
    }
    const std::string_view data = bytes_.substr(cursor_, len);
    cursor_ += len;
    ++at_;
    const uint32_t type = (entry >> 28) & 0x7;
    if (type == 5) return std::optional<RawItem>(RawItem{data, std::nullopt});
    // Type 6 is an extension value (a date, a timestamp...): a scalar element like the others.
    if (type == 7) return std::unexpected(JsonFault::kInvalidJsonb);
    return std::optional<RawItem>(RawItem{data, entry});
  }

 private:
  uint32_t kind_ = kScalarKind;
  uint64_t count_ = 0;
  std::string_view bytes_;
  uint64_t entries_ = 0;
  uint64_t at_ = 0;
  size_t cursor_ = 0;
};

JsonResult<Value> decode_item(const RawItem& item) {
  return item.entry ? decode_element(*item.entry, item.data, 0) : decode(item.data);
}

// An object's members in order: (key, value) pairs.
template <class Fn>
JsonResult<void> for_each_member(RawEntries& entries, Fn fn) {
  std::vector<std::string_view> keys;
  keys.reserve(entries.count());
  for (uint64_t i = 0; i < entries.count(); ++i) {
    auto key = entries.next();
    if (!key) return std::unexpected(key.error());
    if (!*key || !(*key)->entry || (((**key).entry.value() >> 28) & 0x7) != 1) {
      return std::unexpected(JsonFault::kInvalidJsonb);
    }
    keys.push_back((*key)->data);
  }
  for (uint64_t i = 0; i < entries.count(); ++i) {
    auto value = entries.next();
    if (!value) return std::unexpected(value.error());
    if (!*value) return std::unexpected(JsonFault::kInvalidJsonb);
    TRY(fn(keys[i], **value));
  }
  return {};
}

// Every item under `item` (a descendant step): members named `name`, then each member's and
// element's own.
JsonResult<void> raw_descendants(const RawItem& item, const std::string& name, int depth,
                                 std::vector<RawItem>& out) {
  if (depth > jsonb::kMaxDepth) return std::unexpected(JsonFault::kInvalidJsonb);
  auto entries = RawEntries::of(item);
  if (!entries) return std::unexpected(entries.error());
  if (entries->is_object()) {
    std::vector<RawItem> values;
    TRY(for_each_member(*entries,
                        [&](std::string_view key, const RawItem& value) -> JsonResult<void> {
                          if (key == name) out.push_back(value);
                          values.push_back(value);
                          return {};
                        }));
    for (const auto& value : values) TRY(raw_descendants(value, name, depth + 1, out));
  } else if (entries->is_array()) {
    while (true) {
      auto element = entries->next();
      if (!element) return std::unexpected(element.error());
      if (!*element) break;
      TRY(raw_descendants(**element, name, depth + 1, out));
    }
  }
  return {};
}

// The items `path` selects from `root`, reading only what the path passes through.
JsonResult<std::vector<RawItem>> select_raw(const RawItem& root, const Path& path) {
  std::vector<RawItem> current = {root};
  // Filters read the items they test as values, and the whole document only when they name `$`.
  std::optional<Value> document;
  const auto kept = [&](const PathStep& step, const RawItem& item) -> JsonResult<bool> {
    if (step.kind != PathStep::Kind::kFilter) return true;
    if (!document && step.filter_reads_document) {
      auto whole = decode_item(root);
      if (!whole) return std::unexpected(whole.error());
      document = std::move(*whole);
    }
    auto value = decode_item(item);
    if (!value) return std::unexpected(value.error());
    return filter_keeps(*step.filter, *value, step.filter_reads_document ? *document : *value);
  };
  for (const auto& step : path) {
    std::vector<RawItem> next;
    for (const RawItem& item : current) {
      if (step.kind == PathStep::Kind::kDescendant) {
        TRY(raw_descendants(item, step.name, 0, next));
        continue;
      }
      auto entries = RawEntries::of(item);
      if (!entries) return std::unexpected(entries.error());
      if (entries->is_object() && step.kind != PathStep::Kind::kIndex) {
        TRY(for_each_member(*entries,
                            [&](std::string_view key, const RawItem& value) -> JsonResult<void> {
                              if (step.kind == PathStep::Kind::kMember) {
                                if (key == step.name) next.push_back(value);
                                return {};
                              }
                              TRY_ASSIGN(bool keep, kept(step, value));
                              if (keep) next.push_back(value);
                              return {};
                            }));
      } else if (entries->is_array() && step.kind != PathStep::Kind::kMember) {
        for (uint64_t i = 0;; ++i) {
          if (step.kind == PathStep::Kind::kIndex && i > step.index) break;
          auto element = entries->next();
          if (!element) return std::unexpected(element.error());
          if (!*element) break;
          if (step.kind == PathStep::Kind::kIndex) {
            if (i == step.index) next.push_back(**element);
            continue;
          }
          TRY_ASSIGN(bool keep, kept(step, **element));
          if (keep) next.push_back(**element);
        }
      }
    }
    current = std::move(next);
  }
  return current;
}

// ---- keys -----------------------------------------------------------------------------------

using JsonKey = std::variant<std::string, uint64_t>;  // member name or array position

JsonKey parse_key(std::string_view text) {
  if (text.empty() || text == "+" || text == "-") return std::string(text);
  std::string_view digits = text;
  if (digits[0] == '+') digits.remove_prefix(1);
  uint64_t n = 0;
  const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  const bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (all_digits && ec == std::errc() && p == digits.data() + digits.size()) return n;
  return std::string(text);
}

// The item a key names, read where it lies: an element of an array, or the value of the first
// member of an object whose key is the name. Nothing for any other kind of value.
JsonResult<std::optional<RawItem>> find_key(std::string_view doc, const JsonKey& key) {
  auto entries = RawEntries::of(RawItem{doc, std::nullopt});
  if (!entries) return std::unexpected(entries.error());
  if (const auto* pos = std::get_if<uint64_t>(&key)) {
    if (!entries->is_array() || *pos >= entries->count()) return std::optional<RawItem>();
    for (uint64_t i = 0;; ++i) {
      auto element = entries->next();
      if (!element) return std::unexpected(element.error());
      if (!*element || i == *pos) return *element;
    }
  }
  if (!entries->is_object()) return std::optional<RawItem>();
  const std::string& name = std::get<std::string>(key);
  std::optional<uint64_t> at;
  for (uint64_t i = 0; i < entries->count(); ++i) {
    auto k = entries->next();
    if (!k) return std::unexpected(k.error());
    if (!*k || !(*k)->entry || (((*(*k)->entry) >> 28) & 0x7) != 1) {
      return std::unexpected(JsonFault::kInvalidJsonb);
    }
    if (!at && (*k)->data == name) at = i;
  }
  if (!at) return std::optional<RawItem>();
  for (uint64_t i = 0;; ++i) {
    auto value = entries->next();
    if (!value) return std::unexpected(value.error());
    if (!*value) return std::unexpected(JsonFault::kInvalidJsonb);
    if (i == *at) return *value;
  }
}

QueryError lookup_error(const JsonKey& key, std::string_view key_as_given, JsonFault fault) {
  if (const auto* pos = std::get_if<uint64_t>(&key)) {
    return QueryError::execution(
        fmt::format("Failed to get array element [{}]: {}", *pos, fault_name(fault)));
  }
  return QueryError::execution(
      fmt::format("Failed to get field '{}': {}", key_as_given, fault_name(fault)));
}

// The item a key names, or nullopt; errors carry the messages callers show.
query::Result<std::optional<RawItem>> lookup_key(std::string_view doc, const JsonKey& key,
                                                 std::string_view key_as_given) {
  auto found = find_key(doc, key);
  if (!found) return query::fail(lookup_error(key, key_as_given, found.error()));
  return *found;
}

// The item as a binary JSON value of its own: a container keeps its bytes, a scalar element
// becomes a scalar value (the scalar header, then its entry and payload).
std::string item_bytes(const RawItem& item) {
  if (!item.entry) return std::string(item.data);
  std::string out;
  for (const uint32_t word : {kScalarKind, *item.entry & 0x7FFFFFFF}) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(word >> shift));
  }
  return out.append(item.data);
}

// ---- invocation frame -----------------------------------------------------------------------

struct Args {
  std::vector<arrow::ArrayRef> arrays;
  const arrow::LargeBinaryArray* docs = nullptr;
  std::vector<const arrow::StringArray*> texts;  // arguments 2 and 3

  // The text argument `i` (0-based among the texts) for a row; one row serves all rows.
  std::optional<std::string_view> text(size_t i, int64_t row) const {
    const auto* a = texts[i];
    const int64_t at = a->length() == 1 ? 0 : row;
    if (at >= a->length() || a->is_null(at)) return std::nullopt;
    return a->value(at);
  }
};

query::Result<Args> frame(std::string_view name, size_t count,
                          std::span<const ColumnarValue> values) {
  Args args;
  for (const auto& v : values) {
    if (const auto* a = std::get_if<arrow::ArrayRef>(&v)) {
      args.arrays.push_back(*a);
    } else {
      TRY_ASSIGN(arrow::ArrayRef one, std::get<query::ScalarValue>(v).to_array(1));
      args.arrays.push_back(std::move(one));
    }
  }
  if (args.arrays.size() != count) {
    return query::fail(
        QueryError::execution(fmt::format("{} requires exactly {} arguments", name, count)));
  }
  args.docs = args.arrays[0]->try_as<arrow::LargeBinaryArray>();
  if (!args.docs) return query::fail(QueryError::execution("First argument must be LargeBinary"));
  for (size_t i = 1; i < count; ++i) {
    const auto* s = args.arrays[i]->try_as<arrow::StringArray>();
    if (!s) return query::fail(QueryError::execution(fmt::format("Argument {} must be String", i + 1)));
    args.texts.push_back(s);
  }
  return args;
}

query::Result<Path> compile(std::string_view text) {
  auto p = parse_path(text);
  if (!p) {
    return query::fail(QueryError::execution(
        fmt::format("Invalid JSONPath '{}': {}", text, fault_name(JsonFault::kInvalidJsonPath))));
  }
  return std::move(*p);
}

// Runs `row(doc, texts...)` for every row whose document and text arguments are present;
// `null_row()` otherwise.
template <class RowFn, class NullFn>
query::Result<void> for_each_row(const Args& args, RowFn row, NullFn null_row) {
  const size_t n_texts = args.texts.size();
  for (int64_t r = 0; r < args.docs->length(); ++r) {
    if (args.docs->is_null(r)) {
      null_row();
      continue;
    }
    std::optional<std::string_view> a = args.text(0, r);
    std::optional<std::string_view> b = n_texts > 1 ? args.text(1, r) : std::optional<std::string_view>("");
    if (!a || !b) {
      null_row();
      continue;
    }
    TRY(row(args.docs->value(r), *a, *b));
  }
  return {};
}

query::ScalarUDFRef make(std::string name, std::vector<DataType> args, DataType ret,
                         query::ScalarFn fn) {
  return query::make_scalar_udf(std::move(name), std::move(args), std::move(ret),
                                query::Volatility::kImmutable, std::move(fn));
}

// ---- conversions of json_get_* ------------------------------------------------------------------

std::optional<int64_t> round_to_int64(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  const double r = std::round(d);  // halves away from zero
  if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(r);
}

bool is_float_text(std::string_view s) {
  if (s.empty()) return false;
  size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  std::string lower;
  for (size_t j = i; j < s.size(); ++j) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(s[j])));
  if (lower == "inf" || lower == "infinity" || lower == "nan") return true;
  bool digits = false;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, digits = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, digits = true;
  }
  if (!digits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

std::optional<double> parse_float_text(std::string_view s) {
  if (!is_float_text(s)) return std::nullopt;
  return base::parse_double(s);
}

std::optional<int64_t> to_int(const Value& v) {
  switch (v.kind()) {
    case VK::kInt64:
      return v.as_int64();
    case VK::kUInt64:
      if (v.as_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(v.as_uint64());
    case VK::kDouble:
      return round_to_int64(v.as_double());
    case VK::kBool:
      return v.as_bool() ? 1 : 0;
    case VK::kString: {
      std::string_view s = v.as_string();
      std::string_view digits = s;
      if (!digits.empty() && (digits[0] == '+')) digits.remove_prefix(1);
      int64_t n = 0;
      if (!digits.empty() && digits.find_first_not_of("-0123456789") == std::string_view::npos) {
        const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (ec == std::errc() && p == digits.data() + digits.size()) return n;
      }
      if (auto d = parse_float_text(s)) return round_to_int64(*d);
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

std::optional<double> to_float(const Value& v) {
  switch (v.kind()) {
    case VK::kInt64:
      return static_cast<double>(v.as_int64());
    case VK::kUInt64:
      return static_cast<double>(v.as_uint64());
    case VK::kDouble:
      return v.as_double();
    case VK::kBool:
      return v.as_bool() ? 1.0 : 0.0;
    case VK::kString:
      return parse_float_text(v.as_string());
    default:
      return std::nullopt;
  }
}

std::optional<bool> to_bool(const Value& v) {
  if (v.kind() == VK::kBool) return v.as_bool();
  if (v.kind() != VK::kString) return std::nullopt;
  std::string lower;
  for (char c : v.as_string()) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "true" || lower == "yes") return true;
  if (lower == "false" || lower == "no") return false;
  return std::nullopt;
}

std::optional<std::string> to_text(const Value& v) {
  switch (v.kind()) {
    case VK::kInt64:
      return std::to_string(v.as_int64());
    case VK::kUInt64:
      return std::to_string(v.as_uint64());
    case VK::kDouble: {
      const double d = v.as_double();
      if (std::isnan(d)) return std::string("NaN");
      if (std::isinf(d)) return std::string(d > 0 ? "inf" : "-inf");
      return jsonb::format_double(d);
    }
    case VK::kBool:
      return std::string(v.as_bool() ? "true" : "false");
    case VK::kString:
      return v.as_string();
    default:
      return std::nullopt;
  }
}

// The entry type and payload of a scalar item: a scalar element, or a whole scalar value.
JsonResult<std::pair<uint32_t, std::string_view>> scalar_entry(const RawItem& item) {
  if (item.entry) return std::make_pair((*item.entry >> 28) & 0x7, item.data);
  if (item.data.size() < 8) return std::unexpected(JsonFault::kInvalidEOF);
  const uint32_t entry = get_u32(item.data, 4);
  const size_t len = entry & kLengthMask;
  if (len > item.data.size() - 8) return std::unexpected(JsonFault::kInvalidJsonb);
  return std::make_pair((entry >> 28) & 0x7, item.data.substr(8, len));
}

template <class Builder, class Convert, class ConvertDecimal>
query::ScalarUDFRef typed_getter(std::string name, DataType ret, std::string what, Convert convert,
                                 ConvertDecimal convert_decimal) {
  return make(name, {DataType::large_binary(), DataType::utf8()}, ret,
              [name, what, convert, convert_decimal](std::span<const ColumnarValue> values,
                                                     int64_t) -> query::Result<ColumnarValue> {
                TRY_ASSIGN(Args args, frame(name, 2, values));
                Builder b;
                b.reserve(args.docs->length());
                TRY(for_each_row(
                    args,
                    [&](std::string_view doc, std::string_view key_text_given,
                        std::string_view) -> query::Result<void> {
                      const JsonKey key = parse_key(key_text_given);
                      TRY_ASSIGN(auto found, lookup_key(doc, key, key_text_given));
                      if (!found) {
                        b.append_null();
                        return {};
                      }
                      const auto cannot_convert = [&](JsonFault fault = JsonFault::kInvalidCast) {
                        return query::fail(QueryError::execution(
                            fmt::format("Failed to convert to {}: {}", what, fault_name(fault))));
                      };
                      const auto null_check_failed = [](JsonFault fault) {
                        return query::fail(QueryError::execution(
                            fmt::format("Failed to check null: {}", fault_name(fault))));
                      };
                      // The null test needs only the item's kind. A container is never null
                      // and converts to nothing, so it is not decoded: damage inside it does
                      // not change what the row reports.
                      if (!found->entry) {
                        auto shape = RawEntries::of(*found);
                        if (!shape) return null_check_failed(shape.error());
                        if (shape->is_array() || shape->is_object()) return cannot_convert();
                      }
                      auto scalar = scalar_entry(*found);
                      if (!scalar) return null_check_failed(scalar.error());
                      const auto [type, payload] = *scalar;
                      if (type == 5 || type == 7) return null_check_failed(JsonFault::kInvalidJsonb);
                      // An extension value converts to nothing.
                      if (type == 6) return cannot_convert();
                      // A number that cannot be decoded fails its conversion with the fault.
                      if (type == 2 && !payload.empty() && static_cast<uint8_t>(payload[0]) == 0x70) {
                        auto decimal = decode_decimal(payload);
                        if (!decimal) return cannot_convert(decimal.error());
                        auto out = convert_decimal(*decimal);
                        if (!out) return cannot_convert();
                        b.append(*out);
                        return {};
                      }
                      auto item = decode_item(*found);
                      if (!item && type == 2) return cannot_convert(item.error());
                      if (!item) return null_check_failed(item.error());
                      if (item->kind() == VK::kNull) {
                        b.append_null();
                        return {};
                      }
                      auto out = convert(*item);
                      if (!out) return cannot_convert();
                      b.append(*out);
                      return {};
                    },
                    [&] { b.append_null(); }));
                TRY_ASSIGN(arrow::ArrayRef out, b.finish());
                return ColumnarValue(std::move(out));
              });
}

uint8_t tag_of(const Value& v) {
  switch (v.kind()) {
    case VK::kNull:
      return static_cast<uint8_t>(JsonTypeTag::kNull);
    case VK::kBool:
      return static_cast<uint8_t>(JsonTypeTag::kBool);
    case VK::kInt64:
      return static_cast<uint8_t>(JsonTypeTag::kInt64);
    case VK::kUInt64:
      return static_cast<uint8_t>(v.as_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                                      ? JsonTypeTag::kInt64
                                      : JsonTypeTag::kFloat64);
    case VK::kDouble: {
      const double d = v.as_double();
      const bool whole = std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 &&
                         d < 9223372036854775808.0;
      return static_cast<uint8_t>(whole ? JsonTypeTag::kInt64 : JsonTypeTag::kFloat64);
    }
    case VK::kString:
      return static_cast<uint8_t>(JsonTypeTag::kString);
    case VK::kArray:
      return static_cast<uint8_t>(JsonTypeTag::kArray);
    case VK::kObject:
      return static_cast<uint8_t>(JsonTypeTag::kObject);
  }
  return static_cast<uint8_t>(JsonTypeTag::kString);
}

// The tag of an item as its header and entry show it. An item whose kind cannot be read is
// tagged as a string, a number whose encoding cannot be decoded as a non-integral number.
uint8_t tag_of(const RawItem& item) {
  const auto tag = [](JsonTypeTag t) { return static_cast<uint8_t>(t); };
  uint32_t entry = 0;
  std::string_view payload;
  if (item.entry) {
    entry = *item.entry;
    payload = item.data;
  } else {
    const std::string_view bytes = item.data;
    if (bytes.size() < 4) return tag(JsonTypeTag::kString);
    const uint32_t kind = get_u32(bytes, 0) & kKindMask;
    if (kind == kArrayKind) return tag(JsonTypeTag::kArray);
    if (kind == kObjectKind) return tag(JsonTypeTag::kObject);
    if (kind != kScalarKind || bytes.size() < 8) return tag(JsonTypeTag::kString);
    entry = get_u32(bytes, 4);
    payload = bytes.substr(8, entry & kLengthMask);
  }
  switch ((entry >> 28) & 0x7) {
    case 0:
      return tag(JsonTypeTag::kNull);
    case 3:
    case 4:
      return tag(JsonTypeTag::kBool);
    case 2: {
      auto number = decode_number(payload);
      return number ? tag_of(*number) : tag(JsonTypeTag::kFloat64);
    }
    default:  // strings, extension values, and entries of no known type
      return tag(JsonTypeTag::kString);
  }
}

DataType with_type_struct() {
  return DataType::struct_({arrow::Field("value", DataType::large_binary(), true),
                            arrow::Field("type_tag", DataType::uint8(), false)});
}

}  // namespace

query::ScalarUDFRef json_extract_with_type_udf() {
  return make("json_extract_with_type", {DataType::large_binary(), DataType::utf8()},
              with_type_struct(),
              [](std::span<const ColumnarValue> values, int64_t) -> query::Result<ColumnarValue> {
                TRY_ASSIGN(Args args, frame("json_extract_with_type", 2, values));
                arrow::LargeBinaryBuilder value(args.docs->length(), 1024);
                arrow::UInt8Builder tags;
                tags.reserve(args.docs->length());
                TRY(for_each_row(
                    args,
                    [&](std::string_view doc, std::string_view path_text,
                        std::string_view) -> query::Result<void> {
                      TRY_ASSIGN(Path path, compile(path_text));
                      auto found = select_raw(RawItem{doc, std::nullopt}, path);
                      if (!found) {
                        return query::fail(QueryError::execution(
                            fmt::format("Failed to select values from path '{}': {}", path_text,
                                        fault_name(found.error()))));
                      }
                      if (found->empty()) {
                        value.append_null();
                        tags.append(0);
                      } else {
                        value.append(item_bytes(found->front()));
                        tags.append(tag_of(found->front()));
                      }
                      return {};
                    },
                    [&] {
                      value.append_null();
                      tags.append(0);
                    }));
                TRY_ASSIGN(arrow::ArrayRef v, value.finish());
                TRY_ASSIGN(arrow::ArrayRef t, tags.finish());
                std::vector<std::unique_ptr<arrow::ArrayBuilder>> children;
                const DataType type = with_type_struct();
                TRY_ASSIGN(auto vb, arrow::make_builder(DataType::large_binary()));
                TRY_ASSIGN(auto tb, arrow::make_builder(DataType::uint8()));
                children.push_back(std::move(vb));
                children.push_back(std::move(tb));
                arrow::StructBuilder sb(type.fields(), std::move(children));
                TRY(sb.field_builder(0).append_array(*v, 0, v->length()));
                TRY(sb.field_builder(1).append_array(*t, 0, t->length()));
                for (int64_t i = 0; i < v->length(); ++i) sb.append(true);
                TRY_ASSIGN(arrow::ArrayRef out, sb.finish());
                return ColumnarValue(std::move(out));
              });
}

std::vector<query::ScalarUDFRef> json_functions() {
  std::vector<query::ScalarUDFRef> out;
  const DataType doc = DataType::large_binary();
  const DataType text = DataType::utf8();

  out.push_back(make(
      "json_extract", {doc, text}, text,
      [](std::span<const ColumnarValue> values, int64_t) -> query::Result<ColumnarValue> {
        TRY_ASSIGN(Args args, frame("json_extract", 2, values));
        arrow::StringBuilder b(args.docs->length(), 1024);
        TRY(for_each_row(
            args,
            [&](std::string_view d, std::string_view path_text, std::string_view) -> query::Result<void> {
              TRY_ASSIGN(Path path, compile(path_text));
              auto found = select_raw(RawItem{d, std::nullopt}, path);
              // Only the first item is read whole, to be written out.
              JsonResult<Value> first = found && !found->empty() ? decode_item(found->front())
                                                                 : JsonResult<Value>(Value::null());
              if (!found || !first) {
                return query::fail(QueryError::execution(
                    fmt::format("Failed to select values from path '{}': {}", path_text,
                                fault_name(found ? first.error() : found.error()))));
              }
              if (found->empty()) {
                b.append_null();
              } else {
                b.append(json_text(*first));
              }
              return {};
            },
            [&] { b.append_null(); }));
        TRY_ASSIGN(arrow::ArrayRef a, b.finish());
        return ColumnarValue(std::move(a));
      }));

  out.push_back(json_extract_with_type_udf());

  out.push_back(make(
      "json_exists", {doc, text}, DataType::boolean(),
      [](std::span<const ColumnarValue> values, int64_t) -> query::Result<ColumnarValue> {
        TRY_ASSIGN(Args args, frame("json_exists", 2, values));
        arrow::BooleanBuilder b;
        b.reserve(args.docs->length());
        TRY(for_each_row(
            args,
            [&](std::string_view d, std::string_view path_text, std::string_view) -> query::Result<void> {
              TRY_ASSIGN(Path path, compile(path_text));
              auto found = select_raw(RawItem{d, std::nullopt}, path);
              if (!found) {
                return query::fail(
                    QueryError::execution(fmt::format("Failed to check existence of path '{}': {}",
                                                      path_text, fault_name(found.error()))));
              }
              b.append(!found->empty());
              return {};
            },
            [&] { b.append_null(); }));
        TRY_ASSIGN(arrow::ArrayRef a, b.finish());
        return ColumnarValue(std::move(a));
      }));

  out.push_back(make(
      "json_get", {doc, text}, doc,
      [](std::span<const ColumnarValue> values, int64_t) -> query::Result<ColumnarValue> {
        TRY_ASSIGN(Args args, frame("json_get", 2, values));
        arrow::LargeBinaryBuilder b(args.docs->length(), 0);
        TRY(for_each_row(
            args,
            [&](std::string_view d, std::string_view key, std::string_view) -> query::Result<void> {
              TRY_ASSIGN(auto item, lookup_key(d, parse_key(key), key));
              if (item) {
                b.append(item_bytes(*item));
              } else {
                b.append_null();
              }
              return {};
            },
            [&] { b.append_null(); }));
        TRY_ASSIGN(arrow::ArrayRef a, b.finish());
        return ColumnarValue(std::move(a));
      }));

  out.push_back(typed_getter<arrow::StringBuilder>(
      "json_get_string", text, "string", to_text,
      [](const Decimal& d) { return std::optional<std::string>(decimal_to_text(d)); }));
  out.push_back(typed_getter<arrow::Int64Builder>("json_get_int", DataType::int64(), "integer",
                                                  to_int, decimal_to_int));
  out.push_back(typed_getter<arrow::Float64Builder>(
      "json_get_float", DataType::float64(), "float", to_float,
      [](const Decimal& d) { return std::optional<double>(decimal_to_double(d)); }));
  out.push_back(typed_getter<arrow::BooleanBuilder>(
      "json_get_bool", DataType::boolean(), "boolean", to_bool,
      [](const Decimal&) { return std::optional<bool>(); }));

  out.push_back(make(
      "json_array_contains", {doc, text, text}, DataType::boolean(),
      [](std::span<const ColumnarValue> values, int64_t) -> query::Result<ColumnarValue> {
        TRY_ASSIGN(Args args, frame("json_array_contains", 3, values));
        arrow::BooleanBuilder b;
        b.reserve(args.docs->length());
        TRY(for_each_row(
            args,
            [&](std::string_view d, std::string_view path_text,
                std::string_view wanted) -> query::Result<void> {
              TRY_ASSIGN(Path path, compile(path_text));
              auto items = select_raw(RawItem{d, std::nullopt}, path);
              if (!items) {
                return query::fail(QueryError::execution(
                    fmt::format("Failed to check array contains at path '{}': {}", path_text,
                                fault_name(items.error()))));
              }
              bool found = false;
              // An element that cannot be read ends its item's walk, unreported.
              for (const RawItem& item : *items) {
                auto elements = RawEntries::of(item);
                if (!elements || !elements->is_array()) continue;
                while (!found) {
                  auto element = elements->next();
                  if (!element || !*element) break;
                  auto value = decode_item(**element);
                  if (!value) break;
                  const std::string t = json_text(*value);
                  found = t == wanted || t == "\"" + std::string(wanted) + "\"";
                }
                if (found) break;
              }
              b.append(found);
              return {};
            },
            [&] { b.append_null(); }));
        TRY_ASSIGN(arrow::ArrayRef a, b.finish());
        return ColumnarValue(std::move(a));
      }));

  out.push_back(make(
      "json_array_length", {doc, text}, DataType::int64(),
      [](std::span<const ColumnarValue> values, int64_t) -> query::Result<ColumnarValue> {
        TRY_ASSIGN(Args args, frame("json_array_length", 2, values));
        arrow::Int64Builder b;
        b.reserve(args.docs->length());
        TRY(for_each_row(
            args,
            [&](std::string_view d, std::string_view path_text, std::string_view) -> query::Result<void> {
              TRY_ASSIGN(Path path, compile(path_text));
              auto items = select_raw(RawItem{d, std::nullopt}, path);
              if (!items) {
                return query::fail(
                    QueryError::execution(fmt::format("Failed to get array length at path '{}': {}",
                                                      path_text, fault_name(items.error()))));
              }
              if (items->empty()) {
                b.append_null();
                return {};
              }
              // A value that cannot be read at its first element is no array; a later element
              // that cannot be read ends the count.
              auto elements = RawEntries::of(items->front());
              int64_t count = 0;
              while (elements && elements->is_array()) {
                auto element = elements->next();
                if (!element || !*element) {
                  if (!element && count == 0) elements = std::unexpected(element.error());
                  break;
                }
                ++count;
              }
              if (!elements) {
                return query::fail(QueryError::execution(
                    fmt::format("Path '{}' does not point to an array", path_text)));
              }
              b.append(count);
              return {};
            },
            [&] { b.append_null(); }));
        TRY_ASSIGN(arrow::ArrayRef a, b.finish());
        return ColumnarValue(std::move(a));
      }));
  return out;
}

}  // namespace torvo::sql
