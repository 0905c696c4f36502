// The spill shuffle of the older IVF layouts' builds: partition-tagged rows are written to an
// unsorted spill file as they come, the spilled batches are cut into ranges, each range is
// regrouped by partition into a sorted spill file, and every sorted file is read back as one
// shuffled stream (one partition's rows per batch, in ascending partition order).
//
//   LegacyShuffleSettings s{.num_partitions = n, .batches_per_range = 10240, .concurrency = 2};
//   TRY_ASSIGN(auto shuffled, shuffle_into_partitions(std::move(tagged), s));
//   TRY(write_legacy_pq_partitions(builder, quantizer, n, std::move(shuffled.streams), {}));
//
// Memory is bounded by one range of spilled batches per running range task, not by the table.
// The spill directory is a fresh temporary one; the streams keep it, and it is removed with its
// files when the last of them goes, or at once when the shuffle fails.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "torvo/core/error.h"
#include "torvo/index/vector/legacy/partition_streams.h"

namespace torvo {

struct LegacyShuffleSettings {
  uint32_t num_partitions = 0;
  uint64_t batches_per_range = 10240;  // spilled batches regrouped by one range task
  uint64_t concurrency = 2;            // range tasks running at once
  // Unsorted spill files written earlier (directory, names in reading order): the tagged rows
  // are then not read. The caller's files are read, never changed or removed.
  std::optional<std::pair<std::string, std::vector<std::string>>> precomputed_buffers;
  // Tagged rows that yield no batch give no streams instead of "data must not be empty" (an
  // optimize whose new fragments hold no rows).
  bool no_data_is_no_rows = false;
};

struct LegacyShuffle {
  std::string spill_dir;                               // removed when the last stream goes
  std::vector<index::legacy::ShuffledStream> streams;  // one per sorted spill file, range order
};

// `tagged` holds "_rowid", "__ivf_part_id" and any code column (it may be null when
// `precomputed_buffers` is given). No tagged batch at all is InvalidInput "data must not be
// empty"; tagged batches that hold no row between them give no streams. A first batch without
// "_rowid" is IO "row ID column not found", without "__ivf_part_id" IO "partition ID column not
// found".
Result<LegacyShuffle> shuffle_into_partitions(std::unique_ptr<arrow::RecordBatchReader> tagged,
                                              const LegacyShuffleSettings& settings);

// A spill file of the older data-file layout holding `batches` (one file batch each), in the
// form an unsorted spill file has: what a caller's precomputed shuffle buffers must look like.
Result<void> write_legacy_spill_file(const std::string& path,
                                     std::span<const arrow::RecordBatch> batches);

// The batches of the spill files `names` in `dir` (of the form write_legacy_spill_file writes),
// file after file, read as they are asked for.
Result<std::unique_ptr<arrow::RecordBatchReader>> read_spill_buffers(
    const std::string& dir, const std::vector<std::string>& names);

// One row of a sorted spill file (a list of one partition's rows as structs) as the batch of
// those rows. Refused: "ListArray expected", "StructArray expected", a struct with nulls.
Result<arrow::RecordBatch> unpack_shuffled_batch(const arrow::RecordBatch& row);

// The rows of one scanned batch placed and coded against `quantizer` and `centroids` (as
// place_legacy_rows does) as one tagged batch, its rows grouped by partition.
Result<arrow::RecordBatch> place_and_tag_legacy_rows(
    const index::legacy::LegacyPqQuantizer& quantizer, const arrow::FixedSizeListArray& centroids,
    const arrow::Array& vectors, const arrow::Array& row_ids,
    const std::unordered_map<uint64_t, uint32_t>* assigned = nullptr);

// Each batch of `scan` turned by `tag` into its partition-tagged rows, one batch for one.
std::unique_ptr<arrow::RecordBatchReader> tagged_batches(
    std::unique_ptr<arrow::RecordBatchReader> scan, arrow::SchemaRef schema,
    std::function<Result<arrow::RecordBatch>(const arrow::RecordBatch&)> tag);

}  // namespace torvo
