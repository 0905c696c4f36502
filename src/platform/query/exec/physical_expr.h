// Expressions as the execution nodes use them: the engine's physical expressions, plus a
// column reference whose name and index nodes can inspect, and sort keys.
//
//   PhysicalExprRef c = col("price", *schema).value();   // Column: name + index
//   ArrayRef values = c->evaluate_to_array(batch).value();
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/record_batch.h"
#include "platform/arrow/type.h"
#include "platform/query/error.h"
#include "platform/query/physical/expr.h"

namespace query::exec {

using query::PhysicalExpr;
using query::PhysicalExprRef;

// A reference to input column `index`, displayed as "name@index".
class Column final : public PhysicalExpr {
 public:
  Column(std::string name, int index) : name_(std::move(name)), index_(index) {}
  const std::string& name() const { return name_; }
  int index() const { return index_; }
  Result<arrow::DataType> data_type(const arrow::Schema& input) const override;
  Result<bool> nullable(const arrow::Schema& input) const override;
  Result<ColumnarValue> evaluate(const arrow::RecordBatch& batch) const override;
  std::vector<PhysicalExprRef> children() const override { return {}; }
  std::string to_string() const override;

 private:
  Result<const arrow::Field*> field(const arrow::Schema& input) const;
  std::string name_;
  int index_;
};

// Column by name in `schema` (schema error when missing).
Result<PhysicalExprRef> col(std::string_view name, const arrow::Schema& schema);

// An output field for `expr` over `input` named `name`.
Result<arrow::Field> expr_field(const PhysicalExpr& expr, const arrow::Schema& input,
                                std::string name);

// A sort key: expression plus direction.
struct PhysicalSortExpr {
  PhysicalExprRef expr;
  bool descending = false;
  bool nulls_first = true;
  std::string to_string() const;
};
using LexOrdering = std::vector<PhysicalSortExpr>;
std::string lex_ordering_to_string(const LexOrdering& ordering);

}  // namespace query::exec
