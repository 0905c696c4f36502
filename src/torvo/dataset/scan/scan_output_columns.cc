#include "torvo/dataset/scan/scanner.h"

#include <fmt/format.h>

#include <algorithm>

#include "torvo/core/system_columns.h"
#include "torvo/dataset/scan/scanner_parts.h"
#include "torvo/sql/projection_plan.h"
#include "torvo/sql/query_error.h"

namespace torvo::scan {

namespace qe = query::exec;

namespace {

// The table's schema as the base of expression projections.
class TableBase final : public ProjectionBase {
 public:
  explicit TableBase(std::shared_ptr<const Dataset> dataset) : dataset_(std::move(dataset)) {}
  std::string debug_string() const override { return dataset_->uri(); }
  const Schema& schema() const override { return dataset_->manifest().schema; }

 private:
  std::shared_ptr<const Dataset> dataset_;
};

bool selects(const Field& field, const std::unordered_set<int32_t>& ids) {
  if (ids.contains(field.id)) return true;
  for (const auto& child : field.children) {
    if (selects(child, ids)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> read_columns(const sql::ProjectionPlan& plan, const Schema& schema) {
  std::vector<std::string> out;
  for (const auto& f : schema.fields) {
    if (selects(f, plan.physical_projection.field_ids)) out.push_back(f.name);
  }
  if (plan.physical_projection.with_row_id) out.emplace_back(kRowIdColumn);
  if (plan.physical_projection.with_row_addr) out.emplace_back(kRowAddrColumn);
  if (plan.must_add_row_offset) out.emplace_back(kRowOffsetColumn);
  if (plan.physical_projection.with_row_last_updated_at_version) {
    out.emplace_back(kRowLastUpdatedAtVersionColumn);
  }
  if (plan.physical_projection.with_row_created_at_version) {
    out.emplace_back(kRowCreatedAtVersionColumn);
  }
  return out;
}

// The flags ask for the row columns as the last of the output, in the older style of request:
// one the columns name too is moved there rather than left where named, so that a request gives
// the same output whether its columns come as names or as expressions (project_expressions).
void append_row_columns(std::vector<std::string>& columns, const ScanRequest& request) {
  for (auto [wanted, name] : {std::pair{request.with_row_id, kRowIdColumn},
                              std::pair{request.with_row_address, kRowAddrColumn}}) {
    if (!wanted) continue;
    std::erase(columns, std::string(name));
    columns.emplace_back(name);
  }
}

Result<sql::ProjectionPlan> expression_projection(
    std::shared_ptr<const Dataset> dataset,
    const std::vector<std::pair<std::string, std::string>>& expressions) {
  return sql::ProjectionPlan::from_expressions(std::make_shared<TableBase>(std::move(dataset)),
                                               expressions);
}

Result<qe::ExecutionPlanRef> project_expressions(const sql::ProjectionPlan& projection,
                                                 const ScanRequest& request,
                                                 qe::ExecutionPlanRef input,
                                                 std::string_view score_column) {
  TRY_ASSIGN(auto exprs, projection.to_physical_exprs(*input->schema()));
  if (!score_column.empty() && std::none_of(exprs.begin(), exprs.end(), [&](const auto& pair) {
        return pair.second == score_column;
      })) {
    auto score = qe::col(std::string(score_column), *input->schema());
    if (!score) return fail(sql::from_query_error(score.error()));
    exprs.emplace_back(std::move(*score), std::string(score_column));
  }
  // A column the flags ask for comes last, after the score column, _rowid before _rowaddr; one
  // the expressions name is moved there too, as for a request by names (append_row_columns).
  auto move_output_last = [&](std::string_view name, std::string_view flag) -> Result<void> {
    auto it = std::find_if(exprs.begin(), exprs.end(),
                           [&](const auto& pair) { return pair.second == name; });
    if (it == exprs.end()) {
      return fail(TorvoError::internal(
          fmt::format("user specified {} but the {} column was not in the output", flag, name)));
    }
    std::rotate(it, it + 1, exprs.end());
    return {};
  };
  if (request.with_row_id) TRY(move_output_last(kRowIdColumn, "with_row_id"));
  if (request.with_row_address) TRY(move_output_last(kRowAddrColumn, "with_row_address"));
  auto node = qe::ProjectionExec::make(std::move(exprs), std::move(input));
  if (!node) return fail(sql::from_query_error(node.error()));
  return qe::ExecutionPlanRef(*node);
}

}  // namespace torvo::scan
