#include "torvo/table/version_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "torvo/io/local_fs_store.h"
#include "torvo/table/naming.h"

namespace torvo::table {

namespace {

// What this process has open for its holds: the descriptors of local locks, and the mutexes of
// in-process stores by store and table directory. One mutex guards both, and it is held across
// fork(2), so that the child sees them whole and then drops what was its parent's: it closes its
// copies of the descriptors (a copy would keep the parent's flock held for as long as the child
// lives, and a cleanup in the child would wait on it for ever) and starts with no mutexes (one a
// parent's thread held would stay locked in the child, with no thread to unlock it).
struct Holds {
  std::mutex mu;
  std::set<int> fds;
  std::map<std::pair<const void*, std::string>, std::weak_ptr<std::shared_mutex>> mutexes;
};

// The tables this thread holds locked, by lock_key: a commit held by a handler that hands it to
// another handler (a namespace's over the external manifest one, a caller's over ours) asks again
// on the same thread, and a second hold of one reader-writer mutex by its holder may wait on a
// cleanup queued behind the first for ever.
thread_local std::set<std::string> held_by_thread;

Holds& holds() {
  // Never destroyed: a hold may be released while the process exits.
  static Holds* const instance = [] {
    auto* made = new Holds;
    ::pthread_atfork([] { holds().mu.lock(); }, [] { holds().mu.unlock(); },
                     [] {
                       Holds& h = holds();
                       for (int fd : h.fds) ::close(fd);
                       h.fds.clear();
                       h.mutexes.clear();
                       held_by_thread.clear();  // the forking thread's holds were closed above
                       h.mu.unlock();
                     });
    return made;
  }();
  return *instance;
}

TorvoError os_error(int error, std::string_view what, const std::string& dir) {
  return TorvoError::io(box_text(fmt::format(
      "{} {}: {}", what, dir, std::error_code(error, std::generic_category()).message())));
}

std::string local_versions_dir(const io::ObjectPath& base) {
  // The engine's local stores are rooted at the file system's root.
  return "/" + base.child(kVersionsDir).as_str();
}

// Local directories under both URI forms: the same files, reached directly or through the
// object-store client. A caller's client under a "file" URL keeps its objects elsewhere: the
// disk's directory of that name is not its table's, and is neither made nor locked for it.
bool is_local(const io::ObjectStore& store) {
  return store.on_local_disk && (store.scheme == "file" || store.scheme == "file-object-store");
}

std::string lock_key(const io::ObjectStore& store, const io::ObjectPath& base) {
  if (is_local(store)) return local_versions_dir(base);
  return fmt::format("{}:{}", static_cast<const void*>(store.inner.get()), base.as_str());
}

// A file system that has no flock(2) for the directory.
bool lock_unsupported(int error) {
  return error == ENOLCK || error == EOPNOTSUPP || error == ENOTSUP || error == EINVAL ||
         error == EBADF;
}

}  // namespace

VersionLock& VersionLock::operator=(VersionLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    owner_ = std::exchange(other.owner_, 0);
    mutex_ = std::move(other.mutex_);
    mode_ = other.mode_;
    nested_ = std::exchange(other.nested_, false);
    key_ = std::exchange(other.key_, {});
  }
  return *this;
}

void VersionLock::release() {
  nested_ = false;
  // A forked child's copy is not among the child's holds.
  if (!key_.empty() && owner_ == ::getpid()) held_by_thread.erase(key_);
  key_.clear();
  if (fd_ >= 0) {
    Holds& h = holds();
    std::lock_guard guard(h.mu);
    // In a forked child the descriptor was closed at the fork, and its number may be another's.
    if (owner_ == ::getpid()) {
      h.fds.erase(fd_);
      ::close(fd_);  // releases the flock
    }
    fd_ = -1;
  }
  if (mutex_) {
    if (mode_ == VersionLockMode::kShared) {
      mutex_->unlock_shared();
    } else {
      mutex_->unlock();
    }
    mutex_.reset();
  }
}

Result<VersionLock> lock_versions(const io::ObjectStore& store, const io::ObjectPath& base,
                                  VersionLockMode mode) {
  VersionLock lock;
  lock.mode_ = mode;
  if (store.scheme != "memory" && !is_local(store)) return lock;
  const std::string key = lock_key(store, base);
  if (held_by_thread.contains(key)) {
    // Held by this thread already, for the commit this call is part of (a handler that hands
    // its commit to another): that hold serves it.
    lock.nested_ = true;
    return lock;
  }
  Holds& h = holds();
  auto take = [&]() -> Result<void> {
    if (store.scheme == "memory") {
      {
        std::lock_guard guard(h.mu);
        auto& slot = h.mutexes[{store.inner.get(), base.as_str()}];
        lock.mutex_ = slot.lock();
        if (!lock.mutex_) {
          lock.mutex_ = std::make_shared<std::shared_mutex>();
          slot = lock.mutex_;
          // Forget tables nobody holds any more.
          std::erase_if(h.mutexes, [](const auto& entry) { return entry.second.expired(); });
        }
      }
      if (mode == VersionLockMode::kShared) {
        lock.mutex_->lock_shared();
      } else {
        lock.mutex_->lock();
      }
      return {};
    }
    const std::string& dir = key;
    auto open_dir = [&] {
      // Opened while the fork guard is held: a child forked later knows of the descriptor.
      std::lock_guard guard(h.mu);
      const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) {
        h.fds.insert(fd);
        lock.fd_ = fd;
        lock.owner_ = ::getpid();
      }
      return fd >= 0 ? 0 : errno;
    };
    // A directory replaced under its name meanwhile (the table dropped and made again) is
    // opened anew: the lock is the one of the directory the name holds once it is taken.
    for (int attempt = 0;; ++attempt) {
      int error = open_dir();
      if (error == ENOENT) {
        // Nothing can be removed from a directory that is not there.
        if (mode == VersionLockMode::kExclusive) return {};
        // The first version's: made as its put would make it, so that the check and the put
        // are held like any other's (made here for both URI forms: the object-store client
        // makes no directories).
        if (auto made = io::make_directories(dir)) return fail(TorvoError::from_io(made));
        error = open_dir();
      }
      if (error != 0) return fail(os_error(error, "cannot open the versions directory", dir));
      const int operation = mode == VersionLockMode::kShared ? LOCK_SH : LOCK_EX;
      while (::flock(lock.fd_, operation) != 0) {
        const int failed = errno;
        if (failed == EINTR) continue;
        lock.release();
        if (lock_unsupported(failed)) return {};
        return fail(os_error(failed, "cannot lock the versions directory", dir));
      }
      struct stat held {};
      struct stat named {};
      if (attempt >= 3 || ::fstat(lock.fd_, &held) != 0 || ::stat(dir.c_str(), &named) != 0 ||
          (held.st_dev == named.st_dev && held.st_ino == named.st_ino)) {
        return {};
      }
      lock.release();
    }
  };
  TRY(take());
  if (lock.held()) {
    lock.key_ = key;
    lock.owner_ = ::getpid();
    held_by_thread.insert(key);
  }
  return lock;
}

}  // namespace torvo::table
