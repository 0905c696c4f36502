#include "torvo/dataset/scan/pushdown_plan.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/query/exec/basic_nodes.h"
#include "torvo/core/cpu_pool.h"
#include "torvo/core/field_path.h"
#include "torvo/core/schema_projection.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/index_lookup/utils.h"
#include "torvo/dataset/scan/fragment_scan.h"
#include "torvo/dataset/scan/plan_projection.h"
#include "torvo/dataset/scan/pushdown_scan.h"
#include "torvo/sql/planner.h"
#include "torvo/sql/query_error.h"

namespace torvo::scan {

Result<std::optional<query::exec::ExecutionPlanRef>> plan_pushdown_read(
    const std::shared_ptr<const Dataset>& dataset, const ScanRequest& request,
    const FilteredReadOptions& options, bool has_index_input) {
  using Plan = std::optional<query::exec::ExecutionPlanRef>;
  const auto& manifest = dataset->manifest();
  // A version this build does not know is refused, never read as another.
  TRY_ASSIGN(const bool legacy, uses_legacy_format(manifest.data_format.version));
  if (!legacy) return Plan();
  if (!request.allow_pushdown_scan || !options.full_filter || options.refine_filter ||
      has_index_input || request.batch_size || request.include_deleted_rows ||
      request.aggregate || options.scan_range_before_filter ||
      refine_filter_uses_version_columns(options.full_filter)) {
    return Plan();
  }
  // The pushdown read evaluates the filter over the table's columns and the row addresses only:
  // a filter on row ids or row offsets is left to the plain read, which has them for every row.
  for (const auto& column : sql::columns_in_expr(*options.full_filter)) {
    if (column == kRowIdColumn || column == kRowOffsetColumn) return Plan();
  }
  PushdownScanConfig config;
  std::vector<std::string> data_columns;
  for (const auto& name : options.columns) {
    if (name == kRowIdColumn) {
      config.with_row_id = true;
    } else if (name == kRowAddrColumn) {
      config.with_row_address = true;
    } else if (is_system_column(name)) {
      return Plan();  // row offsets and row versions come from the plain read
    } else {
      // A top-level name, which the projection below reads as a path: quoted where it needs it.
      data_columns.push_back(format_field_path(std::span(&name, 1)));
    }
  }
  TRY_ASSIGN(Schema projection, project_by_names(manifest.schema, data_columns));
  if (request.fragment_readahead) {
    config.fragment_readahead = std::max<uint64_t>(1, *request.fragment_readahead);
  }
  if (request.batch_readahead) {
    config.batch_readahead = std::max<size_t>(1, *request.batch_readahead);
  } else {
    TRY_ASSIGN(config.batch_readahead, cpu_thread_count());
  }
  config.ordered_output = request.ordered;
  config.file_reader_options =
      request.reader_options ? request.reader_options : dataset->reader_options();
  table::FragmentList fragments =
      options.fragments ? std::make_shared<const std::vector<table::Fragment>>(*options.fragments)
                        : manifest.fragments;
  TRY_ASSIGN(auto scan, TorvoPushdownScanExec::make(
                            dataset, std::move(fragments),
                            std::make_shared<const Schema>(std::move(projection)),
                            *options.full_filter, config));
  query::exec::ExecutionPlanRef plan = scan;
  // The columns in the order the filtered read gives them.
  std::vector<arrow::Field> wanted;
  for (const auto& name : options.columns) {
    auto index = plan->schema()->index_of(name);
    if (!index) return fail(TorvoError::internal("the pushdown read lost its column " + name));
    wanted.push_back(plan->schema()->fields()[*index]);
  }
  auto projected = project_plan(plan, arrow::Schema(std::move(wanted)));
  if (!projected) return fail(sql::from_query_error(projected.error()));
  plan = *projected;
  if (options.scan_range_after_filter) {
    const auto& r = *options.scan_range_after_filter;
    std::optional<int64_t> fetch;
    if (r.end != std::numeric_limits<uint64_t>::max()) {
      fetch = static_cast<int64_t>(r.end - r.start);
    }
    plan = std::make_shared<query::exec::GlobalLimitExec>(plan, static_cast<int64_t>(r.start),
                                                          fetch);
  }
  return Plan(std::move(plan));
}

}  // namespace torvo::scan
