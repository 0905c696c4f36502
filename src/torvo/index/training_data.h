// Helpers shared by the index kinds: gathering training rows, turning row-id columns into
// row-address sets, evaluating a query over an in-memory batch.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/record_batch.h"
#include "torvo/core/row_addr_tree_map.h"
#include "torvo/index/scalar_index.h"

namespace torvo::index {

struct TrainingColumns {
  arrow::ArrayRef values;                         // the indexed column
  std::shared_ptr<const arrow::UInt64Array> ids;  // row addresses
};

// Every batch of `data`, one at a time: its `value` and `_rowid` columns, checked (the ids
// UInt64 and never null). Returns the value column's type: the last batch's, else the stream
// schema's; a stream that gives neither is refused.
Result<arrow::DataType> for_each_training_batch(
    BatchStream& data, const std::function<Result<void>(const TrainingColumns&)>& each);

// Every batch of `data`: its `value` and `_rowid` columns, concatenated. `value_type` is used
// for an empty stream with no schema field.
Result<TrainingColumns> collect_training_columns(BatchStream& data);

// Values and ids taken in ascending value order, nulls first (floats in total order).
Result<TrainingColumns> sort_training_columns(const TrainingColumns& columns);

// Adds `ids` (sorted in place first when they are not ascending), grouped per fragment.
void add_sorted_row_ids(RowAddrTreeMap& map, std::vector<uint64_t>& ids);

// Adds the ids at the rows where `keep(row)` holds, grouped per fragment.
void add_row_ids(RowAddrTreeMap& map, const arrow::UInt64Array& ids,
                 const std::function<bool(int64_t)>& keep);

// Evaluates `query` over `batch` whose column `column` holds the values: the rows' positions
// where it is true go to `selected`, where it is null to `nulls`.
Result<void> evaluate_query(const ScalarQuery& query, const arrow::RecordBatch& batch,
                            const std::string& column, std::vector<int64_t>& selected,
                            std::vector<int64_t>& nulls);

// `value` / `_rowid` batches, the shape training streams have.
arrow::SchemaRef training_schema(const arrow::DataType& value_type);
std::unique_ptr<BatchStream> training_stream(const TrainingColumns& columns,
                                             int64_t batch_rows = 65536);

}  // namespace torvo::index
