#include "torvo/core/schema_projection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvo {
namespace {

using arrow::DataType;

arrow::Field i32(std::string name) {
  return arrow::Field(std::move(name), DataType::int32(), true);
}
arrow::Field st(std::string name, std::vector<arrow::Field> members) {
  return arrow::Field(std::move(name), DataType::struct_(std::move(members)), true);
}

// "a(x, y) b": each field with its children, in order.
std::string shape(const std::vector<Field>& fields) {
  std::string out;
  for (const auto& f : fields) {
    if (!out.empty()) out += " ";
    out += f.name;
    if (!f.children.empty()) out += "(" + shape(f.children) + ")";
  }
  return out;
}

Schema table(std::vector<arrow::Field> fields) {
  Schema s = Schema::try_from_arrow(arrow::Schema(std::move(fields))).value();
  s.metadata["origin"] = "test";
  return s;
}

TEST(ProjectByNamesTest, KeepsWhatTheNamesReachInTheirOrder) {
  const Schema s = table({st("a", {i32("x"), i32("y"), i32("z")}), i32("b"),
                          st("n", {st("b", {i32("c"), i32("e")})})});
  struct Case {
    std::vector<std::string> names;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"b", "a"}, "b a(x y z)"},
      {{"a.x", "a.y"}, "a(x y)"},
      {{"a.x", "a"}, "a(x y z)"},
      {{"a.q"}, "a"},
      {{"_rowid", "_rowaddr.x", "b"}, "b"},
      // A quoted first component is itself a path: `n.b` reaches b inside n, and its copies do
      // not merge, the field's name differing from the component's text.
      {{"`n.b`.c", "`n.b`.e"}, "b(c) b(e)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.names));
    auto got = project_by_names(s, c.names);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(shape(got->fields), c.want);
    EXPECT_EQ(got->metadata, s.metadata);
  }
  EXPECT_EQ(shape(s.fields), "a(x y z) b n(b(c e))");  // the input is left as it was
}

TEST(ProjectByNamesTest, UnknownNamesAndSystemColumns) {
  const Schema s = table({st("a", {i32("x")}), i32("b")});
  const std::vector<std::string> missing = {"b", "q"};
  auto not_found = project_by_names(s, missing);
  ASSERT_FALSE(not_found.has_value());
  ASSERT_NE(not_found.error().field_not_found_detail(), nullptr);
  EXPECT_EQ(not_found.error().field_not_found_detail()->field_name, "q");
  EXPECT_EQ(not_found.error().field_not_found_detail()->candidates,
            (std::vector<std::string>{"a", "a.x", "b"}));
  // System column names are compared exactly.
  const std::vector<std::string> capital = {"_ROWID"};
  EXPECT_FALSE(project_by_names(s, capital).has_value());
  const std::vector<std::string> unparsable = {"a..x"};
  EXPECT_FALSE(project_by_names(s, unparsable).has_value());
  // A table with a column of that name projects it like any other.
  const Schema with_rowid = table({i32("_rowid"), i32("b")});
  const std::vector<std::string> rowid = {"_rowid"};
  EXPECT_EQ(shape(project_by_names(with_rowid, rowid).value().fields), "_rowid");
}

// A schema's own names are matched as they are, whatever they hold: one schema's fields are
// found in another by name, never by reading the name as a field path.
TEST(SchemaNamesTest, SchemasMatchFieldsByTheirNamesAsTheyAre) {
  const Schema s = table({i32("x`y"), i32("a"), i32("`a`"), st("n", {i32("b`c")}), i32("é z")});
  struct Case {
    arrow::Field wanted;
    std::string want;  // the field found, with its children; empty: none
  };
  const std::vector<Case> cases = {
      {i32("x`y"), "x`y"},
      {i32("`a`"), "`a`"},
      {i32("a"), "a"},
      {st("n", {i32("b`c")}), "n(b`c)"},
      {i32("é z"), "é z"},
      // The path text of a field is no name of it.
      {i32("`x``y`"), ""},
      {i32("`é z`"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted.name());
    const Schema wanted = Schema::try_from_arrow(arrow::Schema({c.wanted})).value();
    auto projected = s.project_by_schema(wanted, /*ignore_missing=*/true, true);
    ASSERT_TRUE(projected.has_value()) << projected.error().to_string();
    EXPECT_EQ(shape(projected->fields), c.want);
    auto both = s.intersection(wanted, /*ignore_types=*/true);
    ASSERT_TRUE(both.has_value()) << both.error().to_string();
    EXPECT_EQ(shape(both->fields), c.want);
    auto strict = s.project_by_schema(wanted, /*ignore_missing=*/false, true);
    EXPECT_EQ(strict.has_value(), !c.want.empty());
    if (!projected->fields.empty()) {
      EXPECT_EQ(projected->fields[0].id, s.field(c.wanted.name())->id);
    }
  }
  // By path, the quoted form names the field; the first component found by its name.
  for (const std::string path : {"`x``y`", "`n`.`b``c`", "`é z`"}) {
    SCOPED_TRACE(path);
    const std::vector<std::string> names{path};
    auto got = project_by_names(s, names);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->fields.size(), 1u);
  }
  const std::vector<std::string> quoted{"`x``y`"};
  EXPECT_EQ(shape(project_by_names(s, quoted).value().fields), "x`y");
}

}  // namespace
}  // namespace torvo
