/*
 * Reads Arrow record batches back into spectrum, chromatogram and run rows, or exposes a spectra
 * batch's columns without copying its peaks. Columns are looked up by name once per batch: a
 * required one that is missing or mistyped ends the read with an InternalFailure, while an
 * optional one then reads as absent. The *_from_batches functions copy values into rows that own
 * their data. On the other path, spectrum_columns checks the list offsets up front, rows_by_scan
 * picks and orders positions, and mz_of and intensity_of return views into the batch.
 */
#include "kevrilon/core/from_batch.h"

#include <algorithm>
#include <utility>

namespace kevrilon {

namespace {

// std::unexpected converts to a result of any value type, so this one helper serves functions with
// different return types.
std::unexpected<InternalFailure> failure(std::string message) {
  return std::unexpected(InternalFailure{std::move(message)});
}

// Position of the first field of that name, or the schema's description of the failed lookup.
base::Result<int, std::string> column_index(const arrow::RecordBatch& batch,
                                            std::string_view name) {
  // The schema's error is reduced to its message, which required_column and list_column append to
  // their own text and optional_column drops.
  auto index = batch.schema()->index_of(name);
  if (!index) return std::unexpected(index.error().message());
  return *index;
}

// A missing column, passed as a null pointer, and a null entry give the same nullopt, so callers
// need not tell them apart. The decay in the return type makes the optional hold a plain value.
// The decltype there is never evaluated, so a null column does no harm in it.
template <class A>
auto read_optional(const A* column, int64_t row)
    -> std::optional<std::decay_t<decltype(column->value(row))>> {
  if (!column || !column->is_valid(row)) return std::nullopt;
  return column->value(row);
}

// Copies the text into a string of its own, so the row stays valid after the batch is gone.
std::optional<std::string> read_text(const arrow::StringArray* column, int64_t row) {
  if (!column || !column->is_valid(row)) return std::nullopt;
  return std::string(column->value(row));
}

// Checks the type of the items inside the list, which is separate from the column being a list at
// all. type_message becomes the whole failure text.
template <class A>
FromBatchResult<const A*> list_items(const arrow::LargeListArray& list, const char* type_message) {
  const auto* values = list.values()->template try_as<A>();
  if (!values) return failure(type_message);
  return values;
}

// A list entry whose offsets run past its items (or backwards) is a broken batch, reported like a
// mistyped column: copying it would read past the batch's buffers.
bool offsets_fit(const arrow::LargeListArray& list, int64_t row, int64_t items) {
  // With 3 items, offsets 2 and 5 are refused because 5 > 3, and 3 and 2 because the end precedes
  // the start. Equal offsets are fine and mean an empty list. Ruling out negatives here also keeps
  // the unsigned casts in items_of from wrapping to huge values.
  int64_t begin = list.value_offset(row);
  int64_t end = list.value_offset(row + 1);
  return begin >= 0 && end >= begin && end <= items;
}

// Row `row`'s items; its offsets are checked beforehand.
template <class A>
auto items_of(const arrow::LargeListArray& list, const A& items, int64_t row) {
  // Offsets 2 and 5 give a view of items 2, 3 and 4. Nothing is copied, so the view lasts only as
  // long as the item array.
  return items.values().subspan(static_cast<size_t>(list.value_offset(row)),
                                static_cast<size_t>(list.value_length(row)));
}

// Checks the item type and the offsets before touching an item, then copies. This happens per row,
// so a batch without rows never reports mistyped items.
template <class T, class A>
FromBatchResult<std::vector<T>> list_values(const arrow::LargeListArray& list, int64_t row,
                                            const char* type_message) {
  TRY_ASSIGN(const A* values, list_items<A>(list, type_message));
  if (!offsets_fit(list, row, values->length())) return failure("list offsets");
  auto span = items_of(list, *values, row);
  return std::vector<T>(span.begin(), span.end());
}

}  // namespace

// Separates the two ways a column can fail: no field of that name, or an array of another type.
// The returned pointer borrows from the batch, which must outlive it.
template <class A>
FromBatchResult<const A*> required_column(const arrow::RecordBatch& batch, std::string_view name) {
  auto index = column_index(batch, name);
  if (!index) return failure("missing column: " + index.error());
  const auto* column = batch.column(*index)->template try_as<A>();
  if (!column) return failure("type");
  return column;
}

// Null stands for a missing column and also for one whose type differs from A. Either way the
// field reads as absent in each row, with no error.
template <class A>
const A* optional_column(const arrow::RecordBatch& batch, std::string_view name) {
  auto index = column_index(batch, name);
  if (!index) return nullptr;
  return batch.column(*index)->template try_as<A>();
}

// The templates are defined in this source file, so other files can link only against the
// instantiations listed below. Using an accessor with another array type means adding a line here.
#define KEVRILON_COLUMN_ACCESSORS(A)                                               \
  template FromBatchResult<const A*> required_column<A>(const arrow::RecordBatch&, \
                                                        std::string_view);         \
  template const A* optional_column<A>(const arrow::RecordBatch&, std::string_view);
// LargeListArray is not listed because list columns go through list_column, which returns a shared
// pointer.
KEVRILON_COLUMN_ACCESSORS(arrow::StringArray)
KEVRILON_COLUMN_ACCESSORS(arrow::UInt8Array)
KEVRILON_COLUMN_ACCESSORS(arrow::Int8Array)
KEVRILON_COLUMN_ACCESSORS(arrow::UInt32Array)
KEVRILON_COLUMN_ACCESSORS(arrow::Float32Array)
KEVRILON_COLUMN_ACCESSORS(arrow::Float64Array)
KEVRILON_COLUMN_ACCESSORS(arrow::BooleanArray)
#undef KEVRILON_COLUMN_ACCESSORS

FromBatchResult<std::shared_ptr<const arrow::LargeListArray>> list_column(
    const arrow::RecordBatch& batch, std::string_view name) {
  // Unlike the raw pointers from required_column, the result shares ownership, so the list stays
  // alive without the batch.
  auto index = column_index(batch, name);
  if (!index) return failure("missing list col: " + index.error());
  const auto& column = batch.column(*index);
  if (!column->try_as<arrow::LargeListArray>()) return failure("LargeListArray");
  // The try_as check just above has established the type, so a static cast is enough, and it keeps
  // the same reference count.
  return std::static_pointer_cast<const arrow::LargeListArray>(column);
}

// Items must be stored as float64 and are not converted from another type. A different item type
// fails with the text "f64".
FromBatchResult<std::vector<double>> list_f64_values(const arrow::LargeListArray& list,
                                                     int64_t row) {
  return list_values<double, arrow::Float64Array>(list, row, "f64");
}

// The float32 counterpart, used for spectrum intensities and for both chromatogram lists.
FromBatchResult<std::vector<float>> list_f32_values(const arrow::LargeListArray& list,
                                                    int64_t row) {
  return list_values<float, arrow::Float32Array>(list, row, "f32");
}

// Rows come out in batch order and, within a batch, in row order. The first failure returns at
// once and drops the rows gathered so far, so a caller gets the full result or an error.
FromBatchResult<std::vector<SpectrumRow>> spectra_from_batches(
    const std::vector<arrow::RecordBatch>& batches) {
  using DoubleArray = arrow::Float64Array;
  std::vector<SpectrumRow> rows;
  for (const auto& batch : batches) {
    // Looked up again for each batch, because the pointers belong to that batch and its columns
    // may sit at other positions. The order of the lookups decides which missing column is
    // reported first.
    TRY_ASSIGN(auto run_id, required_column<arrow::StringArray>(batch, "run_id"));
    TRY_ASSIGN(auto scan_num, required_column<arrow::UInt32Array>(batch, "scan_num"));
    auto native_id = optional_column<arrow::StringArray>(batch, "native_id");
    TRY_ASSIGN(auto ms_level, required_column<arrow::UInt8Array>(batch, "ms_level"));
    auto rt = optional_column<DoubleArray>(batch, "rt");
    auto tic = optional_column<DoubleArray>(batch, "tic");
    auto base_peak_mz = optional_column<DoubleArray>(batch, "base_peak_mz");
    auto base_peak_intensity = optional_column<DoubleArray>(batch, "base_peak_intensity");
    auto polarity = optional_column<arrow::Int8Array>(batch, "polarity");
    auto centroided = optional_column<arrow::BooleanArray>(batch, "centroided");
    auto precursor_mz = optional_column<DoubleArray>(batch, "precursor_mz");
    auto precursor_charge = optional_column<arrow::Int8Array>(batch, "precursor_charge");
    auto precursor_intensity = optional_column<DoubleArray>(batch, "precursor_intensity");
    auto target = optional_column<DoubleArray>(batch, "isolation_window_target");
    auto lower = optional_column<DoubleArray>(batch, "isolation_window_lower");
    auto upper = optional_column<DoubleArray>(batch, "isolation_window_upper");
    auto activation = optional_column<arrow::StringArray>(batch, "activation");
    auto collision_energy = optional_column<arrow::Float32Array>(batch, "collision_energy");
    auto inv_mobility = optional_column<DoubleArray>(batch, "inv_mobility");
    auto mz_precision = optional_column<arrow::UInt8Array>(batch, "mz_precision");
    auto intensity_precision = optional_column<arrow::UInt8Array>(batch, "intensity_precision");
    auto scan_window_lower = optional_column<DoubleArray>(batch, "scan_window_lower");
    auto scan_window_upper = optional_column<DoubleArray>(batch, "scan_window_upper");
    TRY_ASSIGN(auto mz, list_column(batch, "mz"));
    TRY_ASSIGN(auto intensity, list_column(batch, "intensity"));
    auto cv_params = optional_column<arrow::StringArray>(batch, "cv_params");

    for (int64_t i = 0; i < batch.num_rows(); ++i) {
      SpectrumRow row;
      row.run_id = std::string(run_id->value(i));
      row.scan_num = scan_num->value(i);
      row.native_id = read_text(native_id, i);
      row.ms_level = ms_level->value(i);
      row.rt = read_optional(rt, i);
      row.tic = read_optional(tic, i);
      row.base_peak_mz = read_optional(base_peak_mz, i);
      row.base_peak_intensity = read_optional(base_peak_intensity, i);
      row.polarity = read_optional(polarity, i);
      row.centroided = read_optional(centroided, i);
      // The order must match the members of PrecursorInfo, since three neighbouring window values
      // of the same type could be swapped without a compile error.
      PrecursorInfo precursor{read_optional(precursor_mz, i),
                              read_optional(precursor_charge, i),
                              read_optional(precursor_intensity, i),
                              read_optional(target, i),
                              read_optional(lower, i),
                              read_optional(upper, i)};
      // The group is kept if at least one of its six values is present, so a lone charge of 2 is
      // enough. A row written with an empty group comes back with no group at all.
      if (precursor != PrecursorInfo{}) row.precursor = precursor;
      row.activation = read_text(activation, i);
      row.collision_energy = read_optional(collision_energy, i);
      row.inv_mobility = read_optional(inv_mobility, i);
      row.mz_precision = read_optional(mz_precision, i);
      row.intensity_precision = read_optional(intensity_precision, i);
      row.scan_window_lower = read_optional(scan_window_lower, i);
      row.scan_window_upper = read_optional(scan_window_upper, i);
      // Offsets are checked here for each row and list, so a broken row late in a batch fails the
      // call after earlier rows were already read.
      TRY_ASSIGN(row.mz, list_f64_values(*mz, i));
      TRY_ASSIGN(row.intensity, list_f32_values(*intensity, i));
      row.cv_params = read_text(cv_params, i);
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// Relies on spectrum_columns having set mz_items and checked the offsets, and makes no check
// itself. The row must lie within the batch, and the view must not outlive the item array.
std::span<const double> SpectrumColumns::mz_of(int64_t row) const {
  return items_of(*mz, *mz_items, row);
}

std::span<const float> SpectrumColumns::intensity_of(int64_t row) const {
  return items_of(*intensity, *intensity_items, row);
}

// Fetches just the columns this view offers and copies no values. Apart from the two shared list
// pointers, the members point into the batch, so it has to stay alive while they are used.
FromBatchResult<SpectrumColumns> spectrum_columns(const arrow::RecordBatch& batch) {
  SpectrumColumns c;
  TRY_ASSIGN(c.run_id, required_column<arrow::StringArray>(batch, "run_id"));
  TRY_ASSIGN(c.scan_num, required_column<arrow::UInt32Array>(batch, "scan_num"));
  c.native_id = optional_column<arrow::StringArray>(batch, "native_id");
  TRY_ASSIGN(c.ms_level, required_column<arrow::UInt8Array>(batch, "ms_level"));
  c.rt = optional_column<arrow::Float64Array>(batch, "rt");
  c.tic = optional_column<arrow::Float64Array>(batch, "tic");
  c.precursor_mz = optional_column<arrow::Float64Array>(batch, "precursor_mz");
  TRY_ASSIGN(c.mz, list_column(batch, "mz"));
  TRY_ASSIGN(c.intensity, list_column(batch, "intensity"));
  // Checked row by row, in the order spectra_from_batches reads them.
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    // The item array is fetched at the first row and reused for the others. An empty batch
    // therefore leaves the pointer null and does not complain about a wrong item type, just as
    // spectra_from_batches behaves.
    if (!c.mz_items) {
      TRY_ASSIGN(c.mz_items, list_items<arrow::Float64Array>(*c.mz, "f64"));
    }
    // Checking mz before intensity within each row keeps the first error the same on both paths.
    // If the intensity items are mistyped and row 1 has bad mz offsets, row 0 already fails with
    // "f32".
    if (!offsets_fit(*c.mz, i, c.mz_items->length())) return failure("list offsets");
    if (!c.intensity_items) {
      TRY_ASSIGN(c.intensity_items, list_items<arrow::Float32Array>(*c.intensity, "f32"));
    }
    if (!offsets_fit(*c.intensity, i, c.intensity_items->length())) return failure("list offsets");
  }
  return c;
}

// Returns positions, as batch index and row, instead of rows, so ordering a window moves no peak
// data. Filtering comes first, then sorting, then the limit.
std::vector<RowPosition> rows_by_scan(const std::vector<SpectrumColumns>& batches,
                                      std::optional<uint64_t> limit,
                                      std::optional<uint8_t> ms_level) {
  // Keeps the scan number next to its position, so the sort need not go back to the columns for
  // each comparison.
  struct Keyed {
    uint32_t scan;
    RowPosition at;
  };
  std::vector<Keyed> rows;
  size_t total = 0;
  for (const auto& b : batches) total += static_cast<size_t>(b.scan_num->length());
  // The total counts rows before the level filter, so it is an upper bound and the vector does not
  // grow in the loop.
  rows.reserve(total);
  // A window's rows mostly come in scan order already; then there is nothing to sort.
  bool in_order = true;
  for (size_t b = 0; b < batches.size(); ++b) {
    const auto& scan = *batches[b].scan_num;
    const auto& level = *batches[b].ms_level;
    for (int64_t i = 0; i < scan.length(); ++i) {
      // With a level given, a row whose level is null is skipped. Without one, such rows are kept.
      if (ms_level && !(level.is_valid(i) && level.value(i) == *ms_level)) continue;
      const uint32_t s = scan.value(i);
      // Compares with the last row kept, across batch borders too. Scans 3, 5, 5, 9 count as
      // ordered, while 3, 9, 5 clears the flag for good.
      in_order = in_order && (rows.empty() || rows.back().scan <= s);
      rows.push_back({s, {static_cast<uint32_t>(b), i}});
    }
  }
  // A stable sort leaves rows of equal scan number in reading order, which is also what the
  // unsorted shortcut gives.
  if (!in_order) std::ranges::stable_sort(rows, {}, &Keyed::scan);
  // Cutting after the sort keeps the lowest scan numbers: scans 9, 2, 5 with a limit of 2 give 2
  // and 5. A limit of 0 gives an empty result. The cast loses nothing, as the limit is below
  // rows.size() here.
  if (limit && rows.size() > *limit) rows.resize(static_cast<size_t>(*limit));
  std::vector<RowPosition> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.at);
  return out;
}

// Follows the same pattern as the spectra reader, with run_id, chrom_id and the two lists
// required. A missing precursor or product m/z simply stays absent.
FromBatchResult<std::vector<ChromatogramRow>> chromatograms_from_batches(
    const std::vector<arrow::RecordBatch>& batches) {
  std::vector<ChromatogramRow> rows;
  for (const auto& batch : batches) {
    TRY_ASSIGN(auto run_id, required_column<arrow::StringArray>(batch, "run_id"));
    TRY_ASSIGN(auto chrom_id, required_column<arrow::StringArray>(batch, "chrom_id"));
    auto chrom_type = optional_column<arrow::StringArray>(batch, "chrom_type");
    auto precursor_mz = optional_column<arrow::Float64Array>(batch, "precursor_mz");
    auto product_mz = optional_column<arrow::Float64Array>(batch, "product_mz");
    TRY_ASSIGN(auto time, list_column(batch, "time"));
    TRY_ASSIGN(auto intensity, list_column(batch, "intensity"));
    auto cv_params = optional_column<arrow::StringArray>(batch, "cv_params");
    for (int64_t i = 0; i < batch.num_rows(); ++i) {
      ChromatogramRow row;
      row.run_id = std::string(run_id->value(i));
      row.chrom_id = std::string(chrom_id->value(i));
      row.chrom_type = read_text(chrom_type, i);
      row.precursor_mz = read_optional(precursor_mz, i);
      row.product_mz = read_optional(product_mz, i);
      TRY_ASSIGN(row.time, list_f32_values(*time, i));
      TRY_ASSIGN(row.intensity, list_f32_values(*intensity, i));
      row.cv_params = read_text(cv_params, i);
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// Requires run_id and source_format and lets the other columns be missing, so a batch holding just
// those two still gives usable rows.
FromBatchResult<std::vector<RunRow>> runs_from_batches(
    const std::vector<arrow::RecordBatch>& batches) {
  std::vector<RunRow> rows;
  for (const auto& batch : batches) {
    TRY_ASSIGN(auto run_id, required_column<arrow::StringArray>(batch, "run_id"));
    auto source_path = optional_column<arrow::StringArray>(batch, "source_path");
    TRY_ASSIGN(auto source_format, required_column<arrow::StringArray>(batch, "source_format"));
    auto instrument = optional_column<arrow::StringArray>(batch, "instrument");
    auto start_time = optional_column<arrow::StringArray>(batch, "start_time");
    auto ingested_at = optional_column<arrow::StringArray>(batch, "ingested_at");
    auto spectrum_count = optional_column<arrow::UInt32Array>(batch, "spectrum_count");
    auto ms1_count = optional_column<arrow::UInt32Array>(batch, "ms1_count");
    auto ms2_count = optional_column<arrow::UInt32Array>(batch, "ms2_count");
    auto run_metadata = optional_column<arrow::StringArray>(batch, "run_metadata");
    for (int64_t i = 0; i < batch.num_rows(); ++i) {
      RunRow row;
      row.run_id = std::string(run_id->value(i));
      row.source_path = read_text(source_path, i);
      row.source_format = std::string(source_format->value(i));
      row.instrument = read_text(instrument, i);
      row.start_time = read_text(start_time, i);
      row.ingested_at = read_text(ingested_at, i);
      // A count that is absent stays an empty optional and is not turned into 0, so an unknown
      // count differs from a run without spectra.
      row.spectrum_count = read_optional(spectrum_count, i);
      row.ms1_count = read_optional(ms1_count, i);
      row.ms2_count = read_optional(ms2_count, i);
      row.run_metadata = read_text(run_metadata, i);
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace kevrilon
