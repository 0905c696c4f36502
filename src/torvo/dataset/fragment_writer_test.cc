#include "torvo/dataset/fragment_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "torvo/dataset/test_util.h"

namespace torvo {
namespace {

using encoding::TorvoFileVersion;
using ::testing::ElementsAre;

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
    ASSERT_TRUE((*writer)->write(batches).has_value());
    auto before = (*writer)->tell();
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

TEST(OpenFragmentWriterTest, RefusesWhatCannotBeWrittenYetBeforeCreatingAFile) {
  auto blob_schema = *Schema::try_from_arrow(*arrow::Schema::make(
      {arrow::Field("b", arrow::DataType::large_binary(), true,
                    arrow::Metadata{{"ARROW:extension:name", "torvo.blob.v2"}})}));
  struct Case {
    const Schema* schema;
    TorvoFileVersion version;
  };
  const Case cases[] = {{&blob_schema, TorvoFileVersion::kV2_2}};
  for (const auto& c : cases) {
    auto store = io::ObjectStore::memory();
    auto writer = open_fragment_writer(store, *c.schema, io::ObjectPath::from_lenient("root"),
                                       c.version, true, std::nullopt);
    ASSERT_FALSE(writer.has_value());
    EXPECT_EQ(writer.error().kind(), TorvoErrorKind::kNotSupported);
    EXPECT_TRUE(testing::list_objects(*store).empty());
  }
}

}  // namespace
}  // namespace torvo
