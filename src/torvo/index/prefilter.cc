/*
 * Computes which positions of a row id list pass a prefilter, by the mask or trivially.
 */
#include "torvo/index/prefilter.h"

#include <numeric>

namespace torvo::index {

std::vector<uint64_t> IndexPrefilter::selected_positions(std::span<const uint64_t> row_ids) const {
  const auto m = mask();
  std::vector<uint64_t> out;
  for (size_t i = 0; i < row_ids.size(); ++i) {
    // Keeps the index, not the row id, so output ascends and duplicate ids each keep their place.
    if (m->selected(row_ids[i])) out.push_back(i);
  }
  return out;
}

std::vector<uint64_t> NoPrefilter::selected_positions(std::span<const uint64_t> row_ids) const {
  std::vector<uint64_t> out(row_ids.size());
  std::iota(out.begin(), out.end(), uint64_t{0});
  return out;
}

}  // namespace torvo::index
