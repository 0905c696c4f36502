/*
 * Runs each rewrite rule alone on hand-built plans and checks what comes out by node names, by
 * schema and by pointer. The take tests share a fixture: SetUp opens a table and builds an
 * in-memory source of row addresses, and take() stacks real takes on it. Those plans are also
 * executed before and after the rewrite, since a plan of the right shape could still return
 * columns in the wrong places. The projection test needs no table and executes nothing, because
 * its rule either hands back the projection's input or leaves the plan as it is.
 */
#include "torvo/dataset/take/plan_rules.h"

#include <gtest/gtest.h>

#include "platform/arrow/array.h"
#include "platform/arrow/compute/concat.h"
#include "platform/query/exec/basic_nodes.h"
#include "platform/query/exec/filter_projection.h"
#include "platform/query/physical/expr.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/take/take_exec.h"
#include "torvo/dataset/take/take_rows.h"
#include "torvo/dataset/test_util.h"

namespace torvo::take {
namespace {

namespace qe = query::exec;
using qe::ExecutionPlanRef;

// Node names from the root down the first children.
std::vector<std::string> shape(const ExecutionPlanRef& plan) {
  std::vector<std::string> out;
  // A leaf has no children, which ends the walk. Only first children are followed, which is the
  // whole plan here, as the plans in these tests are chains.
  for (ExecutionPlanRef n = plan; n; n = n->children().empty() ? nullptr : n->children().front()) {
    out.emplace_back(n->name());
  }
  return out;
}

std::vector<std::string> names(const arrow::SchemaRef& schema) {
  std::vector<std::string> out;
  for (const auto& f : schema->fields()) out.push_back(f.name());
  return out;
}

// Runs partition 0, the only one a source with a single stream has. The batches are joined into
// one because a rewrite may drop a coalescing node and so change where batches end, which must not
// count as a difference.
arrow::RecordBatch run_all(const ExecutionPlanRef& plan) {
  auto stream = plan->execute(0, qe::TaskContext::make_default()).value();
  auto batches = qe::collect_stream(*stream).value();
  return arrow::compute::concat_batches(plan->schema(), batches).value();
}

ExecutionPlanRef rewrite(const qe::PhysicalOptimizerRule& rule, const ExecutionPlanRef& plan) {
  auto out = rule.optimize(plan, qe::ConfigOptions{});
  EXPECT_TRUE(out.has_value()) << out.error().to_string();
  return *out;
}

// Eight rows over two fragments; the input names them by address and carries "id".
class CoalesceTakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // At most four rows go into a fragment, so ids 0 to 3 land in fragment 0 and ids 4 to 7 in
    // fragment 1.
    ASSERT_TRUE(table_.append({testing::mixed_batch(0, 8)}, 4).has_value());
    dataset_ = table_.open().value();
    auto schema = arrow::Schema::make({arrow::Field("_rowaddr", arrow::DataType::uint64(), true),
                                       arrow::Field("id", arrow::DataType::int64(), true)});
    // An address holds the fragment in its upper 32 bits and the row's offset in the lower ones:
    // (1 << 32) | 2 is the third row of fragment 1, whose id is 4 + 2 = 6, the first of `ids`. The
    // addresses are deliberately neither sorted nor grouped by fragment. The two lists must stay
    // in step.
    std::vector<uint64_t> addrs = {(1ull << 32) | 2, 0, 3, (1ull << 32)};
    auto ids = arrow::Int64Array::from_values(std::vector<int64_t>{6, 0, 3, 4});
    auto batch =
        arrow::RecordBatch::make(schema, {arrow::UInt64Array::from_values(addrs), ids}).value();
    auto stream =
        std::make_shared<qe::MemoryPartitionStream>(schema, std::vector<arrow::RecordBatch>{batch});
    // Each case executes this source twice, once under the original plan and once under the
    // rewritten one, so it has to yield its batch again on a second execution.
    source_ = qe::StreamingTableExec::make(schema, {stream}).value();
  }

  ExecutionPlanRef take(ExecutionPlanRef input, const std::vector<std::string>& columns) {
    std::vector<Field> fields;
    // The outer loop runs over the names asked for, so the fields are handed over in the caller's
    // order rather than the table's. A name the table lacks adds nothing and raises no error.
    for (const auto& n : columns) {
      for (const auto& f : dataset_->manifest().schema.fields) {
        if (f.name == n) fields.push_back(f);
      }
    }
    auto node =
        TakeExec::try_new(dataset_, std::move(input),
                          Projection(dataset_projection_base(dataset_)).union_fields(fields));
    // try_new() can fail, and it can also succeed without giving a node. Both are checked, as the
    // line below dereferences both layers.
    EXPECT_TRUE(node.has_value() && node->has_value());
    return **node;
  }

  testing::TestTable table_ = testing::memory_table();
  std::shared_ptr<Dataset> dataset_;
  ExecutionPlanRef source_;
};

TEST_F(CoalesceTakeTest, MergesStackedTakesAndKeepsTheOuterColumnOrder) {
  struct Case {
    std::string what;
    ExecutionPlanRef plan;
    std::vector<std::string> want_shape;
  };
  auto same_order = take(take(source_, {"id", "name"}), {"id", "name", "values"});
  auto coalesced = take(std::make_shared<qe::CoalesceBatchesExec>(take(source_, {"id", "name"}), 3),
                        {"id", "name", "values"});
  // The merged take fetches in table order, so "values" then "name" needs restoring.
  auto reordered = take(take(source_, {"id", "values"}), {"id", "values", "name"});
  // The upper two takes merge first and yield "name" before "values", so a projection puts
  // "values" back in front. The merged take then meets the lowest one, and the second projection
  // moves "score" back ahead of the other fetched columns.
  auto three = take(take(take(source_, {"id", "score"}), {"id", "score", "values"}),
                    {"id", "score", "values", "name"});
  const std::vector<Case> cases = {
      {"take over take", same_order, {"TakeExec", "StreamingTableExec"}},
      {"take over coalescing over take", coalesced, {"TakeExec", "StreamingTableExec"}},
      {"restoring projection", reordered, {"ProjectionExec", "TakeExec", "StreamingTableExec"}},
      // The restoring projection's child is walked again and merges with the third take, which
      // needs a restoring projection of its own.
      {"three takes",
       three,
       {"ProjectionExec", "ProjectionExec", "TakeExec", "StreamingTableExec"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only CoalesceTake runs, so no other rule can tidy up after it and the shape shows exactly
    // what it leaves behind.
    auto rewritten = rewrite(CoalesceTake(), c.plan);
    EXPECT_EQ(shape(rewritten), c.want_shape);
    // The values below are compared by position, which means something only if both plans name
    // their columns in the same order.
    EXPECT_EQ(names(rewritten->schema()), names(c.plan->schema()));
    auto want = run_all(c.plan);
    auto got = run_all(rewritten);
    // Four addresses went in. The fixed count keeps two plans that both return nothing from
    // passing as equal.
    ASSERT_EQ(got.num_rows(), 4);
    for (int i = 0; i < want.num_columns(); ++i) {
      EXPECT_TRUE(got.column(i)->equals(*want.column(i))) << want.schema()->field(i).name();
    }
  }
}

TEST_F(CoalesceTakeTest, LooksThroughOneCoalescingNodeOnly) {
  auto inner = take(source_, {"id", "name"});
  // An identity projection between two takes. It changes no column, yet inner_take() looks through
  // a coalescing node and nothing else, so the takes stay apart.
  auto projected =
      qe::ProjectionExec::make({{std::make_shared<query::ColumnExpr>("_rowaddr", 0), "_rowaddr"},
                                {std::make_shared<query::ColumnExpr>("id", 1), "id"},
                                {std::make_shared<query::ColumnExpr>("name", 2), "name"}},
                               inner)
          .value();
  auto over_projection = take(projected, {"id", "name", "values"});
  EXPECT_EQ(shape(rewrite(CoalesceTake(), over_projection)), shape(over_projection));
  // Here the coalescing node is found, but its input is the source and not a take, so there is
  // nothing to merge with.
  auto plain = take(std::make_shared<qe::CoalesceBatchesExec>(source_, 3), {"id", "name"});
  EXPECT_EQ(shape(rewrite(CoalesceTake(), plain)), shape(plain));
}

TEST(SimplifyProjectionTest, RemovesOnlyProjectionsThatChangeNothing) {
  auto schema = arrow::Schema::make({arrow::Field("a", arrow::DataType::int64(), true),
                                     arrow::Field("b", arrow::DataType::int64(), true)});
  auto batch =
      arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(std::vector<int64_t>{1, 2}),
                                        arrow::Int64Array::from_values(std::vector<int64_t>{3, 4})})
          .value();
  auto stream =
      std::make_shared<qe::MemoryPartitionStream>(schema, std::vector<arrow::RecordBatch>{batch});
  ExecutionPlanRef source = qe::StreamingTableExec::make(schema, {stream}).value();
  auto col = [](std::string name, int i) {
    return std::make_shared<query::ColumnExpr>(std::move(name), i);
  };
  using Exprs = std::vector<qe::ProjectionExec::NamedExpr>;
  struct Case {
    std::string what;
    Exprs exprs;
    bool removed;
  };
  // The four kept cases all differ from the input in their output schema. "dropped" depends on
  // that check: its only expression is column "a" at index 0 under its own name, so the test of
  // the expressions alone would let it through and lose "b".
  const std::vector<Case> cases = {
      {"identity", {{col("a", 0), "a"}, {col("b", 1), "b"}}, true},
      {"renamed", {{col("a", 0), "a"}, {col("b", 1), "c"}}, false},
      {"reordered", {{col("b", 1), "b"}, {col("a", 0), "a"}}, false},
      {"repeated", {{col("a", 0), "a"}, {col("a", 0), "a"}}, false},
      {"dropped", {{col("a", 0), "a"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExecutionPlanRef plan = qe::ProjectionExec::make(c.exprs, source).value();
    auto out = rewrite(SimplifyProjection(), plan);
    // Pointers are compared rather than shapes: a removed projection must give the source node
    // itself, and a kept one the same plan object, not an equal copy.
    EXPECT_EQ(out == source, c.removed);
    EXPECT_EQ(out == plan, !c.removed);
  }
  // Of two identity projections, the upper one goes; the lower takes its place unmatched.
  Exprs identity{{col("a", 0), "a"}, {col("b", 1), "b"}};
  ExecutionPlanRef lower = qe::ProjectionExec::make(identity, source).value();
  ExecutionPlanRef upper = qe::ProjectionExec::make(identity, lower).value();
  // Running the rule again on this result would remove `lower` as well and give `source`.
  EXPECT_EQ(rewrite(SimplifyProjection(), upper), lower);
}

}  // namespace
}  // namespace torvo::take
