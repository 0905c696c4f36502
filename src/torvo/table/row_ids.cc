#include "torvo/table/row_ids.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include "platform/base/endian.h"
#include "platform/base/overloaded.h"
#include "torvo/encoding/proto/wire_check.h"
#include "torvo/table/proto/table.pb.h"

namespace torvo::table {

// ---- EncodedU64Array ----

EncodedU64Array EncodedU64Array::from_values(std::span<const uint64_t> values) {
  if (values.empty()) return EncodedU64Array(U64{});
  auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  uint64_t spread = *hi - *lo;
  if (spread < 65536) {
    U16 out{*lo, {}};
    out.offsets.reserve(values.size());
    for (uint64_t v : values) out.offsets.push_back(static_cast<uint16_t>(v - *lo));
    return EncodedU64Array(std::move(out));
  }
  if (spread < (uint64_t{1} << 32)) {
    U32 out{*lo, {}};
    out.offsets.reserve(values.size());
    for (uint64_t v : values) out.offsets.push_back(static_cast<uint32_t>(v - *lo));
    return EncodedU64Array(std::move(out));
  }
  return EncodedU64Array(U64{std::vector<uint64_t>(values.begin(), values.end())});
}

uint64_t EncodedU64Array::len() const {
  return std::visit(base::Overloaded{[](const U16& a) { return uint64_t(a.offsets.size()); },
                             [](const U32& a) { return uint64_t(a.offsets.size()); },
                             [](const U64& a) { return uint64_t(a.values.size()); }},
                    value_);
}

uint64_t EncodedU64Array::at(uint64_t i) const {
  return std::visit(base::Overloaded{[&](const U16& a) { return a.base + a.offsets[i]; },
                             [&](const U32& a) { return a.base + a.offsets[i]; },
                             [&](const U64& a) { return a.values[i]; }},
                    value_);
}

std::optional<uint64_t> EncodedU64Array::get(uint64_t i) const {
  if (i >= len()) return std::nullopt;
  return at(i);
}

std::pair<bool, uint64_t> EncodedU64Array::search(uint64_t value) const {
  auto bisect = [](const auto& list, auto target) -> std::pair<bool, uint64_t> {
    auto it = std::lower_bound(list.begin(), list.end(), target);
    uint64_t idx = static_cast<uint64_t>(it - list.begin());
    return {it != list.end() && *it == target, idx};
  };
  return std::visit(base::Overloaded{[&](const U16& a) -> std::pair<bool, uint64_t> {
                               if (value < a.base) return {false, 0};
                               if (value - a.base > 65535) return {false, a.offsets.size()};
                               return bisect(a.offsets, static_cast<uint16_t>(value - a.base));
                             },
                             [&](const U32& a) -> std::pair<bool, uint64_t> {
                               if (value < a.base) return {false, 0};
                               if (value - a.base > UINT32_MAX) return {false, a.offsets.size()};
                               return bisect(a.offsets, static_cast<uint32_t>(value - a.base));
                             },
                             [&](const U64& a) { return bisect(a.values, value); }},
                    value_);
}

uint64_t EncodedU64Array::heap_size() const {
  return std::visit(base::Overloaded{[](const U16& a) { return uint64_t(a.offsets.capacity() * 2); },
                             [](const U32& a) { return uint64_t(a.offsets.capacity() * 4); },
                             [](const U64& a) { return uint64_t(a.values.capacity() * 8); }},
                    value_);
}

bool operator==(const EncodedU64Array& a, const EncodedU64Array& b) {
  if (a.value_.index() != b.value_.index()) return false;
  return std::visit(base::Overloaded{[&](const EncodedU64Array::U16& x) {
                               const auto& y = std::get<EncodedU64Array::U16>(b.value_);
                               return x.base == y.base && x.offsets == y.offsets;
                             },
                             [&](const EncodedU64Array::U32& x) {
                               const auto& y = std::get<EncodedU64Array::U32>(b.value_);
                               return x.base == y.base && x.offsets == y.offsets;
                             },
                             [&](const EncodedU64Array::U64& x) {
                               return x.values == std::get<EncodedU64Array::U64>(b.value_).values;
                             }},
                    a.value_);
}

// ---- SegmentBitmap ----

uint64_t SegmentBitmap::count_ones() const {
  uint64_t n = 0;
  for (uint8_t b : data) n += std::popcount(b);
  return n;
}

uint64_t SegmentBitmap::count_ones_before(uint64_t k) const {
  uint64_t n = 0;
  uint64_t whole = std::min<uint64_t>(k / 8, data.size());
  for (uint64_t i = 0; i < whole; ++i) n += std::popcount(data[i]);
  if (k % 8 != 0 && whole < data.size()) {
    n += std::popcount(static_cast<uint8_t>(data[whole] & ((1u << (k % 8)) - 1)));
  }
  return n;
}

// ---- U64Segment ----

namespace {

enum class SparseForm { kHoles, kBitmap, kSorted };

// The cheapest form for `count` ascending ids, neither all nor none of the `span` ids from the
// least to the greatest, by fixed estimates of their sizes; a tie goes to the earlier form.
SparseForm cheapest_sparse_form(uint64_t span, uint64_t count) {
  // Saturated: addresses of far-apart fragments span more than 2^62 ids, where four bytes a
  // hole would wrap round to a small figure and have every missing id listed.
  const uint64_t missing = span - count;
  uint64_t holes_est = missing > (UINT64_MAX - 24) / 4 ? UINT64_MAX : 24 + 4 * missing;
  double bytes = std::ceil(static_cast<double>(span) * 0.125);
  uint64_t bitmap_est = 24 + (bytes >= 1.8e19 ? UINT64_MAX - 24 : static_cast<uint64_t>(bytes));
  uint64_t sorted_est = 24 + 2 * count;
  uint64_t best = std::min({holes_est, bitmap_est, sorted_est});
  if (best == holes_est) return SparseForm::kHoles;
  if (best == bitmap_est) return SparseForm::kBitmap;
  return SparseForm::kSorted;
}

// What is left of the ids `start` onwards, less the ascending `holes` inside them, once the ids
// at the ascending `drop` positions (each below `length`, fewer than `length` of them) are
// taken out. Worked out from the holes and the dropped ids alone: a range of billions of ids
// with a few rows deleted never lists the ids it keeps.
U64Segment without_positions(uint64_t start, uint64_t length, std::span<const uint64_t> holes,
                             std::span<const uint32_t> drop) {
  // The ids no longer there, ascending: the holes and the dropped ids merged.
  std::vector<uint64_t> missing;
  missing.reserve(holes.size() + drop.size());
  size_t h = 0;
  for (uint32_t p : drop) {
    uint64_t id = start + p + h;
    while (h < holes.size() && holes[h] <= id) {
      missing.push_back(holes[h]);
      id = start + p + ++h;
    }
    missing.push_back(id);
  }
  missing.insert(missing.end(), holes.begin() + static_cast<ptrdiff_t>(h), holes.end());
  const uint64_t count = length - drop.size();
  size_t first = 0, last = missing.size();
  uint64_t lo = start, hi = start + length + holes.size() - 1;
  while (first < last && missing[first] == lo) ++lo, ++first;
  while (last > first && missing[last - 1] == hi) --hi, --last;
  const std::span<const uint64_t> inner(missing.data() + first, last - first);
  if (inner.empty()) return U64Segment(U64Segment::Range{lo, hi + 1});
  const uint64_t span = hi - lo + 1;
  switch (cheapest_sparse_form(span, count)) {
    case SparseForm::kHoles:
      return U64Segment(
          U64Segment::RangeWithHoles{lo, hi + 1, EncodedU64Array::from_values(inner)});
    case SparseForm::kBitmap: {
      SegmentBitmap bitmap;
      bitmap.len = span;
      bitmap.data.assign((span + 7) / 8, 0xFF);
      if (span % 8 != 0) bitmap.data.back() = static_cast<uint8_t>((1u << (span % 8)) - 1);
      for (uint64_t id : inner) {
        const uint64_t k = id - lo;
        bitmap.data[k / 8] &= static_cast<uint8_t>(~(1u << (k % 8)));
      }
      return U64Segment(U64Segment::RangeWithBitmap{lo, hi + 1, std::move(bitmap)});
    }
    case SparseForm::kSorted:
      break;
  }
  // Few ids kept over the span: listing them walks no more ids than kept and missing ones.
  std::vector<uint64_t> kept;
  kept.reserve(count);
  size_t m = 0;
  for (uint64_t id = lo; id <= hi; ++id) {
    if (m < inner.size() && inner[m] == id) {
      ++m;
      continue;
    }
    kept.push_back(id);
  }
  return U64Segment(U64Segment::SortedArray{EncodedU64Array::from_values(kept)});
}

}  // namespace

U64Segment U64Segment::delete_positions(std::span<const uint32_t> positions) const {
  // Callers hand ascending positions; sorting keeps a bad list from dropping the wrong rows.
  std::vector<uint32_t> drop(positions.begin(), positions.end());
  std::sort(drop.begin(), drop.end());
  drop.erase(std::unique(drop.begin(), drop.end()), drop.end());
  const uint64_t length = len();
  std::erase_if(drop, [&](uint32_t p) { return p >= length; });
  if (drop.size() == length) return U64Segment(Range{0, 0});
  if (const auto* r = std::get_if<Range>(&value_)) {
    return without_positions(r->start, length, {}, drop);
  }
  if (const auto* r = std::get_if<RangeWithHoles>(&value_)) {
    // Holes ascending inside the range, as written; a damaged list goes the long way below.
    std::vector<uint64_t> holes;
    holes.reserve(r->holes.len());
    for (uint64_t i = 0; i < r->holes.len(); ++i) holes.push_back(r->holes.at(i));
    const bool ascending =
        std::adjacent_find(holes.begin(), holes.end(), std::greater_equal<>()) == holes.end();
    if (ascending && (holes.empty() || (holes.front() >= r->start && holes.back() < r->end))) {
      return without_positions(r->start, length, holes, drop);
    }
  }
  std::vector<uint64_t> all = values();
  std::vector<uint64_t> kept;
  kept.reserve(all.size());
  size_t j = 0;
  for (uint64_t i = 0; i < all.size(); ++i) {
    while (j < drop.size() && drop[j] < i) ++j;
    if (j < drop.size() && drop[j] == i) continue;
    kept.push_back(all[i]);
  }
  if (kept.empty()) return U64Segment(Range{0, 0});
  if (std::holds_alternative<Array>(value_)) {
    return U64Segment(Array{EncodedU64Array::from_values(kept)});
  }
  return from_values(std::move(kept));
}

U64Segment U64Segment::slice(uint64_t offset, uint64_t len) const {
  if (len == 0) return U64Segment(Range{0, 0});
  // A slice of a range is a range: cut from its bounds, not from a copy of every id in it (a
  // fragment's ids are usually one range of millions).
  if (const auto* r = std::get_if<Range>(&value_)) {
    const uint64_t size = r->end > r->start ? r->end - r->start : 0;
    if (offset >= size) return U64Segment(Range{0, 0});
    const uint64_t take = std::min(len, size - offset);
    return U64Segment(Range{r->start + offset, r->start + offset + take});
  }
  std::vector<uint64_t> all = values();
  if (offset >= all.size()) return U64Segment(Range{0, 0});
  const uint64_t end = offset + std::min<uint64_t>(len, all.size() - offset);
  return from_values(std::vector<uint64_t>(all.begin() + offset, all.begin() + end));
}

U64Segment U64Segment::from_values(std::vector<uint64_t> values) {
  uint64_t count = values.size();
  uint64_t lo = 0, hi = 0;
  bool sorted = true;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i == 0) {
      lo = hi = values[0];
      continue;
    }
    // A repeated id is kept as a plain list: the range, hole and bitmap forms hold each id once.
    if (values[i] <= hi) sorted = false;
    lo = std::min(lo, values[i]);
    hi = std::max(hi, values[i]);
  }
  if (!sorted) return U64Segment(Array{EncodedU64Array::from_values(values)});
  if (count == 0) return U64Segment(Range{0, 0});
  // The ranges end one past their last id, which 2^64 - 1 has not in 64 bits (it would wrap to
  // an empty range, and the walk over the span would never end): such values are listed.
  if (hi == UINT64_MAX) return U64Segment(SortedArray{EncodedU64Array::from_values(values)});
  if (lo + count == hi + 1) return U64Segment(Range{lo, hi + 1});
  uint64_t span = hi - lo + 1;
  const SparseForm form = cheapest_sparse_form(span, count);
  if (form == SparseForm::kHoles) {
    std::vector<uint64_t> holes;
    size_t j = 0;
    for (uint64_t v = lo; v <= hi; ++v) {
      while (j < values.size() && values[j] < v) ++j;
      if (j < values.size() && values[j] == v) continue;
      holes.push_back(v);
    }
    return U64Segment(RangeWithHoles{lo, hi + 1, EncodedU64Array::from_values(holes)});
  }
  if (form == SparseForm::kBitmap) {
    SegmentBitmap bitmap;
    bitmap.len = span;
    bitmap.data.assign((span + 7) / 8, 0);
    for (uint64_t v : values) {
      uint64_t k = v - lo;
      bitmap.data[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
    }
    return U64Segment(RangeWithBitmap{lo, hi + 1, std::move(bitmap)});
  }
  return U64Segment(SortedArray{EncodedU64Array::from_values(values)});
}

// A damaged segment (an end before its start, more holes or unset bits than its width) counts
// no rows rather than a wrapped number, which would size a later read at nearly 2^64 rows; and a
// bitmap longer than its range counts only the ids inside the range, the ones values() yields.
// As many as `values` yields: a set bit past a bitmap's length stands for no id, and counts
// that do not fit (an end below the start, more holes or unset bits than the range is wide),
// which only a damaged record holds, give an empty segment rather than a wrapped length.
// A range that ends before it starts holds no id; a stored one is refused when it is read.
uint64_t U64Segment::len() const {
  return std::visit(base::Overloaded{[](const Range& r) { return r.end > r.start ? r.end - r.start : 0; },
                             [](const RangeWithHoles& r) {
                               uint64_t width = r.end > r.start ? r.end - r.start : 0;
                               uint64_t holes = r.holes.len();
                               return width > holes ? width - holes : 0;
                             },
                             [](const RangeWithBitmap& r) {
                               uint64_t width = r.end > r.start ? r.end - r.start : 0;
                               uint64_t bits = r.bitmap.len, ones = r.bitmap.count_ones();
                               uint64_t unset = bits > ones ? bits - ones : 0;
                               return width > unset ? width - unset : 0;
                             },
                             [](const SortedArray& a) { return a.values.len(); },
                             [](const Array& a) { return a.values.len(); }},
                    value_);
}

std::vector<uint64_t> U64Segment::values() const {
  std::vector<uint64_t> out;
  std::visit(base::Overloaded{[&](const Range& r) {
                        for (uint64_t v = r.start; v < r.end; ++v) out.push_back(v);
                      },
                      [&](const RangeWithHoles& r) {
                        for (uint64_t v = r.start; v < r.end; ++v) {
                          if (!r.holes.search(v).first) out.push_back(v);
                        }
                      },
                      [&](const RangeWithBitmap& r) {
                        for (uint64_t v = r.start; v < r.end; ++v) {
                          uint64_t k = v - r.start;
                          if (r.bitmap.get(k)) out.push_back(v);
                        }
                      },
                      [&](const SortedArray& a) {
                        for (uint64_t i = 0; i < a.values.len(); ++i) out.push_back(a.values.at(i));
                      },
                      [&](const Array& a) {
                        for (uint64_t i = 0; i < a.values.len(); ++i) out.push_back(a.values.at(i));
                      }},
             value_);
  return out;
}

std::optional<uint64_t> U64Segment::get(uint64_t p) const {
  return std::visit(base::Overloaded{[&](const Range& r) -> std::optional<uint64_t> {
                               if (r.end <= r.start || p >= r.end - r.start)
                                 return std::nullopt;
                               return r.start + p;
                             },
                             [&](const RangeWithHoles& r) -> std::optional<uint64_t> {
                               if (r.end <= r.start || p >= r.end - r.start) return std::nullopt;
                               uint64_t seen = 0;
                               for (uint64_t v = r.start; v < r.end; ++v) {
                                 if (r.holes.search(v).first) continue;
                                 if (seen++ == p) return v;
                               }
                               return std::nullopt;
                             },
                             [&](const RangeWithBitmap& r) -> std::optional<uint64_t> {
                               if (r.end <= r.start || p >= r.end - r.start) return std::nullopt;
                               uint64_t seen = 0;
                               for (uint64_t k = 0;
                                    k < r.end - r.start && k / 8 < r.bitmap.data.size(); ++k) {
                                 if (!r.bitmap.get(k)) continue;
                                 if (seen++ == p) return r.start + k;
                               }
                               return std::nullopt;
                             },
                             [&](const SortedArray& a) { return a.values.get(p); },
                             [&](const Array& a) { return a.values.get(p); }},
                    value_);
}

std::optional<uint64_t> U64Segment::position(uint64_t id) const {
  return std::visit(base::Overloaded{[&](const Range& r) -> std::optional<uint64_t> {
                               if (id < r.start || id >= r.end) return std::nullopt;
                               return id - r.start;
                             },
                             [&](const RangeWithHoles& r) -> std::optional<uint64_t> {
                               if (id < r.start || id >= r.end) return std::nullopt;
                               if (r.holes.search(id).first) return std::nullopt;
                               uint64_t below = 0;
                               for (uint64_t i = 0; i < r.holes.len() && r.holes.at(i) < id; ++i)
                                 ++below;
                               return id - r.start - below;
                             },
                             [&](const RangeWithBitmap& r) -> std::optional<uint64_t> {
                               if (id < r.start || id >= r.end) return std::nullopt;
                               uint64_t k = id - r.start;
                               if (!r.bitmap.get(k)) return std::nullopt;
                               return r.bitmap.count_ones_before(k);
                             },
                             [&](const SortedArray& a) -> std::optional<uint64_t> {
                               auto [found, idx] = a.values.search(id);
                               if (!found) return std::nullopt;
                               return idx;
                             },
                             [&](const Array& a) -> std::optional<uint64_t> {
                               for (uint64_t i = 0; i < a.values.len(); ++i) {
                                 if (a.values.at(i) == id) return i;
                               }
                               return std::nullopt;
                             }},
                    value_);
}

// An empty value array has no span, like an empty range: a caller that asks gets none rather
// than a stop, so a sequence read from a file cannot end the process here.
std::optional<std::pair<uint64_t, uint64_t>> U64Segment::span() const {
  return std::visit(
      base::Overloaded{[](const Range& r) -> std::optional<std::pair<uint64_t, uint64_t>> {
                 if (r.start >= r.end) return std::nullopt;
                 return std::pair(r.start, r.end - 1);
               },
               [](const RangeWithHoles& r) -> std::optional<std::pair<uint64_t, uint64_t>> {
                 if (r.start >= r.end) return std::nullopt;
                 return std::pair(r.start, r.end - 1);
               },
               [](const RangeWithBitmap& r) -> std::optional<std::pair<uint64_t, uint64_t>> {
                 if (r.start >= r.end) return std::nullopt;
                 return std::pair(r.start, r.end - 1);
               },
               [](const SortedArray& a) -> std::optional<std::pair<uint64_t, uint64_t>> {
                 if (a.values.len() == 0) return std::nullopt;
                 return std::pair(a.values.at(0), a.values.at(a.values.len() - 1));
               },
               [](const Array& a) -> std::optional<std::pair<uint64_t, uint64_t>> {
                 if (a.values.len() == 0) return std::nullopt;
                 uint64_t lo = UINT64_MAX, hi = 0;
                 for (uint64_t i = 0; i < a.values.len(); ++i) {
                   lo = std::min(lo, a.values.at(i));
                   hi = std::max(hi, a.values.at(i));
                 }
                 return std::pair(lo, hi);
               }},
      value_);
}

uint64_t U64Segment::heap_size() const {
  return std::visit(
      base::Overloaded{[](const Range&) { return uint64_t{0}; },
               [](const RangeWithHoles& r) { return r.holes.heap_size(); },
               [](const RangeWithBitmap& r) { return uint64_t(r.bitmap.data.capacity()); },
               [](const SortedArray& a) { return a.values.heap_size(); },
               [](const Array& a) { return a.values.heap_size(); }},
      value_);
}

bool operator==(const U64Segment& a, const U64Segment& b) {
  if (a.value_.index() != b.value_.index()) return false;
  return std::visit(base::Overloaded{[&](const U64Segment::Range& x) {
                               const auto& y = std::get<U64Segment::Range>(b.value_);
                               return x.start == y.start && x.end == y.end;
                             },
                             [&](const U64Segment::RangeWithHoles& x) {
                               const auto& y = std::get<U64Segment::RangeWithHoles>(b.value_);
                               return x.start == y.start && x.end == y.end && x.holes == y.holes;
                             },
                             [&](const U64Segment::RangeWithBitmap& x) {
                               const auto& y = std::get<U64Segment::RangeWithBitmap>(b.value_);
                               return x.start == y.start && x.end == y.end && x.bitmap == y.bitmap;
                             },
                             [&](const U64Segment::SortedArray& x) {
                               return x.values ==
                                      std::get<U64Segment::SortedArray>(b.value_).values;
                             },
                             [&](const U64Segment::Array& x) {
                               return x.values == std::get<U64Segment::Array>(b.value_).values;
                             }},
                    a.value_);
}

// ---- RowIdSequence ----

// Stored segments whose lengths add past 2^64 are damage: the count stays at the largest value
// (which no fragment's row count matches) rather than wrapping to a small one that might.
uint64_t RowIdSequence::len() const {
  uint64_t n = 0;
  for (const auto& s : segments_) {
    if (__builtin_add_overflow(n, s.len(), &n)) return std::numeric_limits<uint64_t>::max();
  }
  return n;
}

std::optional<uint64_t> RowIdSequence::get(uint64_t position) const {
  for (const auto& s : segments_) {
    uint64_t n = s.len();
    if (position < n) return s.get(position);
    position -= n;
  }
  return std::nullopt;
}

namespace {

// Reads one segment at ascending positions, going on from the last position read, so that a
// whole stream of offsets walks a segment with holes or a bitmap once.
class SegmentCursor {
 public:
  explicit SegmentCursor(const U64Segment& segment) : segment_(&segment) {
    if (const auto* r = std::get_if<U64Segment::RangeWithHoles>(&segment.value())) {
      next_hole_ = r->holes.search(r->start).second;
    }
  }

  std::optional<uint64_t> at(uint64_t p) {
    if (const auto* r = std::get_if<U64Segment::RangeWithHoles>(&segment_->value())) {
      // The id at p is start + p plus the number of (distinct) holes up to it.
      uint64_t id = r->start + p + skipped_;
      while (next_hole_ < r->holes.len() && r->holes.at(next_hole_) <= id) {
        uint64_t hole = r->holes.at(next_hole_++);
        if (hole != last_hole_) ++skipped_, ++id;
        last_hole_ = hole;
      }
      if (id < r->start || id >= r->end) return std::nullopt;
      return id;
    }
    if (const auto* r = std::get_if<U64Segment::RangeWithBitmap>(&segment_->value())) {
      const auto& data = r->bitmap.data;
      while (byte_ < data.size() && ones_ + std::popcount(data[byte_]) <= p) {
        ones_ += std::popcount(data[byte_++]);
      }
      if (byte_ >= data.size()) return std::nullopt;
      uint8_t bits = data[byte_];
      for (uint64_t skip = p - ones_; skip > 0; --skip) bits &= static_cast<uint8_t>(bits - 1);
      uint64_t k = byte_ * 8 + std::countr_zero(bits);
      if (r->end <= r->start || k >= r->end - r->start) return std::nullopt;
      return r->start + k;
    }
    return segment_->get(p);
  }

 private:
  const U64Segment* segment_;
  uint64_t next_hole_ = 0, skipped_ = 0, last_hole_ = UINT64_MAX;
  uint64_t byte_ = 0, ones_ = 0;
};

}  // namespace

Result<std::vector<uint64_t>> RowIdSequence::select(std::span<const uint64_t> offsets) const {
  std::vector<uint64_t> out;
  out.reserve(offsets.size());
  size_t seg = 0;
  uint64_t passed = 0;
  uint64_t last = 0;
  uint64_t current_len = segments_.empty() ? 0 : segments_[0].len();
  std::optional<SegmentCursor> cursor;
  if (!segments_.empty()) cursor.emplace(segments_[0]);
  for (uint64_t o : offsets) {
    // A caller's bug, reported rather than stopping the host process.
    if (o < last) return fail(TorvoError::internal("Selection is not sorted"));
    last = o;
    if (seg >= segments_.size()) continue;
    while (o - passed >= current_len) {
      passed += current_len;
      if (++seg >= segments_.size()) break;
      current_len = segments_[seg].len();
      cursor.emplace(segments_[seg]);
    }
    if (seg >= segments_.size()) continue;
    if (auto id = cursor->at(o - passed)) out.push_back(*id);
  }
  return out;
}

void RowIdSequence::extend(RowIdSequence other) {
  if (!segments_.empty() && !other.segments_.empty()) {
    auto* last = std::get_if<U64Segment::Range>(&segments_.back().value());
    const auto* first = std::get_if<U64Segment::Range>(&other.segments_.front().value());
    if (last && first && last->end == first->start) {
      segments_.back() = U64Segment(U64Segment::Range{last->start, first->end});
      segments_.insert(segments_.end(), std::make_move_iterator(other.segments_.begin() + 1),
                       std::make_move_iterator(other.segments_.end()));
      return;
    }
  }
  segments_.insert(segments_.end(), std::make_move_iterator(other.segments_.begin()),
                   std::make_move_iterator(other.segments_.end()));
}

// The cache weighs a sequence by what this build holds for it: the segment list's allocation
// at this build's segment size, then each segment's own arrays.
uint64_t RowIdSequence::deep_size_within(DeepSizeContext&) const {
  uint64_t n = segments_.capacity() * sizeof(U64Segment);
  for (const auto& s : segments_) n += s.heap_size();
  return n;
}

namespace {

template <class T>
std::string pack_le(const std::vector<T>& values) {
  std::string out(values.size() * sizeof(T), '\0');
  for (size_t i = 0; i < values.size(); ++i)
    base::store_le<T>(out.data() + i * sizeof(T), values[i]);
  return out;
}

void array_to_pb(const EncodedU64Array& a, pb::EncodedU64Array* out) {
  std::visit(base::Overloaded{[&](const EncodedU64Array::U16& x) {
                        auto* m = out->mutable_u16_array();
                        m->set_base(x.base);
                        m->set_offsets(pack_le(x.offsets));
                      },
                      [&](const EncodedU64Array::U32& x) {
                        auto* m = out->mutable_u32_array();
                        m->set_base(x.base);
                        m->set_offsets(pack_le(x.offsets));
                      },
                      [&](const EncodedU64Array::U64& x) {
                        out->mutable_u64_array()->set_values(pack_le(x.values));
                      }},
             a.value());
}

template <class T>
Result<std::vector<T>> unpack_le(const std::string& bytes, const char* width) {
  if (bytes.size() % sizeof(T) != 0) {
    return fail(TorvoError::invalid_input(
        fmt::format("Must have even number of bytes to store {} array", width)));
  }
  std::vector<T> out(bytes.size() / sizeof(T));
  for (size_t i = 0; i < out.size(); ++i) out[i] = base::load_le<T>(bytes.data() + i * sizeof(T));
  return out;
}

// Every value base + offset of a stored array must be a row id: a damaged base near 2^64 would
// otherwise wrap into small ids of other rows.
template <class T>
Result<void> check_offsets_fit(uint64_t base, const std::vector<T>& offsets, const char* width) {
  const auto top = std::max_element(offsets.begin(), offsets.end());
  if (top != offsets.end() && *top > UINT64_MAX - base) {
    return fail(TorvoError::invalid_input(fmt::format(
        "{} array of base {} holds offset {}, past the largest row id", width, base, *top)));
  }
  return {};
}

Result<EncodedU64Array> array_from_pb(const pb::EncodedU64Array& m) {
  switch (m.array_case()) {
    case pb::EncodedU64Array::kU16Array: {
      TRY_ASSIGN(auto offsets, unpack_le<uint16_t>(m.u16_array().offsets(), "u16"));
      TRY(check_offsets_fit(m.u16_array().base(), offsets, "u16"));
      return EncodedU64Array(EncodedU64Array::U16{m.u16_array().base(), std::move(offsets)});
    }
    case pb::EncodedU64Array::kU32Array: {
      TRY_ASSIGN(auto offsets, unpack_le<uint32_t>(m.u32_array().offsets(), "u32"));
      TRY(check_offsets_fit(m.u32_array().base(), offsets, "u32"));
      return EncodedU64Array(EncodedU64Array::U32{m.u32_array().base(), std::move(offsets)});
    }
    case pb::EncodedU64Array::kU64Array: {
      TRY_ASSIGN(auto values, unpack_le<uint64_t>(m.u64_array().values(), "u64"));
      return EncodedU64Array(EncodedU64Array::U64{std::move(values)});
    }
    default:
      return fail(TorvoError::invalid_input("missing array type"));
  }
}

}  // namespace

void segment_to_pb(const U64Segment& s, pb::U64Segment* m) {
  std::visit(
      base::Overloaded{[&](const U64Segment::Range& r) {
                 auto* x = m->mutable_range();
                 x->set_start(r.start);
                 x->set_end(r.end);
               },
               [&](const U64Segment::RangeWithHoles& r) {
                 auto* x = m->mutable_range_with_holes();
                 x->set_start(r.start);
                 x->set_end(r.end);
                 array_to_pb(r.holes, x->mutable_holes());
               },
               [&](const U64Segment::RangeWithBitmap& r) {
                 auto* x = m->mutable_range_with_bitmap();
                 x->set_start(r.start);
                 x->set_end(r.end);
                 x->set_bitmap(std::string(r.bitmap.data.begin(), r.bitmap.data.end()));
               },
               [&](const U64Segment::SortedArray& a) {
                 array_to_pb(a.values, m->mutable_sorted_array());
               },
               [&](const U64Segment::Array& a) { array_to_pb(a.values, m->mutable_array()); }},
      s.value());
}

// A stored range that ends before it starts is damaged: read as holding no id, it would give
// the fragment fewer row ids than rows, and every later offset the wrong id.
static Result<void> check_range_bounds(uint64_t start, uint64_t end) {
  if (end < start) {
    return fail(TorvoError::invalid_input(
        fmt::format("row-id segment {}..{} ends before it starts", start, end)));
  }
  return {};
}

Result<U64Segment> segment_from_pb(const pb::U64Segment& m) {
  switch (m.segment_case()) {
    case pb::U64Segment::kRange:
      TRY(check_range_bounds(m.range().start(), m.range().end()));
      return U64Segment(U64Segment::Range{m.range().start(), m.range().end()});
    case pb::U64Segment::kRangeWithHoles: {
      const auto& r = m.range_with_holes();
      TRY(check_range_bounds(r.start(), r.end()));
      if (!r.has_holes()) return fail(TorvoError::invalid_input("missing hole"));
      TRY_ASSIGN(auto holes, array_from_pb(r.holes()));
      // The holes are ids of the range, ascending, each once: a hole outside it or repeated
      // would put the segment's ids at wrong offsets (its length and every offset derive from
      // them), so such a record is refused.
      for (uint64_t i = 0; i < holes.len(); ++i) {
        const uint64_t h = holes.at(i);
        if (h < r.start() || h >= r.end() || (i > 0 && h <= holes.at(i - 1))) {
          return fail(TorvoError::invalid_input(fmt::format(
              "row-id segment {}..{} lists hole {} outside the range or out of order", r.start(),
              r.end(), h)));
        }
      }
      return U64Segment(U64Segment::RangeWithHoles{r.start(), r.end(), std::move(holes)});
    }
    case pb::U64Segment::kRangeWithBitmap: {
      const auto& r = m.range_with_bitmap();
      TRY(check_range_bounds(r.start(), r.end()));
      SegmentBitmap bitmap;
      bitmap.data.assign(r.bitmap().begin(), r.bitmap().end());
      // One bit per id of the range; bits a short bitmap does not hold read as clear.
      bitmap.len = r.end() > r.start() ? r.end() - r.start() : 0;
      return U64Segment(U64Segment::RangeWithBitmap{r.start(), r.end(), std::move(bitmap)});
    }
    case pb::U64Segment::kSortedArray: {
      TRY_ASSIGN(auto values, array_from_pb(m.sorted_array()));
      return U64Segment(U64Segment::SortedArray{std::move(values)});
    }
    case pb::U64Segment::kArray: {
      TRY_ASSIGN(auto values, array_from_pb(m.array()));
      return U64Segment(U64Segment::Array{std::move(values)});
    }
    default:
      return fail(TorvoError::invalid_input("missing segment type"));
  }
}

std::string RowIdSequence::encode() const {
  pb::RowIdSequence out;
  for (const auto& s : segments_) segment_to_pb(s, out.add_segments());
  return out.SerializeAsString();
}

Result<RowIdSequence> RowIdSequence::decode(std::span<const uint8_t> bytes) {
  // The parse says only that bytes do not decode, and keeps a known field of the wrong wire
  // type as unknown (a range's start would read as 0): the wire walk refuses such bytes first
  // and says why and in which field. Its values are mostly byte runs, which it steps over.
  TRY(encoding::check_wire(bytes, *pb::RowIdSequence::descriptor()));
  pb::RowIdSequence message;
  if (bytes.size() > INT32_MAX ||
      !message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return fail(TorvoError::io(box_text("failed to decode Protobuf message: RowIdSequence")));
  }
  std::vector<U64Segment> segments;
  segments.reserve(message.segments_size());
  for (const auto& m : message.segments()) {
    TRY_ASSIGN(auto segment, segment_from_pb(m));
    segments.push_back(std::move(segment));
  }
  return RowIdSequence(std::move(segments));
}

}  // namespace torvo::table
