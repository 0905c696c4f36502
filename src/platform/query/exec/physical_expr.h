// Expressions as the execution nodes use them: the engine's physical expressions (a column is a
// query::ColumnExpr, whose name and index nodes inspect) and sort keys.
//
//   PhysicalExprRef c = col("price", *schema).value();   // ColumnExpr: name + index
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
using query::ColumnExpr;
using query::PhysicalExprRef;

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
