#include "torvo/sql/projection_plan.h"

#include <fmt/format.h>

#include "platform/query/exec/filter_projection.h"
#include "platform/query/logical/coercion.h"
#include "torvo/core/field_path.h"
#include "torvo/sql/exec_nodes.h"
#include "torvo/sql/query_error.h"
#include "torvo/sql/session.h"

namespace torvo::sql {
namespace {

constexpr std::string_view kRowId = "_rowid";
constexpr std::string_view kRowAddr = "_rowaddr";
constexpr std::string_view kRowOffset = "_rowoffset";
constexpr std::string_view kLastUpdated = "_row_last_updated_at_version";
constexpr std::string_view kCreated = "_row_created_at_version";

arrow::Field system_field(std::string_view name) {
  return arrow::Field(std::string(name), arrow::DataType::uint64(), true);
}

arrow::SchemaRef planning_schema(const std::shared_ptr<const ProjectionBase>& base) {
  std::vector<arrow::Field> fields;
  if (auto full = Projection::with_all_fields(base).to_arrow_schema()) fields = full->fields();
  for (auto name : {kRowId, kRowAddr, kRowOffset, kLastUpdated, kCreated}) {
    fields.push_back(system_field(name));
  }
  return arrow::Schema::make(std::move(fields));
}

// A path whose top-level field exists but a later part names no child: refused, naming that
// part, the path above it and the children it was looked for among (the schema holds no other
// fields at that level, so a list of the top-level ones would not help).
Result<void> check_nested_path(const std::vector<Field>& fields,
                               const std::vector<std::string>& parts) {
  const std::vector<Field>* level = &fields;
  std::string above;
  for (const auto& part : parts) {
    const Field* field = nullptr;
    for (const auto& f : *level) {
      if (f.name == part) field = &f;
    }
    // A top-level name the table's fields lack (a row column) was looked up by the caller.
    if (!field && above.empty()) return {};
    if (!field) {
      std::string valid;
      for (const auto& f : *level) valid += (valid.empty() ? "" : ", ") + f.name;
      const std::string text =
          level->empty()
              ? fmt::format("No field named {} in {}: {} has no child fields.", part, above, above)
              : fmt::format("No field named {} in {}. Valid fields are {}.", part, above, valid);
      return fail(from_query_error(query::QueryError::schema(text)));
    }
    above += (above.empty() ? "" : ".") + part;
    level = &field->children;
  }
  return {};
}

}  // namespace

Result<ProjectionPlan> ProjectionPlan::from_schema(std::shared_ptr<const ProjectionBase> base,
                                                   const Schema& requested) {
  ProjectionPlan plan{Projection(base), {}, false};
  bool row_id = false, row_addr = false, created = false, updated = false;
  std::vector<Field> data_fields;
  for (const auto& f : requested.fields) {
    if (f.name == kRowId) {
      row_id = true;
    } else if (f.name == kRowAddr) {
      row_addr = true;
    } else if (f.name == kRowOffset) {
      row_addr = true;
      plan.must_add_row_offset = true;
    } else if (f.name == kCreated) {
      created = true;
    } else if (f.name == kLastUpdated) {
      updated = true;
    } else if (base->schema().field(f.name)) {
      // A requested schema names its fields: each is found by its name as written, never read
      // as a path, since a name may hold backticks or dots (the paths a caller writes are
      // resolved before they become a schema).
      data_fields.push_back(f);
    } else {
      return fail(TorvoError::invalid_input(fmt::format("Column '{}' not found in schema", f.name)));
    }
    plan.output_columns.push_back({query::col(f.name), f.name});
  }
  plan.physical_projection = std::move(plan.physical_projection).union_fields(data_fields);
  plan.physical_projection.with_row_id = row_id;
  plan.physical_projection.with_row_addr = row_addr;
  plan.physical_projection.with_row_created_at_version = created;
  plan.physical_projection.with_row_last_updated_at_version = updated;
  return plan;
}

Result<ProjectionPlan> ProjectionPlan::from_expressions(
    std::shared_ptr<const ProjectionBase> base,
    const std::vector<std::pair<std::string, std::string>>& columns) {
  ProjectionBuilder builder(std::move(base));
  TRY(builder.add_columns(columns));
  return std::move(builder).build();
}

// A row column the plan names already keeps its place in the plan: a scan's output moves the
// columns its flags ask for last itself (scan::project_expressions), other users keep the plan's.
void ProjectionPlan::with_row_id() {
  physical_projection.with_row_id = true;
  for (const auto& c : output_columns) {
    if (c.name == kRowId) return;
  }
  output_columns.push_back({query::col(std::string(kRowId)), std::string(kRowId)});
}

void ProjectionPlan::with_row_addr() {
  physical_projection.with_row_addr = true;
  for (const auto& c : output_columns) {
    if (c.name == kRowAddr) return;
  }
  output_columns.push_back({query::col(std::string(kRowAddr)), std::string(kRowAddr)});
}

Result<std::vector<std::pair<query::PhysicalExprRef, std::string>>>
ProjectionPlan::to_physical_exprs(const arrow::Schema& input) const {
  const query::DFSchema schema(input);
  std::vector<std::pair<query::PhysicalExprRef, std::string>> out;
  for (const auto& c : output_columns) {
    // Parsed expressions still hold operands of different types (`a + b` over Int64 and Int32).
    auto coerced = query::coerce(c.expr, schema);
    if (!coerced) return fail(from_query_error(coerced.error()));
    auto p = query::create_physical_expr(*coerced, schema);
    if (!p) return fail(from_query_error(p.error()));
    // Named as the caller named it: every output column is given with its name, so the
    // expression's display text never has to stand in for one.
    out.emplace_back(std::move(*p), c.name);
  }
  return out;
}

Result<arrow::Schema> ProjectionPlan::output_schema() const {
  TRY_ASSIGN(arrow::Schema physical, physical_projection.to_arrow_schema());
  TRY_ASSIGN(auto exprs, to_physical_exprs(physical));
  std::vector<arrow::Field> fields;
  for (const auto& [expr, name] : exprs) {
    auto field = expr->return_field(physical);
    if (!field) return fail(from_query_error(field.error()));
    auto type = expr->data_type(physical);
    if (!type) return fail(from_query_error(type.error()));
    auto nullable = expr->nullable(physical);
    if (!nullable) return fail(from_query_error(nullable.error()));
    fields.emplace_back(name, *type, *nullable, field->metadata());
  }
  return arrow::Schema(std::move(fields), physical.metadata());
}

Result<arrow::RecordBatch> ProjectionPlan::project_batch(const arrow::RecordBatch& batch) const {
  auto input = std::make_shared<OneShotExec>(
      query::exec::MemoryStream::make(batch.schema(), {batch}));
  // Expressions are bound to the batch's own columns, whatever order the read gave them.
  TRY_ASSIGN(auto exprs, to_physical_exprs(*batch.schema()));
  auto projection = query::exec::ProjectionExec::make(std::move(exprs), input);
  if (!projection) return fail(from_query_error(projection.error()));
  TRY_ASSIGN(auto stream, execute_plan(*projection, PlanExecutionOptions{}));
  auto batches = query::exec::collect_stream(*stream);
  if (!batches) return fail(from_query_error(batches.error()));
  if (batches->size() != 1) return fail(TorvoError::internal("Expected exactly one batch"));
  return std::move((*batches)[0]);
}

ProjectionBuilder::ProjectionBuilder(std::shared_ptr<const ProjectionBase> base)
    : base_(base), planner_(planning_schema(base)) {}

Result<void> ProjectionBuilder::check_duplicate_column(const std::string& name) const {
  if (output_.contains(name)) {
    return fail(TorvoError::invalid_input(fmt::format("Duplicate column name: {}", name)));
  }
  return {};
}

Result<void> ProjectionBuilder::add_column(const std::string& name, std::string_view text) {
  TRY(check_duplicate_column(name));
  TRY_ASSIGN(ExprRef expr, planner_.parse_expr(text));
  for (const auto& path : columns_in_expr(expr)) {
    // A column of no field of the table fails here, listing what may be named: found only once
    // the read's columns are projected, the list would hold only what was read. A search's own
    // columns are left to the plan's output schema: only a search's rows carry them.
    if (path == "_distance" || path == "_score") continue;
    if (resolve_field_path(base_->schema().fields, path)) continue;
    auto parts = parse_field_path(path);
    const std::string top = parts && !parts->empty() ? parts->front() : path;
    auto found = query::DFSchema(*planner_.schema()).index_of(query::Column{std::nullopt, top});
    if (!found) return fail(from_query_error(found.error()));
    if (parts) TRY(check_nested_path(base_->schema().fields, *parts));
  }
  for (auto& path : columns_in_expr(expr)) {
    // A system column is read whenever an expression names it, also inside a larger one
    // (`_rowoffset + 1`): the expression could not be evaluated without it.
    if (path == kRowId) needs_row_id_ = true;
    if (path == kRowAddr) needs_row_addr_ = true;
    if (path == kRowOffset) must_add_row_offset_ = true;
    if (path == kLastUpdated) needs_row_last_updated_at_version_ = true;
    if (path == kCreated) needs_row_created_at_version_ = true;
    if (physical_column_set_.insert(path).second) physical_columns_.push_back(std::move(path));
  }
  output_[name] = expr;
  output_columns_.push_back({expr, name});
  return {};
}

Result<void> ProjectionBuilder::add_columns(
    const std::vector<std::pair<std::string, std::string>>& columns) {
  for (const auto& [name, text] : columns) {
    if (text == "*") {
      has_wildcard_ = true;
      for (const auto& f : base_->schema().fields) {
        TRY(check_duplicate_column(f.name));
        output_[f.name] = query::col(f.name);
        output_columns_.push_back({query::col(f.name), f.name});
      }
      continue;
    }
    TRY(add_column(name, text));
  }
  return {};
}

ProjectionPlan ProjectionBuilder::build() && {
  Projection projection(base_);
  if (has_wildcard_) {
    projection = Projection::with_all_fields(base_);
  } else {
    for (const auto& path : physical_columns_) {
      if (path == kRowId || path == kRowAddr || path == kCreated || path == kLastUpdated) continue;
      auto parts = parse_field_path(path);
      if (!parts || parts->empty()) continue;
      // The chain from the top-level field down to the addressed one, and its descendants.
      const std::vector<Field>* level = &base_->schema().fields;
      const Field* field = nullptr;
      std::vector<int32_t> chain;
      for (const auto& part : *parts) {
        field = nullptr;
        for (const auto& f : *level) {
          if (f.name == part) field = &f;
        }
        if (!field) break;
        chain.push_back(field->id);
        level = &field->children;
      }
      if (!field) continue;  // not a base column: nothing to read for it
      projection.field_ids.insert(chain.begin(), chain.end());
      collect_descendant_ids(projection.field_ids, *field);
    }
  }
  projection.with_row_id = needs_row_id_;
  projection.with_row_addr = needs_row_addr_ || must_add_row_offset_;
  projection.with_row_last_updated_at_version = needs_row_last_updated_at_version_;
  projection.with_row_created_at_version = needs_row_created_at_version_;
  return ProjectionPlan{std::move(projection), std::move(output_columns_), must_add_row_offset_};
}

}  // namespace torvo::sql
