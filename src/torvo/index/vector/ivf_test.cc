#include "torvo/index/vector/ivf.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "torvo/index/vector/ivf_index.h"
#include "torvo/index/vector/test_util.h"
#include "torvo/index/vector/vector_values.h"

namespace torvo::index {
namespace {

using linalg::f16;

// `per` points around each of `k` random centres in [0, 100)^dim, interleaved.
std::vector<float> blobs(size_t k, size_t dim, size_t per, uint32_t seed,
                         std::vector<float>& centres) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> place(0.0f, 100.0f);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  centres.resize(k * dim);
  for (auto& x : centres) x = place(rng);
  std::vector<float> out;
  for (size_t i = 0; i < per; ++i) {
    for (size_t c = 0; c < k; ++c) {
      for (size_t e = 0; e < dim; ++e) out.push_back(centres[c * dim + e] + noise(rng));
    }
  }
  return out;
}

TEST(CentroidGraphTest, KMeansWithAGraphPerIterationRecoversTheClusters) {
  const size_t k = 64, dim = 8;
  std::vector<float> centres;
  auto data = testing::fsl32(blobs(k, dim, 30, 3, centres), dim);
  // Start each centroid off its centre so the iterations have to move them.
  std::vector<float> start = centres;
  for (size_t i = 0; i < start.size(); ++i) start[i] += (i % dim == 4) ? 3.0f : 0.0f;
  for (bool always : {true, false}) {
    SCOPED_TRACE(always ? "graph" : "scan");
    auto graphs = hnsw_centroid_graphs(always);
    linalg::KMeansParams params;
    params.init = testing::fsl32(start, dim);
    params.centroid_graph = graphs;
    auto model = linalg::KMeans::new_with_params(*data, k, params);
    ASSERT_TRUE(model.has_value()) << model.error().to_string();
    auto c = model->centroids->as<arrow::Float32Array>().values();
    // The graph's answer need not be the exact nearest centroid, and an occasional graph misses
    // a centroid for a whole iteration; a few clusters may then merge.
    const size_t may_lose = always ? 4 : 0;
    std::set<size_t> matched;
    size_t recovered = 0;
    for (size_t want = 0; want < k; ++want) {
      size_t best = 0;
      float bd = INFINITY;
      for (size_t j = 0; j < k; ++j) {
        float d = 0;
        for (size_t e = 0; e < dim; ++e) {
          d += (c[j * dim + e] - centres[want * dim + e]) *
               (c[j * dim + e] - centres[want * dim + e]);
        }
        if (d < bd) bd = d, best = j;
      }
      if (bd < 0.05f) {
        ++recovered;
        matched.insert(best);
      }
    }
    EXPECT_GE(recovered, k - may_lose);
    EXPECT_EQ(matched.size(), recovered);
  }
}

TEST(CentroidGraphTest, GraphsFollowTheElementType) {
  // One centroid answers every query; Float16 is searched as Float32; Float64 is never indexed;
  // and under L2 the distance is squared.
  auto graphs = hnsw_centroid_graphs(true);
  const std::vector<float> one{1.0f, 2.0f};
  auto g32 = graphs->build(std::span<const float>(one), 2, DistanceType::kL2);
  ASSERT_TRUE(g32.has_value() && *g32);
  const std::vector<float> q{4.0f, 6.0f};
  auto hit = (*g32)->nearest(q);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->first, 0u);
  EXPECT_FLOAT_EQ(hit->second, 25.0f);

  const std::vector<f16> halves{f16::from_float(0), f16::from_float(0), f16::from_float(8),
                                f16::from_float(8)};
  auto g16 = graphs->build(std::span<const f16>(halves), 2, DistanceType::kL2);
  ASSERT_TRUE(g16.has_value() && *g16);
  const std::vector<f16> hq{f16::from_float(7), f16::from_float(7)};
  auto near = (*g16)->nearest(hq);
  ASSERT_TRUE(near.has_value());
  EXPECT_EQ(near->first, 1u);
  EXPECT_FLOAT_EQ(near->second, 2.0f);

  const std::vector<double> doubles{1.0, 2.0};
  auto g64 = graphs->build(std::span<const double>(doubles), 2, DistanceType::kL2);
  ASSERT_TRUE(g64.has_value());
  EXPECT_EQ(*g64, nullptr);

  // Under the automatic rule a small centroid set is scanned, not indexed.
  auto small =
      hnsw_centroid_graphs(false)->build(std::span<const float>(one), 2, DistanceType::kL2);
  ASSERT_TRUE(small.has_value());
  if (std::getenv("TORVO_USE_HNSW_SPEEDUP_INDEXING") == nullptr) {
    EXPECT_EQ(*small, nullptr);
  }
}

// The "torvo:index" record of an index file: an object with the two members in any order
// (others ignored), or the array of the two strings; anything else is the JSON reader's error.
// A model made from given centroids shares them as they are, null entries included, and has no
// partitions and no loss yet.
TEST(IvfModelTest, FromCentroidsSharesThemWithNoPartitionsOrLoss) {
  auto values = arrow::Float32Array::from_values(std::vector<float>{1, 2, 3, 4, 5, 6});
  auto centroids = arrow::FixedSizeListArray::make(
                       arrow::Field("item", arrow::DataType::float32(), true), 2, values,
                       arrow::NullBuffer::from_bools({true, false, true}))
                       .value();
  const IvfModel model = IvfModel::from_centroids(centroids);
  ASSERT_NE(model.centroids, nullptr);
  EXPECT_EQ(model.centroids->values().get(), centroids->values().get());
  EXPECT_EQ(model.centroids->length(), 3);
  EXPECT_EQ(model.centroids->null_count(), 1);
  EXPECT_TRUE(model.centroids->is_null(1));
  EXPECT_EQ(model.num_partitions(), 0u);
  EXPECT_TRUE(model.offsets.empty());
  EXPECT_FALSE(model.loss.has_value());
}

TEST(IvfIndexMetadataTest, TheRecordIsAnObjectOrAPairAndAMemberGivenTwiceIsRefused) {
  struct Case {
    std::string text;
    std::string type;  // empty: refused with `error`
    std::string distance;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"type":"IVF_PQ","distance_type":"l2"})", "IVF_PQ", "l2", ""},
      {R"({"distance_type":"dot","extra":[1],"type":"IVF_SQ"} )", "IVF_SQ", "dot", ""},
      {R"({"extra":1,"extra":2,"type":"IVF_SQ","distance_type":"dot"})", "IVF_SQ", "dot", ""},
      {R"(["IVF_HNSW_PQ","cosine"])", "IVF_HNSW_PQ", "cosine", ""},
      {R"({"type":"IVF_PQ","type":"IVF_SQ","distance_type":"l2"})", "", "",
       "duplicate field `type`"},
      {R"({"inner":{"type":1,"type":2},"type":"IVF_PQ","distance_type":"l2"})", "IVF_PQ", "l2", ""},
      {R"(["IVF_PQ"])", "", "", "invalid length 1, expected struct IndexMetadata with 2 elements"},
      {R"(["IVF_PQ","l2","x"])", "", "", "invalid length 3"},
      {R"({"type":"IVF_PQ"})", "", "", "missing field `distance_type`"},
      {R"({"type":"IVF_PQ","distance_type":"l2"} {})", "", "", "trailing characters at line 1 column 40"},
      // What an unlisted key holds is not read.
      {R"({"type":"IVF_PQ","x":{"a":1,"a":2},"y":1e400,"distance_type":"l2"})", "IVF_PQ", "l2", ""},
      {R"({"type":"IVF_PQ","x":{"a":1} ,"distance_type":"l2")", "", "", "EOF while parsing an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_ivf_index_metadata(c.text);
    if (c.type.empty()) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().kind(), TorvoErrorKind::kArrow);
      EXPECT_NE(parsed.error().to_string().find(c.error), std::string::npos)
          << parsed.error().to_string();
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    EXPECT_EQ(parsed->type, c.type);
    EXPECT_EQ(parsed->distance_type, c.distance);
  }
}

}  // namespace
}  // namespace torvo::index
