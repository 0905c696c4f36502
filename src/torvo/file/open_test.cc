// Opening data files the way datasets do: stores resolved from locations, files opened on a scan
// scheduler, metadata shared through the engine cache, reads cut back into the asked ranges.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/arrow/json_array.h"
#include "torvo/file/file_writer.h"
#include "torvo/file/reader.h"
#include "torvo/file/reading.h"
#include "torvo/file/test_util.h"
#include "torvo/io/memory_store.h"
#include "torvo/io/registry.h"
#include "torvo/io/test_util.h"

namespace torvo::file {
namespace {

// Writes small files through FileWriter, or puts raw bytes, and checks both what comes back and
// how many reads or size queries it took. write_file makes the two-column file used by the
// location and cache tests and the first tail test; read_id and read_all bring rows back. The
// cache tests depend on the read log of one MemoryFile and the hit and miss counters of one root
// cache, so the order of loads and checks within a test matters. The range tests work on plain
// bytes, and the projection test does no I/O.
arrow::SchemaRef two_columns() {
  return arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), true),
                              arrow::Field("rt", arrow::DataType::float64(), true)});
}

// Writes ids 0..rows-1 and rt = id / 4 to `path` of `store`.
void write_file(const io::ObjectStore& store, const io::ObjectPath& path, int rows) {
  auto out = store.create_writer(path);
  // ASSERT_ macros return from the enclosing function, which works because this helper returns
  // void; read_id returns a value and has to use EXPECT_. A failure here ends the helper, not the
  // calling test.
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  auto writer = FileWriter::make(std::move(*out), *torvo::Schema::try_from_arrow(*two_columns()));
  ASSERT_TRUE(writer.has_value());
  std::string ids = "[", rts = "[";
  for (int i = 0; i < rows; ++i) {
    ids += (i ? "," : "") + std::to_string(i);
    // Quarters need at most two decimals, so the text holds each value exactly: row 3 gives
    // 0.750000. The closing brackets are added when the batch is made.
    rts += (i ? "," : "") + std::to_string(i / 4.0);
  }
  auto batch = arrow::RecordBatch::make(
      two_columns(), {arrow::testing::json_array(arrow::DataType::int64(), ids + "]"),
                      arrow::testing::json_array(arrow::DataType::float64(), rts + "]")});
  ASSERT_TRUE(batch.has_value());
  ASSERT_TRUE((*writer)->write_batch(*batch).has_value());
  // finish() answers the row count, so a batch lost or counted twice shows here, before anything
  // is read.
  ASSERT_EQ((*writer)->finish().value(), static_cast<uint64_t>(rows));
}

// Opens the file on a new scan scheduler and reads row `row` of column "id".
int64_t read_id(const std::shared_ptr<io::ObjectStore>& store, const io::ObjectPath& path,
                uint64_t row) {
  auto scheduler = io::ScanScheduler::make(store, *io::SchedulerConfig::for_io_parallelism(*store));
  // A fresh holder knows no size, so this open has to ask the store for it.
  io::CachedFileSize size;
  auto file = (*scheduler)->open_file(path, size);
  EXPECT_TRUE(file.has_value()) << file.error().to_string();
  // open() reads the metadata itself and uses the cache only as the reader's own, prefixed by the
  // path. With no projection given, the whole schema is read in file order, which puts "id" at
  // column 0 below.
  auto reader = FileReader::open(*file, std::nullopt, TorvoCache::with_capacity(1 << 20));
  EXPECT_TRUE(reader.has_value()) << reader.error().to_string();
  auto batches = read_all(**reader, ReadBatchParams::indices({static_cast<uint32_t>(row)}), 16);
  EXPECT_TRUE(batches.has_value());
  const auto& ids = static_cast<const arrow::Int64Array&>(*batches->at(0).column(0));
  return ids.value(0);
}

TEST(DataFileLocationTest, WrittenAndReadThroughStoresResolvedFromLocations) {
  io::testing::TempDir dir;
  auto registry = io::ObjectStoreRegistry::new_default();
  const std::string local = (dir.path() / "ds").string();
  // The "-url" suffix gives the file URL a directory of its own, so its round trip cannot pass on
  // the file the plain path left behind.
  const std::vector<std::string> locations = {local, "file://" + local + "-url", "memory:///ds"};
  for (const std::string& location : locations) {
    SCOPED_TRACE(location);
    auto resolved = io::from_uri_and_params(*registry, location, {});
    ASSERT_TRUE(resolved.has_value()) << resolved.error().to_string();
    // The names refer into `resolved`, which keeps the store alive while the same location is
    // looked up again below.
    auto& [store, base] = *resolved;
    const io::ObjectPath path = base.child("data").child("a.torvo");
    write_file(*store, path, 300);
    EXPECT_EQ(read_id(store, path, 211), 211);
    // The same location with the same parameters shares the live store.
    auto again = io::from_uri_and_params(*registry, location, {});
    // Compares pointers: it must be the same store object, not merely one for the same place.
    EXPECT_EQ(again->first, store);
  }
  // Looks at the disk directly, since a store that wrote elsewhere and read back from there would
  // pass the round trip above.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "ds" / "data" / "a.torvo"));

  auto unknown = io::from_uri_and_params(*registry, "s3://bucket/ds", {});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), TorvoErrorKind::kInvalidInput);
  EXPECT_NE(unknown.error().to_string().find("No object store provider found for scheme: 's3'"),
            std::string::npos);
}

// --- Metadata through the cache -------------------------------------------------------------

struct CachedOpen : ::testing::Test {
  void SetUp() override { write_file(*file.store(), file.path(), 100); }
  testing::MemoryFile file;
  TorvoCache root = TorvoCache::with_capacity(1 << 30);
  // Must stay declared after `root`, as members are initialised in that order. Lookups through
  // this prefixed view count in root's hits, misses and entries, which is where the tests read
  // them.
  TorvoCache dataset = root.with_key_prefix("ds");
};

TEST_F(CachedOpen, SecondOpenIsAHitAndReadsNothing) {
  auto first = FileReader::load_file_metadata(dataset, file.open());
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  // One read is enough because the tail block reaches back over the file descriptor;
  // read_tail_from then serves the later steps from those bytes.
  EXPECT_EQ(file.reads().size(), 1u);
  EXPECT_EQ(root.misses(), 1u);
  EXPECT_EQ(root.hits(), 0u);

  auto second = FileReader::load_file_metadata(dataset, file.open());
  ASSERT_TRUE(second.has_value());
  // The first load's read is no longer listed at this point, so an empty list means the second
  // load read nothing.
  EXPECT_TRUE(file.reads().empty());
  EXPECT_EQ(root.hits(), 1u);
  EXPECT_EQ(*first, *second) << "one decoded copy is shared";

  // Stored under the dataset prefix, the file's path and an empty key.
  EXPECT_NE(root.get<CachedFileMetadata>("ds/data/t.torvo//"), nullptr);
  EXPECT_EQ(root.entry_count(), 1u);
  // Mirrors CachedFileMetadata::cache_entry_size, fixed part included, so the two must change
  // together. Neither the key nor the column records add to the weight.
  EXPECT_EQ(root.total_weight(), 136 + schema_deep_size(*(*first)->file_schema));

  // The same path under another dataset is another entry.
  auto other = FileReader::load_file_metadata(root.with_key_prefix("other"), file.open());
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(root.entry_count(), 2u);
}

// Eight threads ask for one key. The loader may run once only, and the other seven must get its
// result, which gives 1 miss and 7 hits.
TEST_F(CachedOpen, ConcurrentOpensReadTheMetadataOnce) {
  auto scheduler = file.open();
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized after, so each thread writes its own slot
  // without a lock.
  std::vector<std::shared_ptr<const CachedFileMetadata>> got(8);
  for (size_t i = 0; i < got.size(); ++i) {
    // `i` is captured by value because the loop moves on while the thread runs; what is captured
    // by reference outlives the threads through the joins below.
    threads.emplace_back([&, i] {
      auto r = FileReader::load_file_metadata(dataset, scheduler);
      if (r.has_value()) got[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(file.reads().size(), 1u);
  EXPECT_EQ(root.misses(), 1u);
  EXPECT_EQ(root.hits(), got.size() - 1);
  for (const auto& m : got) EXPECT_EQ(m, got[0]);
}

// An error must not be cached, or a file replaced by a good one would go on failing through the
// same cache.
TEST_F(CachedOpen, FailedLoadLeavesNoEntry) {
  file.put("not a data file, far too short");
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto r = FileReader::load_file_metadata(dataset, file.open());
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().to_string().find("does not have sufficient data"), std::string::npos)
        << r.error().to_string();
    EXPECT_EQ(file.reads().size(), 1u) << "each attempt reads again";
    // The root cache lives through both rounds, so its misses run 1, 2, while the read count
    // covers just the attempt at hand.
    EXPECT_EQ(root.misses(), static_cast<uint64_t>(attempt));
  }
  EXPECT_EQ(root.entry_count(), 0u);
}

TEST_F(CachedOpen, ReaderFromCachedMetadataReadsRows) {
  auto scheduler = file.open();
  auto meta = FileReader::load_file_metadata(dataset, scheduler);
  ASSERT_TRUE(meta.has_value());
  // The second value is the chunk size that FileReader::open would take from its options, here 8
  // MiB.
  auto io = std::make_shared<const io::TorvoEncodingsIo>(io::TorvoEncodingsIo{scheduler, 8 << 20});
  auto reader =
      FileReader::open_with_file_metadata(io, file.path().as_str(), std::nullopt, *meta, dataset);
  ASSERT_TRUE(reader.has_value());
  // open_with_file_metadata adds the path itself, just as load_file_metadata does, so both take
  // the dataset's cache; passing one already prefixed by the path would repeat it in the keys.
  EXPECT_EQ((*reader)->cache().prefix(), "ds/data/t.torvo/");
  auto batches = read_all(**reader, {ReadBatchParams::Range{40, 60}}, 8);
  ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
  // Runs on across batches, so a missing, repeated or misplaced row is caught wherever the batches
  // are cut.
  int64_t next = 40;
  for (const auto& b : *batches) {
    const auto& ids = static_cast<const arrow::Int64Array&>(*b.column(0));
    for (int64_t i = 0; i < ids.length(); ++i) EXPECT_EQ(ids.value(i), next++);
  }
  // The range excludes its end, so rows 40 to 59 leave the counter at 60. Without this check, a
  // read that gave no batches would pass.
  EXPECT_EQ(next, 60);
}

// --- Tail reads ------------------------------------------------------------------------------

TEST(TailReadTest, FrontPartsAreReadOnlyWhenTheTailMissesThem) {
  testing::MemoryFile file;
  write_file(*file.store(), file.path(), 50);
  const uint64_t size = file.bytes().size();
  auto whole = FileReader::read_all_metadata(file.open(1 << 20));
  ASSERT_TRUE(whole.has_value());
  // Buffer 0 is the file descriptor, and read_all_metadata needs everything from there to the end
  // of the file, so this position marks the shortest tail that needs no second read.
  const uint64_t schema_start = whole->file_buffers[0].position;
  EXPECT_EQ(file.reads().size(), 1u);

  // A tail that starts right at the descriptor holds everything.
  ASSERT_TRUE(FileReader::read_all_metadata(file.open(size - schema_start)).has_value());
  EXPECT_EQ(file.reads().size(), 1u);
  // One byte short: only the front of the descriptor onwards is read again.
  ASSERT_TRUE(FileReader::read_all_metadata(file.open(size - schema_start - 1)).has_value());
  // The tail read starts one byte late; read_tail_from then asks for {start, file_size - have},
  // which is just the missing byte. The global buffer table already lay in the tail and costs no
  // read.
  EXPECT_EQ(file.reads(), (std::vector<io::ByteRange>{{schema_start + 1, size},
                                                      {schema_start, schema_start + 1}}));
}

TEST(TailReadTest, CompletingFromTheEndNeedsNoRead) {
  testing::MemoryFile file;
  file.put("0123456789");
  auto scheduler = file.open();
  // Stands for bytes 6 to 9 of the ten-byte file.
  const io::Bytes tail = io::Bytes::copy_of(std::string_view("6789"));
  EXPECT_TRUE(read_tail_from(tail, 10, scheduler, 10).value().empty());
  // From 7, three bytes are needed and four are held, so the answer is the tail's slice from
  // offset 1.
  EXPECT_EQ(read_tail_from(tail, 7, scheduler, 10).value().to_string(), "789");
  EXPECT_TRUE(file.reads().empty());
  // From 2, eight bytes are needed and four are held: bytes 2 to 5 are read and joined in front of
  // the tail.
  EXPECT_EQ(read_tail_from(tail, 2, scheduler, 10).value().to_string(), "23456789");
  EXPECT_EQ(file.reads(), (std::vector<io::ByteRange>{{2, 6}}));
  // A start past the end is refused before file_size - start is taken, which would wrap around in
  // unsigned arithmetic.
  auto past = read_tail_from(tail, 11, scheduler, 10);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().kind(), TorvoErrorKind::kIO);
}

// --- Range reads through the file scheduler -----------------------------------------------

// Counts the size queries that reach the store.
class HeadCountingStore final : public io::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  // Counts before forwarding, so a query that fails is counted too.
  io::ClientResult<io::ObjectMeta> head(const io::ObjectPath& path) override {
    ++heads;
    return inner_->head(path);
  }
  int heads = 0;
};

TEST(RangeReadTest, RequestedRangesComeBackCutFromTheReads) {
  // Kept under its concrete type so that `heads` can still be read once the store wraps it.
  auto client = std::make_shared<HeadCountingStore>(io::InMemoryStore::make());
  auto store =
      io::ObjectStore::create(client, *io::Url::parse("memory:///"), 64, nullptr, false, false, 3);
  ASSERT_TRUE(store.has_value()) << store.error().to_string();
  (*store)->max_iop_size = 40;
  std::string content(200, 0);
  // With 200 bytes no value repeats, so a slice cut at the wrong offset cannot match by chance.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i);
  const io::ObjectPath path = io::ObjectPath::from_lenient("f");
  ASSERT_TRUE((*store)
                  ->put(path, {reinterpret_cast<const uint8_t*>(content.data()), content.size()})
                  .has_value());
  io::SchedulerConfig config;
  config.io_buffer_bytes = 1 << 20;
  auto scheduler = io::ScanScheduler::make(*store, config);
  ASSERT_TRUE(scheduler.has_value());

  io::CachedFileSize size;
  auto file = (*scheduler)->open_file(path, size);
  ASSERT_TRUE(file.has_value()) << file.error().to_string();
  EXPECT_EQ(client->heads, 1);
  EXPECT_EQ(size.get(), 200u);
  ASSERT_TRUE((*scheduler)->open_file(path, size).has_value());
  EXPECT_EQ(client->heads, 1) << "a known size is not asked again";

  for (const auto& ranges : std::vector<std::vector<io::ByteRange>>{
           {{0, 10}, {12, 20}},               // merged into one read, two slices
           {{0, 100}},                        // split at 40 bytes and joined again
           {{30, 30}, {30, 35}, {199, 200}},  // an empty range keeps its place
       }) {
    auto got = file->read_now(ranges, 0);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    // One result for each range asked, empty ones included; the loop below pairs them by index.
    ASSERT_EQ(got->size(), ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i) {
      EXPECT_EQ((*got)[i].as_string_view(),
                std::string_view(content).substr(ranges[i].start, ranges[i].length()));
    }
  }
  auto empty = file->read_one({0, 0}, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // A missing file fails the open with the store's error.
  io::CachedFileSize unknown;
  auto missing = (*scheduler)->open_file(io::ObjectPath::from_lenient("nope"), unknown);
  ASSERT_FALSE(missing.has_value());
  // A failed open must not leave a size behind, since the next open would take it as known.
  EXPECT_EQ(unknown.get(), 0u);
}

// --- Projecting a schema by another -------------------------------------------------------

TEST(SchemaProjectionTest, TopLevelFieldsInTheProjectionsOrder) {
  auto schema = *torvo::Schema::try_from_arrow(*arrow::Schema::make(
      {arrow::Field("a", arrow::DataType::int32(), true),
       arrow::Field("b",
                    arrow::DataType::struct_({arrow::Field("x", arrow::DataType::utf8(), true),
                                              arrow::Field("y", arrow::DataType::utf8(), true)}),
                    true),
       arrow::Field("c", arrow::DataType::float64(), true)}));
  // Marks the file's schema, as `wanted` marks the projection, to show whose metadata the result
  // carries.
  schema.metadata["origin"] = "file";
  auto wanted = [](std::vector<arrow::Field> fields) {
    auto s = *torvo::Schema::try_from_arrow(*arrow::Schema::make(std::move(fields)));
    s.metadata["origin"] = "projection";
    return s;
  };

  auto b_then_a = schema.project_by_schema(
      wanted({arrow::Field(
                  "b", arrow::DataType::struct_({arrow::Field("y", arrow::DataType::utf8(), true)}),
                  true),
              arrow::Field("a", arrow::DataType::int32(), true)}),
      false, true);
  ASSERT_TRUE(b_then_a.has_value()) << b_then_a.error().to_string();
  ASSERT_EQ(b_then_a->fields.size(), 2u);
  EXPECT_EQ(b_then_a->fields[0].name, "b");
  ASSERT_EQ(b_then_a->fields[0].children.size(), 1u);
  EXPECT_EQ(b_then_a->fields[0].children[0].name, "y");
  // The id must come from the file's schema, because ReaderProjection::from_field_ids finds
  // columns by field id.
  EXPECT_EQ(b_then_a->fields[0].children[0].id, schema.fields[1].children[1].id);
  EXPECT_EQ(b_then_a->fields[1].name, "a");
  EXPECT_EQ(b_then_a->metadata.at("origin"), "file");

  // An empty projection is allowed at this level; resolve_projection refuses a schema without
  // fields when a reader is given one.
  auto none = schema.project_by_schema(torvo::Schema{}, false, true);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->fields.empty());
  EXPECT_EQ(none->metadata, schema.metadata);

  torvo::Schema dotted;
  dotted.fields.push_back(schema.fields[0]);
  // Names a nested field that does exist, so the refusal comes from the dot and not from a failed
  // lookup.
  dotted.fields[0].name = "b.x";
  const std::vector<std::pair<torvo::Schema, std::string>> refused = {
      {dotted,
       "Field 'b.x' contains dots. project_by_schema only accepts top-level fields. Use project() "
       "method for nested field paths."},
      {wanted({arrow::Field("z", arrow::DataType::int32(), true)}), "Field z not found"},
      {wanted({arrow::Field("c", arrow::DataType::utf8(), true)}),
       "Attempt to project incompatible fields: "},
  };
  for (const auto& [projection, text] : refused) {
    auto r = schema.project_by_schema(projection, false, true);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind(), TorvoErrorKind::kSchema);
    // Matched as a substring, so the incompatible-type case needs only the opening words of its
    // message.
    EXPECT_NE(r.error().to_string().find(text), std::string::npos) << r.error().to_string();
  }
}

}  // namespace
}  // namespace torvo::file
