#include "torvo/dataset/write/merge_insert/merge_action.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "torvo/sql/planner.h"

namespace torvo {
namespace {

using ::testing::HasSubstr;

// One joined row: the source side (key a, key b, value v) and the target side (a, b, v and the
// row address), each side absent or its values possibly null.
struct Side {
  std::optional<int64_t> a, b, v;
};
struct JoinedRow {
  std::optional<Side> source;
  std::optional<Side> target;
};

arrow::SchemaRef joined_schema() {
  const std::vector<arrow::Field> source = {arrow::Field("a", arrow::DataType::int64(), true),
                                            arrow::Field("Id", arrow::DataType::int64(), true),
                                            arrow::Field("v", arrow::DataType::int64(), true)};
  std::vector<arrow::Field> target = source;
  target.emplace_back("_rowaddr", arrow::DataType::uint64(), true);
  return arrow::Schema::make({arrow::Field("source", arrow::DataType::struct_(source), true),
                              arrow::Field("target", arrow::DataType::struct_(target), true)});
}

arrow::RecordBatch joined_batch(const std::vector<JoinedRow>& rows) {
  auto column = [&](bool source, auto pick) {
    std::vector<std::optional<int64_t>> out;
    for (const auto& r : rows) {
      const auto& side = source ? r.source : r.target;
      out.push_back(side ? pick(*side) : std::nullopt);
    }
    return arrow::ArrayRef(arrow::Int64Array::from(out));
  };
  const auto schema = joined_schema();
  std::vector<arrow::ArrayRef> sides;
  for (bool source : {true, false}) {
    std::vector<arrow::ArrayRef> children = {column(source, [](const Side& s) { return s.a; }),
                                             column(source, [](const Side& s) { return s.b; }),
                                             column(source, [](const Side& s) { return s.v; })};
    if (!source) {
      std::vector<std::optional<uint64_t>> addrs;
      for (size_t i = 0; i < rows.size(); ++i) {
        addrs.push_back(rows[i].target ? std::optional<uint64_t>(100 + i) : std::nullopt);
      }
      children.push_back(arrow::UInt64Array::from(addrs));
    }
    const auto& type = schema->fields()[source ? 0 : 1].type();
    auto array = arrow::StructArray::make(type.fields(), std::move(children),
                                          static_cast<int64_t>(rows.size()), std::nullopt);
    EXPECT_TRUE(array.has_value()) << array.error().to_string();
    sides.push_back(*array);
  }
  return arrow::RecordBatch::make_unchecked(schema, std::move(sides),
                                            static_cast<int64_t>(rows.size()));
}

std::vector<int> codes_of(const MergeInsertParams& params, const std::vector<JoinedRow>& rows) {
  const auto schema = joined_schema();
  auto expr = build_action_expr(params, schema);
  EXPECT_TRUE(expr.has_value()) << expr.error().to_string();
  if (!expr) return {};
  sql::FilterPlanner planner(schema);
  auto optimized = planner.optimize_expr(*expr);
  EXPECT_TRUE(optimized.has_value()) << optimized.error().to_string();
  auto physical = planner.create_physical_expr(*optimized);
  EXPECT_TRUE(physical.has_value()) << physical.error().to_string();
  auto value = (*physical)->evaluate_to_array(joined_batch(rows));
  EXPECT_TRUE(value.has_value());
  std::vector<int> out;
  const auto& codes = (*value)->as<arrow::UInt8Array>();
  EXPECT_EQ(codes.null_count(), 0);
  for (int64_t i = 0; i < codes.length(); ++i) out.push_back(codes.value(i));
  return out;
}

query::ExprRef v_below(int64_t n) {
  return query::binary(query::col("v"), query::Operator::kLt,
                       query::lit(query::ScalarValue::int64(n)));
}

// The rows of every class: matched (v up and down), source-only, source-only with a null key,
// target-only (v small and large, and null), a target row whose key is null.
const std::vector<JoinedRow> kRows = {
    {Side{1, 1, 9}, Side{1, 1, 5}},            // matched, source v larger
    {Side{2, 2, 1}, Side{2, 2, 5}},            // matched, source v smaller
    {Side{3, 3, 1}, std::nullopt},             // source only
    {Side{std::nullopt, 4, 1}, std::nullopt},  // source only, one key null
    {std::nullopt, Side{5, 5, 2}},             // target only, v < 4
    {std::nullopt, Side{6, 6, 8}},             // target only, v >= 4
    {std::nullopt, Side{7, 7, std::nullopt}},  // target only, v null
    {std::nullopt, Side{std::nullopt, 8, 1}},  // target only, key null
};

TEST(MergeActionTest, CodesOfEveryRowClass) {
  struct ActionCase {
    std::string name;
    MergeInsertParams params;
    std::vector<int> codes;
  };
  auto params = [](WhenMatched m, bool insert, WhenNotMatchedBySource b) {
    return MergeInsertParams{.on = {"a", "Id"},
                             .when_matched = m,
                             .insert_not_matched = insert,
                             .delete_not_matched_by_source = b};
  };
  const auto keep = WhenNotMatchedBySource::keep();
  const auto remove = WhenNotMatchedBySource::remove();
  const std::vector<ActionCase> cases = {
      {"update all, insert",
       params(WhenMatched::update_all(), true, keep),
       {1, 1, 2, 2, 0, 0, 0, 0}},
      {"update if larger",
       params(WhenMatched::update_if("source.v > target.v"), false, keep),
       {1, 0, 0, 0, 0, 0, 0, 0}},
      {"fail", params(WhenMatched::fail(), true, keep), {4, 4, 2, 2, 0, 0, 0, 0}},
      {"delete both ways", params(WhenMatched::remove(), false, remove), {3, 3, 0, 0, 3, 3, 3, 3}},
      {"delete if v < 4",
       params(WhenMatched::do_nothing(), false, WhenNotMatchedBySource::delete_if(v_below(4))),
       {0, 0, 0, 0, 3, 0, 0, 3}},
      {"nothing but inserts",
       params(WhenMatched::do_nothing(), true, keep),
       {0, 0, 2, 2, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codes_of(c.params, kRows), c.codes);
  }
}

TEST(MergeActionTest, QualifiesPlainColumnsOnly) {
  auto qualified = qualify_columns(
      query::and_(v_below(4), query::binary(query::col("source", "v"), query::Operator::kGt,
                                            query::lit(query::ScalarValue::int64(0)))),
      "target");
  ASSERT_TRUE(qualified.has_value());
  const auto columns = query::columns_of(*qualified);
  ASSERT_EQ(columns.size(), 2u);
  EXPECT_EQ(columns[0].flat_name(), "target");  // v became a field of the target column
  EXPECT_EQ(columns[1].flat_name(), "source.v");
}

TEST(MergeActionTest, RefusesBadConditionsAndCodes) {
  // A condition that does not parse, or names what neither relation has, fails as bad input
  // that names the condition; one of another type than boolean says so.
  const struct {
    const char* condition;
    const char* text;
  } kBad[] = {
      {"source.v >", "Failed to parse UpdateIf condition: "},
      {"source.nosuch > 1", "Failed to parse UpdateIf condition: "},
      {"nosuch > 1", "Failed to parse UpdateIf condition: "},
      {"source.v + 1", "Merge insert conditions must be expressions that return a boolean value"},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.condition);
    const MergeInsertParams bad{.on = {"a"}, .when_matched = WhenMatched::update_if(c.condition)};
    auto expr = build_action_expr(bad, joined_schema());
    ASSERT_FALSE(expr.has_value());
    EXPECT_EQ(expr.error().kind(), TorvoErrorKind::kInvalidInput);
    EXPECT_THAT(expr.error().to_string(), HasSubstr(c.text));
  }
  for (uint8_t code = 0; code <= 4; ++code) {
    auto action = planned_merge_action(code);
    ASSERT_TRUE(action.has_value());
    EXPECT_EQ(static_cast<uint8_t>(*action), code);
  }
  // A code the plan cannot compute is the plan's fault, named with the decoder's own text.
  auto bad = planned_merge_action(5);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), TorvoErrorKind::kInternal);
  EXPECT_THAT(bad.error().to_string(),
              HasSubstr("Invalid action code 5: Invalid user input: Invalid action code: 5"));
}

}  // namespace
}  // namespace torvo
