#include "kevrilon/core/queries.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "kevrilon/core/from_batch.h"
#include "kevrilon/core/schemas.h"
#include "kevrilon/core/sql_text.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/compute/selection.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/fragment_reader.h"
#include "torvodb/query.h"
#include "torvodb/table.h"

namespace kevrilon {

namespace {

// Appends `value` in fixed notation.
void append_decimal(std::string& out, double value) {
  // Fixed notation of the largest or smallest doubles runs to a few hundred digits.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) {
    out += '0';  // unreachable: the buffer holds every double
    return;
  }
  out.append(buffer, end);
}

// Appends the clauses of a window after its run's, each with its leading " AND ".
void append_window_clauses(std::string& out, double rt_min, double rt_max,
                           std::optional<uint8_t> ms_level) {
  if (std::isfinite(rt_min)) {
    out += " AND rt >= ";
    append_decimal(out, rt_min);
  }
  if (std::isfinite(rt_max)) {
    out += " AND rt <= ";
    append_decimal(out, rt_max);
  }
  if (ms_level) {
    out += " AND ms_level = ";
    out += std::to_string(*ms_level);
  }
}

// A bound as the filter's text reads it: a whole number below 2^53 as an integer, any other
// number above 0 as a decimal. Nullopt for one written with a sign (below 0, -0) or past 2^53,
// which a shape does not take as a literal.
std::optional<query::ScalarValue> plain_number(double value) {
  if (std::signbit(value) || !std::isfinite(value)) return std::nullopt;
  if (value != std::trunc(value)) return query::ScalarValue::float64(value);
  if (value >= 0x1p53) return std::nullopt;
  return query::ScalarValue::int64(static_cast<int64_t>(value));
}

// The window's filter (the run's clause first when `run_id` is given) as the shape and literals
// of its text, so that a table version that planned the shape takes the literals without text;
// nullopt when a bound is not plain or the window has no clause.
std::optional<torvodb::TableFilter> shaped_window_filter(const std::string* run_id, double rt_min,
                                                         double rt_max,
                                                         std::optional<uint8_t> ms_level) {
  auto shape = std::make_shared<torvo::scan::FilterShape>();
  shape->key.reserve(48);
  shape->params.reserve(4);
  const auto clause = [&](std::string_view column_is, query::ScalarValue value) {
    if (!shape->key.empty()) shape->key += " AND ";
    shape->key += column_is;
    const bool decimal = value.data_type().id() == arrow::TypeId::kFloat64;
    shape->key += decimal ? "?f" : value.data_type().is_string() ? "?s" : "?i";
    shape->params.push_back(std::move(value));
  };
  if (run_id) clause("run_id = ", query::ScalarValue::utf8(*run_id));
  for (const auto& [is_finite, column_is, bound] :
       {std::tuple{std::isfinite(rt_min), "rt >= ", rt_min},
        std::tuple{std::isfinite(rt_max), "rt <= ", rt_max}}) {
    if (!is_finite) continue;
    auto value = plain_number(bound);
    if (!value) return std::nullopt;
    clause(column_is, std::move(*value));
  }
  if (ms_level) clause("ms_level = ", query::ScalarValue::int64(*ms_level));
  if (shape->params.empty()) return std::nullopt;
  return torvodb::TableFilter::shaped(std::move(shape));
}

}  // namespace

std::string plain_decimal(double value) {
  std::string out;
  append_decimal(out, value);
  return out;
}

std::string window_filter(std::string_view run_id, double rt_min, double rt_max,
                          std::optional<uint8_t> ms_level) {
  std::string filter = "run_id = " + sql_string_literal(run_id);
  append_window_clauses(filter, rt_min, rt_max, ms_level);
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

// The fields of the version's schema that `columns` names, in the schema's order; a name the
// schema lacks is left out.
std::vector<const torvo::Field*> held_fields(const torvo::Dataset& version,
                                             std::span<const std::string_view> columns) {
  std::vector<const torvo::Field*> held;
  held.reserve(columns.size());
  // A field's name is compared only when some column's name has its length (names of 63 bytes
  // or more share one bit): most of a wide schema is passed over without a comparison.
  const auto length_bit = [](size_t n) { return uint64_t{1} << std::min<size_t>(n, 63); };
  uint64_t lengths = 0;
  for (std::string_view column : columns) lengths |= length_bit(column.size());
  for (const torvo::Field& field : version.manifest().schema.fields) {
    if ((lengths & length_bit(field.name.size())) == 0) continue;
    if (std::ranges::find(columns, std::string_view(field.name)) != columns.end()) {
      held.push_back(&field);
    }
  }
  return held;
}

// All columns (or those of `columns` the table holds), no limit or offset; the filter only when
// given, the fragments read only those given (at their version).
StoreResult<std::vector<arrow::RecordBatch>> run_query(
    const TableHandle& table, std::optional<torvodb::TableFilter> filter,
    std::optional<torvodb::FragmentSubset> fragments = std::nullopt,
    std::span<const std::string_view> columns = {}) {
  torvodb::TableQuery request;
  request.filter = std::move(filter);
  request.fragments = std::move(fragments);
  if (!columns.empty()) {
    auto dataset = table->dataset().get();
    if (!dataset) return std::unexpected(torvo_error(dataset.error()));
    const std::vector<const torvo::Field*> fields = held_fields(**dataset, columns);
    torvodb::ColumnSelection::Columns held;
    held.reserve(fields.size());
    for (const torvo::Field* field : fields) held.push_back(field->name);
    request.selection.value = std::move(held);
  }
  torvodb::QueryRunOptions options;
  options.max_batch_rows = kQueryBatchRows;
  auto stream = table->query(request, options);
  if (!stream) return std::unexpected(torvo_error(stream.error()));
  return collect_batches(**stream);
}

using Version = VersionMemo<int>::Version;

StoreError stored_rows_broken(const InternalFailure& failure) {
  return StoreError::message("stored rows: " + failure.message);
}

StoreResult<Version> version_of(const TableHandle& table) {
  auto dataset = table->dataset().get();
  if (!dataset) return std::unexpected(torvo_error(dataset.error()));
  return (*dataset)->manifest_ptr();
}

// The rows a read of `table` gives with the table's version it read: memos keep an answer only
// when the version before and after the read is the same one (a table that follows other writers'
// commits may have moved on in between).
template <class Read>
auto read_at_one_version(const TableHandle& table, Read read)
    -> StoreResult<std::pair<Version, typename std::invoke_result_t<Read>::value_type>> {
  TRY_ASSIGN(const Version before, version_of(table));
  auto got = read();
  if (!got) {
    if constexpr (std::is_same_v<std::decay_t<decltype(got.error())>, torvodb::Error>) {
      return std::unexpected(torvo_error(got.error()));
    } else {
      return std::unexpected(std::move(got.error()));
    }
  }
  TRY_ASSIGN(const Version after, version_of(table));
  return std::pair{after == before ? before : Version{}, std::move(*got)};
}

// A table a query reads, opened as open-existing opens it, or the one the core holds when no
// version has been committed to it since it was opened.
StoreResult<std::optional<TableHandle>> existing_table_to_read(const StoreCore& core,
                                                               const std::string& name) {
  if (auto held = core.held_tables().current(name)) return std::move(*held);
  TRY_ASSIGN(std::optional<TableHandle> table, open_existing_table(core, name));
  if (table) core.held_tables().keep(name, *table);
  return table;
}

// The spectra table the same way, made empty when the store has none.
StoreResult<TableHandle> spectra_table_to_read(const StoreCore& core) {
  const std::string name(kSpectraTable);
  if (auto held = core.held_tables().current(name)) return std::move(*held);
  TRY_ASSIGN(TableHandle table, spectra_table(core));
  core.held_tables().keep(name, table);
  return table;
}

// The live rows of `columns` (those the table has) in every fragment of one version, in order,
// decoded on the calling thread. A runs table is small and read whole, so its fragments are read
// directly: a scan plan would only wrap these reads.
StoreResult<std::vector<arrow::RecordBatch>> read_columns(
    const std::shared_ptr<const torvo::Dataset>& version,
    std::span<const std::string_view> columns) {
  torvo::Schema projection;
  for (const torvo::Field* field : held_fields(*version, columns)) {
    projection.fields.push_back(*field);
  }
  const auto failed = [](const torvo::TorvoError& e) {
    return std::unexpected(torvo_error(torvodb::from_torvo(e)));
  };
  const auto& fragments = *version->manifest().fragments;
  std::vector<arrow::RecordBatch> batches;
  for (size_t i = 0; i < fragments.size(); ++i) {
    auto reader = torvo::FileFragment(version, fragments[i], i).open(projection, {});
    if (!reader) return failed(reader.error());
    auto tasks = reader->full_batch_tasks(kQueryBatchRows);
    if (!tasks) return failed(tasks.error());
    while (true) {
      auto task = (*tasks)->next_task();
      if (!task) return failed(task.error());
      if (!*task) break;
      auto batch = (**task).run();
      if (!batch) return failed(batch.error());
      batches.push_back(std::move(*batch));
    }
  }
  return batches;
}

constexpr std::string_view kListingColumns[] = {"run_id", "spectrum_count"};

// Every run row's run id and spectrum count in one version of the runs table.
StoreResult<std::shared_ptr<const RunsListing>> read_runs_listing(
    const std::shared_ptr<const torvo::Dataset>& version) {
  TRY_ASSIGN(const std::vector<arrow::RecordBatch> batches,
             read_columns(version, kListingColumns));
  auto listing = std::make_shared<RunsListing>();
  listing->spectra = 0;
  for (const arrow::RecordBatch& batch : batches) {
    auto ids = required_column<arrow::StringArray>(batch, "run_id");
    if (!ids) return std::unexpected(stored_rows_broken(ids.error()));
    const auto* counts = optional_column<arrow::UInt32Array>(batch, "spectrum_count");
    for (int64_t i = 0; i < batch.num_rows(); ++i) {
      const std::optional<uint64_t> count =
          counts != nullptr && counts->is_valid(i) ? std::optional<uint64_t>(counts->value(i))
                                                   : std::nullopt;
      auto [it, added] = listing->runs.try_emplace(std::string((*ids)->value(i)));
      RunListing& run = it->second;
      if (added) run.spectra_per_copy = count;
      if (run.spectra_per_copy != count) run.spectra_per_copy = std::nullopt;
      ++run.copies;
      if (!count) {
        listing->spectra = std::nullopt;
      } else if (listing->spectra) {
        *listing->spectra += *count;
      }
    }
  }
  return listing;
}

// An ingest writes its run row last, once every spectrum and chromatogram of it is stored, so a
// run without one is unfinished or failed part-way: its rows stay out of every answer. `runs` is
// the table opened, or nullopt when the store has none.
StoreResult<std::shared_ptr<const RunsListing>> runs_listing(
    const StoreCore& core, const std::optional<TableHandle>& runs) {
  if (!runs) return std::make_shared<const RunsListing>();
  auto dataset = (*runs)->dataset().get();
  if (!dataset) return std::unexpected(torvo_error(dataset.error()));
  const Version version = (*dataset)->manifest_ptr();
  if (auto known = core.run_listing().find(version)) return *known;
  TRY_ASSIGN(std::shared_ptr<const RunsListing> read, read_runs_listing(*dataset));
  core.run_listing().record(version, read);
  return read;
}

RunListing listing_of(const RunsListing& listing, const std::string& run_id) {
  auto it = listing.runs.find(run_id);
  return it == listing.runs.end() ? RunListing{} : it->second;
}

// The rows of a version of the spectra table, counted once per version.
StoreResult<uint64_t> spectra_rows_of(const StoreCore& core, const torvo::Dataset& version) {
  if (auto known = core.spectra_rows().find(version.manifest_ptr())) return *known;
  auto counted = version.count_rows();
  if (!counted) return std::unexpected(torvo_error(torvodb::from_torvo(counted.error())));
  core.spectra_rows().record(version.manifest_ptr(), *counted);
  return *counted;
}

// The version of the spectra table the handle reads now, when every row of it is a row of
// `run_id`: the store lists that run alone and the table holds exactly the spectra its listing
// counts, so no unfinished ingest has rows there. A window of such a version needs no clause on
// the run, whose index search would otherwise give every row of the table. Null otherwise.
StoreResult<Version> version_of_run_alone(const StoreCore& core, const TableHandle& spectra,
                                          const RunsListing& all, const std::string& run_id) {
  if (all.runs.size() != 1 || all.runs.begin()->first != run_id || !all.spectra) return Version{};
  auto dataset = spectra->dataset().get();
  if (!dataset) return std::unexpected(torvo_error(dataset.error()));
  TRY_ASSIGN(const uint64_t total, spectra_rows_of(core, **dataset));
  return total == *all.spectra ? (*dataset)->manifest_ptr() : Version{};
}

// How many copies of the run the spectra table holds, when it holds more than the runs table
// lists: the rows beyond belong to an ingest of the same file that has committed its spectra
// (and perhaps its chromatograms) but not yet its run row, one under way or one killed between
// its commits, whose rows the next ingest of the file takes over. Nullopt when nothing of the
// run is beyond its listing. A whole-table count settles the usual case, where every stored
// spectrum is accounted for, without reading the run's rows.
StoreResult<std::optional<uint64_t>> spectra_copies_beyond_listing(const StoreCore& core,
                                                                   const TableHandle& spectra,
                                                                   const RunsListing& all,
                                                                   const RunListing& run,
                                                                   const std::string& run_id) {
  if (!run.spectra_per_copy || *run.spectra_per_copy == 0) return std::nullopt;
  auto dataset = spectra->dataset().get();
  if (!dataset) return std::unexpected(torvo_error(dataset.error()));
  const Version version = (*dataset)->manifest_ptr();
  if (all.spectra) {
    TRY_ASSIGN(const uint64_t total, spectra_rows_of(core, **dataset));
    if (total == *all.spectra) return std::nullopt;
  }
  std::optional<uint64_t> stored = core.stored_spectra().find(version, run_id);
  if (!stored) {
    TRY_ASSIGN(auto read, read_at_one_version(spectra, [&] {
                 return spectra->count_rows("run_id = " + sql_string_literal(run_id));
               }));
    core.stored_spectra().record(read.first, run_id, read.second);
    stored = read.second;
  }
  const uint64_t per_copy = *run.spectra_per_copy;
  const uint64_t copies = (*stored + per_copy - 1) / per_copy;
  if (copies <= run.copies) return std::nullopt;
  return copies;
}

// The fragments of the spectra table's version that hold rows of the run, when that is known
// at no more cost than the query itself: from what this core learned of the fragments, or, in a
// table without indexes, whose every fragment the query would read anyway, by learning it now.
// Nullopt: read every fragment (also when the store lists one run, whose rows are all there is).
StoreResult<std::optional<torvodb::FragmentSubset>> fragments_of_run(const StoreCore& core,
                                                                    const TableHandle& spectra,
                                                                    const RunsListing& all,
                                                                    const std::string& run_id) {
  if (all.runs.size() < 2 || !run_id_is_plain_string(spectra)) return std::nullopt;
  auto dataset = spectra->dataset().get();
  if (!dataset) return std::unexpected(torvo_error(dataset.error()));
  const std::shared_ptr<const torvo::Dataset> version = *dataset;
  const bool unindexed = !version->manifest().index_section.has_value();
  TRY_ASSIGN(auto held, core.run_counts().fragments_holding(std::string(kSpectraTable), version,
                                                            run_id, unindexed));
  if (!held) return std::nullopt;
  return torvodb::FragmentSubset{version->manifest_ptr(), std::move(*held)};
}

// The key of each row of each batch, in order.
using BatchKeys = std::vector<std::vector<std::string>>;

// Of rows that come once per stored copy of a run, as many as the listed copies account for.
// Every copy is the same file read again, so the rows of one spectrum (or chromatogram), known
// by its key, come in equal numbers per copy: `stored` copies give c of them, and c x listed /
// stored are kept, the first ones in the answer's order.
StoreResult<std::vector<arrow::RecordBatch>> keep_listed_copies(
    std::vector<arrow::RecordBatch> batches, const BatchKeys& keys, uint64_t listed,
    uint64_t stored) {
  std::unordered_map<std::string_view, uint64_t> left;
  for (const auto& batch_keys : keys) {
    for (const std::string& key : batch_keys) ++left[key];
  }
  for (auto& [key, count] : left) count = count * listed / stored;
  std::vector<arrow::RecordBatch> kept;
  for (size_t b = 0; b < batches.size(); ++b) {
    arrow::BooleanBuilder mask(batches[b].num_rows());
    for (const std::string& key : keys[b]) {
      uint64_t& count = left[key];
      mask.append(count > 0);
      if (count > 0) --count;
    }
    auto finished = mask.finish();
    if (!finished) return std::unexpected(StoreError(std::move(finished.error())));
    auto filtered = arrow::compute::filter_record_batch(
        batches[b], static_cast<const arrow::BooleanArray&>(**finished));
    if (!filtered) return std::unexpected(StoreError(std::move(filtered.error())));
    if (filtered->num_rows() > 0) kept.push_back(std::move(*filtered));
  }
  return kept;
}

// A spectrum of a run is known by its scan number and native id, which a file gives once each.
// Nullopt for rows without the key's column: they are broken, and left for the reader of the
// answer to report.
std::optional<BatchKeys> spectrum_keys(const std::vector<arrow::RecordBatch>& batches) {
  BatchKeys keys;
  for (const arrow::RecordBatch& batch : batches) {
    auto scan = required_column<arrow::UInt32Array>(batch, "scan_num");
    if (!scan) return std::nullopt;
    const auto* native = optional_column<arrow::StringArray>(batch, "native_id");
    auto& out = keys.emplace_back();
    out.reserve(static_cast<size_t>(batch.num_rows()));
    for (int64_t i = 0; i < batch.num_rows(); ++i) {
      std::string key = std::to_string((*scan)->value(i));
      if (native != nullptr && native->is_valid(i)) {
        key += '\n';
        key += native->value(i);
      }
      out.push_back(std::move(key));
    }
  }
  return keys;
}

}  // namespace

StoreResult<std::vector<arrow::RecordBatch>> query_spectra_window(
    const StoreCore& core, const std::string& run_id, double rt_min, double rt_max,
    std::optional<uint8_t> ms_level, std::span<const std::string_view> columns) {
  // A NaN bound is refused rather than read as no bound: it says nothing of where the window
  // lies (it is mostly a value computed from missing data), and answering the whole run for it
  // would hand back far more spectra than asked with no word of why. None is the way to leave a
  // side open.
  for (const auto& [bound, name] : {std::pair{rt_min, "rt_min"}, std::pair{rt_max, "rt_max"}}) {
    if (std::isnan(bound)) {
      return std::unexpected(
          StoreError::message(std::string(name) + ": a retention-time bound cannot be NaN"));
    }
  }
  // The run row first: spectra opened before it could be a version older than the row.
  TRY_ASSIGN(std::optional<TableHandle> runs,
             existing_table_to_read(core, std::string(kRunsTable)));
  TRY_ASSIGN(const std::shared_ptr<const RunsListing> all, runs_listing(core, runs));
  const RunListing run = listing_of(*all, run_id);
  TRY_ASSIGN(TableHandle table, spectra_table_to_read(core));
  // A lower bound of +inf or an upper one of -inf leaves no retention time inside the window,
  // while -inf below and +inf above bound nothing.
  const bool empty_window = rt_min == kNoUpperBound || rt_max == kNoLowerBound;
  if (run.copies == 0 || empty_window) return std::vector<arrow::RecordBatch>{};
  TRY_ASSIGN(const std::optional<uint64_t> stored,
             spectra_copies_beyond_listing(core, table, *all, run, run_id));
  TRY_ASSIGN(const Version alone, version_of_run_alone(core, table, *all, run_id));
  if (alone) {
    // Read without the run's clause; kept only when the handle read that same version (a handle
    // that follows other writers may have moved to one holding another run's rows).
    std::optional<torvodb::TableFilter> filter =
        shaped_window_filter(nullptr, rt_min, rt_max, ms_level);
    if (!filter) {
      std::string clauses;
      append_window_clauses(clauses, rt_min, rt_max, ms_level);
      if (!clauses.empty()) filter = torvodb::TableFilter::sql(clauses.substr(5));  // " AND "
    }
    TRY_ASSIGN(auto read, read_at_one_version(table, [&] {
                 return run_query(table, std::move(filter), std::nullopt, columns);
               }));
    if (read.first == alone) return std::move(read.second);
  }
  TRY_ASSIGN(std::optional<torvodb::FragmentSubset> fragments,
             fragments_of_run(core, table, *all, run_id));
  std::optional<torvodb::TableFilter> filter =
      shaped_window_filter(&run_id, rt_min, rt_max, ms_level);
  if (!filter) filter = torvodb::TableFilter::sql(window_filter(run_id, rt_min, rt_max, ms_level));
  TRY_ASSIGN(std::vector<arrow::RecordBatch> rows,
             run_query(table, std::move(filter), std::move(fragments), columns));
  if (!stored) return rows;
  const std::optional<BatchKeys> keys = spectrum_keys(rows);
  if (!keys) return rows;
  return keep_listed_copies(std::move(rows), *keys, run.copies, *stored);
}

StoreResult<std::vector<arrow::RecordBatch>> fetch_runs(const StoreCore& core) {
  TRY_ASSIGN(std::optional<TableHandle> table,
             existing_table_to_read(core, std::string(kRunsTable)));
  if (!table) return std::vector<arrow::RecordBatch>{};
  // A store grown by many ingests holds a data file per run; the rows of a version are read
  // once, and every later listing of that version answers from them.
  TRY_ASSIGN(const Version version, version_of(*table));
  if (auto known = core.run_rows().find(version)) return **known;
  TRY_ASSIGN(auto read, read_at_one_version(*table, [&] { return run_query(*table, std::nullopt); }));
  auto rows = std::make_shared<const std::vector<arrow::RecordBatch>>(std::move(read.second));
  core.run_rows().record(read.first, rows);
  return *rows;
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
  TRY_ASSIGN(const std::shared_ptr<const RunsListing> all, runs_listing(core, runs));
  const RunListing run = listing_of(*all, run_id);
  if (run.copies == 0) return std::vector<arrow::RecordBatch>{};
  TRY_ASSIGN(TableHandle table, open_or_create_table(core, std::string(kChromatogramsTable),
                                                     chromatograms_schema(), names));
  const auto run_filter = [&] {
    return torvodb::TableFilter::sql("run_id = " + sql_string_literal(run_id));
  };
  // Rows the store did not write (a run_id of another type) are read as they are, and the
  // conversion reports them.
  if (!run_id_is_plain_string(table)) return run_query(table, run_filter());
  // Each ingest stores a run's chromatograms as one data file, so the copies the table holds are
  // the fragments holding the run's rows, each with as many of them. A file may give one id to
  // many chromatograms (or leave it empty), so the ids tell nothing of the copies. Beyond the
  // copies its run rows list, the fragments are those of an ingest that has not (or never) written
  // its run row, and only the first listed ones are read. Fragments of unequal counts (rows
  // deleted or rewritten since) cannot be told apart as copies: every row of the run is read.
  auto dataset = table->dataset().get();
  if (!dataset) return std::unexpected(torvo_error(dataset.error()));
  TRY_ASSIGN(std::vector<RunCounts::FragmentRows> held,
             core.run_counts().rows_per_fragment(std::string(kChromatogramsTable), *dataset,
                                                 run_id));
  if (held.empty()) return std::vector<arrow::RecordBatch>{};
  const bool copies_apart = std::ranges::all_of(
      held, [&](const RunCounts::FragmentRows& f) { return f.second == held.front().second; });
  if (copies_apart && held.size() > run.copies) held.resize(static_cast<size_t>(run.copies));
  torvodb::FragmentSubset fragments{(*dataset)->manifest_ptr(), {}};
  fragments.fragments.reserve(held.size());
  for (auto& [fragment, rows] : held) fragments.fragments.push_back(std::move(fragment));
  return run_query(table, run_filter(), std::move(fragments));
}

void sort_by_scan_and_limit(std::vector<SpectrumRow>& rows, std::optional<uint64_t> limit) {
  std::ranges::stable_sort(rows, {}, &SpectrumRow::scan_num);
  if (limit && rows.size() > *limit) rows.resize(static_cast<size_t>(*limit));
}

}  // namespace kevrilon
