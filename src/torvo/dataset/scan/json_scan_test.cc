// JSON columns on the dataset's read paths: written as Arrow JSON text, stored as binary JSON,
// and handed to readers as the same text; the engine's own rewrites keep the stored form.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/compute/concat.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/take/random_blocks.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/dataset/write/update.h"
#include "torvo/sql/query_error.h"

namespace torvo::scan {
namespace {

using Texts = std::vector<std::optional<std::string>>;

const arrow::Metadata kTextJson = {{"ARROW:extension:name", "arrow.json"}, {"note", "kept"}};

const auto& kDocuments = testing::json_documents();
const auto kRows = static_cast<int64_t>(kDocuments.written.size());

// id, doc (JSON text) and raw: plain binary without JSON metadata, whose bytes happen to be a
// binary JSON value and must not be read as one.
arrow::SchemaRef text_schema() {
  return arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                              arrow::Field("doc", arrow::DataType::utf8(), true, kTextJson),
                              arrow::Field("raw", arrow::DataType::large_binary(), true)});
}

const std::string_view kRawBytes("\x40\x00\x00\x00", 4);  // the binary JSON of {}

arrow::RecordBatch text_batch() {
  std::vector<int64_t> ids;
  std::vector<std::optional<std::string_view>> docs;
  std::vector<std::optional<std::string_view>> raw;
  for (int64_t i = 0; i < kRows; ++i) {
    ids.push_back(i);
    docs.push_back(kDocuments.written[static_cast<size_t>(i)]);
    raw.push_back(i % 2 == 0 ? std::optional(kRawBytes) : std::nullopt);
  }
  return *arrow::RecordBatch::make(
      text_schema(), {arrow::Int64Array::from_values(ids), arrow::StringArray::from(docs),
                      arrow::LargeBinaryArray::from(raw)});
}

Texts read_texts() { return kDocuments.read; }

Result<arrow::RecordBatch> collect(Result<query::exec::SendableRecordBatchStream> stream) {
  if (!stream) return fail(std::move(stream).error());
  auto batches = query::exec::collect_stream(**stream);
  if (!batches) return fail(sql::from_query_error(batches.error()));
  return arrow::compute::concat_batches((*stream)->schema(), *batches);
}

// A table of the documents in fragments of three rows, written through the public insert.
std::shared_ptr<Dataset> json_table(const std::string& name) {
  WriteParams params;
  params.max_rows_per_file = 3;
  auto ds = InsertBuilder("memory:///" + name)
                .with_params(params)
                .insert_reader(std::make_unique<arrow::VectorRecordBatchReader>(
                    text_schema(), std::vector<arrow::RecordBatch>{text_batch()}));
  EXPECT_TRUE(ds.has_value()) << ds.error().to_string();
  return ds ? *ds : nullptr;
}

// Every read path a reader takes hands out the documents as the text written, the field as
// Arrow JSON with its other metadata, and leaves plain binary alone.
TEST(JsonScanTest, StoredJsonIsReadBackAsTextByScansAndTakes) {
  auto ds = json_table("json_reads");
  ASSERT_TRUE(ds);
  ScanRequest filtered;
  filtered.columns = {"doc", "raw", "id"};
  filtered.filter = "id >= 0";
  ScanRequest small_batches;
  small_batches.batch_size = 2;
  struct Case {
    const char* name;
    std::function<Result<arrow::RecordBatch>()> read;
    bool in_order;  // random blocks come in any order
  };
  const Case cases[] = {
      {"scan_all", [&] { return scan_all(ds, {}); }, true},
      {"filtered and projected scan", [&] { return scan_all(ds, filtered); }, true},
      {"scan stream of small batches", [&] { return collect(scan_stream(ds, small_batches)); },
       true},
      {"random blocks",
       [&] { return collect(take::scan_random_blocks(ds, "doc", kRows, kRows, 4096)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto batch = c.read();
    ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
    ASSERT_EQ(batch->num_rows(), kRows);
    const auto* doc = batch->schema()->find_field("doc");
    ASSERT_NE(doc, nullptr);
    ASSERT_EQ(doc->to_string(),
              arrow::Field("doc", arrow::DataType::utf8(), true, kTextJson).to_string());
    Texts texts = testing::string_values<arrow::StringArray>(*batch->column_by_name("doc"));
    Texts expected = read_texts();
    if (!c.in_order) {
      std::ranges::sort(texts);
      std::ranges::sort(expected);
    }
    EXPECT_EQ(texts, expected);
    if (auto raw = batch->column_by_name("raw")) {
      ASSERT_EQ(batch->schema()->find_field("raw")->to_string(),
                arrow::Field("raw", arrow::DataType::large_binary(), true).to_string());
      Texts bytes = testing::string_values<arrow::LargeBinaryArray>(*raw);
      for (int64_t i = 0; i < kRows; ++i) {
        EXPECT_EQ(bytes[static_cast<size_t>(i)],
                  i % 2 == 0 ? std::optional(std::string(kRawBytes)) : std::nullopt);
      }
    }
  }
}

// The engine's own rewrites read the stored form and write it back: after an update of another
// column the documents are still stored as the same binary JSON, and still read as text.
TEST(JsonScanTest, RewritesKeepTheStoredForm) {
  auto ds = json_table("json_rewrites");
  ASSERT_TRUE(ds);
  ScanRequest docs;
  docs.columns = {"doc"};
  auto before = collect(stored_scan_stream(ds, docs));
  ASSERT_TRUE(before.has_value()) << before.error().to_string();
  EXPECT_EQ(before->schema()->field(0).type().id(), arrow::TypeId::kLargeBinary);
  EXPECT_EQ(before->schema()->field(0).extension_name(),
            std::optional<std::string_view>("torvo.json"));

  auto plan = plan_update(*ds, "id % 2 = 0", {{"raw", "NULL"}});
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  auto updated = update_rows(ds, std::move(*plan));
  ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
  ScanRequest by_id;
  by_id.columns = {"doc"};
  by_id.ordering = {OrderingEntry{.column = "id", .ascending = true, .nulls_first = true}};
  auto after = collect(stored_scan_stream(updated->new_dataset, by_id));
  ASSERT_TRUE(after.has_value()) << after.error().to_string();
  EXPECT_EQ(after->schema()->field(0).to_string(), before->schema()->field(0).to_string());
  EXPECT_TRUE(after->column(0)->equals(*before->column(0)));

  auto read = scan_all(updated->new_dataset, by_id);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  ASSERT_EQ(read->schema()->field(0).type().id(), arrow::TypeId::kUtf8);
  EXPECT_EQ(testing::string_values<arrow::StringArray>(*read->column(0)), read_texts());
}

}  // namespace
}  // namespace torvo::scan
