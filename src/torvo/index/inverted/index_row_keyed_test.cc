/*
 * Checks that full-text indexes in the older single-partition layout, whose posting lists name row
 * ids, still load, search, update and remap like current ones. Each test builds an index in the
 * current layout, has write_legacy_layout write it out in the old form to a fresh store, and loads
 * that store. The index it was built from, or a new build over the expected rows, then serves as
 * the reference for answers and scores. Update and remap write to a second store, which must load
 * as a non-legacy index. The last two tests corrupt the posting lists or their offsets and pin
 * down which step reports the error.
 */
#include "torvo/index/inverted/index.h"
#include "torvo/index/inverted/tokens_contains.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/test_util.h"
#include "platform/jsonb/jsonb.h"
#include "platform/query/exec/stream.h"
#include "torvo/core/cpu_pool.h"
#include "torvo/index/inverted/index_test_util.h"

namespace torvo::index {
namespace {

// Runs once with and once without positions, because the old layout may lack them and then only
// phrase queries should fail.
TEST(InvertedIndex, RowKeyedLayoutSearchesLikeItsSource) {
  const auto corpus = make_corpus(1100, 41);
  for (bool positions : {true, false}) {
    SCOPED_TRACE(positions ? "with positions" : "without positions");
    auto source = build(corpus, plain_params(positions), {1, std::nullopt});
    auto store = new_store();
    write_legacy_layout(*source, *store, positions, 5);
    auto legacy = InvertedIndex::load(store);
    ASSERT_TRUE(legacy.has_value()) << text_of(legacy.error());
    EXPECT_TRUE((*legacy)->legacy());
    expect_same_answers(**legacy, *source, positions, "row-keyed");
    // The answers are also the brute force's (the source could share a fault).
    for (Operator op : {Operator::kOr, Operator::kAnd}) {
      auto hits = (*legacy)->bm25_search("w1 w2", FtsSearchParams{}, op);
      ASSERT_TRUE(hits.has_value());
      expect_scores(as_map(*hits), brute_force(corpus, {"w1", "w2"}, op == Operator::kOr), "w1 w2");
    }
    // Setting phrase_slop, even to 0, makes this a phrase query, which needs positions. The index
    // must answer with an error, since an empty result would look like a genuine lack of matches.
    if (!positions) {
      FtsSearchParams phrase;
      phrase.phrase_slop = 0;
      auto refused = (*legacy)->bm25_search("w1 w2", phrase, Operator::kAnd);
      ASSERT_FALSE(refused.has_value());
      EXPECT_NE(text_of(refused.error()).find("position is not found"), std::string::npos);
    }
    ASSERT_TRUE((*legacy)->prewarm().has_value());
    auto frags = (*legacy)->calculate_included_frags();
    ASSERT_TRUE(frags.has_value());
    // Rounds up to whole fragments of 300 rows: 1100 rows give (1100 + 299) / 300 = 4, the last
    // one partly filled.
    EXPECT_EQ(frags->cardinality(), (corpus.rows.size() + 299) / 300);
  }
}

// A row-keyed docs file in shuffled order still numbers its documents by ascending row id, so
// equal scores cut at the limit keep the lowest rows, as the document-keyed source does.
TEST(InvertedIndex, RowKeyedLayoutNumbersDocumentsByRowId) {
  Corpus corpus;
  for (uint64_t d = 0; d < 60; ++d) {
    corpus.texts.push_back(d % 3 == 0 ? "w1 w2" : "w3 w4");
    // Row ids ascend with d but leave gaps and cross the high 32 bits every 20 documents: d = 19
    // gives 96, d = 20 gives (1 << 32) + 101. A document number therefore can't be mistaken for
    // its row id.
    corpus.rows.push_back(((d / 20) << 32) + 5 * d + 1);
  }
  auto source = build(corpus, plain_params(false), {1, std::nullopt});
  for (uint32_t seed : {12u, 13u}) {
    SCOPED_TRACE(seed);
    auto store = new_store();
    write_legacy_layout(*source, *store, false, seed);
    ASSERT_OK_AND_ASSIGN(auto legacy, InvertedIndex::load(store));
    const auto& docs = legacy->partitions().front()->part.docs;
    ASSERT_EQ(docs.len(), corpus.rows.size());
    EXPECT_EQ(docs.row_ids(), corpus.rows) << "documents in ascending row-id order";
    // The two lookups must be inverses, or postings translated from row ids would land on the
    // wrong documents.
    for (uint32_t d = 0; d < docs.len(); ++d) EXPECT_EQ(docs.doc_id(docs.row_id(d)), d);
    for (uint64_t limit : {1, 3, 7}) {
      FtsSearchParams params;
      params.limit = limit;
      ASSERT_OK_AND_ASSIGN(auto got, legacy->bm25_search("w1", params, Operator::kOr));
      ASSERT_OK_AND_ASSIGN(auto want, source->bm25_search("w1", params, Operator::kOr));
      std::set<uint64_t> lowest;
      // Every third document has the same text "w1 w2", so all matches for w1 tie and only the
      // document order decides the cut. For limit 3 the loop takes d = 0, 3, 6, which are rows 1,
      // 16 and 31.
      for (uint64_t d = 0; lowest.size() < limit; d += 3) lowest.insert(corpus.rows[d]);
      EXPECT_EQ(std::set<uint64_t>(got.row_ids.begin(), got.row_ids.end()), lowest);
      EXPECT_EQ(as_map(got), as_map(want));
    }
  }
}

// The update must carry the old documents over into the new layout and add the new ones. Scores
// are compared with a single build over both corpora, which holds only if the statistics span all
// partitions.
TEST(InvertedIndex, RowKeyedLayoutUpdateKeepsItsDocuments) {
  const auto a = make_corpus(600, 43, 0);
  const auto b = make_corpus(400, 44, uint64_t{100} << 32);
  Corpus both = a;
  both.texts.insert(both.texts.end(), b.texts.begin(), b.texts.end());
  both.rows.insert(both.rows.end(), b.rows.begin(), b.rows.end());
  auto source = build(a, plain_params(), {1, std::nullopt});
  auto store = new_store();
  write_legacy_layout(*source, *store, true, 6);
  auto legacy = *InvertedIndex::load(store);
  // Caps each update worker's memory at 8192 bytes for the 400 new documents.
  legacy->update_worker_memory_limit_bytes = 8192;
  auto dest = new_store();
  auto stream = stream_of(b);
  auto updated = legacy->update(*stream, *dest);
  ASSERT_TRUE(updated.has_value()) << text_of(updated.error());
  auto after = InvertedIndex::load(dest);
  ASSERT_TRUE(after.has_value()) << text_of(after.error());
  EXPECT_FALSE((*after)->legacy());
  // More than one partition shows that the new rows were not folded into the one holding the old
  // documents.
  EXPECT_GT((*after)->partitions().size(), 1u);
  EXPECT_EQ((*after)->partitions().front()->id, 0u);
  auto whole = build(both, plain_params(), {1, std::nullopt});
  expect_same_answers(**after, *whole, true, "row-keyed update");
  // An empty update still writes the old documents into the new layout.
  auto empty_dest = new_store();
  auto none = stream_of(Corpus{});
  ASSERT_TRUE(legacy->update(*none, *empty_dest).has_value());
  expect_same_answers(**InvertedIndex::load(empty_dest), *source, true, "row-keyed empty update");
}

TEST(InvertedIndex, RowKeyedLayoutRemapEqualsBuildOfTheSurvivors) {
  const auto corpus = make_corpus(800, 45);
  auto source = build(corpus, plain_params(), {1, std::nullopt});
  auto store = new_store();
  write_legacy_layout(*source, *store, true, 7);
  auto legacy = *InvertedIndex::load(store);
  // A mapping entry with nullopt deletes the row, one with a value moves it, and a row with no
  // entry keeps its id.
  RowAddrMapping mapping;
  Corpus survivors;
  for (size_t i = 0; i < corpus.rows.size(); ++i) {
    if (i % 4 == 0) {
      mapping[corpus.rows[i]] = std::nullopt;
      continue;
    }
    uint64_t row = corpus.rows[i];
    // Of every four rows the first is deleted, the second moves and the other two stay. Row index
    // 5, for example, moves to (60 << 32) + 5, while indexes 6 and 7 get no mapping entry.
    if (i % 4 == 1) {
      const uint64_t moved_to = (uint64_t{60} << 32) + i;
      mapping[row] = moved_to;
      row = moved_to;
    }
    survivors.texts.push_back(corpus.texts[i]);
    survivors.rows.push_back(row);
  }
  auto dest = new_store();
  auto remapped = legacy->remap(mapping, *dest);
  ASSERT_TRUE(remapped.has_value()) << text_of(remapped.error());
  auto after = InvertedIndex::load(dest);
  ASSERT_TRUE(after.has_value()) << text_of(after.error());
  EXPECT_FALSE((*after)->legacy());
  auto fresh = build(survivors, plain_params(), {1, std::nullopt});
  expect_same_answers(**after, *fresh, true, "row-keyed remap");
}

// Damage inside a list is not noticed by load, which must succeed here; it surfaces when the list
// is read.
TEST(InvertedIndex, DamagedRowKeyedListsAreRefused) {
  const auto corpus = make_corpus(300, 47);
  auto source = build(corpus, plain_params(), {1, std::nullopt});
  struct Case {
    const char* name;
    std::function<void(std::vector<std::vector<LegacyRow>>&)> damage;
    const char* message;
    // True when only positions are corrupt and the row ids are still good, so a read that skips
    // positions succeeds.
    bool positions_damaged = false;
  };
  // Each damages the longest list.
  using Lists = std::vector<std::vector<LegacyRow>>;
  // The explicit reference return type lets the damage functions edit the list in place; a deduced
  // type would hand them a copy. The longest list is used because the cases index up to its fourth
  // entry.
  auto longest = [](Lists& lists) -> std::vector<LegacyRow>& {
    return *std::max_element(lists.begin(), lists.end(),
                             [](const auto& a, const auto& b) { return a.size() < b.size(); });
  };
  const Case cases[] = {
      {"row the documents lack", [&](Lists& l) { longest(l)[3].row = uint64_t{77} << 40; },
       "which the documents file does not hold"},
      {"row listed twice", [&](Lists& l) { longest(l)[1].row = longest(l)[0].row; }, "twice"},
      {"negative position", [&](Lists& l) { longest(l)[0].positions = {-3}; }, "negative", true},
      {"positions out of order", [&](Lists& l) { longest(l)[2].positions = {5, 2}; },
       "not ascending", true},
  };
  for (const auto& c : cases) {
    auto store = new_store();
    write_legacy_layout(*source, *store, true, 8, c.damage);
    auto legacy = InvertedIndex::load(store);
    ASSERT_TRUE(legacy.has_value()) << c.name << ": " << text_of(legacy.error());
    // Remap reads every list with its positions.
    auto dest = new_store();
    // An empty mapping changes no row, yet remap still has to read and rewrite all the lists, so
    // the damage can't go unnoticed.
    auto remapped = (*legacy)->remap(RowAddrMapping{}, *dest);
    ASSERT_FALSE(remapped.has_value()) << c.name;
    EXPECT_EQ(remapped.error().kind(), TorvoErrorKind::kIndex) << c.name;
    EXPECT_NE(text_of(remapped.error()).find(c.message), std::string::npos)
        << c.name << ": " << text_of(remapped.error());
    // Prewarm reads the lists without positions, so only damage to the rows stops it.
    auto prewarmed = (*legacy)->prewarm();
    EXPECT_EQ(prewarmed.has_value(), c.positions_damaged) << c.name;
    // A remap that failed must not have written metadata to the destination.
    EXPECT_FALSE(has_metadata(*dest)) << c.name;
  }
}

TEST(InvertedIndex, RowKeyedOffsetsMustAscendWithinTheFile) {
  const auto corpus = make_corpus(200, 49);
  auto source = build(corpus, plain_params(false), {1, std::nullopt});
  auto store = new_store();
  write_legacy_layout(*source, *store, false, 9);
  // Rewrite the invert file's offsets.
  auto reader = *store->open_index_file("invert.torvo");
  auto batch = *reader->read_range(0, reader->num_rows());
  // Writes the rows read above back under the same file name, with the given offsets text as the
  // only schema metadata. The batch is held in memory, so both rewrites start from the original
  // rows.
  auto rewrite = [&](const std::string& offsets) {
    auto schema = arrow::Schema::make(batch.schema()->fields(), {{"offsets", offsets}});
    auto w = *store->new_index_file("invert.torvo", schema);
    ASSERT_TRUE(w->write_record_batch(*arrow::RecordBatch::make(schema, batch.columns())).has_value());
    ASSERT_TRUE(w->finish().has_value());
  };
  // The step from 5 down to 3 is visible from the offsets alone, so load itself can refuse it.
  rewrite("[0, 5, 3]");
  auto loaded = InvertedIndex::load(store);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_NE(text_of(loaded.error()).find("offsets are not ascending"), std::string::npos)
      << text_of(loaded.error());
  // A run past the file's rows is refused when that list is read.
  rewrite("[0, " + std::to_string(batch.num_rows() + 10) + "]");
  auto past = InvertedIndex::load(store);
  ASSERT_TRUE(past.has_value()) << text_of(past.error());
  auto read = (*past)->prewarm();
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(text_of(read.error()).find("past the file's"), std::string::npos)
      << text_of(read.error());
}

}  // namespace
}  // namespace torvo::index
