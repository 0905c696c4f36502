/*
 * Runs table maintenance as three steps, compaction, pruning and index upkeep, either one alone or
 * all in that order. Each step checks again that the table may be written and fetches the dataset
 * it holds at that moment, so a later step works on what an earlier one published. Compaction and
 * index upkeep change a copy, which replaces the held dataset only on success. Engine errors are
 * converted to the database layer's own before they are returned.
 */
#include <fmt/format.h>

#include <utility>

#include "torvo/dataset/index/merge.h"
#include "torvodb/table.h"

namespace torvodb {
namespace {

// Seven days, used when a prune request names no age.
constexpr std::chrono::seconds kDefaultPruneAge{7 * 24 * 3600};

Result<torvo::optimize::CompactionCounts> compact_step(
    const NativeTable& table, torvo::optimize::CompactionSettings settings,
    const torvo::optimize::AddressRemapper& remapper = {}) {
  TRY(table.ensure_mutable());
  TRY_ASSIGN(auto current, table.dataset().get());
  // A private handle: readers keep the held dataset until the compaction's version is published.
  auto dataset = std::make_shared<torvo::Dataset>(*current);
  auto counts = torvo::optimize::compact_dataset(dataset, std::move(settings), remapper);
  // Returning here skips set_latest, so after a failure the table still holds the dataset it had
  // before.
  if (!counts) return fail(from_torvo(counts.error()));
  table.dataset().set_latest(std::move(dataset));
  return *counts;
}

Result<torvo::CleanupStats> prune_step(const NativeTable& table,
                                       const OptimizeRequest::Prune& prune) {
  TRY(table.ensure_mutable());
  TRY_ASSIGN(auto current, table.dataset().get());
  torvo::CleanupOptions options;
  const auto age = std::chrono::duration_cast<std::chrono::system_clock::duration>(
      prune.older_than.value_or(kDefaultPruneAge));
  // The cutoff is now minus the age; an age that puts it past the clock's range (some 292 years
  // either side of 1970) is refused, never wrapped into a cutoff on the other side of now.
  const auto now = std::chrono::system_clock::now().time_since_epoch().count();
  std::chrono::system_clock::rep cutoff = 0;
  // The builtin reports overflow through its return value; a plain signed subtraction that
  // overflowed would be undefined behaviour.
  if (__builtin_sub_overflow(now, age.count(), &cutoff)) {
    return fail(Error::invalid_input(fmt::format(
        "older_than of {} ns puts the cutoff outside the representable time range", age.count())));
  }
  options.cutoff_time =
      std::chrono::system_clock::time_point(std::chrono::system_clock::duration(cutoff));
  // Unset flags count as false here and as true on the next line. The empty Prune that a full
  // optimize passes therefore runs with these values and the seven-day age.
  options.remove_recent_files = prune.delete_unverified.value_or(false);
  options.error_if_tagged_old_versions = prune.error_if_tagged_old_versions.value_or(true);
  auto stats = torvo::cleanup_old_versions(*current, options);
  if (!stats) return fail(from_torvo(stats.error()));
  return *stats;
}

// Publishes the way compact_step does: work on a copy, then set_latest once the engine has
// succeeded.
Result<void> index_step(const NativeTable& table, const torvo::IndexOptimizeOptions& options) {
  TRY(table.ensure_mutable());
  TRY_ASSIGN(auto current, table.dataset().get());
  auto dataset = std::make_shared<torvo::Dataset>(*current);
  auto done = torvo::dsindex::optimize_indices(dataset, options);
  if (!done) return fail(from_torvo(done.error()));
  table.dataset().set_latest(std::move(dataset));
  return {};
}

}  // namespace

// Fills in statistics only for the steps that ran; index upkeep reports none. In a full run a
// failing step ends the call with its error, but what earlier steps published stays in place.
Result<OptimizeStatistics> NativeTable::optimize(OptimizeRequest request) const {
  OptimizeStatistics stats;
  if (std::holds_alternative<OptimizeRequest::All>(request.kind)) {
    TRY_ASSIGN(stats.compaction, compact_step(*this, {}));
    TRY_ASSIGN(stats.prune, prune_step(*this, {}));
    TRY(index_step(*this, {}));
  } else if (auto* compact = std::get_if<OptimizeRequest::Compact>(&request.kind)) {
    TRY_ASSIGN(stats.compaction,
               compact_step(*this, std::move(compact->settings), compact->index_remapper));
  } else if (auto* prune = std::get_if<OptimizeRequest::Prune>(&request.kind)) {
    TRY_ASSIGN(stats.prune, prune_step(*this, *prune));
  } else {
    // std::get throws if the request holds another alternative, so a new kind of request needs its
    // own branch above.
    TRY(index_step(*this, std::get<OptimizeRequest::Index>(request.kind).settings));
  }
  return stats;
}

}  // namespace torvodb
