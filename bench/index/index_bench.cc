// Scalar index lookups against a filter over the whole column.
//
// A 10-million-row float64 column (uniform in [0, 1), rows spread over fragments of 1M) gets a
// B-tree; a 10-million-row int64 column of three values gets a bitmap. Each lookup is timed with
// a warm index cache next to the same filter evaluated over every row in 64K-row batches.
// Counters: rows/s of training, rows selected, index bytes as a share of the column's bytes.
#include <benchmark/benchmark.h>

#include <random>

#include "torvo/index/scalar/bitmap.h"
#include "torvo/index/scalar/btree.h"
#include "torvo/index/training_data.h"

namespace torvo::index {
namespace {

// Times searches of two scalar indexes and, for comparison, the same predicates evaluated over the
// raw column. Each fixture trains its index once, on first use, and keeps rows, store, cache and
// index together, so lookup and filter benchmarks share one data set and training stays outside
// their timed loops. Queries come from the benchmark argument, and both sides report how many rows
// they selected, which lets the two results be compared. The training benchmark makes its own rows
// and leaves the fixtures alone.
constexpr int64_t kRows = 10'000'000;

TrainingColumns make_rows(bool low_cardinality) {
  // The fixed seed gives the same column on every call, so the training benchmark at full size
  // indexes the same values as the B-tree fixture.
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<uint64_t> ids(kRows);
  for (int64_t i = 0; i < kRows; ++i) {
    // Row 2,345,678 becomes fragment 2, offset 345,678.
    ids[static_cast<size_t>(i)] =
        make_row_addr(static_cast<uint32_t>(i / 1'000'000), static_cast<uint32_t>(i % 1'000'000));
  }
  TrainingColumns out;
  out.ids = arrow::UInt64Array::from_values(ids);
  if (low_cardinality) {
    std::vector<int64_t> v(kRows);
    // Eight draws in ten give 1 + 1 = 2; the rest give 1 + (0, 1 or 2). So 2 fills about 87% of
    // the column, and 1 and 3 about 7% each.
    for (auto& x : v) x = 1 + static_cast<int64_t>(rng() % 10 < 8 ? 1 : rng() % 3);
    out.values = arrow::Int64Array::from_values(v);
  } else {
    std::vector<double> v(kRows);
    for (auto& x : v) x = uniform(rng);
    out.values = arrow::Float64Array::from_values(v);
  }
  return out;
}

// The rows stay beside the index because the filter benchmarks scan them and the point query takes
// its value from them; the store stays so that the cold benchmark can load the index again.
struct Fixture {
  TrainingColumns rows;
  std::shared_ptr<TorvoIndexStore> store;
  ScalarIndexRef index;
  TorvoCache cache = TorvoCache::with_capacity(4ull << 30);
  double index_bytes = 0;
};

uint64_t stored_bytes(IndexStore& store) {
  uint64_t total = 0;
  auto files = store.list_files_with_sizes();
  if (!files) std::abort();
  for (const auto& f : *files) total += f.size_bytes;
  return total;
}

Fixture& btree_fixture() {
  // The static's initializer runs once, on the first call, and later calls return the same object.
  // Any failure aborts, since nothing can be measured without the index.
  static Fixture f = [] {
    Fixture f;
    f.rows = make_rows(false);
    // Caching is disabled in the store itself, so the fixture's own cache, passed to load below,
    // is the one that makes lookups warm.
    f.store = *TorvoIndexStore::make(io::ObjectStore::memory(), "bt", TorvoCache::disabled());
    auto stream = training_stream(f.rows);
    if (!train_btree_index(*stream, *f.store)) std::abort();
    f.index = *BTreeIndex::load(f.store, f.cache);
    f.index_bytes = static_cast<double>(stored_bytes(*f.store));
    return f;
  }();
  return f;
}

Fixture& bitmap_fixture() {
  static Fixture f = [] {
    Fixture f;
    f.rows = make_rows(true);
    f.store = *TorvoIndexStore::make(io::ObjectStore::memory(), "bm", TorvoCache::disabled());
    auto stream = training_stream(f.rows);
    if (!train_bitmap_index(*stream, *f.store)) std::abort();
    f.index = *BitmapIndex::load(f.store, f.cache);
    f.index_bytes = static_cast<double>(stored_bytes(*f.store));
    return f;
  }();
  return f;
}

// Builds the predicate shared by index and filter runs. Argument 10 gives width 0.001, the range
// [0.25, 0.251) and about 10,000 of the 10 million uniform rows; 1000 gives [0.25, 0.35) and about
// a million. The upper bound is excluded.
std::shared_ptr<const SargableQuery> float_query(int64_t permille_x10) {
  if (permille_x10 == 0) {
    // A value that is in the column.
    auto& f = btree_fixture();
    return SargableQuery::equals(
        query::ScalarValue::float64(f.rows.values->as<arrow::Float64Array>().value(123456)));
  }
  const double width = static_cast<double>(permille_x10) / 10000.0;
  return SargableQuery::range(RangeBound::included(query::ScalarValue::float64(0.25)),
                              RangeBound::excluded(query::ScalarValue::float64(0.25 + width)));
}

// Selectivity argument: 0 = point, else tenths of a percent times 10 (10 = 0.1%, 100 = 1%).
void BM_BTreeLookup(benchmark::State& state) {
  auto& f = btree_fixture();
  auto q = float_query(state.range(0));
  uint64_t found = 0;
  for (auto _ : state) {
    auto result = f.index->search(*q, nullptr);
    if (!result) state.SkipWithError(result.error().to_string().c_str());
    // A selection that can't state its length is counted as 0.
    found = result->rows.selected.len().value_or(0);
  }
  state.counters["rows_selected"] = static_cast<double>(found);
  // The base is the values alone, 80 MB without row addresses: 120 MB of index files would show as
  // 1.5.
  state.counters["index_share_of_column"] =
      f.index_bytes / static_cast<double>(kRows * sizeof(double));
}

// Every page read from the store, as a first query after opening would.
void BM_BTreeLookupCold(benchmark::State& state) {
  auto& f = btree_fixture();
  // Loads a second index object over the fixture's files with no cache. Loading happens before the
  // loop, so the time covers the search but not the opening.
  auto cold = *BTreeIndex::load(f.store, TorvoCache::disabled());
  auto q = float_query(state.range(0));
  for (auto _ : state) {
    auto result = cold->search(*q, nullptr);
    if (!result) state.SkipWithError(result.error().to_string().c_str());
  }
}

// Evaluates the query over the whole column and collects the matches in an address set, so the
// time includes building that set as well as testing the values.
void brute_force(benchmark::State& state, Fixture& f, const ScalarQuery& q) {
  uint64_t found = 0;
  auto schema = training_schema(f.rows.values->type());
  for (auto _ : state) {
    found = 0;
    RowAddrTreeMap selected;
    for (int64_t start = 0; start < kRows; start += 65536) {
      // The last batch is shorter: 152 full batches cover 9,961,472 rows and leave 38,528.
      const int64_t len = std::min<int64_t>(65536, kRows - start);
      // Values must come first and ids second, because the ids are read back below as column 1.
      auto batch = *arrow::RecordBatch::make(
          schema, {f.rows.values->slice(start, len), f.rows.ids->slice(start, len)});
      // Positions are relative to the batch, so both lists start empty for each one. Only `rows`
      // feeds the selection; positions in `nulls` are not added.
      std::vector<int64_t> rows, nulls;
      if (!evaluate_query(q, batch, "value", rows, nulls)) state.SkipWithError("filter failed");
      const auto& ids = batch.column(1)->as<arrow::UInt64Array>();
      // Turns the list of positions into a flag per row, so the predicate given to add_row_ids
      // answers for each position without searching the list.
      std::vector<char> mark(static_cast<size_t>(len), 0);
      for (int64_t r : rows) mark[static_cast<size_t>(r)] = 1;
      add_row_ids(selected, ids, [&](int64_t i) { return mark[static_cast<size_t>(i)] == 1; });
    }
    found = selected.len().value_or(0);
  }
  state.counters["rows_selected"] = static_cast<double>(found);
}

void BM_FloatFilter(benchmark::State& state) {
  brute_force(state, btree_fixture(), *float_query(state.range(0)));
}

void BM_BitmapLookup(benchmark::State& state) {
  auto& f = bitmap_fixture();
  auto q = SargableQuery::equals(query::ScalarValue::int64(state.range(0)));
  uint64_t found = 0;
  for (auto _ : state) {
    auto result = f.index->search(*q, nullptr);
    if (!result) state.SkipWithError(result.error().to_string().c_str());
    found = result->rows.selected.len().value_or(0);
  }
  state.counters["rows_selected"] = static_cast<double>(found);
  state.counters["index_share_of_column"] =
      f.index_bytes / static_cast<double>(kRows * sizeof(int64_t));
}

void BM_IntFilter(benchmark::State& state) {
  brute_force(state, bitmap_fixture(),
              *SargableQuery::equals(query::ScalarValue::int64(state.range(0))));
}

// Rows are generated and sliced before the loop; the timed part is making an empty store, opening
// the stream and training. A new store per iteration keeps one run's files out of the next.
void BM_BTreeTrain(benchmark::State& state) {
  const auto rows = make_rows(false);
  TrainingColumns part{
      rows.values->slice(0, state.range(0)),
      std::static_pointer_cast<const arrow::UInt64Array>(rows.ids->slice(0, state.range(0)))};
  for (auto _ : state) {
    auto store = *TorvoIndexStore::make(io::ObjectStore::memory(), "t", TorvoCache::disabled());
    auto stream = training_stream(part);
    if (!train_btree_index(*stream, *store)) state.SkipWithError("training failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// One iteration is fixed because a single run already trains on up to 10 million rows; otherwise
// the library would choose the count itself.
BENCHMARK(BM_BTreeTrain)->Arg(1'000'000)->Arg(kRows)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BTreeLookup)->Arg(0)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BTreeLookupCold)->Arg(0)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloatFilter)
    ->Arg(0)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
// The arguments are the column's three values, so 2 measures the dense case and 1 and 3 the sparse
// ones.
BENCHMARK(BM_BitmapLookup)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IntFilter)->Arg(1)->Arg(2)->Arg(3)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace torvo::index
