// Building a full-text index: the in-memory partition, the partition workers that tokenize
// document batches into it and write it out when it reaches their memory limit, the build
// driver that feeds the workers from one stream and merges their unflushed tails, and the index
// metadata written once every partition is in place. The builder is the record an index is built
// from; a shard driver runs one update of it.
//
//   InvertedIndexBuilder builder(params, /*existing=*/{}, TokenSetFormat::kFst, version);
//   TRY(builder.index_documents(store, stream));       // `value` (text) and `_rowid` columns
//   TRY(builder.write_index_metadata(store, builder.all_partitions()));
//
// Partition ids come from one counter shared by the workers, so every id is handed out once;
// which rows land in which partition depends on which worker is idle, the set of rows does not.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "torvo/core/row_addr_tree_map.h"
#include "torvo/index/build_progress.h"
#include "torvo/index/inverted/codec.h"
#include "torvo/index/inverted/doc_set.h"
#include "torvo/index/inverted/params.h"
#include "torvo/index/inverted/posting_builder.h"
#include "torvo/index/inverted/token_set.h"
#include "torvo/index/scalar_index.h"

namespace torvo::index {

// The ends of the slices an input batch goes out to the workers in: at most `max_rows` rows
// each, and past a slice's first row at most `max_bytes` of document text, so batches of long
// documents spread over the workers as evenly as batches of short ones.
std::vector<int64_t> dispatch_slice_ends(const arrow::RecordBatch& batch, int64_t max_rows,
                                         int64_t max_bytes);

// Build settings read from the environment at every call: TORVO_FTS_NUM_SHARDS (default: half
// the CPU thread count plus the I/O core reservation, at least 1) and TORVO_FTS_PARTITION_SIZE
// (MiB per worker, default 2048). A value other than an optional "+" and decimal digits is
// InvalidInput "failed to parse <variable>: <why>".
Result<uint64_t> fts_num_shards();
Result<uint64_t> fts_partition_size_mb();

// One partition while it is filled: a token dictionary, one posting list per token id, the
// documents.
class PartitionBuilder {
 public:
  PartitionBuilder(uint64_t id, bool with_position, TokenSetFormat token_set_format,
                   FtsFormatVersion version);

  uint64_t id() const { return id_; }
  bool with_position() const { return with_position_; }
  TokenSetFormat token_set_format() const { return token_set_format_; }
  FtsFormatVersion version() const { return version_; }
  const TokenSet& tokens() const { return tokens_; }
  const DocSet& docs() const { return docs_; }
  size_t num_lists() const { return lists_.size(); }
  // Postings of one token's list so far (0 once the lists are finished; a merged partition
  // counts its later tails' postings only once it is written).
  uint32_t list_len(uint32_t token) const {
    return token < lists_.size() ? lists_[token].len() : 0;
  }

  // The list of `token` as built so far (REQUIRES: token < num_lists()).
  const PostingListBuilder& list_at(uint32_t token) const { return lists_[token]; }

  // One document: its tokens in stream order. Returns the change of the memory estimate.
  Result<int64_t> add_document(uint64_t row_id, std::span<const tokenize::TokenView> tokens);
  // A document already tokenized elsewhere, as (token text, positions or frequency) per
  // distinct token in ascending doc order; used by merges.
  Result<void> add_postings(uint32_t doc, std::string_view token, uint32_t frequency,
                            std::span<const uint32_t> positions);
  // The same in two steps: the token's id once, then its postings.
  Result<uint32_t> token_id(std::string_view token);
  Result<void> add_posting(uint32_t token, uint32_t doc, uint32_t frequency,
                           std::span<const uint32_t> positions);
  uint32_t add_doc_entry(uint64_t row_id, uint32_t num_tokens) {
    return docs_.append(row_id, num_tokens);
  }

  // Encodes every posting list as one row of `batch`, in token-id order; the lists are gone.
  Result<void> finish_lists_into(PostingBatchBuilder& batch);
  // The three files of the partition.
  Result<void> write(IndexStore& store) &&;

 private:
  friend Result<std::optional<PartitionBuilder>> merge_tail_partitions(
      std::vector<PartitionBuilder> tails);
  // Postings of merged partitions still held by the partitions they came from.
  struct PendingPostings;

  PostingListBuilder& list(uint32_t token);
  // token_id() with the token's TokenTable::hash_of() at hand.
  Result<uint32_t> token_id(std::string_view token, uint64_t hash);
  // Appends the pending postings of `token` to its list. The list is grown as a copy made by the
  // calling thread; the list it replaces goes to `replaced`, and the appended lists stay with
  // their partitions, so that neither is freed here (see write()).
  Result<void> take_pending(uint32_t token, std::vector<PostingListBuilder>& replaced);

  uint64_t id_;
  bool with_position_;
  TokenSetFormat token_set_format_;
  FtsFormatVersion version_;
  TokenSet tokens_;
  DocSet docs_;
  std::vector<PostingListBuilder> lists_;
  std::vector<uint32_t> token_buffer_;
  std::vector<uint64_t> token_hashes_;  // the document at hand's, then its token ids
  std::shared_ptr<PendingPostings> pending_;
};

// The tails of the workers as one partition carrying the first one's id and settings; nothing
// for an empty list. Settings that differ are an Index error naming both values. The merged
// partition has every token and document at once; the later tails' postings move into its lists
// while it is written, list by list, so they are never held twice.
Result<std::optional<PartitionBuilder>> merge_tail_partitions(std::vector<PartitionBuilder> tails);

// The record a full-text index is built, extended or rewritten from: its parameters, the ids of
// its existing partitions and of those the current update wrote, the fragments whose rows left
// it, and the formats of new partitions.
//
// It holds no store of the existing partitions: only their copy reads them, and that step is
// the caller's (copy_partitions takes it), which holds the loaded index and its store. One
// format version stands for both the positions layout and the tail codec of new partitions:
// every builder sets them together (a new build from the current format, an update from the
// index's own), so two fields could only ever hold the same value.
class InvertedIndexBuilder {
 public:
  InvertedIndexBuilder(InvertedIndexParams params, std::vector<uint64_t> existing_partitions,
                       TokenSetFormat token_set_format, FtsFormatVersion version);

  const InvertedIndexParams& params() const { return params_; }
  // Ids of the existing partitions, as given.
  const std::vector<uint64_t>& partitions() const { return existing_; }
  // Ids of the partitions written by updates, in the order they were added.
  const std::vector<uint64_t>& added_partitions() const { return added_; }
  // Existing and added ids, ascending.
  std::vector<uint64_t> all_partitions() const;
  TokenSetFormat token_set_format() const { return token_set_format_; }
  // The positions layout and tail codec of new partitions. One value for both: the formats
  // change them together (fixed-width tails with per-list positions, or delta tails with the
  // shared positions stream), the metadata names both from it, and two settings would allow
  // pairs that no reader of either format knows.
  FtsFormatVersion version() const { return version_; }

  // ORed into every new partition id (the fragment id shifted up by 32 bits when the index
  // covers one fragment); one metadata file per partition when set.
  std::optional<uint64_t> id_mask;
  RoaringBitmap deleted_fragments;
  std::shared_ptr<IndexBuildProgress> progress = std::make_shared<NoopIndexBuildProgress>();
  // Tests: the memory limit of each worker in bytes, in place of the parameters' MiB.
  std::optional<uint64_t> worker_memory_limit_bytes;

  // Tokenizes the stream's batches (the documents in the first column: text, lists of text
  // with one document per element, or binary JSON; the row id in `_rowid`) into new partitions
  // of `store`: one run of a `BuilderShardDriver`.
  Result<void> index_documents(IndexStore& store, BatchStream& input);
  // index_documents as the "tokenize_docs" stage of `progress`, as a build or an update runs it.
  Result<void> tokenize_documents(IndexStore& store, BatchStream& input);
  // The "copy_partitions" stage, one step per partition: each existing partition through
  // `copy_existing` (its files into the destination store), then the added ones, which the
  // workers wrote there already. The builder holds no source store: the loaded index that owns
  // the old partitions decides how each one moves (copied as files, or rewritten, as a
  // single-partition index's is), and the builder never reads them otherwise.
  Result<void> copy_partitions(const std::function<Result<void>(uint64_t id)>& copy_existing);
  // metadata.torvo, or one part_<id>_metadata.torvo per partition with an id mask.
  Result<void> write_index_metadata(IndexStore& store, const std::vector<uint64_t>& partitions);

 private:
  friend class BuilderShardDriver;

  InvertedIndexParams params_;
  std::vector<uint64_t> existing_;
  std::vector<uint64_t> added_;
  TokenSetFormat token_set_format_;
  FtsFormatVersion version_;
};

// One update of a builder: the settings of the run, fixed at its start, and the run itself, which
// starts the workers, feeds them the input batches through one bounded queue, collects the ids of
// the partitions they wrote, merges their unwritten tails into one partition and writes it.
class BuilderShardDriver {
 public:
  // The settings from the builder's parameters and the environment: the worker count (the
  // parameters' or TORVO_FTS_NUM_SHARDS, at most the CPU thread count, at least 1), each
  // worker's memory limit, the first new partition id (1 + the largest existing one). The
  // tokenizer's error when its settings are refused.
  static Result<BuilderShardDriver> make(const InvertedIndexBuilder& builder);

  uint64_t num_workers() const { return num_workers_; }
  uint64_t worker_memory_limit() const { return worker_memory_limit_; }
  uint64_t first_partition_id() const { return first_partition_id_; }

  // Indexes prepared documents (text in `value` or column 0, the row id in `_rowid`) into new
  // partitions of `store`; their ids are appended to the builder's added partitions, the workers'
  // in worker order, then the merged tail's.
  Result<void> run(InvertedIndexBuilder& builder, BatchStream& documents, IndexStore& store);

 private:
  BuilderShardDriver() = default;

  uint64_t num_workers_ = 1;
  uint64_t worker_memory_limit_ = 0;
  uint64_t first_partition_id_ = 0;
  std::unique_ptr<TorvoTokenizer> tokenizer_;
};

// The metadata map of an index (without "partitions").
std::map<std::string, std::string> inverted_metadata_map(const InvertedIndexParams& params,
                                                         TokenSetFormat format,
                                                         FtsFormatVersion version);

// Fills an unset tokenizer kind from the document column (the first of `input`): "json" for a
// JSON column, which is cut into path,type,value tokens, else "text". Set ones stay.
Result<void> settle_tokenizer_kind(InvertedIndexParams& params, const arrow::Schema& input);

// A whole build: every document of `data` into a new index of `store`, metadata included.
Result<void> train_inverted_index(BatchStream& data, IndexStore& store,
                                  const InvertedIndexParams& params,
                                  std::shared_ptr<IndexBuildProgress> progress,
                                  std::optional<uint64_t> worker_memory_limit_bytes = std::nullopt);

}  // namespace torvo::index
