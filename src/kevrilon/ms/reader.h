// MzmlReader: one mzML or indexedmzML file, read whole into memory and framed by byte searches.
// Spectra are cut out and parsed one fragment at a time; the chromatogram list is parsed at once.
//
//   auto reader = MzmlReader::open(path);            // reads, frames, begins the run row
//   while (auto row = reader->next_spectrum()) ...   // MzmlResult<std::optional<SpectrumRow>>
//   auto chroms = reader->chromatograms();
//
// Not thread-safe. The reader parses fragments in place, so each spectrum is read once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kevrilon/records/rows.h"
#include "kevrilon/ms/mzml_error.h"
#include "kevrilon/ms/run.h"
#include "kevrilon/ms/spectrum_parser.h"

namespace kevrilon::ms {

class MzmlReader {
 public:
  // Reads the file at `path` and frames it.
  static MzmlResult<MzmlReader> open(const std::string& path);
  // Frames bytes already in memory, as if read from `path` (which only names the run).
  static MzmlResult<MzmlReader> from_bytes(std::string path, std::string bytes);

  // The next spectrum, nullopt after the last one.
  MzmlResult<std::optional<SpectrumRow>> next_spectrum();
  // Every chromatogram of the document in order; empty without a chromatogram list.
  MzmlResult<std::vector<ChromatogramRow>> chromatograms();

  const std::string& run_id() const { return run_id_; }
  const MzmlSkeleton& skeleton() const { return skeleton_; }
  // The run row as begun at open; finish_run_row completes it.
  const RunRow& run_row() const { return run_row_; }
  uint64_t file_size() const { return file_size_; }

  MzmlReader(MzmlReader&&) = default;
  MzmlReader& operator=(MzmlReader&&) = default;

 private:
  MzmlReader() = default;

  std::string bytes_;  // the whole document (UTF-8; an ISO-8859-1 file is transcoded)
  uint64_t file_size_ = 0;
  size_t spectra_end_ = 0;
  size_t cursor_ = 0;
  bool end_known_ = false;  // end_at_ holds the first "</spectrum>" at or after the last start
  size_t end_at_ = 0;       // npos: none before the end of the list
  std::optional<std::pair<size_t, size_t>> chromatogram_region_;
  std::string run_id_;
  MzmlSkeleton skeleton_;
  RunRow run_row_;
  std::unique_ptr<SpectrumParser> parser_;
};

}  // namespace kevrilon::ms
