// Computing on the live rows of a read that also shows deleted ones. A column rewritten for a
// whole fragment must line up with the fragment's other files row for row, so the read takes
// the deleted rows too; what a caller asks to compute (an expression, a cast) must still never
// see them: a value only a deleted row holds would otherwise fail the call or show in its error.
//
//   LiveRowsComputation live([&](const arrow::RecordBatch& rows) { return evaluate(rows); });
//   for each batch of the read (include_deleted_rows, its _rowid null where deleted):
//     TRY_ASSIGN(auto out, live.next(batch, row_id_column));   // none: held back
//     if (out) write(*out);
//   TRY(live.finish());
//
// A deleted position gets a copy of a live row's computed value rather than a null: the storage
// layouts cannot all keep nulls (non-nullable fields, legacy pages, null structs in 2.0), and a
// live row's value keeps every statistic of the new file within the live rows' values. Its
// offset stays in the deletion file, so no read returns it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/arrow/record_batch.h"
#include "torvo/core/error.h"

namespace torvo {

// NotSupported for a fragment whose deleted rows new values cannot be lined up with (there is no
// live row to take them from); compaction, materializing the deletions, leaves none such.
TorvoError missing_too_many_rows(Location loc = Location::current());

using LiveRowsStep = std::function<Result<arrow::RecordBatch>(const arrow::RecordBatch&)>;

class LiveRowsComputation {
 public:
  explicit LiveRowsComputation(LiveRowsStep compute) : compute_(std::move(compute)) {}

  // The computed rows for `batch`, a copy of a live row's at its deleted positions; rows held
  // back before come first. None while no live row has been seen: a batch of deleted rows only
  // is then held back for the next one.
  Result<std::optional<arrow::RecordBatch>> next(const arrow::RecordBatch& batch,
                                                 int row_id_column);
  // At the end of the read: when rows are still held back the read had no live row to compute
  // from (a fragment whose deletion file covers all its rows), refused as the fragment updater
  // refuses such a fragment (missing_too_many_rows).
  Result<void> finish() const;

 private:
  LiveRowsStep compute_;
  std::optional<arrow::RecordBatch> last_;  // one computed live row, copied at deleted rows
  int64_t held_ = 0;                        // deleted rows before the first live one
};

}  // namespace torvo
