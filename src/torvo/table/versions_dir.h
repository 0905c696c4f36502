// A local table's "_versions" directory as a stat gives it, to tell without reading its names
// that they have not changed.
//
//   auto found = resolve_latest_with_stamp(store, base);   // the names read, the newest found
//   if (found && found->stamp) keep(*found->stamp);
//   if (versions_dir_unchanged(stamp)) ...                  // one stat: the same names still
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "torvo/core/error.h"
#include "torvo/io/object_path.h"
#include "torvo/io/object_store.h"
#include "torvo/table/naming.h"

namespace torvo::table {

// The directory's identity and last change times. Every change of its names (a commit's new
// manifest, a version removed, the table dropped and its directory made again) moves the change
// times on, so while a later stat gives the same stamp the directory holds the same names, and
// so the same newest version.
struct VersionsDirStamp {
  std::string dir;  // the directory's file system path
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
  timespec changed{};
};

// When a directory's times are trusted to show every later change of its names. A change within
// the file system's clock tick of the stat could leave them as they were, so the times must be
// past by the time the stat is made:
// - On a local file system with nanosecond times (ext2/3/4, xfs, btrfs, tmpfs, f2fs) a change
//   is stamped from the kernel's coarse real-time clock, or with a finer value never below it.
//   That clock never goes back, so once it reads, before the stat, past both times, a change
//   stamped with them came before that read (and the names read after the stat show it), and
//   any later change gets later times. The margin covers a small step back of the clock.
// - On any other file system (network, FUSE, overlays, unknown) the clock that stamps may not
//   be ours: the times must be older than kSettledElsewhere by our clock.
// Times of whole seconds are never trusted: two changes in one second would look alike.
inline constexpr int64_t kSettledLocallyNanos = 5'000'000;
inline constexpr int64_t kSettledElsewhereNanos = 100'000'000;

// The newest version, as resolve_latest_location finds it, and for a local table whose
// "_versions" directory alone decides it, the directory's stamp taken before its names were
// read, when its times were trusted then (nullopt otherwise: the next check reads the names).
struct StampedLocation {
  ManifestLocation location;
  std::optional<VersionsDirStamp> stamp;
};
Result<StampedLocation> resolve_latest_with_stamp(const io::ObjectStore& store,
                                                  const io::ObjectPath& base);
// Whether the directory still has the stamp's identity and times: one stat.
bool versions_dir_unchanged(const VersionsDirStamp& stamp);

namespace testing {
// For tests: the time the settling rule reads (both clocks), and the file system type
// (`statfs`'s f_type) it goes by, in place of the real ones; nullopt gives the real ones back.
void set_settling_clock(std::optional<timespec> now);
void set_file_system_type(std::optional<uint32_t> magic);
// Reads of a local directory's names fail with `error` (an errno); 0 lets them read again.
void fail_directory_reads(int error);
}  // namespace testing

}  // namespace torvo::table
