/*
 * Turns the batches of a read into computed rows, running the caller's step only on rows whose id
 * is valid. A batch without null ids goes to the step whole when nothing is held back; otherwise
 * its live rows are filtered, computed and spread over the positions by index. The held-back count
 * and one computed row carry over between calls, so batches must come in read order, with finish()
 * after the last.
 */
#include "torvo/dataset/write/live_rows.h"

#include <fmt/format.h>

#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/compute/selection.h"

namespace torvo {
namespace {

// `rows` taken at `positions`, in order.
Result<arrow::RecordBatch> take_rows(const arrow::RecordBatch& rows,
                                     const std::vector<uint32_t>& positions) {
  auto at = arrow::UInt32Array::from_values(std::span<const uint32_t>(positions));
  std::vector<arrow::ArrayRef> columns;
  for (int i = 0; i < rows.num_columns(); ++i) {
    TRY_ASSIGN(arrow::ArrayRef column, arrow::compute::take(*rows.column(i), *at));
    columns.push_back(std::move(column));
  }
  // The row count is passed explicitly, so it does not depend on there being a column to take it
  // from.
  TRY_ASSIGN(auto out, arrow::RecordBatch::make(rows.schema(), std::move(columns),
                                                arrow::RecordBatchOptions{
                                                    true, static_cast<int64_t>(positions.size())}));
  return out;
}

}  // namespace

Result<std::optional<arrow::RecordBatch>> LiveRowsComputation::next(const arrow::RecordBatch& batch,
                                                                    int row_id_column) {
  using Out = std::optional<arrow::RecordBatch>;
  const arrow::ArrayRef& ids = batch.column(row_id_column);
  const int64_t n = batch.num_rows();
  // An all-live batch still takes the longer path while rows are held back, since those must be
  // written ahead of it.
  if (ids->null_count() == 0 && held_ == 0) {
    TRY_ASSIGN(arrow::RecordBatch computed, compute_(batch));
    // An empty batch has no last row to keep, so the earlier one stays.
    if (n > 0) last_ = computed.slice(n - 1, 1);
    return Out(std::move(computed));
  }
  std::vector<bool> live(static_cast<size_t>(n));
  int64_t live_count = 0;
  for (int64_t i = 0; i < n; ++i) {
    live[static_cast<size_t>(i)] = ids->is_valid(i);
    live_count += ids->is_valid(i) ? 1 : 0;
  }
  // An empty batch arriving while rows are held back also ends here and adds 0 to the count.
  if (live_count == 0) {
    if (!last_) {
      held_ += n;
      return Out();
    }
    TRY_ASSIGN(auto copies, take_rows(*last_, std::vector<uint32_t>(static_cast<size_t>(n), 0)));
    return Out(std::move(copies));
  }
  TRY_ASSIGN(arrow::RecordBatch live_rows,
             arrow::compute::filter_record_batch(batch, *arrow::BooleanArray::from_values(live)));
  TRY_ASSIGN(arrow::RecordBatch computed, compute_(live_rows));
  // The positions below count live rows, so a step that dropped or added rows would shift values
  // onto the wrong ones.
  if (computed.num_rows() != live_count) {
    return fail(TorvoError::internal(
        fmt::format("{} rows were computed for {} live rows", computed.num_rows(), live_count)));
  }
  // Held-back rows, then the batch's, each deleted one a copy of the batch's first live row.
  std::vector<uint32_t> positions(static_cast<size_t>(held_), 0);
  // With one row held back and live = {false, true, true}, positions become 0, 0, 0, 1.
  uint32_t next_live = 0;
  for (int64_t i = 0; i < n; ++i)
    positions.push_back(live[static_cast<size_t>(i)] ? next_live++ : 0);
  held_ = 0;
  last_ = computed.slice(live_count - 1, 1);
  TRY_ASSIGN(auto out, take_rows(computed, positions));
  return Out(std::move(out));
}

TorvoError missing_too_many_rows(Location loc) {
  return TorvoError::not_supported(
      "Missing too many rows in merge, run compaction to materialize deletions first", loc);
}

Result<void> LiveRowsComputation::finish() const {
  if (held_ == 0) return {};
  return fail(missing_too_many_rows());
}

}  // namespace torvo
