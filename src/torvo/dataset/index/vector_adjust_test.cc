#include "torvo/dataset/index/vector_maintenance.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "platform/arrow/test_util.h"
#include "torvo/arrow_ext/batch_edits.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index/delta.h"
#include "torvo/dataset/index/index_test_util.h"
#include "torvo/dataset/index_lookup/legacy_hnsw.h"
#include "torvo/dataset/index/legacy_spill_shuffle.h"
#include "torvo/dataset/index_lookup/location.h"
#include "torvo/dataset/index_lookup/open.h"
#include "torvo/dataset/index/vector_build.h"
#include "torvo/dataset/index/vector_maintenance_test_util.h"
#include "torvo/dataset/optimize/compaction.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/scan/scan_request.h"
#include "torvo/index/prefilter.h"
#include "torvo/index/vector/builder/maintenance.h"
#include "torvo/index/vector/ivf_layout.h"
#include "torvo/index/vector/legacy/pq_partition.h"
#include "torvo/index/vector/transform.h"
#include "torvo/index/vector/vector_values.h"
#include "torvo/linalg/kernels.h"
#include "torvo/table/deletion.h"
#include "torvo/table/legacy_file.h"

namespace torvo {
namespace {

TEST(VectorIndexAdjustTest, AnOversizedFlatPartitionIsSplitByThePlacementRule) {
  ClusterTable t({16385, 1100, 1100, 1100});
  const auto first = t.build_flat();
  auto old_index = open_entry(*t.dataset, first);
  const auto before = partition_of_rows(partitions(*old_index));
  ASSERT_EQ(std::count_if(before.begin(), before.end(), [](auto& e) { return e.second == 0; }),
            16385);

  ASSERT_OK(optimize_index_deltas(t.dataset, {}, merge_vector_index_deltas));
  const auto entries = entries_named(*t.dataset, "flat");
  ASSERT_EQ(entries.size(), 1u);
  auto split = open_entry(*t.dataset, entries[0]);
  ASSERT_EQ(split->total_partitions(), 5u);
  const auto after = partition_of_rows(partitions(*split));
  ASSERT_EQ(after.size(), before.size());  // none lost or doubled

  const auto old_c = centroid_of(*old_index, 0);
  const auto c0 = centroid_of(*split, 0), c1 = centroid_of(*split, 4);
  for (size_t q = 1; q < 4; ++q) EXPECT_EQ(centroid_of(*split, q), centroid_of(*old_index, q));
  // The index measures in float and the test in double: a row whose placement turns on two
  // distances closer than float rounding may go either way, so such rows are only counted.
  const auto near_tie = [](double x, double y) {
    return std::abs(x - y) <= 1e-5 * std::max({std::abs(x), std::abs(y), 1e-6});
  };
  size_t to_new = 0, ties = 0;
  for (const auto& [rid, was] : before) {
    const auto& v = t.by_row.at(rid);
    const double a = l2(v, c0), b = l2(v, c1);
    size_t want = was;
    bool tied = near_tie(a, b);
    if (was == 0) {
      want = a <= b ? 0 : 4;
      const double o = l2(v, old_c);
      tied = tied || near_tie(o, a) || near_tie(o, b);
      if (o <= a && o <= b) {
        size_t best = 1;
        for (size_t q = 2; q < 4; ++q) {
          const double dq = l2(v, centroid_of(*old_index, q));
          const double db = l2(v, centroid_of(*old_index, best));
          tied = tied || near_tie(dq, db);
          if (dq < db) best = q;
        }
        const double m = l2(v, centroid_of(*old_index, best));
        tied = tied || near_tie(m, a) || near_tie(m, b);
        if (m <= std::min(a, b)) want = best;
      }
    } else {
      const double e = l2(v, centroid_of(*old_index, was));
      tied = tied || near_tie(e, a) || near_tie(e, b);
      if (!(e <= a && e <= b)) want = a <= b ? 0 : 4;
    }
    if (tied) {
      ++ties;
      continue;
    }
    to_new += want == 4;
    ASSERT_EQ(after.at(rid), want) << "row " << rid << " of partition " << was;
  }
  EXPECT_LT(ties, 20u);
  EXPECT_GT(to_new, 1000u);
}

// An index of one partition has no neighbour: its split puts every row into the nearer of the
// two new centroids, each row once.
TEST(VectorIndexAdjustTest, ALonePartitionSplitsIntoTwoByTheNearerNewCentroid) {
  Table t;
  t.append(0, 600, 1);
  build(t, "flat", params({ivf(1)}));
  const auto before =
      partition_of_rows(partitions(*open_entry(*t.dataset, entries_named(*t.dataset, "flat")[0])));
  ThresholdsFor thresholds({500, 0});
  ASSERT_OK(optimize_index_deltas(t.dataset, {}, merge_vector_index_deltas));
  const auto entries = entries_named(*t.dataset, "flat");
  ASSERT_EQ(entries.size(), 1u);
  auto split = open_entry(*t.dataset, entries[0]);
  ASSERT_EQ(split->total_partitions(), 2u);
  const auto after = partition_of_rows(partitions(*split));
  ASSERT_EQ(after.size(), before.size());
  const auto c0 = centroid_of(*split, 0), c1 = centroid_of(*split, 1);
  const auto by_id = t.ids_by_row();
  size_t in_second = 0;
  for (const auto& [rid, p] : after) {
    const auto& v = t.vectors.at(by_id.at(rid));
    const double a = l2(v, c0), b = l2(v, c1);
    if (std::abs(a - b) <= 1e-5 * std::max(a, b)) continue;  // a near tie goes either way
    EXPECT_EQ(p, a <= b ? 0u : 1u) << "row " << rid;
    in_second += p == 1;
  }
  EXPECT_GT(in_second, 0u);
  EXPECT_LT(in_second, after.size());
}

TEST(VectorIndexAdjustTest, AnUndersizedFlatPartitionIsJoinedIntoItsNearestNeighbours) {
  ClusterTable t({1100, 1200, 500, 1300});
  const auto first = t.build_flat();
  auto old_index = open_entry(*t.dataset, first);
  const auto before = partition_of_rows(partitions(*old_index));
  ASSERT_OK(optimize_index_deltas(t.dataset, {}, merge_vector_index_deltas));
  auto joined = open_entry(*t.dataset, entries_named(*t.dataset, "flat")[0]);
  ASSERT_EQ(joined->total_partitions(), 3u);
  EXPECT_EQ(centroid_of(*joined, 2), centroid_of(*old_index, 3));
  const auto after = partition_of_rows(partitions(*joined));
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [rid, was] : before) {
    size_t want = was < 2 ? was : was - 1;
    if (was == 2) {
      const auto& v = t.by_row.at(rid);
      size_t best = 0;
      for (size_t q : {1, 3}) {
        if (l2(v, centroid_of(*old_index, q)) < l2(v, centroid_of(*old_index, best))) best = q;
      }
      want = best < 2 ? best : best - 1;
    }
    ASSERT_EQ(after.at(rid), want) << "row " << rid;
  }
}

// Float64 vectors whose values lie beyond the range of Float32 are finite in their own column: a
// build takes them, and a join or a split keeps them, under every storage and measure.
struct WideVectorCase {
  std::string name;
  std::vector<index::BuildStage> quantizer;
  DistanceType dt;
  double magnitude;
  // The large row is its cluster's centre scaled, zero off the centre's axes, rather than a
  // noisy row scaled: under dot its product with every centroid of the cluster is +inf, so a
  // trainer that took it would carry it into a centroid.
  bool along_centre = false;
};

std::vector<WideVectorCase> wide_vector_cases() {
  index::HnswBuildParams hnsw;
  hnsw.m = 8;
  hnsw.ef_construction = 40;
  return {
      {"flat", {}, DistanceType::kCosine, 1e39},
      {"sq", {index::SQBuildParams{}}, DistanceType::kCosine, 1e39},
      {"hnsw_sq", {hnsw, index::SQBuildParams{}}, DistanceType::kCosine, 1e39},
      {"flat", {}, DistanceType::kL2, 1e30},
      {"flat", {}, DistanceType::kL2, 1e39},
      {"flat", {}, DistanceType::kCosine, 1e10},
      {"flat", {}, DistanceType::kDot, 1e39, true},
  };
}

// Float64 clusters of the given sizes around axis-aligned centres, indexed as "wide" with those
// centres, the first row of cluster `wide` scaled by the case's magnitude. Then the thresholds
// given adjust the layout; every row the build placed must still be placed.
void wide_vectors_survive(const WideVectorCase& c, const std::vector<int64_t>& sizes,
                          size_t wide, index::IvfAdjustThresholds thresholds,
                          uint64_t partitions_after) {
  TestTable table = testing::memory_table("wide");
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 0.6);
  std::vector<int64_t> ids;
  std::vector<double> values, centres;
  size_t large = 0;
  for (size_t k = 0; k < sizes.size(); ++k) {
    for (int j = 0; j < kDim; ++j) centres.push_back(j % 4 == int(k) ? 3.0 : 0.0);
    if (k == wide) large = ids.size();
    for (int64_t i = 0; i < sizes[k]; ++i) {
      ids.push_back(static_cast<int64_t>(ids.size()));
      for (int j = 0; j < kDim; ++j) values.push_back((j % 4 == int(k) ? 3.0 : 0.0) + noise(rng));
    }
  }
  for (int j = 0; j < kDim; ++j) {
    double& x = values[large * kDim + j];
    if (c.along_centre) x = centres[wide * kDim + j];
    x *= c.magnitude;
  }
  auto vec = index::fixed_size_list_from_values<double>(values, kDim).value();
  auto schema = arrow::Schema::make(
      {arrow::Field("id", DataType::int64(), false), arrow::Field("vec", vec->type(), true)});
  ASSERT_OK(table.append(
      {arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(ids), vec}).value()},
      8192));
  std::shared_ptr<Dataset> dataset = *table.open();
  index::IvfBuildParams given = ivf(sizes.size());
  given.centroids = index::fixed_size_list_from_values<double>(centres, kDim).value();
  std::vector<index::BuildStage> stages{given};
  stages.insert(stages.end(), c.quantizer.begin(), c.quantizer.end());
  CreateIndexBuilder builder(dataset, {"vec"}, IndexType::kVector, params(stages, c.dt));
  builder.name = "wide";
  auto first = builder.execute();
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  dataset = builder.dataset;
  const auto before = partition_of_rows(partitions(*open_entry(*dataset, *first)));
  ASSERT_EQ(before.size(), ids.size());

  ThresholdsFor override_thresholds(thresholds);
  ASSERT_OK(optimize_index_deltas(dataset, {}, merge_vector_index_deltas));
  const auto entries = entries_named(*dataset, "wide");
  ASSERT_EQ(entries.size(), 1u);
  auto adjusted = open_entry(*dataset, entries[0]);
  EXPECT_EQ(adjusted->total_partitions(), partitions_after);
  const auto after = partition_of_rows(partitions(*adjusted));
  EXPECT_EQ(after.size(), before.size());
  for (const auto& [rid, was] : before) EXPECT_TRUE(after.contains(rid)) << "row " << rid;
}

// The large row sits in the cluster of the partition that is joined away.
TEST(VectorIndexAdjustTest, Float64VectorsBeyondFloat32RangeStayThroughAJoin) {
  for (const auto& c : wide_vector_cases()) {
    SCOPED_TRACE(fmt::format("{} {} {:g}", c.name, linalg::to_string(c.dt), c.magnitude));
    wide_vectors_survive(c, {600, 600, 150, 600}, 2, index::IvfAdjustThresholds{UINT64_MAX, 200},
                         3);
  }
}

// The large row sits in the partition that is split: it is placed again, but the two new
// centroids are trained without it, as a row that placement measures as infinite would drag a
// centroid to infinity and leave the partition unsplit.
TEST(VectorIndexAdjustTest, Float64VectorsBeyondFloat32RangeStayThroughASplit) {
  for (const auto& c : wide_vector_cases()) {
    SCOPED_TRACE(fmt::format("{} {} {:g}", c.name, linalg::to_string(c.dt), c.magnitude));
    wide_vectors_survive(c, {1200, 300, 300, 300}, 0, index::IvfAdjustThresholds{1000, 0}, 5);
  }
}

TEST(VectorIndexAdjustTest, GraphThresholdsApplyThroughTheOverrideAndAGivenCountAdjustsNothing) {
  ClusterTable t({300, 40, 300, 300});
  index::IvfBuildParams given = ivf(4);
  given.centroids = t.centres;
  index::HnswBuildParams hnsw;
  hnsw.m = 6;
  CreateIndexBuilder builder(t.dataset, {"vec"}, IndexType::kVector, params({given, hnsw}));
  builder.name = "flat";
  ASSERT_TRUE(builder.execute().has_value());
  t.dataset = builder.dataset;
  // The graph kinds' own thresholds leave small partitions alone.
  EXPECT_EQ(index::ivf_adjust_thresholds("IVF_HNSW_FLAT").join_below, 262144u);
  IndexOptimizeOptions counted;
  counted.merge_count = 1;
  index::set_ivf_adjust_thresholds_for_testing(index::IvfAdjustThresholds{1000, 100});
  ASSERT_OK(optimize_index_deltas(t.dataset, counted, merge_vector_index_deltas));
  EXPECT_EQ(open_entry(*t.dataset, entries_named(*t.dataset, "flat")[0])->total_partitions(), 4u);
  ASSERT_OK(optimize_index_deltas(t.dataset, {}, merge_vector_index_deltas));
  index::set_ivf_adjust_thresholds_for_testing(std::nullopt);
  auto joined = open_entry(*t.dataset, entries_named(*t.dataset, "flat")[0]);
  EXPECT_EQ(joined->total_partitions(), 3u);
  EXPECT_EQ(joined->num_rows(), 940u);
  ASSERT_OK_AND_ASSIGN(auto kept, index::stored_hnsw_params(*joined));
  EXPECT_EQ(kept.m, 6u);
}

// A partition due a split whose rows were all deleted since they were indexed has nothing to
// train two centroids on: it is rebuilt empty under its centroid, every delta is merged (the
// dead rows counted in its size go with them) and the next optimize finds nothing to adjust.
TEST(VectorIndexAdjustTest, ASplitOfAPartitionWithNoLiveRowEmptiesItAndMergesEveryDelta) {
  index::HnswBuildParams hnsw;
  hnsw.m = 8;
  const std::vector<std::pair<std::string, std::vector<index::BuildStage>>> cases = {
      {"flat", {}}, {"hnsw_sq", {hnsw, index::SQBuildParams{}}}};
  for (const auto& [name, quantizer] : cases) {
    SCOPED_TRACE(name);
    ClusterTable t({3100, 400, 400, 400});
    index::IvfBuildParams given = ivf(4);
    given.centroids = t.centres;
    std::vector<index::BuildStage> stages{given};
    stages.insert(stages.end(), quantizer.begin(), quantizer.end());
    auto old_index = open_entry(t, build_stages(t, name, params(stages)));
    // A second delta, over rows appended near the second centre.
    std::vector<int64_t> ids;
    std::vector<float> values;
    for (int64_t i = 0; i < 50; ++i) {
      ids.push_back(10'000 + i);
      for (int j = 0; j < kDim; ++j) values.push_back(j % 4 == 1 ? 3.0f + 0.01f * i : 0.0f);
    }
    auto vec = index::fixed_size_list_from_values<float>(values, kDim).value();
    auto schema = arrow::Schema::make(
        {arrow::Field("id", DataType::int64(), false), arrow::Field("vec", vec->type(), true)});
    auto more = testing::append_table(
        t.dataset,
        {arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(ids), vec}).value()},
        8192);
    ASSERT_TRUE(more.has_value()) << more.error().to_string();
    t.dataset = *more;
    IndexOptimizeOptions only_new;
    only_new.merge_count = 0;
    ASSERT_OK(optimize_index_deltas(t.dataset, only_new, merge_vector_index_deltas));
    ASSERT_EQ(entries_named(*t.dataset, name).size(), 2u);
    // Every row of the first cluster (partition 0) goes.
    auto deleted = delete_rows(t.dataset, "id < 3100");
    ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
    t.dataset = deleted->new_dataset;

    ThresholdsFor thresholds(index::IvfAdjustThresholds{3000, 0});
    ASSERT_OK(optimize_index_deltas(t.dataset, {}, merge_vector_index_deltas));
    auto entries = entries_named(*t.dataset, name);
    ASSERT_EQ(entries.size(), 1u);
    const table::Uuid rebuilt_uuid = entries[0].uuid;
    auto rebuilt = open_entry(*t.dataset, entries[0]);
    ASSERT_EQ(rebuilt->total_partitions(), 4u);
    for (size_t q = 0; q < 4; ++q) EXPECT_EQ(centroid_of(*rebuilt, q), centroid_of(*old_index, q));
    const auto parts = partitions(*rebuilt);
    EXPECT_TRUE(parts[0].empty());
    EXPECT_EQ(partition_of_rows(parts).size(), 1250u);  // the other clusters' rows and the new
    EXPECT_EQ(parts[1].size(), 450u);

    // Nothing is due now: the entry stays as it is.
    ASSERT_OK(optimize_index_deltas(t.dataset, {}, merge_vector_index_deltas));
    entries = entries_named(*t.dataset, name);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].uuid, rebuilt_uuid);
  }
}

// Whether a partition is due a split or join is read off the stored partition lengths: an
// optimize that finds none due reads no stored partition.
TEST(VectorIndexAdjustTest, TheSizesOfStoredPartitionsAreReadWithoutTheirRows) {
  ClusterTable t({3000, 3000, 3000, 3000});
  t.build_flat();
  ThresholdsFor keep(kNoAdjustment);
  const auto before = t.dataset->store()->io_stats();
  ASSERT_OK(optimize_index_deltas(t.dataset, {}, merge_vector_index_deltas));
  const auto read = t.dataset->store()->io_stats().read_bytes - before.read_bytes;
  // The four partitions hold 12,000 vectors of 16 floats: 768,000 bytes.
  EXPECT_LT(read, 768000u / 4);
}

// Row id to its RaBitQ add factor (the squared distance to the centroid it was coded against).
std::map<uint64_t, float> add_factors(const IvfIndex& index) {
  std::map<uint64_t, float> out;
  for (size_t p = 0; p < index.total_partitions(); ++p) {
    auto stored = index.storage().read_partition(p).value();
    if (stored.num_rows() == 0) continue;
    const auto& ids = stored.column_by_name("_rowid")->as<arrow::UInt64Array>();
    const auto& f = stored.column_by_name(layout::kAddFactorsColumn)->as<arrow::Float32Array>();
    for (int64_t i = 0; i < stored.num_rows(); ++i) out[ids.value(i)] = f.value(i);
  }
  return out;
}

// Squared L2 distance as the index measures it when it places rows: in float, by its own kernel,
// so that the oracle below decides every near tie exactly as the index does.
float placement_l2(const std::vector<float>& a, const std::vector<float>& b) {
  static const auto fn = linalg::distance_func<float>(DistanceType::kL2).value();
  return fn(a, b);
}

// The partitions other than p, nearest to centroid p first, of equally near ones the lower
// number first: the order in which a split or join looks at p's neighbours.
std::vector<size_t> neighbours_by_nearness(const IvfIndex& index, size_t p) {
  const auto cp = centroid_of(index, p);
  std::vector<std::pair<float, size_t>> near;
  for (size_t q = 0; q < index.total_partitions(); ++q) {
    if (q != p) near.emplace_back(placement_l2(cp, centroid_of(index, q)), q);
  }
  std::sort(near.begin(), near.end());
  std::vector<size_t> out;
  for (const auto& [d, q] : near) out.push_back(q);
  return out;
}

// The first of p's neighbours nearest to v, with its distance.
std::pair<size_t, float> nearest_other(const std::vector<float>& v, const IvfIndex& index,
                                       size_t p) {
  std::optional<std::pair<size_t, float>> best;
  for (size_t q : neighbours_by_nearness(index, p)) {
    const float d = placement_l2(v, centroid_of(index, q));
    if (!best || d < best->second) best = {q, d};
  }
  return *best;
}

// Where a split of partition p (old layout `old_index`, new `split`, its second half appended)
// puts each live row: p's rows by the nearer half unless a neighbour serves them no worse while
// the old centroid did too; a neighbour's rows stay unless a half serves them strictly better.
std::map<uint64_t, size_t> split_placement(const std::map<uint64_t, size_t>& before,
                                           const std::map<uint64_t, std::vector<float>>& by_row,
                                           const std::set<uint64_t>& live,
                                           const IvfIndex& old_index, const IvfIndex& split,
                                           size_t p) {
  const size_t n = old_index.total_partitions();
  const auto c0 = centroid_of(split, p), c1 = centroid_of(split, n);
  std::map<uint64_t, size_t> out;
  for (const auto& [rid, was] : before) {
    const auto& v = by_row.at(rid);
    const float a = placement_l2(v, c0), b = placement_l2(v, c1);
    if (was != p) {
      const float e = placement_l2(v, centroid_of(old_index, was));
      out[rid] = (e <= a && e <= b) ? was : (a <= b ? p : n);
      continue;
    }
    if (!live.contains(rid)) continue;  // deleted: the split drops it
    size_t want = a <= b ? p : n;
    if (placement_l2(v, centroid_of(old_index, p)) <= std::min(a, b)) {
      const auto [q, m] = nearest_other(v, old_index, p);
      if (m <= std::min(a, b)) want = q;
    }
    out[rid] = want;
  }
  return out;
}

// Where a join of partition p puts each live row: p's rows into the nearest other partition,
// every partition above p one number lower.
std::map<uint64_t, size_t> join_placement(const std::map<uint64_t, size_t>& before,
                                          const std::map<uint64_t, std::vector<float>>& by_row,
                                          const std::set<uint64_t>& live, const IvfIndex& old_index,
                                          size_t p) {
  std::map<uint64_t, size_t> out;
  for (const auto& [rid, was] : before) {
    size_t to = was;
    if (was == p) {
      if (!live.contains(rid)) continue;
      to = nearest_other(by_row.at(rid), old_index, p).first;
    }
    out[rid] = to < p ? to : to - 1;
  }
  return out;
}

// Quantized indexes keep no vectors: a split or a join reads them back from the table by row
// id, leaves out the rows deleted since, places the rest by the same rule as flat storage and
// codes every moved row against the centroid of the partition it lands in.
TEST(VectorIndexAdjustTest, QuantizedPartitionsSplitAndJoinWithVectorsReadFromTheTable) {
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  pq.max_iters = 10;
  pq.sample_rate = 8;
  index::HnswBuildParams hnsw;
  hnsw.m = 8;
  hnsw.ef_construction = 40;
  struct Case {
    std::string name;
    std::vector<index::BuildStage> quantizer;
  };
  const std::vector<Case> cases = {{"pq", {pq}},
                                   {"sq", {index::SQBuildParams{}}},
                                   {"rq", {index::RQBuildParams{}}},
                                   {"hnsw_sq", {hnsw, index::SQBuildParams{}}}};
  for (const bool split : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (split ? " split" : " join"));
      const size_t p = split ? 0 : 2;
      ClusterTable t(split ? std::vector<int64_t>{3100, 400, 400, 400}
                           : std::vector<int64_t>{600, 600, 150, 600});
      index::IvfBuildParams given = ivf(4);
      given.centroids = t.centres;
      std::vector<index::BuildStage> stages{given};
      stages.insert(stages.end(), c.quantizer.begin(), c.quantizer.end());
      const auto first = build_stages(t, c.name, params(stages));
      auto old_index = open_entry(*t.dataset, first);
      const auto old_parts = partitions(*old_index);
      const auto before = partition_of_rows(old_parts);
      ASSERT_EQ(before.size(), t.by_row.size());

      // Rows deleted after the build are still in the index, but not in the table.
      auto deleted = delete_rows(t.dataset, "id % 50 = 7");
      ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
      t.dataset = deleted->new_dataset;
      std::set<uint64_t> live;
      {
        scan::ScanRequest req;
        req.columns = {"id"};
        req.with_row_id = true;
        auto rows = scan::scan_all(t.dataset, req).value();
        const auto& rid = rows.column_by_name("_rowid")->as<arrow::UInt64Array>();
        for (int64_t i = 0; i < rows.num_rows(); ++i) live.insert(rid.value(i));
      }
      ASSERT_LT(live.size(), before.size());

      ThresholdsFor thresholds(split ? index::IvfAdjustThresholds{3000, 0}
                                     : index::IvfAdjustThresholds{UINT64_MAX, 200});
      ASSERT_OK(optimize_index_deltas(t.dataset, {}, merge_vector_index_deltas));
      const auto entries = entries_named(*t.dataset, c.name);
      ASSERT_EQ(entries.size(), 1u);
      auto adjusted = open_entry(*t.dataset, entries[0]);
      ASSERT_EQ(adjusted->total_partitions(), split ? 5u : 3u);
      EXPECT_EQ(adjusted->index_type_name(), old_index->index_type_name());
      const auto parts = partitions(*adjusted);
      const auto after = partition_of_rows(parts);
      const auto want = split ? split_placement(before, t.by_row, live, *old_index, *adjusted, p)
                              : join_placement(before, t.by_row, live, *old_index, p);
      ASSERT_EQ(after.size(), want.size());  // none lost or doubled, p's deleted rows gone
      size_t moved = 0;
      for (const auto& [rid, to] : want) {
        ASSERT_TRUE(after.contains(rid)) << rid;
        ASSERT_EQ(after.at(rid), to) << "row " << rid << " of partition " << before.at(rid);
        const size_t was = before.at(rid);
        moved += was != p && to != (split || was < p ? was : was - 1);
      }
      if (!split) {
        EXPECT_EQ(moved, 0u);
      }

      // Codes: SQ codes do not depend on the centroid; a RaBitQ row's factor is its distance to
      // the centroid of the partition it is stored in; PQ codes equal a fresh build's.
      if (c.name.ends_with("sq")) {
        for (const auto& [rid, to] : after) {
          EXPECT_EQ(parts[to].at(rid), old_parts[before.at(rid)].at(rid)) << rid;
        }
      } else if (c.name == "rq") {
        // Every stored row, moved or not, is coded as a build with the index's rotation codes it
        // against the centroid of its partition: bits and factors alike.
        for (size_t q = 0; q < parts.size(); ++q) {
          if (parts[q].empty()) continue;
          std::vector<uint64_t> ids;
          std::vector<float> values;
          for (const auto& [rid, bytes] : parts[q]) {
            ids.push_back(rid);
            const auto& v = t.by_row.at(rid);
            values.insert(values.end(), v.begin(), v.end());
          }
          auto vectors = index::fixed_size_list_from_values<float>(values, kDim).value();
          const auto id_array = arrow::UInt64Array::from_values(ids);
          // The rows' ids beside one column, so that row_bytes reads that column alone.
          const auto with_ids = [&](const arrow::ArrayRef& column) {
            return arrow::RecordBatch::make(
                       arrow::Schema::make({arrow::Field("_rowid", DataType::uint64(), false),
                                            arrow::Field("c", column->type(), true)}),
                       {id_array, column})
                .value();
          };
          auto centroid =
              index::fixed_size_list_from_values<float>(centroid_of(*adjusted, q), kDim).value();
          index::IvfTransformer coder(centroid, DistanceType::kL2, "c",
                                      adjusted->storage().rq_metadata(), std::nullopt);
          auto coded = coder.transform(with_ids(vectors));
          ASSERT_TRUE(coded.has_value()) << coded.error().to_string();
          auto stored = index::row_major_partition_rows(
                            adjusted->storage(), adjusted->storage().read_partition(q).value())
                            .value();
          ASSERT_EQ(coded->num_rows(), static_cast<int64_t>(ids.size()));
          ASSERT_EQ(stored.num_rows(), coded->num_rows());
          for (const std::string_view column :
               {layout::kRabitCodeColumn, layout::kAddFactorsColumn, layout::kScaleFactorsColumn}) {
            SCOPED_TRACE(std::string(column) + " of partition " + std::to_string(q));
            const auto want = coded->column_by_name(std::string(column));
            const auto have = stored.column_by_name(std::string(column));
            ASSERT_TRUE(want != nullptr && have != nullptr);
            const auto want_rows = with_ids(want), have_rows = with_ids(have);
            for (int64_t i = 0; i < coded->num_rows(); ++i) {
              ASSERT_EQ(row_bytes(have_rows, i), row_bytes(want_rows, i)) << "row " << ids[i];
            }
          }
        }
        for (const auto& [rid, factor] : add_factors(*adjusted)) {
          const double d = l2(t.by_row.at(rid), centroid_of(*adjusted, after.at(rid)));
          ASSERT_NEAR(factor, d, 1e-3 * (1 + d)) << "row " << rid;
        }
      } else {
        index::IvfBuildParams same = ivf(adjusted->total_partitions());
        same.centroids = adjusted->ivf_model().centroids;
        index::PQBuildParams same_pq = pq;
        same_pq.codebook = old_index->storage().pq_metadata().codebook->values();
        auto fresh = open_entry(t, build_stages(t, "fresh", params({same, same_pq})));
        const auto fresh_parts = partitions(*fresh);
        size_t compared = 0;
        for (size_t q = 0; q < fresh_parts.size(); ++q) {
          for (const auto& [rid, bytes] : fresh_parts[q]) {
            if (after.at(rid) != q) continue;
            ++compared;
            EXPECT_EQ(parts[q].at(rid), bytes) << rid;
          }
        }
        EXPECT_GT(compared, live.size() * 9 / 10);
      }

      // Searching every partition finds the true neighbours as well as the old index did. Not
      // asked of RaBitQ: a 1-bit code's error grows with the row's distance to its centroid, so
      // the rows a join moves to a far centroid are found less well by the layout itself, by an
      // amount that turns on the rotation drawn at build; its codes are held exact above.
      if (c.name == "rq") continue;
      double got = 0, base = 0;
      std::vector<uint64_t> probes;
      for (auto it = live.begin(); it != live.end(); std::advance(it, std::min<size_t>(
                                                         97, std::distance(it, live.end())))) {
        probes.push_back(*it);
      }
      for (uint64_t probe : probes) {
        std::vector<float> key = t.by_row.at(probe);
        for (auto& x : key) x += 0.05f;
        Hits exact;
        for (const auto& [rid, to] : after) exact.emplace_back(float(l2(key, t.by_row.at(rid))), rid);
        std::sort(exact.begin(), exact.end());
        exact.resize(10);
        got += recall(search_all(*adjusted, key, 10), exact);
        Hits old_hits;
        for (const auto& hit : search_all(*old_index, key, 20)) {
          if (after.contains(hit.second) && old_hits.size() < 10) old_hits.push_back(hit);
        }
        base += recall(old_hits, exact);
      }
      EXPECT_GE(got / probes.size(), base / probes.size() - 0.1);
    }
  }
}

constexpr int32_t kBitBytes = 32;

int hamming(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  int bits = 0;
  for (size_t j = 0; j < a.size(); ++j) bits += std::popcount(static_cast<unsigned>(a[j] ^ b[j]));
  return bits;
}

// Bit vectors of 256 bits in four clusters around fixed patterns, every bit of a row flipped
// with probability 0.05 (about 13 bits). The patterns are 128 or more bits apart, but the first
// cluster is two halves 96 bits apart, all 0 and the first 96 bits set, which a split tells apart.
struct BitClusterTable {
  TestTable table = testing::memory_table("vec");
  std::shared_ptr<Dataset> dataset;
  std::vector<std::vector<uint8_t>> patterns;
  std::vector<uint8_t> second_half;  // of the first cluster
  std::map<uint64_t, std::vector<uint8_t>> by_row;  // row id to vector, live rows
  std::mt19937 rng{11};
  int64_t next_id = 0;

  explicit BitClusterTable(const std::vector<int64_t>& sizes) {
    patterns.emplace_back(kBitBytes, 0x00);
    auto& p1 = patterns.emplace_back(kBitBytes, 0xFF);
    std::fill(p1.begin(), p1.begin() + 12, 0x00);
    patterns.emplace_back(kBitBytes, 0xAA);
    patterns.emplace_back(kBitBytes, 0x55);
    second_half.assign(kBitBytes, 0x00);
    std::fill(second_half.begin(), second_half.begin() + 12, 0xFF);
    EXPECT_TRUE(table.append({rows(sizes)}, 8192).has_value());
    dataset = *table.open();
    read_rows();
  }

  arrow::RecordBatch rows(const std::vector<int64_t>& sizes) {
    std::bernoulli_distribution flip(0.05);
    std::vector<int64_t> ids;
    std::vector<uint8_t> values;
    for (size_t c = 0; c < sizes.size(); ++c) {
      for (int64_t i = 0; i < sizes[c]; ++i) {
        ids.push_back(next_id++);
        for (int j = 0; j < kBitBytes; ++j) {
          uint8_t byte = c == 0 && i % 2 == 1 ? second_half[j] : patterns[c][j];
          for (int bit = 0; bit < 8; ++bit) byte ^= static_cast<uint8_t>(flip(rng) << bit);
          values.push_back(byte);
        }
      }
    }
    auto vec = index::fixed_size_list_from_values<uint8_t>(values, kBitBytes).value();
    auto schema = arrow::Schema::make(
        {arrow::Field("id", DataType::int64(), false), arrow::Field("vec", vec->type(), true)});
    return arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(ids), vec}).value();
  }

  void append(const std::vector<int64_t>& sizes) {
    auto appended = testing::append_table(dataset, {rows(sizes)}, 8192);
    ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
    dataset = *appended;
    read_rows();
  }

  void read_rows() {
    scan::ScanRequest req;
    req.columns = {"vec"};
    req.with_row_id = true;
    auto batch = scan::scan_all(dataset, req).value();
    const auto& vec = batch.column_by_name("vec")->as<arrow::FixedSizeListArray>();
    const auto& rid = batch.column_by_name("_rowid")->as<arrow::UInt64Array>();
    const auto values = index::list_values<uint8_t>(vec);
    by_row.clear();
    for (int64_t i = 0; i < batch.num_rows(); ++i) {
      auto v = values.subspan(static_cast<size_t>(i) * kBitBytes, kBitBytes);
      by_row[rid.value(i)] = std::vector<uint8_t>(v.begin(), v.end());
    }
  }

  std::shared_ptr<const arrow::FixedSizeListArray> pattern_centroids() const {
    std::vector<uint8_t> values;
    for (const auto& p : patterns) values.insert(values.end(), p.begin(), p.end());
    return index::fixed_size_list_from_values<uint8_t>(values, kBitBytes).value();
  }
};

std::vector<uint8_t> bit_centroid(const IvfIndex& index, size_t p) {
  auto all = index::list_values<uint8_t>(*index.ivf_model().centroids);
  return std::vector<uint8_t>(all.begin() + static_cast<long>(p * kBitBytes),
                              all.begin() + static_cast<long>((p + 1) * kBitBytes));
}

// The old partitions other than p, nearest to p's centroid first, equally near ones by number.
std::vector<size_t> bit_neighbours(const IvfIndex& old_index, size_t p) {
  std::vector<std::pair<int, size_t>> ranked;
  for (size_t q = 0; q < old_index.total_partitions(); ++q) {
    if (q == p) continue;
    ranked.emplace_back(hamming(bit_centroid(old_index, p), bit_centroid(old_index, q)), q);
  }
  std::sort(ranked.begin(), ranked.end());
  std::vector<size_t> out;
  for (const auto& r : ranked) out.push_back(r.second);
  return out;
}

// The neighbour nearest to v: the earliest in neighbour order among equally near ones.
std::pair<size_t, int> nearest_bit_neighbour(const std::vector<uint8_t>& v,
                                             const IvfIndex& old_index,
                                             const std::vector<size_t>& neighbours) {
  size_t best = neighbours.front();
  int m = hamming(v, bit_centroid(old_index, best));
  for (size_t q : neighbours) {
    const int d = hamming(v, bit_centroid(old_index, q));
    if (d < m) {
      best = q;
      m = d;
    }
  }
  return {best, m};
}

// Bit vectors are split and joined under Hamming distance, their centroids trained by per-bit
// majority: the rows of the old partition and of the rows appended since are placed by the same
// rule as float vectors, by exact (integer) distances and with its ties, rows deleted since are
// dropped, every row is stored once with its own bytes, and a search of every partition returns
// the exact Hamming distances of a brute force.
TEST(VectorIndexAdjustTest, BitVectorPartitionsSplitAndJoinUnderHammingDistance) {
  for (const bool split : {true, false}) {
    SCOPED_TRACE(split ? "split" : "join");
    const size_t p = split ? 0 : 2;
    BitClusterTable t(split ? std::vector<int64_t>{3100, 400, 400, 400}
                            : std::vector<int64_t>{600, 600, 150, 600});
    index::IvfBuildParams given = ivf(4);
    given.centroids = t.pattern_centroids();
    const auto first = build_stages(t, "bits", params({given}, DistanceType::kHamming));
    auto old_index = open_entry(*t.dataset, first);
    ASSERT_EQ(old_index->storage_kind(), index::StorageKind::kFlatBin);
    auto deleted = delete_rows(t.dataset, "id % 50 = 7");
    ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
    t.dataset = deleted->new_dataset;
    t.append({40, 10, 10, 10});  // not indexed yet: folded in by the optimize
    t.read_rows();

    // Where each live row was before the adjustment: in the index, or, appended since, in the
    // partition of its nearest centroid.
    std::map<uint64_t, size_t> before, deleted_rows;
    for (const auto& [rid, p_was] : partition_of_rows(partitions(*old_index))) {
      (t.by_row.contains(rid) ? before : deleted_rows)[rid] = p_was;
    }
    ASSERT_FALSE(deleted_rows.empty());
    for (const auto& [rid, v] : t.by_row) {
      if (before.contains(rid)) continue;
      size_t best = 0;
      for (size_t q = 1; q < 4; ++q) {
        if (hamming(v, bit_centroid(*old_index, q)) < hamming(v, bit_centroid(*old_index, best)))
          best = q;
      }
      before[rid] = best;
    }
    ASSERT_EQ(before.size(), t.by_row.size());

    ThresholdsFor thresholds(split ? index::IvfAdjustThresholds{3000, 0}
                                   : index::IvfAdjustThresholds{UINT64_MAX, 200});
    ASSERT_OK(optimize_index_deltas(t.dataset, {}, merge_vector_index_deltas));
    const auto entries = entries_named(*t.dataset, "bits");
    ASSERT_EQ(entries.size(), 1u);
    auto adjusted = open_entry(*t.dataset, entries[0]);
    ASSERT_EQ(adjusted->total_partitions(), split ? 5u : 3u);
    EXPECT_EQ(adjusted->storage_kind(), index::StorageKind::kFlatBin);
    EXPECT_EQ(adjusted->distance_type(), DistanceType::kHamming);
    const auto parts = partitions(*adjusted);
    const auto after = partition_of_rows(parts);
    const size_t n = old_index->total_partitions();
    // Rows deleted since the build are dropped from the partition that was split or joined;
    // elsewhere they stay where they were until a remap removes them.
    size_t kept_deleted = 0;
    for (const auto& [rid, was] : deleted_rows) {
      if (was == p) {
        EXPECT_FALSE(after.contains(rid)) << rid;
        continue;
      }
      ++kept_deleted;
      ASSERT_TRUE(after.contains(rid)) << rid;
      EXPECT_EQ(after.at(rid), was < p || split ? was : was - 1) << rid;
    }
    ASSERT_EQ(after.size(), t.by_row.size() + kept_deleted);  // every live row once

    const auto neighbours = bit_neighbours(*old_index, p);
    size_t to_new = 0;
    for (const auto& [rid, was] : before) {
      const auto& v = t.by_row.at(rid);
      size_t want = was < p || split ? was : was - 1;
      if (split) {
        const int a = hamming(v, bit_centroid(*adjusted, p));
        const int b = hamming(v, bit_centroid(*adjusted, n));
        if (was == p) {
          want = a <= b ? p : n;
          if (hamming(v, bit_centroid(*old_index, p)) <= std::min(a, b)) {
            const auto [q, m] = nearest_bit_neighbour(v, *old_index, neighbours);
            if (m <= std::min(a, b)) want = q;
          }
        } else if (hamming(v, bit_centroid(*old_index, was)) > std::min(a, b)) {
          want = a <= b ? p : n;
        }
      } else if (was == p) {
        const size_t q = nearest_bit_neighbour(v, *old_index, neighbours).first;
        want = q < p ? q : q - 1;
      }
      to_new += split && want == n;
      ASSERT_EQ(after.at(rid), want) << "row " << rid << " of partition " << was;
      // Flat storage keeps the row's own bytes.
      EXPECT_EQ(parts[want].at(rid), std::string(v.begin(), v.end())) << rid;
      // And the row's partition is a nearest one.
      const int own = hamming(v, bit_centroid(*adjusted, want));
      for (size_t q = 0; q < adjusted->total_partitions(); ++q) {
        EXPECT_LE(own, hamming(v, bit_centroid(*adjusted, q))) << "row " << rid;
      }
    }
    if (split) {
      EXPECT_GT(to_new, 500u);
      for (size_t q = 1; q < 4; ++q) {
        EXPECT_EQ(bit_centroid(*adjusted, q), bit_centroid(*old_index, q));
      }
    } else {
      for (size_t q : {0, 1, 3}) {
        EXPECT_EQ(bit_centroid(*adjusted, q < p ? q : q - 1), bit_centroid(*old_index, q));
      }
    }

    // A search of every partition: the exact distances of the ten nearest live rows.
    for (const uint64_t probe : {after.begin()->first, std::prev(after.end())->first}) {
      std::vector<uint8_t> key = t.by_row.at(probe);
      key[0] ^= 0x11;
      std::vector<int> want;
      for (const auto& [rid, v] : t.by_row) want.push_back(hamming(key, v));
      std::sort(want.begin(), want.end());
      want.resize(10);
      index::VectorQuery q;
      q.key = arrow::UInt8Array::from_values(key);
      q.k = 10;
      q.maximum_nprobes = adjusted->total_partitions();
      auto ranked = adjusted->find_partitions(q).value();
      ASSERT_EQ(ranked.first.size(), adjusted->total_partitions());
      index::NoPrefilter none;
      std::vector<std::pair<float, uint64_t>> got;
      for (size_t i = 0; i < ranked.first.size(); ++i) {
        q.dist_q_c = ranked.second[i];
        ASSERT_OK_AND_ASSIGN(auto b,
                             adjusted->search_in_partition(ranked.first[i], q, none, nullptr));
        const auto& d = b.column_by_name("_distance")->as<arrow::Float32Array>();
        const auto& r = b.column_by_name("_rowid")->as<arrow::UInt64Array>();
        for (int64_t j = 0; j < b.num_rows(); ++j) got.emplace_back(d.value(j), r.value(j));
      }
      std::sort(got.begin(), got.end());
      ASSERT_GE(got.size(), 10u);
      for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(got[i].first, static_cast<float>(want[i])) << "position " << i;
        EXPECT_EQ(got[i].first, static_cast<float>(hamming(key, t.by_row.at(got[i].second))));
      }
    }
  }
}

// Rows of several bit vectors, placed by a split or a join of their partitions. A row's vectors
// may lie in different partitions, and the table gives all of them at once: each partition
// places only the vectors it stores of the row. When one of a row's vectors leaves a neighbour
// for a new centroid, the row's other vectors there are stored there again. The stored vectors
// and the table's give the same placement.
TEST(VectorIndexAdjustTest, RowsOfSeveralBitVectorsKeepEachVectorInItsOwnPartition) {
  using Vec = std::vector<uint8_t>;
  auto flip = [](Vec v, int bit) {
    v[static_cast<size_t>(bit / 8)] ^= static_cast<uint8_t>(1u << (bit % 8));
    return v;
  };
  const Vec P{0, 0, 0, 0}, Q{0, 0, 0xFF, 0xFF}, R{0, 0xFF, 0, 0};
  const Vec X{0xFF, 0, 0, 0};           // 8 bits from P, 16 from R, 24 from Q
  const Vec between{0xFF, 0, 0xFF, 0x80};  // nearest Q (15) before P (17), 9 from X
  // Stored rows per partition, row ids ascending, every vector of partition 0 another one (so
  // that the split's two centroids are X and one of them); the table's vectors of each row, in
  // list order.
  std::vector<std::vector<std::pair<uint64_t, Vec>>> stored(3);
  std::map<uint64_t, std::vector<Vec>> table;
  for (int i = 0; i < 10; ++i) {
    stored[0].emplace_back(i, flip(X, i));
    stored[1].emplace_back(20 + i, flip(Q, 24 + i % 8));
    stored[2].emplace_back(40 + i, flip(R, 16 + i % 8));
  }
  stored[0].emplace_back(100, flip(X, 20));
  stored[0].emplace_back(100, flip(X, 21));
  stored[1].emplace_back(100, flip(Q, 3));
  stored[0].emplace_back(101, flip(X, 10));
  stored[2].emplace_back(101, R);
  stored[1].emplace_back(102, Q);
  stored[1].emplace_back(102, between);
  for (const auto& part : stored) {
    for (const auto& [id, v] : part) {
      if (id < 100) table[id].push_back(v);
    }
  }
  table[100] = {flip(X, 20), flip(Q, 3), flip(X, 21)};
  table[101] = {R, flip(X, 10)};
  table[102] = {between, Q};

  auto fsl = [](const std::vector<Vec>& vs) {
    Vec values;
    for (const auto& v : vs) values.insert(values.end(), v.begin(), v.end());
    return index::fixed_size_list_from_values<uint8_t>(values, 4).value();
  };
  const index::IvfPartitionRows rows =
      [&](uint64_t p) -> Result<std::vector<arrow::RecordBatch>> {
    std::vector<uint64_t> ids;
    std::vector<Vec> vs;
    for (const auto& [id, v] : stored[p]) {
      ids.push_back(id);
      vs.push_back(v);
    }
    auto list = fsl(vs);
    auto schema = arrow::Schema::make({arrow::Field("_rowid", DataType::uint64(), true),
                                       arrow::Field("flat", list->type(), true)});
    return std::vector<arrow::RecordBatch>{
        arrow::RecordBatch::make(schema, {arrow::UInt64Array::from_values(ids), list}).value()};
  };
  const index::IvfRowTake from_table =
      [&](const std::vector<uint64_t>& ids) -> Result<index::IvfRowVectors> {
    index::IvfRowVectors out;
    std::vector<Vec> vs;
    for (uint64_t id : ids) {
      for (const auto& v : table.at(id)) {
        out.ids.push_back(id);
        vs.push_back(v);
      }
    }
    out.vectors = fsl(vs);
    return out;
  };
  index::IvfModel model;
  model.centroids = fsl({P, Q, R});
  const std::vector<uint64_t> sizes{stored[0].size(), stored[1].size(), stored[2].size()};
  const index::Quantizer flat = index::FlatQuantizer{4, DistanceType::kHamming};

  using Placed = std::multiset<std::tuple<size_t, uint64_t, Vec>>;  // slot, row id, vector
  auto placed_of = [](const index::IvfLayoutChange& change) {
    Placed out;
    for (size_t s = 0; s < change.arriving.size(); ++s) {
      for (const auto& b : change.arriving[s]) {
        const auto& ids = b.column_by_name("_rowid")->as<arrow::UInt64Array>();
        const auto values =
            index::list_values<uint8_t>(b.column_by_name("flat")->as<arrow::FixedSizeListArray>());
        for (int64_t i = 0; i < b.num_rows(); ++i) {
          auto v = values.subspan(static_cast<size_t>(i) * 4, 4);
          out.emplace(s, ids.value(i), Vec(v.begin(), v.end()));
        }
      }
    }
    return out;
  };
  for (const bool with_take : {true, false}) {
    SCOPED_TRACE(with_take ? "vectors from the table" : "stored vectors");
    const index::IvfRowTake take = with_take ? from_table : index::IvfRowTake{};
    {
      SCOPED_TRACE("split of partition 0");
      ASSERT_OK_AND_ASSIGN(auto change,
                           index::plan_ivf_adjustment(model, sizes, rows, DistanceType::kHamming,
                                                      {12, 0}, flat, take));
      ASSERT_TRUE(change.has_value());
      ASSERT_EQ(change->centroids->length(), 4);
      const auto c = index::list_values<uint8_t>(*change->centroids);
      const Vec c0(c.begin(), c.begin() + 4), c1(c.begin() + 12, c.begin() + 16);
      EXPECT_EQ(Vec(c.begin() + 4, c.begin() + 12), (Vec{0, 0, 0xFF, 0xFF, 0, 0xFF, 0, 0}));
      EXPECT_LE(hamming(c0, X), 2);
      EXPECT_LE(hamming(c1, X), 2);
      EXPECT_EQ(change->source, (std::vector<std::optional<uint64_t>>{std::nullopt, 1, 2,
                                                                        std::nullopt}));
      // Only row 102 leaves a neighbour: its vector between Q and X goes to the nearer half,
      // its copy of Q is stored in partition 1 again.
      EXPECT_EQ(change->leaving,
                (std::vector<std::vector<uint64_t>>{{}, {102}, {}, {}}));
      auto half = [&](const Vec& v) -> size_t { return hamming(v, c0) <= hamming(v, c1) ? 0 : 3; };
      Placed want;
      for (const auto& [id, v] : stored[0]) want.emplace(half(v), id, v);
      want.emplace(half(between), 102, between);
      want.emplace(1, 102, Q);
      EXPECT_EQ(placed_of(*change), want);
      EXPECT_EQ(change->dropped, 0u);
    }
    {
      SCOPED_TRACE("join of partition 2");
      ASSERT_OK_AND_ASSIGN(auto change,
                           index::plan_ivf_adjustment(model, sizes, rows, DistanceType::kHamming,
                                                      {UINT64_MAX, 12}, flat, take));
      ASSERT_TRUE(change.has_value());
      EXPECT_EQ(change->centroids->length(), 2);
      EXPECT_EQ(change->source, (std::vector<std::optional<uint64_t>>{0, 1}));
      EXPECT_EQ(change->leaving, (std::vector<std::vector<uint64_t>>{{}, {}}));
      // Every vector of partition 2 is nearest to P; row 101's vector in partition 0 stays
      // there and is not stored twice.
      Placed want;
      for (const auto& [id, v] : stored[2]) want.emplace(0, id, v);
      EXPECT_EQ(placed_of(*change), want);
    }
  }
}

// A model that records its partitions by offsets alone has no centroid to split or join from:
// a change that is due is refused, and one that is not leaves the model be.
TEST(VectorIndexAdjustTest, AModelWithoutCentroidsIsRefusedOnlyWhenAChangeIsDue) {
  index::IvfModel model;
  model.offsets = {0, 6};
  model.lengths = {6, 6};
  const index::IvfPartitionRows rows = [](uint64_t) -> Result<std::vector<arrow::RecordBatch>> {
    return fail(TorvoError::internal("no partition is read"));
  };
  const index::Quantizer flat = index::FlatQuantizer{4, DistanceType::kL2};
  struct Case {
    const char* name;
    index::IvfAdjustThresholds thresholds;
    bool refused;
  };
  for (const Case& c : {Case{"split", {3, 0}, true}, Case{"join", {UINT64_MAX, 100}, true},
                        Case{"neither", {UINT64_MAX, 0}, false}}) {
    SCOPED_TRACE(c.name);
    auto change = index::plan_ivf_adjustment(model, {6, 6}, rows, DistanceType::kL2, c.thresholds,
                                             flat, index::IvfRowTake{});
    if (!c.refused) {
      ASSERT_TRUE(change.has_value()) << change.error().to_string();
      EXPECT_FALSE(change->has_value());
      continue;
    }
    ASSERT_FALSE(change.has_value());
    EXPECT_EQ(change.error().kind(), TorvoErrorKind::kInvalidInput);
    EXPECT_NE(change.error().to_string().find("original centroid not found"), std::string::npos)
        << change.error().to_string();
  }
}

// The bounds of each index type, and the one partition they pick: the largest above the split
// bound (of equal ones the lower number), else the smallest below the join bound, never a join of
// a lone partition. The partition read first is the one chosen.
TEST(VectorIndexAdjustTest, TheBoundsOfAnIndexTypePickOnePartitionToSplitOrJoin) {
  struct Bounds {
    std::string_view type;
    uint64_t split_above, join_below;
  };
  for (const Bounds& b : {Bounds{"IVF_FLAT", 16384, 1024}, Bounds{"IVF_SQ", 32768, 2048},
                          Bounds{"IVF_PQ", 32768, 2048}, Bounds{"IVF_HNSW_SQ", 4194304, 262144},
                          Bounds{"IVF_HNSW_PQ", 4194304, 262144},
                          Bounds{"IVF_HNSW_FLAT", 4194304, 262144},
                          Bounds{"IVF_RQ", 32768, 2048}}) {
    SCOPED_TRACE(b.type);
    const auto got = index::ivf_adjust_thresholds(b.type);
    EXPECT_EQ(got.split_above, b.split_above);
    EXPECT_EQ(got.join_below, b.join_below);
  }
  struct Case {
    const char* name;
    std::vector<uint64_t> sizes;
    std::optional<uint64_t> chosen;
  };
  const std::vector<Case> cases = {
      {"exactly at both bounds", {16384, 1024}, std::nullopt},
      {"one past the split bound", {16384, 16385}, 1},
      {"one under the join bound", {1024, 1023}, 1},
      {"a split before a join", {1023, 16385}, 1},
      {"the largest, the lower of equals", {16390, 16400, 16400}, 1},
      {"the smallest, the lower of equals", {1000, 999, 999}, 1},
      {"a lone partition is split", {16385}, 0},
      {"a lone partition is not joined", {1}, std::nullopt},
  };
  const index::Quantizer flat = index::FlatQuantizer{2, DistanceType::kL2};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    index::IvfModel model;
    std::vector<float> centres;
    for (size_t p = 0; p < c.sizes.size(); ++p) {
      centres.push_back(static_cast<float>(p));
      centres.push_back(0.0f);
    }
    model.centroids = index::fixed_size_list_from_values<float>(centres, 2).value();
    std::optional<uint64_t> read;
    const index::IvfPartitionRows rows =
        [&read](uint64_t p) -> Result<std::vector<arrow::RecordBatch>> {
      if (!read) read = p;
      return fail(TorvoError::internal("partition read"));
    };
    auto change = index::plan_ivf_adjustment(model, c.sizes, rows, DistanceType::kL2,
                                             index::ivf_adjust_thresholds("IVF_FLAT"), flat,
                                             index::IvfRowTake{});
    EXPECT_EQ(read, c.chosen);
    if (!c.chosen) {
      ASSERT_TRUE(change.has_value()) << change.error().to_string();
      EXPECT_FALSE(change->has_value());
    }
  }
}

// Int8 vectors pass the vector column check, but a partition of them, taken from the table, is
// neither split nor joined; vectors of another integer type are refused as not vectors at all.
TEST(VectorIndexAdjustTest, APartitionOfInt8VectorsIsRefusedByItsElementType) {
  index::IvfModel model;
  model.centroids = index::fixed_size_list_from_values<float>({0, 0, 0, 0, 9, 9, 9, 9}, 4).value();
  const index::IvfPartitionRows rows =
      [](uint64_t p) -> Result<std::vector<arrow::RecordBatch>> {
    std::vector<uint64_t> ids;
    for (uint64_t i = 0; i < 6; ++i) ids.push_back(10 * p + i);
    auto schema = arrow::Schema::make({arrow::Field("_rowid", DataType::uint64(), true)});
    return std::vector<arrow::RecordBatch>{
        arrow::RecordBatch::make(schema, {arrow::UInt64Array::from_values(ids)}).value()};
  };
  // The table's vectors of the given rows, four values each of `element` (one or two bytes).
  const auto table_of = [](DataType element) -> index::IvfRowTake {
    return [element](const std::vector<uint64_t>& ids) -> Result<index::IvfRowVectors> {
      index::IvfRowVectors out;
      const size_t width = element.id() == arrow::TypeId::kUInt16 ? 2 : 1;
      std::vector<uint8_t> bytes;
      for (uint64_t id : ids) {
        out.ids.push_back(id);
        for (int j = 0; j < 4; ++j) {
          bytes.push_back(static_cast<uint8_t>(id + j));
          if (width == 2) bytes.push_back(0);
        }
      }
      const auto n = static_cast<int64_t>(bytes.size() / width);
      arrow::ArrayRef values =
          width == 2 ? arrow::ArrayRef(arrow::UInt16Array::make(
                           element, arrow::Buffer::from_vector(bytes), n))
                     : arrow::ArrayRef(arrow::Int8Array::make(
                           element, arrow::Buffer::from_vector(bytes), n));
      out.vectors =
          arrow::FixedSizeListArray::make(arrow::Field("item", element, true), 4, values, {})
              .value();
      return out;
    };
  };
  const index::IvfRowTake int8_table = table_of(DataType::int8());
  const index::Quantizer flat = index::FlatQuantizer{4, DistanceType::kL2};
  struct Case {
    const char* name;
    index::IvfAdjustThresholds thresholds;
  };
  struct Element {
    DataType type;
    TorvoErrorKind kind;
    const char* message;
  };
  for (const Element& e :
       {Element{DataType::int8(), TorvoErrorKind::kInvalidInput,
                "vectors must be float16, float32, float64 or uint8, but got Int8"},
        Element{
            DataType::uint16(), TorvoErrorKind::kIndex,
            "vector element is not expected type (Float16/Float32/Float64 or UInt8): UInt16"}}) {
    for (const Case& c : {Case{"split", {3, 0}}, Case{"join", {UINT64_MAX, 100}}}) {
      SCOPED_TRACE(std::string(c.name) + " of " + e.type.to_string());
      auto change = index::plan_ivf_adjustment(model, {6, 6}, rows, DistanceType::kL2,
                                               c.thresholds, flat, table_of(e.type));
      ASSERT_FALSE(change.has_value());
      EXPECT_EQ(change.error().kind(), e.kind);
      EXPECT_NE(change.error().to_string().find(e.message), std::string::npos)
          << change.error().to_string();
    }
  }
  // A partition none of whose rows is live any more has no vector whose type could be refused:
  // a split rebuilds it empty, a join drops it.
  const index::IvfRowTake none_live =
      [&](const std::vector<uint64_t>& ids) -> Result<index::IvfRowVectors> {
    TRY_ASSIGN(auto all, int8_table(ids));
    auto empty = all.vectors->slice(0, 0);
    return index::IvfRowVectors{
        {}, std::static_pointer_cast<const arrow::FixedSizeListArray>(empty)};
  };
  for (const Case& c : {Case{"split", {3, 0}}, Case{"join", {UINT64_MAX, 100}}}) {
    SCOPED_TRACE(std::string(c.name) + " of no live row");
    auto change = index::plan_ivf_adjustment(model, {6, 6}, rows, DistanceType::kL2,
                                             c.thresholds, flat, none_live);
    ASSERT_TRUE(change.has_value()) << change.error().to_string();
    ASSERT_TRUE(*change);
    const size_t slots = std::string(c.name) == "split" ? 2 : 1;
    EXPECT_EQ((*change)->source.size(), slots);
    EXPECT_EQ((*change)->centroids->length(), static_cast<int64_t>(slots));
    EXPECT_EQ((*change)->dropped, 6u);
    for (const auto& arriving : (*change)->arriving) EXPECT_TRUE(arriving.empty());
  }
}

}  // namespace
}  // namespace torvo
