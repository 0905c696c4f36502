// The nodes of a full-text search plan. Every node yields rows of `_rowid` and `_score` in one
// output partition:
//
//   IndexQueryExec     a match or phrase query answered by the column's full-text index, rows
//                      the prefilter (deletions, the scan's filter) rejects left out
//   FlatQueryExec      the same query over rows no index covers, read by its child (the
//                      document column and _rowid), scored with the index's statistics
//   BoostQueryExec     positive rows, each lowered by negative_boost x its negative score
//   BooleanQueryExec   should rows summed, must rows intersected and summed, must-not rows out
//
// The leaf and composite nodes yield exactly one batch (zero rows when nothing matched); a failed
// child or search ends the stream with its error and no rows.
//
// FlatMatchFilterExec is no search: it keeps the rows of its input whose text holds at least one
// of a match query's tokens, every column as it came, no score added.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "platform/query/exec/basic_nodes.h"
#include "torvo/cache/deep_size.h"
#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/scan/prefilter_source.h"
#include "torvo/index/inverted/index.h"
#include "torvo/index/inverted/query.h"
#include "torvo/index/inverted/search.h"
#include "torvo/table/records.h"

namespace torvo::scan {

// _rowid (UInt64) then _score (Float32).
const arrow::SchemaRef& fts_result_schema();

// The leaf of a search: a match or a phrase query.
using FtsLeafQuery = std::variant<index::MatchQuery, index::PhraseQuery>;

// The tokenizer of columns without a full-text index: maximal runs of letters and digits, case
// kept, nothing removed; for JSON documents the same cut of their string values, as
// "path,type,value" tokens.
Result<std::unique_ptr<index::TorvoTokenizer>> plain_tokenizer(bool json = false);

// Every entry (delta) of the column's first full-text index; empty without one.
Result<std::vector<table::IndexMetadata>> full_text_index_entries(const Dataset& dataset,
                                                                  const std::string& column);

// The cache key of the tokens of `column` in `fragments`, read unfiltered and cut by the
// tokenizer of the index entry (the plain one without): a fragment whose files or deletions
// change gets a new key.
std::string flat_cache_key(const std::string& column, const std::vector<table::IndexMetadata>& indices,
                           const std::vector<table::Fragment>& fragments);

// `mask` (null: every row allowed) with every row of `fragments` blocked.
std::shared_ptr<const RowAddrMask> mask_without_fragments(std::shared_ptr<const RowAddrMask> mask,
                                                          const RoaringBitmap& fragments);
// The same over a mask of the table's row ids: with stable row ids those of the rows the
// fragments hold.
Result<std::shared_ptr<const RowAddrMask>> mask_without_fragments(
    const Dataset& dataset, std::shared_ptr<const RowAddrMask> mask,
    const RoaringBitmap& fragments);

// Flat scoring of documents that no index holds, with BM25 statistics of the index (when given)
// and of the documents together. `docs`: (row id, document or null) pairs; a row id may hold
// several documents (the elements of a list), each scored on its own. `json`: the documents are
// JSON texts (only read without an index, which brings its own tokenizer).
struct FlatDocument {
  uint64_t row_id = 0;
  std::optional<std::string_view> text;
};
Result<index::Bm25Hits> flat_search(const std::vector<FlatDocument>& docs,
                                    const FtsLeafQuery& query,
                                    const index::InvertedIndex* index, bool json = false);

// Documents cut into tokens once, for any number of searches: a dictionary, the documents
// holding each token (ascending, with the token's frequency in each), and every document's
// tokens in order with their positions.
struct FlatTokens {
  std::vector<uint64_t> row_ids;    // per document
  std::vector<uint32_t> doc_start;  // document d's tokens: [doc_start[d], doc_start[d + 1])
  std::vector<uint32_t> ids;        // token ids
  std::vector<uint32_t> positions;
  std::vector<std::string> terms;   // by token id
  std::unordered_map<std::string, uint32_t> term_of;
  std::vector<std::vector<uint32_t>> docs_of, tfs_of;  // by token id
  uint64_t total_tokens = 0;
  uint64_t deep_size_within(DeepSizeContext& ctx) const;
};
struct FlatTokenChunks {
  std::vector<FlatTokens> chunks;
  uint64_t deep_size_within(DeepSizeContext& ctx) const;
};
// The documents cut by `tokenizer` in chunks, in parallel; `docs` in order.
Result<FlatTokenChunks> tokenize_flat(const std::vector<FlatDocument>& docs,
                                      const index::TorvoTokenizer& tokenizer);
// The tokenizer of a flat search: the index's, else that of an index of default parameters.
Result<std::unique_ptr<index::TorvoTokenizer>> flat_tokenizer(const index::InvertedIndex* index,
                                                              bool json);
// flat_search over documents already cut by flat_tokenizer(index, json). With `allowed`, only
// those rows are answered, while every document counts in the statistics.
Result<index::Bm25Hits> flat_search(const FlatTokenChunks& documents, const FtsLeafQuery& query,
                                    const index::InvertedIndex* index, bool json = false,
                                    const std::unordered_set<uint64_t>* allowed = nullptr);

// What the search nodes share: each reads only the first partition of every child, so it asks
// for children of one partition, and its own single output partition is the only one with
// statistics (unknown ones).
class SearchNodeBase : public query::exec::ExecBase {
 public:
  using ExecBase::ExecBase;
  std::vector<query::exec::Distribution> required_input_distribution() const override {
    return std::vector<query::exec::Distribution>(children().size(),
                                                  query::exec::Distribution::single_partition());
  }
  query::Result<query::exec::Statistics> partition_statistics(
      std::optional<int> partition) const override;
};

class IndexQueryExec final : public SearchNodeBase {
 public:
  // `indices`: the entries of the column's full-text index (every delta of its name), fixed when
  // the node is built rather than looked up at execution: the planner split the fragments
  // between this search and the flat search of the unindexed ones by these very entries, so the
  // two halves agree on what the index covers, and the dataset is one version that a later
  // lookup would answer the same.
  IndexQueryExec(std::shared_ptr<const Dataset> dataset, FtsLeafQuery query,
                 index::FtsSearchParams params, std::vector<table::IndexMetadata> indices,
                 PrefilterSource prefilter);

  const FtsLeafQuery& query() const { return query_; }
  const index::FtsSearchParams& params() const { return params_; }
  const PrefilterSource& prefilter_source() const { return prefilter_; }
  std::string debug_string() const override;
  // "MatchQuery: column=body, query=quick fox" / "PhraseQuery: column=body, query=quick fox".
  std::string fmt_as(query::exec::DisplayFormatType format) const override;
  std::string_view name() const override;
  // The prefilter plan when there is one.
  std::vector<query::exec::ExecutionPlanRef> children() const override;
  query::Result<query::exec::ExecutionPlanRef> with_new_children(
      std::vector<query::exec::ExecutionPlanRef> children) const override;
  query::Result<query::exec::SendableRecordBatchStream> execute(
      int partition, const query::exec::TaskContextRef& context) const override;

 private:
  std::shared_ptr<const Dataset> dataset_;
  FtsLeafQuery query_;
  index::FtsSearchParams params_;
  std::vector<table::IndexMetadata> indices_;
  PrefilterSource prefilter_;
};

class FlatQueryExec final : public SearchNodeBase {
 public:
  // Yields the best `params.limit` rows (all without a limit). `indices`: the column's full-text
  // index entries, empty when it has none. `cache_key`: the rows `unindexed_input` reads always
  // come out the same (flat_cache_key), so their tokens are kept in the index cache under this
  // key and later executions do not read them again.
  //
  // Like every full-text node it asks a single partition of its child: it ranks all the rows it
  // reads and declares one output partition, so a child of several partitions would have all but
  // the executed one's rows left unread. And it executes its child when its stream is first
  // polled, not in `execute`: the tokens may come from the index cache, and then the rows are
  // never read at all.
  //
  // `allowed_input` (the `_rowid` of the rows a filter lets through, when the search is
  // filtered): only those rows are answered, while every row `unindexed_input` reads counts in
  // the statistics, so that a filter changes which rows come back and not their scores.
  FlatQueryExec(std::shared_ptr<const Dataset> dataset, FtsLeafQuery query,
                index::FtsSearchParams params, std::vector<table::IndexMetadata> indices,
                query::exec::ExecutionPlanRef unindexed_input,
                std::optional<std::string> cache_key = std::nullopt,
                query::exec::ExecutionPlanRef allowed_input = nullptr);

  std::string debug_string() const override;
  // "FlatMatchQuery: column=body, query=quick fox" (phrases: "FlatPhraseQuery: ...").
  std::string fmt_as(query::exec::DisplayFormatType format) const override;
  std::string_view name() const override;
  std::vector<query::exec::ExecutionPlanRef> children() const override {
    if (allowed_) return {input_, allowed_};
    return {input_};
  }
  query::Result<query::exec::ExecutionPlanRef> with_new_children(
      std::vector<query::exec::ExecutionPlanRef> children) const override;
  query::Result<query::exec::SendableRecordBatchStream> execute(
      int partition, const query::exec::TaskContextRef& context) const override;

 private:
  std::shared_ptr<const Dataset> dataset_;
  FtsLeafQuery query_;
  index::FtsSearchParams params_;
  std::vector<table::IndexMetadata> indices_;
  query::exec::ExecutionPlanRef input_;
  std::optional<std::string> cache_key_;
  query::exec::ExecutionPlanRef allowed_;
};

class BoostQueryExec final : public SearchNodeBase {
 public:
  BoostQueryExec(index::BoostQuery query, index::FtsSearchParams params,
                 query::exec::ExecutionPlanRef positive, query::exec::ExecutionPlanRef negative);

  std::string debug_string() const override;
  // "BoostQuery: negative_boost=0.5".
  std::string fmt_as(query::exec::DisplayFormatType format) const override;
  std::string_view name() const override { return "BoostQueryExec"; }
  std::vector<query::exec::ExecutionPlanRef> children() const override {
    return {positive_, negative_};
  }
  query::Result<query::exec::ExecutionPlanRef> with_new_children(
      std::vector<query::exec::ExecutionPlanRef> children) const override;
  query::Result<query::exec::SendableRecordBatchStream> execute(
      int partition, const query::exec::TaskContextRef& context) const override;

 private:
  index::BoostQuery query_;
  index::FtsSearchParams params_;
  query::exec::ExecutionPlanRef positive_, negative_;
};

class BooleanQueryExec final : public SearchNodeBase {
 public:
  // `must`: one plan per must clause (none without must clauses); a row must be in every one of
  // them, and its scores in them are summed. The clauses are kept apart, not joined by row id
  // into one plan: the joined rows would carry one `_score` column per clause, of which a read
  // by name takes the first, so every clause but the first would add nothing to a row's score.
  // Several must plans print as Some([...]) and are children of their own.
  BooleanQueryExec(index::BooleanQuery query, index::FtsSearchParams params,
                   query::exec::ExecutionPlanRef should, std::vector<query::exec::ExecutionPlanRef> must,
                   query::exec::ExecutionPlanRef must_not);

  std::string debug_string() const override;
  // "BooleanQuery: should=[...], must=[...], must_not=[...]": the clauses in their debug form
  // (the tree rendering leaves out empty lists and gives each clause a line of its own).
  std::string fmt_as(query::exec::DisplayFormatType format) const override;
  std::string_view name() const override { return "BooleanQueryExec"; }
  // should, must_not, then the must plans.
  std::vector<query::exec::ExecutionPlanRef> children() const override;
  // 1 plan: should (must_not kept, no must); 2: should, must_not; more: should, must_not, must...
  query::Result<query::exec::ExecutionPlanRef> with_new_children(
      std::vector<query::exec::ExecutionPlanRef> children) const override;
  query::Result<query::exec::SendableRecordBatchStream> execute(
      int partition, const query::exec::TaskContextRef& context) const override;

 private:
  index::BooleanQuery query_;
  index::FtsSearchParams params_;
  query::exec::ExecutionPlanRef should_;
  std::vector<query::exec::ExecutionPlanRef> must_;
  query::exec::ExecutionPlanRef must_not_;
};

class FlatMatchFilterExec final : public query::exec::ExecBase {
 public:
  // `params` are carried and shown; what is kept depends on the query's column and terms only.
  FlatMatchFilterExec(std::shared_ptr<const Dataset> dataset, index::MatchQuery query,
                      index::FtsSearchParams params, query::exec::ExecutionPlanRef input);

  const index::MatchQuery& query() const { return query_; }
  std::string debug_string() const override;
  // "FlatMatchFilter: column=body, query=quick fox".
  std::string fmt_as(query::exec::DisplayFormatType format) const override;
  std::string_view name() const override { return "FlatMatchFilterExec"; }
  std::vector<query::exec::ExecutionPlanRef> children() const override { return {input_}; }
  query::Result<query::exec::ExecutionPlanRef> with_new_children(
      std::vector<query::exec::ExecutionPlanRef> children) const override;
  query::Result<query::exec::SendableRecordBatchStream> execute(
      int partition, const query::exec::TaskContextRef& context) const override;
  query::Result<query::exec::Statistics> partition_statistics(
      std::optional<int> partition) const override {
    return input_->partition_statistics(partition);
  }
  bool supports_limit_pushdown() const override { return true; }

 private:
  std::shared_ptr<const Dataset> dataset_;
  index::MatchQuery query_;
  index::FtsSearchParams params_;
  query::exec::ExecutionPlanRef input_;
};

}  // namespace torvo::scan
