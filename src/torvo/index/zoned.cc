/*
 * Expands zones into row addresses and prepares batches for zone training. A row address holds its
 * fragment in the upper 32 bits and its offset in the lower 32, so plain numeric order groups
 * fragments and orders their offsets. The reordering drains the whole input into memory before it
 * returns a stream.
 */
#include "torvo/index/zoned.h"

#include <fmt/format.h>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/selection.h"
#include "platform/arrow/compute/sort.h"
#include "platform/query/exec/stream.h"

namespace torvo::index {

void ZoneBound::add_to(RowAddrTreeMap& rows) const {
  // Returning before the lookup keeps an empty zone from creating an entry for its fragment.
  if (length == 0) return;
  auto it = rows.inner.try_emplace(static_cast<uint32_t>(fragment_id),
                                   FragmentSelection::partial(RoaringBitmap()));
  // A full selection already covers the zone and is left as it is.
  if (it.first->second.is_full()) return;
  // The end is one past the last row: start 10 and length 5 cover offsets 10 to 14.
  add_offset_range(it.first->second.bitmap(), start, start + length);
}

std::string ZoneBound::debug_string() const {
  return fmt::format("ZoneBound {{ fragment_id: {}, start: {}, length: {} }}", fragment_id, start,
                     length);
}

Result<std::shared_ptr<const arrow::UInt64Array>> row_addr_column(const arrow::RecordBatch& batch) {
  auto index = batch.schema()->index_of(kRowAddrColumn);
  // The type check is what makes the static cast below valid.
  if (!index || batch.column(*index)->type().id() != arrow::TypeId::kUInt64) {
    return std::unexpected(
        TorvoError::invalid_input("zone training data needs a UInt64 _rowaddr column"));
  }
  return std::static_pointer_cast<const arrow::UInt64Array>(batch.column(*index));
}

Result<std::unique_ptr<BatchStream>> in_address_order(BatchStream& data) {
  arrow::SchemaRef schema = data.schema();
  std::vector<arrow::ArrayRef> values, addrs;
  while (true) {
    auto item = data.next();
    if (!item) return std::unexpected(sql::from_query_error(item.error()));
    if (!*item) break;
    if ((*item)->num_rows() == 0) continue;
    TRY_ASSIGN(auto addr, row_addr_column(**item));
    values.push_back((*item)->column(0));
    addrs.push_back(addr);
    schema = arrow::Schema::make(
        {(*item)->schema()->field(0),
         arrow::Field(std::string(kRowAddrColumn), arrow::DataType::uint64(), false)});
  }
  // With no rows, the input's own schema is kept.
  if (values.empty()) return query::exec::MemoryStream::make(schema, {});
  TRY_ASSIGN(auto all_values, arrow::compute::concat(values));
  TRY_ASSIGN(auto all_addrs, arrow::compute::concat(addrs));
  TRY_ASSIGN(auto order, arrow::compute::sort_to_indices(*all_addrs));
  // Both columns are taken through the same order, so each value stays beside its address.
  TRY_ASSIGN(auto v, arrow::compute::take(*all_values, *order));
  TRY_ASSIGN(auto a, arrow::compute::take(*all_addrs, *order));
  TRY_ASSIGN(auto batch, arrow::RecordBatch::make(schema, {v, a}));
  return query::exec::MemoryStream::make(schema, {batch});
}

}  // namespace torvo::index
