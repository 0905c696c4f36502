// Fetching rows by stable row id (or, without stable row ids, by row address) for code that
// holds a table only as a row source, such as vector-index builders.
//
//   TRY_ASSIGN(auto batch, fetch_rows_by_id(dataset, {7, 3}, projection));  // rows 7, 3
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/arrow/record_batch.h"
#include "torvo/core/error.h"
#include "torvo/core/schema.h"
#include "torvo/dataset/dataset.h"

namespace torvo {

// The columns of `projection` for the given rows, in the order asked; row ids the version does
// not hold and deleted rows are left out.
Result<arrow::RecordBatch> fetch_rows_by_id(std::shared_ptr<const Dataset> dataset,
                                            std::span<const uint64_t> row_ids,
                                            const Schema& projection);

}  // namespace torvo
