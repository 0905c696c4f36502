// Full-text scans against SQLite's FTS5 over the same documents: match Or and And, phrases,
// boolean and boost queries, with and without a filter, the filter applied before or after the
// search, on a table whose last fragment was appended after its index was built and on a fully
// indexed one, with deleted rows; then limits and offsets, rankings, multi-match queries, flat
// search of columns without an index, the search nodes on hand-made inputs, and the refusals.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "platform/arrow/builder.h"
#include "platform/jsonb/jsonb.h"
#include "platform/query/exec/plan.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index/index_test_util.h"
#include "torvo/dataset/index/merge.h"
#include "torvo/dataset/index_lookup/lookup.h"
#include "torvo/dataset/optimize/compaction.h"
#include "torvo/dataset/scan/fts_exec.h"
#include "torvo/dataset/scan/fts_search.h"
#include "torvo/dataset/scan/scan_request.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/io/test_util.h"
#include "torvo/sql/query_error.h"

namespace torvo::scan {
namespace {

namespace qe = query::exec;
using index::BooleanQuery;
using index::BoostQuery;
using index::FtsQuery;
using index::FullTextSearchQuery;
using index::MatchQuery;
using index::Operator;
using index::PhraseQuery;

constexpr int kRows = 400;         // four fragments of 100
constexpr int kIndexedRows = 300;  // the partly indexed table's index covers three

struct Doc {
  int64_t id;
  std::string body;
  std::string title;
  int64_t year;
};

std::vector<Doc> make_docs() {
  std::mt19937 rng(43);
  std::vector<double> weights;
  for (int i = 0; i < 30; ++i) weights.push_back(1.0 / (i + 1));
  std::discrete_distribution<int> word(weights.begin(), weights.end());
  std::uniform_int_distribution<int> len(1, 20), title_len(1, 3), title_word(0, 9);
  std::vector<Doc> docs;
  for (int d = 0; d < kRows; ++d) {
    Doc doc{d, "", "", 1970 + d % 50};
    const int l = len(rng);
    for (int k = 0; k < l; ++k) doc.body += (k ? (k % 4 == 0 ? ", " : " ") : "") + ("w" + std::to_string(word(rng)));
    const int t = title_len(rng);
    for (int k = 0; k < t; ++k) {
      const int w = title_word(rng);
      // Capitals stay apart from lower case without an index's lower-casing.
      doc.title += (k ? " " : "") + std::string(w == 3 && d % 2 ? "T" : "t") + std::to_string(w);
    }
    docs.push_back(std::move(doc));
  }
  return docs;
}

const std::vector<Doc>& docs() {
  static const auto* d = new std::vector<Doc>(make_docs());
  return *d;
}

arrow::RecordBatch docs_batch(int from, int to) {
  std::vector<int64_t> ids, years;
  std::vector<std::string> bodies, titles;
  for (int i = from; i < to; ++i) {
    ids.push_back(docs()[i].id);
    bodies.push_back(docs()[i].body);
    titles.push_back(docs()[i].title);
    years.push_back(docs()[i].year);
  }
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                                     arrow::Field("body", arrow::DataType::utf8(), true),
                                     arrow::Field("title", arrow::DataType::utf8(), true),
                                     arrow::Field("year", arrow::DataType::int64(), false)});
  return *arrow::RecordBatch::make(
      schema, {arrow::Int64Array::from_values(ids), arrow::StringArray::from_values(bodies),
               arrow::StringArray::from_values(titles), arrow::Int64Array::from_values(years)});
}

io::testing::TempDir& root() {
  static io::testing::TempDir dir;
  return dir;
}

std::shared_ptr<Dataset> with_index(std::shared_ptr<Dataset> ds, const std::string& column,
                                    bool positions = true) {
  auto params = std::make_shared<InvertedIndexParameters>();
  params->params_json = fmt::format(
      R"({{"with_position": {}, "stem": false, "remove_stop_words": false, "ascii_folding": false}})",
      positions ? "true" : "false");
  CreateIndexBuilder builder(ds, {column}, IndexType::kInverted, params);
  auto entry = builder.execute();
  EXPECT_TRUE(entry) << entry.error().to_string();
  return builder.dataset;
}

// Rows 1-3 of the first fragment and 304-305 of the last are deleted.
const std::set<int64_t> kDeleted = {1, 2, 3, 304, 305};

std::shared_ptr<Dataset> delete_some(std::shared_ptr<Dataset> ds) {
  auto first = testing::delete_offsets(ds, 0, {1, 2, 3});
  EXPECT_TRUE(first) << first.error().to_string();
  auto last = testing::delete_offsets(*first, 3, {4, 5});
  EXPECT_TRUE(last) << last.error().to_string();
  return *last;
}

struct Tables {
  std::shared_ptr<Dataset> full;      // every row indexed, nothing deleted
  std::shared_ptr<Dataset> indexed;   // every row indexed, kDeleted deleted
  std::shared_ptr<Dataset> appended;  // the last fragment appended after the index, kDeleted deleted
};

const Tables& tables() {
  static const Tables* t = [] {
    auto* out = new Tables;
    auto full = testing::create_table((root().path() / "full").string(), {docs_batch(0, kRows)}, 100,
                                      Session::make_default());
    EXPECT_TRUE(full) << full.error().to_string();
    out->full = with_index(*full, "body");
    out->indexed = delete_some(out->full);
    auto part = testing::create_table((root().path() / "part").string(),
                                      {docs_batch(0, kIndexedRows)}, 100, Session::make_default());
    EXPECT_TRUE(part);
    auto appended = testing::append_table(with_index(*part, "body"), {docs_batch(kIndexedRows, kRows)}, 100);
    EXPECT_TRUE(appended) << appended.error().to_string();
    out->appended = delete_some(*appended);
    return out;
  }();
  return *t;
}

using Hits = std::vector<std::pair<int64_t, float>>;

Result<Hits> search(const std::shared_ptr<Dataset>& ds, FtsQuery q,
                    const std::function<void(ScanRequest&)>& tweak = {}) {
  ScanRequest req;
  req.columns = {"id"};
  TRY(set_full_text_query(req, *ds, FullTextSearchQuery{std::move(q), std::nullopt, std::nullopt}));
  if (tweak) tweak(req);
  TRY_ASSIGN(auto batch, scan_all(ds, req));
  Hits out;
  const auto& ids = batch.column_by_name("id")->as<arrow::Int64Array>();
  const auto& scores = batch.column_by_name("_score")->as<arrow::Float32Array>();
  for (int64_t i = 0; i < batch.num_rows(); ++i) out.emplace_back(ids.value(i), scores.value(i));
  return out;
}

std::set<int64_t> ids_of(const Hits& hits) {
  std::set<int64_t> out;
  for (const auto& [id, s] : hits) {
    EXPECT_TRUE(out.insert(id).second) << "row " << id << " twice";
  }
  return out;
}

MatchQuery match(std::string terms, Operator op = Operator::kOr, std::string column = "body") {
  MatchQuery m = MatchQuery::from_text(std::move(terms), std::move(column));
  m.op = op;
  return m;
}

FtsQuery boolean(std::vector<FtsQuery> must, std::vector<FtsQuery> should,
                 std::vector<FtsQuery> must_not) {
  BooleanQuery b;
  b.must = std::move(must);
  b.should = std::move(should);
  b.must_not = std::move(must_not);
  return FtsQuery(std::move(b));
}

class Fts5 {
 public:
  Fts5() : Fts5(default_rows()) {}
  // The rows (rowid, body), year 0.
  explicit Fts5(const std::vector<std::tuple<int64_t, std::string, int64_t>>& rows) {
    EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_,
                           "CREATE VIRTUAL TABLE t USING fts5(body, year UNINDEXED, "
                           "tokenize=\"unicode61 remove_diacritics 0\")",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO t(rowid, body, year) VALUES (?, ?, ?)", -1, &ins, nullptr);
    for (const auto& [id, body, year] : rows) {
      sqlite3_bind_int64(ins, 1, id);
      sqlite3_bind_text(ins, 2, body.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(ins, 3, year);
      EXPECT_EQ(sqlite3_step(ins), SQLITE_DONE);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
  }
  ~Fts5() { sqlite3_close(db_); }
  static std::vector<std::tuple<int64_t, std::string, int64_t>> default_rows() {
    std::vector<std::tuple<int64_t, std::string, int64_t>> out;
    for (const auto& d : docs()) out.emplace_back(d.id, d.body, d.year);
    return out;
  }
  void remove(const std::set<int64_t>& ids) {
    for (int64_t id : ids) {
      EXPECT_EQ(sqlite3_exec(db_, fmt::format("DELETE FROM t WHERE rowid = {}", id).c_str(),
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
    }
  }
  // (rowid, bm25) best first.
  std::vector<std::pair<int64_t, double>> query(const std::string& match,
                                                const std::string& where = "") const {
    std::vector<std::pair<int64_t, double>> out;
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT rowid, bm25(t) FROM t WHERE t MATCH ?" +
                            (where.empty() ? "" : " AND " + where) + " ORDER BY rank";
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    sqlite3_bind_text(st, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) {
      out.emplace_back(sqlite3_column_int64(st, 0), sqlite3_column_double(st, 1));
    }
    sqlite3_finalize(st);
    return out;
  }
  std::set<int64_t> ids(const std::string& match, const std::string& where = "") const {
    std::set<int64_t> out;
    for (const auto& [id, s] : query(match, where)) out.insert(id);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

struct Case {
  std::string name;
  FtsQuery query;
  std::string fts5;
};

std::vector<Case> cases() {
  return {
      {"or", match("w3 w17"), "w3 OR w17"},
      {"and", match("w2 w5", Operator::kAnd), "w2 AND w5"},
      {"phrase", PhraseQuery{"body", "w0 w1", 0}, "\"w0 w1\""},
      {"must should must_not", boolean({match("w2")}, {match("w9")}, {match("w4")}), "w2 NOT w4"},
      {"should must_not", boolean({}, {match("w6"), match("w11")}, {match("w0")}),
       "(w6 OR w11) NOT w0"},
      {"two musts", boolean({match("w3"), match("w5")}, {}, {}), "w3 AND w5"},
      {"must phrase", boolean({PhraseQuery{"body", "w1 w2", 0}}, {}, {match("w7")}),
       "\"w1 w2\" NOT w7"},
      {"boost", BoostQuery{match("w7"), match("w1"), 0.5f}, "w7"},
  };
}

TEST(FullTextScan, MatchesFts5WithFiltersPrefiltersAndAppendedRows) {
  Fts5 fts;
  fts.remove(kDeleted);
  for (const auto& c : cases()) {
    for (const auto& [table, ds] : {std::pair{"indexed", tables().indexed},
                                    std::pair{"appended", tables().appended}}) {
      for (const bool filtered : {false, true}) {
        for (const bool prefilter : {false, true}) {
          SCOPED_TRACE(fmt::format("{} on {} filter={} prefilter={}", c.name, table, filtered,
                                   prefilter));
          auto got = search(ds, c.query, [&](ScanRequest& r) {
            if (filtered) r.filter = "year > 1990";
            r.prefilter = prefilter;
          });
          ASSERT_TRUE(got) << got.error().to_string();
          const auto expected = fts.ids(c.fts5, filtered ? "year > 1990" : "");
          EXPECT_FALSE(expected.empty());
          EXPECT_EQ(ids_of(*got), expected);
          for (size_t i = 1; i < got->size(); ++i) {
            EXPECT_GE((*got)[i - 1].second, (*got)[i].second) << "not by _score at " << i;
          }
        }
      }
    }
  }
}

TEST(FullTextScan, AppendedRowsAreFoundAndDeletedRowsStayOut) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto partly = search(tables().appended, c.query);
    auto fully = search(tables().indexed, c.query);
    ASSERT_TRUE(partly && fully);
    const auto a = ids_of(*partly), b = ids_of(*fully);
    EXPECT_EQ(a, b);
    EXPECT_TRUE(std::any_of(a.begin(), a.end(), [](int64_t id) { return id >= kIndexedRows; }))
        << "nothing found in the appended fragment";
    for (int64_t id : kDeleted) EXPECT_FALSE(a.contains(id)) << "deleted row " << id;
  }
}

TEST(FullTextScan, SingleTermRankingsFollowFts5) {
  Fts5 fts;
  for (const std::string term : {"w0", "w4", "w13"}) {
    auto got = search(tables().full, match(term));
    ASSERT_TRUE(got);
    std::map<int64_t, double> theirs;
    for (const auto& [id, s] : fts.query(term)) theirs[id] = s;
    ASSERT_EQ(got->size(), theirs.size()) << term;
    for (size_t i = 1; i < got->size(); ++i) {
      const float a = (*got)[i - 1].second, b = (*got)[i].second;
      const double ta = theirs[(*got)[i - 1].first], tb = theirs[(*got)[i].first];
      if (a > b * (1 + 1e-5f)) {
        EXPECT_LT(ta, tb + std::abs(tb) * 1e-9) << term << " at " << i;
      } else {
        EXPECT_NEAR(ta, tb, std::abs(tb) * 1e-5) << term << " at " << i;
      }
    }
  }
}

TEST(FullTextScan, LimitsAndOffsetsCutTheRankedRows) {
  for (const auto& ds : {tables().indexed, tables().appended}) {
    auto all = search(ds, match("w1 w8"));
    ASSERT_TRUE(all);
    ASSERT_GT(all->size(), 20u);
    auto window = search(ds, match("w1 w8"), [](ScanRequest& r) {
      r.limit = 5;
      r.offset = 3;
    });
    ASSERT_TRUE(window) << window.error().to_string();
    ASSERT_EQ(window->size(), 5u);
    for (size_t i = 0; i < 5; ++i) EXPECT_FLOAT_EQ((*window)[i].second, (*all)[i + 3].second);
    // The query's own limit: its best rows.
    ScanRequest req;
    req.columns = {"id"};
    ASSERT_TRUE(set_full_text_query(req, *ds, FullTextSearchQuery{match("w1 w8"), 7, std::nullopt}));
    auto top = scan_all(ds, req);
    ASSERT_TRUE(top) << top.error().to_string();
    ASSERT_EQ(top->num_rows(), 7);
    const auto& scores = top->column_by_name("_score")->as<arrow::Float32Array>();
    for (int64_t i = 0; i < 7; ++i) EXPECT_FLOAT_EQ(scores.value(i), (*all)[size_t(i)].second);
    auto none = search(ds, match("w1 w8"), [](ScanRequest& r) { r.limit = 0; });
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
}

// Each answer's _rowaddr is the address of the row it came from (fragments of 100 rows whose ids
// follow their positions; deleted rows keep their places), on the index's road and on the flat
// one, with and without _rowid beside it.
TEST(FullTextScan, RowAddressIsTheAddressOfTheRowAnswered) {
  struct Case {
    const char* name;
    std::string column;
    bool with_row_id;
  };
  const Case cases[] = {{"indexed column", "body", false},
                        {"indexed column with _rowid", "body", true},
                        {"unindexed column", "title", false},
                        {"unindexed column with _rowid", "title", true}};
  for (const auto& ds : {tables().indexed, tables().appended}) {
    for (const Case& c : cases) {
      ScanRequest req;
      req.columns = {"id"};
      req.with_row_address = true;
      req.with_row_id = c.with_row_id;
      ASSERT_TRUE(set_full_text_query(
          req, *ds,
          FullTextSearchQuery{match(c.column == "body" ? "w1 w8" : "t1 t2", Operator::kOr, c.column),
                              std::nullopt, std::nullopt}));
      auto batch = scan_all(ds, req);
      ASSERT_TRUE(batch) << c.name << ": " << batch.error().to_string();
      ASSERT_GT(batch->num_rows(), 0) << c.name;
      const auto addrs = batch->column_by_name("_rowaddr");
      ASSERT_TRUE(addrs) << c.name;
      const auto& ids = batch->column_by_name("id")->as<arrow::Int64Array>();
      for (int64_t i = 0; i < batch->num_rows(); ++i) {
        const uint64_t addr = addrs->as<arrow::UInt64Array>().value(i);
        EXPECT_EQ(ids.value(i), static_cast<int64_t>((addr >> 32) * 100 + (addr & 0xffffffffu)))
            << c.name << " row " << i;
        if (c.with_row_id) {
          EXPECT_EQ(batch->column_by_name("_rowid")->as<arrow::UInt64Array>().value(i),
                    addr)
              << c.name;
        }
      }
    }
  }
}

TEST(FullTextScan, UnindexedColumnsAreSearchedFlatWithThePlainTokenizer) {
  // "title" has no index: its rows are scored on their own, case kept.
  const auto& ds = tables().appended;
  for (const std::string term : {"t3", "T3"}) {
    auto got = search(ds, match(term, Operator::kOr, "title"));
    ASSERT_TRUE(got) << got.error().to_string();
    std::set<int64_t> expected;
    for (const auto& d : docs()) {
      if (kDeleted.contains(d.id)) continue;
      std::istringstream words(d.title);
      std::string w;
      while (words >> w) {
        if (w == term) expected.insert(d.id);
      }
    }
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(ids_of(*got), expected) << term;
  }
  // The search of unindexed columns only (fast search) finds nothing there.
  auto fast = search(ds, match("t3", Operator::kOr, "title"), [](ScanRequest& r) { r.fast_search = true; });
  ASSERT_TRUE(fast);
  EXPECT_TRUE(fast->empty());
  // On the indexed column it leaves out the appended fragment.
  auto indexed_only = search(ds, match("w3 w17"), [](ScanRequest& r) { r.fast_search = true; });
  ASSERT_TRUE(indexed_only);
  for (const auto& [id, s] : *indexed_only) EXPECT_LT(id, kIndexedRows);
}

TEST(FullTextScan, MultiMatchKeepsEachRowsBestScore) {
  auto both = with_index(tables().full, "title");
  // No column: every indexed text column, the match's operator and boost in each.
  MatchQuery q = MatchQuery::from_text("w3 t3", std::nullopt);
  q.boost = 2.0f;
  auto multi = search(both, q);
  ASSERT_TRUE(multi) << multi.error().to_string();
  MatchQuery on_body = q, on_title = q;
  on_body.column = "body";
  on_title.column = "title";
  auto body = search(both, on_body);
  auto title = search(both, on_title);
  ASSERT_TRUE(body && title);
  std::map<int64_t, float> best;
  for (const auto* hits : {&*body, &*title}) {
    for (const auto& [id, s] : *hits) best[id] = std::max(best.contains(id) ? best[id] : s, s);
  }
  ASSERT_EQ(multi->size(), best.size());
  for (const auto& [id, s] : *multi) EXPECT_FLOAT_EQ(s, best[id]) << id;
  // Scores carry the boost.
  MatchQuery plain = on_body;
  plain.boost = 1.0f;
  auto unboosted = search(both, plain);
  ASSERT_TRUE(unboosted);
  ASSERT_EQ(unboosted->size(), body->size());
  for (size_t i = 0; i < body->size(); ++i) {
    EXPECT_FLOAT_EQ((*body)[i].second, 2.0f * (*unboosted)[i].second);
  }
  // A phrase without a column over two indexed columns is refused.
  auto phrase = search(both, PhraseQuery{std::nullopt, "w1 w2", 0});
  ASSERT_FALSE(phrase);
  EXPECT_NE(phrase.error().to_string().find("the column must be specified in the query"),
            std::string::npos);
  // A filter applied after the search sees every merged row; the scan's limit cuts what passes.
  // This one drops the five best.
  ASSERT_GT(multi->size(), 10u);
  std::string best_five;
  for (size_t i = 0; i < 5; ++i) best_five += (i ? ", " : "") + std::to_string((*multi)[i].first);
  auto filtered = search(both, q, [&](ScanRequest& r) {
    r.filter = "id NOT IN (" + best_five + ")";
    r.limit = 5;
  });
  ASSERT_TRUE(filtered) << filtered.error().to_string();
  EXPECT_EQ(*filtered, Hits(multi->begin() + 5, multi->begin() + 10));
}

TEST(FullTextScan, RefusalsCarryTheirTexts) {
  auto small = testing::create_table((root().path() / "no_positions").string(), {docs_batch(0, 50)},
                                     100, Session::make_default());
  ASSERT_TRUE(small);
  auto no_positions = with_index(*small, "title", /*positions=*/false);
  struct Refusal {
    std::string name;
    std::shared_ptr<Dataset> ds;
    FtsQuery query;
    std::function<void(ScanRequest&)> tweak;
    std::string text;
  };
  const std::vector<Refusal> refusals = {
      {"no such column", tables().indexed, match("w1", Operator::kOr, "nope"), {}, "Column nope not found"},
      {"phrase without an index", tables().indexed, PhraseQuery{"title", "t1 t2", 0}, {},
       "No Inverted index found for column title"},
      {"phrase without positions", no_positions, PhraseQuery{"title", "t1 t2", 0}, {},
       "position is not found but required for phrase queries, try recreating the index with "
       "position"},
      {"only must_not", tables().indexed, boolean({}, {}, {match("w1")}), {},
       "boolean query must have at least one should/must query"},
      {"deleted rows", tables().indexed, match("w1"),
       [](ScanRequest& r) {
         r.include_deleted_rows = true;
         r.with_row_id = true;
       },
       "Cannot include deleted rows in an FTS search"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    ScanRequest req;
    req.columns = {"id"};
    req.full_text_query = FullTextSearchQuery{r.query, std::nullopt, std::nullopt};
    if (r.tweak) r.tweak(req);
    auto plan = plan_scan(r.ds, req);
    ASSERT_FALSE(plan);
    EXPECT_NE(plan.error().to_string().find(r.text), std::string::npos) << plan.error().to_string();
  }
  // A query without a column on a table without a full-text index.
  auto bare = testing::create_table((root().path() / "bare").string(), {docs_batch(0, 10)}, 100,
                                    Session::make_default());
  ASSERT_TRUE(bare);
  ScanRequest req;
  req.full_text_query = FullTextSearchQuery{MatchQuery::from_text("w1", std::nullopt), {}, {}};
  auto plan = plan_scan(*bare, req);
  ASSERT_FALSE(plan);
  EXPECT_NE(plan.error().to_string().find("Cannot perform full text search unless an INVERTED "
                                          "index has been created on at least one column"),
            std::string::npos);
}

// contains_tokens answers the same rows whether or not a full-text index on the column takes
// part, whatever the index's tokenizer: the function's own answer (the scan without indexes) is
// the reference. A tokenizer that cuts tokens otherwise than the function leaves the filter to
// the scan; one that only changes tokens one at a time answers a superset, which is rechecked.
TEST(FullTextScan, ContainsTokensAnswersAsTheScanWhateverTheIndexTokenizer) {
  const std::string long_token(50, 'q');
  const std::vector<std::optional<std::string>> bodies = {
      "gnu, license", "gnu license", "(gnu)",         "GNU Licence", "the quick fox",
      "out of the box", long_token + " tail", std::nullopt, "",       "Übung macht den Meister",
      "running dogs",   "a b c"};
  std::vector<int64_t> ids;
  std::vector<std::optional<std::string_view>> values;
  for (size_t i = 0; i < bodies.size(); ++i) {
    ids.push_back(int64_t(i));
    values.push_back(bodies[i] ? std::optional<std::string_view>(*bodies[i]) : std::nullopt);
  }
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                                     arrow::Field("body", arrow::DataType::utf8(), true)});
  auto batch = arrow::RecordBatch::make(
      schema, {arrow::Int64Array::from_values(ids), arrow::StringArray::from(values)});
  ASSERT_TRUE(batch) << batch.error().to_string();
  struct Tokenizer {
    std::string name;
    std::string params;
  };
  const std::vector<Tokenizer> tokenizers = {
      {"default", "{}"},
      {"exact",
       R"({"lower_case": false, "stem": false, "remove_stop_words": false,
           "ascii_folding": false, "max_token_length": null})"},
      {"no stemming, no stop words", R"({"stem": false, "remove_stop_words": false})"},
      {"whitespace", R"({"base_tokenizer": "whitespace", "stem": false, "lower_case": false})"},
      {"raw", R"({"base_tokenizer": "raw", "stem": false, "lower_case": false})"},
      {"ngram", R"({"base_tokenizer": "ngram", "stem": false, "lower_case": false})"},
  };
  const std::vector<std::string> texts = {
      "",        " ",          "gnu",          "GNU",      "gnu license", "license gnu", "the",
      "the fox", long_token,   long_token + " tail", "übung", "Übung",   "running",   "run",
      "a",       "box, out",   "licence",      "nothing"};
  auto ids_of_scan = [](const std::shared_ptr<Dataset>& ds, const std::string& filter,
                        bool use_index) -> Result<std::set<int64_t>> {
    ScanRequest req;
    req.columns = {"id"};
    req.filter = filter;
    req.use_scalar_index = use_index;
    TRY_ASSIGN(auto out, scan_all(ds, req));
    std::set<int64_t> found;
    const auto& col = out.column_by_name("id")->as<arrow::Int64Array>();
    for (int64_t i = 0; i < out.num_rows(); ++i) found.insert(col.value(i));
    return found;
  };
  for (size_t t = 0; t < tokenizers.size(); ++t) {
    const auto& tok = tokenizers[t];
    auto table = testing::create_table((root().path() / ("contains_" + std::to_string(t))).string(),
                                       {*batch}, 100, Session::make_default());
    ASSERT_TRUE(table) << table.error().to_string();
    auto params = std::make_shared<InvertedIndexParameters>();
    params->params_json = tok.params;
    CreateIndexBuilder builder(*table, {"body"}, IndexType::kInverted, params);
    auto entry = builder.execute();
    ASSERT_TRUE(entry) << tok.name << ": " << entry.error().to_string();
    const auto ds = builder.dataset;
    for (const auto& text : texts) {
      SCOPED_TRACE(tok.name + " / '" + text + "'");
      const std::string filter = fmt::format("contains_tokens(body, '{}')", text);
      auto scanned = ids_of_scan(ds, filter, false);
      auto indexed = ids_of_scan(ds, filter, true);
      ASSERT_TRUE(scanned) << scanned.error().to_string();
      ASSERT_TRUE(indexed) << indexed.error().to_string();
      EXPECT_EQ(*indexed, *scanned);
    }
  }
  // The function's answers themselves: an empty text passes every non-null row, "gnu" is found
  // in all three ways of writing it, and an over-long token is found in its row.
  auto table = testing::create_table((root().path() / "contains_plain").string(), {*batch}, 100,
                                     Session::make_default());
  ASSERT_TRUE(table);
  auto all = ids_of_scan(*table, "contains_tokens(body, '')", false);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), bodies.size() - 1);
  auto gnu = ids_of_scan(*table, "contains_tokens(body, 'gnu')", false);
  ASSERT_TRUE(gnu);
  EXPECT_EQ(*gnu, (std::set<int64_t>{0, 1, 2}));
  auto long_one = ids_of_scan(*table, "contains_tokens(body, '" + long_token + "')", false);
  ASSERT_TRUE(long_one);
  EXPECT_EQ(*long_one, (std::set<int64_t>{6}));
}

// The index does answer where its tokens are the function's: the plan reads it, and with no
// recheck needed (nothing changes tokens) the answer is exact.
TEST(FullTextScan, ContainsTokensIsAnsweredByAnIndexThatCutsTokensAlike) {
  auto table = testing::create_table((root().path() / "contains_plan").string(),
                                     {docs_batch(0, 100)}, 100, Session::make_default());
  ASSERT_TRUE(table);
  auto params = std::make_shared<InvertedIndexParameters>();
  params->params_json =
      R"({"lower_case": false, "stem": false, "remove_stop_words": false, "ascii_folding": false,
          "max_token_length": null})";
  CreateIndexBuilder builder(*table, {"body"}, IndexType::kInverted, params);
  ASSERT_TRUE(builder.execute());
  struct Case {
    std::string text;
    bool by_index;
  };
  for (const Case& c : {Case{"w1 w3", true}, Case{"", false}, Case{", ", false}}) {
    ScanRequest req;
    req.columns = {"id"};
    req.filter = fmt::format("contains_tokens(body, '{}')", c.text);
    auto plan = plan_scan(builder.dataset, req);
    ASSERT_TRUE(plan) << plan.error().to_string();
    const auto text = qe::display_plan(**plan, qe::DisplayFormatType::kDefault);
    EXPECT_EQ(text.find("body_idx") != std::string::npos ||
                  text.find("ScalarIndex") != std::string::npos ||
                  text.find("MaterializeIndex") != std::string::npos,
              c.by_index)
        << c.text << "\n" << text;
  }
}

// A phrase copied from a document finds that document: a query token the tokenizer drops (a
// stop word, a token over the length limit) keeps its place, so the kept tokens must stand as
// far apart in the row as in the query; the same on indexed rows and on rows appended later.
TEST(FullTextScan, PhrasesKeepThePlacesOfDroppedTokens) {
  const std::string long_token(50, 'z');
  const std::vector<std::string> bodies = {"it works out of the box", "out box",
                                           "one token " + long_token + " follows",
                                           "token follows", "the box is out of reach"};
  auto batch_of = [&](int64_t first) {
    std::vector<int64_t> ids;
    for (size_t i = 0; i < bodies.size(); ++i) ids.push_back(first + int64_t(i));
    auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                                       arrow::Field("body", arrow::DataType::utf8(), true)});
    return *arrow::RecordBatch::make(
        schema, {arrow::Int64Array::from_values(ids), arrow::StringArray::from_values(bodies)});
  };
  auto table = testing::create_table((root().path() / "phrase_gaps").string(), {batch_of(0)}, 100,
                                     Session::make_default());
  ASSERT_TRUE(table) << table.error().to_string();
  // The default tokenizer: stop words out, tokens of 40 bytes or more out.
  auto params = std::make_shared<InvertedIndexParameters>();
  params->params_json = R"({"with_position": true})";
  CreateIndexBuilder builder(*table, {"body"}, IndexType::kInverted, params);
  ASSERT_TRUE(builder.execute());
  auto appended = testing::append_table(builder.dataset, {batch_of(100)}, 100);
  ASSERT_TRUE(appended) << appended.error().to_string();
  struct Case {
    std::string phrase;
    std::set<int64_t> expected;  // on the indexed fragment; the appended one adds 100
  };
  const std::vector<Case> cases = {
      {"out of the box", {0}},
      {"token " + long_token + " follows", {2}},
      {"out of", {0, 1, 4}},  // one token left: every row holding it
      {"box is out", {4}},
      {"box out", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phrase);
    auto got = search(*appended, PhraseQuery{"body", c.phrase, 0});
    ASSERT_TRUE(got) << got.error().to_string();
    std::set<int64_t> expected = c.expected;
    for (int64_t id : c.expected) expected.insert(id + 100);
    EXPECT_EQ(ids_of(*got), expected);
  }
}

// A match without a column over several indexed columns keeps, in every column's match, what
// the caller asked for: boost, fuzziness, expansions, operator and prefix.
TEST(FullTextScan, MultiMatchKeepsTheCallersMatchSettings) {
  MatchQuery q = MatchQuery::from_text("w3 t3", std::nullopt);
  q.boost = 2.5f;
  q.fuzziness = 1;
  q.max_expansions = 7;
  q.op = Operator::kAnd;
  q.prefix_length = 2;
  auto filled = fill_query_columns(q, {"body", "title"}, false);
  ASSERT_TRUE(filled) << filled.error().to_string();
  const auto* multi = std::get_if<index::MultiMatchQuery>(&filled->node());
  ASSERT_NE(multi, nullptr) << filled->debug_string();
  ASSERT_EQ(multi->match_queries.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    MatchQuery want = q;
    want.column = i == 0 ? "body" : "title";
    EXPECT_EQ(FtsQuery(multi->match_queries[i]), FtsQuery(want)) << multi->match_queries[i].debug_string();
  }
  // And holds in each column: a row with "w3" in its body and "t3" in its title, but neither
  // column holding both, is not found.
  auto small = testing::create_table((root().path() / "multi_and").string(), {docs_batch(0, 100)},
                                     100, Session::make_default());
  ASSERT_TRUE(small);
  auto both = with_index(with_index(*small, "body"), "title");
  MatchQuery exact = MatchQuery::from_text("w3 t3", std::nullopt);
  exact.op = Operator::kAnd;
  auto got = search(both, exact);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_TRUE(got->empty());
  exact.op = Operator::kOr;
  auto any = search(both, exact);
  ASSERT_TRUE(any);
  EXPECT_FALSE(any->empty());
}

// The search nodes of a planned query show their queries: the boolean node its clauses in
// their debug form, the match and phrase nodes their column and terms.
TEST(FullTextScan, PlannedSearchNodesShowTheirQueries) {
  const FtsQuery must = match("w2");
  const FtsQuery must_not = PhraseQuery{"body", "w0 w1", 0};
  ScanRequest req;
  req.columns = {"id"};
  ASSERT_TRUE(set_full_text_query(
      req, *tables().indexed,
      FullTextSearchQuery{boolean({must}, {}, {must_not}), std::nullopt, std::nullopt}));
  auto plan = plan_scan(tables().indexed, req);
  ASSERT_TRUE(plan) << plan.error().to_string();
  std::map<std::string, std::pair<std::string, std::string>> shown;  // name -> (line, tree)
  std::function<void(const qe::ExecutionPlanRef&)> walk = [&](const qe::ExecutionPlanRef& node) {
    shown.emplace(std::string(node->name()),
                  std::pair{node->fmt_as(qe::DisplayFormatType::kDefault),
                            node->fmt_as(qe::DisplayFormatType::kTreeRender)});
    for (const auto& child : node->children()) walk(child);
  };
  walk(*plan);
  ASSERT_TRUE(shown.contains("BooleanQueryExec")) << qe::display_plan(**plan, qe::DisplayFormatType::kDefault);
  EXPECT_EQ(shown["BooleanQueryExec"].first, "BooleanQuery: should=[], must=[" + must.debug_string() +
                                                 "], must_not=[" + must_not.debug_string() + "]");
  EXPECT_EQ(shown["BooleanQueryExec"].second, "BooleanQuery\nmust=[" + must.debug_string() +
                                                  "]\n\nmust_not=[" + must_not.debug_string() + "]");
  ASSERT_TRUE(shown.contains("PhraseQueryExec"));
  EXPECT_EQ(shown["PhraseQueryExec"].first, "PhraseQuery: column=body, query=w0 w1");
  EXPECT_EQ(shown["PhraseQueryExec"].second, "PhraseQuery\ncolumn=body\nquery=w0 w1");
  ASSERT_TRUE(shown.contains("MatchQueryExec"));
  EXPECT_EQ(shown["MatchQueryExec"].first, "MatchQuery: column=body, query=w2");
}

// BM25 as the index scores it, written out: k1 = 1.2, b = 0.75, IDF ln((N - n + 0.5) / (n + 0.5)
// + 1), over the documents the index counts (`counted`); the best `limit` of the rows `live`.
std::vector<float> reference_bm25_top(const std::vector<std::vector<std::string>>& tokens,
                                      const std::set<int64_t>& counted,
                                      const std::set<int64_t>& live,
                                      const std::vector<std::string>& query, size_t limit) {
  double total = 0;
  std::map<std::string, double> df;
  for (int64_t d : counted) {
    total += double(tokens[size_t(d)].size());
    std::set<std::string> distinct(tokens[size_t(d)].begin(), tokens[size_t(d)].end());
    for (const auto& t : distinct) df[t] += 1;
  }
  const float n_docs = float(counted.size());
  const float avgdl = float(total) / n_docs;
  std::set<std::string> terms(query.begin(), query.end());
  std::vector<float> scores;
  for (int64_t d : live) {
    const auto& doc = tokens[size_t(d)];
    float score = 0;
    bool any = false;
    for (const auto& t : terms) {
      const float f = float(std::count(doc.begin(), doc.end(), t));
      if (f == 0) continue;
      any = true;
      const float n = float(df[t]);
      const float idf = std::log((n_docs - n + 0.5f) / (n + 0.5f) + 1.0f);
      const float norm = (float(doc.size()) * 0.75f / avgdl + 0.25f) * 1.2f;
      score += f * 2.2f / (norm + f) * idf;
    }
    if (any) scores.push_back(score);
  }
  std::sort(scores.rbegin(), scores.rend());
  if (scores.size() > limit) scores.resize(limit);
  return scores;
}

// The best ten of random Or queries score as BM25 over the documents the index counts: all it
// was given while deleted rows stay in their fragments, only the live ones once a compaction
// has dropped the deleted rows (all of them again when the compaction defers the index's remap);
// on an index of two partitions (one added by an optimize) whose rows were deleted unevenly.
TEST(FullTextScan, TopScoresFollowTheCountedDocumentsAcrossCompaction) {
  constexpr int kDocs = 400;
  std::mt19937 rng(77);
  std::vector<double> weights;
  for (int i = 0; i < 25; ++i) weights.push_back(1.0 / (i + 1));
  std::discrete_distribution<int> word(weights.begin(), weights.end());
  std::uniform_int_distribution<int> len(1, 30);
  std::vector<std::vector<std::string>> tokens(kDocs);
  std::vector<std::string> bodies;
  for (int d = 0; d < kDocs; ++d) {
    std::string body;
    // The first fragment leans on the rarer words, so its statistics differ from the rest.
    const int l = d < 100 ? len(rng) / 3 + 1 : len(rng);
    for (int k = 0; k < l; ++k) {
      const int w = d < 100 ? 24 - word(rng) : word(rng);
      tokens[size_t(d)].push_back("v" + std::to_string(w));
      body += (k ? " " : "") + tokens[size_t(d)].back();
    }
    bodies.push_back(body);
  }
  auto batch_of = [&](int from, int to) {
    std::vector<int64_t> ids;
    for (int i = from; i < to; ++i) ids.push_back(i);
    auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                                       arrow::Field("body", arrow::DataType::utf8(), true)});
    return *arrow::RecordBatch::make(
        schema, {arrow::Int64Array::from_values(ids),
                 arrow::StringArray::from_values(std::vector<std::string>(
                     bodies.begin() + from, bodies.begin() + to))});
  };
  // Most of the first fragment goes, a few rows of the others.
  std::set<int64_t> all, live;
  for (int64_t d = 0; d < kDocs; ++d) all.insert(d);
  live = all;
  std::vector<uint32_t> first, third;
  for (uint32_t i = 0; i < 100; ++i) {
    if (i % 5 != 0) first.push_back(i);
    if (i % 17 == 0) third.push_back(i);
  }
  for (uint32_t i : first) live.erase(i);
  for (uint32_t i : third) live.erase(200 + i);
  auto prepared = [&](const std::string& name) -> Result<std::shared_ptr<Dataset>> {
    TRY_ASSIGN(auto table, testing::create_table((root().path() / name).string(),
                                                 {batch_of(0, 300)}, 100, Session::make_default()));
    TRY_ASSIGN(std::shared_ptr<Dataset> ds,
               testing::append_table(with_index(table, "body"), {batch_of(300, kDocs)}, 100));
    TRY(dsindex::optimize_indices(ds, IndexOptimizeOptions{}));
    TRY_ASSIGN(ds, testing::delete_offsets(ds, 0, first));
    return testing::delete_offsets(ds, 2, third);
  };
  auto made = prepared("bm25_compaction");
  ASSERT_TRUE(made) << made.error().to_string();
  std::shared_ptr<Dataset> ds = *made;

  std::uniform_int_distribution<int> terms(1, 3), any_word(0, 24);
  std::vector<std::vector<std::string>> queries;
  for (int q = 0; q < 120; ++q) {
    std::vector<std::string> query;
    for (int t = terms(rng); t > 0; --t) query.push_back("v" + std::to_string(any_word(rng)));
    queries.push_back(std::move(query));
  }
  auto check = [&](const std::shared_ptr<Dataset>& version, const std::set<int64_t>& counted,
                   const std::string& when) {
    int wrong = 0;
    for (const auto& query : queries) {
      std::string text;
      for (const auto& t : query) text += (text.empty() ? "" : " ") + t;
      ScanRequest req;
      req.columns = {"id"};
      ASSERT_TRUE(set_full_text_query(req, *version,
                                      FullTextSearchQuery{match(text), 10, std::nullopt}));
      auto batch = scan_all(version, req);
      ASSERT_TRUE(batch) << batch.error().to_string();
      const auto& scores = batch->column_by_name("_score")->as<arrow::Float32Array>();
      std::vector<float> got;
      for (int64_t i = 0; i < batch->num_rows(); ++i) got.push_back(scores.value(i));
      const auto want = reference_bm25_top(tokens, counted, live, query, 10);
      bool same = got.size() == want.size();
      for (size_t i = 0; same && i < got.size(); ++i) {
        same = std::abs(got[i] - want[i]) <= 1e-4f * std::max(1.0f, std::abs(want[i]));
      }
      if (!same && ++wrong <= 3) {
        ADD_FAILURE() << when << ": '" << text << "' scored " << ::testing::PrintToString(got)
                      << ", BM25 gives " << ::testing::PrintToString(want);
      }
    }
    EXPECT_EQ(wrong, 0) << when;
  };
  check(ds, all, "before compaction");
  auto compacted = optimize::compact_dataset(ds, optimize::CompactionSettings{});
  ASSERT_TRUE(compacted) << compacted.error().to_string();
  check(ds, live, "after compaction");
  // A compaction that leaves the index as it was (its rows found through the reuse index)
  // keeps the counts the index was built with.
  auto deferred = prepared("bm25_deferred");
  ASSERT_TRUE(deferred) << deferred.error().to_string();
  optimize::CompactionSettings settings;
  settings.defer_index_remap = true;
  ASSERT_TRUE(optimize::compact_dataset(*deferred, settings));
  check(*deferred, all, "after a compaction that defers the index remap");
}

// Random documents and queries against FTS5 over the same rows, through the changes a table
// goes through: rows appended after the index (searched unindexed), rows deleted, the index
// optimized over the appended rows, the table compacted. Match Or and And, phrases and boolean
// queries find the rows FTS5 finds, every time.
TEST(FullTextScan, RandomQueriesFindWhatFts5FindsThroughTableChanges) {
  std::mt19937 rng(2024);
  std::vector<double> weights;
  for (int i = 0; i < 20; ++i) weights.push_back(1.0 / (i + 1));
  std::discrete_distribution<int> word(weights.begin(), weights.end());
  std::uniform_int_distribution<int> len(1, 15);
  std::vector<std::tuple<int64_t, std::string, int64_t>> rows;
  for (int64_t d = 0; d < 300; ++d) {
    std::string body;
    for (int k = len(rng); k > 0; --k) body += (body.empty() ? "" : k % 3 ? " " : ", ") + ("u" + std::to_string(word(rng)));
    rows.emplace_back(d, body, 0);
  }
  auto batch_of = [&](int from, int to) {
    std::vector<int64_t> ids;
    std::vector<std::string> bodies;
    for (int i = from; i < to; ++i) {
      ids.push_back(std::get<0>(rows[size_t(i)]));
      bodies.push_back(std::get<1>(rows[size_t(i)]));
    }
    auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                                       arrow::Field("body", arrow::DataType::utf8(), true)});
    return *arrow::RecordBatch::make(
        schema, {arrow::Int64Array::from_values(ids), arrow::StringArray::from_values(bodies)});
  };
  Fts5 fts(rows);
  auto table = testing::create_table((root().path() / "random_fts5").string(), {batch_of(0, 200)},
                                     100, Session::make_default());
  ASSERT_TRUE(table) << table.error().to_string();
  auto appended = testing::append_table(with_index(*table, "body"), {batch_of(200, 300)}, 100);
  ASSERT_TRUE(appended) << appended.error().to_string();

  struct Query {
    std::string name;
    FtsQuery query;
    std::string fts5;
  };
  std::uniform_int_distribution<int> any(0, 19);
  auto w = [&] { return "u" + std::to_string(any(rng)); };
  std::vector<Query> queries;
  for (int q = 0; q < 30; ++q) {
    const std::string a = w(), b = w(), c = w();
    queries.push_back({"or " + a + " " + b, match(a + " " + b), a + " OR " + b});
    queries.push_back({"and " + a + " " + c, match(a + " " + c, Operator::kAnd), a + " AND " + c});
    queries.push_back({"phrase " + a + " " + b, PhraseQuery{"body", a + " " + b, 0},
                       "\"" + a + " " + b + "\""});
    if (a != c) {
      queries.push_back({"must " + a + " not " + c, boolean({match(a)}, {}, {match(c)}),
                         a + " NOT " + c});
    }
  }
  auto check = [&](const std::shared_ptr<Dataset>& ds, const std::string& when) {
    int wrong = 0;
    for (const auto& q : queries) {
      auto got = search(ds, q.query);
      ASSERT_TRUE(got) << when << " " << q.name << ": " << got.error().to_string();
      if (ids_of(*got) != fts.ids(q.fts5) && ++wrong <= 3) {
        ADD_FAILURE() << when << ": " << q.name << " found " << got->size() << " rows, FTS5 "
                      << fts.ids(q.fts5).size();
      }
    }
    EXPECT_EQ(wrong, 0) << when;
  };
  std::shared_ptr<Dataset> ds = *appended;
  check(ds, "appended rows unindexed");
  std::set<int64_t> removed;
  auto deleted = testing::delete_offsets(ds, 0, {0, 3, 4, 5, 50, 99});
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  deleted = testing::delete_offsets(*deleted, 2, {1, 2, 70});
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  ds = *deleted;
  removed = {0, 3, 4, 5, 50, 99, 201, 202, 270};
  fts.remove(removed);
  check(ds, "rows deleted");
  ASSERT_TRUE(dsindex::optimize_indices(ds, IndexOptimizeOptions{}));
  check(ds, "index optimized");
  ASSERT_TRUE(optimize::compact_dataset(ds, optimize::CompactionSettings{}));
  check(ds, "table compacted");
  // Rows deleted again, then a compaction that leaves the index as written: its rows are found
  // at their new addresses through the reuse index.
  auto again = testing::delete_offsets(ds, (*ds->manifest().fragments)[0].id, {7, 8, 150});
  ASSERT_TRUE(again) << again.error().to_string();
  ds = *again;
  auto id_at = [&](uint32_t offset) {
    std::vector<int64_t> live_ids;
    for (const auto& r : rows) {
      if (!removed.contains(std::get<0>(r))) live_ids.push_back(std::get<0>(r));
    }
    return live_ids[offset];
  };
  const std::set<int64_t> more = {id_at(7), id_at(8), id_at(150)};
  fts.remove(more);
  removed.insert(more.begin(), more.end());
  optimize::CompactionSettings deferred;
  deferred.defer_index_remap = true;
  deferred.deletion_ratio_threshold = 0.001f;  // the one fragment is rewritten for its deletions
  ASSERT_TRUE(optimize::compact_dataset(ds, deferred));
  ASSERT_TRUE(dsindex::frag_reuse_index_uuid(*ds).has_value()) << "nothing was compacted";
  check(ds, "table compacted, the index remap deferred");
}

// ---- the nodes on hand-made inputs ----

// Yields its batches, then (when set) an error; counts the polls of its streams in `polls`.
class BatchesExec final : public qe::ExecBase {
 public:
  BatchesExec(std::vector<arrow::RecordBatch> batches, bool fail,
              arrow::SchemaRef schema = fts_result_schema())
      : ExecBase(qe::PlanProperties(qe::EquivalenceProperties(schema),
                                    qe::Partitioning::round_robin_batch(1),
                                    qe::EmissionType::kIncremental, qe::Boundedness::kBounded)),
        batches_(std::move(batches)),
        fail_(fail),
        schema_(std::move(schema)) {}
  std::string fmt_as(qe::DisplayFormatType) const override { return "Batches"; }
  std::string_view name() const override { return "BatchesExec"; }
  std::vector<qe::ExecutionPlanRef> children() const override { return {}; }
  query::Result<qe::ExecutionPlanRef> with_new_children(std::vector<qe::ExecutionPlanRef>) const override {
    return std::make_shared<BatchesExec>(batches_, fail_, schema_);
  }
  query::Result<qe::SendableRecordBatchStream> execute(int, const qe::TaskContextRef&) const override {
    auto pos = std::make_shared<size_t>(0);
    return qe::SendableRecordBatchStream(std::make_unique<qe::FunctionStream>(
        schema_,
        [batches = batches_, fail = fail_, pos,
         polls = polls]() -> query::Result<std::optional<arrow::RecordBatch>> {
          ++*polls;
          if (*pos < batches.size()) return batches[(*pos)++];
          if (fail && *pos == batches.size()) {
            ++*pos;
            return std::unexpected(query::QueryError::execution("child failed"));
          }
          return std::nullopt;
        }));
  }

  std::shared_ptr<int> polls = std::make_shared<int>(0);

 private:
  std::vector<arrow::RecordBatch> batches_;
  bool fail_;
  arrow::SchemaRef schema_;
};

qe::ExecutionPlanRef rows(std::vector<std::pair<uint64_t, float>> r, bool fail = false) {
  std::vector<uint64_t> ids;
  std::vector<float> scores;
  for (const auto& [id, s] : r) {
    ids.push_back(id);
    scores.push_back(s);
  }
  // Split in two batches so that nodes read more than one.
  std::vector<arrow::RecordBatch> batches;
  const size_t half = ids.size() / 2;
  for (auto [from, to] : {std::pair{size_t{0}, half}, std::pair{half, ids.size()}}) {
    batches.push_back(*arrow::RecordBatch::make(
        fts_result_schema(),
        {arrow::UInt64Array::from_values(std::vector<uint64_t>(ids.begin() + from, ids.begin() + to)),
         arrow::Float32Array::from_values(std::vector<float>(scores.begin() + from, scores.begin() + to))}));
  }
  return std::make_shared<BatchesExec>(std::move(batches), fail);
}

using Pairs = std::vector<std::pair<uint64_t, float>>;

// The node's batches: exactly one on success.
Result<Pairs> run(const qe::ExecutionPlanRef& node) {
  auto batches = qe::collect(node, qe::TaskContext::make_default());
  if (!batches) return fail(sql::from_query_error(batches.error()));
  if (batches->size() != 1) return fail(TorvoError::internal("expected exactly one batch"));
  Pairs out;
  const auto& b = batches->front();
  for (int64_t i = 0; i < b.num_rows(); ++i) {
    out.emplace_back(b.column(0)->as<arrow::UInt64Array>().value(i),
                     b.column(1)->as<arrow::Float32Array>().value(i));
  }
  return out;
}

TEST(FullTextNodes, BooleanSumsIntersectsAndExcludes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  index::FtsSearchParams unlimited, two;
  two.limit = 2;
  struct NodeCase {
    std::string name;
    qe::ExecutionPlanRef should;
    std::vector<qe::ExecutionPlanRef> must;
    qe::ExecutionPlanRef must_not;
    index::FtsSearchParams params;
    Pairs expected;
  };
  const std::vector<NodeCase> node_cases = {
      {"nothing", rows({}), {}, rows({}), unlimited, {}},
      {"should summed", rows({{7, 1.5f}, {8, 1.0f}, {7, 2.0f}}), {}, rows({}), unlimited,
       {{7, 3.5f}, {8, 1.0f}}},
      {"must filters should", rows({{7, 0.5f}, {9, 4.0f}}), {rows({{7, 1.0f}})}, rows({}), unlimited,
       {{7, 1.5f}}},
      {"last must score", rows({}), {rows({{7, 1.0f}, {7, 3.0f}})}, rows({}), unlimited, {{7, 3.0f}}},
      {"empty must", rows({{7, 1.0f}}), {rows({})}, rows({}), unlimited, {}},
      {"two musts summed", rows({}), {rows({{7, 1.0f}, {8, 2.0f}}), rows({{7, 3.0f}, {9, 1.0f}})},
       rows({}), unlimited, {{7, 4.0f}}},
      {"must_not", rows({{7, 5.0f}, {8, 1.0f}}), {}, rows({{7, 0.0f}}), unlimited, {{8, 1.0f}}},
      {"limit", rows({{1, 1.0f}, {2, 5.0f}, {3, 3.0f}, {4, 4.0f}, {5, 2.0f}}), {}, rows({}), two,
       {{2, 5.0f}, {4, 4.0f}}},
  };
  for (const auto& c : node_cases) {
    SCOPED_TRACE(c.name);
    auto node = std::make_shared<BooleanQueryExec>(BooleanQuery{}, c.params, c.should, c.must, c.must_not);
    auto got = run(node);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, c.expected);
  }
  // NaN ranks above every number, -NaN below.
  auto node = std::make_shared<BooleanQueryExec>(
      BooleanQuery{}, unlimited, rows({{1, -nan}, {2, 1.0f}, {3, nan}}), std::vector<qe::ExecutionPlanRef>{}, rows({}));
  auto got = run(node);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].first, 3u);
  EXPECT_EQ((*got)[1].first, 2u);
  EXPECT_EQ((*got)[2].first, 1u);
}

TEST(FullTextNodes, BoostLowersPositiveRowsByTheNegativeScore) {
  index::FtsSearchParams params;
  auto node = std::make_shared<BoostQueryExec>(
      BoostQuery{match("a"), match("b"), 0.5f}, params, rows({{1, 2.0f}, {2, 1.0f}, {3, 0.25f}}),
      rows({{1, 1.0f}, {4, 9.0f}, {1, 1.0f}}));
  auto got = run(node);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, (Pairs{{1, 1.0f}, {2, 1.0f}, {3, 0.25f}}));  // ties by row id
  params.limit = 1;
  auto limited = run(std::make_shared<BoostQueryExec>(BoostQuery{match("a"), match("b"), 0.5f}, params,
                                                      rows({{1, 2.0f}, {2, 3.0f}}), rows({})));
  ASSERT_TRUE(limited);
  EXPECT_EQ(*limited, (Pairs{{2, 3.0f}}));
}

TEST(FullTextNodes, AFailedChildEndsTheStreamWithOneErrorAndNoRows) {
  index::FtsSearchParams params;
  const auto good = rows({{1, 1.0f}, {2, 2.0f}});
  const auto bad = rows({{3, 1.0f}, {4, 1.0f}}, /*fail=*/true);
  const std::vector<std::pair<std::string, qe::ExecutionPlanRef>> nodes = {
      {"boolean should", std::make_shared<BooleanQueryExec>(BooleanQuery{}, params, bad,
                                                            std::vector<qe::ExecutionPlanRef>{}, good)},
      {"boolean must", std::make_shared<BooleanQueryExec>(BooleanQuery{}, params, good,
                                                          std::vector<qe::ExecutionPlanRef>{bad}, good)},
      {"boolean must_not", std::make_shared<BooleanQueryExec>(
                               BooleanQuery{}, params, good, std::vector<qe::ExecutionPlanRef>{}, bad)},
      {"boost positive", std::make_shared<BoostQueryExec>(BoostQuery{match("a"), match("b"), 0.5f},
                                                          params, bad, good)},
      {"boost negative", std::make_shared<BoostQueryExec>(BoostQuery{match("a"), match("b"), 0.5f},
                                                          params, good, bad)},
  };
  for (const auto& [name, node] : nodes) {
    SCOPED_TRACE(name);
    auto stream = node->execute(0, qe::TaskContext::make_default());
    ASSERT_TRUE(stream);
    auto first = (*stream)->next();
    ASSERT_FALSE(first);
    EXPECT_NE(first.error().to_string().find("child failed"), std::string::npos);
    auto after = (*stream)->next();
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->has_value());
  }
}

TEST(FullTextNodes, FlatSearchFollowsTheQueryKind) {
  // Documents 0..4; without an index the plain tokenizer keeps case.
  const std::vector<std::string> texts = {"quick brown fox", "brown quick dog", "quick quick",
                                          "Quick fox", "lazy brown dog fox"};
  std::vector<FlatDocument> docs;
  for (size_t i = 0; i < texts.size(); ++i) docs.push_back({i, texts[i]});
  docs.push_back({9, std::nullopt});
  auto ids = [&](const FtsLeafQuery& q) {
    auto hits = flat_search(docs, q, nullptr);
    EXPECT_TRUE(hits) << hits.error().to_string();
    return std::set<uint64_t>(hits->row_ids.begin(), hits->row_ids.end());
  };
  EXPECT_EQ(ids(match("quick fox", Operator::kOr, "t")), (std::set<uint64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(ids(match("quick fox", Operator::kAnd, "t")), (std::set<uint64_t>{0}));
  EXPECT_EQ(ids(PhraseQuery{"t", "brown quick", 0}), (std::set<uint64_t>{1}));
  EXPECT_EQ(ids(PhraseQuery{"t", "quick fox", 1}), (std::set<uint64_t>{0}));
  MatchQuery fuzzy = match("quack", Operator::kOr, "t");
  fuzzy.fuzziness = 1;
  EXPECT_EQ(ids(fuzzy), (std::set<uint64_t>{0, 1, 2}));
  fuzzy.prefix_length = 2;
  EXPECT_EQ(ids(fuzzy), (std::set<uint64_t>{0, 1, 2}));
  fuzzy.terms = "Qu";
  fuzzy.fuzziness = 3;
  fuzzy.prefix_length = 2;
  EXPECT_EQ(ids(fuzzy), (std::set<uint64_t>{3}));
  // BM25 with the documents' own statistics: "quick quick" (twice, short) ranks first.
  auto hits = flat_search(docs, match("quick", Operator::kOr, "t"), nullptr);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->row_ids.size(), 3u);
  const float n = 6, nq = 3, avgdl = 14.0f / 6.0f;
  const float idf = std::log((n - nq + 0.5f) / (nq + 0.5f) + 1.0f);
  auto bm25 = [&](float tf, float dl) { return tf * 2.2f / ((dl * 0.75f / avgdl + 0.25f) * 1.2f + tf) * idf; };
  std::map<uint64_t, float> got;
  for (size_t i = 0; i < hits->row_ids.size(); ++i) got[hits->row_ids[i]] = hits->scores[i];
  EXPECT_FLOAT_EQ(got[0], bm25(1, 3));
  EXPECT_FLOAT_EQ(got[1], bm25(1, 3));
  EXPECT_FLOAT_EQ(got[2], bm25(2, 2));
  EXPECT_TRUE(ids(match("", Operator::kOr, "t")).empty());
}

// Batches of (title, body, n): each text array holds the rows of one batch.
std::shared_ptr<BatchesExec> text_rows(const std::vector<std::vector<std::string>>& bodies) {
  auto schema = arrow::Schema::make({arrow::Field("title", arrow::DataType::utf8(), true),
                                     arrow::Field("body", arrow::DataType::large_utf8(), true),
                                     arrow::Field("n", arrow::DataType::int64(), false)});
  std::vector<arrow::RecordBatch> batches;
  int64_t n = 0;
  for (const auto& rows : bodies) {
    std::vector<int64_t> ns;
    for (size_t i = 0; i < rows.size(); ++i) ns.push_back(n++);
    arrow::LargeStringBuilder body;
    for (const auto& r : rows) body.append(r);
    batches.push_back(*arrow::RecordBatch::make(
        schema, {arrow::StringArray::from_values(rows), *body.finish(),
                 arrow::Int64Array::from_values(ns)}));
  }
  return std::make_shared<BatchesExec>(std::move(batches), false, schema);
}

// The n of every kept row, batch by batch.
Result<std::vector<std::vector<int64_t>>> kept(const qe::ExecutionPlanRef& node) {
  auto batches = qe::collect(node, qe::TaskContext::make_default());
  if (!batches) return fail(sql::from_query_error(batches.error()));
  std::vector<std::vector<int64_t>> out;
  for (const auto& b : *batches) {
    if (!(*b.schema() == *node->schema())) return fail(TorvoError::internal("schema changed"));
    std::vector<int64_t> ns;
    for (int64_t i = 0; i < b.num_rows(); ++i) ns.push_back(b.column(2)->as<arrow::Int64Array>().value(i));
    out.push_back(std::move(ns));
  }
  return out;
}

TEST(FullTextNodes, FlatMatchFilterKeepsRowsHoldingAQueryToken) {
  // "title" has no index (plain tokens, case kept); "body" has the table's lower-casing index.
  const std::vector<std::vector<std::string>> input = {
      {"Hello, world!", "W1 and w2", "nothing here"}, {"quiet"}, {"w1-world", ""}};
  struct FilterCase {
    std::string name;
    std::string column;
    std::string terms;
    std::vector<std::vector<int64_t>> expected;  // per input batch, also when empty
  };
  const std::vector<FilterCase> filter_cases = {
      {"plain tokens", "title", "world", {{0}, {}, {4}}},
      {"case kept without an index", "title", "World", {{}, {}, {}}},
      {"any token, whatever the operator", "title", "W1 quiet", {{1}, {3}, {}}},
      {"no token in the terms", "title", " ,; ", {{}, {}, {}}},
      {"the index lower-cases", "body", "W1", {{1}, {}, {4}}},
      {"the index's tokens", "body", "HELLO nothing", {{0, 2}, {}, {}}},
  };
  for (const auto& c : filter_cases) {
    SCOPED_TRACE(c.name);
    MatchQuery q = match(c.terms, Operator::kAnd, c.column);
    auto node = std::make_shared<FlatMatchFilterExec>(tables().full, q, index::FtsSearchParams{},
                                                      text_rows(input));
    auto got = kept(node);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, c.expected);
  }
  auto input_plan = text_rows(input);
  auto node = std::make_shared<FlatMatchFilterExec>(tables().full, match("w1", Operator::kOr, "body"),
                                                    index::FtsSearchParams{}, input_plan);
  EXPECT_EQ(node->fmt_as(qe::DisplayFormatType::kDefault), "FlatMatchFilter: column=body, query=w1");
  EXPECT_EQ(node->fmt_as(qe::DisplayFormatType::kTreeRender), "FlatMatchFilter\ncolumn=body\nquery=w1");
  EXPECT_EQ(node->name(), "FlatMatchFilterExec");
  EXPECT_TRUE(*node->schema() == *input_plan->schema());
  EXPECT_EQ(node->properties().output_partitioning().partition_count(), 1);
  ASSERT_TRUE(kept(node));
  auto rebuilt = node->with_new_children({input_plan});
  ASSERT_TRUE(rebuilt);
  EXPECT_TRUE((*rebuilt)->metrics()->iter().empty());  // a new node starts without metrics
  EXPECT_FALSE(node->metrics()->iter().empty());
  EXPECT_FALSE(node->with_new_children({}).has_value());
}

TEST(FullTextNodes, FlatMatchFilterRefusals) {
  const std::vector<std::vector<std::string>> input = {{"w1"}};
  struct Refusal {
    std::string name;
    MatchQuery query;
    std::string text;
    bool reads_input;
  };
  const std::vector<Refusal> refusals = {
      {"no column", MatchQuery::from_text("w1", std::nullopt), "column not set for MatchQuery ", false},
      {"column not in the batch", match("w1", Operator::kOr, "year"), "Column year not found in batch", true},
      {"not a string", match("w1", Operator::kOr, "id"), "Column id is not a string", true},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto rows_plan = text_rows(input);
    qe::ExecutionPlanRef source = rows_plan;
    if (r.name == "not a string") {
      // A batch whose "id" is a number.
      auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false)});
      rows_plan = std::make_shared<BatchesExec>(
          std::vector<arrow::RecordBatch>{*arrow::RecordBatch::make(
              schema, {arrow::Int64Array::from_values(std::vector<int64_t>{1})})},
          false, schema);
      source = rows_plan;
    }
    auto node = std::make_shared<FlatMatchFilterExec>(tables().full, r.query,
                                                      index::FtsSearchParams{}, source);
    auto stream = node->execute(0, qe::TaskContext::make_default());
    ASSERT_TRUE(stream);
    auto first = (*stream)->next();
    ASSERT_FALSE(first);
    EXPECT_NE(first.error().to_string().find(r.text), std::string::npos) << first.error().to_string();
    EXPECT_EQ(*rows_plan->polls > 0, r.reads_input);
  }
}

// The metric of `name` summed over the plan's nodes of `node_name`.
int64_t metric_of(const qe::ExecutionPlanRef& plan, std::string_view node_name, const std::string& name) {
  int64_t total = 0;
  if (plan->name() == node_name) {
    if (auto m = plan->metrics()) total += m->sum_by_name(name).value_or(0);
  }
  for (const auto& child : plan->children()) total += metric_of(child, node_name, name);
  return total;
}

TEST(FullTextScan, SearchNodesCountTheirIndexWork) {
  for (const auto& [name, q] : {std::pair<std::string, FtsQuery>{"match", match("w3 w17")},
                                std::pair<std::string, FtsQuery>{"phrase", PhraseQuery{"body", "w0 w1", 0}}}) {
    SCOPED_TRACE(name);
    ScanRequest req;
    req.columns = {"id"};
    ASSERT_TRUE(set_full_text_query(req, *tables().appended, FullTextSearchQuery{q, std::nullopt, std::nullopt}));
    auto plan = plan_scan(tables().appended, req);
    ASSERT_TRUE(plan) << plan.error().to_string();
    auto batches = qe::collect(*plan, qe::TaskContext::make_default());
    ASSERT_TRUE(batches);
    const std::string node = name == "match" ? "MatchQueryExec" : "PhraseQueryExec";
    EXPECT_GT(metric_of(*plan, node, "partitions_searched"), 0);
    EXPECT_GT(metric_of(*plan, node, "index_comparisons"), 0);
    // The flat part opens the index for its statistics and searches no partition of it.
    const std::string flat = name == "match" ? "FlatMatchQueryExec" : "FlatPhraseQueryExec";
    EXPECT_EQ(metric_of(*plan, flat, "partitions_searched"), 0);
    EXPECT_GT(metric_of(*plan, flat, "output_rows"), 0);
  }
}

// Lists of texts (each element its own document) and JSON documents ("path,type,value"
// queries): the rows of a fragment appended after the index are searched flat and found as a
// fully indexed table finds them; without an index every row is searched flat.
TEST(FullTextScan, ListAndJsonColumnsAreSearchedFlatLikeTheirIndex) {
  const std::vector<std::string> words = {"red", "green", "blue", "teal", "gold"};
  constexpr int kDocs = 200;
  std::vector<std::vector<std::string>> tags(kDocs);
  std::vector<std::string> colors(kDocs);
  std::mt19937 rng(7);
  for (int i = 0; i < kDocs; ++i) {
    const int elements = static_cast<int>(rng() % 4);  // some rows hold an empty list
    for (int e = 0; e < elements; ++e) {
      std::string element = words[rng() % words.size()];
      if (rng() % 2) element += " " + words[rng() % words.size()];
      tags[size_t(i)].push_back(element);
    }
    colors[size_t(i)] = words[rng() % words.size()];
  }
  auto batch_of = [&](int from, int to) {
    std::vector<int64_t> ids;
    arrow::ListBuilder lists(std::make_unique<arrow::StringBuilder>());
    arrow::BaseBinaryBuilder<arrow::LargeBinaryType> meta;
    for (int i = from; i < to; ++i) {
      ids.push_back(i);
      for (const auto& t : tags[size_t(i)]) lists.values_as<arrow::StringBuilder>().append(t);
      lists.append(true);
      auto bytes = *jsonb::encode_json_text(
          fmt::format(R"({{"color": "{}", "n": {}}})", colors[size_t(i)], i % 7));
      meta.append(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    auto schema = arrow::Schema::make(
        {arrow::Field("id", arrow::DataType::int64(), false),
         arrow::Field("tags", arrow::DataType::list(arrow::DataType::utf8()), true),
         arrow::Field("meta", arrow::DataType::large_binary(), true,
                      {{"ARROW:extension:name", "torvo.json"}})});
    return *arrow::RecordBatch::make(
        schema, {arrow::Int64Array::from_values(ids), *lists.finish(), *meta.finish()});
  };
  auto make = [&](const std::string& name, int indexed, bool index) {
    auto ds = testing::create_table((root().path() / name).string(), {batch_of(0, indexed)}, 50,
                                    Session::make_default());
    EXPECT_TRUE(ds) << ds.error().to_string();
    auto out = *ds;
    if (index) out = with_index(with_index(out, "tags"), "meta");
    if (indexed < kDocs) {
      auto appended = testing::append_table(out, {batch_of(indexed, kDocs)}, 50);
      EXPECT_TRUE(appended) << appended.error().to_string();
      out = *appended;
    }
    return out;
  };
  const auto full = make("lists_full", kDocs, true);
  const auto appended = make("lists_appended", 150, true);
  const auto bare = make("lists_bare", kDocs, false);

  auto holds = [](const std::string& element, const std::string& word) {
    std::istringstream in(element);
    std::string w;
    while (in >> w) {
      if (w == word) return true;
    }
    return false;
  };
  struct ListCase {
    std::string name;
    FtsQuery query;
    std::function<bool(int)> expected;
  };
  const std::vector<ListCase> list_cases = {
      {"an element holds the word", match("teal", Operator::kOr, "tags"),
       [&](int i) {
         return std::any_of(tags[size_t(i)].begin(), tags[size_t(i)].end(),
                            [&](const std::string& e) { return holds(e, "teal"); });
       }},
      {"one element holds both", match("red green", Operator::kAnd, "tags"),
       [&](int i) {
         return std::any_of(tags[size_t(i)].begin(), tags[size_t(i)].end(), [&](const std::string& e) {
           return holds(e, "red") && holds(e, "green");
         });
       }},
      {"a JSON string value", match("color,str,gold", Operator::kOr, "meta"),
       [&](int i) { return colors[size_t(i)] == "gold"; }},
      {"two JSON values", match("color,str,blue;n,number,3", Operator::kAnd, "meta"),
       [&](int i) { return colors[size_t(i)] == "blue" && i % 7 == 3; }},
  };
  for (const auto& c : list_cases) {
    std::set<int64_t> expected;
    for (int i = 0; i < kDocs; ++i) {
      if (c.expected(i)) expected.insert(i);
    }
    ASSERT_FALSE(expected.empty()) << c.name;
    for (const auto& [table, ds] : {std::pair{"full", full}, std::pair{"appended", appended},
                                    std::pair{"bare", bare}}) {
      SCOPED_TRACE(fmt::format("{} on {}", c.name, table));
      auto got = search(ds, c.query);
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(ids_of(*got), expected);
      if (std::string(table) == "appended") {
        // An appended row is scored with the statistics of the index and the appended rows
        // together: those of the table searched flat whole. It comes once, with the score of
        // its best element.
        auto flat = search(bare, c.query);
        ASSERT_TRUE(flat);
        std::map<int64_t, float> scores;
        for (const auto& [id, s] : *flat) scores[id] = s;
        for (const auto& [id, s] : *got) {
          if (id >= 150) {
            EXPECT_NEAR(s, scores[id], 1e-4f * std::abs(scores[id])) << id;
          }
        }
      }
    }
  }
}

TEST(FullTextNodes, FragmentsAnIndexRecordsAsDeletedAreMaskedOut) {
  const uint64_t a = 5, b = (1ull << 32) | 7, c = (2ull << 32) | 1;  // fragments 0, 1, 2
  RoaringBitmap deleted;
  deleted.add(1);
  auto allow = std::make_shared<const RowAddrMask>(RowAddrMask::allow_list(RowAddrTreeMap::from_addrs({a, b})));
  auto block = std::make_shared<const RowAddrMask>(RowAddrMask::block_list(RowAddrTreeMap::from_addrs({a})));
  struct MaskCase {
    std::string name;
    std::shared_ptr<const RowAddrMask> mask;
    RoaringBitmap fragments;
    std::vector<bool> selected;  // a, b, c
  };
  const std::vector<MaskCase> mask_cases = {
      {"everything allowed", nullptr, deleted, {true, false, true}},
      {"an allow list", allow, deleted, {true, false, false}},
      {"a block list", block, deleted, {false, false, true}},
      {"nothing deleted", block, RoaringBitmap{}, {false, true, true}},
  };
  for (const auto& m : mask_cases) {
    SCOPED_TRACE(m.name);
    auto out = mask_without_fragments(m.mask, m.fragments);
    if (m.fragments.isEmpty()) {
      EXPECT_EQ(out, m.mask);
    }
    ASSERT_TRUE(out);
    EXPECT_EQ((std::vector<bool>{out->selected(a), out->selected(b), out->selected(c)}), m.selected);
  }
}

// The rows under a node named `name` that its children read.
int64_t rows_read_below(const qe::ExecutionPlanRef& plan, std::string_view name) {
  int64_t total = 0;
  for (const auto& child : plan->children()) {
    if (plan->name() == name) {
      if (auto m = child->metrics()) total += m->output_rows().value_or(0);
    }
    total += rows_read_below(child, name);
  }
  return total;
}

TEST(FullTextScan, UnindexedRowsAreCutIntoTokensOnceUntilTheyChange) {
  auto part = testing::create_table((root().path() / "tokens_once").string(),
                                    {docs_batch(0, kIndexedRows)}, 100, Session::make_default());
  ASSERT_TRUE(part);
  auto appended = testing::append_table(with_index(*part, "body"), {docs_batch(kIndexedRows, kRows)}, 100);
  ASSERT_TRUE(appended);
  auto ds = *appended;
  auto run_once = [](const std::shared_ptr<Dataset>& table, int64_t* read) -> Result<std::set<int64_t>> {
    ScanRequest req;
    req.columns = {"id"};
    TRY(set_full_text_query(req, *table, FullTextSearchQuery{match("w3 w17"), std::nullopt, std::nullopt}));
    TRY_ASSIGN(auto plan, plan_scan(table, req));
    auto batches = qe::collect(plan, qe::TaskContext::make_default());
    if (!batches) return fail(sql::from_query_error(batches.error()));
    *read = rows_read_below(plan, "FlatMatchQueryExec");
    std::set<int64_t> out;
    for (const auto& b : *batches) {
      const auto& ids = b.column_by_name("id")->as<arrow::Int64Array>();
      for (int64_t i = 0; i < b.num_rows(); ++i) out.insert(ids.value(i));
    }
    return out;
  };
  int64_t first_read = 0, second_read = 0, third_read = 0;
  auto first = run_once(ds, &first_read);
  ASSERT_TRUE(first) << first.error().to_string();
  auto second = run_once(ds, &second_read);
  ASSERT_TRUE(second);
  EXPECT_EQ(first_read, kRows - kIndexedRows);  // the appended fragment, read whole
  EXPECT_EQ(second_read, 0);                     // its tokens kept from the first search
  EXPECT_EQ(*first, *second);
  // A deletion in the appended fragment: its rows are read again and the deleted row stays out.
  const int64_t gone = *std::find_if(first->begin(), first->end(), [](int64_t id) { return id >= kIndexedRows; });
  auto deleted = testing::delete_offsets(ds, 3, {static_cast<uint32_t>(gone - kIndexedRows)});
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  auto third = run_once(*deleted, &third_read);
  ASSERT_TRUE(third);
  EXPECT_EQ(third_read, kRows - kIndexedRows - 1);
  auto expected = *first;
  expected.erase(gone);
  EXPECT_EQ(*third, expected);
}

}  // namespace
}  // namespace torvo::scan
