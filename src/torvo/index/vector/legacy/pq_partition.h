// One product-quantized partition of an index file of the older single-file layout, and the
// file's writer. A partition's block in index.idx is its n rows' codes, row after row (one byte
// per sub-vector), then their n u64 row ids; in memory the codes are held sub-vector-major (all
// rows' codes of sub-vector 0, then of sub-vector 1, ...) so that scoring reads one run per
// sub-vector.
//
//   TRY_ASSIGN(auto part, LegacyPqPartition::load(reader, quantizer, offset, rows, reuse.get()));
//   TRY_ASSIGN(auto hits, part.search(residual_key, 10, std::nullopt, {}, {}, prefilter, &n));
//   TRY_ASSIGN(auto bytes, legacy_ivf_pq_file_bytes(metadata, partitions));  // a whole file
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "torvo/cache/deep_size.h"
#include "torvo/core/error.h"
#include "torvo/core/row_addr_tree_map.h"
#include "torvo/index/frag_reuse.h"
#include "torvo/index/prefilter.h"
#include "torvo/index/vector/legacy/description.h"
#include "torvo/index/vector/storage.h"
#include "torvo/io/object_path.h"
#include "torvo/io/object_store.h"
#include "torvo/io/traits.h"

namespace torvo::index::legacy {

// The b bytes of `codes` as a (b / chunk) x chunk matrix, transposed: out[k + i * step] =
// in[k * chunk + i]. REQUIRES step * chunk == b (refused otherwise).
Result<std::vector<uint8_t>> pq_transpose_codes(std::span<const uint8_t> codes, size_t step,
                                                size_t chunk);
// bytes[start], bytes[start + step], ... below the end.
std::vector<uint8_t> gather_strided(std::span<const uint8_t> bytes, size_t start, size_t step);

// What scores a legacy partition: the quantizer of the description's PQ stage, and the
// index's distance (cosine is scored as L2 by the quantizer).
struct LegacyPqQuantizer {
  LegacyPqStage pq;
  linalg::DistanceType distance_type = linalg::DistanceType::kL2;
  std::shared_ptr<const std::vector<float>> codebook;  // the codebook's values as floats

  // Legacy blocks hold one byte per code, so only 8-bit quantizers are accepted.
  static Result<LegacyPqQuantizer> make(const LegacyPqStage& pq, linalg::DistanceType distance);
  linalg::DistanceType scoring_distance() const;
  // The key is scored as the residual to the partition's centroid under l2 and cosine.
  bool use_residual() const;
  // PQ(m=16, nbits=8, l2)
  std::string debug_string() const;
  // The codebook as read and its values as floats, each shared part once per measurement.
  uint64_t deep_size_within(DeepSizeContext& ctx) const;
};

class LegacyPqPartition {
 public:
  LegacyPqPartition() = default;
  // `codes` sub-vector-major, num_sub_vectors runs of row_ids.size() bytes.
  static Result<LegacyPqPartition> make(LegacyPqQuantizer quantizer, std::vector<uint8_t> codes,
                                        std::vector<uint64_t> row_ids);
  // Reads the block of `rows` rows at byte `offset` and brings its row ids up to date through
  // `reuse` (a row a map removes is dropped).
  static Result<LegacyPqPartition> load(io::RangeReader& reader,
                                        const LegacyPqQuantizer& quantizer, uint64_t offset,
                                        uint32_t rows, const FragReuseIndex* reuse);

  const LegacyPqQuantizer& quantizer() const { return quantizer_; }
  const std::vector<uint8_t>& codes() const { return codes_; }
  const std::vector<uint64_t>& row_ids() const { return row_ids_; }
  size_t num_rows() const { return row_ids_.size(); }
  // The codes one row after another, as the file holds them.
  Result<std::vector<uint8_t>> row_major_codes() const;

  // The rows in order, with their ids mapped: an id absent from the mapping is kept, one
  // mapped to nothing is dropped with its codes.
  Result<void> remap(const RowIdMapping& mapping);
  // "_rowid", and "__pq_code" (one list of num_sub_vectors bytes per row) when asked for.
  Result<arrow::RecordBatch> to_batch(bool with_vector) const;
  // The fragments holding the partition's rows.
  RoaringBitmap included_frags() const;

  // The k x refine nearest rows among those the prefilter admits ("_distance", "_rowid",
  // nearest first); with bounds, only lower <= d < upper. Adds the partition's row count to
  // `comparisons`. `key` is the (residual) query of the index's dimension.
  Result<arrow::RecordBatch> search(std::span<const float> key, size_t k,
                                    std::optional<uint32_t> refine_factor,
                                    std::optional<float> lower_bound,
                                    std::optional<float> upper_bound,
                                    const IndexPrefilter& prefilter, uint64_t* comparisons) const;

  // What the loaded partition holds: its record, the quantizer's codebook (which partitions of
  // one index share, but each cache entry weighs on its own), the codes and the row ids.
  uint64_t deep_size() const;

 private:
  LegacyPqQuantizer quantizer_;
  std::vector<uint8_t> codes_;
  std::vector<uint64_t> row_ids_;
};

// New rows of an index of the older layout, placed and coded: each row goes to its nearest
// centroid (cosine ranks unit vectors by L2) and is coded as its residual to that centroid under
// l2 and cosine. Rows that are null or hold a value that is not finite are not placed.
struct LegacyNewRows {
  std::vector<std::vector<uint64_t>> row_ids;  // per partition
  std::vector<std::vector<uint8_t>> codes;     // per partition, row-major
  uint64_t skipped = 0;
};
// With a non-empty `assigned` map (row id to partition), a row takes the map's partition instead
// and a row the map does not name is left out.
Result<void> place_legacy_rows(const LegacyPqQuantizer& quantizer,
                               const arrow::FixedSizeListArray& centroids,
                               const arrow::Array& vectors, const arrow::Array& row_ids,
                               LegacyNewRows& out,
                               const std::unordered_map<uint64_t, uint32_t>* assigned = nullptr);

// The bytes of an index.idx of the older layout, built partition by partition. Given a writer,
// each partition's block goes to it as it is added (nothing of the file stays in memory) and
// finish() writes the rest and answers no bytes; the caller shuts the writer down.
class LegacyIvfPqFileBuilder {
 public:
  LegacyIvfPqFileBuilder() = default;
  explicit LegacyIvfPqFileBuilder(io::PositionedWriter& out) : out_(&out) {}
  // Appends the next partition's block and records its offset and length.
  Result<void> add_partition(const LegacyPqPartition& partition);
  // The description (with the recorded offsets and lengths in `metadata.ivf`) and the footer
  // appended; the builder is left empty.
  Result<std::vector<uint8_t>> finish(LegacyIvfPqMetadata& metadata);

 private:
  // Sends what `bytes_` holds to the writer, when there is one.
  Result<void> drain();

  io::PositionedWriter* out_ = nullptr;
  std::vector<uint8_t> bytes_;
  uint64_t position_ = 0;  // bytes of the file so far, sent or held
  std::vector<uint64_t> offsets_;
  std::vector<uint32_t> lengths_;
};

// Streams an index.idx of the older layout to `path` of `store`: `fill` adds the partitions in
// order (each block is written as it is added), then the description (`metadata`, its offsets
// and lengths filled in) and the footer follow and the object is finished. On failure the object
// is not finished.
Result<void> write_legacy_ivf_pq_file(
    const io::ObjectStore& store, const io::ObjectPath& path, LegacyIvfPqMetadata& metadata,
    const std::function<Result<void>(LegacyIvfPqFileBuilder&)>& fill);

// A whole index.idx of the older layout: every partition's block in partition order, then the
// framed description, then the 16-byte footer (its position, version 0.1, "TORV").
// `metadata.ivf` supplies the centroids and loss; its offsets and lengths are filled in from the
// blocks written. Partitions must match the model's partition count.
Result<std::vector<uint8_t>> legacy_ivf_pq_file_bytes(
    LegacyIvfPqMetadata& metadata, std::span<const LegacyPqPartition> partitions);

}  // namespace torvo::index::legacy
