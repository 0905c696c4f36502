/*
 * Tests logical expressions from SQL text to selected rows: building and printing them, type
 * coercion, conversion from the syntax tree, the function registry, simplification and writing
 * them back as SQL. Most cases are tables of a text and the expected printed expression, run
 * through plan(), which parses, converts and coerces over test_schema(), and then perhaps through
 * simplify(). Where printed text cannot prove that a rewrite kept the meaning, the tests build
 * physical expressions and compare the rows selected from a small batch. Expected strings are
 * exact, so a change in how expressions or errors print shows up in many tables at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

#include "platform/arrow/builder.h"
#include "platform/arrow/record_batch.h"
#include "platform/arrow/test_util.h"
#include "platform/base/comma_locale_test_util.h"
#include "platform/query/logical/coercion.h"
#include "platform/query/logical/expr.h"
#include "platform/query/logical/from_sql.h"
#include "platform/query/logical/simplify.h"
#include "platform/query/logical/unparse.h"
#include "platform/query/parser/parser.h"
#include "platform/query/physical/aggregate.h"
#include "platform/query/physical/expr.h"

namespace query {
namespace {

using arrow::DataType;

// `n` is the only field that cannot be null and the only Int32, so it serves the nullability rules
// and the widening casts. `Mixed` is the one name with a capital letter, for case-insensitive
// lookup. No field has a qualifier.
DFSchema test_schema() {
  return DFSchema(arrow::Schema(
      {arrow::Field("x", DataType::int64(), true), arrow::Field("y", DataType::float64(), true),
       arrow::Field("s", DataType::utf8(), true), arrow::Field("n", DataType::int32(), false),
       arrow::Field("Mixed", DataType::int64(), true),
       arrow::Field("b", DataType::boolean(), true)}));
}

// Parses, converts and coerces a filter over test_schema().
Result<ExprRef> plan(std::string_view text) {
  // The registry is built on the first call and reused, while the schema is a local that is gone
  // when the result is used, so the returned expression must not depend on its lifetime.
  static const auto registry = FunctionRegistry::with_builtins();
  const DFSchema schema = test_schema();
  TRY_ASSIGN(ExprRef e, parse_filter(text, schema, registry));
  return coerce(e, schema);
}

// Returns text for both outcomes. The "ok: " prefix keeps a printed expression from being mistaken
// for an error message, and lets tables mix accepted and refused filters.
std::string error_of(std::string_view text) {
  auto r = plan(text);
  return r ? "ok: " + (*r)->to_string() : r.error().to_string();
}

TEST(ExprTest, DisplayDebugAndKindTexts) {
  struct Row {
    ExprRef e;
    std::string display;
    std::string kind;
  };
  const ExprRef x = col("x");
  // Parentheses appear only where precedence needs them, as in (x + x) * x. The kind is finer than
  // the node type: a Unary node reports its own form (IsNotTrue), and a Like node with its last
  // flag set reports ILike. A Case without an ELSE has a null pointer in that place and prints
  // none.
  const std::vector<Row> cases = {
      {binary(x, Operator::kGt, lit(ScalarValue::int64(300))), "x > Int64(300)", "BinaryExpr"},
      {lit(ScalarValue::utf8("a")), "Utf8(\"a\")", "Literal"},
      {col("t", "x"), "t.x", "Column"},
      {binary(binary(x, Operator::kPlus, x), Operator::kMultiply, x), "(x + x) * x", "BinaryExpr"},
      {and_(or_(x, x), x), "(x OR x) AND x", "BinaryExpr"},
      {unary(UnaryKind::kIsNotTrue, binary(x, Operator::kEq, x)), "(x = x) IS NOT TRUE",
       "IsNotTrue"},
      {in_list(x, {lit(ScalarValue::int64(1))}, true), "x NOT IN ([Int64(1)])", "InList"},
      {try_cast(x, DataType::utf8()), "TRY_CAST(x AS Utf8)", "TryCast"},
      {make(Like{true, col("s"), lit(ScalarValue::utf8("a%")), '!', true}),
       "s NOT ILIKE Utf8(\"a%\") ESCAPE '!'", "ILike"},
      {make(Case{{{binary(x, Operator::kGt, x), lit(ScalarValue::int64(1))}}, nullptr}),
       "CASE WHEN x > x THEN Int64(1) END", "Case"},
      {count_all(), "count(Int32(1))", "AggregateFunction"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e->to_string(), c.display);
    EXPECT_EQ(c.e->kind_name(), c.kind);
  }
  // The debug form names each node and nests in prefix order, so it shows the tree without relying
  // on precedence.
  EXPECT_EQ(binary(x, Operator::kGt, lit(ScalarValue::int64(5)))->debug_string(),
            "BinaryExpr(>, Column(x), Literal(Int64(5)))");
}

TEST(ExprTest, EqualityHashOrderAndTraversal) {
  const ExprRef a = binary(col("x"), Operator::kGt, lit(ScalarValue::int64(5)));
  const ExprRef same = binary(col("x"), Operator::kGt, lit(ScalarValue::int64(5)));
  const ExprRef other_op = binary(col("x"), Operator::kLt, lit(ScalarValue::int64(5)));
  // The same number under another type: Int64(5) and Float64(5) must differ, or rewrites that
  // compare expressions would merge them.
  const ExprRef other_type = binary(col("x"), Operator::kGt, lit(ScalarValue::float64(5)));
  EXPECT_EQ(*a, *same);
  EXPECT_EQ(a->hash(), same->hash());
  EXPECT_NE(*a, *other_op);
  EXPECT_NE(*a, *other_type);
  // Four insertions leave three entries, since `same` equals `a` and hashes alike although it is a
  // separate object.
  std::unordered_set<Expr> set{*a, *same, *other_op, *other_type};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(col("a")->partial_compare(*col("b")), std::partial_ordering::less);
  EXPECT_EQ(lit(ScalarValue::int64(2))->partial_compare(*lit(ScalarValue::int64(1))),
            std::partial_ordering::greater);
  // Values of different types have no order, so the comparison gives an empty result instead of
  // picking a side.
  EXPECT_FALSE(lit(ScalarValue::int64(2))->partial_compare(*lit(ScalarValue::utf8("a"))));

  // Pre-order, and a false return skips the children.
  const ExprRef tree = and_(a, not_(col("y")));
  std::vector<std::string> seen;
  visit(tree, [&](const ExprRef& n) {
    seen.emplace_back(n->kind_name());
    return !n->is<Unary>();
  });
  // The walk meets AND, then x > 5 with its two children, then Not. The callback returned false at
  // Not, so the column y below it is missing from the list.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"BinaryExpr", "BinaryExpr", "Column", "Literal", "Not"}));

  // Bottom-up rewrite renames every column; untouched subtrees keep their identity.
  const ExprRef kept = lit(ScalarValue::int64(7));
  const ExprRef input =
      and_(binary(col("x"), Operator::kEq, kept), make(Case{{{col("c"), col("d")}}, col("e")}));
  // The callback gets a node after its children were rewritten, and what it returns is not visited
  // again: x becomes x2, not x22.
  ASSERT_OK_AND_ASSIGN(ExprRef out, transform_up(input, [](const ExprRef& n) -> Result<ExprRef> {
                         if (const auto* c = n->as<Column>()) return col(c->name + "2");
                         return n;
                       }));
  EXPECT_EQ(out->to_string(), "x2 = Int64(7) AND CASE WHEN c2 THEN d2 ELSE e2 END");
  // This compares pointers, not values: a rewrite that copied the unchanged literal would still
  // print the same but fail here.
  EXPECT_EQ(out->as<BinaryExpr>()->left->as<BinaryExpr>()->right, kept);
}

// A schema of unqualified fields answers alike whether it copies an Arrow schema's fields or holds
// the schema; the held one keeps the schema alive after its maker lets go of it.
TEST(ExprTest, AHeldSchemaAnswersAsACopiedOne) {
  auto arrow_schema = arrow::Schema::make({arrow::Field("price", DataType::int32(), false),
                                           arrow::Field("price", DataType::float64(), true),
                                           arrow::Field("id", DataType::uint64(), false)});
  // `copied` must be built first, because the next line takes the only pointer out of
  // `arrow_schema`. From then on `held` alone keeps the schema alive.
  const DFSchema copied(*arrow_schema);
  const DFSchema held(std::exchange(arrow_schema, nullptr));
  // Folds an index or an error into one string, so that both schemas are compared on failures as
  // well as on hits.
  const auto answer = [](const DFSchema& s, const Column& c) {
    auto i = s.index_of(c);
    return i ? std::to_string(*i) : i.error().to_string();
  };
  // One column that resolves, one name carried by two fields, one with a qualifier the schema
  // lacks, and one unknown name. The first must give index 2, as `id` is the third field.
  const std::vector<Column> columns = {Column{std::nullopt, "id"}, Column{std::nullopt, "price"},
                                       Column{std::string("t"), "id"},
                                       Column{std::nullopt, "nope"}};
  for (const auto& c : columns) EXPECT_EQ(answer(held, c), answer(copied, c)) << c.flat_name();
  EXPECT_EQ(answer(held, columns[0]), "2");
  EXPECT_EQ(answer(held, columns[3]),
            "Schema error: No field named nope. Valid fields are price, price, id.");
  ASSERT_EQ(held.size(), 3u);
  for (size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(held.field(i), copied.field(i));
    EXPECT_FALSE(held.qualifier(i).has_value());
    EXPECT_FALSE(copied.qualifier(i).has_value());
  }
  EXPECT_EQ(held.to_arrow(), copied.to_arrow());
  const DFSchema copy_of_held = held;  // copies share the held schema
  EXPECT_EQ(copy_of_held.field(2).name(), "id");
  // A null schema pointer is accepted and stands for a schema without fields.
  EXPECT_EQ(DFSchema(arrow::SchemaRef()).size(), 0u);
}

TEST(ExprTest, TypesAndNullabilityOverQualifiedSchema) {
  // Two fields are called price and differ in type and nullability, so a wrong choice between the
  // qualifiers shows in the answer. Without a qualifier the name must be refused, not resolved to
  // the first match.
  const DFSchema schema({std::string("source"), std::string("target"), std::nullopt},
                        {arrow::Field("price", DataType::int32(), false),
                         arrow::Field("price", DataType::float64(), true),
                         arrow::Field("id", DataType::uint64(), false)});
  ASSERT_OK_AND_ASSIGN(DataType t, data_type(*col("source", "price"), schema));
  EXPECT_EQ(t, DataType::int32());
  ASSERT_OK_AND_ASSIGN(bool nullable_target, nullable(*col("target", "price"), schema));
  EXPECT_TRUE(nullable_target);
  auto ambiguous = data_type(*col("price"), schema);
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().to_string(),
            "Schema error: Ambiguous reference to unqualified field price");
  auto missing = data_type(*col("nope"), schema);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), QueryErrorKind::kSchema);

  // _rowaddr >> 32 keeps the UInt64 of its left side.
  ASSERT_OK_AND_ASSIGN(
      ExprRef shift,
      coerce(binary(col("id"), Operator::kBitwiseShiftRight, lit(ScalarValue::int64(32))), schema));
  ASSERT_OK_AND_ASSIGN(t, data_type(*shift, schema));
  EXPECT_EQ(t, DataType::uint64());
  ASSERT_OK_AND_ASSIGN(t, data_type(*count_all(), schema));
  EXPECT_EQ(t, DataType::int64());
  ASSERT_OK_AND_ASSIGN(bool n,
                       nullable(*unary(UnaryKind::kIsNull, col("target", "price")), schema));
  // IS NULL yields true or false even for a null operand, so it is not nullable although
  // target.price is.
  EXPECT_FALSE(n);
  // The reverse case: id cannot be null, but a TRY_CAST that fails gives null, so its result is
  // nullable.
  ASSERT_OK_AND_ASSIGN(n, nullable(*try_cast(col("id"), DataType::int8()), schema));
  EXPECT_TRUE(n);
}

TEST(CoercionTest, ComparisonAndArithmeticTypes) {
  struct Row {
    DataType l, r;
    // nullopt means there is no common type. The two columns may differ for one pair: Utf8 against
    // Int64 can be compared, but not added.
    std::optional<DataType> cmp, arith;
  };
  // The results follow from what each type can hold. Int8 and UInt8 meet in Int16. UInt64 with a
  // signed type needs 20 digits, as 2^64 - 1 has 20. Decimal(10, 2) has 8 whole digits but Int32
  // needs 10, so the result has 10 + 2 = 12 digits. Float32 holds every Int16 exactly but not
  // every Int32, hence Float64 for the latter.
  const std::vector<Row> cases = {
      {DataType::int32(), DataType::int64(), DataType::int64(), DataType::int64()},
      {DataType::int8(), DataType::uint8(), DataType::int16(), DataType::int16()},
      {DataType::uint64(), DataType::int8(), DataType::decimal128(20, 0),
       DataType::decimal128(20, 0)},
      {DataType::int16(), DataType::float32(), DataType::float32(), DataType::float32()},
      {DataType::int32(), DataType::float32(), DataType::float64(), DataType::float64()},
      {DataType::decimal128(10, 2), DataType::int32(), DataType::decimal128(12, 2),
       DataType::decimal128(12, 2)},
      {DataType::decimal128(5, 1), DataType::float64(), DataType::float64(), DataType::float64()},
      {DataType::null(), DataType::utf8(), DataType::utf8(), std::nullopt},
      {DataType::utf8(), DataType::int64(), DataType::int64(), std::nullopt},
      {DataType::utf8(), DataType::large_utf8(), DataType::large_utf8(), std::nullopt},
      {DataType::date32(), DataType::timestamp(arrow::TimeUnit::kMillisecond),
       DataType::timestamp(arrow::TimeUnit::kMillisecond), std::nullopt},
      {DataType::utf8(), DataType::date32(), DataType::date32(), std::nullopt},
      {DataType::boolean(), DataType::int64(), std::nullopt, std::nullopt},
      {DataType::list(DataType::int64()), DataType::list(DataType::null()),
       DataType::list(DataType::int64()), std::nullopt},
      {DataType::list(DataType::int32()), DataType::large_list(DataType::float64()),
       DataType::large_list(DataType::float64()), std::nullopt},
      {DataType::list(DataType::int32()), DataType::list(DataType::utf8()),
       DataType::list(DataType::int32()), std::nullopt},
      {DataType::list(DataType::boolean()), DataType::list(DataType::int32()), std::nullopt,
       std::nullopt},
  };
  // Comparison must not depend on which side a type stands, so it is checked both ways; arithmetic
  // is checked in the written order only.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.l.to_string() + " vs " + c.r.to_string());
    EXPECT_EQ(comparison_coercion(c.l, c.r), c.cmp);
    EXPECT_EQ(comparison_coercion(c.r, c.l), c.cmp);
    EXPECT_EQ(arithmetic_coercion(c.l, c.r), c.arith);
  }
}

TEST(CoercionTest, InsertsCastsAndConvertsLiterals) {
  struct Row {
    std::string filter, coerced;
  };
  // A number in the text is read as Int64, so comparing it with the Int32 column n casts the
  // column. One wider member decides for a whole IN list: 2.5 turns 1 and NULL into Float64 and
  // casts x.
  const std::vector<Row> cases = {
      {"x > y", "CAST(x AS Float64) > y"},
      {"n = 1", "CAST(n AS Int64) = Int64(1)"},
      {"x IN (1, 2.5, NULL)", "CAST(x AS Float64) IN ([Float64(1), Float64(2.5), Float64(NULL)])"},
      {"x BETWEEN n AND 3", "x BETWEEN CAST(n AS Int64) AND Int64(3)"},
      {"s = 5", "CAST(s AS Int64) = Int64(5)"},
      {"NULL AND b", "Boolean(NULL) AND b"},
      {"s LIKE NULL", "s LIKE Utf8(NULL)"},
      {"n + 1.5 > 2", "CAST(n AS Float64) + Float64(1.5) > Float64(2)"},
      {"x = '7'", "x = Int64(7)"},  // the literal converted, not the column
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.filter), "ok: " + c.coerced) << c.filter;

  // Where no common type exists the error names the operation and both types. It comes from
  // coercion, since these filters parse and convert without trouble.
  EXPECT_EQ(error_of("b > 1"),
            "Error during planning: Cannot infer common argument type for comparison operation "
            "Boolean > Int64");
  EXPECT_EQ(error_of("x AND b"),
            "Error during planning: Cannot infer common argument type for logical boolean "
            "operation: x is Int64, not Boolean");
  EXPECT_EQ(error_of("x LIKE 'a'"),
            "Error during planning: There isn't a common type to coerce Int64 and Utf8 in LIKE "
            "expression");
  EXPECT_EQ(error_of("s + 1 > 0"),
            "Error during planning: Cannot coerce arithmetic expression Utf8 + Int64 to valid "
            "types");
  EXPECT_EQ(error_of("b + 1 > 0"),
            "Error during planning: Cannot coerce arithmetic expression Boolean + Int64 to valid "
            "types");
  // Aggregate arguments take the types their function accepts; the filter must be boolean.
  const DFSchema dict(arrow::Schema(
      {arrow::Field("d", DataType::dictionary(DataType::int32(), DataType::utf8()), true),
       arrow::Field("x", DataType::int64(), true)}));
  // min does not take the dictionary type itself, so its argument is cast to the value type Utf8.
  // The untyped null in the filter becomes a Boolean null, as an aggregate filter must be boolean.
  AggregateFunction min_d{AggregateKind::kMin, {col("d")}};
  min_d.filter = lit(ScalarValue::null_of(DataType::null()).value());
  ASSERT_OK_AND_ASSIGN(ExprRef agg, coerce(make(min_d), dict));
  EXPECT_EQ(agg->to_string(), "min(CAST(d AS Utf8)) FILTER (WHERE Boolean(NULL))");
  // count takes a column of any type here as it is, so no cast appears around x.
  ASSERT_OK_AND_ASSIGN(agg,
                       coerce(make(AggregateFunction{AggregateKind::kCount, {col("x")}}), dict));
  EXPECT_EQ(agg->to_string(), "count(x)");
  // The wrong number of arguments for an aggregate is refused during coercion.
  EXPECT_FALSE(coerce(make(AggregateFunction{AggregateKind::kMax, {col("x"), col("x")}}), dict));
  // Signature coercion of function arguments.
  EXPECT_EQ(error_of("starts_with(s, 'a')"), "ok: starts_with(s,Utf8(\"a\"))");
  EXPECT_EQ(error_of("starts_with(s)"),
            "Error during planning: Function 'starts_with' expects 2 arguments but received 1");
}

TEST(ExprTest, LiteralAndAliasMetadataSurviveRewrites) {
  const FieldMetadata meta{{"unit", "mz"}};
  const ExprRef tagged =
      lit_with_metadata(ScalarValue::from<arrow::Int32Type>(5, DataType::int32()), meta);
  const ExprRef plain = lit(ScalarValue::from<arrow::Int32Type>(5, DataType::int32()));
  EXPECT_EQ(tagged->to_string(), "Int32(5) {\"unit\": \"mz\"}");
  // Metadata takes part in equality and in the hash, so a tagged literal and a plain one stay two
  // entries in a set.
  EXPECT_NE(*tagged, *plain);
  EXPECT_NE(tagged->hash(), plain->hash());
  EXPECT_NE(*tagged, *lit_with_metadata(ScalarValue::from<arrow::Int32Type>(5, DataType::int32()),
                                        {{"unit", "s"}}));
  EXPECT_EQ(*lit_with_metadata(ScalarValue::from<arrow::Int32Type>(5, DataType::int32()), {}),
            *plain);  // empty = none
  // The order has to agree with equality: two literals that differ only in metadata must not
  // compare as equivalent.
  const auto order = tagged->partial_compare(*plain);
  ASSERT_TRUE(order.has_value());
  EXPECT_TRUE(*order != 0);

  // Coercion converts the literal to the column's type and keeps its metadata; a rewrite of
  // the other side keeps it too.
  const DFSchema schema = test_schema();
  // The Int32 literal meets the Int64 column x and is converted instead of the column being cast.
  // Building that new literal must carry the metadata over.
  ASSERT_OK_AND_ASSIGN(ExprRef coerced, coerce(binary(col("x"), Operator::kEq, tagged), schema));
  EXPECT_EQ(coerced->to_string(), "x = Int64(5) {\"unit\": \"mz\"}");
  ASSERT_OK_AND_ASSIGN(ExprRef renamed,
                       transform_up(coerced, [](const ExprRef& n) -> Result<ExprRef> {
                         if (n->is<Column>()) return col("Mixed");
                         return n;
                       }));
  EXPECT_EQ(renamed->as<BinaryExpr>()->right->as<Literal>()->metadata, meta);

  struct Row {
    ExprRef e;
    std::optional<std::string> qualifier;
    std::string name;
    FieldMetadata metadata;
  };
  // For an alias, the field takes the alias's name and qualifier. Its own metadata wins when there
  // is some; an empty map falls back to that of the input, as the fourth row shows. Without an
  // alias the printed expression is the name, metadata text included.
  const std::vector<Row> fields = {
      {tagged, std::nullopt, "Int32(5) {\"unit\": \"mz\"}", meta},
      {alias(tagged, "five"), std::nullopt, "five", meta},  // passes on its input's metadata
      {alias_qualified(plain, "t", "five", FieldMetadata{{"k", "v"}}), "t", "five", {{"k", "v"}}},
      {alias_qualified(tagged, "t", "five", FieldMetadata{}), "t", "five", meta},
      {col("x"), std::nullopt, "x", {}},
  };
  for (const auto& f : fields) {
    ASSERT_OK_AND_ASSIGN(auto field, to_field(*f.e, schema));
    EXPECT_EQ(field.first, f.qualifier) << f.e->to_string();
    EXPECT_EQ(field.second.name(), f.name);
    EXPECT_EQ(field.second.metadata(), f.metadata) << f.e->to_string();
  }
  // Alias equality looks at qualifier and metadata; a plain alias has neither.
  const ExprRef full = alias_qualified(plain, "t", "five", FieldMetadata{{"k", "v"}});
  EXPECT_NE(*full, *alias(plain, "five"));
  EXPECT_NE(*full, *alias_qualified(plain, "t", "five"));
  // unalias() goes through both layers, "outer" and the qualified "five", down to the plain
  // literal. The new alias therefore starts without the qualifier and the metadata that `full`
  // had.
  const ExprRef realiased = alias(unalias(alias(full, "outer")), "five");
  const auto* dropped = realiased->as<Alias>();
  EXPECT_FALSE(dropped->relation.has_value());
  EXPECT_FALSE(dropped->metadata.has_value());
  EXPECT_EQ(*unalias(alias(full, "outer")), *plain);
}

TEST(ExprTest, AggregateOrderingAndWindowFunctions) {
  // The filter, the ordering key and the null treatment are all set, so that printing, traversal,
  // rewriting and equality each have to deal with every part.
  AggregateFunction agg{AggregateKind::kMin, {col("x")}};
  agg.filter = binary(col("y"), Operator::kGt, lit(ScalarValue::float64(0)));
  // The flags are ascending and nulls first, so false and true print as DESC NULLS FIRST.
  agg.order_by = {{col("s"), false, true}};
  agg.null_treatment = NullTreatment::kIgnoreNulls;
  const ExprRef e = make(agg);
  EXPECT_EQ(e->to_string(),
            "min(x) IGNORE NULLS FILTER (WHERE y > Float64(0)) ORDER BY [s DESC NULLS FIRST]");
  EXPECT_EQ(e->children().size(), 3u);  // argument, filter, ordering key

  // A rewrite reaches the ordering key and keeps the direction and null treatment.
  ASSERT_OK_AND_ASSIGN(ExprRef r, transform_up(e, [](const ExprRef& n) -> Result<ExprRef> {
                         if (const auto* c = n->as<Column>()) return col(c->name + "2");
                         return n;
                       }));
  EXPECT_EQ(r->to_string(),
            "min(x2) IGNORE NULLS FILTER (WHERE y2 > Float64(0)) ORDER BY [s2 DESC NULLS FIRST]");

  // Each copy differs from `agg` in a single setting. If equality missed the direction or the null
  // treatment, two aggregates with different results would be taken for one.
  AggregateFunction ascending = agg;
  ascending.order_by[0].asc = true;
  AggregateFunction respecting = agg;
  respecting.null_treatment.reset();
  EXPECT_NE(*e, *make(ascending));
  EXPECT_NE(*e, *make(respecting));
  EXPECT_EQ(*e, *make(agg));
  // When written as SQL, the ordering goes inside the call's parentheses, unlike the printed form
  // above with its ORDER BY after the call.
  ASSERT_OK_AND_ASSIGN(
      std::string sql,
      expr_to_sql(*make(AggregateFunction{
          AggregateKind::kMax, {col("x")}, false, nullptr, {{col("s"), true, false}}})));
  EXPECT_EQ(sql, "max(x ORDER BY s ASC NULLS LAST)");

  // A window function can be built, printed and walked, with the partition key and the ordering
  // key as its two children. Asking for its type or its SQL fails.
  const ExprRef window = make(WindowFunction{"row_number", {}, {col("s")}, {{col("x")}}});
  EXPECT_EQ(window->kind_name(), "WindowFunction");
  EXPECT_EQ(window->to_string(),
            "row_number() OVER (PARTITION BY [s] ORDER BY [x ASC NULLS LAST])");
  EXPECT_EQ(window->children().size(), 2u);
  auto t = data_type(*window, test_schema());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), QueryErrorKind::kNotImplemented);
  EXPECT_FALSE(expr_to_sql(*window));
}

TEST(CoercionTest, JoinKeyTypes) {
  struct Row {
    DataType l, r;
    // nullopt means the pair cannot be joined on.
    std::optional<DataType> key;
  };
  const DataType ts_ms = DataType::timestamp(arrow::TimeUnit::kMillisecond);
  // Join keys follow stricter rules than comparisons. Utf8 with Int64 compares as Int64, and Utf8
  // with Date32 as Date32, but neither pair has a join key type. Lists of different item types are
  // refused too.
  const std::vector<Row> cases = {
      {DataType::int32(), DataType::int64(), DataType::int64()},
      {DataType::uint64(), DataType::uint64(), DataType::uint64()},
      {DataType::int64(), DataType::uint64(), DataType::decimal128(20, 0)},
      {DataType::float32(), DataType::int64(), DataType::float64()},
      {DataType::utf8(), DataType::large_utf8(), DataType::large_utf8()},
      {DataType::dictionary(DataType::int32(), DataType::utf8()), DataType::utf8(),
       DataType::utf8()},
      {DataType::binary(), DataType::utf8(), DataType::binary()},
      {DataType::date32(), ts_ms, ts_ms},
      {DataType::null(), DataType::int32(), DataType::int32()},
      {DataType::utf8(), DataType::int64(), std::nullopt},  // no text read as a number
      {DataType::utf8(), DataType::date32(), std::nullopt},
      {DataType::boolean(), DataType::int32(), std::nullopt},
      {DataType::list(DataType::int32()), DataType::list(DataType::int64()), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.l.to_string() + " join " + c.r.to_string());
    // Both orders are tried, since the key type must not depend on which table is on the left.
    for (const auto& [a, b] : {std::pair{c.l, c.r}, std::pair{c.r, c.l}}) {
      auto t = join_key_type(a, b);
      if (c.key) {
        ASSERT_TRUE(t) << t.error().to_string();
        EXPECT_EQ(*t, *c.key);
      } else {
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().kind(), QueryErrorKind::kPlan);
      }
    }
  }

  // Each side is cast within its own schema; an incompatible pair fails the whole planning.
  const DFSchema source(arrow::Schema({arrow::Field("id", DataType::int32(), false),
                                       arrow::Field("name", DataType::utf8(), true)}));
  const DFSchema target(arrow::Schema({arrow::Field("id", DataType::int64(), false),
                                       arrow::Field("key", DataType::int64(), true)}));
  // Int32 and Int64 meet in Int64, so only the source side gets a cast. Both sides are named id,
  // so each must be resolved in its own schema to see the difference.
  ASSERT_OK_AND_ASSIGN(JoinKeys keys, coerce_join_keys({{col("id"), col("id")}}, source, target));
  EXPECT_EQ(keys[0].first->to_string(), "CAST(id AS Int64)");
  EXPECT_EQ(keys[0].second->to_string(), "id");
  // The first pair is fine on its own; the second pairs Utf8 with Int64 and makes the whole call
  // fail, with no partial list of keys.
  auto bad = coerce_join_keys({{col("id"), col("id")}, {col("name"), col("key")}}, source, target);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "Error during planning: Cannot join on keys of types Utf8 and Int64: they have no "
            "common type");
}

// A function with a signature of the caller's choice whose coerce_types() may be overridden.
class SignatureUdf : public ScalarUDF {
 public:
  explicit SignatureUdf(Signature sig) : sig_(std::move(sig)) {}
  std::string_view name() const override { return "probe"; }
  const Signature& signature() const override { return sig_; }
  // With no arguments there is no type to pass on, so the Null type stands in.
  Result<DataType> return_type(std::span<const DataType> args) const override {
    return args.empty() ? DataType::null() : args[0];
  }
  Result<ColumnarValue> invoke(std::span<const ColumnarValue> args, int64_t) const override {
    return args[0];
  }

 private:
  Signature sig_;
};

// Overrides the hook that SignatureUdf leaves at its default, so the two together cover both
// outcomes of a user-defined signature. It returns one type per argument, as coerce_arguments
// checks the count.
class WideningUdf final : public SignatureUdf {
 public:
  WideningUdf() : SignatureUdf(Signature::user_defined(Volatility::kImmutable)) {}
  Result<std::vector<DataType>> coerce_types(std::span<const DataType> args) const override {
    return std::vector<DataType>(args.size(), DataType::float64());
  }
};

TEST(CoercionTest, ShiftAndSignatureRules) {
  const DFSchema schema(arrow::Schema({arrow::Field("_rowaddr", DataType::uint64(), false),
                                       arrow::Field("n", DataType::int32(), true),
                                       arrow::Field("s", DataType::utf8(), true)}));
  // Built by hand because the SQL conversion refuses the >> operator, so no filter text could
  // reach this rule.
  const auto shift = [](ExprRef l, ExprRef r) {
    return binary(std::move(l), Operator::kBitwiseShiftRight, std::move(r));
  };
  // The right side alone adapts in a shift: the literal turns from Int64 into Int32 and _rowaddr
  // stays UInt64. Common-type rules would have changed the left side and with it the type of the
  // result.
  ASSERT_OK_AND_ASSIGN(ExprRef e,
                       coerce(shift(col("_rowaddr"), lit(ScalarValue::int64(32))), schema));
  EXPECT_EQ(e->to_string(), "_rowaddr >> Int32(32)");
  EXPECT_EQ(data_type(*e, schema).value(), DataType::uint64());
  // With the types swapped, the unsigned right side is cast to the Int32 of the left.
  ASSERT_OK_AND_ASSIGN(e, coerce(shift(col("n"), col("_rowaddr")), schema));
  EXPECT_EQ(e->to_string(), "n >> CAST(_rowaddr AS Int32)");
  // Text on the left is refused even when the shift count already has a fitting type.
  EXPECT_FALSE(coerce(
      shift(col("s"), lit(ScalarValue::from<arrow::Int32Type>(1, DataType::int32()))), schema));

  struct Row {
    Signature sig;
    std::vector<DataType> args;
    std::string want;  // the coerced types, or the error
  };
  // Folds both outcomes into one string, so a row can expect either a list of types or an error
  // message.
  const auto text = [](const Result<std::vector<DataType>>& r) {
    if (!r) return r.error().to_string();
    std::string out;
    for (const auto& t : *r) out += (out.empty() ? "" : ",") + t.to_string();
    return out;
  };
  const auto exact =
      Signature::exact({DataType::int64(), DataType::utf8()}, Volatility::kImmutable);
  // An exact signature checks the count first, then whether each argument can be cast: Int32 goes
  // to Int64, a list does not. `any` checks the count alone and leaves Float16 as it is. The last
  // row reaches the base class's coerce_types(), which reports that it is not implemented.
  const std::vector<Row> rows = {
      {exact, {DataType::int32(), DataType::utf8()}, "Int64,Utf8"},
      {exact,
       {DataType::int64()},
       "Error during planning: Function 'probe' expects 2 arguments "
       "but received 1"},
      {exact,
       {DataType::list(DataType::int32()), DataType::utf8()},
       "Error during planning: Function 'probe' cannot take argument 1 of type " +
           DataType::list(DataType::int32()).to_string() + ": expected Int64"},
      {Signature::any(1, Volatility::kImmutable), {DataType::float16()}, "Float16"},
      {Signature::any(1, Volatility::kImmutable),
       {DataType::int8(), DataType::int8()},
       "Error during planning: Function 'probe' expects 1 arguments but received 2"},
      {Signature::user_defined(Volatility::kImmutable),
       {DataType::int8()},
       "This feature is not implemented: Function probe does not implement coerce_types"},
  };
  for (const auto& r : rows) {
    const SignatureUdf f(r.sig);
    EXPECT_EQ(text(coerce_arguments(f, r.args)), r.want) << r.sig.debug_string();
  }
  EXPECT_EQ(text(coerce_arguments(WideningUdf(), std::vector{DataType::int8()})), "Float64");

  // Signatures compare by form, types and volatility.
  EXPECT_EQ(Signature::any(1, Volatility::kImmutable), Signature::any(1, Volatility::kImmutable));
  EXPECT_NE(Signature::any(1, Volatility::kImmutable), Signature::any(1, Volatility::kVolatile));
  EXPECT_NE(Signature::any(1, Volatility::kImmutable), Signature::any(2, Volatility::kImmutable));
  EXPECT_EQ(Signature::any(1, Volatility::kImmutable).debug_string(),
            "Signature { type_signature: Any(1), volatility: Immutable }");
  // Signatures that compare equal must hash alike, also when they were built separately.
  EXPECT_EQ(exact.hash(),
            Signature::exact({DataType::int64(), DataType::utf8()}, Volatility::kImmutable).hash());
}

TEST(SqlToExprTest, AcceptedForms) {
  struct Row {
    std::string filter, converted;
  };
  // The expected text is the coerced expression, so it holds casts the filter did not ask for.
  // CAST(x AS INT UNSIGNED) gives UInt32, which is then cast to Int64 to meet the literal 0. The
  // smallest Int64 shows that the minus sign is read together with its digits: 9223372036854775808
  // alone is past the Int64 range, and the next row turns it into a decimal comparison.
  const std::vector<Row> cases = {
      {"X = 1", "x = Int64(1)"},            // case-insensitive match
      {"mixed = 1", "Mixed = Int64(1)"},    // first ASCII-case-insensitive match
      {"`Mixed` = 1", "Mixed = Int64(1)"},  // quoted: exact
      {"x == -9223372036854775808", "x = Int64(-9223372036854775808)"},
      {"x = 9223372036854775808",
       "CAST(x AS Decimal128(20, 0)) = Decimal128(20, 0)(9223372036854775808)"},
      {"x = 1e3", "CAST(x AS Float64) = Float64(1000)"},
      {"s = \"dq\"", "s = Utf8(\"dq\")"},
      {"NOT b AND ~b", "NOT b AND NOT b"},
      {"is_valid(x)", "x IS NOT NULL"},
      {"(((b))) IS NOT FALSE", "b IS NOT FALSE"},
      {"CAST(x AS INT UNSIGNED) > 0", "CAST(CAST(x AS UInt32) AS Int64) > Int64(0)"},
      {"x::TINYINT > 0", "CAST(CAST(x AS Int8) AS Int64) > Int64(0)"},
      {"SAFE_CAST(s AS DOUBLE) > 0", "TRY_CAST(s AS Float64) > Float64(0)"},
      {"CAST(x AS DECIMAL(10, 2)) > 0.5",
       "CAST(CAST(x AS Decimal128(10, 2)) AS Float64) > Float64(0.5)"},
      {"CAST(s AS TIMESTAMP(3)) IS NULL", "CAST(s AS Timestamp(Millisecond, None)) IS NULL"},
      {"s LIKE 'a' ESCAPE ''", "s LIKE Utf8(\"a\")"},
  };
  for (const auto& c : cases) {
    const std::string got = error_of(c.filter);
    if (c.converted == "ok") {
      EXPECT_TRUE(got.starts_with("ok")) << c.filter << ": " << got;
    } else {
      EXPECT_EQ(got, "ok: " + c.converted) << c.filter;
    }
  }
}

// A host program may run with a decimal-comma locale; number literals must read the same.
TEST(SqlToExprTest, NumberLiteralsDoNotDependOnTheLocale) {
  ::base::testing::CommaDecimalLocale comma;
  // The locale has to be installed on the machine; without one the test could not show anything,
  // so it is skipped and not passed.
  if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma can be had here";
  // A parse that follows the locale, such as strtod, would stop at the point and read 1 from
  // "1.5". The second filter adds a sign and an exponent: -2.5e3 is -2500.
  EXPECT_EQ(error_of("x > 1.5"), "ok: CAST(x AS Float64) > Float64(1.5)");
  EXPECT_EQ(error_of("x < -2.5e3"), "ok: CAST(x AS Float64) < Float64(-2500)");
}

TEST(SqlToExprTest, RefusedForms) {
  struct Row {
    std::string filter, message;
  };
  // Each message is a prefix of the expected text, so "SQL error" covers whatever detail the
  // parser adds, and "ok" marks a filter that must pass. The refusals come from different stages:
  // the parser, the conversion, or the check that the filter is the whole text.
  const std::vector<Row> cases = {
      {"x XOR 1", "This feature is not implemented: Operator XOR is not supported"},
      {"x <=> 1", "This feature is not implemented: Operator <=> is not supported"},
      {"x >> 1 > 0", "This feature is not implemented: Operator >> is not supported"},
      {"+x > 0", "This feature is not implemented: Unary operator 'Plus' is not supported"},
      {"b IS UNKNOWN",
       "This feature is not implemented: Expression 'b IS UNKNOWN' is not supported"},
      {"CASE WHEN b THEN 1 END = 1",
       "This feature is not implemented: Expression 'CASE WHEN b THEN 1 END' is not supported"},
      {"s SIMILAR TO 'a'",
       "This feature is not implemented: Expression 's SIMILAR TO 'a'' is not supported"},
      {"s LIKE 'a' ESCAPE 1",
       "Error during planning: Invalid escape character in LIKE expression. Expected a single "
       "character wrapped with single quotes, got 1"},
      {"nope(x)", "Error during planning: Error parsing function: Invalid function 'nope'"},
      {"CAST(x AS DECIMAL) > 0",
       "This feature is not implemented: Must provide precision and scale for decimal: None"},
      {"CAST(x AS DECIMAL(5)) > 0",
       "This feature is not implemented: Must provide precision and scale for decimal: "
       "Precision(5)"},
      {"CAST(x AS TIMESTAMP(4)) > 0",
       "This feature is not implemented: Unsupported datetime resolution: Some(4)"},
      {"CAST(1 AS INT) = x AND CAST('z' AS INT) = 1", "ok"},  // failing literal casts wait for use
      {"x = 1 +", "SQL error"},
      {"a.b.c = 1", "Schema error: No field named a."},
      {"s[1:2] = 'a'", "This feature is not implemented: Slice subscript is not supported"},
      {"s[1] = 'a'", "This feature is not implemented: Field access could not be planned: s[1]"},
      // The filter must be the whole text: nothing after it is dropped silently.
      {"x > 1 garbage", "Error during planning: Filter is not valid: x > 1 garbage"},
      {"x > 1 LIMIT 5", "Error during planning: Filter is not valid: x > 1 LIMIT 5"},
      {"x > 1 ORDER BY x", "Error during planning: Filter is not valid: x > 1 ORDER BY x"},
      {"x > 1 GROUP BY x", "Error during planning: Filter is not valid: x > 1 GROUP BY x"},
      {"x > 1; y > 2", "Error during planning: Filter is not valid: x > 1; y > 2"},
      {"x > 1 )", "Error during planning: Filter is not valid: x > 1 )"},
      {"x > 1;", "ok"},
      {"(x > 1)", "ok"},
  };
  // Compared with starts_with, unlike the accepted forms, so a row need not spell out a long
  // message.
  for (const auto& c : cases) {
    EXPECT_TRUE(error_of(c.filter).starts_with(c.message))
        << c.filter << ": " << error_of(c.filter);
  }
}

TEST(SqlToExprTest, ExpressionTextAndFunctionSuggestions) {
  static const auto registry = FunctionRegistry::with_builtins();
  const DFSchema schema = test_schema();
  struct Row {
    std::string text, want;
  };
  // The suggestion depends on a close name: 'uper' is one letter short of 'upper' and gets a hint,
  // while 'zzzzzzzz' is near no function and gets none. An alias or a star is refused even though
  // it is valid SQL in a select list.
  const std::vector<Row> rows = {
      {"x + 1", "x + Int64(1)"},
      {"x, y", "x"},  // only the first item
      {"upper(s)", "upper(s)"},
      {"x AS y", "Error during planning: Expression is not valid: x AS y"},
      {"*", "Error during planning: Expression is not valid: *"},
      {"t.*", "Error during planning: Expression is not valid: t.*"},
      {"uper(s)",
       "Error during planning: Error parsing function: Invalid function 'uper'.\nDid you mean "
       "'upper'?"},
      {"zzzzzzzz(s)", "Error during planning: Error parsing function: Invalid function 'zzzzzzzz'"},
  };
  for (const auto& r : rows) {
    auto e = parse_expression_text(r.text, schema, registry);
    EXPECT_EQ(e ? (*e)->to_string() : e.error().to_string(), r.want) << r.text;
  }
  // A text that does not parse keeps the parser's error kind, apart from the planning errors for
  // texts that parse but are no plain expression.
  EXPECT_EQ(parse_expression_text("x +", schema, registry).error().kind(),
            QueryErrorKind::kSqlParser);
}

// A function answering to a second name, for the registry's alias lookups.
class AliasedUdf final : public ScalarUDF {
 public:
  AliasedUdf(std::string name, std::string alias)
      : name_(std::move(name)),
        alias_(std::move(alias)),
        sig_(Signature::exact({DataType::int64()}, Volatility::kImmutable)) {}
  std::string_view name() const override { return name_; }
  std::vector<std::string> aliases() const override { return {alias_}; }
  const Signature& signature() const override { return sig_; }
  Result<arrow::DataType> return_type(std::span<const arrow::DataType>) const override {
    return DataType::int64();
  }
  Result<ColumnarValue> invoke(std::span<const ColumnarValue> args, int64_t) const override {
    return args[0];
  }

 private:
  std::string name_, alias_;
  Signature sig_;
};

// Each call gives a new object. The registry tests compare the pointers, because two functions of
// this kind with one name count as equal under ScalarUDF::equals().
ScalarUDFRef udf_named(std::string name) {
  return make_scalar_udf(std::move(name), {DataType::int64()}, DataType::int64(),
                         Volatility::kImmutable,
                         [](std::span<const ColumnarValue> args, int64_t) -> Result<ColumnarValue> {
                           return args[0];
                         });
}

// A namespace variable is needed because a group is registered as a plain function pointer, which
// cannot capture a counter.
int group_made = 0;
std::vector<ScalarUDFRef> counted_group() {
  // The objects are created anew on every call, so a second call would show both in this count and
  // as different pointers.
  ++group_made;
  return {std::make_shared<AliasedUdf>("twice", "double_it"), udf_named("shared")};
}

TEST(FunctionRegistryTest, GroupIsMadeOnceWhenFirstNeededAndKeepsRegistrationOrder) {
  // Reset first, as the counter outlives a single test.
  group_made = 0;
  const ScalarUDFRef before = udf_named("shared");
  const ScalarUDFRef after = udf_named("later");
  FunctionRegistry registry;
  // This gives three layers: `before`, the group, and `after`. Searching starts from the last,
  // which is what the next checks rely on.
  registry.register_scalar(before);
  registry.register_group(&counted_group);
  registry.register_scalar(after);
  // A name registered after the group is answered without making it.
  EXPECT_EQ(registry.scalar("later"), after);
  EXPECT_EQ(group_made, 0);
  // Copied while the group is still unmade, so the later checks prove that making it through
  // `registry` also serves the copy.
  const FunctionRegistry copy = registry;
  // The group replaces the function of the same name registered before it.
  const ScalarUDFRef shared = registry.scalar("shared");
  ASSERT_NE(shared, nullptr);
  EXPECT_NE(shared, before);
  EXPECT_EQ(group_made, 1);
  // Copies share the group as made: the same objects, made once.
  EXPECT_EQ(copy.scalar("shared"), shared);
  ASSERT_NE(copy.scalar("double_it"), nullptr);
  EXPECT_EQ(copy.scalar("double_it")->name(), "twice");
  EXPECT_EQ(registry.scalar("double_it"), registry.scalar("twice"));
  EXPECT_EQ(registry.scalar("missing"), nullptr);
  // "shared" was registered twice, alone and in the group, but is listed once; the alias double_it
  // is listed beside the name twice.
  EXPECT_EQ(registry.scalar_names(),
            (std::vector<std::string>{"double_it", "later", "shared", "twice"}));
  EXPECT_EQ(group_made, 1);
  // A registration after the group replaces the group's function.
  FunctionRegistry replaced = copy;
  const ScalarUDFRef mine = udf_named("twice");
  replaced.register_scalar(mine);
  EXPECT_EQ(replaced.scalar("twice"), mine);
  EXPECT_EQ(replaced.scalar("double_it")->name(), "twice");
  EXPECT_NE(replaced.scalar("double_it"), mine);
  EXPECT_EQ(group_made, 1);
  // An unknown name or a listing makes a group no lookup has needed yet.
  group_made = 0;
  FunctionRegistry fresh;
  fresh.register_group(&counted_group);
  // A name that no layer knows forces the search through all of them, and that makes the group.
  EXPECT_EQ(fresh.scalar("missing"), nullptr);
  EXPECT_EQ(group_made, 1);
  // The built-in functions have eleven names and aliases in all; adding one means changing this
  // number.
  EXPECT_EQ(FunctionRegistry::with_builtins().scalar_names().size(), 11u);
}

// Simplification runs on the coerced expression, so the rules meet literals that already have the
// type of their column.
Result<ExprRef> simplified(std::string_view text, const SimplifyOptions& options = {}) {
  TRY_ASSIGN(ExprRef e, plan(text));
  return simplify(e, test_schema(), options);
}

// Gives the bare text without the "ok: " prefix of error_of(), so a failure shows as the error
// message itself.
std::string simplified_text(std::string_view text, const SimplifyOptions& options = {}) {
  auto r = simplified(text, options);
  return r ? (*r)->to_string() : r.error().to_string();
}

TEST(SimplifyTest, CanonicalisationFoldingAndRules) {
  struct Row {
    std::string in, out;
  };
  // A literal moves to the right and the operator turns with it: 5 < x becomes x > 5. NOT over a
  // comparison flips the operator for integers but not for floats. Lists of up to three values on
  // a plain column become comparisons joined by OR, or by AND for NOT IN; four values, or x + 1 on
  // the left, keep the list.
  const std::vector<Row> cases = {
      {"5 < x", "x > Int64(5)"},
      {"x > 1 + 2", "x > Int64(3)"},
      {"Mixed < x", "x > Mixed"},  // the later-sorting column goes left
      {"x = 1 AND TRUE", "x = Int64(1)"},
      {"x = 1 AND FALSE", "Boolean(false)"},
      {"x = 1 OR TRUE", "Boolean(true)"},
      {"NOT NOT b", "b"},
      {"NOT (x < 3)", "x >= Int64(3)"},
      {"NOT (y < 3)", "NOT y < Float64(3)"},  // NaN: not the same as y >= 3
      {"NOT (x IS NULL)", "x IS NOT NULL"},
      {"n IS NULL", "Boolean(false)"},  // n is not nullable
      {"x IN (1)", "x = Int64(1)"},
      {"x IN (1, 2, 3)", "x = Int64(1) OR x = Int64(2) OR x = Int64(3)"},
      {"x NOT IN (1, 2)", "x != Int64(1) AND x != Int64(2)"},
      {"x IN (1, 2, 3, 4)", "x IN ([Int64(1), Int64(2), Int64(3), Int64(4)])"},
      {"x + 1 IN (1, 2)", "x + Int64(1) IN ([Int64(1), Int64(2)])"},
      {"x = 1 / 0", "x = Int64(1) / Int64(0)"},  // left for execution to report
      {"x = 1 AND x = 1", "x = Int64(1)"},
      {"s = 'a' || 'b'", "s = Utf8(\"ab\")"},
      {"CAST('7' AS INT) = n", "Int32(7) = n"},  // canonicalised before folding
  };
  for (const auto& c : cases) EXPECT_EQ(simplified_text(c.in), c.out) << c.in;

  // A cast applied directly to a literal that fails, fails the simplification.
  ASSERT_OK_AND_ASSIGN(ExprRef bad, plan("x = 1"));
  // Built directly, replacing the planned filter, so that the failing cast of 'z' to Int32 sits
  // right on the literal. Unlike 1 / 0 in the table, which stays in the expression, it makes
  // simplify() itself return the Arrow error.
  bad = binary(col("n"), Operator::kEq, cast(lit(ScalarValue::utf8("z")), DataType::int32()));
  auto r = simplify(bad, test_schema());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QueryErrorKind::kArrow);
}

TEST(SimplifyTest, NowFoldsToQueryStart) {
  const auto registry = FunctionRegistry::with_builtins();
  const DFSchema schema = test_schema();
  ASSERT_OK_AND_ASSIGN(ExprRef e, parse_filter("now() > CAST(x AS TIMESTAMP)", schema, registry));
  ASSERT_OK_AND_ASSIGN(e, coerce(e, schema));
  SimplifyOptions o;
  // One second after the epoch. now() is replaced by this very number as a nanosecond timestamp in
  // UTC.
  o.query_start_ns = 1'000'000'000;
  ASSERT_OK_AND_ASSIGN(ExprRef s, simplify(e, schema, o));
  // Two casts are left on x: the one written in the filter, to microseconds without a zone, and
  // the one coercion added to match the type of now().
  EXPECT_EQ(s->to_string(),
            "Timestamp(Nanosecond, Some(\"+00:00\"))(1000000000) > CAST(CAST(x AS "
            "Timestamp(Microsecond, None)) AS Timestamp(Nanosecond, Some(\"+00:00\")))");
}

TEST(SimplifyTest, ExecutionPropsFixTheQueryStart) {
  const auto registry = FunctionRegistry::with_builtins();
  const DFSchema schema = test_schema();
  // Not coerced, as both sides have the same type already. It folds to true only if both calls
  // become the same literal.
  ASSERT_OK_AND_ASSIGN(ExprRef twice, parse_filter("now() = now()", schema, registry));
  // Without a given start the clock is still read once, so both calls see one instant.
  ASSERT_OK_AND_ASSIGN(ExprRef s, simplify(twice, schema));
  EXPECT_EQ(s->to_string(), "Boolean(true)");

  const ExecutionProps props(1'500'000'000);
  ASSERT_OK_AND_ASSIGN(ExprRef e, parse_filter("now() > CAST(x AS TIMESTAMP)", schema, registry));
  ASSERT_OK_AND_ASSIGN(e, coerce(e, schema));
  SimplifyOptions ignored;
  ignored.query_start_ns = 7;  // the properties win
  // The expected value is the 1500000000 of the properties; the 7 in the options would show up
  // here if it were used.
  ASSERT_OK_AND_ASSIGN(s, simplify(e, schema, props, ignored));
  const auto* cmp = s->as<BinaryExpr>();
  ASSERT_NE(cmp, nullptr);
  EXPECT_EQ(cmp->left->to_string(), "Timestamp(Nanosecond, Some(\"+00:00\"))(1500000000)");

  // Names count from 1 and copies of the properties share the counter.
  const ExecutionProps copy = props;
  EXPECT_EQ(props.alias_generator().next("__common_expr"), "__common_expr_1");
  EXPECT_EQ(copy.alias_generator().next("__common_expr"), "__common_expr_2");
  EXPECT_EQ(ExecutionProps().alias_generator().next("x"), "x_1");
  // Default properties have not started: the start reads 0 and started() tells that this is no
  // clock value.
  EXPECT_EQ(ExecutionProps().query_start_ns(), 0);
  EXPECT_FALSE(ExecutionProps().started());
  // The bound is also a check on the unit, as a present-day reading in microseconds would be a
  // thousand times smaller and fail.
  const int64_t before = ExecutionProps::starting_now().query_start_ns();
  EXPECT_GT(before, 1'600'000'000'000'000'000);  // a real clock reading, in nanoseconds
}

TEST(SimplifyTest, StopsAfterMaxCycles) {
  // Each cycle removes one NOT NOT pair and folds nothing else; one cycle leaves the rest.
  ASSERT_OK_AND_ASSIGN(ExprRef e, plan("NOT NOT NOT NOT b"));
  SimplifyOptions one;
  one.max_cycles = 1;
  // `once` only has to differ from the input; its exact form is left open. Without the limit the
  // four NOTs are gone entirely.
  ASSERT_OK_AND_ASSIGN(ExprRef once, simplify(e, test_schema(), one));
  ASSERT_OK_AND_ASSIGN(ExprRef full, simplify(e, test_schema()));
  EXPECT_EQ(full->to_string(), "b");
  EXPECT_NE(*once, *e);
}

TEST(SimplifyTest, GuaranteesFoldPredicates) {
  // Both bounds belong to the range, as the rows with 5 to 5 show: there x = 5 is true for every
  // row.
  const auto range = [](Guarantee::Nulls nulls, int64_t lo, int64_t hi) {
    return Guarantee{col("x"), nulls, ScalarValue::int64(lo), ScalarValue::int64(hi)};
  };
  using N = Guarantee::Nulls;
  struct Row {
    std::string filter;
    Guarantee g;
    // Says whether the expression is used as a row filter, where null and false both drop the row,
    // or as a value, where they must stay apart.
    bool in_filter;
    std::string out;
  };
  // A predicate folds when the whole range gives one answer. With x from 0 to 10, x > 20 is false
  // everywhere and x >= 0 is true everywhere, but x < 5 depends on the row and stays. If x may be
  // null and the predicate holds for all other values, a filter becomes x IS NOT NULL. In a list,
  // 15 lies within 10 to 20 and keeps the whole test, while a list of 1 to 5 misses the range and
  // is false.
  const std::vector<Row> cases = {
      {"x > 20", range(N::kNeverNull, 0, 10), false, "Boolean(false)"},
      {"x >= 0", range(N::kNeverNull, 0, 10), false, "Boolean(true)"},
      {"x = 5", range(N::kNeverNull, 5, 5), false, "Boolean(true)"},
      {"x != 5", range(N::kNeverNull, 6, 9), false, "Boolean(true)"},
      {"x < 5", range(N::kNeverNull, 0, 10), false, "x < Int64(5)"},
      {"x IN (20, 30)", range(N::kNeverNull, 0, 10), false, "Boolean(false)"},
      {"x > 20 AND s = 'a'", range(N::kNeverNull, 0, 10), false, "Boolean(false)"},
      {"x > 20 OR x < 0", range(N::kNeverNull, 0, 10), false, "Boolean(false)"},
      // Possibly null: false-or-null is false only where null rows are dropped anyway.
      {"x > 20", range(N::kPossiblyNull, 0, 10), true, "Boolean(false)"},
      {"x > 20", range(N::kPossiblyNull, 0, 10), false, "x > Int64(20)"},
      {"NOT (x > 20)", range(N::kPossiblyNull, 0, 10), true, "x IS NOT NULL"},
      {"NOT (x > 20)", range(N::kPossiblyNull, 0, 10), false, "x <= Int64(20)"},
      {"20 < x", range(N::kNeverNull, 0, 10), false, "Boolean(false)"},
      {"CAST('3' AS BIGINT) > x", range(N::kNeverNull, 5, 10), false, "Boolean(false)"},
      {"x < 20", range(N::kPossiblyNull, 0, 10), true, "x IS NOT NULL"},
      {"x IS NULL", range(N::kNeverNull, 0, 10), false, "Boolean(false)"},
      {"x IS NULL", Guarantee{col("x"), N::kAlwaysNull, {}, {}}, false, "Boolean(true)"},
      {"x > 1", Guarantee{col("x"), N::kAlwaysNull, {}, {}}, false, "Boolean(NULL)"},
      // In a filter, null rows are dropped: an all-null column decides the predicate.
      {"x > 1", Guarantee{col("x"), N::kAlwaysNull, {}, {}}, true, "Boolean(false)"},
      {"x > 1 AND s = 'a'", Guarantee{col("x"), N::kAlwaysNull, {}, {}}, true, "Boolean(false)"},
      {"x > 1 OR s = 'a'", Guarantee{col("x"), N::kAlwaysNull, {}, {}}, true, "s = Utf8(\"a\")"},
      {"x > 1 OR s = 'a'", Guarantee{col("x"), N::kAlwaysNull, {}, {}}, false,
       "Boolean(NULL) OR s = Utf8(\"a\")"},
      {"NOT (x > 1)", Guarantee{col("x"), N::kAlwaysNull, {}, {}}, true, "Boolean(false)"},
      {"x IN (1, 2, 3, 4, 5)", Guarantee{col("x"), N::kAlwaysNull, {}, {}}, true, "Boolean(false)"},
      // Long IN lists and BETWEEN are decided like the comparisons they stand for.
      {"x IN (1, 2, 3, 4, 5)", range(N::kNeverNull, 10, 20), false, "Boolean(false)"},
      {"x IN (1, 2, 3, 4, 15)", range(N::kNeverNull, 10, 20), false,
       "x IN ([Int64(1), Int64(2), Int64(3), Int64(4), Int64(15)])"},
      {"x IN (1, 2, 3, 4, 7)", range(N::kNeverNull, 7, 7), false, "Boolean(true)"},
      {"x NOT IN (1, 2, 3, 4, 5)", range(N::kNeverNull, 10, 20), false, "Boolean(true)"},
      {"x IN (1, 2, 3, NULL)", range(N::kNeverNull, 10, 20), false,
       "x IN ([Int64(1), Int64(2), Int64(3), Int64(NULL)])"},  // null, not false
      {"x IN (1, 2, 3, 4, 5)", range(N::kPossiblyNull, 10, 20), true, "Boolean(false)"},
      {"x BETWEEN 1 AND 5", range(N::kNeverNull, 10, 20), false, "Boolean(false)"},
      {"x BETWEEN 5 AND 25", range(N::kNeverNull, 10, 20), false, "Boolean(true)"},
      {"x NOT BETWEEN 5 AND 25", range(N::kNeverNull, 10, 20), false, "Boolean(false)"},
      {"x BETWEEN 15 AND 25", range(N::kNeverNull, 10, 20), false,
       "x BETWEEN Int64(15) AND Int64(25)"},
      {"x BETWEEN 5 AND 25", range(N::kPossiblyNull, 10, 20), true, "x IS NOT NULL"},
  };
  for (const auto& c : cases) {
    SimplifyOptions o;
    o.guarantees = {c.g};
    // Set for each row, since several filters appear twice with the same guarantee and differ only
    // in this flag.
    o.in_filter = c.in_filter;
    EXPECT_EQ(simplified_text(c.filter, o), c.out) << c.filter;
  }
}

// Float bounds leave NaN out, and IEEE comparisons with NaN are false (`<>` true): under the
// bounds of the non-NaN values a simplified filter selects exactly the rows the plain one does.
TEST(SimplifyTest, FloatGuaranteesNeverOverruleNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto schema = arrow::Schema::make({arrow::Field("y", DataType::float64(), true)});
  const DFSchema df(*schema);
  static const auto registry = FunctionRegistry::with_builtins();
  // Run with and without a null in the column, since the guarantee must describe the batch
  // truthfully in both rounds. Each round builds its own batch.
  for (const bool never_null : {false, true}) {
    arrow::Float64Builder fb;
    for (std::optional<double> v : {std::optional<double>(nan), std::optional<double>(1.0),
                                    std::optional<double>(5.0), std::optional<double>(),
                                    std::optional<double>(-nan)}) {
      // In the never-null round the empty entry is left out, which gives four rows instead of
      // five. Both signs of NaN stay in.
      if (v) {
        fb.append(*v);
      } else if (!never_null) {
        fb.append_null();
      }
    }
    ASSERT_OK_AND_ASSIGN(auto batch, arrow::RecordBatch::make(schema, {fb.finish().value()}));
    // Plans and runs an expression and returns the selected row numbers. -1 is no row number, so a
    // failure cannot pass for an empty selection; the failed expectation is recorded as well.
    const auto rows = [&](const ExprRef& e) {
      auto p = create_physical_expr(e, df);
      EXPECT_TRUE(p) << e->to_string();
      if (!p) return std::vector<int64_t>{-1};
      auto r = selected_rows(**p, batch);
      EXPECT_TRUE(r) << e->to_string();
      return r ? *r : std::vector<int64_t>{-1};
    };
    SimplifyOptions o;
    o.in_filter = true;
    // The bounds 1 to 5 are true for the ordinary numbers in the column and say nothing of the NaN
    // rows.
    o.guarantees = {Guarantee{col("y"), never_null ? Guarantee::Nulls::kNeverNull
                                                   : Guarantee::Nulls::kPossiblyNull,
                              ScalarValue::float64(1.0), ScalarValue::float64(5.0)}};
    // Many of these look decided by the bounds. y < 100 holds for 1 to 5, yet NaN < 100 is false,
    // so folding it to true would add the NaN rows; y != 50 holds for NaN too. The last three
    // compare with a NaN literal.
    for (std::string_view f :
         {"-19.75 <= y", "y >= -19.75", "y < 100", "y <= 5", "y > 20", "y = 1", "y != 50",
          "y != 1", "NOT (y > 20)", "NOT (y < 0)", "y BETWEEN 0 AND 10",
          "y NOT BETWEEN 20 AND 30", "y NOT BETWEEN 0 AND 10", "y IN (0, 1, 5, 7, 9)",
          "y IN (20, 30, 40, 50)", "y NOT IN (20, 30, 40, 50)", "y NOT IN (1, 2, 3, 4, 5)",
          "y > 0 OR y < -1", "y > 0 AND y < 10", "y = CAST('NaN' AS DOUBLE)",
          "y < CAST('NaN' AS DOUBLE)", "y > CAST('NaN' AS DOUBLE)"}) {
      ASSERT_OK_AND_ASSIGN(ExprRef parsed, parse_filter(f, df, registry));
      ASSERT_OK_AND_ASSIGN(ExprRef plain, coerce(parsed, df));
      ASSERT_OK_AND_ASSIGN(ExprRef simplified, simplify(plain, df, o));
      // Selected rows are compared and not the texts, since a simplified form may look different
      // as long as it picks the same rows.
      EXPECT_EQ(rows(simplified), rows(plain))
          << f << " simplified to " << simplified->to_string() << " (never null: " << never_null
          << ")";
    }
  }
  // A column known to hold no NaN still folds under its bounds.
  SimplifyOptions o;
  o.in_filter = true;
  Guarantee g{col("y"), Guarantee::Nulls::kNeverNull, ScalarValue::float64(1.0),
              ScalarValue::float64(5.0)};
  // With NaN ruled out, the bounds cover every value: y < 100 may fold to true and y > 20 to
  // false, which the rounds above had to leave alone.
  g.may_hold_nan = false;
  o.guarantees = {g};
  EXPECT_EQ(simplified_text("y < 100", o), "Boolean(true)");
  EXPECT_EQ(simplified_text("y > 20", o), "Boolean(false)");
}

// An expression that fails when evaluated fails after simplification too, with or without
// guarantees: no rule drops it or decides it.
TEST(SimplifyTest, NeverTurnsAFailingExpressionIntoAValue) {
  arrow::Int64Builder xb;
  // The values lie within the bounds 1 to 9 given below, so the guarantee is true for this batch.
  for (int64_t v : {1, 7, 9}) xb.append(v);
  auto schema = arrow::Schema::make({arrow::Field("x", DataType::int64(), false)});
  ASSERT_OK_AND_ASSIGN(auto batch, arrow::RecordBatch::make(schema, {xb.finish().value()}));
  const DFSchema df(*schema);
  static const auto registry = FunctionRegistry::with_builtins();
  SimplifyOptions plain_options;
  plain_options.in_filter = true;
  SimplifyOptions guaranteed = plain_options;
  guaranteed.guarantees = {Guarantee{col("x"), Guarantee::Nulls::kNeverNull,
                                     ScalarValue::int64(1), ScalarValue::int64(9)}};
  // In most of these the part without the error would decide the result alone: x < 100 is true for
  // all three rows, so OR could tempt a rule to drop x / 0. Some errors hit only certain rows: x *
  // 9223372036854775807 overflows for 7 and 9 but not for 1, and x - 9223372036854775807 - 3
  // leaves the Int64 range only for x = 1.
  for (std::string_view f :
       {"((0)/(0)) IS NULL OR x > 5", "((0)/(0)) IS NOT NULL AND x > 5", "(0/0 = 1) OR x > 0",
        "(0/0 = 1) AND x > 20", "(x / 0 = 1) OR x < 100", "(x * 9223372036854775807 > 0) OR x >= 1",
        "CAST('z' || CAST(x AS VARCHAR) AS BIGINT) = 1 OR x < 100", "-(x - 9223372036854775807 - 3) > 0 OR x > 0",
        "(x % 0) IS NULL"}) {
    ASSERT_OK_AND_ASSIGN(ExprRef parsed, parse_filter(f, df, registry));
    ASSERT_OK_AND_ASSIGN(ExprRef coerced, coerce(parsed, df));
    ASSERT_OK_AND_ASSIGN(PhysicalExprRef plain_p, create_physical_expr(coerced, df));
    // Checks the starting point first. If the unsimplified filter ran without an error, the check
    // on the simplified one would mean nothing.
    ASSERT_FALSE(selected_rows(*plain_p, batch)) << f << " should fail as written";
    // The second round adds the bounds on x, which make comparisons such as x > 0 and x < 100
    // known and so give more rules a chance to fire.
    for (const auto* o : {&plain_options, &guaranteed}) {
      ASSERT_OK_AND_ASSIGN(ExprRef simplified, simplify(coerced, df, *o));
      ASSERT_OK_AND_ASSIGN(PhysicalExprRef p, create_physical_expr(simplified, df));
      auto got = selected_rows(*p, batch);
      EXPECT_FALSE(got) << f << " simplified to " << simplified->to_string() << " selects "
                        << (got ? got->size() : 0) << " rows";
    }
  }
}

// The comparison is between trees, not texts. The SQL already contains the casts coercion added,
// so planning it again must not add further ones.
TEST(UnparseTest, ReadsBackToTheSameExpression) {
  // These cover what is easily lost in writing: a quote doubled inside a string, an ESCAPE
  // character, a negative number, a name that needs backticks, and predicates compared with each
  // other.
  const std::vector<std::string> filters = {
      "x > 1 AND (y < 2.5 OR s LIKE 'it''s%' ESCAPE '!')",
      "NOT (x IN (1, 2)) AND x NOT BETWEEN -3 AND 3",
      "(b IS NOT TRUE) = (s IS NULL)",
      "TRY_CAST(s AS DOUBLE) > -(x) AND CAST(x AS VARCHAR) = '1'",
      "`Mixed` + 1 > 2 AND s ILIKE 'A_'",
      "starts_with(s, 'ab')",
  };
  for (const auto& f : filters) {
    ASSERT_OK_AND_ASSIGN(ExprRef e, plan(f));
    ASSERT_OK_AND_ASSIGN(std::string sql, expr_to_sql(*e));
    ASSERT_OK_AND_ASSIGN(ExprRef back, plan(sql));
    EXPECT_EQ(*back, *e) << f << " -> " << sql;
  }
  ASSERT_OK_AND_ASSIGN(std::string sql, expr_to_sql(*plan("x > 1 AND b").value()));
  // Every comparison gets its own parentheses, even where precedence would not ask for them.
  EXPECT_EQ(sql, "((x > 1) AND b)");
  struct TypeCase {
    DataType t;
    std::string name;
  };
  // The name must bring back the same type: only the timestamp with a zone is written with WITH
  // TIME ZONE, and Utf8 and LargeUtf8 get different names.
  for (const auto& c : std::vector<TypeCase>{
           {DataType::float64(), "DOUBLE"},
           {DataType::utf8(), "VARCHAR"},
           {DataType::large_utf8(), "TEXT"},
           {DataType::int64(), "BIGINT"},
           {DataType::int32(), "INTEGER"},
           {DataType::date32(), "DATE"},
           {DataType::timestamp(arrow::TimeUnit::kMicrosecond), "TIMESTAMP"},
           {DataType::timestamp(arrow::TimeUnit::kMicrosecond, "UTC"), "TIMESTAMP WITH TIME ZONE"},
       }) {
    EXPECT_EQ(type_to_sql(c.t).value(), c.name);
  }
  // A list has no name in this SQL, so the function fails instead of writing something close.
  EXPECT_FALSE(type_to_sql(DataType::list(DataType::int32())));
}

// Whole numbers past the Int64 range that UInt64 holds are read as UInt64, compare exactly with
// unsigned and signed columns (no two neighbours meet as the same double), and print back as
// digits that read back to the same literal. One past 2^64 - 1 is a double.
TEST(UnparseTest, UnsignedWholeNumbersKeepEveryDigit) {
  arrow::UInt64Builder ub;
  // The expected row numbers follow this order: row 0 is 2^64 - 1, row 1 one less, row 2 is 2^63,
  // row 3 one more, row 4 is 7. Doubles of this size are 2048 apart, so rows 2 and 3 would look
  // equal if they were compared as doubles.
  for (uint64_t v : {18446744073709551615ull, 18446744073709551614ull, 9223372036854775808ull,
                     9223372036854775809ull, 7ull}) {
    ub.append(v);
  }
  arrow::Int64Builder ib;
  // Row 0 is the largest Int64, one below the literal 2^63 used in the filters. Read as doubles
  // the two would be equal, and i = 9223372036854775808 would wrongly find it.
  for (int64_t v : {std::numeric_limits<int64_t>::max(), int64_t{-1}, int64_t{0},
                    std::numeric_limits<int64_t>::max() - 1, int64_t{7}}) {
    ib.append(v);
  }
  auto schema = arrow::Schema::make({arrow::Field("u", DataType::uint64(), false),
                                     arrow::Field("i", DataType::int64(), false)});
  ASSERT_OK_AND_ASSIGN(auto batch, arrow::RecordBatch::make(
                                       schema, {ub.finish().value(), ib.finish().value()}));
  const DFSchema df(*schema);
  static const auto registry = FunctionRegistry::with_builtins();
  struct Case {
    std::string filter;
    std::vector<int64_t> rows;
  };
  const std::vector<Case> cases = {
      {"u = 18446744073709551615", {0}},
      {"u = 18446744073709551614", {1}},
      {"u < 18446744073709551615", {1, 2, 3, 4}},
      {"u = 9223372036854775808", {2}},
      {"u >= 9223372036854775809", {0, 1, 3}},
      {"u IN (9223372036854775809, 18446744073709551614)", {1, 3}},
      {"u BETWEEN 9223372036854775808 AND 18446744073709551614", {1, 2, 3}},
      {"u = 7", {4}},
      // A signed column meets them exactly too: its largest value is below 2^63.
      {"i = 9223372036854775808", {}},
      {"i < 9223372036854775808", {0, 1, 2, 3, 4}},
      {"i IN (9223372036854775808, 7)", {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    ASSERT_OK_AND_ASSIGN(ExprRef parsed, parse_filter(c.filter, df, registry));
    ASSERT_OK_AND_ASSIGN(ExprRef coerced, coerce(parsed, df));
    ASSERT_OK_AND_ASSIGN(PhysicalExprRef p, create_physical_expr(coerced, df));
    auto got = selected_rows(*p, batch);
    ASSERT_TRUE(got);
    // The exact row numbers are compared in order, so an additional match and a missing one both
    // fail.
    EXPECT_EQ(*got, c.rows);
  }
  // The two ends of the range beyond Int64: 2^63 and 2^64 - 1. The text is only parsed and not
  // coerced here, so the literal itself has to come back as UInt64.
  for (uint64_t v : {9223372036854775808ull, 18446744073709551615ull}) {
    const ExprRef e =
        binary(col("u"), Operator::kEq, lit(ScalarValue::from<arrow::UInt64Type>(v, DataType::uint64())));
    ASSERT_OK_AND_ASSIGN(std::string sql, expr_to_sql(*e));
    ASSERT_OK_AND_ASSIGN(ExprRef back, parse_filter(sql, df, registry));
    EXPECT_EQ(*back, *e) << sql;
  }
  // This is 2^64, the first value UInt64 cannot hold. It is accepted as a double and no longer
  // digit for digit.
  ASSERT_OK_AND_ASSIGN(ExprRef above, parse_filter("u = 18446744073709551616", df, registry));
  EXPECT_EQ(above->to_string(), "u = Float64(1.8446744073709552e+19)");
}

// Deepest parenthesis nesting of a text.
size_t paren_depth(std::string_view sql) {
  size_t depth = 0;
  size_t most = 0;
  for (char c : sql) {
    // The depth is raised before it is compared, so "(a)" gives 1 and a text without parentheses
    // 0.
    if (c == '(') most = std::max(most, ++depth);
    if (c == ')') --depth;
  }
  return most;
}

// A run of one operator unparses flat: a chain longer than the parser's nesting limit still
// reads back. Only AND and OR flatten on the right, where regrouping cannot change the value.
TEST(UnparseTest, OperatorChainsUnparseFlat) {
  // Three chains of different shape: AND nested on the left, OR nested on the right, and a sum
  // nested on the left. Sixty rounds give each chain 61 operands.
  ExprRef left_and = plan("x > 0").value();
  ExprRef right_or = plan("x > 0").value();
  ExprRef sum = col("x");
  for (int k = 1; k <= 60; ++k) {
    ExprRef term = plan("x > " + std::to_string(k)).value();
    left_and = and_(left_and, term);
    right_or = or_(term, right_or);
    sum = binary(sum, Operator::kPlus, col("x"));
  }
  const ExprRef sum_cmp = binary(sum, Operator::kGt, lit(ScalarValue::int64(0)));
  for (const ExprRef& e : {left_and, right_or, sum_cmp}) {
    ASSERT_OK_AND_ASSIGN(std::string sql, expr_to_sql(*e));
    // With one pair of parentheses per operator, the depth would grow with the chain to about 60.
    // A flat chain stays within 3 however long it gets.
    EXPECT_LE(paren_depth(sql), 3u) << sql;
    ASSERT_OK_AND_ASSIGN(ExprRef back, plan(sql));
    ASSERT_OK_AND_ASSIGN(std::string again, expr_to_sql(*back));
    EXPECT_EQ(again, sql);
    // The parser groups a flat OR chain to the left, so the chain built to the right comes back as
    // a different tree of equal value. For that one only the text, written out a second time
    // above, is compared.
    if (e != right_or) {
      EXPECT_EQ(*back, *e) << sql;
    }
  }
  struct Case {
    std::string filter;
    std::string sql;
  };
  // Minus must keep a group on its right: x - (x - 1) is 1, while x - x - 1 is -1. The OR inside
  // the AND chain keeps its parentheses too, and a run of one operator is written without any
  // between its terms.
  const Case cases[] = {
      {"x - (x - 1) > 0", "((x - (x - 1)) > 0)"},
      {"x - x - 1 > 0", "((x - x - 1) > 0)"},
      {"(x + 1) * 2 > x * 2 * 3", "(((x + 1) * 2) > (x * 2 * 3))"},
      {"x > 1 AND (x < 5 OR x = 7) AND b", "((x > 1) AND ((x < 5) OR (x = 7)) AND b)"},
  };
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(ExprRef e, plan(c.filter));
    ASSERT_OK_AND_ASSIGN(std::string sql, expr_to_sql(*e));
    EXPECT_EQ(sql, c.sql);
    ASSERT_OK_AND_ASSIGN(ExprRef back, plan(sql));
    EXPECT_EQ(*back, *e) << c.filter;
  }
}

// The unparser may drop parentheses only where the parser would group in the same way, so both
// must rank the operators alike. The first checks fix the order from OR up to multiplication; the
// others compare the levels with the parser's own numbers.
TEST(UnparseTest, PrecedenceFollowsTheParser) {
  EXPECT_LT(precedence(Operator::kOr), precedence(Operator::kAnd));
  EXPECT_LT(precedence(Operator::kAnd), precedence(Operator::kEq));
  EXPECT_LT(precedence(Operator::kEq), precedence(Operator::kPlus));
  EXPECT_LT(precedence(Operator::kPlus), precedence(Operator::kMultiply));
  EXPECT_EQ(precedence(Operator::kOr), sql::precedence(sql::BinaryOperator::kOr));
  EXPECT_EQ(precedence(Operator::kAnd), sql::precedence(sql::BinaryOperator::kAnd));
  EXPECT_EQ(precedence(Operator::kPlus), sql::precedence(sql::BinaryOperator::kPlus));
  EXPECT_EQ(precedence(Operator::kMultiply), sql::precedence(sql::BinaryOperator::kMultiply));
  EXPECT_EQ(precedence(Operator::kStringConcat),
            sql::precedence(sql::BinaryOperator::kStringConcat));
  EXPECT_EQ(precedence(Operator::kLt), sql::precedence(sql::BinaryOperator::kLt));
}

}  // namespace
}  // namespace query
