#include "kevrilon/core/held_tables.h"

#include <utility>

#include "torvo/dataset/dataset.h"
#include "torvo/table/commit.h"

namespace kevrilon {

std::optional<HeldTables::Handle> HeldTables::current(const std::string& name) const {
  Handle table;
  {
    const std::lock_guard lock(mu_);
    auto it = tables_.find(name);
    if (it == tables_.end()) return std::nullopt;
    table = it->second;
  }
  // A table that follows other writers by itself, or one pinned at a version, is not held.
  auto [dataset, pinned] = table->dataset().snapshot();
  if (!dataset || pinned || table->dataset().mode() != torvodb::ConsistencyMode::kLazy) {
    return std::nullopt;
  }
  const torvo::table::ManifestLocation& held = dataset->location();
  // Without the file's identity a table made again at the same version number could not be
  // told apart.
  if (!held.e_tag || !held.size) return std::nullopt;
  auto latest =
      dataset->commit_handler()->resolve_latest_location(dataset->base(), *dataset->store());
  if (!latest || latest->version != dataset->version() || latest->path != held.path ||
      latest->size != held.size || latest->e_tag != held.e_tag) {
    return std::nullopt;
  }
  return table;
}

void HeldTables::keep(const std::string& name, Handle table) {
  const std::lock_guard lock(mu_);
  tables_.insert_or_assign(name, std::move(table));
}

}  // namespace kevrilon
