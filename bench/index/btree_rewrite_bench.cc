// Peak memory of rewriting a large B-tree index: the remap that follows a compaction, and the
// update that folds appended rows in. A 20-million-row int64 index (pages of 4096 rows) lies in
// a local directory; each rewrite writes a new index beside it. The counters are the process's
// peak resident set during the rewrite above its resident set just before it (Linux: VmHWM, reset
// through /proc/self/clear_refs), next to the bytes the index's rows take as plain columns.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "torvo/index/scalar/btree.h"
#include "torvo/index/training_data.h"

namespace torvo::index {
namespace {

constexpr int64_t kRows = 20'000'000;

// "VmHWM" or "VmRSS" of this process, in bytes.
uint64_t status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string scratch_dir() {
  static const std::string dir = [] {
    auto d = std::filesystem::temp_directory_path() /
             ("btree_rewrite_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    std::atexit([] {
      std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                  ("btree_rewrite_bench_" + std::to_string(::getpid())));
    });
    return d.string();
  }();
  return dir;
}

std::shared_ptr<TorvoIndexStore> local_store(const std::string& name) {
  const std::string dir = scratch_dir() + "/" + name;
  std::filesystem::remove_all(dir);
  return *TorvoIndexStore::make(io::ObjectStore::local(), dir, TorvoCache::disabled());
}

// The index, trained once from rows already in value order (value i / 8 at fragment i / 1M).
std::shared_ptr<BTreeIndex> large_index() {
  static std::shared_ptr<BTreeIndex> index = [] {
    auto store = local_store("base");
    {
      std::vector<int64_t> values(kRows);
      std::vector<uint64_t> ids(kRows);
      for (int64_t i = 0; i < kRows; ++i) {
        values[static_cast<size_t>(i)] = i / 8;
        ids[static_cast<size_t>(i)] = make_row_addr(static_cast<uint32_t>(i / 1'000'000),
                                                    static_cast<uint32_t>(i % 1'000'000));
      }
      TrainingColumns rows{arrow::Int64Array::from_values(values),
                           arrow::UInt64Array::from_values(ids)};
      auto stream = training_stream(rows);
      if (!train_btree(*stream, *store, kDefaultBTreeBatchSize)) std::abort();
    }
    return *BTreeIndex::load(store, TorvoCache::disabled());
  }();
  return index;
}

template <class Rewrite>
void measure(benchmark::State& state, Rewrite rewrite) {
  auto index = large_index();
  uint64_t peak = 0;
  for (auto _ : state) {
    auto dest = local_store("dest");
    reset_peak();
    const uint64_t before = status_bytes("VmRSS");
    if (!rewrite(*index, *dest)) state.SkipWithError("rewrite failed");
    peak = std::max(peak, status_bytes("VmHWM") - before);
  }
  state.counters["peak_rss_mib"] = static_cast<double>(peak) / (1 << 20);
  state.counters["index_rows_mib"] = static_cast<double>(kRows * 16) / (1 << 20);
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Every 16th row of fragment 3 is deleted and fragment 5 moves to fragment 50.
void BM_BTreeRemapPeakMemory(benchmark::State& state) {
  RowAddrMapping mapping;
  for (uint32_t off = 0; off < 1'000'000; ++off) {
    if (off % 16 == 0) mapping[make_row_addr(3, off)] = std::nullopt;
    mapping[make_row_addr(5, off)] = make_row_addr(50, off);
  }
  measure(state, [&](BTreeIndex& index, IndexStore& dest) {
    return index.remap(mapping, dest).has_value();
  });
}

// 100,000 appended rows spread over the whole value range.
void BM_BTreeUpdatePeakMemory(benchmark::State& state) {
  std::vector<int64_t> values;
  std::vector<uint64_t> ids;
  for (uint32_t i = 0; i < 100'000; ++i) {
    values.push_back(static_cast<int64_t>(i) * (kRows / 8 / 100'000));
    ids.push_back(make_row_addr(90, i));
  }
  const TrainingColumns rows{arrow::Int64Array::from_values(values),
                             arrow::UInt64Array::from_values(ids)};
  measure(state, [&](BTreeIndex& index, IndexStore& dest) {
    auto stream = training_stream(rows);
    return index.update(*stream, dest).has_value();
  });
}

BENCHMARK(BM_BTreeRemapPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BTreeUpdatePeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace torvo::index
