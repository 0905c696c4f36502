// An opened full-text index: its partitions, parameters and tokenizer; BM25 search over every
// partition with index-wide statistics; update with new rows and remap to new row ids, both
// written into another store; the scalar-index plugin around it.
//
//   TRY_ASSIGN(auto index, InvertedIndex::load(store, frag_reuse, cache));
//   TRY_ASSIGN(auto hits, index->bm25_search("quick fox", params, Operator::kAnd, mask));
//   hits.row_ids / hits.scores   (best first)
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvo/index/frag_reuse.h"
#include "torvo/index/inverted/builder.h"
#include "torvo/index/inverted/partition.h"
#include "torvo/index/inverted/query.h"
#include "torvo/index/inverted/search.h"
#include "torvo/index/registry.h"

namespace torvo::index {

struct Bm25Hits {
  std::vector<uint64_t> row_ids;
  std::vector<float> scores;
};

class InvertedIndex final : public ScalarIndex {
 public:
  struct Partition {
    uint64_t id = 0;
    InvertedPartition part;
  };

  // metadata.torvo and the partitions it lists; without metadata.torvo, the single-partition
  // layout of older indexes.
  static Result<std::shared_ptr<InvertedIndex>> load(
      IndexStoreRef store, std::shared_ptr<const FragReuseIndex> frag_reuse = nullptr,
      const TorvoCache& cache = TorvoCache::disabled());

  // "InvertedIndex { params: InvertedIndexParams { .. }, token_set_format: Arrow, partitions:
  // [InvertedPartition { .. }], deleted_fragments: RoaringBitmap<[]> }"; the store handle and
  // the tokenizer are left out (the partitions name the store). The multi-line form is
  // debug_text(index, true).
  std::string debug_string() const override;
  const InvertedIndexParams& params() const { return params_; }
  const std::vector<std::shared_ptr<const Partition>>& partitions() const { return partitions_; }
  TokenSetFormat token_set_format() const { return token_set_format_; }
  bool legacy() const { return legacy_; }
  const IndexStoreRef& store() const { return store_; }
  // Fragments recorded as deleted: the index may still hold their rows.
  const RoaringBitmap& deleted_fragments() const { return deleted_fragments_; }

  // The query's tokens through the index's tokenizer.
  Result<std::vector<QueryToken>> query_tokens(std::string_view text) const;
  // Every partition searched concurrently, candidates re-scored with the statistics of the
  // whole index; the best `limit` rows, each once with its highest score. `mask` null allows
  // every row. `metrics` (when given) counts the documents every partition's search examined.
  Result<Bm25Hits> bm25_search(const std::vector<QueryToken>& tokens,
                               const FtsSearchParams& params, Operator op,
                               std::shared_ptr<const RowAddrMask> mask,
                               IndexSearchMetrics* metrics = nullptr) const;
  Result<Bm25Hits> bm25_search(std::string_view text, const FtsSearchParams& params, Operator op,
                               std::shared_ptr<const RowAddrMask> mask = nullptr,
                               IndexSearchMetrics* metrics = nullptr) const;

  // ScalarIndex.
  IndexType index_type() const override { return IndexType::kInverted; }
  Result<SearchResult> search(const ScalarQuery& query, IndexSearchMetrics* metrics) override;
  Result<std::string> statistics() override;
  Result<void> prewarm() override;
  Result<RoaringBitmap> calculate_included_frags() override;
  using ScalarIndex::update;
  Result<void> update(BatchStream& new_data, IndexStore& dest,
                      const RetainedRowFilter* retained) override;
  Result<void> remap(const RowAddrMapping& mapping, IndexStore& dest) override;
  Result<ScalarIndexParams> parameters() const override;
  std::optional<uint32_t> updated_index_version() const override { return index_version(); }

  // The version recorded with the index: 0 for the Arrow token layout, 1 + (format 2) for FST.
  uint32_t index_version() const;

  // The record, the partition list, each partition's documents, tokens and list reader, and
  // the store, shared parts once per measurement. The posting lists are cache entries of their
  // own; the tokenizer, the parameters' texts and the deleted fragments are not counted.
  uint64_t shallow_size() const override { return sizeof(InvertedIndex); }
  uint64_t deep_size_within(DeepSizeContext& ctx) const override;
  // Tests: the per-worker memory limit of updates, in bytes.
  std::optional<uint64_t> update_worker_memory_limit_bytes;
  // Where updates report their stages ("tokenize_docs", "copy_partitions", "write_metadata"):
  // the update interface every index kind shares takes no reporter.
  std::shared_ptr<IndexBuildProgress> update_progress = std::make_shared<NoopIndexBuildProgress>();

 private:
  IndexStoreRef store_;
  InvertedIndexParams params_;
  std::unique_ptr<TorvoTokenizer> tokenizer_;
  std::vector<std::shared_ptr<const Partition>> partitions_;
  TokenSetFormat token_set_format_ = TokenSetFormat::kFst;
  RoaringBitmap deleted_fragments_;
  bool legacy_ = false;
};

// Creation parameters: a JSON object over the defaults (keys it omits keep their default).
Result<InvertedIndexParams> parse_creation_params(std::string_view text);

// The plugin of the full-text kind ("inverted").
ScalarIndexPluginRef make_inverted_index_plugin();

// The files of a new index over `data` in `store`, with the details to record.
Result<IndexBuildResult> build_inverted_index(BatchStream& data, IndexStore& store,
                                              const InvertedIndexParams& params,
                                              std::shared_ptr<IndexBuildProgress> progress);

}  // namespace torvo::index
