#include "kevrilon/core/from_batch.h"

#include <utility>

namespace kevrilon {

namespace {

std::unexpected<InternalFailure> failure(std::string message) {
  return std::unexpected(InternalFailure{std::move(message)});
}

// Position of the first field of that name, or the schema's description of the failed lookup.
base::Result<int, std::string> column_index(const arrow::RecordBatch& batch,
                                            std::string_view name) {
  auto index = batch.schema()->index_of(name);
  if (!index) return std::unexpected(index.error().message());
  return *index;
}

template <class A>
auto read_optional(const A* column, int64_t row)
    -> std::optional<std::decay_t<decltype(column->value(row))>> {
  if (!column || !column->is_valid(row)) return std::nullopt;
  return column->value(row);
}

std::optional<std::string> read_text(const arrow::StringArray* column, int64_t row) {
  if (!column || !column->is_valid(row)) return std::nullopt;
  return std::string(column->value(row));
}

template <class T, class A>
FromBatchResult<std::vector<T>> list_values(const arrow::LargeListArray& list, int64_t row,
                                            const char* type_message) {
  const auto* values = list.values()->template try_as<A>();
  if (!values) return failure(type_message);
  int64_t begin = list.value_offset(row);
  int64_t end = list.value_offset(row + 1);
  if (begin < 0 || end < begin || end > values->length()) return failure("list offsets");
  auto span = values->values();
  return std::vector<T>(span.begin() + begin, span.begin() + end);
}

}  // namespace

template <class A>
FromBatchResult<const A*> required_column(const arrow::RecordBatch& batch, std::string_view name) {
  auto index = column_index(batch, name);
  if (!index) return failure("missing column: " + index.error());
  const auto* column = batch.column(*index)->template try_as<A>();
  if (!column) return failure("type");
  return column;
}

template <class A>
const A* optional_column(const arrow::RecordBatch& batch, std::string_view name) {
  auto index = column_index(batch, name);
  if (!index) return nullptr;
  return batch.column(*index)->template try_as<A>();
}

#define KEVRILON_COLUMN_ACCESSORS(A)                                               \
  template FromBatchResult<const A*> required_column<A>(const arrow::RecordBatch&, \
                                                        std::string_view);         \
  template const A* optional_column<A>(const arrow::RecordBatch&, std::string_view);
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
  auto index = column_index(batch, name);
  if (!index) return failure("missing list col: " + index.error());
  const auto& column = batch.column(*index);
  if (!column->try_as<arrow::LargeListArray>()) return failure("LargeListArray");
  return std::static_pointer_cast<const arrow::LargeListArray>(column);
}

FromBatchResult<std::vector<double>> list_f64_values(const arrow::LargeListArray& list,
                                                     int64_t row) {
  return list_values<double, arrow::Float64Array>(list, row, "f64");
}

FromBatchResult<std::vector<float>> list_f32_values(const arrow::LargeListArray& list,
                                                    int64_t row) {
  return list_values<float, arrow::Float32Array>(list, row, "f32");
}

FromBatchResult<std::vector<SpectrumRow>> spectra_from_batches(
    const std::vector<arrow::RecordBatch>& batches) {
  using DoubleArray = arrow::Float64Array;
  std::vector<SpectrumRow> rows;
  for (const auto& batch : batches) {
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
      PrecursorInfo precursor{read_optional(precursor_mz, i),
                              read_optional(precursor_charge, i),
                              read_optional(precursor_intensity, i),
                              read_optional(target, i),
                              read_optional(lower, i),
                              read_optional(upper, i)};
      if (precursor != PrecursorInfo{}) row.precursor = precursor;
      row.activation = read_text(activation, i);
      row.collision_energy = read_optional(collision_energy, i);
      row.inv_mobility = read_optional(inv_mobility, i);
      row.mz_precision = read_optional(mz_precision, i);
      row.intensity_precision = read_optional(intensity_precision, i);
      row.scan_window_lower = read_optional(scan_window_lower, i);
      row.scan_window_upper = read_optional(scan_window_upper, i);
      TRY_ASSIGN(row.mz, list_f64_values(*mz, i));
      TRY_ASSIGN(row.intensity, list_f32_values(*intensity, i));
      row.cv_params = read_text(cv_params, i);
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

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
