// JSON columns through the database layer: written as Arrow JSON text ("arrow.json" Utf8), kept
// as binary JSON, and read back as the same text.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/compute/concat.h"
#include "torvo/arrow_ext/json_extension.h"
#include "torvo/dataset/test_util.h"
#include "torvo/namespace/namespace.h"
#include "torvo/namespace/test_util.h"
#include "torvodb/connection.h"
#include "torvodb/scannable.h"
#include "torvodb/table.h"
#include "torvodb/test_util.h"

namespace torvodb {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::optional<std::string>>;

const arrow::Metadata kArrowJson = {{"ARROW:extension:name", "arrow.json"}};

const auto& kDocuments = torvo::testing::json_documents();
Texts read_texts() { return kDocuments.read; }

arrow::ArrayRef vectors(const std::vector<float>& values) {
  return *arrow::FixedSizeListArray::make(arrow::Field("item", arrow::DataType::float32(), true), 2,
                                          arrow::Float32Array::from_values(values));
}

// id, doc (JSON text) and vec = (id, 0).
arrow::RecordBatch text_batch(int64_t first) {
  std::vector<int64_t> ids;
  std::vector<float> points;
  for (size_t i = 0; i < kDocuments.written.size(); ++i) {
    ids.push_back(first + static_cast<int64_t>(i));
    points.push_back(static_cast<float>(ids.back()));
    points.push_back(0.0f);
  }
  auto vec = vectors(points);
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                                     arrow::Field("doc", arrow::DataType::utf8(), true, kArrowJson),
                                     arrow::Field("vec", vec->type(), true)});
  return *arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(ids),
                                            arrow::StringArray::from(kDocuments.written), vec});
}

std::shared_ptr<const RecordBatchSource> source(std::vector<arrow::RecordBatch> batches) {
  return std::make_shared<BatchListSource>(std::move(batches));
}

// The values of a Utf8 column.
Texts texts_of(const arrow::Array& column) {
  return torvo::testing::string_values<arrow::StringArray>(column);
}

// The stored documents of the table's current version, rendered back to text.
Texts stored_documents(const NativeTable& table) {
  auto ds = table.dataset().get();
  if (!ds) {
    ADD_FAILURE() << ds.error().to_string();
    return {};
  }
  auto stored = (*ds)->read_all({"doc"});
  if (!stored) {
    ADD_FAILURE() << stored.error().to_string();
    return {};
  }
  EXPECT_EQ(stored->schema()->field(0).type().id(), arrow::TypeId::kLargeBinary);
  auto text = torvo::arrow_ext::decode_json_batch(*stored);
  if (!text) {
    ADD_FAILURE() << text.error().to_string();
    return {};
  }
  return texts_of(*text->column(0));
}

Texts repeated(const Texts& texts, int times) {
  Texts out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), texts.begin(), texts.end());
  return out;
}

class JsonColumnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::fresh_test_dir("torvodb_json");
    db = testing::connect_to(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir;
  std::shared_ptr<ListingDatabase> db;
};

// A table made from JSON text, and a table overwritten with JSON text (an add that writes its
// input as given): either way the documents are stored as binary JSON and render back to the
// text written, the first batch's as well as a later one's.
TEST_F(JsonColumnTest, TextDocumentsAreStoredByCreateAndOverwrite) {
  auto created = testing::create_from(*db, "created", {text_batch(0), text_batch(100)});
  ASSERT_TRUE(created);
  EXPECT_EQ(stored_documents(*created), repeated(read_texts(), 2));

  auto stored = torvo::arrow_ext::encode_json_columns(text_batch(0));
  ASSERT_TRUE(stored) << stored.error().to_string();
  auto overwritten = testing::create_from(*db, "overwritten", {*stored});
  ASSERT_TRUE(overwritten);
  AddRequest add;
  add.mode = AddRequest::Mode::kOverwrite;
  add.data = source({text_batch(100), text_batch(200)});
  auto outcome = overwritten->add(std::move(add));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(stored_documents(*overwritten), repeated(read_texts(), 2));
}

// Every query result, plain, filtered, sliced into small batches or a vector search, hands
// out the documents as the text written, the field marked as Arrow JSON; the table keeps them
// as binary JSON.
TEST_F(JsonColumnTest, QueriesHandOutJsonText) {
  auto table = testing::create_from(*db, "t", {text_batch(0)});
  ASSERT_TRUE(table);
  const Texts all = read_texts();
  struct Case {
    const char* name;
    TableQuery query;
    QueryRunOptions options;
    Texts expected;
  };
  std::vector<Case> cases;
  cases.push_back({"every row", {}, {}, all});
  {
    TableQuery q;
    q.selection.value = ColumnSelection::Columns{"doc", "id"};
    q.filter = TableFilter::sql("id >= 1");
    q.limit = 4;
    cases.push_back(
        {"filtered columns with a limit", q, {}, Texts(all.begin() + 1, all.begin() + 5)});
  }
  {
    QueryRunOptions small;
    small.max_batch_rows = 2;
    small.timeout = std::chrono::seconds(60);
    cases.push_back({"small batches under a timeout", {}, small, all});
  }
  {
    TableQuery q;
    q.nearest = VectorSearch{"vec", {arrow::Float32Array::from({0.0f, 0.0f})}};
    q.limit = 3;  // ids 0, 1, 2 by distance
    cases.push_back({"vector search", q, {}, Texts(all.begin(), all.begin() + 3)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = table->query(c.query, c.options);
    ASSERT_TRUE(stream) << stream.error().to_string();
    const arrow::Field* field = (*stream)->schema()->find_field("doc");
    ASSERT_NE(field, nullptr);
    ASSERT_EQ(field->to_string(),
              arrow::Field("doc", arrow::DataType::utf8(), true, kArrowJson).to_string());
    Texts texts;
    while (true) {
      auto item = (*stream)->next();
      ASSERT_TRUE(item) << item.error().to_string();
      if (!*item) break;
      ASSERT_EQ((*item)->schema()->find_field("doc")->to_string(), field->to_string());
      Texts part = texts_of(*(*item)->column_by_name("doc"));
      texts.insert(texts.end(), part.begin(), part.end());
    }
    EXPECT_EQ(texts, c.expected);
  }
  EXPECT_EQ(stored_documents(*table), all);
}

// Answers every server-side query with the same IPC bytes.
class FixedAnswerNamespace final : public torvo::ns::Namespace {
 public:
  explicit FixedAnswerNamespace(std::vector<uint8_t> answer) : answer_(std::move(answer)) {}
  std::string id_string() const override { return "FixedAnswerNamespace"; }
  torvo::Result<std::vector<uint8_t>> query_table(torvo::ns::QueryTableRequest) const override {
    return answer_;
  }

 private:
  std::vector<uint8_t> answer_;
};

// A query answered by the table's namespace comes back as JSON text too, when the answer holds
// the stored form.
TEST_F(JsonColumnTest, ServerSideAnswersHandOutJsonText) {
  auto stored = torvo::arrow_ext::encode_json_columns(text_batch(0));
  ASSERT_TRUE(stored) << stored.error().to_string();
  TableCreationRequest create;
  create.name = "served";
  create.data = source({text_batch(0)});
  create.namespace_client = std::make_shared<FixedAnswerNamespace>(
      torvo::ns::testing::ipc_bytes({*stored}, stored->schema()));
  auto table = db->create_table(std::move(create));
  ASSERT_TRUE(table) << table.error().to_string();
  (*table)->set_server_side_query_enabled(true);
  auto stream = (*table)->query(TableQuery{}, {});
  ASSERT_TRUE(stream) << stream.error().to_string();
  auto batches = query::exec::collect_stream(**stream);
  ASSERT_TRUE(batches) << batches.error().to_string();
  ASSERT_EQ(batches->size(), 1u);
  const auto& batch = batches->front();
  ASSERT_EQ(batch.schema()->field(1).to_string(),
            arrow::Field("doc", arrow::DataType::utf8(), true, kArrowJson).to_string());
  EXPECT_EQ(texts_of(*batch.column(1)), read_texts());
}

}  // namespace
}  // namespace torvodb
