/*
 * Checks how schemas are converted from Arrow, numbered, validated, merged, projected and
 * searched, along with field paths, row-address text, blob description types and the SIMD level
 * rule. Small helpers build Arrow fields, which go through Schema::try_from_arrow; the tests then
 * read the resulting field tree by preorder walk, ancestry chain or path. Shapes that a conversion
 * refuses or cannot express are made by editing a converted schema in place. Many expectations
 * rest on preorder ids, so adding or moving a field in a test schema shifts the numbers and
 * message prefixes below it.
 */
#include "torvo/core/schema.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "torvo/core/blob.h"
#include "torvo/core/field_path.h"
#include "torvo/core/system_columns.h"

namespace torvo {
namespace {

using arrow::DataType;
namespace a = arrow;

a::Field i32(std::string name, bool nullable = true, a::Metadata m = {}) {
  return a::Field(std::move(name), DataType::int32(), nullable, std::move(m));
}
// Sets an explicit id as decimal text in a copy of the metadata, replacing an id already there;
// conversion reads it back from this key.
a::Field with_id(a::Field f, int id) {
  auto m = f.metadata();
  m["torvo:field_id"] = std::to_string(id);
  return f.with_metadata(std::move(m));
}
a::Field st(std::string name, std::vector<a::Field> members, bool nullable = true) {
  return a::Field(std::move(name), DataType::struct_(std::move(members)), nullable);
}

// Flattens the tree into (id, parent id) pairs in preorder, so one comparison checks both
// numbering and nesting. A parent id of -1 marks a top-level field.
std::vector<std::pair<int32_t, int32_t>> ids(const Schema& s) {
  std::vector<std::pair<int32_t, int32_t>> out;
  FieldPreorder walk(s.fields);
  while (const Field* f = walk.next()) out.emplace_back(f->id, f->parent_id);
  return out;
}

TEST(SchemaTest, AssignsIdsInPreorder) {
  auto plain = Schema::try_from_arrow(a::Schema({st("s", {i32("a"), i32("b")}), i32("c")}));
  ASSERT_TRUE(plain.has_value());
  // The struct s is numbered before its children, and c follows the whole subtree: s=0, a=1, b=2,
  // c=3.
  EXPECT_EQ(ids(*plain),
            (std::vector<std::pair<int32_t, int32_t>>{{0, -1}, {1, 0}, {2, 0}, {3, -1}}));
  auto seven =
      Schema::try_from_arrow(a::Schema({st("s", {i32("a"), i32("b")}), with_id(i32("c"), 7)}));
  // New ids start above the largest id given anywhere in the schema. With c fixed at 7, s, a and b
  // become 8, 9 and 10, although they come before c.
  EXPECT_EQ(ids(*seven),
            (std::vector<std::pair<int32_t, int32_t>>{{8, -1}, {9, 8}, {10, 8}, {7, -1}}));
  // Ids are not written to Arrow, so a round trip numbers afresh.
  auto again = Schema::try_from_arrow(seven->to_arrow().value());
  EXPECT_EQ(ids(*again), ids(*plain));
  auto empty = Schema::try_from_arrow(a::Schema());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->all_fields_nullable());
  EXPECT_TRUE(empty->unenforced_primary_key().empty());

  std::vector<Field> more = plain->fields;
  // A field converted by itself has id -1, which marks it as not yet numbered.
  more.push_back(Field::try_from_arrow(i32("d")).value());
  ASSERT_TRUE(Schema::assign_field_ids(more, 20).has_value());
  // The floor of 20 exceeds the largest id present, 3, so the new field gets 21 rather than 4.
  EXPECT_EQ(more.back().id, 21);
}

// Ids are signed 32-bit: the largest one may be given, but no field can get an id above it.
TEST(SchemaTest, LargestFieldIdLeavesNoNewOne) {
  constexpr int32_t kLargest = std::numeric_limits<int32_t>::max();
  // Both fields bring their own id, so no new one is needed and the maximum is accepted.
  auto full = Schema::try_from_arrow(a::Schema({with_id(i32("a"), kLargest), with_id(i32("b"), 0)}));
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(ids(*full), (std::vector<std::pair<int32_t, int32_t>>{{kLargest, -1}, {0, -1}}));

  const std::string refused =
      "Field b cannot be given an id: new ids start above 2147483647, the largest id a field can "
      "have";
  auto next = Schema::try_from_arrow(a::Schema({with_id(i32("a"), kLargest), i32("b")}));
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().message(), refused);
  // The largest id sits on a child that comes after s in preorder, yet s is refused: the maximum
  // is taken over the whole tree before numbering starts.
  auto child = Schema::try_from_arrow(a::Schema({st("s", {with_id(i32("a"), kLargest)})}));
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().message(),
            "Field s cannot be given an id: new ids start above 2147483647, the largest id a "
            "field can have");
  // The limit also holds when it comes from the floor argument and not from an id in the fields.
  std::vector<Field> added = {Field::try_from_arrow(i32("b")).value()};
  auto above_floor = Schema::assign_field_ids(added, kLargest);
  ASSERT_FALSE(above_floor.has_value());
  EXPECT_EQ(above_floor.error().message(), refused);
  std::vector<Field> below = {Field::try_from_arrow(i32("b")).value()};
  // One step lower leaves room for exactly one new id, 2147483647 itself.
  ASSERT_TRUE(Schema::assign_field_ids(below, kLargest - 1).has_value());
  EXPECT_EQ(below[0].id, kLargest);
}

TEST(SchemaTest, ValidationMessages) {
  auto dotted = Schema::try_from_arrow(a::Schema({i32("a.b")}));
  EXPECT_EQ(dotted.error().message(),
            "Top level field a.b cannot contain `.`. Maybe you meant to create a struct field?");
  // The dot rule covers top-level names; the same name inside a struct is accepted.
  EXPECT_TRUE(Schema::try_from_arrow(a::Schema({st("s", {i32("a.b")})})).has_value());

  // The names differ and just the id repeats. The message names y, the later holder of id 1, and
  // prints the schema over several lines.
  auto same_id = Schema::try_from_arrow(a::Schema({with_id(i32("x"), 1), with_id(i32("y"), 1)}));
  ASSERT_FALSE(same_id.has_value());
  EXPECT_THAT(same_id.error().message(),
              ::testing::StartsWith("Duplicate field name \"y\" in schema:\n Schema {\n    fields: "
                                    "[\n        Field {\n            name: \"x\",\n"));

  auto dup_name = Schema::try_from_arrow(a::Schema({i32("x"), i32("x")}));
  EXPECT_THAT(dup_name.error().message(), ::testing::StartsWith("Duplicate field name \"x\""));

  // Here one holder of the id is nested. The message then gives the id instead of a name and
  // prints the schema on one line.
  auto child_dup =
      Schema::try_from_arrow(a::Schema({st("s", {with_id(i32("a"), 5)}), with_id(i32("t"), 5)}));
  ASSERT_FALSE(child_dup.has_value());
  EXPECT_THAT(child_dup.error().message(),
              ::testing::StartsWith(
                  "Duplicate field id 5 in schema Schema { fields: [Field { name: \"s\""));

  Schema manual;
  manual.fields.push_back(Field::try_from_arrow(i32("x")).value());
  // A schema put together by hand has not been numbered, so its field still has id -1 and
  // validation rejects it.
  EXPECT_EQ(manual.validate().error().message(), "Field x has a negative id -1");
}

// The top-level names decide which check fails first: a dot in a name met before the first
// repeated name, or that repeated name. Wide schemas look names up another way than narrow ones.
TEST(SchemaTest, FirstFailingTopLevelNameWins) {
  // Fills the picked names up to the width with pad fields named after their index, which keeps
  // them unique. More names than the width are kept as they are: the four-name case at width 3
  // gets no padding.
  auto names = [](std::vector<std::string> picked, size_t width) {
    std::vector<a::Field> fields;
    for (auto& n : picked) fields.push_back(i32(std::move(n)));
    while (fields.size() < width) fields.push_back(i32("pad" + std::to_string(fields.size())));
    return a::Schema(std::move(fields));
  };
  const std::string dot =
      "Top level field {} cannot contain `.`. Maybe you meant to create a "
      "struct field?";
  // The template is a runtime string, which fmt accepts for formatting when it is wrapped in
  // fmt::runtime.
  auto dotted = [&](const std::string& name) { return fmt::format(fmt::runtime(dot), name); };
  struct Case {
    std::vector<std::string> picked;
    std::string first_error;  // empty: valid
  };
  // The position where a problem shows up decides the error. In a, x.y, a the dot is met at index
  // 1 and the repeat at index 2, so the dot is reported; in a, a, x.y the repeat comes first. In
  // a, a.b, a.b the dotted name fails before its own repeat is reached.
  const std::vector<Case> cases = {
      {{"a", "b", "c"}, ""},
      {{"a", "b", "a"}, "Duplicate field name \"a\""},
      {{"a", "b", "b", "a"}, "Duplicate field name \"b\""},
      {{"a", "x.y", "a"}, dotted("x.y")},
      {{"a", "a", "x.y"}, "Duplicate field name \"a\""},
      {{"a", "a.b", "a.b"}, dotted("a.b")},
  };
  // The expected error is the same at each width, so the narrow and the wide way of looking up
  // names must agree.
  for (size_t width : {size_t{3}, size_t{64}, size_t{65}, size_t{200}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("width {} names {}", width, fmt::join(c.picked, ",")));
      auto got = Schema::try_from_arrow(names(c.picked, width));
      if (c.first_error.empty()) {
        EXPECT_TRUE(got.has_value());
        continue;
      }
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.first_error));
    }
  }
  // The same names at the end of a wide schema.
  std::vector<a::Field> wide;
  for (int i = 0; i < 100; ++i) wide.push_back(i32("f" + std::to_string(i)));
  // The repeat of f7 is at index 100 and the dotted name at 101, so the repeat must be the one
  // reported.
  wide.push_back(i32("f7"));
  wide.push_back(i32("z.z"));
  EXPECT_THAT(Schema::try_from_arrow(a::Schema(wide)).error().message(),
              ::testing::StartsWith("Duplicate field name \"f7\" in schema:\n Schema {"));
  // A nested field sharing a top-level name is no repeat.
  EXPECT_TRUE(Schema::try_from_arrow(a::Schema({st("s", {i32("t")}), i32("t")})).has_value());
}

// Projecting a schema onto the same fields hands the schema back without rebuilding it; every case
// must give what projecting each field in turn gives, the same schema or the same error.
TEST(SchemaTest, ProjectionOntoTheSameFieldsGivesWhatEachFieldsProjectionGives) {
  auto conv = [](std::vector<a::Field> fs, a::Metadata m = {}) {
    return Schema::try_from_arrow(a::Schema(std::move(fs), std::move(m))).value();
  };
  auto i64 = [](std::string n) { return a::Field(std::move(n), DataType::int64(), true); };
  auto list_of = [](std::string n, a::Field item) {
    return a::Field(std::move(n), DataType::list(std::move(item)), true);
  };
  auto large_list_of = [](std::string n, a::Field item) {
    return a::Field(std::move(n), DataType::large_list(std::move(item)), true);
  };
  auto map_of = [](std::string n) {
    return a::Field(std::move(n), DataType::map(DataType::utf8(), DataType::float64()), true);
  };
  const Schema flat = conv({i32("a"), i64("b")}, {{"k", "v"}});
  const Schema nested =
      conv({st("s", {i32("x"), list_of("l", a::Field("item", DataType::float32(), true))}),
            large_list_of("ll", st("item", {i64("p"), i32("q")})), map_of("m")});
  // Two children with one name, a list with two items and a list with none are made by editing
  // after the conversion. Each is later projected onto an equal schema and still must not count as
  // projecting onto itself.
  Schema twin_children = conv({st("s", {i32("a"), i64("b")})});
  twin_children.fields[0].children[1].name = "a";  // two children named a
  Schema two_items = conv({list_of("l", i32("item"))});
  two_items.fields[0].children.push_back(two_items.fields[0].children[0]);
  // Clearing the children leaves the logical type saying list with no item field to go with it.
  Schema no_item = conv({list_of("l", i32("item"))});
  no_item.fields[0].children.clear();
  Schema bad_type = flat;
  // The type text cannot be turned into a data type, so equality with the wanted field is not
  // enough for the shortcut.
  bad_type.fields[1].logical_type = LogicalType("no such type");
  const Schema blob =
      conv({a::Field("b", DataType::large_binary(), true, {{std::string(kBlobMetaKey), "true"}})});
  struct Case {
    std::string name;
    Schema mine;
    Schema wanted;
    bool handed_back;  // the schema itself is the answer
  };
  // Takes the schema by value, so each edit works on its own copy and the shared base schemas stay
  // as they were for later cases.
  auto edited = [](Schema s, auto edit) {
    edit(s);
    return s;
  };
  // The last column says whether the shortcut applies, not whether projection succeeds. Differing
  // schema metadata still allows it, because the answer carries the projected schema's own
  // metadata; a difference in field metadata, id, nullability, type or order rules it out.
  const std::vector<Case> cases = {
      {"same flat", flat, flat, true},
      {"same nested", nested, nested, true},
      {"same blob", blob, blob, true},
      {"wanted metadata differs", flat, conv({i32("a"), i64("b")}), true},
      {"type mismatch", flat, conv({i32("a"), i32("b")}), false},
      {"nested type mismatch", nested,
       edited(nested,
              [](Schema& s) { s.fields[0].children[0].logical_type = LogicalType("int64"); }),
       false},
      {"nullability differs", flat, edited(flat, [](Schema& s) { s.fields[0].nullable = false; }),
       false},
      {"field metadata differs", flat,
       edited(flat, [](Schema& s) { s.fields[1].metadata["x"] = "y"; }), false},
      {"ids differ", flat, edited(flat, [](Schema& s) { s.fields[1].id = 9; }), false},
      {"other order", flat, conv({i64("b"), i32("a")}), false},
      {"fewer fields", flat, conv({i64("b")}), false},
      {"struct children reordered", nested,
       edited(nested,
              [](Schema& s) { std::swap(s.fields[0].children[0], s.fields[0].children[1]); }),
       false},
      {"struct children fewer", nested,
       edited(nested, [](Schema& s) { s.fields[0].children.pop_back(); }), false},
      {"twin child names", twin_children, twin_children, false},
      {"list with two children", two_items, two_items, false},
      {"list without its child", no_item, no_item, false},
      {"unreadable type", bad_type, bad_type, false},
      {"dotted wanted name", flat, edited(flat, [](Schema& s) { s.fields[0].name = "a.b"; }),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference answer, worked out one wanted field at a time without the shortcut.
    Result<Schema> expected = [&]() -> Result<Schema> {
      Schema out;
      for (const auto& w : c.wanted.fields) {
        // Must come before the lookup, since resolve_field_path would read the dot as a step into
        // a struct.
        if (w.name.find('.') != std::string::npos) {
          return fail(TorvoError::schema("dots in " + w.name));
        }
        const Field* found = resolve_field_path(c.mine.fields, w.name);
        if (found == nullptr) return fail(TorvoError::schema("Field " + w.name + " not found"));
        TRY_ASSIGN(auto projected, found->project(w, /*error_on_mismatch=*/false));
        out.fields.push_back(std::move(projected));
      }
      // The result keeps the metadata of the schema being projected, not that of the wanted one.
      out.metadata = c.mine.metadata;
      return out;
    }();
    auto got = c.mine.project_by_schema(c.wanted, /*ignore_missing=*/false,
                                        /*error_on_type_mismatch=*/false);
    // On a disagreement exactly one side failed, and the message prints that side's error.
    ASSERT_EQ(got.has_value(), expected.has_value())
        << (got ? expected.error().message() : got.error().message());
    if (got) {
      EXPECT_EQ(*got, *expected);
    } else if (c.name != "dotted wanted name") {
      // Error texts must match too. The dotted name is exempt because the reference uses its own
      // wording for it.
      EXPECT_EQ(got.error().message(), expected.error().message());
    }
    // Recomputes the condition for the shortcut: equal field counts, and each field projecting
    // onto the wanted field at the same index. The loop stops at the first pair that fails.
    bool all_kept = c.mine.fields.size() == c.wanted.fields.size();
    for (size_t i = 0; all_kept && i < c.mine.fields.size(); ++i) {
      all_kept = c.mine.fields[i].projects_onto_itself(c.wanted.fields[i]);
    }
    // Checks the condition directly, since a rebuilt schema can equal the original and the result
    // alone would not show which route was taken.
    EXPECT_EQ(all_kept, c.handed_back);
    if (c.handed_back) {
      EXPECT_EQ(*got, c.mine);
    }
  }
}

TEST(SchemaTest, PrimaryKeyOrderAndRules) {
  const std::string flag = "torvo-schema:unenforced-primary-key";
  const std::string pos = "torvo-schema:unenforced-primary-key:position";
  auto s = Schema::try_from_arrow(
      a::Schema({i32("a", false, {{flag, "true"}}), i32("b", false, {{pos, "2"}}),
                 i32("c", false, {{pos, "1"}}), i32("d", false, {{pos, "0"}})}));
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  std::vector<std::string> order;
  for (const Field* f : s->unenforced_primary_key()) order.push_back(f->name);
  // Positions above 0 come first in rising order: c at 1, then b at 2. A flag without a position
  // and a position of 0 both count as unplaced, so a and d follow in schema order.
  EXPECT_THAT(order, ::testing::ElementsAre("c", "b", "a", "d"));
  // A position past the signed 32-bit range is still a position: it orders with the others by
  // its signed 32-bit value, so it comes first rather than among the columns without one.
  auto wide = Schema::try_from_arrow(a::Schema(
      {i32("a", false, {{flag, "true"}}), i32("c", false, {{pos, "1"}}),
       i32("e", false, {{pos, "3000000000"}})}));
  ASSERT_TRUE(wide.has_value()) << wide.error().to_string();
  order.clear();
  for (const Field* f : wide->unenforced_primary_key()) order.push_back(f->name);
  // As a signed 32-bit value 3000000000 is 3000000000 - 4294967296 = -1294967296, which sorts
  // before 1.
  EXPECT_THAT(order, ::testing::ElementsAre("e", "c", "a"));

  struct Case {
    a::Field field;
    std::string prefix;
  };
  // The flag value "1" marks a key column just as "true" does above.
  auto key = i32("k", false, {{flag, "1"}});
  auto nullable_key = i32("k", true, {{flag, "1"}});
  // Each prefix includes the id of the field blamed. A nullable parent is reported as id 0 even
  // though its key child is not nullable, while a nullable key under a non-null parent is reported
  // as id 1.
  const Case cases[] = {
      {a::Field("s", DataType::struct_({key}), false, {{flag, "1"}}),
       "Primary key column must be a leaf: Field(id=0, name=s"},
      {st("s", {key}, true),
       "Primary key column and all its ancestors must not be nullable: "
       "Field(id=0, name=s"},
      {st("s", {nullable_key}, false),
       "Primary key column and all its ancestors must not be nullable: Field(id=1, name=k"},
      {a::Field("l", DataType::list(a::Field("item", DataType::struct_({key}), false)), false),
       "Primary key column must not be in a list type: Field(id=0, name=l"},
  };
  for (const auto& c : cases) {
    auto r = Schema::try_from_arrow(a::Schema({c.field}));
    ASSERT_FALSE(r.has_value()) << c.prefix;
    EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.prefix));
  }
  // Unlike a plain list, a fixed-size list may be an ancestor of a key column.
  auto in_fsl = Schema::try_from_arrow(a::Schema({a::Field(
      "v", DataType::fixed_size_list(a::Field("item", DataType::struct_({key}), false), 2),
      false)}));
  EXPECT_TRUE(in_fsl.has_value()) << in_fsl.error().to_string();
}

// A schema being checked may repeat an id: the chain found is the one a depth-first walk from
// the last field (and the last child) meets first, which names the field a duplicate is reported
// under.
TEST(SchemaTest, AncestryOfARepeatedIdIsTheOneMetFirstFromTheEnd) {
  // The starting ids are s=0, x=1, a.b=2, `q=3 and c=4; the edits below give one of the later
  // fields id 1 as well.
  const auto base =
      Schema::try_from_arrow(a::Schema({st("s", {i32("x"), st("a.b", {i32("`q")})}), i32("c")}))
          .value();
  const auto names = [](const std::optional<std::vector<const Field*>>& chain) {
    std::vector<std::string> out;
    for (const Field* f : chain.value()) out.push_back(f->name);
    return out;
  };
  Schema s = base;
  s.fields[1].id = 1;  // c takes s.x's id
  // The walk starts at the last top-level field, so c is met before anything inside s.
  EXPECT_EQ(names(field_ancestry(s.fields, 1)), (std::vector<std::string>{"c"}));
  s = base;
  s.fields[0].children[1].children[0].id = 1;  // `q takes s.x's id
  // c has id 4 again and does not match. Inside s the last child a.b is searched down to `q before
  // x is reached, so the chain ends at `q.
  EXPECT_EQ(names(field_ancestry(s.fields, 1)), (std::vector<std::string>{"s", "a.b", "`q"}));
  EXPECT_EQ(names(field_ancestry(s.fields, 2)), (std::vector<std::string>{"s", "a.b"}));
  EXPECT_EQ(names(field_ancestry(s.fields, 4)), (std::vector<std::string>{"c"}));
}

TEST(SchemaTest, AncestryAndPaths) {
  auto s =
      Schema::try_from_arrow(a::Schema({st("s", {i32("x"), st("a.b", {i32("`q")})}), i32("c")}))
          .value();
  EXPECT_FALSE(field_ancestry(s.fields, 42).has_value());
  EXPECT_EQ(field_ancestry(s.fields, 4)->size(), 1u);
  // A name with a dot is wrapped in backquotes. A backquote within a name is doubled as well, so
  // `q is written as ```q`.
  EXPECT_EQ(s.field_path_of_id(3).value(), "s.`a.b`.```q`");
  EXPECT_EQ(s.field_path_of_id(42).error().to_string().substr(0, 55),
            "TorvoError(Index): Could not find field ancestry for id");
  // These paths join the names plainly, without quoting, so s.a.b here means the child named a.b
  // and not three levels.
  EXPECT_THAT(all_field_paths(s.fields),
              ::testing::ElementsAre("s", "s.x", "s.a.b", "s.a.b.`q", "c"));
  EXPECT_EQ(field_ids_pre_order(s.fields), (std::vector<int32_t>{0, 1, 2, 3, 4}));
  // The result points into the schema's own field vectors, so the addresses are compared; changing
  // those vectors can leave such a pointer dangling.
  EXPECT_EQ(resolve_field_path(s.fields, "s.x"), &s.fields[0].children[0]);
  EXPECT_EQ(resolve_field_path(s.fields, "s.`a.b`.```q`"), &s.fields[0].children[1].children[0]);
  // A missing child, different letter case, a step below a leaf and an empty component each give
  // null rather than an error.
  EXPECT_EQ(resolve_field_path(s.fields, "s.z"), nullptr);
  EXPECT_EQ(resolve_field_path(s.fields, "S.x"), nullptr);
  EXPECT_EQ(resolve_field_path(s.fields, "s.x.w"), nullptr);
  EXPECT_EQ(resolve_field_path(s.fields, "s..x"), nullptr);
  // A plain name is looked up among the top-level fields only, as its quoted form is.
  EXPECT_EQ(resolve_field_path(s.fields, "c"), &s.fields[1]);
  EXPECT_EQ(resolve_field_path(s.fields, "`c`"), &s.fields[1]);
  EXPECT_EQ(resolve_field_path(s.fields, "s"), &s.fields[0]);
  EXPECT_EQ(resolve_field_path(s.fields, "x"), nullptr);
  EXPECT_EQ(resolve_field_path(s.fields, "C"), nullptr);
  EXPECT_EQ(resolve_field_path(s.fields, ""), nullptr);
}

// Every field's chain runs from its top-level field down through its parents only, whatever
// siblings at any depth the search passed before it.
TEST(SchemaTest, AncestryOfEveryFieldIsItsParentsAlone) {
  auto s = Schema::try_from_arrow(
               a::Schema({st("s", {i32("x"), st("t", {st("u", {i32("v")}), i32("w")}), i32("y")}),
                          st("c", {i32("d")}), i32("e")}))
               .value();
  // The index in this table is the field's preorder id: s=0, x=1, t=2, u=3, v=4, w=5, y=6, c=7,
  // d=8, e=9. Keep the two in step when changing the schema.
  const std::vector<std::vector<std::string>> chains = {
      {"s"}, {"s", "x"}, {"s", "t"}, {"s", "t", "u"}, {"s", "t", "u", "v"},
      {"s", "t", "w"}, {"s", "y"}, {"c"}, {"c", "d"}, {"e"}};
  ASSERT_EQ(field_ids_pre_order(s.fields).size(), chains.size());
  for (int32_t id = 0; id < static_cast<int32_t>(chains.size()); ++id) {
    auto chain = field_ancestry(s.fields, id);
    ASSERT_TRUE(chain) << id;
    std::vector<std::string> names;
    for (const Field* f : *chain) names.push_back(f->name);
    // The chain for w (id 5) must be s, t, w, with no trace of its sibling u or of v below it.
    EXPECT_EQ(names, chains[static_cast<size_t>(id)]) << id;
    EXPECT_EQ(chain->back()->id, id);
  }
}

TEST(SchemaTest, MergeWithKeepsOwnFieldsAndAppendsTheOthers) {
  Schema base = *Schema::try_from_arrow(
      a::Schema({i32("x"), st("s", {i32("p")}), i32("ab")}, {{"k1", "base"}, {"k2", "base"}}));
  // Renamed after conversion, because a dotted top-level name would be refused there.
  base.fields[2].name = "a.b";  // a name no path reaches: matched by exact name only
  // The struct a with child b spells the same dotted text as the field a.b, yet must be appended
  // as a new field and not merged into it.
  auto other = a::Schema({st("s", {i32("q"), i32("p")}), i32("y"), st("a", {i32("b")})},
                         {{"k1", "other"}, {"k3", "other"}});
  auto merged = base.merge_with(other);
  ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
  std::vector<std::pair<std::string, int32_t>> got;
  FieldPreorder walk(merged->fields);
  while (const Field* f = walk.next()) got.emplace_back(f->name, f->id);
  // Own fields keep their order and ids, so p stays before q although the other schema lists q
  // first. Added fields keep -1, so the merged schema still needs numbering.
  const std::vector<std::pair<std::string, int32_t>> want = {
      {"x", 0}, {"s", 1}, {"p", 2}, {"q", -1}, {"a.b", 3}, {"y", -1}, {"a", -1}, {"b", -1}};
  EXPECT_EQ(got, want);
  // For a key on both sides the other schema's value wins; keys found on one side are kept.
  EXPECT_EQ(merged->metadata, (Metadata{{"k1", "other"}, {"k2", "base"}, {"k3", "other"}}));

  // Merging an empty schema changes nothing, ids included.
  auto same = base.merge_with(a::Schema());
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, base);

  // Fields with the same name but different types, int32 and utf8 here, make the whole merge fail.
  auto clash = base.merge_with(a::Schema({a::Field("x", DataType::utf8(), true)}));
  ASSERT_FALSE(clash.has_value());
  EXPECT_THAT(clash.error().to_string(),
              ::testing::HasSubstr("Attempt to merge incompatible fields"));
}

TEST(FieldPathTest, ParseMessages) {
  struct Case {
    std::string path;
    std::string error;  // empty: parses
    std::vector<std::string> components;
  };
  // Inside quotes a doubled backquote stands for one, so `x``y` gives x`y. The same rule makes ```
  // unclosed: the first quote opens and the other two form an escaped backquote, leaving none to
  // close. An empty quoted name after a dot is reported as a trailing dot.
  const Case cases[] = {
      {"", "Field path cannot be empty", {}},
      {"a.b.c", "", {"a", "b", "c"}},
      {"`a.b`.c", "", {"a.b", "c"}},
      {"`x``y`", "", {"x`y"}},
      {"`a```", "", {"a`"}},
      {"a.", "Invalid field path 'a.': trailing dot", {}},
      {"a.``", "Invalid field path 'a.``': trailing dot", {}},
      {".a", "Invalid field path '.a': empty field name", {}},
      {"a..b", "Invalid field path 'a..b': empty field name", {}},
      {"``", "Invalid field path '``'", {}},
      {"``.a", "Invalid field path '``.a': empty field name", {}},
      {"ab`c`", "Invalid field path 'ab`c`': unexpected quote in the middle of field name", {}},
      {"`a`b", "Invalid field path '`a`b': expected '.' or end of string after closing quote", {}},
      {"`ab", "Invalid field path '`ab': unclosed quote", {}},
      {"```", "Invalid field path '```': unclosed quote", {}},
  };
  for (const auto& c : cases) {
    auto r = parse_field_path(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.path;
      EXPECT_EQ(*r, c.components);
    } else {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error().kind(), TorvoErrorKind::kSchema);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(FieldPathTest, FormatAndNormalize) {
  struct Case {
    std::vector<std::string> components;
    std::string text;
  };
  // Letters, digits and underscores need no quotes, including those outside ASCII. A space, dot,
  // backquote or hyphen causes quoting.
  const Case cases[] = {
      {{"col_1", "\xE5\x90\x8D\xE5\x89\x8D", "2024"}, "col_1.\xE5\x90\x8D\xE5\x89\x8D.2024"},
      {{"a b", "c.d", "e`f"}, "`a b`.`c.d`.`e``f`"},
      {{"a", ""}, "a."},
      {{"\xC2\xBD"}, "\xC2\xBD"},  // ½ is numeric (No)
      {{"a-b"}, "`a-b`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_field_path(c.components), c.text);
    // An empty last component is written as "a.", which the parser rejects as a trailing dot, so
    // there is no round trip to check.
    if (c.components.back().empty()) continue;
    EXPECT_EQ(parse_field_path(c.text).value(), c.components) << c.text;
  }
  // Joined plainly unless a component holds a dot: a space alone needs no quotes there.
  using V = std::vector<std::string>;
  EXPECT_EQ(join_field_path(V{"a", "b"}), "a.b");
  EXPECT_EQ(join_field_path(V{"a b", "c"}), "a b.c");
  EXPECT_EQ(join_field_path(V{"a.b", "c"}), "`a.b`.c");
  // One dotted component turns on quoting for the whole path, so c d is quoted here while a b in
  // the dotless path above is not.
  EXPECT_EQ(join_field_path(V{"a.b", "c d"}), "`a.b`.`c d`");
  EXPECT_EQ(join_field_path(V{}), "");
  EXPECT_EQ(normalize_field_path("*"), "*");
  // A path that parses gets each component quoted, needed or not; a lone * is passed through
  // unchanged.
  EXPECT_EQ(normalize_field_path("a.*"), "`a`.`*`");
  EXPECT_EQ(normalize_field_path("a.b"), "`a`.`b`");
  // This text does not parse, so it is quoted whole as a single name.
  EXPECT_EQ(normalize_field_path("a..b"), "`a..b`");
}

TEST(SystemColumnsTest, FieldsAndRowAddressText) {
  const a::Field* first = nullptr;
  // Two threads may ask for the field at the same moment, and both must get the same object.
  std::thread t([&] { first = &ROW_ID_FIELD(); });
  const a::Field& second = ROW_ID_FIELD();
  // The join must come before first is read, since the other thread writes it.
  t.join();
  EXPECT_EQ(first, &second);
  EXPECT_EQ(second, a::Field("_rowid", DataType::uint64(), true));
  Field engine = Field::try_from_arrow(ROW_ADDR_FIELD()).value();
  EXPECT_EQ(engine.id, -1);
  EXPECT_EQ(engine.logical_type.text(), "uint64");
  EXPECT_TRUE(engine.children.empty());
  EXPECT_EQ(row_addr_to_string(0), "(0, 0)");
  EXPECT_EQ(row_addr_to_string(UINT64_MAX), "(4294967295, 4294967295)");
  // The high 32 bits are printed first and the low 32 bits second: 7 shifted up by 32 plus 42
  // gives (7, 42).
  EXPECT_EQ(row_addr_to_string((uint64_t{7} << 32) + 42), "(7, 42)");
  EXPECT_EQ(search_result_schema()->field(0).name(), "_distance");
  EXPECT_EQ(search_result_schema()->field(1), ROW_ID_FIELD());
  EXPECT_EQ(row_id_schema()->num_fields(), 1);
}

TEST(BlobDescriptionTest, FixedShapes) {
  EXPECT_EQ(BLOB_DESCRIPTION_TYPE().num_fields(), 2);
  EXPECT_EQ(BLOB_DESCRIPTION_TYPE().field(1), a::Field("size", DataType::uint64(), true));
  EXPECT_EQ(BLOB_V2_DESCRIPTION_TYPE().num_fields(), 5);
  EXPECT_EQ(BLOB_V2_DESCRIPTION_TYPE().field(4), a::Field("blob_uri", DataType::utf8(), false));
  EXPECT_TRUE(BLOB_DESCRIPTION_ARROW_FIELD().nullable());
  EXPECT_EQ(BLOB_DESCRIPTION_ARROW_FIELD().metadata(),
            (a::Metadata{{"torvo-encoding:blob", "true"}}));
  EXPECT_FALSE(BLOB_V2_DESCRIPTION_ARROW_FIELD().nullable());
  EXPECT_EQ(BLOB_V2_DESCRIPTION_ARROW_FIELD().metadata().size(), 2u);

  Field blob =
      Field::try_from_arrow(a::Field("payload", DataType::large_binary(), true,
                                     {{"torvo-encoding:blob", "true"}, {"torvo:field_id", "4"}}))
          .value();
  // Rewrites the field in place: the name and the id 4 from the metadata survive, while the large
  // binary type becomes a struct with the two description children.
  to_blob_description(blob);
  EXPECT_EQ(blob.name, "payload");
  EXPECT_EQ(blob.id, 4);
  EXPECT_EQ(blob.logical_type.text(), "struct");
  EXPECT_EQ(blob.children.size(), 2u);
  EXPECT_EQ(blob.data_type().value(), BLOB_DESCRIPTION_TYPE());
  Field plain = Field::try_from_arrow(i32("x")).value();
  // A copy taken beforehand shows that a field without the blob marker is left untouched.
  Field before = plain;
  to_blob_description(plain);
  EXPECT_EQ(plain, before);
}

TEST(SimdLevelTest, Rule) {
  // In these cases the first argument selects an AVX-512 level and the second raises it to the
  // FP16 one. Without them the third gives AVX2, and with none set the level is kNone.
  EXPECT_EQ(simd_level_for(true, false, true), SimdLevel::kAvx512);
  EXPECT_EQ(simd_level_for(true, true, true), SimdLevel::kAvx512Fp16);
  EXPECT_EQ(simd_level_for(false, false, true), SimdLevel::kAvx2);
  EXPECT_EQ(simd_level_for(false, false, false), SimdLevel::kNone);
  // Repeated calls must report the same level within one process.
  EXPECT_EQ(SIMD_LEVEL(), SIMD_LEVEL());
}

}  // namespace
}  // namespace torvo
