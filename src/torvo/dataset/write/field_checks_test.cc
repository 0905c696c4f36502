/*
 * Runs the field rules and the JSON conversion on small hand-made fields, without a table. The
 * conflict cases pair a new field with an existing one and give the expected message, and the JSON
 * cases vary only the target field while the batch stays the same.
 */
#include "torvo/dataset/write/field_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/arrow/builder.h"

namespace torvo {
namespace {

using arrow::DataType;
using arrow::Field;
using encoding::TorvoFileVersion;

Field i32(std::string name) { return Field(std::move(name), DataType::int32(), true); }
// Children come first and metadata last, so a packed struct differs from a plain one only in its
// final argument.
Field st(std::string name, std::vector<Field> children, arrow::Metadata m = {}) {
  return Field(std::move(name), DataType::struct_(std::move(children)), true, std::move(m));
}

// Walks each way out of the check: different names, equal types, conflicting types, structs by
// file version, packed structs, and lists that lead down to their items.
TEST(CheckFieldConflictTest, OnlyStructsGainSubColumns) {
  const auto v21 = TorvoFileVersion::kV2_1;
  const auto v22 = TorvoFileVersion::kV2_2;
  const arrow::Metadata packed{{"packed", "true"}};
  const arrow::Metadata encoding_packed{{"torvo-encoding:packed", "x"}};
  // The capital T makes the "packed" value something other than "true", and that outweighs the
  // second key, so the struct still accepts sub-columns.
  const arrow::Metadata not_packed{{"packed", "True"}, {"torvo-encoding:packed", "true"}};
  auto list_of = [](std::string name, Field item) {
    return Field(std::move(name), DataType::list(std::move(item)), true);
  };
  struct Case {
    const char* name;
    Field added;
    Field existing;
    TorvoFileVersion version;
    const char* error;  // empty: no conflict
  };
  // Errors name the field where the walk stopped, not the outer column: two structs "s" that share
  // "y" report column y, and lists of equal items report "item". The fixed-size lists of 2 and 3
  // get past their sizes and fail on Int32 against a struct.
  const Case cases[] = {
      {"other name", i32("b"), Field("a", DataType::utf8(), true), v22, ""},
      {"same type", i32("a"), i32("a"), v22, "Column a already exists in the dataset"},
      {"other type", Field("a", DataType::int64(), true), i32("a"), v22,
       "Type conflicts between a(Int64) and a(Int32)"},
      {"struct below 2.2", st("s", {i32("x")}), st("s", {i32("y")}), v21,
       "Column s is a struct col, add sub column is not supported in Torvo file version 2.1"},
      {"new sub-column", st("s", {i32("x")}), st("s", {i32("y")}), v22, ""},
      {"existing sub-column", st("s", {i32("y")}), st("s", {i32("y")}), v22,
       "Column y already exists in the dataset"},
      {"packed existing", st("s", {i32("x")}), st("s", {i32("y")}, packed), v22,
       "Column s is packed struct and already exists in the dataset"},
      {"packed by encoding key", st("s", {i32("x")}, encoding_packed), st("s", {i32("y")}), v22,
       "Column s is packed struct and already exists in the dataset"},
      {"the packed key decides", st("s", {i32("x")}), st("s", {i32("y")}, not_packed), v22, ""},
      {"list of structs", list_of("l", st("item", {i32("x")})),
       list_of("l", st("item", {i32("y")})), v22, ""},
      {"list items compared by name", list_of("l", i32("item")), list_of("l", i32("item")), v22,
       "Column item already exists in the dataset"},
      {"item names differ", list_of("l", i32("a")), list_of("l", i32("b")), v22, ""},
      {"list against large list", list_of("l", i32("item")),
       Field("l", DataType::large_list(i32("item")), true), v22,
       "Type conflicts between l(List(Field { name: \"item\""},
      {"fixed-size lists of other sizes",
       Field("f", DataType::fixed_size_list(i32("item"), 2), true),
       Field("f", DataType::fixed_size_list(st("item", {i32("y")}), 3), true), v22,
       "Type conflicts between item(Int32)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = check_field_conflict(c.added, c.existing, c.version);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(out.has_value()) << out.error().to_string();
      continue;
    }
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), TorvoErrorKind::kInvalidInput);
    // A substring is enough, which lets the list cases give only the start of a long type
    // description.
    EXPECT_THAT(out.error().to_string(), ::testing::HasSubstr(c.error));
  }
}

// The target fields alone decide whether conversion starts: the batch's column is marked as Arrow
// JSON in every case, yet a plain text target leaves it unchanged.
TEST(ConvertJsonBatchTest, ConvertsWhenATargetFieldIsArrowJson) {
  const arrow::Metadata json{{"ARROW:extension:name", "arrow.json"}};
  Field doc("doc", DataType::utf8(), true, json);
  arrow::StringBuilder docs;
  docs.append(R"({"mz": 445.12})");
  // The null row checks that a missing document stays null after conversion and does not become a
  // JSON value.
  docs.append_null();
  auto batch = *arrow::RecordBatch::make(arrow::Schema::make({doc}), {*docs.finish()});
  struct Case {
    const char* name;
    Field target;
    bool converted;
  };
  const Case cases[] = {
      {"json text target", doc, true},
      {"large text target", Field("doc", DataType::large_utf8(), true, json), true},
      {"the extension on another type", Field("doc", DataType::large_binary(), true, json), false},
      {"plain text", Field("doc", DataType::utf8(), true), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = convert_json_batch({c.target}, batch);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    if (!c.converted) {
      // No target asked for JSON, so the batch must come back equal to the input, still as text.
      EXPECT_TRUE(out->equals(batch));
      continue;
    }
    // Conversion changes both the storage type, from text to large binary, and the extension name,
    // from "arrow.json" to "torvo.json".
    EXPECT_EQ(out->column(0)->type().id(), arrow::TypeId::kLargeBinary);
    EXPECT_EQ(out->schema()->field(0).extension_name(), "torvo.json");
    EXPECT_TRUE(out->column(0)->is_null(1));
  }
  // Text that does not parse as JSON makes the whole call fail; the row is not turned into a null.
  arrow::StringBuilder bad;
  bad.append("{not json");
  auto broken = *arrow::RecordBatch::make(arrow::Schema::make({doc}), {*bad.finish()});
  EXPECT_FALSE(convert_json_batch({doc}, broken).has_value());
}

}  // namespace
}  // namespace torvo
