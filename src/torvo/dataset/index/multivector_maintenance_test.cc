// Vector index maintenance over a column of lists of vectors: the split of an oversized
// partition and the join of an undersized one, for every storage, checked vector by vector
// against the placement rule, row by row against what the old index stored, and by a max-sim
// brute force over the table's live rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/arrow/test_util.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index/delta.h"
#include "torvo/dataset/index/index_test_util.h"
#include "torvo/dataset/index/vector_maintenance.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/scan/scan_request.h"
#include "torvo/index/vector/builder/maintenance.h"
#include "torvo/index/vector/ivf_layout.h"
#include "torvo/index/vector/vector_values.h"

namespace torvo {
namespace {

using arrow::DataType;
using index::IvfIndex;
using linalg::DistanceType;
using Vec = std::vector<float>;

constexpr int32_t kDim = 8;
constexpr size_t kClusters = 4;

double cosine(const Vec& a, const Vec& b) {
  double dot = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += double{a[i]} * b[i];
    aa += double{a[i]} * a[i];
    bb += double{b[i]} * b[i];
  }
  return 1.0 - dot / (std::sqrt(aa) * std::sqrt(bb));
}

// A row's list: absent for a null list; a vector absent for a null item (never indexed).
struct Row {
  int64_t id = 0;
  std::optional<std::vector<std::optional<Vec>>> vectors;
};

// Rows of up to three vectors, each near one of four unit directions or between the first two,
// drawn with `weights`, and rounded to `element`, the type the table stores them in. Every 29th
// row repeats one of its vectors; a few rows hold a null list, an empty list or a null vector.
std::vector<Row> make_rows(int64_t first, size_t n, uint32_t seed,
                           const std::vector<double>& weights, const DataType& element) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.35f);
  std::discrete_distribution<int> cluster(weights.begin(), weights.end());
  std::uniform_int_distribution<int> count(1, 3);
  std::vector<Row> rows(n);
  for (size_t r = 0; r < n; ++r) {
    Row& row = rows[r];
    row.id = first + static_cast<int64_t>(r);
    if (row.id % 53 == 11) continue;  // a null list
    row.vectors.emplace();
    if (row.id % 53 == 12) continue;  // an empty list
    const int k = count(rng);
    for (int v = 0; v < k; ++v) {
      Vec x(kDim);
      const int c = cluster(rng);
      for (int j = 0; j < kDim; ++j) x[j] = (j == c % 4 ? 3.0f : 0.0f) + noise(rng);
      if (c == 4) x[1] += 2.4f;  // between the first two directions, nearer the first
      if (element.id() == arrow::TypeId::kFloat16) {
        for (float& f : x) f = arrow::Float16::from_float(f).to_float();
      }
      row.vectors->push_back(std::move(x));
    }
    if (row.id % 29 == 3) row.vectors->push_back(row.vectors->front());
    if (row.id % 53 == 13) row.vectors->insert(row.vectors->begin() + 1, std::nullopt);
  }
  return rows;
}

arrow::ArrayRef values_of(const std::vector<float>& values, const DataType& element) {
  switch (element.id()) {
    case arrow::TypeId::kFloat16: {
      std::vector<arrow::Float16> half;
      for (float f : values) half.push_back(arrow::Float16::from_float(f));
      return index::make_values(half);
    }
    case arrow::TypeId::kFloat64:
      return index::make_values(std::vector<double>(values.begin(), values.end()));
    default:
      return index::make_values(values);
  }
}

arrow::RecordBatch rows_batch(const std::vector<Row>& rows, const DataType& element) {
  std::vector<int64_t> ids;
  std::vector<float> values;
  std::vector<bool> item_valid, list_valid;
  std::vector<int32_t> offsets{0};
  for (const auto& r : rows) {
    ids.push_back(r.id);
    list_valid.push_back(r.vectors.has_value());
    if (r.vectors) {
      for (const auto& v : *r.vectors) {
        item_valid.push_back(v.has_value());
        const Vec x = v.value_or(Vec(kDim, 0.0f));
        values.insert(values.end(), x.begin(), x.end());
      }
    }
    offsets.push_back(static_cast<int32_t>(item_valid.size()));
  }
  auto items = arrow::FixedSizeListArray::make(arrow::Field("item", element, true), kDim,
                                               values_of(values, element),
                                               arrow::NullBuffer::from_bools(item_valid))
                   .value();
  auto lists = arrow::ListArray::make(arrow::Field("item", items->type(), true),
                                      arrow::Buffer::from_vector(offsets), items,
                                      arrow::NullBuffer::from_bools(list_valid))
                   .value();
  auto schema = arrow::Schema::make(
      {arrow::Field("id", DataType::int64(), false), arrow::Field("mv", lists->type(), true)});
  return arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(ids), lists}).value();
}

// The table, its rows by row id, and the live ones among them.
struct MultiTable {
  DataType element = DataType::float32();
  testing::TestTable table = testing::memory_table("mv");
  std::shared_ptr<Dataset> dataset;
  std::map<int64_t, Row> by_id;
  std::map<uint64_t, int64_t> id_of_row;  // every row written, deleted ones included
  std::set<uint64_t> live;

  void add(const std::vector<Row>& rows) {
    for (const auto& r : rows) by_id[r.id] = r;
    if (!dataset) {
      ASSERT_TRUE(table.append({rows_batch(rows, element)}, 300).has_value());
      dataset = *table.open();
    } else {
      auto appended = testing::append_table(dataset, {rows_batch(rows, element)}, 300);
      ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
      dataset = *appended;
    }
    refresh();
  }
  void remove(const std::string& predicate) {
    auto deleted = delete_rows(dataset, predicate);
    ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
    dataset = deleted->new_dataset;
    refresh();
  }
  void refresh() {
    scan::ScanRequest req;
    req.columns = {"id"};
    req.with_row_id = true;
    auto batch = scan::scan_all(dataset, req).value();
    const auto& ids = batch.column_by_name("id")->as<arrow::Int64Array>();
    const auto& rids = batch.column_by_name("_rowid")->as<arrow::UInt64Array>();
    live.clear();
    for (int64_t i = 0; i < batch.num_rows(); ++i) {
      id_of_row[rids.value(i)] = ids.value(i);
      live.insert(rids.value(i));
    }
  }
  // The row's vectors an index holds (the non-null ones), in list order.
  std::vector<Vec> indexed(uint64_t rid) const {
    std::vector<Vec> out;
    const Row& row = by_id.at(id_of_row.at(rid));
    if (!row.vectors) return out;
    for (const auto& v : *row.vectors) {
      if (v) out.push_back(*v);
    }
    return out;
  }
};

std::shared_ptr<const IvfIndex> open_named(const Dataset& ds, const std::string& name,
                                           size_t* entries = nullptr) {
  auto loaded = commit::load_indices(ds);
  EXPECT_TRUE(loaded.has_value()) << loaded.error().to_string();
  std::optional<table::IndexMetadata> entry;
  size_t found = 0;
  for (const auto& e : **loaded) {
    if (e.name != name) continue;
    entry = e;
    ++found;
  }
  if (entries != nullptr) *entries = found;
  if (!entry) return nullptr;
  auto opened = open_vector_index_for_rewrite(ds, "mv", *entry);
  EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
  return opened ? *opened : nullptr;
}

// Row p of a list of Float16, Float32 or Float64 vectors, as floats.
Vec list_row(const arrow::FixedSizeListArray& list, size_t p) {
  Vec out;
  const auto row = [&](auto values) {
    for (size_t j = p * kDim; j < (p + 1) * kDim && j < values.size(); ++j) {
      out.push_back(static_cast<float>(values[j]));
    }
  };
  switch (list.value_type().id()) {
    case arrow::TypeId::kFloat16: {
      std::vector<float> f;
      for (auto h : index::list_values<arrow::Float16>(list)) f.push_back(h.to_float());
      row(f);
      break;
    }
    case arrow::TypeId::kFloat64:
      row(index::list_values<double>(list));
      break;
    default:
      row(index::list_values<float>(list));
  }
  EXPECT_EQ(out.size(), static_cast<size_t>(kDim)) << list.type().to_string();
  return out;
}

Vec centroid(const IvfIndex& index, size_t p) { return list_row(*index.ivf_model().centroids, p); }

// Per row id, how many vectors each partition stores.
std::map<uint64_t, std::map<size_t, size_t>> stored_counts(const IvfIndex& index) {
  std::map<uint64_t, std::map<size_t, size_t>> out;
  for (size_t p = 0; p < index.total_partitions(); ++p) {
    auto rows = index.storage().read_partition(p).value();
    if (rows.num_rows() == 0) continue;
    const auto& ids = rows.column_by_name("_rowid")->as<arrow::UInt64Array>();
    for (int64_t i = 0; i < rows.num_rows(); ++i) ++out[ids.value(i)][p];
  }
  return out;
}

// For flat storage: the partition of every vector of every row, by its position among the
// row's indexed vectors, each stored vector matched to the table vector it was normalised from.
std::map<std::pair<uint64_t, size_t>, size_t> stored_places(const IvfIndex& index,
                                                            const MultiTable& t) {
  std::map<std::pair<uint64_t, size_t>, size_t> out;
  for (size_t p = 0; p < index.total_partitions(); ++p) {
    auto rows = index.storage().read_partition(p).value();
    if (rows.num_rows() == 0) continue;
    const auto& ids = rows.column_by_name("_rowid")->as<arrow::UInt64Array>();
    const auto& flat =
        rows.column_by_name(index::ivf_layout::kFlatColumn)->as<arrow::FixedSizeListArray>();
    for (int64_t i = 0; i < rows.num_rows(); ++i) {
      const uint64_t rid = ids.value(i);
      const Vec s = list_row(flat, static_cast<size_t>(i));
      if (s.size() != static_cast<size_t>(kDim)) break;
      const auto table = t.indexed(rid);
      std::optional<size_t> best;
      for (size_t j = 0; j < table.size(); ++j) {
        if (out.contains({rid, j})) continue;
        if (!best || cosine(s, table[j]) < cosine(s, table[*best])) best = j;
      }
      EXPECT_TRUE(best && cosine(s, table[*best]) < 1e-5) << "row " << rid << " partition " << p;
      if (best) out[{rid, *best}] = p;
    }
  }
  return out;
}

// Distances of a vector to the centroids of the old layout.
std::vector<double> to_centroids(const IvfIndex& index, const Vec& v) {
  std::vector<double> out;
  for (size_t q = 0; q < index.total_partitions(); ++q) {
    out.push_back(cosine(v, centroid(index, q)));
  }
  return out;
}

// Cosine distances the index, measuring in float, may order either way.
bool near_tie(double x, double y) { return std::abs(x - y) <= 1e-5; }

// Where the split of partition p puts a vector of the old layout stored in partition `was`
// (nothing when it is ambiguous in float): a vector of p goes to the nearer half unless it was
// served at least as well by p's old centroid and its nearest other partition is at least as
// near as both halves; a vector of another partition stays unless a half serves it strictly
// better.
std::optional<size_t> split_target(const IvfIndex& old_index, const IvfIndex& split, size_t p,
                                   size_t was, const Vec& v) {
  const size_t n = old_index.total_partitions();
  const double a = cosine(v, centroid(split, p)), b = cosine(v, centroid(split, n));
  const auto d = to_centroids(old_index, v);
  if (near_tie(a, b)) return std::nullopt;
  if (was != p) {
    if (near_tie(d[was], a) || near_tie(d[was], b)) return std::nullopt;
    if (d[was] <= a && d[was] <= b) return was;
    return a <= b ? p : n;
  }
  if (near_tie(d[p], a) || near_tie(d[p], b)) return std::nullopt;
  if (d[p] <= a && d[p] <= b) {
    std::optional<size_t> best;
    for (size_t q = 0; q < n; ++q) {
      if (q == p) continue;
      if (best && near_tie(d[q], d[*best])) return std::nullopt;
      if (!best || d[q] < d[*best]) best = q;
    }
    if (near_tie(d[*best], a) || near_tie(d[*best], b)) return std::nullopt;
    if (d[*best] <= a && d[*best] <= b) return best;
  }
  return a <= b ? p : n;
}

// Where the join of partition p puts a vector stored in partition `was`: p's into the nearest
// other partition, every partition above p one number lower.
std::optional<size_t> join_target(const IvfIndex& old_index, size_t p, size_t was, const Vec& v) {
  size_t to = was;
  if (was == p) {
    const auto d = to_centroids(old_index, v);
    std::optional<size_t> best;
    for (size_t q = 0; q < d.size(); ++q) {
      if (q == p) continue;
      if (best && near_tie(d[q], d[*best])) return std::nullopt;
      if (!best || d[q] < d[*best]) best = q;
    }
    to = *best;
  }
  return to < p ? to : to - 1;
}

// The old partition of every indexed vector of every row, deleted ones included: the nearest
// old centroid, where the build and the optimize's shuffle put it.
std::map<std::pair<uint64_t, size_t>, size_t> old_places(const IvfIndex& old_index,
                                                         const MultiTable& t) {
  std::map<std::pair<uint64_t, size_t>, size_t> out;
  for (const auto& [rid, id] : t.id_of_row) {
    const auto vs = t.indexed(rid);
    for (size_t j = 0; j < vs.size(); ++j) {
      const auto d = to_centroids(old_index, vs[j]);
      out[{rid, j}] = static_cast<size_t>(std::min_element(d.begin(), d.end()) - d.begin());
    }
  }
  return out;
}

double max_sim_distance(const std::vector<Vec>& query, const std::vector<Vec>& row) {
  double s = 0;
  for (const auto& q : query) {
    double best = -1e300;
    for (const auto& v : row) best = std::max(best, 1.0 - cosine(q, v));
    s += best;
  }
  return 1.0 - s;
}

using Hits = std::vector<std::pair<double, uint64_t>>;

// The nearest rows to a query of several vectors (of the column's element type) through the
// index, every partition probed.
Hits search(const std::shared_ptr<Dataset>& ds, const std::vector<Vec>& query,
            const DataType& element, size_t k, size_t partitions) {
  std::vector<float> key;
  for (const auto& v : query) key.insert(key.end(), v.begin(), v.end());
  auto keys = arrow::FixedSizeListArray::make(arrow::Field("item", element, true), kDim,
                                              values_of(key, element))
                  .value();
  scan::ScanRequest req;
  req.columns = {"id"};
  req.with_row_id = true;
  auto set = scan::set_vector_query(req, *ds, "mv", keys, k);
  EXPECT_TRUE(set.has_value()) << set.error().to_string();
  req.nearest->minimum_nprobes = partitions;
  req.nearest->ef = 20 * k;  // each query vector fetches ten times k vectors
  auto batch = scan::scan_all(ds, req);
  EXPECT_TRUE(batch.has_value()) << batch.error().to_string();
  Hits out;
  if (!batch) return out;
  const auto& d = batch->column_by_name("_distance")->as<arrow::Float32Array>();
  const auto& r = batch->column_by_name("_rowid")->as<arrow::UInt64Array>();
  for (int64_t i = 0; i < batch->num_rows(); ++i) out.emplace_back(d.value(i), r.value(i));
  return out;
}

struct ThresholdsFor {
  explicit ThresholdsFor(index::IvfAdjustThresholds t) {
    index::set_ivf_adjust_thresholds_for_testing(t);
  }
  ~ThresholdsFor() { index::set_ivf_adjust_thresholds_for_testing(std::nullopt); }
};

struct StorageCase {
  std::string name;
  std::vector<index::BuildStage> stages;  // after the IVF stage
  bool flat;                              // the vectors themselves are stored
  // The mean share of the ten best rows a quantized search finds, as a fresh build of the kind
  // over these rows finds them (RaBitQ's random rotation scatters it most).
  double recall = 1.0;
};

std::vector<StorageCase> storage_cases() {
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  pq.max_iters = 10;
  pq.sample_rate = 8;
  index::RQBuildParams rq;
  rq.num_bits = 4;
  index::HnswBuildParams hnsw;
  hnsw.m = 8;
  hnsw.ef_construction = 60;
  return {{"IVF_FLAT", {}, true},
          {"IVF_HNSW_FLAT", {hnsw}, true},
          {"IVF_SQ", {index::SQBuildParams{}}, false, 0.9},
          {"IVF_PQ", {pq}, false, 0.7},
          {"IVF_RQ", {rq}, false, 0.5},
          {"IVF_HNSW_SQ", {hnsw, index::SQBuildParams{}}, false, 0.9},
          {"IVF_HNSW_PQ", {hnsw, pq}, false, 0.7}};
}

// An index over the lists of vectors with the four directions as its centroids is optimized
// after rows were deleted and added: partition 0 (split) or 2 (join) crosses its threshold.
// Every live row keeps each of its vectors stored exactly once, the deleted rows of the
// adjusted partition are gone, the flat storages put each vector where the placement rule
// says, and a search over every partition finds every row once and agrees with a max-sim brute
// force over the live rows.
TEST(MultivectorIndexAdjustTest, SplitAndJoinKeepEveryVectorOfEveryRowOnceForEveryStorage) {
  struct Case {
    StorageCase storage;
    DataType element;
    bool split;
    bool stable_row_ids = false;
  };
  std::vector<Case> cases;
  const auto storages = storage_cases();
  for (const bool split : {true, false}) {
    for (const auto& c : storages) cases.push_back({c, DataType::float32(), split});
    // Half and double precision lists, read back from the table as they are.
    for (const auto& element : {DataType::float16(), DataType::float64()}) {
      cases.push_back({storages[0], element, split});
      cases.push_back({storages[5], element, split});
    }
    // Row ids that are not row addresses: the live rows are found through the row-id index.
    cases.push_back({storages[0], DataType::float32(), split, true});
    cases.push_back({storages[3], DataType::float32(), split, true});
  }
  for (const Case& one : cases) {
    {
      const StorageCase& c = one.storage;
      const DataType& element = one.element;
      const bool split = one.split;
      SCOPED_TRACE(c.name + " " + element.to_string() + (split ? " split" : " join") +
                   (one.stable_row_ids ? " stable row ids" : ""));
      const size_t p = split ? 0 : 2;
      const std::vector<double> weights =
          split ? std::vector<double>{0.45, 0.1, 0.1, 0.1, 0.25}
                : std::vector<double>{0.3, 0.3, 0.06, 0.34, 0.0};
      MultiTable t;
      t.element = element;
      t.table.stable_row_ids = one.stable_row_ids;
      t.add(make_rows(0, 600, 5, weights, element));
      std::vector<float> centres;
      for (size_t k = 0; k < kClusters; ++k) {
        for (int j = 0; j < kDim; ++j) centres.push_back(j == static_cast<int>(k) ? 1.0f : 0.0f);
      }
      auto p_params = std::make_shared<VectorIndexParameters>();
      index::IvfBuildParams ivf;
      ivf.num_partitions = kClusters;
      // Centroids of the column's element type, as training makes them.
      ivf.centroids = arrow::FixedSizeListArray::make(arrow::Field("item", element, true), kDim,
                                                      values_of(centres, element))
                          .value();
      p_params->stages = {ivf};
      p_params->stages.insert(p_params->stages.end(), c.stages.begin(), c.stages.end());
      p_params->distance_type = DistanceType::kCosine;
      CreateIndexBuilder builder(t.dataset, {"mv"}, IndexType::kVector, p_params);
      builder.name = "mv_idx";
      auto built = builder.execute();
      ASSERT_TRUE(built.has_value()) << built.error().to_string();
      t.dataset = builder.dataset;
      auto old_index = open_named(*t.dataset, "mv_idx");
      ASSERT_TRUE(old_index);
      ASSERT_EQ(old_index->index_type_name(), c.name);
      const auto old_counts = stored_counts(*old_index);

      // Rows deleted after the build stay in the old index; rows added since are not in it.
      t.remove("id % 23 = 4");
      const std::set<uint64_t> before_add = t.live;
      t.add(make_rows(600, 80, 6, weights, element));
      std::set<uint64_t> added;
      for (uint64_t rid : t.live) {
        if (!before_add.contains(rid)) added.insert(rid);
      }
      ASSERT_EQ(added.size(), 80u);

      size_t sizes[kClusters] = {};
      for (const auto& [rid, parts] : old_counts) {
        for (const auto& [q, n] : parts) sizes[q] += n;
      }
      ThresholdsFor thresholds(split ? index::IvfAdjustThresholds{sizes[0] - 1, 0}
                                     : index::IvfAdjustThresholds{UINT64_MAX, sizes[2] + 40});
      ASSERT_OK(optimize_index_deltas(t.dataset, {}, merge_vector_index_deltas));
      size_t entries = 0;
      auto adjusted = open_named(*t.dataset, "mv_idx", &entries);
      ASSERT_TRUE(adjusted);
      EXPECT_EQ(entries, 1u);
      ASSERT_EQ(adjusted->total_partitions(), split ? kClusters + 1 : kClusters - 1);
      EXPECT_EQ(adjusted->index_type_name(), c.name);

      // Per row, how many of its vectors each partition stores: the old layout holds every
      // vector in its nearest partition (the added rows through the optimize's shuffle); the
      // new one holds each live row's vectors where the placement rule puts them, and a
      // deleted row's vectors outside the adjusted partition where they were.
      const auto was = old_places(*old_index, t);
      std::map<uint64_t, std::map<size_t, size_t>> old_want;
      for (const auto& [key, from] : was) {
        if (!added.contains(key.first)) ++old_want[key.first][from];
      }
      ASSERT_EQ(old_counts, old_want);
      const auto renumbered = [&](size_t q) { return split || q < p ? q : q - 1; };
      std::map<std::pair<uint64_t, size_t>, size_t> want;
      std::map<uint64_t, std::map<size_t, size_t>> want_counts;
      size_t ambiguous = 0, from_neighbours = 0;
      for (const auto& [key, from] : was) {
        if (!t.live.contains(key.first)) {
          if (from != p) ++want_counts[key.first][renumbered(from)];
          continue;
        }
        const Vec v = t.indexed(key.first)[key.second];
        const auto to = split ? split_target(*old_index, *adjusted, p, from, v)
                              : join_target(*old_index, p, from, v);
        if (!to) {
          ++ambiguous;
          continue;
        }
        want[key] = *to;
        ++want_counts[key.first][*to];
        from_neighbours += from != p && *to != from;
      }
      EXPECT_LT(ambiguous, 10u);
      if (split) {
        EXPECT_GT(from_neighbours, 0u);  // the neighbours' pass moved some vectors
      }
      const auto counts = stored_counts(*adjusted);
      std::set<uint64_t> ambiguous_rows;
      for (const auto& [key, from] : was) {
        if (t.live.contains(key.first) && !want.contains(key)) ambiguous_rows.insert(key.first);
      }
      size_t rows_spread = 0;
      for (const auto& [rid, id] : t.id_of_row) {
        if (ambiguous_rows.contains(rid)) continue;
        const auto it = counts.find(rid);
        const std::map<size_t, size_t> got =
            it == counts.end() ? std::map<size_t, size_t>() : it->second;
        const auto w = want_counts.find(rid);
        const std::map<size_t, size_t> expected =
            w == want_counts.end() ? std::map<size_t, size_t>() : w->second;
        ASSERT_EQ(got, expected) << "row " << rid << (t.live.contains(rid) ? "" : " (deleted)");
        rows_spread += got.size() > 1;
      }
      EXPECT_GT(rows_spread, 50u);

      // Flat storage keeps the vectors themselves: each is the one the rule put there.
      if (c.flat) {
        const auto now = stored_places(*adjusted, t);
        for (const auto& [key, to] : want) {
          ASSERT_TRUE(now.contains(key)) << "row " << key.first << " vector " << key.second;
          EXPECT_EQ(now.at(key), to) << "row " << key.first << " vector " << key.second
                                     << " of partition " << was.at(key);
        }
      }

      // Queries of two vectors of live rows: every row with a vector found once, in the
      // brute-force order for flat storage; for the quantized ones the ten best about as well as
      // a fresh build finds them.
      std::vector<uint64_t> rows_with_vectors;
      for (uint64_t rid : t.live) {
        if (!t.indexed(rid).empty()) rows_with_vectors.push_back(rid);
      }
      double recall = 0;
      const std::vector<std::pair<size_t, size_t>> queries = {
          {7, 300}, {40, 41}, {100, 500}, {220, 9}, {333, 610}, {560, 2}};
      for (const auto& [first, second] : queries) {
        SCOPED_TRACE("query of rows " + std::to_string(first) + " and " + std::to_string(second));
        const std::vector<Vec> query{t.indexed(rows_with_vectors.at(first))[0],
                                     t.indexed(rows_with_vectors.at(second)).back()};
        Hits exact;
        for (uint64_t rid : rows_with_vectors) {
          // The search reports n - (sum of best similarities) for n query vectors.
          exact.emplace_back(max_sim_distance(query, t.indexed(rid)) + 1.0, rid);
        }
        std::sort(exact.begin(), exact.end());
        const Hits got = search(t.dataset, query, element, rows_with_vectors.size(),
                                adjusted->total_partitions());
        ASSERT_EQ(got.size(), exact.size());
        std::set<uint64_t> seen;
        for (const auto& [d, rid] : got) EXPECT_TRUE(seen.insert(rid).second) << rid;
        EXPECT_EQ(seen, std::set<uint64_t>(rows_with_vectors.begin(), rows_with_vectors.end()));
        if (!c.flat) {
          std::set<uint64_t> top;
          for (size_t i = 0; i < 10; ++i) top.insert(got[i].second);
          for (size_t i = 0; i < 10; ++i) recall += top.contains(exact[i].second) ? 0.1 : 0.0;
          continue;
        }
        // Half precision vectors are normalised in half precision before they are stored.
        const double tolerance = element.id() == arrow::TypeId::kFloat16 ? 2e-3 : 1e-4;
        const auto close = [&](double x, double y) { return std::abs(x - y) <= tolerance; };
        for (size_t i = 0; i < got.size(); ++i) {
          EXPECT_NEAR(got[i].first, exact[i].first, tolerance) << "position " << i;
          const bool tied = (i + 1 < exact.size() && close(exact[i].first, exact[i + 1].first)) ||
                            (i > 0 && close(exact[i].first, exact[i - 1].first));
          if (!tied) {
            EXPECT_EQ(got[i].second, exact[i].second) << "position " << i;
          }
        }
      }
      if (!c.flat) {
        EXPECT_GE(recall / static_cast<double>(queries.size()), c.recall);
      }
    }
  }
}

// The take of a split or join flattens a list column: each vector of a live row becomes an entry
// of its own, the row's id repeated, in list order (null lists, empty lists and deleted rows give
// none, a null vector stays an entry); a column that holds no vectors is refused by the
// flattening's own text.
TEST(MultivectorIndexAdjustTest, TheTakeGivesEveryVectorOfALiveRowUnderItsRowIdInListOrder) {
  MultiTable t;
  t.add(make_rows(0, 120, 9, {1, 1, 1, 1, 1}, DataType::float32()));
  t.remove("id % 10 = 1");
  std::vector<uint64_t> ids;
  for (const auto& [rid, id] : t.id_of_row) ids.push_back(rid);
  ASSERT_OK_AND_ASSIGN(auto taken, take_row_vectors(t.dataset, "mv", ids));
  std::vector<uint64_t> want_ids;
  std::vector<std::optional<Vec>> want;
  for (uint64_t rid : ids) {
    if (!t.live.contains(rid)) continue;
    const Row& row = t.by_id.at(t.id_of_row.at(rid));
    if (!row.vectors) continue;
    for (const auto& v : *row.vectors) {
      want_ids.push_back(rid);
      want.push_back(v);
    }
  }
  ASSERT_EQ(taken.ids, want_ids);
  ASSERT_EQ(taken.vectors->length(), static_cast<int64_t>(want.size()));
  ASSERT_EQ(taken.vectors->list_size(), kDim);
  const auto values = index::list_values<float>(*taken.vectors);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(taken.vectors->is_null(static_cast<int64_t>(i)), !want[i]) << "entry " << i;
    if (!want[i]) continue;
    EXPECT_EQ(Vec(values.begin() + static_cast<long>(i * kDim),
                  values.begin() + static_cast<long>((i + 1) * kDim)),
              *want[i])
        << "entry " << i;
  }

  auto refused = take_row_vectors(t.dataset, "id", ids);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kIndex);
  EXPECT_EQ(refused.error().message(), "Flatten: column id is not a vector: Int64");
}

}  // namespace
}  // namespace torvo
