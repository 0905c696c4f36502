// What the local store does so that a commit survives a power loss once it has returned. A file
// written to a local directory is not flushed on its own: its name, and the directories whose
// entries changed, are kept as pending. A commit publishes its version with a create-only put
// (or a rename that does not replace), and that one step
//
//   writes the new file under a staging name,
//   flushes every pending file and the staging file, then every pending directory, each once,
//   renames the staging file into place,
//   flushes the directory that holds the new name.
//
// So the data and transaction files a version names are on the disk before the version is
// published, and the version is on the disk by the time its commit returns.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace torvo::io {

// A file written (or replaced) under `file`, flushed with the next publication.
void defer_file_flush(const std::string& file);
// A directory whose entries changed, flushed with the next publication.
void defer_directory_flush(const std::string& dir);
// Flushes every pending file and directory and the file `staging` that is about to be published
// as `target`. Pending names that no longer exist are skipped; on a failure the pending names
// stay pending.
std::error_code flush_before_publishing(const std::string& staging, std::string_view target);
// Forces the entries of the directory `dir` to the disk.
std::error_code sync_directory(const std::string& dir);
// The directory part of a file name ("/" for a file at the top).
std::string parent_directory(const std::string& file);
// Reports a name made visible under `target` (a rename into place, or a file made in place).
void note_published(std::string_view target);

// Every flush and every publication of the local store, in the order they happen, for the
// tests that check that order. An empty observer (the default) sees nothing and costs nothing.
struct DurabilityEvent {
  enum class Kind { kSyncFile, kSyncDirectory, kPublish };
  Kind kind;
  std::string path;
};
using DurabilityObserver = std::function<void(const DurabilityEvent&)>;
void set_durability_observer(DurabilityObserver observer);

}  // namespace torvo::io
