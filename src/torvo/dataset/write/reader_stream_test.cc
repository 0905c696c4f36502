/*
 * Checks reader_into_stream against readers whose items are fixed in advance, and an insert fed by
 * a reader from end to end. ScriptedReader hands out a queue of batches and errors, the adapter
 * reads the first of them while it builds its schema, and drain turns what the stream then yields
 * into short strings to compare. Whether an error fails the call or comes out of the stream
 * depends on its place in that queue.
 */
#include "torvo/dataset/write/reader_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "platform/arrow/array.h"
#include "torvo/arrow_ext/json_extension.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write/insert.h"

namespace torvo {
namespace {

using ::testing::HasSubstr;

// Yields its items in order (batches or errors), then the end.
class ScriptedReader final : public arrow::RecordBatchReader {
 public:
  ScriptedReader(arrow::SchemaRef schema, std::deque<arrow::Result<arrow::RecordBatch>> items)
      : schema_(std::move(schema)), items_(std::move(items)) {}
  arrow::SchemaRef schema() const override { return schema_; }
  arrow::Result<std::optional<arrow::RecordBatch>> next() override {
    if (items_.empty()) return std::nullopt;
    // The item is moved out before pop_front destroys its slot. An error is popped like a batch,
    // so the next read goes on to what follows it.
    auto item = std::move(items_.front());
    items_.pop_front();
    if (!item) return fail(std::move(item).error());
    return std::optional<arrow::RecordBatch>(std::move(*item));
  }

 private:
  arrow::SchemaRef schema_;
  std::deque<arrow::Result<arrow::RecordBatch>> items_;
};

arrow::ArrowError read_error() { return arrow::ArrowError::io("disk went away"); }

// Everything the stream yields: the ids of each batch, "error" for an error item.
std::vector<std::string> drain(query::exec::RecordBatchStream& stream) {
  std::vector<std::string> out;
  // An error does not end the loop, since items may follow it; the bound of 20 reads stops a
  // stream that keeps failing or never ends.
  for (int guard = 0; guard < 20; ++guard) {
    auto item = stream.next();
    if (!item) {
      out.push_back("error");
      continue;
    }
    if (!*item) break;
    const auto& ids = (*item)->column(0)->as<arrow::Int64Array>();
    // First id, then row count: a batch with ids 2, 3, 4 becomes "2+3". Reading value(0) needs at
    // least one row.
    out.push_back(std::to_string(ids.value(0)) + "+" + std::to_string(ids.length()));
  }
  return out;
}

TEST(ReaderIntoStreamTest, YieldsTheReadersItemsInOrder) {
  struct Case {
    const char* name;
    std::vector<int64_t> sizes;
    bool second_fails;
    std::vector<std::string> expected;
  };
  // Ids run on across batches, so sizes 2, 3, 1 start at ids 0, 2 and 5. Losing, repeating or
  // reordering the peeked batch would change these strings.
  const std::vector<Case> cases = {
      {"no batches", {}, false, {}},
      {"several batches", {2, 3, 1}, false, {"0+2", "2+3", "5+1"}},
      {"a later read fails", {2}, true, {"0+2", "error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<arrow::Result<arrow::RecordBatch>> items;
    for (auto& b : testing::mixed_batches(c.sizes)) items.emplace_back(std::move(b));
    if (c.second_fails) items.emplace_back(fail(read_error()));
    auto schema = testing::mixed_schema();
    auto in = reader_into_stream(std::make_unique<ScriptedReader>(schema, std::move(items)));
    ASSERT_TRUE(in.has_value()) << in.error().to_string();
    // Holds for the case without batches too, where the reader's schema is the only source of
    // fields.
    EXPECT_EQ(in->schema.fields.size(), 4u);
    EXPECT_EQ(in->stream->schema(), schema);
    EXPECT_EQ(drain(*in->stream), c.expected);
  }
}

// The same error that is a stream item when second in the queue fails the call itself when first,
// so no stream is handed back.
TEST(ReaderIntoStreamTest, FirstReadErrorsFailTheAdapter) {
  std::deque<arrow::Result<arrow::RecordBatch>> items;
  items.emplace_back(fail(read_error()));
  auto in = reader_into_stream(
      std::make_unique<ScriptedReader>(testing::mixed_schema(), std::move(items)));
  ASSERT_FALSE(in.has_value());
  EXPECT_THAT(in.error().to_string(), HasSubstr("disk went away"));
}

TEST(ReaderIntoStreamTest, DictionariesComeFromTheFirstBatch) {
  auto type = arrow::DataType::dictionary(arrow::DataType::int32(), arrow::DataType::utf8());
  auto schema = arrow::Schema::make({arrow::Field("tag", type, true)});
  auto batch_with = [&](std::vector<std::string> words) {
    std::vector<std::optional<int32_t>> keys;
    // Keys count up from 0, so row i points at words[i] and the dictionary is exactly the words
    // given.
    for (size_t i = 0; i < words.size(); ++i) keys.push_back(static_cast<int32_t>(i));
    auto dict = arrow::DictionaryArray::make(arrow::Int32Array::from(keys),
                                             arrow::StringArray::from_values(words));
    // gtest's ASSERT macros need a function returning void, so this lambda uses EXPECT.
    EXPECT_TRUE(dict.has_value());
    return arrow::RecordBatch::make_unchecked(schema, {*dict}, static_cast<int64_t>(words.size()));
  };
  std::deque<arrow::Result<arrow::RecordBatch>> items;
  items.emplace_back(batch_with({"a", "b"}));
  // A different, longer dictionary: the comparison with a, b below would fail if a later batch
  // replaced or extended the first one's.
  items.emplace_back(batch_with({"c", "d", "e"}));
  auto in = reader_into_stream(std::make_unique<ScriptedReader>(schema, std::move(items)));
  ASSERT_TRUE(in.has_value()) << in.error().to_string();
  const auto& dictionary = in->schema.fields[0].dictionary;
  ASSERT_TRUE(dictionary.has_value());
  ASSERT_TRUE(dictionary->values);
  EXPECT_TRUE(dictionary->values->equals(*arrow::StringArray::from({"a", "b"})));

  // Without a batch there is nothing to take them from.
  auto empty = reader_into_stream(
      std::make_unique<ScriptedReader>(schema, std::deque<arrow::Result<arrow::RecordBatch>>{}));
  ASSERT_TRUE(empty.has_value());
  // Either shape is accepted: no dictionary at all, or one whose values are unset.
  ASSERT_TRUE(!empty->schema.fields[0].dictionary || !empty->schema.fields[0].dictionary->values);
}

TEST(ReaderIntoStreamTest, AFieldMissingFromTheFirstBatchIsASchemaError) {
  auto declared = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                                       arrow::Field("x", arrow::DataType::int64(), true)});
  auto actual = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false)});
  std::deque<arrow::Result<arrow::RecordBatch>> items;
  // The batch agrees with its own one-column schema; only the schema the reader declares names x,
  // so the mismatch shows when the two are brought together.
  items.emplace_back(
      arrow::RecordBatch::make_unchecked(actual, {arrow::Int64Array::from({1, 2})}, 2));
  auto in = reader_into_stream(std::make_unique<ScriptedReader>(declared, std::move(items)));
  ASSERT_FALSE(in.has_value());
  EXPECT_EQ(in.error().kind(), TorvoErrorKind::kSchema);
  EXPECT_THAT(in.error().to_string(), HasSubstr("column 'x' does not exist in the record batch"));
}

// A reader of Arrow JSON text makes a table whose documents are stored as binary JSON and
// render back to the text, the first batch's as well as a later one's.
TEST(ReaderIntoStreamTest, JsonTextColumnsAreInsertedThroughAReader) {
  // The extension name in the metadata marks this utf8 column as JSON. The insert changes the type
  // and that name, while the unrelated note entry must survive.
  auto schema = arrow::Schema::make(
      {arrow::Field("id", arrow::DataType::int64(), false),
       arrow::Field("doc", arrow::DataType::utf8(), true,
                    {{"ARROW:extension:name", "arrow.json"}, {"note", "kept"}})});
  auto batch = [&](std::vector<int64_t> ids, std::vector<std::optional<std::string_view>> docs) {
    return *arrow::RecordBatch::make(
        schema, {arrow::Int64Array::from_values(ids), arrow::StringArray::from(docs)});
  };
  std::vector<arrow::RecordBatch> batches = {
      batch({0, 1, 2}, {R"({"a":[1,2]})", std::nullopt, "{}"}),
      batch({3, 4}, {"[]", R"("x")"}),
  };
  auto ds = InsertBuilder("memory:///json_reader")
                .insert_reader(std::make_unique<arrow::VectorRecordBatchReader>(schema, batches));
  ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
  auto stored = (*ds)->read_all({"id", "doc"});
  ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
  const arrow::Field& doc = stored->schema()->field(1);
  EXPECT_EQ(doc.type().id(), arrow::TypeId::kLargeBinary);
  EXPECT_EQ(doc.extension_name(), std::optional<std::string_view>("torvo.json"));
  EXPECT_EQ(doc.metadata().at("note"), "kept");
  auto text = arrow_ext::decode_json_batch(*stored);
  ASSERT_TRUE(text.has_value()) << text.error().to_string();
  // The batches of 3 and 2 rows come back as one batch of 5, and the null document in row 1 must
  // stay null.
  EXPECT_TRUE(text->column(0)->equals(*arrow::Int64Array::from({0, 1, 2, 3, 4})));
  EXPECT_TRUE(text->column(1)->equals(
      *arrow::StringArray::from({R"({"a":[1,2]})", std::nullopt, "{}", "[]", R"("x")"})));
}

}  // namespace
}  // namespace torvo
