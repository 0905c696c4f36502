#include "torvo/index/zoned.h"

namespace torvo::index {

void ZoneBound::add_to(RowAddrTreeMap& rows) const {
  if (length == 0) return;
  auto it = rows.inner.try_emplace(static_cast<uint32_t>(fragment_id),
                                   FragmentSelection::partial(RoaringBitmap()));
  if (it.first->second.is_full()) return;
  add_offset_range(it.first->second.bitmap(), start, start + length);
}

Result<std::shared_ptr<const arrow::UInt64Array>> row_addr_column(const arrow::RecordBatch& batch) {
  auto index = batch.schema()->index_of(kRowAddrColumn);
  if (!index || batch.column(*index)->type().id() != arrow::TypeId::kUInt64) {
    return std::unexpected(
        TorvoError::invalid_input("zone training data needs a UInt64 _rowaddr column"));
  }
  return std::static_pointer_cast<const arrow::UInt64Array>(batch.column(*index));
}

}  // namespace torvo::index
