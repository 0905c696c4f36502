// Narrowing a plan's output to a requested schema whose struct columns may keep only some of
// their children: each requested field is the stored column whole, or a struct rebuilt from the
// wanted children.
//
//   TRY_ASSIGN(auto projected, project_plan(plan, requested_schema));
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/arrow/type.h"
#include "platform/query/exec/plan.h"
#include "platform/query/physical/expr.h"

namespace torvo::scan {

// How one requested field is produced: the input field of its name whole, or (with children)
// a struct of the listed children of that input struct, in the requested order.
struct FieldProjection {
  std::string name;
  bool nested = false;
  std::vector<FieldProjection> children;
};

// One node per requested field, in order. A requested struct must be an input struct (or a
// LargeBinary column, taken whole); other requested fields are not looked up here.
query::Result<std::vector<FieldProjection>> compute_projection(
    const std::vector<arrow::Field>& input, const std::vector<arrow::Field>& requested);

// The expression producing `node` from fields `input` of `parent` (none: the plan's columns).
query::Result<query::PhysicalExprRef> projection_expr(const FieldProjection& node,
                                                      const std::vector<arrow::Field>& input,
                                                      const query::PhysicalExprRef& parent);
// get_field(parent, '<field's name>'), declaring `field` as its result.
query::PhysicalExprRef get_field_expr(query::PhysicalExprRef parent, const arrow::Field& field);
// The field `node` declares: nullable, the struct narrowed to the node's children.
query::Result<arrow::Field> projected_field(const arrow::Field& field, const FieldProjection& node);

// A projection node over `plan` with one expression per requested field, named after it.
query::Result<query::exec::ExecutionPlanRef> project_plan(query::exec::ExecutionPlanRef plan,
                                                          const arrow::Schema& requested);

}  // namespace torvo::scan
