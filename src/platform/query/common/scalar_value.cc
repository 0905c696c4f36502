/*
 * Holds one typed, possibly null value and converts it to and from columnar arrays, text, hashes
 * and orderings. The payload sits in fixed-width storage, a byte string, a one-row array or a
 * wrapped scalar, and category_of decides which. from_array and build_array are the two ends of
 * the array path, and both use visit_fixed to turn a runtime type into a static one. Null is a
 * flag beside the type, so it is tested before the payload is interpreted. Dictionary values
 * recurse into the scalar they wrap.
 */
#include "platform/query/common/scalar_value.h"

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <limits>
#include <unordered_map>
#include <vector>

#include "platform/arrow/builder.h"
#include "platform/arrow/decimal.h"
#include "platform/base/intended_wrap.h"

namespace query {

namespace {

using arrow::DataType;
using arrow::TypeId;

// Tells where the payload lives: kBoolean and kFixed in fixed_, kBytes in bytes_, kNested in
// nested_, kDictionary in dict_value_. kNone marks types that null_of, from_array and build_array
// refuse.
enum class Category : uint8_t { kNull, kBoolean, kFixed, kBytes, kNested, kDictionary, kNone };

Category category_of(const DataType& t) {
  switch (t.id()) {
    case TypeId::kNull:
      return Category::kNull;
    case TypeId::kBoolean:
      return Category::kBoolean;
    case TypeId::kUtf8:
    case TypeId::kLargeUtf8:
    case TypeId::kBinary:
    case TypeId::kLargeBinary:
    case TypeId::kFixedSizeBinary:
      return Category::kBytes;
    case TypeId::kList:
    case TypeId::kLargeList:
    case TypeId::kFixedSizeList:
    case TypeId::kStruct:
    case TypeId::kMap:
      return Category::kNested;
    case TypeId::kDictionary:
      return Category::kDictionary;
    case TypeId::kUtf8View:
    case TypeId::kBinaryView:
    case TypeId::kListView:
    case TypeId::kLargeListView:
    case TypeId::kUnion:
    case TypeId::kRunEndEncoded:
      return Category::kNone;
    default:
      // Ids not listed above count as fixed width, so a new type id needs either a case here or
      // one in visit_fixed, whose fallback treats the value as an Int64.
      return Category::kFixed;
  }
}

// Calls f(T{}) with the Arrow trait type of a fixed-width type.
template <class F>
decltype(auto) visit_fixed(const DataType& t, F&& f) {
  // The empty T{} only carries a type, which callers recover with decltype(t). The calls of f must
  // all return the same type, because the return type is deduced once for the whole switch.
  switch (t.id()) {
    case TypeId::kInt8:
      return f(arrow::Int8Type{});
    case TypeId::kInt16:
      return f(arrow::Int16Type{});
    case TypeId::kInt32:
      return f(arrow::Int32Type{});
    case TypeId::kInt64:
      return f(arrow::Int64Type{});
    case TypeId::kUInt8:
      return f(arrow::UInt8Type{});
    case TypeId::kUInt16:
      return f(arrow::UInt16Type{});
    case TypeId::kUInt32:
      return f(arrow::UInt32Type{});
    case TypeId::kUInt64:
      return f(arrow::UInt64Type{});
    case TypeId::kFloat16:
      return f(arrow::Float16Type{});
    case TypeId::kFloat32:
      return f(arrow::Float32Type{});
    case TypeId::kFloat64:
      return f(arrow::Float64Type{});
    case TypeId::kDate32:
      return f(arrow::Date32Type{});
    case TypeId::kDate64:
      return f(arrow::Date64Type{});
    case TypeId::kTime32:
      return f(arrow::Time32Type{});
    case TypeId::kTime64:
      return f(arrow::Time64Type{});
    case TypeId::kTimestamp:
      return f(arrow::TimestampType{});
    case TypeId::kDuration:
      return f(arrow::DurationType{});
    case TypeId::kDecimal128:
      return f(arrow::Decimal128Type{});
    case TypeId::kDecimal256:
      return f(arrow::Decimal256Type{});
    case TypeId::kDecimal32:
      return f(arrow::Decimal32Type{});
    case TypeId::kDecimal64:
      return f(arrow::Decimal64Type{});
    case TypeId::kInterval:
      switch (t.interval_unit()) {
        case arrow::IntervalUnit::kYearMonth:
          return f(arrow::IntervalYearMonthType{});
        case arrow::IntervalUnit::kDayTime:
          return f(arrow::IntervalDayTimeType{});
        case arrow::IntervalUnit::kMonthDayNano:
          return f(arrow::IntervalMonthDayNanoType{});
      }
      break;
    default:
      break;
  }
  return f(arrow::Int64Type{});  // unreachable for fixed-width types
}

// Decimal32/64 have no arrays in the columnar library: scalars only.
bool has_arrays(const DataType& t) {
  return t.id() != TypeId::kDecimal32 && t.id() != TypeId::kDecimal64;
}

std::unexpected<QueryError> unsupported(const DataType& t, std::string_view what) {
  return fail(QueryError::not_implemented(
      fmt::format("{} is not supported for scalars of type {}", what, t.to_string())));
}

// The result is partial because floats may be NaN, which is unordered even with itself. Intervals
// compare field by field from the largest unit down, without converting between units: 1 month 0
// days ranks above 0 months 40 days, since the months already differ.
template <class T>
std::partial_ordering compare_values(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, arrow::Float16>) {
    return a.to_float() <=> b.to_float();
  } else if constexpr (std::is_same_v<T, arrow::IntervalDayTime>) {
    if (auto c = a.days <=> b.days; c != 0) return c;
    return a.milliseconds <=> b.milliseconds;
  } else if constexpr (std::is_same_v<T, arrow::IntervalMonthDayNano>) {
    if (auto c = a.months <=> b.months; c != 0) return c;
    if (auto c = a.days <=> b.days; c != 0) return c;
    return a.nanoseconds <=> b.nanoseconds;
  } else {
    return a <=> b;
  }
}

template <class T>
std::string fixed_to_string(const T& v, const DataType& type) {
  if constexpr (std::is_same_v<T, arrow::Float16>) {
    return fmt::format("{}", v.to_float());
  } else if constexpr (std::is_same_v<T, arrow::IntervalDayTime>) {
    return fmt::format("{} days {} ms", v.days, v.milliseconds);
  } else if constexpr (std::is_same_v<T, arrow::IntervalMonthDayNano>) {
    return fmt::format("{} months {} days {} ns", v.months, v.days, v.nanoseconds);
  } else if constexpr (std::is_same_v<T, arrow::i128>) {
    return arrow::decimal_to_string(v, type.scale());
  } else if constexpr (std::is_same_v<T, arrow::i256>) {
    return arrow::decimal_to_string(v, type.scale());
  } else {
    // These decimals reach this branch as ordinary C++ numbers, so only the runtime type tells
    // them apart; without the test their scale would be missing from the text.
    if (type.id() == TypeId::kDecimal32 || type.id() == TypeId::kDecimal64) {
      return arrow::decimal_to_string(static_cast<arrow::i128>(v), type.scale());
    }
    return fmt::format("{}", v);
  }
}

}  // namespace

ScalarValue ScalarValue::boolean(std::optional<bool> v) {
  ScalarValue s(DataType::boolean(), v.has_value());
  s.fixed_[0] = v.value_or(false) ? 1 : 0;
  return s;
}

ScalarValue ScalarValue::int64(std::optional<int64_t> v) {
  return v ? from<arrow::Int64Type>(*v, DataType::int64()) : ScalarValue(DataType::int64(), false);
}

ScalarValue ScalarValue::float64(std::optional<double> v) {
  return v ? from<arrow::Float64Type>(*v, DataType::float64())
           : ScalarValue(DataType::float64(), false);
}

// A null leaves bytes_ empty, and only the valid flag separates it from a valid empty string.
ScalarValue ScalarValue::utf8(std::optional<std::string> v) {
  ScalarValue s(DataType::utf8(), v.has_value());
  if (v) s.bytes_ = std::move(*v);
  return s;
}

ScalarValue ScalarValue::binary(std::optional<std::string> v) {
  ScalarValue s(DataType::binary(), v.has_value());
  if (v) s.bytes_ = std::move(*v);
  return s;
}

ScalarValue ScalarValue::large_binary(std::optional<std::string> v) {
  ScalarValue s(DataType::large_binary(), v.has_value());
  if (v) s.bytes_ = std::move(*v);
  return s;
}

Result<ScalarValue> ScalarValue::from_bytes(std::string bytes, DataType type) {
  if (category_of(type) != Category::kBytes) return unsupported(type, "a byte value");
  // Only the fixed-size type ties the length down: width 16 with 15 bytes fails, while the
  // variable-length types take input of any length, even empty.
  if (type.id() == TypeId::kFixedSizeBinary &&
      bytes.size() != static_cast<size_t>(type.byte_width())) {
    return fail(QueryError::execution(
        fmt::format("FixedSizeBinary({}) value of {} bytes", type.byte_width(), bytes.size())));
  }
  ScalarValue s(std::move(type), true);
  s.bytes_ = std::move(bytes);
  return s;
}

Result<ScalarValue> ScalarValue::from_one_row(arrow::ArrayRef one_row) {
  if (!one_row || one_row->length() != 1 || category_of(one_row->type()) != Category::kNested) {
    return fail(
        QueryError::internal("a nested scalar needs a one-row List, FixedSizeList, "
                             "Struct or Map array"));
  }
  // Validity comes from the row itself, so a null row makes a null scalar that still holds its
  // array. Type and validity are read before one_row is moved from.
  ScalarValue s(one_row->type(), one_row->is_valid(0));
  s.nested_ = std::move(one_row);
  return s;
}

Result<ScalarValue> ScalarValue::dictionary(DataType key_type, ScalarValue value) {
  if (!key_type.is_integer()) {
    return fail(
        QueryError::internal("dictionary keys must be integers, got " + key_type.to_string()));
  }
  // The scalar is null exactly when the wrapped value is. The value's type and null flag are both
  // read here, before the next line moves it away.
  ScalarValue s(DataType::dictionary(std::move(key_type), value.type_), !value.is_null());
  s.dict_value_ = std::make_shared<const ScalarValue>(std::move(value));
  return s;
}

// Nested and dictionary nulls still carry a payload: a one-row null array or a wrapped null.
// build_array copies the nested row even for a null scalar, so it depends on nested_ being set.
Result<ScalarValue> ScalarValue::null_of(const DataType& type) {
  switch (category_of(type)) {
    case Category::kNone:
      return unsupported(type, "a null value");
    case Category::kNested: {
      ScalarValue s(type, false);
      s.nested_ = arrow::new_null_array(type, 1);
      return s;
    }
    case Category::kDictionary: {
      TRY_ASSIGN(ScalarValue inner, null_of(type.dictionary_value_type()));
      ScalarValue s(type, false);
      s.dict_value_ = std::make_shared<const ScalarValue>(std::move(inner));
      return s;
    }
    default:
      return ScalarValue(type, false);
  }
}

Result<ScalarValue> ScalarValue::from_array(const arrow::Array& array, int64_t index) {
  if (index < 0 || index >= array.length()) {
    return fail(QueryError::internal(
        fmt::format("index {} out of bounds for an array of {} rows", index, array.length())));
  }
  const DataType& type = array.type();
  if (array.is_null(index)) return null_of(type);
  switch (category_of(type)) {
    case Category::kNull:
      return ScalarValue();
    case Category::kBoolean:
      return boolean(array.as<arrow::BooleanArray>().value(index));
    case Category::kFixed:
      return visit_fixed(type, [&](auto t) -> ScalarValue {
        using T = decltype(t);
        return from<T>(array.as<arrow::PrimitiveArray<T>>().value(index), type);
      });
    case Category::kBytes: {
      std::string_view v;
      switch (type.id()) {
        case TypeId::kUtf8:
          v = array.as<arrow::StringArray>().value(index);
          break;
        case TypeId::kLargeUtf8:
          v = array.as<arrow::LargeStringArray>().value(index);
          break;
        case TypeId::kBinary:
          v = array.as<arrow::BinaryArray>().value(index);
          break;
        case TypeId::kLargeBinary:
          v = array.as<arrow::LargeBinaryArray>().value(index);
          break;
        default:
          v = array.as<arrow::FixedSizeBinaryArray>().value(index);
          break;
      }
      ScalarValue s(type, true);
      s.bytes_ = std::string(v);
      return s;
    }
    case Category::kNested: {
      // Copy the row, so the scalar does not keep the whole source array alive.
      TRY_ASSIGN(auto builder, arrow::make_builder(type, 1));
      TRY(builder->append_array(array, index, 1));
      TRY_ASSIGN(arrow::ArrayRef row, builder->finish());
      return from_one_row(std::move(row));
    }
    case Category::kDictionary: {
      const auto& dict = array.as<arrow::DictionaryArray>();
      // The key is resolved to its entry and not kept. A valid key may point at a null entry, in
      // which case inner is null and dictionary() returns a null scalar. The recursive call also
      // checks the key against the dictionary's length.
      TRY_ASSIGN(ScalarValue inner, from_array(*dict.dictionary(), dict.key(index)));
      return dictionary(type.dictionary_key_type(), std::move(inner));
    }
    case Category::kNone:
      break;
  }
  return unsupported(type, "reading an element");
}

namespace {

// Builds an array of n rows, row i holding at(i); every scalar has type `type`.
template <class At>
Result<arrow::ArrayRef> build_array(const DataType& type, int64_t n, At&& at) {
  Category category = category_of(type);
  if (category == Category::kNone || (category == Category::kFixed && !has_arrays(type))) {
    return unsupported(type, "building an array");
  }
  if (n == 0) return arrow::new_empty_array(type);
  if (category == Category::kDictionary) {
    // Equal values share one dictionary entry.
    std::unordered_map<ScalarValue, int64_t> keys_of;
    // Rows a, b, a, null give values [a, b] and keys [0, 1, 0, none]. Keys are held as int64
    // first, since whether they fit the real key type is known only once the distinct values are
    // counted.
    std::vector<ScalarValue> values;
    std::vector<std::optional<int64_t>> keys;
    keys.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      const ScalarValue& s = at(i);
      if (s.is_null()) {
        keys.emplace_back();
        continue;
      }
      // A new value gets the current size of values as its key, which is the position the
      // push_back below gives it. A repeat yields the earlier key.
      auto [it, added] =
          keys_of.try_emplace(*s.dictionary_value(), static_cast<int64_t>(values.size()));
      if (added) values.push_back(*s.dictionary_value());
      keys.emplace_back(it->second);
    }
    // Here every row was null. to_array_of refuses an empty list, so one null entry stands in, and
    // no key refers to it.
    if (values.empty()) {
      TRY_ASSIGN(ScalarValue null_value, ScalarValue::null_of(type.dictionary_value_type()));
      values.push_back(std::move(null_value));
    }
    TRY_ASSIGN(arrow::ArrayRef dictionary, ScalarValue::to_array_of(values));
    TRY_ASSIGN(auto key_builder, arrow::make_builder(type.dictionary_key_type(), n));
    bool fits = visit_fixed(type.dictionary_key_type(), [&](auto t) {
      using T = decltype(t);
      using K = typename T::c_type;
      // visit_fixed instantiates this lambda for each fixed-width type, so the test must happen at
      // compile time to keep the integer casts away from types such as Float16 and the intervals.
      if constexpr (std::is_integral_v<K>) {
        // The largest key is the size minus 1, and values is never empty here, so the subtraction
        // cannot wrap. With Int8 keys, 128 distinct values give a top key of 127 and fit, while
        // 129 give 128 and do not.
        if (static_cast<uint64_t>(values.size() - 1) >
            static_cast<uint64_t>(std::numeric_limits<K>::max())) {
          return false;
        }
        auto& b = key_builder->template as<arrow::PrimitiveBuilder<T>>();
        for (const auto& k : keys) {
          if (k) {
            b.append(static_cast<K>(*k));
          } else {
            b.append_null();
          }
        }
        return true;
      } else {
        return false;
      }
    });
    if (!fits) {
      return fail(QueryError::execution(fmt::format("{} distinct values do not fit the keys of {}",
                                                    values.size(), type.to_string())));
    }
    TRY_ASSIGN(arrow::ArrayRef key_array, key_builder->finish());
    TRY_ASSIGN(auto dict_array, arrow::DictionaryArray::make(key_array, dictionary));
    return arrow::ArrayRef(std::move(dict_array));
  }
  TRY_ASSIGN(auto builder, arrow::make_builder(type, n));
  for (int64_t i = 0; i < n; ++i) {
    const ScalarValue& s = at(i);
    // A null nested scalar takes the append_array path below instead, where its one-row array
    // supplies the null.
    if (s.is_null() && category != Category::kNested) {
      builder->append_null();
      continue;
    }
    switch (category) {
      case Category::kNull:
        builder->append_null();
        break;
      case Category::kBoolean:
        builder->as<arrow::BooleanBuilder>().append(s.bool_value());
        break;
      case Category::kFixed:
        visit_fixed(type, [&](auto t) {
          using T = decltype(t);
          builder->as<arrow::PrimitiveBuilder<T>>().append(s.value<T>());
        });
        break;
      case Category::kBytes:
        switch (type.id()) {
          case TypeId::kUtf8:
            builder->as<arrow::StringBuilder>().append(s.bytes());
            break;
          case TypeId::kLargeUtf8:
            builder->as<arrow::LargeStringBuilder>().append(s.bytes());
            break;
          case TypeId::kBinary:
            builder->as<arrow::BinaryBuilder>().append(s.bytes());
            break;
          case TypeId::kLargeBinary:
            builder->as<arrow::LargeBinaryBuilder>().append(s.bytes());
            break;
          default:
            TRY(builder->as<arrow::FixedSizeBinaryBuilder>().append(s.bytes()));
            break;
        }
        break;
      case Category::kNested:
        TRY(builder->append_array(*s.one_row(), 0, 1));
        break;
      default:
        break;
    }
  }
  TRY_ASSIGN(arrow::ArrayRef out, builder->finish());
  return out;
}

}  // namespace

Result<arrow::ArrayRef> ScalarValue::to_array(int64_t rows) const {
  if (rows < 0) return fail(QueryError::internal("negative row count"));
  // The callback ignores the row number and returns this scalar each time. A non-null dictionary
  // scalar repeated for 1000 rows thus gives one entry and 1000 keys of 0.
  return build_array(type_, rows, [this](int64_t) -> const ScalarValue& { return *this; });
}

Result<arrow::ArrayRef> ScalarValue::to_array_of(std::span<const ScalarValue> scalars) {
  if (scalars.empty()) return fail(QueryError::internal("no scalars to build an array from"));
  const DataType& type = scalars[0].type_;
  // build_array reads each scalar as the first one's type, so a mismatch has to be caught here,
  // before a payload is read as the wrong type.
  for (const ScalarValue& s : scalars) {
    if (s.type_ != type) {
      return fail(QueryError::internal(fmt::format("scalars of type {} and {} in one array",
                                                   type.to_string(), s.type_.to_string())));
    }
  }
  return build_array(
      type, static_cast<int64_t>(scalars.size()),
      [&](int64_t i) -> const ScalarValue& { return scalars[static_cast<size_t>(i)]; });
}

bool ScalarValue::operator==(const ScalarValue& other) const {
  if (type_ != other.type_ || valid_ != other.valid_) return false;
  // Two nulls of the same type are equal, unlike in an SQL comparison, so they act as one key in a
  // hash map.
  if (!valid_) return true;
  switch (category_of(type_)) {
    case Category::kNested:
      return nested_->equals(*other.nested_);
    case Category::kDictionary:
      return *dict_value_ == *other.dict_value_;
    case Category::kBytes:
      return bytes_ == other.bytes_;
    default:
      // Fixed-width values compare by stored bytes, not by number: 0.0 and -0.0 are unequal here
      // though partial_compare calls them equivalent, and a NaN equals one with the same bits.
      return fixed_ == other.fixed_;
  }
}

// A hash: the multiply and the mix's sums and shifts are meant to wrap modulo 2^64.
KEV_INTENDED_WRAP size_t ScalarValue::hash() const {
  size_t h = type_.hash() * 31 + (valid_ ? 1 : 0);
  // Equality ignores the payload of a null, so the hash must stop here too; otherwise equal nulls
  // could hash apart.
  if (!valid_) return h;
  auto mix = [&h](size_t v) KEV_INTENDED_WRAP {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  };
  switch (category_of(type_)) {
    case Category::kNested:
      // Hashing the printed form relies on equal arrays printing the same text, as equal scalars
      // must have equal hashes.
      mix(std::hash<std::string>{}(nested_->to_string()));
      break;
    case Category::kDictionary:
      mix(dict_value_->hash());
      break;
    case Category::kBytes:
      mix(std::hash<std::string_view>{}(bytes_));
      break;
    default:
      mix(std::hash<std::string_view>{}(
          std::string_view(reinterpret_cast<const char*>(fixed_.data()), fixed_.size())));
      break;
  }
  return h;
}

std::optional<std::partial_ordering> ScalarValue::partial_compare(const ScalarValue& other) const {
  if (type_ != other.type_) return std::nullopt;
  // When either side is null the flags are compared: false sorts below true, so a null ranks
  // before a value, and two nulls are equal.
  if (!valid_ || !other.valid_) return valid_ <=> other.valid_;
  switch (category_of(type_)) {
    case Category::kNull:
      return std::partial_ordering::equivalent;
    case Category::kBoolean:
      return bool_value() <=> other.bool_value();
    case Category::kBytes:
      return bytes_ <=> other.bytes_;
    case Category::kDictionary:
      return dict_value_->partial_compare(*other.dict_value_);
    case Category::kFixed:
      return visit_fixed(type_, [&](auto t) {
        using T = decltype(t);
        return compare_values(value<T>(), other.value<T>());
      });
    default:
      // nullopt means the pair has no order at all, as with nested values or differing types. A
      // NaN operand is a different case: the optional is present and holds unordered.
      return std::nullopt;
  }
}

// Looks at the scalar's own type id, so a null float and a dictionary that wraps a float both give
// false.
bool ScalarValue::is_nan() const {
  if (!valid_) return false;
  switch (type_.id()) {
    case TypeId::kFloat16:
      return value<arrow::Float16Type>().is_nan();
    case TypeId::kFloat32:
      return std::isnan(value<arrow::Float32Type>());
    case TypeId::kFloat64:
      return std::isnan(value<arrow::Float64Type>());
    default:
      return false;
  }
}

std::string ScalarValue::debug_string() const {
  const std::string kind = data_type().to_string();
  if (is_null()) return kind + "(NULL)";
  // Quotes keep a string whose text is NULL apart from a null, which is printed bare.
  if (data_type().is_string()) return fmt::format("{}(\"{}\")", kind, to_string());
  return fmt::format("{}({})", kind, to_string());
}

std::string ScalarValue::to_string() const {
  if (!valid_) return "NULL";
  switch (category_of(type_)) {
    case Category::kBoolean:
      return bool_value() ? "true" : "false";
    case Category::kBytes: {
      if (type_.id() == TypeId::kUtf8 || type_.id() == TypeId::kLargeUtf8) return bytes_;
      std::string hex;
      // The cast keeps bytes from 0x80 up non-negative, so each byte gives two lowercase digits:
      // 0x0a 0xff becomes 0aff.
      for (char c : bytes_) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
      return hex;
    }
    case Category::kFixed:
      return visit_fixed(type_, [&](auto t) {
        using T = decltype(t);
        return fixed_to_string(value<T>(), type_);
      });
    case Category::kNested:
      return nested_->to_string();
    case Category::kDictionary:
      return dict_value_->to_string();
    default:
      return "NULL";
  }
}

size_t ScalarValue::heap_size() const {
  // Short strings may live inside the string object itself, so a capacity up to 15 counts as no
  // heap use, while a capacity of 30 adds 30.
  size_t size = bytes_.capacity() > 15 ? bytes_.capacity() : 0;
  if (nested_) size += static_cast<size_t>(nested_->memory_size());
  // The wrapped scalar is itself on the heap, so its object size is added to whatever it owns.
  if (dict_value_) size += sizeof(ScalarValue) + dict_value_->heap_size();
  return size;
}

}  // namespace query
