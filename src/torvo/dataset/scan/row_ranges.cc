#include "torvo/dataset/scan/row_ranges.h"

#include <algorithm>
#include <limits>

namespace torvo::scan {

std::vector<RowRange> valid_row_ranges(uint64_t physical_rows, const DeletionVector* deletions) {
  std::vector<RowRange> out;
  if (!deletions) {
    out.push_back({0, physical_rows});
    return out;
  }
  // A fragment of no rows has no range once it has a deletion vector, of whatever form.
  if (physical_rows == 0) return out;
  if (deletions->is_none() || deletions->len() == 0) {
    out.push_back({0, physical_rows});
    return out;
  }
  uint64_t start = 0;
  auto it = deletions->sorted_offsets();
  while (auto deleted = it.next()) {
    uint64_t d = *deleted;
    if (d >= physical_rows) break;
    if (d > start) out.push_back({start, d});
    start = d + 1;
  }
  if (start < physical_rows) out.push_back({start, physical_rows});
  return out;
}

std::vector<RowRange> intersect_ranges(const std::vector<RowRange>& a,
                                       const std::vector<RowRange>& b) {
  std::vector<RowRange> out;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    uint64_t lo = std::max(a[i].start, b[j].start);
    uint64_t hi = std::min(a[i].end, b[j].end);
    if (lo < hi) out.push_back({lo, hi});
    if (a[i].end <= b[j].end) {
      ++i;
    } else {
      ++j;
    }
  }
  return out;
}

std::vector<RowRange> cut_ranges(const std::vector<RowRange>& ranges, uint64_t skip,
                                 uint64_t take) {
  std::vector<RowRange> out;
  for (const auto& r : ranges) {
    if (take == 0) break;
    uint64_t len = r.size();
    if (skip >= len) {
      skip -= len;
      continue;
    }
    uint64_t start = r.start + skip;
    skip = 0;
    uint64_t n = std::min(take, r.end - start);
    out.push_back({start, start + n});
    take -= n;
  }
  return out;
}

void apply_offset_and_limit(std::vector<RowRange>& ranges, uint64_t& offset, uint64_t& limit) {
  // A window already filled leaves nothing to skip either: the next fragment starts at 0.
  if (limit == 0) {
    ranges.clear();
    offset = 0;
    return;
  }
  uint64_t rows = total_rows(ranges);
  if (rows <= offset) {
    ranges.clear();
    offset -= rows;
    return;
  }
  ranges = cut_ranges(ranges, offset, limit);
  offset = 0;
  // An unbounded limit (2^64 - 1) is lowered too: no fragment holds that many rows, so it
  // never reaches 0 and still admits every later row.
  limit -= std::min(limit, total_rows(ranges));
}

uint64_t total_rows(const std::vector<RowRange>& ranges) {
  uint64_t n = 0;
  for (const auto& r : ranges) n += r.size();
  return n;
}

}  // namespace torvo::scan
