// Every node over the same input shapes: empty, one batch, many batches, several partitions,
// and an error item in the middle of an input partition.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <numeric>

#include "platform/query/exec/aggregate.h"
#include "platform/query/exec/filter_projection.h"
#include "platform/query/exec/hash_join.h"
#include "platform/query/exec/reference.h"
#include "platform/query/exec/row_format.h"
#include "platform/query/exec/session.h"
#include "platform/query/exec/sort.h"
#include "platform/query/exec/test_util.h"

namespace query::exec {
namespace {

using namespace testing;

// The numeric value also feeds the random seed in make_input, so reordering these enumerators
// changes the generated rows.
enum class Shape { kEmpty, kOneBatch, kManyBatches, kSeveralPartitions, kErrorItem };

// Pairs a plan with the rows it should deliver, so a case can compute its expected output without
// running the plan.
struct Input {
  std::vector<Rows> parts;  // rows per partition (errors left out)
  ExecutionPlanRef plan;
};

// The generator is seeded from the shape alone (7 for kEmpty up to 11 for kErrorItem), so each
// shape yields the same rows on every run and a failure can be repeated.
Input make_input(Shape shape, const arrow::SchemaRef& schema) {
  std::mt19937_64 rng(static_cast<uint64_t>(shape) + 7);
  Input in;
  switch (shape) {
    case Shape::kEmpty:
      in.parts = {{}};
      // One batch holding zero rows, rather than no batch at all, so nodes have to cope with an
      // empty batch arriving.
      in.plan = source(schema, {{Item(int_batch(schema, {}))}});
      return in;
    case Shape::kOneBatch:
      in.parts = {random_rows(rng, 7, 2, 10, 0.2)};
      in.plan = source_rows(schema, in.parts, 100);
      return in;
    case Shape::kManyBatches:
      in.parts = {random_rows(rng, 40, 2, 10, 0.2)};
      // 40 rows cut into batches of 3 give 14 batches, the last with a single row, so nodes must
      // carry state across batch borders.
      in.plan = source_rows(schema, in.parts, 3);
      return in;
    case Shape::kSeveralPartitions:
      // The middle partition has no rows, so nodes must move past a partition that yields nothing
      // and still reach the 13 rows after it.
      in.parts = {random_rows(rng, 10, 2, 10, 0.2), {}, random_rows(rng, 13, 2, 10, 0.2)};
      in.plan = source_rows(schema, in.parts, 4);
      return in;
    case Shape::kErrorItem: {
      Rows a = random_rows(rng, 5, 2, 10, 0.2), b = random_rows(rng, 5, 2, 10, 0.2);
      Rows c = random_rows(rng, 4, 2, 10, 0.2);
      in.parts = {a, c};
      // The error sits between two good batches of the first partition, and a second partition has
      // no error. A node that skips the bad item or reads on past it would still find rows to
      // return, which is what the test has to catch.
      in.plan = source(schema, {{Item(int_batch(schema, a)), Item(fail(injected_error())),
                                 Item(int_batch(schema, b))},
                                {Item(int_batch(schema, c))}});
      return in;
    }
  }
  return in;
}

// Joins the partitions in index order. Cases marked ordered, such as GlobalLimit, rely on this
// being the order in which the node reads them.
Rows flatten(const std::vector<Rows>& parts) {
  Rows out;
  for (const Rows& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A fixed small table (k, v) to join with.
const Rows kOther = {{1, 100}, {2, 200}, {2, 201}, {std::nullopt, 300}, {7, 700}};

// Replays a fixed list of items, errors included, as one partition of a streaming table. execute
// is const and leaves items_ in place, so the partition can be executed again.
class ItemsPartitionStream final : public PartitionStream {
 public:
  ItemsPartitionStream(arrow::SchemaRef schema, std::vector<Item> items)
      : schema_(std::move(schema)), items_(std::move(items)) {}
  arrow::SchemaRef schema() const override { return schema_; }
  Result<SendableRecordBatchStream> execute(const TaskContextRef&) const override {
    return std::make_unique<MemoryStream>(schema_, items_);
  }

 private:
  arrow::SchemaRef schema_;
  std::vector<Item> items_;
};

// One node under test. build wraps the input plan in the node, and expected works out the same
// result from plain rows. With ordered set, the rows must match in sequence; otherwise both sides
// are sorted first, which suits nodes that promise no order.
struct NodeCase {
  std::string name;
  std::function<Result<ExecutionPlanRef>(const ExecutionPlanRef& input)> build;
  std::function<Rows(const std::vector<Rows>& parts)> expected;
  bool ordered = false;
};

// Null is the neutral element here: min of null and 4 is 4, and the result is null only when both
// sides are. This is how the reference aggregates skip nulls.
Value min_value(const Value& a, const Value& b) { return !a ? b : !b ? a : std::min(*a, *b); }
Value max_value(const Value& a, const Value& b) { return !a ? b : !b ? a : std::max(*a, *b); }

// Builds the table of nodes with their reference results. The lambdas capture by value because
// they are called after this function has returned and its locals are gone.
std::vector<NodeCase> node_cases(const arrow::SchemaRef& schema) {
  auto a = column(schema, "a");
  auto b = column(schema, "b");
  auto other_schema = int_schema({"k", "v"});
  auto other = source_rows(other_schema, {kOther}, 2);
  auto k = column(other_schema, "k");
  // The node and its reference share this one predicate object, so the Filter case checks which
  // rows are kept and passed on, not the comparison itself.
  auto gt3 = std::make_shared<CompareLiteral>(0, CompareLiteral::Op::kGt, 3);
  auto sort_keys = LexOrdering{{a, false, true}, {b, true, false}};
  // a ASC NULLS FIRST, b DESC NULLS LAST
  auto sort_ref = [](Rows rows) {
    // An empty optional compares less than any value, which puts null a first. Rows (1,5),
    // (null,2), (1,null), (1,9) come out as (null,2), (1,9), (1,5), (1,null). Both columns are
    // keys, so tied rows are identical and their relative order cannot show.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) {
      if (x[0] != y[0]) return x[0] < y[0];
      if (x[1].has_value() != y[1].has_value()) return x[1].has_value();
      return x[1] > y[1];
    });
    return rows;
  };
  std::vector<NodeCase> cases;
  cases.push_back({"Filter",
                   [=](auto in) -> Result<ExecutionPlanRef> { return FilterExec::make(gt3, in); },
                   [=](auto parts) {
                     Rows out;
                     for (const Row& r : flatten(parts)) {
                       if (gt3->test(r[0])) out.push_back(r);
                     }
                     return out;
                   }});
  // Swaps the columns and adds 10 to a, so a mix-up of input and output positions shows. A null
  // must stay null: (3, null) becomes (null, 13).
  cases.push_back(
      {"Projection",
       [=](auto in) -> Result<ExecutionPlanRef> {
         return ProjectionExec::make({{b, "x"}, {std::make_shared<AddLiteral>(0, 10), "y"}}, in);
       },
       [](auto parts) {
         Rows out;
         for (const Row& r : flatten(parts)) {
           out.push_back({r[1], r[0] ? Value(*r[0] + 10) : std::nullopt});
         }
         return out;
       }});
  // The reference sorts the rows of all partitions together, so the result must be one global
  // order and not a sorted run per partition.
  cases.push_back(
      {"Sort", [=](auto in) -> Result<ExecutionPlanRef> { return SortExec::make(sort_keys, in); },
       [=](auto parts) { return sort_ref(flatten(parts)); }, true});
  cases.push_back(
      {"SortFetch",
       [=](auto in) -> Result<ExecutionPlanRef> { return SortExec::make(sort_keys, in, 5); },
       [=](auto parts) {
         Rows all = sort_ref(flatten(parts));
         // The min keeps resize from padding the list with empty rows when there are fewer than
         // five. Rows tied at the cut are identical in both columns, so it does not matter which
         // of them is kept.
         all.resize(std::min<size_t>(all.size(), 5));
         return all;
       },
       true});
  cases.push_back({"GlobalLimit",
                   [](auto in) -> Result<ExecutionPlanRef> {
                     return std::make_shared<GlobalLimitExec>(in, 2, 5);
                   },
                   [](auto parts) {
                     Rows all = flatten(parts);
                     Rows out;
                     // Skip 2 and fetch 5 leave indexes 2 to 6, hence the bound 7. With no rows
                     // the bound is 0 and the loop does not run. The order is checked because the
                     // limit selects rows by position.
                     for (size_t i = 2; i < std::min<size_t>(all.size(), 7); ++i) {
                       out.push_back(all[i]);
                     }
                     return out;
                   },
                   true});
  cases.push_back({"Union",
                   [=](auto in) -> Result<ExecutionPlanRef> {
                     // The same plan object is used as both children, so each of its partitions is
                     // executed twice within one run and must give its rows both times.
                     return UnionExec::make({in, in});
                   },
                   [](auto parts) {
                     Rows all = flatten(parts);
                     Rows twice = all;
                     twice.insert(twice.end(), all.begin(), all.end());
                     return twice;
                   }});
  // One output partition covers the case where everything is gathered; three covers batches being
  // dealt out. Neither promises an order, so the rows are compared as a sorted set.
  for (int n : {1, 3}) {
    cases.push_back({"Repartition" + std::to_string(n),
                     [n](auto in) -> Result<ExecutionPlanRef> {
                       return RepartitionExec::make(in, Partitioning::round_robin_batch(n));
                     },
                     [](auto parts) { return flatten(parts); }});
  }
  // The target of 4 does not divide evenly into batches of 3, so rows must be carried over between
  // input batches. The case checks that rows and their order survive; it does not look at the
  // resulting batch sizes.
  cases.push_back({"CoalesceBatches",
                   [](auto in) -> Result<ExecutionPlanRef> {
                     return std::make_shared<CoalesceBatchesExec>(in, 4);
                   },
                   [](auto parts) { return flatten(parts); }, true});
  cases.push_back({"AggregateGrouped",
                   [=](auto in) -> Result<ExecutionPlanRef> {
                     return AggregateExec::make(
                         {{a, "a"}},
                         {AggregateExpr::count(b, "c"), AggregateExpr::min(b, "lo"),
                          AggregateExpr::max(b, "hi")},
                         in);
                   },
                   [](auto parts) {
                     std::map<Value, Row> groups;
                     for (const Row& r : flatten(parts)) {
                       // A null key forms a group of its own. A new group starts with count 0 and
                       // null min and max, so a group that meets only null b values stays that
                       // way. For key 3 with b values null, 8, 2 the row becomes (3, 2, 2, 8).
                       auto [it, fresh] = groups.try_emplace(r[0], Row{r[0], 0, {}, {}});
                       Row& g = it->second;
                       if (r[1]) *g[1] += 1;
                       g[2] = min_value(g[2], r[1]);
                       g[3] = max_value(g[3], r[1]);
                     }
                     Rows out;
                     for (auto& [key, row] : groups) out.push_back(row);
                     return out;
                   }});
  cases.push_back({"AggregateNoGroup",
                   [=](auto in) -> Result<ExecutionPlanRef> {
                     return AggregateExec::make(
                         {},
                         {AggregateExpr::count(b, "c"), AggregateExpr::min(b, "lo"),
                          AggregateExpr::max(b, "hi")},
                         in);
                   },
                   [](auto parts) {
                     // Without group keys there is one row even for empty input: count 0 with null
                     // min and max. That is why g is returned whether or not the loop ran.
                     Row g{0, {}, {}};
                     for (const Row& r : flatten(parts)) {
                       if (r[1]) *g[0] += 1;
                       g[1] = min_value(g[1], r[1]);
                       g[2] = max_value(g[2], r[1]);
                     }
                     return Rows{g};
                   }});
  cases.push_back({"SortPreservingMerge",
                   [=](auto in) -> Result<ExecutionPlanRef> {
                     // Both keys ascend with nulls first, unlike sort_keys above, so that the
                     // merged order agrees with the plain row order the sorted helper gives. The
                     // merge relies on its input partitions being sorted by these same keys, so
                     // both nodes get the one list.
                     LexOrdering keys{{a, false, true}, {b, false, true}};
                     TRY_ASSIGN(auto sorted_parts, SortExec::make(keys, in, std::nullopt, true));
                     return SortPreservingMergeExec::make(keys, sorted_parts);
                   },
                   [](auto parts) { return sorted(flatten(parts)); }, true});
  // Here the input under test is the right, probed side. Key 2 occurs twice in kOther, so a probe
  // row (2, 9) yields (2, 200, 2, 9) and (2, 201, 2, 9). Its null key must match nothing, since
  // nulls are not equal in this case.
  cases.push_back(
      {"HashJoinProbeInner",
       [=](auto in) -> Result<ExecutionPlanRef> {
         return HashJoinExec::make(other, in, {{k, a}}, JoinType::kInner,
                                   PartitionMode::kCollectLeft, NullEquality::kNullEqualsNothing);
       },
       [](auto parts) {
         return reference_join(kOther, flatten(parts), {{0, 0}}, JoinType::kInner, false);
       }});
  // Now the input is the left side, collected into the table, and null keys match each other, so
  // (null, 300) pairs with every input row whose a is null. With empty input the five rows of
  // kOther still come out, padded with nulls on the left.
  cases.push_back({"HashJoinBuildFull",
                   [=](auto in) -> Result<ExecutionPlanRef> {
                     return HashJoinExec::make(in, other, {{a, k}}, JoinType::kFull,
                                               PartitionMode::kCollectLeft,
                                               NullEquality::kNullEqualsNull);
                   },
                   [](auto parts) {
                     return reference_join(flatten(parts), kOther, {{0, 0}}, JoinType::kFull, true);
                   }});
  cases.push_back({"StreamingTable",
                   [=](auto in) -> Result<ExecutionPlanRef> {
                     // The same items as the input, served by partition streams.
                     std::vector<PartitionStreamRef> streams;
                     auto ctx = TaskContext::make_default();
                     for (int p = 0; p < in->output_partition_count(); ++p) {
                       TRY_ASSIGN(auto s, in->execute(p, ctx));
                       std::vector<Item> items;
                       // Drains the input while the plan is being built and keeps errors as items,
                       // so the failure appears when the table is read and not in build. The loop
                       // leaves only at the end marker, so it needs a source that moves on after
                       // its error.
                       while (true) {
                         auto item = s->next();
                         if (item && !*item) break;
                         items.push_back(item ? Item(**item) : Item(fail(item.error())));
                       }
                       streams.push_back(
                           std::make_shared<ItemsPartitionStream>(in->schema(), items));
                     }
                     return StreamingTableExec::make(in->schema(), streams);
                   },
                   [](auto parts) { return flatten(parts); }});
  // The expected rows are empty whatever the input holds, so no input row may leak through. The
  // text of the report is checked in a test of its own below.
  cases.push_back({"Analyze",
                   [](auto in) -> Result<ExecutionPlanRef> {
                     return std::make_shared<AnalyzeExec>(true, true, in, in->schema());
                   },
                   [](auto) { return Rows{}; }});
  return cases;
}

class NodeShapeTest : public ::testing::TestWithParam<Shape> {};

// Runs the whole table of nodes against one input shape. A failed ASSERT ends the test for that
// shape, so later nodes in the table are not reached; the trace names the node that failed.
TEST_P(NodeShapeTest, EveryNodeGivesTheReferenceRowsOrPassesTheError) {
  auto schema = int_schema({"a", "b"});
  Input in = make_input(GetParam(), schema);
  auto ctx = TaskContext::make_default();
  for (const NodeCase& c : node_cases(schema)) {
    SCOPED_TRACE(c.name);
    // Building must succeed for the error shape too, since the injected error belongs to
    // execution.
    EXEC_ASSIGN(ExecutionPlanRef plan, c.build(in.plan));
    auto got = collect(plan, ctx);
    // The limits must report the error as well. In partition order, five rows come before it,
    // while GlobalLimit needs seven (2 skipped, 5 returned), so it cannot finish early. The
    // expected rows are not consulted here because rows seen before the failure do not count as a
    // result.
    if (GetParam() == Shape::kErrorItem) {
      ASSERT_FALSE(got.has_value()) << "the input's error was swallowed";
      EXPECT_EQ(got.error(), injected_error()) << got.error().to_string();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    // Each batch must carry the schema the plan announced. This compares the contents of the
    // schemas, so they need not be the same object.
    for (const RecordBatch& b : *got) EXPECT_TRUE(*b.schema() == *plan->schema());
    Rows expected = c.expected(in.parts);
    Rows actual = rows_of(*got);
    if (c.ordered) {
      EXPECT_EQ(actual, expected) << to_string(actual) << "\nvs\n" << to_string(expected);
    } else {
      EXPECT_EQ(sorted(actual), sorted(expected)) << to_string(sorted(actual)) << "\nvs\n"
                                                  << to_string(sorted(expected));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, NodeShapeTest,
                         ::testing::Values(Shape::kEmpty, Shape::kOneBatch, Shape::kManyBatches,
                                           Shape::kSeveralPartitions, Shape::kErrorItem));

// Each of the two partitions must yield no batch at all, not even one without rows. The row count
// is exact, not an estimate, so code reading the statistics can rely on zero.
TEST(EmptyExec, YieldsNoRowsOnEveryPartition) {
  auto schema = int_schema({"a"});
  auto plan = std::make_shared<EmptyExec>(schema, 2);
  EXEC_ASSIGN(auto parts, collect_partitioned(plan, TaskContext::make_default()));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_TRUE(parts[0].empty() && parts[1].empty());
  EXEC_ASSIGN(Statistics s, plan->statistics());
  EXPECT_EQ(s.num_rows, Precision::exact(0));
}

// The type is checked when the node is made, before any data is read: column a is Int64, so make
// must return a plan error naming that type.
TEST(FilterExec, RejectsANonBooleanPredicate) {
  auto schema = int_schema({"a"});
  auto r = FilterExec::make(column(schema, "a"), std::make_shared<EmptyExec>(schema));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), QueryErrorKind::kPlan);
  EXPECT_EQ(r.error().message(), "Filter predicate must return BOOLEAN values, got Int64");
}

// An empty key list is refused by make. The full text is compared, which pins the error's kind
// through its "Execution error" prefix.
TEST(SortExec, RejectsEmptyKeys) {
  auto schema = int_schema({"a"});
  auto r = SortExec::make({}, std::make_shared<EmptyExec>(schema));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Execution error: Unexpected empty sort expressions");
}

// Sorts on narrow numeric keys compare the keys as numbers; every order must be the one the
// row encoding gives (which merges of sorted runs rely on): floats in total order with both
// NaNs and zeros, nulls first or last, descending fields, ties by input position, with and
// without a limit, and a string key among them.
TEST(SortBatchIndices, NumericKeysOrderAsTheirRowEncoding) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The value 1.5 appears three times, and nulls, zeros and NaNs repeat as well, so ties reach the
  // second key. Both zeros and both NaN signs are present because ordinary float comparison cannot
  // tell the zeros apart or order a NaN.
  auto d = arrow::Float32Array::from({1.5f, -0.0f, 0.0f, nan, -nan, inf, -inf, std::nullopt, 1.5f,
                                      -2.0f, 1.5f, std::nullopt, 0.0f, nan});
  // The value 18446744073709551615 would read as -1 if the key were compared as signed, and would
  // then sort first instead of last.
  auto r = arrow::UInt64Array::from_values(std::vector<uint64_t>{
      7, 3, 3, 1, 9, 0, 2, 5, 7, 18446744073709551615ull, 6, 5, 4, 1});
  // The smallest int32 is written as -2147483647 - 1 because 2147483648 by itself does not fit in
  // an int.
  auto i = arrow::Int32Array::from({-1, 5, std::nullopt, 0, -2147483647 - 1, 3, 3, 2, -1,
                                    2147483647, std::nullopt, 0, 1, 0});
  auto f = arrow::Float64Array::from({0.5, std::nullopt, -1e300, 2.0, 0.5, -0.0, 0.0, 1.0, 0.5,
                                      3.0, std::nullopt, 1.0, 2.0, 2.0});
  auto t = arrow::StringArray::from_values(
      {"b", "a", "", "c", "b", "a", "zz", "b", "b", "", "a", "c", "b", "a"});
  auto schema = arrow::Schema::make({arrow::Field("d", arrow::DataType::float32(), true),
                                     arrow::Field("r", arrow::DataType::uint64(), false),
                                     arrow::Field("i", arrow::DataType::int32(), true),
                                     arrow::Field("f", arrow::DataType::float64(), true),
                                     arrow::Field("t", arrow::DataType::utf8(), false)});
  auto batch = arrow::RecordBatch::make(schema, {d, r, i, f, t}).value();
  // The sets put nullable and non-null columns first in turn, use two and three keys, and mix
  // widths, so a mistake in packing keys of different sizes shows. The last set ends in a string,
  // which has no fixed width.
  const std::vector<std::vector<std::string>> key_sets = {
      {"d", "r"}, {"i", "d"}, {"f", "i", "r"}, {"r", "f"}, {"d", "t"}};
  for (const auto& names : key_sets) {
    for (int flags = 0; flags < 4; ++flags) {
      for (std::optional<int64_t> limit : {std::optional<int64_t>(), std::optional<int64_t>(4)}) {
        SCOPED_TRACE(fmt::format("keys {}, flags {}, limit {}", fmt::join(names, ","), flags,
                                 limit.value_or(-1)));
        LexOrdering keys;
        std::vector<arrow::ArrayRef> cols;
        std::vector<SortField> fields;
        for (size_t k = 0; k < names.size(); ++k) {
          // Each key its own mix of directions and null places.
          const bool descending = ((flags >> (k % 2)) & 1) != 0;
          // With flags 1, key 0 is descending with nulls first and key 1 ascending with nulls
          // last. A third key gets the same settings as the first. Over the four flag values, the
          // second key sees every pairing of direction and null place.
          const bool nulls_first = ((flags + k) & 1) != 0;
          keys.push_back({column(schema, names[k]), descending, nulls_first});
          cols.push_back(batch.column_by_name(names[k]));
          fields.push_back({descending, nulls_first});
        }
        auto rows = encode_sort_rows(cols, fields).value();
        std::vector<uint32_t> want(rows.size());
        std::iota(want.begin(), want.end(), 0);
        // The expected order starts from positions 0, 1, 2 and so on and is sorted stably by
        // encoded row, so rows with equal keys stay in input order. sort_batch_indices has to keep
        // ties the same way to match.
        std::stable_sort(want.begin(), want.end(),
                         [&](uint32_t a, uint32_t b) { return rows[a] < rows[b]; });
        // Cutting the full order to four rows means a limited sort must return exactly the head of
        // the unlimited one, ties included. The batch has 14 rows, so this shrinks the list.
        if (limit) want.resize(static_cast<size_t>(*limit));
        auto got = sort_batch_indices(batch, keys, limit).value();
        std::vector<uint32_t> order(got->values().begin(), got->values().end());
        EXPECT_EQ(order, want);
      }
    }
  }
}

// The columns share the name a and differ in type alone, so the refusal must come from comparing
// types.
TEST(UnionExec, RejectsDifferentColumnTypes) {
  auto ints = int_schema({"a"});
  auto strings = arrow::Schema::make({arrow::Field("a", arrow::DataType::utf8(), true)});
  auto r =
      UnionExec::make({std::make_shared<EmptyExec>(ints), std::make_shared<EmptyExec>(strings)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), QueryErrorKind::kPlan);
}

TEST(HashJoinExec, OuterSidesBecomeNullable) {
  auto l = arrow::Schema::make({arrow::Field("k", arrow::DataType::int64(), false)});
  auto r = arrow::Schema::make({arrow::Field("j", arrow::DataType::int64(), false)});
  struct Case {
    JoinType type;
    bool left_nullable, right_nullable;
  };
  // Both input fields are declared non-null, so a nullable output field can come only from the
  // join type. A left join pads the right side, so its second field turns nullable, and a right
  // join does the reverse.
  for (Case c : {Case{JoinType::kInner, false, false}, Case{JoinType::kLeft, false, true},
                 Case{JoinType::kRight, true, false}, Case{JoinType::kFull, true, true}}) {
    EXEC_ASSIGN(auto j,
                HashJoinExec::make(std::make_shared<EmptyExec>(l), std::make_shared<EmptyExec>(r),
                                   {{column(l, "k"), column(r, "j")}}, c.type,
                                   PartitionMode::kCollectLeft, NullEquality::kNullEqualsNothing));
    EXPECT_EQ(j->schema()->field(0).nullable(), c.left_nullable) << join_type_name(c.type);
    EXPECT_EQ(j->schema()->field(1).nullable(), c.right_nullable) << join_type_name(c.type);
  }
}

// Joins on an integer key of type T: the left rows (one batch) and the right rows (cut into
// batches of three, so the probe reads keys at an offset) numbered by a second column. Checks the
// pairs of row numbers of every join type, null equality and output batch size against a join by
// nested loops.
template <class T>
void expect_integer_join_pairs(const std::vector<std::optional<typename T::c_type>>& left,
                               const std::vector<std::optional<typename T::c_type>>& right,
                               const std::string& label) {
  using C = typename T::c_type;
  // Makes one side of the join: a nullable key column and a column holding each row's index. The
  // index identifies a row even when its key repeats or is null, which comparing keys alone could
  // not do.
  auto side = [](const std::vector<std::optional<C>>& keys, const std::string& k,
                 const std::string& n) {
    arrow::ArrayRef key_array = arrow::PrimitiveArray<T>::from(keys);
    // The type is read from key_array here, before the array is moved into the batch below.
    auto schema = arrow::Schema::make({arrow::Field(k, key_array->type(), true),
                                       arrow::Field(n, arrow::DataType::int64(), false)});
    std::vector<std::optional<int64_t>> numbers;
    for (size_t i = 0; i < keys.size(); ++i) numbers.push_back(static_cast<int64_t>(i));
    auto batch = RecordBatch::make_unchecked(
        schema, {std::move(key_array), arrow::Int64Array::from(numbers)},
        static_cast<int64_t>(keys.size()));
    return std::pair(schema, batch);
  };
  auto [ls, lb] = side(left, "lk", "ln");
  auto [rs, rb] = side(right, "rk", "rn");
  std::vector<Item> right_items;
  for (int64_t at = 0; at < rb.num_rows(); at += 3) {
    // Ten rows give slices of 3, 3, 3 and 1. From the second slice on, row 0 of the batch is not
    // row 0 of the underlying column, so a probe that ignores the offset reads the wrong keys. An
    // empty right side gives no batches.
    right_items.push_back(Item(rb.slice(at, std::min<int64_t>(3, rb.num_rows() - at))));
  }
  using Pair = std::pair<Value, Value>;
  for (JoinType type : {JoinType::kInner, JoinType::kLeft, JoinType::kRight, JoinType::kFull}) {
    for (NullEquality nulls : {NullEquality::kNullEqualsNothing, NullEquality::kNullEqualsNull}) {
      std::vector<Pair> want;
      std::vector<bool> left_hit(left.size()), right_hit(right.size());
      for (size_t r = 0; r < right.size(); ++r) {
        for (size_t l = 0; l < left.size(); ++l) {
          // Two present keys compare by value. Otherwise the pair matches only if both are null
          // and the mode says nulls are equal; a null against a value fails in either mode.
          const bool equal = left[l] && right[r]
                                 ? *left[l] == *right[r]
                                 : !left[l] && !right[r] && nulls == NullEquality::kNullEqualsNull;
          if (!equal) continue;
          want.emplace_back(static_cast<int64_t>(l), static_cast<int64_t>(r));
          left_hit[l] = right_hit[r] = true;
        }
      }
      // A row is padded only after the full scan has shown that it has no partner. Null row
      // numbers stand for the padded side, so an unmatched right row 4 is recorded as (null, 4).
      for (size_t r = 0; r < right.size(); ++r) {
        if (!right_hit[r] && (type == JoinType::kRight || type == JoinType::kFull)) {
          want.emplace_back(std::nullopt, static_cast<int64_t>(r));
        }
      }
      for (size_t l = 0; l < left.size(); ++l) {
        if (!left_hit[l] && (type == JoinType::kLeft || type == JoinType::kFull)) {
          want.emplace_back(static_cast<int64_t>(l), std::nullopt);
        }
      }
      // Both lists are sorted before comparing, so the test fixes which pairs come out and how
      // often, but not their order.
      std::sort(want.begin(), want.end());
      // Size 2 is smaller than a probe batch and than the matches of a repeated key can add up to,
      // so output must be split midway. Size 8192 exceeds every result here.
      for (int64_t batch_size : {2, 8192}) {
        EXEC_ASSIGN(auto join,
                    HashJoinExec::make(source(ls, {{Item(lb)}}), source(rs, {right_items}),
                                       {{column(ls, "lk"), column(rs, "rk")}}, type,
                                       PartitionMode::kCollectLeft, nulls));
        auto ctx = SessionContext(SessionConfig().with_batch_size(batch_size), RuntimeEnv::make())
                       .task_ctx();
        EXEC_ASSIGN(auto got, collect(join, ctx));
        std::vector<Pair> pairs;
        for (const RecordBatch& b : got) {
          // The limit is looser than the batch size: 6 rows for size 2 and 8195 for size 8192,
          // where 3 is the length of a probe slice.
          EXPECT_LE(b.num_rows(), std::max<int64_t>(batch_size, 3) + 3) << label;
          // Output is the left columns followed by the right ones, that is lk, ln, rk, rn, so the
          // row numbers are at 1 and 3.
          const auto& ln = b.column(1)->as<arrow::Int64Array>();
          const auto& rn = b.column(3)->as<arrow::Int64Array>();
          for (int64_t i = 0; i < b.num_rows(); ++i) pairs.emplace_back(ln.get(i), rn.get(i));
        }
        std::sort(pairs.begin(), pairs.end());
        EXPECT_EQ(pairs, want) << label << ", " << join_type_name(type) << ", nulls "
                               << (nulls == NullEquality::kNullEqualsNull ? "equal" : "distinct")
                               << ", batch size " << batch_size;
      }
    }
  }
}

TEST(HashJoinExec, IntegerKeysMatchAtTheEndsOfTheirRange) {
  constexpr auto kNull = std::nullopt;
  // The left keys are a narrow band with a repeat; the right ones hit each end of it, fall just
  // outside it and reach the ends of the type.
  {
    using L = std::numeric_limits<int64_t>;
    // Without null matches the equal pairs (left row, right row) are (0,2), (5,3), (1,7), (3,7)
    // and (4,8); with them (2,6) joins in. The gap from -5 to the largest int64 does not fit in
    // int64, so that key also exposes a range check that wraps.
    expect_integer_join_pairs<arrow::Int64Type>(
        {-5, 7, kNull, 7, 0, 12}, {L::min(), -6, -5, 12, 13, L::max(), kNull, 7, 0, 1}, "int64");
    // Keys at the ends of the type on the left too.
    expect_integer_join_pairs<arrow::Int64Type>({L::min(), L::max(), kNull},
                                                {L::max(), 0, L::min(), L::min() + 1, kNull},
                                                "int64 extremes");
  }
  {
    using L = std::numeric_limits<int8_t>;
    // The gap from -3 to 127 is 130, past what int8 can hold. A full join without null matches
    // gives nine rows: three pairs, five unmatched right rows and the left null.
    expect_integer_join_pairs<arrow::Int8Type>({-3, 4, 4, kNull},
                                               {L::min(), -4, -3, 4, 5, L::max(), kNull}, "int8");
  }
  {
    using L = std::numeric_limits<uint64_t>;
    // Values past the signed range: the top ones read as negative numbers in the table.
    expect_integer_join_pairs<arrow::UInt64Type>(
        {L::max(), L::max() - 2, 1, kNull},
        {0, 1, 2, L::max() - 3, L::max() - 2, L::max() - 1, L::max(), uint64_t{1} << 63, kNull},
        "uint64");
  }
  {
    using L = std::numeric_limits<uint32_t>;
    // The left keys span nearly the whole uint32 range with three values, so they are sparse where
    // the int8 keys are dense. Neither side has nulls, so both null modes must give the same
    // pairs.
    expect_integer_join_pairs<arrow::UInt32Type>({100, 200, L::max()}, {99, 100, 201, L::max(), 0},
                                                 "uint32");
  }
  // No left rows: every probe misses.
  expect_integer_join_pairs<arrow::Int32Type>({}, {1, 0, kNull, -1}, "empty left");
  // Nothing but nulls on the left means there is no smallest or largest key. When nulls match, the
  // right null pairs with both left rows; when they do not, a full join returns four padded rows.
  expect_integer_join_pairs<arrow::Int32Type>({kNull, kNull}, {kNull, 0}, "null left keys only");
}

// Each row holds a distinct number from 0 to 1999, so after sorting, row i must contain i: a lost
// row or a duplicate shifts the sequence. Four inputs dealt out to eight outputs in batches of 7
// make the partitions compete for the shared input.
TEST(RepartitionExec, ConcurrentPartitionsShareTheInputWithoutLossOrDuplication) {
  auto schema = int_schema({"a"});
  std::vector<Rows> parts;
  int64_t v = 0;
  for (int p = 0; p < 4; ++p) {
    Rows rows;
    for (int i = 0; i < 500; ++i) rows.push_back({v++});
    parts.push_back(rows);
  }
  EXEC_ASSIGN(auto plan, RepartitionExec::make(source_rows(schema, parts, 7),
                                               Partitioning::round_robin_batch(8)));
  // The same plan is run five times with a new context each time. This gives several chances for
  // different timing and shows that one run leaves nothing behind that spoils the next.
  for (int round = 0; round < 5; ++round) {
    EXEC_ASSIGN(auto got, collect(plan, TaskContext::make_default()));
    Rows rows = sorted(rows_of(got));
    // The size is asserted first so that the indexing below stays within the vector.
    ASSERT_EQ(rows.size(), 2000u);
    for (int64_t i = 0; i < 2000; ++i) ASSERT_EQ(rows[static_cast<size_t>(i)][0], i);
  }
}

TEST(AnalyzeExec, DrivesTheInputAndReportsItsMetrics) {
  auto schema = int_schema({"a", "b"});
  std::mt19937_64 rng(3);
  auto input = source_rows(schema, {random_rows(rng, 30, 2, 10, 0.0)}, 4);
  EXEC_ASSIGN(
      auto filter,
      FilterExec::make(std::make_shared<CompareLiteral>(0, CompareLiteral::Op::kLt, 100), input));
  // The report has two text columns, so the plan text is read from column 1.
  auto text_schema = arrow::Schema::make({arrow::Field("plan_type", arrow::DataType::utf8(), false),
                                          arrow::Field("plan", arrow::DataType::utf8(), false)});
  auto analyze = std::make_shared<AnalyzeExec>(true, true, filter, text_schema);
  EXEC_ASSIGN(auto got, collect(analyze, TaskContext::make_default()));
  ASSERT_EQ(got.size(), 1u);
  const auto& plan = got[0].column(1)->as<arrow::StringArray>();
  // All 30 rows pass the filter, so its count equals the input's. The search string runs from the
  // node's name through to output_rows, so it also fixes that this metric is printed first.
  EXPECT_NE(std::string(plan.value(0)).find("FilterExec: #0 < 100, metrics=[output_rows=30"),
            std::string::npos)
      << plan.value(0);
  // The count is read from the filter object made above, so the analysis has to have run this very
  // node and recorded into its metrics.
  EXPECT_EQ(filter->metrics()->output_rows(), 30);
}

// A stream that answers only its error, whatever it is asked, ends the analysis with that error
// rather than holding it for ever.
TEST(AnalyzeExec, AStreamThatOnlyRepeatsItsErrorEnds) {
  class Failing final : public PartitionStream {
   public:
    explicit Failing(arrow::SchemaRef schema) : schema_(std::move(schema)) {}
    arrow::SchemaRef schema() const override { return schema_; }
    Result<SendableRecordBatchStream> execute(const TaskContextRef&) const override {
      // The function returns the error on every call and never reports an end, so a consumer that
      // reads on until the end would loop for ever.
      return std::make_unique<FunctionStream>(schema_, []() -> Result<std::optional<RecordBatch>> {
        return fail(QueryError::execution("disk gone"));
      });
    }

   private:
    arrow::SchemaRef schema_;
  };
  auto schema = int_schema({"a"});
  EXEC_ASSIGN(auto input,
              StreamingTableExec::make(schema, {std::make_shared<Failing>(schema)}));
  auto analyze = std::make_shared<AnalyzeExec>(false, false, input, schema);
  EXEC_ASSIGN(auto stream, analyze->execute(0, TaskContext::make_default()));
  auto first = stream->next();
  ASSERT_FALSE(first.has_value());
  // Looks for part of the text, so the error may be wrapped with more context on its way up.
  EXPECT_NE(first.error().to_string().find("disk gone"), std::string::npos);
}

}  // namespace
}  // namespace query::exec

namespace query::exec {
namespace {

// The engine's physical expressions (scalars expanded to the batch) drive the nodes directly.
TEST(EngineExpressions, ProjectAndFilterWithLiteralsAndCasts) {
  using namespace testing;
  auto schema = int_schema({"a", "b"});
  // Three rows in two partitions, cut into batches of one row, so a literal has to be expanded for
  // each batch separately.
  auto input = source_rows(schema, {{{1, 10}, {5, std::nullopt}}, {{7, 70}}}, 1);
  auto a = query::column_expr("a", 0);
  EXEC_ASSIGN(auto proj,
              ProjectionExec::make({{query::literal_expr(query::ScalarValue::int64(42)), "k"},
                                    {query::cast_expr(a, arrow::DataType::int64(), false), "a"}},
                                   input));
  EXEC_ASSIGN(auto got, collect(proj, TaskContext::make_default()));
  // The literal must appear once per input row. The rows are sorted because the two partitions may
  // arrive in either order.
  EXPECT_EQ(sorted(rows_of(got)), (Rows{{42, 1}, {42, 5}, {42, 7}}));
  EXEC_ASSIGN(auto filter,
              FilterExec::make(query::literal_expr(query::ScalarValue::boolean(true)), input));
  EXEC_ASSIGN(auto all, collect(filter, TaskContext::make_default()));
  EXPECT_EQ(rows_of(all).size(), 3u);
}

// Columns made by the expression planner are the ones the nodes recognise: a projection of them
// carries the input's ordering over, keeps field metadata and shows the column's name.
TEST(EngineExpressions, PlannedColumnsCarryOrderingMetadataAndNames) {
  using namespace testing;
  // The metadata on b is there to show that a projection copies it even when the column is
  // renamed.
  const arrow::Field tagged = arrow::Field("b", arrow::DataType::int64(), true, {{"unit", "s"}});
  auto schema = arrow::Schema::make({arrow::Field("a", arrow::DataType::int64(), true), tagged});
  auto input = source_rows(schema, {{{3, 30}, {1, 10}, {2, 20}}}, 2);
  const DFSchema df(std::vector<std::optional<std::string>>{std::nullopt, std::nullopt},
                    schema->fields());
  EXEC_ASSIGN(PhysicalExprRef a, query::create_physical_expr(query::col("a"), df));
  EXEC_ASSIGN(PhysicalExprRef b, query::create_physical_expr(query::col("b"), df));
  EXEC_ASSIGN(auto sort, SortExec::make({PhysicalSortExpr{a, true, false}}, input));
  // Orderings name columns by index, so the sort on a reports index 0, descending with nulls last.
  ASSERT_EQ(sort->properties().output_ordering(), (Ordering{{0, true, false}}));
  EXEC_ASSIGN(auto proj, ProjectionExec::make({{b, "b2"}, {a, "a2"}}, sort));
  // The projection puts a second, so the same ordering must now name index 1. Keeping index 0
  // would claim that b is the sorted column.
  EXPECT_EQ(proj->properties().output_ordering(), (Ordering{{1, true, false}}));
  EXPECT_EQ(proj->schema()->field(0).metadata(), tagged.metadata());
  EXPECT_EQ(proj->fmt_as(DisplayFormatType::kTreeRender), "b2: b\na2: a");
  EXEC_ASSIGN(auto got, collect(proj, TaskContext::make_default()));
  // Compared without sorting, so the descending order of a has to hold in the rows and not just in
  // the declared ordering.
  EXPECT_EQ(rows_of(got), (Rows{{30, 3}, {20, 2}, {10, 1}}));
}

// A column index past the input is an error on every use, never a read out of bounds.
TEST(EngineExpressions, ColumnIndexIsCheckedOnEveryUse) {
  using namespace testing;
  auto schema = int_schema({"a"});
  const auto far = query::column_expr("x", 3);
  const auto negative = query::column_expr("x", -1);
  // Index 3 lies past the one-column schema and -1 before it, so a check against the upper bound
  // alone would miss the second. Type, nullability and evaluation are each asked directly, and
  // making a projection from such a column has to fail too.
  for (const auto& c : {far, negative}) {
    EXPECT_FALSE(c->data_type(*schema).has_value());
    EXPECT_FALSE(c->nullable(*schema).has_value());
    auto r = c->evaluate(int_batch(schema, {{1}}));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().to_string().find("but input schema only has 1 columns"),
              std::string::npos);
    EXPECT_FALSE(ProjectionExec::make({{c, "x"}}, source_rows(schema, {{{1}}}, 1)).has_value());
  }
}

// Aggregates over other types than int64 fold through the same accumulators as the expression
// layer: strings byte-wise, floats in total order (a NaN is the largest), booleans false < true;
// groups that meet only nulls give null, count counts non-null values.
TEST(AggregateExec, TypedMinMaxPerGroupAcrossBatches) {
  using namespace testing;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto schema = arrow::Schema::make({arrow::Field("k", arrow::DataType::int64(), true),
                                     arrow::Field("s", arrow::DataType::utf8(), true),
                                     arrow::Field("f", arrow::DataType::float64(), true),
                                     arrow::Field("b", arrow::DataType::boolean(), true)});
  // Builds one input item from four columns given row by row, with nullopt for null. make checks
  // the columns against the schema, and the result is dereferenced at once, so the lists must be
  // of equal length.
  auto batch = [&](std::vector<std::optional<int64_t>> k, std::vector<std::optional<std::string_view>> s,
                   std::vector<std::optional<double>> f, std::vector<std::optional<bool>> b) {
    return Item(*arrow::RecordBatch::make(
        schema, {arrow::ArrayRef(arrow::Int64Array::from(k)), arrow::StringArray::from(s),
                 arrow::Float64Array::from(f), arrow::BooleanArray::from(b)}));
  };
  // Group 1 has rows in both batches: its strings are pear, apple and zebra and its floats 2.5,
  // -1.0 and NaN, so min and max must combine across batches. Group 2 meets only nulls, and the
  // null key forms a third group with a single row.
  Partitions parts = {{
      batch({1, 2, 1}, {"pear", std::nullopt, "apple"}, {2.5, std::nullopt, -1.0},
            {true, std::nullopt, true}),
      batch({2, std::nullopt, 1}, {std::nullopt, "fig", "zebra"}, {std::nullopt, 0.0, nan},
            {std::nullopt, false, false}),
  }};
  auto input = source(schema, parts);
  std::vector<AggregateExprRef> aggs;
  // Adds min, max and count for each column in turn. The expected rows below list their cells in
  // this same order, so the two must be changed together.
  for (const char* c : {"s", "f", "b"}) {
    aggs.push_back(AggregateExpr::min(column(schema, c), std::string("min_") + c));
    aggs.push_back(AggregateExpr::max(column(schema, c), std::string("max_") + c));
    aggs.push_back(AggregateExpr::count(column(schema, c), std::string("n_") + c));
  }
  EXEC_ASSIGN(auto agg, AggregateExec::make({{column(schema, "k"), "k"}}, aggs, input));
  EXEC_ASSIGN(auto got, collect(agg, TaskContext::make_default()));
  ASSERT_EQ(got.size(), 1u);
  // Groups may come out in any order, so each row is looked up by the text of its key.
  std::map<std::string, std::string> by_key;
  const RecordBatch& out = got[0];
  for (int64_t r = 0; r < out.num_rows(); ++r) {
    std::string row;
    for (int c = 1; c < out.num_columns(); ++c) {
      // Turns each cell into text through a one-row slice and joins the cells with bars, so
      // columns of different types fit in one string.
      row += (c > 1 ? "|" : "") + out.column(c)->slice(r, 1)->to_string_full();
    }
    by_key[out.column(0)->slice(r, 1)->to_string_full()] = row;
  }
  const auto one = [](auto array) { return array->to_string_full(); };
  // Expected cells are printed from one-element arrays by the same routine as the actual ones, so
  // the test does not depend on how a null or a float is written. Comparing text also lets an
  // expected NaN match, which comparing the numbers would not.
  const auto row = [&](std::optional<std::string_view> smin, std::optional<std::string_view> smax,
                       int64_t ns, std::optional<double> fmin, std::optional<double> fmax,
                       int64_t nf, std::optional<bool> bmin, std::optional<bool> bmax, int64_t nb) {
    return one(arrow::StringArray::from({smin})) + "|" + one(arrow::StringArray::from({smax})) +
           "|" + one(arrow::Int64Array::from({ns})) + "|" +
           one(arrow::Float64Array::from({fmin})) + "|" + one(arrow::Float64Array::from({fmax})) +
           "|" + one(arrow::Int64Array::from({nf})) + "|" + one(arrow::BooleanArray::from({bmin})) +
           "|" + one(arrow::BooleanArray::from({bmax})) + "|" + one(arrow::Int64Array::from({nb}));
  };
  // Checked before the lookups, because operator[] would quietly add an empty entry for a missing
  // key.
  ASSERT_EQ(by_key.size(), 3u);
  EXPECT_EQ(by_key[one(arrow::Int64Array::from({1}))],
            row("apple", "zebra", 3, -1.0, nan, 3, false, true, 3));
  // With only nulls met, min and max are null while the counts are 0, not null.
  EXPECT_EQ(by_key[one(arrow::Int64Array::from({2}))],
            row(std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt, 0, std::nullopt,
                std::nullopt, 0));
  EXPECT_EQ(by_key[one(arrow::Int64Array::from({std::nullopt}))],
            row("fig", "fig", 1, 0.0, 0.0, 1, false, false, 1));
}

TEST(AggregateExec, NoRowsGiveNoGroupsOrOneEmptyRow) {
  using namespace testing;
  auto schema = int_schema({"k", "v"});
  // This input has no batches at all, unlike the kEmpty shape with its zero-row batch, so the
  // aggregate must finish without having seen any column.
  auto input = source(schema, {{}});
  const std::vector<AggregateExprRef> aggs = {AggregateExpr::count(column(schema, "v"), "c"),
                                              AggregateExpr::min(column(schema, "v"), "lo")};
  EXEC_ASSIGN(auto grouped, AggregateExec::make({{column(schema, "k"), "k"}}, aggs, input));
  EXEC_ASSIGN(auto none, collect(grouped, TaskContext::make_default()));
  EXPECT_TRUE(rows_of(none).empty());
  EXEC_ASSIGN(auto whole, AggregateExec::make({}, aggs, input));
  EXEC_ASSIGN(auto one, collect(whole, TaskContext::make_default()));
  // Without group keys the one row is still due: count 0 and a null minimum.
  EXPECT_EQ(rows_of(one), (Rows{{0, std::nullopt}}));
}

}  // namespace
}  // namespace query::exec
