/*
 * Builds the column layouts of the store's tables from two field helpers, which differ only in the
 * nullable flag, and one list helper. The table functions in store.cc use a layout only when they
 * create a table: an existing one is opened without comparing its columns to these, so an edit
 * here reaches only tables created afterwards.
 */
#include "kevrilon/core/schemas.h"

namespace kevrilon {

namespace {

using arrow::DataType;
using arrow::Field;

Field nullable(const char* name, DataType type) { return Field(name, std::move(type), true); }
Field required(const char* name, DataType type) { return Field(name, std::move(type), false); }

// LargeList whose element field "item" is not nullable: stored lists never hold a null.
DataType large_list_of(DataType element) {
  // LargeList offsets are 64-bit, so the lists of one batch may together pass the 2^31 - 1
  // elements that a plain list's offsets allow.
  return DataType::large_list(Field("item", std::move(element), false));
}

}  // namespace

// The default indexes name run_id, scan_num, rt and ms_level, so renaming one here breaks their
// creation. A spectrum without peaks needs empty mz and intensity lists, since neither may be
// null.
arrow::SchemaRef spectra_schema() {
  return arrow::Schema::make({
      required("run_id", DataType::utf8()),
      required("scan_num", DataType::uint32()),
      nullable("native_id", DataType::utf8()),
      required("ms_level", DataType::uint8()),
      nullable("rt", DataType::float64()),
      nullable("tic", DataType::float64()),
      nullable("base_peak_mz", DataType::float64()),
      nullable("base_peak_intensity", DataType::float64()),
      nullable("polarity", DataType::int8()),
      nullable("centroided", DataType::boolean()),
      nullable("precursor_mz", DataType::float64()),
      nullable("precursor_charge", DataType::int8()),
      nullable("precursor_intensity", DataType::float64()),
      nullable("isolation_window_target", DataType::float64()),
      nullable("isolation_window_lower", DataType::float64()),
      nullable("isolation_window_upper", DataType::float64()),
      nullable("activation", DataType::utf8()),
      nullable("collision_energy", DataType::float32()),
      nullable("inv_mobility", DataType::float64()),
      nullable("mz_precision", DataType::uint8()),
      nullable("intensity_precision", DataType::uint8()),
      nullable("scan_window_lower", DataType::float64()),
      nullable("scan_window_upper", DataType::float64()),
      required("mz", large_list_of(DataType::float64())),
      required("intensity", large_list_of(DataType::float32())),
      nullable("cv_params", DataType::utf8()),
  });
}

// A null count stays distinct from a count of zero. Both times are text, so Arrow accepts any
// string there.
arrow::SchemaRef runs_schema() {
  return arrow::Schema::make({
      required("run_id", DataType::utf8()),
      nullable("source_path", DataType::utf8()),
      required("source_format", DataType::utf8()),
      nullable("instrument", DataType::utf8()),
      nullable("start_time", DataType::utf8()),
      nullable("ingested_at", DataType::utf8()),
      nullable("spectrum_count", DataType::uint32()),
      nullable("ms1_count", DataType::uint32()),
      nullable("ms2_count", DataType::uint32()),
      nullable("run_metadata", DataType::utf8()),
  });
}

// Times are float32 here but rt is float64 in the spectra: 0.1 stored here widens to about
// 0.1000000015, so exact comparison between them can fail.
arrow::SchemaRef chromatograms_schema() {
  return arrow::Schema::make({
      required("run_id", DataType::utf8()),
      required("chrom_id", DataType::utf8()),
      nullable("chrom_type", DataType::utf8()),
      nullable("precursor_mz", DataType::float64()),
      nullable("product_mz", DataType::float64()),
      required("time", large_list_of(DataType::float32())),
      required("intensity", large_list_of(DataType::float32())),
      nullable("cv_params", DataType::utf8()),
  });
}

}  // namespace kevrilon
