/*
 * Runs schema changes against small in-memory tables and reads the result back through full reads,
 * filtered scans, takes and older versions. The fixture holds the session that a test's writes
 * share and builds the four-column table that many tests start from; the others write a table of
 * their own shape. A change returns a new handle and leaves the one it was given on its version,
 * so tests keep old handles to compare values or to play a second writer. A refused change is
 * checked twice, by its error text and by the latest version, which must not have moved.
 */
#include "torvo/dataset/write/schema_change.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <limits>
#include <set>
#include <vector>

#include "platform/arrow/array.h"
#include "torvo/arrow_ext/array_ops.h"
#include "torvo/core/field_path.h"
#include "torvo/core/schema.h"
#include "torvo/dataset/optimize/compaction.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/take/take_rows.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/dataset/write/new_columns.h"
#include "torvo/dataset/write/update.h"

namespace torvo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::mixed_batch;
using testing::mixed_schema;

// GoogleTest builds a new fixture object for each test, so tables and appends of one test share
// this session while nothing in it carries over to the next test.
struct SchemaChangeTest : ::testing::Test {
  std::shared_ptr<Session> session = Session::make_default();

  // Writes the rows 0 to n - 1 as version 1, with at most 4 rows a file: n = 10 gives three
  // fragments of 4, 4 and 2 rows, so a change has to be right across fragments. Callers pass a
  // name not yet used in their test, because the table is written in create mode.
  std::shared_ptr<Dataset> make_table(const std::string& name, int64_t n) {
    WriteParams p;
    p.mode = WriteMode::kCreate;
    p.session = session;
    p.max_rows_per_file = 4;
    auto ds = InsertBuilder("memory:///" + name)
                  .with_params(p)
                  .insert_stream(testing::stream_of(mixed_schema(), {mixed_batch(0, n)}),
                                 *Schema::try_from_arrow(*mixed_schema()));
    EXPECT_TRUE(ds.has_value()) << ds.error().to_string();
    return *ds;
  }
  // Takes the schema from the batch and not from the table. A test can so append rows in the shape
  // that an earlier change gave the table, as long as the batch uses the names the columns have by
  // then. A failure comes back in the Result, which lets a caller assert on it.
  Result<std::shared_ptr<Dataset>> append(const std::shared_ptr<Dataset>& ds,
                                          const arrow::RecordBatch& batch) {
    WriteParams p;
    p.mode = WriteMode::kAppend;
    p.session = session;
    TRY_ASSIGN(auto schema, Schema::try_from_arrow(*batch.schema()));
    return InsertBuilder(ds).with_params(p).insert_stream(
        testing::stream_of(batch.schema(), {batch}), schema);
  }
};

// Lists top-level names in schema order, without the fields inside structs or lists. Checks with
// ElementsAre on it therefore also pin the order of the columns, for example that a renamed column
// stays in its place.
std::vector<std::string> names_of(const Dataset& ds) {
  std::vector<std::string> out;
  for (const auto& f : ds.manifest().schema.fields) out.push_back(f.name);
  return out;
}

// Making a column non-nullable counts its nulls through a filter that quotes the column: names
// that are no SQL identifier as they are (a keyword, a space) are counted like any other.
TEST_F(SchemaChangeTest, NullsAreCountedUnderAnyColumnName) {
  for (const std::string name : {"select", "my name"}) {
    SCOPED_TRACE(name);
    // The table is named after the length of the column name, which keeps the space out of the
    // path: "select" gives nulls-6 and "my name" gives nulls-7.
    auto ds = make_table("nulls-" + std::to_string(name.size()), 10);
    auto renamed = alter_columns(ds, {{.path = "name", .rename = name, .nullable = {}, .data_type = {}}});
    ASSERT_TRUE(renamed.has_value()) << renamed.error().to_string();
    // One of the ten rows holds a null name, so the refusal has to come from a count that really
    // ran. A filter that failed to parse the name would also give an error, but not this text.
    auto refused = alter_columns(
        *renamed, {{.path = name, .rename = {}, .nullable = false, .data_type = {}}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().to_string(),
                HasSubstr("Column \"" + name + "\" contains NULL values and cannot be made "
                          "non-nullable"));
  }
}

TEST_F(SchemaChangeTest, DropRenameAndAddNullColumnsKeepTheData) {
  auto ds = make_table("evolve", 10);
  // Read before any change and kept as the reference. The handle stays on version 1, so later
  // comparisons with ds still see the old names and values.
  const auto before = ds->read_all({"id", "score"});
  ASSERT_TRUE(before.has_value());

  // The paths are given in another order than the table's columns. What is left keeps the table's
  // order, id and then score.
  auto dropped = drop_columns(ds, {"values", "name"});
  ASSERT_TRUE(dropped.has_value()) << dropped.error().to_string();
  EXPECT_THAT(names_of(**dropped), ElementsAre("id", "score"));
  // An empty list of names reads the whole schema, so the count of two columns shows that the
  // dropped ones are gone from the default projection too.
  auto after_drop = (*dropped)->read_all({});
  ASSERT_TRUE(after_drop.has_value());
  EXPECT_EQ(after_drop->num_columns(), 2);
  EXPECT_TRUE(after_drop->column_by_name("score")->equals(*before->column_by_name("score")));

  auto renamed = alter_columns(
      *dropped, {{.path = "score", .rename = "points", .nullable = {}, .data_type = {}}});
  ASSERT_TRUE(renamed.has_value()) << renamed.error().to_string();
  EXPECT_THAT(names_of(**renamed), ElementsAre("id", "points"));
  auto points = (*renamed)->read_all({"points"});
  ASSERT_TRUE(points.has_value());
  EXPECT_TRUE(points->column(0)->equals(*before->column_by_name("score")));
  // The same predicate runs under the new name on the new version and under the old name on
  // version 1. Equal counts show that a filter finds the stored values by the field and not by the
  // name they were written under.
  EXPECT_EQ(*scan::count_rows(*renamed, "points > 2"), *scan::count_rows(ds, "score > 2"));

  // A new column of the dropped one's name reads null, never the old files' values.
  auto added = add_null_columns(*renamed, {arrow::Field("name", arrow::DataType::utf8(), true)});
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  auto names = (*added)->read_all({"name"});
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(names->column(0)->null_count(), 10);
  EXPECT_EQ(*scan::count_rows(*added, "name IS NULL"), 10u);
  // Rows appended later carry values for it.
  auto batch = arrow::RecordBatch::make_unchecked(
      arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                           arrow::Field("points", arrow::DataType::float64(), true),
                           arrow::Field("name", arrow::DataType::utf8(), true)}),
      {arrow::Int64Array::from_values(std::vector<int64_t>{100}),
       arrow::Float64Array::from_values(std::vector<double>{1.5}),
       arrow::StringArray::from_values(std::vector<std::string>{"new"})},
      1);
  // The batch follows the newest schema, with points in place of score and the second column
  // called name. Its single row makes eleven: one that matches 'new' and the ten older ones that
  // still read null.
  auto appended = append(*added, batch);
  ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
  EXPECT_EQ(*scan::count_rows(*appended, "name = 'new'"), 1u);
  EXPECT_EQ(*scan::count_rows(*appended, "name IS NULL"), 10u);
  // Every older version still reads with its own schema.
  auto v1 = (*appended)->checkout_version(1);
  ASSERT_TRUE(v1.has_value());
  EXPECT_THAT(names_of(**v1), ElementsAre("id", "name", "score", "values"));
  // One null here against ten in the newer version. The two columns called name are different
  // fields: the drop took the first out of the schema but left its values in the files that
  // version 1 lists.
  EXPECT_EQ((*v1)->read_all({"name"})->column(0)->null_count(), 1);
}

// Runs the same expressions with and without deleted rows. The deletions hit the fragments
// unevenly: id 1 lies in the first file (0 to 3), ids 5 and 6 in the second (4 to 7), and the
// third keeps both its rows. Values written without regard to those gaps would slide against id,
// which the row by row comparison below would show.
TEST_F(SchemaChangeTest, AddedColumnsAreComputedFromEveryRow) {
  for (bool deleted_first : {false, true}) {
    SCOPED_TRACE(deleted_first);
    auto ds = make_table(deleted_first ? "computed_d" : "computed", 10);  // files of 4 rows
    if (deleted_first) {
      auto out = delete_rows(ds, "id = 1 OR id = 5 OR id = 6");
      ASSERT_TRUE(out.has_value());
      ds = out->new_dataset;
    }
    auto added = add_columns(ds, {{"double_id", "id * 2"}, {"label", "upper(name)"}});
    ASSERT_TRUE(added.has_value()) << added.error().to_string();
    // The computed values join the existing fragments as a further file. A changed number of
    // fragments would mean that rows had been rewritten or moved.
    EXPECT_EQ((*added)->manifest().fragments->size(), ds->manifest().fragments->size());
    auto rows = (*added)->read_all({"id", "name", "double_id", "label"});
    ASSERT_TRUE(rows.has_value());
    // Ten rows less the three deleted ones leave seven; the computed columns must not bring a
    // deleted row back.
    ASSERT_EQ(rows->num_rows(), deleted_first ? 7 : 10);
    const auto& id = rows->column_by_name("id")->as<arrow::Int64Array>();
    const auto& name = rows->column_by_name("name")->as<arrow::StringArray>();
    const auto& twice = rows->column_by_name("double_id")->as<arrow::Int64Array>();
    const auto& label = rows->column_by_name("label")->as<arrow::StringArray>();
    for (int64_t i = 0; i < rows->num_rows(); ++i) {
      SCOPED_TRACE(id.value(i));
      EXPECT_EQ(twice.value(i), id.value(i) * 2);
      // Rows with a null name are passed over, as there is no text to compare the label with.
      if (name.is_valid(i)) {
        std::string upper(name.value(i));
        // std::toupper is defined for values of unsigned char and EOF. Without the inner cast a
        // byte above 127 could arrive as a negative number where char is signed.
        for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(std::string(label.value(i)), upper);
      }
    }
    // double_id >= 10 means id >= 5. Of the ids 0 to 9 that is 5, 6, 7, 8 and 9, five rows; with 5
    // and 6 deleted, 7, 8 and 9 remain.
    EXPECT_EQ(*scan::count_rows(*added, "double_id >= 10"), deleted_first ? 3u : 5u);
    // A later update sees the new columns like any other.
    auto plan = plan_update(**added, "id = 0", {{"double_id", "-1"}});
    // The plan is made against the version with the added columns and is then run on that same
    // handle. It is moved into update_rows, so it cannot be used again afterwards.
    ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
    auto updated = update_rows(*added, std::move(*plan));
    ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
    EXPECT_EQ(*scan::count_rows(updated->new_dataset, "double_id = -1"), 1u);
  }
  auto ds = make_table("computed_bad", 4);
  // Three ways for an expression to be refused: its target name is taken, it reads a column the
  // table lacks, or its text ends too early. The table must still be at version 1 after the three
  // calls.
  EXPECT_FALSE(add_columns(ds, {{"id", "1"}}).has_value());
  EXPECT_FALSE(add_columns(ds, {{"x", "nope + 1"}}).has_value());
  EXPECT_FALSE(add_columns(ds, {{"x", "1 +"}}).has_value());
  EXPECT_EQ(*ds->resolve_latest_version(), 1u);
}

TEST_F(SchemaChangeTest, BadChangesCommitNothing) {
  auto ds = make_table("badchange", 6);
  struct Case {
    const char* name;
    // The change is held back in a function until the loop reaches it, so the checks of one case
    // are done before the next one runs. The lambdas refer to ds by reference, which is sound
    // because the list lives in the same scope.
    std::function<Result<std::shared_ptr<Dataset>>()> run;
    // Matched as a part of the error's text, so what stands before or after it may change without
    // breaking the case.
    const char* message;
  };
  // Drops look at the table's own fields: _rowid is refused as a column that does not exist,
  // although expressions may name it. In the last compute case a good column x stands beside the
  // clashing id, and the whole call must fail, with no version holding x alone.
  const std::vector<Case> cases = {
      {"drop a missing column", [&] { return drop_columns(ds, {"nope"}); },
       "Column nope does not exist in the dataset"},
      {"drop a system column", [&] { return drop_columns(ds, {"_rowid"}); },
       "Column _rowid does not exist in the dataset"},
      {"drop everything",
       [&] {
         return drop_columns(ds, {"id", "name", "score", "values"});
       },
       "Cannot drop all columns from a dataset"},
      {"rename a missing column",
       [&] {
         return alter_columns(ds,
                              {{.path = "nope", .rename = "x", .nullable = {}, .data_type = {}}});
       },
       "Column \"nope\" does not exist in the dataset"},
      {"rename onto another column",
       [&] {
         return alter_columns(
             ds, {{.path = "name", .rename = "score", .nullable = {}, .data_type = {}}});
       },
       "Duplicate field name \"score\" in schema"},
      {"non-nullable over nulls",
       [&] {
         return alter_columns(ds,
                              {{.path = "name", .rename = {}, .nullable = false, .data_type = {}}});
       },
       "Column \"name\" contains NULL values and cannot be made non-nullable"},
      {"add an existing column",
       [&] {
         // When the types differ, that conflict is reported in place of the plain "already
         // exists", with the added type first and the stored one second. The next case adds the
         // same name with the stored type and gets the other message.
         return add_null_columns(ds, {arrow::Field("score", arrow::DataType::int32(), true)});
       },
       "Type conflicts between score(Int32) and score(Float64)"},
      {"add an existing column of its type",
       [&] {
         return add_null_columns(ds, {arrow::Field("score", arrow::DataType::float64(), true)});
       },
       "Column score already exists in the dataset"},
      {"compute a column of an existing name and another type",
       [&] { return add_columns(ds, {{"score", "id * 2"}}); },
       "Type conflicts between score(Int64) and score(Float64)"},
      {"compute a column of an existing name and its type",
       [&] { return add_columns(ds, {{"x", "id"}, {"id", "id + 1"}}); },
       "Column id already exists in the dataset"},
      {"add a non-nullable column",
       [&] { return add_null_columns(ds, {arrow::Field("k", arrow::DataType::int32(), false)}); },
       "must be nullable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = c.run();
    ASSERT_FALSE(out.has_value());
    EXPECT_THAT(out.error().to_string(), HasSubstr(c.message));
    // Checked inside the loop, so a change that committed in spite of its error would be pinned to
    // its own case and not to a later one.
    EXPECT_EQ(*ds->resolve_latest_version(), 1u);
  }
  // After an all-null add, the stored columns cannot all go.
  auto added = add_null_columns(ds, {arrow::Field("k", arrow::DataType::int32(), true)});
  ASSERT_TRUE(added.has_value());
  // This drop would leave k, so the rule against dropping every column does not catch it. But k
  // was added without a data file, and the refusal has to come from the separate check that a
  // column with stored data remains.
  auto emptied = drop_columns(*added, {"id", "name", "score", "values"});
  ASSERT_FALSE(emptied.has_value());
  EXPECT_THAT(emptied.error().to_string(), HasSubstr("holds data"));
}

// Every rename of one call is made before names are checked: two columns may swap their names,
// while two siblings that end with one name, at the top or inside a struct, commit nothing.
TEST_F(SchemaChangeTest, RenamesAreCheckedTogether) {
  auto ds = make_table("swap", 6);
  const auto before = ds->read_all({"name", "score"});
  ASSERT_TRUE(before.has_value());
  // Taken one by one, the first rename would leave two columns called score and be refused. With
  // both applied first, the set of names is free of duplicates again.
  auto swapped =
      alter_columns(ds, {{.path = "name", .rename = "score", .nullable = {}, .data_type = {}},
                         {.path = "score", .rename = "name", .nullable = {}, .data_type = {}}});
  ASSERT_TRUE(swapped.has_value()) << swapped.error().to_string();
  // The names trade places while the columns stay put: the second column is now score and the
  // third is name.
  EXPECT_THAT(names_of(**swapped), ElementsAre("id", "score", "name", "values"));
  auto after = (*swapped)->read_all({"score", "name"});
  ASSERT_TRUE(after.has_value()) << after.error().to_string();
  // The column called score now returns the strings that were stored under name. A rename changes
  // the label of a field, not which stored values it points to.
  EXPECT_TRUE(after->column_by_name("score")->equals(*before->column_by_name("name")));
  EXPECT_TRUE(after->column_by_name("name")->equals(*before->column_by_name("score")));

  using arrow::DataType;
  const arrow::Field a("a", DataType::int32(), true), b("b", DataType::int32(), true);
  auto schema = arrow::Schema::make({arrow::Field("id", DataType::int64(), false),
                                     arrow::Field("s", DataType::struct_({a, b}), true)});
  auto s = *arrow::StructArray::make(
      {a, b}, {arrow::Int32Array::from({1, 2}), arrow::Int32Array::from({3, 4})}, 2, std::nullopt);
  auto batch = *arrow::RecordBatch::make(
      schema, {arrow::Int64Array::from_values(std::vector<int64_t>{0, 1}), s});
  WriteParams p;
  p.session = session;
  auto nested = InsertBuilder("memory:///swap_nested")
                    .with_params(p)
                    .insert_stream(testing::stream_of(schema, {batch}),
                                   *Schema::try_from_arrow(*schema));
  ASSERT_TRUE(nested.has_value()) << nested.error().to_string();
  // Both paths are read against the schema as it was before the call. If the second were looked up
  // after the first rename, s.b would match both children, the one just renamed and the old b.
  auto inner = alter_columns(
      *nested, {{.path = "s.a", .rename = "b", .nullable = {}, .data_type = {}},
                {.path = "s.b", .rename = "a", .nullable = {}, .data_type = {}}});
  ASSERT_TRUE(inner.has_value()) << inner.error().to_string();
  auto got = (*inner)->read_all({"s"});
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  const auto& read = got->column(0)->as<arrow::StructArray>();
  // The child now called b returns 1 and 2, the values written as a, and the other way round
  // below. It is the swap at the top level again, one struct deeper.
  EXPECT_TRUE(read.field_by_name("b")->equals(*arrow::Int32Array::from({1, 2})));
  EXPECT_TRUE(read.field_by_name("a")->equals(*arrow::Int32Array::from({3, 4})));

  // Each rename here meets a sibling that is not renamed in the same call, so the duplicate
  // remains once the rename is made. The handles are those from before the swaps, which is why the
  // original names still work as paths.
  const std::vector<std::pair<std::shared_ptr<Dataset>, ColumnAlteration>> clashes = {
      {ds, {.path = "name", .rename = "id", .nullable = {}, .data_type = {}}},
      {*nested, {.path = "s.a", .rename = "b", .nullable = {}, .data_type = {}}},
  };
  for (const auto& [table, clash] : clashes) {
    SCOPED_TRACE(clash.path);
    // Read from the table and not taken from the handle: the swaps above already committed a
    // version on both tables, while these handles still stand at the first one.
    const uint64_t version = *table->resolve_latest_version();
    auto out = alter_columns(table, {clash});
    ASSERT_FALSE(out.has_value());
    EXPECT_THAT(out.error().to_string(), HasSubstr("Duplicate field name"));
    EXPECT_EQ(*table->resolve_latest_version(), version);
  }
}

TEST_F(SchemaChangeTest, NonNullableIsCheckedAgainAfterConcurrentAppends) {
  auto ds = make_table("tighten", 6);
  // No nulls left in "name" (rows 3 held one).
  auto cleaned = delete_rows(ds, "name IS NULL");
  ASSERT_TRUE(cleaned.has_value());
  auto base = cleaned->new_dataset;
  // Another writer appends a null name after this handle was read.
  auto with_null = append(base, mixed_batch(10, 5));  // id 10 has a null name
  ASSERT_TRUE(with_null.has_value());
  // The handle sees no null, and so the first check lets the change through. The append has
  // already committed on top of that version, and its null would end up in a column declared
  // non-nullable if the count were not made again on the newer rows.
  auto tightened =
      alter_columns(base, {{.path = "name", .rename = {}, .nullable = false, .data_type = {}}});
  ASSERT_FALSE(tightened.has_value());
  EXPECT_THAT(tightened.error().to_string(), HasSubstr("contains NULL values"));
  EXPECT_TRUE((*with_null)->manifest().schema.fields[1].nullable);
  // Without nulls anywhere it goes through, also over a concurrent append without them.
  auto gone = delete_rows(*with_null, "name IS NULL");
  ASSERT_TRUE(gone.has_value());
  auto stale = gone->new_dataset;
  // The second round has the same stale handle and the same append in between, but the rows 20 and
  // 21 carry names. It shows that a concurrent append alone does not stop the change.
  auto clean_append = append(stale, mixed_batch(20, 2));
  ASSERT_TRUE(clean_append.has_value());
  auto ok =
      alter_columns(stale, {{.path = "name", .rename = {}, .nullable = false, .data_type = {}}});
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_FALSE((*ok)->manifest().schema.fields[1].nullable);
  // The counts agree only if the two rows appended after stale are part of the version the
  // alteration made. A result built on the stale version alone would be two rows short.
  EXPECT_EQ(*(*ok)->count_rows(), *(*clean_append)->count_rows());
}

TEST_F(SchemaChangeTest, TypeChangesRewriteEveryFragmentStrictly) {
  auto ds = make_table("cast", 10);  // files of 4 rows
  // Leaves a gap in the first fragment, so the rewritten columns there have to line up with a file
  // in which one of the four rows is deleted.
  auto deleted = delete_rows(ds, "id = 1");
  ASSERT_TRUE(deleted.has_value());
  ds = deleted->new_dataset;
  const auto before = ds->read_all({"id", "score", "values"});
  ASSERT_TRUE(before.has_value());
  // Kept to show that the retyped column becomes another field. The old files still hold 64-bit
  // values under the old id, and a reader that found this id in the new schema would take them for
  // 32-bit ones.
  const int32_t old_id_field = ds->manifest().schema.fields[0].id;

  using arrow::DataType;
  // Three columns are retyped in one call and one of them is renamed as well. The fourth, name, is
  // left alone, and the file counts further down depend on that.
  auto cast = alter_columns(
      ds, {{.path = "id", .rename = {}, .nullable = {}, .data_type = DataType::int32()},
           {.path = "score", .rename = "points", .nullable = {}, .data_type = DataType::float32()},
           {.path = "values",
            .rename = {},
            .nullable = {},
            .data_type = DataType::large_list(DataType::float32())}});
  ASSERT_TRUE(cast.has_value()) << cast.error().to_string();
  const Schema& schema = (*cast)->manifest().schema;
  EXPECT_THAT(names_of(**cast), ElementsAre("id", "name", "points", "values"));
  EXPECT_NE(schema.fields[0].id, old_id_field);
  // The alteration says nothing about nullability, so the new field takes it over from the one it
  // replaces.
  EXPECT_FALSE(schema.fields[0].nullable);
  auto rows = (*cast)->read_all({"id", "points", "values"});
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  ASSERT_EQ(rows->num_rows(), 9);
  EXPECT_EQ(rows->column(0)->type(), DataType::int32());
  EXPECT_EQ(rows->column(1)->type(), DataType::float32());
  EXPECT_EQ(rows->column(2)->type(), DataType::large_list(DataType::float32()));
  const std::pair<int, const char*> columns[] = {{0, "id"}, {1, "score"}, {2, "values"}};
  for (const auto& [i, old_name] : columns) {
    // The expected values are made here by casting the earlier read to the type that came back.
    // The index counts the columns of the new read while the name belongs to the old one, which is
    // how points gets compared with score.
    auto want = arrow_ext::cast_array(before->column_by_name(old_name), rows->column(i)->type());
    ASSERT_TRUE(want.has_value());
    EXPECT_TRUE(rows->column(i)->equals(**want)) << old_name;
  }
  // The filter joins two retyped columns on the new version and is compared with the same question
  // asked under the old name and types on the version before.
  EXPECT_EQ(*scan::count_rows(*cast, "id >= 5 AND points IS NOT NULL"),
            *scan::count_rows(ds, "id >= 5 AND score IS NOT NULL"));
  // The old version still reads its own types.
  auto v2 = (*cast)->checkout_version(ds->version());
  ASSERT_TRUE(v2.has_value());
  EXPECT_EQ((*v2)->read_all({"id"})->column(0)->type(), DataType::int64());

  // Cast back: the files that held only the first cast's columns leave the fragments.
  const size_t files = (*cast)->manifest().fragments->front().files.size();
  EXPECT_EQ(files, 2u);
  auto back = alter_columns(
      *cast, {{.path = "id", .rename = {}, .nullable = {}, .data_type = DataType::int64()},
              {.path = "points", .rename = {}, .nullable = {}, .data_type = DataType::float64()},
              {.path = "values",
               .rename = {},
               .nullable = {},
               .data_type = DataType::list(DataType::float64())}});
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  // Still two and not three. The second cast replaced the three columns of the middle file, so
  // nothing in the schema points to it any more, while the first file stays for name.
  EXPECT_EQ((*back)->manifest().fragments->front().files.size(), 2u);
  auto again = (*back)->read_all({"id"});
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->column(0)->equals(*before->column_by_name("id")));
}

// Computed and retyped columns are worked out from the rows a reader can see: a value only a
// deleted row holds fails nothing and shows in no error, and the new file still lines up with
// the fragment's other files, on every storage layout.
TEST_F(SchemaChangeTest, ComputedAndCastColumnsSeeOnlyLiveRows) {
  using arrow::DataType;
  using encoding::TorvoFileVersion;
  auto schema = arrow::Schema::make({arrow::Field("id", DataType::int64(), false),
                                     arrow::Field("s", DataType::utf8(), true),
                                     arrow::Field("v", DataType::int64(), false)});
  // The row with id 2 spoils each change: "x" is no number, 300000000000 is above the int32 limit
  // of 2147483647, and times 1000000000 it is 3 * 10^20, beyond int64. The other rows pass, for
  // example 4 * 1000000000 = 4000000000.
  auto batch = *arrow::RecordBatch::make(
      schema, {arrow::Int64Array::from_values(std::vector<int64_t>{0, 1, 2, 3}),
               arrow::StringArray::from_values(std::vector<std::string>{"1", "2", "x", "4"}),
               arrow::Int64Array::from_values(std::vector<int64_t>{1, 2, 300000000000, 4})});
  using Change = std::function<Result<std::shared_ptr<Dataset>>(std::shared_ptr<Dataset>)>;
  const struct {
    const char* name;
    // Takes the handle as an argument, so one change can run first on the table with the bad row
    // and then on the version without it.
    Change change;
    const char* column;
    std::vector<int64_t> live;  // the column's values for ids 0, 1, 3
    const char* live_error;     // the error when row 2 is still there
  } cases[] = {
      {"cast text",
       [](auto ds) {
         return add_columns(ds, {{"n", "CAST(s AS BIGINT)"}});
       },
       "n",
       {1, 2, 4},
       "Can't cast value \"x\" of type Utf8 to Int64"},
      {"overflow",
       [](auto ds) {
         return add_columns(ds, {{"m", "v * 1000000000"}});
       },
       "m",
       {1000000000, 2000000000, 4000000000},
       "300000000000 * 1000000000"},
      {"retype",
       [](auto ds) {
         return alter_columns(
             ds, {{.path = "v", .rename = {}, .nullable = {}, .data_type = DataType::int32()}});
       },
       "v",
       {1, 2, 4},
       "Can't cast value 300000000000 of type Int64 to Int32"},
  };
  // Counts on across both loops. Four storage versions with three cases each give twelve tables,
  // from live_rows_0 to live_rows_11, so no two runs share one.
  int n = 0;
  for (auto version : {TorvoFileVersion::kLegacy, TorvoFileVersion::kV2_0, TorvoFileVersion::kV2_1,
                       TorvoFileVersion::kV2_2}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} on {}", c.name, static_cast<int>(version)));
      WriteParams p;
      p.session = session;
      p.data_storage_version = version;
      auto created =
          InsertBuilder(fmt::format("memory:///live_rows_{}", n++))
              .with_params(p)
              .insert_stream(testing::stream_of(schema, {batch}), *Schema::try_from_arrow(*schema));
      ASSERT_TRUE(created.has_value()) << created.error().to_string();
      // With the bad row still live the change must fail and name the value. This also proves that
      // the data can trigger the error, without which the success after the delete would say
      // little.
      auto live = c.change(*created);
      ASSERT_FALSE(live.has_value());
      EXPECT_THAT(live.error().to_string(), HasSubstr(c.live_error));

      auto deleted = delete_rows(*created, "id = 2");
      ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
      auto changed = c.change(deleted->new_dataset);
      ASSERT_TRUE(changed.has_value()) << changed.error().to_string();
      auto rows = (*changed)->read_all({"id", c.column});
      ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
      // The retype yields int32 and the expressions yield int64. Bringing both to int64 lets one
      // comparison serve the three cases.
      auto values = arrow_ext::cast_array(rows->column(1), DataType::int64());
      ASSERT_TRUE(values.has_value());
      std::vector<int64_t> got;
      for (int64_t i = 0; i < (*values)->length(); ++i) {
        // The live rows have a value in each case. A null would mean that the place of the deleted
        // row had slipped onto a live one.
        ASSERT_TRUE((*values)->is_valid(i));
        got.push_back((*values)->as<arrow::Int64Array>().value(i));
      }
      // Ids 0, 1 and 3 remain, so for the text cast the values must be 1, 2 and 4. If the new file
      // were one entry short for the deleted row, id 3 would not get its 4.
      EXPECT_EQ(got, c.live);
      EXPECT_EQ(*scan::count_rows(*changed, fmt::format("{} IS NOT NULL", c.column)), 3u);
      // A filtered read goes through the page statistics of legacy files and the new file's
      // rows must stay lined up with the others for it.
      EXPECT_EQ(
          *scan::count_rows(*changed, fmt::format("{} = {} AND id = 3", c.column, c.live.back())),
          1u);
    }
  }
}

// A fragment whose deletion file covers all its rows (another writer's; this system drops such a
// fragment) has no live row to compute a column from: every change that rewrites a column for it
// refuses it as the updater does, before anything is committed.
TEST_F(SchemaChangeTest, AWhollyDeletedFragmentIsRefusedByEveryColumnRewrite) {
  using Change = std::function<Result<std::shared_ptr<Dataset>>(std::shared_ptr<Dataset>)>;
  // Three routes to a rewritten column: an SQL expression, a function over batches and a type
  // change. They have to give the same refusal, so a caller meets one behaviour whichever is used.
  const std::vector<std::pair<std::string, Change>> changes = {
      {"expression",
       [](auto ds) {
         return add_columns(ds, {{"twice", "id * 2"}});
       }},
      {"function",
       [](auto ds) {
         auto output = arrow::Schema::make({arrow::Field("twice", arrow::DataType::int64(), true)});
         return add_columns_by_function(
             ds,
             [output](const arrow::RecordBatch& rows) -> Result<arrow::RecordBatch> {
               std::vector<int64_t> twice;
               // The function is given the columns listed in the last argument, here id alone,
               // which is why column 0 is id. It returns one value for each row it was handed, in
               // the same order.
               const auto& ids = rows.column(0)->as<arrow::Int64Array>();
               for (int64_t i = 0; i < ids.length(); ++i) twice.push_back(2 * ids.value(i));
               return arrow::RecordBatch::make(output, {arrow::Int64Array::from_values(twice)});
             },
             output, std::vector<std::string>{"id"});
       }},
      {"retype",
       [](auto ds) {
         return alter_columns(ds, {{.path = "score",
                                    .rename = {},
                                    .nullable = {},
                                    .data_type = arrow::DataType::float32()}});
       }},
  };
  int n = 0;
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    auto table = testing::memory_table("wholly_deleted_" + std::to_string(n++));
    ASSERT_TRUE(table.append({mixed_batch(0, 4)}, 2).has_value());
    // Puts both offsets of fragment 1 into its deletion file through the test table, so the
    // fragment stays listed with no live row. The other fragment still has its rows, and yet the
    // whole change must be refused.
    ASSERT_TRUE(table.delete_rows(1, {0, 1}).has_value());
    auto ds = table.open();
    ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
    const uint64_t version = (*ds)->version();
    auto changed = change(*ds);
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().kind(), TorvoErrorKind::kNotSupported) << changed.error().to_string();
    EXPECT_THAT(changed.error().to_string(),
                HasSubstr("Missing too many rows in merge, run compaction to materialize "
                          "deletions first"));
    // Asks for the newest version again instead of trusting the handle, which would show its own
    // version even if something had been committed.
    auto latest = (*ds)->checkout_latest();
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ((*latest)->version(), version);
  }
}

// A column made non-nullable and retyped in one call: a null that only a deleted row holds
// neither fails the validation nor the cast.
TEST_F(SchemaChangeTest, NullsOfDeletedRowsDoNotStopANonNullableRetype) {
  using arrow::DataType;
  auto schema = arrow::Schema::make(
      {arrow::Field("id", DataType::int64(), false), arrow::Field("w", DataType::int64(), true)});
  // The null in w belongs to id 1, the row deleted next. Ids 0 and 2 hold 5 and 7.
  auto batch = *arrow::RecordBatch::make(
      schema, {arrow::Int64Array::from_values(std::vector<int64_t>{0, 1, 2}),
               arrow::Int64Array::from({std::optional<int64_t>(5), std::nullopt, 7})});
  WriteParams p;
  p.session = session;
  auto created =
      InsertBuilder("memory:///deleted_null")
          .with_params(p)
          .insert_stream(testing::stream_of(schema, {batch}), *Schema::try_from_arrow(*schema));
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  auto deleted = delete_rows(*created, "id = 1");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
  // Two steps could trip over the deleted null: the count before the change and the cast into a
  // column that takes no nulls. Both have to work from the live rows.
  auto changed = alter_columns(
      deleted->new_dataset,
      {{.path = "w", .rename = {}, .nullable = false, .data_type = DataType::int32()}});
  ASSERT_TRUE(changed.has_value()) << changed.error().to_string();
  EXPECT_FALSE((*changed)->manifest().schema.fields[1].nullable);
  auto rows = (*changed)->read_all({"w"});
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_TRUE(rows->column(0)->equals(*arrow::Int32Array::from({5, 7})));
}

TEST_F(SchemaChangeTest, ExpressionsOverMissingColumnsNameTheTablesColumns) {
  auto ds = make_table("missing_column", 4);
  auto added = add_columns(ds, {{"x", "nope + 1"}});
  ASSERT_FALSE(added.has_value());
  // The error lists what an expression may name, which includes _rowid beside the stored columns.
  // The text is matched up to there, so what may follow is left open.
  EXPECT_THAT(added.error().to_string(),
              HasSubstr("No field named nope. Valid fields are id, name, score, values, _rowid"));
  EXPECT_EQ(*ds->resolve_latest_version(), 1u);
}

TEST_F(SchemaChangeTest, RefusedTypeChangesCommitNothing) {
  // 200 rows bring id up to 199, past the int8 limit of 127. At 4 rows a file, the first value
  // that does not fit, 128, opens the 33rd file, so 32 fragments cast without trouble before the
  // change fails.
  auto ds = make_table("cast_bad", 200);
  using arrow::DataType;
  struct Case {
    const char* path;
    DataType type;
    const char* message;
  };
  // The first three are refused by their types alone. The narrowing to int8 is allowed by type and
  // fails on a value, and the error must name 128, the first one out of range in row order. The
  // last case has no column to cast.
  const Case cases[] = {
      {"id", DataType::utf8(), "Cannot cast column \"id\" from Int64 to Utf8"},
      {"name", DataType::int64(), "Cannot cast column \"name\" from Utf8 to Int64"},
      {"values", DataType::list(DataType::utf8()), "Cannot cast column \"values\""},
      {"id", DataType::int8(), "Can't cast value 128 of type Int64 to Int8"},  // strict: no null
      {"nope", DataType::int8(), "Column \"nope\" does not exist in the dataset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto out =
        alter_columns(ds, {{.path = c.path, .rename = {}, .nullable = {}, .data_type = c.type}});
    ASSERT_FALSE(out.has_value());
    EXPECT_THAT(out.error().to_string(), HasSubstr(c.message));
    EXPECT_EQ(*ds->resolve_latest_version(), 1u);
  }
  // Text of either offset width is one family, and so are the two date types. From int32 to
  // float64 no value would be lost, but the change crosses from integers to floats and is refused,
  // as is boolean to an integer.
  EXPECT_TRUE(column_cast_allowed(DataType::utf8(), DataType::large_utf8()));
  EXPECT_TRUE(column_cast_allowed(DataType::date32(), DataType::date64()));
  EXPECT_FALSE(column_cast_allowed(DataType::int32(), DataType::float64()));
  EXPECT_FALSE(column_cast_allowed(DataType::boolean(), DataType::int8()));
}

// A retype gives the new column the next field id: with the id 2^31 - 1 taken there is none
// left, and the change is refused instead of wrapping the count into the id of a column the table
// already has.
TEST_F(SchemaChangeTest, RetypeWithNoFieldIdLeftIsRefused) {
  auto schema = *Schema::try_from_arrow(*mixed_schema());
  // Sets the id by hand before the write, which spares the test from using up the ids one by one.
  schema.fields[2].id = std::numeric_limits<int32_t>::max();  // score
  WriteParams p;
  p.mode = WriteMode::kCreate;
  p.session = session;
  auto ds = InsertBuilder("memory:///no_id_left")
                .with_params(p)
                .insert_stream(testing::stream_of(mixed_schema(), {mixed_batch(0, 10)}), schema);
  ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
  // Makes sure that the table kept the id it was given. With an id assigned anew the retype would
  // find room, and the test would not reach its edge.
  ASSERT_EQ((*ds)->manifest().schema.fields[2].id, std::numeric_limits<int32_t>::max());
  // The next id would be 2147483647 + 1, which an int32 cannot hold. The refusal has to be a
  // schema error that names the column.
  auto out = alter_columns(
      *ds, {{.path = "id", .rename = {}, .nullable = {}, .data_type = arrow::DataType::int32()}});
  // The streamed text is evaluated only when the assertion fails, and then out does hold a
  // dataset, so reading the new id from it is sound.
  ASSERT_FALSE(out.has_value()) << "new id " << (*out)->manifest().schema.fields[0].id;
  EXPECT_EQ(out.error().kind(), TorvoErrorKind::kSchema);
  EXPECT_THAT(out.error().to_string(),
              HasSubstr("Field id cannot be given an id: new ids start above 2147483647"));
  EXPECT_EQ(*(*ds)->resolve_latest_version(), 1u);
  // A rename takes no new id and still goes through.
  auto renamed = alter_columns(
      *ds, {{.path = "id", .rename = "key", .nullable = {}, .data_type = {}}});
  ASSERT_TRUE(renamed.has_value()) << renamed.error().to_string();
}

// A field named like an existing struct column may only bring new sub-columns; an all-null add
// of those is refused until scans can fill them.
TEST_F(SchemaChangeTest, AddsOfExistingStructNamesAreChecked) {
  using arrow::DataType;
  arrow::Field a("a", DataType::int32(), true);
  arrow::Field meta("meta", DataType::struct_({a}), true);
  auto schema = arrow::Schema::make({arrow::Field("id", DataType::int64(), false), meta});
  arrow::ArrayRef struct_of = *arrow::StructArray::make(
      {a}, {arrow::Int32Array::from_values(std::vector<int32_t>{7, 8, 9})});
  auto batch = *arrow::RecordBatch::make(
      schema, {arrow::Int64Array::from_values(std::vector<int64_t>{0, 1, 2}), struct_of});
  arrow::Field b("b", DataType::utf8(), true);
  struct Case {
    encoding::TorvoFileVersion version;
    arrow::Field added;
    const char* error;
  };
  // The first case stops at the storage version, before its sub-column is looked at. The other two
  // run on 2.2, get past that and are refused for the child itself: a is already there, and c does
  // not accept nulls.
  const Case cases[] = {
      {encoding::TorvoFileVersion::kV2_1, arrow::Field("meta", DataType::struct_({b}), true),
       "Column meta is a struct col, add sub column is not supported in Torvo file version 2.1"},
      {encoding::TorvoFileVersion::kV2_2, arrow::Field("meta", DataType::struct_({a}), true),
       "Column a already exists in the dataset"},
      {encoding::TorvoFileVersion::kV2_2,
       arrow::Field("meta", DataType::struct_({arrow::Field("c", DataType::utf8(), false)}), true),
       "All-null columns must be nullable."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    WriteParams p;
    p.session = session;
    p.data_storage_version = c.version;
    auto ds =
        InsertBuilder("memory:///sub" + std::to_string(n++))
            .with_params(p)
            .insert_stream(testing::stream_of(schema, {batch}), *Schema::try_from_arrow(*schema));
    ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
    // The column flag would be fine on its own. Adding it in the same call shows that one bad
    // field stops the whole change and does not leave a version with flag in it.
    auto added = add_null_columns(*ds, {arrow::Field("flag", DataType::boolean(), true), c.added});
    ASSERT_FALSE(added.has_value());
    EXPECT_THAT(added.error().to_string(), HasSubstr(c.error));
    EXPECT_EQ(*(*ds)->resolve_latest_version(), 1u);
  }
}

TEST_F(SchemaChangeTest, SubColumnsAddedToStructsReadAsNullsInOlderFiles) {
  // A struct column and a list of structs, over two fragments, gain sub-columns without values:
  // rows written before read them as nulls, rows appended after carry their own, and the
  // version before the change reads as it did.
  using arrow::DataType;
  arrow::Field a("a", DataType::int32(), true), k("k", DataType::utf8(), true);
  arrow::Field b("b", DataType::utf8(), true), v("v", DataType::int64(), true);
  // Builds the schema from the children of the two structs alone, so the shapes before and after
  // the change differ just where the test means them to.
  auto table_schema = [](std::vector<arrow::Field> meta, std::vector<arrow::Field> tag) {
    return arrow::Schema::make(
        {arrow::Field("id", DataType::int64(), false),
         arrow::Field("meta", DataType::struct_(std::move(meta)), true),
         arrow::Field("tags", DataType::list(arrow::Field("item", DataType::struct_(tag), true)),
                      true)});
  };
  // Reads the field types back out of the schema it is given, which lets the same helper fill the
  // old and the new shape. The children must come in schema order, each with one value per id.
  auto rows = [](const arrow::SchemaRef& schema, std::vector<int64_t> ids,
                 std::vector<arrow::ArrayRef> meta, std::vector<arrow::ArrayRef> tag) {
    const auto n = static_cast<int64_t>(ids.size());
    const auto& meta_type = schema->field(1).type();
    const auto& item = schema->field(2).type().value_field();
    auto st = *arrow::StructArray::make(meta_type.fields(), std::move(meta), n, std::nullopt);
    // One element per row.
    auto items = *arrow::StructArray::make(item.type().fields(), std::move(tag), n, std::nullopt);
    std::vector<int32_t> offsets;
    // A list array needs one offset more than it has rows. For three rows the offsets are 0, 1, 2
    // and 3, so that row i holds just item i.
    for (int32_t i = 0; i <= n; ++i) offsets.push_back(i);
    auto list = *arrow::ListArray::make(item, arrow::Buffer::from_vector(offsets), items);
    return *arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(ids), st, list});
  };
  const auto before = table_schema({a}, {k});
  WriteParams p;
  p.session = session;
  p.data_storage_version = encoding::TorvoFileVersion::kV2_2;
  // Three rows at two a file make fragments of 2 and 1 rows, so filling in the missing sub-columns
  // is checked in more than one fragment.
  p.max_rows_per_file = 2;
  auto batch = rows(before, {0, 1, 2}, {arrow::Int32Array::from({7, std::nullopt, 9})},
                    {arrow::StringArray::from({"x", "y", std::nullopt})});
  auto created = InsertBuilder("memory:///subcolumns")
                     .with_params(p)
                     .insert_stream(testing::stream_of(before, {batch}),
                                    *Schema::try_from_arrow(*before));
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  ASSERT_EQ((*created)->manifest().fragments->size(), 2u);

  // The added fields repeat the names of existing columns and carry the new child alone. They are
  // merged into the stored structs, for tags through the list down to its item, and do not replace
  // them.
  auto added = add_null_columns(
      *created,
      {arrow::Field("meta", DataType::struct_({b}), true),
       arrow::Field("tags", DataType::list(arrow::Field("item", DataType::struct_({v}), true)),
                    true)});
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  // New children come after the ones already there: meta holds a and then b, the items hold k and
  // then v.
  const auto after = table_schema({a, b}, {k, v});
  auto arrow_after = (*added)->manifest().schema.to_arrow();
  ASSERT_TRUE(arrow_after.has_value());
  EXPECT_TRUE(arrow_after->field(1).type() == after->field(1).type())
      << arrow_after->field(1).type().to_string();
  EXPECT_TRUE(arrow_after->field(2).type() == after->field(2).type())
      << arrow_after->field(2).type().to_string();
  // Every field, old and new, has an id of its own.
  std::set<int32_t> ids;
  size_t fields = 0;
  // The lambda calls itself, so it needs a name with a declared type, which std::function gives
  // it. Two fields with the same id would leave the set smaller than the count.
  std::function<void(const Field&)> walk = [&](const Field& f) {
    ids.insert(f.id);
    ++fields;
    for (const auto& c : f.children) walk(c);
  };
  for (const auto& f : (*added)->manifest().schema.fields) walk(f);
  EXPECT_EQ(ids.size(), fields);
  EXPECT_FALSE(ids.contains(-1));

  WriteParams append;
  append.session = session;
  append.mode = WriteMode::kAppend;
  auto more = rows(after, {3}, {arrow::Int32Array::from({4}), arrow::StringArray::from({"new"})},
                   {arrow::StringArray::from({"z"}), arrow::Int64Array::from({40})});
  // Writes with the table's own schema instead of one made from the batch, so the fields of the
  // new rows carry the ids that the change gave to b and v.
  auto appended = InsertBuilder(*added).with_params(append).insert_stream(
      testing::stream_of(after, {more}), (*added)->manifest().schema);
  ASSERT_TRUE(appended.has_value()) << appended.error().to_string();

  auto expected = rows(after, {0, 1, 2, 3},
                       {arrow::Int32Array::from({7, std::nullopt, 9, 4}),
                        arrow::StringArray::from({std::nullopt, std::nullopt, std::nullopt, "new"})},
                       {arrow::StringArray::from({"x", "y", std::nullopt, "z"}),
                        arrow::Int64Array::from({std::nullopt, std::nullopt, std::nullopt, 40})});
  auto all = (*appended)->read_all({"id", "meta", "tags"});
  ASSERT_TRUE(all.has_value()) << all.error().to_string();
  EXPECT_TRUE(all->equals(expected)) << all->to_string();
  // The same through a filtered scan.
  scan::ScanRequest request;
  request.columns = {"id", "meta", "tags"};
  // Filters on a sub-column that the older files do not contain. It must count as null there,
  // which selects the ids 0, 1 and 2, while the appended row has "new" and drops out.
  request.filter = "meta.b IS NULL";
  auto scanned = scan::scan_all(*appended, request);
  ASSERT_TRUE(scanned.has_value()) << scanned.error().to_string();
  EXPECT_TRUE(scanned->equals(expected.slice(0, 3))) << scanned->to_string();
  // Deleting and updating rows keeps the others' values.
  auto deleted = delete_rows(*appended, "id = 1");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
  // Changing id makes the update write the whole row again. Its structs have to be read with the
  // missing sub-columns filled in before they go into the new file, or b and v would be lost or
  // shifted.
  auto plan = plan_update(*deleted->new_dataset, "id = 2", {{"id", "20"}});
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  auto updated = update_rows(deleted->new_dataset, std::move(*plan));
  ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
  scan::ScanRequest moved;
  moved.columns = {"meta", "tags"};
  moved.filter = "id = 20";
  auto kept = scan::scan_all(updated->new_dataset, moved);
  ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
  // Position 2 of the expected rows is the row that had id 2: a is 9 and b is null. Its tag item
  // below is null in both k and v.
  EXPECT_TRUE(kept->column(0)->equals(*expected.column(1)->slice(2, 1)));
  EXPECT_TRUE(kept->column(1)->equals(*expected.column(2)->slice(2, 1)));

  auto old = (*appended)->checkout_version(1);
  ASSERT_TRUE(old.has_value());
  auto old_rows = (*old)->read_all({"id", "meta", "tags"});
  ASSERT_TRUE(old_rows.has_value()) << old_rows.error().to_string();
  // Version 1 gives back the batch as it was written, without b and v, although newer versions
  // share its files.
  EXPECT_TRUE(old_rows->equals(batch));
}

// Rows of a table whose struct column changes shape: `meta` holds a, b and a nested struct of x.
struct NestedRow {
  int64_t id;
  std::optional<int64_t> a;
  std::optional<std::string> b;
  std::optional<int64_t> x;
  // False makes the whole struct null in that row. The values of a, b and x still go into the
  // child arrays beneath it.
  bool meta_valid = true;
  std::optional<int64_t> c;  // read only once computed
};

// The rows as a batch of the given shape: a and x in the given types, the nested struct under
// `inner`, and c as a last child of meta when `with_c`.
arrow::RecordBatch nested_batch(const std::vector<NestedRow>& rows, const arrow::DataType& a_type,
                                const arrow::DataType& x_type, const std::string& inner,
                                bool with_c) {
  using arrow::DataType;
  std::vector<int64_t> ids;
  // The numbers are gathered as int64 whatever the target type is, and c is gathered even when it
  // is not asked for; it enters the batch only with with_c.
  std::vector<std::optional<int64_t>> as, xs, cs;
  std::vector<std::optional<std::string_view>> bs;
  std::vector<bool> valid;
  for (const auto& r : rows) {
    ids.push_back(r.id);
    as.push_back(r.a);
    xs.push_back(r.x);
    cs.push_back(r.c);
    // The views point into the strings of rows, which must stay alive until the array has been
    // built.
    bs.push_back(r.b ? std::optional<std::string_view>(*r.b) : std::nullopt);
    valid.push_back(r.meta_valid);
  }
  const auto n = static_cast<int64_t>(rows.size());
  // Casts from int64 to the type asked for, so one set of rows can be written as int32 and int16
  // and expected later as int64 and int32. The result is taken without a check, so the values have
  // to fit the type.
  auto cast = [](std::vector<std::optional<int64_t>> v, const DataType& t) {
    return *arrow_ext::cast_array(arrow::Int64Array::from(v), t);
  };
  arrow::Field x("x", x_type, true);
  auto deep = *arrow::StructArray::make({x}, {cast(xs, x_type)}, n, std::nullopt);
  std::vector<arrow::Field> fields = {arrow::Field("a", a_type, true),
                                      arrow::Field("b", DataType::utf8(), true),
                                      arrow::Field(inner, DataType::struct_({x}), true)};
  std::vector<arrow::ArrayRef> children = {cast(as, a_type), arrow::StringArray::from(bs), deep};
  // A sub-column added later stands behind the existing children, so c comes last here too;
  // otherwise the types would not compare equal.
  if (with_c) {
    fields.emplace_back("c", DataType::int64(), true);
    children.push_back(arrow::Int64Array::from(cs));
  }
  auto meta = *arrow::StructArray::make(fields, std::move(children), n,
                                        arrow::NullBuffer::from_bools(valid));
  auto schema = arrow::Schema::make({arrow::Field("id", DataType::int64(), false),
                                     arrow::Field("meta", DataType::struct_(fields), true)});
  return *arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(ids), meta});
}

// Rows sorted by id, as scans of several fragments may return them in any order.
arrow::RecordBatch by_id(const arrow::RecordBatch& batch) {
  const auto& ids = batch.column(0)->as<arrow::Int64Array>();
  // Sorts row positions and not the ids themselves, so that one order can be applied to each
  // column. Ids 4, 0 and 2 give the positions 1, 2 and 0. Column 0 has to be the int64 id column.
  std::vector<int64_t> order(static_cast<size_t>(batch.num_rows()));
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int64_t>(i);
  std::sort(order.begin(), order.end(),
            [&](int64_t l, int64_t r) { return ids.value(l) < ids.value(r); });
  std::vector<arrow::ArrayRef> columns;
  auto indices = arrow::Int64Array::from_values(order);
  for (const auto& column : batch.columns()) {
    columns.push_back(*arrow::compute::take(*column, *indices));
  }
  return *arrow::RecordBatch::make(batch.schema(), std::move(columns));
}

TEST_F(SchemaChangeTest, NestedCastsAndComputedSubColumnsMergeAcrossFiles) {
  // A field inside a struct changes its type, and a struct gains a sub-column computed by an
  // expression: each is written into a new file of every fragment holding only that field, and
  // every read (full, filtered, take, after deletes, updates, appends and compaction, and of the
  // older versions) sees each struct whole.
  using arrow::DataType;
  using encoding::TorvoFileVersion;
  std::vector<NestedRow> rows;
  // The nulls are spread over different rows: a is null for id 2, the whole of meta for 3, x for 4
  // and b for 5. If a part of a struct were taken from the wrong row or file, some null would turn
  // up in the wrong place.
  for (int64_t i = 0; i < 7; ++i) {
    rows.push_back(NestedRow{i, i == 2 ? std::nullopt : std::optional<int64_t>(i * 1000),
                             i == 5 ? std::nullopt : std::optional<std::string>("r" + std::to_string(i)),
                             i == 4 ? std::nullopt : std::optional<int64_t>(i * 11), i != 3, {}});
  }
  struct Layout {
    TorvoFileVersion version;
    uint32_t rows_per_file;
  };
  // Seven rows give fragments of 3, 3 and 1 rows, or of 2, 2, 2 and 1, or a single one with 1024
  // rows a file.
  const Layout layouts[] = {{TorvoFileVersion::kV2_0, 3},
                            {TorvoFileVersion::kV2_1, 2},
                            {TorvoFileVersion::kV2_2, 3},
                            {TorvoFileVersion::kV2_2, 1024}};
  int n = 0;
  for (const auto& layout : layouts) {
    SCOPED_TRACE(fmt::format("storage {} rows per file {}",
                             encoding::to_string(layout.version), layout.rows_per_file));
    // 2.0 files store no null struct.
    std::vector<NestedRow> table_rows = rows;
    if (layout.version == TorvoFileVersion::kV2_0) table_rows[3].meta_valid = true;
    const auto original =
        nested_batch(table_rows, DataType::int32(), DataType::int16(), "inner", false);
    WriteParams p;
    p.session = session;
    p.data_storage_version = layout.version;
    p.max_rows_per_file = layout.rows_per_file;
    auto created = InsertBuilder("memory:///nested" + std::to_string(n++))
                       .with_params(p)
                       .insert_stream(testing::stream_of(original.schema(), {original}),
                                      *Schema::try_from_arrow(*original.schema()));
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    auto deleted = delete_rows(*created, "id = 1");
    ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
    // The expected rows are kept in step with the table by hand. With id 1 gone, the indexes 0 to
    // 5 stand for the ids 0, 2, 3, 4, 5 and 6, which the checks below rely on.
    std::vector<NestedRow> live = table_rows;
    live.erase(live.begin() + 1);
    int32_t largest_id = -1;
    // Walks the nested fields as well as the top-level ones. The ids given out later are compared
    // with this maximum, and it would be too low if the children were left out.
    for (FieldPreorder it(deleted->new_dataset->manifest().schema.fields); const Field* f = it.next();) {
      largest_id = std::max(largest_id, f->id);
    }

    // Two fields cast in one change, one of them two structs deep below a struct renamed in the
    // same change.
    auto cast = alter_columns(
        deleted->new_dataset,
        {{.path = "meta.a", .rename = {}, .nullable = {}, .data_type = DataType::int64()},
         {.path = "meta.inner", .rename = "deep", .nullable = {}, .data_type = {}},
         {.path = "meta.inner.x", .rename = {}, .nullable = {}, .data_type = DataType::int32()}});
    ASSERT_TRUE(cast.has_value()) << cast.error().to_string();
    const auto cast_rows = nested_batch(live, DataType::int64(), DataType::int32(), "deep", false);
    auto cast_schema = (*cast)->manifest().schema.to_arrow();
    ASSERT_TRUE(cast_schema.has_value());
    EXPECT_TRUE(cast_schema->field(1).type() == cast_rows.schema()->field(1).type())
        << cast_schema->field(1).type().to_string();
    const Field* a = resolve_field_path((*cast)->manifest().schema.fields, "meta.a");
    const Field* x = resolve_field_path((*cast)->manifest().schema.fields, "meta.deep.x");
    ASSERT_TRUE(a && x);
    // The structs around them keep their ids.
    EXPECT_EQ(resolve_field_path((*cast)->manifest().schema.fields, "meta")->id,
              resolve_field_path(deleted->new_dataset->manifest().schema.fields, "meta")->id);
    EXPECT_EQ(resolve_field_path((*cast)->manifest().schema.fields, "meta.deep")->id,
              resolve_field_path(deleted->new_dataset->manifest().schema.fields, "meta.inner")->id);
    EXPECT_GT(a->id, largest_id);
    EXPECT_GT(x->id, largest_id);
    // The old file stays for id, b and the rest, and one file with the cast fields is added behind
    // it. Both casts share that file, so there are two files and not three.
    for (const auto& fragment : *(*cast)->manifest().fragments) {
      ASSERT_EQ(fragment.files.size(), 2u) << fragment.id;
      EXPECT_THAT(fragment.files.back().fields, ::testing::Contains(a->id));
    }
    auto all = (*cast)->read_all({"id", "meta"});
    ASSERT_TRUE(all.has_value()) << all.error().to_string();
    EXPECT_TRUE(by_id(*all).equals(cast_rows)) << all->to_string();
    // A filter on a cast field and on a field left in the old files, and a take of late rows.
    scan::ScanRequest request;
    request.columns = {"id", "meta"};
    // The ids 4, 5 and 6 satisfy the first half, and 5 falls out because its b is null. That
    // leaves live[3] and live[5]. The two halves read from different files of the same fragment.
    request.filter = "meta.a >= 4000 AND meta.b IS NOT NULL";
    auto filtered = scan::scan_all(*cast, request);
    ASSERT_TRUE(filtered.has_value()) << filtered.error().to_string();
    EXPECT_TRUE(by_id(*filtered).equals(nested_batch({live[3], live[5]}, DataType::int64(),
                                                     DataType::int32(), "deep", false)))
        << filtered->to_string();
    // The offsets count live rows. With id 1 deleted, offset 1 is id 2 and offset 4 is id 5;
    // counted over stored rows, offset 1 would have hit the deleted one.
    const std::vector<uint64_t> offsets = {1, 4};
    auto taken = take::take(*cast, offsets,
                      take::ProjectionSpec::of_schema(
                          std::make_shared<const Schema>((*cast)->manifest().schema)));
    ASSERT_TRUE(taken.has_value()) << taken.error().to_string();
    EXPECT_TRUE(taken->equals(nested_batch({live[1], live[4]}, DataType::int64(),
                                           DataType::int32(), "deep", false)))
        << taken->to_string();

    // A sub-column computed from an expression: storage 2.2 on only.
    // A new column first: the written columns follow the table's order, not the expressions'.
    auto computed =
        add_columns(*cast, {{"w", "id + 1"}, {"meta", "named_struct('c', id * 10)"}});
    // The rest of the loop goes on from here with whichever version applies: the cast one on
    // storage below 2.2, the one with the computed sub-column from 2.2 on.
    std::shared_ptr<Dataset> ds = *cast;
    bool with_c = false;
    if (layout.version < TorvoFileVersion::kV2_2) {
      ASSERT_FALSE(computed.has_value());
      EXPECT_THAT(computed.error().to_string(),
                  HasSubstr("add sub column is not supported in Torvo file version"));
      EXPECT_EQ(*ds->resolve_latest_version(), ds->version());
    } else {
      ASSERT_TRUE(computed.has_value()) << computed.error().to_string();
      ds = *computed;
      with_c = true;
      // The row with id 3 gets a value too, but its meta is null and must stay so. Gaining a
      // sub-column does not turn a null struct into a valid one.
      for (auto& r : live) r.c = r.id * 10;
      const Field* c = resolve_field_path(ds->manifest().schema.fields, "meta.c");
      ASSERT_TRUE(c != nullptr);
      EXPECT_GT(c->id, x->id);
      EXPECT_TRUE(c->nullable);
      // The column w was computed in the same call as meta.c. If the two had been written in the
      // order of the expressions while the reader expected the table's order, the values would
      // land in the wrong field.
      EXPECT_EQ(*scan::count_rows(ds, "w = id + 1"), live.size());
    }
    auto expected = nested_batch(live, DataType::int64(), DataType::int32(), "deep", with_c);
    auto read = ds->read_all({"id", "meta"});
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_TRUE(by_id(*read).equals(expected)) << read->to_string();

    // Deletes, an update that moves a row, and an append in the new shape.
    auto gone = delete_rows(ds, "id = 6");
    ASSERT_TRUE(gone.has_value()) << gone.error().to_string();
    auto plan = plan_update(*gone->new_dataset, "id = 4", {{"id", "40"}});
    ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
    auto updated = update_rows(gone->new_dataset, std::move(*plan));
    ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
    // Removes id 6, the last of the expected rows, to match the delete. After that live[3] is
    // still id 4, the row whose id becomes 40.
    live.pop_back();
    NestedRow moved = live[3];
    // Only the id changes. Where c exists it stays 40, worked out as 4 * 10 when the sub-column
    // was added; if it were computed again from the new id it would be 400.
    moved.id = 40;
    live.erase(live.begin() + 3);
    live.push_back(moved);
    // The values need the wider types: 3000000000 does not fit the former int32, nor 70000 the
    // former int16. Its c is 1 and not 500, so a stored value can be told from a computed one. The
    // batch leaves out w, which the append accepts.
    NestedRow fresh{50, int64_t{3'000'000'000}, "new", 70'000, true, with_c ? 1 : std::optional<int64_t>()};
    auto appended = append(updated->new_dataset,
                           nested_batch({fresh}, DataType::int64(), DataType::int32(), "deep", with_c));
    ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
    live.push_back(fresh);
    std::sort(live.begin(), live.end(),
              [](const NestedRow& l, const NestedRow& r) { return l.id < r.id; });
    expected = nested_batch(live, DataType::int64(), DataType::int32(), "deep", with_c);
    auto changed = (*appended)->read_all({"id", "meta"});
    ASSERT_TRUE(changed.has_value()) << changed.error().to_string();
    EXPECT_TRUE(by_id(*changed).equals(expected)) << changed->to_string();

    // Compaction writes every struct whole into one file per fragment.
    std::shared_ptr<Dataset> compacted = *appended;
    // The handle passed in is moved on to the compacted version, which the checks below read from
    // it. It is a copy of the pointer, so appended stays on the version before.
    auto counts = optimize::compact_dataset(compacted, optimize::CompactionSettings{});
    ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
    for (const auto& fragment : *compacted->manifest().fragments) {
      EXPECT_EQ(fragment.files.size(), 1u) << fragment.id;
    }
    auto after = compacted->read_all({"id", "meta"});
    ASSERT_TRUE(after.has_value()) << after.error().to_string();
    EXPECT_TRUE(by_id(*after).equals(expected)) << after->to_string();

    // The versions before the changes read as they did.
    auto first = compacted->checkout_version(1);
    ASSERT_TRUE(first.has_value());
    auto first_rows = (*first)->read_all({"id", "meta"});
    ASSERT_TRUE(first_rows.has_value()) << first_rows.error().to_string();
    // All seven rows come back with the first types, the later deleted id 1 among them: neither
    // the casts nor the compaction touched what version 1 lists.
    EXPECT_TRUE(by_id(*first_rows).equals(original));
    auto at_cast = compacted->checkout_version((*cast)->version());
    ASSERT_TRUE(at_cast.has_value());
    auto cast_again = (*at_cast)->read_all({"id", "meta"});
    ASSERT_TRUE(cast_again.has_value()) << cast_again.error().to_string();
    EXPECT_TRUE(by_id(*cast_again).equals(cast_rows));
  }
}

TEST_F(SchemaChangeTest, NestedChangesThatCannotBeSplitAreRefused) {
  using arrow::DataType;
  arrow::Field k("k", DataType::int32(), true);
  arrow::Field a("a", DataType::int32(), true);
  auto item = arrow::Field("item", DataType::struct_({k}), true);
  arrow::Field z("z", DataType::int32(), true);
  // The items of this list have a child z that tags does not have. Computing tags from other would
  // so add a truly new sub-column, and the refusal has to come from its place inside a list and
  // not from a name already taken.
  auto other_item = arrow::Field("item", DataType::struct_({z}), true);
  auto schema = arrow::Schema::make({arrow::Field("id", DataType::int64(), false),
                                     arrow::Field("meta", DataType::struct_({a}), true),
                                     arrow::Field("tags", DataType::list(item), true),
                                     arrow::Field("other", DataType::list(other_item), true)});
  auto items = *arrow::StructArray::make({k}, {arrow::Int32Array::from({1, 2})}, 2, std::nullopt);
  auto list = *arrow::ListArray::make(item, arrow::Buffer::from_vector(std::vector<int32_t>{0, 1, 2}),
                                      items);
  // 500 lies beyond the int8 limit of 127 while 6 fits, so the last case below gets past the type
  // check and fails on a value inside the struct.
  auto meta = *arrow::StructArray::make({a}, {arrow::Int32Array::from({500, 6})}, 2, std::nullopt);
  auto other_items =
      *arrow::StructArray::make({z}, {arrow::Int32Array::from({3, 4})}, 2, std::nullopt);
  auto other = *arrow::ListArray::make(
      other_item, arrow::Buffer::from_vector(std::vector<int32_t>{0, 1, 2}), other_items);
  auto batch = *arrow::RecordBatch::make(
      schema, {arrow::Int64Array::from_values(std::vector<int64_t>{0, 1}), meta, list, other});
  WriteParams p;
  p.session = session;
  p.data_storage_version = encoding::TorvoFileVersion::kV2_2;
  auto ds = InsertBuilder("memory:///nested_refused")
                .with_params(p)
                .insert_stream(testing::stream_of(schema, {batch}), *Schema::try_from_arrow(*schema));
  ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
  struct Case {
    const char* name;
    std::function<Result<std::shared_ptr<Dataset>>()> run;
    const char* message;
  };
  // The computed child a is cast to INT to match the stored type; with another type the case could
  // end in a type conflict instead of the message about an existing column.
  const std::vector<Case> cases = {
      {"cast a field inside a list",
       [&] {
         return alter_columns(*ds, {{.path = "tags.item.k", .rename = {}, .nullable = {},
                                     .data_type = DataType::int64()}});
       },
       "Cannot cast column \"tags.item.k\": only fields of unpacked struct columns"},
      {"compute sub-columns inside a list",
       [&] { return add_columns(*ds, {{"tags", "other"}}); },
       "they lie inside a list"},
      {"compute a sub-column that exists",
       [&] { return add_columns(*ds, {{"meta", "named_struct('a', CAST(1 AS INT))"}}); },
       "already exists in the dataset"},
      {"cast a nested field out of range",
       [&] {
         return alter_columns(*ds, {{.path = "meta.a", .rename = {}, .nullable = {},
                                     .data_type = DataType::int8()}});
       },
       "Can't cast value 500 of type Int32 to Int8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = c.run();
    ASSERT_FALSE(out.has_value());
    EXPECT_THAT(out.error().to_string(), HasSubstr(c.message));
    EXPECT_EQ(*(*ds)->resolve_latest_version(), 1u);
  }
}

TEST_F(SchemaChangeTest, ColumnsWithoutValuesAreAddedWithoutWritingData) {
  // Casts of NULL are added like all-null columns on 2.x storage, and computed on legacy storage,
  // which cannot take all-null columns.
  using arrow::DataType;
  using encoding::TorvoFileVersion;
  auto schema = arrow::Schema::make({arrow::Field("id", DataType::int64(), false)});
  auto batch = *arrow::RecordBatch::make(
      schema, {arrow::Int64Array::from_values(std::vector<int64_t>{0, 1, 2, 3, 4})});
  auto table = [&](const std::string& name, TorvoFileVersion version) {
    WriteParams p;
    p.session = session;
    p.data_storage_version = version;
    // Five rows at two a file make three fragments, the number that the transaction check below
    // expects.
    p.max_rows_per_file = 2;
    auto ds = InsertBuilder("memory:///" + name)
                  .with_params(p)
                  .insert_stream(testing::stream_of(schema, {batch}), *Schema::try_from_arrow(*schema));
    EXPECT_TRUE(ds.has_value()) << ds.error().to_string();
    return *ds;
  };
  // Collects the file paths fragment by fragment. Equal lists before and after a change show that
  // no data file was added, dropped or rewritten.
  auto files_of = [](const Dataset& ds) {
    std::vector<std::vector<std::string>> out;
    for (const auto& f : *ds.manifest().fragments) {
      std::vector<std::string> paths;
      for (const auto& file : f.files) paths.push_back(file.path);
      out.push_back(std::move(paths));
    }
    return out;
  };
  auto modern = table("null_casts", TorvoFileVersion::kV2_1);
  // The second expression is in lower case and must be recognised as a cast of NULL just like the
  // first.
  auto added = add_columns(modern, {{"c", "CAST(NULL AS INT)"}, {"t", "cast(null as string)"}});
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  EXPECT_EQ(files_of(**added), files_of(*modern));
  // Committed as added columns are: a Merge listing every fragment, each as it was.
  auto transaction = (*added)->read_transaction();
  ASSERT_TRUE(transaction.has_value() && transaction->has_value());
  ASSERT_TRUE((*transaction)->has_merge()) << (*transaction)->DebugString();
  EXPECT_EQ((*transaction)->merge().fragments_size(), 3);
  const auto& fields = (*added)->manifest().schema.fields;
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[1].name, "c");
  EXPECT_EQ(fields[1].logical_type.text(), "int32");
  // The table had one field, with id 0, so the first added column gets id 1.
  EXPECT_EQ(fields[1].id, 1);
  EXPECT_TRUE(fields[1].nullable);
  EXPECT_EQ(fields[2].logical_type.text(), "string");
  auto read = (*added)->read_all({"c", "t"});
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(read->column(0)->null_count(), 5);
  EXPECT_EQ(read->column(1)->null_count(), 5);
  // A NULL cast beside any other expression is computed, and so are TRY_CAST and SAFE_CAST of
  // NULL, which are no plain cast.
  auto mixed = add_columns(*added, {{"d", "CAST(NULL AS INT)"}, {"e", "id + 1"}});
  ASSERT_TRUE(mixed.has_value()) << mixed.error().to_string();
  // Two files: the first one and a new one for d and e. Alone, d would have needed no file; beside
  // e the call takes the computing route for both.
  EXPECT_EQ((*mixed)->manifest().fragments->front().files.size(), 2u);
  std::shared_ptr<Dataset> latest = *mixed;
  for (const std::string text : {"TRY_CAST(NULL AS INT)", "SAFE_CAST(NULL AS INT)"}) {
    SCOPED_TRACE(text);
    // The column is named after the length of the expression, 21 for TRY_CAST and 22 for
    // SAFE_CAST, which gives f21 and f22 and keeps the second from clashing with the first.
    const std::string name = "f" + std::to_string(text.size());
    auto computed = add_columns(latest, {{name, text}});
    ASSERT_TRUE(computed.has_value()) << computed.error().to_string();
    EXPECT_EQ((*computed)->manifest().fragments->front().files.size(),
              latest->manifest().fragments->front().files.size() + 1);
    auto nulls = (*computed)->read_all({name});
    ASSERT_TRUE(nulls.has_value()) << nulls.error().to_string();
    EXPECT_EQ(nulls->column(0)->null_count(), 5);
    // Moves on to the new version, so the next expression counts its files against the version it
    // was really added to.
    latest = *computed;
  }
  // No expression at all: a new version with the same fields and files.
  auto none = add_columns(latest, {});
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  EXPECT_EQ((*none)->version(), latest->version() + 1);
  EXPECT_EQ((*none)->manifest().schema, latest->manifest().schema);
  EXPECT_EQ(files_of(**none), files_of(*latest));

  auto legacy = table("null_casts_legacy", TorvoFileVersion::kLegacy);
  struct Case {
    const char* name;
    std::shared_ptr<Dataset> ds;
    std::vector<arrow::Field> fields;
    const char* message;
  };
  const arrow::Field nullable("k", DataType::int32(), true);
  const arrow::Field strict_child(
      "s", DataType::struct_({arrow::Field("x", DataType::int32(), false)}), true);
  // Some fields break more than one rule, and the message tells which one is looked at first: a
  // name already taken, then nullability down to the children, then the storage version.
  const Case cases[] = {
      {"a child that is not nullable", modern, {nullable, strict_child},
       "All-null columns must be nullable."},
      {"nullability is checked before the storage", legacy,
       {arrow::Field("k", DataType::int32(), false)}, "All-null columns must be nullable."},
      {"a name the table has is checked before the nullability", legacy,
       {arrow::Field("id", DataType::int64(), false)}, "Column id already exists in the dataset"},
      {"a name the table has is checked before the storage", legacy,
       {arrow::Field("id", DataType::int64(), true)}, "Column id already exists in the dataset"},
      {"legacy storage", legacy, {nullable}, "Cannot add all-null columns to legacy dataset version."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read anew for each case. The table behind modern is at version 6 by now although the handle
    // stands at 1, while legacy still has its first version.
    const uint64_t latest = *c.ds->resolve_latest_version();
    auto out = add_null_columns(c.ds, c.fields);
    ASSERT_FALSE(out.has_value());
    EXPECT_THAT(out.error().to_string(), HasSubstr(c.message));
    EXPECT_EQ(*c.ds->resolve_latest_version(), latest);
  }
  // On legacy storage the cast is computed like any expression, and so meets the legacy files'
  // want of validity instead of the all-null refusal.
  auto computed = add_columns(legacy, {{"c", "CAST(NULL AS INT)"}});
  ASSERT_FALSE(computed.has_value());
  EXPECT_THAT(computed.error().to_string(), HasSubstr("legacy data file layout cannot store"));
  EXPECT_EQ(*legacy->resolve_latest_version(), 1u);
}

// Every kind of list whose items are structs: a variable list, a large one and a fixed-size one.
TEST_F(SchemaChangeTest, FieldsInsideListsAreDroppedFromStorage22On) {
  using arrow::DataType;
  using encoding::TorvoFileVersion;
  enum class Kind { kList, kLargeList, kFixedSizeList };
  arrow::Field x("x", DataType::int32(), true), y("y", DataType::utf8(), true);
  auto item = [](std::vector<arrow::Field> children) {
    return arrow::Field("item", DataType::struct_(std::move(children)), true);
  };
  auto list_type = [](Kind kind, arrow::Field items) {
    // The fixed-size kind leaves the switch and is built by the return after it. A new kind
    // without a case of its own here and in list_of would silently become a fixed-size list.
    switch (kind) {
      case Kind::kList:
        return DataType::list(std::move(items));
      case Kind::kLargeList:
        return DataType::large_list(std::move(items));
      case Kind::kFixedSizeList:
        break;
    }
    return DataType::fixed_size_list(std::move(items), 1);
  };
  // Three rows, the second null: lists of 2, 0 and 1 items, or of one item each.
  auto list_of = [](Kind kind, const arrow::Field& items, arrow::ArrayRef values) {
    // The offsets 0, 2, 2 and 3 give row 0 the items 0 and 1, the null row 1 nothing and row 2 the
    // item 2.
    const auto nulls = arrow::NullBuffer::from_bools({true, false, true});
    arrow::Result<arrow::ArrayRef> out = [&]() -> arrow::Result<arrow::ArrayRef> {
      switch (kind) {
        case Kind::kList:
          return arrow::ListArray::make(
              items, arrow::Buffer::from_vector(std::vector<int32_t>{0, 2, 2, 3}), values, nulls);
        case Kind::kLargeList:
          return arrow::LargeListArray::make(
              items, arrow::Buffer::from_vector(std::vector<int64_t>{0, 2, 2, 3}), values, nulls);
        case Kind::kFixedSizeList:
          break;
      }
      // With a width of 1 the null row still takes up an item, so three rows need three items and
      // the middle one lies hidden beneath a null list.
      return arrow::FixedSizeListArray::make(items, 1, values, nulls);
    }();
    EXPECT_TRUE(out.has_value()) << out.error().to_string();
    return *out;
  };
  auto schema_of = [&](Kind kind, std::vector<arrow::Field> children) {
    return arrow::Schema::make({arrow::Field("id", DataType::int64(), false),
                                arrow::Field("l", list_type(kind, item(std::move(children))), true)});
  };
  auto batch_of = [&](Kind kind, const arrow::SchemaRef& schema,
                      std::vector<arrow::ArrayRef> children) {
    const arrow::Field& items = schema->field(1).type().value_field();
    auto values = *arrow::StructArray::make(items.type().fields(), std::move(children), 3,
                                            std::nullopt);
    return *arrow::RecordBatch::make(
        schema, {arrow::Int64Array::from_values(std::vector<int64_t>{0, 1, 2}),
                 list_of(kind, items, values)});
  };
  int n = 0;
  for (Kind kind : {Kind::kList, Kind::kLargeList, Kind::kFixedSizeList}) {
    const auto before = schema_of(kind, {x, y});
    const auto batch = batch_of(kind, before, {arrow::Int32Array::from({1, 2, 3}),
                                               arrow::StringArray::from({"a", std::nullopt, "c"})});
    for (auto version : {TorvoFileVersion::kV2_1, TorvoFileVersion::kV2_2}) {
      // Fixed-size lists of structs are stored from 2.2 on only.
      if (kind == Kind::kFixedSizeList && version < TorvoFileVersion::kV2_2) continue;
      SCOPED_TRACE(before->field(1).type().to_string() + " at " +
                   std::string(encoding::to_string(version)));
      WriteParams p;
      p.session = session;
      p.data_storage_version = version;
      auto ds = InsertBuilder("memory:///list_drop" + std::to_string(n++))
                    .with_params(p)
                    .insert_stream(testing::stream_of(before, {batch}),
                                   *Schema::try_from_arrow(*before));
      ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
      // The path goes through the list's item to reach the struct's child. Below 2.2 this is
      // refused with nothing committed, and that branch then moves on to the next version because
      // there is no result to read.
      auto dropped = drop_columns(*ds, {"l.item.x"});
      if (version < TorvoFileVersion::kV2_2) {
        ASSERT_FALSE(dropped.has_value());
        EXPECT_EQ(dropped.error().kind(), TorvoErrorKind::kNotSupported);
        EXPECT_THAT(dropped.error().to_string(), HasSubstr("below storage version 2.2"));
        EXPECT_EQ(*(*ds)->resolve_latest_version(), 1u);
        continue;
      }
      ASSERT_TRUE(dropped.has_value()) << dropped.error().to_string();
      const auto after = schema_of(kind, {y});
      auto arrow_after = (*dropped)->manifest().schema.to_arrow();
      ASSERT_TRUE(arrow_after.has_value());
      EXPECT_TRUE(arrow_after->field(1).type() == after->field(1).type())
          << arrow_after->field(1).type().to_string();
      auto read = (*dropped)->read_all({"id", "l"});
      ASSERT_TRUE(read.has_value()) << read.error().to_string();
      // The lists keep their lengths and their null row, and the y values stay in place, though x
      // lay beside them in the same items.
      EXPECT_TRUE(read->equals(
          batch_of(kind, after, {arrow::StringArray::from({"a", std::nullopt, "c"})})))
          << read->to_string();
      // The last field of the items goes with the list.
      auto emptied = drop_columns(*dropped, {"l.item.y"});
      ASSERT_TRUE(emptied.has_value()) << emptied.error().to_string();
      EXPECT_THAT(names_of(**emptied), ElementsAre("id"));
    }
  }
}

// A drop is one commit on the version its handle holds. Rows appended since then are kept, but
// a schema change committed since then fails it with the commit's conflict: nothing is dropped
// from a schema the caller did not see.
TEST_F(SchemaChangeTest, ADropFromAStaleHandleConflictsWithANewerSchema) {
  auto v1 = make_table("stale_drop", 8);
  auto v2 = append(v1, mixed_batch(8, 2));
  ASSERT_TRUE(v2.has_value()) << v2.error().to_string();
  // The handle is one version behind, but what came in between added rows and left the schema
  // alone. The drop lands on top as version 3 and keeps them: 8 + 2 = 10.
  auto v3 = drop_columns(v1, {"score"});
  ASSERT_TRUE(v3.has_value()) << v3.error().to_string();
  EXPECT_EQ((*v3)->version(), 3u);
  EXPECT_THAT(names_of(**v3), ElementsAre("id", "name", "values"));
  EXPECT_EQ(*(*v3)->count_rows(), 10u);

  auto v4 = add_null_columns(*v3, {arrow::Field("extra", arrow::DataType::int32(), true)});
  ASSERT_TRUE(v4.has_value()) << v4.error().to_string();
  // The newer commit only added extra and did not touch name. That is still enough for a conflict,
  // as the change was worked out on a schema that is no longer the current one.
  auto stale = drop_columns(*v3, {"name"});
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind(), TorvoErrorKind::kRetryableCommitConflict)
      << stale.error().to_string();
  // The latest version is looked up in the table, so even the oldest handle sees the 4. The
  // refused drop added nothing to it.
  EXPECT_EQ(*v1->resolve_latest_version(), 4u);
  // The way on after such a conflict: the same drop, made again from a handle on the newest
  // version, goes through.
  auto latest = drop_columns(*v4, {"name"});
  ASSERT_TRUE(latest.has_value()) << latest.error().to_string();
  EXPECT_THAT(names_of(**latest), ElementsAre("id", "values", "extra"));
}

TEST_F(SchemaChangeTest, ChangesAfterACastInOneCallApplyToItsReplacement) {
  auto ds = make_table("cast_then_rename", 9);
  auto before = ds->read_all({"score"});
  ASSERT_TRUE(before.has_value());
  // Both entries use the name score from before the call. The rename has to reach the float32
  // field that the first entry put in place; applied to the replaced field it would be lost along
  // with it.
  auto changed = alter_columns(
      ds, {{.path = "score", .rename = {}, .nullable = {}, .data_type = arrow::DataType::float32()},
           {.path = "score", .rename = "points", .nullable = {}, .data_type = {}}});
  ASSERT_TRUE(changed.has_value()) << changed.error().to_string();
  EXPECT_THAT(names_of(**changed), ElementsAre("id", "name", "points", "values"));
  auto points = (*changed)->read_all({"points"});
  ASSERT_TRUE(points.has_value()) << points.error().to_string();
  auto expected = arrow_ext::cast_array(before->column(0), arrow::DataType::float32());
  ASSERT_TRUE(expected.has_value());
  EXPECT_TRUE(points->column(0)->equals(**expected)) << points->to_string();
  // A second cast of the same column in one call stays refused.
  auto twice = alter_columns(
      ds, {{.path = "score", .rename = {}, .nullable = {}, .data_type = arrow::DataType::float32()},
           {.path = "score", .rename = {}, .nullable = {}, .data_type = arrow::DataType::float64()}});
  // Refused although the second type is the column's original one, so the two casts would cancel
  // out by type. The call has to name one target type for a column.
  ASSERT_FALSE(twice.has_value());
  EXPECT_THAT(twice.error().to_string(), HasSubstr("is cast more than once"));
}

}  // namespace
}  // namespace torvo
