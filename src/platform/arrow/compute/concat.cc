/*
 * Joins arrays, or record batches column by column, by checking that the types agree and then
 * handing the whole inputs to internal::gather. Each input becomes one source plus one piece that
 * spans all its rows, so input order is output order. Both public functions go through
 * concat_data, which rejects unsupported types before any rows are copied.
 */
#include "platform/arrow/compute/concat.h"

#include <fmt/format.h>

#include <vector>

#include "platform/arrow/compute/gather.h"

namespace arrow::compute {
namespace {

Result<ArrayDataRef> concat_data(const DataType& type, std::span<const ArrayData* const> sources) {
  if (!type.is_supported()) return fail(internal::unsupported_type("concat", type));
  std::vector<internal::Piece> pieces;
  for (size_t i = 0; i < sources.size(); ++i) {
    // The start is 0 even for a sliced input, because gather adds the source's own offset.
    internal::push_piece(pieces, {static_cast<int32_t>(i), 0, sources[i]->length});
  }
  return internal::gather(type, sources, pieces);
}

}  // namespace

Result<ArrayRef> concat(std::span<const ArrayRef> arrays) {
  if (arrays.empty()) {
    return fail(ArrowError::invalid_argument("concat: at least one array is needed"));
  }
  const DataType& type = arrays.front()->type();
  std::vector<const ArrayData*> sources;
  for (const ArrayRef& a : arrays) {
    if (!(a->type() == type)) {
      return fail(ArrowError::invalid_argument(
          fmt::format("concat: arrays of different data types cannot be concatenated: {} and {}",
                      type.to_string(), a->type().to_string())));
    }
    // These are borrowed pointers, so the input arrays must stay alive until concat_data returns.
    sources.push_back(a->data().get());
  }
  TRY_ASSIGN(ArrayDataRef out, concat_data(type, sources));
  return make_array(std::move(out));
}

Result<RecordBatch> concat_batches(const SchemaRef& schema, std::span<const RecordBatch> batches) {
  if (batches.empty()) return RecordBatch::make_empty(schema);
  const int n = schema->num_fields();
  // Rows are summed from the batches and not read off a column, so the count survives a schema
  // with no fields.
  int64_t rows = 0;
  for (size_t b = 0; b < batches.size(); ++b) {
    if (batches[b].num_columns() != n) {
      return fail(ArrowError::invalid_argument(
          fmt::format("concat_batches: batch {} has {} columns, the schema has {} fields", b,
                      batches[b].num_columns(), n)));
    }
    rows += batches[b].num_rows();
  }
  std::vector<ArrayRef> columns;
  for (int c = 0; c < n; ++c) {
    const DataType& type = schema->field(c).type();
    std::vector<const ArrayData*> sources;
    for (size_t b = 0; b < batches.size(); ++b) {
      const ArrayRef& col = batches[b].column(c);
      if (!(col->type() == type)) {
        return fail(ArrowError::invalid_argument(
            fmt::format("concat_batches: column {} of batch {} has type {}, the schema says {}", c,
                        b, col->type().to_string(), type.to_string())));
      }
      sources.push_back(col->data().get());
    }
    TRY_ASSIGN(ArrayDataRef out, concat_data(type, sources));
    columns.push_back(make_array(std::move(out)));
  }
  // Column counts and types were compared with the schema above, which is what the unchecked
  // constructor relies on.
  return RecordBatch::make_unchecked(schema, std::move(columns), rows);
}

}  // namespace arrow::compute
