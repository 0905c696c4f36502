// Vector index maintenance: remapping row ids after compaction and optimizing new rows and
// deltas into an index, checked partition by partition against the old index and by brute
// force against the table's vectors.
#include "torvo/dataset/index/vector_maintenance.h"

#include <gtest/gtest.h>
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
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index/delta.h"
#include "torvo/dataset/index/index_test_util.h"
#include "torvo/dataset/index/legacy_spill_shuffle.h"
#include "torvo/dataset/index/vector_build.h"
#include "torvo/dataset/index_lookup/legacy_hnsw.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/index_lookup/location.h"
#include "torvo/dataset/index_lookup/open.h"
#include "torvo/dataset/optimize/compaction.h"
#include "torvo/dataset/scan/scan_request.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/index/prefilter.h"
#include "torvo/index/vector/builder/maintenance.h"
#include "torvo/index/vector/ivf_layout.h"
#include "torvo/index/vector/legacy/pq_partition.h"
#include "torvo/index/vector/vector_values.h"
#include "torvo/table/deletion.h"
#include "torvo/table/legacy_file.h"

namespace torvo {
namespace {

namespace layout = index::ivf_layout;
using arrow::DataType;
using index::IvfIndex;
using linalg::DistanceType;
using testing::TestTable;

constexpr int32_t kDim = 16;

// Four clusters; a few null vectors, which no index holds.
arrow::RecordBatch make_batch(int64_t first, int64_t n, uint32_t seed,
                              std::map<int64_t, std::vector<float>>* vectors) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.4f);
  std::vector<int64_t> ids;
  std::vector<float> values;
  std::vector<bool> valid;
  for (int64_t i = first; i < first + n; ++i) {
    ids.push_back(i);
    const bool null = i % 97 == 5;
    valid.push_back(!null);
    std::vector<float> v(kDim);
    const int c = static_cast<int>(i % 4);
    for (int j = 0; j < kDim; ++j) v[j] = (j % 4 == c ? 3.0f : 0.0f) + noise(rng);
    if (!null) (*vectors)[i] = v;
    values.insert(values.end(), v.begin(), v.end());
  }
  auto vec = arrow::FixedSizeListArray::make(arrow::Field("item", DataType::float32(), true), kDim,
                                             index::make_values(values),
                                             arrow::NullBuffer::from_bools(valid))
                 .value();
  auto schema = arrow::Schema::make(
      {arrow::Field("id", DataType::int64(), false), arrow::Field("vec", vec->type(), true)});
  return arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(ids), vec}).value();
}

struct Table {
  TestTable table = testing::memory_table("vec");
  std::map<int64_t, std::vector<float>> vectors;  // by id, non-null rows
  std::shared_ptr<Dataset> dataset;

  // The first call creates the table; later ones commit appends that keep the indexes.
  void append(int64_t first, int64_t n, uint32_t seed) {
    auto batch = make_batch(first, n, seed, &vectors);
    if (!dataset) {
      ASSERT_TRUE(table.append({batch}, 400).has_value());
      dataset = *table.open();
      return;
    }
    auto appended = testing::append_table(dataset, {batch}, 400);
    ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
    dataset = *appended;
  }
  // Row id to id, of every live row.
  std::map<uint64_t, int64_t> ids_by_row() const {
    scan::ScanRequest req;
    req.columns = {"id"};
    req.with_row_id = true;
    auto batch = scan::scan_all(dataset, req).value();
    const auto& ids = batch.column_by_name("id")->as<arrow::Int64Array>();
    const auto& rids = batch.column_by_name("_rowid")->as<arrow::UInt64Array>();
    std::map<uint64_t, int64_t> out;
    for (int64_t i = 0; i < batch.num_rows(); ++i) out[rids.value(i)] = ids.value(i);
    return out;
  }
};

std::shared_ptr<VectorIndexParameters> params(std::vector<index::BuildStage> stages,
                                              DistanceType dt = DistanceType::kL2) {
  auto p = std::make_shared<VectorIndexParameters>();
  p->stages = std::move(stages);
  p->distance_type = dt;
  return p;
}

index::IvfBuildParams ivf(uint64_t nlist) {
  index::IvfBuildParams p;
  p.num_partitions = nlist;
  p.max_iters = 20;
  return p;
}

table::IndexMetadata build(Table& t, const std::string& name,
                           std::shared_ptr<VectorIndexParameters> p) {
  CreateIndexBuilder builder(t.dataset, {"vec"}, IndexType::kVector, std::move(p));
  builder.name = name;
  auto entry = builder.execute();
  EXPECT_TRUE(entry.has_value()) << entry.error().to_string();
  t.dataset = builder.dataset;
  return *entry;
}

// The bytes of a row's stored columns after "_rowid" (row-major codes, factors).
std::string row_bytes(const arrow::RecordBatch& batch, int64_t row) {
  std::string out;
  for (int c = 1; c < batch.num_columns(); ++c) {
    const auto& column = batch.column(c);
    if (const auto* list = column->try_as<arrow::FixedSizeListArray>()) {
      const size_t width = static_cast<size_t>(list->list_size());
      if (list->value_type().id() == arrow::TypeId::kUInt8) {
        auto v =
            index::list_values<uint8_t>(*list).subspan(static_cast<size_t>(row) * width, width);
        out.append(reinterpret_cast<const char*>(v.data()), v.size());
      } else {
        auto v = index::list_values<float>(*list).subspan(static_cast<size_t>(row) * width, width);
        out.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
      }
    } else {
      const float f = column->as<arrow::Float32Array>().value(row);
      out.append(reinterpret_cast<const char*>(&f), sizeof(float));
    }
  }
  return out;
}

// Per partition: row id to its stored bytes, row ids ascending within each partition.
std::vector<std::map<uint64_t, std::string>> partitions(const IvfIndex& index) {
  std::vector<std::map<uint64_t, std::string>> out;
  for (size_t p = 0; p < index.total_partitions(); ++p) {
    auto stored = index.storage().read_partition(p).value();
    auto rows = index::row_major_partition_rows(index.storage(), stored).value();
    auto& part = out.emplace_back();
    if (rows.num_rows() == 0) continue;
    const auto& ids = rows.column_by_name("_rowid")->as<arrow::UInt64Array>();
    for (int64_t i = 0; i < rows.num_rows(); ++i) {
      if (i > 0) {
        EXPECT_LT(ids.value(i - 1), ids.value(i)) << "partition " << p;
      }
      EXPECT_TRUE(part.emplace(ids.value(i), row_bytes(rows, i)).second);
    }
  }
  return out;
}

std::shared_ptr<const IvfIndex> open_entry(const Dataset& ds, const table::IndexMetadata& entry) {
  auto opened = open_vector_index_for_rewrite(ds, "vec", entry);
  EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
  return *opened;
}

using Hits = std::vector<std::pair<float, uint64_t>>;

Hits search_all(const IvfIndex& index, const std::vector<float>& key, size_t k) {
  index::VectorQuery q;
  q.key = arrow::Float32Array::from_values(key);
  q.k = k;
  q.maximum_nprobes = index.total_partitions();
  q.ef = 200;  // graphs searched wide enough to find what their partition holds
  auto ranked = index.find_partitions(q).value();
  index::NoPrefilter none;
  Hits all;
  for (size_t i = 0; i < ranked.first.size(); ++i) {
    q.dist_q_c = ranked.second[i];
    auto b = index.search_in_partition(ranked.first[i], q, none, nullptr).value();
    const auto& d = b.column_by_name("_distance")->as<arrow::Float32Array>();
    const auto& r = b.column_by_name("_rowid")->as<arrow::UInt64Array>();
    for (int64_t j = 0; j < b.num_rows(); ++j) all.emplace_back(d.value(j), r.value(j));
  }
  std::sort(all.begin(), all.end());
  all.resize(std::min(k, all.size()));
  return all;
}

double l2(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (size_t j = 0; j < a.size(); ++j) s += (double(a[j]) - b[j]) * (double(a[j]) - b[j]);
  return s;
}

// Searching every partition near a few of the table's vectors gives the ten nearest of `live`
// (row id to vector), with their distances.
void expect_brute_force_answers(const IvfIndex& index,
                                const std::map<uint64_t, const std::vector<float>*>& live,
                                const std::map<int64_t, std::vector<float>>& vectors) {
  for (int64_t probe : {3, 100, 777, 1001}) {
    std::vector<float> key = vectors.at(probe);
    for (auto& x : key) x += 0.05f;
    Hits want;
    for (const auto& [rid, v] : live) want.emplace_back(static_cast<float>(l2(key, *v)), rid);
    std::sort(want.begin(), want.end());
    want.resize(10);
    const Hits got = search_all(index, key, 10);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].second, want[i].second);
      EXPECT_NEAR(got[i].first, want[i].first, 1e-3);
    }
  }
}

struct RemapCase {
  std::string name;
  std::vector<index::BuildStage> stages;
  DistanceType dt;
};

TEST(VectorIndexRemapTest, EveryKindKeepsItsCodesUnderTheMappedIdsAndDropsDeletedRows) {
  Table t;
  t.append(0, 1200, 7);
  index::HnswBuildParams hnsw;
  hnsw.m = 8;
  hnsw.ef_construction = 40;
  hnsw.max_level = 5;
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  pq.max_iters = 10;
  pq.sample_rate = 8;
  const std::vector<RemapCase> cases = {
      {"flat", {ivf(4)}, DistanceType::kL2},
      {"flat_cos", {ivf(3)}, DistanceType::kCosine},
      {"pq", {ivf(4), pq}, DistanceType::kL2},
      {"sq", {ivf(4), index::SQBuildParams{}}, DistanceType::kL2},
      {"rq", {ivf(4), index::RQBuildParams{}}, DistanceType::kL2},
      {"hnsw_flat", {ivf(2), hnsw}, DistanceType::kL2},
      {"hnsw_pq", {ivf(2), hnsw, pq}, DistanceType::kCosine},
      {"hnsw_sq", {ivf(2), hnsw, index::SQBuildParams{}}, DistanceType::kL2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entry = build(t, c.name, params(c.stages, c.dt));
    auto old_index = open_entry(*t.dataset, entry);
    const auto before = partitions(*old_index);

    // Partition 0 loses every row; elsewhere every 7th row goes, every 3rd moves.
    index::RowIdMapping mapping;
    for (size_t p = 0; p < before.size(); ++p) {
      for (const auto& [rid, bytes] : before[p]) {
        if (p == 0 || rid % 7 == 0)
          mapping[rid] = std::nullopt;
        else if (rid % 3 == 0)
          mapping[rid] = rid + (uint64_t{1} << 40);
      }
    }
    mapping[999'999'999] = 5;  // an id the index never held changes nothing

    const uint64_t cached = t.dataset->index_cache().entry_count();
    const table::Uuid new_uuid = table::new_uuid();
    ASSERT_OK_AND_ASSIGN(auto files,
                         remap_vector_index(*t.dataset, "vec", entry, new_uuid, mapping));
    EXPECT_EQ(t.dataset->index_cache().entry_count(), cached);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].path, "auxiliary.idx");
    EXPECT_EQ(files[1].path, "index.idx");

    table::IndexMetadata remapped = entry;
    remapped.uuid = new_uuid;
    remapped.files = files;
    auto new_index = open_entry(*t.dataset, remapped);
    EXPECT_EQ(new_index->index_type_name(), old_index->index_type_name());
    EXPECT_EQ(new_index->distance_type(), old_index->distance_type());
    ASSERT_EQ(new_index->total_partitions(), old_index->total_partitions());
    EXPECT_TRUE(new_index->ivf_model().centroids->equals(*old_index->ivf_model().centroids));
    EXPECT_EQ(new_index->storage().metadata_json(), old_index->storage().metadata_json());

    const auto after = partitions(*new_index);
    EXPECT_TRUE(after[0].empty());
    for (size_t p = 0; p < before.size(); ++p) {
      std::map<uint64_t, std::string> want;
      for (const auto& [rid, bytes] : before[p]) {
        auto it = mapping.find(rid);
        if (it == mapping.end())
          want[rid] = bytes;
        else if (it->second)
          want[*it->second] = bytes;
      }
      EXPECT_EQ(after[p], want) << "partition " << p;
    }
    if (c.name.starts_with("hnsw")) {
      ASSERT_OK_AND_ASSIGN(auto kept, index::stored_hnsw_params(*new_index));
      EXPECT_EQ(kept, hnsw);
      for (size_t p = 1; p < after.size(); ++p) {
        ASSERT_OK_AND_ASSIGN(auto part, new_index->load_partition(p, false, nullptr));
        ASSERT_TRUE(part->graph);
        EXPECT_EQ(part->graph->node_count(), after[p].size());
      }
    }
  }
}

TEST(VectorIndexRemapTest, FlatSearchOverEveryPartitionEqualsBruteForceOverTheMappedRows) {
  Table t;
  t.append(0, 1200, 11);
  const auto entry = build(t, "flat", params({ivf(4)}));
  const auto id_of = t.ids_by_row();
  index::RowIdMapping mapping;
  std::map<uint64_t, const std::vector<float>*> live;  // new row id to vector
  for (const auto& [rid, id] : id_of) {
    auto v = t.vectors.find(id);
    if (v == t.vectors.end()) continue;
    if (id % 5 == 0) {
      mapping[rid] = std::nullopt;
    } else {
      const uint64_t moved = 1'000'000 + static_cast<uint64_t>(id) * 2;
      mapping[rid] = moved;
      live[moved] = &v->second;
    }
  }
  const table::Uuid new_uuid = table::new_uuid();
  ASSERT_OK_AND_ASSIGN(auto files, remap_vector_index(*t.dataset, "vec", entry, new_uuid, mapping));
  table::IndexMetadata remapped = entry;
  remapped.uuid = new_uuid;
  remapped.files = files;
  auto index = open_entry(*t.dataset, remapped);
  EXPECT_EQ(index->num_rows(), live.size());
  expect_brute_force_answers(*index, live, t.vectors);
}

TEST(VectorIndexRemapTest, AFailedRemapLeavesNoDirectoryAndTheOldIndexUntouched) {
  Table t;
  t.append(0, 800, 3);
  const auto entry = build(t, "hnsw", params({ivf(2), index::HnswBuildParams{}}));
  auto store = t.dataset->store();
  const auto old_dir = dsindex::index_dir(*t.dataset, entry).value();
  ASSERT_OK_AND_ASSIGN(auto old_size, store->size(old_dir.child("auxiliary.idx")));
  table::IndexMetadata missing = entry;
  missing.uuid = table::new_uuid();
  missing.files.reset();
  const table::Uuid new_uuid = table::new_uuid();
  EXPECT_FALSE(remap_vector_index(*t.dataset, "vec", missing, new_uuid, {}).has_value());
  const auto new_dir = dsindex::index_dir(*t.dataset, table::uuid_to_string(new_uuid));
  EXPECT_FALSE(store->size(new_dir.child("index.idx")).has_value());
  // An empty mapping copies every row.
  ASSERT_OK_AND_ASSIGN(auto files, remap_vector_index(*t.dataset, "vec", entry, new_uuid, {}));
  table::IndexMetadata copy = entry;
  copy.uuid = new_uuid;
  copy.files = files;
  EXPECT_EQ(partitions(*open_entry(*t.dataset, copy)), partitions(*open_entry(*t.dataset, entry)));
  ASSERT_OK_AND_ASSIGN(auto still, store->size(old_dir.child("auxiliary.idx")));
  EXPECT_EQ(still, old_size);
}

std::vector<table::IndexMetadata> entries_named(const Dataset& ds, const std::string& name) {
  std::vector<table::IndexMetadata> out;
  // Held for the loop: a list translated through the reuse entry lives in the result alone, and a
  // range-for over the result's temporary would read it after it is freed.
  const auto indices = commit::load_indices(ds).value();
  for (const auto& e : *indices) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

std::set<uint64_t> all_row_ids(const std::vector<std::map<uint64_t, std::string>>& parts) {
  std::set<uint64_t> out;
  for (const auto& p : parts) {
    for (const auto& [rid, bytes] : p) EXPECT_TRUE(out.insert(rid).second) << "row " << rid;
  }
  return out;
}

double recall(const Hits& got, const Hits& want) {
  std::set<uint64_t> w;
  for (const auto& h : want) w.insert(h.second);
  size_t found = 0;
  for (const auto& h : got) found += w.count(h.second);
  return static_cast<double>(found) / static_cast<double>(want.size());
}

// Partition thresholds for one test, the defaults restored after it.
struct ThresholdsFor {
  explicit ThresholdsFor(index::IvfAdjustThresholds t) {
    index::set_ivf_adjust_thresholds_for_testing(t);
  }
  ~ThresholdsFor() { index::set_ivf_adjust_thresholds_for_testing(std::nullopt); }
};
// Thresholds that neither split nor join.
constexpr index::IvfAdjustThresholds kNoAdjustment{UINT64_MAX, 0};

// Optimize options that fold the new rows into the newest delta.
IndexOptimizeOptions merge_newest() {
  IndexOptimizeOptions options;
  options.merge_count = 1;
  return options;
}

TEST(VectorIndexOptimizeTest, NewRowsGoOnceIntoTheirNearestPartitionAsAFreshBuildWouldPutThem) {
  // Four small partitions would be joined; this test is about folding new rows in.
  ThresholdsFor keep_layout(kNoAdjustment);
  Table t;
  t.append(0, 1000, 5);
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  pq.max_iters = 10;
  pq.sample_rate = 8;
  const auto first = build(t, "pq", params({ivf(4), pq}));
  t.append(1000, 200, 6);  // 20% more rows, not indexed yet
  ASSERT_EQ(entries_named(*t.dataset, "pq").size(), 1u);

  ASSERT_OK(optimize_index_deltas(t.dataset, merge_newest(), merge_vector_index_deltas));
  const auto after = entries_named(*t.dataset, "pq");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0].uuid, first.uuid);
  EXPECT_EQ(*after[0].fragment_bitmap, t.dataset->fragment_bitmap());
  auto optimized = open_entry(*t.dataset, after[0]);
  const auto parts = partitions(*optimized);

  // Every live vector once.
  const auto id_of = t.ids_by_row();
  std::set<uint64_t> want;
  for (const auto& [rid, id] : id_of) {
    if (t.vectors.contains(id)) want.insert(rid);
  }
  EXPECT_EQ(all_row_ids(parts), want);

  // Each in its nearest partition.
  const auto centroids = index::list_values<float>(*optimized->ivf_model().centroids);
  auto centroid = [&](size_t p) {
    return std::vector<float>(centroids.begin() + static_cast<long>(p * kDim),
                              centroids.begin() + static_cast<long>((p + 1) * kDim));
  };
  for (size_t p = 0; p < parts.size(); ++p) {
    for (const auto& [rid, bytes] : parts[p]) {
      const auto& v = t.vectors.at(id_of.at(rid));
      for (size_t q = 0; q < parts.size(); ++q) {
        EXPECT_LE(l2(v, centroid(p)), l2(v, centroid(q)) + 1e-3) << "row " << rid;
      }
    }
  }

  // A fresh build with the same centroids and codebook codes every row the same way.
  auto old_index = open_entry(*t.dataset, first);
  index::IvfBuildParams given = ivf(4);
  given.centroids = old_index->ivf_model().centroids;
  index::PQBuildParams same = pq;
  same.codebook = old_index->storage().pq_metadata().codebook->values();
  const auto fresh_entry = build(t, "fresh", params({given, same}));
  auto fresh = open_entry(*t.dataset, fresh_entry);
  EXPECT_EQ(partitions(*fresh), parts);
  double got = 0, base = 0;
  const std::vector<int64_t> probes = {1, 50, 333, 999, 1003, 1150};
  for (int64_t probe : probes) {
    std::vector<float> key = t.vectors.at(probe);
    for (auto& x : key) x += 0.1f;
    Hits exact;
    for (const auto& [rid, id] : id_of) {
      auto v = t.vectors.find(id);
      if (v != t.vectors.end()) exact.emplace_back(static_cast<float>(l2(key, v->second)), rid);
    }
    std::sort(exact.begin(), exact.end());
    exact.resize(10);
    got += recall(search_all(*optimized, key, 10), exact);
    base += recall(search_all(*fresh, key, 10), exact);
  }
  EXPECT_NEAR(got / probes.size(), base / probes.size(), 0.01);
}

// Without a count the partition check decides: a split merges every delta (none may keep the
// old layout), an unchanged layout merges none; merge_all merges them all.
TEST(VectorIndexOptimizeTest, WithoutACountOnlyAChangedLayoutMergesTheDeltas) {
  struct Case {
    std::string what;
    index::IvfAdjustThresholds thresholds;
    bool merge_all;
    size_t entries;
    size_t partitions;  // of the newest entry
  };
  // 1,000 rows in 4 partitions: at least one holds more than 200.
  const std::vector<Case> cases = {
      {"layout kept", kNoAdjustment, false, 3, 4},
      {"merge all", kNoAdjustment, true, 1, 4},
      {"a partition split", {200, 0}, false, 1, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Table t;
    t.append(0, 600, 1);
    build(t, "flat", params({ivf(4)}));
    IndexOptimizeOptions only_new;
    only_new.merge_count = 0;
    t.append(600, 200, 2);
    ASSERT_OK(optimize_index_deltas(t.dataset, only_new, merge_vector_index_deltas));
    ASSERT_EQ(entries_named(*t.dataset, "flat").size(), 2u);
    t.append(800, 200, 3);
    ThresholdsFor thresholds(c.thresholds);
    IndexOptimizeOptions options;
    options.merge_all = c.merge_all;
    ASSERT_OK(optimize_index_deltas(t.dataset, options, merge_vector_index_deltas));
    const auto entries = entries_named(*t.dataset, "flat");
    ASSERT_EQ(entries.size(), c.entries);
    std::set<uint64_t> rows;
    for (const auto& entry : entries) {
      for (uint64_t rid : all_row_ids(partitions(*open_entry(*t.dataset, entry)))) {
        EXPECT_TRUE(rows.insert(rid).second) << rid;
      }
    }
    std::set<uint64_t> want;
    for (const auto& [rid, id] : t.ids_by_row()) {
      if (t.vectors.contains(id)) want.insert(rid);
    }
    EXPECT_EQ(rows, want);
    EXPECT_EQ(open_entry(*t.dataset, entries.back())->total_partitions(), c.partitions);
  }
}

TEST(VectorIndexOptimizeTest, ExactlyTheNewestKDeltasAreMerged) {
  Table t;
  t.append(0, 600, 1);
  const auto first = build(t, "flat", params({ivf(4)}));
  IndexOptimizeOptions only_new;
  only_new.merge_count = 0;
  t.append(600, 200, 2);
  ASSERT_OK(optimize_index_deltas(t.dataset, only_new, merge_vector_index_deltas));
  t.append(800, 200, 3);
  ASSERT_OK(optimize_index_deltas(t.dataset, only_new, merge_vector_index_deltas));
  const auto deltas = entries_named(*t.dataset, "flat");
  ASSERT_EQ(deltas.size(), 3u);
  EXPECT_EQ(deltas[0].uuid, first.uuid);
  // A delta built from new rows alone holds just them.
  EXPECT_EQ(open_entry(*t.dataset, deltas[1])->num_rows(), 198u);

  t.append(1000, 100, 4);
  IndexOptimizeOptions two;
  two.merge_count = 2;
  ASSERT_OK(optimize_index_deltas(t.dataset, two, merge_vector_index_deltas));
  const auto merged = entries_named(*t.dataset, "flat");
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].uuid, first.uuid);
  RoaringBitmap want_fragments = *deltas[1].fragment_bitmap;
  want_fragments |= *deltas[2].fragment_bitmap;
  RoaringBitmap all = t.dataset->fragment_bitmap();
  EXPECT_EQ(*merged[1].fragment_bitmap | *first.fragment_bitmap, all);
  EXPECT_TRUE((*merged[1].fragment_bitmap & *first.fragment_bitmap).isEmpty());
  auto index = open_entry(*t.dataset, merged[1]);
  const auto rows = all_row_ids(partitions(*index));
  std::set<uint64_t> want;
  for (const auto& [rid, id] : t.ids_by_row()) {
    if (id >= 600 && t.vectors.contains(id)) want.insert(rid);
  }
  EXPECT_EQ(rows, want);

  // No deltas selected and no new rows: still one new index, of nothing merged.
  IndexOptimizeOptions none;
  none.merge_count = 0;
  ASSERT_OK(optimize_index_deltas(t.dataset, none, merge_vector_index_deltas));
  const auto again = entries_named(*t.dataset, "flat");
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(open_entry(*t.dataset, again[2])->num_rows(), 0u);
}

// A table of four clusters of the given sizes; the centroids of the build are the cluster
// centres, so every row starts in its cluster's partition.
struct ClusterTable {
  TestTable table = testing::memory_table("vec");
  std::shared_ptr<Dataset> dataset;
  std::map<uint64_t, std::vector<float>> by_row;  // row id to vector
  std::shared_ptr<const arrow::FixedSizeListArray> centres;

  explicit ClusterTable(const std::vector<int64_t>& sizes) {
    std::mt19937 rng(42);
    std::normal_distribution<float> noise(0.0f, 0.6f);
    std::vector<int64_t> ids;
    std::vector<float> values, centre_values;
    for (size_t c = 0; c < sizes.size(); ++c) {
      for (int j = 0; j < kDim; ++j) centre_values.push_back(j % 4 == int(c) ? 3.0f : 0.0f);
      for (int64_t i = 0; i < sizes[c]; ++i) {
        ids.push_back(static_cast<int64_t>(ids.size()));
        for (int j = 0; j < kDim; ++j)
          values.push_back((j % 4 == int(c) ? 3.0f : 0.0f) + noise(rng));
      }
    }
    centres = index::fixed_size_list_from_values<float>(centre_values, kDim).value();
    auto vec = index::fixed_size_list_from_values<float>(values, kDim).value();
    auto schema = arrow::Schema::make(
        {arrow::Field("id", DataType::int64(), false), arrow::Field("vec", vec->type(), true)});
    auto batch =
        arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(ids), vec}).value();
    EXPECT_TRUE(table.append({batch}, 8192).has_value());
    dataset = *table.open();
    scan::ScanRequest req;
    req.columns = {"id"};
    req.with_row_id = true;
    auto rows = scan::scan_all(dataset, req).value();
    const auto& id = rows.column_by_name("id")->as<arrow::Int64Array>();
    const auto& rid = rows.column_by_name("_rowid")->as<arrow::UInt64Array>();
    for (int64_t i = 0; i < rows.num_rows(); ++i) {
      const auto first = values.begin() + id.value(i) * kDim;
      by_row[rid.value(i)] = std::vector<float>(first, first + kDim);
    }
  }

  table::IndexMetadata build_flat() {
    index::IvfBuildParams given = ivf(centres->length());
    given.centroids = centres;
    CreateIndexBuilder builder(dataset, {"vec"}, IndexType::kVector, params({given}));
    builder.name = "flat";
    auto entry = builder.execute();
    EXPECT_TRUE(entry.has_value()) << entry.error().to_string();
    dataset = builder.dataset;
    return *entry;
  }
};

template <class T>
table::IndexMetadata build_stages(T& t, const std::string& name,
                                  std::shared_ptr<VectorIndexParameters> p) {
  CreateIndexBuilder builder(t.dataset, {"vec"}, IndexType::kVector, std::move(p));
  builder.name = name;
  auto entry = builder.execute();
  EXPECT_TRUE(entry.has_value()) << entry.error().to_string();
  t.dataset = builder.dataset;
  return *entry;
}

std::vector<float> centroid_of(const IvfIndex& index, size_t p) {
  auto all = index::list_values<float>(*index.ivf_model().centroids);
  return std::vector<float>(all.begin() + static_cast<long>(p * kDim),
                            all.begin() + static_cast<long>((p + 1) * kDim));
}

std::map<uint64_t, size_t> partition_of_rows(
    const std::vector<std::map<uint64_t, std::string>>& parts) {
  std::map<uint64_t, size_t> out;
  for (size_t p = 0; p < parts.size(); ++p) {
    for (const auto& [rid, bytes] : parts[p]) EXPECT_TRUE(out.emplace(rid, p).second) << rid;
  }
  return out;
}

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
    const double a = l2(v, c0), b = l2(v, c1);
    if (was != p) {
      const double e = l2(v, centroid_of(old_index, was));
      out[rid] = (e <= a && e <= b) ? was : (a <= b ? p : n);
      continue;
    }
    if (!live.contains(rid)) continue;  // deleted: the split drops it
    size_t want = a <= b ? p : n;
    if (l2(v, centroid_of(old_index, p)) <= std::min(a, b)) {
      std::optional<size_t> best;
      for (size_t q = 0; q < n; ++q) {
        if (q == p) continue;
        if (!best || l2(v, centroid_of(old_index, q)) < l2(v, centroid_of(old_index, *best)))
          best = q;
      }
      if (l2(v, centroid_of(old_index, *best)) <= std::min(a, b)) want = *best;
    }
    out[rid] = want;
  }
  return out;
}

// Where a join of partition p puts each live row: p's rows into the nearest other partition,
// every partition above p one number lower.
std::map<uint64_t, size_t> join_placement(const std::map<uint64_t, size_t>& before,
                                          const std::map<uint64_t, std::vector<float>>& by_row,
                                          const std::set<uint64_t>& live,
                                          const IvfIndex& old_index, size_t p) {
  const size_t n = old_index.total_partitions();
  std::map<uint64_t, size_t> out;
  for (const auto& [rid, was] : before) {
    size_t to = was;
    if (was == p) {
      if (!live.contains(rid)) continue;
      std::optional<size_t> best;
      for (size_t q = 0; q < n; ++q) {
        if (q == p) continue;
        if (!best || l2(by_row.at(rid), centroid_of(old_index, q)) <
                         l2(by_row.at(rid), centroid_of(old_index, *best)))
          best = q;
      }
      to = *best;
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
        for (const auto& [rid, factor] : add_factors(*adjusted)) {
          const double d = l2(t.by_row.at(rid), centroid_of(*adjusted, after.at(rid)));
          ASSERT_NEAR(factor, d, 1e-3 * (1 + d)) << "row " << rid;
        }
      } else {
        index::IvfBuildParams same = ivf(adjusted->total_partitions());
        same.centroids = adjusted->ivf_model().centroids;
        index::PQBuildParams same_pq = pq;
        same_pq.codebook = old_index->storage().pq_metadata().codebook->values();
        auto fresh = open_entry(*t.dataset, build_stages(t, "fresh", params({same, same_pq})));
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

      // Searching every partition finds the true neighbours as well as the old index did.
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

uint64_t addr(uint64_t fragment, uint64_t offset) { return fragment << 32 | offset; }

// Three fragments of ten rows; rows 2 and 5 of fragment 1 deleted.
TEST(VectorIndexLiveRowsTest, OnlyIdsOfLiveRowsRemainInTheGivenOrderAndTheirVectorsAreTaken) {
  for (const bool stable : {false, true}) {
    SCOPED_TRACE(stable ? "stable row ids" : "row addresses");
    TestTable table = testing::memory_table("vec");
    table.stable_row_ids = stable;
    std::map<int64_t, std::vector<float>> vectors;
    ASSERT_OK(table.append({make_batch(0, 30, 3, &vectors)}, 10));
    ASSERT_OK(table.delete_rows(1, {2, 5}));
    ASSERT_OK_AND_ASSIGN(std::shared_ptr<Dataset> ds, table.open());
    // The id of row `o` of fragment `f` (stable ids count up from 0 across the fragments).
    auto id = [stable](uint64_t f, uint64_t o) { return stable ? f * 10 + o : addr(f, o); };
    struct Case {
      std::string what;
      std::vector<uint64_t> given, live;
    };
    std::vector<Case> cases = {
        {"none", {}, {}},
        {"descending, a deleted row left out",
         {id(2, 3), id(1, 5), id(1, 4), id(0, 1)},
         {id(2, 3), id(1, 4), id(0, 1)}},
        {"repeats of a live and of a deleted row",
         {id(1, 4), id(1, 2), id(1, 4), id(1, 2)},
         {id(1, 4), id(1, 4)}},
        {"every row deleted", {id(1, 5), id(1, 2)}, {}},
    };
    if (stable) {
      cases.push_back({"ids the table never gave", {1000, 7, 1u << 31}, {7}});
    } else {
      cases.push_back({"a fragment that does not exist, below and above every fragment",
                       {addr(0, 0), addr(7, 1), addr(1, 9), addr(1u << 20, 0)},
                       {addr(0, 0), addr(1, 9)}});
      // Only fragments and deletions are consulted, not the row count.
      cases.push_back({"an offset past the fragment's rows", {addr(0, 50)}, {addr(0, 50)}});
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_OK_AND_ASSIGN(auto live, retain_live_row_ids(*ds, c.given));
      EXPECT_EQ(live, c.live);
    }

    // The take: the live rows of every fragment, in ascending id order.
    std::vector<uint64_t> ids;
    for (uint64_t f = 0; f < 3; ++f) {
      for (uint64_t o = 0; o < 10; ++o) ids.push_back(id(f, o));
    }
    auto taken = take_row_vectors(ds, "vec", ids);
    ASSERT_OK(taken);
    ASSERT_EQ(taken->ids.size(), 28u);
    ASSERT_EQ(taken->vectors->length(), 28);
    const auto values = index::list_values<float>(*taken->vectors);
    for (size_t i = 0; i < taken->ids.size(); ++i) {
      const uint64_t rid = taken->ids[i];
      const int64_t row = stable ? static_cast<int64_t>(rid)
                                 : static_cast<int64_t>((rid >> 32) * 10 + (rid & 0xffffffff));
      EXPECT_NE(row, 12);
      EXPECT_NE(row, 15);
      auto want = vectors.find(row);
      if (want == vectors.end()) {
        EXPECT_TRUE(taken->vectors->is_null(static_cast<int64_t>(i)));
        continue;
      }
      EXPECT_EQ(std::vector<float>(values.begin() + static_cast<long>(i * kDim),
                                   values.begin() + static_cast<long>((i + 1) * kDim)),
                want->second)
          << "row " << row;
    }
  }
}

// Ten thousand ids are taken a store block (4,096 ids) at a time; the result is whole and in
// order.
TEST(VectorIndexLiveRowsTest, AManyBlockTakeKeepsEveryRowInOrder) {
  TestTable table = testing::memory_table("vec");
  std::map<int64_t, std::vector<float>> vectors;
  ASSERT_OK(table.append({make_batch(0, 10000, 4, &vectors)}, 3000));
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<Dataset> ds, table.open());
  ASSERT_EQ(ds->store()->block_size, 4096u);
  std::vector<uint64_t> ids;
  for (uint64_t i = 0; i < 10000; ++i) ids.push_back(addr(i / 3000, i % 3000));
  ASSERT_OK_AND_ASSIGN(auto taken, take_row_vectors(ds, "vec", ids));
  ASSERT_EQ(taken.ids, ids);
  ASSERT_EQ(taken.vectors->length(), 10000);
  const auto values = index::list_values<float>(*taken.vectors);
  for (int64_t row : {0, 4095, 4096, 8191, 8192, 9999}) {
    if (!vectors.contains(row)) continue;
    EXPECT_EQ(std::vector<float>(values.begin() + row * kDim, values.begin() + (row + 1) * kDim),
              vectors.at(row))
        << "row " << row;
  }
}

// The directories under "_indices".
std::set<std::string> index_dirs(const Dataset& ds) {
  auto names = ds.store()->list_dir(ds.base().child("_indices")).value();
  return std::set<std::string>(names.begin(), names.end());
}

TEST(VectorIndexAdjustTest, AnUnreadableDeletionFileFailsTheSplitAndCommitsNothing) {
  ClusterTable t({3100, 400, 400, 400});
  index::IvfBuildParams given = ivf(4);
  given.centroids = t.centres;
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  pq.max_iters = 10;
  const auto first = build_stages(t, "pq", params({given, pq}));
  ASSERT_OK_AND_ASSIGN(auto outcome, delete_rows(t.dataset, "id % 1000 = 7"));
  const auto deleted = outcome.new_dataset;
  const table::Fragment& fragment = deleted->manifest().fragments->front();
  ASSERT_TRUE(fragment.deletion_file.has_value());
  ASSERT_OK_AND_ASSIGN(auto root, deleted->deletion_file_root(*fragment.deletion_file));
  const std::string garbage = "not a deletion file";
  ASSERT_OK(deleted->store()->put(
      table::deletion_file_path(root, fragment.id, *fragment.deletion_file),
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(garbage.data()), garbage.size())));

  // A new session: nothing about the deletions is cached.
  TestTable fresh = t.table;
  fresh.session = Session::make_default();
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<Dataset> ds, fresh.open());
  const auto dirs = index_dirs(*ds);
  {
    ThresholdsFor split(index::IvfAdjustThresholds{3000, 0});
    auto failed = optimize_index_deltas(ds, {}, merge_vector_index_deltas);
    ASSERT_FALSE(failed.has_value()) << "the split read no deletions";
  }
  ASSERT_OK_AND_ASSIGN(ds, fresh.open());
  const auto entries = entries_named(*ds, "pq");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].uuid, first.uuid);
  EXPECT_EQ(index_dirs(*ds), dirs);
  EXPECT_EQ(open_entry(*ds, entries[0])->num_rows(), 4300u);
  ASSERT_FALSE(retain_live_row_ids(*ds, std::vector<uint64_t>{1, 2}).has_value());
  // Without a split nothing reads the deletions, and the optimize goes through.
  ThresholdsFor keep_layout(kNoAdjustment);
  ASSERT_OK(optimize_index_deltas(ds, {}, merge_vector_index_deltas));
}

TEST(VectorIndexRemapTest, AFailureInOnePartitionsBuildWritesNoIndexAndTheOldOneKeepsAnswering) {
  Table t;
  t.append(0, 800, 19);
  index::HnswBuildParams hnsw;
  hnsw.m = 8;
  const auto entry = build(t, "hnsw", params({ivf(4), hnsw, index::SQBuildParams{}}));
  t.append(800, 200, 20);
  auto old_index = open_entry(*t.dataset, entry);
  const std::vector<float> key = t.vectors.at(10);
  const Hits before = search_all(*old_index, key, 5);
  std::shared_ptr<const IvfIndex> handle = old_index;
  ASSERT_OK_AND_ASSIGN(auto new_rows,
                       vector_column_rows(t.dataset, "vec", std::vector<table::Fragment>{
                                                                t.dataset->manifest().fragments->back()}));
  for (const bool remap : {true, false}) {
    SCOPED_TRACE(remap ? "remap" : "merge with new rows");
    index::IvfRewriteTarget target;
    target.store = t.dataset->store();
    target.index_dir = dsindex::index_dir(*t.dataset, table::uuid_to_string(table::new_uuid()));
    std::atomic<int> started{0};
    target.before_partition = [&started](uint64_t p) -> Result<void> {
      ++started;
      if (p == 2) return fail(TorvoError::io("partition 2 could not be built"));
      return {};
    };
    auto failed = remap ? index::remap_ivf_index(*old_index, {{before[0].second, std::nullopt}},
                                                 target)
                        : index::merge_ivf_indices(*old_index, {handle}, new_rows, target);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().to_string().find("partition 2 could not be built"), std::string::npos);
    EXPECT_GE(started.load(), 3);
    for (std::string_view file : {layout::kAuxiliaryFile, layout::kIndexFile}) {
      EXPECT_FALSE(t.dataset->store()->size(target.index_dir.child(std::string(file))).has_value())
          << file;
    }
    EXPECT_EQ(search_all(*old_index, key, 5), before);
    EXPECT_EQ(entries_named(*t.dataset, "hnsw").size(), 1u);
  }
}

// Compaction rewrites the fragments while an optimize works from the version before it: the
// optimize is told to retry, and the index keeps only rows the table has now, each once.
TEST(VectorIndexOptimizeTest, AgainstACompactionTheOptimizeRetriesAndNoGoneRowIsIndexed) {
  Table t;
  t.append(0, 600, 31);
  t.append(600, 300, 32);
  build(t, "flat", params({ivf(4)}));
  auto deleted = delete_rows(t.dataset, "id % 4 = 0");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
  t.dataset = deleted->new_dataset;
  t.append(900, 200, 33);  // not indexed yet
  auto snapshot = std::make_shared<Dataset>(*t.dataset);

  auto compacting = std::make_shared<Dataset>(*t.dataset);
  ASSERT_OK(optimize::compact_dataset(compacting, optimize::CompactionSettings{}));
  const auto remapped = entries_named(*compacting, "flat");
  ASSERT_EQ(remapped.size(), 1u);

  auto optimized = optimize_index_deltas(snapshot, {}, merge_vector_index_deltas);
  ASSERT_FALSE(optimized.has_value()) << "an optimize of the version before the rewrite committed";
  EXPECT_EQ(optimized.error().kind(), TorvoErrorKind::kRetryableCommitConflict)
      << optimized.error().to_string();
  t.dataset = *t.table.open();
  const auto entries = entries_named(*t.dataset, "flat");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].uuid, remapped[0].uuid);
  const auto live = t.ids_by_row();
  std::set<uint64_t> seen;
  for (const auto& part : partitions(*open_entry(*t.dataset, entries[0]))) {
    for (const auto& [rid, bytes] : part) {
      EXPECT_TRUE(seen.insert(rid).second) << "row " << rid << " twice";
      EXPECT_TRUE(live.contains(rid)) << "row " << rid << " is gone";
    }
  }

  // The retry, from the rewritten version, folds the new rows in.
  ASSERT_OK(optimize_index_deltas(t.dataset, {}, merge_vector_index_deltas));
  const auto after = entries_named(*t.dataset, "flat");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(*after[0].fragment_bitmap, t.dataset->fragment_bitmap());
}

// Indexes written by index::build_ivf_index over one share of the rows each, with the centroids
// and codebook they are given.
std::shared_ptr<const IvfIndex> build_shard(
    Table& t, const std::string& name, const std::set<uint64_t>& rows,
    std::shared_ptr<const arrow::FixedSizeListArray> centroids, arrow::ArrayRef codebook,
    table::IndexMetadata* entry) {
  auto all = vector_column_rows(t.dataset, "vec", std::nullopt).value();
  index::IvfBuildSpec spec;
  spec.column = all.column;
  spec.shape = all.shape;
  spec.ivf = ivf(static_cast<uint64_t>(centroids->length()));
  spec.ivf.centroids = centroids;
  // Nothing is trained: the centroids and the codebook are given.
  spec.sample = [](uint64_t) -> Result<index::FslRef> {
    auto none = index::fixed_size_list_from_values<float>({}, kDim);
    if (!none) return fail(TorvoError(none.error()));
    return *none;
  };
  auto scan = all.scan;
  spec.scan = [scan, rows]() -> Result<index::BatchReaderPtr> {
    TRY_ASSIGN(auto reader, scan());
    std::vector<arrow::RecordBatch> kept;
    while (true) {
      auto next = reader->next();
      if (!next) return fail(TorvoError(next.error()));
      if (!*next) break;
      const auto& ids = (*next)->column_by_name("_rowid")->as<arrow::UInt64Array>();
      std::vector<uint32_t> take;
      for (int64_t i = 0; i < ids.length(); ++i) {
        if (rows.contains(ids.value(i))) take.push_back(static_cast<uint32_t>(i));
      }
      auto taken = torvo::arrow_ext::batch_take(**next, *arrow::UInt32Array::from_values(take));
      if (!taken) return fail(TorvoError(taken.error()));
      kept.push_back(std::move(*taken));
    }
    return index::BatchReaderPtr(
        std::make_unique<arrow::VectorRecordBatchReader>(reader->schema(), std::move(kept)));
  };
  spec.store = t.dataset->store();
  entry->uuid = table::new_uuid();
  entry->name = name;
  entry->fields = {1};
  spec.index_dir = dsindex::index_dir(*t.dataset, table::uuid_to_string(entry->uuid));
  auto quantizer = index::make_pq_quantizer([&] {
                     index::PQBuildParams pq;
                     pq.num_sub_vectors = 4;
                     pq.codebook = codebook;
                     return pq;
                   }())
                       .value();
  auto sub = index::make_flat_sub_index();
  auto built = index::build_ivf_index(spec, *quantizer, *sub);
  EXPECT_TRUE(built.has_value()) << built.error().to_string();
  return open_entry(*t.dataset, *entry);
}

TEST(VectorIndexShardsTest,
     ShardsWithSharedCentroidsAndCodebookMergeIntoOneBuildAndMismatchesAreRefused) {
  Table t;
  t.append(0, 1200, 9);
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  pq.max_iters = 10;
  pq.sample_rate = 8;
  const auto whole_entry = build(t, "whole", params({ivf(4), pq}));
  auto whole = open_entry(*t.dataset, whole_entry);
  const auto centroids = whole->ivf_model().centroids;
  const auto codebook = whole->storage().pq_metadata().codebook->values();

  std::vector<std::set<uint64_t>> shares(4);
  for (const auto& [rid, id] : t.ids_by_row()) shares[rid % 4].insert(rid);
  std::vector<std::shared_ptr<const IvfIndex>> shards;
  for (size_t i = 0; i < 4; ++i) {
    table::IndexMetadata entry;
    shards.push_back(
        build_shard(t, "s" + std::to_string(i), shares[i], centroids, codebook, &entry));
  }
  const table::Uuid merged_uuid = table::new_uuid();
  index::IvfRewriteTarget target;
  target.store = t.dataset->store();
  target.index_dir = dsindex::index_dir(*t.dataset, table::uuid_to_string(merged_uuid));
  ASSERT_OK_AND_ASSIGN(auto merged, index::merge_ivf_indices(*shards[0], shards, std::nullopt,
                                                             target, nullptr, "shards"));
  table::IndexMetadata merged_entry = whole_entry;
  merged_entry.uuid = merged_uuid;
  merged_entry.files.reset();
  EXPECT_EQ(partitions(*open_entry(*t.dataset, merged_entry)), partitions(*whole));

  // The same shard twice overlaps.
  target.index_dir = dsindex::index_dir(*t.dataset, table::uuid_to_string(table::new_uuid()));
  auto overlap = index::merge_ivf_indices(*shards[0], {shards[0], shards[1], shards[0]},
                                          std::nullopt, target, nullptr, "shards");
  ASSERT_FALSE(overlap.has_value());
  EXPECT_NE(overlap.error().message().find("more than one of the shards"), std::string::npos);

  // Other centroids, or another codebook, do not merge.
  std::vector<float> shifted(index::list_values<float>(*centroids).begin(),
                             index::list_values<float>(*centroids).end());
  shifted[0] += 1e-3f;
  table::IndexMetadata other_entry;
  auto other = build_shard(t, "o", shares[3],
                           index::fixed_size_list_from_values<float>(shifted, kDim).value(),
                           codebook, &other_entry);
  auto refused = index::merge_ivf_indices(*shards[0], {shards[0], other}, std::nullopt, target,
                                          nullptr, "shards");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "IVF centroids mismatch across shards");
  std::vector<float> book(index::primitive_values<float>(*codebook).begin(),
                          index::primitive_values<float>(*codebook).end());
  book[5] += 0.5f;
  auto other_book =
      build_shard(t, "b", shares[3], centroids, index::make_values(book), &other_entry);
  refused = index::merge_ivf_indices(*shards[0], {shards[0], other_book}, std::nullopt, target,
                                     nullptr, "shards");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "PQ codebook mismatch across shards");
}

TEST(VectorIndexOptimizeTest, AgainstAnAppendBothCommitAndAgainstAnotherOptimizeOnlyOneCopyLives) {
  Table t;
  t.append(0, 600, 21);
  build(t, "flat", params({ivf(4)}));
  t.append(600, 200, 22);
  const auto snapshot = t.dataset;

  // An append lands after the optimize read its version.
  auto appended = testing::append_table(snapshot, {make_batch(800, 100, 23, &t.vectors)}, 400);
  ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
  auto first = std::make_shared<Dataset>(*snapshot);
  auto optimized = optimize_index_deltas(first, {}, merge_vector_index_deltas);
  ASSERT_TRUE(optimized.has_value()) << optimized.error().to_string();
  EXPECT_EQ(first->count_rows().value(), 900u);
  const auto entries = entries_named(*first, "flat");
  ASSERT_EQ(entries.size(), 1u);
  // The appended fragment stays unindexed; the rows the optimize saw are all in.
  const auto seen = std::count_if(t.vectors.begin(), t.vectors.end(),
                                  [](const auto& e) { return e.first < 800; });
  EXPECT_EQ(open_entry(*first, entries[0])->num_rows(), static_cast<uint64_t>(seen));

  // A second optimize of the same snapshot replaces the entry the first one already replaced.
  auto second = std::make_shared<Dataset>(*snapshot);
  auto again = optimize_index_deltas(second, {}, merge_vector_index_deltas);
  t.dataset = *t.table.open();
  const auto live = entries_named(*t.dataset, "flat");
  ASSERT_EQ(live.size(), 1u) << (again ? "second optimize committed" : again.error().to_string());
}

TEST(VectorIndexRemapTest, HalfFloatAndBitVectorColumnsRemapAndOptimize) {
  struct Case {
    DataType element;
    DistanceType dt;
  };
  for (const auto& c : {Case{DataType::float16(), DistanceType::kL2},
                        Case{DataType::uint8(), DistanceType::kHamming}}) {
    SCOPED_TRACE(c.element.to_string());
    TestTable table = testing::memory_table("vec");
    std::mt19937 rng(5);
    std::vector<int64_t> ids;
    std::vector<uint8_t> bits;
    std::vector<linalg::f16> halves;
    for (int64_t i = 0; i < 600; ++i) {
      ids.push_back(i);
      for (int j = 0; j < kDim; ++j) {
        const auto byte = static_cast<uint8_t>(rng() & 0xFF);
        bits.push_back(byte);
        halves.push_back(linalg::f16::from_float((j % 4 == i % 4 ? 3.0f : 0.0f) + byte / 256.0f));
      }
    }
    arrow::ArrayRef child = c.element.id() == arrow::TypeId::kUInt8
                                ? arrow::ArrayRef(index::make_values(bits))
                                : arrow::ArrayRef(index::make_values(halves));
    auto vec =
        arrow::FixedSizeListArray::make(arrow::Field("item", c.element, true), kDim, child).value();
    auto schema = arrow::Schema::make(
        {arrow::Field("id", DataType::int64(), false), arrow::Field("vec", vec->type(), true)});
    auto batch =
        arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(ids), vec}).value();
    ASSERT_TRUE(table.append({batch}, 400).has_value());
    Table t;
    t.dataset = *table.open();
    const auto entry = build(t, "flat", params({ivf(3)}, c.dt));
    const table::Uuid new_uuid = table::new_uuid();
    index::RowIdMapping mapping{{3, std::nullopt}, {4, 10'000}};
    ASSERT_OK_AND_ASSIGN(auto files,
                         remap_vector_index(*t.dataset, "vec", entry, new_uuid, mapping));
    table::IndexMetadata remapped = entry;
    remapped.uuid = new_uuid;
    remapped.files = files;
    const auto rows = all_row_ids(partitions(*open_entry(*t.dataset, remapped)));
    EXPECT_EQ(rows.size(), 599u);
    EXPECT_FALSE(rows.contains(3));
    EXPECT_TRUE(rows.contains(10'000));
    auto more = testing::append_table(t.dataset, {batch}, 400);
    ASSERT_TRUE(more.has_value());
    t.dataset = *more;
    ASSERT_OK(optimize_index_deltas(t.dataset, merge_newest(), merge_vector_index_deltas));
    EXPECT_EQ(open_entry(*t.dataset, entries_named(*t.dataset, "flat")[0])->num_rows(), 1200u);
  }
}

TEST(VectorIndexShardsTest, FourSegmentsOfADistributedBuildMergeIntoOneBuildWithTheirModel) {
  Table t;
  t.append(0, 1600, 13);  // four fragments of 400 rows
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  pq.max_iters = 10;
  pq.sample_rate = 8;
  const auto whole_entry = build(t, "whole", params({ivf(4), pq}));
  auto whole = open_entry(*t.dataset, whole_entry);
  index::IvfBuildParams given = ivf(4);
  given.centroids = whole->ivf_model().centroids;
  index::PQBuildParams same = pq;
  same.codebook = whole->storage().pq_metadata().codebook->values();
  std::vector<table::IndexMetadata> segments;
  for (const auto& fragment : *t.dataset->manifest().fragments) {
    CreateIndexBuilder builder(t.dataset, {"vec"}, IndexType::kVector, params({given, same}));
    builder.name = "dist";
    builder.fragments = std::vector<uint32_t>{static_cast<uint32_t>(fragment.id)};
    ASSERT_OK_AND_ASSIGN(auto segment, builder.execute_uncommitted());
    segments.push_back(std::move(segment));
  }
  ASSERT_EQ(segments.size(), 4u);
  const table::Uuid merged_uuid = table::new_uuid();
  ASSERT_OK_AND_ASSIGN(auto merged,
                       merge_vector_index_segments(*t.dataset, "vec", segments, merged_uuid));
  EXPECT_EQ(*merged.fragment_bitmap, t.dataset->fragment_bitmap());
  EXPECT_EQ(partitions(*open_entry(*t.dataset, merged)), partitions(*whole));
  ASSERT_OK_AND_ASSIGN(t.dataset, testing::commit_index_entries(t.dataset, {merged}));
  EXPECT_EQ(entries_named(*t.dataset, "dist").size(), 1u);

  // Two segments over one fragment overlap; nothing is written for them.
  const table::Uuid refused_uuid = table::new_uuid();
  auto overlap = merge_vector_index_segments(*t.dataset, "vec",
                                             {segments[0], segments[1], segments[0]}, refused_uuid);
  ASSERT_FALSE(overlap.has_value());
  EXPECT_NE(overlap.error().message().find("more than one shard"), std::string::npos);
  const auto dir = dsindex::index_dir(*t.dataset, table::uuid_to_string(refused_uuid));
  EXPECT_FALSE(t.dataset->store()->size(dir.child("index.idx")).has_value());
}

TEST(VectorIndexShardsTest, ASegmentCodedByProductQuantizationNeedsTheSharedCodebook) {
  Table t;
  t.append(0, 800, 17);  // two fragments of 400 rows
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  index::IvfBuildParams given = ivf(4);
  given.centroids = open_entry(*t.dataset, build(t, "whole", params({ivf(4)})))->ivf_model().centroids;
  const std::vector<std::pair<std::string, std::vector<index::BuildStage>>> cases = {
      {"IVF_PQ", {given, pq}},
      {"IVF_HNSW_PQ", {given, index::HnswBuildParams{}, pq}},
  };
  for (const auto& [what, stages] : cases) {
    SCOPED_TRACE(what);
    CreateIndexBuilder builder(t.dataset, {"vec"}, IndexType::kVector, params(stages));
    builder.name = "dist";
    builder.fragments = std::vector<uint32_t>{0};
    auto result = builder.execute_uncommitted();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), TorvoErrorKind::kIndex);
    EXPECT_EQ(result.error().message(),
              "Build Distributed Vector Index: missing precomputed PQ codebook; please provide "
              "PQBuildParams.codebook for distributed indexing");
  }
}

// A segment build names itself in its refusals; the older single-file IVF_PQ layout is refused
// before the codebook is asked for.
TEST(VectorIndexShardsTest, ASegmentBuildRefusesWithItsOwnLabel) {
  Table t;
  t.append(0, 800, 23);  // two fragments of 400 rows
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  struct Case {
    std::string what;
    std::vector<index::BuildStage> stages;
    uint8_t file_version;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"older layout", {ivf(4), pq}, 0, "Distributed indexing does not support legacy IVF_PQ format"},
      {"ivf twice", {ivf(4), ivf(4)}, 1, "Build Distributed Vector Index: invalid index type: Vector"},
      {"pq first", {pq}, 1, "Build Distributed Vector Index: invalid stages: [PQ(PQBuildParams {"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto request = params(c.stages);
    request->index_file_version = c.file_version;
    CreateIndexBuilder builder(t.dataset, {"vec"}, IndexType::kVector, request);
    builder.name = "dist";
    builder.fragments = std::vector<uint32_t>{0};
    auto result = builder.execute_uncommitted();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), TorvoErrorKind::kIndex);
    EXPECT_EQ(result.error().message().substr(0, c.message.size()), c.message);
  }
}

// Segments built with the same centroids but their own SQ bounds or RaBitQ rotation would score
// alike rows differently once merged: they are refused, and nothing is written.
TEST(VectorIndexShardsTest, SegmentsWhoseQuantizersDifferAreRefused) {
  Table t;
  t.append(0, 800, 41);  // two fragments of 400 rows
  const auto whole = open_entry(*t.dataset, build(t, "whole", params({ivf(4)})));
  index::IvfBuildParams given = ivf(4);
  given.centroids = whole->ivf_model().centroids;
  auto segment = [&](const index::BuildStage& quantizer, uint32_t fragment) {
    CreateIndexBuilder builder(t.dataset, {"vec"}, IndexType::kVector, params({given, quantizer}));
    builder.name = "dist";
    builder.fragments = std::vector<uint32_t>{fragment};
    auto built = builder.execute_uncommitted();
    EXPECT_TRUE(built.has_value()) << built.error().to_string();
    return *built;
  };
  // Trained on the rows of this version.
  const auto early_sq = segment(index::SQBuildParams{}, 0);

  // A third fragment whose values reach further: SQ bounds trained after it differ.
  std::map<int64_t, std::vector<float>> unused;
  auto wide = make_batch(800, 400, 42, &unused);
  {
    auto values = index::list_values<float>(wide.column_by_name("vec")->as<arrow::FixedSizeListArray>());
    std::vector<float> scaled(values.begin(), values.end());
    for (auto& x : scaled) x *= 3.0f;
    auto list = index::fixed_size_list_from_values<float>(scaled, kDim).value();
    wide = torvo::arrow_ext::batch_replace_column_by_name(wide, "vec", list).value();
  }
  auto appended = testing::append_table(t.dataset, {wide}, 400);
  ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
  t.dataset = *appended;
  const auto fragments = *t.dataset->manifest().fragments;
  ASSERT_EQ(fragments.size(), 3u);
  const uint32_t f0 = static_cast<uint32_t>(fragments[0].id);
  const uint32_t f1 = static_cast<uint32_t>(fragments[1].id);
  const uint32_t f2 = static_cast<uint32_t>(fragments[2].id);
  struct Case {
    std::string what;
    std::vector<table::IndexMetadata> segments;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"SQ trained before and after wider values came",
       {early_sq, segment(index::SQBuildParams{}, f2)},
       "SQ bounds mismatch across shards"},
      {"RaBitQ, each with its own random rotation",
       {segment(index::RQBuildParams{}, f0), segment(index::RQBuildParams{}, f1)},
       "RaBitQ rotation mismatch across shards"},
      {"SQ and RaBitQ",
       {segment(index::SQBuildParams{}, f0), segment(index::RQBuildParams{}, f1)},
       "index type (IVF_SQ and IVF_RQ) mismatch across shards"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const table::Uuid uuid = table::new_uuid();
    auto refused = merge_vector_index_segments(*t.dataset, "vec", c.segments, uuid);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), c.message);
    const auto dir = dsindex::index_dir(*t.dataset, table::uuid_to_string(uuid));
    EXPECT_FALSE(t.dataset->store()->size(dir.child("auxiliary.idx")).has_value());
  }
  // Two SQ segments over rows of one range agree and merge.
  ASSERT_OK(merge_vector_index_segments(
      *t.dataset, "vec", {segment(index::SQBuildParams{}, f0), segment(index::SQBuildParams{}, f1)},
      table::new_uuid()));
}

TEST(VectorIndexRemapTest, ARemapThatFailsBeforeItsFilesAreFinishedLeavesTheOldIndexAnswering) {
  Table t;
  t.append(0, 800, 17);
  const auto entry = build(t, "flat", params({ivf(4)}));
  auto old_index = open_entry(*t.dataset, entry);
  const std::vector<float> key = t.vectors.at(10);
  const Hits before = search_all(*old_index, key, 5);
  for (std::string_view file : {layout::kAuxiliaryFile, layout::kIndexFile}) {
    SCOPED_TRACE(file);
    index::IvfRewriteTarget target;
    target.store = t.dataset->store();
    target.index_dir = dsindex::index_dir(*t.dataset, table::uuid_to_string(table::new_uuid()));
    target.before_finish = [file](std::string_view finishing) -> Result<void> {
      if (finishing == file) return fail(TorvoError::io("disk full"));
      return {};
    };
    auto failed = index::remap_ivf_index(*old_index, {{before[0].second, std::nullopt}}, target);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().to_string().find("disk full"), std::string::npos);
    EXPECT_EQ(search_all(*old_index, key, 5), before);
    EXPECT_EQ(entries_named(*t.dataset, "flat").size(), 1u);
  }
}

// Compaction moves rows into new fragments: the vector index follows them under their new row
// ids, deleted rows leave it, and searching every partition equals brute force over the live rows.
TEST(VectorIndexRemapTest, CompactionCarriesTheIndexOverToTheRewrittenRows) {
  Table t;
  t.append(0, 1200, 11);
  const auto entry = build(t, "flat", params({ivf(4)}));
  auto deleted = delete_rows(t.dataset, "id % 5 = 0");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
  t.dataset = deleted->new_dataset;
  auto counts = optimize::compact_dataset(t.dataset, optimize::CompactionSettings{});
  ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
  const auto entries = entries_named(*t.dataset, "flat");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].uuid, entry.uuid);
  auto index = open_entry(*t.dataset, entries[0]);
  std::map<uint64_t, const std::vector<float>*> live;  // row id now to vector
  for (const auto& [rid, id] : t.ids_by_row()) {
    auto v = t.vectors.find(id);
    ASSERT_NE(id % 5, 0);
    if (v != t.vectors.end()) live[rid] = &v->second;
  }
  EXPECT_EQ(index->num_rows(), live.size());
  expect_brute_force_answers(*index, live, t.vectors);
}

// ---- Indexes of the older single-file layout ----

// Per partition: row id to its row-major codes, as the older layout's file holds them.
std::vector<std::map<uint64_t, std::string>> legacy_partitions(const IvfIndex& index) {
  std::vector<std::map<uint64_t, std::string>> out;
  EXPECT_TRUE(index.is_legacy());
  const size_t m = index.legacy_quantizer().pq.num_sub_vectors;
  for (size_t p = 0; p < index.total_partitions(); ++p) {
    auto part = index.read_legacy_partition(p).value();
    auto codes = part.row_major_codes().value();
    auto& rows = out.emplace_back();
    for (size_t r = 0; r < part.num_rows(); ++r) {
      std::string bytes(reinterpret_cast<const char*>(codes.data() + r * m), m);
      EXPECT_TRUE(rows.emplace(part.row_ids()[r], bytes).second) << "row " << part.row_ids()[r];
    }
  }
  return out;
}

// Writes the table's rows as an index of the older layout with `entry`'s centroids and
// codebook, and commits it in the entry's place. Returns the new entry.
table::IndexMetadata replace_with_older_layout(Table& t, const table::IndexMetadata& entry) {
  auto current = open_entry(*t.dataset, entry);
  const auto& pqm = current->storage().pq_metadata();
  index::legacy::LegacyPqStage stage;
  stage.num_bits = pqm.nbits;
  stage.num_sub_vectors = static_cast<uint32_t>(pqm.num_sub_vectors);
  stage.dimension = static_cast<uint32_t>(pqm.dimension);
  stage.codebook = pqm.resolve_codebook().value();
  auto quantizer =
      index::legacy::LegacyPqQuantizer::make(stage, current->distance_type()).value();
  const auto& centroids = *current->ivf_model().centroids;
  index::legacy::LegacyNewRows placed;
  auto rows = vector_column_rows(t.dataset, "vec", std::nullopt).value();
  auto reader = rows.scan().value();
  while (auto batch = reader->next().value()) {
    auto done = index::legacy::place_legacy_rows(quantizer, centroids,
                                                 *batch->column_by_name(rows.column),
                                                 *batch->column_by_name("_rowid"), placed);
    EXPECT_TRUE(done.has_value()) << done.error().to_string();
  }
  std::vector<index::legacy::LegacyPqPartition> parts;
  for (size_t p = 0; p < current->total_partitions(); ++p) {
    auto codes = index::legacy::pq_transpose_codes(placed.codes[p], placed.row_ids[p].size(),
                                                   stage.num_sub_vectors)
                     .value();
    parts.push_back(
        index::legacy::LegacyPqPartition::make(quantizer, codes, placed.row_ids[p]).value());
  }
  index::legacy::LegacyIvfPqMetadata meta;
  meta.name = entry.name;
  meta.column = "vec";
  meta.dataset_version = entry.dataset_version;
  meta.dimension = kDim;
  meta.distance_type = current->distance_type();
  meta.ivf.centroids = current->ivf_model().centroids;
  meta.num_sub_vectors = stage.num_sub_vectors;
  meta.pq_dimension = stage.dimension;
  meta.codebook = stage.codebook;
  auto bytes = index::legacy::legacy_ivf_pq_file_bytes(meta, parts).value();
  table::IndexMetadata legacy = entry;
  legacy.uuid = table::new_uuid();
  const auto dir = dsindex::index_dir(*t.dataset, table::uuid_to_string(legacy.uuid));
  EXPECT_TRUE(t.dataset->store()->put(dir.child(std::string(layout::kIndexFile)), bytes));
  legacy.files = std::vector<table::IndexFile>{{std::string(layout::kIndexFile), bytes.size()}};
  auto committed = testing::commit_index_entries(t.dataset, {legacy}, {entry});
  EXPECT_TRUE(committed.has_value()) << committed.error().to_string();
  t.dataset = *committed;
  return legacy;
}

// The table's answer to a nearest query over every partition: (distance, id), nearest first.
std::vector<std::pair<float, int64_t>> table_nearest(const Table& t, std::vector<float> key,
                                                     size_t k, size_t nlist) {
  scan::ScanRequest req;
  req.columns = {"id"};
  EXPECT_TRUE(scan::set_vector_query(req, *t.dataset, "vec",
                                     arrow::Float32Array::from_values(key), k));
  req.nearest->minimum_nprobes = nlist;
  req.nearest->maximum_nprobes = nlist;
  auto batch = scan::scan_all(t.dataset, req);
  EXPECT_TRUE(batch.has_value()) << batch.error().to_string();
  std::vector<std::pair<float, int64_t>> out;
  if (!batch) return out;
  const auto& ids = batch->column_by_name("id")->as<arrow::Int64Array>();
  const auto& d = batch->column_by_name("_distance")->as<arrow::Float32Array>();
  for (int64_t i = 0; i < batch->num_rows(); ++i) out.emplace_back(d.value(i), ids.value(i));
  return out;
}

bool is_older_layout(const Dataset& ds, const table::IndexMetadata& entry) {
  auto version = dsindex::vector_index_file_version(ds, entry).value();
  return version == std::pair<uint16_t, uint16_t>{0, 1};
}

TEST(LegacyVectorIndexTest, AnIndexOfTheOlderLayoutHoldsAndFindsWhatTheCurrentOneDoes) {
  for (DistanceType dt : {DistanceType::kL2, DistanceType::kCosine}) {
    SCOPED_TRACE(std::string(linalg::to_string(dt)));
    Table t;
    t.append(0, 2000, 5);
    index::PQBuildParams pq;
    pq.num_sub_vectors = 4;
    pq.max_iters = 10;
    const auto current = build(t, "pq", params({ivf(4), pq}, dt));
    const std::vector<int64_t> probes = {1, 50, 333, 999, 1003, 1500, 1777, 1998};
    std::vector<std::vector<std::pair<float, int64_t>>> before;
    for (int64_t probe : probes) {
      std::vector<float> key = t.vectors.at(probe);
      for (auto& x : key) x += 0.1f;
      before.push_back(table_nearest(t, key, 10, 4));
      ASSERT_EQ(before.back().size(), 10u);
    }
    const auto legacy = replace_with_older_layout(t, current);
    ASSERT_TRUE(is_older_layout(*t.dataset, legacy));

    // The same rows in the same partitions under the same codes.
    auto opened = open_entry(*t.dataset, legacy);
    EXPECT_EQ(legacy_partitions(*opened), partitions(*open_entry(*t.dataset, current)));
    EXPECT_EQ(opened->num_rows(), open_entry(*t.dataset, current)->num_rows());

    // The table's search now goes through the older layout and answers the same.
    for (size_t i = 0; i < probes.size(); ++i) {
      std::vector<float> key = t.vectors.at(probes[i]);
      for (auto& x : key) x += 0.1f;
      const auto after = table_nearest(t, key, 10, 4);
      ASSERT_EQ(after.size(), before[i].size());
      for (size_t j = 0; j < after.size(); ++j) {
        EXPECT_EQ(after[j].second, before[i][j].second) << "probe " << probes[i] << " rank " << j;
        EXPECT_NEAR(after[j].first, before[i][j].first, 1e-4);
      }
    }
    auto vector = dsindex::open_vector_index_by_uuid(*t.dataset, "vec",
                                                     table::uuid_to_string(legacy.uuid), nullptr);
    ASSERT_TRUE(vector.has_value()) << vector.error().to_string();
    EXPECT_TRUE((*vector)->is_legacy());
    auto stats = (*vector)->statistics();
    ASSERT_TRUE(stats.has_value());
    EXPECT_NE(stats->find("\"index_file_version\":\"Legacy\""), std::string::npos) << *stats;

    // The two layouts never merge into one file, whichever comes first.
    auto current_index = open_entry(*t.dataset, current);
    index::IvfRewriteTarget target;
    target.store = t.dataset->store();
    for (const auto& [model, other] :
         {std::pair{current_index, opened}, std::pair{opened, current_index}}) {
      const auto uuid = table::uuid_to_string(table::new_uuid());
      target.index_dir = dsindex::index_dir(*t.dataset, uuid);
      auto mixed = index::merge_ivf_indices(*model, {model, other}, std::nullopt, target);
      ASSERT_FALSE(mixed.has_value());
      EXPECT_EQ(mixed.error().kind(), TorvoErrorKind::kIndex);
      EXPECT_FALSE(index_dirs(*t.dataset).contains(uuid));
    }
  }
}

using PlacedById = std::map<int64_t, std::pair<size_t, std::string>>;

// Id to (partition, stored bytes) of every row the partitions hold.
PlacedById placed_by_id(const Table& t,
                        const std::vector<std::map<uint64_t, std::string>>& parts) {
  const auto id_of = t.ids_by_row();
  PlacedById out;
  for (size_t p = 0; p < parts.size(); ++p) {
    for (const auto& [rid, bytes] : parts[p]) out[id_of.at(rid)] = {p, bytes};
  }
  return out;
}

// After the rows of id % 5 = 0 were deleted and the table compacted: every other row of
// `before` once, under its new row id, in its partition with its codes.
void expect_remapped_without_every_fifth(const Table& t,
                                         const std::vector<std::map<uint64_t, std::string>>& parts,
                                         const PlacedById& before) {
  const auto id_of = t.ids_by_row();
  size_t held = 0;
  for (size_t p = 0; p < parts.size(); ++p) {
    for (const auto& [rid, bytes] : parts[p]) {
      ASSERT_TRUE(id_of.contains(rid)) << "row " << rid << " is not live";
      const int64_t id = id_of.at(rid);
      EXPECT_NE(id % 5, 0);
      EXPECT_EQ(before.at(id), std::make_pair(p, bytes)) << "id " << id;
      ++held;
    }
  }
  size_t want = 0;
  for (const auto& [id, where] : before) want += id % 5 != 0;
  EXPECT_EQ(held, want);
}

TEST(LegacyVectorIndexTest, CompactionRemapsTheOlderLayoutKeepingEveryLiveRowAndItsCodes) {
  Table t;
  t.append(0, 1600, 8);
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  pq.max_iters = 10;
  const auto legacy = replace_with_older_layout(t, build(t, "pq", params({ivf(4), pq})));
  // Id to (partition, codes) before the rewrite.
  const PlacedById before = placed_by_id(t, legacy_partitions(*open_entry(*t.dataset, legacy)));
  std::vector<float> key = t.vectors.at(321);
  for (auto& x : key) x += 0.1f;
  const auto wide = table_nearest(t, key, 40, 4);

  auto deleted = delete_rows(t.dataset, "id % 5 = 0");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
  t.dataset = deleted->new_dataset;
  auto counts = optimize::compact_dataset(t.dataset, optimize::CompactionSettings{});
  ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
  const auto entries = entries_named(*t.dataset, "pq");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].uuid, legacy.uuid);
  ASSERT_TRUE(is_older_layout(*t.dataset, entries[0]));

  // Every live indexed row once, under its new row id, in its partition with its codes.
  ASSERT_NO_FATAL_FAILURE(expect_remapped_without_every_fifth(
      t, legacy_partitions(*open_entry(*t.dataset, entries[0])), before));

  // The search answers the old answers without the deleted rows.
  std::vector<std::pair<float, int64_t>> expected;
  for (const auto& hit : wide) {
    if (hit.second % 5 != 0 && expected.size() < 10) expected.push_back(hit);
  }
  const auto got = table_nearest(t, key, 10, 4);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t j = 0; j < got.size(); ++j) {
    EXPECT_EQ(got[j].second, expected[j].second);
    EXPECT_NEAR(got[j].first, expected[j].first, 1e-4);
  }
}

TEST(LegacyVectorIndexTest, OptimizeFoldsNewRowsIntoTheOlderLayoutAsAFreshBuildCodesThem) {
  ThresholdsFor keep_layout(kNoAdjustment);  // the fresh build to compare with adjusts nothing
  Table t;
  t.append(0, 1000, 5);
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  pq.max_iters = 10;
  const auto current = build(t, "pq", params({ivf(4), pq}));
  const auto legacy = replace_with_older_layout(t, current);
  t.append(1000, 200, 6);  // 20% more rows, not indexed yet

  ASSERT_OK(optimize_index_deltas(t.dataset, merge_newest(), merge_vector_index_deltas));
  const auto after = entries_named(*t.dataset, "pq");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0].uuid, legacy.uuid);
  EXPECT_EQ(*after[0].fragment_bitmap, t.dataset->fragment_bitmap());
  ASSERT_TRUE(is_older_layout(*t.dataset, after[0]));
  const auto parts = legacy_partitions(*open_entry(*t.dataset, after[0]));

  // A fresh build with the same centroids and codebook puts every row in the same partition
  // under the same codes: each row once, new rows in their nearest partition.
  auto old_index = open_entry(*t.dataset, current);
  index::IvfBuildParams given = ivf(4);
  given.centroids = old_index->ivf_model().centroids;
  index::PQBuildParams same = pq;
  same.codebook = old_index->storage().pq_metadata().codebook->values();
  const auto fresh = open_entry(*t.dataset, build(t, "fresh", params({given, same})));
  EXPECT_EQ(parts, partitions(*fresh));
  size_t held = 0;
  for (const auto& p : parts) held += p.size();
  size_t live = 0;
  for (const auto& [rid, id] : t.ids_by_row()) live += t.vectors.contains(id);
  EXPECT_EQ(held, live);
}

// An older-layout build beside a current one: a table of four clusters, its current IVF_PQ
// index "current" of four partitions, and that index's centroids and codebook as build stages.
// Optimizes adjust no layout while it lives.
struct BesideCurrentBuild {
  ThresholdsFor keep_layout{kNoAdjustment};
  Table t;
  index::PQBuildParams pq;  // 4 sub-vectors, 10 iterations
  std::shared_ptr<const IvfIndex> current;
  index::IvfBuildParams given;  // four partitions at the current index's centroids
  index::PQBuildParams same;    // pq with the current index's codebook

  BesideCurrentBuild(int64_t rows, uint32_t seed) {
    t.append(0, rows, seed);
    pq.num_sub_vectors = 4;
    pq.max_iters = 10;
    current = open_entry(*t.dataset, build(t, "current", params({ivf(4), pq})));
    given = ivf(4);
    given.centroids = current->ivf_model().centroids;
    same = pq;
    same.codebook = current->storage().pq_metadata().codebook->values();
  }
};

// Parameters of an index of the older single-file layout.
std::shared_ptr<VectorIndexParameters> older_params(std::vector<index::BuildStage> stages) {
  auto p = params(std::move(stages));
  p->index_file_version = 0;
  return p;
}

TEST(LegacyVectorIndexTest, AnIndexFileVersionOtherThanOneBuildsTheOlderLayout) {
  BesideCurrentBuild b(1500, 9);
  Table& t = b.t;

  // Given the current index's centroids and codebook, the older layout holds every row where
  // the current one does, under the same codes.
  const auto legacy = build(t, "legacy", older_params({b.given, b.same}));
  ASSERT_TRUE(is_older_layout(*t.dataset, legacy));
  ASSERT_TRUE(legacy.files.has_value());
  EXPECT_EQ(legacy.files->size(), 1u);
  EXPECT_EQ(legacy_partitions(*open_entry(*t.dataset, legacy)), partitions(*b.current));

  // Trained from the table, it finds the nearest rows of a brute-force search.
  Table u;
  u.append(0, 1500, 9);
  const auto own = build(u, "own", older_params({ivf(4), b.pq}));
  ASSERT_TRUE(is_older_layout(*u.dataset, own));
  auto index = open_entry(*u.dataset, own);
  std::map<uint64_t, const std::vector<float>*> live;
  for (const auto& [rid, id] : u.ids_by_row()) {
    auto v = u.vectors.find(id);
    if (v != u.vectors.end()) live[rid] = &v->second;
  }
  EXPECT_EQ(index->num_rows(), live.size());
  double found = 0;
  const std::vector<int64_t> probes = {3, 100, 777, 1001, 1400};
  for (int64_t probe : probes) {
    std::vector<float> key = u.vectors.at(probe);
    for (auto& x : key) x += 0.05f;
    Hits want;
    for (const auto& [rid, v] : live) want.emplace_back(static_cast<float>(l2(key, *v)), rid);
    std::sort(want.begin(), want.end());
    want.resize(10);
    found += recall(search_all(*index, key, 10), want);
  }
  EXPECT_GE(found / probes.size(), 0.5);

  // The layout keeps one byte per code.
  index::PQBuildParams four_bits = b.pq;
  four_bits.num_bits = 4;
  CreateIndexBuilder refused(u.dataset, {"vec"}, IndexType::kVector,
                             older_params({ivf(4), four_bits}));
  refused.name = "four";
  auto result = refused.execute();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), TorvoErrorKind::kIndex);
  EXPECT_EQ(entries_named(*refused.dataset, "four").size(), 0u);
}

// Rows of even id placed where a partition file says (id / 2 % 4, mostly not their nearest
// centroid); odd ids are not named, so they stay out of the index.
struct EvenRowsPlaced {
  std::vector<uint64_t> named;
  std::vector<uint32_t> where;
  std::map<uint64_t, uint32_t> want;  // the named rows that have a usable vector
  testing::ScratchDir scratch{"partfile"};

  explicit EvenRowsPlaced(const Table& t) {
    for (const auto& [rid, id] : t.ids_by_row()) {
      if (id % 2 != 0) continue;
      named.push_back(rid);
      where.push_back(static_cast<uint32_t>(id / 2 % 4));
      if (t.vectors.contains(id)) want[rid] = where.back();
    }
  }
  // A table of the named rows: "row_id" and `column` holding `parts`; returns its uri.
  std::string write(const std::string& name, const std::string& column,
                    const std::vector<uint32_t>& parts) const {
    auto table = testing::local_table((scratch.path() / name).string());
    auto schema = arrow::Schema::make({arrow::Field("row_id", arrow::DataType::uint64(), false),
                                       arrow::Field(column, arrow::DataType::uint32(), false)});
    auto batch = arrow::RecordBatch::make(schema, {arrow::UInt64Array::from_values(named),
                                                   arrow::UInt32Array::from_values(parts)})
                     .value();
    EXPECT_TRUE(table.append({batch}).has_value());
    return table.uri;
  }
};

// Partition of every stored row, by row id.
std::map<uint64_t, uint32_t> placement(const std::vector<std::map<uint64_t, std::string>>& parts) {
  std::map<uint64_t, uint32_t> out;
  for (size_t p = 0; p < parts.size(); ++p) {
    for (const auto& [rid, bytes] : parts[p]) out[rid] = static_cast<uint32_t>(p);
  }
  return out;
}

TEST(LegacyVectorIndexTest, APrecomputedPartitionFilePlacesTheRowsItNamesAndLeavesOutTheRest) {
  BesideCurrentBuild b(1200, 4);
  Table& t = b.t;
  const EvenRowsPlaced placed(t);
  const std::string good = placed.write("parts", "partition", placed.where);
  const std::string bad = placed.write("wrong", "part", placed.where);

  index::IvfBuildParams given = b.given;
  given.precomputed_partitions_file = good;
  const auto legacy = build(t, "legacy", older_params({given, b.same}));
  ASSERT_TRUE(is_older_layout(*t.dataset, legacy));
  EXPECT_EQ(placement(legacy_partitions(*open_entry(*t.dataset, legacy))), placed.want);

  // Refusals: no centroids to place against, a file without the partition column.
  index::IvfBuildParams no_centroids = ivf(4);
  no_centroids.precomputed_partitions_file = good;
  index::IvfBuildParams malformed = given;
  malformed.precomputed_partitions_file = bad;
  const std::vector<std::pair<index::IvfBuildParams, std::string>> refused = {
      {no_centroids, "precomputed_partitions_file requires centroids to be set"},
      {malformed, "malformed partition file: missing partition column"}};
  for (const auto& [ivf_params, text] : refused) {
    SCOPED_TRACE(text);
    CreateIndexBuilder builder(t.dataset, {"vec"}, IndexType::kVector,
                               older_params({ivf_params, b.same}));
    builder.name = "refused";
    auto result = builder.execute();
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().to_string().find(text), std::string::npos) << result.error().to_string();
    EXPECT_EQ(entries_named(*builder.dataset, "refused").size(), 0u);
  }
}

// Temporary folders (the builds' spill folders) are made under a scratch folder while it lives.
class SpillRoot {
 public:
  SpillRoot() : scratch_("spillroot") {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", scratch_.path().c_str(), 1);
  }
  ~SpillRoot() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  bool empty() const { return std::filesystem::is_empty(scratch_.path()); }

 private:
  testing::ScratchDir scratch_;
  std::optional<std::string> old_;
};

TEST(LegacyVectorIndexTest, ABuildSpilledOverManyRangesPutsEveryRowInItsNearestPartition) {
  BesideCurrentBuild b(1500, 9);
  Table& t = b.t;
  const auto& current = b.current;

  // One scanned batch per spill range: the rows span several sorted spill files.
  SpillRoot root;
  index::IvfBuildParams given = b.given;
  given.shuffle_partition_batches = 1;
  given.shuffle_partition_concurrency = 3;
  const auto legacy = build(t, "spilled", older_params({given, b.same}));
  ASSERT_TRUE(is_older_layout(*t.dataset, legacy));
  const auto parts = legacy_partitions(*open_entry(*t.dataset, legacy));
  EXPECT_EQ(parts, partitions(*current));
  EXPECT_TRUE(root.empty());

  // Brute force: each live row once, in the partition of its nearest centroid.
  const auto where = partition_of_rows(parts);
  size_t live = 0;
  for (const auto& [rid, id] : t.ids_by_row()) {
    auto v = t.vectors.find(id);
    if (v == t.vectors.end()) continue;
    ++live;
    size_t nearest = 0;
    for (size_t p = 1; p < 4; ++p) {
      if (l2(v->second, centroid_of(*current, p)) < l2(v->second, centroid_of(*current, nearest))) {
        nearest = p;
      }
    }
    ASSERT_TRUE(where.contains(rid)) << rid;
    EXPECT_EQ(where.at(rid), nearest) << rid;
  }
  EXPECT_EQ(where.size(), live);
}

// The rows of partitions `which` of `parts` (row id to its 4 code bytes) as one batch of a
// shuffle buffer: "_rowid", "__ivf_part_id" and "__pq_code"; `signed_ids` stores Int64 ids.
arrow::RecordBatch coded_buffer(const std::vector<std::map<uint64_t, std::string>>& parts,
                                const std::vector<size_t>& which, bool signed_ids = false) {
  std::vector<uint64_t> ids;
  std::vector<uint32_t> where;
  std::vector<uint8_t> codes;
  for (size_t p : which) {
    for (const auto& [rid, bytes] : parts[p]) {
      ids.push_back(rid);
      where.push_back(static_cast<uint32_t>(p));
      codes.insert(codes.end(), bytes.begin(), bytes.end());
    }
  }
  auto list = index::fixed_size_list_from_values<uint8_t>(codes, 4).value();
  arrow::ArrayRef id_column = arrow::UInt64Array::from_values(ids);
  if (signed_ids) {
    id_column = arrow::Int64Array::from_values(std::vector<int64_t>(ids.begin(), ids.end()));
  }
  auto schema = arrow::Schema::make({arrow::Field("_rowid", id_column->type(), true),
                                     arrow::Field("__ivf_part_id", DataType::uint32(), false),
                                     arrow::Field("__pq_code", list->type(), false)});
  return arrow::RecordBatch::make(schema,
                                  {id_column, arrow::UInt32Array::from_values(where), list})
      .value();
}

TEST(LegacyVectorIndexTest, PrecomputedShuffleBuffersAreReadInsteadOfTheTable) {
  BesideCurrentBuild b(1200, 4);
  Table& t = b.t;
  const auto want_all = partitions(*b.current);

  // The caller's buffers: partitions 0 and 1 in one file, partition 2 in another; partition 3's
  // rows are in none, so they must not be indexed although the table holds them.
  testing::ScratchDir dir("buffers");
  auto buffer = [&](std::vector<size_t> which, bool signed_ids = false) {
    return coded_buffer(want_all, which, signed_ids);
  };
  const std::string at = dir.path().string();
  ASSERT_TRUE(write_legacy_spill_file(at + "/a.buf", std::vector{buffer({0}), buffer({1})}));
  ASSERT_TRUE(write_legacy_spill_file(at + "/b.buf", std::vector{buffer({2})}));
  ASSERT_TRUE(write_legacy_spill_file(at + "/bad.buf", std::vector{buffer({0, 1}, true)}));

  SpillRoot root;
  index::IvfBuildParams given = b.given;
  given.precomputed_shuffle_buffers = {at, {"a.buf", "b.buf"}};
  const index::PQBuildParams& same = b.same;
  const auto legacy = build(t, "buffered", older_params({given, same}));
  ASSERT_TRUE(is_older_layout(*t.dataset, legacy));
  auto want = want_all;
  want[3].clear();
  EXPECT_EQ(legacy_partitions(*open_entry(*t.dataset, legacy)), want);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "a.buf"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "b.buf"));
  EXPECT_TRUE(root.empty());

  // Refusals, checked in this order before anything is read, and a buffer that breaks the
  // merge's contract: nothing is committed and no folder is left.
  index::IvfBuildParams no_centroids = given;
  no_centroids.centroids = nullptr;
  index::IvfBuildParams both = given;
  both.precomputed_partitions_file = at + "/parts";
  index::IvfBuildParams both_without_centroids = both;
  both_without_centroids.centroids = nullptr;
  index::IvfBuildParams damaged = given;
  damaged.precomputed_shuffle_buffers = {at, {"a.buf", "bad.buf"}};
  index::IvfBuildParams damaged_apart = damaged;
  damaged_apart.shuffle_partition_batches = 1;
  const index::PQBuildParams& no_codebook = b.pq;
  struct Refused {
    index::IvfBuildParams ivf;
    index::PQBuildParams pq;
    TorvoErrorKind kind;
    std::string text;
  };
  const std::vector<Refused> refused = {
      {both_without_centroids, same, TorvoErrorKind::kIndex,
       "precomputed_partitions_file requires centroids to be set"},
      {no_centroids, same, TorvoErrorKind::kIndex,
       "precomputed_shuffle_buffers requires centroids to be set"},
      {both, no_codebook, TorvoErrorKind::kIndex,
       "precomputed_shuffle_buffers and precomputed_partitions_file are mutually exclusive"},
      {given, no_codebook, TorvoErrorKind::kIndex,
       "precomputed_shuffle_buffers requires codebooks to be set"},
      {damaged, same, TorvoErrorKind::kIndex, "spilled batches of one shuffle have different schemas"},
      {damaged_apart, same, TorvoErrorKind::kIndex, "row id column is"},
  };
  const auto dirs_before = index_dirs(*t.dataset);
  for (const auto& r : refused) {
    SCOPED_TRACE(r.text);
    CreateIndexBuilder builder(t.dataset, {"vec"}, IndexType::kVector, older_params({r.ivf, r.pq}));
    builder.name = "refused";
    auto result = builder.execute();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), r.kind) << result.error().to_string();
    EXPECT_NE(result.error().to_string().find(r.text), std::string::npos)
        << result.error().to_string();
    EXPECT_EQ(entries_named(*builder.dataset, "refused").size(), 0u);
    EXPECT_EQ(index_dirs(*t.dataset), dirs_before);
    EXPECT_TRUE(root.empty());
  }
}

// A build with `p` fails with an Index error holding `text` and commits no entry.
void expect_build_refused(Table& t, std::shared_ptr<VectorIndexParameters> p,
                          const std::string& text) {
  CreateIndexBuilder builder(t.dataset, {"vec"}, IndexType::kVector, std::move(p));
  builder.name = "refused";
  auto result = builder.execute();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), TorvoErrorKind::kIndex);
  EXPECT_NE(result.error().to_string().find(text), std::string::npos)
      << result.error().to_string();
  EXPECT_EQ(entries_named(*builder.dataset, "refused").size(), 0u);
}

TEST(VectorIndexBuildTest, APrecomputedPartitionFilePlacesTheRowsOfTheCurrentLayout) {
  BesideCurrentBuild b(1200, 4);
  Table& t = b.t;
  const EvenRowsPlaced placed(t);
  const std::string good = placed.write("parts", "partition", placed.where);
  std::vector<uint32_t> past_the_end = placed.where;
  past_the_end.back() = 4;
  const std::string bad = placed.write("past", "partition", past_the_end);

  struct Case {
    std::string what;
    std::vector<index::BuildStage> stages;
  };
  index::IvfBuildParams given = b.given;
  given.precomputed_partitions_file = good;
  index::PQBuildParams trained = b.pq;
  const std::vector<Case> cases = {
      {"IVF_FLAT", {given}},
      {"IVF_PQ, trained codebook", {given, trained}},
      {"IVF_RQ", {given, index::RQBuildParams{}}},
      {"IVF_HNSW_SQ", {given, index::HnswBuildParams{}, index::SQBuildParams{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto entry = build(t, "placed_" + std::to_string(&c - cases.data()), params(c.stages));
    auto index = open_entry(*t.dataset, entry);
    EXPECT_EQ(placement(partitions(*index)), placed.want);
  }

  // Refusals, nothing built: no centroids, and a partition id past the last partition.
  index::IvfBuildParams no_centroids = ivf(4);
  no_centroids.precomputed_partitions_file = good;
  index::IvfBuildParams out_of_range = given;
  out_of_range.precomputed_partitions_file = bad;
  const std::vector<std::pair<index::IvfBuildParams, std::string>> refused = {
      {no_centroids, "precomputed_partitions_file requires centroids to be set"},
      {out_of_range, "precomputed partition 4 of row " + std::to_string(placed.named.back()) +
                         " is not one of the 4 partitions"}};
  for (const auto& [ivf_params, text] : refused) {
    SCOPED_TRACE(text);
    expect_build_refused(t, params({ivf_params}), text);
  }
}

TEST(VectorIndexBuildTest, PrecomputedShuffleBuffersFillTheCurrentLayout) {
  BesideCurrentBuild b(1200, 4);
  Table& t = b.t;
  const auto want_all = partitions(*b.current);

  // Partitions 0 and 1 in one file, partition 2 in another: partition 3's rows are in none.
  testing::ScratchDir dir("currentbuffers");
  auto buffer = [&](std::vector<size_t> which) { return coded_buffer(want_all, which); };
  const std::string at = dir.path().string();
  ASSERT_TRUE(write_legacy_spill_file(at + "/a.buf", std::vector{buffer({0}), buffer({1})}));
  ASSERT_TRUE(write_legacy_spill_file(at + "/b.buf", std::vector{buffer({2})}));

  index::IvfBuildParams given = b.given;
  given.precomputed_shuffle_buffers = {at, {"a.buf", "b.buf"}};
  const auto entry = build(t, "buffered", params({given, b.same}));
  auto want = want_all;
  want[3].clear();
  EXPECT_EQ(partitions(*open_entry(*t.dataset, entry)), want);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "a.buf"));

  // Codes made earlier need the quantizer they were made with, and centroids to place against.
  index::IvfBuildParams no_centroids = given;
  no_centroids.centroids = nullptr;
  index::IvfBuildParams both = given;
  both.precomputed_partitions_file = at + "/parts";
  const std::vector<std::pair<std::vector<index::BuildStage>, std::string>> refused = {
      {{no_centroids, b.same}, "precomputed_shuffle_buffers requires centroids to be set"},
      {{both, b.same},
       "precomputed_shuffle_buffers and precomputed_partitions_file are mutually exclusive"},
      {{given, b.pq}, "precomputed_shuffle_buffers requires codebooks to be set"},
      {{given, index::SQBuildParams{}}, "precomputed_shuffle_buffers requires codebooks to be set"},
  };
  for (const auto& [stages, text] : refused) {
    SCOPED_TRACE(text);
    expect_build_refused(t, params(stages), text);
  }
}

// ---- IVF_HNSW indexes of the older two-file layout ----

// Copies `entry`'s index (current layout) into the older two-file layout and commits the copy
// in the entry's place. Returns the new entry.
table::IndexMetadata replace_with_older_hnsw_layout(Table& t, const table::IndexMetadata& entry) {
  auto current = open_entry(*t.dataset, entry);
  table::IndexMetadata legacy = entry;
  legacy.uuid = table::new_uuid();
  const auto dir = dsindex::index_dir(*t.dataset, table::uuid_to_string(legacy.uuid));
  auto written = dsindex::write_legacy_ivf_hnsw_files(*t.dataset->store(), dir, *current);
  EXPECT_TRUE(written.has_value()) << written.error().to_string();
  std::vector<table::IndexFile> files;
  for (std::string_view name : {layout::kIndexFile, layout::kAuxiliaryFile}) {
    auto size = t.dataset->store()->size(dir.child(std::string(name)));
    EXPECT_TRUE(size.has_value());
    files.push_back({std::string(name), size.value_or(0)});
  }
  legacy.files = std::move(files);
  auto committed = testing::commit_index_entries(t.dataset, {legacy}, {entry});
  EXPECT_TRUE(committed.has_value()) << committed.error().to_string();
  t.dataset = *committed;
  return legacy;
}

bool is_older_hnsw_layout(const Dataset& ds, const table::IndexMetadata& entry) {
  auto version = dsindex::vector_index_file_version(ds, entry).value();
  return version == std::pair<uint16_t, uint16_t>{0, 2} &&
         dsindex::has_auxiliary_file(ds, entry).value();
}

// The schema metadata of one of the entry's files, read as a legacy data file.
arrow::Metadata file_metadata(const Dataset& ds, const table::IndexMetadata& entry,
                              std::string_view name) {
  const auto dir = dsindex::index_dir(ds, entry).value();
  auto file = table::open_self_described(*ds.store(), dir.child(std::string(name)), nullptr);
  EXPECT_TRUE(file.has_value()) << file.error().to_string();
  return file ? (*file)->schema().metadata : arrow::Metadata{};
}

std::map<uint64_t, const std::vector<float>*> live_vectors(const Table& t) {
  std::map<uint64_t, const std::vector<float>*> live;
  for (const auto& [rid, id] : t.ids_by_row()) {
    auto v = t.vectors.find(id);
    if (v != t.vectors.end()) live[rid] = &v->second;
  }
  return live;
}

// Mean recall@10 of searches of every partition against a brute-force search of `live`.
double brute_force_recall(const IvfIndex& index,
                          const std::map<uint64_t, const std::vector<float>*>& live,
                          const std::map<int64_t, std::vector<float>>& vectors) {
  const std::vector<int64_t> probes = {3, 100, 777, 1001, 1151};
  double found = 0;
  for (int64_t probe : probes) {
    std::vector<float> key = vectors.at(probe);
    for (auto& x : key) x += 0.05f;
    Hits want;
    for (const auto& [rid, v] : live) want.emplace_back(static_cast<float>(l2(key, *v)), rid);
    std::sort(want.begin(), want.end());
    want.resize(10);
    found += recall(search_all(index, key, 10), want);
  }
  return found / probes.size();
}

index::HnswBuildParams own_hnsw_params() {
  index::HnswBuildParams hnsw;
  hnsw.m = 12;
  hnsw.ef_construction = 90;
  hnsw.max_level = 5;
  return hnsw;
}

TEST(LegacyHnswIndexTest, AnIndexOfTheOlderTwoFileLayoutHoldsAndFindsWhatTheCurrentOneDoes) {
  struct Case {
    std::string name;
    std::vector<index::BuildStage> stages;
    DistanceType dt;
    std::string type, quantizer, quantizer_key;
  };
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  pq.max_iters = 10;
  const std::vector<Case> cases = {
      {"pq_l2", {ivf(4), own_hnsw_params(), pq}, DistanceType::kL2, "IVF_HNSW_PQ", "PQ",
       "torvo:pq"},
      {"pq_cosine", {ivf(4), own_hnsw_params(), pq}, DistanceType::kCosine, "IVF_HNSW_PQ", "PQ",
       "torvo:pq"},
      {"sq_l2", {ivf(3), own_hnsw_params(), index::SQBuildParams{}}, DistanceType::kL2,
       "IVF_HNSW_SQ", "SQ", "torvo:sq"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Table t;
    t.append(0, 1500, 7);
    const auto current = build(t, c.name, params(c.stages, c.dt));
    const size_t nlist = open_entry(*t.dataset, current)->total_partitions();
    const std::vector<int64_t> probes = {1, 50, 333, 999, 1003, 1499};
    std::vector<std::vector<std::pair<float, int64_t>>> before;
    for (int64_t probe : probes) {
      std::vector<float> key = t.vectors.at(probe);
      for (auto& x : key) x += 0.1f;
      before.push_back(table_nearest(t, key, 10, nlist));
      ASSERT_EQ(before.back().size(), 10u);
    }
    const auto legacy = replace_with_older_hnsw_layout(t, current);
    ASSERT_TRUE(is_older_hnsw_layout(*t.dataset, legacy));

    // The records the files describe themselves with.
    const std::string distance(linalg::to_string(c.dt));
    const auto main_md = file_metadata(*t.dataset, legacy, layout::kIndexFile);
    EXPECT_EQ(main_md.at("torvo:index"),
              "{\"distance_type\":\"" + distance + "\",\"type\":\"" + c.type + "\"}");
    const auto graphs = nlohmann::json::parse(main_md.at("torvo:ivf:partition"));
    ASSERT_TRUE(graphs.is_array());
    EXPECT_EQ(graphs.size(), nlist);
    EXPECT_EQ(graphs.dump(), main_md.at("torvo:ivf:partition"));  // compact, keys sorted
    for (const auto& g : graphs) {
      EXPECT_EQ(g.at("params").at("m"), 12u);
      EXPECT_EQ(g.at("params").at("ef_construction"), 90u);
      EXPECT_TRUE(g.contains("entry_point") && g.contains("level_offsets"));
    }
    EXPECT_TRUE(main_md.contains("torvo:ivf"));
    const auto aux_md = file_metadata(*t.dataset, legacy, layout::kAuxiliaryFile);
    EXPECT_EQ(aux_md.at("torvo:index"),
              "{\"distance_type\":\"" + distance + "\",\"type\":\"" + c.quantizer + "\"}");
    const auto quantizer = nlohmann::json::parse(aux_md.at(c.quantizer_key));
    EXPECT_EQ(quantizer.dump(), aux_md.at(c.quantizer_key));
    if (c.quantizer == "PQ") {
      // The codebook is the first record of the file.
      EXPECT_EQ(quantizer.at("codebook_position"), 0u);
      EXPECT_EQ(quantizer.at("codebook_tensor"), nlohmann::json::array());
      EXPECT_EQ(quantizer.at("num_sub_vectors"), 4u);
      EXPECT_EQ(quantizer.at("transposed"), true);
    } else {
      EXPECT_TRUE(quantizer.at("bounds").contains("start") && quantizer.at("bounds").contains("end"));
    }

    // The same rows in the same partitions under the same codes, and the same graphs.
    auto opened = open_entry(*t.dataset, legacy);
    auto current_index = open_entry(*t.dataset, current);
    ASSERT_TRUE(opened->is_legacy_hnsw());
    EXPECT_EQ(partitions(*opened), partitions(*current_index));
    EXPECT_EQ(opened->num_rows(), current_index->num_rows());
    for (size_t p = 0; p < nlist; ++p) {
      auto a = opened->load_partition(p, false, nullptr).value()->graph->to_batch().value();
      auto b = current_index->load_partition(p, false, nullptr).value()->graph->to_batch().value();
      ASSERT_EQ(a.num_columns(), b.num_columns());
      for (int col = 0; col < a.num_columns(); ++col) {
        EXPECT_TRUE(a.column(col)->equals(*b.column(col))) << "partition " << p << " column " << col;
      }
      EXPECT_EQ(a.schema()->metadata(), b.schema()->metadata()) << "partition " << p;
    }

    // The table's search now goes through the older layout and answers the same.
    for (size_t i = 0; i < probes.size(); ++i) {
      std::vector<float> key = t.vectors.at(probes[i]);
      for (auto& x : key) x += 0.1f;
      const auto after = table_nearest(t, key, 10, nlist);
      ASSERT_EQ(after.size(), before[i].size());
      for (size_t j = 0; j < after.size(); ++j) {
        EXPECT_EQ(after[j].second, before[i][j].second) << "probe " << probes[i] << " rank " << j;
        EXPECT_NEAR(after[j].first, before[i][j].first, 1e-4);
      }
    }
    if (c.dt == DistanceType::kL2) {
      EXPECT_GE(brute_force_recall(*opened, live_vectors(t), t.vectors), c.quantizer == "SQ" ? 0.8 : 0.5);
    }
    auto vector = dsindex::open_vector_index_by_uuid(*t.dataset, "vec",
                                                     table::uuid_to_string(legacy.uuid), nullptr);
    ASSERT_TRUE(vector.has_value()) << vector.error().to_string();
    EXPECT_TRUE((*vector)->is_legacy_hnsw());
    auto stats = (*vector)->statistics();
    ASSERT_TRUE(stats.has_value());
    EXPECT_NE(stats->find("\"index_file_version\":\"Legacy\""), std::string::npos) << *stats;
    EXPECT_NE(stats->find("\"index_type\":\"" + c.type + "\""), std::string::npos) << *stats;
    EXPECT_NE(stats->find("\"sub_index\":{\"distance_type\":\"" + distance +
                          "\",\"index_type\":\"HNSW\"}"),
              std::string::npos)
        << *stats;
  }
}

TEST(LegacyHnswIndexTest, CompactionRemapsTheOlderTwoFileLayoutKeepingEveryLiveRowAndItsCodes) {
  Table t;
  t.append(0, 1600, 8);
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  pq.max_iters = 10;
  const auto current = build(t, "hnsw", params({ivf(4), own_hnsw_params(), pq}));
  const auto legacy = replace_with_older_hnsw_layout(t, current);
  const PlacedById before = placed_by_id(t, partitions(*open_entry(*t.dataset, legacy)));

  auto deleted = delete_rows(t.dataset, "id % 5 = 0");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
  t.dataset = deleted->new_dataset;
  auto counts = optimize::compact_dataset(t.dataset, optimize::CompactionSettings{});
  ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
  const auto entries = entries_named(*t.dataset, "hnsw");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].uuid, legacy.uuid);
  ASSERT_TRUE(is_older_hnsw_layout(*t.dataset, entries[0]));
  // No scratch directory is left behind: only the built, the copied and the remapped index.
  EXPECT_EQ(index_dirs(*t.dataset),
            (std::set<std::string>{table::uuid_to_string(current.uuid),
                                   table::uuid_to_string(legacy.uuid),
                                   table::uuid_to_string(entries[0].uuid)}));

  // Every live indexed row once, under its new row id, in its partition with its codes.
  auto remapped = open_entry(*t.dataset, entries[0]);
  ASSERT_NO_FATAL_FAILURE(expect_remapped_without_every_fifth(t, partitions(*remapped), before));
  // The graphs keep the index's parameters and find what a brute-force search finds.
  for (const auto& text : remapped->sub_index_metadata()) {
    const auto g = nlohmann::json::parse(text);
    EXPECT_EQ(g.at("params").at("m"), 12u);
    EXPECT_EQ(g.at("params").at("max_level"), 5u);
  }
  EXPECT_GE(brute_force_recall(*remapped, live_vectors(t), t.vectors), 0.5);
}

TEST(LegacyHnswIndexTest, OptimizeFoldsNewRowsIntoTheOlderTwoFileLayoutAsAFreshBuildCodesThem) {
  ThresholdsFor keep_layout(kNoAdjustment);
  Table t;
  t.append(0, 1000, 5);
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  pq.max_iters = 10;
  const auto current = build(t, "hnsw", params({ivf(4), own_hnsw_params(), pq}));
  const auto legacy = replace_with_older_hnsw_layout(t, current);
  t.append(1000, 200, 6);  // 20% more rows, not indexed yet

  ASSERT_OK(optimize_index_deltas(t.dataset, merge_newest(), merge_vector_index_deltas));
  const auto after = entries_named(*t.dataset, "hnsw");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0].uuid, legacy.uuid);
  EXPECT_EQ(*after[0].fragment_bitmap, t.dataset->fragment_bitmap());
  ASSERT_TRUE(is_older_hnsw_layout(*t.dataset, after[0]));
  auto optimized = open_entry(*t.dataset, after[0]);
  const auto parts = partitions(*optimized);

  // A fresh build with the same centroids and codebook puts every row in the same partition
  // under the same codes: each row once, new rows in their nearest partition.
  auto old_index = open_entry(*t.dataset, current);
  index::IvfBuildParams given = ivf(4);
  given.centroids = old_index->ivf_model().centroids;
  index::PQBuildParams same = pq;
  same.codebook = old_index->storage().pq_metadata().codebook->values();
  const auto fresh =
      open_entry(*t.dataset, build(t, "fresh", params({given, own_hnsw_params(), same})));
  EXPECT_EQ(parts, partitions(*fresh));
  size_t held = 0;
  for (const auto& p : parts) held += p.size();
  const auto live = live_vectors(t);
  EXPECT_EQ(held, live.size());
  for (const auto& text : optimized->sub_index_metadata()) {
    const auto g = nlohmann::json::parse(text);
    EXPECT_EQ(g.at("params").at("m"), 12u);
    EXPECT_EQ(g.at("params").at("ef_construction"), 90u);
  }
  const double got = brute_force_recall(*optimized, live, t.vectors);
  EXPECT_GE(got, 0.5);
  EXPECT_NEAR(got, brute_force_recall(*fresh, live, t.vectors), 0.1);
}

// A legacy data file read with its schema metadata replaced.
class EditedLegacyFile final : public dsindex::LegacyDataFile {
 public:
  EditedLegacyFile(std::shared_ptr<const file::legacy::LegacyFileReader> file, arrow::Metadata md)
      : LegacyDataFile(std::move(file)), md_(std::move(md)) {}
  const arrow::Metadata& schema_metadata() const override { return md_; }

 private:
  arrow::Metadata md_;
};

TEST(LegacyHnswIndexTest, DamagedDescriptionsAreRefusedWithTheirTexts) {
  Table t;
  t.append(0, 600, 3);
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  pq.max_iters = 5;
  const auto legacy =
      replace_with_older_hnsw_layout(t, build(t, "hnsw", params({ivf(2), own_hnsw_params(), pq})));
  const auto dir = dsindex::index_dir(*t.dataset, legacy).value();
  auto open_file = [&](std::string_view name) {
    return table::open_self_described(*t.dataset->store(), dir.child(std::string(name)), nullptr)
        .value();
  };
  const auto main = open_file(layout::kIndexFile);
  const auto aux = open_file(layout::kAuxiliaryFile);
  struct Case {
    std::string name;
    std::function<void(arrow::Metadata& main_md, arrow::Metadata& aux_md)> edit;
    bool fails_at_open;
    TorvoErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"as it is", [](arrow::Metadata&, arrow::Metadata&) {}, false, TorvoErrorKind::kIndex, ""},
      {"a flat graph index",
       [](arrow::Metadata& m, arrow::Metadata&) {
         m["torvo:index"] = "{\"distance_type\":\"l2\",\"type\":\"IVF_HNSW_FLAT\"}";
       },
       true, TorvoErrorKind::kNotSupported, "IVF_HNSW_FLAT"},
      {"no graph descriptions", [](arrow::Metadata& m, arrow::Metadata&) { m.erase("torvo:ivf:partition"); },
       false, TorvoErrorKind::kIndex, "No partition metadata found"},
      {"graph descriptions not JSON",
       [](arrow::Metadata& m, arrow::Metadata&) { m["torvo:ivf:partition"] = "[{"; }, true,
       TorvoErrorKind::kIndex, "Failed to decode HNSW metadata"},
      {"no IVF record", [](arrow::Metadata& m, arrow::Metadata&) { m.erase("torvo:ivf"); }, true,
       TorvoErrorKind::kIndex, "torvo:ivf not found"},
      {"distances disagree",
       [](arrow::Metadata&, arrow::Metadata& a) {
         a["torvo:index"] = "{\"distance_type\":\"cosine\",\"type\":\"PQ\"}";
       },
       true, TorvoErrorKind::kIndex, "auxiliary.idx of distance cosine"},
  };
  TorvoCache cache = TorvoCache::with_capacity(1 << 24);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    arrow::Metadata main_md = main->schema().metadata, aux_md = aux->schema().metadata;
    c.edit(main_md, aux_md);
    auto opened = IvfIndex::open_legacy_hnsw(std::make_shared<EditedLegacyFile>(main, main_md),
                                             std::make_shared<EditedLegacyFile>(aux, aux_md),
                                             c.name, "u", nullptr, cache.with_key_prefix(c.name));
    Result<void> result = {};
    if (!opened) {
      result = fail(opened.error());
    } else {
      EXPECT_FALSE(c.fails_at_open);
      auto part = (*opened)->load_partition(0, false, nullptr);
      if (!part) result = fail(part.error());
    }
    if (c.text.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().to_string();
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_NE(result.error().to_string().find(c.text), std::string::npos)
        << result.error().to_string();
  }
}

}  // namespace
}  // namespace torvo
