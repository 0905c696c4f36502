// Full-text table queries against SQLite's FTS5 over the same documents: match Or and And,
// phrases and boolean queries, each with and without a filter, applied before or after the
// search, on a table with rows added after its index was built and rows deleted.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <set>

#include "platform/arrow/array.h"
#include "torvodb/connection.h"
#include "torvodb/scannable.h"
#include "torvodb/table.h"
#include "torvodb/test_util.h"

namespace torvodb {
namespace {

namespace fs = std::filesystem;
using torvo::index::BooleanQuery;
using torvo::index::FtsQuery;
using torvo::index::FullTextSearchQuery;
using torvo::index::MatchQuery;
using torvo::index::Operator;
using torvo::index::PhraseQuery;

// Generates random short texts, loads them into a table and checks the rows that full-text queries
// return against SQLite FTS5 or against sets worked out from the texts themselves. Row ranges are
// cut out of one Docs value, so a test can create a table from the first rows, build the index and
// then append the rest, which leaves both indexed and unindexed rows to search. A document's id is
// also its position in the vectors, and the tests rely on this when they look up a text by id. The
// tests work in their own directories and remove them at the end.
struct Docs {
  std::vector<int64_t> ids, years;
  std::vector<std::string> texts;
};

// The seed is fixed, so runs with the same standard library get the same texts. The standard
// leaves the distributions' algorithms to the library, so another one may produce other texts;
// expected answers therefore have to be computed from the returned Docs, not written down as
// constants.
Docs make_docs(int n) {
  std::mt19937 rng(7);
  std::vector<double> weights;
  // Word i has weight 1 / (i + 1), so w0 makes up about 26% of the words and w24 about 1%. That
  // gives the queries both common and rare terms.
  for (int i = 0; i < 25; ++i) weights.push_back(1.0 / (i + 1));
  std::discrete_distribution<int> word(weights.begin(), weights.end());
  std::uniform_int_distribution<int> len(1, 15);
  Docs d;
  for (int i = 0; i < n; ++i) {
    std::string t;
    const int l = len(rng);
    // The inner parentheses make a std::string first; without them the expression would add two
    // character pointers and not compile. Words can repeat within a text, and since len is at
    // least 1 no text is empty.
    for (int k = 0; k < l; ++k) t += (k ? " " : "") + ("w" + std::to_string(word(rng)));
    d.ids.push_back(i);
    // Years cycle through 2000 to 2019, so a filter of year >= 2010 keeps the ids whose remainder
    // by 20 is 10 or more, half of them.
    d.years.push_back(2000 + i % 20);
    d.texts.push_back(std::move(t));
  }
  return d;
}

// Copies the rows from `from` up to but not including `to`. Nothing checks the range, so callers
// must keep 0 <= from <= to <= ids.size().
arrow::RecordBatch batch(const Docs& d, int from, int to) {
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                                     arrow::Field("body", arrow::DataType::utf8(), true),
                                     arrow::Field("year", arrow::DataType::int64(), false)});
  return *arrow::RecordBatch::make(
      schema,
      {arrow::Int64Array::from_values(std::vector<int64_t>(d.ids.begin() + from, d.ids.begin() + to)),
       arrow::StringArray::from_values(
           std::vector<std::string>(d.texts.begin() + from, d.texts.begin() + to)),
       arrow::Int64Array::from_values(
           std::vector<int64_t>(d.years.begin() + from, d.years.begin() + to))});
}

MatchQuery match(std::string terms, Operator op = Operator::kOr) {
  MatchQuery m = MatchQuery::from_text(std::move(terms), "body");
  m.op = op;
  return m;
}

TEST(FullTextTableQuery, MatchesFts5) {
  const auto dir = testing::fresh_test_dir("torvodb_fts_query");
  auto db = testing::connect_to(dir);
  const Docs docs = make_docs(300);
  // Only ids 0 to 199 exist when the index is built. Ids 200 to 299 arrive after it, so a correct
  // answer has to cover rows on both sides of that line.
  auto table = testing::create_from(*db, "t", {batch(docs, 0, 200)});
  CreateIndexRequest index;
  index.index.kind = IndexKind::Kind::kFTS;
  // The phrase case depends on word positions. Stemming and stop-word removal are off so that
  // words are matched as written, as FTS5's default tokenizer does; otherwise the two engines
  // could differ over tokens rather than over query logic.
  index.index.fts_params_json =
      R"({"with_position": true, "stem": false, "remove_stop_words": false})";
  index.columns = {"body"};
  ASSERT_TRUE(table->create_index(index)) << "index";
  AddRequest add;
  add.data = std::make_shared<BatchListSource>(std::vector<arrow::RecordBatch>{batch(docs, 200, 300)});
  auto added = table->add(add);
  ASSERT_TRUE(added) << added.error().to_string();
  // Two of the deleted ids, 5 and 6, were there when the index was built and two, 250 and 251,
  // were added later, so deletions are tested in both parts.
  auto deleted = table->delete_rows("id IN (5, 6, 250, 251)");
  ASSERT_TRUE(deleted) << deleted.error().to_string();

  sqlite3* db3 = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db3), SQLITE_OK);
  // UNINDEXED keeps year out of MATCH while leaving it usable in a WHERE clause.
  ASSERT_EQ(sqlite3_exec(db3, "CREATE VIRTUAL TABLE f USING fts5(body, year UNINDEXED)", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  for (size_t i = 0; i < docs.ids.size(); ++i) {
    // The deleted rows are never inserted here, so the reference holds the 296 rows that remain in
    // the table.
    if (docs.ids[i] == 5 || docs.ids[i] == 6 || docs.ids[i] == 250 || docs.ids[i] == 251) continue;
    // The document id becomes the rowid, which makes the two results directly comparable. The
    // texts contain only letters, digits and spaces, so they need no quoting. The year goes in as
    // a bare number because SQLite sorts any text above any integer, and a quoted '2005' would
    // pass year >= 2010.
    const std::string sql = fmt::format("INSERT INTO f(rowid, body, year) VALUES ({}, '{}', {})",
                                        docs.ids[i], docs.texts[i], docs.years[i]);
    ASSERT_EQ(sqlite3_exec(db3, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  // Returns the rowids FTS5 finds. The match expression is bound as a parameter, while `where` is
  // pasted into the SQL and must be a valid condition or empty.
  auto fts5 = [&](const std::string& match, const std::string& where) {
    std::set<int64_t> out;
    sqlite3_stmt* st = nullptr;
    const std::string sql =
        "SELECT rowid FROM f WHERE f MATCH ?" + (where.empty() ? "" : " AND " + where);
    // EXPECT is used because the ASSERT macros return without a value, which does not compile in a
    // lambda that returns a set.
    EXPECT_EQ(sqlite3_prepare_v2(db3, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_text(st, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) out.insert(sqlite3_column_int64(st, 0));
    // sqlite3_close refuses to close a connection that still has unfinalized statements, so each
    // call cleans up its own.
    sqlite3_finalize(st);
    return out;
  };
  // The FTS5 counterpart of this query is "w1 NOT w2", without w8: next to a must clause, a should
  // clause may not change which rows match.
  BooleanQuery must_not;
  must_not.must = {match("w1")};
  must_not.should = {match("w8")};
  must_not.must_not = {match("w2")};
  // With should clauses alone a row has to match at least one of them, hence "w4 OR w9" as the
  // counterpart.
  BooleanQuery should;
  should.should = {match("w4"), match("w9")};
  // Each pair states one query for both engines, and the text also labels failures. In the quoted
  // phrase w1 must directly follow w0, so a text "w1 w0" does not match.
  const std::vector<std::pair<FtsQuery, std::string>> cases = {
      {match("w3 w12"), "w3 OR w12"},
      {match("w0 w2", Operator::kAnd), "w0 AND w2"},
      {PhraseQuery{"body", "w0 w1", 0}, "\"w0 w1\""},
      {must_not, "w1 NOT w2"},
      {should, "w4 OR w9"},
  };
  for (const auto& [query, text] : cases) {
    for (const bool filtered : {false, true}) {
      for (const bool prefilter : {false, true}) {
        SCOPED_TRACE(fmt::format("{} filter={} prefilter={}", text, filtered, prefilter));
        TableQuery q;
        q.full_text = FullTextSearchQuery{query, std::nullopt, std::nullopt};
        q.selection.value = ColumnSelection::Columns{"id"};
        if (filtered) q.filter = TableFilter::sql("year >= 2010");
        // No limit is set on this query, so filtering before or after the search has to give the
        // same rows, and the expected set ignores this flag.
        q.prefilter = prefilter;
        auto got = testing::query_ids(*table, q);
        ASSERT_TRUE(got) << got.error().to_string();
        const std::set<int64_t> ours(got->begin(), got->end());
        // The set hides duplicates, so the sizes are compared too: a row reported twice, say by
        // the index and by a scan, fails here.
        EXPECT_EQ(ours.size(), got->size());
        const auto expected = fts5(text, filtered ? "year >= 2010" : "");
        // Two empty results would agree without proving anything.
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(ours, expected);
      }
    }
  }
  sqlite3_close(db3);
  fs::remove_all(dir);
}

// A table query whose search is restricted by a search of the other kind. Row i's vector is
// (i, 0), so the k nearest rows to (50.3, 0) are known without computing a distance.
TEST(FullTextTableQuery, SearchesRestrictedByASearchOfTheOtherKind) {
  const auto dir = testing::fresh_test_dir("torvodb_hybrid_query");
  auto db = testing::connect_to(dir);
  const Docs docs = make_docs(120);
  const auto plain = batch(docs, 0, 120);
  std::vector<float> xy;
  // Flattens the vectors into 240 floats, two per row, which the list size of 2 below splits up
  // again.
  for (int64_t id : docs.ids) xy.insert(xy.end(), {static_cast<float>(id), 0.0f});
  auto vectors = *arrow::FixedSizeListArray::make(
      arrow::Field("item", arrow::DataType::float32(), true), 2, arrow::Float32Array::from_values(xy));
  auto fields = plain.schema()->fields();
  fields.emplace_back("vec", vectors->type(), true);
  auto columns = plain.columns();
  columns.push_back(vectors);
  auto table = testing::create_from(
      *db, "t", {*arrow::RecordBatch::make(arrow::Schema::make(std::move(fields)), columns)});
  CreateIndexRequest index;
  index.index.kind = IndexKind::Kind::kFTS;
  index.columns = {"body"};
  ASSERT_TRUE(table->create_index(index)) << "index";

  // Two ids a and b would tie only if a + b were twice the probe, about 100.6, which is no whole
  // number. The order is therefore unique: 50, 51, 49, 52, 48 and so on.
  const float probe = 50.3f;
  auto by_distance = [&](std::vector<int64_t> ids) {
    std::stable_sort(ids.begin(), ids.end(), [&](int64_t a, int64_t b) {
      return std::abs(a - probe) < std::abs(b - probe);
    });
    return ids;
  };
  // Padding both the text and the word with spaces finds the first and last words as well and
  // matches whole words only.
  auto holds = [&](int64_t id, const std::string& word) {
    const std::string text = " " + docs.texts[id] + " ";
    return text.find(" " + word + " ") != std::string::npos;
  };
  VectorSearch near;
  near.column = "vec";
  near.query_vectors = {arrow::Float32Array::from_values(std::vector<float>{probe, 0.0f})};
  near.use_index = false;
  const FullTextSearchQuery w3{match("w3"), std::nullopt, std::nullopt};
  std::vector<int64_t> every(docs.ids.begin(), docs.ids.end());

  for (const bool prefilter : {true, false}) {
    SCOPED_TRACE(fmt::format("prefilter={}", prefilter));
    // The nearest rows, among those holding w3 (prefilter) or among all of them.
    TableQuery nearest;
    nearest.nearest = near;
    // Without a text restriction the 15 nearest rows are ids 43 to 57.
    nearest.limit = 15;
    nearest.query_filter = w3;
    nearest.prefilter = prefilter;
    nearest.selection.value = ColumnSelection::Columns{"id"};
    auto got = testing::query_ids(*table, nearest);
    ASSERT_TRUE(got) << got.error().to_string();
    std::vector<int64_t> want;
    if (prefilter) {
      // The restriction comes first, so the walk goes beyond ids 43 to 57 until it has 15 rows
      // holding w3 or runs out of rows.
      for (int64_t id : by_distance(every)) {
        if (holds(id, "w3") && want.size() < 15) want.push_back(id);
      }
    } else {
      auto closest = by_distance(every);
      // Here the cut to 15 comes first and the text test then drops rows, so fewer than 15 can
      // remain.
      closest.resize(15);
      for (int64_t id : closest) {
        if (holds(id, "w3")) want.push_back(id);
      }
    }
    ASSERT_FALSE(want.empty());
    // Comparing vectors rather than sets also checks that rows come nearest first.
    EXPECT_EQ(*got, want);

    // The rows holding w3 among the 30 nearest (prefilter), or the 30 nearest of those holding w3.
    TableQuery text;
    text.full_text = w3;
    text.query_filter = NearestFilter{near, 30};
    text.prefilter = prefilter;
    text.selection.value = ColumnSelection::Columns{"id"};
    auto found = testing::query_ids(*table, text);
    ASSERT_TRUE(found) << found.error().to_string();
    std::vector<int64_t> matching;
    for (int64_t id : by_distance(every)) {
      if (holds(id, "w3")) matching.push_back(id);
    }
    if (prefilter) {
      auto closest = by_distance(every);
      // The 30 nearest rows are ids 36 to 65. The comparison below uses sets because the test does
      // not predict the order of the text search's results.
      closest.resize(30);
      std::set<int64_t> expected;
      for (int64_t id : closest) {
        if (holds(id, "w3")) expected.insert(id);
      }
      EXPECT_EQ(std::set<int64_t>(found->begin(), found->end()), expected);
      EXPECT_EQ(found->size(), expected.size());
    } else {
      // The min keeps resize from growing a shorter list, which would pad it with zeros that look
      // like id 0.
      matching.resize(std::min<size_t>(matching.size(), 30));
      EXPECT_EQ(*found, matching);
    }
  }
  fs::remove_all(dir);
}

// indexed_only: a full-text search answers from its index alone, rows added since it was built
// are not searched, and the output carries _rowid; without score columns _score is left out.
TEST(FullTextTableQuery, IndexedOnlySearchesAndScoreColumns) {
  const auto dir = testing::fresh_test_dir("torvodb_fts_indexed_only");
  auto db = testing::connect_to(dir);
  const Docs docs = make_docs(80);
  auto table = testing::create_from(*db, "t", {batch(docs, 0, 50)});
  CreateIndexRequest index;
  index.index.kind = IndexKind::Kind::kFTS;
  index.columns = {"body"};
  ASSERT_TRUE(table->create_index(index)) << "index";
  AddRequest add;
  add.data =
      std::make_shared<BatchListSource>(std::vector<arrow::RecordBatch>{batch(docs, 50, 80)});
  ASSERT_TRUE(table->add(add));

  std::set<int64_t> indexed, every;
  for (int64_t id : docs.ids) {
    // The spaces matter here: a plain search for w1 would also hit w10 to w19.
    if ((" " + docs.texts[id] + " ").find(" w1 ") == std::string::npos) continue;
    every.insert(id);
    if (id < 50) indexed.insert(id);
  }
  // If no row from 50 on held w1, both sets would be equal and indexed_only could not be seen to
  // do anything.
  ASSERT_NE(indexed.size(), every.size());
  struct Case {
    bool indexed_only, no_auto_score;
    std::vector<std::string> output;
  };
  // The query selects only id; the other names, and their order, are what the two flags add to or
  // keep out of the output.
  const Case cases[] = {
      {false, false, {"id", "_score"}},
      {true, false, {"id", "_rowid", "_score"}},
      {false, true, {"id"}},
      {true, true, {"id", "_rowid"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("indexed_only {}, no_auto_score {}", c.indexed_only, c.no_auto_score));
    TableQuery q;
    q.full_text = FullTextSearchQuery{match("w1"), std::nullopt, std::nullopt};
    q.selection.value = ColumnSelection::Columns{"id"};
    q.indexed_only = c.indexed_only;
    q.no_auto_score_columns = c.no_auto_score;
    // This stream is opened only to read its schema. The query runs again below to collect the
    // ids.
    auto stream = table->query(q, {});
    ASSERT_TRUE(stream) << stream.error().to_string();
    std::vector<std::string> names;
    for (const auto& f : (*stream)->schema()->fields()) names.push_back(f.name());
    EXPECT_EQ(names, c.output);
    auto got = testing::query_ids(*table, q);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(std::set<int64_t>(got->begin(), got->end()), c.indexed_only ? indexed : every);
  }
  fs::remove_all(dir);
}

// A text inside a struct without an index is searched by its path over every row, with or
// without a filter before the search.
TEST(FullTextTableQuery, TextInsideAStructIsSearchedByItsPath) {
  const auto dir = testing::fresh_test_dir("torvodb_fts_nested");
  auto db = testing::connect_to(dir);
  const Docs docs = make_docs(60);
  // Moves body into a struct column as its child summary, which makes meta.summary the path to
  // search.
  auto nested = [&](int from, int to) {
    auto flat = batch(docs, from, to);
    auto body = flat.column_by_name("body");
    auto meta = *arrow::StructArray::make({arrow::Field("summary", body->type(), true)}, {body});
    auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                                       arrow::Field("meta", meta->type(), true)});
    return *arrow::RecordBatch::make(schema, {flat.column_by_name("id"), meta});
  };
  auto table = testing::create_from(*db, "t", {nested(0, 40)});
  AddRequest add;
  add.data = std::make_shared<BatchListSource>(std::vector<arrow::RecordBatch>{nested(40, 60)});
  ASSERT_TRUE(table->add(add));
  for (const bool filtered : {false, true}) {
    SCOPED_TRACE(filtered ? "filtered" : "every row");
    std::set<int64_t> expected;
    for (int64_t id : docs.ids) {
      // Mirrors the SQL filter id % 3 != 0 used below, so ids 0, 3, 6 and so on drop out.
      if (filtered && id % 3 == 0) continue;
      if ((" " + docs.texts[id] + " ").find(" w1 ") != std::string::npos) expected.insert(id);
    }
    ASSERT_GT(expected.size(), 3u);
    TableQuery q;
    // The match helper is no use here because it always searches the body column.
    q.full_text = FullTextSearchQuery{MatchQuery::from_text("w1", "meta.summary"), std::nullopt,
                                      std::nullopt};
    q.selection.value = ColumnSelection::Columns{"id"};
    if (filtered) q.filter = TableFilter::sql("id % 3 != 0");
    q.prefilter = true;
    auto got = testing::query_ids(*table, q);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(std::set<int64_t>(got->begin(), got->end()), expected);
    EXPECT_EQ(got->size(), expected.size());
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace torvodb
