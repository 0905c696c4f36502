// IVF_HNSW indexes of the older two-file layout, where index.idx and auxiliary.idx are legacy
// data files that carry their own schema:
//
//   index.idx      the HNSW graph rows of every partition back to back; metadata "torvo:index"
//                  ({"distance_type":..,"type":"IVF_HNSW_PQ"}), "torvo:ivf:partition" (a JSON
//                  array of one graph description per partition) and "torvo:ivf"
//                  ({"pb_position":P}: the framed Ivf record at byte P, centroids, row offsets
//                  and lengths of the graphs, loss);
//   auxiliary.idx  the PQ codebook as a framed Tensor record first, then "_rowid" and the codes
//                  of every partition back to back; metadata "torvo:index" ({"type":"PQ",..}),
//                  "torvo:pq" or "torvo:sq" and "torvo:ivf" (offsets and lengths, no centroids).
//
//   TRY_ASSIGN(auto index, open_legacy_hnsw_vector_index(dataset, entry, uuid, reuse, cache));  //
//   0.2 TRY(write_legacy_ivf_hnsw_files(*store, dir, *current_index));   // same graphs and codes
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "torvo/cache/torvo_cache.h"
#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/file/legacy/reader.h"
#include "torvo/file/legacy/writer.h"
#include "torvo/index/frag_reuse.h"
#include "torvo/index/vector/builder/maintenance.h"
#include "torvo/index/vector/hnsw.h"
#include "torvo/index/vector/legacy/partition_streams.h"
#include "torvo/index/vector/ivf_index.h"
#include "torvo/index/vector/transform.h"
#include "torvo/io/object_store.h"
#include "torvo/table/records.h"

namespace torvo::dsindex {

// A self-described legacy data file as the index reads it: its own schema metadata, all its
// columns.
class LegacyDataFile : public index::LegacyFileReader {
 public:
  explicit LegacyDataFile(std::shared_ptr<const file::legacy::LegacyFileReader> file)
      : file_(std::move(file)) {}
  const arrow::Metadata& schema_metadata() const override { return file_->schema().metadata; }
  io::RangeReader& object_reader() const override { return *file_->object_reader(); }
  uint64_t num_rows() const override { return file_->num_rows(); }
  Result<arrow::RecordBatch> read_range(uint64_t start, uint64_t end) const override;
  uint64_t shallow_size() const override { return sizeof(*this); }
  uint64_t deep_size_within(DeepSizeContext& ctx) const override {
    return shared_part_size(file_.get(), ctx);
  }

 private:
  std::shared_ptr<const file::legacy::LegacyFileReader> file_;
};

// Whether the entry's directory holds an auxiliary.idx (from its file list when it has one).
Result<bool> has_auxiliary_file(const Dataset& dataset, const table::IndexMetadata& entry);

// Opens both legacy data files of the entry as one index; partitions load on demand.
Result<std::shared_ptr<const index::IvfIndex>> open_legacy_hnsw_vector_index(
    const Dataset& dataset, const table::IndexMetadata& entry, std::string_view uuid_text,
    std::shared_ptr<const index::FragReuseIndex> reuse, const TorvoCache& cache);

// The same, for the two files in `dir` of `store` (no table around them).
Result<std::shared_ptr<const index::IvfIndex>> open_legacy_hnsw_files(
    const io::ObjectStore& store, const io::ObjectPath& dir, std::string_view uuid_text,
    const TorvoCache& cache);

// What the older two-file layout records of a quantizer: its quantization name ("FLAT", "PQ",
// "SQ", "RQ"), the code column of auxiliary.idx, the width of one code, and the key of its
// metadata record there. Both flat kinds are recorded alike.
struct LegacyQuantizerRecord {
  std::string_view quantization;
  std::string_view column;
  uint64_t code_dim = 0;
  std::string_view metadata_key;
};
LegacyQuantizerRecord legacy_quantizer_record(const index::Quantizer& quantizer);
// Where the codebook was written and whether the codes are stored transposed; a RaBitQ record
// takes its "packed" from the flag (false without details).
struct LegacyQuantizationDetails {
  std::optional<uint64_t> codebook_position;
  bool transposed = false;
};
// The quantizer's metadata record as compact JSON, keys sorted: {"dim":D} for the flat kinds, the
// PQ record (its codebook at the position the details must give, "codebook_tensor" empty), the SQ
// record (a bound that is not finite as null), or the RaBitQ quantizer's own record.
Result<std::string> legacy_quantizer_metadata_json(
    const index::Quantizer& quantizer, const std::optional<LegacyQuantizationDetails>& details);
// The "torvo:index" record of either file: {"distance_type":..,"type":..}; index.idx names
// "IVF_HNSW_" and the quantization name, auxiliary.idx the quantization name alone.
std::string legacy_index_type_record(std::string_view type, linalg::DistanceType distance);

// Writes index.idx and auxiliary.idx of the older two-file layout into `dir`, holding every
// partition of `source` (an IVF_HNSW_PQ index of 8-bit codes or an IVF_HNSW_SQ index, of
// either layout) as it is stored: the same centroids, loss, graphs, row ids, codes and quantizer.
Result<void> write_legacy_ivf_hnsw_files(const io::ObjectStore& store, const io::ObjectPath& dir,
                                         const index::IvfIndex& source);

// One partition of the older two-file layout as it is rebuilt: the row ids gathered for it and
// their codes in row-major order, array for array (codes[i] codes row_ids[i]).
struct HnswPartitionRows {
  std::vector<arrow::ArrayRef> row_ids;  // UInt64
  std::vector<arrow::ArrayRef> codes;    // FixedSizeList<UInt8>
};
// What one partition's build leaves to be written: the graph rows (their schema metadata holds
// "torvo:hnsw"), the partition's rows of auxiliary.idx (codes transposed) and its vector count.
struct HnswPartitionBuilt {
  uint64_t num_rows = 0;  // 0: nothing to write
  arrow::RecordBatch graph;
  arrow::RecordBatch codes;
  std::string metadata;  // the graph's description
};
// Builds one partition: its vectors taken back from the table by row id (`take`; rows it no
// longer holds leave the partition with their codes), cosine ones scaled to unit length and
// ranked by L2, the HNSW graph built over them with `params`, and its codes laid out as
// `aux_schema` stores them. Only product-quantized codes are rebuilt: a flat quantizer is the
// Index error "Flat quantizer is not supported for IVF_HNSW".
Result<HnswPartitionBuilt> build_hnsw_partition(const index::Quantizer& quantizer,
                                                HnswPartitionRows rows,
                                                const index::IvfRowTake& take,
                                                const index::HnswBuildParams& params,
                                                linalg::DistanceType distance,
                                                const arrow::SchemaRef& aux_schema);

struct HnswPartitionsWritten {
  std::vector<std::string> metadata;  // one graph description per partition, in order
  index::IvfModel aux_model;          // the partitions of auxiliary.idx (no centroids, no loss)
};
// Every partition of `model` gathered (the rows `existing` hold for it, in list order, under the
// ids `moved` gives them now, then the shuffled streams' rows), built by build_hnsw_partition a
// CPU pool's width at a time, and written in partition order to both writers; one partition is
// appended to `model` per partition (its graph rows). An empty partition holds no rows and is
// described by the default record. The writers are left open.
Result<HnswPartitionsWritten> write_hnsw_partitions(
    const index::IvfRowTake& take, linalg::DistanceType distance,
    const index::HnswBuildParams& params, file::legacy::LegacyFileWriter& index_writer,
    file::legacy::LegacyFileWriter& aux_writer, const arrow::SchemaRef& aux_schema,
    index::IvfModel& model, const index::Quantizer& quantizer,
    std::vector<index::legacy::ShuffledStream> streams,
    const std::vector<std::shared_ptr<const index::IvfIndex>>& existing,
    const index::RowIdLookup* moved);

// Writes index.idx and auxiliary.idx of the older two-file layout into `dir` with `source`'s
// centroids, distance, quantizer and graph parameters, holding the rows of `existing` and of the
// shuffled `streams` (rows coded by `source`'s quantizer), each partition's graph built afresh.
Result<void> write_merged_legacy_ivf_hnsw_files(
    const io::ObjectStore& store, const io::ObjectPath& dir, const index::IvfIndex& source,
    const std::vector<std::shared_ptr<const index::IvfIndex>>& existing,
    std::vector<index::legacy::ShuffledStream> streams, const index::IvfRowTake& take,
    const index::RowIdLookup* moved);

// The quantizer a stored index codes with, as a value of its kind.
Result<index::Quantizer> stored_quantizer(const index::IvfQuantizationStorage& storage);

}  // namespace torvo::dsindex
