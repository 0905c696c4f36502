#include "torvo/table/manifest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/arrow/type.h"
#include "platform/base/endian.h"
#include "torvo/encoding/testing/damaged_copies.h"
#include "torvo/io/object_writer.h"
#include "torvo/io/test_util.h"
#include "torvo/io/traits.h"
#include "torvo/table/commit.h"
#include "torvo/table/manifest_io.h"
#include "torvo/table/naming.h"
#include "torvo/table/records.h"
#include "torvo/table/transaction.h"
#include "torvo/table/versions_dir.h"

namespace torvo::table {
namespace {

using io::testing::TempDir;

// ---- version names ----

TEST(NamingTest, PathsAndParsing) {
  auto base = io::ObjectPath::from_lenient("t");
  struct Case {
    ManifestNamingScheme scheme;
    uint64_t version;
    const char* name;
  } cases[] = {
      {ManifestNamingScheme::V2, 0, "18446744073709551615.manifest"},
      {ManifestNamingScheme::V2, 1, "18446744073709551614.manifest"},
      {ManifestNamingScheme::V2, 9223372036854775807ull, "09223372036854775808.manifest"},
      {ManifestNamingScheme::V1, 0, "0.manifest"},
      {ManifestNamingScheme::V1, 5, "5.manifest"},
      {ManifestNamingScheme::V1, 9223372036854775813ull, "d9223372036854775813.manifest"},
      {ManifestNamingScheme::V2, 9223372036854775808ull, "d9223372036854775808.manifest"},
  };
  for (const auto& c : cases) {
    auto p = manifest_path(c.scheme, base, c.version);
    EXPECT_EQ(p.as_str(), std::string("t/_versions/") + c.name);
    if (!is_detached_version(c.version)) {
      EXPECT_EQ(detect_scheme(c.name), c.scheme) << c.name;
      EXPECT_EQ(parse_version(c.scheme, c.name), c.version) << c.name;
    }
  }
  EXPECT_EQ(parse_version(ManifestNamingScheme::V1, "+7.manifest"), 7u);
  EXPECT_EQ(parse_version(ManifestNamingScheme::V1, "007.manifest"), 7u);
  EXPECT_EQ(parse_version(ManifestNamingScheme::V1, "7.anything"), 7u);
  for (const char* bad : {"-7.manifest", "7", "+.manifest", ".manifest",
                          "18446744073709551616.manifest", "5a.manifest"}) {
    EXPECT_FALSE(parse_version(ManifestNamingScheme::V1, bad)) << bad;
  }
  EXPECT_EQ(detect_scheme("12manifest"), ManifestNamingScheme::V1);
  EXPECT_EQ(detect_scheme("d5.manifest"), ManifestNamingScheme::V2);
  EXPECT_FALSE(detect_scheme("12.manifest-3f1c2d4e-0000-4000-8000-000000000000"));
  EXPECT_FALSE(detect_scheme("notes.txt"));
  EXPECT_EQ(detect_scheme_staging("18446744073709551614.manifest-x"), ManifestNamingScheme::V2);
  EXPECT_EQ(detect_scheme_staging("5.manifest"), ManifestNamingScheme::V1);
  io::ObjectMeta meta{
      io::ObjectPath::from_lenient("t/_versions/d9223372036854775813.manifest"), {}, 9, {}, {}};
  EXPECT_FALSE(location_from_object_meta(meta));
  EXPECT_EQ(detached_location_from_object_meta(meta)->version, 9223372036854775813ull);
  // A detached name is "d", a number and a "."; nothing after the "." counts, and a name
  // without one is no manifest.
  const struct {
    const char* name;
    std::optional<uint64_t> version;
  } detached[] = {
      {"d12.tmp", 12},   {"d12", {}},           {"d+5.manifest", 5},  {"dabc.manifest", {}},
      {"d.manifest", {}}, {"d+.manifest", {}},  {"d", {}},            {"5.manifest", {}},
      {"d-5.manifest", {}}, {"d18446744073709551616.manifest", {}},
  };
  for (const auto& c : detached) {
    io::ObjectMeta m{io::ObjectPath::from_lenient(std::string("t/_versions/") + c.name), {}, 9,
                     {}, {}};
    auto got = detached_location_from_object_meta(m);
    EXPECT_EQ(got ? std::optional<uint64_t>(got->version) : std::nullopt, c.version) << c.name;
    if (got) {
      EXPECT_EQ(got->naming_scheme, ManifestNamingScheme::V2) << c.name;
    }
  }
}

// A handler lists attached versions newest first when asked, whatever order the names sort in,
// and detached versions apart; stray files are neither.
TEST(NamingTest, AHandlerListsVersionsNewestFirstAndDetachedVersionsApart) {
  auto store = io::ObjectStore::memory();
  const auto base = io::ObjectPath::from_lenient("t");
  for (const char* name : {"2.manifest", "10.manifest", "d9223372036854775813.manifest",
                           "9.manifest", "readme.txt", "7.manifest-tmp"}) {
    const std::vector<uint8_t> bytes(std::string_view(name).size(), 1);
    ASSERT_TRUE(store->put(base.child("_versions").child(name), bytes).has_value()) << name;
  }
  const RenameCommitHandler rename;
  const CommitHandler& handler = rename;
  auto versions = [](const std::vector<ManifestLocation>& locations) {
    std::vector<uint64_t> out;
    for (const auto& l : locations) out.push_back(l.version);
    return out;
  };
  auto newest_first = handler.list_manifest_locations(base, *store, true);
  ASSERT_TRUE(newest_first.has_value()) << newest_first.error().to_string();
  EXPECT_EQ(versions(*newest_first), (std::vector<uint64_t>{10, 9, 2}));
  auto as_listed = handler.list_manifest_locations(base, *store, false);
  ASSERT_TRUE(as_listed.has_value()) << as_listed.error().to_string();
  auto sorted = versions(*as_listed);
  std::ranges::sort(sorted);
  EXPECT_EQ(sorted, (std::vector<uint64_t>{2, 9, 10}));
  auto detached = handler.list_detached_manifest_locations(base, *store);
  ASSERT_TRUE(detached.has_value()) << detached.error().to_string();
  ASSERT_EQ(detached->size(), 1u);
  EXPECT_EQ((*detached)[0].version, 9223372036854775813ull);
  EXPECT_EQ((*detached)[0].naming_scheme, ManifestNamingScheme::V2);
  EXPECT_EQ((*detached)[0].size, std::string_view("d9223372036854775813.manifest").size());
}

// Only the objects directly in "_versions" are versions: a backup copy or a stray manifest
// name in a directory below it is none, on every store and for every listing and lookup.
TEST(NamingTest, ManifestsInDirectoriesBelowTheVersionsDirectoryAreNoVersions) {
  TempDir dir;
  auto file_object_store = std::make_shared<io::ObjectStore>(*io::ObjectStore::local());
  file_object_store->scheme = "file-object-store";
  struct Store {
    std::shared_ptr<io::ObjectStore> store;
    io::ObjectPath base;
  };
  const Store stores[] = {{io::ObjectStore::memory(), io::ObjectPath::from_lenient("t")},
                          {io::ObjectStore::local(), dir.store_path("local")},
                          {file_object_store, dir.store_path("object")}};
  const uint64_t detached = (uint64_t{1} << 63) + 5;
  for (const auto& [store, base] : stores) {
    SCOPED_TRACE(store->scheme);
    const auto versions_dir = base.child("_versions");
    for (const std::string& name : std::vector<std::string>{
             "1.manifest", "2.manifest", "d" + std::to_string(detached) + ".manifest",
          "backup/2.manifest", "backup/9.manifest", "sub/18446744073709551610.manifest",
          "sub/deeper/12.manifest", "sub/d7.manifest"}) {
      ASSERT_TRUE(store->put(io::ObjectPath::from_lenient(versions_dir.as_str() + "/" + name),
                             std::vector<uint8_t>(4, 1))
                      .has_value())
          << name;
    }
    auto versions_of = [&](const std::vector<ManifestLocation>& locations) {
      std::vector<uint64_t> out;
      for (const auto& l : locations) {
        EXPECT_EQ(l.path.parent().as_str(), versions_dir.as_str());
        out.push_back(l.version);
      }
      return out;
    };
    auto listed = list_manifest_locations(*store, base);
    ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
    auto unsorted = versions_of(*listed);
    std::ranges::sort(unsorted);
    EXPECT_EQ(unsorted, (std::vector<uint64_t>{1, 2}));
    const RenameCommitHandler handler;
    auto newest_first = handler.list_manifest_locations(base, *store, true);
    ASSERT_TRUE(newest_first.has_value()) << newest_first.error().to_string();
    EXPECT_EQ(versions_of(*newest_first), (std::vector<uint64_t>{2, 1}));
    auto detached_listed = list_detached_manifest_locations(*store, base);
    ASSERT_TRUE(detached_listed.has_value()) << detached_listed.error().to_string();
    EXPECT_EQ(versions_of(*detached_listed), (std::vector<uint64_t>{detached}));
    // The lookups of the newest version agree with the listing, and a V2 name below does not
    // make the directory one of mixed schemes.
    auto latest = resolve_latest_location(*store, base);
    ASSERT_TRUE(latest.has_value()) << latest.error().to_string();
    EXPECT_EQ(latest->version, 2u);
    EXPECT_EQ(latest->path, versions_dir.child("2.manifest"));
    auto found = find_latest_manifest(*store, base);
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, 2u);
    EXPECT_EQ(newest_listed_version(*store, base).value_or(std::nullopt), std::optional<uint64_t>(2));
  }
}

// The newest version a listing of the table's versions shows.
std::optional<ManifestLocation> listed_newest(const io::ObjectStore& store,
                                              const io::ObjectPath& base) {
  auto listed = list_manifest_locations(store, base);
  EXPECT_TRUE(listed.has_value());
  std::optional<ManifestLocation> newest;
  if (!listed) return newest;
  for (auto& l : *listed) {
    if (!newest || l.version > newest->version) newest = l;
  }
  return newest;
}

// The newest version of a local directory, asked again and again while the directory changes:
// versions added by anyone, removed, rewritten, the directory made again, names of another
// scheme. Each answer must be the listing's. "Settled" dates the directory back, as one left
// alone for a while, so that what was found may be taken up again.
TEST(NamingTest, TheNewestLocalVersionFollowsEveryChangeOfTheDirectory) {
  TempDir dir;
  auto base = dir.store_path("t");
  auto store = io::ObjectStore::local();
  auto other = io::ObjectStore::local();  // another writer
  const std::filesystem::path versions = dir.path() / "t" / "_versions";
  auto put = [&](const io::ObjectStore& s, uint64_t v, size_t size = 0) {
    std::vector<uint8_t> bytes(size == 0 ? v : size, 1);
    ASSERT_TRUE(s.put(manifest_path(ManifestNamingScheme::V2, base, v), bytes).has_value());
  };
  auto remove = [&](uint64_t v) {
    ASSERT_TRUE(store->delete_object(manifest_path(ManifestNamingScheme::V2, base, v)).has_value());
  };
  auto settle = [&] {
    std::filesystem::last_write_time(
        versions, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(2));
  };
  // Asked twice: once perhaps reading every name, then perhaps taking up what that found.
  auto expect_newest = [&](uint64_t v, uint64_t size) {
    for (int ask = 0; ask < 2; ++ask) {
      const auto newest = listed_newest(*store, base);
      ASSERT_TRUE(newest);
      auto found = resolve_latest_location(*store, base);
      ASSERT_TRUE(found.has_value()) << found.error().to_string();
      EXPECT_EQ(found->version, v);
      EXPECT_EQ(found->size, size);
      EXPECT_EQ(*found, *newest);
    }
  };
  for (uint64_t v = 1; v <= 10; ++v) put(*store, v);
  settle();
  expect_newest(10, 10);
  {
    SCOPED_TRACE("another writer's version");
    put(*other, 11);
    expect_newest(11, 11);
  }
  {
    SCOPED_TRACE("settled, then another writer's version");
    settle();
    expect_newest(11, 11);
    put(*other, 12);
    expect_newest(12, 12);
  }
  {
    SCOPED_TRACE("a version removed below a newer one");
    settle();
    expect_newest(12, 12);
    put(*other, 13);
    put(*other, 14);
    remove(13);
    expect_newest(14, 14);
  }
  {
    SCOPED_TRACE("the newest removed");
    settle();
    expect_newest(14, 14);
    remove(14);
    expect_newest(12, 12);
    settle();
    remove(12);
    settle();
    expect_newest(11, 11);
  }
  {
    SCOPED_TRACE("the newest written over");
    settle();
    expect_newest(11, 11);
    put(*other, 11, 40);
    expect_newest(11, 40);
  }
  {
    SCOPED_TRACE("the directory made again, with fewer versions and with more");
    settle();
    expect_newest(11, 40);
    std::filesystem::remove_all(dir.path() / "t");
    for (uint64_t v = 1; v <= 3; ++v) put(*other, v);
    settle();
    expect_newest(3, 3);
    std::filesystem::remove_all(dir.path() / "t");
    for (uint64_t v = 1; v <= 20; ++v) put(*other, v);
    expect_newest(20, 20);
  }
  {
    SCOPED_TRACE("a directory of many names, read in several pieces");
    std::filesystem::remove_all(dir.path() / "t");
    for (uint64_t v = 1; v <= 400; ++v) put(*other, v, 1);  // about 20 KB of entries
    settle();
    // The newest names lie anywhere in the listing's pieces.
    for (uint64_t v = 400; v > 390; --v) {
      expect_newest(v, 1);
      remove(v);
    }
    std::filesystem::remove_all(dir.path() / "t");
    for (uint64_t v = 1; v <= 20; ++v) put(*other, v);
    expect_newest(20, 20);
  }
  {
    SCOPED_TRACE("a name of the other scheme");
    settle();
    expect_newest(20, 20);
    ASSERT_TRUE(other->put(base.child("_versions").child("21.manifest"), std::vector<uint8_t>(3, 1))
                    .has_value());
    for (int ask = 0; ask < 2; ++ask) {
      auto mixed = resolve_latest_location(*store, base);
      ASSERT_FALSE(mixed.has_value());
      EXPECT_NE(mixed.error().to_string().find("Found multiple manifest naming schemes"),
                std::string::npos);
      settle();
    }
  }
}

// The settling rule's hooks put back as they were.
struct SettlingHooksReset {
  ~SettlingHooksReset() {
    testing::set_settling_clock(std::nullopt);
    testing::set_file_system_type(std::nullopt);
  }
};

// `statfs` types.
constexpr uint32_t kExt4 = 0xEF53;
constexpr uint32_t kXfs = 0x58465342;
constexpr uint32_t kBtrfs = 0x9123683E;
constexpr uint32_t kTmpfs = 0x01021994;
constexpr uint32_t kF2fs = 0xF2F52010;
constexpr uint32_t kOverlay = 0x794C7630;
constexpr uint32_t kNfs = 0x6969;
constexpr uint32_t kFuse = 0x65735546;

timespec later_by(const timespec& t, int64_t nanos) {
  const __int128 at = static_cast<__int128>(t.tv_sec) * 1'000'000'000 + t.tv_nsec + nanos;
  return timespec{static_cast<time_t>(at / 1'000'000'000), static_cast<long>(at % 1'000'000'000)};
}

bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

struct stat stat_of(const std::filesystem::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st;
}

// The later of a directory's modification and change times.
timespec latest_time(const std::filesystem::path& path) {
  const struct stat st = stat_of(path);
  return earlier(st.st_mtim, st.st_ctim) ? st.st_ctim : st.st_mtim;
}

void set_modified(const std::filesystem::path& path, const timespec& modified) {
  const timespec times[2] = {{0, UTIME_OMIT}, modified};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A stamp is what a stat of the directory gives, and a stat gives it again.
void expect_stamp_of(const VersionsDirStamp& stamp, const std::filesystem::path& versions) {
  const struct stat st = stat_of(versions);
  EXPECT_EQ(stamp.dir, versions.string());
  EXPECT_EQ(stamp.device, st.st_dev);
  EXPECT_EQ(stamp.inode, st.st_ino);
  EXPECT_EQ(stamp.modified.tv_sec, st.st_mtim.tv_sec);
  EXPECT_EQ(stamp.modified.tv_nsec, st.st_mtim.tv_nsec);
  EXPECT_EQ(stamp.changed.tv_sec, st.st_ctim.tv_sec);
  EXPECT_EQ(stamp.changed.tv_nsec, st.st_ctim.tv_nsec);
  EXPECT_TRUE(versions_dir_unchanged(stamp));
}

// A directory's times are trusted once the clock, read before the stat, is past both of them:
// by 5 ms on a local file system of nanosecond times, by 100 ms on any other; never when either
// is a whole second. The clock is set relative to the directory's times after a fresh change.
TEST(NamingTest, AVersionsDirectoryIsStampedOnlyOnceTheClockIsPastItsTimesByTheRule) {
  TempDir dir;
  auto base = dir.store_path("t");
  auto store = io::ObjectStore::local();
  const std::filesystem::path versions = dir.path() / "t" / "_versions";
  SettlingHooksReset reset;
  enum class Modified { kAsChanged, kWholeSecond, kAnHourAhead, kAnHourBack };
  struct Case {
    const char* name;
    uint32_t type;
    int64_t after;  // nanoseconds past the later of the two times
    bool stamped;
    Modified modified = Modified::kAsChanged;
  };
  const Case cases[] = {
      {"ext4, read in the change's tick", kExt4, 0, false},
      {"ext4, the clock behind the times", kExt4, -3'000'000, false},
      {"ext4, at the margin", kExt4, 5'000'000, false},
      {"ext4, past the margin", kExt4, 5'000'001, true},
      {"xfs, past the margin", kXfs, 5'000'001, true},
      {"btrfs, past the margin", kBtrfs, 5'000'001, true},
      {"tmpfs, at the margin", kTmpfs, 5'000'000, false},
      {"tmpfs, past the margin", kTmpfs, 5'000'001, true},
      {"f2fs, past the margin", kF2fs, 5'000'001, true},
      {"overlayfs, past the local margin", kOverlay, 5'000'001, false},
      {"overlayfs, at 100 ms", kOverlay, 100'000'000, false},
      {"overlayfs, past 100 ms", kOverlay, 100'000'001, true},
      {"nfs, at 50 ms", kNfs, 50'000'000, false},
      {"nfs, past 100 ms", kNfs, 100'000'001, true},
      {"fuse, at 99 ms", kFuse, 99'000'000, false},
      {"an unknown type, past 100 ms", 0x12345678, 100'000'001, true},
      {"ext4, modified at a whole second", kExt4, 2'000'000'000, false, Modified::kWholeSecond},
      {"nfs, modified at a whole second", kNfs, 2'000'000'000, false, Modified::kWholeSecond},
      {"ext4, modified an hour ahead, past the change time", kExt4, 2'000'000'000, false,
       Modified::kAnHourAhead},
      // As a copying tool leaves it: the change time alone is recent.
      {"ext4, modified an hour back, in the change time's tick", kExt4, 1'000'000, false,
       Modified::kAnHourBack},
      {"ext4, modified an hour back, past the change time", kExt4, 5'000'001, true,
       Modified::kAnHourBack},
  };
  uint64_t version = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A change: times of its own, and no hint of an earlier read to take up.
    ++version;
    ASSERT_TRUE(store->put(manifest_path(ManifestNamingScheme::V2, base, version),
                           std::vector<uint8_t>(version, 1))
                    .has_value());
    const struct stat changed = stat_of(versions);
    if (c.modified == Modified::kWholeSecond) {
      set_modified(versions, timespec{changed.st_ctim.tv_sec, 0});
    } else if (c.modified == Modified::kAnHourAhead) {
      set_modified(versions, later_by(changed.st_ctim, 3600'000'000'000));
    } else if (c.modified == Modified::kAnHourBack) {
      set_modified(versions, later_by(changed.st_ctim, -3600'000'000'000));
    }
    // A modification time set goes by the change time that left.
    const timespec from = c.modified == Modified::kAsChanged ? latest_time(versions)
                                                             : stat_of(versions).st_ctim;
    testing::set_file_system_type(c.type);
    testing::set_settling_clock(later_by(from, c.after));
    // Asked twice: the second ask perhaps takes up what the first found.
    for (int ask = 0; ask < 2; ++ask) {
      auto found = resolve_latest_with_stamp(*store, base);
      ASSERT_TRUE(found.has_value()) << found.error().to_string();
      EXPECT_EQ(found->location.version, version);
      EXPECT_EQ(found->location.size, version);
      EXPECT_EQ(found->stamp.has_value(), c.stamped);
      if (found->stamp) expect_stamp_of(*found->stamp, versions);
    }
  }
}

// After a stamp was taken, every change of the names shows: in the stamp (its change time moves
// even where the modification time is put back, as copying tools do) and in the newest version
// found, which must be the listing's.
TEST(NamingTest, AChangeAfterAStampShowsEvenWithTheModificationTimePutBack) {
  TempDir dir;
  auto base = dir.store_path("t");
  auto store = io::ObjectStore::local();
  auto other = io::ObjectStore::local();  // another writer
  const std::filesystem::path versions = dir.path() / "t" / "_versions";
  SettlingHooksReset reset;
  testing::set_file_system_type(kExt4);
  auto put = [&](uint64_t v, size_t size = 0) {
    std::vector<uint8_t> bytes(size == 0 ? v : size, 1);
    ASSERT_TRUE(other->put(manifest_path(ManifestNamingScheme::V2, base, v), bytes).has_value());
  };
  auto remove = [&](uint64_t v) {
    ASSERT_TRUE(other->delete_object(manifest_path(ManifestNamingScheme::V2, base, v)).has_value());
  };
  struct Change {
    const char* name;
    std::function<void()> make;
  };
  const Change changes[] = {
      {"another writer's version", [&] { put(13); }},
      {"the newest removed", [&] { remove(12); }},
      {"the newest written over", [&] { put(12, 40); }},
      // The version found is still there and the next one absent: only the times tell.
      {"a cleanup that keeps the newest found and removes the next below a newer one",
       [&] {
         put(13);
         put(14);
         remove(13);
       }},
      {"the directory made again with the same versions",
       [&] {
         std::filesystem::remove_all(dir.path() / "t");
         for (uint64_t v = 1; v <= 12; ++v) put(v, v + 1);
       }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    std::filesystem::remove_all(dir.path() / "t");
    for (uint64_t v = 1; v <= 12; ++v) put(v);
    testing::set_settling_clock(later_by(latest_time(versions), 1'000'000'000));
    std::optional<VersionsDirStamp> stamp;
    for (int ask = 0; ask < 2; ++ask) {
      auto found = resolve_latest_with_stamp(*store, base);
      ASSERT_TRUE(found.has_value()) << found.error().to_string();
      ASSERT_TRUE(found->stamp);
      EXPECT_EQ(found->location.version, 12u);
      stamp = found->stamp;
    }
    change.make();
    set_modified(versions, stamp->modified);
    EXPECT_FALSE(versions_dir_unchanged(*stamp));
    for (int ask = 0; ask < 2; ++ask) {
      const auto newest = listed_newest(*store, base);
      ASSERT_TRUE(newest);
      auto found = resolve_latest_with_stamp(*store, base);
      ASSERT_TRUE(found.has_value()) << found.error().to_string();
      EXPECT_EQ(found->location, *newest);
      EXPECT_EQ(resolve_latest_location(*store, base).value(), *newest);
    }
  }
}

// With the real clocks: a local directory left alone for longer than the margin and its tick
// is stamped; so is one on tmpfs, whose type is found by the store itself.
TEST(NamingTest, ALocalDirectoryQuietPastTheMarginIsStampedByTheRealClock) {
  SettlingHooksReset reset;
  auto store = io::ObjectStore::local();
  auto expect_stamped_after_a_while = [&](const std::filesystem::path& root) {
    auto base = *io::ObjectPath::parse((root / "t").string());
    ASSERT_TRUE(store->put(manifest_path(ManifestNamingScheme::V2, base, 1),
                           std::vector<uint8_t>(3, 1))
                    .has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto found = resolve_latest_with_stamp(*store, base);
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    EXPECT_EQ(found->location.version, 1u);
    ASSERT_TRUE(found->stamp);
    expect_stamp_of(*found->stamp, root / "t" / "_versions");
  };
  {
    SCOPED_TRACE("a local type");
    TempDir dir;
    testing::set_file_system_type(kExt4);
    expect_stamped_after_a_while(dir.path());
    testing::set_file_system_type(std::nullopt);
  }
  struct statfs shm{};
  if (::statfs("/dev/shm", &shm) == 0 && static_cast<uint32_t>(shm.f_type) == kTmpfs) {
    SCOPED_TRACE("tmpfs");
    std::string tmpl = "/dev/shm/torvo-settle-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    expect_stamped_after_a_while(tmpl);
    std::filesystem::remove_all(tmpl);
  }
}

// A local directory whose names cannot all be read gives no newest version of its own: the
// name it missed may be the newest. The latest version is then found by listing.
TEST(NamingTest, AFailedReadOfTheLocalNamesIsAnError) {
  TempDir dir;
  auto base = dir.store_path("t");
  auto store = io::ObjectStore::local();
  for (uint64_t v = 1; v <= 3; ++v) {
    ASSERT_TRUE(
        store->put(manifest_path(ManifestNamingScheme::V2, base, v), std::vector<uint8_t>(4, 1))
            .has_value());
  }
  testing::fail_directory_reads(EIO);
  auto found = find_latest_manifest(*store, base);
  auto resolved = resolve_latest_location(*store, base);
  testing::fail_directory_reads(0);
  ASSERT_FALSE(found.has_value()) << (found.value() ? found.value()->version : 0);
  EXPECT_EQ(found.error().kind(), TorvoErrorKind::kIO) << found.error().to_string();
  ASSERT_TRUE(resolved.has_value()) << resolved.error().to_string();
  EXPECT_EQ(resolved->version, 3u);
  auto again = find_latest_manifest(*store, base);
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ((*again)->version, 3u);
}

// A detached version's manifest is no attached version of either scheme: a V1 directory that
// holds one is not mixed, on the local file system and on any other store.
TEST(NamingTest, ADetachedManifestLeavesAV1DirectoryUnmixed) {
  TempDir dir;
  struct Store {
    std::shared_ptr<io::ObjectStore> store;
    io::ObjectPath base;
  };
  const Store stores[] = {{io::ObjectStore::local(), dir.store_path("t")},
                          {io::ObjectStore::memory(), io::ObjectPath::from_lenient("t")}};
  const uint64_t detached = (uint64_t{1} << 63) + 5;
  for (const auto& [store, base] : stores) {
    for (uint64_t v : {uint64_t{1}, uint64_t{2}, detached}) {
      ASSERT_TRUE(
          store->put(manifest_path(ManifestNamingScheme::V1, base, v), std::vector<uint8_t>(4, 1))
              .has_value());
    }
    auto found = find_latest_manifest(*store, base);
    ASSERT_TRUE(found.has_value()) << store->scheme << ": " << found.error().to_string();
    ASSERT_TRUE(found->has_value()) << store->scheme;
    EXPECT_EQ((*found)->version, 2u) << store->scheme;
    EXPECT_EQ((*found)->naming_scheme, ManifestNamingScheme::V1) << store->scheme;
  }
}

TEST(NamingTest, LatestVersionAndMixedSchemes) {
  auto store = io::ObjectStore::memory();
  auto base = io::ObjectPath::from_lenient("t");
  auto put = [&](const std::string& name) {
    ASSERT_TRUE(
        store->put(base.child("_versions").child(name), std::span<const uint8_t>()).has_value());
  };
  EXPECT_EQ(resolve_latest_location(*store, base).error().kind(), TorvoErrorKind::kDatasetNotFound);
  for (const char* n : {"1.manifest", "2.manifest", "10.manifest", "junk.txt"}) put(n);
  EXPECT_EQ(resolve_latest_location(*store, base)->version, 10u);
  EXPECT_EQ(resolve_version_location(*store, base, 2)->naming_scheme, ManifestNamingScheme::V1);
  EXPECT_EQ(resolve_version_location(*store, base, 3).error().kind(),
            TorvoErrorKind::kVersionNotFound);
  put("18446744073709551613.manifest");
  auto mixed = find_latest_manifest(*store, base);
  ASSERT_FALSE(mixed.has_value());
  EXPECT_NE(mixed.error().to_string().find("Found multiple manifest naming schemes"),
            std::string::npos);
  // The newest version of a mixed directory is refused, the schemes named in listing order;
  // a store that lists in lexical order takes a first V2 name as the newest.
  struct Case {
    std::vector<std::string> names;
    bool lexical;
    std::optional<uint64_t> newest;
    std::string error;
  };
  std::vector<Case> cases = {
      {{"1.manifest", "2.manifest", "18446744073709551613.manifest"},
       false,
       std::nullopt,
       "Found multiple manifest naming schemes in the same directory: V1 and V2. Use "
       "`migrate_manifest_paths_v2` to migrate the directory."},
      {{"18446744073709551613.manifest", "5.manifest"},
       false,
       std::nullopt,
       "Found multiple manifest naming schemes in the same directory: V2 and V1. Use "
       "`migrate_manifest_paths_v2` to migrate the directory."},
      {{"18446744073709551610.manifest", "18446744073709551613.manifest", "5.manifest"}, true, 5,
       ""},
      {{"18446744073709551610.manifest", "18446744073709551613.manifest"}, false, 5, ""},
      {{"5.txt.manifest", "05.manifest", "+7.manifest", "-9.manifest", "7.manifest.tmp"},
       false,
       7,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.front());
    // The memory store lists names in byte order.
    auto listing = io::ObjectStore::memory();
    for (const auto& name : c.names) {
      ASSERT_TRUE(listing->put(base.child("_versions").child(name), std::span<const uint8_t>())
                      .has_value());
    }
    listing->list_is_lexically_ordered = c.lexical;
    auto latest = resolve_latest_location(*listing, base);
    if (c.newest) {
      ASSERT_TRUE(latest.has_value()) << latest.error().to_string();
      EXPECT_EQ(latest->version, *c.newest);
    } else {
      ASSERT_FALSE(latest.has_value());
      EXPECT_EQ(latest.error().kind(), TorvoErrorKind::kInternal);
      EXPECT_NE(latest.error().to_string().find(c.error), std::string::npos)
          << latest.error().to_string();
    }
  }
}

}  // namespace
}  // namespace torvo::table
