// Helpers shared by index_test.cc and index_row_keyed_test.cc.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>
#include <random>
#include <set>
#include <thread>

#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "platform/jsonb/jsonb.h"
#include "platform/query/exec/stream.h"
#include "torvo/core/cpu_pool.h"
#include "torvo/index/inverted/index.h"
#include "torvo/index/inverted/tokens_contains.h"

namespace torvo::index {
namespace {

inline std::string text_of(const TorvoError& e) { return e.to_string(); }

// One in-memory object store backs every call in a translation unit, and the counter gives each
// index store a name of its own (fts_0, fts_1, and so on), so indexes built by different tests do
// not share a name.
inline std::shared_ptr<TorvoIndexStore> new_store() {
  static auto os = io::ObjectStore::memory();
  static int n = 0;
  return *TorvoIndexStore::make(os, "fts_" + std::to_string(n++), TorvoCache::disabled());
}

// The tokenizer FTS5's unicode61 matches on ASCII text: runs of letters and digits, lower case.
inline InvertedIndexParams plain_params(bool positions = true) {
  // Stemming, stop words and folding stay off so that tokens agree with words() below, which only
  // splits and lower-cases.
  InvertedIndexParams p;
  p.with_position = positions;
  p.stem = false;
  p.remove_stop_words = false;
  p.ascii_folding = false;
  p.lower_case = true;
  return p;
}

// Parallel vectors: texts[i] is the document stored under row id rows[i], so both must keep the
// same length.
struct Corpus {
  std::vector<std::string> texts;
  std::vector<uint64_t> rows;
};

// Seeded Zipf-like corpus: 40 words, documents of 1-25 words, some upper case.
inline Corpus make_corpus(size_t n, uint32_t seed, uint64_t first_row = 0) {
  // One seed repeats the same corpus with a given standard library; the distributions may draw
  // differently in another, so tests should not hard-code texts or counts.
  std::mt19937 rng(seed);
  std::vector<double> weights;
  // Weight 1/(i+1) makes w0 twice as likely as w1 and forty times as likely as w39, which gives
  // both long and short posting lists.
  for (int i = 0; i < 40; ++i) weights.push_back(1.0 / (i + 1));
  std::discrete_distribution<int> word(weights.begin(), weights.end());
  std::uniform_int_distribution<int> len(1, 25);
  Corpus c;
  // Row ids rise with d but leave gaps: document 650 gets first_row + (2 << 32) + 50, since 650 /
  // 300 is 2 and 650 % 300 is 50.
  for (size_t d = 0; d < n; ++d) {
    std::string t;
    const int l = len(rng);
    for (int k = 0; k < l; ++k) {
      const int w = word(rng);
      std::string s = "w" + std::to_string(w);
      // Only a leading w3, w10, w17, w24, w31 or w38 is capitalised, so lower-case queries for
      // these words miss documents unless the index lower-cases its tokens.
      if (w % 7 == 3 && k == 0) s[0] = 'W';
      // No separator comes before the first word, a comma and space before words 5, 10, 15 and 20,
      // and a plain space elsewhere, so the tokenizer also has punctuation to drop.
      t += (k ? (k % 5 == 0 ? ", " : " ") : "") + s;
    }
    c.texts.push_back(t);
    // Rows spread over fragments.
    c.rows.push_back(first_row + ((d / 300) << 32) + d % 300);
  }
  return c;
}

// Cuts the corpus into several batches so that training crosses batch borders: 300 documents
// arrive as 97, 97, 97 and 9 rows. batch_rows must not be zero, or the loop would never advance.
// An empty corpus gives a stream with a schema and no batches.
inline query::exec::SendableRecordBatchStream stream_of(const Corpus& c, size_t batch_rows = 97) {
  auto schema = arrow::Schema::make({arrow::Field("value", arrow::DataType::utf8(), true),
                                     arrow::Field("_rowid", arrow::DataType::uint64(), false)});
  std::vector<arrow::RecordBatch> batches;
  for (size_t i = 0; i < c.texts.size(); i += batch_rows) {
    const size_t e = std::min(c.texts.size(), i + batch_rows);
    std::vector<std::string> t(c.texts.begin() + int64_t(i), c.texts.begin() + int64_t(e));
    std::vector<uint64_t> r(c.rows.begin() + int64_t(i), c.rows.begin() + int64_t(e));
    batches.push_back(*arrow::RecordBatch::make(
        schema, {arrow::StringArray::from_values(t), arrow::UInt64Array::from_values(r)}));
  }
  return query::exec::MemoryStream::make(schema, std::move(batches));
}

// These settings are kept apart from the index parameters: workers replaces num_workers in
// build(), and memory_bytes goes straight to training, unset by default.
struct BuildOptions {
  uint64_t workers = 1;
  std::optional<uint64_t> memory_bytes;
};

// Trains into a new store, then loads the index back from it, so tests query what was written
// rather than state left from training. The checks are EXPECT because ASSERT needs a function that
// returns void.
inline std::shared_ptr<InvertedIndex> build(const Corpus& c, const InvertedIndexParams& base,
                                            BuildOptions o,
                                            std::shared_ptr<TorvoIndexStore>* out = nullptr) {
  auto store = new_store();
  auto params = base;
  params.num_workers = o.workers;
  auto stream = stream_of(c);
  auto built = train_inverted_index(*stream, *store, params,
                                    std::make_shared<NoopIndexBuildProgress>(), o.memory_bytes);
  EXPECT_TRUE(built.has_value()) << text_of(built.error());
  auto index = InvertedIndex::load(store);
  EXPECT_TRUE(index.has_value()) << text_of(index.error());
  // Gives the caller the store behind the index, for looking at its files or opening it again.
  if (out) *out = store;
  return *index;
}

// The analyzer's view of a text for the brute-force reference.
inline std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : text) {
    // The cast matters because passing a negative char to isalnum or tolower is undefined.
    if (std::isalnum(static_cast<unsigned char>(ch))) {
      cur += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    } else if (!cur.empty()) {
      out.push_back(cur);
      cur.clear();
    }
  }
  // A token that runs to the end of the text has no separator after it to flush it.
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Brute-force BM25 in float32, the index's order of operations.
inline std::map<uint64_t, float> brute_force(const Corpus& c, const std::vector<std::string>& query,
                                             bool is_or,
                                             std::optional<uint32_t> slop = std::nullopt) {
  std::vector<std::vector<std::string>> docs;
  uint64_t total = 0;
  for (const auto& t : c.texts) {
    docs.push_back(words(t));
    total += docs.back().size();
  }
  // An empty corpus makes avgdl 0/0, but it is never used then because the scoring loop has no
  // documents, and the result is an empty map.
  const float n_docs = float(docs.size());
  const float avgdl = float(total) / n_docs;
  // Outside phrases a repeated term counts once, so {"w2", "w2"} scores like {"w2"}.
  std::set<std::string> distinct(query.begin(), query.end());
  std::map<std::string, float> idf;
  for (const auto& q : distinct) {
    uint64_t n = 0;
    for (const auto& d : docs) n += std::find(d.begin(), d.end(), q) != d.end();
    const float nf = float(n);
    // With 100 documents of which 10 hold the term, this is ln(90.5 / 10.5 + 1), about 2.264. The
    // added 1 keeps the value positive even for a term found in every document.
    idf[q] = n == 0 ? 0.0f : std::log((n_docs - nf + 0.5f) / (nf + 0.5f) + 1.0f);
  }
  std::map<uint64_t, float> out;
  for (size_t i = 0; i < docs.size(); ++i) {
    const auto& d = docs[i];
    bool all = true, any = false;
    for (const auto& q : distinct) {
      const bool has = std::find(d.begin(), d.end(), q) != d.end();
      all &= has;
      any |= has;
    }
    // OR drops documents with none of the terms, AND those lacking at least one. This runs before
    // the costlier phrase search.
    if (is_or ? !any : !all) continue;
    if (slop) {
      // Some start s and, for each later term, a place at most `slop` beyond its offset from
      // the previous term.
      bool found = false;
      // Tries each occurrence of the first term as a start. The query must not be empty when slop
      // is set, because query[0] is read here.
      for (size_t s = 0; s < d.size() && !found; ++s) {
        if (d[s] != query[0]) continue;
        // k is the next query term to place and prev the position of the one before. The slack
        // applies to each gap, not to the phrase as a whole: with slop 2 and a term at position 4,
        // the next may stand at 5, 6 or 7. If a choice leads nowhere, the loop goes on to a later
        // place.
        std::function<bool(size_t, size_t)> rec = [&](size_t k, size_t prev) -> bool {
          if (k == query.size()) return true;
          for (size_t extra = 0; extra <= *slop; ++extra) {
            const size_t p = prev + 1 + extra;
            if (p < d.size() && d[p] == query[k] && rec(k + 1, p)) return true;
            if (*slop == 0) break;
          }
          return false;
        };
        // Term 0 is already matched at s, so the search begins with term 1; a one-word phrase
        // succeeds at once.
        found = rec(1, s);
      }
      if (!found) continue;
    }
    const float lb = float(d.size()) * 0.75f;
    float score = 0;
    // A phrase scores each of its terms, repeats included.
    const std::vector<std::string> scored =
        slop ? query : std::vector<std::string>(distinct.begin(), distinct.end());
    for (const auto& q : scored) {
      const auto f = float(std::count(d.begin(), d.end(), q));
      if (f == 0) continue;
      // BM25 with k1 = 1.2 and b = 0.75. In a document of average length the bracket is 1, so a
      // term seen once scores 2.2 / 2.2 = 1 times its idf, and one seen twice 4.4 / 3.2 = 1.375
      // times.
      score += (f * 2.2f) / ((lb / avgdl + 0.25f) * 1.2f + f) * idf[q];
    }
    out[c.rows[i]] = score;
  }
  return out;
}

// Drops the ranking order so results can be compared by row. A row id returned twice would
// collapse into one entry, and the size check in expect_scores could not see it.
inline std::map<uint64_t, float> as_map(const Bm25Hits& h) {
  std::map<uint64_t, float> m;
  for (size_t i = 0; i < h.row_ids.size(); ++i) m[h.row_ids[i]] = h.scores[i];
  return m;
}

// Equal sizes plus every wanted row being found prove that both maps hold the same rows. A failed
// ASSERT leaves only this helper; the caller carries on.
inline void expect_scores(const std::map<uint64_t, float>& got,
                          const std::map<uint64_t, float>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (const auto& [row, s] : want) {
    auto it = got.find(row);
    ASSERT_NE(it, got.end()) << what << " row " << row;
    // The tolerance is relative: a score of 2.5 may differ by 2.5e-5, while a wanted score of 0
    // must match exactly.
    EXPECT_NEAR(it->second, s, std::abs(s) * 1e-5f) << what << " row " << row;
  }
}

// Covers frequent and rare terms, a repeated term, and an absent one alone and in a pair. {"w4",
// "nothing"} separates the operators: OR can still match on w4, while AND finds nothing. w3, w10
// and w17 also occur capitalised in the corpus.
const std::vector<std::vector<std::string>> kQueries = {{"w0"},
                                                        {"w5"},
                                                        {"w39"},
                                                        {"w1", "w2"},
                                                        {"w3", "w17"},
                                                        {"w0", "w1", "w2"},
                                                        {"w10", "w20", "w30"},
                                                        {"w2", "w2"},
                                                        {"nothing"},
                                                        {"w4", "nothing"}};

inline std::string join(const std::vector<std::string>& q, const char* sep) {
  std::string s;
  for (size_t i = 0; i < q.size(); ++i) s += (i ? sep : "") + q[i];
  return s;
}

inline bool has_metadata(IndexStore& store) {
  auto files = store.list_files_with_sizes();
  return std::any_of(files->begin(), files->end(),
                     [](const auto& f) { return f.path.find("metadata") != std::string::npos; });
}

// Runs every query on both indexes under OR and AND, then optionally as a phrase, taking want as
// the reference.
inline void expect_same_answers(const InvertedIndex& got, const InvertedIndex& want, bool phrases,
                                const std::string& what) {
  for (const auto& q : kQueries) {
    for (Operator op : {Operator::kOr, Operator::kAnd}) {
      auto x = got.bm25_search(join(q, " "), FtsSearchParams{}, op);
      auto y = want.bm25_search(join(q, " "), FtsSearchParams{}, op);
      ASSERT_TRUE(x.has_value()) << what << ": " << text_of(x.error());
      ASSERT_TRUE(y.has_value());
      expect_scores(as_map(*x), as_map(*y), what + " " + join(q, " "));
      // A limit is exact on one partition only: partitions keep their best by their own
      // statistics.
      if (got.partitions().size() != 1) continue;
      FtsSearchParams top;
      top.limit = 5;
      x = got.bm25_search(join(q, " "), top, op);
      y = want.bm25_search(join(q, " "), top, op);
      ASSERT_TRUE(x.has_value() && y.has_value());
      EXPECT_EQ(x->scores.size(), y->scores.size()) << what << " top 5 " << join(q, " ");
      // Only scores are compared by rank, not row ids, since rows that tie at the cutoff may be
      // chosen differently.
      for (size_t i = 0; i < std::min(x->scores.size(), y->scores.size()); ++i) {
        EXPECT_NEAR(x->scores[i], y->scores[i], std::abs(y->scores[i]) * 1e-5f);
      }
    }
    // A single word has no gap for slop to act on, so only queries of two or more words are run as
    // phrases.
    if (!phrases || q.size() < 2) continue;
    for (uint32_t slop : {0u, 2u}) {
      FtsSearchParams phrase;
      phrase.phrase_slop = slop;
      auto x = got.bm25_search(join(q, " "), phrase, Operator::kAnd);
      auto y = want.bm25_search(join(q, " "), phrase, Operator::kAnd);
      ASSERT_TRUE(x.has_value()) << what << ": " << text_of(x.error());
      ASSERT_TRUE(y.has_value());
      expect_scores(as_map(*x), as_map(*y), what + " phrase " + join(q, " "));
    }
  }
}

// The older single-partition layout, written from a one-partition build: bare file names, the
// Arrow token layout with the parameters in "tokenizer", one invert row per posting keyed by row
// id (rows of a list in row-id order) and the documents file in a shuffled order, so document
// ids differ from both. `damage` edits the invert rows before they are written.
struct LegacyRow {
  uint64_t row;
  float frequency;
  // Stays empty when the layout is written without positions.
  std::vector<int32_t> positions;
};
// Token ids tie the output together: list t, offsets[t] and max_scores[t] all belong to the token
// with id t. The function returns void so that ASSERT can stop it, which may leave dest partly
// written.
inline void write_legacy_layout(
    const InvertedIndex& built, IndexStore& dest, bool positions, uint32_t seed,
    const std::function<void(std::vector<std::vector<LegacyRow>>&)>& damage = {}) {
  ASSERT_EQ(built.partitions().size(), 1u);
  const auto& part = built.partitions().front()->part;
  std::vector<std::pair<uint32_t, std::string>> tokens;
  // The token set is held either as an FST map or as a hash map; both are flattened into (id,
  // text) pairs.
  if (const auto* map = part.tokens.fst_map()) {
    ASSERT_TRUE(map->for_each([&](std::string_view k, uint64_t v) {
                     tokens.emplace_back(uint32_t(v), std::string(k));
                     return true;
                   })
                    .has_value());
  } else {
    for (const auto& [k, v] : *part.tokens.hash_map()) tokens.emplace_back(v, k);
  }
  // Neither map need iterate in id order. Adding tokens by rising id lets the new set hand out the
  // same ids, which the check in the loop confirms.
  std::sort(tokens.begin(), tokens.end());
  TokenSet legacy_tokens;
  std::vector<std::vector<LegacyRow>> lists;
  for (const auto& [id, text] : tokens) {
    ASSERT_EQ(legacy_tokens.add(text), id);
    auto list = part.postings->load_postings(id, positions, nullptr);
    ASSERT_TRUE(list.has_value()) << text_of(list.error());
    PostingCursor c(std::move(*list));
    auto& rows = lists.emplace_back();
    while (*c.doc() != PostingCursor::kExhausted) {
      // Postings hold document ids, so each is translated to a row id here, and its values are
      // copied before the cursor moves on.
      LegacyRow r{part.docs.row_id(uint32_t(*c.doc())), float(*c.frequency()), {}};
      if (positions) {
        auto ps = c.positions();
        ASSERT_TRUE(ps.has_value());
        for (uint32_t v : *ps) r.positions.push_back(int32_t(v));
      }
      rows.push_back(std::move(r));
      // Seeking to one past the current document steps to the next posting, or to the exhausted
      // mark that ends the loop.
      ASSERT_TRUE(c.seek(*c.doc() + 1).has_value());
    }
    // The cursor yields document-id order, which need not be row-id order.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.row < b.row; });
  }
  // Offsets are computed after this edit and so follow the changed rows, while the max scores
  // still come from the source index. The number of lists should stay the same, because each index
  // is looked up there as a token id.
  if (damage) damage(lists);
  auto token_batch = *std::move(legacy_tokens).to_batch(TokenSetFormat::kArrow);
  auto token_schema = arrow::Schema::make(token_batch.schema()->fields(),
                                          {{"tokenizer", built.params().to_json_text()}});
  auto tw = *dest.new_index_file("tokens.torvo", token_schema);
  ASSERT_TRUE(tw->write_record_batch(*arrow::RecordBatch::make(token_schema, token_batch.columns()))
                  .has_value());
  ASSERT_TRUE(tw->finish().has_value());

  std::vector<uint64_t> row_ids, offsets;
  std::vector<float> freqs, max_scores;
  arrow::ListBuilder position_lists(std::make_unique<arrow::Int32Builder>());
  for (size_t t = 0; t < lists.size(); ++t) {
    // Only the start of each list is recorded: lists of 3, 0 and 2 rows give offsets 0, 3 and 3,
    // and the last list runs to the end of the rows.
    offsets.push_back(row_ids.size());
    max_scores.push_back(*part.postings->max_score(uint32_t(t)));
    for (const auto& r : lists[t]) {
      row_ids.push_back(r.row);
      freqs.push_back(r.frequency);
      for (int32_t v : r.positions) position_lists.values_as<arrow::Int32Builder>().append(v);
      // Closes the list for this row, so even a row with no positions gets an entry and the column
      // stays as long as the others.
      position_lists.append(true);
    }
  }
  nlohmann::json offsets_json = offsets, scores_json = max_scores;
  std::vector<arrow::Field> fields = {
      arrow::Field("_rowid", arrow::DataType::uint64(), false),
      arrow::Field("_frequency", arrow::DataType::float32(), false)};
  std::vector<arrow::ArrayRef> columns = {arrow::UInt64Array::from_values(row_ids),
                                          arrow::Float32Array::from_values(freqs)};
  // Field and column are added together, because the schema and the column vector must match one
  // for one.
  if (positions) {
    fields.emplace_back("_position", arrow::DataType::list(arrow::DataType::int32()), false);
    columns.push_back(*position_lists.finish());
  }
  auto invert_schema = arrow::Schema::make(
      fields, {{"offsets", offsets_json.dump()}, {"max_scores", scores_json.dump()}});
  auto iw = *dest.new_index_file("invert.torvo", invert_schema);
  ASSERT_TRUE(
      iw->write_record_batch(*arrow::RecordBatch::make(invert_schema, columns)).has_value());
  ASSERT_TRUE(iw->finish().has_value());

  // order maps each new document id to its old one: with {2, 0, 1}, new document 0 is old document
  // 2. Both columns below follow it, so each row id keeps its own token count, and the postings
  // stay valid because they refer to row ids.
  std::vector<uint32_t> order(part.docs.len());
  std::iota(order.begin(), order.end(), 0u);
  std::shuffle(order.begin(), order.end(), std::mt19937(seed));
  std::vector<uint64_t> doc_rows;
  std::vector<uint32_t> doc_tokens;
  for (uint32_t d : order) {
    doc_rows.push_back(part.docs.row_id(d));
    doc_tokens.push_back(part.docs.num_tokens(d));
  }
  auto doc_schema =
      arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::uint64(), false),
                           arrow::Field("_num_tokens", arrow::DataType::uint32(), false)});
  auto dw = *dest.new_index_file("docs.torvo", doc_schema);
  ASSERT_TRUE(dw->write_record_batch(*arrow::RecordBatch::make(
                                         doc_schema, {arrow::UInt64Array::from_values(doc_rows),
                                                      arrow::UInt32Array::from_values(doc_tokens)}))
                  .has_value());
  ASSERT_TRUE(dw->finish().has_value());
}

}  // namespace
}  // namespace torvo::index
