// What a read loads and what it outputs: the stored fields and system columns to read (the
// physical projection) and the ordered output columns computed from them.
//
//   auto plan = TRY(ProjectionPlan::from_expressions(dataset, {{"a", "a"}, {"b2", "b * 2"}}));
//   plan.with_row_id();                                // also read and output _rowid
//   arrow::Schema out = TRY(plan.output_schema());
//   RecordBatch projected = TRY(plan.project_batch(batch));
// Expressions may name any base column and the system columns _rowid, _rowaddr, _rowoffset,
// _row_last_updated_at_version and _row_created_at_version; "*" stands for every base column.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/query/physical/expr.h"
#include "torvo/core/projection.h"
#include "torvo/sql/planner.h"

namespace torvo::sql {

struct OutputColumn {
  ExprRef expr;
  std::string name;
};

class ProjectionPlan {
 public:
  // Fails with "Column '{}' not found in schema" for a field that is neither a system column nor
  // a column path of the base.
  static Result<ProjectionPlan> from_schema(std::shared_ptr<const ProjectionBase> base,
                                            const Schema& requested);
  static Result<ProjectionPlan> from_expressions(
      std::shared_ptr<const ProjectionBase> base,
      const std::vector<std::pair<std::string, std::string>>& columns);

  void with_row_id();
  void with_row_addr();
  Result<std::vector<std::pair<query::PhysicalExprRef, std::string>>> to_physical_exprs(
      const arrow::Schema& input) const;
  Result<arrow::Schema> output_schema() const;
  // Exactly one batch in, the projected batch out.
  Result<arrow::RecordBatch> project_batch(const arrow::RecordBatch& batch) const;

  Projection physical_projection;
  std::vector<OutputColumn> output_columns;
  bool must_add_row_offset = false;
};

class ProjectionBuilder {
 public:
  explicit ProjectionBuilder(std::shared_ptr<const ProjectionBase> base);
  // "Duplicate column name: {}".
  Result<void> check_duplicate_column(const std::string& name) const;
  Result<void> add_column(const std::string& name, std::string_view expr);
  Result<void> add_columns(const std::vector<std::pair<std::string, std::string>>& columns);
  ProjectionPlan build() &&;

 private:
  std::shared_ptr<const ProjectionBase> base_;
  FilterPlanner planner_;
  std::unordered_map<std::string, ExprRef> output_;
  std::vector<OutputColumn> output_columns_;
  std::vector<std::string> physical_columns_;
  std::unordered_set<std::string> physical_column_set_;
  bool needs_row_id_ = false;
  bool needs_row_addr_ = false;
  bool needs_row_last_updated_at_version_ = false;
  bool needs_row_created_at_version_ = false;
  bool must_add_row_offset_ = false;
  bool has_wildcard_ = false;
};

}  // namespace torvo::sql
