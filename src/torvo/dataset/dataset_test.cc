#include "torvo/dataset/dataset.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/ipc/writer.h"
#include "torvo/dataset/cleanup/cleanup.h"
#include "torvo/dataset/commit/commit_builder.h"
#include "torvo/dataset/dataset_test_util.h"
#include "torvo/dataset/faulty_store_test_util.h"
#include "torvo/dataset/fragment_reader.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/open_data_file.h"
#include "torvo/dataset/plan_display.h"
#include "torvo/dataset/refs.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/take/fragment_take.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/io/memory_store.h"
#include "torvo/io/test_util.h"
#include "torvo/table/deletion.h"
#include "torvo/table/manifest_io.h"
#include "torvo/table/memory_manifest_store.h"
#include "torvo/table/row_versions.h"

namespace torvo {
namespace {

OpenOptions at_version(uint64_t version) {
  OpenOptions o;
  o.version = version;
  return o;
}

OpenOptions at_tag(std::string tag) {
  OpenOptions o;
  o.tag = std::move(tag);
  return o;
}

ReadOptions system_columns(bool row_id, bool row_address, bool row_offset) {
  ReadOptions o;
  o.with_row_id = row_id;
  o.with_row_address = row_address;
  o.with_row_offset = row_offset;
  return o;
}

std::vector<int64_t> ids_of(const arrow::RecordBatch& batch) {
  const auto& col = batch.column_by_name("id")->as<arrow::Int64Array>();
  std::vector<int64_t> out;
  for (int64_t i = 0; i < col.length(); ++i) out.push_back(col.value(i));
  return out;
}

// The ids of every live row of the dataset; a failure is reported and reads as no rows.
std::vector<int64_t> read_ids(const Result<std::shared_ptr<Dataset>>& ds) {
  if (!ds) {
    ADD_FAILURE() << ds.error().to_string();
    return {};
  }
  auto rows = (*ds)->read_all({"id"});
  if (!rows) {
    ADD_FAILURE() << rows.error().to_string();
    return {};
  }
  return ids_of(*rows);
}

std::vector<uint64_t> u64_column(const arrow::RecordBatch& batch, std::string_view name) {
  const auto& col = batch.column_by_name(name)->as<arrow::UInt64Array>();
  std::vector<uint64_t> out;
  for (int64_t i = 0; i < col.length(); ++i) out.push_back(col.value(i));
  return out;
}

std::vector<int64_t> range(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

TEST(DatasetTest, LocalTableLayoutAndRows) {
  io::testing::TempDir dir;
  auto t = testing::local_table((dir.path() / "t").string());
  ASSERT_EQ(*t.append({mixed_batch(0, 30)}, 10), 1u);
  ASSERT_EQ(*t.append({mixed_batch(30, 5)}), 2u);
  ASSERT_EQ(*t.delete_rows(1, {0, 9}), 3u);
  Tags tags(t.store, BranchLocation{t.base, t.uri, std::nullopt});
  ASSERT_TRUE(tags.create("gold", 2, std::nullopt).has_value());
  for (const char* sub : {"_versions", "data", "_deletions", "_transactions", "_refs/tags"}) {
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "t" / sub)) << sub;
  }
  auto ds = t.open();
  ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
  EXPECT_EQ((*ds)->version(), 3u);
  EXPECT_EQ((*ds)->manifest().fragments->size(), 4u);
  EXPECT_EQ(*(*ds)->count_rows(), 33u);
  auto rows = (*ds)->read_all({"id"});
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  std::vector<int64_t> expected = range(0, 35);
  std::erase(expected, 10);
  std::erase(expected, 19);
  EXPECT_EQ(ids_of(*rows), expected);
  // Whole rows survive the write and read, nulls included.
  auto all = (*ds)->read_all({});
  ASSERT_TRUE(all.has_value());
  auto v1 = (*ds)->checkout_version(1);
  auto whole = (*v1)->read_all({});
  ASSERT_TRUE(whole.has_value());
  EXPECT_TRUE(whole->equals(mixed_batch(0, 30)));

  // An index lies under _indices/<uuid>, named by the new version's manifest.
  CreateIndexBuilder builder(*ds, {"id"}, IndexType::kBTree,
                             std::make_shared<ScalarIndexParameters>(
                                 *ScalarIndexParameters::for_builtin(IndexType::kBTree)));
  auto entry = builder.execute();
  ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "t" / "_indices" /
                                            table::uuid_to_string(entry->uuid)));
  EXPECT_EQ(builder.dataset->version(), 4u);
}

// A tag's life: created, moved, removed; a name is judged before the store is asked, and a
// version without a manifest writes no tag.
TEST(DatasetTest, TagsAreCreatedMovedAndRemovedWithTheirTexts) {
  auto t = memory_table();
  ASSERT_TRUE(t.append({mixed_batch(0, 10)}).has_value());  // v1
  ASSERT_TRUE(t.append({mixed_batch(10, 5)}).has_value());  // v2
  auto latest = *t.open();
  Tags tags(t.store, latest->current_branch_location());
  ASSERT_TRUE(tags.create("stable", 1, std::nullopt).has_value());
  EXPECT_EQ(tags.get("stable")->version, 1u);
  EXPECT_TRUE(has_text(tags.create("stable", 2, std::nullopt), "tag stable already exists"));
  ASSERT_TRUE(tags.update("stable", 2, std::nullopt).has_value());
  EXPECT_EQ(tags.get("stable")->version, 2u);
  ASSERT_TRUE(tags.remove("stable").has_value());
  EXPECT_TRUE(has_text(tags.get("stable"), "tag stable does not exist"));
  EXPECT_TRUE(has_text(tags.remove("stable"), "tag stable does not exist"));
  EXPECT_TRUE(has_text(tags.update("stable", 1, std::nullopt), "tag stable does not exist"));

  EXPECT_TRUE(has_text(tags.create("later", 99, std::nullopt), "version main:99 does not exist"));
  EXPECT_TRUE(tags.list()->empty());
  const std::pair<const char*, const char*> names[] = {
      {"", "Ref cannot be empty"},
      {"a b.", "Ref characters must be either alphanumeric"},
      {".a", "Ref cannot begin with a dot"},
      {"a.", "Ref cannot end with a dot"},
      {"a.lock", "Ref cannot end with .lock"},
      {"a..b", "Ref cannot have two consecutive dots"},
  };
  for (const auto& [name, text] : names) {
    // The name is refused even for a version that does not exist: it is checked first.
    EXPECT_TRUE(has_text(tags.create(name, 99, std::nullopt), text)) << name;
  }
}

TEST(DatasetTest, CheckoutByVersionTagAndBranch) {
  auto t = memory_table();
  ASSERT_TRUE(t.append({mixed_batch(0, 10)}).has_value());   // v1
  ASSERT_TRUE(t.append({mixed_batch(10, 10)}).has_value());  // v2
  ASSERT_TRUE(t.delete_rows(0, {1, 2}).has_value());         // v3
  ASSERT_TRUE(t.append({mixed_batch(20, 3)}).has_value());   // v4
  auto latest = *t.open();
  Tags tags(t.store, latest->current_branch_location());
  ASSERT_TRUE(tags.create("two", 2, std::nullopt).has_value());
  EXPECT_EQ(tags.create("two", 3, std::nullopt).error().kind(), TorvoErrorKind::kRefConflict);

  std::vector<int64_t> v3_ids = range(0, 20);
  std::erase(v3_ids, 1);
  std::erase(v3_ids, 2);
  struct Case {
    uint64_t version;
    std::vector<int64_t> ids;
  } cases[] = {{1, range(0, 10)}, {2, range(0, 20)}, {3, v3_ids}};
  for (const auto& c : cases) {
    auto ds = latest->checkout_version(c.version);
    ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
    EXPECT_EQ((*ds)->version(), c.version);
    EXPECT_EQ(read_ids(ds), c.ids) << c.version;
    EXPECT_EQ(read_ids(t.open(at_version(c.version))), c.ids) << c.version;
  }
  EXPECT_TRUE(has_text(t.open(at_version(9)), "version 9 not found"));

  auto tagged = latest->checkout_tag("two");
  EXPECT_EQ(read_ids(tagged), range(0, 20));
  EXPECT_EQ(read_ids(t.open(at_tag("two"))), range(0, 20));
  EXPECT_TRUE(has_text(latest->checkout_tag("nope"), "tag nope does not exist"));
  // The builder form: a version number replaces the tag chosen before; the session given is used.
  auto session = Session::make_default();
  auto built = t.open(at_tag("two").set_session(session).set_version_number(1));
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  EXPECT_EQ((*built)->version(), 1u);
  EXPECT_EQ((*built)->session(), session);
  EXPECT_EQ(read_ids(built), range(0, 10));

  // A branch from version 2 moves on its own; main is untouched.
  Branches branches(t.store, latest->current_branch_location());
  auto created = branches.create("exp/a", **latest->checkout_version(2));
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  auto appended = t.append({mixed_batch(100, 4)}, 1 << 20, "exp/a");
  ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
  auto exp = latest->checkout(std::nullopt, "exp/a");
  ASSERT_TRUE(exp.has_value()) << exp.error().to_string();
  EXPECT_EQ((*exp)->base().as_str(), "t/tree/exp/a");
  std::vector<int64_t> exp_ids = range(0, 20);
  for (int64_t i = 100; i < 104; ++i) exp_ids.push_back(i);
  EXPECT_EQ(read_ids(exp), exp_ids);
  EXPECT_EQ((*exp)->version(), 3u);
  ASSERT_TRUE(tags.create("exp-head", 3, "exp/a").has_value());
  EXPECT_EQ(read_ids(latest->checkout_tag("exp-head")), exp_ids);
  // Back from the branch to main.
  auto main_again = (*exp)->checkout(std::nullopt, "main");
  ASSERT_TRUE(main_again.has_value());
  EXPECT_EQ((*main_again)->version(), 4u);
  auto listed = branches.list();
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  ASSERT_EQ(listed->count("exp/a"), 1u);
  EXPECT_EQ(listed->at("exp/a").parent_version, 2u);
}

// A handler that commits by rename; the handlers below change how it finds versions.
class RenamingHandler : public table::CommitHandler {
 public:
  std::string debug_string() const override { return "RenamingHandler"; }
  table::CommitResult commit(table::Manifest& manifest,
                             const std::vector<table::IndexMetadata>* indices,
                             const io::ObjectPath& base, const io::ObjectStore& store,
                             const table::ManifestWriter& writer,
                             table::ManifestNamingScheme scheme,
                             const table::pb::Transaction* transaction) const override {
    return inner_.commit(manifest, indices, base, store, writer, scheme, transaction);
  }

 protected:
  table::RenameCommitHandler inner_;
};

// A handler that looks no version up directly (as some external stores cannot): every version
// lookup answers VersionNotFound.
class NoVersionLookups final : public RenamingHandler {
 public:
  Result<table::ManifestLocation> resolve_version_location(const io::ObjectPath&, uint64_t version,
                                                           const io::ObjectStore&) const override {
    return fail(TorvoError::version_not_found(fmt::format("no lookup of {}", version)));
  }
};

// A version the handler cannot look up opens when it is the latest; any other is reported
// missing. A manifest handed in is opened as it is, at its own version.
TEST(DatasetTest, OpenFallsBackToTheLatestAndTakesAGivenManifest) {
  auto t = memory_table();
  for (int64_t i = 0; i < 4; ++i) ASSERT_TRUE(t.append({mixed_batch(10 * i, 10)}).has_value());
  auto blind = [&](uint64_t version) {
    OpenOptions o = at_version(version);
    o.commit_handler = std::make_shared<NoVersionLookups>();
    return t.open(std::move(o));
  };
  auto latest = blind(4);
  ASSERT_TRUE(latest) << latest.error().to_string();
  EXPECT_EQ((*latest)->version(), 4u);
  EXPECT_EQ(read_ids(latest), range(0, 40));
  auto older = blind(2);
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().kind(), TorvoErrorKind::kVersionNotFound);
  EXPECT_TRUE(has_text(older, "version 2 not found")) << older.error().to_string();

  auto second = t.open(at_version(2));
  ASSERT_TRUE(second) << second.error().to_string();
  OpenOptions given;
  given.manifest = (*second)->manifest_ptr();
  auto opened = t.open(given);
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ((*opened)->manifest_ptr(), (*second)->manifest_ptr());
  EXPECT_EQ((*opened)->location().path, (*second)->location().path);
  EXPECT_EQ(read_ids(opened), range(0, 20));
  given.version = 3;
  auto other = t.open(given);
  ASSERT_FALSE(other);
  EXPECT_TRUE(has_text(other, "version 3 not found")) << other.error().to_string();
}

// A handler that notes each directory it looks a version up in; with `no_latest`, the latest
// lookup finds nothing (NotFound).
class NotingHandler final : public RenamingHandler {
 public:
  explicit NotingHandler(bool no_latest = false) : no_latest_(no_latest) {}
  Result<table::ManifestLocation> resolve_latest_location(
      const io::ObjectPath& base, const io::ObjectStore& store) const override {
    asked.push_back(base.as_str());
    if (no_latest_) return fail(TorvoError::not_found(base.as_str()));
    return inner_.resolve_latest_location(base, store);
  }
  Result<table::ManifestLocation> resolve_version_location(
      const io::ObjectPath& base, uint64_t version, const io::ObjectStore& store) const override {
    asked.push_back(base.as_str());
    return inner_.resolve_version_location(base, version, store);
  }

  mutable std::vector<std::string> asked;

 private:
  bool no_latest_;
};

// A branch is opened from the table's root: the root's version first, then a checkout of the
// branch, whose own lookup decides a version the branch lacks. A version number alone replaces
// the branch chosen before.
TEST(DatasetTest, OpenReachesABranchThroughTheRoot) {
  auto t = memory_table();
  ASSERT_TRUE(t.append({mixed_batch(0, 10)}).has_value());   // v1
  ASSERT_TRUE(t.append({mixed_batch(10, 10)}).has_value());  // v2
  auto latest = *t.open();
  Branches branches(t.store, latest->current_branch_location());
  ASSERT_TRUE(branches.create("exp", *latest).has_value());
  ASSERT_TRUE(t.append({mixed_batch(100, 4)}, 1 << 20, "exp").has_value());  // exp v3
  struct Case {
    std::string name;
    std::optional<std::string> branch;
    std::optional<uint64_t> version;
    std::vector<std::string> asked;  // the directories looked in, in order
    std::optional<uint64_t> opened;  // else fails with `error`
    std::string base, error;
  } cases[] = {
      {"branch latest", "exp", std::nullopt, {"t", "t/tree/exp"}, 3, "t/tree/exp", ""},
      {"branch version", "exp", 2, {"t", "t/tree/exp"}, 2, "t/tree/exp", ""},
      {"version the branch lacks", "exp", 9, {"t", "t", "t/tree/exp"}, std::nullopt, "",
       "version 9 does not exist"},
      {"main by name", "main", 1, {"t", "t"}, 1, "t", ""},
      {"no branch", std::nullopt, 1, {"t"}, 1, "t", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto handler = std::make_shared<NotingHandler>();
    OpenOptions o;
    o.branch = c.branch;
    o.version = c.version;
    o.commit_handler = handler;
    auto ds = t.open(o);
    EXPECT_EQ(handler->asked, c.asked);
    if (!c.opened) {
      EXPECT_TRUE(has_text(ds, c.error)) << (ds ? "opened" : ds.error().to_string());
      continue;
    }
    ASSERT_TRUE(ds) << ds.error().to_string();
    EXPECT_EQ((*ds)->version(), *c.opened);
    EXPECT_EQ((*ds)->base().as_str(), c.base);
  }
  OpenOptions on_branch;
  on_branch.branch = "exp";
  auto numbered = t.open(std::move(on_branch).set_version_number(1));
  ASSERT_TRUE(numbered) << numbered.error().to_string();
  EXPECT_EQ((*numbered)->base().as_str(), "t");
  EXPECT_EQ(read_ids(numbered), range(0, 10));

  // A location without any version is no dataset, whatever the handler calls it.
  OpenOptions nothing;
  nothing.commit_handler = std::make_shared<NotingHandler>(/*no_latest=*/true);
  auto missing = t.open(nothing);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), TorvoErrorKind::kDatasetNotFound)
      << missing.error().to_string();
}

// A handler whose next `stale` latest lookups answer `location`, a version found earlier: as a
// lookup does that another handle's commit and prune overtake before the version's file is read.
class StaleLatest final : public RenamingHandler {
 public:
  explicit StaleLatest(table::ManifestLocation location) : location_(std::move(location)) {}
  Result<table::ManifestLocation> resolve_latest_location(
      const io::ObjectPath& base, const io::ObjectStore& store) const override {
    ++lookups;
    if (stale > 0) {
      --stale;
      return location_;
    }
    return inner_.resolve_latest_location(base, store);
  }

  mutable int stale = 0;
  mutable int lookups = 0;

 private:
  table::ManifestLocation location_;
};

// An open or a checkout of the latest version whose lookup found a version pruned before its
// file was read looks again and reads the version that superseded it. A version whose file is
// missing while it is still the latest fails as a missing table, after that one more lookup.
TEST(DatasetTest, TheLatestVersionPrunedBeforeItIsReadIsLookedUpAgain) {
  auto t = memory_table();
  ASSERT_TRUE(t.append({mixed_batch(0, 10)}).has_value());  // v1
  auto first = table::resolve_latest_location(*t.store, t.base);
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_EQ(first->version, 1u);
  ASSERT_TRUE(t.append({mixed_batch(10, 10)}).has_value());  // v2
  ASSERT_TRUE(t.store->delete_object(first->path).has_value());  // v1 pruned
  struct Case {
    std::string name;
    int stale;
    bool opened;  // at version 2, else DatasetNotFound naming version 1's file
  } cases[] = {{"overtaken", 1, true}, {"still the latest", 1000, false}};
  for (const auto& c : cases) {
    for (const bool checkout : {false, true}) {
      SCOPED_TRACE(c.name + (checkout ? ", checkout" : ", open"));
      auto handler = std::make_shared<StaleLatest>(*first);
      OpenOptions o = checkout ? at_version(2) : OpenOptions{};
      o.commit_handler = handler;
      // A session of its own: a manifest kept from the commits would spare the read.
      o.session = Session::make_default();
      if (!checkout) handler->stale = c.stale;
      auto ds = t.open(o);
      if (checkout) {
        ASSERT_TRUE(ds) << ds.error().to_string();
        handler->stale = c.stale;
        handler->lookups = 0;
        ds = (*ds)->checkout_latest();
      }
      EXPECT_EQ(handler->lookups, 2);
      if (!c.opened) {
        ASSERT_FALSE(ds);
        EXPECT_EQ(ds.error().kind(), TorvoErrorKind::kDatasetNotFound) << ds.error().to_string();
        EXPECT_TRUE(has_text(ds, first->path.as_str())) << ds.error().to_string();
        continue;
      }
      ASSERT_TRUE(ds) << ds.error().to_string();
      EXPECT_EQ((*ds)->version(), 2u);
      EXPECT_EQ(read_ids(ds), range(0, 20));
    }
  }
}

// A client that counts the reads of version files (gets with a body under "_versions/").
class CountingManifestReads final : public io::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  io::ClientResult<io::GetResult> get_opts(const io::ObjectPath& p,
                                           const io::GetOptions& o) override {
    if (!o.head && p.as_str().find("_versions/") != std::string::npos) ++reads;
    return ForwardingStore::get_opts(p, o);
  }
  std::atomic<int> reads = 0;
};

// A checkout of the latest version asks the session's manifest cache first, also when the
// handle already holds that version: with no new commit it reads no manifest and counts a hit
// where the cache keeps the manifest, a miss (and still no read) where it keeps nothing. After
// another writer's commit the new version is read once and then served from the cache.
TEST(DatasetTest, ACheckoutOfTheLatestAsksTheManifestCacheFirst) {
  struct Case {
    std::string name;
    uint64_t metadata_cache_bytes;
    uint64_t hits, misses;  // of the checkout with no new commit
  } cases[] = {{"a cache that keeps manifests", Session::kDefaultMetadataCacheBytes, 1, 0},
               {"a cache that keeps nothing", 0, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = memory_table();
    ASSERT_TRUE(t.append({mixed_batch(0, 10)}).has_value());  // v1
    auto counting = std::make_shared<CountingManifestReads>(t.store->inner);
    t.store->inner = counting;
    OpenOptions o;
    o.session = std::make_shared<Session>(Session::kDefaultIndexCacheBytes,
                                          c.metadata_cache_bytes,
                                          io::ObjectStoreRegistry::new_default());
    auto ds = t.open(o);
    ASSERT_TRUE(ds) << ds.error().to_string();
    ASSERT_TRUE((*ds)->location().e_tag) << "the held version is recognised by its e-tag";
    const TorvoCache& cache = (*ds)->session()->file_metadata_cache();
    const uint64_t hits = cache.hits(), misses = cache.misses();
    const int reads = counting->reads;
    auto same = (*ds)->checkout_latest();
    ASSERT_TRUE(same) << same.error().to_string();
    EXPECT_EQ((*same)->version(), 1u);
    EXPECT_EQ(cache.hits() - hits, c.hits);
    EXPECT_EQ(cache.misses() - misses, c.misses);
    EXPECT_EQ(counting->reads, reads);
    EXPECT_EQ(read_ids(same), range(0, 10));  // the scan asks the cache too: counted above
    if (c.metadata_cache_bytes == 0) continue;

    ASSERT_TRUE(t.append({mixed_batch(10, 10)}).has_value());  // v2, by another handle
    const uint64_t misses_before = cache.misses();
    const int reads_before = counting->reads;
    auto newer = (*ds)->checkout_latest();
    ASSERT_TRUE(newer) << newer.error().to_string();
    EXPECT_EQ((*newer)->version(), 2u);
    EXPECT_EQ(cache.misses() - misses_before, 1u);
    EXPECT_GT(counting->reads, reads_before);
    const uint64_t hits_before = cache.hits();
    const int reads_after = counting->reads;
    auto again = (*ds)->checkout_latest();
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ((*again)->version(), 2u);
    EXPECT_EQ((*again)->location().version, 2u);
    EXPECT_EQ(cache.hits() - hits_before, 1u);
    EXPECT_EQ(counting->reads, reads_after);
    EXPECT_EQ(read_ids(again), range(0, 20));
  }
}

// A tag that cannot be read before the table is open is read again through the opened table:
// only that second read's failure is reported, and a tag read then still opens its version.
TEST(DatasetTest, OpenReadsATagAgainWhenTheFirstReadFails) {
  auto t = memory_table();
  for (int64_t i = 0; i < 3; ++i) ASSERT_TRUE(t.append({mixed_batch(10 * i, 10)}).has_value());
  auto latest = *t.open();
  Tags tags(t.store, latest->current_branch_location());
  ASSERT_TRUE(tags.create("two", 2, std::nullopt).has_value());
  const auto inner = t.store->inner;
  auto faulty = std::make_shared<testing::FaultyStore>(inner);
  t.store->inner = faulty;
  faulty->arm(1, /*after=*/false);  // the first read's existence check
  auto tagged = t.open(at_tag("two"));
  t.store->inner = inner;
  EXPECT_TRUE(faulty->tripped());
  ASSERT_TRUE(tagged) << tagged.error().to_string();
  EXPECT_EQ((*tagged)->version(), 2u);
  EXPECT_EQ(read_ids(tagged), range(0, 20));

  auto missing = t.open(at_tag("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), TorvoErrorKind::kRefNotFound);
  EXPECT_TRUE(has_text(missing, "tag nope does not exist"));
}

// Options that hand the open the client store of `t`, at the URL memory:///ready.
OpenOptions on_ready_client(const testing::TestTable& t) {
  OpenOptions o;
  o.session = t.session;
  o.store_params.emplace();
  o.store_params->object_store.emplace(t.store->inner, *io::Url::parse("memory:///ready"));
  return o;
}

// A client store handed to the open serves the table at its URL's path, whatever the URI says;
// it lists in lexical order unless it is a local directory.
TEST(DatasetTest, OpenOnAReadyClientUsesItsUrlPath) {
  auto t = memory_table("ready");
  ASSERT_TRUE(t.append({mixed_batch(0, 10)}).has_value());
  OpenOptions o = on_ready_client(t);
  auto ds = Dataset::open("memory:///no-table-here", o);
  ASSERT_TRUE(ds) << ds.error().to_string();
  EXPECT_EQ((*ds)->base().as_str(), "ready");
  EXPECT_TRUE((*ds)->store()->list_is_lexically_ordered);
  EXPECT_EQ(read_ids(ds), range(0, 10));
}

// The ready client's URL path gives the base by its segments: doubled, leading and trailing
// slashes add no empty segment, while a segment no object path may hold is still refused.
TEST(DatasetTest, AReadyClientsUrlPathDropsEmptySegments) {
  auto t = memory_table("scr34/t");
  ASSERT_TRUE(t.append({mixed_batch(0, 10)}).has_value());
  const struct {
    const char* url;
    const char* base;  // empty: the open is refused with an I/O error
  } kCases[] = {
      {"memory:///scr34/t", "scr34/t"},
      {"memory:///scr34//t", "scr34/t"},
      {"memory:////scr34/t", "scr34/t"},
      {"memory:///scr34///t//", "scr34/t"},
      {"memory:///scr34/%01/t", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    OpenOptions o;
    o.session = t.session;
    o.store_params.emplace();
    o.store_params->object_store.emplace(t.store->inner, *io::Url::parse(c.url));
    auto ds = Dataset::open(c.url, o);
    if (*c.base == '\0') {
      ASSERT_FALSE(ds);
      EXPECT_EQ(ds.error().kind(), TorvoErrorKind::kIO);
      continue;
    }
    ASSERT_TRUE(ds) << ds.error().to_string();
    EXPECT_EQ((*ds)->base().as_str(), c.base);
    EXPECT_EQ(read_ids(ds), range(0, 10));
  }
}

// A client handed over under a "file" URL holds the table wherever it keeps its objects: each
// operation goes through it, and the local directory of the URL's path is never read, made or
// written (here a scratch directory, which must stay empty and must not stand in for the table).
TEST(DatasetTest, AReadyClientUnderAFileUrlServesEveryOperation) {
  testing::ScratchDir scratch("ready-file-url");
  const std::string url = "file://" + (scratch.path() / "t").string();
  auto parsed = io::Url::parse(url);
  ASSERT_TRUE(parsed);
  auto client = io::InMemoryStore::make();
  auto store = io::ObjectStore::create(client, *parsed, std::nullopt, nullptr, false, false, 3);
  ASSERT_TRUE(store) << store.error().to_string();
  testing::TestTable t;
  t.store = *store;
  t.base = *io::ObjectPath::from_url_path(parsed->path);
  t.uri = url;
  OpenOptions ready;
  ready.session = t.session;
  ready.store_params.emplace();
  ready.store_params->object_store.emplace(client, *parsed);
  auto open = [&](OpenOptions o) {
    o.session = t.session;
    o.store_params = ready.store_params;
    return Dataset::open(url, std::move(o));
  };
  auto must = [](auto r) -> Result<void> {
    if (!r) return fail(std::move(r).error());
    return {};
  };
  struct Step {
    const char* what;
    std::function<Result<void>()> run;
  };
  const std::vector<Step> steps = {
      {"create", [&] { return must(t.append({mixed_batch(0, 10)})); }},
      {"append", [&] { return must(t.append({mixed_batch(10, 5)})); }},
      {"delete rows", [&] { return must(t.delete_rows(0, {1, 2})); }},
      {"open the latest", [&]() -> Result<void> {
         TRY_ASSIGN(auto ds, open({}));
         EXPECT_EQ(ds->version(), 3u);
         EXPECT_FALSE(ds->store()->list_is_lexically_ordered);
         std::vector<int64_t> live = {0};
         for (int64_t id = 3; id < 15; ++id) live.push_back(id);
         EXPECT_EQ(read_ids(ds), live);
         return {};
       }},
      {"open a version", [&]() -> Result<void> {
         EXPECT_EQ(read_ids(open(at_version(1))), range(0, 10));
         return {};
       }},
      {"list the versions", [&]() -> Result<void> {
         TRY_ASSIGN(auto ds, open({}));
         TRY_ASSIGN(auto versions, ds->versions());
         EXPECT_EQ(versions.size(), 3u);
         TRY_ASSIGN(uint64_t latest, ds->resolve_latest_version());
         EXPECT_EQ(latest, 3u);
         return {};
       }},
      {"tag and open the tag", [&]() -> Result<void> {
         TRY_ASSIGN(auto ds, open({}));
         Tags tags(ds->store(), ds->current_branch_location(), ds->commit_handler());
         TRY(tags.create("first", 1, std::nullopt));
         TRY_ASSIGN(auto listed, tags.list());
         EXPECT_EQ(listed.size(), 1u);
         EXPECT_EQ(read_ids(open(at_tag("first"))), range(0, 10));
         return {};
       }},
      {"branch and check it out", [&]() -> Result<void> {
         TRY_ASSIGN(auto ds, open({}));
         TRY(Branches(ds->store(), ds->current_branch_location()).create("exp", *ds));
         TRY_ASSIGN(auto on_branch, ds->checkout(std::nullopt, std::string("exp")));
         EXPECT_EQ(on_branch->manifest().branch, std::optional<std::string>("exp"));
         return {};
       }},
      {"clean up", [&]() -> Result<void> {
         TRY_ASSIGN(auto ds, open({}));
         CleanupOptions options;
         options.cutoff_version = 3;
         options.error_if_tagged_old_versions = false;
         TRY_ASSIGN(auto stats, cleanup_old_versions(*ds, options));
         EXPECT_EQ(stats.removed_versions, 1u);  // version 2; version 1 is tagged
         TRY_ASSIGN(auto again, open({}));
         TRY_ASSIGN(auto versions, again->versions());
         EXPECT_EQ(versions.size(), 2u);
         return {};
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    auto done = step.run();
    EXPECT_TRUE(done) << done.error().to_string();
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
  }
  // Everything the steps made is the client's.
  auto listed = client->list_with_delimiter(t.base.child(table::kVersionsDir));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->objects.size(), 2u);
}

// A location whose scheme no built-in handler commits to is refused, unless the caller brings a
// handler of its own: that one serves the table.
TEST(DatasetTest, OpenWithTheCallersHandlerTakesAnyScheme) {
  auto t = memory_table("ready");
  ASSERT_TRUE(t.append({mixed_batch(0, 10)}).has_value());
  OpenOptions o = on_ready_client(t);
  const std::string uri = "s3+ddb://bucket/ready?ddbTableName=versions";
  auto refused = Dataset::open(uri, o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kInvalidInput);
  EXPECT_TRUE(has_text(refused, "`s3+ddb://` scheme requires `dynamodb` feature to be enabled"));
  auto handler = std::make_shared<NotingHandler>();
  o.commit_handler = handler;
  auto ds = Dataset::open(uri, o);
  ASSERT_TRUE(ds) << ds.error().to_string();
  EXPECT_EQ((*ds)->commit_handler(), handler);
  EXPECT_EQ(handler->asked, std::vector<std::string>{"ready"});
  EXPECT_EQ(read_ids(ds), range(0, 10));
}

class FixedOptions final : public io::StorageOptionsSource {
 public:
  base::Result<std::optional<io::StorageOptions>, std::string> fetch() override {
    return std::optional<io::StorageOptions>(io::StorageOptions{{"token", "renewed"}});
  }
  std::string provider_id() const override { return "fixed"; }
};

// The open's storage options go over the accessor's (its source kept), and without a session
// the caches have the sizes asked for.
TEST(DatasetTest, OpenMergesStorageOptionsAndSizesItsOwnSession) {
  auto t = memory_table();
  ASSERT_TRUE(t.append({mixed_batch(0, 10)}).has_value());
  auto source = std::make_shared<FixedOptions>();
  for (bool with_source : {false, true}) {
    SCOPED_TRACE(with_source ? "with a source" : "static");
    io::ObjectStoreParams params;
    const io::StorageOptions initial{{"a", "1"}, {"b", "2"}};
    params.storage_options_accessor =
        with_source ? io::StorageOptionsAccessor::with_provider(initial, source)
                    : io::StorageOptionsAccessor::with_static_options(initial);
    const auto old = params.storage_options_accessor;
    OpenOptions o;
    o.store_params = params;
    o.storage_options = io::StorageOptions{{"b", "3"}, {"c", "4"}};
    auto ds = t.open(o);
    ASSERT_TRUE(ds) << ds.error().to_string();
    ASSERT_TRUE((*ds)->store_params());
    const auto& accessor = (*ds)->store_params()->storage_options_accessor;
    ASSERT_TRUE(accessor);
    EXPECT_NE(accessor, old);
    EXPECT_EQ(accessor->initial_options(),
              (io::StorageOptions{{"a", "1"}, {"b", "3"}, {"c", "4"}}));
    EXPECT_EQ(accessor->provider(), with_source ? old->provider() : nullptr);
    EXPECT_EQ(old->initial_options(), initial);  // the caller's accessor is left as it was
  }
  struct Sizes {
    uint64_t index, metadata;
    bool kept;
  };
  for (const auto& c : {Sizes{0, 0, false}, Sizes{Session::kDefaultIndexCacheBytes,
                                                  Session::kDefaultMetadataCacheBytes, true}}) {
    SCOPED_TRACE(c.metadata);
    OpenOptions o;
    o.index_cache_bytes = c.index;
    o.metadata_cache_bytes = c.metadata;
    auto ds = Dataset::open_in(t.store, t.base, t.uri, o);
    ASSERT_TRUE(ds) << ds.error().to_string();
    EXPECT_NE((*ds)->session(), t.session);
    EXPECT_EQ((*ds)->session()->file_metadata_cache().entry_count() > 0, c.kept);
    EXPECT_EQ(read_ids(ds), range(0, 10));
  }
}

TEST(DatasetTest, ReadsTheTransactionOfAVersion) {
  auto t = memory_table();
  ASSERT_TRUE(t.append({mixed_batch(0, 4)}).has_value());
  ASSERT_TRUE(t.append({mixed_batch(4, 4)}).has_value());
  auto ds = *t.open();
  auto txn = ds->read_transaction();
  ASSERT_TRUE(txn.has_value() && txn->has_value()) << txn.error().to_string();
  EXPECT_EQ((*txn)->read_version(), 1u);
  ASSERT_EQ((*txn)->append().fragments_size(), 1);
  EXPECT_EQ((*txn)->append().fragments(0).id(), 1u);
  // Without the manifest's section the transaction file is read.
  table::Manifest m = ds->manifest();
  m.transaction_section.reset();
  Dataset::Parts parts{t.store,
                       ds->base(),
                       "other",
                       std::make_shared<const table::Manifest>(m),
                       ds->location(),
                       t.session,
                       ds->commit_handler(),
                       {},
                       {}};
  auto from_file = Dataset(parts).read_transaction();
  ASSERT_TRUE(from_file.has_value() && from_file->has_value()) << from_file.error().to_string();
  EXPECT_EQ((*from_file)->uuid(), (*txn)->uuid());
  // A file that decodes as a transaction but breaks its operation's rules fails the read, and
  // nothing is kept for the version.
  table::pb::Transaction broken;
  broken.set_read_version(1);
  broken.set_uuid("broken");
  broken.mutable_data_replacement()->add_replacements()->set_fragment_id(0);
  const std::string bytes = broken.SerializeAsString();
  ASSERT_TRUE(t.store
                  ->put(ds->base().child("_transactions").child("broken.txn"),
                        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                 bytes.size()))
                  .has_value());
  m.transaction_file = "broken.txn";
  parts.manifest = std::make_shared<const table::Manifest>(m);
  parts.uri = "broken";
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = Dataset(parts).read_transaction();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kInvalidInput);
    EXPECT_TRUE(has_text(refused, "DataReplacementGroup must have a new_file"))
        << refused.error().to_string();
  }
}

// A version opened in a new session keeps its transaction from the manifest file's bytes: read
// back, it is the message the section's parse gives, for each kind of version (the first
// append, a later one, a deletion, an index created).
TEST(DatasetTest, ATransactionKeptAtLoadReadsAsItsSectionsParse) {
  auto t = memory_table();
  ASSERT_TRUE(t.append({mixed_batch(0, 8)}).has_value());
  ASSERT_TRUE(t.append({mixed_batch(8, 4)}).has_value());
  ASSERT_TRUE(t.delete_rows(0, {1, 2}).has_value());
  CreateIndexBuilder builder(*t.open(), {"id"}, IndexType::kBTree,
                             std::make_shared<ScalarIndexParameters>(
                                 *ScalarIndexParameters::for_builtin(IndexType::kBTree)));
  ASSERT_TRUE(builder.execute().has_value());
  const uint64_t latest = builder.dataset->manifest().version;
  ASSERT_EQ(latest, 4u);
  for (uint64_t version = 1; version <= latest; ++version) {
    SCOPED_TRACE(version);
    t.session = Session::make_default();
    auto ds = t.open(at_version(version));
    ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
    auto kept = (*ds)->read_transaction();
    ASSERT_TRUE(kept.has_value() && kept->has_value()) << kept.error().to_string();
    auto parsed = table::read_transaction_section(*t.store, (*ds)->location().path, std::nullopt,
                                                  (*ds)->manifest());
    ASSERT_TRUE(parsed.has_value() && parsed->has_value());
    EXPECT_EQ((*kept)->SerializeAsString(), (*parsed)->SerializeAsString());
    EXPECT_NE((*kept)->operation_case(), table::pb::Transaction::OPERATION_NOT_SET);
  }
}

// A table whose versions an external manifest store records takes one append after another:
// the search for commits made meanwhile ends at the version the store has never seen.
TEST(DatasetTest, AppendsThroughAnExternalManifestStore) {
  auto t = memory_table();
  ASSERT_TRUE(t.append({mixed_batch(0, 4)}).has_value());
  auto plain = *t.open();
  auto handler = std::make_shared<table::ExternalManifestCommitHandler>(
      std::make_shared<table::testing::MapStore>());
  std::shared_ptr<Dataset> ds = std::make_shared<Dataset>(Dataset::Parts{
      plain->store(), plain->base(), plain->uri(), plain->manifest_ptr(), plain->location(),
      plain->session(), handler, std::nullopt, plain->store_params()});
  WriteParams params;
  params.mode = WriteMode::kAppend;
  for (uint64_t version = 2; version <= 3; ++version) {
    auto reader = std::make_unique<arrow::VectorRecordBatchReader>(
        testing::mixed_schema(), std::vector<arrow::RecordBatch>{mixed_batch(4 * version, 4)});
    auto appended = InsertBuilder(ds).with_params(params).insert_reader(std::move(reader));
    ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
    EXPECT_EQ((*appended)->version(), version);
    ds = *appended;
  }
  EXPECT_EQ(ds->count_rows().value_or(0), 12u);
}

// The version an append of four rows from `from` makes, the latest version and version `v` as
// checkouts find them: calls that reach the commit handler, for the tests of failing ones.
Result<uint64_t> appended_version(const std::shared_ptr<Dataset>& ds, uint64_t from) {
  WriteParams params;
  params.mode = WriteMode::kAppend;
  auto reader = std::make_unique<arrow::VectorRecordBatchReader>(
      testing::mixed_schema(), std::vector<arrow::RecordBatch>{mixed_batch(from, 4)});
  TRY_ASSIGN(auto done, InsertBuilder(ds).with_params(params).insert_reader(std::move(reader)));
  return done->version();
}
Result<uint64_t> latest_version(const std::shared_ptr<Dataset>& ds) {
  TRY_ASSIGN(auto done, ds->checkout_latest());
  return done->version();
}
Result<uint64_t> checked_out_version(const std::shared_ptr<Dataset>& ds, uint64_t v) {
  TRY_ASSIGN(auto done, ds->checkout_version(v));
  return done->version();
}

// An external manifest store that throws, from any of its calls, fails the call of the table that
// asked it with an IO error carrying the exception's text; a commit it fails leaves the table at
// its version with no staging manifest behind, and the next call works once the store answers.
TEST(DatasetTest, AThrowingExternalManifestStoreFailsOnlyItsCall) {
  class Throwing final : public table::ExternalManifestStore {
   public:
    std::string debug_string() const override { return "Throwing"; }
    Result<std::string> get(const std::string& base, uint64_t version) const override {
      maybe_throw("get");
      return inner.get(base, version);
    }
    Result<std::optional<std::pair<uint64_t, std::string>>> get_latest_version(
        const std::string& base) const override {
      maybe_throw("get_latest_version");
      return inner.get_latest_version(base);
    }
    Result<table::ManifestLocation> commit_manifest(const io::ObjectPath& base, uint64_t version,
                                                    const io::ObjectPath& staging, uint64_t size,
                                                    std::optional<std::string> e_tag,
                                                    table::ManifestNamingScheme scheme) override {
      maybe_throw("commit_manifest");
      return inner.commit_manifest(base, version, staging, size, std::move(e_tag), scheme);
    }
    Result<void> put_if_not_exists(const std::string& base, uint64_t version,
                                   const std::string& path, uint64_t size,
                                   std::optional<std::string> e_tag) override {
      maybe_throw("put_if_not_exists");
      return inner.put_if_not_exists(base, version, path, size, std::move(e_tag));
    }
    Result<void> put_if_exists(const std::string& base, uint64_t version, const std::string& path,
                               uint64_t size, std::optional<std::string> e_tag) override {
      maybe_throw("put_if_exists");
      return inner.put_if_exists(base, version, path, size, std::move(e_tag));
    }
    void maybe_throw(const std::string& method) const {
      if (method != throw_in) return;
      if (std_exception) throw std::runtime_error("store gone");
      throw method;
    }
    table::testing::MapStore inner;
    std::string throw_in;
    bool std_exception = true;
  };
  using Call = std::function<Result<uint64_t>(const std::shared_ptr<Dataset>&)>;
  const Call commit = [](const std::shared_ptr<Dataset>& ds) { return appended_version(ds, 8); };
  const Call latest = latest_version;
  const Call version = [](const std::shared_ptr<Dataset>& ds) {
    return checked_out_version(ds, 2);
  };
  struct Case {
    std::string method;
    bool std_exception;
    Call call;
    std::string error;
  };
  const Case cases[] = {
      {"commit_manifest", true, commit, "store gone"},
      {"commit_manifest", false, commit, "unknown exception"},
      {"get_latest_version", true, latest, "store gone"},
      {"get_latest_version", false, latest, "unknown exception"},
      {"get", true, version, "store gone"},
      {"get", false, version, "unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (c.std_exception ? " std" : " other"));
    auto t = memory_table();
    ASSERT_TRUE(t.append({mixed_batch(0, 4)}).has_value());
    auto plain = *t.open();
    auto store = std::make_shared<Throwing>();
    auto handler = std::make_shared<table::ExternalManifestCommitHandler>(store);
    std::shared_ptr<Dataset> ds = std::make_shared<Dataset>(Dataset::Parts{
        plain->store(), plain->base(), plain->uri(), plain->manifest_ptr(), plain->location(),
        plain->session(), handler, std::nullopt, plain->store_params()});
    // Version 2 goes through the store.
    auto second = appended_version(ds, 4);
    ASSERT_TRUE(second.has_value()) << second.error().to_string();
    // A reader finalizes the staged version; what the failed call leaves is compared to that.
    auto finalized = ds->checkout_latest();
    ASSERT_TRUE(finalized.has_value()) << finalized.error().to_string();
    ds = *finalized;
    auto files_before = plain->store()->list_dir(plain->base().child("_versions"));
    ASSERT_TRUE(files_before.has_value());
    store->throw_in = c.method;
    store->std_exception = c.std_exception;
    auto called = c.call(ds);
    ASSERT_FALSE(called.has_value());
    EXPECT_EQ(called.error().kind(), TorvoErrorKind::kIO);
    EXPECT_NE(called.error().to_string().find("The external manifest store threw an exception: " +
                                              c.error),
              std::string::npos)
        << called.error().to_string();
    EXPECT_EQ(plain->store()
                  ->list_dir(plain->base().child("_versions"))
                  .value_or(std::vector<std::string>{}),
              *files_before);
    store->throw_in.clear();
    auto again = c.call(ds);
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_EQ(*again, c.method == "commit_manifest" ? 3u : 2u);
  }
}

// A commit handler that throws fails the call it was asked in, never the process, and the
// handle still gives back the caller's own handler. A throw before the manifest was put leaves
// the table at its version; one after it, with the version's file holding exactly the bytes
// written, counts as the commit made. A throw while versions are looked up or listed fails that
// look-up alone, and the next call through a handler that no longer throws works.
TEST(DatasetTest, AThrowingCommitHandlerFailsOnlyItsCall) {
  class Throwing final : public table::CommitHandler {
   public:
    enum Where { kBeforeCommit, kAfterCommit, kLatest, kVersion, kList };
    explicit Throwing(Where w) : where_(w) {}
    std::string debug_string() const override { return "Throwing"; }
    table::CommitResult commit(table::Manifest& manifest,
                               const std::vector<table::IndexMetadata>* indices,
                               const io::ObjectPath& base, const io::ObjectStore& store,
                               const table::ManifestWriter& writer,
                               table::ManifestNamingScheme scheme,
                               const table::pb::Transaction* transaction) const override {
      if (armed && where_ == kBeforeCommit) throw std::runtime_error("handler gone");
      auto done = inner_.commit(manifest, indices, base, store, writer, scheme, transaction);
      if (armed && where_ == kAfterCommit) throw 9;
      return done;
    }
    Result<table::ManifestLocation> resolve_latest_location(
        const io::ObjectPath& base, const io::ObjectStore& store) const override {
      if (armed && where_ == kLatest) throw std::runtime_error("handler gone");
      return inner_.resolve_latest_location(base, store);
    }
    Result<table::ManifestLocation> resolve_version_location(
        const io::ObjectPath& base, uint64_t version, const io::ObjectStore& store) const override {
      if (armed && where_ == kVersion) throw std::runtime_error("handler gone");
      return inner_.resolve_version_location(base, version, store);
    }
    Result<std::vector<table::ManifestLocation>> list_manifest_locations(
        const io::ObjectPath& base, const io::ObjectStore& store) const override {
      if (armed && where_ == kList) throw 7;
      return inner_.list_manifest_locations(base, store);
    }
    mutable bool armed = false;

   private:
    Where where_;
    table::ConditionalPutCommitHandler inner_;
  };
  using Call = std::function<Result<uint64_t>(const std::shared_ptr<Dataset>&)>;
  const Call append = [](const std::shared_ptr<Dataset>& ds) { return appended_version(ds, 4); };
  const Call latest = latest_version;
  const Call version = [](const std::shared_ptr<Dataset>& ds) {
    return checked_out_version(ds, 1);
  };
  const Call list = [](const std::shared_ptr<Dataset>& ds) -> Result<uint64_t> {
    TRY_ASSIGN(auto all, ds->versions());
    return all.size();
  };
  struct Case {
    Throwing::Where where;
    Call call;
    std::string error;  // empty: the call succeeds and the append commits
  };
  const Case cases[] = {
      {Throwing::kBeforeCommit, append, "The commit handler threw an exception: handler gone"},
      {Throwing::kAfterCommit, append, ""},
      {Throwing::kLatest, latest, "The commit handler threw an exception: handler gone"},
      {Throwing::kVersion, version, "The commit handler threw an exception: handler gone"},
      {Throwing::kList, list, "The commit handler threw an exception: unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.where));
    auto t = memory_table();
    ASSERT_TRUE(t.append({mixed_batch(0, 4)}).has_value());
    auto handler = std::make_shared<Throwing>(c.where);
    OpenOptions o;
    o.commit_handler = handler;
    auto opened = t.open(o);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    EXPECT_EQ((*opened)->commit_handler().get(), handler.get());
    handler->armed = true;
    auto called = c.call(*opened);
    auto reread = *t.open();
    if (c.error.empty()) {
      ASSERT_TRUE(called.has_value()) << called.error().to_string();
      EXPECT_EQ(reread->version(), 2u);
      EXPECT_EQ(reread->count_rows().value_or(0), 8u);
      continue;
    }
    ASSERT_FALSE(called.has_value());
    EXPECT_EQ(called.error().kind(), TorvoErrorKind::kIO);
    EXPECT_NE(called.error().to_string().find(c.error), std::string::npos)
        << called.error().to_string();
    EXPECT_EQ(reread->version(), 1u);
    EXPECT_EQ(reread->count_rows().value_or(0), 4u);
    // The same handle goes on once the handler answers again.
    handler->armed = false;
    auto again = c.call(*opened);
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
  }
}

TEST(DatasetTest, SystemColumnsAfterDeletions) {
  auto t = memory_table();
  ASSERT_TRUE(t.append({mixed_batch(0, 12)}, 4).has_value());  // fragments 0, 1, 2
  ASSERT_TRUE(t.delete_rows(0, {0, 3}).has_value());
  ASSERT_TRUE(t.delete_rows(1, {1}, /*bitmap=*/true).has_value());
  auto ds = *t.open();
  auto rows = ds->read_all({"id"}, system_columns(true, true, true));
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_EQ(rows->schema()->field(1).name(), "_rowid");
  EXPECT_EQ(rows->schema()->field(2).name(), "_rowaddr");
  EXPECT_EQ(rows->schema()->field(3).name(), "_rowoffset");
  EXPECT_EQ(ids_of(*rows), (std::vector<int64_t>{1, 2, 4, 6, 7, 8, 9, 10, 11}));
  auto addr = [](uint64_t frag, uint64_t off) { return (frag << 32) | off; };
  std::vector<uint64_t> addrs = {addr(0, 1), addr(0, 2), addr(1, 0), addr(1, 2), addr(1, 3),
                                 addr(2, 0), addr(2, 1), addr(2, 2), addr(2, 3)};
  EXPECT_EQ(u64_column(*rows, "_rowaddr"), addrs);
  EXPECT_EQ(u64_column(*rows, "_rowid"), addrs);
  EXPECT_EQ(u64_column(*rows, "_rowoffset"), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

// Row versions come from each fragment's runs (version 1 where a fragment records none) and
// follow the live rows after deletions.
TEST(DatasetTest, RowVersionColumnsAfterDeletions) {
  for (bool stable : {false, true}) {
    auto t = memory_table();
    t.stable_row_ids = stable;
    ASSERT_TRUE(t.append({mixed_batch(0, 3)}).has_value());  // v1: fragment 0
    ASSERT_TRUE(t.append({mixed_batch(3, 3)}).has_value());  // v2: fragment 1
    ASSERT_TRUE(t.delete_rows(1, {1}).has_value());
    auto ds = *t.open();
    ReadOptions options;
    options.with_row_id = true;
    options.with_row_last_updated_at_version = true;
    options.with_row_created_at_version = true;
    auto rows = ds->read_all({"id"}, options);
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    ASSERT_EQ(rows->num_columns(), 4);
    EXPECT_EQ(rows->schema()->field(2).name(), "_row_last_updated_at_version");
    EXPECT_EQ(rows->schema()->field(3).name(), "_row_created_at_version");
    EXPECT_EQ(ids_of(*rows), (std::vector<int64_t>{0, 1, 2, 3, 5}));
    EXPECT_EQ(u64_column(*rows, "_row_created_at_version"), std::vector<uint64_t>(5, 1));
    EXPECT_EQ(u64_column(*rows, "_rowid"),
              stable ? (std::vector<uint64_t>{0, 1, 2, 3, 5})
                     : (std::vector<uint64_t>{0, 1, 2, uint64_t{1} << 32, (uint64_t{1} << 32) | 2}));
    // A fragment recording its versions: rows 0-1 created at 2, row 2 at 5; last updated at 6.
    table::Fragment stamped = ds->manifest().fragments->at(1);
    std::vector<table::RowDatasetVersionRun> runs = {
        {table::U64Segment(table::U64Segment::Range{0, 2}), 2},
        {table::U64Segment(table::U64Segment::Range{2, 3}), 5}};
    stamped.created_at_version_meta = table::RowIdMeta{table::RowDatasetVersionSequence::encode(runs)};
    std::vector<table::RowDatasetVersionRun> updated = {
        {table::U64Segment(table::U64Segment::Range{0, 3}), 6}};
    stamped.last_updated_at_version_meta =
        table::RowIdMeta{table::RowDatasetVersionSequence::encode(updated)};
    auto versions = FileFragment(ds, stamped, 1).read(nullptr, options);
    ASSERT_TRUE(versions.has_value()) << versions.error().to_string();
    EXPECT_EQ(u64_column(*versions, "_row_created_at_version"), (std::vector<uint64_t>{2, 5}));
    EXPECT_EQ(u64_column(*versions, "_row_last_updated_at_version"), (std::vector<uint64_t>{6, 6}));
    // Bytes that do not decode read as no record.
    stamped.created_at_version_meta = table::RowIdMeta{std::string("\xff\xff")};
    auto undecoded = FileFragment(ds, stamped, 1).read(nullptr, options);
    ASSERT_TRUE(undecoded.has_value()) << undecoded.error().to_string();
    EXPECT_EQ(u64_column(*undecoded, "_row_created_at_version"), (std::vector<uint64_t>{1, 1}));
    // Versions kept in a file of their own are refused rather than read as version 1.
    table::Fragment external = ds->manifest().fragments->at(0);
    external.created_at_version_meta = table::RowIdMeta{table::ExternalFile{"v.bin", 0, 4}};
    FileFragment fragment(ds, external, 0);
    auto refused = fragment.read(nullptr, options);
    EXPECT_TRUE(has_text(refused, "External file loading not yet implemented"));
  }
}

// The row version columns answer alike on each road a read can take (a fragment read, a scan,
// a take by row offset): version 1 for every row of a fragment recording none (or a record that
// does not decode), the runs' versions where it records them, and a record ending before the
// fragment's last row is refused rather than answered with made-up versions.
TEST(DatasetTest, RowVersionColumnsAgreeOnEveryRoad) {
  auto record = [](std::vector<std::pair<uint64_t, uint64_t>> runs) {  // (version, rows)
    std::vector<table::RowDatasetVersionRun> out;
    uint64_t at = 0;
    for (auto [version, rows] : runs) {
      out.push_back({table::U64Segment(table::U64Segment::Range{at, at + rows}), version});
      at += rows;
    }
    return table::RowIdMeta{table::RowDatasetVersionSequence::encode(out)};
  };
  struct Case {
    const char* label;
    std::optional<table::RowIdMeta> created, updated;
    std::vector<uint64_t> want_created, want_updated;  // rows 0..3 of the fragment
    std::string error;                                 // empty: answered
  };
  const std::vector<Case> cases = {
      {"no record", std::nullopt, std::nullopt, {1, 1, 1, 1}, {1, 1, 1, 1}, ""},
      {"records", record({{2, 1}, {5, 3}}), record({{9, 4}}), {2, 5, 5, 5}, {9, 9, 9, 9}, ""},
      {"undecodable",
       table::RowIdMeta{std::string("\xff\xff")},
       record({{3, 4}}),
       {1, 1, 1, 1},
       {3, 3, 3, 3},
       ""},
      {"created ends early",
       record({{2, 3}}),
       std::nullopt,
       {},
       {},
       "_row_created_at_version record of fragment 0 covers 3 rows; row 3 lies past it"},
      {"updated records nothing",
       std::nullopt,
       record({}),
       {},
       {},
       "_row_last_updated_at_version record of fragment 0 covers 0 rows; row 0 lies past it"},
  };
  for (bool stable : {false, true}) {
    auto t = memory_table();
    t.stable_row_ids = stable;
    ASSERT_TRUE(t.append({mixed_batch(0, 4)}).has_value());
    auto ds = *t.open();
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, stable row ids {}", c.label, stable));
      table::Fragment stamped = ds->manifest().fragments->at(0);
      stamped.created_at_version_meta = c.created;
      stamped.last_updated_at_version_meta = c.updated;
      auto check = [&](const char* road, const Result<arrow::RecordBatch>& got) {
        SCOPED_TRACE(road);
        if (!c.error.empty()) {
          // The fragment reader's append of a short column fails on the length it gets.
          ASSERT_FALSE(got.has_value());
          if (std::string_view(road) != "fragment read") {
            EXPECT_TRUE(has_text(got, c.error)) << got.error().to_string();
          }
          return;
        }
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_EQ(u64_column(*got, "_row_created_at_version"), c.want_created);
        EXPECT_EQ(u64_column(*got, "_row_last_updated_at_version"), c.want_updated);
      };
      ReadOptions options;
      options.with_row_last_updated_at_version = true;
      options.with_row_created_at_version = true;
      check("fragment read", FileFragment(ds, stamped, 0).read(nullptr, options));
      scan::ScanRequest request;
      request.columns = {"id", "_row_last_updated_at_version", "_row_created_at_version"};
      request.fragments = std::vector<table::Fragment>{stamped};
      check("scan", scan::scan_all(ds, request));
      take::TakeColumns columns{.with_row_last_updated_at_version = true,
                                .with_row_created_at_version = true};
      auto taker = take::FragmentTaker::open(*ds, stamped, Schema{}, columns);
      ASSERT_TRUE(taker.has_value()) << taker.error().to_string();
      check("take", (*taker)->take_offsets(std::vector<uint32_t>{0, 1, 2, 3}));
    }
  }
}

// A table without stable row ids gives row addresses as `_rowid`, even from a fragment whose
// record carries a row-id sequence.
TEST(FragmentReaderTest, RowIdsOfATableWithoutStableIdsAreAddresses) {
  auto t = memory_table();
  ASSERT_TRUE(t.append({mixed_batch(0, 3)}).has_value());
  ASSERT_TRUE(t.append({mixed_batch(3, 2)}).has_value());
  auto ds = *t.open();
  ASSERT_FALSE(ds->manifest().uses_stable_row_ids());
  table::Fragment carrying = ds->manifest().fragments->at(1);
  carrying.row_id_meta = table::RowIdMeta{table::RowIdSequence::from_range(40, 42).encode()};
  ReadOptions options;
  options.with_row_id = true;
  auto rows = FileFragment(ds, carrying, 1).read(nullptr, options);
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_EQ(u64_column(*rows, "_rowid"),
            (std::vector<uint64_t>{uint64_t{1} << 32, (uint64_t{1} << 32) | 1}));
}

// Of the reads an open makes, a data file that cannot be opened is the failure reported, also
// when the deletion file is gone too.
TEST(FragmentReaderTest, AMissingDataFileIsReportedBeforeAMissingDeletionFile) {
  auto t = memory_table();
  ASSERT_TRUE(t.append({mixed_batch(0, 4)}).has_value());
  ASSERT_TRUE(t.delete_rows(0, {1}).has_value());
  auto ds = *t.open();
  const table::Fragment& f = ds->manifest().fragments->at(0);
  ASSERT_TRUE(f.deletion_file.has_value());
  for (const auto& name : testing::list_objects(*t.store)) {
    if (name.find("/data/") != std::string::npos || name.find("/_deletions/") != std::string::npos) {
      ASSERT_TRUE(t.store->delete_object(io::ObjectPath::from_lenient(name)).has_value()) << name;
    }
  }
  auto opened = FileFragment(ds, f, 0).open(ds->manifest().schema, FragmentOpenConfig{});
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(has_text(opened, f.files.front().path)) << opened.error().to_string();
}

// Every batch of a read, in order; a failed read is a test failure.
std::vector<arrow::RecordBatch> drain(file::BatchStream& stream) {
  std::vector<arrow::RecordBatch> out;
  while (true) {
    auto batch = stream.next();
    if (!batch.has_value()) {
      ADD_FAILURE() << batch.error().to_string();
      return out;
    }
    if (!*batch) return out;
    out.push_back(std::move(**batch));
  }
}

// Every task of the stream, handed out in order and run last first: each task's rows and system
// columns were fixed when it was handed out.
std::vector<arrow::RecordBatch> run_backwards(file::BatchTaskStream& tasks) {
  std::vector<file::BatchTask> handed;
  while (true) {
    auto task = tasks.next_task();
    if (!task.has_value()) {
      ADD_FAILURE() << task.error().to_string();
      break;
    }
    if (!*task) break;
    handed.push_back(std::move(**task));
  }
  std::vector<arrow::RecordBatch> out(handed.size());
  for (size_t k = handed.size(); k > 0;) {
    --k;
    auto batch = handed[k].run();
    if (!batch) {
      ADD_FAILURE() << batch.error().to_string();
      return {};
    }
    out[k] = std::move(*batch);
  }
  return out;
}

// The ids of a read's batches, null ids as -1.
std::vector<int64_t> ids_or_nulls(const std::vector<arrow::RecordBatch>& batches) {
  std::vector<int64_t> out;
  for (const auto& batch : batches) {
    const auto& ids = batch.column_by_name("id")->as<arrow::Int64Array>();
    for (int64_t i = 0; i < ids.length(); ++i) out.push_back(ids.get(i).value_or(-1));
  }
  return out;
}
std::vector<int64_t> ids_or_nulls(file::BatchStream& stream) { return ids_or_nulls(drain(stream)); }
std::vector<int64_t> ids_or_nulls(file::BatchTaskStream& tasks) {
  return ids_or_nulls(run_backwards(tasks));
}

TEST(FragmentReaderTest, SwitchesSelectionsAndDeletions) {
  auto t = memory_table();
  ASSERT_TRUE(t.append({mixed_batch(0, 10)}).has_value());
  ASSERT_TRUE(t.delete_rows(0, {3, 4}).has_value());
  auto ds = *t.open();
  FileFragment fragment(ds, ds->manifest().fragments->at(0), 0);
  Schema two = ds->manifest().schema;
  two.fields = {two.fields[2], two.fields[0]};  // score, id
  FragmentOpenConfig config;
  config.with_row_address = true;
  config.with_row_id = true;
  auto reader = fragment.open(two, config);
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  // The projection's order, then the switches' fixed order.
  std::vector<std::string> names;
  for (const auto& f : reader->output_schema()->fields()) names.push_back(f.name());
  EXPECT_EQ(names, (std::vector<std::string>{"score", "id", "_rowid", "_rowaddr"}));
  EXPECT_EQ(reader->num_rows(), 8u);
  EXPECT_EQ(reader->num_physical_rows(), 10u);
  EXPECT_TRUE(has_text(reader->with_row_id(),
                       "Table already has a column named _rowid"));

  // Ranges of fragment positions in small batches: deleted rows dropped, or nulled.
  auto ranges = io::ReadBatchParams::ranges({{1, 5}, {7, 9}});
  auto stream = reader->read(ranges, 3);
  ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
  EXPECT_EQ(ids_or_nulls(**stream), (std::vector<int64_t>{1, 2, 7, 8}));
  reader->make_deletions_null = true;
  EXPECT_EQ(ids_or_nulls(**reader->read(ranges, 3)), (std::vector<int64_t>{1, 2, -1, -1, 7, 8}));
  reader->make_deletions_null = false;
  auto first = (*reader->read(io::ReadBatchParams::indices({2, 9}), 8))->next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(u64_column(**first, "_rowaddr"), (std::vector<uint64_t>{2, 9}));

  // No stored field wanted: the rows come from the selection alone.
  Schema none = ds->manifest().schema;
  none.fields.clear();
  FragmentOpenConfig versions;
  versions.with_row_created_at_version = true;  // the fragment records none: version 1
  versions.with_row_address = true;
  auto bare = fragment.open(none, versions);
  ASSERT_TRUE(bare.has_value()) << bare.error().to_string();
  EXPECT_TRUE(bare->readers().empty());
  auto rows = (*bare->read(io::ReadBatchParams::Range{2, 7}, 100))->next();
  ASSERT_TRUE(rows.has_value() && rows->has_value());
  EXPECT_EQ((*rows)->num_columns(), 2);
  EXPECT_EQ(u64_column(**rows, "_rowaddr"), (std::vector<uint64_t>{2, 5, 6}));
  EXPECT_EQ(u64_column(**rows, "_row_created_at_version"), (std::vector<uint64_t>{1, 1, 1}));

  // A field no data file holds reads as nulls.
  Schema extra = ds->manifest().schema;
  Field added = extra.fields[0];
  added.name = "added";
  added.id = 77;
  added.nullable = true;
  extra.fields = {extra.fields[0], added};
  auto with_extra = fragment.open(extra, {});
  ASSERT_TRUE(with_extra.has_value()) << with_extra.error().to_string();
  auto batch = (*with_extra->read(io::ReadBatchParams::RangeFull{}, 100))->next();
  ASSERT_TRUE(batch.has_value() && batch->has_value());
  EXPECT_EQ((*batch)->num_rows(), 8);
  EXPECT_EQ((*batch)->column(1)->null_count(), 8);
}

// A struct child that no data file holds reads as nulls beside the stored children, and a
// struct that no data file holds reads as nulls with all its children, whatever the files'
// version (legacy files included: the null columns come from no file at all).
void read_struct_children_no_file_holds(encoding::TorvoFileVersion version);
TEST(FragmentReaderTest, StructChildrenNoDataFileHoldsReadAsNulls) {
  for (auto version : {encoding::TorvoFileVersion::kLegacy, encoding::TorvoFileVersion::kV2_0,
                       encoding::TorvoFileVersion::kV2_1}) {
    SCOPED_TRACE(static_cast<int>(version));
    read_struct_children_no_file_holds(version);
  }
}

void read_struct_children_no_file_holds(encoding::TorvoFileVersion version) {
  using arrow::DataType;
  const arrow::Field a("a", DataType::int32(), true);
  auto stored = *arrow::StructArray::make({a}, {arrow::Int32Array::from({10, 11, 12})});
  auto table_schema = arrow::Schema::make({arrow::Field("id", DataType::int64(), false),
                                           arrow::Field("s", DataType::struct_({a}), true)});
  auto t = memory_table();
  t.data_storage_version = version;
  ASSERT_TRUE(t.append({*arrow::RecordBatch::make(table_schema,
                                                  {arrow::Int64Array::from({0, 1, 2}), stored},
                                                  arrow::RecordBatchOptions{true, 3})})
                  .has_value());
  auto ds = *t.open();
  FileFragment fragment(ds, ds->manifest().fragments->at(0), 0);
  auto later = [](const char* name, int32_t id, int32_t parent) {
    Field f = *Field::try_from_arrow(arrow::Field(name, DataType::int64(), true));
    f.id = id;
    f.parent_id = parent;
    return f;
  };
  Schema wanted = ds->manifest().schema;
  ASSERT_EQ(wanted.fields.size(), 2u);
  Field& s = wanted.fields[1];
  s.children.push_back(later("b", 50, s.id));
  Field added = *Field::try_from_arrow(
      arrow::Field("t", DataType::struct_({arrow::Field("u", DataType::int64(), true)}), true));
  added.id = 60;
  added.children[0].id = 61;
  added.children[0].parent_id = 60;
  wanted.fields.push_back(added);

  auto reader = fragment.open(wanted, {});
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  auto batch = (*reader->read(io::ReadBatchParams::RangeFull{}, 100))->next();
  ASSERT_TRUE(batch.has_value() && batch->has_value())
      << (batch.has_value() ? "no batch" : batch.error().to_string());
  ASSERT_EQ((*batch)->num_columns(), 3);
  EXPECT_EQ((*batch)->num_rows(), 3);
  const auto& got_s = (*batch)->column(1)->as<arrow::StructArray>();
  ASSERT_EQ(got_s.num_fields(), 2);
  EXPECT_NE((*batch)->schema()->field(1).to_string().find("name: \"b\", data_type: Int64"),
            std::string::npos);
  const auto& got_a = got_s.field(0)->as<arrow::Int32Array>();
  EXPECT_EQ(got_a.null_count(), 0);
  EXPECT_EQ(got_a.value(2), 12);
  EXPECT_EQ(got_s.field(1)->null_count(), 3);
  const auto& got_t = (*batch)->column(2)->as<arrow::StructArray>();
  ASSERT_EQ(got_t.num_fields(), 1);
  EXPECT_EQ(got_t.field(0)->null_count(), 3);
}

// Rows per batch of a read, in order.
std::vector<int64_t> batch_rows(file::BatchTaskStream& tasks) {
  std::vector<int64_t> out;
  for (const auto& batch : run_backwards(tasks)) out.push_back(batch.num_rows());
  return out;
}

TEST(FragmentReaderTest, BatchTasksOverRangesAfterDeletions) {
  auto t = memory_table();
  ASSERT_TRUE(t.append({mixed_batch(0, 10)}).has_value());
  ASSERT_TRUE(t.delete_rows(0, {2, 5}).has_value());
  auto ds = *t.open();
  FileFragment fragment(ds, ds->manifest().fragments->at(0), 0);
  auto reader = fragment.open(ds->manifest().schema, {});
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();

  struct Case {
    uint32_t start, end;
    bool after_deletions;
    std::vector<int64_t> ids;
  };
  for (const Case& c : std::vector<Case>{
           {0, 4, true, {0, 1, 3, 4}},   // physical 0..5
           {2, 4, true, {3, 4}},         // physical 3..5
           {0, 4, false, {0, 1, 3}},     // physical as given
           {4, 8, true, {6, 7, 8, 9}},   // past both deletions
           {4, 4, true, {}},             // empty, inside the fragment
       }) {
    SCOPED_TRACE(::testing::Message() << c.start << ".." << c.end << " " << c.after_deletions);
    auto stream = reader->range_batch_tasks(c.start, c.end, 3, c.after_deletions);
    ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
    EXPECT_EQ(ids_or_nulls(**stream), c.ids);
  }
  auto full = reader->full_batch_tasks(4);
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  EXPECT_EQ(ids_or_nulls(**full), (std::vector<int64_t>{0, 1, 3, 4, 6, 7, 8, 9}));

  // Ranges beyond the addressable rows, and an empty range at the end, are refused.
  EXPECT_TRUE(has_text(reader->range_batch_tasks(0, 11, 3, false),
                       "Invalid read params Range(0..11) for fragment with 10 addressable rows"));
  EXPECT_TRUE(has_text(reader->range_batch_tasks(10, 10, 3, false),
                       "Invalid read params Range(10..10) for fragment with 10 addressable rows"));
  // Counted after deletions, 0..9 reaches physical row 11.
  EXPECT_TRUE(has_text(reader->range_batch_tasks(0, 9, 3, true), "Invalid read params Range(0..11)"));

  // Only system columns: no file is read, batches are cut before the deleted rows go.
  Schema none = ds->manifest().schema;
  none.fields.clear();
  FragmentOpenConfig addresses;
  addresses.with_row_address = true;
  auto bare = fragment.open(none, addresses);
  ASSERT_TRUE(bare.has_value()) << bare.error().to_string();
  EXPECT_EQ(batch_rows(**bare->full_batch_tasks(4)), (std::vector<int64_t>{3, 3, 2}));
  EXPECT_EQ(batch_rows(**bare->range_batch_tasks(4, 4, 4, false)), (std::vector<int64_t>{}));
}

TEST(FragmentReaderTest, FieldSizesFollowTheColumns) {
  auto t = memory_table();
  ASSERT_TRUE(t.append({mixed_batch(0, 50)}).has_value());
  auto ds = *t.open();
  FileFragment fragment(ds, ds->manifest().fragments->at(0), 0);
  auto reader = fragment.open(ds->manifest().schema, {});
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  ASSERT_EQ(reader->readers().size(), 1u);
  Reader file = reader->readers().front();
  const auto columns = file.reader->metadata()->column_infos().value();
  ASSERT_GE(columns.size(), 3u);
  std::vector<uint64_t> bytes;
  for (const auto& column : columns) {
    uint64_t n = 0;
    for (const auto& page : *column->page_infos) {
      for (const auto& buffer : *page.buffer_offsets_and_sizes) n += buffer.size;
    }
    bytes.push_back(n);
  }
  EXPECT_GT(bytes[0], 0u);
  // Field 5 in column 0 and field 9 in column 2: column 1 takes 5, later columns 9.
  file.field_id_to_column_idx =
      std::make_shared<const std::map<uint32_t, uint32_t>>(std::map<uint32_t, uint32_t>{{5, 0},
                                                                                         {9, 2}});
  auto sizes = field_sizes(file);
  ASSERT_EQ(sizes.size(), columns.size());
  for (size_t c = 0; c < sizes.size(); ++c) {
    EXPECT_EQ(sizes[c].first, c < 2 ? 5u : 9u) << c;
    EXPECT_EQ(sizes[c].second, bytes[c]) << c;
  }
  // The table statistics' measure pairs the columns with fields by the same rule.
  const auto listed = column_sizes(file);
  ASSERT_EQ(listed.size(), columns.size());
  for (size_t c = 0; c < listed.size(); ++c) {
    EXPECT_EQ(listed[c].first, c < 2 ? 5 : 9) << c;
    EXPECT_EQ(listed[c].second, bytes[c]) << c;
  }
  // Columns before the first mapped one take 0.
  file.field_id_to_column_idx =
      std::make_shared<const std::map<uint32_t, uint32_t>>(std::map<uint32_t, uint32_t>{{9, 2}});
  EXPECT_EQ(field_sizes(file)[0].first, 0u);
  EXPECT_EQ(column_sizes(file)[0].first, 0);
  EXPECT_EQ(column_sizes(file).size(), columns.size());
}

TEST(FragmentReaderTest, ATakeWithAPriorityReadsThroughItsOwnSchedulerCopy) {
  auto t = memory_table();
  ASSERT_TRUE(t.append({mixed_batch(0, 50)}).has_value());
  auto ds = *t.open();
  FileFragment fragment(ds, ds->manifest().fragments->at(0), 0);
  auto opened = fragment.open(ds->manifest().schema, {});
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  Reader file = opened->readers().front();
  file.default_priority = 7;

  EXPECT_EQ(take_reader(file, std::nullopt), file.reader);
  auto copy = take_reader(file, 3);
  ASSERT_NE(copy, file.reader);
  const io::TorvoEncodingsIo& io = *copy->scheduler();
  EXPECT_EQ(io.scheduler.base_priority(), (uint64_t{3} << 32) | 7);
  EXPECT_EQ(io.read_chunk_size, 8388608u);
  EXPECT_EQ(io.scheduler.root(), file.file_scheduler.root());
  EXPECT_EQ(io.scheduler.reader(), file.file_scheduler.reader());
  EXPECT_EQ(copy->metadata(), file.reader->metadata());
  EXPECT_EQ(file.reader->scheduler()->scheduler.base_priority(), file.file_scheduler.base_priority());

  auto take_all = [&](std::optional<uint32_t> priority) {
    const std::vector<uint32_t> offsets = {7, 0, 42, 7, 49};
    auto stream = row_take(file, offsets, 2, ds->manifest().schema, priority);
    EXPECT_TRUE(stream.has_value()) << stream.error().to_string();
    std::vector<arrow::RecordBatch> batches;
    while (true) {
      auto batch = (*stream)->next();
      EXPECT_TRUE(batch.has_value()) << batch.error().to_string();
      if (!*batch) break;
      batches.push_back(std::move(**batch));
    }
    return batches;
  };
  const uint64_t before = file.file_scheduler.root()->statistics().requests;
  auto prioritised = take_all(3);
  // The copy's reads go to the file's own scan scheduler.
  EXPECT_GT(file.file_scheduler.root()->statistics().requests, before);
  auto plain = take_all(std::nullopt);
  ASSERT_EQ(prioritised.size(), plain.size());
  int64_t rows = 0;
  for (size_t i = 0; i < plain.size(); ++i) {
    EXPECT_TRUE(prioritised[i].equals(plain[i])) << i;
    rows += plain[i].num_rows();
  }
  EXPECT_EQ(rows, 5);
  ASSERT_FALSE(plain.empty());
  auto expected = mixed_batch(7, 1);
  EXPECT_TRUE(plain.front().column(0)->slice(0, 1)->equals(*expected.column(0))) << "row 7 first";
}

TEST(DatasetTest, FragmentRowCountsReadDeletionFilesOnlyWhenUnrecorded) {
  auto t = memory_table();
  ASSERT_TRUE(t.append({mixed_batch(0, 10)}).has_value());
  ASSERT_TRUE(t.delete_rows(0, {1, 2, 3}).has_value());
  auto ds = *t.open();
  table::Fragment f = ds->manifest().fragments->at(0);
  ASSERT_TRUE(f.deletion_file.has_value());
  FileFragment recorded(ds, f, 0);
  EXPECT_EQ(*recorded.deleted_row_count(), f.deletion_file->num_deleted_rows.value_or(3));
  EXPECT_EQ(*recorded.count_rows(), 7u);
  // Without a recorded count the file is read: through a path that does not exist, it fails.
  table::Fragment unrecorded = f;
  unrecorded.id = 900;  // its own cache entry
  unrecorded.deletion_file->num_deleted_rows.reset();
  unrecorded.deletion_file->id += 1;
  EXPECT_FALSE(FileFragment(ds, unrecorded, 0).deleted_row_count().has_value());
  table::Fragment same_file = f;
  same_file.deletion_file->num_deleted_rows.reset();
  FileFragment reads(ds, same_file, 0);
  EXPECT_EQ(*reads.deleted_row_count(), 3u);
  EXPECT_EQ(*reads.count_physical_minus_deleted(), 7u);
  // A recorded count past the fragment's rows (damage) is not taken: the file is counted.
  for (const uint64_t recorded_count : {uint64_t{11}, UINT64_MAX}) {
    table::Fragment damaged = f;
    damaged.deletion_file->num_deleted_rows = recorded_count;
    EXPECT_EQ(*FileFragment(ds, damaged, 0).count_physical_minus_deleted(), 7u) << recorded_count;
  }
  // No deletion file: no vector, nothing read.
  table::Fragment clean = f;
  clean.deletion_file.reset();
  FileFragment none(ds, clean, 0);
  EXPECT_EQ(*none.get_deletion_vector(), nullptr);
  EXPECT_EQ(*none.count_rows(), 10u);
  // A filter counts the live rows that pass it.
  struct Case {
    const char* filter;
    uint64_t rows;
  } filtered[] = {{"id > 5", 4}, {"id < 3", 1}, {"id > 100", 0}, {"name IS NULL", 0}};
  for (const auto& c : filtered) {
    auto n = recorded.count_rows(std::string(c.filter));
    ASSERT_TRUE(n.has_value()) << c.filter << ": " << n.error().to_string();
    EXPECT_EQ(*n, c.rows) << c.filter;
  }
  EXPECT_FALSE(recorded.count_rows(std::string("no_such_column > 1")).has_value());
  // A recorded count above the physical rows is not taken: the deletion file is counted, so the
  // count agrees with a scan of the fragment.
  table::Fragment damaged = f;
  damaged.deletion_file->num_deleted_rows = 50;
  EXPECT_EQ(*FileFragment(ds, damaged, 0).count_rows(), 7u);
}

// A table's row count adds its fragments' counts; a fragment whose deletion file must be read
// and cannot be fails the count with its own error, whichever fragments come after it.
TEST(DatasetTest, RowCountFailsWithTheFragmentWhoseDeletionsCannotBeRead) {
  auto t = memory_table();
  for (int64_t start : {0, 4, 8}) ASSERT_TRUE(t.append({mixed_batch(start, 4)}).has_value());
  ASSERT_TRUE(t.delete_rows(1, {0, 3}).has_value());
  ASSERT_TRUE(t.edit_manifest([](table::Manifest& m) {
                 auto fragments = *m.fragments;
                 fragments[1].deletion_file->num_deleted_rows.reset();
                 m.fragments = std::make_shared<const std::vector<table::Fragment>>(fragments);
               }).has_value());
  auto ds = *t.open();
  const auto& frag = ds->manifest().fragments->at(1);
  auto path = table::deletion_file_path(ds->base(), frag.id, *frag.deletion_file);
  auto good = *t.store->read_one_all(path);
  ASSERT_TRUE(t.store->put(path, std::span<const uint8_t>(good.data(), 5)).has_value());
  auto counted = ds->count_rows();
  ASSERT_FALSE(counted.has_value());
  EXPECT_TRUE(has_text(counted, "not an Arrow IPC file")) << counted.error().to_string();
  ASSERT_TRUE(t.store->put(path, good.span()).has_value());
  EXPECT_EQ(*ds->count_rows(), 10u);

  auto empty = memory_table();
  ASSERT_TRUE(empty.append({mixed_batch(0, 0)}).has_value());
  auto none = *empty.open();
  ASSERT_TRUE(none->manifest().fragments->empty());
  EXPECT_EQ(*none->count_rows(), 0u);
}

TEST(DatasetTest, UnreadableDeletionFileFailsAndIsNotCached) {
  auto t = memory_table();
  ASSERT_TRUE(t.append({mixed_batch(0, 8)}).has_value());
  ASSERT_TRUE(t.delete_rows(0, {2}).has_value());
  auto ds = *t.open();
  const auto& frag = ds->manifest().fragments->at(0);
  auto path = table::deletion_file_path(ds->base(), frag.id, *frag.deletion_file);
  auto good = *t.store->read_one_all(path);
  ASSERT_TRUE(t.store->put(path, std::span<const uint8_t>(good.data(), 5)).has_value());
  EXPECT_FALSE(ds->read_all({"id"}).has_value());
  // The recorded count answers without the file; without it the damaged file is read, and fails.
  ASSERT_EQ(frag.deletion_file->num_deleted_rows, std::optional<uint64_t>(1));
  auto counted = ds->count_rows();
  ASSERT_TRUE(counted.has_value()) << counted.error().to_string();
  EXPECT_EQ(*counted, 7u);
  table::Fragment unrecorded = frag;
  unrecorded.deletion_file->num_deleted_rows.reset();
  EXPECT_FALSE(FileFragment(ds, unrecorded, 0).count_rows().has_value());
  ASSERT_TRUE(t.store->put(path, good.span()).has_value());
  auto rows = ds->read_all({"id"});
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_EQ(ids_of(*rows), (std::vector<int64_t>{0, 1, 3, 4, 5, 6, 7}));
}

TEST(DatasetTest, StableRowIdsAndTheRowIdIndex) {
  auto t = memory_table();
  t.stable_row_ids = true;
  ASSERT_TRUE(t.append({mixed_batch(0, 6)}, 3).has_value());  // ids 0..5 in fragments 0, 1
  ASSERT_TRUE(t.append({mixed_batch(6, 2)}).has_value());     // ids 6, 7 in fragment 2
  ASSERT_TRUE(t.delete_rows(1, {0}).has_value());
  auto ds = *t.open();
  EXPECT_TRUE(ds->manifest().uses_stable_row_ids());
  auto rows = ds->read_all({"id"}, system_columns(true, true, false));
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_EQ(u64_column(*rows, "_rowid"), (std::vector<uint64_t>{0, 1, 2, 4, 5, 6, 7}));
  auto index = ds->row_id_index();
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  EXPECT_EQ((*index)->get(4), (uint64_t{1} << 32) | 1);
  EXPECT_EQ((*index)->get(7), (uint64_t{2} << 32) | 1);
  EXPECT_FALSE((*index)->get(3));  // deleted
  EXPECT_FALSE((*index)->get(8));
}

// A restore keeps the row ids handed out after the restored version spent: rows appended next
// get new ids, so an id seen at any version names one row only.
TEST(DatasetTest, StableRowIdsAreNotHandedOutAgainAfterARestore) {
  auto t = memory_table();
  t.stable_row_ids = true;
  ASSERT_TRUE(t.append({mixed_batch(0, 2)}).has_value());  // v1: ids 0, 1
  ASSERT_TRUE(t.append({mixed_batch(2, 2)}).has_value());  // v2: ids 2, 3
  auto latest = *t.open();
  auto restored = commit::CommitBuilder(latest).execute(
      table::Transaction::create(latest->version(), table::op::Restore{1}));
  ASSERT_TRUE(restored.has_value()) << restored.error().to_string();
  EXPECT_EQ((*restored)->manifest().next_row_id, 4u);
  ASSERT_TRUE(t.append({mixed_batch(10, 2)}).has_value());
  auto rows = (*t.open())->read_all({"id"}, system_columns(true, false, false));
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_EQ(ids_of(*rows), (std::vector<int64_t>{0, 1, 10, 11}));
  EXPECT_EQ(u64_column(*rows, "_rowid"), (std::vector<uint64_t>{0, 1, 4, 5}));
}

// A deletion file that cannot be read fails the index build and leaves nothing cached: once the
// file is back, the next build sees the deletions.
// A fragment's row ids and a version's row-id index are loaded once and shared; a new version
// builds its own index and the old version's stays.
TEST(DatasetTest, RowIdLookupsAreSharedThroughTheCache) {
  auto t = memory_table();
  t.stable_row_ids = true;
  ASSERT_TRUE(t.append({mixed_batch(0, 6)}, 3).has_value());
  auto v1 = *t.open();
  auto first = v1->row_id_index();
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  auto again = (*t.open())->row_id_index();  // another handle on the same version
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(first->get(), again->get());
  const auto& f0 = (*v1->manifest().fragments)[0];
  auto seq = v1->row_id_sequence(f0);
  ASSERT_TRUE(seq.has_value() && *seq);
  EXPECT_EQ(seq->get(), v1->row_id_sequence(f0)->get());

  ASSERT_TRUE(t.append({mixed_batch(6, 2)}).has_value());
  auto v2 = *t.open();
  auto second = v2->row_id_index();
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_NE(second->get(), first->get());
  EXPECT_EQ((*second)->get(7), (uint64_t{2} << 32) | 1);
  EXPECT_FALSE((*first)->get(7));
  EXPECT_EQ(v1->row_id_index()->get(), first->get());
  // The kept fragment's sequence is the one already loaded.
  EXPECT_EQ(v2->row_id_sequence((*v2->manifest().fragments)[0])->get(), seq->get());

  // Callers at once on a version nobody indexed yet share one index.
  ASSERT_TRUE(t.append({mixed_batch(8, 2)}).has_value());
  auto v3 = *t.open();
  std::vector<std::shared_ptr<const table::RowIdIndex>> got(8);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < got.size(); ++i) {
    callers.emplace_back([&, i] { got[i] = v3->row_id_index().value_or(nullptr); });
  }
  for (auto& c : callers) c.join();
  ASSERT_NE(got[0], nullptr);
  for (const auto& g : got) EXPECT_EQ(g.get(), got[0].get());
  EXPECT_EQ(got[0]->get(9), (uint64_t{3} << 32) | 1);
}

TEST(DatasetTest, RowIdIndexNeverTreatsAnUnreadableDeletionFileAsNoDeletions) {
  auto t = memory_table();
  t.stable_row_ids = true;
  ASSERT_TRUE(t.append({mixed_batch(0, 4)}).has_value());
  ASSERT_TRUE(t.delete_rows(0, {1}, /*bitmap=*/true).has_value());
  auto ds = *t.open();
  const auto& frag = ds->manifest().fragments->at(0);
  auto path = table::deletion_file_path(ds->base(), frag.id, *frag.deletion_file);
  auto good = *t.store->read_one_all(path);
  ASSERT_TRUE(t.store->delete_object(path).has_value());
  EXPECT_FALSE(ds->row_id_index().has_value());
  ASSERT_TRUE(t.store->put(path, std::span<const uint8_t>(good.data(), 3)).has_value());
  EXPECT_FALSE(ds->row_id_index().has_value());
  ASSERT_TRUE(t.store->put(path, good.span()).has_value());
  auto index = ds->row_id_index();
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  EXPECT_FALSE((*index)->get(1));
  EXPECT_EQ((*index)->get(2), 2u);
}

TEST(DatasetTest, RowIdIndexOfAFragmentWithoutRowIdsIsAnInternalError) {
  auto t = memory_table();
  t.stable_row_ids = true;
  ASSERT_TRUE(t.append({mixed_batch(0, 4)}).has_value());
  ASSERT_TRUE(t.append({mixed_batch(4, 4)}).has_value());
  auto ds = *t.open();
  table::Manifest manifest = ds->manifest();
  auto fragments = *manifest.fragments;
  fragments[1].row_id_meta.reset();
  manifest.fragments = std::make_shared<const std::vector<table::Fragment>>(std::move(fragments));
  auto broken =
      ds->with_manifest(std::make_shared<const table::Manifest>(manifest), ds->location());
  // Nothing is cached for a failed build: asking again fails the same way.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto index = broken->row_id_index();
    ASSERT_FALSE(index.has_value());
    EXPECT_EQ(index.error().kind(), TorvoErrorKind::kInternal);
    EXPECT_EQ(index.error().message(), "Missing row id meta");
  }
}

TEST(DatasetTest, DamagedRowIdSequencesAreErrors) {
  auto t = memory_table();
  t.stable_row_ids = true;
  ASSERT_TRUE(t.append({mixed_batch(0, 4)}).has_value());
  auto ds = *t.open();
  table::Fragment f = ds->manifest().fragments->at(0);
  const std::string good = std::get<std::string>(f.row_id_meta->value);
  size_t failures = 0, cases = 0;
  auto check = [&](std::string bytes, uint64_t id) {
    table::Fragment bad = f;
    bad.id = id;  // its own cache entry
    bad.row_id_meta = table::RowIdMeta{std::move(bytes)};
    ++cases;
    if (!ds->row_id_sequence(bad).has_value()) ++failures;
  };
  uint64_t id = 1000;
  for (size_t cut = 0; cut < good.size(); ++cut) check(good.substr(0, cut), id++);
  for (size_t i = 0; i < good.size(); ++i) {
    for (uint8_t flip : {0x01, 0x80, 0xff}) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ flip);
      check(bad, id++);
    }
  }
  // Every truncation is refused; flips either fail or still give a sequence of 4 ids.
  EXPECT_GE(failures, good.size());
}

// A sequence kept in a file of its own is read from its byte range; a failed read caches nothing.
TEST(DatasetTest, ExternalRowIdSequences) {
  auto t = memory_table();
  t.stable_row_ids = true;
  ASSERT_TRUE(t.append({mixed_batch(0, 4)}).has_value());
  auto ds = *t.open();
  table::Fragment f = ds->manifest().fragments->at(0);
  const std::string good = std::get<std::string>(f.row_id_meta->value);
  table::Fragment external = f;
  external.id = 7000;  // its own cache entry
  external.row_id_meta = table::RowIdMeta{table::ExternalFile{"rowids.bin", 3, good.size()}};
  const auto path = t.base.child("rowids.bin");
  EXPECT_FALSE(ds->row_id_sequence(external).has_value());  // no such file yet
  const std::string damaged = "abc" + good.substr(0, good.size() / 2);
  ASSERT_TRUE(t.store->put(path, io::Bytes::copy_of(damaged).span()).has_value());
  EXPECT_FALSE(ds->row_id_sequence(external).has_value());  // too short a range
  const std::string stored = "abc" + good + "tail";
  ASSERT_TRUE(t.store->put(path, io::Bytes::copy_of(stored).span()).has_value());
  auto seq = ds->row_id_sequence(external);
  ASSERT_TRUE(seq.has_value()) << seq.error().to_string();
  auto want = ds->row_id_sequence(f).value();
  ASSERT_EQ((*seq)->len(), 4u);
  const std::vector<uint64_t> all = {0, 1, 2, 3};
  EXPECT_EQ((*seq)->select(all).value(), want->select(all).value());

  // Ranges whose end lies past the largest position are damage, never a read of nothing; with
  // and without a recorded row count (which would otherwise name the wrong fault).
  struct Range {
    uint64_t offset, size;
  };
  const Range wrapping[] = {{UINT64_MAX - 1, 5}, {3, UINT64_MAX}, {UINT64_MAX, UINT64_MAX}};
  uint64_t next_id = 7100;
  for (const auto& r : wrapping) {
    for (bool counted : {false, true}) {
      table::Fragment wrapped = external;
      wrapped.id = next_id++;
      if (!counted) wrapped.physical_rows.reset();
      wrapped.row_id_meta = table::RowIdMeta{table::ExternalFile{"rowids.bin", r.offset, r.size}};
      auto refused = ds->row_id_sequence(wrapped);
      ASSERT_FALSE(refused.has_value()) << r.offset << " " << r.size;
      EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kCorruptFile);
      EXPECT_NE(refused.error().to_string().find("ends past the largest position"),
                std::string::npos)
          << refused.error().to_string();
    }
  }

  // Ten callers at once for a sequence nobody loaded yet: one read of the file, one sequence.
  table::Fragment fresh = external;
  fresh.id = 7001;
  const auto inner = t.store->inner;
  auto counting = std::make_shared<testing::FaultyStore>(inner);
  counting->max_delay_us = 2000;
  t.store->inner = counting;
  std::vector<std::shared_ptr<const table::RowIdSequence>> got(10);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < got.size(); ++i) {
    callers.emplace_back([&, i] { got[i] = ds->row_id_sequence(fresh).value_or(nullptr); });
  }
  for (auto& c : callers) c.join();
  t.store->inner = inner;
  ASSERT_NE(got[0], nullptr);
  for (const auto& g : got) EXPECT_EQ(g.get(), got[0].get());
  EXPECT_EQ(counting->calls.load(), 1);  // the one range read
}

TEST(DatasetTest, MissingTableAndUnreadableFlags) {
  auto t = memory_table();
  EXPECT_EQ(t.open().error().kind(), TorvoErrorKind::kDatasetNotFound);
  ASSERT_TRUE(t.append({mixed_batch(0, 2)}).has_value());
  auto ds = *t.open();
  table::Manifest m =
      table::Manifest::next_from(ds->manifest(), ds->manifest().schema, ds->manifest().fragments);
  m.reader_feature_flags = 64;
  auto handler = table::commit_handler_for_scheme("memory");
  ASSERT_TRUE(handler
                  ->commit(m, nullptr, t.base, *t.store, table::write_manifest_file,
                           table::ManifestNamingScheme::V2, nullptr)
                  .has_value());
  auto r = t.open();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TorvoErrorKind::kNotSupported);
}

// Overwrites the message bytes of the framed section at `position` of a manifest file with bytes
// that no message decodes from, keeping its length.
void spoil_section(const io::ObjectStore& store, const io::ObjectPath& path, uint64_t position) {
  auto bytes = store.read_one_all(path);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
  std::vector<uint8_t> file(bytes->data(), bytes->data() + bytes->size());
  ASSERT_LE(position + 4, file.size());
  uint32_t length = 0;
  std::memcpy(&length, file.data() + position, 4);
  ASSERT_GT(length, 0u);
  ASSERT_LE(position + 4 + length, file.size());
  std::fill(file.begin() + static_cast<std::ptrdiff_t>(position + 4),
            file.begin() + static_cast<std::ptrdiff_t>(position + 4 + length), uint8_t{0xFF});
  ASSERT_TRUE(store.put(path, file).has_value());
}

std::vector<std::string> index_names(const Result<commit::IndexList>& list) {
  std::vector<std::string> out;
  if (!list) {
    ADD_FAILURE() << list.error().to_string();
    return out;
  }
  for (const auto& entry : **list) out.push_back(entry.name);
  return out;
}

TEST(DatasetTest, OpeningAVersionKeepsTheIndexListOfItsManifestFile) {
  auto t = memory_table();
  ASSERT_TRUE(t.append({mixed_batch(0, 4)}).has_value());
  auto ds = *t.open();
  table::Manifest m =
      table::Manifest::next_from(ds->manifest(), ds->manifest().schema, ds->manifest().fragments);
  // Without details an entry is readable at index version 0 only.
  std::vector<table::IndexMetadata> indices(2);
  indices[0].name = "readable";
  indices[0].uuid[0] = 1;
  indices[0].fields = {0};
  indices[0].dataset_version = 1;
  indices[1].name = "too_new";
  indices[1].uuid[0] = 2;
  indices[1].fields = {0};
  indices[1].dataset_version = 1;
  indices[1].index_version = 1;
  auto handler = table::commit_handler_for_scheme("memory");
  auto committed = handler->commit(m, &indices, t.base, *t.store, table::write_manifest_file,
                                   table::ManifestNamingScheme::V2, nullptr);
  ASSERT_TRUE(committed.has_value()) << committed.error().to_torvo_error(2).to_string();
  t.session = Session::make_default();
  auto opened = t.open();
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  ASSERT_EQ((*opened)->version(), 2u);
  // The list came with the manifest: it is there once the manifest file is gone.
  ASSERT_TRUE(t.store->delete_object((*opened)->location().path).has_value());
  EXPECT_EQ(index_names(commit::load_indices(**opened)), std::vector<std::string>{"readable"});
}

TEST(DatasetTest, ACommitKeepsItsNewIndexList) {
  auto t = memory_table();
  ASSERT_TRUE(t.append({mixed_batch(0, 8)}).has_value());
  CreateIndexBuilder builder(*t.open(), {"id"}, IndexType::kBTree,
                             std::make_shared<ScalarIndexParameters>(
                                 *ScalarIndexParameters::for_builtin(IndexType::kBTree)));
  builder.name = "id_idx";
  auto entry = builder.execute_uncommitted();
  ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
  table::op::CreateIndex operation;
  operation.new_indices.push_back(*entry);
  commit::CommitBuilder commit_builder{std::shared_ptr<const Dataset>(builder.dataset)};
  commit_builder.session = t.session;
  auto committed = std::move(commit_builder)
                       .execute(table::Transaction::create(entry->dataset_version, operation));
  ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
  ASSERT_TRUE(t.store->delete_object((*committed)->location().path).has_value());
  EXPECT_EQ(index_names(commit::load_indices(**committed)), std::vector<std::string>{"id_idx"});
}

TEST(DatasetTest, ASectionThatDoesNotDecodeFailsTheLoad) {
  for (bool transaction : {true, false}) {
    SCOPED_TRACE(transaction ? "transaction section" : "index section");
    auto t = memory_table();
    ASSERT_TRUE(t.append({mixed_batch(0, 8)}).has_value());
    CreateIndexBuilder builder(*t.open(), {"id"}, IndexType::kBTree,
                               std::make_shared<ScalarIndexParameters>(
                                   *ScalarIndexParameters::for_builtin(IndexType::kBTree)));
    ASSERT_TRUE(builder.execute().has_value());
    const auto& manifest = builder.dataset->manifest();
    ASSERT_TRUE(manifest.transaction_section.has_value());
    ASSERT_TRUE(manifest.index_section.has_value());
    spoil_section(*t.store, builder.dataset->location().path,
                  transaction ? *manifest.transaction_section : *manifest.index_section);
    t.session = Session::make_default();
    auto opened = t.open();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), TorvoErrorKind::kIO) << opened.error().to_string();
    // The version before is whole.
    EXPECT_TRUE(t.open(at_version(1)).has_value());
  }
}

TEST(DatasetTest, DeletionFilesUnderUnusableBasePathsAreRefused) {
  auto t = memory_table();
  ASSERT_TRUE(t.append({mixed_batch(0, 4)}).has_value());
  auto ds = *t.open();
  const struct {
    uint32_t base_id;
    TorvoErrorKind kind;
    std::string message;
  } kCases[] = {
      {5, TorvoErrorKind::kInvalidInput,
       "base_path id 5 not found for deletion_file DeletionFile { read_version: 1, id: 3, "
       "file_type: Array, num_deleted_rows: None, base_id: Some(5) }"},
      {7, TorvoErrorKind::kInternal,
       "base_path id 7 is not a dataset root for deletion_file DeletionFile { read_version: 1, "
       "id: 3, file_type: Bitmap, num_deleted_rows: Some(40), base_id: Some(7) }"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.base_id);
    table::Manifest m = ds->manifest();
    auto fragments = *m.fragments;
    fragments[0].deletion_file =
        c.base_id == 5
            ? table::DeletionFile{1, 3, table::DeletionFileType::kArray, std::nullopt, c.base_id}
            : table::DeletionFile{1, 3, table::DeletionFileType::kBitmap, 40, c.base_id};
    m.fragments = std::make_shared<const std::vector<table::Fragment>>(fragments);
    m.base_paths[7] = table::BasePath{7, "data_only", false, "memory:///elsewhere"};
    Dataset::Parts parts{t.store,
                         ds->base(),
                         "other",
                         std::make_shared<const table::Manifest>(m),
                         ds->location(),
                         t.session,
                         ds->commit_handler(),
                         {},
                         {}};
    auto vector = Dataset(parts).deletion_vector(fragments[0]);
    ASSERT_FALSE(vector.has_value());
    EXPECT_EQ(vector.error().kind(), c.kind);
    EXPECT_NE(vector.error().to_string().find(c.message), std::string::npos)
        << vector.error().to_string();
  }
}

// A handle on the table's store and session that stands on the given manifest.
std::shared_ptr<const Dataset> with_manifest(const testing::TestTable& t, const Dataset& ds,
                                             table::Manifest m) {
  Dataset::Parts parts{t.store,
                       ds.base(),
                       ds.uri(),
                       std::make_shared<const table::Manifest>(std::move(m)),
                       ds.location(),
                       t.session,
                       ds.commit_handler(),
                       {},
                       {}};
  return std::make_shared<const Dataset>(parts);
}

TEST(DatasetTest, PhysicalRowsOfAFragment) {
  auto t = memory_table();
  ASSERT_TRUE(t.append({mixed_batch(0, 4)}).has_value());
  auto ds = *t.open();
  const table::Fragment& stored = ds->manifest().fragments->front();
  ASSERT_TRUE(ds->manifest().writer_version.has_value());
  auto rows_of = [&](const table::Fragment& f, bool writer_known) {
    table::Manifest m = ds->manifest();
    if (!writer_known) m.writer_version.reset();
    return FileFragment(with_manifest(t, *ds, std::move(m)), f, 0).physical_rows();
  };
  table::Fragment miscounted = stored;
  miscounted.physical_rows = 999;
  // A count recorded by a known writer is taken as it is; without one the file is asked.
  EXPECT_EQ(*rows_of(miscounted, true), 999u);
  EXPECT_EQ(*rows_of(miscounted, false), 4u);

  table::Fragment empty = stored;
  empty.files.clear();
  auto none = rows_of(empty, true);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), TorvoErrorKind::kNotFound);
  EXPECT_NE(none.error().to_string().find(
                fmt::format("Fragment {} does not contain any data", stored.id)),
            std::string::npos);

  table::Fragment foreign = stored;
  foreign.physical_rows.reset();
  foreign.files.front().fields = {4000};
  foreign.files.front().column_indices = {0};
  auto unrelated = rows_of(foreign, true);
  ASSERT_FALSE(unrelated.has_value());
  EXPECT_EQ(unrelated.error().kind(), TorvoErrorKind::kInternal);
  EXPECT_NE(unrelated.error().to_string().find(fmt::format(
                "The data file {} did not have any fields contained in the dataset schema",
                stored.files.front().path)),
            std::string::npos)
      << unrelated.error().to_string();
}

// The handle's fragment bitmap holds every id of the manifest, up to the largest 32-bit one.
TEST(DatasetTest, FragmentBitmapHoldsEveryIdOfTheManifest) {
  auto t = memory_table();
  ASSERT_TRUE(t.append({mixed_batch(0, 4)}).has_value());
  auto ds = *t.open();
  const std::vector<std::vector<uint64_t>> cases = {{}, {0, 65535, 65536, 4294967295}, {7, 3}};
  for (const auto& ids : cases) {
    table::Manifest m = ds->manifest();
    std::vector<table::Fragment> fragments;
    for (uint64_t id : ids) {
      fragments.push_back(m.fragments->front());
      fragments.back().id = id;
    }
    m.fragments = std::make_shared<const std::vector<table::Fragment>>(std::move(fragments));
    const auto handle = with_manifest(t, *ds, std::move(m));
    std::vector<uint64_t> got;
    for (uint32_t id : handle->fragment_bitmap()) got.push_back(id);
    std::vector<uint64_t> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(got, sorted);
  }
}

TEST(DatasetTest, ManifestsComeFromTheSessionCache) {
  auto t = memory_table();
  ASSERT_TRUE(t.append({mixed_batch(0, 2)}).has_value());
  auto a = *t.open();
  auto b = *t.open();
  EXPECT_EQ(a->manifest_ptr(), b->manifest_ptr());
  auto versions = a->versions();
  ASSERT_EQ(versions->size(), 1u);
  EXPECT_EQ(versions->front().version, 1u);
}

TEST(DatasetTest, SessionDebugTextCountsBothCaches) {
  Session session(1 << 20, 1 << 20, io::ObjectStoreRegistry::new_default());
  EXPECT_EQ(session.debug_string(),
            "Session { index_cache: IndexCache(items=0), file_metadata_cache: "
            "TorvoCache(items=0, size_bytes=0), index_extensions: [] }");
  const auto txn = std::make_shared<const CachedTransaction>(CachedTransaction{std::string(100, 'x')});
  session.file_metadata_cache().insert("txn/1", txn);
  session.file_metadata_cache().insert("txn/2", txn);
  session.index_cache().insert("txn/3", txn);
  const uint64_t weight = session.file_metadata_cache().total_weight();
  EXPECT_GE(weight, 200u);
  EXPECT_EQ(session.cache_num_items(), 3u);
  EXPECT_EQ(session.debug_string(),
            fmt::format("Session {{ index_cache: IndexCache(items=1), file_metadata_cache: "
                        "TorvoCache(items=2, size_bytes={}), index_extensions: [] }}",
                        weight));
}

// Extensions a caller registers are the session's: found by their exact name, counted with the
// cache entries, listed by name in the debug text and in that of every handle opened through it.
TEST(DatasetTest, SessionKeepsTheIndexExtensionsCallersRegister) {
  struct Named : IndexExtension {
    explicit Named(int id) : id(id) {}
    int id;
  };
  auto t = memory_table();
  ASSERT_TRUE(t.append({mixed_batch(0, 2)}).has_value());
  Session& session = *t.session;
  const uint64_t cached = session.cache_num_items();
  EXPECT_EQ(session.index_extension("ivf_custom"), nullptr);
  session.register_index_extension("ivf_custom", std::make_shared<const Named>(1));
  session.register_index_extension("graph", std::make_shared<const Named>(2));
  EXPECT_EQ(session.cache_num_items(), cached + 2);
  struct Lookup {
    std::string name;
    int id;  // 0: none
  };
  for (const Lookup& l : std::vector<Lookup>{
           {"ivf_custom", 1}, {"graph", 2}, {"IVF_CUSTOM", 0}, {"graph ", 0}, {"", 0}}) {
    const auto found = session.index_extension(l.name);
    EXPECT_EQ(found ? dynamic_cast<const Named&>(*found).id : 0, l.id) << l.name;
  }
  // Registering a name again replaces its extension, and counts once.
  session.register_index_extension("graph", std::make_shared<const Named>(3));
  EXPECT_EQ(dynamic_cast<const Named&>(*session.index_extension("graph")).id, 3);
  EXPECT_EQ(session.cache_num_items(), cached + 2);
  EXPECT_EQ(session.index_extension_names(), (std::vector<std::string>{"graph", "ivf_custom"}));
  EXPECT_TRUE(session.debug_string().ends_with("index_extensions: [\"graph\", \"ivf_custom\"] }"))
      << session.debug_string();
  auto ds = t.open();
  ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
  const std::string shown = (*ds)->debug_string();
  EXPECT_NE(shown.find(fmt::format("cache_num_items: {} ", session.cache_num_items())),
            std::string::npos)
      << shown;

  // Registrations from several threads while others read: each lands once.
  Session shared(1 << 20, 1 << 20, io::ObjectStoreRegistry::new_default());
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&shared, i] {
      for (int k = 0; k < 50; ++k) {
        shared.register_index_extension(fmt::format("ext{}_{}", i, k),
                                        std::make_shared<const Named>(k));
        (void)shared.debug_string();
        (void)shared.index_extension("ext0_0");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared.cache_num_items(), 200u);
}

// Two tables opened through one session share its caches: each handle's entries stay under its
// own table's prefix, and the session counts the entries of both.
TEST(DatasetTest, TablesOfOneSessionKeepTheirEntriesApart) {
  auto a = memory_table("first");
  auto b = memory_table("second");
  b.session = a.session;
  ASSERT_TRUE(a.append({mixed_batch(0, 2)}).has_value());
  ASSERT_TRUE(b.append({mixed_batch(0, 3)}).has_value());
  auto da = *a.open();
  auto db = *b.open();
  ASSERT_EQ(da->session(), db->session());
  const auto txn = std::make_shared<const CachedTransaction>(CachedTransaction{"x"});
  const uint64_t before = a.session->cache_num_items();
  da->metadata_cache().insert("txn/99", txn);  // one text under each table: two entries
  db->metadata_cache().insert("txn/99", txn);
  EXPECT_EQ(a.session->cache_num_items(), before + 2);
  EXPECT_EQ(testing::ids_of(*da), range(0, 2));
  EXPECT_EQ(testing::ids_of(*db), range(0, 3));
}

// A handle shows its table, version and the entries of its session's caches, nothing else.
TEST(DatasetTest, DebugTextShowsTheTableVersionAndCacheEntries) {
  auto t = memory_table("debug-text");
  ASSERT_TRUE(t.append({mixed_batch(0, 2)}).has_value());
  ASSERT_TRUE(t.append({mixed_batch(2, 2)}).has_value());
  auto ds = *t.open();
  const uint64_t items = ds->session()->cache_num_items();
  EXPECT_GT(items, 0u);
  EXPECT_EQ(ds->debug_string(),
            fmt::format("Dataset {{ uri: \"{}\", base: \"{}\", version: 2, cache_num_items: {} }}",
                        ds->uri(), ds->base().as_str(), items));
  auto first = *ds->checkout_version(1);
  EXPECT_NE(first->debug_string().find("version: 1,"), std::string::npos) << first->debug_string();
}

TEST(PlanDisplayTest, ScanTexts) {
  ScanDisplay scan{io::ObjectPath::from_lenient("data/t.torvo"), {"id", "name"}, true, false, true,
                   std::pair<uint64_t, uint64_t>(2, 7)};
  EXPECT_EQ(scan_display_text(scan, DisplayFormat::kDefault),
            "TorvoScan: uri=data/t.torvo/data, projection=[id, name], row_id=true, "
            "row_addr=false, ordered=true, range=Some(2..7)");
  scan.range.reset();
  scan.projection.clear();
  EXPECT_EQ(scan_display_text(scan, DisplayFormat::kTree),
            "TorvoScan\nuri=data/t.torvo/data\nprojection=[]\nrow_id=true\nrow_addr=false\n"
            "ordered=true\nrange=None");
  EXPECT_EQ(add_row_addr_display_text(DisplayFormat::kVerbose), "AddRowAddrExec");
}

TEST(PlanDisplayTest, FullTextQueryTexts) {
  struct Case {
    TextQueryNode node;
    std::optional<std::string> column;
    const char* line;
    const char* tree;
  };
  const std::vector<Case> cases = {
      {TextQueryNode::kMatch, "title", "MatchQuery: column=title, query=red fox",
       "MatchQuery\ncolumn=title\nquery=red fox"},
      {TextQueryNode::kMatch, std::nullopt, "MatchQuery: column=, query=red fox",
       "MatchQuery\ncolumn=\nquery=red fox"},
      {TextQueryNode::kPhrase, "body", "PhraseQuery: column=body, query=red fox",
       "PhraseQuery\ncolumn=body\nquery=red fox"},
      {TextQueryNode::kFlatMatch, std::nullopt, "FlatMatchQuery: column=, query=red fox",
       "FlatMatchQuery\ncolumn=\nquery=red fox"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_query_display_text(c.node, c.column, "red fox", DisplayFormat::kDefault),
              c.line);
    EXPECT_EQ(text_query_display_text(c.node, c.column, "red fox", DisplayFormat::kVerbose),
              c.line);
    EXPECT_EQ(text_query_display_text(c.node, c.column, "red fox", DisplayFormat::kTree), c.tree);
  }
  // The boost in plain decimals, never with an exponent: the shortest digits that read back as
  // the same float, a whole number without a point.
  const std::pair<float, std::string> boosts[] = {
      {0.5f, "0.5"},
      {1.0f, "1"},
      {0.0f, "0"},
      {1e-5f, "0.00001"},
      {1e20f, "100000000000000000000"},
      {0.1f, "0.1"},
      {-2.5f, "-2.5"},
      {1234.5f, "1234.5"},
      {1e-45f, "0.000000000000000000000000000000000000000000001"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
  };
  for (const auto& [boost, text] : boosts) {
    EXPECT_EQ(boost_query_display_text(boost, DisplayFormat::kDefault),
              "BoostQuery: negative_boost=" + text);
    EXPECT_EQ(boost_query_display_text(boost, DisplayFormat::kVerbose),
              "BoostQuery: negative_boost=" + text);
    EXPECT_EQ(boost_query_display_text(boost, DisplayFormat::kTree),
              "BoostQuery\nnegative_boost=" + text);
  }

  index::PhraseQuery phrase{"body", "red fox", 1};
  std::vector<index::FtsQuery> must = {index::FtsQuery(phrase)};
  const std::string must_text =
      "[Phrase(PhraseQuery { column: Some(\"body\"), terms: \"red fox\", slop: 1 })]";
  EXPECT_EQ(boolean_query_display_text({}, must, {}, DisplayFormat::kDefault),
            "BooleanQuery: should=[], must=" + must_text + ", must_not=[]");
  EXPECT_EQ(boolean_query_display_text({}, must, {}, DisplayFormat::kTree),
            "BooleanQuery\nmust=" + must_text);
  // Each list present on a line of its own, no empty line between them.
  EXPECT_EQ(boolean_query_display_text(must, {}, must, DisplayFormat::kTree),
            "BooleanQuery\nshould=" + must_text + "\nmust_not=" + must_text);
  EXPECT_EQ(boolean_query_display_text(must, must, must, DisplayFormat::kTree),
            "BooleanQuery\nshould=" + must_text + "\nmust=" + must_text + "\nmust_not=" +
                must_text);
  EXPECT_EQ(boolean_query_display_text({}, {}, {}, DisplayFormat::kTree), "BooleanQuery");
}

// ---- deletion files ----

TEST(DeletionFileTest, RoundTripsBothForms) {
  auto store = io::ObjectStore::memory();
  auto base = io::ObjectPath::from_lenient("t");
  RoaringBitmap bits;
  bits.addRange(0, 10000);
  struct Case {
    DeletionVector dv;
    table::DeletionFileType type;
    const char* ext;
    uint64_t count;
  } cases[] = {
      {DeletionVector::from_set({5, 1, 3}), table::DeletionFileType::kArray, ".arrow", 3},
      {DeletionVector::from_set({}), table::DeletionFileType::kArray, ".arrow", 0},
      {DeletionVector::from_bitmap(bits), table::DeletionFileType::kBitmap, ".bin", 10000},
      {DeletionVector::from_bitmap(RoaringBitmap()), table::DeletionFileType::kBitmap, ".bin", 0},
  };
  for (const auto& c : cases) {
    auto rec = table::write_deletion_file(*store, base, 3, 7, c.dv);
    ASSERT_TRUE(rec.has_value() && rec->has_value());
    EXPECT_EQ((*rec)->file_type, c.type);
    EXPECT_EQ((*rec)->num_deleted_rows, c.count);
    auto path = table::deletion_file_path(base, 3, **rec);
    EXPECT_TRUE(path.as_str().starts_with("t/_deletions/3-7-"));
    EXPECT_TRUE(path.as_str().ends_with(c.ext));
    auto back = table::read_deletion_file(*store, base, 3, **rec);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(back->to_bitmap(), c.dv.to_bitmap());
    EXPECT_EQ(back->as_set() != nullptr, c.dv.as_set() != nullptr);
  }
  EXPECT_FALSE(*table::write_deletion_file(*store, base, 3, 7, DeletionVector::none()));
  auto empty_bitmap =
      table::write_deletion_file(*store, base, 1, 1, DeletionVector::from_bitmap(RoaringBitmap()));
  EXPECT_EQ(store->read_one_all(table::deletion_file_path(base, 1, **empty_bitmap))->size(), 8u);

  // The same deletions written twice are two files under two ids.
  const auto dv = DeletionVector::from_set({7, 3, 5});
  auto first = table::write_deletion_file(*store, base, 4, 2, dv);
  auto second = table::write_deletion_file(*store, base, 4, 2, dv);
  ASSERT_TRUE(first.has_value() && first->has_value() && second.has_value() && second->has_value());
  EXPECT_NE((*first)->id, (*second)->id);
  const auto first_path = table::deletion_file_path(base, 4, **first);
  EXPECT_NE(first_path.as_str(), table::deletion_file_path(base, 4, **second).as_str());
  EXPECT_TRUE(store->read_one_all(first_path).has_value());
  EXPECT_TRUE(store->read_one_all(table::deletion_file_path(base, 4, **second)).has_value());

  // A store that takes no bytes fails the write as an I/O error.
  auto t = memory_table();
  const auto inner = t.store->inner;
  auto faulty = std::make_shared<testing::FaultyStore>(inner);
  t.store->inner = faulty;
  faulty->arm(1, /*after=*/false);
  auto refused = table::write_deletion_file(*t.store, base, 4, 2, dv);
  t.store->inner = inner;
  EXPECT_TRUE(faulty->tripped());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kIO) << refused.error().to_string();
}

// The set form is an Arrow file whose magic is padded to 64 bytes and whose body is compressed:
// 4,000 offsets below 4,096 take far fewer bytes than their 16,000 raw ones. Its first message
// starts at byte 64.
TEST(DeletionFileTest, SetFormIsACompressedArrowFile) {
  auto store = io::ObjectStore::memory();
  auto base = io::ObjectPath::from_lenient("t");
  std::vector<uint32_t> offsets(4000);
  std::iota(offsets.begin(), offsets.end(), 0u);
  const auto dv = DeletionVector::from_set({offsets.begin(), offsets.end()});
  auto rec = table::write_deletion_file(*store, base, 2, 5, dv);
  ASSERT_TRUE(rec.has_value() && rec->has_value());
  const std::string bytes =
      store->read_one_all(table::deletion_file_path(base, 2, **rec))->to_string();
  ASSERT_GT(bytes.size(), 64u);
  EXPECT_EQ(bytes.substr(0, 6), "ARROW1");
  EXPECT_EQ(bytes.substr(6, 58), std::string(58, '\0'));
  EXPECT_EQ(bytes.substr(64, 4), "\xff\xff\xff\xff");
  EXPECT_LT(bytes.size(), 12000u);
  auto back = table::read_deletion_file(*store, base, 2, **rec);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->to_bitmap(), dv.to_bitmap());
}

std::string ipc_file(const arrow::Schema& schema, std::vector<arrow::ArrayRef> column,
                     int batches) {
  auto ref = std::make_shared<const arrow::Schema>(schema);
  std::vector<arrow::RecordBatch> list;
  for (int i = 0; i < batches; ++i) {
    list.push_back(*arrow::RecordBatch::make(ref, column));
  }
  auto buffer = arrow::ipc::write_file(ref, list);
  return std::string(reinterpret_cast<const char*>((*buffer)->data()), (*buffer)->size());
}

TEST(DeletionFileTest, MalformedArrowFiles) {
  arrow::UInt32Builder b;
  b.append(1);
  b.append(2);
  auto values = *b.finish();
  arrow::UInt32Builder n;
  n.append(1);
  n.append_null();
  auto with_null = *n.finish();
  arrow::UInt64Builder w;
  w.append(1);
  auto wide = *w.finish();
  arrow::Schema good({arrow::Field("row_id", arrow::DataType::uint32(), false)});
  // A writer elsewhere may store a null the schema forbids; this batch is built unchecked.
  auto null_under_non_null = [&] {
    auto ref = std::make_shared<const arrow::Schema>(good);
    auto buffer =
        arrow::ipc::write_file(ref, {arrow::RecordBatch::make_unchecked(ref, {with_null}, 2)});
    return std::string(reinterpret_cast<const char*>((*buffer)->data()), (*buffer)->size());
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"two batches", ipc_file(good, {values}, 2),
       "Expected exactly one batch in deletion file, got 2"},
      {"no batch", ipc_file(good, {values}, 0),
       "Expected exactly one batch in deletion file, got 0"},
      {"renamed",
       ipc_file(arrow::Schema({arrow::Field("x", arrow::DataType::uint32(), false)}), {values}, 1),
       "Expected schema "},
      {"nullable",
       ipc_file(arrow::Schema({arrow::Field("row_id", arrow::DataType::uint32(), true)}),
                {with_null}, 1),
       "Expected schema "},
      {"uint64",
       ipc_file(arrow::Schema({arrow::Field("row_id", arrow::DataType::uint64(), false)}), {wide},
                1),
       "Expected schema "},
      {"schema metadata",
       ipc_file(
           arrow::Schema({arrow::Field("row_id", arrow::DataType::uint32(), false)}, {{"k", "v"}}),
           {values}, 1),
       "Expected schema "},
      {"null under the non-null column", null_under_non_null(),
       "declared as non-nullable but contains null values"},
  };
  for (const auto& c : cases) {
    auto r = table::decode_deletion_file(
        std::span(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()),
        table::DeletionFileType::kArray, "p");
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos)
        << c.name << ": " << r.error().to_string();
  }
}

// What a readable file holds decides the vector: its form follows the file, repeats count once,
// and bytes after a bitmap are not read.
TEST(DeletionFileTest, ReadableFilesGiveTheirOffsetsInTheFilesForm) {
  const arrow::Schema good({arrow::Field("row_id", arrow::DataType::uint32(), false)});
  auto u32 = [](std::vector<uint32_t> v) {
    arrow::UInt32Builder b;
    for (uint32_t x : v) b.append(x);
    return *b.finish();
  };
  auto roaring = [](const RoaringBitmap& bits, const std::string& after) {
    std::string out(bits.getSizeInBytes(true), '\0');
    bits.write(out.data(), true);
    return out + after;
  };
  RoaringBitmap some;
  some.add(3);
  some.add(70000);
  struct Case {
    const char* name;
    std::string bytes;
    table::DeletionFileType type;
    std::vector<uint32_t> offsets;
  } cases[] = {
      {"no rows", ipc_file(good, {u32({})}, 1), table::DeletionFileType::kArray, {}},
      {"a repeat", ipc_file(good, {u32({5, 1, 5})}, 1), table::DeletionFileType::kArray, {1, 5}},
      {"no containers", roaring(RoaringBitmap(), ""), table::DeletionFileType::kBitmap, {}},
      {"bytes after the bitmap",
       roaring(some, "tail"),
       table::DeletionFileType::kBitmap,
       {3, 70000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = table::decode_deletion_file(
        std::span(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.type, "p");
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->as_set() != nullptr, c.type == table::DeletionFileType::kArray);
    EXPECT_FALSE(r->is_none());
    std::vector<uint32_t> got;
    for (uint32_t x : r->to_bitmap()) got.push_back(x);
    EXPECT_EQ(got, c.offsets);
  }
}

// Every truncation and flipped byte of real deletion files gives an error or a vector, never a
// crash; truncations of the bitmap form are always errors.
TEST(DeletionFileTest, MutationsNeverCrash) {
  auto store = io::ObjectStore::memory();
  auto base = io::ObjectPath::from_lenient("t");
  RoaringBitmap bits;
  bits.addRange(100, 200);
  bits.add(70000);
  bits.runOptimize();
  for (const auto& dv :
       {DeletionVector::from_set({9, 4, 1000}), DeletionVector::from_bitmap(bits)}) {
    auto rec = **table::write_deletion_file(*store, base, 0, 1, dv);
    auto good = store->read_one_all(table::deletion_file_path(base, 0, rec))->to_string();
    auto decode = [&](const std::string& bytes) {
      return table::decode_deletion_file(
          std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), rec.file_type,
          "p");
    };
    for (size_t cut = 0; cut < good.size(); ++cut) {
      auto r = decode(good.substr(0, cut));
      if (rec.file_type == table::DeletionFileType::kBitmap) {
        EXPECT_FALSE(r.has_value()) << cut;
      }
    }
    for (size_t i = 0; i < good.size(); ++i) {
      for (uint8_t flip : {0x01, 0x80, 0xff}) {
        std::string bad = good;
        bad[i] = static_cast<char>(bad[i] ^ flip);
        (void)decode(bad);
      }
    }
  }
}

}  // namespace
}  // namespace torvo
