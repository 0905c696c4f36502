// The documents of one full-text partition: per document id its row id and token count, the
// inverse map from row id to document id, and the BM25 corpus statistics. Stored as docs.torvo:
// `_rowid` UInt64 and `_num_tokens` UInt32, one row per document in id order.
//
//   DocSet docs;  uint32_t id = docs.append(row_id, tokens);
//   TRY_ASSIGN(auto batch, docs.to_batch());
//   TRY_ASSIGN(auto loaded, DocSet::load(*reader, /*legacy=*/false, frag_reuse));
//   loaded.doc_id(row_id)
//
// In the legacy form posting lists hold row ids: the set is sorted by row id, has no inverse
// map, and a row's document id is its row id.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "torvo/index/frag_reuse.h"
#include "torvo/index/index_store.h"

namespace torvo::index {

class DocSet {
 public:
  // A document whose row a compaction removed keeps its id and token count; it answers this row
  // id, which no row has, and is left out of the inverse map.
  static constexpr uint64_t kRemovedRow = UINT64_MAX;

  uint32_t append(uint64_t row_id, uint32_t num_tokens);
  size_t len() const { return row_ids_.size(); }
  float average_length() const {
    return static_cast<float>(total_tokens_) / static_cast<float>(row_ids_.size());
  }
  uint64_t row_id(uint32_t doc) const { return row_ids_[doc]; }
  uint32_t num_tokens(uint32_t doc) const { return num_tokens_[doc]; }
  uint64_t total_tokens() const { return total_tokens_; }
  std::optional<uint64_t> doc_id(uint64_t row_id) const;
  uint32_t num_tokens_by_row_id(uint64_t row_id) const;
  const std::vector<uint64_t>& row_ids() const { return row_ids_; }
  const std::vector<uint32_t>& token_counts() const { return num_tokens_; }
  const std::vector<std::pair<uint64_t, uint32_t>>& inverse() const { return inv_; }
  // The three arrays by capacity: row ids 8 bytes, token counts 4, row-to-document pairs 16.
  uint64_t heap_size() const {
    return row_ids_.capacity() * sizeof(uint64_t) + num_tokens_.capacity() * sizeof(uint32_t) +
           inv_.capacity() * sizeof(inv_[0]);
  }
  std::string debug_string() const;

  Result<arrow::RecordBatch> to_batch() const;
  static Result<DocSet> load(const IndexFileReader& reader, bool legacy,
                             const std::shared_ptr<const FragReuseIndex>& frag_reuse);
  static Result<DocSet> from_batch(const arrow::RecordBatch& batch, bool legacy,
                                   const std::shared_ptr<const FragReuseIndex>& frag_reuse);
  // The documents of a row-keyed index's docs file, whose posting lists name rows, not
  // documents: numbered by ascending row id (after the fragment reuse), the rows it removed
  // last, whatever the file's order. `file_rows` receives each document's row in the file.
  // The inverse map is kept (in document order here), as doc_id answers through it.
  static Result<DocSet> from_row_keyed_batch(const arrow::RecordBatch& batch,
                                             const std::shared_ptr<const FragReuseIndex>& frag_reuse,
                                             std::vector<uint32_t>& file_rows);

 private:
  std::vector<uint64_t> row_ids_;
  std::vector<uint32_t> num_tokens_;
  std::vector<std::pair<uint64_t, uint32_t>> inv_;
  uint64_t total_tokens_ = 0;
};

}  // namespace torvo::index
