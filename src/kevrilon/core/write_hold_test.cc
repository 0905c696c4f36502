// What failed and killed ingests leave in the store's directory: a failed one takes its files with
// it; a killed one's are swept by the next write once no other writer is under way; a writer
// under way keeps every file it staged, whatever the others do meanwhile.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "kevrilon/core/ingest.h"
#include "kevrilon/core/queries.h"
#include "kevrilon/core/store.h"
#include "kevrilon/ms/run.h"
#include "kevrilon/ms/test_util.h"
#include "kevrilon/testing/temp_dir.h"
#include "platform/base/intended_wrap.h"

extern char** environ;

namespace kevrilon {
namespace {

namespace fs = std::filesystem;

// `count` MS1 spectra of `peaks` peaks each, indexed from `first` on. The values are scattered,
// so that their pages take about their own size.
std::string spectra_xml(int first, int count, int peaks) {
  std::string spectra;
  std::vector<double> mz(static_cast<size_t>(peaks));
  std::vector<float> intensity(static_cast<size_t>(peaks));
  // A golden-ratio seed and a linear congruential step, both modulo 2^64.
  uint64_t state =
      base::wrapping_mul(uint64_t{0x9e3779b97f4a7c15}, static_cast<uint64_t>(first + 1));
  const auto next = [&] {
    state = base::wrapping_add(base::wrapping_mul(state, uint64_t{6364136223846793005}),
                               uint64_t{1442695040888963407});
    return static_cast<double>(state >> 11) * 0x1p-53;
  };
  for (int i = first; i < first + count; ++i) {
    for (int p = 0; p < peaks; ++p) {
      mz[static_cast<size_t>(p)] = 100.0 + 1900.0 * next();
      intensity[static_cast<size_t>(p)] = static_cast<float>(1e6 * next());
    }
    spectra += ms::testing::spectrum_xml(i, mz, intensity, ms::testing::cv("MS:1000511", "1"));
  }
  return spectra;
}

constexpr int kBatch = static_cast<int>(kSpectraBatchRows);

// Every regular file under `root`, as paths relative to it.
std::set<std::string> files_under(const fs::path& root) {
  std::set<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out.insert(fs::relative(entry.path(), root).string());
  }
  return out;
}

std::set<std::string> minus(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> out;
  std::ranges::set_difference(a, b, std::inserter(out, out.end()));
  return out;
}

class WriteHoldTest : public testing::TempDirTest {
 protected:
  StoreCore open_store() {
    auto core = StoreCore::open(store().string());
    EXPECT_TRUE(core) << core.error().to_string();
    return std::move(*core);
  }
  fs::path store() const { return dir / "store"; }
  fs::path data() const { return store() / "spectra.torvo" / "data"; }
  fs::path write_file(const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  }
  size_t spectra_of(const StoreCore& core, const std::string& run_id) {
    auto batches = query_spectra_window(core, run_id, kNoLowerBound, kNoUpperBound, std::nullopt);
    EXPECT_TRUE(batches) << batches.error().to_string();
    size_t rows = 0;
    if (batches) {
      for (const auto& b : *batches) rows += static_cast<size_t>(b.num_rows());
    }
    return rows;
  }
};

// Files larger than this cannot be written while the guard lives (the process's file size
// limit), and writing past it fails with EFBIG rather than raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_ = SIG_DFL;
};

// The second batch's data file cannot be written: the first one's, staged, goes with the failed
// ingest, and the directory holds what it held before. The store takes the file once it can.
TEST_F(WriteHoldTest, AFailedWriteTakesTheIngestsFilesWithIt) {
  StoreCore core = open_store();
  const fs::path small = write_file("small.mzML", ms::testing::document(spectra_xml(0, 3, 1)));
  auto first = ingest_mzml(core, small.string());
  ASSERT_TRUE(first) << first.error().to_string();
  // A first batch of one-peak spectra, then two of a few megabytes each.
  const fs::path mixed = write_file(
      "mixed.mzML",
      ms::testing::document(spectra_xml(0, kBatch, 1) + spectra_xml(kBatch, 2 * kBatch, 200)));
  const std::set<std::string> before = files_under(store());
  {
    FileSizeLimit limit(2 << 20);
    auto failed = ingest_mzml(core, mixed.string());
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().to_string().find("File too large"), std::string::npos)
        << failed.error().to_string();
  }
  EXPECT_EQ(files_under(store()), before);
  EXPECT_EQ(spectra_of(core, *first), 3u);
  auto again = ingest_mzml(core, mixed.string());
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(spectra_of(core, *again), 3 * kSpectraBatchRows);
}

// The child's part of the tests below, run as its own process: ingests $KEVRILON_HOLD_FILE into
// the store at $KEVRILON_HOLD_STORE and, once its first batch is staged, says so on fd 3 and
// waits on fd 4 until told to go on (or until the end is closed).
TEST(WriteHoldChild, IngestsAndWaitsOnceStaged) {
  const char* store = std::getenv("KEVRILON_HOLD_STORE");
  const char* file = std::getenv("KEVRILON_HOLD_FILE");
  if (store == nullptr || file == nullptr) GTEST_SKIP() << "the child of the tests below";
  auto core = StoreCore::open(store);
  ASSERT_TRUE(core) << core.error().to_string();
  int asked = 0;
  // Asked before the first batch, after it is parsed, and after it is staged.
  auto run_id = ingest_mzml(*core, file, [&] {
    if (++asked == 3) {
      char c = 's';
      EXPECT_EQ(::write(3, &c, 1), 1);
      EXPECT_GE(::read(4, &c, 1), 0);
    }
    return false;
  });
  ASSERT_TRUE(run_id) << run_id.error().to_string();
}

// A child process ingesting a file, stopped with its first batch staged.
class StagingChild {
 public:
  StagingChild(const fs::path& store, const fs::path& file) {
    int staged[2];
    int go[2];
    if (::pipe2(staged, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, staged[1], 3);
    posix_spawn_file_actions_adddup2(&actions, go[0], 4);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env_text = {"KEVRILON_HOLD_STORE=" + store.string(),
                                         "KEVRILON_HOLD_FILE=" + file.string()};
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=WriteHoldChild.IngestsAndWaitsOnceStaged";
    char* argv[] = {self.data(), filter.data(), nullptr};
    const int spawned = posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(staged[1]);
    ::close(go[0]);
    staged_ = staged[0];
    go_ = go[1];
    if (spawned != 0) {
      pid_ = -1;
      ADD_FAILURE() << "posix_spawn: " << spawned;
      return;
    }
    char c = 0;
    if (::read(staged_, &c, 1) != 1) ADD_FAILURE() << "the child ended before staging";
  }
  ~StagingChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (staged_ >= 0) ::close(staged_);
    if (go_ >= 0) ::close(go_);
  }

  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Lets the ingest go on; true when it then succeeds.
  bool finish() {
    const char c = 'g';
    EXPECT_EQ(::write(go_, &c, 1), 1);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int staged_ = -1;
  int go_ = -1;
};

// Killed with a batch staged, an ingest leaves its files and the mark of its run; the next write
// of the store (an ingest of another file, or the building of the indexes) removes them, and
// nothing else. So it does in a store whose writers never marked their runs.
TEST_F(WriteHoldTest, AKilledIngestsFilesGoWithTheNextWrite) {
  const fs::path small = write_file("small.mzML", ms::testing::document(spectra_xml(0, 3, 1)));
  const fs::path big =
      write_file("big.mzML", ms::testing::document(spectra_xml(0, 3 * kBatch + 5, 1)));
  const fs::path marks = store() / "_writers";
  struct Case {
    const char* name;
    bool next_is_ingest;
    bool store_without_marks;
  };
  for (const Case& c : {Case{"ingest", true, false}, Case{"indexes", false, false},
                        Case{"ingest into a store without marks", true, true}}) {
    SCOPED_TRACE(c.name);
    const bool next_is_ingest = c.next_is_ingest;
    fs::remove_all(store());
    StoreCore core = open_store();
    auto first = ingest_mzml(core, small.string());
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_TRUE(files_under(marks).empty());  // an ingest that ended takes its mark away
    const std::set<std::string> before = files_under(data());
    std::set<std::string> staged;
    {
      StagingChild child(store(), big);
      staged = minus(files_under(data()), before);
      child.kill();
    }
    ASSERT_FALSE(staged.empty());
    EXPECT_EQ(minus(files_under(data()), before), staged);  // left by the kill
    EXPECT_EQ(files_under(marks).size(), 1u);
    if (c.store_without_marks) fs::remove_all(marks);
    if (next_is_ingest) {
      ASSERT_TRUE(ingest_mzml(core, small.string()));
    } else {
      auto built = create_default_indexes(core);
      ASSERT_TRUE(built) << built.error().to_string();
    }
    const std::set<std::string> after = files_under(data());
    for (const std::string& file : staged) EXPECT_FALSE(after.contains(file)) << file;
    EXPECT_TRUE(minus(before, after).empty());
    EXPECT_TRUE(files_under(marks).empty());
    EXPECT_EQ(spectra_of(core, *first), next_is_ingest ? 6u : 3u);
  }
}

// While an ingest has files staged, other ingests and the building of the indexes, in this
// process, leave them be: it completes whole afterwards.
TEST_F(WriteHoldTest, AWriterUnderWayKeepsItsFiles) {
  const fs::path small = write_file("small.mzML", ms::testing::document(spectra_xml(0, 3, 1)));
  const fs::path big =
      write_file("big.mzML", ms::testing::document(spectra_xml(0, 3 * kBatch + 5, 1)));
  StoreCore core = open_store();
  auto first = ingest_mzml(core, small.string());
  ASSERT_TRUE(first) << first.error().to_string();
  const std::set<std::string> before = files_under(data());
  StagingChild child(store(), big);
  const std::set<std::string> staged = minus(files_under(data()), before);
  ASSERT_FALSE(staged.empty());
  ASSERT_TRUE(ingest_mzml(core, small.string()));
  auto built = create_default_indexes(core);
  ASSERT_TRUE(built) << built.error().to_string();
  const std::set<std::string> after = files_under(data());
  for (const std::string& file : staged) EXPECT_TRUE(after.contains(file)) << file;
  ASSERT_TRUE(child.finish());
  const std::string big_id = ms::derive_run_id(big.string(), fs::file_size(big));
  EXPECT_EQ(spectra_of(core, big_id), 3 * kSpectraBatchRows + 5);
  EXPECT_EQ(spectra_of(core, *first), 6u);
}

// A write that fails while another writer is under way cannot sweep: its mark stays after the
// other one ends, and the next write, alone, sweeps and takes it away.
TEST_F(WriteHoldTest, AFailedWritesMarkOutlivesTheWriterUnderWay) {
  const fs::path small = write_file("small.mzML", ms::testing::document(spectra_xml(0, 3, 1)));
  const fs::path big =
      write_file("big.mzML", ms::testing::document(spectra_xml(0, 3 * kBatch + 5, 1)));
  const fs::path mixed = write_file(
      "mixed.mzML",
      ms::testing::document(spectra_xml(0, kBatch, 1) + spectra_xml(kBatch, 2 * kBatch, 200)));
  const fs::path marks = store() / "_writers";
  StoreCore core = open_store();
  ASSERT_TRUE(ingest_mzml(core, small.string()));
  StagingChild child(store(), big);
  {
    FileSizeLimit limit(2 << 20);
    ASSERT_FALSE(ingest_mzml(core, mixed.string()));
  }
  EXPECT_EQ(files_under(marks).size(), 2u);
  ASSERT_TRUE(child.finish());
  EXPECT_EQ(files_under(marks).size(), 1u);
  ASSERT_TRUE(ingest_mzml(core, mixed.string()));
  EXPECT_TRUE(files_under(marks).empty());
}

// Whether FinishHold::begin, in a process of its own, gets the hold within `wait`. The process
// is killed after the wait, whatever it got.
bool finish_hold_within(const StoreCore& core, std::chrono::milliseconds wait) {
  int got[2];
  if (::pipe(got) != 0) return false;
  const pid_t taker = ::fork();
  if (taker == 0) {
    const char held = FinishHold::begin(core) ? 1 : 0;
    (void)!::write(got[1], &held, 1);
    ::_exit(0);
  }
  ::close(got[1]);
  pollfd answer{got[0], POLLIN, 0};
  char held = 0;
  const bool answered =
      ::poll(&answer, 1, static_cast<int>(wait.count())) == 1 && ::read(got[0], &held, 1) == 1;
  ::kill(taker, SIGKILL);
  ::waitpid(taker, nullptr, 0);
  ::close(got[0]);
  return answered && held == 1;
}

// The hold over an ingest's final commits is one process's at a time, goes with a killed
// holder, and is not kept by a process the holder forked, which may outlive it.
TEST_F(WriteHoldTest, TheFinishHoldIsOneWritersAndGoesWithItsProcess) {
  StoreCore core = open_store();
  ASSERT_TRUE(runs_table(core));  // the child takes the hold without creating the table
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto hold = FinishHold::begin(core);
    if (!hold) ::_exit(1);
    const pid_t forked = ::fork();
    if (forked == 0) {
      ::pause();  // lives on after its parent, with the descriptor it was forked with
      ::_exit(0);
    }
    (void)!::write(ready[1], &forked, sizeof forked);
    ::pause();
    ::_exit(0);
  }
  pid_t forked = -1;
  ASSERT_EQ(::read(ready[0], &forked, sizeof forked), static_cast<ssize_t>(sizeof forked));
  EXPECT_FALSE(finish_hold_within(core, std::chrono::milliseconds(300)));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_TRUE(finish_hold_within(core, std::chrono::seconds(10)));
  ::kill(forked, SIGKILL);
  ::waitpid(forked, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace kevrilon
