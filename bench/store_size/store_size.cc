// Bytes the spectra of a store would take under each data-file version the engine writes, and
// with zstd asked for every column where the version honours it: the store's spectra table is
// copied row for row into a new table per setting.
//
//   kevrilon_store_size STORE_DIR [SCRATCH_DIR]
//
// Prints one line per setting: the setting, the copy's bytes on disk and its ratio to the
// store's own spectra table.
#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "torvo/dataset/dataset.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/encoding/compression/strategy.h"

namespace {

namespace fs = std::filesystem;

uint64_t dir_bytes(const fs::path& dir) {
  uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

struct Setting {
  std::string name;
  torvo::encoding::TorvoFileVersion version;
  bool zstd = false;
};

void ask_zstd(torvo::Field& field) {
  field.metadata[std::string(torvo::encoding::kCompressionMetaKey)] = "zstd";
  for (auto& child : field.children) ask_zstd(child);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: {} STORE_DIR [SCRATCH_DIR]\n", argv[0]);
    return 2;
  }
  const fs::path source = fs::path(argv[1]) / "spectra.torvo";
  const fs::path scratch = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "kev-size";
  auto dataset = torvo::Dataset::open(source.string(), torvo::OpenOptions{});
  if (!dataset) {
    fmt::print(stderr, "{}\n", dataset.error().to_string());
    return 1;
  }
  const uint64_t own = dir_bytes(source);
  fmt::print("store spectra table: {} bytes\n", own);
  using V = torvo::encoding::TorvoFileVersion;
  const std::vector<Setting> settings = {
      {"2.0", V::kV2_0}, {"2.1", V::kV2_1}, {"2.2", V::kV2_2},
      {"2.1 zstd", V::kV2_1, true}, {"2.2 zstd", V::kV2_2, true}};
  for (const auto& s : settings) {
    const fs::path target = scratch / ("copy-" + std::to_string(static_cast<int>(s.version)) +
                                       (s.zstd ? "-zstd" : ""));
    fs::remove_all(target);
    auto stream = torvo::scan::scan_stream(*dataset, torvo::scan::ScanRequest{});
    if (!stream) {
      fmt::print(stderr, "{}\n", stream.error().to_string());
      return 1;
    }
    torvo::Schema schema = (*dataset)->manifest().schema;
    if (s.zstd) {
      for (auto& field : schema.fields) ask_zstd(field);
    }
    auto params = torvo::WriteParams::with_storage_version(s.version);
    auto written = torvo::InsertBuilder(target.string())
                       .with_params(params)
                       .insert_stream(std::move(*stream), std::move(schema));
    if (!written) {
      fmt::print("{}: {}\n", s.name, written.error().to_string());
      continue;
    }
    const uint64_t bytes = dir_bytes(target);
    fmt::print("{}: {} bytes, {:.3f}x the store's\n", s.name, bytes,
               static_cast<double>(bytes) / static_cast<double>(own));
    fs::remove_all(target);
  }
  return 0;
}
