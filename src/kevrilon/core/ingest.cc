#include "kevrilon/core/ingest.h"

#include <vector>

#include "kevrilon/ms/reader.h"
#include "kevrilon/ms/run.h"

namespace kevrilon {

std::string IngestError::to_string() const {
  if (const StoreError* e = store()) return e->to_string();
  return phase_ + mzml()->to_string();
}

base::Result<std::string, IngestError> ingest_mzml(const StoreCore& core, const std::string& path) {
  using Fail = std::unexpected<IngestError>;
  auto opened = ms::MzmlReader::open(path);
  if (!opened) return Fail(IngestError("open mzml: ", std::move(opened.error())));
  ms::MzmlReader reader = std::move(*opened);

  std::vector<SpectrumRow> buffer;
  buffer.reserve(kSpectraBatchRows);
  uint32_t spectra = 0;
  uint32_t ms1 = 0;
  uint32_t msn = 0;
  while (true) {
    auto next = reader.next_spectrum();
    if (!next) return Fail(IngestError("parse spectrum: ", std::move(next.error())));
    if (!*next) break;
    ++spectra;
    if ((*next)->ms_level == 1) {
      ++ms1;
    } else if ((*next)->ms_level != 0) {
      ++msn;
    }
    buffer.push_back(std::move(**next));
    if (buffer.size() == kSpectraBatchRows) {
      TRY(write_spectra(core, buffer));
      buffer.clear();
    }
  }
  TRY(write_spectra(core, buffer));

  auto chromatograms = reader.chromatograms();
  if (!chromatograms) {
    return Fail(IngestError("parse chromatograms: ", std::move(chromatograms.error())));
  }
  auto run = ms::finish_run_row(reader.run_row(), reader.skeleton(), spectra, ms1, msn);
  if (!run) return Fail(IngestError("finalize run: ", std::move(run.error())));
  // The run row goes last: it marks the run complete, and readers show nothing of a run without
  // it (a reader never sees the run listed with its chromatograms still missing).
  TRY(write_chromatograms(core, *chromatograms));
  TRY(write_run(core, *run));
  return reader.run_id();
}

}  // namespace kevrilon
