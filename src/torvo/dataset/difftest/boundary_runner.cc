// Running one case's reads in a child process of its own, under an address-space cap and a time
// limit, and judging how the child ended.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "torvo/dataset/difftest/boundary.h"

namespace boundary {

// --pids: "<pid>\t<case>" for each child.
std::ofstream pids_out;

namespace {

// On Linux this link names the running executable, so the child is the same binary started again
// with --child.
std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

// Keeps the lines of children started from different threads from mixing in the shared pids
// stream.
std::mutex pids_lock;

}  // namespace

// Runs the reads on `dir` in a child process; returns its verdict and its lines.
Outcome run_child(const fs::path& dir, const Case& c, int timeout_seconds) {
  const fs::path out_path = dir.string() + ".out", err_path = dir.string() + ".err";
  std::vector<std::string> args = {self_path(), "--child", dir.string()};
  for (const auto& s : c.sets) {
    args.push_back("--set");
    args.push_back(s);
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  // Each glibc malloc arena reserves address space, which counts against the cap set below even
  // when unused; fewer arenas leave more of it for real allocations.
  env.emplace_back("MALLOC_ARENA_MAX=2");
  // AddressSanitizer reserves far more address space than the cap allows, so a sanitized build
  // limits the size of a single allocation to 4096 MB instead.
  if (kSanitized) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.emplace_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                     "max_allocation_size_mb=4096:detect_leaks=0");
  }
  for (const auto& e : c.env) env.push_back(e);
  std::vector<char*> argv, envp;
  // These are pointers into the strings of args and env, so neither vector may change from here
  // until execve. Building them before the fork also spares the child any allocation.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    if (!kSanitized) {
      // A read's allocations stay within a few hundred megabytes of tables this small.
      struct rlimit cap {4ull << 30, 4ull << 30};
      // The limit survives execve, so it covers the whole run of the reads and leaves the parent
      // alone.
      setrlimit(RLIMIT_AS, &cap);
    }
    execve(argv[0], argv.data(), envp.data());
    // Reached only if execve fails; _exit skips the parent's exit handlers and buffered streams,
    // which the fork duplicated.
    _exit(127);
  }
  if (pids_out.is_open()) {
    std::lock_guard g(pids_lock);
    pids_out << pid << '\t' << (c.text.empty() ? c.table + " untouched" : c.text) << '\n'
             << std::flush;
  }
  Outcome o;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  bool hung = false;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // The killed child still has to be waited for, or it would remain as a zombie.
      waitpid(pid, &status, 0);
      hung = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::ifstream in(out_path);
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.find('\t');
    // Splits at the first tab only, so a "wrong" line keeps its word and details in the value.
    // Lines without a tab are ignored, and a repeated operation keeps its last line.
    if (tab != std::string::npos) o.lines[line.substr(0, tab)] = line.substr(tab + 1);
  }
  std::string err = read_file(err_path);
  // The verdict can then tell a death from a failed allocation apart from other signals and exits.
  const bool over = err.find("bad_alloc") != std::string::npos ||
                    err.find("bad_array_new_length") != std::string::npos ||
                    err.find("allocation-size-too-big") != std::string::npos ||
                    err.find("out of memory") != std::string::npos;
  std::string last_op = o.lines.empty() ? "before open" : "after " + std::to_string(o.lines.size()) + " reads";
  if (hung) {
    o.verdict = fmt::format("ran past {} s ({})", timeout_seconds, last_op);
  } else if (WIFSIGNALED(status)) {
    o.verdict = fmt::format("{} signal {} ({})", over ? "allocation beyond the cap:" : "killed by",
                            WTERMSIG(status), last_op);
  } else if (WEXITSTATUS(status) != 0) {
    o.verdict = fmt::format("{}exit {} ({})", over ? "allocation beyond the cap: " : "",
                            WEXITSTATUS(status), last_op);
  }
  // A child that ended with exit 0 in time has an empty verdict; otherwise the last 400 bytes of
  // its error output are added, with newlines turned to spaces to keep it on one line.
  if (!o.verdict.empty()) {
    std::string tail = err.substr(err.size() > 400 ? err.size() - 400 : 0);
    std::replace(tail.begin(), tail.end(), '\n', ' ');
    o.verdict += ": " + tail;
  }
  std::error_code ec;
  fs::remove(out_path, ec);
  fs::remove(err_path, ec);
  return o;
}

void copy_table(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // Clears what an earlier case left behind, so no stale file mixes with the copy. Errors here are
  // ignored, whereas a failing copy throws.
  fs::remove_all(to, ec);
  fs::copy(from, to, fs::copy_options::recursive);
}

}  // namespace boundary
