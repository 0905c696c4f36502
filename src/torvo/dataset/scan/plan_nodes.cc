#include "torvo/dataset/scan/plan_nodes.h"

#include <fmt/format.h>

#include "platform/arrow/array.h"
#include "platform/base/ascii.h"
#include "torvo/core/field_path.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/fragment_reader.h"
#include "torvo/dataset/scan/plan_projection.h"
#include "torvo/dataset/scan/projection.h"
#include "torvo/dataset/take/plan_rules.h"
#include "torvo/dataset/take/row_nodes.h"
#include "torvo/dataset/take/take_rows.h"
#include "torvo/sql/planner.h"
#include "torvo/sql/query_error.h"

namespace torvo::scan {

namespace qe = query::exec;

// ---- TorvoFilterExec ----

TorvoFilterExec::TorvoFilterExec(query::ExprRef expr, std::shared_ptr<const qe::FilterExec> filter)
    : ExecBase(filter->properties()), expr_(std::move(expr)), filter_(std::move(filter)) {}

Result<std::shared_ptr<const TorvoFilterExec>> TorvoFilterExec::try_new(
    query::ExprRef expr, qe::ExecutionPlanRef input) {
  sql::FilterPlanner planner(input->schema());
  TRY_ASSIGN(auto predicate, planner.create_physical_expr(expr));
  auto filter = qe::FilterExec::make(std::move(predicate), std::move(input));
  if (!filter) return fail(sql::from_query_error(filter.error()));
  return std::shared_ptr<const TorvoFilterExec>(
      new TorvoFilterExec(std::move(expr), std::move(*filter)));
}

// The node describes itself as the filter it wraps; a plan's printer names each node before
// its line, so a plan shows this node by its own name, which is what it is.
std::string TorvoFilterExec::fmt_as(qe::DisplayFormatType format) const {
  return filter_->fmt_as(format);
}

std::vector<qe::ExecutionPlanRef> TorvoFilterExec::children() const { return {filter_->input()}; }

std::string TorvoFilterExec::debug_string() const {
  return fmt::format("TorvoFilterExec {{ expr: {}, filter: {} }}", expr_->debug_string(),
                     filter_->debug_string());
}

query::Result<qe::ExecutionPlanRef> TorvoFilterExec::with_new_children(
    std::vector<qe::ExecutionPlanRef> children) const {
  // Any other count is refused by the filter this node runs, in its words: the plan's error
  // then names the filter that would have read the children.
  if (children.size() != 1) {
    const size_t got = children.size();
    TRY(filter_->with_new_children(std::move(children)));
    TRY(qe::check_children(*this, got, 1));
  }
  // Planned afresh over the new input, not the old predicate reused: its column positions are
  // those of the input it was planned against.
  auto node = try_new(expr_, std::move(children.front()));
  if (!node) return std::unexpected(sql::to_query_error(node.error()));
  return qe::ExecutionPlanRef(*node);
}

query::Result<qe::SendableRecordBatchStream> TorvoFilterExec::execute(
    int partition, const qe::TaskContextRef& context) const {
  return filter_->execute(partition, context);
}

// ---- index coverage ----

RoaringBitmap index_expression_coverage(const index::ScalarIndexExpr& expr,
                                        const std::vector<table::IndexMetadata>& indices) {
  using E = index::ScalarIndexExpr;
  return std::visit(
      [&](const auto& node) -> RoaringBitmap {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, E::Not>) {
          return index_expression_coverage(*node.child, indices);
        } else if constexpr (std::is_same_v<T, E::And> || std::is_same_v<T, E::Or>) {
          return index_expression_coverage(*node.left, indices) &
                 index_expression_coverage(*node.right, indices);
        } else {
          for (const auto& meta : indices) {
            if (meta.name == node.index_name && meta.fragment_bitmap) return *meta.fragment_bitmap;
          }
          return RoaringBitmap();
        }
      },
      expr.node);
}

Result<RoaringBitmap> index_expr_fragment_coverage(
    const index::ScalarIndexExpr& expr, const std::vector<table::IndexMetadata>& indices) {
  using E = index::ScalarIndexExpr;
  return std::visit(
      [&](const auto& node) -> Result<RoaringBitmap> {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, E::Not>) {
          return index_expr_fragment_coverage(*node.child, indices);
        } else if constexpr (std::is_same_v<T, E::And> || std::is_same_v<T, E::Or>) {
          TRY_ASSIGN(auto left, index_expr_fragment_coverage(*node.left, indices));
          TRY_ASSIGN(auto right, index_expr_fragment_coverage(*node.right, indices));
          return left & right;
        } else {
          for (const auto& meta : indices) {
            if (meta.name != node.index_name) continue;
            if (!meta.fragment_bitmap) {
              return fail(TorvoError::internal(
                  "scalar indices should always have a fragment bitmap"));
            }
            return *meta.fragment_bitmap;
          }
          return fail(
              TorvoError::internal("Index not found even though it must have been found earlier"));
        }
      },
      expr.node);
}

// Worked out from the index list the caller already loaded, as a plain call: every index the
// expression names is in that list with its fragment set, so there is nothing to wait for and no
// second load of the list.
Result<FragmentsByCoverage> partition_fragments_by_coverage(
    const index::ScalarIndexExpr& expr, const std::vector<table::IndexMetadata>& indices,
    const std::vector<table::Fragment>& fragments) {
  TRY_ASSIGN(auto covered, index_expr_fragment_coverage(expr, indices));
  FragmentsByCoverage out;
  for (const auto& f : fragments) {
    // An index covers fragments by 32-bit ids, which are all a manifest stores: a listed id past
    // them is no fragment an index knows, so its rows are read and filtered, never answered.
    const bool in_index = f.id <= UINT32_MAX && covered.contains(static_cast<uint32_t>(f.id));
    (in_index ? out.covered : out.uncovered).push_back(f);
  }
  return out;
}

// ---- sort keys ----

namespace {

// The stored names from the top-level field down to the one `name` addresses: at each level the
// field of that name, else the first of that name ignoring ASCII case.
std::optional<std::vector<std::string>> stored_column_path(const std::string& name,
                                                           const std::vector<Field>& fields) {
  auto path = parse_field_path(name);
  if (!path || path->empty()) return std::nullopt;
  auto match = [](const std::vector<Field>& among, const std::string& wanted) -> const Field* {
    for (const auto& f : among) {
      if (f.name == wanted) return &f;
    }
    for (const auto& f : among) {
      if (base::ascii_iequals(f.name, wanted)) return &f;
    }
    return nullptr;
  };
  std::vector<std::string> stored;
  const std::vector<Field>* level = &fields;
  for (const auto& component : *path) {
    const Field* f = match(*level, component);
    if (!f) return std::nullopt;
    stored.push_back(f->name);
    level = &f->children;
  }
  return stored;
}

}  // namespace

Result<std::vector<std::string>> ordering_columns(const std::vector<OrderingEntry>& ordering,
                                                  const Schema& schema) {
  std::vector<std::string> tops;
  for (const auto& entry : ordering) {
    // A system column the table does not store is read as the read's own column.
    if (is_system_column(entry.column) && !resolve_field_path(schema.fields, entry.column)) {
      tops.push_back(entry.column);
      continue;
    }
    // Matched as the sort key matches it, ignoring ASCII case when no name is equal, so that
    // every ordering the sort can build is read.
    auto stored = stored_column_path(entry.column, schema.fields);
    if (!stored) {
      return fail(TorvoError::invalid_input("Column " + entry.column + " does not exist"));
    }
    tops.push_back(stored->front());
  }
  return tops;
}

Result<std::vector<std::string>> columns_read_after_search(
    const Schema& schema, const std::optional<query::ExprRef>& filter,
    const std::vector<std::string>& query_filter_columns,
    const std::vector<OrderingEntry>& ordering) {
  // Top-level names, a nested path's whole column: these are taken into the search's rows, where
  // the output's columns are taken next only where the rows lack them by name, so a struct taken
  // with the filter's fields alone would be shown for the whole one.
  std::vector<std::string> tops;
  if (filter) {
    for (const auto& path : sql::columns_in_expr(*filter)) tops.push_back(top_level_column(schema, path));
  }
  for (const auto& path : query_filter_columns) tops.push_back(top_level_column(schema, path));
  TRY_ASSIGN(auto sorted_by, ordering_columns(ordering, schema));
  tops.insert(tops.end(), sorted_by.begin(), sorted_by.end());
  return tops;
}

Result<query::PhysicalExprRef> column_physical_expr(const std::string& name,
                                                    const std::vector<Field>& fields,
                                                    const arrow::SchemaRef& input) {
  const auto not_found = [&name] {
    return fail(TorvoError::invalid_input(fmt::format("Field '{}' not found in schema", name)));
  };
  auto found = stored_column_path(name, fields);
  // Scans are sorted by system columns such as _rowid, which no table stores: the read adds
  // them to the rows (ordering_columns asks for them), so the key reads them from the input.
  const bool system = !found && is_system_column(name);
  if (system) found = std::vector<std::string>{name};
  if (!found) return not_found();
  const std::vector<std::string>& stored = *found;
  sql::FilterPlanner planner(input);
  if (stored.size() == 1) {
    auto column = qe::col(stored.front(), *input);
    if (!column) {
      // A read that did not add the system column leaves a name the table does not know, which
      // is the caller's mistake as any unknown name is, not a fault of the plan.
      if (system) return not_found();
      return fail(TorvoError::internal(fmt::format(
          "Failed to create column expression for '{}': {}", name, column.error().to_string())));
    }
    return *column;
  }
  auto physical = [&]() -> Result<query::PhysicalExprRef> {
    TRY_ASSIGN(auto expr, sql::field_path_to_expr(format_field_path(stored)));
    return planner.create_physical_expr(expr);
  }();
  if (!physical) {
    return fail(TorvoError::internal(
        fmt::format("Failed to create physical expression for nested field '{}': {}", name,
                    physical.error().to_string())));
  }
  return *physical;
}

Result<qe::LexOrdering> sort_exprs_from_ordering(const std::vector<OrderingEntry>& ordering,
                                                 const Dataset& dataset,
                                                 const qe::ExecutionPlan& input) {
  qe::LexOrdering keys;
  for (const auto& entry : ordering) {
    TRY_ASSIGN(auto expr, column_physical_expr(entry.column, dataset.manifest().schema.fields,
                                               input.schema()));
    keys.push_back({std::move(expr), !entry.ascending, entry.nulls_first});
  }
  return keys;
}

// The table's top-level column holding the column path.
std::string top_level_column(const Schema& schema, const std::string& column) {
  for (const auto& f : schema.fields) {
    if (f.name == column) return column;
  }
  auto parts = parse_field_path(column);
  if (parts && !parts->empty()) return parts->front();
  return column;
}

Projection take_projection(const std::shared_ptr<const Dataset>& dataset,
                           const std::vector<Field>& fields,
                           const std::vector<std::string>& names) {
  auto named = [&](std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  Projection projection = Projection(take::dataset_projection_base(dataset)).union_fields(fields);
  projection.with_row_last_updated_at_version = named(kRowLastUpdatedAtVersionColumn);
  projection.with_row_created_at_version = named(kRowCreatedAtVersionColumn);
  return projection;
}

Result<qe::ExecutionPlanRef> with_row_columns(const std::shared_ptr<const Dataset>& dataset,
                                              qe::ExecutionPlanRef plan,
                                              const std::vector<std::string>& names) {
  auto named = [&](std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end() &&
           !plan->schema()->find_field(name);
  };
  const bool offset = named(kRowOffsetColumn);
  // The offset is counted from the address, which the row id gives.
  if (named(kRowAddrColumn) || (offset && !plan->schema()->find_field(kRowAddrColumn))) {
    TRY_ASSIGN(auto with_addr, from_query(take::AddRowAddrExec::try_new(
                                   plan, dataset, plan->schema()->fields().size())));
    plan = with_addr;
  }
  if (offset) {
    TRY_ASSIGN(auto table, take::compute_frag_id_to_offset(*dataset));
    TRY_ASSIGN(auto with_offset, take::AddRowOffsetExec::try_new(plan, std::move(table)));
    plan = with_offset;
  }
  return plan;
}

Result<qe::ExecutionPlanRef> project_output_columns(qe::ExecutionPlanRef plan,
                                                    const std::vector<std::string>& output) {
  std::vector<arrow::Field> wanted;
  for (const auto& name : output) {
    const arrow::Field* f = plan->schema()->find_field(name);
    if (!f) return fail(TorvoError::invalid_input("Column " + name + " does not exist"));
    wanted.push_back(*f);
  }
  TRY_ASSIGN(auto projected, from_query(project_plan(plan, arrow::Schema(std::move(wanted)))));
  return take::optimize_scan_plan(std::move(projected));
}

Result<qe::ExecutionPlanRef> project_output_columns(qe::ExecutionPlanRef plan,
                                                    const std::vector<std::string>& output,
                                                    const Schema& table) {
  const auto schema = plan->schema();
  const bool paths = std::any_of(output.begin(), output.end(), [&](const std::string& name) {
    return !schema->find_field(name) && is_field_path_column(table, name);
  });
  if (!paths) return project_output_columns(std::move(plan), output);
  std::vector<qe::ProjectionExec::NamedExpr> exprs;
  exprs.reserve(output.size());
  for (const auto& name : output) {
    if (schema->find_field(name)) {
      TRY_ASSIGN(auto column, from_query(qe::col(name, *schema)));
      exprs.emplace_back(std::move(column), name);
    } else if (is_field_path_column(table, name)) {
      TRY_ASSIGN(auto nested, column_physical_expr(name, table.fields, schema));
      exprs.emplace_back(std::move(nested), name);
    } else {
      return fail(TorvoError::invalid_input("Column " + name + " does not exist"));
    }
  }
  TRY_ASSIGN(auto projected, from_query(qe::ProjectionExec::make(std::move(exprs), plan)));
  return take::optimize_scan_plan(qe::ExecutionPlanRef(std::move(projected)));
}

}  // namespace torvo::scan
