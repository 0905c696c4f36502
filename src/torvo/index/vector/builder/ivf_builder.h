// The build of an IVF vector index: train the centroids and the partition quantizer on samples,
// shuffle every usable vector into its partition, build each partition's storage and sub-index,
// and write the two index files. One driver serves every pairing of a quantizer (flat, binary
// flat, PQ, SQ, RaBitQ) with a sub-index (flat or HNSW); what differs lives in the two traits.
// The driver is handed everything at once (spec, quantizer, sub-index) and each step takes what
// the step before made as an argument: no step can run on a model, quantizer, shuffle or
// dataset that has not been set, so a builder of separately set parts has checks this one has
// nothing to give.
//
//   IvfBuildSpec spec{.column = "vec", .distance_type = DistanceType::kL2, ...};
//   TRY_ASSIGN(auto quantizer, make_ivf_quantizer(PQBuildParams{.num_sub_vectors = 16}));
//   TRY_ASSIGN(auto built, build_ivf_index(spec, *quantizer, *make_flat_sub_index()));
//   // spec.index_dir now holds "index.idx" and "auxiliary.idx"
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "torvo/core/error.h"
#include "torvo/encoding/version.h"
#include "torvo/index/build_progress.h"
#include "torvo/index/vector/builder/params.h"
#include "torvo/index/vector/ivf_model.h"
#include "torvo/index/vector/shuffler.h"
#include "torvo/index/vector/storage.h"
#include "torvo/index/vector/transform.h"
#include "torvo/io/object_path.h"
#include "torvo/io/object_store.h"

namespace runtime {
class ThreadPool;
}
namespace torvo::file {
class FileWriter;
}

namespace torvo::index {

class IvfQuantizationStorage;

// What a vector column holds, as the build sees it.
struct VectorColumnShape {
  arrow::DataType element_type;
  uint64_t dimension = 0;
  bool multivector = false;  // a list of vectors per row
};

// The quantizer side of a build: training, the code columns and their stored layout, the
// partition storage a graph is built over, and the description stored beside the codes.
class IvfQuantizerTrait {
 public:
  virtual ~IvfQuantizerTrait() = default;
  // "FLAT", "PQ", "SQ" or "RQ": the quantizer part of the index type name.
  virtual std::string_view display_name() const = 0;
  // Refuses parameters the column cannot take, before anything is read.
  virtual Result<void> check(const VectorColumnShape& shape, DistanceType distance_type) const = 0;
  // Training vectors wanted (0: the quantizer learns nothing from data).
  virtual uint64_t sample_size() const = 0;
  // Whether the training vectors (and the encoded vectors) are residuals against the centroids.
  virtual bool trains_on_residuals(DistanceType distance_type) const = 0;
  // `sample` holds usable vectors only (normalised under cosine), possibly none.
  virtual Result<void> train(const VectorColumnShape& shape, const FslRef& sample,
                             DistanceType distance_type) = 0;
  // Takes the trained state of an opened index's storage instead of training, so that new rows
  // are coded exactly as the index's own rows are.
  virtual Result<void> adopt(const IvfQuantizationStorage& stored) = 0;
  // The trained quantizer in the form the batch transform encodes with.
  virtual Quantizer transform_form() const = 0;
  // The columns after "_rowid" in the stored partitions.
  virtual std::vector<arrow::Field> code_fields() const = 0;
  // A partition's rows ("_rowid" and row-major codes) as a storage a graph is built over.
  virtual Result<std::shared_ptr<const VectorStorage>> storage(const arrow::RecordBatch& batch,
                                                               DistanceType distance_type) const;
  // Row-major codes into the stored layout (transposed or packed when `transpose`).
  virtual Result<arrow::RecordBatch> stored_layout(const arrow::RecordBatch& batch,
                                                   bool transpose) const;
  // The description kept under "storage_metadata"; a buffer it refers to (codebook, rotation)
  // is added to `writer` first.
  virtual Result<std::string> describe(file::FileWriter& writer, bool transpose) const = 0;
};

// The sub-index side: what each partition keeps besides its codes.
class IvfSubIndexTrait {
 public:
  virtual ~IvfSubIndexTrait() = default;
  virtual std::string_view name() const = 0;          // "FLAT" or "HNSW"
  virtual std::string_view metadata_key() const = 0;  // "torvo:flat" or "torvo:hnsw"
  virtual arrow::SchemaRef schema() const = 0;
  virtual Result<void> check() const { return {}; }
  // Whether building needs the partition's storage (a graph does, a flat index does not).
  virtual bool needs_storage() const = 0;
  // The partition's stored sub-index: a batch of the schema, its description under the key.
  virtual Result<arrow::RecordBatch> build(const VectorStorage* storage) const = 0;
};

Result<std::unique_ptr<IvfQuantizerTrait>> make_flat_quantizer();
Result<std::unique_ptr<IvfQuantizerTrait>> make_flat_bin_quantizer();
Result<std::unique_ptr<IvfQuantizerTrait>> make_pq_quantizer(PQBuildParams params);
Result<std::unique_ptr<IvfQuantizerTrait>> make_sq_quantizer(SQBuildParams params);
Result<std::unique_ptr<IvfQuantizerTrait>> make_rq_quantizer(RQBuildParams params);
std::unique_ptr<IvfSubIndexTrait> make_flat_sub_index();
std::unique_ptr<IvfSubIndexTrait> make_hnsw_sub_index(HnswBuildParams params);

// A change of the partition layout made after the shuffle and before any partition is built
// (a split or a join of one partition). New partition s starts from the rows of old partition
// source[s] (none: no rows), drops the row ids in leaving[s] and gains arriving[s].
struct IvfLayoutChange {
  FslRef centroids;
  std::vector<std::optional<uint64_t>> source;
  std::vector<std::vector<uint64_t>> leaving;
  std::vector<std::vector<arrow::RecordBatch>> arriving;
  // Rows of the old layout left out on purpose: deleted from the table since they were indexed,
  // or with a vector that gets no code (null, not finite, or of zero length under cosine).
  uint64_t dropped = 0;
};
// Reads every row (existing and shuffled) of an old partition, in the stored-row schema.
using IvfPartitionRows = std::function<Result<std::vector<arrow::RecordBatch>>(uint64_t)>;

// Everything one build needs, given whole before it starts and checked before any step runs,
// rather than set on a builder piece by piece: no step can find a part of it not yet set.
struct IvfBuildSpec {
  std::string column;  // the vector column of the scanned batches
  // The caller's name of that column, which refusals name (`column` when empty): the scanned
  // batches may carry it under a name of the build's own.
  std::string display_column;
  DistanceType distance_type = DistanceType::kL2;
  VectorColumnShape shape;
  IvfBuildParams ivf;  // num_partitions set
  // Up to n vectors of the column drawn at random (every one when the table has no more); may
  // hold null or non-finite vectors.
  std::function<Result<FslRef>(uint64_t n)> sample;
  // Every row to index: "_rowid" and the column. Empty: no new rows (a rewrite of existing
  // partitions only). A batch that already holds "__ivf_part_id" and the quantizer's code
  // columns (rows placed and coded earlier) is shuffled as it is.
  std::function<Result<BatchReaderPtr>()> scan;
  // The number of rows the scan delivers, when known: the total of the "shuffle" stage.
  std::optional<uint64_t> scan_rows;
  // Reads the partitions chosen by the caller (the file of precomputed_partitions_file), by row
  // id: a scanned row goes to the partition the map gives it, and a row the map does not name is
  // left out. Called once, at the shuffle; an empty map: every row to its nearest centroid.
  std::function<Result<std::unordered_map<uint64_t, uint32_t>>()> precomputed_partitions;
  // Rows already coded that partition p keeps besides the scanned ones: "_rowid" and the code
  // columns, row-major (an existing index's partition after remapping, say). Empty: none.
  std::function<Result<std::vector<arrow::RecordBatch>>(uint64_t partition)> existing_rows;
  // The number of rows existing_rows(p) gives, known without reading them. Empty: counted by
  // reading them.
  std::function<Result<uint64_t>(uint64_t partition)> existing_size;
  // The quantizer was adopted from an existing index: nothing is trained.
  bool quantizer_ready = false;
  // Asked once with the model, the row count of every partition (existing and shuffled) and a
  // reader of their rows; a change it returns replaces the layout. Empty: the layout stays.
  std::function<Result<std::optional<IvfLayoutChange>>(
      const IvfModel& ivf, const std::vector<uint64_t>& sizes, const IvfPartitionRows& rows)>
      adjust;
  // The loss of the rows given by existing_rows, added to the loss of the scanned ones; asked
  // after the layout is adjusted. Empty: none.
  std::function<std::optional<double>()> existing_loss;
  std::shared_ptr<io::ObjectStore> store;
  io::ObjectPath index_dir;
  encoding::TorvoFileVersion format_version = encoding::TorvoFileVersion::kV2_0;
  // Codes stored in the scoring layout (PQ transposed, RaBitQ packed).
  bool transpose_codes = true;
  std::shared_ptr<IndexBuildProgress> progress;
  // Called before each file is finished (tests inject failures here).
  std::function<Result<void>(std::string_view file)> before_finish;
  // Called on the building thread as each partition's build starts (tests inject failures here).
  std::function<Result<void>(uint64_t partition)> before_partition;
};

struct IvfBuildOutcome {
  IvfModel ivf;            // centroids, index-file offsets and lengths, loss
  std::vector<uint32_t> partition_lengths;  // rows per partition in auxiliary.idx
  uint64_t rows = 0;       // vectors stored
  bool layout_changed = false;  // a partition was split, joined or emptied of dead rows
};

// Refuses a quantizer's sample_rate (training vectors per code) that draws no vector, or one
// whose sample size would pass 2^56; `quantizer` ("PQ", "SQ") names it in the refusal.
Result<void> check_quantizer_sample_rate(std::string_view quantizer, uint64_t sample_rate);

// The index type name of a pairing: "IVF_" + quantizer for a flat sub-index, else
// "IVF_HNSW_" + quantizer.
std::string ivf_index_type_name(const IvfSubIndexTrait& sub, const IvfQuantizerTrait& quantizer);

// The precomputed inputs of `ivf` against each other: partitions or shuffle buffers need the
// centroids, exclude each other, and buffers hold codes of a quantizer given in full (not
// trained from the table).
Result<void> check_precomputed_inputs(const IvfBuildParams& ivf, bool quantizer_given);

// The stream the shuffle reads: every batch of `input`, placed by `assigned` when it is not empty
// (rows it does not name are left out), run through `chain` unless it already holds every column
// of `schema`, and cut to `schema`; one output batch per slice of the input, in order, rows or
// not. `pool` (may be null) transforms slices side by side.
BatchReaderPtr transformed_rows(BatchReaderPtr input, std::shared_ptr<const IvfTransformer> chain,
                                arrow::SchemaRef schema, runtime::ThreadPool* pool,
                                std::shared_ptr<const std::unordered_map<uint64_t, uint32_t>> assigned,
                                uint64_t partitions);

// Checks every parameter first (no I/O before), then trains, shuffles, builds and writes.
Result<IvfBuildOutcome> build_ivf_index(const IvfBuildSpec& spec, IvfQuantizerTrait& quantizer,
                                        const IvfSubIndexTrait& sub_index);

// The rows of a batch in ascending "_rowid" order, equal ids in their input order; a batch
// without the column, or with fewer than two rows, comes back as it is.
Result<arrow::RecordBatch> sort_batch_by_row_id(const arrow::RecordBatch& batch);

// Trains the centroids: the given ones when not retraining (k rows of the dimension), else
// k-means over num_partitions x sample_rate sampled vectors (normalised under cosine, unusable
// ones dropped).
Result<IvfModel> train_ivf_model(const IvfBuildSpec& spec);

}  // namespace torvo::index
