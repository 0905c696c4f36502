#include "torvo/dataset/open_data_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write_fragments.h"
#include "torvo/file/reading.h"

namespace torvo {
namespace {

using ::testing::HasSubstr;
using testing::mixed_batches;
using testing::mixed_schema;

// A dataset of one fragment written from `rows` rows of the mixed schema.
struct OneFileDataset {
  DatasetFiles files;
  table::DataFile data_file;
  std::vector<arrow::RecordBatch> input;
};

OneFileDataset one_file_dataset(int64_t rows = 30) {
  auto schema = *Schema::try_from_arrow(*mixed_schema());
  OneFileDataset out{
      DatasetFiles{.schema = std::make_shared<const Schema>(schema),
                   .object_store = io::ObjectStore::memory(),
                   .base_dir = io::ObjectPath::from_lenient("tbl"),
                   .metadata_cache = TorvoCache::with_capacity(1 << 20).with_key_prefix("ds"),
                   .reader_options = std::nullopt,
                   .base_paths = {},
                   .registry = nullptr,
                   .store_params = std::nullopt},
      {},
      mixed_batches({rows})};
  auto written = write_fragments_internal(nullptr, out.files.object_store, out.files.base_dir,
                                          schema, testing::stream_of(mixed_schema(), out.input),
                                          WriteParams{}, std::nullopt);
  EXPECT_TRUE(written.has_value()) << written.error().to_string();
  out.data_file = written->fragments.at(0).files.at(0);
  return out;
}

Schema project(const Schema& schema, std::vector<std::string> names) {
  Schema out;
  for (const auto& n : names) {
    for (const auto& f : schema.fields) {
      if (f.name == n) out.fields.push_back(f);
    }
  }
  return out;
}

TEST(OpenDataFileTest, OpensTheFileForTheWantedFields) {
  OneFileDataset ds = one_file_dataset();
  Schema wanted = project(*ds.files.schema, {"values", "id"});
  auto opened = open_data_file(ds.files, ds.data_file, &wanted, FragmentReadConfig{});
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  ASSERT_TRUE(opened->has_value());
  const Reader& r = **opened;
  EXPECT_EQ(r.reader->num_rows(), 30u);
  // The file's order, not the projection's.
  ASSERT_EQ(r.projection->fields.size(), 2u);
  EXPECT_EQ(r.projection->fields[0].name, "id");
  EXPECT_EQ(r.projection->fields[1].name, "values");
  EXPECT_EQ(*r.field_id_to_column_idx,
            (std::map<uint32_t, uint32_t>{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}));
  EXPECT_EQ(r.default_priority, 0u);
  // The size learned on opening is kept in the record's cell.
  EXPECT_EQ(ds.data_file.file_size(),
            *ds.files.object_store->size(
                io::ObjectPath::from_lenient("tbl/data").child(ds.data_file.path)));

  auto rows =
      file::read_all(*r.reader, file::ReadBatchParams::RangeFull{}, 7);
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_TRUE(testing::concat(*rows).equals(testing::concat(ds.input)));
}

TEST(OpenDataFileTest, NoReaderWhenTheFileHoldsNoWantedField) {
  OneFileDataset ds = one_file_dataset();
  // A record whose file does not exist: nothing may be read for it.
  table::DataFile missing = ds.data_file;
  missing.path = "nowhere.torvo";
  missing.file_size_bytes = std::make_shared<io::CachedFileSize>();

  Schema other;
  other.fields.push_back(ds.files.schema->fields[0]);
  other.fields[0].name = "not_in_file";
  table::DataFile no_fields = missing;
  no_fields.fields.clear();
  table::DataFile dropped_ids = missing;
  dropped_ids.fields = {40, 41};
  table::DataFile legacy = missing;
  legacy.file_major_version = 0;
  legacy.file_minor_version = 2;

  struct Case {
    const char* name;
    const table::DataFile* file;
    const Schema* projection;
  };
  const Case cases[] = {
      {"projection names none", &missing, &other},
      {"record lists no field", &no_fields, nullptr},
      {"ids gone from the schema", &dropped_ids, nullptr},
      {"legacy file, projection names none", &legacy, &other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_data_file(ds.files, *c.file, c.projection, FragmentReadConfig{});
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    EXPECT_FALSE(opened->has_value());
  }
  EXPECT_EQ(ds.files.metadata_cache.misses(), 0u);

  // A legacy record is opened like any other: its file is not there.
  auto refused = open_data_file(ds.files, legacy, nullptr, FragmentReadConfig{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().kind(), TorvoErrorKind::kNotSupported);
  auto absent = open_data_file(ds.files, missing, nullptr, FragmentReadConfig{});
  ASSERT_FALSE(absent.has_value());
}

TEST(OpenDataFileTest, MetadataIsReadOncePerFile) {
  OneFileDataset ds = one_file_dataset();
  for (int i = 0; i < 3; ++i) {
    auto opened = open_data_file(ds.files, ds.data_file, nullptr, FragmentReadConfig{});
    ASSERT_TRUE(opened.has_value() && opened->has_value());
  }
  EXPECT_EQ(ds.files.metadata_cache.misses(), 1u);
  EXPECT_EQ(ds.files.metadata_cache.hits(), 2u);
}

TEST(OpenDataFileTest, FieldMapSkipsMissingColumnsAndKeepsTheLastPair) {
  OneFileDataset ds = one_file_dataset();
  struct Case {
    std::vector<int32_t> fields;
    std::vector<int32_t> columns;
    std::map<uint32_t, uint32_t> expected;
  };
  const Case cases[] = {
      {{1, 2, 3}, {0, -1, 1}, {{1, 0}, {3, 1}}},
      {{1, 1}, {0, 1}, {{1, 1}}},
      {{0, 1, 2}, {0}, {{0, 0}}},
  };
  for (const auto& c : cases) {
    table::DataFile file = ds.data_file;
    file.fields = c.fields;
    file.column_indices = c.columns;
    auto opened = open_data_file(ds.files, file, nullptr, FragmentReadConfig{});
    ASSERT_TRUE(opened.has_value() && opened->has_value());
    EXPECT_EQ(*(*opened)->field_id_to_column_idx, c.expected);
  }
}

TEST(OpenDataFileTest, PriorityFollowsTheScheduler) {
  OneFileDataset ds = one_file_dataset();
  auto config = io::SchedulerConfig::for_io_parallelism(*ds.files.object_store);
  ASSERT_TRUE(config.has_value());
  auto shared = io::ScanScheduler::make(ds.files.object_store, *config);
  ASSERT_TRUE(shared.has_value());
  struct Case {
    std::shared_ptr<io::ScanScheduler> scheduler;
    std::optional<uint32_t> priority;
    uint32_t expected;
  };
  const Case cases[] = {
      {*shared, 5, 5},
      {*shared, std::nullopt, 0},
      {nullptr, 5, 0},  // a scheduler of its own reads at priority 0
  };
  for (const auto& c : cases) {
    FragmentReadConfig read_config;
    read_config.shared_scheduler = c.scheduler;
    read_config.read_priority = c.priority;
    auto opened = open_data_file(ds.files, ds.data_file, nullptr, read_config);
    ASSERT_TRUE(opened.has_value() && opened->has_value());
    EXPECT_EQ((*opened)->default_priority, c.expected);
    EXPECT_EQ((*opened)->file_scheduler.base_priority(), c.expected);
  }
}

TEST(OpenDataFileTest, UnknownBaseIdIsAnError) {
  OneFileDataset ds = one_file_dataset();
  table::DataFile file = ds.data_file;
  file.base_id = 4;
  auto opened = open_data_file(ds.files, file, nullptr, FragmentReadConfig{});
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), TorvoErrorKind::kInvalidInput);
  EXPECT_THAT(opened.error().to_string(),
              HasSubstr("base_path id 4 not found for data_file " + file.path));
}

TEST(OpenDataFileTest, FilesUnderAnotherBaseAreReadThroughItsStore) {
  OneFileDataset ds = one_file_dataset();
  ds.files.registry = io::ObjectStoreRegistry::new_default();
  // The base's store stays alive here, so the registry hands the same one back.
  auto base =
      io::from_uri_and_params(*ds.files.registry, "memory:///other", io::ObjectStoreParams{});
  ASSERT_TRUE(base.has_value()) << base.error().to_string();
  ds.files.base_paths[3] = table::BasePath{3, std::nullopt, true, "memory:///other"};
  std::vector<TargetBase> targets = {{base->second, base->first, 3, true}};
  auto input = mixed_batches({9});
  auto written =
      write_fragments_internal(nullptr, ds.files.object_store, ds.files.base_dir, *ds.files.schema,
                               testing::stream_of(mixed_schema(), input), WriteParams{}, targets);
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  const table::DataFile& file = written->fragments.at(0).files.at(0);
  EXPECT_EQ(file.base_id, 3u);
  auto opened = open_data_file(ds.files, file, nullptr, FragmentReadConfig{});
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  ASSERT_TRUE(opened->has_value());
  EXPECT_EQ((*opened)->reader->num_rows(), 9u);
}

}  // namespace
}  // namespace torvo
