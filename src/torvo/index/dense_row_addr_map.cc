/*
 * Turns old row addresses into new ones through flat runs of slots, one run per fragment, all kept
 * in one vector that the spans index into. An address is a fragment in the high 32 bits and an
 * offset in the low 32. The runs come from an ordered tree, read fragment by fragment, or from
 * add_fragment, whose caller writes the slots and then calls seal so that find can do a binary
 * search. Fragments too sparse for slots are answered by the source tree, and tree() gives the
 * whole map back as a tree.
 */
#include "torvo/index/dense_row_addr_map.h"

#include <algorithm>

namespace torvo::index {
namespace {

// Slot value of an offset the map does not name.
constexpr uint64_t kAbsent = UINT64_MAX;

}  // namespace

DenseRowAddrMap::DenseRowAddrMap(const RowAddrMapping& mapping) : source_(&mapping) {
  for (auto it = mapping.begin(); it != mapping.end();) {
    const auto fragment = static_cast<uint32_t>(it->first >> 32);
    const auto first = static_cast<uint32_t>(it->first);
    auto end = it;
    uint64_t named = 0, last = first;
    for (; end != mapping.end() && (end->first >> 32) == fragment; ++end) {
      last = static_cast<uint32_t>(end->first);
      ++named;
    }
    // Offsets 3 and 200 alone give a count of 198, above 4 * 2 + 64 = 72, so they get no slots;
    // offsets 10 to 19 give 10 against 104 and are dense.
    Span span{fragment, first, last - first + 1, slots_.size(), true};
    // Slots only where they are at least a quarter full.
    if (span.count > 4 * named + 64) {
      span.dense = false;
      span.count = 0;
    } else {
      slots_.resize(slots_.size() + span.count, kAbsent);
      for (; it != end; ++it) {
        slots_[span.at + (static_cast<uint32_t>(it->first) - first)] =
            it->second ? *it->second : kDeletedSlot;
      }
    }
    spans_.push_back(span);
    it = end;
  }
}

std::span<uint64_t> DenseRowAddrMap::add_fragment(uint32_t fragment, uint64_t count) {
  const size_t at = slots_.size();
  spans_.push_back(Span{fragment, 0, count, at, true});
  // The resize can reallocate slots_, which is why a span handed out earlier stops being valid.
  slots_.resize(at + count, kDeletedSlot);
  return std::span(slots_).subspan(at, count);
}

void DenseRowAddrMap::seal() {
  std::sort(spans_.begin(), spans_.end(),
            [](const Span& a, const Span& b) { return a.fragment < b.fragment; });
  last_ = 0;
}

DenseRowAddrMap::Found DenseRowAddrMap::find(uint64_t addr, uint64_t* moved_to) const {
  const auto fragment = static_cast<uint32_t>(addr >> 32);
  if (spans_.empty()) return Found::kUnmapped;
  // Runs of lookups in one fragment skip the search. A search that fails leaves last_ on the
  // previous fragment.
  if (spans_[last_].fragment != fragment) {
    auto it = std::lower_bound(spans_.begin(), spans_.end(), fragment,
                               [](const Span& s, uint32_t f) { return s.fragment < f; });
    if (it == spans_.end() || it->fragment != fragment) return Found::kUnmapped;
    last_ = static_cast<size_t>(it - spans_.begin());
  }
  const Span& span = spans_[last_];
  if (!span.dense) {
    auto it = source_->find(addr);
    if (it == source_->end()) return Found::kUnmapped;
    if (!it->second) return Found::kDeleted;
    *moved_to = *it->second;
    return Found::kMoved;
  }
  const uint64_t offset = static_cast<uint32_t>(addr);
  if (offset < span.first || offset - span.first >= span.count) return Found::kUnmapped;
  const uint64_t slot = slots_[span.at + (offset - span.first)];
  if (slot == kAbsent) return Found::kUnmapped;
  if (slot == kDeletedSlot) return Found::kDeleted;
  *moved_to = slot;
  return Found::kMoved;
}

// A map built from a tree is read through the tree, since its sparse fragments have no slots to
// scan. A map that names no rows gives true.
bool DenseRowAddrMap::all_deleted() const {
  if (source_) {
    return std::all_of(source_->begin(), source_->end(),
                       [](const auto& entry) { return !entry.second; });
  }
  return std::all_of(slots_.begin(), slots_.end(),
                     [](uint64_t slot) { return slot == kDeletedSlot || slot == kAbsent; });
}

RoaringBitmap DenseRowAddrMap::fragments() const {
  RoaringBitmap out;
  for (const Span& span : spans_) out.add(span.fragment);
  return out;
}

const RowAddrMapping& DenseRowAddrMap::tree() const {
  if (source_) return *source_;
  std::call_once(tree_once_, [this] {
    built_ = std::make_unique<RowAddrMapping>();
    std::vector<const Span*> ordered;
    for (const Span& span : spans_) ordered.push_back(&span);
    // Sorting pointers leaves spans_ untouched, so this works in a const method and even before
    // seal. The keys then come in ascending order, which makes the end() hint right.
    std::sort(ordered.begin(), ordered.end(),
              [](const Span* a, const Span* b) { return a->fragment < b->fragment; });
    for (const Span* span : ordered) {
      for (uint64_t i = 0; i < span->count; ++i) {
        const uint64_t slot = slots_[span->at + i];
        if (slot == kAbsent) continue;
        const uint64_t from = uint64_t{span->fragment} << 32 | (span->first + i);
        built_->insert_or_assign(built_->end(), from,
                                 slot == kDeletedSlot ? std::nullopt
                                                      : std::optional<uint64_t>(slot));
      }
    }
  });
  return *built_;
}

}  // namespace torvo::index
