// Reads one mzML file into the store's record batches and answers a retention-time window
// query over them in memory: the reading half of an ingest, until the storage engine lands.
//
//   kevrilon_mzml_window FILE [RT_MIN RT_MAX [MS_LEVEL]]
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "kevrilon/core/batches.h"
#include "kevrilon/core/version.h"
#include "kevrilon/ms/reader.h"
#include "platform/arrow/array.h"

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "error: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s FILE [RT_MIN RT_MAX [MS_LEVEL]]\n", argv[0]);
    return 2;
  }
  double rt_min = argc >= 4 ? std::atof(argv[2]) : -std::numeric_limits<double>::infinity();
  double rt_max = argc >= 4 ? std::atof(argv[3]) : std::numeric_limits<double>::infinity();
  int ms_level = argc == 5 ? std::atoi(argv[4]) : 0;

  auto reader = kevrilon::ms::MzmlReader::open(argv[1]);
  if (!reader) return fail(reader.error().to_string());

  // Batches of 2,048 spectra, as an ingest writes them.
  std::vector<arrow::RecordBatch> batches;
  std::vector<kevrilon::SpectrumRow> pending;
  std::map<int, int> per_level;
  uint64_t peaks = 0;
  for (;;) {
    auto next = reader->next_spectrum();
    if (!next) return fail(next.error().to_string());
    if (!next->has_value()) break;
    per_level[(*next)->ms_level]++;
    peaks += (*next)->mz.size();
    pending.push_back(std::move(**next));
    if (pending.size() == 2048) {
      auto batch = kevrilon::spectra_batch(pending);
      if (!batch) return fail(batch.error().to_string());
      batches.push_back(std::move(*batch));
      pending.clear();
    }
  }
  if (!pending.empty()) {
    auto batch = kevrilon::spectra_batch(pending);
    if (!batch) return fail(batch.error().to_string());
    batches.push_back(std::move(*batch));
  }
  auto chroms = reader->chromatograms();
  if (!chroms) return fail(chroms.error().to_string());

  std::printf("kevrilon %s\n", kevrilon::kVersion);
  std::printf("run %s\n", reader->run_id().c_str());
  uint64_t spectra = 0;
  for (const auto& [level, n] : per_level) spectra += n;
  std::printf("spectra %llu (", static_cast<unsigned long long>(spectra));
  for (const auto& [level, n] : per_level) std::printf(" MS%d:%d", level, n);
  std::printf(" ), peaks %llu, chromatograms %zu, batches %zu\n",
              static_cast<unsigned long long>(peaks), chroms->size(), batches.size());

  // The window query: rt in [rt_min, rt_max] and, when given, the MS level.
  uint64_t hits = 0;
  int shown = 0;
  for (const auto& batch : batches) {
    const auto& schema = batch.schema();
    auto rt_idx = schema->index_of("rt");
    auto lvl_idx = schema->index_of("ms_level");
    auto scan_idx = schema->index_of("scan_num");
    if (!rt_idx || !lvl_idx || !scan_idx) return fail("spectra schema lacks rt/ms_level/scan_num");
    const auto& rt = batch.column(*rt_idx)->as<arrow::Float64Array>();
    const auto& lvl = batch.column(*lvl_idx)->as<arrow::UInt8Array>();
    const auto& scan = batch.column(*scan_idx)->as<arrow::UInt32Array>();
    for (int64_t i = 0; i < batch.num_rows(); ++i) {
      if (rt.is_null(i) || rt.value(i) < rt_min || rt.value(i) > rt_max) continue;
      if (ms_level != 0 && lvl.value(i) != ms_level) continue;
      ++hits;
      if (shown++ < 5) {
        std::printf("  scan %u  ms_level %u  rt %.3f s\n", scan.value(i),
                    static_cast<unsigned>(lvl.value(i)), rt.value(i));
      }
    }
  }
  std::printf("window rt [%g, %g]%s: %llu spectra\n", rt_min, rt_max,
              ms_level ? (" ms_level " + std::to_string(ms_level)).c_str() : "",
              static_cast<unsigned long long>(hits));
  return 0;
}
