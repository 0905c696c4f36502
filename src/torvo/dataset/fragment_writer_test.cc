/*
 * Checks the data file names made by new_uuid_string() and the files that open_fragment_writer()
 * produces. Each writer test opens a file in a fresh in-memory store, writes to it, finishes it
 * and compares the returned DataFile record with what was written. The first writer test also
 * checks the record against the stored object and reads the rows back. Together they cover the
 * current format, the legacy format, and blob columns, whose handling depends on the file version.
 */
#include "torvo/dataset/fragment_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "platform/arrow/builder.h"
#include "torvo/dataset/test_util.h"

namespace torvo {
namespace {

using encoding::TorvoFileVersion;
using ::testing::ElementsAre;

// A uuid has 16 bytes. The first 3 are spelled as 24 binary digits and the other 13 as 26 hex
// digits, which makes 50 characters. Byte 6 therefore starts at 24 + (6 - 3) * 2 = 30 and byte 8
// at 24 + (8 - 3) * 2 = 34; the first hex digit of each carries the version and the variant.
TEST(NewUuidStringTest, BinaryThenHexOfAVersion4Uuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = new_uuid_string();
    ASSERT_EQ(id.size(), 50u);
    EXPECT_EQ(id.substr(0, 24).find_first_not_of("01"), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 24), std::string::npos) << id;
    EXPECT_EQ(id[24 + 6], '4') << "version nibble: " << id;
    EXPECT_NE(std::string("89ab").find(id[24 + 10]), std::string::npos) << "variant: " << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(OpenFragmentWriterTest, PlacesNamesAndDescribesTheFile) {
  struct Case {
    TorvoFileVersion version;
    bool use_data_dir;
    std::optional<uint32_t> base_id;
    const char* dir;
  };
  // Both versions are expected to be recorded as 2.0. The second case also turns the data
  // directory off and sets a base id, so its file must lie directly under root and its record must
  // carry that id.
  const Case cases[] = {
      {TorvoFileVersion::kV2_0, true, std::nullopt, "root/data/"},
      {TorvoFileVersion::kStable, false, 3, "root/"},
  };
  for (const auto& c : cases) {
    auto store = io::ObjectStore::memory();
    auto schema = *Schema::try_from_arrow(*testing::mixed_schema());
    auto writer = open_fragment_writer(store, schema, io::ObjectPath::from_lenient("root"),
                                       c.version, c.use_data_dir, c.base_id);
    ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
    auto batches = testing::mixed_batches({5, 7});
    ASSERT_TRUE((*writer)->write_batches(batches).has_value());
    // Taken before finish(), which may still add to the file, so it is only a lower bound for the
    // final size checked below.
    auto before = (*writer)->position();
    ASSERT_TRUE(before.has_value());
    auto done = (*writer)->finish();
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    EXPECT_EQ(done->num_rows, 12u);
    const table::DataFile& file = done->data_file;
    EXPECT_EQ(file.base_id, c.base_id);
    EXPECT_EQ(file.file_major_version, 2u);
    EXPECT_EQ(file.file_minor_version, 0u);
    EXPECT_THAT(file.fields, ElementsAre(0, 1, 2, 3, 4));
    EXPECT_THAT(file.column_indices, ElementsAre(0, 1, 2, 3, 4));
    const std::string path = c.dir + file.path;
    // The store starts empty, so this also shows that writing left no object besides the data
    // file.
    EXPECT_THAT(testing::list_objects(*store), ElementsAre(path));
    auto size = store->size(io::ObjectPath::from_lenient(path));
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(file.file_size(), *size);
    EXPECT_GE(*size, *before);
    auto back = testing::read_data_file(store, io::ObjectPath::from_lenient(path));
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_TRUE(back->equals(testing::concat(batches)));
  }
}

// A legacy file's record lists every field id, nested ones included, in ascending order
// whatever the schema's order, and no column indices.
TEST(OpenFragmentWriterTest, LegacyRecordsListTheFieldIdsInOrder) {
  const arrow::DataType pair =
      arrow::DataType::struct_({arrow::Field("x", arrow::DataType::int32(), false),
                                arrow::Field("y", arrow::DataType::int32(), false)});
  auto arrow_schema = arrow::Schema::make(
      {arrow::Field("a", arrow::DataType::int32(), false), arrow::Field("s", pair, false)});
  auto schema = *Schema::try_from_arrow(*arrow_schema);
  // In pre-order these ids read 5, 2, 4, 1, so the ascending list expected below can only come
  // from sorting, not from the schema's own order.
  schema.fields[0].id = 5;
  schema.fields[1].id = 2;
  schema.fields[1].children[0].id = 4;
  schema.fields[1].children[1].id = 1;
  auto store = io::ObjectStore::memory();
  auto writer = open_fragment_writer(store, schema, io::ObjectPath::from_lenient("root"),
                                     TorvoFileVersion::kLegacy, true, std::nullopt);
  ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
  arrow::Int32Builder a, x, y;
  a.append(1);
  x.append(2);
  y.append(3);
  auto s = arrow::StructArray::make(pair.fields(), {*x.finish(), *y.finish()});
  ASSERT_TRUE(s.has_value());
  auto batch = arrow::RecordBatch::make(arrow_schema, {*a.finish(), *s});
  ASSERT_TRUE(batch.has_value());
  ASSERT_TRUE((*writer)->write_batches(std::vector<arrow::RecordBatch>{*batch}).has_value());
  auto done = (*writer)->finish();
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_THAT(done->data_file.fields, ElementsAre(1, 2, 4, 5));
  EXPECT_TRUE(done->data_file.column_indices.empty());
  // The legacy format is recorded as version 0.2.
  EXPECT_EQ(done->data_file.file_major_version, 0u);
  EXPECT_EQ(done->data_file.file_minor_version, 2u);
}

// Blob v2 columns are rewritten only by writers of 2.2 and later: a 2.1 file cannot hold the
// user's blob struct and says so when it is opened; a 2.2 file stores it.
TEST(OpenFragmentWriterTest, BlobV2ColumnsNeedA22File) {
  arrow::LargeBinaryBuilder data;
  // Eight bytes with a null uri: far below the size at which a value moves to a blob file of its
  // own, so it stays in the data file.
  data.append("spectrum");
  arrow::StringBuilder uri;
  uri.append_null();
  auto blob =
      *arrow::StructArray::make({arrow::Field("data", arrow::DataType::large_binary(), true),
                                 arrow::Field("uri", arrow::DataType::utf8(), true)},
                                {*data.finish(), *uri.finish()});
  auto arrow_schema = arrow::Schema::make({arrow::Field(
      "b", blob->type(), true, arrow::Metadata{{"ARROW:extension:name", "torvo.blob.v2"}})});
  auto batch = *arrow::RecordBatch::make(arrow_schema, {blob});
  auto schema = *Schema::try_from_arrow(*arrow_schema);
  for (TorvoFileVersion version : {TorvoFileVersion::kV2_1, TorvoFileVersion::kV2_2}) {
    // A new store for each version, so that the object count at the end covers this file alone.
    auto store = io::ObjectStore::memory();
    auto writer = open_fragment_writer(store, schema, io::ObjectPath::from_lenient("root"), version,
                                       true, std::nullopt);
    if (version == TorvoFileVersion::kV2_1) {
      ASSERT_FALSE(writer.has_value());
      EXPECT_THAT(writer.error().to_string(),
                  ::testing::HasSubstr("Blob v2 struct input requires file version >= 2.2"));
      continue;
    }
    ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
    auto written = (*writer)->write_batches(std::span(&batch, 1));
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
    auto done = (*writer)->finish();
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    EXPECT_EQ(done->num_rows, 1u);
    EXPECT_EQ(testing::list_objects(*store).size(), 1u) << "an inline value needs no blob file";
  }
}

}  // namespace
}  // namespace torvo
