/*
 * Exercises the commit path from settings and manifest names up to concurrent writers, detached
 * versions and clones. The tests create a table with insert_batches, build further transactions
 * with insert_transaction against a chosen and often old handle, commit them through
 * run_commit_loop or CommitBuilder, and then read the table back through a new handle. Handles do
 * not move when others commit, so keeping an early one is how a stale writer is made. Sessions
 * matter too: a shared session already holds what its commits cached, while a new one has to go to
 * the store. Stores and handlers that fail on purpose cover the error paths.
 */
#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "torvo/cache/cache_keys.h"
#include "torvo/dataset/cleanup/cleanup.h"
#include "torvo/dataset/commit/commit_builder.h"
#include "torvo/dataset/commit/commit_loop.h"
#include "torvo/dataset/commit/completion.h"
#include "torvo/dataset/commit/insert.h"
#include "torvo/dataset/commit/newer_transactions.h"
#include "torvo/dataset/commit/row_id_order.h"
#include "torvo/dataset/commit/transaction_text.h"
#include "torvo/dataset/commit/version_listing.h"
#include "torvo/dataset/faulty_store_test_util.h"
#include "torvo/dataset/index_list_cache.h"
#include "torvo/dataset/refs.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/io/durable.h"
#include "torvo/io/memory_store.h"
#include "torvo/io/test_util.h"
#include "torvo/table/deletion.h"
#include "torvo/table/external_commit.h"
#include "torvo/table/memory_manifest_store.h"
#include "torvo/table/records.h"
#include "torvo/table/transaction.h"

extern char** environ;

namespace torvo {
namespace {

using namespace commit;
using testing::mixed_batch;
using testing::mixed_schema;

using testing::ids_of;

// Returns a new object on each call, so a test can change its copy (a session, a handler, target
// bases) without affecting another write. Nothing but the mode differs from the defaults.
InsertParams append_params() {
  InsertParams p;
  p.write.mode = WriteMode::kAppend;
  return p;
}

// The call failed with an error of `kind` whose text holds `text`.
template <typename R>
void expect_failure(const R& result, TorvoErrorKind kind, const std::string& text) {
  // A fatal assertion returns from this helper alone: when the call unexpectedly succeeds the test
  // is marked as failed and error() is never read, but the caller goes on with its next line.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), kind) << result.error().to_string();
  EXPECT_NE(result.error().to_string().find(text), std::string::npos) << result.error().to_string();
}

// Every version 1..latest exists once and each after the first records an Append.
void expect_gapless_appends(const Dataset& ds) {
  // The size check and the position check work together: with as many listed versions as the
  // newest number, and entry v - 1 holding version v, there can be neither a gap nor a duplicate.
  // The size check must come first and be fatal, because it is what keeps the index v - 1 inside
  // the list.
  auto versions = ds.versions();
  ASSERT_TRUE(versions.has_value()) << versions.error().to_string();
  ASSERT_EQ(versions->size(), ds.version());
  for (uint64_t v = 1; v <= ds.version(); ++v) {
    EXPECT_EQ((*versions)[v - 1].version, v);
    // Version 1 is the creation and not an append, so the look at its transaction is skipped.
    if (v == 1) continue;
    auto at = ds.checkout_version(v);
    ASSERT_TRUE(at.has_value());
    auto txn = (*at)->read_transaction();
    ASSERT_TRUE(txn.has_value() && txn->has_value());
    EXPECT_TRUE((*txn)->has_append());
  }
}

// A fresh commit allows 20 retries and cleans up after itself; a fresh manifest write derives
// the feature flags and writes a transaction file. Versions with the top bit are detached.
TEST(CommitSettingsTest, DefaultsAndDetachedVersions) {
  // The defaults are pinned because callers throughout these tests pass `{}` for both option
  // structs and rely on what that means.
  const CommitOptions options;
  EXPECT_EQ(options.retry_limit, 20u);
  EXPECT_FALSE(options.skip_auto_cleanup);
  const ManifestWriteOptions write;
  EXPECT_FALSE(write.new_storage_format.has_value());
  EXPECT_FALSE(write.timestamp.has_value());
  EXPECT_TRUE(write.derive_feature_flags);
  EXPECT_FALSE(write.with_stable_row_ids);
  EXPECT_FALSE(write.skip_transaction_file);
  // The two sides of the boundary: 2^63 - 1 is the largest ordinary version number and 2^63 the
  // smallest detached one.
  EXPECT_FALSE(version_is_detached((uint64_t{1} << 63) - 1));
  EXPECT_TRUE(version_is_detached(uint64_t{1} << 63));
  EXPECT_TRUE(version_is_detached(~uint64_t{0}));
}

// The manifest naming a write asks for is the one its versions get, on creation and after.
TEST(InsertBatchesTest, ManifestNamingFollowsTheWriteParameters) {
  for (bool v2 : {false, true}) {
    SCOPED_TRACE(v2 ? "V2 names" : "V1 names");
    io::testing::TempDir dir;
    const std::string table = (dir.path() / "t").string();
    InsertParams params;
    params.write.enable_v2_manifest_paths = v2;
    auto created = insert_batches(table, nullptr, {mixed_batch(0, 10)}, params);
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    // A V2 name holds 2^64 - 1 minus the version, so version 1 becomes 18446744073709551614 and
    // version 2 the number below it. Newer versions thus come first in a lexical listing. A V1
    // name is the plain version number.
    const std::string first = v2 ? "_versions/18446744073709551614.manifest" : "_versions/1.manifest";
    EXPECT_TRUE((*created)->location().path.as_str().ends_with(first))
        << (*created)->location().path.as_str();
    // The append passes the same parameters in both rounds, yet a different name is expected in
    // each. The scheme of a later version therefore has to come from the existing table and not
    // from the write's own setting.
    auto appended = insert_batches(table, *created, {mixed_batch(10, 5)}, append_params());
    ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
    const std::string second =
        v2 ? "_versions/18446744073709551613.manifest" : "_versions/2.manifest";
    EXPECT_TRUE((*appended)->location().path.as_str().ends_with(second))
        << (*appended)->location().path.as_str();
  }
}

// A local commit forces what it publishes to the disk in the order that survives a power loss:
// each data file and the transaction file, and the directories that name them, are flushed after
// they are written and before the rename that publishes the manifest; the manifest's bytes are
// flushed before that rename and its directory after it.
TEST(CommitDurabilityTest, LocalCommitsFlushFilesBeforeTheManifestThatNamesThem) {
  using Kind = io::DurabilityEvent::Kind;
  io::testing::TempDir dir;
  const std::string table = (dir.path() / "t").string();
  std::vector<io::DurabilityEvent> events;
  // The observer is set for the whole process and writes into the local `events` by reference, so
  // it has to be taken off again before that vector goes away.
  io::set_durability_observer([&](const io::DurabilityEvent& e) { events.push_back(e); });
  auto created = insert_batches(table, nullptr, {mixed_batch(0, 10)}, {});
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  auto appended = insert_batches(table, *created, {mixed_batch(10, 5)}, append_params());
  // Taken off before the checks, so that what the checkouts below do cannot add to the record
  // being examined.
  io::set_durability_observer(nullptr);
  ASSERT_TRUE(appended.has_value()) << appended.error().to_string();

  // The first event of `kind` on `path` at or after `from`; events.size() when there is none.
  auto find = [&](Kind kind, const std::string& path, size_t from = 0) {
    for (size_t i = from; i < events.size(); ++i) {
      if (events[i].kind == kind && events[i].path == path) return i;
    }
    // The size is larger than every real index, so a missing event fails the EXPECT_LT comparisons
    // below by itself; no separate check for "not found" is needed.
    return events.size();
  };
  // Cuts the path at its last slash, which gives the directory whose flush makes the new name
  // itself durable.
  auto parent = [](const std::string& p) { return p.substr(0, p.rfind('/')); };
  // Index of the previous version's publishing event. Searches for the current version start here,
  // which keeps the events of version 1 from satisfying the checks for version 2.
  size_t previous_publish = 0;
  for (uint64_t v : {1u, 2u}) {
    SCOPED_TRACE(fmt::format("version {}", v));
    auto at = (*appended)->checkout_version(v);
    ASSERT_TRUE(at.has_value());
    // An object path carries no leading slash while the events name absolute files, so one is
    // added before comparing.
    const std::string manifest = "/" + (*at)->location().path.as_str();
    const size_t published = find(Kind::kPublish, manifest, previous_publish);
    ASSERT_LT(published, events.size());
    // The two flushes lie on opposite sides of the rename: the bytes are searched for from the
    // previous publish and must come before it, while the directory flush is searched for from the
    // rename onwards and only has to exist.
    EXPECT_LT(find(Kind::kSyncFile, manifest, previous_publish), published);
    EXPECT_LT(find(Kind::kSyncDirectory, parent(manifest), published), events.size());
    // Every file this version added is on the disk, by name too, before the manifest is
    // published, and was flushed after it was written.
    std::vector<std::string> files;
    for (const auto& f : *(*at)->manifest().fragments) {
      for (const auto& d : f.files) {
        const std::string path = table + "/data/" + d.path;
        // The manifest of version 2 also lists the data file of version 1. That file was published
        // before version 1's manifest, so its index is below previous_publish and it is left out,
        // which leaves exactly one new data file for each version.
        if (find(Kind::kPublish, path) >= previous_publish) files.push_back(path);
      }
    }
    ASSERT_EQ(files.size(), 1u);
    ASSERT_TRUE((*at)->manifest().transaction_file);
    // The transaction file is held to the same order as the data file: a manifest that survived
    // while the file it names did not would point at nothing.
    files.push_back(table + "/_transactions/" + *(*at)->manifest().transaction_file);
    for (const auto& f : files) {
      SCOPED_TRACE(f);
      const size_t written = find(Kind::kPublish, f);
      // The search for the flush starts at the write, so a flush of the same path recorded earlier
      // would not count. If there is none, `flushed` is events.size() and the next comparison
      // fails.
      const size_t flushed = find(Kind::kSyncFile, f, written);
      EXPECT_LT(flushed, published);
      EXPECT_LT(find(Kind::kSyncDirectory, parent(f), written), published);
    }
    if (v == 1) {
      // The directories made for the table reached the disk through their parents before the
      // first version was published.
      EXPECT_LT(find(Kind::kSyncDirectory, dir.path().string()), published);
      EXPECT_LT(find(Kind::kSyncDirectory, table), published);
    }
    previous_publish = published;
  }
}

// Forty appends from eight threads compete for version numbers while their shared handle stays at
// version 1. Each commit has to load what landed since, check against it and move on to the next
// free number, so a lost update would show up as missing rows and a double landing as repeated
// ones.
TEST(CommitLoopTest, ConcurrentAppendersEachLandOnce) {
  auto session = Session::make_default();
  const std::string uri = "memory:///concurrent";
  auto created = insert_batches(uri, nullptr, {mixed_batch(0, 10)}, {}, session);
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  std::shared_ptr<const Dataset> base = *created;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Every writer starts from the stale first version.
        int64_t start = 1000 * (t + 1) + 10 * i;
        // The start values keep the batches apart: thread 0 writes 1000 to 1002, then 1010 to
        // 1012, and thread 7 ends with 8040 to 8042. A row found in the table therefore identifies
        // the append it came from.
        auto r = insert_batches(uri, base, {mixed_batch(start, 3)}, append_params());
        if (!r) {
          // A fatal assertion would return only from this lambda, so the thread records the
          // failure and goes on. The atomic counter lets the main thread stop after the joins.
          ADD_FAILURE() << r.error().to_string();
          ++failures;
        }
      }
    });
  }
  // The joins come before any read of the result: until then appends may still be landing, and the
  // lambda refers to locals of this function.
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0);
  auto latest = base->checkout_latest();
  ASSERT_TRUE(latest.has_value());
  // One creation plus 8 times 5 appends gives version 41, so no append used up two numbers or
  // shared one.
  EXPECT_EQ((*latest)->version(), 1u + kThreads * kPerThread);
  // A multiset is used because a plain set would hide a batch that was committed twice.
  std::multiset<int64_t> seen;
  for (int64_t id : ids_of(**latest)) seen.insert(id);
  std::multiset<int64_t> expected;
  for (int64_t i = 0; i < 10; ++i) expected.insert(i);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      for (int64_t k = 0; k < 3; ++k) expected.insert(1000 * (t + 1) + 10 * i + k);
    }
  }
  EXPECT_EQ(seen, expected);
  expect_gapless_appends(**latest);
  // Fragment ids are never handed out twice.
  std::set<uint64_t> ids;
  for (const auto& f : *(*latest)->manifest().fragments) EXPECT_TRUE(ids.insert(f.id).second);
}

// An append and an overwrite that start from the same version: whichever lands second sees the
// other. Legacy data files commit exactly as 2.x files do.
TEST(CommitLoopTest, AppendRacingOverwriteResolvesAlikeInEveryFileVersion) {
  // What one file version produced in both orders: the text "landed" or the late writer's error,
  // and the sorted row ids left in the table. The two results are compared field by field at the
  // end.
  struct Outcome {
    std::string append_after_overwrite, overwrite_after_append;
    std::vector<int64_t> rows_after_overwrite_first, rows_after_append_first;
  };
  // Legacy pages keep no validity, so the rows hold no null.
  auto rows = [](int64_t start, int64_t n) {
    // Builds n consecutive ids in a column declared as not nullable, so start 100 and n 3 give
    // 100, 101, 102.
    std::vector<int64_t> ids(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) ids[static_cast<size_t>(i)] = start + i;
    return arrow::RecordBatch::make_unchecked(
        arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false)}),
        {arrow::Int64Array::from_values(ids)}, n);
  };
  // Runs both orders for one file version. The lambda returns a value, and gtest's fatal
  // assertions work only in functions returning void, so each EXPECT is followed by an explicit
  // return of what has been gathered so far.
  auto race = [&rows](encoding::TorvoFileVersion version, const std::string& name) {
    Outcome out;
    auto session = Session::make_default();
    auto params = [&](WriteMode mode) {
      InsertParams p;
      p.write.mode = mode;
      p.write.data_storage_version = version;
      return p;
    };
    for (const bool overwrite_first : {true, false}) {
      const std::string uri = fmt::format("memory:///race-{}-{}", name, overwrite_first);
      auto created =
          insert_batches(uri, nullptr, {rows(0, 10)}, params(WriteMode::kCreate), session);
      EXPECT_TRUE(created.has_value()) << created.error().to_string();
      if (!created) return out;
      std::shared_ptr<const Dataset> base = *created;
      const auto first = overwrite_first ? WriteMode::kOverwrite : WriteMode::kAppend;
      const auto second = overwrite_first ? WriteMode::kAppend : WriteMode::kOverwrite;
      // The first writer lands as version 2. `base` still shows version 1 afterwards, which is
      // what makes the next insert a late one.
      auto landed = insert_batches(uri, base, {rows(100, 3)}, params(first));
      EXPECT_TRUE(landed.has_value()) << landed.error().to_string();
      if (!landed) return out;
      // The second starts from the version both read.
      auto late = insert_batches(uri, base, {rows(200, 2)}, params(second));
      std::string& text = overwrite_first ? out.append_after_overwrite : out.overwrite_after_append;
      // The late result is recorded and not asserted here, since in one of the two orders it is
      // meant to fail.
      text = late ? "landed" : late.error().to_string();
      auto latest = base->checkout_latest();
      EXPECT_TRUE(latest.has_value());
      if (!latest) return out;
      auto ids = ids_of(**latest);
      // Sorted so that the comparison depends on which rows are there and not on the order in
      // which fragments are scanned.
      std::sort(ids.begin(), ids.end());
      (overwrite_first ? out.rows_after_overwrite_first : out.rows_after_append_first) = ids;
    }
    return out;
  };
  const Outcome v2 = race(encoding::TorvoFileVersion::kV2_0, "v2");
  const Outcome legacy = race(encoding::TorvoFileVersion::kLegacy, "legacy");
  // An overwrite replaces whatever it did not read, so an append that comes after it conflicts;
  // an overwrite after an append replaces it.
  EXPECT_NE(v2.append_after_overwrite, "landed");
  // The refused append left nothing behind: only the three rows of the overwrite are found. In the
  // other order the ten original rows and the appended ones are both gone, leaving 200 and 201.
  EXPECT_EQ(v2.rows_after_overwrite_first, (std::vector<int64_t>{100, 101, 102}));
  EXPECT_EQ(v2.overwrite_after_append, "landed");
  EXPECT_EQ(v2.rows_after_append_first, (std::vector<int64_t>{200, 201}));
  // The whole error text has to agree between the file versions, and not merely the fact that both
  // appends failed.
  EXPECT_EQ(legacy.append_after_overwrite, v2.append_after_overwrite);
  EXPECT_EQ(legacy.overwrite_after_append, v2.overwrite_after_append);
  EXPECT_EQ(legacy.rows_after_overwrite_first, v2.rows_after_overwrite_first);
  EXPECT_EQ(legacy.rows_after_append_first, v2.rows_after_append_first);
}

// Used for the loop, for the expected rows and for the final version number: with three processes
// the table ends at 1 + 3 * 6 = 19.
constexpr int kProcessAppends = 6;

// No dataset is passed, so each append starts from the table's location alone. Marker 1000 writes
// the pairs 1000 and 1001, 1010 and 1011, and so on up to 1050 and 1051. Failures are recorded
// without stopping, so the remaining appends still compete with the other processes.
void append_from_process(const std::string& dir, int64_t marker) {
  for (int i = 0; i < kProcessAppends; ++i) {
    auto r = insert_batches(dir, nullptr, {mixed_batch(marker + i * 10, 2)}, append_params());
    if (!r) ADD_FAILURE() << r.error().to_string();
  }
}

// The other process of CommitLoopTest.ProcessesAppendTogether; does nothing on its own.
TEST(CommitLoopTest, AppendChildProcess) {
  // Both variables are set only by the parent test. In an ordinary run of the whole binary they
  // are absent and the test is skipped.
  const char* dir = std::getenv("TORVO_COMMIT_APPEND_DIR");
  const char* marker = std::getenv("TORVO_COMMIT_APPEND_MARKER");
  if (!dir || !marker) GTEST_SKIP() << "runs only as a child of ProcessesAppendTogether";
  // Waits for a file that the parent creates once both children have been started, so that
  // start-up time does not spread the writers out and take the competition away.
  while (!std::filesystem::exists(std::string(dir) + "/go")) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  append_from_process(std::string(dir) + "/t", std::stoll(marker));
}

// Runs the same competition between separate processes, where no lock or cache in memory is shared
// and only the file system can decide who gets a version number. The parent creates the table,
// starts this binary twice with a filter for the child test, and appends at the same time as the
// children.
TEST(CommitLoopTest, ProcessesAppendTogether) {
  io::testing::TempDir dir;
  const std::string table = dir.path().string() + "/t";
  ASSERT_TRUE(insert_batches(table, nullptr, {mixed_batch(0, 4)}, {}).has_value());
  // The link names the running executable on Linux, so the children are the same build as the
  // parent.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=CommitLoopTest.AppendChildProcess";
  std::vector<pid_t> children;
  for (int c = 1; c <= 2; ++c) {
    std::string env_dir = "TORVO_COMMIT_APPEND_DIR=" + dir.path().string();
    // Markers 100000 and 200000 keep the children's ids clear of each other and of the parent's,
    // which start at 1000.
    std::string env_marker = "TORVO_COMMIT_APPEND_MARKER=" + std::to_string(c * 100000);
    char* argv[] = {self.data(), filter.data(), nullptr};
    // The child's environment consists of these two entries and nothing else; the parent's
    // variables are not passed on.
    char* envp[] = {env_dir.data(), env_marker.data(), nullptr};
    pid_t child = 0;
    // posix_spawn returns an error number directly and leaves errno alone, so 0 is the only
    // success.
    ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp), 0);
    children.push_back(child);
  }
  // Created only after both children exist, and just before the parent's own appends, so that all
  // three start close together.
  std::ofstream(dir.path() / "go") << "1";
  append_from_process(table, 0 + 1000);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status is all the parent sees of a child's failures. A skipped child would also
    // exit normally, but its rows would then be missing from the comparison below.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto ds = Dataset::open(table);
  ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
  // The creation plus six appends from each of three processes: version 19.
  EXPECT_EQ((*ds)->version(), 1u + 3 * kProcessAppends);
  std::multiset<int64_t> seen;
  for (int64_t id : ids_of(**ds)) seen.insert(id);
  // The four rows of the creation. Each process then adds two rows per append, which follow from
  // its marker just as in append_from_process.
  std::multiset<int64_t> expected{0, 1, 2, 3};
  for (int64_t marker : {int64_t{1000}, int64_t{100000}, int64_t{200000}}) {
    for (int i = 0; i < kProcessAppends; ++i) {
      expected.insert(marker + i * 10);
      expected.insert(marker + i * 10 + 1);
    }
  }
  EXPECT_EQ(seen, expected);
  expect_gapless_appends(**ds);
}

// A commit handler whose every commit finds the version taken.
class AlwaysTaken final : public table::CommitHandler {
 public:
  std::string debug_string() const override { return "AlwaysTaken"; }
  // Reports the conflict without calling the manifest writer, so no manifest file appears. The
  // commit loop treats this kind as "version taken" and tries again until its attempts are used
  // up.
  table::CommitResult commit(table::Manifest&, const std::vector<table::IndexMetadata>*,
                             const io::ObjectPath&, const io::ObjectStore&,
                             const table::ManifestWriter&, table::ManifestNamingScheme,
                             const table::pb::Transaction*) const override {
    ++calls;
    return std::unexpected(table::CommitError::conflict());
  }
  // commit() is const in the interface, hence mutable; it counts the attempts that really reached
  // the handler.
  mutable std::atomic<int> calls{0};
};

// Two numbers that are easy to mix up: the loop makes max(retry_limit, 1) attempts, but its error
// quotes the configured limit. With a limit of 0 there is one attempt and the text says "0
// retries".
TEST(CommitLoopTest, RetryLimitBoundsAttemptsAndNamesTheConfiguredCount) {
  struct Case {
    bool overwrite;
    uint32_t retries;
    int attempts;
  };
  for (const Case& c :
       {Case{true, 0, 1}, Case{false, 0, 1}, Case{false, 1, 1}, Case{false, 3, 3}}) {
    SCOPED_TRACE(::testing::Message() << c.overwrite << " " << c.retries);
    // Each case has a new table at version 1. Nothing newer exists, so the overwrite with limit 0
    // passes its check for the newest version and does reach the handler once.
    auto t = testing::memory_table();
    ASSERT_TRUE(t.append({mixed_batch(0, 5)}).has_value());
    auto opened = t.open();
    ASSERT_TRUE(opened.has_value());
    auto handler = std::make_shared<AlwaysTaken>();
    // Rebuilds the open handle from its own parts with only the commit handler exchanged. The
    // commit loop takes its handler from the dataset, so this is the way to put another one in.
    Dataset::Parts parts{
        (*opened)->store(),    (*opened)->base(),    (*opened)->uri(), (*opened)->manifest_ptr(),
        (*opened)->location(), (*opened)->session(), handler,          std::nullopt,
        std::nullopt};
    Dataset ds(std::move(parts));
    InsertParams params;
    params.write.mode = c.overwrite ? WriteMode::kOverwrite : WriteMode::kAppend;
    // Built without data files: the outcome depends on the handler, so the transaction needs no
    // content.
    auto txn = insert_transaction(params, &ds, ds.manifest().schema, {});
    ASSERT_TRUE(txn.has_value());
    CommitOptions options;
    options.retry_limit = c.retries;
    auto r = run_commit_loop(ds, *txn, {}, options, table::ManifestNamingScheme::V2);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), TorvoErrorKind::kCommitConflict);
    EXPECT_NE(r.error().to_string().find(
                  fmt::format("Failed to commit the transaction after {} retries.", c.retries)),
              std::string::npos)
        << r.error().to_string();
    // The count of handler calls is the proof for the attempts; the error text alone could not
    // tell one attempt from three.
    EXPECT_EQ(handler->calls.load(), c.attempts);
  }
}

// Follows one table through an append that is out of date but harmless, and one that is out of
// date and refused. The transactions are built first and the competing commits made afterwards, so
// the loop has something to find between the read version and the newest one.
TEST(CommitLoopTest, StaleTransactionsAreCheckedAgainstWhatCameBetween) {
  auto session = Session::make_default();
  const std::string uri = "memory:///stale";
  auto v1 = insert_batches(uri, nullptr, {mixed_batch(0, 5)}, {}, session);
  ASSERT_TRUE(v1.has_value());
  // An append read at version 1 still lands after another append...
  auto txn = insert_transaction(append_params(), v1->get(), (*v1)->manifest().schema, {});
  ASSERT_TRUE(insert_batches(uri, *v1, {mixed_batch(5, 5)}, append_params()).has_value());
  // The handle and the transaction are both at version 1 while version 2 exists. The loop loads
  // version 2, finds two appends compatible and commits as version 3.
  auto v3 = run_commit_loop(**v1, *txn, {}, {}, table::ManifestNamingScheme::V2);
  ASSERT_TRUE(v3.has_value()) << v3.error().to_string();
  EXPECT_EQ(v3->manifest.version, 3u);
  // ...but not after an overwrite, which it would silently undo.
  InsertParams overwrite;
  overwrite.write.mode = WriteMode::kOverwrite;
  // Version 3 is the read version of the late append, and the overwrite that follows becomes
  // version 4, the number quoted in the expected error.
  auto latest = (*v1)->checkout_latest();
  ASSERT_TRUE(insert_batches(uri, *latest, {mixed_batch(50, 2)}, overwrite).has_value());
  auto late = insert_transaction(append_params(), latest->get(), (*v1)->manifest().schema, {});
  auto refused = run_commit_loop(**latest, *late, {}, {}, table::ManifestNamingScheme::V2);
  ASSERT_FALSE(refused.has_value());
  // The kind differs from a taken version number: this error comes from the check against the
  // other transaction, which ends the loop at once instead of using another attempt.
  EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kIncompatibleTransaction);
  EXPECT_NE(refused.error().to_string().find(
                "This Append transaction is incompatible with concurrent transaction Overwrite "
                "at version 4."),
            std::string::npos)
      << refused.error().to_string();
}

// A writer whose handle is older than versions another handle removed: 3 rows in version 1,
// appends up to version 8 (160 rows), a cleanup of every version but the newest, then appends
// of 42 and 45 rows from the handle on version 1. Asking for version 2 after the cleanup finds
// it free, yet a commit there would sit below version 8, where no reader of the latest version
// sees it. The commit lands after version 8, checked against what came between when the writer's
// session still holds those transactions; when nothing is left to check against, it is refused
// as a conflict that a retry from the latest version settles. Either way no accepted append is
// missing from the latest version.
TEST(CommitLoopTest, AWriteOlderThanARemovedHistoryLandsAfterTheNewestVersion) {
  // One combination of storage place, manifest naming, handler and session. Whether the session is
  // shared decides the outcome; the other fields show that the outcome does not depend on them.
  struct Case {
    std::string name;
    bool local;
    bool v2_names;
    bool external_store;
    bool shared_session;  // the writer's session committed versions 2 to 8 itself
  };
  const std::vector<Case> cases = {
      {"memory, V2 names, own session", false, true, false, false},
      {"memory, V2 names, shared session", false, true, false, true},
      {"memory, V1 names, own session", false, false, false, false},
      {"local directory, V2 names, own session", true, true, false, false},
      {"local directory, V1 names, shared session", true, false, false, true},
      {"external manifest store, own session", false, true, true, false},
  };
  // The counts add up to 157, which with the 3 rows of version 1 makes the 160 rows expected after
  // the cleanup.
  const std::vector<int64_t> appended = {20, 21, 22, 23, 24, 25, 22};  // versions 2 to 8
  // Gives each in-memory case an address of its own, so that no case meets the versions of the one
  // before it.
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir dir("removed_history");
    const std::string uri = c.local ? (dir.path() / "t").string()
                                    : fmt::format("memory:///removed_history_{}", serial++);
    // Stays null unless the case asks for the external store; the same pointer then goes into each
    // open and write, since all writers have to consult the same record of versions.
    std::shared_ptr<const table::CommitHandler> handler;
    if (c.external_store) {
      handler = std::make_shared<table::ExternalManifestCommitHandler>(
          std::make_shared<table::testing::MapStore>());
    }
    auto others_session = Session::make_default();
    // A commit publishes its transaction in its session's cache. With a shared session the
    // transactions of versions 2 to 8 are still found there after their files are gone; with a
    // separate one they are not.
    auto writer_session = c.shared_session ? others_session : Session::make_default();
    auto params = [&](std::shared_ptr<Session> session) {
      InsertParams p = append_params();
      p.write.session = std::move(session);
      p.write.commit_handler = handler;
      // Only the explicit cleanup below may remove versions, otherwise the numbers in the expected
      // error would not be certain.
      p.write.skip_auto_cleanup = true;
      return p;
    };
    // The naming scheme is set for the creation alone; the later writes leave it at its default
    // and follow the table.
    InsertParams create = params(writer_session);
    create.write.mode = WriteMode::kCreate;
    create.write.enable_v2_manifest_paths = c.v2_names;
    auto v1 = insert_batches(uri, nullptr, {mixed_batch(0, 3)}, create, writer_session);
    ASSERT_TRUE(v1.has_value()) << v1.error().to_string();

    OpenOptions as_other;
    as_other.session = others_session;
    as_other.commit_handler = handler;
    // Opened over the first handle's store, so both writers work on the same objects, but with the
    // session that the case prescribes.
    auto opened = Dataset::open_in((*v1)->store(), (*v1)->base(), uri, std::move(as_other));
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    std::shared_ptr<const Dataset> other = *opened;
    // Ids go on from 3 without a gap and stay below 1000, which lets the rows of the stale writer
    // be told apart at the end.
    int64_t next_id = 3;
    for (int64_t n : appended) {
      auto r = insert_batches(uri, other, {mixed_batch(next_id, n)}, params(others_session),
                              others_session);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      other = *r;
      next_id += n;
    }
    ASSERT_EQ(other->version(), 8u);
    // An external store's newest version stays under its staging name until a reader resolves
    // it; the cleanup reads the versions directory alone.
    if (c.external_store) other = *other->checkout_latest();
    CleanupOptions prune;
    // The cutoff lies a second ahead, so versions committed a moment ago already count as older
    // than it.
    prune.cutoff_time = std::chrono::system_clock::now() + std::chrono::seconds(1);
    prune.remove_recent_files = true;
    auto pruned = cleanup_old_versions(*other, prune);
    ASSERT_TRUE(pruned.has_value()) << pruned.error().to_string();
    // All but version 8 are gone. Number 2 is free again, which is the trap: a commit that merely
    // took the next number after its own would succeed there.
    ASSERT_EQ(pruned->removed_versions, 7u);

    // What a reader that has seen nothing of the table finds as its latest version.
    auto fresh_latest = [&]() -> std::shared_ptr<Dataset> {
      // A new session on each call, so that the answer comes from the store and the handler and
      // not from something a writer has cached.
      OpenOptions open;
      open.session = Session::make_default();
      open.commit_handler = handler;
      // The lambda returns a pointer, so failure is recorded with EXPECT and reported as null;
      // callers check for null before they use it.
      auto opened = Dataset::open_in((*v1)->store(), (*v1)->base(), uri, std::move(open));
      EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
      return opened ? *opened : nullptr;
    };

    // Written from the handle still at version 1, whose own version no longer exists in the store.
    auto first =
        insert_batches(uri, *v1, {mixed_batch(1000, 42)}, params(writer_session), writer_session);
    std::shared_ptr<const Dataset> writer;
    if (c.shared_session) {
      ASSERT_TRUE(first.has_value()) << first.error().to_string();
      writer = *first;
    } else {
      // The range ends at 7 because version 8 survived the cleanup and can still be read. The
      // message also names the version to start again from.
      expect_failure(first, TorvoErrorKind::kRetryableCommitConflict,
                     "Versions of the table after version 1 were removed before this commit could "
                     "check against them (2 to 7). Please retry from the latest version (8).");
      // The refused write must have left the table alone: still version 8 with 160 rows.
      auto unchanged = fresh_latest();
      ASSERT_NE(unchanged, nullptr);
      EXPECT_EQ(unchanged->version(), 8u);
      EXPECT_EQ(unchanged->count_rows().value_or(0), 160u);
      // The retry the error asks for.
      auto latest = (*v1)->checkout_latest();
      ASSERT_TRUE(latest.has_value()) << latest.error().to_string();
      auto retried = insert_batches(uri, *latest, {mixed_batch(1000, 42)}, params(writer_session),
                                    writer_session);
      ASSERT_TRUE(retried.has_value()) << retried.error().to_string();
      writer = *retried;
    }
    // Both ways lead to version 9: the shared session by being checked against cached
    // transactions, the separate one by its retry from version 8.
    EXPECT_EQ(writer->version(), 9u);
    auto second = insert_batches(uri, writer, {mixed_batch(2000, 45)}, params(writer_session),
                                 writer_session);
    ASSERT_TRUE(second.has_value()) << second.error().to_string();
    EXPECT_EQ((*second)->version(), 10u);

    // Looks from both ends: a reader that knows nothing of the table, and the oldest handle moving
    // forward. A version hidden below the newest would make their answers or their counts wrong.
    for (auto seen : {fresh_latest(), *(*v1)->checkout_latest()}) {
      ASSERT_NE(seen, nullptr);
      EXPECT_EQ(seen->version(), 10u);
      // 160 rows plus 42 and 45 make 247; the stale writer's own rows, recognised by ids from 1000
      // up, are 87.
      EXPECT_EQ(seen->count_rows().value_or(0), 247u);
      auto ids = ids_of(*seen);
      EXPECT_EQ(std::count_if(ids.begin(), ids.end(), [](int64_t id) { return id >= 1000; }), 87);
    }
    auto versions = fresh_latest()->versions();
    ASSERT_TRUE(versions.has_value());
    std::vector<uint64_t> numbers;
    for (const auto& v : *versions) numbers.push_back(v.version);
    // The freed numbers 1 to 7 were not used again, and the history continues directly above the
    // survivor.
    EXPECT_EQ(numbers, (std::vector<uint64_t>{8, 9, 10}));
  }
}

// A tagged version outlives a cleanup between removed ones: it is read, and the removed
// versions on both sides of it are named.
TEST(NewerTransactionsTest, AKeptVersionAmongRemovedOnesIsReadAndTheGapsNamed) {
  const std::string uri = "memory:///kept_among_removed";
  auto writer_session = Session::make_default();
  auto v1 = insert_batches(uri, nullptr, {mixed_batch(0, 3)}, {}, writer_session);
  ASSERT_TRUE(v1.has_value());
  OpenOptions as_other;
  // The appends run in a session separate from the writer's, so the handle at version 1 cannot
  // answer for the removed versions out of its own cache.
  as_other.session = Session::make_default();
  auto other = Dataset::open_in((*v1)->store(), (*v1)->base(), uri, std::move(as_other));
  ASSERT_TRUE(other.has_value()) << other.error().to_string();
  std::shared_ptr<const Dataset> latest = *other;
  for (int64_t i = 0; i < 6; ++i) {
    auto r =
        insert_batches(uri, latest, {mixed_batch(10 + i, 1)}, append_params(), latest->session());
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    latest = *r;
  }
  ASSERT_EQ(latest->version(), 7u);
  Tags tags(latest->store(), latest->current_branch_location());
  ASSERT_TRUE(tags.create("kept", 4, std::nullopt).has_value());
  CleanupOptions prune;
  prune.cutoff_time = std::chrono::system_clock::now() + std::chrono::seconds(1);
  prune.remove_recent_files = true;
  // Switched off because version 4 is tagged and old: the cleanup is to step over it instead of
  // ending with an error.
  prune.error_if_tagged_old_versions = false;
  auto pruned = cleanup_old_versions(*latest, prune);
  ASSERT_TRUE(pruned.has_value()) << pruned.error().to_string();
  // Removed are 1, 2, 3, 5 and 6; version 4 stays for its tag and version 7 as the newest.
  ASSERT_EQ(pruned->removed_versions, 5u);
  // Starting from version 1, the versions in question are 2 to 7. Numbers 4 and 7 can be read, so
  // the message names two separate ranges around version 4.
  expect_failure(newer_transactions(**v1), TorvoErrorKind::kRetryableCommitConflict,
                 "after version 1 were removed before this commit could check against them (2 to "
                 "3, 5 to 6). Please retry from the latest version (7).");
  // Opened anew: the session that committed versions 5 and 6 still holds their transactions.
  OpenOptions at_four;
  at_four.version = 4;
  auto at_kept = Dataset::open_in(latest->store(), latest->base(), uri, std::move(at_four));
  ASSERT_TRUE(at_kept.has_value()) << at_kept.error().to_string();
  // From version 4 only the second gap is left, since versions at or below the starting point do
  // not matter.
  expect_failure(newer_transactions(**at_kept), TorvoErrorKind::kRetryableCommitConflict,
                 "(5 to 6). Please retry from the latest version (7).");
  auto from_latest = newer_transactions(*latest);
  ASSERT_TRUE(from_latest.has_value()) << from_latest.error().to_string();
  EXPECT_TRUE(from_latest->transactions.empty());
  // With nothing newer the very same handle comes back, compared here by address, so no new
  // dataset is made for a handle that is already the latest.
  EXPECT_EQ(from_latest->latest.get(), latest.get());
}

// An overwrite given no retries fails when anything was committed after its read version,
// also when a cleanup has since freed the number after it.
TEST(CommitLoopTest, AnOverwriteWithoutRetriesLandsOnlyAfterTheNewestVersion) {
  auto session = Session::make_default();
  const std::string uri = "memory:///overwrite_removed_history";
  auto v1 = insert_batches(uri, nullptr, {mixed_batch(0, 3)}, {}, session);
  ASSERT_TRUE(v1.has_value());
  std::shared_ptr<const Dataset> other = *v1;
  for (int i = 0; i < 3; ++i) {
    // Three appends of one row each lead to version 4 with 6 rows; the cleanup then removes
    // versions 1 to 3 and leaves numbers 1 to 3 without a manifest.
    auto r = insert_batches(uri, other, {mixed_batch(10 + i, 1)}, append_params(), session);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    other = *r;
  }
  CleanupOptions prune;
  prune.cutoff_time = std::chrono::system_clock::now() + std::chrono::seconds(1);
  prune.remove_recent_files = true;
  ASSERT_TRUE(cleanup_old_versions(*other, prune).has_value());
  InsertParams over;
  over.write.mode = WriteMode::kOverwrite;
  // Read at version 1, so the loop's next number would be 2, which is free by now.
  auto txn = insert_transaction(over, v1->get(), (*v1)->manifest().schema, {});
  ASSERT_TRUE(txn.has_value()) << txn.error().to_string();
  CommitOptions once;
  once.retry_limit = 0;
  // With a limit of 0 an overwrite is not checked against other transactions. The loop only
  // compares the newest version, 4, with its own, 1, and leaves before anything is written. The
  // usual error about used-up attempts is therefore returned although no attempt was made.
  expect_failure(run_commit_loop(**v1, *txn, {}, once, table::ManifestNamingScheme::V2),
                 TorvoErrorKind::kCommitConflict,
                 "Failed to commit the transaction after 0 retries.");
  auto latest = other->checkout_latest();
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ((*latest)->version(), 4u);
  EXPECT_EQ((*latest)->count_rows().value_or(0), 6u);
  auto versions = (*latest)->versions();
  ASSERT_TRUE(versions.has_value());
  // Only version 4 is listed: the refused overwrite did not fill one of the freed numbers.
  EXPECT_EQ(versions->size(), 1u);
}

using testing::FaultyStore;

// Lets the first, then the second, then each further store call of an append fail, until a round
// gets through without meeting the fault. After each round the table must open and show either the
// old rows or the old rows plus the whole new batch. The outer loop covers faults before a call
// takes effect and faults after it.
TEST(CommitLoopTest, AFailureAtAnyStoreCallLeavesOneWholeVersion) {
  for (bool after : {false, true}) {
    SCOPED_TRACE(after ? "fails after the call" : "fails before the call");
    auto store = io::ObjectStore::memory();
    auto faulty = std::make_shared<FaultyStore>(store->inner);
    // Replacing the inner store puts the fault under the handle already in use, so the table's
    // reads and writes pass through it.
    store->inner = faulty;
    auto base = *io::ObjectPath::parse("t");
    testing::TestTable t;
    t.store = store;
    t.base = base;
    t.uri = "memory:///t";
    ASSERT_TRUE(t.append({mixed_batch(0, 6)}).has_value());
    // Only the table's store is faulty; the table is reopened through it for every round.
    for (int fail_at = 1;; ++fail_at) {
      SCOPED_TRACE(fail_at);
      OpenOptions opts;
      // A new session for each round, so that cached manifests from earlier rounds do not hide
      // store calls.
      opts.session = Session::make_default();
      auto before = Dataset::open_in(store, base, "memory:///t", opts);
      ASSERT_TRUE(before.has_value()) << before.error().to_string();
      std::vector<int64_t> old_ids = ids_of(**before);
      // Armed only after the table is open and its ids are read; the count therefore starts with
      // the append itself.
      faulty->arm(fail_at, after);
      auto r = insert_batches("", *before, {mixed_batch(100 * fail_at, 2)}, append_params());
      // Read before the fault is switched off. With fail_at at 0 the checks below run on a store
      // that works normally.
      bool tripped = faulty->tripped();
      faulty->fail_at = 0;
      auto now = Dataset::open_in(store, base, "memory:///t", opts);
      ASSERT_TRUE(now.has_value()) << now.error().to_string();
      std::vector<int64_t> ids = ids_of(**now);
      std::vector<int64_t> with_new = old_ids;
      with_new.push_back(100 * fail_at);
      with_new.push_back(100 * fail_at + 1);
      // A reported success must be visible in full. A reported failure allows both outcomes: if
      // the fault strikes after the call that published the manifest, the version exists although
      // the writer was told otherwise.
      if (r) {
        EXPECT_EQ(ids, with_new);
      } else {
        // Old or new, never anything in between.
        EXPECT_TRUE(ids == old_ids || ids == with_new) << r.error().to_string();
      }
      // A table that can be read might still refuse writes, so one more append follows. Its
      // negative id, -2 in the first round, cannot collide with the positive ids of the failing
      // batches.
      auto later = insert_batches("", *now, {mixed_batch(-1 - fail_at, 1)}, append_params());
      ASSERT_TRUE(later.has_value()) << later.error().to_string();
      if (!tripped) break;  // every call of a whole commit has had its turn
    }
  }
}

// The proof is by counting: after the table is opened, asking for the version's transaction must
// not cause a single store call.
TEST(CommitLoopTest, OpeningAVersionKeepsItsTransactionFromTheBytesRead) {
  auto store = io::ObjectStore::memory();
  auto counting = std::make_shared<FaultyStore>(store->inner);
  store->inner = counting;
  testing::TestTable t;
  t.store = store;
  t.base = *io::ObjectPath::parse("t");
  t.uri = "memory:///t";
  ASSERT_TRUE(t.append({mixed_batch(0, 3)}).has_value());
  ASSERT_TRUE(t.append({mixed_batch(3, 3)}).has_value());
  OpenOptions fresh;
  // The commits above have cached their transactions in their own session. A new one makes sure
  // that a cached answer can only come from the opening itself.
  fresh.session = Session::make_default();
  auto ds = t.open(fresh);
  ASSERT_TRUE(ds.has_value());
  // A position of -1 is never reached, so no call fails and the store merely counts from here on.
  counting->arm(-1, false);
  auto txn = (*ds)->read_transaction();
  ASSERT_TRUE(txn.has_value() && txn->has_value());
  EXPECT_TRUE((*txn)->has_append());
  EXPECT_EQ(counting->calls.load(), 0);
}

// A commit leaves its transaction and manifest in the session's cache under the table's key
// space only, the manifest keyed by its version and e-tag; an index list only when it has one.
TEST(CommitLoopTest, ACommitsCacheEntriesLieUnderTheTablesPrefix) {
  auto session = Session::make_default();
  auto v1 = insert_batches("memory:///cache_entries", nullptr, {mixed_batch(0, 3)}, {}, session);
  ASSERT_TRUE(v1.has_value()) << v1.error().to_string();
  auto v2 =
      insert_batches("memory:///cache_entries", *v1, {mixed_batch(3, 3)}, append_params(), session);
  ASSERT_TRUE(v2.has_value()) << v2.error().to_string();
  ASSERT_EQ((*v2)->version(), 2u);
  // The dataset's cache is a view that puts the table's prefix before its keys, while the
  // session's cache is the one underneath. Tables sharing a session would overwrite each other's
  // "txn/2" without that prefix.
  const TorvoCache& table_cache = (*v2)->metadata_cache();
  EXPECT_FALSE(table_cache.prefix().empty());
  // The e-tag is part of the key when the store gives one, so the expected text is either
  // "manifest/2" or "manifest/2/" followed by the tag.
  const std::string manifest_key = ManifestKey{2, (*v2)->location().e_tag}.key_text();
  EXPECT_EQ(manifest_key, "manifest/2" + ((*v2)->location().e_tag ? "/" + *(*v2)->location().e_tag
                                                                  : std::string()));
  EXPECT_NE(table_cache.get<CachedTransaction>("txn/2"), nullptr);
  EXPECT_NE(table_cache.get<table::Manifest>(manifest_key), nullptr);
  const TorvoCache& root = session->file_metadata_cache();
  // The same keys are looked up without the prefix and must not be found.
  EXPECT_EQ(root.get<CachedTransaction>("txn/2"), nullptr);
  EXPECT_EQ(root.get<table::Manifest>(manifest_key), nullptr);
  // This table has no index, and the commit loop caches an index list only when it is not empty.
  EXPECT_EQ((*v2)->index_cache().get<CachedIndexList>("2"), nullptr);
}

// Compares the listing of the transactions directory before and after the commit. The first append
// wrote its own file there, so the two sizes are compared and not held against zero.
TEST(CommitLoopTest, SkippedTransactionFileLeavesNoFile) {
  auto t = testing::memory_table();
  ASSERT_TRUE(t.append({mixed_batch(0, 5)}).has_value());
  auto ds = t.open();
  ASSERT_TRUE(ds.has_value());
  auto txn = insert_transaction(append_params(), ds->get(), (*ds)->manifest().schema, {});
  ManifestWriteOptions write;
  write.skip_transaction_file = true;
  auto listed_before = t.store->list_dir(t.base.child("_transactions"));
  ASSERT_TRUE(listed_before.has_value());
  auto r = run_commit_loop(**ds, *txn, write, {}, table::ManifestNamingScheme::V2);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // An absent name and an empty one are both accepted, because the loop hands an empty name to the
  // manifest when it has written no file.
  EXPECT_EQ(r->manifest.transaction_file.value_or(""), "");
  auto listed_after = t.store->list_dir(t.base.child("_transactions"));
  EXPECT_EQ(listed_after->size(), listed_before->size());
}

// Commits versions up to `last` with manifests stamped `age` ago.
void commit_aged_until(std::shared_ptr<Dataset>& ds, uint64_t last, std::chrono::hours age) {
  // Counts by the handle's own version, so nothing happens when `last` is already reached. The
  // appends carry no fragments, which makes the versions cheap and keeps the number of rows the
  // same.
  while (ds->version() < last) {
    auto txn = insert_transaction(append_params(), ds.get(), ds->manifest().schema, {});
    ManifestWriteOptions write;
    // Only the stamp in the manifest is set back, and that alone makes a version old for the age
    // limit.
    write.timestamp = std::chrono::system_clock::now() - age;
    auto r = run_commit_loop(*ds, *txn, write, {}, table::ManifestNamingScheme::V2);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    // The next round needs a handle on the version just made. `ds` is the caller's variable, so it
    // stands at `last` on return.
    auto next = ds->checkout_latest();
    ASSERT_TRUE(next.has_value());
    ds = *next;
  }
}

TEST(CommitLoopTest, AutomaticCleanupEveryTwentyVersionsOfOldVersions) {
  auto session = Session::make_default();
  auto created = insert_batches("memory:///aging", nullptr, {mixed_batch(0, 3)}, {}, session);
  ASSERT_TRUE(created.has_value());
  std::shared_ptr<Dataset> ds = *created;
  // The creation itself stored these settings in the table; the appends below rely on them without
  // naming any of their own.
  EXPECT_EQ(ds->manifest().config.at("torvo.auto_cleanup.interval"), "20");
  EXPECT_EQ(ds->manifest().config.at("torvo.auto_cleanup.older_than"), "14days");
  auto versions_of = [&] {
    std::vector<uint64_t> out;
    auto versions = ds->versions();
    EXPECT_TRUE(versions.has_value());
    if (versions) {
      for (const auto& l : *versions) out.push_back(l.version);
    }
    return out;
  };
  auto range = [](uint64_t from, uint64_t to) {
    std::vector<uint64_t> out;
    for (uint64_t v = from; v <= to; ++v) out.push_back(v);
    return out;
  };
  // The limit is 14 days: 15 days lies just beyond it and one hour well within it.
  const auto old = std::chrono::hours(24 * 15);
  const auto recent = std::chrono::hours(1);
  // An old tagged version stops the automatic cleanup altogether.
  commit_aged_until(ds, 15, old);
  Tags tags(ds->store(), ds->current_branch_location());
  ASSERT_TRUE(tags.create("keep", 4, std::nullopt).has_value());
  commit_aged_until(ds, 20, recent);
  // Version 20 is a multiple of the interval and so triggers the cleanup. Versions 2 to 15 are old
  // enough, but the old tag on version 4 stops it, and all twenty remain.
  EXPECT_EQ(versions_of(), range(1, 20));
  ASSERT_TRUE(tags.remove("keep").has_value());
  // The tag moves to version 17, which is only an hour old and so no obstacle to the next cleanup.
  ASSERT_TRUE(tags.create("keep", 17, std::nullopt).has_value());
  // Versions older than 14 days go at the next multiple of 20, and only then.
  commit_aged_until(ds, 39, old);
  EXPECT_EQ(versions_of(), range(1, 39));
  // The cleanup runs from the new version: the old version it was built on goes too.
  commit_aged_until(ds, 40, recent);
  // Version 1 was stamped at its creation just now, and 16 to 20 are an hour old. Removed are 2 to
  // 15 and 21 to 39. Version 39, on which version 40 was built, is among them because the cleanup
  // starts from the new version.
  std::vector<uint64_t> kept = {1, 16, 17, 18, 19, 20, 40};
  EXPECT_EQ(versions_of(), kept);
  // The empty appends added no rows, so the three of the creation are still read although most of
  // the history is gone.
  EXPECT_EQ(ids_of(*ds).size(), 3u);
  // Skipping the hook leaves everything in place.
  commit_aged_until(ds, 59, old);
  auto txn = insert_transaction(append_params(), ds.get(), ds->manifest().schema, {});
  CommitOptions skip;
  skip.skip_auto_cleanup = true;
  ASSERT_TRUE(run_commit_loop(*ds, *txn, {}, skip, table::ManifestNamingScheme::V2).has_value());
  // Versions 41 to 59 are 19 old ones, and version 60 is the twentieth. It is a multiple of 20 and
  // would have cleaned up, so the unchanged history is due to the skip setting.
  EXPECT_EQ(versions_of().size(), kept.size() + 20);
}

// A delete of `offsets` in fragment 0, read at `ds`'s version, as a delete would build it.
table::Transaction delete_rows(const Dataset& ds, std::vector<uint32_t> offsets) {
  // Works on a copy of the first fragment and puts a new deletion file in place of any it had.
  // `offsets` must therefore name all rows that are to be gone, including those already deleted at
  // this version.
  table::Fragment f = ds.manifest().fragments->at(0);
  DeletionVector::OffsetSet set(offsets.begin(), offsets.end());
  auto record = table::write_deletion_file(*ds.store(), ds.base(), f.id, ds.version(),
                                           DeletionVector::from_set(std::move(set)));
  EXPECT_TRUE(record.has_value());
  f.deletion_file = *record;
  // The read version is that of the given handle, so two calls with the same handle yield
  // concurrent deletes.
  return table::Transaction::create(ds.version(), table::op::Delete{{f}, {}, "test"});
}

// Three deletes in the same fragment, all read at version 1, are committed one after the other.
// The affected rows make the finer check possible: deletes that touch the same fragment are merged
// as long as they name different rows, and refused when a row appears in both.
TEST(CommitBuilderTest, ConcurrentDeletesOfOtherRowsBothLand) {
  auto session = Session::make_default();
  auto v1 = insert_batches("memory:///deletes", nullptr, {mixed_batch(0, 10)}, {}, session);
  ASSERT_TRUE(v1.has_value());
  struct Writer {
    std::vector<uint32_t> rows;
    bool lands;
  };
  // Each starts from version 1; the third deletes a row the first already deleted.
  std::vector<Writer> writers = {{{1, 2}, true}, {{5}, true}, {{2, 7}, false}};
  for (const auto& w : writers) {
    SCOPED_TRACE(w.rows.front());
    RowAddrTreeMap affected;
    // In fragment 0 a row's address is the same number as its offset, so the offsets go in as they
    // are.
    for (uint32_t r : w.rows) affected.insert(r);
    CommitBuilder builder{std::shared_ptr<const Dataset>(*v1)};
    // The builder only borrows the map, which must stay alive until execute has returned.
    builder.affected_rows = &affected;
    auto r = std::move(builder).execute(delete_rows(**v1, w.rows));
    if (w.lands) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), TorvoErrorKind::kRetryableCommitConflict);
      // The writer of rows 2 and 7 overlaps with the first one in row 2 alone, and the error names
      // just that address.
      EXPECT_NE(r.error().to_string().find("both modified rows at addresses [2]). Please retry"),
                std::string::npos)
          << r.error().to_string();
    }
  }
  auto latest = (*v1)->checkout_latest();
  ASSERT_TRUE(latest.has_value());
  // Two deletes landed after the creation, and the refused one took no version number.
  EXPECT_EQ((*latest)->version(), 3u);
  EXPECT_EQ(ids_of(**latest), (std::vector<int64_t>{0, 3, 4, 6, 7, 8, 9}));
}

// A commit that leaves a fragment without a live row (here a delete of its every row, given as
// an updated fragment) writes a manifest that no longer lists it; a rebase of two concurrent
// deletes of its two halves drops it too.
TEST(CommitBuilderTest, AFragmentWithoutALiveRowLeavesTheManifest) {
  auto session = Session::make_default();
  for (bool halves : {false, true}) {
    SCOPED_TRACE(halves ? "two concurrent halves" : "one delete of every row");
    const std::string uri = halves ? "memory:///halves" : "memory:///whole";
    auto v0 = insert_batches(uri, nullptr, {mixed_batch(0, 4)}, {}, session);
    ASSERT_TRUE(v0.has_value());
    // Mind the names: v0 holds version 1 and v1 holds version 2. The second fragment is there so
    // that the table still has rows when the first one disappears.
    auto v1 = insert_batches(uri, *v0, {mixed_batch(4, 4)}, append_params(), session);
    ASSERT_TRUE(v1.has_value());
    ASSERT_EQ((*v1)->manifest().fragments->size(), 2u);
    // The halves are both built from version 2. Neither empties the fragment by itself; only when
    // the second is rebased onto the first are all four rows deleted.
    const std::vector<std::vector<uint32_t>> deletes =
        halves ? std::vector<std::vector<uint32_t>>{{0, 1}, {2, 3}}
               : std::vector<std::vector<uint32_t>>{{0, 1, 2, 3}};
    for (const auto& rows : deletes) {
      RowAddrTreeMap affected;
      for (uint32_t r : rows) affected.insert(r);
      CommitBuilder builder{std::shared_ptr<const Dataset>(*v1)};
      builder.affected_rows = &affected;
      auto r = std::move(builder).execute(delete_rows(**v1, rows));
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }
    auto latest = (*v1)->checkout_latest();
    ASSERT_TRUE(latest.has_value());
    // One delete leads to version 3, two lead to version 4.
    EXPECT_EQ((*latest)->version(), 2u + deletes.size());
    EXPECT_EQ((*latest)->manifest().fragments->size(), 1u);
    // What is left is the second fragment, untouched, with its rows 4 to 7.
    EXPECT_EQ(ids_of(**latest), (std::vector<int64_t>{4, 5, 6, 7}));
  }
}

// Commits that are refused, each with the kind and the text the caller gets to see. They differ in
// the address, in the transaction and in the one builder field that the case sets.
TEST(CommitBuilderTest, RefusesWhatCannotBeCommitted) {
  auto session = Session::make_default();
  auto v1 = insert_batches("memory:///refuse", nullptr, {mixed_batch(0, 3)}, {}, session);
  ASSERT_TRUE(v1.has_value());
  auto append = insert_transaction(append_params(), v1->get(), (*v1)->manifest().schema, {});
  InsertParams over;
  over.write.mode = WriteMode::kOverwrite;
  // Built without a dataset, as for a table still to be created, so that the refusal of a detached
  // creation is about `detached` and not about a missing table.
  auto overwrite = insert_transaction(over, nullptr, (*v1)->manifest().schema, {});
  struct Case {
    std::string name;
    // Applied after the session is set and just before execute, so a case changes only the field
    // it is about.
    std::function<void(CommitBuilder&)> setup;
    std::string uri;
    table::Transaction txn;
    TorvoErrorKind kind;
    std::string text;
  };
  // The first two addresses name no table. The storage format case goes to the real table, which
  // was written as 2.0, and asks for 2.1. The `s3+ddb` cases show that a caller's handler is
  // refused for this scheme whether or not a store comes with it.
  std::vector<Case> cases = {
      {"append to nothing", [](CommitBuilder&) {}, "memory:///nothing", *append,
       TorvoErrorKind::kDatasetNotFound,
       "The dataset must already exist unless the operation is Overwrite"},
      {"detached creation", [](CommitBuilder& b) { b.detached = true; }, "memory:///nothing2",
       *overwrite, TorvoErrorKind::kNotSupported,
       "detached commits cannot currently be used to create new datasets"},
      {"storage format",
       [](CommitBuilder& b) { b.data_storage_version = encoding::TorvoFileVersion::kV2_1; },
       "memory:///refuse", *append, TorvoErrorKind::kInvalidInput,
       "Storage format mismatch. Existing dataset uses DataStorageFormat { file_format: "
       "\"torvo\", version: \"2.0\" }, but new data uses DataStorageFormat { file_format: "
       "\"torvo\", version: \"2.1\" }"},
      {"ddb with handler",
       [](CommitBuilder& b) { b.commit_handler = std::make_shared<AlwaysTaken>(); },
       "s3+ddb://bucket/t", *append, TorvoErrorKind::kInvalidInput,
       "`s3+ddb://` scheme and custom commit handler are mutually exclusive"},
      {"ddb with handler and store",
       [](CommitBuilder& b) {
         b.commit_handler = std::make_shared<AlwaysTaken>();
         b.store = io::ObjectStore::memory();
       },
       "s3+ddb://bucket/t", *append, TorvoErrorKind::kInvalidInput,
       "`s3+ddb://` scheme and custom commit handler are mutually exclusive"},
      {"ddb without handler", [](CommitBuilder&) {}, "s3+ddb://bucket/t", *append,
       TorvoErrorKind::kInvalidInput,
       "`s3+ddb://` scheme requires `dynamodb` feature to be enabled"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommitBuilder builder(c.uri);
    builder.session = session;
    c.setup(builder);
    auto r = std::move(builder).execute(c.txn);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error().to_string();
  }
}

// A version never holds two fragments of one id: every operation that would hand over a
// fragment keeping an id in use, or name one fragment twice, is refused before a manifest is
// written, and the table stays at its version.
TEST(CommitBuilderTest, AFragmentIdTwiceInOneVersionIsRefused) {
  auto session = Session::make_default();
  using Make = std::function<table::Operation(const table::Fragment& f0, const table::Fragment& f1,
                                              const Schema& schema)>;
  // `name` does double duty: it is part of the table's address and must be the operation's name as
  // the error prints it. `operation` builds the change from the table's two fragments and schema,
  // and `id` is the fragment id the error has to report.
  struct Case {
    std::string name;
    Make operation;
    uint64_t id;
  };
  const std::vector<Case> cases = {
      {"Append", [](auto&, auto& f1, auto&) { return table::op::Append{{f1}}; }, 1},
      {"Update",
       [](auto&, auto& f1, auto&) {
         // Fragment 1 is offered as new although the table already holds it under that id.
         table::op::Update update;
         update.new_fragments = {f1};
         return update;
       },
       1},
      {"Merge",
       [](auto& f0, auto& f1, auto& schema) {
         return table::op::Merge{{f0, f1, f1}, schema};
       },
       1},
      {"Overwrite",
       [](auto& f0, auto&, auto& schema) {
         // An overwrite drops the old fragments, so reusing id 0 or 1 would be no clash with them.
         // The duplicate has to lie within the new list itself, hence id 5 twice.
         table::Fragment f5 = f0;
         f5.id = 5;
         return table::op::Overwrite{{f5, f5}, schema, {}, {}};
       },
       5},
      {"Rewrite",
       [](auto& f0, auto& f1, auto&) {
         // The rewrite replaces fragment 0 by one with id 1. Fragment 1 is not part of the group
         // and stays in the table, so the id would occur twice.
         return table::op::Rewrite{{{{f0}, {f1}}}, {}, {}};
       },
       1},
      {"DataReplacement",
       [](auto&, auto& f1, auto&) {
         table::DataFile rewritten = f1.files.at(0);
         rewritten.path = "replaced.torvo";
         // No new fragment is handed over here; the same existing fragment is named by two
         // replacements.
         return table::op::DataReplacement{{{1, rewritten}, {1, rewritten}}};
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uri = "memory:///twice-" + c.name;
    auto v1 = insert_batches(uri, nullptr, {mixed_batch(0, 3)}, {}, session);
    ASSERT_TRUE(v1.has_value());
    auto v2 = insert_batches(uri, *v1, {mixed_batch(3, 3)}, append_params(), session);
    ASSERT_TRUE(v2.has_value());
    const auto& fragments = *(*v2)->manifest().fragments;
    ASSERT_EQ(fragments.size(), 2u);
    // The cases rely on the fragments having ids 0 and 1, so this is checked before the operations
    // are built.
    ASSERT_EQ(fragments[1].id, 1u);
    CommitBuilder builder{std::shared_ptr<const Dataset>(*v2)};
    // Read at version 2, the newest, so no concurrent commit has a part in the refusal.
    auto r = std::move(builder).execute(table::Transaction::create(
        2, c.operation(fragments[0], fragments[1], (*v2)->manifest().schema)));
    expect_failure(r, TorvoErrorKind::kInvalidInput,
                   fmt::format("The {} operation would give the new version two fragments with "
                               "id {}",
                               c.name, c.id));
    auto latest = (*v2)->checkout_latest();
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ((*latest)->version(), 2u);
  }
}

// A caller's commit handler governs the commit to an existing table named by its location,
// whether the commit comes through the builder or through an insert: an external manifest
// store records every new version.
TEST(CommitBuilderTest, ACallersHandlerCommitsToAnExistingTable) {
  auto session = Session::make_default();
  auto v1 = insert_batches("memory:///handled", nullptr, {mixed_batch(0, 3)}, {}, session);
  ASSERT_TRUE(v1.has_value());
  // The map is kept outside the handler so that the test can look into it. An entry's key is the
  // table's base path together with the version.
  auto records = std::make_shared<table::testing::MapStore>();
  auto handler = std::make_shared<table::ExternalManifestCommitHandler>(records);
  auto recorded = [&](uint64_t version) {
    return records->entries.contains({(*v1)->base().as_str(), version});
  };

  auto txn = insert_transaction(append_params(), v1->get(), (*v1)->manifest().schema, {});
  ASSERT_TRUE(txn.has_value());
  // Named by location on purpose: the builder's handler applies to such destinations, while an
  // open dataset brings its own. Version 1 was committed without this handler, so the table has to
  // be taken over as it is found.
  CommitBuilder builder("memory:///handled");
  builder.session = session;
  builder.commit_handler = handler;
  auto v2 = std::move(builder).execute(*txn);
  ASSERT_TRUE(v2.has_value()) << v2.error().to_string();
  EXPECT_EQ((*v2)->version(), 2u);
  EXPECT_TRUE(recorded(2));

  InsertParams params = append_params();
  params.write.session = session;
  params.write.commit_handler = handler;
  // The second way in: an insert with no dataset, carrying the same handler in its write
  // parameters.
  auto v3 = insert_batches("memory:///handled", nullptr, {mixed_batch(3, 2)}, params, session);
  ASSERT_TRUE(v3.has_value()) << v3.error().to_string();
  EXPECT_EQ((*v3)->version(), 3u);
  EXPECT_TRUE(recorded(3));
  // 3 rows from the creation and 2 from this insert; the transaction committed through the builder
  // had none.
  EXPECT_EQ((*v3)->count_rows().value_or(0), 5u);

  auto reader = std::make_unique<arrow::VectorRecordBatchReader>(
      mixed_schema(), std::vector<arrow::RecordBatch>{mixed_batch(5, 2)});
  // The third way in, through a reader instead of ready batches, with the same session and
  // handler.
  auto v4 =
      InsertBuilder("memory:///handled").with_params(params.write).insert_reader(std::move(reader));
  ASSERT_TRUE(v4.has_value()) << v4.error().to_string();
  EXPECT_EQ((*v4)->version(), 4u);
  EXPECT_TRUE(recorded(4));
}

// A new table's first version and a detached version each store one form of their transaction:
// its file, what the version's handle answers from the cache, and what a fresh open of the
// version reads are the same bytes.
TEST(CommitBuilderTest, AFirstAndADetachedVersionKeepOneFormOfTheirTransaction) {
  // Map entries are written in any order unless asked otherwise.
  const auto bytes = [](const table::pb::Transaction& m) {
    std::string out;
    {
      // The inner block matters: the coded stream settles its buffer with the string when it is
      // destroyed, so `out` is complete only after the block ends.
      google::protobuf::io::StringOutputStream stream(&out);
      google::protobuf::io::CodedOutputStream coded(&stream);
      coded.SetSerializationDeterministic(true);
      m.SerializeToCodedStream(&coded);
    }
    return out;
  };
  // A local directory, so that the fresh open below needs nothing but the path. The process id
  // keeps parallel runs apart, and leftovers are removed first.
  const std::string uri = ::testing::TempDir() + "/one_form_" + std::to_string(::getpid());
  std::filesystem::remove_all(uri);
  auto session = Session::make_default();
  auto v1 = insert_batches(uri, nullptr, {mixed_batch(0, 3)}, {}, session);
  ASSERT_TRUE(v1.has_value()) << v1.error().to_string();
  auto txn = insert_transaction(append_params(), v1->get(), (*v1)->manifest().schema, {});
  ASSERT_TRUE(txn.has_value());
  CommitBuilder builder{std::shared_ptr<const Dataset>(*v1)};
  builder.detached = true;
  auto detached = std::move(builder).execute(*txn);
  ASSERT_TRUE(detached.has_value()) << detached.error().to_string();
  // The two versions come from different functions, one for first versions and one for detached
  // ones; both must keep the same promise.
  for (const std::shared_ptr<Dataset>& ds : {*v1, *detached}) {
    SCOPED_TRACE(ds->version());
    const std::string name = ds->manifest().transaction_file.value_or("");
    ASSERT_FALSE(name.empty());
    auto file = table::read_transaction_file(*ds->store(), ds->base(), name);
    ASSERT_TRUE(file.has_value()) << file.error().to_string();
    // Asked of the handle that the commit returned, whose session was given the transaction by the
    // commit.
    auto cached = ds->read_transaction();
    ASSERT_TRUE(cached.has_value() && cached->has_value());
    EXPECT_EQ(bytes(**cached), bytes(*file));
    OpenOptions fresh;
    fresh.session = Session::make_default();
    // The version is named explicitly because a detached version is never the latest and can be
    // reached only by its number. The new session rules out the cached form.
    fresh.version = ds->version();
    auto reopened = Dataset::open(uri, fresh);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
    auto read = (*reopened)->read_transaction();
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ(bytes(**read), bytes(*file));
  }
  // The detached commit was made from this handle, which still shows version 1 afterwards.
  EXPECT_EQ((*v1)->version(), 1u);
  std::filesystem::remove_all(uri);
}

// A new table's first commit makes the directories it writes into (its transactions and versions
// directories, with any missing parents) in one go, and no other: the data directory waits for
// the first data file. Directories left by a creation that died are taken as they are; a file
// where one belongs fails the commit, which leaves no version.
TEST(CommitBuilderTest, AFirstCommitMakesTheDirectoriesItWritesInto) {
  namespace fs = std::filesystem;
  // Three starting points are tried below: a path whose parents do not exist, a table directory
  // with empty subdirectories, and one where a file blocks a directory.
  testing::ScratchDir scratch("first-commit");
  const auto entries = [](const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  };
  const auto create_empty = [](const fs::path& at) {
    // A batch without rows produces no data file, so the commit alone decides which directories
    // appear.
    return insert_batches(at.string(), nullptr, {mixed_batch(0, 0)}, {}, Session::make_default());
  };
  const fs::path fresh = scratch.path() / "a" / "b" / "t";
  auto created = create_empty(fresh);
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  EXPECT_EQ((*created)->version(), 1u);
  EXPECT_EQ(entries(fresh), (std::set<std::string>{"_transactions", "_versions"}));
  auto appended = insert_batches("", *created, {mixed_batch(0, 3)}, append_params());
  ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
  EXPECT_EQ(ids_of(**appended), (std::vector<int64_t>{0, 1, 2}));
  // Only the append, which has rows to store, brings the data directory into being.
  EXPECT_EQ(entries(fresh), (std::set<std::string>{"_transactions", "_versions", "data"}));

  const fs::path died = scratch.path() / "died";
  // Both directories exist but hold no manifest, so there is no version yet and the creation still
  // starts at 1.
  fs::create_directories(died / "_transactions");
  fs::create_directories(died / "_versions");
  auto again = create_empty(died);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ((*again)->version(), 1u);

  const fs::path blocked = scratch.path() / "blocked";
  fs::create_directories(blocked);
  // An ordinary file takes the name of the versions directory, so the manifest has no place to go.
  std::ofstream(blocked / "_versions") << "x";
  EXPECT_FALSE(create_empty(blocked).has_value());
  OpenOptions opts;
  opts.session = Session::make_default();
  // Checked from a new session: the failed creation must not leave something that opens as a
  // table.
  EXPECT_FALSE(Dataset::open(blocked.string(), opts).has_value());
}

// Takes detached commits through their life: two made from the same version, one stacked on
// another, an ordinary commit that is refused on such a base, and one that is allowed no draw at
// all. The table's latest version stays at 1 after the first two.
TEST(CommitBuilderTest, DetachedVersionsStayOutOfTheHistory) {
  auto session = Session::make_default();
  auto v1 = insert_batches("memory:///detached", nullptr, {mixed_batch(0, 3)}, {}, session);
  ASSERT_TRUE(v1.has_value());
  std::set<uint64_t> drawn;
  for (int i = 0; i < 2; ++i) {
    InsertParams p = append_params();
    auto txn = insert_transaction(p, v1->get(), (*v1)->manifest().schema, {});
    CommitBuilder builder{std::shared_ptr<const Dataset>(*v1)};
    builder.detached = true;
    auto r = std::move(builder).execute(*txn);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(version_is_detached((*r)->version()));
    // Collected in a set, so that two commits that ended up with the same number would leave only
    // one entry.
    drawn.insert((*r)->version());
  }
  EXPECT_EQ(drawn.size(), 2u);
  auto latest = (*v1)->checkout_latest();
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ((*latest)->version(), 1u);
  // A transaction read at a detached version builds on it.
  auto on = (*v1)->checkout_version(*drawn.begin());
  // A detached version is checked out by its number like any other, even though no listing of the
  // history shows it.
  ASSERT_TRUE(on.has_value()) << on.error().to_string();
  CommitBuilder builder("memory:///detached");
  builder.session = session;
  builder.detached = true;
  // The transaction's read version is the detached number. The builder gets only the address, so
  // it has to find its way from there to that version by itself.
  auto txn = insert_transaction(append_params(), on->get(), (*on)->manifest().schema, {});
  auto stacked = std::move(builder).execute(*txn);
  ASSERT_TRUE(stacked.has_value()) << stacked.error().to_string();
  EXPECT_TRUE(version_is_detached((*stacked)->version()));

  // An ordinary commit read at a detached version would take a detached number as well: it is
  // refused before any file is written.
  {
    // A complete listing of the store is taken so that a stray transaction file would be noticed
    // as well as a manifest.
    auto before_plain = testing::list_objects(*(*v1)->store());
    CommitBuilder plain("memory:///detached");
    plain.session = session;
    auto refused_plain = std::move(plain).execute(
        *insert_transaction(append_params(), on->get(), (*on)->manifest().schema, {}));
    ASSERT_FALSE(refused_plain.has_value());
    // The commit loop checks both the base and its successor for the top bit before it writes the
    // transaction file, which is why the listing stays the same.
    EXPECT_NE(refused_plain.error().to_string().find("appearing as 'detached' versions"),
              std::string::npos)
        << refused_plain.error().to_string();
    EXPECT_EQ(testing::list_objects(*(*v1)->store()), before_plain);
  }

  // With no draws allowed the commit fails at once; its transaction file is already written.
  auto before = testing::list_objects(*(*v1)->store());
  CommitBuilder none{std::shared_ptr<const Dataset>(*v1)};
  none.detached = true;
  // Unlike the commit loop, which makes one attempt even with a limit of 0, a detached commit
  // takes the limit literally and draws no number.
  none.commit_options.retry_limit = 0;
  auto refused = std::move(none).execute(
      *insert_transaction(append_params(), v1->get(), (*v1)->manifest().schema, {}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kCommitConflict);
  EXPECT_NE(refused.error().to_string().find("Failed find unused random u64 after 0 retries."),
            std::string::npos)
      << refused.error().to_string();
  auto after = testing::list_objects(*(*v1)->store());
  ASSERT_EQ(after.size(), before.size() + 1);
  std::vector<std::string> added;
  // set_difference needs both lists in sorted order; what it leaves are the objects the refused
  // commit added.
  std::ranges::set_difference(after, before, std::back_inserter(added));
  ASSERT_EQ(added.size(), 1u);
  EXPECT_NE(added[0].find("/_transactions/"), std::string::npos) << added[0];
}

// A clone is the one first version that need not be number 1: it takes over the number of the
// version it was cloned from. The shallow form refers to the source's files through a base path,
// the deep form lists them as its own.
TEST(CommitBuilderTest, ClonesStartAtTheSourceVersion) {
  auto session = Session::make_default();
  auto v1 = insert_batches("memory:///clone_src", nullptr, {mixed_batch(0, 6)}, {}, session);
  ASSERT_TRUE(v1.has_value());
  ASSERT_TRUE(insert_batches("", *v1, {mixed_batch(6, 2)}, append_params()).has_value());
  for (bool shallow : {true, false}) {
    SCOPED_TRACE(shallow);
    std::string uri = shallow ? "memory:///clone_shallow" : "memory:///clone_deep";
    CommitBuilder builder(uri);
    builder.session = session;
    // The read version is 0 because the target has no version yet; the source's version, 2, is
    // given inside the operation.
    auto r = std::move(builder).execute(table::Transaction::create(
        0, table::op::Clone{shallow, "src", 2, "memory:///clone_src", std::nullopt}));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ((*r)->version(), 2u);
    const auto& m = (*r)->manifest();
    ASSERT_EQ(m.fragments->size(), 2u);
    if (shallow) {
      ASSERT_EQ(m.base_paths.size(), 1u);
      EXPECT_TRUE(m.base_paths.at(0).is_dataset_root);
      EXPECT_EQ(m.base_paths.at(0).path, "memory:///clone_src");
      // The fragment of version 2 now carries base id 0, the entry that leads to the source.
      // Without it the path would be looked up under the clone's own directory.
      EXPECT_EQ(m.fragments->at(1).files.at(0).base_id, std::optional<uint32_t>(0));
      // The clone reads the source's files.
      std::vector<int64_t> expected{0, 1, 2, 3, 4, 5, 6, 7};
      EXPECT_EQ(ids_of(**r), expected);
    } else {
      // A deep clone has no base paths and its files carry no base id. Its rows are not read here,
      // because the commit does not copy the data files.
      EXPECT_TRUE(m.base_paths.empty());
      EXPECT_FALSE(m.fragments->at(1).files.at(0).base_id.has_value());
    }
  }
  // A clone never replaces a table that is already there.
  CommitBuilder again("memory:///clone_shallow");
  again.session = session;
  // Asks for version 1 of the source, a different number from the one the clone already has, so
  // that a replacement would be seen in the version checked below.
  auto r = std::move(again).execute(table::Transaction::create(
      0, table::op::Clone{true, "src", 1, "memory:///clone_src", std::nullopt}));
  ASSERT_FALSE(r.has_value());
  OpenOptions opts;
  opts.session = session;
  auto there = Dataset::open("memory:///clone_shallow", opts);
  ASSERT_TRUE(there.has_value());
  EXPECT_EQ((*there)->version(), 2u);
}

// A source whose base paths already use the last 32-bit id leaves no id for the base that a
// shallow clone or a new branch reaches the source's files through: both are refused before
// they write anything, rather than taking a wrapped id 0 that may already name another base.
TEST(CommitBuilderTest, NoNewBaseIsTakenPastTheLastBaseId) {
  auto session = Session::make_default();
  auto v1 = insert_batches("memory:///last_base_src", nullptr, {mixed_batch(0, 4)}, {}, session);
  ASSERT_TRUE(v1.has_value()) << v1.error().to_string();
  CommitBuilder add_base{std::shared_ptr<const Dataset>(*v1)};
  add_base.session = session;
  // One entry leaves its id at 0, the other takes the largest 32-bit value on purpose, which
  // leaves no number above the highest one in use.
  auto v2 = std::move(add_base).execute(table::Transaction::create(
      1, table::op::UpdateBases{
             {{0, "near", false, "memory:///near"}, {UINT32_MAX, "far", false, "memory:///far"}}}));
  ASSERT_TRUE(v2.has_value()) << v2.error().to_string();
  ASSERT_TRUE((*v2)->manifest().base_paths.contains(UINT32_MAX));
  // The entry given as 0 was stored under id 1, so 0 in such a request means that a number is to
  // be picked.
  ASSERT_TRUE((*v2)->manifest().base_paths.contains(1));

  // Both ways of reaching the source's files through a new base, put into one signature so that
  // the same checks serve for them.
  struct Case {
    std::string name;
    std::function<Result<void>()> make;
  };
  const Case cases[] = {
      {"shallow clone",
       [&]() -> Result<void> {
         CommitBuilder builder("memory:///last_base_clone");
         builder.session = session;
         // TRY hands an error on to the caller of the lambda; the dataset of an unexpected success
         // is dropped, and the empty result then makes the check fail.
         TRY(std::move(builder).execute(table::Transaction::create(
             0, table::op::Clone{true, "src", 2, "memory:///last_base_src", std::nullopt})));
         return {};
       }},
      {"branch",
       [&]() -> Result<void> {
         Branches branches((*v2)->store(), (*v2)->current_branch_location());
         return branches.create("exp", **v2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken again for each case, so that the comparison is about this attempt alone.
    const auto before = testing::list_objects(*(*v2)->store());
    auto made = c.make();
    expect_failure(made, TorvoErrorKind::kInvalidInput,
                   "No base path id is left for a new base path: the largest in use is "
                   "4294967295");
    EXPECT_EQ(testing::list_objects(*(*v2)->store()), before);
  }
  // The clone's address is tried as well, since a half-made table there would open.
  OpenOptions opts;
  opts.session = session;
  EXPECT_FALSE(Dataset::open("memory:///last_base_clone", opts).has_value());
}

// The source lies on a branch, in a directory below the main table. Its manifest names the branch
// and its own transaction file, and both would mislead a copy standing at the root of its own
// location. The test checks that they are cleared, then uses the copy as an ordinary table.
TEST(CommitBuilderTest, DeepCloneOfABranchVersionIsATableOfItsOwn) {
  auto session = Session::make_default();
  auto v1 = insert_batches("memory:///branch_src", nullptr, {mixed_batch(0, 4)}, {}, session);
  ASSERT_TRUE(v1.has_value());
  Branches branches((*v1)->store(), (*v1)->current_branch_location());
  ASSERT_TRUE(branches.create("exp", **v1).has_value());
  auto on_branch = (*v1)->checkout(std::nullopt, "exp");
  ASSERT_TRUE(on_branch.has_value()) << on_branch.error().to_string();
  auto source = insert_batches("", *on_branch, {mixed_batch(4, 2)}, append_params());
  ASSERT_TRUE(source.has_value()) << source.error().to_string();
  ASSERT_EQ((*source)->manifest().branch, std::optional<std::string>("exp"));
  // Kept as a variable because the branch continues the numbering of the main table; the copy
  // starts at the same number.
  const uint64_t cloned_at = (*source)->version();

  CommitBuilder builder("memory:///branch_deep_clone");
  builder.session = session;
  // The address of a branch is the table's own followed by "/tree/" and the branch name.
  auto clone = std::move(builder).execute(table::Transaction::create(
      0, table::op::Clone{false, std::nullopt, cloned_at, "memory:///branch_src/tree/exp",
                          std::nullopt}));
  ASSERT_TRUE(clone.has_value()) << clone.error().to_string();
  // The copy lives at the root of its own location, so it names no branch, and no transaction
  // file of the source, which it does not hold.
  EXPECT_FALSE((*clone)->manifest().branch.has_value());
  EXPECT_FALSE((*clone)->manifest().transaction_file.has_value());
  EXPECT_EQ((*clone)->manifest().fragments->size(), 2u);
  // It takes commits and goes back to its own versions like any table (the data files are
  // the caller's to copy).
  auto next = insert_batches("", *clone, {mixed_batch(6, 1)}, append_params());
  ASSERT_TRUE(next.has_value()) << next.error().to_string();
  // The first commit continues from the number taken over from the source.
  EXPECT_EQ((*next)->version(), cloned_at + 1);
  // Going back needs the manifest found in the copy's own directory; a leftover branch name could
  // lead the search elsewhere.
  auto back = (*next)->checkout_version(cloned_at);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ((*back)->manifest().fragments->size(), 2u);
  auto cleaned = cleanup_old_versions(**next, CleanupOptions{});
  EXPECT_TRUE(cleaned.has_value()) << cleaned.error().to_string();
}

TEST(CommitBuilderTest, ACommittedHandleKeepsItsFileReaderOptions) {
  auto session = Session::make_default();
  auto v1 = insert_batches("memory:///reader_options", nullptr, {mixed_batch(0, 4)}, {}, session);
  ASSERT_TRUE(v1.has_value());
  file::FileReaderOptions reading;
  // Two settings are changed so that they can be recognised in the handle that the commit returns.
  reading.validate_on_decode = true;
  reading.read_chunk_size = 4096;
  OpenOptions opts;
  opts.session = session;
  opts.reader_options = reading;
  auto opened = Dataset::open("memory:///reader_options", opts);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  // Ordinary and detached commits reach their result by different functions, so both are tried.
  // `opened` stays at version 1 and serves for both rounds.
  for (bool detached : {false, true}) {
    SCOPED_TRACE(detached);
    CommitBuilder builder{std::shared_ptr<const Dataset>(*opened)};
    builder.detached = detached;
    auto txn = insert_transaction(append_params(), opened->get(), (*opened)->manifest().schema, {});
    auto committed = std::move(builder).execute(*txn);
    ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
    // The options belong to the handle and not to the stored table, so they survive only if the
    // commit passes them on to the new handle.
    auto kept = (*committed)->files().reader_options;
    ASSERT_TRUE(kept.has_value());
    EXPECT_TRUE(kept->validate_on_decode);
    EXPECT_EQ(kept->read_chunk_size, 4096u);
  }
}

// Passes every call on; a listing ends, after its first `kept` objects, with an error the
// store's own listing does not retry.
class FailingListings final : public io::ClientStore {
 public:
  FailingListings(std::shared_ptr<io::ClientStore> inner, size_t kept)
      : inner_(std::move(inner)), kept_(kept) {}
  std::string debug_string() const override { return "FailingListings"; }
  io::ClientResult<io::PutResult> put_opts(const io::ObjectPath& p, io::PutPayload d,
                                           const io::PutOptions& o) override {
    return inner_->put_opts(p, std::move(d), o);
  }
  io::ClientResult<std::unique_ptr<io::MultipartUpload>> put_multipart_opts(
      const io::ObjectPath& p, const io::PutOptions& o) override {
    return inner_->put_multipart_opts(p, o);
  }
  io::ClientResult<io::GetResult> get_opts(const io::ObjectPath& p,
                                           const io::GetOptions& o) override {
    return inner_->get_opts(p, o);
  }
  io::ClientResult<void> delete_object(const io::ObjectPath& p) override {
    return inner_->delete_object(p);
  }
  io::MetaStream list(const std::optional<io::ObjectPath>& p) override {
    // The returned stream outlives this call, so both the listing and the counter are held by
    // shared pointers that the lambda keeps.
    auto listing = std::make_shared<io::MetaStream>(inner_->list(p));
    auto left = std::make_shared<size_t>(kept_);
    return io::MetaStream([listing, left]() -> std::optional<io::ClientResult<io::ObjectMeta>> {
      // With `kept` at 1, the first call takes the counter from 1 to 0 and returns an object, the
      // second finds 0 and returns the error, and the third finds SIZE_MAX and ends the stream.
      // SIZE_MAX marks that the error was given; without it the error would repeat on each call
      // and a reader that goes on would never finish.
      if (*left == 0) {
        *left = SIZE_MAX;
        return io::ClientResult<io::ObjectMeta>(
            std::unexpected(io::ClientError::not_supported("listing cut")));
      }
      if (*left == SIZE_MAX) return std::nullopt;
      --*left;
      return listing->next();
    });
  }
  io::ClientResult<io::ListResult> list_with_delimiter(
      const std::optional<io::ObjectPath>& p) override {
    return inner_->list_with_delimiter(p);
  }
  io::ClientResult<void> copy(const io::ObjectPath& a, const io::ObjectPath& b) override {
    return inner_->copy(a, b);
  }
  io::ClientResult<void> copy_if_not_exists(const io::ObjectPath& a,
                                            const io::ObjectPath& b) override {
    return inner_->copy_if_not_exists(a, b);
  }

 private:
  // Shared with the store that was wrapped, so objects put there before the wrapping are still
  // found.
  std::shared_ptr<io::ClientStore> inner_;
  size_t kept_;
};

// The stream of a table's versions: as listed, or newest first, collected and sorted unless a
// lexically listing store hands V2 names out first; a failed listing is a collected stream's
// only item.
TEST(VersionListingTest, NewestFirstStreamsV2NamesAndSortsTheRest) {
  using table::ManifestNamingScheme;
  // A version together with the naming scheme its file name follows, since one directory may hold
  // both kinds.
  struct Version {
    ManifestNamingScheme scheme;
    uint64_t version;
  };
  auto store_of = [](const std::vector<Version>& versions, bool lexical) {
    auto store = io::ObjectStore::memory();
    // The flag only declares whether listings come in lexical order, and it is what the stream
    // goes by when it decides to pass V2 names on unsorted.
    store->list_is_lexically_ordered = lexical;
    // One byte serves as the content of every object: the listing works from the names, so no real
    // manifest is needed.
    const uint8_t byte = 0;
    for (const auto& v : versions) {
      auto put =
          store->put(table::manifest_path(v.scheme, io::ObjectPath::from_lenient("t"), v.version),
                     std::span(&byte, 1));
      EXPECT_TRUE(put) << put.error().to_string();
    }
    // Not a manifest: never listed.
    EXPECT_TRUE(
        store->put(io::ObjectPath::from_lenient("t/_versions/notes.txt"), std::span(&byte, 1)));
    return store;
  };
  // Runs the stream to its end. A failed item is recorded as a test failure and left out of the
  // numbers.
  auto versions_of = [](const io::ObjectStore& store, bool newest_first) {
    std::vector<uint64_t> out;
    auto stream = stream_manifest_locations(store, io::ObjectPath::from_lenient("t"), newest_first);
    while (auto item = stream.next()) {
      EXPECT_TRUE(*item) << item->error().to_string();
      if (*item) out.push_back((*item)->version);
    }
    return out;
  };
  // The numbers are chosen so that lexical and numeric order differ: "10" sorts before "2" and "2"
  // before "3", so only a comparison by number gives 10, 3, 2.
  const std::vector<Version> v1 = {
      {ManifestNamingScheme::V1, 3}, {ManifestNamingScheme::V1, 10}, {ManifestNamingScheme::V1, 2}};
  // V2 names first in lexical order, then a V1 name: passed on as listed.
  const std::vector<Version> mixed = {
      {ManifestNamingScheme::V2, 1}, {ManifestNamingScheme::V2, 2}, {ManifestNamingScheme::V1, 7}};
  // In the mixed case on a lexical store the first name is a V2 one, so the listing is trusted and
  // version 7, the V1 name, comes last although it is the newest. On an unordered store everything
  // is collected and sorted, and 7 comes first.
  const struct {
    std::string name;
    std::vector<Version> versions;
    bool lexical;
    std::vector<uint64_t> newest_first;
  } cases[] = {
      {"V1 names, lexical store", v1, true, {10, 3, 2}},
      {"V1 names, unordered store", v1, false, {10, 3, 2}},
      {"V2 names first, lexical store", mixed, true, {2, 1, 7}},
      {"V2 names first, unordered store", mixed, false, {7, 2, 1}},
      {"no versions", {}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = store_of(c.versions, c.lexical);
    EXPECT_EQ(versions_of(*store, true), c.newest_first);
    std::vector<uint64_t> listed;
    auto all = table::list_manifest_locations(*store, io::ObjectPath::from_lenient("t"));
    ASSERT_TRUE(all) << all.error().to_string();
    for (const auto& loc : *all) listed.push_back(loc.version);
    // Without newest_first the stream has to give the same order as the plain listing, whatever
    // that is for the store at hand.
    EXPECT_EQ(versions_of(*store, false), listed);
  }
  // A listing that fails after its first object: passed on as listed, the location and then
  // the failure; collected, the failure alone.
  for (bool newest_first : {false, true}) {
    SCOPED_TRACE(fmt::format("newest first {}", newest_first));
    auto store = store_of(v1, false);
    // Wrapped after the objects were put, and set to fail once one object has been handed out.
    store->inner = std::make_shared<FailingListings>(store->inner, 1);
    auto stream =
        stream_manifest_locations(*store, io::ObjectPath::from_lenient("t"), newest_first);
    std::vector<bool> items;  // whether each item is a location
    while (auto item = stream.next()) items.push_back(item->has_value());
    // Sorting needs the whole list, so the newest-first stream cannot hand out the one location it
    // has seen: a partial list might lack the newest version.
    const std::vector<bool> want =
        newest_first ? std::vector<bool>{false} : std::vector<bool>{true, false};
    EXPECT_EQ(items, want);
  }
}

// The table has versions 1 and 2 and one detached version. Each kind of listing must show its own
// and leave out the other's, even though the manifests belong to the same table.
TEST(VersionListingTest, RegularAndDetachedVersionsAreListedApart) {
  auto session = Session::make_default();
  auto v1 = insert_batches("memory:///listing", nullptr, {mixed_batch(0, 4)}, {}, session);
  ASSERT_TRUE(v1.has_value());
  auto v2 = insert_batches("", *v1, {mixed_batch(4, 2)}, append_params());
  ASSERT_TRUE(v2.has_value());
  CommitBuilder builder{std::shared_ptr<const Dataset>(*v2)};
  builder.detached = true;
  auto txn = insert_transaction(append_params(), v2->get(), (*v2)->manifest().schema, {});
  auto detached = std::move(builder).execute(*txn);
  ASSERT_TRUE(detached.has_value()) << detached.error().to_string();
  auto store = (*v2)->store();
  auto newest = list_versions_newest_first(*store, (*v2)->base());
  ASSERT_TRUE(newest.has_value());
  ASSERT_EQ(newest->size(), 2u);
  EXPECT_EQ(newest->at(0).version, 2u);
  EXPECT_EQ(newest->at(1).version, 1u);
  // The detached number is random, so it is compared with what the commit returned.
  auto apart = list_detached_versions(*store, (*v2)->base());
  ASSERT_TRUE(apart.has_value());
  ASSERT_EQ(apart->size(), 1u);
  EXPECT_EQ(apart->at(0).version, (*detached)->version());
  auto infos = version_infos(**v2);
  ASSERT_TRUE(infos.has_value());
  // The order is the reverse of the listing above: version_infos begins with the oldest, so index
  // 1 is version 2.
  ASSERT_EQ(infos->size(), 2u);
  EXPECT_EQ(infos->at(1).version, 2u);
  EXPECT_EQ(infos->at(1).metadata.at("total_fragments"), "2");
  // 4 rows from the creation and 2 from the append; version 1 on its own counts 4.
  EXPECT_EQ(infos->at(1).metadata.at("total_rows"), "6");
  EXPECT_EQ(infos->at(0).metadata.at("total_data_file_rows"), "4");
}

TEST(VersionInfoTest, SummaryCountsOnlyWhatIsRecordedAndOddTimesReadAsTheEpoch) {
  auto data_file = [](std::optional<uint64_t> size) {
    table::DataFile f;
    // An unknown size is stored as 0, so the summary cannot tell an unknown file from an empty one
    // and adds nothing for it.
    f.file_size_bytes = std::make_shared<io::CachedFileSize>(size.value_or(0));
    return f;
  };
  table::Fragment first;
  first.files = {data_file(100), data_file(50)};
  first.physical_rows = 10;
  table::Fragment second;
  second.files = {data_file(std::nullopt)};
  second.physical_rows = 5;
  second.deletion_file.emplace();
  // Of 5 rows, 2 are recorded as deleted, so the fragment contributes 3 live rows.
  second.deletion_file->num_deleted_rows = 2;
  table::Fragment unknown_deletes;  // counts nothing to the rows
  unknown_deletes.physical_rows = 7;
  // A deletion file without a recorded count: how many of the 7 rows are live is unknown, so the
  // fragment adds none. The file itself is still counted.
  unknown_deletes.deletion_file = table::DeletionFile{};
  table::Manifest manifest;
  manifest.version = 7;
  manifest.timestamp_nanos = 86'400'000'000'000ULL + 1;
  manifest.fragments = std::make_shared<const std::vector<table::Fragment>>(
      std::vector<table::Fragment>{first, second, unknown_deletes});
  const VersionInfo info = version_info(manifest);
  EXPECT_EQ(info.version, 7u);
  // The sizes are 100 + 50, with the unknown file adding nothing. Live rows are 10 + (5 - 2) = 13
  // and data file rows 10 + 5 = 15: the first fragment's rows count once although it has two
  // files, and the 7 rows of the third, which has no data file, appear in neither sum.
  const std::map<std::string, std::string> expected = {
      {"total_fragments", "3"},      {"total_data_files", "3"},         {"total_files_size", "150"},
      {"total_deletion_files", "2"}, {"total_deletion_file_rows", "2"}, {"total_rows", "13"},
      {"total_data_file_rows", "15"}};
  for (const auto& [key, value] : expected) EXPECT_EQ(info.metadata.at(key), value) << key;
  // The expected value goes through the same cast, since the clock's tick may be coarser than the
  // nanosecond added to the full day.
  EXPECT_EQ(info.timestamp.time_since_epoch(),
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::nanoseconds(86'400'000'000'001LL)));
  // 2^100 nanoseconds do not fit into 64 bits. Such a stamp reads as time zero and not as a
  // wrapped date.
  manifest.timestamp_nanos = static_cast<unsigned __int128>(1) << 100;
  EXPECT_EQ(version_info(manifest).timestamp.time_since_epoch().count(), 0);
}

TEST(CommitInsertTest, CheckWriteSettlesModeAndRefusesBadData) {
  auto session = Session::make_default();
  auto v1 = insert_batches("memory:///checks", nullptr, {mixed_batch(0, 3)}, {}, session);
  ASSERT_TRUE(v1.has_value());
  // A schema that cannot be converted is recorded as a failure and replaced by an empty one, as
  // the lambda has to return something.
  auto schema_of = [](std::vector<arrow::Field> fields) {
    auto schema = Schema::try_from_arrow(arrow::Schema(std::move(fields)));
    EXPECT_TRUE(schema.has_value()) << schema.error().to_string();
    return schema.value_or(Schema{});
  };
  auto arrow_schema = mixed_schema();
  const auto& a = *arrow_schema;
  // Variations on the table's own four fields. Field 0 is the one that may not be left out; fields
  // 2 and 3 may be missing from an append, whose rows then lack those values.
  Schema reordered = schema_of({a.field(1), a.field(0), a.field(2), a.field(3)});
  Schema lacks_nullable = schema_of({a.field(0), a.field(1)});
  Schema lacks_required = schema_of({a.field(1), a.field(2)});
  Schema extra = schema_of({a.field(0), a.field(1), a.field(2), a.field(3),
                            arrow::Field("more", arrow::DataType::int32(), true)});
  Schema reserved =
      schema_of({a.field(0), arrow::Field("_rowid", arrow::DataType::uint64(), true)});
  // `settled` is the mode expected after check_write, which may change it in the parameters it is
  // given. It is looked at only for cases without an expected error.
  struct Case {
    std::string name;
    WriteMode mode;
    bool to_dataset;
    const Schema* schema;
    std::optional<TorvoErrorKind> error;
    WriteMode settled;
  };
  // Without a table both append and overwrite turn into a creation, and the schema has nothing to
  // match. With one, an append must fit the existing columns in any order, while an overwrite
  // brings its own schema. The reserved column name is refused even there.
  std::vector<Case> cases = {
      {"append to nothing creates", WriteMode::kAppend, false, &reordered, {}, WriteMode::kCreate},
      {"overwrite to nothing creates",
       WriteMode::kOverwrite,
       false,
       &reordered,
       {},
       WriteMode::kCreate},
      {"create over a table", WriteMode::kCreate, true, &reordered,
       TorvoErrorKind::kDatasetAlreadyExists, WriteMode::kCreate},
      {"append reordered", WriteMode::kAppend, true, &reordered, {}, WriteMode::kAppend},
      {"append lacking nullable",
       WriteMode::kAppend,
       true,
       &lacks_nullable,
       {},
       WriteMode::kAppend},
      {"append lacking required", WriteMode::kAppend, true, &lacks_required,
       TorvoErrorKind::kSchemaMismatch, WriteMode::kAppend},
      {"append extra column", WriteMode::kAppend, true, &extra, TorvoErrorKind::kSchemaMismatch,
       WriteMode::kAppend},
      {"overwrite any schema", WriteMode::kOverwrite, true, &extra, {}, WriteMode::kOverwrite},
      {"reserved name", WriteMode::kOverwrite, true, &reserved, TorvoErrorKind::kInvalidInput,
       WriteMode::kOverwrite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InsertParams p;
    p.write.mode = c.mode;
    // Takes `p` by reference, so the settled mode is read from the same object afterwards. A null
    // dataset means that no table exists.
    auto r = check_write(p, c.to_dataset ? v1->get() : nullptr, *c.schema);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), *c.error);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(p.write.mode, c.settled);
    }
  }
}

TEST(CommitInsertTest, NewBasesOnlyWithATableCreation) {
  auto session = Session::make_default();
  InsertParams create;
  // Two of the bases have id 0, which asks for a number; the one in the middle insists on 5.
  create.write.initial_bases = std::vector<table::BasePath>{{0, "a", false, "memory:///bases/a"},
                                                            {5, "b", false, "memory:///bases/b"},
                                                            {0, "c", false, "memory:///bases/c"}};
  auto v1 = insert_batches("memory:///bases/t", nullptr, {mixed_batch(0, 3)}, create, session);
  ASSERT_TRUE(v1.has_value()) << v1.error().to_string();
  std::vector<uint32_t> ids;
  for (const auto& [id, b] : (*v1)->manifest().base_paths) ids.push_back(id);
  // The first unnumbered base gets 1 and the second, "c", gets 2. The explicit 5 is kept, and the
  // numbering does not continue above it.
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 5}));
  EXPECT_EQ((*v1)->manifest().base_paths.at(2).name, std::optional<std::string>("c"));
  InsertParams append = append_params();
  append.write.initial_bases = std::vector<table::BasePath>{{0, "d", false, "memory:///d"}};
  // The same parameter that was accepted at the creation is refused on an append, so a table's
  // bases cannot grow unnoticed with a write.
  auto r = insert_batches("", *v1, {mixed_batch(3, 1)}, append);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find(
                "Cannot register new bases in Append mode. Only CREATE mode can register new "
                "bases."),
            std::string::npos)
      << r.error().to_string();
}

// Target bases named by a write reach its data files, on a creation and on an append.
TEST(CommitInsertTest, TargetBasesPlaceTheDataFiles) {
  auto session = Session::make_default();
  InsertParams create;
  create.write.initial_bases = std::vector<table::BasePath>{{0, "a", false, "memory:///tb/a"}};
  // At the creation the base has no settled id yet, so the write picks it by name. The append
  // below uses id 1, the number that base was given.
  create.write.target_base_names_or_paths = std::vector<std::string>{"a"};
  auto v1 = insert_batches("memory:///tb/t", nullptr, {mixed_batch(0, 3)}, create, session);
  ASSERT_TRUE(v1.has_value()) << v1.error().to_string();
  InsertParams append = append_params();
  append.write.target_bases = std::vector<uint32_t>{1};
  auto v2 = insert_batches("", *v1, {mixed_batch(3, 2)}, append);
  ASSERT_TRUE(v2.has_value()) << v2.error().to_string();
  const auto& fragments = *(*v2)->manifest().fragments;
  ASSERT_EQ(fragments.size(), 2u);
  for (const auto& f : fragments) {
    ASSERT_FALSE(f.files.empty());
    // The first fragment comes from the creation and the second from the append; both must point
    // to the same base.
    for (const auto& file : f.files) EXPECT_EQ(file.base_id, std::optional<uint32_t>(1)) << f.id;
  }
  // Reading the rows back shows that the files really lie where their base id says.
  EXPECT_EQ(ids_of(**v2), (std::vector<int64_t>{0, 1, 2, 3, 4}));
  // Id 9 was never registered. The error has to come instead of a data file that no reader could
  // find.
  append.write.target_bases = std::vector<uint32_t>{9};
  auto unknown = insert_batches("", *v2, {mixed_batch(5, 1)}, append);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().to_string().find("Target base ID 9 not found in available bases"),
            std::string::npos)
      << unknown.error().to_string();
}

// A new table in a store the caller made needs the caller's commit handler too: refused before
// any data file is written into that store.
TEST(CommitInsertTest, ACallerMadeStoreWithoutAHandlerWritesNothing) {
  // The test keeps its own pointer to the client, so that it can look at the contents after the
  // insert has failed.
  auto client = io::InMemoryStore::make();
  InsertParams create;
  create.write.store_params = io::ObjectStoreParams{};
  // The client is passed together with the address it serves; no commit handler is set, and that
  // omission is what the error is about.
  create.write.store_params->object_store =
      std::pair{std::shared_ptr<io::ClientStore>(client), *io::Url::parse("memory:///own")};
  auto out = insert_batches("memory:///own/t", nullptr, {mixed_batch(0, 3)}, create,
                            Session::make_default());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), TorvoErrorKind::kInvalidInput);
  EXPECT_NE(out.error().to_string().find("when creating a dataset with a custom object store the "
                                         "commit_handler must also be specified"),
            std::string::npos)
      << out.error().to_string();
  // A second store over the same client is made only to list it: anything the refused insert had
  // written would be seen here.
  auto store = io::ObjectStore::create(client, *io::Url::parse("memory:///own"), std::nullopt,
                                       nullptr, false, false, 3);
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(testing::list_objects(**store), std::vector<std::string>{});
}

TEST(CommitInsertTest, CleanupAgeTextsReadBackAsWritten) {
  // An age as seconds and nanoseconds with the text it must produce. The same text is then parsed,
  // so both directions are held to one table of values.
  struct Case {
    uint64_t seconds;
    uint32_t nanos;
    std::string text;
  };
  for (const Case& c :
       {Case{14 * 86400, 0, "14days"}, Case{5400, 0, "1h 30m"}, Case{1, 500000000, "1s 500ms"},
        Case{0, 0, "0s"}, Case{400 * 86400, 0, "1year 1month 4days 7h 26m 24s"},
        Case{0, 1001001, "1ms 1us 1ns"}, Case{86400, 0, "1day"}}) {
    EXPECT_EQ(format_cleanup_duration(c.seconds, c.nanos), c.text);
    auto parsed = parse_duration(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    // The parser returns nanoseconds, so 1 s with 500000000 ns has to come back as 1500000000.
    // Years and months survive the round trip because both sides use the same lengths for them.
    EXPECT_EQ(parsed->count(), static_cast<int64_t>(c.seconds) * 1000000000 + c.nanos) << c.text;
  }
  InsertParams p;
  // A negative age is refused while the transaction for a new table is being built, so it never
  // reaches the stored settings.
  p.auto_cleanup->older_than_seconds = -1;
  auto r = insert_transaction(p, nullptr, *Schema::try_from_arrow(*mixed_schema()), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("Source duration value is out of range"), std::string::npos);
}

TEST(FragmentMetadataTest, FillsMissingCountsAndSizesAndPrunesOnlyWhenAsked) {
  auto t = testing::memory_table();
  ASSERT_TRUE(t.append({mixed_batch(0, 4)}).has_value());
  ASSERT_TRUE(t.append({mixed_batch(4, 3)}).has_value());
  // Removes all three rows of the second fragment. The fragment is still listed afterwards, which
  // gives the pruning below something to drop.
  ASSERT_TRUE(t.delete_rows(1, {0, 1, 2}).has_value());
  auto ds = t.open();
  ASSERT_TRUE(ds.has_value());
  // Strip what an old writer would not have recorded.
  std::vector<table::Fragment> stripped;
  for (auto f : *(*ds)->manifest().fragments) {
    f.physical_rows.reset();
    if (f.deletion_file) f.deletion_file->num_deleted_rows.reset();
    // A file's size sits in a shared object. A new one is assigned instead of clearing the old
    // one, which would also clear it in the dataset's own manifest and spoil the comparison below.
    for (auto& file : f.files) file.file_size_bytes = std::make_shared<io::CachedFileSize>();
    stripped.push_back(std::move(f));
  }
  for (bool prune : {false, true}) {
    table::Manifest m = (*ds)->manifest();
    m.fragments = std::make_shared<const std::vector<table::Fragment>>(stripped);
    ASSERT_TRUE(complete_fragment_metadata(**ds, m, false, prune).has_value());
    // Without pruning the fragment that has lost all its rows stays; with it only the first one is
    // left.
    ASSERT_EQ(m.fragments->size(), prune ? 1u : 2u);
    const auto& first = (*m.fragments)[0];
    EXPECT_EQ(first.physical_rows, std::optional<uint64_t>(4));
    EXPECT_GT(first.files[0].file_size(), 0u);
    // The size found again must be the one originally recorded.
    EXPECT_EQ(first.files[0].file_size(), (*ds)->manifest().fragments->at(0).files[0].file_size());
    if (!prune) {
      // The count is gone from the entry, so it has to come from the deletion file itself: three
      // rows.
      EXPECT_EQ((*m.fragments)[1].deletion_file->num_deleted_rows, std::optional<uint64_t>(3));
    }
  }
  // A data file of zero bytes is refused by name.
  auto zero = stripped;
  zero[0].files[0].path = "empty.torvo";
  // Copied fragments share their size object, which the runs above may have filled in by now. A
  // new one makes the size unknown again, so that it has to be looked up.
  zero[0].files[0].file_size_bytes = std::make_shared<io::CachedFileSize>();
  ASSERT_TRUE(t.store->put(t.base.child("data").child("empty.torvo"), {}).has_value());
  // The row count is supplied, so that nothing needs to be read from inside the empty file before
  // its size is noticed.
  zero[0].physical_rows = 4;
  table::Manifest m = (*ds)->manifest();
  m.fragments = std::make_shared<const std::vector<table::Fragment>>(zero);
  auto r = complete_fragment_metadata(**ds, m, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("File empty.torvo has size 0"), std::string::npos)
      << r.error().to_string();
}

TEST(TransactionTextTest, RecordsPrintFieldByField) {
  namespace op = table::op;
  // The uuid is given, since a generated one would make the text differ from run to run.
  auto restore = table::Transaction::create(3, op::Restore{4}, "u-1");
  EXPECT_EQ(transaction_text(restore),
            "Transaction { read_version: 3, uuid: \"u-1\", operation: Restore { version: 4 }, "
            "tag: None, transaction_properties: None }");
  // The second argument selects the indented form: each field on a line of its own, with a comma
  // after the last one too.
  EXPECT_EQ(transaction_text(restore, true),
            "Transaction {\n    read_version: 3,\n    uuid: \"u-1\",\n    operation: Restore {\n"
            "        version: 4,\n    },\n    tag: None,\n    transaction_properties: None,\n}");
  // Properties that are present but empty print as `Some({})`, unlike the absent ones above, which
  // print as `None`.
  auto with_props = table::Transaction::create(0, op::ReserveFragments{2}, "u", std::nullopt,
                                               table::TransactionProperties{});
  EXPECT_NE(transaction_text(with_props).find("transaction_properties: Some({})"),
            std::string::npos);
  op::Update update;
  // Checked before and after the mode is set, since an unset mode and a set one print differently.
  EXPECT_NE(operation_text(update).find("update_mode: None"), std::string::npos);
  update.update_mode = table::UpdateMode::kRewriteRows;
  EXPECT_NE(operation_text(update).find("update_mode: Some(RewriteRows)"), std::string::npos);
  table::Fragment f;
  f.id = 7;
  f.physical_rows = 10;
  // Nested records and lists print in the same style, and the quotes around the predicate belong
  // to the text.
  EXPECT_EQ(operation_text(op::Delete{{f}, {1, 2}, "x > 1"}),
            "Delete { updated_fragments: [Fragment { id: 7, files: [], deletion_file: None, "
            "row_id_meta: None, physical_rows: Some(10), last_updated_at_version_meta: None, "
            "created_at_version_meta: None }], deleted_fragment_ids: [1, 2], predicate: \"x > "
            "1\" }");
}

TEST(RowIdOrderTest, PairsFollowTheFragmentList) {
  // Each call makes a separate sequence holding the one id `start`, so seq(2) covers 2 and nothing
  // else.
  auto seq = [](uint64_t start) {
    return std::make_shared<const table::RowIdSequence>(
        table::RowIdSequence::from_range(start, start + 1));
  };
  auto fragments_of = [](std::vector<uint64_t> ids) {
    std::vector<table::Fragment> out;
    for (uint64_t id : ids) {
      table::Fragment f;
      f.id = id;
      out.push_back(std::move(f));
    }
    return out;
  };
  auto a = seq(0), b = seq(1), c = seq(2), d = seq(3);
  // Given in an order that matches neither the fragment list nor the ids, with fragment 7
  // appearing twice.
  std::vector<RowIdSequencePair> pairs = {{9, c}, {7, a}, {3, b}, {7, d}};
  ASSERT_TRUE(sort_row_id_sequences_by_fragment(pairs, fragments_of({7, 3, 9})).has_value());
  // The fragment list is 7, 3, 9, and its order counts, not the size of the ids. The two entries
  // for fragment 7 keep the order they came in, a before d. The sequences are compared by pointer,
  // so the very same objects must come back.
  std::vector<RowIdSequencePair> expected = {{7, a}, {7, d}, {3, b}, {9, c}};
  EXPECT_EQ(pairs, expected);
  // Long lists sort by position too.
  std::vector<uint64_t> ids;
  std::vector<RowIdSequencePair> many;
  // 37 and 100 have no common factor, so the formula yields each number from 0 to 99 exactly once,
  // in the scattered order 0, 37, 74, 11 and so on.
  for (uint64_t i = 0; i < 100; ++i) ids.push_back((i * 37) % 100);
  // The pairs are put in backwards, so a sort that did nothing would be noticed.
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) many.emplace_back(*it, a);
  ASSERT_TRUE(sort_row_id_sequences_by_fragment(many, fragments_of(ids)).has_value());
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(many[i].first, ids[i]);
  // Fragment 5 is missing from the list and so has no position to sort by; this is an error and
  // not a place at the end.
  std::vector<RowIdSequencePair> stray = {{1, a}, {5, b}};
  auto r = sort_row_id_sequences_by_fragment(stray, fragments_of({1}));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("Fragment not found"), std::string::npos);
}

}  // namespace
}  // namespace torvo
