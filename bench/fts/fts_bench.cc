// The full-text index against SQLite FTS5 on a seeded Zipf corpus: 1 M documents of 5-30
// words drawn from 50,000 words with Zipf weights (1 / rank); and on the machine's manual pages
// (every page under /usr/share/man, its roff source, one document per page; the BM_Man* cases).
//
// Timed: building the index on every core next to filling an FTS5 table in one transaction;
// top-10 queries of one to three terms, Or and And, and two-word phrases, next to FTS5's
// `MATCH ... ORDER BY rank LIMIT 10`. Terms are common (ranks 10-40) or mid-frequency
// (ranks 500-2000).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <zlib.h>

#include <filesystem>
#include <random>

#include "torvo/index/inverted/index.h"

namespace torvo::index {
namespace {

// Builds two corpora, one generated and one read from the machine, and runs the same builds and
// top-10 searches on an InvertedIndex and on an in-memory FTS5 table. Each corpus, query index and
// query table is a function-local static made on first use, and the query functions fetch theirs
// before their timed loop starts. The argument of a query benchmark is a case number that terms()
// or man_terms() turns into words, so both engines search for the same words. A document's
// position in Corpus::texts is its row id in both engines.
constexpr int64_t kDocs = 1'000'000;
constexpr size_t kWords = 50'000;

// words is the vocabulary in rank order, heaviest word first. bytes sums the text sizes, and the
// build benchmarks turn it into MB/s. man_corpus() leaves words empty, so terms() works with
// corpus() alone.
struct Corpus {
  std::vector<std::string> texts;
  std::vector<std::string> words;
  uint64_t bytes = 0;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus c;
    // The seed and the order of the draws decide the corpus: words first, then the documents one
    // after another, so one extra draw shifts everything behind it. discrete_distribution is
    // implementation-defined, so documents can differ between standard libraries while the words
    // stay the same.
    std::mt19937_64 rng(42);
    for (size_t i = 0; i < kWords; ++i) {
      std::string w;
      for (int k = 3 + int(rng() % 7); k > 0; --k) w.push_back(char('a' + rng() % 26));
      // Three to nine letters and a digit. The digit comes from the index, so two words can be
      // equal only if their indexes end in the same digit.
      c.words.push_back(w + std::to_string(i % 10));
    }
    std::vector<double> weights(kWords);
    // Relative weights are enough, as discrete_distribution divides by their sum. The sum here is
    // about 11.4, so word 0 makes up about 8.8 % of the drawn words and word 10 about 0.8 %.
    for (size_t i = 0; i < kWords; ++i) weights[i] = 1.0 / double(i + 1);
    std::discrete_distribution<size_t> zipf(weights.begin(), weights.end());
    c.texts.reserve(kDocs);
    for (int64_t d = 0; d < kDocs; ++d) {
      std::string t;
      for (int k = 5 + int(rng() % 26); k > 0; --k) {
        if (!t.empty()) t.push_back(' ');
        t += c.words[zipf(rng)];
      }
      c.bytes += t.size();
      c.texts.push_back(std::move(t));
    }
    return c;
  }();
  return c;
}

std::unique_ptr<BatchStream> stream_of(const Corpus& c) {
  auto schema = arrow::Schema::make({arrow::Field("value", arrow::DataType::utf8(), true),
                                     arrow::Field("_rowid", arrow::DataType::uint64(), false)});
  std::vector<arrow::RecordBatch> batches;
  const auto docs = int64_t(c.texts.size());
  // 1,000,000 documents give 122 full batches and a last one of 576 rows. An empty corpus gives a
  // stream without batches.
  for (int64_t s = 0; s < docs; s += 8192) {
    const int64_t n = std::min<int64_t>(8192, docs - s);
    std::vector<std::string> v(c.texts.begin() + s, c.texts.begin() + s + n);
    std::vector<uint64_t> ids(static_cast<size_t>(n));
    // Ids run on across batches: the second batch starts at 8192.
    for (int64_t i = 0; i < n; ++i) ids[size_t(i)] = uint64_t(s + i);
    batches.push_back(*arrow::RecordBatch::make(
        schema, {arrow::StringArray::from_values(v), arrow::UInt64Array::from_values(ids)}));
  }
  return query::exec::MemoryStream::make(schema, batches);
}

std::shared_ptr<TorvoIndexStore> new_store(std::string dir) {
  // One in-memory object store serves every call, so the directory name alone keeps two indexes
  // apart. A new caller has to pick a name that is not in use.
  static auto os = io::ObjectStore::memory();
  return *TorvoIndexStore::make(os, std::move(dir), TorvoCache::disabled());
}

InvertedIndexParams bench_params() {
  InvertedIndexParams p;
  // Phrase queries need the position of each word. Stemming and stop-word removal are off because
  // FTS5's unicode61 tokenizer does neither.
  p.with_position = true;
  p.stem = false;
  p.remove_stop_words = false;
  p.ascii_folding = false;
  return p;
}

// db stays null until fill_sqlite() opens it, and closing a null handle does nothing.
// sqlite3_close refuses while a statement is still open, so users finalize theirs first. Pass this
// by reference, since a copy would close the same handle again.
struct Sqlite {
  sqlite3* db = nullptr;
  ~Sqlite() { sqlite3_close(db); }
};

// Expects an s that holds no database yet, because the open overwrites its handle.
void fill_sqlite(Sqlite& s, const Corpus& c = corpus()) {
  sqlite3_open(":memory:", &s.db);
  sqlite3_exec(s.db, "CREATE VIRTUAL TABLE t USING fts5(v, tokenize='unicode61')", nullptr,
               nullptr, nullptr);
  // Without the explicit transaction each insert would commit on its own.
  sqlite3_exec(s.db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(s.db, "INSERT INTO t(rowid, v) VALUES (?, ?)", -1, &ins, nullptr);
  for (size_t i = 0; i < c.texts.size(); ++i) {
    sqlite3_bind_int64(ins, 1, int64_t(i));
    // SQLITE_STATIC lets SQLite read the text in place instead of copying it, so c has to stay
    // alive and unchanged while the statement uses it. Both corpora are statics.
    sqlite3_bind_text(ins, 2, c.texts[i].data(), int(c.texts[i].size()), SQLITE_STATIC);
    sqlite3_step(ins);
    // A statement that has been stepped takes new bindings only after a reset.
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(s.db, "COMMIT", nullptr, nullptr, nullptr);
}

void BM_FtsBuild(benchmark::State& state) {
  const auto& c = corpus();
  for (auto _ : state) {
    // The input batches exist before a build starts, as FTS5's strings do.
    state.PauseTiming();
    auto stream = stream_of(c);
    state.ResumeTiming();
    auto store = new_store("build" + std::to_string(state.iterations()));
    auto built = train_inverted_index(*stream, *store, bench_params(),
                                      std::make_shared<NoopIndexBuildProgress>());
    if (!built) state.SkipWithError(built.error().to_string().c_str());
  }
  // The counter holds all the megabytes indexed and kIsRate divides them by the elapsed time: 200
  // MB in 4 s shows as 50. UseRealTime makes that wall time, which is what counts for a build
  // spread over several cores.
  state.counters["MB/s"] = benchmark::Counter(double(c.bytes) / 1e6 * double(state.iterations()),
                                              benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FtsBuild)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_Fts5Build(benchmark::State& state) {
  for (auto _ : state) {
    // The database lives inside the loop body, so opening and closing it count in the time along
    // with the inserts.
    Sqlite s;
    fill_sqlite(s);
  }
  state.counters["MB/s"] = benchmark::Counter(
      double(corpus().bytes) / 1e6 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Fts5Build)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

InvertedIndex& fts_index() {
  static std::shared_ptr<InvertedIndex> index = [] {
    auto stream = stream_of(corpus());
    auto store = new_store("query");
    if (!train_inverted_index(*stream, *store, bench_params(),
                              std::make_shared<NoopIndexBuildProgress>())) {
      // The query benchmarks have nothing to measure without the index, so a failed training ends
      // the process.
      std::abort();
    }
    // The cache is complete before index is, so at exit it is destroyed after the index loaded
    // with it. The suffix is needed because 4 << 30 does not fit in a 32-bit int.
    static auto cache = TorvoCache::with_capacity(4ull << 30);
    return *InvertedIndex::load(store, nullptr, cache);
  }();
  return *index;
}

Sqlite& fts5() {
  static Sqlite s;
  // The null handle marks the first call. The test takes no lock, which is enough for benchmarks
  // that run on one thread, as these do.
  if (s.db == nullptr) fill_sqlite(s);
  return s;
}

// Case c: terms 1-3 (c % 3 + 1), common (c < 3) or mid-frequency (c >= 3).
std::vector<std::string> terms(int64_t c) {
  const auto& w = corpus().words;
  const size_t n = size_t(c % 3) + 1;
  std::vector<std::string> out;
  // Case 1 gives words 10 and 25; case 5 gives words 500, 1200 and 1900.
  for (size_t i = 0; i < n; ++i) out.push_back(c < 3 ? w[10 + 15 * i] : w[500 + 700 * i]);
  return out;
}

std::string join(const std::vector<std::string>& t, const char* sep) {
  std::string s;
  // The separator goes before each term but the first: "a" and "b" with " OR " give "a OR b". An
  // empty list gives an empty string.
  for (size_t i = 0; i < t.size(); ++i) s += (i ? sep : "") + t[i];
  return s;
}

enum Kind { kOr, kAnd, kPhrase };

void torvo_query(benchmark::State& state, Kind kind) {
  auto& index = fts_index();
  auto t = terms(state.range(0));
  // A phrase replaces the terms by two frequent words, so that they do occur side by side. By
  // their weights, words 1 and 2 should be adjacent in roughly 21,000 of the documents, and words
  // 20 and 2 in roughly 2,000.
  if (kind == kPhrase) t = {corpus().words[state.range(0) < 3 ? 1 : 20], corpus().words[2]};
  FtsSearchParams params;
  params.limit = 10;
  if (kind == kPhrase) params.phrase_slop = 0;
  // A phrase runs with kAnd too, so phrase_slop is all that sets it apart from an And query.
  const auto op = kind == kOr ? Operator::kOr : Operator::kAnd;
  // The query text is cut into tokens once, ahead of the loop, so the time covers the search
  // alone.
  auto tokens = index.query_tokens(join(t, " "));
  size_t found = 0;
  for (auto _ : state) {
    auto r = index.bm25_search(*tokens, params, op, nullptr);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    found = r->row_ids.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["hits"] = double(found);
  state.counters["terms"] = double(t.size());
}

void fts5_query(benchmark::State& state, Kind kind) {
  auto& s = fts5();
  auto t = terms(state.range(0));
  if (kind == kPhrase) t = {corpus().words[state.range(0) < 3 ? 1 : 20], corpus().words[2]};
  // Case 1 as And becomes two words joined by AND, and as a phrase the same kind of pair inside
  // double quotes, which FTS5 matches as adjacent words in that order. The generated words are
  // lower-case letters and a digit, so they need no quoting and cannot be read as operators.
  const std::string match = kind == kOr    ? join(t, " OR ")
                            : kind == kAnd ? join(t, " AND ")
                                           : "\"" + join(t, " ") + "\"";
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(s.db, "SELECT rowid FROM t WHERE t MATCH ? ORDER BY rank LIMIT 10", -1, &st,
                     nullptr);
  size_t found = 0;
  for (auto _ : state) {
    // Binding, running and resetting all happen in each round, so FTS5 parses the match string
    // within the timed part.
    sqlite3_bind_text(st, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    found = 0;
    while (sqlite3_step(st) == SQLITE_ROW) ++found;
    sqlite3_reset(st);
    benchmark::DoNotOptimize(found);
  }
  sqlite3_finalize(st);
  state.counters["hits"] = double(found);
  state.counters["terms"] = double(t.size());
}

void BM_FtsOr(benchmark::State& s) { torvo_query(s, kOr); }
void BM_Fts5Or(benchmark::State& s) { fts5_query(s, kOr); }
void BM_FtsAnd(benchmark::State& s) { torvo_query(s, kAnd); }
void BM_Fts5And(benchmark::State& s) { fts5_query(s, kAnd); }
void BM_FtsPhrase(benchmark::State& s) { torvo_query(s, kPhrase); }
void BM_Fts5Phrase(benchmark::State& s) { fts5_query(s, kPhrase); }
// Six cases: arguments 0 to 2 are one to three common terms, 3 to 5 the same counts of
// mid-frequency terms.
BENCHMARK(BM_FtsOr)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fts5Or)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FtsAnd)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fts5And)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);
// The phrase depends only on whether the argument is below 3, so one argument from each side
// covers both phrases.
BENCHMARK(BM_FtsPhrase)->Arg(0)->Arg(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fts5Phrase)->Arg(0)->Arg(3)->Unit(benchmark::kMicrosecond);

// ---- manual pages ----------------------------------------------------------------------------------

const Corpus& man_corpus() {
  static const Corpus c = [] {
    Corpus c;
    // With an error code the walk does not throw when the directory is missing or cannot be
    // opened: the loop ends and the paths found so far are used, possibly none.
    std::error_code ec;
    std::vector<std::string> paths;
    for (auto it = std::filesystem::recursive_directory_iterator("/usr/share/man", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // Links repeat the page they point at.
      if (it->is_symlink() || !it->is_regular_file()) continue;
      paths.push_back(it->path().string());
    }
    // Directory order is unspecified; sorting gives a page the same row id on every run over the
    // same files.
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
      // gzopen also reads files that are not compressed, passing their bytes through, so both
      // kinds of page work.
      gzFile f = gzopen(path.c_str(), "rb");
      if (f == nullptr) continue;
      std::string text;
      char buf[65536];
      // gzread returns 0 at the end and -1 on an error. Either one ends the loop, and the text
      // read up to then is kept.
      int n = 0;
      while ((n = gzread(f, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
      gzclose(f);
      if (text.empty()) continue;
      // Counts unpacked bytes, so MB/s refers to the text that is indexed and not to the file
      // sizes.
      c.bytes += text.size();
      c.texts.push_back(std::move(text));
    }
    return c;
  }();
  return c;
}

void BM_ManFtsBuild(benchmark::State& state) {
  const auto& c = man_corpus();
  for (auto _ : state) {
    // The input batches exist before a build starts, as FTS5's strings do.
    state.PauseTiming();
    auto stream = stream_of(c);
    state.ResumeTiming();
    auto store = new_store("man_build" + std::to_string(state.iterations()));
    auto built = train_inverted_index(*stream, *store, bench_params(),
                                      std::make_shared<NoopIndexBuildProgress>());
    if (!built) state.SkipWithError(built.error().to_string().c_str());
  }
  // The number of pages depends on the machine, so it is reported with the rate.
  state.counters["docs"] = double(c.texts.size());
  state.counters["MB/s"] = benchmark::Counter(double(c.bytes) / 1e6 * double(state.iterations()),
                                              benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ManFtsBuild)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_ManFts5Build(benchmark::State& state) {
  for (auto _ : state) {
    Sqlite s;
    fill_sqlite(s, man_corpus());
  }
  state.counters["MB/s"] = benchmark::Counter(
      double(man_corpus().bytes) / 1e6 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ManFts5Build)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

InvertedIndex& man_index() {
  static std::shared_ptr<InvertedIndex> index = [] {
    auto stream = stream_of(man_corpus());
    auto store = new_store("man_query");
    if (!train_inverted_index(*stream, *store, bench_params(),
                              std::make_shared<NoopIndexBuildProgress>())) {
      std::abort();
    }
    // Separate from the cache in fts_index(), so the two corpora do not compete for one capacity.
    static auto cache = TorvoCache::with_capacity(4ull << 30);
    return *InvertedIndex::load(store, nullptr, cache);
  }();
  return *index;
}

Sqlite& man_fts5() {
  static Sqlite s;
  if (s.db == nullptr) fill_sqlite(s, man_corpus());
  return s;
}

// Case c: 1-3 terms (c % 3 + 1), common (c < 3) or rarer (c >= 3) words of manual pages; the
// phrases are "command line" and "regular expression".
std::vector<std::string> man_terms(int64_t c, Kind kind) {
  // Phrases ignore c % 3: cases 0 to 2 share one phrase and cases 3 to 5 the other.
  if (kind == kPhrase) {
    return c < 3 ? std::vector<std::string>{"command", "line"}
                 : std::vector<std::string>{"regular", "expression"};
  }
  static const std::vector<std::string> common = {"file", "option", "default"};
  static const std::vector<std::string> rare = {"socket", "locale", "timeout"};
  const auto& pool = c < 3 ? common : rare;
  // Takes the first words of the pool, so each case adds a term to the one before it: case 3 is
  // "socket", case 4 is "socket" and "locale".
  return std::vector<std::string>(pool.begin(), pool.begin() + (c % 3 + 1));
}

void torvo_man_query(benchmark::State& state, Kind kind) {
  auto& index = man_index();
  auto t = man_terms(state.range(0), kind);
  FtsSearchParams params;
  params.limit = 10;
  if (kind == kPhrase) params.phrase_slop = 0;
  const auto op = kind == kOr ? Operator::kOr : Operator::kAnd;
  // As in torvo_query(), tokens are made outside the timed loop.
  auto tokens = index.query_tokens(join(t, " "));
  size_t found = 0;
  for (auto _ : state) {
    auto r = index.bm25_search(*tokens, params, op, nullptr);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    found = r->row_ids.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["hits"] = double(found);
}

void fts5_man_query(benchmark::State& state, Kind kind) {
  auto& s = man_fts5();
  auto t = man_terms(state.range(0), kind);
  const std::string match = kind == kOr    ? join(t, " OR ")
                            : kind == kAnd ? join(t, " AND ")
                                           : "\"" + join(t, " ") + "\"";
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(s.db, "SELECT rowid FROM t WHERE t MATCH ? ORDER BY rank LIMIT 10", -1, &st,
                     nullptr);
  size_t found = 0;
  for (auto _ : state) {
    sqlite3_bind_text(st, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    found = 0;
    while (sqlite3_step(st) == SQLITE_ROW) ++found;
    // Ends the read of the result rows, so that the next round can bind and run the statement
    // again.
    sqlite3_reset(st);
    benchmark::DoNotOptimize(found);
  }
  sqlite3_finalize(st);
  state.counters["hits"] = double(found);
}

void BM_ManFtsOr(benchmark::State& s) { torvo_man_query(s, kOr); }
void BM_ManFts5Or(benchmark::State& s) { fts5_man_query(s, kOr); }
void BM_ManFtsAnd(benchmark::State& s) { torvo_man_query(s, kAnd); }
void BM_ManFts5And(benchmark::State& s) { fts5_man_query(s, kAnd); }
void BM_ManFtsPhrase(benchmark::State& s) { torvo_man_query(s, kPhrase); }
void BM_ManFts5Phrase(benchmark::State& s) { fts5_man_query(s, kPhrase); }
BENCHMARK(BM_ManFtsOr)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ManFts5Or)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ManFtsAnd)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ManFts5And)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ManFtsPhrase)->Arg(0)->Arg(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ManFts5Phrase)->Arg(0)->Arg(3)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace torvo::index
