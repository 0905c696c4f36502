/*
 * Checks the distance kernels in three ways: against double-precision sums within a rounding
 * bound, bit for bit between the portable and the vector kernel tables, and on small inputs whose
 * answers can be worked out by hand. The typed suite repeats its tests for half, single and double
 * elements, while the plain tests cover metric names, row sequences, many-row scoring, transposed
 * search and the byte shuffle. Random inputs come from generators with fixed seeds, so a failure
 * repeats. Lengths are chosen around the block widths of the kernels, where whole blocks give way
 * to tails.
 */
#include "torvo/linalg/kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "torvo/linalg/distance_type.h"

namespace torvo::linalg {
namespace {

TEST(DistanceTypeTest, ParsesNamesInAnyCase) {
  struct Case {
    const char* text;
    DistanceType want;
  };
  for (const Case& c : {Case{"l2", DistanceType::kL2}, Case{"L2", DistanceType::kL2},
                        Case{"euclidean", DistanceType::kL2}, Case{"EUCLIDEAN", DistanceType::kL2},
                        Case{"Cosine", DistanceType::kCosine}, Case{"DOT", DistanceType::kDot},
                        Case{"Hamming", DistanceType::kHamming}}) {
    auto got = parse_distance_type(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Round trip: the name printed for a metric must parse back to the same metric.
  for (auto t : {DistanceType::kL2, DistanceType::kCosine, DistanceType::kDot,
                 DistanceType::kHamming}) {
    EXPECT_EQ(parse_distance_type(to_string(t)).value(), t);
  }
  EXPECT_EQ(to_string(DistanceType::kL2), "l2");
  EXPECT_EQ(debug_name(DistanceType::kDot), "Dot");
}

TEST(DistanceTypeTest, RejectsOtherNamesKeepingTheInput) {
  // Surrounding spaces are not trimmed and abbreviations such as "cos" are refused. The message
  // quotes the input unchanged, so the empty string shows as two adjacent quotes.
  for (const char* bad : {" l2", "", "Manhattan", "cos", "l2 "}) {
    auto got = parse_distance_type(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().to_string(),
              std::string("Invalid argument error: Metric type '") + bad + "' is not supported");
  }
}

// Double-precision references on the values the kernels see (Float16 widened exactly).
double widen(f16 v) { return v.to_double(); }
double widen(float v) { return v; }
double widen(double v) { return v; }

// Lets one test body build values of any element type; a half needs its own conversion function,
// the others a cast.
template <class T>
T from_double(double v) {
  if constexpr (std::is_same_v<T, f16>) {
    return f16::from_double(v);
  } else {
    return static_cast<T>(v);
  }
}

template <class T>
std::vector<T> random_vector(std::mt19937& rng, size_t n) {
  // Values are drawn as doubles whatever T is, then rounded to T. The range is small enough that
  // no sum in these tests comes near overflow.
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  std::vector<T> v(n);
  for (auto& x : v) x = from_double<T>(u(rng));
  return v;
}

// The fixture holds nothing; it exists so that the tests below run once per element type.
template <class T>
class KernelAccuracy : public ::testing::Test {};
using ElementTypes = ::testing::Types<f16, float, double>;
TYPED_TEST_SUITE(KernelAccuracy, ElementTypes);

TYPED_TEST(KernelAccuracy, AgreesWithDoubleReferenceForEveryMetricAndLength) {
  using T = TypeParam;
  // Per-term rounding bound: half and single inputs are summed in single precision.
  const double eps = std::is_same_v<T, double> ? 1e-15 : 6e-8;
  std::mt19937 rng(7);
  // The lengths sit just below, at and just above 8, 16, 32 and 128, so that runs with no tail, a
  // short tail and a nearly full tail all occur.
  for (size_t n : {1, 2, 7, 8, 9, 15, 16, 17, 23, 24, 31, 32, 33, 63, 100, 127, 128, 129, 513,
                   1000, 1536}) {
    auto x = random_vector<T>(rng, n);
    auto y = random_vector<T>(rng, n);
    std::span<const T> xs(x), ys(y);
    double l2 = 0, l2_abs = 0, dot = 0, dot_abs = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < n; ++i) {
      const double a = widen(x[i]), b = widen(y[i]);
      l2 += (a - b) * (a - b);
      dot += a * b;
      dot_abs += std::fabs(a * b);
      xx += a * a;
      yy += b * b;
    }
    // Squared differences cannot be negative, so their absolute sum is the sum itself. Dot terms
    // can cancel and need the separate dot_abs.
    l2_abs = l2;
    // Allows one rounding per term plus sixteen for adding the lanes together. For n = 1000 in
    // single precision that is 1016 * 6e-8, about 6.1e-5, relative to the absolute sum.
    const double slack = (static_cast<double>(n) + 16) * eps;
    // Narrowing the result to single precision costs one more rounding.
    auto bound = [&](double abs_sum, double value) {
      return slack * abs_sum + 1.2e-7 * std::fabs(value) + 1e-30;
    };
    EXPECT_NEAR(l2_distance(xs, ys), l2, bound(l2_abs, l2)) << n;
    EXPECT_NEAR(dot_product(xs, ys), dot, bound(dot_abs, dot)) << n;
    EXPECT_NEAR(dot_distance(xs, ys), 1.0 - dot, bound(dot_abs, 1.0 - dot) + 1.2e-7) << n;
    // An error e in the sum of squares becomes about e / (2 * root) after the square root, so
    // dividing the bound by the root leaves a factor of two to spare.
    EXPECT_NEAR(norm_l2(xs), std::sqrt(xx), bound(xx, xx) / std::sqrt(xx) + 1.2e-7 * std::sqrt(xx))
        << n;
    const double cos = 1.0 - dot / std::sqrt(xx * yy);
    EXPECT_NEAR(cosine_distance(xs, ys), cos, 4 * slack * dot_abs / std::sqrt(xx * yy) + 1e-6)
        << n;
  }
}

TYPED_TEST(KernelAccuracy, VectorAndPortablePathsAreBitIdentical) {
  using T = TypeParam;
  const detail::KernelTable* fast = detail::vector_kernels();
  // Without a vector table there is nothing to compare, and the skip also returns before fast is
  // dereferenced.
  if (fast == nullptr) GTEST_SKIP() << "processor has no AVX2/FMA/F16C";
  const detail::KernelTable& slow = detail::portable_kernels();
  std::mt19937 rng(11);
  // Running every length up to 140 meets every possible tail of the 8, 16 and 32 wide kernels,
  // with up to four whole blocks of 32 before it.
  for (size_t n = 0; n <= 140; ++n) {
    auto x = random_vector<T>(rng, n);
    auto y = random_vector<T>(rng, n);
    if constexpr (std::is_same_v<T, f16>) {
      // EXPECT_EQ is deliberate: a tolerance would hide a change in the order of additions.
      EXPECT_EQ(fast->l2_f16(x.data(), y.data(), n), slow.l2_f16(x.data(), y.data(), n)) << n;
      EXPECT_EQ(fast->dot_f16(x.data(), y.data(), n), slow.dot_f16(x.data(), y.data(), n)) << n;
      EXPECT_EQ(fast->sumsq_f16(x.data(), n), slow.sumsq_f16(x.data(), n)) << n;
    } else if constexpr (std::is_same_v<T, float>) {
      EXPECT_EQ(fast->l2_f32(x.data(), y.data(), n), slow.l2_f32(x.data(), y.data(), n)) << n;
      EXPECT_EQ(fast->dot_f32(x.data(), y.data(), n), slow.dot_f32(x.data(), y.data(), n)) << n;
      EXPECT_EQ(fast->sumsq_f32(x.data(), n), slow.sumsq_f32(x.data(), n)) << n;
      // Both tables receive the same norm, so a difference can come only from the cosine kernels
      // themselves.
      const float xn = norm_l2(std::span<const float>(x));
      const float a = fast->cosine_f32(x.data(), xn, y.data(), n);
      const float b = slow.cosine_f32(x.data(), xn, y.data(), n);
      // At n = 0 both results are NaN, which never compares equal to itself, hence the second
      // clause.
      EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << n;
    } else {
      EXPECT_EQ(fast->l2_f64(x.data(), y.data(), n), slow.l2_f64(x.data(), y.data(), n)) << n;
      EXPECT_EQ(fast->dot_f64(x.data(), y.data(), n), slow.dot_f64(x.data(), y.data(), n)) << n;
      EXPECT_EQ(fast->sumsq_f64(x.data(), n), slow.sumsq_f64(x.data(), n)) << n;
    }
  }
  std::vector<uint8_t> a(200), b(200);
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<uint8_t>(rng());
    b[i] = static_cast<uint8_t>(rng());
  }
  // Steps of 13 reach every remainder modulo 8, so each possible number of single bytes after the
  // whole words is tried.
  for (size_t n = 0; n <= a.size(); n += 13) {
    EXPECT_EQ(fast->hamming(a.data(), b.data(), n), slow.hamming(a.data(), b.data(), n)) << n;
  }
}

TYPED_TEST(KernelAccuracy, EmptyZeroAndNonFiniteInputs) {
  using T = TypeParam;
  std::span<const T> none;
  EXPECT_EQ(l2_distance(none, none), 0.0f);
  EXPECT_EQ(dot_product(none, none), 0.0f);
  EXPECT_EQ(dot_distance(none, none), 1.0f);
  EXPECT_EQ(norm_l2(none), 0.0f);
  // Both norms are zero, so the cosine is 0 / 0.
  EXPECT_TRUE(std::isnan(cosine_distance(none, none)));

  // For the 16-wide kernels, 1 and 9 are all tail, while 40 is two blocks and a tail of eight.
  for (size_t n : {1, 9, 40}) {
    std::vector<T> zero(n, from_double<T>(0.0)), ones(n, from_double<T>(1.0));
    std::span<const T> z(zero), o(ones);
    EXPECT_TRUE(std::isnan(cosine_distance(z, o))) << n;  // zero query
    EXPECT_TRUE(std::isnan(cosine_distance(o, z))) << n;  // zero row
    EXPECT_EQ(l2_distance(o, o), 0.0f);
    EXPECT_NEAR(cosine_distance(o, o), 0.0f, 1e-6);

    std::vector<T> with_nan = ones, with_inf = ones;
    // With n = 40 the NaN sits at index 20 and the infinity at 39, which for the 16-wide kernels
    // means one inside a whole block and one in the tail.
    with_nan[n / 2] = from_double<T>(std::numeric_limits<double>::quiet_NaN());
    with_inf[n - 1] = from_double<T>(std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(l2_distance(std::span<const T>(with_nan), o)));
    EXPECT_TRUE(std::isnan(dot_product(std::span<const T>(with_nan), o)));
    EXPECT_EQ(l2_distance(std::span<const T>(with_inf), o), INFINITY);
    // The other factor is 1, so the product stays infinite; a zero there would have given NaN.
    EXPECT_EQ(dot_product(std::span<const T>(with_inf), o), INFINITY);
  }
  // Orthogonal vectors.
  std::vector<T> e0{from_double<T>(1), from_double<T>(0)}, e1{from_double<T>(0), from_double<T>(1)};
  EXPECT_EQ(dot_distance(std::span<const T>(e0), std::span<const T>(e1)), 1.0f);
  EXPECT_EQ(cosine_distance(std::span<const T>(e0), std::span<const T>(e1)), 1.0f);
}

TEST(KernelTest, HalfPrecisionSumsDoNotOverflowHalfRange) {
  // 60000 is exactly representable as a half, but the difference of 120000 is not in range, nor is
  // its square. The test passes only if the widening comes before the subtraction.
  std::vector<f16> x(64, f16::from_float(60000.0f)), y(64, f16::from_float(-60000.0f));
  const float d = l2_distance(std::span<const f16>(x), std::span<const f16>(y));
  EXPECT_TRUE(std::isfinite(d));
  EXPECT_NEAR(d, 64.0 * 120000.0 * 120000.0, 64.0 * 120000.0 * 120000.0 * 1e-6);
}

TEST(KernelTest, SelectionByDistanceType) {
  std::vector<float> x{1, 2, 3}, y{3, 2, 1};
  std::span<const float> xs(x), ys(y);
  // The L2 result is the squared distance, with no root: 4 + 0 + 4 = 8. The dot product is 3 + 4 +
  // 3 = 10, which gives 1 - 10.
  EXPECT_EQ(distance_func<float>(DistanceType::kL2).value()(xs, ys), 8.0f);
  EXPECT_EQ(distance_func<float>(DistanceType::kDot).value()(xs, ys), 1.0f - 10.0f);
  EXPECT_EQ(distance_func<float>(DistanceType::kCosine).value()(xs, ys), cosine_distance(xs, ys));
  auto hamming = distance_func<float>(DistanceType::kHamming);
  ASSERT_FALSE(hamming.has_value());
  EXPECT_NE(hamming.error().to_string().find("not yet implemented"), std::string::npos);
}

TEST(KernelTest, HammingCountsDifferingBits) {
  std::vector<uint8_t> ff{0xFF}, zero{0x00};
  EXPECT_EQ(hamming_distance(ff, zero), 8.0f);
  // 131 bytes make sixteen words of eight and three bytes left over, so both loops of the vector
  // kernel can take part.
  std::vector<uint8_t> a(131), b(131);
  uint32_t want = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<uint8_t>(i * 37);
    b[i] = static_cast<uint8_t>(i * 11 + 5);
    want += static_cast<uint32_t>(__builtin_popcount(a[i] ^ b[i]));
  }
  EXPECT_EQ(hamming_distance(a, b), static_cast<float>(want));
  EXPECT_EQ(hamming_distance(a, a), 0.0f);
}

TEST(KernelTest, RowSequencesYieldOneDistancePerWholeRow) {
  std::vector<float> q{1, 0, 0};
  std::vector<float> m{1, 0, 0, 0, 1, 0, -1, 0, 0, 9, 9};  // trailing partial row is ignored
  auto rows = RowDistances<float>::cosine(q, m, 3).value();
  EXPECT_EQ(rows.remaining(), 3u);
  EXPECT_NEAR(*rows.next(), 0.0f, 1e-7);
  EXPECT_EQ(rows.remaining(), 2u);
  // nth(1) passes over one row and returns the one after it. Row 2 is the query negated, so its
  // cosine distance is 1 - (-1) = 2.
  EXPECT_NEAR(*rows.nth(1), 2.0f, 1e-7);  // skips the orthogonal row
  EXPECT_FALSE(rows.next().has_value());

  auto dots = RowDistances<float>::dot(q, m, 3).value();
  EXPECT_EQ(*dots.next(), 0.0f);
  EXPECT_EQ(*dots.next(), 1.0f);

  std::vector<uint8_t> hq{0x0F, 0x00}, hm{0x0F, 0x00, 0xFF, 0xFF};
  auto ham = RowDistances<uint8_t>::hamming(hq, hm, 2).value();
  EXPECT_EQ(*ham.next(), 0.0f);
  // 0x0F against 0xFF differs in four bits and 0x00 against 0xFF in eight, twelve in all.
  EXPECT_EQ(*ham.next(), 12.0f);

  auto bad = RowDistances<float>::cosine(q, m, 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().to_string().find("chunk size must be non-zero"), std::string::npos);
}

TEST(KernelTest, OneBlockCosineFormsMatchTheGeneralOne) {
  std::mt19937 rng(3);
  // Rows of exactly 8 or 16 values are compared within a tolerance, not bit for bit, so the row
  // sequence is free to add in another order.
  for (size_t dim : {8, 16}) {
    auto q = random_vector<float>(rng, dim);
    auto m = random_vector<float>(rng, dim * 5);
    auto rows = RowDistances<float>::cosine(q, m, dim).value();
    for (size_t r = 0; r < 5; ++r) {
      const float got = *rows.next();
      const float general = cosine_distance(std::span<const float>(q),
                                            std::span<const float>(m).subspan(r * dim, dim));
      EXPECT_NEAR(got, general, 1e-6) << dim;
    }
  }
}

// Many rows scored at once give each row's l2_distance bit for bit, on both kernel tables, for
// row lengths around the blocks of sixteen and row counts around the blocks of eight; a NaN or
// infinite value reaches only its own row's distance.
TEST(KernelTest, ManyRowsAtOnceEqualOneDistancePerRow) {
  std::mt19937 rng(19);
  const detail::KernelTable* fast = detail::vector_kernels();
  const detail::KernelTable& slow = detail::portable_kernels();
  for (size_t dim : {0, 1, 7, 8, 15, 16, 17, 31, 33, 49, 64, 70, 128, 784}) {
    for (size_t rows : {1, 7, 8, 9, 20}) {
      auto x = random_vector<float>(rng, dim);
      auto m = random_vector<float>(rng, dim * rows);
      // The guard keeps index 3 and row 2 in range. Row 1 gets a NaN and row 2 an infinity,
      // leaving row 0 and the later rows as witnesses that neither spreads.
      if (dim > 3 && rows > 2) {
        m[1 * dim + 3] = std::numeric_limits<float>::quiet_NaN();
        m[2 * dim + dim - 1] = std::numeric_limits<float>::infinity();
      }
      L2Rows many(m, dim);
      ASSERT_EQ(many.size(), dim == 0 ? 0u : rows);
      // No squared distance is negative, so a slot left unwritten still holds -1 and fails the
      // comparison.
      std::vector<float> got(rows, -1.0f);
      many.distances(x, got);
      for (size_t r = 0; dim > 0 && r < rows; ++r) {
        const float want = l2_distance(std::span<const float>(x),
                                       std::span<const float>(m).subspan(r * dim, dim));
        EXPECT_TRUE(got[r] == want || (std::isnan(got[r]) && std::isnan(want)))
            << dim << " values, row " << r << ": " << got[r] << " vs " << want;
      }
      // The block kernels of both tables against their own one-row kernels.
      std::vector<float> block(8 * dim, 0.0f);
      // Transposes up to eight rows into the layout the block kernel reads, coordinate e of row i
      // at 8 * e + i. With fewer rows the spare lanes stay zero and are not checked.
      for (size_t i = 0; i < std::min<size_t>(rows, 8); ++i) {
        for (size_t e = 0; e < dim; ++e) block[8 * e + i] = m[i * dim + e];
      }
      for (const detail::KernelTable* table : {&slow, fast}) {
        if (table == nullptr) continue;
        float out[8];
        table->l2_f32_block8(x.data(), block.data(), dim, out);
        for (size_t i = 0; i < std::min<size_t>(rows, 8); ++i) {
          // Each table is held to its own one-row kernel, so a failure points at the block kernel
          // rather than at a difference between tables.
          const float want = table->l2_f32(x.data(), m.data() + i * dim, dim);
          EXPECT_TRUE(out[i] == want || (std::isnan(out[i]) && std::isnan(want)))
              << dim << " values, lane " << i;
        }
      }
    }
  }
}

TEST(KernelTest, TransposedArgminPicksLowestNearestAndSkipsNaN) {
  // Three candidates of two coordinates, dimension-major: candidate j = (row0[j], row1[j]).
  std::vector<float> matrix{0, 2, 2, 0, 0, 0};
  std::vector<float> dist(3);
  std::vector<float> x{1, 0};
  // Candidates 0 (0,0) and 1 (2,0) and 2 (2,0): 0 and 1 tie at 1, lower index wins.
  EXPECT_EQ(l2_argmin_transposed(matrix, 3, x, dist).value(), std::optional<uint32_t>(0));
  std::vector<float> q2{2, 0};
  // Candidates 1 and 2 are both (2,0), at distance 0 from this query, and the lower index is
  // expected.
  EXPECT_EQ(l2_argmin_transposed(matrix, 3, q2, dist).value(), std::optional<uint32_t>(1));
  std::vector<float> nan{NAN, 0};
  // All three distances are NaN, so no candidate wins. That is an empty result rather than an
  // error, as is the search over zero candidates below.
  EXPECT_EQ(l2_argmin_transposed(matrix, 3, nan, dist).value(), std::nullopt);
  EXPECT_EQ(l2_argmin_transposed({}, 0, x, dist).value(), std::nullopt);
  // Five values cannot hold three candidates of two coordinates, and this mismatch is an error.
  EXPECT_FALSE(l2_argmin_transposed(std::span<const float>(matrix).first(5), 3, x, dist).has_value());

  // Agrees with a scan through l2_distance on random data.
  std::mt19937 rng(5);
  // 37 candidates are not a multiple of eight, so a search working in groups of eight has five
  // left over.
  const size_t k = 37, d = 11;
  auto cands = random_vector<float>(rng, k * d);
  std::vector<float> t(k * d);
  for (size_t j = 0; j < k; ++j)
    for (size_t i = 0; i < d; ++i) t[i * k + j] = cands[j * d + i];
  std::vector<float> scratch(k);
  for (int rep = 0; rep < 20; ++rep) {
    auto q = random_vector<float>(rng, d);
    size_t best = 0;
    float bd = INFINITY;
    for (size_t j = 0; j < k; ++j) {
      float dd = 0;
      // The reference adds squared differences inline in coordinate order, and the strict
      // comparison below keeps the lowest index on a tie.
      for (size_t i = 0; i < d; ++i) dd += (q[i] - cands[j * d + i]) * (q[i] - cands[j * d + i]);
      if (dd < bd) bd = dd, best = j;
    }
    EXPECT_EQ(l2_argmin_transposed(t, k, q, scratch).value(), std::optional<uint32_t>(best));
  }
}

TEST(KernelTest, ShuffleBytes16) {
  uint8_t table[16], idx[16], out[16];
  for (int i = 0; i < 16; ++i) table[i] = static_cast<uint8_t>(100 + i);
  // An index with its top bit set yields 0; otherwise its low four bits select the byte. So 0x7F
  // picks byte 15, 0x10 picks byte 0, and 0x90 gives 0.
  const uint8_t picks[16] = {0, 15, 0x80, 0x1F, 0xFF, 3, 3, 0x7F, 1, 2, 4, 8, 0x90, 0x10, 5, 6};
  std::copy(picks, picks + 16, idx);
  shuffle_bytes_16(table, idx, out);
  EXPECT_EQ(out[0], 100);
  EXPECT_EQ(out[1], 115);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(out[3], 115);  // 0x1F selects byte 15
  EXPECT_EQ(out[4], 0);
  EXPECT_EQ(out[7], 115);
  EXPECT_EQ(out[12], 0);
  EXPECT_EQ(out[13], 100);
}

}  // namespace
}  // namespace torvo::linalg
