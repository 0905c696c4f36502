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
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <tuple>

#include "platform/arrow/builder.h"
#include "platform/jsonb/jsonb.h"
#include "platform/query/exec/plan.h"
#include "torvo/dataset/commit/insert.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index/index_test_util.h"
#include "torvo/dataset/index_lookup/lookup.h"
#include "torvo/dataset/index/merge.h"
#include "torvo/dataset/optimize/compaction.h"
#include "torvo/dataset/scan/fts_exec.h"
#include "torvo/dataset/scan/fts_search.h"
#include "torvo/dataset/scan/fts_search_test_util.h"
#include "torvo/dataset/scan/scan_request.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/test_util.h"
#include "torvo/io/test_util.h"
#include "torvo/sql/query_error.h"

namespace torvo::scan {
namespace {

// Rows 1-3 of the first fragment and 304-305 of the last are deleted.
const std::set<int64_t> kDeleted = {1, 2, 3, 304, 305};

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

// A scan of some fragments answers rows of those fragments only, on the index's road, the
// flat one and both.
TEST(FullTextScan, ScanOfSomeFragmentsAnswersTheirRowsOnly) {
  for (const auto& ds : {tables().full, tables().appended}) {
    const auto& all = *ds->manifest().fragments;
    ASSERT_GE(all.size(), 3u);
    for (const auto& chosen :
         {std::vector<table::Fragment>{all[1]}, std::vector<table::Fragment>{all.back()},
          std::vector<table::Fragment>{all[0], all.back()}}) {
      std::set<int64_t> allowed;
      for (const auto& f : chosen) {
        for (int64_t id = int64_t(f.id) * 100; id < int64_t(f.id + 1) * 100; ++id) allowed.insert(id);
      }
      for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        auto whole = search(ds, c.query);
        auto part = search(ds, c.query, [&](ScanRequest& r) { r.fragments = chosen; });
        ASSERT_TRUE(whole && part) << (part ? whole.error() : part.error()).to_string();
        std::set<int64_t> want;
        for (int64_t id : ids_of(*whole)) {
          if (allowed.contains(id)) want.insert(id);
        }
        EXPECT_EQ(ids_of(*part), want);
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

TEST(FullTextScan, UnindexedColumnsAreSearchedFlatAsAnIndexOfDefaultsWould) {
  // "title" has no index: its rows are scored on their own, lower-cased as an index of default
  // parameters would have them.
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
        if (w == "t3" || w == "T3") expected.insert(d.id);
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
      {"no such column",
       tables().indexed,
       match("w1", Operator::kOr, "nope"),
       {},
       "Column nope not found"},
      // The column is checked before the phrase asks for an index on it.
      {"phrase on a column that does not exist",
       tables().indexed,
       PhraseQuery{"nope", "t1 t2", 0},
       {},
       "Column nope not found"},
      {"phrase without an index",
       tables().indexed,
       PhraseQuery{"title", "t1 t2", 0},
       {},
       "No Inverted index found for column title"},
      {"phrase without positions",
       no_positions,
       PhraseQuery{"title", "t1 t2", 0},
       {},
       "position is not found but required for phrase queries, try recreating the index with "
       "position"},
      {"only must_not",
       tables().indexed,
       boolean({}, {}, {match("w1")}),
       {},
       "boolean query must have at least one should/must query"},
      // A must_not query is searched in its column's index, so its column must exist too.
      {"a must_not column that does not exist",
       tables().indexed,
       boolean({}, {match("w1")}, {match("w2", Operator::kOr, "nope")}),
       {},
       "Column nope not found"},
      // A query that names some columns is not given the indexed ones where it names none.
      {"boolean naming some columns",
       tables().indexed,
       boolean({}, {match("w1"), MatchQuery::from_text("w2", std::nullopt)}, {}),
       {},
       "the column must be specified in the query"},
      {"boost naming its positive column only",
       tables().indexed,
       BoostQuery{match("w1"), MatchQuery::from_text("w2", std::nullopt), 0.5f},
       {},
       "the column must be specified in the query"},
      {"multi-match naming one column",
       tables().indexed,
       index::MultiMatchQuery{{match("w1"), MatchQuery::from_text("w2", std::nullopt)}},
       {},
       "the column must be specified in the query"},
      {"a negative limit", tables().indexed, match("w1"),
       [](ScanRequest& r) { r.full_text_query->limit = -1; }, "Limit must be non-negative"},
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

// A strict batch size cuts a full-text answer into batches of that size as it does a scan's,
// keeping the rows and their order; indexed or not, a fragment appended after the index too.
TEST(FullTextScan, AStrictBatchSizeCutsTheAnswer) {
  for (const auto* ds : {&tables().full, &tables().appended}) {
    ScanRequest req;
    req.columns = {"id"};
    ASSERT_TRUE(set_full_text_query(req, **ds, FullTextSearchQuery{match("w3 w17"), 10, std::nullopt}));
    req.batch_size = 4;
    auto whole = scan_all(*ds, req);
    ASSERT_TRUE(whole) << whole.error().to_string();
    ASSERT_EQ(whole->num_rows(), 10);
    req.strict_batch_size = true;
    auto stream = scan_stream(*ds, req);
    ASSERT_TRUE(stream) << stream.error().to_string();
    auto batches = query::exec::collect_stream(**stream);
    ASSERT_TRUE(batches) << batches.error().to_string();
    std::vector<int64_t> sizes;
    for (const auto& b : *batches) sizes.push_back(b.num_rows());
    EXPECT_EQ(sizes, (std::vector<int64_t>{4, 4, 2}));
    EXPECT_TRUE(testing::concat(*batches).equals(*whole));
  }
}

// A full-text index is searched whether its entry was written without its details (they are
// worked out from its files) or its postings are in the newer format (index version 2): phrases
// and matches answer as over an index of the usual form, and fast_search finds them in it.
TEST(FullTextScan, IndexesWithoutStoredDetailsOrInTheNewerFormatAreSearched) {
  const auto table = [](const std::string& name) {
    auto ds = testing::create_table((root().path() / name).string(), {docs_batch(0, 60)}, 100,
                                    Session::make_default());
    EXPECT_TRUE(ds) << ds.error().to_string();
    return *ds;
  };
  auto usual = with_index(table("details_usual"), "title");
  auto undescribed = with_index(table("details_dropped"), "title");
  {
    auto entry = dsindex::load_index_by_name(*undescribed, "title_idx");
    ASSERT_TRUE(entry && entry->has_value());
    table::IndexMetadata bare = **entry;
    // As writers that kept no details left it: no version either.
    bare.index_details.reset();
    bare.index_version = 0;
    auto committed = testing::commit_index_entries(undescribed, {bare}, {**entry});
    ASSERT_TRUE(committed) << committed.error().to_string();
    undescribed = *committed;
  }
  setenv("TORVO_FTS_FORMAT_VERSION", "2", 1);
  auto newer = with_index(table("details_v2"), "title");
  unsetenv("TORVO_FTS_FORMAT_VERSION");
  {
    auto entry = dsindex::load_index_by_name(*newer, "title_idx");
    ASSERT_TRUE(entry && entry->has_value());
    EXPECT_EQ((*entry)->index_version, 2);
  }
  const std::vector<FtsQuery> queries = {PhraseQuery{"title", "t1 t2", 0},
                                         PhraseQuery{"title", "t2 t1", 3},
                                         match("t1 t4", Operator::kAnd, "title")};
  for (const auto& [name, ds] :
       {std::pair{"details dropped", undescribed}, std::pair{"index version 2", newer}}) {
    for (const auto& q : queries) {
      for (bool fast : {false, true}) {
        SCOPED_TRACE(fmt::format("{}, query {}, fast_search {}", name, q.display(), fast));
        const auto tweak = [&](ScanRequest& r) { r.fast_search = fast; };
        auto want = search(usual, q, tweak);
        ASSERT_TRUE(want) << want.error().to_string();
        ASSERT_FALSE(want->empty());
        auto got = search(ds, q, tweak);
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_EQ(ids_of(*got), ids_of(*want));
      }
    }
  }
}

// An index entry that records no covered fragments (as older writers left it) cannot tell which
// rows were appended after it: a search that would read those is refused rather than answered
// from the index alone, a fast search answers as the index does, and a token filter the index
// could answer still finds every row.
TEST(FullTextScan, AnIndexThatRecordsNoCoverageIsRefusedUnlessTheSearchIsFast) {
  const auto partly_indexed = [](const std::string& name, bool keep_coverage) {
    auto part = testing::create_table((root().path() / name).string(),
                                      {docs_batch(0, kIndexedRows)}, 100, Session::make_default());
    EXPECT_TRUE(part) << part.error().to_string();
    auto appended =
        testing::append_table(with_index(*part, "body"), {docs_batch(kIndexedRows, kRows)}, 100);
    EXPECT_TRUE(appended) << appended.error().to_string();
    auto older = testing::rewrite_as_older_writer(*appended, {"body_idx"}, true, keep_coverage);
    EXPECT_TRUE(older) << older.error().to_string();
    return *older;
  };
  const auto recorded = partly_indexed("coverage_kept", true);
  const auto bare = partly_indexed("coverage_dropped", false);
  const std::vector<FtsQuery> queries = {match("w1 w7"), PhraseQuery{"body", "w0 w1", 0},
                                         boolean({match("w2")}, {}, {match("w0")})};
  for (const auto& q : queries) {
    for (const char* filter : {"", "year > 1990"}) {
      SCOPED_TRACE(fmt::format("query {}, filter '{}'", q.display(), filter));
      const auto tweak = [&](bool fast) {
        return [=](ScanRequest& r) {
          r.fast_search = fast;
          if (*filter) r.filter = filter;
        };
      };
      auto refused = search(bare, q, tweak(false));
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kIndex);
      EXPECT_EQ(refused.error().message(), "Please upgrade torvo to 0.8+ to use this function");
      auto want = search(recorded, q, tweak(true));
      auto fast = search(bare, q, tweak(true));
      ASSERT_TRUE(want && fast) << (want ? fast.error() : want.error()).to_string();
      EXPECT_FALSE(want->empty());
      EXPECT_EQ(ids_of(*fast), ids_of(*want));
    }
  }
  for (const std::string text : {"w1", "w3 w4"}) {
    SCOPED_TRACE(text);
    const auto ids_filtered = [&](const std::shared_ptr<Dataset>& ds, bool use_index) {
      ScanRequest req;
      req.columns = {"id"};
      req.filter = fmt::format("contains_tokens(body, '{}')", text);
      req.use_scalar_index = use_index;
      auto out = scan_all(ds, req);
      EXPECT_TRUE(out) << out.error().to_string();
      std::set<int64_t> found;
      if (!out) return found;
      const auto& col = out->column_by_name("id")->as<arrow::Int64Array>();
      for (int64_t i = 0; i < out->num_rows(); ++i) found.insert(col.value(i));
      return found;
    };
    const auto scanned = ids_filtered(bare, false);
    EXPECT_TRUE(
        std::any_of(scanned.begin(), scanned.end(), [](int64_t id) { return id >= kIndexedRows; }));
    EXPECT_EQ(ids_filtered(bare, true), scanned);
  }
}

// An updated full-text index records the version of its postings, also when the entry it was
// updated from came without one, and whatever format new indexes are given at update time.
TEST(FullTextScan, UpdatedIndexRecordsTheVersionOfItsPostings) {
  for (const auto& [format, other, version] :
       {std::tuple{"1", "2", 1}, std::tuple{"2", "1", 2}}) {
    SCOPED_TRACE(format);
    setenv("TORVO_FTS_FORMAT_VERSION", format, 1);
    auto made = testing::create_table(
        (root().path() / (std::string("update_version_") + format)).string(), {docs_batch(0, 40)},
        100, Session::make_default());
    ASSERT_TRUE(made) << made.error().to_string();
    auto ds = with_index(*made, "title");
    unsetenv("TORVO_FTS_FORMAT_VERSION");
    auto entry = dsindex::load_index_by_name(*ds, "title_idx");
    ASSERT_TRUE(entry && entry->has_value());
    table::IndexMetadata bare = **entry;
    bare.index_version = 0;  // as writers that kept no version left it
    auto committed = testing::commit_index_entries(ds, {bare}, {**entry});
    ASSERT_TRUE(committed) << committed.error().to_string();
    auto appended = testing::append_table(*committed, {docs_batch(40, 60)}, 100);
    ASSERT_TRUE(appended) << appended.error().to_string();
    std::shared_ptr<Dataset> updated = *appended;
    setenv("TORVO_FTS_FORMAT_VERSION", other, 1);
    auto optimized = dsindex::optimize_indices(updated, IndexOptimizeOptions{});
    unsetenv("TORVO_FTS_FORMAT_VERSION");
    ASSERT_TRUE(optimized) << optimized.error().to_string();
    auto merged = dsindex::load_index_by_name(*updated, "title_idx");
    ASSERT_TRUE(merged && merged->has_value()) << (merged ? "" : merged.error().to_string());
    EXPECT_NE((*merged)->uuid, bare.uuid);
    EXPECT_EQ((*merged)->index_version, version);
  }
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

// Every fetch of a search's columns reads the rows it takes gathered into batches of the scan's
// batch size, whether it follows the search, the filter or the limit.
TEST(FullTextScan, ColumnFetchesReadGatheredBatches) {
  auto table = testing::create_table((root().path() / "fetch_plan").string(),
                                     {docs_batch(0, 100)}, 100, Session::make_default());
  ASSERT_TRUE(table);
  CreateIndexBuilder builder(*table, {"body"}, IndexType::kInverted,
                             std::make_shared<InvertedIndexParameters>());
  ASSERT_TRUE(builder.execute());
  for (const bool filtered : {false, true}) {
    ScanRequest req;
    req.columns = {"id", "body"};
    req.batch_size = 64;
    req.limit = 5;
    if (filtered) req.filter = "id >= 3";
    ASSERT_TRUE(set_full_text_query(req, *builder.dataset,
                                    FullTextSearchQuery{match("w1"), std::nullopt, std::nullopt}));
    auto plan = plan_scan(builder.dataset, req);
    ASSERT_TRUE(plan) << plan.error().to_string();
    const auto text = qe::display_plan(**plan, qe::DisplayFormatType::kDefault);
    std::istringstream lines(text);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) all.push_back(line);
    size_t takes = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].find("Take") == std::string::npos) continue;
      ++takes;
      ASSERT_LT(i + 1, all.size()) << text;
      EXPECT_NE(all[i + 1].find("CoalesceBatchesExec: target_batch_size=64"), std::string::npos)
          << text;
    }
    EXPECT_GT(takes, 0u) << text;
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

// The boost scales every score found, 0 and negative boosts included; the rows found stay the
// same and come out best boosted score first.
TEST(FullTextScan, ZeroAndNegativeBoostsScaleEveryScore) {
  auto plain = search(tables().indexed, match("w3 w17"));
  ASSERT_TRUE(plain) << plain.error().to_string();
  ASSERT_GT(plain->size(), 3u);
  std::map<int64_t, float> raw(plain->begin(), plain->end());
  for (const float boost : {0.0f, -1.0f, 2.0f}) {
    SCOPED_TRACE(boost);
    MatchQuery q = match("w3 w17");
    q.boost = boost;
    auto got = search(tables().indexed, q);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(ids_of(*got), ids_of(*plain));
    for (size_t i = 0; i < got->size(); ++i) {
      EXPECT_FLOAT_EQ((*got)[i].second, raw[(*got)[i].first] * boost) << (*got)[i].first;
      if (i > 0) {
        EXPECT_GE((*got)[i - 1].second, (*got)[i].second);
      }
    }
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

// A multi-match query under a boolean query is not cut to the search's limit: the boolean
// query drops rows after it, and the best ones it would have kept may be those dropped.
TEST(FullTextScan, AMultiMatchUnderABooleanQueryKeepsRowsForItsParent) {
  // Rows 0-2 score best for "x" in either column and hold "bad" in a; rows 3-5 hold "y" in b.
  const std::vector<std::string> a = {"x x bad", "x x bad", "x x bad", "x w w w w w", "w", "w w"};
  const std::vector<std::string> b = {"x x q",         "x x q", "x x q", "y", "x w w w w w y",
                                      "x w w w w w w y"};
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                                     arrow::Field("a", arrow::DataType::utf8(), true),
                                     arrow::Field("b", arrow::DataType::utf8(), true)});
  auto batch = *arrow::RecordBatch::make(
      schema, {arrow::Int64Array::from_values(std::vector<int64_t>{0, 1, 2, 3, 4, 5}),
               arrow::StringArray::from_values(a), arrow::StringArray::from_values(b)});
  auto table = testing::create_table((root().path() / "multi_under_boolean").string(), {batch},
                                     100, Session::make_default());
  ASSERT_TRUE(table) << table.error().to_string();
  auto ds = with_index(with_index(*table, "a"), "b");
  const FtsQuery multi(index::MultiMatchQuery{{match("x", Operator::kOr, "a"),
                                               match("x", Operator::kOr, "b")}});
  struct Case {
    std::string name;
    FtsQuery query;
  };
  const Case cases[] = {
      {"must_not", boolean({}, {multi}, {match("bad", Operator::kOr, "a")})},
      {"must", boolean({multi, match("y", Operator::kOr, "b")}, {}, {})},
      {"boost", FtsQuery(index::BoostQuery{multi, match("bad", Operator::kOr, "a"), 0.0f})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto all = search(ds, c.query);
    ASSERT_TRUE(all) << all.error().to_string();
    ASSERT_GE(all->size(), 3u);
    // The search's own limit, and the scan's.
    for (bool own : {true, false}) {
      auto limited = search(ds, c.query, [&](ScanRequest& r) {
        if (own) {
          r.full_text_query->limit = 2;
        } else {
          r.limit = 2;
        }
      });
      ASSERT_TRUE(limited) << limited.error().to_string();
      EXPECT_EQ(*limited, Hits(all->begin(), all->begin() + 2)) << own;
    }
  }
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
                                                  "]\nmust_not=[" + must_not.debug_string() + "]");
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
  auto prepared = [&](const std::string& name,
                      bool stable_ids = false) -> Result<std::shared_ptr<Dataset>> {
    TRY_ASSIGN(auto table,
               testing::create_table((root().path() / name).string(), {batch_of(0, 300)}, 100,
                                     Session::make_default(), stable_ids));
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
  // Under stable row ids a compaction keeps the index as it was too: the dropped rows' ids stay
  // in it, and the best ten are still ten live rows.
  auto stable = prepared("bm25_stable", true);
  ASSERT_TRUE(stable) << stable.error().to_string();
  ASSERT_TRUE(optimize::compact_dataset(*stable, optimize::CompactionSettings{}));
  check(*stable, all, "after a compaction under stable row ids");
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
  ASSERT_TRUE(dsindex::frag_reuse_index_uuid(*ds).value().has_value()) << "nothing was compacted";
  check(ds, "table compacted, the index remap deferred");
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

// A boolean query reports the partitions that the searches of its clauses went through.
TEST(FullTextScan, BooleanQueryCountsItsClausesPartitions) {
  ScanRequest req;
  req.columns = {"id"};
  const FtsQuery q = boolean({}, {match("w3")}, {match("w5")});
  ASSERT_TRUE(set_full_text_query(req, *tables().full, FullTextSearchQuery{q, std::nullopt, std::nullopt}));
  auto plan = plan_scan(tables().full, req);
  ASSERT_TRUE(plan) << plan.error().to_string();
  auto batches = qe::collect(*plan, qe::TaskContext::make_default());
  ASSERT_TRUE(batches) << batches.error().to_string();
  const int64_t searched = metric_of(*plan, "MatchQueryExec", "partitions_searched");
  EXPECT_GT(searched, 0);
  EXPECT_EQ(metric_of(*plan, "BooleanQueryExec", "partitions_searched"), searched);
  // Run again twice: the node adds what its clauses searched in each run, not their totals so
  // far, so both stay equal.
  for (int run = 2; run <= 3; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(qe::collect(*plan, qe::TaskContext::make_default()));
    const int64_t total = metric_of(*plan, "MatchQueryExec", "partitions_searched");
    EXPECT_EQ(total, run * searched);
    EXPECT_EQ(metric_of(*plan, "BooleanQueryExec", "partitions_searched"), total);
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


// ---- texts inside a struct ----

// Rows of (id, title, summary, tags, meta {summary, tags, "x.y"}, vec): the struct holds the
// top-level summary and list of texts again, and the summary a second time under a name with a
// dot. The struct is null in every eleventh row, whose children still hold text; the top-level
// twins are null there.
struct NestedDoc {
  int64_t id;
  std::string title, summary;
  std::vector<std::string> tags;
  bool meta_valid;
  float x, y;
};

constexpr int kNestedRows = 120;  // three fragments of 40
constexpr int kNestedIndexed = 80;

const std::vector<NestedDoc>& nested_docs() {
  static const auto* d = [] {
    const std::vector<std::string> words = {"oak", "elm", "ash", "fir", "yew", "box"};
    std::mt19937 rng(11);
    auto text = [&](int most) {
      std::string out;
      const int n = 1 + static_cast<int>(rng() % static_cast<unsigned>(most));
      for (int k = 0; k < n; ++k) out += (k ? " " : "") + words[rng() % words.size()];
      return out;
    };
    auto* out = new std::vector<NestedDoc>;
    for (int i = 0; i < kNestedRows; ++i) {
      NestedDoc doc{i, text(2), text(6), {}, i % 11 != 4, float(rng() % 1000), float(rng() % 1000)};
      for (int e = static_cast<int>(rng() % 3); e > 0; --e) doc.tags.push_back(text(2));
      out->push_back(std::move(doc));
    }
    return out;
  }();
  return *d;
}

arrow::RecordBatch nested_batch(int from, int to) {
  std::vector<int64_t> ids;
  std::vector<std::string> titles;
  std::vector<bool> valid;
  std::vector<float> vec;
  arrow::StringBuilder summaries, twins;
  arrow::ListBuilder tags(std::make_unique<arrow::StringBuilder>());
  arrow::ListBuilder twin_tags(std::make_unique<arrow::StringBuilder>());
  for (int i = from; i < to; ++i) {
    const auto& d = nested_docs()[size_t(i)];
    ids.push_back(d.id);
    titles.push_back(d.title);
    valid.push_back(d.meta_valid);
    summaries.append(d.summary);
    for (const auto& t : d.tags) tags.values_as<arrow::StringBuilder>().append(t);
    tags.append(true);
    if (d.meta_valid) {
      twins.append(d.summary);
      for (const auto& t : d.tags) twin_tags.values_as<arrow::StringBuilder>().append(t);
    } else {
      twins.append_null();
    }
    twin_tags.append(d.meta_valid);
    vec.insert(vec.end(), {d.x, d.y});
  }
  auto summary = *summaries.finish();
  auto tag_lists = *tags.finish();
  std::vector<arrow::Field> children = {arrow::Field("summary", summary->type(), true),
                                        arrow::Field("tags", tag_lists->type(), true),
                                        arrow::Field("x.y", summary->type(), true)};
  auto meta = *arrow::StructArray::make(children, {summary, tag_lists, summary},
                                        arrow::NullBuffer::from_bools(valid));
  auto vectors = *arrow::FixedSizeListArray::make(
      arrow::Field("item", arrow::DataType::float32(), true), 2,
      arrow::Float32Array::from_values(vec));
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                                     arrow::Field("title", arrow::DataType::utf8(), true),
                                     arrow::Field("summary", summary->type(), true),
                                     arrow::Field("tags", tag_lists->type(), true),
                                     arrow::Field("meta", meta->type(), true),
                                     arrow::Field("vec", vectors->type(), true)});
  return *arrow::RecordBatch::make(
      schema, {arrow::Int64Array::from_values(ids), arrow::StringArray::from_values(titles),
               *twins.finish(), *twin_tags.finish(), meta, vectors});
}

struct NestedTables {
  std::shared_ptr<Dataset> full;      // every text but meta.`x.y` indexed, every row
  std::shared_ptr<Dataset> appended;  // the same indexes; the last fragment appended after them
  std::shared_ptr<Dataset> bare;      // title indexed only
};

// Written as 2.1 files: 2.0 ones cannot hold a null struct.
Result<std::shared_ptr<Dataset>> write_nested(const std::string& name,
                                              std::shared_ptr<const Dataset> onto, int from, int to) {
  commit::InsertParams params;
  params.write.mode = onto ? WriteMode::kAppend : WriteMode::kCreate;
  params.write.max_rows_per_file = 40;
  params.write.data_storage_version = encoding::TorvoFileVersion::kV2_1;
  return commit::insert_batches((root().path() / name).string(), std::move(onto),
                                {nested_batch(from, to)}, params);
}

const NestedTables& nested_tables() {
  static const NestedTables* t = [] {
    auto* out = new NestedTables;
    auto indexed = [](std::shared_ptr<Dataset> ds) {
      for (const char* column : {"title", "summary", "tags", "meta.summary", "meta.tags"}) {
        ds = with_index(std::move(ds), column);
      }
      return ds;
    };
    auto full = write_nested("nested_full", nullptr, 0, kNestedRows);
    EXPECT_TRUE(full) << full.error().to_string();
    out->full = indexed(*full);
    auto part = write_nested("nested_part", nullptr, 0, kNestedIndexed);
    EXPECT_TRUE(part) << part.error().to_string();
    auto appended = write_nested("nested_part", indexed(*part), kNestedIndexed, kNestedRows);
    EXPECT_TRUE(appended) << appended.error().to_string();
    out->appended = *appended;
    auto bare = write_nested("nested_bare", nullptr, 0, kNestedRows);
    EXPECT_TRUE(bare) << bare.error().to_string();
    out->bare = with_index(*bare, "title");
    return out;
  }();
  return *t;
}

bool has_word(const std::string& text, const std::string& word) {
  std::istringstream in(text);
  std::string w;
  while (in >> w) {
    if (w == word) return true;
  }
  return false;
}

// The rows whose valid struct holds one of the words in its summary.
std::set<int64_t> summary_holds_any(const std::vector<std::string>& words) {
  std::set<int64_t> out;
  for (const auto& d : nested_docs()) {
    if (!d.meta_valid) continue;
    for (const auto& w : words) {
      if (has_word(d.summary, w)) out.insert(d.id);
    }
  }
  return out;
}

void expect_same_hits(const Hits& got, const Hits& want) {
  std::map<int64_t, float> scores;
  for (const auto& [id, s] : want) scores[id] = s;
  EXPECT_EQ(ids_of(got), ids_of(want));
  for (const auto& [id, s] : got) {
    if (scores.contains(id)) {
      EXPECT_NEAR(s, scores[id], 1e-4f * std::abs(scores[id])) << id;
    }
  }
  for (size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i - 1].second, got[i].second) << i;
}

index::MultiMatchQuery multi_match(const std::string& terms, const std::vector<std::string>& columns) {
  index::MultiMatchQuery out;
  for (const auto& c : columns) out.match_queries.push_back(match(terms, Operator::kOr, c));
  return out;
}

// A text inside a struct is searched by its path wherever its rows are read flat (fragments the
// index does not cover, a column without an index): it finds the rows the fully indexed table
// finds, scored as the same texts in a top-level column of the same table are.
TEST(FullTextScan, TextsInsideAStructAreSearchedByTheirPath) {
  const auto& t = nested_tables();
  const std::set<int64_t> oak_or_fir = summary_holds_any({"oak", "fir"});
  ASSERT_GT(oak_or_fir.size(), 10u);
  ASSERT_TRUE(std::any_of(nested_docs().begin(), nested_docs().end(), [](const NestedDoc& d) {
    return !d.meta_valid && (has_word(d.summary, "oak") || has_word(d.summary, "fir"));
  })) << "no null struct holds a word searched";
  ASSERT_TRUE(std::any_of(oak_or_fir.begin(), oak_or_fir.end(),
                          [](int64_t id) { return id >= kNestedIndexed; }));
  using Tables = std::vector<std::pair<std::string, std::shared_ptr<Dataset>>>;
  const Tables all = {{"appended", t.appended}, {"bare", t.bare}};
  const Tables indexed = {{"appended", t.appended}};
  struct NestedCase {
    std::string name;
    FtsQuery query;
    FtsQuery twin;  // the same over the top-level columns
    Tables tables;
    std::function<void(ScanRequest&)> tweak = {};
  };
  const std::vector<NestedCase> cases = {
      {"the path named", match("oak fir", Operator::kOr, "meta.summary"),
       match("oak fir", Operator::kOr, "summary"), all},
      {"no column: every indexed text", MatchQuery::from_text("oak", std::nullopt),
       multi_match("oak", {"title", "summary", "tags"}), indexed},
      {"a phrase", PhraseQuery{"meta.summary", "oak elm", 0}, PhraseQuery{"summary", "oak elm", 0},
       indexed},
      {"a boolean query",
       boolean({match("ash", Operator::kOr, "meta.summary")}, {match("yew", Operator::kOr, "title")},
               {match("box", Operator::kOr, "meta.summary")}),
       boolean({match("ash", Operator::kOr, "summary")}, {match("yew", Operator::kOr, "title")},
               {match("box", Operator::kOr, "summary")}),
       all},
      {"a list of texts inside the struct", match("ash elm", Operator::kAnd, "meta.tags"),
       match("ash elm", Operator::kAnd, "tags"), all},
      {"a child whose name holds a dot, never indexed", match("oak fir", Operator::kOr, "meta.`x.y`"),
       match("oak fir", Operator::kOr, "summary"), {{"bare", t.bare}}},
      {"filtered before the search", match("oak fir", Operator::kOr, "meta.summary"),
       match("oak fir", Operator::kOr, "summary"), all,
       [](ScanRequest& r) {
         r.filter = "id % 3 != 0";
         r.prefilter = true;
       }},
  };
  for (const auto& c : cases) {
    auto fully = search(t.full, c.query, c.tweak);
    ASSERT_TRUE(fully) << c.name << ": " << fully.error().to_string();
    ASSERT_FALSE(fully->empty()) << c.name;
    for (const auto& [table, ds] : c.tables) {
      SCOPED_TRACE(fmt::format("{} on {}", c.name, table));
      auto got = search(ds, c.query, c.tweak);
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(ids_of(*got), ids_of(*fully));
      auto twin = search(ds, c.twin, c.tweak);
      ASSERT_TRUE(twin) << twin.error().to_string();
      expect_same_hits(*got, *twin);
    }
  }
  auto plain = search(t.full, match("oak fir", Operator::kOr, "meta.summary"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(ids_of(*plain), oak_or_fir);
  // A query naming no column searches these: lists of texts and nested fields by their paths,
  // in schema order.
  auto listed = indexed_text_columns(*t.appended);
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(*listed, (std::vector<std::string>{"title", "summary", "tags", "meta.summary", "meta.tags"}));
  listed = indexed_text_columns(*t.bare);
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(*listed, std::vector<std::string>{"title"});
  // The indexed part alone leaves the appended rows out.
  auto fast = search(t.appended, match("oak fir", Operator::kOr, "meta.summary"),
                     [](ScanRequest& r) { r.fast_search = true; });
  ASSERT_TRUE(fast) << fast.error().to_string();
  std::set<int64_t> indexed_rows;
  for (int64_t id : oak_or_fir) {
    if (id < kNestedIndexed) indexed_rows.insert(id);
  }
  EXPECT_EQ(ids_of(*fast), indexed_rows);
}

// A search of the other kind beside the full-text one reads the nested text the same way: the
// text filtering a nearest search's rows, choosing them, or scoring the rows it chose.
TEST(FullTextScan, TextsInsideAStructFilterAndScoreNearestSearches) {
  const auto& t = nested_tables();
  const std::vector<float> probe = {500.0f, 500.0f};
  constexpr size_t kNear = 30;
  auto by_distance = [&](std::vector<int64_t> ids) {
    auto l2 = [&](int64_t id) {
      const auto& d = nested_docs()[size_t(id)];
      return (d.x - probe[0]) * (d.x - probe[0]) + (d.y - probe[1]) * (d.y - probe[1]);
    };
    std::stable_sort(ids.begin(), ids.end(), [&](int64_t a, int64_t b) { return l2(a) < l2(b); });
    return ids;
  };
  std::vector<int64_t> every(kNestedRows);
  std::iota(every.begin(), every.end(), 0);
  auto nearest = by_distance(every);
  nearest.resize(kNear);
  const std::set<int64_t> text = summary_holds_any({"oak", "fir"});
  std::set<int64_t> near_with_text;
  for (int64_t id : nearest) {
    if (text.contains(id)) near_with_text.insert(id);
  }
  auto nearest_text = by_distance({text.begin(), text.end()});
  nearest_text.resize(kNear);
  ASSERT_GT(near_with_text.size(), 3u);
  ASSERT_LT(near_with_text.size(), kNear);

  const FullTextSearchQuery fts{match("oak fir", Operator::kOr, "meta.summary"), std::nullopt,
                                std::nullopt};
  struct HybridCase {
    std::string name;
    bool text_first;
    bool prefilter;
    std::set<int64_t> want;
  };
  const std::vector<HybridCase> cases = {
      {"the text filters the nearest rows", false, false, near_with_text},
      {"the text chooses the rows searched nearest", false, true,
       std::set<int64_t>(nearest_text.begin(), nearest_text.end())},
      {"the nearest rows are scored by the text", true, true, near_with_text},
  };
  for (const auto& c : cases) {
    for (const auto& [table, ds] : {std::pair{"full", t.full}, std::pair{"appended", t.appended},
                                    std::pair{"bare", t.bare}}) {
      SCOPED_TRACE(fmt::format("{} on {}", c.name, table));
      ScanRequest req;
      req.columns = {"id"};
      ScanRequest vector;
      ASSERT_TRUE(set_vector_query(vector, *ds, "vec", arrow::Float32Array::from_values(probe), kNear));
      if (c.text_first) {
        req.full_text_query = fts;
        req.query_filter = *vector.nearest;
      } else {
        req.nearest = *vector.nearest;
        req.query_filter = fts;
      }
      req.prefilter = c.prefilter;
      auto got = scan_all(ds, req);
      ASSERT_TRUE(got) << got.error().to_string();
      std::set<int64_t> ids;
      const auto& column = got->column_by_name("id")->as<arrow::Int64Array>();
      for (int64_t i = 0; i < got->num_rows(); ++i) ids.insert(column.value(i));
      EXPECT_EQ(ids, c.want);
    }
  }
}

}  // namespace
}  // namespace torvo::scan
