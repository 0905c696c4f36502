#include "torvo/dataset/write/fragment_updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "torvo/arrow_ext/json_extension.h"
#include "torvo/dataset/fragment_reader.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/io/test_util.h"

namespace torvo {
namespace {

arrow::RecordBatch rows_of(std::vector<int64_t> values) {
  auto schema = arrow::Schema::make({arrow::Field("x", arrow::DataType::int64(), true)});
  return *arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(values)});
}

std::vector<int64_t> values_of(const arrow::RecordBatch& batch) {
  auto span = batch.column(0)->as<arrow::Int64Array>().values();
  return {span.begin(), span.end()};
}

struct BlankCase {
  std::string name;
  std::vector<uint32_t> deleted;
  std::optional<uint32_t> expected;
  std::vector<std::vector<int64_t>> batches;
  std::vector<std::vector<int64_t>> filled;  // empty: the batch fails
  std::string error;
};

// Blanks copy the batch's first row; a deleted offset right after a batch joins it unless the
// fixed batch size is already reached.
TEST(BlankFillerTest, PutsBlanksAtDeletedOffsets) {
  const std::vector<BlankCase> cases = {
      {"no deletions", {}, std::nullopt, {{1, 2}, {3}}, {{1, 2}, {3}}, ""},
      {"inside the batch",
       {2, 3},
       std::nullopt,
       {{10, 11, 12, 13, 14, 15, 16, 17}},
       {{10, 11, 10, 10, 12, 13, 14, 15, 16, 17}},
       ""},
      {"right after the batch",
       {5, 6},
       std::nullopt,
       {{0, 1, 2, 3, 4}, {7}},
       {{0, 1, 2, 3, 4, 0, 0}, {7}},
       ""},
      {"fixed batch size keeps it for the next",
       {5, 6},
       5,
       {{0, 1, 2, 3, 4}, {7, 8, 9}},
       {{0, 1, 2, 3, 4}, {7, 7, 7, 8, 9}},
       ""},
      {"a batch without rows",
       {0},
       std::nullopt,
       {{}},
       {},
       "Missing too many rows in merge, run compaction to materialize deletions first"},
      {"fixed size not met",
       {9},
       4,
       {{1, 2, 3}},
       {},
       "Fragment Updater: batch size mismatch: 3 != 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlankFiller filler(c.deleted, c.expected);
    for (size_t i = 0; i < c.batches.size(); ++i) {
      auto out = filler.add_blanks(rows_of(c.batches[i]));
      if (c.filled.empty()) {
        ASSERT_FALSE(out.has_value());
        EXPECT_THAT(out.error().to_string(), ::testing::HasSubstr(c.error));
        break;
      }
      ASSERT_TRUE(out.has_value()) << out.error().to_string();
      EXPECT_EQ(values_of(*out), c.filled[i]);
    }
    if (!c.filled.empty()) {
      uint32_t total = 0;
      for (const auto& f : c.filled) total += static_cast<uint32_t>(f.size());
      EXPECT_EQ(filler.rows_passed(), total);
      EXPECT_FALSE(filler.pending());
    }
  }
}

TEST(FragmentUpdaterTest, JsonTextValuesAreWrittenInTheStoredJsonForm) {
  // A JSON column (given as Arrow JSON text, stored as binary JSON) gets new values as text;
  // the new file holds them in the stored form, with a blank at the deleted row.
  const arrow::Metadata json{{"ARROW:extension:name", "arrow.json"}};
  const arrow::Field doc("doc", arrow::DataType::utf8(), true, json);
  auto texts = [](const std::vector<std::string>& values) {
    arrow::StringBuilder b;
    for (const auto& v : values) b.append(v);
    return *b.finish();
  };
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false), doc});
  auto batch = *arrow::RecordBatch::make(
      schema, {arrow::Int64Array::from_values(std::vector<int64_t>{0, 1, 2, 3}),
               texts({"{}", "{}", "{}", "{}"})});
  WriteParams params;
  params.mode = WriteMode::kCreate;
  params.data_storage_version = encoding::TorvoFileVersion::kV2_1;
  auto created = InsertBuilder("memory:///updater_json")
                     .with_params(params)
                     .insert_stream(testing::stream_of(schema, {batch}),
                                    *Schema::try_from_arrow(*schema));
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  auto deleted = delete_rows(*created, "id = 2");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
  const auto ds = deleted->new_dataset;
  Schema write_schema;
  for (const auto& f : ds->manifest().schema.fields) {
    if (f.name == "doc") write_schema.fields = {f};
  }
  ASSERT_EQ(write_schema.fields.size(), 1u);

  const table::Fragment fragment = ds->manifest().fragments->front();
  auto updater = FragmentUpdater::open(ds, fragment, {"id"}, write_schema);
  ASSERT_TRUE(updater.has_value()) << updater.error().to_string();
  std::vector<std::string> written;
  while (true) {
    auto rows = updater->next();
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    if (!*rows) break;
    const auto& id = (*rows)->column(0)->as<arrow::Int64Array>();
    std::vector<std::string> values;
    for (int64_t r = 0; r < id.length(); ++r) {
      values.push_back("{\"mz\": " + std::to_string(400 + id.value(r)) + "}");
    }
    auto replacement = *arrow::RecordBatch::make(arrow::Schema::make({doc}), {texts(values)});
    ASSERT_TRUE(updater->update(replacement).has_value());
    written.insert(written.end(), values.begin(), values.end());
  }
  ASSERT_EQ(written.size(), 3u);
  auto finished = updater->finish();
  ASSERT_TRUE(finished.has_value()) << finished.error().to_string();
  ASSERT_EQ(finished->files.size(), fragment.files.size() + 1);

  auto file = testing::read_data_file(ds->store(),
                                      ds->base().child("data").child(finished->files.back().path));
  ASSERT_TRUE(file.has_value()) << file.error().to_string();
  // Offsets 0, 1, 3 hold the new values; the blank at 2 copies the batch's first row.
  auto expected = arrow_ext::encode_json_columns(*arrow::RecordBatch::make(
      arrow::Schema::make({doc}), {texts({written[0], written[1], written[0], written[2]})}));
  ASSERT_TRUE(expected.has_value());
  ASSERT_EQ(file->num_columns(), 1);
  EXPECT_EQ(file->schema()->field(0).extension_name(), "torvo.json");
  EXPECT_TRUE(file->column(0)->equals(*expected->column(0)));
}

// A table of id 0..3 with row 2 deleted, in one fragment.
std::shared_ptr<Dataset> ids_table(const std::string& uri) {
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                                     arrow::Field("v", arrow::DataType::int64(), true)});
  auto batch = *arrow::RecordBatch::make(
      schema, {arrow::Int64Array::from_values(std::vector<int64_t>{0, 1, 2, 3}),
               arrow::Int64Array::from_values(std::vector<int64_t>{10, 11, 12, 13})});
  WriteParams params;
  params.mode = WriteMode::kCreate;
  auto created = InsertBuilder(uri).with_params(params).insert_stream(
      testing::stream_of(schema, {batch}), *Schema::try_from_arrow(*schema));
  EXPECT_TRUE(created.has_value()) << created.error().to_string();
  auto deleted = delete_rows(*created, "id = 2");
  EXPECT_TRUE(deleted.has_value()) << deleted.error().to_string();
  return deleted->new_dataset;
}

// Without a write schema the updater takes it from the first batch of new values: a column the
// table lacks gets the id after every id the table has, the children after their parent, and the
// final schema is the table's with the new columns last; the new file holds their values.
TEST(FragmentUpdaterTest, InfersTheWriteSchemaFromTheFirstNewValues) {
  const auto ds = ids_table("memory:///updater_infer");
  const table::Fragment fragment = ds->manifest().fragments->front();
  auto updater = FragmentUpdater::open(ds, fragment, {"id"}, std::nullopt);
  ASSERT_TRUE(updater.has_value()) << updater.error().to_string();
  const std::vector<arrow::Field> inner{arrow::Field("a", arrow::DataType::int64(), true)};
  const auto values = arrow::Schema::make(
      {arrow::Field("n", arrow::DataType::int64(), true),
       arrow::Field("s", arrow::DataType::struct_(inner), true)});
  while (true) {
    auto rows = updater->next();
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    if (!*rows) break;
    const auto& id = (*rows)->column(0)->as<arrow::Int64Array>();
    std::vector<int64_t> doubled;
    for (int64_t r = 0; r < id.length(); ++r) doubled.push_back(2 * id.value(r));
    auto s = arrow::StructArray::make(inner, {arrow::Int64Array::from_values(doubled)},
                                      id.length(), std::nullopt);
    ASSERT_TRUE(s.has_value());
    auto replacement =
        *arrow::RecordBatch::make(values, {arrow::Int64Array::from_values(doubled), *s});
    auto updated = updater->update(replacement);
    ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
  }
  ASSERT_TRUE(updater->final_schema().has_value());
  std::vector<std::pair<std::string, int32_t>> ids;
  for (const auto& f : updater->final_schema()->fields) {
    ids.emplace_back(f.name, f.id);
    for (const auto& c : f.children) ids.emplace_back(f.name + "." + c.name, c.id);
  }
  EXPECT_EQ(ids, (std::vector<std::pair<std::string, int32_t>>{
                     {"id", 0}, {"v", 1}, {"n", 2}, {"s", 3}, {"s.a", 4}}));
  auto finished = updater->finish();
  ASSERT_TRUE(finished.has_value()) << finished.error().to_string();
  ASSERT_EQ(finished->files.size(), fragment.files.size() + 1);
  EXPECT_EQ(finished->files.back().fields, (std::vector<int32_t>{2, 3, 4}));
  auto written = testing::read_data_file(ds->store(), ds->base().child("data").child(
                                                          finished->files.back().path));
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  // Three live rows and a blank at the deleted one.
  ASSERT_EQ(written->num_rows(), 4);
  const auto& n = written->column(0)->as<arrow::Int64Array>();
  EXPECT_EQ(n.value(0), 0);
  EXPECT_EQ(n.value(1), 2);
  EXPECT_EQ(n.value(3), 6);
}

// Opening a fragment for nothing (no field, no system column) fails, naming the fragment; a
// field no data file holds, or a system column alone, still reads every live row.
// The batches carry the named columns, with _rowid and _rowaddr only when named (after the
// data columns); with no data column named they carry _rowaddr, so each still has its rows.
TEST(FragmentUpdaterTest, BatchesCarryTheNamedColumnsOnly) {
  const auto ds = ids_table("memory:///updater_columns");
  const table::Fragment fragment = ds->manifest().fragments->front();
  struct Case {
    std::vector<std::string> read;
    std::vector<std::string> columns;
  };
  const Case cases[] = {
      {{"v"}, {"v"}},
      {{"_rowid", "v"}, {"v", "_rowid"}},
      {{"v", "_rowaddr", "id"}, {"v", "id", "_rowaddr"}},
      {{"_rowaddr"}, {"_rowaddr"}},
      {{"_rowid"}, {"_rowid"}},
      {{}, {"_rowaddr"}},
      // The other system columns are passed over: the batches carry only what is rewritten.
      {{"v", "_row_created_at_version"}, {"v"}},
      {{"_row_last_updated_at_version", "_rowid"}, {"_rowid"}},
      {{"_row_created_at_version"}, {"_rowaddr"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.read));
    auto updater = FragmentUpdater::open(ds, fragment, c.read, std::nullopt);
    ASSERT_TRUE(updater.has_value()) << updater.error().to_string();
    int64_t rows = 0;
    while (true) {
      auto batch = updater->next();
      ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
      if (!*batch) break;
      std::vector<std::string> names;
      for (const auto& f : (*batch)->schema()->fields()) names.push_back(f.name());
      EXPECT_EQ(names, c.columns);
      rows += (*batch)->num_rows();
      const std::vector<int64_t> ones(static_cast<size_t>((*batch)->num_rows()), 1);
      ASSERT_TRUE(updater->update(rows_of(ones)).has_value());
    }
    EXPECT_EQ(rows, 3);
  }
}

// The fragment is read in the caller's batch size; without one, in the environment's, else in
// 1024-row batches (not a scan's default, which is sized for reads, not for rewriting).
TEST(FragmentUpdaterTest, ReadsInTheCallersBatchSizeElseTheEnvironmentsElse1024) {
  const arrow::RecordBatch rows = testing::mixed_batch(0, 3000);
  WriteParams params;
  params.mode = WriteMode::kCreate;
  auto ds = InsertBuilder("memory:///updater_batches")
                .with_params(params)
                .insert_stream(testing::stream_of(rows.schema(), {rows}),
                               *Schema::try_from_arrow(*rows.schema()));
  ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
  const table::Fragment fragment = (*ds)->manifest().fragments->front();
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::optional<uint32_t> given;
    int64_t first;
  };
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, 1024},
      {"environment", "700", std::nullopt, 700},
      {"environment of 0 rows", "0", std::nullopt, 1024},
      {"given", std::nullopt, 100, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    io::testing::ScopedEnv env("TORVO_DEFAULT_BATCH_SIZE", c.env);
    auto updater = FragmentUpdater::open(*ds, fragment, {"id"}, std::nullopt, c.given);
    ASSERT_TRUE(updater.has_value()) << updater.error().to_string();
    std::vector<int64_t> sizes;
    while (true) {
      auto batch = updater->next();
      ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
      if (!*batch) break;
      sizes.push_back((*batch)->num_rows());
      const std::vector<int64_t> ones(static_cast<size_t>((*batch)->num_rows()), 1);
      ASSERT_TRUE(updater->update(rows_of(ones)).has_value());
    }
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes.front(), c.first);
    EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), int64_t{0}), 3000);
  }
}

// Each batch read gets its new values exactly once: the new file must hold a row for every row
// of the fragment, so a second update of one batch, a batch left without values, a finish with
// batches left or after a failed update is refused before the file is added, and a caller that
// stops after the last batch's update has the end read by finish. Steps: n = next, u = update,
// x = an update whose values the open file cannot take, f = finish; the answers: . = ok, F =
// refused. Three live batches of one row, the deleted row among them.
TEST(FragmentUpdaterTest, EveryBatchReadIsUpdatedOnceBeforeTheFileIsAdded) {
  const auto ds = ids_table("memory:///updater_protocol");
  const table::Fragment fragment = ds->manifest().fragments->front();
  struct Case {
    std::string steps;
    std::string answers;
    size_t new_files;  // when finish answers
  };
  const Case cases[] = {
      {"nunununf", "........", 1},
      {"nununuf", ".......", 1},  // the end read by finish
      {"nnnf", "....", 0},        // read and never updated: no file
      {"nf", "..", 0},
      {"nuu", "..F", 0},
      {"nunuu", "....F", 0},
      {"nnu", "..F", 0},
      {"nunn", "...F", 0},
      {"nununf", ".....F", 0},   // the last batch left without values
      {"nunuf", "....F", 0},     // a batch left unread
      {"nunxf", "...FF", 0},     // a failed update's rows would be missing
      {"nunxnu", "...FFF", 0},
      {"nunxu", "...FF", 0},
  };
  const auto text = arrow::Schema::make({arrow::Field("x", arrow::DataType::utf8(), true)});
  arrow::StringBuilder b;
  b.append("seven");
  auto word = b.finish();
  ASSERT_TRUE(word.has_value());
  const auto wrong_type = *arrow::RecordBatch::make(text, {*word});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    ASSERT_EQ(c.steps.size(), c.answers.size());
    auto updater = FragmentUpdater::open(ds, fragment, {"id"}, std::nullopt, 1);
    ASSERT_TRUE(updater.has_value()) << updater.error().to_string();
    std::string answers;
    std::optional<table::Fragment> finished;
    for (char step : c.steps) {
      bool ok = true;
      if (step == 'n') {
        ok = updater->next().has_value();
      } else if (step == 'u') {
        ok = updater->update(rows_of({7})).has_value();
      } else if (step == 'x') {
        ok = updater->update(wrong_type).has_value();
      } else {
        auto f = updater->finish();
        ok = f.has_value();
        if (ok) finished = *f;
      }
      answers += ok ? '.' : 'F';
    }
    EXPECT_EQ(answers, c.answers);
    if (c.answers.back() == 'F') continue;
    ASSERT_TRUE(finished.has_value());
    ASSERT_EQ(finished->files.size(), fragment.files.size() + c.new_files);
    if (c.new_files == 0) continue;
    auto written = testing::read_data_file(
        ds->store(), ds->base().child("data").child(finished->files.back().path));
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
    EXPECT_EQ(written->num_rows(), 4);  // three live rows and a blank at the deleted one
  }
}

// Names are field paths: paths into one struct share its column, which keeps the children they
// name in the order they are first named, and the column comes where its first path does.
TEST(FragmentUpdaterTest, PathsIntoOneStructShareItsColumn) {
  const std::vector<arrow::Field> inner{arrow::Field("a", arrow::DataType::int64(), true),
                                        arrow::Field("b", arrow::DataType::int64(), true),
                                        arrow::Field("c", arrow::DataType::int64(), true)};
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                                     arrow::Field("s", arrow::DataType::struct_(inner), true)});
  auto ints = [](std::vector<int64_t> v) { return arrow::Int64Array::from_values(v); };
  auto s = arrow::StructArray::make(inner, {ints({10, 11}), ints({20, 21}), ints({30, 31})}, 2,
                                    std::nullopt);
  ASSERT_TRUE(s.has_value());
  WriteParams params;
  params.mode = WriteMode::kCreate;
  auto ds = InsertBuilder("memory:///updater_paths")
                .with_params(params)
                .insert_stream(testing::stream_of(
                                   schema, {*arrow::RecordBatch::make(schema, {ints({0, 1}), *s})}),
                               *Schema::try_from_arrow(*schema));
  ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
  auto updater = FragmentUpdater::open(*ds, (*ds)->manifest().fragments->front(),
                                       {"s.c", "id", "`s`.a", "_rowaddr"}, std::nullopt);
  ASSERT_TRUE(updater.has_value()) << updater.error().to_string();
  auto rows = updater->next();
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  ASSERT_NE(*rows, nullptr);
  const auto& fields = (*rows)->schema()->fields();
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].name(), "s");
  EXPECT_EQ(fields[1].name(), "id");
  EXPECT_EQ(fields[2].name(), "_rowaddr");
  const auto& cut = (*rows)->column(0)->as<arrow::StructArray>();
  ASSERT_EQ(cut.num_fields(), 2);
  EXPECT_EQ(fields[0].type().fields()[0].name(), "c");
  EXPECT_EQ(fields[0].type().fields()[1].name(), "a");
  auto of = [](const arrow::Array& a) {
    auto span = a.as<arrow::Int64Array>().values();
    return std::vector<int64_t>(span.begin(), span.end());
  };
  EXPECT_EQ(of(*cut.field(0)), (std::vector<int64_t>{30, 31}));
  EXPECT_EQ(of(*cut.field(1)), (std::vector<int64_t>{10, 11}));
}

TEST(FragmentUpdaterTest, AColumnTheTableLacksIsNotFound) {
  const auto ds = ids_table("memory:///updater_unknown");
  const table::Fragment fragment = ds->manifest().fragments->front();
  for (const std::vector<std::string>& read :
       {std::vector<std::string>{"nope"}, {"v", "_rowid", "nope"}, {"_rowaddr", "_row_id"}}) {
    SCOPED_TRACE(::testing::PrintToString(read));
    auto updater = FragmentUpdater::open(ds, fragment, read, std::nullopt);
    ASSERT_FALSE(updater.has_value());
    EXPECT_EQ(updater.error().kind(), TorvoError::Kind::kFieldNotFound);
  }
}

TEST(FragmentUpdaterTest, AFragmentWithoutDataFilesDoesNotOpen) {
  const auto ds = ids_table("memory:///updater_no_files");
  table::Fragment fragment = ds->manifest().fragments->front();
  fragment.files.clear();
  auto updater = FragmentUpdater::open(ds, fragment, {"v"}, std::nullopt);
  ASSERT_FALSE(updater.has_value());
  EXPECT_EQ(updater.error().kind(), TorvoError::Kind::kNotFound);
  EXPECT_EQ(updater.error().message(), "Fragment 0 does not contain any data");
}

TEST(FragmentUpdaterTest, OpeningAFragmentForNothingFails) {
  const auto ds = ids_table("memory:///open_nothing");
  const FileFragment fragment(ds, ds->manifest().fragments->front(), 0);
  auto nothing = fragment.open(Schema{}, FragmentOpenConfig{});
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().kind(), TorvoError::Kind::kNotFound);
  // A schema without fields displays as nothing; the text begins with a blank.
  EXPECT_EQ(nothing.error().message(), " No data files found for schema: , fragment_id=0");

  ReadOptions addresses;
  addresses.with_row_address = true;
  auto rows = fragment.read(nullptr, addresses);
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  Schema empty;
  auto only_addresses = fragment.read(&empty, addresses);
  ASSERT_TRUE(only_addresses.has_value()) << only_addresses.error().to_string();
  EXPECT_EQ(only_addresses->num_rows(), 3);
  Schema missing;
  auto absent = Field::try_from_arrow(arrow::Field("later", arrow::DataType::int64(), true));
  ASSERT_TRUE(absent.has_value());
  absent->id = 7;
  missing.fields.push_back(*absent);
  auto nulls = fragment.read(&missing, ReadOptions{});
  ASSERT_TRUE(nulls.has_value()) << nulls.error().to_string();
  EXPECT_EQ(nulls->num_rows(), 3);
  EXPECT_EQ(nulls->column(0)->null_count(), 3);
}

}  // namespace
}  // namespace torvo
