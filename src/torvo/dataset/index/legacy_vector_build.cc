#include "torvo/dataset/index/legacy_vector_build.h"

#include <fmt/format.h>

#include <cmath>
#include <unordered_map>

#include "torvo/arrow_ext/array_ops.h"
#include "torvo/dataset/index/legacy_spill_shuffle.h"
#include "torvo/dataset/scan/scan_request.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/index/vector/ivf_layout.h"
#include "torvo/index/vector/legacy/partition_streams.h"
#include "torvo/index/vector/legacy/pq_partition.h"
#include "torvo/index/vector/vector_values.h"

namespace torvo {
namespace {

namespace layout = index::ivf_layout;
using linalg::DistanceType;

// The sample's usable vectors as PQ trains on them: unit vectors under cosine, and under l2 and
// cosine their residuals to the nearest centroid.
Result<index::FslRef> pq_training_rows(const arrow::FixedSizeListArray& sample,
                                       const arrow::FixedSizeListArray& centroids,
                                       DistanceType distance) {
  const auto dim = static_cast<size_t>(sample.list_size());
  // This older layout is written only for readers of it, whose coding and scoring take Float32
  // vectors: other element types are refused here with a clear text, before any training,
  // rather than coded at another precision; the current layouts index every float type.
  if (sample.values()->type_id() != arrow::TypeId::kFloat32) {
    return fail(TorvoError::index("the older IVF_PQ layout indexes Float32 vectors, got " +
                                  sample.type().to_string()));
  }
  std::span<const float> values = index::list_values<float>(sample);
  std::span<const float> cents = index::list_values<float>(centroids);
  std::vector<float> out;
  std::vector<float> v(dim);
  for (int64_t r = 0; r < sample.length(); ++r) {
    if (sample.is_null(r)) continue;
    std::copy_n(values.begin() + r * static_cast<int64_t>(dim), dim, v.begin());
    bool usable = std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
    if (usable && distance == DistanceType::kCosine) {
      float norm = 0;
      for (float x : v) norm += x * x;
      norm = std::sqrt(norm);
      usable = norm > 0 && std::isfinite(norm);
      for (float& x : v) x /= norm;
    }
    if (!usable) continue;
    if (distance == DistanceType::kL2 || distance == DistanceType::kCosine) {
      TRY_ASSIGN(auto p, index::compute_partition<float>(cents, v, DistanceType::kL2));
      if (!p) continue;
      for (size_t i = 0; i < dim; ++i) v[i] -= cents[*p * dim + i];
    }
    out.insert(out.end(), v.begin(), v.end());
  }
  auto fsl = index::fixed_size_list_from_values<float>(out, static_cast<int32_t>(dim));
  if (!fsl) return fail(TorvoError(fsl.error()));
  return *fsl;
}

Result<index::ProductQuantizer> train_legacy_pq(const LegacyIvfPqBuild& build,
                                                const index::IvfModel& ivf) {
  const auto& spec = build.spec;
  const uint64_t dim = spec.shape.dimension;
  const DistanceType scoring =
      spec.distance_type == DistanceType::kCosine ? DistanceType::kL2 : spec.distance_type;
  // Every row of a partition block holds one byte per sub-vector, which is all a reader of the
  // layout decodes: codes of another width would be read as wrong codes.
  if (build.pq.num_bits != 8) {
    return fail(TorvoError::index(fmt::format(
        "the older IVF_PQ layout holds one byte per code; num_bits {} cannot be stored",
        build.pq.num_bits)));
  }
  const uint64_t num_codes = uint64_t{1} << build.pq.num_bits;
  if (build.pq.codebook) {
    const auto type = build.pq.codebook->type_id();
    if (type != arrow::TypeId::kFloat16 && type != arrow::TypeId::kFloat32 &&
        type != arrow::TypeId::kFloat64) {
      return fail(TorvoError::index("Wrong codebook data type: " +
                                    build.pq.codebook->type().to_string()));
    }
    // The layout scores and stores Float32 codebooks, as training makes them: a half or double
    // precision codebook is taken at its Float32 values.
    auto values = arrow_ext::cast_array(build.pq.codebook, arrow::DataType::float32());
    if (!values) return fail(TorvoError(values.error()));
    const auto floats = index::primitive_values<float>(**values);
    auto fsl = index::fixed_size_list_from_values<float>(
        std::vector<float>(floats.begin(), floats.end()), static_cast<int32_t>(dim));
    if (!fsl) return fail(TorvoError(fsl.error()));
    return index::ProductQuantizer::make(build.pq.num_sub_vectors, 8, dim, *fsl, scoring);
  }
  TRY_ASSIGN(auto sample, spec.sample(num_codes * build.pq.sample_rate));
  TRY_ASSIGN(auto rows, pq_training_rows(*sample, *ivf.centroids, spec.distance_type));
  // Counted after the unusable vectors are left out, not as sampled: a NaN or zero-length vector
  // would put NaNs in the codebook, and what k-means needs num_codes of is usable vectors. The
  // count named is the one the training would have had.
  if (static_cast<uint64_t>(rows->length()) < num_codes) {
    return fail(TorvoError::unprocessable(fmt::format(
        "Not enough rows to train PQ. Requires {} rows but only {} available", num_codes,
        rows->length())));
  }
  TRY_ASSIGN(auto pq, build.pq.build(*rows));
  pq.distance_type = DistanceType::kL2;
  return pq;
}

Result<void> check_data_columns(const arrow::Schema& schema, const std::string& column) {
  if (!schema.index_of(column)) {
    return fail(TorvoError::schema("column " + column + " does not exist in data stream"));
  }
  if (!schema.index_of(layout::kRowIdColumn)) {
    return fail(TorvoError::schema("ROW ID is not set when building index partitions"));
  }
  return {};
}

Result<index::IvfBuildOutcome> build_legacy_files(const LegacyIvfPqBuild& build) {
  const auto& spec = build.spec;
  // The layout is written for its older readers, which take each partition row as the one
  // vector of its row id and score rows one by one: a row of several vectors would come back as
  // several hits of one row, never scored as a whole. Refused before any training; the current
  // layouts index such columns.
  if (spec.shape.multivector) {
    return fail(TorvoError::index("the older IVF_PQ layout indexes one vector per row"));
  }
  TRY(index::check_precomputed_inputs(spec.ivf, build.pq.codebook != nullptr));
  // Refused before the centroids are trained: the codebook's sample is drawn only after them.
  if (!build.pq.codebook) TRY(index::check_quantizer_sample_rate("PQ", build.pq.sample_rate));
  // The partition file is read before any training: a file that cannot be read ends the build
  // before the costly part, and either way nothing is written.
  std::unordered_map<uint64_t, uint32_t> assigned;
  if (spec.ivf.precomputed_partitions_file) {
    if (!spec.precomputed_partitions) {
      return fail(TorvoError::internal("precomputed_partitions_file given but no reader of it"));
    }
    TRY_ASSIGN(assigned, spec.precomputed_partitions());
  }
  TRY_ASSIGN(index::IvfModel ivf, index::train_ivf_model(spec));
  if (!ivf.centroids) return fail(TorvoError::index("IVF training gave no centroids"));
  TRY_ASSIGN(auto pq, train_legacy_pq(build, ivf));
  index::legacy::LegacyPqStage stage;
  stage.num_bits = 8;
  stage.num_sub_vectors = static_cast<uint32_t>(pq.num_sub_vectors);
  stage.dimension = static_cast<uint32_t>(pq.dimension);
  stage.codebook = pq.codebook;
  TRY_ASSIGN(auto quantizer, index::legacy::LegacyPqQuantizer::make(stage, spec.distance_type));
  const size_t n = static_cast<size_t>(ivf.centroids->length());

  LegacyShuffleSettings settings;
  settings.num_partitions = static_cast<uint32_t>(n);
  settings.batches_per_range = spec.ivf.shuffle_partition_batches;
  settings.concurrency = spec.ivf.shuffle_partition_concurrency;
  settings.precomputed_buffers = spec.ivf.precomputed_shuffle_buffers;
  std::unique_ptr<arrow::RecordBatchReader> tagged;
  // Precomputed buffers hold rows placed and coded earlier, read in place of the table: the table
  // is not scanned, so there is no scanned schema to check. The column was looked up in the
  // table's schema before the build began, and the buffers' own columns ("_rowid" and the
  // partition ids) are checked as the shuffle reads them. The partition range is not applied to
  // them either: the caller chose their partitions, and their rows are written as given.
  if (!settings.precomputed_buffers) {
    TRY_ASSIGN(auto reader, spec.scan());
    TRY(check_data_columns(*reader->schema(), spec.column));
    // Each scanned batch is placed and coded as it is read; only its tagged rows are spilled.
    TRY_ASSIGN(auto empty, index::legacy::placed_rows_stream({}, stage.num_sub_vectors));
    arrow::SchemaRef tagged_schema = empty->schema();
    // Held by the tagging step itself, which runs while the shuffle reads, after this block.
    std::optional<index::PartitionFilter> keep;
    if (build.partition_range) keep.emplace("__ivf_part_id", *build.partition_range);
    auto tag = [&, keep](const arrow::RecordBatch& batch) -> Result<arrow::RecordBatch> {
      TRY(check_data_columns(*batch.schema(), spec.column));
      TRY_ASSIGN(arrow::RecordBatch placed,
                 place_and_tag_legacy_rows(quantizer, *ivf.centroids,
                                           *batch.column_by_name(spec.column),
                                           *batch.column_by_name(layout::kRowIdColumn), &assigned));
      if (!keep) return placed;
      return keep->transform(placed);
    };
    tagged = tagged_batches(std::move(reader), tagged_schema, tag);
  }
  TRY_ASSIGN(LegacyShuffle shuffled, shuffle_into_partitions(std::move(tagged), settings));
  index::legacy::LegacyIvfPqMetadata meta;
  meta.name = build.name;
  meta.column = build.column;
  meta.dataset_version = build.dataset_version;
  meta.dimension = stage.dimension;
  meta.distance_type = spec.distance_type;
  meta.ivf.centroids = ivf.centroids;
  meta.ivf.loss = ivf.loss;
  meta.num_sub_vectors = stage.num_sub_vectors;
  meta.pq_dimension = stage.dimension;
  meta.codebook = stage.codebook;
  // The partitions go to the file one at a time, as the merge of the spill streams gives them.
  TRY(index::legacy::write_legacy_ivf_pq_file(
      *spec.store, spec.index_dir.child(std::string(layout::kIndexFile)), meta,
      [&](index::legacy::LegacyIvfPqFileBuilder& file) {
        return index::legacy::write_legacy_pq_partitions(
            file, quantizer, static_cast<uint32_t>(n), std::move(shuffled.streams), {});
      }));
  index::IvfBuildOutcome outcome;
  outcome.partition_lengths = meta.ivf.lengths;
  for (uint32_t length : meta.ivf.lengths) outcome.rows += length;
  outcome.ivf = std::move(meta.ivf);
  return outcome;
}

}  // namespace

Result<index::IvfBuildOutcome> build_legacy_ivf_pq_index(const LegacyIvfPqBuild& build) {
  auto built = build_legacy_files(build);
  // What a failed build wrote goes with it, as for the current layout: the directory is named by
  // this build's uuid alone and no index entry refers to it, so a partial index.idx left there
  // would be read by nobody, and only take space until a cleanup happened to reach it.
  if (!built) (void)build.spec.store->remove_dir_all(build.spec.index_dir);
  return built;
}

}  // namespace torvo
