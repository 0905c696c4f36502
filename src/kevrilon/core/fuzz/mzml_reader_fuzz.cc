// Fuzz target: any bytes as an mzML document through the whole reader, the run row and the
// record batches. Bad input must end in an error that says what is wrong, never in a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kevrilon/core/batches.h"
#include "kevrilon/ms/reader.h"
#include "kevrilon/ms/run.h"

namespace {

void require_message(const kevrilon::ms::MzmlError& e) {
  if (e.to_string().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kevrilon::ms;
  auto reader =
      MzmlReader::from_bytes("fuzz.mzML", std::string(reinterpret_cast<const char*>(data), size));
  if (!reader) {
    require_message(reader.error());
    return 0;
  }
  std::vector<kevrilon::SpectrumRow> rows;
  uint32_t ms1 = 0;
  uint32_t msn = 0;
  while (true) {
    auto row = reader->next_spectrum();
    if (!row) {
      require_message(row.error());
      return 0;
    }
    if (!*row) break;
    if ((*row)->ms_level == 1) ++ms1;
    if ((*row)->ms_level > 1) ++msn;
    rows.push_back(std::move(**row));
  }
  auto chroms = reader->chromatograms();
  if (!chroms) {
    require_message(chroms.error());
    return 0;
  }
  auto run = finish_run_row(reader->run_row(), reader->skeleton(),
                            static_cast<uint32_t>(rows.size()), ms1, msn);
  if (!run) std::abort();  // the skeleton is valid UTF-8, so its JSON cannot fail
  // Rows made by the reader always fit their schemas.
  if (!rows.empty() && !kevrilon::spectra_batch(rows)) std::abort();
  if (!chroms->empty() && !kevrilon::chromatograms_batch(*chroms)) std::abort();
  if (!kevrilon::run_batch(*run)) std::abort();
  return 0;
}
