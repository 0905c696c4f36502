// Row-address sets: RowAddrTreeMap and its iterator.
//
// A row address is fragment id << 32 | row offset. A set keeps, per fragment, either a marker
// for "every row" (Full; the set never learns the fragment's row count) or a Roaring bitmap of
// offsets (Partial).
//
//   RowAddrTreeMap s;  s.insert(addr);  s.contains(addr);  s.len();  s.iter();
//   s.union_in_place(o) / intersect_in_place(o) / difference_in_place(o)
//   RowAddrTreeMap::union_(a, b) / intersection(a, b) / difference(a, b)
//   serialized_size() / serialize_into(dest) / deserialize_from(bytes): the stored byte form
//
// No internal synchronisation: concurrent readers are fine, writers need exclusive access.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <roaring/roaring.hh>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "torvo/core/error.h"

namespace torvo {

using RoaringBitmap = ::Roaring;

inline uint32_t row_addr_fragment(uint64_t addr) { return static_cast<uint32_t>(addr >> 32); }
inline uint32_t row_addr_offset(uint64_t addr) { return static_cast<uint32_t>(addr); }
inline uint64_t make_row_addr(uint32_t fragment, uint32_t offset) {
  return (static_cast<uint64_t>(fragment) << 32) | offset;
}

// The rows of one fragment: all of them, or those of a bitmap.
class FragmentSelection {
 public:
  static FragmentSelection full() { return FragmentSelection(); }
  static FragmentSelection partial(RoaringBitmap bitmap) {
    return FragmentSelection(std::move(bitmap));
  }

  bool is_full() const { return !bitmap_.has_value(); }
  // Only for Partial entries.
  const RoaringBitmap& bitmap() const { return *bitmap_; }
  RoaringBitmap& bitmap() { return *bitmap_; }

  friend bool operator==(const FragmentSelection& a, const FragmentSelection& b) {
    return a.is_full() == b.is_full() && (a.is_full() || *a.bitmap_ == *b.bitmap_);
  }

 private:
  FragmentSelection() = default;
  explicit FragmentSelection(RoaringBitmap bitmap) : bitmap_(std::move(bitmap)) {}

  std::optional<RoaringBitmap> bitmap_;
};

// The bitmap of every 2^32 offsets: 65,536 run containers.
RoaringBitmap full_fragment_bitmap();

// Adds the offsets [lo, hi). Use it rather than addRange on a bitmap that may already hold
// offsets: the bitmap library (0.2.66) makes a run container that a range takes past 2,048 runs
// a bitmap container even when it holds 4,096 offsets or fewer, and the portable form writes
// such a container as an array that no reader takes back. A union makes no such container.
void add_offset_range(RoaringBitmap& bitmap, uint64_t lo, uint64_t hi);

// Sorts addresses ascending; linear in their number (a radix sort over the bytes that differ).
void sort_row_addrs(std::vector<uint64_t>& addrs);

class RowAddrIter;

class RowAddrTreeMap {
 public:
  // Fragment id -> selection, ascending. A Partial entry with an empty bitmap selects nothing.
  std::map<uint32_t, FragmentSelection> inner;

  void insert(uint64_t addr);
  // Ascending addresses (repeats allowed), added a fragment at a time: runs of consecutive
  // offsets as ranges, the rest in one bulk add. Full fragments stay Full.
  void insert_sorted(std::span<const uint64_t> addrs);
  // True when the address was in the set.
  bool remove(uint64_t addr);
  bool contains(uint64_t addr) const;
  // Number of addresses; absent when some fragment is Full. Counts per container.
  std::optional<uint64_t> len() const;
  // Addresses in ascending order; absent when some fragment is Full. The set must not change
  // while the iterator lives.
  std::optional<RowAddrIter> iter() const;

  void union_in_place(const RowAddrTreeMap& other);
  void intersect_in_place(const RowAddrTreeMap& other);
  void difference_in_place(const RowAddrTreeMap& other);
  static RowAddrTreeMap union_(RowAddrTreeMap a, RowAddrTreeMap b);
  static RowAddrTreeMap intersection(RowAddrTreeMap a, RowAddrTreeMap b);
  static RowAddrTreeMap difference(RowAddrTreeMap a, RowAddrTreeMap b);

  // The addresses in any order, repeats allowed.
  static RowAddrTreeMap from_addrs(std::vector<uint64_t> addrs);
  // Each bitmap becomes a Partial entry (an empty one too).
  static RowAddrTreeMap from_fragment_bitmaps(std::map<uint32_t, RoaringBitmap> bitmaps);
  // The addresses [start, end); fragments covered whole are Partial, so len() stays known.
  static RowAddrTreeMap from_range(uint64_t start, uint64_t end);

  // Byte form: u32 LE entry count, then per entry u32 fragment id, u32 bitmap size (0 = Full)
  // and the bitmap in the portable Roaring format.
  uint64_t serialized_size() const;
  // Writes from the start of `dest`; bytes past serialized_size() are untouched. A destination
  // that is too small gets what fits, then the error.
  Result<void> serialize_into(std::span<uint8_t> dest) const;
  std::vector<uint8_t> serialize() const;
  static Result<RowAddrTreeMap> deserialize_from(std::span<const uint8_t> bytes);

  std::string debug_string() const;

  friend bool operator==(const RowAddrTreeMap& a, const RowAddrTreeMap& b) {
    return a.inner == b.inner;
  }
};

// Ascending addresses of a set without Full fragments.
class RowAddrIter {
 public:
  RowAddrIter(RowAddrIter&&) noexcept = default;
  RowAddrIter& operator=(RowAddrIter&&) noexcept = default;

  std::optional<uint64_t> next();
  // Skips n addresses and returns the one after them.
  std::optional<uint64_t> nth(uint64_t n);
  // Lower bound: addresses left in the fragments already started; upper bound known once every
  // fragment has been started.
  std::pair<uint64_t, std::optional<uint64_t>> size_hint() const;

 private:
  friend class RowAddrTreeMap;
  struct Fragment {
    uint32_t id;
    const RoaringBitmap* bitmap;
  };
  explicit RowAddrIter(std::vector<Fragment> fragments) : fragments_(std::move(fragments)) {}
  bool start_next_fragment();

  std::vector<Fragment> fragments_;
  size_t next_fragment_ = 0;  // first fragment not yet started
  bool active_ = false;       // whether fragments_[next_fragment_ - 1] is being iterated
  uint64_t position_ = 0;     // offsets of the active fragment already yielded
  uint64_t active_size_ = 0;  // cardinality of the active fragment
  roaring_uint32_iterator_t it_{};
};

// Parses one bitmap in the portable format, with every structural check; the error says which
// check failed. `consumed` receives the number of bytes the bitmap occupies.
Result<RoaringBitmap> read_portable_bitmap(std::span<const uint8_t> bytes, size_t* consumed);

}  // namespace torvo
