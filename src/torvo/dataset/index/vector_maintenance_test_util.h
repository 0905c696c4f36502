// Helpers shared by vector_maintenance_test.cc, vector_adjust_test.cc and
// vector_legacy_index_test.cc.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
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
#include "torvo/dataset/index/vector_maintenance.h"
#include "torvo/dataset/optimize/compaction.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/scan/scan_request.h"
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

// The dimension is a multiple of four because the test data sets coordinates by j % 4, which gives
// each of the four clusters four raised coordinates out of sixteen. Two cluster centres then
// differ by 3.0 in eight coordinates, a squared distance of 72, far wider than the noise added
// around them.
constexpr int32_t kDim = 16;

// Four clusters; a few null vectors, which no index holds.
inline arrow::RecordBatch make_batch(int64_t first, int64_t n, uint32_t seed,
                                     std::map<int64_t, std::vector<float>>* vectors) {
  // The generator is seeded per call, so the same arguments reproduce the same vectors. Batches
  // that should hold different noise need different seeds.
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.4f);
  std::vector<int64_t> ids;
  std::vector<float> values;
  std::vector<bool> valid;
  for (int64_t i = first; i < first + n; ++i) {
    ids.push_back(i);
    // Ids 5, 102, 199 and so on get a null vector. The test uses the id, not the position in the
    // batch, so appended batches continue the same pattern.
    const bool null = i % 97 == 5;
    valid.push_back(!null);
    std::vector<float> v(kDim);
    const int c = static_cast<int>(i % 4);
    // Id 6 falls in cluster 2, so v[2], v[6], v[10] and v[14] lie around 3.0 and the rest around
    // 0.
    for (int j = 0; j < kDim; ++j) v[j] = (j % 4 == c ? 3.0f : 0.0f) + noise(rng);
    if (!null) (*vectors)[i] = v;
    // Null rows append their values too: a fixed-size list needs kDim child values for every slot,
    // and leaving them out would shift the vectors of all later rows.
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

// Keeps the current dataset next to the expected vectors. Builds and appends replace the dataset
// pointer, so an index or row map obtained earlier describes the state before that change.
struct Table {
  TestTable table = testing::memory_table("vec");
  std::map<int64_t, std::vector<float>> vectors;  // by id, non-null rows
  std::shared_ptr<Dataset> dataset;

  // The first call creates the table; later ones commit appends that keep the indexes.
  void append(int64_t first, int64_t n, uint32_t seed) {
    // The expected vectors are recorded before the write. Ids should not overlap between calls,
    // since a repeated id with a non-null vector overwrites the earlier one in the map while the
    // append adds another row.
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
    // Row ids are assigned by the dataset, so tests that compare search hits with the ids used in
    // `vectors` translate through this map. It reflects the dataset at the time of the call and
    // has to be read again after a change.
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

inline std::shared_ptr<VectorIndexParameters> params(std::vector<index::BuildStage> stages,
                                                     DistanceType dt = DistanceType::kL2) {
  auto p = std::make_shared<VectorIndexParameters>();
  p->stages = std::move(stages);
  p->distance_type = dt;
  return p;
}

inline index::IvfBuildParams ivf(uint64_t nlist) {
  index::IvfBuildParams p;
  // Centroids are left unset here; ClusterTable::build_flat fills them in on the returned value.
  p.num_partitions = nlist;
  p.max_iters = 20;
  return p;
}

inline table::IndexMetadata build(Table& t, const std::string& name,
                                  std::shared_ptr<VectorIndexParameters> p) {
  CreateIndexBuilder builder(t.dataset, {"vec"}, IndexType::kVector, std::move(p));
  builder.name = name;
  auto entry = builder.execute();
  EXPECT_TRUE(entry.has_value()) << entry.error().to_string();
  // The builder works on its own dataset pointer, which has to be taken back after execute().
  // Without this the table would stay at the state before the build, and later appends and scans
  // would start from there.
  t.dataset = builder.dataset;
  return *entry;
}

// The bytes of a row's stored columns after "_rowid" (row-major codes, factors).
inline std::string row_bytes(const arrow::RecordBatch& batch, int64_t row) {
  // Column 0 is taken to be "_rowid" and skipped. The values are joined without separators, so two
  // strings are comparable only when both come from batches with the same columns. A row with an
  // 8-byte code and one float factor gives 12 bytes.
  std::string out;
  for (int c = 1; c < batch.num_columns(); ++c) {
    const auto& column = batch.column(c);
    if (const auto* list = column->try_as<arrow::FixedSizeListArray>()) {
      const size_t width = static_cast<size_t>(list->list_size());
      if (list->value_type().id() == arrow::TypeId::kUInt8) {
        // The values are flat, so a row starts at row * width: with 8-byte codes, row 2 covers
        // bytes 16 to 23.
        auto v =
            index::list_values<uint8_t>(*list).subspan(static_cast<size_t>(row) * width, width);
        out.append(reinterpret_cast<const char*>(v.data()), v.size());
      } else {
        auto v = index::list_values<float>(*list).subspan(static_cast<size_t>(row) * width, width);
        out.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
      }
    } else {
      // A column that is not a list must be a float32 scalar, and a list that is not uint8 must
      // hold floats; other types have no branch here.
      const float f = column->as<arrow::Float32Array>().value(row);
      out.append(reinterpret_cast<const char*>(&f), sizeof(float));
    }
  }
  return out;
}

// Per partition: row id to its stored bytes, row ids ascending within each partition.
inline std::vector<std::map<uint64_t, std::string>> partitions(const IvfIndex& index) {
  std::vector<std::map<uint64_t, std::string>> out;
  for (size_t p = 0; p < index.total_partitions(); ++p) {
    auto stored = index.storage().read_partition(p).value();
    auto rows = index::row_major_partition_rows(index.storage(), stored).value();
    // The entry is added before the check for an empty partition, so the position in the result
    // stays equal to the partition number.
    auto& part = out.emplace_back();
    if (rows.num_rows() == 0) continue;
    const auto& ids = rows.column_by_name("_rowid")->as<arrow::UInt64Array>();
    for (int64_t i = 0; i < rows.num_rows(); ++i) {
      if (i > 0) {
        // The order is checked while reading because the map sorts its keys and would hide rows
        // stored out of order. The strict comparison also rejects a repeated row id.
        EXPECT_LT(ids.value(i - 1), ids.value(i)) << "partition " << p;
      }
      EXPECT_TRUE(part.emplace(ids.value(i), row_bytes(rows, i)).second);
    }
  }
  return out;
}

inline std::shared_ptr<const IvfIndex> open_entry(const Dataset& ds,
                                                  const table::IndexMetadata& entry) {
  auto opened = open_vector_index_for_rewrite(ds, "vec", entry);
  EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
  return *opened;
}

// Opens the entry against the table's dataset as it stands when the call runs. The table, not
// its dataset, is passed where a build in the same call's arguments replaces the dataset: the
// arguments may be evaluated in either order, and a dataset read before the build would be the
// one the build let go of.
template <class T>
  requires requires(const T& t) { *t.dataset; }
// The constraint admits types whose `dataset` member can be dereferenced, such as Table and
// ClusterTable. A Dataset itself goes to the overload above, which this one calls once all
// arguments have been evaluated.
inline std::shared_ptr<const IvfIndex> open_entry(const T& t, const table::IndexMetadata& entry) {
  return open_entry(*t.dataset, entry);
}

using Hits = std::vector<std::pair<float, uint64_t>>;

inline Hits search_all(const IvfIndex& index, const std::vector<float>& key, size_t k) {
  index::VectorQuery q;
  q.key = arrow::Float32Array::from_values(key);
  q.k = k;
  // Allows as many probes as there are partitions, so the limit does not leave any partition out
  // of the search.
  q.maximum_nprobes = index.total_partitions();
  q.ef = 200;  // graphs searched wide enough to find what their partition holds
  auto ranked = index.find_partitions(q).value();
  index::NoPrefilter none;
  Hits all;
  for (size_t i = 0; i < ranked.first.size(); ++i) {
    // The two halves of `ranked` run in parallel: partition number and its query distance. The
    // query object is reused, so the distance must be set anew before each partition is searched.
    q.dist_q_c = ranked.second[i];
    auto b = index.search_in_partition(ranked.first[i], q, none, nullptr).value();
    const auto& d = b.column_by_name("_distance")->as<arrow::Float32Array>();
    const auto& r = b.column_by_name("_rowid")->as<arrow::UInt64Array>();
    for (int64_t j = 0; j < b.num_rows(); ++j) all.emplace_back(d.value(j), r.value(j));
  }
  // Pairs sort by distance first and row id second, which makes the order of ties repeatable. The
  // cut to k comes after the merge, since the nearest rows may lie in any partition: three
  // partitions returning 10 hits each for k = 10 give 30 candidates, of which the first 10 stay.
  std::sort(all.begin(), all.end());
  all.resize(std::min(k, all.size()));
  return all;
}

// Squared distance, without the root: (0, 3) and (4, 0) give 25. Values are widened to double
// before subtracting, and b must be at least as long as a.
inline double l2(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (size_t j = 0; j < a.size(); ++j) s += (double(a[j]) - b[j]) * (double(a[j]) - b[j]);
  return s;
}

// One name can match several entries, so all matches are returned in the order they were loaded.
inline std::vector<table::IndexMetadata> entries_named(const Dataset& ds, const std::string& name) {
  std::vector<table::IndexMetadata> out;
  // Held for the loop: a list translated through the reuse entry lives in the result alone, and a
  // range-for over the result's temporary would read it after it is freed.
  const auto indices = commit::load_indices(ds).value();
  for (const auto& e : *indices) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

// Compares row ids only and ignores distances and order: 9 of 10 wanted rows found gives 0.9.
// `want` must not be empty, as its size is the divisor, and row ids should be distinct in both
// lists.
inline double recall(const Hits& got, const Hits& want) {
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
  // Passing nullopt returns to the defaults, not to the values set before, so an inner instance
  // ending early also ends the effect of an outer one.
  ~ThresholdsFor() { index::set_ivf_adjust_thresholds_for_testing(std::nullopt); }
};
// Thresholds that neither split nor join.
constexpr index::IvfAdjustThresholds kNoAdjustment{UINT64_MAX, 0};

// Optimize options that fold the new rows into the newest delta.
inline IndexOptimizeOptions merge_newest() {
  IndexOptimizeOptions options;
  // A count of one limits the merge to a single existing delta.
  options.merge_count = 1;
  return options;
}

inline std::vector<float> centroid_of(const IvfIndex& index, size_t p) {
  // Centroids lie end to end in one flat array, so partition 2 covers values 32 to 47. This relies
  // on float centroids of dimension kDim.
  auto all = index::list_values<float>(*index.ivf_model().centroids);
  return std::vector<float>(all.begin() + static_cast<long>(p * kDim),
                            all.begin() + static_cast<long>((p + 1) * kDim));
}

inline std::map<uint64_t, size_t> partition_of_rows(
    const std::vector<std::map<uint64_t, std::string>>& parts) {
  std::map<uint64_t, size_t> out;
  for (size_t p = 0; p < parts.size(); ++p) {
    // Inverts the result of partitions(). A row id found in two partitions fails the expectation,
    // and the map keeps the first partition seen.
    for (const auto& [rid, bytes] : parts[p]) EXPECT_TRUE(out.emplace(rid, p).second) << rid;
  }
  return out;
}

// The directories under "_indices".
inline std::set<std::string> index_dirs(const Dataset& ds) {
  auto names = ds.store()->list_dir(ds.base().child("_indices")).value();
  // An ordered set lets listings taken before and after an operation be compared whatever order
  // the store returns.
  return std::set<std::string>(names.begin(), names.end());
}

}  // namespace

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
      // The centre is added even when the cluster's size is 0, so centre c stays at position c.
      // Sizes beyond the fourth would get an all-zero centre, because j % 4 cannot reach 4.
      for (int j = 0; j < kDim; ++j) centre_values.push_back(j % 4 == int(c) ? 3.0f : 0.0f);
      for (int64_t i = 0; i < sizes[c]; ++i) {
        // The id is the row's position across all clusters: sizes {100, 50} give ids 0 to 99 to
        // cluster 0 and 100 to 149 to cluster 1. The lookup of vectors below depends on this.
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
      // The vector is located by id, not by scan position, so the order in which the scan returns
      // rows does not matter. Id 3 reads values 48 to 63.
      const auto first = values.begin() + id.value(i) * kDim;
      by_row[rid.value(i)] = std::vector<float>(first, first + kDim);
    }
  }

  table::IndexMetadata build_flat() {
    index::IvfBuildParams given = ivf(centres->length());
    // Supplying the centroids fixes which partition belongs to which cluster. Their number must
    // match the partition count, which is why both come from `centres`.
    given.centroids = centres;
    CreateIndexBuilder builder(dataset, {"vec"}, IndexType::kVector, params({given}));
    builder.name = "flat";
    auto entry = builder.execute();
    EXPECT_TRUE(entry.has_value()) << entry.error().to_string();
    dataset = builder.dataset;
    return *entry;
  }
};

// Does the same as build(), but for any type with a `dataset` member the builder accepts, so it
// also serves ClusterTable.
template <class T>
table::IndexMetadata build_stages(T& t, const std::string& name,
                                  std::shared_ptr<VectorIndexParameters> p) {
  CreateIndexBuilder builder(t.dataset, {"vec"}, IndexType::kVector, std::move(p));
  builder.name = name;
  auto entry = builder.execute();
  EXPECT_TRUE(entry.has_value()) << entry.error().to_string();
  // Moves the table on to the dataset that holds the new index, so that open_entry and later
  // builds work from it.
  t.dataset = builder.dataset;
  return *entry;
}

}  // namespace torvo
