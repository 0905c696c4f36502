#include "torvo/index/scalar_index.h"

#include "torvo/index/dense_row_addr_map.h"

namespace torvo::index {

std::string_view index_type_name(IndexType type) {
  switch (type) {
    case IndexType::kBTree:
      return "BTree";
    case IndexType::kBitmap:
      return "Bitmap";
    case IndexType::kLabelList:
      return "LabelList";
    case IndexType::kNGram:
      return "NGram";
    case IndexType::kZoneMap:
      return "ZoneMap";
    case IndexType::kBloomFilter:
      return "BloomFilter";
    case IndexType::kInverted:
      return "Inverted";
    case IndexType::kJson:
      // Shown by no caller: a JSON index answers its target's parameters, statistics and
      // refusals. Named apart so that no text confuses it with a B-tree.
      return "Json";
  }
  return "Unknown";
}

void RetainedRowFilter::retain(RowAddrTreeMap& rows) const {
  if (row_ids) {
    rows.intersect_in_place(*row_ids);
    return;
  }
  std::erase_if(rows.inner, [&](const auto& part) { return !kept_fragments.contains(part.first); });
}

Result<void> ScalarIndex::remap_dense(const DenseRowAddrMap& mapping, IndexStore& dest) {
  return remap(mapping.tree(), dest);
}

Result<ScalarIndexParams> ScalarIndex::parameters() const {
  std::string name;
  for (char c : index_type_name(index_type())) {
    name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return ScalarIndexParams{std::move(name), std::nullopt};
}

}  // namespace torvo::index
