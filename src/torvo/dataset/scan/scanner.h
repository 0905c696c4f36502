// Scans of one table version: a request (columns, SQL filter, limit, offset, system columns,
// batch sizes) becomes a physical plan of the query engine, and a stream of its rows.
//
//   ScanRequest req;
//   req.columns = {"id", "mz"};
//   req.filter = "mz > 400 AND charge = 2";
//   req.limit = 100;
//   req.early_read = EarlyRead::kFilterColumns;   // read "id" for matching rows only
//   TRY_ASSIGN(auto plan, plan_scan(dataset, req));
//   TRY_ASSIGN(auto stream, scan_stream(dataset, req));
//
// A filter may name the system columns _rowid, _rowaddr and _rowoffset. Without a filter the
// limit and offset select row positions before anything is read; with one, the read stops once
// the limit of matching rows is met.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/query/exec/plan.h"
#include "torvo/core/error.h"
#include "torvo/core/projection.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/scan/filter_template.h"
#include "torvo/dataset/scan/filtered_read.h"
#include "torvo/dataset/scan/plan_nodes.h"
#include "torvo/dataset/scan/vector_query.h"
#include "torvo/index/expression.h"
#include "torvo/index/inverted/query.h"
#include "torvo/sql/projection_plan.h"
#include "torvo/table/records.h"

namespace torvo::scan {

// An aggregate instead of rows: one row per group of `group_by` (one row without it).
struct ScanAggregate {
  std::vector<query::ExprRef> group_by;
  // count / min / max calls, optionally under an alias that names the output column.
  std::vector<query::ExprRef> aggregates;
};

// The scalar indexes a scan may consult: which columns have one and how a filter on them is
// answered, how to open them, and which fragments each covers.
struct ScanIndexes {
  std::shared_ptr<const index::ColumnIndexLookup> lookup;
  std::shared_ptr<index::IndexLoader> loader;
  std::vector<table::IndexMetadata> indices;
};

// A scan is asked for by one plain record, filled before the call, rather than built through a
// stateful scanner: every setting is a field with its default, checks run when the scan is
// planned (where a stateful builder would check each setter), and the same record plans, counts
// and streams.
struct ScanRequest {
  // Output columns in order; empty: every column of the table. System columns may be named.
  std::vector<std::string> columns;
  // Instead of `columns`: output columns computed by SQL expressions, as (name, expression)
  // pairs; the expression "*" stands for every column of the table.
  std::optional<std::vector<std::pair<std::string, std::string>>> expressions;
  std::optional<std::string> filter;  // SQL text
  // Instead of `filter`: the text as its shape and literals (filter_shape), the filter being
  // filter_text(*shaped_filter). A shape planned before against the version takes its literals
  // without text being written or read.
  std::shared_ptr<const FilterShape> shaped_filter;
  // A filter already parsed (the query engine's own), over the columns `filter` may name; ANDed
  // with `filter` when both are given.
  std::optional<query::ExprRef> filter_expr;
  std::optional<std::string> substrait_filter;  // refused
  // Sorts the output (the read then takes no limit or offset: they apply after the sort).
  std::vector<OrderingEntry> ordering;
  // Unsigned, set as fields rather than through a signed setter: a negative count cannot be
  // written, and one past 2^63 - 1 (what a signed count would have been) is refused when the scan
  // is planned with the texts a negative count gets ("Limit must be non-negative").
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
  // The last output columns, _rowid before _rowaddr, also when the output names them: where the
  // two flags put their columns does not depend on whether the column list names them too.
  bool with_row_id = false;
  bool with_row_address = false;
  // Rows that deletion files mark deleted come out too, with a null _rowid; the output must
  // carry _rowid, and no limit or offset goes with it.
  bool include_deleted_rows = false;
  std::optional<uint32_t> batch_size;
  // Every batch holds exactly the batch size (default 8,192) but the last.
  bool strict_batch_size = false;
  std::optional<uint64_t> fragment_readahead;
  // Batches read ahead within one fragment (tables in legacy data files; current ones bound
  // their read-ahead by bytes, `io_buffer_size`); absent: the process's CPU thread count.
  std::optional<size_t> batch_readahead;
  // Rows keep the table's order (when `ordering` does not sort them); false lets a read of
  // legacy data files hand on each fragment's batches as they finish.
  bool ordered = true;
  // How blob columns come out. The default gives blob v2 columns as their descriptions and
  // legacy blob fields as their bytes (a search: as their descriptions). Another mode gives
  // each column taken whole in the form it asks (core/projection.h): a blob v2 column's values
  // in the form of its table field (`data` the bytes read, `uri` an outside reference), legacy
  // blob fields' bytes or descriptions (position and size in the data file; files before 2.0
  // hold none and refuse them). With output expressions, only blob v2 columns taken whole
  // change form; an expression over a changed column, or a legacy blob field to change, is
  // refused.
  BlobReadMode blob_handling;
  // Bytes of decoded rows the read may hold ahead of its consumer (by default 32 MiB per I/O
  // thread of the store).
  std::optional<uint64_t> io_buffer_size;
  // Every requested column is read with the filter unless asked otherwise: the read then needs
  // no second pass for the matching rows, which pays off only for selective filters over wide
  // rows (kByWidth, kFilterColumns).
  EarlyRead early_read = EarlyRead::kAll;
  std::vector<int32_t> late_field_ids;  // EarlyRead::kAllExcept
  std::optional<std::vector<table::Fragment>> fragments;
  // A nearest-neighbour or full-text search (scan/scan_request.h sets them).
  std::optional<Query> nearest;
  std::optional<index::FullTextSearchQuery> full_text_query;
  // A search of the other kind restricting the rows: a full-text query for `nearest`, a vector
  // query for `full_text_query`. With `prefilter` it chooses the rows searched; without, it
  // runs on the search's results (a full-text one must then be a match query).
  std::optional<std::variant<Query, index::FullTextSearchQuery>> query_filter;
  // The filter runs before a nearest-neighbour or full-text search (else on its results).
  bool prefilter = false;
  // A search looks only at rows its index covers.
  bool fast_search = false;
  // A search's _distance or _score is added to an output that does not name it.
  bool score_columns = true;
  // Refused together with a limit, an offset or an ordering.
  std::optional<ScanAggregate> aggregate;
  // The part of the filter these indexes answer selects rows before anything is read.
  std::optional<ScanIndexes> indexes;
  bool use_scalar_index = true;
  // A filtered scan of a table in legacy data files may skip batches by their page statistics.
  bool allow_pushdown_scan = true;
  // The options such a scan reads the data files with; absent: the dataset's.
  std::optional<file::FileReaderOptions> reader_options;

  // Whether the output columns were asked for rather than left at every column of the table.
  bool explicit_projection() const { return expressions.has_value() || !columns.empty(); }
};

// The aggregate call under any aliases, its arguments cast to what the function accepts; any
// other expression is refused.
Result<query::ExprRef> coerce_aggregate_expr(const query::ExprRef& expr,
                                             const arrow::SchemaRef& schema);

// The schema a filter may name: the table's fields and _rowid, _rowaddr, _rowoffset.
Result<arrow::SchemaRef> filter_schema(const Dataset& dataset);

// SQL text -> a simplified, type-checked Boolean expression over `schema`.
Result<query::ExprRef> filter_to_expression(std::string_view filter,
                                            const arrow::SchemaRef& schema);
// SQL text -> the filter planned against the version's filter_schema(), as a scan plans it (kept
// with the version by shape, so a later filter of the same shape is not parsed again).
Result<query::ExprRef> version_filter(const Dataset& dataset, const std::string& filter);
// A parsed filter -> a simplified, type-checked Boolean expression over `schema`.
Result<query::ExprRef> check_filter_expression(const query::ExprRef& filter,
                                               const arrow::SchemaRef& schema);

// The aggregation of `input`'s rows (which hold every column the aggregate names): group keys
// named by their text, aggregates by their alias or text.
Result<query::exec::ExecutionPlanRef> plan_aggregate(const ScanAggregate& aggregate,
                                                     query::exec::ExecutionPlanRef input);

// The projection plan of (output name, SQL expression) pairs over the table's columns.
Result<sql::ProjectionPlan> expression_projection(
    std::shared_ptr<const Dataset> dataset,
    const std::vector<std::pair<std::string, std::string>>& expressions);
// The projection node of the plan's output expressions over `input`; the search's own column
// (`score_column`, unless empty) appended when the expressions do not name it, and the
// _rowid and _rowaddr that the request's flags ask for moved after it.
Result<query::exec::ExecutionPlanRef> project_expressions(const sql::ProjectionPlan& projection,
                                                          const ScanRequest& request,
                                                          query::exec::ExecutionPlanRef input,
                                                          std::string_view score_column);
// Puts _rowid, then _rowaddr, after `columns` as the request's flags ask, moving them there
// when `columns` already names them.
void append_row_columns(std::vector<std::string>& columns, const ScanRequest& request);
// The top-level columns and system columns a projection plan reads.
std::vector<std::string> read_columns(const sql::ProjectionPlan& plan, const Schema& schema);

// The filter of a search request, planned against filter_schema() and the column the search
// adds (_distance for `nearest`, _score for `full_text_query`, Float32), split at its top-level
// ANDs: `before` holds the terms that do not name that column, `after` those that do (they can
// run only on the search's rows).
struct SearchFilter {
  std::optional<query::ExprRef> before;
  std::optional<query::ExprRef> after;
  // before AND after.
  std::optional<query::ExprRef> whole() const;
};
Result<SearchFilter> search_filter(const Dataset& dataset, const ScanRequest& request);

Result<query::exec::ExecutionPlanRef> plan_scan(std::shared_ptr<const Dataset> dataset,
                                                const ScanRequest& request);

// The rows of the scan as readers take them: a stored JSON column (binary JSON) comes out as
// Arrow JSON text ("arrow.json" Utf8).
Result<query::exec::SendableRecordBatchStream> scan_stream(std::shared_ptr<const Dataset> dataset,
                                                           const ScanRequest& request);
// The same rows as the table holds them, JSON columns in their binary form: for the engine's own
// rewrites, which write the values back unchanged, and index builds, which read that form.
Result<query::exec::SendableRecordBatchStream> stored_scan_stream(
    std::shared_ptr<const Dataset> dataset, const ScanRequest& request);

// Live rows of the version that pass `filter` (all live rows without one). Taken of the
// version and a filter rather than of a whole scan: every caller counts a table's rows, never a
// restricted or paged scan's, and without a filter the count is the fragments' own.
Result<uint64_t> count_rows(std::shared_ptr<const Dataset> dataset,
                            const std::optional<std::string>& filter);

// Every row of scan_stream in one batch (tests, small tables).
Result<arrow::RecordBatch> scan_all(std::shared_ptr<const Dataset> dataset,
                                    const ScanRequest& request);

}  // namespace torvo::scan
