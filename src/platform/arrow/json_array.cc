/*
 * Builds Arrow arrays from JSON text for use in tests. The text is parsed once, a builder is made
 * for the type, and a recursive append picks the conversion from the type and descends into child
 * builders for nested values. Dictionary types take another path: their values are decoded as a
 * plain array first and then replaced by keys into the distinct ones. A value that does not fit
 * stops the work with an error, which the test helper at the end turns into a test failure.
 */
#include "platform/arrow/json_array.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/arrow/builder.h"
#include "platform/arrow/pretty_print.h"

namespace arrow::testing {
namespace {

using Json = nlohmann::json;

std::unexpected<ArrowError> bad(const Json& v, const DataType& type) {
  return fail(ArrowError::parse(
      fmt::format("JSON value {} does not fit type {}", v.dump(), type.to_string())));
}

// JSON has no literal for NaN or the infinities, so these three strings stand for them. Integers
// are accepted as well as fractions.
Result<double> to_double(const Json& v, const DataType& type) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const auto s = v.get<std::string>();
    if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (s == "Infinity") return std::numeric_limits<double>::infinity();
    if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  }
  return bad(v, type);
}

template <class C>
Result<C> to_integer(const Json& v, const DataType& type) {
  // The unsigned test comes first because the library also counts unsigned values as integers, and
  // those above the int64 maximum would not survive the signed branch. Range is checked, not
  // wrapped: 300 for uint8_t is an error, and so is 1.0, which parses as a float.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (std::in_range<C>(u)) return static_cast<C>(u);
  } else if (v.is_number_integer()) {
    const auto i = v.get<int64_t>();
    if (std::in_range<C>(i)) return static_cast<C>(i);
  }
  return bad(v, type);
}

// "12.5" with scale 3 -> "12500" (unscaled digits).
Result<std::string> unscaled_text(const Json& v, const DataType& type) {
  // Fractions must be quoted. A bare 12.5 is parsed as a double, which cannot hold decimal digits
  // exactly, so it ends up as an empty string and is refused.
  std::string s = v.is_string() ? v.get<std::string>() : v.is_number_integer() ? v.dump() : "";
  if (s.empty()) return bad(v, type);
  const auto dot = s.find('.');
  std::string frac = dot == std::string::npos ? "" : s.substr(dot + 1);
  std::string whole = dot == std::string::npos ? s : s.substr(0, dot);
  const int scale = type.scale();
  // Surplus digits are refused rather than rounded: "1.2345" does not fit scale 3.
  if (scale < 0 || static_cast<int>(frac.size()) > scale) return bad(v, type);
  frac.append(static_cast<size_t>(scale) - frac.size(), '0');
  // The sign stays at the front with the whole part: "-0.5" at scale 2 gives "-050", and the
  // integer 7 gives "700".
  return whole + frac;
}

// Declared ahead because append_all and append call each other for nested values.
Result<void> append(ArrayBuilder& b, const DataType& type, const Json& v);

Result<void> append_all(ArrayBuilder& b, const DataType& type, const Json& values) {
  if (!values.is_array()) return bad(values, type);
  for (const auto& v : values) TRY(append(b, type, v));
  return {};
}

Result<void> append(ArrayBuilder& b, const DataType& type, const Json& v) {
  // Handled before the type is looked at, so null is accepted at any depth. It is also the one
  // value a null-typed array takes.
  if (v.is_null()) {
    b.append_null();
    return {};
  }
  // The lambda is instantiated per type, and if constexpr compiles just the matching branch. Order
  // matters: types needing their own JSON form come before the general primitive branch, which
  // converts integers only.
  return visit_type(type, [&]<class T>() -> Result<void> {
    if constexpr (std::is_same_v<T, NullType>) {
      return bad(v, type);
    } else if constexpr (std::is_same_v<T, BooleanType>) {
      if (!v.is_boolean()) return bad(v, type);
      b.as<BooleanBuilder>().append(v.get<bool>());
      return {};
    } else if constexpr (std::is_same_v<T, Float16Type>) {
      TRY_ASSIGN(double d, to_double(v, type));
      b.as<Float16Builder>().append(Float16::from_double(d));
      return {};
    } else if constexpr (std::is_same_v<T, Float32Type> || std::is_same_v<T, Float64Type>) {
      TRY_ASSIGN(double d, to_double(v, type));
      b.as<PrimitiveBuilder<T>>().append(static_cast<typename T::c_type>(d));
      return {};
    } else if constexpr (std::is_same_v<T, IntervalDayTimeType>) {
      // Intervals are written as arrays of their parts: [1, 500] is one day and 500 milliseconds.
      if (!v.is_array() || v.size() != 2) return bad(v, type);
      TRY_ASSIGN(int32_t days, to_integer<int32_t>(v[0], type));
      TRY_ASSIGN(int32_t ms, to_integer<int32_t>(v[1], type));
      b.as<PrimitiveBuilder<T>>().append(IntervalDayTime{days, ms});
      return {};
    } else if constexpr (std::is_same_v<T, IntervalMonthDayNanoType>) {
      if (!v.is_array() || v.size() != 3) return bad(v, type);
      TRY_ASSIGN(int32_t months, to_integer<int32_t>(v[0], type));
      TRY_ASSIGN(int32_t days, to_integer<int32_t>(v[1], type));
      TRY_ASSIGN(int64_t ns, to_integer<int64_t>(v[2], type));
      b.as<PrimitiveBuilder<T>>().append(IntervalMonthDayNano{months, days, ns});
      return {};
    } else if constexpr (std::is_same_v<T, Decimal128Type>) {
      TRY_ASSIGN(std::string digits, unscaled_text(v, type));
      auto value = i128_parse(digits);
      if (!value) return bad(v, type);
      b.as<Decimal128Builder>().append(*value);
      return {};
    } else if constexpr (std::is_same_v<T, Decimal256Type>) {
      TRY_ASSIGN(std::string digits, unscaled_text(v, type));
      auto value = i256::parse(digits);
      if (!value) return bad(v, type);
      b.as<Decimal256Builder>().append(*value);
      return {};
    } else if constexpr (PrimitiveTraits<T>) {
      if constexpr (std::is_integral_v<typename T::c_type>) {
        TRY_ASSIGN(auto x, to_integer<typename T::c_type>(v, type));
        b.as<PrimitiveBuilder<T>>().append(x);
        return {};
      } else {
        return bad(v, type);
      }
    } else if constexpr (kIsBinaryLike<T>) {
      if (!v.is_string()) return bad(v, type);
      b.as<BaseBinaryBuilder<T>>().append(v.get<std::string>());
      return {};
    } else if constexpr (std::is_same_v<T, FixedSizeBinaryType>) {
      if (!v.is_string()) return bad(v, type);
      return b.as<FixedSizeBinaryBuilder>().append(v.get<std::string>());
    } else if constexpr (std::is_same_v<T, ListType> || std::is_same_v<T, LargeListType>) {
      auto& lb = b.as<BaseListBuilder<T>>();
      // The elements go into the child builder before append(true) adds the list's own slot. An
      // error in between leaves the builder half filled, but array_from_json then returns without
      // finishing it.
      TRY(append_all(lb.values(), type.value_field().type(), v));
      lb.append(true);
      return {};
    } else if constexpr (std::is_same_v<T, FixedSizeListType>) {
      auto& lb = b.as<FixedSizeListBuilder>();
      // The length is checked before any element is added, since each slot must contribute exactly
      // list_size() child values.
      if (!v.is_array() || static_cast<int64_t>(v.size()) != type.list_size()) return bad(v, type);
      TRY(append_all(lb.values(), type.value_field().type(), v));
      lb.append(true);
      return {};
    } else if constexpr (std::is_same_v<T, StructType>) {
      auto& sb = b.as<StructBuilder>();
      if (!v.is_object()) return bad(v, type);
      for (int i = 0; i < type.num_fields(); ++i) {
        const Field& f = type.field(i);
        auto it = v.find(f.name());
        // A missing member counts as null, so each child builder gains one value per row and the
        // columns stay equally long. Members that match no field are ignored: for fields a and b,
        // {"a": 1, "x": 2} gives a = 1 and b null.
        TRY(append(sb.field_builder(i), f.type(), it == v.end() ? Json() : *it));
      }
      sb.append(true);
      return {};
    } else if constexpr (std::is_same_v<T, MapType>) {
      auto& mb = b.as<MapBuilder>();
      if (!v.is_array()) return bad(v, type);
      // Maps are arrays of pairs, such as [[1, "x"], [2, "y"]], because the keys of a JSON object
      // can only be strings.
      for (const auto& pair : v) {
        if (!pair.is_array() || pair.size() != 2) return bad(pair, type);
        TRY(append(mb.keys(), type.map_key_field().type(), pair[0]));
        TRY(append(mb.items(), type.map_value_field().type(), pair[1]));
      }
      mb.append(true);
      return {};
    } else {
      return fail(ArrowError::not_yet_implemented("JSON arrays of " + type.to_string()));
    }
  });
}

// For ["b", "a", null, "b"] the dictionary becomes ["b", "a"] and the keys are 0, 1, null, 0.
// Nulls live in the keys and never enter the dictionary.
Result<ArrayRef> dictionary_from_json(const DataType& type, const Json& values) {
  TRY_ASSIGN(ArrayRef decoded, array_from_json(type.dictionary_value_type(), values.dump()));
  // Distinct values in order of first appearance; their text identifies them.
  std::map<std::string, int64_t> seen;
  std::vector<int64_t> first_rows;
  std::vector<std::optional<int64_t>> keys;
  for (int64_t i = 0; i < decoded->length(); ++i) {
    if (decoded->is_null(i)) {
      keys.push_back(std::nullopt);
      continue;
    }
    // The size is read before the insertion, so a new value gets the next free index. For a
    // repeated value emplace inserts nothing and returns the entry with its earlier index.
    auto [it, inserted] =
        seen.emplace(format_value(*decoded, i), static_cast<int64_t>(seen.size()));
    if (inserted) first_rows.push_back(i);
    keys.push_back(it->second);
  }
  TRY_ASSIGN(auto dict_builder, make_builder(type.dictionary_value_type()));
  // Copies the first row of each distinct value, in key order, so that position k in the
  // dictionary matches key k.
  for (int64_t row : first_rows) TRY(dict_builder->append_array(*decoded, row, 1));
  TRY_ASSIGN(ArrayRef dict, dict_builder->finish());
  DictionaryBuilder b(type);
  b.set_dictionary(dict);
  for (const auto& k : keys) k ? b.append_key(*k) : b.append_null();
  return b.finish();
}

}  // namespace

Result<ArrayRef> array_from_json(const DataType& type, std::string_view json) {
  // With exceptions turned off, malformed text yields a discarded value, which is reported below
  // as an ordinary error.
  Json values = Json::parse(json, nullptr, false);
  if (values.is_discarded()) {
    return fail(ArrowError::parse(fmt::format("not valid JSON: {}", json)));
  }
  if (type.is_dictionary()) return dictionary_from_json(type, values);
  TRY_ASSIGN(auto b, make_builder(type));
  TRY(append_all(*b, type, values));
  return b->finish();
}

// Shorthand for tests that expect the JSON to be valid. A failure is recorded without stopping the
// test, and an empty array of the requested type is returned so that the caller still has an array
// to work with.
ArrayRef json_array(const DataType& type, std::string_view json) {
  auto out = array_from_json(type, json);
  if (!out) {
    ADD_FAILURE() << "json_array(" << type.to_string() << ", " << json
                  << "): " << out.error().to_string();
    return new_null_array(type, 0);
  }
  return *out;
}

}  // namespace arrow::testing
