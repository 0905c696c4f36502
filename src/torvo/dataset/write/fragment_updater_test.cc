#include "torvo/dataset/write/fragment_updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "torvo/arrow_ext/json_extension.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/write/insert.h"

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

}  // namespace
}  // namespace torvo
