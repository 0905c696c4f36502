// Searches whose rows a scalar index chooses, on tables with stable row ids and without: the
// index names rows by id or by address depending on its kind and the table, while deletion
// masks and vector and full-text indexes name them by id. Fixed cases, the index-only
// materialization, then a bounded random check of every search kind through deletes, appends
// and compactions against brute force over a full scan (bench/stable_row_ids/run.sh runs more
// seeds).
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "platform/arrow/builder.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index/index_test_util.h"
#include "torvo/dataset/optimize/compaction.h"
#include "torvo/dataset/scan/fts_exec.h"
#include "torvo/dataset/scan/materialize_index_exec.h"
#include "torvo/dataset/scan/scan_request.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/take/take_rows.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/write/merge_insert/merge_insert.h"
#include "torvo/dataset/write/update.h"
#include "torvo/index/scalar/bloomfilter.h"
#include "torvo/sql/session.h"

namespace torvo::scan {
namespace {

using index::FtsQuery;
using index::FullTextSearchQuery;
using index::MatchQuery;
using index::PhraseQuery;

// One width serves the whole file: make_docs draws this many coordinates, docs_batch cuts the flat
// value array into lists of this length, live_rows slices it back by the same number, and l2 loops
// over it.
constexpr int kDim = 4;

// One table row as the checks model it. The id is the key wherever rows are looked up or compared,
// and body and vec are what the brute-force searches read.
struct Doc {
  int64_t id;
  std::string body;
  std::vector<float> vec;
};

// Bodies of one to six words of eight; vectors spread enough that no two distances tie.
std::vector<Doc> make_docs(int64_t first, int n, uint32_t seed) {
  // The generator is local and seeded by the argument, so equal arguments give equal docs. Tests
  // rely on this: make_docs(0, 300, 5) is called once to fill the fixed tables and again to know
  // what they hold, so those calls have to stay alike.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> len(1, 6), word(0, 7);
  std::uniform_real_distribution<float> coord(-10.0f, 10.0f);
  std::vector<Doc> docs;
  for (int i = 0; i < n; ++i) {
    Doc d{first + i, "", {}};
    const int l = len(rng);
    // Words are joined by single spaces with none at either end, for example "w3 w0 w3", and a
    // word may repeat. The length is at least one, so no body is empty; the random check depends
    // on that when it picks a word of a row.
    for (int k = 0; k < l; ++k) d.body += (k ? " " : "") + ("w" + std::to_string(word(rng)));
    for (int c = 0; c < kDim; ++c) d.vec.push_back(coord(rng));
    docs.push_back(std::move(d));
  }
  return docs;
}

// Turns the docs into one batch, keeping their order. The three column vectors grow in step, one
// entry per doc for id and body and kDim entries for vec, which is what lets the list array and
// the batch be unwrapped without a check.
arrow::RecordBatch docs_batch(const std::vector<Doc>& docs) {
  std::vector<int64_t> ids;
  std::vector<std::string> bodies;
  std::vector<float> vec;
  for (const auto& d : docs) {
    ids.push_back(d.id);
    bodies.push_back(d.body);
    // Coordinates are laid end to end: doc 0 fills values 0 to 3, doc 1 values 4 to 7. live_rows
    // reads them back with the same arithmetic.
    vec.insert(vec.end(), d.vec.begin(), d.vec.end());
  }
  auto vectors =
      *arrow::FixedSizeListArray::make(arrow::Field("item", arrow::DataType::float32(), true), kDim,
                                       arrow::Float32Array::from_values(vec));
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                                     arrow::Field("body", arrow::DataType::utf8(), true),
                                     arrow::Field("vec", vectors->type(), true)});
  return *arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(ids),
                                            arrow::StringArray::from_values(bodies), vectors});
}

// Tables in memory: the random check writes hundreds of them.
std::string table_uri(const std::string& name) { return "memory:///stable_row_ids/" + name; }

Result<std::shared_ptr<Dataset>> with_search_indexes(std::shared_ptr<Dataset> ds) {
  // Positions are stored because the phrase searches need word order. Stemming, stop-word removal
  // and folding are off so that the indexed tokens stay the very words holds_any and holds_phrase
  // compare.
  auto params = std::make_shared<InvertedIndexParameters>();
  params->params_json =
      R"({"with_position": true, "stem": false, "remove_stop_words": false, "ascii_folding": false})";
  CreateIndexBuilder builder(ds, {"body"}, IndexType::kInverted, params);
  TRY(builder.execute());
  testing::VectorIndexSpec spec;
  spec.type = "IVF_FLAT";
  // vector_query probes at least this many partitions to get exact answers from the index. Raising
  // the count here without raising minimum_nprobes there would let the index miss true neighbours.
  spec.num_partitions = 2;
  // The vector index is built on the builder's dataset after execute(), not on the ds passed in,
  // so that the result carries both indexes.
  return testing::create_vector_index(builder.dataset, "vec", "vec_idx", spec);
}

// The live rows as a full scan reads them: id -> (row id, doc).
struct Live {
  // Both maps are filled from the same rows and so share their keys. Iterating them gives ids in
  // ascending order, and the expected id lists built that way are already sorted.
  std::map<int64_t, uint64_t> row_id;
  std::map<int64_t, Doc> doc;
};

// Reads the whole table with no filter and no search, so the expected answers derived from it
// depend on no index. It has to be called again for each version of a table, since deletes,
// updates and compactions change the rows, their row ids or both.
Result<Live> live_rows(const std::shared_ptr<Dataset>& ds) {
  ScanRequest req;
  req.columns = {"id", "body", "vec"};
  req.with_row_id = true;
  TRY_ASSIGN(auto batch, scan_all(ds, req));
  const auto& ids = batch.column_by_name("id")->as<arrow::Int64Array>();
  const auto& bodies = batch.column_by_name("body")->as<arrow::StringArray>();
  const auto& vecs = batch.column_by_name("vec")->as<arrow::FixedSizeListArray>();
  const auto& values = vecs.values()->as<arrow::Float32Array>();
  const auto& rows = batch.column_by_name("_rowid")->as<arrow::UInt64Array>();
  Live out;
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    Doc d{ids.value(i), std::string(bodies.value(i)), {}};
    // The child array is flat, so row i starts at i * kDim: row 3 has its coordinates at values 12
    // to 15.
    for (int c = 0; c < kDim; ++c) d.vec.push_back(values.value(i * kDim + c));
    out.row_id[d.id] = rows.value(i);
    out.doc[d.id] = std::move(d);
  }
  return out;
}

// Splits on whitespace and keeps order and repeats, both of which holds_phrase needs. An empty
// text gives an empty list.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The brute-force counterpart of a match query: true when at least one of the words equals a whole
// word of the body, so "w1" does not match inside a longer word. An empty word list matches no
// row.
bool holds_any(const Doc& d, const std::vector<std::string>& words) {
  const auto mine = words_of(d.body);
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) {
    return std::find(mine.begin(), mine.end(), w) != mine.end();
  });
}

// The brute-force counterpart of a phrase query: the words must stand next to each other and in
// order. The body "w1 w2 w3" holds {w2, w3} but neither {w1, w3} nor {w2, w1}.
bool holds_phrase(const Doc& d, const std::vector<std::string>& phrase) {
  const auto mine = words_of(d.body);
  return std::search(mine.begin(), mine.end(), phrase.begin(), phrase.end()) != mine.end();
}

// The squared distance, with no root taken, because it is used for ordering alone and the root
// would not change the order. Differences are taken in double so that rounding in float does not
// make near neighbours swap.
double l2(const Doc& d, const std::vector<float>& q) {
  double sum = 0;
  for (int c = 0; c < kDim; ++c) sum += (double{d.vec[c]} - q[c]) * (double{d.vec[c]} - q[c]);
  return sum;
}

// The k nearest of `ids` to `q`, nearest first.
std::vector<int64_t> nearest_of(std::vector<int64_t> ids, const Live& live,
                                const std::vector<float>& q, size_t k) {
  // The ids must come from live, since at() throws for any other. std::sort leaves equal elements
  // in no set order, so the expected ranking is well defined only while no two distances tie.
  std::sort(ids.begin(), ids.end(),
            [&](int64_t a, int64_t b) { return l2(live.doc.at(a), q) < l2(live.doc.at(b), q); });
  // Fewer than k candidates are all returned: a filter that passes one row gives one neighbour
  // even with k = 3.
  if (ids.size() > k) ids.resize(k);
  return ids;
}

// The scan's (id, _rowid) pairs in output order.
Result<std::vector<std::pair<int64_t, uint64_t>>> hits(const std::shared_ptr<Dataset>& ds,
                                                       ScanRequest req) {
  // The request is taken by value, so choosing the output columns here leaves the caller's request
  // as it was, and callers set only the search, the filter and the flags.
  req.columns = {"id"};
  req.with_row_id = true;
  TRY_ASSIGN(auto batch, scan_all(ds, req));
  const auto& ids = batch.column_by_name("id")->as<arrow::Int64Array>();
  const auto& rows = batch.column_by_name("_rowid")->as<arrow::UInt64Array>();
  std::vector<std::pair<int64_t, uint64_t>> out;
  // The scan's order is kept, because for a nearest search it is the ranking under test. Callers
  // sort the pairs of a plain full-text search themselves.
  for (int64_t i = 0; i < batch.num_rows(); ++i) out.emplace_back(ids.value(i), rows.value(i));
  return out;
}

// Builds the nearest part of a request by letting set_vector_query fill a scratch request, then
// adjusting and copying that part out. The use_index flag chooses between the vector index and a
// flat search; it is separate from use_scalar_index, which concerns the filter.
Query vector_query(const Dataset& ds, const std::vector<float>& q, size_t k, bool use_index) {
  ScanRequest scratch;
  auto set = set_vector_query(scratch, ds, "vec", arrow::Float32Array::from_values(q), k);
  // An EXPECT rather than an ASSERT, because the fatal gtest macros work only in functions that
  // return void.
  EXPECT_TRUE(set) << set.error().to_string();
  scratch.nearest->minimum_nprobes = 2;  // every partition: the index answers exactly
  scratch.nearest->use_index = use_index;
  return *scratch.nearest;
}

// No caller here passes a limit, so a full-text search is expected to return every matching row
// and can be compared as a whole set with brute force.
FullTextSearchQuery text_query(FtsQuery q, std::optional<int64_t> limit = std::nullopt) {
  return FullTextSearchQuery{std::move(q), limit, std::nullopt};
}

// ---- fixed cases ----

// 300 rows in three fragments, a B-tree on id and both search indexes; the second table has
// had rows deleted and been compacted since the indexes were built, so that under stable row
// ids every row's address has moved while its id, which the indexes hold, has not.
struct FixedTable {
  // Used in the failure trace to tell the two versions of a table apart.
  std::string name;
  std::shared_ptr<Dataset> ds;
};

Result<std::vector<FixedTable>> fixed_tables(bool stable) {
  const std::string tag = stable ? "stable" : "plain";
  // 300 rows at 100 per fragment give the three fragments, and the tag gives the two kinds of
  // table separate locations.
  TRY_ASSIGN(auto ds,
             testing::create_table(table_uri("fixed_" + tag), {docs_batch(make_docs(0, 300, 5))},
                                   100, Session::make_default(), stable));
  TRY_ASSIGN(ds, testing::create_scalar_index(ds, "id", "btree", "id_idx"));
  TRY_ASSIGN(ds, with_search_indexes(ds));
  std::vector<FixedTable> out{{"as built", ds}};
  // Removes ids 1, 8, 15 and so on to 295, 43 rows in all, leaving 257. Rows 150 and 151, which
  // the cases probe, survive: they leave 3 and 4 when divided by 7. A different condition has to
  // keep them, or the expected answers become empty.
  TRY_ASSIGN(auto deleted, delete_rows(ds, "id % 7 = 1"));
  // The compaction works through this pointer, which is then stored as the second version. The
  // first entry of out still points at the version made before the deletes, so the cases run on
  // both.
  auto compacted = deleted.new_dataset;
  TRY(optimize::compact_dataset(compacted, optimize::CompactionSettings{}));
  out.push_back({"after deletes and a compaction", compacted});
  return out;
}

TEST(StableRowIdSearch, PrefilterThroughAScalarIndexKeepsTheRowsItSelects) {
  // The same arguments as in fixed_tables, so docs[i] is the row with id i as it was written. The
  // lambdas below capture docs and w151 by reference and run while both are in scope.
  const auto docs = make_docs(0, 300, 5);
  const auto w151 = words_of(docs[151].body);
  // A case pairs a search with its brute-force counterpart. The search lambda also gets the
  // dataset because a vector query is built against the table's schema, and each table version
  // needs its own.
  struct Case {
    std::string name;
    std::string filter;
    std::function<void(ScanRequest&, const Dataset&)> search;
    std::function<bool(const Doc&)> hit;  // the search alone, before the filter
  };
  const std::vector<Case> cases = {
      {"match", "id = 151",
       [&](ScanRequest& r, const Dataset&) {
         r.full_text_query = text_query(FtsQuery(MatchQuery::from_text(w151[0], "body")));
       },
       [&](const Doc& d) { return holds_any(d, {w151[0]}); }},
      {"phrase", "id = 151",
       [&](ScanRequest& r, const Dataset&) {
         // The phrase is the whole body of row 151, so that row is certain to match and the filter
         // leaves just it.
         r.full_text_query = text_query(FtsQuery(PhraseQuery{"body", docs[151].body, 0}));
       },
       [&](const Doc& d) { return holds_phrase(d, w151); }},
      {"nearest, indexed", "id = 150",
       [&](ScanRequest& r, const Dataset& ds) {
         // The probe is the vector of row 150 itself, at distance zero. With the filter id = 150,
         // one row is the full answer although k is 3.
         r.nearest = vector_query(ds, docs[150].vec, 3, true);
       },
       [](const Doc&) { return true; }},
      {"nearest, flat", "id = 150",
       [&](ScanRequest& r, const Dataset& ds) {
         r.nearest = vector_query(ds, docs[150].vec, 3, false);
       },
       [](const Doc&) { return true; }},
      {"nearest chosen by a match", "id >= 140 AND id < 160",
       [&](ScanRequest& r, const Dataset& ds) {
         r.nearest = vector_query(ds, docs[150].vec, 3, true);
         // The match and the id range together choose the candidates, and the vector query ranks
         // only those. Row 151 holds the word and lies in the range, so at least one candidate is
         // left.
         r.query_filter = text_query(FtsQuery(MatchQuery::from_text(w151[0], "body")));
       },
       [&](const Doc& d) { return holds_any(d, {w151[0]}); }},
      {"match, negated filter", "NOT id = 151",
       [&](ScanRequest& r, const Dataset&) {
         // The filter now passes every row but 151, which does hold the word, so an answer that
         // ignored the filter would contain one id too many.
         r.full_text_query = text_query(FtsQuery(MatchQuery::from_text(w151[0], "body")));
       },
       [&](const Doc& d) { return holds_any(d, {w151[0]}); }},
  };
  for (bool stable : {false, true}) {
    auto tables = fixed_tables(stable);
    ASSERT_TRUE(tables) << tables.error().to_string();
    for (const auto& table : *tables) {
      auto live = live_rows(table.ds);
      ASSERT_TRUE(live) << live.error().to_string();
      for (const auto& c : cases) {
        // The expected answer is the same with the scalar index and without it. Running both shows
        // whether a failure comes from the index path or from the search itself.
        for (bool use_scalar_index : {true, false}) {
          SCOPED_TRACE(fmt::format("stable row ids {}, {}, {}, scalar index {}", stable, table.name,
                                   c.name, use_scalar_index));
          ScanRequest req;
          c.search(req, *table.ds);
          req.filter = c.filter;
          // The filter is applied before the search, so the k nearest are counted among the
          // passing rows rather than filtered afterwards.
          req.prefilter = true;
          req.use_scalar_index = use_scalar_index;
          auto got = hits(table.ds, req);
          ASSERT_TRUE(got) << got.error().to_string();
          // Restates the filter text in C++. The last branch takes every text not named above it,
          // so a case with a new filter needs its own branch here or it is checked against the
          // range 140 to 159.
          auto pass = [&](int64_t id) {
            return c.filter == "NOT id = 151" ? id != 151
                   : c.filter == "id = 151"   ? id == 151
                   : c.filter == "id = 150"   ? id == 150
                                              : id >= 140 && id < 160;
          };
          std::vector<int64_t> want;
          for (const auto& [id, doc] : live->doc) {
            if (pass(id) && c.hit(doc)) want.push_back(id);
          }
          // Without this, a case whose filter and search have no row in common would pass by
          // comparing two empty lists.
          ASSERT_FALSE(want.empty());
          // Every nearest case above probes with docs[150].vec and k = 3, which is why both can be
          // fixed here. A case with another probe or k would need to carry them itself.
          if (req.nearest) want = nearest_of(want, *live, docs[150].vec, 3);
          std::vector<int64_t> got_ids;
          for (const auto& [id, row] : *got) {
            got_ids.push_back(id);
            // The row id must be the one a full scan reports for that row, not merely some id.
            // at() throws if the search returned a row that the full scan did not see.
            EXPECT_EQ(row, live->row_id.at(id)) << "row id of " << id;
          }
          // Full-text hits are compared as a set, so they are put in the ascending order that want
          // has from the map. Nearest hits stay as returned, since their order is part of the
          // answer.
          if (!req.nearest) std::sort(got_ids.begin(), got_ids.end());
          EXPECT_EQ(got_ids, want);
        }
      }
    }
  }
}

// An update keeps the rows' ids under stable row ids but writes them to new fragments, which the
// full-text index over the updated column does not cover: the index still holds the old words
// under those ids, and only the new fragments tell what the rows say now.
TEST(StableRowIdSearch, UpdatedRowsAreFoundByWhatTheySayNow) {
  for (bool stable : {false, true}) {
    SCOPED_TRACE(stable ? "stable row ids" : "row addresses");
    const auto docs = make_docs(0, 300, 5);
    auto made = testing::create_table(table_uri(fmt::format("updated_{}", stable)),
                                      {docs_batch(docs)}, 100, Session::make_default(), stable);
    ASSERT_TRUE(made) << made.error().to_string();
    auto indexed = with_search_indexes(*made);
    ASSERT_TRUE(indexed) << indexed.error().to_string();
    // Ids 95 to 104 straddle the first two fragments of 100 rows, so both lose rows to the new
    // fragments. The value is an SQL expression, hence the inner quotes.
    auto plan = plan_update(**indexed, "id >= 95 AND id < 105", {{"body", "'w8 w9'"}});
    ASSERT_TRUE(plan) << plan.error().to_string();
    auto updated = update_rows(*indexed, std::move(*plan));
    ASSERT_TRUE(updated) << updated.error().to_string();
    auto live = live_rows(updated->new_dataset);
    ASSERT_TRUE(live) << live.error().to_string();
    // w0 and w3 come from the original vocabulary, so updated rows that used to hold them must no
    // longer be found. w8 is never drawn by make_docs, so its matches are exactly the ten updated
    // rows.
    for (const std::string word : {"w0", "w3", "w8"}) {
      for (bool filtered : {false, true}) {
        SCOPED_TRACE(fmt::format("match {}, filter {}", word, filtered));
        ScanRequest req;
        req.full_text_query = text_query(FtsQuery(MatchQuery::from_text(word, "body")));
        if (filtered) {
          // The range 90 to 109 takes in the ten updated rows and five untouched ones on either
          // side, so a filtered search has to combine indexed rows with rows the index does not
          // cover.
          req.filter = "id >= 90 AND id < 110";
          req.prefilter = true;
        }
        auto got = hits(updated->new_dataset, req);
        ASSERT_TRUE(got) << got.error().to_string();
        std::vector<int64_t> found, want;
        for (const auto& [id, row] : *got) found.push_back(id);
        std::sort(found.begin(), found.end());
        // The expectation is taken from the table after the update, so the bodies tested are the
        // new ones.
        for (const auto& [id, doc] : live->doc) {
          if (holds_any(doc, {word}) && (!filtered || (id >= 90 && id < 110))) want.push_back(id);
        }
        EXPECT_EQ(found, want);
      }
    }
  }
}

// The index-only materialization lists the ids of the selected live rows, whatever the kind of
// the index and whether the table has stable row ids: an exact kind exactly those, a kind that
// answers a superset (zone map, bloom filter) at least them and only live ones.
TEST(StableRowIdSearch, MaterializedIndexAnswerListsTheSelectedRowIds) {
  using E = index::ScalarIndexExpr;
  // The exact flag decides three things below: whether a compacted version is tried, whether the
  // negation is tried, and whether the answer is compared for equality or for containment.
  struct Kind {
    std::string plugin;
    bool exact;
  };
  for (bool stable : {false, true}) {
    for (const Kind& kind : {Kind{"btree", true}, Kind{"bitmap", true}, Kind{"zonemap", false},
                             Kind{"bloomfilter", false}}) {
      const std::string name = fmt::format("mat_{}_{}", kind.plugin, stable);
      auto made = testing::create_table(table_uri(name), {docs_batch(make_docs(0, 30, 9))}, 10,
                                        Session::make_default(), stable);
      ASSERT_TRUE(made) << made.error().to_string();
      auto ds = testing::create_scalar_index(*made, "id", kind.plugin, "idx");
      ASSERT_TRUE(ds) << ds.error().to_string();
      std::vector<std::pair<std::string, std::shared_ptr<Dataset>>> versions = {{"as built", *ds}};
      // Row 24 sits beside row 25, which the query asks for, in the last fragment of ten; row 3 is
      // in the first. Neither may appear in the answer, even from an index built while both were
      // live.
      auto deleted = delete_rows(*ds, "id = 24 OR id = 3");
      ASSERT_TRUE(deleted) << deleted.error().to_string();
      versions.emplace_back("after deletes", deleted->new_dataset);
      if (stable && kind.exact) {
        // Without stable row ids a compaction rewrites the index to the new addresses; with
        // them, the index still names the rows it was built on. A compaction drops the kinds
        // that record zones of addresses.
        auto compacted = deleted->new_dataset;
        ASSERT_TRUE(optimize::compact_dataset(compacted, optimize::CompactionSettings{}));
        versions.emplace_back("after a compaction", compacted);
      }
      for (const auto& [version, table] : versions) {
        auto live = live_rows(table);
        ASSERT_TRUE(live) << live.error().to_string();
        // The fragments are taken from the version under test, because deletes and compactions
        // change the list. The node gets this list along with the dataset and the index
        // expression.
        auto fragments =
            std::make_shared<const std::vector<table::Fragment>>(*table->manifest().fragments);
        for (bool negate : {false, true}) {
          if (negate && !kind.exact) continue;  // the negation of a superset answers nothing
          SCOPED_TRACE(fmt::format("{}, stable row ids {}, {}, {}", kind.plugin, stable, version,
                                   negate ? "NOT id = 25" : "id = 25"));
          // The sargable form suits the btree, bitmap and zone map kinds. The bloom filter takes
          // its own query type, swapped in just below, asking for the same value.
          index::ScalarQueryRef query = index::SargableQuery::equals(query::ScalarValue::int64(25));
          if (kind.plugin == "bloomfilter") {
            query = std::make_shared<const index::BloomFilterQuery>(
                index::BloomFilterQuery::Equals{query::ScalarValue::int64(25)});
          }
          // The last field is true for the kinds whose answer may hold more rows than were asked
          // for, in line with the looser comparison at the end.
          auto leaf = std::make_shared<const E>(
              E{index::ScalarIndexSearch{"id", "idx", std::move(query), !kind.exact}});
          // The negated expression wraps the same leaf, so both runs make the same index lookup
          // and differ only in how its answer is turned into rows.
          auto expr = negate ? std::make_shared<const E>(E{E::Not{leaf}}) : leaf;
          auto node = std::make_shared<MaterializeIndexExec>(table, expr, fragments);
          sql::PlanExecutionOptions opts;
          opts.skip_summary = true;
          auto stream = sql::execute_plan(node, opts);
          ASSERT_TRUE(stream) << stream.error().to_string();
          std::set<uint64_t> got;
          while (true) {
            auto next = (*stream)->next();
            ASSERT_TRUE(next) << next.error().to_string();
            // An empty result marks the end of the stream, while an error is caught by the
            // assertion before it. The two must be told apart, or a failed read would pass for a
            // short answer.
            if (!*next) break;
            const auto& col = (*next)->column(0)->as<arrow::UInt64Array>();
            for (int64_t i = 0; i < (*next)->num_rows(); ++i) got.insert(col.value(i));
          }
          std::set<uint64_t> want, all;
          // The expected ids come from the full scan of this version, so deleted rows are in
          // neither set. They are row ids, not values of the id column, because that is what the
          // node produces.
          for (const auto& [id, row] : live->row_id) {
            all.insert(row);
            // Without negation this keeps only row 25; with it, (id == 25) != true keeps every row
            // except 25.
            if ((id == 25) != negate) want.insert(row);
          }
          if (kind.exact) {
            EXPECT_EQ(got, want);
          } else {
            // std::includes needs sorted ranges, which std::set provides. The first check says no
            // selected row is missing, the second that every extra row is a live one.
            EXPECT_TRUE(std::includes(got.begin(), got.end(), want.begin(), want.end()));
            EXPECT_TRUE(std::includes(all.begin(), all.end(), got.begin(), got.end()));
          }
        }
      }
    }
  }
}

// Rows of the fragments a full-text index records as deleted are left out of its searches:
// with stable row ids, by the ids those fragments hold, not by the fragment ids read as the
// upper halves of row ids.
TEST(StableRowIdSearch, FragmentsAnIndexDeletedAreLeftOutByTheirRowIds) {
  for (bool stable : {false, true}) {
    SCOPED_TRACE(stable ? "stable row ids" : "row addresses");
    auto ds = testing::create_table(table_uri(fmt::format("gone_{}", stable)),
                                    {docs_batch(make_docs(0, 30, 3))}, 10, Session::make_default(),
                                    stable);
    ASSERT_TRUE(ds) << ds.error().to_string();
    auto live = live_rows(*ds);
    ASSERT_TRUE(live) << live.error().to_string();
    // An allow list naming every live row, in row ids. Starting from it, each row that ends up
    // unselected was taken out by the deleted fragment alone.
    RowAddrTreeMap all;
    for (const auto& [id, row] : live->row_id) all.insert(row);
    const auto& fragments = *(*ds)->manifest().fragments;
    for (size_t gone : {0, 1}) {
      RoaringBitmap deleted;
      // The bitmap holds the fragment's id from the manifest, not its position in the list.
      deleted.add(static_cast<uint32_t>(fragments[gone].id));
      for (bool allow : {true, false}) {
        SCOPED_TRACE(fmt::format("fragment {} deleted, {}", gone, allow ? "allow list" : "none"));
        // Both starting points are tried: a mask that allows every row, and a null pointer for no
        // mask at all. The result must exist and select the same rows either way.
        auto mask = allow ? std::make_shared<const RowAddrMask>(RowAddrMask::allow_list(all))
                          : std::shared_ptr<const RowAddrMask>();
        auto out = mask_without_fragments(**ds, mask, deleted);
        ASSERT_TRUE(out) << out.error().to_string();
        for (const auto& [id, row] : live->row_id) {
          // Ten rows go to each fragment, so id / 10 is the position of the row's fragment. With
          // gone = 1, row 14 must be unselected and rows 4 and 24 selected.
          EXPECT_EQ((*out)->selected(row), id / 10 != static_cast<int64_t>(gone)) << id;
        }
      }
    }
  }
}

// A fragment of a table with stable row ids whose record lost its row ids: every path that
// hands out, looks up or carries over row ids refuses it, rather than taking the rows'
// addresses for their ids (which name other rows of the table, or none).
TEST(StableRowIdSearch, AFragmentRecordWithoutItsRowIdsIsRefusedOnEveryPath) {
  using Op = std::function<Result<void>(std::shared_ptr<Dataset> intact,
                                        std::shared_ptr<Dataset> damaged,
                                        const std::vector<table::Fragment>& fragments)>;
  // Wraps a request as an operation on the damaged table that asks for row ids. The lambda keeps
  // its own copy of the request and copies it again when run, because a captured value is const
  // inside the lambda.
  auto scan_of = [](ScanRequest req) -> Op {
    return [req](auto, auto damaged, const auto&) -> Result<void> {
      ScanRequest r = req;
      r.columns = {"id"};
      r.with_row_id = true;
      TRY(scan_all(damaged, r));
      return {};
    };
  };
  // id >= 5 passes rows of all three fragments, so the damaged one, which holds ids 10 to 19,
  // cannot be left out by the filter.
  auto filtered = [](bool use_scalar_index) {
    ScanRequest r;
    r.filter = std::string("id >= 5");
    r.use_scalar_index = use_scalar_index;
    return r;
  };
  const std::vector<std::pair<std::string, Op>> ops = {
      {"the sequence itself",
       [](auto, auto damaged, const auto& fragments) -> Result<void> {
         TRY(damaged->row_id_sequence(fragments[1]));
         return {};
       }},
      {"a scan", scan_of({})},
      {"a scan filtered through the index", scan_of(filtered(true))},
      {"a scan filtered without the index", scan_of(filtered(false))},
      {"a scan of a fragment list",
       [](auto intact, auto, const auto& fragments) -> Result<void> {
         // Here the dataset is the intact one and the damaged record arrives through the request's
         // own fragment list. This checks that the records in the list are examined too, not only
         // those of the manifest.
         ScanRequest r;
         r.columns = {"id"};
         r.with_row_id = true;
         r.filter = "id >= 5";
         r.fragments = fragments;
         TRY(scan_all(intact, r));
         return {};
       }},
      {"a take by offsets",
       [](auto, auto damaged, const auto&) -> Result<void> {
         // With ten rows per fragment, offset 1 falls in the first fragment and offset 12 in the
         // second, the damaged one. The projection asks for _rowid, so the take has to produce row
         // ids.
         const std::vector<uint64_t> offsets = {1, 12};
         TRY(take::take(damaged, offsets, take::ProjectionSpec::columns({{"id", "id"}, {"_rowid", "_rowid"}})));
         return {};
       }},
      {"a take by row ids",
       [](auto, auto damaged, const auto&) -> Result<void> {
         // The projection has no _rowid column, so the refusal has to come from looking the ids up
         // and not from writing them out.
         TRY_ASSIGN(auto projection,
                    take::ProjectionSpec::columns({{"id", "id"}}).into_plan(damaged));
         TRY(take::take_rows(take::TakeRequest::by_row_ids(
             damaged, {1, 12}, std::make_shared<const sql::ProjectionPlan>(projection))));
         return {};
       }},
      {"a compaction",
       [](auto, auto damaged, const auto&) -> Result<void> {
         optimize::CompactionSettings settings;
         // Well above the ten rows of each fragment, so the three are worth merging and the row
         // ids of the damaged one would have to be carried over.
         settings.target_rows = 100;
         TRY(optimize::compact_dataset(damaged, settings));
         return {};
       }},
      {"a delete",
       [](auto, auto damaged, const auto&) -> Result<void> {
         // Row 15 lies in the damaged fragment, as it does for the update below.
         TRY(delete_rows(damaged, "id = 15"));
         return {};
       }},
      {"an update",
       [](auto, auto damaged, const auto&) -> Result<void> {
         TRY_ASSIGN(auto plan, plan_update(*damaged, "id = 15", {{"body", "'w8'"}}));
         TRY(update_rows(damaged, std::move(plan)));
         return {};
       }},
      {"a merge insert",
       [](auto, auto damaged, const auto&) -> Result<void> {
         TRY_ASSIGN(auto builder, MergeInsertBuilder::try_new(damaged, {"id"}));
         builder.when_matched(WhenMatched::update_all())
             .when_not_matched(WhenNotMatched::kInsertAll);
         TRY_ASSIGN(auto job, builder.try_build());
         // Ids 14, 15 and 16 are all in the damaged fragment, so each source row meets an existing
         // row and takes the update branch.
         auto batch = docs_batch(make_docs(14, 3, 4));
         TRY(job.execute(MergeInsertSource::of(batch.schema(), {batch})));
         return {};
       }},
      {"an index build",
       [](auto, auto damaged, const auto&) -> Result<void> {
         // A second index on id, of another kind and name, so the build has to read the row ids of
         // the fragments rather than reuse the B-tree.
         TRY(testing::create_scalar_index(damaged, "id", "bitmap", "id_bitmap"));
         return {};
       }},
  };
  for (size_t i = 0; i < ops.size(); ++i) {
    const auto& [name, op] = ops[i];
    SCOPED_TRACE(name);
    // A table of its own for each path: nothing one path cached serves the next.
    auto made = testing::create_table(table_uri(fmt::format("no_row_ids_{}", i)),
                                      {docs_batch(make_docs(0, 30, 8))}, 10,
                                      Session::make_default(), true);
    ASSERT_TRUE(made) << made.error().to_string();
    auto intact = testing::create_scalar_index(*made, "id", "btree", "id_idx");
    ASSERT_TRUE(intact) << intact.error().to_string();
    // auto makes a copy of the fragment list, so the change below does not reach the intact
    // dataset.
    auto fragments = *(*intact)->manifest().fragments;
    // Only the middle fragment loses its row ids. The other two stay whole, so a path that looks
    // at just the first fragment would not notice.
    fragments[1].row_id_meta.reset();
    // The manifest is copied as well and given the altered list. The B-tree was built before this
    // step, while the records were whole, so the indexed scan has an index to use.
    table::Manifest manifest = (*intact)->manifest();
    manifest.fragments = std::make_shared<const std::vector<table::Fragment>>(fragments);
    auto damaged = (*intact)->with_manifest(std::make_shared<const table::Manifest>(manifest),
                                            (*intact)->location());
    auto got = op(*intact, damaged, fragments);
    // An answer of any sort is a failure here. The loop then moves on, because a result that holds
    // a value has no error to inspect.
    if (got.has_value()) {
      ADD_FAILURE() << "answered";
      continue;
    }
    // Both kind and message are compared, so an operation that fails for some unrelated reason
    // does not count as a refusal.
    EXPECT_EQ(got.error().kind(), TorvoErrorKind::kInternal) << got.error().to_string();
    EXPECT_EQ(got.error().message(), "Missing row id meta") << got.error().to_string();
  }
}

// ---- the random check ----

// One table drawn from a seed: fragments of random sizes, a scalar index of a random kind on id,
// both search indexes, then random deletes (some through the index), appends the indexes do
// not cover and compactions; then searches of every kind with random filters and k.
struct Outcome {
  // Shared by all seeds of a run. Failures are gathered as text instead of being raised at once,
  // so that one bad search does not stop the others and the totals can be printed at the end.
  int searches = 0;
  std::vector<std::string> failures;
};

// Returns SQL text and not a predicate, because the same string goes to the scan, the delete, the
// update and the story. passes() reads its numbers back from the text. max_id is inclusive and
// callers pass next_id, so a filter may name a row that does not exist.
std::string filter_text(std::mt19937& rng, int64_t max_id) {
  std::uniform_int_distribution<int64_t> id(0, max_id);
  switch (std::uniform_int_distribution<int>(0, 5)(rng)) {
    case 0:
      return fmt::format("id = {}", id(rng));
    case 1: {
      // The lower bound is stored because the upper one is built from it. With a = 100 and a width
      // of 20 the text is "id >= 100 AND id < 120"; the width is at least 1, so the range is never
      // empty by itself.
      const int64_t a = id(rng);
      return fmt::format("id >= {} AND id < {}", a,
                         a + std::uniform_int_distribution<int64_t>(1, 60)(rng));
    }
    case 2:
      return fmt::format("id IN ({}, {}, {})", id(rng), id(rng), id(rng));
    case 3:
      return fmt::format("NOT id = {}", id(rng));
    case 4:
      // Halving keeps the first bound in the lower half and the second in the upper. With max_id
      // 100 and draws of 40 and 30 the text is "id < 20 OR id > 85", which leaves out the ids from
      // 20 to 85.
      return fmt::format("id < {} OR id > {}", id(rng) / 2, max_id - id(rng) / 2);
    default:
      return fmt::format("id % 3 = {}", id(rng) % 3);  // no index answers it
  }
}

// The filter texts of filter_text() in C++.
bool passes(const std::string& f, int64_t v) {
  int64_t a = 0, b = 0, c = 0;
  if (std::sscanf(f.c_str(), "id = %ld", &a) == 1) return v == a;
  if (std::sscanf(f.c_str(), "id >= %ld AND id < %ld", &a, &b) == 2) return v >= a && v < b;
  if (std::sscanf(f.c_str(), "id IN (%ld, %ld, %ld)", &a, &b, &c) == 3) {
    return v == a || v == b || v == c;
  }
  if (std::sscanf(f.c_str(), "NOT id = %ld", &a) == 1) return v != a;
  if (std::sscanf(f.c_str(), "id < %ld OR id > %ld", &a, &b) == 2) return v < a || v > b;
  // The doubled percent sign matches one literal percent in the text. Ids are never negative here,
  // so the C++ remainder agrees with the filter's.
  if (std::sscanf(f.c_str(), "id %% 3 = %ld", &a) == 1) return v % 3 == a;
  ADD_FAILURE() << "unknown filter " << f;
  return false;
}

// The table and the rows it should hold, by id.
struct RandomTable {
  // ds and model must change together: each step applies its operation to the table and the same
  // change to the model, and random_searches later compares the two. next_id is the first id that
  // no fragment, append or upsert has used yet.
  std::shared_ptr<Dataset> ds;
  std::map<int64_t, Doc> model;
  int64_t next_id = 0;
};

Result<RandomTable> random_table(std::mt19937& rng, uint32_t seed, bool stable,
                                 std::string* story) {
  // All choices come from the caller's generator, and nothing drawn here depends on the stable
  // flag, so one seed gives the same steps for both kinds of table. The story gains a step only
  // after that step has succeeded, so when the build fails the story ends at the last step that
  // worked.
  RandomTable t;
  // Makes the next n rows, enters them in the model and advances next_id before anything is
  // written. That is harmless if the write fails, because the whole function then returns the
  // error.
  auto add = [&](int n, uint32_t docs_seed) {
    auto docs = make_docs(t.next_id, n, docs_seed);
    for (const auto& d : docs) t.model[d.id] = d;
    t.next_id += n;
    return docs_batch(docs);
  };
  const char* kinds[] = {"btree", "bitmap", "zonemap", "bloomfilter"};
  const std::string kind = kinds[std::uniform_int_distribution<int>(0, 3)(rng)];
  const int fragments = std::uniform_int_distribution<int>(1, 4)(rng);
  std::vector<arrow::RecordBatch> batches;
  for (int f = 0; f < fragments; ++f) {
    // The docs get their own seeds, offset by the fragment number here, by 100 plus the step for
    // appends and by 200 plus the step for upserts, so the batches of one table differ from each
    // other.
    batches.push_back(add(std::uniform_int_distribution<int>(5, 60)(rng), seed * 31 + f));
  }
  *story += fmt::format("{} fragments, {} ids, {} on id", fragments, t.next_id, kind);
  const std::string uri = table_uri(fmt::format("random_{}_{}", seed, stable));
  // A batch has at most 60 rows, the same as the limit passed here, so each batch stays whole in a
  // fragment. The first creates the table and the rest are appended one at a time.
  TRY_ASSIGN(t.ds, testing::create_table(uri, {batches[0]}, 60, Session::make_default(), stable));
  for (size_t b = 1; b < batches.size(); ++b) {
    TRY_ASSIGN(t.ds, testing::append_table(t.ds, {batches[b]}, 60));
  }
  // The indexes are built after the first fragments and before the random steps, so rows written
  // by later steps are ones they were not built on.
  TRY_ASSIGN(t.ds, testing::create_scalar_index(t.ds, "id", kind, "id_idx"));
  TRY_ASSIGN(t.ds, with_search_indexes(t.ds));
  // Zero steps is a valid draw and leaves the table as built.
  const int steps = std::uniform_int_distribution<int>(0, 4)(rng);
  for (int s = 0; s < steps; ++s) {
    // Of the six draws two are deletes; append, update, upsert and compaction have one each.
    switch (std::uniform_int_distribution<int>(0, 5)(rng)) {
      case 0:
      case 1: {
        // Through the scalar index where it answers the filter.
        const std::string f = filter_text(rng, t.next_id);
        TRY_ASSIGN(auto out, delete_rows(t.ds, f));
        t.ds = out.new_dataset;
        // The model drops the rows by the same text the table was given. A filter that matches no
        // row leaves both as they were.
        std::erase_if(t.model, [&](const auto& e) { return passes(f, e.first); });
        *story += ", delete " + f;
        break;
      }
      case 2: {
        const int n = std::uniform_int_distribution<int>(3, 30)(rng);
        TRY_ASSIGN(t.ds, testing::append_table(t.ds, {add(n, seed * 31 + 100 + s)}, 60));
        *story += fmt::format(", append {}", n);
        break;
      }
      case 3: {
        const std::string f = filter_text(rng, t.next_id);
        if (std::uniform_int_distribution<int>(0, 1)(rng) == 0) {
          // New words, which the full-text index built before never saw.
          TRY_ASSIGN(auto plan, plan_update(*t.ds, f, {{"body", "'w8 w9'"}}));
          TRY_ASSIGN(auto out, update_rows(t.ds, std::move(plan)));
          t.ds = out.new_dataset;
          // Only the body changes, so the vectors in the model stay valid for the nearest
          // searches.
          for (auto& [id, doc] : t.model) {
            if (passes(f, id)) doc.body = "w8 w9";
          }
          *story += ", update body where " + f;
        } else {
          // New values of the indexed column, beyond every id drawn so far.
          TRY_ASSIGN(auto plan, plan_update(*t.ds, f, {{"id", "id + 1000"}}));
          TRY_ASSIGN(auto out, update_rows(t.ds, std::move(plan)));
          t.ds = out.new_dataset;
          // The id is the map's key and cannot be changed in place, so a new map is built and then
          // takes the old one's place.
          std::map<int64_t, Doc> moved;
          for (auto& [id, doc] : t.model) {
            Doc d = doc;
            // Row 12 becomes 1012. next_id can reach at most 4 * 60 + 4 * 30 = 360, so a moved id
            // cannot meet one that a later append or upsert draws.
            if (passes(f, id)) d.id += 1000;
            moved[d.id] = std::move(d);
          }
          t.model = std::move(moved);
          *story += ", update id where " + f;
        }
        break;
      }
      case 4: {
        // An upsert keyed on id: some ids the table holds, some it held, some new.
        std::vector<int64_t> keys;
        for (int i = std::uniform_int_distribution<int>(1, 5)(rng); i > 0; --i) {
          // Drawn from every id handed out so far, so a key may belong to a live row, a deleted
          // one or one whose id was moved. Whether a key updates or inserts is thus decided by the
          // table.
          keys.push_back(std::uniform_int_distribution<int64_t>(0, t.next_id - 1)(rng));
        }
        std::sort(keys.begin(), keys.end());
        // unique() removes only neighbours, hence the sort before it. A key must appear once in
        // the source, since two rows for one key would leave it open which of them the table and
        // the model should keep.
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        auto docs = make_docs(0, static_cast<int>(keys.size()) + 2, seed * 31 + 200 + s);
        for (size_t i = 0; i < docs.size(); ++i) {
          // The docs start with placeholder ids. With three keys there are five docs: the first
          // three take the keys and the last two take new ids, advancing next_id.
          docs[i].id = i < keys.size() ? keys[i] : t.next_id++;
          // Marks the upserted rows with a word make_docs never draws, so a row that was updated
          // differs from its earlier body.
          docs[i].body += " w9";
        }
        TRY_ASSIGN(auto builder, MergeInsertBuilder::try_new(t.ds, {"id"}));
        builder.when_matched(WhenMatched::update_all())
            .when_not_matched(WhenNotMatched::kInsertAll);
        TRY_ASSIGN(auto job, builder.try_build());
        auto batch = docs_batch(docs);
        TRY_ASSIGN(auto out, job.execute(MergeInsertSource::of(batch.schema(), {batch})));
        t.ds = out.new_dataset;
        // Assigning through the map overwrites a row that exists and adds one that does not, which
        // is what the two merge clauses do to the table.
        for (const auto& d : docs) t.model[d.id] = d;
        *story += fmt::format(", upsert [{}]", fmt::join(keys, ","));
        break;
      }
      default: {
        optimize::CompactionSettings settings;
        // The range reaches both below and above the 60 rows a fragment may hold, so compactions
        // with small and with large targets are tried.
        settings.target_rows = std::uniform_int_distribution<uint64_t>(20, 200)(rng);
        // The row moves recorded for the indexes to translate instead of remapping them (a table
        // with stable row ids has no remap to defer, and the compaction refuses it).
        settings.defer_index_remap = std::uniform_int_distribution<int>(0, 2)(rng) == 0 && !stable;
        TRY(optimize::compact_dataset(t.ds, settings));
        *story += settings.defer_index_remap ? ", compact deferring the remap" : ", compact";
        break;
      }
    }
  }
  return t;
}

// Builds one table and runs twelve searches on it. Every problem goes into outcome with the story
// in front, so a failure names the seed and the steps that led to it. The generator continues from
// the table into the searches, so a seed replays both.
void random_searches(uint32_t seed, bool stable, Outcome& outcome) {
  std::mt19937 rng(seed);
  std::string story = fmt::format("seed {}, stable row ids {}: ", seed, stable);
  auto made = random_table(rng, seed, stable, &story);
  if (!made) {
    outcome.failures.push_back(story + ": building the table failed: " + made.error().to_string());
    return;
  }
  auto ds = made->ds;
  const int64_t next_id = made->next_id;
  auto live = live_rows(ds);
  if (!live) {
    outcome.failures.push_back(story + ": the full scan failed: " + live.error().to_string());
    return;
  }
  // The deletes and updates, some through the index, left the rows they should have.
  std::vector<std::string> held, want_held;
  for (const auto& [id, doc] : live->doc) held.push_back(fmt::format("{}:{}", id, doc.body));
  for (const auto& [id, doc] : made->model) want_held.push_back(fmt::format("{}:{}", id, doc.body));
  // This comparison comes before the searches because their expected answers are taken from the
  // live rows. If the table itself differed from the model, those answers would be built on the
  // wrong rows. Both maps iterate by ascending id, so the lists line up.
  if (held != want_held) {
    outcome.failures.push_back(fmt::format("{}: the table holds [{}], want [{}]", story,
                                           fmt::join(held, ","), fmt::join(want_held, ",")));
    return;
  }
  // The deletes may have removed every row, which is a correct outcome. There is then no row to
  // probe with, and ids.size() - 1 below would wrap around.
  if (live->doc.empty()) return;
  std::vector<int64_t> ids;
  for (const auto& [id, doc] : live->doc) ids.push_back(id);
  for (int q = 0; q < 12; ++q) {
    const int kind = std::uniform_int_distribution<int>(0, 4)(rng);
    const bool with_filter = std::uniform_int_distribution<int>(0, 3)(rng) != 0;
    const bool prefilter = std::uniform_int_distribution<int>(0, 1)(rng) != 0;
    const bool use_scalar_index = std::uniform_int_distribution<int>(0, 3)(rng) != 0;
    const size_t k = std::uniform_int_distribution<size_t>(1, 12)(rng);
    const std::string filter = with_filter ? filter_text(rng, next_id) : std::string();
    // The probe is a live row, so its words and phrase occur in the table and its vector is at
    // distance zero from itself. A search without a filter therefore has at least one hit.
    const Doc& probe =
        live->doc.at(ids[std::uniform_int_distribution<size_t>(0, ids.size() - 1)(rng)]);
    const auto words = words_of(probe.body);
    const std::string word = words[std::uniform_int_distribution<size_t>(0, words.size() - 1)(rng)];
    // The first two words of the probe, or its only word when it has just one.
    std::vector<std::string> phrase(words.begin(),
                                    words.begin() + std::min<size_t>(2, words.size()));
    ScanRequest req;
    req.use_scalar_index = use_scalar_index;
    req.prefilter = prefilter;
    if (with_filter) req.filter = filter;
    // Tells which rows the search alone would find, leaving the filter aside. The lambdas assigned
    // below refer to word and phrase of this iteration, so hit must not outlive it.
    std::function<bool(const Doc&)> hit;
    const char* names[] = {"nearest, indexed", "nearest, flat", "match", "phrase",
                           "nearest chosen by a match"};
    // True when the answer is an ordered list of at most k rows, false when it is a set of
    // matches.
    bool ranked = false;
    switch (kind) {
      case 0:
      case 1:
        req.nearest = vector_query(*ds, probe.vec, k, kind == 0);
        hit = [](const Doc&) { return true; };
        ranked = true;
        break;
      case 2:
        req.full_text_query = text_query(FtsQuery(MatchQuery::from_text(word, "body")));
        hit = [&](const Doc& d) { return holds_any(d, {word}); };
        break;
      case 3: {
        std::string text = phrase[0] + (phrase.size() > 1 ? " " + phrase[1] : "");
        req.full_text_query = text_query(FtsQuery(PhraseQuery{"body", text, 0}));
        hit = [&](const Doc& d) { return holds_phrase(d, phrase); };
        break;
      }
      default:
        req.nearest = vector_query(*ds, probe.vec, k, true);
        req.query_filter = text_query(FtsQuery(MatchQuery::from_text(word, "body")));
        req.prefilter = true;  // a full-text query filter chooses the rows searched
        hit = [&](const Doc& d) { return holds_any(d, {word}); };
        ranked = true;
        break;
    }
    // Reads prefilter from the request rather than from the draw, because the switch may have
    // turned it on.
    const std::string what = fmt::format("{}; {} k {}{}{}{}", story, names[kind], k,
                                         with_filter ? ", filter " + filter : std::string(),
                                         req.prefilter ? ", prefilter" : ", post-filter",
                                         use_scalar_index ? "" : ", scalar index unused");
    ++outcome.searches;
    // Queries 0, 4 and 8 also check a count when they have a filter. It does not count as a
    // search, but a mismatch counts as a failure.
    if (with_filter && q % 4 == 0) {
      // A count of the rows the filter passes, the scalar index used where it answers.
      auto counted = count_rows(ds, filter);
      const auto want = std::count_if(live->doc.begin(), live->doc.end(),
                                      [&](const auto& e) { return passes(filter, e.first); });
      if (!counted || *counted != static_cast<uint64_t>(want)) {
        outcome.failures.push_back(
            fmt::format("{}; count of {}: got {}, want {}", story, filter,
                        counted ? std::to_string(*counted) : counted.error().to_string(), want));
      }
    }
    auto got = hits(ds, req);
    if (!got) {
      outcome.failures.push_back(what + ": failed: " + got.error().to_string());
      continue;
    }
    std::vector<int64_t> found, want;
    bool ids_right = true;
    for (const auto& [id, row] : *got) {
      found.push_back(id);
      auto at = live->row_id.find(id);
      // Also false for a row the full scan did not see. find() is used so that such a row is
      // reported along with the rest and does not end the run with an exception.
      ids_right &= at != live->row_id.end() && at->second == row;
    }
    for (const auto& [id, doc] : live->doc) {
      // Under a post-filter the filter is left out at this point and applied further down, because
      // the search then chooses its rows before the filter does.
      if (hit(doc) && (!with_filter || !req.prefilter || passes(filter, id))) want.push_back(id);
    }
    if (ranked) {
      // The cut to k comes before the post-filter. With k = 3, nearest rows 7, 9 and 4 and the
      // filter id < 8, a post-filter answer is 7 and 4, while a prefilter answer would be the
      // three nearest among the rows below 8.
      want = nearest_of(want, *live, probe.vec, k);
      if (with_filter && !req.prefilter) {
        std::erase_if(want, [&](int64_t id) { return !passes(filter, id); });
      }
    } else {
      // Match and phrase hits are compared as sets. They have no limit, so filtering before or
      // after the search gives the same rows.
      std::sort(found.begin(), found.end());
      if (with_filter && !req.prefilter) {
        std::erase_if(want, [&](int64_t id) { return !passes(filter, id); });
      }
    }
    // For ranked searches this compares order as well as membership. Row ids are tracked apart
    // from the ids so that the message can say which of the two differed.
    if (!ids_right || found != want) {
      outcome.failures.push_back(fmt::format("{}: got [{}], want [{}]{}", what,
                                             fmt::join(found, ","), fmt::join(want, ","),
                                             ids_right ? "" : ", with wrong row ids"));
    }
  }
}

// The fallback is used only when the variable is not set. The text is read as a decimal number,
// and text that does not begin with one reads as 0.
uint32_t env_or(const char* name, uint32_t fallback) {
  const char* v = std::getenv(name);
  return v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : fallback;
}

// Seeds [STABLE_ROW_ID_SEARCH_START, + STABLE_ROW_ID_SEARCH_SEEDS), 24 from 0 unless set.
TEST(StableRowIdSearch, RandomSearchesAgreeWithBruteForce) {
  const uint32_t start = env_or("STABLE_ROW_ID_SEARCH_START", 0);
  const uint32_t seeds = env_or("STABLE_ROW_ID_SEARCH_SEEDS", 24);
  Outcome outcome;
  // The end is exclusive: a start of 100 with 3 seeds runs 100, 101 and 102. A single failing seed
  // can be replayed by starting at it with a count of 1.
  for (uint32_t seed = start; seed < start + seeds; ++seed) {
    // Both kinds of table run on the same seed and so get the same steps, which makes a failure in
    // just one of them point at how row ids are handled.
    for (bool stable : {false, true}) random_searches(seed, stable, outcome);
  }
  std::cout << fmt::format("{} searches over {} seeds, {} wrong\n", outcome.searches, seeds,
                           outcome.failures.size());
  // At most 20 failures are shown in full to keep the output readable. The line printed above
  // gives the total, and the last check fails the test for any number of them.
  for (size_t i = 0; i < std::min<size_t>(outcome.failures.size(), 20); ++i) {
    ADD_FAILURE() << outcome.failures[i];
  }
  EXPECT_TRUE(outcome.failures.empty());
}

}  // namespace
}  // namespace torvo::scan
