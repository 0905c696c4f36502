/*
 * Supplies arrays for tests: hand-built view arrays, a broad set of typed samples, and copies of
 * an array under another type. The samples come from the typed array factories or, for nested
 * types, from builders filled child first and then closed row by row. make_view_array and
 * with_type assemble ArrayData unchecked, so their callers answer for a type that suits the
 * buffers.
 */
#include "platform/arrow/test_util.h"

#include <cassert>
#include <cstring>
#include <functional>

#include "platform/arrow/builder.h"

namespace arrow::testing {
namespace {

using namespace std::string_view_literals;

// For input known to be valid, since the error is asserted away rather than returned. The result
// is taken by value so that the array can be moved out of it.
ArrayRef must(Result<ArrayRef> r) {
  assert(r.has_value());
  return std::move(*r);
}

// T has to be named at the call because it cannot be deduced from T::c_type. `type` is given for
// types with parameters such as a unit, time zone or scale, which T alone does not settle.
template <class T>
ArrayRef primitive(std::vector<std::optional<typename T::c_type>> values,
                   std::optional<DataType> type = std::nullopt) {
  return PrimitiveArray<T>::from(values, std::move(type));
}

}  // namespace

// Writes one 16-byte view per value: a 4-byte length, then either the bytes themselves or a 4-byte
// prefix, a buffer index and an offset. A 5-byte value fills bytes 4 to 8 and leaves the rest
// zero; a 20-byte value keeps its first 4 bytes in the view and goes whole into the data buffer.
ArrayRef make_view_array(const DataType& type,
                         const std::vector<std::optional<std::string_view>>& values) {
  MutableBuffer views, data;
  BooleanBufferBuilder valid;
  int64_t nulls = 0;
  for (const auto& v : values) {
    // Zeroed for every value, so unused inline bytes are zero and a null slot reads as length 0.
    uint8_t view[16] = {};
    if (v) {
      const auto len = static_cast<int32_t>(v->size());
      std::memcpy(view, &len, 4);
      // Twelve bytes are what remains of the 16 after the length.
      if (len <= 12) {
        std::memcpy(view + 4, v->data(), v->size());
      } else {
        // The offset is taken before the append, so it marks where this value will start. There is
        // a single data buffer, hence index 0, and with 32-bit offsets the long values together
        // must stay below 2 GiB.
        const int32_t index = 0, offset = static_cast<int32_t>(data.size());
        std::memcpy(view + 4, v->data(), 4);
        std::memcpy(view + 8, &index, 4);
        std::memcpy(view + 12, &offset, 4);
        data.append(v->data(), len);
      }
    }
    // Nulls get a view too, which keeps value i at byte 16 * i.
    views.append(view, 16);
    valid.append(v.has_value());
    nulls += !v.has_value();
  }
  // Without nulls the validity bitmap is left out altogether.
  return make_array(ArrayData::make_unchecked(
      type, static_cast<int64_t>(values.size()),
      {nulls ? valid.finish() : nullptr, views.finish(), data.finish()}, {}, nullptr, 0, nulls));
}

// Arrays of six or seven elements, labelled with their type's text. Apart from the all-null first
// one they mix valid and null slots, and many add limits, negatives or empty values. Tests that
// rely on positions or lengths depend on these literals.
std::vector<NamedArray> sample_arrays() {
  std::vector<NamedArray> out;
  // Braced initializers are evaluated left to right, so the type is read before the pointer is
  // moved away.
  auto add = [&](ArrayRef a) { out.push_back({a->type().to_string(), std::move(a)}); };

  add(NullArray::make(6));
  add(BooleanArray::from({true, false, std::nullopt, true, true, false, false}));
  add(primitive<Int8Type>({1, -2, std::nullopt, 127, -128, 0}));
  add(primitive<Int16Type>({1, -2, std::nullopt, 32767, -32768, 0}));
  add(primitive<Int32Type>({1, -2, std::nullopt, 2147483647, 5, 0, 9}));
  add(primitive<Int64Type>({1, -2, std::nullopt, INT64_MAX, INT64_MIN, 0}));
  add(primitive<UInt8Type>({1, 2, std::nullopt, 255, 0, 7}));
  add(primitive<UInt16Type>({1, 2, std::nullopt, 65535, 0, 7}));
  add(primitive<UInt32Type>({1, 2, std::nullopt, 4294967295u, 0, 7}));
  add(primitive<UInt64Type>({1, 2, std::nullopt, UINT64_MAX, 0, 7}));
  add(primitive<Float16Type>({Float16::from_float(1.5f), Float16::from_float(-2.0f), std::nullopt,
                              Float16::from_float(65504.0f), Float16::from_bits(0x7E00),
                              Float16::from_float(0.0f)}));
  // 0.0 and -0.0 compare equal but differ in their bits, which matters to code that compares or
  // hashes raw bytes.
  add(primitive<Float32Type>({1.5f, -2.25f, std::nullopt, 3.0e38f, 0.0f, -0.0f}));
  add(primitive<Float64Type>({1.5, -2.25, std::nullopt, 1e300, 0.0, 7.0}));
  add(primitive<Date32Type>({0, 19000, std::nullopt, -1, 1, 2}));
  add(primitive<Date64Type>({0, 86400000, std::nullopt, -86400000, 1, 2}));
  // The time samples include the last tick of a day in their own unit, for seconds 24 * 3600 - 1 =
  // 86399.
  add(primitive<Time32Type>({0, 1000, std::nullopt, 86399, 1, 2},
                            DataType::time32(TimeUnit::kSecond)));
  add(primitive<Time32Type>({0, 1000, std::nullopt, 86399999, 1, 2},
                            DataType::time32(TimeUnit::kMillisecond)));
  add(primitive<Time64Type>({0, 1000, std::nullopt, 86399999999, 1, 2},
                            DataType::time64(TimeUnit::kMicrosecond)));
  add(primitive<Time64Type>({0, 1000, std::nullopt, 86399999999999, 1, 2},
                            DataType::time64(TimeUnit::kNanosecond)));
  for (TimeUnit u :
       {TimeUnit::kSecond, TimeUnit::kMillisecond, TimeUnit::kMicrosecond, TimeUnit::kNanosecond}) {
    add(primitive<TimestampType>({0, 1700000000, std::nullopt, -5, 1, 2}, DataType::timestamp(u)));
    add(primitive<DurationType>({0, 60, std::nullopt, -5, 1, 2}, DataType::duration(u)));
  }
  add(primitive<TimestampType>({0, 1, std::nullopt, 2, 3, 4},
                               DataType::timestamp(TimeUnit::kMicrosecond, "UTC")));
  add(primitive<IntervalYearMonthType>({0, 12, std::nullopt, -1, 1, 2},
                                       DataType::interval(IntervalUnit::kYearMonth)));
  add(primitive<IntervalDayTimeType>(
      {IntervalDayTime{1, 2}, IntervalDayTime{-1, 0}, std::nullopt, IntervalDayTime{0, 0},
       IntervalDayTime{3, 4}, IntervalDayTime{5, 6}},
      DataType::interval(IntervalUnit::kDayTime)));
  add(primitive<IntervalMonthDayNanoType>(
      {IntervalMonthDayNano{1, 2, 3}, IntervalMonthDayNano{-1, 0, 5}, std::nullopt,
       IntervalMonthDayNano{0, 0, 0}, IntervalMonthDayNano{3, 4, -9},
       IntervalMonthDayNano{5, 6, 7}},
      DataType::interval(IntervalUnit::kMonthDayNano)));
  // Values are unscaled: at scale 2, 12345 means 123.45. The shifted value needs more than 64
  // bits, so it fills both halves of the integer.
  add(primitive<Decimal128Type>({12345, -1, std::nullopt, static_cast<i128>(1) << 100, 0, 7},
                                DataType::decimal128(38, 2)));
  // A negative scale multiplies: at scale -2 the unscaled 7 means 700.
  add(primitive<Decimal256Type>({i256(12345), i256(-1), std::nullopt,
                                 i256::from_i128(-(static_cast<i128>(1) << 110)), i256(0), i256(7)},
                                DataType::decimal256(76, -2)));
  add(StringArray::from({"a", "", std::nullopt, "héllo", "longer string value", "z"}));
  add(LargeStringArray::from({"a", "", std::nullopt, "héllo", "longer string value", "z"}));
  // The sv suffix keeps the embedded zero byte; converted from a plain literal, the view would
  // stop at it and be empty. The byte \xff is not valid UTF-8, so it belongs in the binary samples
  // only.
  add(BinaryArray::from({"\x00\x01"sv, "", std::nullopt, "\xff", "bytes", "z"}));
  add(LargeBinaryArray::from({"\x00\x01"sv, "", std::nullopt, "\xff", "bytes", "z"}));
  // Each value is exactly three bytes long, as the width demands.
  add(*FixedSizeBinaryArray::from(3, {"abc", "\x00\x00\x01"sv, std::nullopt, "xyz", "123", "..."}));

  {  // List<Int32> with a null list, an empty list and a null element.
    ListBuilder b(std::make_unique<Int32Builder>());
    auto& v = b.values_as<Int32Builder>();
    // Child values go in first, and append(true) then closes a list over those added since the
    // previous one. This line gives [1, 2], and the bare append(true) after it gives [].
    v.append(1), v.append(2), b.append(true);
    b.append(true);
    b.append_null();
    v.append(3), v.append_null(), b.append(true);
    v.append(4), b.append(true);
    v.append(5), v.append(6), v.append(7), b.append(true);
    add(must(b.finish()));
  }
  {
    LargeListBuilder b(std::make_unique<StringBuilder>());
    auto& v = b.values_as<StringBuilder>();
    // Here the null list comes before the empty one, the reverse of the List sample.
    v.append("x"), b.append(true);
    b.append_null();
    b.append(true);
    v.append("y"), v.append_null(), b.append(true);
    v.append("z"), b.append(true);
    v.append("w"), v.append("v"), b.append(true);
    add(must(b.finish()));
  }
  {  // FixedSizeList<Float32, 2>
    FixedSizeListBuilder b(std::make_unique<Float32Builder>(), 2);
    auto& v = b.values_as<Float32Builder>();
    // Row i is [i, -i], except that row 2 is null and row 4 is [4, null], so a null list and a
    // null element both occur.
    for (int i = 0; i < 6; ++i) {
      if (i == 2) {
        b.append_null();
        continue;
      }
      v.append(static_cast<float>(i));
      if (i == 4) {
        v.append_null();
      } else {
        v.append(static_cast<float>(-i));
      }
      b.append(true);
    }
    add(must(b.finish()));
  }
  {  // FixedSizeList<FixedSizeList<Int16, 2>, 2>
    auto inner = std::make_unique<FixedSizeListBuilder>(std::make_unique<Int16Builder>(), 2);
    FixedSizeListBuilder b(std::move(inner), 2);
    // The builders now belong to b, and these references reach them through it; `inner` is empty
    // after the move.
    auto& mid = b.values_as<FixedSizeListBuilder>();
    auto& leaf = mid.values_as<Int16Builder>();
    for (int i = 0; i < 6; ++i) {
      if (i == 1) {
        b.append_null();
        continue;
      }
      // Two leaf values close one inner list, and two inner lists close one outer row. Row 2
      // becomes [[20, 120], [21, 121]].
      for (int k = 0; k < 2; ++k) {
        leaf.append(static_cast<int16_t>(i * 10 + k));
        leaf.append(static_cast<int16_t>(i * 10 + k + 100));
        mid.append(true);
      }
      b.append(true);
    }
    add(must(b.finish()));
  }
  {  // Struct<a: Int64, b: Utf8 (not null), c: Boolean>
    std::vector<Field> fields{Field("a", DataType::int64(), true),
                              Field("b", DataType::utf8(), false),
                              Field("c", DataType::boolean(), true)};
    // Filled by push_back because unique_ptr cannot be copied out of an initializer list.
    std::vector<std::unique_ptr<ArrayBuilder>> children;
    children.push_back(std::make_unique<Int64Builder>());
    children.push_back(std::make_unique<StringBuilder>());
    children.push_back(std::make_unique<BooleanBuilder>());
    StructBuilder b(fields, std::move(children));
    // Each valid row gives every child one value before the struct row is closed, which keeps the
    // children equally long. Row 3 is {a: 300, b: "sss", c: false}; row 2 is a null struct, and
    // row 4 is valid with only a null.
    for (int i = 0; i < 6; ++i) {
      if (i == 2) {
        b.append_null();
        continue;
      }
      if (i == 4) {
        b.field_builder_as<Int64Builder>(0).append_null();
      } else {
        b.field_builder_as<Int64Builder>(0).append(i * 100);
      }
      b.field_builder_as<StringBuilder>(1).append(std::string(static_cast<size_t>(i), 's'));
      b.field_builder_as<BooleanBuilder>(2).append(i % 2 == 0);
      b.append(true);
    }
    add(must(b.finish()));
  }
  {  // FixedSizeList<Struct<x: Float32>, 1>
    std::vector<std::unique_ptr<ArrayBuilder>> children;
    children.push_back(std::make_unique<Float32Builder>());
    auto s = std::make_unique<StructBuilder>(
        std::vector<Field>{Field("x", DataType::float32(), true)}, std::move(children));
    FixedSizeListBuilder b(std::move(s), 1);
    auto& sb = b.values_as<StructBuilder>();
    for (int i = 0; i < 6; ++i) {
      if (i == 3) {
        b.append_null();
        continue;
      }
      // Closed from the inside out: the field value, the struct, then the list of one. Row 1 is
      // [{x: 0.5}].
      sb.field_builder_as<Float32Builder>(0).append(static_cast<float>(i) / 2);
      sb.append(true);
      b.append(true);
    }
    add(must(b.finish()));
  }
  {  // Map<Utf8, Int32>
    MapBuilder b(std::make_unique<StringBuilder>(), std::make_unique<Int32Builder>());
    auto& k = b.keys().as<StringBuilder>();
    auto& v = b.items().as<Int32Builder>();
    // Keys and items advance in step, and append(true) closes a map over the new pairs. An item
    // may be null, as for "b", while the keys here never are.
    k.append("a"), v.append(1), k.append("b"), v.append_null(), b.append(true);
    b.append_null();
    b.append(true);
    k.append("c"), v.append(3), b.append(true);
    k.append("d"), v.append(4), b.append(true);
    k.append("e"), v.append(5), k.append("f"), v.append(6), b.append(true);
    add(must(b.finish()));
  }
  {  // Dictionary<Int8, Utf8> whose dictionary also holds a null.
    // Nulls arise in two ways: row 2 has a null key, and row 4 has the valid key 2, which points
    // at the null entry. Decoded, the rows are red, green, null, blue, null, red, green.
    auto dict = StringArray::from({"red", "green", std::nullopt, "blue"});
    auto keys = Int8Array::from({0, 1, std::nullopt, 3, 2, 0, 1});
    add(*DictionaryArray::make(keys, dict));
  }
  {
    // Unsigned keys over a non-string dictionary, with no null entry; the rows decode to 300, 200,
    // null, 100, 100, 300.
    auto dict = Int64Array::from({100, 200, 300});
    auto keys = UInt32Array::from({2, 1, std::nullopt, 0, 0, 2});
    add(*DictionaryArray::make(keys, dict));
  }
  return out;
}

// Changes type labels only: buffers, dictionary, offset and null count are passed on, and no value
// is converted. The new type must therefore share the old one's physical layout and nesting, for
// example Int64 values relabelled as a timestamp.
ArrayRef with_type(const ArrayRef& array, const DataType& type) {
  // A std::function gives the lambda a name by which it can call itself for the children.
  std::function<ArrayDataRef(const ArrayDataRef&, const DataType&)> retag =
      [&](const ArrayDataRef& d, const DataType& t) {
        std::vector<ArrayDataRef> children;
        for (size_t i = 0; i < d->children.size(); ++i) {
          // A struct has one type per child; the other nested types are taken to have a single
          // value field. Arrays without children never get here.
          children.push_back(retag(d->children[i], t.id() == TypeId::kStruct
                                                       ? t.field(static_cast<int>(i)).type()
                                                       : t.value_field().type()));
        }
        return ArrayData::make_unchecked(t, d->length, d->buffers, std::move(children),
                                         d->dictionary, d->offset, d->null_count);
      };
  return make_array(retag(array->data(), type));
}

}  // namespace arrow::testing
