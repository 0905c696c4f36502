// Physical expressions: evaluated against one record batch at a time.
//
//   PhysicalExprRef p = TRY(create_physical_expr(coerced_logical, schema));
//   ColumnarValue v = TRY(p->evaluate(batch));      an array of batch rows, or one scalar
//   p->data_type(arrow_schema), p->nullable(...), p->return_field(...), p->to_string(),
//   p->children()
// Binary AND/OR follow SQL three-valued logic; integer arithmetic fails on overflow and on
// division by zero; CAST fails on an unconvertible value, TRY_CAST gives a null.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/arrow/type.h"
#include "platform/query/common/execution_props.h"
#include "platform/query/error.h"
#include "platform/query/logical/expr.h"
#include "platform/query/logical/functions.h"

namespace query {

class PhysicalExpr;
using PhysicalExprRef = std::shared_ptr<const PhysicalExpr>;

class PhysicalExpr {
 public:
  virtual ~PhysicalExpr() = default;
  virtual Result<ColumnarValue> evaluate(const arrow::RecordBatch& batch) const = 0;
  virtual Result<arrow::DataType> data_type(const arrow::Schema& schema) const = 0;
  virtual Result<bool> nullable(const arrow::Schema& schema) const = 0;
  virtual std::string to_string() const = 0;
  virtual std::vector<PhysicalExprRef> children() const = 0;
  // The field this expression produces: by default named by to_string(), with the type and
  // nullability above and no metadata (a literal carries its own).
  virtual Result<arrow::Field> return_field(const arrow::Schema& schema) const;

  // evaluate() with a scalar result expanded to the batch's rows.
  Result<arrow::ArrayRef> evaluate_to_array(const arrow::RecordBatch& batch) const;
};

// A reference to input column `index`, displayed as "name@index". The index is checked against
// the schema or batch on every use: a plan rewired to a narrower input fails instead of reading
// past its columns. Execution nodes recognise it to carry orderings, statistics and field
// metadata through projections.
class ColumnExpr final : public PhysicalExpr {
 public:
  ColumnExpr(std::string name, int index) : name_(std::move(name)), index_(index) {}
  const std::string& name() const { return name_; }
  int index() const { return index_; }
  Result<ColumnarValue> evaluate(const arrow::RecordBatch& batch) const override;
  Result<arrow::DataType> data_type(const arrow::Schema& input) const override;
  Result<bool> nullable(const arrow::Schema& input) const override;
  std::string to_string() const override;
  std::vector<PhysicalExprRef> children() const override { return {}; }

 private:
  Result<const arrow::Field*> field(const arrow::Schema& input) const;
  std::string name_;
  int index_;
};

PhysicalExprRef column_expr(std::string name, int index);
PhysicalExprRef literal_expr(ScalarValue value);
// A literal whose return field carries `metadata`.
PhysicalExprRef literal_expr(ScalarValue value, std::optional<FieldMetadata> metadata);
// CAST (safe = false: an unconvertible value is an error) or TRY_CAST (safe = true).
PhysicalExprRef cast_expr(PhysicalExprRef input, arrow::DataType type, bool safe);
// A call whose result field is given (it is return_field() as it stands, metadata included).
PhysicalExprRef scalar_function_expr(ScalarUDFRef func, std::vector<PhysicalExprRef> args,
                                     arrow::Field return_field);
// The same, displayed as `display_name` instead of "name(arg, ...)".
PhysicalExprRef scalar_function_expr(ScalarUDFRef func, std::vector<PhysicalExprRef> args,
                                     arrow::Field return_field, std::string display_name);

// From a logical expression whose operand types already agree (see coerce()), for a query with
// execution properties `props`: a now() left in the expression takes the query's start time.
// Without a start time (default properties) it takes the time of this call, once.
Result<PhysicalExprRef> create_physical_expr(const ExprRef& e, const DFSchema& schema,
                                             const ExecutionProps& props);
// With default execution properties.
Result<PhysicalExprRef> create_physical_expr(const ExprRef& e, const DFSchema& schema);

// Rows of `batch` where `predicate` is true (false and null rows dropped), as row indices.
Result<std::vector<int64_t>> selected_rows(const PhysicalExpr& predicate,
                                           const arrow::RecordBatch& batch);

}  // namespace query
