// The n-gram index against SQLite on substring search over 1 M synthetic rows.
//
// Rows are five to eight words drawn with a skew from a vocabulary of 50,000 random words, so
// some words are common and most are rare. Timed: building the n-gram index (MB/s of text) next
// to filling an FTS5 table with the trigram tokenizer; `contains` through the index (its answer
// rechecked against the values) next to FTS5's trigram LIKE and a plain LIKE scan, for a rare
// word (selective), a common word and a text no row holds.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <random>

#include "torvo/index/scalar/ngram.h"

namespace torvo::index {
namespace {

// One fixed-seed corpus, made on first use, feeds both engines: as Arrow batches to
// train_ngram_index and as bound text to SQLite. The build benchmarks make their index or database
// anew in each iteration, while the query benchmarks keep theirs in function-local statics filled
// before the timed loop. The query benchmarks pick their text by argument number and report the
// rows found, so the counts of the engines can be compared. The row ids given to the index are
// positions in the corpus, and the recheck of its answers depends on that.
constexpr int64_t kRows = 1'000'000;

struct Corpus {
  std::vector<std::string> values;
  std::vector<std::string> words;
  // Length of the values alone, without row ids; both MB/s figures are based on it, so the two
  // builds are measured by the same amount of text.
  uint64_t bytes = 0;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus c;
    std::mt19937_64 rng(7);
    for (int i = 0; i < 50'000; ++i) {
      std::string w;
      // A word has 4 to 9 letters, 4 plus a remainder of 0 to 5. The same word may be drawn twice.
      for (int k = 4 + int(rng() % 6); k > 0; --k) w.push_back(char('a' + rng() % 26));
      c.words.push_back(w);
    }
    std::exponential_distribution<double> skew(6.0);
    c.values.reserve(kRows);
    for (int64_t r = 0; r < kRows; ++r) {
      std::string v;
      for (int k = 5 + int(rng() % 4); k > 0; --k) {
        // The draw has mean 1/6 and is scaled by 50,000 / 4 = 12,500, so the mean position is
        // about 2,083 and low positions are the common words. The min keeps a draw of 4 or more
        // inside the vector.
        size_t w = std::min<size_t>(c.words.size() - 1, size_t(skew(rng) * c.words.size() / 4));
        if (!v.empty()) v.push_back(' ');
        v += c.words[w];
      }
      c.bytes += v.size();
      c.values.push_back(std::move(v));
    }
    return c;
  }();
  return c;
}

// Cuts the corpus into batches of 8,192 rows; 1,000,000 rows give 122 full batches and a last one
// of 576. Row i of the batch starting at s gets the id s + i, its position in values.
std::unique_ptr<BatchStream> stream_of(const Corpus& c) {
  auto schema = arrow::Schema::make({arrow::Field("value", arrow::DataType::utf8(), true),
                                     arrow::Field("_rowid", arrow::DataType::uint64(), false)});
  std::vector<arrow::RecordBatch> batches;
  for (int64_t s = 0; s < kRows; s += 8192) {
    const int64_t n = std::min<int64_t>(8192, kRows - s);
    std::vector<std::string> v(c.values.begin() + s, c.values.begin() + s + n);
    std::vector<uint64_t> ids(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) ids[size_t(i)] = uint64_t(s + i);
    batches.push_back(*arrow::RecordBatch::make(
        schema, {arrow::StringArray::from_values(v), arrow::UInt64Array::from_values(ids)}));
  }
  return query::exec::MemoryStream::make(schema, batches);
}

// The memory store is shared by the whole process, so only the directory name keeps the index
// being built apart from the one being queried.
std::shared_ptr<TorvoIndexStore> new_store(std::string dir) {
  static auto os = io::ObjectStore::memory();
  return *TorvoIndexStore::make(os, std::move(dir), TorvoCache::disabled());
}

// Queries: a rare word, a common word, a text no row holds.
std::vector<std::string> queries() {
  const auto& c = corpus();
  // Position 12,000 needs a draw near 0.96 and comes up about ten times in some 6.5 million words,
  // position 3 about 3,100 times.
  return {c.words[12'000], c.words[3], "qqxjzv"};
}

// Owns the connection and closes it at the end of its life. It is handed on by reference, since a
// copy would close the same connection again. Closing a null handle does nothing.
struct Sqlite {
  sqlite3* db = nullptr;
  ~Sqlite() { sqlite3_close(db); }
};

void fill_sqlite(Sqlite& s, bool fts) {
  sqlite3_open(":memory:", &s.db);
  sqlite3_exec(s.db,
               fts ? "CREATE VIRTUAL TABLE t USING fts5(v, tokenize='trigram')"
                   : "CREATE TABLE t(v TEXT)",
               nullptr, nullptr, nullptr);
  // One transaction around the load; otherwise each INSERT would commit on its own.
  sqlite3_exec(s.db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(s.db, "INSERT INTO t(v) VALUES (?)", -1, &ins, nullptr);
  for (const auto& v : corpus().values) {
    // SQLITE_STATIC makes SQLite keep the pointer without copying, which holds because the corpus
    // outlives the statement.
    sqlite3_bind_text(ins, 1, v.data(), int(v.size()), SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(s.db, "COMMIT", nullptr, nullptr, nullptr);
}

int64_t sqlite_count(Sqlite& s, const std::string& q) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(s.db, "SELECT count(*) FROM t WHERE v LIKE ?", -1, &st, nullptr);
  // The text goes into the pattern unescaped, so it must hold no % or _. LIKE ignores ASCII case,
  // which changes nothing here as all text is lower case.
  const std::string pattern = "%" + q + "%";
  sqlite3_bind_text(st, 1, pattern.data(), int(pattern.size()), SQLITE_TRANSIENT);
  sqlite3_step(st);
  const int64_t n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return n;
}

void BM_NGramBuild(benchmark::State& state) {
  const auto& c = corpus();
  for (auto _ : state) {
    auto stream = stream_of(c);
    auto store = new_store("build");
    auto built = train_ngram_index(*stream, *store);
    if (!built) state.SkipWithError(built.error().to_string().c_str());
  }
  // kIsRate divides by the elapsed time, so the value is the text of all iterations, not of one.
  state.counters["MB/s"] = benchmark::Counter(double(c.bytes) / 1e6 * double(state.iterations()),
                                              benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NGramBuild)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_Fts5TrigramBuild(benchmark::State& state) {
  for (auto _ : state) {
    Sqlite s;
    fill_sqlite(s, true);
  }
  state.counters["MB/s"] = benchmark::Counter(
      double(corpus().bytes) / 1e6 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Fts5TrigramBuild)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

NGramIndex& ngram_index() {
  static std::shared_ptr<NGramIndex> index = [] {
    auto stream = stream_of(corpus());
    auto store = new_store("query");
    if (!train_ngram_index(*stream, *store)) std::abort();
    // Static so that it lives as long as the index; it is finished before the index is, and is
    // therefore destroyed after it.
    static auto cache = TorvoCache::with_capacity(1ull << 30);
    return *NGramIndex::load(store, cache);
  }();
  return *index;
}

void BM_NGramContains(benchmark::State& state) {
  const auto& c = corpus();
  const std::string q = queries()[size_t(state.range(0))];
  auto& index = ngram_index();
  int64_t found = 0;
  for (auto _ : state) {
    auto r = index.search(TextQuery(q), nullptr);
    found = 0;
    // For a kAtLeast answer the selected rows are not used and every value is searched. Otherwise
    // only the selected rows are, each id leading straight to its value. Both paths are timed.
    if (r->kind == SearchResult::Kind::kAtLeast) {
      for (const auto& v : c.values) found += v.find(q) != std::string::npos;
    } else if (auto it = r->rows.selected.iter()) {
      while (auto id = it->next()) found += c.values[size_t(*id)].find(q) != std::string::npos;
    }
    benchmark::DoNotOptimize(found);
  }
  state.counters["rows"] = double(found);
}
BENCHMARK(BM_NGramContains)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void sqlite_contains(benchmark::State& state, bool fts) {
  static Sqlite with_fts, plain;
  Sqlite& s = fts ? with_fts : plain;
  // The library may call a benchmark several times while it settles the iteration count; the null
  // check loads each database once.
  if (s.db == nullptr) fill_sqlite(s, fts);
  const std::string q = queries()[size_t(state.range(0))];
  int64_t found = 0;
  for (auto _ : state) benchmark::DoNotOptimize(found = sqlite_count(s, q));
  state.counters["rows"] = double(found);
}

void BM_Fts5TrigramContains(benchmark::State& state) { sqlite_contains(state, true); }
BENCHMARK(BM_Fts5TrigramContains)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_SqliteLikeScan(benchmark::State& state) { sqlite_contains(state, false); }
BENCHMARK(BM_SqliteLikeScan)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace torvo::index
