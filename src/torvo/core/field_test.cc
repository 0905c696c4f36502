/*
 * Checks how a Field is built from an Arrow field and written back, and what the tree operations
 * on it return. Where a conversion should succeed, tests mostly go through one helper that reports
 * a failure and carries on, and the struct helpers build on it, so the operation tests depend on
 * conversion too. Where it should fail, they call the conversion directly and look at the error.
 * Many error texts are compared word for word, so rewording a message in the engine breaks tests
 * here. Fields are local values, and each test can run alone.
 */
#include "torvo/core/field.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/arrow/array.h"
#include "platform/arrow/buffer.h"

namespace torvo {
namespace {

using arrow::DataType;
namespace a = arrow;

// Uses EXPECT because a fatal ASSERT needs a function that returns void. After a failure the
// caller gets a default Field, with id -1 and no children, so code that then indexes into children
// must check the size first or rely on the conversion having worked.
Field convert(const a::Field& f) {
  auto r = Field::try_from_arrow(f);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return r.value_or(Field{});
}

a::Field with_meta(std::string name, DataType type, a::Metadata m, bool nullable = true) {
  return a::Field(std::move(name), std::move(type), nullable, std::move(m));
}

TEST(FieldTest, ConvertsFromArrow) {
  Field plain = convert(a::Field("x", DataType::int32(), true));
  EXPECT_EQ(plain.id, -1);
  EXPECT_EQ(plain.parent_id, -1);
  EXPECT_TRUE(plain.metadata.empty());
  // The encoding follows from the type: int32 is plain, utf8 is variable binary, and the null type
  // has none.
  EXPECT_EQ(plain.encoding, Encoding::kPlain);
  EXPECT_EQ(plain.unenforced_primary_key_position, std::nullopt);
  EXPECT_EQ(convert(a::Field("s", DataType::utf8(), true)).encoding, Encoding::kVarBinary);
  EXPECT_EQ(convert(a::Field("n", DataType::null(), true)).encoding, std::nullopt);

  // A fixed-size list of a primitive is a leaf whose item type lives in the logical type, so it
  // has no child. With a struct item it does get a child, as the last check shows.
  Field fsl = convert(a::Field("v", DataType::fixed_size_list(DataType::int32(), 4), true));
  EXPECT_TRUE(fsl.children.empty());
  EXPECT_EQ(fsl.encoding, Encoding::kPlain);
  auto st = DataType::struct_({a::Field("a", DataType::int32(), true)});
  EXPECT_EQ(convert(a::Field("v", DataType::fixed_size_list(st, 2), true)).children.size(), 1u);
}

// A type nested past the limit is refused with its field's name, however deep (every walk over
// the children recurses: 20,000 levels overflowed the stack); the limit itself converts, and a
// refusal leaves later conversions on the thread their full depth.
TEST(FieldTest, TypesNestedPastTheLimitAreRefused) {
  // Wraps the type from the inside out, so levels = 3 gives three containers around an int32 and
  // the leaf sits three steps below the field.
  auto nested = [](int levels, bool lists) {
    DataType type = DataType::int32();
    for (int i = 0; i < levels; ++i) {
      type = lists ? DataType::list(a::Field("item", std::move(type), true))
                   : DataType::struct_({a::Field("c", std::move(type), true)});
    }
    return a::Field("deep", std::move(type), true);
  };
  // Lists and structs are both tried, since each kind of container has to count towards the depth
  // limit.
  for (bool lists : {false, true}) {
    SCOPED_TRACE(lists ? "lists" : "structs");
    // One past the limit pins the boundary, and the far larger depth shows that the refusal comes
    // before any deep recursion does. The expected text spells the limit out as 64, so a change of
    // kMaxNesting has to change it too.
    for (int levels : {Field::kMaxNesting + 1, 20000}) {
      auto refused = Field::try_from_arrow(nested(levels, lists));
      ASSERT_FALSE(refused.has_value()) << levels;
      EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kSchema);
      EXPECT_THAT(refused.error().to_string(),
                  ::testing::HasSubstr("types nested deeper than 64 levels are not supported"));
    }
    Field kept = convert(nested(Field::kMaxNesting, lists));
    int depth = 0;
    // Each step down to a first child counts one container, and the walk stops at the childless
    // int32, so the count equals the levels built.
    for (const Field* f = &kept; !f->children.empty(); f = &f->children[0]) ++depth;
    EXPECT_EQ(depth, Field::kMaxNesting);
  }
}

TEST(FieldTest, FieldIdMetadata) {
  struct Case {
    std::string value;
    std::optional<int32_t> id;
    std::string error;
  };
  // A leading plus sign is accepted and a negative id collapses to -1, the value for "no id".
  // 3000000000 is a well-formed number but exceeds 2147483647, the largest 32-bit signed value, so
  // it gets the overflow message and not the digit one.
  const Case cases[] = {{"12", 12, ""},
                        {"+12", 12, ""},
                        {"-3", -1, ""},
                        {"", std::nullopt, "cannot parse integer from empty string"},
                        {"1 2", std::nullopt, "invalid digit found in string"},
                        {"-", std::nullopt, "invalid digit found in string"},
                        {"3000000000", std::nullopt, "number too large to fit in target type"}};
  for (const auto& c : cases) {
    auto r = Field::try_from_arrow(
        with_meta("x", DataType::int32(), {{"torvo:field_id", c.value}, {"k", "v"}}));
    if (c.id) {
      ASSERT_TRUE(r.has_value()) << c.value;
      EXPECT_EQ(r->id, *c.id);
      // The id entry is taken out of the metadata once it has been read, while unrelated entries
      // such as "k" stay.
      EXPECT_EQ(r->metadata, (a::Metadata{{"k", "v"}}));
    } else {
      ASSERT_FALSE(r.has_value()) << c.value;
      EXPECT_EQ(r.error().kind(), TorvoErrorKind::kInvalidInput);
      // The number parser's message sits in the source error, beneath the invalid-input error that
      // wraps it.
      EXPECT_EQ(r.error().source()->to_string(), c.error);
    }
  }
}

TEST(FieldTest, PrimaryKeyMetadata) {
  const std::string pos = "torvo-schema:unenforced-primary-key:position";
  const std::string flag = "torvo-schema:unenforced-primary-key";
  struct Case {
    a::Metadata meta;
    std::optional<uint32_t> position;
  };
  // A readable position wins even when the flag says "no". An unreadable one, "x", falls through
  // to the flag, where "TRUE" gives position 0. The flag is not a number: "2" gives no position,
  // though "1" does.
  const Case cases[] = {{{{pos, "4"}, {flag, "no"}}, 4},
                        {{{pos, "x"}, {flag, "TRUE"}}, 0},
                        {{{flag, "Yes"}}, 0},
                        {{{flag, "1"}}, 0},
                        {{{flag, "no"}}, std::nullopt},
                        {{{flag, "2"}}, std::nullopt},
                        {{}, std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(convert(with_meta("k", DataType::int32(), c.meta)).unenforced_primary_key_position,
              c.position);
  }
}

TEST(FieldTest, MapChecks) {
  // The key's nullability is a parameter so that each refusal below has a single cause: the sorted
  // map has a valid key, and the map with the nullable key is unsorted.
  auto entries = [](bool key_nullable) {
    return a::Field("entries",
                    DataType::struct_({a::Field("key", DataType::utf8(), key_nullable),
                                       a::Field("value", DataType::int32(), true)}),
                    false);
  };
  auto sorted = Field::try_from_arrow(a::Field("m", DataType::map(entries(false), true), true));
  ASSERT_FALSE(sorted.has_value());
  EXPECT_EQ(sorted.error().message(), "Unsupported map field with keys_sorted=true");
  auto nullable_key =
      Field::try_from_arrow(a::Field("m", DataType::map(entries(true), false), true));
  ASSERT_FALSE(nullable_key.has_value());
  EXPECT_EQ(nullable_key.error().message(),
            "Map key field 'key' must be non-nullable according to Arrow Map specification");
  // An accepted map has one child, the entries struct, which in turn holds key and value. Going
  // back to Arrow must give the same map type, including the non-nullable key and the unsorted
  // flag.
  Field ok = convert(a::Field("m", DataType::map(entries(false), false), true));
  ASSERT_EQ(ok.children.size(), 1u);
  EXPECT_EQ(ok.children[0].name, "entries");
  EXPECT_EQ(ok.children[0].children.size(), 2u);
  EXPECT_EQ(ok.to_arrow().value().type(), DataType::map(entries(false), false));
}

TEST(FieldTest, JsonAndBlobMarkers) {
  // Text marked as arrow.json becomes the logical type json, yet its metadata keeps the name it
  // came with. The name changes on the way out, where the field is written as large_binary under
  // torvo.json.
  Field json = convert(with_meta("j", DataType::utf8(), {{"ARROW:extension:name", "arrow.json"}}));
  EXPECT_EQ(json.logical_type.text(), "json");
  EXPECT_EQ(json.metadata.at("ARROW:extension:name"), "arrow.json");
  a::Field back = json.to_arrow().value();
  EXPECT_EQ(back.type(), DataType::large_binary());
  EXPECT_EQ(back.extension_name(), "torvo.json");
  // The extension name alone is not enough: on a large_binary column arrow.json leaves the logical
  // type as it was.
  Field not_json =
      convert(with_meta("j", DataType::large_binary(), {{"ARROW:extension:name", "arrow.json"}}));
  EXPECT_EQ(not_json.logical_type.text(), "large_binary");

  // The blob marker counts even when its value is "false", unlike the packed markers below, whose
  // values are read.
  Field blob =
      convert(with_meta("b", DataType::large_binary(), {{"torvo-encoding:blob", "false"}}));
  EXPECT_TRUE(blob.is_blob());
  EXPECT_FALSE(blob.is_blob_v2());
  Field packed = convert(with_meta("p", DataType::int32(), {{"packed", "TRUE"}}));
  EXPECT_TRUE(packed.is_packed_struct());
  // Either packed key is enough, so "no" under the older key does not cancel "true" under the
  // newer one.
  Field both = convert(
      with_meta("p", DataType::int32(), {{"packed", "no"}, {"torvo-encoding:packed", "true"}}));
  EXPECT_TRUE(both.is_packed_struct());
  // The id is moved from the metadata into the field, and to_arrow does not write it back, so the
  // round trip ends with empty metadata.
  Field id7 = convert(with_meta("x", DataType::int32(), {{"torvo:field_id", "7"}}));
  EXPECT_TRUE(id7.to_arrow().value().metadata().empty());
}

TEST(FieldTest, DisplayText) {
  Field s = convert(a::Field("s",
                             DataType::struct_({a::Field("a", DataType::int32(), true),
                                                a::Field("b", DataType::utf8(), true)}),
                             true));
  // The comma and space after the last child are part of the format, so the text ends in ", ])".
  EXPECT_EQ(s.to_string(),
            "Field(id=-1, name=s, type=struct, children=[Field(id=-1, name=a, type=int32), "
            "Field(id=-1, name=b, type=string), ])");
}

Field struct_field(std::string name, std::vector<a::Field> members) {
  return convert(a::Field(std::move(name), DataType::struct_(std::move(members)), true));
}
a::Field i32(std::string name) { return a::Field(std::move(name), DataType::int32(), true); }

std::vector<std::string> child_names(const Field& f) {
  std::vector<std::string> out;
  for (const auto& c : f.children) out.push_back(c.name);
  return out;
}

TEST(FieldOpsTest, Project) {
  // Conversion leaves each id at -1, so giving "c" the id 9 makes it possible to tell which side a
  // projected child came from.
  Field full = struct_field("s", {i32("a"), i32("b"), i32("c")});
  full.children[2].id = 9;
  Field want = struct_field("s", {i32("c"), i32("a")});
  Field got = full.project(want, true).value();
  // The result takes its child order from the wanted field and the children themselves, ids
  // included, from the field being projected.
  EXPECT_THAT(child_names(got), ::testing::ElementsAre("c", "a"));
  EXPECT_EQ(got.children[0].id, 9);

  Field int32f = convert(i32("x"));
  Field int64f = convert(a::Field("x", DataType::int64(), true));
  Field utf8f = convert(a::Field("x", DataType::utf8(), true));
  Field large = convert(a::Field("x", DataType::large_utf8(), true));
  // Passing false does not excuse every type difference. int32 against int64 and utf8 against
  // large_utf8 fail regardless, while int32 against utf8 returns the field unchanged and fails
  // only when the flag is true.
  EXPECT_EQ(int32f.project(int64f, false).error().message(),
            "Attempt to project field by different types: Int32 and Int64");
  EXPECT_EQ(int32f.project(utf8f, false).value(), int32f);
  EXPECT_FALSE(int32f.project(utf8f, true).has_value());
  EXPECT_EQ(utf8f.project(large, false).error().message(),
            "Attempt to project field by different types: Utf8 and LargeUtf8");
  // A wanted child that does not exist is an error even with the flag off, and the message prints
  // the whole parent field.
  EXPECT_EQ(full.project(struct_field("s", {i32("z")}), false).error().message(),
            "Attempt to project non-existed field: z on " + full.to_string());
  EXPECT_EQ(int32f.project(convert(i32("y")), false).error().message(),
            "Attempt to project field by different names: x and y");
}

TEST(FieldOpsTest, Intersection) {
  Field left = struct_field("s", {i32("a"), i32("b")});
  Field right = struct_field("s", {i32("b"), i32("x")});
  EXPECT_THAT(child_names(left.intersection(right, false).value()), ::testing::ElementsAre("b"));
  // Children that share a name but differ in type are dropped from the result without an error.
  // The same difference between the two outer fields is an error, as the last check of this test
  // shows.
  Field right_other_b = struct_field("s", {a::Field("b", DataType::utf8(), true)});
  EXPECT_TRUE(left.intersection(right_other_b, false).value().children.empty());

  Field no_id = convert(i32("x"));
  Field with_id = no_id;
  with_id.id = 9;
  // The types agree here, so the only thing to settle is the id, which is taken from the side that
  // has one.
  EXPECT_EQ(no_id.intersection(with_id, false).value().id, 9);
  Field text = convert(a::Field("x", DataType::utf8(), true));
  EXPECT_EQ(no_id.intersection(text, true).value(), text);  // self has no id: other wins
  EXPECT_EQ(with_id.intersection(text, true).value(), with_id);
  EXPECT_EQ(with_id.intersection(text, false).error().message(),
            "Attempt to intersect different fields: (x, Int32) and (x, Utf8)");
}

// Types written as text, as damaged or unusual stored metadata may give them: the answer and the
// error are those of the types' Arrow forms, however the field's type is named.
TEST(FieldOpsTest, IntersectionByLogicalType) {
  // Sets the logical type straight from text and so skips the checks of try_from_arrow, which is
  // how a list without its child can exist here. The id 3 matters: a field with a negative id
  // would take the other side as its answer.
  auto named = [](std::string type, std::vector<Field> children = {}) {
    Field f;
    f.name = "x";
    f.id = 3;
    f.logical_type = LogicalType(std::move(type));
    f.children = std::move(children);
    return f;
  };
  auto item = [&](std::string type) {
    Field f = named(std::move(type));
    f.name = "item";
    return f;
  };
  struct Case {
    const char* what;
    Field self, other;
    bool ignore_types;
    std::string error;  // empty: self (it has an id) is the answer
  };
  // "json" and "large_binary" match because their Arrow forms are equal, so comparing the names
  // would be wrong. Ignoring types skips the comparison but not the building of both forms: a list
  // with no child or an unknown name, on either side or inside an item, still fails.
  const Case cases[] = {
      {"same name", named("double"), named("double"), false, ""},
      {"two names of one type", named("json"), named("large_binary"), false, ""},
      {"different types, checked", named("int32"), named("int64"), false,
       "Attempt to intersect different fields: (x, Int32) and (x, Int64)"},
      {"different types, unchecked", named("int32"), named("int64"), true, ""},
      {"a large list and a number, unchecked", named("large_list", {item("float")}),
       named("double"), true, ""},
      {"large lists of different items, checked", named("large_list", {item("float")}),
       named("large_list", {item("double")}), false,
       "Attempt to intersect different fields: (x, LargeList(Field { name: \"item\", data_type: "
       "Float32, nullable: true })) and (x, LargeList(Field { name: \"item\", data_type: "
       "Float64, nullable: true }))"},
      {"a large list without its item", named("large_list"), named("double"), true,
       "Field x of type large_list has no child"},
      {"a large list of an unknown item", named("large_list", {item("bogus")}), named("double"),
       true, "Unsupported logical type: bogus"},
      {"an unknown type, unchecked", named("int32"), named("bogus"), true,
       "Unsupported logical type: bogus"},
  };
  for (const auto& c : cases) {
    auto got = c.self.intersection(c.other, c.ignore_types);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
      // Comparing with the whole of self also catches a result that mixes in the other side's type
      // or children.
      EXPECT_EQ(*got, c.self) << c.what;
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().message(), c.error) << c.what;
    }
  }
  // A field with no id takes the other's whole, however the types are named.
  Field no_id = named("int32");
  no_id.id = -1;
  EXPECT_EQ(no_id.intersection(named("int64"), true).value(), named("int64"));
}

TEST(FieldOpsTest, MergeExcludeAndPaths) {
  // Merging keeps "a" as it is and adds the missing "b" after it.
  Field s = struct_field("s", {i32("a")});
  ASSERT_TRUE(s.merge(struct_field("s", {i32("a"), i32("b")})).has_value());
  EXPECT_THAT(child_names(s), ::testing::ElementsAre("a", "b"));
  Field i64 = convert(a::Field("x", DataType::int64(), true));
  EXPECT_FALSE(i64.merge(convert(i32("x"))).has_value());
  // The two lists have the same length but different item types, int32 and float32. The merge
  // succeeds and leaves the left one unchanged, in contrast to int64 with int32 just above, which
  // is refused.
  Field fsl1 = convert(a::Field("v", DataType::fixed_size_list(DataType::int32(), 4), true));
  Field fsl2 = convert(a::Field("v", DataType::fixed_size_list(DataType::float32(), 4), true));
  Field before = fsl1;
  EXPECT_TRUE(fsl1.merge(fsl2).has_value());
  EXPECT_EQ(fsl1, before);

  // The reference sets the order. The left side has a and c and the right side b and c; the result
  // is a, b, c, with the shared c appearing once.
  Field ref = struct_field("s", {i32("a"), i32("b"), i32("c")});
  Field merged = struct_field("s", {i32("a"), i32("c")})
                     .merge_with_reference(struct_field("s", {i32("b"), i32("c")}), ref);
  EXPECT_THAT(child_names(merged), ::testing::ElementsAre("a", "b", "c"));

  Field ab = struct_field("s", {i32("a"), i32("b")});
  EXPECT_THAT(child_names(*ab.exclude(struct_field("s", {i32("a")}))), ::testing::ElementsAre("b"));
  // A struct that loses its last child disappears as a whole and is not returned empty. The leaf
  // on the next line gives no field either, even though the excluded field has another name.
  EXPECT_FALSE(struct_field("s", {i32("a")}).exclude(struct_field("s", {i32("a")})).has_value());
  EXPECT_FALSE(convert(i32("x")).exclude(convert(i32("y"))).has_value());

  std::vector<std::string> path = {"a", "missing"};
  Field nested = struct_field("s", {a::Field("a", DataType::struct_({i32("x")}), true)});
  // The path here is just {"a"}, and its last component keeps the whole subtree, so x survives
  // under a.
  Field cut = nested.project_by_path(std::span<const std::string>(path).subspan(0, 1));
  EXPECT_EQ(cut.children.size(), 1u);
  EXPECT_EQ(cut.children[0].children.size(), 1u);
  // With {"a", "missing"} the cut goes one level deeper: a is kept as an ancestor, but none of its
  // children match. No error is raised for the missing name, and an empty path keeps the whole
  // field.
  EXPECT_TRUE(nested.project_by_path(path).children[0].children.empty());
  EXPECT_EQ(nested.project_by_path({}), nested);
}

TEST(FieldOpsTest, ResolveChains) {
  Field s = struct_field(
      "s", {a::Field("a", DataType::struct_({i32("b")}), true),
            a::Field("Q", DataType::int32(), true), a::Field("q", DataType::int32(), true)});
  struct Case {
    std::vector<std::string> components;
    bool case_insensitive;
    bool found;
    std::vector<std::string> chain;
  };
  // The chain begins with the field itself, and a failed search leaves behind the part that
  // matched: {"a", "x"} reports false with s and a in the output. Callers must therefore go by the
  // returned flag, not by whether the output is empty.
  const Case cases[] = {
      {{"a", "b"}, false, true, {"s", "a", "b"}},
      {{"a", "x"}, false, false, {"s", "a"}},
      {{}, false, true, {"s"}},
      {{"a", "b", "c"}, false, false, {"s", "a", "b"}},
      {{"A"}, false, false, {"s"}},
      {{"A"}, true, true, {"s", "a"}},
      {{"q"}, true, true, {"s", "q"}},  // the exact match wins over the earlier "Q"
  };
  for (const auto& c : cases) {
    // Each case gets its own queue and output, since resolving takes both by non-const reference.
    std::deque<std::string> q(c.components.begin(), c.components.end());
    std::vector<const Field*> out;
    bool found = c.case_insensitive ? s.resolve_case_insensitive(q, out) : s.resolve(q, out);
    EXPECT_EQ(found, c.found);
    std::vector<std::string> names;
    for (const Field* f : out) names.push_back(f->name);
    EXPECT_EQ(names, c.chain);
  }
}

TEST(FieldOpsTest, LoadDictionaryIntoListItem) {
  // The dictionary sits inside a list so that the load has to step down from the list to its item
  // before it finds values to take. Offsets {0, 3} make one list of the keys 0, 1, 1, that is x,
  // y, y.
  auto dict_type = DataType::dictionary(DataType::int32(), DataType::utf8());
  Field f = convert(a::Field("l", DataType::list(dict_type), true));
  auto values = a::StringArray::from({"x", "y"});
  auto keys = a::Int32Array::from({0, 1, 1});
  auto dict = a::DictionaryArray::make(dict_type, keys, values).value();
  auto list = a::ListArray::make(a::Field("item", dict_type, true),
                                 a::Buffer::from_vector(std::vector<int32_t>{0, 3}), dict)
                  .value();
  ASSERT_TRUE(f.load_dictionary(*list).has_value());
  ASSERT_TRUE(f.children[0].dictionary.has_value());
  EXPECT_EQ(f.children[0].dictionary->offset, 0u);
  // Compares contents, not pointers, so the test does not depend on whether the field holds the
  // same array object.
  EXPECT_TRUE(f.children[0].dictionary->values->equals(*values));
  EXPECT_TRUE(f.contains_dictionary());

  // A field with no dictionary accepts its array and changes nothing; this is a success and not an
  // error.
  Field leaf = convert(i32("x"));
  Field before = leaf;
  ASSERT_TRUE(leaf.load_dictionary(*a::Int32Array::from({1})).has_value());
  EXPECT_EQ(leaf, before);
}

// A JSON field of a write's input still holds the JSON text the write turns into binary JSON;
// either form loads nothing, and any other column is still refused.
TEST(FieldOpsTest, LoadDictionaryOfAJsonFieldTakesTextOrBinaryJson) {
  // The column is declared as text, but the marker makes it a json field, whose own Arrow form is
  // large_binary. That is why a text array differs from the field's declared form and needs a case
  // of its own.
  Field json =
      convert(a::Field("doc", DataType::utf8(), true, {{"ARROW:extension:name", "arrow.json"}}));
  ASSERT_EQ(json.logical_type.text(), "json");
  const Field before = json;
  struct Case {
    const char* name;
    a::ArrayRef column;
    bool loads;
  };
  const Case cases[] = {
      {"text", a::StringArray::from({"{}", std::nullopt}), true},
      {"large text", a::LargeStringArray::from({"[1]"}), true},
      {"binary JSON", a::LargeBinaryArray::from({"@"}), true},
      {"integers", a::Int32Array::from({1}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = json.load_dictionary(*c.column);
    EXPECT_EQ(loaded.has_value(), c.loads);
    if (!loaded) {
      EXPECT_NE(loaded.error().to_string().find("Cannot load dictionary of field doc"),
                std::string::npos);
    }
    // Checked after failures too: a refused column must leave the field as it was, which also lets
    // the cases share one field.
    EXPECT_EQ(json, before);
  }
}

}  // namespace
}  // namespace torvo
