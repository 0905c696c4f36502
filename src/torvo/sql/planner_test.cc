/*
 * Drives filter and expression texts through the planner's stages and checks what comes out: the
 * printed logical expression after parsing, the simplified one after optimization, and the rows a
 * physical expression selects from a small Arrow batch. Most tests are tables of text and expected
 * result, run in a loop with the text attached to a failing check. Printed expressions show the
 * type of a literal, as in `Int32(5)`, so comparing strings also checks literal conversion. The
 * later tests go on to row numbers, since a wrong literal type can look harmless in print and
 * still select other rows. Stages run in a fixed order: parse, optimize where the test needs it,
 * then the physical expression.
 */
#include "torvo/sql/planner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/arrow/json_array.h"
#include "platform/arrow/record_batch.h"
#include "platform/base/comma_locale_test_util.h"
#include "platform/jsonb/jsonb.h"
#include "platform/query/physical/expr.h"

namespace torvo::sql {
namespace {

using arrow::DataType;
using arrow::Field;
using query::ScalarValue;
using ::testing::HasSubstr;

// The columns are picked for their differences: `x` and `y` have different integer widths, so a
// literal shows which column it met; `name` and `Name` differ only in letter case, with `name`
// first; `my col` needs backquotes; `s` gives nested fields, one of them in upper case. Reordering
// or inserting columns changes both the case-insensitive matches and the "Valid fields are ..."
// messages that tests compare.
arrow::SchemaRef test_schema() {
  return arrow::Schema::make({
      Field("x", DataType::int32(), true),
      Field("y", DataType::int8(), true),
      Field("rt", DataType::float32(), true),
      Field("name", DataType::utf8(), true),
      Field("s", DataType::struct_({Field("a", DataType::int16(), true),
                                    Field("B", DataType::utf8(), true)}),
            true),
      Field("ts", DataType::timestamp(arrow::TimeUnit::kMicrosecond), true),
      Field("doc", DataType::large_binary(), true),
      Field("my col", DataType::int64(), true),
      Field("Name", DataType::utf8(), true),
  });
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns a string. An expression that planned by mistake is printed in the failure
// message, and the caller's own check still runs.
std::string error_of(const Result<ExprRef>& r) {
  EXPECT_FALSE(r.has_value()) << (r ? (*r)->to_string() : "");
  return r ? "" : r.error().to_string();
}

// The success counterpart of `error_of`. Tests that compare two calls of it with each other rely
// on the EXPECT here: two texts that both failed to parse would compare equal, but the test has
// then already failed.
std::string filter_text(const FilterPlanner& p, std::string_view f) {
  auto r = p.parse_filter(f);
  EXPECT_TRUE(r.has_value()) << f << ": " << (r ? "" : r.error().to_string());
  return r ? (*r)->to_string() : "";
}

TEST(ResolveColumnName, ExactThenFirstAsciiCaseInsensitiveThenText) {
  auto one = arrow::Schema({Field("rt", DataType::int32(), true)});
  EXPECT_EQ(resolve_column_name(one, "RT"), "rt");
  // Both fields equal `RT` when case is ignored, so schema order decides and the earlier `Rt` is
  // taken.
  auto two = arrow::Schema({Field("Rt", DataType::int32(), true), Field("rt", DataType::int32(), true)});
  EXPECT_EQ(resolve_column_name(two, "RT"), "Rt");
  // The exact match stands second, which shows that the whole schema is searched for one before a
  // case-insensitive match earlier in it may win.
  auto exact = arrow::Schema({Field("Rt", DataType::int32(), true), Field("RT", DataType::int32(), true)});
  EXPECT_EQ(resolve_column_name(exact, "RT"), "RT");
  // A name without a match comes back unchanged instead of failing; the unknown column is reported
  // later, when the expression is optimized.
  auto none = arrow::Schema({Field("b", DataType::int32(), true), Field("c", DataType::int32(), true)});
  EXPECT_EQ(resolve_column_name(none, "RT"), "RT");
}

TEST(FilterPlanner, LiteralsTakeTheColumnType) {
  FilterPlanner p(test_schema());
  // The pairs cover where conversion reaches and where it stops. In `x = 1 + 2` the sum faces a
  // column and its parts become Int32, while the mirrored `1 + 2 = x` keeps Int64. In `y - 3 < 0`
  // no literal faces the bare column in the comparison, so both stay Int64. Float32 has 24
  // significant bits, so 16777217 (2^24 + 1) becomes 16777216, and 1e300 becomes infinity instead
  // of an error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x = 5", "x = Int32(5)"},
      {"5 = x", "Int32(5) = x"},
      {"x = 1 + 2", "x = Int32(1) + Int32(2)"},
      {"1 + 2 = x", "Int64(1) + Int64(2) = x"},
      {"rt >= 10", "rt >= Float32(10)"},
      {"rt >= 10.5", "rt >= Float32(10.5)"},
      // Rounded to the nearest Float32: the value the column holds for 10.1.
      {"rt >= 10.1", "rt >= Float32(10.1)"},
      {"rt = 1e300", "rt = Float32(inf)"},
      {"rt = 16777217", "rt = Float32(16777216)"},
      // Division keeps its integer meaning; a tree holding a column is left to the engine.
      {"rt > 7 / 2", "rt > Int64(7) / Int64(2)"},
      {"rt > x / 2", "rt > x / Int64(2)"},
      {"x BETWEEN 1 AND y", "x BETWEEN Int32(1) AND y"},
      {"x IN (1, 2)", "x IN ([Int32(1), Int32(2)])"},
      // The same rules at every depth: under NOT, IS tests, CASE and function arguments.
      {"NOT (x = 5)", "NOT x = Int32(5)"},
      {"x = 5 AND NOT (y = 2)", "x = Int32(5) AND NOT y = Int8(2)"},
      {"NOT (x IN (1, 2))", "NOT x IN ([Int32(1), Int32(2)])"},
      {"NOT (x BETWEEN 1 AND 2)", "NOT x BETWEEN Int32(1) AND Int32(2)"},
      {"(x = 5) IS TRUE", "(x = Int32(5)) IS TRUE"},
      {"(x = 5) = (y = 2)", "x = Int32(5) = (y = Int8(2))"},
      {"array_has(l, x = 5)", "array_has(l,x = Int32(5))"},
      // Arithmetic inside a comparison keeps the engine's widening.
      {"y - 3 < 0", "y - Int64(3) < Int64(0)"},
      {"`my col` = -9223372036854775808", "my col = Int64(-9223372036854775808)"},
      {"x = NULL", "x = Null(NULL)"},
      {"s.a = 1", "get_field(s,Utf8(\"a\")) = Int16(1)"},
  };
  for (const auto& [filter, want] : cases) EXPECT_EQ(filter_text(p, filter), want) << filter;
}

// A planner handed the schema already converted plans every text as one that converts it on
// each parse: the same expressions, the same failures.
TEST(FilterPlanner, AConvertedSchemaPlansAsConvertingEachTime) {
  const auto schema = test_schema();
  // Conversion can fail, so the result is checked before it is dereferenced and moved into the
  // shared schema below.
  auto converted = Schema::try_from_arrow(*schema);
  ASSERT_TRUE(converted.has_value()) << converted.error().to_string();
  const FilterPlanner fresh(schema);
  const FilterPlanner reused(schema, std::make_shared<const Schema>(std::move(*converted)));
  // Turns a failure into text as well, so that one equality check covers both outcomes and two
  // planners that fail must fail with the same message.
  auto text = [](const Result<ExprRef>& r) {
    return r ? (*r)->to_string() : "error: " + r.error().to_string();
  };
  // The texts mix successes with several kinds of failure: a literal out of range (`y = 300`), one
  // of another kind (`name = 5`) and an incomplete condition (`x = `). `nope = 1` names no field,
  // so it has no column type to take from either schema.
  for (std::string_view f :
       {"x = 5", "rt >= 10.5", "rt >= 10.1", "s.a = 1", "x IN (1, 2)", "y = 300", "name = 5",
        "ts > '2024-01-01'", "regexp_match(name, 'a')", "nope = 1", "x = "}) {
    EXPECT_EQ(text(reused.parse_filter(f)), text(fresh.parse_filter(f))) << f;
    // The same text goes through `parse_expr` too, because that path differs: it does not wrap
    // resolution errors and leaves `regexp_match` as it is.
    EXPECT_EQ(text(reused.parse_expr(f)), text(fresh.parse_expr(f))) << f;
  }
  // Equality alone would also hold if both planners went wrong in the same way. These two fixed
  // results tie the reused schema to a known conversion and a known refusal.
  EXPECT_EQ(text(reused.parse_filter("y = 3")), "y = Int8(3)");
  EXPECT_THAT(text(reused.parse_filter("y = 300")), HasSubstr("could not convert to literal"));
}

TEST(FilterPlanner, LexicalRulesOfTheDialect) {
  FilterPlanner p(test_schema());
  EXPECT_EQ(filter_text(p, "x == 1"), filter_text(p, "x = 1"));
  // Double quotes delimit a string here, as single quotes do; a column name with a space needs
  // backquotes, as the next check shows.
  EXPECT_EQ(filter_text(p, "\"abc\" = name"), filter_text(p, "'abc' = name"));
  EXPECT_EQ(filter_text(p, "`my col` > 3"), "my col > Int64(3)");
  EXPECT_EQ(filter_text(p, "name = 'it''s'"), "name = Utf8(\"it's\")");
  EXPECT_EQ(filter_text(p, "NAME = 'a'"), "name = Utf8(\"a\")");  // first case-insensitive match
  EXPECT_EQ(filter_text(p, "Name = 'a'"), "Name = Utf8(\"a\")");  // an exact match wins
  EXPECT_EQ(filter_text(p, "`Name` = 'a'"), "Name = Utf8(\"a\")");
  // Parentheses leave no node behind, so the literal still meets the bare column and takes its
  // Int32 type.
  EXPECT_EQ(filter_text(p, "((x)) > 1"), "x > Int32(1)");
  EXPECT_EQ(filter_text(p, "s.B = 'q'"), "get_field(s,Utf8(\"B\")) = Utf8(\"q\")");
}

TEST(FilterPlanner, TrailingTextIsRefused) {
  FilterPlanner p(test_schema());
  // Error messages show that the filter is set behind `SELECT 1 FROM t WHERE`, where LIMIT, ORDER
  // BY, GROUP BY or UNION would be legal SQL. The planner therefore has to check that the
  // condition reaches the end of the text. `x = 1) OR (y = 2` would even balance if the text were
  // merely put in parentheses.
  for (const char* bad : {"x = 1 garbage", "x = 1) OR (y = 2", "x = 1 AMD y = 2", "x = 1 LIMIT 5",
                          "x = 1; something", "x = 1 ORDER BY y", "x = 1 GROUP BY y",
                          "x = 1; DROP TABLE t", "x = 1 UNION SELECT 2", "x = 1;;"}) {
    EXPECT_THAT(error_of(p.parse_filter(bad)), HasSubstr(std::string("Filter is not valid: ") + bad))
        << bad;
  }
  // A single closing semicolon is tolerated, also with spaces and a comment after it; the list
  // above shows that a second semicolon is refused.
  EXPECT_EQ(filter_text(p, "x = 1;"), "x = Int32(1)");
  EXPECT_EQ(filter_text(p, "x = 1 ; -- done"), "x = Int32(1)");
}

// Whole numbers at the edges of 64 bits against unsigned and other columns: a number that reads
// as a signed 64-bit integer or, past that, as an unsigned one keeps every digit and becomes a
// value of the column's type where it fits; one past 2^64 - 1 reads as a double, which no
// integer column converts from, and is refused by name (never wrapped into another value).
// The lists and the bounds of BETWEEN convert the same way.
TEST(FilterPlanner, WholeNumbersAtTheEdgesOf64Bits) {
  // One column for each way a large whole number can end: unsigned 64 bits that hold it, unsigned
  // 32 bits and signed 64 bits that may not, and a double that accepts it.
  FilterPlanner p(arrow::Schema::make({Field("_rowid", DataType::uint64(), true),
                                       Field("u32", DataType::uint32(), true),
                                       Field("i64", DataType::int64(), true),
                                       Field("f64", DataType::float64(), true)}));
  struct Case {
    std::string filter;
    std::string planned;  // empty: refused with `error`
    std::string error;
  };
  // The values step over the two limits. 9223372036854775807 (2^63 - 1) is the last that reads as
  // Int64, 9223372036854775808 reads as UInt64, and so does 18446744073709551615 (2^64 - 1). One
  // more reads as Float64, which is why that refusal names a Float64 literal. A refusal quotes the
  // literal as it was read, before conversion, so a change in number reading shows up in these
  // messages.
  const std::vector<Case> cases = {
      {"_rowid = 0", "_rowid = UInt64(0)", ""},
      {"_rowid = 9223372036854775807", "_rowid = UInt64(9223372036854775807)", ""},
      {"_rowid = 9223372036854775808", "_rowid = UInt64(9223372036854775808)", ""},
      {"_rowid = 9223372036854775809", "_rowid = UInt64(9223372036854775809)", ""},
      {"_rowid = 18446744073709551615", "_rowid = UInt64(18446744073709551615)", ""},
      {"18446744073709551614 < _rowid", "UInt64(18446744073709551614) < _rowid", ""},
      {"_rowid IN (18446744073709551615, 1)",
       "_rowid IN ([UInt64(18446744073709551615), UInt64(1)])", ""},
      {"_rowid BETWEEN 9223372036854775808 AND 18446744073709551615",
       "_rowid BETWEEN UInt64(9223372036854775808) AND UInt64(18446744073709551615)", ""},
      {"_rowid = 18446744073709551616", "",
       "Received literal Float64(1.8446744073709552e+19) and could not convert to literal of "
       "type 'UInt64'"},
      {"_rowid = -1", "",
       "Received literal Int64(-1) and could not convert to literal of type 'UInt64'"},
      {"u32 = 4294967295", "u32 = UInt32(4294967295)", ""},
      {"u32 = 9223372036854775808", "",
       "Received literal UInt64(9223372036854775808) and could not convert to literal of type "
       "'UInt32'"},
      {"i64 = 9223372036854775808", "",
       "Received literal UInt64(9223372036854775808) and could not convert to literal of type "
       "'Int64'"},
      {"f64 = 9223372036854775808", "f64 = Float64(9.223372036854776e+18)", ""},
  };
  for (const Case& c : cases) {
    // Names the filter in failures raised inside `error_of` and `filter_text`, where the check
    // itself does not know which case is running.
    SCOPED_TRACE(c.filter);
    if (c.planned.empty()) {
      EXPECT_THAT(error_of(p.parse_filter(c.filter)), HasSubstr(c.error));
    } else {
      EXPECT_EQ(filter_text(p, c.filter), c.planned);
    }
  }
}

TEST(FilterPlanner, BadFiltersNameTheirFault) {
  FilterPlanner p(test_schema());
  struct Case {
    std::string filter;
    std::string message;
  };
  // The cases come from different stages: tokenizing, parsing, translating the syntax tree, and
  // fitting literals to columns. Several expected texts stop at an opening parenthesis, so the
  // parser's own detail behind it is not pinned. Subqueries are refused wherever they stand, and
  // the message quotes the smallest unsupported part: `(SELECT 1)` for `x = (SELECT 1)`, but the
  // whole `x IN (SELECT 1)` for the IN form.
  const std::vector<Case> cases = {
      {"", "Error parsing statement: SELECT 1 FROM t WHERE  ("},
      {"name = 'abc", "Error tokenizing statement: SELECT 1 FROM t WHERE name = 'abc ("},
      {"x = ", "Error parsing statement: SELECT 1 FROM t WHERE x =  ("},
      {"y = 300",
       "Error resolving filter expression y = 300: Invalid user input: Received literal "
       "Int64(300) and could not convert to literal of type 'Int8'"},
      {"name = 5", "could not convert to literal of type 'Utf8'"},
      {"ts > '2024-01-01'", "Received literal Utf8(\"2024-01-01\") and could not convert"},
      {"x IN (SELECT 1)", "Expression 'x IN (SELECT 1)' is not supported SQL in torvo"},
      {"EXISTS (SELECT 1)", "Expression 'EXISTS (SELECT 1)' is not supported SQL in torvo"},
      {"x = (SELECT 1)", "Expression '(SELECT 1)' is not supported SQL in torvo"},
      {"x IS DISTINCT FROM y", "Expression 'x IS DISTINCT FROM y' is not supported SQL in torvo"},
      {"x XOR y", "Operator XOR is not supported"},
      {"+5 = x", "Unary operator 'Plus' is not supported"},
      {"name LIKE 'a' ESCAPE 5",
       "Invalid escape character in LIKE expression. Expected a single character wrapped with "
       "single quotes, got 5"},
      {"CAST(doc AS JSONB) IS NULL", "CAST to JSONB only supports string literals"},
      {"CAST(x AS VARCHAR) = 'a'",
       "Unsupported data type: Varchar. Supported types: [\"int [unsigned]\", "
       "\"tinyint [unsigned]\", \"smallint [unsigned]\", \"bigint [unsigned]\", \"float\", "
       "\"double\", \"string\", \"binary\", \"date\", \"timestamp(precision)\", "
       "\"datetime(precision)\", \"decimal(precision,scale)\"]"},
      {"CAST(ts AS TIMESTAMP(4)) IS NULL", "Unsupported datetime resolution: Some(4)"},
      {"CAST(ts AS TIMESTAMP WITHOUT TIME ZONE) IS NULL", "Timezone not supported in timestamp"},
      {"CAST(x AS DECIMAL(10)) = 1", "Must provide precision and scale for decimal: Precision(10)"},
      {"no_such_fn(x) = 1", "Error parsing function: "},
      {"x IN ([1, 2.5])",
       "Array expressions must have a consistent datatype. Expected: Int64, got: Float64"},
      {"x IN ([a])", "Expected a literal value in array, instead got a at position 0"},
      {"s['a'][1:2] = 1", "Slice subscript is not supported"},
      {"1x = 1", ""},
      // A statement where a condition belongs never runs: a leading keyword reads as a column
      // name and the rest is trailing text.
      {"DROP TABLE t", "Filter is not valid: DROP TABLE t"},
      {"DELETE FROM t", "Filter is not valid: DELETE FROM t"},
      {"SELECT * FROM t", "Error parsing statement: SELECT 1 FROM t WHERE SELECT * FROM t ("},
      {"x = 1 OR (SELECT count(*) FROM t) > 0",
       "Expression '(SELECT count(*) FROM t)' is not supported SQL in torvo"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(error_of(p.parse_filter(c.filter)), HasSubstr(c.message)) << c.filter;
  }
}

TEST(FilterPlanner, UnknownColumnFailsWhenPlanned) {
  FilterPlanner p(test_schema());
  auto parsed = p.parse_filter("nope > 1");
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  // Parsing accepts the unknown name, because a literal beside it has no column type to take and
  // simply stays as read. The schema check happens in `optimize_expr`, so a caller that stops
  // after parsing has not had its column names checked.
  auto optimized = p.optimize_expr(*parsed);
  ASSERT_FALSE(optimized);
  EXPECT_EQ(optimized.error().kind(), TorvoErrorKind::kSchema);
  EXPECT_THAT(optimized.error().to_string(),
              HasSubstr("Schema error: No field named nope. Valid fields are x, y, rt, name"));
}

// A column the table lacks is refused also where the simplifier would fold its reference away,
// with the error an unfoldable reference gets; known columns in the same shapes still plan.
TEST(FilterPlanner, UnknownColumnFailsWhereSimplificationWouldFoldIt) {
  FilterPlanner p(test_schema());
  // Folding alone would turn these into constants: `TRUE OR anything` is true and `FALSE AND
  // anything` is false. Names must therefore be checked before simplification, or a misspelt
  // column would silently select all rows or none. The longer case hides the name between two
  // other foldable parts, and the last one hides it in a nested field.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"TRUE OR nope IS NULL", "Schema error: No field named nope. Valid fields are x, y, rt, name"},
      {"FALSE AND nope > 1", "No field named nope"},
      {"nope IS NULL OR TRUE", "No field named nope"},
      {"(FALSE AND x > 1) AND (nope IS NOT NULL) OR NOT (FALSE AND y < 2)", "No field named nope"},
      {"TRUE OR s.nope IS NULL", "nope"},
  };
  for (const auto& [filter, message] : refused) {
    // The refusal may come from either stage, since a nested field can already be looked up while
    // literals are resolved. The test fixes the message and leaves the stage open.
    auto parsed = p.parse_filter(filter);
    if (!parsed) {
      EXPECT_THAT(parsed.error().to_string(), HasSubstr(message)) << filter;
      continue;
    }
    auto optimized = p.optimize_expr(*parsed);
    ASSERT_FALSE(optimized) << filter << " planned as " << (*optimized)->to_string();
    EXPECT_THAT(optimized.error().to_string(), HasSubstr(message)) << filter;
  }
  for (const std::string filter : {"TRUE OR x IS NULL", "TRUE OR s.a IS NULL", "FALSE AND name > 'a'"}) {
    auto optimized = p.optimize_expr(*p.parse_filter(filter));
    ASSERT_TRUE(optimized) << filter << ": " << optimized.error().to_string();
    // The same shapes with known columns must still fold, so the name check may not switch
    // simplification off. The constant follows from the leading word: an OR with TRUE is true, an
    // AND with FALSE is false.
    EXPECT_EQ((*optimized)->to_string(), filter.starts_with("TRUE") ? "Boolean(true)" : "Boolean(false)")
        << filter;
  }
}

TEST(FilterPlanner, DeepNestingHitsTheRecursionLimit) {
  FilterPlanner p(test_schema());
  // Sixty levels pass the parser's depth limit, so deep input ends as an ordinary parse error
  // instead of using up the stack. Shallow nesting such as `((x)) > 1` is unaffected.
  const std::string deep = std::string(60, '(') + "x = 1" + std::string(60, ')');
  EXPECT_THAT(error_of(p.parse_filter(deep)), HasSubstr("Error parsing statement: "));
  EXPECT_THAT(error_of(p.parse_filter(deep)), HasSubstr("recursion limit exceeded"));
}

TEST(FilterPlanner, FunctionsAndSpecialForms) {
  FilterPlanner p(test_schema());
  EXPECT_EQ(filter_text(p, "is_valid(x)"), "x IS NOT NULL");
  // `is_valid` is rewritten to a null test on its first argument; a second one is accepted and has
  // no effect on the result.
  EXPECT_EQ(filter_text(p, "is_valid(x, y)"), "x IS NOT NULL");
  EXPECT_THAT(error_of(p.parse_filter("is_valid(name => x)")), HasSubstr("Unsupported function args: "));
  EXPECT_THAT(error_of(p.parse_filter("is_valid.a(x)")), HasSubstr("Function name must have 1 part, got: "));
  EXPECT_THAT(filter_text(p, "regexp_match(name, 'a.c')"), HasSubstr("IS NOT NULL"));
  // The null test goes inside the NOT, so the condition means "no match". `NOT` applied directly
  // to the list that `regexp_match` yields would not be a boolean operation.
  EXPECT_EQ(filter_text(p, "NOT regexp_match(name, 'a')"),
            "NOT regexp_match(name,Utf8(\"a\")) IS NOT NULL");
  // Already a condition: not wrapped a second time, which would match every row.
  EXPECT_EQ(filter_text(p, "regexp_match(name, 'a') IS NULL"), "regexp_match(name,Utf8(\"a\")) IS NULL");
  // As an argument the match must stay a list, because `array_has` searches it. Wrapping it there
  // would hand the function a boolean.
  EXPECT_EQ(filter_text(p, "x > 1 AND array_has(regexp_match(name, 'a'), 'a')").find("IS NOT NULL"),
            std::string::npos);
  // An escape text of two characters gives the same printed expression as its first character
  // alone: `'!?'` plans like `'!'`.
  EXPECT_EQ(filter_text(p, "name LIKE 'a!%' ESCAPE '!'"), filter_text(p, "name LIKE 'a!%' ESCAPE '!?'"));
  // The minus before a column is an operation, so the other side no longer meets a bare column and
  // stays Int64. In the next line the minus belongs to the number, which is read as -5 and takes
  // the Int32 type of `x`.
  EXPECT_EQ(filter_text(p, "-x > 1"), "(- x) > Int64(1)");
  EXPECT_EQ(filter_text(p, "x > -5"), "x > Int32(-5)");
  // The cast is carried out during parsing: the result is a literal that already holds the encoded
  // bytes, not a cast expression. That is why JSONB accepts string literals and not a column.
  auto json = p.parse_expr("CAST('{\"a\": 1}' AS JSONB)");
  ASSERT_TRUE(json) << json.error().to_string();
  const auto* lit = (*json)->as<query::Literal>();
  ASSERT_NE(lit, nullptr);
  EXPECT_EQ(lit->value.data_type(), DataType::large_binary());
  const auto bytes = lit->value.bytes();
  // Decoding the bytes is what proves the encoding. The space after the colon is gone because the
  // text is written anew from the binary form.
  EXPECT_EQ(jsonb::binary_json_to_text({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}),
            "{\"a\":1}");
  EXPECT_THAT(error_of(p.parse_expr("JSONB 5")), HasSubstr("Expected a string value for JSONB literal"));
  // Inside a call handed to the engine, column names keep their case; outside, they do not.
  EXPECT_EQ(filter_text(p, "upper(name) = 'A'"), "upper(name) = Utf8(\"A\")");
  EXPECT_EQ(filter_text(p, "upper(Name) = 'A'"), "upper(Name) = Utf8(\"A\")");
  // One filter holds both a call and a comparison outside it, which shows that keeping the case
  // applies to the call's arguments and not to the rest of the condition.
  EXPECT_EQ(filter_text(p, "upper(x) IS NULL AND RT > 1"),
            filter_text(p, "upper(x) IS NULL AND rt > 1"));
  // `test_schema` has both `name` and `Name`, which would blur the question here. With a single
  // lower-case field, `NAME` can be found only by ignoring case.
  FilterPlanner lower(arrow::Schema::make({Field("name", DataType::utf8(), true)}));
  auto upper_case = lower.parse_filter("upper(NAME) = 'A'");
  // Optimization runs only on a successful parse, otherwise the parse error is carried on, so the
  // check below holds whichever stage refuses the name.
  auto planned = upper_case ? lower.optimize_expr(*upper_case) : upper_case;
  ASSERT_FALSE(planned) << (*planned)->to_string();
  EXPECT_THAT(planned.error().to_string(), HasSubstr("No field named NAME"));
}

// A function is named by a bare word folded to lower case, or by quoted text taken as written:
// double quotes in front of "(" name a function, not a string; the engine then finds the name
// or refuses it, with no folding of its own.
TEST(FilterPlanner, QuotedFunctionNamesReachTheEngineAsWritten) {
  FilterPlanner p(test_schema());
  // Bare `UPPER` is folded to `upper` before the lookup, while quoted `UPPER` reaches the registry
  // in upper case and finds nothing. `"Upper" (name)` has a space before the parenthesis, so the
  // rule must skip blanks when it decides between a function name and a string.
  const struct {
    std::string text;
    std::string planned;  // empty: the engine has no function of that name
  } kCases[] = {
      {"UPPER(name) = 'A'", "upper(name) = Utf8(\"A\")"},
      {"\"upper\"(name) = 'A'", "upper(name) = Utf8(\"A\")"},
      {"`upper`(name) = 'A'", "upper(name) = Utf8(\"A\")"},
      {"\"UPPER\"(name) = 'A'", ""},
      {"`UPPER`(name) = 'A'", ""},
      {"\"Upper\" (name) = 'A'", ""},
      {"\"is_valid\"(x)", "x IS NOT NULL"},  // quoting is not looked at for is_valid
      {"\"abc\" = name", "Utf8(\"abc\") = name"},  // not in front of "(": still a string
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto filter = p.parse_filter(c.text);
    if (c.planned.empty()) {
      ASSERT_FALSE(filter) << (*filter)->to_string();
      EXPECT_THAT(filter.error().to_string(), HasSubstr("Error parsing function: "));
      continue;
    }
    ASSERT_TRUE(filter) << filter.error().to_string();
    EXPECT_EQ((*filter)->to_string(), c.planned);
  }
  // Projected expressions follow the same naming rule as filters, both for the name that is found
  // and for the one that is refused.
  auto expr = p.parse_expr("\"upper\"(name)");
  ASSERT_TRUE(expr) << expr.error().to_string();
  EXPECT_EQ((*expr)->to_string(), "upper(name)");
  EXPECT_THAT(error_of(p.parse_expr("\"UPPER\"(name)")), HasSubstr("Error parsing function: "));
}

TEST(FilterPlanner, ParseExprTakesColumnNamesVerbatim) {
  FilterPlanner p(test_schema());
  // The whole text names a column once case is ignored, so it becomes that column under the
  // schema's spelling.
  auto rt = p.parse_expr("RT");
  ASSERT_TRUE(rt);
  EXPECT_EQ((*rt)->to_string(), "rt");
  // No top-level field is called `s.a`, so this text goes to the SQL parser and becomes a nested
  // field access; `dotted` below has such a field and gets the plain column.
  auto nested = p.parse_expr("s.a");
  ASSERT_TRUE(nested);
  EXPECT_EQ((*nested)->to_string(), "get_field(s,Utf8(\"a\"))");
  // An alias, a star, a list and a FROM clause are all legal behind SELECT, so parsing alone would
  // let them through. The planner must insist on exactly one bare expression.
  EXPECT_THAT(error_of(p.parse_expr("x AS z")), HasSubstr("Expression is not valid: x AS z"));
  EXPECT_THAT(error_of(p.parse_expr("*")), HasSubstr("Expression is not valid: *"));
  EXPECT_THAT(error_of(p.parse_expr("x, y")), HasSubstr("Expression is not valid: x, y"));
  EXPECT_THAT(error_of(p.parse_expr("x FROM u")), HasSubstr("Expression is not valid: x FROM u"));
  // No boolean rewrite, and resolution errors come back unwrapped.
  auto re = p.parse_expr("regexp_match(name, 'a')");
  ASSERT_TRUE(re);
  EXPECT_EQ((*re)->to_string(), "regexp_match(name,Utf8(\"a\"))");
  EXPECT_THAT(error_of(p.parse_expr("y = 300")),
              ::testing::AllOf(HasSubstr("Received literal Int64(300)"),
                               ::testing::Not(HasSubstr("Error resolving"))));
  // A top-level field literally named with a dot wins over nested access.
  FilterPlanner dotted(arrow::Schema::make({Field("a.b", DataType::int32(), true)}));
  auto d = dotted.parse_expr("a.b");
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->to_string(), "a.b");
}

TEST(FilterPlanner, OptimizeCanonicalizesFoldsAndExpands) {
  FilterPlanner p(test_schema());
  // Swapping the operands of `5 < x` also turns the operator round to `>`. Three values in an IN
  // list still expand to OR terms and four stay a list, which fixes the boundary. `1 + 2` is
  // folded after its parts became Int32, so the sum is an Int32 as well.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"5 < x", "x > Int32(5)"},
      {"x IN (1)", "x = Int32(1)"},
      {"x IN (1, 2, 3)", "x = Int32(1) OR x = Int32(2) OR x = Int32(3)"},
      {"x IN (1, 2, 3, 4)", "x IN ([Int32(1), Int32(2), Int32(3), Int32(4)])"},
      {"x > 1 + 2", "x > Int32(3)"},
  };
  for (const auto& [filter, want] : cases) {
    auto parsed = p.parse_filter(filter);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    auto optimized = p.optimize_expr(*parsed);
    ASSERT_TRUE(optimized) << optimized.error().to_string();
    EXPECT_EQ((*optimized)->to_string(), want) << filter;
  }
}

TEST(FilterPlanner, LiteralForms) {
  FilterPlanner p(test_schema());
  // No column takes part in most of these texts, so literals print with the type they were read
  // as, before any conversion.
  auto lit_of = [&](std::string_view text) {
    auto e = p.parse_expr(text);
    EXPECT_TRUE(e) << text << ": " << (e ? "" : e.error().to_string());
    return e ? (*e)->to_string() : "";
  };
  EXPECT_EQ(lit_of("42"), "Int64(42)");
  EXPECT_EQ(lit_of("1e3"), "Float64(1000)");
  EXPECT_EQ(lit_of("9223372036854775807"), "Int64(9223372036854775807)");
  EXPECT_EQ(lit_of("9223372036854775808"), "UInt64(9223372036854775808)");
  EXPECT_EQ(lit_of("18446744073709551615"), "UInt64(18446744073709551615)");
  EXPECT_THAT(lit_of("18446744073709551616"), HasSubstr("Float64"));
  // Alone, `1` reads as Int64, yet next to an unsigned element the list is accepted, unlike `[1,
  // 'a']` further down, which is refused for mixed types.
  EXPECT_THAT(lit_of("[18446744073709551615, 1]"), HasSubstr("UInt64"));
  // The digits without their sign are one past the Int64 maximum and would read as UInt64. The
  // minus must be joined to the digits before the number is converted, so that the smallest Int64
  // stays exact. One step lower no longer fits and becomes a double.
  EXPECT_EQ(lit_of("-9223372036854775808"), "Int64(-9223372036854775808)");
  EXPECT_THAT(lit_of("-9223372036854775809"), HasSubstr("Float64"));
  EXPECT_THAT(lit_of("[-9223372036854775808]"), HasSubstr("-9223372036854775808"));
  // The keyword form of an array literal is the same list.
  EXPECT_EQ(lit_of("ARRAY[1, 2]"), lit_of("[1, 2]"));
  EXPECT_EQ(lit_of("ARRAY['a']"), lit_of("['a']"));
  EXPECT_EQ(lit_of("-5"), "Int64(-5)");
  // Text that is not hexadecimal gives a null binary value instead of an error.
  EXPECT_EQ(lit_of("X'ZZ'"), "Binary(NULL)");
  // An odd number of digits is filled up with a zero in front, so `ABC` means the two bytes 0A and
  // BC.
  EXPECT_EQ(lit_of("X'ABC'"), lit_of("X'0ABC'"));
  // The date text is kept inside a cast and not checked during parsing, so even 30 February gets
  // through this stage.
  EXPECT_EQ(lit_of("DATE '2024-02-30'"), "CAST(Utf8(\"2024-02-30\") AS Date32)");
  EXPECT_EQ(lit_of("TRY_CAST(x AS INT)"), "TRY_CAST(x AS Int32)");
  EXPECT_EQ(lit_of("x::INT"), "CAST(x AS Int32)");
  // The display width in `INT(11)` has no effect on the type.
  EXPECT_EQ(lit_of("CAST(x AS INT(11))"), "CAST(x AS Int32)");
  // The precision picks the time unit: 3 digits are milliseconds. A precision without a matching
  // unit, such as 4, is refused in `BadFiltersNameTheirFault`.
  EXPECT_EQ(lit_of("CAST(ts AS TIMESTAMP(3))"),
            "CAST(ts AS Timestamp(Millisecond, None))");
  // The first element sets the type that later ones are measured against, hence Int64 as the
  // expected type here and Null when NULL comes first in the next check.
  EXPECT_THAT(error_of(p.parse_expr("[1, 'a']")),
              HasSubstr("Expected: Int64, got: Utf8"));
  EXPECT_THAT(error_of(p.parse_expr("[NULL, 1]")), HasSubstr("Expected: Null, got: Int64"));
  // The NULL after a number stays untyped, and the join of the values refuses the two types.
  auto null_after = p.parse_expr("[1, NULL]");
  ASSERT_FALSE(null_after.has_value());
  EXPECT_EQ(null_after.error().kind(), TorvoErrorKind::kArrow) << null_after.error().to_string();
  EXPECT_THAT(null_after.error().to_string(), HasSubstr("Int64 and Null"));
  // No planner takes an element of a list by its index.
  FilterPlanner lists(arrow::Schema::make({Field("tags", DataType::list(DataType::utf8()), true)}));
  auto element = lists.parse_filter("tags[1] = 'a'");
  ASSERT_FALSE(element.has_value());
  EXPECT_THAT(element.error().to_string(), HasSubstr("Field access could not be planned"));
  // Because JSON is encoded during parsing, malformed text is reported there and not when rows are
  // read.
  EXPECT_THAT(error_of(p.parse_expr("CAST('{' AS JSONB)")), HasSubstr("Failed to encode JSONB: "));
}

TEST(ColumnsInExpr, CollectsNestedPathsInFieldPathSyntax) {
  FilterPlanner p(test_schema());
  // Paths are taken from the parsed expression without optimizing it, so they reflect what the
  // text names and not what the schema holds.
  auto paths = [&](std::string_view f) {
    auto e = p.parse_filter(f);
    EXPECT_TRUE(e) << f << ": " << (e ? "" : e.error().to_string());
    return e ? columns_in_expr(*e) : std::vector<std::string>{};
  };
  using V = std::vector<std::string>;
  // `x` is read twice and listed once.
  EXPECT_EQ(paths("x > 1 AND y < 2 AND x < 5"), (V{"x", "y"}));
  // `s.a` is an Int16 and has no field `b`; the path is still reported, since collecting names
  // does not look them up.
  EXPECT_EQ(paths("s.a.b = 1"), (V{"s.a.b"}));
  // The dot belongs to the field's name, so the part is put in backquotes; without them the path
  // would read as three steps. A backquote within a name is doubled, as the next check shows.
  EXPECT_EQ(paths("get_field(s, 'a.b') = 1"), (V{"s.`a.b`"}));
  EXPECT_EQ(paths("get_field(s, 'we`ird') = 1"), (V{"s.`we``ird`"}));
  // The field name is computed by a call and not a literal, so the path ends at `s`, and a reader
  // has to load the whole struct.
  EXPECT_EQ(paths("get_field(s, upper('a')) = 'x'"), (V{"s"}));
  EXPECT_EQ(paths("1 = 1"), V{});
}

TEST(FilterPlanner, PhysicalFilterSelectsRows) {
  auto schema = arrow::Schema::make({Field("rt", DataType::float32(), true),
                                     Field("run_id", DataType::utf8(), true),
                                     Field("ms_level", DataType::uint8(), true)});
  FilterPlanner p(schema);
  auto batch = arrow::RecordBatch::make(
      schema, {arrow::testing::json_array(DataType::float32(), "[5, 10.5, 15, 20, 25, null]"),
               arrow::testing::json_array(DataType::utf8(), R"(["ab'c", "ab'c", "x", "ab'c", "ab'c", "ab'c"])"),
               arrow::testing::json_array(DataType::uint8(), "[2, 2, 2, 1, 2, 2]")});
  ASSERT_TRUE(batch);
  auto parsed = p.parse_filter("run_id = 'ab''c' AND rt >= 10.5 AND rt <= 25 AND ms_level = 2");
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  auto optimized = p.optimize_expr(*parsed);
  ASSERT_TRUE(optimized) << optimized.error().to_string();
  auto physical = p.create_physical_expr(*optimized);
  ASSERT_TRUE(physical) << physical.error().to_string();
  auto rows = query::selected_rows(**physical, *batch);
  ASSERT_TRUE(rows);
  // Row 0 has `rt` 5, below the range; row 2 has another `run_id`; row 3 has `ms_level` 1; row 5
  // has a null `rt`, and a condition that yields null does not select. Row 1 with 10.5 and row 4
  // with 25 sit exactly on the bounds, so both comparisons must include them.
  EXPECT_EQ(*rows, (std::vector<int64_t>{1, 4}));
}

// Rows each filter selects, through parse, optimization and the physical expression.
std::vector<int64_t> rows_of(const FilterPlanner& p, const arrow::RecordBatch& batch,
                             std::string_view filter) {
  // A failing stage is recorded with EXPECT and ends the function with no rows, so the next stage
  // is not run on a missing result. A case that expects no rows therefore cannot pass because of a
  // planning failure.
  auto parsed = p.parse_filter(filter);
  EXPECT_TRUE(parsed) << filter << ": " << (parsed ? "" : parsed.error().to_string());
  if (!parsed) return {};
  auto optimized = p.optimize_expr(*parsed);
  EXPECT_TRUE(optimized) << filter << ": " << (optimized ? "" : optimized.error().to_string());
  if (!optimized) return {};
  auto physical = p.create_physical_expr(*optimized);
  EXPECT_TRUE(physical) << filter;
  if (!physical) return {};
  auto rows = query::selected_rows(**physical, batch);
  EXPECT_TRUE(rows) << filter;
  return rows ? *rows : std::vector<int64_t>{};
}

// The escape of a LIKE is a character, not a byte: one outside ASCII escapes the pattern's
// wildcard as an ASCII one does.
TEST(FilterPlanner, LikeEscapesOutsideAsciiEscapeTheWildcard) {
  auto schema = arrow::Schema::make({Field("name", DataType::utf8(), true)});
  FilterPlanner p(schema);
  auto batch = arrow::RecordBatch::make(
      schema, {arrow::testing::json_array(DataType::utf8(), R"(["x%", "xab", "x", "x%y"])")});
  ASSERT_TRUE(batch);
  using Rows = std::vector<int64_t>;
  // The escaped percent is an ordinary character, so the first pattern matches just `x%` in row 0.
  // In `xé%%` the second percent is still a wildcard, which adds `x%y` in row 3. In UTF-8 `é`
  // takes two bytes and `€` three; taking one byte as the escape would leave the others in the
  // pattern and match nothing. NOT LIKE gives the remaining rows, as none is null.
  const std::vector<std::pair<std::string, Rows>> cases = {
      {"name LIKE 'x!%' ESCAPE '!'", {0}},
      {"name LIKE 'xé%' ESCAPE 'é'", {0}},
      {"name LIKE 'xé%%' ESCAPE 'é'", {0, 3}},
      {"name LIKE 'x€%' ESCAPE '€'", {0}},
      {"name NOT LIKE 'xé%' ESCAPE 'é'", {1, 2, 3}},
  };
  for (const auto& [filter, want] : cases) EXPECT_EQ(rows_of(p, *batch, filter), want) << filter;
}

// A Float32 column holds 0.1 as 0.1f: literals compare as the column's nearest value, and a
// literal beyond the Float32 range is an infinity.
TEST(FilterPlanner, FloatLiteralsMeetFloat32ColumnsAsTheNearestFloat32) {
  auto schema = arrow::Schema::make({Field("c", DataType::float32(), true)});
  FilterPlanner p(schema);
  auto batch = arrow::RecordBatch::make(
      schema, {arrow::testing::json_array(DataType::float32(),
                                          "[0.1, 10.1, 10.2, 3.4028234663852886e38, -1, null]")});
  ASSERT_TRUE(batch);
  using Rows = std::vector<int64_t>;
  // As a Float32, 10.1 is about 10.10000038, slightly above the double 10.1. Comparing in doubles
  // would drop row 1 from `c <= 10.1` and add it to `c > 10.1`. 1e300 becomes infinity, so even
  // the largest finite Float32 in row 3 lies below it. The null in row 5 is not selected, not even
  // under NOT.
  const std::vector<std::pair<std::string, Rows>> cases = {
      {"c = 0.1", {0}},
      {"c <= 10.1", {0, 1, 4}},
      {"c > 10.1", {2, 3}},
      {"c IN (0.1, 10.2)", {0, 2}},
      {"c BETWEEN 0.1 AND 10.1", {0, 1}},
      {"NOT (c = 0.1)", {1, 2, 3, 4}},
      {"c < 1e300", {0, 1, 2, 3, 4}},
      {"c > -1e300", {0, 1, 2, 3, 4}},
      {"c = 16777217", {}},
  };
  for (const auto& [filter, want] : cases) EXPECT_EQ(rows_of(p, *batch, filter), want) << filter;
}

// A host program may run with a decimal-comma locale; number literals must read the same.
TEST(FilterPlanner, NumberLiteralsDoNotDependOnTheLocale) {
  auto schema = arrow::Schema::make({Field("c", DataType::float64(), true)});
  FilterPlanner p(schema);
  auto batch = arrow::RecordBatch::make(
      schema, {arrow::testing::json_array(DataType::float64(), "[1, 1.25, 1.75, -1.5, 2.5e3]")});
  ASSERT_TRUE(batch);
  ::base::testing::CommaDecimalLocale comma;
  // The batch is built before the locale object, so its JSON numbers are read under the usual
  // locale and just the filters are planned and run under the comma. Without such a locale the
  // test is skipped, since a pass would prove nothing.
  if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma can be had here";
  using Rows = std::vector<int64_t>;
  // Row numbers reveal a number cut off at its point. If 1.5 were read as 1, `c > 1.5` would also
  // select 1.25 in row 1, and `BETWEEN 1.2 AND 1.3` read as 1 to 1 would select row 0 in place of
  // row 1.
  const std::vector<std::pair<std::string, Rows>> cases = {
      {"c > 1.5", {2, 4}},
      {"c < -1.25", {3}},
      {"c IN (1.25, 2.5e3)", {1, 4}},
      {"c BETWEEN 1.2 AND 1.3", {1}},
  };
  for (const auto& [filter, want] : cases) EXPECT_EQ(rows_of(p, *batch, filter), want) << filter;
}

// A number a half float holds exactly becomes that half float; any other keeps its own type
// (rounding it would change the rows selected), rather than failing the filter.
TEST(FilterPlanner, HalfFloatColumnsTakeExactNumbersAsHalfFloats) {
  FilterPlanner p(arrow::Schema::make({Field("h", DataType::float16(), true)}));
  // A half float has 11 significant bits, so 2048 converts and 2049 does not; its largest finite
  // value is 65504, so 65505 keeps Int64. The smallest positive one is 2^-24, which is accepted,
  // while 1e-8 lies below it. 1e400 is already infinite as a double, and infinity has an exact
  // half float. List items are decided one by one, so an IN list can hold two types.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"h > 0.5", "h > Float16(0.5)"},
      {"NOT (h = 2)", "NOT h = Float16(2)"},
      {"h = -0.0", "h = Float16(-0)"},
      {"h < 65504", "h < Float16(65504)"},
      {"h > -65504", "h > Float16(-65504)"},
      {"h = 0.000000059604644775390625", "h = Float16(5.9604645e-08)"},
      {"h > 1e400", "h > Float16(inf)"},
      {"h BETWEEN -1.5 AND 2048", "h BETWEEN Float16(-1.5) AND Float16(2048)"},
      {"h IN (0, 1.1)", "h IN ([Float16(0), Float64(1.1)])"},
      {"h = 1.1", "h = Float64(1.1)"},
      {"h > 0.1", "h > Float64(0.1)"},
      {"h < 2049", "h < Int64(2049)"},
      {"h < 65505", "h < Int64(65505)"},
      {"h < 65520", "h < Int64(65520)"},
      {"h > 1e-8", "h > Float64(1e-08)"},
      {"h = 9223372036854775807", "h = Int64(9223372036854775807)"},
      {"h = NULL", "h = Null(NULL)"},
  };
  for (const auto& [filter, want] : cases) EXPECT_EQ(filter_text(p, filter), want) << filter;
}

// Under NOT a comparison is resolved as it is on its own: the Int64 minimum stays an Int64 and
// compares exactly, and an out-of-range literal is refused there too.
TEST(FilterPlanner, LiteralsUnderNotCompareInTheColumnType) {
  auto schema = arrow::Schema::make(
      {Field("i", DataType::int64(), true), Field("b", DataType::int8(), true)});
  FilterPlanner p(schema);
  // The first two values of `i` differ by one at the very bottom of Int64. As doubles both would
  // be -2^63, so a comparison that went through Float64 could not tell them apart.
  auto batch = arrow::RecordBatch::make(
      schema, {arrow::testing::json_array(
                   DataType::int64(), "[-9223372036854775808, -9223372036854775807, 0, null]"),
               arrow::testing::json_array(DataType::int8(), "[1, 2, 3, 4]")});
  ASSERT_TRUE(batch);
  EXPECT_EQ(rows_of(p, *batch, "i = -9223372036854775808"), (std::vector<int64_t>{0}));
  // Row 0 is excluded exactly and row 1 kept; the null in row 3 gives null under NOT as well and
  // is not selected.
  EXPECT_EQ(rows_of(p, *batch, "NOT (i = -9223372036854775808)"), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(rows_of(p, *batch, "NOT (i IN (-9223372036854775808, 0))"),
            (std::vector<int64_t>{1}));
  // 300 is beyond the Int8 maximum of 127. The nested forms must be refused like the plain one: a
  // part left unresolved would be widened by the engine and compare without complaint. In the last
  // text the bad literal stands on the right of a comparison between two comparisons.
  for (std::string_view f : {"b = 300", "NOT (b = 300)", "NOT (b IN (1, 300))",
                             "(b = 300) IS TRUE", "(b = 1) = (b = 300)"}) {
    EXPECT_THAT(error_of(p.parse_filter(f)),
                HasSubstr("Received literal Int64(300) and could not convert to literal of type 'Int8'"))
        << f;
  }
}

TEST(PlanningContext, AnswersTablesVariablesAndTheHalfFloatCast) {
  const PlanningContext ctx = new_planning_context();
  auto table = ctx.get_table_source("t");
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().to_string(),
            "This feature is not implemented: Attempt to reference inner table t not supported");
  // An unknown variable is answered with no type, not with an error.
  EXPECT_FALSE(ctx.get_variable_type("@x"));
  auto a = ctx.scalar("_cast_list_f16");
  auto b = ctx.scalar("_cast_list_f16");
  ASSERT_TRUE(a && b);
  // Two lookups give different objects that count as equal, so code comparing these functions has
  // to use `equals` and not the pointers.
  EXPECT_NE(a.get(), b.get());  // built anew for every lookup
  EXPECT_TRUE(a->equals(*b));
  // An unknown name gives a null reference. `UPPER(name)` in a filter works because the bare word
  // is folded before the lookup gets it.
  EXPECT_EQ(ctx.scalar("UPPER"), nullptr);  // lookups never fold case
}

TEST(CastListF16, ListsOfFloatsBecomeHalfFloats) {
  auto schema = arrow::Schema::make(
      {Field("vec", DataType::fixed_size_list(Field("item", DataType::float32(), false), 2), true),
       Field("l", DataType::list(DataType::float32()), true),
       Field("d", DataType::list(DataType::float64()), true)});
  FilterPlanner p(schema);
  auto e = p.parse_expr("_cast_list_f16(vec)");
  ASSERT_TRUE(e) << e.error().to_string();
  const query::DFSchema df(*schema);
  // The type is worked out from the logical expression and the schema, before any data is seen.
  auto type = query::data_type(**e, df);
  ASSERT_TRUE(type) << type.error().to_string();
  // The list size and the non-null item field are kept; the item type alone changes from Float32
  // to Float16.
  EXPECT_EQ(*type, DataType::fixed_size_list(Field("item", DataType::float16(), false), 2));
  auto batch = arrow::RecordBatch::make(
      schema, {arrow::testing::json_array(schema->field(0).type(), "[[1.5, 2], null]"),
               arrow::testing::json_array(schema->field(1).type(), "[[], [0.25]]"),
               arrow::testing::json_array(schema->field(2).type(), "[[1], [2]]")});
  ASSERT_TRUE(batch);
  // The call goes straight to a physical expression without `optimize_expr`, which works because
  // its argument already has an accepted type and needs no coercion.
  auto physical = p.create_physical_expr(*e);
  ASSERT_TRUE(physical) << physical.error().to_string();
  auto out = (*physical)->evaluate_to_array(*batch);
  ASSERT_TRUE(out) << out.error().to_string();
  // A null list stays null and does not become a list of empty items.
  EXPECT_TRUE((*out)->is_null(1));
  // The array that comes out must have the very type promised during planning, or later operators
  // would read it under a wrong schema.
  EXPECT_EQ((*out)->type(), *type);
  // A list of doubles may be refused while parsing or when its type is asked for; the test accepts
  // either stage and fixes the message.
  auto rejected = p.parse_expr("_cast_list_f16(d)");
  if (rejected) {
    EXPECT_THAT(query::data_type(**rejected, df).error().to_string(),
                HasSubstr("cast_list_f16 only supports list of float32 or float16"));
  } else {
    EXPECT_THAT(rejected.error().to_string(), HasSubstr("cast_list_f16 only supports list of float32 or float16"));
  }
}

}  // namespace
}  // namespace torvo::sql
