// JSON columns through the database layer: written as Arrow JSON text ("arrow.json" Utf8), kept
// as binary JSON, and read back as the same text.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/compute/concat.h"
#include "torvo/arrow_ext/json_extension.h"
#include "torvodb/connection.h"
#include "torvodb/scannable.h"
#include "torvodb/table.h"
#include "torvodb/test_util.h"

namespace torvodb {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::optional<std::string>>;

const arrow::Metadata kArrowJson = {{"ARROW:extension:name", "arrow.json"}};

// Each document as written and as it reads back: a null row, empty documents, and a value of
// each kind. The binary form keeps object members sorted by key, and an empty text is the
// JSON null.
struct Document {
  std::optional<std::string> written;
  std::optional<std::string> read;
};
const std::vector<Document> kDocuments = {
    {R"({"b":[true,null],"a":{"c":1.5}})", R"({"a":{"c":1.5},"b":[true,null]})"},
    {std::nullopt, std::nullopt},
    {"{}", "{}"},
    {"[]", "[]"},
    {R"("")", R"("")"},
    {"", "null"},
    {R"("text")", R"("text")"},
    {"-7", "-7"},
};

std::vector<std::optional<std::string_view>> written_texts() {
  std::vector<std::optional<std::string_view>> out;
  for (const auto& d : kDocuments) out.push_back(d.written);
  return out;
}
Texts read_texts() {
  Texts out;
  for (const auto& d : kDocuments) out.push_back(d.read);
  return out;
}

arrow::SchemaRef text_schema() {
  return arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                              arrow::Field("doc", arrow::DataType::utf8(), true, kArrowJson)});
}

// The documents as JSON text, ids from `first`.
arrow::RecordBatch text_batch(int64_t first) {
  std::vector<int64_t> ids;
  for (size_t i = 0; i < kDocuments.size(); ++i) ids.push_back(first + static_cast<int64_t>(i));
  return *arrow::RecordBatch::make(
      text_schema(), {arrow::Int64Array::from_values(ids), arrow::StringArray::from(written_texts())});
}

std::shared_ptr<const RecordBatchSource> source(std::vector<arrow::RecordBatch> batches) {
  return std::make_shared<BatchListSource>(std::move(batches));
}

// The values of a Utf8 column.
Texts texts_of(const arrow::Array& column) {
  Texts out;
  const auto& strings = column.as<arrow::StringArray>();
  for (int64_t i = 0; i < strings.length(); ++i) {
    if (strings.is_null(i)) {
      out.emplace_back();
    } else {
      out.emplace_back(std::string(strings.value(i)));
    }
  }
  return out;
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

}  // namespace
}  // namespace torvodb
