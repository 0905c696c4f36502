/*
 * Drains a stream of record batches into one set of row ids, giving up at the first stream error
 * or malformed batch.
 */
#include "torvo/dataset/take/filtered_row_ids.h"

#include "platform/arrow/array.h"
#include "torvo/core/system_columns.h"
#include "torvo/sql/query_error.h"

namespace torvo::take {

Result<RowAddrTreeMap> FilteredRowIdsLoader::collect() && {
  auto stream = std::move(stream_);
  RowAddrTreeMap ids;
  while (true) {
    auto item = stream->next();
    if (!item) return fail(sql::from_query_error(item.error()));
    // An empty optional is the normal end of the stream; errors have already returned above.
    if (!*item) break;
    const auto column = (*item)->column_by_name(std::string(kRowIdColumn));
    if (!column) {
      return fail(TorvoError::internal(
          "input batch missing row id column even though it is in the schema for the stream"));
    }
    if (column->type_id() != arrow::TypeId::kUInt64) {
      return fail(TorvoError::internal("row id column in input batch had incorrect type"));
    }
    const auto& values = column->as<arrow::UInt64Array>();
    for (int64_t i = 0; i < values.length(); ++i) {
      // A null slot's stored value is meaningless, so [7, null, 7] yields just {7}.
      if (values.is_valid(i)) ids.insert(values.value(i));
    }
  }
  return ids;
}

}  // namespace torvo::take
