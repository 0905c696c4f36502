#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/arrow/buffer.h"
#include "torvo/io/local_fs_store.h"
#include "torvo/io/memory_store.h"
#include "torvo/io/test_util.h"

namespace torvo::io {
namespace {

namespace fs = std::filesystem;

using testing::P;
using testing::TempDir;

struct Backend {
  std::string name;
  std::function<std::shared_ptr<ClientStore>(const fs::path& dir)> make;
  friend void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }
};

class ClientStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { store_ = GetParam().make(dir_.path()); }
  std::string read(const ObjectPath& p) {
    auto r = store_->get(p);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    if (!r) return "";
    auto b = r->bytes();
    EXPECT_TRUE(b.has_value());
    return b ? b->to_string() : "";
  }
  void put(std::string_view p, std::string_view text) {
    ASSERT_TRUE(store_->put(P(p), Bytes::copy_of(text)).has_value());
  }

  TempDir dir_;
  std::shared_ptr<ClientStore> store_;
};

// One table of operations, run against both back ends: they must agree on every answer.
TEST_P(ClientStoreTest, OperationsAgreeAcrossBackends) {
  put("a/b.txt", "hello");
  put("a/c/d.bin", "xyz");
  put("e", "");

  EXPECT_EQ(read(P("a/b.txt")), "hello");
  EXPECT_EQ(read(P("e")), "");

  // Ranged reads; a non-empty range starting at or past the end fails (ranges that end past it:
  // ShortRangesDifferByBackend).
  ASSERT_EQ(store_->get_range(P("a/b.txt"), {1, 3})->to_string(), "el");
  ASSERT_EQ(store_->get_range(P("a/b.txt"), {3, 5})->to_string(), "lo");
  EXPECT_FALSE(store_->get_range(P("a/b.txt"), {5, 6}).has_value());
  EXPECT_TRUE(store_->get_range(P("a/b.txt"), {9, 9})->empty());
  auto ranges = store_->get_ranges(P("a/b.txt"), {{0, 1}, {4, 5}});
  ASSERT_TRUE(ranges.has_value());
  EXPECT_EQ((*ranges)[0].to_string() + (*ranges)[1].to_string(), "ho");

  auto meta = store_->head(P("a/c/d.bin"));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->size, 3u);
  EXPECT_EQ(meta->location, P("a/c/d.bin"));

  // Missing objects are NotFound for get, head, delete, copy and rename.
  using K = ClientError::Kind;
  EXPECT_EQ(store_->get(P("nope")).error().kind, K::kNotFound);
  EXPECT_EQ(store_->head(P("a/nope")).error().kind, K::kNotFound);
  EXPECT_EQ(store_->delete_object(P("nope")).error().kind, K::kNotFound);
  EXPECT_EQ(store_->copy(P("nope"), P("x")).error().kind, K::kNotFound);
  EXPECT_EQ(store_->rename(P("nope"), P("x")).error().kind, K::kNotFound);

  // Create-only put refuses an existing object and leaves it untouched.
  PutOptions create{PutMode::kCreate};
  EXPECT_EQ(store_->put_opts(P("a/b.txt"), Bytes::copy_of("other"), create).error().kind,
            K::kAlreadyExists);
  EXPECT_EQ(read(P("a/b.txt")), "hello");
  auto made = store_->put_opts(P("new/one"), Bytes::copy_of("1"), create);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(read(P("new/one")), "1");
  // A put answers the e-tag a head then reports, whether it made the object or replaced it.
  EXPECT_EQ(made->e_tag, store_->head(P("new/one"))->e_tag);
  auto replaced = store_->put(P("a/c/d.bin"), Bytes::copy_of("xyz"));
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->e_tag, store_->head(P("a/c/d.bin"))->e_tag);

  // Copy and rename, plain and refusing to replace.
  ASSERT_TRUE(store_->copy(P("a/b.txt"), P("f/g")).has_value());
  EXPECT_EQ(read(P("f/g")), "hello");
  EXPECT_EQ(store_->copy_if_not_exists(P("e"), P("f/g")).error().kind, K::kAlreadyExists);
  EXPECT_EQ(store_->rename_if_not_exists(P("e"), P("f/g")).error().kind, K::kAlreadyExists);
  EXPECT_EQ(read(P("f/g")), "hello");
  EXPECT_EQ(read(P("e")), "");
  ASSERT_TRUE(store_->rename_if_not_exists(P("e"), P("f/h")).has_value());
  EXPECT_EQ(store_->head(P("e")).error().kind, K::kNotFound);
  ASSERT_TRUE(store_->rename(P("new/one"), P("f/g")).has_value());
  EXPECT_EQ(read(P("f/g")), "1");

  // Listings.
  auto all = collect(store_->list(P("a")));
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> names;
  for (const auto& m : *all) names.push_back(m.location.as_str());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a/b.txt", "a/c/d.bin"}));

  auto level = store_->list_with_delimiter(P("a"));
  ASSERT_TRUE(level.has_value());
  ASSERT_EQ(level->common_prefixes.size(), 1u);
  EXPECT_EQ(level->common_prefixes[0], P("a/c"));
  ASSERT_EQ(level->objects.size(), 1u);
  EXPECT_EQ(level->objects[0].location, P("a/b.txt"));
  EXPECT_TRUE(store_->list_with_delimiter(P("zzz"))->objects.empty());

  auto after = collect(store_->list_with_offset(P("a"), P("a/b.txt")));
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].location, P("a/c/d.bin"));

  // Delete, one path and a stream of paths.
  ASSERT_TRUE(store_->delete_object(P("f/g")).has_value());
  auto deleted = store_->delete_stream(PathStream::from_vector(
      {ClientResult<ObjectPath>(P("a/b.txt")), ClientResult<ObjectPath>(P("a/c/d.bin"))}));
  int n = 0;
  while (auto item = deleted.next()) {
    EXPECT_TRUE(item->has_value());
    ++n;
  }
  EXPECT_EQ(n, 2);
  EXPECT_TRUE(collect(store_->list(P("a")))->empty());
}

TEST_P(ClientStoreTest, PutsAndRenamesMakeMissingDirectories) {
  using K = ClientError::Kind;
  ASSERT_TRUE(store_->put(P("x/y/z"), Bytes::copy_of("1")).has_value());
  ASSERT_TRUE(store_->rename_if_not_exists(P("x/y/z"), P("p/q/r")).has_value());
  EXPECT_EQ(read(P("p/q/r")), "1");
  EXPECT_EQ(store_->head(P("x/y/z")).error().kind, K::kNotFound);
  ASSERT_TRUE(store_->rename(P("p/q/r"), P("s/t")).has_value());
  EXPECT_EQ(read(P("s/t")), "1");
  // A missing source stays NotFound, whether the destination's directory exists or not.
  EXPECT_EQ(store_->rename(P("p/q/r"), P("u/v")).error().kind, K::kNotFound);
  EXPECT_EQ(store_->rename_if_not_exists(P("p/q/r"), P("s/w")).error().kind, K::kNotFound);
  EXPECT_EQ(store_->rename_if_not_exists(P("x/y/z"), P("s/t")).error().kind, K::kNotFound);
}

TEST(MakeDirectoriesTest, MakesWhatIsMissingAndRefusesAFile) {
  TempDir dir;
  const std::filesystem::path root = dir.path();
  std::filesystem::create_directories(root / "have");
  std::ofstream(root / "file") << "x";
  struct Case {
    const char* path;
    bool made;
  } cases[] = {{"have", true},  {"have/new", true},  {"a/b/c", true},
               {"file", false}, {"file/sub", false}, {"have/new", true}};
  for (const auto& c : cases) {
    const std::error_code ec = make_directories(root / c.path);
    EXPECT_EQ(!ec, c.made) << c.path << ": " << ec.message();
    if (c.made) {
      EXPECT_TRUE(std::filesystem::is_directory(root / c.path)) << c.path;
    }
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(root / "file"));
}

// A local file's e-tag: its inode, modification time in microseconds (a time before 1970 as 0)
// and length, each in lowercase hex, joined by dashes; the e-tag of a file stated agrees.
TEST(LocalETagTest, NamesInodeTimeAndLengthInHex) {
  const struct {
    std::uint64_t inode;
    std::int64_t mtime_us;
    std::uint64_t size;
    const char* want;
  } cases[] = {
      {0, 0, 0, "0-0-0"},
      {0xabc, 1'700'000'000'123'456, 4096, "abc-60a2418202240-1000"},
      {~std::uint64_t{0}, INT64_MAX, ~std::uint64_t{0},
       "ffffffffffffffff-7fffffffffffffff-ffffffffffffffff"},
      {17, -5, 1, "11-0-1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_e_tag(c.inode, c.mtime_us, c.size), c.want) << c.want;
  }
  TempDir dir;
  std::ofstream(dir.path() / "f") << "twelve bytes";
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "f").c_str(), &st), 0);
  auto meta = LocalFileSystemStore::make(dir.path())->head(P("f"));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->e_tag, fmt::format("{:x}-{:x}-c", st.st_ino,
                                     st.st_mtim.tv_sec * 1'000'000 + st.st_mtim.tv_nsec / 1000));
}

TEST_P(ClientStoreTest, MultipartUploadKeepsPartOrder) {
  auto upload = store_->put_multipart(P("m/obj"));
  ASSERT_TRUE(upload.has_value());
  PendingPart first = (*upload)->put_part(Bytes::copy_of("abc"));
  PendingPart second = (*upload)->put_part(Bytes::copy_of("de"));
  ASSERT_TRUE(second().has_value());  // run out of order: the place was fixed at put_part
  ASSERT_TRUE(first().has_value());
  ASSERT_TRUE((*upload)->complete().has_value());
  EXPECT_EQ(read(P("m/obj")), "abcde");

  auto aborted = store_->put_multipart(P("m/gone"));
  (void)(*aborted)->put_part(Bytes::copy_of("x"))();
  ASSERT_TRUE((*aborted)->abort().has_value());
  EXPECT_EQ(store_->head(P("m/gone")).error().kind, ClientError::Kind::kNotFound);
  EXPECT_EQ(collect(store_->list(P("m")))->size(), 1u);
}

// A payload of many chunks joins into their concatenation, also when it is large enough to be
// copied by several threads: slice ends fall inside chunks, between them and on empty chunks.
TEST(PutPayloadTest, ConcatJoinsChunksInOrder) {
  const auto byte_at = [](std::uint64_t o) { return std::uint8_t((o * 2654435761u) >> 13); };
  const std::vector<std::vector<std::uint64_t>> cases = {
      {5},
      {3, 0, 4, 1},
      {std::uint64_t{64} << 20},
      {(std::uint64_t{7} << 20) + 13, 0, (std::uint64_t{33} << 20) + 1, std::uint64_t{30} << 20},
      {(std::uint64_t{50} << 20) + 7, 1, (std::uint64_t{80} << 20) + 4095, 3},
  };
  for (const auto& sizes : cases) {
    PutPayload payload;
    std::uint64_t at = 0;
    for (std::uint64_t n : sizes) {
      std::vector<std::uint8_t> chunk(n);
      for (std::uint64_t i = 0; i < n; ++i) chunk[i] = byte_at(at + i);
      at += n;
      payload.chunks.push_back(Bytes::from_vector(std::move(chunk)));
    }
    const Bytes all = payload.concat();
    ASSERT_EQ(all.size(), at) << sizes.size() << " chunks";
    std::uint64_t wrong = 0;
    for (std::uint64_t o = 0; o < at; ++o) wrong += all.data()[o] != byte_at(o);
    EXPECT_EQ(wrong, 0u) << sizes.size() << " chunks of " << at << " bytes";
  }
}

// A range that ends past the end: the local store answers the bytes there are (as a file read
// does); the in-memory store fails as a short read, since whoever asks for bytes past the end of
// an immutable object has a wrong size or offset.
TEST(ClientStoreRangeTest, ShortRangesDifferByBackend) {
  TempDir dir;
  struct Case {
    ByteRange range;
    std::string local;   // the local store's answer
    std::string memory;  // the in-memory store's error text ("" when it answers)
  };
  const Case cases[] = {
      {{3, 5}, "lo", ""},
      {{3, 100}, "lo", "failed to fill whole buffer. Expected 97 bytes, got 2"},
      {{0, 6}, "hello", "failed to fill whole buffer. Expected 6 bytes, got 5"},
  };
  auto local = LocalFileSystemStore::make(dir.path());
  auto memory = InMemoryStore::make();
  for (auto* store :
       {static_cast<ClientStore*>(local.get()), static_cast<ClientStore*>(memory.get())})
    ASSERT_TRUE(store->put(P("o"), Bytes::copy_of("hello")).has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}..{}", c.range.start, c.range.end));
    EXPECT_EQ(local->get_range(P("o"), c.range)->to_string(), c.local);
    auto got = memory->get_range(P("o"), c.range);
    if (c.memory.empty()) {
      EXPECT_EQ(got->to_string(), c.local);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ClientError::Kind::kGeneric);
    EXPECT_EQ(got.error().store, kMemoryStoreLabel);
    EXPECT_EQ(got.error().source, c.memory);
  }
  // Past the end altogether: both fail (the in-memory store with nothing read).
  EXPECT_FALSE(local->get_range(P("o"), {5, 25}).has_value());
  EXPECT_EQ(memory->get_range(P("o"), {5, 25}).error().source,
            "failed to fill whole buffer. Expected 20 bytes, got 0");
}

TEST(BytesTest, SlicesAndArrowBuffersShareMemory) {
  Bytes whole = Bytes::copy_of("0123456789");
  Bytes middle = whole.slice(2, 5);
  EXPECT_EQ(middle.to_string(), "23456");
  EXPECT_EQ(middle.data(), whole.data() + 2);
  auto buffer = middle.to_arrow();
  EXPECT_EQ(buffer->data(), middle.data());
  Bytes back = Bytes::from_arrow(buffer);
  EXPECT_EQ(back.data(), middle.data());
  EXPECT_EQ(back.size(), 5u);
  EXPECT_TRUE(Bytes().to_arrow()->size() == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Backends, ClientStoreTest,
    ::testing::Values(Backend{"memory",
                              [](const fs::path&) -> std::shared_ptr<ClientStore> {
                                return InMemoryStore::make();
                              }},
                      Backend{"local",
                              [](const fs::path& dir) -> std::shared_ptr<ClientStore> {
                                return LocalFileSystemStore::make(dir);
                              }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace torvo::io
