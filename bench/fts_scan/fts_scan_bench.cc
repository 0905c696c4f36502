// Full-text scans against SQLite FTS5 on the full-text index's Zipf corpus: documents of 5-30
// words drawn from 50,000 words with Zipf weights (1 / rank); 1 M documents, or
// TORVO_FTS_SCAN_DOCS.
//
// Timed, top-10 queries of two terms (Or and And, common and mid-frequency terms) and a
// two-word phrase:
//   Bare      the opened index's own search (no plan)
//   Scan      plan_scan + execution through the scanner, every row indexed
//   Scan10    the same with the last 10 % of the rows appended after the index was built
//             (first_ms: the table's first query, which also cuts those rows into tokens)
//   plan_ms   of a Scan query, the time spent in plan_scan
//   Fts5      `SELECT rowid FROM t WHERE t MATCH ? ORDER BY rank LIMIT 10`
// The tables live in a temporary directory removed at exit.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>

#include "platform/query/exec/plan.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/index_lookup/open.h"
#include "torvo/dataset/scan/scan_request.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/index/inverted/index.h"
#include "torvo/sql/session.h"

namespace torvo {
namespace {

namespace qe = query::exec;
// Compares three ways to run the same top-10 query: directly on an opened inverted index, through
// plan_scan() and the executor on a dataset, and in an in-memory FTS5 table. The corpus, the two
// datasets and the FTS5 table are statics made on first use, ahead of the timed loops. Datasets
// are made by batches(), write() and indexed() in turn, and partly_table() then appends rows
// behind the index. terms() picks the words for all three ways, so their results belong to the
// same query.
constexpr size_t kWords = 50'000;

// Read again by corpus(), full_table() and partly_table(), so the variable must not change while
// the process runs: batches() would reach past the end of the texts. It has to be at least 10,
// because partly_table() appends n / 10 rows and write() takes the schema from the first batch.
// Text that is not a number counts as 0.
int64_t doc_count() {
  const char* text = std::getenv("TORVO_FTS_SCAN_DOCS");
  return text ? std::atoll(text) : 1'000'000;
}

struct Corpus {
  std::vector<std::string> texts;
  std::vector<std::string> words;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus c;
    // Words are drawn before the documents, and documents in order, so a smaller document count
    // gives the first part of the larger corpus.
    std::mt19937_64 rng(42);
    for (size_t i = 0; i < kWords; ++i) {
      std::string w;
      for (int k = 3 + int(rng() % 7); k > 0; --k) w.push_back(char('a' + rng() % 26));
      c.words.push_back(w + std::to_string(i % 10));
    }
    std::vector<double> weights(kWords);
    for (size_t i = 0; i < kWords; ++i) weights[i] = 1.0 / double(i + 1);
    std::discrete_distribution<size_t> zipf(weights.begin(), weights.end());
    const int64_t n = doc_count();
    c.texts.reserve(size_t(n));
    for (int64_t d = 0; d < n; ++d) {
      std::string t;
      for (int k = 5 + int(rng() % 26); k > 0; --k) {
        if (!t.empty()) t.push_back(' ');
        t += c.words[zipf(rng)];
      }
      c.texts.push_back(std::move(t));
    }
    return c;
  }();
  return c;
}

// Never destroyed, so that the cleanup at exit can still name it.
const std::filesystem::path& root() {
  static const auto* dir = [] {
    // mkdtemp writes the unique name over the X characters in place, so it needs a mutable string,
    // and it creates the directory.
    std::string tmpl = (std::filesystem::temp_directory_path() / "fts-scan-XXXXXX").string();
    return new std::filesystem::path(::mkdtemp(tmpl.data()));
  }();
  return *dir;
}

// Covers the half-open range from..to of the corpus. The id column holds the position in the whole
// corpus, so appended rows carry on the numbering. Rows 900,000 to 1,000,000 give one batch of
// 65,536 rows and one of 34,464.
std::vector<arrow::RecordBatch> batches(int64_t from, int64_t to) {
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                                     arrow::Field("body", arrow::DataType::utf8(), true)});
  std::vector<arrow::RecordBatch> out;
  for (int64_t s = from; s < to; s += 65536) {
    const int64_t e = std::min(to, s + 65536);
    std::vector<int64_t> ids;
    for (int64_t i = s; i < e; ++i) ids.push_back(i);
    std::vector<std::string> texts(corpus().texts.begin() + s, corpus().texts.begin() + e);
    out.push_back(*arrow::RecordBatch::make(
        schema, {arrow::Int64Array::from_values(ids), arrow::StringArray::from_values(texts)}));
  }
  return out;
}

// Takes a path to create a dataset or an open dataset to append to; mode has to fit the choice.
// data must hold at least one batch.
std::shared_ptr<Dataset> write(InsertDestination where, std::vector<arrow::RecordBatch> data,
                               WriteMode mode) {
  WriteParams params;
  params.mode = mode;
  params.max_rows_per_file = 100'000;
  auto schema = data.front().schema();
  auto engine = Schema::try_from_arrow(*schema);
  // The position sits behind a shared pointer, so copies of the callback would go on from the same
  // place. The callback owns its copy of the batches, and nullopt tells the reader that the stream
  // has ended.
  auto pos = std::make_shared<size_t>(0);
  auto stream = qe::SendableRecordBatchStream(std::make_unique<qe::FunctionStream>(
      schema, [data, pos]() -> query::Result<std::optional<arrow::RecordBatch>> {
        if (*pos >= data.size()) return std::nullopt;
        return data[(*pos)++];
      }));
  auto builder = std::holds_alternative<std::string>(where)
                     ? InsertBuilder(std::get<std::string>(where))
                     : InsertBuilder(std::get<std::shared_ptr<Dataset>>(where));
  auto ds = builder.with_params(params).insert_stream(std::move(stream), std::move(*engine));
  if (!ds) {
    std::fprintf(stderr, "write: %s\n", ds.error().to_string().c_str());
    // A table that could not be written leaves nothing to time, so setup errors end the process.
    std::abort();
  }
  return *ds;
}

std::shared_ptr<Dataset> indexed(std::shared_ptr<Dataset> ds) {
  auto params = std::make_shared<InvertedIndexParameters>();
  // Positions are stored for the phrase query; stemming and stop-word removal are off, so words
  // are indexed as written.
  params->params_json = R"({"with_position": true, "stem": false, "remove_stop_words": false})";
  CreateIndexBuilder builder(ds, {"body"}, IndexType::kInverted, params);
  auto entry = builder.execute();
  if (!entry) {
    std::fprintf(stderr, "index: %s\n", entry.error().to_string().c_str());
    std::abort();
  }
  // The result is the builder's dataset after execute(), not the ds passed in. partly_table()
  // appends to it.
  return builder.dataset;
}

// Every row indexed.
const std::shared_ptr<Dataset>& full_table() {
  static const auto ds = [] {
    const int64_t n = doc_count();
    return indexed(write((root() / "full").string(), batches(0, n), WriteMode::kCreate));
  }();
  return ds;
}

// The last 10 % appended after the index.
const std::shared_ptr<Dataset>& partly_table() {
  static const auto ds = [] {
    // For 1,000,000 documents the cut is at 900,000. The division rounds down, so 15 documents
    // leave 14 indexed and 1 appended.
    const int64_t n = doc_count(), cut = n - n / 10;
    auto first = indexed(write((root() / "part").string(), batches(0, cut), WriteMode::kCreate));
    // No index is built after this append, so the index was trained on the rows below the cut
    // only.
    return write(first, batches(cut, n), WriteMode::kAppend);
  }();
  return ds;
}

sqlite3* fts5() {
  static sqlite3* db = [] {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    // Without a tokenize option FTS5 uses its default tokenizer, unicode61.
    sqlite3_exec(db, "CREATE VIRTUAL TABLE t USING fts5(v)", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t(rowid, v) VALUES (?, ?)", -1, &ins, nullptr);
    const auto& c = corpus();
    for (size_t i = 0; i < c.texts.size(); ++i) {
      sqlite3_bind_int64(ins, 1, int64_t(i));
      // The text is not copied; it stays valid because corpus() is a static that is not changed
      // after it is built. A length of -1 means up to the terminating zero, and the generated
      // texts contain none.
      sqlite3_bind_text(ins, 2, c.texts[i].c_str(), -1, SQLITE_STATIC);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    return db;
  }();
  return db;
}

enum Kind { kOr, kAnd, kPhrase };

// Two terms of rank 10 and 20 (common) or 500 and 1000 (mid-frequency); the phrase of the
// first and third words.
std::vector<std::string> terms(int64_t common, Kind kind) {
  const auto& w = corpus().words;
  // The phrase ignores common. w[1] and w[2] carry the weights 1/2 and 1/3, so they are frequent
  // enough to occur next to each other.
  if (kind == kPhrase) return {w[1], w[2]};
  return common ? std::vector<std::string>{w[10], w[20]} : std::vector<std::string>{w[500], w[1000]};
}

std::string joined(const std::vector<std::string>& t, const std::string& sep) {
  std::string s;
  for (size_t i = 0; i < t.size(); ++i) s += (i ? sep : "") + t[i];
  return s;
}

// A phrase carries slop 0, the same value bare() sets. Otherwise the terms go in as one text and
// op decides whether one or all of them must match.
index::FtsQuery query_of(const std::vector<std::string>& t, Kind kind) {
  if (kind == kPhrase) return index::PhraseQuery{"body", joined(t, " "), 0};
  auto m = index::MatchQuery::from_text(joined(t, " "), "body");
  m.op = kind == kAnd ? index::Operator::kAnd : index::Operator::kOr;
  return m;
}

void bare(benchmark::State& state, Kind kind) {
  const auto& ds = full_table();
  auto indices = commit::load_indices(*ds);
  // Takes the first index of the table, which is the right one because indexed() creates just one.
  const auto& entry = (*indices)->front();
  auto opened = dsindex::open_scalar_index_by_id(*ds, "body", table::uuid_to_string(entry.uuid), nullptr);
  // A plain pointer into the object that opened holds, so opened has to outlive the loop.
  auto* index = dynamic_cast<index::InvertedIndex*>(opened->get());
  const auto t = terms(state.range(0), kind);
  index::FtsSearchParams params;
  params.limit = 10;
  if (kind == kPhrase) params.phrase_slop = 0;
  const auto op = kind == kOr ? index::Operator::kOr : index::Operator::kAnd;
  size_t found = 0;
  for (auto _ : state) {
    // Cutting the query into tokens is inside the loop here, so it is part of the Bare time.
    auto tokens = index->query_tokens(joined(t, " "));
    auto r = index->bm25_search(*tokens, params, op, nullptr);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    found = r->row_ids.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["hits"] = double(found);
}

void scan(benchmark::State& state, Kind kind, const std::shared_ptr<Dataset>& ds) {
  const auto t = terms(state.range(0), kind);
  scan::ScanRequest req;
  // The result needs no more than the id, so the text column is not asked for.
  req.columns = {"id"};
  // The request is built once; each round plans it afresh, so planning is part of the Scan time.
  if (!scan::set_full_text_query(req, *ds, index::FullTextSearchQuery{query_of(t, kind), 10, {}})) {
    state.SkipWithError("query");
    return;
  }
  // The first query of a table also reads and cuts its unindexed rows into tokens (kept for
  // the later ones): timed on its own as "first_ms", once per table and process (the benchmark
  // runs this function several times).
  static std::map<const Dataset*, double> first_ms;
  // The dataset's address is a usable key because both tables are statics that keep their dataset
  // until exit. A dataset made for a single call could reuse the address of an earlier one and
  // pick up its time.
  if (!first_ms.contains(ds.get())) {
    const auto started = std::chrono::steady_clock::now();
    auto first = scan::plan_scan(ds, req);
    // Planning and running are both timed. Whichever query kind reaches a table first provides the
    // number, so it depends on the benchmarks selected.
    if (!first || !qe::collect(*first, qe::TaskContext::make_default())) {
      state.SkipWithError("first query");
      return;
    }
    first_ms[ds.get()] = std::chrono::duration<double, std::milli>(
                             std::chrono::steady_clock::now() - started)
                             .count();
  }
  // Later runs report the stored value again, so every result line of a table shows the same
  // first_ms.
  state.counters["first_ms"] = first_ms[ds.get()];
  int64_t found = 0;
  double plan_ms = 0;
  for (auto _ : state) {
    const auto planning = std::chrono::steady_clock::now();
    auto plan = scan::plan_scan(ds, req);
    plan_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - planning)
                   .count();
    if (!plan) {
      state.SkipWithError(plan.error().to_string().c_str());
      // SkipWithError does not leave the loop by itself, and the lines below need a valid plan.
      break;
    }
    auto out = qe::collect(*plan, qe::TaskContext::make_default());
    if (!out) {
      state.SkipWithError(out.error().to_string().c_str());
      break;
    }
    found = 0;
    // The rows can be spread over several batches, so their counts are added up.
    for (const auto& b : *out) found += b.num_rows();
    benchmark::DoNotOptimize(found);
  }
  state.counters["hits"] = double(found);
  // The part of each query spent building its plan.
  state.counters["plan_ms"] = plan_ms / double(std::max<int64_t>(1, int64_t(state.iterations())));
}

void fts5_query(benchmark::State& state, Kind kind) {
  auto* db = fts5();
  const auto t = terms(state.range(0), kind);
  // A phrase goes in double quotes, which makes FTS5 look for the words side by side and in order.
  const std::string match = kind == kOr    ? joined(t, " OR ")
                            : kind == kAnd ? joined(t, " AND ")
                                           : "\"" + joined(t, " ") + "\"";
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT rowid FROM t WHERE t MATCH ? ORDER BY rank LIMIT 10", -1, &st,
                     nullptr);
  size_t found = 0;
  for (auto _ : state) {
    sqlite3_bind_text(st, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    found = 0;
    while (sqlite3_step(st) == SQLITE_ROW) ++found;
    // The statement has to be reset before the next round can bind the match string again.
    sqlite3_reset(st);
    benchmark::DoNotOptimize(found);
  }
  sqlite3_finalize(st);
  state.counters["hits"] = double(found);
}

void BM_BareOr(benchmark::State& s) { bare(s, kOr); }
// The table argument is evaluated before scan() starts, so writing and indexing it on first use
// falls outside both the loop and first_ms.
void BM_ScanOr(benchmark::State& s) { scan(s, kOr, full_table()); }
void BM_Scan10Or(benchmark::State& s) { scan(s, kOr, partly_table()); }
void BM_Fts5Or(benchmark::State& s) { fts5_query(s, kOr); }
void BM_BareAnd(benchmark::State& s) { bare(s, kAnd); }
void BM_ScanAnd(benchmark::State& s) { scan(s, kAnd, full_table()); }
void BM_Scan10And(benchmark::State& s) { scan(s, kAnd, partly_table()); }
void BM_Fts5And(benchmark::State& s) { fts5_query(s, kAnd); }
void BM_BarePhrase(benchmark::State& s) { bare(s, kPhrase); }
void BM_ScanPhrase(benchmark::State& s) { scan(s, kPhrase, full_table()); }
void BM_Scan10Phrase(benchmark::State& s) { scan(s, kPhrase, partly_table()); }
void BM_Fts5Phrase(benchmark::State& s) { fts5_query(s, kPhrase); }

// Arg 1: common terms, 0: mid-frequency terms.
#define FTS_CASE(name) BENCHMARK(name)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()
// Real time is measured because work done on other threads would not show in the CPU time of the
// benchmark's thread.
FTS_CASE(BM_BareOr);
FTS_CASE(BM_ScanOr);
FTS_CASE(BM_Scan10Or);
FTS_CASE(BM_Fts5Or);
FTS_CASE(BM_BareAnd);
FTS_CASE(BM_ScanAnd);
FTS_CASE(BM_Scan10And);
FTS_CASE(BM_Fts5And);
// One argument is enough, since terms() returns the same phrase for both.
BENCHMARK(BM_BarePhrase)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanPhrase)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Scan10Phrase)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Fts5Phrase)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// This object is set up before main, and the tables on first use inside it, so at exit the tables
// are destroyed first and their directory is removed after that. The error code keeps a failed
// removal from throwing out of the destructor.
struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    std::filesystem::remove_all(root(), ec);
  }
} cleanup;

}  // namespace
}  // namespace torvo

BENCHMARK_MAIN();
