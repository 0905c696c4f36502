#include "torvo/index/dense_row_addr_map.h"

#include <algorithm>

namespace torvo::index {
namespace {

// Slot values no row address takes: fragment 0xFFFFFFFF is never assigned.
constexpr uint64_t kAbsent = UINT64_MAX;
constexpr uint64_t kGone = UINT64_MAX - 1;

}  // namespace

DenseRowAddrMap::DenseRowAddrMap(const RowAddrMapping& mapping) : mapping_(mapping) {
  for (auto it = mapping.begin(); it != mapping.end();) {
    const auto fragment = static_cast<uint32_t>(it->first >> 32);
    const auto first = static_cast<uint32_t>(it->first);
    auto end = it;
    uint64_t named = 0, last = first;
    for (; end != mapping.end() && (end->first >> 32) == fragment; ++end) {
      last = static_cast<uint32_t>(end->first);
      ++named;
    }
    Span span{fragment, first, last - first + 1, slots_.size(), true};
    // Slots only where they are at least a quarter full.
    if (span.count > 4 * named + 64) {
      span.dense = false;
      span.count = 0;
    } else {
      slots_.resize(slots_.size() + span.count, kAbsent);
      for (; it != end; ++it) {
        slots_[span.at + (static_cast<uint32_t>(it->first) - first)] =
            it->second ? *it->second : kGone;
      }
    }
    spans_.push_back(span);
    it = end;
  }
}

DenseRowAddrMap::Found DenseRowAddrMap::find(uint64_t addr, uint64_t* moved_to) const {
  const auto fragment = static_cast<uint32_t>(addr >> 32);
  if (spans_.empty()) return Found::kUnmapped;
  if (spans_[last_].fragment != fragment) {
    auto it = std::lower_bound(spans_.begin(), spans_.end(), fragment,
                               [](const Span& s, uint32_t f) { return s.fragment < f; });
    if (it == spans_.end() || it->fragment != fragment) return Found::kUnmapped;
    last_ = static_cast<size_t>(it - spans_.begin());
  }
  const Span& span = spans_[last_];
  if (!span.dense) {
    auto it = mapping_.find(addr);
    if (it == mapping_.end()) return Found::kUnmapped;
    if (!it->second) return Found::kDeleted;
    *moved_to = *it->second;
    return Found::kMoved;
  }
  const uint64_t offset = static_cast<uint32_t>(addr);
  if (offset < span.first || offset - span.first >= span.count) return Found::kUnmapped;
  const uint64_t slot = slots_[span.at + (offset - span.first)];
  if (slot == kAbsent) return Found::kUnmapped;
  if (slot == kGone) return Found::kDeleted;
  *moved_to = slot;
  return Found::kMoved;
}

}  // namespace torvo::index
