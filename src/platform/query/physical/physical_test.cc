#include <gtest/gtest.h>

#include "platform/arrow/builder.h"
#include "platform/arrow/json_array.h"
#include "platform/arrow/test_util.h"
#include "platform/query/logical/coercion.h"
#include "platform/query/logical/from_sql.h"
#include "platform/query/parser/parser.h"
#include "platform/query/physical/aggregate.h"
#include "platform/query/physical/expr.h"

namespace query {
namespace {

using arrow::ArrayRef;
using arrow::DataType;

struct Table {
  arrow::RecordBatch batch;
  DFSchema schema;
};

Table sample() {
  auto schema = arrow::Schema::make({arrow::Field("x", DataType::int64(), true),
                                     arrow::Field("s", DataType::utf8(), true),
                                     arrow::Field("b", DataType::boolean(), true)});
  auto batch = arrow::RecordBatch::make(
      schema, {arrow::Int64Array::from({1, std::nullopt, 3, INT64_MAX}),
               arrow::StringArray::from({"a1", "B2", std::nullopt, "x"}),
               arrow::BooleanArray::from({true, false, std::nullopt, true})});
  return {*batch, DFSchema(*schema)};
}

// Plans `text` (an expression in filter position) and evaluates it over sample().
Result<ArrayRef> eval(std::string_view text) {
  static const auto registry = FunctionRegistry::with_builtins();
  const Table t = sample();
  TRY_ASSIGN(ExprRef e, parse_filter(text, t.schema, registry));
  TRY_ASSIGN(e, coerce(e, t.schema));
  TRY_ASSIGN(PhysicalExprRef p, create_physical_expr(e, t.schema));
  return p->evaluate_to_array(t.batch);
}

std::string show(std::string_view text) {
  auto r = eval(text);
  return r ? (*r)->to_string_full() : r.error().to_string();
}

std::string show_array(const Result<ArrayRef>& r) {
  return r ? (*r)->to_string_full() : r.error().to_string();
}

TEST(PhysicalExprTest, EvaluatesEachKind) {
  struct Row {
    std::string expr;
    std::vector<std::optional<bool>> want;
  };
  const std::vector<Row> rows = {
      {"x > 1 AND b", {false, false, std::nullopt, true}},
      {"x > 1 OR b", {true, std::nullopt, true, true}},
      {"NOT b", {false, true, std::nullopt, false}},
      {"b IS NOT TRUE", {false, true, true, false}},
      {"b IS FALSE", {false, true, false, false}},
      {"x IS NULL", {false, true, false, false}},
      {"x IN (1, NULL)", {true, std::nullopt, std::nullopt, std::nullopt}},
      {"x NOT IN (1, 3)", {false, std::nullopt, false, true}},
      {"x BETWEEN 1 AND 3", {true, std::nullopt, true, false}},
      {"s LIKE '_1'", {true, false, std::nullopt, false}},
      {"s ILIKE 'b%'", {false, true, std::nullopt, false}},
      {"s NOT LIKE 'a%'", {false, true, std::nullopt, true}},
      {"-x < 0", {true, std::nullopt, true, true}},
      {"x % 2 = 1", {true, std::nullopt, true, true}},
      {"s || 'z' = 'a1z'", {true, false, std::nullopt, false}},
      {"starts_with(s, 'B')", {false, true, std::nullopt, false}},
      {"contains(s, '1')", {true, false, std::nullopt, false}},
      {"TRY_CAST(s AS BIGINT) IS NULL", {true, true, true, true}},
      {"CAST(b AS INT) = 1", {true, false, std::nullopt, true}},
  };
  for (const auto& r : rows) {
    auto want = arrow::BooleanArray::from(r.want);
    EXPECT_EQ(show(r.expr), want->to_string_full()) << r.expr;
  }
}

TEST(PhysicalExprTest, ErrorsAtEvaluation) {
  EXPECT_EQ(show("x + 1 > 0"),
            "Arrow error: Arithmetic overflow: Overflow happened on: 9223372036854775807 + 1");
  EXPECT_EQ(show("x / 0 > 0"), "Arrow error: Divide by zero error");
  EXPECT_EQ(show("-(x - x - x) > 0"), show("x > 0"));
  EXPECT_TRUE(show("CAST(s AS BIGINT) > 0").starts_with("Arrow error: Cast error"));
  // AND does not evaluate its right side when the left is false on every row.
  EXPECT_EQ(show("FALSE AND x / 0 > 0"), "[false, false, false, false]");

  const Table t = sample();
  ASSERT_OK_AND_ASSIGN(PhysicalExprRef p, create_physical_expr(col("x"), t.schema));
  auto rows = selected_rows(*p, t.batch);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().to_string(),
            "Error during planning: Filter predicate must return BOOLEAN values, got Int64");
  // Operands of different types must be coerced first.
  auto uncoerced =
      create_physical_expr(binary(col("x"), Operator::kEq, lit(ScalarValue::utf8("1"))), t.schema);
  ASSERT_FALSE(uncoerced);
  EXPECT_EQ(uncoerced.error().kind(), QueryErrorKind::kInternal);
}

TEST(PhysicalExprTest, CaseTakesTheFirstTrueBranch) {
  const Table t = sample();
  // CASE WHEN x > 2 THEN 'big' WHEN b THEN s END: a null condition falls through.
  ExprRef e = make(Case{
      {{binary(col("x"), Operator::kGt, lit(ScalarValue::int64(2))), lit(ScalarValue::utf8("big"))},
       {col("b"), col("s")}},
      nullptr});
  ASSERT_OK_AND_ASSIGN(e, coerce(e, t.schema));
  ASSERT_OK_AND_ASSIGN(PhysicalExprRef p, create_physical_expr(e, t.schema));
  ASSERT_OK_AND_ASSIGN(ArrayRef out, p->evaluate_to_array(t.batch));
  EXPECT_ARRAYS_EQUAL(arrow::StringArray::from({"a1", std::nullopt, "big", "big"}), out);
  ASSERT_OK_AND_ASSIGN(bool n, p->nullable(*t.batch.schema()));
  EXPECT_TRUE(n);
  EXPECT_EQ(p->to_string(), "CASE WHEN x@0 > Int64(2) THEN Utf8(\"big\") WHEN b@2 THEN s@1 END");
}

TEST(PhysicalExprTest, ScalarsStayScalarsUntilExpanded) {
  ASSERT_OK_AND_ASSIGN(PhysicalExprRef p,
                       create_physical_expr(binary(lit(ScalarValue::int64(2)), Operator::kMultiply,
                                                   lit(ScalarValue::int64(21))),
                                            DFSchema()));
  const Table t = sample();
  ASSERT_OK_AND_ASSIGN(ColumnarValue v, p->evaluate(t.batch));
  ASSERT_TRUE(std::holds_alternative<ScalarValue>(v));
  EXPECT_EQ(std::get<ScalarValue>(v), ScalarValue::int64(42));
  ASSERT_OK_AND_ASSIGN(ArrayRef a, p->evaluate_to_array(t.batch));
  EXPECT_EQ(a->length(), 4);
}

TEST(ScalarFunctionTest, SimpleUdfWithScalarExpansion) {
  int calls = 0;
  auto twice =
      make_scalar_udf("twice", {DataType::int64()}, DataType::int64(), Volatility::kImmutable,
                      expand_scalars([&](std::span<const ArrayRef> args) -> Result<ArrayRef> {
                        ++calls;
                        const auto& in = args[0]->as<arrow::Int64Array>();
                        arrow::Int64Builder b;
                        for (int64_t i = 0; i < in.length(); ++i) {
                          in.is_null(i) ? b.append_null() : b.append(in.value(i) * 2);
                        }
                        return b.finish();
                      }));
  EXPECT_EQ(twice->display_name({col("a"), col("b")}), "twice(a,b)");
  ASSERT_OK_AND_ASSIGN(arrow::Field f, twice->return_field(std::vector{DataType::int64()}));
  EXPECT_EQ(f, arrow::Field("twice", DataType::int64(), true));
  EXPECT_EQ(twice->coerce_types(std::vector{DataType::int64()}).error().to_string(),
            "This feature is not implemented: Function twice does not implement coerce_types");

  std::vector<ColumnarValue> scalar_args{ScalarValue::int64(4)};
  ASSERT_OK_AND_ASSIGN(ColumnarValue s, twice->invoke(scalar_args, 100));
  EXPECT_EQ(std::get<ScalarValue>(s), ScalarValue::int64(8));
  std::vector<ColumnarValue> array_args{ArrayRef(arrow::Int64Array::from({1, std::nullopt}))};
  ASSERT_OK_AND_ASSIGN(ColumnarValue a, twice->invoke(array_args, 2));
  EXPECT_ARRAYS_EQUAL(arrow::Int64Array::from({2, std::nullopt}), std::get<ArrayRef>(a));

  // Registered, it plans by name, with Int32 arguments cast to the declared Int64.
  FunctionRegistry reg;
  reg.register_scalar(twice);
  const Table t = sample();
  ASSERT_OK_AND_ASSIGN(ExprRef e, parse_filter("TWICE(TRY_CAST(x AS INT)) = 2", t.schema, reg));
  ASSERT_OK_AND_ASSIGN(e, coerce(e, t.schema));
  EXPECT_EQ(e->to_string(), "twice(CAST(TRY_CAST(x AS Int32) AS Int64)) = Int64(2)");
  ASSERT_OK_AND_ASSIGN(PhysicalExprRef p, create_physical_expr(e, t.schema));
  auto out = p->evaluate_to_array(t.batch);
  EXPECT_EQ(show_array(out),
            show_array(arrow::BooleanArray::from({true, std::nullopt, false, std::nullopt})))
      << "INT64_MAX does not fit Int32: TRY_CAST gives a null";
}

TEST(BuiltinFunctionTest, EvaluateOverNestedColumns) {
  const auto point = DataType::struct_(
      {arrow::Field("x", DataType::int64(), true), arrow::Field("Tag", DataType::utf8(), true)});
  ASSERT_OK_AND_ASSIGN(ArrayRef p,
                       arrow::testing::array_from_json(
                           point, R"([{"x": 1, "Tag": "ab"}, null, {"x": 3, "Tag": null}])"));
  ASSERT_OK_AND_ASSIGN(ArrayRef l, arrow::testing::array_from_json(
                                       DataType::list(DataType::int64()), "[[1, 2], [], null]"));
  ASSERT_OK_AND_ASSIGN(
      ArrayRef s, arrow::testing::array_from_json(DataType::utf8(), R"(["a1b22", "zz", null])"));
  auto schema =
      arrow::Schema::make({arrow::Field("p", point, true), arrow::Field("l", l->type(), true),
                           arrow::Field("s", DataType::utf8(), true)});
  ASSERT_OK_AND_ASSIGN(auto batch, arrow::RecordBatch::make(schema, {p, l, s}));
  const DFSchema df(*schema);
  const auto registry = FunctionRegistry::with_builtins();
  struct Row {
    std::string expr;
    DataType type;
    std::string json;
  };
  const std::vector<Row> rows = {
      {"p.x", DataType::int64(), "[1, null, 3]"},
      {"P['Tag']", DataType::utf8(), R"(["ab", null, null])"},
      {"get_field(named_struct('k', s, 'n', 5), 'n')", DataType::int64(), "[5, 5, 5]"},
      {"array_has(l, 2)", DataType::boolean(), "[true, false, null]"},
      {"array_has_any(l, [5, 1])", DataType::boolean(), "[true, false, null]"},
      {"array_has_all(l, [2, 1])", DataType::boolean(), "[true, false, null]"},
      {"regexp_match(s, '[0-9]+') IS NOT NULL", DataType::boolean(), "[true, false, false]"},
      {"regexp_match(s, 'b([0-9])([0-9])')", DataType::list(DataType::utf8()),
       R"([["2", "2"], null, null])"},
      {"upper(s)", DataType::utf8(), R"(["A1B22", "ZZ", null])"},
      {"arrow_cast(p.x, 'Float32')", DataType::float32(), "[1.0, null, 3.0]"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.expr);
    ASSERT_OK_AND_ASSIGN(ExprRef e,
                         SqlToExpr(df, &registry).convert(sql::parse_expression(r.expr).value()));
    ASSERT_OK_AND_ASSIGN(e, coerce(e, df));
    ASSERT_OK_AND_ASSIGN(DataType t, data_type(*e, df));
    EXPECT_EQ(t, r.type);
    ASSERT_OK_AND_ASSIGN(PhysicalExprRef pe, create_physical_expr(e, df));
    ASSERT_OK_AND_ASSIGN(ArrayRef out, pe->evaluate_to_array(batch));
    ASSERT_OK_AND_ASSIGN(ArrayRef want, arrow::testing::array_from_json(r.type, r.json));
    EXPECT_ARRAYS_EQUAL(want, out);
  }
  EXPECT_EQ(show("now() > CAST('2020-01-01' AS TIMESTAMP)"), "[true, true, true, true]");
}

TEST(AggregateTest, AccumulatorsStartFromTypedNull) {
  struct Row {
    const AggregateUDF* f;
    std::vector<std::string> batches;
    std::string want;
  };
  const std::vector<Row> rows = {
      {&min_udaf(), {}, "NULL"},
      {&min_udaf(), {"[3, null]", "[null]", "[-2, 9]"}, "-2"},
      {&max_udaf(), {"[3, null]", "[-2, 9]"}, "9"},
      {&count_udaf(), {"[3, null]", "[null]", "[-2, 9]"}, "3"},
  };
  for (const auto& r : rows) {
    ASSERT_OK_AND_ASSIGN(auto acc, r.f->create_accumulator(DataType::int32()));
    for (const auto& b : r.batches) {
      ASSERT_OK_AND_ASSIGN(ArrayRef a, arrow::testing::array_from_json(DataType::int32(), b));
      ASSERT_OK(acc->update(a));
    }
    ASSERT_OK_AND_ASSIGN(ScalarValue v, acc->evaluate());
    EXPECT_EQ(v.to_string(), r.want) << r.f->name();
    ASSERT_OK_AND_ASSIGN(DataType t, r.f->return_type(std::vector{DataType::int32()}));
    EXPECT_EQ(t, r.f == &count_udaf() ? DataType::int64() : DataType::int32());
  }
  // Strings and merged partial states.
  ASSERT_OK_AND_ASSIGN(auto a, max_udaf().create_accumulator(DataType::utf8()));
  ASSERT_OK(a->update(arrow::StringArray::from({"b", "ab"})));
  ASSERT_OK(a->merge(ScalarValue::utf8("c")));
  ASSERT_OK(a->merge(ScalarValue::utf8(std::nullopt)));
  EXPECT_EQ(a->evaluate().value(), ScalarValue::utf8("c"));
  EXPECT_EQ(&count_udaf(), &aggregate_udf(AggregateKind::kCount));
  EXPECT_EQ(count_all()->to_string(), "count(Int32(1))");
  EXPECT_FALSE(min_udaf().coerce_types(std::vector{DataType::list(DataType::int32())}));
}

}  // namespace
}  // namespace query
