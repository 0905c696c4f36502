// Helpers shared by vector_search_test.cc and vector_search_indexed_test.cc.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "platform/arrow/buffer.h"
#include "platform/query/exec/plan.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index/delta.h"
#include "torvo/dataset/index/index_test_util.h"
#include "torvo/dataset/index_lookup/open.h"
#include "torvo/dataset/index/vector_maintenance.h"
#include "torvo/dataset/optimize/compaction.h"
#include "torvo/dataset/scan/ann_exec.h"
#include "torvo/dataset/scan/knn_exec.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/scan/vector_search.h"
#include "torvo/dataset/take/fragment_take.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/scan/scan_request.h"
#include "torvo/dataset/write/update.h"
#include "torvo/index/vector/builder/maintenance.h"
#include "torvo/io/test_util.h"
#include "torvo/sql/session.h"

namespace torvo::scan {
namespace {

using linalg::DistanceType;

// Length of every `vec`. The index helpers below split it evenly: the 4 sub-vectors of
// `indexed_table` cover 2 values each, the 2 of `small_index_params` cover 4 each, so a new length
// should stay divisible by both.
constexpr int32_t kDim = 8;
constexpr int32_t kBytes = 4;
constexpr int32_t kSubDim = 4;

// One logical row kept in plain C++ form, so a test can compute expected answers from the same
// values that `rows_batch` writes. `vec` holds kDim floats, `bits` kBytes bytes, and `multi` one
// to three sub-vectors of kSubDim floats.
struct Row {
  int64_t id = 0;
  std::vector<float> vec;
  std::vector<uint8_t> bits;
  std::vector<std::vector<float>> multi;
};

// Rows around four centres; every 25th row repeats row 3, so that distances tie.
inline std::vector<Row> make_rows(size_t n, uint32_t seed, int64_t first_id = 0) {
  // One seeded generator feeds every draw, so the same `n` and `seed` repeat the same data within
  // a build. Adding or reordering draws changes all values after that point.
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> count(1, 3);
  const float centres[4] = {-2.0f, -0.5f, 1.0f, 2.5f};
  std::vector<Row> rows(n);
  for (size_t r = 0; r < n; ++r) {
    Row& row = rows[r];
    row.id = first_id + static_cast<int64_t>(r);
    // The centre shifts by one per position, so row 0 is drawn around -2, -0.5, 1, 2.5, -2 and so
    // on, while row 1 starts at -0.5. Rows with equal r % 4 share a centre and form one cluster.
    for (int i = 0; i < kDim; ++i) row.vec.push_back(centres[(r + i) % 4] + noise(rng));
    for (int i = 0; i < kBytes; ++i) row.bits.push_back(static_cast<uint8_t>(byte(rng)));
    const int vectors = count(rng);
    for (int v = 0; v < vectors; ++v) {
      std::vector<float> sub;
      for (int i = 0; i < kSubDim; ++i) sub.push_back(noise(rng) * 3.0f);
      row.multi.push_back(std::move(sub));
    }
    // Rows 25, 50, 75 and so on become copies of row 3 but keep their own id. The r > 3 test
    // leaves out row 0, which comes before row 3 has been filled.
    if (r % 25 == 0 && r > 3) {
      row.vec = rows[3].vec;
      row.bits = rows[3].bits;
      row.multi = rows[3].multi;
    }
  }
  return rows;
}

inline std::shared_ptr<const arrow::FixedSizeListArray> fsl_f32(const std::vector<float>& v,
                                                                int32_t dim) {
  return *arrow::FixedSizeListArray::make(arrow::Field("item", arrow::DataType::float32(), true),
                                          dim, arrow::Float32Array::from_values(v));
}

// Flattens the rows into contiguous child buffers and wraps those in list arrays. The struct
// column `s` carries the same floats as `vec` in its field `v`, so a search on either has the same
// expected distances.
inline arrow::RecordBatch rows_batch(const std::vector<Row>& rows) {
  std::vector<int64_t> ids;
  std::vector<float> vec, multi;
  std::vector<uint8_t> bits;
  std::vector<int32_t> offsets{0};
  for (const auto& r : rows) {
    ids.push_back(r.id);
    vec.insert(vec.end(), r.vec.begin(), r.vec.end());
    bits.insert(bits.end(), r.bits.begin(), r.bits.end());
    for (const auto& m : r.multi) multi.insert(multi.end(), m.begin(), m.end());
    // Offsets count sub-vectors, not floats, because the list's child is itself a fixed-size list.
    // Rows with 2 and 3 sub-vectors give {0, 2, 5}, while `multi` then holds 20 floats.
    offsets.push_back(offsets.back() + static_cast<int32_t>(r.multi.size()));
  }
  auto vec_array = fsl_f32(vec, kDim);
  auto nested_vec = fsl_f32(vec, kDim);
  auto bits_array =
      *arrow::FixedSizeListArray::make(arrow::Field("item", arrow::DataType::uint8(), true), kBytes,
                                       arrow::UInt8Array::from_values(bits));
  auto sub = fsl_f32(multi, kSubDim);
  auto multi_array = *arrow::ListArray::make(arrow::Field("item", sub->type(), true),
                                             arrow::Buffer::from_vector(offsets), sub);
  auto nested =
      *arrow::StructArray::make({arrow::Field("v", nested_vec->type(), true)}, {nested_vec});
  auto schema = arrow::Schema::make(
      {arrow::Field("id", arrow::DataType::int64(), true),
       arrow::Field("vec", vec_array->type(), true), arrow::Field("bits", bits_array->type(), true),
       arrow::Field("mv", multi_array->type(), true), arrow::Field("s", nested->type(), true)});
  return *arrow::RecordBatch::make(
      schema, {arrow::Int64Array::from_values(ids), vec_array, bits_array, multi_array, nested});
}

// The directory is created on the first call and then shared by all later calls in the same
// translation unit, so tables are told apart by name alone.
inline io::testing::TempDir& root() {
  static io::testing::TempDir dir;
  return dir;
}

inline std::shared_ptr<Dataset> make_table(const std::string& name, const std::vector<Row>& rows) {
  auto ds = testing::create_table((root().path() / name).string(), {rows_batch(rows)}, 100,
                                  Session::make_default());
  EXPECT_TRUE(ds) << ds.error().to_string();
  return *ds;
}

// Double-precision distances of the metric.
inline double distance(DistanceType type, std::span<const float> q, std::span<const float> v) {
  double dot = 0, qq = 0, vv = 0, l2 = 0;
  for (size_t i = 0; i < q.size(); ++i) {
    dot += double{q[i]} * v[i];
    qq += double{q[i]} * q[i];
    vv += double{v[i]} * v[i];
    // Squared distance with no root taken. For q = (1, 0) and v = (3, 4), L2 gives 4 + 16 = 20,
    // cosine 1 - 3/5 = 0.4, and the default branch 1 - 3 = -2.
    l2 += (double{q[i]} - v[i]) * (double{q[i]} - v[i]);
  }
  switch (type) {
    case DistanceType::kL2:
      return l2;
    case DistanceType::kCosine:
      // A zero vector on either side makes this 0/0, which is NaN; `brute_force` drops such rows.
      return 1.0 - dot / (std::sqrt(qq) * std::sqrt(vv));
    default:
      return 1.0 - dot;
  }
}

using Hits = std::vector<std::pair<double, uint64_t>>;

// The k nearest by (distance, row id); `pass` picks the candidate rows.
inline Hits brute_force(const std::vector<Row>& rows, const std::vector<uint64_t>& row_ids,
                        const std::function<double(const Row&)>& dist, size_t k,
                        const std::function<bool(const Row&)>& pass = {}) {
  Hits all;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (pass && !pass(rows[i])) continue;
    const double d = dist(rows[i]);
    // NaN has no place in an ordering and would break the sort below. `row_ids` runs parallel to
    // `rows`, so both must be in the same order, as `row_ids_of` supplies them.
    if (!std::isnan(d)) all.emplace_back(d, row_ids[i]);
  }
  // Pairs compare by distance first and then by row id, which gives the repeated rows from
  // `make_rows` a fixed order.
  std::sort(all.begin(), all.end());
  if (all.size() > k) all.resize(k);
  return all;
}

// Keeps the batch's own order, so a comparison also checks how the search sorted its results. The
// batch needs both `_distance` and `_rowid`.
inline Hits hits_of(const arrow::RecordBatch& b) {
  Hits out;
  const auto& d = b.column_by_name("_distance")->as<arrow::Float32Array>();
  const auto& r = b.column_by_name("_rowid")->as<arrow::UInt64Array>();
  for (int64_t i = 0; i < b.num_rows(); ++i) out.emplace_back(d.value(i), r.value(i));
  return out;
}

inline void expect_same(const Hits& got, const Hits& want, double tolerance = 1e-4) {
  // A size mismatch returns from this function at once, which keeps the loop from reading past the
  // shorter list.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].second, want[i].second) << "position " << i;
    // The tolerance is absolute for distances up to 1 and relative above that: with the default, a
    // wanted 0.5 allows 0.0001 and a wanted 20 allows 0.002. Row ids must match exactly, ties
    // included.
    EXPECT_NEAR(got[i].first, want[i].first, tolerance * std::max(1.0, std::abs(want[i].first)))
        << "position " << i;
  }
}

// Row ids in scan order (as rows were written).
inline std::vector<uint64_t> row_ids_of(const std::shared_ptr<Dataset>& ds) {
  ScanRequest req;
  req.columns = {"id"};
  req.with_row_id = true;
  auto b = *scan_all(ds, req);
  std::vector<uint64_t> out;
  const auto& r = b.column_by_name("_rowid")->as<arrow::UInt64Array>();
  for (int64_t i = 0; i < b.num_rows(); ++i) out.push_back(r.value(i));
  return out;
}

inline Result<arrow::RecordBatch> nearest(const std::shared_ptr<Dataset>& ds,
                                          const std::string& column, const arrow::ArrayRef& key,
                                          size_t k,
                                          const std::function<void(ScanRequest&)>& adjust = {}) {
  ScanRequest req;
  req.columns = {"id"};
  req.with_row_id = true;
  TRY(set_vector_query(req, *ds, column, key, k));
  // Runs after the vector query has been set, so `adjust` can change its settings as well as the
  // rest of the request.
  if (adjust) adjust(req);
  return scan_all(ds, req);
}

inline arrow::ArrayRef f32(const std::vector<float>& v) {
  return arrow::Float32Array::from_values(v);
}

// ---- The indexed path ----

struct Indexed {
  std::vector<Row> rows;
  std::shared_ptr<Dataset> ds;
  std::vector<uint64_t> ids;
};

inline Indexed indexed_table(const std::string& name, const std::string& type, DistanceType metric,
                             size_t n = 600) {
  Indexed t;
  t.rows = make_rows(n, 11);
  t.ds = make_table(name, t.rows);
  testing::VectorIndexSpec spec;
  spec.type = type;
  spec.distance = metric;
  spec.num_partitions = 4;
  spec.pq_sub_vectors = 4;
  auto indexed = testing::create_vector_index(t.ds, "vec", "vec_idx", spec);
  EXPECT_TRUE(indexed) << indexed.error().to_string();
  // The dataset returned by the index build replaces the unindexed one, and the row ids are then
  // read from that same dataset.
  t.ds = *indexed;
  t.ids = row_ids_of(t.ds);
  return t;
}

// Matches the 4 partitions built by `indexed_table`, so no partition is skipped; change the two
// together. It dereferences `nearest`, so the request must already hold a vector query, as it does
// when `nearest()` calls its `adjust`.
inline void all_partitions(ScanRequest& r) { r.nearest->minimum_nprobes = 4; }

// ---- The random checks ----

// The number the environment variable holds, else `fallback`.
inline uint64_t env_or(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  // `fallback` applies just when the variable is unset. Text is read as decimal, and a value with
  // no leading digits yields 0.
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

// A vector index of `kind` (IVF_FLAT, IVF_PQ, IVF_SQ, IVF_HNSW_FLAT, IVF_HNSW_PQ, IVF_HNSW_SQ)
// that trains quickly on a hundred rows: few k-means rounds, 2 sub-vectors of 4 bits, m 8.
inline std::shared_ptr<VectorIndexParameters> small_index_params(const std::string& kind,
                                                                 DistanceType metric,
                                                                 size_t partitions) {
  index::IvfBuildParams ivf;
  ivf.num_partitions = partitions;
  ivf.max_iters = 5;
  index::PQBuildParams pq;
  pq.num_sub_vectors = 2;
  // Four bits mean 16 codes per sub-vector, few enough to train on a hundred rows.
  pq.num_bits = 4;
  pq.max_iters = 5;
  index::HnswBuildParams hnsw;
  hnsw.m = 8;
  hnsw.ef_construction = 50;
  auto params = std::make_shared<VectorIndexParameters>();
  params->distance_type = metric;
  // Stage order matters: partitioning first, then the graph if there is one, then the quantizer.
  // IVF_HNSW_PQ gives {ivf, hnsw, pq}, IVF_SQ gives {ivf, sq}, and IVF_FLAT stays at {ivf}, since
  // the FLAT kinds add no quantizer stage.
  params->stages = {ivf};
  if (kind.starts_with("IVF_HNSW")) params->stages.push_back(hnsw);
  if (kind.ends_with("_PQ")) params->stages.push_back(pq);
  if (kind.ends_with("_SQ")) params->stages.push_back(index::SQBuildParams{});
  return params;
}

}  // namespace
}  // namespace torvo::scan
