// The statistics of NativeTable: row and index counts, column bytes and fragment sizes.
#include <algorithm>
#include <map>
#include <numeric>

#include "platform/runtime/buffered.h"
#include "torvo/core/schema.h"
#include "torvo/dataset/fragment_reader.h"
#include "torvo/dataset/open_data_file.h"
#include "torvo/encoding/version.h"
#include "torvo/io/io_runtime.h"
#include "torvo/io/scheduler.h"
#include "torvodb/table.h"

namespace torvodb {

namespace {

constexpr uint64_t kSmallFragmentRows = 100'000;

// The bytes the data files hold for the schema's fields (nested ones included); files of other
// schemas' fields add nothing.
Result<uint64_t> data_bytes(const std::shared_ptr<const torvo::Dataset>& dataset) {
  const auto& manifest = dataset->manifest();
  std::map<int32_t, uint64_t> by_field;
  torvo::FieldPreorder walk(manifest.schema.fields);
  while (const torvo::Field* f = walk.next()) by_field.emplace(f->id, 0);

  auto version = manifest.data_format.file_version();
  if (!version) return fail(from_torvo(version.error()));
  if (*version == torvo::encoding::TorvoFileVersion::kLegacy) return 0;

  auto config = torvo::io::SchedulerConfig::for_io_parallelism(*dataset->store());
  if (!config) return fail(from_torvo(config.error()));
  auto scheduler = torvo::io::ScanScheduler::make(dataset->store(), *config);
  if (!scheduler) return fail(from_torvo(scheduler.error()));
  torvo::FragmentReadConfig read_config;
  read_config.shared_scheduler = *scheduler;

  // The files are measured one after another: each gives its column sizes from the metadata the
  // session's cache most often holds already, so running several at once would buy little, and
  // the first failure ends the measurement as it is met.
  const torvo::DatasetFiles files = dataset->files();
  for (const auto& fragment : *manifest.fragments) {
    for (const auto& data_file : fragment.files) {
      auto opened = torvo::open_data_file(files, data_file, &manifest.schema, read_config);
      if (!opened) return fail(from_torvo(opened.error()));
      if (!*opened) continue;
      for (const auto& [field, bytes] : torvo::column_sizes(**opened)) {
        if (auto it = by_field.find(field); it != by_field.end()) it->second += bytes;
      }
    }
  }
  uint64_t total = 0;
  for (const auto& [field, bytes] : by_field) total += bytes;
  return total;
}

}  // namespace

FragmentStats fragment_stats(std::vector<uint64_t> rows) {
  std::sort(rows.begin(), rows.end());
  FragmentStats out;
  const uint64_t n = rows.size();
  out.fragment_count = n;
  out.small_fragment_count = static_cast<uint64_t>(
      std::count_if(rows.begin(), rows.end(), [](uint64_t r) { return r < kSmallFragmentRows; }));
  if (n == 0) return out;
  const unsigned __int128 sum = std::accumulate(rows.begin(), rows.end(), (unsigned __int128)0);
  out.rows = {rows.front(),      rows.back(), static_cast<uint64_t>(sum / n),
              rows[n / 4],       rows[n / 2], rows[3 * n / 4],
              rows[99 * n / 100]};
  return out;
}

Result<TableStats> NativeTable::stats() const {
  TableStats out;
  TRY_ASSIGN(out.row_count, count_rows());
  TRY_ASSIGN(auto indices, list_indices());
  out.index_count = indices.size();
  TRY_ASSIGN(auto dataset, dataset_.get());
  TRY_ASSIGN(out.data_bytes, data_bytes(dataset));

  // A fragment whose count cannot be read counts as empty. The counts are taken side by side,
  // at most the store's I/O parallelism at a time: a count an older writer did not record is
  // read from its file.
  const auto& fragments = *dataset->manifest().fragments;
  std::vector<size_t> positions(fragments.size());
  std::iota(positions.begin(), positions.end(), size_t{0});
  const uint64_t parallelism = dataset->store()->io_parallelism().value_or(1);
  auto counts = runtime::buffered_map(
      torvo::io::io_pool(), std::max<uint64_t>(parallelism, 1), std::move(positions),
      [&dataset, &fragments](size_t i) -> uint64_t {
        return torvo::FileFragment(dataset, fragments[i], i).physical_rows().value_or(0);
      },
      runtime::BufferedOrder::kOrdered);
  std::vector<uint64_t> rows;
  rows.reserve(fragments.size());
  while (auto next = counts.next()) {
    if (!*next) return fail(Error::runtime("a fragment's row count ended abnormally"));
    rows.push_back(**next);
  }
  out.fragments = fragment_stats(std::move(rows));
  return out;
}

}  // namespace torvodb
