#include <fmt/format.h>

#include <utility>

#include "torvo/dataset/fragment_reader.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/optimize/compaction.h"
#include "platform/base/checked.h"

namespace torvo::optimize {

Result<void> CompactionSettings::validate() {
  if (target_rows == 0) {
    return fail(TorvoError::invalid_input("compaction target_rows must be greater than 0"));
  }
  if (max_concurrent_tasks && *max_concurrent_tasks == 0) {
    return fail(
        TorvoError::invalid_input("compaction max_concurrent_tasks must be greater than 0"));
  }
  // Refused before any file is rewritten: the commit would refuse them afterwards.
  if (transaction_properties) {
    TRY(table::check_text_map(*transaction_properties, "Transaction property"));
  }
  if (materialize_deletions && deletion_ratio_threshold >= 1.0f) materialize_deletions = false;
  return {};
}

RewriteMode CompactionSettings::mode_in_force() const {
  if (mode) return *mode;
  if (allow_binary_copy && require_binary_copy) return RewriteMode::kRequireBinaryCopy;
  if (allow_binary_copy) return RewriteMode::kPreferBinaryCopy;
  return RewriteMode::kReencode;
}

CompactionCounts& CompactionCounts::operator+=(const CompactionCounts& o) {
  fragments_replaced += o.fragments_replaced;
  fragments_written += o.fragments_written;
  files_replaced += o.files_replaced;
  files_written += o.files_written;
  return *this;
}

std::vector<size_t> split_by_target(const std::vector<uint64_t>& live_rows, uint64_t target) {
  // The sums hold at the largest count: a fragment's live rows are as its record states them,
  // and a wrapped total would group the fragments as if they held a few rows.
  auto add = [](uint64_t a, uint64_t b) { return base::saturating_add(a, b); };
  const size_t n = live_rows.size();
  std::vector<uint64_t> rest_from(n + 1, 0);  // the live rows of fragments i.. together
  for (size_t i = n; i > 0; --i) rest_from[i - 1] = add(live_rows[i - 1], rest_from[i]);
  std::vector<size_t> bins;
  size_t start = 0;
  while (start < n) {
    size_t end = start;
    uint64_t taken = 0;
    while (end < n && taken < target) taken = add(taken, live_rows[end++]);
    if (end == start) ++end;  // a target of 0 still moves on
    if (end < n && rest_from[end] >= target) {
      bins.push_back(end - start);
      start = end;
    } else {
      bins.push_back(n - start);
      start = n;
    }
  }
  return bins;
}

namespace {

enum class CandidateKind { kMergeWithNeighbours, kRewriteAlone };

struct CandidateRun {
  std::vector<table::Fragment> fragments{};
  std::vector<CandidateKind> kinds{};
  std::vector<uint64_t> live_rows{};
  std::vector<size_t> index_set{};
};

}  // namespace

Result<RewritePlan> make_rewrite_plan(const std::shared_ptr<const Dataset>& dataset,
                                      const CompactionSettings& options) {
  const auto& fragments = *dataset->manifest().fragments;
  TRY_ASSIGN(auto indices, commit::load_indices(*dataset));

  // Which fragments each index covers; a task is covered by an index wholly or not at all.
  // The fragment-reuse entry counts as an index here too, though it finds no rows: the list's
  // load carries its coverage over the recorded rewrite groups as it does every index's, and a
  // reuse entry rebuilt for a concurrent commit covers the new fragments of several of its
  // compactions, so a group that took some of them with other fragments would have every later
  // load of the list refuse it. The fragments of the last deferred compaction thus wait for a
  // later one to join their neighbours.
  std::vector<RoaringBitmap> coverage;
  for (const auto& entry : *indices) {
    if (entry.fragment_bitmap) {
      coverage.push_back(*entry.fragment_bitmap);
      continue;
    }
    TRY_ASSIGN(auto at, dataset->checkout_version(entry.dataset_version));
    RoaringBitmap covered;
    const uint32_t top = at->manifest().max_fragment_id.value_or(0);
    if (top > 0) covered.addRange(0, top);
    coverage.push_back(std::move(covered));
  }

  std::vector<CandidateRun> bins;
  std::optional<CandidateRun> open;
  const auto close = [&] {
    if (open) bins.push_back(std::move(*open));
    open.reset();
  };
  // Fragments are measured one after another on this thread. Their records almost always carry
  // both counts, so a measurement reads nothing; only a fragment written without them reads a
  // footer or a deletion file, and the first error still ends planning as it is met.
  for (size_t position = 0; position < fragments.size(); ++position) {
    const table::Fragment& fragment = fragments[position];
    FileFragment file(dataset, fragment, position);
    TRY_ASSIGN(uint64_t physical, file.physical_rows());
    TRY_ASSIGN(uint64_t deleted, file.deleted_row_count());
    const float ratio = physical == 0 ? 0.0f
                                      : static_cast<float>(deleted) / static_cast<float>(physical);
    std::optional<CandidateKind> kind;
    if (options.materialize_deletions && ratio > options.deletion_ratio_threshold) {
      kind = CandidateKind::kRewriteAlone;
    } else if (physical < options.target_rows) {
      kind = CandidateKind::kMergeWithNeighbours;
    }
    if (!kind) {
      close();
      continue;
    }
    std::vector<size_t> index_set;
    for (size_t i = 0; i < coverage.size(); ++i) {
      if (coverage[i].contains(static_cast<uint32_t>(fragment.id))) index_set.push_back(i);
    }
    if (open && open->index_set != index_set) close();
    if (!open) {
      open.emplace();
      open->index_set = std::move(index_set);
    }
    open->fragments.push_back(fragment);
    open->kinds.push_back(*kind);
    open->live_rows.push_back(physical >= deleted ? physical - deleted : 0);
  }
  close();

  RewritePlan plan;
  plan.options = options;
  for (auto& bin : bins) {
    if (bin.fragments.empty()) continue;
    if (bin.fragments.size() == 1 && bin.kinds[0] == CandidateKind::kMergeWithNeighbours) continue;
    size_t at = 0;
    for (size_t count : split_by_target(bin.live_rows, options.target_rows)) {
      RewriteTask task;
      task.fragments.assign(std::make_move_iterator(bin.fragments.begin() + at),
                            std::make_move_iterator(bin.fragments.begin() + at + count));
      at += count;
      plan.tasks.push_back(std::move(task));
    }
  }
  if (options.source_fragment_cap) {
    uint64_t total = 0;
    size_t keep = 0;
    for (; keep < plan.tasks.size(); ++keep) {
      total += plan.tasks[keep].fragments.size();
      if (total > *options.source_fragment_cap) break;
    }
    plan.tasks.resize(keep);
  }
  return plan;
}

}  // namespace torvo::optimize
