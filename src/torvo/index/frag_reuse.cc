#include "torvo/index/frag_reuse.h"

namespace torvo::index {

std::optional<uint64_t> FragReuseIndex::remap_row_addr(uint64_t addr) const {
  std::optional<uint64_t> current = addr;
  for (const auto& map : row_id_maps) {
    auto it = map.find(*current);
    if (it == map.end()) continue;
    current = it->second;
    if (!current) break;
  }
  return current;
}

Result<RowAddrTreeMap> FragReuseIndex::remap_row_addrs(const RowAddrTreeMap& rows) const {
  auto it = rows.iter();
  if (!it) {
    return std::unexpected(TorvoError::internal(
        "cannot remap a row-address set holding whole fragments through the fragment-reuse index"));
  }
  RowAddrTreeMap out;
  while (auto addr = it->next()) {
    if (auto moved = remap_row_addr(*addr)) out.insert(*moved);
  }
  return out;
}

}  // namespace torvo::index
