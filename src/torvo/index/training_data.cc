/*
 * Moves index training data between streams and in-memory columns, and turns row ids and query
 * masks into row sets and row positions. for_each_training_batch does the pulling and the checks,
 * and collect_training_columns gathers what it hands over into one pair of arrays.
 * sort_training_columns reorders such a pair, and training_stream cuts one back into batches under
 * the same two column names. Values and ids are matched by position alone, so whatever reorders or
 * slices one must do the same to the other.
 */
#include "torvo/index/training_data.h"

#include <algorithm>

#include "platform/arrow/bit_util.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/selection.h"
#include "platform/arrow/compute/sort.h"
#include "platform/query/physical/expr.h"
#include "torvo/sql/query_error.h"

namespace torvo::index {

Result<arrow::DataType> for_each_training_batch(
    BatchStream& data, const std::function<Result<void>(const TrainingColumns&)>& each) {
  // Taken from the schema before the first pull, so that a stream without batches can still give a
  // type; each batch then overwrites it.
  std::optional<arrow::DataType> value_type;
  if (auto schema = data.schema(); schema) {
    if (auto i = schema->index_of(kValueColumn); i) value_type = schema->field(*i).type();
  }
  while (true) {
    auto item = data.next();
    if (!item) return std::unexpected(sql::from_query_error(item.error()));
    if (!*item) break;
    const arrow::RecordBatch& batch = **item;
    auto v = batch.schema()->index_of(kValueColumn);
    auto r = batch.schema()->index_of(kRowIdColumn);
    if (!v || !r) {
      return std::unexpected(TorvoError::internal("Expected option to have value"));
    }
    // Checked ahead of the static cast below, which does no check of its own.
    if (batch.column(*r)->type().id() != arrow::TypeId::kUInt64) {
      return std::unexpected(
          TorvoError::invalid_input("Index training data _rowid must be UInt64"));
    }
    if (batch.column(*r)->null_count() > 0) {
      return std::unexpected(TorvoError::invalid_input("Index training data has null row ids"));
    }
    value_type = batch.column(*v)->type();
    TRY(each(TrainingColumns{
        batch.column(*v), std::static_pointer_cast<const arrow::UInt64Array>(batch.column(*r))}));
  }
  // Reached without a type only when no batch came and the schema has no value column either: a
  // batch lacking it has already returned an error.
  if (!value_type) {
    return std::unexpected(TorvoError::invalid_input("Index training data missing value column"));
  }
  return *value_type;
}

Result<TrainingColumns> collect_training_columns(BatchStream& data) {
  std::vector<arrow::ArrayRef> values;
  std::vector<arrow::ArrayRef> ids;
  TRY_ASSIGN(const arrow::DataType value_type,
             for_each_training_batch(data, [&](const TrainingColumns& batch) -> Result<void> {
               values.push_back(batch.values);
               ids.push_back(batch.ids);
               return {};
             }));
  TrainingColumns out;
  // With nothing to concatenate, the type the loop returned is what types the empty array.
  if (values.empty()) {
    out.values = arrow::new_empty_array(value_type);
    out.ids = arrow::UInt64Array::from_values(std::span<const uint64_t>{});
    return out;
  }
  TRY_ASSIGN(out.values, arrow::compute::concat(values));
  TRY_ASSIGN(auto id_array, arrow::compute::concat(ids));
  out.ids = std::static_pointer_cast<const arrow::UInt64Array>(id_array);
  return out;
}

Result<TrainingColumns> sort_training_columns(const TrainingColumns& columns) {
  // One order serves both takes, which keeps the pairs together: values [30, null, 10] with ids
  // [7, 8, 9] give order [1, 2, 0], so [null, 10, 30] with [8, 9, 7].
  TRY_ASSIGN(auto order, arrow::compute::sort_to_indices(*columns.values));
  TrainingColumns out;
  TRY_ASSIGN(out.values, arrow::compute::take(*columns.values, *order));
  TRY_ASSIGN(auto ids, arrow::compute::take(*columns.ids, *order));
  out.ids = std::static_pointer_cast<const arrow::UInt64Array>(ids);
  return out;
}

void add_sorted_row_ids(RowAddrTreeMap& map, std::vector<uint64_t>& ids) {
  sort_row_addrs(ids);
  map.insert_sorted(ids);
}

// `keep` is asked about the position in `ids`, not the id: for ids [40, 12, 31] and positions 0
// and 1 kept, [40, 12] is sorted to [12, 40] before the insert.
void add_row_ids(RowAddrTreeMap& map, const arrow::UInt64Array& ids,
                 const std::function<bool(int64_t)>& keep) {
  std::vector<uint64_t> chosen;
  chosen.reserve(static_cast<size_t>(ids.length()));
  for (int64_t i = 0; i < ids.length(); ++i) {
    if (keep(i)) chosen.push_back(ids.value(i));
  }
  sort_row_addrs(chosen);
  map.insert_sorted(chosen);
}

// Positions are appended in ascending order and earlier contents stay. A mask of [true, null,
// false, true] adds 0 and 3 to `selected` and 1 to `nulls`; the false row goes to neither. Every
// error returns before the first append.
Result<void> evaluate_query(const ScalarQuery& query, const arrow::RecordBatch& batch,
                            const std::string& column, std::vector<int64_t>& selected,
                            std::vector<int64_t>& nulls) {
  auto expr = query.to_sql_expr(column);
  query::DFSchema schema(*batch.schema());
  auto physical = query::create_physical_expr(expr, schema);
  if (!physical) return std::unexpected(sql::from_query_error(physical.error()));
  auto result = (*physical)->evaluate_to_array(batch);
  if (!result) return std::unexpected(sql::from_query_error(result.error()));
  auto mask = (*result)->try_as<arrow::BooleanArray>();
  if (mask == nullptr || mask->length() != batch.num_rows()) {
    return std::unexpected(TorvoError::internal("index query did not evaluate to a boolean mask"));
  }
  // The value bits alone decide here, which holds only without nulls: the bit under a null slot
  // means nothing.
  if (mask->null_count() == 0) {
    // A word at a time: a range over a page selects few of its rows.
    arrow::bit_util::visit_set_bits(mask->values_data(), mask->offset(), mask->length(),
                                    [&](int64_t i) { selected.push_back(i); });
    return {};
  }
  for (int64_t i = 0; i < mask->length(); ++i) {
    if (mask->is_null(i)) {
      nulls.push_back(i);
    } else if (mask->value(i)) {
      selected.push_back(i);
    }
  }
  return {};
}

arrow::SchemaRef training_schema(const arrow::DataType& value_type) {
  return arrow::Schema::make(
      {arrow::Field(std::string(kValueColumn), value_type, true),
       arrow::Field(std::string(kRowIdColumn), arrow::DataType::uint64(), true)});
}

// `batch_rows` must be above zero, as the loop advances by it.
std::unique_ptr<BatchStream> training_stream(const TrainingColumns& columns, int64_t batch_rows) {
  auto schema = training_schema(columns.values->type());
  std::vector<arrow::RecordBatch> batches;
  for (int64_t start = 0; start < columns.values->length(); start += batch_rows) {
    // The last slice takes what is left: 150000 rows at 65536 make slices of 65536, 65536 and
    // 18928.
    const int64_t len = std::min(batch_rows, columns.values->length() - start);
    auto batch = arrow::RecordBatch::make(
        schema, {columns.values->slice(start, len), columns.ids->slice(start, len)});
    if (batch) batches.push_back(std::move(*batch));
  }
  return query::exec::MemoryStream::make(schema, std::move(batches));
}

}  // namespace torvo::index
