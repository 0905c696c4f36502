// Nearest-neighbour search through an IVF vector index of one column, which may be made of
// several deltas (segments with their own uuids and partitions).
//
//   TRY_ASSIGN(auto plan, build_ann_search_plan(dataset, deltas, query, prefilter_source));
//   // ANNSubIndex over ANNIvfPartition: rows of _distance and _rowid, in no order, not cut to k
//
// ANNIvfPartitionExec ranks every delta's partitions by centroid distance, one row per delta;
// ANNIvfSubIndexExec searches the nearest partitions of each delta, skipping deleted rows and
// rows the prefilter does not pass, and searches further partitions only while the first ones
// found fewer than k rows between all deltas.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/query/exec/basic_nodes.h"
#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/scan/prefilter_source.h"
#include "torvo/dataset/scan/vector_query.h"
#include "torvo/index/prefilter.h"
#include "torvo/index/vector/ivf_index.h"
#include "torvo/table/records.h"

namespace torvo::scan {

// __ivf_part_id (List<UInt32>), __dist_q_c (List<Float32>), __index_uuid (Utf8).
const arrow::SchemaRef& knn_partition_schema();

index::VectorQuery to_index_query(const Query& query);

// The number of partitions a delta searches first: at least `minimum_nprobes`, plus every
// partition whose centroid is within a factor (by k) of the nearest one; at most
// `maximum_nprobes`.
size_t initial_probe_count(const Query& query, std::span<const float> centroid_distances);

// A search whose partitions store at most this many bytes to score (IvfIndex::search_bytes) runs
// on the calling thread: scoring them costs less than handing them to the CPU pool. Larger ones
// spread over the pool. 2 MiB unless set (0: every search with more than one partition spreads).
uint64_t partition_search_here_bytes();
void set_partition_search_here_bytes(uint64_t bytes);

class ANNIvfPartitionExec final : public query::exec::ExecBase {
 public:
  static Result<std::shared_ptr<const ANNIvfPartitionExec>> try_new(
      std::shared_ptr<const Dataset> dataset, std::vector<std::string> index_uuids, Query query);

  const std::vector<std::string>& index_uuids() const { return uuids_; }
  std::string debug_string() const override;
  // "ANNIvfPartition: uuid=<first>, minimum_nprobes=1, maximum_nprobes=None, deltas=2".
  std::string fmt_as(query::exec::DisplayFormatType format) const override;
  std::string_view name() const override { return "ANNIVFPartitionExec"; }
  std::vector<query::exec::ExecutionPlanRef> children() const override { return {}; }
  query::Result<query::exec::ExecutionPlanRef> with_new_children(
      std::vector<query::exec::ExecutionPlanRef> children) const override;
  // One batch of one row per delta, in uuid order.
  query::Result<query::exec::SendableRecordBatchStream> execute(
      int partition, const query::exec::TaskContextRef& context) const override;
  query::Result<query::exec::Statistics> statistics() const override;
  query::Result<query::exec::Statistics> partition_statistics(
      std::optional<int> partition) const override;

 private:
  ANNIvfPartitionExec(std::shared_ptr<const Dataset> dataset, std::vector<std::string> uuids,
                      Query query);
  std::shared_ptr<const Dataset> dataset_;
  Query query_;
  std::vector<std::string> uuids_;
};

// The rows a vector search may return: live rows of the fragments the deltas cover and, with a
// prefilter source, rows that pass its filter. Loaded once, by the first search that waits.
//
// A prefilter answered by scalar indexes alone depends only on the table version and the filter,
// so its loaded form is kept with the version's manifest (`reuse_key` names the filter, the
// search's deltas and the table) and a later search of the same version and filter starts from
// it without running the index query again. A new version has a new manifest and never finds it.
class SearchPrefilter final : public index::IndexPrefilter {
 public:
  // What a loaded prefilter answers from; never changed once made.
  struct Loaded {
    struct DenseFragment {
      uint32_t fragment = 0;
      bool full = false;
      std::vector<uint64_t> bits;  // bit o set: offset o is listed
    };
    std::shared_ptr<const RowAddrMask> mask;
    // The mask as bitmaps of offsets, by fragment id, when it lists few enough rows for them to
    // be cheap to build; `has_dense` false otherwise.
    std::vector<DenseFragment> dense;
    bool dense_allow = false;
    bool has_dense = false;
  };

  // `filter`: the executed prefilter plan, with its kind. `reuse_key` non-empty: the loaded form
  // is kept for later searches of the same version under that key.
  SearchPrefilter(std::shared_ptr<const Dataset> dataset,
                  const std::vector<table::IndexMetadata>& indices, PrefilterKind kind,
                  query::exec::SendableRecordBatchStream filter, std::string reuse_key = {});
  // A prefilter already loaded by an earlier search (with a filter).
  explicit SearchPrefilter(std::shared_ptr<const Loaded> loaded);

  // The loaded form kept for `dataset`'s version under `reuse_key`, if any.
  static std::shared_ptr<const Loaded> find_kept(const Dataset& dataset,
                                                 const std::string& reuse_key);

  Result<void> wait_for_ready() override;
  bool filters_nothing() const override { return !has_deletions_ && !has_filter_; }
  std::shared_ptr<const RowAddrMask> mask() const override;
  // Answered from a bitmap of offsets per listed fragment when the mask lists few enough rows
  // for one to be cheap to build; from the mask itself otherwise.
  std::vector<uint64_t> selected_positions(std::span<const uint64_t> row_ids) const override;

 private:
  static Loaded make_loaded(RowAddrMask mask);

  std::shared_ptr<const Dataset> dataset_;
  RoaringBitmap fragments_;
  bool has_deletions_ = false;
  bool has_filter_ = false;
  PrefilterKind kind_ = PrefilterKind::kNone;
  query::exec::SendableRecordBatchStream filter_;
  std::string reuse_key_;
  mutable std::mutex mu_;  // guards the fields below
  std::optional<TorvoError> failure_;
  std::shared_ptr<const Loaded> loaded_;
  // loaded_.get() once loaded, read without the lock afterwards.
  std::atomic<const Loaded*> ready_{nullptr};
};

class ANNIvfSubIndexExec final : public query::exec::ExecBase {
 public:
  static Result<std::shared_ptr<const ANNIvfSubIndexExec>> try_new(
      query::exec::ExecutionPlanRef input, std::shared_ptr<const Dataset> dataset,
      std::vector<table::IndexMetadata> indices, Query query, PrefilterSource prefilter);

  const Query& query() const { return query_; }
  const PrefilterSource& prefilter_source() const { return prefilter_; }
  std::string debug_string() const override;
  // "ANNSubIndex: name=<index>, k=<k x refine>, deltas=1, metric=L2".
  std::string fmt_as(query::exec::DisplayFormatType format) const override;
  std::string_view name() const override { return "ANNSubIndexExec"; }
  // The partition ranking, then the prefilter plan when there is one.
  std::vector<query::exec::ExecutionPlanRef> children() const override;
  query::Result<query::exec::ExecutionPlanRef> with_new_children(
      std::vector<query::exec::ExecutionPlanRef> children) const override;
  query::Result<query::exec::SendableRecordBatchStream> execute(
      int partition, const query::exec::TaskContextRef& context) const override;
  // Of the whole plan nothing is known; of a partition the row count k x refine factor x the
  // input's rows.
  query::Result<query::exec::Statistics> statistics() const override;
  query::Result<query::exec::Statistics> partition_statistics(
      std::optional<int> partition) const override;

 private:
  ANNIvfSubIndexExec(query::exec::ExecutionPlanRef input, std::shared_ptr<const Dataset> dataset,
                     std::vector<table::IndexMetadata> indices, Query query,
                     PrefilterSource prefilter);
  query::exec::ExecutionPlanRef input_;
  std::shared_ptr<const Dataset> dataset_;
  std::vector<table::IndexMetadata> indices_;
  Query query_;
  PrefilterSource prefilter_;
};

Result<query::exec::ExecutionPlanRef> build_ann_search_plan(
    std::shared_ptr<const Dataset> dataset, const std::vector<table::IndexMetadata>& indices,
    const Query& query, PrefilterSource prefilter);

}  // namespace torvo::scan
