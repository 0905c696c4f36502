#include "torvo/dataset/take/row_offsets.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "torvo/dataset/fragment_reader.h"

namespace torvo::take {

namespace {

// Fragment infos in manifest order, with their ids. With `through`, the fragments after the one
// that holds that live-row offset are not loaded (nor their counts or deletions read).
Result<std::vector<std::pair<uint32_t, FragInfo>>> fragment_infos(
    const Dataset& dataset, std::optional<uint64_t> through = std::nullopt) {
  std::vector<std::pair<uint32_t, FragInfo>> out;
  uint64_t running = 0;
  const auto& fragments = *dataset.manifest().fragments;
  for (size_t i = 0; i < fragments.size(); ++i) {
    if (through && running > *through) break;
    const table::Fragment& fragment = fragments[i];
    FragInfo info;
    info.row_offset = running;
    if (fragment.deletion_file) {
      TRY_ASSIGN(info.deletion_vector, dataset.deletion_vector(fragment));
      auto iter = info.deletion_vector->sorted_offsets();
      while (auto offset = iter.next()) info.deleted.push_back(*offset);
    }
    FileFragment file_fragment(dataset.shared_from_this(), fragment, i);
    TRY_ASSIGN(info.live_rows, file_fragment.count_rows());
    running += info.live_rows;
    out.emplace_back(static_cast<uint32_t>(fragment.id), std::move(info));
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<const FragOffsets>> compute_frag_id_to_offset(const Dataset& dataset) {
  TRY_ASSIGN(auto infos, fragment_infos(dataset));
  auto table = std::make_shared<FragOffsets>();
  for (auto& [id, info] : infos) (*table)[id] = std::move(info);
  return std::shared_ptr<const FragOffsets>(std::move(table));
}

Result<std::vector<uint64_t>> compute_row_offsets(std::span<const uint64_t> row_addrs,
                                                  const FragOffsets& table) {
  std::vector<uint64_t> out;
  out.reserve(row_addrs.size());
  const FragInfo* current = nullptr;
  uint32_t current_id = 0;
  for (uint64_t addr : row_addrs) {
    const auto fragment_id = static_cast<uint32_t>(addr >> 32);
    const auto local = static_cast<uint32_t>(addr);
    if (current == nullptr || fragment_id != current_id) {
      auto it = table.find(fragment_id);
      if (it == table.end()) {
        return fail(TorvoError::internal(fmt::format(
            "A row address referred to a fragment {} that wasn't in the frag_id_to_offset map",
            fragment_id)));
      }
      current = &it->second;
      current_id = fragment_id;
    }
    // The deleted rows before this one are searched for, not counted along: addresses of one
    // fragment need not come in ascending order (a sorted or taken input), and each still gets
    // its own offset.
    const auto before = static_cast<uint64_t>(
        std::lower_bound(current->deleted.begin(), current->deleted.end(), local) -
        current->deleted.begin());
    out.push_back(current->row_offset + local - before);
  }
  return out;
}

Result<std::vector<uint64_t>> row_offsets_to_addrs(const Dataset& dataset,
                                                   std::span<const uint64_t> offsets) {
  std::vector<uint64_t> out;
  out.reserve(offsets.size());
  if (offsets.empty()) return out;
  // Offsets may come in any order, so the fragments up to the largest one are loaded before the
  // first is answered; those after it never are.
  TRY_ASSIGN(auto infos,
             fragment_infos(dataset, *std::max_element(offsets.begin(), offsets.end())));
  // Fragments with live rows, by the offset of their first live row.
  std::vector<const std::pair<uint32_t, FragInfo>*> live;
  for (const auto& entry : infos) {
    if (entry.second.live_rows > 0) live.push_back(&entry);
  }
  for (uint64_t offset : offsets) {
    auto it = std::upper_bound(live.begin(), live.end(), offset,
                               [](uint64_t o, const auto* e) { return o < e->second.row_offset; });
    if (it == live.begin()) {
      out.push_back(kNoRowAddr);
      continue;
    }
    const auto& [id, info] = **std::prev(it);
    const uint64_t k = offset - info.row_offset;
    if (k >= info.live_rows) {
      out.push_back(kNoRowAddr);
      continue;
    }
    // Deleted offsets d_j with d_j - j <= k lie before the k-th live row.
    const auto& d = info.deleted;
    size_t lo = 0, hi = d.size();
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (d[mid] - mid <= k) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    out.push_back((uint64_t{id} << 32) | (k + lo));
  }
  return out;
}

}  // namespace torvo::take
