// The steps of the mzML window demo, each usable on its own: mzML -> spectra record batches,
// batches -> one data file through the object store, and a retention-time window read back from
// that file with only the columns it needs.
//
//   auto run = read_mzml_batches("run.mzML");                       // batches of 2,048 spectra
//   auto bytes = write_spectra_file(run->batches, "build/demo/run.torvo");
//   auto hits = query_window("build/demo/run.torvo", {300, 360, 2}, cache);
//   window_filter_text({300, 360, 2}) == "rt >= 300 AND rt <= 360 AND ms_level = 2"
// Errors come back as display texts: the demo only prints them.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "torvo/cache/torvo_cache.h"

namespace kevrilon::demo {

template <class T>
using DemoResult = std::expected<T, std::string>;

struct MzmlBatches {
  std::string run_id;
  std::vector<arrow::RecordBatch> batches;  // spectra table rows, in file order
  std::map<int, uint64_t> per_level;        // spectra per MS level
  uint64_t spectra = 0;
  uint64_t peaks = 0;
  size_t chromatograms = 0;
};

DemoResult<MzmlBatches> read_mzml_batches(const std::string& path, size_t batch_rows = 2048);

// Writes `batches` (spectra table schema) as one data file at `path` (a local file path; its
// folder is created) and returns the file's size in bytes.
DemoResult<uint64_t> write_spectra_file(const std::vector<arrow::RecordBatch>& batches,
                                        const std::string& path);

// rt in [rt_min, rt_max], and ms_level when it is not 0. Infinite bounds are left out.
struct Window {
  double rt_min = -std::numeric_limits<double>::infinity();
  double rt_max = std::numeric_limits<double>::infinity();
  int ms_level = 0;
};

// The window as a SQL filter over the spectra table. Spectra without a retention time never
// pass, so an unbounded window is "rt IS NOT NULL".
std::string window_filter_text(const Window& window);

// The columns a window answer carries.
inline const std::vector<std::string>& window_columns() {
  static const std::vector<std::string> names{"scan_num", "ms_level", "rt"};
  return names;
}

struct WindowAnswer {
  uint64_t file_rows = 0;                   // rows in the data file
  uint64_t hits = 0;                        // rows that pass the window
  std::vector<arrow::RecordBatch> batches;  // those rows: scan_num, ms_level, rt
};

// Opens the data file at `path` (metadata through `cache`), reads only window_columns() and
// keeps the rows that pass window_filter_text(window), evaluated by the SQL expression engine.
DemoResult<WindowAnswer> query_window(const std::string& path, const Window& window,
                                      const torvo::TorvoCache& cache);

}  // namespace kevrilon::demo
