// The ingest of one mzML or indexedmzML file into a store: spectra written in batches of 2,048
// rows, all of them committed as one version of `spectra` once the file is read, then every
// chromatogram in one batch, then the run row. Every ingest appends. What a failed, interrupted
// or killed ingest wrote before its commits is never seen; the run row is written last, so the
// queries hide a run without one. The spectra are parsed on the CPU pool ("torvo-cpu"), each
// batch while the one before it is written (a batch of few bytes, as a small file's, on the
// calling thread, without starting the pool); which failure ends an ingest is as if the spectra
// were parsed one by one.
//
//   auto run_id = ingest_mzml(core, "/data/run.mzML");
//   if (!run_id) ... run_id.error().to_string()   // "open mzml: io error: ..."
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <variant>

#include "kevrilon/core/store.h"
#include "kevrilon/ms/mzml_error.h"
#include "platform/base/result.h"

namespace kevrilon {

inline constexpr size_t kSpectraBatchRows = 2048;

// A reader failure behind the name of the phase it ended ("open mzml: ", "parse spectrum: ",
// "parse chromatograms: ", "finalize run: "), or a store failure with no prefix.
class IngestError {
 public:
  IngestError(std::string phase, ms::MzmlError error)
      : phase_(std::move(phase)), cause_(std::move(error)) {}
  IngestError(StoreError error) : cause_(std::move(error)) {}  // NOLINT
  // The caller asked the ingest to stop; nothing of it is visible.
  static IngestError interrupted() {
    IngestError e(StoreError::message("interrupted"));
    e.interrupted_ = true;
    return e;
  }

  bool is_interrupted() const { return interrupted_; }

  const ms::MzmlError* mzml() const { return std::get_if<ms::MzmlError>(&cause_); }
  const StoreError* store() const { return std::get_if<StoreError>(&cause_); }
  std::string to_string() const;

 private:
  std::string phase_;
  bool interrupted_ = false;
  std::variant<ms::MzmlError, StoreError> cause_;
};

// Returns the run id, 16 lowercase hexadecimal digits. `interrupted`, when given, is asked on the
// calling thread between batches whether to stop; a stopped ingest leaves nothing visible.
base::Result<std::string, IngestError> ingest_mzml(
    const StoreCore& core, const std::string& path,
    const std::function<bool()>& interrupted = nullptr);

}  // namespace kevrilon
