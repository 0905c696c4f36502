// Row records of the store's three tables: one field per column, plain values that own their text
// and arrays. An absent optional field is a null in its column.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kevrilon {

// The precursor group of a spectrum, present or absent as a whole; each field is optional too.
struct PrecursorInfo {
  std::optional<double> precursor_mz;
  std::optional<int8_t> precursor_charge;
  std::optional<double> precursor_intensity;
  std::optional<double> isolation_window_target;
  std::optional<double> isolation_window_lower;
  std::optional<double> isolation_window_upper;

  bool operator==(const PrecursorInfo&) const = default;
};

// One spectrum of one run (table `spectra`).
struct SpectrumRow {
  std::string run_id;
  uint32_t scan_num = 0;
  std::optional<std::string> native_id;
  uint8_t ms_level = 0;
  std::optional<double> rt;
  std::optional<double> tic;
  std::optional<double> base_peak_mz;
  std::optional<double> base_peak_intensity;
  std::optional<int8_t> polarity;
  std::optional<bool> centroided;
  std::optional<PrecursorInfo> precursor;
  std::optional<std::string> activation;
  std::optional<float> collision_energy;
  std::optional<double> inv_mobility;
  std::optional<uint8_t> mz_precision;
  std::optional<uint8_t> intensity_precision;
  std::optional<double> scan_window_lower;
  std::optional<double> scan_window_upper;
  std::vector<double> mz;
  std::vector<float> intensity;
  std::optional<std::string> cv_params;  // JSON array text

  bool operator==(const SpectrumRow&) const = default;
};

// One chromatogram of one run (table `chromatograms`).
struct ChromatogramRow {
  std::string run_id;
  std::string chrom_id;
  std::optional<std::string> chrom_type;
  std::optional<double> precursor_mz;
  std::optional<double> product_mz;
  std::vector<float> time;
  std::vector<float> intensity;
  std::optional<std::string> cv_params;  // JSON array text

  bool operator==(const ChromatogramRow&) const = default;
};

// One ingested file (table `runs`).
struct RunRow {
  std::string run_id;
  std::optional<std::string> source_path;
  std::string source_format;
  std::optional<std::string> instrument;
  std::optional<std::string> start_time;
  std::optional<std::string> ingested_at;
  std::optional<uint32_t> spectrum_count;
  std::optional<uint32_t> ms1_count;
  std::optional<uint32_t> ms2_count;
  std::optional<std::string> run_metadata;  // JSON object text

  bool operator==(const RunRow&) const = default;
};

}  // namespace kevrilon
