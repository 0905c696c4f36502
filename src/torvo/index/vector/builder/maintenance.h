// Keeping an IVF index good as its table changes, through the same driver that builds it: the
// row ids of every partition remapped after a compaction, new rows folded into the partitions of
// existing indexes (optimize), and indexes built over disjoint rows with shared centroids and
// quantizer merged into one. Nothing is retrained: centroids, quantizer and distance type are the
// existing index's, and a row keeps the partition it was coded against.
//
//   IvfRewriteTarget target{store, new_dir, version};
//   TRY_ASSIGN(auto done, remap_ivf_index(*old_index, mapping, target));
//   TRY_ASSIGN(auto merged, merge_ivf_indices(*delta_a, {delta_a, delta_b}, new_rows, target));
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "torvo/index/vector/builder/ivf_builder.h"
#include "torvo/index/vector/ivf_index.h"

namespace torvo::index {

// Where a rewritten index goes.
struct IvfRewriteTarget {
  std::shared_ptr<io::ObjectStore> store;
  io::ObjectPath index_dir;
  encoding::TorvoFileVersion format_version = encoding::TorvoFileVersion::kV2_0;
  std::shared_ptr<IndexBuildProgress> progress;
  std::function<Result<void>(std::string_view file)> before_finish;
  std::function<Result<void>(uint64_t partition)> before_partition;
};

// A partition's rows as auxiliary.idx keeps them, with the codes back in row-major order
// (transposed PQ and packed RaBitQ codes undone).
Result<arrow::RecordBatch> row_major_partition_rows(const IvfQuantizationStorage& storage,
                                                    const arrow::RecordBatch& stored);

// The rows the mapping keeps, under their new ids, in their old order (ids absent from the
// mapping unchanged).
Result<arrow::RecordBatch> remap_partition_rows(const arrow::RecordBatch& rows,
                                                const RowIdMapping& mapping);
Result<arrow::RecordBatch> remap_partition_rows(const arrow::RecordBatch& rows,
                                                const RowIdLookup& lookup);

// The graph parameters an HNSW index was built with, from its stored partition descriptions
// (the defaults when no partition holds a graph).
Result<HnswBuildParams> stored_hnsw_params(const IvfIndex& index);

// The quantizer and sub-index traits of an existing index, the quantizer adopted from it.
struct IvfTraits {
  std::unique_ptr<IvfQuantizerTrait> quantizer;
  std::unique_ptr<IvfSubIndexTrait> sub_index;
};
Result<IvfTraits> traits_of_index(const IvfIndex& index);

// Refuses indexes that cannot be merged: another pair or distance type, centroids or quantizer
// (codebook, SQ bounds and bits, RaBitQ rotation) differing by more than 1e-5.
// "<what> mismatch across <across>".
Result<void> check_same_model(const IvfIndex& a, const IvfIndex& b, std::string_view across);

// Partition sizes past which an optimize splits the largest partition, or under which it joins
// the smallest into its neighbours.
struct IvfAdjustThresholds {
  uint64_t split_above = 0;
  uint64_t join_below = 0;
};
// By index type name: IVF_FLAT 16,384 / 1,024; IVF_SQ and IVF_PQ 32,768 / 2,048; the HNSW kinds
// 4,194,304 / 262,144; any other 32,768 / 2,048. Tests may override every kind at once.
IvfAdjustThresholds ivf_adjust_thresholds(std::string_view index_type);
void set_ivf_adjust_thresholds_for_testing(std::optional<IvfAdjustThresholds> thresholds);

// The live rows among the given row ids (ascending, each once) with their vectors as the table
// holds them, in ascending row-id order; ids of deleted rows are left out.
struct IvfRowVectors {
  std::vector<uint64_t> ids;
  FslRef vectors;
};
using IvfRowTake = std::function<Result<IvfRowVectors>(const std::vector<uint64_t>& ids)>;

// The live rows of an old partition and their vectors: the row ids of every row it holds
// (existing and shuffled), sorted and each kept once, taken from the table by `take`. Without
// `take` the vectors are the stored ones, which only flat storage (Float32 or bit vectors) keeps,
// in row-id order with every stored vector of a row (a row of several vectors is stored a vector
// a row, as a take gives it); no deletion is known then, so every stored row is live.
Result<IvfRowVectors> load_partition_vectors(const IvfPartitionRows& rows, uint64_t partition,
                                             const IvfRowTake& take);

// The split of the largest partition above the split threshold, else the join of the smallest
// below the join threshold (two partitions at least); nothing for a partition with fewer than
// two usable vectors to split, or when no threshold is crossed. A partition due a split that
// holds no live row at all is rebuilt empty, the centroids kept. The vectors come from
// load_partition_vectors. A split trains two centroids on the partition's first 512 usable
// vectors: the first keeps its number, the second is appended. Its rows go to the nearest of up
// to 64 neighbours when that neighbour is at least as near as both new centroids and their old
// centroid served them at least as well, else to the nearer new centroid; rows of those
// neighbours that a new centroid serves better move to it. A join sends every row to the
// nearest of the 64 partitions nearest to the joined centroid. Float16, Float32 and Float64
// centroids are measured as floats by the index's distance (the two new ones kept in the
// model's element type), the bytes of bit vectors by Hamming distance, trained by per-bit
// majority. A row of several vectors keeps in each partition only the vectors it stores there;
// when some of them leave a neighbour, the others are stored there again. Every row that
// changes partition or centroid is coded again with `quantizer` against the centroid of the
// partition it is stored in; deleted rows of the split or joined partition are dropped. A model
// without centroids (partitions counted by their offsets) that is due a split or join is
// refused (InvalidInput "original centroid not found").
// Split and join are two branches of this one plan rather than builder operations of their
// own: both are a change of the layout (new centroids, rows leaving and arriving per slot)
// that the same coding and writing step applies, and a build makes at most one of them.
Result<std::optional<IvfLayoutChange>> plan_ivf_adjustment(const IvfModel& ivf,
                                                           const std::vector<uint64_t>& sizes,
                                                           const IvfPartitionRows& rows,
                                                           DistanceType distance_type,
                                                           IvfAdjustThresholds thresholds,
                                                           const Quantizer& quantizer,
                                                           const IvfRowTake& take);

// Writes a copy of `existing` into the target with the mapping applied to every partition: a
// row mapped to nothing is gone, a row mapped to a new id keeps its partition and codes under
// it. HNSW graphs are built again over the remapped rows with the index's own parameters.
Result<IvfBuildOutcome> remap_ivf_index(const IvfIndex& existing, const RowIdMapping& mapping,
                                        const IvfRewriteTarget& target);

// New rows to fold in: "_rowid" and the vector column `column` of the given shape.
struct IvfNewRows {
  std::string column;
  VectorColumnShape shape;
  std::function<Result<BatchReaderPtr>()> scan;
};

// One index holding every row of `indices` (in their partitions, mapped by `mapping` when
// given) and the new rows, each new row coded against its nearest centroid. The model (pair,
// distance type, centroids, quantizer, graph parameters) is `model`'s; every one of `indices`
// must agree with it. `indices` may be empty (the new rows alone). With `adjust_partitions` an
// oversized partition is split or an undersized one joined (plan_ivf_adjustment), the vectors
// taken from the table by `take`; without `take` only flat storage is adjusted.
// With `merged_unless_adjusted` every one of `indices` counts towards the partition sizes, and
// all of them are merged when a partition is split or joined (no index may keep the old
// layout); otherwise only the last `merged_unless_adjusted` of them are. The outcome says
// whether the layout changed.
Result<IvfBuildOutcome> merge_ivf_indices(
    const IvfIndex& model, const std::vector<std::shared_ptr<const IvfIndex>>& indices,
    const std::optional<IvfNewRows>& new_rows, const IvfRewriteTarget& target,
    const RowIdLookup* mapping = nullptr, std::string_view across = "indices",
    bool adjust_partitions = false, const IvfRowTake& take = {},
    std::optional<size_t> merged_unless_adjusted = std::nullopt);

}  // namespace torvo::index
