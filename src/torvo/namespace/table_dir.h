// What a table directory holds before its table's first version is committed. A writer killed
// during that first commit leaves such a directory behind (its data, transaction and versions
// directories, perhaps a staged manifest); a writer at work on it leaves the same for a moment.
// Neither is a table yet: it is not listed, not found, and the next creation writes the table
// into it (two creations at once meet in the commit of the first version, which one of them
// makes). Whatever the dead writer left there is for the cleanup to reclaim.
//
//   if (unfinished_table_dir(*store, base.child("runs.torvo"))) ...  // not a table (yet)
#pragma once

#include "torvo/io/object_store.h"

namespace torvo::ns {

// True when `dir` holds only what a table's writer makes before its first commit (data files,
// transactions read at no version, a versions directory) and no committed version. False for a
// table with a version, for one whose manifests were lost (a transaction made on an earlier
// version, an index, deletion files), for an empty directory, for one holding anything else (a
// marker, a file of another kind) and when `dir` cannot be read as a directory.
bool unfinished_table_dir(const io::ObjectStore& store, const io::ObjectPath& dir);

// The same, given the names `list_dir` found directly in `dir` a moment ago.
bool unfinished_table_dir(const io::ObjectStore& store, const io::ObjectPath& dir,
                          const std::vector<std::string>& entries);

}  // namespace torvo::ns
