// Reading shuffled partition streams back partition by partition, and writing the partition
// blocks of an older-layout IVF_PQ file from them and from existing indexes of that layout.
//
// A shuffled stream yields batches of one partition each ("_rowid" UInt64, "__ivf_part_id"
// UInt32, and "__pq_code" for product-quantized rows) in ascending partition order; consecutive
// batches may share a partition. An empty batch ends a stream's part in the merge.
//
//   TRY_ASSIGN(auto merger, ShuffledPartitionMerger::make(std::move(streams)));
//   for (uint32_t p = 0; p < n; ++p) {
//     ShuffledPartitionRows rows;
//     TRY(merger.merge_partition(p, "__pq_code", rows));   // every stream's batches for p
//   }
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <queue>
#include <string_view>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "torvo/core/error.h"
#include "torvo/index/vector/ivf_index.h"
#include "torvo/index/vector/legacy/pq_partition.h"

namespace torvo::index::legacy {

using ShuffledStream = std::unique_ptr<arrow::RecordBatchReader>;

// One partition's arrays, shared with the batches they came from; codes[i] and row_ids[i]
// describe the same rows when codes are collected.
struct ShuffledPartitionRows {
  std::vector<arrow::ArrayRef> codes;    // FixedSizeList<UInt8>
  std::vector<arrow::ArrayRef> row_ids;  // UInt64
  uint64_t num_rows() const;
};

class ShuffledPartitionMerger {
 public:
  // Peeks at every stream's first batch. A stream that yields nothing is an IO error.
  static Result<ShuffledPartitionMerger> make(std::vector<ShuffledStream> streams);

  // Drains every stream positioned at partition `p` (in descending stream order, each stream's
  // batches in order) into `out`; streams positioned past `p` are left as they are.
  Result<void> merge_partition(uint32_t p, std::optional<std::string_view> code_column,
                               ShuffledPartitionRows& out);

 private:
  struct Cursor {
    ShuffledStream stream;
    std::optional<Result<std::optional<arrow::RecordBatch>>> ahead;
    Result<std::optional<arrow::RecordBatch>>& peek();
    Result<std::optional<arrow::RecordBatch>> take();
  };
  struct Entry {
    uint32_t partition;
    size_t stream;
    // The smallest partition first; among equal partitions the larger stream index.
    bool operator<(const Entry& o) const {
      return partition != o.partition ? partition > o.partition : stream < o.stream;
    }
  };
  std::vector<Cursor> cursors_;
  std::priority_queue<Entry> heap_;
};

// The partition id of a non-empty stream batch (its first row's "__ivf_part_id").
Result<uint32_t> shuffled_batch_partition(const arrow::RecordBatch& batch);

// Appends `num_partitions` partitions to `builder`: in each, first the rows the `existing`
// indexes (of the older layout) hold for it, in list order, then the streams' rows. Every row is
// coded by `quantizer`'s code width.
Result<void> write_legacy_pq_partitions(
    LegacyIvfPqFileBuilder& builder, const LegacyPqQuantizer& quantizer, uint32_t num_partitions,
    std::vector<ShuffledStream> streams,
    const std::vector<std::shared_ptr<const IvfIndex>>& existing);

// Placed rows as one shuffled stream: a batch per partition holding rows, in partition order
// (none at all when nothing is placed; the merger refuses a stream without batches).
Result<ShuffledStream> placed_rows_stream(const LegacyNewRows& placed, size_t code_width);

}  // namespace torvo::index::legacy
