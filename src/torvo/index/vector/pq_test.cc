#include "torvo/index/vector/pq.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>

#include "torvo/index/vector/test_util.h"
#include "torvo/index/vector/vector_values.h"

namespace torvo::index {
namespace {

PQBuildParams params(size_t m, size_t bits, size_t max_iters = 50, size_t redos = 1) {
  PQBuildParams p;
  p.num_sub_vectors = m;
  p.num_bits = bits;
  p.max_iters = max_iters;
  p.kmeans_redos = redos;
  return p;
}

using testing::fsl32;
using testing::random_floats;

// A codebook whose centroid c of every sub-vector is (c, c, ..., c) * scale.
FslRef ladder_codebook(size_t m, size_t k, size_t l, float scale) {
  std::vector<float> v;
  for (size_t s = 0; s < m; ++s)
    for (size_t c = 0; c < k; ++c)
      for (size_t u = 0; u < l; ++u) v.push_back(static_cast<float>(c) * scale);
  return fixed_size_list_from_values<float>(v, static_cast<int32_t>(m * l)).value();
}

TEST(PqEncodeTest, PacksFourBitCodesLowNibbleFirst) {
  // m = 4, l = 1, K = 16: a value v encodes as code round(v).
  auto pq = ProductQuantizer::make(4, 4, 4, ladder_codebook(4, 16, 1, 1.0f), DistanceType::kL2).value();
  auto codes = pq.encode(*fsl32({3, 10, 0, 15}, 4)).value();
  ASSERT_EQ(codes->list_size(), 2);
  const auto bytes = list_values<uint8_t>(*codes);
  EXPECT_EQ(bytes[0], 0xA3);
  EXPECT_EQ(bytes[1], 0xF0);

  auto pq8 = ProductQuantizer::make(2, 8, 2, ladder_codebook(2, 256, 1, 1.0f), DistanceType::kL2).value();
  auto c8 = pq8.encode(*fsl32({7, 255}, 2)).value();
  EXPECT_EQ(list_values<uint8_t>(*c8)[0], 7);
  EXPECT_EQ(list_values<uint8_t>(*c8)[1], 255);
  EXPECT_EQ(pq8.encode(*fsl32({}, 2)).value()->length(), 0);
}

TEST(PqEncodeTest, TiesNaNAndTheTransposedPathAgree) {
  // Centroids 3 and 9 equally far from 6: the lower wins. NaN gets code 0.
  std::vector<float> book(256, 1000.0f);
  book[3] = 3;
  book[9] = 9;
  auto pq = ProductQuantizer::make(1, 8, 1, fixed_size_list_from_values<float>(book, 1).value(),
                                   DistanceType::kL2).value();
  ASSERT_TRUE(pq.transposed_codebooks.has_value());
  auto codes = pq.encode(*fsl32({6, NAN}, 1)).value();
  EXPECT_EQ(list_values<uint8_t>(*codes)[0], 3);
  EXPECT_EQ(list_values<uint8_t>(*codes)[1], 0);

  auto data = random_floats(64 * 200, 5);
  auto vectors = fsl32(data, 64);
  auto trained = params(8, 4, 10).build(*vectors).value();
  ProductQuantizer plain = trained;
  plain.transposed_codebooks.reset();
  EXPECT_TRUE(trained.encode(*vectors).value()->equals(*plain.encode(*vectors).value()));
}

TEST(PqEncodeTest, ErrorsInTheOrderTheyAreTested) {
  auto pq = ProductQuantizer::make(4, 8, 4, ladder_codebook(4, 256, 1, 1.0f), DistanceType::kL2).value();
  auto plain = pq.encode(*arrow::Float32Array::from_values(std::vector<float>{1}));
  EXPECT_EQ(plain.error().message(), "Expect to be a FixedSizeList<float> vector array, got: Float32 array");
  auto ints = arrow::FixedSizeListArray::make(
      arrow::Field("item", arrow::DataType::int32(), true), 4,
      arrow::Int32Array::from_values(std::vector<int32_t>{1, 2, 3, 4})).value();
  EXPECT_EQ(pq.encode(*ints).error().message(), "unsupported data type: Int32");
  ProductQuantizer six = pq;
  six.num_bits = 6;
  EXPECT_EQ(six.encode(*fsl32({1, 2, 3, 4}, 4)).error().message(),
            "ProductQuantization: num_bits 6 not supported");
  auto odd = ProductQuantizer::make(5, 4, 5, ladder_codebook(5, 16, 1, 1.0f), DistanceType::kL2).value();
  EXPECT_EQ(odd.encode(*fsl32({1, 2, 3, 4, 5}, 5)).error().message(),
            "PQ: num_sub_vectors must be divisible by 2 for num_bits=4, but got 5");
  // A quantizer of no sub-vectors (as a damaged record would give one not made through make) is
  // refused, not divided by.
  ProductQuantizer none = pq;
  none.num_sub_vectors = 0;
  EXPECT_EQ(none.encode(*fsl32({1, 2, 3, 4}, 4)).error().message(),
            "PQ: vectors of dimension 4 do not fit a quantizer of dimension 4 with 0 sub-vectors");
  EXPECT_EQ(ProductQuantizer::code_field(16, 4).type().list_size(), 8);
  EXPECT_EQ(ProductQuantizer::code_field(16, 8).type().list_size(), 16);
}

// Parameters read from a damaged index: a count of values past 64 bits must not wrap to a small
// one that the codebook passes, and none of them may reach the transposition (which would write
// past its tables) or crash; each is refused with an index error.
TEST(PqMakeTest, ParametersTheCodebookCannotHoldAreRefused) {
  struct Case {
    const char* name;
    uint64_t m;
    uint32_t bits;
    uint64_t d;
    size_t book_rows;  // rows of 2 floats
    const char* text;
  };
  const Case cases[] = {
      {"d 2^56 wraps 256 * d to 0", 1, 8, uint64_t{1} << 56, 512, "more values than a codebook"},
      {"d 2^63", 1, 8, uint64_t{1} << 63, 512, "more values than a codebook"},
      {"d 2^64-1", 1, 8, UINT64_MAX, 512, "more values than a codebook"},
      {"d 2^64-1, 1 bit", 1, 1, UINT64_MAX, 512, "more values than a codebook"},
      {"m 2^32 of d 2^32 * 2^24", uint64_t{1} << 32, 8, uint64_t{1} << 56, 512,
       "more values than a codebook"},
      {"m 2^32, w 1", uint64_t{1} << 32, 8, uint64_t{1} << 32, 512, "PQ: codebook holds 1024"},
      {"m 0", 0, 8, 4, 512, "PQ: invalid parameters: num_sub_vectors 0"},
      {"d below m", 4, 8, 2, 512, "PQ: invalid parameters"},
      {"codebook one centroid short", 2, 8, 4, 511, "PQ: codebook holds 1022 values, needs 1024"},
  };
  for (const Case& c : cases) {
    for (DistanceType type : {DistanceType::kL2, DistanceType::kDot}) {
      auto made = ProductQuantizer::make(c.m, c.bits, c.d,
                                         fsl32(std::vector<float>(c.book_rows * 2, 1.0f), 2), type);
      ASSERT_FALSE(made.has_value()) << c.name;
      EXPECT_EQ(made.error().kind(), TorvoErrorKind::kIndex) << c.name;
      EXPECT_NE(made.error().message().find(c.text), std::string::npos)
          << c.name << ": " << made.error().message();
    }
  }
  // The codebook of exactly m * k * w values is the one accepted.
  EXPECT_TRUE(ProductQuantizer::make(2, 8, 4, fsl32(std::vector<float>(512 * 2, 1.0f), 2),
                                     DistanceType::kL2)
                  .has_value());
}

TEST(PqTrainTest, ReconstructionErrorMatchesTheCodebookResolution) {
  // Sub-vectors drawn from 16 fixed points each: 8-bit PQ reproduces them exactly, and 4-bit PQ
  // (16 centroids) too; uniform noise leaves an error well below the data's variance.
  const size_t d = 16, m = 4, n = 2000;
  auto points = random_floats(16 * 4, 11, -5, 5);
  std::vector<float> data;
  std::mt19937 rng(3);
  for (size_t i = 0; i < n; ++i)
    for (size_t s = 0; s < m; ++s) {
      const size_t p = rng() % 16;
      data.insert(data.end(), points.begin() + p * 4, points.begin() + p * 4 + 4);
    }
  auto vectors = fsl32(data, d);
  for (size_t bits : {4, 8}) {
    // k-means starts from random centroids; with 16 for 16 points a start may pair two of them
    // on one point, so 4 bits keeps the best of several starts.
    auto pq = params(m, bits, 10, bits == 4 ? 8 : 1).build(*vectors).value();
    auto codes = pq.encode(*vectors).value();
    auto back = pq.reconstruct(*codes).value();
    ASSERT_EQ(back.size(), data.size());
    double err = 0;
    for (size_t i = 0; i < data.size(); ++i) err += (back[i] - data[i]) * (back[i] - data[i]);
    // Empty-cluster splits may leave a few perturbed copies; the mean error stays tiny.
    EXPECT_LT(err / static_cast<double>(n), bits == 8 ? 1e-3 : 2.0) << bits;
  }

  // Uniform data: mean squared error per component about range^2 / (12 K^(2/l)) for l = 2.
  auto uniform = fsl32(random_floats(8 * 4000, 17, 0, 1), 8);
  auto pq = params(4, 8, 15).build(*uniform).value();
  auto back = pq.reconstruct(*pq.encode(*uniform).value()).value();
  std::span<const float> orig = list_values<float>(*uniform);
  double err = 0;
  for (size_t i = 0; i < orig.size(); ++i) err += (back[i] - orig[i]) * (back[i] - orig[i]);
  const double per_component = err / static_cast<double>(orig.size());
  EXPECT_LT(per_component, 1.0 / 12.0 / 256.0 * 2.0);  // within 2x of the lattice bound 1/(12*256)
  EXPECT_GT(per_component, 1.0 / 12.0 / 256.0 / 4.0);
}

TEST(PqTrainTest, BuildErrors) {
  auto few = fsl32(random_floats(8 * 100, 1), 8);
  EXPECT_EQ(params(4, 8).build(*few).error().message(),
            "Not enough rows to train PQ. Requires 256 rows but only 100 available");
  // The row count is checked before the bit count: 17 bits over 8 rows want 2^17 rows.
  auto eight = fsl32(random_floats(8 * 8, 3), 8);
  auto wide = params(4, 17).build(*eight);
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().kind(), TorvoErrorKind::kUnprocessable);
  EXPECT_EQ(wide.error().message(),
            "Not enough rows to train PQ. Requires 131072 rows but only 8 available");
  // Bits whose count of centroids has no 64-bit value are refused, never wrapped to a few.
  for (size_t bits : {63u, 64u, 65u, 4294967295u}) {
    auto huge = params(4, bits).build(*eight);
    ASSERT_FALSE(huge.has_value()) << bits;
    EXPECT_NE(huge.error().to_string().find("PQ: num_bits above 16"), std::string::npos)
        << huge.error().to_string();
  }
  auto r = params(3, 4).build(*few);
  EXPECT_EQ(r.error().to_string().rfind("Invalid user input: num_sub_vectors must divide vector "
                                        "dimension 8, but got 3", 0),
            0u);
  EXPECT_EQ(PQBuildParams{}.build(*arrow::Float32Array::from_values(std::vector<float>{1}))
                .error().message(),
            "PQ builder: input is not a FixedSizeList: Float32");
  // A sample rate of 0 keeps no rows: k-means refuses an empty sample.
  auto enough = fsl32(random_floats(8 * 300, 2), 8);
  auto none = params(4, 8);
  none.sample_rate = 0;
  auto refused = none.build(*enough);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find(
                "KMeans: training does not have sufficient data points: n(0) is smaller than k(256)"),
            std::string::npos)
      << refused.error().to_string();
  // A sample rate whose product with the centroid count passes 64 bits takes every row, not the
  // few rows of a wrapped product.
  for (size_t rate : {size_t{1} << 56, size_t{1} << 57, size_t{1} << 63, SIZE_MAX}) {
    auto big = params(4, 8);
    big.sample_rate = rate;
    auto built = big.build(*enough);
    EXPECT_TRUE(built.has_value()) << rate << ": " << built.error().to_string();
  }
  // A given codebook's bit count is checked as the training's, not cut to its low 32 bits.
  auto trained = params(4, 8).build(*enough);
  ASSERT_TRUE(trained.has_value()) << trained.error().to_string();
  for (size_t bits : {(size_t{1} << 32) + 8, size_t{1} << 32}) {
    auto given = params(4, bits);
    given.codebook = trained->codebook->values();
    auto r = given.build(*enough);
    ASSERT_FALSE(r.has_value()) << bits;
    EXPECT_NE(r.error().to_string().find("PQ: num_bits above 16"), std::string::npos)
        << r.error().to_string();
  }
}

TEST(PqDistanceTest, TableScoresEqualDistancesToReconstructedVectors) {
  const size_t d = 32, m = 8, n = 600;
  auto vectors = fsl32(random_floats(d * n, 21), d);
  auto pq = params(m, 8, 15).build(*vectors).value();
  auto codes = pq.encode(*vectors).value();
  auto back = pq.reconstruct(*codes).value();
  auto column = transpose_codes(*codes);
  for (uint32_t seed = 0; seed < 5; ++seed) {
    auto q = random_floats(d, 100 + seed);
    auto got = pq.l2_distances(*arrow::Float32Array::from_values(q), column).value();
    ASSERT_EQ(got.size(), n);
    std::vector<float> brute(n);
    for (size_t r = 0; r < n; ++r) {
      brute[r] = linalg::l2_distance(std::span<const float>(q),
                                     std::span<const float>(back).subspan(r * d, d));
      EXPECT_NEAR(got[r], brute[r], 1e-4f * (1 + brute[r]));
    }
    std::vector<size_t> a(n), b(n);
    std::iota(a.begin(), a.end(), 0);
    std::iota(b.begin(), b.end(), 0);
    std::stable_sort(a.begin(), a.end(), [&](size_t x, size_t y) { return got[x] < got[y]; });
    std::stable_sort(b.begin(), b.end(), [&](size_t x, size_t y) { return brute[x] < brute[y]; });
    EXPECT_EQ(std::vector<size_t>(a.begin(), a.begin() + 10), std::vector<size_t>(b.begin(), b.begin() + 10));
  }
  // The dot table is 1 - q.c per sub-vector.
  std::vector<float> book{1, 0, 0, 1};  // m = 1, K would be 256: use a tiny table check instead
  auto dot = build_dot_distance_table<float>(list_values<float>(*pq.codebook), 8, m,
                                             std::span<const float>(list_values<float>(*vectors)).first(d))
                 .value();
  EXPECT_EQ(dot.size(), m * 256);
  EXPECT_NEAR(dot[0], linalg::dot_distance(list_values<float>(*vectors).first(d / m),
                                           list_values<float>(*pq.codebook).first(d / m)), 1e-6);
  EXPECT_FALSE(build_l2_distance_table<float>(book, 6, 1, book).has_value());
}

// Every entry of the L2 and dot tables against a double-precision sum, for sub-vector lengths
// that take the wide-register path (multiples of 8) and the ones that do not.
TEST(PqDistanceTest, TablesHoldEverySubVectorsDistanceToEveryCentroid) {
  struct Shape {
    size_t m, l;
    uint32_t bits;
  };
  for (const Shape& sh : {Shape{4, 8, 8}, Shape{2, 16, 8}, Shape{3, 24, 4}, Shape{8, 4, 8},
                          Shape{2, 12, 4}}) {
    const size_t k = size_t{1} << sh.bits;
    auto book = random_floats(sh.m * k * sh.l, 31);
    auto q = random_floats(sh.m * sh.l, 32);
    auto l2 = build_l2_distance_table<float>(book, sh.bits, sh.m, q).value();
    auto dot = build_dot_distance_table<float>(book, sh.bits, sh.m, q).value();
    ASSERT_EQ(l2.size(), sh.m * k);
    ASSERT_EQ(dot.size(), sh.m * k);
    for (size_t s = 0; s < sh.m; ++s) {
      for (size_t c = 0; c < k; ++c) {
        double want_l2 = 0, want_dot = 0;
        for (size_t j = 0; j < sh.l; ++j) {
          const double a = q[s * sh.l + j], b = book[(s * k + c) * sh.l + j];
          want_l2 += (a - b) * (a - b);
          want_dot += a * b;
        }
        ASSERT_NEAR(l2[s * k + c], want_l2, 1e-4 * (1 + want_l2))
            << "m " << sh.m << " l " << sh.l << " sub " << s << " centroid " << c;
        ASSERT_NEAR(dot[s * k + c], 1.0 - want_dot, 1e-4 * (1 + std::abs(want_dot)))
            << "m " << sh.m << " l " << sh.l << " sub " << s << " centroid " << c;
      }
    }
  }
}

// A table entry is the kernel's own distance, to the bit, whichever instructions build the table:
// a PQ search must give the same distances on every machine, and the distances a flat scan of
// the centroids gives. Sub-vector lengths below, at and past the kernels' blocks of 16, whole
// and ragged eights; the portable kernels stand for a machine without wide registers.
TEST(PqDistanceTest, TablesEqualTheKernelsBitForBit) {
  struct Shape {
    size_t m, l;
    uint32_t bits;
  };
  const auto& portable = linalg::detail::portable_kernels();
  auto same_bits = [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  for (const Shape& sh : {Shape{4, 8, 8}, Shape{2, 16, 8}, Shape{3, 24, 4}, Shape{8, 4, 8},
                          Shape{2, 12, 4}, Shape{1, 1, 8}, Shape{2, 7, 4}, Shape{2, 33, 8},
                          Shape{1, 48, 8}}) {
    const size_t k = size_t{1} << sh.bits;
    // Values of mixed magnitude so that the order of the additions shows in the last bits.
    auto book = random_floats(sh.m * k * sh.l, 41);
    auto q = random_floats(sh.m * sh.l, 42);
    for (size_t i = 0; i < book.size(); i += 3) book[i] *= 1000.0f;
    for (size_t i = 0; i < q.size(); i += 5) q[i] *= 0.001f;
    auto l2 = build_l2_distance_table<float>(book, sh.bits, sh.m, q).value();
    auto dot = build_dot_distance_table<float>(book, sh.bits, sh.m, q).value();
    ASSERT_EQ(l2.size(), sh.m * k);
    ASSERT_EQ(dot.size(), sh.m * k);
    size_t wrong_l2 = 0, wrong_dot = 0;
    for (size_t s = 0; s < sh.m; ++s) {
      std::span<const float> sub = std::span<const float>(q).subspan(s * sh.l, sh.l);
      for (size_t c = 0; c < k; ++c) {
        std::span<const float> centroid =
            std::span<const float>(book).subspan((s * k + c) * sh.l, sh.l);
        const float want_l2 = linalg::l2_distance(sub, centroid);
        const float want_dot = linalg::dot_distance(sub, centroid);
        ASSERT_TRUE(same_bits(want_l2, portable.l2_f32(sub.data(), centroid.data(), sh.l)));
        ASSERT_TRUE(
            same_bits(want_dot, 1.0f - portable.dot_f32(sub.data(), centroid.data(), sh.l)));
        wrong_l2 += !same_bits(l2[s * k + c], want_l2);
        wrong_dot += !same_bits(dot[s * k + c], want_dot);
      }
    }
    EXPECT_EQ(wrong_l2, 0u) << "m " << sh.m << " l " << sh.l << " bits " << sh.bits;
    EXPECT_EQ(wrong_dot, 0u) << "m " << sh.m << " l " << sh.l << " bits " << sh.bits;
  }
}

// The split L2 search's query terms are -2 times the kernel's dot product, and a quantizer's own
// L2 scan sums the same table as build_l2_distance_table.
TEST(PqDistanceTest, QueryTermsAndQuantizerScanUseTheKernelsTables) {
  for (size_t d : {size_t{64}, size_t{96}, size_t{48}}) {
    const size_t m = 4, n = 300, l = d / m;
    auto vectors = fsl32(random_floats(d * n, 51), d);
    auto pq = params(m, 8, 3).build(*vectors).value();
    ASSERT_TRUE(pq.splits_tables());
    auto q = random_floats(d, 52);
    for (size_t i = 0; i < q.size(); i += 3) q[i] *= 100.0f;
    auto terms = pq.query_terms(q);
    std::span<const float> book = list_values<float>(*pq.codebook);
    ASSERT_EQ(terms.size(), m * 256);
    size_t wrong = 0;
    for (size_t s = 0; s < m; ++s) {
      for (size_t c = 0; c < 256; ++c) {
        const float want = -2.0f * linalg::dot_product(std::span<const float>(q).subspan(s * l, l),
                                                       book.subspan((s * 256 + c) * l, l));
        wrong += std::memcmp(&want, &terms[s * 256 + c], sizeof want) != 0;
      }
    }
    EXPECT_EQ(wrong, 0u) << "dimension " << d;
    auto codes = pq.encode(*vectors).value();
    auto column = transpose_codes(*codes);
    auto got = pq.l2_distances(*arrow::Float32Array::from_values(q), column).value();
    auto table = build_l2_distance_table<float>(book, 8, m, q).value();
    auto want = compute_pq_distance(table, 8, m, column, 100).value();
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0)
        << "dimension " << d;
  }
}

// The 4-bit scan estimates most rows through a quantized table, but the k rows it ranks first
// must carry their exact sums (they become the search's distances), and no estimate may undercut
// the k-th. Positive tables (L2) and negative ones (dot) both.
TEST(PqDistanceTest, FourBitScanGivesTheKNearestExactly) {
  struct Case {
    size_t m, n, k;
    float low, high;
  };
  for (Case c : {Case{4, 1000, 100, 0.0f, 10.0f}, Case{16, 2000, 10, 5.0f, 15.0f},
                 Case{8, 517, 10, 1.0f, 3.0f}, Case{16, 3000, 10, -10.0f, 0.0f}}) {
    const size_t m = c.m, n = c.n;
    std::vector<float> table(16 * m);
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> entry(c.low, c.high);
    for (auto& t : table) t = entry(rng);
    std::vector<uint8_t> codes(n * m / 2);
    for (auto& b : codes) b = static_cast<uint8_t>(rng());
    auto got = compute_pq_distance(table, 4, m, codes, c.k).value();
    ASSERT_EQ(got.size(), n);
    // The byte-shuffle blocks sum as the portable ones do.
    EXPECT_EQ(got, compute_pq_distance(table, 4, m, codes, c.k, true).value());
    std::vector<float> exact(n);
    for (size_t r = 0; r < n; ++r) {
      float s = 0;
      for (size_t b = 0; b < m / 2; ++b) {
        s += table[32 * b + (codes[b * n + r] & 15)] + table[32 * b + 16 + (codes[b * n + r] >> 4)];
      }
      exact[r] = s;
    }
    std::vector<float> sorted = exact;
    std::sort(sorted.begin(), sorted.end());
    const float kth = sorted[c.k - 1];
    size_t estimated = 0;
    for (size_t r = 0; r < n; ++r) {
      if (got[r] == exact[r]) continue;
      ++estimated;
      EXPECT_GT(got[r], kth) << "m " << m << " row " << r << " exact " << exact[r];
    }
    for (size_t r = 0; r < n; ++r) {
      if (exact[r] <= kth) {
        EXPECT_EQ(got[r], exact[r]) << "m " << m << " row " << r;
      }
    }
    // The estimates hold the distance to m half steps of the head's range (and one for the float
    // sums), whatever the tables' least entries; most rows are only estimated.
    float hi = -INFINITY, floor = 0;
    for (size_t r = 0; r < 200; ++r) hi = std::max(hi, exact[r]);
    for (size_t s = 0; s < m; ++s) {
      floor += *std::min_element(table.begin() + 16 * s, table.begin() + 16 * (s + 1));
    }
    const float step = (hi - floor) / 255.0f;
    for (size_t r = 200; r < n; ++r) {
      if (exact[r] <= hi) {
        EXPECT_NEAR(got[r], exact[r], step * (m / 2.0f + 1)) << "m " << m << " row " << r;
      }
    }
    EXPECT_GT(estimated, n / 2) << "m " << m;
  }
  const size_t m = 4;
  std::vector<float> table(16 * m, 1.0f);
  EXPECT_TRUE(compute_pq_distance(table, 4, m, {}, 10).value().empty());
  std::vector<float> half(8 * 256, 0.5f);
  std::vector<uint8_t> one_row(8, 3);
  EXPECT_EQ(compute_pq_distance(half, 8, 8, one_row, 1).value(), std::vector<float>{4.0f});
}

}  // namespace
}  // namespace torvo::index
