#include "torvo/dataset/scan/filter_template.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>

#include "torvo/dataset/scan/scanner.h"
#include "torvo/sql/planner.h"

namespace torvo::scan {
namespace {

using query::ScalarValue;

arrow::SchemaRef schema() {
  using arrow::DataType;
  return arrow::Schema::make({
      arrow::Field("run_id", DataType::utf8(), false),
      arrow::Field("rt", DataType::float64(), true),
      arrow::Field("ms_level", DataType::uint8(), true),
      arrow::Field("f", DataType::float32(), true),
      arrow::Field("i", DataType::int32(), true),
  });
}

TEST(FilterShapeTest, LiteralsBecomeSlotsAndEverythingElseStaysAsWritten) {
  struct Case {
    std::string text;
    std::string key;
    std::vector<ScalarValue> params;
  };
  const std::vector<Case> cases = {
      {"run_id = 'a''b' AND rt >= 10.25 AND rt <= 11 AND ms_level = 2",
       "run_id = ?s AND rt >= ?f AND rt <= ?i AND ms_level = ?i",
       {ScalarValue::utf8("a'b"), ScalarValue::float64(10.25), ScalarValue::int64(11),
        ScalarValue::int64(2)}},
      // Digits inside names, quoted names, signs, exponents and dotted forms are not literals.
      {"col1 > 2 AND \"x 3\" < 4 AND `y'5` = 6",
       "col1 > ?i AND \"x 3\" < ?i AND `y'5` = ?i",
       {ScalarValue::int64(2), ScalarValue::int64(4), ScalarValue::int64(6)}},
      {"i > -5 AND rt < 1e5 AND rt > 2.5e-3 AND i IN (7, 8)",
       "i > -5 AND rt < 1e5 AND rt > 2.5e-3 AND i IN (?i, ?i)",
       {ScalarValue::int64(7), ScalarValue::int64(8)}},
      {"i BETWEEN 1 AND 99999999999999999999",
       "i BETWEEN ?i AND 99999999999999999999",
       {ScalarValue::int64(1)}},
      {"NOT (rt > 1.5) OR 3 < i",
       "NOT (rt > ?f) OR ?i < i",
       {ScalarValue::float64(1.5), ScalarValue::int64(3)}},
  };
  for (const auto& c : cases) {
    auto shape = filter_shape(c.text);
    ASSERT_TRUE(shape) << c.text;
    EXPECT_EQ(shape->key, c.key) << c.text;
    EXPECT_EQ(shape->params, c.params) << c.text;
  }
  // Calls, comments, placeholders, prefixed strings and texts without literals are planned
  // afresh every time.
  for (std::string_view text :
       {"rt < 5 AND ts < now()", "i = 1 -- note", "i = 1 /* note */", "i = ?", "s = E'a\\nb'",
        "s = X'00' AND i = 1", "ms_level IS NULL", "run_id = 'unterminated"}) {
    EXPECT_FALSE(filter_shape(text)) << text;
  }
}

// A shape's text is its literals written into its key, and a shape whose literals read back
// (of their markers' kinds, written without a sign) is the shape of that text: a caller may give
// the shape and its literals instead of the text.
TEST(FilterShapeTest, ShapesThatReadBackAreTheShapesOfTheirTexts) {
  const std::vector<std::string> texts = {
      "run_id = 'a''b' AND rt >= 10.25 AND rt <= 11 AND ms_level = 2",
      "col1 > 2 AND \"x ?i\" < 4.5 AND `y'?s` = 'q'",
      "NOT (rt > 1.5) OR 3 < i",
  };
  for (const std::string& text : texts) {
    auto shape = filter_shape(text);
    ASSERT_TRUE(shape) << text;
    EXPECT_EQ(filter_text(*shape), text);
    EXPECT_TRUE(reads_back(*shape)) << text;
  }
  // Other literals in the places of the first text's (a string, a decimal, two integers).
  const std::string key = filter_shape(texts[0])->key;
  struct Case {
    std::vector<ScalarValue> params;
    bool reads_back;
  };
  const auto s = [](std::string v) { return ScalarValue::utf8(std::move(v)); };
  const auto f = [](double v) { return ScalarValue::float64(v); };
  const auto i = [](int64_t v) { return ScalarValue::int64(v); };
  const std::vector<Case> cases = {
      {{s(""), f(0.5), i(0), i(255)}, true},
      {{s("it's ?i"), f(1e-300), i(9007199254740993), i(1)}, true},
      {{s("x"), f(123456789.123), i(std::numeric_limits<int64_t>::max()), i(2)}, true},
      {{s("x"), f(0.1), i(-3), i(2)}, false},    // written with a sign
      {{s("x"), f(-0.5), i(3), i(2)}, false},    // written with a sign
      {{s("x"), f(2.0), i(3), i(2)}, false},     // written as an integer
      {{s("x"), f(1e300), i(3), i(2)}, false},   // written as an integer
      {{s("x"), f(5e-324), i(3), i(2)}, false},  // may read as out of range
      {{s("x"), i(1), i(3), i(2)}, false},       // another kind
      {{s("x"), f(0.5), f(3.5), i(2)}, false},   // another kind
      {{i(4), f(0.5), i(3), i(2)}, false},       // another kind
      {{s("x"), ScalarValue::float64(std::nullopt), i(3), i(2)}, false},  // a null
  };
  for (const Case& c : cases) {
    const FilterShape given{key, c.params};
    const std::string where = filter_text(given).value_or("(no text)");
    EXPECT_EQ(reads_back(given), c.reads_back) << where;
    if (!c.reads_back) continue;
    auto text = filter_text(given);
    ASSERT_TRUE(text);
    auto again = filter_shape(*text);
    ASSERT_TRUE(again) << *text;
    EXPECT_EQ(again->key, key) << *text;
    EXPECT_EQ(again->params, c.params) << *text;
  }
  // Markers and literals that do not pair up in number or kind have no text.
  for (const FilterShape& unpaired : {
           FilterShape{"rt >= ?f AND rt <= ?f", {f(1.5)}},
           FilterShape{"rt >= ?f", {f(1.5), f(2.5)}},
           FilterShape{"rt >= ?f", {s("1.5")}},
           FilterShape{"rt >= ?x", {f(1.5)}},
           FilterShape{"rt >= ?", {f(1.5)}},
           FilterShape{"`rt >= ?f", {f(1.5)}},
       }) {
    EXPECT_FALSE(filter_text(unpaired)) << unpaired.key;
    EXPECT_FALSE(reads_back(unpaired)) << unpaired.key;
  }
}

// A decimal written with more digits than a double holds, or halfway between two doubles, takes
// the value the planner reads from the text. One out of a double's range may instead stay in the
// shape as written, to be planned afresh.
TEST(FilterShapeTest, DecimalsTakeThePlannersValues) {
  const auto s = schema();
  FilterTemplates templates;
  const std::string first = "rt >= 2.5 AND rt <= 1.5";
  auto first_plan = filter_to_expression(first, s);
  ASSERT_TRUE(first_plan) << first_plan.error().to_string();
  templates.insert(*filter_shape(first), *first_plan);
  struct Case {
    std::string decimal;
    bool in_range;
  };
  const std::vector<Case> cases = {
      {"0.1000000000000000055511151231257827021181583404541015625", true},
      {"9007199254740993.0", true},
      {"9007199254740995.0", true},
      {"0.30000000000000004", true},
      {"123456789012345678901234567890.125", true},
      {"0." + std::string(300, '0') + "2225", true},
      {"0." + std::string(330, '0') + "1", false},
      {"1" + std::string(309, '0') + ".5", false},
  };
  for (const Case& c : cases) {
    const std::string filter = "rt >= " + c.decimal + " AND rt <= 1.5";
    auto fresh = filter_to_expression(filter, s);
    ASSERT_TRUE(fresh) << filter << ": " << fresh.error().to_string();
    auto shape = filter_shape(filter);
    ASSERT_TRUE(shape) << filter;
    if (!c.in_range && shape->key == "rt >= " + c.decimal + " AND rt <= ?f") continue;
    ASSERT_EQ(shape->key, "rt >= ?f AND rt <= ?f") << c.decimal;
    auto hit = templates.bind(*shape);
    ASSERT_TRUE(hit) << c.decimal;
    EXPECT_TRUE(**hit == **fresh) << c.decimal << ": " << (*hit)->to_string() << " against "
                                  << (*fresh)->to_string();
  }
}

// Each filter planned through a template must be the very expression the planner makes of its
// text, and a literal the planner refuses must never be bound.
TEST(FilterTemplateTest, BoundLiteralsPlanAsTheFilterPlannedAfresh) {
  const auto s = schema();
  std::mt19937 rng(11);
  auto pick = [&](std::vector<std::string> options) {
    return options[std::uniform_int_distribution<size_t>(0, options.size() - 1)(rng)];
  };
  auto number = [&] {
    return pick({"0", "1", "2", "7", "255", "256", "300", "65536", "2147483648", "0.1", "10.5",
                 "0.30000001", "255.0", "3.4028235e38", "1.5"});
  };
  auto text = [&] { return pick({"'a'", "'b''c'", "''", "'2'", "'10.5'"}); };
  using Make = std::function<std::string()>;
  const std::vector<Make> shapes = {
      [&] { return "rt >= " + number() + " AND rt <= " + number(); },
      [&] { return "run_id = " + text() + " AND ms_level = " + number(); },
      [&] { return "f <= " + number() + " OR f > " + number(); },
      [&] { return "i BETWEEN " + number() + " AND " + number(); },
      [&] { return number() + " < i AND ms_level IN (" + number() + ", " + number() + ")"; },
      [&] { return "ms_level - " + number() + " < " + number(); },
      [&] { return "NOT (rt > " + number() + ") AND run_id <> " + text(); },
      [&] { return "i = " + number() + " + " + number(); },
      [&] { return "run_id = " + text() + " OR run_id = " + text(); },
      [&] { return "rt >= " + number() + " AND rt >= " + number(); },
      [&] { return "i < " + number() + " OR i < " + number() + " OR i = " + number(); },
  };
  FilterTemplates templates;
  int bound = 0;
  for (int round = 0; round < 600; ++round) {
    const std::string filter = shapes[static_cast<size_t>(round) % shapes.size()]();
    auto shape = filter_shape(filter);
    if (!shape) continue;  // every literal written in a form kept as text
    auto fresh = filter_to_expression(filter, s);
    auto hit = templates.bind(*shape);
    if (hit) {
      ++bound;
      ASSERT_TRUE(fresh) << filter << " was bound, but plans as " << fresh.error().to_string();
      EXPECT_EQ((*hit)->to_string(), (*fresh)->to_string()) << filter;
      EXPECT_TRUE(**hit == **fresh) << filter;
    } else if (fresh) {
      templates.insert(*shape, *fresh);
    }
  }
  // Most rounds reuse a plan: a template that never takes shape would pass the checks above.
  EXPECT_GT(bound, 200);
}

TEST(FilterTemplateTest, PlansThatDoNotKeepEachLiteralApartAreNotKept) {
  const auto s = schema();
  for (std::string_view filter : {
           "rt >= 5 AND rt <= 5",            // two literals with one value
           "i = 2 + 3",                      // folded into one
           "ms_level = 2 AND ms_level = 2",  // merged
           "run_id = 'rt' AND i > 1",        // fine: kept
       }) {
    auto shape = filter_shape(filter);
    ASSERT_TRUE(shape) << filter;
    auto planned = filter_to_expression(filter, s);
    ASSERT_TRUE(planned) << filter;
    const bool kept = FilterTemplate::make(*planned, shape->params).has_value();
    EXPECT_EQ(kept, filter == "run_id = 'rt' AND i > 1")
        << filter << ": " << (*planned)->to_string();
  }
}

// 12 rows of schema(), with a null in every column on some row.
arrow::RecordBatch sample_rows() {
  std::vector<std::optional<std::string_view>> run_id;
  std::vector<std::optional<double>> rt;
  std::vector<std::optional<uint8_t>> ms_level;
  std::vector<std::optional<float>> f;
  std::vector<std::optional<int32_t>> i;
  static const std::string_view kRuns[] = {"a", "b'c", "", "2"};
  for (int k = 0; k < 12; ++k) {
    run_id.push_back(kRuns[k % 4]);
    rt.push_back(k == 5 ? std::nullopt : std::optional(k * 1.75));
    ms_level.push_back(k == 7 ? std::nullopt : std::optional(static_cast<uint8_t>(k % 3 + 1)));
    f.push_back(k == 2 ? std::nullopt : std::optional(k * 0.1f));
    i.push_back(k == 9 ? std::nullopt : std::optional(k * 30 - 60));
  }
  return *arrow::RecordBatch::make(
      schema(), {arrow::StringArray::from(run_id), arrow::Float64Array::from(rt),
                 arrow::UInt8Array::from(ms_level), arrow::Float32Array::from(f),
                 arrow::Int32Array::from(i)});
}

// A filter compiled through a template's kept form must be the very expression compiled afresh
// from the bound filter: shown the same, and selecting the same rows.
TEST(FilterTemplateTest, KeptCompiledFormsTakeEachFiltersLiterals) {
  const auto s = schema();
  const auto other_schema = arrow::Schema::make(s->fields());  // equal, but another object
  const auto rows = sample_rows();
  std::mt19937 rng(5);
  auto pick = [&](std::vector<std::string> options) {
    return options[std::uniform_int_distribution<size_t>(0, options.size() - 1)(rng)];
  };
  auto number = [&] { return pick({"0", "1", "2", "3", "7", "60", "255", "0.1", "10.5", "1.5"}); };
  auto text = [&] { return pick({"'a'", "'b''c'", "''", "'2'", "'zz'"}); };
  using Make = std::function<std::string()>;
  const std::vector<Make> shapes = {
      [&] { return "rt >= " + number() + " AND rt <= " + number(); },
      [&] { return "run_id = " + text() + " AND ms_level = " + number(); },
      [&] { return "ms_level IN (" + number() + ", " + number() + ") OR i > " + number(); },
      [&] { return "run_id IN (" + text() + ", " + text() + ", " + text() + ")"; },
      [&] { return "NOT (rt > " + number() + ") AND run_id <> " + text(); },
      [&] { return "f <= " + number() + " OR i IS NULL OR i < " + number(); },
      [&] { return "run_id LIKE " + text() + " OR rt = NULL OR ms_level = " + number(); },
      [&] { return "i BETWEEN " + number() + " AND " + number(); },
      [&] { return "-i < " + number() + " AND rt > " + number(); },
      [&] { return "i + " + number() + " BETWEEN " + number() + " AND " + number(); },
  };
  FilterTemplates templates;
  int kept = 0;
  for (int round = 0; round < 400; ++round) {
    const std::string filter = shapes[static_cast<size_t>(round) % shapes.size()]();
    auto shape = filter_shape(filter);
    if (!shape) continue;
    auto planned = filter_to_expression(filter, s);
    if (!planned) continue;
    auto bound = templates.bind_filter(*shape);
    if (!bound) bound = templates.insert(*shape, *planned);
    if (!bound) continue;
    ASSERT_EQ(bound->expr->to_string(), (*planned)->to_string()) << filter;
    for (const auto& input : {s, other_schema}) {
      auto fresh = sql::FilterPlanner(input).create_physical_expr(bound->expr);
      ASSERT_TRUE(fresh) << filter;
      auto compiled = bound->from->compiled(*bound, input);
      if (!compiled) {
        bound->from->keep_compiled(*bound, input, *fresh);
        continue;
      }
      ++kept;
      EXPECT_EQ((*compiled)->to_string(), (*fresh)->to_string()) << filter;
      auto want = (*fresh)->evaluate_to_array(rows);
      auto got = (*compiled)->evaluate_to_array(rows);
      ASSERT_TRUE(want && got) << filter;
      EXPECT_TRUE((*got)->equals(**want)) << filter;
    }
  }
  // Most rounds use a kept form: one that is never kept would pass the checks above.
  EXPECT_GT(kept, 300);
}

// Forms are kept only where each value has a literal of its own in the compiled filter, and no
// node above it was worked out from the old values (a call: here the field of a struct).
TEST(FilterTemplateTest, CompiledFormsAreKeptOnlyWhereEachValueTakesALiteral) {
  using arrow::DataType;
  const auto s = arrow::Schema::make({
      arrow::Field("i", DataType::int32(), true),
      arrow::Field("p", DataType::struct_({arrow::Field("x", DataType::float64(), true)}), true),
  });
  for (std::string_view filter : {
           "i BETWEEN 1 AND 9",      // compiled as i >= 1 AND i <= 9
           "i + 1 BETWEEN 2 AND 9",  // i + 1 compiled twice, from one node
           "i < 5 AND i IS NOT NULL",
           "p.x > 1.5 AND i < 3",  // p.x is a call
       }) {
    auto shape = filter_shape(filter);
    ASSERT_TRUE(shape) << filter;
    auto planned = filter_to_expression(filter, s);
    ASSERT_TRUE(planned) << filter << ": " << planned.error().to_string();
    FilterTemplates templates;
    auto bound = templates.insert(*shape, *planned);
    ASSERT_TRUE(bound) << filter;
    auto fresh = sql::FilterPlanner(s).create_physical_expr(bound->expr);
    ASSERT_TRUE(fresh) << filter;
    bound->from->keep_compiled(*bound, s, *fresh);
    const bool kept = bound->from->compiled(*bound, s).has_value();
    EXPECT_EQ(kept, !filter.starts_with("p.x")) << filter << ": " << (*fresh)->to_string();
  }
}

}  // namespace
}  // namespace torvo::scan
