#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "torvo/core/cpu_pool.h"
#include "torvo/dataset/commit/commit_builder.h"
#include "torvo/dataset/index/remap.h"
#include "torvo/dataset/index_lookup/frag_reuse.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/index_lookup/lookup.h"
#include "torvo/dataset/index_lookup/system_indices.h"
#include "torvo/dataset/index_lookup/utils.h"
#include "torvo/dataset/optimize/compaction.h"

namespace torvo::optimize {
namespace {

Result<std::shared_ptr<Dataset>> commit_on(const std::shared_ptr<Dataset>& dataset,
                                           table::Transaction transaction) {
  commit::CommitBuilder builder{std::shared_ptr<const Dataset>(dataset)};
  builder.session = dataset->session();
  builder.commit_options.retry_limit = 20;
  return std::move(builder).execute(std::move(transaction));
}

std::vector<commit::FragDigest> digests_of(const std::vector<table::Fragment>& fragments,
                                           Result<void>& status) {
  std::vector<commit::FragDigest> out;
  out.reserve(fragments.size());
  for (const auto& f : fragments) {
    auto digest = frag_digest_of(f);
    if (!digest) {
      status = fail(std::move(digest).error());
      return out;
    }
    out.push_back(*digest);
  }
  return out;
}

// Where one task moved each old row: the kept addresses (ascending) pair in order with the new
// fragments' rows; every other row of the old fragments is gone. A hand-off that does not fit
// the fragments is damaged. Without `mapping` the hand-off is only checked.
Result<void> pair_row_addresses(const std::vector<uint64_t>& kept,
                                const std::vector<table::Fragment>& old_fragments,
                                const std::vector<table::Fragment>& new_fragments,
                                index::DenseRowAddrMap* mapping) {
  uint64_t new_rows = 0;
  for (const auto& f : new_fragments) {
    if (!f.physical_rows) {
      return fail(TorvoError::internal("Fragment doesn't have physical rows recorded"));
    }
    new_rows += *f.physical_rows;
  }
  if (kept.size() != new_rows) {
    return fail(TorvoError::io(fmt::format(
        "the row-address hand-off names {} rows but the rewrite wrote {}", kept.size(), new_rows)));
  }
  // The old fragments in id order, so that their addresses ascend with the kept ones.
  std::vector<const table::Fragment*> old_sorted;
  for (const auto& f : old_fragments) {
    if (!f.physical_rows) {
      return fail(TorvoError::internal("Fragment doesn't have physical rows recorded"));
    }
    old_sorted.push_back(&f);
  }
  std::sort(old_sorted.begin(), old_sorted.end(),
            [](const auto* a, const auto* b) { return a->id < b->id; });
  size_t k = 0;
  size_t new_index = 0;
  uint64_t new_offset = 0;
  const auto next_new = [&]() {
    while (new_offset >= *new_fragments[new_index].physical_rows) {
      ++new_index;
      new_offset = 0;
    }
    return new_fragments[new_index].id << 32 | new_offset++;
  };
  for (const auto* f : old_sorted) {
    const uint64_t first = f->id << 32;
    const uint64_t end = first + *f->physical_rows;
    if (k < kept.size() && kept[k] < first) break;  // an address outside every fragment
    if (!mapping) {
      while (k < kept.size() && kept[k] < end) ++k;
      continue;
    }
    // Every offset starts deleted; the kept ones move.
    std::span<uint64_t> slots =
        mapping->add_fragment(static_cast<uint32_t>(f->id), *f->physical_rows);
    for (; k < kept.size() && kept[k] < end; ++k) slots[kept[k] - first] = next_new();
  }
  if (k != kept.size()) {
    return fail(TorvoError::io(fmt::format(
        "the row-address hand-off names row {} outside the rewritten fragments", kept[k])));
  }
  return {};
}

// Whether the version has an index other than the system ones: only those need remapping.
Result<bool> has_user_indexes(const Dataset& dataset) {
  TRY_ASSIGN(auto indices, commit::load_indices(dataset));
  for (const auto& e : *indices) {
    if (e.name != table::kFragReuseIndexName && e.name != table::kMemWalIndexName) return true;
  }
  return false;
}

Result<table::IndexMetadata> extend_frag_reuse_entry(const Dataset& dataset,
                                                     std::vector<commit::FragReuseGroup> groups,
                                                     const RoaringBitmap& new_fragments) {
  commit::FragReuseVersion version{dataset.version(), std::move(groups)};
  // The first entry of the name is the one carried on; the commit replaces every entry of the
  // name with the new one, so a second copy ends here rather than refusing the compaction.
  std::optional<table::IndexMetadata> existing;
  {
    TRY_ASSIGN(auto indices, commit::load_indices(dataset));
    for (const auto& e : *indices) {
      if (e.name == table::kFragReuseIndexName) {
        existing = e;
        break;
      }
    }
  }
  std::vector<commit::FragReuseVersion> versions;
  table::IndexMetadata base;
  if (existing) {
    TRY_ASSIGN(auto details,
               commit::load_frag_reuse_index_details(*dataset.store(), dataset.base(), *existing));
    versions = details->versions;
    base = *existing;
  }
  versions.push_back(std::move(version));
  TRY_ASSIGN(auto entry,
             commit::build_frag_reuse_index(*dataset.store(), dataset.base(), base,
                                            commit::frag_reuse_versions_sorted(versions),
                                            new_fragments, dataset.version()));
  return entry;
}

}  // namespace

AddressRemapper default_address_remapper() {
  return [](const Dataset& dataset, const index::RowAddrMapping& mapping,
            const std::vector<uint64_t>& affected) {
    return dsindex::remap_index_entries(dataset, mapping, affected);
  };
}

Result<void> reserve_new_fragment_ids(const Dataset& dataset,
                                      const std::vector<table::Fragment*>& fragments) {
  if (fragments.size() > UINT32_MAX) {
    return fail(TorvoError::invalid_input("Cannot reserve more than 2^32 - 1 fragment ids"));
  }
  const auto n = static_cast<uint32_t>(fragments.size());
  auto transaction = table::Transaction::create(dataset.version(), table::op::ReserveFragments{n});
  TRY_ASSIGN(auto committed,
             commit_on(std::make_shared<Dataset>(dataset), std::move(transaction)));
  const uint64_t top = uint64_t{committed->manifest().max_fragment_id.value_or(0)} + 1;
  for (uint32_t i = 0; i < n; ++i) fragments[i]->id = top - n + i;
  return {};
}

Result<CompactionCounts> commit_rewrite_outcomes(std::shared_ptr<Dataset>& dataset,
                                                 std::vector<RewriteOutcome> outcomes,
                                                 const CompactionSettings& options,
                                                 const AddressRemapper& remapper) {
  CompactionCounts sums;
  if (outcomes.empty()) return sums;
  const bool stable = dataset->manifest().uses_stable_row_ids();
  bool defer = options.defer_index_remap;
  // Indexes written before an earlier deferred compaction name addresses only the reuse entry
  // translates; they keep being translated, so this compaction is recorded the same way.
  if (!stable && !defer) {
    TRY_ASSIGN(auto reuse_uuid, dsindex::frag_reuse_index_uuid(*dataset));
    if (reuse_uuid) defer = true;
  }
  if (defer) {
    for (const auto& o : outcomes) {
      if (!o.row_addrs) {
        return fail(
            TorvoError::internal("defer_index_remap requires row_addrs but none were provided"));
      }
    }
  }
  const bool immediate = !stable && !defer;
  const bool remap_needed = immediate && (remapper || has_user_indexes(*dataset).value_or(true));
  const bool any_addrs =
      std::any_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.row_addrs; });

  // Every hand-off is read and checked against its fragments before the ids are reserved, so a
  // damaged one refuses the compaction without leaving the reservation's version behind.
  std::vector<std::vector<uint64_t>> kept(outcomes.size());
  for (size_t i = 0; i < outcomes.size() && !stable; ++i) {
    const RewriteOutcome& o = outcomes[i];
    if (!o.row_addrs) {
      return fail(TorvoError::internal("an index remap requires the rewritten rows' addresses"));
    }
    TRY_ASSIGN(auto addrs, decode_row_addrs(*o.row_addrs));
    TRY(pair_row_addresses(addrs, o.source_fragments, o.new_fragments, nullptr));
    // The deferred remap stores the bytes as they came; only a remap now maps the rows.
    if (remap_needed) kept[i] = std::move(addrs);
  }

  if (any_addrs) {
    std::vector<table::Fragment*> fresh;
    for (auto& o : outcomes) {
      if (!o.row_addrs) continue;
      for (auto& f : o.new_fragments) fresh.push_back(&f);
    }
    TRY(reserve_new_fragment_ids(*dataset, fresh));
  }

  std::vector<table::RewriteGroup> groups;
  groups.reserve(outcomes.size());
  index::DenseRowAddrMap mapping;
  std::vector<commit::FragReuseGroup> reuse_groups;
  RoaringBitmap new_fragment_bitmap;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    RewriteOutcome& o = outcomes[i];
    sums += o.metrics;
    if (remap_needed) {
      TRY(pair_row_addresses(kept[i], o.source_fragments, o.new_fragments, &mapping));
      kept[i] = {};
    }
    if (defer) {
      Result<void> status;
      commit::FragReuseGroup group;
      group.changed_row_addrs = std::move(*o.row_addrs);
      group.old_frags = digests_of(o.source_fragments, status);
      group.new_frags = digests_of(o.new_fragments, status);
      TRY(status);
      // A fragment without rows has no address to translate, and the reuse entry's reader
      // refuses a group naming one: it is left out of the digests.
      std::erase_if(group.old_frags, [](const auto& d) { return d.physical_rows == 0; });
      for (const auto& f : o.new_fragments) new_fragment_bitmap.add(static_cast<uint32_t>(f.id));
      reuse_groups.push_back(std::move(group));
    }
    groups.push_back({std::move(o.source_fragments), std::move(o.new_fragments)});
  }

  table::op::Rewrite rewrite;
  if (remap_needed) {
    std::vector<uint64_t> affected;
    for (const auto& g : groups) {
      for (const auto& f : g.old_fragments) affected.push_back(f.id);
    }
    mapping.seal();
    if (remapper) {
      TRY_ASSIGN(rewrite.rewritten_indices, remapper(*dataset, mapping.tree(), affected));
    } else {
      TRY_ASSIGN(rewrite.rewritten_indices,
                 dsindex::remap_index_entries(*dataset, mapping, affected));
    }
  }
  if (!any_addrs && !defer) {
    std::vector<table::Fragment*> fresh;
    for (auto& g : groups) {
      for (auto& f : g.new_fragments) fresh.push_back(&f);
    }
    TRY(reserve_new_fragment_ids(*dataset, fresh));
  }
  if (defer) {
    TRY_ASSIGN(rewrite.frag_reuse_index,
               extend_frag_reuse_entry(*dataset, std::move(reuse_groups), new_fragment_bitmap));
  }
  rewrite.groups = std::move(groups);
  auto transaction = table::Transaction::create(dataset->version(), std::move(rewrite));
  transaction.transaction_properties = options.transaction_properties;
  TRY_ASSIGN(dataset, commit_on(dataset, std::move(transaction)));
  return sums;
}

Result<CompactionCounts> compact_dataset(std::shared_ptr<Dataset>& dataset,
                                         CompactionSettings settings,
                                         const AddressRemapper& remapper) {
  TRY(settings.validate());
  std::shared_ptr<const Dataset> snapshot = dataset;
  TRY_ASSIGN(RewritePlan plan, make_rewrite_plan(snapshot, settings));
  if (plan.tasks.empty()) return CompactionCounts{};

  size_t workers = 0;
  if (settings.max_concurrent_tasks) {
    // Each task in progress holds a thread of its own: a limit past a thousand would only ask
    // the system for threads that cannot run at once.
    workers = static_cast<size_t>(std::min<uint64_t>(*settings.max_concurrent_tasks, 1024));
  } else {
    TRY_ASSIGN(workers, cpu_thread_count());
  }
  workers = std::max<size_t>(1, std::min(workers, plan.tasks.size()));

  std::vector<RewriteOutcome> outcomes;
  std::optional<TorvoError> failure;
  std::mutex mutex;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  const auto work = [&] {
    while (!failed.load()) {
      const size_t i = next.fetch_add(1);
      if (i >= plan.tasks.size()) return;
      auto outcome = rewrite_compaction_task(snapshot, std::move(plan.tasks[i]), plan.options);
      std::lock_guard lock(mutex);
      if (!outcome) {
        if (!failure) failure = std::move(outcome).error();
        failed = true;
        return;
      }
      outcomes.push_back(std::move(*outcome));
    }
  };
  // A task that fails stops the others from taking more; those already running end their rewrite
  // (a thread cannot be stopped where it stands) and their outcomes are dropped with the rest.
  if (workers == 1) {
    work();
  } else {
    std::vector<std::thread> threads;
    for (size_t w = 0; w < workers; ++w) {
      // A thread the system refuses only means fewer tasks at once: the threads it gave take
      // them all, and with none the calling thread does. The refusal must not leave this call
      // as an exception, nor with threads started and never joined.
      try {
        threads.emplace_back(work);
      } catch (const std::system_error&) {
        break;
      }
    }
    if (threads.empty()) work();
    for (auto& t : threads) t.join();
  }
  if (failure) return fail(std::move(*failure));
  return commit_rewrite_outcomes(dataset, std::move(outcomes), plan.options, remapper);
}

}  // namespace torvo::optimize
