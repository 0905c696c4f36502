/*
 * Checks the batch distances, squared norms and vector normalization against the single-vector
 * kernels, hand-computed values and error texts. fsl() and validity() build the list arrays and
 * null bitmaps the tests feed in. Results in half precision are compared with exact constants, so
 * a change in where rounding happens can show up as a failure.
 */
#include "torvo/linalg/arrow_batch.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/arrow/buffer.h"
#include "torvo/linalg/kernels.h"
#include "torvo/linalg/normalize.h"

namespace torvo::linalg {
namespace {

using arrow::DataType;
using arrow::Field;

template <class A>
std::shared_ptr<const arrow::FixedSizeListArray> fsl(std::shared_ptr<const A> values, int32_t d,
                                                     std::optional<arrow::NullBuffer> nulls = {}) {
  // The length follows from the values, leaving out a partial last vector; a size of 0 gives
  // length 0 and avoids the division.
  const int64_t len = d == 0 ? 0 : values->length() / d;
  return arrow::FixedSizeListArray::make(Field("item", values->type(), true), d, values, len,
                                         std::move(nulls))
      .value();
}

arrow::NullBuffer validity(const std::vector<bool>& valid) {
  std::vector<uint8_t> bytes((valid.size() + 7) / 8, 0);
  int64_t nulls = 0;
  for (size_t i = 0; i < valid.size(); ++i) {
    // Arrow bitmaps put the first slot in the lowest bit, and a set bit means valid: {true, false,
    // true, true} becomes 0b1101 with a null count of 1.
    if (valid[i]) bytes[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    else ++nulls;
  }
  return arrow::NullBuffer(arrow::Buffer::from_vector(bytes), 0,
                           static_cast<int64_t>(valid.size()), nulls);
}

TEST(ArrowBatchTest, EveryMetricMatchesTheKernelPerVectorAndKeepsNulls) {
  std::vector<float> q{1, 2, 3};
  std::vector<float> v{1, 2, 3, 0, 0, 1, -1, -2, -3, 4, 4, 4};
  auto query = arrow::Float32Array::from_values(q);
  auto vectors = fsl(arrow::Float32Array::from_values(v), 3, validity({true, false, true, true}));
  for (auto type : {DistanceType::kL2, DistanceType::kCosine, DistanceType::kDot}) {
    auto out = arrow_batch_func(type)(*query, *vectors).value();
    ASSERT_EQ(out->length(), 4);
    EXPECT_TRUE(out->is_null(1));
    auto fn = distance_func<float>(type).value();
    // Slot 1 is the null one, so only its validity is checked and its value is left alone. Slot 3
    // compares against the values from 9 on, the vector (4, 4, 4).
    for (int64_t i : {0, 2, 3}) {
      EXPECT_NEAR(out->value(i),
                  fn(std::span<const float>(q), std::span<const float>(v).subspan(i * 3, 3)), 1e-6)
          << to_string(type) << " " << i;
    }
  }
}

TEST(ArrowBatchTest, HalfAndDoubleQueriesUseTheirOwnKernels) {
  std::vector<double> v{1, 0, 0, 3, 4, 0};
  // From a zero query, (3, 4, 0) lies at 9 + 16 = 25, which shows that L2 here is the squared
  // distance, without a root.
  auto q64 = arrow::Float64Array::from_values(std::vector<double>{0, 0, 0});
  auto out = l2_distance_arrow_batch(*q64, *fsl(arrow::Float64Array::from_values(v), 3)).value();
  EXPECT_EQ(out->value(0), 1.0f);
  EXPECT_EQ(out->value(1), 25.0f);
  std::vector<f16> h;
  for (double x : v) h.push_back(f16::from_double(x));
  // The query is the second vector, (3, 4, 0). Its cosine with (1, 0, 0) is 3 / 5, a distance of
  // 0.4, and its distance to itself is 0.
  auto q16 = arrow::Float16Array::from_values(std::vector<f16>{h[3], h[4], h[5]});
  auto cos = cosine_distance_arrow_batch(*q16, *fsl(arrow::Float16Array::from_values(h), 3)).value();
  EXPECT_NEAR(cos->value(0), 1.0f - 3.0f / 5.0f, 1e-6);
  EXPECT_NEAR(cos->value(1), 0.0f, 1e-6);
}

TEST(ArrowBatchTest, Int8QueryComputesLikeFloat32) {
  std::vector<int8_t> qi{1, -2, 3}, vi{4, 5, -6, 0, 1, 2};
  std::vector<float> qf{1, -2, 3}, vf{4, 5, -6, 0, 1, 2};
  auto iq = arrow::Int8Array::from_values(qi);
  auto iv = fsl(arrow::Int8Array::from_values(vi), 3);
  auto fq = arrow::Float32Array::from_values(qf);
  auto fv = fsl(arrow::Float32Array::from_values(vf), 3);
  for (auto type : {DistanceType::kL2, DistanceType::kCosine, DistanceType::kDot}) {
    auto a = arrow_batch_func(type)(*iq, *iv).value();
    auto b = arrow_batch_func(type)(*fq, *fv).value();
    // Exact equality can be asked for because the Int8 input is converted to Float32 and then
    // takes the same path as the float arrays.
    EXPECT_TRUE(a->equals(*b)) << to_string(type);
  }
}

TEST(ArrowBatchTest, MismatchedAndUnsupportedTypesNameTheTypes) {
  auto q = arrow::Float32Array::from_values(std::vector<float>{1, 2});
  auto v64 = fsl(arrow::Float64Array::from_values(std::vector<double>{1, 2}), 2);
  struct Case {
    ArrowBatchFn fn;
    std::string want;
  };
  // The full text is compared, prefix included, which also pins the error kind: a compute error
  // for L2, an invalid argument for dot and cosine.
  for (const Case& c :
       {Case{&l2_distance_arrow_batch,
             "Compute error: Cannot downcast to the same type: float32 != Float64"},
        Case{&dot_distance_arrow_batch,
             "Invalid argument error: Invalid type: expect Float32 got Float64"},
        Case{&cosine_distance_arrow_batch, "Invalid argument error: Unsupported data type Float64"}}) {
    auto r = c.fn(*q, *v64);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.want);
  }
  // A string query matches no case of by_float_type, and Hamming rejects it before it looks at the
  // vectors. Only a part of the message is searched for, since cosine writes no colon after it.
  auto text = arrow::StringArray::from_values(std::vector<std::string>{"a"});
  auto v32 = fsl(arrow::Float32Array::from_values(std::vector<float>{1, 2}), 2);
  for (auto type : {DistanceType::kL2, DistanceType::kCosine, DistanceType::kDot,
                    DistanceType::kHamming}) {
    auto r = arrow_batch_func(type)(*text, *v32);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("Unsupported data type"), std::string::npos);
  }
}

TEST(ArrowBatchTest, EmptySetsAndHamming) {
  auto q = arrow::Float32Array::from_values(std::vector<float>{1, 2});
  // With no child values, child_values returns an empty span and the metrics give an array of
  // length 0, not an error.
  auto empty = fsl(arrow::Float32Array::from_values(std::vector<float>{}), 2);
  for (auto type : {DistanceType::kL2, DistanceType::kCosine, DistanceType::kDot}) {
    EXPECT_EQ(arrow_batch_func(type)(*q, *empty).value()->length(), 0);
  }
  auto hq = arrow::UInt8Array::from_values(std::vector<uint8_t>{0xFF, 0, 0, 1});
  auto hv = fsl(arrow::UInt8Array::from_values(std::vector<uint8_t>{0xFF, 0, 0, 1, 0, 0, 0, 0}), 4);
  auto h = hamming_distance_arrow_batch(*hq, *hv).value();
  EXPECT_EQ(h->value(0), 0.0f);
  // Against a vector of zeros, 0xFF differs in eight bits and 1 in one, which makes 9.
  EXPECT_EQ(h->value(1), 9.0f);
  auto q16 = arrow::UInt16Array::from_values(std::vector<uint16_t>{1});
  auto bad = hamming_distance_arrow_batch(*q16, *hv);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Unsupported data type: UInt16");
}

TEST(ArrowBatchTest, NormSquaredRoundsHalfSquares) {
  std::vector<f16> h{f16::from_float(300), f16::from_float(1)};
  auto sq16 = norm_squared_fsl(*fsl(arrow::Float16Array::from_values(h), 2)).value();
  EXPECT_EQ(sq16[0], INFINITY);  // 300^2 exceeds the half range
  auto sq32 = norm_squared_fsl(*fsl(arrow::Float32Array::from_values(std::vector<float>{300, 1}), 2))
                  .value();
  // In float the squares fit: 90000 + 1 is a whole number below 2^24 and is held exactly.
  EXPECT_EQ(sq32[0], 90001.0f);
}

TEST(NormalizeTest, ScalesToUnitLengthPerElementType) {
  auto out = normalize_one_vector(*arrow::Float32Array::from_values(std::vector<float>{3, 4})).value();
  EXPECT_EQ(out.second, 5.0f);
  const auto& f = out.first->as<arrow::Float32Array>();
  EXPECT_FLOAT_EQ(f.value(0), 0.6f);
  EXPECT_FLOAT_EQ(f.value(1), 0.8f);

  std::vector<f16> h34{f16::from_float(3), f16::from_float(4)};
  auto h = normalize_one_vector(*arrow::Float16Array::from_values(h34)).value();
  // Half values between 0.5 and 1 are 1/2048 apart, so 0.6 rounds to 1229/2048 and 0.8 to
  // 1638/2048.
  EXPECT_EQ(h.first->as<arrow::Float16Array>().value(0).to_float(), 0.60009765625f);
  EXPECT_EQ(h.first->as<arrow::Float16Array>().value(1).to_float(), 0.7998046875f);

  std::vector<f16> ones(3, f16::from_float(1));
  auto h1 = normalize_one_vector(*arrow::Float16Array::from_values(ones)).value();
  // The square root of 3 rounds to 1774/1024, as half values between 1 and 2 are 1/1024 apart.
  // Dividing 1 by that and rounding gives 1182/2048.
  EXPECT_EQ(h1.second, 1.732421875f);
  EXPECT_EQ(h1.first->as<arrow::Float16Array>().value(2).to_float(), 0.5771484375f);

  auto empty = normalize_one_vector(*arrow::Float64Array::from_values(std::vector<double>{})).value();
  EXPECT_EQ(empty.first->length(), 0);
  // The norm of an empty vector carries a minus sign. -0.0 compares equal to 0.0, so only the sign
  // bit can show it.
  EXPECT_TRUE(std::signbit(empty.second));
}

TEST(NormalizeTest, ListArraysKeepFieldSizeAndNulls) {
  auto v = fsl(arrow::Float64Array::from_values(std::vector<double>{3, 4, 0, 0, 1, 0}), 2,
               validity({true, true, false}));
  auto out = normalize_vectors(*v).value();
  EXPECT_EQ(out->list_size(), 2);
  EXPECT_TRUE(out->is_null(2));
  const auto& c = out->values()->as<arrow::Float64Array>();
  EXPECT_DOUBLE_EQ(c.value(0), 0.6);
  EXPECT_TRUE(std::isnan(c.value(2)));  // zero vector: 0 / 0
  // This value sits in the null third vector, whose child values can still be read: [1, 0] has
  // norm 1, so 1.0 is expected.
  EXPECT_EQ(c.value(4), 1.0);

  // Normalizing refuses Int8, whereas the distance functions convert it to Float32.
  auto ints = fsl(arrow::Int8Array::from_values(std::vector<int8_t>{1, 2}), 2);
  auto bad = normalize_vectors(*ints);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "Schema error: Normalize only supports float array, got: Int8");
}

// Vectors of no values keep their list size; a half-precision [1, 1] has the norm 1.4140625.
TEST(NormalizeTest, EmptyListsAndAHalfPrecisionPair) {
  auto none = fsl(arrow::Float32Array::from_values(std::vector<float>{}), 4);
  auto empty = normalize_vectors(*none).value();
  EXPECT_EQ(empty->length(), 0);
  EXPECT_EQ(empty->list_size(), 4);
  EXPECT_EQ(empty->values()->type(), arrow::DataType::float32());

  std::vector<f16> pair(2, f16::from_float(1));
  auto h = normalize_one_vector(*arrow::Float16Array::from_values(pair)).value();
  EXPECT_EQ(h.second, 1.4140625f);
  for (int i = 0; i < 2; ++i) {
    // 1 / 1.4140625 is about 0.7072, and the nearest half value is 1448/2048.
    EXPECT_EQ(h.first->as<arrow::Float16Array>().value(i).to_float(), 0.70703125f);
  }
}

// One infinite element makes the norm infinite: infinity over infinity is NaN, and -1 over
// infinity is -0.0. The equality with 0.0f holds for either zero, so the sign bit is checked
// separately.
TEST(NormalizeTest, InfiniteElementGivesNaNAndSignedZeros) {
  auto out = normalize_one_vector(
      *arrow::Float32Array::from_values(std::vector<float>{INFINITY, -1, 2})).value();
  const auto& f = out.first->as<arrow::Float32Array>();
  EXPECT_TRUE(std::isnan(f.value(0)));
  EXPECT_EQ(f.value(1), 0.0f);
  EXPECT_TRUE(std::signbit(f.value(1)));
}

}  // namespace
}  // namespace torvo::linalg
