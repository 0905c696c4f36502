// The three files of a full-text partition and their loading: the tokens file (token -> id),
// the invert file (one posting list per token id) and the docs file (row id and token count
// per document). A partitioned index names them "part_<id>_tokens.torvo" and so on; the
// older single-partition layout uses the bare names and keeps the parameters in the tokens
// file's "tokenizer" metadata.
//
//   TRY(write_partition_files(*store, 12, std::move(tokens), docs, posting_batches, format));
//   TRY_ASSIGN(auto part, InvertedPartition::load(store, 12, format, frag_reuse));
//   TRY_ASSIGN(auto list, part.postings->posting_list(*part.tokens.get("hello")));
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvo/index/frag_reuse.h"
#include "torvo/index/inverted/doc_set.h"
#include "torvo/index/inverted/params.h"
#include "torvo/index/inverted/posting_builder.h"
#include "torvo/index/inverted/posting_cursor.h"
#include "torvo/index/inverted/token_set.h"

namespace torvo::index {

// "part_<id>_<kind>.torvo", or "<kind>.torvo" without an id. `kind`: tokens, invert, docs.
std::string partition_file_name(std::optional<uint64_t> partition, std::string_view kind);

enum class PositionsKind : uint8_t {
  kSharedVarint = 0,
  kSharedPacked = 1,
  kNone = 2,
  kPerDocument = 3,
};

// An opened invert file: its layout, read from the schema, and the per-list statistics.
class InvertedListReader {
 public:
  static Result<std::shared_ptr<InvertedListReader>> try_new(
      std::shared_ptr<const IndexFileReader> reader);

  PositionsKind positions_kind() const { return positions_; }
  PostingTailCodec tail_codec() const { return tail_; }
  bool legacy() const { return offsets_.has_value(); }
  uint64_t num_tokens() const;
  // Rows [first, second) of the token's entries.
  std::pair<uint64_t, uint64_t> token_rows(uint32_t token) const;
  std::optional<float> max_score(uint32_t token) const;
  std::optional<uint32_t> length(uint32_t token) const;
  // The token's list of the current layout, with its shared position stream when it has one.
  Result<CompressedPostingList> posting_list(uint32_t token, bool with_positions) const;

 private:
  std::shared_ptr<const IndexFileReader> reader_;
  std::optional<std::vector<uint64_t>> offsets_;
  std::vector<float> max_scores_;
  std::vector<uint32_t> lengths_;
  PostingTailCodec tail_ = PostingTailCodec::kFixed32;
  PositionsKind positions_ = PositionsKind::kNone;
};

struct InvertedPartition {
  TokenSet tokens;
  std::shared_ptr<InvertedListReader> postings;
  DocSet docs;

  // The files of partition `id`, in the order tokens, invert, docs.
  static Result<InvertedPartition> load(const IndexStoreRef& store, uint64_t id,
                                        TokenSetFormat format,
                                        const std::shared_ptr<const FragReuseIndex>& frag_reuse);
};

Result<void> write_partition_files(IndexStore& store, uint64_t id, TokenSet tokens,
                                   const DocSet& docs,
                                   const std::vector<arrow::RecordBatch>& postings,
                                   TokenSetFormat format);

// The single-partition layout: parameters (the default record without a "tokenizer" key) and
// tokens; the invert file; the documents, renumbered by row id.
Result<std::pair<InvertedIndexParams, TokenSet>> load_legacy_tokens(IndexStore& store);
Result<std::shared_ptr<InvertedListReader>> load_legacy_postings(IndexStore& store);
Result<DocSet> load_legacy_docs(IndexStore& store,
                                const std::shared_ptr<const FragReuseIndex>& frag_reuse);

}  // namespace torvo::index
