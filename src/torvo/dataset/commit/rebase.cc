// Finishing a rebase: the parts of the committing transaction that concurrent commits made
// stale are rewritten against the newest version.
#include <fmt/format.h>

#include <algorithm>

#include "torvo/dataset/commit/conflict.h"
#include "torvo/dataset/commit/transaction_text.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/index_lookup/system_indices.h"
#include "torvo/table/deletion.h"

namespace torvo::commit {

namespace {

namespace op = table::op;

TorvoError wrong_operation(const Transaction& t) {
  return TorvoError::internal(
      fmt::format("function called against a wrong operation: {}", operation_text(t.operation)));
}

Result<Transaction> finish_create_index(RebaseContext& ctx, const Dataset& newest) {
  auto* index = ctx.transaction.as<op::CreateIndex>();
  if (!index) return fail(wrong_operation(ctx.transaction));
  const auto& store = *newest.store();
  const auto& base = newest.base();
  auto named = [&](std::string_view name) {
    return std::find_if(index->new_indices.begin(), index->new_indices.end(),
                        [&](const IndexMetadata& i) { return i.name == name; });
  };

  auto reuse = named(table::kFragReuseIndexName);
  if (reuse != index->new_indices.end() && !ctx.frag_reuse_conflicts.empty()) {
    std::vector<FragReuseVersion> taken;
    for (const auto& conflict : ctx.frag_reuse_conflicts) {
      TRY_ASSIGN(auto details, load_frag_reuse_index_details(store, base, conflict));
      const FragReuseVersion* newest_version = nullptr;
      for (const auto& v : details->versions) {
        if (!newest_version || v.dataset_version >= newest_version->dataset_version) {
          newest_version = &v;
        }
      }
      // An entry without versions offers nothing to carry over.
      if (newest_version) taken.push_back(*newest_version);
    }
    // The versions are merged into the fragment-reuse entry itself, wherever it stands in the
    // list: the details of any other index are no fragment-reuse details.
    TRY_ASSIGN(auto own, load_frag_reuse_index_details(store, base, *reuse));
    std::vector<FragReuseVersion> merged = own->versions;
    merged.insert(merged.end(), taken.begin(), taken.end());
    // The rebuilt entry describes the version it is rebased onto, not the one it was read at.
    TRY_ASSIGN(auto rebuilt,
               build_frag_reuse_index(store, base, *reuse, merged,
                                      frag_reuse_new_fragment_ids(merged), newest.version()));
    // The rebuilt entry replaces every entry of its name: a table holds one fragment-reuse
    // index, and a second would be committed beside it.
    std::erase_if(index->new_indices,
                  [](const IndexMetadata& i) { return i.name == table::kFragReuseIndexName; });
    index->new_indices.push_back(std::move(rebuilt));
  }

  auto wal = named(table::kMemWalIndexName);
  if (wal != index->new_indices.end() && !ctx.concurrent_merged_generations.empty()) {
    IndexMetadata entry = *wal;
    index->new_indices.erase(wal);
    TRY_ASSIGN(auto details, load_mem_wal_index_details(entry));
    for (const auto& g : ctx.concurrent_merged_generations) {
      auto held =
          std::find_if(details.merged_generations.begin(), details.merged_generations.end(),
                       [&](const MergedGeneration& m) { return m.region_id == g.region_id; });
      if (held != details.merged_generations.end()) {
        held->generation = std::max(held->generation, g.generation);
      } else {
        details.merged_generations.push_back(g);
      }
    }
    TRY_ASSIGN(auto rebuilt, new_mem_wal_index(newest.version(), std::move(details)));
    index->new_indices.push_back(std::move(rebuilt));
  }

  for (std::string_view name : {table::kFragReuseIndexName, table::kMemWalIndexName}) {
    if (named(name) == index->new_indices.end()) continue;
    TRY_ASSIGN(auto current, load_indices(newest));
    for (const auto& entry : *current) {
      if (entry.name != name) continue;
      bool listed = std::any_of(index->removed_indices.begin(), index->removed_indices.end(),
                                [&](const IndexMetadata& r) { return r.uuid == entry.uuid; });
      if (!listed) index->removed_indices.push_back(entry);
    }
  }
  return std::move(ctx.transaction);
}

Result<Transaction> finish_rewrite(RebaseContext& ctx, const Dataset& newest) {
  auto* rewrite = ctx.transaction.as<op::Rewrite>();
  if (!rewrite) return fail(wrong_operation(ctx.transaction));
  if (!rewrite->frag_reuse_index || ctx.frag_reuse_conflicts.empty()) {
    return std::move(ctx.transaction);
  }
  const auto& store = *newest.store();
  const auto& base = newest.base();
  TRY_ASSIGN(auto own, load_frag_reuse_index_details(store, base, *rewrite->frag_reuse_index));
  std::optional<uint64_t> threshold;
  for (const auto& v : own->versions) {
    threshold = threshold ? std::min(*threshold, v.dataset_version) : v.dataset_version;
  }
  for (const auto& conflict : ctx.frag_reuse_conflicts) {
    TRY_ASSIGN(auto details, load_frag_reuse_index_details(store, base, conflict));
    if (!details->versions.empty()) {
      uint64_t oldest = details->versions.front().dataset_version;
      for (const auto& v : details->versions) oldest = std::min(oldest, v.dataset_version);
      threshold = threshold ? std::max(*threshold, oldest) : oldest;
    } else {
      std::optional<uint64_t> newest_own;
      for (const auto& v : own->versions) {
        newest_own = newest_own ? std::max(*newest_own, v.dataset_version) : v.dataset_version;
      }
      // With nothing recorded on either side there is nothing to trim.
      if (newest_own) threshold = newest_own;
    }
  }
  std::vector<FragReuseVersion> kept;
  for (const auto& v : own->versions) {
    if (!threshold || v.dataset_version >= *threshold) kept.push_back(v);
  }
  TRY_ASSIGN(auto rebuilt,
             build_frag_reuse_index(store, base, *rewrite->frag_reuse_index, kept,
                                    frag_reuse_new_fragment_ids(kept), newest.version()));
  rewrite->frag_reuse_index = std::move(rebuilt);
  return std::move(ctx.transaction);
}

Result<Transaction> rebase_deletions(RebaseContext& ctx, const Dataset& newest) {
  uint64_t newest_version = newest.version();
  std::vector<uint64_t> marked;
  for (const auto& [id, entry] : ctx.read_version_fragments) {
    if (entry.touched_concurrently) marked.push_back(id);
  }
  if (marked.empty()) {
    ctx.transaction.read_version = newest_version;
    return std::move(ctx.transaction);
  }
  if (!ctx.affected_row_addrs) {
    return fail(TorvoError::internal(
        "We have a transaction that needs to be rebased, but we don't have any affected rows."));
  }
  std::set<uint64_t> marked_set(marked.begin(), marked.end());
  std::map<uint32_t, RoaringBitmap> concurrent;
  // Read one after another: only fragments both writers changed are here, usually one or two,
  // and each read is a cache hit for the writer that made it.
  for (const auto& f : *newest.manifest().fragments) {
    if (!marked_set.contains(f.id)) continue;
    if (!f.deletion_file) {
      return fail(TorvoError::internal("there should be a deletion file"));
    }
    TRY_ASSIGN(auto vector, newest.deletion_vector(f));
    concurrent[static_cast<uint32_t>(f.id)] = vector->to_bitmap();
  }
  auto concurrent_map = RowAddrTreeMap::from_fragment_bitmaps(concurrent);
  auto overlap = RowAddrTreeMap::intersection(concurrent_map, *ctx.affected_row_addrs);
  auto overlap_len = overlap.len();
  if (!overlap_len || *overlap_len != 0) {
    // Only the five smallest row addresses in common are named: a large overlap would
    // otherwise make a message of millions of addresses. Each is written whole (fragment id
    // times 2^32 plus the offset), the form row addresses take in every other message.
    std::vector<uint64_t> shown;
    if (auto it = overlap.iter()) {
      while (shown.size() < 5) {
        auto addr = it->next();
        if (!addr) break;
        shown.push_back(*addr);
      }
    }
    return fail(TorvoError::retryable_commit_conflict(
        newest_version,
        fmt::format("This {} transaction was preempted by concurrent transaction {} (both "
                    "modified rows at addresses [{}]). Please retry",
                    ctx.transaction.uuid, newest_version, fmt::join(shown, ", "))));
  }
  auto merged = RowAddrTreeMap::union_(concurrent_map, *ctx.affected_row_addrs);
  // A fragment the transaction keeps takes the concurrent deletions and its own deletion file:
  // its affected rows also name the rows a merge rewrote in place, which stay in the fragment.
  const auto* as_delete = ctx.transaction.as<op::Delete>();
  const auto& kept = as_delete ? as_delete->updated_fragments
                               : ctx.transaction.as<op::Update>()->updated_fragments;
  std::map<uint64_t, RoaringBitmap> own;
  for (const auto& f : kept) {
    if (!marked_set.contains(f.id)) continue;
    RoaringBitmap deleted;
    if (f.deletion_file) {
      TRY_ASSIGN(auto vector, newest.deletion_vector(f));
      if (vector) deleted = vector->to_bitmap();
    }
    own[f.id] = std::move(deleted);
  }
  std::map<uint64_t, table::DeletionFile> written;
  std::vector<uint64_t> fully_deleted;
  for (uint64_t id : marked) {
    RoaringBitmap selection;
    auto own_deletions = own.find(id);
    if (own_deletions != own.end()) {
      selection = own_deletions->second | concurrent[static_cast<uint32_t>(id)];
    } else if (auto found = merged.inner.find(static_cast<uint32_t>(id));
               found != merged.inner.end()) {
      if (found->second.is_full()) {
        return fail(TorvoError::internal("there should be a deletion bitmap"));
      }
      selection = found->second.bitmap();
    }
    const auto& before = ctx.read_version_fragments.at(id).fragment;
    if (before.physical_rows && *before.physical_rows == selection.cardinality()) {
      fully_deleted.push_back(id);
      continue;
    }
    auto vector = selection.isEmpty() ? DeletionVector::none()
                                      : DeletionVector::from_bitmap(std::move(selection));
    TRY_ASSIGN(auto file, table::write_deletion_file(*newest.store(), newest.base(), id,
                                                     newest_version, vector));
    if (!file) return fail(TorvoError::internal("there should be a deletion file"));
    newest.metadata_cache().insert(table::deletion_cache_key(id, *file),
                                   std::make_shared<const DeletionVector>(std::move(vector)));
    written[id] = *file;
  }
  auto apply = [&](std::vector<Fragment>& updated, std::vector<uint64_t>& removed) {
    for (auto& f : updated) {
      auto it = written.find(f.id);
      if (it != written.end()) f.deletion_file = it->second;
    }
    removed.insert(removed.end(), fully_deleted.begin(), fully_deleted.end());
  };
  if (auto* d = ctx.transaction.as<op::Delete>()) {
    apply(d->updated_fragments, d->deleted_fragment_ids);
  } else if (auto* u = ctx.transaction.as<op::Update>()) {
    apply(u->updated_fragments, u->removed_fragment_ids);
  }
  ctx.transaction.read_version = newest_version;
  return std::move(ctx.transaction);
}

}  // namespace

Result<Transaction> RebaseContext::finish(const Dataset& newest) && {
  if (transaction.as<op::Delete>() || transaction.as<op::Update>()) {
    return rebase_deletions(*this, newest);
  }
  if (transaction.as<op::CreateIndex>()) return finish_create_index(*this, newest);
  if (transaction.as<op::Rewrite>()) return finish_rewrite(*this, newest);
  return std::move(transaction);
}

}  // namespace torvo::commit
