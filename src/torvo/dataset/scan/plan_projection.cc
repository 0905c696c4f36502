/*
 * Turns a requested schema into a projection node over an existing plan. compute_projection first
 * compares the requested fields with the plan's own and yields a tree of nodes, each either whole
 * or nested. projection_expr then walks that tree and builds column references, get_field calls
 * and named_struct calls, while projected_field walks the same tree to give the rebuilt struct its
 * declared type. project_plan runs these steps in order and passes on the first error any of them
 * returns.
 */
#include "torvo/dataset/scan/plan_projection.h"

#include <fmt/format.h>

#include "platform/query/exec/filter_projection.h"

namespace torvo::scan {

namespace {

using arrow::TypeId;

// Any name other than "get_field" yields named_struct. The statics are built on the first call,
// the registry first because both lookups read it, and the returned reference stays valid for
// later calls.
const query::ScalarUDFRef& builtin(std::string_view name) {
  static const query::FunctionRegistry registry = query::FunctionRegistry::with_builtins();
  static const query::ScalarUDFRef get_field = registry.scalar("get_field");
  static const query::ScalarUDFRef named_struct = registry.scalar("named_struct");
  return name == "get_field" ? get_field : named_struct;
}

// The first field of the name, and its position.
std::optional<std::pair<const arrow::Field*, int>> find_field(
    const std::vector<arrow::Field>& fields, const std::string& name) {
  // The pointer handed back points into `fields`, so it holds only while that vector lives and is
  // not changed.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name() == name) return std::pair{&fields[i], static_cast<int>(i)};
  }
  return std::nullopt;
}

std::string fields_text(const std::vector<arrow::Field>& fields) {
  std::vector<std::string> parts;
  for (const auto& f : fields) parts.push_back(f.to_string());
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

// For a node that does not fit the fields it is applied to. Through project_plan it also reports
// an absent non-struct field, which compute_projection lets through unchecked.
query::QueryError invariant(const std::string& what) {
  return query::QueryError::internal("projection of a plan: " + what);
}

}  // namespace

query::Result<std::vector<FieldProjection>> compute_projection(
    const std::vector<arrow::Field>& input, const std::vector<arrow::Field>& requested) {
  std::vector<FieldProjection> out;
  out.reserve(requested.size());
  for (const auto& r : requested) {
    // Neither presence nor type is checked: a utf8 request for an int64 column yields the int64
    // column as stored.
    if (r.type().id() != TypeId::kStruct) {
      out.push_back({r.name(), false, {}});
      continue;
    }
    auto found = find_field(input, r.name());
    if (!found) {
      return std::unexpected(query::QueryError::internal("compute_projection: projected field " +
                                                         r.name() + " not found in schema " +
                                                         fields_text(input)));
    }
    const arrow::Field& field = *found->first;
    if (field.type().id() == TypeId::kLargeBinary) {
      out.push_back({r.name(), false, {}});
      continue;
    }
    if (field.type().id() != TypeId::kStruct) {
      return std::unexpected(query::QueryError::internal(
          "Field '" + field.name() + "' expected struct or LargeBinary, found " +
          field.type().to_string()));
    }
    TRY_ASSIGN(auto children, compute_projection(field.type().fields(), r.type().fields()));
    // Equal counts are not enough, as a narrowed child also forces a rebuild. With s {a, b, inner
    // {x, y}}, asking for {b, a, inner} is whole, {b, a} is nested since 2 != 3, and {a, b, inner
    // {y}} is nested because inner is. A whole struct keeps the stored child order, not the
    // requested one.
    bool whole = children.size() == field.type().fields().size();
    for (const auto& c : children) whole &= !c.nested;
    if (whole) {
      out.push_back({r.name(), false, {}});
    } else {
      out.push_back({r.name(), true, std::move(children)});
    }
  }
  return out;
}

query::PhysicalExprRef get_field_expr(query::PhysicalExprRef parent, const arrow::Field& field) {
  return query::scalar_function_expr(
      builtin("get_field"),
      {std::move(parent), query::literal_expr(query::ScalarValue::utf8(field.name()))}, field);
}

query::Result<arrow::Field> projected_field(const arrow::Field& field,
                                            const FieldProjection& node) {
  // Only nullability changes; the name, type and metadata stay those of the stored field.
  if (!node.nested) return field.with_nullable(true);
  if (field.type().id() != TypeId::kStruct) return std::unexpected(invariant(field.name()));
  std::vector<arrow::Field> children;
  for (const auto& c : node.children) {
    auto found = find_field(field.type().fields(), c.name);
    if (!found) return std::unexpected(invariant(c.name));
    TRY_ASSIGN(auto child, projected_field(*found->first, c));
    children.push_back(std::move(child));
  }
  return arrow::Field(field.name(), arrow::DataType::struct_(std::move(children)), true,
                      field.metadata());
}

query::Result<query::PhysicalExprRef> projection_expr(const FieldProjection& node,
                                                      const std::vector<arrow::Field>& input,
                                                      const query::PhysicalExprRef& parent) {
  auto found = find_field(input, node.name);
  if (!found) return std::unexpected(invariant(node.name));
  const arrow::Field& field = *found->first;
  // With a parent the field is reached by name, without one by its position in the plan's schema.
  query::PhysicalExprRef base =
      parent ? get_field_expr(parent, field) : query::column_expr(field.name(), found->second);
  if (!node.nested) return base;
  if (field.type().id() != TypeId::kStruct) return std::unexpected(invariant(field.name()));
  std::vector<query::PhysicalExprRef> args;
  for (const auto& c : node.children) {
    args.push_back(query::literal_expr(query::ScalarValue::utf8(c.name)));
    // The children read from `base`, so paths grow by one get_field per level: s@1, then
    // get_field(s@1, "inner"), then get_field of that with "y".
    TRY_ASSIGN(auto child, projection_expr(c, field.type().fields(), base));
    args.push_back(std::move(child));
  }
  TRY_ASSIGN(auto declared, projected_field(field, node));
  return query::scalar_function_expr(builtin("named_struct"), std::move(args), std::move(declared));
}

query::Result<query::exec::ExecutionPlanRef> project_plan(query::exec::ExecutionPlanRef plan,
                                                          const arrow::Schema& requested) {
  const auto& input = plan->schema()->fields();
  TRY_ASSIGN(auto nodes, compute_projection(input, requested.fields()));
  std::vector<query::exec::ProjectionExec::NamedExpr> exprs;
  for (size_t i = 0; i < nodes.size(); ++i) {
    TRY_ASSIGN(auto expr, projection_expr(nodes[i], input, nullptr));
    // `nodes` and the requested fields run in step, so index i names the right output column.
    exprs.emplace_back(std::move(expr), requested.fields()[i].name());
  }
  // `input` is taken from the plan's schema, so the plan is moved away only after the last
  // expression is built.
  TRY_ASSIGN(auto node, query::exec::ProjectionExec::make(std::move(exprs), std::move(plan)));
  return query::exec::ExecutionPlanRef(std::move(node));
}

}  // namespace torvo::scan
