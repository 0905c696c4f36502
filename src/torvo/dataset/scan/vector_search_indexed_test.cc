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
#include "platform/arrow/json_array.h"
#include "platform/query/exec/plan.h"
#include "torvo/core/cpu_pool.h"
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
#include "torvo/dataset/scan/vector_search_test_util.h"
#include "torvo/dataset/take/fragment_take.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/scan/scan_request.h"
#include "torvo/dataset/write/update.h"
#include "torvo/index/vector/builder/maintenance.h"
#include "torvo/io/test_util.h"
#include "torvo/sql/exec_nodes.h"
#include "torvo/sql/session.h"

namespace torvo::scan {
namespace {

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

// Four-bit PQ estimates the rows far from the query and sums only the near ones exactly. A
// filter or a distance range that passes over the near rows must still answer with exact
// distances, the same ones the unfiltered search gives.
TEST(IndexedSearch, FourBitPqAnswersPastTheNearRowsWithExactDistances) {
  auto rows = make_rows(2400, 11);
  auto ds = make_table("pq4_exact", rows);
  testing::VectorIndexSpec spec;
  spec.type = "IVF_PQ";
  spec.num_partitions = 2;
  spec.pq_sub_vectors = 4;
  spec.pq_bits = 4;
  auto indexed = testing::create_vector_index(ds, "vec", "vec_idx", spec);
  ASSERT_TRUE(indexed) << indexed.error().to_string();
  ds = *indexed;
  const auto ids = row_ids_of(ds);
  std::map<uint64_t, int64_t> id_of;
  for (size_t i = 0; i < rows.size(); ++i) id_of[ids[i]] = rows[i].id;
  const auto q = f32(rows[77].vec);
  auto every = [](ScanRequest& r) { r.nearest->minimum_nprobes = 2; };
  auto all = nearest(ds, "vec", q, rows.size(), every);
  ASSERT_TRUE(all) << all.error().to_string();
  std::vector<std::pair<double, uint64_t>> ranked = hits_of(*all);
  ASSERT_EQ(ranked.size(), rows.size());
  const double beyond = ranked[600].first;
  struct Case {
    std::string name;
    std::function<void(ScanRequest&)> adjust;
    std::function<bool(double, uint64_t)> passes;
  };
  const std::vector<Case> cases = {
      {"filter",
       [](ScanRequest& r) {
         r.filter = "id % 50 = 3";
         r.prefilter = true;
       },
       [&](double, uint64_t row) { return id_of[row] % 50 == 3; }},
      {"lower bound",
       [&](ScanRequest& r) { r.nearest->lower_bound = static_cast<float>(beyond); },
       [&](double d, uint64_t) { return d >= static_cast<float>(beyond); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = nearest(ds, "vec", q, 40, [&](ScanRequest& r) {
      every(r);
      c.adjust(r);
    });
    ASSERT_TRUE(got) << got.error().to_string();
    std::vector<std::pair<double, uint64_t>> want;
    for (const auto& [d, row] : ranked) {
      if (want.size() < 40 && c.passes(d, row)) want.emplace_back(d, row);
    }
    EXPECT_EQ(hits_of(*got), want);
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

// A delta that does not record the fragments it covers cannot tell which rows a search must scan
// besides it: the search is refused, not answered from the index alone. A fast search, which
// scans nothing besides, still answers.
TEST(IndexedSearch, ADeltaWithoutItsFragmentsIsRefusedUnlessTheSearchIsFast) {
  auto t = indexed_table("bare", "IVF_PQ", DistanceType::kL2);
  auto ds = testing::append_table(t.ds, {rows_batch(make_rows(30, 99, 10000))}, 100);
  ASSERT_TRUE(ds) << ds.error().to_string();
  auto listed = commit::load_indices(**ds);
  ASSERT_TRUE(listed) << listed.error().to_string();
  std::vector<table::IndexMetadata> bare = **listed;
  for (auto& entry : bare) entry.fragment_bitmap = nullptr;
  commit::keep_index_list((*ds)->index_cache(), (*ds)->version(), std::move(bare));
  std::vector<float> q(kDim, 9.0f);
  auto refused = nearest(*ds, "vec", f32(q), 3);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kIndex);
  EXPECT_EQ(refused.error().message(), "Please upgrade torvo to 0.8+ to use this function");
  auto fast = nearest(*ds, "vec", f32(q), 3, [](ScanRequest& r) { r.fast_search = true; });
  ASSERT_TRUE(fast) << fast.error().to_string();
  EXPECT_EQ(fast->num_rows(), 3);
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
  // The environment's size before the request's; one past what a batch counts is none.
  for (const auto& [env, want] : std::vector<std::pair<std::string, std::string>>{
           {"77", "77"}, {"4294967296", "100"}, {"18446744073709551615", "100"}}) {
    ::setenv("TORVO_DEFAULT_BATCH_SIZE", env.c_str(), 1);
    text = text_of({"id"}, 100);
    ::unsetenv("TORVO_DEFAULT_BATCH_SIZE");
    EXPECT_TRUE(gathered_under_take(text, want)) << env << ": " << text;
  }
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

// A partition search that fails while others of its wave still run on the CPU pool: the search
// answers the failure only once they have ended, so none of them counts into the node's metrics
// record after the failed stream is dropped (the sanitizer build sees such a write), and the work
// they did reaches the node's metrics. Ids past the last partition fail at once; the ones
// between are real partitions, each searched whole.
TEST(IndexedSearch, AFailedPartitionSearchEndsAfterTheRestOfItsWaveWithItsCounts) {
  const auto threads = cpu_thread_count();
  ASSERT_TRUE(threads) << threads.error().to_string();
  const size_t listed = std::min<size_t>(*threads, 6);
  if (listed < 3) GTEST_SKIP() << "needs a CPU pool of three threads";
  auto t = indexed_table("failed_wave", "IVF_FLAT", DistanceType::kL2, 40000);
  auto indices = commit::load_indices(*t.ds);
  ASSERT_TRUE(indices && !(*indices)->empty());
  const std::string uuid = table::uuid_to_string((*indices)->front().uuid);
  auto ivf = dsindex::open_vector_index_by_uuid(*t.ds, "vec", uuid, nullptr);
  ASSERT_TRUE(ivf) << ivf.error().to_string();
  ASSERT_GE((*ivf)->total_partitions(), listed - 2);
  // A bad id first (a task of the wave) and last (searched on the calling thread).
  std::vector<std::string> ids = {"999"};
  uint64_t scored = 0;
  for (uint32_t p = 0; p + 2 < listed; ++p) {
    ids.push_back(std::to_string(p));
    scored += (*ivf)->partition_size(p);
  }
  ids.push_back("999");
  const std::string joined = "[[" + fmt::format("{}", fmt::join(ids, ",")) + "]]";
  const std::string distances =
      "[[" + fmt::format("{}", fmt::join(std::vector<std::string>(listed, "1.0"), ",")) + "]]";
  const auto& schema = knn_partition_schema();
  auto ranking = arrow::RecordBatch::make(
      schema, {arrow::testing::json_array(schema->field(0).type(), joined),
               arrow::testing::json_array(schema->field(1).type(), distances),
               arrow::testing::json_array(schema->field(2).type(), "[\"" + uuid + "\"]")});
  ASSERT_TRUE(ranking) << ranking.error().to_string();
  struct Restore {
    uint64_t bytes = scan::partition_search_here_bytes();
    ~Restore() { scan::set_partition_search_here_bytes(bytes); }
  } restore;
  scan::set_partition_search_here_bytes(0);
  Query q;
  q.column = "vec";
  q.key = f32(t.rows[0].vec);
  q.k = 10;
  q.minimum_nprobes = listed;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto input = std::make_shared<sql::OneShotExec>(
        query::exec::MemoryStream::make(schema, {*ranking}));
    auto node = ANNIvfSubIndexExec::try_new(input, t.ds, **indices, q, PrefilterSource{});
    ASSERT_TRUE(node) << node.error().to_string();
    {
      auto stream = (*node)->execute(0, query::exec::TaskContext::make_default());
      ASSERT_TRUE(stream) << stream.error().to_string();
      auto first = (*stream)->next();
      ASSERT_FALSE(first);
      EXPECT_NE(first.error().to_string().find("partition id 999 is out of range"),
                std::string::npos)
          << first.error().to_string();
    }
    const auto metrics = (*node)->metrics();
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->sum_by_name("index_comparisons").value_or(0),
              static_cast<int64_t>(scored));
    // Each listed id is one load the first time: the real partitions are cached after it.
    EXPECT_EQ(metrics->sum_by_name("parts_loaded").value_or(0),
              static_cast<int64_t>(round == 0 ? listed : 2));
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

}  // namespace
}  // namespace torvo::scan

namespace torvo::scan {
namespace {

// A product-quantized index over double-precision vectors answers queries, under either
// distance, with most of the brute-force nearest rows among its answers when every partition
// is searched.
TEST(IndexedSearch, DoublePrecisionPqFindsTheNearestRows) {
  constexpr int kD = 8, kN = 2000, kK = 10, kQueries = 20;
  std::mt19937 gen(3);
  std::normal_distribution<double> normal(0, 1);
  std::vector<double> values(kN * kD);
  for (auto& v : values) v = normal(gen);
  std::vector<int64_t> ids(kN);
  std::iota(ids.begin(), ids.end(), 0);
  auto vec =
      *arrow::FixedSizeListArray::make(arrow::Field("item", arrow::DataType::float64(), true), kD,
                                       arrow::Float64Array::from_values(values));
  auto schema = arrow::Schema::make(
      {arrow::Field("id", arrow::DataType::int64(), true), arrow::Field("vec", vec->type(), true)});
  auto batch = *arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(ids), vec});
  for (DistanceType metric : {DistanceType::kDot, DistanceType::kL2}) {
    const std::string name(linalg::to_string(metric));
    SCOPED_TRACE(name);
    auto ds = testing::create_table((root().path() / ("f64_pq_" + name)).string(), {batch}, 500,
                                    Session::make_default());
    ASSERT_TRUE(ds) << ds.error().to_string();
    testing::VectorIndexSpec spec;
    spec.type = "IVF_PQ";
    spec.distance = metric;
    spec.num_partitions = 2;
    spec.pq_sub_vectors = 4;
    auto indexed = testing::create_vector_index(*ds, "vec", "vec_idx", spec);
    ASSERT_TRUE(indexed) << indexed.error().to_string();
    const auto row_ids = row_ids_of(*indexed);
    int found = 0;
    for (int q = 0; q < kQueries; ++q) {
      std::vector<double> key(kD);
      for (auto& v : key) v = normal(gen);
      auto got = nearest(*indexed, "vec", arrow::Float64Array::from_values(key), kK,
                         [](ScanRequest& r) { r.nearest->minimum_nprobes = 2; });
      ASSERT_TRUE(got) << got.error().to_string();
      std::vector<std::pair<double, uint64_t>> all;
      for (int i = 0; i < kN; ++i) {
        double dot = 0, l2 = 0;
        for (int u = 0; u < kD; ++u) {
          dot += key[u] * values[i * kD + u];
          l2 += (key[u] - values[i * kD + u]) * (key[u] - values[i * kD + u]);
        }
        all.emplace_back(metric == DistanceType::kDot ? -dot : l2, row_ids[i]);
      }
      std::sort(all.begin(), all.end());
      std::set<uint64_t> want;
      for (int i = 0; i < kK; ++i) want.insert(all[i].second);
      const auto& answered = got->column_by_name("_rowid")->as<arrow::UInt64Array>();
      ASSERT_EQ(answered.length(), kK);
      for (int64_t i = 0; i < answered.length(); ++i) found += want.count(answered.value(i));
    }
    EXPECT_GE(found, kK * kQueries * 7 / 10);
  }
}

}  // namespace
}  // namespace torvo::scan
