/*
 * Checks the logical plan node that stands for a merge insert's write, through its answers alone:
 * no merge runs here. The helpers build one plan of joined source and target rows, and the fixture
 * puts it in nodes over one of two in-memory tables filled alike. Tests then vary the parameters,
 * the dataset handle or the input plan one at a time and look at the texts, the rebuild, the input
 * columns asked for, and equality, hash and order. The projection order of the joined plan matters
 * beyond its helper, since the expected column lists are positions in it.
 */
#include "torvo/dataset/write/merge_insert/merge_insert_node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "platform/query/frame/table_provider.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"

namespace torvo {
namespace {

using query::frame::LogicalPlanRef;
using query::frame::UserDefinedLogicalNodeRef;

// Plans a scan of a table without rows whose columns are all nullable int64. The checks are EXPECT
// because gtest's ASSERT macros need a function returning void. `names` is taken by value so that
// its strings can be moved into the fields.
LogicalPlanRef scan_of(std::string alias, std::vector<std::string> names) {
  std::vector<arrow::Field> fields;
  for (auto& n : names) fields.emplace_back(std::move(n), arrow::DataType::int64(), true);
  auto table = query::frame::MemTable::make(arrow::Schema::make(std::move(fields)), {{}});
  EXPECT_TRUE(table.has_value());
  auto scan = query::frame::table_scan(alias + "_table", *table);
  EXPECT_TRUE(scan.has_value());
  // The scan itself is named `source_table` or `target_table`; the alias above it is what lets
  // later expressions refer to `source.id` or `target.w`.
  auto aliased = query::frame::subquery_alias(*scan, alias);
  EXPECT_TRUE(aliased.has_value());
  return *aliased;
}

// Joined rows as a merge insert plans them: source.id, source.v, target.id, target.w,
// target._rowaddr, target._rowid, __action.
LogicalPlanRef joined_rows() {
  // A full join keeps unmatched rows of both sides, which a merge needs: source rows without a
  // match may be inserted, and target rows without one may be deleted. Both sides have an `id`, so
  // each column reference carries its side's name.
  auto joined = query::frame::join(
      scan_of("source", {"id", "v"}), scan_of("target", {"id", "w", "_rowaddr", "_rowid"}),
      {{query::col("source", "id"), query::col("target", "id")}}, query::frame::JoinType::kFull);
  EXPECT_TRUE(joined.has_value()) << (joined ? "" : joined.error().to_string());
  std::vector<query::ExprRef> exprs;
  // This order fixes the positions the column tests count on: source.id is 0, source.v 1,
  // target.id 2, target.w 3, target._rowaddr 4 and target._rowid 5. Moving or adding an entry
  // means changing those expected lists too.
  for (auto [rel, name] : std::vector<std::pair<std::string, std::string>>{{"source", "id"},
                                                                           {"source", "v"},
                                                                           {"target", "id"},
                                                                           {"target", "w"},
                                                                           {"target", "_rowaddr"},
                                                                           {"target", "_rowid"}}) {
    exprs.push_back(query::col(rel, name));
  }
  // A constant stands in the action column, since the tests read the plan and not its rows. It is
  // pushed last and so gets position 6.
  exprs.push_back(query::alias(query::lit(query::ScalarValue::int64(1)), "__action"));
  auto projected = query::frame::projection(*joined, std::move(exprs));
  EXPECT_TRUE(projected.has_value()) << (projected ? "" : projected.error().to_string());
  return *projected;
}

// gtest makes a new fixture for each test, so tables and plan are not carried from one test to the
// next.
class MergeInsertWriteNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a_.append({testing::mixed_batch(0, 3)}).has_value());
    // The second table gets the same batch as the first, so nodes over the two can differ by which
    // table they write to and not by its contents.
    ASSERT_TRUE(b_.append({testing::mixed_batch(0, 3)}).has_value());
    dataset_a_ = a_.open().value();
    dataset_b_ = b_.open().value();
    input_ = joined_rows();
  }

  // Nodes made here share the fixture's input plan and first dataset handle, which the pointer
  // comparisons in the tests rely on.
  MergeInsertWriteNode node(MergeInsertParams params) const {
    return MergeInsertWriteNode(input_, dataset_a_, std::move(params));
  }

  testing::TestTable a_ = testing::memory_table("merge-a");
  testing::TestTable b_ = testing::memory_table("merge-b");
  std::shared_ptr<const Dataset> dataset_a_;
  std::shared_ptr<const Dataset> dataset_b_;
  LogicalPlanRef input_;
};

// The parameters' record text: every field in declaration order, the keys and the UpdateIf
// condition quoted (a quote inside escaped), the DeleteIf expression and the set commit
// retries in parentheses, each merged generation as its record with the region's hyphenated id.
TEST(MergeInsertParamsTextTest, PrintsEveryFieldInOrder) {
  struct TextCase {
    MergeInsertParams params;
    std::string text;
  };
  // Each field is set away from the default that the first case prints, so a field that is skipped
  // or printed as a constant shows up in one of the two texts. Designated initializers must follow
  // declaration order, so this list also has to change if the fields are reordered.
  MergeInsertParams full{
      .on = {"id", "a\"b"},
      .when_matched = WhenMatched::update_if("source.v > target.v AND source.w = 'x\"'"),
      .insert_not_matched = false,
      .delete_not_matched_by_source = WhenNotMatchedBySource::delete_if(query::binary(
          query::col("w"), query::Operator::kGt, query::lit(query::ScalarValue::int64(0)))),
      .conflict_retries = 3,
      .retry_timeout = std::chrono::milliseconds(1500),
      .merged_generations = {{.region_id = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x01, 0x23,
                                            0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
                              .generation = 4}},
      .skip_auto_cleanup = true,
      .use_index = false,
      .source_dedupe_behavior = SourceDedupeBehavior::kFirstSeen,
      .commit_retries = 7};
  // The first case sets only the key and so pins the defaults. Durations print in nanoseconds:
  // 1500 ms becomes 1500000000ns. The 16 region bytes print as lower-case hex in groups of 4, 2,
  // 2, 2 and 6 bytes.
  const std::vector<TextCase> cases = {
      {MergeInsertParams{.on = {"id"}},
       "MergeInsertParams { on: [\"id\"], when_matched: DoNothing, insert_not_matched: true, "
       "delete_not_matched_by_source: Keep, conflict_retries: 10, retry_timeout: 30000000000ns, "
       "merged_generations: [], skip_auto_cleanup: false, use_index: true, "
       "source_dedupe_behavior: Fail, commit_retries: None }"},
      {full,
       "MergeInsertParams { on: [\"id\", \"a\\\"b\"], when_matched: UpdateIf(\"source.v > "
       "target.v AND source.w = 'x\\\"'\"), insert_not_matched: false, "
       "delete_not_matched_by_source: DeleteIf(w > Int64(0)), conflict_retries: 3, "
       "retry_timeout: 1500000000ns, merged_generations: [MergedGeneration { region_id: "
       "12345678-9abc-def0-0123-456789abcdef, generation: 4 }], skip_auto_cleanup: true, "
       "use_index: false, source_dedupe_behavior: FirstSeen, commit_retries: Some(7) }"},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_insert_params_text(c.params), c.text);
}

TEST_F(MergeInsertWriteNodeTest, InterfaceAnswers) {
  MergeInsertParams params{.on = {"id"}, .when_matched = WhenMatched::update_all()};
  auto n = node(params);
  EXPECT_EQ(n.name(), "MergeInsertWrite");
  EXPECT_EQ(n.fmt_for_explain(),
            "MergeInsertWrite: on=[id], when_matched=UpdateAll, when_not_matched=InsertAll, "
            "when_not_matched_by_source=Keep");
  ASSERT_EQ(n.inputs().size(), 1u);
  // Compares pointers: the node must hand back the very plan it was given, not an equal one.
  EXPECT_EQ(n.inputs()[0].get(), input_.get());
  // The write node has no output columns, even though its input has seven.
  EXPECT_EQ(n.schema()->size(), 0u);
  // The empty list fits the rebuild, which refuses expressions: passing a node's own expressions
  // and input back to it is accepted.
  EXPECT_TRUE(n.expressions().empty());
  EXPECT_TRUE(n.prevent_predicate_push_down_columns().empty());
  EXPECT_TRUE(n.check_invariants().has_value());
  EXPECT_FALSE(n.supports_limit_pushdown());
  EXPECT_THAT(n.debug_string(), ::testing::StartsWith("MergeInsertWriteNode { input: "));
  EXPECT_NE(n.as<MergeInsertWriteNode>(), nullptr);

  MergeInsertParams other{.on = {"id", "run"},
                          .when_matched = WhenMatched::update_if("source.v > 1"),
                          .insert_not_matched = false,
                          .delete_not_matched_by_source = WhenNotMatchedBySource::delete_if(
                              query::binary(query::col("target", "w"), query::Operator::kGt,
                                            query::lit(query::ScalarValue::int64(0))))};
  // Explain text names only the kind of each behaviour. Neither the update condition nor the
  // deletion expression appears in it.
  EXPECT_EQ(node(other).fmt_for_explain(),
            "MergeInsertWrite: on=[id, run], when_matched=UpdateIf, when_not_matched=DoNothing, "
            "when_not_matched_by_source=DeleteIf");
  // The same parameters are reused, so inserts are still off and the text keeps
  // `when_not_matched=DoNothing`.
  other.when_matched = WhenMatched::remove();
  other.delete_not_matched_by_source = WhenNotMatchedBySource::remove();
  EXPECT_THAT(node(other).fmt_for_explain(),
              ::testing::HasSubstr("when_matched=Delete, when_not_matched=DoNothing, "
                                   "when_not_matched_by_source=Delete"));
}

TEST_F(MergeInsertWriteNodeTest, RebuildChecksExpressionsFirst) {
  auto n = node({.on = {"id"}});
  // Both arguments are wrong here, one expression and two inputs, so the error that comes back
  // shows which check runs first.
  auto both = n.with_exprs_and_inputs({query::col("x")}, {input_, input_});
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().kind(), query::QueryErrorKind::kInternal);
  EXPECT_THAT(both.error().to_string(),
              ::testing::HasSubstr("MergeInsertWriteNode does not accept expressions"));
  // No input and two inputs are the counts on either side of the one that is accepted.
  for (auto inputs : {std::vector<LogicalPlanRef>{}, std::vector<LogicalPlanRef>{input_, input_}}) {
    auto r = n.with_exprs_and_inputs({}, inputs);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), query::QueryErrorKind::kInternal);
    EXPECT_THAT(r.error().to_string(),
                ::testing::HasSubstr("MergeInsertWriteNode requires exactly one input"));
  }
  // The new input has a single column and none of the target's, so a rebuild must accept a plan of
  // another shape.
  auto other_input = scan_of("source", {"id"});
  auto rebuilt = n.with_exprs_and_inputs({}, {other_input});
  ASSERT_TRUE(rebuilt.has_value());
  const auto* m = (*rebuilt)->as<MergeInsertWriteNode>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->inputs()[0].get(), other_input.get());
  // Only the input is replaced: the dataset is still the same handle and the parameters compare
  // equal.
  EXPECT_EQ(m->dataset().get(), dataset_a_.get());
  EXPECT_EQ(m->params(), n.params());
  EXPECT_EQ(m->schema()->size(), 0u);
}

TEST_F(MergeInsertWriteNodeTest, NeededInputColumns) {
  // source.id, source.v, target.id, target.w, target._rowaddr, target._rowid, __action
  using V = std::vector<std::vector<size_t>>;
  // Each case asks for the same output, so the answers differ through the parameters alone.
  const std::vector<size_t> outputs{0};
  // The answer holds one list per input, and this node has one. Positions 2 and 3, the target's
  // own id and w, are left out; both source columns, the row address, the row id and the action
  // stay.
  EXPECT_EQ(node({.on = {"id"}, .when_matched = WhenMatched::update_all()})
                .necessary_children_exprs(outputs),
            (V{{0, 1, 4, 5, 6}}));
  // A delete-only merge needs only the source's keys.
  EXPECT_EQ(node({.on = {"id"}, .when_matched = WhenMatched::remove(), .insert_not_matched = false})
                .necessary_children_exprs(outputs),
            (V{{0, 4, 5, 6}}));
  // Turning inserts on brings position 1, source.v, back although matched rows are still deleted:
  // a new row needs the source's values.
  EXPECT_EQ(node({.on = {"id"}, .when_matched = WhenMatched::remove(), .insert_not_matched = true})
                .necessary_children_exprs(outputs),
            (V{{0, 1, 4, 5, 6}}));
}

TEST_F(MergeInsertWriteNodeTest, EqualityHashAndOrdering) {
  MergeInsertParams params{.on = {"id"}, .when_matched = WhenMatched::update_all()};
  MergeInsertWriteNode first(input_, dataset_a_, params);
  // Another handle on the same table: equal and hashed alike.
  MergeInsertWriteNode second(input_, a_.open().value(), params);
  EXPECT_TRUE(first.dyn_eq(second));
  EXPECT_EQ(first.dyn_hash(), second.dyn_hash());
  EXPECT_EQ(first.dyn_ord(second), std::partial_ordering::equivalent);

  // Another table: unequal, but parameters and input alone order them.
  MergeInsertWriteNode elsewhere(input_, dataset_b_, params);
  EXPECT_FALSE(first.dyn_eq(elsewhere));
  EXPECT_NE(first.dyn_hash(), elsewhere.dyn_hash());
  // Equivalent in order does not mean equal: the same pair is unequal just above. Code that must
  // know whether two nodes are the same has to ask `dyn_eq`.
  EXPECT_EQ(first.dyn_ord(elsewhere), std::partial_ordering::equivalent);

  // Each parameter takes part.
  std::vector<std::function<void(MergeInsertParams&)>> changes = {
      [](auto& p) { p.on.push_back("run"); },
      [](auto& p) { p.when_matched = WhenMatched::update_if("source.v > 1"); },
      [](auto& p) { p.insert_not_matched = false; },
      [](auto& p) {
        p.delete_not_matched_by_source =
            WhenNotMatchedBySource::delete_if(query::lit(query::ScalarValue::boolean(true)));
      },
      [](auto& p) { p.conflict_retries = 3; },
      [](auto& p) { p.retry_timeout = std::chrono::milliseconds(30001); },
      [](auto& p) {
        p.merged_generations.push_back({table::Uuid{1}, 7});
      },
      [](auto& p) { p.skip_auto_cleanup = true; },
      [](auto& p) { p.use_index = false; },
      [](auto& p) { p.source_dedupe_behavior = SourceDedupeBehavior::kFirstSeen; },
      [](auto& p) { p.commit_retries = 0; },
  };
  // Each change is applied alone to a fresh copy, so a field left out of equality, hash or order
  // fails under its own index. Index 5 moves the timeout just 1 ms past the default 30 s, and
  // index 10 checks that zero commit retries differs from none set.
  for (size_t i = 0; i < changes.size(); ++i) {
    MergeInsertParams changed = params;
    changes[i](changed);
    MergeInsertWriteNode n(input_, dataset_a_, changed);
    EXPECT_FALSE(first.dyn_eq(n)) << i;
    EXPECT_NE(first.dyn_hash(), n.dyn_hash()) << i;
    auto ord = first.dyn_ord(n);
    // Fatal on failure, because the next lines dereference the order.
    ASSERT_TRUE(ord.has_value()) << i;
    EXPECT_NE(*ord, std::partial_ordering::equivalent) << i;
    // Comparing 0 with an ordering flips it: if `first` is less than `n`, then `0 <=> less` is
    // greater, which is what `n` must answer about `first`.
    EXPECT_EQ(n.dyn_ord(first), 0 <=> *ord) << i;  // reversed when asked the other way
  }

  // Another input plan.
  MergeInsertWriteNode other_input(scan_of("source", {"id"}), dataset_a_, params);
  EXPECT_FALSE(first.dyn_eq(other_input));
  // Only the presence of an order is required here; which plan comes first is left open.
  ASSERT_TRUE(first.dyn_ord(other_input).has_value());

  // A deletion condition holding a NaN literal has no order against itself, yet the node and its
  // parameters equal themselves and a copy; another condition still differs.
  MergeInsertParams with_nan = params;
  with_nan.delete_not_matched_by_source = WhenNotMatchedBySource::delete_if(query::binary(
      query::col("v"), query::Operator::kLt, query::lit(query::ScalarValue::float64(NAN))));
  // NaN is unequal to itself under floating-point comparison, so comparing the literal's values
  // that way would make these parameters differ from themselves.
  EXPECT_TRUE(with_nan == with_nan);
  MergeInsertWriteNode nan_node(input_, dataset_a_, with_nan);
  MergeInsertWriteNode nan_copy(input_, a_.open().value(), with_nan);
  EXPECT_TRUE(nan_node.dyn_eq(nan_node));
  EXPECT_TRUE(nan_node.dyn_eq(nan_copy));
  // Equal nodes must hash alike, or a hashed container would miss the copy; this holds for the NaN
  // literal too.
  EXPECT_EQ(nan_node.dyn_hash(), nan_copy.dyn_hash());
  EXPECT_FALSE(nan_node.dyn_eq(first));
}

// A node of another kind is never equal and has no order.
class OtherNode final : public query::frame::UserDefinedLogicalNode {
 public:
  std::string debug_string() const override { return "Other"; }
  std::string_view name() const override { return "Other"; }
  std::vector<LogicalPlanRef> inputs() const override { return {}; }
  const query::frame::DFSchemaRef& schema() const override { return schema_; }
  std::vector<query::ExprRef> expressions() const override { return {}; }
  std::string fmt_for_explain() const override { return "Other"; }
  query::Result<UserDefinedLogicalNodeRef> with_exprs_and_inputs(
      std::vector<query::ExprRef>, std::vector<LogicalPlanRef>) const override {
    return UserDefinedLogicalNodeRef(std::make_shared<OtherNode>());
  }
  size_t dyn_hash() const override { return 0; }
  // False even against itself, so this class can never be the side that claims equality.
  bool dyn_eq(const UserDefinedLogicalNode&) const override { return false; }
  std::optional<std::partial_ordering> dyn_ord(const UserDefinedLogicalNode&) const override {
    return std::nullopt;
  }

 private:
  // Held as a member because `schema()` returns a reference, which must stay valid after the call.
  query::frame::DFSchemaRef schema_ = std::make_shared<const query::DFSchema>();
};

TEST_F(MergeInsertWriteNodeTest, OtherNodeKindsAreUnequalAndUnordered) {
  auto n = node({.on = {"id"}});
  OtherNode other;
  // The merge node is the one asked, so the answer comes from its own check of the other's kind.
  EXPECT_FALSE(n.dyn_eq(other));
  // No order at all is a different answer from equivalent, which two merge nodes over different
  // tables give.
  EXPECT_EQ(n.dyn_ord(other), std::nullopt);
}

}  // namespace
}  // namespace torvo
