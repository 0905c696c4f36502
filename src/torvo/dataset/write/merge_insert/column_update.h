// The column update of a merge insert whose source holds the keys and only some of the table's
// columns: the matched rows' values of those columns are written into one new data file per
// fragment that holds such a row (through the fragment updater), and the fragment's older files
// stop serving those columns. Rows keep their addresses and row ids.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/table/fragment.h"

namespace torvo {

struct ColumnUpdate {
  std::vector<table::Fragment> fragments;  // the rewritten fragments, in fragment id order
  std::vector<uint32_t> fields_modified;   // the rewritten columns' field ids
  uint64_t bytes_written = 0;
  uint64_t files_written = 0;
};

// `source` holds top-level columns of the table (keys are not rewritten, but for those whose
// equal values can differ in their bits: floating-point ones); row
// `rows[k]` of it replaces the live target row at `addrs[k]`. Each address at most once.
Result<ColumnUpdate> update_matched_columns(const std::shared_ptr<const Dataset>& dataset,
                                            const arrow::RecordBatch& source,
                                            const std::vector<uint32_t>& rows,
                                            const std::vector<uint64_t>& addrs,
                                            const std::vector<std::string>& keys);

}  // namespace torvo
