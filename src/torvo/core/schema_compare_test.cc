/*
 * Checks that the yes-or-no comparison and check_compatible give the same verdict, mostly through
 * tables of cases. Schemas are built from Arrow fields, so the conversion assigns their ids; where
 * a test needs something the conversion would not give, it edits the resulting fields by hand. The
 * text cases compare whole messages, so a change of wording or of the order of notes in
 * describe_field_differences shows up here.
 */
#include "torvo/core/schema_compare.h"

#include <gtest/gtest.h>

namespace torvo {
namespace {

using arrow::DataType;
namespace a = arrow;

// The conversion gives the ids: in a schema of a and b, `b` gets 1, which the id check below
// counts on.
Schema schema_of(std::vector<a::Field> fields, a::Metadata meta = {}) {
  return Schema::try_from_arrow(a::Schema(std::move(fields), std::move(meta))).value();
}
a::Field col(std::string name, DataType type = DataType::int32(), bool nullable = true) {
  return a::Field(std::move(name), std::move(type), nullable);
}

// Gives "ok" or the whole message, so one table column can hold both outcomes. A wrong error kind
// is recorded without stopping the comparison of the text.
std::string mismatch(const Schema& actual, const Schema& expected, const SchemaMatchOptions& o) {
  auto r = check_compatible(actual, expected, o);
  if (r) return "ok";
  EXPECT_EQ(r.error().kind(), TorvoErrorKind::kSchemaMismatch);
  return r.error().message();
}

TEST(SchemaCompareTest, DifferenceTexts) {
  // `strict` keeps the defaults and each of the others changes one member, so an outcome can be
  // put down to a single rule.
  SchemaMatchOptions strict;
  SchemaMatchOptions nullable_ok;
  nullable_ok.allow_missing_nullable = true;
  SchemaMatchOptions missing_ok;
  missing_ok.allow_missing_fields = true;
  SchemaMatchOptions any_order;
  any_order.allow_any_order = true;
  SchemaMatchOptions stricter;
  stricter.nullability = NullabilityRule::kStricterAllowed;
  SchemaMatchOptions ignore;
  ignore.nullability = NullabilityRule::kIgnore;
  SchemaMatchOptions meta;
  meta.check_metadata = true;
  SchemaMatchOptions ids;
  ids.check_field_ids = true;

  Schema ab = schema_of({col("a"), col("b")});
  Schema ba = schema_of({col("b"), col("a")});
  Schema a_only = schema_of({col("a")});
  Schema y_not_null = schema_of({col("a"), col("y", DataType::int32(), false)});
  struct Case {
    const char* name;
    Schema actual;
    Schema expected;
    SchemaMatchOptions options;
    std::string result;
  };
  // Some rows differ in options alone: [a] against [a, b] fails under the defaults and passes with
  // allow_missing_nullable, because `b` is nullable; with the non-nullable y in its place it fails
  // again. The extra column row uses missing_ok to show that the allowance does not work in the
  // other direction.
  const Case cases[] = {
      {"same", ab, ab, strict, "ok"},
      {"extra column", schema_of({col("a"), col("x")}), a_only, missing_ok,
       "fields did not match, missing=[], unexpected=[x]"},
      {"missing nullable, strict", a_only, ab, strict,
       "fields did not match, missing=[b], unexpected=[]"},
      {"missing nullable allowed", a_only, ab, nullable_ok, "ok"},
      {"missing any allowed", a_only, y_not_null, missing_ok, "ok"},
      {"missing non-nullable", a_only, y_not_null, nullable_ok,
       "fields did not match, missing=[y], unexpected=[]"},
      {"any order", ba, ab, any_order, "ok"},
      {"order relaxed otherwise", ba, ab, nullable_ok,
       "fields in different order, expected: [a, b], actual: [b, a]"},
      {"order strict", ba, ab, strict,
       "fields in different order, expected: [a, b], actual: [b, a]"},
      {"nested type", schema_of({col("s", DataType::struct_({col("x", DataType::int32())}))}),
       schema_of({col("s", DataType::struct_({col("x", DataType::int64())}))}), strict,
       "`s` had mismatched children: `s.x` should have type int64 but type was int32"},
      {"stricter allowed", schema_of({col("a", DataType::int32(), false)}), a_only, stricter, "ok"},
      {"stricter reverse", a_only, schema_of({col("a", DataType::int32(), false)}), stricter,
       "`a` should have nullable=false but nullable=true"},
      {"ignore", a_only, schema_of({col("a", DataType::int32(), false)}), ignore, "ok"},
      {"metadata", schema_of({col("a")}, {{"k", "1"}}), schema_of({col("a")}, {{"k", "2"}}), meta,
       "metadata did not match, expected: {\"k\": \"2\"}, actual: {\"k\": \"1\"}"},
      {"metadata ignored", schema_of({col("a")}, {{"k", "1"}}), a_only, strict, "ok"},
      {"empty expected", a_only, schema_of({}), missing_ok,
       "fields did not match, missing=[], unexpected=[a]"},
      {"empty actual", schema_of({}), ab, nullable_ok, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mismatch(c.actual, c.expected, c.options), c.result) << c.name;
    // The expected boolean is derived from the expected text, which holds both walks to one
    // verdict.
    EXPECT_EQ(schema_matches(c.actual, c.expected, c.options), c.result == "ok") << c.name;
  }

  // The same changed id passes under the defaults and is reported only with check_field_ids.
  Schema shifted = ab;
  shifted.fields[1].id = 9;
  EXPECT_EQ(mismatch(shifted, ab, strict), "ok");
  EXPECT_EQ(mismatch(shifted, ab, ids), "`b` should have id 1 but id was 9");
}

// Under relaxed options fields are looked up by name; lists with the same names in the same order
// are matched place by place, which must agree with the lookup, repeated names included.
TEST(SchemaCompareTest, RelaxedMatchingOfNamesInPlace) {
  SchemaMatchOptions append;  // as an append into an existing table checks
  append.nullability = NullabilityRule::kIgnore;
  append.allow_any_order = true;
  append.allow_missing_nullable = true;
  // Matches by name like `append` but keeps the order check: for nested [x, y] against [y, x], y
  // is found at 1 and then x at 0, a step back.
  SchemaMatchOptions in_order;
  in_order.allow_missing_nullable = true;
  auto list_of = [](std::string n, DataType item) {
    return col(std::move(n), DataType::list(a::Field("item", std::move(item), true)));
  };
  auto st = [](std::string n, std::vector<a::Field> members) {
    return col(std::move(n), DataType::struct_(std::move(members)));
  };
  // A repeated name is found at its last place by the lookup.
  Schema twice = schema_of({col("a")});
  // The conversion refuses repeated top-level names, so the second `a` is added afterwards.
  // `twice` ends as [int64, int32], `twice_int32` as [int32, int32] and `twice_other` as [int32,
  // int64]. The last place decides, so `twice` matches `twice_int32` and `twice_other` does not.
  twice.fields.push_back(twice.fields[0]);
  twice.fields[0].logical_type = LogicalType("int64");
  Schema twice_int32 = twice;
  twice_int32.fields[0].logical_type = LogicalType("int32");
  Schema twice_other = twice;
  std::swap(twice_other.fields[0], twice_other.fields[1]);
  std::vector<a::Field> wide;
  // Forty fields exceed the 32 up to which lists are matched in place, so these cases go through
  // the lookup. The difference sits in the last field, which a walk that ended early would miss.
  for (int i = 0; i < 40; ++i) wide.push_back(col("c" + std::to_string(i)));
  std::vector<a::Field> wide_other = wide;
  wide_other.back() = col("c39", DataType::int64());
  struct Case {
    const char* name;
    Schema actual;
    Schema expected;
    SchemaMatchOptions options;
    bool matches;
  };
  const Case cases[] = {
      {"same", schema_of({col("a"), col("b")}), schema_of({col("a"), col("b")}), append, true},
      {"type differs", schema_of({col("a"), col("b")}),
       schema_of({col("a"), col("b", DataType::int64())}), append, false},
      {"nullability ignored", schema_of({col("a", DataType::int32(), false)}),
       schema_of({col("a")}), append, true},
      {"nested same", schema_of({st("s", {col("x"), list_of("l", DataType::float64())})}),
       schema_of({st("s", {col("x"), list_of("l", DataType::float64())})}), append, true},
      {"nested type differs", schema_of({st("s", {col("x"), list_of("l", DataType::float64())})}),
       schema_of({st("s", {col("x"), list_of("l", DataType::float32())})}), append, false},
      {"nested other order", schema_of({st("s", {col("x"), col("y")})}),
       schema_of({st("s", {col("y"), col("x")})}), append, true},
      {"nested other order, in order asked", schema_of({st("s", {col("x"), col("y")})}),
       schema_of({st("s", {col("y"), col("x")})}), in_order, false},
      {"repeated name, the last one matches", twice, twice_int32, append, true},
      {"repeated name, the last one differs", twice_other, twice_int32, append, false},
      {"wide same", schema_of(wide), schema_of(wide), append, true},
      {"wide differs at the end", schema_of(wide), schema_of(wide_other), append, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(schema_matches(c.actual, c.expected, c.options), c.matches);
    EXPECT_EQ(check_compatible(c.actual, c.expected, c.options).has_value(), c.matches);
  }
}

TEST(SchemaCompareTest, Dictionaries) {
  SchemaMatchOptions dict;
  dict.check_dictionaries = true;
  Field plain = Field::try_from_arrow(col("a")).value();
  EXPECT_TRUE(field_matches(plain, plain, dict));
  Field empty_record = plain;
  empty_record.dictionary = Dictionary{};
  // The record has no values to compare, so it fails even against itself; against `plain` it fails
  // because only one side has a dictionary.
  EXPECT_FALSE(field_matches(empty_record, empty_record, dict));
  EXPECT_FALSE(field_matches(empty_record, plain, dict));
  EXPECT_TRUE(string_map_eq({{"a", "1"}}, {{"a", "1"}}));
  // The second map holds everything the first does, so only the size tells them apart.
  EXPECT_FALSE(string_map_eq({{"a", "1"}}, {{"a", "1"}, {"b", "2"}}));
}

}  // namespace
}  // namespace torvo
