// A local table's "_versions" directory as a stat gives it, to tell without reading its names
// that they have not changed.
//
//   auto stamp = settled_versions_dir(store, base);   // after the names were found as wanted
//   if (stamp && versions_dir_unchanged(*stamp)) ...  // one stat: the same names still
#pragma once

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>

#include "torvo/io/object_path.h"
#include "torvo/io/object_store.h"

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

// The stamp of a local table's "_versions" directory, when the directory had not changed for a
// while before this stat: a change within the file system's clock tick of the stat could leave
// its times as they were. Nullopt for other stores, when the stat fails, and on file systems
// whose times are whole seconds (two commits in one second would look alike).
std::optional<VersionsDirStamp> settled_versions_dir(const io::ObjectStore& store,
                                                     const io::ObjectPath& base);
// Whether the directory still has the stamp's identity and times: one stat.
bool versions_dir_unchanged(const VersionsDirStamp& stamp);

}  // namespace torvo::table
