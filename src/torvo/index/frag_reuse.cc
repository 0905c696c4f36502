/*
 * Translates row addresses recorded before fragments were rewritten into current ones, or reports
 * them as removed. Removal is recorded in two ways: a map entry with no value, or a DroppedRows
 * that derives removed rows from per-fragment row counts and the surviving addresses.
 * FragReuseIndex applies its versions in index order, feeding each result into the next, and the
 * set and batch remappers both go through that single-address lookup.
 */
#include "torvo/index/frag_reuse.h"

#include <string>

#include "platform/arrow/compute/selection.h"

namespace torvo::index {

// The returned index is the group id to pass to add_fragment; contains uses it to index
// survivors_, so groups must never be reordered or erased.
size_t DroppedRows::add_group(RowAddrTreeMap survivors) {
  survivors_.push_back(std::move(survivors));
  return survivors_.size() - 1;
}

void DroppedRows::add_fragment(size_t group, uint32_t fragment, uint64_t rows) {
  fragments_[fragment].push_back({group, rows});
}

// An address is dropped when a group at or after first_group rewrote its fragment, its offset is
// below the recorded row count, and the group's survivors lack it. With rows = 10 and no
// survivors, offset 4 is dropped but offset 12 is not.
bool DroppedRows::contains(uint64_t addr, size_t first_group) const {
  auto it = fragments_.find(row_addr_fragment(addr));
  if (it == fragments_.end()) return false;
  for (const Rewritten& r : it->second) {
    if (r.group >= first_group && row_addr_offset(addr) < r.rows &&
        !survivors_[r.group].contains(addr)) {
      return true;
    }
  }
  return false;
}

uint64_t DroppedRows::count() const {
  uint64_t n = 0;
  for (const auto& [fragment, rewrites] : fragments_) {
    for (const Rewritten& r : rewrites) n += r.rows;
  }
  // Survivors lie in their group's rewritten rows, so each stands for one row not dropped.
  for (const auto& survivors : survivors_) n -= survivors.len().value_or(0);
  return n;
}

uint64_t DroppedRows::deep_size() const {
  uint64_t n = sizeof(DroppedRows);
  for (const auto& [fragment, rewrites] : fragments_) {
    n += sizeof(fragment) + sizeof(void*) * 2 + rewrites.capacity() * sizeof(Rewritten);
  }
  for (const auto& survivors : survivors_) {
    n += sizeof(RowAddrTreeMap);
    for (const auto& [fragment, selection] : survivors.inner) {
      n += sizeof(fragment) + sizeof(FragmentSelection) + sizeof(void*) * 3;
      if (!selection.is_full()) n += selection.bitmap().getSizeInBytes(false);
    }
  }
  return n;
}

// With 5 -> 9 in version 0 and 9 -> 2 in version 1, address 5 becomes 2. An address that a version
// neither maps nor drops passes through it unchanged.
std::optional<uint64_t> FragReuseIndex::remap_row_addr(uint64_t addr) const {
  std::optional<uint64_t> current = addr;
  for (size_t v = 0; v < row_id_maps.size(); ++v) {
    const auto& map = row_id_maps[v];
    auto it = map.find(*current);
    if (it != map.end()) {
      current = it->second;
      // A mapped null means removed, and stopping here keeps the next round from dereferencing an
      // empty optional.
      if (!current) break;
    } else if (v < dropped_rows.size() && dropped_rows[v].contains(*current)) {
      return std::nullopt;
    }
  }
  return current;
}

std::vector<uint64_t> FragReuseIndex::entry_counts() const {
  std::vector<uint64_t> out;
  for (size_t v = 0; v < row_id_maps.size(); ++v) {
    out.push_back(row_id_maps[v].size() + (v < dropped_rows.size() ? dropped_rows[v].count() : 0));
  }
  return out;
}

Result<RowAddrTreeMap> FragReuseIndex::remap_row_addrs(const RowAddrTreeMap& rows) const {
  auto it = rows.iter();
  // Without an iterator the addresses cannot be listed one by one, so the call fails rather than
  // returning a partial set.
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

// With ids 5, 6, 7 and 6 removed, kept is {0, 2} and the other columns shrink to match; with
// keep_removed all three rows stay and the middle id becomes kRemovedRow.
Result<arrow::RecordBatch> FragReuseIndex::remap_batch(const arrow::RecordBatch& batch,
                                                       int row_id_column,
                                                       bool keep_removed) const {
  if (row_id_column < 0 || row_id_column >= batch.num_columns()) {
    return fail(TorvoError::index("row-id column " + std::to_string(row_id_column) +
                                  " is not in a batch of " + std::to_string(batch.num_columns()) +
                                  " columns"));
  }
  const auto* ids = batch.column(row_id_column)->try_as<arrow::UInt64Array>();
  if (ids == nullptr || ids->null_count() > 0) {
    return fail(TorvoError::index("row-id column must be UInt64 without nulls, got " +
                                  batch.column(row_id_column)->type().to_string()));
  }
  if (row_id_maps.empty()) return batch;
  std::vector<uint64_t> remapped;
  std::vector<uint64_t> kept;
  remapped.reserve(static_cast<size_t>(ids->length()));
  kept.reserve(static_cast<size_t>(ids->length()));
  for (int64_t i = 0; i < ids->length(); ++i) {
    if (auto moved = remap_row_addr(ids->value(i))) {
      remapped.push_back(*moved);
      kept.push_back(static_cast<uint64_t>(i));
    } else if (keep_removed) {
      remapped.push_back(kRemovedRow);
      kept.push_back(static_cast<uint64_t>(i));
    }
  }
  arrow::RecordBatch rows = batch;
  if (kept.size() != static_cast<size_t>(ids->length())) {
    // 64-bit positions, so a batch of any length keeps the rows it asked for.
    TRY_ASSIGN(rows, converted(arrow::compute::take_record_batch(
                         batch, *arrow::UInt64Array::from_values(kept))));
  }
  std::vector<arrow::ArrayRef> columns = rows.columns();
  // Replaced only after the take, since remapped is already filtered and has one value per kept
  // row.
  columns[static_cast<size_t>(row_id_column)] = arrow::UInt64Array::from_values(remapped);
  return arrow::RecordBatch::make(rows.schema(), std::move(columns));
}

}  // namespace torvo::index
