#include "torvo/dataset/scan/filtered_read.h"

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include "platform/arrow/array.h"
#include "platform/arrow/bit_util.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/selection.h"
#include "platform/runtime/future.h"
#include "platform/runtime/thread_pool.h"
#include "torvo/cache/object_keyed_cache.h"
#include "torvo/core/cpu_pool.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/blob_read.h"
#include "torvo/dataset/fragment_reader.h"
#include "torvo/dataset/missing_children.h"
#include "torvo/dataset/open_data_file.h"
#include "torvo/dataset/scan/filter_template.h"
#include "torvo/dataset/scan/metered_stream.h"
#include "torvo/dataset/scan/scalar_index_exec.h"
#include "torvo/file/reading.h"
#include "torvo/file/tasks_here.h"
#include "torvo/sql/planner.h"
#include "torvo/sql/query_error.h"
#include "torvo/sql/session.h"
#include "torvo/table/row_versions.h"
#include "torvo/dataset/scan/filtered_read_parts.h"
#include "platform/base/checked.h"

namespace torvo::scan {

namespace qe = query::exec;

namespace {

std::string range_text(const std::optional<RowRange>& r) {
  return r ? fmt::format("Some({}..{})", r->start, r->end) : "None";
}

}  // namespace

namespace {

DebugValue range_value(const RowRange& range) {
  return DebugValue::atom(fmt::format("{}..{}", range.start, range.end));
}

template <class T, class Print>
DebugValue optional_value(const std::optional<T>& value, Print print) {
  if (!value) return DebugValue::atom("None");
  return DebugValue::tuple("Some", {print(*value)});
}

DebugValue filter_value(const query::ExprRef& filter) {
  return DebugValue::atom(filter->to_string());
}

DebugValue ranges_value(const std::vector<RowRange>& ranges) {
  std::vector<DebugValue> items;
  for (const auto& r : ranges) items.push_back(range_value(r));
  return DebugValue::list(std::move(items));
}

const auto kInteger = [](auto n) { return DebugValue::integer(n); };

}  // namespace

DebugValue FilteredReadOptions::debug_value() const {
  std::vector<DebugValue> names;
  for (const auto& c : columns) names.push_back(DebugValue::text(c));
  return DebugValue::record(
      "FilteredReadOptions",
      {{"scan_range_before_filter", optional_value(scan_range_before_filter, range_value)},
       {"scan_range_after_filter", optional_value(scan_range_after_filter, range_value)},
       {"with_deleted_rows", DebugValue::atom(with_deleted_rows ? "true" : "false")},
       {"batch_size", optional_value(batch_size, kInteger)},
       {"fragment_readahead", optional_value(fragment_readahead, kInteger)},
       {"fragments",
        optional_value(fragments,
                       [](const std::vector<table::Fragment>& list) {
                         std::vector<DebugValue> items;
                         for (const auto& f : list) items.push_back(table::debug_value(f));
                         return DebugValue::list(std::move(items));
                       })},
       // The read is asked for its output columns by name, system columns among them; there is
       // no projection record behind them, so the names are what is shown.
       {"columns", DebugValue::list(std::move(names))},
       {"refine_filter", optional_value(refine_filter, filter_value)},
       {"full_filter", optional_value(full_filter, filter_value)},
       // The read is set by how many output partitions share it, one meaning one partition in
       // plan order; a single partition has no count of batches awaited at once to show.
       {"output_partitions", DebugValue::integer(output_partitions)},
       {"io_buffer_size_bytes", optional_value(io_buffer_size_bytes, kInteger)}});
}

DebugValue FilteredReadPlan::debug_value() const {
  std::vector<std::pair<DebugValue, DebugValue>> read;
  for (const auto& [fragment, ranges] : rows) {
    read.emplace_back(DebugValue::integer(fragment), ranges_value(ranges));
  }
  std::vector<std::pair<DebugValue, DebugValue>> filtered;
  for (const auto& [fragment, filter] : filters) {
    filtered.emplace_back(DebugValue::integer(fragment), filter_value(filter));
  }
  std::vector<std::pair<DebugValue, DebugValue>> picked;
  for (const auto& [fragment, ranges] : kept) {
    picked.emplace_back(DebugValue::integer(fragment), ranges_value(ranges));
  }
  return DebugValue::record(
      "FilteredReadInternalPlan",
      {{"rows", DebugValue::map(std::move(read))},
       {"filters", DebugValue::map(std::move(filtered))},
       // Which of the rows read go on: part of what execution does with the plan, so shown too.
       {"kept", DebugValue::map(std::move(picked))},
       {"scan_range_after_filter", optional_value(scan_range_after_filter, range_value)}});
}

DebugValue FilteredReadExec::debug_value() const {
  const auto* planned = plan_.get();
  // What the node is set to and where its executions stand. The dataset (named by the display
  // text), the plan properties and the metrics (a metrics set of their own) are left out.
  return DebugValue::record(
      "FilteredReadExec",
      {{"options", options_.debug_value()},
       {"index_input",
        index_input_ ? DebugValue::tuple("Some", {DebugValue::atom(index_input_->debug_string())})
                     : DebugValue::atom("None")},
       {"plan", DebugValue::record(
                    "OnceCell",
                    {{"value", planned ? DebugValue::tuple("Some", {(*planned)->plan.debug_value()})
                                       : DebugValue::atom("None")}})},
       {"running_stream", running_stream_value()}});
}

namespace {
std::unexpected<TorvoError> deleted_rows_with_range() {
  return fail(
      TorvoError::invalid_input("with_deleted_rows is not supported when there is a scan range"));
}
std::optional<query::ExprRef> present(const query::ExprRef& expr) {
  if (!expr) return std::nullopt;
  return expr;
}
}  // namespace

FilteredReadOptions with_filter_plan(FilteredReadOptions options,
                                     const index::IndexFilterPlan& plan) {
  options.refine_filter = present(plan.residual_filter);
  options.full_filter = present(plan.full_filter);
  return options;
}

Result<FilteredReadOptions> with_scan_range_before_filter(FilteredReadOptions options,
                                                          RowRange range) {
  if (options.with_deleted_rows) return deleted_rows_with_range();
  options.scan_range_before_filter = range;
  return options;
}

Result<FilteredReadOptions> with_deleted_rows(FilteredReadOptions options) {
  if (options.scan_range_before_filter || options.scan_range_after_filter) {
    return deleted_rows_with_range();
  }
  options.with_deleted_rows = true;
  return options;
}

FilteredReadExec::FilteredReadExec(qe::PlanProperties props, std::shared_ptr<const Dataset> dataset,
                                   FilteredReadOptions options, std::shared_ptr<const Setup> setup,
                                   qe::ExecutionPlanRef index_input)
    : ExecBase(std::move(props)),
      dataset_(std::move(dataset)),
      options_(std::move(options)),
      setup_(std::move(setup)),
      index_input_(std::move(index_input)) {}

std::vector<qe::ExecutionPlanRef> FilteredReadExec::children() const {
  if (index_input_) return {index_input_};
  return {};
}

std::vector<bool> FilteredReadExec::maintains_input_order() const {
  return std::vector<bool>(children().size(), false);
}

Result<std::shared_ptr<const FilteredReadExec>> FilteredReadExec::try_new(
    std::shared_ptr<const Dataset> dataset, FilteredReadOptions options,
    qe::ExecutionPlanRef index_input) {
  return make(std::move(dataset), std::move(options), std::move(index_input), nullptr);
}

Result<std::shared_ptr<const FilteredReadExec>> FilteredReadExec::try_new_like(
    const std::shared_ptr<const Setup>& like, std::shared_ptr<const Dataset> dataset,
    FilteredReadOptions options, qe::ExecutionPlanRef index_input) {
  return make(std::move(dataset), std::move(options), std::move(index_input), like.get());
}

Result<std::shared_ptr<const FilteredReadExec>> FilteredReadExec::make(
    std::shared_ptr<const Dataset> dataset, FilteredReadOptions options,
    qe::ExecutionPlanRef index_input, const Setup* layout) {
  if (options.with_deleted_rows &&
      std::find(options.columns.begin(), options.columns.end(), kRowIdColumn) ==
          options.columns.end()) {
    // Deleted rows are told apart by their null _rowid, so the output always carries it.
    options.columns.emplace_back(kRowIdColumn);
  }
  if (options.columns.empty()) {
    return fail(TorvoError::invalid_input(
        "no columns were selected and with_row_id / with_row_address is false, there is "
        "nothing to scan"));
  }
  if (options.scan_range_after_filter && !index_input && !options.full_filter &&
      !options.refine_filter) {
    return fail(TorvoError::invalid_input(
        "scan_range_after_filter requires a filter to be applied. Use scan_range_before_filter "
        "for unfiltered scans."));
  }
  // A window after the filter goes with several output partitions too: it is cut in the one
  // stream that all partitions draw from, before any batch is handed out.
  if (options.output_partitions == 0) {
    return fail(TorvoError::invalid_input("A filtered read needs at least one output partition"));
  }
  for (const auto* r : {&options.scan_range_before_filter, &options.scan_range_after_filter}) {
    if (*r && (*r)->start > (*r)->end) {
      return fail(TorvoError::invalid_input(
          fmt::format("invalid row range {}..{}", (*r)->start, (*r)->end)));
    }
  }
  TRY_ASSIGN(auto setup, make_setup(*dataset, options, layout));
  // Unknown partitioning, not round-robin: each partition takes the read's next batch when it
  // asks, so which batches a partition gets depends on who asks first, not on turns kept.
  qe::PlanProperties props(qe::EquivalenceProperties(setup->output_schema),
                           qe::Partitioning::unknown(static_cast<int>(options.output_partitions)),
                           qe::EmissionType::kIncremental, qe::Boundedness::kBounded);
  return std::shared_ptr<const FilteredReadExec>(
      new FilteredReadExec(std::move(props), std::move(dataset), std::move(options),
                           std::move(setup), std::move(index_input)));
}

std::vector<std::string> FilteredReadExec::late_columns() const {
  std::vector<std::string> out;
  for (const auto& f : setup_->late_fields->fields) out.push_back(f.name);
  return out;
}

std::string FilteredReadExec::fmt_as(qe::DisplayFormatType format) const {
  std::vector<std::string> projection;
  bool row_id = false, row_addr = false;
  for (const auto& c : options_.columns) {
    if (c == kRowIdColumn) {
      row_id = true;
    } else if (c == kRowAddrColumn) {
      row_addr = true;
    } else if (!is_row_column(c)) {
      projection.push_back(c);
    }
  }
  size_t fragments =
      options_.fragments ? options_.fragments->size() : dataset_->manifest().fragments->size();
  const bool tree = format == qe::DisplayFormatType::kTreeRender;
  auto filter_text = [&](const std::optional<query::ExprRef>& f) {
    return f ? (*f)->to_string() : std::string(tree ? "true" : "--");
  };
  std::string uri = dataset_->base().child("data").as_str();
  if (tree) {
    return fmt::format(
        "TorvoRead\nuri={}\nprojection=[{}]\nnum_fragments={}\nrange_before={}\nrange_after={}"
        "\nrow_id={}\nrow_addr={}\nfull_filter={}\nrefine_filter={}",
        uri, fmt::join(projection, ", "), fragments, range_text(options_.scan_range_before_filter),
        range_text(options_.scan_range_after_filter), row_id, row_addr,
        filter_text(options_.full_filter), filter_text(options_.refine_filter));
  }
  return fmt::format(
      "TorvoRead: uri={}, projection=[{}], num_fragments={}, range_before={}, range_after={}, "
      "row_id={}, row_addr={}, full_filter={}, refine_filter={}",
      uri, fmt::join(projection, ", "), fragments, range_text(options_.scan_range_before_filter),
      range_text(options_.scan_range_after_filter), row_id, row_addr,
      filter_text(options_.full_filter), filter_text(options_.refine_filter));
}

query::Result<qe::ExecutionPlanRef> FilteredReadExec::with_new_children(
    std::vector<qe::ExecutionPlanRef> children) const {
  if (children.size() > 1) {
    return std::unexpected(
        sql::to_query_error(TorvoError::internal("A FilteredReadExec cannot have two children")));
  }
  // The new node has a metric set of its own rather than this node's: both nodes may run (a
  // rewritten plan next to the one it came from), and one set would add the reads of the two
  // into figures that belong to neither.
  return qe::ExecutionPlanRef(std::shared_ptr<const FilteredReadExec>(
      new FilteredReadExec(properties(), dataset_, options_, setup_,
                           children.empty() ? nullptr : std::move(children.front()))));
}

std::optional<qe::ExecutionPlanRef> FilteredReadExec::with_fetch(
    std::optional<int64_t> limit) const {
  if (!limit || *limit < 0) return std::nullopt;
  // Taken over several output partitions too: the window is cut in the one read they all draw
  // from, so together they still give at most `limit` rows.
  FilteredReadOptions options = options_;
  RowRange range{0, static_cast<uint64_t>(*limit)};
  // An index input picks rows as a filter does: a limit counted before it would cut the table's
  // first rows and lose the picked ones.
  if (!options.full_filter && !options.refine_filter && !index_input_) {
    if (options.scan_range_before_filter) return std::nullopt;
    options.scan_range_before_filter = range;
  } else {
    if (options.scan_range_after_filter) return std::nullopt;
    options.scan_range_after_filter = range;
  }
  auto node = try_new(dataset_, std::move(options), index_input_);
  if (!node) return std::nullopt;
  return std::static_pointer_cast<const qe::ExecutionPlan>(*node);
}

query::Result<qe::Statistics> FilteredReadExec::partition_statistics(
    std::optional<int> partition) const {
  const auto& fragments =
      options_.fragments ? *options_.fragments : *dataset_->manifest().fragments;
  // Summed unsigned and held at the top: stored or given counts can add up past what a count of
  // the statistics holds, and such a total is unknown rather than wrapped to a negative count.
  uint64_t rows = 0;
  for (const auto& f : fragments) {
    if (!f.physical_rows || (f.deletion_file && !f.deletion_file->num_deleted_rows)) {
      return std::unexpected(query::QueryError::internal("Fragments are missing row count stats"));
    }
    uint64_t deleted = f.deletion_file ? *f.deletion_file->num_deleted_rows : 0;
    uint64_t live = *f.physical_rows - std::min(*f.physical_rows, deleted);
    rows = base::saturating_add(rows, live);
  }
  qe::Statistics stats = qe::Statistics::new_unknown(*schema());
  // A refine filter or an index input drops rows as a full filter does, so neither leaves the
  // count exact. With a filter the count stays the rows' total, as an upper bound, rather than
  // a filter node's estimate over the read: the estimate's selectivity is a fixed guess, which
  // can fall below the true count, while a bound is never wrong where a plan relies on it.
  bool exact = !options_.full_filter && !options_.refine_filter && !index_input_;
  // The rows of a window [start, end) over `rows` rows: none of a window that starts past them.
  // Over a bound rather than a count (a filter's), the same sum is a bound of the window's rows.
  auto in_window = [](uint64_t rows, uint64_t start, uint64_t end) {
    return std::min(end, rows) - std::min(std::min(start, end), rows);
  };
  if (const auto& b = options_.scan_range_before_filter) rows = in_window(rows, b->start, b->end);
  if (partition && options_.output_partitions > 1) {
    // The partitions draw their batches from one shared read as each asks, so a partition's
    // share of the rows is an even split at best, never a known count.
    rows /= static_cast<uint64_t>(options_.output_partitions);
    exact = false;
  }
  if (const auto& a = options_.scan_range_after_filter) rows = in_window(rows, a->start, a->end);
  if (rows > static_cast<uint64_t>(INT64_MAX)) return stats;  // the count stays absent
  const auto count = static_cast<int64_t>(rows);
  stats.num_rows = exact ? qe::Precision::exact(count) : qe::Precision::inexact(count);
  return stats;
}

std::optional<int64_t> FilteredReadExec::fetch() const {
  // A refine filter or an index input picks rows as a full filter does (see with_fetch): the
  // window that limits the output is the one counted after them, and a window counted before
  // them limits only the rows read, not those handed out.
  const bool filtered = options_.full_filter || options_.refine_filter || index_input_;
  const auto& r = filtered ? options_.scan_range_after_filter : options_.scan_range_before_filter;
  if (!r) return std::nullopt;
  // A window longer than a fetch holds limits nothing a read can give.
  if (r->end - r->start > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(r->end - r->start);
}

}  // namespace torvo::scan
