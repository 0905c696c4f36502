// A process forked while another thread of its parent ingests has none of the parent's threads,
// and whatever lock one of them held at the fork is held in the child for good: the child must
// still open a store of its own, ingest into it (on the process-wide pools) and query it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kevrilon/core/ingest.h"
#include "kevrilon/core/queries.h"
#include "kevrilon/core/store.h"
#include "kevrilon/ms/test_util.h"
#include "kevrilon/testing/temp_dir.h"
#include "platform/base/sanitizers.h"

namespace kevrilon {
namespace {

namespace fs = std::filesystem;

// `count` spectra of `peaks` peaks: a batch of them is parsed on the CPU pool.
std::string document_of(int count, int peaks) {
  std::string spectra;
  std::vector<double> mz(static_cast<size_t>(peaks));
  std::vector<float> intensity(static_cast<size_t>(peaks));
  for (int i = 0; i < count; ++i) {
    for (int p = 0; p < peaks; ++p) {
      mz[static_cast<size_t>(p)] = 100.0 + i + 0.01 * p;
      intensity[static_cast<size_t>(p)] = static_cast<float>(p * 3 + i);
    }
    spectra += ms::testing::spectrum_xml(i, mz, intensity, ms::testing::cv("MS:1000511", "1"));
  }
  return ms::testing::document(spectra);
}

class ForkTest : public testing::TempDirTest {
 protected:
  fs::path write_file(const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  }
};

// The child's work: 0 when it ingested `file` into a store of its own and read it back whole.
int child_work(const fs::path& store, const fs::path& file, size_t spectra) {
  auto core = StoreCore::open(store.string());
  if (!core) return 2;
  auto id = ingest_mzml(*core, file.string());
  if (!id) return 3;
  auto rows = query_spectra_window(*core, *id, kNoLowerBound, kNoUpperBound, std::nullopt);
  if (!rows) return 4;
  size_t n = 0;
  for (const auto& b : *rows) n += static_cast<size_t>(b.num_rows());
  return n == spectra ? 0 : 5;
}

// The stacks of every thread of `pid`, taken by gdb where it is installed, for the log of a hung
// child: the lock it waits on names the fault.
std::string stacks_of(pid_t pid) {
  const std::string command = "command -v gdb >/dev/null && gdb -p " + std::to_string(pid) +
                              " -batch -ex 'thread apply all -ascending bt 25' 2>&1" +
                              " | grep -E '^(Thread|#)'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return {};
  std::string out = "stacks of the hung child " + std::to_string(pid) + ":\n";
  char line[512];
  for (int n = 0; n < 400 && std::fgets(line, sizeof line, pipe.get()) != nullptr; ++n) out += line;
  return out;
}

// The child's exit status, or -1 when it had not ended `limit` after the fork (it is killed).
int wait_for(pid_t child, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() > deadline) {
      std::cerr << stacks_of(child);
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST_F(ForkTest, AChildForkedWhileAnotherThreadIngestsIngestsAndQueries) {
  // The address sanitizer's runtime does not hold its own allocator lock across fork: a child
  // forked while another thread allocates can wait on that lock forever inside the runtime (seen in
  // gdb), whatever the pools do. The plain build runs it.
#if KEV_ADDRESS_SANITIZER
  GTEST_SKIP() << "fork with allocating threads can hang inside the address sanitizer's allocator";
#endif
  const char* asked = std::getenv("KEVRILON_FORK_REPEATS");
  const int repeats = asked != nullptr ? std::atoi(asked) : 20;
  constexpr int kSpectra = 3 * static_cast<int>(kSpectraBatchRows);
  const fs::path file = write_file("run.mzML", document_of(kSpectra, 40));
  auto parent = StoreCore::open((dir / "parent").string());
  ASSERT_TRUE(parent) << parent.error().to_string();
  std::atomic<bool> stop = false;
  std::atomic<int> ingests = 0;
  std::thread ingesting([&] {
    while (!stop.load()) {
      auto id = ingest_mzml(*parent, file.string());
      EXPECT_TRUE(id) << id.error().to_string();
      ingests.fetch_add(1);
    }
  });
  while (ingests.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int hung = 0;
  for (int i = 0; i < repeats; ++i) {
    // Forks at scattered points of the ingests under way.
    std::this_thread::sleep_for(std::chrono::microseconds((i * 7919) % 20000));
    const fs::path store = dir / ("child" + std::to_string(i));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) std::_Exit(child_work(store, file, kSpectra));
    const int status = wait_for(child, std::chrono::seconds(30));
    if (status == -1) ++hung;
    EXPECT_EQ(status, 0) << "fork " << i;
    fs::remove_all(store);
  }
  stop = true;
  ingesting.join();
  EXPECT_EQ(hung, 0);
}

}  // namespace
}  // namespace kevrilon
