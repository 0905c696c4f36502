/*
 * Drives SQL text and hand-built logical expressions through parsing, coercion, physical planning
 * and evaluation, then compares the resulting arrays, types, field metadata and error texts with
 * expected ones. The order matters: coerce() has to run before create_physical_expr() when operand
 * types differ, because the planner refuses mixed types instead of casting them. Many cases run
 * over the four rows of sample(), through eval() and show(); the others build a schema and batch
 * of their own for nested, narrow or random data. The aggregate and scalar function cases also
 * call accumulators and functions directly, without a plan around them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "platform/arrow/builder.h"
#include "platform/arrow/json_array.h"
#include "platform/arrow/test_util.h"
#include "platform/query/logical/coercion.h"
#include "platform/query/logical/from_sql.h"
#include "platform/query/logical/unparse.h"
#include "platform/query/parser/parser.h"
#include "platform/query/physical/aggregate.h"
#include "platform/query/physical/expr.h"

namespace query {
namespace {

using arrow::ArrayRef;
using arrow::DataType;

// Both members come from one Arrow schema, so a column index resolved against `schema` while
// planning is valid in `batch` at evaluation.
struct Table {
  arrow::RecordBatch batch;
  DFSchema schema;
};

// Four rows picked for their edge cases: x is null in row 1, s and b are null in row 2, and row 3
// has no nulls. The INT64_MAX in row 3 makes x + 1 overflow and does not fit a cast to Int32. Many
// expected values below are written out row by row, so changing a cell here changes them too.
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
  // Literals and columns may still differ in type after parsing; without this step
  // create_physical_expr would return an error for such operands.
  TRY_ASSIGN(e, coerce(e, t.schema));
  TRY_ASSIGN(PhysicalExprRef p, create_physical_expr(e, t.schema));
  // A constant expression evaluates to a scalar; this call spreads it to one value per batch row,
  // which is why a filter such as FALSE AND ... shows four values.
  return p->evaluate_to_array(t.batch);
}

// Gives the value or the error as one string, so a single EXPECT_EQ covers either outcome and an
// unexpected error appears in the failure message instead of ending the test.
std::string show(std::string_view text) {
  auto r = eval(text);
  return r ? (*r)->to_string_full() : r.error().to_string();
}

// The counterpart of show() for a result that was evaluated elsewhere, such as with a registry
// other than the built-in one.
std::string show_array(const Result<ArrayRef>& r) {
  return r ? (*r)->to_string_full() : r.error().to_string();
}

TEST(PhysicalExprTest, EvaluatesEachKind) {
  struct Row {
    std::string expr;
    std::vector<std::optional<bool>> want;
  };
  // The wanted values follow SQL's three-valued logic over sample(). For `x > 1 AND b`, row 1 is
  // null AND false, which is false, while row 2 is true AND null, which stays null. For `x IN (1,
  // NULL)`, row 2 holds 3: it does not equal 1 and might equal the null, so the answer is null and
  // not false.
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
    // The expected array is rendered by the same to_string_full that show() uses, so the
    // comparison does not depend on how nulls or booleans are printed.
    auto want = arrow::BooleanArray::from(r.want);
    EXPECT_EQ(show(r.expr), want->to_string_full()) << r.expr;
  }
}

TEST(PhysicalExprTest, ErrorsAtEvaluation) {
  // Row 3 is the one that overflows; an error in a single row fails the whole evaluation instead
  // of turning that row into a null.
  EXPECT_EQ(show("x + 1 > 0"),
            "Arrow error: Arithmetic overflow: Overflow happened on: 9223372036854775807 + 1");
  EXPECT_EQ(show("x / 0 > 0"), "Arrow error: Divide by zero error");
  // x - x - x is -x, and negating it gives x back. For INT64_MAX the steps are 0, then -INT64_MAX,
  // then INT64_MAX, so none of them overflows and the row still compares as x > 0.
  EXPECT_EQ(show("-(x - x - x) > 0"), show("x > 0"));
  // None of the non-null strings in s parses as a number. Unlike the TRY_CAST in
  // EvaluatesEachKind, which turns such strings into nulls, a plain CAST fails. Only the start of
  // the message is checked.
  EXPECT_TRUE(show("CAST(s AS BIGINT) > 0").starts_with("Arrow error: Cast error"));
  // AND does not evaluate its right side when the left is false on every row.
  EXPECT_EQ(show("FALSE AND x / 0 > 0"), "[false, false, false, false]");

  const Table t = sample();
  ASSERT_OK_AND_ASSIGN(PhysicalExprRef p, create_physical_expr(col("x"), t.schema));
  // An Int64 column is a valid expression, so planning it succeeds; the demand for a boolean is
  // made by selected_rows, when the expression is used as a filter.
  auto rows = selected_rows(*p, t.batch);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().to_string(),
            "Error during planning: Filter predicate must return BOOLEAN values, got Int64");
  // Operands of different types must be coerced first.
  auto uncoerced =
      create_physical_expr(binary(col("x"), Operator::kEq, lit(ScalarValue::utf8("1"))), t.schema);
  ASSERT_FALSE(uncoerced);
  // Missing coercion is reported as an internal error and not a planning error: the query text is
  // not at fault, the caller skipped a step.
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
  // Row 0 fails x > 2 and takes s through b. Row 1 has a null first condition and a false second
  // one, and with no ELSE it becomes null. Row 2 takes 'big' although b is null there. Row 3
  // satisfies both conditions and takes the first.
  EXPECT_ARRAYS_EQUAL(arrow::StringArray::from({"a1", std::nullopt, "big", "big"}), out);
  // Nullability has to be reported as true: s can be null, and a row that matches no branch gives
  // null because there is no ELSE.
  ASSERT_OK_AND_ASSIGN(bool n, p->nullable(*t.batch.schema()));
  EXPECT_TRUE(n);
  // Columns print as name@index, the index being the one resolved against the schema, and the
  // absent ELSE is left out of the text.
  EXPECT_EQ(p->to_string(), "CASE WHEN x@0 > Int64(2) THEN Utf8(\"big\") WHEN b@2 THEN s@1 END");
}

TEST(PhysicalExprTest, ScalarsStayScalarsUntilExpanded) {
  ASSERT_OK_AND_ASSIGN(PhysicalExprRef p,
                       create_physical_expr(binary(lit(ScalarValue::int64(2)), Operator::kMultiply,
                                                   lit(ScalarValue::int64(21))),
                                            DFSchema()));
  const Table t = sample();
  // Both operands are constants, so evaluate() keeps the product as the single scalar 42 whatever
  // the batch's row count. Only evaluate_to_array() expands it, taking the length 4 from the
  // batch.
  ASSERT_OK_AND_ASSIGN(ColumnarValue v, p->evaluate(t.batch));
  ASSERT_TRUE(std::holds_alternative<ScalarValue>(v));
  EXPECT_EQ(std::get<ScalarValue>(v), ScalarValue::int64(42));
  ASSERT_OK_AND_ASSIGN(ArrayRef a, p->evaluate_to_array(t.batch));
  EXPECT_EQ(a->length(), 4);
}

TEST(PhysicalExprTest, ShiftRightKeepsTheLeftType) {
  // Row addresses hold the fragment id in the high half; ids past 2^31 set the top bit.
  const uint64_t high = 0xFFFFFFFF00000001ULL;
  struct Row {
    ArrayRef values;
    int32_t by;
    std::string want;
  };
  // Unsigned values fill with zeros: 0xFFFFFFFF00000001 >> 32 is 4294967295. Signed values keep
  // their sign and round down: -9 >> 1 is -5, not -4. Shifts by the full width or more need
  // defined results too, since C++ leaves them undefined: a UInt64 by 64 gives 0, and an Int8 by
  // 10 gives -1 or 0 depending on the sign.
  const std::vector<Row> rows = {
      {arrow::UInt64Array::from({(5ULL << 32) | 7, high, std::nullopt}), 32,
       "[5, 4294967295, null]"},
      {arrow::UInt64Array::from({high}), 64, "[0]"},
      {arrow::Int64Array::from({-9, 9, INT64_MIN}), 1, "[-5, 4, -4611686018427387904]"},
      {arrow::Int8Array::from({-128, 127}), 3, "[-16, 15]"},
      {arrow::Int8Array::from({-128, 127}), 10, "[-1, 0]"},  // past the width: only the sign
      {arrow::UInt8Array::from({255}), 7, "[1]"},
      {arrow::Int32Array::from({-1, 1 << 30}), 0, "[-1, 1073741824]"},
  };
  for (const auto& r : rows) {
    auto schema = arrow::Schema::make({arrow::Field("v", r.values->type(), true)});
    ASSERT_OK_AND_ASSIGN(auto batch, arrow::RecordBatch::make(schema, {r.values}));
    const DFSchema df(*schema);
    // The shift amount is an Int64 literal even when the column is Int8, so this also checks that
    // coercion does not widen the column to the amount's type.
    ASSERT_OK_AND_ASSIGN(
        ExprRef e,
        coerce(binary(col("v"), Operator::kBitwiseShiftRight, lit(ScalarValue::int64(r.by))), df));
    ASSERT_OK_AND_ASSIGN(PhysicalExprRef p, create_physical_expr(e, df));
    ASSERT_OK_AND_ASSIGN(ArrayRef out, p->evaluate_to_array(batch));
    // The type of the evaluated array and the type announced by data_type() must both equal the
    // column's type; if they differed, whatever relies on the announced type would read the wrong
    // kind of array.
    EXPECT_EQ(out->type(), r.values->type());
    EXPECT_EQ(p->data_type(*schema).value(), r.values->type());
    EXPECT_EQ(out->to_string_full(), r.want) << r.values->to_string_full() << " >> " << r.by;
  }
  auto schema = arrow::Schema::make({arrow::Field("v", DataType::int64(), true)});
  ASSERT_OK_AND_ASSIGN(auto batch,
                       arrow::RecordBatch::make(schema, {arrow::Int64Array::from({8})}));
  const DFSchema df(*schema);
  ASSERT_OK_AND_ASSIGN(
      ExprRef e,
      coerce(binary(col("v"), Operator::kBitwiseShiftRight, lit(ScalarValue::int64(-1))), df));
  ASSERT_OK_AND_ASSIGN(PhysicalExprRef p, create_physical_expr(e, df));
  // A negative amount gets through coercion and planning here, and the error comes only from
  // evaluate().
  auto r = p->evaluate(batch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Execution error: Cannot shift right by a negative amount (-1)");
}

TEST(PhysicalExprTest, ReturnFieldsAndQueryStart) {
  const Table t = sample();
  const arrow::Schema arrow_schema = t.schema.to_arrow();
  const FieldMetadata meta{{"unit", "mz"}};
  ASSERT_OK_AND_ASSIGN(
      PhysicalExprRef tagged,
      create_physical_expr(lit_with_metadata(ScalarValue::int64(3), meta), t.schema));
  ASSERT_OK_AND_ASSIGN(arrow::Field f, tagged->return_field(arrow_schema));
  EXPECT_EQ(f.metadata(), meta);
  EXPECT_EQ(f.type(), DataType::int64());
  // A literal's field is nullable only if its value is null, so the literal 3 gives a non-nullable
  // field; the metadata attached to the literal comes along unchanged.
  EXPECT_FALSE(f.nullable());
  ASSERT_OK_AND_ASSIGN(PhysicalExprRef column, create_physical_expr(col("s"), t.schema));
  ASSERT_OK_AND_ASSIGN(f, column->return_field(arrow_schema));
  // The returned field is named after the printed form of the expression, name and index, and not
  // after the plain column name.
  EXPECT_EQ(f, arrow::Field("s@1", DataType::utf8(), true));

  // A call built with its own result field and display name reports both.
  static const auto builtins = FunctionRegistry::with_builtins();
  const auto point =
      DataType::struct_({arrow::Field("mz", DataType::float64(), false, {{"unit", "Th"}})});
  const arrow::Schema structs({arrow::Field("p", point, true)});
  const arrow::Field child("mz", DataType::float64(), false, {{"unit", "Th"}});
  // The struct column p is nullable while the supplied `child` field is not. The call has to hand
  // `child` back as given, metadata included, and must not work out nullability from its
  // arguments.
  PhysicalExprRef call = scalar_function_expr(
      builtins.scalar("get_field"), {column_expr("p", 0), literal_expr(ScalarValue::utf8("mz"))},
      child, "get_field(mz)");
  EXPECT_EQ(call->to_string(), "get_field(mz)");
  EXPECT_EQ(call->return_field(structs).value(), child);

  // now() takes the query's start; with default properties, one reading for every batch.
  ASSERT_OK_AND_ASSIGN(ExprRef now, parse_expression_text("now()", t.schema, builtins));
  // The start time is passed in as 42 nanoseconds since the epoch, so now() becomes a predictable
  // constant, typed as a nanosecond timestamp in UTC.
  ASSERT_OK_AND_ASSIGN(PhysicalExprRef at_start,
                       create_physical_expr(now, t.schema, ExecutionProps(42)));
  ASSERT_OK_AND_ASSIGN(ColumnarValue v, at_start->evaluate(t.batch));
  EXPECT_EQ(std::get<ScalarValue>(v),
            ScalarValue::from<arrow::TimestampType>(
                42, DataType::timestamp(arrow::TimeUnit::kNanosecond, "+00:00")));
  // Without a start time the value comes from the clock, so it differs from 42, yet it must not
  // move between evaluations: rows in different batches of one query would otherwise see different
  // times.
  ASSERT_OK_AND_ASSIGN(PhysicalExprRef unstarted, create_physical_expr(now, t.schema));
  ASSERT_OK_AND_ASSIGN(ColumnarValue first, unstarted->evaluate(t.batch));
  ASSERT_OK_AND_ASSIGN(ColumnarValue second, unstarted->evaluate(t.batch));
  EXPECT_EQ(std::get<ScalarValue>(first), std::get<ScalarValue>(second));
  EXPECT_NE(std::get<ScalarValue>(first), std::get<ScalarValue>(v));
}

TEST(ScalarFunctionTest, SimpleUdfWithScalarExpansion) {
  int calls = 0;
  // The function body handles arrays only. expand_scalars wraps it so that scalar arguments reach
  // it as arrays, which lets the body read args[0] as an Int64Array in both of the invocations
  // below.
  auto twice =
      make_scalar_udf("twice", {DataType::int64()}, DataType::int64(), Volatility::kImmutable,
                      expand_scalars([&](std::span<const ArrayRef> args) -> Result<ArrayRef> {
                        ++calls;
                        const auto& in = args[0]->as<arrow::Int64Array>();
                        arrow::Int64Builder b;
                        for (int64_t i = 0; i < in.length(); ++i) {
                          // A null input is passed on as a null output; the value slot behind a
                          // null is not read.
                          in.is_null(i) ? b.append_null() : b.append(in.value(i) * 2);
                        }
                        return b.finish();
                      }));
  // The display name just joins the arguments with commas; it does not check their number, so two
  // arguments are accepted for a function declared with one.
  EXPECT_EQ(twice->display_name({col("a"), col("b")}), "twice(a,b)");
  ASSERT_OK_AND_ASSIGN(arrow::Field f, twice->return_field(std::vector{DataType::int64()}));
  EXPECT_EQ(f, arrow::Field("twice", DataType::int64(), true));
  // A function with a fixed signature has no coercion rule of its own. Its arguments are cast to
  // the declared types instead, as the planned call further down shows.
  EXPECT_EQ(twice->coerce_types(std::vector{DataType::int64()}).error().to_string(),
            "This feature is not implemented: Function twice does not implement coerce_types");

  std::vector<ColumnarValue> scalar_args{ScalarValue::int64(4)};
  // With only scalar arguments the result is a scalar again, 8, and not an array of 100 rows,
  // although the row count passed is 100.
  ASSERT_OK_AND_ASSIGN(ColumnarValue s, twice->invoke(scalar_args, 100));
  EXPECT_EQ(std::get<ScalarValue>(s), ScalarValue::int64(8));
  std::vector<ColumnarValue> array_args{ArrayRef(arrow::Int64Array::from({1, std::nullopt}))};
  ASSERT_OK_AND_ASSIGN(ColumnarValue a, twice->invoke(array_args, 2));
  EXPECT_ARRAYS_EQUAL(arrow::Int64Array::from({2, std::nullopt}), std::get<ArrayRef>(a));

  // Registered, it plans by name, with Int32 arguments cast to the declared Int64.
  FunctionRegistry reg;
  reg.register_scalar(twice);
  const Table t = sample();
  // The name is written in capitals to show that function lookup ignores the case of an unquoted
  // name. TRY_CAST yields Int32, so coerce() has to add the outer cast to Int64 seen in the
  // expected text.
  ASSERT_OK_AND_ASSIGN(ExprRef e, parse_filter("TWICE(TRY_CAST(x AS INT)) = 2", t.schema, reg));
  ASSERT_OK_AND_ASSIGN(e, coerce(e, t.schema));
  EXPECT_EQ(e->to_string(), "twice(CAST(TRY_CAST(x AS Int32) AS Int64)) = Int64(2)");
  ASSERT_OK_AND_ASSIGN(PhysicalExprRef p, create_physical_expr(e, t.schema));
  // x = 1 doubles to 2 and matches, 3 doubles to 6 and does not, and the null row stays null.
  auto out = p->evaluate_to_array(t.batch);
  EXPECT_EQ(show_array(out),
            show_array(arrow::BooleanArray::from({true, std::nullopt, false, std::nullopt})))
      << "INT64_MAX does not fit Int32: TRY_CAST gives a null";
}

TEST(BuiltinFunctionTest, EvaluateOverNestedColumns) {
  const auto point = DataType::struct_(
      {arrow::Field("x", DataType::int64(), true), arrow::Field("Tag", DataType::utf8(), true)});
  // The three columns line up by row: row 1 has a null struct and an empty list, row 2 a struct
  // with a null Tag, a null list and a null string. A null parent, a null child and an empty list
  // can thus be told apart in the results.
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
  // An unquoted P finds column p, while the quoted 'Tag' keeps its case. For the list functions an
  // empty list gives false but a null list gives null. regexp_match returns only the captured
  // groups when the pattern has some, so 'b([0-9])([0-9])' on "a1b22" gives ["2", "2"], and a
  // string without a match gives null.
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
      {"l = []", DataType::boolean(), "[false, true, null]"},
      {"l = [1, 2]", DataType::boolean(), "[true, false, null]"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.expr);
    // The text is converted directly and not through parse_filter, because several rows yield
    // integers, strings or lists, which are not filters.
    ASSERT_OK_AND_ASSIGN(ExprRef e,
                         SqlToExpr(df, &registry).convert(sql::parse_expression(r.expr).value()));
    ASSERT_OK_AND_ASSIGN(e, coerce(e, df));
    // The logical type is checked before planning, and the wanted array is later built with that
    // same type, so a plan whose output type departs from the logical one fails the comparison.
    ASSERT_OK_AND_ASSIGN(DataType t, data_type(*e, df));
    EXPECT_EQ(t, r.type);
    ASSERT_OK_AND_ASSIGN(PhysicalExprRef pe, create_physical_expr(e, df));
    ASSERT_OK_AND_ASSIGN(ArrayRef out, pe->evaluate_to_array(batch));
    ASSERT_OK_AND_ASSIGN(ArrayRef want, arrow::testing::array_from_json(r.type, r.json));
    EXPECT_ARRAYS_EQUAL(want, out);
  }
  // This one runs over sample() and not the nested batch: a constant comparison spread over its
  // four rows.
  EXPECT_EQ(show("now() > CAST('2020-01-01' AS TIMESTAMP)"), "[true, true, true, true]");
}

// An integer or float literal is looked for in a list of another number type by its value:
// 5 is in an Int32 list holding 5; a value that type cannot hold exactly is in none.
TEST(BuiltinFunctionTest, ArrayHasFindsNumbersInListsOfAnotherNumberType) {
  struct Row {
    DataType item;
    std::string lists;  // two rows
    std::string expr;
    std::string want;
  };
  // The false cases catch conversions that lose the value. 1099511627781 is 2^40 + 5 and would
  // wrap to 5 in Int32, -1 would wrap to 255 in UInt8, and 5.5 would truncate to 5. In
  // array_has_all, 100000 does not fit Int16 and must make the answer false; dropping it from the
  // list would leave [5] and wrongly match row 0.
  const std::vector<Row> rows = {
      {DataType::int32(), "[[1, 5], [2]]", "array_has(l, 5)", "[true, false]"},
      {DataType::int32(), "[[1, 5], [2]]", "array_has(l, 5.0)", "[true, false]"},
      {DataType::int32(), "[[1, 5], [2]]", "array_has(l, 5.5)", "[false, false]"},
      {DataType::int32(), "[[1, 5], [2]]", "array_has(l, 1099511627781)", "[false, false]"},
      {DataType::int32(), "[[1, 5], [2]]", "array_has(l, -1)", "[false, false]"},
      {DataType::uint8(), "[[255, 5], [2]]", "array_has(l, 255)", "[true, false]"},
      {DataType::uint8(), "[[255, 5], [2]]", "array_has(l, -1)", "[false, false]"},
      {DataType::int16(), "[[1, 5], [2]]", "array_has_any(l, [7, 2])", "[false, true]"},
      {DataType::int16(), "[[1, 5], [2]]", "array_has_all(l, [5, 1])", "[true, false]"},
      {DataType::int16(), "[[1, 5], [2]]", "array_has_all(l, [5, 100000])", "[false, false]"},
      {DataType::float32(), "[[0.5, 2.0], [3.0]]", "array_has(l, 0.5)", "[true, false]"},
      {DataType::float32(), "[[0.5, 2.0], [3.0]]", "array_has(l, 2)", "[true, false]"},
      {DataType::utf8(), R"([["5"], ["x"]])", "array_has(l, '5')", "[true, false]"},
  };
  const auto registry = FunctionRegistry::with_builtins();
  for (const auto& r : rows) {
    // The same expression text appears with several item types, so the trace names the type as
    // well.
    SCOPED_TRACE(r.expr + " over " + r.item.to_string());
    ASSERT_OK_AND_ASSIGN(ArrayRef l, arrow::testing::array_from_json(DataType::list(r.item), r.lists));
    auto schema = arrow::Schema::make({arrow::Field("l", l->type(), true)});
    ASSERT_OK_AND_ASSIGN(auto batch, arrow::RecordBatch::make(schema, {l}));
    const DFSchema df(*schema);
    ASSERT_OK_AND_ASSIGN(ExprRef e,
                         SqlToExpr(df, &registry).convert(sql::parse_expression(r.expr).value()));
    ASSERT_OK_AND_ASSIGN(e, coerce(e, df));
    ASSERT_OK_AND_ASSIGN(PhysicalExprRef pe, create_physical_expr(e, df));
    ASSERT_OK_AND_ASSIGN(ArrayRef out, pe->evaluate_to_array(batch));
    ASSERT_OK_AND_ASSIGN(ArrayRef want, arrow::testing::array_from_json(DataType::boolean(), r.want));
    EXPECT_ARRAYS_EQUAL(want, out);
  }
}

TEST(AggregateTest, AccumulatorsStartFromTypedNull) {
  struct Row {
    // Points at the shared object that min_udaf() and its siblings return by reference; the return
    // type check below tells count apart by comparing this address.
    const AggregateUDF* f;
    std::vector<std::string> batches;
    std::string want;
  };
  // With no batches at all min is NULL. A batch holding only nulls must leave the running value
  // alone, so min still ends at -2, and count adds up the non-null values over its three batches:
  // 1 + 0 + 2 = 3.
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
    // min and max return the type of their input, whereas count returns Int64 whatever it counts.
    EXPECT_EQ(t, r.f == &count_udaf() ? DataType::int64() : DataType::int32());
  }
  // Strings and merged partial states.
  ASSERT_OK_AND_ASSIGN(auto a, max_udaf().create_accumulator(DataType::utf8()));
  // The maximum after this batch is "b"; merging "c" raises it, and merging a null, the state of a
  // partition that saw no values, must not clear it.
  ASSERT_OK(a->update(arrow::StringArray::from({"b", "ab"})));
  ASSERT_OK(a->merge(ScalarValue::utf8("c")));
  ASSERT_OK(a->merge(ScalarValue::utf8(std::nullopt)));
  EXPECT_EQ(a->evaluate().value(), ScalarValue::utf8("c"));
  EXPECT_EQ(&count_udaf(), &aggregate_udf(AggregateKind::kCount));
  // Counting rows is counting a constant that is never null, so rows full of nulls are counted
  // too.
  EXPECT_EQ(count_all()->to_string(), "count(Int32(1))");
  EXPECT_FALSE(min_udaf().coerce_types(std::vector{DataType::list(DataType::int32())}));
}

TEST(AggregateTest, CoercedArgumentFieldsKeepNameAndNullability) {
  const arrow::Field dict("arg_0", DataType::dictionary(DataType::int32(), DataType::utf8()), true,
                          {{"k", "v"}});
  // A dictionary is only an encoding of its values, so max works on the plain Utf8 inside it. The
  // type is the only thing that changes: name, nullability and metadata carry over.
  ASSERT_OK_AND_ASSIGN(auto fields, coerce_aggregate_fields(max_udaf(), std::vector{dict}));
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0], arrow::Field("arg_0", DataType::utf8(), true, {{"k", "v"}}));
  const arrow::Field one("arg_0", DataType::int32(), false);
  ASSERT_OK_AND_ASSIGN(fields, coerce_aggregate_fields(count_udaf(), std::vector{one}));
  // count accepts the type as it is, so the field comes back equal to the one passed in.
  EXPECT_EQ(fields[0], one);
  auto nested = coerce_aggregate_fields(
      min_udaf(), std::vector{arrow::Field("arg_0", DataType::list(DataType::int32()), true)});
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().kind(), QueryErrorKind::kPlan);
  // min takes exactly one argument, so two fields are refused even though each would be fine
  // alone.
  EXPECT_FALSE(coerce_aggregate_fields(min_udaf(), std::vector{one, one}));
}

// A constant on the left of IN with columns in the list compares row by row.
TEST(PhysicalExprTest, ConstantInListOfColumns) {
  struct Row {
    std::string expr;
    std::vector<std::optional<bool>> want;
  };
  // A match wins over a null: `1 IN (1, x)` is true even in row 1, where x is null. Without a
  // match a null makes the answer null: `1 IN (x, 3)` in row 1 compares 1 with null and with 3.
  // NOT IN negates this and leaves the nulls, so `3 NOT IN (x, 1)` is true, null, false, true.
  const std::vector<Row> rows = {
      {"1 IN (x)", {true, std::nullopt, false, false}},
      {"1 IN (x, 3)", {true, std::nullopt, false, false}},
      {"3 IN (x, 1)", {false, std::nullopt, true, false}},
      {"'a1' IN (s, 'b')", {true, false, std::nullopt, false}},
      {"NULL IN (x)", {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"3 NOT IN (x, 1)", {true, std::nullopt, false, true}},
      {"1 IN (1, x)", {true, true, true, true}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(show(r.expr), arrow::BooleanArray::from(r.want)->to_string_full()) << r.expr;
  }
}

// A bare NULL filter selects nothing; it is not an error.
TEST(PhysicalExprTest, NullFilterSelectsNothing) {
  static const auto registry = FunctionRegistry::with_builtins();
  const Table t = sample();
  // Covers a null without a type, a null already typed as boolean, and a null that is an operand
  // of AND. The first must end up accepted as a filter, unlike the Int64 column that selected_rows
  // refuses in ErrorsAtEvaluation.
  for (std::string_view text : {"NULL", "CAST(NULL AS BOOLEAN)", "NULL AND x > 0"}) {
    auto e = parse_filter(text, t.schema, registry);
    ASSERT_TRUE(e.has_value()) << text;
    auto c = coerce(*e, t.schema);
    ASSERT_TRUE(c.has_value()) << text;
    auto p = create_physical_expr(*c, t.schema);
    ASSERT_TRUE(p.has_value()) << text;
    // selected_rows keeps the rows whose predicate is true, so a null counts like false and the
    // list of row numbers comes back empty.
    auto rows = selected_rows(**p, t.batch);
    ASSERT_TRUE(rows.has_value()) << text << ": " << rows.error().to_string();
    EXPECT_TRUE(rows->empty()) << text;
  }
}

// The escape of LIKE is one character, however many bytes it takes in UTF-8.
TEST(PhysicalExprTest, LikeEscapeOutsideAscii) {
  static const auto registry = FunctionRegistry::with_builtins();
  auto schema = arrow::Schema::make({arrow::Field("s", DataType::utf8(), true)});
  auto batch = arrow::RecordBatch::make(
      schema, {arrow::StringArray::from({"50%", "50x", "é%", "ü", std::nullopt})});
  const DFSchema df(*schema);
  struct Row {
    std::string filter;
    // Row numbers in the batch, not booleans; row 4 is null and appears in no list, not even for
    // NOT LIKE.
    std::vector<int64_t> want;
  };
  // With é as the escape, 'é%' stands for a plain percent sign and 'éé' for a plain é, so 'éé%'
  // matches whatever starts with é. The pattern '__' wants two characters: "é%" qualifies, while
  // "ü" is one character in two bytes and would match only if bytes were counted.
  const std::vector<Row> rows = {
      {"s LIKE '50é%' ESCAPE 'é'", {0}},
      {"s LIKE 'éé%' ESCAPE 'é'", {2}},
      {"s NOT LIKE '50é%' ESCAPE 'é'", {1, 2, 3}},
      {"s LIKE '%é_' ESCAPE '€'", {2}},
      {"s LIKE '%€%' ESCAPE '€'", {0, 2}},
      {"s LIKE '__' ESCAPE '😀'", {2}},
  };
  for (const auto& r : rows) {
    auto e = parse_filter(r.filter, df, registry);
    ASSERT_TRUE(e.has_value()) << r.filter << ": " << e.error().to_string();
    auto c = coerce(*e, df).value();
    // Plans and filters an already coerced expression, so the original and the one read back from
    // SQL are judged in the same way.
    auto rows_of = [&](const ExprRef& x) {
      auto p = create_physical_expr(x, df).value();
      return selected_rows(*p, *batch).value();
    };
    EXPECT_EQ(rows_of(c), r.want) << r.filter;
    // Written back as SQL, the escape reads back as the same character.
    auto sql = expr_to_sql(*c);
    ASSERT_TRUE(sql.has_value()) << r.filter;
    auto again = parse_filter(*sql, df, registry);
    ASSERT_TRUE(again.has_value()) << *sql << ": " << again.error().to_string();
    // Compares the expression trees by value, after coercing the second one as well, since `c` was
    // coerced before it was written out. The row check that follows confirms that both also select
    // the same rows.
    EXPECT_EQ(*coerce(*again, df).value(), *c) << *sql;
    EXPECT_EQ(rows_of(coerce(*again, df).value()), r.want) << *sql;
  }
}

// IN over a literal list is a hash lookup; it must agree with comparing item by item (the same
// list behind casts, which are not literals), nulls, -0 and NaN included.
TEST(PhysicalExprTest, LiteralInListMatchesItemByItem) {
  // A fixed seed keeps the data and the lists the same on every run, so a failing round can be
  // repeated.
  std::mt19937_64 rng(7);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The pool is small so that lists and rows often share values. It holds both zeros and a NaN,
  // where hashing the bits and comparing the numbers could disagree.
  const std::vector<std::optional<double>> float_pool = {0.0, -0.0, 1.5, -2.0, nan, 3.0,
                                                         std::nullopt};
  arrow::Float64Builder fb;
  arrow::Int64Builder ib;
  arrow::StringBuilder sb;
  for (int r = 0; r < 300; ++r) {
    const auto& f = float_pool[rng() % float_pool.size()];
    f ? fb.append(*f) : fb.append_null();
    if (rng() % 7 == 0) {
      ib.append_null();
      sb.append_null();
    } else {
      // The cast comes before the subtraction because rng() is unsigned: 5 - 20 would wrap to a
      // huge number instead of giving -15. Values run from -20 to 19, and the string column holds
      // the same number in decimal.
      const int64_t v = static_cast<int64_t>(rng() % 40) - 20;
      ib.append(v);
      sb.append(std::to_string(v));
    }
  }
  auto schema = arrow::Schema::make({arrow::Field("f", DataType::float64(), true),
                                     arrow::Field("i", DataType::int64(), true),
                                     arrow::Field("s", DataType::utf8(), true)});
  auto batch =
      arrow::RecordBatch::make(schema, {fb.finish().value(), ib.finish().value(), sb.finish().value()});
  const DFSchema df(*schema);
  for (int round = 0; round < 60; ++round) {
    // Cycles through f, i and s in schema order, which gives each column 20 of the 60 rounds; the
    // branches below must build items of that column's type.
    const int column = round % 3;
    std::vector<ExprRef> items;
    // Between 1 and 12 items, so the list is never empty; repeated values and several nulls can
    // occur in one list.
    const size_t n = 1 + rng() % 12;
    for (size_t k = 0; k < n; ++k) {
      const bool null = rng() % 9 == 0;
      if (column == 0) {
        const auto& f = float_pool[rng() % float_pool.size()];
        items.push_back(lit(ScalarValue::float64(null ? std::nullopt : f)));
      } else if (column == 1) {
        items.push_back(lit(ScalarValue::int64(
            null ? std::nullopt : std::optional<int64_t>(static_cast<int64_t>(rng() % 40) - 20))));
      } else {
        items.push_back(lit(ScalarValue::utf8(
            null ? std::nullopt
                 : std::optional<std::string>(std::to_string(static_cast<int>(rng() % 40) - 20)))));
      }
    }
    const bool negated = rng() % 2 == 0;
    const ExprRef x = col(schema->field(column).name());
    const DataType type = schema->field(column).type();
    std::vector<ExprRef> cast_items;
    // Casting to the type the item already has leaves its value alone but hides the literal from
    // the planner, which then has to compare item by item.
    for (const auto& it : items) cast_items.push_back(cast(it, type));
    // Neither list goes through coerce(): the items were built with the column's own type, so
    // planning accepts them directly.
    auto hashed = create_physical_expr(in_list(x, items, negated), df).value();
    auto plain = create_physical_expr(in_list(x, cast_items, negated), df).value();
    auto a = hashed->evaluate_to_array(*batch);
    auto b = plain->evaluate_to_array(*batch);
    ASSERT_TRUE(a.has_value() && b.has_value());
    // Compares nulls as well as values, so a lookup that answers false where the comparison
    // answers null is caught; the message prints the list that failed.
    ASSERT_TRUE(arrow::array_equals(*a, *b)) << in_list(x, items, negated)->to_string();
  }
}

}  // namespace
}  // namespace query
