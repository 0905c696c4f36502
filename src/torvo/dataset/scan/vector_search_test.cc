// Nearest-neighbour scans against a double-precision brute force: the exact path for every
// metric (ties by _rowid, bounds, nested and multivector columns), the IVF path with every
// partition probed, refine, deletions, rows appended after the index, prefilters through a
// scalar index and a plain filter, and the refusals of bad queries.
#include <fmt/format.h>
#include <gmock/gmock.h>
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
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index/delta.h"
#include "torvo/dataset/index/index_test_util.h"
#include "torvo/dataset/index_lookup/open.h"
#include "torvo/dataset/index/vector_maintenance.h"
#include "torvo/dataset/optimize/compaction.h"
#include "torvo/dataset/scan/ann_exec.h"
#include "torvo/dataset/scan/knn_exec.h"
#include "torvo/dataset/scan/scan_request.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/scan/vector_search.h"
#include "torvo/dataset/scan/vector_search_test_util.h"
#include "torvo/dataset/take/fragment_take.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/write/update.h"
#include "torvo/index/vector/builder/maintenance.h"
#include "torvo/io/test_util.h"
#include "torvo/sql/session.h"

namespace torvo::scan {
namespace {

// Counts the differing bits by XOR-ing byte pairs: 0b1010 against 0b0110 leaves 0b1100, which adds
// 2. The loop runs over q's length, so v must be at least as long. The cast is needed because ^
// promotes both bytes to int, while std::popcount takes unsigned types only.
double hamming(std::span<const uint8_t> q, std::span<const uint8_t> v) {
  int bits = 0;
  for (size_t i = 0; i < q.size(); ++i) bits += std::popcount(static_cast<unsigned>(q[i] ^ v[i]));
  return bits;
}

// Max-sim scoring: each query vector takes its highest similarity (1 - distance) among the row's
// vectors, and the result is 1 minus the sum of those. With best similarities 0.9 and 0.6 the
// answer is 1 - 1.5 = -0.5, so a negative result is normal once there are two or more query
// vectors.
double multivector_distance(DistanceType type, const std::vector<std::vector<float>>& query,
                            const std::vector<std::vector<float>>& row) {
  double s = 0;
  for (const auto& q : query) {
    // Starts below any similarity that can occur, so the first vector of the row replaces it. A
    // row with no vectors would keep it and end up at a huge distance, behind every real row.
    double best = -1e300;
    for (const auto& v : row) best = std::max(best, 1.0 - distance(type, q, v));
    s += best;
  }
  return 1.0 - s;
}

// One dataset is built for the whole suite and shared by its tests, so a test must only read it; a
// delete or an append here would change the brute-force answers the other tests expect. The three
// members are made in order, since the table comes from the rows and the row ids come from the
// table.
class ExactSearch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rows_ = new std::vector<Row>(make_rows(420, 7));
    ds_ = new std::shared_ptr<Dataset>(make_table("exact", *rows_));
    // ids_ runs parallel to rows_: (*ids_)[i] is the row id of (*rows_)[i]. The tests lean on this
    // when they find a hit's row id in ids_ and use its position to reach the generated row.
    ids_ = new std::vector<uint64_t>(row_ids_of(*ds_));
  }
  static std::vector<Row>* rows_;
  static std::shared_ptr<Dataset>* ds_;
  static std::vector<uint64_t>* ids_;
};
// Static data members that are not inline need a definition outside the class. They stay null
// until SetUpTestSuite fills them.
std::vector<Row>* ExactSearch::rows_ = nullptr;
std::shared_ptr<Dataset>* ExactSearch::ds_ = nullptr;
std::vector<uint64_t>* ExactSearch::ids_ = nullptr;

TEST_F(ExactSearch, FloatMetricsEqualBruteForceWithTiesByRowId) {
  // The query is row 3 itself, repeated every 25th row: the first places tie at distance 0.
  const std::vector<float> q = (*rows_)[3].vec;
  for (DistanceType type : {DistanceType::kL2, DistanceType::kCosine, DistanceType::kDot}) {
    SCOPED_TRACE(std::string(linalg::to_string(type)));
    // The values of k are chosen around the tie. One copy in every 25 of the 420 rows makes a
    // group of about 17 equal rows, so k of 1, 5 and 12 cut inside the group, where only the row
    // id decides who stays, while 30 runs past it into rows with distances of their own.
    for (size_t k : {1, 5, 12, 30}) {
      // The callback writes through r.nearest, so the helper has to fill in the query before it
      // calls it. The other callbacks in these tests that touch r.nearest depend on the same
      // order.
      auto got = nearest(*ds_, "vec", f32(q), k, [&](ScanRequest& r) { r.nearest->metric_type = type; });
      ASSERT_TRUE(got) << got.error().to_string();
      auto want = brute_force(*rows_, *ids_, [&](const Row& r) { return distance(type, q, r.vec); }, k);
      expect_same(hits_of(*got), want);
    }
  }
}

TEST_F(ExactSearch, HammingIsTheDefaultForBytesAndEqualsBruteForce) {
  const std::vector<uint8_t> q = (*rows_)[10].bits;
  // No metric is set, so the search has to pick one from the column's element type. The brute
  // force on the other side counts bits, so a byte column that defaulted to any other metric would
  // fail the comparison.
  auto got = nearest(*ds_, "bits", arrow::UInt8Array::from_values(q), 20);
  ASSERT_TRUE(got) << got.error().to_string();
  auto want = brute_force(*rows_, *ids_, [&](const Row& r) { return hamming(q, r.bits); }, 20);
  expect_same(hits_of(*got), want);
}

TEST_F(ExactSearch, NestedColumnPath) {
  const std::vector<float> q = (*rows_)[40].vec;
  // The dotted path reaches field v inside struct s. The expectation is computed from r.vec, since
  // the nested column carries the same vectors as the top-level one, and with L2, which is what a
  // float column gets when the request names no metric.
  auto got = nearest(*ds_, "s.v", f32(q), 7);
  ASSERT_TRUE(got) << got.error().to_string();
  expect_same(hits_of(*got), brute_force(*rows_, *ids_, [&](const Row& r) {
                return distance(DistanceType::kL2, q, r.vec);
              }, 7));
}

TEST_F(ExactSearch, MultivectorScoring) {
  const auto& qrow = (*rows_)[3].multi;
  std::vector<float> key;
  // The query's vectors are laid end to end in one flat array, so a key of n times the column's
  // dimension stands for n query vectors, and the search has to cut it up again. The indexed
  // multivector tests further down pass a fixed-size-list key instead.
  for (const auto& v : qrow) key.insert(key.end(), v.begin(), v.end());
  for (DistanceType type : {DistanceType::kL2, DistanceType::kCosine, DistanceType::kDot}) {
    SCOPED_TRACE(std::string(linalg::to_string(type)));
    auto got = nearest(*ds_, "mv", f32(key), 9, [&](ScanRequest& r) { r.nearest->metric_type = type; });
    ASSERT_TRUE(got) << got.error().to_string();
    // No shift is added to the expected distance here: the exact path reports 1 minus the sum of
    // similarities, whereas the scoring node over an index reports n minus that sum (see
    // TwoVectorQuery).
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
  // The bounds are taken from the search's own answer, not from the brute force. They must equal a
  // stored float distance to the last bit, or the test would not show which end is inclusive.
  const float lower = static_cast<float>(hits[40].first);
  const float upper = static_cast<float>(hits[60].first);
  // k is 100, well above the roughly 20 rows between places 40 and 60, so the bounds and not k
  // decide what comes back.
  auto got = nearest(*ds_, "vec", f32(q), 100, [&](ScanRequest& r) {
    r.nearest->lower_bound = lower;
    r.nearest->upper_bound = upper;
  });
  ASSERT_TRUE(got) << got.error().to_string();
  Hits want;
  // The expected rows are selected by value instead of by slicing places 40 to 59. Rows that tie
  // with the lower bound may stand before place 40 and belong to the answer, and rows that tie
  // with the upper bound may stand before place 60 and do not.
  for (const auto& h : hits) {
    if (static_cast<float>(h.first) >= lower && static_cast<float>(h.first) < upper) {
      want.push_back(h);
    }
  }
  // These checks keep the comparison from passing on nothing: the range must hold rows, its first
  // row must sit exactly on the lower bound, and its last must lie strictly under the upper one.
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(static_cast<float>(want.front().first), lower);
  EXPECT_LT(static_cast<float>(want.back().first), upper);
  // Both sides come from the same float computation, so the tolerance can be far tighter than a
  // comparison with the double-precision brute force would allow.
  expect_same(hits_of(*got), want, 1e-7);
}

TEST_F(ExactSearch, PrefilterAndPostfilter) {
  const std::vector<float> q = (*rows_)[8].vec;
  auto dist = [&](const Row& r) { return distance(DistanceType::kL2, q, r.vec); };
  auto pass = [](const Row& r) { return r.id % 7 == 2; };
  // With prefilter set, the condition narrows the candidates first, so the answer is the ten
  // nearest of the passing rows. Without it, below, the condition only thins out the ten nearest
  // of all rows, and fewer than ten may remain.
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
    // Turns a hit's row id back into its generated row through the position in ids_. The id has to
    // be present: find would otherwise give the end position, which is no valid index into rows_.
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
  // Two columns were asked for and three come back, because the search appends _distance after the
  // requested ones.
  ASSERT_EQ(got->schema()->num_fields(), 3);
  EXPECT_EQ(got->schema()->field(0).name(), "id");
  EXPECT_EQ(got->schema()->field(1).name(), "bits");
  EXPECT_EQ(got->schema()->field(2).name(), "_distance");
  // The offset skips the nearest row and the limit keeps the next three, so the brute force needs
  // 1 + 3 = 4 places. Output row i is then compared with want[i + 1], that is with places 1, 2 and
  // 3 counted from 0.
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

// A strict batch size cuts a search's answer into batches of that size as it does a scan's,
// keeping the rows and their order.
TEST_F(ExactSearch, AStrictBatchSizeCutsTheAnswer) {
  ScanRequest req;
  req.columns = {"id"};
  ASSERT_TRUE(set_vector_query(req, **ds_, "vec", f32((*rows_)[8].vec), 10));
  req.batch_size = 4;
  // The reference answer is read before the strict flag is set, with the same batch size as a mere
  // target. Only the flag differs between the two runs.
  auto whole = scan_all(*ds_, req);
  ASSERT_TRUE(whole) << whole.error().to_string();
  req.strict_batch_size = true;
  auto stream = scan_stream(*ds_, req);
  ASSERT_TRUE(stream) << stream.error().to_string();
  auto batches = query::exec::collect_stream(**stream);
  ASSERT_TRUE(batches) << batches.error().to_string();
  std::vector<int64_t> sizes;
  for (const auto& b : *batches) sizes.push_back(b.num_rows());
  // Ten rows at a strict size of 4 give 4, 4 and a remainder of 2. Only the last batch may be
  // short.
  EXPECT_EQ(sizes, (std::vector<int64_t>{4, 4, 2}));
  // The sizes alone would also fit reordered rows, so the joined batches are compared with the
  // uncut answer as well.
  EXPECT_TRUE(testing::concat(*batches).equals(*whole));
}

// The nearest rows sorted by a column the search did not read, named in another case.
TEST_F(ExactSearch, OrderingByAColumnNamedInAnotherCase) {
  ScanRequest req;
  // The sort column is left out of the output on purpose: the plan has to fetch id for the ten
  // rows found, sort by it and then drop it again.
  req.columns = {"bits"};
  ASSERT_TRUE(set_vector_query(req, **ds_, "vec", f32((*rows_)[8].vec), 10));
  req.ordering = {{"ID", false, false}};
  auto got = scan_all(*ds_, req);
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->num_rows(), 10);
  ScanRequest by_id = req;
  by_id.ordering = {{"id", false, false}};
  auto sorted = scan_all(*ds_, by_id);
  ASSERT_TRUE(sorted) << sorted.error().to_string();
  // The output holds only bits, so the order by "ID" can be judged only against the same request
  // spelled "id". That this common order is the right one is shown next, by a third run that
  // returns the ids.
  EXPECT_TRUE(got->column(0)->equals(*sorted->column(0)));
  // And the ten rows are in descending id order.
  ScanRequest with_ids = by_id;
  with_ids.columns = {"id"};
  auto ids = scan_all(*ds_, with_ids);
  ASSERT_TRUE(ids) << ids.error().to_string();
  const auto& id = ids->column(0)->as<arrow::Int64Array>();
  // The first false in the ordering asks for descending order. The comparison is strict, so it
  // also requires the ten ids to be distinct.
  for (int64_t i = 1; i < id.length(); ++i) EXPECT_GT(id.value(i - 1), id.value(i));
}

// A limit of 0 keeps none of the nearest rows, with an offset or without, as on every other scan.
TEST_F(ExactSearch, ALimitOfZeroGivesNoRows) {
  // Limit 0 must not be taken for no limit, and an offset takes part in the same arithmetic, so
  // both forms are tried. The schema is still checked on the empty result, since callers may read
  // column names from an answer without rows.
  for (std::optional<uint64_t> offset : {std::optional<uint64_t>(), std::optional<uint64_t>(2)}) {
    SCOPED_TRACE(offset ? "with an offset" : "without an offset");
    ScanRequest req;
    req.columns = {"id"};
    ASSERT_TRUE(set_vector_query(req, **ds_, "vec", f32((*rows_)[8].vec), 10));
    req.limit = 0;
    req.offset = offset;
    auto got = scan_all(*ds_, req);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->num_rows(), 0);
    EXPECT_EQ(got->schema()->field(0).name(), "id");
  }
}

// One refused request: run receives the dataset and performs the search, and message is a piece of
// the error text it must produce. A function is stored instead of a ScanRequest because one of the
// cases calls the planner directly.
struct BadQuery {
  std::string name;
  std::function<Result<arrow::RecordBatch>(const std::shared_ptr<Dataset>&)> run;
  std::string message;
};

TEST_F(ExactSearch, BadInputsAreRefusedWithTheirTexts) {
  // A key that fits the column in type and length, so each case using it is refused for the one
  // thing it changes. The length of 8 also shows up in the dimension message below.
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
      {"missing ordering column",
       [&](auto& ds) {
         // The two messages about a missing column differ in their first letter and their ending.
         // The search for the text is case-sensitive, so this case passes only when the ordering
         // check refuses, not when the vector column's lookup does.
         return nearest(ds, "vec", q, 3,
                        [](ScanRequest& r) { r.ordering = {{"nope", true, false}}; });
       },
       "Column nope does not exist"},
      {"no nearest query",
       [&](const std::shared_ptr<Dataset>& ds) -> Result<arrow::RecordBatch> {
         // The nearest helper takes a key, so a request without a query has to go straight to the
         // planner. TRY hands back the planner's error; the line after it is reached only if
         // planning succeeded, and its text does not contain the expected message, so the case
         // then fails.
         TRY(plan_nearest_scan(ds, ScanRequest{}));
         return fail(TorvoError::internal("planned without a query"));
       },
       "No nearest query"},
      {"zero-norm cosine",
       [&](auto& ds) {
         // A vector of zeros has no direction, and cosine distance would divide by its norm of 0.
         // The query is refused before any row could be given a NaN distance.
         return nearest(ds, "vec", f32(std::vector<float>(kDim, 0.0f)), 3,
                        [](ScanRequest& r) { r.nearest->metric_type = DistanceType::kCosine; });
       },
       "zero-norm query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.run(*ds_);
    ASSERT_FALSE(got);
    // Only a part of the text is matched, so whatever the error type adds around the message does
    // not matter. The whole error is printed on a mismatch.
    EXPECT_NE(got.error().to_string().find(c.message), std::string::npos)
        << got.error().to_string();
  }
}

TEST_F(ExactSearch, AMissingVectorColumnIsRefusedWithTheSchemaText) {
  const Schema& schema = (*ds_)->manifest().schema;
  std::string text;
  // The refusal lists all of the table's fields, one per line in schema order. Building the
  // expected text from the schema itself keeps the test valid when the test table gains a column.
  for (const auto& f : schema.fields) text += f.to_string() + "\n";
  auto got = dsindex::vector_element_type_of_column(schema, "nope");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), TorvoErrorKind::kIndex);
  EXPECT_NE(got.error().to_string().find("column nope does not exist in schema " + text),
            std::string::npos)
      << got.error().to_string();
}

// The index open asks of its column what a vector scan asks: the same shapes, element types and
// refusals.
TEST(VectorIndexColumn, ShapesAndElementTypesAsAVectorScanTakesThem) {
  using arrow::DataType;
  const DataType f32_4 = DataType::fixed_size_list(DataType::float32(), 4);
  auto arrow_schema = arrow::Schema::make({
      arrow::Field("vec", f32_4, true),
      arrow::Field("multi", DataType::list(DataType::fixed_size_list(DataType::float16(), 4)), true),
      arrow::Field("bytes", DataType::fixed_size_list(DataType::int8(), 4), true),
      arrow::Field("large", DataType::large_list(f32_4), true),
      arrow::Field("ints", DataType::fixed_size_list(DataType::int32(), 4), true),
      arrow::Field("floats", DataType::list(DataType::float32()), true),
  });
  const Schema schema = Schema::try_from_arrow(*arrow_schema).value();
  // A case with an element type expects success and ignores the other two members, which is why
  // kind is left at its zero value there. A case without one expects a refusal of the given kind
  // and text.
  struct Case {
    std::string column;
    std::optional<DataType> element;
    TorvoErrorKind kind;
    std::string text;
  };
  const std::string not_a_vector =
      "Data type is not a vector (FixedSizeListArray or List<FixedSizeListArray>), but ";
  // Two rules stand behind the refusals. The shape is judged first: a large list fails even though
  // it holds proper vectors, and a list of plain floats is reported by the type inside the list,
  // Float32. Only a column of the right shape has its element type judged, and that refusal has
  // another error kind. Int8 passes here, although the flat index in the next test rejects it.
  const std::vector<Case> cases = {
      {"vec", DataType::float32(), {}, ""},
      {"multi", DataType::float16(), {}, ""},
      {"bytes", DataType::int8(), {}, ""},
      {"large", std::nullopt, TorvoErrorKind::kInvalidInput, not_a_vector + "LargeList"},
      {"ints", std::nullopt, TorvoErrorKind::kIndex,
       "vector element is not expected type (Float16/Float32/Float64 or UInt8): Int32"},
      {"floats", std::nullopt, TorvoErrorKind::kInvalidInput, not_a_vector + "Float32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    auto got = dsindex::vector_element_type_of_column(schema, c.column);
    if (c.element) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, *c.element);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_NE(got.error().to_string().find(c.text), std::string::npos) << got.error().to_string();
  }
}

// A flat index refuses an element type it cannot store by naming the column's whole type.
TEST(VectorIndexColumn, AFlatIndexRefusesAnElementTypeByTheColumnsType) {
  using arrow::DataType;
  const DataType bytes = DataType::fixed_size_list(DataType::int8(), 4);
  const DataType multi = DataType::list(DataType::fixed_size_list(DataType::int8(), 4));
  auto arrow_schema = arrow::Schema::make({arrow::Field("bytes", bytes, true),
                                           arrow::Field("multi", multi, true),
                                           arrow::Field("codes", DataType::fixed_size_list(
                                                                     DataType::uint8(), 4),
                                                        true)});
  const Schema schema = Schema::try_from_arrow(*arrow_schema).value();
  // Both columns hold Int8 vectors, once directly and once inside a list. The message has to name
  // the full type, so the two expected texts differ although the unsupported element is the same.
  for (const auto& [column, type] : {std::pair{"bytes", bytes}, std::pair{"multi", multi}}) {
    auto got = dsindex::ivf_pair_for_column(schema, column, "IVF_FLAT");
    ASSERT_FALSE(got.has_value()) << column;
    EXPECT_EQ(got.error().kind(), TorvoErrorKind::kIndex);
    EXPECT_NE(got.error().to_string().find("the field type " + type.to_string() +
                                           " is not supported for FLAT index"),
              std::string::npos)
        << got.error().to_string();
  }
  // The counterpart with the same shape but unsigned bytes is accepted and gets the binary flat
  // storage, so the refusals above come from the element type and not from the fixed-size list.
  auto codes = dsindex::ivf_pair_for_column(schema, "codes", "IVF_FLAT");
  ASSERT_TRUE(codes.has_value()) << codes.error().to_string();
  EXPECT_EQ(codes->second, index::StorageKind::kFlatBin);
}

TEST(KnnNode, DropsRowsWithoutVectorsAndReplacesDistance) {
  // Three vectors of two values, the middle one null. Its values 1, 1 are still in the child
  // array, so code that ignored the validity bits would compute a distance for it.
  auto vectors = *arrow::FixedSizeListArray::make(
      arrow::Field("item", arrow::DataType::float32(), true), 2,
      arrow::Float32Array::from_values(std::vector<float>{0, 0, 1, 1, 2, 2}),
      arrow::NullBuffer::from_bools({true, false, true}));
  // The input already has a _distance column of another type in first place. The output must still
  // have three columns, with the new float distances last, so the old column is replaced and not
  // kept beside the new one.
  auto schema = arrow::Schema::make({arrow::Field("_distance", arrow::DataType::int32(), true),
                                     arrow::Field("v", vectors->type(), true),
                                     arrow::Field("_rowid", arrow::DataType::uint64(), true)});
  auto batch = *arrow::RecordBatch::make(
      schema, {arrow::Int32Array::from_values(std::vector<int32_t>{9, 9, 9}), vectors,
               arrow::UInt64Array::from({1, 2, std::nullopt})});
  // At this level all three rows stay and a row that cannot be ranked gets a null distance.
  // Removing such rows is left to the node, which the next test covers. The third row has a proper
  // vector, but without a row id it is of no use to later steps.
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

// A source of one partition that yields the given items (batches or errors), anew each execute.
class ItemsStream final : public query::exec::PartitionStream {
 public:
  ItemsStream(arrow::SchemaRef schema, std::vector<query::Result<arrow::RecordBatch>> items)
      : schema_(std::move(schema)), items_(std::move(items)) {}
  arrow::SchemaRef schema() const override { return schema_; }
  query::Result<query::exec::SendableRecordBatchStream> execute(
      const query::exec::TaskContextRef&) const override {
    // The method is const, so the items are not moved out: the source keeps them and can be
    // executed again with the same result.
    return query::exec::SendableRecordBatchStream(
        std::make_unique<query::exec::MemoryStream>(schema_, items_));
  }

 private:
  arrow::SchemaRef schema_;
  std::vector<query::Result<arrow::RecordBatch>> items_;
};

// The node over a plain input: its schema, what it drops, and that a failed batch does not end
// the stream.
TEST(KnnNode, OutputSchemaDroppedRowsAndErrorsInPlace) {
  namespace qe = query::exec;
  const auto vec_type = arrow::DataType::fixed_size_list(
      arrow::Field("item", arrow::DataType::float32(), true), 2);
  auto schema = arrow::Schema::make({arrow::Field("_distance", arrow::DataType::int32(), true),
                                     arrow::Field("v", vec_type, true),
                                     arrow::Field("_rowid", arrow::DataType::uint64(), true)},
                                    {{"origin", "test"}});
  // Builds a batch from a flat list of values, two for each row, and one validity flag per row.
  // Row ids count up from 0, and the old _distance is filled with 7, so a value passed through by
  // mistake would stand out.
  auto batch = [&](std::vector<float> values, std::vector<bool> valid) {
    std::vector<uint64_t> ids(valid.size());
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = i;
    auto vectors = *arrow::FixedSizeListArray::make(
        arrow::Field("item", arrow::DataType::float32(), true), 2,
        arrow::Float32Array::from_values(values), arrow::NullBuffer::from_bools(valid));
    return *arrow::RecordBatch::make(
        schema, {arrow::Int32Array::from_values(std::vector<int32_t>(valid.size(), 7)), vectors,
                 arrow::UInt64Array::from_values(ids)});
  };
  // Each item shows one behaviour. Of the first batch, the rows at (0, 0) and (3, 4) survive with
  // squared L2 distances 0 and 9 + 16 = 25, while the row with a null vector is dropped.
  std::vector<query::Result<arrow::RecordBatch>> items{
      batch({0, 0, 1, 1, 3, 4}, {true, false, true}),
      batch({}, {}),  // no rows: nothing comes out for it
      std::unexpected(query::QueryError::execution("a failed batch")),
      batch({1, 1, 2, 2}, {false, false}),  // every row dropped: still yielded, empty
  };
  auto input = *qe::StreamingTableExec::make(
      schema, {std::make_shared<ItemsStream>(schema, std::move(items))});
  auto knn = KNNVectorDistanceExec::try_new(input, "v", f32({0, 0}), DistanceType::kL2);
  ASSERT_TRUE(knn) << knn.error().to_string();
  // The output schema is known before anything runs: the old Int32 _distance is gone from the
  // front, a nullable Float32 one stands at the end, and the schema's metadata is carried over.
  const auto& out_schema = *(*knn)->schema();
  ASSERT_EQ(out_schema.num_fields(), 3);
  EXPECT_EQ(out_schema.field(0).name(), "v");
  EXPECT_EQ(out_schema.field(1).name(), "_rowid");
  EXPECT_EQ(out_schema.field(2).name(), "_distance");
  EXPECT_EQ(out_schema.field(2).type().id(), arrow::TypeId::kFloat32);
  EXPECT_TRUE(out_schema.field(2).nullable());
  EXPECT_EQ(out_schema.metadata().at("origin"), "test");

  auto stream = (*knn)->execute(0, qe::TaskContext::make_default());
  ASSERT_TRUE(stream);
  std::vector<std::string> seen;
  // Two different empty states must be told apart. An item without a value is an error, is noted,
  // and reading goes on; a value holding no batch is the end of the stream. Leaving the loop at
  // the error would miss the empty batch after it.
  while (true) {
    auto item = (*stream)->next();
    if (!item) {
      seen.push_back("error");
      continue;
    }
    if (!*item) break;
    const auto& d = (*item)->column_by_name("_distance")->as<arrow::Float32Array>();
    std::string rows = std::to_string((*item)->num_rows()) + " rows:";
    for (int64_t i = 0; i < d.length(); ++i) rows += " " + fmt::format("{}", d.value(i));
    seen.push_back(rows);
  }
  // Four items went in and three come out. The batch that arrived without rows leaves no trace,
  // whereas the one whose rows were all dropped appears with 0 rows, and the error keeps its place
  // between the others.
  EXPECT_EQ(seen, (std::vector<std::string>{"2 rows: 0 25", "error", "0 rows:"}));

  EXPECT_THAT((*knn)->with_new_children({}).error().to_string(),
              ::testing::HasSubstr("KNNVectorDistanceExec node must have exactly one child"));
  EXPECT_FALSE((*knn)->with_new_children({input, input}));
  auto cosine = KNNVectorDistanceExec::try_new(input, "v", f32({0, 0}), DistanceType::kCosine);
  ASSERT_TRUE(cosine);
  EXPECT_EQ((*cosine)->fmt_as(qe::DisplayFormatType::kDefault), "KNNVectorDistance: metric=cosine");
  EXPECT_EQ((*cosine)->fmt_as(qe::DisplayFormatType::kTreeRender),
            "KNNVectorDistance\nmetric=cosine");
  // The debug text names the seven fields in order.
  const std::string debug = (*cosine)->debug_string();
  // Each search begins where the previous name was found, so the names must appear in this order
  // and not merely somewhere in the text.
  size_t at = 0;
  for (const char* field : {"KNNVectorDistanceExec { input: ", ", query: ", ", column: \"v\"",
                            ", distance_type: ", ", output_schema: ", ", properties: ",
                            ", metrics: "}) {
    const size_t found = debug.find(field, at);
    ASSERT_NE(found, std::string::npos) << field << " in " << debug;
    at = found;
  }
  // Metric and column are both checked when the node is made, so a bad combination fails at
  // planning time and not while batches are flowing.
  EXPECT_FALSE(KNNVectorDistanceExec::try_new(input, "v", f32({0, 0}), DistanceType::kHamming));
  EXPECT_FALSE(KNNVectorDistanceExec::try_new(input, "nope", f32({0, 0}), DistanceType::kL2));
}

// The node of the plan with this name, depth first.
query::exec::ExecutionPlanRef find_node(const query::exec::ExecutionPlanRef& plan,
                                        std::string_view name) {
  // A node is tested before its children, so with several matches the one nearest the root along
  // the first matching branch wins. The result is null when no node has the name, which callers
  // must check.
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
  // A session of its own starts with empty caches, whatever the building of the index left in the
  // one used for that. Without it the first query might find the index already loaded and the
  // counts of loads would not be predictable.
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
    // Equal minimum and maximum fix the number of partitions searched, so the counters can be
    // compared with exact numbers.
    q.minimum_nprobes = nprobes;
    q.maximum_nprobes = nprobes;
    auto plan = build_ann_search_plan(*fresh, **indices, q, {}).value();
    sql::PlanExecutionOptions opts;
    opts.skip_summary = true;
    auto stream = sql::execute_plan(plan, opts).value();
    // The stream has to be drained before the counters are read, since the nodes do their work
    // while it is pulled. The plan is built anew for each run, so counts do not add up across
    // runs.
    EXPECT_TRUE(query::exec::collect_stream(*stream).has_value());
    auto ranking = find_node(plan, "ANNIVFPartitionExec");
    auto search = find_node(plan, "ANNSubIndexExec");
    EXPECT_TRUE(ranking && search);
    auto count = [](const query::exec::ExecutionPlanRef& node, const std::string& name) {
      // A counter that was not registered reads as -1 and so cannot pass for one that counted 0.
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
  // Four probes cover the whole index: the comparisons equal the table's 400 rows. The two runs
  // depend on each other's order, because this one fills the cache that the next one is expected
  // to use.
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
  // The upper limit is 4 partitions times k = 10. The exact number between 10 and 40 depends on
  // which partition finishes first, so only the range is checked.
  EXPECT_LE(first.at("output_rows"), 40);
  // One probe of the same key, now with a warm cache. Its partition was among the four loaded
  // before, so nothing is loaded, and it compares some rows but fewer than all 400.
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
  // A single IVF stage with no quantizer after it gives a flat index, which stores the vectors as
  // they are and can score them exactly.
  params->stages = {ivf};
  params->distance_type = DistanceType::kCosine;
  CreateIndexBuilder builder(std::move(ds), {"mv"}, IndexType::kVector, params);
  builder.name = "mv_idx";
  auto entry = builder.execute();
  // EXPECT is used because gtest's ASSERT macros work only in functions that return void. The null
  // result carries the failure to callers, which assert on it.
  EXPECT_TRUE(entry) << entry.error().to_string();
  // The dataset that includes the new index is the builder's, not the one passed in. Going on with
  // the old one would search a version of the table without the index.
  return entry ? builder.dataset : nullptr;
}

// A multivector query of the first vectors of two rows, with the brute-force answer to it.
struct TwoVectorQuery {
  // Keeps a reference to t, so the table's record must outlive this object, and its rows must be
  // filled before construction because the vectors are copied out here. The ids are read later, by
  // want.
  TwoVectorQuery(const Indexed& t, size_t a, size_t b)
      : t(t), query{t.rows[a].multi[0], t.rows[b].multi[0]} {
    std::vector<float> key;
    for (const auto& v : query) key.insert(key.end(), v.begin(), v.end());
    // The key is passed as a list of fixed-size vectors, so the number of query vectors can be
    // read from its length instead of being worked out from a flat array.
    keys = fsl_f32(key, kSubDim);
  }
  // The scoring node reports n - (sum of best similarities) for n query vectors, where the
  // exact distance is 1 - that sum: the same order, shifted by n - 1.
  auto want(size_t k) const {
    // With two query vectors the shift is 1. Best similarities of 0.9 and 0.6 give an exact
    // distance of 1 - 1.5 = -0.5, while the node reports 2 - 1.5 = 0.5. A constant shift changes
    // no order, so the brute force can still rank by it.
    const double shift = static_cast<double>(query.size()) - 1.0;
    return brute_force(
        t.rows, t.ids,
        [&](const Row& r) {
          return multivector_distance(DistanceType::kCosine, query, r.multi) + shift;
        },
        k);
  }
  const Indexed& t;
  std::vector<std::vector<float>> query;
  arrow::ArrayRef keys;
};

// With k large enough that every vector of every row is fetched, the scores are exact and the
// answer equals the brute force; with a small k the scores are estimates from above.
TEST(IndexedSearch, MultivectorThroughTheIndexEqualsMaxSimBruteForce) {
  Indexed t;
  t.rows = make_rows(300, 13);
  t.ds = multivector_indexed(make_table("multivector_index", t.rows));
  ASSERT_TRUE(t.ds);
  // The row ids are read from the dataset that came back with the index, and only after the null
  // check above. They must be in place before q.want is called.
  t.ids = row_ids_of(t.ds);
  // Two query vectors: row 3's first and row 40's first.
  const TwoVectorQuery q(t, 3, 40);
  const auto& query = q.query;
  const arrow::ArrayRef keys = q.keys;
  auto want = [&](size_t k) { return q.want(k); };

  ScanRequest req;
  auto set = set_vector_query(req, *t.ds, "mv", keys, 100);
  ASSERT_TRUE(set) << set.error().to_string();
  // Four probes for four partitions, so no vector is missed for lying in a partition that was not
  // searched.
  req.nearest->minimum_nprobes = 4;
  auto plan = plan_scan(t.ds, req);
  ASSERT_TRUE(plan) << plan.error().to_string();
  const std::string text =
      query::exec::display_plan(**plan, query::exec::DisplayFormatType::kDefault);
  EXPECT_NE(text.find("MultivectorScoring"), std::string::npos) << text;
  // Counts the search nodes in the plan's text. There has to be one for each query vector, two
  // here, all feeding a single scoring node.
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
  // The exact scores of all 300 rows are needed, since an estimated answer may contain rows
  // outside the exact top five. Suppose one search misses a row with similarity 0.4 while the
  // lowest it kept was 0.7: the row is credited with 0.7, and its reported distance is 0.3 too
  // small. Hence the one-sided check, with a little room for float rounding.
  std::map<uint64_t, double> exact;
  for (const auto& [d, row] : want(t.rows.size())) exact[row] = d;
  for (const auto& [d, row] : hits_of(*few)) EXPECT_LE(d, exact.at(row) + 1e-5) << row;
}

// Whatever over-fetch the process sets (ctest runs this again under several), a multivector
// search gives its k rows, or every row when k is larger, none at a distance past its exact one.
TEST(IndexedSearch, MultivectorSearchesGiveKRowsUnderAnyOverfetch) {
  Indexed t;
  t.rows = make_rows(120, 17);
  t.ds = multivector_indexed(make_table("multivector_overfetch", t.rows));
  ASSERT_TRUE(t.ds);
  t.ids = row_ids_of(t.ds);
  const TwoVectorQuery q(t, 5, 60);
  std::map<uint64_t, double> exact;
  for (const auto& [d, row] : q.want(t.rows.size())) exact[row] = d;
  // A k of 200 exceeds the table's 120 rows, so the expected count is min(200, 120) = 120; the two
  // smaller values must be met exactly. A small over-fetch could leave the searches with too few
  // distinct rows, as several kept vectors may belong to one row.
  for (size_t k : {1, 5, 200}) {
    auto got = nearest(t.ds, "mv", q.keys, k, all_partitions);
    ASSERT_TRUE(got) << k << ": " << got.error().to_string();
    EXPECT_EQ(static_cast<size_t>(got->num_rows()), std::min(k, t.rows.size())) << k;
    for (const auto& [d, row] : hits_of(*got)) EXPECT_LE(d, exact.at(row) + 1e-5) << k;
  }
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
  // The thresholds force the change whatever the partition sizes are: zeros make the optimisation
  // split one of the 4 partitions, giving 5, and the largest values make it join one away, giving
  // 3. Each is run on stored vectors and on 8-bit codes, because moving a row works differently
  // for the two.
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
    // Further work must start from the builder's dataset, which knows the index. The row ids read
    // next are the keys for counting the stored vectors.
    t.ds = builder.dataset;
    t.ids = row_ids_of(t.ds);

    // The thresholds are a setting of the whole process, so they are put back right after the one
    // call that needs them. The assertion on the result comes only after that, because a failing
    // ASSERT leaves the test at once and would otherwise hand the forced thresholds to later
    // tests.
    index::set_ivf_adjust_thresholds_for_testing(c.thresholds);
    // t.ds is not assigned again, yet the lines below read the adjusted index from it, so this
    // call has to leave t.ds at the new version.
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
    // Confirms that the split or join took place. Without it the count of vectors below would also
    // hold for an index that nothing had touched.
    ASSERT_EQ(idx.total_partitions(), c.partitions);
    // Counts how often each row id is stored over all partitions; a row with three vectors must be
    // counted three times. Comparing whole maps catches a lost vector (2), one stored twice (4)
    // and a row that vanished or should not be there.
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
    // Five probes reach every partition in both outcomes: all 5 after a split and more than the 3
    // that are left after a join.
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
    // Codes of 8 bits distort the scores a little, so neither order nor distance is compared. It
    // is enough that nine of the ten nearest rows are somewhere among the hundred returned.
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
  // The same filters run over a table without an index and one with it. Each has rows and ids of
  // its own, so the expectations are computed afresh inside the loop.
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
    // The two lists differ in when the id condition acts: top is the ten nearest of all rows,
    // top_seventh the ten nearest among those that pass it. Which of them a case starts from tells
    // what has to be filtered before the search.
    const Hits top_seventh = brute_force(t->rows, t->ids, dist, 10, seventh);
    // Halfway between the 5th and 6th distances of each list: half of it passes.
    const float cut = static_cast<float>((top[4].first + top[5].first) / 2);
    const float cut_seventh = static_cast<float>((top_seventh[4].first + top_seventh[5].first) / 2);
    // The tenth row of the list lies beyond the cut, so an OR with its id brings in one row that
    // the distance term alone would drop.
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
    // A distance term gives the same rows with and without prefilter, since no distance exists
    // before the search. An AND can be divided: its id part narrows the candidates first and its
    // distance part follows. An OR cannot, because a row failing one side may pass the other, so
    // it runs as a whole on the ten rows found, even with prefilter set.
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
      // An empty expectation would let a filter that drops everything pass unnoticed.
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
  // The empty string stands for a table without an index; any other value is the index type to
  // build. Both must shape their output in the same way.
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
    // The output follows the order of this list, with _distance after it because no expression
    // names it, and _rowid last. The row id is asked for because the comparison with the brute
    // force matches hits by it.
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
    // The request is used again with its query and filter unchanged. The expressions and the row
    // id are switched off first, so that the aggregates alone define the output.
    req.expressions.reset();
    req.with_row_id = false;
    // The first, empty list holds no grouping keys, so all rows form one group and one row comes
    // out. The count of 10 shows that the aggregates see the rows the search found and not the 300
    // of the table.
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
    // The brute force is sorted by distance, so its first entry is the minimum. The column is a
    // 32-bit float, hence the tolerance.
    EXPECT_NEAR(summary->column_by_name("nearest")->as<arrow::Float32Array>().value(0),
                want.front().first, 1e-4);
  }
}

// The arguments of a search are checked alike whatever answers it: a k past the signed 64-bit
// range (alone or times the refine factor), a maximum of 0 probes and a query vector holding a
// non-finite value are refused; a k far beyond the table's rows answers every row.
TEST(SearchArguments, RefusedAlikeOnEveryPath) {
  // One way of answering a search: the table, the column and whether an index may be used. dim is
  // the length of one vector, needed to build the fixed-size-list key of the multivector column.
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
  // Each index type has its own way of storing and scoring vectors, so each gets a table. The
  // checks below expect the same refusals from all of them.
  for (const std::string type : {"IVF_FLAT", "IVF_PQ", "IVF_SQ", "IVF_RQ", "IVF_HNSW_FLAT"}) {
    auto t = indexed_table("arguments_" + type, type, DistanceType::kL2, 300);
    paths.push_back({type, t.ds, "vec", kDim, true});
  }
  auto multivector = multivector_indexed(make_table("arguments_mv", rows));
  ASSERT_TRUE(multivector);
  paths.push_back({"indexed multivector", multivector, "mv", kSubDim, true});
  // The largest signed 64-bit value, 2^63 - 1. Adding 1 is well defined because the constant is
  // unsigned, and it gives the smallest k that has to be refused.
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string name;
    size_t k;
    std::function<void(Query&)> adjust;
    float poison;  // put into the query's first value unless 0
    std::string error;
  };
  // In the refine case both factors are harmless alone, but 2^40 times 2^30 is 2^70, which wraps
  // to 0 in 64 bits. A check made on the product after multiplying would see a small number and
  // let it through, so the overflow has to be detected beforehand.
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
      // The test against 0 also lets NaN through, since NaN compares unequal to everything. One
      // bad value in first place must be enough to refuse the whole key.
      if (c.poison != 0) key[0] = c.poison;
      const arrow::ArrayRef q = path.column == "mv" ? arrow::ArrayRef(fsl_f32(key, path.dim))
                                                    : f32(key);
      auto got = nearest(path.ds, path.column, q, c.k, [&](ScanRequest& r) {
        r.nearest->use_index = path.use_index;
        // The probes are set before the case's own change is applied, so a case has the last word.
        // The maximum of 0 therefore meets a minimum of 4 and must be refused all the same.
        r.nearest->minimum_nprobes = 4;
        if (c.adjust) c.adjust(*r.nearest);
      });
      ASSERT_FALSE(got) << got->num_rows() << " rows";
      // The kind is compared besides the text: a bad argument has to be reported as the caller's
      // invalid input on every path.
      EXPECT_EQ(got.error().kind(), TorvoErrorKind::kInvalidInput) << got.error().to_string();
      EXPECT_NE(got.error().to_string().find(c.error), std::string::npos)
          << got.error().to_string();
    }
    // A null in the key is refused with the same message as a NaN. It is tried on the
    // single-vector column only, where the key is a plain float array that can be built with a
    // missing value.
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
    // 2^62 lies within the allowed range, but a multivector search that fetches ten times k would
    // go past 2^64. Such products have to be held at a limit instead of wrapping, and the answer
    // is then simply all 300 rows.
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
  // Offset 7 of fragment 1 is both deleted here and listed below, so on the second dataset an
  // allow list must not bring a deleted row back.
  auto deleted = testing::delete_offsets(t.ds, 1, {0, 7, 99});
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  RowAddrTreeMap listed;
  // Offsets 63 and 64 lie on the two sides of a 64-bit word boundary, where a bitmap held in words
  // is easiest to get wrong.
  for (uint32_t o : {1u, 5u, 63u, 64u, 70u, 99u}) listed.insert(make_row_addr(0, o));
  listed.insert(make_row_addr(1, 7));
  // Selects the whole of fragment 2 without listing offsets, so the prefilter has to treat it
  // apart from fragments that have a bitmap.
  listed.inner.emplace(2, FragmentSelection::full());
  std::vector<uint64_t> rows;
  // Builds 5 x 130 = 650 addresses. Offsets up to 129 go past the last listed one, 99, and
  // fragments 3 and 4 are not named by the list at all: an allow list has to leave them out and a
  // block list has to let them in.
  for (uint32_t f = 0; f < 5; ++f) {
    for (uint32_t o = 0; o < 130; ++o) rows.push_back(make_row_addr(f, o));
  }
  for (const auto& ds : {t.ds, *deleted}) {
    auto indices = commit::load_indices(*ds);
    ASSERT_TRUE(indices) << indices.error().to_string();
    for (bool allow : {true, false}) {
      SCOPED_TRACE(allow ? "allow list" : "block list");
      // Kept in a named string because the array below is built from views into it, and a
      // temporary would be gone while they are still in use.
      const std::string bytes = [&] {
        auto v = listed.serialize();
        return std::string(v.begin(), v.end());
      }();
      // The result column has two slots, the block list first and the allow list second. The one
      // that does not apply is null.
      auto result = arrow::BinaryArray::from(std::vector<std::optional<std::string_view>>{
          allow ? std::nullopt : std::optional<std::string_view>(bytes),
          allow ? std::optional<std::string_view>(bytes) : std::nullopt});
      auto schema = arrow::Schema::make({arrow::Field("result", arrow::DataType::binary(), true)});
      auto batch = *arrow::RecordBatch::make(schema, {result});
      SearchPrefilter prefilter(ds, **indices, PrefilterKind::kScalarIndexQuery,
                                query::exec::MemoryStream::make(schema, {batch}));
      // Drives the one-batch input to its end. It comes before mask() and selected_positions(),
      // which both depend on what that input delivered.
      ASSERT_TRUE(prefilter.wait_for_ready());
      const auto mask = prefilter.mask();
      // The expected values are positions in the vector handed in, in rising order, and not row
      // addresses. The mask answers one address at a time and serves as the slower reference for
      // the batch form.
      std::vector<uint64_t> want;
      for (size_t i = 0; i < rows.size(); ++i) {
        if (mask->selected(rows[i])) want.push_back(i);
      }
      EXPECT_EQ(prefilter.selected_positions(rows), want);
      // Rows in no particular order, as a partition may hold them.
      std::vector<uint64_t> shuffled = rows;
      // The generator has a fixed seed, so a failure can be repeated. Positions now no longer
      // follow fragments and offsets, which would break code that walks the addresses in step with
      // its bitmaps.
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
  // The three ids belong to no index. Making the node does not look them up, so its texts and
  // statistics can be tested without running it.
  auto ranking = ANNIvfPartitionExec::try_new(t.ds, {"a", "b", "c"}, q);
  ASSERT_TRUE(ranking) << ranking.error().to_string();
  namespace qe = query::exec;
  EXPECT_EQ((*ranking)->fmt_as(qe::DisplayFormatType::kDefault),
            "ANNIvfPartition: uuid=a, minimum_nprobes=1, maximum_nprobes=Some(20), deltas=3");
  EXPECT_EQ((*ranking)->fmt_as(qe::DisplayFormatType::kTreeRender),
            "ANNIvfPartition\nuuid=a\nminimum_nprobes=1\nmaximum_nprobes=Some(20)\ndeltas=3");
  // The debug text names the five fields in order, the query with its search settings.
  const std::string debug = (*ranking)->debug_string();
  size_t at = 0;
  for (const std::string& field : std::vector<std::string>{
           "ANNIvfPartitionExec { dataset: " + t.ds->uri(),
           ", query: Query { column: \"vec\", k: 10, ", "maximum_nprobes: Some(20)",
           "use_index: true, dist_q_c: 0.0 }",
           ", index_uuids: [a, b, c]", ", properties: { partitioning: ",
           "emission: Incremental, boundedness: Bounded }", ", metrics: [] }"}) {
    const size_t found = debug.find(field, at);
    ASSERT_NE(found, std::string::npos) << field << " in " << debug;
    // Moves past the whole match, so the next piece must start after this one has ended.
    at = found + field.size();
  }
  // Of the whole plan it reports the rows of the first probes, of its one partition nothing.
  auto whole = qe::Statistics::new_unknown(*knn_partition_schema());
  whole.num_rows = qe::Precision::exact(1);
  EXPECT_EQ((*ranking)->statistics().value(), whole);
  EXPECT_EQ((*ranking)->partition_statistics(0).value(),
            qe::Statistics::new_unknown(*knn_partition_schema()));
  EXPECT_THAT((*ranking)->partition_statistics(1).error().to_string(),
              ::testing::HasSubstr("Invalid partition index: 1, the partition count is 1"));
  // A minimum past what the count holds gives the largest count, never a negative one.
  for (size_t probes : {size_t{1} << 63, SIZE_MAX}) {
    // Counts in the statistics are signed. Converted directly, 2^63 would turn into the lowest
    // negative number and SIZE_MAX into -1, so both have to be held at INT64_MAX. The maximum of
    // 20 is cleared so that it cannot bound the count first.
    Query many = q;
    many.minimum_nprobes = probes;
    many.maximum_nprobes = std::nullopt;
    auto wide = ANNIvfPartitionExec::try_new(t.ds, {"a", "b", "c"}, many);
    ASSERT_TRUE(wide) << wide.error().to_string();
    EXPECT_EQ((*wide)->statistics().value().num_rows, qe::Precision::exact(INT64_MAX)) << probes;
  }
  EXPECT_FALSE(ANNIvfPartitionExec::try_new(t.ds, {}, q));
  q.column = "nope";
  EXPECT_FALSE(ANNIvfPartitionExec::try_new(t.ds, {}, q));
  q.column = "vec";
  table::IndexMetadata entry;
  entry.name = "vec_idx";
  q.refine_factor = 5;
  // Three entries with nothing but a name are enough for the text. It shows the name of the first,
  // their number as deltas, and k already multiplied by the refine factor, 10 x 5 = 50, because
  // that many candidates are fetched before refining.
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
  // The rows a search may answer are k times the refine factor, held to the largest count.
  EXPECT_EQ((*search)->partition_statistics(std::nullopt).value().num_rows,
            qe::Precision::exact(50));
  // The refine factor of 5 is still set, so the product with k overflows for both values. It has
  // to stop at the largest signed count, in the statistics and in the text alike.
  for (size_t k : {size_t{1} << 63, SIZE_MAX}) {
    q.k = k;
    auto huge = ANNIvfSubIndexExec::try_new(*ranking, t.ds, {entry}, q, {});
    ASSERT_TRUE(huge) << huge.error().to_string();
    EXPECT_EQ((*huge)->partition_statistics(std::nullopt).value().num_rows,
              qe::Precision::exact(INT64_MAX))
        << k;
    // Its text shows the same count as its statistics.
    EXPECT_EQ((*huge)->fmt_as(qe::DisplayFormatType::kDefault),
              "ANNSubIndex: name=vec_idx, k=9223372036854775807, deltas=1, metric=default")
        << k;
  }
  // With no index to search there is no node (its text names the first index).
  auto none = ANNIvfSubIndexExec::try_new(*ranking, t.ds, {}, q, {});
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().to_string(), ::testing::HasSubstr("no index found for query"));
}

// Of the whole plan the search node knows no statistic, of a partition the rows it may answer;
// its debug text names its seven fields in order. An execution registers the search's counters,
// then the baseline set, whose time runs from the execution to the end of the output: recorded
// once at that end, and not at all by an output dropped before it.
TEST(IvfNodes, SubIndexStatisticsDebugTextAndMetrics) {
  namespace qe = query::exec;
  auto t = indexed_table("subindex", "IVF_FLAT", DistanceType::kL2, 200);
  const auto indices = commit::load_indices(*t.ds).value();
  Query q;
  q.column = "vec";
  q.key = f32(t.rows[3].vec);
  q.k = 10;
  q.refine_factor = 2;
  q.minimum_nprobes = 2;
  q.maximum_nprobes = 2;
  // Each call builds a new plan and so new counters. The nodes for the dropped and the complete
  // run would otherwise add to the same set.
  auto plan = [&] { return build_ann_search_plan(t.ds, *indices, q, {}).value(); };
  const auto node = plan();
  ASSERT_EQ(node->name(), "ANNSubIndexExec");
  EXPECT_EQ(node->statistics().value(), qe::Statistics::new_unknown(*node->schema()));
  // The refine factor enters the count: 10 x 2 = 20 rows may leave this node.
  EXPECT_EQ(node->partition_statistics(std::nullopt).value().num_rows, qe::Precision::exact(20));

  const std::string text = node->debug_string();
  size_t at = 0;
  for (const std::string& field : std::vector<std::string>{
           "ANNIvfSubIndexExec { input: ANNIvfPartitionExec {", ", dataset: " + t.ds->uri(),
        ", indices: [{ name: \"" + (*indices)[0].name + "\"",
        ", query: Query { column: \"vec\", k: 10, ", "refine_factor: Some(2)",
        ", prefilter_source: None, properties: {", ", metrics: ["}) {
    const size_t found = text.find(field, at);
    ASSERT_NE(found, std::string::npos) << field << " in " << text;
    at = found + field.size();
  }

  auto metrics = [](const qe::ExecutionPlanRef& n) {
    std::map<std::string, int64_t> out;
    std::vector<std::string> names;
    // The set is held in a local so that it outlives the loop over its entries.
    const qe::MetricsSet set = n->metrics().value();
    for (const auto& m : set.iter()) {
      names.push_back(m->name());
      out[m->name()] = m->value();
    }
    // The list is compared in full and in order, so it fixes the order of registration and also
    // that one execution adds each metric once.
    EXPECT_EQ(names, (std::vector<std::string>{"indices_loaded", "parts_loaded",
                                               "index_comparisons", "partitions_searched",
                                               "start_timestamp", "output_rows", "output_batches",
                                               "elapsed_compute", "output_bytes",
                                               "end_timestamp"}));
    return out;
  };
  const auto dropped = plan();
  {
    // The inner block ends the stream's life after a single batch, before the metrics are read, as
    // happens when a consumer stops early. Its destructor must not record a time.
    auto stream = dropped->execute(0, qe::TaskContext::make_default()).value();
    auto first = stream->next();
    ASSERT_TRUE(first && *first) << (first ? "no batch" : first.error().to_string());
  }
  const auto before_end = metrics(dropped);
  EXPECT_EQ(before_end.at("elapsed_compute"), 0);
  EXPECT_EQ(before_end.at("end_timestamp"), 0);

  const auto whole = plan();
  auto stream = whole->execute(0, qe::TaskContext::make_default()).value();
  int64_t rows = 0;
  while (true) {
    auto item = stream->next();
    ASSERT_TRUE(item) << item.error().to_string();
    if (!*item) break;
    rows += (*item)->num_rows();
  }
  // The end is reached by reading until an item without a batch arrives. Only then are the times
  // recorded, and output_rows has to agree with the rows actually received.
  const auto at_end = metrics(whole);
  EXPECT_GT(at_end.at("elapsed_compute"), 0);
  EXPECT_GT(at_end.at("end_timestamp"), 0);
  EXPECT_EQ(at_end.at("output_rows"), rows);
  // Another poll after the end records nothing again.
  ASSERT_TRUE(stream->next().has_value());
  // The equal elapsed time shows that the recording happens once, at the first end, and not on
  // each call of next that finds nothing more.
  EXPECT_EQ(metrics(whole).at("elapsed_compute"), at_end.at("elapsed_compute"));
}

// The ranking node registers its five counters, then the baseline set: one output row per delta,
// and the time from the call of execute to the end of its output, recorded once at that end and
// not at all by an output dropped before it.
TEST(IvfNodes, RankingMetricsRunFromExecuteToTheEnd) {
  namespace qe = query::exec;
  auto t = indexed_table("ranking", "IVF_FLAT", DistanceType::kL2, 200);
  const auto indices = commit::load_indices(*t.ds).value();
  Query q;
  q.column = "vec";
  q.key = f32(t.rows[1].vec);
  q.k = 5;
  const std::string uuid = table::uuid_to_string((*indices)[0].uuid);
  auto metrics = [](const qe::ExecutionPlanRef& n) {
    std::map<std::string, int64_t> out;
    std::vector<std::string> names;
    const qe::MetricsSet set = n->metrics().value();
    for (const auto& m : set.iter()) {
      names.push_back(m->name());
      out[m->name()] = m->value();
    }
    EXPECT_EQ(names, (std::vector<std::string>{"indices_loaded", "parts_loaded",
                                               "index_comparisons", "partitions_ranked",
                                               "deltas_searched", "start_timestamp", "output_rows",
                                               "output_batches", "elapsed_compute",
                                               "output_bytes", "end_timestamp"}));
    return out;
  };
  // The same index is given twice to stand for two deltas, so the output has two batches of one
  // row each. One call of next then stops halfway: one row has been counted, but no time yet.
  const qe::ExecutionPlanRef dropped = ANNIvfPartitionExec::try_new(t.ds, {uuid, uuid}, q).value();
  {
    auto stream = dropped->execute(0, qe::TaskContext::make_default()).value();
    auto first = stream->next();
    ASSERT_TRUE(first && *first) << (first ? "no batch" : first.error().to_string());
  }
  const auto before_end = metrics(dropped);
  EXPECT_EQ(before_end.at("elapsed_compute"), 0);
  EXPECT_EQ(before_end.at("end_timestamp"), 0);
  EXPECT_EQ(before_end.at("output_rows"), 1);

  const qe::ExecutionPlanRef whole = ANNIvfPartitionExec::try_new(t.ds, {uuid, uuid}, q).value();
  auto stream = whole->execute(0, qe::TaskContext::make_default()).value();
  while (true) {
    auto item = stream->next();
    ASSERT_TRUE(item) << item.error().to_string();
    if (!*item) break;
  }
  const auto at_end = metrics(whole);
  EXPECT_GT(at_end.at("elapsed_compute"), 0);
  EXPECT_GT(at_end.at("end_timestamp"), 0);
  // One row per delta, so the id listed twice gives two rows and counts as two deltas searched.
  EXPECT_EQ(at_end.at("output_rows"), 2);
  EXPECT_EQ(at_end.at("deltas_searched"), 2);
}

// Ranking under a cosine index needs a key it can normalise: a delta with an integer key yields
// the normalisation's refusal in its place.
TEST(IvfNodes, CosineRankingRefusesAKeyOfIntegers) {
  auto t = indexed_table("cosine_int_key", "IVF_FLAT", DistanceType::kCosine, 200);
  auto indices = commit::load_indices(*t.ds);
  ASSERT_TRUE(indices) << indices.error().to_string();
  Query q;
  q.column = "vec";
  // The key has the column's length, so the dimension is right and only its element type is wrong.
  q.key = arrow::Int32Array::from_values(std::vector<int32_t>(t.rows[0].vec.size(), 1));
  q.k = 5;
  auto ranking = ANNIvfPartitionExec::try_new(
      t.ds, {table::uuid_to_string((*indices)->front().uuid)}, q);
  ASSERT_TRUE(ranking) << ranking.error().to_string();
  // Making the node and starting it both succeed, because the index's metric matters only when the
  // delta is ranked. The refusal therefore arrives as an item of the stream and is seen when the
  // stream is collected.
  auto stream = (*ranking)->execute(0, query::exec::TaskContext::make_default());
  ASSERT_TRUE(stream);
  auto got = query::exec::collect_stream(**stream);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().to_string().find("Normalize only supports float array, got: Int32"),
            std::string::npos)
      << got.error().to_string();
}

TEST(ProbeCount, GrowsWithTheNearestCentroidDistanceAndK) {
  Query q;
  q.k = 1;
  const std::vector<float> a{1.0f, 1.5f, 2.0f};
  // The distances run from the nearest centroid outwards. A larger k raises the count by itself:
  // for 1, 50, 90 the expected count is 2 at k = 20 here and 1 at k = 10 in the next test,
  // although only the first centroid is close.
  EXPECT_EQ(initial_probe_count(q, a), 1u);
  q.k = 5;
  const std::vector<float> b{1.0f, 2.0f, 8.0f};
  EXPECT_EQ(initial_probe_count(q, b), 2u);
  q.maximum_nprobes = 1;
  // The same input gave 2 a moment ago, so the result of 1 is the work of the maximum. It is
  // cleared again below, or it would also hide the effect of k = 20.
  EXPECT_EQ(initial_probe_count(q, b), 1u);
  q.maximum_nprobes.reset();
  q.k = 20;
  const std::vector<float> c{1.0f, 50.0f, 90.0f};
  EXPECT_EQ(initial_probe_count(q, c), 2u);
  q.maximum_nprobes = 0;
  // The function itself accepts a maximum of 0 and answers 0 probes; refusing such a query is done
  // elsewhere, as the argument tests above show.
  EXPECT_EQ(initial_probe_count(q, c), 0u);
}

// The maximum caps the early count even below the minimum: the caller's bound on the partitions
// searched holds whatever the minimum asks.
TEST(ProbeCount, AMaximumBelowTheMinimumWins) {
  struct Case {
    size_t minimum;
    std::optional<size_t> maximum;
    uint64_t k;
    std::vector<float> distances;
    size_t want;
  };
  // The minimum raises the count and the maximum is applied last. With no maximum the minimum of 3
  // stands even for two centroids, so a caller must be ready for a count larger than the number of
  // partitions. In the last case the maximum of 3 does not raise the count of 1: it is a ceiling,
  // not a target.
  const Case cases[] = {
      {3, 1, 10, {1.0f, 50.0f, 90.0f, 95.0f}, 1},  // the minimum alone asks 3
      {3, 1, 20, {1.0f, 2.0f, 3.0f, 4.0f}, 1},     // the distances alone ask 4
      {3, 0, 10, {1.0f, 2.0f}, 0},
      {3, 2, 10, {}, 2},                           // no centroids: the minimum, capped
      {3, std::nullopt, 10, {1.0f, 50.0f}, 3},     // no maximum: the minimum, past P
      {1, 3, 10, {1.0f, 50.0f, 90.0f}, 1},
  };
  for (const Case& c : cases) {
    Query q;
    q.k = c.k;
    q.minimum_nprobes = c.minimum;
    q.maximum_nprobes = c.maximum;
    EXPECT_EQ(initial_probe_count(q, c.distances), c.want)
        << "min " << c.minimum << " max " << (c.maximum ? std::to_string(*c.maximum) : "none")
        << " k " << c.k;
  }
}

TEST(MultivectorScoring, CreditsMissingRowsWithTheLowestSimilarity) {
  namespace qe = query::exec;
  // Makes a one-partition input from row ids and distances. The batch is built without checks, so
  // the columns have to be in the order of the result schema: distance first, then row id.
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
    // Rows 1 and 2 tie and float rounding may put either first, so the scores are looked up by row
    // id and not by place.
    std::map<uint64_t, float> got;
    for (const auto& [d, id] : hits_of(batches->front())) got[id] = static_cast<float>(d);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NEAR(got[1], 0.5f, 1e-6);
    EXPECT_NEAR(got[2], 0.5f, 1e-6);
    EXPECT_NEAR(got[3], 0.7f, 1e-6);
  }
  EXPECT_EQ(MultivectorScoringExec::try_new({}, query)->fmt_as(qe::DisplayFormatType::kDefault),
            "MultivectorScoring: k=3");
  // The debug form shows every field of the query but its vector, set and unset.
  query.column = "mv";
  query.key = arrow::Float32Array::from_values(std::vector<float>{1.0f, 2.0f});
  EXPECT_EQ(MultivectorScoringExec::try_new({}, query)->debug_string(),
            "MultivectorScoringExec { inputs: 0, query: Query { column: \"mv\", k: 3, "
            "lower_bound: None, upper_bound: None, minimum_nprobes: 1, maximum_nprobes: None, "
            "ef: None, refine_factor: None, metric_type: None, use_index: true, dist_q_c: 0.0 } }");
  // Sets each field that was unset or at its default above, so the text is checked in both forms,
  // with None and with Some(...).
  query.lower_bound = 0.25f;
  query.upper_bound = 2.5f;
  query.minimum_nprobes = 4;
  query.maximum_nprobes = 9;
  query.ef = 40;
  query.refine_factor = 2;
  query.metric_type = linalg::DistanceType::kCosine;
  query.use_index = false;
  query.dist_q_c = 1.5f;
  auto a = input({1}, {0.1f});
  EXPECT_EQ(MultivectorScoringExec::try_new({a, a}, query)->debug_string(),
            "MultivectorScoringExec { inputs: 2, query: Query { column: \"mv\", k: 3, "
            "lower_bound: Some(0.25), upper_bound: Some(2.5), minimum_nprobes: 4, "
            "maximum_nprobes: Some(9), ef: Some(40), refine_factor: Some(2), "
            "metric_type: Some(Cosine), use_index: false, dist_q_c: 1.5 } }");
}

// A row id met twice in one batch keeps its first similarity while the batch's lowest comes from
// its last row; every batch of an input counts as a result of its own, n stays the number of
// inputs; inputs without rows give one empty batch.
TEST(MultivectorScoring, DuplicatesBatchesAndEmptyInputs) {
  namespace qe = query::exec;
  using Rows = std::pair<std::vector<uint64_t>, std::vector<float>>;
  auto input = [](std::vector<Rows> batches) -> qe::ExecutionPlanRef {
    std::vector<arrow::RecordBatch> out;
    for (auto& [ids, d] : batches) {
      out.push_back(arrow::RecordBatch::make_unchecked(
          knn_result_schema(),
          {arrow::Float32Array::from_values(d), arrow::UInt64Array::from_values(ids)},
          static_cast<int64_t>(ids.size())));
    }
    return *qe::StreamingTableExec::make(
        knn_result_schema(),
        {std::make_shared<qe::MemoryPartitionStream>(knn_result_schema(), std::move(out))});
  };
  struct Case {
    const char* what;
    std::vector<std::vector<Rows>> inputs;
    std::map<uint64_t, float> want;
  };
  // For the duplicate, row 5 keeps 0.8 and is credited the other input's 0.9: 2 - 1.7 = 0.3. Row 6
  // has 0.9 plus the first batch's last similarity 0.6, so 0.5. For two batches of one input,
  // three results are summed but n stays 2: row 1 gets 0.9 + 0.7 + 0.6 = 2.2 and so -0.2, and row
  // 2 gets 0.9 + 0.7 + 0.8 = 2.4 and so -0.4.
  const std::vector<Case> cases = {
      {"a duplicate row id", {{{{5, 5}, {0.2f, 0.4f}}}, {{{6}, {0.1f}}}}, {{5, 0.3f}, {6, 0.5f}}},
      {"two batches of one input",
       {{{{1}, {0.1f}}, {{2}, {0.3f}}}, {{{2, 3}, {0.2f, 0.4f}}}},
       {{1, -0.2f}, {2, -0.4f}, {3, -0.2f}}},
      {"no rows anywhere", {{{{}, {}}}, {{{}, {}}}}, {}},
  };
  Query query;
  query.k = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<qe::ExecutionPlanRef> inputs;
    for (const auto& batches : c.inputs) inputs.push_back(input(batches));
    auto node = MultivectorScoringExec::try_new(inputs, query);
    auto batches = qe::collect(node, qe::TaskContext::make_default());
    ASSERT_TRUE(batches);
    // One batch is expected in each case, including the one where no input has rows. A consumer
    // then still receives the schema.
    ASSERT_EQ(batches->size(), 1u);
    std::map<uint64_t, float> got;
    for (const auto& [d, id] : hits_of(batches->front())) got[id] = static_cast<float>(d);
    ASSERT_EQ(got.size(), c.want.size());
    for (const auto& [id, d] : c.want) EXPECT_NEAR(got[id], d, 1e-6) << id;
  }
}

// A batch and then an error: the scoring answers the error, never the rows scored so far.
class ScoredThenBroken final : public query::exec::PartitionStream {
 public:
  // Uses the same result schema as the ordinary inputs, so the scoring node accepts it and the
  // failure shows only while the stream is read.
  arrow::SchemaRef schema() const override { return knn_result_schema(); }
  query::Result<query::exec::SendableRecordBatchStream> execute(
      const query::exec::TaskContextRef&) const override {
    auto batch = arrow::RecordBatch::make_unchecked(
        knn_result_schema(),
        {arrow::Float32Array::from_values(std::vector<float>{0.1f}),
         arrow::UInt64Array::from_values(std::vector<uint64_t>{1})},
        1);
    return query::exec::SendableRecordBatchStream(std::make_unique<query::exec::MemoryStream>(
        knn_result_schema(),
        std::vector<query::Result<arrow::RecordBatch>>{
            batch, query::fail(query::QueryError::execution("partition search broke"))}));
  }
};

TEST(MultivectorScoring, AnInputErrorAfterScoredBatchesIsTheAnswer) {
  namespace qe = query::exec;
  const qe::ExecutionPlanRef good = *qe::StreamingTableExec::make(
      knn_result_schema(),
      {std::make_shared<qe::MemoryPartitionStream>(
          knn_result_schema(),
          std::vector<arrow::RecordBatch>{arrow::RecordBatch::make_unchecked(
              knn_result_schema(),
              {arrow::Float32Array::from_values(std::vector<float>{0.2f}),
               arrow::UInt64Array::from_values(std::vector<uint64_t>{2})},
              1)})});
  const qe::ExecutionPlanRef broken =
      *qe::StreamingTableExec::make(knn_result_schema(), {std::make_shared<ScoredThenBroken>()});
  Query query;
  query.k = 3;
  // The broken input is placed last and then first. Either way the rows already read, from the
  // good input or from the broken one before its error, must not come out as an answer, since
  // their scores would lack a part of the search.
  for (bool broken_first : {false, true}) {
    SCOPED_TRACE(broken_first);
    auto node = MultivectorScoringExec::try_new(
        broken_first ? std::vector{broken, good} : std::vector{good, broken}, query);
    auto batches = qe::collect(node, qe::TaskContext::make_default());
    ASSERT_FALSE(batches.has_value());
    EXPECT_NE(batches.error().to_string().find("partition search broke"), std::string::npos)
        << batches.error().to_string();
  }
}

// The node's statistics estimate k x refine_factor rows with every column unknown; those of its
// one partition, 0, are unknown, and another partition number is an internal error.
TEST(MultivectorScoring, StatisticsOfTheNodeAndOfItsOnePartition) {
  namespace qe = query::exec;
  Query query;
  query.k = 4;
  query.refine_factor = 3;
  auto node = MultivectorScoringExec::try_new({}, query);
  auto whole = node->statistics();
  ASSERT_TRUE(whole.has_value());
  // The estimate is 4 x 3 = 12 and is marked inexact, since the inputs may hold fewer distinct
  // rows than that.
  EXPECT_EQ(whole->num_rows, qe::Precision::inexact(12));
  EXPECT_EQ(whole->total_byte_size, qe::Precision::absent());
  EXPECT_EQ(whole->column_statistics.size(), 2u);
  const auto unknown = qe::Statistics::new_unknown(*knn_result_schema());
  // Asking with no partition and asking for partition 0 both give nothing known, unlike
  // statistics() above. The single-vector search node tested earlier does the reverse: it gives
  // its count for no partition and knows nothing through statistics().
  for (std::optional<int> p : {std::optional<int>(), std::optional<int>(0)}) {
    auto part = node->partition_statistics(p);
    ASSERT_TRUE(part.has_value());
    EXPECT_EQ(*part, unknown);
  }
  // Partition numbers are signed here, so a negative one has to be refused as well as those from 1
  // upwards.
  for (int p : {1, 7, -1}) {
    auto refused = node->partition_statistics(p);
    ASSERT_FALSE(refused.has_value()) << p;
    EXPECT_NE(refused.error().to_string().find("Invalid partition index: " + std::to_string(p)),
              std::string::npos)
        << refused.error().to_string();
  }
}

}  // namespace
}  // namespace torvo::scan
