#include "torvo/table/legacy_file.h"

#include <gtest/gtest.h>

#include "platform/arrow/json_array.h"
#include "torvo/file/legacy/writer.h"
#include "torvo/table/manifest_io.h"

namespace torvo::table {
namespace {

using arrow::DataType;

// A file written with its schema record in manifest form opens by itself: the schema, the
// dictionary values and the rows come back.
TEST(SelfDescribedLegacyFileTest, OpensWithItsOwnSchemaAndDictionaries) {
  auto store = io::ObjectStore::memory();
  auto path = io::ObjectPath::from_lenient("index/part.torvo");
  auto st = DataType::struct_({arrow::Field("k", DataType::uint32(), false)});
  arrow::Schema arrow_schema(
      {arrow::Field("code", DataType::dictionary(DataType::int16(), DataType::utf8()), false),
       arrow::Field("s", st, false)},
      {{"torvo:pq", "{}"}});
  auto schema = *Schema::try_from_arrow(arrow_schema);
  auto values = arrow::testing::json_array(DataType::utf8(), R"(["x", "yy", "zzz"])");
  auto codes = *arrow::DictionaryArray::make(
      arrow::testing::json_array(DataType::int16(), "[2, 0, 1, 1]"), values);
  auto s = arrow::testing::json_array(st, R"([{"k": 1}, {"k": 2}, {"k": 3}, {"k": 4}])");
  auto batch = *arrow::RecordBatch::make(arrow_schema, {codes, s});
  auto writer =
      file::legacy::LegacyFileWriter::create(*store, path, schema, {}, write_schema_manifest);
  ASSERT_TRUE(writer.has_value());
  std::vector<arrow::RecordBatch> batches{batch};
  ASSERT_TRUE(writer->write(batches).has_value());
  ASSERT_TRUE(writer->finish().has_value());

  TorvoCache cache = TorvoCache::with_capacity(1 << 20);
  auto reader = open_self_described(*store, path, &cache);
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  const Schema& got = (*reader)->schema();
  ASSERT_EQ(got.fields.size(), 2u);
  EXPECT_EQ(got.metadata.at("torvo:pq"), "{}");
  ASSERT_TRUE(got.fields[0].dictionary && got.fields[0].dictionary->values);
  EXPECT_TRUE(got.fields[0].dictionary->values->equals(*values));
  auto rows = (*reader)->read_range(0, 4, got);
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_TRUE(rows->column(0)->equals(*codes));
  EXPECT_TRUE(rows->column(1)->equals(*s));
}

}  // namespace
}  // namespace torvo::table
