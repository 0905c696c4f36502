// Memory held by a session that opens many large indexes: each opened index goes into an index
// cache of a fixed capacity (as the dataset's open does), and the process's resident memory is
// measured against that capacity. Two kinds whose loaded form is large: bloom filters (512 KiB of
// filter blocks an index) and n-gram indexes (46,656 tokens, 373 KB of token map an index).
//
//   torvo_index_cache_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/query/exec/stream.h"
#include "torvo/index/index_store.h"
#include "torvo/index/scalar/bloomfilter.h"
#include "torvo/index/scalar/ngram.h"

namespace {

using namespace torvo;
using namespace torvo::index;

uint64_t resident_bytes() {
  malloc_trim(0);
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr || std::fscanf(f, "%ld %ld", &pages, &resident) != 2) std::abort();
  std::fclose(f);
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

IndexStoreRef new_store(const std::string& dir) {
  static auto os = io::ObjectStore::memory();
  return *TorvoIndexStore::make(os, dir, TorvoCache::disabled());
}

// 262,144 rows in four zones of 65,536 items at 0.001: 128 KiB of blocks a zone.
IndexStoreRef bloom_store() {
  static IndexStoreRef store = [] {
    auto s = new_store("bloom");
    constexpr int64_t kRows = 262'144;
    auto schema = arrow::Schema::make({arrow::Field("value", arrow::DataType::int64(), true),
                                       arrow::Field("_rowaddr", arrow::DataType::uint64(), false)});
    std::vector<int64_t> values(kRows);
    std::vector<uint64_t> addrs(kRows);
    for (int64_t i = 0; i < kRows; ++i) {
      values[size_t(i)] = i * 7919;
      addrs[size_t(i)] = uint64_t(i);
    }
    auto batch = *arrow::RecordBatch::make(
        schema, {arrow::Int64Array::from_values(values), arrow::UInt64Array::from_values(addrs)});
    auto stream = query::exec::MemoryStream::make(schema, {batch});
    if (!train_bloom_filter_index(*stream, *s, 65'536, 0.001)) std::abort();
    return s;
  }();
  return store;
}

// Every trigram of lower-case letters and digits once.
IndexStoreRef ngram_store() {
  static IndexStoreRef store = [] {
    auto s = new_store("ngram");
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::vector<std::string> values;
    std::vector<uint64_t> ids;
    for (char a : alphabet) {
      for (char b : alphabet) {
        for (char c : alphabet) {
          values.push_back(std::string{a, b, c});
          ids.push_back(ids.size());
        }
      }
    }
    auto schema = arrow::Schema::make({arrow::Field("value", arrow::DataType::utf8(), true),
                                       arrow::Field("_rowid", arrow::DataType::uint64(), false)});
    auto batch = *arrow::RecordBatch::make(
        schema, {arrow::StringArray::from_values(values), arrow::UInt64Array::from_values(ids)});
    auto stream = query::exec::MemoryStream::make(schema, {batch});
    if (!train_ngram_index(*stream, *s)) std::abort();
    return s;
  }();
  return store;
}

// Opens 128 indexes of one kind (state.range(0): 0 bloom, 1 n-gram) into a cache of
// state.range(1) MiB, each under its own key, and reports the memory the process holds for them.
void BM_OpenManyIndexes(benchmark::State& state) {
  const bool ngram = state.range(0) == 1;
  const uint64_t capacity = uint64_t(state.range(1)) << 20;
  auto store = ngram ? ngram_store() : bloom_store();
  constexpr int kIndexes = 128;
  for (auto _ : state) {
    const uint64_t before = resident_bytes();
    auto cache = TorvoCache::with_capacity(capacity);
    for (int i = 0; i < kIndexes; ++i) {
      ScalarIndexRef opened;
      if (ngram) {
        opened = *NGramIndex::load(store, cache);
      } else {
        opened = *BloomFilterIndex::load(store);
      }
      cache.insert_object<ScalarIndex>("index-" + std::to_string(i), std::move(opened));
    }
    const uint64_t held = resident_bytes() - std::min(before, resident_bytes());
    state.counters["capacity_MiB"] = double(capacity) / (1 << 20);
    state.counters["weight_MiB"] = double(cache.total_weight()) / (1 << 20);
    state.counters["held_MiB"] = double(held) / (1 << 20);
    state.counters["kept"] = double(cache.entry_count());
  }
}
BENCHMARK(BM_OpenManyIndexes)
    ->ArgsProduct({{0, 1}, {8, 32}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
