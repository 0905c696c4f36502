// DeletionVector: the deleted row offsets of one fragment, as loaded from its deletion file.
//
//   DeletionVector::none() / from_set(offsets) / from_bitmap(bitmap)
//   len(), to_bitmap(), covers_prefix(n), sorted_offsets(), deep_size()
//   LiveRowOffsetMapper: the physical offset of the k-th live row, for ascending k
//
// Read only once loaded; share it through std::shared_ptr<const DeletionVector>.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>
#include <variant>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/core/row_addr_tree_map.h"

namespace torvo {

// Deleted offsets in ascending order. Over a bitmap it borrows the bitmap unless it owns it.
class SortedOffsetIter {
 public:
  SortedOffsetIter() = default;
  explicit SortedOffsetIter(std::vector<uint32_t> sorted) : sorted_(std::move(sorted)) {}
  explicit SortedOffsetIter(const RoaringBitmap* bitmap);
  explicit SortedOffsetIter(std::unique_ptr<RoaringBitmap> owned);

  std::optional<uint32_t> next();

 private:
  std::vector<uint32_t> sorted_;
  size_t position_ = 0;
  std::unique_ptr<RoaringBitmap> owned_;
  const RoaringBitmap* bitmap_ = nullptr;
  roaring_uint32_iterator_t it_{};
};

class DeletionVector {
 public:
  struct NoDeletions {};
  using OffsetSet = std::unordered_set<uint32_t>;

  DeletionVector() = default;
  static DeletionVector none() { return DeletionVector(); }
  static DeletionVector from_set(OffsetSet offsets) { return DeletionVector(std::move(offsets)); }
  static DeletionVector from_bitmap(RoaringBitmap bitmap) {
    return DeletionVector(std::move(bitmap));
  }

  bool is_none() const { return std::holds_alternative<NoDeletions>(value_); }
  const OffsetSet* as_set() const { return std::get_if<OffsetSet>(&value_); }
  const RoaringBitmap* as_bitmap() const { return std::get_if<RoaringBitmap>(&value_); }

  uint64_t len() const;
  bool contains(uint32_t offset) const;
  RoaringBitmap to_bitmap() const;
  // Whether every offset in [0, n) is deleted.
  bool covers_prefix(uint32_t n) const;
  // Borrows this vector while it lives (a Set is copied and sorted).
  SortedOffsetIter sorted_offsets() const;
  SortedOffsetIter into_sorted_offsets() &&;
  // Estimated heap bytes, for cache weights.
  uint64_t deep_size() const;
  // Deleted offsets in [0, m].
  uint64_t count_up_to(uint32_t m) const;

 private:
  explicit DeletionVector(OffsetSet offsets) : value_(std::move(offsets)) {}
  explicit DeletionVector(RoaringBitmap bitmap) : value_(std::move(bitmap)) {}

  std::variant<NoDeletions, OffsetSet, RoaringBitmap> value_;
};

// Maps positions counted over live rows to physical offsets. Belongs to one caller, which asks
// for positions in ascending order.
class LiveRowOffsetMapper {
 public:
  explicit LiveRowOffsetMapper(std::shared_ptr<const DeletionVector> deletions)
      : deletions_(std::move(deletions)) {}

  // The physical offset of the k-th live row. A position below the previous one, or one past the
  // live rows, is an internal error.
  Result<uint32_t> physical_offset(uint32_t k);

 private:
  std::shared_ptr<const DeletionVector> deletions_;
  uint32_t lower_bound_ = 0;
  uint32_t last_difference_ = 0;
  std::optional<uint32_t> last_position_;
};

}  // namespace torvo
