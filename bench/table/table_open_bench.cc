// Opening a table of many versions and fragments, cold (a fresh session) and through the
// session's manifest cache, and listing its versions.
//
//   build/release/bench/table/torvo_table_open_bench --benchmark_min_time=0.2
//
// The tables are made once per process in a temporary directory: `versions` manifests of 10
// fragments each, the last one listing 10,000 fragments, under a scratch directory removed at the
// end. Data files are not written; opening reads manifests only.
#include <benchmark/benchmark.h>
#include <filesystem>
#include <map>

#include "torvo/core/schema.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/table/commit.h"

namespace torvo {
namespace {

table::Fragment fragment(uint64_t id) {
  table::Fragment f;
  f.id = id;
  table::DataFile file;
  file.path = "0101010101010101010101010123456789abcdef0123456789" + std::to_string(id) + ".torvo";
  file.fields = {0, 1, 2};
  file.column_indices = {0, 1, 2};
  file.file_major_version = 2;
  file.file_size_bytes->set(1 << 20);
  f.files.push_back(file);
  f.physical_rows = 4096;
  return f;
}

struct Table {
  std::filesystem::path dir;
  io::ObjectPath base;
};

const Table& table_with(uint64_t versions) {
  static std::map<uint64_t, Table> tables;
  if (auto it = tables.find(versions); it != tables.end()) return it->second;
  // Removed with the tables when the process ends.
  static testing::ScratchDir scratch("torvo-table-open");
  std::filesystem::path dir = scratch.path() / std::to_string(versions);
  std::filesystem::create_directories(dir);
  auto store = io::ObjectStore::local();
  auto base = *io::ObjectPath::parse((dir / "t").string());
  auto schema = *Schema::try_from_arrow(arrow::Schema({
      arrow::Field("id", arrow::DataType::int64(), false),
      arrow::Field("mz", arrow::DataType::float64(), true),
      arrow::Field("intensity", arrow::DataType::float32(), true),
  }));
  auto handler = table::commit_handler_for_scheme("file");
  for (uint64_t v = 1; v <= versions; ++v) {
    std::vector<table::Fragment> frags;
    uint64_t count = v == versions ? 10000 : 10;
    for (uint64_t i = 0; i < count; ++i) frags.push_back(fragment(i));
    auto m =
        table::Manifest::create(schema, std::make_shared<const std::vector<table::Fragment>>(frags),
                                table::DataStorageFormat(encoding::TorvoFileVersion::kV2_0), {});
    m.version = v;
    auto r = table::write_manifest_version(*handler, *store, base, m, nullptr, nullptr, {});
    if (!r) std::abort();
  }
  return tables.emplace(versions, Table{dir, base}).first->second;
}

void BM_OpenLatestCold(benchmark::State& state) {
  const Table& t = table_with(static_cast<uint64_t>(state.range(0)));
  for (auto _ : state) {
    auto ds = Dataset::open(t.dir.string() + "/t");
    if (!ds) state.SkipWithError(ds.error().to_string().c_str());
    benchmark::DoNotOptimize(ds);
  }
}
BENCHMARK(BM_OpenLatestCold)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_OpenLatestWithSessionCache(benchmark::State& state) {
  const Table& t = table_with(static_cast<uint64_t>(state.range(0)));
  OpenOptions options;
  options.session = Session::make_default();
  for (auto _ : state) {
    auto ds = Dataset::open(t.dir.string() + "/t", options);
    if (!ds) state.SkipWithError(ds.error().to_string().c_str());
    benchmark::DoNotOptimize(ds);
  }
}
BENCHMARK(BM_OpenLatestWithSessionCache)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_ListVersions(benchmark::State& state) {
  const Table& t = table_with(static_cast<uint64_t>(state.range(0)));
  auto ds = *Dataset::open(t.dir.string() + "/t");
  for (auto _ : state) {
    auto versions = ds->versions();
    if (!versions) state.SkipWithError(versions.error().to_string().c_str());
    benchmark::DoNotOptimize(versions);
  }
}
BENCHMARK(BM_ListVersions)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace torvo
