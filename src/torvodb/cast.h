// Fitting appended batches to a table's schema: for every table column the input also has, an
// expression that reads the input column and yields the table's type. Matching columns pass
// through; differing structs are rebuilt child by child; columns the input lacks are left out.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "platform/query/physical/expr.h"
#include "torvodb/error.h"

namespace torvodb {

// Reads input field `i` (its position in the input field list).
using ColumnMaker = std::function<query::PhysicalExprRef(size_t i)>;

Result<std::vector<std::pair<query::PhysicalExprRef, arrow::Field>>> cast_to_table_schema(
    const std::vector<arrow::Field>& input, const std::vector<arrow::Field>& table,
    const ColumnMaker& column);

}  // namespace torvodb
