/*
 * Builds, checks and reshapes record batches. make() is the validating entry, and with_schema and
 * from_struct_array go through it, while slice, project, make_empty and make_unchecked call the
 * private constructor directly and rely on their inputs being consistent. Columns are shared
 * pointers, so the reshaping methods copy references to arrays and leave the source batch's list
 * alone, except remove_column, which edits the batch in place.
 */
#include "platform/arrow/record_batch.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/arrow/pretty_print.h"

namespace arrow {
namespace {

std::unexpected<ArrowError> invalid(std::string message) {
  return fail(ArrowError::invalid_argument(std::move(message)));
}

}  // namespace

RecordBatch::RecordBatch() : schema_(Schema::empty()) {}

Result<RecordBatch> RecordBatch::make(SchemaRef schema, std::vector<ArrayRef> columns,
                                      const RecordBatchOptions& options) {
  // This has to come first: without a row count, the length is read from columns[0] below.
  if (!options.row_count && columns.empty()) {
    return invalid("must either specify a row count or at least one column");
  }
  // Equal counts let the later loops use one index for both columns and fields.
  if (static_cast<int>(columns.size()) != schema->num_fields()) {
    return invalid(fmt::format("number of columns({}) must match number of fields({}) in schema",
                               columns.size(), schema->num_fields()));
  }
  // Null pointers are refused before anything below dereferences a column.
  for (size_t i = 0; i < columns.size(); ++i) {
    if (!columns[i]) return invalid(fmt::format("column {} is missing", i));
  }
  // An explicit row count wins over the columns. If it is 4 and the columns hold 3 rows, the
  // length loop at the end reports a Schema error.
  const int64_t rows = options.row_count ? *options.row_count : columns[0]->length();
  if (rows < 0) return invalid(fmt::format("row count must not be negative, got {}", rows));
  // Nulls are checked in a loop of their own, so a null violation in the last column is reported
  // ahead of a type mismatch in the first.
  for (size_t i = 0; i < columns.size(); ++i) {
    const Field& f = schema->field(static_cast<int>(i));
    if (!f.nullable() && columns[i]->null_count() > 0) {
      return invalid(fmt::format("Column '{}' is declared as non-nullable but contains null values",
                                 f.name()));
    }
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    const Field& f = schema->field(static_cast<int>(i));
    const DataType& t = columns[i]->type();
    // Columns carry no names here, so the option only selects how the types are compared.
    const bool same =
        options.match_field_names ? t == f.type() : t.equals_ignoring_field_names(f.type());
    if (!same) {
      return invalid(fmt::format(
          "column types must match schema types, expected {} but found {} at column index {}",
          f.type().to_string(), t.to_string(), i));
    }
  }
  for (const auto& c : columns) {
    if (c->length() != rows) {
      return fail(ArrowError::schema("all columns in a record batch must have the same length"));
    }
  }
  return RecordBatch(std::move(schema), std::move(columns), rows);
}

RecordBatch RecordBatch::make_unchecked(SchemaRef schema, std::vector<ArrayRef> columns,
                                        int64_t num_rows) {
  return RecordBatch(std::move(schema), std::move(columns), num_rows);
}

RecordBatch RecordBatch::make_empty(SchemaRef schema) {
  std::vector<ArrayRef> columns;
  // The fields are read before the schema is moved into the result.
  for (const auto& f : schema->fields()) columns.push_back(new_empty_array(f.type()));
  return RecordBatch(std::move(schema), std::move(columns), 0);
}

ArrayRef RecordBatch::column_by_name(std::string_view name) const {
  auto i = schema_->find_index(name);
  return i ? columns_[static_cast<size_t>(*i)] : nullptr;
}

RecordBatch RecordBatch::slice(int64_t offset, int64_t length) const {
  // The offset is clamped first so that the upper bound for the length cannot be negative. With 4
  // rows, slice(3, 10) becomes offset 3 and length 1, and offset + length is never computed, so
  // huge lengths do not overflow.
  offset = std::clamp<int64_t>(offset, 0, num_rows_);
  length = std::clamp<int64_t>(length, 0, num_rows_ - offset);
  std::vector<ArrayRef> columns;
  columns.reserve(columns_.size());
  for (const auto& c : columns_) columns.push_back(c->slice(offset, length));
  return RecordBatch(schema_, std::move(columns), length);
}

Result<RecordBatch> RecordBatch::project(const std::vector<int>& indices) const {
  // Projecting the schema first rejects bad indices; the column lookup below does no check of its
  // own.
  TRY_ASSIGN(Schema schema, schema_->project(indices));
  std::vector<ArrayRef> columns;
  columns.reserve(indices.size());
  for (int i : indices) columns.push_back(columns_[static_cast<size_t>(i)]);
  return RecordBatch(std::make_shared<const Schema>(std::move(schema)), std::move(columns),
                     num_rows_);
}

// The index is not checked, so the caller must pass one in range. num_rows_ stays as it is, even
// when the last column goes.
ArrayRef RecordBatch::remove_column(int i) {
  ArrayRef out = columns_[static_cast<size_t>(i)];
  columns_.erase(columns_.begin() + i);
  std::vector<Field> fields = schema_->fields();
  fields.erase(fields.begin() + i);
  // The schema may be shared with other batches, so a new one replaces it instead of being edited.
  schema_ = std::make_shared<const Schema>(std::move(fields), schema_->metadata());
  return out;
}

Result<RecordBatch> RecordBatch::without_column(std::string_view name) const {
  TRY_ASSIGN(int i, schema_->index_of(name));
  // Removal works in place, so it is done on a copy; this batch keeps its columns and schema.
  RecordBatch out = *this;
  out.remove_column(i);
  return out;
}

Result<RecordBatch> RecordBatch::with_schema(SchemaRef schema) const {
  RecordBatchOptions options;
  // Passing the row count lets a batch without columns get through make().
  options.row_count = num_rows_;
  return make(std::move(schema), columns_, options);
}

// The null validity buffer and null count 0 mark every struct row as valid; nulls inside the
// columns stay in the children. Schema metadata has no place in the struct type and is dropped.
std::shared_ptr<const StructArray> RecordBatch::to_struct_array() const {
  std::vector<ArrayDataRef> children;
  children.reserve(columns_.size());
  for (const auto& c : columns_) children.push_back(c->data());
  return std::make_shared<const StructArray>(
      ArrayData::make_unchecked(DataType::struct_(schema_->fields()), num_rows_, {nullptr},
                                std::move(children), nullptr, 0, 0));
}

Result<RecordBatch> RecordBatch::from_struct_array(const StructArray& array) {
  // A batch has no validity of its own, so a null struct row could not be represented.
  if (array.null_count() > 0) {
    return invalid(
        "Cannot convert nullable StructArray to RecordBatch, see StructArray documentation");
  }
  RecordBatchOptions options;
  options.row_count = array.length();
  return make(Schema::make(array.struct_fields()), array.fields(), options);
}

bool RecordBatch::equals(const RecordBatch& other) const {
  // Comparing schemas first also guards the loop, which indexes other.columns_ by this batch's
  // column count.
  if (num_rows_ != other.num_rows_ || !(*schema_ == *other.schema_)) return false;
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (!columns_[i]->equals(*other.columns_[i])) return false;
  }
  return true;
}

// Adds up per column, so an array used for two columns counts twice.
int64_t RecordBatch::memory_size() const {
  int64_t total = 0;
  for (const auto& c : columns_) total += c->memory_size();
  return total;
}

std::string RecordBatch::to_string() const {
  std::string out = fmt::format("RecordBatch({} rows)", num_rows_);
  for (size_t i = 0; i < columns_.size(); ++i) {
    out += fmt::format("\n  {}: {}", schema_->field(static_cast<int>(i)).name(),
                       format_array(*columns_[i]));
  }
  return out;
}

// Starts at the reader's current position. If next() fails, the error is returned and the batches
// gathered so far are dropped.
Result<std::vector<RecordBatch>> RecordBatchReader::read_all() {
  std::vector<RecordBatch> out;
  while (true) {
    TRY_ASSIGN(auto batch, next());
    if (!batch) break;
    out.push_back(std::move(*batch));
  }
  return out;
}

}  // namespace arrow
