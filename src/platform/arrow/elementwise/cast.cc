/*
 * Converts arrays and scalars from one Arrow type to another. Both public cast overloads go
 * through cast_impl, which asks can_cast first and then picks a conversion by type family, so the
 * helpers rely on can_cast having ruled out other pairs. Nested and dictionary types call
 * cast_impl again for their children, values or keys. Where a single value can't be converted, the
 * helpers here write null if the options are safe and otherwise fail; dictionary keys are the
 * exception and are always cast strictly. Numeric and text conversions are delegated to the ew
 * helpers.
 */
#include "platform/arrow/elementwise/cast.h"

#include <fmt/format.h>

#include <string>
#include <unordered_map>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/selection.h"
#include "platform/arrow/elementwise/cast_internal.h"
#include "platform/arrow/type_traits.h"
#include "platform/arrow/utf8.h"

namespace arrow::compute {

namespace ew {

// Builds the error for one bad row, with i counted from the start of the slice. Types that Scalar
// can't represent fall back to printing a one-row slice. Strings are quoted so that blanks at
// either end show up in the message.
ArrowError unconvertible_value(const Array& in, int64_t i, const DataType& to) {
  std::string text = "?";
  if (auto s = Scalar::from_array(in, i)) {
    text = s->to_string();
    if (in.type().is_string()) text = "\"" + text + "\"";
  } else {
    text = in.slice(i, 1)->to_string();
  }
  return ArrowError::cast(fmt::format("Can't cast value {} of type {} to {}", text,
                                      in.type().to_string(), to.to_string()));
}

}  // namespace ew

namespace {

ArrowError unsupported(const DataType& from, const DataType& to) {
  return ArrowError::cast(
      fmt::format("Casting from {} to {} not supported", from.to_string(), to.to_string()));
}

bool is_binary(const DataType& t) {
  return t.id() == TypeId::kBinary || t.id() == TypeId::kLargeBinary;
}
bool is_list(const DataType& t) {
  return t.id() == TypeId::kList || t.id() == TypeId::kLargeList ||
         t.id() == TypeId::kFixedSizeList;
}
// Temporal kinds stored as one integer per slot.
bool is_integer_temporal(const DataType& t) {
  switch (t.id()) {
    case TypeId::kDate32:
    case TypeId::kDate64:
    case TypeId::kTime32:
    case TypeId::kTime64:
    case TypeId::kTimestamp:
    case TypeId::kDuration:
      return true;
    case TypeId::kInterval:
      return t.interval_unit() == IntervalUnit::kYearMonth;
    default:
      return false;
  }
}
// Picks the integer type with the same slot width, so a temporal array can be relabelled to it and
// back without touching its values. Call it only for types that pass is_integer_temporal.
DataType physical_integer(const DataType& t) {
  return t.value_byte_width() == 4 ? DataType::int32() : DataType::int64();
}
// Value kinds a dictionary can be built over.
bool is_encodable(const DataType& t) {
  return t.is_binary_like() || t.id() == TypeId::kFixedSizeBinary ||
         t.value_byte_width().has_value() || t.id() == TypeId::kBoolean;
}

bool can_cast_temporal(const DataType& from, const DataType& to) {
  const TypeId f = from.id(), t = to.id();
  switch (f) {
    case TypeId::kTimestamp:
      return t == TypeId::kTimestamp || t == TypeId::kDate32 || t == TypeId::kDate64;
    case TypeId::kDate32:
    case TypeId::kDate64:
      return t == TypeId::kDate32 || t == TypeId::kDate64 || t == TypeId::kTimestamp;
    case TypeId::kTime32:
    case TypeId::kTime64:
      return t == TypeId::kTime32 || t == TypeId::kTime64;
    case TypeId::kDuration:
      return t == TypeId::kDuration;
    default:
      return false;
  }
}

}  // namespace

// Decides by type alone, so a true result still allows single values to fail. cast_impl uses it as
// its gate and has no final error branch: a pair accepted here without a matching branch there
// would end up in cast_struct.
bool can_cast(const DataType& from, const DataType& to) {
  if (from == to) return true;
  if (!from.is_supported() || !to.is_supported()) return false;
  if (from.is_null()) return true;
  // Dictionaries are settled before the other families because they are judged by their value
  // type. Recursion then applies the ordinary rules to the values.
  if (from.is_dictionary()) {
    if (to.is_dictionary()) {
      return to.dictionary_key_type().is_integer() &&
             can_cast(from.dictionary_value_type(), to.dictionary_value_type());
    }
    return can_cast(from.dictionary_value_type(), to);
  }
  if (to.is_dictionary()) {
    return to.dictionary_key_type().is_integer() && is_encodable(to.dictionary_value_type()) &&
           can_cast(from, to.dictionary_value_type());
  }
  if (ew::is_numeric_like(from) && ew::is_numeric_like(to)) return true;
  if ((is_integer_temporal(from) && to.is_integer()) ||
      (from.is_integer() && is_integer_temporal(to))) {
    return true;
  }
  // This returns outright, so a pair such as Timestamp to Time32 is refused here and never reaches
  // the text or nested rules.
  if (from.is_temporal() && to.is_temporal()) return can_cast_temporal(from, to);
  if (from.is_binary_like() && to.is_binary_like()) return true;
  if (from.id() == TypeId::kFixedSizeBinary) return is_binary(to);
  if (to.id() == TypeId::kFixedSizeBinary) return is_binary(from);
  if (from.is_string() && ew::can_parse_to(to)) return true;
  if (to.is_string() && ew::can_format_from(from)) return true;
  if (is_list(from) && is_list(to)) return can_cast(from.value_type(), to.value_type());
  if (from.id() == TypeId::kStruct && to.id() == TypeId::kStruct) {
    // Struct fields pair up by position and names are not compared, which is also how cast_struct
    // walks them.
    if (from.num_fields() != to.num_fields()) return false;
    for (int i = 0; i < from.num_fields(); ++i) {
      if (!can_cast(from.field(i).type(), to.field(i).type())) return false;
    }
    return true;
  }
  return false;
}

namespace {

// Declared early because the list, struct and dictionary helpers below recurse into it.
Result<ArrayRef> cast_impl(const ArrayRef& in, const DataType& to, const CastOptions& o);

// take() that leaves empty index arrays alone (a builder's empty array has no values buffer).
Result<ArrayRef> take_rows(const Array& values, const Array& indices) {
  // The empty slice keeps the type of values, so callers still get an array they can cast or use
  // as a dictionary.
  if (indices.length() == 0) return values.slice(0, 0);
  return take(values, indices);
}

// ---- Temporal -------------------------------------------------------------------------------

int unit_rank(TimeUnit u) { return static_cast<int>(u); }

// Count of `from` units to `to` units: exact multiply (nullopt on overflow) or truncating divide.
std::optional<int64_t> convert_unit(int64_t v, TimeUnit from, TimeUnit to) {
  // Seconds to milliseconds has pf = 1 and pt = 1000, so 5 becomes 5 * 1000. The other way divides
  // by 1000, and -1500 ms becomes -1 s because integer division drops the fraction toward zero.
  const int64_t pf = ew::units_per_second(from), pt = ew::units_per_second(to);
  if (pt >= pf) {
    int64_t r;
    if (__builtin_mul_overflow(v, pt / pf, &r)) return std::nullopt;
    return r;
  }
  return v / (pf / pt);
}

// Rounds toward negative infinity, which plain division does not. Timestamps before 1970 need it:
// for second -1 and 86400 per day, a / b is 0 with a remainder, the signs differ, and the result
// is day -1. b must not be zero.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Widens each slot to int64 so that f does its arithmetic in one type, then narrows to Out. An
// empty result from f and a value outside Out both become nullopt, and ew::map_values deals with
// that row according to o.
template <class In, class Out, class F>
Result<ArrayRef> map_ints(const Array& in, const DataType& to, const CastOptions& o, F&& f) {
  const In* v = in.data()->values<In>(1);
  return ew::map_values<Out>(in, to, o, [&](int64_t i) -> std::optional<Out> {
    std::optional<int64_t> r = f(static_cast<int64_t>(v[i]));
    if (!r || !std::in_range<Out>(*r)) return std::nullopt;
    return static_cast<Out>(*r);
  });
}

// Selects the slot widths at run time so each rule in cast_temporal is written once, as a function
// on int64. A type that isn't 4 bytes wide is read or written as 8 bytes, so only the integer
// temporal types belong here.
template <class F>
Result<ArrayRef> map_temporal(const Array& in, const DataType& to, const CastOptions& o, F&& f) {
  const bool in32 = in.type().value_byte_width() == 4, out32 = to.value_byte_width() == 4;
  if (in32 && out32) return map_ints<int32_t, int32_t>(in, to, o, f);
  if (in32) return map_ints<int32_t, int64_t>(in, to, o, f);
  if (out32) return map_ints<int64_t, int32_t>(in, to, o, f);
  return map_ints<int64_t, int64_t>(in, to, o, f);
}

constexpr int64_t kMillisPerDay = 86'400'000;

// Handles pairs that can_cast_temporal accepts. The date and timestamp pairs come first because
// they change the meaning of the count; what is left differs at most in unit or width.
Result<ArrayRef> cast_temporal(const Array& in, const DataType& to, const CastOptions& o) {
  const DataType& from = in.type();
  const TypeId f = from.id(), t = to.id();
  auto day_units = [](TimeUnit u) { return ew::units_per_second(u) * 86400; };
  if (f == TypeId::kTimestamp && t == TypeId::kDate32) {
    const int64_t per = day_units(from.time_unit());
    // Flooring puts every instant of a day on the same day number, on both sides of the epoch.
    return map_temporal(in, to, o, [&](int64_t v) { return floor_div(v, per); });
  }
  if (f == TypeId::kTimestamp && t == TypeId::kDate64) {
    const int64_t per = day_units(from.time_unit());
    return map_temporal(in, to, o, [&](int64_t v) { return floor_div(v, per) * kMillisPerDay; });
  }
  if (f == TypeId::kDate32 && t == TypeId::kTimestamp) {
    const int64_t per = day_units(to.time_unit());
    return map_temporal(in, to, o, [&](int64_t v) -> std::optional<int64_t> {
      int64_t r;
      // Fine units run out of range quickly: at nanoseconds a day is 86,400,000,000,000 units, so
      // day 106,751 still fits in int64 and day 106,752 does not.
      if (__builtin_mul_overflow(v, per, &r)) return std::nullopt;
      return r;
    });
  }
  if (f == TypeId::kDate64 && t == TypeId::kTimestamp) {
    return map_temporal(in, to, o, [&](int64_t v) {
      return convert_unit(v, TimeUnit::kMillisecond, to.time_unit());
    });
  }
  if (f == TypeId::kDate32 && t == TypeId::kDate64) {
    // No overflow check is needed: the largest 32-bit day count times 86,400,000 is about 1.9e17,
    // well inside int64.
    return map_temporal(in, to, o, [](int64_t v) { return v * kMillisPerDay; });
  }
  if (f == TypeId::kDate64 && t == TypeId::kDate32) {
    return map_temporal(in, to, o, [](int64_t v) { return v / kMillisPerDay; });
  }
  // Same family, other unit (Timestamp, Time32/64, Duration).
  if (unit_rank(from.time_unit()) == unit_rank(to.time_unit()) &&
      from.value_byte_width() == to.value_byte_width()) {
    // Equal unit and equal width mean the stored integers are already right, so only the type
    // changes.
    return ew::relabel(in, to);
  }
  return map_temporal(in, to, o,
                      [&](int64_t v) { return convert_unit(v, from.time_unit(), to.time_unit()); });
}

// ---- Binary and strings ---------------------------------------------------------------------

template <class TI, class TO>
Result<ArrayRef> binary_to_binary(const Array& in_array, const DataType& to, const CastOptions& o) {
  const auto& in = in_array.as<BaseBinaryArray<TI>>();
  // Strings are already valid UTF-8, so the check is paid for only when raw bytes become a string
  // type.
  const bool check_utf8 = TO::kIsUtf8 && !TI::kIsUtf8;
  // Taking the difference of the outer offsets sizes the builder for the bytes of this slice
  // rather than the whole parent. An empty array is handled first, so its offsets are not read.
  const int64_t bytes = in.length() == 0 ? 0 : in.value_offset(in.length()) - in.value_offset(0);
  BaseBinaryBuilder<TO> b(in.length(), bytes);
  for (int64_t i = 0; i < in.length(); ++i) {
    if (in.is_null(i)) {
      b.append_null();
      continue;
    }
    std::string_view v = in.value(i);
    // A bad byte sequence spoils the whole row; nothing is replaced or cut out of the value.
    if (check_utf8 && !validate_utf8(v)) {
      if (!o.safe) return fail(ew::unconvertible_value(in, i, to));
      b.append_null();
    } else {
      b.append(v);
    }
  }
  return b.finish();
}

// Turns a run-time type id into a template argument for f. Anything outside the first three cases
// is treated as LargeBinary, so the caller must pass one of the four variable-length types.
template <class F>
Result<ArrayRef> visit_binary(const DataType& t, F&& f) {
  switch (t.id()) {
    case TypeId::kUtf8:
      return f.template operator()<Utf8Type>();
    case TypeId::kLargeUtf8:
      return f.template operator()<LargeUtf8Type>();
    case TypeId::kBinary:
      return f.template operator()<BinaryType>();
    default:
      return f.template operator()<LargeBinaryType>();
  }
}

Result<ArrayRef> cast_binary(const Array& in, const DataType& to, const CastOptions& o) {
  const DataType& from = in.type();
  // can_cast allows only Binary and LargeBinary as targets here, so no UTF-8 check is needed and
  // no value can fail.
  if (from.id() == TypeId::kFixedSizeBinary) {
    const auto& fsb = in.as<FixedSizeBinaryArray>();
    return visit_binary(to, [&]<class TO>() -> Result<ArrayRef> {
      BaseBinaryBuilder<TO> b(in.length());
      for (int64_t i = 0; i < in.length(); ++i) {
        if (in.is_null(i)) {
          b.append_null();
        } else {
          b.append(fsb.value(i));
        }
      }
      return b.finish();
    });
  }
  if (to.id() == TypeId::kFixedSizeBinary) {
    return visit_binary(from, [&]<class TI>() -> Result<ArrayRef> {
      const auto& src = in.as<BaseBinaryArray<TI>>();
      FixedSizeBinaryBuilder b(to.byte_width(), in.length());
      for (int64_t i = 0; i < in.length(); ++i) {
        if (in.is_null(i)) {
          b.append_null();
        } else if (std::string_view v = src.value(i);
                   static_cast<int64_t>(v.size()) == to.byte_width()) {
          // The length was compared with the target width just above, which is what makes the
          // unchecked append valid. Shorter values are not padded and longer ones are not cut.
          b.append_unchecked(reinterpret_cast<const uint8_t*>(v.data()));
        } else if (o.safe) {
          b.append_null();
        } else {
          return fail(ew::unconvertible_value(in, i, to));
        }
      }
      return b.finish();
    });
  }
  // Two nested visits choose one of the sixteen source and target combinations, since offset width
  // and UTF-8 rules may differ on each side.
  return visit_binary(from, [&]<class TI>() {
    return visit_binary(to, [&]<class TO>() { return binary_to_binary<TI, TO>(in, to, o); });
  });
}

// ---- Lists and structs ----------------------------------------------------------------------

struct ListSlots {
  ArrayRef values;              // the input's element values that the slots cover
  std::vector<int64_t> starts;  // per slot, into `values`; one extra entry: the end
  bool fixed = false;           // input was a fixed-size list
};

// Gives the three list layouts one shape for cast_list: start positions counted from 0 and just
// the values they cover. For offsets 1, 3, 4 the base is 1, so starts become 0, 2, 3 and values is
// the slice of 3 elements from position 1.
ListSlots list_slots(const Array& in) {
  ListSlots s;
  const int64_t n = in.length();
  s.starts.resize(static_cast<size_t>(n + 1));
  auto fill = [&](const auto& list) {
    // Empty input is answered without reading the offsets. The single 0 keeps starts.back() usable
    // for the callers.
    if (n == 0) {
      s.starts = {0};
      s.values = list.values()->slice(0, 0);
      return;
    }
    const int64_t base = list.value_offset(0);
    for (int64_t i = 0; i <= n; ++i) {
      s.starts[static_cast<size_t>(i)] = static_cast<int64_t>(list.raw_value_offsets()[i]) - base;
    }
    s.values = list.values()->slice(base, s.starts.back());
  };
  switch (in.type_id()) {
    case TypeId::kList:
      fill(in.as<ListArray>());
      break;
    case TypeId::kLargeList:
      fill(in.as<LargeListArray>());
      break;
    default: {
      const auto& fsl = in.as<FixedSizeListArray>();
      const int64_t size = fsl.list_size();
      for (int64_t i = 0; i <= n; ++i) s.starts[static_cast<size_t>(i)] = i * size;
      // Fixed-size lists have no offsets, so the slice offset is scaled by hand: list size 2,
      // offset 1 and n = 2 take 4 elements from position 2.
      s.values = fsl.values()->slice(fsl.offset() * size, n * size);
      s.fixed = true;
    }
  }
  return s;
}

// The bitmap is read from bit 0, so a caller with a sliced array must pass validity that is
// already rebased. A missing buffer means there are no nulls.
std::optional<NullBuffer> nulls_of(const BufferRef& validity, int64_t length) {
  if (!validity) return std::nullopt;
  return NullBuffer::make(validity, 0, length);
}

// Casts the elements first, then rebuilds the list structure around them. The element cast keeps
// length and order, so the starts computed before it still point at the right elements.
Result<ArrayRef> cast_list(const Array& in, const DataType& to, const CastOptions& o) {
  ListSlots s = list_slots(in);
  const int64_t n = in.length();
  TRY_ASSIGN(ArrayRef values, cast_impl(s.values, to.value_type(), o));
  const Field& item = to.value_field();
  if (to.id() != TypeId::kFixedSizeList) {
    auto build = [&]<class T>() -> Result<ArrayRef> {
      using Off = typename T::offset_type;
      // The last start is the largest offset, so checking it covers them all. This matters when a
      // LargeList with more than 2,147,483,647 elements is cast to List.
      if (s.starts.back() > std::numeric_limits<Off>::max()) {
        return fail(
            ArrowError::cast(fmt::format("Cannot cast {} to {}: {} elements overflow the "
                                         "offsets",
                                         in.type().to_string(), to.to_string(), s.starts.back())));
      }
      TypedBufferBuilder<Off> offsets(n + 1);
      for (int64_t v : s.starts) offsets.append(static_cast<Off>(v));
      TRY_ASSIGN(auto list, BaseListArray<T>::make(item, offsets.finish(), values,
                                                   nulls_of(ew::validity_of(in), n)));
      return ArrayRef(list);
    };
    if (to.id() == TypeId::kList) return build.template operator()<ListType>();
    return build.template operator()<LargeListType>();
  }
  const int32_t size = to.list_size();
  BufferRef validity = ew::validity_of(in);
  bool contiguous = true;
  // The values can be reused as they are only if each slot has exactly size elements at position i
  // * size. Null slots count too: with size 2, starts 0, 2, 2, 4 fail at slot 1, which is empty.
  for (int64_t i = 0; i < n && contiguous; ++i) {
    contiguous = s.starts[static_cast<size_t>(i)] == i * size &&
                 s.starts[static_cast<size_t>(i + 1)] - s.starts[static_cast<size_t>(i)] == size;
  }
  if (!contiguous) {
    // Gather each slot's elements; a slot of the wrong length becomes a null list.
    BooleanBufferBuilder valid(n);
    UInt64Builder indices(n * size);
    for (int64_t i = 0; i < n; ++i) {
      const int64_t start = s.starts[static_cast<size_t>(i)];
      const int64_t len = s.starts[static_cast<size_t>(i + 1)] - start;
      bool ok = in.is_valid(i);
      if (ok && len != size) {
        if (!o.safe) {
          return fail(ArrowError::cast(
              fmt::format("Can't cast a list of length {} of type {} to {}: the sizes differ", len,
                          in.type().to_string(), to.to_string())));
        }
        ok = false;
      }
      valid.append(ok);
      if (ok) {
        // Starts 0, 2, 2, 4 with size 2 and slot 1 null give the indices 0, 1, null, null, 2, 3.
        for (int64_t k = 0; k < size; ++k) indices.append(static_cast<uint64_t>(start + k));
      } else {
        // A fixed-size list needs size elements even under a null slot, otherwise every later slot
        // would shift.
        indices.append_nulls(size);
      }
    }
    TRY_ASSIGN(values, take_rows(*values, *indices.finish_typed()));
    // Replaces the input validity, because slots of the wrong length may have become null as well.
    // With every slot valid the bitmap is dropped.
    validity = valid.count_set() == n ? nullptr : valid.finish();
  }
  TRY_ASSIGN(auto fsl, FixedSizeListArray::make(item, size, values, n, nulls_of(validity, n)));
  return ArrayRef(fsl);
}

// Casts each child by position and takes field names from the target type. can_cast has already
// required equal field counts, so to.field(i) exists. The length is passed on explicitly, which
// also covers a struct with no fields.
Result<ArrayRef> cast_struct(const Array& in, const DataType& to, const CastOptions& o) {
  const auto& st = in.as<StructArray>();
  std::vector<ArrayRef> children;
  for (int i = 0; i < st.num_fields(); ++i) {
    TRY_ASSIGN(ArrayRef c, cast_impl(st.field(i), to.field(i).type(), o));
    children.push_back(std::move(c));
  }
  TRY_ASSIGN(auto out, StructArray::make(to.fields(), std::move(children), in.length(),
                                         nulls_of(ew::validity_of(in), in.length())));
  return ArrayRef(out);
}

// ---- Dictionaries ---------------------------------------------------------------------------

// Keys never become null: a key that does not fit the new key type is an error.
Result<ArrayRef> cast_keys(const ArrayRef& keys, const DataType& key_type) {
  // Strict options are used whatever the caller asked for: a safe cast would turn an oversized key
  // into null and silently lose the row's value. Every failure is reported as key overflow.
  auto r = cast_impl(keys, key_type, CastOptions::strict());
  if (!r) return fail(ArrowError::dictionary_key_overflow());
  return r;
}

// Builds a dictionary in order of first appearance. The input ["b", "a", null, "b"] gives keys 0,
// 1, null, 0 and the dictionary ["b", "a"]; nulls live in the keys and never enter the dictionary.
Result<ArrayRef> encode_dictionary(const ArrayRef& in, const DataType& to, const CastOptions& o) {
  // Casting before encoding means values that become equal share a key: 1100 ms and 1900 ms both
  // turn into 1 s and get one entry.
  TRY_ASSIGN(ArrayRef values, cast_impl(in, to.dictionary_value_type(), o));
  const Array& v = *values;
  const int64_t n = v.length();
  const int32_t width = v.type().bit_width() > 1 ? v.type().bit_width() / 8 : 0;
  // Two rows are the same entry when these bytes match. For floating point that is bit equality,
  // so 0.0 and -0.0 stay separate entries.
  auto bytes_of = [&](int64_t i) -> std::string_view {
    switch (v.type_id()) {
      case TypeId::kUtf8:
        return v.as<StringArray>().value(i);
      case TypeId::kLargeUtf8:
        return v.as<LargeStringArray>().value(i);
      case TypeId::kBinary:
        return v.as<BinaryArray>().value(i);
      case TypeId::kLargeBinary:
        return v.as<LargeBinaryArray>().value(i);
      case TypeId::kFixedSizeBinary:
        return v.as<FixedSizeBinaryArray>().value(i);
      case TypeId::kBoolean:
        return v.as<BooleanArray>().value(i) ? "\1" : std::string_view("\0", 1);
      default: {
        // raw_buffer starts at the parent's first slot, so the slice offset is added by hand.
        const auto* p = v.data()->raw_buffer<uint8_t>(1) + (v.offset() + i) * width;
        return {reinterpret_cast<const char*>(p), static_cast<size_t>(width)};
      }
    }
  };
  // The map keys are views into the buffers of v or into string literals, so values has to stay
  // alive as long as the map is used.
  std::unordered_map<std::string_view, int64_t> seen;
  Int64Builder keys(n);
  UInt64Builder firsts;
  for (int64_t i = 0; i < n; ++i) {
    if (v.is_null(i)) {
      keys.append_null();
      continue;
    }
    // The map size before insertion is the next free key, so keys run 0, 1, 2 without gaps. For a
    // value already seen, try_emplace changes nothing and returns the existing key.
    auto [it, added] = seen.try_emplace(bytes_of(i), static_cast<int64_t>(seen.size()));
    if (added) firsts.append(static_cast<uint64_t>(i));
    keys.append(it->second);
  }
  TRY_ASSIGN(ArrayRef dictionary, take_rows(v, *firsts.finish_typed()));
  // Keys are counted in int64 and narrowed only now, when the number of entries is known. An Int8
  // key type holds keys up to 127, so 128 distinct values fit and 129 give the overflow error.
  TRY_ASSIGN(ArrayRef typed_keys, cast_keys(keys.finish_typed(), to.dictionary_key_type()));
  TRY_ASSIGN(auto out, DictionaryArray::make(to, typed_keys, dictionary));
  return ArrayRef(out);
}

Result<ArrayRef> cast_dictionary(const ArrayRef& in, const DataType& to, const CastOptions& o) {
  const auto& dict = in->as<DictionaryArray>();
  // Between dictionary types the keys and the values are cast separately, so each distinct value
  // is converted once and the rows are not decoded.
  if (to.is_dictionary()) {
    TRY_ASSIGN(ArrayRef keys, cast_keys(dict.indices(), to.dictionary_key_type()));
    TRY_ASSIGN(ArrayRef values, cast_impl(dict.dictionary(), to.dictionary_value_type(), o));
    TRY_ASSIGN(auto out, DictionaryArray::make(to, keys, values));
    return ArrayRef(out);
  }
  // For a plain target the rows are decoded first and then cast, so a dictionary entry that no key
  // refers to can't cause a failure.
  TRY_ASSIGN(ArrayRef decoded, take_rows(*dict.dictionary(), *dict.indices()));
  return cast_impl(decoded, to, o);
}

// The order of the branches matters. Null and dictionary inputs must go before the family tests,
// and binary pairs before the text branches, so that string to string never reaches the text
// parser.
Result<ArrayRef> cast_impl(const ArrayRef& in, const DataType& to, const CastOptions& o) {
  const DataType& from = in->type();
  // Equal types return the input itself, with no copy of the array.
  if (from == to) return in;
  if (!can_cast(from, to)) return fail(unsupported(from, to));
  if (from.is_null()) return new_null_array(to, in->length());
  if (from.is_dictionary()) return cast_dictionary(in, to, o);
  if (to.is_dictionary()) return encode_dictionary(in, to, o);
  if (ew::is_numeric_like(from) && ew::is_numeric_like(to)) return ew::cast_numeric(*in, to, o);
  if (is_integer_temporal(from) && to.is_integer()) {
    // Treating the slots as plain integers first lets the numeric cast apply its own range
    // handling to the target type.
    return ew::cast_numeric(*ew::relabel(*in, physical_integer(from)), to, o);
  }
  if (from.is_integer() && is_integer_temporal(to)) {
    // The numeric cast goes to the integer of the target's width, so the relabel after it never
    // changes the slot size. Numbers are taken as counts in the target's unit.
    TRY_ASSIGN(ArrayRef r, ew::cast_numeric(*in, physical_integer(to), o));
    return ew::relabel(*r, to);
  }
  if (from.is_temporal() && to.is_temporal()) return cast_temporal(*in, to, o);
  if ((from.is_binary_like() || from.id() == TypeId::kFixedSizeBinary) &&
      (to.is_binary_like() || to.id() == TypeId::kFixedSizeBinary)) {
    return cast_binary(*in, to, o);
  }
  if (from.is_string()) return ew::cast_from_text(*in, to, o);
  if (to.is_string()) return ew::cast_to_text(*in, to, o);
  if (is_list(from)) return cast_list(*in, to, o);
  // Only struct pairs are left once can_cast has accepted the types and the branches above have
  // returned.
  return cast_struct(*in, to, o);
}

}  // namespace

Result<ArrayRef> cast(const ArrayRef& array, const DataType& to, const CastOptions& options) {
  return cast_impl(array, to, options);
}

// Goes through a one-row array so that scalars follow exactly the same rules as arrays, including
// null or error for a value that can't be converted.
Result<Scalar> cast(const Scalar& scalar, const DataType& to, const CastOptions& options) {
  TRY_ASSIGN(ArrayRef one, scalar.to_array());
  TRY_ASSIGN(ArrayRef r, cast_impl(one, to, options));
  return Scalar::from_array(*r, 0);
}

}  // namespace arrow::compute
