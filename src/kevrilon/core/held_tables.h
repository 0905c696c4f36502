// The tables a store's queries read, held open from one query to the next. A held table is
// handed out again only while its newest version is still the one it holds: the same version
// number in the same manifest file (path, size, inode and modification time alike), checked by
// reading the version directory's names, which is what opening the table reads first anyway.
// Another writer's commit, a table dropped and made again, or anything else that leaves a
// different newest manifest makes the caller open the table afresh, as it would without this.
// Once a check has found the held version the newest, a local version directory (which alone
// decides the newest version) is stamped if its times were already trusted at the read (a few
// milliseconds after a change on a local file system; see versions_dir.h), and while one stat
// of it gives the same stamp no name in it has changed, so the later checks need nothing more.
//
//   HeldTables held;
//   if (auto table = held.current("spectra")) return *table;  // still the newest version
//   TRY_ASSIGN(TableHandle table, open(...));
//   held.keep("spectra", table);
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "torvo/table/versions_dir.h"
#include "torvodb/table.h"

namespace kevrilon {

class HeldTables {
 public:
  using Handle = std::shared_ptr<torvodb::NativeTable>;

  // The table held under `name` when no version has been committed to it since, by anyone;
  // nullopt when none is held or it may be out of date (also when the check fails to read).
  std::optional<Handle> current(const std::string& name) const;
  // Holds `table` under `name` in place of the one held before.
  void keep(const std::string& name, Handle table);

 private:
  // The version directory as a check found it, with the version the check found the newest.
  struct Checked {
    std::shared_ptr<const torvo::Dataset> version;
    torvo::table::VersionsDirStamp stamp;
  };
  struct Held {
    Handle table;
    std::shared_ptr<const Checked> checked;
  };

  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, Held> tables_;
};

}  // namespace kevrilon
