#include "torvo/io/object_store.h"

#include <fmt/format.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "torvo/io/local_fs_store.h"
#include "torvo/io/local_reader.h"
#include "torvo/io/local_writer.h"
#include "torvo/io/memory_store.h"
#include "torvo/io/object_reader.h"
#include "torvo/io/object_writer.h"
#include "torvo/io/registry.h"
#include "torvo/io/settings.h"
#include "torvo/io/test_util.h"
#include "torvo/io/tracking_store.h"
#include "torvo/io/write_watch.h"

namespace torvo::io {
namespace {

namespace fs = std::filesystem;
using testing::P;
using testing::ScopedEnv;
using testing::TempDir;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

std::vector<std::string> dir_entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A watch on a directory records what is finished or copied under it through the store or a
// copy of it, with the sizes written, and nothing else: not objects beside it, not a writer
// never finished, not what the store's deletes remove (a cleanup's), only what forget() drops.
// Once closed it records nothing more. Alike for a local directory and the memory store.
TEST(WriteWatchTest, RecordsWhatIsFinishedUnderItsDirectoryUntilClosed) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::shared_ptr<ObjectStore>>> stores = {
      {"local", ObjectStore::local()}, {"memory", ObjectStore::memory()}};
  for (const auto& [name, store] : stores) {
    SCOPED_TRACE(name);
    const ObjectPath root = dir.store_path(name);
    const ObjectPath watched = root.child("idx");
    const std::vector<uint8_t> bytes(300, 7);
    auto watch = store->write_watches->open(watched);
    const auto copy = std::make_shared<ObjectStore>(*store);
    ASSERT_TRUE(store->put(watched.child("a.torvo"), bytes).has_value());
    ASSERT_TRUE(copy->put_new(watched.child("b.torvo"), std::span(bytes).first(10)).has_value());
    ASSERT_TRUE(store->put(root.child("idx-other").child("c.torvo"), bytes).has_value());
    ASSERT_TRUE(store->copy(watched.child("a.torvo"), watched.child("sub").child("d")).has_value());
    {
      auto unfinished = store->create_writer(watched.child("e.torvo"));
      ASSERT_TRUE(unfinished.has_value());
      ASSERT_TRUE(write_all(**unfinished, bytes).has_value());
    }
    ASSERT_TRUE(store->delete_object(watched.child("b.torvo")).has_value());
    const std::vector<WrittenObject> want = {{"a.torvo", 300}, {"b.torvo", 10}, {"sub/d", 300}};
    EXPECT_EQ(watch->objects(), want);
    store->write_watches->forget(watched.child("a.torvo"));
    EXPECT_EQ(watch->objects(), (std::vector<WrittenObject>{{"b.torvo", 10}, {"sub/d", 300}}));
    std::weak_ptr<WriteWatch> closed = watch;
    watch.reset();
    EXPECT_TRUE(closed.expired());
    EXPECT_TRUE(store->write_watches->covering(watched.child("f.torvo")).empty());
  }
}

// A watch whose last holder lets go while another thread looks the watches up (a write being
// finished) closes after the lookup has let go of the watches' lock: the lookup may be the one
// holding the last reference when its look ends, and closing takes that lock.
TEST(WriteWatchTest, ALookupHoldingTheLastReferenceClosesTheWatchOutsideTheLock) {
  struct Shared {
    std::shared_ptr<WriteWatches> watches = new_write_watches();
    std::atomic<bool> stop{false};
    std::atomic<bool> opened_all{false};
  };
  auto shared = std::make_shared<Shared>();
  const ObjectPath dir = ObjectPath::from_lenient("dir");
  const ObjectPath file = dir.child("f");
  std::thread looker([shared, file] {
    while (!shared->stop.load()) shared->watches->record(file, 1);
  });
  std::thread dropper([shared, dir] {
    for (int i = 0; i < 300000; ++i) (void)shared->watches->open(dir);
    shared->opened_all = true;
  });
  for (int waited = 0; waited < 600 && !shared->opened_all.load(); ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const bool finished = shared->opened_all.load();
  shared->stop = true;
  if (!finished) {  // the two threads wait for each other: leave them, and fail
    looker.detach();
    dropper.detach();
    FAIL() << "a watch's close waited for the lookup that held its last reference";
  }
  looker.join();
  dropper.join();
  EXPECT_TRUE(shared->watches->covering(file).empty());
}

TEST(LocalStoreTest, MissingFilesAreNotFound) {
  TempDir dir;
  auto store = ObjectStore::local();
  const ObjectPath missing = dir.store_path("nope.bin");
  auto reader = store->open_reader(missing);
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().kind(), TorvoErrorKind::kNotFound);
  EXPECT_EQ(reader.error().message(), missing.as_str());
  EXPECT_FALSE(*store->exists(missing));
  auto size = store->size(missing);
  ASSERT_FALSE(size.has_value());
  EXPECT_EQ(size.error().kind(), TorvoErrorKind::kIO);
  EXPECT_EQ(store->copy(missing, dir.store_path("x")).error().kind(), TorvoErrorKind::kNotFound);
  EXPECT_EQ(store->remove_dir_all(dir.store_path("no-dir")).error().kind(),
            TorvoErrorKind::kNotFound);
  EXPECT_EQ(store->read_one_all(missing).error().kind(), TorvoErrorKind::kNotFound);
}

// A directory is no object: opening it for reading finds none, as reading it whole does, rather
// than handing out a reader whose size is the directory's.
TEST(LocalStoreTest, ADirectoryIsNoObjectToRead) {
  TempDir dir;
  fs::create_directory(dir.path() / "sub");
  auto store = ObjectStore::local();
  const ObjectPath sub = dir.store_path("sub");
  auto reader = store->open_reader(sub);
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().kind(), TorvoErrorKind::kNotFound);
  auto sized = store->open_reader_with_size(sub, uint64_t{1} << 30);
  ASSERT_FALSE(sized.has_value());
  EXPECT_EQ(sized.error().kind(), TorvoErrorKind::kNotFound);
  // A size within one block makes a reader that opens nothing until its read, which fails.
  auto small = store->open_reader_with_size(sub, 10);
  ASSERT_TRUE(small.has_value());
  EXPECT_FALSE((*small)->read_range({0, 10}).has_value());
  EXPECT_EQ(store->read_one_all(sub).error().kind(), TorvoErrorKind::kNotFound);
}

// A file that is there but cannot be opened is an I/O failure, not a missing file.
TEST(LocalStoreTest, PathsThatCannotBeOpenedAreIoErrors) {
  TempDir dir;
  fs::create_directory_symlink(dir.path() / "loop", dir.path() / "loop");
  auto store = ObjectStore::local();
  for (const std::string& name : {std::string(300, 'n'), std::string("loop/f")}) {
    SCOPED_TRACE(name.substr(0, 8));
    auto reader = store->open_reader(dir.store_path(name));
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error().kind(), TorvoErrorKind::kIO) << reader.error().to_string();
  }
}

// Only a directory that is not there is NotFound; a path the system cannot even look up is an
// I/O failure, and nothing is removed.
TEST(LocalStoreTest, RemovingADirectoryTellsAMissingOneFromAnUnreadablePath) {
  TempDir dir;
  fs::create_directory_symlink(dir.path() / "loop", dir.path() / "loop");
  write_file(dir.path() / "plain", "kept");
  const struct {
    const char* name;
    std::string path;
    TorvoErrorKind kind;
  } kCases[] = {
      {"missing", "no-dir", TorvoErrorKind::kNotFound},
      {"name too long", std::string(300, 'n') + "/child", TorvoErrorKind::kIO},
      {"symlink loop", "loop/child", TorvoErrorKind::kIO},
      // A file where a directory was named is refused, not deleted.
      {"a file", "plain", TorvoErrorKind::kIO},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto removed = remove_local_dir(dir.store_path(c.path));
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().kind(), c.kind) << removed.error().to_string();
  }
  EXPECT_TRUE(fs::is_symlink(dir.path() / "loop"));
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "plain"));
}

TEST(LocalStoreTest, ReaderReadsRangesAndCountsThem) {
  TempDir dir;
  std::string content(100, '\0');
  for (int i = 0; i < 100; ++i) content[i] = static_cast<char>(i);
  write_file(dir.path() / "f", content);
  auto store = ObjectStore::local();
  auto reader = store->open_reader(dir.store_path("f"));
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(*(*reader)->size(), 100u);
  write_file(dir.path() / "g", content + content);
  auto grown = store->open_reader(dir.store_path("g"));
  ASSERT_TRUE(grown.has_value());
  EXPECT_EQ(*(*grown)->size(), 200u);
  write_file(dir.path() / "g", content);  // the size learnt first is kept: no second look
  EXPECT_EQ(*(*grown)->size(), 200u);
  EXPECT_EQ((*reader)->read_range({10, 20})->to_string(), content.substr(10, 10));
  EXPECT_TRUE((*reader)->read_range({5, 5})->empty());
  EXPECT_TRUE((*reader)->read_range({7, 3})->empty());  // end below start: empty
  EXPECT_EQ((*reader)->read_all()->to_string(), content);
  EXPECT_EQ((*reader)->read_all()->to_string(), content);  // again the whole file

  auto past = (*reader)->read_range({90, 110});
  ASSERT_FALSE(past.has_value());
  EXPECT_NE(past.error().source.find("failed to fill whole buffer. Expected 20 bytes, got 10"),
            std::string::npos);
  auto beyond = (*reader)->read_range({200, 220});
  EXPECT_NE(beyond.error().source.find("Expected 20 bytes, got 0"), std::string::npos);

  // Successful reads only: 10 + 0 + 0 + 100 + 100 bytes in five reads.
  EXPECT_EQ(store->io_stats(), (IoStats{5, 210, 0, 0}));

  // A known size is trusted without touching the file; a pending read outlives its reader.
  auto sized = store->open_reader_with_size(dir.store_path("f"), 4097);
  ASSERT_TRUE(sized.has_value());
  EXPECT_EQ(*(*sized)->size(), 4097u);
  std::shared_ptr<RangeReader> r = std::move(*sized);
  std::thread t([r = std::move(r), &content]() mutable {
    auto weak = std::weak_ptr<RangeReader>(r);
    auto bytes = r->read_range({0, 4});
    EXPECT_EQ(bytes->to_string(), content.substr(0, 4));
  });
  t.join();
}

TEST(LocalStoreTest, WholeReadsOfOneReaderFromTwoThreadsEachGetTheWholeFile) {
  TempDir dir;
  std::string content(4 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  write_file(dir.path() / "f", content);
  auto store = ObjectStore::local();
  auto reader = store->open_reader_with_size(dir.store_path("f"), content.size());
  ASSERT_TRUE(reader.has_value());
  std::shared_ptr<RangeReader> shared = std::move(*reader);
  for (int round = 0; round < 4; ++round) {
    std::string got[2];
    std::thread a([&] { got[0] = shared->read_all()->to_string(); });
    std::thread b([&] { got[1] = shared->read_all()->to_string(); });
    a.join();
    b.join();
    ASSERT_EQ(got[0].size(), content.size()) << "round " << round;
    ASSERT_EQ(got[1].size(), content.size()) << "round " << round;
    EXPECT_TRUE(got[0] == content && got[1] == content) << "round " << round;
  }
}

TEST(LocalStoreTest, SmallObjectsUseTheSmallReader) {
  TempDir dir;
  write_file(dir.path() / "f", "0123456789");
  auto store = ObjectStore::local();
  auto small = store->open_reader_with_size(dir.store_path("f"), 4096);
  auto large = store->open_reader_with_size(dir.store_path("f"), 4097);
  EXPECT_EQ((*small)->io_parallelism(), 1024u);
  EXPECT_EQ((*small)->block_size(), 65536u);
  EXPECT_EQ((*large)->io_parallelism(), 8u);
  // The small reader answers from one whole-object fetch.
  EXPECT_EQ((*small)->read_range({2, 5})->to_string(), "234");
  EXPECT_EQ((*small)->read_range({10, 10}).error().source,
            "Invalid range 10..10 for object of size 10 bytes");
  EXPECT_EQ((*small)->read_range({8, 10})->to_string(), "89");
  EXPECT_EQ(*(*small)->size(), 4096u);  // the given size, never compared with the data
  auto failed = store->open_reader_with_size(dir.store_path("missing"), 10);
  auto err = (*failed)->read_all();
  ASSERT_FALSE(err.has_value());
  EXPECT_NE(err.error().source.find("Cloned error: "), std::string::npos);
}

// A client store whose heads, gets and bodies fail a set number of times before they work,
// counting every request.
class FlakyStore final : public testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  ClientResult<ObjectMeta> head(const ObjectPath& p) override {
    ++heads;
    if (head_failures > 0 && head_failures-- > 0)
      return std::unexpected(ClientError::generic("Flaky", "head failed"));
    return inner_->head(p);
  }
  ClientResult<GetResult> get_opts(const ObjectPath& p, const GetOptions& o) override {
    ++gets;
    if (get_failures > 0 && get_failures-- > 0)
      return std::unexpected(ClientError::generic("Flaky", "get failed"));
    TRY_ASSIGN(GetResult got, inner_->get_opts(p, o));
    if (body_failures > 0) {
      const int n = body_failures--;
      got.read_body = [n]() -> ClientResult<Bytes> {
        return std::unexpected(ClientError::generic("Flaky", fmt::format("body {} lost", n)));
      };
    }
    return got;
  }
  int head_failures = 0, get_failures = 0, body_failures = 0;
  int heads = 0, gets = 0;
};

TEST(CloudObjectReaderTest, RequestsAndBodiesAreRetriedAsFarAsTheirBudgets) {
  auto memory = InMemoryStore::make();
  ASSERT_TRUE(memory->put(P("obj"), Bytes::copy_of(std::string("0123456789"))).has_value());
  {
    auto flaky = std::make_shared<FlakyStore>(memory);
    EXPECT_EQ(*CloudObjectReader(flaky, P("obj"), 64, 77, 3).size(), 77u);  // known: no head
    EXPECT_EQ(flaky->heads, 0);
    flaky->head_failures = 3;
    CloudObjectReader reader(flaky, P("obj"), 64, std::nullopt, 3);
    EXPECT_EQ(*reader.size(), 10u);
    EXPECT_EQ(flaky->heads, 4);
    EXPECT_EQ(*reader.size(), 10u);  // kept
    EXPECT_EQ(flaky->heads, 4);
  }
  {
    auto flaky = std::make_shared<FlakyStore>(memory);
    flaky->head_failures = 5;
    CloudObjectReader reader(flaky, P("obj"), 64, std::nullopt, 3);
    auto failed = reader.size();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().source, "head failed");
    EXPECT_EQ(flaky->heads, 4);
    EXPECT_EQ(*reader.size(), 10u);  // a failure is not kept: asked again
    EXPECT_EQ(flaky->heads, 6);
  }
  const struct {
    int get_failures, body_failures;
    std::uint64_t retry_count;
    int gets;
    std::optional<std::string> error;  // else the bytes 2..5
  } kCases[] = {
      {2, 0, 3, 3, std::nullopt}, {4, 0, 3, 4, "get failed"},  {0, 1, 0, 1, "body 1 lost"},
      {0, 1, 1, 2, std::nullopt}, {0, 3, 2, 3, "body 1 lost"},  // the third body's error
      {1, 2, 2, 4, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("get failures {}, body failures {}, retries {}", c.get_failures,
                             c.body_failures, c.retry_count));
    auto flaky = std::make_shared<FlakyStore>(memory);
    flaky->get_failures = c.get_failures;
    flaky->body_failures = c.body_failures;
    auto got = CloudObjectReader(flaky, P("obj"), 64, 10, c.retry_count).read_range({2, 5});
    EXPECT_EQ(flaky->gets, c.gets);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().source, *c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().source;
      EXPECT_EQ(got->to_string(), "234");
    }
  }
}

// A range that reaches past the object's end comes back short from a store that clips it (the
// local file system store): the reader reports a short read, never the fewer bytes as the range.
TEST(CloudObjectReaderTest, ARangeAnsweredShortIsAnError) {
  testing::TempDir dir;
  auto local = LocalFileSystemStore::make();
  auto memory = InMemoryStore::make();
  const ObjectPath path = dir.store_path("obj");
  for (const std::shared_ptr<ClientStore>& store :
       std::vector<std::shared_ptr<ClientStore>>{local, memory}) {
    SCOPED_TRACE(store->debug_string());
    ASSERT_TRUE(store->put(path, Bytes::copy_of(std::string("0123456789"))).has_value());
    CloudObjectReader reader(store, path, 64, 10, 0);
    EXPECT_EQ(reader.read_range({2, 5})->to_string(), "234");
    EXPECT_EQ(reader.read_range({4, 4})->size(), 0u);
    for (const ByteRange range : {ByteRange{5, 20}, ByteRange{0, 11}, ByteRange{9, ~uint64_t{0}}}) {
      auto got = reader.read_range(range);
      ASSERT_FALSE(got.has_value())
          << range.start << ".." << range.end << " gave " << got->size() << " bytes";
    }
  }
}

// A small reader fetches its object once for any number of concurrent first reads, and keeps a
// failed fetch: later reads get its error without asking the store again.
TEST(SmallReaderTest, OneFetchForConcurrentReadsAndAFailureIsKept) {
  auto memory = InMemoryStore::make();
  ASSERT_TRUE(memory->put(P("obj"), Bytes::copy_of(std::string("0123456789"))).has_value());
  auto flaky = std::make_shared<FlakyStore>(memory);
  SmallReader reader(flaky, P("obj"), 3, 10);
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::uint64_t start = static_cast<std::uint64_t>(t);
      auto got = reader.read_range({start, start + 2});
      if (got && got->to_string() == std::string("0123456789").substr(start, 2)) ++right;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(right.load(), 8);
  EXPECT_EQ(flaky->gets, 1);
  EXPECT_EQ(reader.read_range({10, 10}).error().source,
            "Invalid range 10..10 for object of size 10 bytes");
  EXPECT_EQ(reader.read_range({4, 4})->size(), 0u);

  auto failing = std::make_shared<FlakyStore>(memory);
  failing->get_failures = 100;
  SmallReader broken(failing, P("obj"), 3, 10);
  EXPECT_FALSE(broken.read_range({0, 2}).has_value());
  const int asked = failing->gets;
  EXPECT_EQ(asked, 4);  // the first get and three more
  failing->get_failures = 0;
  EXPECT_FALSE(broken.read_range({0, 2}).has_value());
  EXPECT_FALSE(broken.read_all().has_value());
  EXPECT_EQ(failing->gets, asked);
}
TEST(LocalWriterTest, WritesTempFileAndMovesItOverTheFinalPath) {
  TempDir dir;
  auto store = ObjectStore::local();
  const fs::path final_path = dir.path() / "sub" / "deeper" / "data.bin";
  write_file(dir.path() / "keep", "x");
  auto writer = store->create_writer(dir.store_path("sub/deeper/data.bin"));
  ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
  std::string big(10000, 'b');
  ASSERT_TRUE(write_all(**writer, Bytes::copy_of("head").span()).has_value());
  ASSERT_TRUE(write_all(**writer, Bytes::copy_of(big).span()).has_value());
  EXPECT_EQ(*(*writer)->tell(), 10004u);
  // Before shutdown only a temporary file exists.
  EXPECT_FALSE(fs::exists(final_path));
  auto temp = dir_entries(final_path.parent_path());
  ASSERT_EQ(temp.size(), 1u);
  EXPECT_TRUE(temp[0].starts_with(".tmp")) << temp[0];
  EXPECT_EQ(temp[0].size(), 10u);

  auto result = (*writer)->shutdown();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->size, 10004u);
  EXPECT_EQ(slurp(final_path), "head" + big);
  EXPECT_EQ(dir_entries(final_path.parent_path()), std::vector<std::string>{"data.bin"});
  // The e-tag is the one the local store reports for the file.
  auto meta = store->inner->head(dir.store_path("sub/deeper/data.bin"));
  EXPECT_EQ(result->e_tag, meta->e_tag);
  EXPECT_EQ(store->io_stats(), (IoStats{0, 0, 1, 10004}));

  // A second shutdown answers the same result and counts nothing; writes are refused.
  EXPECT_EQ(*(*writer)->shutdown(), *result);
  EXPECT_EQ(store->io_stats().write_iops, 1u);
  auto late = (*writer)->write(Bytes::copy_of("z").span());
  ASSERT_FALSE(late.has_value());
  EXPECT_NE(late.error().message.find("after shutdown"), std::string::npos);
  auto late_flush = (*writer)->flush();
  ASSERT_FALSE(late_flush.has_value());
  EXPECT_NE(late_flush.error().message.find("after shutdown"), std::string::npos);
}

TEST(LocalWriterTest, ARootPathIsRefusedWithALocationInTheSourceTree) {
  for (const bool in_place : {false, true}) {
    auto writer = in_place ? LocalWriter::create_in_place(ObjectPath(), IOTracker())
                           : LocalWriter::create(ObjectPath(), IOTracker());
    ASSERT_FALSE(writer.has_value()) << in_place;
    EXPECT_EQ(writer.error().kind(), TorvoErrorKind::kIO);
    const std::string text = writer.error().to_string();
    EXPECT_TRUE(text.starts_with("TorvoError(IO): file path must have parent, "
                                 "src/torvo/io/local_writer.cc:"))
        << text;
  }
}

// The directories a new file's name asks for are made, however many are missing, and only
// those: the file lands in the deepest one under its own name.
TEST(LocalWriterTest, ANewFileInMissingDirectoriesMakesExactlyThem) {
  TempDir dir;
  auto store = ObjectStore::local();
  auto writer = store->create_new_writer(dir.store_path("a/b/c/new.bin"));
  ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
  ASSERT_TRUE(write_all(**writer, Bytes::copy_of("deep").span()).has_value());
  ASSERT_TRUE((*writer)->shutdown().has_value());
  EXPECT_EQ(slurp(dir.path() / "a" / "b" / "c" / "new.bin"), "deep");
  EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"a"});
  EXPECT_EQ(dir_entries(dir.path() / "a"), std::vector<std::string>{"b"});
  EXPECT_EQ(dir_entries(dir.path() / "a" / "b"), std::vector<std::string>{"c"});
  EXPECT_EQ(dir_entries(dir.path() / "a" / "b" / "c"), std::vector<std::string>{"new.bin"});
}

TEST(LocalWriterTest, ReplacesAnExistingFileAndDropLeavesNothing) {
  TempDir dir;
  auto store = ObjectStore::local();
  write_file(dir.path() / "f", "old");
  {
    auto writer = store->create_writer(dir.store_path("f"));
    ASSERT_TRUE(write_all(**writer, Bytes::copy_of("new content").span()).has_value());
    ASSERT_TRUE((*writer)->flush().has_value());
    EXPECT_EQ(slurp(dir.path() / "f"), "old");  // readers still see the old file
  }                                             // dropped without shutdown
  EXPECT_EQ(slurp(dir.path() / "f"), "old");
  EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"f"});

  auto empty = store->create_writer(dir.store_path("f"));
  auto result = (*empty)->shutdown();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->size, 0u);
  EXPECT_TRUE(result->e_tag->ends_with("-0"));
  EXPECT_EQ(slurp(dir.path() / "f"), "");
}

// A file under a fresh name is written at its path, with no temporary file beside it; dropped
// before shutdown it leaves nothing, and a name written before is replaced whole at shutdown.
TEST(LocalWriterTest, ANewFileIsWrittenInPlaceAndAnExistingOneReplacedWhole) {
  TempDir dir;
  auto store = ObjectStore::local();
  const fs::path final_path = dir.path() / "sub" / "new.bin";
  {
    auto dropped = store->create_new_writer(dir.store_path("sub/new.bin"));
    ASSERT_TRUE(dropped.has_value()) << dropped.error().to_string();
    ASSERT_TRUE(write_all(**dropped, Bytes::copy_of("gone").span()).has_value());
  }
  EXPECT_EQ(dir_entries(final_path.parent_path()), std::vector<std::string>{});

  auto writer = store->create_new_writer(dir.store_path("sub/new.bin"));
  ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
  const std::string big(10000, 'b');
  ASSERT_TRUE(write_all(**writer, Bytes::copy_of(big).span()).has_value());
  ASSERT_TRUE((*writer)->flush().has_value());
  EXPECT_EQ(dir_entries(final_path.parent_path()), std::vector<std::string>{"new.bin"});
  auto result = (*writer)->shutdown();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->size, big.size());
  EXPECT_EQ(result->e_tag, store->inner->head(dir.store_path("sub/new.bin"))->e_tag);
  EXPECT_EQ(slurp(final_path), big);

  auto again = store->create_new_writer(dir.store_path("sub/new.bin"));
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  ASSERT_TRUE(write_all(**again, Bytes::copy_of("second").span()).has_value());
  ASSERT_TRUE((*again)->flush().has_value());
  EXPECT_EQ(slurp(final_path), big);  // readers still see the first file
  ASSERT_TRUE((*again)->shutdown().has_value());
  EXPECT_EQ(slurp(final_path), "second");
  EXPECT_EQ(dir_entries(final_path.parent_path()), std::vector<std::string>{"new.bin"});

  ASSERT_TRUE(store->put_new(dir.store_path("sub/put.bin"), Bytes::copy_of("p").span()));
  EXPECT_EQ(slurp(dir.path() / "sub" / "put.bin"), "p");
}

// A small file is renamed into place on the calling thread, a large one on the I/O pool: both
// land whole, and a rename that fails leaves neither the file nor its temporary file.
TEST(LocalWriterTest, SmallAndLargeFilesLandWholeOrLeaveNothing) {
  for (const size_t size : {size_t{100}, (size_t{1} << 20) + 1}) {
    SCOPED_TRACE(size);
    TempDir dir;
    auto store = ObjectStore::local();
    const std::string content(size, 'c');
    auto ok = store->create_writer(dir.store_path("ok"));
    ASSERT_TRUE(write_all(**ok, Bytes::copy_of(content).span()).has_value());
    auto done = (*ok)->shutdown();
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    EXPECT_EQ(done->size, size);
    EXPECT_EQ(slurp(dir.path() / "ok"), content);

    // A directory that is not empty cannot be renamed over.
    fs::create_directory(dir.path() / "taken");
    write_file(dir.path() / "taken" / "inside", "x");
    auto blocked = store->create_writer(dir.store_path("taken"));
    ASSERT_TRUE(write_all(**blocked, Bytes::copy_of(content).span()).has_value());
    auto failed = (*blocked)->shutdown();
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().to_string().find("failed to persist temp file to"), std::string::npos)
        << failed.error().to_string();
    EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{"ok", "taken"}));
    EXPECT_EQ(dir_entries(dir.path() / "taken"), std::vector<std::string>{"inside"});
  }
}

// A local store makes the directory, its missing parents and its children; what exists already
// is no error (and keeps what it holds), a file where a directory belongs is. A store without
// directories has nothing to make.
TEST(ObjectStoreTest, MakeDirectoriesLaysOutADirectoryAndItsChildren) {
  TempDir dir;
  auto store = ObjectStore::local();
  const std::array<std::string_view, 2> children{"_a", "_b"};
  ASSERT_TRUE(store->make_directories(dir.store_path("x/y/t"), children).has_value());
  EXPECT_EQ(dir_entries(dir.path() / "x" / "y" / "t"), (std::vector<std::string>{"_a", "_b"}));
  write_file(dir.path() / "x" / "y" / "t" / "_a" / "kept", "k");
  ASSERT_TRUE(store->make_directories(dir.store_path("x/y/t"), children).has_value());
  EXPECT_EQ(slurp(dir.path() / "x" / "y" / "t" / "_a" / "kept"), "k");
  ASSERT_TRUE(store->make_directories(dir.store_path("bare"), {}).has_value());
  EXPECT_EQ(dir_entries(dir.path() / "bare"), std::vector<std::string>{});

  write_file(dir.path() / "file", "f");
  fs::create_directory(dir.path() / "u");
  write_file(dir.path() / "u" / "_b", "b");
  for (const char* blocked : {"file", "u"}) {
    SCOPED_TRACE(blocked);
    auto made = store->make_directories(dir.store_path(blocked), children);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind(), TorvoErrorKind::kIO);
  }
  EXPECT_EQ(slurp(dir.path() / "file"), "f");
  EXPECT_EQ(slurp(dir.path() / "u" / "_b"), "b");

  EXPECT_TRUE(ObjectStore::memory()->make_directories(P("m"), children).has_value());
}

TEST(ObjectStoreTest, PutCopyListAndRemoveOnBothSchemes) {
  TempDir dir;
  for (auto store : {ObjectStore::local(), ObjectStore::memory()}) {
    SCOPED_TRACE(store->scheme);
    const ObjectPath base = store->scheme == "file" ? dir.store_path("root") : P("root");
    ASSERT_TRUE(store->put(base.child("b.txt"), Bytes::copy_of("bee").span()).has_value());
    ASSERT_TRUE(store->put(base.child("a").child("x"), Bytes::copy_of("ex").span()).has_value());
    ASSERT_TRUE(store->copy(base.child("b.txt"), base.child("c").child("copy")).has_value());
    EXPECT_EQ(store->read_one_all(base.child("c").child("copy"))->to_string(), "bee");
    EXPECT_EQ(*store->size(base.child("b.txt")), 3u);
    EXPECT_TRUE(*store->exists(base.child("b.txt")));
    auto names = *store->list_dir(base);
    EXPECT_EQ(names.back(), "b.txt");  // sub-directories first, then objects
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b.txt", "c"}));
    std::size_t listed = 0;
    auto stream = store->list(base);
    while (auto item = stream.next()) {
      ASSERT_TRUE(item->has_value());
      ++listed;
    }
    EXPECT_EQ(listed, 3u);
    ASSERT_TRUE(store->remove_dir_all(base).has_value());
    EXPECT_FALSE(*store->exists(base.child("b.txt")));
  }
}

// A client store whose listings fail with a transient error a given number of times.
class FlakyListStore final : public testing::ForwardingStore {
 public:
  FlakyListStore(std::shared_ptr<ClientStore> inner, int failures, std::size_t after)
      : ForwardingStore(std::move(inner)), failures_(failures), after_(after) {}
  MetaStream list(const std::optional<ObjectPath>& prefix) override {
    return wrap(inner_->list(prefix));
  }
  MetaStream list_with_offset(const std::optional<ObjectPath>& prefix,
                              const ObjectPath& offset) override {
    return wrap(inner_->list_with_offset(prefix, offset));
  }

 private:
  MetaStream wrap(MetaStream inner) {
    auto s = std::make_shared<MetaStream>(std::move(inner));
    return MetaStream([this, s]() -> std::optional<ClientResult<ObjectMeta>> {
      if (delivered_ >= after_ && failures_ > 0) {
        --failures_;
        return ClientResult<ObjectMeta>(std::unexpected(ClientError::generic("Flaky", "timeout")));
      }
      auto item = s->next();
      if (item) ++delivered_;
      return item;
    });
  }
  int failures_;
  std::size_t after_;
  std::size_t delivered_ = 0;  // over every listing, retries included
};

TEST(ObjectStoreTest, ListingRetriesTransientErrorsWithoutRepeats) {
  for (int failures : {2, 6}) {
    auto memory = InMemoryStore::make();
    for (const char* name : {"d/1", "d/2", "d/3", "d/4", "d/5"})
      ASSERT_TRUE(memory->put(P(name), Bytes::copy_of("x")).has_value());
    auto store = ObjectStore::memory();
    store->inner = std::make_shared<FlakyListStore>(memory, failures, 3);
    std::vector<std::string> seen;
    std::optional<TorvoError> error;
    auto stream = store->list(P("d"));
    while (auto item = stream.next()) {
      if (!item->has_value()) {
        error = item->error();
        break;
      }
      seen.push_back((*item)->location.as_str());
    }
    if (failures <= 5) {
      EXPECT_EQ(seen, (std::vector<std::string>{"d/1", "d/2", "d/3", "d/4", "d/5"}));
      EXPECT_FALSE(error.has_value());
    } else {
      EXPECT_EQ(seen.size(), 3u);  // the sixth failure is delivered
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->kind(), TorvoErrorKind::kIO);
    }
  }
}

TEST(ObjectWriterTest, SmallObjectIsOnePutLargeOneIsMultipart) {
  auto store = ObjectStore::memory();
  auto client = store->inner;
  // Count through a tracking layer to see puts and parts.
  store->inner = std::make_shared<IoTrackingStore>(client, store->io_tracker);
  const std::uint64_t initial = *initial_upload_size();
  const struct {
    std::uint64_t size;
    std::uint64_t writes;  // one put, or one per part
  } kCases[] = {{0, 1}, {initial - 1, 1}, {initial, 1}, {initial + 1, 2}};
  std::uint64_t writes_before = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    std::string content(c.size, '\0');
    for (std::size_t i = 0; i < content.size(); i += 4093) content[i] = static_cast<char>(i / 4093);
    auto writer = store->create_writer(P("obj"));
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(write_all(**writer, Bytes::copy_of(content).span()).has_value());
    EXPECT_EQ(*(*writer)->tell(), c.size);
    auto result = (*writer)->shutdown();
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(result->size, c.size);
    EXPECT_EQ(*(*writer)->shutdown(), *result);
    EXPECT_EQ(client->get(P("obj"))->bytes()->to_string(), content);
    EXPECT_EQ(store->io_stats().write_iops - writes_before, c.writes);
    writes_before = store->io_stats().write_iops;
  }
}

TEST(ObjectWriterTest, PartSizesGrowEveryHundredParts) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  EXPECT_EQ(next_part_capacity(5 * kMiB, 0, false), 5 * kMiB);
  EXPECT_EQ(next_part_capacity(5 * kMiB, 100, false), 10 * kMiB);  // the 102nd part
  EXPECT_EQ(next_part_capacity(5 * kMiB, 99, false), 5 * kMiB);
  EXPECT_EQ(next_part_capacity(5 * kMiB, 250, false), 15 * kMiB);
  EXPECT_EQ(next_part_capacity(12 * kMiB, 150, false), 12 * kMiB);
  EXPECT_EQ(next_part_capacity(5 * kMiB, 250, true), 5 * kMiB);
}

// A client store whose upload fails the part handed over at call `failing_call` (counted from
// 0 across the store) once with a reset connection.
class ResettingStore final : public testing::ForwardingStore {
 public:
  ResettingStore(std::shared_ptr<ClientStore> inner, int failing_call)
      : ForwardingStore(std::move(inner)), failing_call_(failing_call) {}
  ClientResult<std::unique_ptr<MultipartUpload>> put_multipart_opts(const ObjectPath& p,
                                                                    const PutOptions& o) override;
  std::shared_ptr<ClientStore> client() const { return inner_; }
  const int failing_call_;
  std::atomic<int> calls_{0};
  std::atomic<int> resets_{0};
  std::string failure_ = "Connection Reset By Peer (os error 104)";
};

class ResettingUpload final : public MultipartUpload {
 public:
  ResettingUpload(std::unique_ptr<MultipartUpload> inner, ResettingStore* store)
      : inner_(std::move(inner)), store_(store) {}
  std::string debug_string() const override { return "ResettingUpload"; }
  PendingPart put_part(PutPayload payload) override {
    PendingPart real = inner_->put_part(std::move(payload));
    const bool fails = store_->calls_++ == store_->failing_call_;
    return [real = std::move(real), store = store_, fails]() -> ClientResult<void> {
      if (fails && store->resets_++ == 0)
        return std::unexpected(ClientError::generic("S3", store->failure_));
      return real();
    };
  }
  ClientResult<PutResult> complete() override { return inner_->complete(); }
  ClientResult<void> abort() override { return inner_->abort(); }

 private:
  std::unique_ptr<MultipartUpload> inner_;
  ResettingStore* store_;
};

ClientResult<std::unique_ptr<MultipartUpload>> ResettingStore::put_multipart_opts(
    const ObjectPath& p, const PutOptions& o) {
  TRY_ASSIGN(auto upload, inner_->put_multipart_opts(p, o));
  return std::unique_ptr<MultipartUpload>(
      std::make_unique<ResettingUpload>(std::move(upload), this));
}

// A part sent again keeps its place: every part holds its own byte value, so a part that moved
// shows up in the content, not in the length. The cases run side by side to share the wait
// before the retry.
TEST(ObjectWriterTest, PartsAfterAResetConnectionAreSentAgain) {
  TempDir dir;
  const std::uint64_t initial = *initial_upload_size();
  struct Case {
    const char* name;
    bool local;
    int failing_part;  // of three: two full parts and a last one of 10 bytes
  };
  const Case cases[] = {
      {"memory, first part", false, 0},
      {"memory, last part", false, 2},
      {"local files, first part", true, 0},
      {"local files, last part", true, 2},
  };
  std::string content(initial, 'a');
  content += std::string(initial, 'b');
  content += std::string(10, 'c');
  std::vector<std::string> outcomes(std::size(cases));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    threads.emplace_back([&, i] {
      const Case& c = cases[i];
      std::shared_ptr<ClientStore> inner = InMemoryStore::make();
      if (c.local) inner = LocalFileSystemStore::make();
      auto client = std::make_shared<ResettingStore>(inner, c.failing_part);
      auto store = ObjectStore::memory();
      store->inner = client;
      const ObjectPath path = dir.store_path(fmt::format("obj{}", i));
      auto writer = ObjectWriter::create(*store, path);
      if (!write_all(**writer, Bytes::copy_of(content).span()).has_value()) {
        outcomes[i] = "write failed";
        return;
      }
      auto result = (*writer)->shutdown();
      if (!result) {
        outcomes[i] = result.error().to_string();
        return;
      }
      std::string stored = (*client->client()->get(path)->bytes()).to_string();
      outcomes[i] = fmt::format("resets {}, calls {}, {}", (*writer)->connection_resets(),
                                client->calls_.load(),
                                stored == content ? "content right" : "content wrong");
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(outcomes[i], "resets 1, calls 3, content right") << cases[i].name;
}

// Any other failure of a part ends the upload at once: nothing is sent again.
TEST(ObjectWriterTest, APartFailingForAnotherReasonIsNotSentAgain) {
  const std::uint64_t initial = *initial_upload_size();
  auto client = std::make_shared<ResettingStore>(InMemoryStore::make(), 0);
  client->failure_ = "Permission denied (os error 13)";
  auto store = ObjectStore::memory();
  store->inner = client;
  auto writer = ObjectWriter::create(*store, P("obj"));
  ASSERT_TRUE(writer.has_value());
  std::string content(initial + 10, 'p');
  // The failure comes out of a later write or out of the shutdown, whichever sees it first.
  std::string failure;
  if (auto written = write_all(**writer, Bytes::copy_of(content).span()); !written) {
    failure = written.error().message;
  } else if (auto result = (*writer)->shutdown(); !result) {
    failure = result.error().to_string();
  }
  EXPECT_NE(failure.find("Permission denied"), std::string::npos) << failure;
  EXPECT_EQ((*writer)->connection_resets(), 0u);
  EXPECT_FALSE(client->client()->head(P("obj")).has_value());
}

TEST(WriterExtensionsTest, MessagesAndFootersHaveTheirByteLayout) {
  auto store = ObjectStore::memory();
  auto writer = store->create_writer(P("f"));
  google::protobuf::StringValue empty;
  EXPECT_EQ(*write_message(**writer, empty), 0u);
  google::protobuf::StringValue text;
  text.set_value("hi");
  EXPECT_EQ(*write_message(**writer, text), 4u);
  const std::uint64_t n = text.ByteSizeLong();
  EXPECT_EQ(*write_message(**writer, empty), 8u + n);
  const std::uint8_t magic[] = {'T', 'O', 'R', 'V'};
  ASSERT_TRUE(write_footer(**writer, 16, 0, 3, magic).has_value());
  ASSERT_TRUE((*writer)->shutdown().has_value());
  std::string bytes = store->read_one_all(P("f"))->to_string();
  ASSERT_EQ(bytes.size(), 12u + n + 16u);
  EXPECT_EQ(bytes.substr(0, 4), std::string(4, '\0'));
  EXPECT_EQ(bytes.substr(4, 4), std::string({static_cast<char>(n), 0, 0, 0}));
  EXPECT_EQ(bytes.substr(bytes.size() - 16),
            std::string({16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 'T', 'O', 'R', 'V'}));
}

// A writer whose sink takes nothing.
class StuckWriter final : public PositionedWriter {
 public:
  WriteResultOr<std::size_t> write(std::span<const std::uint8_t>) override {
    ++writes;
    return 0;
  }
  WriteResultOr<void> flush() override { return {}; }
  WriteResultOr<void> close() override { return {}; }
  Result<std::uint64_t> tell() override { return 0; }
  Result<WriteResult> shutdown() override { return WriteResult{}; }
  int writes = 0;
};

TEST(WriterExtensionsTest, AWriteOfZeroBytesFailsTheFooter) {
  StuckWriter writer;
  const std::uint8_t magic[] = {'T', 'O', 'R', 'V'};
  auto r = write_footer(writer, 16, 0, 3, magic);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TorvoErrorKind::kIO);
  EXPECT_NE(r.error().to_string().find("failed to write whole buffer"), std::string::npos);
  EXPECT_EQ(writer.writes, 1);  // nothing further is written
}

TEST(TrackingStoreTest, CountsEachOperationKind) {
  IOTracker tracker;
  auto target = InMemoryStore::make();
  IoTrackingStore store(target, tracker);
  PutPayload payload;
  payload.chunks = {Bytes::copy_of("abc"), Bytes::copy_of("defg")};
  ASSERT_TRUE(store.put(P("a"), payload).has_value());
  EXPECT_EQ(tracker.stats(), (IoStats{0, 0, 1, 7}));
  EXPECT_FALSE(store.put_opts(P("a"), Bytes(), PutOptions{PutMode::kCreate}).has_value());
  EXPECT_EQ(tracker.stats(), (IoStats{0, 0, 2, 7}));  // failed puts count too
  EXPECT_FALSE(store.get_range(P("missing"), {0, 1}).has_value());
  EXPECT_EQ(tracker.stats().read_iops, 0u);  // failed gets do not
  ASSERT_TRUE(store.get_ranges(P("a"), {{0, 3}, {3, 3}, {4, 6}}).has_value());
  EXPECT_EQ(tracker.stats(), (IoStats{1, 5, 2, 7}));
  EXPECT_FALSE(store.get_range(P("a"), {5, 100}).has_value());  // past the end: a failed get
  EXPECT_EQ(tracker.stats(), (IoStats{1, 5, 2, 7}));
  ASSERT_TRUE(store.get_range(P("a"), {5, 7}).has_value());
  EXPECT_EQ(tracker.stats(), (IoStats{2, 7, 2, 7}));
  (void)store.head(P("a"));
  (void)store.list(P("a"));  // counted at the call, never pulled
  (void)store.list_with_delimiter(std::nullopt);
  EXPECT_EQ(tracker.stats(), (IoStats{5, 7, 2, 7}));
  (void)store.copy(P("a"), P("b"));
  (void)store.rename_if_not_exists(P("b"), P("a"));
  (void)store.delete_object(P("b"));
  EXPECT_EQ(tracker.stats(), (IoStats{5, 7, 5, 7}));
  auto upload = store.put_multipart(P("m"));
  (void)(*upload)->put_part(Bytes::copy_of("12345"));
  (void)(*upload)->put_part(Bytes());
  (void)(*upload)->put_part(Bytes::copy_of("1234567"));
  EXPECT_EQ(tracker.stats(), (IoStats{5, 7, 8, 19}));
  // The structure form on one line; its display puts each field on a line of its own.
  const std::string fields = "target: " + target->debug_string() + ", stats: " +
                             tracker.debug_string();
  EXPECT_EQ(store.debug_string(), "IoTrackingStore { " + fields + " }");
  EXPECT_EQ(store.display_string(), "IoTrackingStore {\n    target: " + target->debug_string() +
                                        ",\n    stats: " + tracker.debug_string() + ",\n}");
}

TEST(SettingsTest, NumbersFromTheEnvironment) {
  EXPECT_EQ(parse_unsigned("+12"), 12u);
  EXPECT_EQ(parse_unsigned("12 "), std::nullopt);
  EXPECT_EQ(parse_unsigned("+"), std::nullopt);
  EXPECT_EQ(parse_unsigned("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_signed32("-5"), -5);
  EXPECT_EQ(parse_signed32("-"), std::nullopt);
  EXPECT_EQ(parse_signed32("2147483648"), std::nullopt);
  EXPECT_EQ(parse_signed32("-2147483648"), std::numeric_limits<std::int32_t>::min());

  auto local = ObjectStore::local();
  auto memory = ObjectStore::memory();
  {
    ScopedEnv unset("TORVO_IO_THREADS", std::nullopt);
    EXPECT_EQ(*local->io_parallelism(), 8u);
    EXPECT_EQ(*memory->io_parallelism(), 64u);
  }
  {
    ScopedEnv twelve("TORVO_IO_THREADS", "+12");
    EXPECT_EQ(*local->io_parallelism(), 12u);
    EXPECT_EQ(*memory->io_parallelism(), 12u);
  }
  {
    ScopedEnv bad("TORVO_IO_THREADS", "twelve");
    EXPECT_FALSE(local->io_parallelism().has_value());
  }
  {
    // Bytes that are no text count as unset, as for every setting.
    ScopedEnv binary("TORVO_IO_THREADS", std::string("1\xff"));
    EXPECT_EQ(local->io_parallelism().value_or(0), 8u);
  }
  // Copies share the totals; separately made stores do not.
  ObjectStore copy = *memory;
  copy.io_tracker.record_read(5);
  EXPECT_EQ(memory->io_stats().read_bytes, 5u);
  EXPECT_EQ(ObjectStore::memory()->io_stats(), IoStats{});
}

// The size is kept for the process once accepted, so each value is tried in a fresh one: below
// 5 MiB or above 5 GiB is refused at first use, a value that is no decimal number means 5 MiB.
TEST(SettingsDeathTest, InitialUploadSizeAtEveryValueKind) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr std::uint64_t kMiB = 1024 * 1024;
  const struct {
    std::string value;
    std::optional<std::uint64_t> size;  // else refused with `text`
    std::string text;
  } kCases[] = {
      {"5242879", std::nullopt, "TORVO_INITIAL_UPLOAD_SIZE must be at least 5MB"},
      {"5368709121", std::nullopt, "TORVO_INITIAL_UPLOAD_SIZE must be at most 5GB"},
      {"5242880", 5 * kMiB, ""},
      {"+6291456", 6 * kMiB, ""},
      {"-6291456", 5 * kMiB, ""},
      {"six", 5 * kMiB, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EXIT(
        {
          ::setenv("TORVO_INITIAL_UPLOAD_SIZE", c.value.c_str(), 1);
          auto got = initial_upload_size();
          const bool ok = c.size ? got.has_value() && *got == *c.size
                                 : !got.has_value() &&
                                       got.error().to_string().find(c.text) != std::string::npos &&
                                       !ObjectWriter::create(*ObjectStore::memory(), P("o"));
          std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}
// The size is read once per process, so each value is tried in a fresh one. A malformed value
// fails every store opened for a location; the scratch stores (local(), memory()) cannot
// report it and take the default; bytes that are no text count as unset.
TEST(SettingsDeathTest, MaxIopSizeAtEveryValueKind) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::string value;
    bool located_store_opens;
    std::uint64_t size;
  };
  const Case kCases[] = {
      {"malformed", "abc", false, kDefaultMaxIopSize},
      {"a lone sign", "+", false, kDefaultMaxIopSize},
      {"not text", "12\xff", true, kDefaultMaxIopSize},
      {"with a sign", "+4096", true, 4096},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          ::setenv("TORVO_MAX_IOP_SIZE", c.value.c_str(), 1);
          const bool scratch_ok = ObjectStore::local()->max_iop_size == c.size &&
                                  ObjectStore::memory()->max_iop_size == c.size;
          auto registry = ObjectStoreRegistry::new_default();
          auto located = from_uri_and_params(*registry, "memory:///t", ObjectStoreParams{});
          const bool located_ok = located.has_value() == c.located_store_opens &&
                                  (!located || located->first->max_iop_size == c.size);
          std::_Exit(scratch_ok && located_ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(StorageOptionsTest, EnvironmentOverridesAndRefreshOffsets) {
  ScopedEnv aws("AWS_ALLOW_HTTP", "true");
  ScopedEnv azure("AZURE_STORAGE_ALLOW_HTTP", "false");
  ScopedEnv retries("OBJECT_STORE_CLIENT_MAX_RETRIES", std::nullopt);
  auto options = storage_options_from_env({{"allow_http", "false"}, {"x", "y"}});
  EXPECT_EQ(options["allow_http"], "true");
  EXPECT_EQ(options["x"], "y");
  EXPECT_FALSE(options.contains("client_max_retries"));
  {
    // A value that is not text is passed over; the caller's value stands.
    ScopedEnv binary("OBJECT_STORE_CLIENT_RETRY_TIMEOUT", std::string("\xff\xfe"));
    auto kept = storage_options_from_env({{"client_retry_timeout", "30s"}});
    EXPECT_EQ(kept["client_retry_timeout"], "30s");
  }
  using std::chrono::nanoseconds;
  EXPECT_EQ(StorageOptionsAccessor::refresh_offset({{"refresh_offset_millis", "1500"}}),
            nanoseconds(1'500'000'000));
  EXPECT_EQ(StorageOptionsAccessor::refresh_offset({{"refresh_offset_millis", "-5"}}),
            std::chrono::seconds(60));
}

class CountingSource final : public StorageOptionsSource {
 public:
  base::Result<std::optional<StorageOptions>, std::string> fetch() override {
    ++fetches;
    return answer;
  }
  std::string provider_id() const override { return "counting"; }
  int fetches = 0;
  std::optional<StorageOptions> answer;
};

TEST(StorageOptionsTest, ExpiredOptionsAreFetchedAgain) {
  auto source = std::make_shared<CountingSource>();
  auto accessor = StorageOptionsAccessor::with_provider(
      StorageOptions{{"expires_at_millis", "1000"}, {"k", "initial"}}, source);
  EXPECT_EQ((*accessor->get_options())["k"], "initial");  // no options from the source
  EXPECT_EQ((*accessor->get_options())["k"], "initial");
  EXPECT_EQ(source->fetches, 2);
  source->answer = StorageOptions{{"k", "fresh"}};  // no expiry: valid from now on
  EXPECT_EQ((*accessor->get_options())["k"], "fresh");
  EXPECT_EQ((*accessor->get_options())["k"], "fresh");
  EXPECT_EQ(source->fetches, 3);
  EXPECT_EQ(accessor->identity(), "counting");

  auto none =
      StorageOptionsAccessor::with_provider(std::nullopt, std::make_shared<CountingSource>());
  EXPECT_EQ(none->get_options().error().to_string().find(
                "TorvoError(IO): Provider returned no storage options"),
            0u);
  auto fixed = StorageOptionsAccessor::with_static_options({{"a", "1"}});
  EXPECT_TRUE(fixed->identity().starts_with("static_options_"));
  EXPECT_EQ(fixed->identity(),
            StorageOptionsAccessor::with_static_options({{"a", "1"}})->identity());
  EXPECT_NE(fixed->identity(),
            StorageOptionsAccessor::with_static_options({{"a", "2"}})->identity());
}

// Only a plain decimal count of milliseconds (a leading plus allowed) is an expiry; any other
// text leaves the options valid for good, and the provider is then never asked. An expiry within
// the refresh offset (60 s by default) of now is already due.
TEST(StorageOptionsTest, ExpiryTextsAndTheRefreshOffsetDecideWhenTheProviderIsAsked) {
  const auto now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  const std::pair<std::string, int> kCases[] = {
      {"+1000", 1},
      {"1000", 1},
      {"-1000", 0},
      {"", 0},
      {"10a0", 0},
      {"123456789012345678901", 0},
      {std::to_string(now + 61'000), 0},
      {std::to_string(now + 60'000), 1},
  };
  for (const auto& [expiry, fetches] : kCases) {
    SCOPED_TRACE(expiry);
    auto source = std::make_shared<CountingSource>();
    source->answer = StorageOptions{{"k", "fresh"}};
    auto accessor = StorageOptionsAccessor::with_provider(
        StorageOptions{{"expires_at_millis", expiry}, {"k", "initial"}}, source);
    auto first = accessor->get_options();
    auto second = accessor->get_options();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(source->fetches, fetches);
    EXPECT_EQ((*second)["k"], fetches ? "fresh" : "initial");
  }
}

// The refresh offset is any unsigned 64-bit count of milliseconds: one longer than the time
// left before the expiry renews the options on every call, however large, and the margin is
// never wrapped into a short or negative one.
TEST(StorageOptionsTest, ALongRefreshOffsetRenewsOnEveryCall) {
  const auto now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const struct {
    std::string offset;
    uint64_t expiry;
    int fetches;
  } kCases[] = {
      {"0", now + 3'600'000, 0},
      {"3599000", now + 3'600'000, 0},
      {"3601000", now + 3'600'000, 2},
      {"9300000000000000", now + 3'600'000, 2},      // past 2^63 ns: wrapped to about 90 years
      {"9300000000000000", now + 3'155'760'000'000, 2},  // 100 years ahead
      {"9223372036854775807", now + 3'600'000, 2},   // 2^63 - 1 ms
      {"18446744073709551615", now + 3'600'000, 2},  // 2^64 - 1 ms: wrapped to -1 ms
      {"18446744073709551615", kMax, 2},
      {"9223372036854775808", kMax, 0},  // 2^63 ms before the last expiry there is
      {"60000", kMax, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.offset + " before " + std::to_string(c.expiry));
    auto source = std::make_shared<CountingSource>();
    source->answer = StorageOptions{{"k", "fresh"}, {"expires_at_millis", std::to_string(c.expiry)}};
    auto accessor = StorageOptionsAccessor::with_provider(
        StorageOptions{{"expires_at_millis", std::to_string(c.expiry)},
                       {"refresh_offset_millis", c.offset},
                       {"k", "initial"}},
        source);
    EXPECT_EQ(accessor->refresh_offset_millis(), std::stoull(c.offset));
    auto first = accessor->get_options();
    auto second = accessor->get_options();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(source->fetches, c.fetches);
    EXPECT_EQ((*second)["k"], c.fetches ? "fresh" : "initial");
  }
  using std::chrono::nanoseconds;
  const std::pair<const char*, nanoseconds> kDurations[] = {
      {"9223372036854", nanoseconds(9'223'372'036'854'000'000)},
      {"9223372036855", nanoseconds::max()},
      {"18446744073709551615", nanoseconds::max()},
  };
  for (const auto& [millis, duration] : kDurations) {
    EXPECT_EQ(StorageOptionsAccessor::refresh_offset({{"refresh_offset_millis", millis}}), duration)
        << millis;
  }
  EXPECT_NE(StorageOptionsAccessor::with_static_options(
                {{"refresh_offset_millis", "18446744073709551615"}})
                ->debug_string()
                .find("refresh_offset: 18446744073709551615000000ns"),
            std::string::npos);
}

// The clock's reading that expiries are compared with: whole milliseconds, the part of one
// dropped, and a clock set before 1970 read as 1970 rather than as a count near 2^64 that would
// leave every cached entry stale.
TEST(StorageOptionsTest, AClockBeforeTheEpochReadsAsTheEpoch) {
  using std::chrono::system_clock;
  using namespace std::chrono_literals;
  const system_clock::time_point epoch{};
  const struct {
    system_clock::time_point at;
    uint64_t millis;
  } kCases[] = {
      {epoch - 1ms, 0},
      {epoch - 1us, 0},
      {epoch - std::chrono::hours(24 * 365 * 30), 0},
      {epoch, 0},
      {epoch + 999us, 0},
      {epoch + 1500us, 1},
      {epoch + 1'799'027'395'712ms, 1'799'027'395'712},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(epoch_millis(c.at), c.millis) << c.at.time_since_epoch().count();
  }
}

TEST(StorageOptionsTest, SipHashMatchesTheReferenceVectors) {
  // SipHash-1-3 with zero keys, checked against an independent implementation (CPython's
  // bytes hash with PYTHONHASHSEED=0), across the 8-byte block boundary.
  EXPECT_EQ(siphash13("a"), 0x407448d2b89b1813ULL);
  EXPECT_EQ(siphash13("abcdefgh"), 0x3f7b849c0b8e35eaULL);
  EXPECT_EQ(siphash13("hello world, this is 27 b"), 0xeb2d02f19cfc9484ULL);
}

// The path of a ready-made store's URL is the table's base: the root, "/" or nothing, is the
// empty path, and percent escapes are decoded.
TEST(ObjectStoreTest, BasePathsOfUrlPaths) {
  const std::pair<const char*, const char*> kCases[] = {
      {"/", ""}, {"", ""}, {"/a/b", "a/b"}, {"/a%20b/", "a b"}};
  for (const auto& [url_path, base] : kCases) {
    auto path = ObjectPath::from_url_path(url_path);
    ASSERT_TRUE(path.has_value()) << url_path;
    EXPECT_EQ(path->as_str(), base) << url_path;
  }
}

// Only a store of the exact scheme "file" opens files itself; any other opens a reader over its
// object interface, which asks for nothing until read, so a missing object fails the first size.
TEST(ObjectStoreTest, ReadersOpenByTheExactScheme) {
  TempDir dir;
  write_file(dir.path() / "f", "abc");
  const struct {
    const char* scheme;
    bool local;
  } kCases[] = {{"file", true}, {"File", false}, {"FILE", false}, {"memory", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.scheme);
    auto store =
        std::string_view(c.scheme) == "memory" ? ObjectStore::memory() : ObjectStore::local();
    store->scheme = c.scheme;
    store->block_size = 12345;
    auto reader = store->open_reader(dir.store_path("f"));
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    EXPECT_EQ((*reader)->block_size(), 12345u);
    EXPECT_EQ((*reader)->debug_string().starts_with("LocalObjectReader"), c.local)
        << (*reader)->debug_string();
    auto missing = store->open_reader(dir.store_path("nope"));
    if (c.local) {
      ASSERT_FALSE(missing.has_value());
      EXPECT_EQ(missing.error().kind(), TorvoErrorKind::kNotFound);
      continue;
    }
    ASSERT_TRUE(missing.has_value()) << missing.error().to_string();
    EXPECT_FALSE((*missing)->size().has_value());
  }
}

}  // namespace
}  // namespace torvo::io
