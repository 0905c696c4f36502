#include "torvo/table/version_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "torvo/dataset/cleanup/cleanup.h"
#include "torvo/dataset/commit/insert.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"
#include "torvo/table/commit.h"
#include "torvo/table/commit_test_util.h"

namespace torvo {
namespace {

using namespace commit;
using testing::ids_of;
using testing::mixed_batch;

InsertParams appending(std::shared_ptr<Session> session,
                       std::shared_ptr<const table::CommitHandler> handler = nullptr) {
  InsertParams p;
  p.write.mode = WriteMode::kAppend;
  p.write.session = std::move(session);
  p.write.commit_handler = std::move(handler);
  p.write.skip_auto_cleanup = true;
  return p;
}

// Every version older than the cleaned one goes; recent files nothing names are kept, as a
// write in flight may have left them.
CleanupOptions prune_all_older() {
  CleanupOptions prune;
  prune.cutoff_time = std::chrono::system_clock::now() + std::chrono::seconds(1);
  return prune;
}

// Writer W found version 2 the newest; before its put, A commits 3, B commits 4 and a prune of
// B's handle removes 1 to 3, so that the name of version 3 is free again while 4 stands. W's
// write must not be reported under a number below the newest: it lands above 4, or is refused
// as retryable, and a fresh reader sees every reported write once.
TEST(VersionLockTest, AWriteWhoseNumberAPruneFreedUnderANewerVersionIsNotHidden) {
  struct Case {
    std::string name;
    bool local;
    bool v2_names;
    bool shared_session;  // A and B commit through W's session, whose cache keeps version 3
  };
  const std::vector<Case> cases = {
      {"memory, V2 names, own session", false, true, false},
      {"memory, V1 names, shared session", false, false, true},
      {"local directory, V2 names, shared session", true, true, true},
      {"local directory, V1 names, own session", true, false, false},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir dir("prune_window");
    const std::string uri =
        c.local ? (dir.path() / "t").string() : fmt::format("memory:///prune_window_{}", serial++);
    auto writer_session = Session::make_default();
    auto others_session = c.shared_session ? writer_session : Session::make_default();
    InsertParams create = appending(writer_session);
    create.write.mode = WriteMode::kCreate;
    create.write.enable_v2_manifest_paths = c.v2_names;
    auto v1 = insert_batches(uri, nullptr, {mixed_batch(0, 3)}, create, writer_session);
    ASSERT_TRUE(v1.has_value()) << v1.error().to_string();
    auto v2 =
        insert_batches(uri, *v1, {mixed_batch(3, 4)}, appending(writer_session), writer_session);
    ASSERT_TRUE(v2.has_value()) << v2.error().to_string();

    auto open = [&](std::shared_ptr<Session> session,
                    std::shared_ptr<const table::CommitHandler> handler) {
      OpenOptions options;
      options.session = std::move(session);
      options.commit_handler = std::move(handler);
      auto opened = Dataset::open_in((*v1)->store(), (*v1)->base(), uri, std::move(options));
      EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
      return opened ? *opened : nullptr;
    };
    std::optional<uint64_t> b_version;
    auto between = [&] {
      auto a = insert_batches(uri, open(others_session, nullptr), {mixed_batch(100, 5)},
                              appending(others_session), others_session);
      ASSERT_TRUE(a.has_value()) << a.error().to_string();
      ASSERT_EQ((*a)->version(), 3u);
      auto b = insert_batches(uri, open(others_session, nullptr), {mixed_batch(200, 6)},
                              appending(others_session), others_session);
      ASSERT_TRUE(b.has_value()) << b.error().to_string();
      b_version = (*b)->version();
      auto pruned = cleanup_old_versions(**b, prune_all_older());
      ASSERT_TRUE(pruned.has_value()) << pruned.error().to_string();
      EXPECT_EQ(pruned->removed_versions, 3u);
    };
    auto handler = std::make_shared<table::testing::BeforeFirstCommit>(
        table::commit_handler_for_scheme(c.local ? "file" : "memory"), between);
    auto writer = open(writer_session, handler);
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(writer->version(), 2u);
    auto written = insert_batches(uri, writer, {mixed_batch(300, 7)},
                                  appending(writer_session, handler), writer_session);
    ASSERT_EQ(b_version, std::optional<uint64_t>(4));
    size_t w_rows = 0;
    if (written) {
      EXPECT_GT((*written)->version(), 4u);
      w_rows = 7;
    } else {
      EXPECT_EQ(written.error().kind(), TorvoErrorKind::kRetryableCommitConflict)
          << written.error().to_string();
    }
    EXPECT_EQ(written.has_value(), c.shared_session)
        << (written ? "" : written.error().to_string());
    auto fresh = open(Session::make_default(), nullptr);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->version(), written ? (*written)->version() : 4u);
    auto ids = ids_of(*fresh);
    EXPECT_EQ(ids.size(), 18 + w_rows);
    EXPECT_EQ(std::count_if(ids.begin(), ids.end(), [](int64_t id) { return id >= 300; }),
              static_cast<int64_t>(w_rows));
  }
}

// A table of a few versions, in memory or in a local directory.
std::shared_ptr<Dataset> table_of_versions(const std::string& uri, int versions) {
  auto session = Session::make_default();
  InsertParams create = appending(session);
  create.write.mode = WriteMode::kCreate;
  auto ds = insert_batches(uri, nullptr, {mixed_batch(0, 2)}, create, session);
  EXPECT_TRUE(ds.has_value()) << ds.error().to_string();
  for (int v = 2; ds && v <= versions; ++v) {
    ds = insert_batches(uri, *ds, {mixed_batch(v * 10, 2)}, appending(session), session);
    EXPECT_TRUE(ds.has_value()) << ds.error().to_string();
  }
  return ds ? *ds : nullptr;
}

size_t listed_versions(const Dataset& ds) {
  auto listed = table::list_manifest_locations(*ds.store(), ds.base());
  EXPECT_TRUE(listed.has_value()) << listed.error().to_string();
  return listed ? listed->size() : 0;
}

// While a commit holds the lock shared, a cleanup removes no manifest; once it lets go, the
// cleanup goes on and removes them.
TEST(VersionLockTest, ACleanupRemovesNoManifestWhileACommitHoldsTheLock) {
  for (bool local : {false, true}) {
    SCOPED_TRACE(local ? "local directory" : "memory");
    testing::ScratchDir dir("held_lock");
    const std::string uri = local ? (dir.path() / "t").string() : "memory:///held_lock";
    auto ds = table_of_versions(uri, 4);
    ASSERT_NE(ds, nullptr);
    auto held = table::lock_versions(*ds->store(), ds->base(), table::VersionLockMode::kShared);
    ASSERT_TRUE(held.has_value()) << held.error().to_string();
    ASSERT_TRUE(held->held());
    // A second commit's hold is shared with the first.
    {
      auto also = table::lock_versions(*ds->store(), ds->base(), table::VersionLockMode::kShared);
      ASSERT_TRUE(also.has_value() && also->held());
    }
    std::atomic<bool> done = false;
    Result<CleanupStats> stats = CleanupStats{};
    std::thread cleaner([&] {
      stats = cleanup_old_versions(*ds, prune_all_older());
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(listed_versions(*ds), 4u);
    held->release();
    cleaner.join();
    ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
    EXPECT_EQ(stats->removed_versions, 3u);
    EXPECT_EQ(listed_versions(*ds), 1u);
  }
}

// Whether another open file description could take the local lock exclusive now, tried for up
// to `patience`.
bool exclusive_taken_within(const std::string& dir, std::chrono::milliseconds patience) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  const auto until = std::chrono::steady_clock::now() + patience;
  bool taken = false;
  while (!(taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(fd);
  return taken;
}

// A process that dies holding the local lock leaves it free, whether it exits or is killed; a
// process forked while this one holds it keeps none of it once this one lets go.
TEST(VersionLockTest, ALocalLockOutlivesNeitherItsProcessNorAForkedCopy) {
  testing::ScratchDir dir("lock_processes");
  auto ds = table_of_versions((dir.path() / "t").string(), 1);
  ASSERT_NE(ds, nullptr);
  const std::string versions = (dir.path() / "t" / "_versions").string();
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "exits");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto lock =
          table::lock_versions(*ds->store(), ds->base(), table::VersionLockMode::kExclusive);
      const char byte = lock && lock->held() ? 1 : 0;
      (void)!::write(ready[1], &byte, 1);
      if (killed) ::pause();
      ::_exit(0);  // no destructor runs: the lock is left to the process's end
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(byte, 1);
    if (killed) {
      EXPECT_FALSE(exclusive_taken_within(versions, std::chrono::milliseconds(50)));
      ::kill(child, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(exclusive_taken_within(versions, std::chrono::seconds(5)));
  }

  // A worker forked while a commit here holds the lock, and still running after it let go.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  auto held = table::lock_versions(*ds->store(), ds->base(), table::VersionLockMode::kShared);
  ASSERT_TRUE(held.has_value() && held->held());
  const pid_t worker = ::fork();
  ASSERT_GE(worker, 0);
  if (worker == 0) {
    ::close(go[1]);
    char byte;
    (void)!::read(go[0], &byte, 1);
    ::_exit(0);
  }
  ::close(go[0]);
  held->release();
  EXPECT_TRUE(exclusive_taken_within(versions, std::chrono::seconds(2)));
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(worker, &status, 0), worker);
}

// A child forked while a thread of its parent holds an in-process store's lock takes that lock
// itself rather than waiting for a thread it does not have.
TEST(VersionLockTest, AForkedChildIsNotHeldByItsParentsThreads) {
  auto ds = table_of_versions("memory:///fork_held", 1);
  ASSERT_NE(ds, nullptr);
  std::atomic<bool> holding = false;
  std::atomic<bool> forked = false;
  std::thread holder([&] {
    auto lock = table::lock_versions(*ds->store(), ds->base(), table::VersionLockMode::kShared);
    EXPECT_TRUE(lock.has_value() && lock->held());
    holding = true;
    while (!forked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(10);  // a child that waits for ever is killed, and the test fails
    auto lock = table::lock_versions(*ds->store(), ds->base(), table::VersionLockMode::kExclusive);
    ::_exit(lock && lock->held() ? 0 : 1);
  }
  forked = true;
  holder.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace torvo
