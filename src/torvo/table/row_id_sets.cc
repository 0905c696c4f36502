#include "torvo/table/row_id_sets.h"

#include <algorithm>
#include <variant>

namespace torvo::table {

namespace {

void apply_mask(RowAddrTreeMap& set, const RowAddrMask& mask) {
  if (mask.is_allow_list()) {
    set.intersect_in_place(mask.rows());
  } else {
    set.difference_in_place(mask.rows());
  }
}

// Coalesces the counted offsets of one segment into runs.
class Runs {
 public:
  explicit Runs(std::vector<std::pair<uint64_t, uint64_t>>& out) : out_(out) {}
  ~Runs() {
    if (open_) out_.push_back(run_);
  }
  void add(uint64_t offset) {
    if (open_ && offset == run_.second) {
      ++run_.second;
      return;
    }
    if (open_) out_.push_back(run_);
    run_ = {offset, offset + 1};
    open_ = true;
  }

 private:
  std::vector<std::pair<uint64_t, uint64_t>>& out_;
  std::pair<uint64_t, uint64_t> run_{};
  bool open_ = false;
};

// The ids a stored range spans. A range read from a file may run backwards; it spans none,
// rather than a count that wraps round (and a walk over its bits that never ends).
template <class S>
uint64_t width(const S& s) {
  return s.end > s.start ? s.end - s.start : 0;
}

// Sets built here come from explicit ranges and ids, so no fragment is ever whole.
template <class F>
void for_each_id(const RowAddrTreeMap& set, F&& f) {
  auto it = set.iter();
  if (!it) return;
  while (auto x = it->next()) f(*x);
}

}  // namespace

RowAddrTreeMap row_id_set(const RowIdSequence& sequence) {
  RowAddrTreeMap set;
  for (const auto& segment : sequence.segments()) {
    // Each segment's ids on their own first: segments may overlap in range (a compaction joins
    // the sequences of several fragments), so a hole of one must not drop another's id.
    RowAddrTreeMap ids;
    std::visit(
        [&](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, U64Segment::Range>) {
            ids = RowAddrTreeMap::from_range(s.start, s.end);
          } else if constexpr (std::is_same_v<S, U64Segment::RangeWithHoles>) {
            ids = RowAddrTreeMap::from_range(s.start, s.end);
            for (uint64_t i = 0; i < s.holes.len(); ++i) ids.remove(s.holes.at(i));
          } else if constexpr (std::is_same_v<S, U64Segment::RangeWithBitmap>) {
            ids = RowAddrTreeMap::from_range(s.start, s.end);
            for (uint64_t i = 0; i < width(s); ++i) {
              if (!s.bitmap.get(i)) ids.remove(s.start + i);
            }
          } else {
            for (uint64_t i = 0; i < s.values.len(); ++i) ids.insert(s.values.at(i));
          }
        },
        segment.value());
    set.union_in_place(ids);
  }
  return set;
}

std::vector<std::pair<uint64_t, uint64_t>> selected_offset_ranges(const RowIdSequence& sequence,
                                                                  const RowAddrMask& mask) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  uint64_t base = 0;
  for (const auto& segment : sequence.segments()) {
    Runs runs(out);
    std::visit(
        [&](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, U64Segment::Range>) {
            auto set = RowAddrTreeMap::from_range(s.start, s.end);
            apply_mask(set, mask);
            for_each_id(set, [&](uint64_t x) { runs.add(base + (x - s.start)); });
            base += width(s);
          } else if constexpr (std::is_same_v<S, U64Segment::RangeWithHoles>) {
            auto set = RowAddrTreeMap::from_range(s.start, s.end);
            const uint64_t b0 = base;
            base += width(s);
            std::vector<uint64_t> holes;
            for (uint64_t i = 0; i < s.holes.len(); ++i) {
              uint64_t h = s.holes.at(i);
              holes.push_back(h);
              if (set.remove(h)) --base;
            }
            std::sort(holes.begin(), holes.end());
            apply_mask(set, mask);
            size_t below = 0;
            for_each_id(set, [&](uint64_t x) {
              while (below < holes.size() && holes[below] < x) ++below;
              runs.add(b0 + (x - s.start) - below);
            });
          } else if constexpr (std::is_same_v<S, U64Segment::RangeWithBitmap>) {
            auto set = RowAddrTreeMap::from_range(s.start, s.end);
            const uint64_t b0 = base;
            base += width(s);
            for (uint64_t i = 0; i < width(s); ++i) {
              if (!s.bitmap.get(i) && set.remove(s.start + i)) --base;
            }
            apply_mask(set, mask);
            uint64_t walked = 0, clear = 0;
            for_each_id(set, [&](uint64_t x) {
              const uint64_t d = x - s.start;
              for (; walked < d; ++walked) clear += s.bitmap.get(walked) ? 0 : 1;
              runs.add(b0 + d - clear);
            });
          } else {
            const uint64_t n = s.values.len();
            for (uint64_t k = 0; k < n; ++k) {
              if (mask.selected(s.values.at(k))) runs.add(base + k);
            }
            base += n;
          }
        },
        segment.value());
  }
  return out;
}

}  // namespace torvo::table
