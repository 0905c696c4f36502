#include "torvo/table/row_id_index.h"

#include <algorithm>

namespace torvo::table {

namespace {

struct RawChunk {
  uint64_t first, last;
  std::vector<uint64_t> ids, addresses;
};

}  // namespace

Result<RowIdIndex> RowIdIndex::build(const std::vector<FragmentRowIds>& fragments) {
  std::vector<RawChunk> raw;
  for (const auto& f : fragments) {
    uint64_t address = uint64_t{f.fragment_id} << 32;
    uint32_t offset = 0;
    for (const auto& segment : f.row_ids->segments()) {
      std::vector<uint64_t> ids = segment.values();
      RawChunk chunk{0, 0, {}, {}};
      for (size_t i = 0; i < ids.size(); ++i) {
        uint32_t row = offset + static_cast<uint32_t>(i);
        if (f.deletions && f.deletions->contains(row)) continue;
        chunk.ids.push_back(ids[i]);
        chunk.addresses.push_back(address + i);
      }
      offset += static_cast<uint32_t>(ids.size());
      address += ids.size();
      if (chunk.ids.empty()) continue;
      auto [lo, hi] = std::minmax_element(chunk.ids.begin(), chunk.ids.end());
      chunk.first = *lo;
      chunk.last = *hi;
      raw.push_back(std::move(chunk));
    }
  }
  std::stable_sort(raw.begin(), raw.end(),
                   [](const RawChunk& a, const RawChunk& b) { return a.first < b.first; });
  RowIdIndex index;
  size_t i = 0;
  while (i < raw.size()) {
    // Chunks whose ranges overlap are merged into one, sorted by id.
    size_t j = i + 1;
    uint64_t last = raw[i].last;
    while (j < raw.size() && raw[j].first <= last) last = std::max(last, raw[j++].last);
    std::vector<uint64_t> ids, addresses;
    if (j == i + 1) {
      ids = std::move(raw[i].ids);
      addresses = std::move(raw[i].addresses);
    } else {
      std::vector<std::pair<uint64_t, uint64_t>> pairs;
      for (size_t k = i; k < j; ++k) {
        for (size_t n = 0; n < raw[k].ids.size(); ++n) {
          pairs.emplace_back(raw[k].ids[n], raw[k].addresses[n]);
        }
      }
      std::stable_sort(pairs.begin(), pairs.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [id, addr] : pairs) {
        ids.push_back(id);
        addresses.push_back(addr);
      }
    }
    uint64_t first = raw[i].first;
    index.chunks_.emplace(first, Chunk{last, U64Segment::from_values(std::move(ids)),
                                       U64Segment::from_values(std::move(addresses))});
    i = j;
  }
  return index;
}

std::optional<uint64_t> RowIdIndex::get(uint64_t row_id) const {
  auto it = chunks_.upper_bound(row_id);
  if (it == chunks_.begin()) return std::nullopt;
  --it;
  if (row_id > it->second.last) return std::nullopt;
  auto pos = it->second.ids.position(row_id);
  if (!pos) return std::nullopt;
  return it->second.addresses.get(*pos);
}

// What the index holds here: a tree node per range (about 64 bytes of node besides the chunk)
// and the segments' own storage, so the cache charges the memory this layout takes rather than a
// fixed per-range figure.
// Weighed by what this build holds: per chunk its map node and entry, then its two arrays.
// The cache weighs what this build holds: per chunk its map node (about 64 bytes beside the
// pair), the chunk and its two arrays' heap bytes, so a one-range index weighs more than the
// arrays alone would say.
uint64_t RowIdIndex::deep_size_within(DeepSizeContext&) const {
  uint64_t n = 0;
  for (const auto& [first, c] : chunks_)
    n += 64 + sizeof(Chunk) + c.ids.heap_size() + c.addresses.heap_size();
  return n;
}

}  // namespace torvo::table
