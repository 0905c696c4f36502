/*
 * Exercises opening one data file of a dataset, from choosing its fields to reading its rows, and
 * then what a dataset version holds on to once its files are open. The first tests write a single
 * file into an in-memory store and call open_data_file or data_file_fields directly with records
 * that are often edited by hand. Its result has two layers: an error, or an optional reader that
 * is empty when the file holds none of the wanted fields. The later tests work on tables on local
 * disk and raise the capacity of the process-wide KeptReads while they run. They read warm, then
 * delete, rename or rewrite files and check which rows still come back.
 */
#include "torvo/dataset/open_data_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "platform/arrow/builder.h"
#include "torvo/dataset/commit/insert.h"
#include "torvo/dataset/optimize/compaction.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/write_fragments.h"
#include "torvo/file/reading.h"
#include "torvo/io/kept_reads.h"

namespace torvo {
namespace {

using ::testing::HasSubstr;
using testing::mixed_batch;
using testing::mixed_batches;
using testing::mixed_schema;

// A dataset of one fragment written from `rows` rows of the mixed schema.
struct OneFileDataset {
  DatasetFiles files;
  table::DataFile data_file;
  std::vector<arrow::RecordBatch> input;
};

// The base paths are empty and the registry is null, so a test that reads from another base has to
// fill in both. The metadata cache starts empty, which lets tests count hits and misses from zero.
OneFileDataset one_file_dataset(int64_t rows = 30, WriteParams params = {}) {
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
  // The file is written with the same schema that goes into out.files, so the field ids its record
  // lists are the ids that a later open looks up.
  auto written = write_fragments_internal(nullptr, out.files.object_store, out.files.base_dir,
                                          schema, testing::stream_of(mixed_schema(), out.input),
                                          params, std::nullopt);
  // EXPECT_TRUE rather than ASSERT_TRUE, because the ASSERT macros return without a value and
  // cannot be used in a function that returns one.
  EXPECT_TRUE(written.has_value()) << written.error().to_string();
  out.data_file = written->fragments.at(0).files.at(0);
  return out;
}

// Picks top-level fields by name, in the order of the names, and copies each with its children and
// its id. A name the schema lacks is skipped without an error, and a nested name such as "peak.mz"
// matches nothing.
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
  // The names are given in the reverse of the file's order, so that the checks below can tell the
  // two orders apart.
  Schema wanted = project(*ds.files.schema, {"values", "id"});
  auto opened = open_data_file(ds.files, ds.data_file, &wanted, FragmentReadConfig{});
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  // The outer result says that the open did not fail, the inner optional that the file holds a
  // wanted field. Both must be checked before the double dereference below.
  ASSERT_TRUE(opened->has_value());
  const Reader& r = **opened;
  EXPECT_EQ(r.reader->num_rows(), 30u);
  // The file's order, not the projection's.
  ASSERT_EQ(r.projection->fields.size(), 2u);
  EXPECT_EQ(r.projection->fields[0].name, "id");
  EXPECT_EQ(r.projection->fields[1].name, "values");
  // The map has five entries although two fields were asked for: it follows the id and column
  // lists of the file's record and is not narrowed by the projection.
  EXPECT_EQ(*r.field_id_to_column_idx,
            (std::map<uint32_t, uint32_t>{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}));
  EXPECT_EQ(r.default_priority, 0u);
  // The size learned on opening is kept in the record's cell.
  EXPECT_EQ(ds.data_file.file_size(),
            *ds.files.object_store->size(
                io::ObjectPath::from_lenient("tbl/data").child(ds.data_file.path)));

  // This reads through the inner file reader, which is not bound to the projection, so the columns
  // of the input come back in full. Both sides are concatenated, so the comparison does not depend
  // on where batches end.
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
  // The pointer is replaced instead of the size being set through it, so the cell belonging to
  // ds.data_file stays as it was.
  missing.file_size_bytes = std::make_shared<io::CachedFileSize>();

  Schema other;
  other.fields.push_back(ds.files.schema->fields[0]);
  // The field keeps its id, which the file does hold, and changes its name alone. Getting no
  // reader for it therefore shows that a projection is matched by name.
  other.fields[0].name = "not_in_file";
  table::DataFile no_fields = missing;
  no_fields.fields.clear();
  table::DataFile dropped_ids = missing;
  // The schema has neither id, so even without a projection nothing is left to read.
  dropped_ids.fields = {40, 41};
  table::DataFile legacy = missing;
  // Copied from the missing record, so this one also points to a file that does not exist. Version
  // 0.2 is what makes it legacy.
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
  // A lookup in the empty cache would have counted as a miss. Zero misses show that the four cases
  // were answered from the record and the schema before any metadata was asked for.
  EXPECT_EQ(ds.files.metadata_cache.misses(), 0u);

  // A legacy record is opened like any other: its file is not there.
  auto refused = open_data_file(ds.files, legacy, nullptr, FragmentReadConfig{});
  ASSERT_FALSE(refused.has_value());
  // The open has to fail because the file is absent, not because legacy files are turned away.
  EXPECT_NE(refused.error().kind(), TorvoErrorKind::kNotSupported);
  // The counterpart of the first case above: the same record without the projection does fail. The
  // empty answers thus come from the field check and not from a missing file being tolerated.
  auto absent = open_data_file(ds.files, missing, nullptr, FragmentReadConfig{});
  ASSERT_FALSE(absent.has_value());
}

TEST(OpenDataFileTest, ReadersPrintTheirFieldsInOrder) {
  OneFileDataset ds = one_file_dataset();
  Schema wanted = project(*ds.files.schema, {"id"});
  auto opened = open_data_file(ds.files, ds.data_file, &wanted, FragmentReadConfig{});
  ASSERT_TRUE(opened.has_value() && opened->has_value());
  // A copy, so that the members replaced below do not change the reader held in the result.
  Reader r = **opened;
  // Field ids print in ascending order whatever order they were given in.
  r.field_id_to_column_idx =
      std::make_shared<const std::map<uint32_t, uint32_t>>(std::map<uint32_t, uint32_t>{
          {9, 2}, {1, 0}, {4, 1}});
  r.default_priority = 7;
  const std::string text = r.debug_string();
  // The scheduler's own text is not spelled out here, so the output is checked in three parts:
  // this opening, the middle from the projection on, and the end.
  EXPECT_TRUE(text.starts_with("Reader { reader: FileReader { scheduler: ")) << text;
  EXPECT_NE(text.find("}, projection: " + r.projection->debug_string() +
                      ", field_id_to_column_idx: {1: 0, 4: 1, 9: 2}, default_priority: 7, "
                      "file_scheduler: " + r.file_scheduler.debug_string() + " }"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with(r.file_scheduler.debug_string() + " }")) << text;
  // These numbers are all below ten and look the same in hex, so this shows just that the flag
  // leaves the layout alone. The next values show the conversion: 26 prints as 1a, 10 as a and 255
  // as ff.
  EXPECT_NE(r.debug_string(false, /*hex=*/true).find("{1: 0, 4: 1, 9: 2}, default_priority: 7"),
            std::string::npos);
  r.field_id_to_column_idx = std::make_shared<const std::map<uint32_t, uint32_t>>(
      std::map<uint32_t, uint32_t>{{26, 10}});
  r.default_priority = 255;
  EXPECT_NE(r.debug_string(false, /*hex=*/true).find("{1a: a}, default_priority: ff"),
            std::string::npos);

  OneFileDataset legacy =
      one_file_dataset(1, WriteParams::with_storage_version(encoding::TorvoFileVersion::kLegacy));
  Schema id = project(*legacy.files.schema, {"id"});
  auto v1 = open_data_file(legacy.files, legacy.data_file, &id, FragmentReadConfig{});
  ASSERT_TRUE(v1.has_value() && v1->has_value()) << (v1 ? "" : v1.error().to_string());
  // A legacy file is read through a separate reader held in this member, and the printed form
  // changes with it to V1Reader, which has no field map, priority or scheduler.
  ASSERT_NE((*v1)->legacy, nullptr);
  EXPECT_EQ((*v1)->debug_string(),
            "V1Reader { reader: FileReader { fragment: 0, path: \"tbl/data/" +
                legacy.data_file.path + "\" }, projection: " + (*v1)->projection->debug_string() +
                " }");
  // The alternate form puts each member on its own line, indented by four spaces a level and ended
  // by a comma. Only the start is compared, up to where the projection's fields begin.
  EXPECT_TRUE((*v1)->debug_string(/*alternate=*/true)
                  .starts_with("V1Reader {\n    reader: FileReader {\n        fragment: 0,\n"
                               "        path: \"tbl/data/" +
                               legacy.data_file.path + "\",\n    },\n    projection: Schema {\n"))
      << (*v1)->debug_string(true);
}

TEST(OpenDataFileTest, MetadataIsReadOncePerFile) {
  OneFileDataset ds = one_file_dataset();
  for (int i = 0; i < 3; ++i) {
    auto opened = open_data_file(ds.files, ds.data_file, nullptr, FragmentReadConfig{});
    ASSERT_TRUE(opened.has_value() && opened->has_value());
  }
  // Three opens make three lookups: the first misses and fills the entry, the other two hit. A
  // second lookup within one open would raise these counts.
  EXPECT_EQ(ds.files.metadata_cache.misses(), 1u);
  EXPECT_EQ(ds.files.metadata_cache.hits(), 2u);
}

// A kept file's reader keys its cache entries in the metadata cache of the dataset that opens
// it, as an open that keeps nothing does, whichever cache the file was kept with.
TEST(OpenDataFileTest, AKeptFileReadsThroughTheCacheOfTheDatasetOpeningIt) {
  OneFileDataset ds = one_file_dataset();
  // This must be set before the first open, since that open is what puts the file among the kept
  // ones.
  ds.files.kept =
      std::make_shared<const KeptDataFiles>(ds.files.object_store, ds.files.base_dir, 8);
  auto first = open_data_file(ds.files, ds.data_file, nullptr, FragmentReadConfig{});
  ASSERT_TRUE(first.has_value() && first->has_value());
  // Without this check the cases below could pass with no kept file involved, as each open would
  // simply start afresh.
  ASSERT_NE(ds.files.kept->find(ds.data_file), nullptr);
  auto expected = (*first)->read_batch(io::ReadBatchParams::Range{0, 30}, 1024);
  ASSERT_TRUE(expected.has_value() && expected->has_value());
  // The cases vary the prefix and the backing store separately, so a comparison that looked at
  // just one of them would be caught.
  const struct {
    const char* what;
    TorvoCache cache;
  } cases[] = {
      {"the cache it was kept with", ds.files.metadata_cache},
      {"another prefix of the same store", ds.files.metadata_cache.with_key_prefix("other")},
      {"another store under the same prefix",
       TorvoCache::with_capacity(1 << 20).with_key_prefix("ds")},
      {"a cache that keeps nothing", TorvoCache::disabled()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The copy still points to the same kept files, so a file kept under one cache is now opened
    // under another.
    DatasetFiles files = ds.files;
    files.metadata_cache = c.cache;
    auto opened = open_data_file(files, ds.data_file, nullptr, FragmentReadConfig{});
    ASSERT_TRUE(opened.has_value() && opened->has_value());
    // With the kept files taken away, the same open builds its reader anew. Its cache handle is
    // the yardstick for the kept one.
    files.kept = nullptr;
    auto unkept = open_data_file(files, ds.data_file, nullptr, FragmentReadConfig{});
    ASSERT_TRUE(unkept.has_value() && unkept->has_value());
    EXPECT_TRUE((*opened)->reader->cache().same_handle((*unkept)->reader->cache()))
        << (*opened)->reader->cache().prefix();
    auto rows = (*opened)->read_batch(io::ReadBatchParams::Range{0, 30}, 1024);
    ASSERT_TRUE(rows.has_value() && rows->has_value()) << rows.error().to_string();
    EXPECT_TRUE((*rows)->equals(**expected));
  }
}

// A data file's own reader ends at once on a batch size of 0; a fragment's read of it still
// answers every row it accepted, a row a batch, in every file version.
TEST(OpenDataFileTest, ABatchSizeOfZeroStillReadsTheRowsAsked) {
  using V = encoding::TorvoFileVersion;
  for (V version : {V::kV2_0, V::kV2_1, V::kV2_2}) {
    SCOPED_TRACE(std::string(encoding::to_string(version)));
    OneFileDataset ds = one_file_dataset(30, WriteParams::with_storage_version(version));
    auto opened = open_data_file(ds.files, ds.data_file, nullptr, FragmentReadConfig{});
    ASSERT_TRUE(opened.has_value() && opened->has_value());
    // Rows 2 up to but not including 9 are seven rows, so seven batches of one row are expected.
    auto stream = (*opened)->read_stream(io::ReadBatchParams::Range{2, 9}, 0);
    ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
    std::vector<int64_t> sizes;
    while (true) {
      // Each step has three outcomes: an error, a batch, or an empty optional that marks the end
      // of the stream.
      auto next = (*stream)->next();
      ASSERT_TRUE(next.has_value()) << next.error().to_string();
      if (!*next) break;
      sizes.push_back((*next)->num_rows());
    }
    // Parentheses matter here: (7, 1) is seven ones, while braces would make the two elements 7
    // and 1.
    EXPECT_EQ(sizes, std::vector<int64_t>(7, 1));
    // read_batch hands back the first batch alone, so the same range gives one row here and not
    // seven.
    auto one = (*opened)->read_batch(io::ReadBatchParams::Range{2, 9}, 0);
    ASSERT_TRUE(one.has_value()) << one.error().to_string();
    ASSERT_TRUE(one->has_value());
    EXPECT_EQ((*one)->num_rows(), 1);
  }
}

TEST(OpenDataFileTest, FieldMapSkipsMissingColumnsAndKeepsTheLastPair) {
  OneFileDataset ds = one_file_dataset();
  struct Case {
    std::vector<int32_t> fields;
    std::vector<int32_t> columns;
    std::map<uint32_t, uint32_t> expected;
  };
  // Ids and columns are paired by position. In the first row id 2 has column -1, meaning none, and
  // is left out; in the second, id 1 comes twice and its later column 1 wins; in the third, the
  // pairs end with the shorter list, so ids 1 and 2 get no entry.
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

// The names of every field of `fields`, children as parent.child, in pre-order.
std::vector<std::string> field_paths(const std::vector<Field>& fields,
                                     const std::string& prefix = "") {
  std::vector<std::string> out;
  for (const auto& f : fields) {
    out.push_back(prefix + f.name);
    // The children get this field's path and a dot as their prefix, so peak yields peak, peak.mz
    // and peak.height. Parents come before children, the same order in which the ids are numbered.
    for (auto& c : field_paths(f.children, prefix + f.name + ".")) out.push_back(std::move(c));
  }
  return out;
}

TEST(OpenDataFileTest, AFileHoldingEveryFieldReadsWhatItsFieldListSays) {
  using arrow::DataType;
  auto schema = *Schema::try_from_arrow(*arrow::Schema::make(
      {arrow::Field("id", DataType::int64(), false),
       arrow::Field("peak", DataType::struct_({arrow::Field("mz", DataType::float64(), true),
                                               arrow::Field("height", DataType::float32(), true)}),
                    true),
       arrow::Field("values", DataType::list(DataType::float64()), true),
       arrow::Field("tag", DataType::utf8(), true)}));
  // Pre-order: id 0, peak 1 (mz 2, height 3), values 4 (its item 5), tag 6.
  ASSERT_EQ(field_ids_pre_order(schema.fields), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6}));
  // tag is named before peak, but the expected read schema lists peak first: the result follows
  // the schema's order.
  const Schema some = project(schema, {"tag", "peak"});
  const std::vector<std::string> all = field_paths(schema.fields);
  const std::vector<std::string> no_height = {"id",     "peak", "peak.mz", "values",
                                              "values.item", "tag"};
  // Each row gives a record's field ids, its major version, an optional projection and the paths
  // to be read. For example {0, 1, 2, 4, 5, 6} lacks 3, the id of height, so peak is read with mz
  // alone. Major 0 and 2 give different answers only where the struct's id is listed with no child
  // ids at all.
  const struct {
    std::vector<int32_t> fields;
    uint32_t major;
    const Schema* projection;
    std::vector<std::string> expected;  // empty: no read schema
  } kCases[] = {
      {{0, 1, 2, 3, 4, 5, 6}, 2, nullptr, all},
      {{0, 1, 2, 3, 4, 5, 6}, 0, nullptr, all},
      {{0, 1, 2, 3, 4, 5, 6}, 2, &some, {"peak", "peak.mz", "peak.height", "tag"}},
      // The list is whole but a struct's child is missing, or the ids are out of order or run on.
      {{0, 1, 2, 4, 5, 6}, 2, nullptr, no_height},
      {{0, 1, 2, 3, 4, 5}, 2, nullptr, {"id", "peak", "peak.mz", "peak.height", "values",
                                        "values.item"}},
      {{0, 1, 3, 2, 4, 5, 6}, 2, nullptr, all},
      {{0, 1, 2, 3, 4, 5, 6, 7}, 2, nullptr, all},
      {{0, 1, 2, 3, 4, 5, 6, 6}, 2, nullptr, all},
      // No struct id, its children held: kept by a newer file, dropped by none.
      {{0, 2, 3, 4, 5, 6}, 2, nullptr, all},
      // The struct's id alone: a newer file drops it, an older one keeps it whole.
      {{0, 1, 4, 5, 6}, 2, nullptr, {"id", "values", "values.item", "tag"}},
      {{0, 1, 4, 5, 6}, 0, nullptr, all},
      // A legacy file that lists the struct with children the schema no longer has (retyped
      // into newer files under new ids): nothing of the struct is read from it.
      {{0, 1, 7, 8, 4, 5, 6}, 0, nullptr, {"id", "values", "values.item", "tag"}},
      {{0, 1, 7, 8, 4, 5, 6}, 2, nullptr, {"id", "values", "values.item", "tag"}},
      {{7, 8}, 2, nullptr, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.fields) + " major " + std::to_string(c.major) +
                 (c.projection ? " projected" : ""));
    // The record is made by hand and names no path, since data_file_fields decides from the id
    // list and the version without opening a file.
    table::DataFile file;
    file.fields = c.fields;
    file.file_major_version = c.major;
    file.file_minor_version = 0;
    auto got = data_file_fields(schema, file, c.projection);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    if (c.expected.empty()) {
      EXPECT_EQ(got->read_schema, nullptr);
      continue;
    }
    ASSERT_NE(got->read_schema, nullptr);
    EXPECT_EQ(field_paths(got->read_schema->fields), c.expected);
    // What the file holds of the wanted fields, as the general projection makes it.
    const Schema& wanted = c.projection ? *c.projection : schema;
    // Rows that expect the whole schema or carry a projection are also compared as schemas, not
    // just by path. The others, such as the list without height, rest on the path check above.
    if (c.expected == all || c.projection) {
      auto general = wanted.intersection(schema.project_by_ids(c.fields, false), true);
      ASSERT_TRUE(general.has_value());
      EXPECT_EQ(*got->read_schema, *general);
    }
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
  // The first two rows share one scheduler and differ in the priority alone; an absent priority
  // counts as 0.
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
    // The priority is held in two places, the reader's default and the file's scheduler, and the
    // two have to agree.
    EXPECT_EQ((*opened)->file_scheduler.base_priority(), c.expected);
  }
}

TEST(OpenDataFileTest, UnknownBaseIdIsAnError) {
  OneFileDataset ds = one_file_dataset();
  table::DataFile file = ds.data_file;
  // The dataset has no base paths, while the file itself exists under the dataset's own directory.
  // The error can therefore come only from looking up the id.
  file.base_id = 4;
  auto opened = open_data_file(ds.files, file, nullptr, FragmentReadConfig{});
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), TorvoErrorKind::kInvalidInput);
  EXPECT_THAT(opened.error().to_string(), HasSubstr("Dataset base path with ID 4 not found"));
}

TEST(OpenDataFileTest, FilesUnderAnotherBaseAreReadThroughItsStore) {
  OneFileDataset ds = one_file_dataset();
  // The helper leaves the registry null, but a base is known by its URI and needs a registry to
  // turn that into a store.
  ds.files.registry = io::ObjectStoreRegistry::new_default();
  // The base's store stays alive here, so the registry hands the same one back.
  auto base =
      io::from_uri_and_params(*ds.files.registry, "memory:///other", io::ObjectStoreParams{});
  ASSERT_TRUE(base.has_value()) << base.error().to_string();
  // The map key, the id inside the entry and the id in the write target below must all be 3: the
  // written record carries that id, and the open looks it up here.
  ds.files.base_paths[3] = table::BasePath{3, std::nullopt, true, "memory:///other"};
  std::vector<TargetBase> targets = {{base->second, base->first, 3, true}};
  // Nine rows, unlike the thirty in the dataset's own file, so the row count at the end tells
  // which file was read.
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

// ---- what a version keeps of the data files it opened ----

// Small reads kept in memory while it lives, as a store keeps them for its queries.
class KeepingReads {
 public:
  // The old capacity is saved before the body changes it. The setting belongs to the whole
  // process, so the destructor has to put it back, or later tests would run with this one's value.
  KeepingReads() : before_(io::KeptReads::process().capacity()) {
    io::KeptReads::process().set_capacity(64 << 20);
  }
  ~KeepingReads() { io::KeptReads::process().set_capacity(before_); }

 private:
  uint64_t before_;
};

// Not found, as the engine says it or as the store's client does, under any wrapping.
bool is_not_found(const TorvoError& e) {
  if (e.kind() == TorvoErrorKind::kNotFound) return true;
  // A client error settles the answer either way: one of another kind returns false without a look
  // at the inner error.
  if (const auto* client = unbox<io::ClientError>(e.source())) {
    return client->kind == io::ClientError::Kind::kNotFound;
  }
  const auto* inner = unbox<TorvoError>(e.boxed().get());
  // Unwraps one layer per call and ends with false when no further TorvoError is inside.
  return inner && is_not_found(*inner);
}

// The first read warms whatever is kept and the second runs against it. A difference between them
// becomes an error, so callers need to check a single result.
Result<arrow::RecordBatch> read_twice(const Dataset& ds, const std::vector<std::string>& columns) {
  TRY_ASSIGN(auto first, ds.read_all(columns));
  TRY_ASSIGN(auto second, ds.read_all(columns));
  if (!second.equals(first)) return fail(TorvoError::internal("a second read differs"));
  return second;
}

void remove_data_files(const std::filesystem::path& table_dir) {
  size_t removed = 0;
  for (const auto& e : std::filesystem::directory_iterator(table_dir / "data")) {
    removed += std::filesystem::remove(e.path()) ? 1 : 0;
  }
  // If nothing was removed, the reads that follow would prove nothing. A failure here returns from
  // this helper alone; the calling test goes on.
  ASSERT_GT(removed, 0u);
}

TEST(KeptDataFilesTest, AWarmReadNeedsNoFileAndAGoneFileFailsWhenReadReachesIt) {
  KeepingReads keeping;
  testing::ScratchDir dir("kept-data-files");
  auto table = testing::local_table(dir.path().string());
  ASSERT_TRUE(table.append({mixed_batch(0, 3000)}, 1000).has_value());
  auto ds = table.open();
  ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
  // 3000 rows at 1000 a file give three fragments, so the warm read below spans several files.
  ASSERT_EQ((*ds)->manifest().fragments->size(), 3u);
  auto warm = read_twice(**ds, {"id", "score"});
  ASSERT_TRUE(warm.has_value()) << warm.error().to_string();
  const auto& ids = warm->column_by_name("id")->as<arrow::Int64Array>();
  ASSERT_EQ(ids.length(), 3000);
  // Ids must run from 0 to 2999 without a gap, which also fixes that fragments are read in order.
  for (int64_t i = 0; i < ids.length(); ++i) ASSERT_EQ(ids.value(i), i);

  // Every file removed: the version's kept files and reads answer the same read alone.
  remove_data_files(dir.path());
  auto kept = (*ds)->read_all({"id", "score"});
  ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
  EXPECT_TRUE(kept->equals(*warm));

  // With the kept reads given up the read must reach a file, and fails as not found.
  io::KeptReads::process().set_capacity(0);
  // The same handle and the same columns as the read that just succeeded: the capacity is the one
  // thing that changed.
  auto gone = (*ds)->read_all({"id", "score"});
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(is_not_found(gone.error())) << gone.error().to_string();
  EXPECT_THAT(gone.error().to_string(), HasSubstr(".torvo"));
}

// Another schema for the table's names: "name" is a number now.
arrow::RecordBatch renumbered_batch(int64_t start, int64_t n) {
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                                     arrow::Field("name", arrow::DataType::int64(), true)});
  arrow::Int64Builder ids, names;
  for (int64_t i = start; i < start + n; ++i) {
    ids.append(i);
    names.append(i * 10);
  }
  // The unchecked constructor leaves it to this code to match the schema: both builders get
  // exactly n values, of the declared types and in field order.
  return arrow::RecordBatch::make_unchecked(schema, {*ids.finish(), *names.finish()}, n);
}

// After each change the new version reads what a handle of a new session (which shares nothing
// kept) reads, and the handle of the version before still reads its own rows, each read warm.
TEST(KeptDataFilesTest, AChangedVersionReadsWhatAFreshHandleReads) {
  KeepingReads keeping;
  testing::ScratchDir dir("kept-data-files-versions");
  const std::string uri = dir.path().string();
  commit::InsertParams params;
  // The first 100 rows become files of 40, 40 and 20 rows. The append and overwrite steps copy
  // these parameters and change just the mode.
  params.write.max_rows_per_file = 40;
  params.write.mode = WriteMode::kCreate;
  auto created = commit::insert_batches(uri, nullptr, {mixed_batch(0, 100)}, params);
  ASSERT_TRUE(created.has_value()) << created.error().to_string();

  using DatasetRef = std::shared_ptr<Dataset>;
  // A change takes the handle of the current version and returns that of the new one; the loop
  // keeps the old handle for comparison.
  struct Step {
    std::string what;
    std::function<Result<DatasetRef>(const DatasetRef&)> change;
  };
  const std::vector<Step> steps = {
      {"append",
       [&](const DatasetRef& ds) {
         commit::InsertParams append = params;
         append.write.mode = WriteMode::kAppend;
         return commit::insert_batches(uri, ds, {mixed_batch(100, 30)}, append);
       }},
      {"delete",
       [](const DatasetRef& ds) -> Result<DatasetRef> {
         // Ids 0 to 129 are present by now, and 44 of them are multiples of 3, so 86 rows remain.
         TRY_ASSIGN(auto out, delete_rows(ds, "id % 3 = 0"));
         return out.new_dataset;
       }},
      {"compaction (rewrites the files)",
       [](const DatasetRef& ds) -> Result<DatasetRef> {
         // Compaction replaces the handle it is given. Working on a local copy leaves the caller's
         // handle at the version before.
         DatasetRef compacted = ds;
         TRY(optimize::compact_dataset(compacted, optimize::CompactionSettings{}));
         return compacted;
       }},
      {"overwrite with another schema",
       [&](const DatasetRef& ds) {
         commit::InsertParams overwrite = params;
         overwrite.write.mode = WriteMode::kOverwrite;
         return commit::insert_batches(uri, ds, {renumbered_batch(500, 70)}, overwrite);
       }},
  };
  const std::vector<std::string> all = {"id", "name"};
  DatasetRef before = *created;
  auto before_rows = read_twice(*before, all);
  ASSERT_TRUE(before_rows.has_value()) << before_rows.error().to_string();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    auto next = step.change(before);
    ASSERT_TRUE(next.has_value()) << next.error().to_string();
    auto read = read_twice(**next, all);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    auto fresh = Dataset::open(uri, OpenOptions{}.set_session(Session::make_default()));
    ASSERT_TRUE(fresh.has_value()) << fresh.error().to_string();
    // Ensures that both handles are at the same version, as otherwise the row comparison would
    // mean nothing.
    ASSERT_EQ((*fresh)->version(), (*next)->version());
    auto truth = (*fresh)->read_all(all);
    ASSERT_TRUE(truth.has_value()) << truth.error().to_string();
    EXPECT_TRUE(read->equals(*truth));
    auto old = before->read_all(all);
    ASSERT_TRUE(old.has_value()) << old.error().to_string();
    EXPECT_TRUE(old->equals(*before_rows));
    // The new version becomes the old one of the next step, together with the rows just read from
    // it, so the handle and its expected rows must move on as a pair.
    before = *next;
    before_rows = std::move(read);
  }
  EXPECT_EQ(before_rows->num_rows(), 70);
}

// Two tables whose data files have one name, each in its own directory: each reads its rows,
// read in turn while both are warm.
TEST(KeptDataFilesTest, TablesWhoseFilesShareANameReadTheirOwnRows) {
  KeepingReads keeping;
  testing::ScratchDir dir("kept-data-files-tables");
  auto a = testing::local_table((dir.path() / "a").string());
  auto b = testing::local_table((dir.path() / "b").string());
  ASSERT_TRUE(a.append({mixed_batch(0, 500)}).has_value());
  ASSERT_TRUE(b.append({mixed_batch(1000, 500)}).has_value());
  // b's file renamed to a's file's name.
  auto b_ds = b.open();
  ASSERT_TRUE(b_ds.has_value()) << b_ds.error().to_string();
  auto a_ds = a.open();
  ASSERT_TRUE(a_ds.has_value()) << a_ds.error().to_string();
  std::vector<table::Fragment> fragments = *(*b_ds)->manifest().fragments;
  // A reference into the manifest held by a_ds, which therefore has to stay open as long as the
  // name is used.
  const std::string& shared_name = (*a_ds)->manifest().fragments->at(0).files.at(0).path;
  std::filesystem::rename(dir.path() / "b" / "data" / fragments.at(0).files.at(0).path,
                          dir.path() / "b" / "data" / shared_name);
  fragments.at(0).files.at(0).path = shared_name;
  // The rename on disk and the path in the record have to change together, or the table would name
  // a file that is not there. b is then opened again, because the earlier handle still lists the
  // old name.
  ASSERT_TRUE(b.set_fragments(std::move(fragments)).has_value());
  b_ds = b.open();
  ASSERT_TRUE(b_ds.has_value()) << b_ds.error().to_string();
  // The first round warms both tables and the second reads them in turn while warm. If kept files
  // were told apart by name alone, b would return ids from 0 to 499 instead of 1000 to 1499.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(testing::ids_of(**a_ds).front(), 0);
    EXPECT_EQ(testing::ids_of(**b_ds).front(), 1000);
    EXPECT_EQ(testing::ids_of(**b_ds).back(), 1499);
  }
}

}  // namespace
}  // namespace torvo
