// Writers forked from one process commit onto one table: each fork's child must name its
// transaction and its files apart from its siblings', or one commit passes for another's.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "platform/base/sanitizers.h"
#include "torvo/dataset/commit/insert.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"
#include "torvo/io/test_util.h"

namespace torvo {
namespace {

using commit::InsertParams;
using testing::ids_of;
using testing::mixed_batch;

// A child that opens the table, says so, waits for the word and appends two rows from `first`:
// its exit status is 0 when the append reported success.
pid_t start_writer(const std::string& table, int64_t first, int* ready, int* go) {
  int ready_pipe[2], go_pipe[2];
  if (::pipe(ready_pipe) != 0 || ::pipe(go_pipe) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready_pipe[0]);
    ::close(go_pipe[1]);
    auto opened = Dataset::open(table);
    char byte = opened ? 'r' : 'x';
    if (::write(ready_pipe[1], &byte, 1) != 1 || !opened) std::_Exit(2);
    if (::read(go_pipe[0], &byte, 1) != 1) std::_Exit(3);
    InsertParams params;
    params.write.mode = WriteMode::kAppend;
    auto appended = commit::insert_batches(table, *opened, {mixed_batch(first, 2)}, params);
    std::_Exit(appended ? 0 : 4);
  }
  ::close(ready_pipe[1]);
  ::close(go_pipe[0]);
  *ready = ready_pipe[0];
  *go = go_pipe[1];
  return child;
}

TEST(ForkedWritersTest, TwoChildrenAppendingFromOneVersionBothCommit) {
  // The address sanitizer's runtime does not hold its allocator lock across fork, and the pools'
  // threads that earlier tests of this binary left at work may allocate: the plain build runs it.
#if KEV_ADDRESS_SANITIZER
  GTEST_SKIP() << "fork with allocating threads can hang inside the address sanitizer's allocator";
#endif
  io::testing::TempDir dir;
  const std::string table = dir.path().string() + "/t";
  // The parent writes first: whatever it draws its names from is in use when it forks.
  ASSERT_TRUE(commit::insert_batches(table, nullptr, {mixed_batch(0, 4)}, {}).has_value());
  constexpr int kRounds = 5;
  std::multiset<int64_t> expected{0, 1, 2, 3};
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    struct Writer {
      pid_t pid;
      int ready, go;
    };
    std::vector<Writer> writers;
    for (int c = 0; c < 2; ++c) {
      const int64_t first = 1000 * (round + 1) + 100 * c;
      Writer w{};
      w.pid = start_writer(table, first, &w.ready, &w.go);
      ASSERT_GT(w.pid, 0);
      writers.push_back(w);
      expected.insert({first, first + 1});
    }
    // Both have read the same version before either writes: their commits meet at one version.
    for (const Writer& w : writers) {
      char byte = 0;
      EXPECT_EQ(::read(w.ready, &byte, 1), 1);
      EXPECT_EQ(byte, 'r');
    }
    for (const Writer& w : writers) EXPECT_EQ(::write(w.go, "g", 1), 1);
    for (const Writer& w : writers) {
      int status = 0;
      ASSERT_EQ(::waitpid(w.pid, &status, 0), w.pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      ::close(w.ready);
      ::close(w.go);
    }
  }
  auto ds = Dataset::open(table);
  ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
  // Each append has a version of its own, and its rows are in the table.
  EXPECT_EQ((*ds)->version(), 1u + 2 * kRounds);
  auto ids = ids_of(**ds);
  EXPECT_EQ(std::multiset<int64_t>(ids.begin(), ids.end()), expected);
  std::set<std::string> uuids;
  for (uint64_t v = 1; v <= (*ds)->version(); ++v) {
    auto at = (*ds)->checkout_version(v);
    ASSERT_TRUE(at.has_value()) << v;
    auto txn = (*at)->read_transaction();
    ASSERT_TRUE(txn.has_value() && txn->has_value()) << v;
    uuids.insert((*txn)->uuid());
  }
  EXPECT_EQ(uuids.size(), (*ds)->version());
}

}  // namespace
}  // namespace torvo
