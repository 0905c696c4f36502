/*
 * Orders the pairs by where their fragment stands in the given list, not by id value: for
 * fragments 7, 3 the pairs of 7 come first.
 */
#include "torvo/dataset/commit/row_id_order.h"

#include <algorithm>
#include <unordered_map>

namespace torvo::commit {

Result<void> sort_row_id_sequences_by_fragment(std::vector<RowIdSequencePair>& pairs,
                                               const std::vector<table::Fragment>& fragments) {
  if (pairs.size() < 2) return {};
  std::unordered_map<uint64_t, size_t> position;
  for (size_t i = 0; i < fragments.size(); ++i) position.try_emplace(fragments[i].id, i);
  std::vector<std::pair<size_t, RowIdSequencePair>> keyed;
  keyed.reserve(pairs.size());
  for (auto& pair : pairs) {
    auto it = position.find(pair.first);
    // A broken caller is told so and the commit stops; the process goes on.
    if (it == position.end()) return fail(TorvoError::internal("Fragment not found"));
    // Copied, not moved: a later pair may still name an unknown fragment, and the caller's pairs
    // must then be intact.
    keyed.emplace_back(it->second, pair);
  }
  std::ranges::stable_sort(keyed, {}, &std::pair<size_t, RowIdSequencePair>::first);
  for (size_t i = 0; i < pairs.size(); ++i) pairs[i] = std::move(keyed[i].second);
  return {};
}

}  // namespace torvo::commit
