// An old-to-new row address map laid out for lookups by the million: per fragment, one slot per
// offset between the smallest and the largest offset the map names. A lookup is a search over
// the fragments (the last one found is tried first) and an array read, where the tree it is
// built from costs a chain of pointer hops.
//
//   DenseRowAddrMap dense(mapping);                 // over a tree (which must outlive it)
//   switch (dense.find(addr, &moved_to)) { case kUnmapped: ...; case kDeleted: ...; case kMoved: }
//
// A compaction, which maps every offset of each rewritten fragment, fills one directly and
// never builds the tree unless an index kind asks for it:
//   DenseRowAddrMap moved;
//   std::span<uint64_t> slots = moved.add_fragment(7, 1000);  // every offset deleted at first
//   slots[3] = new_addr;                                       // offset 3 of fragment 7 moved
//   moved.seal();                                              // before the first lookup
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "torvo/core/row_addr_tree_map.h"
#include "torvo/index/scalar_index.h"

namespace torvo::index {

class DenseRowAddrMap {
 public:
  enum class Found : uint8_t { kUnmapped, kDeleted, kMoved };
  // What a slot holds for a deleted row (fragment 0xFFFFFFFF is never assigned).
  static constexpr uint64_t kDeletedSlot = UINT64_MAX - 1;

  DenseRowAddrMap() = default;
  explicit DenseRowAddrMap(const RowAddrMapping& mapping);
  DenseRowAddrMap(const DenseRowAddrMap&) = delete;
  DenseRowAddrMap& operator=(const DenseRowAddrMap&) = delete;

  // Slots for offsets 0..count-1 of `fragment`, each marked deleted; write a slot to move its
  // row. Valid until the next call. A fragment is added once.
  std::span<uint64_t> add_fragment(uint32_t fragment, uint64_t count);
  // Orders the fragments added; needed once after the last add_fragment.
  void seal();

  // kMoved sets `moved_to`. Not thread-safe (remembers the last fragment found).
  Found find(uint64_t addr, uint64_t* moved_to) const;

  // True when the map names no row that moved (every named row is deleted).
  bool all_deleted() const;
  // The fragments the map names rows of.
  RoaringBitmap fragments() const;
  // The same map as a tree: the one it was built from, or one made (once) on first use.
  const RowAddrMapping& tree() const;

 private:
  struct Span {
    uint32_t fragment = 0;
    uint32_t first = 0;  // the smallest offset named
    uint64_t count = 0;  // slots from `first`
    uint64_t at = 0;     // index of the first slot in `slots_`
    bool dense = true;   // false: offsets too sparse for slots; the tree answers
  };

  const RowAddrMapping* source_ = nullptr;  // the tree it was built from, if any
  std::vector<Span> spans_;                 // ascending fragment once sealed
  std::vector<uint64_t> slots_;
  mutable size_t last_ = 0;
  mutable std::once_flag tree_once_;
  mutable std::unique_ptr<RowAddrMapping> built_;
};

}  // namespace torvo::index
