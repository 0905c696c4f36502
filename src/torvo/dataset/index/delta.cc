#include "torvo/dataset/index/delta.h"

#include <chrono>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "torvo/dataset/commit/commit_builder.h"
#include "torvo/dataset/commit/transaction_text.h"
#include "torvo/dataset/index_lookup/load_indices.h"

namespace torvo {

Result<void> optimize_index_deltas(std::shared_ptr<Dataset>& dataset,
                                   const IndexOptimizeOptions& options,
                                   const DeltaMergeStep& merge_step) {
  // Refused before any merged index file is written: the commit would refuse them afterwards.
  if (options.transaction_properties) {
    TRY(table::check_text_map(*options.transaction_properties, "Transaction property"));
  }
  const auto snapshot = std::make_shared<const Dataset>(*dataset);
  TRY_ASSIGN(auto indices, commit::load_indices(*dataset));
  std::optional<std::unordered_set<std::string>> wanted;
  if (options.index_name_filter) {
    wanted.emplace(options.index_name_filter->begin(), options.index_name_filter->end());
  }
  // Groups in order of first appearance, so that the transaction does not depend on hashing.
  std::vector<std::vector<const table::IndexMetadata*>> groups;
  std::unordered_map<std::string, size_t> group_of;
  for (const auto& idx : *indices) {
    if (wanted && !wanted->contains(idx.name)) continue;
    if (idx.name == table::kMemWalIndexName || idx.name == table::kFragReuseIndexName) continue;
    auto [it, added] = group_of.try_emplace(idx.name, groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(&idx);
  }
  table::op::CreateIndex operation;
  // Who holds each uuid: the entries listed now, then the merged entries of this call. The commit
  // replaces an entry by giving another the same uuid, so a merged entry under a uuid already
  // held would drop another index's entry, or a delta the merge keeps, with no error; under a
  // consumed delta's it would share the directory whose files go with that delta. The merge
  // steps make a fresh uuid; one that does not is refused here, before anything is committed.
  std::map<table::Uuid, std::string> held;
  for (const auto& idx : *indices) held.try_emplace(idx.uuid, "the index " + idx.name);
  for (const auto& group : groups) {
    TRY_ASSIGN(auto outcome, merge_step(snapshot, group, options));
    if (!outcome) continue;
    const table::IndexMetadata& last = *group.back();
    auto [holder, fresh] =
        held.try_emplace(outcome->merged_uuid, "the merged index " + last.name);
    if (!fresh) {
      return fail(TorvoError::internal(
          "the merged index " + last.name + " takes uuid " +
          table::uuid_to_string(outcome->merged_uuid) + ", which is already listed for " +
          holder->second + ": nothing is committed"));
    }
    table::IndexMetadata merged;
    merged.uuid = outcome->merged_uuid;
    merged.name = last.name;
    merged.fields = last.fields;
    merged.dataset_version = dataset->version();
    merged.fragment_bitmap =
        std::make_shared<const RoaringBitmap>(std::move(outcome->merged_fragment_bitmap));
    // No type: the entries came without details, and the merged one is recorded without them
    // too (they are worked out from its files), never as details of an empty type.
    if (!outcome->merged_details.type_url().empty()) {
      merged.index_details =
          std::make_shared<const google::protobuf::Any>(std::move(outcome->merged_details));
    }
    merged.index_version = outcome->merged_index_version;
    merged.created_at = std::chrono::system_clock::now();
    merged.files = std::move(outcome->merged_files);
    operation.removed_indices.reserve(operation.removed_indices.size() +
                                      outcome->consumed_deltas.size());
    for (const auto* consumed : outcome->consumed_deltas) {
      operation.removed_indices.push_back(*consumed);
    }
    operation.new_indices.push_back(std::move(merged));
  }
  if (operation.new_indices.empty()) return {};
  auto transaction = table::Transaction::create(dataset->version(), std::move(operation));
  transaction.transaction_properties = options.transaction_properties;
  commit::CommitBuilder builder{std::shared_ptr<const Dataset>(dataset)};
  builder.session = dataset->session();
  TRY_ASSIGN(dataset, std::move(builder).execute(std::move(transaction)));
  return {};
}

Result<std::vector<std::vector<table::Fragment>>> covered_fragments_per_delta(
    const Dataset& dataset, const std::string& name) {
  TRY_ASSIGN(auto indices, commit::load_indices(dataset));
  std::vector<std::vector<table::Fragment>> covered;
  for (const auto& idx : *indices) {
    if (idx.name != name) continue;
    if (!idx.fragment_bitmap) {
      return std::unexpected(
          TorvoError::index("Please upgrade torvo to 0.8+ to use this function"));
    }
    auto& fragments = covered.emplace_back();
    fragments.reserve(idx.fragment_bitmap->cardinality());
    for (const auto& fragment : *dataset.manifest().fragments) {
      // A bitmap holds 32-bit ids: a larger fragment id is never one it covers.
      if (fragment.id <= UINT32_MAX &&
          idx.fragment_bitmap->contains(static_cast<uint32_t>(fragment.id))) {
        fragments.push_back(fragment);
      }
    }
  }
  return covered;
}

std::string index_list_debug_text(const std::vector<const table::IndexMetadata*>& indices,
                                  bool pretty) {
  std::vector<DebugValue> items;
  items.reserve(indices.size());
  for (const auto* idx : indices) items.push_back(commit::debug_value(*idx));
  return DebugValue::list(std::move(items)).render(pretty);
}

}  // namespace torvo
