/*
 * Edits record batches by assembling a new field list and a matching column list, then letting
 * RecordBatch::make check that they fit together. Column i must belong to field i, so each
 * function changes both lists in the same place. Name clashes are caught earlier, by the schema
 * helpers. Taking rows goes through a struct array and back, which leaves batch_from_struct_array
 * to do the final check for null rows.
 */
#include "torvo/arrow_ext/batch_edits.h"

#include "platform/arrow/compute/selection.h"
#include "torvo/arrow_ext/arrow_utils.h"

namespace torvo::arrow_ext {

namespace {
// Passes no row count, so the batch has only its columns to take one from. An edit that leaves no
// columns therefore fails.
arrow::Result<arrow::RecordBatch> build(arrow::Schema schema,
                                        std::vector<arrow::ArrayRef> columns) {
  return arrow::RecordBatch::make(std::make_shared<const arrow::Schema>(std::move(schema)),
                                  std::move(columns));
}
}  // namespace

arrow::Result<arrow::RecordBatch> batch_drop_column(const arrow::RecordBatch& batch,
                                                    std::string_view name) {
  std::vector<arrow::Field> fields;
  std::vector<arrow::ArrayRef> columns;
  const auto& schema = *batch.schema();
  for (int i = 0; i < schema.num_fields(); ++i) {
    // Skips the field and its column together, which keeps the two lists in step. Each field of
    // that name goes, not just the first.
    if (schema.field(i).name() == name) continue;
    fields.push_back(schema.field(i));
    columns.push_back(batch.column(i));
  }
  return build(arrow::Schema(std::move(fields), schema.metadata()), std::move(columns));
}

arrow::Result<arrow::RecordBatch> batch_try_with_column(const arrow::RecordBatch& batch,
                                                        arrow::Field field,
                                                        arrow::ArrayRef column) {
  // A duplicate name returns here, before the columns are touched. The new field goes last in the
  // schema, so its column is pushed last too.
  TRY_ASSIGN(auto schema, schema_try_with_column(*batch.schema(), std::move(field)));
  std::vector<arrow::ArrayRef> columns = batch.columns();
  columns.push_back(std::move(column));
  return build(std::move(schema), std::move(columns));
}

arrow::Result<arrow::RecordBatch> batch_try_with_column_first(const arrow::RecordBatch& batch,
                                                              arrow::Field field,
                                                              arrow::ArrayRef column) {
  TRY_ASSIGN(auto schema, schema_try_with_column_first(*batch.schema(), std::move(field)));
  std::vector<arrow::ArrayRef> columns;
  columns.reserve(batch.columns().size() + 1);
  // The column must go in first, to line up with the field that the schema helper put at position
  // 0.
  columns.push_back(std::move(column));
  columns.insert(columns.end(), batch.columns().begin(), batch.columns().end());
  return build(std::move(schema), std::move(columns));
}

arrow::Result<arrow::RecordBatch> batch_replace_column_by_name(const arrow::RecordBatch& batch,
                                                               std::string_view name,
                                                               arrow::ArrayRef column) {
  std::vector<arrow::ArrayRef> columns = batch.columns();
  auto index = batch.schema()->find_index(name);
  if (!index) {
    return arrow::fail(arrow::ArrowError::schema("Field " + std::string(name) + " does not exist"));
  }
  columns[static_cast<size_t>(*index)] = std::move(column);
  // Keeps the old schema, so the new column has to fit the existing field: a string column in
  // place of an Int32 one is refused by make.
  return arrow::RecordBatch::make(batch.schema(), std::move(columns));
}

arrow::Result<arrow::RecordBatch> batch_with_metadata(const arrow::RecordBatch& batch,
                                                      arrow::Metadata metadata) {
  return build(arrow::Schema(batch.schema()->fields(), std::move(metadata)), batch.columns());
}

arrow::Result<arrow::RecordBatch> batch_add_metadata(const arrow::RecordBatch& batch,
                                                     std::string key, std::string value) {
  // Works on a copy, since the input batch's schema is shared. An existing key gets the new value;
  // the other entries stay.
  arrow::Metadata m = batch.schema()->metadata();
  m.insert_or_assign(std::move(key), std::move(value));
  return batch_with_metadata(batch, std::move(m));
}

// The result points at a column handle held inside the batch, so it must not be used after the
// batch is gone; copy the handle to keep the column longer.
const arrow::ArrayRef* batch_column_by_qualified_name(const arrow::RecordBatch& batch,
                                                      std::string_view name) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t dot = name.find('.');
    // With no dot left, this takes the whole remainder. There is thus at least one part, even for
    // an empty name, and "a..b" gives "a", "" and "b".
    parts.push_back(name.substr(0, dot));
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  auto index = batch.schema()->find_index(parts[0]);
  if (!index) return nullptr;
  const arrow::ArrayRef* current = &batch.column(*index);
  // For "a.c.d", current starts at column a, moves to its child c and then to d. A step into
  // something that is not a struct ends the search with null. Only the first part is looked up in
  // the schema, so a top-level field whose own name contains a dot is not found.
  for (size_t i = 1; i < parts.size(); ++i) {
    const auto* s = (*current)->try_as<arrow::StructArray>();
    if (s == nullptr) return nullptr;
    const auto& fields = s->struct_fields();
    const arrow::ArrayRef* next = nullptr;
    for (size_t k = 0; k < fields.size(); ++k) {
      if (fields[k].name() == parts[i]) {
        next = &s->field(static_cast<int>(k));
        break;
      }
    }
    if (next == nullptr) return nullptr;
    current = next;
  }
  return current;
}

arrow::Result<arrow::RecordBatch> batch_take(const arrow::RecordBatch& batch,
                                             const arrow::UInt32Array& indices) {
  // Taking from one struct array applies the same indices to each column in a single call, and
  // nested children follow along.
  TRY_ASSIGN(arrow::ArrayRef taken, arrow::compute::take(*batch.to_struct_array(), indices));
  // A null index gives a null struct row, which batch_from_struct_array refuses.
  return batch_from_struct_array(*batch.schema(), taken->as<arrow::StructArray>());
}

arrow::Result<arrow::RecordBatch> batch_from_struct_array(const arrow::Schema& template_schema,
                                                          const arrow::StructArray& array) {
  // A record batch has no validity of its own for whole rows, so null struct rows would be lost. A
  // struct whose children have nulls but whose rows are valid passes.
  if (array.null_count() > 0) {
    return arrow::fail(arrow::ArrowError::invalid_argument(
        "a struct array with null rows cannot become a record batch"));
  }
  arrow::RecordBatchOptions options;
  // The row count is given outright, so a struct without children still keeps its length.
  options.row_count = array.length();
  // Fields come from the struct and only the metadata from the template, whose own fields are not
  // compared with them.
  return arrow::RecordBatch::make(
      arrow::Schema::make(array.struct_fields(), template_schema.metadata()), array.fields(),
      options);
}

}  // namespace torvo::arrow_ext
