// Randomised checks: top-k equals a cut full sort, merging equals sorting, limit push-down keeps
// results, hash join and aggregate equal naive references.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>

#include "platform/query/exec/aggregate.h"
#include "platform/query/exec/filter_projection.h"
#include "platform/query/exec/optimizer.h"
#include "platform/query/exec/reference.h"
#include "platform/query/exec/sort.h"
#include "platform/query/exec/test_util.h"

namespace query::exec {
namespace {

using namespace testing;

// Builds a task context whose batch size the tests choose, so that a few dozen rows already cross
// several batch boundaries.
TaskContextRef small_batches(int64_t batch_size) {
  return SessionContext(SessionConfig().with_batch_size(batch_size), RuntimeEnv::make()).task_ctx();
}

// Makes 1 to max_parts partitions of 0 to max_rows rows each, so empty partitions occur too.
// max_parts must not be 0, as it is used as a divisor.
std::vector<Rows> random_parts(std::mt19937_64& rng, size_t max_parts, size_t max_rows,
                               int64_t domain, double null_rate, size_t width = 2) {
  std::vector<Rows> parts(1 + rng() % max_parts);
  for (Rows& p : parts) p = random_rows(rng, rng() % (max_rows + 1), width, domain, null_rate);
  return parts;
}

// Rows are compared in sequence, not as a set, so the top-k path must also break ties the way the
// full sort does. Column c is never a sort key, which lets rows with equal keys still differ and
// reveal a different tie order.
TEST(SortFetch, SameRowsAsTheFullSortCutToTheFetch) {
  std::mt19937_64 rng(11);
  auto schema = int_schema({"a", "b", "c"});
  for (int round = 0; round < 60; ++round) {
    auto parts = random_parts(rng, 3, 200, 5, 0.2, 3);
    auto input = source_rows(schema, parts, 1 + rng() % 17);
    LexOrdering keys;
    size_t nkeys = 1 + rng() % 2;
    for (size_t k = 0; k < nkeys; ++k) {
      // The two random flags choose the direction and the placement of nulls, independently for
      // each key.
      keys.push_back({column(schema, k == 0 ? "a" : "b"), rng() % 2 == 0, rng() % 2 == 0});
    }
    size_t total = rows_of({}).size();
    for (const Rows& p : parts) total += p.size();
    auto ctx = small_batches(1 + static_cast<int64_t>(rng() % 20));
    EXEC_ASSIGN(auto full_plan, SortExec::make(keys, input));
    EXEC_ASSIGN(auto full_batches, collect(full_plan, ctx));
    Rows full = rows_of(full_batches);
    // Checks that the full sort lost no rows before it serves as the reference for the cuts.
    ASSERT_EQ(full.size(), total);
    // Covers no rows, one row, a small cut, exactly all rows and more than there are.
    for (int64_t fetch : {int64_t{0}, int64_t{1}, int64_t{7}, static_cast<int64_t>(total),
                          static_cast<int64_t>(total) + 3}) {
      EXEC_ASSIGN(auto top_plan, SortExec::make(keys, input, fetch));
      EXEC_ASSIGN(auto top_batches, collect(top_plan, ctx));
      // The cut is clamped to the size of the full result: with 50 rows, a fetch of 53 expects all
      // 50.
      Rows expected(
          full.begin(),
          full.begin() + std::min<std::ptrdiff_t>(fetch, static_cast<std::ptrdiff_t>(full.size())));
      ASSERT_EQ(rows_of(top_batches), expected)
          << "fetch " << fetch << " keys " << lex_ordering_to_string(keys);
    }
  }
}

// Sorts each partition by itself and merges, then compares with one sort over the same input. When
// a is the only key, column b exposes how ties between partitions are resolved, so the merge has
// to order them as the full sort does.
TEST(SortPreservingMerge, EqualsSortingEverything) {
  std::mt19937_64 rng(12);
  auto schema = int_schema({"a", "b"});
  for (int round = 0; round < 40; ++round) {
    auto input = source_rows(schema, random_parts(rng, 4, 100, 6, 0.25), 1 + rng() % 9);
    LexOrdering keys{{column(schema, "a"), rng() % 2 == 0, rng() % 2 == 0}};
    if (rng() % 2) keys.push_back({column(schema, "b"), rng() % 2 == 0, rng() % 2 == 0});
    auto ctx = small_batches(1 + static_cast<int64_t>(rng() % 10));
    // The last argument keeps the input's partitions apart, which gives the merge several sorted
    // inputs instead of one.
    EXEC_ASSIGN(auto per_part, SortExec::make(keys, input, std::nullopt, true));
    std::optional<int64_t> fetch;
    // About half the rounds use a fetch of 0 to 49. It is given to both the merge and the
    // reference sort, so the two stay comparable.
    if (rng() % 2) fetch = static_cast<int64_t>(rng() % 50);
    EXEC_ASSIGN(auto merge, SortPreservingMergeExec::make(keys, per_part, fetch));
    EXEC_ASSIGN(auto full, SortExec::make(keys, input, fetch));
    EXEC_ASSIGN(auto merged, collect(merge, ctx));
    EXEC_ASSIGN(auto sorted_all, collect(full, ctx));
    ASSERT_EQ(rows_of(merged), rows_of(sorted_all)) << lex_ordering_to_string(keys);
  }
}

// Random plans of filter / sort / limit / union / projection / coalescing / merges: the result
// with limits pushed down is exactly the result without.
class PlanGenerator {
 public:
  explicit PlanGenerator(uint64_t seed) : rng_(seed), schema_(int_schema({"a", "b"})) {}

  // Picks a node at random and builds its inputs recursively with one less depth. Depth 0 forces a
  // source, which ends the recursion, and choice 0 may end it earlier. Each case yields integer
  // columns named a and b, so any case can sit on top of any other and refer to schema_.
  Result<ExecutionPlanRef> plan(int depth) {
    int choice = depth <= 0 ? 0 : static_cast<int>(rng_() % 9);
    switch (choice) {
      case 0:
        return source_rows(schema_, random_parts(rng_, 3, 30, 8, 0.2), 1 + rng_() % 6);
      case 1: {
        TRY_ASSIGN(auto in, plan(depth - 1));
        // The cast relies on 0, 1 and 2 all being valid operators.
        auto op = static_cast<CompareLiteral::Op>(rng_() % 3);
        return FilterExec::make(
            std::make_shared<CompareLiteral>(static_cast<int>(rng_() % 2), op, rng_() % 8), in);
      }
      case 2: {
        TRY_ASSIGN(auto in, plan(depth - 1));
        std::optional<int64_t> fetch;
        if (rng_() % 3 == 0) fetch = static_cast<int64_t>(rng_() % 20);
        // One sort in three sorts within partitions, so limits also meet sorts that have several
        // output partitions.
        return SortExec::make(keys(), in, fetch, rng_() % 3 == 0);
      }
      case 3:
      // Two of the nine choices lead here, which makes limits more frequent than the other
      // operators. The skip is 0 to 3, and one limit in five has no fetch and only skips.
      case 4: {
        TRY_ASSIGN(auto in, plan(depth - 1));
        std::optional<int64_t> fetch;
        if (rng_() % 5 != 0) fetch = static_cast<int64_t>(rng_() % 25);
        return ExecutionPlanRef(std::make_shared<GlobalLimitExec>(in, rng_() % 4, fetch));
      }
      case 5: {
        TRY_ASSIGN(auto l, plan(depth - 1));
        TRY_ASSIGN(auto r, plan(depth - 1));
        // A union has two independent subtrees, so a limit above it has more than one branch to be
        // pushed into.
        return UnionExec::make({l, r});
      }
      case 6: {
        TRY_ASSIGN(auto in, plan(depth - 1));
        // Swaps the columns while keeping the names: output a carries the input's b. A rewrite
        // that mixed up columns across the projection would therefore change the rows.
        return ProjectionExec::make({{column(schema_, "b"), "a"}, {column(schema_, "a"), "b"}}, in);
      }
      case 7: {
        TRY_ASSIGN(auto in, plan(depth - 1));
        if (rng_() % 2) return RepartitionExec::make(in, Partitioning::round_robin_batch(1));
        return ExecutionPlanRef(std::make_shared<CoalesceBatchesExec>(in, 1 + rng_() % 8));
      }
      default: {
        TRY_ASSIGN(auto in, plan(depth - 1));
        // The keys are drawn once and used for both nodes, because a merge needs inputs sorted on
        // its own keys. Calling keys() twice would usually give two different orderings.
        LexOrdering k = keys();
        TRY_ASSIGN(auto sorted_parts, SortExec::make(k, in, std::nullopt, true));
        return SortPreservingMergeExec::make(k, sorted_parts);
      }
    }
  }

 private:
  LexOrdering keys() {
    LexOrdering k{{column(schema_, rng_() % 2 ? "a" : "b"), rng_() % 2 == 0, rng_() % 2 == 0}};
    // The second key may repeat a when the first is already a. It then decides nothing, but it is
    // still a valid ordering to run.
    if (rng_() % 2) k.push_back({column(schema_, "a"), false, true});
    return k;
  }
  std::mt19937_64 rng_;
  arrow::SchemaRef schema_;
};

// Runs each random plan before and after the rule and compares the rows in sequence, since a limit
// over differently ordered rows would keep different ones. The seed and both plan texts are
// printed on a mismatch, which is enough to rebuild the failing case.
TEST(LimitPushdown, NeverChangesAPlansResult) {
  auto ctx = small_batches(4);
  LimitPushdown rule;
  int rewritten = 0;
  for (uint64_t seed = 0; seed < 3000; ++seed) {
    PlanGenerator gen(seed);
    EXEC_ASSIGN(ExecutionPlanRef plan, gen.plan(4));
    EXEC_ASSIGN(ExecutionPlanRef optimized,
                optimize_physical(plan, {std::make_shared<LimitPushdown>()}, {}));
    std::string before = display_plan(*plan, DisplayFormatType::kDefault);
    std::string after = display_plan(*optimized, DisplayFormatType::kDefault);
    // Counts the plans whose text changed, as a plan the rule leaves alone compares equal
    // trivially.
    rewritten += before != after;
    EXEC_ASSIGN(auto expected, collect(plan, ctx));
    EXEC_ASSIGN(auto actual, collect(optimized, ctx));
    ASSERT_EQ(rows_of(actual), rows_of(expected)) << "seed " << seed << "\n"
                                                  << before << "->\n"
                                                  << after;
  }
  EXPECT_GT(rewritten, 50);  // the comparison is not vacuous
  EXPECT_EQ(rule.name(), "LimitPushdown");
}

// Compares the whole plan text, so both the shape and the details of each node are fixed. With a
// skip of 0 the sort's own fetch of 5 does all the work of the limit, and the limit node
// disappears.
TEST(LimitPushdown, TurnsALimitedSortIntoTopK) {
  auto schema = int_schema({"a", "b"});
  auto input = source_rows(schema, {{{1, 2}}, {{3, 4}}}, 1);
  EXEC_ASSIGN(auto sort, SortExec::make({{column(schema, "a")}}, input));
  auto plan = std::make_shared<GlobalLimitExec>(sort, 0, 5);
  EXEC_ASSIGN(auto optimized, LimitPushdown().optimize(plan, {}));
  EXPECT_EQ(display_plan(*optimized, DisplayFormatType::kDefault),
            "SortExec: TopK(fetch=5), expr=[a@0 ASC], preserve_partitioning=[false]\n"
            "  TestSourceExec: test\n");
  // With a skip the limit stays, and the sort keeps skip + fetch rows.
  auto skipping = std::make_shared<GlobalLimitExec>(sort, 2, 5);
  EXEC_ASSIGN(auto kept, LimitPushdown().optimize(skipping, {}));
  EXPECT_EQ(display_plan(*kept, DisplayFormatType::kDefault),
            "GlobalLimitExec: skip=2, fetch=5\n"
            "  SortExec: TopK(fetch=7), expr=[a@0 ASC], preserve_partitioning=[false]\n"
            "    TestSourceExec: test\n");
}

// A skip and a fetch whose sum passes the largest count keep every row the limit passes: the
// sort below keeps them all rather than a count that wrapped around.
TEST(LimitPushdown, LimitsNearTheLargestCountKeepTheirRows) {
  auto schema = int_schema({"a", "b"});
  // Four rows in a single partition, out of order, so the sort has work to do and the expected
  // counts are easy to derive.
  auto input = source_rows(schema, {{{4, 0}, {1, 0}, {3, 0}, {2, 0}}}, 1);
  EXEC_ASSIGN(auto sort, SortExec::make({{column(schema, "a")}}, input));
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t skip, fetch;
    size_t rows;
  };
  // The rows expected are what the skip leaves of the 4: skips of 1, 3, 0 and 2 leave 3, 1, 4 and
  // 2, and a skip of kMax leaves none. The sum passes kMax in the first three cases, equals it in
  // the last two, and so covers both sides of the boundary.
  for (const auto& c : {Case{1, kMax, 3}, Case{3, kMax - 1, 1}, Case{kMax, kMax, 0},
                        Case{0, kMax, 4}, Case{2, kMax - 2, 2}}) {
    SCOPED_TRACE(::testing::Message() << c.skip << " " << c.fetch);
    auto plan = std::make_shared<GlobalLimitExec>(sort, c.skip, c.fetch);
    EXEC_ASSIGN(auto optimized, LimitPushdown().optimize(plan, {}));
    auto ctx = small_batches(4);
    EXEC_ASSIGN(auto expected, collect(plan, ctx));
    EXEC_ASSIGN(auto actual, collect(optimized, ctx));
    // The fixed count guards against both plans being wrong in the same way, which the comparison
    // of the two below could not show.
    EXPECT_EQ(rows_of(actual).size(), c.rows);
    EXPECT_EQ(rows_of(actual), rows_of(expected));
  }
}

TEST(PhysicalOptimizer, RulesRunInOrderAndTheFirstFailureEnds) {
  struct Rule final : PhysicalOptimizerRule {
    Rule(std::string n, std::vector<std::string>* log, bool fails)
        : n_(std::move(n)), log_(log), fails_(fails) {}
    Result<ExecutionPlanRef> optimize(ExecutionPlanRef plan, const ConfigOptions&) const override {
      // Logs before the failure check, so a failing rule also appears in the log and the test can
      // tell that it ran.
      log_->push_back(n_);
      if (fails_) return fail(QueryError::internal(n_ + " failed"));
      return plan;
    }
    std::string_view name() const override { return n_; }
    std::string n_;
    std::vector<std::string>* log_;
    bool fails_;
  };
  // The rules keep a pointer to this log, so it has to outlive the optimize_physical call.
  std::vector<std::string> log;
  auto plan = std::make_shared<EmptyExec>(int_schema({"a"}));
  auto r = optimize_physical(
      plan,
      {std::make_shared<Rule>("one", &log, false), std::make_shared<Rule>("two", &log, true),
       std::make_shared<Rule>("three", &log, false)},
      {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "two failed");
  // "three" is absent because the failure of "two" ends the run, and its error message comes back
  // unchanged.
  EXPECT_EQ(log, (std::vector<std::string>{"one", "two"}));
}

// Checks the hash join against a nested-loop reference. Each round tries 2 key sets, 4 join types
// and 2 null settings, which makes 16 joins over the same tables.
TEST(HashJoin, EqualsNestedLoopForEveryTypeAndNullSetting) {
  std::mt19937_64 rng(21);
  auto ls = int_schema({"k", "x"});
  auto rs = int_schema({"j", "y"});
  for (int round = 0; round < 30; ++round) {
    auto lparts = random_parts(rng, 3, 60, 4, 0.2);
    auto rparts = random_parts(rng, 3, 60, 4, 0.2);
    auto left = source_rows(ls, lparts, 1 + rng() % 7);
    auto right = source_rows(rs, rparts, 1 + rng() % 7);
    Rows l, r;
    // The reference works on flat tables, so the partitions are joined end to end. Their order
    // does not matter, as both results are sorted before comparing.
    for (const Rows& p : lparts) l.insert(l.end(), p.begin(), p.end());
    for (const Rows& p : rparts) r.insert(r.end(), p.begin(), p.end());
    // One integer key (its own hash table) and two keys (row-encoded keys).
    for (bool two_keys : {false, true}) {
      const PhysicalExprRef k = column(ls, "k"), j = column(rs, "j");
      const PhysicalExprRef x = column(ls, "x"), y = column(rs, "y");
      HashJoinExec::JoinOn on =
          two_keys ? HashJoinExec::JoinOn{{k, j}, {x, y}} : HashJoinExec::JoinOn{{k, j}};
      // Column positions of the same keys for the reference: (0, 0) pairs k with j and (1, 1)
      // pairs x with y. They must stay in step with the join's key list above.
      std::vector<std::pair<size_t, size_t>> ref_keys{{0, 0}};
      if (two_keys) ref_keys.emplace_back(1, 1);
      for (JoinType type : {JoinType::kInner, JoinType::kLeft, JoinType::kRight, JoinType::kFull}) {
        for (bool nulls_equal : {false, true}) {
          EXEC_ASSIGN(auto join,
                      HashJoinExec::make(left, right, on, type, PartitionMode::kCollectLeft,
                                         nulls_equal ? NullEquality::kNullEqualsNull
                                                     : NullEquality::kNullEqualsNothing));
          EXEC_ASSIGN(auto got, collect(join, small_batches(1 + static_cast<int64_t>(rng() % 16))));
          // Sorting both sides compares the rows as multisets: duplicates still count, but the
          // order in which the join emits them does not.
          Rows expected = sorted(reference_join(l, r, ref_keys, type, nulls_equal));
          ASSERT_EQ(sorted(rows_of(got)), expected)
              << join_type_name(type) << " nulls_equal=" << nulls_equal << " two_keys=" << two_keys;
        }
      }
    }
  }
}

TEST(Aggregate, EqualsAReferenceOnRandomTables) {
  std::mt19937_64 rng(22);
  auto schema = int_schema({"k", "g", "v"});
  for (int round = 0; round < 30; ++round) {
    auto parts = random_parts(rng, 3, 80, 5, 0.2, 3);
    auto input = source_rows(schema, parts, 1 + rng() % 9);
    EXEC_ASSIGN(auto agg,
                AggregateExec::make({{column(schema, "k"), "k"}, {column(schema, "g"), "g"}},
                                    {AggregateExpr::count(column(schema, "v"), "c"),
                                     AggregateExpr::min(column(schema, "v"), "lo"),
                                     AggregateExpr::max(column(schema, "v"), "hi")},
                                    input));
    // The reference keys groups by both columns, null included, so rows with a null key form
    // groups of their own.
    std::map<std::pair<Value, Value>, Row> groups;
    for (const Rows& p : parts) {
      for (const Row& row : p) {
        // A new group starts with count 0 and no minimum or maximum. try_emplace leaves an
        // existing group untouched, so the row is added to the running values.
        auto [it, fresh] = groups.try_emplace({row[0], row[1]}, Row{row[0], row[1], 0, {}, {}});
        Row& g = it->second;
        // A null v creates its group but changes none of the aggregates. Values null, 4 and 2 give
        // count 2, lo 2 and hi 4, while a group holding nothing but nulls ends with count 0 and
        // null bounds.
        if (row[2]) {
          *g[2] += 1;
          g[3] = g[3] ? std::min(*g[3], *row[2]) : *row[2];
          g[4] = g[4] ? std::max(*g[4], *row[2]) : *row[2];
        }
      }
    }
    Rows expected;
    for (auto& [key, row] : groups) expected.push_back(row);
    EXEC_ASSIGN(auto got, collect(agg, small_batches(1 + static_cast<int64_t>(rng() % 16))));
    // Group order is not part of the check, so both sides are sorted first.
    ASSERT_EQ(sorted(rows_of(got)), sorted(expected));
  }
}

}  // namespace
}  // namespace query::exec
