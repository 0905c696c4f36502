/*
 * Builds the scalar SQL functions that read binary JSON: extraction and tests by path, lookup by
 * key, and getters that convert to a SQL type. frame turns the arguments into arrays and checks
 * their types, then for_each_row calls the function's row code, which appends exactly one output
 * per row or fails the whole call. Paths go through compile and select_raw, keys through parse_key
 * and lookup_key; both yield RawItem views into the row's document, valid only while the arguments
 * live. Values are decoded late, so damage that a function does not need to read goes unreported.
 */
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
#include "torvo/sql/json_decode.h"
#include "torvo/sql/json_path.h"

namespace torvo::sql {
namespace {

using arrow::DataType;
using namespace json;
using query::ColumnarValue;
using query::QueryError;
using VK = jsonb::Value::Kind;

// ---- keys -----------------------------------------------------------------------------------

using JsonKey = std::variant<std::string, uint64_t>;  // member name or array position

// Text made of digits, with an optional plus, is an array position: "7", "+7" and "007" give 7 or
// its like. "-1", "1a" and a number past the uint64 range stay names, so such a key looks into
// objects.
JsonKey parse_key(std::string_view text) {
  if (text.empty() || text == "+" || text == "-") return std::string(text);
  std::string_view digits = text;
  if (digits[0] == '+') digits.remove_prefix(1);
  uint64_t n = 0;
  const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars alone would take the leading digits of "12ab", so the whole text is checked as
  // well.
  const bool all_digits =
      !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (all_digits && ec == std::errc() && p == digits.data() + digits.size()) return n;
  return std::string(text);
}

// The item a key names, read where it lies: an element of an array, or the value of the first
// member of an object whose key is the name. Nothing for any other kind of value.
JsonResult<std::optional<RawItem>> find_key(std::string_view doc, const JsonKey& key) {
  if (std::holds_alternative<std::string>(key)) {
    // A member name looks only into objects: the header alone decides that an array or a scalar
    // holds no member, so a damaged body behind such a header is not read.
    if (doc.size() < 4) return std::unexpected(JsonFault::kInvalidEOF);
    // The header is big-endian, so its kind is the top three bits of the first byte: 0b100 an
    // array, 0b010 an object, 0b001 a scalar.
    const unsigned kind = static_cast<unsigned char>(doc[0]) >> 5;
    if (kind != 0b100 && kind != 0b010 && kind != 0b001) {
      return std::unexpected(JsonFault::kInvalidJsonb);
    }
    if (kind != 0b010) return std::optional<RawItem>();
  }
  auto entries = RawEntries::of(RawItem{doc, std::nullopt});
  if (!entries) return std::unexpected(entries.error());
  if (const auto* pos = std::get_if<uint64_t>(&key)) {
    // A position past the end, or one asked of something that is not an array, finds nothing and
    // is no error.
    if (!entries->is_array() || *pos >= entries->count()) return std::optional<RawItem>();
    // Payload offsets are not stored but follow from the lengths before them, so reaching position
    // n means stepping over the n elements ahead of it. Damage after position n is not seen.
    for (uint64_t i = 0;; ++i) {
      auto element = entries->next();
      if (!element) return std::unexpected(element.error());
      if (!*element || i == *pos) return *element;
    }
  }
  if (!entries->is_object()) return std::optional<RawItem>();
  const std::string& name = std::get<std::string>(key);
  std::optional<uint64_t> at;
  // The loop runs on after a match because the values begin only behind the last key; stopping
  // early would leave next() among the keys.
  for (uint64_t i = 0; i < entries->count(); ++i) {
    auto k = entries->next();
    if (!k) return std::unexpected(k.error());
    if (!*k || !(*k)->entry || (((*(*k)->entry) >> 28) & 0x7) != 1) {
      return std::unexpected(JsonFault::kInvalidJsonb);
    }
    // The first of several equal keys wins.
    if (!at && (*k)->data == name) at = i;
  }
  // An absent name returns before the values are touched, so a damaged value does not turn a
  // missing key into an error.
  if (!at) return std::optional<RawItem>();
  // Member i's value is the i-th entry after the keys, so the count starts again at 0.
  for (uint64_t i = 0;; ++i) {
    auto value = entries->next();
    if (!value) return std::unexpected(value.error());
    if (!*value) return std::unexpected(JsonFault::kInvalidJsonb);
    if (i == *at) return *value;
  }
}

// Positions are printed as the parsed number and names as the caller wrote them, so the key "+3"
// is reported as [3].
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
  // Writes both words big-endian, as get_u32 reads them. The entry's top bit is cleared: its type
  // and length lie in the bits below. The result can be passed back in as a document, which is how
  // json_get calls nest.
  for (const uint32_t word : {kScalarKind, *item.entry & 0x7FFFFFFF}) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(word >> shift));
  }
  return out.append(item.data);
}

// ---- invocation frame -----------------------------------------------------------------------

struct Args {
  // `docs` and `texts` point into the arrays kept here, so the Args must be kept as long as they
  // are used.
  std::vector<arrow::ArrayRef> arrays;
  const arrow::LargeBinaryArray* docs = nullptr;
  std::vector<const arrow::StringArray*> texts;  // arguments 2 and 3

  // The text argument `i` (0-based among the texts) for a row; one row serves all rows.
  std::optional<std::string_view> text(size_t i, int64_t row) const {
    const auto* a = texts[i];
    // A text of length 1 is read at position 0 for whatever row is asked, so a constant path is
    // stored once and not repeated per row.
    const int64_t at = a->length() == 1 ? 0 : row;
    if (at >= a->length() || a->is_null(at)) return std::nullopt;
    return a->value(at);
  }
};

// Turns the arguments into an Args after checking their number and types. The row functions rely
// on this: docs is not null and there is one text for each argument after the first.
query::Result<Args> frame(std::string_view name, size_t count,
                          std::span<const ColumnarValue> values) {
  Args args;
  for (const auto& v : values) {
    if (const auto* a = std::get_if<arrow::ArrayRef>(&v)) {
      args.arrays.push_back(*a);
    } else {
      // A constant becomes an array of one element, which Args::text then serves to all rows.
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
  // The message counts arguments from 1, hence i + 1; texts[0] is argument 2.
  for (size_t i = 1; i < count; ++i) {
    const auto* s = args.arrays[i]->try_as<arrow::StringArray>();
    if (!s)
      return query::fail(QueryError::execution(fmt::format("Argument {} must be String", i + 1)));
    args.texts.push_back(s);
  }
  return args;
}

// Every bad path gets the same fault name, whatever was wrong with it, and the message quotes the
// text as given.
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
  // The document column sets the number of rows. A null document or text calls null_row without
  // running `row`, so null input neither parses a path nor raises an error. The first error from
  // `row` ends the loop, and no array is returned for the call.
  const size_t n_texts = args.texts.size();
  for (int64_t r = 0; r < args.docs->length(); ++r) {
    if (args.docs->is_null(r)) {
      null_row();
      continue;
    }
    std::optional<std::string_view> a = args.text(0, r);
    // With a single text argument the second is an empty string that the row functions leave
    // unnamed. It must be present, not nullopt, or each row would count as null.
    std::optional<std::string_view> b =
        n_texts > 1 ? args.text(1, r) : std::optional<std::string_view>("");
    if (!a || !b) {
      null_row();
      continue;
    }
    TRY(row(args.docs->value(r), *a, *b));
  }
  return {};
}

// Immutable holds because the results depend on nothing but the arguments; a function that read
// other state could not be made here.
query::ScalarUDFRef make(std::string name, std::vector<DataType> args, DataType ret,
                         query::ScalarFn fn) {
  return query::make_scalar_udf(std::move(name), std::move(args), std::move(ret),
                                query::Volatility::kImmutable, std::move(fn));
}

// ---- conversions of json_get_* ------------------------------------------------------------------

std::optional<int64_t> round_to_int64(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  const double r = std::round(d);  // halves away from zero
  // The bounds are -2^63 and 2^63. The upper one is excluded because the largest int64 has no
  // exact double: the nearest is 2^63 itself, and casting that would be undefined.
  if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(r);
}

// Decides what counts as a number in text before parse_double sees it. "1.", ".5", "-2e3" and
// "+Inf" pass; ".", "1e", " 1" and "0x10" do not, as the text must be used up to its last
// character.
bool is_float_text(std::string_view s) {
  if (s.empty()) return false;
  size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  // Compared without the sign and in lower case, so "-Infinity" and "NaN" are accepted.
  std::string lower;
  for (size_t j = i; j < s.size(); ++j)
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(s[j])));
  if (lower == "inf" || lower == "infinity" || lower == "nan") return true;
  bool digits = false;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, digits = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, digits = true;
  }
  // At least one digit is needed on either side of the point, which rules out "." and a lone sign.
  if (!digits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    // An exponent mark without digits, as in "1e" or "1e+", makes the whole text no number.
    if (i == start) return false;
  }
  return i == s.size();
}

// nullopt means that the text is not a number, which the callers turn into a failed conversion.
std::optional<double> parse_float_text(std::string_view s) {
  if (!is_float_text(s)) return std::nullopt;
  return base::parse_double(s);
}

// The conversion behind json_get_int. Doubles round, so 2.5 gives 3; booleans give 1 and 0;
// strings are read as an integer first and as a float second. nullopt becomes an InvalidCast
// error, not a SQL null.
std::optional<int64_t> to_int(const Value& v) {
  switch (v.kind()) {
    case VK::kInt64:
      return v.as_int64();
    case VK::kUInt64:
      if (v.as_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return std::nullopt;
      return static_cast<int64_t>(v.as_uint64());
    case VK::kDouble:
      return round_to_int64(v.as_double());
    case VK::kBool:
      return v.as_bool() ? 1 : 0;
    case VK::kString: {
      std::string_view s = v.as_string();
      std::string_view digits = s;
      // One sign at most: "+5" and "-5" read, "+-5" does not.
      const bool plus = !digits.empty() && digits[0] == '+';
      if (plus) digits.remove_prefix(1);
      int64_t n = 0;
      // Whole numbers are parsed as integers, since a double would lose digits beyond 2^53. The
      // plus is stripped because from_chars does not take one. The filter lets "5-3" through, but
      // from_chars stops at the minus and the end test then refuses it.
      if (!digits.empty() && !(plus && digits[0] == '-') &&
          digits.find_first_not_of("-0123456789") == std::string_view::npos) {
        const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (ec == std::errc() && p == digits.data() + digits.size()) return n;
      }
      // Reached by "3.7", which gives 4, and "1e3", which gives 1000. "inf" and "nan" parse but
      // are dropped by round_to_int64.
      if (auto d = parse_float_text(s)) return round_to_int64(*d);
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// Integers beyond 2^53 may round to the nearest double. A string may name an infinity or NaN, and
// that is returned as the value.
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

// Only booleans and the words true, yes, false and no in any letter case convert. Numbers do not,
// so 1 and "1" are both refused.
std::optional<bool> to_bool(const Value& v) {
  if (v.kind() == VK::kBool) return v.as_bool();
  if (v.kind() != VK::kString) return std::nullopt;
  std::string lower;
  for (char c : v.as_string())
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "true" || lower == "yes") return true;
  if (lower == "false" || lower == "no") return false;
  return std::nullopt;
}

// Strings come back without quotes, unlike the text json_extract writes. NaN and the infinities
// are spelled out before format_double is asked.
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
  // A scalar element brings its own entry. A whole scalar value carries it as the second word,
  // after the header, with the payload from byte 8.
  if (item.entry) return std::make_pair((*item.entry >> 28) & 0x7, item.data);
  if (item.data.size() < 8) return std::unexpected(JsonFault::kInvalidEOF);
  const uint32_t entry = get_u32(item.data, 4);
  const size_t len = entry & kLengthMask;
  if (len > item.data.size() - 8) return std::unexpected(JsonFault::kInvalidJsonb);
  return std::make_pair((entry >> 28) & 0x7, item.data.substr(8, len));
}

// Builds one json_get_ function. `convert` handles a decoded value and `convert_decimal` a
// decimal, which is kept apart because decode_item would turn it into a double first. A missing
// key and a JSON null give a SQL null; a value that does not convert fails the call. `what` is the
// type's name in the error message.
template <class Builder, class Convert, class ConvertDecimal>
query::ScalarUDFRef typed_getter(std::string name, DataType ret, std::string what, Convert convert,
                                 ConvertDecimal convert_decimal) {
  return make(
      name, {DataType::large_binary(), DataType::utf8()}, ret,
      [name, what, convert, convert_decimal](std::span<const ColumnarValue> values,
                                             int64_t) -> query::Result<ColumnarValue> {
        TRY_ASSIGN(Args args, frame(name, 2, values));
        Builder b;
        // One output is appended per document row, so the row count is known beforehand; the bytes
        // of a text column are not, and 1024 is just a starting size.
        b.reserve(args.docs->length());
        if constexpr (std::is_same_v<Builder, arrow::StringBuilder>) b.reserve_data(1024);
        TRY(for_each_row(
            args,
            [&](std::string_view doc, std::string_view key_text_given,
                std::string_view) -> query::Result<void> {
              const JsonKey key = parse_key(key_text_given);
              // Parsed for each row, as the key may be a column; the text as given goes along for
              // the error message.
              TRY_ASSIGN(auto found, lookup_key(doc, key, key_text_given));
              if (!found) {
                b.append_null();
                return {};
              }
              // Two messages tell the stages apart: this one for a value that was read but does
              // not fit the type, the next for an item whose kind could not be read.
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
                // An item without an entry begins with a header, and reading that is enough to
                // know a container. A scalar with its own header falls through to scalar_entry.
                auto shape = RawEntries::of(*found);
                if (!shape) return null_check_failed(shape.error());
                if (shape->is_array() || shape->is_object()) return cannot_convert();
              }
              auto scalar = scalar_entry(*found);
              if (!scalar) return null_check_failed(scalar.error());
              const auto [type, payload] = *scalar;
              // Type 5 is a nested container, which has no place as a scalar's entry, and 7 is no
              // known type.
              if (type == 5 || type == 7) return null_check_failed(JsonFault::kInvalidJsonb);
              // An extension value converts to nothing.
              if (type == 6) return cannot_convert();
              // A number that cannot be decoded fails its conversion with the fault.
              if (type == 2 && !payload.empty() && static_cast<uint8_t>(payload[0]) == 0x70) {
                // Going by the digits keeps what a double cannot hold: a decimal
                // 9007199254740993.00 reaches json_get_int as that very number, where the double
                // would give ...992.
                auto decimal = decode_decimal(payload);
                if (!decimal) return cannot_convert(decimal.error());
                auto out = convert_decimal(*decimal);
                // Also the path of json_get_bool, whose decimal conversion returns nullopt for all
                // decimals.
                if (!out) return cannot_convert();
                b.append(*out);
                return {};
              }
              auto item = decode_item(*found);
              // A bad number is a failed conversion, since its entry already showed that it is not
              // null; other undecodable items fail the null test.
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

// The tag of a decoded value. The kinds do not map one to one: a uint64 above the int64 range is
// tagged as a float, and a whole double as an integer.
uint8_t tag_of(const Value& v) {
  switch (v.kind()) {
    case VK::kNull:
      return static_cast<uint8_t>(JsonTypeTag::kNull);
    case VK::kBool:
      return static_cast<uint8_t>(JsonTypeTag::kBool);
    case VK::kInt64:
      return static_cast<uint8_t>(JsonTypeTag::kInt64);
    case VK::kUInt64:
      return static_cast<uint8_t>(v.as_uint64() <=
                                          static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                                      ? JsonTypeTag::kInt64
                                      : JsonTypeTag::kFloat64);
    case VK::kDouble: {
      // A whole double reads as an integer (3.0 is tagged as 3 is). The JSON index, whose Int64
      // column takes integers only, checks the stored kind behind this tag and types such a
      // value as Float64 itself.
      const double d = v.as_double();
      // The same half-open range as in round_to_int64: 2^63 is a whole double but no int64, so it
      // is tagged as a float, as are NaN and the infinities.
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
  // Unlike the getters this has no error path: whatever the bytes are, some tag comes back. That
  // lets json_extract_with_type return an item whose content it could not decode.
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
    // A container is known from its header alone, so its elements are not read.
    if (kind == kArrayKind) return tag(JsonTypeTag::kArray);
    if (kind == kObjectKind) return tag(JsonTypeTag::kObject);
    if (kind != kScalarKind || bytes.size() < 8) return tag(JsonTypeTag::kString);
    entry = get_u32(bytes, 4);
    // substr cuts an overlong length down to the bytes present, and the size test above ensures
    // that position 8 exists.
    payload = bytes.substr(8, entry & kLengthMask);
  }
  switch ((entry >> 28) & 0x7) {
    case 0:
      return tag(JsonTypeTag::kNull);
    case 3:
    case 4:
      return tag(JsonTypeTag::kBool);
    case 2: {
      // A decimal is classified from its digits, not from the double it reads as.
      if (!payload.empty() && static_cast<uint8_t>(payload[0]) == 0x70) {
        auto decimal = decode_decimal(payload);
        // 3.00 is tagged as an integer and 3.5 as a float. So is a whole decimal past the int64
        // range, because decimal_whole_int64 gives nullopt for it.
        return decimal && decimal_whole_int64(*decimal) ? tag(JsonTypeTag::kInt64)
                                                        : tag(JsonTypeTag::kFloat64);
      }
      auto number = decode_number(payload);
      return number ? tag_of(*number) : tag(JsonTypeTag::kFloat64);
    }
    default:  // strings, extension values, and entries of no known type
      return tag(JsonTypeTag::kString);
  }
}

// Used both as the declared return type and to build the result, so the two cannot drift apart.
// The tag is not nullable, so a row without a value still needs one.
DataType with_type_struct() {
  return DataType::struct_({arrow::Field("value", DataType::large_binary(), true),
                            arrow::Field("type_tag", DataType::uint8(), false)});
}

}  // namespace

// Returns the first item a path selects, as binary JSON, with its type tag. The value is null when
// nothing was selected; a selected JSON null is a non-null value holding the encoded null, so the
// two cases stay apart.
query::ScalarUDFRef json_extract_with_type_udf() {
  return make(
      "json_extract_with_type", {DataType::large_binary(), DataType::utf8()}, with_type_struct(),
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
              // The document goes in as a whole value, without an entry, and the items found are
              // views into it.
              auto found = select_raw(RawItem{doc, std::nullopt}, path);
              if (!found) {
                return query::fail(
                    QueryError::execution(fmt::format("Failed to select values from path '{}': {}",
                                                      path_text, fault_name(found.error()))));
              }
              if (found->empty()) {
                // Both builders must grow by one in each branch, or values and tags would shift
                // against each other and the struct's children would differ in length.
                value.append_null();
                tags.append(0);
              } else {
                value.append(item_bytes(found->front()));
                // The tag is taken from the item in place and not from the copied bytes, so
                // nothing is decoded but a number.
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
        // The struct builder owns its child builders, so the two finished columns are copied into
        // fresh ones, in the order of the type's fields: value first, then tag.
        TRY_ASSIGN(auto vb, arrow::make_builder(DataType::large_binary()));
        TRY_ASSIGN(auto tb, arrow::make_builder(DataType::uint8()));
        children.push_back(std::move(vb));
        children.push_back(std::move(tb));
        arrow::StructBuilder sb(type.fields(), std::move(children));
        TRY(sb.field_builder(0).append_array(*v, 0, v->length()));
        TRY(sb.field_builder(1).append_array(*t, 0, t->length()));
        // Every struct row is itself valid, even where its value is null, so that the tag can be
        // read for each row.
        for (int64_t i = 0; i < v->length(); ++i) sb.append(true);
        TRY_ASSIGN(arrow::ArrayRef out, sb.finish());
        return ColumnarValue(std::move(out));
      });
}

// Builds the list of functions. They share the same outline of frame, for_each_row and finish, and
// differ in the row code and in the words of their errors.
std::vector<query::ScalarUDFRef> json_functions() {
  std::vector<query::ScalarUDFRef> out;
  const DataType doc = DataType::large_binary();
  const DataType text = DataType::utf8();

  // The first selected item as compact JSON text, so strings keep their quotes. Further items of
  // the path are ignored.
  out.push_back(make(
      "json_extract", {doc, text}, text,
      [](std::span<const ColumnarValue> values, int64_t) -> query::Result<ColumnarValue> {
        TRY_ASSIGN(Args args, frame("json_extract", 2, values));
        arrow::StringBuilder b(args.docs->length(), 1024);
        TRY(for_each_row(
            args,
            [&](std::string_view d, std::string_view path_text,
                std::string_view) -> query::Result<void> {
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
              // Nothing selected gives a SQL null, whereas a selected JSON null gives the text
              // null. `first` holds a null value in both cases, so the test must be on `found`.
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

  // True when the path selects at least one item, whatever its value: a member that is JSON null
  // exists. The items are not decoded.
  out.push_back(make(
      "json_exists", {doc, text}, DataType::boolean(),
      [](std::span<const ColumnarValue> values, int64_t) -> query::Result<ColumnarValue> {
        TRY_ASSIGN(Args args, frame("json_exists", 2, values));
        arrow::BooleanBuilder b;
        b.reserve(args.docs->length());
        TRY(for_each_row(
            args,
            [&](std::string_view d, std::string_view path_text,
                std::string_view) -> query::Result<void> {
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

  // Looks up one key, not a path, and returns the item as binary JSON. Its result type equals its
  // document argument, so calls can be nested to go down level by level.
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
                // Copies the bytes out of the document, adding a header to a scalar. A JSON null
                // is returned as an encoded value; SQL null is left for a key that was not found.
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

  // Decimals are written from their digits, so 1.50 keeps its trailing zero, which the double
  // would lose.
  out.push_back(typed_getter<arrow::StringBuilder>(
      "json_get_string", text, "string", to_text,
      [](const Decimal& d) { return std::optional<std::string>(decimal_to_text(d)); }));
  out.push_back(typed_getter<arrow::Int64Builder>("json_get_int", DataType::int64(), "integer",
                                                  to_int, decimal_to_int));
  out.push_back(typed_getter<arrow::Float64Builder>(
      "json_get_float", DataType::float64(), "float", to_float,
      [](const Decimal& d) { return std::optional<double>(decimal_to_double(d)); }));
  // Decimals do not convert, in line with to_bool, which refuses the other numbers too.
  out.push_back(
      typed_getter<arrow::BooleanBuilder>("json_get_bool", DataType::boolean(), "boolean", to_bool,
                                          [](const Decimal&) { return std::optional<bool>(); }));

  // Tells whether an array selected by the path has an element equal to the wanted text. The
  // arrays are tried in turn until one matches. Without a match, or with nothing selected, the
  // answer is false; null is kept for null arguments.
  out.push_back(
      make("json_array_contains", {doc, text, text}, DataType::boolean(),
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
                     // Selected items that are not arrays, or whose header cannot be read, are
                     // passed over and do not fail the row.
                     if (!elements || !elements->is_array()) continue;
                     while (!found) {
                       auto element = elements->next();
                       if (!element || !*element) break;
                       auto value = decode_item(**element);
                       if (!value) break;
                       const std::string t = json_text(*value);
                       // The wanted text may be the element's JSON text or the inside of its
                       // quotes: a and "a" both match the string "a". As a result 1 matches the
                       // number 1 and also the string "1".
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

  // Counts the elements of the first item the path selects, or gives null when it selects none.
  out.push_back(make(
      "json_array_length", {doc, text}, DataType::int64(),
      [](std::span<const ColumnarValue> values, int64_t) -> query::Result<ColumnarValue> {
        TRY_ASSIGN(Args args, frame("json_array_length", 2, values));
        arrow::Int64Builder b;
        b.reserve(args.docs->length());
        TRY(for_each_row(
            args,
            [&](std::string_view d, std::string_view path_text,
                std::string_view) -> query::Result<void> {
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
                  // Storing the error in `elements` sends a failure at the first element the same
                  // way as an unreadable header. After a first success the count so far stands.
                  if (!element && count == 0) elements = std::unexpected(element.error());
                  break;
                }
                ++count;
              }
              // Reached for an unreadable header or first element; the message gives the path and
              // leaves the fault's name out.
              if (!elements) {
                return query::fail(QueryError::execution(
                    fmt::format("Path '{}' does not point to an array", path_text)));
              }
              // An empty array arrives here with 0, since next() reported the end before anything
              // was counted.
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
