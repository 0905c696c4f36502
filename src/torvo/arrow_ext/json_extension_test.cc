/*
 * Exercises the JSON column conversions as round trips, on columns they must leave alone, on empty
 * and invalid input, and through the stream reader. json_text_field and batch_of build the inputs,
 * and the expected results are checked on the schema as well as on the values, since the two have
 * to change together.
 */
#include "torvo/arrow_ext/json_extension.h"

#include <gtest/gtest.h>

#include "platform/arrow/array.h"
#include "platform/jsonb/jsonb.h"

namespace torvo::arrow_ext {
namespace {

using arrow::DataType;
namespace a = arrow;

// The marker is written after the extra entries are taken over, so a caller's own extension name
// would be overwritten.
a::Field json_text_field(std::string name, DataType type = DataType::utf8(),
                         a::Metadata extra = {}) {
  extra["ARROW:extension:name"] = "arrow.json";
  return a::Field(std::move(name), std::move(type), true, std::move(extra));
}

// Calls value() on the result, so the fields and columns given must fit together.
a::RecordBatch batch_of(std::vector<a::Field> fields, std::vector<a::ArrayRef> columns,
                        a::Metadata meta = {}) {
  return a::RecordBatch::make(a::Schema::make(std::move(fields), std::move(meta)),
                              std::move(columns))
      .value();
}

TEST(JsonExtensionTest, EncodesTextColumnsAndDecodesThemBack) {
  // One object, one null and one array with a fraction, written with spaces that the decoded text
  // is expected to lose.
  auto text = a::StringArray::from({"{\"a\": 1}", std::nullopt, "[1, 2.5]"});
  auto plain = a::Int32Array::from({1, 2, 3});
  auto batch = batch_of({json_text_field("j", DataType::utf8(), {{"other", "x"}}),
                         a::Field("n", DataType::int32(), true)},
                        {text, plain}, {{"m", "1"}});
  auto encoded = encode_json_columns(batch);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().to_string();
  const a::Field& f = encoded->schema()->field(0);
  EXPECT_EQ(f.type(), DataType::large_binary());
  EXPECT_EQ(f.extension_name(), "torvo.json");
  // An unrelated metadata entry has to survive the change of the extension name.
  EXPECT_EQ(f.metadata().at("other"), "x");
  EXPECT_EQ(encoded->schema()->metadata(), (a::Metadata{{"m", "1"}}));
  EXPECT_EQ(encoded->column(1), plain);  // shared, not copied
  const auto& bin = encoded->column(0)->as<a::LargeBinaryArray>();
  EXPECT_TRUE(bin.is_null(1));
  // The length 15 is spelled out because the literal contains zero bytes, at which a view built
  // from the bare literal would end.
  EXPECT_EQ(bin.value(0),
            std::string_view("\x40\x00\x00\x01\x10\x00\x00\x01\x20\x00\x00\x02\x61\x50\x01", 15));

  auto decoded = decode_json_batch(*encoded).value();
  EXPECT_EQ(decoded.schema()->field(0).type(), DataType::utf8());
  EXPECT_EQ(decoded.schema()->field(0).extension_name(), "arrow.json");
  const auto& back = decoded.column(0)->as<a::StringArray>();
  EXPECT_EQ(back.value(0), "{\"a\":1}");
  EXPECT_TRUE(back.is_null(1));
  // The space after the comma is gone, while the integer and the fraction keep their forms.
  EXPECT_EQ(back.value(2), "[1,2.5]");
}

TEST(JsonExtensionTest, LeavesOtherColumnsAlone) {
  // One column has the right type but no extension name, the other has the name but Binary
  // storage. Neither qualifies, so the batch must come back as it was.
  auto s = a::StringArray::from({"x"});
  auto bin = a::BinaryArray::from({"x"});
  auto batch =
      batch_of({a::Field("s", DataType::utf8(), true),
                a::Field("b", DataType::binary(), true, {{"ARROW:extension:name", "arrow.json"}})},
               {s, bin});
  auto out = encode_json_columns(batch).value();
  EXPECT_EQ(out.schema(), batch.schema());
  EXPECT_EQ(out.column(0), s);
  EXPECT_TRUE(is_arrow_json_field(json_text_field("l", DataType::large_utf8())));
}

TEST(JsonExtensionTest, LargeUtf8AndEmptyBatches) {
  auto large = a::LargeStringArray::from({"true"});
  auto out = encode_json_columns(batch_of({json_text_field("j", DataType::large_utf8())}, {large}))
                 .value();
  EXPECT_EQ(out.schema()->field(0).type(), DataType::large_binary());
  // A column without rows still gets its new type and name, as the schema change depends on the
  // field and not on any value.
  auto empty =
      encode_json_columns(batch_of({json_text_field("j")}, {a::new_empty_array(DataType::utf8())}))
          .value();
  EXPECT_EQ(empty.num_rows(), 0);
  EXPECT_EQ(empty.schema()->field(0).extension_name(), "torvo.json");
}

TEST(JsonExtensionTest, InvalidTextRejectsTheBatch) {
  // The first text is cut off inside an object; the second is a complete value followed by another
  // one.
  for (const char* bad : {"{\"a\":", "1 2"}) {
    auto r =
        encode_json_columns(batch_of({json_text_field("j")}, {a::StringArray::from({"1", bad})}));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind(), a::ArrowErrorKind::kInvalidArgument);
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the parser's wording open.
    EXPECT_EQ(r.error().message().rfind("Failed to encode JSON: ", 0), 0u) << r.error().message();
  }
}

TEST(JsonExtensionTest, StreamAdapterDecodesEveryBatch) {
  auto encoded =
      encode_json_columns(batch_of({json_text_field("j")}, {a::StringArray::from({"[]"})})).value();
  // The same batch is queued twice, which shows that decoding goes on after the first batch.
  std::vector<a::RecordBatch> batches = {encoded, encoded};
  auto inner = std::make_unique<a::VectorRecordBatchReader>(encoded.schema(), batches);
  DecodeJsonColumnsReader reader(std::move(inner));
  // The schema is already the decoded one before anything has been read.
  EXPECT_EQ(reader.schema()->field(0).type(), DataType::utf8());
  int count = 0;
  // The loop ends on the empty optional; an error would make value() fail instead.
  while (auto b = reader.next().value()) {
    EXPECT_EQ(b->column(0)->as<a::StringArray>().value(0), "[]");
    ++count;
  }
  EXPECT_EQ(count, 2);
}

}  // namespace
}  // namespace torvo::arrow_ext
