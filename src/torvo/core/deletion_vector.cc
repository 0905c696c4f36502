/*
 * Answers queries on a set of deleted row offsets, held as a hash set, a roaring bitmap or
 * neither, and maps live row positions to physical offsets. The queries try the set, then the
 * bitmap, and otherwise answer as if nothing were deleted. SortedOffsetIter gives ascending
 * offsets from either a bitmap or a sorted vector. LiveRowOffsetMapper searches with len,
 * count_up_to and contains, and keeps its state between calls, so positions must not decrease.
 */
#include "torvo/core/deletion_vector.h"

#include <fmt/format.h>

#include <algorithm>

namespace torvo {

// Borrows the bitmap, which must outlive the iterator and stay unchanged while it is in use.
SortedOffsetIter::SortedOffsetIter(const RoaringBitmap* bitmap) : bitmap_(bitmap) {
  roaring_init_iterator(&bitmap_->roaring, &it_);
}

// The bitmap lives on the heap, so its address, which bitmap_ relies on, survives a move of the
// owning pointer.
SortedOffsetIter::SortedOffsetIter(std::unique_ptr<RoaringBitmap> owned)
    : owned_(std::move(owned)), bitmap_(owned_.get()) {
  roaring_init_iterator(&bitmap_->roaring, &it_);
}

std::optional<uint32_t> SortedOffsetIter::next() {
  if (bitmap_ != nullptr) {
    if (!it_.has_value) return std::nullopt;
    uint32_t v = it_.current_value;
    roaring_advance_uint32_iterator(&it_);
    return v;
  }
  if (position_ >= sorted_.size()) return std::nullopt;
  return sorted_[position_++];
}

uint64_t DeletionVector::len() const {
  if (auto* set = as_set()) return set->size();
  if (auto* bitmap = as_bitmap()) return bitmap->cardinality();
  return 0;
}

bool DeletionVector::contains(uint32_t offset) const {
  if (auto* set = as_set()) return set->contains(offset);
  if (auto* bitmap = as_bitmap()) return bitmap->contains(offset);
  return false;
}

RoaringBitmap DeletionVector::to_bitmap() const {
  RoaringBitmap out;
  if (auto* set = as_set()) {
    for (uint32_t v : *set) out.add(v);
  } else if (auto* bitmap = as_bitmap()) {
    out = *bitmap;
  }
  return out;
}

bool DeletionVector::covers_prefix(uint32_t n) const {
  if (n == 0) return true;
  if (auto* set = as_set()) {
    for (uint32_t i = 0; i < n; ++i) {
      if (!set->contains(i)) return false;
    }
    return true;
  }
  if (auto* bitmap = as_bitmap()) return bitmap->containsRange(0, n);
  return false;
}

SortedOffsetIter DeletionVector::sorted_offsets() const {
  // The set is copied and sorted, so this iterator is independent of the vector; the bitmap case
  // below only borrows.
  if (auto* set = as_set()) return DeletionVector(OffsetSet(*set)).into_sorted_offsets();
  if (auto* bitmap = as_bitmap()) return SortedOffsetIter(bitmap);
  return SortedOffsetIter();
}

SortedOffsetIter DeletionVector::into_sorted_offsets() && {
  if (auto* set = std::get_if<OffsetSet>(&value_)) {
    std::vector<uint32_t> sorted(set->begin(), set->end());
    std::sort(sorted.begin(), sorted.end());
    return SortedOffsetIter(std::move(sorted));
  }
  if (auto* bitmap = std::get_if<RoaringBitmap>(&value_)) {
    return SortedOffsetIter(std::make_unique<RoaringBitmap>(std::move(*bitmap)));
  }
  return SortedOffsetIter();
}

uint64_t DeletionVector::deep_size() const {
  if (auto* set = as_set()) {
    auto capacity = static_cast<uint64_t>(static_cast<double>(set->bucket_count()) *
                                          static_cast<double>(set->max_load_factor()));
    // Four bytes per offset. The truncated capacity estimate can fall below the real count, so the
    // size is the lower limit.
    return 4 * std::max<uint64_t>(capacity, set->size());
  }
  if (auto* bitmap = as_bitmap()) return bitmap->getSizeInBytes(true);
  return 0;
}

uint64_t DeletionVector::count_up_to(uint32_t m) const {
  if (auto* set = as_set()) {
    uint64_t count = 0;
    // The range includes m. The 64-bit counter lets the loop end when m is UINT32_MAX, and the
    // cost is m + 1 lookups.
    for (uint64_t i = 0; i <= m; ++i) count += set->contains(static_cast<uint32_t>(i)) ? 1 : 0;
    return count;
  }
  if (auto* bitmap = as_bitmap()) return bitmap->rank(m);
  return 0;
}

Result<uint32_t> LiveRowOffsetMapper::physical_offset(uint32_t k) {
  // Repeating a position is fine; a smaller one may lie below the saved lower bound.
  if (last_position_ && k < *last_position_) {
    return fail(TorvoError::internal(
        fmt::format("live row position {} asked after position {}", k, *last_position_)));
  }
  const DeletionVector& dv = *deletions_;
  // 64-bit so that a position past the live rows cannot wrap around.
  uint64_t lower = lower_bound_;
  // At most all deletions precede the row, which bounds the answer.
  uint64_t upper = uint64_t{k} + dv.len();
  uint64_t m = uint64_t{k} + last_difference_;
  // Every step halves [lower, upper]; more steps than bits means the position is out of range.
  for (int steps = 0; steps < 130; ++steps) {
    if (m > UINT32_MAX || lower > upper) break;
    uint64_t t = uint64_t{k} + dv.count_up_to(static_cast<uint32_t>(m));
    // The answer is the live offset m equal to k plus the deletions up to m. With 1 and 2 deleted
    // and a fresh search, k = 1 tries m = 1 (t = 2), m = 2 (t = 3), then m = 3 (t = 3), which is
    // live.
    if (m == t && !dv.contains(static_cast<uint32_t>(m))) {
      // The deletions before a row never shrink as k grows, so this difference is the next call's
      // first guess.
      last_difference_ = static_cast<uint32_t>(m - k);
      lower_bound_ = static_cast<uint32_t>(lower);
      last_position_ = k;
      return static_cast<uint32_t>(m);
    }
    if (m < t) {
      lower = m + 1;
      if (lower > upper) break;
      m = lower + (upper - lower) / 2;
    } else {
      // Also reached when m == t but m is deleted: the wanted row then lies below m.
      upper = m;
      m = lower + (m - lower) / 2;
    }
  }
  return fail(TorvoError::internal(
      fmt::format("live row position {} is past the live rows of the fragment", k)));
}

}  // namespace torvo
