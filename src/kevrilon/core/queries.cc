#include "kevrilon/core/queries.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "kevrilon/core/schemas.h"
#include "kevrilon/core/sql_text.h"
#include "torvo/dataset/dataset.h"
#include "torvodb/query.h"
#include "torvodb/table.h"

namespace kevrilon {

std::string plain_decimal(double value) {
  // Fixed notation of the largest or smallest doubles runs to a few hundred digits.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";  // unreachable: the buffer holds every double
  return std::string(buffer, end);
}

std::string window_filter(std::string_view run_id, double rt_min, double rt_max,
                          std::optional<uint8_t> ms_level) {
  std::string filter = "run_id = " + sql_string_literal(run_id);
  if (std::isfinite(rt_min)) filter += " AND rt >= " + plain_decimal(rt_min);
  if (std::isfinite(rt_max)) filter += " AND rt <= " + plain_decimal(rt_max);
  if (ms_level) filter += " AND ms_level = " + std::to_string(*ms_level);
  return filter;
}

StoreResult<std::vector<arrow::RecordBatch>> collect_batches(
    query::exec::RecordBatchStream& stream) {
  std::vector<arrow::RecordBatch> batches;
  while (true) {
    auto item = stream.next();
    if (!item) return std::unexpected(torvo_error(torvodb::from_query(item.error())));
    if (!*item) return batches;
    batches.push_back(std::move(**item));
  }
}

namespace {

// All columns, no limit or offset; the filter only when given.
StoreResult<std::vector<arrow::RecordBatch>> run_query(const TableHandle& table,
                                                       std::optional<std::string> filter) {
  torvodb::TableQuery request;
  if (filter) request.filter = torvodb::TableFilter::sql(std::move(*filter));
  torvodb::QueryRunOptions options;
  options.max_batch_rows = kQueryBatchRows;
  auto stream = table->query(request, options);
  if (!stream) return std::unexpected(torvo_error(stream.error()));
  return collect_batches(**stream);
}

// An ingest writes its run row last, once every spectrum and chromatogram of it is stored, so a
// run without one is unfinished or failed part-way: its rows stay out of every answer. `runs` is
// the table opened, or nullopt when the store has none.
StoreResult<bool> run_is_listed(const StoreCore& core, const std::optional<TableHandle>& runs,
                                const std::string& run_id) {
  if (!runs) return false;
  const auto version_read = [&]() -> StoreResult<RunListingMemo::Version> {
    auto dataset = (*runs)->dataset().get();
    if (!dataset) return std::unexpected(torvo_error(dataset.error()));
    return (*dataset)->manifest_ptr();
  };
  TRY_ASSIGN(const RunListingMemo::Version version, version_read());
  if (auto known = core.run_listing().find(version, run_id)) return *known;
  auto count = (*runs)->count_rows("run_id = " + sql_string_literal(run_id));
  if (!count) return std::unexpected(torvo_error(count.error()));
  // Kept only when the count read that same version (a table that follows other writers' commits
  // may have moved on in between).
  TRY_ASSIGN(const RunListingMemo::Version counted, version_read());
  if (counted == version) core.run_listing().record(version, run_id, *count > 0);
  return *count > 0;
}

}  // namespace

StoreResult<std::vector<arrow::RecordBatch>> query_spectra_window(const StoreCore& core,
                                                                  const std::string& run_id,
                                                                  double rt_min, double rt_max,
                                                                  std::optional<uint8_t> ms_level) {
  // The run row first: spectra opened before it could be a version older than the row.
  TRY_ASSIGN(std::optional<TableHandle> runs, open_existing_table(core, std::string(kRunsTable)));
  TRY_ASSIGN(bool listed, run_is_listed(core, runs, run_id));
  TRY_ASSIGN(TableHandle table, spectra_table(core));
  if (!listed) return std::vector<arrow::RecordBatch>{};
  return run_query(table, window_filter(run_id, rt_min, rt_max, ms_level));
}

StoreResult<std::vector<arrow::RecordBatch>> fetch_runs(const StoreCore& core) {
  TRY_ASSIGN(std::optional<TableHandle> table, open_existing_table(core, std::string(kRunsTable)));
  if (!table) return std::vector<arrow::RecordBatch>{};
  return run_query(*table, std::nullopt);
}

StoreResult<std::vector<arrow::RecordBatch>> fetch_chromatograms(const StoreCore& core,
                                                                 const std::string& run_id) {
  TRY_ASSIGN(std::vector<std::string> names, table_names(core));
  if (std::ranges::find(names, kChromatogramsTable) == names.end()) {
    return std::vector<arrow::RecordBatch>{};
  }
  std::optional<TableHandle> runs;
  if (std::ranges::find(names, kRunsTable) != names.end()) {
    TRY_ASSIGN(runs, open_or_create_table(core, std::string(kRunsTable), runs_schema(), names));
  }
  TRY_ASSIGN(bool listed, run_is_listed(core, runs, run_id));
  if (!listed) return std::vector<arrow::RecordBatch>{};
  TRY_ASSIGN(TableHandle table, open_or_create_table(core, std::string(kChromatogramsTable),
                                                     chromatograms_schema(), names));
  return run_query(table, "run_id = " + sql_string_literal(run_id));
}

void sort_by_scan_and_limit(std::vector<SpectrumRow>& rows, std::optional<uint64_t> limit) {
  std::ranges::stable_sort(rows, {}, &SpectrumRow::scan_num);
  if (limit && rows.size() > *limit) rows.resize(static_cast<size_t>(*limit));
}

}  // namespace kevrilon
