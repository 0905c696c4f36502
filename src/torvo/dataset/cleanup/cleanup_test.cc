#include "torvo/dataset/cleanup/cleanup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

#include "torvo/dataset/commit/commit_builder.h"
#include "torvo/dataset/commit/version_listing.h"
#include "torvo/dataset/index_lookup/system_indices.h"
#include "torvo/dataset/optimize/compaction.h"
#include "torvo/dataset/refs.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/dataset/write_fragments.h"
#include "torvo/io/test_util.h"
#include "torvo/table/deletion.h"
#include "torvo/table/external_commit.h"
#include "torvo/table/manifest_io.h"
#include "torvo/table/memory_manifest_store.h"

namespace torvo {
namespace {

using testing::list_objects;
using testing::memory_table;
using testing::mixed_batch;

template <class T>
bool has_text(const Result<T>& r, std::string_view text) {
  return !r.has_value() && r.error().to_string().find(text) != std::string::npos;
}

std::vector<std::string> under(const std::vector<std::string>& all, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& p : all) {
    if (p.starts_with(prefix)) out.push_back(p);
  }
  return out;
}

// Commits a copy of the latest manifest without the given fragment.
uint64_t drop_fragment(testing::TestTable& t, uint64_t id) {
  auto ds = *t.open();
  std::vector<table::Fragment> kept;
  for (const auto& f : *ds->manifest().fragments) {
    if (f.id != id) kept.push_back(f);
  }
  auto m = table::Manifest::next_from(ds->manifest(), ds->manifest().schema,
                                      std::make_shared<const std::vector<table::Fragment>>(kept));
  auto handler = table::commit_handler_for_scheme(t.store->scheme);
  return table::write_manifest_version(*handler, *t.store, t.base, m, nullptr, nullptr, {})
      ->version;
}

CleanupOptions remove_all_old() {
  CleanupOptions o;
  o.remove_recent_files = true;
  return o;
}

TEST(SurveyTest, SortsEveryVersionIntoKeptOrRemovable) {
  auto t = memory_table("survey");
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(t.append({mixed_batch(i, 1)}).has_value());
  auto latest = *t.open();
  auto handle = *latest->checkout_version(11);  // version 12 came after the handle
  auto versions = *handle->versions();
  ASSERT_EQ(versions.size(), 12u);

  auto survey = survey_manifests(*handle, CleanupOptions{}, {3});
  ASSERT_TRUE(survey.has_value()) << survey.error().to_string();
  std::map<std::string, uint64_t> removable;
  for (const auto& loc : versions) {
    if (loc.version != 3 && loc.version < 11) removable.emplace(loc.path.as_str(), loc.version);
  }
  EXPECT_EQ(survey->removable_manifests, removable);
  EXPECT_EQ(survey->removable_tagged_versions, (std::set<uint64_t>{3}));
  // Kept: versions 3, 11 and 12, each with its transaction file; 12 references every data file.
  EXPECT_EQ(survey->kept_files.transaction_files.size(), 3u);
  EXPECT_EQ(survey->removable_files.transaction_files.size(), 9u);
  EXPECT_EQ(survey->kept_files.data_files.size(), 12u);
  EXPECT_EQ(survey->removable_files.data_files.size(), 10u);
  auto v3 = *latest->checkout_version(3);
  auto v3_time = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(static_cast<int64_t>(v3->manifest().timestamp_nanos))));
  EXPECT_EQ(survey->earliest_kept_time, v3_time);

  // A cutoff keeps the versions at and above it.
  CleanupOptions below_five;
  below_five.cutoff_version = 5;
  auto cut = survey_manifests(*handle, below_five, {});
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->removable_manifests.size(), 4u);
  EXPECT_TRUE(cut->removable_tagged_versions.empty());
}

// A kept version that records no commit time bounds the files a write in flight may have left
// at the clock's start, so a cleanup removes none of them.
TEST(SurveyTest, AKeptVersionWithoutATimeKeepsEveryRecentFile) {
  auto t = memory_table("survey-untimed");
  ASSERT_TRUE(t.append({mixed_batch(0, 1)}).has_value());
  auto ds = *t.open();
  auto m = table::Manifest::next_from(ds->manifest(), ds->manifest().schema,
                                      ds->manifest().fragments);
  auto handler = table::commit_handler_for_scheme(t.store->scheme);
  table::ManifestWriteConfig untimed;
  untimed.timestamp_nanos = 0;
  ASSERT_TRUE(
      table::write_manifest_version(*handler, *t.store, t.base, m, nullptr, nullptr, untimed)
          .has_value());
  auto latest = *t.open();
  auto survey = survey_manifests(*latest, CleanupOptions{}, {});
  ASSERT_TRUE(survey.has_value()) << survey.error().to_string();
  EXPECT_EQ(survey->removable_manifests.size(), 1u);
  EXPECT_EQ(survey->earliest_kept_time, std::chrono::system_clock::time_point());
}

TEST(SurveyTest, AnUnreadableManifestFailsTheSurvey) {
  auto t = memory_table("survey-bad");
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(t.append({mixed_batch(i, 1)}).has_value());
  auto ds = *t.open();
  auto versions = *ds->versions();
  ASSERT_TRUE(t.store->put(versions[2].path, std::vector<uint8_t>(40, 0xab)).has_value());
  auto survey = survey_manifests(*ds, CleanupOptions{}, {});
  EXPECT_FALSE(survey.has_value());
  auto stats = cleanup_old_versions(*ds, remove_all_old());
  EXPECT_FALSE(stats.has_value());
  // Nothing was removed.
  EXPECT_EQ(under(list_objects(*t.store), std::string(t.base.as_str()) + "/_versions").size(), 6u);
}

TEST(CleanupTest, RemovesExactlyTheUnreferencedFiles) {
  auto t = memory_table();
  ASSERT_TRUE(t.append({mixed_batch(0, 20)}, 10).has_value());  // v1: fragments 0, 1
  ASSERT_TRUE(t.delete_rows(0, {1}).has_value());               // v2: deletion file A
  ASSERT_TRUE(t.delete_rows(0, {2}).has_value());               // v3: deletion file B
  drop_fragment(t, 1);                                          // v4: fragment 1 gone
  auto before = list_objects(*t.store);
  auto latest = *t.open();
  auto rows_before = *latest->read_all({"id"});

  auto stats = cleanup_old_versions(*latest, remove_all_old());
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  EXPECT_EQ(stats->removed_versions, 3u);
  EXPECT_EQ(stats->removed_data_files, 1u);         // fragment 1's file
  EXPECT_EQ(stats->removed_deletion_files, 1u);     // deletion file A
  EXPECT_EQ(stats->removed_transaction_files, 3u);  // those of versions 1-3 (4 wrote none)
  auto after = list_objects(*t.store);
  EXPECT_EQ(under(after, "t/_versions").size(), 1u);
  EXPECT_EQ(under(after, "t/data").size(), 1u);
  EXPECT_EQ(under(after, "t/_deletions").size(), 1u);
  EXPECT_TRUE(under(after, "t/_transactions").empty());
  EXPECT_EQ(before.size() - after.size(), 8u);
  // The latest version reads as before; old ones are gone.
  auto reopened = *t.open();
  EXPECT_TRUE(reopened->read_all({"id"})->equals(rows_before));
  EXPECT_FALSE(reopened->checkout_version(1).has_value());
  // A second run finds nothing more.
  auto again = cleanup_old_versions(*reopened, remove_all_old());
  EXPECT_EQ(again->removed_versions + again->removed_data_files + again->removed_deletion_files,
            0u);
}

// Lists the manifests as the table's handler does, then removes the oldest one, as a cleanup
// running at the same time does between a listing and the reads that follow it.
class ListThenRemoveHandler final : public table::CommitHandler {
 public:
  explicit ListThenRemoveHandler(std::shared_ptr<const table::CommitHandler> inner)
      : inner_(std::move(inner)) {}
  std::string debug_string() const override { return "ListThenRemove"; }
  table::CommitResult commit(table::Manifest& m, const std::vector<table::IndexMetadata>* i,
                             const io::ObjectPath& base, const io::ObjectStore& store,
                             const table::ManifestWriter& writer,
                             table::ManifestNamingScheme scheme,
                             const table::pb::Transaction* txn) const override {
    return inner_->commit(m, i, base, store, writer, scheme, txn);
  }
  Result<std::vector<table::ManifestLocation>> list_manifest_locations(
      const io::ObjectPath& base, const io::ObjectStore& store) const override {
    auto listed = inner_->list_manifest_locations(base, store);
    if (listed && listed->size() > 1) {
      auto oldest = std::min_element(listed->begin(), listed->end(),
                                     [](auto& a, auto& b) { return a.version < b.version; });
      if (!store.delete_object(oldest->path)) return fail(TorvoError::internal("not removed"));
      ++removed;
    }
    return listed;
  }

  mutable std::atomic<int> removed{0};

 private:
  std::shared_ptr<const table::CommitHandler> inner_;
};

TEST(CleanupTest, AVersionAnotherCleanupRemovedMeanwhileIsGoneAlready) {
  auto t = memory_table("cleanup-race");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(t.append({mixed_batch(i * 2, 2)}).has_value());
  auto latest = *t.open();
  auto rows = *latest->read_all({"id"});
  auto racer = std::make_shared<ListThenRemoveHandler>(latest->commit_handler());
  Dataset::Parts parts{latest->store(),
                       latest->base(),
                       latest->uri(),
                       std::make_shared<const table::Manifest>(latest->manifest()),
                       latest->location(),
                       latest->session(),
                       racer,
                       std::nullopt,
                       latest->store_params()};
  Dataset racing(std::move(parts));
  auto stats = cleanup_old_versions(racing, remove_all_old());
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  // Between them, the two cleanups took the four old versions.
  EXPECT_GE(racer->removed, 1);
  EXPECT_EQ(stats->removed_versions + static_cast<uint64_t>(racer->removed), 4u);
  EXPECT_EQ(under(list_objects(*t.store), std::string(t.base.as_str()) + "/_versions").size(), 1u);
  EXPECT_TRUE((*t.open())->read_all({"id"})->equals(rows));
}

TEST(CleanupTest, AVersionAnotherCleanupRemovedAfterTheSurveyIsGoneAlready) {
  auto t = memory_table("cleanup-race-late");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(t.append({mixed_batch(i * 2, 2)}).has_value());
  auto latest = *t.open();
  auto rows = *latest->read_all({"id"});
  auto survey = survey_manifests(*latest, remove_all_old(), {});
  ASSERT_TRUE(survey.has_value()) << survey.error().to_string();
  const size_t old = survey->removable_manifests.size();
  ASSERT_EQ(old, 4u);
  // The other cleanup removes one of the old versions between this one's survey and removal.
  ASSERT_TRUE(
      t.store
          ->delete_object(io::ObjectPath::from_lenient(survey->removable_manifests.begin()->first))
          .has_value());
  auto stats = remove_unreferenced_files(*latest, remove_all_old(), *std::move(survey));
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  EXPECT_EQ(stats->removed_versions, old - 1);
  EXPECT_EQ(under(list_objects(*t.store), std::string(t.base.as_str()) + "/_versions").size(), 1u);
  EXPECT_TRUE((*t.open())->read_all({"id"})->equals(rows));
}

// Files a version names through a registered base still count as named, even when that base
// is the table's own directory: the files lie in its data and deletion directories.
// A client store that runs `hook` once, when the table's deletion files are next listed (the
// last listing of a cleanup).
class ListingHook final : public io::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  io::MetaStream list(const std::optional<io::ObjectPath>& prefix) override {
    if (hook && prefix && prefix->as_str().ends_with("_deletions")) std::exchange(hook, {})();
    return inner_->list(prefix);
  }
  std::function<void()> hook;
};

// A cleanup that takes recent unreferenced files (older_than 0, delete_unverified) beside a
// writer whose files are written but not yet committed: a commit after the cleanup took them is
// refused, to be written again, and one that lands while the cleanup is under way keeps them.
// Either way the newest version names only files that are there (the index entry lists its
// file, as a writer that records its files gives it).
TEST(CleanupTest, FilesOfACommitUnderWayAreEitherKeptOrTheCommitRefused) {
  struct Pending {
    table::Operation operation;
    io::ObjectPath file;  // what the commit adds
  };
  using Make = std::function<Pending(const Dataset&)>;
  const std::vector<std::pair<std::string, Make>> kinds = {
      {"data file",
       [](const Dataset& ds) {
         ExistingDataset existing{ds.manifest().schema, ds.manifest().data_format.version, {}};
         WriteParams params;
         params.mode = WriteMode::kAppend;
         auto written = write_fragments_internal(
             &existing, ds.store(), ds.base(), ds.manifest().schema,
             testing::stream_of(testing::mixed_schema(), {mixed_batch(100, 2)}), params,
             std::nullopt);
         EXPECT_TRUE(written.has_value()) << written.error().to_string();
         return Pending{table::op::Append{written->fragments},
                        ds.base().child("data").child(written->fragments.at(0).files.at(0).path)};
       }},
      {"deletion file",
       [](const Dataset& ds) {
         table::Fragment f = ds.manifest().fragments->at(0);
         auto record = table::write_deletion_file(*ds.store(), ds.base(), f.id, ds.version(),
                                                  DeletionVector::from_set({1}));
         EXPECT_TRUE(record.has_value() && record->has_value());
         f.deletion_file = *record;
         return Pending{table::op::Delete{{f}, {}, "test"},
                        table::deletion_file_path(ds.base(), f.id, **record)};
       }},
      {"index file",
       [](const Dataset& ds) {
         table::IndexMetadata index;
         index.uuid.fill(7);
         index.name = "by_id";
         index.fields = {0};
         index.dataset_version = ds.version();
         RoaringBitmap covered;
         covered.add(0);
         index.fragment_bitmap = std::make_shared<const RoaringBitmap>(std::move(covered));
         const auto file = ds.base()
                               .child("_indices")
                               .child(table::uuid_to_string(index.uuid))
                               .child("index.idx");
         const std::vector<uint8_t> bytes = {1, 2, 3};
         EXPECT_TRUE(ds.store()->put(file, bytes).has_value());
         index.files = std::vector<table::IndexFile>{{"index.idx", bytes.size()}};
         return Pending{table::op::CreateIndex{{index}, {}}, file};
       }},
      {"fragment-reuse details file",
       [](const Dataset& ds) {
         // Details too large to keep inline: one address in every other 64 Ki block, each
         // block a container of its own.
         std::vector<uint64_t> addrs;
         for (uint64_t i = 0; i < 40000; ++i) addrs.push_back(i << 17);
         commit::FragReuseGroup group{optimize::encode_row_addrs(addrs), {{0, 4, 0}}, {{9, 4, 0}}};
         auto entry = commit::build_frag_reuse_index(
             *ds.store(), ds.base(), table::IndexMetadata{},
             {commit::FragReuseVersion{ds.version(), {group}}}, RoaringBitmap(), ds.version());
         EXPECT_TRUE(entry.has_value()) << entry.error().to_string();
         const auto details = commit::frag_reuse_details_file(*entry);
         EXPECT_EQ(details, std::optional<std::string>("details.binpb"));
         return Pending{table::op::CreateIndex{{*entry}, {}},
                        ds.base()
                            .child("_indices")
                            .child(table::uuid_to_string(entry->uuid))
                            .child(details.value_or(""))};
       }},
  };
  for (const bool commit_first : {false, true}) {
    for (const auto& [kind, make] : kinds) {
      SCOPED_TRACE(kind + (commit_first ? ", committed during the cleanup" : ", cleaned first"));
      auto t = memory_table("pending");
      auto hooked = std::make_shared<ListingHook>(t.store->inner);
      t.store->inner = hooked;
      ASSERT_TRUE(t.append({mixed_batch(0, 4)}).has_value());
      auto v1 = *t.open();
      const Pending pending = make(*v1);
      ASSERT_TRUE(t.append({mixed_batch(4, 4)}).has_value());  // a version after the files
      std::optional<Result<std::shared_ptr<Dataset>>> committed;
      auto commit = [&] {
        commit::CommitBuilder builder{std::shared_ptr<const Dataset>(v1)};
        committed = std::move(builder).execute(table::Transaction::create(1, pending.operation));
      };
      if (commit_first) hooked->hook = commit;
      CleanupOptions options = remove_all_old();
      options.cutoff_time = std::chrono::system_clock::now();
      ASSERT_TRUE(cleanup_old_versions(**t.open(), options).has_value());
      if (!commit_first) commit();
      ASSERT_TRUE(committed.has_value());
      const bool there = t.store->exists(pending.file).value_or(false);
      const std::string outcome =
          committed->has_value()
              ? "committed"
              : (committed->error().kind() == TorvoErrorKind::kRetryableCommitConflict
                     ? "refused, to be written again"
                     : committed->error().to_string());
      EXPECT_EQ(outcome, commit_first ? "committed" : "refused, to be written again");
      EXPECT_EQ(there, commit_first);
      auto latest = t.open();
      ASSERT_TRUE(latest.has_value());
      EXPECT_EQ((*latest)->version(), commit_first ? 3u : 2u);
      auto rows = (*latest)->read_all({"id"});
      EXPECT_TRUE(rows.has_value()) << rows.error().to_string();
    }
  }
}

// A caller's handler that writes the manifest straight to its final name, as a handler keeping
// its own records may: nothing of ours places the version.
class WritesStraight final : public table::CommitHandler {
 public:
  std::string debug_string() const override { return "WritesStraight"; }
  table::CommitResult commit(table::Manifest& m, const std::vector<table::IndexMetadata>* i,
                             const io::ObjectPath& base, const io::ObjectStore& store,
                             const table::ManifestWriter& writer,
                             table::ManifestNamingScheme scheme,
                             const table::pb::Transaction* txn) const override {
    const auto path = table::manifest_path(scheme, base, m.version);
    auto written = writer(store, path, m, i, txn);
    if (!written) return std::unexpected(table::CommitError::failed(written.error()));
    return table::ManifestLocation{m.version, path, written->size, scheme, written->e_tag};
  }
};

// The same cleanup beside the same pending commit on every route where the table's version lock
// is real, whatever handler commits: the store in memory, a local directory under both of its
// URI forms, an external manifest store (which records the version under a staging name that
// only its next reader finalizes), a caller's handler and the unsafe one. The commit is refused
// to be written again, or it reads back whole; never committed and unreadable.
// A copy of a manifest kept in a directory below "_versions" is no version: the listings leave
// it out, and a cleanup neither counts nor removes it.
TEST(CleanupTest, ACopyOfAManifestBelowTheVersionsDirectoryIsNoVersion) {
  for (const std::string scheme : {"memory", "file", "file-object-store"}) {
    SCOPED_TRACE(scheme);
    testing::ScratchDir scratch("cleanup-backup");
    testing::TestTable t = scheme == "memory" ? memory_table("backup")
                                              : testing::local_table(scratch.path().string().substr(1));
    t.store = std::make_shared<io::ObjectStore>(*t.store);
    t.store->scheme = scheme;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.append({mixed_batch(i, 1)}).has_value());
    auto latest = t.open();
    ASSERT_TRUE(latest.has_value()) << latest.error().to_string();
    const io::ObjectPath first = table::manifest_path((*latest)->location().naming_scheme, t.base, 1);
    const auto backup =
        t.base.child(table::kVersionsDir).child("backup").child(std::string(first.filename()));
    auto bytes = t.store->read_one_all(first);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
    ASSERT_TRUE(t.store->put(backup, bytes->span()).has_value());

    auto versions_of = [&](const std::vector<table::ManifestLocation>& locations) {
      std::vector<uint64_t> out;
      for (const auto& l : locations) {
        EXPECT_TRUE(table::in_versions_dir(t.base, l.path)) << l.path.as_str();
        out.push_back(l.version);
      }
      return out;
    };
    auto listed = (*latest)->versions();
    ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
    EXPECT_EQ(versions_of(*listed), (std::vector<uint64_t>{1, 2, 3}));
    auto newest_first = commit::list_versions_newest_first(*t.store, t.base);
    ASSERT_TRUE(newest_first.has_value()) << newest_first.error().to_string();
    EXPECT_EQ(versions_of(*newest_first), (std::vector<uint64_t>{3, 2, 1}));
    auto as_listed = commit::stream_manifest_locations(*t.store, t.base, false);
    std::vector<uint64_t> streamed;
    while (auto item = as_listed.next()) {
      ASSERT_TRUE(item->has_value()) << item->error().to_string();
      streamed.push_back((**item).version);
    }
    std::ranges::sort(streamed);
    EXPECT_EQ(streamed, (std::vector<uint64_t>{1, 2, 3}));
    auto infos = commit::version_infos(**latest);
    ASSERT_TRUE(infos.has_value()) << infos.error().to_string();
    std::vector<uint64_t> summarised;
    for (const auto& info : *infos) summarised.push_back(info.version);
    EXPECT_EQ(summarised, (std::vector<uint64_t>{1, 2, 3}));

    CleanupOptions options = remove_all_old();
    options.cutoff_time = std::chrono::system_clock::now();
    auto cleaned = cleanup_old_versions(**latest, options);
    ASSERT_TRUE(cleaned.has_value()) << cleaned.error().to_string();
    EXPECT_EQ(cleaned->removed_versions, 2u);
    EXPECT_EQ(t.store->exists(backup).value_or(false), true);
    auto after = (*latest)->versions();
    ASSERT_TRUE(after.has_value()) << after.error().to_string();
    EXPECT_EQ(versions_of(*after), (std::vector<uint64_t>{3}));
  }
}

TEST(CleanupTest, EveryRouteOfACommitKeepsItsFilesOrIsRefused) {
  using Handler = std::function<std::shared_ptr<const table::CommitHandler>()>;
  const Handler the_scheme_s;
  const Handler external = [] {
    return std::make_shared<table::ExternalManifestCommitHandler>(
        std::make_shared<table::testing::MapStore>());
  };
  const Handler caller_s = [] { return std::make_shared<WritesStraight>(); };
  const Handler unsafe = [] { return std::make_shared<table::UnsafeCommitHandler>(); };
  struct Route {
    std::string name;
    std::string scheme;  // "memory", "file" or "file-object-store"
    Handler handler;
  };
  const std::vector<Route> routes = {
      {"memory", "memory", the_scheme_s},
      {"file", "file", the_scheme_s},
      {"file-object-store", "file-object-store", the_scheme_s},
      {"external store over memory", "memory", external},
      {"external store over a directory", "file", external},
      {"external store over file-object-store", "file-object-store", external},
      {"caller's handler over memory", "memory", caller_s},
      {"caller's handler over a directory", "file-object-store", caller_s},
      {"unsafe handler over a directory", "file", unsafe},
  };
  for (const auto& route : routes) {
    for (const bool commit_first : {false, true}) {
      SCOPED_TRACE(route.name +
                   (commit_first ? ", committed during the cleanup" : ", cleaned first"));
      testing::ScratchDir scratch("cleanup-routes");
      testing::TestTable t = route.scheme == "memory"
                                 ? memory_table("routes")
                                 : testing::local_table(scratch.path().string().substr(1));
      t.store = std::make_shared<io::ObjectStore>(*t.store);  // its own, to hook below
      t.store->scheme = route.scheme;
      auto hooked = std::make_shared<ListingHook>(t.store->inner);
      t.store->inner = hooked;
      ASSERT_TRUE(t.append({mixed_batch(0, 4)}).has_value());
      OpenOptions with_handler;
      if (route.handler) with_handler.commit_handler = route.handler();
      auto v1 = t.open(with_handler);
      ASSERT_TRUE(v1.has_value()) << v1.error().to_string();
      ExistingDataset existing{(*v1)->manifest().schema, (*v1)->manifest().data_format.version, {}};
      WriteParams params;
      params.mode = WriteMode::kAppend;
      auto written = write_fragments_internal(
          &existing, (*v1)->store(), (*v1)->base(), (*v1)->manifest().schema,
          testing::stream_of(testing::mixed_schema(), {mixed_batch(100, 2)}), params, std::nullopt);
      ASSERT_TRUE(written.has_value()) << written.error().to_string();
      ASSERT_TRUE(t.append({mixed_batch(4, 4)}).has_value());
      std::optional<Result<std::shared_ptr<Dataset>>> committed;
      auto commit = [&] {
        commit::CommitBuilder builder{std::shared_ptr<const Dataset>(*v1)};
        committed = std::move(builder).execute(
            table::Transaction::create(1, table::op::Append{written->fragments}));
      };
      if (commit_first) hooked->hook = commit;
      CleanupOptions options = remove_all_old();
      options.cutoff_time = std::chrono::system_clock::now();
      auto cleaner = t.open(with_handler);
      ASSERT_TRUE(cleaner.has_value()) << cleaner.error().to_string();
      auto cleaned = cleanup_old_versions(**cleaner, options);
      ASSERT_TRUE(cleaned.has_value()) << cleaned.error().to_string();
      const auto file = t.base.child("data").child(written->fragments.at(0).files.at(0).path);
      EXPECT_EQ(t.store->exists(file).value_or(true), commit_first);
      if (!commit_first) commit();
      ASSERT_TRUE(committed.has_value());
      if (!committed->has_value()) {
        EXPECT_EQ(committed->error().kind(), TorvoErrorKind::kRetryableCommitConflict)
            << committed->error().to_string();
        EXPECT_TRUE(has_text(*committed, "was removed before the commit could name it"));
        EXPECT_FALSE(commit_first) << "refused though nothing was removed before it";
        continue;
      }
      auto latest = t.open(with_handler);
      ASSERT_TRUE(latest.has_value()) << latest.error().to_string();
      EXPECT_EQ((*latest)->version(), (**committed)->version());
      auto rows = (*latest)->read_all({"id"});
      EXPECT_TRUE(rows.has_value()) << "committed, then unreadable: " << rows.error().to_string();
      if (rows) {
        EXPECT_EQ(testing::ids_of(**latest).size(), 10u);
      }
    }
  }
}

TEST(CleanupTest, FilesNamedThroughABaseStay) {
  auto t = memory_table("self-base");
  ASSERT_TRUE(t.append({mixed_batch(0, 10)}).has_value());
  ASSERT_TRUE(t.delete_rows(0, {3}).has_value());
  auto ds = *t.open();
  auto fragments = *ds->manifest().fragments;
  for (auto& f : fragments) {
    for (auto& file : f.files) file.base_id = 1;
    if (f.deletion_file) f.deletion_file->base_id = 1;
  }
  auto m = table::Manifest::next_from(
      ds->manifest(), ds->manifest().schema,
      std::make_shared<const std::vector<table::Fragment>>(std::move(fragments)));
  m.base_paths[1] = table::BasePath{1, "self", true, t.uri};
  auto handler = table::commit_handler_for_scheme(t.store->scheme);
  ASSERT_TRUE(table::write_manifest_version(*handler, *t.store, t.base, m, nullptr, nullptr, {}));
  auto latest = *t.open();
  auto rows_before = *latest->read_all({"id"});

  auto stats = cleanup_old_versions(*latest, remove_all_old());
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  EXPECT_EQ(stats->removed_versions, 2u);
  EXPECT_EQ(stats->removed_data_files, 0u);
  EXPECT_EQ(stats->removed_deletion_files, 0u);
  auto after = list_objects(*t.store);
  EXPECT_EQ(under(after, "self-base/data").size(), 1u);
  EXPECT_EQ(under(after, "self-base/_deletions").size(), 1u);
  auto read = (*t.open())->read_all({"id"});
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_TRUE(read->equals(rows_before));
}

TEST(CleanupTest, LimitsTagsAndTheHandlesVersion) {
  auto t = memory_table();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(t.append({mixed_batch(i * 5, 5)}).has_value());
  auto latest = *t.open();
  // The handle's version and anything newer are never old.
  auto at3 = *latest->checkout_version(3);
  auto r = cleanup_old_versions(*at3, remove_all_old());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->removed_versions, 2u);
  for (uint64_t v : {3, 4, 5}) EXPECT_TRUE(latest->checkout_version(v).has_value()) << v;

  CleanupOptions by_version = remove_all_old();
  by_version.cutoff_version = 4;
  EXPECT_EQ(cleanup_old_versions(*latest, by_version)->removed_versions, 1u);  // version 3
  EXPECT_TRUE(latest->checkout_version(4).has_value());

  // A tagged old version fails the run (nothing removed) unless the flag is cleared; it stays.
  Tags tags(t.store, latest->current_branch_location());
  ASSERT_TRUE(tags.create("keep", 4, std::nullopt).has_value());
  auto tagged = cleanup_old_versions(*latest, remove_all_old());
  EXPECT_TRUE(has_text(tagged, "1 tagged version(s) have been marked for cleanup"));
  EXPECT_TRUE(has_text(tagged, "\"keep\": 4"));
  CleanupOptions lenient = remove_all_old();
  lenient.error_if_tagged_old_versions = false;
  EXPECT_EQ(cleanup_old_versions(*latest, lenient)->removed_versions, 0u);
  EXPECT_TRUE(latest->checkout_tag("keep").has_value());

  CleanupOptions by_time = remove_all_old();
  by_time.cutoff_time = std::chrono::system_clock::time_point();  // before every commit
  ASSERT_TRUE(tags.remove("keep").has_value());
  EXPECT_EQ(cleanup_old_versions(*latest, by_time)->removed_versions, 0u);
}

// However a tag names the main branch (no branch, or "main", given to create or update or
// found so in the tag file), it keeps its version: a strict run refuses, a lenient one keeps
// the version, and the tag still checks out afterwards. A tag of a branch does the same there.
TEST(CleanupTest, ATagKeepsItsVersionHoweverItNamesTheBranch) {
  enum class How { kCreate, kUpdate, kStored };
  struct Case {
    std::string name;
    How how;
    std::optional<std::string> given;  // the branch the tag is made with
    std::optional<std::string> on;     // the branch the table is cleaned on
  };
  const std::vector<Case> cases = {
      {"create absent", How::kCreate, std::nullopt, std::nullopt},
      {"create main", How::kCreate, "main", std::nullopt},
      {"update main", How::kUpdate, "main", std::nullopt},
      {"stored main", How::kStored, "main", std::nullopt},
      {"create branch", How::kCreate, "exp", "exp"},
      {"stored branch", How::kStored, "exp", "exp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = memory_table();
    ASSERT_TRUE(t.append({mixed_batch(0, 5)}).has_value());
    if (c.on) {
      ASSERT_TRUE(Branches(t.store, (*t.open())->current_branch_location())
                      .create(*c.on, **t.open())
                      .has_value());
    }
    // Versions 1 to 4 of the branch cleaned, each adding five rows.
    for (int i = 1; i < 4; ++i) ASSERT_TRUE(t.append({mixed_batch(i * 5, 5)}, 5, c.on).has_value());
    OpenOptions on_branch;
    on_branch.branch = c.on;
    auto latest = *t.open(on_branch);
    ASSERT_EQ(latest->version(), 4u);
    Tags tags(t.store, latest->current_branch_location());
    switch (c.how) {
      case How::kCreate:
        ASSERT_TRUE(tags.create("keep", 2, c.given).has_value());
        break;
      case How::kUpdate:
        ASSERT_TRUE(tags.create("keep", 1, std::nullopt).has_value());
        ASSERT_TRUE(tags.update("keep", 2, c.given).has_value());
        break;
      case How::kStored: {
        TagContents stored{c.given, 2, 1};
        std::string text = *stored.to_json();
        ASSERT_TRUE(t.store->put(tag_file_path(t.base, "keep"),
                                 std::vector<uint8_t>(text.begin(), text.end()))
                        .has_value());
        break;
      }
    }
    // What create and update store names main by no branch.
    if (c.how != How::kStored) {
      EXPECT_EQ(tags.get("keep")->branch, c.on);
    }

    auto strict = cleanup_old_versions(*latest, remove_all_old());
    EXPECT_TRUE(has_text(strict, "1 tagged version(s) have been marked for cleanup"))
        << (strict ? "removed " + std::to_string(strict->removed_versions) : "");
    EXPECT_TRUE(has_text(strict, "\"keep\": 2"));
    EXPECT_TRUE(latest->checkout_version(1).has_value());  // a refused run removes nothing

    CleanupOptions lenient = remove_all_old();
    lenient.error_if_tagged_old_versions = false;
    auto r = cleanup_old_versions(*latest, lenient);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->removed_versions, 2u);  // versions 1 and 3
    for (uint64_t v : {1, 3}) EXPECT_FALSE(latest->checkout_version(v).has_value()) << v;
    auto tagged = latest->checkout_tag("keep");
    ASSERT_TRUE(tagged.has_value()) << tagged.error().to_string();
    EXPECT_EQ((*tagged)->version(), 2u);
    auto rows = (*tagged)->read_all({"id"});
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    EXPECT_EQ(rows->num_rows(), 10);
  }
}

// A manifest written with its branch recorded as "main" lies at the root as the main branch:
// its tags, its lineage, a cleanup from it and a branch made from it treat it so.
TEST(CleanupTest, AManifestRecordingMainIsTheMainBranch) {
  auto t = memory_table();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.append({mixed_batch(i * 5, 5)}).has_value());
  {
    auto ds = *t.open();
    auto m = table::Manifest::next_from(ds->manifest(), ds->manifest().schema,
                                        ds->manifest().fragments);
    m.branch = "main";
    auto handler = table::commit_handler_for_scheme(t.store->scheme);
    ASSERT_TRUE(
        table::write_manifest_version(*handler, *t.store, t.base, m, nullptr, nullptr, {})
            .has_value());
  }
  auto latest = *t.open();
  ASSERT_EQ(latest->version(), 4u);
  ASSERT_EQ(latest->manifest().branch, std::optional<std::string>("main"));
  EXPECT_EQ(latest->current_branch_location().branch, std::nullopt);
  auto lineage = latest->branch_identifier();
  ASSERT_TRUE(lineage.has_value()) << lineage.error().to_string();
  EXPECT_TRUE(lineage->empty());

  Tags tags(t.store, latest->current_branch_location());
  ASSERT_TRUE(tags.create("keep", 2, std::nullopt).has_value());
  auto strict = cleanup_old_versions(*latest, remove_all_old());
  EXPECT_TRUE(has_text(strict, "\"keep\": 2"));
  CleanupOptions lenient = remove_all_old();
  lenient.error_if_tagged_old_versions = false;
  auto r = cleanup_old_versions(*latest, lenient);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->removed_versions, 2u);
  EXPECT_TRUE(latest->checkout_tag("keep").has_value());
  auto same = latest->checkout(std::nullopt, std::nullopt);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ((*same)->version(), 4u);

  Branches branches(t.store, latest->current_branch_location());
  ASSERT_TRUE(branches.create("exp", *latest).has_value());
  auto exp = branches.get("exp");
  ASSERT_TRUE(exp.has_value()) << exp.error().to_string();
  EXPECT_EQ(exp->parent_branch, std::nullopt);
}

TEST(CleanupTest, RecentUnreferencedFilesStayUnlessAsked) {
  auto t = memory_table();
  ASSERT_TRUE(t.append({mixed_batch(0, 5)}).has_value());
  // A data file some writer has written but not committed. Files newer than the earliest kept
  // version are never listed, so it is written before the last commit.
  auto stray = t.base.child("data").child("stray.torvo");
  ASSERT_TRUE(t.store->put(stray, std::span<const uint8_t>()).has_value());
  ASSERT_TRUE(t.append({mixed_batch(5, 5)}).has_value());
  auto latest = *t.open();
  CleanupOptions keep_recent;
  auto r = cleanup_old_versions(*latest, keep_recent);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->removed_versions, 1u);
  EXPECT_EQ(r->removed_data_files, 0u);
  EXPECT_TRUE(*t.store->exists(stray));
  auto all = cleanup_old_versions(*latest, remove_all_old());
  EXPECT_EQ(all->removed_data_files, 1u);
  EXPECT_FALSE(*t.store->exists(stray));
}

// Which stray files an old-enough cleanup takes, by where they lie: files of an index go with
// its directory, and a file no rule covers stays.
TEST(CleanupTest, StrayFilesGoOrStayByWhereTheyLie) {
  struct Case {
    std::vector<std::string> segments;
    bool removed;
  };
  const std::vector<Case> cases = {
      {{"_indices", "0b6e1f7a-2c4d-4e8f-9a1b-3c5d7e9f1a2b", "part.idx"}, true},
      {{"_indices", "loose.idx"}, false},
      {{"_versions", ".tmp_manifest"}, true},
      {{"data", "notes.txt"}, false},
      {{"data", "gone", "1.blob"}, true},
      {{"_deletions", "0-1-2.txt"}, false},
  };
  auto t = memory_table();
  ASSERT_TRUE(t.append({mixed_batch(0, 5)}).has_value());
  std::vector<io::ObjectPath> paths;
  for (const auto& c : cases) {
    io::ObjectPath p = t.base;
    for (const auto& s : c.segments) p = p.child(s);
    ASSERT_TRUE(t.store->put(p, std::span<const uint8_t>()).has_value());
    paths.push_back(p);
  }
  ASSERT_TRUE(t.append({mixed_batch(5, 5)}).has_value());
  auto latest = *t.open();
  auto r = cleanup_old_versions(*latest, remove_all_old());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(*t.store->exists(paths[i]), !cases[i].removed) << paths[i].as_str();
  }
}

// With no write in flight, a data file no version names goes however new, even one written
// after every commit; every version and each file some version names stays, as do the other
// kinds of files.
TEST(CleanupTest, WithNoWriteInFlightEveryUnnamedDataFileGoes) {
  auto t = memory_table();
  ASSERT_TRUE(t.append({mixed_batch(0, 5)}).has_value());
  ASSERT_TRUE(t.append({mixed_batch(5, 5)}).has_value());
  drop_fragment(t, 0);  // the first file is named by version 1 alone
  auto stray = t.base.child("data").child("stray.torvo");
  ASSERT_TRUE(t.store->put(stray, std::span<const uint8_t>()).has_value());
  auto other = t.base.child("_transactions").child("stray.txn");
  ASSERT_TRUE(t.store->put(other, std::span<const uint8_t>()).has_value());
  auto latest = *t.open();
  CleanupOptions keep_all;
  keep_all.cutoff_version = 0;
  auto kept = cleanup_old_versions(*latest, keep_all);
  ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
  EXPECT_TRUE(*t.store->exists(stray));
  const size_t data_before = under(list_objects(*t.store), "t/data").size();
  keep_all.no_write_in_flight = true;
  auto swept = cleanup_old_versions(*latest, keep_all);
  ASSERT_TRUE(swept.has_value()) << swept.error().to_string();
  EXPECT_EQ(swept->removed_versions, 0u);
  EXPECT_EQ(swept->removed_data_files, 1u);
  EXPECT_FALSE(*t.store->exists(stray));
  EXPECT_TRUE(*t.store->exists(other));
  EXPECT_EQ(under(list_objects(*t.store), "t/data").size(), data_before - 1);
  for (uint64_t v : {1, 2, 3}) {
    auto at = latest->checkout_version(v);
    ASSERT_TRUE(at.has_value()) << v;
    EXPECT_TRUE((*at)->read_all({"id"}).has_value()) << v;
  }
}

TEST(CleanupTest, BranchesKeepTheFilesTheyUse) {
  auto t = memory_table();
  ASSERT_TRUE(t.append({mixed_batch(0, 10)}, 5).has_value());  // v1: fragments 0, 1
  auto v1 = *t.open();
  Branches branches(t.store, v1->current_branch_location());
  ASSERT_TRUE(branches.create("exp", *v1).has_value());
  drop_fragment(t, 0);  // v2 on main no longer uses fragment 0
  auto latest = *t.open();
  auto r = cleanup_old_versions(*latest, remove_all_old());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // The branch still reads fragment 0, and the version it left from stays with it.
  EXPECT_EQ(r->removed_versions, 0u);
  EXPECT_EQ(r->removed_data_files, 0u);
  EXPECT_TRUE(latest->checkout_version(1).has_value());
  auto exp = latest->checkout(std::nullopt, "exp");
  ASSERT_TRUE(exp.has_value());
  EXPECT_EQ((*exp)->read_all({"id"})->num_rows(), 10);

  // Without the branch, version 1 and fragment 0 go.
  ASSERT_TRUE(branches.remove("exp").has_value());
  r = cleanup_old_versions(*latest, remove_all_old());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->removed_versions, 1u);
  EXPECT_EQ(r->removed_data_files, 1u);
}

// Writes the branch file `name` with the given lineage.
void put_branch(testing::TestTable& t, std::string_view name,
                std::vector<std::pair<uint64_t, std::string>> mapping) {
  BranchContents contents;
  contents.parent_version = mapping.empty() ? 0 : mapping.back().first;
  contents.version_mapping = std::move(mapping);
  std::string text = *contents.to_json();
  ASSERT_TRUE(t.store->put(branch_file_path(t.base, name),
                           std::vector<uint8_t>(text.begin(), text.end()))
                  .has_value());
}

TEST(ReferencedBranchesTest, LineagesAndOldVersionsDecide) {
  auto t = memory_table();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.append({mixed_batch(i, 1)}).has_value());
  auto main = *t.open();
  auto with_cutoff = [&](std::optional<uint64_t> cutoff) {
    CleanupOptions o;
    o.cutoff_version = cutoff;
    return find_referenced_branches(*main, o);
  };
  EXPECT_TRUE(with_cutoff(std::nullopt)->empty());  // no branches directory

  put_branch(t, "b1", {{2, "a"}});
  put_branch(t, "b2", {{2, "a"}, {7, "b"}});
  put_branch(t, "b4", {{0, "z"}});  // leaves from no version
  put_branch(t, "b5", {{3, "c"}});
  std::string bare = R"({"parentVersion": 1, "createAt": 0, "manifestSize": 0})";
  ASSERT_TRUE(t.store->put(branch_file_path(t.base, "b3"),
                           std::vector<uint8_t>(bare.begin(), bare.end()))
                  .has_value());
  using Pairs = ReferencedBranches;
  struct Case {
    std::optional<uint64_t> cutoff;
    Pairs expected;
  } cases[] = {
      // No limit: every version below the handle's (3) is old; b5 leaves from the handle's own
      // version, which the run keeps, so it depends on nothing the run removes.
      {std::nullopt, {{"b2", 2}, {"b1", 2}}},
      {4, {{"b2", 2}, {"b1", 2}}},  // a limit above the handle's version does not make 3 old
      {3, {{"b2", 2}, {"b1", 2}}},
      {2, {}},  // 2 is not below 2
  };
  for (const auto& c : cases) {
    auto found = with_cutoff(c.cutoff);
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    EXPECT_EQ(*found, c.expected) << c.cutoff.value_or(0);
  }

  // On a branch, lineages extending that branch's count from the entry after the shared part.
  Branches branches(t.store, main->current_branch_location());
  auto v1 = *main->checkout_version(1);
  ASSERT_TRUE(branches.create("exp", *v1).has_value());
  auto exp = *main->checkout(std::nullopt, "exp");
  auto lineage = *exp->branch_identifier();
  auto deeper = lineage;
  deeper.emplace_back(1, "q");
  put_branch(t, "sub", deeper);
  // Version 1 of exp is the handle's own: not old until exp moves past it.
  auto at_start = find_referenced_branches(*exp, CleanupOptions{});
  ASSERT_TRUE(at_start.has_value()) << at_start.error().to_string();
  EXPECT_TRUE(at_start->empty());
  ASSERT_TRUE(t.append({mixed_batch(100, 1)}, 1 << 20, "exp").has_value());
  OpenOptions on_exp;
  on_exp.branch = "exp";
  exp = *t.open(on_exp);
  ASSERT_EQ(exp->version(), 2u);
  auto from_exp = find_referenced_branches(*exp, CleanupOptions{});
  ASSERT_TRUE(from_exp.has_value()) << from_exp.error().to_string();
  EXPECT_EQ(*from_exp, (Pairs{{"sub", 1}}));
  // Cleaning main, exp and sub both leave from version 1 of main.
  auto from_main = *with_cutoff(std::nullopt);
  EXPECT_EQ(std::count(from_main.begin(), from_main.end(), std::pair<std::string, uint64_t>("exp", 1)), 1);
  EXPECT_EQ(std::count(from_main.begin(), from_main.end(), std::pair<std::string, uint64_t>("sub", 1)), 1);

  // Commit times past the clock's range: a date of the calendar (2^64 ns, in 2554) is later than
  // any cutoff; one beyond the calendar (2^63 - 1 seconds) counts as 1970, so old.
  for (const unsigned __int128 nanos :
       {static_cast<unsigned __int128>(1) << 64,
        static_cast<unsigned __int128>(INT64_MAX) * 1'000'000'000u}) {
    t.commit_timestamp_nanos = nanos;
    ASSERT_TRUE(t.set_config({}).has_value());
  }
  t.commit_timestamp_nanos.reset();
  put_branch(t, "late", {{4, "l"}});
  put_branch(t, "beyond", {{5, "e"}});
  CleanupOptions by_time;
  by_time.cutoff_time = std::chrono::system_clock::now();
  // The handle at version 3 calls none of 3, 4 and 5 old; one at version 6 decides by the times.
  auto at_three = find_referenced_branches(*main, by_time);
  ASSERT_TRUE(at_three.has_value()) << at_three.error().to_string();
  for (const auto& [name, version] : *at_three) EXPECT_LT(version, 3u) << name;
  ASSERT_TRUE(t.set_config({}).has_value());
  auto at_six = *t.open();
  ASSERT_EQ(at_six->version(), 6u);
  auto timed = find_referenced_branches(*at_six, by_time);
  ASSERT_TRUE(timed.has_value()) << timed.error().to_string();
  EXPECT_EQ(std::count(timed->begin(), timed->end(), std::pair<std::string, uint64_t>("beyond", 5)), 1);
  EXPECT_EQ(std::count(timed->begin(), timed->end(), std::pair<std::string, uint64_t>("late", 4)), 0);
  EXPECT_EQ(std::count(timed->begin(), timed->end(), std::pair<std::string, uint64_t>("b5", 3)), 1);

  // A version a branch leaves from that no longer exists fails the run before anything goes.
  put_branch(t, "gone", {{9, "d"}});
  auto missing = with_cutoff(std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), TorvoErrorKind::kVersionNotFound);
  auto objects = list_objects(*t.store);
  EXPECT_FALSE(cleanup_old_versions(*main, remove_all_old()).has_value());
  EXPECT_EQ(list_objects(*t.store), objects);
}

TEST(AutoCleanupTest, SettingsDecideWhenAndHow) {
  auto t = memory_table();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.append({mixed_batch(i, 1)}).has_value());
  auto ds = *t.open();  // version 3
  auto with = [&](std::map<std::string, std::string> config) {
    table::Manifest m = ds->manifest();
    m.config = std::move(config);
    return auto_cleanup_options(*ds, m);
  };
  EXPECT_FALSE(*with({{"torvo.auto_cleanup.older_than", "nonsense"}}));
  EXPECT_FALSE(*with({{"torvo.auto_cleanup.interval", "2"}}));
  EXPECT_TRUE(*with({{"torvo.auto_cleanup.interval", "+3"}}));
  EXPECT_TRUE(*with({{"torvo.auto_cleanup.interval", "0"}}));
  auto full = with({{"torvo.auto_cleanup.interval", "1"},
                    {"torvo.auto_cleanup.retain_versions", "2"},
                    {"torvo.auto_cleanup.referenced_branch", "true"},
                    {"torvo.auto_cleanup.delete_rate_limit", "100"}});
  ASSERT_TRUE(full.has_value() && full->has_value()) << full.error().to_string();
  EXPECT_EQ((*full)->cutoff_version, 2u);
  EXPECT_TRUE((*full)->include_referenced_branches);
  EXPECT_TRUE((*full)->error_if_tagged_old_versions);
  EXPECT_EQ((*full)->delete_rate_limit, 100u);
  // Keeping more versions than there are keeps from the first one on.
  auto all =
      with({{"torvo.auto_cleanup.interval", "1"}, {"torvo.auto_cleanup.retain_versions", "9"}});
  ASSERT_TRUE(all.has_value() && all->has_value()) << all.error().to_string();
  EXPECT_EQ((*all)->cutoff_version, 1u);
  struct Case {
    std::map<std::string, std::string> config;
    const char* message;
  } errors[] = {
      {{{"torvo.auto_cleanup.interval", "-5"}}, "interval as u64: invalid digit found in string"},
      {{{"torvo.auto_cleanup.interval", ""}}, "cannot parse integer from empty string"},
      {{{"torvo.auto_cleanup.interval", "+"}}, "interval as u64: invalid digit found in string"},
      {{{"torvo.auto_cleanup.interval", "99999999999999999999"}},
       "number too large to fit in target type"},
      {{{"torvo.auto_cleanup.interval", "1"}, {"torvo.auto_cleanup.referenced_branch", "True"}},
       "provided string was not `true` or `false`"},
      {{{"torvo.auto_cleanup.interval", "1"}, {"torvo.auto_cleanup.referenced_branch", "FALSE"}},
       "provided string was not `true` or `false`"},
      {{{"torvo.auto_cleanup.interval", "1"}, {"torvo.auto_cleanup.referenced_branch", "1"}},
       "provided string was not `true` or `false`"},
      {{{"torvo.auto_cleanup.interval", "1"}, {"torvo.auto_cleanup.delete_rate_limit", "0"}},
       "delete_rate_limit must be greater than 0, got 0"},
      {{{"torvo.auto_cleanup.interval", "1"}, {"torvo.auto_cleanup.older_than", "3fortnights"}},
       "unknown time unit \"fortnights\""},
  };
  for (const auto& c : errors) {
    auto r = with(c.config);
    EXPECT_TRUE(has_text(r, c.message)) << c.message;
    if (!r) {
      EXPECT_EQ(r.error().kind(), TorvoErrorKind::kCleanup);
    }
  }
}

TEST(AutoCleanupTest, Durations) {
  using namespace std::chrono;
  struct Case {
    const char* text;
    nanoseconds value;
  } cases[] = {{"0", 0s},
               {"14days", hours(24 * 14)},
               {"1h 30min", minutes(90)},
               {"1m", 60s},
               {"1M", seconds(2630016)},
               {"2weeks", hours(24 * 14)},
               {"5ms", milliseconds(5)}};
  for (const auto& c : cases) {
    auto d = parse_duration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text;
    EXPECT_EQ(*d, c.value) << c.text;
  }
  EXPECT_TRUE(has_text(parse_duration(""), "value was empty"));
  EXPECT_TRUE(has_text(parse_duration("12"), "time unit needed, for example 12sec or 12ms"));
  EXPECT_TRUE(has_text(parse_duration("99999999999years"), "number is too large"));
  // One item whose product with its unit passes even 128 bits, and a sum that passes the
  // clock's range only at its last item: both too large, never a wrapped short age.
  for (const char* text : {"94522879700260684295381836h", "1267650600228229401496703205375y",
                           "292years 1y", "9223372036854775807ns 1ns"}) {
    EXPECT_TRUE(has_text(parse_duration(text), "number is too large")) << text;
  }
  EXPECT_EQ(parse_duration("9223372036854775806ns 1ns"), nanoseconds(INT64_MAX));
  // A character that is neither a digit, a letter nor a space is refused where it stands; a
  // text that does not start with a number says so.
  const std::pair<const char*, const char*> malformed[] = {
      {"5min!", "invalid character at 4"},
      {"5!min", "invalid character at 1"},
      {"1h 30min;", "invalid character at 8"},
      {"-5min", "expected number at 0"},
      {"min", "expected number at 0"},
  };
  for (const auto& [text, reason] : malformed) {
    EXPECT_TRUE(has_text(parse_duration(text), reason)) << text;
  }
  auto micro = parse_duration("3\xc2\xb5s");
  ASSERT_TRUE(micro.has_value());
  EXPECT_EQ(*micro, microseconds(3));
}

TEST(AutoCleanupTest, HookCleansDueVersionsOnly) {
  auto t = memory_table();
  ASSERT_TRUE(t.append({mixed_batch(0, 3)}).has_value());
  ASSERT_TRUE(t.append({mixed_batch(3, 3)}).has_value());
  ASSERT_TRUE(t.set_config({{"torvo.auto_cleanup.interval", "2"},
                            {"torvo.auto_cleanup.retain_versions", "1"}})
                  .has_value());  // v3: not due
  auto_cleanup_hook(**t.open());
  EXPECT_EQ((*t.open())->versions()->size(), 3u);
  ASSERT_TRUE(t.append({mixed_batch(6, 3)}).has_value());  // v4: due, keeps only v4
  auto_cleanup_hook(**t.open());
  auto versions = (*t.open())->versions();
  ASSERT_EQ(versions->size(), 1u);
  EXPECT_EQ(versions->front().version, 4u);
  EXPECT_EQ((*t.open())->read_all({"id"})->num_rows(), 9);
}


// Through real commits: the hook runs from the new version, so with an interval of 1 and an age
// of 0s each commit leaves its own version alone.
TEST(AutoCleanupTest, EachCommitKeepsOnlyItsOwnVersion) {
  auto session = Session::make_default();
  const std::string uri = "memory:///each-commit";
  std::shared_ptr<Dataset> ds;
  const auto versions = [&] {
    std::vector<uint64_t> out;
    OpenOptions options;
    options.session = session;
    const auto listed = (*Dataset::open(uri, options))->versions();
    for (const auto& v : *listed) out.push_back(v.version);
    return out;
  };
  for (uint64_t v = 1; v <= 4; ++v) {
    SCOPED_TRACE(v);
    WriteParams p;
    p.mode = v == 1 ? WriteMode::kCreate : WriteMode::kAppend;
    p.session = session;
    p.auto_cleanup = AutoCleanupParams{1, 0, 0};
    auto batch = mixed_batch(static_cast<int64_t>(3 * v), 3);
    auto written = (v == 1 ? InsertBuilder(uri) : InsertBuilder(ds))
                       .with_params(p)
                       .insert_stream(testing::stream_of(batch.schema(), {batch}),
                                      *Schema::try_from_arrow(*batch.schema()));
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
    ds = *written;
    EXPECT_EQ(versions(), std::vector<uint64_t>{v});
  }
  EXPECT_EQ(ds->read_all({"id"})->num_rows(), 12);
}

// --- Local tables: a cleanup that may find nothing to remove ---------------------------------

namespace fs = std::filesystem;

std::chrono::system_clock::time_point days_ago(int days) {
  return std::chrono::system_clock::now() - std::chrono::hours(24 * days);
}

// Commits a copy of the latest manifest stamped with `when` as its commit time.
uint64_t commit_dated(testing::TestTable& t, std::chrono::system_clock::time_point when) {
  auto ds = *t.open();
  auto m = table::Manifest::next_from(ds->manifest(), ds->manifest().schema,
                                      ds->manifest().fragments);
  table::ManifestWriteConfig config;
  config.timestamp_nanos = static_cast<unsigned __int128>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count());
  auto handler = table::commit_handler_for_scheme(t.store->scheme);
  return table::write_manifest_version(*handler, *t.store, t.base, m, nullptr, nullptr, config)
      ->version;
}

fs::file_time_type file_time(std::chrono::system_clock::time_point t) {
  return fs::file_time_type::clock::now() +
         std::chrono::duration_cast<fs::file_time_type::duration>(t -
                                                                  std::chrono::system_clock::now());
}

void write_file(const fs::path& path, std::optional<std::chrono::system_clock::time_point> mtime) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "stray";
  if (mtime) fs::last_write_time(path, file_time(*mtime));
}

// Every file under `dir` with its size, by relative path.
std::map<std::string, uintmax_t> files_under(const fs::path& dir) {
  std::map<std::string, uintmax_t> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = e.file_size();
  }
  return out;
}

// A copy of the tree with every file's modification time as it was.
void copy_tree(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive);
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    if (e.is_regular_file()) {
      fs::last_write_time(to / fs::relative(e.path(), from), fs::last_write_time(e.path()));
    }
  }
}

CleanupOptions older_than_days(int days) {
  CleanupOptions o;
  o.cutoff_time = days_ago(days);
  return o;
}

bool same_stats(const CleanupStats& a, const CleanupStats& b) {
  return a.removed_bytes == b.removed_bytes && a.removed_versions == b.removed_versions &&
         a.removed_data_files == b.removed_data_files &&
         a.removed_transaction_files == b.removed_transaction_files &&
         a.removed_index_files == b.removed_index_files &&
         a.removed_deletion_files == b.removed_deletion_files;
}

uint64_t removed_anything(const CleanupStats& s) {
  return s.removed_versions + s.removed_data_files + s.removed_transaction_files +
         s.removed_index_files + s.removed_deletion_files;
}

// Each case builds a local table, copies it, and cleans the original with `cleanup_old_versions`
// and the copy by surveying every manifest and removing what the survey finds: both must
// remove the same files, twice in a row (the second run knows the commit times already).
TEST(CleanupTest, ALocalCleanupRemovesWhatAFullSurveyWould) {
  using Setup = std::function<void(testing::TestTable&, const fs::path&)>;
  auto appends = [](int n) {
    return [n](testing::TestTable& t, const fs::path&) {
      for (int i = 0; i < n; ++i) ASSERT_TRUE(t.append({mixed_batch(i * 3, 3)}).has_value());
    };
  };
  struct Case {
    std::string name;
    Setup setup;
    CleanupOptions options;
    uint64_t handle_version;  // 0: the newest
    bool removes;             // whether the first run removes anything
  };
  const auto month_old = days_ago(30);
  std::vector<Case> cases = {
      {"nothing old by time", appends(25), older_than_days(14), 0, false},
      {"nothing old, retained by version",
       appends(25),
       [] {
         CleanupOptions o = older_than_days(14);
         o.cutoff_version = 3;
         return o;
       }(),
       0,
       false},
      {"versions a month old among recent ones",
       [&](testing::TestTable& t, const fs::path&) {
         ASSERT_TRUE(t.append({mixed_batch(0, 3)}, 1).has_value());
         for (int i = 0; i < 12; ++i) commit_dated(t, month_old);
         ASSERT_TRUE(t.delete_rows(0, {0}).has_value());
         ASSERT_TRUE(t.delete_rows(0, {1}).has_value());
         for (int i = 0; i < 10; ++i) ASSERT_TRUE(t.append({mixed_batch(10 + i, 1)}).has_value());
       },
       older_than_days(14), 0, true},
      {"every version below the handle's, the handle pinned to an old one",
       appends(25),
       [] {
         CleanupOptions o = remove_all_old();
         return o;
       }(),
       6, true},
      {"a handle pinned to the first version", appends(25), remove_all_old(), 1, false},
      {"a month-old stray data file from before every version",
       [&](testing::TestTable& t, const fs::path& dir) {
         write_file(dir / "data" / "stray.torvo", month_old);
         appends(25)(t, dir);
       },
       older_than_days(14), 0, true},
      {"a recent stray data file from before every version",
       [&](testing::TestTable& t, const fs::path& dir) {
         write_file(dir / "data" / "stray.torvo", std::nullopt);
         appends(25)(t, dir);
       },
       older_than_days(14), 0, false},
      {"a recent stray file goes when recent files are asked for",
       [&](testing::TestTable& t, const fs::path& dir) {
         write_file(dir / "data" / "stray.torvo", std::nullopt);
         appends(25)(t, dir);
       },
       [] {
         CleanupOptions o = older_than_days(14);
         o.remove_recent_files = true;
         return o;
       }(),
       0, true},
      {"a month-old transaction file no version names",
       [&](testing::TestTable& t, const fs::path& dir) {
         write_file(dir / "_transactions" / "0-stray.txn", month_old);
         appends(25)(t, dir);
       },
       older_than_days(14), 0, true},
      {"data files a month old that the newest version names",
       [&](testing::TestTable& t, const fs::path& dir) {
         appends(25)(t, dir);
         for (const auto& e : fs::directory_iterator(dir / "data")) {
           fs::last_write_time(e.path(), file_time(month_old));
         }
       },
       older_than_days(14), 0, false},
      {"a month-old file of a kind cleanup never removes",
       [&](testing::TestTable& t, const fs::path& dir) {
         write_file(dir / "data" / "notes.txt", month_old);
         appends(25)(t, dir);
       },
       older_than_days(14), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir scratch("cleanup-local");
    const fs::path a = scratch.path() / "a";
    const fs::path b = scratch.path() / "b";
    auto ta = testing::local_table(a.string());
    c.setup(ta, a);
    if (HasFatalFailure()) return;
    copy_tree(a, b);
    auto tb = testing::local_table(b.string());
    auto handle = [&](testing::TestTable& t) {
      auto latest = *t.open();
      return c.handle_version == 0 ? latest : *latest->checkout_version(c.handle_version);
    };
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      auto ours = cleanup_old_versions(*handle(ta), c.options);
      ASSERT_TRUE(ours.has_value()) << ours.error().to_string();
      auto hb = handle(tb);
      auto survey = survey_manifests(*hb, c.options, {});
      ASSERT_TRUE(survey.has_value()) << survey.error().to_string();
      auto full = remove_unreferenced_files(*hb, c.options, std::move(*survey));
      ASSERT_TRUE(full.has_value()) << full.error().to_string();
      EXPECT_TRUE(same_stats(*ours, *full));
      EXPECT_EQ(removed_anything(*ours) > 0, round == 0 && c.removes);
      EXPECT_EQ(files_under(a), files_under(b));
    }
    // What is left reads as the copy does, at the handle's version and the newest.
    EXPECT_EQ(testing::ids_of(*handle(ta)), testing::ids_of(*handle(tb)));
    EXPECT_EQ(testing::ids_of(**ta.open()), testing::ids_of(**tb.open()));
    EXPECT_FALSE(testing::ids_of(**ta.open()).empty());
  }
}

// The commit times learnt from a table's manifests belong to those files: a table made again at
// the same path, or a manifest written over, is read afresh.
TEST(CleanupTest, ALocalTableMadeAgainOrDamagedIsSurveyedAfresh) {
  testing::ScratchDir scratch("cleanup-again");
  const fs::path dir = scratch.path() / "t";
  auto t = testing::local_table(dir.string());
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(t.append({mixed_batch(i, 1)}).has_value());
  auto first = cleanup_old_versions(**t.open(), older_than_days(14));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(removed_anything(*first), 0u);

  // The same path, the same number of versions, all but the first and last a month old.
  fs::remove_all(dir);
  ASSERT_TRUE(t.append({mixed_batch(0, 1)}).has_value());
  for (int i = 0; i < 23; ++i) commit_dated(t, days_ago(30));
  ASSERT_TRUE(t.append({mixed_batch(1, 1)}).has_value());
  auto again = cleanup_old_versions(**t.open(), older_than_days(14));
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(again->removed_versions, 23u);
  EXPECT_EQ((*t.open())->versions()->size(), 2u);
  EXPECT_EQ(testing::ids_of(**t.open()), (std::vector<int64_t>{0, 1}));

  // A manifest damaged after a cleanup knew its commit time fails the next one, which removes
  // nothing; mended, the table cleans as before.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(t.append({mixed_batch(2 + i, 1)}).has_value());
  ASSERT_EQ(removed_anything(*cleanup_old_versions(**t.open(), older_than_days(14))), 0u);
  auto versions = *(*t.open())->versions();
  const fs::path damaged = fs::path("/") / versions[2].path.as_str();
  std::string bytes;
  {
    std::ifstream in(damaged, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::ofstream(damaged, std::ios::binary | std::ios::trunc) << std::string(bytes.size(), 'x');
  const auto before = files_under(dir);
  auto failed = cleanup_old_versions(**t.open(), older_than_days(14));
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(files_under(dir), before);
  std::ofstream(damaged, std::ios::binary | std::ios::trunc) << bytes;
  auto mended = cleanup_old_versions(**t.open(), older_than_days(14));
  ASSERT_TRUE(mended.has_value()) << mended.error().to_string();
  EXPECT_EQ(removed_anything(*mended), 0u);
  EXPECT_EQ(testing::ids_of(**t.open()), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace torvo
