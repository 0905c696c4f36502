// A table's version lock: a commit holds it shared while it checks that no version at or above
// its number is there and places its manifest; a cleanup holds it exclusive while it removes
// manifests. Commits stay parallel among themselves (the create-only put decides two commits of
// one number), and no removal can free a number between a commit's check and its put.
//
//   TRY_ASSIGN(auto lock, lock_versions(store, base, VersionLockMode::kShared));
//   if (lock.held()) { TRY_ASSIGN(auto newest, newest_listed_version(store, base));  // naming.h
//   ... }
//   ...put...                                      // released when `lock` goes
//
// A local directory (reached as "file" or as "file-object-store") is locked with flock(2) on a
// descriptor of its "_versions" directory, opened for each hold: nothing is added to the table's
// files, the kernel releases the lock when the holder closes it or dies, and a process forked
// while a hold is open closes its copy at once, so a child never keeps a parent's lock. An
// in-process store ("memory") is locked by a reader-writer mutex per store and table directory.
// Other stores have no lock: a hold of theirs holds nothing. A thread that holds a table's lock
// and asks again (a handler whose commit goes through another's) is served by the hold it has.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "torvo/core/error.h"
#include "torvo/io/object_path.h"
#include "torvo/io/object_store.h"
#include "torvo/table/naming.h"

namespace torvo::table {

enum class VersionLockMode { kShared, kExclusive };

class VersionLock {
 public:
  VersionLock() = default;  // holds nothing
  VersionLock(VersionLock&& other) noexcept { *this = std::move(other); }
  VersionLock& operator=(VersionLock&& other) noexcept;
  VersionLock(const VersionLock&) = delete;
  VersionLock& operator=(const VersionLock&) = delete;
  ~VersionLock() { release(); }

  bool held() const { return fd_ >= 0 || mutex_ != nullptr || nested_; }
  void release();

 private:
  friend Result<VersionLock> lock_versions(const io::ObjectStore&, const io::ObjectPath&,
                                           VersionLockMode);
  int fd_ = -1;
  pid_t owner_ = 0;  // the process that opened fd_: a forked child's copy is closed for it
  std::shared_ptr<std::shared_mutex> mutex_;
  VersionLockMode mode_ = VersionLockMode::kShared;
  bool nested_ = false;  // served by a hold of this thread's, which releases it
  std::string key_;      // the table this thread holds, while this is the hold that took it
};

// Blocks until the lock of the table at `base` is held in `mode`. A local table without a
// "_versions" directory yet: a shared hold makes it (as the commit's put would), an exclusive
// one holds nothing (there is no manifest to remove). A file system that has no flock(2) for it
// holds nothing either.
Result<VersionLock> lock_versions(const io::ObjectStore& store, const io::ObjectPath& base,
                                  VersionLockMode mode);

}  // namespace torvo::table
