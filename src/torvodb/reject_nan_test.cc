/*
 * Runs the shared reject_nan instance on small hand-built columns and checks which inputs fail.
 * vectors() folds a flat child array into list slots, and call() passes the result as the single
 * argument.
 */
#include "torvodb/reject_nan.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/arrow/builder.h"

namespace torvodb {
namespace {

using arrow::DataType;

// One-slot-per-row fixed-size lists over `values` (size `size`); `valid` masks slots, `value_ok`
// masks child values.
arrow::ArrayRef vectors(arrow::ArrayRef values, int32_t size, std::vector<bool> valid = {}) {
  arrow::FixedSizeListBuilder b(arrow::make_builder(values->type(), 0).value(), size);
  // A size of 0 cannot be divided by, so the slot count then comes from the mask. Otherwise 4
  // values of size 2 make 2 slots, and a remainder too short for a slot is left out.
  int64_t slots = size == 0 ? static_cast<int64_t>(valid.size()) : values->length() / size;
  for (int64_t i = 0; i < slots; ++i) {
    (void)b.values().append_array(*values, i * size, size);
    b.append(valid.empty() || valid[static_cast<size_t>(i)]);
  }
  return b.finish().value();
}

query::Result<query::ColumnarValue> call(arrow::ArrayRef a) {
  std::vector<query::ColumnarValue> args{a};
  return reject_nan_udf()->invoke(args, a->length());
}

TEST(RejectNanTest, FailsOnlyOnANaNInALiveValue) {
  const float nan = std::nanf("");
  arrow::Float32Builder f32;
  for (float v : {1.0f, nan, 2.0f}) f32.append(v);
  auto with_nan = call(vectors(f32.finish().value(), 3));
  ASSERT_FALSE(with_nan);
  EXPECT_NE(with_nan.error().to_string().find("Vector column contains NaN values"),
            std::string::npos);

  // The NaN under a null child value, or in a null slot, passes.
  arrow::Float32Builder masked;
  masked.append(1.0f);
  masked.append_null();
  masked.append(2.0f);
  EXPECT_TRUE(call(vectors(masked.finish().value(), 3)));
  arrow::Float64Builder f64;
  for (double v : {1.0, std::nan(""), double(INFINITY), -double(INFINITY)}) f64.append(v);
  // Slot 0 holds {1, NaN} and is masked out; slot 1 holds the two infinities, which are not NaN.
  EXPECT_TRUE(call(vectors(f64.finish().value(), 2, {false, true})));

  arrow::Int32Builder ints;
  ints.append(7);
  // An integer child cannot hold a NaN, so invoke() returns the list before scanning it.
  EXPECT_TRUE(call(vectors(ints.finish().value(), 1)));

  arrow::Float64Builder plain;
  plain.append(std::nan(""));
  auto not_a_list = call(plain.finish().value());
  ASSERT_FALSE(not_a_list);
  EXPECT_NE(not_a_list.error().to_string().find("reject_nan expected FixedSizeList"),
            std::string::npos);
  // A scalar is passed through unchanged.
  std::vector<query::ColumnarValue> scalar{query::ScalarValue::float64(std::nan(""))};
  EXPECT_TRUE(reject_nan_udf()->invoke(scalar, 1));
}

TEST(RejectNanTest, HalfPrecisionBitPatterns) {
  struct Case {
    uint16_t bits;
    bool passes;
  };
  // In half precision an exponent of all ones (0x7C00) means infinity when the fraction is zero
  // and NaN otherwise. So 0x7C00 and 0xFC00 are the infinities, 0x7C01 is a NaN by its lowest
  // fraction bit alone, 0xFE00 is a negative NaN, and 0x3C00 is 1.0.
  const Case cases[] = {
      {0x7C00, true}, {0xFC00, true}, {0x7C01, false}, {0xFE00, false}, {0x3C00, true}};
  for (const auto& c : cases) {
    arrow::Float16Builder b;
    b.append(arrow::Float16::from_bits(c.bits));
    EXPECT_EQ(call(vectors(b.finish().value(), 1)).has_value(), c.passes) << std::hex << c.bits;
  }
}

}  // namespace
}  // namespace torvodb
