// Nearest-neighbour scans against a double-precision brute force: the exact path for every
// metric (ties by _rowid, bounds, nested and multivector columns), the IVF path with every
// partition probed, refine, deletions, rows appended after the index, prefilters through a
// scalar index and a plain filter, and the refusals of bad queries.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <filesystem>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "platform/arrow/buffer.h"
#include "platform/query/exec/plan.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index/delta.h"
#include "torvo/dataset/index/index_test_util.h"
#include "torvo/dataset/index/vector_maintenance.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/index_lookup/open.h"
#include "torvo/dataset/optimize/compaction.h"
#include "torvo/dataset/scan/ann_exec.h"
#include "torvo/dataset/scan/knn_exec.h"
#include "torvo/dataset/scan/scan_request.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/scan/vector_search.h"
#include "torvo/dataset/take/fragment_take.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/write/update.h"
#include "torvo/index/vector/builder/maintenance.h"
#include "torvo/io/test_util.h"
#include "torvo/sql/session.h"

namespace torvo::scan {
namespace {

using linalg::DistanceType;

constexpr int32_t kDim = 8;
constexpr int32_t kBytes = 4;
constexpr int32_t kSubDim = 4;

struct Row {
  int64_t id = 0;
  std::vector<float> vec;
  std::vector<uint8_t> bits;
  std::vector<std::vector<float>> multi;
};

// Rows around four centres; every 25th row repeats row 3, so that distances tie.
std::vector<Row> make_rows(size_t n, uint32_t seed, int64_t first_id = 0) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> count(1, 3);
  const float centres[4] = {-2.0f, -0.5f, 1.0f, 2.5f};
  std::vector<Row> rows(n);
  for (size_t r = 0; r < n; ++r) {
    Row& row = rows[r];
    row.id = first_id + static_cast<int64_t>(r);
    for (int i = 0; i < kDim; ++i) row.vec.push_back(centres[(r + i) % 4] + noise(rng));
    for (int i = 0; i < kBytes; ++i) row.bits.push_back(static_cast<uint8_t>(byte(rng)));
    const int vectors = count(rng);
    for (int v = 0; v < vectors; ++v) {
      std::vector<float> sub;
      for (int i = 0; i < kSubDim; ++i) sub.push_back(noise(rng) * 3.0f);
      row.multi.push_back(std::move(sub));
    }
    if (r % 25 == 0 && r > 3) {
      row.vec = rows[3].vec;
      row.bits = rows[3].bits;
      row.multi = rows[3].multi;
    }
  }
  return rows;
}

std::shared_ptr<const arrow::FixedSizeListArray> fsl_f32(const std::vector<float>& v, int32_t dim) {
  return *arrow::FixedSizeListArray::make(arrow::Field("item", arrow::DataType::float32(), true),
                                          dim, arrow::Float32Array::from_values(v));
}

arrow::RecordBatch rows_batch(const std::vector<Row>& rows) {
  std::vector<int64_t> ids;
  std::vector<float> vec, multi;
  std::vector<uint8_t> bits;
  std::vector<int32_t> offsets{0};
  for (const auto& r : rows) {
    ids.push_back(r.id);
    vec.insert(vec.end(), r.vec.begin(), r.vec.end());
    bits.insert(bits.end(), r.bits.begin(), r.bits.end());
    for (const auto& m : r.multi) multi.insert(multi.end(), m.begin(), m.end());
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
  auto nested = *arrow::StructArray::make({arrow::Field("v", nested_vec->type(), true)},
                                          {nested_vec});
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), true),
                                     arrow::Field("vec", vec_array->type(), true),
                                     arrow::Field("bits", bits_array->type(), true),
                                     arrow::Field("mv", multi_array->type(), true),
                                     arrow::Field("s", nested->type(), true)});
  return *arrow::RecordBatch::make(
      schema, {arrow::Int64Array::from_values(ids), vec_array, bits_array, multi_array, nested});
}

io::testing::TempDir& root() {
  static io::testing::TempDir dir;
  return dir;
}

std::shared_ptr<Dataset> make_table(const std::string& name, const std::vector<Row>& rows) {
  auto ds = testing::create_table((root().path() / name).string(), {rows_batch(rows)}, 100,
                                  Session::make_default());
  EXPECT_TRUE(ds) << ds.error().to_string();
  return *ds;
}

// Double-precision distances of the metric.
double distance(DistanceType type, std::span<const float> q, std::span<const float> v) {
  double dot = 0, qq = 0, vv = 0, l2 = 0;
  for (size_t i = 0; i < q.size(); ++i) {
    dot += double{q[i]} * v[i];
    qq += double{q[i]} * q[i];
    vv += double{v[i]} * v[i];
    l2 += (double{q[i]} - v[i]) * (double{q[i]} - v[i]);
  }
  switch (type) {
    case DistanceType::kL2: return l2;
    case DistanceType::kCosine: return 1.0 - dot / (std::sqrt(qq) * std::sqrt(vv));
    default: return 1.0 - dot;
  }
}

double hamming(std::span<const uint8_t> q, std::span<const uint8_t> v) {
  int bits = 0;
  for (size_t i = 0; i < q.size(); ++i) bits += std::popcount(static_cast<unsigned>(q[i] ^ v[i]));
  return bits;
}

double multivector_distance(DistanceType type, const std::vector<std::vector<float>>& query,
                            const std::vector<std::vector<float>>& row) {
  double s = 0;
  for (const auto& q : query) {
    double best = -1e300;
    for (const auto& v : row) best = std::max(best, 1.0 - distance(type, q, v));
    s += best;
  }
  return 1.0 - s;
}

using Hits = std::vector<std::pair<double, uint64_t>>;

// The k nearest by (distance, row id); `pass` picks the candidate rows.
Hits brute_force(const std::vector<Row>& rows, const std::vector<uint64_t>& row_ids,
                 const std::function<double(const Row&)>& dist, size_t k,
                 const std::function<bool(const Row&)>& pass = {}) {
  Hits all;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (pass && !pass(rows[i])) continue;
    const double d = dist(rows[i]);
    if (!std::isnan(d)) all.emplace_back(d, row_ids[i]);
  }
  std::sort(all.begin(), all.end());
  if (all.size() > k) all.resize(k);
  return all;
}

Hits hits_of(const arrow::RecordBatch& b) {
  Hits out;
  const auto& d = b.column_by_name("_distance")->as<arrow::Float32Array>();
  const auto& r = b.column_by_name("_rowid")->as<arrow::UInt64Array>();
  for (int64_t i = 0; i < b.num_rows(); ++i) out.emplace_back(d.value(i), r.value(i));
  return out;
}

void expect_same(const Hits& got, const Hits& want, double tolerance = 1e-4) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].second, want[i].second) << "position " << i;
    EXPECT_NEAR(got[i].first, want[i].first, tolerance * std::max(1.0, std::abs(want[i].first)))
        << "position " << i;
  }
}

// Row ids in scan order (as rows were written).
std::vector<uint64_t> row_ids_of(const std::shared_ptr<Dataset>& ds) {
  ScanRequest req;
  req.columns = {"id"};
  req.with_row_id = true;
  auto b = *scan_all(ds, req);
  std::vector<uint64_t> out;
  const auto& r = b.column_by_name("_rowid")->as<arrow::UInt64Array>();
  for (int64_t i = 0; i < b.num_rows(); ++i) out.push_back(r.value(i));
  return out;
}

Result<arrow::RecordBatch> nearest(const std::shared_ptr<Dataset>& ds, const std::string& column,
                                   const arrow::ArrayRef& key, size_t k,
                                   const std::function<void(ScanRequest&)>& adjust = {}) {
  ScanRequest req;
  req.columns = {"id"};
  req.with_row_id = true;
  TRY(set_vector_query(req, *ds, column, key, k));
  if (adjust) adjust(req);
  return scan_all(ds, req);
}

arrow::ArrayRef f32(const std::vector<float>& v) { return arrow::Float32Array::from_values(v); }

class ExactSearch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rows_ = new std::vector<Row>(make_rows(420, 7));
    ds_ = new std::shared_ptr<Dataset>(make_table("exact", *rows_));
    ids_ = new std::vector<uint64_t>(row_ids_of(*ds_));
  }
  static std::vector<Row>* rows_;
  static std::shared_ptr<Dataset>* ds_;
  static std::vector<uint64_t>* ids_;
};
std::vector<Row>* ExactSearch::rows_ = nullptr;
std::shared_ptr<Dataset>* ExactSearch::ds_ = nullptr;
std::vector<uint64_t>* ExactSearch::ids_ = nullptr;

TEST_F(ExactSearch, FloatMetricsEqualBruteForceWithTiesByRowId) {
  // The query is row 3 itself, repeated every 25th row: the first places tie at distance 0.
  const std::vector<float> q = (*rows_)[3].vec;
  for (DistanceType type : {DistanceType::kL2, DistanceType::kCosine, DistanceType::kDot}) {
    SCOPED_TRACE(std::string(linalg::to_string(type)));
    for (size_t k : {1, 5, 12, 30}) {
      auto got = nearest(*ds_, "vec", f32(q), k, [&](ScanRequest& r) { r.nearest->metric_type = type; });
      ASSERT_TRUE(got) << got.error().to_string();
      auto want = brute_force(*rows_, *ids_, [&](const Row& r) { return distance(type, q, r.vec); }, k);
      expect_same(hits_of(*got), want);
    }
  }
}

TEST_F(ExactSearch, HammingIsTheDefaultForBytesAndEqualsBruteForce) {
  const std::vector<uint8_t> q = (*rows_)[10].bits;
  auto got = nearest(*ds_, "bits", arrow::UInt8Array::from_values(q), 20);
  ASSERT_TRUE(got) << got.error().to_string();
  auto want = brute_force(*rows_, *ids_, [&](const Row& r) { return hamming(q, r.bits); }, 20);
  expect_same(hits_of(*got), want);
}

TEST_F(ExactSearch, NestedColumnPath) {
  const std::vector<float> q = (*rows_)[40].vec;
  auto got = nearest(*ds_, "s.v", f32(q), 7);
  ASSERT_TRUE(got) << got.error().to_string();
  expect_same(hits_of(*got), brute_force(*rows_, *ids_, [&](const Row& r) {
                return distance(DistanceType::kL2, q, r.vec);
              }, 7));
}

TEST_F(ExactSearch, MultivectorScoring) {
  const auto& qrow = (*rows_)[3].multi;
  std::vector<float> key;
  for (const auto& v : qrow) key.insert(key.end(), v.begin(), v.end());
  for (DistanceType type : {DistanceType::kL2, DistanceType::kCosine, DistanceType::kDot}) {
    SCOPED_TRACE(std::string(linalg::to_string(type)));
    auto got = nearest(*ds_, "mv", f32(key), 9, [&](ScanRequest& r) { r.nearest->metric_type = type; });
    ASSERT_TRUE(got) << got.error().to_string();
    expect_same(hits_of(*got), brute_force(*rows_, *ids_, [&](const Row& r) {
                  return multivector_distance(type, qrow, r.multi);
                }, 9));
  }
}

TEST_F(ExactSearch, DistanceBoundsLowerInclusiveUpperExclusive) {
  const std::vector<float> q = (*rows_)[3].vec;
  // Bounds placed exactly on two rows' distances (as the search computes them).
  auto all = nearest(*ds_, "vec", f32(q), 420);
  ASSERT_TRUE(all) << all.error().to_string();
  auto hits = hits_of(*all);
  const float lower = static_cast<float>(hits[40].first);
  const float upper = static_cast<float>(hits[60].first);
  auto got = nearest(*ds_, "vec", f32(q), 100, [&](ScanRequest& r) {
    r.nearest->lower_bound = lower;
    r.nearest->upper_bound = upper;
  });
  ASSERT_TRUE(got) << got.error().to_string();
  Hits want;
  for (const auto& h : hits) {
    if (static_cast<float>(h.first) >= lower && static_cast<float>(h.first) < upper) {
      want.push_back(h);
    }
  }
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(static_cast<float>(want.front().first), lower);
  EXPECT_LT(static_cast<float>(want.back().first), upper);
  expect_same(hits_of(*got), want, 1e-7);
}

TEST_F(ExactSearch, PrefilterAndPostfilter) {
  const std::vector<float> q = (*rows_)[8].vec;
  auto dist = [&](const Row& r) { return distance(DistanceType::kL2, q, r.vec); };
  auto pass = [](const Row& r) { return r.id % 7 == 2; };
  auto pre = nearest(*ds_, "vec", f32(q), 10, [](ScanRequest& r) {
    r.filter = "id % 7 = 2";
    r.prefilter = true;
  });
  ASSERT_TRUE(pre) << pre.error().to_string();
  expect_same(hits_of(*pre), brute_force(*rows_, *ids_, dist, 10, pass));
  // After the search: only the unfiltered top 10 that pass.
  auto post = nearest(*ds_, "vec", f32(q), 10, [](ScanRequest& r) { r.filter = "id % 7 = 2"; });
  ASSERT_TRUE(post) << post.error().to_string();
  Hits want;
  for (const auto& h : brute_force(*rows_, *ids_, dist, 10)) {
    const auto it = std::find(ids_->begin(), ids_->end(), h.second);
    if (pass((*rows_)[static_cast<size_t>(it - ids_->begin())])) want.push_back(h);
  }
  expect_same(hits_of(*post), want);
}

TEST_F(ExactSearch, OutputColumnsAndLimit) {
  const std::vector<float> q = (*rows_)[8].vec;
  ScanRequest req;
  req.columns = {"id", "bits"};
  ASSERT_TRUE(set_vector_query(req, **ds_, "vec", f32(q), 10));
  req.limit = 3;
  req.offset = 1;
  auto got = scan_all(*ds_, req);
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->schema()->num_fields(), 3);
  EXPECT_EQ(got->schema()->field(0).name(), "id");
  EXPECT_EQ(got->schema()->field(1).name(), "bits");
  EXPECT_EQ(got->schema()->field(2).name(), "_distance");
  auto want = brute_force(*rows_, *ids_, [&](const Row& r) {
    return distance(DistanceType::kL2, q, r.vec);
  }, 4);
  ASSERT_EQ(got->num_rows(), 3);
  const auto& id = got->column(0)->as<arrow::Int64Array>();
  for (int i = 0; i < 3; ++i) {
    const auto it = std::find(ids_->begin(), ids_->end(), want[static_cast<size_t>(i + 1)].second);
    EXPECT_EQ(id.value(i), (*rows_)[static_cast<size_t>(it - ids_->begin())].id);
  }
}

struct BadQuery {
  std::string name;
  std::function<Result<arrow::RecordBatch>(const std::shared_ptr<Dataset>&)> run;
  std::string message;
};

TEST_F(ExactSearch, BadInputsAreRefusedWithTheirTexts) {
  const auto q = f32(std::vector<float>(kDim, 1.0f));
  const std::vector<BadQuery> cases = {
      {"k 0", [&](auto& ds) { return nearest(ds, "vec", q, 0); }, "k must be positive"},
      {"empty key", [&](auto& ds) { return nearest(ds, "vec", f32({}), 3); },
       "Query vector must have non-zero length"},
      {"wrong dimension", [&](auto& ds) { return nearest(ds, "vec", f32({1, 2, 3}), 3); },
       "query dim(3) doesn't match the column vec vector dim(8)"},
      {"hamming on floats",
       [&](auto& ds) {
         return nearest(ds, "vec", q, 3,
                        [](ScanRequest& r) { r.nearest->metric_type = DistanceType::kHamming; });
       },
       "Distance type hamming does not support Float32 vectors"},
      {"l2 on bytes",
       [&](auto& ds) {
         return nearest(ds, "bits", arrow::UInt8Array::from_values(std::vector<uint8_t>(4, 1)), 3,
                        [](ScanRequest& r) { r.nearest->metric_type = DistanceType::kL2; });
       },
       "Distance type l2 does not support UInt8 vectors"},
      {"deleted rows",
       [&](auto& ds) {
         return nearest(ds, "vec", q, 3, [](ScanRequest& r) { r.include_deleted_rows = true; });
       },
       "Cannot include deleted rows in a nearest neighbor search"},
      {"missing column", [&](auto& ds) { return nearest(ds, "nope", q, 3); },
       "column nope does not exist in schema"},
      {"no nearest query",
       [&](const std::shared_ptr<Dataset>& ds) -> Result<arrow::RecordBatch> {
         TRY(plan_nearest_scan(ds, ScanRequest{}));
         return fail(TorvoError::internal("planned without a query"));
       },
       "No nearest query"},
      {"zero-norm cosine",
       [&](auto& ds) {
         return nearest(ds, "vec", f32(std::vector<float>(kDim, 0.0f)), 3,
                        [](ScanRequest& r) { r.nearest->metric_type = DistanceType::kCosine; });
       },
       "zero-norm query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.run(*ds_);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().to_string().find(c.message), std::string::npos)
        << got.error().to_string();
  }
}

TEST(KnnNode, DropsRowsWithoutVectorsAndReplacesDistance) {
  auto vectors = *arrow::FixedSizeListArray::make(
      arrow::Field("item", arrow::DataType::float32(), true), 2,
      arrow::Float32Array::from_values(std::vector<float>{0, 0, 1, 1, 2, 2}),
      arrow::NullBuffer::from_bools({true, false, true}));
  auto schema = arrow::Schema::make({arrow::Field("_distance", arrow::DataType::int32(), true),
                                     arrow::Field("v", vectors->type(), true),
                                     arrow::Field("_rowid", arrow::DataType::uint64(), true)});
  auto batch = *arrow::RecordBatch::make(
      schema, {arrow::Int32Array::from_values(std::vector<int32_t>{9, 9, 9}), vectors,
               arrow::UInt64Array::from({1, 2, std::nullopt})});
  auto out = compute_batch_distances(f32({0, 0}), DistanceType::kL2, "v", batch);
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_EQ(out->num_columns(), 3);
  EXPECT_EQ(out->schema()->field(2).name(), "_distance");
  const auto& d = out->column(2)->as<arrow::Float32Array>();
  EXPECT_EQ(d.value(0), 0.0f);
  EXPECT_TRUE(d.is_null(1));  // no vector
  EXPECT_TRUE(d.is_null(2));  // no row id
  EXPECT_FALSE(compute_batch_distances(f32({0, 0}), DistanceType::kL2, "x.y", batch));
}

// ---- The indexed path ----

struct Indexed {
  std::vector<Row> rows;
  std::shared_ptr<Dataset> ds;
  std::vector<uint64_t> ids;
};

Indexed indexed_table(const std::string& name, const std::string& type, DistanceType metric,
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
  t.ds = *indexed;
  t.ids = row_ids_of(t.ds);
  return t;
}

void all_partitions(ScanRequest& r) { r.nearest->minimum_nprobes = 4; }

TEST(IndexedSearch, EveryPartitionProbedEqualsExact) {
  for (DistanceType metric : {DistanceType::kL2, DistanceType::kCosine, DistanceType::kDot}) {
    SCOPED_TRACE(std::string(linalg::to_string(metric)));
    auto t = indexed_table("flat_" + std::string(linalg::to_string(metric)), "IVF_FLAT", metric);
    for (size_t row : {3, 77, 301}) {
      const auto q = f32(t.rows[row].vec);
      auto got = nearest(t.ds, "vec", q, 15, all_partitions);
      ASSERT_TRUE(got) << got.error().to_string();
      auto exact = nearest(t.ds, "vec", q, 15, [&](ScanRequest& r) {
        r.nearest->use_index = false;
        r.nearest->metric_type = metric;
      });
      ASSERT_TRUE(exact) << exact.error().to_string();
      expect_same(hits_of(*got), brute_force(t.rows, t.ids, [&](const Row& r) {
                    return distance(metric, t.rows[row].vec, r.vec);
                  }, 15));
      expect_same(hits_of(*got), hits_of(*exact), 1e-6);
    }
  }
}

// A filter only removes rows: each row it keeps has the distance the unfiltered search gives it,
// bit for bit, and the rows kept are the nearest passing ones. Flat and scalar-quantized
// partitions score only the passing rows; product-quantized ones score every row at once.
TEST(IndexedSearch, FilterNeverChangesARowsDistance) {
  for (const std::string type : {"IVF_FLAT", "IVF_SQ", "IVF_PQ"}) {
    SCOPED_TRACE(type);
    auto t = indexed_table("same_distance_" + type, type, DistanceType::kL2);
    const auto q = f32(t.rows[77].vec);
    auto all = nearest(t.ds, "vec", q, t.rows.size(), all_partitions);
    ASSERT_TRUE(all) << all.error().to_string();
    std::map<uint64_t, double> unfiltered;
    for (const auto& [d, row] : hits_of(*all)) unfiltered[row] = d;
    ASSERT_EQ(unfiltered.size(), t.rows.size());
    std::map<uint64_t, int64_t> id_of;
    for (size_t i = 0; i < t.rows.size(); ++i) id_of[t.ids[i]] = t.rows[i].id;
    auto got = nearest(t.ds, "vec", q, 50, [](ScanRequest& r) {
      all_partitions(r);
      r.filter = "id % 3 = 1";
      r.prefilter = true;
    });
    ASSERT_TRUE(got) << got.error().to_string();
    const Hits hits = hits_of(*got);
    ASSERT_EQ(hits.size(), 50u);
    std::set<uint64_t> kept;
    for (const auto& [d, row] : hits) {
      EXPECT_EQ(id_of[row] % 3, 1) << row;
      EXPECT_EQ(d, unfiltered[row]) << row;
      kept.insert(row);
    }
    for (const auto& [row, d] : unfiltered) {
      if (id_of[row] % 3 == 1 && !kept.count(row)) {
        EXPECT_GE(d, hits.back().first) << row;
      }
    }
  }
}

TEST(IndexedSearch, RefineGivesExactDistances) {
  auto t = indexed_table("pq_refine", "IVF_PQ", DistanceType::kL2);
  const std::vector<float> q = t.rows[50].vec;
  auto got = nearest(t.ds, "vec", f32(q), 10, [](ScanRequest& r) {
    all_partitions(r);
    r.nearest->refine_factor = 5;
  });
  ASSERT_TRUE(got) << got.error().to_string();
  for (const auto& [d, id] : hits_of(*got)) {
    const auto it = std::find(t.ids.begin(), t.ids.end(), id);
    ASSERT_NE(it, t.ids.end());
    const double want = distance(DistanceType::kL2, q, t.rows[static_cast<size_t>(it - t.ids.begin())].vec);
    EXPECT_NEAR(d, want, 1e-6 * std::max(1.0, want));
  }
  auto zero = nearest(t.ds, "vec", f32(q), 10, [](ScanRequest& r) { r.nearest->refine_factor = 0; });
  ASSERT_FALSE(zero);
  EXPECT_NE(zero.error().to_string().find("Refine factor cannot be zero"), std::string::npos);
  // The exact path takes a zero refine factor.
  EXPECT_TRUE(nearest(t.ds, "vec", f32(q), 10, [](ScanRequest& r) {
    r.nearest->refine_factor = 0;
    r.nearest->use_index = false;
  }));
}

// The rows in fragments of `fragment_rows`, under an IVF_PQ index of 4 partitions.
Result<std::shared_ptr<Dataset>> pq_table(const std::string& name, const std::vector<Row>& rows,
                                          uint64_t fragment_rows, bool stable_row_ids = false) {
  TRY_ASSIGN(auto created, testing::create_table((root().path() / name).string(),
                                                 {rows_batch(rows)}, fragment_rows,
                                                 Session::make_default(), stable_row_ids));
  testing::VectorIndexSpec spec;
  spec.type = "IVF_PQ";
  spec.num_partitions = 4;
  spec.pq_sub_vectors = 4;
  return testing::create_vector_index(created, "vec", "vec_idx", spec);
}

// Refined answers are the search's k x refine candidates re-ranked by the exact distances of
// their stored vectors, over fragments of 1,000 rows with rows deleted in two of them. The
// first cases take few rows of each fragment, which are read one by one; the larger ones make
// the fragments' whole vector columns kept, and the later small ones copy rows from those.
TEST(IndexedSearch, RefineReRanksTheCandidatesByTheirStoredVectors) {
  const auto rows = make_rows(3000, 23);
  auto indexed = pq_table("refine_rerank", rows, 1000);
  ASSERT_TRUE(indexed) << indexed.error().to_string();
  std::shared_ptr<Dataset> ds = *indexed;
  const std::vector<uint64_t> all_ids = row_ids_of(ds);
  ASSERT_EQ(all_ids.size(), rows.size());
  // Every 7th row of fragment 0 and every 5th of fragment 2, row 3 (and so its nearest copy)
  // among them.
  std::set<uint64_t> deleted;
  for (uint64_t frag : {0u, 2u}) {
    std::vector<uint32_t> offsets;
    for (uint32_t o = frag == 0 ? 3 : 0; o < 1000; o += frag == 0 ? 7 : 5) offsets.push_back(o);
    for (uint32_t o : offsets) deleted.insert((frag << 32) | o);
    auto next = testing::delete_offsets(ds, frag, offsets);
    ASSERT_TRUE(next) << next.error().to_string();
    ds = *next;
  }
  std::map<uint64_t, const Row*> row_of;
  for (size_t i = 0; i < rows.size(); ++i) row_of[all_ids[i]] = &rows[i];
  auto every_partition = [](ScanRequest& r) {
    r.nearest->minimum_nprobes = 4;
    r.nearest->maximum_nprobes = 4;
  };
  struct Case {
    size_t query_row, k;
    uint32_t refine;
  };
  const std::vector<Case> cases = {
      {3, 5, 1}, {1210, 4, 2}, {2500, 10, 30}, {3, 10, 40}, {777, 3, 2}, {3, 10, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << c.query_row << " k " << c.k << " refine "
                                      << c.refine);
    const std::vector<float>& q = rows[c.query_row].vec;
    auto candidates = nearest(ds, "vec", f32(q), c.k * c.refine, every_partition);
    ASSERT_TRUE(candidates) << candidates.error().to_string();
    Hits want;
    for (const auto& [d, id] : hits_of(*candidates)) {
      ASSERT_FALSE(deleted.contains(id)) << id;
      want.emplace_back(distance(DistanceType::kL2, q, row_of.at(id)->vec), id);
    }
    std::sort(want.begin(), want.end());
    if (want.size() > c.k) want.resize(c.k);
    auto got = nearest(ds, "vec", f32(q), c.k, [&](ScanRequest& r) {
      every_partition(r);
      r.nearest->refine_factor = c.refine;
    });
    ASSERT_TRUE(got) << got.error().to_string();
    expect_same(hits_of(*got), want, 1e-5);
  }
}

// A refine scores its candidates from vectors taken for it or, once their fragments keep the
// vector column whole, in place: the same rows at the same distances, bit for bit, either way.
// The vector column asked for comes back as stored, and a version with one more deleted row
// over the same data files leaves that row out. Rows are named by address, and by stable row id.
void refine_in_place_case(bool stable_row_ids) {
  const auto rows = make_rows(6000, 41);
  auto indexed = pq_table(stable_row_ids ? "refine_in_place_stable" : "refine_in_place", rows, 3000,
                          stable_row_ids);
  ASSERT_TRUE(indexed) << indexed.error().to_string();
  std::shared_ptr<Dataset> ds = *indexed;
  const std::vector<uint64_t> all_ids = row_ids_of(ds);
  std::map<uint64_t, const Row*> row_of;
  for (size_t i = 0; i < rows.size(); ++i) row_of[all_ids[i]] = &rows[i];
  const std::vector<float>& q = rows[1234].vec;
  auto refined = [&](const std::shared_ptr<Dataset>& d, size_t k, uint32_t refine) {
    return nearest(d, "vec", f32(q), k, [&](ScanRequest& r) {
      r.columns = {"id", "vec"};
      r.nearest->minimum_nprobes = 4;
      r.nearest->maximum_nprobes = 4;
      r.nearest->refine_factor = refine;
    });
  };
  auto check_vectors = [&](const arrow::RecordBatch& b) {
    const auto& vec = b.column_by_name("vec")->as<arrow::FixedSizeListArray>();
    const auto& id = b.column_by_name("id")->as<arrow::Int64Array>();
    const auto& row_id = b.column_by_name("_rowid")->as<arrow::UInt64Array>();
    const auto values = vec.values()->as<arrow::Float32Array>().values();
    for (int64_t i = 0; i < b.num_rows(); ++i) {
      const Row& row = *row_of.at(row_id.value(i));
      EXPECT_EQ(id.value(i), row.id);
      const auto at = static_cast<size_t>((vec.offset() + i) * kDim);
      EXPECT_EQ(std::vector<float>(values.begin() + static_cast<long>(at),
                                   values.begin() + static_cast<long>(at + kDim)),
                row.vec);
    }
  };
  // 30 candidates: 30 x 64 rows fall short of a fragment's 3,000, so these are taken one by one.
  auto taken = refined(ds, 10, 3);
  ASSERT_TRUE(taken) << taken.error().to_string();
  ASSERT_EQ(taken->num_rows(), 10);
  check_vectors(*taken);
  // 4,000 candidates make both fragments keep their vector column whole.
  auto wide = refined(ds, 100, 40);
  ASSERT_TRUE(wide) << wide.error().to_string();
  check_vectors(*wide);
  auto in_place = refined(ds, 10, 3);
  ASSERT_TRUE(in_place) << in_place.error().to_string();
  EXPECT_EQ(hits_of(*in_place), hits_of(*taken));
  check_vectors(*in_place);

  // The nearest row deleted: the newer version answers without it, and with the other nine
  // at their distances (a further candidate may rank among them).
  const uint64_t gone = hits_of(*in_place).front().second;
  // Rows were written in order: the row's address is its position's.
  const auto position = static_cast<uint64_t>(row_of.at(gone) - rows.data());
  auto next = testing::delete_offsets(ds, position / 3000, {static_cast<uint32_t>(position % 3000)});
  ASSERT_TRUE(next) << next.error().to_string();
  auto after = refined(*next, 10, 3);
  ASSERT_TRUE(after) << after.error().to_string();
  const Hits now = hits_of(*after);
  ASSERT_EQ(now.size(), 10u);
  for (const auto& hit : hits_of(*in_place)) {
    const bool found = std::find(now.begin(), now.end(), hit) != now.end();
    EXPECT_EQ(found, hit.second != gone) << hit.second;
  }
  check_vectors(*after);
  // The older version still answers with the row.
  auto before = refined(ds, 10, 3);
  ASSERT_TRUE(before) << before.error().to_string();
  EXPECT_EQ(hits_of(*before), hits_of(*taken));
}

TEST(IndexedSearch, RefineScoresInPlaceAsItScoresTakenVectors) {
  for (bool stable : {false, true}) {
    SCOPED_TRACE(stable ? "stable row ids" : "row addresses");
    refine_in_place_case(stable);
  }
}

// Each answer's _rowaddr is the address of the row it came from (as a plain read gives it), and
// its _rowid that row's id, over fragments of 1,000 rows so that a stable row id differs from
// its row's address: searched exactly, through an IVF_PQ index, and through the index with a
// fragment appended after it (searched exactly beside the index); _rowid asked or not, a filter
// before or after the search, refine, and _rowaddr named as an output column.
TEST(IndexedSearch, RowAddressIsTheAddressOfTheRowAnswered) {
  const auto rows = make_rows(3000, 53);
  const std::vector<float> q = rows[1777].vec;
  std::vector<Row> extra = make_rows(200, 59, 10000);
  extra[7].vec = q;  // an appended row among the nearest
  struct Table {
    std::string name;
    bool stable, indexed, appended;
  };
  const std::vector<Table> tables = {
      {"rowaddr_exact", false, false, false},    {"rowaddr_exact_stable", true, false, false},
      {"rowaddr_indexed", false, true, false},   {"rowaddr_indexed_stable", true, true, false},
      {"rowaddr_appended", false, true, true},   {"rowaddr_appended_stable", true, true, true},
  };
  struct Case {
    std::string what;
    bool with_row_id;
    std::optional<std::string> filter;
    bool prefilter;
    std::optional<uint32_t> refine;
    bool as_column;
  };
  const std::vector<Case> cases = {
      {"alone", false, {}, false, {}, false},
      {"with _rowid", true, {}, false, {}, false},
      {"prefilter", false, "id % 3 = 1", true, {}, false},
      {"prefilter with _rowid", true, "id % 3 = 1", true, {}, false},
      {"postfilter", false, "id % 3 = 1", false, {}, false},
      {"refine", false, {}, false, 4u, false},
      {"refine, prefilter, _rowid", true, "id % 3 = 1", true, 4u, false},
      {"named column", false, {}, false, {}, true},
      {"named column, refine, _rowid", true, {}, false, 4u, true},
  };
  for (const auto& table : tables) {
    SCOPED_TRACE(table.name);
    Result<std::shared_ptr<Dataset>> made =
        table.indexed ? pq_table(table.name, rows, 1000, table.stable)
                      : testing::create_table((root().path() / table.name).string(),
                                              {rows_batch(rows)}, 1000, Session::make_default(),
                                              table.stable);
    ASSERT_TRUE(made) << made.error().to_string();
    std::shared_ptr<Dataset> ds = *made;
    if (table.appended) {
      auto appended = testing::append_table(ds, {rows_batch(extra)}, 100);
      ASSERT_TRUE(appended) << appended.error().to_string();
      ds = *appended;
    }
    auto truth = ds->read_all({"id"}, {.with_row_id = true, .with_row_address = true});
    ASSERT_TRUE(truth) << truth.error().to_string();
    std::map<uint64_t, int64_t> id_at;      // row address -> id
    std::map<uint64_t, uint64_t> row_id_at;  // row address -> row id
    {
      const auto& id = truth->column_by_name("id")->as<arrow::Int64Array>();
      const auto& rid = truth->column_by_name("_rowid")->as<arrow::UInt64Array>();
      const auto& addr = truth->column_by_name("_rowaddr")->as<arrow::UInt64Array>();
      size_t differ = 0;
      for (int64_t i = 0; i < truth->num_rows(); ++i) {
        id_at[addr.value(i)] = id.value(i);
        row_id_at[addr.value(i)] = rid.value(i);
        differ += rid.value(i) != addr.value(i);
      }
      EXPECT_EQ(differ > 0, table.stable);
    }
    {
      // The exact search carries the address its scan read; an index's answers get it from
      // their row ids.
      ScanRequest req;
      req.columns = {"id"};
      req.with_row_address = true;
      ASSERT_TRUE(set_vector_query(req, *ds, "vec", f32(q), 10));
      auto plan = plan_scan(ds, req);
      ASSERT_TRUE(plan) << plan.error().to_string();
      const std::string text =
          query::exec::display_plan(**plan, query::exec::DisplayFormatType::kDefault);
      EXPECT_EQ(text.find("AddRowAddrExec") != std::string::npos, table.indexed) << text;
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      auto got = nearest(ds, "vec", f32(q), 10, [&](ScanRequest& r) {
        r.with_row_id = c.with_row_id;
        if (c.as_column) {
          r.columns = {"_rowaddr", "id"};
        } else {
          r.with_row_address = true;
        }
        if (c.filter) r.filter = *c.filter;
        r.prefilter = c.prefilter;
        r.nearest->minimum_nprobes = 4;
        r.nearest->refine_factor = c.refine;
      });
      ASSERT_TRUE(got) << got.error().to_string();
      ASSERT_GT(got->num_rows(), 0);
      EXPECT_EQ(got->schema()->find_field("_rowid") != nullptr, c.with_row_id);
      const auto* addr_field = got->schema()->find_field("_rowaddr");
      ASSERT_NE(addr_field, nullptr);
      EXPECT_EQ(addr_field->type().id(), arrow::TypeId::kUInt64);
      EXPECT_EQ(got->schema()->field(c.as_column ? 0 : got->schema()->num_fields() - 1).name(),
                "_rowaddr");
      const auto& addr = got->column_by_name("_rowaddr")->as<arrow::UInt64Array>();
      const auto& id = got->column_by_name("id")->as<arrow::Int64Array>();
      for (int64_t i = 0; i < got->num_rows(); ++i) {
        const auto at = id_at.find(addr.value(i));
        ASSERT_NE(at, id_at.end()) << "no row at address " << addr.value(i);
        EXPECT_EQ(at->second, id.value(i)) << "position " << i;
        if (c.filter) {
          EXPECT_EQ(id.value(i) % 3, 1) << "position " << i;
        }
        if (c.with_row_id) {
          EXPECT_EQ(got->column_by_name("_rowid")->as<arrow::UInt64Array>().value(i),
                    row_id_at.at(addr.value(i)))
              << "position " << i;
        }
      }
      if (table.appended && !c.filter) {
        bool appended_row = false;
        for (int64_t i = 0; i < got->num_rows(); ++i) appended_row |= id.value(i) == 10007;
        EXPECT_TRUE(appended_row);
      }
    }
  }
}

// Takes of a vector column alone, or of a number column alone, return the rows as written
// whether they are read one by one or copied from the kept whole column: in request order,
// repeats kept, deleted rows left out, and a version with more deletions over the same data
// files sees its own deletions.
TEST(KeptVectorColumn, TakesEqualTheRowsAsWrittenOnEveryVersion) {
  const auto rows = make_rows(1000, 31);
  auto created = testing::create_table((root().path() / "kept_column").string(),
                                       {rows_batch(rows)}, 1000, Session::make_default());
  ASSERT_TRUE(created) << created.error().to_string();
  std::shared_ptr<Dataset> ds = *created;
  auto v1 = testing::delete_offsets(ds, 0, {5, 100});
  ASSERT_TRUE(v1) << v1.error().to_string();
  auto v2 = testing::delete_offsets(*v1, 0, {7});
  ASSERT_TRUE(v2) << v2.error().to_string();
  struct Case {
    int version;  // 1 or 2
    std::vector<uint32_t> offsets;
    std::vector<uint32_t> want;  // rows of the table as written
  };
  // The first take (2 rows of 1,000) is read row by row; the second (20 more) tips the balance,
  // so the rest copy from the kept column.
  const std::vector<Case> cases = {
      {1, {1, 7}, {1, 7}},
      {1, {999, 0, 5, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23},
       {999, 0, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}},
      {1, {7, 7, 3, 999}, {7, 7, 3, 999}},
      {1, {100, 101}, {101}},
      {2, {7, 1, 7, 2}, {1, 2}},
      {2, {998, 1, 1}, {998, 1, 1}},
  };
  for (const std::string column : {"vec", "id"}) {
    SCOPED_TRACE(column);
    Schema projection;
    for (const auto& f : ds->manifest().schema.fields) {
      if (f.name == column) projection.fields.push_back(f);
    }
    ASSERT_EQ(projection.fields.size(), 1u);
    std::shared_ptr<const take::FragmentTaker> takers[3];
    for (int v : {1, 2}) {
      const auto& version = v == 1 ? *v1 : *v2;
      auto taker =
          take::FragmentTaker::open(*version, version->manifest().fragments->at(0), projection, {});
      ASSERT_TRUE(taker) << taker.error().to_string();
      takers[v] = *taker;
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << "version " << c.version << " "
                                        << ::testing::PrintToString(c.offsets));
      auto got = takers[c.version]->take_offsets(c.offsets);
      ASSERT_TRUE(got) << got.error().to_string();
      ASSERT_EQ(got->num_rows(), static_cast<int64_t>(c.want.size()));
      if (column == "id") {
        const auto& id = got->column(0)->as<arrow::Int64Array>();
        for (size_t i = 0; i < c.want.size(); ++i) {
          EXPECT_EQ(id.value(static_cast<int64_t>(i)), rows[c.want[i]].id) << "position " << i;
        }
        continue;
      }
      const auto& vec = got->column(0)->as<arrow::FixedSizeListArray>();
      const auto values = vec.values()->as<arrow::Float32Array>().values();
      for (size_t i = 0; i < c.want.size(); ++i) {
        const auto start = static_cast<size_t>(vec.offset() + static_cast<int64_t>(i)) * kDim;
        const std::vector<float> row(values.begin() + static_cast<long>(start),
                                     values.begin() + static_cast<long>(start + kDim));
        EXPECT_EQ(row, rows[c.want[i]].vec) << "position " << i;
      }
    }
  }
}

TEST(IndexedSearch, DeletedRowsNeverComeBack) {
  for (const std::string type : {"IVF_FLAT", "IVF_PQ", "IVF_SQ", "IVF_HNSW_FLAT"}) {
    SCOPED_TRACE(type);
    auto t = indexed_table("del_" + type, type, DistanceType::kL2);
    const uint64_t before = t.ds->version();
    const std::vector<float> q = t.rows[3].vec;  // row 3 is the true nearest (with its copies)
    std::set<uint64_t> deleted;
    auto ds = t.ds;
    for (uint64_t frag = 0; frag < 6; ++frag) {
      std::vector<uint32_t> offsets;
      for (uint32_t o = 0; o < 100; o += 10) offsets.push_back(o + (frag == 0 ? 3 : 0));
      for (uint32_t o : offsets) deleted.insert((frag << 32) | o);
      auto next = testing::delete_offsets(ds, frag, offsets);
      ASSERT_TRUE(next) << next.error().to_string();
      ds = *next;
    }
    ASSERT_TRUE(deleted.contains(3));
    for (bool filtered : {false, true}) {
      auto got = nearest(ds, "vec", f32(q), 20, [&](ScanRequest& r) {
        all_partitions(r);
        if (filtered) {
          r.filter = "id >= 0";
          r.prefilter = true;
        }
      });
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(got->num_rows(), 20);
      for (const auto& [d, id] : hits_of(*got)) EXPECT_FALSE(deleted.contains(id)) << id;
    }
    // The earlier version still has them. Row 3 has 23 copies at distance 0: ask for all 24, since
    // a graph search need not break the ties by row id as the exact search does.
    auto old = ds->checkout_version(before);
    ASSERT_TRUE(old);
    auto got = nearest(*old, "vec", f32(q), 30, all_partitions);
    ASSERT_TRUE(got) << got.error().to_string();
    const Hits old_hits = hits_of(*got);
    size_t back = 0;
    for (const auto& [d, id] : old_hits) back += deleted.contains(id);
    EXPECT_GT(back, 0u);
    EXPECT_TRUE(std::any_of(old_hits.begin(), old_hits.end(),
                            [](const auto& h) { return h.second == 3u; }));
  }
}

TEST(IndexedSearch, AppendedRowsAreSearchedExactly) {
  auto t = indexed_table("append", "IVF_PQ", DistanceType::kL2);
  std::vector<Row> extra = make_rows(30, 99, 10000);
  std::vector<float> q(kDim, 9.0f);
  extra[5].vec = q;  // the true nearest, only in the appended fragment
  auto ds = testing::append_table(t.ds, {rows_batch(extra)}, 100);
  ASSERT_TRUE(ds) << ds.error().to_string();
  auto got = nearest(*ds, "vec", f32(q), 3);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->column_by_name("id")->as<arrow::Int64Array>().value(0), 10005);
  EXPECT_EQ(hits_of(*got).front().first, 0.0);
  // The index alone does not see it.
  auto fast = nearest(*ds, "vec", f32(q), 3, [](ScanRequest& r) { r.fast_search = true; });
  ASSERT_TRUE(fast) << fast.error().to_string();
  const auto& ids = fast->column_by_name("id")->as<arrow::Int64Array>();
  for (int64_t i = 0; i < fast->num_rows(); ++i) EXPECT_LT(ids.value(i), 10000);
  // An explicit fragment list restricts both sides.
  auto first_fragment = std::vector<table::Fragment>{(*(*ds)->manifest().fragments)[0]};
  auto restricted = nearest(*ds, "vec", f32(q), 5, [&](ScanRequest& r) {
    r.prefilter = true;
    r.fragments = first_fragment;
  });
  ASSERT_TRUE(restricted) << restricted.error().to_string();
  EXPECT_EQ(restricted->num_rows(), 5);
  for (const auto& [d, id] : hits_of(*restricted)) EXPECT_EQ(id >> 32, first_fragment[0].id);
}

TEST(IndexedSearch, PrefiltersThroughScalarIndexAndPlainFilter) {
  auto t = indexed_table("prefilter", "IVF_FLAT", DistanceType::kL2, 1000);
  auto with_btree = testing::create_scalar_index(t.ds, "id", "btree", "id_idx");
  ASSERT_TRUE(with_btree) << with_btree.error().to_string();
  const std::vector<float> q = t.rows[17].vec;
  auto dist = [&](const Row& r) { return distance(DistanceType::kL2, q, r.vec); };
  // 0.1 %, 1 %, 10 % and 50 % of the rows; the scalar index answers "id < n", the modulus needs
  // the plain filter.
  struct Case {
    std::string filter;
    std::function<bool(const Row&)> pass;
  };
  const std::vector<Case> cases = {
      {"id < 1", [](const Row& r) { return r.id < 1; }},
      {"id < 10", [](const Row& r) { return r.id < 10; }},
      {"id < 100", [](const Row& r) { return r.id < 100; }},
      {"id < 500", [](const Row& r) { return r.id < 500; }},
      {"id % 1000 = 7", [](const Row& r) { return r.id % 1000 == 7; }},
      {"id % 100 = 7", [](const Row& r) { return r.id % 100 == 7; }},
      {"id % 10 = 7", [](const Row& r) { return r.id % 10 == 7; }},
      {"id % 2 = 1", [](const Row& r) { return r.id % 2 == 1; }},
  };
  for (const auto& ds : {t.ds, *with_btree}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.filter);
      auto got = nearest(ds, "vec", f32(q), 10, [&](ScanRequest& r) {
        all_partitions(r);
        r.filter = c.filter;
        r.prefilter = true;
      });
      ASSERT_TRUE(got) << got.error().to_string();
      expect_same(hits_of(*got), brute_force(t.rows, t.ids, dist, 10, c.pass));
    }
  }
}

// A filter's scalar-index answer is kept with the version it was found for: between appends,
// deletes, updates, a compaction and checkouts, every query (each asked twice, the second from
// what the first kept) equals the exact search and the same filter given parsed, which is never
// kept, and every row returned passes it.
TEST(IndexedSearch, KeptIndexAnswersServeOnlyTheirVersionAndFilter) {
  auto t = indexed_table("kept_prefilter", "IVF_FLAT", DistanceType::kL2, 600);
  auto with_btree = testing::create_scalar_index(t.ds, "id", "btree", "id_idx");
  ASSERT_TRUE(with_btree) << with_btree.error().to_string();
  const auto q = f32(t.rows[17].vec);
  struct Filter {
    std::string text;
    std::function<bool(int64_t)> pass;
  };
  const std::vector<Filter> filters = {
      {"id < 40", [](int64_t id) { return id < 40; }},
      {"id < 41", [](int64_t id) { return id < 41; }},
      {"id >= 40 AND id < 80", [](int64_t id) { return id >= 40 && id < 80; }},
  };
  auto check = [&](const std::shared_ptr<Dataset>& ds) {
    for (int round = 0; round < 2; ++round) {
      for (const auto& f : filters) {
        SCOPED_TRACE(f.text + (round ? " (again)" : ""));
        auto got = nearest(ds, "vec", q, 10, [&](ScanRequest& r) {
          all_partitions(r);
          r.filter = f.text;
          r.prefilter = true;
        });
        ASSERT_TRUE(got) << got.error().to_string();
        auto exact = nearest(ds, "vec", q, 10, [&](ScanRequest& r) {
          r.filter = f.text;
          r.prefilter = true;
          r.nearest->use_index = false;
        });
        ASSERT_TRUE(exact) << exact.error().to_string();
        auto schema = filter_schema(*ds);
        ASSERT_TRUE(schema) << schema.error().to_string();
        auto parsed_filter = filter_to_expression(f.text, *schema);
        ASSERT_TRUE(parsed_filter) << parsed_filter.error().to_string();
        auto parsed = nearest(ds, "vec", q, 10, [&](ScanRequest& r) {
          all_partitions(r);
          r.filter_expr = *parsed_filter;
          r.prefilter = true;
        });
        ASSERT_TRUE(parsed) << parsed.error().to_string();
        expect_same(hits_of(*got), hits_of(*exact), 1e-6);
        expect_same(hits_of(*got), hits_of(*parsed), 0);
        EXPECT_EQ(got->num_rows(), 10);
        const auto& ids = got->column_by_name("id")->as<arrow::Int64Array>();
        for (int64_t i = 0; i < got->num_rows(); ++i) EXPECT_TRUE(f.pass(ids.value(i))) << ids.value(i);
      }
    }
  };
  struct Step {
    std::string what;
    std::function<Result<std::shared_ptr<Dataset>>(const std::shared_ptr<Dataset>&)> change;
  };
  const std::vector<Step> steps = {
      {"append rows that pass the filters",
       [](const std::shared_ptr<Dataset>& ds) {
         return testing::append_table(ds, {rows_batch(make_rows(30, 5, 20))}, 100);
       }},
      {"delete passing rows",
       [](const std::shared_ptr<Dataset>& ds) -> Result<std::shared_ptr<Dataset>> {
         TRY_ASSIGN(auto out, delete_rows(ds, "id = 3 OR id = 17 OR id = 45 OR id = 52"));
         return out.new_dataset;
       }},
      {"update rows into and out of the filters",
       [](const std::shared_ptr<Dataset>& ds) -> Result<std::shared_ptr<Dataset>> {
         TRY_ASSIGN(auto out_of, plan_update(*ds, "id = 10 OR id = 60", {{"id", "id + 1000"}}));
         TRY_ASSIGN(auto first, update_rows(ds, std::move(out_of)));
         TRY_ASSIGN(auto into, plan_update(*first.new_dataset, "id = 301", {{"id", "40"}}));
         TRY_ASSIGN(auto second, update_rows(first.new_dataset, std::move(into)));
         return second.new_dataset;
       }},
      {"compaction",
       [](const std::shared_ptr<Dataset>& ds) -> Result<std::shared_ptr<Dataset>> {
         std::shared_ptr<Dataset> compacted = ds;
         TRY(optimize::compact_dataset(compacted, optimize::CompactionSettings{}));
         return compacted;
       }},
  };
  std::vector<std::shared_ptr<Dataset>> versions = {*with_btree};
  check(versions.back());
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    auto next = step.change(versions.back());
    ASSERT_TRUE(next) << next.error().to_string();
    ASSERT_GT((*next)->version(), versions.back()->version());
    check(*next);
    // The version before still answers as it did.
    check(versions.back());
    versions.push_back(*next);
  }
  // Every earlier version, checked out again from the latest.
  for (const auto& v : versions) {
    SCOPED_TRACE("checkout of version " + std::to_string(v->version()));
    auto old = versions.back()->checkout_version(v->version());
    ASSERT_TRUE(old) << old.error().to_string();
    check(*old);
  }
}

TEST(IndexedSearch, PlanShowsTheIndexNodes) {
  auto t = indexed_table("plan", "IVF_FLAT", DistanceType::kL2);
  ScanRequest req;
  ASSERT_TRUE(set_vector_query(req, *t.ds, "vec", f32(t.rows[0].vec), 10));
  req.nearest->refine_factor = 2;
  auto plan = plan_scan(t.ds, req);
  ASSERT_TRUE(plan) << plan.error().to_string();
  const std::string text = query::exec::display_plan(**plan, query::exec::DisplayFormatType::kDefault);
  EXPECT_NE(text.find("ANNSubIndex: name=vec_idx, k=20, deltas=1, metric=L2"), std::string::npos)
      << text;
  EXPECT_NE(text.find("ANNIvfPartition: uuid="), std::string::npos) << text;
  EXPECT_NE(text.find("minimum_nprobes=1, maximum_nprobes=None, deltas=1"), std::string::npos)
      << text;
  EXPECT_NE(text.find("KNNVectorDistance: metric=l2"), std::string::npos) << text;
}

// The output columns are taken over the search's rows gathered into the scan's batch size: the
// environment's, else the request's, else 8192 on a local store; with nothing to take there is
// neither a take nor a gathering node.
TEST(IndexedSearch, OutputTakeGathersRowsIntoScanBatches) {
  auto t = indexed_table("coalesce", "IVF_FLAT", DistanceType::kL2, 200);
  auto text_of = [&](const std::vector<std::string>& columns, std::optional<uint32_t> batch) {
    ScanRequest req;
    req.columns = columns;
    req.batch_size = batch;
    EXPECT_TRUE(set_vector_query(req, *t.ds, "vec", f32(t.rows[0].vec), 10));
    auto plan = plan_scan(t.ds, req);
    EXPECT_TRUE(plan) << plan.error().to_string();
    return query::exec::display_plan(**plan, query::exec::DisplayFormatType::kDefault);
  };
  auto gathered_under_take = [](const std::string& text, const std::string& size) {
    const auto take = text.find("Take");
    const auto coalesce = text.find("CoalesceBatchesExec: target_batch_size=" + size + "\n");
    return take != std::string::npos && coalesce != std::string::npos && take < coalesce;
  };
  std::string text = text_of({"id"}, std::nullopt);
  EXPECT_TRUE(gathered_under_take(text, "8192")) << text;
  text = text_of({"id"}, 100);
  EXPECT_TRUE(gathered_under_take(text, "100")) << text;
  ::setenv("TORVO_DEFAULT_BATCH_SIZE", "77", 1);
  text = text_of({"id"}, 100);
  ::unsetenv("TORVO_DEFAULT_BATCH_SIZE");
  EXPECT_TRUE(gathered_under_take(text, "77")) << text;
  text = text_of({"_distance"}, std::nullopt);
  EXPECT_EQ(text.find("CoalesceBatchesExec"), std::string::npos) << text;
  EXPECT_EQ(text.find("Take"), std::string::npos) << text;
}

TEST(IndexedSearch, QueriesDuringAppendsAndDeletesMatchTheirSnapshot) {
  auto t = indexed_table("concurrent", "IVF_FLAT", DistanceType::kL2, 300);
  const std::vector<float> q = t.rows[3].vec;
  std::vector<std::shared_ptr<Dataset>> versions{t.ds};
  std::thread writer([&] {
    auto ds = t.ds;
    for (int i = 0; i < 3; ++i) {
      auto appended = testing::append_table(ds, {rows_batch(make_rows(50, 200 + i, 5000 + 100 * i))}, 100);
      if (!appended) return;
      auto deleted = testing::delete_offsets(*appended, static_cast<uint64_t>(i), {3, 4, 5});
      if (!deleted) return;
      ds = *deleted;
    }
  });
  std::vector<std::pair<std::shared_ptr<Dataset>, Hits>> answers;
  for (int i = 0; i < 6; ++i) {
    auto latest = t.ds->checkout_latest();
    ASSERT_TRUE(latest);
    auto got = nearest(*latest, "vec", f32(q), 10, all_partitions);
    ASSERT_TRUE(got) << got.error().to_string();
    answers.emplace_back(*latest, hits_of(*got));
  }
  writer.join();
  for (const auto& [ds, hits] : answers) {
    auto exact = nearest(ds, "vec", f32(q), 10, [](ScanRequest& r) { r.nearest->use_index = false; });
    ASSERT_TRUE(exact) << exact.error().to_string();
    expect_same(hits, hits_of(*exact), 1e-6);
  }
}

TEST(IndexedSearch, PlannerLosesNoRecallAgainstTheIndexItself) {
  auto t = indexed_table("direct", "IVF_PQ", DistanceType::kL2, 800);
  auto indices = commit::load_indices(*t.ds);
  ASSERT_TRUE(indices && !(*indices)->empty());
  auto ivf = dsindex::open_vector_index_by_uuid(*t.ds, "vec",
                                                table::uuid_to_string((*indices)->front().uuid),
                                                nullptr);
  ASSERT_TRUE(ivf) << ivf.error().to_string();
  for (size_t row : {1, 200, 555}) {
    const std::vector<float> q = t.rows[row].vec;
    index::VectorQuery direct;
    direct.key = f32(q);
    direct.k = 10;
    direct.maximum_nprobes = 2;
    auto ranked = (*ivf)->find_partitions(direct);
    ASSERT_TRUE(ranked);
    Hits all;
    index::NoPrefilter none;
    for (size_t p = 0; p < ranked->first.size(); ++p) {
      direct.dist_q_c = ranked->second[p];
      auto b = (*ivf)->search_in_partition(ranked->first[p], direct, none, nullptr);
      ASSERT_TRUE(b);
      for (auto& h : hits_of(*b)) all.push_back(h);
    }
    std::sort(all.begin(), all.end());
    all.resize(std::min<size_t>(10, all.size()));
    auto planned = nearest(t.ds, "vec", f32(q), 10, [](ScanRequest& r) {
      r.nearest->minimum_nprobes = 2;
      r.nearest->maximum_nprobes = 2;
    });
    ASSERT_TRUE(planned) << planned.error().to_string();
    auto truth = brute_force(t.rows, t.ids, [&](const Row& r) {
      return distance(DistanceType::kL2, q, r.vec);
    }, 10);
    auto found = [&](const Hits& hits) {
      std::set<uint64_t> want;
      for (const auto& h : truth) want.insert(h.second);
      size_t n = 0;
      for (const auto& h : hits) n += want.count(h.second);
      return n;
    };
    EXPECT_GE(found(hits_of(*planned)), found(all));
  }
}

// The scan searches a query's partitions on several threads at once, each passing over the rows
// that cannot beat the nearest found so far by the others. Its answer must be the one heap's over
// the same partitions searched in turn, row for row and bit for bit, whichever search finishes
// first. Whole-number vectors make many rows of different partitions tie at the k-th distance, so
// a tie decided by arrival order rather than by row id shows.
TEST(IndexedSearch, PartitionsSearchedAtOnceAnswerAsOneHeapInTurnTiesIncluded) {
  auto rows = make_rows(900, 5);
  for (auto& r : rows) {
    for (float& x : r.vec) x = std::round(x);
  }
  struct Case {
    std::string type;
    DistanceType metric;
    bool filtered;  // rows with id % 3 == 1 only
  };
  const std::vector<Case> cases = {
      {"IVF_FLAT", DistanceType::kL2, false}, {"IVF_FLAT", DistanceType::kDot, false},
      {"IVF_FLAT", DistanceType::kL2, true},  {"IVF_PQ", DistanceType::kL2, false},
      {"IVF_PQ", DistanceType::kL2, true},    {"IVF_SQ", DistanceType::kL2, false},
      {"IVF_HNSW_FLAT", DistanceType::kL2, false}};
  for (const Case& c : cases) {
    const std::string name = "at_once_" + c.type + "_" + std::string(linalg::to_string(c.metric)) +
                             (c.filtered ? "_filtered" : "");
    SCOPED_TRACE(name);
    auto ds = make_table(name, rows);
    testing::VectorIndexSpec spec;
    spec.type = c.type;
    spec.distance = c.metric;
    spec.num_partitions = 6;
    spec.pq_sub_vectors = 4;
    auto indexed = testing::create_vector_index(ds, "vec", "vec_idx", spec);
    ASSERT_TRUE(indexed) << indexed.error().to_string();
    ds = *indexed;
    const auto ids = row_ids_of(ds);
    auto indices = commit::load_indices(*ds);
    ASSERT_TRUE(indices && !(*indices)->empty());
    auto ivf = dsindex::open_vector_index_by_uuid(
        *ds, "vec", table::uuid_to_string((*indices)->front().uuid), nullptr);
    ASSERT_TRUE(ivf) << ivf.error().to_string();
    std::vector<uint64_t> allowed;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!c.filtered || rows[i].id % 3 == 1) allowed.push_back(ids[i]);
    }
    testing::AllowRows prefilter(allowed);
    size_t contested = 0;
    for (size_t row : {3, 150, 420, 777}) {
      for (size_t k : {1, 10, 60}) {
        for (size_t nprobes : {2, 4, 6}) {
          SCOPED_TRACE("row " + std::to_string(row) + ", k " + std::to_string(k) + ", nprobes " +
                       std::to_string(nprobes));
          const auto q = f32(rows[row].vec);
          index::VectorQuery direct;
          direct.key = q;
          direct.k = k;
          direct.maximum_nprobes = nprobes;
          auto ranked = (*ivf)->find_partitions(direct);
          ASSERT_TRUE(ranked);
          auto in_turn =
              (*ivf)->search_partitions(ranked->first, ranked->second, direct, prefilter, nullptr);
          ASSERT_TRUE(in_turn) << in_turn.error().to_string();
          const Hits want = hits_of(*in_turn);
          // One more row shows whether the k-th place was contested.
          direct.k = k + 1;
          auto more =
              (*ivf)->search_partitions(ranked->first, ranked->second, direct, prefilter, nullptr);
          ASSERT_TRUE(more) << more.error().to_string();
          const Hits next = hits_of(*more);
          if (next.size() > k && next[k].first == next[k - 1].first) ++contested;
          // Searched on the calling thread (these partitions are small) and spread over the CPU
          // pool (nothing is small enough): both must answer as the one heap does.
          struct Restore {
            uint64_t bytes = scan::partition_search_here_bytes();
            ~Restore() { scan::set_partition_search_here_bytes(bytes); }
          } restore;
          for (uint64_t limit : {restore.bytes, uint64_t{0}}) {
            SCOPED_TRACE(limit == 0 ? "spread over the pool" : "searched here");
            scan::set_partition_search_here_bytes(limit);
            auto got = nearest(ds, "vec", q, k, [&](ScanRequest& r) {
              r.nearest->minimum_nprobes = nprobes;
              r.nearest->maximum_nprobes = nprobes;
              if (c.filtered) {
                r.filter = "id % 3 = 1";
                r.prefilter = true;
              }
            });
            ASSERT_TRUE(got) << got.error().to_string();
            const Hits hits = hits_of(*got);
            ASSERT_EQ(hits.size(), want.size());
            for (size_t i = 0; i < hits.size(); ++i) {
              EXPECT_EQ(hits[i].second, want[i].second) << "position " << i;
              EXPECT_EQ(std::bit_cast<uint64_t>(hits[i].first),
                        std::bit_cast<uint64_t>(want[i].first))
                  << "position " << i;
            }
          }
        }
      }
    }
    EXPECT_GT(contested, 0u) << "no query had a tie at its k-th place";
  }
}

TEST(IndexedSearch, FilterAdmittingFewerThanKReturnsThemAll) {
  auto t = indexed_table("few", "IVF_FLAT", DistanceType::kL2, 800);
  // The query sits far from the admitted rows' partitions: the late phase must find them.
  auto got = nearest(t.ds, "vec", f32(t.rows[1].vec), 10, [](ScanRequest& r) {
    r.filter = "id IN (3, 402, 555, 780, 2)";
    r.prefilter = true;
  });
  ASSERT_TRUE(got) << got.error().to_string();
  std::set<int64_t> ids;
  const auto& id = got->column_by_name("id")->as<arrow::Int64Array>();
  for (int64_t i = 0; i < got->num_rows(); ++i) ids.insert(id.value(i));
  EXPECT_EQ(ids, (std::set<int64_t>{2, 3, 402, 555, 780}));
}

TEST(IndexedSearch, AnotherMetricOrNoIndexUseSearchesExactly) {
  auto t = indexed_table("metric", "IVF_PQ", DistanceType::kL2);
  const std::vector<float> q = t.rows[9].vec;
  // A cosine query skips the L2 index.
  ScanRequest req;
  req.with_row_id = true;
  ASSERT_TRUE(set_vector_query(req, *t.ds, "vec", f32(q), 10));
  req.nearest->metric_type = DistanceType::kCosine;
  auto plan = plan_scan(t.ds, req);
  ASSERT_TRUE(plan) << plan.error().to_string();
  const std::string text =
      query::exec::display_plan(**plan, query::exec::DisplayFormatType::kDefault);
  EXPECT_EQ(text.find("ANNSubIndex"), std::string::npos) << text;
  EXPECT_NE(text.find("KNNVectorDistance: metric=cosine"), std::string::npos) << text;
  auto got = scan_all(t.ds, req);
  ASSERT_TRUE(got) << got.error().to_string();
  expect_same(hits_of(*got), brute_force(t.rows, t.ids, [&](const Row& r) {
                return distance(DistanceType::kCosine, q, r.vec);
              }, 10));
  // A zero query is refused on the index path too.
  auto zero = indexed_table("zero", "IVF_FLAT", DistanceType::kCosine, 200);
  auto refused = nearest(zero.ds, "vec", f32(std::vector<float>(kDim, 0.0f)), 3);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("zero-norm query"), std::string::npos);
}

TEST(IndexedSearch, FastSearchWithoutAnIndexIsEmpty) {
  auto rows = make_rows(50, 3);
  auto ds = make_table("fast_none", rows);
  auto got = nearest(ds, "vec", f32(rows[0].vec), 5, [](ScanRequest& r) { r.fast_search = true; });
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->num_rows(), 0);
  EXPECT_TRUE(got->schema()->find_field("_distance"));
}

TEST(IndexedSearch, UnreadableDeletionFileFailsTheSearch) {
  auto t = indexed_table("lost_deletions", "IVF_FLAT", DistanceType::kL2, 200);
  auto ds = testing::delete_offsets(t.ds, 0, {3, 4});
  ASSERT_TRUE(ds) << ds.error().to_string();
  const auto dir = std::filesystem::path((*ds)->uri()) / "_deletions";
  ASSERT_TRUE(std::filesystem::exists(dir));
  std::filesystem::remove_all(dir);
  auto fresh = Dataset::open((*ds)->uri());
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  auto got = nearest(*fresh, "vec", f32(t.rows[3].vec), 5, all_partitions);
  EXPECT_FALSE(got);
}

// The node of the plan with this name, depth first.
query::exec::ExecutionPlanRef find_node(const query::exec::ExecutionPlanRef& plan,
                                        std::string_view name) {
  if (plan->name() == name) return plan;
  for (const auto& child : plan->children()) {
    if (auto found = find_node(child, name)) return found;
  }
  return nullptr;
}

// What the index nodes count: on a fresh session the ranking node loads the index (the search
// node then finds it cached) and the search loads every probed partition once; the next query
// finds both in the cache; the comparisons are the rows of the probed partitions.
TEST(IndexedSearch, MetricsCountLoadsPartitionsAndComparisons) {
  auto t = indexed_table("metrics", "IVF_FLAT", DistanceType::kL2, 400);
  OpenOptions options;
  options.session = Session::make_default();
  auto fresh = Dataset::open(t.ds->uri(), options);
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  auto indices = commit::load_indices(**fresh);
  ASSERT_TRUE(indices) << indices.error().to_string();
  auto run = [&](size_t nprobes) {
    Query q;
    q.column = "vec";
    q.key = f32(t.rows[5].vec);
    q.k = 10;
    q.minimum_nprobes = nprobes;
    q.maximum_nprobes = nprobes;
    auto plan = build_ann_search_plan(*fresh, **indices, q, {}).value();
    sql::PlanExecutionOptions opts;
    opts.skip_summary = true;
    auto stream = sql::execute_plan(plan, opts).value();
    EXPECT_TRUE(query::exec::collect_stream(*stream).has_value());
    auto ranking = find_node(plan, "ANNIVFPartitionExec");
    auto search = find_node(plan, "ANNSubIndexExec");
    EXPECT_TRUE(ranking && search);
    auto count = [](const query::exec::ExecutionPlanRef& node, const std::string& name) {
      return node->metrics().value().sum_by_name(name).value_or(-1);
    };
    return std::map<std::string, int64_t>{
        {"indices_loaded", count(ranking, "indices_loaded") + count(search, "indices_loaded")},
        {"parts_loaded", count(search, "parts_loaded")},
        {"index_comparisons", count(search, "index_comparisons")},
        {"partitions_searched", count(search, "partitions_searched")},
        {"partitions_ranked", count(ranking, "partitions_ranked")},
        {"deltas_searched", count(ranking, "deltas_searched")},
        {"output_rows", count(search, "output_rows")}};
  };
  const auto first = run(4);
  EXPECT_EQ(first.at("indices_loaded"), 1);
  EXPECT_EQ(first.at("parts_loaded"), 4);
  EXPECT_EQ(first.at("index_comparisons"), 400);
  EXPECT_EQ(first.at("partitions_searched"), 4);
  EXPECT_EQ(first.at("partitions_ranked"), 4);
  EXPECT_EQ(first.at("deltas_searched"), 1);
  // At most k rows from each partition, at least k in all: a partition searched after others
  // finished leaves out the rows that cannot beat the k nearest they found.
  EXPECT_GE(first.at("output_rows"), 10);
  EXPECT_LE(first.at("output_rows"), 40);
  const auto again = run(1);
  EXPECT_EQ(again.at("indices_loaded"), 0);
  EXPECT_EQ(again.at("parts_loaded"), 0);
  EXPECT_EQ(again.at("partitions_searched"), 1);
  EXPECT_GT(again.at("index_comparisons"), 0);
  EXPECT_LT(again.at("index_comparisons"), 400);
}

// A multivector column indexed by IVF_FLAT: one search per query vector, then max-sim scoring.
// The table with a cosine IVF index of 4 partitions over its multivector column "mv"; null (the
// failure reported) when the build fails.
std::shared_ptr<Dataset> multivector_indexed(std::shared_ptr<Dataset> ds) {
  auto params = std::make_shared<VectorIndexParameters>();
  index::IvfBuildParams ivf;
  ivf.num_partitions = 4;
  ivf.max_iters = 10;
  params->stages = {ivf};
  params->distance_type = DistanceType::kCosine;
  CreateIndexBuilder builder(std::move(ds), {"mv"}, IndexType::kVector, params);
  builder.name = "mv_idx";
  auto entry = builder.execute();
  EXPECT_TRUE(entry) << entry.error().to_string();
  return entry ? builder.dataset : nullptr;
}

// With k large enough that every vector of every row is fetched, the scores are exact and the
// answer equals the brute force; with a small k the scores are estimates from above.
TEST(IndexedSearch, MultivectorThroughTheIndexEqualsMaxSimBruteForce) {
  Indexed t;
  t.rows = make_rows(300, 13);
  t.ds = multivector_indexed(make_table("multivector_index", t.rows));
  ASSERT_TRUE(t.ds);
  t.ids = row_ids_of(t.ds);
  // Two query vectors: row 3's first and row 40's first.
  const std::vector<std::vector<float>> query{t.rows[3].multi[0], t.rows[40].multi[0]};
  std::vector<float> key;
  for (const auto& v : query) key.insert(key.end(), v.begin(), v.end());
  const arrow::ArrayRef keys = fsl_f32(key, kSubDim);
  // The scoring node reports n - (sum of best similarities) for n query vectors, where the
  // exact distance is 1 - that sum: the same order, shifted by n - 1.
  const double shift = static_cast<double>(query.size()) - 1.0;
  auto want = [&](size_t k) {
    return brute_force(t.rows, t.ids, [&](const Row& r) {
      return multivector_distance(DistanceType::kCosine, query, r.multi) + shift;
    }, k);
  };

  ScanRequest req;
  auto set = set_vector_query(req, *t.ds, "mv", keys, 100);
  ASSERT_TRUE(set) << set.error().to_string();
  req.nearest->minimum_nprobes = 4;
  auto plan = plan_scan(t.ds, req);
  ASSERT_TRUE(plan) << plan.error().to_string();
  const std::string text =
      query::exec::display_plan(**plan, query::exec::DisplayFormatType::kDefault);
  EXPECT_NE(text.find("MultivectorScoring"), std::string::npos) << text;
  size_t searches = 0;
  for (size_t at = text.find("ANNSubIndex:"); at != std::string::npos;
       at = text.find("ANNSubIndex:", at + 1)) {
    ++searches;
  }
  EXPECT_EQ(searches, query.size()) << text;

  // 100 x the over-fetch of 10 covers every stored vector (at most 900).
  auto all = nearest(t.ds, "mv", keys, 100, all_partitions);
  ASSERT_TRUE(all) << all.error().to_string();
  expect_same(hits_of(*all), want(100));

  // With k = 5 each vector's search keeps its 50 nearest vectors; a row one of them misses is
  // credited with that search's lowest similarity, which is at least its own: scores are never
  // below the exact ones.
  auto few = nearest(t.ds, "mv", keys, 5, all_partitions);
  ASSERT_TRUE(few) << few.error().to_string();
  ASSERT_EQ(few->num_rows(), 5);
  std::map<uint64_t, double> exact;
  for (const auto& [d, row] : want(t.rows.size())) exact[row] = d;
  for (const auto& [d, row] : hits_of(*few)) EXPECT_LE(d, exact.at(row) + 1e-5) << row;
}

// Split and join of a multivector column's IVF_FLAT index: a row's vectors leave a partition
// together, so every vector of every row stays stored exactly once (none lost when only some of
// a row's vectors move), and the max-sim search over every partition still equals brute force.
TEST(IndexedSearch, MultivectorRowsKeepEveryVectorThroughSplitAndJoin) {
  struct Case {
    std::string name;
    bool quantized;  // vectors read back from the table, codes matched against the stored ones
    index::IvfAdjustThresholds thresholds;
    uint64_t partitions;
  };
  const std::vector<Case> cases = {
      {"flat split", false, {0, 0}, 5},
      {"flat join", false, {UINT64_MAX, UINT64_MAX}, 3},
      {"sq split", true, {0, 0}, 5},
      {"sq join", true, {UINT64_MAX, UINT64_MAX}, 3},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    Indexed t;
    t.rows = make_rows(400, 17);
    t.ds = make_table("multivector_adjust_" + std::to_string(n), t.rows);
    auto params = std::make_shared<VectorIndexParameters>();
    index::IvfBuildParams ivf;
    ivf.num_partitions = 4;
    ivf.max_iters = 10;
    params->stages = {ivf};
    if (c.quantized) params->stages.push_back(index::SQBuildParams{});
    params->distance_type = DistanceType::kCosine;
    CreateIndexBuilder builder(t.ds, {"mv"}, IndexType::kVector, params);
    builder.name = "mv_idx";
    ASSERT_TRUE(builder.execute());
    t.ds = builder.dataset;
    t.ids = row_ids_of(t.ds);

    index::set_ivf_adjust_thresholds_for_testing(c.thresholds);
    auto optimized = optimize_index_deltas(t.ds, {}, merge_vector_index_deltas);
    index::set_ivf_adjust_thresholds_for_testing(std::nullopt);
    ASSERT_TRUE(optimized) << optimized.error().to_string();

    const auto indices = commit::load_indices(*t.ds).value();
    std::optional<table::IndexMetadata> entry;
    for (const auto& e : *indices) {
      if (e.name == "mv_idx") entry = e;
    }
    ASSERT_TRUE(entry);
    auto opened = open_vector_index_for_rewrite(*t.ds, "mv", *entry);
    ASSERT_TRUE(opened) << opened.error().to_string();
    const index::IvfIndex& idx = **opened;
    ASSERT_EQ(idx.total_partitions(), c.partitions);
    std::map<uint64_t, size_t> stored;
    for (size_t p = 0; p < idx.total_partitions(); ++p) {
      auto rows = idx.storage().read_partition(p).value();
      if (rows.num_rows() == 0) continue;
      const auto& ids = rows.column_by_name("_rowid")->as<arrow::UInt64Array>();
      for (int64_t i = 0; i < rows.num_rows(); ++i) ++stored[ids.value(i)];
    }
    std::map<uint64_t, size_t> want;
    for (size_t i = 0; i < t.rows.size(); ++i) want[t.ids[i]] = t.rows[i].multi.size();
    EXPECT_EQ(stored, want);

    const std::vector<std::vector<float>> query{t.rows[3].multi[0], t.rows[40].multi[0]};
    std::vector<float> key;
    for (const auto& v : query) key.insert(key.end(), v.begin(), v.end());
    const double shift = static_cast<double>(query.size()) - 1.0;
    auto all = nearest(t.ds, "mv", fsl_f32(key, kSubDim), 100,
                       [](ScanRequest& r) { r.nearest->minimum_nprobes = 5; });
    ASSERT_TRUE(all) << all.error().to_string();
    const Hits exact = brute_force(
        t.rows, t.ids,
        [&](const Row& r) {
          return multivector_distance(DistanceType::kCosine, query, r.multi) + shift;
        },
        100);
    if (!c.quantized) {
      expect_same(hits_of(*all), exact);
      continue;
    }
    // Scores from 8-bit codes: the best ten of the exact answer are found.
    std::set<uint64_t> got;
    for (const auto& [d, row] : hits_of(*all)) got.insert(row);
    size_t found = 0;
    for (size_t i = 0; i < 10; ++i) found += got.contains(exact[i].second);
    EXPECT_GE(found, 9u);
  }
}

// A filter may name the search's _distance: the terms that do are applied to the rows found, the
// others before the search when prefiltering, exactly and through an index alike.
TEST(SearchFilters, TermsNamingTheDistanceRunOnTheRowsFound) {
  Indexed plain;
  plain.rows = make_rows(300, 11);
  plain.ds = make_table("distance_filter_plain", plain.rows);
  plain.ids = row_ids_of(plain.ds);
  const Indexed indexed = indexed_table("distance_filter_ivf", "IVF_FLAT", DistanceType::kL2, 300);
  for (const Indexed* t : std::array<const Indexed*, 2>{&plain, &indexed}) {
    SCOPED_TRACE(t == &plain ? "exact" : "indexed");
    const std::vector<float>& q = t->rows[8].vec;
    auto dist = [&](const Row& r) { return distance(DistanceType::kL2, q, r.vec); };
    auto row_of = [&](uint64_t row_id) {
      return t->rows[static_cast<size_t>(std::find(t->ids.begin(), t->ids.end(), row_id) -
                                         t->ids.begin())];
    };
    auto seventh = [](const Row& r) { return r.id % 7 == 2; };
    const Hits top = brute_force(t->rows, t->ids, dist, 10);
    const Hits top_seventh = brute_force(t->rows, t->ids, dist, 10, seventh);
    // Halfway between the 5th and 6th distances of each list: half of it passes.
    const float cut = static_cast<float>((top[4].first + top[5].first) / 2);
    const float cut_seventh = static_cast<float>((top_seventh[4].first + top_seventh[5].first) / 2);
    const int64_t far_id = row_of(top[9].second).id;
    auto keep = [](const Hits& hits, const std::function<bool(const std::pair<double, uint64_t>&)>& f) {
      Hits out;
      for (const auto& h : hits) {
        if (f(h)) out.push_back(h);
      }
      return out;
    };
    struct Case {
      std::string filter;
      bool prefilter;
      Hits want;
    };
    const std::vector<Case> cases = {
        {fmt::format("_distance < {}", cut), false,
         keep(top, [&](const auto& h) { return h.first < cut; })},
        {fmt::format("_distance < {}", cut), true,
         keep(top, [&](const auto& h) { return h.first < cut; })},
        {fmt::format("id % 7 = 2 AND _distance < {}", cut_seventh), true,
         keep(top_seventh, [&](const auto& h) { return h.first < cut_seventh; })},
        {fmt::format("id % 7 != 2 AND _distance < {}", cut), false,
         keep(top, [&](const auto& h) { return !seventh(row_of(h.second)) && h.first < cut; })},
        {fmt::format("_distance < {} OR id = {}", cut, far_id), true,
         keep(top, [&](const auto& h) { return h.first < cut || row_of(h.second).id == far_id; })},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, prefilter {}", c.filter, c.prefilter));
      ASSERT_FALSE(c.want.empty());
      auto got = nearest(t->ds, "vec", f32(q), 10, [&](ScanRequest& r) {
        r.filter = c.filter;
        r.prefilter = c.prefilter;
        r.nearest->minimum_nprobes = 4;
      });
      ASSERT_TRUE(got) << got.error().to_string();
      expect_same(hits_of(*got), c.want);
    }
  }
}

// Output expressions and aggregates over the rows a nearest-neighbour search finds: values
// computed from the columns those rows hold, _distance last unless named.
TEST(SearchOutputs, ExpressionsAndAggregatesOverTheNearestRows) {
  for (const std::string type : {"", "IVF_FLAT"}) {
    SCOPED_TRACE(type.empty() ? "exact" : type);
    Indexed t;
    if (type.empty()) {
      t.rows = make_rows(300, 11);
      t.ds = make_table("search_outputs_plain", t.rows);
      t.ids = row_ids_of(t.ds);
    } else {
      t = indexed_table("search_outputs_ivf", type, DistanceType::kL2, 300);
    }
    const std::vector<float>& q = t.rows[8].vec;
    auto dist = [&](const Row& r) { return distance(DistanceType::kL2, q, r.vec); };
    auto id_of = [&](uint64_t row_id) {
      return t.rows[static_cast<size_t>(std::find(t.ids.begin(), t.ids.end(), row_id) -
                                        t.ids.begin())]
          .id;
    };
    auto seventh = [](const Row& r) { return r.id % 7 == 2; };
    const Hits want = brute_force(t.rows, t.ids, dist, 10, seventh);

    ScanRequest req;
    ASSERT_TRUE(set_vector_query(req, *t.ds, "vec", f32(q), 10));
    req.nearest->minimum_nprobes = 4;
    req.filter = "id % 7 = 2";
    req.prefilter = true;
    req.expressions = {{"twice", "id * 2"}, {"id", "id"}};
    req.with_row_id = true;
    auto got = scan_all(t.ds, req);
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(got->schema()->num_fields(), 4);
    EXPECT_EQ(got->schema()->field(0).name(), "twice");
    EXPECT_EQ(got->schema()->field(1).name(), "id");
    EXPECT_EQ(got->schema()->field(2).name(), "_distance");
    EXPECT_EQ(got->schema()->field(3).name(), "_rowid");
    expect_same(hits_of(*got), want);
    const auto& twice = got->column(0)->as<arrow::Int64Array>();
    const auto& id = got->column(1)->as<arrow::Int64Array>();
    ASSERT_EQ(got->num_rows(), static_cast<int64_t>(want.size()));
    for (int64_t i = 0; i < got->num_rows(); ++i) {
      EXPECT_EQ(id.value(i), id_of(want[static_cast<size_t>(i)].second));
      EXPECT_EQ(twice.value(i), 2 * id.value(i));
    }

    using query::AggregateKind;
    auto agg = [](AggregateKind kind, std::vector<query::ExprRef> args) {
      return query::make(query::AggregateFunction{kind, std::move(args)});
    };
    req.expressions.reset();
    req.with_row_id = false;
    req.aggregate = ScanAggregate{
        {}, {query::alias(agg(AggregateKind::kCount, {}), "rows"),
             query::alias(agg(AggregateKind::kMax, {query::col("id")}), "top"),
             query::alias(agg(AggregateKind::kMin, {query::col("_distance")}), "nearest")}};
    auto summary = scan_all(t.ds, req);
    ASSERT_TRUE(summary) << summary.error().to_string();
    ASSERT_EQ(summary->num_rows(), 1);
    int64_t top = 0;
    for (const auto& h : want) top = std::max(top, id_of(h.second));
    EXPECT_EQ(summary->column_by_name("rows")->as<arrow::Int64Array>().value(0), 10);
    EXPECT_EQ(summary->column_by_name("top")->as<arrow::Int64Array>().value(0), top);
    EXPECT_NEAR(summary->column_by_name("nearest")->as<arrow::Float32Array>().value(0),
                want.front().first, 1e-4);
  }
}

// The arguments of a search are checked alike whatever answers it: a k past the signed 64-bit
// range (alone or times the refine factor), a maximum of 0 probes and a query vector holding a
// non-finite value are refused; a k far beyond the table's rows answers every row.
TEST(SearchArguments, RefusedAlikeOnEveryPath) {
  struct Path {
    std::string name;
    std::shared_ptr<Dataset> ds;
    std::string column;
    int32_t dim;
    bool use_index;
  };
  const auto rows = make_rows(300, 23);
  auto plain = make_table("arguments_plain", rows);
  std::vector<Path> paths = {{"flat", plain, "vec", kDim, false},
                             {"flat multivector", plain, "mv", kSubDim, false}};
  for (const std::string type : {"IVF_FLAT", "IVF_PQ", "IVF_SQ", "IVF_RQ", "IVF_HNSW_FLAT"}) {
    auto t = indexed_table("arguments_" + type, type, DistanceType::kL2, 300);
    paths.push_back({type, t.ds, "vec", kDim, true});
  }
  auto multivector = multivector_indexed(make_table("arguments_mv", rows));
  ASSERT_TRUE(multivector);
  paths.push_back({"indexed multivector", multivector, "mv", kSubDim, true});
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string name;
    size_t k;
    std::function<void(Query&)> adjust;
    float poison;  // put into the query's first value unless 0
    std::string error;
  };
  const std::vector<Case> cases = {
      {"k of 2^63", kMax + 1, {}, 0, "k must be at most 9223372036854775807"},
      {"k of 2^64 - 1", std::numeric_limits<uint64_t>::max(), {}, 0, "k must be at most"},
      {"k times refine past the range", uint64_t{1} << 40,
       [](Query& q) { q.refine_factor = 1u << 30; }, 0, "times refine factor"},
      {"maximum of 0 probes", 5, [](Query& q) { q.maximum_nprobes = 0; }, 0,
       "maximum_nprobes must be positive"},
      {"NaN lower bound", 5, [](Query& q) { q.lower_bound = std::nanf(""); }, 0,
       "lower_bound must be a number, not NaN"},
      {"NaN upper bound", 5, [](Query& q) { q.upper_bound = std::nanf(""); }, 0,
       "upper_bound must be a number, not NaN"},
      {"NaN bounds around a finite one", 5,
       [](Query& q) {
         q.lower_bound = 0.0f;
         q.upper_bound = std::nanf("");
       },
       0, "upper_bound must be a number, not NaN"},
      {"+inf in the query", 5, {}, inf, "Query vector must hold finite values only"},
      {"-inf in the query", 5, {}, -inf, "Query vector must hold finite values only"},
      {"NaN in the query", 5, {}, std::nanf(""), "Query vector must hold finite values only"},
  };
  for (const auto& path : paths) {
    const auto& first = path.column == "mv" ? rows[3].multi[0] : rows[3].vec;
    for (const auto& c : cases) {
      SCOPED_TRACE(path.name + ", " + c.name);
      std::vector<float> key = first;
      if (c.poison != 0) key[0] = c.poison;
      const arrow::ArrayRef q = path.column == "mv" ? arrow::ArrayRef(fsl_f32(key, path.dim))
                                                    : f32(key);
      auto got = nearest(path.ds, path.column, q, c.k, [&](ScanRequest& r) {
        r.nearest->use_index = path.use_index;
        r.nearest->minimum_nprobes = 4;
        if (c.adjust) c.adjust(*r.nearest);
      });
      ASSERT_FALSE(got) << got->num_rows() << " rows";
      EXPECT_EQ(got.error().kind(), TorvoErrorKind::kInvalidInput) << got.error().to_string();
      EXPECT_NE(got.error().to_string().find(c.error), std::string::npos)
          << got.error().to_string();
    }
    if (path.column == "vec") {
      SCOPED_TRACE(path.name + ", a null in the query");
      std::vector<std::optional<float>> with_null(first.begin(), first.end());
      with_null[1] = std::nullopt;
      auto got = nearest(path.ds, path.column, arrow::Float32Array::from(with_null), 5,
                         [&](ScanRequest& r) { r.nearest->use_index = path.use_index; });
      ASSERT_FALSE(got) << got->num_rows() << " rows";
      EXPECT_NE(got.error().to_string().find("Query vector must hold finite values only"),
                std::string::npos)
          << got.error().to_string();
    }
    SCOPED_TRACE(path.name + ", k of 2^62");
    const arrow::ArrayRef q = path.column == "mv" ? arrow::ArrayRef(fsl_f32(first, path.dim))
                                                  : f32(first);
    auto all = nearest(path.ds, path.column, q, uint64_t{1} << 62, [&](ScanRequest& r) {
      r.nearest->use_index = path.use_index;
      r.nearest->minimum_nprobes = 4;
    });
    ASSERT_TRUE(all) << all.error().to_string();
    EXPECT_EQ(all->num_rows(), static_cast<int64_t>(rows.size()));
  }
}

// The prefilter answers positions from a bitmap per listed fragment: the same answers as the
// mask, for allow and block lists, a whole fragment, offsets past the last listed one and
// fragments the mask does not name, with and without deletions merged in.
TEST(SearchPrefilterTest, PositionsAgreeWithTheMask) {
  auto t = indexed_table("dense_mask", "IVF_FLAT", DistanceType::kL2, 300);
  auto deleted = testing::delete_offsets(t.ds, 1, {0, 7, 99});
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  RowAddrTreeMap listed;
  for (uint32_t o : {1u, 5u, 63u, 64u, 70u, 99u}) listed.insert(make_row_addr(0, o));
  listed.insert(make_row_addr(1, 7));
  listed.inner.emplace(2, FragmentSelection::full());
  std::vector<uint64_t> rows;
  for (uint32_t f = 0; f < 5; ++f) {
    for (uint32_t o = 0; o < 130; ++o) rows.push_back(make_row_addr(f, o));
  }
  for (const auto& ds : {t.ds, *deleted}) {
    auto indices = commit::load_indices(*ds);
    ASSERT_TRUE(indices) << indices.error().to_string();
    for (bool allow : {true, false}) {
      SCOPED_TRACE(allow ? "allow list" : "block list");
      const std::string bytes = [&] {
        auto v = listed.serialize();
        return std::string(v.begin(), v.end());
      }();
      auto result = arrow::BinaryArray::from(std::vector<std::optional<std::string_view>>{
          allow ? std::nullopt : std::optional<std::string_view>(bytes),
          allow ? std::optional<std::string_view>(bytes) : std::nullopt});
      auto schema = arrow::Schema::make({arrow::Field("result", arrow::DataType::binary(), true)});
      auto batch = *arrow::RecordBatch::make(schema, {result});
      SearchPrefilter prefilter(ds, **indices, PrefilterKind::kScalarIndexQuery,
                                query::exec::MemoryStream::make(schema, {batch}));
      ASSERT_TRUE(prefilter.wait_for_ready());
      const auto mask = prefilter.mask();
      std::vector<uint64_t> want;
      for (size_t i = 0; i < rows.size(); ++i) {
        if (mask->selected(rows[i])) want.push_back(i);
      }
      EXPECT_EQ(prefilter.selected_positions(rows), want);
      // Rows in no particular order, as a partition may hold them.
      std::vector<uint64_t> shuffled = rows;
      std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
      want.clear();
      for (size_t i = 0; i < shuffled.size(); ++i) {
        if (mask->selected(shuffled[i])) want.push_back(i);
      }
      EXPECT_EQ(prefilter.selected_positions(shuffled), want);
    }
  }
}

TEST(IvfNodes, DisplayTextsAndChildren) {
  auto t = indexed_table("display", "IVF_FLAT", DistanceType::kL2, 200);
  Query q;
  q.column = "vec";
  q.key = f32(t.rows[0].vec);
  q.k = 10;
  q.maximum_nprobes = 20;
  auto ranking = ANNIvfPartitionExec::try_new(t.ds, {"a", "b", "c"}, q);
  ASSERT_TRUE(ranking) << ranking.error().to_string();
  namespace qe = query::exec;
  EXPECT_EQ((*ranking)->fmt_as(qe::DisplayFormatType::kDefault),
            "ANNIvfPartition: uuid=a, minimum_nprobes=1, maximum_nprobes=Some(20), deltas=3");
  EXPECT_EQ((*ranking)->fmt_as(qe::DisplayFormatType::kTreeRender),
            "ANNIvfPartition\nuuid=a\nminimum_nprobes=1\nmaximum_nprobes=Some(20)\ndeltas=3");
  EXPECT_FALSE(ANNIvfPartitionExec::try_new(t.ds, {}, q));
  q.column = "nope";
  EXPECT_FALSE(ANNIvfPartitionExec::try_new(t.ds, {}, q));
  q.column = "vec";
  table::IndexMetadata entry;
  entry.name = "vec_idx";
  q.refine_factor = 5;
  auto search = ANNIvfSubIndexExec::try_new(*ranking, t.ds, {entry, entry, entry}, q, {});
  ASSERT_TRUE(search) << search.error().to_string();
  EXPECT_EQ((*search)->fmt_as(qe::DisplayFormatType::kDefault),
            "ANNSubIndex: name=vec_idx, k=50, deltas=3, metric=default");
  EXPECT_EQ((*search)->fmt_as(qe::DisplayFormatType::kTreeRender),
            "ANNSubIndex\nname=vec_idx\nk=50\ndeltas=3\nmetric=default");
  EXPECT_EQ((*search)->children().size(), 1u);
  EXPECT_FALSE((*search)->with_new_children({}));
  auto knn = KNNVectorDistanceExec::try_new(*ranking, "vec", q.key, DistanceType::kL2);
  EXPECT_FALSE(knn);  // the ranking rows hold no vector column
}

TEST(ProbeCount, GrowsWithTheNearestCentroidDistanceAndK) {
  Query q;
  q.k = 1;
  const std::vector<float> a{1.0f, 1.5f, 2.0f};
  EXPECT_EQ(initial_probe_count(q, a), 1u);
  q.k = 5;
  const std::vector<float> b{1.0f, 2.0f, 8.0f};
  EXPECT_EQ(initial_probe_count(q, b), 2u);
  q.maximum_nprobes = 1;
  EXPECT_EQ(initial_probe_count(q, b), 1u);
  q.maximum_nprobes.reset();
  q.k = 20;
  const std::vector<float> c{1.0f, 50.0f, 90.0f};
  EXPECT_EQ(initial_probe_count(q, c), 2u);
  q.maximum_nprobes = 0;
  EXPECT_EQ(initial_probe_count(q, c), 0u);
}

TEST(MultivectorScoring, CreditsMissingRowsWithTheLowestSimilarity) {
  namespace qe = query::exec;
  auto input = [](std::vector<uint64_t> ids, std::vector<float> d) -> qe::ExecutionPlanRef {
    auto batch = arrow::RecordBatch::make_unchecked(
        knn_result_schema(),
        {arrow::Float32Array::from_values(d), arrow::UInt64Array::from_values(ids)},
        static_cast<int64_t>(ids.size()));
    return *qe::StreamingTableExec::make(
        knn_result_schema(), {std::make_shared<qe::MemoryPartitionStream>(
                                 knn_result_schema(), std::vector<arrow::RecordBatch>{batch})});
  };
  Query query;
  query.k = 3;
  // Lowest similarities: A 0.7, B 0.6.
  for (bool swapped : {false, true}) {
    auto a = input({1, 2}, {0.1f, 0.3f});
    auto b = input({2, 3}, {0.2f, 0.4f});
    auto node = MultivectorScoringExec::try_new(swapped ? std::vector{b, a} : std::vector{a, b},
                                                query);
    auto batches = qe::collect(node, qe::TaskContext::make_default());
    ASSERT_TRUE(batches);
    ASSERT_EQ(batches->size(), 1u);
    std::map<uint64_t, float> got;
    for (const auto& [d, id] : hits_of(batches->front())) got[id] = static_cast<float>(d);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NEAR(got[1], 0.5f, 1e-6);
    EXPECT_NEAR(got[2], 0.5f, 1e-6);
    EXPECT_NEAR(got[3], 0.7f, 1e-6);
  }
  EXPECT_EQ(MultivectorScoringExec::try_new({}, query)->fmt_as(qe::DisplayFormatType::kDefault),
            "MultivectorScoring: k=3");
}

}  // namespace
}  // namespace torvo::scan
