#include "torvo/io/durable.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>

#include "platform/runtime/fork.h"

namespace torvo::io {
namespace {

// Past this many pending names they are flushed where they are added, so that a process that
// writes files and never commits keeps no growing list.
constexpr std::size_t kMaxPending = 4096;

std::atomic<bool> observed{false};
std::mutex observer_mu;
DurabilityObserver& observer() {
  static DurabilityObserver o;
  return o;
}

// A child forked while another thread told the observer of an event tells it of none after.
[[maybe_unused]] runtime::ForkRenewal observer_renewal([] {
  if (runtime::free_at_fork(observer_mu)) return;
  observed.store(false, std::memory_order_relaxed);
  new (&observer()) DurabilityObserver;  // the old left as it was
});

void note(DurabilityEvent::Kind kind, std::string_view path) {
  if (!observed.load(std::memory_order_acquire)) return;
  std::lock_guard lock(observer_mu);
  if (observer()) observer()(DurabilityEvent{kind, std::string(path)});
}

std::error_code last_errno() { return std::error_code(errno, std::generic_category()); }

// Opens `name` and forces it to the disk; a name that is gone needs no flush.
std::error_code sync_name(const std::string& name, int flags, bool directory) {
  int fd = ::open(name.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? std::error_code() : last_errno();
  std::error_code ec;
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    // Some file systems cannot flush a directory (EINVAL): their entries need no flush.
    if (!(directory && errno == EINVAL)) ec = last_errno();
    break;
  }
  ::close(fd);
  return ec;
}

struct Pending {
  std::set<std::string> files;
  std::set<std::string> dirs;
  bool empty() const { return files.empty() && dirs.empty(); }
  std::size_t size() const { return files.size() + dirs.size(); }
};

// The pending names, and one flush at a time: a publication waits for a flush that took its
// files before it came, so it never publishes ahead of them.
std::mutex pending_mu;
std::mutex flush_mu;

// A child forked while another thread flushes would inherit these locks held by a thread it does
// not have, and its first commit would wait forever. Fork waits for a flush under way instead,
// and both sides let go afterwards. Taken in the order a flush takes them.
[[maybe_unused]] const bool flush_locks_held_across_fork =
    (runtime::hold_across_fork(flush_mu), runtime::hold_across_fork(pending_mu), true);

Pending& pending() {
  static Pending p;
  return p;
}

std::error_code flush(Pending& taken) {
  for (const auto& f : taken.files) {
    if (auto ec = sync_name(f, O_RDONLY, false)) return ec;
    note(DurabilityEvent::Kind::kSyncFile, f);
  }
  for (const auto& d : taken.dirs) {
    if (auto ec = sync_name(d, O_RDONLY | O_DIRECTORY, true)) return ec;
    note(DurabilityEvent::Kind::kSyncDirectory, d);
  }
  return {};
}

// Flushes what is pending; puts it back on a failure.
std::error_code flush_pending() {
  std::lock_guard serial(flush_mu);
  Pending taken;
  {
    std::lock_guard lock(pending_mu);
    std::swap(taken, pending());
  }
  auto ec = flush(taken);
  if (ec) {
    std::lock_guard lock(pending_mu);
    pending().files.merge(taken.files);
    pending().dirs.merge(taken.dirs);
  }
  return ec;
}

void add_pending(std::set<std::string> Pending::*which, const std::string& name) {
  bool full;
  {
    std::lock_guard lock(pending_mu);
    (pending().*which).insert(name);
    full = pending().size() > kMaxPending;
  }
  // A failure here stays pending and is reported by the publication that flushes it.
  if (full) (void)flush_pending();
}

}  // namespace

void defer_file_flush(const std::string& file) { add_pending(&Pending::files, file); }

void defer_directory_flush(const std::string& dir) { add_pending(&Pending::dirs, dir); }

std::error_code flush_before_publishing(const std::string& staging, std::string_view target) {
  if (auto ec = sync_name(staging, O_RDONLY, false)) return ec;
  note(DurabilityEvent::Kind::kSyncFile, target);
  return flush_pending();
}

std::error_code sync_directory(const std::string& dir) {
  if (auto ec = sync_name(dir, O_RDONLY | O_DIRECTORY, true)) return ec;
  note(DurabilityEvent::Kind::kSyncDirectory, dir);
  return {};
}

std::string parent_directory(const std::string& file) {
  const std::size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return file.substr(0, slash);
}

void note_published(std::string_view target) { note(DurabilityEvent::Kind::kPublish, target); }

void set_durability_observer(DurabilityObserver o) {
  std::lock_guard lock(observer_mu);
  observer() = std::move(o);
  observed.store(static_cast<bool>(observer()), std::memory_order_release);
}

}  // namespace torvo::io
