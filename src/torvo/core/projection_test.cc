/*
 * Tests a Projection from both ends: which ids and flags end up in it, and which schema it
 * produces from them. Later tests cover Schema's own projection functions and a few helpers for
 * sizes and cloned errors. Most tests build a base with base_of and compare against literal field
 * ids, so the expected numbers depend on the order in which the fields are declared. The union
 * calls work only on rvalues, so each runs on a temporary or through std::move, and its result has
 * to be kept.
 */
#include "torvo/core/projection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "torvo/core/row_addr_tree_map.h"
#include "torvo/core/system_columns.h"

namespace torvo {
namespace {

using arrow::DataType;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
namespace a = arrow;

// Owns its schema by value. A Projection shares ownership of the base, so the reference from
// schema() stays valid while any projection still holds it.
class TestBase : public ProjectionBase {
 public:
  explicit TestBase(Schema s) : schema_(std::move(s)) {}
  std::string debug_string() const override { return "TestBase"; }
  const Schema& schema() const override { return schema_; }

 private:
  Schema schema_;
};

a::Field i32(std::string name) { return a::Field(std::move(name), DataType::int32(), true); }
a::Field st(std::string name, std::vector<a::Field> members) {
  return a::Field(std::move(name), DataType::struct_(std::move(members)), true);
}
// The field id comes from metadata here, so a test can name the column in BlobReadMode::ids
// without counting positions. The encoding entry is what makes the column a blob; large_binary
// alone does not.
a::Field blob(std::string name, int id) {
  return a::Field(std::move(name), DataType::large_binary(), true,
                  {{"torvo-encoding:blob", "true"}, {"torvo:field_id", std::to_string(id)}});
}

// Without id metadata the conversion numbers fields depth first from 0, a parent before its
// children: s{a, b} followed by c gives s 0, a 1, b 2, c 3.
std::shared_ptr<TestBase> base_of(std::vector<a::Field> fields, a::Metadata meta = {}) {
  return std::make_shared<TestBase>(
      Schema::try_from_arrow(a::Schema(std::move(fields), std::move(meta))).value());
}

// Top-level names only, in schema order; tests that care about nested fields look at children
// themselves.
std::vector<std::string> names(const Schema& s) {
  std::vector<std::string> out;
  for (const auto& f : s.fields) out.push_back(f.name);
  return out;
}

TEST(ProjectionTest, NewAndAllFields) {
  auto base = base_of({st("s", {i32("a"), i32("b")})}, {{"k", "v"}});
  // A projection with no ids yields no fields but still carries the base's metadata.
  Schema none = Projection(base).to_schema();
  EXPECT_TRUE(none.fields.empty());
  EXPECT_EQ(none.metadata, (a::Metadata{{"k", "v"}}));
  Projection all = Projection::with_all_fields(base);
  EXPECT_THAT(all.field_ids, UnorderedElementsAre(0, 1, 2));
  // Selecting every id must give back the base schema unchanged.
  EXPECT_EQ(all.to_schema(), base->schema());
}

TEST(ProjectionTest, UnionFieldsSetsSystemFlags) {
  auto base = base_of({i32("x")});
  Field rowaddr = Field::try_from_arrow(ROW_ADDR_FIELD()).value();
  // Projection has no flag for this system column, so adding it must leave no trace: no flag set
  // and no id recorded.
  Field rowoffset = Field::try_from_arrow(ROW_OFFSET_FIELD()).value();
  Field stored_rowid = Field::try_from_arrow(ROW_ID_FIELD()).value();
  // A non-negative id makes this a stored column despite its system name. The id decides, so 4
  // goes into field_ids and with_row_id stays false. The base has no field 4, which shows that
  // union_fields records ids without looking them up.
  stored_rowid.id = 4;
  Projection p = Projection(base).union_fields({rowaddr, rowoffset, stored_rowid});
  EXPECT_TRUE(p.with_row_addr);
  EXPECT_FALSE(p.with_row_id);
  EXPECT_THAT(p.field_ids, UnorderedElementsAre(4));
}

TEST(ProjectionTest, MetaColumnsInFixedOrder) {
  auto base = base_of({i32("x")});
  Projection p = Projection::with_all_fields(base);
  // All four flags are set; the output order is fixed by to_schema_with_meta_columns and does not
  // follow the order of assignment.
  p.with_row_id = p.with_row_addr = true;
  p.with_row_created_at_version = p.with_row_last_updated_at_version = true;
  Schema s = p.to_schema_with_meta_columns().value();
  EXPECT_THAT(names(s), ElementsAre("x", "_rowid", "_rowaddr", "_row_last_updated_at_version",
                                    "_row_created_at_version"));
  EXPECT_EQ(s.fields.back().id, -1);
  // Index 1 is the first place after the single stored column x.
  EXPECT_EQ(p.to_arrow_schema().value().field(1), ROW_ID_FIELD());

  // Here the base stores a column called _rowid itself. With the flag set as well, the result
  // would hold two fields of that name, so the call fails rather than dropping either.
  auto clash = base_of({i32("_rowid")});
  Projection q = Projection::with_all_fields(clash);
  q.with_row_id = true;
  EXPECT_EQ(q.to_schema_with_meta_columns().error().message(),
            "Attempt to add fields [[\"_rowid\"]] would lead to duplicate field names");
}

TEST(ProjectionTest, UnionArrowColumns) {
  auto base = base_of({st("s", {i32("a"), i32("b")}), i32("c")});
  Projection p =
      Projection(base).union_arrow_columns(a::Schema({i32("c"), st("s", {i32("b")})})).value();
  // Ids are s 0, a 1, b 2, c 3. Naming s with only b inside selects 0 and 2 and leaves out a.
  EXPECT_THAT(p.field_ids, UnorderedElementsAre(3, 0, 2));
  // The request listed c first, but field_ids is an unordered set, so the output follows the
  // base's order.
  EXPECT_THAT(names(p.to_schema()), ElementsAre("s", "c"));
  EXPECT_EQ(p.to_schema().fields[0].children.size(), 1u);

  auto nested = Projection(base).union_arrow_columns(a::Schema({st("s", {i32("a")})}));
  EXPECT_FALSE(nested->with_row_id);
  // Unlike union_fields and union_column, this call looks up every name in the base. A system
  // column is therefore reported as not found and does not set its flag.
  auto missing = Projection(base).union_arrow_columns(a::Schema({ROW_ID_FIELD()}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Field _rowid not found");
}

TEST(ProjectionTest, MapsAreNeverCut) {
  auto base =
      base_of({i32("x"), a::Field("m", DataType::map(DataType::utf8(), DataType::int32()), true)});
  // Only the id of x is selected, yet the map m comes out too, whole and equal to the base's
  // field. Code that counts the output columns has to allow for this.
  Projection p = Projection(base).union_fields({base->schema().fields[0]});
  Schema s = p.to_schema();
  ASSERT_THAT(names(s), ElementsAre("x", "m"));
  EXPECT_EQ(s.fields[1], base->schema().fields[1]);
}

TEST(ProjectionTest, BlobModes) {
  auto base = base_of({blob("b5", 5), blob("b6", 6),
                       a::Field("p7", DataType::large_binary(), true, {{"torvo:field_id", "7"}})});
  // The logical type shows how a column is delivered: "struct" for a blob's description,
  // "large_binary" for the bytes themselves.
  auto logical = [](const Schema& s) {
    std::vector<std::string> out;
    for (const auto& f : s.fields) out.push_back(f.logical_type.text());
    return out;
  };
  struct Case {
    BlobReadMode mode;
    std::vector<std::string> types;
  };
  // Column p7 is large_binary without the blob encoding, so it keeps its type in every mode, even
  // under kSomeBinary, whose ids do not name it. With ids {5}, b5 comes as bytes while b6, a blob
  // that is not listed, falls back to its description.
  const Case cases[] = {
      {{BlobReadMode::Kind::kAllBinary, {}}, {"large_binary", "large_binary", "large_binary"}},
      {{BlobReadMode::Kind::kBlobsDescriptions, {}}, {"struct", "struct", "large_binary"}},
      {{BlobReadMode::Kind::kAllDescriptions, {}}, {"struct", "struct", "large_binary"}},
      {{BlobReadMode::Kind::kSomeBlobsBinary, {5}}, {"large_binary", "struct", "large_binary"}},
      {{BlobReadMode::Kind::kSomeBinary, {5}}, {"large_binary", "struct", "large_binary"}},
  };
  for (const auto& c : cases) {
    Projection p = Projection::with_all_fields(base);
    // The mode takes effect when to_schema runs, so it can be set after the fields were selected.
    p.blob_handling = c.mode;
    EXPECT_EQ(logical(p.to_schema()), c.types) << c.mode.debug_string();
  }
}

TEST(ProjectionTest, DescendantsAndDebugText) {
  auto base = base_of({st("s", {st("t", {i32("u")}), i32("b")})});
  std::unordered_set<int32_t> ids;
  collect_descendant_ids(ids, base->schema().fields[0]);
  // Ids are s 0, t 1, u 2, b 3. The walk reaches the grandchild u and leaves out the starting
  // field's own 0.
  EXPECT_THAT(ids, UnorderedElementsAre(1, 2, 3));
  ids.clear();
  // b is a leaf, so nothing is inserted.
  collect_descendant_ids(ids, base->schema().fields[0].children[1]);
  EXPECT_TRUE(ids.empty());
  Projection p(base);
  // A single id keeps the expected text independent of the iteration order of an unordered_set.
  p.field_ids.insert(3);
  EXPECT_EQ(p.debug_string(),
            "Projection { field_ids: {3}, with_row_id: false, with_row_addr: false, "
            "with_row_last_updated_at_version: false, with_row_created_at_version: false, "
            "blob_handling: BlobsDescriptions }");
  // The pretty form puts every id of a set on a line of its own, the mode's ids too.
  p.blob_handling = BlobReadMode{BlobReadMode::Kind::kSomeBinary, {7}};
  EXPECT_EQ(p.debug_string(true),
            "Projection {\n"
            "    field_ids: {\n"
            "        3,\n"
            "    },\n"
            "    with_row_id: false,\n"
            "    with_row_addr: false,\n"
            "    with_row_last_updated_at_version: false,\n"
            "    with_row_created_at_version: false,\n"
            "    blob_handling: SomeBinary(\n"
            "        {\n"
            "            7,\n"
            "        },\n"
            "    ),\n"
            "}");
  EXPECT_THAT(p.debug_string(), ::testing::HasSubstr("blob_handling: SomeBinary({7}) }"));
  p.field_ids.clear();
  EXPECT_THAT(p.debug_string(), ::testing::HasSubstr("field_ids: {}, "));
}

// Ids: x 0; s 1 (a 2 (p 3, q 4), b 5); t 6 (d.e 7 (c 8)); l 9 (item 10 (u 11, v 12)); x`y 13.
std::shared_ptr<TestBase> nested_base() {
  // The dot in d.e and the backtick in x`y are deliberate: both characters matter to path parsing,
  // so these columns exercise quoting. A list's item is a field with an id of its own, which makes
  // it a separate step in a path.
  return base_of(
      {i32("x"), st("s", {st("a", {i32("p"), i32("q")}), i32("b")}),
       st("t", {st("d.e", {i32("c")})}),
       a::Field("l",
                DataType::list(a::Field("item", DataType::struct_({i32("u"), i32("v")}), true)),
                true),
       i32("x`y")});
}

TEST(ProjectionTest, WidenByColumnNamesAndPaths) {
  struct Case {
    std::string label;
    std::vector<std::string> names;
    bool ignore_missing;
    std::vector<int32_t> ids;
    bool row_id;
    bool row_addr;
    std::string error;  // empty: succeeds
  };
  // For "s.a" the walk adds s (1) and a (2), then a's descendants p (3) and q (4); the sibling b
  // (5) stays out. Unquoted, "t.d.e" looks for a child d of t and finds none. "x`y" does not parse
  // as a path but still matches the column of that exact name.
  const std::vector<Case> cases = {
      {"system name sets its flag alone", {"_rowid"}, false, {}, true, false, ""},
      {"a struct with all it holds", {"s"}, false, {1, 2, 3, 4, 5}, false, false, ""},
      {"a child: its parent, not its sibling", {"s.a"}, false, {1, 2, 3, 4}, false, false, ""},
      {"a leaf two levels down", {"s.a.p"}, false, {1, 2, 3}, false, false, ""},
      {"twice is once", {"s.b", "s.b"}, false, {1, 5}, false, false, ""},
      {"quoted name holding a dot", {"t.`d.e`.c"}, false, {6, 7, 8}, false, false, ""},
      {"a dotted name unquoted is two names", {"t.d.e"}, false, {}, false, false,
       "Column t.d.e does not exist"},
      {"inside a list's items", {"l.item.u"}, false, {9, 10, 11}, false, false, ""},
      {"a name that is no path", {"x`y"}, false, {13}, false, false, ""},
      {"missing name ignored", {"_distance", "x"}, true, {0}, false, false, ""},
      {"missing name fails", {"x", "_distance"}, false, {}, false, false,
       "Column _distance does not exist"},
      {"missing child fails by its path", {"s.nope", "_rowaddr"}, false, {}, false, false,
       "Column s.nope does not exist"},
      {"missing child ignored, later names added", {"s.nope", "_rowaddr"}, true, {}, false, true,
       ""},
      {"system names are matched by case", {"_ROWID"}, false, {}, false, false,
       "Column _ROWID does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from an empty projection, so the ids and flags found afterwards come from
    // its names alone.
    auto got = widen_projection_by_columns(Projection(nested_base()), c.names, c.ignore_missing);
    if (!c.error.empty()) {
      // One unknown name fails the whole call, even when earlier names such as x were found; no
      // partly widened projection is returned.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), TorvoErrorKind::kInvalidInput);
      EXPECT_THAT(got.error().to_string(), ::testing::HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_THAT(got->field_ids, ::testing::UnorderedElementsAreArray(c.ids));
    EXPECT_EQ(got->with_row_id, c.row_id);
    EXPECT_EQ(got->with_row_addr, c.row_addr);
    EXPECT_FALSE(got->with_row_created_at_version || got->with_row_last_updated_at_version);
  }
}

TEST(ProjectionTest, UnionColumnSchemaKeepsOnlyThePath) {
  Projection p = Projection(nested_base()).union_column("s.a.q").value();
  // union_column consumes the projection it is called on, so p is moved in and assigned again from
  // the result.
  p = std::move(p).union_column("_row_created_at_version").value();
  p = std::move(p).union_column("_row_last_updated_at_version").value();
  EXPECT_TRUE(p.with_row_created_at_version && p.with_row_last_updated_at_version);
  // The two version flags are set, but to_schema leaves system columns out, so s is the only
  // field.
  const Schema s = p.to_schema();
  ASSERT_EQ(s.fields.size(), 1U);
  EXPECT_EQ(s.fields[0].to_arrow().value(), st("s", {st("a", {i32("q")})}));
  // Added to the ids already there; the failing name leaves no projection behind.
  EXPECT_FALSE(std::move(p).union_column("s.a.r").has_value());
}

TEST(SchemaProjectionTest, ProjectByIdsAndSchema) {
  Schema s =
      Schema::try_from_arrow(a::Schema({st("s", {i32("x"), i32("y")}), i32("c")}, {{"m", "1"}}))
          .value();
  struct Case {
    std::vector<int32_t> ids;
    bool all_children;
    std::vector<std::string> s_children;  // empty: s absent
  };
  // Ids are s 0, x 1, y 2, c 3. A parent listed alone brings all its children, but once a child is
  // listed too, only the listed ones stay, unless all_children is set. A child listed alone brings
  // its parent as a container, as {2} shows. An unknown id such as 7 selects nothing and is no
  // error.
  const Case cases[] = {{{0}, false, {"x", "y"}},
                        {{0, 1}, false, {"x"}},
                        {{0, 1}, true, {"x", "y"}},
                        {{2}, false, {"y"}},
                        {{7}, false, {}}};
  for (const auto& c : cases) {
    Schema p = s.project_by_ids(c.ids, c.all_children);
    // The metadata survives every projection, even one that selects no fields.
    EXPECT_EQ(p.metadata, s.metadata);
    if (c.s_children.empty()) {
      EXPECT_TRUE(p.fields.empty());
      continue;
    }
    ASSERT_EQ(p.fields.size(), 1u);
    std::vector<std::string> kids;
    for (const auto& k : p.fields[0].children) kids.push_back(k.name);
    EXPECT_EQ(kids, c.s_children);
  }

  Schema wanted = Schema::try_from_arrow(a::Schema({i32("c"), st("s", {i32("y")})})).value();
  // The order comes from the wanted schema, c before s, although this schema stores s first.
  EXPECT_THAT(names(s.project_by_schema(wanted, false, true).value()), ElementsAre("c", "s"));
  Schema with_z = Schema::try_from_arrow(a::Schema({i32("z"), i32("c")})).value();
  // With ignore_missing the unknown z is dropped; without it, the same schema fails below.
  EXPECT_THAT(names(s.project_by_schema(with_z, true, true).value()), ElementsAre("c"));
  EXPECT_EQ(s.project_by_schema(with_z, false, true).error().message(), "Field z not found");
  Schema dotted;
  dotted.fields.push_back(Field::try_from_arrow(i32("a.b")).value());
  // ignore_missing does not cover this case: a name with a dot is refused, not treated as absent.
  EXPECT_THAT(s.project_by_schema(dotted, true, true).error().message(),
              ::testing::StartsWith("Field 'a.b' contains dots."));
  EXPECT_THAT(names(s.intersection(with_z, false).value()), ElementsAre("c"));
}

// The wanted schema decides the fields and their order; the metadata stays this schema's.
TEST(SchemaProjectionTest, ProjectBySchemaTakesTheWantedOrderAndKeepsOwnMetadata) {
  const Schema s =
      Schema::try_from_arrow(
          a::Schema({i32("a"), i32("b"), st("c", {i32("x"), i32("y")})}, {{"owner", "table"}}))
          .value();
  struct Case {
    const char* what;
    std::vector<a::Field> wanted;
    std::vector<std::string> names;  // empty with `error` set: refused
    std::string error;
  };
  const Case cases[] = {
      {"nothing wanted", {}, {}, ""},
      {"reversed", {i32("b"), i32("a")}, {"b", "a"}, ""},
      {"struct cut to one child", {st("c", {i32("y")})}, {"c"}, ""},
      {"nested path", {i32("c.x")}, {}, "Field 'c.x' contains dots."},
      {"unknown", {i32("b"), i32("z")}, {}, "Field z not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Schema wanted;  // built field by field: a whole-schema conversion refuses dotted names
    for (const auto& f : c.wanted) wanted.fields.push_back(Field::try_from_arrow(f).value());
    // The owner key clashes with the schema's own and extra is new to it, so both replacing and
    // merging the metadata would show up in the comparison below.
    wanted.metadata = {{"owner", "query"}, {"extra", "1"}};
    // The outcome of these cases must not depend on the strict flag.
    for (const bool strict : {false, true}) {
      auto got = s.project_by_schema(wanted, /*ignore_missing=*/false, strict);
      if (!c.error.empty()) {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind(), TorvoErrorKind::kSchema);
        EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.error));
        continue;
      }
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(names(*got), c.names);
      EXPECT_EQ(got->metadata, s.metadata);
    }
  }
}

TEST(CacheSupportTest, SizesAndClonedErrors) {
  Field empty;
  // deep_size counts what a field owns beyond its own object, so a default Field comes to zero.
  EXPECT_EQ(empty.deep_size(), 0u);
  Field s = Schema::try_from_arrow(a::Schema({st("s", {i32("x"), i32("y")})})).value().fields[0];
  s.reset_ids();
  EXPECT_EQ(s.id, -1);
  EXPECT_EQ(s.children[1].id, -1);
  // reset_ids clears the ids of the whole tree but leaves parent_id alone, so the child still
  // carries 0, the id s had before.
  EXPECT_EQ(s.children[1].parent_id, 0);
  EXPECT_GE(s.deep_size(), 2 * sizeof(Field));

  RowAddrTreeMap full;
  // A full selection lists no offsets, so it costs just the map entry: the key and the selection
  // object.
  full.inner.emplace(1, FragmentSelection::full());
  const uint64_t entry = sizeof(uint32_t) + sizeof(FragmentSelection);
  EXPECT_EQ(row_addr_tree_map_deep_size(full), entry);
  RowAddrTreeMap three;
  for (uint64_t v : {1, 2, 3}) three.insert(v);
  // The three addresses fall into one fragment, so there is one entry, plus 8 + 8 + 6 = 22 bytes
  // for its contents.
  EXPECT_EQ(row_addr_tree_map_deep_size(three), entry + 8 + 8 + 6);

  TorvoError original = TorvoError::schema("bad");
  TorvoError copy = clone_error(original);
  // The copy does not keep the original kind. It becomes kCloned, and the original's kind and
  // message survive only as text inside the new message.
  EXPECT_EQ(copy.kind(), TorvoErrorKind::kCloned);
  EXPECT_EQ(copy.message(), original.to_string());
}

}  // namespace
}  // namespace torvo
