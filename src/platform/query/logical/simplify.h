// Expression simplifier.
//
//   SimplifyOptions o; o.in_filter = true; o.guarantees = {...};
//   ExprRef s = TRY(simplify(coerced_expr, schema, o));
//   ExprRef s = TRY(simplify(coerced_expr, schema, props, o));   now() = props.query_start_ns()
// Steps: canonicalisation once (`5 < x` -> `x > 5`; of two columns the later-sorting goes left),
// then up to max_cycles rounds of constant folding and rewrite rules, then IN-list shortening
// (1 item -> `=`; 2-3 items over a column -> OR of `=`, NOT IN -> AND of `<>`), then the
// guarantees. A sub-expression that fails to evaluate stays as it was, except a cast applied
// directly to a literal, whose failure fails the simplification.
#pragma once

#include <optional>
#include <vector>

#include "platform/query/common/execution_props.h"
#include "platform/query/common/scalar_value.h"
#include "platform/query/error.h"
#include "platform/query/logical/expr.h"

namespace query {

// What is known of the values of one column (or nested field) expression in a batch.
struct Guarantee {
  enum class Nulls : uint8_t { kAlwaysNull, kPossiblyNull, kNeverNull };
  ExprRef expr;
  Nulls nulls = Nulls::kPossiblyNull;
  std::optional<ScalarValue> min;  // bounds of the non-null values, when known
  std::optional<ScalarValue> max;
  // Float bounds leave NaN out, and a comparison with NaN is false (`<>` true) whatever the
  // bounds say: a float comparison folds only to the answer NaN would give too, unless the
  // column is known to hold no NaN.
  bool may_hold_nan = true;
};

struct SimplifyOptions {
  bool canonicalize = true;
  int max_cycles = 3;
  std::vector<Guarantee> guarantees;
  // The expression is a filter: rows where it is null are dropped like rows where it is false,
  // so a predicate that is false-or-null on every row of the batch may fold to false.
  bool in_filter = false;
  // Query start time (nanoseconds since the Unix epoch, UTC): `now()` folds to it, so every
  // use in one query sees one instant. Unset: the clock is read once per simplify() call.
  std::optional<int64_t> query_start_ns;
};

Result<ExprRef> simplify(const ExprRef& e, const DFSchema& schema,
                         const SimplifyOptions& options = {});
// The same with the query's execution properties: `now()` folds to their start time (which
// replaces options.query_start_ns).
Result<ExprRef> simplify(const ExprRef& e, const DFSchema& schema, const ExecutionProps& props,
                         SimplifyOptions options = {});

// Evaluates an expression without columns to a scalar.
Result<ScalarValue> evaluate_constant(const ExprRef& e);

}  // namespace query
