/*
 * Checks that a StoreRuntime sends the engine's blocking work to its own pool, ends that pool's
 * threads when it is destroyed and refuses a nested entry. The evidence is indirect: pools are
 * told apart by how many threads they have started, and a store's threads are found by name under
 * /proc/self/task, so the tests need Linux. The two tests that ingest a real mzML file are skipped
 * where that data is missing.
 */
#include "kevrilon/py/store_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>

#include "kevrilon/core/ingest.h"
#include "kevrilon/core/queries.h"
#include "kevrilon/core/store.h"
#include "kevrilon/testing/mzml_data.h"
#include "kevrilon/testing/temp_dir.h"
#include "platform/query/exec/session.h"
#include "torvo/io/io_runtime.h"

namespace kevrilon::py {
namespace {

namespace fs = std::filesystem;

class StoreRuntimeTest : public testing::TempDirTest {};

// Threads of this process carrying `name`.
size_t threads_named(const std::string& name) {
  size_t n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string comm;
    // A thread that ends between the listing and the open leaves `comm` empty, which matches no
    // real name. Linux keeps at most 15 bytes of a thread's name; "kevrilon-store" has 14 and so
    // compares whole.
    std::getline(std::ifstream(task.path() / "comm"), comm);
    n += comm == name;
  }
  return n;
}

int64_t row_count(const std::vector<arrow::RecordBatch>& batches) {
  int64_t n = 0;
  for (const auto& b : batches) n += b.num_rows();
  return n;
}

TEST_F(StoreRuntimeTest, EachStoresCallsRunTheEnginesBlockingWorkOnThatStoresPool) {
  KEV_REQUIRE_MZML_DATA(data);
  // The process-wide pools, as the engine finds them outside any store call.
  runtime::ThreadPool& io = torvo::io::io_pool();
  runtime::ThreadPool& exec = query::exec::RuntimeEnv::make()->pool();
  // Earlier tests in the process may have started threads on these shared pools, so the counts are
  // compared with these readings and not with zero.
  const size_t io_before = io.started_thread_count();
  const size_t exec_before = exec.started_thread_count();

  const std::string path = (dir / "store").string();
  StoreRuntime a;
  StoreRuntime b;
  auto core_a = a.run([&] { return StoreCore::open(path); });
  // Two layers are checked: the outer optional is empty on a refused entry, and the inner result
  // tells whether the operation itself succeeded. Hence the double dereference in `**core_a`.
  ASSERT_TRUE(core_a && *core_a);
  auto run_id = a.run([&] { return ingest_mzml(**core_a, (data / "small.mzML").string()); });
  ASSERT_TRUE(run_id && *run_id);
  auto indexed = a.run([&] { return create_default_indexes(**core_a); });
  ASSERT_TRUE(indexed && *indexed) << indexed->error().to_string();
  auto seen_a = a.run([&] { return query_spectra_window(**core_a, **run_id, 0, 1e9, {}); });
  ASSERT_TRUE(seen_a && *seen_a);
  EXPECT_GT(a.blocking_pool().started_thread_count(), 0u);
  EXPECT_EQ(b.blocking_pool().started_thread_count(), 0u);

  // The second store reads what the first wrote, on threads of its own.
  auto core_b = b.run([&] { return StoreCore::open(path); });
  ASSERT_TRUE(core_b && *core_b);
  auto seen_b = b.run([&] { return query_spectra_window(**core_b, **run_id, 0, 1e9, {}); });
  ASSERT_TRUE(seen_b && *seen_b);
  EXPECT_GT(row_count(**seen_b), 0);
  EXPECT_EQ(row_count(**seen_b), row_count(**seen_a));
  EXPECT_GT(b.blocking_pool().started_thread_count(), 0u);

  EXPECT_EQ(io.started_thread_count(), io_before);
  EXPECT_EQ(exec.started_thread_count(), exec_before);
}

TEST_F(StoreRuntimeTest, ReleaseEndsTheStoresThreadsAndWorkLeftElsewhereRunsNoMoreOnIt) {
  KEV_REQUIRE_MZML_DATA(data);
  // Starts from zero, or threads of another store would spoil the later counts.
  ASSERT_EQ(threads_named("kevrilon-store"), 0u);
  auto plain = runtime::ThreadPool::make_fixed("plain", 1);
  std::latch gate(1);
  std::optional<runtime::Future<int>> late;
  {
    StoreRuntime store;
    // `core` is declared after `store`, so it goes first, while the pool still runs.
    auto core = store.run([&] { return StoreCore::open((dir / "store").string()); });
    ASSERT_TRUE(core && *core);
    auto run_id = store.run([&] { return ingest_mzml(**core, (data / "small.mzML").string()); });
    ASSERT_TRUE(run_id && *run_id);
    EXPECT_GT(threads_named("kevrilon-store"), 0u);
    // Work handed to another pool during a call keeps the store's context past the call.
    store.run([&] {
      late = plain->submit([&gate] {
        gate.wait();
        return torvo::io::run_blocking([] { return 1; }, [](const runtime::JoinError&) { return -1; });
      });
      return 0;
    });
  }
  // A joined thread's entry under /proc can outlast the join for a moment; a thread left
  // running would stay.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (threads_named("kevrilon-store") != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(threads_named("kevrilon-store"), 0u);
  // Opened only once the store is gone, so the job's run_blocking call surely meets a stopped
  // pool.
  gate.count_down();
  EXPECT_EQ(late->get().value(), -1);  // refused by the stopped pool, not run elsewhere
}

TEST_F(StoreRuntimeTest, ANestedEntryIsRefusedAndTheOuterCallKeepsItsContext) {
  StoreRuntime store;
  const runtime::RuntimeContext* inside = nullptr;
  auto outer = store.run([&] {
    auto nested = store.run([] { return 1; });
    inside = runtime::current_context().get();
    return nested.has_value();
  });
  ASSERT_TRUE(outer);
  EXPECT_FALSE(*outer);
  // `inside` is a bare pointer, valid here because `store` still holds the context.
  EXPECT_EQ(&inside->blocking_pool(), &store.blocking_pool());
  EXPECT_EQ(runtime::current_context(), nullptr);
}

}  // namespace
}  // namespace kevrilon::py
