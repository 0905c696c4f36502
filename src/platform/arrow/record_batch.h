// RecordBatch: a schema plus equal-length columns; RecordBatchReader: a pull stream of them.
//
// Main entry points:
//   RecordBatch::make(schema, columns, options) -> Result<RecordBatch>  (validating)
//   RecordBatch::make_unchecked(schema, columns, num_rows)
//   batch.schema(), num_rows(), num_columns(), column(i), column_by_name(name), columns()
//   batch.slice(offset, length) (zero-copy), project(indices), remove_column(i),
//   without_column(name), with_schema(schema), to_struct_array(),
//   RecordBatch::from_struct_array(struct_array), batch.equals(other), to_string()
//   RecordBatchReader: schema() + next() -> Result<std::optional<RecordBatch>>
//   VectorRecordBatchReader(schema, batches)
// RecordBatch is an immutable value; copies share the schema and the columns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/error.h"
#include "platform/arrow/type.h"

namespace arrow {

struct RecordBatchOptions {
  // Column names must equal the schema's field names (checked by make()).
  bool match_field_names = true;
  // Rows of the batch; required for a batch without columns. When unset the first column's
  // length is taken.
  std::optional<int64_t> row_count;
};

class RecordBatch {
 public:
  // Empty batch of an empty schema.
  RecordBatch();

  // Checks, in order (all errors are Invalid argument errors unless noted):
  //   no columns and no row count: "must either specify a row count or at least one column"
  //   column count: "number of columns(2) must match number of fields(3) in schema"
  //   a non-nullable field with nulls: "Column 'x' is declared as non-nullable but contains
  //     null values"
  //   a column whose type differs from its field: "column types must match schema types,
  //     expected Int32 but found Int64 at column index 0"
  //   differing lengths (Schema error): "all columns in a record batch must have the same
  //     length"
  static Result<RecordBatch> make(SchemaRef schema, std::vector<ArrayRef> columns,
                                  const RecordBatchOptions& options = {});
  static Result<RecordBatch> make(Schema schema, std::vector<ArrayRef> columns,
                                  const RecordBatchOptions& options = {}) {
    return make(std::make_shared<const Schema>(std::move(schema)), std::move(columns), options);
  }
  // Trusted inputs (no checks).
  static RecordBatch make_unchecked(SchemaRef schema, std::vector<ArrayRef> columns,
                                    int64_t num_rows);
  static RecordBatch make_empty(SchemaRef schema);

  const SchemaRef& schema() const { return schema_; }
  int64_t num_rows() const { return num_rows_; }
  int num_columns() const { return static_cast<int>(columns_.size()); }
  const ArrayRef& column(int i) const { return columns_[static_cast<size_t>(i)]; }
  const std::vector<ArrayRef>& columns() const { return columns_; }
  // nullptr when no field has this name (first match).
  ArrayRef column_by_name(std::string_view name) const;

  // Zero-copy; clamped to the batch.
  RecordBatch slice(int64_t offset, int64_t length) const;
  // Columns at `indices` in that order; schema metadata kept. Error on an index out of range.
  Result<RecordBatch> project(const std::vector<int>& indices) const;
  // Removes column i (in place) and returns it.
  ArrayRef remove_column(int i);
  // A copy without the first column named `name`; a schema error when there is none.
  Result<RecordBatch> without_column(std::string_view name) const;
  // Same columns under another schema (validated like make()).
  Result<RecordBatch> with_schema(SchemaRef schema) const;

  // Struct array of the columns (no validity), fields = schema fields.
  std::shared_ptr<const StructArray> to_struct_array() const;
  // Batch of the struct's children; fails when the struct has nulls. No schema metadata.
  static Result<RecordBatch> from_struct_array(const StructArray& array);

  // Schemas equal and every column equal.
  bool equals(const RecordBatch& other) const;
  int64_t memory_size() const;
  std::string to_string() const;

 private:
  RecordBatch(SchemaRef schema, std::vector<ArrayRef> columns, int64_t num_rows)
      : schema_(std::move(schema)), columns_(std::move(columns)), num_rows_(num_rows) {}

  SchemaRef schema_;
  std::vector<ArrayRef> columns_;
  int64_t num_rows_ = 0;
};

// Synchronous stream of batches that share one schema. For one consumer at a time.
class RecordBatchReader {
 public:
  virtual ~RecordBatchReader() = default;
  virtual SchemaRef schema() const = 0;
  // The next batch, nullopt at the end (and on every later call).
  virtual Result<std::optional<RecordBatch>> next() = 0;
  // Reads everything that is left.
  Result<std::vector<RecordBatch>> read_all();
};

class VectorRecordBatchReader final : public RecordBatchReader {
 public:
  VectorRecordBatchReader(SchemaRef schema, std::vector<RecordBatch> batches)
      : schema_(std::move(schema)), batches_(std::move(batches)) {}
  SchemaRef schema() const override { return schema_; }
  Result<std::optional<RecordBatch>> next() override {
    if (pos_ >= batches_.size()) return std::nullopt;
    return batches_[pos_++];
  }

 private:
  SchemaRef schema_;
  std::vector<RecordBatch> batches_;
  size_t pos_ = 0;
};

}  // namespace arrow
