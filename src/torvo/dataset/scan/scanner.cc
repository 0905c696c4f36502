#include "torvo/dataset/scan/scanner.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_set>

#include "platform/arrow/compute/concat.h"
#include "platform/query/exec/sort.h"
#include "torvo/core/field_path.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/fragment_reader.h"
#include "torvo/dataset/index_lookup/utils.h"
#include "torvo/dataset/scan/filter_template.h"
#include "torvo/dataset/scan/fts_search.h"
#include "torvo/dataset/scan/plan_projection.h"
#include "torvo/dataset/scan/projection.h"
#include "torvo/dataset/scan/pushdown_plan.h"
#include "torvo/dataset/scan/row_selection.h"
#include "torvo/dataset/scan/scalar_index_exec.h"
#include "torvo/dataset/scan/scan_indexes.h"
#include "torvo/dataset/scan/scan_request.h"
#include "torvo/dataset/scan/scanner_parts.h"
#include "torvo/dataset/scan/vector_search.h"
#include "torvo/dataset/take/json_read.h"
#include "torvo/dataset/take/plan_rules.h"
#include "torvo/dataset/take/take_exec.h"
#include "torvo/dataset/take/take_rows.h"
#include "torvo/sql/exec_nodes.h"
#include "torvo/sql/planner.h"
#include "torvo/sql/projection_plan.h"
#include "torvo/sql/query_error.h"
#include "torvo/sql/session.h"

namespace torvo::scan {

namespace qe = query::exec;

// Scalar indexes serve a scan only over fragments that record their row counts.
bool fragments_know_their_rows(const Dataset& dataset, const ScanRequest& request) {
  const auto& fragments = request.fragments ? *request.fragments : *dataset.manifest().fragments;
  return std::all_of(fragments.begin(), fragments.end(),
                     [](const table::Fragment& f) { return f.physical_rows.has_value(); });
}

// The caller's indexes, else those of the version's manifest (its index list shared).
Result<std::optional<dsindex::SharedScanIndexes>> indexes_of_scan(
    const std::shared_ptr<const Dataset>& dataset, const ScanRequest& request) {
  if (request.indexes) {
    return std::optional<dsindex::SharedScanIndexes>(dsindex::SharedScanIndexes{
        request.indexes->lookup, request.indexes->loader,
        std::make_shared<const std::vector<table::IndexMetadata>>(request.indexes->indices)});
  }
  return dsindex::shared_scan_indexes(dataset);
}

// The read's range of matching rows for the request's limit and offset. A window counted over
// matching rows is not clamped by the version's row count: how many rows match is known only
// once read, and the read stops at its last row whatever the range's end.
RowRange range_after_filter(const ScanRequest& request) {
  uint64_t start = request.offset.value_or(0);
  uint64_t end =
      request.limit ? start + std::min(*request.limit, std::numeric_limits<uint64_t>::max() - start)
                    : std::numeric_limits<uint64_t>::max();
  return RowRange{start, end};
}

namespace {

// The plan with its batches cut to the batch size when the request asks for it.
qe::ExecutionPlanRef with_strict_batch_size(qe::ExecutionPlanRef plan, const ScanRequest& request,
                                            const io::ObjectStore& store) {
  if (!request.strict_batch_size) return plan;
  // The environment's batch size comes before the request's here; 0 rows, or more than a batch
  // can count, is no batch size, as for the reads below.
  uint64_t size = sql::read_unsigned_env("TORVO_DEFAULT_BATCH_SIZE", 0);
  if (size == 0 || size > std::numeric_limits<uint32_t>::max()) {
    size = request.batch_size.value_or(default_batch_size(store));
  }
  return std::make_shared<sql::StrictBatchSizeExec>(std::move(plan), size);
}

// The request with the name "*" among its columns put as every column of the table.
Result<ScanRequest> with_star_expanded(const std::shared_ptr<const Dataset>& dataset,
                                       const ScanRequest& request) {
  ScanRequest expanded = request;
  expanded.columns.clear();
  for (const auto& name : request.columns) {
    if (name != "*") {
      expanded.columns.push_back(name);
      continue;
    }
    for (const auto& f : dataset->manifest().schema.fields) {
      if (std::find(request.columns.begin(), request.columns.end(), f.name) !=
              request.columns.end() ||
          std::find(expanded.columns.begin(), expanded.columns.end(), f.name) !=
              expanded.columns.end()) {
        return fail(TorvoError::invalid_input(fmt::format("Duplicate column name: {}", f.name)));
      }
      expanded.columns.push_back(f.name);
    }
  }
  return expanded;
}

// Each output column is found by its name, so two of one name would leave one of them out of
// every lookup; the same name given twice is refused as a repeat through a path or an
// expression is.
Result<void> check_distinct_columns(const std::vector<std::string>& columns) {
  std::unordered_set<std::string_view> seen;
  for (const auto& name : columns) {
    if (!seen.insert(name).second) {
      return fail(TorvoError::invalid_input(fmt::format("Duplicate column name: {}", name)));
    }
  }
  return {};
}

// The checks of the request's settings, in the order their refusals come.
Result<void> check_scan_settings(const std::shared_ptr<const Dataset>& dataset,
                                 const ScanRequest& request) {
  // Checked before the other settings; projected expressions are checked once planned.
  if (request.include_deleted_rows && !request.expressions && !request.with_row_id &&
      std::find(request.columns.begin(), request.columns.end(), kRowIdColumn) ==
          request.columns.end()) {
    return fail(TorvoError::invalid_input("include_deleted_rows is set but with_row_id is false"));
  }
  if (request.include_deleted_rows && request.expressions && !request.with_row_id) {
    // Whether the expressions name the row id is known once they are planned.
    TRY_ASSIGN(auto planned, expression_projection(dataset, *request.expressions));
    if (!planned.physical_projection.with_row_id) {
      return fail(
          TorvoError::invalid_input("include_deleted_rows is set but with_row_id is false"));
    }
  }
  if (request.limit && *request.limit > kMaxCount) {
    return fail(TorvoError::invalid_input("Limit must be non-negative"));
  }
  if (request.offset && *request.offset > kMaxCount) {
    return fail(TorvoError::invalid_input("Offset must be non-negative"));
  }
  if (request.aggregate && (request.limit || request.offset)) {
    return fail(TorvoError::invalid_input(
        "Cannot use limit/offset with aggregate. Apply limit to the result instead."));
  }
  if (request.aggregate && !request.ordering.empty()) {
    return fail(TorvoError::invalid_input(
        "Cannot use order_by with aggregate. Apply ordering to the result instead."));
  }
  // Refused where the filter is turned into an expression: after the checks of the settings.
  // No Substrait decoder is built: the system has no Substrait library (none is packaged for
  // the build's platform), and decoding the plan format's protobuf messages would be a reader of
  // a whole second expression language for a form no caller of this library produces.
  if (request.substrait_filter) {
    return fail(TorvoError::not_supported("Substrait filter is not supported in this build"));
  }
  TRY(check_aggregate_output(request));
  TRY(check_query_filter(*dataset, request));
  return {};
}

// A nearest-neighbour or full-text search.
Result<qe::ExecutionPlanRef> plan_search_scan(std::shared_ptr<const Dataset> dataset,
                                              const ScanRequest& request) {
  if (request.nearest && request.full_text_query) {
    // The filter is planned before the source is chosen: its errors come first.
    TRY(search_filter(*dataset, request));
    return fail(TorvoError::invalid_input("Cannot have both nearest and full text search"));
  }
  // A search's batches are cut to the batch size like a plain scan's.
  auto store = dataset->store();
  TRY_ASSIGN(auto searched, request.nearest ? plan_nearest_scan(std::move(dataset), request)
                                            : plan_full_text_scan(std::move(dataset), request));
  return with_strict_batch_size(std::move(searched), request, *store);
}

// The columns the read gives: what the aggregate, the output expressions or the output columns
// read, with the row columns the flags ask for.
Result<void> choose_read_columns(const std::shared_ptr<const Dataset>& dataset,
                                 const ScanRequest& request, FilteredReadOptions& options,
                                 std::optional<sql::ProjectionPlan>& projection_plan,
                                 bool& dynamic_only) {
  if (request.aggregate) {
    // Only what the aggregate reads, by top-level column (as the sort columns below); a count
    // of rows reads the row addresses alone.
    for (const auto& path :
         sql::columns_in_exprs(request.aggregate->group_by, request.aggregate->aggregates)) {
      auto path_parts = parse_field_path(path);
      std::string top = path_parts && !path_parts->empty() ? path_parts->front() : path;
      if (std::find(options.columns.begin(), options.columns.end(), top) == options.columns.end()) {
        options.columns.push_back(top);
      }
    }
    if (options.columns.empty()) options.columns.emplace_back(kRowAddrColumn);
  } else if (request.expressions) {
    TRY_ASSIGN(projection_plan, expression_projection(dataset, *request.expressions));
    if (request.with_row_id) projection_plan->with_row_id();
    if (request.with_row_address) projection_plan->with_row_addr();
    projection_plan->physical_projection.blob_handling = request.blob_handling;
    const auto& physical = projection_plan->physical_projection;
    if (!projection_plan->output_columns.empty() && physical.field_ids.empty() &&
        !physical.with_row_id && !physical.with_row_addr &&
        !physical.with_row_last_updated_at_version && !physical.with_row_created_at_version) {
      // Computed values alone give a scan nothing to read rows by. Reported once the filter is
      // planned: a filter that does not plan is the first error of the request.
      dynamic_only = true;
    }
    options.columns = read_columns(*projection_plan, dataset->manifest().schema);
    if (options.columns.empty()) {
      // No output column at all: read the row addresses for the row count.
      options.columns.emplace_back(kRowAddrColumn);
    }
  } else if (request.columns.empty()) {
    // No separate project call sets what a scan gives: the request says it, and a request that
    // names no column has always meant every column of the table. A scan of no data column at
    // all sets `expressions` to an empty list instead.
    for (const auto& f : dataset->manifest().schema.fields) options.columns.push_back(f.name);
  } else {
    options.columns = request.columns;
  }
  if (!request.expressions) append_row_columns(options.columns, request);
  if (request.include_deleted_rows && std::find(options.columns.begin(), options.columns.end(),
                                                kRowIdColumn) == options.columns.end()) {
    return fail(TorvoError::invalid_input("include_deleted_rows is set but with_row_id is false"));
  }
  return {};
}

// The request's filter, as text, shape or expression, planned against the version.
Result<void> plan_read_filter(
    const std::shared_ptr<const Dataset>& dataset, const ScanRequest& request,
    const std::optional<std::vector<sql::ColumnComparison>>& clauses,
    FilteredReadOptions& options) {
  if (request.filter || request.filter_expr || clauses) {
    TRY_ASSIGN(auto schemas, filter_schemas(*dataset));
    if (request.filter) {
      TRY_ASSIGN(options.full_filter,
                 planned_filter(*schemas, *request.filter, &options.bound_filter));
    }
    if (clauses) {
      TRY_ASSIGN(options.full_filter,
                 planned_filter(*schemas, *request.shaped_filter, *clauses, &options.bound_filter));
    }
    if (request.filter_expr) {
      TRY_ASSIGN(auto expr, check_filter_expression(*request.filter_expr, schemas->arrow));
      options.full_filter = options.full_filter ? query::and_(*options.full_filter, expr) : expr;
    }
  }
  return {};
}

// The refusal of a projection of computed values alone.
Result<qe::ExecutionPlanRef> refuse_dynamic_only(
    const std::optional<sql::ProjectionPlan>& projection_plan) {
  TRY_ASSIGN(auto exprs, projection_plan->to_physical_exprs(arrow::Schema()));
  std::string listed;
  for (const auto& [expr, name] : exprs) {
    if (!listed.empty()) listed += ", ";
    listed += fmt::format("({}, \"{}\")", expr->to_string(), name);
  }
  return fail(TorvoError::not_supported(
      "Scans must request at least one column.  Received only dynamic expressions: [" + listed +
      "]"));
}

// Adds the sort columns to the read; the output columns before them (none when unsorted).
Result<std::vector<std::string>> add_sort_columns(const std::shared_ptr<const Dataset>& dataset,
                                                  const ScanRequest& request,
                                                  FilteredReadOptions& options) {
  // Sort columns the output does not show are read too, and projected away at the end. The
  // read is widened by top-level columns (a sort on s.a reads all of s): the read's columns are
  // a list of top-level names, which the read's layout and the kept scans key on, so a child
  // alone cannot be added to it. The columns a filtered read would leave until after its filter
  // are taken after the sort instead (sorted_read_without_late).
  const std::vector<std::string> output =
      request.ordering.empty() ? std::vector<std::string>() : options.columns;
  TRY_ASSIGN(auto sort_tops, ordering_columns(request.ordering, dataset->manifest().schema));
  for (auto& top : sort_tops) {
    if (std::find(options.columns.begin(), options.columns.end(), top) == options.columns.end()) {
      options.columns.push_back(std::move(top));
    }
  }
  return output;
}

// The request's limit and offset as the read's row window.
Result<void> set_row_window(const std::shared_ptr<const Dataset>& dataset,
                            const ScanRequest& request, bool sorted, bool limit_after_read,
                            FilteredReadOptions& options) {
  // A limit of 0 gives no rows on every path, sorted or not, filtered or not, not every matching
  // row where a filter or an ordering is given: a limit is a bound on the answer, and one that
  // lifted itself when a filter was added would hand a caller asking for no rows (to see the
  // schema, or a page of size 0) the whole table. Searches bound a limit of 0 the same way.
  if (!sorted && !limit_after_read && (request.limit || request.offset)) {
    // Without a filter, row positions are known before reading; with one, the window counts
    // matching rows. That window is the read's own, not a limit node above it: the read then
    // starts no fragment past the one that fills it, where a node above would leave the read's
    // read-ahead running on fragments whose rows it drops (the plan shows range_after instead).
    if (options.full_filter) {
      options.scan_range_after_filter = range_after_filter(request);
    } else {
      // Row positions over the version's live rows (all its fragments, whichever the request
      // reads), so the range never passes them: offset 200 of 100 rows is [100, 100).
      RowRange range = range_after_filter(request);
      TRY_ASSIGN(const uint64_t live, dataset->count_rows());
      range = RowRange{std::min(range.start, live), std::min(range.end, live)};
      TRY_ASSIGN(options, with_scan_range_before_filter(std::move(options), range));
    }
  }
  return {};
}

// The index answer the read takes: a selection the filter names, or the scalar index search of
// the part of the filter the indexes answer; null when none.
Result<qe::ExecutionPlanRef> plan_index_input(const std::shared_ptr<const Dataset>& dataset,
                                              const ScanRequest& request,
                                              FilteredReadOptions& options,
                                              std::optional<FilteredReadOptions>& kept_read,
                                              std::optional<IndexSearchTemplate>& kept_search) {
  // A filter that names its rows becomes an exact index answer for the read. The read keeps the
  // whole filter and applies it to the rows it reads, rather than only what remains beside the
  // selection in a filter node above: the selected rows are few, so checking the selection
  // again costs a comparison a row and gives the same rows, and the plan stays one read node,
  // as every other filtered read is.
  qe::ExecutionPlanRef index_input;
  // A read of deleted rows asks no index and takes no selection: an index knows only the rows
  // live when it was built and its answers leave out the deleted ones, and a selection by row
  // ids would find deleted rows by the ids they no longer show (their _rowid is null). The
  // filter is applied to every row read instead, as it shows them.
  if (options.full_filter && !request.include_deleted_rows) {
    if (auto selection = row_selection_of_filter(*options.full_filter)) {
      TRY_ASSIGN(auto addresses, row_selection_addresses(*dataset, *selection));
      TRY_ASSIGN(index_input, row_selection_index_input(*dataset, addresses));
      if (selection->remaining) options.refine_filter = selection->remaining;
      kept_read.reset();
    } else if (request.use_scalar_index && fragments_know_their_rows(*dataset, request)) {
      // Tables of legacy data files take this road too: the filtered read applies an index
      // answer to files of every version and reads the fragments no index covers itself.
      // The fragments' row counts are checked before the version's index list is loaded, and
      // the list only when an index may be used: a scan that can use none gives the same rows
      // without it, and would otherwise fail on an index list it has no use for.
      TRY_ASSIGN(auto indexes, indexes_of_scan(dataset, request));
      if (indexes) {
        TRY_ASSIGN(auto split,
                   index::plan_index_filter(*options.full_filter, *indexes->lookup, true));
        if (split.index_expr) {
          if (kept_read && !split.residual_filter &&
              split.full_filter.get() == options.full_filter->get()) {
            kept_search = IndexSearchTemplate::make(*options.full_filter, split.index_expr,
                                                    options.bound_filter->values);
          }
          index_input = std::make_shared<ScalarIndexExec>(
              dataset, split.index_expr, indexes->loader, indexes->indices, kFewRows);
          options = with_filter_plan(std::move(options), split);
        }
      }
    }
  }
  return index_input;
}

// The plan of a request that can be kept: its read, kept with the version for the next request
// of its shape.
Result<qe::ExecutionPlanRef> plan_kept_read(const std::shared_ptr<const Dataset>& dataset,
                                            const ScanRequest& request,
                                            const std::shared_ptr<const FilteredReadExec>& read,
                                            const std::shared_ptr<const BoundFilter>& bound,
                                            std::optional<FilteredReadOptions>& kept_read,
                                            std::optional<IndexSearchTemplate>& kept_search) {
  TRY_ASSIGN(auto optimized, take::optimize_scan_plan(read));
  if (optimized == read) {
    TRY_ASSIGN(auto schemas, filter_schemas(*dataset));
    if (!schemas->scans.find(request, bound->from.get())) {
      auto scan = std::make_shared<KeptScan>();
      scan->filter = bound->from;
      scan->columns = request.columns;
      scan->with_row_id = request.with_row_id;
      scan->with_row_address = request.with_row_address;
      scan->limited = request.limit.has_value();
      scan->offset = request.offset.has_value();
      scan->batch_size = request.batch_size;
      scan->fragment_readahead = request.fragment_readahead;
      scan->io_buffer_size = request.io_buffer_size;
      scan->early_read = request.early_read;
      scan->late_field_ids = request.late_field_ids;
      scan->fragments = request.fragments;
      scan->use_scalar_index = request.use_scalar_index;
      scan->allow_pushdown_scan = request.allow_pushdown_scan;
      scan->read = std::move(*kept_read);
      scan->search = std::move(kept_search);
      if (!read->options().refine_filter) {
        scan->scheme = dataset->store()->scheme;
        scan->layout = read->setup();
      }
      schemas->scans.insert(std::move(scan));
    }
  }
  return optimized;
}

// A sorted read without the columns its early-read policy leaves until after its filter, and
// those columns, which a take then reads for the rows the sort and its limit keep; nullopt when
// the read leaves none. The policy decides as for an unsorted read: only a filtered read leaves
// columns late (without a filter every row is read, so every column is read with it), and by
// default none. A column stays in the read when the sort reads it, and so does a blob column: the
// take would give its bytes where the read gives its description. Deleted rows stay in the read
// too, as a take by the address of a deleted row fails.
struct LateAfterSort {
  qe::ExecutionPlanRef read;
  std::vector<Field> late;
};
Result<std::optional<LateAfterSort>> sorted_read_without_late(
    const std::shared_ptr<const Dataset>& dataset, const ScanRequest& request,
    const qe::ExecutionPlanRef& plan) {
  const auto* read = plan->as<FilteredReadExec>();
  if (read == nullptr || read->options().with_deleted_rows) return std::nullopt;
  const Schema& schema = dataset->manifest().schema;
  TRY_ASSIGN(const auto sort_tops, ordering_columns(request.ordering, schema));
  LateAfterSort out;
  for (const auto& name : read->late_columns()) {
    if (std::find(sort_tops.begin(), sort_tops.end(), name) != sort_tops.end()) continue;
    auto field = std::find_if(schema.fields.begin(), schema.fields.end(),
                              [&](const Field& f) { return f.name == name; });
    if (field == schema.fields.end() || field->is_blob()) continue;
    out.late.push_back(*field);
  }
  if (out.late.empty()) return std::nullopt;
  FilteredReadOptions options = read->options();
  std::erase_if(options.columns, [&](const std::string& name) {
    return std::any_of(out.late.begin(), out.late.end(),
                       [&](const Field& f) { return f.name == name; });
  });
  if (std::find(options.columns.begin(), options.columns.end(), kRowAddrColumn) ==
      options.columns.end()) {
    options.columns.emplace_back(kRowAddrColumn);
  }
  auto children = read->children();
  TRY_ASSIGN(out.read, FilteredReadExec::try_new(dataset, std::move(options),
                                                 children.empty() ? nullptr : children.front()));
  return out;
}

// What goes above the read: the limit of a read of deleted rows, the aggregate, the sort and
// its limit, the take of the columns left until after the sort, the output expressions and the
// batch size.
Result<qe::ExecutionPlanRef> plan_above_read(
    const std::shared_ptr<const Dataset>& dataset, const ScanRequest& request,
    qe::ExecutionPlanRef plan, bool sorted, bool limit_after_read,
    const std::vector<std::string>& output,
    const std::optional<sql::ProjectionPlan>& projection_plan) {
  if (limit_after_read) {
    std::optional<int64_t> fetch;
    if (request.limit) fetch = static_cast<int64_t>(*request.limit);
    plan = std::make_shared<qe::GlobalLimitExec>(
        plan, static_cast<int64_t>(request.offset.value_or(0)), fetch);
  }
  if (request.aggregate) {
    TRY_ASSIGN(auto aggregated, plan_aggregate(*request.aggregate, std::move(plan)));
    return take::optimize_scan_plan(std::move(aggregated));
  }
  if (sorted) {
    TRY_ASSIGN(auto late, sorted_read_without_late(dataset, request, plan));
    if (late) plan = late->read;
    TRY_ASSIGN(auto keys, sort_exprs_from_ordering(request.ordering, *dataset, *plan));
    auto sort = qe::SortExec::make(std::move(keys), plan);
    if (!sort) return fail(sql::from_query_error(sort.error()));
    plan = *sort;
    if (request.limit || request.offset) {
      std::optional<int64_t> fetch;
      if (request.limit) fetch = static_cast<int64_t>(*request.limit);
      plan = std::make_shared<qe::GlobalLimitExec>(
          plan, static_cast<int64_t>(request.offset.value_or(0)), fetch);
    }
    if (late) {
      // The take reads from batches of the batch size, not from the limit's slices of them.
      TRY_ASSIGN(auto take, from_query(take::TakeExec::try_new(
                                dataset, gathered(dataset, request, plan),
                                Projection(take::dataset_projection_base(dataset))
                                    .union_fields(late->late))));
      if (take) plan = *take;
    }
    // The take puts the columns it reads after the read's, so the output is put back in order.
    if (!projection_plan && (late || plan->schema()->fields().size() != output.size())) {
      std::vector<arrow::Field> wanted;
      for (const auto& name : output) {
        auto index = plan->schema()->index_of(name);
        if (!index) {
          return fail(TorvoError::internal("sorted scan lost its output column " + name));
        }
        wanted.push_back(plan->schema()->fields()[*index]);
      }
      auto projection = project_plan(plan, arrow::Schema(std::move(wanted)));
      if (!projection) return fail(sql::from_query_error(projection.error()));
      plan = *projection;
    }
  }
  if (projection_plan) {
    TRY_ASSIGN(plan, project_expressions(*projection_plan, request, std::move(plan), {}));
  }
  plan = with_strict_batch_size(std::move(plan), request, *dataset->store());
  return take::optimize_scan_plan(std::move(plan));
}

}  // namespace

// A read of current data files keeps the table's order whatever `ordered` says, and bounds its
// read-ahead by bytes and fragments (`io_buffer_size`, `fragment_readahead`) rather than by
// `batch_readahead`: its fragments are cut into segments read side by side and handed on in
// order, so giving the order up would save no waiting.
Result<qe::ExecutionPlanRef> plan_scan(std::shared_ptr<const Dataset> dataset,
                                       const ScanRequest& request) {
  if (request.shaped_filter && request.filter) {
    return fail(TorvoError::invalid_input("a scan's filter is given both as text and as a shape"));
  }
  // The name "*" stands for every column of the table, in the table's order, where it is named.
  if (std::find(request.columns.begin(), request.columns.end(), "*") != request.columns.end()) {
    TRY_ASSIGN(auto expanded, with_star_expanded(dataset, request));
    return plan_scan(std::move(dataset), expanded);
  }
  if (!request.expressions) TRY(check_distinct_columns(request.columns));
  // A column named by a field path below a top-level column (a nested field, a quoted
  // component) is the value of that path, named for it: the columns become output expressions
  // of their paths. A full-text search, which takes output columns by name alone, projects such
  // a column from its top-level one at its end instead.
  const Schema& schema = dataset->manifest().schema;
  if (!request.expressions && !request.aggregate && !request.full_text_query &&
      std::any_of(request.columns.begin(), request.columns.end(),
                  [&](const std::string& name) { return is_field_path_column(schema, name); })) {
    ScanRequest by_paths = request;
    by_paths.expressions = projection_of_names(request.columns);
    by_paths.columns.clear();
    return plan_scan(std::move(dataset), by_paths);
  }
  if (request.blob_handling.kind != BlobReadMode::Kind::kBlobsDescriptions) {
    return plan_blob_forms(std::move(dataset), request);
  }
  const bool keep = keepable(request);
  if (keep) {
    if (auto kept = plan_from_kept_scan(dataset, request)) return std::move(*kept);
  }
  // A kept request's shape of plain comparisons is planned as it is; any other shape as its text.
  std::optional<std::vector<sql::ColumnComparison>> clauses;
  if (request.shaped_filter && keep) clauses = plain_comparisons(*request.shaped_filter);
  if (request.shaped_filter && !clauses) {
    auto text = filter_text(*request.shaped_filter);
    if (!text) {
      return fail(TorvoError::invalid_input(
          "the literals of a filter's shape do not match its markers in number and kind"));
    }
    ScanRequest written = request;
    written.filter = std::move(*text);
    written.shaped_filter.reset();
    return plan_scan(std::move(dataset), written);
  }
  TRY(check_scan_settings(dataset, request));
  if (request.nearest || request.full_text_query) {
    return plan_search_scan(std::move(dataset), request);
  }
  FilteredReadOptions options;
  std::optional<sql::ProjectionPlan> projection_plan;
  bool dynamic_only = false;
  TRY(choose_read_columns(dataset, request, options, projection_plan, dynamic_only));
  TRY(plan_read_filter(dataset, request, clauses, options));
  if (dynamic_only) return refuse_dynamic_only(projection_plan);
  TRY_ASSIGN(const std::vector<std::string> output, add_sort_columns(dataset, request, options));
  options.early_read = request.early_read;
  options.late_field_ids = request.late_field_ids;
  options.fragments = request.fragments;
  options.fragment_readahead = request.fragment_readahead;
  options.io_buffer_size_bytes = request.io_buffer_size;
  options.batch_size = request.batch_size;
  // A request of a shape that can be kept, its filter put together from a template: what the
  // read is given but for its filters is kept for the next request of the shape.
  std::optional<FilteredReadOptions> kept_read;
  if (keep && options.bound_filter && options.full_filter &&
      options.full_filter->get() == options.bound_filter->expr.get()) {
    kept_read = options;
    kept_read->full_filter.reset();
    kept_read->bound_filter.reset();
  }
  std::optional<IndexSearchTemplate> kept_search;
  const bool sorted = !request.ordering.empty();
  // A filtered read that shows deleted rows has no row window of its own: its limit and offset
  // are applied to what it returns. So are those of a table of legacy data files that shows
  // them: such files have a read of their own that takes the window over the rows it shows,
  // which the filtered read stands in for.
  TRY_ASSIGN(const bool legacy_files, uses_legacy_format(dataset->manifest().data_format.version));
  const bool limit_after_read = !sorted && (request.limit || request.offset) &&
                                (options.full_filter || legacy_files) &&
                                request.include_deleted_rows;
  TRY(set_row_window(dataset, request, sorted, limit_after_read, options));
  if (request.include_deleted_rows) {
    TRY_ASSIGN(options, with_deleted_rows(std::move(options)));
  }
  TRY_ASSIGN(qe::ExecutionPlanRef index_input,
             plan_index_input(dataset, request, options, kept_read, kept_search));
  // Tables in legacy data files take the filtered read as well unless the pushdown read fits: it
  // reads their files by row ranges and applies deletions, index answers and deleted rows as it
  // does for current files, so they need no read of their own.
  auto pushdown = plan_pushdown_read(dataset, request, options, index_input != nullptr);
  if (!pushdown) return fail(std::move(pushdown).error());
  qe::ExecutionPlanRef plan;
  if (*pushdown) {
    plan = **pushdown;
  } else {
    const std::shared_ptr<const BoundFilter> bound = options.bound_filter;
    TRY_ASSIGN(auto read, FilteredReadExec::try_new(dataset, std::move(options), index_input));
    // Nothing else goes above the read of such a request.
    if (kept_read) return plan_kept_read(dataset, request, read, bound, kept_read, kept_search);
    plan = read;
  }
  return plan_above_read(dataset, request, std::move(plan), sorted, limit_after_read, output,
                         projection_plan);
}

Result<qe::SendableRecordBatchStream> stored_scan_stream(std::shared_ptr<const Dataset> dataset,
                                                         const ScanRequest& request) {
  TRY_ASSIGN(auto plan, plan_scan(std::move(dataset), request));
  return sql::execute_plan(std::move(plan), sql::PlanExecutionOptions{});
}

Result<qe::SendableRecordBatchStream> scan_stream(std::shared_ptr<const Dataset> dataset,
                                                  const ScanRequest& request) {
  TRY_ASSIGN(auto stored, stored_scan_stream(std::move(dataset), request));
  return take::json_stream_converter(std::move(stored));
}

// A count takes a filter alone, not a whole request: no caller counts a scan with a limit, an
// offset or an ordering, so the refusal of those together with a count has nothing to refuse.
Result<uint64_t> count_rows(std::shared_ptr<const Dataset> dataset,
                            const std::optional<std::string>& filter) {
  if (!filter) return dataset->count_rows();
  // Counted by the plan's own COUNT over the filtered scan, not by scanning row ids and counting
  // the rows here: the same rows pass the filter and deleted rows are skipped either way, and the
  // aggregate reads the filter's columns and the row addresses alone instead of collecting a row
  // id for every matching row. COUNT without an argument counts rows as COUNT(1) does. An
  // aggregate without grouping yields exactly one row, so the stream is collected whole (one
  // batch of one row); anything else is the plan's fault, and said so.
  ScanRequest req;
  req.filter = filter;
  req.aggregate =
      ScanAggregate{{}, {query::make(query::AggregateFunction{query::AggregateKind::kCount, {}})}};
  TRY_ASSIGN(auto batch, scan_all(std::move(dataset), req));
  if (batch.num_rows() != 1 || batch.num_columns() != 1) {
    return fail(TorvoError::internal("a row count gave no single value"));
  }
  const auto& column = *batch.column(0);
  switch (column.type().id()) {
    case arrow::TypeId::kInt64:
      return static_cast<uint64_t>(column.as<arrow::Int64Array>().value(0));
    case arrow::TypeId::kUInt64:  // a count is never negative, whichever integer carries it
      return column.as<arrow::UInt64Array>().value(0);
    default:
      return fail(TorvoError::invalid_input("Count plan did not return an Int64Array"));
  }
}

Result<arrow::RecordBatch> scan_all(std::shared_ptr<const Dataset> dataset,
                                    const ScanRequest& request) {
  TRY_ASSIGN(auto stream, scan_stream(std::move(dataset), request));
  auto batches = qe::collect_stream(*stream);
  if (!batches) return fail(sql::from_query_error(batches.error()));
  if (batches->empty()) return arrow::RecordBatch::make_empty(stream->schema());
  TRY_ASSIGN(auto joined, arrow::compute::concat_batches(stream->schema(), *batches));
  return joined;
}

}  // namespace torvo::scan

namespace torvo {

// Declared with FileFragment (fragment_reader.h): counting the rows that pass a filter is a scan.
Result<uint64_t> FileFragment::count_rows(const std::optional<std::string>& filter) const {
  if (!filter) return count_physical_minus_deleted();
  // The rows of a scan of this fragment with row ids, as a count with no data column but the row
  // ids would give: it reads the filter's columns and the row ids, and fails where loading the
  // fragment's row ids fails. The table's aggregate count (scan::count_rows) would read row
  // addresses alone instead, so it is not used here; the ids cost 8 bytes a matching row until
  // the count returns.
  scan::ScanRequest request;
  request.columns = {std::string(kRowIdColumn)};
  request.with_row_id = true;
  request.filter = filter;
  request.fragments = std::vector<table::Fragment>{fragment_};
  TRY_ASSIGN(auto rows, scan::scan_all(dataset_, request));
  return static_cast<uint64_t>(rows.num_rows());
}

}  // namespace torvo
