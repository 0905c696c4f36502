#include "torvo/linalg/kmeans.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <random>
#include <set>

namespace torvo::linalg {
namespace {

std::shared_ptr<const arrow::FixedSizeListArray> fsl32(const std::vector<float>& v, int32_t d) {
  auto values = arrow::Float32Array::from_values(v);
  return arrow::FixedSizeListArray::make(arrow::Field("item", values->type(), true), d, values)
      .value();
}

// n points around each of the given centres, with small noise.
std::vector<float> blobs(const std::vector<std::vector<float>>& centres, size_t per, float noise,
                         uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, noise);
  std::vector<float> out;
  for (size_t i = 0; i < per; ++i) {
    for (const auto& c : centres) {
      for (float x : c) out.push_back(x + g(rng));
    }
  }
  return out;
}

TEST(KMeansTest, RecoversWellSeparatedClusters) {
  const std::vector<std::vector<float>> centres{{0, 0, 0, 0}, {10, 0, 0, 0}, {0, 10, 0, 0},
                                                {0, 0, 10, 0}, {0, 0, 0, 10}, {10, 10, 10, 10}};
  auto data = fsl32(blobs(centres, 200, 0.2f, 1), 4);
  // Start every centroid well off its centre (and in the opposite corner for one pair) so that
  // the iterations, not the start, find the clusters.
  std::vector<float> start;
  for (size_t j = 0; j < centres.size(); ++j) {
    for (size_t e = 0; e < 4; ++e) start.push_back(centres[j][e] + (e == j % 4 ? 3.0f : -2.0f));
  }
  KMeansParams params;
  params.init = fsl32(start, 4);
  auto model = KMeans::new_with_params(*data, centres.size(), params).value();
  ASSERT_EQ(model.centroids->length(), static_cast<int64_t>(centres.size() * 4));
  const auto& c = model.centroids->as<arrow::Float32Array>();
  std::set<size_t> matched;
  for (const auto& want : centres) {
    size_t best = 0;
    float bd = INFINITY;
    for (size_t j = 0; j < centres.size(); ++j) {
      float d = l2_distance(std::span<const float>(want), c.values().subspan(j * 4, 4));
      if (d < bd) bd = d, best = j;
    }
    EXPECT_LT(bd, 0.05f);
    matched.insert(best);
  }
  EXPECT_EQ(matched.size(), centres.size());
  // Loss is the summed squared distance: about n * d * noise^2.
  EXPECT_NEAR(model.loss, 1200 * 4 * 0.04, 1200 * 4 * 0.04 * 0.25);
}

// Rows that repeat a vector are no second start: two clusters of repeated points, symmetric about
// the origin (so that the split of an empty cluster, which scales a centroid, cannot part them),
// always end as two distinct centroids of four points each.
TEST(KMeansTest, RepeatedVectorsNeverStartTwoCentroidsAlike) {
  const std::vector<std::vector<float>> cases = {
      {1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, -1, -1},
      {1, 1, -1, -1, 1, 1, -1, -1, 1, 1, -1, -1, 1, 1, -1, -1},
  };
  for (const auto& values : cases) {
    auto data = fsl32(values, 2);
    for (int run = 0; run < 40; ++run) {
      SCOPED_TRACE(run);
      KMeansParams params;
      params.max_iters = 10;
      auto model = KMeans::new_with_params(*data, 2, params);
      ASSERT_TRUE(model.has_value()) << model.error().message();
      const auto c = model->centroids->as<arrow::Float32Array>().values();
      ASSERT_EQ(c.size(), 4u);
      EXPECT_FALSE(c[0] == c[2] && c[1] == c[3]) << c[0] << "," << c[1];
      EXPECT_FLOAT_EQ(std::fabs(c[0]), 1.0f);
      EXPECT_FLOAT_EQ(c[0] + c[2], 0.0f);
    }
  }
  // Fewer distinct vectors than centroids still trains: the repeats fill the rest.
  auto same = fsl32(std::vector<float>(8, 2.0f), 2);
  auto model = KMeans::new_with_params(*same, 3, KMeansParams{});
  ASSERT_TRUE(model.has_value()) << model.error().message();
  EXPECT_EQ(model->centroids->length(), 6);
}

// Each of several runs starts from rows of its own: of three far-apart clusters, a start with two
// centroids in one cluster stays there, and many runs keep the best, which finds all three.
TEST(KMeansTest, EveryRunStartsFromRowsOfItsOwn) {
  const std::vector<std::vector<float>> centres{{0, 0}, {100, 0}, {0, 100}};
  auto data = fsl32(blobs(centres, 40, 0.5f, 7), 2);
  for (int repeat = 0; repeat < 20; ++repeat) {
    SCOPED_TRACE(repeat);
    KMeansParams params;
    params.redos = 60;
    params.max_iters = 20;
    params.hierarchical_k = 0;
    auto model = KMeans::new_with_params(*data, 3, params);
    ASSERT_TRUE(model.has_value()) << model.error().message();
    // Found clusters leave only the noise: about 120 points x 2 dims x 0.25.
    EXPECT_LT(model->loss, 1000.0);
  }
}

TEST(KMeansTest, HalfAndDoubleVectorsTrainToo) {
  const std::vector<std::vector<float>> centres{{-5, -5}, {5, 5}};
  auto flat = blobs(centres, 100, 0.1f, 2);
  std::vector<f16> h;
  std::vector<double> d;
  for (float x : flat) h.push_back(f16::from_float(x)), d.push_back(x);
  auto hv = arrow::Float16Array::from_values(h);
  auto dv = arrow::Float64Array::from_values(d);
  KMeansParams params;
  params.redos = 3;
  for (arrow::ArrayRef values : {arrow::ArrayRef(hv), arrow::ArrayRef(dv)}) {
    auto list =
        arrow::FixedSizeListArray::make(arrow::Field("item", values->type(), true), 2, values).value();
    auto model = KMeans::new_with_params(*list, 2, params).value();
    EXPECT_EQ(model.centroids->type(), values->type());
    EXPECT_EQ(model.centroids->length(), 4);
    EXPECT_LT(model.loss, 200 * 2 * 0.01 * 1.5);
  }
}

TEST(KMeansTest, InputChecks) {
  auto small = fsl32(std::vector<float>(20, 1.0f), 2);
  auto r = KMeans::new_with_params(*small, 11, KMeansParams{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "KMeans: training does not have sufficient data points: n(10) is smaller than k(11)");
  auto bytes = arrow::UInt8Array::from_values(std::vector<uint8_t>(8, 1));
  auto blist = arrow::FixedSizeListArray::make(arrow::Field("item", bytes->type(), true), 2, bytes)
                   .value();
  auto l2 = KMeans::new_with_params(*blist, 2, KMeansParams{});
  ASSERT_FALSE(l2.has_value());
  EXPECT_EQ(l2.error().message(), "KMeans: can not train data type UInt8 with distance type: l2");
  auto ints = arrow::Int32Array::from_values(std::vector<int32_t>(8, 1));
  auto ilist = arrow::FixedSizeListArray::make(arrow::Field("item", ints->type(), true), 2, ints)
                   .value();
  EXPECT_EQ(KMeans::new_with_params(*ilist, 2, KMeansParams{}).error().message(),
            "KMeans: can not train data type Int32 with distance type: l2");
  KMeansParams none;
  none.redos = 0;
  auto empty = KMeans::new_with_params(*small, 2, none).value();
  EXPECT_EQ(empty.centroids->length(), 0);
  EXPECT_EQ(empty.loss, 1.7976931348623157e308);
}

TEST(KMeansTest, HammingTrainsBitCentroidsByMajority) {
  // Two groups of byte vectors: near 0x00 and near 0xFF.
  std::vector<uint8_t> v;
  for (int i = 0; i < 50; ++i) {
    v.insert(v.end(), {static_cast<uint8_t>(1u << (i % 8)), 0x00});
    v.insert(v.end(), {0xFF, static_cast<uint8_t>(0xFF ^ (1u << (i % 8)))});
  }
  auto bytes = arrow::UInt8Array::from_values(v);
  auto list = arrow::FixedSizeListArray::make(arrow::Field("item", bytes->type(), true), 2, bytes)
                  .value();
  KMeansParams params;
  params.distance_type = DistanceType::kHamming;
  params.redos = 3;
  auto model = KMeans::new_with_params(*list, 2, params).value();
  EXPECT_EQ(model.distance_type, DistanceType::kHamming);
  const auto& c = model.centroids->as<arrow::UInt8Array>();
  std::set<std::pair<int, int>> got{{c.value(0), c.value(1)}, {c.value(2), c.value(3)}};
  EXPECT_EQ(got, (std::set<std::pair<int, int>>{{0x00, 0x00}, {0xFF, 0xFF}}));
}

TEST(KMeansTest, HierarchicalTrainingReachesKOrStopsWhenNothingSplits) {
  const std::vector<std::vector<float>> centres{{0, 0}, {100, 0}, {0, 100}, {100, 100}};
  auto data = fsl32(blobs(centres, 300, 5.0f, 3), 2);
  KMeansParams params;
  params.max_iters = 10;
  auto model = KMeans::new_with_params(*data, 300, params).value();
  EXPECT_EQ(model.centroids->length(), 600);
  EXPECT_EQ(model.loss, 0.0);

  // Identical vectors never split: as many centroids as non-empty first-level clusters.
  auto same = fsl32(std::vector<float>(2 * 600, 1.0f), 2);
  auto few = KMeans::new_with_params(*same, 300, params).value();
  EXPECT_LT(few.centroids->length(), 600);
  EXPECT_GE(few.centroids->length(), 2);
}

// A training of no iteration has no run better than the initial best: the result is the empty
// array with the largest loss, with one run or more; iteration counts past 32 bits are the
// largest count, never their low bits (2^32 would train no iteration at all).
TEST(KMeansTest, IterationCountsAtTheirEdges) {
  const std::vector<std::vector<float>> centres{{0, 0}, {100, 0}};
  auto data = fsl32(blobs(centres, 20, 1.0f, 5), 2);
  auto init = fsl32({1, 2, 3, 4}, 2);
  for (size_t redos : {1, 3}) {
    SCOPED_TRACE(redos);
    KMeansParams params;
    params.max_iters = 0;
    params.redos = redos;
    params.hierarchical_k = 0;
    params.init = init;
    auto model = KMeans::train_runs(*data, 2, params);
    ASSERT_TRUE(model.has_value()) << model.error().to_string();
    EXPECT_EQ(model->centroids->length(), 0);
    EXPECT_EQ(model->loss, DBL_MAX);
  }
  EXPECT_EQ(KMeansParams::iterations(0), 0u);
  EXPECT_EQ(KMeansParams::iterations(1ull << 32), UINT32_MAX);
  EXPECT_EQ(KMeansParams::iterations((1ull << 32) + 1), UINT32_MAX);
  EXPECT_EQ(KMeansParams::iterations(UINT64_MAX), UINT32_MAX);
  EXPECT_EQ(KMeansParams::iterations(UINT32_MAX), UINT32_MAX);
}

TEST(MembershipTest, TiesNaNAndSizePenalty) {
  std::vector<float> centroids{0, 0, 2, 0};
  std::vector<float> vectors{1, 0, NAN, 0, 1.9f, 0};
  auto a = compute_membership<float>(centroids, vectors, 2, DistanceType::kL2, 0, nullptr).value();
  EXPECT_EQ(a.membership[0], std::optional<uint32_t>(0));  // tie goes to the lower id
  EXPECT_FALSE(a.membership[1].has_value());
  EXPECT_FALSE(a.distances[1].has_value());
  EXPECT_EQ(a.membership[2], std::optional<uint32_t>(1));

  // Weight 0.5, sizes (10, 0), l2 distances (1.0, 5.5): scores 6.0 and 5.5.
  std::vector<float> x{1, 0};
  const float far = 1 + std::sqrt(5.5f);  // l2 distance 5.5 from x
  std::vector<float> both{0, 0, far, 0};
  std::vector<uint64_t> sizes{10, 0};
  auto p = compute_membership<float>(both, x, 2, DistanceType::kL2, 0.5f, &sizes).value();
  EXPECT_EQ(p.membership[0], std::optional<uint32_t>(1));
  EXPECT_NEAR(*p.distances[0], 5.5f, 1e-5);
  std::vector<uint64_t> one_size{10};
  auto q = compute_membership<float>(both, x, 2, DistanceType::kL2, 0.5f, &one_size).value();
  EXPECT_EQ(q.membership[0], std::optional<uint32_t>(0));  // centroid past the sizes never wins

  // Hamming, like the float forms, reports the plain distance of the centroid the penalty chose.
  std::vector<uint8_t> hc{0x01, 0x1F}, hx{0x00};
  std::vector<uint64_t> hs{10, 0};
  auto h = compute_membership<uint8_t>(hc, hx, 1, DistanceType::kHamming, 0.5f, &hs).value();
  EXPECT_EQ(h.membership[0], std::optional<uint32_t>(1));
  EXPECT_EQ(*h.distances[0], 5.0f);
  std::vector<uint64_t> hs_other{0, 10};
  auto h0 = compute_membership<uint8_t>(hc, hx, 1, DistanceType::kHamming, 0.5f, &hs_other).value();
  EXPECT_EQ(h0.membership[0], std::optional<uint32_t>(0));
  EXPECT_EQ(*h0.distances[0], 1.0f);
  std::vector<uint64_t> hs_both{2, 10};  // scores 1 + 1 and 5 + 5: the first wins at distance 1
  auto hb = compute_membership<uint8_t>(hc, hx, 1, DistanceType::kHamming, 0.5f, &hs_both).value();
  EXPECT_EQ(hb.membership[0], std::optional<uint32_t>(0));
  EXPECT_EQ(*hb.distances[0], 1.0f);

  // Dot distance is 1 - x.y: 0 for the same unit vector, 2 for its opposite.
  std::vector<float> unit{1, 0}, units{1, 0, -1, 0};
  auto same = compute_membership<float>(unit, units, 2, DistanceType::kDot, 0, nullptr).value();
  EXPECT_EQ(*same.distances[0], 0.0f);
  EXPECT_EQ(*same.distances[1], 2.0f);

  auto cos = compute_membership<float>(centroids, vectors, 2, DistanceType::kCosine, 0, nullptr);
  ASSERT_FALSE(cos.has_value());
  EXPECT_EQ(cos.error().message(), "KMeans::find_partitions: cosine is not supported");
}

// Maxima start at 0, so a negative dot distance never lowers one; a centroid no vector joins
// keeps 0 and 0; sums of many small distances beside a large one keep the small ones.
TEST(PartitionStatsTest, MaximaFromZeroAndSumsThatKeepSmallDistances) {
  std::vector<float> centroids{2, 0, 0, -100};
  std::vector<float> vectors{1, 0};
  auto dot =
      compute_partitions_with_stats<float>(centroids, vectors, 2, DistanceType::kDot, 0, nullptr)
          .value();
  EXPECT_EQ(dot.membership[0], std::optional<uint32_t>(0));
  EXPECT_EQ(dot.max_distances, (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(dot.distance_sums, (std::vector<double>{-1.0, 0.0}));

  std::vector<float> origin{0, 0, 1e6f, 1e6f};
  std::vector<float> spread{4096, 0, 1, 0, 1, 0, 1, 0, 1, 0, NAN, 0};
  auto l2 = compute_partitions_with_stats<float>(origin, spread, 2, DistanceType::kL2, 0, nullptr)
                .value();
  EXPECT_EQ(l2.max_distances, (std::vector<float>{16777216.0f, 0.0f}));
  EXPECT_EQ(l2.distance_sums, (std::vector<double>{16777220.0, 0.0}));
  EXPECT_FALSE(l2.membership[5].has_value());
}

TEST(KMeansTest, NextSizeWeightComesFromTheLargestClusterAndIsNaNWithNoPlacedVector) {
  // Cluster 1 reaches the largest count (2) first: max 5, sum 6 over 2, four vectors.
  PartitionStats placed{{std::optional<uint32_t>(1), std::optional<uint32_t>(0),
                         std::optional<uint32_t>(1), std::nullopt},
                        {9.0f, 5.0f},
                        {9.0, 6.0}};
  PartitionStats unplaced{{std::nullopt, std::nullopt}, {0.0f, 0.0f}, {0.0, 0.0}};
  std::vector<uint64_t> sizes{7, 7};
  EXPECT_FLOAT_EQ(count_cluster_sizes(placed, sizes, 4), (5.0f - 3.0f) / 4.0f);
  EXPECT_EQ(sizes, (std::vector<uint64_t>{1, 2}));
  // Nothing placed: the largest cluster's mean is 0 / 0, so the next iteration weighs sizes by
  // size_penalty rather than by 0.
  EXPECT_TRUE(std::isnan(count_cluster_sizes(unplaced, sizes, 2)));
  EXPECT_EQ(sizes, (std::vector<uint64_t>{0, 0}));
}

TEST(CentroidUpdateTest, SumsAreTheSameForAnyRangeLengthAndEmptyClustersStayZero) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-1, 1);
  const size_t n = 500, d = 5, k = 20;
  std::vector<float> data(n * d);
  for (auto& x : data) x = u(rng);
  std::vector<std::optional<uint32_t>> membership(n);
  std::vector<uint64_t> sizes(k, 0);
  for (size_t i = 0; i < n; ++i) {
    if (i % 7 == 0) continue;  // unassigned
    const auto c = static_cast<uint32_t>((i * 13) % (k - 1));  // cluster k-1 stays empty
    membership[i] = c;
    ++sizes[c];
  }
  std::vector<float> one(k * d, 0.0f), many(k * d, 0.0f);
  ASSERT_TRUE(accumulate_centroid_sums<float>(one, k, k, data, d, membership).has_value());
  ASSERT_TRUE(accumulate_centroid_sums<float>(many, 3, k, data, d, membership).has_value());
  EXPECT_EQ(one, many);
  ASSERT_TRUE(divide_centroid_sums<float>(one, d, sizes).has_value());
  for (size_t e = 0; e < d; ++e) EXPECT_EQ(one[(k - 1) * d + e], 0.0f);
  // Cluster 0 is the mean of its members.
  double mean0 = 0;
  for (size_t i = 0; i < n; ++i) {
    if (membership[i] == std::optional<uint32_t>(0)) mean0 += data[i * d];
  }
  EXPECT_NEAR(one[0], mean0 / static_cast<double>(sizes[0]), 1e-5);
}

// Float16 members summed in half precision stop adding up at 2,048 (4,096 for a member of 3),
// and a count of 65,520 or more has no half reciprocal: the centroid must still be the mean.
TEST(CentroidUpdateTest, LargeHalfClustersAverageToTheirMean) {
  struct Case {
    float value;
    size_t members;
  };
  for (const Case c : {Case{1.0f, 2'049}, Case{3.0f, 3'000}, Case{0.5f, 65'520},
                       Case{-1.25f, 70'000}}) {
    SCOPED_TRACE(std::to_string(c.value) + " x " + std::to_string(c.members));
    const size_t d = 2;
    // Cluster 0 holds the members; cluster 1 one row of 7s, to show the sums stay apart.
    std::vector<f16> data(c.members * d, f16::from_float(c.value));
    data.push_back(f16::from_float(7.0f));
    data.push_back(f16::from_float(7.0f));
    std::vector<std::optional<uint32_t>> membership(c.members, 0u);
    membership.push_back(1u);
    const std::vector<uint64_t> sizes{c.members, 1};
    std::vector<centroid_sum_t<f16>> sums(2 * d, 0.0);
    ASSERT_TRUE(accumulate_centroid_sums<f16>(sums, 2, 2, data, d, membership).has_value());
    ASSERT_TRUE(divide_centroid_sums<f16>(sums, d, sizes).has_value());
    for (size_t e = 0; e < d; ++e) {
      EXPECT_EQ(centroid_value<f16>(sums[e]).to_float(), c.value);
      EXPECT_EQ(centroid_value<f16>(sums[d + e]).to_float(), 7.0f);
    }
  }
}

// Training on Float16 vectors where one cluster holds most of the rows (as the sub-vectors of
// skewed data give product quantization) places that cluster's centroid on its members.
TEST(KMeansTest, HalfTrainingKeepsTheCentroidOfALargeCluster) {
  const size_t k = 140, big = 70'000;
  std::vector<f16> values(big * 2, f16::from_float(3.0f));
  std::vector<f16> start{f16::from_float(2.5f), f16::from_float(3.5f)};
  for (size_t j = 1; j < k; ++j) {
    const f16 x = f16::from_float(100.0f + 10.0f * static_cast<float>(j));
    for (auto* v : {&values, &start}) {
      v->push_back(x);
      v->push_back(f16::from_float(0.0f));
    }
  }
  auto rows = arrow::Float16Array::from_values(values);
  auto list = arrow::FixedSizeListArray::make(arrow::Field("item", rows->type(), true), 2, rows)
                  .value();
  auto init = arrow::Float16Array::from_values(start);
  KMeansParams params;
  params.max_iters = 1;
  params.init =
      arrow::FixedSizeListArray::make(arrow::Field("item", init->type(), true), 2, init).value();
  auto model = KMeans::train_runs(*list, k, params).value();
  const auto& centroids = model.centroids->as<arrow::Float16Array>();
  ASSERT_EQ(centroids.length(), static_cast<int64_t>(2 * k));
  EXPECT_EQ(centroids.value(0).to_float(), 3.0f);
  EXPECT_EQ(centroids.value(1).to_float(), 3.0f);
  EXPECT_EQ(centroids.value(2).to_float(), 110.0f);
}

TEST(CentroidUpdateTest, KModesMajorityTieAndEmpty) {
  std::vector<uint8_t> data{0b1010, 0b0110, 0b0011};
  std::unordered_map<uint32_t, std::vector<size_t>> members{{0, {0}}, {1, {0, 1}}, {2, {0, 1, 2}}};
  auto c = kmodes_centroids(4, members, data, 1).value();
  EXPECT_EQ(c[0], std::optional<uint8_t>(0b1010));
  EXPECT_EQ(c[1], std::optional<uint8_t>(0b0010));  // differing bits tie to 0
  EXPECT_EQ(c[2], std::optional<uint8_t>(0b0010));
  EXPECT_FALSE(c[3].has_value());
}

}  // namespace
}  // namespace torvo::linalg
