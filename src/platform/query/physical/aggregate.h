// Aggregate functions and their accumulators: count, min, max.
//
//   auto acc = TRY(min_udaf().create_accumulator(DataType::int64()));  // starts at Int64(NULL)
//   TRY(acc->update(array)); ...; ScalarValue m = TRY(acc->evaluate());
//   count_udaf() is one process-wide instance; count(x) counts the non-null rows, as Int64.
//   coerce_aggregate_fields(min_udaf(), fields): the argument fields the function accepts.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/type.h"
#include "platform/query/common/scalar_value.h"
#include "platform/query/error.h"
#include "platform/query/logical/expr.h"

namespace query {

class Accumulator {
 public:
  virtual ~Accumulator() = default;
  // Folds in a batch of argument values.
  virtual Result<void> update(const arrow::ArrayRef& values) = 0;
  // Folds in the state of another accumulator of the same function (its evaluate()).
  virtual Result<void> merge(const ScalarValue& other) = 0;
  virtual Result<ScalarValue> evaluate() const = 0;
};

class AggregateUDF {
 public:
  virtual ~AggregateUDF() = default;
  virtual std::string_view name() const = 0;
  virtual AggregateKind kind() const = 0;
  virtual Result<arrow::DataType> return_type(std::span<const arrow::DataType> args) const = 0;
  // The argument types the function accepts for `args` (a planning error when none).
  virtual Result<std::vector<arrow::DataType>> coerce_types(
      std::span<const arrow::DataType> args) const = 0;
  virtual Result<std::unique_ptr<Accumulator>> create_accumulator(
      const arrow::DataType& arg) const = 0;
};

const AggregateUDF& count_udaf();
const AggregateUDF& min_udaf();
const AggregateUDF& max_udaf();
const AggregateUDF& aggregate_udf(AggregateKind kind);

// The argument fields `f` accepts for `args`: each field keeps its name, nullability and
// metadata, with the type the function's signature coerces it to (a planning error when none).
Result<std::vector<arrow::Field>> coerce_aggregate_fields(const AggregateUDF& f,
                                                          std::span<const arrow::Field> args);

// count(Int32 literal 1): the row count aggregate.
ExprRef count_all();

}  // namespace query
