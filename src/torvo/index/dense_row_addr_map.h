// An old-to-new row address map laid out for lookups by the million: per fragment, one slot per
// offset between the smallest and the largest offset the map names. A lookup is a search over
// the fragments (the last one found is tried first) and an array read, where the tree it is
// built from costs a chain of pointer hops.
//
//   DenseRowAddrMap dense(mapping);
//   switch (dense.find(addr, &moved_to)) { case kUnmapped: ...; case kDeleted: ...; case kMoved: }
#pragma once

#include <cstdint>
#include <vector>

#include "torvo/index/scalar_index.h"

namespace torvo::index {

class DenseRowAddrMap {
 public:
  enum class Found : uint8_t { kUnmapped, kDeleted, kMoved };

  explicit DenseRowAddrMap(const RowAddrMapping& mapping);

  // kMoved sets `moved_to`. Not thread-safe (remembers the last fragment found).
  Found find(uint64_t addr, uint64_t* moved_to) const;

 private:
  struct Span {
    uint32_t fragment = 0;
    uint32_t first = 0;  // the smallest offset named
    uint64_t count = 0;  // slots from `first`
    uint64_t at = 0;     // index of the first slot in `slots_`
    bool dense = true;   // false: offsets too sparse for slots; the tree answers
  };

  const RowAddrMapping& mapping_;
  std::vector<Span> spans_;  // ascending fragment
  std::vector<uint64_t> slots_;
  mutable size_t last_ = 0;
};

}  // namespace torvo::index
