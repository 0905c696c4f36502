#include "torvo/namespace/table_dir.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "torvo/table/naming.h"

namespace torvo::ns {

namespace {

std::string_view without_trailing_slashes(std::string_view entry) {
  while (entry.ends_with('/')) entry.remove_suffix(1);
  return entry;
}

// The directories a table's writer makes in it before and during its first commit. Deletion
// files and indexes need a version to act on.
bool made_by_a_first_write(std::string_view entry) {
  entry = without_trailing_slashes(entry);
  constexpr std::array kMade = {table::kDataDir, table::kTransactionsDir, table::kVersionsDir};
  return std::ranges::find(kMade, entry) != kMade.end();
}

}  // namespace

bool unfinished_table_dir(const io::ObjectStore& store, const io::ObjectPath& dir,
                          const std::vector<std::string>& entries) {
  // An empty directory is taken as it is found: a first write makes its directories at once.
  if (entries.empty() || !std::ranges::all_of(entries, made_by_a_first_write)) return false;
  auto latest = table::resolve_latest_location(store, dir);
  // Only a versions directory found without a version: a failure to read it tells nothing.
  if (latest || latest.error().kind() != TorvoErrorKind::kDatasetNotFound) return false;
  if (std::ranges::none_of(entries, [](const std::string& e) {
        return without_trailing_slashes(e) == table::kTransactionsDir;
      })) {
    return true;
  }
  // A transaction read at a version other than 0 was made on a version that existed: the table
  // lost its manifests, which is damage to report, not a creation to make again.
  auto transactions = store.list_dir(dir.child(table::kTransactionsDir));
  return transactions && std::ranges::all_of(*transactions, [](const std::string& name) {
           return name.starts_with("0-");
         });
}

bool unfinished_table_dir(const io::ObjectStore& store, const io::ObjectPath& dir) {
  auto entries = store.list_dir(dir);
  if (!entries) return false;
  return unfinished_table_dir(store, dir, *entries);
}

}  // namespace torvo::ns
