// The full-text index end to end: builds on one and many partitions, searches against SQLite
// FTS5 and a brute-force BM25, fuzzy expansion and phrases against brute force, update and
// remap against fresh builds, and the failures that must leave no index behind.
#include "torvo/index/inverted/index.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>
#include <random>
#include <set>
#include <thread>

#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/test_util.h"
#include "platform/jsonb/jsonb.h"
#include "platform/query/exec/stream.h"
#include "torvo/core/cpu_pool.h"
#include "torvo/index/inverted/builder.h"
#include "torvo/index/inverted/index_test_util.h"
#include "torvo/index/inverted/tokens_contains.h"

namespace torvo::index {
namespace {

// One way to partition a build, paired with a label for failure messages. The tests that loop over
// the layouts compare them with the same expectations, so the label is what tells which layout
// broke.
struct Layout {
  const char* name;
  // In the initialisers below the first value is the worker count and the second the memory limit
  // in bytes; std::nullopt sets no limit here.
  BuildOptions options;
};
// Shared by the tests whose answers must not depend on partitioning. 4096 bytes is small enough
// that a corpus of a thousand or so documents is flushed many times, while the two layouts without
// a limit leave the flushing to the defaults. A new entry is picked up by each test that loops
// over this array.
const Layout kLayouts[] = {
    {"one partition", {1, std::nullopt}},
    {"two workers", {2, std::nullopt}},
    {"many partitions", {4, 4096}},
};

// The expected scores come from brute_force over the whole corpus, so a partition that scored its
// documents from its own document count, average length or term frequencies would disagree with
// them. The operator and phrase variants run for each layout, which also covers the merging of
// hits from several partitions.
TEST(InvertedIndex, SearchesEqualBruteForceOnEveryLayout) {
  const auto corpus = make_corpus(1500, 7);
  for (const auto& layout : kLayouts) {
    auto index = build(corpus, plain_params(), layout.options);
    // Guards the point of the limited layout: if the 4096-byte limit stopped splitting the build,
    // the comparisons below would still pass on one partition and say nothing about merging.
    if (layout.options.memory_bytes) {
      EXPECT_GT(index->partitions().size(), 3u) << layout.name;
    }
    for (const auto& q : kQueries) {
      for (Operator op : {Operator::kOr, Operator::kAnd}) {
        // Default parameters set no limit, so the hits must be the complete matching set and can
        // be compared with the brute force row for row. The third argument of brute_force is true
        // when one matching word is enough and false when a document needs the whole query.
        FtsSearchParams params;
        auto hits = index->bm25_search(join(q, " "), params, op);
        ASSERT_TRUE(hits.has_value()) << text_of(hits.error());
        expect_scores(as_map(*hits), brute_force(corpus, q, op == Operator::kOr),
                      std::string(layout.name) + " " + join(q, " ") +
                          (op == Operator::kOr ? " or" : " and"));
        // as_map drops the order of the hits, so the best-first order is checked separately here.
        // Equal neighbours pass, since ties are allowed, and with no hit or a single one the loop
        // has nothing to compare.
        for (size_t i = 1; i < hits->scores.size(); ++i) {
          EXPECT_GE(hits->scores[i - 1], hits->scores[i]);
        }
      }
      // Slop 0 asks for the exact phrase, 1 and 3 allow that many extra positions between
      // neighbouring terms. Phrases run with the And operator because a document lacking one of
      // the words cannot hold the phrase. They also need an index with positions, which
      // plain_params() builds unless it is passed false.
      for (uint32_t slop : {0u, 1u, 3u}) {
        // A phrase of one word has no distance between terms, so slop could not change its answer.
        if (q.size() < 2) continue;
        FtsSearchParams params;
        params.phrase_slop = slop;
        auto hits = index->bm25_search(join(q, " "), params, Operator::kAnd);
        ASSERT_TRUE(hits.has_value()) << text_of(hits.error());
        expect_scores(as_map(*hits), brute_force(corpus, q, false, slop),
                      std::string(layout.name) + " phrase " + join(q, " ") + " slop " +
                          std::to_string(slop));
      }
    }
  }
}

// A limited search finds the best documents whatever its weak-AND factor within the range that
// never prunes a better one (0 to 1), and a NaN factor is taken as one that prunes nothing.
TEST(InvertedIndex, ALimitedSearchFindsTheBestWithAnyFactorUpToOneOrNaN) {
  // The limit of 3 is applied on a single partition, so the threshold that lets the search skip
  // documents comes from one heap and no merge can hide a wrongly skipped document.
  const auto corpus = make_corpus(600, 11);
  auto index = build(corpus, plain_params(), {1, std::nullopt});
  for (const auto& q : kQueries) {
    const auto all = brute_force(corpus, q, true);
    // With three matches or fewer the limit cuts nothing and pruning has nothing to get wrong. It
    // also ensures that best has at least four entries, so best[i] below is in range.
    if (all.size() <= 3) continue;
    std::vector<float> best;
    for (const auto& [row, score] : all) best.push_back(score);
    // Descending order makes best[i] the score expected of the i-th hit.
    std::sort(best.begin(), best.end(), std::greater<>());
    for (float factor : {1.0f, 0.5f, 0.0f, std::numeric_limits<float>::quiet_NaN()}) {
      FtsSearchParams params;
      params.limit = 3;
      params.wand_factor = factor;
      auto hits = index->bm25_search(join(q, " "), params, Operator::kOr);
      ASSERT_TRUE(hits.has_value()) << text_of(hits.error());
      ASSERT_EQ(hits->scores.size(), 3u) << factor;
      // Two checks per hit. The first compares scores by rank, so either of two tied rows is
      // accepted. The second looks up the returned row's own brute-force score, so a right score
      // attached to the wrong row fails, and all.at throws for a row that does not match the
      // query. The tolerance is relative: for a best score of 5 it is 0.0005.
      for (size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(hits->scores[i], best[i], 1e-4 * best[i]) << join(q, " ") << " " << factor;
        EXPECT_NEAR(hits->scores[i], all.at(hits->row_ids[i]), 1e-4 * best[i]);
      }
    }
  }
}

// The three ways a search reaches its documents: the posting lists alone, or an allow list of
// every row, walked row by row or followed through the lists.
enum class Path { kPostings, kAllowedWalk, kAllowedPostings };
// Returns the mask to search with and, for the two allow-list paths, also writes
// flat_search_percent into params: 100 selects the walk over the allowed rows, 0 the posting
// lists. For kPostings it returns null, meaning no filter, and leaves params unchanged.
std::shared_ptr<const RowAddrMask> route(Path path, std::shared_ptr<const RowAddrMask> all_rows,
                                         FtsSearchParams& params) {
  if (path == Path::kPostings) return nullptr;
  params.flat_search_percent = path == Path::kAllowedWalk ? 100 : 0;
  return all_rows;
}

// A factor above 1 passes over the documents whose scores do not beat the threshold it raises,
// where an And search only skips windows of blocks. Rows 0 and 1 score alike, row 2 a little
// more (within a factor 1.2 of them), row 3 most. With limit 2, rows 0 and 1 fill the heap;
// under 1.2 an Or search passes over row 2 and keeps 3 and one of the tied rows, the smaller;
// every other search keeps 3 and 2. With limit 3 the tie decides which of 0 and 1 stays.
TEST(InvertedIndex, AWeakAndFactorPrunesByItsThreshold) {
  // The texts fix the score order through term frequency and length. Rows 0 and 1 hold one "a" in
  // 4 tokens and tie; row 2 holds one "a" in 3 tokens, and BM25 favours the shorter text; row 3
  // holds four. The average length is (4 + 4 + 3 + 4) / 4 = 3.75, so changing one text moves the
  // scores of the others too.
  const Corpus corpus{{"a x x x", "a y y y", "a z z", "a a a a"}, {0, 1, 2, 3}};
  auto index = build(corpus, plain_params(), {1, std::nullopt});
  // The allow list names each row of the corpus, so the mask removes nothing and a difference
  // between the paths can only come from the way the documents are reached.
  RowAddrTreeMap every;
  for (uint64_t row : corpus.rows) every.insert(row);
  auto all_rows = std::make_shared<const RowAddrMask>(RowAddrMask::allow_list(every));
  struct Case {
    const char* what;
    Operator op;
    Path path;
    float factor;
    uint64_t limit;
    // Row ids best first. They are compared as a vector, so both the choice of the surviving tied
    // row and the order of the hits count.
    std::vector<uint64_t> want;
  };
  // The first three cases take the same query down the three paths and want the same prune. The
  // "and 1.2" case repeats the factor with an operator that must not drop row 2, and the cases
  // with factor 1 show what an exact search keeps.
  const Case cases[] = {
      {"or 1.2", Operator::kOr, Path::kPostings, 1.2f, 2, {3, 0}},
      {"or 1.2 walking the allowed rows", Operator::kOr, Path::kAllowedWalk, 1.2f, 2, {3, 0}},
      {"or 1.2 over an allow list", Operator::kOr, Path::kAllowedPostings, 1.2f, 2, {3, 0}},
      {"and 1.2", Operator::kAnd, Path::kPostings, 1.2f, 2, {3, 2}},
      {"or 1", Operator::kOr, Path::kPostings, 1.0f, 2, {3, 2}},
      {"or 1 limit 3", Operator::kOr, Path::kPostings, 1.0f, 3, {3, 2, 0}},
      {"or 1 limit 3 walking the allowed rows", Operator::kOr, Path::kAllowedWalk, 1.0f, 3,
       {3, 2, 0}},
      {"and 1 limit 3", Operator::kAnd, Path::kPostings, 1.0f, 3, {3, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FtsSearchParams params;
    params.limit = c.limit;
    params.wand_factor = c.factor;
    auto hits = index->bm25_search("a", params, c.op, route(c.path, all_rows, params));
    ASSERT_TRUE(hits.has_value()) << text_of(hits.error());
    EXPECT_EQ(hits->row_ids, c.want);
  }
}

// The statistics hold the documents and tokens summed over the partitions and the parameters,
// in this key order, and nothing else.
TEST(InvertedIndex, StatisticsSumThePartitions) {
  // The token count is summed from the loaded partitions because each has a dictionary of its own:
  // a word found in three partitions counts three times. The expected number therefore differs
  // between layouts, while the number of documents does not.
  const auto corpus = make_corpus(600, 3);
  for (const auto& layout : kLayouts) {
    auto index = build(corpus, plain_params(), layout.options);
    uint64_t tokens = 0;
    for (const auto& p : index->partitions()) tokens += p->part.tokens.size();
    auto text = index->statistics();
    ASSERT_TRUE(text.has_value()) << text_of(text.error());
    // ordered_json keeps the keys in the order of the text. The default nlohmann::json sorts them
    // by name, and as these three names are already in alphabetical order, a wrong order in the
    // text would go unnoticed there.
    const auto json = nlohmann::ordered_json::parse(*text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"num_docs", "num_tokens", "params"})) << *text;
    EXPECT_EQ(json["num_docs"], corpus.texts.size()) << layout.name;
    EXPECT_EQ(json["num_tokens"], tokens) << layout.name;
  }
}

// FTS5 over the same documents: the same matching sets for Or, And and phrases, and the same
// single-term rankings.
TEST(InvertedIndex, MatchesSqliteFts5) {
  // SQLite is the second, independent reference. One in-memory database is filled once and queried
  // for each layout, as its answers depend on the corpus alone.
  const auto corpus = make_corpus(1200, 11);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // The unicode61 tokenizer strips diacritics by default. Setting remove_diacritics to 0 keeps an
  // accented word apart from its plain spelling, so both engines match on the same words.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE VIRTUAL TABLE t USING fts5(body, tokenize=\"unicode61 "
                         "remove_diacritics 0\")",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The rowid is bound explicitly to the corpus row, so FTS5 results can be compared with row_ids
  // without a translation table.
  sqlite3_stmt* ins = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO t(rowid, body) VALUES (?, ?)", -1, &ins, nullptr),
            SQLITE_OK);
  for (size_t i = 0; i < corpus.texts.size(); ++i) {
    sqlite3_bind_int64(ins, 1, int64_t(corpus.rows[i]));
    // SQLITE_TRANSIENT makes SQLite take its own copy of the text during the call, so the binding
    // does not depend on how long the string lives.
    sqlite3_bind_text(ins, 2, corpus.texts[i].c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(ins), SQLITE_DONE);
    // A stepped statement must be reset before values are bound to it again; without this the bind
    // calls of the next round would be refused.
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  // Runs one MATCH expression and returns the row ids with their bm25 values, best first. FTS5
  // gives better matches smaller, more negative values, the reverse of this index. EXPECT is used
  // rather than ASSERT because ASSERT returns void from the enclosing function, and this lambda
  // returns a value.
  auto fts = [&](const std::string& match) {
    std::vector<std::pair<uint64_t, double>> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT rowid, bm25(t) FROM t WHERE t MATCH ? ORDER BY rank",
                                 -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) {
      out.emplace_back(uint64_t(sqlite3_column_int64(st, 0)), sqlite3_column_double(st, 1));
    }
    sqlite3_finalize(st);
    return out;
  };
  // Reduces a result to its set of row ids, because for Or, And and phrases the matching documents
  // are compared and not the scores.
  auto rows = [](const auto& list) {
    std::set<uint64_t> s;
    for (const auto& e : list) s.insert(e.first);
    return s;
  };
  for (const auto& layout : kLayouts) {
    auto index = build(corpus, plain_params(), layout.options);
    for (const auto& q : kQueries) {
      // The same query in two notations: the FTS5 expression, and the operator with its slop for
      // the index. Without a slop it is a plain word query.
      struct Case {
        std::string fts;
        Operator op;
        std::optional<uint32_t> slop;
      };
      std::vector<Case> cases = {{join(q, " OR "), Operator::kOr, std::nullopt},
                                 {join(q, " AND "), Operator::kAnd, std::nullopt}};
      // Double quotes make a phrase in FTS5, whose words must be adjacent and in order, which
      // corresponds to slop 0. A one-word query gets no phrase case.
      if (q.size() > 1) cases.push_back({"\"" + join(q, " ") + "\"", Operator::kAnd, 0u});
      for (const auto& c : cases) {
        FtsSearchParams params;
        params.phrase_slop = c.slop;
        auto hits = index->bm25_search(join(q, " "), params, c.op);
        ASSERT_TRUE(hits.has_value());
        std::set<uint64_t> ours(hits->row_ids.begin(), hits->row_ids.end());
        EXPECT_EQ(ours, rows(fts(c.fts))) << layout.name << ": " << c.fts;
      }
      if (q.size() == 1) {
        // One term: the same order, equal scores grouped.
        FtsSearchParams params;
        auto hits = index->bm25_search(q[0], params, Operator::kOr);
        // Keyed by row so that the values can be read in the order of this index's hits. The size
        // check below comes before the walk, which looks up the value of each returned row.
        std::map<uint64_t, double> theirs;
        for (const auto& [r, s] : fts(q[0])) theirs[r] = s;
        ASSERT_EQ(hits->row_ids.size(), theirs.size());
        for (size_t i = 1; i < hits->row_ids.size(); ++i) {
          const float a = hits->scores[i - 1], b = hits->scores[i];
          const double ta = theirs[hits->row_ids[i - 1]], tb = theirs[hits->row_ids[i]];
          // Walks neighbouring hits and asks FTS5 for the same relation. If the first score is
          // larger by more than one part in 100000, its FTS5 value must be the smaller one: scores
          // 2.0 and 1.0 agree with values such as -2 and -1. Otherwise the two count as tied, and
          // the FTS5 values must be equal within the same relative margin, so rows inside a tie
          // may come in either order.
          if (a > b * (1 + 1e-5f)) {
            EXPECT_LT(ta, tb + std::abs(tb) * 1e-9) << layout.name << " " << q[0] << " at " << i;
          } else {
            EXPECT_NEAR(ta, tb, std::abs(tb) * 1e-5) << layout.name << " " << q[0] << " at " << i;
          }
        }
      }
    }
  }
  // sqlite3_close refuses to close a connection that still has unfinalized statements, so the
  // insert statement and each query statement were finalized before this point.
  sqlite3_close(db);
}

// One partition, a limit and factor 1: the exhaustive top k. Allow lists walked directly or
// through the posting lists give the same documents.
TEST(InvertedIndex, TopKIsExactAndAllowListWalkEqualsPostingWalk) {
  // plain_params(false) builds the index without positions; nothing below asks for a phrase.
  const auto corpus = make_corpus(3000, 3);
  auto index = build(corpus, plain_params(false), {1, std::nullopt});
  ASSERT_EQ(index->partitions().size(), 1u);
  for (const auto& q : kQueries) {
    for (Operator op : {Operator::kOr, Operator::kAnd}) {
      auto all = brute_force(corpus, q, op == Operator::kOr);
      std::vector<float> want;
      for (const auto& [_, s] : all) want.push_back(s);
      // Sorting through reverse iterators gives descending order, so want[i] is the exact score of
      // rank i.
      std::sort(want.rbegin(), want.rend());
      for (uint64_t k : {1u, 10u, 100u}) {
        FtsSearchParams params;
        params.limit = k;
        auto hits = index->bm25_search(join(q, " "), params, op);
        ASSERT_TRUE(hits.has_value());
        // A limit above the number of matches returns the matches there are: with k = 100 and 40
        // matching documents, 40 hits are expected.
        ASSERT_EQ(hits->scores.size(), std::min<size_t>(k, want.size())) << join(q, " ");
        for (size_t i = 0; i < hits->scores.size(); ++i) {
          EXPECT_NEAR(hits->scores[i], want[i], want[i] * 1e-5f) << join(q, " ") << " k=" << k;
          // The rank check above would accept a right score on a wrong row. This one takes the
          // brute-force score of the row that came back, and throws if that row does not match at
          // all.
          EXPECT_NEAR(all.at(hits->row_ids[i]), hits->scores[i], want[i] * 1e-5f);
        }
      }
    }
  }
  RowAddrTreeMap allowed;
  // Takes each 40th row, so 75 of the 3000 are allowed and a search that ignored the mask would
  // return rows outside the list.
  for (size_t i = 0; i < corpus.rows.size(); i += 40) allowed.insert(corpus.rows[i]);
  auto mask = std::make_shared<const RowAddrMask>(RowAddrMask::allow_list(allowed));
  for (const auto& q : kQueries) {
    for (std::optional<uint64_t> limit : {std::optional<uint64_t>(), std::optional<uint64_t>(5)}) {
      FtsSearchParams walk, postings;
      // Both searches share the limit and differ in flat_search_percent alone: 100 walks the
      // allowed rows, 0 follows the posting lists and filters by the mask.
      walk.limit = postings.limit = limit;
      walk.flat_search_percent = 100;
      postings.flat_search_percent = 0;
      auto a = index->bm25_search(join(q, " "), walk, Operator::kOr, mask);
      auto b = index->bm25_search(join(q, " "), postings, Operator::kOr, mask);
      ASSERT_TRUE(a.has_value() && b.has_value());
      // The scores must be exactly equal, not just close: a document has to get the same score
      // whichever way the search reaches it.
      EXPECT_EQ(a->scores, b->scores) << join(q, " ");
      for (uint64_t row : a->row_ids) EXPECT_TRUE(allowed.contains(row));
      // Without a limit the answer can be checked in full. The reference scores the whole corpus
      // first and drops the disallowed rows afterwards, which fixes a rule: a mask hides documents
      // but leaves the document count, average length and term weights as they are.
      if (!limit) {
        auto want = brute_force(corpus, q, true);
        std::erase_if(want, [&](const auto& e) { return !allowed.contains(e.first); });
        expect_scores(as_map(*a), want, "allowed " + join(q, " "));
      }
    }
  }
  // A block list keeps its rows out.
  auto blocked = std::make_shared<const RowAddrMask>(RowAddrMask::block_list(allowed));
  // The block list holds the same 75 rows, so these are the rows that must be absent here.
  auto hits = index->bm25_search("w0 w1", FtsSearchParams{}, Operator::kOr, blocked);
  ASSERT_TRUE(hits.has_value());
  for (uint64_t row : hits->row_ids) EXPECT_FALSE(allowed.contains(row));
}

// Covers expansion in three steps: fixed cases on a small dictionary, a comparison with an
// edit-distance pass over the same words, and a fuzzy search through a built index.
TEST(InvertedIndex, FuzzyExpansionEqualsBruteForce) {
  // Builds the dictionary and takes it through its stored FST batch and back, so that the
  // expansion runs on a token set read from its serialized form and not on the one words were
  // added to.
  auto tokens_of = [](std::vector<std::string> words) {
    TokenSet set;
    for (const auto& w : words) EXPECT_TRUE(set.add(w).has_value());
    auto batch = std::move(set).to_batch(TokenSetFormat::kFst);
    return *TokenSet::from_batch(*batch, TokenSetFormat::kFst);
  };
  // The words are given out of order on purpose of the cases below, whose results are sorted:
  // "cart" comes before "cat", and "cat" before "cats".
  auto dict = tokens_of({"bat", "cart", "cat", "cut", "dog", "cats", "añob", "año"});
  struct Case {
    std::vector<std::string> query;
    uint32_t fuzziness, prefix;
    uint64_t max;
    std::vector<std::string> want;
  };
  // The maximum keeps the first words in sorted order, not the nearest: for "cat" with maximum 2
  // the exact word itself is cut. It applies to each query word by itself, so "cat" and "dog" with
  // maximum 1 give one word each, and a maximum of 0 behaves like 1. A prefix of 1 drops "bat"; a
  // prefix of 5 is longer than "cat", so the whole word must be the beginning, which leaves "cat"
  // and "cats".
  const std::vector<Case> cases = {
      {{"cat"}, 1, 0, 50, {"bat", "cart", "cat", "cats", "cut"}},
      {{"cat"}, 1, 0, 2, {"bat", "cart"}},
      {{"cat"}, 1, 1, 50, {"cart", "cat", "cats", "cut"}},
      {{"cat"}, 1, 5, 50, {"cat", "cats"}},
      {{"cat", "dog"}, 1, 0, 1, {"bat", "dog"}},
      {{"cat", "dog"}, 1, 0, 0, {"bat", "dog"}},
      {{"zzzz"}, 1, 0, 50, {}},
      {{"añob"}, 1, 3, 50, {"año", "añob"}},
  };
  for (const auto& c : cases) {
    // The call takes the maximum before the prefix length, the reverse of the order in Case. Both
    // are integers, so swapping them would still compile.
    auto got = expand_fuzzy_tokens(dict, c.query, c.fuzziness, c.max, c.prefix, false);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want) << c.query[0] << " prefix " << c.prefix << " max " << c.max;
  }
  // Against a brute-force pass over the sorted dictionary.
  std::vector<std::string> all = {"bat", "cart", "cat", "cut", "dog", "cats", "añob", "año"};
  std::sort(all.begin(), all.end());
  // For "ca", distance 1 finds "cat", and distance 2 adds "bat", "cart", "cats" and "cut"; "xyz"
  // is too far from each word at both distances and covers the empty result. The maximum of 50
  // exceeds the eight words, so it cuts nothing here.
  for (const std::string q : {"ca", "dot", "año", "xyz", "cartt"}) {
    for (uint32_t f : {1u, 2u}) {
      std::vector<std::string> want;
      for (const auto& w : all) {
        if (levenshtein(q, w) <= f) want.push_back(w);
      }
      EXPECT_EQ(*expand_fuzzy_tokens(dict, {q}, f, 50, 0, false), want) << q << " " << f;
    }
  }
  // Distance counts characters, not bytes: "ñ" takes two bytes in UTF-8, yet replacing it with "n"
  // is one edit. Swapping two neighbouring letters, as in the next check, costs two edits because
  // there is no transposition step.
  EXPECT_EQ(levenshtein("año", "ano"), 1u);
  EXPECT_EQ(levenshtein("ab", "ba"), 2u);
  // Fuzzy search through the index: every expansion is scored under its own text.
  const auto corpus = make_corpus(500, 5);
  auto index = build(corpus, plain_params(), {2, 8192});
  FtsSearchParams params;
  params.fuzziness = 1;
  auto hits = index->bm25_search("w3", params, Operator::kOr);
  ASSERT_TRUE(hits.has_value());
  std::vector<std::string> near;
  // Lists the words within one edit of "w3" by hand: w0 to w9 by a substitution or as the word
  // itself, w30 to w39 by a letter added at the end, and w13 and w23 by one added in the middle.
  // That makes 10 + 10 + 2 = 22, the number checked below.
  for (int w = 0; w < 40; ++w) {
    const std::string word = "w" + std::to_string(w);
    if (levenshtein("w3", word) <= 1) near.push_back(word);
  }
  EXPECT_EQ(near.size(), 22u);
  // The reference treats the expansions as an Or query of 22 separate words, so each must carry
  // its own document frequency and a document with several of them adds up their scores.
  expect_scores(as_map(*hits), brute_force(corpus, near, true), "fuzzy w3");
}

// Calls the matcher directly on hand-made positions, without an index, so a failure here points at
// the matching rule and not at stored positions.
TEST(InvertedIndex, PhraseMatchingCases) {
  struct Case {
    // One ascending list per query term: the places where the document holds that term.
    std::vector<std::vector<uint32_t>> positions;
    // The place of each term in the query. Gaps matter: {0, 2} asks for two terms with one
    // position between them.
    std::vector<uint32_t> query;
    uint32_t slop;
    bool want;
  };
  // A pair matches when its distance in the document is its distance in the query plus 0 up to
  // slop. Positions 3 and 5 for query places 0 and 1 are one too far apart, so they fail with slop
  // 0 and pass with 1, while 3 and 6 need 2. Slop does not permit a reversed order, as 5 before 3
  // shows. In the third case a lone term at position 1 stands at query place 2, so the phrase
  // would begin at 1 - 2 = -1, before the document.
  const std::vector<Case> cases = {
      {{{3}, {4}}, {0, 1}, 0, true},
      {{{3}, {5}}, {0, 1}, 0, false},
      {{{1}}, {2}, 0, false},
      {{{1, 7}, {5, 8}}, {0, 1}, 0, true},
      {{{3}, {5}}, {0, 1}, 1, true},
      {{{3}, {6}}, {0, 1}, 1, false},
      {{{5}, {3}}, {0, 1}, 1, false},
      {{{9}}, {0}, 2, true},
      {{{0, 10}, {2, 12}}, {0, 2}, 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(phrase_matches(c.positions, c.query, c.slop), c.want)
        << c.positions[0].size() << " slop " << c.slop;
  }
}

// A sloppy phrase matches when some placement of its terms keeps each term after the previous one
// at its query distance plus at most the slop: the same answer as trying every placement, and
// found without trying them one by one (a term repeated in the query over a document that repeats
// it has exponentially many).
TEST(InvertedIndex, SloppyPhrasesAnswerAsEveryPlacementWithoutTryingEach) {
  // The reference answer, found by exhaustive search: it tries each position of the first term and
  // extends it term by term. It is exponential in the worst case, which is acceptable for the few
  // short lists of the trials and is why the large case further down does not call it.
  const auto placed = [](const std::vector<std::vector<uint32_t>>& ps,
                         const std::vector<uint32_t>& q, uint32_t slop) {
    // A std::function, because the lambda has to call itself. Reaching the end of the list means
    // that each term was placed.
    std::function<bool(size_t, int64_t)> from = [&](size_t k, int64_t prev) {
      if (k == ps.size()) return true;
      for (uint32_t p : ps[k]) {
        // How much wider the gap is in the document than in the query. With the previous term at
        // 3, this one at 5 and query places 0 and 1, it is 5 - 3 - 1 = 1. The arithmetic is signed
        // 64-bit, so a position before the previous one gives a negative number that fails the
        // test instead of wrapping to a large one.
        const int64_t extra = int64_t(p) - prev - (int64_t(q[k]) - int64_t(q[k - 1]));
        if (extra >= 0 && extra <= int64_t(slop) && from(k + 1, p)) return true;
      }
      return false;
    };
    // The first term has no predecessor, so it may stand anywhere.
    for (uint32_t p : ps[0]) {
      if (from(1, p)) return true;
    }
    return false;
  };
  // A fixed seed, so a failing trial number can be reproduced.
  std::mt19937 rng(5);
  int matched = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    const size_t terms = 2 + rng() % 3;
    std::vector<std::vector<uint32_t>> ps(terms);
    std::vector<uint32_t> q(terms);
    for (size_t k = 0; k < terms; ++k) {
      // Query places rise strictly, with a gap now and then as a removed word would leave. Place k
      // becomes k + 1 one time in four, and the next line lifts it above its predecessor: if term
      // 1 landed on 2, term 2 becomes max(2, 3) = 3.
      q[k] = uint32_t(k + (k > 0 && rng() % 4 == 0 ? 1 : 0));
      if (k > 0) q[k] = std::max(q[k], q[k - 1] + 1);
      // The set sorts the positions and removes duplicates, giving the ascending lists the matcher
      // is handed. Drawing zero positions is possible and covers a term that the document lacks,
      // for which no placement exists.
      std::set<uint32_t> at;
      for (size_t n = rng() % 6; n > 0; --n) at.insert(rng() % 16);
      ps[k].assign(at.begin(), at.end());
    }
    const uint32_t slop = 1 + rng() % 4;
    const bool want = placed(ps, q, slop);
    // Counted so that the check after the loop can show that the trials held a fair number of real
    // matches. Two functions that both answered false throughout would otherwise agree.
    matched += want;
    ASSERT_EQ(phrase_matches(ps, q, slop), want) << "trial " << trial;
  }
  EXPECT_GT(matched, 300);
  // "bob" eight times then "zed", over 60 places of "bob" and one "zed" before them all: no
  // placement, among the many that place every "bob".
  std::vector<std::vector<uint32_t>> ps(9);
  // Slop 1000 is wider than the whole document, so the eight repeated terms may take any eight
  // ascending places out of 60, which is 2,558,620,845 combinations. With "zed" at 0 not one of
  // them can be completed, so a search that backtracks through them would have to visit each
  // before answering false.
  for (size_t k = 0; k < 8; ++k) {
    for (uint32_t p = 1; p <= 60; ++p) ps[k].push_back(p);
  }
  ps[8] = {0};
  std::vector<uint32_t> q = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(phrase_matches(ps, q, 1000));
  // Moving "zed" behind the last "bob" makes the phrase possible, which shows that the false above
  // came from the order of the words and not from the size of the input.
  ps[8] = {61};
  EXPECT_TRUE(phrase_matches(ps, q, 1000));
  // The bound covers both calls. It is generous for a matcher whose work grows with the lengths of
  // the lists, and far out of reach for one that enumerates placements. steady_clock keeps it
  // independent of changes to the system time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// A stop word inside a phrase keeps its gap, so the phrase matches its own text.
TEST(InvertedIndex, PhraseWithStopWordMatchesItsOwnText) {
  // With "the" and "of" removed but their places kept, row 1 holds quick at 1, fox at 2 and woods
  // at 5; row 2 holds them at 0, 1 and 2; row 3 holds quick at 0 and fox at 2.
  Corpus c{{"the quick fox of the woods", "quick fox woods", "quick of fox"}, {1, 2, 3}};
  auto params = plain_params();
  params.remove_stop_words = true;
  auto index = build(c, params, {1, std::nullopt});
  FtsSearchParams phrase;
  // Slop 0, so the gap a stop word leaves must be equal in query and document. "fox of the woods"
  // puts its two words 3 apart, which row 1 has (5 - 2) and row 2 has not (2 - 1). "quick of fox"
  // needs a distance of 2, found in row 3 alone.
  phrase.phrase_slop = 0;
  auto hits = index->bm25_search("fox of the woods", phrase, Operator::kAnd);
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(hits->row_ids, (std::vector<uint64_t>{1}));
  hits = index->bm25_search("quick of fox", phrase, Operator::kAnd);
  EXPECT_EQ(hits->row_ids, (std::vector<uint64_t>{3}));
}

// An index stored without a tokenizer kind gets it with its next update, from the new
// documents' column, and keeps answering its old documents.
TEST(InvertedIndex, AnUpdateSettlesATokenizerTheIndexNeverRecorded) {
  Corpus old_docs{{"quick brown fox", "lazy dog"}, {0, 1}};
  Corpus new_docs{{"brown bear"}, {uint64_t{1} << 32}};
  auto store = new_store();
  {
    // Drives the builder step by step rather than through train_inverted_index, so that the stored
    // parameters keep torvo_tokenizer unset; the check after loading confirms it. The order is
    // fixed: documents first, then partitions, then the metadata that lists them. The copy
    // callback does nothing because the builder was given no existing partitions.
    InvertedIndexParams unsettled = plain_params();
    ASSERT_FALSE(unsettled.torvo_tokenizer.has_value());
    auto version = fts_format_version();
    ASSERT_TRUE(version.has_value());
    InvertedIndexBuilder builder(unsettled, {}, TokenSetFormat::kFst, *version);
    auto stream = stream_of(old_docs);
    ASSERT_TRUE(builder.tokenize_documents(*store, *stream).has_value());
    ASSERT_TRUE(builder.copy_partitions([](uint64_t) -> Result<void> { return {}; }).has_value());
    ASSERT_TRUE(builder.write_index_metadata(*store, builder.all_partitions()).has_value());
  }
  auto first = InvertedIndex::load(store);
  ASSERT_TRUE(first.has_value()) << text_of(first.error());
  ASSERT_FALSE((*first)->params().torvo_tokenizer.has_value());
  auto dest = new_store();
  auto stream = stream_of(new_docs);
  ASSERT_TRUE((*first)->update(*stream, *dest).has_value());
  auto updated = InvertedIndex::load(dest);
  ASSERT_TRUE(updated.has_value()) << text_of(updated.error());
  // The new documents come in a string column, which settles the tokenizer as "text", and the
  // choice is stored with the updated index.
  EXPECT_EQ((*updated)->params().torvo_tokenizer, std::optional<std::string>("text"));
  auto hits = (*updated)->bm25_search("brown", FtsSearchParams{}, Operator::kOr);
  ASSERT_TRUE(hits.has_value());
  // Sorted because the test is about which rows are found, not their rank. Row 0 comes from the
  // old partition and row 2^32 from the new one, so both must be read with the settled tokenizer.
  auto rows = hits->row_ids;
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<uint64_t>{0, uint64_t{1} << 32}));
}

// And over partitions where one lacks a token: no document lacking a token comes back.
// A limited search returns the best rows of the unlimited one, however different the
// partitions' own statistics: short documents of rare words in one, long ones of common words
// in the other; Or, And, phrase and fuzzy queries.
TEST(InvertedIndex, LimitedSearchKeepsTheIndexWideBestRows) {
  // The two corpora are made so that statistics taken per partition would give misleading scores:
  // their lengths and vocabularies have nothing in common.
  Corpus rare, common;
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> word(0, 11), short_len(1, 3), long_len(10, 40);
  for (uint64_t d = 0; d < 300; ++d) {
    std::string a, b;
    // The first corpus draws 1 to 3 words from w8 to w11 (11 minus a number from 0 to 3); the
    // second, on the next line, 10 to 40 words from w0 to w5. Queries pick from w0 to w11, so w6
    // and w7 occur in neither and some queries find nothing.
    for (int k = short_len(rng); k > 0; --k) a += (a.empty() ? "" : " ") + ("w" + std::to_string(11 - word(rng) / 3));
    for (int k = long_len(rng); k > 0; --k) b += (b.empty() ? "" : " ") + ("w" + std::to_string(word(rng) / 2));
    rare.texts.push_back(a);
    rare.rows.push_back(d);
    // Moved up by 2^32 so that no row id of the second corpus collides with one of the first.
    common.texts.push_back(b);
    common.rows.push_back((uint64_t{1} << 32) + d);
  }
  auto store = new_store();
  // Building one corpus and adding the other by an update keeps them in separate partitions, which
  // the size check below requires. A single build over both would mix their statistics.
  auto first = build(rare, plain_params(), {1, std::nullopt}, &store);
  auto dest = new_store();
  auto stream = stream_of(common);
  ASSERT_TRUE(first->update(*stream, *dest).has_value());
  auto index = *InvertedIndex::load(dest);
  ASSERT_EQ(index->partitions().size(), 2u);
  std::uniform_int_distribution<int> terms(1, 3), any(0, 11);
  int compared = 0;
  for (int q = 0; q < 150; ++q) {
    std::string text;
    for (int t = terms(rng); t > 0; --t) text += (text.empty() ? "" : " ") + ("w" + std::to_string(any(rng)));
    // One query text in four forms. A fuzziness of 0 keeps the words exact, and the phrase form
    // uses slop 1 with the And operator.
    for (const auto& [name, op, slop, fuzziness] :
         {std::tuple{"or", Operator::kOr, std::optional<uint32_t>(), 0u},
          std::tuple{"and", Operator::kAnd, std::optional<uint32_t>(), 0u},
          std::tuple{"phrase", Operator::kAnd, std::optional<uint32_t>(1), 0u},
          std::tuple{"fuzzy", Operator::kOr, std::optional<uint32_t>(), 1u}}) {
      FtsSearchParams all, top;
      all.phrase_slop = top.phrase_slop = slop;
      all.fuzziness = top.fuzziness = fuzziness;
      top.limit = 5;
      auto every = index->bm25_search(text, all, op);
      auto best = index->bm25_search(text, top, op);
      ASSERT_TRUE(every && best);
      // The unlimited search of the same index serves as the reference, so its first five scores
      // are what the limited one must return, or fewer if fewer documents match. A partition that
      // cut its own list by local scores could lose a row that belongs in the overall five.
      const size_t n = std::min<size_t>(5, every->scores.size());
      ASSERT_EQ(best->scores.size(), n) << name << " " << text;
      for (size_t i = 0; i < n; ++i) {
        EXPECT_FLOAT_EQ(best->scores[i], every->scores[i]) << name << " '" << text << "' at " << i;
      }
      // Adds up the ranks actually compared; the check at the end fails if the random queries
      // found too little to prove anything.
      compared += int(n);
    }
  }
  EXPECT_GT(compared, 500);
}

// Rows tied at the cut of a limited search: of the rows the partitions return, the lowest row
// ids survive, whether the partition holding them is the first or the last of the index. (The
// low partition holds no more rows than the limit, so it returns every one of them.)
TEST(InvertedIndex, TiesAtTheLimitKeepTheLowestRowIds) {
  // Documents that consist of the same single word have equal term frequency and length, hence
  // equal scores, which leaves the row id as the one thing that can separate them.
  const auto tied = [](uint64_t first_row, uint64_t n) {
    Corpus c;
    for (uint64_t r = first_row; r < first_row + n; ++r) {
      c.texts.push_back("gold");
      c.rows.push_back(r);
    }
    return c;
  };
  for (const bool low_first : {true, false}) {
    SCOPED_TRACE(low_first ? "low rows in the first partition" : "low rows in the last partition");
    // Three low rows (0 to 2) against a hundred high ones (1000 to 1099) with a limit of 3. The
    // high partition can fill the whole result alone, so keeping whichever hits arrive first would
    // go wrong in one of the two orders.
    const Corpus low = tied(0, 3), high = tied(1000, 100);
    auto store = new_store();
    auto first = build(low_first ? low : high, plain_params(), {1, std::nullopt}, &store);
    auto dest = new_store();
    auto stream = stream_of(low_first ? high : low);
    ASSERT_TRUE(first->update(*stream, *dest).has_value());
    auto index = *InvertedIndex::load(dest);
    ASSERT_EQ(index->partitions().size(), 2u);
    FtsSearchParams top;
    top.limit = 3;
    auto hits = index->bm25_search("gold", top, Operator::kOr);
    ASSERT_TRUE(hits.has_value()) << text_of(hits.error());
    EXPECT_EQ(hits->row_ids, (std::vector<uint64_t>{0, 1, 2}));
    ASSERT_EQ(hits->scores.size(), 3u);
    // Hits come best first, so equal ends mean that the scores are tied throughout and the row ids
    // alone decided the cut.
    EXPECT_EQ(hits->scores.front(), hits->scores.back());
  }
}

// The same with more tied rows in a partition than the limit, so that the partition cuts its
// ties itself before the merge, where its documents do not follow its rows: those of a partition
// an update writes come worker after worker, and a build takes the rows in the order they come.
// Every search path keeps the lowest rows.
TEST(InvertedIndex, TiesCutInsideAPartitionKeepTheLowestRowIds) {
  // With descending set, document i gets row first_row + n - 1 - i: for 400 rows from 0 the
  // documents carry 399, 398 and so on down to 0. Document order then runs against row order, and
  // a heap that broke ties by document number would keep 397 to 399.
  const auto tied = [](uint64_t first_row, uint64_t n, bool descending) {
    Corpus c;
    for (uint64_t i = 0; i < n; ++i) {
      c.texts.push_back("gold");
      c.rows.push_back(descending ? first_row + n - 1 - i : first_row + i);
    }
    return c;
  };
  struct SearchCase {
    const char* what;
    Operator op;
    Path path;
  };
  const SearchCase searches[] = {
      {"or", Operator::kOr, Path::kPostings},
      {"and", Operator::kAnd, Path::kPostings},
      {"or walking the allowed rows", Operator::kOr, Path::kAllowedWalk},
      {"or over an allow list", Operator::kOr, Path::kAllowedPostings},
  };
  // Two ways to get documents whose order need not follow their rows: an update that brings 400
  // tied rows, and a build fed in descending order. Either way the partition holding the low rows
  // has far more of them than the limit of 3.
  std::vector<std::pair<const char*, std::shared_ptr<InvertedIndex>>> indexes;
  {
    auto store = new_store();
    auto first = build(tied(1000, 100, false), plain_params(), {1, std::nullopt}, &store);
    auto dest = new_store();
    auto stream = stream_of(tied(0, 400, false));
    EXPECT_TRUE(first->update(*stream, *dest).has_value());
    indexes.emplace_back("low rows in the update", *InvertedIndex::load(dest));
  }
  indexes.emplace_back("rows built in descending order",
                       build(tied(0, 400, true), plain_params(), {1, std::nullopt}));
  RowAddrTreeMap every;
  // Covers the ids of both indexes, 0 to 399 and 1000 to 1099, so one mask serves both and
  // excludes none of their rows. The ids in between belong to no document.
  for (uint64_t r = 0; r < 2000; ++r) every.insert(r);
  auto all_rows = std::make_shared<const RowAddrMask>(RowAddrMask::allow_list(every));
  for (const auto& [layout, index] : indexes) {
    for (const SearchCase& c : searches) {
      SCOPED_TRACE(std::string(layout) + ", " + c.what);
      FtsSearchParams top;
      top.limit = 3;
      auto hits = index->bm25_search("gold", top, c.op, route(c.path, all_rows, top));
      ASSERT_TRUE(hits.has_value()) << text_of(hits.error());
      EXPECT_EQ(hits->row_ids, (std::vector<uint64_t>{0, 1, 2}));
    }
  }
}

// The second partition knows "alpha" from row 3 and "beta" from row 4 but has no document with
// both, and the first has a document with "alpha" alone. Testing the words per partition instead
// of per document would return rows 3 and 4.
TEST(InvertedIndex, AndNeedsEveryTokenInEveryPartition) {
  Corpus a{{"alpha beta", "alpha"}, {1, 2}};
  Corpus b{{"alpha gamma", "beta"}, {3, 4}};
  auto store = new_store();
  auto first = build(a, plain_params(), {1, std::nullopt}, &store);
  auto dest = new_store();
  auto stream = stream_of(b);
  ASSERT_TRUE(first->update(*stream, *dest).has_value());
  auto index = *InvertedIndex::load(dest);
  ASSERT_EQ(index->partitions().size(), 2u);
  auto hits = index->bm25_search("alpha beta", FtsSearchParams{}, Operator::kAnd);
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(hits->row_ids, (std::vector<uint64_t>{1}));
  // Asks the same question through the index's general search interface, which returns a set of
  // rows without scores. It must select the one row as well.
  auto contains = index->search(TokensContains("alpha beta"), nullptr);
  ASSERT_TRUE(contains.has_value());
  EXPECT_EQ(contains->rows.selected.len(), 1u);
}

// An update leaves the old partitions in place and adds new ones, so the statistics behind the
// scores have to be combined across them. A one-partition build over both corpora gives the
// reference.
TEST(InvertedIndex, UpdateEqualsBuildOfTheUnion) {
  const auto a = make_corpus(700, 21, 0);
  // The third argument is the first row id, far above those of the first corpus, so rows of the
  // two never collide.
  const auto b = make_corpus(500, 22, uint64_t{100} << 32);
  Corpus both = a;
  both.texts.insert(both.texts.end(), b.texts.begin(), b.texts.end());
  both.rows.insert(both.rows.end(), b.rows.begin(), b.rows.end());
  auto first = build(a, plain_params(), {2, 8192});
  // The small limit applies to the partitions the update writes, so new documents are flushed in
  // small portions just like those of the first build.
  first->update_worker_memory_limit_bytes = 8192;
  auto dest = new_store();
  auto stream = stream_of(b);
  auto updated = first->update(*stream, *dest);
  ASSERT_TRUE(updated.has_value()) << text_of(updated.error());
  auto after = *InvertedIndex::load(dest);
  // Confirms that the update added partitions; the comparison below then covers old and new ones
  // together.
  EXPECT_GT(after->partitions().size(), first->partitions().size());
  auto whole = build(both, plain_params(), {1, std::nullopt});
  for (const auto& q : kQueries) {
    for (Operator op : {Operator::kOr, Operator::kAnd}) {
      auto x = after->bm25_search(join(q, " "), FtsSearchParams{}, op);
      auto y = whole->bm25_search(join(q, " "), FtsSearchParams{}, op);
      ASSERT_TRUE(x.has_value() && y.has_value());
      expect_scores(as_map(*x), as_map(*y), "update " + join(q, " "));
    }
  }
}

// Documents without a token are documents of the index all the same: they count in the number of
// documents and the average length every score is made from, also when they are all a worker's
// partition holds at the end of its input (the partition before them flushed by a long document),
// and when they are all the rows an update brings.
TEST(InvertedIndex, DocumentsWithoutTokensCountWhereverTheyEnd) {
  // The text has 601 tokens, "alpha" and t0 to t599. Their many distinct words are what pushes a
  // worker past its 16384-byte limit, so that the rows after it start a new partition.
  std::string long_text = "alpha";
  for (int i = 0; i < 600; ++i) long_text += " t" + std::to_string(i);
  // The order matters: a normal row, the long one that causes the flush, then a blank row and one
  // of punctuation, neither of which yields a token. The last partition is left with documents but
  // without words.
  const Corpus flushed_then_empty{{"alpha beta", long_text, "", "  ,, "},
                                  {uint64_t{7} << 32, (uint64_t{7} << 32) + 1,
                                   (uint64_t{7} << 32) + 2, (uint64_t{7} << 32) + 3}};
  const Corpus only_empty{{"", " . "}, {uint64_t{7} << 32, (uint64_t{7} << 32) + 1}};
  const auto base = make_corpus(200, 41);
  struct Case {
    const char* name;
    bool update;  // the corpus is added to an index of `base`
    // Points at one of the corpora above, which stay alive for the whole test.
    const Corpus* rows;
    bool positions;
  };
  const Case cases[] = {
      {"build, flush then empty rows", false, &flushed_then_empty, true},
      {"build, flush then empty rows, no positions", false, &flushed_then_empty, false},
      {"update, flush then empty rows", true, &flushed_then_empty, true},
      {"update of empty rows only", true, &only_empty, true},
      {"update of empty rows only, no positions", true, &only_empty, false},
  };
  // The same limit for both ways of indexing: passed as a build option for a build, and set on the
  // loaded index for an update.
  constexpr uint64_t kLimit = 16384;
  for (const auto& c : cases) {
    // The documents the finished index must hold: the case's rows alone after a build, or the base
    // corpus followed by them after an update. It is the reference for both the count and the
    // scores.
    Corpus all = *c.rows;
    std::shared_ptr<InvertedIndex> index;
    if (!c.update) {
      index = build(*c.rows, plain_params(c.positions), {1, kLimit});
    } else {
      all = base;
      all.texts.insert(all.texts.end(), c.rows->texts.begin(), c.rows->texts.end());
      all.rows.insert(all.rows.end(), c.rows->rows.begin(), c.rows->rows.end());
      auto first = build(base, plain_params(c.positions), {1, std::nullopt});
      first->update_worker_memory_limit_bytes = kLimit;
      auto dest = new_store();
      auto stream = stream_of(*c.rows);
      auto updated = first->update(*stream, *dest);
      ASSERT_TRUE(updated.has_value()) << c.name << ": " << text_of(updated.error());
      auto loaded = InvertedIndex::load(dest);
      ASSERT_TRUE(loaded.has_value()) << c.name << ": " << text_of(loaded.error());
      index = *loaded;
    }
    // Counts documents over the partitions, including those without a token. If the two blank rows
    // of the first case were dropped, the sum would be 2 instead of 4.
    uint64_t docs = 0;
    for (const auto& p : index->partitions()) docs += p->part.docs.len();
    EXPECT_EQ(docs, all.texts.size()) << c.name;
    // "alpha" occurs in the added rows and the w words in the base corpus. Their scores also
    // depend on the blank rows: each lowers the average length and raises the document count, so
    // losing one shifts the scores of documents that do have words.
    for (const auto& q : std::vector<std::vector<std::string>>{{"alpha"}, {"w0"}, {"w1", "w2"}}) {
      for (Operator op : {Operator::kOr, Operator::kAnd}) {
        auto hits = index->bm25_search(join(q, " "), FtsSearchParams{}, op);
        ASSERT_TRUE(hits.has_value()) << c.name << ": " << text_of(hits.error());
        expect_scores(as_map(*hits), brute_force(all, q, op == Operator::kOr),
                      std::string(c.name) + " " + join(q, " "));
      }
    }
  }
}

// Puts each row through one of the three fates a mapping can give it, then compares with an index
// built from the surviving rows alone.
TEST(InvertedIndex, RemapEqualsBuildOfTheSurvivors) {
  const auto corpus = make_corpus(900, 31);
  std::shared_ptr<TorvoIndexStore> store;
  auto index = build(corpus, plain_params(), {3, 4096}, &store);
  // A row mapped to nullopt is deleted, a row mapped to a number gets that new id, and a row
  // missing from the mapping keeps its id. By i % 3 a third of the corpus goes each way, so
  // partitions hold a mixture of all three.
  RowAddrMapping mapping;
  Corpus survivors;
  for (size_t i = 0; i < corpus.rows.size(); ++i) {
    if (i % 3 == 0) {
      mapping[corpus.rows[i]] = std::nullopt;  // deleted
    } else if (i % 3 == 1) {
      // The new ids start at 50 * 2^32, clear of the old ones, and i keeps them distinct.
      const uint64_t moved_to = (uint64_t{50} << 32) + i;
      mapping[corpus.rows[i]] = moved_to;
      survivors.texts.push_back(corpus.texts[i]);
      survivors.rows.push_back(moved_to);
    } else {
      survivors.texts.push_back(corpus.texts[i]);
      survivors.rows.push_back(corpus.rows[i]);
    }
  }
  auto dest = new_store();
  auto remapped = index->remap(mapping, *dest);
  ASSERT_TRUE(remapped.has_value()) << text_of(remapped.error());
  auto after = *InvertedIndex::load(dest);
  // Remapping rewrites partitions one for one; it neither merges nor drops any here, though each
  // lost about a third of its documents.
  EXPECT_EQ(after->partitions().size(), index->partitions().size());
  // Built from the survivors, so equal scores mean that deleted documents have also left the
  // document count, the average length and the word frequencies, and not just the hits.
  auto fresh = build(survivors, plain_params(), {1, std::nullopt});
  for (const auto& q : kQueries) {
    for (Operator op : {Operator::kOr, Operator::kAnd}) {
      auto x = after->bm25_search(join(q, " "), FtsSearchParams{}, op);
      auto y = fresh->bm25_search(join(q, " "), FtsSearchParams{}, op);
      ASSERT_TRUE(x.has_value() && y.has_value());
      expect_scores(as_map(*x), as_map(*y), "remap " + join(q, " "));
    }
    // Phrases read the stored positions, so this shows that they still belong to the right
    // documents after the deletions have shifted the document numbers.
    FtsSearchParams phrase;
    phrase.phrase_slop = 1;
    if (q.size() > 1) {
      auto x = after->bm25_search(join(q, " "), phrase, Operator::kAnd);
      auto y = fresh->bm25_search(join(q, " "), phrase, Operator::kAnd);
      expect_scores(as_map(*x), as_map(*y), "remap phrase " + join(q, " "));
    }
  }
}

// Fails when progress is reported for one named stage and lets the others pass, so a test can
// break a build at a chosen point. The start and end calls keep the behaviour of the base class.
class FailingProgress final : public IndexBuildProgress {
 public:
  explicit FailingProgress(std::string stage) : stage_(std::move(stage)) {}
  Result<void> stage_progress(std::string_view stage, uint64_t) override {
    if (stage == stage_) return std::unexpected(TorvoError::io("reporter gone"));
    return {};
  }

 private:
  std::string stage_;
};

// Every stage call a build makes, as "start <stage> <total> <unit>", "<stage> <n>", "end <stage>".
class RecordingProgress final : public IndexBuildProgress {
 public:
  Result<void> stage_start(std::string_view stage, std::optional<uint64_t> total,
                           std::string_view unit) override {
    // The lock is needed because a build may report from several worker threads, and the events
    // are later compared as one ordered list. An unknown total is written as "-".
    std::lock_guard lock(mu_);
    events_.push_back(fmt::format("start {} {} {}", stage, total ? std::to_string(*total) : "-",
                                  unit));
    return {};
  }
  Result<void> stage_progress(std::string_view stage, uint64_t completed) override {
    std::lock_guard lock(mu_);
    // Progress of the tokenizing stage is left out: how many calls it takes depends on how the
    // rows are divided up, and the expected lists could not name it. Its start and end are still
    // recorded.
    if (stage != "tokenize_docs") events_.push_back(fmt::format("{} {}", stage, completed));
    return {};
  }
  Result<void> stage_complete(std::string_view stage) override {
    std::lock_guard lock(mu_);
    events_.push_back(fmt::format("end {}", stage));
    return {};
  }
  // Returns a copy made under the lock, so the caller can compare it while the recorder remains
  // usable; mu_ is mutable because this method is const.
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// Between tokenizing and the metadata a build reports "copy_partitions": one step per partition,
// existing ones copied from the source store first, then those the update wrote.
// What a build or an update that ends with `partitions` partitions and one metadata file reports.
std::vector<std::string> stage_events_of_a_build(size_t partitions) {
  // The tokenizing total is "-" since a stream does not say in advance how many rows it will
  // bring. For two partitions the list continues with "start copy_partitions 2 partitions",
  // "copy_partitions 1" and "copy_partitions 2", and then the metadata stage with its one file.
  std::vector<std::string> events = {"start tokenize_docs - rows", "end tokenize_docs",
                                     fmt::format("start copy_partitions {} partitions", partitions)};
  // The number reported is the count completed so far, from 1 up to the total, not a partition id.
  for (size_t i = 1; i <= partitions; ++i) events.push_back(fmt::format("copy_partitions {}", i));
  for (const char* e : {"end copy_partitions", "start write_metadata 1 files", "write_metadata 1",
                        "end write_metadata"}) {
    events.push_back(e);
  }
  return events;
}

// Checks the copy stage in three settings: a new index, a builder extending existing partitions
// and driven by hand, and a copy that fails.
TEST(InvertedIndex, BuildsReportTheCopyOfTheirPartitions) {
  auto source = new_store();
  auto first = build(make_corpus(600, 51), plain_params(), {2, 4096}, &source);
  std::vector<uint64_t> existing;
  for (const auto& p : first->partitions()) existing.push_back(p->id);
  // At least two existing partitions are needed for the order of the copying to show.
  ASSERT_GE(existing.size(), 2u);

  // A new index: only the partitions its workers wrote.
  auto fresh_progress = std::make_shared<RecordingProgress>();
  auto fresh_store = new_store();
  auto fresh_stream = stream_of(make_corpus(50, 52));
  ASSERT_TRUE(train_inverted_index(*fresh_stream, *fresh_store, plain_params(), fresh_progress));
  // How many partitions a build ends with is decided by its workers, so the number is read from
  // the stored index rather than assumed.
  const size_t written = (*InvertedIndex::load(fresh_store))->partitions().size();
  EXPECT_EQ(fresh_progress->events(), stage_events_of_a_build(written));

  auto dest = new_store();
  // The builder is told the existing ids but not where their files are. index_documents writes the
  // new partitions to the destination, copy_partitions asks the callback for the old ones, and
  // write_index_metadata then lists both; until that last step the destination has no metadata to
  // load.
  InvertedIndexBuilder builder(plain_params(), existing, TokenSetFormat::kFst,
                               FtsFormatVersion::kV1);
  auto progress = std::make_shared<RecordingProgress>();
  builder.progress = progress;
  auto stream = stream_of(make_corpus(50, 53, uint64_t{9} << 32));
  ASSERT_TRUE(builder.index_documents(*dest, *stream));
  const size_t added = builder.added_partitions().size();
  ASSERT_GE(added, 1u);
  std::vector<uint64_t> copied;
  // The callback is handed one existing id at a time and copies the three files that make up a
  // partition. TRY returns a failed copy to the builder at once.
  auto done = builder.copy_partitions([&](uint64_t id) -> Result<void> {
    copied.push_back(id);
    for (const char* kind : {"tokens", "invert", "docs"}) {
      TRY(source->copy_index_file(partition_file_name(id, kind), *dest));
    }
    return {};
  });
  ASSERT_TRUE(done) << text_of(done.error());
  // The callback sees the existing partitions alone, in the order given to the builder. The added
  // ones are already in the destination, so they count as steps without a call: two existing and
  // one added give three steps and two calls.
  EXPECT_EQ(copied, existing);
  const size_t total = existing.size() + added;
  // There are no tokenizing lines here: index_documents, called directly, reports neither the
  // start nor the end of that stage.
  std::vector<std::string> expected = {
      fmt::format("start copy_partitions {} partitions", total)};
  for (size_t i = 1; i <= total; ++i) expected.push_back(fmt::format("copy_partitions {}", i));
  expected.push_back("end copy_partitions");
  EXPECT_EQ(progress->events(), expected);
  ASSERT_TRUE(builder.write_index_metadata(*dest, builder.all_partitions()));
  // Loading proves that the copied files and the new ones form one usable index under the metadata
  // just written.
  auto merged = InvertedIndex::load(dest);
  ASSERT_TRUE(merged) << text_of(merged.error());
  EXPECT_EQ((*merged)->partitions().size(), total);

  // A failing copy ends the stage there.
  InvertedIndexBuilder refused(plain_params(), existing, TokenSetFormat::kFst,
                               FtsFormatVersion::kV1);
  // The callback's own error must come back to the caller with its text intact.
  auto failed = refused.copy_partitions(
      [](uint64_t) -> Result<void> { return std::unexpected(TorvoError::io("store gone")); });
  ASSERT_FALSE(failed);
  EXPECT_NE(text_of(failed.error()).find("store gone"), std::string::npos);
}

// An update reports the stages a build does: its tokenizing, then the copy of every partition
// (the old ones first), then the metadata.
TEST(InvertedIndex, UpdatesReportTheStagesOfABuild) {
  auto source = new_store();
  auto first = build(make_corpus(600, 61), plain_params(), {2, 4096}, &source);
  const size_t existing = first->partitions().size();
  ASSERT_GE(existing, 2u);
  auto progress = std::make_shared<RecordingProgress>();
  first->update_progress = progress;
  auto dest = new_store();
  auto stream = stream_of(make_corpus(50, 62, uint64_t{9} << 32));
  auto updated = first->update(*stream, *dest);
  ASSERT_TRUE(updated) << text_of(updated.error());
  const size_t total = (*InvertedIndex::load(dest))->partitions().size();
  // More partitions than before means that the update wrote at least one, so the expected list
  // covers copied and new ones together.
  ASSERT_GT(total, existing);
  EXPECT_EQ(progress->events(), stage_events_of_a_build(total));
}

// The documents are the stream's first column, whatever the others are called: a column named
// `value` behind it is carried along, never indexed, in a build and in an update alike.
TEST(InvertedIndex, TheFirstColumnHoldsTheDocuments) {
  // The document column is called "body", and the column behind it has the name the other streams
  // of this file use for their documents. Choosing the column by name instead of position would
  // index the wrong texts.
  auto schema = arrow::Schema::make({arrow::Field("body", arrow::DataType::utf8(), true),
                                     arrow::Field("value", arrow::DataType::utf8(), true),
                                     arrow::Field("_rowid", arrow::DataType::uint64(), false)});
  auto stream = [&](std::vector<std::string> body, std::vector<std::string> value,
                    std::vector<uint64_t> rows) {
    auto batch = arrow::RecordBatch::make(
        schema, {arrow::StringArray::from_values(body), arrow::StringArray::from_values(value),
                 arrow::UInt64Array::from_values(rows)});
    EXPECT_TRUE(batch.has_value());
    return query::exec::MemoryStream::make(schema, {*batch});
  };
  // Returns the sorted rows that match a query. A failed search is recorded as a test failure and
  // yields an empty list, since a lambda with a return value cannot use ASSERT.
  auto rows_of = [](InvertedIndex& index, const std::string& q) {
    auto hits = index.bm25_search(q, FtsSearchParams{}, Operator::kOr);
    EXPECT_TRUE(hits.has_value()) << q;
    auto rows = hits ? hits->row_ids : std::vector<uint64_t>{};
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  auto store = new_store();
  // The words of the two columns do not overlap, so finding "omega" would reveal that the second
  // column was indexed.
  auto built = stream({"alpha beta", "gamma"}, {"omega", "omega psi"}, {1, 2});
  ASSERT_TRUE(train_inverted_index(*built, *store, plain_params(),
                                   std::make_shared<NoopIndexBuildProgress>()));
  auto index = *InvertedIndex::load(store);
  EXPECT_EQ(rows_of(*index, "alpha"), (std::vector<uint64_t>{1}));
  EXPECT_EQ(rows_of(*index, "gamma"), (std::vector<uint64_t>{2}));
  EXPECT_EQ(rows_of(*index, "omega"), (std::vector<uint64_t>{}));
  auto dest = new_store();
  // Here the words "alpha" and "psi" test the update by the same rule: the first must now find
  // rows 1 and 3, the second nothing.
  auto added = stream({"alpha delta"}, {"psi"}, {3});
  ASSERT_TRUE(index->update(*added, *dest));
  auto updated = *InvertedIndex::load(dest);
  EXPECT_EQ(rows_of(*updated, "alpha"), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(rows_of(*updated, "psi"), (std::vector<uint64_t>{}));
}

// The metadata file makes a set of partition files an index, so a build that fails at whatever
// point must not leave one. Partition files may remain; the check is on the metadata alone.
TEST(InvertedIndex, FailuresLeaveNoMetadata) {
  const auto corpus = make_corpus(300, 41);
  {
    auto store = new_store();
    auto stream = stream_of(corpus);
    // A limit of 10 bytes is too small for a document of the corpus. The build has to report this
    // as invalid input rather than write partitions without end.
    auto r = train_inverted_index(*stream, *store, plain_params(),
                                  std::make_shared<NoopIndexBuildProgress>(), 10);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), TorvoError::Kind::kInvalidInput);
    EXPECT_NE(text_of(r.error()).find("exceeds worker memory limit"), std::string::npos)
        << text_of(r.error());
    EXPECT_FALSE(has_metadata(*store));
  }
  {
    auto store = new_store();
    auto params = plain_params();
    // An unknown tokenizer name fails the build through its parameters, not its documents.
    params.base_tokenizer = "no such tokenizer";
    auto stream = stream_of(corpus);
    auto r = train_inverted_index(*stream, *store, params,
                                  std::make_shared<NoopIndexBuildProgress>());
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(has_metadata(*store));
  }
  // One failure per stage, including write_metadata, where the build is nearly finished: an error
  // from the reporter there must still leave no metadata behind.
  for (const char* stage : {"tokenize_docs", "copy_partitions", "write_metadata"}) {
    auto store = new_store();
    auto stream = stream_of(corpus);
    auto r = train_inverted_index(*stream, *store, plain_params(),
                                  std::make_shared<FailingProgress>(stage));
    ASSERT_FALSE(r.has_value()) << stage;
    EXPECT_EQ(text_of(r.error()).find("reporter gone") != std::string::npos, true);
    EXPECT_FALSE(has_metadata(*store)) << stage;
  }
  {
    // The input fails part-way.
    auto store = new_store();
    auto schema = arrow::Schema::make({arrow::Field("value", arrow::DataType::utf8(), true),
                                       arrow::Field("_rowid", arrow::DataType::uint64(), false)});
    // A stream that gives one good batch and then an error. The build has already accepted a
    // document when it fails, so it must not finish with the part it has.
    std::vector<query::Result<arrow::RecordBatch>> items;
    items.push_back(*arrow::RecordBatch::make(
        schema, {arrow::StringArray::from_values(std::vector<std::string>{"a b"}),
                 arrow::UInt64Array::from_values(std::vector<uint64_t>{1})}));
    items.push_back(std::unexpected(query::QueryError::execution("disk gone")));
    query::exec::MemoryStream stream(schema, std::move(items));
    auto r = train_inverted_index(stream, *store, plain_params(),
                                  std::make_shared<NoopIndexBuildProgress>());
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(has_metadata(*store));
  }
}

// A store that refuses its n-th new file.
class FailingStore final : public IndexStore {
 public:
  // fail_at counts calls of new_index_file from 1. The counter is held by a shared pointer so that
  // clones can share it.
  FailingStore(std::shared_ptr<IndexStore> inner, int fail_at)
      : inner_(std::move(inner)), left_(std::make_shared<std::atomic<int>>(fail_at)) {}
  std::string debug_string() const override { return "FailingStore"; }
  std::shared_ptr<IndexStore> clone_shared() const override {
    // The clone is created with a counter of its own, which the next line replaces by the shared
    // one. With separate counters, each clone handed to a worker would count from the start, and
    // the n-th file of the whole build would not be the one refused.
    auto copy = std::make_shared<FailingStore>(inner_, 0);
    copy->left_ = left_;
    return copy;
  }
  Result<uint64_t> io_parallelism() const override { return inner_->io_parallelism(); }
  Result<std::unique_ptr<IndexWriter>> new_index_file(const std::string& name,
                                                      const arrow::SchemaRef& schema) override {
    // fetch_sub returns the value before the subtraction. With fail_at 4 the calls see 4, 3, 2 and
    // 1, and the fourth is refused; later calls see 0 and below and go through. As the step is
    // atomic, just one call sees 1 even when workers create files at the same time.
    if (left_->fetch_sub(1) == 1) return std::unexpected(TorvoError::io("store full"));
    return inner_->new_index_file(name, schema);
  }
  Result<std::shared_ptr<IndexFileReader>> open_index_file(const std::string& name) override {
    return inner_->open_index_file(name);
  }
  Result<void> copy_index_file(const std::string& name, IndexStore& dest) override {
    return inner_->copy_index_file(name, dest);
  }
  Result<void> rename_index_file(const std::string& a, const std::string& b) override {
    return inner_->rename_index_file(a, b);
  }
  Result<void> delete_index_file(const std::string& name) override {
    return inner_->delete_index_file(name);
  }
  Result<std::vector<IndexFile>> list_files_with_sizes() override {
    return inner_->list_files_with_sizes();
  }

 private:
  // The real store. Calls other than file creation and cloning go straight to it, so a test can
  // inspect what the build left there.
  std::shared_ptr<IndexStore> inner_;
  std::shared_ptr<std::atomic<int>> left_;
};

// Refuses the first, the fourth or the seventh new file, so the failure falls at the very start or
// after some files have been written. Two workers and a 4096-byte limit make the build create
// enough files for the later ones to be reached.
TEST(InvertedIndex, StoreFailureMidBuildLeavesNoMetadata) {
  const auto corpus = make_corpus(600, 71);
  for (int fail_at : {1, 4, 7}) {
    auto inner = new_store();
    FailingStore store(inner, fail_at);
    auto params = plain_params();
    params.num_workers = 2;
    auto stream = stream_of(corpus);
    auto r = train_inverted_index(*stream, store, params,
                                  std::make_shared<NoopIndexBuildProgress>(), 4096);
    ASSERT_FALSE(r.has_value()) << fail_at;
    EXPECT_NE(text_of(r.error()).find("store full"), std::string::npos) << text_of(r.error());
    // Asks the wrapped store, which holds whatever was really written.
    EXPECT_FALSE(has_metadata(*inner)) << fail_at;
  }
}

// Two questions in one test: whether the number of workers changes the answers, and whether
// searches running at the same time on one index disturb each other.
TEST(InvertedIndex, WorkersAndConcurrentSearchesAgree) {
  const auto corpus = make_corpus(2000, 51);
  auto one = build(corpus, plain_params(), {1, std::nullopt});
  auto many = build(corpus, plain_params(), {4, 16384});
  // The answers of the one-worker index, computed before any thread starts. The threads only read
  // them, so they need no lock.
  std::vector<std::map<uint64_t, float>> serial;
  for (const auto& q : kQueries) serial.push_back(as_map(*one->bm25_search(join(q, " "), {}, Operator::kOr)));
  for (size_t i = 0; i < kQueries.size(); ++i) {
    expect_scores(as_map(*many->bm25_search(join(kQueries[i], " "), {}, Operator::kOr)), serial[i],
                  "workers " + join(kQueries[i], " "));
  }
  // Eight threads run five searches each. Thread t starts at query t and moves on by one each
  // round, so different queries run together and the same query is repeated by several threads.
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < 5; ++r) {
        const size_t i = size_t(t + r) % kQueries.size();
        auto got = many->bm25_search(join(kQueries[i], " "), {}, Operator::kOr);
        // Threads compare the number of hits and count differences in an atomic; the scores were
        // compared one query at a time above. A failed search counts as a mismatch too.
        if (!got || as_map(*got).size() != serial[i].size()) ++mismatches;
      }
    });
  }
  // The counter is read after the joins, when no thread can still change it.
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// An update writes its new partitions in the posting format of the index it extends, not the
// one new indexes currently get, so the metadata's codec holds for every partition it lists.
TEST(InvertedIndex, UpdateKeepsThePostingFormatOfTheIndex) {
  // The environment variable picks the format of new indexes. Each case builds under one value and
  // updates under the other, in both directions, so an update that followed the variable would
  // write the wrong codec.
  const auto a = make_corpus(300, 71, 0);
  const auto b = make_corpus(200, 72, uint64_t{50} << 32);
  for (const auto& [built, updated, codec, metadata] :
       {std::tuple{"1", "2", PostingTailCodec::kFixed32, "fixed32_v1"},
        std::tuple{"2", "1", PostingTailCodec::kVarintDelta, "varint_delta_v1"}}) {
    setenv("TORVO_FTS_FORMAT_VERSION", built, 1);
    auto first = build(a, plain_params(), {1, std::nullopt});
    setenv("TORVO_FTS_FORMAT_VERSION", updated, 1);
    auto dest = new_store();
    auto stream = stream_of(b);
    auto done = first->update(*stream, *dest);
    // Cleared before the first assertion after the update, because a failing ASSERT leaves the
    // function at once and the setting would then reach the tests that follow.
    unsetenv("TORVO_FTS_FORMAT_VERSION");
    ASSERT_TRUE(done.has_value()) << text_of(done.error());
    auto reader = dest->open_index_file("metadata.torvo");
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ((*reader)->schema()->metadata().at("posting_tail_codec"), metadata) << built;
    auto after = InvertedIndex::load(dest);
    ASSERT_TRUE(after.has_value());
    ASSERT_GT((*after)->partitions().size(), first->partitions().size());
    // Looks at each partition, old and new, through its own reader. The check above makes sure
    // that there is a new one, and the metadata names one codec for them all.
    for (const auto& p : (*after)->partitions()) {
      EXPECT_EQ(p->part.postings->tail_codec(), codec) << built << " partition " << p->id;
    }
  }
}

// An index without partitions has no format of its own: its remap records the one new indexes
// get.
TEST(InvertedIndex, RemapOfAnIndexWithoutPartitionsTakesTheCurrentFormat) {
  for (const auto& [env, metadata] : {std::pair{"1", "fixed32_v1"}, std::pair{"2", "varint_delta_v1"}}) {
    // The empty index is built under version 1 in both cases, while the remap runs under the value
    // of the case. With "2" the metadata must therefore name a codec other than the one the index
    // was built with.
    setenv("TORVO_FTS_FORMAT_VERSION", "1", 1);
    auto empty = build(Corpus{}, plain_params(), {1, std::nullopt});
    ASSERT_TRUE(empty->partitions().empty());
    setenv("TORVO_FTS_FORMAT_VERSION", env, 1);
    auto dest = new_store();
    auto done = empty->remap(RowAddrMapping{}, *dest);
    unsetenv("TORVO_FTS_FORMAT_VERSION");
    ASSERT_TRUE(done.has_value()) << text_of(done.error());
    auto reader = dest->open_index_file("metadata.torvo");
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ((*reader)->schema()->metadata().at("posting_tail_codec"), metadata) << env;
  }
}

// Checks the stored text itself, which other readers of the file depend on, and not what
// InvertedIndex::load makes of it.
TEST(InvertedIndex, MetadataRecordsPartitionsAndFormats) {
  const auto corpus = make_corpus(400, 61);
  std::shared_ptr<TorvoIndexStore> store;
  auto index = build(corpus, plain_params(), {2, 4096}, &store);
  auto reader = store->open_index_file("metadata.torvo");
  ASSERT_TRUE(reader.has_value());
  const auto& m = (*reader)->schema()->metadata();
  EXPECT_EQ(m.at("token_set_format"), "fst");
  EXPECT_EQ(m.at("params"), index->params().to_json_text());
  // The list is compact JSON without spaces, such as "[0,1,2]", in the order in which the loaded
  // index holds its partitions.
  std::string want = "[";
  for (size_t i = 0; i < index->partitions().size(); ++i) {
    want += (i ? "," : "") + std::to_string(index->partitions()[i]->id);
  }
  EXPECT_EQ(m.at("partitions"), want + "]");
  EXPECT_EQ((*reader)->num_rows(), 1u);
  // Every partition id once, ascending.
  for (size_t i = 1; i < index->partitions().size(); ++i) {
    EXPECT_LT(index->partitions()[i - 1]->id, index->partitions()[i]->id);
  }
}

// New partitions take ids after the stored ones; stored ids near 2^64 leave too few, and the
// build is refused rather than given ids that wrap onto partitions already there.
TEST(InvertedIndex, NewPartitionIdsNeverWrapOntoStoredOnes) {
  struct Case {
    // Ids already taken, with the largest at the end; the last check of the loop relies on that.
    std::vector<uint64_t> existing;
    bool refused;
  };
  // After UINT64_MAX there is no id left; after UINT64_MAX - 1 there is one, too few for a build
  // that needs several. UINT64_MAX - 100000 leaves 100000, which is plenty.
  for (const Case& c : {Case{{0, 1, UINT64_MAX}, true}, Case{{0, 1, UINT64_MAX - 1}, true},
                        Case{{0, 1, UINT64_MAX - 100000}, false}}) {
    SCOPED_TRACE(c.existing.back());
    auto dest = new_store();
    InvertedIndexBuilder builder(plain_params(), c.existing, TokenSetFormat::kFst,
                                 FtsFormatVersion::kV1);
    builder.worker_memory_limit_bytes = 8192;  // many small partitions
    auto stream = stream_of(make_corpus(300, 54));
    auto done = builder.index_documents(*dest, *stream);
    if (c.refused) {
      ASSERT_FALSE(done.has_value());
      EXPECT_NE(text_of(done.error()).find("no partition id is left for a new partition"),
                std::string::npos)
          << text_of(done.error());
      continue;
    }
    ASSERT_TRUE(done.has_value()) << text_of(done.error());
    // Two or more new partitions show that the ids go on rising after the first. Each must lie
    // above the largest stored id, so a wrapped id, being small, would fail here.
    ASSERT_GE(builder.added_partitions().size(), 2u);
    for (uint64_t id : builder.added_partitions()) EXPECT_GT(id, c.existing.back());
  }
}

// The deleted fragments are written as the builder holds them: a run of ids the bitmap keeps
// in an array stays an array (cookie 12346), one it keeps as a run stays a run (12347).
TEST(InvertedIndex, DeletedFragmentsAreWrittenInTheFormTheyAreHeld) {
  for (const bool runs : {false, true}) {
    SCOPED_TRACE(runs);
    InvertedIndexBuilder builder(plain_params(), {}, TokenSetFormat::kFst, FtsFormatVersion::kV1);
    // Fifty consecutive ids fit in one run, and 70000 lies past 65535, so it lands in a second
    // container of the bitmap. The file thus has to hold more than one container.
    for (uint32_t f = 0; f < 50; ++f) builder.deleted_fragments.add(f);
    builder.deleted_fragments.add(70000);
    // runOptimize turns a container into runs where that is smaller: one run in place of fifty
    // separate values. Only this call makes the two rounds differ.
    if (runs) builder.deleted_fragments.runOptimize();
    // The expected bytes are taken from the same bitmap in Roaring's portable format, after the
    // optional conversion, so the stored value must equal the form held at this moment.
    std::string want(builder.deleted_fragments.getSizeInBytes(true), '\0');
    builder.deleted_fragments.write(want.data(), true);
    auto dest = new_store();
    ASSERT_TRUE(builder.write_index_metadata(*dest, {}));
    auto reader = dest->open_index_file("metadata.torvo");
    ASSERT_TRUE(reader.has_value());
    auto batch = (*reader)->read_range(0, 1);
    ASSERT_TRUE(batch.has_value());
    const auto& stored = batch->column(0)->as<arrow::BinaryArray>();
    const auto got = stored.value(0);
    EXPECT_EQ(std::string(got.begin(), got.end()), want);
    ASSERT_GE(got.size(), 2u);
    // The cookie is stored with its low byte first: 12346 is 0x303a and 12347 is 0x303b, so the
    // first byte tells the two forms apart and the second is 0x30 in both.
    EXPECT_EQ(static_cast<uint8_t>(got[0]), runs ? 0x3b : 0x3a);
    EXPECT_EQ(static_cast<uint8_t>(got[1]), 0x30);
  }
}

// The deleted fragments of metadata.torvo: read from its `deleted_fragments` column, empty
// without that column, refused when the column is not binary or its bytes are no bitmap.
TEST(InvertedIndex, DeletedFragmentsOfTheMetadataFile) {
  const auto corpus = make_corpus(50, 7);
  std::shared_ptr<TorvoIndexStore> store;
  build(corpus, plain_params(), {1, 1 << 20}, &store);
  const auto reader = *store->open_index_file("metadata.torvo");
  const auto& stored = reader->schema()->metadata();
  // The file's key-value metadata is copied before the file is replaced. It names the parameters
  // and partitions, and each rewritten file gets it back, so that a load can fail only because of
  // the column under test.
  const std::map<std::string, std::string> metadata(stored.begin(), stored.end());
  RoaringBitmap some;
  some.add(3);
  some.add(5);
  std::string some_bytes(some.getSizeInBytes(true), '\0');
  some.write(some_bytes.data(), true);
  struct Case {
    std::string name;
    arrow::Field field;
    arrow::ArrayRef column;
    // The kind of error expected from the load; nullopt when the index must load.
    std::optional<TorvoErrorKind> fails;
    std::vector<uint32_t> deleted;
  };
  // The second case stores the same bitmap bytes as the first under another column name: they must
  // be ignored and the result be empty, which shows that the column is found by its name.
  const Case cases[] = {
      {"bitmap", arrow::Field("deleted_fragments", arrow::DataType::binary(), false),
       arrow::BinaryArray::from_values({some_bytes}), std::nullopt, {3, 5}},
      {"no such column", arrow::Field("other", arrow::DataType::binary(), false),
       arrow::BinaryArray::from_values({some_bytes}), std::nullopt, {}},
      {"text column", arrow::Field("deleted_fragments", arrow::DataType::utf8(), false),
       arrow::StringArray::from_values(std::vector<std::string>{"x"}), TorvoErrorKind::kInternal,
       {}},
      {"empty bytes", arrow::Field("deleted_fragments", arrow::DataType::binary(), false),
       arrow::BinaryArray::from_values({std::string()}), TorvoErrorKind::kIO, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto schema = arrow::Schema::make({c.field});
    auto batch = arrow::RecordBatch::make(schema, {c.column});
    ASSERT_TRUE(batch.has_value());
    // Writes under the existing name, so the next load reads this file along with the partition
    // files of the build above.
    auto w = store->new_index_file("metadata.torvo", schema);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE((*w)->write_record_batch(*batch).has_value());
    ASSERT_TRUE((*w)->finish(metadata).has_value());
    auto index = InvertedIndex::load(store);
    if (c.fails) {
      ASSERT_FALSE(index.has_value());
      EXPECT_EQ(index.error().kind(), *c.fails) << index.error().to_string();
      if (*c.fails == TorvoErrorKind::kInternal) {
        EXPECT_EQ(index.error().message(), "Expected option to have value");
      }
      continue;
    }
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    std::vector<uint32_t> got;
    // Iterating a Roaring bitmap gives its values in ascending order, so the result can be
    // compared with a plain list.
    for (uint32_t f : (*index)->deleted_fragments()) got.push_back(f);
    EXPECT_EQ(got, c.deleted);
  }
}

// The partition ids of metadata.torvo are read strictly: a list of unsigned 64-bit integers,
// white space around them; anything else fails as an Arrow error with the JSON reader's
// message and where it stopped.
TEST(InvertedIndex, PartitionIdsOfTheMetadataFile) {
  const auto corpus = make_corpus(50, 7);
  std::shared_ptr<TorvoIndexStore> store;
  auto built = build(corpus, plain_params(), {1, 1 << 20}, &store);
  ASSERT_EQ(built->partitions().size(), 1u);
  // The accepted case must name the partition that was really built, since loading goes on to open
  // its files.
  const std::string id = std::to_string(built->partitions().front()->id);
  const auto reader = *store->open_index_file("metadata.torvo");
  ASSERT_OK_AND_ASSIGN(auto rows, reader->read_range(0, reader->num_rows()));
  const auto& stored = reader->schema()->metadata();
  struct Case {
    std::string partitions;
    std::string message;  // empty: loads
  };
  // Columns count the characters read when the reader gives up. "[1.5]" fails after the fourth, at
  // the end of the number; 18446744073709551616 is 2^64, one more than the type can hold, so it is
  // read as a floating point number and fails at 1 + 20 = 21. For the text after the list it is
  // the id's length plus two brackets, a space and the "x", hence size + 4.
  const Case cases[] = {
      {" [ " + id + " ]\n", ""},
      {"[]", ""},
      {R"({"a":1})", "invalid type: map, expected a sequence at line 1 column 7"},
      {"7", "invalid type: integer `7`, expected a sequence at line 1 column 1"},
      {"[-1]", "invalid value: integer `-1`, expected u64 at line 1 column 3"},
      {"[1.5]", "invalid type: floating point `1.5`, expected u64 at line 1 column 4"},
      {R"(["1"])", "invalid type: string \"1\", expected u64 at line 1 column 4"},
      {"[null]", "invalid type: null, expected u64 at line 1 column 5"},
      {"[18446744073709551616]",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 21"},
      {"[" + id + "] x", "trailing characters at line 1 column " + std::to_string(id.size() + 4)},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.partitions);
    std::map<std::string, std::string> metadata(stored.begin(), stored.end());
    // This is the one key that changes. Rows, schema and the other entries are written back as
    // they were, so the message must come from the partition list.
    metadata["partitions"] = c.partitions;
    auto w = store->new_index_file("metadata.torvo", rows.schema());
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE((*w)->write_record_batch(rows).has_value());
    ASSERT_TRUE((*w)->finish(metadata).has_value());
    auto index = InvertedIndex::load(store);
    if (c.message.empty()) {
      ASSERT_TRUE(index.has_value()) << index.error().to_string();
      continue;
    }
    ASSERT_FALSE(index.has_value());
    EXPECT_EQ(index.error().kind(), TorvoErrorKind::kArrow) << index.error().to_string();
    EXPECT_EQ(index.error().message(), c.message);
  }
}

// The slices a batch goes out to the workers in: cut at the row limit, and at the byte limit
// past a slice's first row, whichever comes first; a row longer than the byte limit alone in its
// slice; null rows count no bytes; a sliced batch measured from its own first row; large
// strings alike; without a text column only rows count.
TEST(BuilderShardDriver, SlicesOfABatchByRowsAndBytes) {
  struct Case {
    std::string name;
    std::vector<std::optional<size_t>> lengths;  // nullopt: a null row
    int64_t max_rows, max_bytes;
    // The end of each slice as a row number, exclusive; a slice starts where the one before it
    // ended. The last entry equals the number of rows, and an empty batch has no slices.
    std::vector<int64_t> want;
  };
  // Five rows of 40 bytes under a limit of 100 cut at 2, because a third row would make 120, then
  // at 4, then at the end. Two rows of 50 reach 100 exactly and stay together. In the last case
  // the row limit cuts at 3, the row of 200 bytes stands alone up to 4, three more rows reach 7,
  // and the final one ends at 8.
  const Case cases[] = {
      {"empty batch", {}, 4, 100, {}},
      {"rows only", {1, 1, 1, 1, 1, 1, 1, 1, 1}, 4, 100, {4, 8, 9}},
      {"bytes only", {40, 40, 40, 40, 40}, 100, 100, {2, 4, 5}},
      {"exactly the byte limit", {50, 50, 50}, 100, 100, {2, 3}},
      {"long rows alone", {10, 500, 10, 10, 300}, 100, 100, {1, 2, 4, 5}},
      {"nulls count nothing", {90, std::nullopt, std::nullopt, 10, 1}, 100, 100, {4, 5}},
      {"both limits", {10, 10, 10, 200, 10, 10, 10, 10}, 3, 100, {3, 4, 7, 8}},
  };
  auto schema_of = [](arrow::DataType type) {
    return arrow::Schema::make({arrow::Field("value", type, true),
                                arrow::Field("_rowid", arrow::DataType::uint64(), false)});
  };
  for (const auto& c : cases) {
    std::vector<std::string> texts;
    std::vector<std::optional<std::string_view>> views;
    for (const auto& n : c.lengths) texts.push_back(std::string(n.value_or(0), 'x'));
    // The views are made in a second loop, after texts has its final size. They point into its
    // strings, and a vector that grows moves them, which would leave earlier views dangling for
    // short strings stored inside the string object.
    for (size_t i = 0; i < texts.size(); ++i) {
      views.push_back(c.lengths[i] ? std::optional<std::string_view>(texts[i]) : std::nullopt);
    }
    std::vector<uint64_t> rows(texts.size());
    std::iota(rows.begin(), rows.end(), 0);
    auto utf8 = *arrow::RecordBatch::make(schema_of(arrow::DataType::utf8()),
                                          {arrow::StringArray::from(views),
                                           arrow::UInt64Array::from_values(rows)});
    auto large = *arrow::RecordBatch::make(schema_of(arrow::DataType::large_utf8()),
                                           {arrow::LargeStringArray::from(views),
                                            arrow::UInt64Array::from_values(rows)});
    // The same rows as strings with 32-bit and with 64-bit offsets must be cut alike.
    EXPECT_EQ(dispatch_slice_ends(utf8, c.max_rows, c.max_bytes), c.want) << c.name;
    EXPECT_EQ(dispatch_slice_ends(large, c.max_rows, c.max_bytes), c.want) << c.name;
    // The same rows behind two rows of 1000 bytes, sliced off again.
    std::vector<std::string> padded = {std::string(1000, 'y'), std::string(1000, 'y')};
    // Two long rows in front, which slice(2, ...) hides again. The offsets of the visible rows
    // then start at 2000 instead of 0, and measuring from the start of the buffer would count
    // those bytes toward the first slice.
    std::vector<std::optional<std::string_view>> padded_views = {padded[0], padded[1]};
    padded_views.insert(padded_views.end(), views.begin(), views.end());
    std::vector<uint64_t> padded_rows(padded_views.size());
    std::iota(padded_rows.begin(), padded_rows.end(), 0);
    auto behind = *arrow::RecordBatch::make(schema_of(arrow::DataType::utf8()),
                                            {arrow::StringArray::from(padded_views),
                                             arrow::UInt64Array::from_values(padded_rows)});
    EXPECT_EQ(dispatch_slice_ends(behind.slice(2, int64_t(views.size())), c.max_rows, c.max_bytes),
              c.want)
        << c.name;
  }
  // Without a text column only the row limit cuts.
  auto ids = *arrow::RecordBatch::make(
      arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::uint64(), false)}),
      {arrow::UInt64Array::from_values(std::vector<uint64_t>(7, 1))});
  // Seven rows in steps of three end at 3, 6 and 7. A byte limit of 0 makes no difference, as
  // there is no text to measure.
  EXPECT_EQ(dispatch_slice_ends(ids, 3, 0), (std::vector<int64_t>{3, 6, 7}));
}

// The settings a run fixes at its start: the worker count, each worker's memory limit, the first
// new partition id, and a refused tokenizer before anything starts.
TEST(BuilderShardDriver, SettingsOfARun) {
  // The expected worker counts are computed from the machine's own CPU count, so the cases hold on
  // small machines too.
  const uint64_t cpus = std::max<uint64_t>(1, *cpu_thread_count());
  // The caller's value is copied into a string before it is removed, because the pointer from
  // getenv may become invalid when the environment changes. It is put back near the end of the
  // test.
  const std::optional<std::string> size_env = [] {
    const char* v = std::getenv("TORVO_FTS_PARTITION_SIZE");
    return v ? std::optional<std::string>(v) : std::nullopt;
  }();
  unsetenv("TORVO_FTS_PARTITION_SIZE");
  struct Case {
    const char* name;
    // Changes the plain parameters for one case, so each case shows just the settings it is about.
    std::function<void(InvertedIndexParams&)> set;
    std::vector<uint64_t> existing;
    std::optional<uint64_t> limit_bytes;
    // What the driver must settle on: the worker count, the memory limit per worker in bytes, and
    // the first new partition id.
    uint64_t workers, memory, first;
  };
  const uint64_t mib = 1024 * 1024;
  // Workers are held between 1 and the CPU count. Without other settings each worker gets 2048
  // MiB, while memory_limit_mb is a total to be shared: 1024 MiB among 4 workers is 256 MiB each.
  // A byte limit on the builder overrides both. The first id is one above the largest existing,
  // whatever their order: {9, 2} gives 10.
  const Case cases[] = {
      {"no workers asked is one", [](auto& p) { p.num_workers = 0; }, {}, {}, 1, 2048 * mib, 0},
      {"more workers than cpus", [](auto& p) { p.num_workers = 100000; }, {0, 3, 7}, {}, cpus,
       2048 * mib, 8},
      {"memory limit shared out", [](auto& p) { p.num_workers = 4; p.memory_limit_mb = 1024; },
       {5}, {}, std::min<uint64_t>(4, cpus), 1024 * mib / std::min<uint64_t>(4, cpus), 6},
      {"default size is per worker", [](auto& p) { p.num_workers = 4; }, {}, {},
       std::min<uint64_t>(4, cpus), 2048 * mib, 0},
      {"byte limit given", [](auto& p) { p.num_workers = 2; p.memory_limit_mb = 1; }, {9, 2},
       uint64_t{777}, std::min<uint64_t>(2, cpus), 777, 10},
      // 2^44 MiB is 2^64 bytes: a budget past 64 bits is no limit, not a wrapped one of 0.
      {"budget past 64 bits", [](auto& p) { p.num_workers = 1; p.memory_limit_mb = 1ull << 44; },
       {}, {}, 1, UINT64_MAX, 0},
  };
  for (const auto& c : cases) {
    auto params = plain_params();
    c.set(params);
    InvertedIndexBuilder builder(params, c.existing, TokenSetFormat::kFst, FtsFormatVersion::kV1);
    builder.worker_memory_limit_bytes = c.limit_bytes;
    auto d = BuilderShardDriver::make(builder);
    ASSERT_TRUE(d.has_value()) << c.name;
    EXPECT_EQ(d->num_workers(), c.workers) << c.name;
    EXPECT_EQ(d->worker_memory_limit(), c.memory) << c.name;
    EXPECT_EQ(d->first_partition_id(), c.first) << c.name;
  }
  // The variable is read in MiB and, like the default, holds for each worker. The next value,
  // "3x", must be refused with a message naming the variable instead of being read as 3.
  setenv("TORVO_FTS_PARTITION_SIZE", "3", 1);
  {
    InvertedIndexBuilder builder(plain_params(), {}, TokenSetFormat::kFst, FtsFormatVersion::kV1);
    EXPECT_EQ(BuilderShardDriver::make(builder)->worker_memory_limit(), 3 * mib);
  }
  setenv("TORVO_FTS_PARTITION_SIZE", "3x", 1);
  {
    InvertedIndexBuilder builder(plain_params(), {}, TokenSetFormat::kFst, FtsFormatVersion::kV1);
    auto d = BuilderShardDriver::make(builder);
    ASSERT_FALSE(d.has_value());
    EXPECT_NE(d.error().to_string().find(
                  "failed to parse TORVO_FTS_PARTITION_SIZE: invalid digit found in string"),
              std::string::npos)
        << d.error().to_string();
  }
  // An optional "+" is read; an empty value is no number, not the default.
  for (const auto& [text, mb] : std::vector<std::pair<const char*, std::optional<uint64_t>>>{
           {"+5", 5}, {"", std::nullopt}, {"-1", std::nullopt}, {"1 ", std::nullopt}}) {
    // Text that is no plain unsigned number fails the whole driver: a minus sign and a trailing
    // space are refused as firmly as letters.
    setenv("TORVO_FTS_PARTITION_SIZE", text, 1);
    InvertedIndexBuilder builder(plain_params(), {}, TokenSetFormat::kFst, FtsFormatVersion::kV1);
    auto d = BuilderShardDriver::make(builder);
    ASSERT_EQ(d.has_value(), mb.has_value()) << text;
    if (mb) {
      EXPECT_EQ(d->worker_memory_limit(), *mb * mib) << text;
    }
  }
  // Puts the environment back as it was found, distinguishing a variable that was unset from one
  // that had a value.
  if (size_env) {
    setenv("TORVO_FTS_PARTITION_SIZE", size_env->c_str(), 1);
  } else {
    unsetenv("TORVO_FTS_PARTITION_SIZE");
  }
  // The driver is made before a worker starts or a document is read, so a bad tokenizer name is
  // reported without partial output.
  auto bad = plain_params();
  bad.base_tokenizer = "Simple";
  InvertedIndexBuilder builder(bad, {}, TokenSetFormat::kFst, FtsFormatVersion::kV1);
  auto refused = BuilderShardDriver::make(builder);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("unknown base tokenizer Simple"), std::string::npos)
      << refused.error().to_string();
}

// Without TORVO_FTS_NUM_SHARDS the build asks for half the CPU threads and the I/O core
// reservation together, at least one.
TEST(BuilderShardDriver, ShardCountDefault) {
  const char* given = std::getenv("TORVO_FTS_NUM_SHARDS");
  // Saved as a copy for the same reason as in any test that changes the environment: the pointer
  // from getenv need not survive the next setenv.
  const std::optional<std::string> saved = given ? std::optional<std::string>(given) : std::nullopt;
  unsetenv("TORVO_FTS_NUM_SHARDS");
  // With 8 CPU threads and 2 reserved I/O cores this gives (8 + 2) / 2 = 5. The sum is halved as a
  // whole and rounded down, which can differ from halving the two apart, and the maximum keeps a
  // result of 0 away.
  const uint64_t want = std::max<uint64_t>(1, (*cpu_thread_count() + *io_core_reservation()) / 2);
  EXPECT_EQ(fts_num_shards(), want);
  setenv("TORVO_FTS_NUM_SHARDS", "+3", 1);
  EXPECT_EQ(fts_num_shards(), 3u);
  if (saved) {
    setenv("TORVO_FTS_NUM_SHARDS", saved->c_str(), 1);
  } else {
    unsetenv("TORVO_FTS_NUM_SHARDS");
  }
}

// Tail partitions of other settings are not merged; the refusal names both settings.
TEST(BuilderShardDriver, TailPartitionsOfOtherSettingsAreNotMerged) {
  using V = FtsFormatVersion;
  // The settings of the second tail partition; the first is fixed at positions, Fst and V1. Each
  // case changes one of the three, so the message must name exactly that one, with the first
  // partition's value before the second's.
  struct Case {
    bool positions;
    TokenSetFormat format;
    V version;
    std::string message;
  };
  const std::vector<Case> cases = {
      {false, TokenSetFormat::kFst, V::kV1,
       "cannot merge partitions with mismatched positions settings: true vs false"},
      {true, TokenSetFormat::kArrow, V::kV1,
       "cannot merge partitions with mismatched token set formats: Fst vs Arrow"},
      {true, TokenSetFormat::kFst, V::kV2,
       "cannot merge partitions with mismatched FTS format versions: V1 vs V2"},
  };
  for (const auto& c : cases) {
    std::vector<PartitionBuilder> tails;
    tails.emplace_back(0, true, TokenSetFormat::kFst, V::kV1);
    tails.emplace_back(1, c.positions, c.format, c.version);
    // The tails are moved in, so the merge owns the builders and the vector is not used again.
    auto merged = merge_tail_partitions(std::move(tails));
    ASSERT_FALSE(merged.has_value()) << c.message;
    EXPECT_NE(merged.error().to_string().find(c.message), std::string::npos)
        << merged.error().to_string();
  }
}

// An id mask gives one metadata file per partition; an empty input writes no partition and an
// index that answers nothing.
TEST(InvertedIndex, PartitionMetadataFilesAndEmptyInput) {
  auto store = new_store();
  auto one_worker = plain_params();
  // One worker, so that the two short documents further down end up in one new partition, whose id
  // can then be checked exactly.
  one_worker.num_workers = 1;
  // The existing ids are out of order on purpose of the id check below: the next one must follow
  // 7, the largest, and not 3, the last.
  InvertedIndexBuilder builder(one_worker, {0, 7, 3}, TokenSetFormat::kFst,
                               FtsFormatVersion::kV2);
  builder.id_mask = uint64_t{5} << 32;
  // Writes metadata for two ids. With a mask set, the comparison of file names shows one file for
  // each and no common metadata.torvo.
  ASSERT_TRUE(builder.write_index_metadata(*store, {3, 9}).has_value());
  std::set<std::string> names;
  auto files = store->list_files_with_sizes();
  ASSERT_TRUE(files.has_value());
  for (const auto& f : *files) names.insert(f.path);
  EXPECT_EQ(names, (std::set<std::string>{"part_3_metadata.torvo", "part_9_metadata.torvo"}));
  auto part = *store->open_index_file("part_9_metadata.torvo");
  // Each of these files lists its own partition alone, but still records the codecs, here those of
  // version 2.
  EXPECT_EQ(part->schema()->metadata().at("partitions"), "[9]");
  EXPECT_EQ(part->schema()->metadata().at("posting_tail_codec"), "varint_delta_v1");
  EXPECT_EQ(part->schema()->metadata().at("positions_codec"), "packed_delta_v1");

  // New ids continue after the largest existing one and carry the mask.
  Corpus c{{"a b", "b c"}, {1, 2}};
  auto stream = stream_of(c);
  ASSERT_TRUE(builder.index_documents(*store, *stream).has_value());
  ASSERT_EQ(builder.added_partitions().size(), 1u);
  // The largest existing id is 7, so the new one counts as 8, and the mask fills the upper half: 5
  // * 2^32 + 8.
  EXPECT_EQ(builder.added_partitions()[0], (uint64_t{5} << 32) | 8);

  // A stream without columns is the caller's fault, named as such.
  auto no_columns = query::exec::MemoryStream::make(arrow::Schema::make({}), {});
  auto refused = builder.index_documents(*store, *no_columns);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kInvalidInput) << refused.error().to_string();

  // Documents without a single token, and no others, give an index with no partition. Loading and
  // searching it must still work and find nothing.
  Corpus empty{{"", "  ,, "}, {1, 2}};
  auto index = build(empty, plain_params(), {2, std::nullopt});
  EXPECT_TRUE(index->partitions().empty());
  auto hits = index->bm25_search("a", FtsSearchParams{}, Operator::kOr);
  ASSERT_TRUE(hits.has_value());
  EXPECT_TRUE(hits->row_ids.empty());
}

// The comparison counter: without a limit every document a query's cursors lead to is examined
// once, in every layout; a limit lets WAND skip documents; the allow-list walk counts the allowed
// rows the partition holds.
TEST(InvertedIndex, SearchCountsTheDocumentsItExamines) {
  const auto corpus = make_corpus(2000, 17);
  for (const auto& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    auto index = build(corpus, plain_params(), layout.options);
    for (const auto& q : kQueries) {
      // The number of documents with at least one of the words, which is what an unlimited Or
      // search has to look at.
      const auto matching = brute_force(corpus, q, true).size();
      // A new metrics object for each search, because the counters add up over the calls they are
      // passed to.
      IndexSearchMetrics all;
      ASSERT_TRUE(index->bm25_search(join(q, " "), FtsSearchParams{}, Operator::kOr, nullptr, &all));
      EXPECT_EQ(all.index_comparisons.load(), matching) << join(q, " ");
      FtsSearchParams top;
      top.limit = 3;
      IndexSearchMetrics some;
      ASSERT_TRUE(index->bm25_search(join(q, " "), top, Operator::kOr, nullptr, &some));
      EXPECT_LE(some.index_comparisons.load(), matching) << join(q, " ");
      // If something matches, at least one document must have been examined. Together with the
      // bound above this rules out a counter that stays at 0.
      if (matching > 0) {
        EXPECT_GT(some.index_comparisons.load(), 0u) << join(q, " ");
      }
    }
    // Common terms on one partition: WAND examines fewer documents than match.
    if (index->partitions().size() == 1) {
      FtsSearchParams top;
      top.limit = 1;
      IndexSearchMetrics m;
      // A limit of 1 raises the threshold as early as possible, so documents that cannot beat the
      // best one are passed over, and the count must be strictly below the number of matches.
      ASSERT_TRUE(index->bm25_search("w0 w1 w39", top, Operator::kOr, nullptr, &m));
      EXPECT_LT(m.index_comparisons.load(), brute_force(corpus, {"w0", "w1", "w39"}, true).size());
    }
    if (index->partitions().size() == 1) {
      RowAddrTreeMap allowed;
      // Each 25th row makes 80 of the 2000.
      for (size_t i = 0; i < corpus.rows.size(); i += 25) allowed.insert(corpus.rows[i]);
      auto mask = std::make_shared<const RowAddrMask>(RowAddrMask::allow_list(allowed));
      // Any percent from 100 up walks the allowed rows, the largest ones too (their product
      // with the document count is past 64 bits).
      for (uint64_t percent : {uint64_t{100}, uint64_t{1} << 63, UINT64_MAX}) {
        SCOPED_TRACE(percent);
        FtsSearchParams walk;
        walk.flat_search_percent = percent;
        IndexSearchMetrics m;
        ASSERT_TRUE(index->bm25_search("w39", walk, Operator::kOr, mask, &m));
        // The walk looks at each allowed row whether or not it contains "w39", so the count equals
        // the size of the allow list and not the number of hits.
        EXPECT_EQ(m.index_comparisons.load(), allowed.len().value_or(0));
      }
    }
    // A limit of 0 searches nothing and counts nothing.
    FtsSearchParams none;
    none.limit = 0;
    IndexSearchMetrics zero;
    ASSERT_TRUE(index->bm25_search("w0", none, Operator::kOr, nullptr, &zero));
    EXPECT_EQ(zero.index_comparisons.load(), 0u);
  }
}

// A list column indexes every element as a document of its own under its row's id: the scores
// equal those of an index over the elements as separate text rows, and a row with two matching
// elements comes back once, with the better score.
TEST(InvertedIndex, ListElementsAreDocumentsOfTheirRow) {
  const Corpus elements = make_corpus(600, 31);
  // Rows of 0-4 elements; the element texts in order form `elements`.
  std::mt19937 rng(5);
  std::vector<std::vector<std::string>> lists;
  std::vector<uint64_t> list_rows;
  Corpus flat;
  for (size_t e = 0; e < elements.texts.size();) {
    // Between 0 and 4 elements, but no more than are left. A draw of 0 makes a row with an empty
    // list and leaves e where it is; the loop ends because later draws move it on.
    const size_t k = std::min<size_t>(rng() % 5, elements.texts.size() - e);
    // Row ids start at 1000, which keeps them apart from the element numbers used in the
    // reference.
    const uint64_t row = 1000 + list_rows.size();
    lists.emplace_back(elements.texts.begin() + int64_t(e), elements.texts.begin() + int64_t(e + k));
    list_rows.push_back(row);
    // flat has one entry per element, with the id of the row that holds it. Rows with an empty
    // list leave no entry.
    for (size_t i = 0; i < k; ++i) {
      flat.texts.push_back(elements.texts[e + i]);
      flat.rows.push_back(row);
    }
    e += k;
  }
  auto schema = arrow::Schema::make(
      {arrow::Field("tags", arrow::DataType::list(arrow::DataType::utf8()), true),
       arrow::Field("_rowid", arrow::DataType::uint64(), false)});
  std::vector<arrow::RecordBatch> batches;
  for (size_t i = 0; i < lists.size(); i += 50) {
    arrow::ListBuilder b(std::make_unique<arrow::StringBuilder>());
    std::vector<uint64_t> ids;
    for (size_t j = i; j < std::min(lists.size(), i + 50); ++j) {
      // The elements are appended to the child builder first, and append(true) then closes them
      // into one non-null list. Calling it without new elements makes an empty list.
      for (const auto& t : lists[j]) b.values_as<arrow::StringBuilder>().append(t);
      b.append(true);
      ids.push_back(list_rows[j]);
    }
    batches.push_back(*arrow::RecordBatch::make(schema, {*b.finish(), arrow::UInt64Array::from_values(ids)}));
  }
  // The elements as text rows numbered in order, for the reference scores.
  Corpus by_element{flat.texts, std::vector<uint64_t>(flat.texts.size())};
  // Rows are numbered 0, 1, 2 and so on, so a row id in the reference result is also an index into
  // flat.rows.
  std::iota(by_element.rows.begin(), by_element.rows.end(), 0);
  for (const auto& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    auto store = new_store();
    auto params = plain_params();
    // Trains directly on the list stream instead of through build, which takes a corpus of texts,
    // so the layout's worker count and memory limit are applied by hand.
    params.num_workers = layout.options.workers;
    auto stream = query::exec::MemoryStream::make(schema, batches);
    auto built = train_inverted_index(*stream, *store, params,
                                      std::make_shared<NoopIndexBuildProgress>(),
                                      layout.options.memory_bytes);
    ASSERT_TRUE(built) << text_of(built.error());
    auto index = *InvertedIndex::load(store);
    for (const auto& q : kQueries) {
      for (bool is_or : {true, false}) {
        // Per row the best of its elements' scores.
        std::map<uint64_t, float> want;
        // Here e is an element number. The first score of a row is inserted, and later ones
        // replace it only when higher: elements scoring 1.2 and 2.0 give the row 2.0, not their
        // sum.
        for (const auto& [e, score] : brute_force(by_element, q, is_or)) {
          auto [it, fresh] = want.try_emplace(flat.rows[e], score);
          if (!fresh) it->second = std::max(it->second, score);
        }
        auto hits = index->bm25_search(join(q, " "), FtsSearchParams{},
                                       is_or ? Operator::kOr : Operator::kAnd);
        ASSERT_TRUE(hits) << text_of(hits.error());
        // as_map would fold a repeated row into one entry, so uniqueness is checked on the plain
        // list of row ids.
        EXPECT_EQ(std::set<uint64_t>(hits->row_ids.begin(), hits->row_ids.end()).size(),
                  hits->row_ids.size())
            << join(q, " ");
        expect_scores(as_map(*hits), want, join(q, " "));
      }
    }
  }
}

// A binary JSON column is indexed as path,type,value tokens and searched with triples, after
// the index is loaded again.
TEST(InvertedIndex, JsonColumnsAreSearchedByPathTypeAndValue) {
  // Row 0 has the word "World" under b.x and row 2 has it under c, so a search that ignored the
  // path would return both. The last row is null and must match nothing.
  const std::vector<std::optional<std::string>> docs = {
      R"({"b": {"x": "Hello World"}, "a": [1, 2.5, null, true]})",
      R"({"b": {"x": "hello"}, "a": [3]})",
      R"({"c": "World"})",
      std::nullopt,
  };
  arrow::BaseBinaryBuilder<arrow::LargeBinaryType> column;
  for (const auto& d : docs) {
    if (!d) {
      column.append_null();
      continue;
    }
    // The column holds the binary encoding, not JSON text, so each document is encoded before it
    // is appended.
    auto bytes = *jsonb::encode_json_text(*d);
    column.append(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // The extension name in the field's metadata marks this binary column as JSON. No tokenizer is
  // named in the parameters, so the "json" found after loading must have come from this field.
  auto schema = arrow::Schema::make(
      {arrow::Field("doc", arrow::DataType::large_binary(), true,
                    {{"ARROW:extension:name", "torvo.json"}}),
       arrow::Field("_rowid", arrow::DataType::uint64(), false)});
  auto batch = *arrow::RecordBatch::make(
      schema, {*column.finish(), arrow::UInt64Array::from_values(std::vector<uint64_t>{0, 1, 2, 3})});
  auto store = new_store();
  auto params = plain_params();
  params.num_workers = 2;
  auto stream = query::exec::MemoryStream::make(schema, std::vector<arrow::RecordBatch>{batch});
  auto built = train_inverted_index(*stream, *store, params,
                                    std::make_shared<NoopIndexBuildProgress>());
  ASSERT_TRUE(built) << text_of(built.error());
  auto index = *InvertedIndex::load(store);
  EXPECT_EQ(index->params().torvo_tokenizer, std::optional<std::string>("json"));
  struct Case {
    std::string query;
    Operator op;
    std::set<uint64_t> rows;
  };
  // A query is one or more path,type,value triples separated by semicolons. String values are
  // split into words and compared without case, so "Hello" finds both spellings. Elements of an
  // array are found under the array's own path. The last case asks for a number found only in row
  // 1 and a word found only in row 0, so And returns nothing.
  const std::vector<Case> cases = {
      {"b.x,str,Hello", Operator::kOr, {0, 1}},
      {"b.x,str,world", Operator::kOr, {0}},
      {"c,str,world", Operator::kOr, {2}},
      {"a,number,1", Operator::kOr, {0}},
      {"a,number,2.5;a,bool,true", Operator::kAnd, {0}},
      {"a,null,null;a,number,3", Operator::kOr, {0, 1}},
      {"a,number,3;b.x,str,world", Operator::kAnd, {}},
  };
  for (const auto& c : cases) {
    auto hits = index->bm25_search(c.query, FtsSearchParams{}, c.op);
    ASSERT_TRUE(hits) << c.query << ": " << text_of(hits.error());
    EXPECT_EQ(std::set<uint64_t>(hits->row_ids.begin(), hits->row_ids.end()), c.rows) << c.query;
  }
  // An unknown type is an error that names it, rather than a query without hits.
  auto bad = index->bm25_search("a,text,x", FtsSearchParams{}, Operator::kOr);
  ASSERT_FALSE(bad);
  EXPECT_NE(text_of(bad.error()).find("Invalid triple type: text"), std::string::npos);
}

// With no tokenizer named, a training whose document column is neither text nor JSON is refused
// by the column's JSON check before any document is read, and writes nothing.
TEST(InvertedIndex, TrainingRefusesAColumnThatIsNeitherTextNorJson) {
  // A binary column without the JSON mark and a column of integers. The stream holds no batch, so
  // the refusal can only come from its schema.
  for (const auto& type : {arrow::DataType::large_binary(), arrow::DataType::int64()}) {
    auto schema = arrow::Schema::make({arrow::Field("doc", type, true),
                                       arrow::Field("_rowid", arrow::DataType::uint64(), false)});
    auto stream = query::exec::MemoryStream::make(schema, std::vector<arrow::RecordBatch>{});
    auto store = new_store();
    auto built = train_inverted_index(*stream, *store, plain_params(),
                                      std::make_shared<NoopIndexBuildProgress>());
    ASSERT_FALSE(built) << type.to_string();
    EXPECT_EQ(built.error().kind(), TorvoError::Kind::kInvalidInput);
    EXPECT_NE(text_of(built.error()).find("field doc is not json"), std::string::npos)
        << text_of(built.error());
    EXPECT_FALSE(has_metadata(*store));
  }
}

// A search counts each posting list it has to read, once per list and partition; lists served
// from the cache count nothing.
TEST(InvertedIndex, SearchCountsThePostingListsItReads) {
  const auto corpus = make_corpus(900, 53);
  std::shared_ptr<TorvoIndexStore> store;
  build(corpus, plain_params(), {3, 4096}, &store);
  // A cache of 64 MiB, given to the index at loading, is what lets the second search find the
  // lists of the first.
  auto cache = TorvoCache::with_capacity(64 << 20);
  auto index = InvertedIndex::load(store, nullptr, cache);
  ASSERT_TRUE(index.has_value()) << text_of(index.error());
  // The expected number of reads: one for each pair of partition and query word where the
  // partition's dictionary has the word. Partitions that lack a word have no list to read.
  uint64_t lists = 0;
  for (const auto& p : (*index)->partitions()) {
    for (const char* t : {"w1", "w3"}) lists += p->part.tokens.get(t).has_value() ? 1 : 0;
  }
  ASSERT_GT(lists, 2u);
  // The same query runs twice. The first run must read each list once, even though "w1" appears
  // twice in the query; the second finds them in the cache and reads none.
  for (uint64_t expected : {lists, uint64_t{0}}) {
    IndexSearchMetrics metrics;
    ASSERT_TRUE((*index)->bm25_search("w1 w3 w1", FtsSearchParams{}, Operator::kOr, nullptr,
                                      &metrics));
    EXPECT_EQ(metrics.parts_loaded.load(), expected);
  }
}

// Prewarm fills the cache with every list of every partition, of both layouts, without positions;
// the searches after it read no list and answer as before.
TEST(InvertedIndex, PrewarmCachesEveryListOnce) {
  // The same corpus is stored in two layouts, several partitions and one keyed by row, and both go
  // through the same checks against a one-partition index.
  const auto corpus = make_corpus(900, 51);
  std::shared_ptr<TorvoIndexStore> partitioned;
  auto source = build(corpus, plain_params(), {3, 4096}, &partitioned);
  ASSERT_GT(source->partitions().size(), 2u);
  auto single = build(corpus, plain_params(), {1, std::nullopt});
  auto row_keyed = new_store();
  write_legacy_layout(*single, *row_keyed, true, 11);
  for (const auto& store : {partitioned, row_keyed}) {
    auto cache = TorvoCache::with_capacity(64 << 20);
    auto index = InvertedIndex::load(store, nullptr, cache);
    ASSERT_TRUE(index.has_value()) << text_of(index.error());
    const std::string what = (*index)->legacy() ? "row-keyed" : "partitioned";
    ASSERT_TRUE((*index)->prewarm().has_value()) << what;
    IndexSearchMetrics metrics;
    uint64_t lists = 0;
    for (const auto& p : (*index)->partitions()) {
      // Loads each list of the partition through the ordinary path, with metrics attached and
      // without positions. If the prewarm had missed one, it would be read now and counted in
      // parts_loaded; comparing the length also catches a list cached under the wrong token.
      for (uint32_t t = 0; t < p->part.postings->num_tokens(); ++t, ++lists) {
        auto list = p->part.postings->load_postings(t, false, &metrics);
        ASSERT_TRUE(list.has_value()) << what;
        EXPECT_EQ(list->length, p->part.postings->length(t)) << what << " token " << t;
      }
    }
    // Shows that the loop above really visited the vocabulary, so that a count of 0 reads means
    // something.
    EXPECT_GE(lists, 40u) << what;
    EXPECT_EQ(metrics.parts_loaded.load(), 0u) << what << ": a list was read after the prewarm";
    // The same metrics object goes on counting, so the 0 expected below covers the direct loads
    // and this search together.
    auto searched = (*index)->bm25_search("w1 w3", FtsSearchParams{}, Operator::kOr, nullptr,
                                          &metrics);
    ASSERT_TRUE(searched.has_value());
    EXPECT_EQ(metrics.parts_loaded.load(), 0u) << what;
    expect_same_answers(**index, *single, true, what + " after prewarm");
    // A second prewarm replaces the entries and leaves the answers alone.
    ASSERT_TRUE((*index)->prewarm().has_value());
    expect_same_answers(**index, *single, true, what + " after a second prewarm");
  }
  // An index without partitions prewarms without reading anything.
  auto empty_store = new_store();
  // Training on no documents still writes metadata, which is what makes an index without
  // partitions loadable here.
  auto none = stream_of(Corpus{});
  ASSERT_TRUE(train_inverted_index(*none, *empty_store, plain_params(),
                                   std::make_shared<NoopIndexBuildProgress>(), std::nullopt)
                  .has_value());
  auto empty = InvertedIndex::load(empty_store);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE((*empty)->prewarm().has_value());
}

}  // namespace
}  // namespace torvo::index
