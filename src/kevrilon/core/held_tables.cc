#include "kevrilon/core/held_tables.h"

#include <utility>

#include "torvo/dataset/dataset.h"
#include "torvo/table/commit.h"
#include "torvo/table/versions_dir.h"

namespace kevrilon {

std::optional<HeldTables::Handle> HeldTables::current(const std::string& name) const {
  Held held;
  {
    const std::lock_guard lock(mu_);
    auto it = tables_.find(name);
    if (it == tables_.end()) return std::nullopt;
    held = it->second;
  }
  const Handle& table = held.table;
  // A table that follows other writers by itself, or one pinned at a version, is not held.
  auto [dataset, pinned] = table->dataset().snapshot();
  if (!dataset || pinned || table->dataset().mode() != torvodb::ConsistencyMode::kLazy) {
    return std::nullopt;
  }
  // The version directory as it was when this version was last found the newest: nothing has
  // been committed since, nor the table dropped and made again.
  if (held.checked && held.checked->version == dataset &&
      torvo::table::versions_dir_unchanged(held.checked->stamp)) {
    return table;
  }
  const torvo::table::ManifestLocation& location = dataset->location();
  // Without the file's identity a table made again at the same version number could not be
  // told apart.
  if (!location.e_tag || !location.size) return std::nullopt;
  // Where the directory alone decides the newest version (a commit renames its manifest into
  // place there), its stamp is taken with the names read: the stat before them, so that if the
  // directory changes in between, the stamp never matches again and the next check reads the
  // names anew.
  std::optional<torvo::table::VersionsDirStamp> stamp;
  std::optional<torvo::table::ManifestLocation> latest;
  if (dynamic_cast<const torvo::table::RenameCommitHandler*>(dataset->commit_handler().get())) {
    auto found = torvo::table::resolve_latest_with_stamp(*dataset->store(), dataset->base());
    if (!found) return std::nullopt;
    latest = std::move(found->location);
    stamp = std::move(found->stamp);
  } else {
    auto found = dataset->guarded_commit_handler().resolve_latest_location(dataset->base(),
                                                                           *dataset->store());
    if (!found) return std::nullopt;
    latest = std::move(*found);
  }
  if (!latest || latest->version != dataset->version() || latest->path != location.path ||
      latest->size != location.size || latest->e_tag != location.e_tag) {
    return std::nullopt;
  }
  if (stamp) {
    const std::lock_guard lock(mu_);
    auto it = tables_.find(name);
    if (it != tables_.end() && it->second.table == table) {
      it->second.checked = std::make_shared<const Checked>(Checked{dataset, std::move(*stamp)});
    }
  }
  return table;
}

void HeldTables::keep(const std::string& name, Handle table) {
  const std::lock_guard lock(mu_);
  tables_.insert_or_assign(name, Held{std::move(table), nullptr});
}

}  // namespace kevrilon
