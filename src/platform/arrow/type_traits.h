// Compile-time descriptions of each type kind, and a visitor over type ids.
//
// Main entry points:
//   Int32Type, Float64Type, TimestampType, Decimal128Type ...: `c_type` (the value stored per
//   slot for fixed-width kinds), `kTypeId`, `matches(const DataType&)`.
//   visit_type(type, f): calls f.template operator()<Traits>() with the traits class of `type`
//     (a generic lambda `[&]<class T>() { ... }`). Every TypeId has a traits class; Interval is
//     split by unit into IntervalYearMonthType / IntervalDayTimeType / IntervalMonthDayNanoType.
//   visit_primitive(type, f): same, but only fixed-width value kinds (numeric, Float16, temporal,
//     decimals, intervals); returns false without calling f for other kinds.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "platform/arrow/decimal.h"
#include "platform/arrow/float16.h"
#include "platform/arrow/type.h"

namespace arrow {

// The member order is the memory order of a slot. Two 4-byte members give 8 bytes without padding,
// the width that DataType reports for Interval(DayTime).
struct IntervalDayTime {
  int32_t days;
  int32_t milliseconds;
  bool operator==(const IntervalDayTime&) const = default;
};
// The two 4-byte members fill the 8 bytes before the int64, so the struct is 16 bytes with no
// padding; moving nanoseconds between them would add some. Equality is member by member, without
// normalising: 1 month is not equal to 30 days.
struct IntervalMonthDayNano {
  int32_t months;
  int32_t days;
  int64_t nanoseconds;
  bool operator==(const IntervalMonthDayNano&) const = default;
};

namespace detail {
// Base of all traits classes. On its own it gives no c_type, which is what keeps a kind out of
// PrimitiveTraits.
template <TypeId Id>
struct IdTraits {
  static constexpr TypeId kTypeId = Id;
  // Compares the id alone. Timestamp(Second) and Timestamp(Nanosecond) both match TimestampType,
  // so units, time zones, precision and scale must still be read from the DataType.
  static bool matches(const DataType& t) { return t.id() == Id; }
};
template <TypeId Id, class C>
struct FixedTraits : IdTraits<Id> {
  using c_type = C;
  static constexpr bool kIsPrimitive = true;  // fixed-width values in buffers[1]
};
}  // namespace detail

// A class without c_type makes the concept false instead of causing a compile error, so any traits
// class can be tested with it.
template <class T>
concept PrimitiveTraits = requires {
  typename T::c_type;
}
&&T::kIsPrimitive;

struct NullType : detail::IdTraits<TypeId::kNull> {};
// Has no c_type because boolean values are bits, not addressable slots. visit_primitive()
// therefore returns false for Boolean, and callers that want it must handle it separately.
struct BooleanType : detail::IdTraits<TypeId::kBoolean> {};
struct Int8Type : detail::FixedTraits<TypeId::kInt8, int8_t> {};
struct Int16Type : detail::FixedTraits<TypeId::kInt16, int16_t> {};
struct Int32Type : detail::FixedTraits<TypeId::kInt32, int32_t> {};
struct Int64Type : detail::FixedTraits<TypeId::kInt64, int64_t> {};
struct UInt8Type : detail::FixedTraits<TypeId::kUInt8, uint8_t> {};
struct UInt16Type : detail::FixedTraits<TypeId::kUInt16, uint16_t> {};
struct UInt32Type : detail::FixedTraits<TypeId::kUInt32, uint32_t> {};
struct UInt64Type : detail::FixedTraits<TypeId::kUInt64, uint64_t> {};
struct Float16Type : detail::FixedTraits<TypeId::kFloat16, Float16> {};
struct Float32Type : detail::FixedTraits<TypeId::kFloat32, float> {};
struct Float64Type : detail::FixedTraits<TypeId::kFloat64, double> {};
// Shares int32_t with Int32Type, Time32Type and others. The c_type does not identify the kind, so
// code that treats dates differently must test the traits class.
struct Date32Type : detail::FixedTraits<TypeId::kDate32, int32_t> {};
struct Date64Type : detail::FixedTraits<TypeId::kDate64, int64_t> {};
struct Time32Type : detail::FixedTraits<TypeId::kTime32, int32_t> {};
struct Time64Type : detail::FixedTraits<TypeId::kTime64, int64_t> {};
struct TimestampType : detail::FixedTraits<TypeId::kTimestamp, int64_t> {};
struct DurationType : detail::FixedTraits<TypeId::kDuration, int64_t> {};
// The three interval classes share one kTypeId, so the id cannot tell them apart. Each hides the
// inherited matches() with one that also checks the unit; without it, 4-byte values could be read
// as 8-byte or 16-byte ones.
struct IntervalYearMonthType : detail::FixedTraits<TypeId::kInterval, int32_t> {
  static bool matches(const DataType& t) {
    return t.id() == TypeId::kInterval && t.interval_unit() == IntervalUnit::kYearMonth;
  }
};
struct IntervalDayTimeType : detail::FixedTraits<TypeId::kInterval, IntervalDayTime> {
  static bool matches(const DataType& t) {
    return t.id() == TypeId::kInterval && t.interval_unit() == IntervalUnit::kDayTime;
  }
};
struct IntervalMonthDayNanoType : detail::FixedTraits<TypeId::kInterval, IntervalMonthDayNano> {
  static bool matches(const DataType& t) {
    return t.id() == TypeId::kInterval && t.interval_unit() == IntervalUnit::kMonthDayNano;
  }
};
// Decimal128 values are i128 (alignof 16): read them with PrimitiveArray::value(), which does
// not assume more than 8-byte alignment of the buffer.
struct Decimal128Type : detail::FixedTraits<TypeId::kDecimal128, i128> {};
struct Decimal256Type : detail::FixedTraits<TypeId::kDecimal256, i256> {};
// Decimal32 and Decimal64 are type-only kinds for which is_supported() is false, yet they count as
// primitive here. visit_primitive() does call f for them, so it is no substitute for
// is_supported().
struct Decimal32Type : detail::FixedTraits<TypeId::kDecimal32, int32_t> {};
struct Decimal64Type : detail::FixedTraits<TypeId::kDecimal64, int64_t> {};

// kIsUtf8 separates text from raw bytes where the offsets are the same: Utf8Type and BinaryType
// both use int32_t. Only the four binary-like classes define it, so generic code should check
// kIsBinaryLike before reading it.
struct Utf8Type : detail::IdTraits<TypeId::kUtf8> {
  using offset_type = int32_t;
  static constexpr bool kIsUtf8 = true;
};
struct LargeUtf8Type : detail::IdTraits<TypeId::kLargeUtf8> {
  using offset_type = int64_t;
  static constexpr bool kIsUtf8 = true;
};
struct BinaryType : detail::IdTraits<TypeId::kBinary> {
  using offset_type = int32_t;
  static constexpr bool kIsUtf8 = false;
};
struct LargeBinaryType : detail::IdTraits<TypeId::kLargeBinary> {
  using offset_type = int64_t;
  static constexpr bool kIsUtf8 = false;
};
// The value width is a runtime parameter, so there is no c_type. visit_primitive() skips this kind
// even though value_byte_width() returns a number for it, such as 7 for FixedSizeBinary(7).
struct FixedSizeBinaryType : detail::IdTraits<TypeId::kFixedSizeBinary> {};
// List offsets count child elements, not bytes: offsets 0, 2, 5 describe a list of 2 elements
// followed by one of 3.
struct ListType : detail::IdTraits<TypeId::kList> {
  using offset_type = int32_t;
};
struct LargeListType : detail::IdTraits<TypeId::kLargeList> {
  using offset_type = int64_t;
};
// No offset_type, because positions follow from the size: with list_size() 3, list 2 starts at
// child element 6.
struct FixedSizeListType : detail::IdTraits<TypeId::kFixedSizeList> {};
struct StructType : detail::IdTraits<TypeId::kStruct> {};
// Laid out like List, with 32-bit offsets into the entries child.
struct MapType : detail::IdTraits<TypeId::kMap> {
  using offset_type = int32_t;
};
// The key type is known only at run time. Pass dictionary_key_type().id() to visit_integer() to
// get the C type of the keys.
struct DictionaryType : detail::IdTraits<TypeId::kDictionary> {};
// This and the following view, union and run-end classes carry an id only. Generic code run
// through visit_type() must not use c_type or offset_type for them.
struct Utf8ViewType : detail::IdTraits<TypeId::kUtf8View> {};
struct BinaryViewType : detail::IdTraits<TypeId::kBinaryView> {};
struct ListViewType : detail::IdTraits<TypeId::kListView> {};
struct LargeListViewType : detail::IdTraits<TypeId::kLargeListView> {};
struct UnionType : detail::IdTraits<TypeId::kUnion> {};
struct RunEndEncodedType : detail::IdTraits<TypeId::kRunEndEncoded> {};

// Calls X(Traits) for every fixed-width value kind (explicit instantiations use it).
#define ARROW_FOR_EACH_PRIMITIVE_TYPE(X) \
  X(Int8Type)                            \
  X(Int16Type)                           \
  X(Int32Type)                           \
  X(Int64Type)                           \
  X(UInt8Type)                           \
  X(UInt16Type)                          \
  X(UInt32Type)                          \
  X(UInt64Type)                          \
  X(Float16Type)                         \
  X(Float32Type)                         \
  X(Float64Type)                         \
  X(Date32Type)                          \
  X(Date64Type)                          \
  X(Time32Type)                          \
  X(Time64Type)                          \
  X(TimestampType)                       \
  X(DurationType)                        \
  X(IntervalYearMonthType)               \
  X(IntervalDayTimeType)                 \
  X(IntervalMonthDayNanoType)            \
  X(Decimal128Type)                      \
  X(Decimal256Type)                      \
  X(Decimal32Type)                       \
  X(Decimal64Type)

// Traits class of an integer C type (IntegerTraits<int32_t>::type = Int32Type).
template <class C>
struct IntegerTraits;
// The primary template is declared but not defined, so using a C type without a specialization,
// such as float, fails to compile. The result is the plain integer kind: int32_t gives Int32Type,
// never Date32Type or Time32Type.
template <>
struct IntegerTraits<int8_t> {
  using type = Int8Type;
};
template <>
struct IntegerTraits<int16_t> {
  using type = Int16Type;
};
template <>
struct IntegerTraits<int32_t> {
  using type = Int32Type;
};
template <>
struct IntegerTraits<int64_t> {
  using type = Int64Type;
};
template <>
struct IntegerTraits<uint8_t> {
  using type = UInt8Type;
};
template <>
struct IntegerTraits<uint16_t> {
  using type = UInt16Type;
};
template <>
struct IntegerTraits<uint32_t> {
  using type = UInt32Type;
};
template <>
struct IntegerTraits<uint64_t> {
  using type = UInt64Type;
};

// Tests for the exact class, and FixedSizeBinaryType is not included. Code guarded by it can rely
// on both offset_type and kIsUtf8.
template <class T>
inline constexpr bool kIsBinaryLike =
    std::is_same_v<T, Utf8Type> || std::is_same_v<T, LargeUtf8Type> ||
    std::is_same_v<T, BinaryType> || std::is_same_v<T, LargeBinaryType>;

// Calls f.template operator()<Traits>() for the kind of `type`; returns what f returns.
template <class F>
decltype(auto) visit_type(const DataType& type, F&& f) {
  // Every branch is instantiated whatever the runtime id, so f must compile for all traits
  // classes. The single deduced return type also means f must return the same type for each of
  // them.
  switch (type.id()) {
    case TypeId::kNull:
      return f.template operator()<NullType>();
    case TypeId::kBoolean:
      return f.template operator()<BooleanType>();
    case TypeId::kInt8:
      return f.template operator()<Int8Type>();
    case TypeId::kInt16:
      return f.template operator()<Int16Type>();
    case TypeId::kInt32:
      return f.template operator()<Int32Type>();
    case TypeId::kInt64:
      return f.template operator()<Int64Type>();
    case TypeId::kUInt8:
      return f.template operator()<UInt8Type>();
    case TypeId::kUInt16:
      return f.template operator()<UInt16Type>();
    case TypeId::kUInt32:
      return f.template operator()<UInt32Type>();
    case TypeId::kUInt64:
      return f.template operator()<UInt64Type>();
    case TypeId::kFloat16:
      return f.template operator()<Float16Type>();
    case TypeId::kFloat32:
      return f.template operator()<Float32Type>();
    case TypeId::kFloat64:
      return f.template operator()<Float64Type>();
    case TypeId::kUtf8:
      return f.template operator()<Utf8Type>();
    case TypeId::kLargeUtf8:
      return f.template operator()<LargeUtf8Type>();
    case TypeId::kBinary:
      return f.template operator()<BinaryType>();
    case TypeId::kLargeBinary:
      return f.template operator()<LargeBinaryType>();
    case TypeId::kFixedSizeBinary:
      return f.template operator()<FixedSizeBinaryType>();
    case TypeId::kDate32:
      return f.template operator()<Date32Type>();
    case TypeId::kDate64:
      return f.template operator()<Date64Type>();
    case TypeId::kTime32:
      return f.template operator()<Time32Type>();
    case TypeId::kTime64:
      return f.template operator()<Time64Type>();
    case TypeId::kTimestamp:
      return f.template operator()<TimestampType>();
    case TypeId::kDuration:
      return f.template operator()<DurationType>();
    case TypeId::kInterval:
      // Interval is the one id that needs a second choice, by unit. The default covers
      // MonthDayNano, and since every path returns, control cannot run on into the Decimal128
      // case.
      switch (type.interval_unit()) {
        case IntervalUnit::kYearMonth:
          return f.template operator()<IntervalYearMonthType>();
        case IntervalUnit::kDayTime:
          return f.template operator()<IntervalDayTimeType>();
        default:
          return f.template operator()<IntervalMonthDayNanoType>();
      }
    case TypeId::kDecimal128:
      return f.template operator()<Decimal128Type>();
    case TypeId::kDecimal256:
      return f.template operator()<Decimal256Type>();
    case TypeId::kList:
      return f.template operator()<ListType>();
    case TypeId::kLargeList:
      return f.template operator()<LargeListType>();
    case TypeId::kFixedSizeList:
      return f.template operator()<FixedSizeListType>();
    case TypeId::kStruct:
      return f.template operator()<StructType>();
    case TypeId::kMap:
      return f.template operator()<MapType>();
    case TypeId::kDictionary:
      return f.template operator()<DictionaryType>();
    case TypeId::kUtf8View:
      return f.template operator()<Utf8ViewType>();
    case TypeId::kBinaryView:
      return f.template operator()<BinaryViewType>();
    case TypeId::kListView:
      return f.template operator()<ListViewType>();
    case TypeId::kLargeListView:
      return f.template operator()<LargeListViewType>();
    case TypeId::kUnion:
      return f.template operator()<UnionType>();
    case TypeId::kRunEndEncoded:
      return f.template operator()<RunEndEncodedType>();
    case TypeId::kDecimal32:
      return f.template operator()<Decimal32Type>();
    case TypeId::kDecimal64:
      return f.template operator()<Decimal64Type>();
  }
  // Needed so that every path returns a value. With no default in the outer switch, compilers can
  // still warn when a new TypeId has no case.
  return f.template operator()<NullType>();  // unreachable for valid ids
}

// Calls f.template operator()<Traits>() only for fixed-width value kinds; returns whether it did.
template <class F>
bool visit_primitive(const DataType& type, F&& f) {
  // Wraps f so that both outcomes return bool, which gives visit_type() the single return type it
  // needs. Whatever f itself returns is dropped.
  return visit_type(type, [&]<class T>() {
    // if constexpr discards the call for other kinds, so f has to compile only for classes with a
    // c_type. Int32 calls f and gives true; Utf8 gives false and f is not touched.
    if constexpr (PrimitiveTraits<T>) {
      f.template operator()<T>();
      return true;
    } else {
      return false;
    }
  });
}

// Calls f.template operator()<c_type>() for the 8 integer types (dictionary keys, indices).
template <class F>
bool visit_integer(TypeId id, F&& f) {
  // Takes an id and passes the C type, not a traits class; IntegerTraits maps back when the class
  // is needed. Kinds that merely store integers, such as Date32 or Timestamp, are not accepted.
  switch (id) {
    case TypeId::kInt8:
      f.template operator()<int8_t>();
      return true;
    case TypeId::kInt16:
      f.template operator()<int16_t>();
      return true;
    case TypeId::kInt32:
      f.template operator()<int32_t>();
      return true;
    case TypeId::kInt64:
      f.template operator()<int64_t>();
      return true;
    case TypeId::kUInt8:
      f.template operator()<uint8_t>();
      return true;
    case TypeId::kUInt16:
      f.template operator()<uint16_t>();
      return true;
    case TypeId::kUInt32:
      f.template operator()<uint32_t>();
      return true;
    case TypeId::kUInt64:
      f.template operator()<uint64_t>();
      return true;
    // f has not run here, so anything it was meant to set is unchanged; callers need the returned
    // value to notice a non-integer id.
    default:
      return false;
  }
}

}  // namespace arrow
