/*
 * Translates between Arrow data types and the short colon-separated texts that name logical types.
 * In one direction a type is switched on by its id and written as text, recursing into the
 * elements of fixed-size lists and the value and key of dictionaries. In the other, a text is
 * first looked up in a table of complete names, then split at its colons and built according to
 * its first part. Both directions share the bfloat16 marker, the nesting limit for fixed-size
 * lists and the unit abbreviations. The integer parsers return plain string errors, which the type
 * code wraps as schema errors.
 */
#include "torvo/core/logical_type.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "torvo/core/fixed_logical_types.h"
#include "torvo/core/utf8.h"

namespace torvo {

namespace {

constexpr std::string_view kBfloat16 = "torvo.bfloat16";

// The closing return is reached only by a value outside the four enumerators.
std::string_view unit_text(arrow::TimeUnit unit) {
  switch (unit) {
    case arrow::TimeUnit::kSecond:
      return "s";
    case arrow::TimeUnit::kMillisecond:
      return "ms";
    case arrow::TimeUnit::kMicrosecond:
      return "us";
    case arrow::TimeUnit::kNanosecond:
      return "ns";
  }
  return "";
}

// Returning the bare unexpected rather than a Result lets one helper serve callers whatever value
// type their own Result holds.
std::unexpected<TorvoError> unsupported_type(const arrow::DataType& type,
                                             Location loc = Location::current()) {
  return fail(TorvoError::schema("Unsupported data type: " + type.to_string(), loc));
}

std::unexpected<TorvoError> unsupported_logical(std::string_view text,
                                                Location loc = Location::current()) {
  return fail(TorvoError::schema(fmt::format("Unsupported logical type: {}", text), loc));
}

// The storage type alone does not decide: a plain two-byte binary field has the same type and is
// told apart only by its extension name. The field's own name and nullability are not looked at.
bool is_bfloat16_field(const arrow::Field& field) {
  return field.type() == arrow::DataType::fixed_size_binary(2) &&
         field.extension_name() == kBfloat16;
}

// Digits, most significant first, into a magnitude no larger than `limit`.
std::expected<uint64_t, std::string> parse_magnitude(std::string_view digits, uint64_t limit,
                                                     const char* overflow) {
  // Reached with nothing left when the text was a bare sign, since the callers answer a wholly
  // empty text themselves with another message.
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so the accumulator cannot wrap even when the limit is near the
    // top of 64 bits. With limit 127 and 12 read so far, a 7 gives (127 - 7) / 10 = 12 and passes
    // as 127, while an 8 gives 119 / 10 = 11 and is refused.
    if (value > (limit - d) / 10) return std::unexpected(overflow);
    value = value * 10 + d;
  }
  return value;
}

// The two bounds make the narrowing cast lossless. Negative numbers pass here, so callers reading
// a size or a width must refuse them on their own.
Result<int32_t> parse_i32(std::string_view text, Location loc = Location::current()) {
  auto v = parse_signed(text, INT32_MIN, INT32_MAX);
  if (!v) return fail(TorvoError::schema(v.error(), loc));
  return static_cast<int32_t>(*v);
}

// A plain function pointer holds both Arrow's static factories and lambdas without captures, which
// lets the table of names be constexpr.
struct FixedName {
  std::string_view text;
  arrow::DataType (*make)();
};

}  // namespace

// One leading sign is taken off and the rest is read as an unsigned magnitude, so a second sign,
// as in "+-5", is an invalid digit.
std::expected<int64_t, std::string> parse_signed(std::string_view text, int64_t min, int64_t max) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (negative) {
    // Adding 1 before negating avoids overflow when min is the lowest int64, whose negation does
    // not fit. For min -128 this is 127 + 1 = 128, the largest magnitude a negative number may
    // have.
    auto m = parse_magnitude(text, static_cast<uint64_t>(-(min + 1)) + 1,
                             "number too small to fit in target type");
    if (!m) return std::unexpected(m.error());
    // The same detour in reverse: magnitude 128 becomes -127 - 1 = -128, and the lowest int64 is
    // reached without ever forming its positive counterpart. Zero is handled apart because
    // subtracting 1 from an unsigned 0 would wrap.
    return *m == 0 ? 0 : -static_cast<int64_t>(*m - 1) - 1;
  }
  auto m =
      parse_magnitude(text, static_cast<uint64_t>(max), "number too large to fit in target type");
  if (!m) return std::unexpected(m.error());
  return static_cast<int64_t>(*m);
}

std::expected<uint64_t, std::string> parse_unsigned(std::string_view text, uint64_t max) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  // Only a plus sign is dropped. A minus stays in the text and fails as an invalid digit, even in
  // "-0".
  if (text.front() == '+') text.remove_prefix(1);
  return parse_magnitude(text, max, "number too large to fit in target type");
}

// Carries the extension name that is_bfloat16_field looks for, so a list built on this field is
// written under the bfloat16 name again instead of as a list of two-byte binaries.
arrow::Field bfloat16_item_field() {
  return arrow::Field("item", arrow::DataType::fixed_size_binary(2), true,
                      {{std::string(arrow::kExtensionNameKey), std::string(kBfloat16)},
                       {std::string(arrow::kExtensionMetadataKey), ""}});
}

std::string LogicalType::debug_string() const { return "LogicalType(" + debug_quote(text_) + ")"; }

// The reverse of unit_text, matching case exactly. Only timestamps come through here; time and
// duration texts are matched whole in the table. Its failure is an Arrow error, unlike the schema
// errors around it.
Result<arrow::TimeUnit> parse_time_unit(std::string_view text) {
  if (text == "s") return arrow::TimeUnit::kSecond;
  if (text == "ms") return arrow::TimeUnit::kMillisecond;
  if (text == "us") return arrow::TimeUnit::kMicrosecond;
  if (text == "ns") return arrow::TimeUnit::kNanosecond;
  return fail(TorvoError::arrow(fmt::format("Unsupported TimeUnit: {}", text)));
}

// Takes the element's type, not the list's. A struct directly inside the list is accepted, but a
// chain of fixed-size lists is followed to its innermost element, and there a struct is refused
// along with lists and maps.
bool is_supported_fixed_size_list_element(const arrow::DataType& type) {
  using arrow::TypeId;
  auto id = type.id();
  if (id == TypeId::kList || id == TypeId::kLargeList || id == TypeId::kMap) return false;
  if (id != TypeId::kFixedSizeList) return true;
  const arrow::DataType* inner = &type;
  while (inner->id() == TypeId::kFixedSizeList) inner = &inner->value_type();
  id = inner->id();
  return id != TypeId::kList && id != TypeId::kLargeList && id != TypeId::kStruct &&
         id != TypeId::kMap;
}

Result<LogicalType> LogicalType::from_arrow_type(const arrow::DataType& type) {
  using arrow::TypeId;
  auto named = [](std::string text) -> Result<LogicalType> { return LogicalType(std::move(text)); };
  switch (type.id()) {
    case TypeId::kNull:
      return named("null");
    case TypeId::kBoolean:
      return named("bool");
    case TypeId::kInt8:
      return named("int8");
    case TypeId::kInt16:
      return named("int16");
    case TypeId::kInt32:
      return named("int32");
    case TypeId::kInt64:
      return named("int64");
    case TypeId::kUInt8:
      return named("uint8");
    case TypeId::kUInt16:
      return named("uint16");
    case TypeId::kUInt32:
      return named("uint32");
    case TypeId::kUInt64:
      return named("uint64");
    case TypeId::kFloat16:
      return named("halffloat");
    case TypeId::kFloat32:
      return named("float");
    case TypeId::kFloat64:
      return named("double");
    case TypeId::kUtf8:
      return named("string");
    case TypeId::kLargeUtf8:
      return named("large_string");
    case TypeId::kBinary:
      return named("binary");
    case TypeId::kLargeBinary:
      return named("large_binary");
    case TypeId::kDate32:
      return named("date32:day");
    case TypeId::kDate64:
      return named("date64:ms");
    case TypeId::kTime32:
      return named(fmt::format("time32:{}", unit_text(type.time_unit())));
    case TypeId::kTime64:
      return named(fmt::format("time64:{}", unit_text(type.time_unit())));
    case TypeId::kDuration:
      return named(fmt::format("duration:{}", unit_text(type.time_unit())));
    case TypeId::kTimestamp:
      // A missing time zone is written as "-", which to_arrow_type reads back as none.
      return named(fmt::format("timestamp:{}:{}", unit_text(type.time_unit()),
                               type.timezone().value_or("-")));
    case TypeId::kFixedSizeBinary:
      return named(fmt::format("fixed_size_binary:{}", type.byte_width()));
    case TypeId::kDecimal128:
      return named(fmt::format("decimal:128:{}:{}", type.precision(), type.scale()));
    case TypeId::kDecimal256:
      return named(fmt::format("decimal:256:{}:{}", type.precision(), type.scale()));
    case TypeId::kStruct:
      return named("struct");
    case TypeId::kList:
      // Only whether the element is a struct is kept. The names for structs, lists and maps leave
      // out their children, so to_arrow_type cannot rebuild these types and refuses the texts.
      return named(type.value_type().id() == TypeId::kStruct ? "list.struct" : "list");
    case TypeId::kLargeList:
      return named(type.value_type().id() == TypeId::kStruct ? "large_list.struct" : "large_list");
    case TypeId::kFixedSizeList: {
      const arrow::Field& item = type.value_field();
      // Must come before the general path: recursing on the item's type alone would lose the
      // field's extension name and write "fixed_size_binary:2".
      if (is_bfloat16_field(item)) {
        return named(fmt::format("fixed_size_list:{}:{}", kBfloat16, type.list_size()));
      }
      if (!is_supported_fixed_size_list_element(item.type())) return unsupported_type(type);
      // Counts this list as level one and walks the whole chain before the recursion below starts,
      // so an over-deep type is refused without first descending through it. Exactly kMaxNesting
      // levels still pass.
      int levels = 1;
      for (const arrow::DataType* t = &item.type(); t->id() == TypeId::kFixedSizeList;
           t = &t->value_type()) {
        if (++levels > kMaxNesting) {
          return fail(TorvoError::schema(fmt::format(
              "Unsupported data type: fixed-size lists nested deeper than {} levels",
              kMaxNesting)));
        }
      }
      TRY_ASSIGN(auto inner, from_arrow_type(item.type()));
      // The item's name and nullability are not written; reading the text back gives a nullable
      // field called "item".
      return named(fmt::format("fixed_size_list:{}:{}", inner.text(), type.list_size()));
    }
    case TypeId::kDictionary: {
      TRY_ASSIGN(auto value, from_arrow_type(type.dictionary_value_type()));
      TRY_ASSIGN(auto key, from_arrow_type(type.dictionary_key_type()));
      // The value comes first and the key second, the opposite of the argument order of
      // DataType::dictionary.
      return named(fmt::format("dict:{}:{}:false", value.text(), key.text()));
    }
    case TypeId::kMap:
      // The text "map" has no place for the sorted flag, so such a type is refused rather than
      // written without it.
      if (type.keys_sorted()) {
        return fail(TorvoError::schema("Unsupported map data type with keys_sorted=true: " +
                                       type.to_string()));
      }
      return named("map");
    default:
      return unsupported_type(type);
  }
}

namespace {

using arrow::DataType;

// The logical types of one name each, and their Arrow types.
constexpr std::array<FixedName, 29> kFixed = {{
    {"null", &DataType::null},
    {"bool", &DataType::boolean},
    {"int8", &DataType::int8},
    {"int16", &DataType::int16},
    {"int32", &DataType::int32},
    {"int64", &DataType::int64},
    {"uint8", &DataType::uint8},
    {"uint16", &DataType::uint16},
    {"uint32", &DataType::uint32},
    {"uint64", &DataType::uint64},
    {"halffloat", &DataType::float16},
    {"float", &DataType::float32},
    {"double", &DataType::float64},
    {"string", &DataType::utf8},
    {"large_string", &DataType::large_utf8},
    {"binary", &DataType::binary},
    {"large_binary", &DataType::large_binary},
    {"blob", &DataType::large_binary},
    {"json", &DataType::large_binary},
    {"date32:day", &DataType::date32},
    {"date64:ms", &DataType::date64},
    {"time32:s", [] { return DataType::time32(arrow::TimeUnit::kSecond); }},
    {"time32:ms", [] { return DataType::time32(arrow::TimeUnit::kMillisecond); }},
    {"time64:us", [] { return DataType::time64(arrow::TimeUnit::kMicrosecond); }},
    {"time64:ns", [] { return DataType::time64(arrow::TimeUnit::kNanosecond); }},
    {"duration:s", [] { return DataType::duration(arrow::TimeUnit::kSecond); }},
    {"duration:ms", [] { return DataType::duration(arrow::TimeUnit::kMillisecond); }},
    {"duration:us", [] { return DataType::duration(arrow::TimeUnit::kMicrosecond); }},
    {"duration:ns", [] { return DataType::duration(arrow::TimeUnit::kNanosecond); }},
}};

}  // namespace

// True for complete names from the table only: "date32:day" is one, while parameterised texts such
// as "fixed_size_binary:4" and child-bearing names such as "struct" are not.
bool is_fixed_logical_type(std::string_view text) {
  return std::any_of(kFixed.begin(), kFixed.end(),
                     [&](const FixedName& f) { return f.text == text; });
}

Result<arrow::DataType> LogicalType::to_arrow_type() const {
  using arrow::DataType;
  // Looked up before splitting, because several complete names contain colons themselves. "blob"
  // and "json" share large_binary's Arrow type, so converting their result back gives
  // "large_binary".
  for (const auto& f : kFixed) {
    if (f.text == text_) return f.make();
  }
  std::vector<std::string_view> parts;
  std::string_view rest = text_;
  // Yields at least one part even for an empty text, which is why parts[0] below needs no check. A
  // trailing colon adds an empty last part.
  while (true) {
    size_t colon = rest.find(':');
    parts.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  const std::string_view kind = parts[0];
  if (kind == "fixed_size_list") {
    // "fixed_size_list:<element>:<size>", the element itself perhaps a fixed-size list: the
    // levels are taken off from the outside in (each size is the last part of what is left),
    // then the type is built from the innermost element out.
    constexpr std::string_view kPrefix = "fixed_size_list:";
    std::vector<int32_t> sizes;
    std::string_view element = text_;
    while (element.starts_with(kPrefix)) {
      // Checked before another size is added, so kMaxNesting levels are accepted and one more is
      // refused, the same bound as in from_arrow_type.
      if (sizes.size() == static_cast<size_t>(kMaxNesting)) {
        return fail(TorvoError::schema(fmt::format(
            "Unsupported logical type: fixed-size lists nested deeper than {} levels",
            kMaxNesting)));
      }
      // For "fixed_size_list:fixed_size_list:float:4:8" the first pass takes 8 and leaves
      // "fixed_size_list:float:4", the second takes 4 and leaves "float". The sizes are then 8, 4,
      // outermost first.
      const size_t last = element.rfind(':');
      // The last colon may be the prefix's own, as in "fixed_size_list:float", which has no size.
      // Going on would make the unsigned length of the element below wrap around.
      if (last < kPrefix.size()) return unsupported_logical(text_);
      TRY_ASSIGN(int32_t size, parse_i32(element.substr(last + 1)));
      // A negative size parses but names no type: refused here rather than handed to Arrow.
      if (size < 0) return unsupported_logical(text_);
      sizes.push_back(size);
      element = element.substr(kPrefix.size(), last - kPrefix.size());
    }
    // Happens for the bare word "fixed_size_list": its kind matches, but without a colon the
    // prefix does not, so the loop never ran.
    if (sizes.empty()) return unsupported_logical(text_);
    size_t level = sizes.size();
    DataType type;
    // The marker is no logical type by itself and would be refused by the recursive call. It needs
    // its special item field, so the innermost size is used up here and the loop below adds only
    // the levels outside it.
    if (element == kBfloat16) {
      type = DataType::fixed_size_list(bfloat16_item_field(), sizes[--level]);
    } else {
      TRY_ASSIGN(type, LogicalType(std::string(element)).to_arrow_type());
    }
    // Sizes are used from the back, innermost first: with 8, 4 the element is wrapped in a list of
    // 4, and that in a list of 8.
    while (level > 0) {
      type = DataType::fixed_size_list(arrow::Field("item", type, true), sizes[--level]);
    }
    return type;
  }
  if (kind == "fixed_size_binary") {
    if (parts.size() != 2) return unsupported_logical(text_);
    TRY_ASSIGN(int32_t width, parse_i32(parts[1]));
    // As for list sizes: a negative width is refused, not handed to Arrow.
    if (width < 0) return unsupported_logical(text_);
    return DataType::fixed_size_binary(width);
  }
  if (kind == "dict") {
    // "dict:string:int32:false" gives four parts: value string, key int32. The last part is
    // counted but not read.
    if (parts.size() != 4) {
      return fail(TorvoError::schema(fmt::format("Unsupported dictionary type: {}", text_)));
    }
    TRY_ASSIGN(auto value, LogicalType(std::string(parts[1])).to_arrow_type());
    TRY_ASSIGN(auto key, LogicalType(std::string(parts[2])).to_arrow_type());
    return DataType::dictionary(key, value);
  }
  if (kind == "decimal") {
    if (parts.size() != 4) {
      return fail(TorvoError::schema(fmt::format("Unsupported decimal type: {}", text_)));
    }
    // The three ranges match the types cast to below, so neither cast can change a number. The
    // width is compared only after all parts have parsed, so a malformed precision or scale is
    // reported ahead of an unsupported width. The scale may be negative.
    auto width = parse_signed(parts[1], INT16_MIN, INT16_MAX);
    if (!width) return fail(TorvoError::schema(width.error()));
    auto precision = parse_unsigned(parts[2], UINT8_MAX);
    if (!precision) return fail(TorvoError::schema(precision.error()));
    auto scale = parse_signed(parts[3], INT8_MIN, INT8_MAX);
    if (!scale) return fail(TorvoError::schema(scale.error()));
    auto p = static_cast<uint8_t>(*precision);
    auto s = static_cast<int8_t>(*scale);
    if (*width == 128) return DataType::decimal128(p, s);
    if (*width == 256) return DataType::decimal256(p, s);
    return fail(TorvoError::schema(
        fmt::format("Only Decimal128 and Decimal256 is supported. Found {}", *width)));
  }
  if (kind == "timestamp") {
    if (parts.size() != 3) {
      return fail(TorvoError::schema(fmt::format("Unsupported timestamp type: {}", text_)));
    }
    TRY_ASSIGN(auto unit, parse_time_unit(parts[1]));
    if (parts[2] == "-") return DataType::timestamp(unit);
    return DataType::timestamp(unit, std::string(parts[2]));
  }
  // Also the end for names that from_arrow_type writes without their children, such as "struct",
  // "list.struct" and "map", and for units the table lacks, such as "time32:us".
  return unsupported_logical(text_);
}

}  // namespace torvo
