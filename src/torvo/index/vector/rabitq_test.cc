#include "torvo/index/vector/rabitq.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "torvo/index/vector/test_util.h"
#include "torvo/index/vector/vector_values.h"

namespace torvo::index {
namespace {

using testing::fsl32;
using testing::random_floats;

std::vector<float> unit(std::vector<float> v) {
  double s = 0;
  for (float x : v) s += x * x;
  for (float& x : v) x = static_cast<float>(x / std::sqrt(s));
  return v;
}

TEST(RabitqTest, RotationsPreserveNorms) {
  for (auto type : {RabitRotationType::kFast, RabitRotationType::kMatrix}) {
    for (uint8_t bits : {1, 2}) {
      for (int32_t dim : {16, 24, 64}) {  // 24 (and 48 for 2 bits) are not powers of two
        auto q = RabitQuantizer::build(*fsl32(std::vector<float>(dim, 0.0f), dim), type, bits).value();
        ASSERT_EQ(q.code_dim, bits * static_cast<uint32_t>(dim));
        auto v = random_floats(static_cast<size_t>(dim), 3);
        std::vector<float> y(q.code_dim);
        ASSERT_TRUE(q.rotate_one(v, y).has_value());
        double a = 0, b = 0;
        for (float x : v) a += x * x;
        for (float x : y) b += x * x;
        EXPECT_NEAR(b, a, a * 1e-4) << static_cast<int>(type) << " " << int(bits) << " " << dim;
      }
    }
  }
}

TEST(RabitqTest, HouseholderGivesAnOrthogonalMatrix) {
  const size_t n = 12;
  auto a = random_floats(n * n, 8);
  auto q = householder_q(std::vector<double>(a.begin(), a.end()), n);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) {
      double d = 0;
      for (size_t k = 0; k < n; ++k) d += q[i * n + k] * q[j * n + k];
      EXPECT_NEAR(d, i == j ? 1.0 : 0.0, 1e-12);
    }
}

// RaBitQ's estimate of <o, q> for unit vectors: <sign code, R q> / <sign code, R o>, both with
// the code scaled to unit length. Unbiased, with an error shrinking like 1/sqrt(dim).
TEST(RabitqTest, InnerProductEstimatesMatchTheTruth) {
  const int32_t dim = 128;
  for (auto type : {RabitRotationType::kFast, RabitRotationType::kMatrix}) {
    auto rq = RabitQuantizer::build(*fsl32(std::vector<float>(dim, 0.0f), dim), type, 1).value();
    const size_t n = 300;
    std::vector<float> flat;
    for (size_t i = 0; i < n; ++i) {
      auto v = unit(random_floats(dim, 100 + static_cast<uint32_t>(i)));
      flat.insert(flat.end(), v.begin(), v.end());
    }
    auto vectors = fsl32(flat, dim);
    auto codes = rq.quantize(*vectors).value();
    auto factors = rq.sign_code_dot_products(*vectors).value();
    auto bytes = list_values<uint8_t>(*codes);
    auto q = unit(random_floats(dim, 7));
    std::vector<float> rqv(rq.code_dim);
    ASSERT_TRUE(rq.rotate_one(q, rqv).has_value());
    double err_sum = 0, err_sq = 0, factor_sum = 0;
    size_t factors_far = 0;
    for (size_t i = 0; i < n; ++i) {
      double est = 0;
      for (size_t k = 0; k < rq.code_dim; ++k) {
        const bool bit = (bytes[i * 16 + k / 8] >> (k % 8)) & 1;
        est += (bit ? 1.0 : -1.0) * rqv[k];
      }
      est /= std::sqrt(static_cast<double>(rq.code_dim)) * factors[i];
      double truth = 0;
      for (int32_t e = 0; e < dim; ++e) truth += flat[i * dim + e] * q[e];
      err_sum += est - truth;
      err_sq += (est - truth) * (est - truth);
      factor_sum += factors[i];
      if (std::abs(factors[i] - 0.8) > 0.1) ++factors_far;
    }
    // Factors concentrate near sqrt(2 / pi) ~ 0.8 for random rotations: their mean, and all but
    // a few of them. Each rotation is drawn anew, so a single vector can land further out.
    EXPECT_NEAR(factor_sum / n, 0.8, 0.03) << static_cast<int>(type);
    EXPECT_LE(factors_far, n / 100) << static_cast<int>(type);
    EXPECT_NEAR(err_sum / n, 0.0, 0.02) << static_cast<int>(type);
    EXPECT_LT(std::sqrt(err_sq / n), 0.1) << static_cast<int>(type);
  }
}

TEST(RabitqTest, CodeBitsAreSignsAndErrorsNameTheirCause) {
  auto rq = RabitQuantizer::build(*fsl32(std::vector<float>(8, 0.0f), 8), RabitRotationType::kFast, 1).value();
  EXPECT_EQ(rabit_code_field(rq).type().list_size(), 1);
  EXPECT_EQ(rq.quantize(*fsl32({}, 8)).value()->length(), 0);
  auto v = random_floats(8, 1);
  std::vector<float> y(8);
  ASSERT_TRUE(rq.rotate_one(v, y).has_value());
  auto code = rq.quantize(*fsl32(v, 8)).value();
  uint8_t want = 0;
  for (int k = 0; k < 8; ++k) want |= static_cast<uint8_t>((std::signbit(y[k]) ? 0 : 1) << k);
  EXPECT_EQ(list_values<uint8_t>(*code)[0], want);

  // A null row is coded from the values its slot holds; the codes have no nulls.
  auto values = arrow::Float32Array::from_values(v);
  std::vector<uint8_t> no_row{0};
  auto null_row = arrow::FixedSizeListArray::make(
                      arrow::Field("item", values->type(), true), 8, values, 1,
                      arrow::NullBuffer(arrow::Buffer::from_vector(no_row), 0, 1, 1))
                      .value();
  auto null_code = rq.quantize(*null_row).value();
  EXPECT_EQ(null_code->null_count(), 0);
  EXPECT_EQ(list_values<uint8_t>(*null_code)[0], want);

  auto r = RabitQuantizer::build(*fsl32(std::vector<float>(12, 0.0f), 12), RabitRotationType::kFast, 1);
  EXPECT_EQ(r.error().to_string().rfind("Invalid user input: vector dimension must be divisible by 8 for IVF_RQ", 0), 0u);
  auto ints = arrow::FixedSizeListArray::make(arrow::Field("item", arrow::DataType::int8(), true), 8,
                                              arrow::Int8Array::from_values(std::vector<int8_t>(8, 1))).value();
  EXPECT_NE(RabitQuantizer::build(*ints, RabitRotationType::kFast, 1).error().to_string().find(
                "Unsupported data type: Int8"),
            std::string::npos);
  EXPECT_NE(rq.sign_code_dot_products(*fsl32(std::vector<float>(16, 1.0f), 16)).error().to_string().find(
                "Vector dimension mismatch: 16 != 8"),
            std::string::npos);
}

// Codes whose coordinates (bits x dimensions) pass what a 32-bit width holds are refused before
// anything is drawn, not built with a wrapped width that fits no vector; the largest one is kept.
TEST(RabitqTest, CodeWidthsPastTheTypeAreRefused) {
  struct Case {
    uint64_t dim, bits;
    bool kept;
  };
  const Case cases[] = {{8, 255, true},          {8421504, 255, true},  {8421512, 255, false},
                        {16843016, 255, false}, {268435448, 8, true}, {268435456, 8, false},
                        {uint64_t{1} << 31, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.dim) + " x " + std::to_string(c.bits));
    auto checked = RabitQuantizer::check_code_dim(c.dim, c.bits);
    EXPECT_EQ(checked.has_value(), c.kept);
    if (!checked) {
      EXPECT_NE(checked.error().to_string().find("coordinates, more than 2147483647"),
                std::string::npos)
          << checked.error().to_string();
    }
  }
  // Through the build, over no rows of that width: refused, not a quantizer of 1,784 coordinates.
  auto wide = arrow::FixedSizeListArray::make(arrow::Field("item", arrow::DataType::float32(), true),
                                              16843016, arrow::Float32Array::from_values({}))
                  .value();
  auto built = RabitQuantizer::build(*wide, RabitRotationType::kFast, 255);
  ASSERT_FALSE(built.has_value()) << built->code_dim;
  EXPECT_EQ(built.error().kind(), TorvoErrorKind::kInvalidInput);
}

// Vectors shorter than the quantizer's dimension: the dense rotation refuses them instead of
// handing out codes of zeros, the fast one codes the whole vectors there are and zeros the rest.
TEST(RabitqTest, ShortVectorsUnderEachRotation) {
  const auto data = random_floats(16 * 4, 9);
  auto narrow = fsl32(std::vector<float>(data.begin(), data.begin() + 8 * 4), 8);  // 4 x 8 values
  for (auto type : {RabitRotationType::kMatrix, RabitRotationType::kFast}) {
    auto rq = RabitQuantizer::build(*fsl32(data, 16), type, 1).value();
    auto codes = rq.quantize(*narrow);
    if (type == RabitRotationType::kMatrix) {
      ASSERT_FALSE(codes.has_value());
      EXPECT_EQ(codes.error().kind(), TorvoErrorKind::kInvalidInput);
      continue;
    }
    ASSERT_TRUE(codes.has_value()) << codes.error().to_string();
    auto bytes = list_values<uint8_t>(**codes);
    ASSERT_EQ(bytes.size(), 4u * 2);
    EXPECT_EQ(bytes[4], 0);  // rows 2 and 3 have no whole vector of 16 values
    EXPECT_EQ(bytes[7], 0);
  }
}

// Double-precision vectors under a double-precision matrix are rotated in double precision: a
// coordinate that is negative only beyond single precision keeps its sign in the code.
TEST(RabitqTest, DoubleVectorsAreRotatedInDoublePrecision) {
  constexpr size_t n = 8;
  std::vector<double> mat(n * n, 0.0);
  mat[0 * n + 0] = 1.0;  // y0 = v0 - v1
  mat[0 * n + 1] = -1.0;
  for (size_t i = 1; i < n; ++i) mat[i * n + i] = 1.0;  // y_i = v_i
  RabitQuantizer rq;
  rq.rotation_type = RabitRotationType::kMatrix;
  rq.code_dim = n;
  rq.num_bits = 1;
  rq.rotate_mat = fixed_size_list_from_values<double>(mat, n).value();
  // v1 exceeds v0 by less than a single-precision step: y0 is -1e-12, not +0.
  std::vector<double> v{1.0, 1.0 + 1e-12, -1.0, 2.0, -3.0, 4.0, 5.0, -6.0};
  auto codes = rq.quantize(*fixed_size_list_from_values<double>(v, n).value()).value();
  EXPECT_EQ(list_values<uint8_t>(*codes)[0], 0b01101010);
  auto dots = rq.sign_code_dot_products(*fixed_size_list_from_values<double>(v, n).value()).value();
  ASSERT_EQ(dots.size(), 1u);
  EXPECT_NEAR(dots[0], 22.0 / std::sqrt(8.0), 1e-5);
}

// A quantizer read without its rotation refuses to rotate instead of scoring with garbage.
TEST(RabitqTest, ARotationWithoutItsStoredDataIsRefused) {
  struct Case {
    RabitRotationType type;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {RabitRotationType::kFast, "RabitQ fast rotation metadata not loaded"},
           {RabitRotationType::kMatrix, "RabitQ dense rotation metadata not loaded"}}) {
    auto rq = RabitQuantizer::build(*fsl32(std::vector<float>(8, 0.0f), 8), c.type, 1).value();
    rq.fast_rotation_signs.reset();
    rq.rotate_mat.reset();
    rq.code_dim = 8;
    std::vector<float> y(8);
    auto refused = rq.rotate_one(random_floats(8, 2), y);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), c.message);
  }
}

// Coding with a quantizer that lost its rotation names what is missing, after the type check.
TEST(RabitqTest, CodingWithoutTheRotationNamesWhatIsMissing) {
  struct Case {
    RabitRotationType type;
    TorvoErrorKind kind;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{{RabitRotationType::kFast, TorvoErrorKind::kInternal,
                                          "RabitQ fast rotation signs missing"},
                                         {RabitRotationType::kMatrix, TorvoErrorKind::kIndex,
                                          "RabitQ dense rotation metadata not loaded"}}) {
    auto rq = RabitQuantizer::build(*fsl32(std::vector<float>(8, 0.0f), 8), c.type, 1).value();
    rq.fast_rotation_signs.reset();
    rq.rotate_mat.reset();
    rq.code_dim = 8;
    auto refused = rq.quantize(*fsl32(random_floats(16, 3), 8));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), c.kind);
    EXPECT_EQ(refused.error().message(), c.message);
  }
}

TEST(RabitqTest, PackingLayoutAndRoundTrip) {
  std::vector<uint8_t> rows(32);
  std::iota(rows.begin(), rows.end(), 0);
  auto packed = pack_rabitq_codes(*fixed_size_list_from_values<uint8_t>(rows, 1).value()).value();
  auto p = list_values<uint8_t>(*packed);
  const std::vector<uint8_t> want_low{0x00, 0x88, 0x11, 0x99, 0x22, 0xAA, 0x33, 0xBB,
                                      0x44, 0xCC, 0x55, 0xDD, 0x66, 0xEE, 0x77, 0xFF};
  EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 16), want_low);
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 16, p.end()), std::vector<uint8_t>(16, 0x10));

  for (size_t n : {0, 31, 32, 33, 97}) {
    std::vector<uint8_t> codes(n * 5);
    for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>(i * 131 + 7);
    auto in = fixed_size_list_from_values<uint8_t>(codes, 5).value();
    auto back = unpack_rabitq_codes(*pack_rabitq_codes(*in).value()).value();
    EXPECT_TRUE(back->equals(*in)) << n;
  }
  // Fewer than 32 rows: plain column-major order.
  auto small = pack_rabitq_codes(*fixed_size_list_from_values<uint8_t>({1, 2, 3, 4, 5, 6}, 2).value()).value();
  auto s = list_values<uint8_t>(*small);
  EXPECT_EQ(std::vector<uint8_t>(s.begin(), s.end()), (std::vector<uint8_t>{1, 3, 5, 2, 4, 6}));

  // Codes of no bytes are refused both ways, not answered with no rows.
  for (int64_t n : {0, 1, 33}) {
    auto empty_codes = arrow::FixedSizeListArray::make(
                           arrow::Field("item", arrow::DataType::uint8(), true), 0,
                           make_values(std::vector<uint8_t>{}), n, std::nullopt)
                           .value();
    ASSERT_EQ(empty_codes->length(), n);
    for (auto* op : {&pack_rabitq_codes, &unpack_rabitq_codes}) {
      auto got = op(*empty_codes);
      ASSERT_FALSE(got.has_value()) << n << " rows gave " << (*got)->length();
      EXPECT_EQ(got.error().kind(), TorvoErrorKind::kIndex);
    }
  }
}

}  // namespace
}  // namespace torvo::index
