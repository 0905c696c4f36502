#include "torvo/table/external_commit.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "torvo/core/schema.h"
#include "torvo/table/manifest_io.h"
#include "torvo/table/memory_manifest_store.h"

namespace torvo::table {
namespace {

using testing::MapStore;

Manifest small_manifest(uint64_t version) {
  auto schema =
      *Schema::try_from_arrow(arrow::Schema({arrow::Field("id", arrow::DataType::int64(), false)}));
  Manifest m = Manifest::create(schema, std::make_shared<const std::vector<Fragment>>(),
                                DataStorageFormat(encoding::TorvoFileVersion::kV2_0), {});
  m.version = version;
  return m;
}

class ExternalCommitTest : public ::testing::Test {
 protected:
  std::shared_ptr<MapStore> map = std::make_shared<MapStore>();
  ExternalManifestCommitHandler handler{map};
  std::shared_ptr<io::ObjectStore> store = io::ObjectStore::memory();
  io::ObjectPath base = io::ObjectPath::from_lenient("t");

  CommitResult commit(uint64_t version) {
    Manifest m = small_manifest(version);
    return handler.commit(m, nullptr, base, *store, write_manifest_file, ManifestNamingScheme::V2,
                          nullptr);
  }
  size_t objects_under_versions() { return store->list_dir(base.child("_versions"))->size(); }
};

TEST_F(ExternalCommitTest, StagedCommitIsFinalizedByTheNextReader) {
  auto staged = commit(1);
  ASSERT_TRUE(staged.has_value());
  EXPECT_FALSE(staged->path.filename().ends_with(".manifest"));
  auto latest = handler.resolve_latest_location(base, *store);
  ASSERT_TRUE(latest.has_value()) << latest.error().to_string();
  EXPECT_EQ(latest->path, manifest_path(ManifestNamingScheme::V2, base, 1));
  EXPECT_EQ(map->entries.at({"t", 1}).path, latest->path.as_str());
  EXPECT_EQ(objects_under_versions(), 1u);  // the staging file is gone
  EXPECT_TRUE(read_manifest(*store, latest->path, latest->size).has_value());
  // A finalized entry is answered as it is.
  EXPECT_EQ(handler.resolve_version_location(base, 1, *store)->path, latest->path);
}

TEST_F(ExternalCommitTest, OnlyATakenVersionIsAConflict) {
  ASSERT_TRUE(commit(1).has_value());
  auto again = commit(1);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is_conflict());
  map->fail_with = TorvoError::io("store unavailable");
  auto broken = commit(2);
  ASSERT_FALSE(broken.has_value());
  ASSERT_FALSE(broken.error().is_conflict());
  EXPECT_NE(broken.error().error().to_string().find("store unavailable"), std::string::npos);
  EXPECT_EQ(objects_under_versions(), 1u);  // both staging files were removed
}

TEST_F(ExternalCommitTest, VersionsTheStoreDoesNotKnow) {
  Manifest m = small_manifest(7);
  ASSERT_TRUE(write_manifest_file(*store, manifest_path(ManifestNamingScheme::V1, base, 7), m,
                                  nullptr, nullptr)
                  .has_value());
  auto loc = handler.resolve_version_location(base, 7, *store);
  ASSERT_TRUE(loc.has_value()) << loc.error().to_string();
  EXPECT_EQ(loc->path.as_str(), "t/_versions/7.manifest");
  EXPECT_EQ(loc->naming_scheme, ManifestNamingScheme::V1);
  EXPECT_EQ(map->put_if_not_exists_calls, 1);
  auto missing = handler.resolve_version_location(base, 8, *store);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), TorvoErrorKind::kNotFound);
  EXPECT_NE(missing.error().to_string().find("t/_versions/8.manifest"), std::string::npos)
      << missing.error().to_string();
}

// Finalizing keeps the staging file's e-tag for a manifest below 5 MiB and asks the final file
// for its own from 5 MiB on; the store then names the final file and the staging file is gone.
TEST_F(ExternalCommitTest, FinalizingTakesTheFinalFilesETagFromFiveMiB) {
  uint64_t version = 0;
  for (const uint64_t size : {uint64_t{1000}, uint64_t{5242879}, uint64_t{5242880}}) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(commit(++version).has_value());
    const auto staging = io::ObjectPath::from_lenient(map->entries.at({"t", version}).path);
    const std::string bytes(size, 'm');
    ASSERT_TRUE(
        store->put(staging, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
            .has_value());
    const auto staged_tag = store->inner->head(staging)->e_tag;
    auto loc = handler.resolve_version_location(base, version, *store);
    ASSERT_TRUE(loc.has_value()) << loc.error().to_string();
    EXPECT_EQ(loc->path, manifest_path(ManifestNamingScheme::V2, base, version));
    EXPECT_EQ(loc->size, std::optional<uint64_t>(size));
    const auto final_tag = store->inner->head(loc->path)->e_tag;
    ASSERT_NE(final_tag, staged_tag);  // each object of this store has a tag of its own
    EXPECT_EQ(loc->e_tag, size >= 5242880 ? final_tag : staged_tag);
    EXPECT_EQ(map->entries.at({"t", version}).path, loc->path.as_str());
    EXPECT_EQ(map->entries.at({"t", version}).e_tag, loc->e_tag);
    EXPECT_FALSE(*store->exists(staging));
  }
}

// The newest version staged without a size whose staging file is gone: the store's answer for
// it is given as it is, and nothing is copied.
TEST_F(ExternalCommitTest, AGoneStagingFileOfTheNewestVersionIsAnsweredByTheStore) {
  ASSERT_TRUE(commit(1).has_value());
  const std::string staging = map->entries.at({"t", 1}).path;
  ASSERT_TRUE(store->delete_object(io::ObjectPath::from_lenient(staging)).has_value());
  auto latest = handler.resolve_latest_location(base, *store);
  ASSERT_TRUE(latest.has_value()) << latest.error().to_string();
  EXPECT_EQ(latest->path.as_str(), staging);
  EXPECT_EQ(objects_under_versions(), 0u);
  // Asked by its number, the same version needs its staging file: an I/O error.
  auto by_number = handler.resolve_version_location(base, 1, *store);
  ASSERT_FALSE(by_number.has_value());
  EXPECT_EQ(by_number.error().kind(), TorvoErrorKind::kIO);
}

// A store that answers the size and e-tag it recorded: a staged version is finalized with them,
// the staging file never asked for its own; one whose staging file another reader already
// copied and deleted is answered by the final file, the store's entry left as it is. Both
// resolutions take that road.
TEST_F(ExternalCommitTest, AStoreAnsweringSizesFinalizesWithThem) {
  map->answers_sizes = true;
  enum class Staging { kPresent, kCopiedAway };
  for (const bool latest : {true, false}) {
    for (const Staging staging_state : {Staging::kPresent, Staging::kCopiedAway}) {
      SCOPED_TRACE(::testing::Message() << "latest " << latest << " copied away "
                                      << (staging_state == Staging::kCopiedAway));
      map->entries.clear();
      ASSERT_TRUE(commit(1).has_value());
      auto& entry = map->entries.at({"t", 1});
      const auto staging = io::ObjectPath::from_lenient(entry.path);
      const auto final_path = manifest_path(ManifestNamingScheme::V2, base, 1);
      const std::string bytes(1000, 'm');
      ASSERT_TRUE(
          store
              ->put(staging, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
              .has_value());
      entry.size = 1000;
      entry.e_tag = "old-tag";
      if (staging_state == Staging::kCopiedAway) {
        ASSERT_TRUE(store->inner->copy(staging, final_path).has_value());
        ASSERT_TRUE(store->delete_object(staging).has_value());
      }
      auto loc = latest ? handler.resolve_latest_location(base, *store)
                        : handler.resolve_version_location(base, 1, *store);
      ASSERT_TRUE(loc.has_value()) << loc.error().to_string();
      EXPECT_EQ(loc->path, final_path);
      EXPECT_EQ(loc->size, std::optional<uint64_t>(1000));
      EXPECT_FALSE(*store->exists(staging));
      if (staging_state == Staging::kPresent) {
        EXPECT_EQ(loc->e_tag, std::optional<std::string>("old-tag"));
        EXPECT_EQ(map->entries.at({"t", 1}).path, final_path.as_str());
      } else {
        EXPECT_EQ(loc->e_tag, store->inner->head(final_path)->e_tag);
        EXPECT_EQ(map->entries.at({"t", 1}).path, staging.as_str());
      }
      ASSERT_TRUE(store->delete_object(final_path).has_value());
    }
  }
}

// Dropping a table deletes what the handler keeps of it outside its directory: the external
// store's records, through the store itself, whose answer is passed on unchanged. The handlers
// over the object store alone keep nothing there, and touch nothing.
TEST_F(ExternalCommitTest, RemoveDeletesTheStoresRecordsOfTheTable) {
  ASSERT_TRUE(commit(1).has_value());
  map->entries[{"other", 1}] = MapStore::Entry{"other/_versions/1.manifest", 0, std::nullopt};
  ASSERT_TRUE(handler.remove(base).has_value());
  EXPECT_EQ(map->removed, std::vector<std::string>{"t"});
  EXPECT_FALSE(map->entries.contains({"t", 1}));
  EXPECT_TRUE(map->entries.contains({"other", 1}));

  map->fail_remove_with = TorvoError::io("store unavailable");
  auto refused = handler.remove(base);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kIO);
  EXPECT_NE(refused.error().to_string().find("store unavailable"), std::string::npos);

  const std::shared_ptr<const CommitHandler> plain[] = {
      std::make_shared<RenameCommitHandler>(), std::make_shared<ConditionalPutCommitHandler>(),
      std::make_shared<UnsafeCommitHandler>()};
  for (const auto& h : plain) {
    SCOPED_TRACE(h->debug_string());
    const size_t before = objects_under_versions();
    EXPECT_TRUE(h->remove(base).has_value());
    EXPECT_EQ(objects_under_versions(), before);
  }
}

// A recorded path that names no file (no last segment) is no manifest of either naming scheme;
// one that does not parse at all is no path.
TEST_F(ExternalCommitTest, ARecordedPathWithoutAFileNameIsCorrupt) {
  map->entries[{"t", 3}] = MapStore::Entry{"", 0, std::nullopt};
  auto empty = map->get_manifest_location("t", 3);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), TorvoErrorKind::kCorruptFile);
  EXPECT_NE(empty.error().to_string().find("Path does not follow known manifest naming convention."),
            std::string::npos)
      << empty.error().to_string();
  map->entries[{"t", 4}] = MapStore::Entry{"t/_versions/4.manifest", 0, std::nullopt};
  auto named = map->get_manifest_location("t", 4);
  ASSERT_TRUE(named.has_value()) << named.error().to_string();
  EXPECT_EQ(named->naming_scheme, ManifestNamingScheme::V1);
}

}  // namespace
}  // namespace torvo::table
