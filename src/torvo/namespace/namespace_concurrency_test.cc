// Namespaces shared by threads and by processes: races settle on exactly one winner and lose
// nothing; commits of a table whose versions the namespace manages go through it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "torvo/dataset/cleanup/cleanup.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/namespace/dir/directory_namespace.h"
#include "torvo/namespace/manifest_store.h"
#include "torvo/namespace/test_util.h"
#include "torvo/table/commit_test_util.h"

// Sets threads and child processes against each other on one shared directory namespace, then
// inspects the catalog, the table directories and the staging files that the race leaves behind.
// Thread tests go through race(), which starts its workers on a barrier and counts the successes.
// Process tests spawn this same binary through run_child(), hold the children at a StartGate until
// both have reported, and read the outcome from result files under the shared root. Between these,
// ManagedVersionsTest commits through the namespace with version storage on and off, and two stub
// namespaces, one scripted and one throwing, pin down how the manifest store and the dataset calls
// treat odd answers and exceptions.
extern char** environ;

namespace torvo::ns {
namespace {

using Parts = std::vector<std::string>;
using testing::ipc_bytes;
using testing::rows_batch;
using testing::TempRoot;
namespace fs = std::filesystem;

// Builds a namespace over `root`; `versions` decides whether table versions are kept in the
// catalog or read from the version files. A failed build is recorded with EXPECT, because gtest's
// fatal macros cannot be used in a function that returns a value, and the caller gets null.
std::shared_ptr<DirectoryNamespace> open_ns(const std::string& root, bool versions = false) {
  DirectoryNamespaceOptions options(root);
  options.table_version_storage_enabled = versions;
  auto built = std::move(options).build();
  EXPECT_TRUE(built) << built.error().to_string();
  return built ? *built : nullptr;
}

// Runs `fn(i)` on n threads released together; answers how many returned true.
int race(int n, const std::function<bool(int)>& fn) {
  // The barrier counts exactly n arrivals, one per thread, so no worker enters `fn` before the
  // last one has been started.
  std::barrier start(n);
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    // `i` is captured by value because the loop changes it while earlier threads run. The other
    // captures are references to locals, which stay alive until the joins below.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // `fn` runs on several threads at once, so a callback may share only state that stands
      // concurrent use, or write to an element of its own.
      if (fn(i)) ++wins;
    });
  }
  // Joining first makes the count final and keeps the barrier and `fn` alive for as long as a
  // worker can touch them.
  for (auto& t : threads) t.join();
  return wins.load();
}

// Writes a small text file in place of a manifest and returns its path for use as manifest_path.
// The content is no real manifest, so the tests that use it check names, listings and existence
// and do not read the table at that version.
std::string stage(const fs::path& table_dir, const std::string& name) {
  fs::create_directories(table_dir / "_versions");
  const fs::path p = table_dir / "_versions" / name;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is handed out.
  std::ofstream(p) << "staged " << name;
  return p.string();
}

TEST(NamespaceThreadsTest, RacingCreatesOfOneIdHaveOneWinner) {
  TempRoot root;
  auto ns = open_ns(root.str());
  ASSERT_TRUE(ns->create_namespace({{.id = Parts{"lab"}}}));
  const auto data = ipc_bytes({rows_batch(0, 3)});
  // One id sits at the root and one inside a namespace, so that both forms of id go through the
  // same race.
  for (const Parts& id : {Parts{"t"}, Parts{"lab", "t"}}) {
    SCOPED_TRACE(id_list_text(id));
    const int wins = race(4, [&](int) { return bool(ns->create_table({{.id = id}}, data)); });
    EXPECT_EQ(wins, 1);
    ListTablesRequest list;
    // The parent of an id is all its parts but the last: {"t"} gives the empty root id, {"lab",
    // "t"} gives {"lab"}.
    list.namespace_id = Parts(id.begin(), id.end() - 1);
    EXPECT_EQ(ns->list_tables(list)->tables, Parts{"t"});
    // The catalog rows are counted as well as the listing, so a second row for the same id would
    // show up even where the listing gives the name once.
    auto rows = ns->catalog()->count("object_id = '" + join_object_id(id) + "'");
    EXPECT_EQ(*rows, 1u);
  }
  // Racing namespace creations and declarations settle the same way.
  EXPECT_EQ(race(4, [&](int) { return bool(ns->create_namespace({{.id = Parts{"x"}}})); }), 1);
  // A declaration writes no data, so here the id itself is all that the four threads compete for.
  EXPECT_EQ(race(4,
                 [&](int) {
                   DeclareTableRequest d;
                   d.id = Parts{"lab", "declared"};
                   return bool(ns->declare_table(d));
                 }),
            1);
}

TEST(NamespaceThreadsTest, RacingVersionCreatesKeepTheLosersStagingFiles) {
  TempRoot root;
  auto ns = open_ns(root.str(), true);
  ASSERT_TRUE(ns->create_table({{.id = Parts{"t"}}}, ipc_bytes({rows_batch(0, 1)})));
  const fs::path dir = root.path() / "t.torvo";
  std::vector<std::string> staged;
  // Four different files, 9.manifest-0 to 9.manifest-3, all stand for version 9. That makes it
  // possible to tell afterwards whose file was taken.
  for (int i = 0; i < 4; ++i) staged.push_back(stage(dir, "9.manifest-" + std::to_string(i)));
  std::vector<bool> won(4);
  const int wins = race(4, [&](int i) {
    CreateTableVersionRequest r;
    r.id = Parts{"t"};
    r.version = 9;
    r.manifest_path = staged[static_cast<size_t>(i)];
    won[static_cast<size_t>(i)] = bool(ns->create_table_version(r));
    return bool(won[static_cast<size_t>(i)]);
  });
  EXPECT_EQ(wins, 1);
  // The winner's staging file is gone once its version is recorded, while a loser's file must
  // survive so that its owner can still use it or remove it.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(fs::exists(staged[i]), !won[i]) << i;
  ListTableVersionsRequest lv;
  lv.id = Parts{"t"};
  // Version 9 is the single entry. The version that create_table wrote is not listed, because with
  // version storage on the listing holds what was recorded through create_table_version.
  EXPECT_EQ(ns->list_table_versions(lv)->versions.size(), 1u);
}

// Here no thread competes for an id, so all four must succeed. What they do share is the catalog,
// where a drop that collides with another has to be carried through and not reported as a failure.
TEST(NamespaceThreadsTest, DeletesOfDistinctIdsBothLand) {
  TempRoot root;
  auto ns = open_ns(root.str());
  const auto data = ipc_bytes({rows_batch(0, 1)});
  for (const char* t : {"a", "b", "c", "d"}) ASSERT_TRUE(ns->create_table({{.id = Parts{t}}}, data));
  const Parts names = {"a", "b", "c", "d"};
  EXPECT_EQ(race(4,
                 [&](int i) {
                   DropTableRequest d;
                   d.id = Parts{names[static_cast<size_t>(i)]};
                   auto r = ns->drop_table(d);
                   EXPECT_TRUE(r) << r.error().to_string();
                   return bool(r);
                 }),
            4);
  EXPECT_TRUE(ns->list_tables({.namespace_id = Parts{}})->tables.empty());
  // An empty listing is not enough: a drop whose catalog change was lost to a concurrent one would
  // leave its row behind, and this count would find it.
  EXPECT_EQ(*ns->catalog()->count("object_type = 'table'"), 0u);
}

TEST(NamespaceThreadsTest, ConcurrentOpensOfAnEmptyRootMakeOneCatalog) {
  TempRoot root;
  std::vector<std::shared_ptr<DirectoryNamespace>> opened(4);
  EXPECT_EQ(race(4,
                 [&](int i) {
                   // The vector has its full size before the threads start and each one assigns to
                   // its own element, so no lock is needed.
                   opened[static_cast<size_t>(i)] = open_ns(root.str());
                   return opened[static_cast<size_t>(i)] != nullptr;
                 }),
            4);
  // Nothing has been written through the handles yet, so the catalog may hold just its first
  // version. Each file name adds 0 or 1, and a second manifest would mean that two openers had
  // both created or changed the catalog.
  size_t manifests = 0;
  for (const auto& e : fs::directory_iterator(root.path() / "__manifest" / "_versions")) {
    manifests += e.path().filename().string().ends_with(".manifest");
  }
  EXPECT_EQ(manifests, 1u);
  // A row written through one is seen by the others.
  ASSERT_TRUE(opened[0]->create_namespace({{.id = Parts{"shared"}}}));
  // The other three handles were opened before this row existed, so they must look at the
  // catalog's newer version and not answer from the state they opened with.
  for (const auto& ns : opened) EXPECT_TRUE(ns->namespace_exists({{.id = Parts{"shared"}}}));
}

// ---------------------------------------------------------------------------------------------

class ManagedVersionsTest : public ::testing::TestWithParam<bool> {};

// The parameter switches version storage in the catalog on or off, and the commits must come out
// the same either way. The table starts at version 1 with 3 rows; the two rounds append 2 rows
// each and reach versions 2 and 3, which makes 3 + 2 + 2 = 7 rows.
TEST_P(ManagedVersionsTest, CommitsGoThroughTheNamespace) {
  TempRoot root;
  auto ns = open_ns(root.str(), GetParam());
  auto created = ns->create_table({{.id = Parts{"t"}}}, ipc_bytes({rows_batch(0, 3)}));
  ASSERT_TRUE(created) << created.error().to_string();
  WriteParams params;
  params.mode = WriteMode::kAppend;
  for (int64_t round = 0; round < 2; ++round) {
    OpenOptions options;
    options.session = ns->session();
    // The table is opened afresh in each round, so the version it reports shows that the namespace
    // already knows the previous round's commit.
    auto ds = open_managed_table(ns, Parts{"t"}, options);
    ASSERT_TRUE(ds) << ds.error().to_string();
    EXPECT_EQ((*ds)->version(), static_cast<uint64_t>(1 + round));
    // Round 0 writes the batch that begins at 3 and round 1 the one that begins at 5, so the
    // appended rows follow on from the first three.
    auto reader = std::make_unique<arrow::VectorRecordBatchReader>(
        testing::rows_schema(), std::vector<arrow::RecordBatch>{rows_batch(3 + 2 * round, 2)});
    auto appended = InsertBuilder(*ds).with_params(params).insert_reader(std::move(reader));
    ASSERT_TRUE(appended) << appended.error().to_string();
    EXPECT_EQ((*appended)->version(), static_cast<uint64_t>(2 + round));
  }
  // Opened by location and without the namespace, to show that the commits also left a table that
  // can be read directly from storage.
  auto reopened = Dataset::open(*created->location);
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->version(), 3u);
  EXPECT_EQ(*(*reopened)->count_rows(), 7u);
  ListTableVersionsRequest lv;
  lv.id = Parts{"t"};
  auto listed = ns->list_table_versions(lv);
  ASSERT_TRUE(listed);
  std::vector<int64_t> versions;
  for (const auto& v : listed->versions) versions.push_back(v.version);
  // The first version was written by create_table, not committed through the namespace.
  const std::vector<int64_t> expected =
      GetParam() ? std::vector<int64_t>{2, 3} : std::vector<int64_t>{1, 2, 3};
  EXPECT_EQ(versions, expected);
  // A version that is taken is a conflict the commit loop may retry; nothing else is.
  NamespaceManifestStore store(ns, Parts{"t"});
  auto again = store.commit_manifest({}, 3, *io::ObjectPath::parse("x"), 0, {},
                                      table::ManifestNamingScheme::V2);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().kind(), TorvoErrorKind::kCommitConflict);  // staging outside the table
}

// Writer W holds version 1; before the namespace records its version 2, A commits 2, B commits
// 3 and a prune of B's handle removes 1 and 2, so that the file name of version 2 is free again
// while 3 stands. W's write is never recorded under the newest version: it lands above 3 or is
// refused as retryable, and a fresh reader sees every reported write once.
TEST_P(ManagedVersionsTest, AWriteWhoseNumberAPruneFreedIsNotRecordedBelowTheNewest) {
  TempRoot root;
  auto ns = open_ns(root.str(), GetParam());
  auto created = ns->create_table({{.id = Parts{"t"}}}, ipc_bytes({rows_batch(0, 3)}));
  ASSERT_TRUE(created) << created.error().to_string();
  // Appends `n` rows through the given commit handler. A and B pass null; W passes the handler
  // that sets off the interleaving.
  auto append = [&](std::shared_ptr<Dataset> ds, int64_t first, int64_t n,
                    std::shared_ptr<const table::CommitHandler> handler) {
    WriteParams params;
    params.mode = WriteMode::kAppend;
    // With automatic cleanup off, the explicit prune below is what removes versions, so its count
    // of exactly 2 can be relied on.
    params.skip_auto_cleanup = true;
    params.commit_handler = std::move(handler);
    auto reader = std::make_unique<arrow::VectorRecordBatchReader>(
        testing::rows_schema(), std::vector<arrow::RecordBatch>{rows_batch(first, n)});
    return InsertBuilder(std::move(ds)).with_params(params).insert_reader(std::move(reader));
  };
  // Opens the table through the namespace at its current version on each call. A therefore starts
  // from version 1 and B from the version 2 that A has just committed.
  auto managed = [&] {
    auto ds = open_managed_table(ns, Parts{"t"}, OpenOptions{});
    EXPECT_TRUE(ds) << ds.error().to_string();
    return ds ? *ds : nullptr;
  };
  std::optional<uint64_t> b_version;
  // The ASSERTs in here leave this lambda and not the test. `b_version` is set after both appends,
  // and the test checks it later to learn whether the callback got that far.
  auto between = [&] {
    auto a = append(managed(), 100, 5, nullptr);
    ASSERT_TRUE(a) << a.error().to_string();
    ASSERT_EQ((*a)->version(), 2u);
    auto b = append(managed(), 200, 6, nullptr);
    ASSERT_TRUE(b) << b.error().to_string();
    b_version = (*b)->version();
    CleanupOptions prune;
    // A cutoff one second ahead makes versions written a moment ago count as old. Versions 1 and 2
    // then fall to the prune, while 3 stays as the current one.
    prune.cutoff_time = std::chrono::system_clock::now() + std::chrono::seconds(1);
    auto pruned = cleanup_old_versions(**b, prune);
    ASSERT_TRUE(pruned) << pruned.error().to_string();
    EXPECT_EQ(pruned->removed_versions, 2u);
  };
  // Carries `between` into W's commit, so that W has prepared its write against version 1 by the
  // time A, B and the prune change the table.
  auto handler = std::make_shared<table::testing::BeforeFirstCommit>(
      std::make_shared<NamespaceCommitHandler>(ns, Parts{"t"}), between);
  OpenOptions options;
  options.commit_handler = handler;
  auto writer = Dataset::open(*created->location, options);
  ASSERT_TRUE(writer) << writer.error().to_string();
  ASSERT_EQ((*writer)->version(), 1u);
  auto written = append(*writer, 300, 7, handler);
  // Comes before any look at W's result: unless B really reached version 3, the number W wanted
  // was not freed and the outcome would prove nothing.
  ASSERT_EQ(b_version, std::optional<uint64_t>(3));
  // Both outcomes are allowed. A success has to land above 3, and a refusal has to be of the
  // retryable kind so that the caller knows it may try again.
  if (written) {
    EXPECT_GT((*written)->version(), 3u);
  } else {
    EXPECT_EQ(written.error().kind(), TorvoErrorKind::kRetryableCommitConflict)
        << written.error().to_string();
  }
  auto fresh = Dataset::open(*created->location);
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  EXPECT_EQ((*fresh)->version(), written ? (*written)->version() : 3u);
  // The table holds 3 + 5 + 6 = 14 rows without W and 14 + 7 = 21 with it. Any other sum means
  // that a reported write was lost or counted twice.
  EXPECT_EQ(*(*fresh)->count_rows(), written ? 21u : 14u);
}

INSTANTIATE_TEST_SUITE_P(CatalogOrFiles, ManagedVersionsTest, ::testing::Bool());

// The store asks the namespace for one version, newest first, and takes the first answer it
// gets; a recorded version comes back under the naming scheme the commit asked for; the
// conditional puts are refused without a call.
TEST(NamespaceManifestStoreTest, AnswersOfAScriptedNamespace) {
  // Answers from two preset fields and notes what it was asked. The recording fields are mutable
  // because the Namespace methods it overrides are const.
  class Scripted final : public Namespace {
   public:
    std::string id_string() const override { return "Scripted"; }
    Result<ListTableVersionsResponse> list_table_versions(
        ListTableVersionsRequest r) const override {
      ++calls;
      asked_limit = r.limit;
      asked_descending = r.descending;
      // Returns the whole preset list and ignores the limit, which lets the test see what the
      // store does with more entries than it asked for.
      return ListTableVersionsResponse{listed, std::nullopt};
    }
    Result<CreateTableVersionResponse> create_table_version(
        CreateTableVersionRequest r) const override {
      ++calls;
      sent_scheme = r.naming_scheme;
      // While `created` is unset the call succeeds with a response that holds no version, a case
      // the store has to turn into an error of its own.
      return CreateTableVersionResponse{created};
    }
    std::vector<TableVersion> listed;
    std::optional<TableVersion> created;
    mutable int calls = 0;
    mutable std::optional<int32_t> asked_limit;
    mutable std::optional<bool> asked_descending;
    mutable std::optional<std::string> sent_scheme;
  };
  auto ns = std::make_shared<Scripted>();
  NamespaceManifestStore store(ns, Parts{"t"});

  // A table without recorded versions is a success with no value, not an error.
  auto none = store.get_latest_version("memory:///t");
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(ns->asked_limit, std::optional<int32_t>(1));
  EXPECT_EQ(ns->asked_descending, std::optional<bool>(true));
  // Two entries come back although one was asked for. The store takes the first, 9, and so relies
  // on the namespace to honour the descending order.
  ns->listed = {{.version = 9, .manifest_path = "t/_versions/9.manifest"},
                {.version = 4, .manifest_path = "t/_versions/4.manifest"}};
  auto newest = store.get_latest_version("memory:///t");
  ASSERT_TRUE(newest && newest->has_value());
  EXPECT_EQ((*newest)->first, 9u);
  EXPECT_EQ((*newest)->second, "t/_versions/9.manifest");

  const auto staging = *io::ObjectPath::parse("t/_versions/staged");
  auto missing = store.commit_manifest({}, 5, staging, 10, {}, table::ManifestNamingScheme::V2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), TorvoErrorKind::kInternal);
  EXPECT_THAT(missing.error().to_string(),
              ::testing::HasSubstr("create_table_version response missing version info"));
  // No manifest_size is given here, so the recorded size expected below is the 10 passed in with
  // the staged manifest.
  ns->created = TableVersion{.version = 5, .manifest_path = "t/_versions/5.manifest"};
  auto recorded = store.commit_manifest({}, 5, staging, 10, {}, table::ManifestNamingScheme::V2);
  ASSERT_TRUE(recorded) << recorded.error().to_string();
  EXPECT_EQ(ns->sent_scheme, std::optional<std::string>("V2"));
  EXPECT_EQ(recorded->naming_scheme, table::ManifestNamingScheme::V2);
  EXPECT_EQ(recorded->size, std::optional<uint64_t>(10));
  // A size reported below zero is no file's: the staged size stands.
  ns->created = TableVersion{.version = 5, .manifest_path = "t/_versions/5.manifest",
                             .manifest_size = -1};
  auto negative = store.commit_manifest({}, 5, staging, 10, {}, table::ManifestNamingScheme::V2);
  ASSERT_TRUE(negative) << negative.error().to_string();
  EXPECT_EQ(negative->size, std::optional<uint64_t>(10));

  // The count is saved here and compared after the refusals, which shows that they were decided
  // inside the store.
  const int calls = ns->calls;
  auto refused = store.put_if_exists("memory:///t", 5, "t/_versions/5.manifest", 10, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kNotSupported);
  EXPECT_EQ(ns->calls, calls);
  // A version past the namespace's signed count is none it holds (looked up) or can record
  // (committed), never sent as a negative number.
  for (const uint64_t v : {uint64_t{1} << 63, UINT64_MAX}) {
    auto looked_up = store.get("memory:///t", v);
    ASSERT_FALSE(looked_up);
    EXPECT_EQ(looked_up.error().kind(), TorvoErrorKind::kNotFound);
    auto past = store.commit_manifest({}, v, staging, 10, {}, table::ManifestNamingScheme::V2);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().kind(), TorvoErrorKind::kInvalidInput);
  }
  EXPECT_EQ(ns->calls, calls);
}

// A namespace the caller supplies that throws from the call that reaches it fails the opening,
// look-up or commit that asked, with a Namespace error carrying the exception's text; the table
// is as before, and the same namespace serves the call once it stops throwing.
TEST(ManagedVersionsThrowTest, AThrowingNamespaceFailsOnlyItsCall) {
  // Forwards four calls to a working namespace and throws from the one named in `throw_in`. The
  // throw comes before the forwarding, so a failed call has changed nothing in the inner
  // namespace.
  class Throwing final : public Namespace {
   public:
    explicit Throwing(std::shared_ptr<const Namespace> inner) : inner_(std::move(inner)) {}
    std::string id_string() const override { return "Throwing"; }
    Result<DescribeTableResponse> describe_table(DescribeTableRequest r) const override {
      maybe_throw("describe_table");
      return inner_->describe_table(std::move(r));
    }
    Result<ListTableVersionsResponse> list_table_versions(
        ListTableVersionsRequest r) const override {
      maybe_throw("list_table_versions");
      return inner_->list_table_versions(std::move(r));
    }
    Result<CreateTableVersionResponse> create_table_version(
        CreateTableVersionRequest r) const override {
      maybe_throw("create_table_version");
      return inner_->create_table_version(std::move(r));
    }
    Result<DescribeTableVersionResponse> describe_table_version(
        DescribeTableVersionRequest r) const override {
      maybe_throw("describe_table_version");
      return inner_->describe_table_version(std::move(r));
    }
    void maybe_throw(const std::string& call) const {
      if (call != throw_in) return;
      if (std_exception) throw std::runtime_error("namespace gone");
      // Throws a plain std::string, which is not derived from std::exception. The caller can get
      // no text out of it and has to fall back to "unknown exception".
      throw call;
    }
    std::string throw_in;
    bool std_exception = true;

   private:
    std::shared_ptr<const Namespace> inner_;
  };
  using Call =
      std::function<Result<uint64_t>(const std::shared_ptr<const Namespace>&, const OpenOptions&)>;
  const Call open = [](const std::shared_ptr<const Namespace>& ns,
                       const OpenOptions& options) -> Result<uint64_t> {
    TRY_ASSIGN(auto ds, open_managed_table(ns, Parts{"t"}, options));
    return ds->version();
  };
  // These open while the namespace answers, then ask it again.
  auto armed_after_open = [](std::function<Result<uint64_t>(const std::shared_ptr<Dataset>&)> f) {
    // `f` is copied into the returned lambda, because that lambda outlives this call.
    return [f](const std::shared_ptr<const Namespace>& ns,
               const OpenOptions& options) -> Result<uint64_t> {
      // The cast away from const is valid since the test creates the Throwing object as non-const.
      // The dynamic_cast result is used unchecked, so these calls work with a Throwing namespace
      // alone.
      auto* t = const_cast<Throwing*>(dynamic_cast<const Throwing*>(ns.get()));
      std::string armed = std::exchange(t->throw_in, "");
      TRY_ASSIGN(auto ds, open_managed_table(ns, Parts{"t"}, options));
      t->throw_in = armed;
      return f(ds);
    };
  };
  const Call append = armed_after_open([](const std::shared_ptr<Dataset>& ds) -> Result<uint64_t> {
    WriteParams params;
    params.mode = WriteMode::kAppend;
    auto reader = std::make_unique<arrow::VectorRecordBatchReader>(
        testing::rows_schema(), std::vector<arrow::RecordBatch>{rows_batch(3, 2)});
    TRY_ASSIGN(auto done, InsertBuilder(ds).with_params(params).insert_reader(std::move(reader)));
    return done->version();
  });
  // Checking out a version by its number is what leads to describe_table_version.
  const Call version = armed_after_open([](const std::shared_ptr<Dataset>& ds) -> Result<uint64_t> {
    TRY_ASSIGN(auto done, ds->checkout_version(2));
    return done->version();
  });
  struct Case {
    std::string throw_in;
    Call call;
    uint64_t version;  // the answer once the namespace answers
  };
  // Pairs the call that throws with an operation that reaches it. Opening and checking out answer
  // 2, the version at that point; the append answers 3, as the failed attempt must not have used
  // up a number.
  const Case cases[] = {
      {"describe_table", open, 2},
      {"list_table_versions", open, 2},
      {"describe_table_version", version, 2},
      {"create_table_version", append, 3},
  };
  for (const auto& c : cases) {
    for (bool std_exception : {true, false}) {
      SCOPED_TRACE(c.throw_in + (std_exception ? " std" : " other"));
      TempRoot root;
      auto dir = open_ns(root.str());
      auto created = dir->create_table({{.id = Parts{"t"}}}, ipc_bytes({rows_batch(0, 3)}));
      ASSERT_TRUE(created) << created.error().to_string();
      auto ns = std::make_shared<Throwing>(dir);
      OpenOptions options;
      options.session = dir->session();
      // Version 2 through the namespace, so that it records a version of its own.
      ASSERT_TRUE(append(ns, options)) << "first append";
      ns->throw_in = c.throw_in;
      ns->std_exception = std_exception;
      auto called = c.call(ns, options);
      ASSERT_FALSE(called);
      EXPECT_EQ(called.error().kind(), TorvoErrorKind::kNamespace);
      const std::string error = std::string("The namespace threw an exception: ") +
                                (std_exception ? "namespace gone" : "unknown exception");
      EXPECT_NE(called.error().to_string().find(error), std::string::npos)
          << called.error().to_string();
      // Looks at the table by location, so the check does not depend on the namespace that has
      // just thrown.
      auto reopened = Dataset::open(*created->location);
      ASSERT_TRUE(reopened);
      EXPECT_EQ((*reopened)->version(), 2u);
      EXPECT_EQ(*(*reopened)->count_rows(), 5u);
      ns->throw_in.clear();
      // Uses the same namespace object again, to show that the exception left no lasting failure
      // in it.
      auto again = c.call(ns, options);
      ASSERT_TRUE(again) << again.error().to_string();
      EXPECT_EQ(*again, c.version);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Two processes. The parent runs this binary twice more as children, each one racing for the
// same table id and table version of a shared root.

// Releases the children together: each tells the parent it is at the gate (a byte on `ready`)
// and waits on `go` until the parent closes its end, which it does once every child is there.
class StartGate {
 public:
  StartGate() {
    // Both pipes start out close-on-exec, so a spawned child inherits none of the four ends unless
    // the flag is cleared again.
    if (pipe2(ready_, O_CLOEXEC) != 0 || pipe2(go_, O_CLOEXEC) != 0) std::abort();
    // The children inherit only the ends they use.
    if (fcntl(ready_[1], F_SETFD, 0) != 0 || fcntl(go_[0], F_SETFD, 0) != 0) std::abort();
  }
  ~StartGate() {
    for (int fd : {ready_[0], ready_[1], go_[0], go_[1]}) {
      // Ends that were closed earlier have been set to -1, so no descriptor is closed twice.
      if (fd >= 0) close(fd);
    }
  }
  std::string env() const {
    // Inherited descriptors keep their numbers in the spawned process, so passing the numbers as
    // text is enough for the child to use them.
    return "TORVO_NS_CHILD_GATE=" + std::to_string(ready_[1]) + "," + std::to_string(go_[0]);
  }
  // Waits until `children` children are at the gate, then opens it. False when one ended first.
  bool open_when_ready(int children) {
    // Call this after all children have been spawned, since these are the ends they inherit. While
    // the parent held its own write end of `ready`, its reads could not reach end of file.
    close(std::exchange(ready_[1], -1));  // the children's ends: a child that ends closes its own
    close(std::exchange(go_[0], -1));
    for (int i = 0; i < children; ++i) {
      char c = 0;
      // One byte is expected per child; it does not matter which child sent which.
      if (read(ready_[0], &c, 1) != 1) return false;
    }
    // Closing the last write end wakes all waiting readers at once, so the release needs no byte
    // per child and favours none of them.
    close(std::exchange(go_[1], -1));
    return true;
  }
  // In a child: reports at the gate and waits until it opens.
  static void pass(const char* env) {
    int ready = -1, go = -1;
    ASSERT_EQ(std::sscanf(env, "%d,%d", &ready, &go), 2);
    ASSERT_EQ(write(ready, "r", 1), 1);
    char c = 0;
    ASSERT_EQ(read(go, &c, 1), 0);  // end of file: the parent closed its end
    close(ready);
    close(go);
  }

 private:
  int ready_[2] = {-1, -1};
  int go_[2] = {-1, -1};
};

// Starts this binary again with a filter that selects the Child test, and passes root, tag and
// gate through the environment. Returns the process id, or -1 when the spawn fails, which the
// callers check before waiting.
int run_child(const std::string& root, const std::string& tag, const StartGate& gate) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=NamespaceProcessTest.Child";
  std::vector<std::string> env_text = {"TORVO_NS_CHILD_ROOT=" + root, "TORVO_NS_CHILD_TAG=" + tag,
                                       gate.env()};
  std::vector<char*> argv = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
  std::vector<char*> envp;
  // The pointers refer into `env_text`, which must stay unchanged until the spawn returns. The new
  // variables come ahead of the inherited ones.
  for (auto& e : env_text) envp.push_back(e.data());
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

TEST(NamespaceProcessTest, Child) {
  const char* root = std::getenv("TORVO_NS_CHILD_ROOT");
  const char* tag = std::getenv("TORVO_NS_CHILD_TAG");
  const char* gate = std::getenv("TORVO_NS_CHILD_GATE");
  // An ordinary run of the whole binary reaches this test too, without the variables, and must not
  // count it as a failure.
  if (!root || !tag || !gate) GTEST_SKIP() << "runs only as a child of the two-process tests";
  // The gate comes before the namespace is opened, so that opening the shared root is part of the
  // race.
  StartGate::pass(gate);
  auto ns = open_ns(root, true);
  ASSERT_TRUE(ns);
  if (std::string_view(tag).starts_with("own-")) {
    // Opened on an empty root at the same time as the other child: each creates and drops a
    // table of its own.
    const Parts id = {std::string(tag)};
    const bool created = bool(ns->create_table({{.id = id}}, ipc_bytes({rows_batch(0, 1)})));
    DropTableRequest drop;
    drop.id = id;
    const bool dropped = created && bool(ns->drop_table(drop));
    // The outcome goes into a file and not into an assertion, because a child cannot know whether
    // it was meant to win. Its exit status is left to report real failures.
    std::ofstream(fs::path(root) / (std::string("result-") + tag))
        << (created ? 1 : 0) << " " << (dropped ? 1 : 0);
    return;
  }
  ASSERT_TRUE(ns);
  const bool created = bool(ns->create_table({{.id = Parts{"lab", "t"}}}, ipc_bytes({rows_batch(0, 2)})));
  CreateTableVersionRequest r;
  r.id = Parts{"base"};
  r.version = 5;
  // The path has to match the file that the parent staged for this tag, for instance 5.manifest-a.
  r.manifest_path = (fs::path(root) / "base.torvo" / "_versions" / (std::string("5.manifest-") + tag))
                        .string();
  const bool versioned = bool(ns->create_table_version(r));
  std::ofstream(fs::path(root) / (std::string("result-") + tag))
      << (created ? 1 : 0) << " " << (versioned ? 1 : 0);
}

TEST(NamespaceProcessTest, TwoProcessesRace) {
  TempRoot root;
  {
    auto ns = open_ns(root.str(), true);
    ASSERT_TRUE(ns->create_namespace({{.id = Parts{"lab"}}}));
    ASSERT_TRUE(ns->create_table({{.id = Parts{"base"}}}, ipc_bytes({rows_batch(0, 1)})));
  }
  // The files are staged before any child exists, so both find theirs ready when the gate opens.
  for (const char* tag : {"a", "b"}) stage(root.path() / "base.torvo", std::string("5.manifest-") + tag);
  StartGate gate;
  std::vector<int> pids;
  for (const char* tag : {"a", "b"}) pids.push_back(run_child(root.str(), tag, gate));
  EXPECT_TRUE(gate.open_when_ready(2));
  for (int pid : pids) {
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  int created = 0, versioned = 0;
  for (const char* tag : {"a", "b"}) {
    std::ifstream in(root.path() / (std::string("result-") + tag));
    // Starting from -1 makes a missing result file visible: one absent file gives -1 + 1 = 0 at
    // best, which is not the sum of 1 expected below.
    int c = -1, v = -1;
    in >> c >> v;
    created += c;
    versioned += v;
    // The loser's staging file is still there.
    const bool staged_left =
        fs::exists(root.path() / "base.torvo" / "_versions" / (std::string("5.manifest-") + tag));
    // Ties the file to the child's own report: the staging file is left over exactly when that
    // child did not get the version.
    EXPECT_EQ(staged_left, v == 0) << tag;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(versioned, 1);
  auto ns = open_ns(root.str(), true);
  EXPECT_EQ(ns->list_tables({.namespace_id = Parts{"lab"}})->tables, Parts{"t"});
  ListTableVersionsRequest lv;
  lv.id = Parts{"base"};
  // Lists version 5 alone; the first version of `base` was written by create_table and is not
  // recorded in the catalog.
  EXPECT_EQ(ns->list_table_versions(lv)->versions.size(), 1u);
}

TEST(NamespaceProcessTest, TwoProcessesOpenAnEmptyRootAndDeleteDistinctIds) {
  TempRoot root;
  StartGate gate;
  std::vector<int> pids;
  for (const char* tag : {"own-a", "own-b"}) pids.push_back(run_child(root.str(), tag, gate));
  EXPECT_TRUE(gate.open_when_ready(2));
  for (int pid : pids) {
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (const char* tag : {"own-a", "own-b"}) {
    std::ifstream in(root.path() / (std::string("result-") + tag));
    int created = -1, dropped = -1;
    in >> created >> dropped;
    EXPECT_EQ(created, 1) << tag;
    EXPECT_EQ(dropped, 1) << tag;
  }
  // The creates and drops add further catalog versions, so a count of all manifests would say
  // nothing here. The first version is counted instead.
  size_t first_versions = 0;
  for (const auto& e : fs::directory_iterator(root.path() / "__manifest" / "_versions")) {
    const std::string name = e.path().filename().string();
    // Version 1 under either naming scheme: one catalog was created.
    first_versions += name == "1.manifest" || name == "18446744073709551614.manifest";
  }
  EXPECT_EQ(first_versions, 1u);
  auto ns = open_ns(root.str());
  EXPECT_TRUE(ns->list_tables({.namespace_id = Parts{}})->tables.empty());
  EXPECT_EQ(*ns->catalog()->count("object_type = 'table'"), 0u);
}

}  // namespace
}  // namespace torvo::ns
