// Searching one full-text partition: query tokens with their analyzer positions, fuzzy
// expansion over a partition's dictionary, the phrase check, and the WAND scorer that returns a
// partition's best documents (with the frequencies the index-wide BM25 scores are made from).
//
//   TRY_ASSIGN(auto tokens, analyze_query(tokenizer, "quick brown fox"));
//   TRY_ASSIGN(auto cursors, prepare_cursors(partition, tokens, params, is_or));
//   TRY_ASSIGN(auto hits, search_partition(docs, params, /*is_or=*/true, mask, std::move(cursors)));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvo/core/row_addr_mask.h"
#include "torvo/index/inverted/doc_set.h"
#include "torvo/index/inverted/partition.h"
#include "torvo/index/inverted/posting_cursor.h"
#include "torvo/index/inverted/token_set.h"

namespace torvo::index {

struct FtsSearchParams {
  std::optional<uint64_t> limit;
  float wand_factor = 1.0f;
  std::optional<uint32_t> fuzziness = 0;
  uint64_t max_expansions = 50;
  std::optional<uint32_t> phrase_slop;
  uint32_t prefix_length = 0;
  // Tests: the allow-list percentage in place of TORVO_FLAT_SEARCH_PERCENT_THRESHOLD.
  std::optional<uint64_t> flat_search_percent;
};

// One query token: its text and its position in the query (the analyzer's, counted from the
// first kept token, so the gaps removed stop words leave stay). A query is the list of them in
// query order, repeats included; no map of texts is kept beside it, since only the flat search
// looks tokens up by text and it builds the set it needs. Nor is the document type kept with
// the tokens: it is the tokenizer's, asked of it where it matters.
struct QueryToken {
  std::string text;
  uint32_t position = 0;
  friend bool operator==(const QueryToken&, const QueryToken&) = default;
};

Result<std::vector<QueryToken>> analyze_query(TorvoTokenizer& tokenizer, std::string_view text);

// TORVO_FLAT_SEARCH_PERCENT_THRESHOLD, read once per process: decimal digits after an optional
// "+"; anything else, or unset, is 10.
uint64_t flat_search_percent_threshold();
uint64_t parse_flat_search_percent(const char* text);

// The dictionary tokens within `fuzziness` edits (Unicode scalar values) of each query token,
// sharing its first `prefix_length` bytes (for JSON tokens also the path and type), in
// ascending order per token; a token's search stops once the output holds `max_expansions`.
Result<std::vector<std::string>> expand_fuzzy_tokens(const TokenSet& tokens,
                                                     const std::vector<std::string>& query,
                                                     uint32_t fuzziness, uint64_t max_expansions,
                                                     uint32_t prefix_length, bool json);
// Levenshtein distance over Unicode scalar values.
uint32_t levenshtein(std::string_view a, std::string_view b);

// One query term in a partition: its cursor, its place in the list of cursors (`position`), its
// place in the query (`query_position`, for phrases), and its partition-local IDF.
struct TermCursor {
  PostingCursor cursor;
  std::string text;
  uint32_t token_id = 0;
  uint32_t position = 0;
  uint32_t query_position = 0;
  float weight = 0;
  float upper_bound = 0;
  // The factor on the list's stored block maxima, which hold under the partition's own
  // statistics; above 1 when the search scores with statistics that can give more.
  float bound_scale = 1;
};

// Makes a partition's cursors score with the statistics of the whole index: each weight becomes
// `weight_of(text)` and the bounds grow by what that weight and the average document length
// `avgdl` can add to a score (none can shrink them). Without it a partition ranks and prunes by
// its own statistics, and the index-wide best rows may never leave their partition.
void use_index_statistics(std::vector<TermCursor>& cursors, const DocSet& docs, float avgdl,
                          const std::function<float(const std::string&)>& weight_of);

// Whether the terms' positions in the current document form the phrase (each term's positions
// ascending; `query_positions` their offsets in the query).
bool phrase_matches(std::vector<std::vector<uint32_t>> positions,
                    std::vector<uint32_t> query_positions, uint32_t slop);

struct CandidateDoc {
  uint64_t row_id = 0;
  std::vector<std::pair<uint32_t, uint32_t>> freqs;  // (cursor position, frequency)
  uint32_t doc_length = 0;
};

struct PartitionHits {
  std::vector<std::string> tokens;  // by cursor position
  std::vector<CandidateDoc> candidates;
};

// The cursors of `tokens` in `partition`: fuzzy expansion when asked, then one cursor per
// distinct token id (a phrase keeps every token in query order). A function of the search
// rather than of the partition, which holds only its files: it needs the query's kind (`is_or`,
// `json`) and the search's metrics, and gives cursors with the token's position and weight
// rather than bare posting lists. A phrase, or an And query
// without fuzziness, that misses a token in this partition gets no cursor at all. `metrics`
// (when given) counts each posting list read from the file rather than the cache.
Result<std::vector<TermCursor>> prepare_cursors(const InvertedPartition& partition,
                                                const std::vector<QueryToken>& tokens,
                                                const FtsSearchParams& params, bool is_or,
                                                bool json, IndexSearchMetrics* metrics = nullptr);

// The partition's best `limit` documents by BM25 (every matching document without a limit), with
// the cursors' weights and `avgdl`, else the partition's own average document length. A weak-AND
// factor above 1 makes it approximate: a document must beat the `limit`-th best score so far
// times the factor to be scored at all. `mask` null lets every row through; `plain`: posting
// lists hold row ids.
// `metrics` (when given) gets the number of documents examined, once per search that runs:
// the documents the cursors led to, or the allowed rows walked.
Result<std::vector<CandidateDoc>> search_partition(const DocSet& docs,
                                                   const FtsSearchParams& params, bool is_or,
                                                   const RowAddrMask* mask,
                                                   std::vector<TermCursor> cursors,
                                                   bool plain = false,
                                                   IndexSearchMetrics* metrics = nullptr,
                                                   std::optional<float> avgdl = std::nullopt);

}  // namespace torvo::index
