/*
 * Keeps sets of 64-bit row addresses as a sorted map from fragment id to a full marker or a
 * Roaring bitmap of offsets, and builds, combines, walks and stores them. Bulk building groups
 * addresses by fragment and then takes one of two routes: a bitset written out in the portable
 * Roaring form, or a radix sort followed by range and bulk adds. Reading bytes back goes through a
 * bounds-checked cursor that walks a bitmap's structure before the library parses it. The iterator
 * holds pointers into the map's bitmaps, so a set has to outlive it unchanged.
 */
#include "torvo/core/row_addr_tree_map.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>

#include "platform/base/endian.h"

namespace torvo {

namespace {

constexpr uint32_t kCookieNoRuns = 12346;
constexpr uint32_t kCookieRuns = 12347;
constexpr uint32_t kMaxContainers = 65536;
// At 4,096 values an array container takes 4,096 * 2 = 8,192 bytes, the same as a bitset of 65,536
// bits; from 4,097 on the portable form holds a container without runs as a bitset.
constexpr uint32_t kArrayLimit = 4096;
// A form with runs carries the table of container offsets only from this many containers up; the
// form without runs has it at any count.
constexpr uint32_t kNoOffsetThreshold = 4;

// Reads fixed-size little-endian fields; running out is the short-read error.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  Result<std::span<const uint8_t>> take(size_t n, Location loc = Location::current()) {
    // pos_ never passes the end, so the subtraction cannot wrap, while pos_ + n could for a huge
    // n. A failed take leaves pos_ where it was.
    if (n > bytes_.size() - pos_) {
      return fail(io_error(IoErrorKind::kUnexpectedEof, "failed to fill whole buffer", loc));
    }
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  Result<uint32_t> u32(Location loc = Location::current()) {
    TRY_ASSIGN(auto b, take(4, loc));
    return base::load_le<uint32_t>(b.data());
  }
  Result<uint16_t> u16(Location loc = Location::current()) {
    TRY_ASSIGN(auto b, take(2, loc));
    return base::load_le<uint16_t>(b.data());
  }
  size_t position() const { return pos_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

std::unexpected<TorvoError> invalid_data(std::string message, Location loc = Location::current()) {
  return fail(io_error(IoErrorKind::kInvalidData, std::move(message), loc));
}

}  // namespace

// Walks the whole form with the cursor first, and only then lets the library build the bitmap from
// the same bytes. Bytes after the bitmap are ignored, and consumed is written only on success and
// only when it is not null.
Result<RoaringBitmap> read_portable_bitmap(std::span<const uint8_t> bytes, size_t* consumed) {
  Cursor in(bytes);
  TRY_ASSIGN(uint32_t cookie, in.u32());
  uint32_t size = 0;
  bool has_runs = false;
  if (cookie == kCookieNoRuns) {
    TRY_ASSIGN(size, in.u32());
  } else if ((cookie & 0xFFFF) == kCookieRuns) {
    has_runs = true;
    // The upper 16 bits hold the count less one: cookie 0x0001303B means 2 containers, and 0xFFFF
    // there means 65,536. The run form therefore cannot say zero containers.
    size = (cookie >> 16) + 1;
  } else {
    return fail(io_error(IoErrorKind::kOther, "unknown cookie value"));
  }
  if (size > kMaxContainers) {
    return fail(io_error(IoErrorKind::kOther, "size is greater than supported"));
  }
  std::span<const uint8_t> run_flags;
  if (has_runs) {
    TRY_ASSIGN(run_flags, in.take((size + 7) / 8));
  }
  TRY_ASSIGN(auto descriptions, in.take(size_t{size} * 4));
  // The offset table is stepped over: the loop finds the containers by reading them back to back
  // in key order.
  if (!has_runs || size >= kNoOffsetThreshold) TRY(in.take(size_t{size} * 4));

  int64_t previous_key = -1;
  for (uint32_t i = 0; i < size; ++i) {
    uint16_t key = base::load_le<uint16_t>(descriptions.data() + 4 * i);
    // Stored less one so that a full container of 65,536 fits 16 bits. This count also decides
    // below whether a container without runs is an array or a bitset.
    uint32_t cardinality = base::load_le<uint16_t>(descriptions.data() + 4 * i + 2) + 1u;
    if (key <= previous_key) return invalid_data("container keys are not sorted");
    previous_key = key;
    bool is_run = has_runs && ((run_flags[i / 8] >> (i % 8)) & 1) != 0;
    if (is_run) {
      TRY_ASSIGN(uint16_t runs, in.u16());
      if (runs == 0) return invalid_data("run container with zero runs");
      TRY_ASSIGN(auto data, in.take(size_t{runs} * 4));
      // With -2 the first run may start at 0. Later runs must leave a gap of at least one value:
      // after a run ending at 1, a start of 2 is refused because 2 < 1 + 2, and 3 is accepted.
      int64_t previous_end = -2;
      for (uint32_t r = 0; r < runs; ++r) {
        uint32_t start = base::load_le<uint16_t>(data.data() + 4 * r);
        uint32_t length = base::load_le<uint16_t>(data.data() + 4 * r + 2);
        // length is the last value minus the first, so start 0xFFFF with length 1 would reach
        // 0x10000, past the container.
        if (start + length > 0xFFFF || start < previous_end + 2)
          return invalid_data("invalid data");
        previous_end = start + length;
      }
    } else if (cardinality <= kArrayLimit) {
      TRY_ASSIGN(auto data, in.take(size_t{cardinality} * 2));
      int32_t previous = -1;
      for (uint32_t v = 0; v < cardinality; ++v) {
        int32_t value = base::load_le<uint16_t>(data.data() + 2 * v);
        if (value == previous) {
          return invalid_data(fmt::format("Duplicate element found at index: {}", v));
        }
        if (value < previous) {
          return invalid_data(fmt::format("An element was out of order at index: {}", v));
        }
        previous = value;
      }
    } else {
      TRY_ASSIGN(auto data, in.take(8192));
      uint32_t bits = 0;
      for (size_t w = 0; w < 1024; ++w)
        bits += std::popcount(base::load_le<uint64_t>(data.data() + 8 * w));
      if (bits != cardinality) {
        return invalid_data(fmt::format("bitmap container holds {} values but its header says {}",
                                        bits, cardinality));
      }
    }
  }
  // The bytes are now known to be well formed, so the library's reader cannot go astray.
  roaring_bitmap_t* raw = roaring_bitmap_portable_deserialize_safe(
      reinterpret_cast<const char*>(bytes.data()), in.position());
  if (raw == nullptr) return invalid_data("bitmap could not be read");
  if (consumed != nullptr) *consumed = in.position();
  return RoaringBitmap(raw);
}

RoaringBitmap full_fragment_bitmap() {
  RoaringBitmap bitmap;
  bitmap.addRange(0, uint64_t{1} << 32);
  return bitmap;
}

// hi may be 2^32, which takes in the last offset. An empty or reversed range changes nothing.
void add_offset_range(RoaringBitmap& bitmap, uint64_t lo, uint64_t hi) {
  if (hi <= lo) return;
  // Into an empty bitmap a range is one run per container, which is sound.
  if (bitmap.isEmpty()) {
    bitmap.addRange(lo, hi);
    return;
  }
  RoaringBitmap range;
  range.addRange(lo, hi);
  bitmap |= range;
}

namespace {

// LSD radix sort of addrs[begin, end) on the bytes first_byte..last_byte, 8 bits a pass; a byte
// every address shares needs no pass.
void radix_sort_bytes(std::vector<uint64_t>& addrs, std::vector<uint64_t>& scratch, size_t begin,
                      size_t end, int first_byte, int last_byte) {
  // Seeds for an AND and an OR over the range: a bit on which two addresses differ is 0 in the AND
  // and 1 in the OR. For 0x105 and 0x1F5 these give 0x105 and 0x1F5, their XOR is 0xF0, so only
  // byte 0 needs a pass.
  uint64_t all_and = ~uint64_t{0}, all_or = 0;
  for (size_t i = begin; i < end; ++i) {
    all_and &= addrs[i];
    all_or |= addrs[i];
  }
  const uint64_t varying = all_and ^ all_or;
  scratch.resize(std::max(scratch.size(), addrs.size()));
  for (int p = first_byte; p <= last_byte; ++p) {
    const int shift = 8 * p;
    if (((varying >> shift) & 0xFF) == 0) continue;
    std::array<size_t, 256> hist{};
    for (size_t i = begin; i < end; ++i) ++hist[(addrs[i] >> shift) & 0xFF];
    size_t sum = begin;
    // Turns counts into first positions: exchange stores the running sum and hands back the old
    // count. Counts 2 and 3 with begin 10 become positions 10 and 12.
    for (auto& c : hist) sum += std::exchange(c, sum);
    // Going forward keeps addresses with equal bytes in their present order. The sort relies on
    // that, because later passes must not undo earlier ones.
    for (size_t i = begin; i < end; ++i) scratch[hist[(addrs[i] >> shift) & 0xFF]++] = addrs[i];
    // Swapping buffers saves the copy, but is right only when the range is the whole vector;
    // otherwise addresses outside [begin, end) would be replaced by scratch contents.
    if (begin == 0 && end == addrs.size() && scratch.size() == addrs.size()) {
      addrs.swap(scratch);
      continue;
    }
    std::copy(scratch.begin() + static_cast<ptrdiff_t>(begin),
              scratch.begin() + static_cast<ptrdiff_t>(end),
              addrs.begin() + static_cast<ptrdiff_t>(begin));
  }
}

// Ascending offsets (repeats allowed): runs of consecutive offsets as ranges, the rest in one
// bulk add.
void add_sorted_offsets(RoaringBitmap& bitmap, std::span<const uint32_t> offsets,
                        std::vector<uint32_t>& singles) {
  // Below this length a run goes in with the bulk add rather than as a range of its own.
  constexpr uint32_t kMinRun = 32;
  singles.clear();
  // Offsets before `rest` and not in a run are copied to `singles` only once a run was taken out:
  // without one they all go in with one bulk add, straight from `offsets`.
  size_t rest = 0;
  // The ranges go into a bitmap of their own, joined to `bitmap` by one union (see
  // add_offset_range): runs of 32 or more offsets make at most 1,986 runs a container there.
  RoaringBitmap ranges;
  for (size_t at = 0; at < offsets.size();) {
    // A step of 0 or 1 continues the run, so 5, 5, 6, 7, 7 is the run 5 to 7. The unsigned
    // difference needs ascending input.
    size_t run_end = at + 1;
    while (run_end < offsets.size() && offsets[run_end] - offsets[run_end - 1] <= 1) ++run_end;
    const uint32_t first = offsets[at];
    // The length comes from the values, not the indexes, so repeats do not count. For first 0 and
    // last 2^32 - 1 it wraps to 0, but such a run is necessarily the whole input and the second
    // condition takes it.
    const uint32_t last = offsets[run_end - 1];
    // Offsets that are one run whatever its length (a narrow answer over rows in index order)
    // go in as one range: far cheaper than adding them one by one.
    if (last - first + 1 >= kMinRun || (at == 0 && run_end == offsets.size())) {
      // Offsets skipped since the last range move to singles, then rest steps past this run. For
      // 1, 9, 20 to 59, 70, 72 the range is [20, 60), singles gets 1 and 9, and rest becomes 42.
      ranges.addRange(first, uint64_t{last} + 1);
      singles.insert(singles.end(), offsets.begin() + static_cast<ptrdiff_t>(rest),
                     offsets.begin() + static_cast<ptrdiff_t>(at));
      rest = run_end;
    }
    at = run_end;
  }
  if (rest == 0) {
    if (!offsets.empty()) bitmap.addMany(offsets.size(), offsets.data());
    return;
  }
  // This must come before the singles are added, since the move replaces the contents of bitmap.
  if (bitmap.isEmpty()) {
    bitmap = std::move(ranges);
  } else {
    bitmap |= ranges;
  }
  singles.insert(singles.end(), offsets.begin() + static_cast<ptrdiff_t>(rest), offsets.end());
  if (!singles.empty()) bitmap.addMany(singles.size(), singles.data());
}

// The offsets of a bitset (bit i of `words` is offset origin + i, origin a multiple of 2^16), built
// through the library's portable form: each 2^16 offsets become one array or bitset container
// without a per-offset insert.
RoaringBitmap bitmap_from_words(std::span<const uint64_t> words, uint32_t origin) {
  constexpr size_t kChunkWords = 65536 / 64;
  struct Chunk {
    uint16_t key;
    uint32_t cardinality;
    size_t first_word;
  };
  std::vector<Chunk> chunks;
  size_t bytes = 8;
  for (size_t w = 0; w < words.size(); w += kChunkWords) {
    const size_t end = std::min(words.size(), w + kChunkWords);
    uint32_t card = 0;
    for (size_t k = w; k < end; ++k) card += static_cast<uint32_t>(std::popcount(words[k]));
    // The form stores counts less one and so has no way to write an empty container.
    if (card == 0) continue;
    // With origin 0x20000 the word at index 1,024 starts offset 0x30000, which gives key 3. Chunks
    // are found in ascending key order, as the form demands.
    chunks.push_back({static_cast<uint16_t>((origin >> 16) + w / kChunkWords), card, w});
    bytes += 8 + (card <= kArrayLimit ? size_t{card} * 2 : 8192);
  }
  std::vector<uint8_t> out(bytes, 0);
  base::store_le<uint32_t>(out.data(), kCookieNoRuns);
  base::store_le<uint32_t>(out.data() + 4, static_cast<uint32_t>(chunks.size()));
  size_t at = 8 + chunks.size() * 8;
  for (size_t c = 0; c < chunks.size(); ++c) {
    const Chunk& chunk = chunks[c];
    base::store_le<uint16_t>(out.data() + 8 + 4 * c, chunk.key);
    base::store_le<uint16_t>(out.data() + 10 + 4 * c, static_cast<uint16_t>(chunk.cardinality - 1));
    base::store_le<uint32_t>(out.data() + 8 + 4 * chunks.size() + 4 * c, static_cast<uint32_t>(at));
    const size_t end = std::min(words.size(), chunk.first_word + kChunkWords);
    if (chunk.cardinality <= kArrayLimit) {
      for (size_t k = chunk.first_word; k < end; ++k) {
        // word & (word - 1) clears the lowest set bit, so values come out ascending. Bit 3 of the
        // chunk's second word is 64 + 3 = 67.
        for (uint64_t word = words[k]; word != 0; word &= word - 1) {
          const auto low = static_cast<uint16_t>((k - chunk.first_word) * 64 +
                                                 static_cast<size_t>(std::countr_zero(word)));
          base::store_le<uint16_t>(out.data() + at, low);
          at += 2;
        }
      }
    } else {
      for (size_t k = chunk.first_word; k < end; ++k) {
        base::store_le<uint64_t>(out.data() + at + 8 * (k - chunk.first_word), words[k]);
      }
      at += 8192;
    }
  }
  roaring_bitmap_t* raw =
      roaring_bitmap_portable_deserialize_safe(reinterpret_cast<const char*>(out.data()), bytes);
  if (raw == nullptr) throw std::bad_alloc();
  return RoaringBitmap(raw);
}

}  // namespace

void sort_row_addrs(std::vector<uint64_t>& addrs) {
  if (addrs.size() < 512) {
    std::sort(addrs.begin(), addrs.end());
    return;
  }
  std::vector<uint64_t> scratch;
  radix_sort_bytes(addrs, scratch, 0, addrs.size(), 0, 7);
}

// Input must be ascending: a fragment's addresses are taken as one unbroken stretch, and the
// offsets gathered from it go to add_sorted_offsets, which needs them in order.
void RowAddrTreeMap::insert_sorted(std::span<const uint64_t> addrs) {
  if (addrs.empty()) return;
  std::vector<uint32_t> offsets, singles;
  // Most answers lie in one fragment: room for all its offsets at once.
  offsets.reserve(addrs.size());
  for (size_t i = 0; i < addrs.size();) {
    const uint32_t fragment = row_addr_fragment(addrs[i]);
    offsets.clear();
    for (; i < addrs.size() && row_addr_fragment(addrs[i]) == fragment; ++i) {
      offsets.push_back(row_addr_offset(addrs[i]));
    }
    // Keeps an entry that is already there. A Full one has no bitmap to reach, and already holds
    // these offsets.
    auto [it, inserted] = inner.try_emplace(fragment, FragmentSelection::partial(RoaringBitmap()));
    if (!it->second.is_full()) add_sorted_offsets(it->second.bitmap(), offsets, singles);
  }
}

RowAddrTreeMap RowAddrTreeMap::from_addrs(std::vector<uint64_t> addrs) {
  RowAddrTreeMap out;
  if (addrs.size() < 512) {
    std::sort(addrs.begin(), addrs.end());
    out.insert_sorted(addrs);
    return out;
  }
  // Grouped by fragment first; a fragment's offsets are then ordered through a bit per offset
  // when they are dense enough (an index answer over a fragment usually is), else sorted.
  std::vector<uint64_t> scratch;
  radix_sort_bytes(addrs, scratch, 0, addrs.size(), 4, 7);
  std::vector<uint64_t> words;
  std::vector<uint32_t> offsets, singles;
  for (size_t i = 0; i < addrs.size();) {
    const uint32_t fragment = row_addr_fragment(addrs[i]);
    size_t end = i;
    uint32_t lo = UINT32_MAX, hi = 0;
    for (; end < addrs.size() && row_addr_fragment(addrs[end]) == fragment; ++end) {
      lo = std::min(lo, row_addr_offset(addrs[end]));
      hi = std::max(hi, row_addr_offset(addrs[end]));
    }
    // Bits from the container boundary below the lowest offset, so each 2^16 bits is one
    // container of the answer.
    const uint32_t origin = lo & ~uint32_t{0xFFFF};
    // Offsets 70,000 to 70,100 give origin 65,536 and span 4,565, so 18 addresses (18 * 256 =
    // 4,608) are enough for the bitset route.
    const uint64_t span = uint64_t{hi} - origin + 1;
    // Up to 256 bits per address: the bitset costs less than sorting while it stays this dense.
    if (span <= (end - i) * 256) {
      words.assign((span + 63) / 64, 0);
      for (size_t k = i; k < end; ++k) {
        const uint64_t bit = row_addr_offset(addrs[k]) - origin;
        words[bit / 64] |= uint64_t{1} << (bit % 64);
      }
      RoaringBitmap bitmap = bitmap_from_words(words, origin);
      // Consecutive rows (an index over a column that follows row order) keep as runs.
      bitmap.runOptimize();
      out.inner.emplace_hint(out.inner.end(), fragment,
                             FragmentSelection::partial(std::move(bitmap)));
    } else {
      radix_sort_bytes(addrs, scratch, i, end, 0, 3);
      offsets.clear();
      for (size_t k = i; k < end; ++k) offsets.push_back(row_addr_offset(addrs[k]));
      RoaringBitmap bitmap;
      add_sorted_offsets(bitmap, offsets, singles);
      out.inner.emplace_hint(out.inner.end(), fragment,
                             FragmentSelection::partial(std::move(bitmap)));
    }
    i = end;
  }
  return out;
}

void RowAddrTreeMap::insert(uint64_t addr) {
  auto [it, inserted] =
      inner.try_emplace(row_addr_fragment(addr), FragmentSelection::partial(RoaringBitmap()));
  if (!it->second.is_full()) it->second.bitmap().add(row_addr_offset(addr));
}

bool RowAddrTreeMap::remove(uint64_t addr) {
  auto it = inner.find(row_addr_fragment(addr));
  if (it == inner.end()) return false;
  if (it->second.is_full()) {
    // A Full marker cannot leave out a row, so it is first written out as the bitmap of all 2^32
    // offsets. The result is true for whatever offset is asked, since the row count is unknown.
    RoaringBitmap bitmap = full_fragment_bitmap();
    bitmap.remove(row_addr_offset(addr));
    it->second = FragmentSelection::partial(std::move(bitmap));
    return true;
  }
  bool removed = it->second.bitmap().removeChecked(row_addr_offset(addr));
  // An entry without offsets is dropped, so removing the last row leaves no trace of the fragment.
  // An entry that was empty beforehand goes too, with false returned.
  if (it->second.bitmap().isEmpty()) inner.erase(it);
  return removed;
}

bool RowAddrTreeMap::contains(uint64_t addr) const {
  auto it = inner.find(row_addr_fragment(addr));
  if (it == inner.end()) return false;
  return it->second.is_full() || it->second.bitmap().contains(row_addr_offset(addr));
}

std::optional<uint64_t> RowAddrTreeMap::len() const {
  uint64_t total = 0;
  for (const auto& [fragment, selection] : inner) {
    if (selection.is_full()) return std::nullopt;
    total += selection.bitmap().cardinality();
  }
  return total;
}

std::optional<RowAddrIter> RowAddrTreeMap::iter() const {
  std::vector<RowAddrIter::Fragment> fragments;
  fragments.reserve(inner.size());
  for (const auto& [fragment, selection] : inner) {
    if (selection.is_full()) return std::nullopt;
    fragments.push_back({fragment, &selection.bitmap()});
  }
  return RowAddrIter(std::move(fragments));
}

void RowAddrTreeMap::union_in_place(const RowAddrTreeMap& other) {
  for (const auto& [fragment, selection] : other.inner) {
    auto it = inner.find(fragment);
    if (it == inner.end()) {
      inner.emplace(fragment, selection);
    } else if (it->second.is_full()) {
      continue;
    } else if (selection.is_full()) {
      it->second = FragmentSelection::full();
    } else {
      it->second.bitmap() |= selection.bitmap();
    }
  }
}

void RowAddrTreeMap::intersect_in_place(const RowAddrTreeMap& other) {
  // Dropping fragments the other set lacks comes first, so that at() below finds each key.
  std::erase_if(inner, [&](const auto& entry) { return !other.inner.contains(entry.first); });
  for (auto& [fragment, selection] : inner) {
    const FragmentSelection& theirs = other.inner.at(fragment);
    if (theirs.is_full()) continue;
    if (selection.is_full()) {
      selection = theirs;
    } else {
      selection.bitmap() &= theirs.bitmap();
    }
  }
  std::erase_if(inner, [](const auto& entry) {
    return !entry.second.is_full() && entry.second.bitmap().isEmpty();
  });
}

void RowAddrTreeMap::difference_in_place(const RowAddrTreeMap& other) {
  for (const auto& [fragment, theirs] : other.inner) {
    auto it = inner.find(fragment);
    if (it == inner.end()) continue;
    if (theirs.is_full()) {
      inner.erase(it);
    } else if (it->second.is_full()) {
      it->second = FragmentSelection::partial(full_fragment_bitmap() - theirs.bitmap());
    } else {
      it->second.bitmap() -= theirs.bitmap();
      if (it->second.bitmap().isEmpty()) inner.erase(it);
    }
  }
}

RowAddrTreeMap RowAddrTreeMap::union_(RowAddrTreeMap a, RowAddrTreeMap b) {
  a.union_in_place(b);
  return a;
}

RowAddrTreeMap RowAddrTreeMap::intersection(RowAddrTreeMap a, RowAddrTreeMap b) {
  a.intersect_in_place(b);
  return a;
}

RowAddrTreeMap RowAddrTreeMap::difference(RowAddrTreeMap a, RowAddrTreeMap b) {
  a.difference_in_place(b);
  return a;
}

RowAddrTreeMap RowAddrTreeMap::from_fragment_bitmaps(std::map<uint32_t, RoaringBitmap> bitmaps) {
  RowAddrTreeMap out;
  for (auto& [fragment, bitmap] : bitmaps) {
    out.inner.emplace_hint(out.inner.end(), fragment,
                           FragmentSelection::partial(std::move(bitmap)));
  }
  return out;
}

RowAddrTreeMap RowAddrTreeMap::from_range(uint64_t start, uint64_t end) {
  RowAddrTreeMap out;
  if (end <= start) return out;
  // Working from the last address rather than the exclusive end keeps an end on a fragment
  // boundary out of the next fragment: [3 * 2^32, 5 * 2^32) touches fragments 3 and 4.
  uint64_t last = end - 1;
  uint32_t first_fragment = row_addr_fragment(start);
  uint32_t last_fragment = row_addr_fragment(last);
  // A 64-bit counter can pass 2^32 - 1, so the loop ends even when the last fragment has that id.
  for (uint64_t f = first_fragment; f <= last_fragment; ++f) {
    uint64_t lo = f == first_fragment ? row_addr_offset(start) : 0;
    uint64_t hi = f == last_fragment ? row_addr_offset(last) : 0xFFFFFFFFull;
    RoaringBitmap bitmap;
    bitmap.addRange(lo, hi + 1);
    out.inner.emplace_hint(out.inner.end(), static_cast<uint32_t>(f),
                           FragmentSelection::partial(std::move(bitmap)));
  }
  return out;
}

// Has to mirror serialize_into, because serialize allocates by it: 4 bytes for the entry count, 8
// for each id and size, then the portable bitmap if there is one.
uint64_t RowAddrTreeMap::serialized_size() const {
  uint64_t size = 4;
  for (const auto& [fragment, selection] : inner) {
    size += 8;
    if (!selection.is_full()) size += selection.bitmap().getSizeInBytes(true);
  }
  return size;
}

Result<void> RowAddrTreeMap::serialize_into(std::span<uint8_t> dest) const {
  size_t pos = 0;
  // Copies what fits; a short destination is the write-zero error.
  auto write = [&](const uint8_t* data, size_t n) -> Result<void> {
    size_t fit = std::min(n, dest.size() - pos);
    std::memcpy(dest.data() + pos, data, fit);
    pos += fit;
    if (fit < n) return fail(io_error(IoErrorKind::kWriteZero, "failed to write whole buffer"));
    return {};
  };
  auto write_u32 = [&](uint32_t v) {
    uint8_t buf[4];
    base::store_le<uint32_t>(buf, v);
    return write(buf, 4);
  };
  TRY(write_u32(static_cast<uint32_t>(inner.size())));
  std::vector<char> scratch;
  for (const auto& [fragment, selection] : inner) {
    TRY(write_u32(fragment));
    if (selection.is_full()) {
      // Size 0 is free to mean Full, since even an empty bitmap takes 8 bytes.
      TRY(write_u32(0));
      continue;
    }
    scratch.resize(selection.bitmap().getSizeInBytes(true));
    selection.bitmap().write(scratch.data(), true);
    TRY(write_u32(static_cast<uint32_t>(scratch.size())));
    TRY(write(reinterpret_cast<const uint8_t*>(scratch.data()), scratch.size()));
  }
  return {};
}

std::vector<uint8_t> RowAddrTreeMap::serialize() const {
  std::vector<uint8_t> out(serialized_size());
  // Sized exactly, so the write cannot run short.
  (void)serialize_into(out);
  return out;
}

Result<RowAddrTreeMap> RowAddrTreeMap::deserialize_from(std::span<const uint8_t> bytes) {
  Cursor in(bytes);
  RowAddrTreeMap out;
  // Nothing is reserved from count, so an overlarge one just ends in the short-read error.
  TRY_ASSIGN(uint32_t count, in.u32());
  for (uint32_t i = 0; i < count; ++i) {
    TRY_ASSIGN(uint32_t fragment, in.u32());
    TRY_ASSIGN(uint32_t size, in.u32());
    if (size == 0) {
      out.inner.insert_or_assign(fragment, FragmentSelection::full());
      continue;
    }
    // Cutting the entry's own bytes out first keeps its bitmap from reading into the next entry;
    // spare bytes at its end are ignored.
    TRY_ASSIGN(auto area, in.take(size));
    TRY_ASSIGN(auto bitmap, read_portable_bitmap(area, nullptr));
    out.inner.insert_or_assign(fragment, FragmentSelection::partial(std::move(bitmap)));
  }
  return out;
}

namespace {
constexpr uint64_t kDebugOffsets = 1024;
}  // namespace

std::string RowAddrTreeMap::debug_string() const {
  std::string out = "RowAddrTreeMap { inner: {";
  bool first = true;
  for (const auto& [fragment, selection] : inner) {
    if (!first) out += ", ";
    first = false;
    if (selection.is_full()) {
      out += fmt::format("{}: Full", fragment);
    } else if (const uint64_t n = selection.bitmap().cardinality(); n <= kDebugOffsets) {
      out += fmt::format("{}: Partial({})", fragment, selection.bitmap().toString());
    } else {
      // A fragment's offsets run to 2^32: written out whole, one text could take tens of
      // gigabytes, so a large set shows its first offsets and its count.
      std::string shown;
      uint64_t k = 0;
      for (uint32_t v : selection.bitmap()) {
        if (k++ == kDebugOffsets) break;
        shown += fmt::format("{},", v);
      }
      out += fmt::format("{}: Partial({{{}...}} of {} offsets)", fragment, shown, n);
    }
  }
  out += "} }";
  return out;
}

// Puts the library iterator on the first offset of the next fragment. next_fragment_ moves on at
// once, so the active one is next_fragment_ - 1. An empty bitmap is started as well and then has
// no value.
bool RowAddrIter::start_next_fragment() {
  if (next_fragment_ >= fragments_.size()) {
    active_ = false;
    return false;
  }
  const RoaringBitmap& bitmap = *fragments_[next_fragment_].bitmap;
  roaring_init_iterator(&bitmap.roaring, &it_);
  active_size_ = bitmap.cardinality();
  position_ = 0;
  ++next_fragment_;
  active_ = true;
  return true;
}

std::optional<uint64_t> RowAddrIter::next() {
  // A loop rather than a test, because several empty bitmaps may follow each other. Past the end
  // it returns nothing however often it is called.
  while (!active_ || !it_.has_value) {
    if (!start_next_fragment()) return std::nullopt;
  }
  uint64_t addr = make_row_addr(fragments_[next_fragment_ - 1].id, it_.current_value);
  roaring_advance_uint32_iterator(&it_);
  ++position_;
  return addr;
}

// Skips whole fragments by their counts and jumps inside one by rank, without visiting the offsets
// passed over. With {1,2,3}, an empty bitmap and {5,6}, nth(1) first jumps to rank 1 and yields 2;
// a second nth(1) uses up the one offset left, starts the empty fragment, and next() moves on to
// 5.
std::optional<uint64_t> RowAddrIter::nth(uint64_t n) {
  while (n > 0) {
    uint64_t left = active_ ? active_size_ - position_ : 0;
    if (n < left) {
      position_ += n;
      uint32_t value = 0;
      roaring_bitmap_select(&fragments_[next_fragment_ - 1].bitmap->roaring,
                            static_cast<uint32_t>(position_), &value);
      roaring_move_uint32_iterator_equalorlarger(&it_, value);
      break;
    }
    n -= left;
    if (!start_next_fragment()) return std::nullopt;
  }
  return next();
}

std::pair<uint64_t, std::optional<uint64_t>> RowAddrIter::size_hint() const {
  uint64_t lower = active_ ? active_size_ - position_ : 0;
  if (next_fragment_ < fragments_.size()) return {lower, std::nullopt};
  return {lower, lower};
}

}  // namespace torvo
