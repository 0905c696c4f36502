#include "torvo/index/vector/hnsw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <set>

#include "torvo/index/vector/fields.h"
#include "torvo/index/vector/test_util.h"
#include "torvo/linalg/kernels.h"

namespace torvo::index {
namespace {

using testing::fsl32;

HnswQueryParams with_ef(uint64_t ef, std::optional<float> lower = std::nullopt,
                        std::optional<float> upper = std::nullopt) {
  HnswQueryParams p;
  p.ef = ef;
  p.lower_bound = lower;
  p.upper_bound = upper;
  return p;
}
using testing::random_floats;

// Lets through the rows at the given positions (row ids are positions in these tests).
class AllowList final : public IndexPrefilter {
 public:
  explicit AllowList(std::vector<uint32_t> positions) : positions_(std::move(positions)) {}
  Result<void> wait_for_ready() override { return {}; }
  bool filters_nothing() const override { return false; }
  std::shared_ptr<const RowAddrMask> mask() const override {
    RowAddrTreeMap rows;
    for (uint32_t p : positions_) rows.insert(p);
    return std::make_shared<const RowAddrMask>(RowAddrMask::allow_list(std::move(rows)));
  }

 private:
  std::vector<uint32_t> positions_;
};

// The k nearest rows (fewer if fewer pass) among those that `keep` lets through, by their
// position and distance.
std::vector<uint64_t> exact_top(
    const std::vector<float>& data, const std::vector<float>& q, size_t dim, size_t k,
    const std::function<bool(uint64_t, float)>& keep = [](uint64_t, float) { return true; }) {
  std::vector<std::pair<float, uint64_t>> all;
  for (size_t i = 0; i < data.size() / dim; ++i) {
    const float d = linalg::l2_distance(std::span<const float>(q),
                                        std::span<const float>(data).subspan(i * dim, dim));
    if (keep(i, d)) all.emplace_back(d, i);
  }
  k = std::min(k, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<long>(k), all.end());
  std::vector<uint64_t> out;
  for (size_t i = 0; i < k; ++i) out.push_back(all[i].second);
  return out;
}

// How many of `want` are in `got`.
size_t found(const std::vector<uint64_t>& got, const std::vector<uint64_t>& want) {
  size_t n = 0;
  for (uint64_t w : want) n += std::count(got.begin(), got.end(), w);
  return n;
}

std::vector<uint64_t> row_ids(const arrow::RecordBatch& b) {
  auto v = b.column_by_name("_rowid")->as<arrow::UInt64Array>().values();
  return {v.begin(), v.end()};
}

class HnswTest : public ::testing::Test {
 protected:
  static constexpr size_t kDim = 16;
  static constexpr size_t kN = 3000;
  void SetUp() override {
    data_ = random_floats(kN * kDim, 42);
    storage_ = FlatFloatStorage::from_vectors(fsl32(data_, kDim), DistanceType::kL2).value();
    HnswBuildParams params;
    params.m = 12;
    params.ef_construction = 100;
    graph_ = std::make_unique<HNSW>(HNSW::build(*storage_, params).value());
  }
  std::vector<float> data_;
  std::shared_ptr<const FlatFloatStorage> storage_;
  std::unique_ptr<HNSW> graph_;
};

TEST_F(HnswTest, SearchFindsTheExactNeighboursAlmostAlways) {
  size_t hits = 0, total = 0;
  for (uint32_t s = 0; s < 50; ++s) {
    auto q = random_floats(kDim, 1000 + s);
    auto got = graph_->search(*arrow::Float32Array::from_values(q), 10, with_ef(64), *storage_,
                              nullptr).value();
    auto want = exact_top(data_, q, kDim, 10);
    auto ids = row_ids(got);
    ASSERT_EQ(ids.size(), 10u);
    const auto& d = got.column_by_name("_distance")->as<arrow::Float32Array>();
    for (int64_t i = 1; i < d.length(); ++i) EXPECT_LE(d.value(i - 1), d.value(i));
    hits += found(ids, want);
    total += want.size();
  }
  EXPECT_GE(static_cast<double>(hits) / total, 0.95);
}

TEST_F(HnswTest, GraphInvariantsHold) {
  const auto& counts = graph_->level_counts();
  ASSERT_EQ(counts.size(), 7u);
  EXPECT_EQ(counts[0], kN);
  for (size_t l = 0; l < counts.size(); ++l) {
    uint64_t living = 0;
    for (uint32_t i = 0; i < kN; ++i) {
      const auto& node = graph_->node(i);
      if (node.ranked.size() > l) {
        ++living;
        EXPECT_LE(node.ranked[l].size(), l == 0 ? 24u : 12u);
        for (const auto& s : node.ranked[l]) EXPECT_LT(s.id, kN);
      }
    }
    EXPECT_EQ(counts[l], living) << l;
  }
  EXPECT_EQ(graph_->node(0).ranked.size(), 7u);  // the entry node lives on every level
}

TEST_F(HnswTest, PrefilterRangeAndEfChecks) {
  auto q = random_floats(kDim, 7);
  auto query = arrow::Float32Array::from_values(q);
  auto bad = graph_->search(*query, 20, with_ef(10), *storage_, nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string().rfind("TorvoError(Index): ef must be greater than or equal to k", 0),
            0u);

  // Few allowed positions: the exact answer among them, sorted.
  std::vector<uint32_t> allowed{5, 17, 99, 250, 251, 1000, 2999};
  AllowList few(allowed);
  auto got = graph_->search(*query, 3, with_ef(10), *storage_, &few).value();
  std::vector<std::pair<float, uint64_t>> want;
  for (uint32_t p : allowed) {
    want.emplace_back(linalg::l2_distance(std::span<const float>(q),
                                          std::span<const float>(data_).subspan(p * kDim, kDim)),
                      p);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(row_ids(got), (std::vector<uint64_t>{want[0].second, want[1].second, want[2].second}));

  // Many allowed positions: graph path, every result allowed.
  std::vector<uint32_t> evens;
  for (uint32_t p = 0; p < kN; p += 2) evens.push_back(p);
  AllowList half(evens);
  auto filtered = graph_->search(*query, 10, with_ef(64), *storage_, &half).value();
  for (uint64_t id : row_ids(filtered)) EXPECT_EQ(id % 2, 0u);
  // ...and they are (nearly all) the nearest allowed ones.
  const auto nearest_even =
      exact_top(data_, q, kDim, 10, [](uint64_t p, float) { return p % 2 == 0; });
  ASSERT_EQ(row_ids(filtered).size(), 10u);
  EXPECT_GE(found(row_ids(filtered), nearest_even), 9u);

  // Range: lower <= d < upper, the lower bound above the nearest rows.
  auto ranged = graph_->search(*query, 10, with_ef(64, 8.0f, 10.0f),
                               *storage_, nullptr).value();
  const auto& d = ranged.column_by_name("_distance")->as<arrow::Float32Array>();
  for (int64_t i = 0; i < d.length(); ++i) {
    EXPECT_GE(d.value(i), 8.0f);
    EXPECT_LT(d.value(i), 10.0f);
  }
  // ...and they are (nearly all) the nearest rows in the range.
  const auto nearest_in_range = exact_top(
      data_, q, kDim, 10, [](uint64_t, float dist) { return dist >= 8.0f && dist < 10.0f; });
  ASSERT_EQ(nearest_in_range.size(), 10u);  // the range holds more rows than asked for
  ASSERT_EQ(row_ids(ranged).size(), 10u);
  EXPECT_GE(found(row_ids(ranged), nearest_in_range), 9u);
}

TEST(HnswBuildTest, EmptyAndSingleVectorGraphs) {
  auto empty = FlatFloatStorage::from_vectors(fsl32({}, 4), DistanceType::kL2).value();
  auto g0 = HNSW::build(*empty, {}).value();
  EXPECT_EQ(g0.node_count(), 0u);
  EXPECT_EQ(g0.level_counts(), std::vector<uint64_t>(7, 0));
  auto r0 = g0.search(*arrow::Float32Array::from_values(std::vector<float>{1, 2, 3, 4}), 5, {},
                      *empty, nullptr).value();
  EXPECT_EQ(r0.num_rows(), 0);
  EXPECT_EQ(r0.num_columns(), 2);

  auto one = FlatFloatStorage::from_vectors(fsl32({1, 2, 3, 4}, 4), DistanceType::kL2).value();
  auto g1 = HNSW::build(*one, {}).value();
  EXPECT_EQ(g1.level_counts(), std::vector<uint64_t>(7, 1));
  auto r1 = g1.search(*arrow::Float32Array::from_values(std::vector<float>{1, 2, 3, 5}), 5, {},
                      *one, nullptr).value();
  EXPECT_EQ(row_ids(r1), std::vector<uint64_t>{0});

  // With m 1 every node spans every level.
  auto ten =
      FlatFloatStorage::from_vectors(fsl32(random_floats(10 * 4, 3), 4), DistanceType::kL2).value();
  auto g10 = HNSW::build(*ten, HnswBuildParams{.m = 1}).value();
  EXPECT_EQ(g10.level_counts(), std::vector<uint64_t>(7, 10));
}

// Settings no graph can be built with are refused before any node is linked; the largest m whose
// level-0 limit (2 x m) is still a count builds a graph whose every node is found.
TEST(HnswBuildTest, SettingsPastWhatAGraphCanHoldAreRefused) {
  constexpr uint64_t kTop = uint64_t{1} << 63;
  const std::vector<float> values = random_floats(40 * 4, 9);
  auto storage = FlatFloatStorage::from_vectors(fsl32(values, 4), DistanceType::kL2).value();
  struct Case {
    HnswBuildParams params;
    std::string error;  // empty: the build succeeds
  };
  const Case cases[] = {
      {{.m = 0}, "HNSW needs m, ef_construction and max_level of at least 1, got m 0"},
      {{.ef_construction = 0}, "got m 20, ef_construction 0, max_level 7"},
      {{.max_level = 0}, "max_level 0"},
      {{.m = kTop}, "HNSW m must be at most 9223372036854775807 (level 0 keeps up to 2 x m "
                    "neighbours), got 9223372036854775808"},
      {{.m = UINT64_MAX}, "got 18446744073709551615"},
      {{.m = kTop - 1}, ""},
      {{.m = 2, .prefetch_distance = UINT64_MAX}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.m);
    auto graph = HNSW::build(*storage, c.params);
    if (!c.error.empty()) {
      ASSERT_FALSE(graph.has_value());
      EXPECT_EQ(graph.error().kind(), TorvoErrorKind::kInvalidInput);
      EXPECT_NE(graph.error().to_string().find(c.error), std::string::npos)
          << graph.error().to_string();
      continue;
    }
    ASSERT_TRUE(graph.has_value()) << graph.error().to_string();
    // Each vector asked for by itself comes first.
    for (uint32_t i = 0; i < 40; ++i) {
      const std::vector<float> q(values.begin() + i * 4, values.begin() + i * 4 + 4);
      auto got = graph->search(*arrow::Float32Array::from_values(q), 1, with_ef(40), *storage,
                               nullptr);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(row_ids(*got), std::vector<uint64_t>{i});
    }
  }
}

TEST(HnswBuildTest, LevelCountsFromDraws) {
  struct Case {
    uint32_t draw;
    uint64_t m;
    size_t levels;
  };
  const Case cases[] = {
      {0x80000000u, 12, 1},  // u = 0.5: x = 0.279
      {0x00000100u, 12, 7},  // u = 2^-24: x = 6.69, under the cap
      {0x000001FFu, 12, 7},  // the low 8 bits are dropped: the same u
      {0x00000000u, 12, 7},  // u = 0: x is infinite, capped
      {0x00001000u, 12, 6},  // u = 2^-20: x = 5.58
      {0xFFFFFFFFu, 12, 1},  // the largest u
      {0x80000000u, 1, 7},   // ln(1) = 0: every node gets every level
      {0x0CD35B00u, 20, 1},  // u = 0.0501, just above 1/20: x = 0.9993
      {0x0CC63F00u, 20, 2},  // u = 0.0499, just below 1/20: x = 1.0007
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hnsw_level_count(c.draw, c.m, 7), c.levels) << std::hex << c.draw << " m " << c.m;
  }
  EXPECT_EQ(hnsw_level_count(0, 12, 1), 1u);
}

TEST_F(HnswTest, StoredFormRoundTrips) {
  auto batch = graph_->to_batch().value();
  EXPECT_EQ(batch.num_rows(), static_cast<int64_t>(std::accumulate(
                                  graph_->level_counts().begin(), graph_->level_counts().end(),
                                  uint64_t{0})));
  auto loaded = HNSW::load(batch).value();
  EXPECT_EQ(loaded.params(), graph_->params());
  EXPECT_EQ(loaded.level_counts(), graph_->level_counts());
  ASSERT_EQ(loaded.node_count(), graph_->node_count());
  for (uint32_t i = 0; i < kN; ++i) {
    const auto& a = graph_->node(i);
    const auto& b = loaded.node(i);
    ASSERT_EQ(a.ranked.size() <= b.ranked.size(), true);
    for (size_t l = 0; l < a.ranked.size(); ++l) {
      ASSERT_EQ(a.ranked[l].size(), b.ranked[l].size());
      for (size_t j = 0; j < a.ranked[l].size(); ++j) {
        EXPECT_EQ(a.ranked[l][j].id, b.ranked[l][j].id);
        EXPECT_EQ(a.ranked[l][j].dist, b.ranked[l][j].dist);
      }
    }
  }
  // The loaded graph answers exactly like the built one.
  auto q = arrow::Float32Array::from_values(random_floats(kDim, 3));
  EXPECT_TRUE(graph_->search(*q, 10, with_ef(40), *storage_, nullptr).value().equals(
      loaded.search(*q, 10, with_ef(40), *storage_, nullptr).value()));
}

TEST(HnswStoredFormTest, MetadataTextAndDecodingRules) {
  EXPECT_EQ(hnsw_metadata_json(0, {}, {0}),
            R"({"entry_point":0,"params":{"max_level":7,"m":20,"ef_construction":150,)"
            R"("prefetch_distance":2},"level_offsets":[0]})");
  // A graph of two nodes on level 0 only.
  auto ids = arrow::UInt32Array::from_values(std::vector<uint32_t>{0, 1});
  std::vector<int32_t> offs{0, 1, 2};
  auto ob = arrow::Buffer::from_vector(offs);
  auto nb = arrow::ListArray::make(arrow::Field("item", arrow::DataType::uint32(), true), ob,
                                   arrow::UInt32Array::from_values(std::vector<uint32_t>{1, 0}))
                .value();
  auto ds = arrow::ListArray::make(arrow::Field("item", arrow::DataType::float32(), true), ob,
                                   arrow::Float32Array::from_values(std::vector<float>{0.5, 0.5}))
                .value();
  auto with = [&](std::optional<std::string> json, arrow::ArrayRef nbcol = nullptr) {
    arrow::Metadata meta;
    if (json) meta["torvo:hnsw"] = *json;
    auto schema = std::make_shared<const arrow::Schema>(HNSW::schema()->with_metadata(meta));
    return arrow::RecordBatch::make(schema, {ids, nbcol ? nbcol : nb, ds}).value();
  };
  const std::string params = R"("params":{"max_level":1,"m":4,"ef_construction":8})";
  auto ok = HNSW::load(with(R"({"extra":[1,{"x":2}],"entry_point":0,)" + params +
                            R"(,"level_offsets":[0,2]})")).value();
  EXPECT_EQ(ok.node_count(), 2u);
  EXPECT_FALSE(ok.params().prefetch_distance.has_value());
  // Keys that are not listed are skipped with their values, repeated or not, at the top, in
  // the parameters, and inside their own values.
  for (const std::string& skipped :
       {R"({"x":1,"x":2,"entry_point":0,)" + params + R"(,"level_offsets":[0,2]})",
        R"({"x":{"a":1,"a":2},"entry_point":0,)" + params + R"(,"level_offsets":[0,2],"x":3})",
        std::string(R"({"entry_point":0,"params":{"max_level":1,"y":1,"m":4,"y":[2],)"
                    R"("ef_construction":8},"level_offsets":[0,2]})"),
        std::string(R"([0,{"max_level":1,"m":4,"y":0,"y":1,"ef_construction":8},[0,2]])"),
        R"({"x":{"entry_point":1,"entry_point":2,"m":1,"m":2},"entry_point":0,)" + params +
            R"(,"level_offsets":[0,2]})",
        // Nor is a number no double holds.
        std::string(R"({"x":1e400,"entry_point":0,"params":{"max_level":1,"m":4,"y":[-1e999],)"
                    R"("ef_construction":8},"level_offsets":[0,2]})")}) {
    auto g = HNSW::load(with(skipped));
    ASSERT_TRUE(g.has_value()) << skipped << ": " << g.error().to_string();
    EXPECT_EQ(g->params().m, 4u) << skipped;
    EXPECT_EQ(g->node_count(), 2u) << skipped;
  }
  auto positional = HNSW::load(with(R"([0,[1,4,8,null],[0,2]])")).value();
  EXPECT_EQ(positional.params().m, 4u);
  // The parameters-first order of the older files reads the same.
  for (const char* older : {R"([{"max_level":1,"m":4,"ef_construction":8},0,[0,2]])",
                            R"([[1,4,8,null],0,[0,2]])"}) {
    auto g = HNSW::load(with(older));
    ASSERT_TRUE(g.has_value()) << older << ": " << g.error().to_string();
    EXPECT_EQ(g->params().m, 4u);
    EXPECT_EQ(g->node_count(), 2u);
  }

  struct Bad {
    std::optional<std::string> json;
    std::string starts;
  };
  for (const Bad& b :
       {Bad{std::nullopt, "TorvoError(Index): torvo:hnsw not found"},
        Bad{R"({"entry_point":0,"params":{"max_level":1,"ef_construction":8},"level_offsets":[0,2]})",
            "TorvoError(Index): Failed to decode HNSW metadata: missing field `m`"},
        Bad{R"({"entry_point":0,"entry_point":0,)" + params + R"(,"level_offsets":[0,2]})",
            "TorvoError(Index): Failed to decode HNSW metadata: duplicate field `entry_point`"},
        Bad{R"({"entry_point":0,"params":{"max_level":1,"m":4,"m":4,"ef_construction":8},)"
            R"("level_offsets":[0,2]})",
            "TorvoError(Index): Failed to decode HNSW metadata: duplicate field `m`"},
        Bad{R"([0,{"max_level":1,"m":4,"ef_construction":8,"ef_construction":8},[0,2]])",
            "TorvoError(Index): Failed to decode HNSW metadata: duplicate field `ef_construction`"},
        Bad{R"({"entry_point":0,)" + params + R"(,"level_offsets":[0,2],"level_offsets":[0,2]})",
            "TorvoError(Index): Failed to decode HNSW metadata: duplicate field `level_offsets`"},
        Bad{R"([0,[1,4,8],[0,2]])",
            "TorvoError(Index): Failed to decode HNSW metadata: invalid length 3, expected struct "
            "HnswBuildParams with 4 elements"},
        Bad{R"({"entry_point":-1,)" + params + R"(,"level_offsets":[0,2]})",
            "TorvoError(Index): Failed to decode HNSW metadata: invalid value"},
        Bad{R"({"entry_point":0,)" + params + R"(,"level_offsets":[0,2]} x)",
            "TorvoError(Index): Failed to decode HNSW metadata: invalid JSON"},
        Bad{R"({"entry_point":0,)" + params + R"(,"level_offsets":[0,3]})",
            "TorvoError(Index): damaged HNSW graph"},
        Bad{R"({"entry_point":5,)" + params + R"(,"level_offsets":[0,2]})",
            "TorvoError(Index): damaged HNSW graph"}}) {
    auto r = HNSW::load(with(b.json));
    ASSERT_FALSE(r.has_value()) << b.starts;
    EXPECT_EQ(r.error().to_string().rfind(b.starts, 0), 0u) << r.error().to_string();
  }
  // A neighbour id past the node count would be read out of bounds by a search.
  auto far = arrow::ListArray::make(arrow::Field("item", arrow::DataType::uint32(), true), ob,
                                    arrow::UInt32Array::from_values(std::vector<uint32_t>{1, 9}))
                 .value();
  EXPECT_FALSE(HNSW::load(with(R"({"entry_point":0,)" + params + R"(,"level_offsets":[0,2]})", far))
                   .has_value());
  // No rows: the empty graph whatever the metadata says.
  auto none = arrow::RecordBatch::make_empty(HNSW::schema());
  auto g = HNSW::load(none).value();
  EXPECT_EQ(g.node_count(), 0u);
  EXPECT_EQ(g.params(), HnswBuildParams{});
}

// Of two faults in a damaged description the one earlier in the text is reported; a required
// field is missed only when its object (or array) has ended, the nested parameters' own fields
// before those of the object around them.
TEST(HnswStoredFormTest, TheFirstFaultInTheTextIsTheOneReported) {
  // One node without neighbours, described by `json`.
  const auto one_node = [](const std::string& json) {
    auto none = arrow::Buffer::from_vector(std::vector<int32_t>{0, 0});
    auto nb = arrow::ListArray::make(arrow::Field("item", arrow::DataType::uint32(), true), none,
                                     arrow::UInt32Array::from_values(std::vector<uint32_t>{}));
    auto ds = arrow::ListArray::make(arrow::Field("item", arrow::DataType::float32(), true), none,
                                     arrow::Float32Array::from_values(std::vector<float>{}));
    auto schema = std::make_shared<const arrow::Schema>(
        HNSW::schema()->with_metadata(arrow::Metadata{{"torvo:hnsw", json}}));
    return arrow::RecordBatch::make(
               schema,
               {arrow::UInt32Array::from_values(std::vector<uint32_t>{0}), nb.value(), ds.value()})
        .value();
  };
  struct Case {
    std::string json, error;
  };
  const std::vector<Case> cases = {
      // The parameters end, without `m`, before the metadata does without `level_offsets`.
      {R"({"entry_point":0,"params":{"max_level":1},"x":1})", "missing field `m`"},
      {R"({"entry_point":0,"params":{"ef_construction":8}})", "missing field `max_level`"},
      {R"({"params":{"m":-1},"entry_point":0})",
       "invalid value for `m`: expected unsigned integer"},
      // Values in the order they stand, whatever the order of the fields.
      {R"({"level_offsets":[0,-2],"entry_point":4294967296})",
       "invalid value for `level_offsets`: expected unsigned integer"},
      {R"({"params":{"m":4,"ef_construction":8,"max_level":65536},"entry_point":-1})",
       "invalid value for `max_level`: out of range"},
      // Nothing at fault inside: the first missing field in the order of the record's fields.
      {R"({"level_offsets":[0,1],"x":{"m":1}})", "missing field `entry_point`"},
      {R"({"level_offsets":[0,1],"entry_point":0})", "missing field `params`"},
      // The positional form: its elements first, then its length.
      {R"([-1])", "invalid value for `entry_point`: expected unsigned integer"},
      {R"([0,{"max_level":1}])", "missing field `m`"},
      {R"([0,[1,4,8,null]])", "invalid length 2, expected struct HnswMetadata with 3 elements"},
      {R"([0,[1,4,8,null],[0,1],7])",
       "invalid length 4, expected struct HnswMetadata with 3 elements"},
      {R"([0,[1,-4],[0,1]])", "invalid value for `m`: expected unsigned integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto loaded = HNSW::load(one_node(c.json));
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), TorvoErrorKind::kIndex);
    EXPECT_EQ(loaded.error().message(),
              "Failed to decode HNSW metadata: " + c.error + ", json: " + c.json);
  }
  // The same description, whole, loads.
  auto whole =
      HNSW::load(one_node(R"({"entry_point":0,"params":[1,4,8,null],"level_offsets":[0,1]})"));
  ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
  EXPECT_EQ(whole->node_count(), 1u);
}

TEST(VectorFieldsTest, ResultSchemasDifferOnlyInDistanceNullability) {
  EXPECT_FALSE(*hnsw_result_schema() == *flat_result_schema());
  auto fields = hnsw_result_schema()->fields();
  fields[0] = arrow::Field("_distance", arrow::DataType::float32(), true);
  EXPECT_TRUE(arrow::Schema(fields) == *flat_result_schema());
  EXPECT_EQ(graph_neighbors_field().type().value_field().name(), "item");
  EXPECT_TRUE(HNSW::schema()->field(2) == graph_distances_field());
}

TEST(VisitedGeneratorTest, GrowsToPowersOfTwoAndResetsOnlyWhatItSet) {
  VisitedGenerator g;
  g.generate(5);
  EXPECT_EQ(g.capacity(), 8u);
  EXPECT_TRUE(g.insert(3));
  EXPECT_FALSE(g.insert(3));
  EXPECT_TRUE(g.insert(7));
  EXPECT_EQ(g.recently_visited(), (std::vector<uint32_t>{3, 7}));
  g.reset();
  EXPECT_FALSE(g.contains(3));
  EXPECT_TRUE(g.recently_visited().empty());
  g.generate(1);
  EXPECT_EQ(g.capacity(), 8u);  // never shrinks
  g.generate(100);
  EXPECT_EQ(g.capacity(), 128u);
  EXPECT_FALSE(g.contains(127));
  // Ids past the capacity are outside the set, never outside its memory.
  EXPECT_FALSE(g.contains(100000));
  EXPECT_FALSE(g.insert(100000));

  // A generator made for n ids covers exactly n; generate() rounds up only when it grows.
  const std::vector<std::pair<size_t, size_t>> sized{{0, 0}, {1, 1}, {5, 5}, {64, 64}, {65, 65}};
  for (auto [n, capacity] : sized) {
    EXPECT_EQ(VisitedGenerator(n).capacity(), capacity) << n;
  }
  VisitedGenerator five(5);
  five.generate(6);
  EXPECT_EQ(five.capacity(), 8u);
}

// The text form shows the words of the set, the ids set since the last reset in the order they
// were set, and the capacity, whatever the words' size.
TEST(VisitedGeneratorTest, TextFormNamesTheWordsTheRecentIdsAndTheCapacity) {
  VisitedGenerator g;
  EXPECT_EQ(g.debug_string(),
            "VisitedGenerator { visited: [], recently_visited: [], capacity: 0 }");
  g.generate(100);
  g.insert(65);
  g.insert(0);
  g.insert(3);
  g.insert(65);
  EXPECT_EQ(g.debug_string(),
            "VisitedGenerator { visited: [9, 2], recently_visited: [65, 0, 3], capacity: 128 }");
  g.insert(127);
  EXPECT_EQ(g.debug_string(),
            "VisitedGenerator { visited: [9, 9223372036854775810], recently_visited: [65, 0, 3, "
            "127], capacity: 128 }");
  g.reset();
  EXPECT_EQ(g.debug_string(),
            "VisitedGenerator { visited: [0, 0], recently_visited: [], capacity: 128 }");
}

TEST(HnswBuildTest, EveryNodeIsReachableFromTheEntry) {
  // Small graphs built in parallel: a node linked into a nearly empty graph must not be cut off
  // once the nodes it linked to prune their lists, and mending that must not overfill a list.
  for (uint32_t rep = 0; rep < 600; ++rep) {
    auto storage = FlatFloatStorage::from_vectors(fsl32(random_floats(64 * 8, rep, 0, 100), 8),
                                                  DistanceType::kL2)
                       .value();
    auto graph =
        HNSW::build(*storage, HnswBuildParams{.max_level = 7, .m = 12, .ef_construction = 15})
            .value();
    for (uint32_t i = 0; i < 64; ++i) {
      ASSERT_LE(graph.node(i).ids[0]->size(), 24u) << "build " << rep << ", node " << i;
    }
    std::vector<bool> seen(64);
    std::vector<uint32_t> stack{graph.entry_point()};
    seen[graph.entry_point()] = true;
    while (!stack.empty()) {
      const uint32_t x = stack.back();
      stack.pop_back();
      for (uint32_t y : *graph.node(x).ids[0]) {
        if (!seen[y]) seen[y] = true, stack.push_back(y);
      }
    }
    ASSERT_EQ(std::count(seen.begin(), seen.end(), true), 64) << "build " << rep;
  }
}

}  // namespace
}  // namespace torvo::index

namespace torvo::index {
namespace {

// Every list of a graph, checked against the vectors: ids in range, never the node itself, on
// the node's level and within the level's limit, each with the node's true distance to it.
void expect_sound_lists(const HNSW& graph, const FlatFloatStorage& storage, uint64_t m) {
  for (uint32_t i = 0; i < graph.node_count(); ++i) {
    const auto node = graph.node(i);
    auto eval = storage.dist_calculator_from_id(i).value();
    for (size_t l = 0; l < node.ranked.size(); ++l) {
      ASSERT_LE(node.ranked[l].size(), l == 0 ? 2 * m : m) << "node " << i << " level " << l;
      for (const ScoredNode s : node.ranked[l]) {
        ASSERT_LT(s.id, graph.node_count());
        EXPECT_NE(s.id, i);
        EXPECT_GT(graph.node(s.id).ranked.size(), l) << s.id << " is not on level " << l;
        EXPECT_NEAR(s.dist, eval->distance_to(s.id), 1e-4f * (1 + s.dist)) << i << " -> " << s.id;
      }
    }
  }
}

TEST(HnswFlatListsTest, ListsHoldTheirBoundsAndTheRightNeighbours) {
  // m 4 over 3,000 points: level 0 lists fill up to 8, about a quarter of the nodes reach level 1
  // and a few level 3 or more, and the levels near the top of 14 hold the entry node alone (a node
  // reaches level 13 with odds 4^-13).
  constexpr size_t kDim = 8, kN = 3000;
  const uint64_t m = 4;
  auto data = random_floats(kN * kDim, 5);
  auto storage = FlatFloatStorage::from_vectors(fsl32(data, kDim), DistanceType::kL2).value();
  auto graph =
      HNSW::build(*storage, HnswBuildParams{.max_level = 14, .m = m, .ef_construction = 32}).value();
  expect_sound_lists(graph, *storage, m);

  size_t full = 0, lower_only = 0, upper = 0;
  for (uint32_t i = 0; i < kN; ++i) {
    const auto node = graph.node(i);
    full += node.ranked[0].size() == 2 * m;
    (node.ranked.size() == 1 ? lower_only : upper) += 1;
    for (size_t l = node.ranked.size(); l < 14; ++l) EXPECT_TRUE(graph.neighbours(i, l).empty());
    ASSERT_EQ(node.ids.size(), node.ranked.size());
    for (size_t l = 0; l < node.ranked.size(); ++l) {
      ASSERT_EQ(node.ids[l]->size(), node.ranked[l].size());
      for (size_t j = 0; j < node.ranked[l].size(); ++j) {
        EXPECT_EQ((*node.ids[l])[j], node.ranked[l][j].id);
      }
    }
  }
  EXPECT_GT(full, 0u);  // lists at the limit kept all of it
  EXPECT_GT(lower_only, kN / 2);
  EXPECT_GT(upper, kN / 10);
  // The counts per level are the nodes that reach it. Besides the entry, a node reaches the top
  // only on a draw of exactly 0 (once in about 5,500 builds of this size); the entry's top list is
  // empty unless such a node came along.
  std::vector<uint64_t> reach(14, 0);
  for (uint32_t i = 0; i < kN; ++i) {
    for (size_t l = 0; l < graph.node(i).ranked.size(); ++l) ++reach[l];
  }
  EXPECT_EQ(graph.level_counts(), reach);
  EXPECT_EQ(graph.node(0).ranked.size(), 14u);
  EXPECT_EQ(graph.neighbours(0, 13).empty(), reach.back() == 1);
  EXPECT_TRUE(graph.neighbours(static_cast<uint32_t>(kN), 0).empty());  // no such node

  // The stored rows are the lists, level by level, nodes ascending within a level.
  auto batch = graph.to_batch().value();
  const auto& ids = batch.column_by_name("__vector_id")->as<arrow::UInt32Array>();
  const auto& nbs = batch.column_by_name("__neighbors")->as<arrow::ListArray>();
  const auto& ds = batch.column_by_name("_distance")->as<arrow::ListArray>();
  const auto& nb_values = nbs.values()->as<arrow::UInt32Array>();
  const auto& d_values = ds.values()->as<arrow::Float32Array>();
  int64_t row = 0;
  for (size_t l = 0; l < 14; ++l) {
    for (uint32_t i = 0; i < kN; ++i) {
      const auto node = graph.node(i);
      if (node.ranked.size() <= l) continue;
      ASSERT_LT(row, batch.num_rows());
      ASSERT_EQ(ids.value(row), i);
      ASSERT_EQ(nbs.value_length(row), static_cast<int64_t>(node.ranked[l].size()));
      for (int64_t j = 0; j < nbs.value_length(row); ++j) {
        EXPECT_EQ(nb_values.value(nbs.value_offset(row) + j), node.ranked[l][j].id);
        EXPECT_EQ(d_values.value(ds.value_offset(row) + j), node.ranked[l][j].dist);
      }
      ++row;
    }
  }
  EXPECT_EQ(row, batch.num_rows());
}

TEST(HnswFlatListsTest, ConcurrentInsertsKeepEveryListSound) {
  // Two to four nodes go in on as many threads as there are nodes after the entry, so pairs of
  // inserts link to each other and to the entry at once. With m 2 a level-0 list has room for
  // every other node, and upper lists (limit 2) are pruned while others read them.
  for (uint32_t rep = 0; rep < 300; ++rep) {
    const size_t n = 3 + rep % 3;
    auto data = random_floats(n * 4, 100 + rep);
    auto storage = FlatFloatStorage::from_vectors(fsl32(data, 4), DistanceType::kL2).value();
    auto graph =
        HNSW::build(*storage, HnswBuildParams{.max_level = 3, .m = 2, .ef_construction = 4})
            .value();
    expect_sound_lists(graph, *storage, 2);
    for (uint32_t i = 1; i < n; ++i) {
      bool linked = false;  // the entry links into the graph, every other node is linked to
      for (uint32_t j = 0; j < n; ++j) {
        for (uint32_t v : graph.neighbours(j, 0)) linked = linked || v == i;
      }
      ASSERT_TRUE(linked) << "build " << rep << ", node " << i;
    }
  }
}

// A stored graph whose writer put the rows of a level out of node order, wrote one node twice
// (the later row holds) and left a level between two others empty.
TEST(HnswFlatListsTest, LoadedRowsOutOfOrderAndEmptyLevels) {
  // Nodes 0..3; level 0 rows for 2, 0, 3, 1; level 1 empty; level 2 rows for 3, 0, 3.
  const std::vector<uint32_t> node_ids{2, 0, 3, 1, 3, 0, 3};
  const std::vector<std::vector<uint32_t>> lists{{0, 3}, {1, 2}, {2}, {0}, {1}, {3}, {0}};
  std::vector<int32_t> offs{0};
  std::vector<uint32_t> nb;
  std::vector<float> d;
  for (const auto& l : lists) {
    for (uint32_t v : l) nb.push_back(v), d.push_back(static_cast<float>(v) + 0.5f);
    offs.push_back(static_cast<int32_t>(nb.size()));
  }
  auto ob = arrow::Buffer::from_vector(offs);
  auto nbcol = arrow::ListArray::make(arrow::Field("item", arrow::DataType::uint32(), true), ob,
                                      arrow::UInt32Array::from_values(nb))
                   .value();
  auto dcol = arrow::ListArray::make(arrow::Field("item", arrow::DataType::float32(), true), ob,
                                     arrow::Float32Array::from_values(d))
                  .value();
  arrow::Metadata meta{{"torvo:hnsw", R"({"entry_point":0,"params":{"max_level":3,"m":2,)"
                                      R"("ef_construction":8},"level_offsets":[0,4,4,7]})"}};
  auto schema = std::make_shared<const arrow::Schema>(HNSW::schema()->with_metadata(meta));
  auto batch =
      arrow::RecordBatch::make(schema, {arrow::UInt32Array::from_values(node_ids), nbcol, dcol})
          .value();
  auto graph = HNSW::load(batch).value();
  ASSERT_EQ(graph.node_count(), 4u);
  EXPECT_EQ(graph.level_counts(), (std::vector<uint64_t>{4, 0, 3}));
  using Ids = std::vector<uint32_t>;
  auto list = [&](uint32_t id, size_t l) {
    auto s = graph.neighbours(id, l);
    return Ids(s.begin(), s.end());
  };
  EXPECT_EQ(list(2, 0), (Ids{0, 3}));
  EXPECT_EQ(list(0, 0), (Ids{1, 2}));
  EXPECT_EQ(list(3, 0), (Ids{2}));
  EXPECT_EQ(list(1, 0), (Ids{0}));
  for (uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(list(i, 1).empty());
  EXPECT_EQ(list(3, 2), (Ids{0}));  // the later of its two rows
  EXPECT_EQ(list(0, 2), (Ids{3}));
  EXPECT_TRUE(list(1, 2).empty());
  EXPECT_TRUE(list(2, 2).empty());
  EXPECT_TRUE(list(0, 3).empty());
  EXPECT_EQ(graph.node(3).ranked.size(), 3u);
  EXPECT_TRUE(graph.node(3).ranked[1].empty());
  EXPECT_EQ(graph.node(3).ranked[2][0].dist, 0.5f);
  EXPECT_EQ(graph.node(1).ranked.size(), 1u);

  // Searches walk those lists: from the entry every node is reached.
  const std::vector<float> vecs{0, 0, 1, 0, 2, 0, 3, 0};
  auto storage = FlatFloatStorage::from_vectors(fsl32(vecs, 2), DistanceType::kL2).value();
  for (uint32_t target = 0; target < 4; ++target) {
    auto q = arrow::Float32Array::from_values(std::vector<float>{vecs[2 * target], 0.1f});
    auto got = graph.search(*q, 1, with_ef(4), *storage, nullptr).value();
    EXPECT_EQ(row_ids(got), std::vector<uint64_t>{target});
  }
  // Stored again, the rows come back as they were read.
  auto again = graph.to_batch().value();
  EXPECT_EQ(again.column(0)->as<arrow::UInt32Array>().values()[2], 3u);
  EXPECT_TRUE(again.column(1)->equals(*nbcol));
  EXPECT_TRUE(again.column(2)->equals(*dcol));
}


// A graph loaded as stored: node i's level-0 list is lists[i], one level.
HNSW graph_of(const std::vector<std::vector<uint32_t>>& lists) {
  std::vector<uint32_t> node_ids;
  std::vector<int32_t> offs{0};
  std::vector<uint32_t> nb;
  std::vector<float> d;
  for (size_t i = 0; i < lists.size(); ++i) {
    node_ids.push_back(static_cast<uint32_t>(i));
    for (uint32_t v : lists[i]) nb.push_back(v), d.push_back(1.0f);
    offs.push_back(static_cast<int32_t>(nb.size()));
  }
  auto ob = arrow::Buffer::from_vector(offs);
  auto nbcol = arrow::ListArray::make(arrow::Field("item", arrow::DataType::uint32(), true), ob,
                                      arrow::UInt32Array::from_values(nb))
                   .value();
  auto dcol = arrow::ListArray::make(arrow::Field("item", arrow::DataType::float32(), true), ob,
                                     arrow::Float32Array::from_values(d))
                  .value();
  const std::string n = std::to_string(lists.size());
  arrow::Metadata meta{{"torvo:hnsw", R"({"entry_point":0,"params":{"max_level":1,"m":2,)"
                                      R"("ef_construction":8},"level_offsets":[0,)" + n + "]}"}};
  auto schema = std::make_shared<const arrow::Schema>(HNSW::schema()->with_metadata(meta));
  return HNSW::load(arrow::RecordBatch::make(
                        schema, {arrow::UInt32Array::from_values(node_ids), nbcol, dcol})
                        .value())
      .value();
}

TEST(HnswSearchTest, AskingForEveryRowAnswersEveryRowWhateverTheGraphReaches) {
  // Nodes on a line at x = 0, 1, 2, 3, 4; nothing links to node 3, and node 4 links only to 3.
  auto graph = graph_of({{1}, {0, 2}, {1}, {2, 4}, {3}});
  const std::vector<float> vecs{0, 0, 1, 0, 2, 0, 3, 0, 4, 0};
  auto storage = FlatFloatStorage::from_vectors(fsl32(vecs, 2), DistanceType::kL2).value();
  auto query = arrow::Float32Array::from_values(std::vector<float>{1.5f, 0});
  struct Case {
    std::string name;
    size_t k;
    std::optional<std::vector<uint32_t>> allowed;
    std::optional<float> upper;
    std::vector<uint64_t> want;  // nearest first, ties by row id
  };
  const std::vector<Case> cases = {
      {"k of the node count", 5, std::nullopt, std::nullopt, {1, 2, 0, 3, 4}},
      {"k past the node count", uint64_t{1} << 62, std::nullopt, std::nullopt, {1, 2, 0, 3, 4}},
      {"within a range", 5, std::nullopt, 6.0f, {1, 2, 0, 3}},
      {"every allowed row", 2, std::vector<uint32_t>{0, 3}, std::nullopt, {0, 3}},
      {"allowed rows fewer than k", 4, std::vector<uint32_t>{2, 4, 3}, std::nullopt, {2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<AllowList> allow;
    if (c.allowed) allow.emplace(*c.allowed);
    auto got = graph.search(*query, c.k, with_ef(c.k, std::nullopt, c.upper), *storage,
                            allow ? &*allow : nullptr);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(row_ids(*got), c.want);
    const auto& d = got->column_by_name("_distance")->as<arrow::Float32Array>();
    for (int64_t i = 0; i < d.length(); ++i) {
      const float x = vecs[2 * c.want[static_cast<size_t>(i)]] - 1.5f;
      EXPECT_FLOAT_EQ(d.value(i), x * x);
    }
  }
}

TEST(HnswBuildTest, CopiesOfOneVectorStayReachable) {
  // Copies of one vector are as near to each other as to anything: pruning keeps only one of
  // them in a list and can close the rest off in a group the entry never reaches.
  struct Case {
    std::string name;
    size_t n;
    size_t every;  // rows r with r % every != 0 copy row 0 (1: none)
    bool copy_when_divisible;
  };
  const std::vector<Case> cases = {{"a sixth copies", 90, 6, true},
                                   {"two thirds copies", 150, 3, false}};
  constexpr size_t kDim = 8;
  for (const auto& c : cases) {
    for (uint32_t rep = 0; rep < 100; ++rep) {
      SCOPED_TRACE(c.name + ", build " + std::to_string(rep));
      auto noise = random_floats(c.n * kDim, rep, -0.3f, 0.3f);
      std::vector<float> data;
      for (size_t r = 0; r < c.n; ++r) {
        const bool copy = r > 0 && ((r % c.every == 0) == c.copy_when_divisible);
        for (size_t i = 0; i < kDim; ++i) {
          data.push_back(copy ? data[i] : static_cast<float>(i % 4) + noise[r * kDim + i]);
        }
      }
      auto storage = FlatFloatStorage::from_vectors(fsl32(data, kDim), DistanceType::kL2).value();
      auto graph = HNSW::build(*storage, HnswBuildParams{}).value();
      std::vector<bool> seen(c.n);
      std::vector<uint32_t> stack{graph.entry_point()};
      seen[graph.entry_point()] = true;
      while (!stack.empty()) {
        const uint32_t x = stack.back();
        stack.pop_back();
        for (uint32_t y : graph.neighbours(x, 0)) {
          if (!seen[y]) seen[y] = true, stack.push_back(y);
        }
      }
      ASSERT_EQ(static_cast<size_t>(std::count(seen.begin(), seen.end(), true)), c.n);
      // A walk from a copy (where a search for the copied vector starts) finds every node too.
      auto eval = storage->dist_calculator_from_id(0).value();
      ASSERT_EQ(graph.search_nodes(*eval, c.n, c.n).size(), c.n);
    }
  }
}

TEST(HnswSearchTest, EqualDistancesAtTheCutKeepTheSmallerRowIds) {
  // Node 0 at x = 5, nodes 1 to 4 copies at x = 1; the walk meets the copies in the order the
  // lists give, and whichever it met first, a cut through them keeps the smallest row ids.
  const std::vector<float> vecs{5, 0, 1, 0, 1, 0, 1, 0, 1, 0};
  auto storage = FlatFloatStorage::from_vectors(fsl32(vecs, 2), DistanceType::kL2).value();
  auto query = arrow::Float32Array::from_values(std::vector<float>{0, 0});
  const std::vector<std::vector<std::vector<uint32_t>>> graphs = {
      {{4, 3, 2, 1}, {0}, {0}, {0}, {0}},
      {{1, 2, 3, 4}, {0}, {0}, {0}, {0}},
      {{3}, {0}, {1}, {4, 2}, {1}},
      {{2}, {4}, {1, 3}, {0}, {3}},
  };
  for (size_t g = 0; g < graphs.size(); ++g) {
    auto graph = graph_of(graphs[g]);
    for (size_t k = 1; k <= 4; ++k) {
      SCOPED_TRACE("graph " + std::to_string(g) + ", k " + std::to_string(k));
      auto got = graph.search(*query, k, with_ef(5), *storage, nullptr);
      ASSERT_TRUE(got) << got.error().to_string();
      std::vector<uint64_t> want(k);
      std::iota(want.begin(), want.end(), uint64_t{1});
      EXPECT_EQ(row_ids(*got), want);
    }
  }
}

TEST(HnswBuildTest, CopiesLinkedOnlyToEachOtherStillLeadToEveryNode) {
  // Two copies of one vector are each the other's nearest and as near to everything else as
  // the other is: pruning keeps only each other in their lists, a pair that a search whose
  // descent ends there never leaves, however wide its beam.
  struct Case {
    std::string name;
    size_t n;
    size_t (*source)(size_t r);  // the row whose vector row r holds
  };
  const std::vector<Case> cases = {
      {"pairs of copies", 80, [](size_t r) { return r - r % 2; }},
      {"every ninth a copy", 120, [](size_t r) { return r >= 9 && r % 9 == 0 ? r / 9 : r; }},
  };
  constexpr size_t kDim = 4;
  for (const auto& c : cases) {
    for (uint32_t rep = 0; rep < 100; ++rep) {
      SCOPED_TRACE(c.name + ", build " + std::to_string(rep));
      auto noise = random_floats(c.n * kDim, rep, -10.0f, 10.0f);
      std::vector<float> data;
      for (size_t r = 0; r < c.n; ++r) {
        const size_t from = c.source(r);
        for (size_t i = 0; i < kDim; ++i) {
          data.push_back(from < r ? data[from * kDim + i] : noise[r * kDim + i]);
        }
      }
      auto storage = FlatFloatStorage::from_vectors(fsl32(data, kDim), DistanceType::kL2).value();
      auto graph = HNSW::build(*storage, HnswBuildParams{.max_level = 7, .m = 8}).value();
      // A walk as wide as the graph finds every node from wherever its descent ends.
      for (uint32_t from = 0; from < c.n; ++from) {
        auto eval = storage->dist_calculator_from_id(from).value();
        ASSERT_EQ(graph.search_nodes(*eval, c.n, c.n).size(), c.n) << "from node " << from;
      }
    }
  }
}

}  // namespace
}  // namespace torvo::index
