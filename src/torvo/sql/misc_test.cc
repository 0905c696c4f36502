/*
 * Checks small pieces of the SQL layer on hand-built inputs: action codes, the background stream,
 * field paths, elapsed times, plan metrics, partition statistics and traced nodes. ScriptedReader
 * plays back a fixed list of batches and errors, so a test knows what the stream should hand on
 * and how often the reader was asked. TimedExec is a plan node with known timestamps and counters,
 * so the printed plan can be compared exactly. The tests share no state; span counters and the
 * like live in the test bodies.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/arrow/builder.h"
#include "torvo/sql/background_stream.h"
#include "torvo/sql/merge_action.h"
#include "torvo/sql/exec_nodes.h"
#include "torvo/sql/planner.h"
#include "torvo/sql/traced.h"
#include "platform/query/exec/basic_nodes.h"
#include "platform/query/exec/stream.h"

namespace torvo::sql {
namespace {

using ::testing::HasSubstr;

TEST(MergeInsertActionFromCode, DecodesTheFiveActionsOnly) {
  for (uint8_t code = 0; code <= 4; ++code) {
    auto a = merge_insert_action_from_code(code);
    ASSERT_TRUE(a);
    EXPECT_EQ(static_cast<uint8_t>(*a), code);
  }
  // The loop shows that a code survives the cast; this ties the top code to a name, since the
  // decoder's bound is kFail.
  EXPECT_EQ(*merge_insert_action_from_code(4), MergeAction::kFail);
  for (uint8_t code : {uint8_t{5}, uint8_t{255}}) {
    auto a = merge_insert_action_from_code(code);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind(), TorvoErrorKind::kInvalidInput);
    EXPECT_THAT(a.error().to_string(), HasSubstr("Invalid action code: " + std::to_string(code)));
  }
}

// Hands out its items in order, errors included, then nullopt on each further call. An error does
// not stop the script: the next call moves on to the next item.
class ScriptedReader final : public arrow::RecordBatchReader {
 public:
  explicit ScriptedReader(std::vector<arrow::Result<std::optional<arrow::RecordBatch>>> items)
      : items_(std::move(items)) {}
  arrow::SchemaRef schema() const override {
    return arrow::Schema::make({arrow::Field("v", arrow::DataType::int64(), true)});
  }
  arrow::Result<std::optional<arrow::RecordBatch>> next() override {
    // Counted before the end check, so a read past the last item counts too.
    ++calls;
    if (pos_ >= items_.size()) return std::nullopt;
    return items_[pos_++];
  }
  int calls = 0;

 private:
  std::vector<arrow::Result<std::optional<arrow::RecordBatch>>> items_;
  size_t pos_ = 0;
};

arrow::RecordBatch one_row(int64_t v) {
  arrow::Int64Builder b;
  b.append(v);
  return arrow::RecordBatch::make_unchecked(
      arrow::Schema::make({arrow::Field("v", arrow::DataType::int64(), true)}), {*b.finish()}, 1);
}

// An error in the middle of the input must come through as one failed read without ending the
// stream: batch 1, the error, batch 3, then the end.
TEST(ReaderToBackgroundStream, DeliversBatchesAndErrorsThenStaysEnded) {
  std::vector<arrow::Result<std::optional<arrow::RecordBatch>>> items;
  items.emplace_back(one_row(1));
  items.emplace_back(std::unexpected(arrow::ArrowError::io("disk")));
  items.emplace_back(one_row(3));
  auto reader = std::make_unique<ScriptedReader>(std::move(items));
  // The stream takes the reader over below, so this pointer is good only while the stream keeps
  // it; its last use comes before the end is read.
  ScriptedReader* raw = reader.get();
  auto stream = reader_to_background_stream(std::move(reader));
  EXPECT_EQ(stream->schema()->field(0).name(), "v");
  auto a = stream->next();
  ASSERT_TRUE(a && *a);
  auto b = stream->next();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind(), query::QueryErrorKind::kArrow);
  auto c = stream->next();
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->column(0)->as<arrow::Int64Array>().value(0), 3);
  EXPECT_EQ(raw->calls, 3);  // no read ahead
  // The script is used up by now, but the stream has not yet been told so: the upper bound stays
  // open until a read returns nullopt.
  EXPECT_EQ(stream->size_hint(), (std::pair<int64_t, std::optional<int64_t>>{0, std::nullopt}));
  for (int i = 0; i < 2; ++i) {
    auto end = stream->next();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    EXPECT_EQ(stream->size_hint(), (std::pair<int64_t, std::optional<int64_t>>{0, 0}));
  }
}

// A reader that throws fails the consumer's read with what it threw; the stream is still there.
TEST(ReaderToBackgroundStream, AReaderThatThrowsFailsTheRead) {
  class Throwing final : public arrow::RecordBatchReader {
   public:
    arrow::SchemaRef schema() const override {
      return arrow::Schema::make({arrow::Field("v", arrow::DataType::int64(), true)});
    }
    arrow::Result<std::optional<arrow::RecordBatch>> next() override {
      // An exception, unlike the returned ArrowError of the test above, leaves next() without a
      // result, so the stream has to catch it and build an error that keeps its text.
      throw std::runtime_error("decoder broke");
    }
  };
  auto stream = reader_to_background_stream(std::make_unique<Throwing>());
  auto r = stream->next();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().to_string(), HasSubstr("Background task failed: "));
  EXPECT_THAT(r.error().to_string(), HasSubstr("decoder broke"));
}

// Takes each path to an expression and back, expecting the same spelling. In the third path the
// outer get_field names c and the inner one a.b; columns_in_expr meets them from the outside in,
// puts each new name in front of the last, and writes them after s, quoting a.b because of its
// dot. In the last path the doubled backtick stands for one backtick in the name.
TEST(FieldPathToExpr, BuildsNestedAccessAndRoundTripsThroughColumnPaths) {
  for (const char* path : {"a", "s.x", "s.`a.b`.c", "s.`we``ird`"}) {
    auto e = field_path_to_expr(path);
    ASSERT_TRUE(e) << path;
    EXPECT_EQ(columns_in_expr(*e), std::vector<std::string>{path});
  }
  EXPECT_FALSE(field_path_to_expr(""));
  EXPECT_FALSE(field_path_to_expr("a."));
}

TEST(ColumnsInExprs, MergesBothListsSortedOnce) {
  auto z = field_path_to_expr("z");
  auto a = field_path_to_expr("a");
  ASSERT_TRUE(z && a);
  EXPECT_EQ(columns_in_exprs({}, {*z, *a}), (std::vector<std::string>{"a", "z"}));
  EXPECT_EQ(columns_in_exprs({*a}, {*z, *a}), (std::vector<std::string>{"a", "z"}));
}

// Seconds are the top unit, so 61'000'000'000 stays 61s. The fraction keeps as many digits as the
// value needs: 2'000'100 is 2.0001ms, and one nanosecond over a second still shows.
TEST(FormatElapsed, LargestUnitWithoutTrailingZeros) {
  const std::vector<std::pair<int64_t, std::string>> cases = {{0, "0ns"},
                                                              {999, "999ns"},
                                                              {1'000, "1µs"},
                                                              {1'500'000'000, "1.5s"},
                                                              {2'000'000, "2ms"},
                                                              {2'000'100, "2.0001ms"},
                                                              {61'000'000'000, "61s"},
                                                              {800, "800ns"},
                                                              {3'250, "3.25µs"},
                                                              {12'000'000, "12ms"},
                                                              {2'000'000'000, "2s"},
                                                              {1'000'000'001, "1.000000001s"}};
  for (const auto& [ns, want] : cases) EXPECT_EQ(format_elapsed(ns), want) << ns;
}

// A node with fixed timestamps and one counter, over an optional child.
class TimedExec final : public query::exec::ExecutionPlan {
 public:
  TimedExec(std::string line, std::optional<int64_t> start, std::optional<int64_t> end,
            std::vector<query::exec::ExecutionPlanRef> children = {})
      : line_(std::move(line)), children_(std::move(children)),
        props_(query::exec::EquivalenceProperties(arrow::Schema::make({})),
               query::exec::Partitioning::unknown(1), query::exec::EmissionType::kIncremental,
               query::exec::Boundedness::kBounded) {
    query::exec::MetricBuilder b(metrics_, 0);
    // A timestamp that is not given stays unset, which is how a test models a node that has not
    // started or not finished.
    if (start) b.start_timestamp()->set(*start);
    if (end) b.end_timestamp()->set(*end);
    // The same counter name is registered twice, with 3 and 4, so the text shows rows_seen=7 only
    // when the two are summed.
    new_count_metric(metrics_, "rows_seen", 0)->add(3);
    new_count_metric(metrics_, "rows_seen", 1)->add(4);
  }
  std::string fmt_as(query::exec::DisplayFormatType) const override { return line_; }
  std::string_view name() const override { return "TimedExec"; }
  const query::exec::PlanProperties& properties() const override { return props_; }
  std::vector<query::exec::ExecutionPlanRef> children() const override { return children_; }
  query::Result<query::exec::ExecutionPlanRef> with_new_children(
      std::vector<query::exec::ExecutionPlanRef>) const override {
    return shared_from_this();
  }
  query::Result<query::exec::SendableRecordBatchStream> execute(
      int, const query::exec::TaskContextRef&) const override {
    return query::exec::empty_stream(props_.equivalence_properties().schema());
  }
  std::optional<query::exec::MetricsSet> metrics() const override { return metrics_.clone_inner(); }

 private:
  std::string line_;
  std::vector<query::exec::ExecutionPlanRef> children_;
  query::exec::PlanProperties props_;
  query::exec::ExecutionPlanMetricsSet metrics_;
};

// A node's elapsed time runs from the earliest start to the latest end in its subtree. Mid itself
// spans 2.0 to 2.5 ms, but Open starts at 0.5 ms and Leaf ends at 3.0 ms, so Mid and the traced
// root above it show 2.5ms. Open has no end and shows no time. In a line with a colon the time
// goes right after the colon, otherwise after the name.
TEST(PlanMetricsDisplay, ElapsedCoversTheSubtreeAndMetricsAreAggregated) {
  auto leaf = std::make_shared<TimedExec>("Leaf", 1'000'000, 3'000'000);
  auto open = std::make_shared<TimedExec>("Open: x=1", 500'000, std::nullopt);
  auto mid = std::make_shared<TimedExec>("Mid: a=1, b=2", 2'000'000, 2'500'000,
                                         std::vector<query::exec::ExecutionPlanRef>{leaf, open});
  // Both counters are captured by reference, so they are declared before the node and the stream
  // that call back into them.
  int entered = 0;
  int left = 0;
  auto root = std::make_shared<TracedExec>(mid, TraceSpan{[&] { ++entered; }, [&] { ++left; }});
  EXPECT_EQ(plan_metrics_display(*root),
            "TracedExec, elapsed=2.5ms, metrics=[]\n"
            "  Mid: elapsed=2.5ms, a=1, b=2, metrics=[rows_seen=7]\n"
            "    Leaf, elapsed=2ms, metrics=[rows_seen=7]\n"
            "    Open: x=1, metrics=[rows_seen=7]\n");
  auto ctx = query::exec::TaskContext::make_default();
  auto stream = root->execute(0, ctx);
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->next());
  // The span is entered once for execute and once for next, and left again each time.
  EXPECT_EQ(entered, 2);
  EXPECT_EQ(left, 2);
}

// White space around a node's line does not reach the text, whichever Unicode white space it is.
TEST(PlanMetricsDisplay, LinesAreTrimmedOfUnicodeWhiteSpace) {
  const std::pair<std::string, std::string> kCases[] = {
      {"\u00A0Leaf\u3000", "Leaf"},
      {"\vLeaf: x=1\n", "Leaf: elapsed=2ms, x=1"},
      {" \t\r\nLeaf\u2029\u0085", "Leaf"},
      {"\u00A0Leaf\u00A0x", "Leaf\u00A0x"},
  };
  for (const auto& [line, shown] : kCases) {
    SCOPED_TRACE(line);
    auto leaf = std::make_shared<TimedExec>(line, 1'000'000, 3'000'000);
    // A line with a colon already carries its elapsed time in the shown text; one without gets it
    // appended after the name.
    const std::string want = shown.find(':') == std::string::npos
                                 ? shown + ", elapsed=2ms, metrics=[rows_seen=7]\n"
                                 : shown + ", metrics=[rows_seen=7]\n";
    EXPECT_EQ(plan_metrics_display(*leaf), want);
  }
}

// A clock that went backwards shows no time spent, not a negative or wrapped one.
TEST(PlanMetricsDisplay, AnEndBeforeTheStartShowsZero) {
  auto leaf = std::make_shared<TimedExec>("Leaf: x=1", 3'000'000, 1'000'000);
  EXPECT_EQ(plan_metrics_display(*leaf), "Leaf: elapsed=0ns, x=1, metrics=[rows_seen=7]\n");
  // With no start there is nothing to measure from, so the elapsed entry is left out rather than
  // shown as 0ns.
  auto no_start = std::make_shared<TimedExec>("Leaf", std::nullopt, 1'000'000);
  EXPECT_EQ(plan_metrics_display(*no_start), "Leaf, metrics=[rows_seen=7]\n");
}

}  // namespace
}  // namespace torvo::sql

namespace torvo::sql {
namespace {

// A node that leaves its statistics to the engine answers for its own partitions and refuses
// any other number.
TEST(PartitionStatistics, NodesOnTheDefaultRefuseAPartitionTheyDoNotHave) {
  auto schema = arrow::Schema::make({arrow::Field("a", arrow::DataType::int64(), true)});
  auto one_shot = std::make_shared<OneShotExec>(query::exec::MemoryStream::make(schema, {}));
  auto traced = std::make_shared<TracedExec>(
      std::make_shared<query::exec::EmptyExec>(schema, 2), TraceSpan{});
  const std::tuple<std::string, query::exec::ExecutionPlanRef, int> cases[] = {
      {"one shot", one_shot, 1}, {"traced", traced, 2}};
  for (const auto& [name, node, count] : cases) {
    SCOPED_TRACE(name);
    for (int p = 0; p < count; ++p) {
      auto got = node->partition_statistics(p);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, query::exec::Statistics::new_unknown(*schema));
    }
    EXPECT_TRUE(node->partition_statistics(std::nullopt).has_value());
    // The count itself is the first index past the end, so for the traced node 2 is refused along
    // with -1.
    for (int p : {count, -1}) {
      auto refused = node->partition_statistics(p);
      ASSERT_FALSE(refused.has_value()) << p;
      EXPECT_EQ(refused.error().kind(), query::QueryErrorKind::kInternal);
      EXPECT_THAT(refused.error().to_string(),
                  HasSubstr("Invalid partition index: " + std::to_string(p) +
                            ", the partition count is " + std::to_string(count)));
    }
  }
}

// A traced node takes exactly one new input, keeping its span; any other count is refused rather
// than the extra inputs dropped.
TEST(TracedPlan, RebuildsOverExactlyOneNewInput) {
  auto schema = arrow::Schema::make({arrow::Field("a", arrow::DataType::int64(), true)});
  int entered = 0;
  auto traced = std::make_shared<TracedExec>(std::make_shared<query::exec::EmptyExec>(schema, 1),
                                             TraceSpan{[&] { ++entered; }, [] {}});
  // Three partitions against the original's one, so the partition count below would give away a
  // rebuilt node that kept its old input's properties.
  auto wider = std::make_shared<query::exec::EmptyExec>(schema, 3);
  auto rebuilt = traced->with_new_children({wider});
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().to_string();
  ASSERT_EQ((*rebuilt)->children().size(), 1u);
  EXPECT_EQ((*rebuilt)->children()[0].get(), wider.get());
  EXPECT_EQ((*rebuilt)->properties().output_partitioning().partition_count(), 3);
  // Running the rebuilt node must enter the span given to the original, and execute alone enters
  // it once.
  ASSERT_TRUE((*rebuilt)->execute(0, query::exec::TaskContext::make_default()).has_value());
  EXPECT_EQ(entered, 1);
  for (size_t n : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE(n);
    auto refused = traced->with_new_children(std::vector<query::exec::ExecutionPlanRef>(n, wider));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), query::QueryErrorKind::kInternal);
    EXPECT_THAT(refused.error().to_string(),
                HasSubstr("TracedExec wrong number of children: got " + std::to_string(n) +
                          ", expected 1"));
  }
}

}  // namespace
}  // namespace torvo::sql
