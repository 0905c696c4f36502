#include "torvo/index/vector/builder/ivf_builder.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>
#include <unordered_set>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/selection.h"
#include "platform/runtime/parallel.h"
#include "torvo/arrow_ext/batch_edits.h"
#include "torvo/core/cpu_pool.h"
#include "torvo/core/schema.h"
#include "torvo/core/settings.h"
#include "torvo/file/file_writer.h"
#include "torvo/index/vector/builder/partition_rows.h"
#include "torvo/index/vector/ivf.h"
#include "torvo/index/vector/ivf_layout.h"
#include "torvo/index/vector/training_vectors.h"
#include "torvo/index/vector/vector_values.h"
#include "torvo/linalg/kmeans.h"
#include "torvo/linalg/normalize.h"

namespace torvo::index {
namespace {

using namespace ivf_layout;
using arrow::TypeId;

bool is_float(TypeId t) {
  return t == TypeId::kFloat16 || t == TypeId::kFloat32 || t == TypeId::kFloat64;
}

// The usable vectors of a sample: normalised under cosine first, so that vectors the
// normalisation makes non-finite (zero vectors) are dropped too.
Result<FslRef> usable_training_vectors(FslRef sample, DistanceType distance_type) {
  if (distance_type == DistanceType::kCosine && sample->length() > 0) {
    TRY_ASSIGN(sample, converted(linalg::normalize_vectors(*sample)));
  }
  return filter_null_vectors(std::move(sample));
}

const std::string& shown_column(const IvfBuildSpec& spec) {
  return spec.display_column.empty() ? spec.column : spec.display_column;
}

std::string no_usable_vectors(const IvfBuildSpec& spec) {
  return "no usable training vectors in column " + shown_column(spec) +
         ": the table has no rows, or every vector is null, holds a NaN or infinite value" +
         (spec.distance_type == DistanceType::kCosine ? ", or is zero under cosine" : "");
}

// Centroids with a given element type from k-means values.
Result<FslRef> centroids_from_values(const arrow::ArrayRef& values, uint64_t dim) {
  return converted(arrow::FixedSizeListArray::make(arrow::Field("item", values->type(), true),
                                                   static_cast<int32_t>(dim), values));
}

Result<FslRef> int8_as_float(const FslRef& vectors) {
  std::vector<float> out;
  const auto* child = vectors->values()->try_as<arrow::Int8Array>();
  if (child == nullptr) return vectors;
  const auto d = static_cast<size_t>(vectors->list_size());
  out.reserve(static_cast<size_t>(vectors->length()) * d);
  for (int64_t r = 0; r < vectors->length(); ++r) {
    const int64_t start = vectors->value_offset(r);
    for (size_t j = 0; j < d; ++j) out.push_back(child->value(start + static_cast<int64_t>(j)));
  }
  return converted(fixed_size_list_from_values<float>(out, static_cast<int32_t>(d)));
}

class ProgressStage {
 public:
  ProgressStage(IndexBuildProgress& progress, std::string_view stage)
      : progress_(progress), stage_(stage) {}
  Result<void> start(std::optional<uint64_t> total, std::string_view unit) {
    return progress_.stage_start(stage_, total, unit);
  }
  Result<void> complete() { return progress_.stage_complete(stage_); }

 private:
  IndexBuildProgress& progress_;
  std::string stage_;
};

// The training sample of the centroids: sample_rate vectors per partition. A rate of 0 would
// draw no vector from a table that has them, and the refusal of an empty sample would then
// blame the table's data instead of the setting; a product past 64 bits has no sample size.
Result<uint64_t> ivf_sample_size(const IvfBuildParams& ivf, uint64_t k) {
  if (ivf.sample_rate == 0) {
    return fail(TorvoError::invalid_input("IVF sample_rate must be at least 1, got 0"));
  }
  if (k > std::numeric_limits<uint64_t>::max() / ivf.sample_rate) {
    return fail(TorvoError::invalid_input("IVF num_partitions " + std::to_string(k) +
                                          " x sample_rate " + std::to_string(ivf.sample_rate) +
                                          " overflows the training sample size"));
  }
  return k * ivf.sample_rate;
}

Result<void> check_spec(const IvfBuildSpec& spec, const IvfQuantizerTrait& quantizer,
                        const IvfSubIndexTrait& sub_index) {
  const uint64_t k = spec.ivf.num_partitions.value_or(0);
  if (k == 0) {
    return fail(TorvoError::invalid_input("IVF num_partitions must be at least 1, got 0"));
  }
  if (k > std::numeric_limits<uint32_t>::max()) {
    return fail(TorvoError::invalid_input("IVF num_partitions " + std::to_string(k) +
                                          " does not fit a partition id"));
  }
  TRY(check_precomputed_inputs(spec.ivf, spec.quantizer_ready || quantizer.sample_size() == 0));
  const auto& ivf = spec.ivf;
  if (ivf.precomputed_partitions_file && !spec.precomputed_partitions) {
    return fail(TorvoError::internal("precomputed_partitions_file given but no reader of it"));
  }
  if (spec.shape.dimension == 0) {
    return fail(
        TorvoError::invalid_input("vector column " + shown_column(spec) + " has dimension 0"));
  }
  const bool given = spec.ivf.centroids && !spec.ivf.retrain;
  if (!given) TRY(ivf_sample_size(spec.ivf, k));
  // Given centroids are checked on retraining too: the k-means starts from them and refuses any
  // other count of values, but only after the sample is read.
  if (spec.ivf.centroids) {
    const auto& c = *spec.ivf.centroids;
    const uint64_t values = static_cast<uint64_t>(c.length()) *
                            static_cast<uint64_t>(std::max<int32_t>(c.list_size(), 0));
    if (k <= std::numeric_limits<uint64_t>::max() / spec.shape.dimension &&
        values != k * spec.shape.dimension) {
      return fail(TorvoError::index("IVF centroids length mismatch: " + std::to_string(values) +
                                    " != " + std::to_string(k * spec.shape.dimension)));
    }
    // As many values as wanted but cut into rows of another length would place every vector
    // by centroids of the wrong dimension: refused too.
    if (static_cast<uint64_t>(c.length()) != k ||
        static_cast<uint64_t>(c.list_size()) != spec.shape.dimension) {
      return fail(TorvoError::index(
          "IVF centroids must be " + std::to_string(k) + " vectors of dimension " +
          std::to_string(spec.shape.dimension) + ", got " + std::to_string(c.length()) +
          " of dimension " + std::to_string(c.list_size())));
    }
  }
  const TypeId t = spec.shape.element_type.id();
  const DistanceType dt = spec.distance_type;
  // Centroids are trained on float vectors (Int8 ones as floats) by any distance but hamming,
  // and on UInt8 ones by hamming alone. Every other pair is refused here in one text, before the
  // quantizer's check would name its storage rather than the pair. Integer vectors cannot be
  // normalised for cosine: refused here too, before a sample is drawn or a file made, rather than
  // by the normalisation once the sample is read; the same build fails either way.
  const bool trainable = t == TypeId::kUInt8  ? dt == DistanceType::kHamming
                         : is_float(t)        ? dt != DistanceType::kHamming
                         : t == TypeId::kInt8 ? dt == DistanceType::kL2 || dt == DistanceType::kDot
                                              : false;
  if (!trainable) {
    return fail(TorvoError::index("Unsupported data type " + spec.shape.element_type.to_string() +
                                  " with distance type " + std::string(linalg::to_string(dt))));
  }
  if (spec.shape.multivector && dt != DistanceType::kCosine) {
    return fail(TorvoError::index("multivector type supports only cosine distance"));
  }
  TRY(quantizer.check(spec.shape, dt));
  TRY(sub_index.check());
  // The index files are written through the build's object store: a build given none is
  // refused before any training rather than failing at its first file.
  if (!spec.store) return fail(TorvoError::invalid_input("IVF build has no object store"));
  return {};
}

// Partitions (nearest centroid, L2 under cosine) of every usable vector of a training sample.
Result<FslRef> residuals_of(const FslRef& sample, const IvfModel& ivf) {
  if (sample->length() == 0) return sample;
  return compute_residual(*ivf.centroids, *sample, DistanceType::kL2, nullptr);
}

using PartitionMap = std::unordered_map<uint64_t, uint32_t>;

// A batch's rows placed by the caller's map: each row takes the partition the map gives its row
// id in "__ivf_part_id", and a row the map does not name is left out.
Result<arrow::RecordBatch> place_by_row_id(const arrow::RecordBatch& batch,
                                           const PartitionMap& assigned, uint64_t partitions) {
  auto column = batch.column_by_name(kRowIdColumn);
  if (!column) return fail(TorvoError::index("column does not exist"));
  const auto* ids = column->try_as<arrow::UInt64Array>();
  if (ids == nullptr) {
    return fail(TorvoError::invalid_input(
        "rows placed by precomputed partitions need a UInt64 _rowid column"));
  }
  std::vector<uint32_t> keep;
  std::vector<uint32_t> parts;
  for (int64_t r = 0; r < batch.num_rows(); ++r) {
    if (ids->is_null(r)) continue;
    auto it = assigned.find(ids->value(r));
    if (it == assigned.end()) continue;
    // A partition id past the model's names no partition: its row could be neither shuffled
    // nor built, so the map is refused rather than the row lost.
    if (it->second >= partitions) {
      return fail(TorvoError::index("precomputed partition " + std::to_string(it->second) +
                                    " of row " + std::to_string(ids->value(r)) +
                                    " is not one of the " + std::to_string(partitions) +
                                    " partitions"));
    }
    keep.push_back(static_cast<uint32_t>(r));
    parts.push_back(it->second);
  }
  arrow::RecordBatch placed = batch;
  if (keep.size() != static_cast<size_t>(batch.num_rows())) {
    TRY_ASSIGN(placed, converted(torvo::arrow_ext::batch_take(
                           batch, *arrow::UInt32Array::from_values(keep))));
  }
  TRY_ASSIGN(placed, converted(torvo::arrow_ext::batch_drop_column(placed, "__ivf_part_id")));
  return converted(torvo::arrow_ext::batch_try_with_column(
      placed, arrow::Field("__ivf_part_id", arrow::DataType::uint32(), true),
      arrow::UInt32Array::from_values(parts)));
}

// The stream of transformed rows the shuffler consumes: batches of the scan pass the transform
// chain a group at a time, the group's batches on the CPU pool.
class TransformedRows final : public arrow::RecordBatchReader {
 public:
  TransformedRows(BatchReaderPtr input, std::shared_ptr<const IvfTransformer> chain,
                  arrow::SchemaRef schema, runtime::ThreadPool* pool,
                  std::shared_ptr<const PartitionMap> assigned, uint64_t partitions)
      : input_(std::move(input)),
        chain_(std::move(chain)),
        schema_(std::move(schema)),
        pool_(pool),
        assigned_(std::move(assigned)),
        partitions_(partitions) {}
  arrow::SchemaRef schema() const override { return schema_; }
  // The batches made before an error come out first, in order, then the error, then the end.
  // Nothing is transformed past an error: the one consumer, the shuffle, stops at its first
  // error and the build fails with it, so later batches would be read and coded for nothing.
  arrow::Result<std::optional<arrow::RecordBatch>> next() override {
    while (ready_.empty()) {
      if (error_) {
        TorvoError e = std::move(*error_);
        error_.reset();
        return std::unexpected(e.to_arrow());
      }
      if (done_) return std::optional<arrow::RecordBatch>();
      auto filled = fill();
      if (!filled) {
        error_ = std::move(filled.error());
        done_ = true;
      }
    }
    arrow::RecordBatch b = std::move(ready_.front());
    ready_.erase(ready_.begin());
    return std::optional<arrow::RecordBatch>(std::move(b));
  }
  // The count of rows handed out; it outlives the reader, which the shuffle consumes and frees.
  std::shared_ptr<const uint64_t> rows() const { return rows_; }

 private:
  Result<void> fill() {
    // Work goes out in slices of about 2 MiB of input (256 to 8,192 rows), one per pool thread
    // and one for this thread, which transforms one too while it waits, so that the rows in
    // flight (and their residuals and codes) stay a bounded part of the table.
    std::vector<arrow::RecordBatch> group;
    const size_t want = pool_ == nullptr ? 1 : pool_->max_threads() + 1;
    // An input error ends the group where it stands: the slices before it are still made.
    std::optional<TorvoError> input_error;
    while (group.size() < want) {
      if (!pending_ || pending_->num_rows() == 0) {
        auto b = input_->next();
        if (!b) {
          input_error = TorvoError(b.error());
          break;
        }
        if (!*b) {
          done_ = true;
          break;
        }
        // An input batch of no rows makes no slice: there is nothing in it to place or code,
        // and the stream's rows are the same without it.
        pending_ = std::move(**b);
        const int64_t rows = std::max<int64_t>(1, pending_->num_rows());
        const int64_t row_bytes = std::max<int64_t>(1, pending_->memory_size() / rows);
        slice_rows_ = std::clamp<int64_t>((int64_t{2} << 20) / row_bytes, 256, 8192);
        continue;
      }
      const int64_t take = std::min(slice_rows_, pending_->num_rows());
      group.push_back(pending_->slice(0, take));
      pending_ = pending_->slice(take, pending_->num_rows() - take);
    }
    std::vector<std::optional<Result<arrow::RecordBatch>>> out(group.size());
    auto work = [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) out[i].emplace(shuffle_ready(group[i]));
    };
    if (pool_ != nullptr && group.size() > 1) {
      auto joined = runtime::parallel_for(*pool_, group.size(), work, 1);
      if (!joined) return fail(TorvoError::internal(joined.error().to_string()));
    } else {
      work(0, group.size());
    }
    // An error ends the stream where it stands: the results before it are handed out, those
    // after it are not kept for a later call.
    for (auto& r : out) {
      if (!*r) return fail((*r).error());
      // A batch left with no row (the caller's map knows none of its rows, or none is usable)
      // is handed on all the same: the stream keeps one result per slice, in order.
      arrow::RecordBatch b = std::move(**r);
      *rows_ += static_cast<uint64_t>(b.num_rows());
      // Only the partition id and the stored columns travel through the shuffle.
      std::vector<arrow::ArrayRef> columns;
      for (const auto& f : schema_->fields()) {
        auto c = b.column_by_name(f.name());
        if (!c) {
          return fail(TorvoError::internal("IVF transform left out column " + f.name()));
        }
        columns.push_back(c);
      }
      TRY_ASSIGN(auto projected, converted(arrow::RecordBatch::make(schema_, std::move(columns))));
      // The batch's loss goes with it: the shuffle sums the losses into the index's.
      const auto& meta = b.schema()->metadata();
      if (auto loss = meta.find("_loss"); loss != meta.end()) {
        TRY_ASSIGN(projected, converted(torvo::arrow_ext::batch_add_metadata(projected, "_loss",
                                                                             loss->second)));
      }
      ready_.push_back(std::move(projected));
    }
    if (input_error) return fail(std::move(*input_error));
    return {};
  }

  // A batch placed and coded earlier (it holds the partition id and every stored column) is
  // shuffled as it is; the caller's map, when it has one, still decides the partition. All of
  // those columns mark it, not the code column alone (RaBitQ codes come with their factors): a
  // batch short of one goes through the chain, whose steps keep what the batch already holds and
  // make the rest from its vector (or refuse it without one), rather than reach the shuffle
  // without a column its partition is stored with. Codes alone do not make such a batch either:
  // the one source of coded rows, precomputed shuffle buffers, brings their partition ids.
  Result<arrow::RecordBatch> shuffle_ready(const arrow::RecordBatch& batch) const {
    const bool coded = std::all_of(
        schema_->fields().begin(), schema_->fields().end(),
        [&](const arrow::Field& f) { return batch.column_by_name(f.name()) != nullptr; });
    arrow::RecordBatch placed = batch;
    if (assigned_ && !assigned_->empty()) {
      TRY_ASSIGN(placed, place_by_row_id(batch, *assigned_, partitions_));
    }
    if (coded) return placed;
    return chain_->transform(placed);
  }

  BatchReaderPtr input_;
  std::shared_ptr<const IvfTransformer> chain_;
  arrow::SchemaRef schema_;
  runtime::ThreadPool* pool_;
  std::shared_ptr<const PartitionMap> assigned_;
  uint64_t partitions_;
  std::vector<arrow::RecordBatch> ready_;
  std::optional<arrow::RecordBatch> pending_;
  int64_t slice_rows_ = 8192;
  bool done_ = false;
  std::optional<TorvoError> error_;  // handed out once the batches made before it are
  std::shared_ptr<uint64_t> rows_ = std::make_shared<uint64_t>(0);
};

// One built partition: its stored rows (sorted, in the stored layout) and its sub-index batch.
// Neither part for a partition without rows.
struct BuiltPartition {
  std::optional<arrow::RecordBatch> storage;
  std::optional<arrow::RecordBatch> sub_index;
};

Result<std::string> json_list(const std::vector<std::string>& items) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : items) list.push_back(s);
  return list.dump();
}

Result<void> add_ivf_buffer(file::FileWriter& writer, const IvfModel& model) {
  TRY_ASSIGN(pb::Ivf record, model.to_pb());
  const std::string bytes = record.SerializeAsString();
  TRY_ASSIGN(uint32_t position, writer.add_global_buffer(std::span<const uint8_t>(
                                    reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
  writer.add_schema_metadata(std::string(kIvfKey), std::to_string(position));
  return {};
}

Result<std::unique_ptr<file::FileWriter>> open_writer(const IvfBuildSpec& spec,
                                                      std::string_view name,
                                                      const arrow::Schema& schema) {
  TRY_ASSIGN(auto out, spec.store->create_writer(spec.index_dir.child(name)));
  TRY_ASSIGN(torvo::Schema engine_schema, torvo::Schema::try_from_arrow(schema));
  file::FileWriterOptions options;
  options.format_version = spec.format_version;
  return file::FileWriter::make(std::move(out), std::move(engine_schema), options);
}

}  // namespace

BatchReaderPtr transformed_rows(
    BatchReaderPtr input, std::shared_ptr<const IvfTransformer> chain, arrow::SchemaRef schema,
    runtime::ThreadPool* pool,
    std::shared_ptr<const std::unordered_map<uint64_t, uint32_t>> assigned, uint64_t partitions) {
  return std::make_unique<TransformedRows>(std::move(input), std::move(chain), std::move(schema),
                                           pool, std::move(assigned), partitions);
}

Result<void> check_precomputed_inputs(const IvfBuildParams& ivf, bool quantizer_given) {
  // Partition ids and codes made earlier only mean something against the centroids (and the
  // quantizer) they were made with.
  if (ivf.precomputed_partitions_file && !ivf.centroids) {
    return fail(TorvoError::index("precomputed_partitions_file requires centroids to be set"));
  }
  if (ivf.precomputed_shuffle_buffers && !ivf.centroids) {
    return fail(TorvoError::index("precomputed_shuffle_buffers requires centroids to be set"));
  }
  if (ivf.precomputed_shuffle_buffers && ivf.precomputed_partitions_file) {
    return fail(TorvoError::index(
        "precomputed_shuffle_buffers and precomputed_partitions_file are mutually exclusive"));
  }
  if (ivf.precomputed_shuffle_buffers && !quantizer_given) {
    return fail(TorvoError::index("precomputed_shuffle_buffers requires codebooks to be set"));
  }
  return {};
}

std::string ivf_index_type_name(const IvfSubIndexTrait& sub, const IvfQuantizerTrait& quantizer) {
  return std::string(sub.name() == "HNSW" ? "IVF_HNSW_" : "IVF_") +
         std::string(quantizer.display_name());
}

Result<arrow::RecordBatch> sort_batch_by_row_id(const arrow::RecordBatch& batch) {
  auto column = batch.column_by_name(kRowIdColumn);
  if (!column || column->length() < 2) return batch;
  const auto* ids = column->try_as<arrow::UInt64Array>();
  if (ids == nullptr) {
    return fail(TorvoError::invalid_input("_rowid column must be UInt64, got " +
                                          column->type().to_string()));
  }
  std::vector<uint32_t> order(static_cast<size_t>(batch.num_rows()));
  std::iota(order.begin(), order.end(), 0u);
  const uint64_t* raw = ids->raw_values();
  // Rows already in order are handed back as they are: a take would only copy every column.
  if (std::is_sorted(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return raw[a] < raw[b]; })) {
    return batch;
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return raw[a] < raw[b]; });
  return converted(torvo::arrow_ext::batch_take(batch, *arrow::UInt32Array::from_values(order)));
}

Result<IvfModel> train_ivf_model(const IvfBuildSpec& spec) {
  const uint64_t k = *spec.ivf.num_partitions;
  if (spec.ivf.centroids && !spec.ivf.retrain) return IvfModel::from_centroids(spec.ivf.centroids);
  IvfModel model;
  TRY_ASSIGN(const uint64_t wanted, ivf_sample_size(spec.ivf, k));
  TRY_ASSIGN(FslRef sample, spec.sample(wanted));
  TRY_ASSIGN(sample, usable_training_vectors(std::move(sample), spec.distance_type));
  // No usable vector at all is told apart from too few of them: then the column's data, not the
  // partition count, is what to change. It is one refusal whether the sampled vectors were null,
  // non-finite or zero under cosine (for the centroids and the quantizer alike), rather than a
  // "no non-null training data" that would name only the first of those causes.
  if (sample->length() == 0) return fail(TorvoError::unprocessable(no_usable_vectors(spec)));
  if (static_cast<uint64_t>(sample->length()) < k) {
    const std::string n = std::to_string(sample->length());
    return fail(TorvoError::unprocessable("KMeans cannot train " + std::to_string(k) +
                                          " centroids with " + n +
                                          " vectors; choose a smaller K (< " + n + ")"));
  }
  DistanceType dt =
      spec.distance_type == DistanceType::kCosine ? DistanceType::kL2 : spec.distance_type;
  if (sample->value_type().id() == TypeId::kInt8) {
    TRY_ASSIGN(sample, int8_as_float(sample));
  }
  linalg::KMeansParams params;
  params.max_iters = linalg::KMeansParams::iterations(spec.ivf.max_iters);
  params.tolerance = 1e-4;
  params.redos = 1;
  params.hierarchical_k = 16;
  // A weight of 1 on uneven partitions, spread over the training vectors: new_with_params takes
  // the weight as given, so the division by the vectors handed to it is made here. The sample
  // holds at most num_partitions x sample_rate vectors, so none of them is cut off before it.
  params.size_penalty = 1.0f / static_cast<float>(sample->length());
  params.distance_type = dt;
  if (spec.ivf.retrain) params.init = spec.ivf.centroids;
  if (is_float(sample->value_type().id())) params.centroid_graph = hnsw_centroid_graphs();
  std::shared_ptr<IndexBuildProgress> progress = spec.progress;
  std::atomic<uint64_t> iterations{0};
  // The count goes to the reporter from the callback itself, not through a channel to a task of
  // its own: the k-means runs to its end on this thread, and the reporter takes calls from any
  // thread, so a forwarding task would deliver the same counts in the same order, only later.
  params.on_progress = [progress, &iterations](uint32_t, uint32_t) {
    const uint64_t n = iterations.fetch_add(1) + 1;
    if (progress) (void)progress->stage_progress("train_ivf", n);
  };
  TRY_ASSIGN(auto kmeans, converted(linalg::KMeans::new_with_params(*sample, k, params)));
  TRY_ASSIGN(model.centroids, centroids_from_values(kmeans.centroids, spec.shape.dimension));
  model.loss = kmeans.loss;
  return model;
}

Result<IvfBuildOutcome> build_ivf_index(const IvfBuildSpec& spec, IvfQuantizerTrait& quantizer,
                                        const IvfSubIndexTrait& sub_index) {
  // The spec comes whole (see `IvfBuildSpec`), so training the centroids and the quantizer has
  // no "not set" refusal to make either: what a spec can lack is refused by this check.
  TRY(check_spec(spec, quantizer, sub_index));
  auto progress = spec.progress ? spec.progress : std::make_shared<NoopIndexBuildProgress>();
  const DistanceType dt = spec.distance_type;
  const uint64_t k = *spec.ivf.num_partitions;

  // Training: the centroids, then the quantizer (on residuals where its codes are).
  ProgressStage train_stage(*progress, "train_ivf");
  TRY(train_stage.start(spec.ivf.max_iters, "iterations"));
  TRY_ASSIGN(IvfModel ivf, train_ivf_model(spec));
  TRY(train_stage.complete());

  ProgressStage quantizer_stage(*progress, "train_quantizer");
  TRY(quantizer_stage.start(std::nullopt, ""));
  if (!spec.quantizer_ready) {
    TRY_ASSIGN(FslRef sample, spec.sample(quantizer.sample_size()));
    TRY_ASSIGN(sample, usable_training_vectors(std::move(sample), dt));
    // A quantizer that learns from data is never trained on no vectors: its check refuses a
    // setting that draws none, and a table with no usable vector is refused here.
    if (quantizer.sample_size() > 0 && sample->length() == 0) {
      return fail(TorvoError::unprocessable(no_usable_vectors(spec)));
    }
    if (quantizer.trains_on_residuals(dt)) {
      TRY_ASSIGN(sample, residuals_of(sample, ivf));
    }
    TRY(quantizer.train(spec.shape, sample, dt));
  }
  TRY(quantizer_stage.complete());

  // Shuffle: every usable vector with its partition id and codes, regrouped by partition.
  TRY_ASSIGN(auto* pool, torvo::cpu_runtime());
  auto chain = std::make_shared<const IvfTransformer>(ivf.centroids, dt, spec.column,
                                                      quantizer.transform_form(), std::nullopt);
  std::vector<arrow::Field> shuffle_fields{
      arrow::Field(std::string(kRowIdColumn), arrow::DataType::uint64(), true),
      arrow::Field("__ivf_part_id", arrow::DataType::uint32(), true)};
  std::vector<arrow::Field> stored_fields{
      arrow::Field(std::string(kRowIdColumn), arrow::DataType::uint64(), true)};
  for (const auto& f : quantizer.code_fields()) {
    shuffle_fields.push_back(f);
    stored_fields.push_back(f);
  }
  auto shuffle_schema = arrow::Schema::make(shuffle_fields);
  auto stored_schema = arrow::Schema::make(stored_fields);

  ProgressStage shuffle_stage(*progress, "shuffle");
  TRY(shuffle_stage.start(spec.scan_rows, "rows"));
  // The spill directory goes when the build ends, however it ends.
  TRY_ASSIGN(TempDir spill, temp_dir());
  std::unique_ptr<ShuffleReader> reader;
  uint64_t shuffled = 0;
  if (spec.scan) {
    auto shuffler = create_shuffler(io::ObjectPath::from_lenient(spill.path().string()), k,
                                    spec.format_version, progress);
    auto assigned = std::make_shared<PartitionMap>();
    // The partition file is read before the table scan opens: a malformed file is refused
    // before any table row is read, and its failure comes first when both would fail.
    if (spec.precomputed_partitions) {
      TRY_ASSIGN(*assigned, spec.precomputed_partitions());
    }
    TRY_ASSIGN(BatchReaderPtr scan, spec.scan());
    auto rows = std::make_unique<TransformedRows>(std::move(scan), chain, shuffle_schema, pool,
                                                  std::move(assigned), k);
    std::shared_ptr<const uint64_t> rows_handed_out = rows->rows();
    // Shuffled without a look at the first batch: a stream that turns out empty gives every
    // partition no rows, which is what the build writes then, and a peek would have to hand the
    // batch it took back to the stream.
    TRY_ASSIGN(reader, shuffler->shuffle(std::move(rows)));
    shuffled = *rows_handed_out;
  }
  TRY(shuffle_stage.complete());
#if defined(__GLIBC__)
  // The shuffle's batches came and went on every pool thread; hand their freed pages back before
  // the partitions are read and built, or each thread's heap keeps them on top of what follows.
  malloc_trim(0);
#endif

  // Rows kept from an existing index come first, then the shuffled ones.
  uint64_t existing = 0;
  auto read_old = [&](uint64_t p) -> Result<std::vector<arrow::RecordBatch>> {
    std::vector<arrow::RecordBatch> batches;
    if (spec.existing_rows) {
      TRY_ASSIGN(batches, spec.existing_rows(p));
    }
    if (reader) {
      TRY_ASSIGN(BatchReaderPtr partition, reader->read_partition(p));
      if (partition) {
        TRY_ASSIGN(auto shuffled_rows, converted(partition->read_all()));
        for (auto& b : shuffled_rows) batches.push_back(std::move(b));
      }
    }
    return batches;
  };
  // The stored columns of a partition as one batch: the kept rows, then the shuffled pieces, each
  // copied in as it is read and let go, so the pieces and the whole never coexist.
  auto assemble_old = [&](uint64_t p) -> Result<std::vector<arrow::RecordBatch>> {
    std::vector<arrow::RecordBatch> kept;
    if (spec.existing_rows) {
      TRY_ASSIGN(kept, spec.existing_rows(p));
      for (const auto& b : kept) existing += static_cast<uint64_t>(b.num_rows());
    }
    BatchReaderPtr partition;
    if (reader) {
      // The shuffle's own readers give a stream for every partition they count rows in, so a
      // partition without one holds no rows; a count the rows read disagree with is caught by
      // the check of the stored total below.
      TRY_ASSIGN(partition, reader->read_partition(p));
    }
    uint64_t expected = partition ? reader->partition_size(p) : 0;
    for (const auto& b : kept) expected += static_cast<uint64_t>(b.num_rows());
    PartitionRows rows(stored_schema, expected);
    for (const auto& b : kept) TRY(rows.add(b));
    kept.clear();
    while (partition) {
      TRY_ASSIGN(auto piece, converted(partition->next()));
      if (!piece) break;
      TRY(rows.add(*piece));
    }
    partition.reset();
    std::vector<arrow::RecordBatch> batches;
    TRY_ASSIGN(auto all, rows.finish());
    batches.push_back(std::move(all));
    return batches;
  };
  // Partitions are built from the model, the quantizer and the sub-index made or checked above,
  // each a value of this call rather than a member set by an earlier step: none can be missing
  // here, so there is no "not set" refusal to make before the split or join below. Without a
  // scan there is no shuffle reader, and its partitions are empty.
  std::optional<IvfLayoutChange> change;
  uint64_t sizes_total = 0;
  if (spec.adjust) {
    std::vector<uint64_t> sizes(k, 0);
    for (uint64_t p = 0; p < k; ++p) {
      if (reader) sizes[p] = reader->partition_size(p);
    }
    if (spec.existing_size) {
      for (uint64_t p = 0; p < k; ++p) {
        TRY_ASSIGN(uint64_t kept, spec.existing_size(p));
        sizes[p] += kept;
      }
    } else if (spec.existing_rows) {
      for (uint64_t p = 0; p < k; ++p) {
        TRY_ASSIGN(auto kept, spec.existing_rows(p));
        for (const auto& b : kept) sizes[p] += static_cast<uint64_t>(b.num_rows());
      }
    }
    for (uint64_t size : sizes) sizes_total += size;
    IvfPartitionRows rows_of = [&](uint64_t p) { return read_old(p); };
    TRY_ASSIGN(change, spec.adjust(ivf, sizes, rows_of));
    if (change) ivf.centroids = change->centroids;
  }
  const uint64_t slots = static_cast<uint64_t>(ivf.centroids->length());

  // Partitions, built a group at a time on the pool and written in partition order. A group
  // rather than a window that admits the next partition as each one finishes: the readers of
  // the shuffled and kept rows are used from this thread only, so a group's inputs are read
  // here before its builds start. A group is one partition per pool thread and one for this
  // thread, which builds one too while it waits for the others rather than sit idle: one more
  // than the pool's size, also when the pool has a single thread. The first failed partition
  // ends the build; no later one is written: a build with a failed partition finishes neither
  // file, so nothing built after it could be used.
  TRY_ASSIGN(auto aux, open_writer(spec, kAuxiliaryFile, *stored_schema));
  TRY_ASSIGN(auto index, open_writer(spec, kIndexFile, *sub_index.schema()));
  IvfModel storage_model;
  IvfModel index_model;
  index_model.centroids = ivf.centroids;
  index_model.loss = ivf.loss;
  std::vector<std::string> descriptions;
  // Started once a split or join has settled the layout, so that its total is the number of
  // partitions it writes (one more after a split, one fewer after a join), which the progress it
  // reports reaches.
  ProgressStage merge_stage(*progress, "merge_partitions");
  TRY(merge_stage.start(slots, "partitions"));

  // The shuffled rows of a partition, read on the merging thread one partition at a time.
  // The rows of new partition s: those of its source, less the leaving ones, and the arriving.
  uint64_t moved_in = 0, moved_out = 0;
  auto read_one = [&](uint64_t s) -> Result<std::vector<arrow::RecordBatch>> {
    if (!change) return assemble_old(s);
    std::vector<arrow::RecordBatch> batches;
    if (change->source[s]) {
      TRY_ASSIGN(batches, assemble_old(*change->source[s]));
    }
    const auto& leaving = change->leaving[s];
    if (!leaving.empty()) {
      std::unordered_set<uint64_t> gone(leaving.begin(), leaving.end());
      // Rows reach a split or join only from stored partitions and table scans, which give
      // every row its id, so only the ids are looked at: a null one never reaches this filter.
      for (auto& b : batches) {
        const auto* ids = b.column_by_name(kRowIdColumn)->try_as<arrow::UInt64Array>();
        if (ids == nullptr) return fail(TorvoError::internal("partition rows lack _rowid"));
        std::vector<uint32_t> keep;
        for (int64_t i = 0; i < b.num_rows(); ++i) {
          if (!gone.contains(ids->value(i))) keep.push_back(static_cast<uint32_t>(i));
        }
        moved_out += static_cast<uint64_t>(b.num_rows()) - keep.size();
        if (keep.size() == static_cast<size_t>(b.num_rows())) continue;
        TRY_ASSIGN(
            b, converted(torvo::arrow_ext::batch_take(b, *arrow::UInt32Array::from_values(keep))));
      }
    }
    for (const auto& b : change->arriving[s]) {
      moved_in += static_cast<uint64_t>(b.num_rows());
      batches.push_back(b);
    }
    return batches;
  };
  // The partitions built side by side share the quantizer, the sub-index parameters and the
  // spec by reference rather than each taking its own copy: training and adoption are over by
  // now, so a build only calls their const members, and nothing a build reads changes while
  // the group runs; a copy per partition would duplicate a codebook (and a rotation) for nothing.
  auto build_one = [&](uint64_t s,
                       std::vector<arrow::RecordBatch> batches) -> Result<BuiltPartition> {
    if (spec.before_partition) TRY(spec.before_partition(s));
    BuiltPartition built;
    std::vector<arrow::RecordBatch> projected;
    // Each piece is taken into the stored schema by column name, not position: kept, shuffled
    // and moved-in rows come from different writers, and a piece whose columns stood in another
    // order would otherwise be stored with its codes under the wrong column. Every piece holds
    // its codes: rows moved by a split or join are coded against their new centroid before they
    // get here, so none brings raw vectors to be coded now, and a piece without them is a fault.
    for (const auto& b : batches) {
      std::vector<arrow::ArrayRef> columns;
      for (const auto& f : stored_schema->fields()) {
        auto c = b.column_by_name(f.name());
        if (!c) return fail(TorvoError::internal("shuffled partition lacks column " + f.name()));
        columns.push_back(c);
      }
      TRY_ASSIGN(auto one, converted(arrow::RecordBatch::make(stored_schema, std::move(columns))));
      projected.push_back(std::move(one));
    }
    arrow::RecordBatch merged;
    if (projected.size() == 1) {
      merged = std::move(projected.front());
    } else {
      TRY_ASSIGN(merged, converted(arrow::compute::concat_batches(stored_schema, projected)));
    }
    // The shuffled pieces are copied into `merged`: let them go before the sub-index is built.
    projected.clear();
    batches.clear();
    // The whole partition is sorted, not each source on its own: a stored partition keeps its row
    // ids ascending (the layout readers go by) whether its rows were kept, shuffled or moved in by
    // a split or join.
    TRY_ASSIGN(merged, sort_batch_by_row_id(merged));
    // A partition without rows yields nothing: neither its storage nor its graph is built, and
    // it is written as an empty partition of both files.
    if (merged.num_rows() == 0) return built;
    std::shared_ptr<const VectorStorage> storage;
    if (sub_index.needs_storage()) {
      TRY_ASSIGN(storage, quantizer.storage(merged, dt));
    }
    TRY_ASSIGN(built.sub_index, sub_index.build(storage.get()));
    TRY_ASSIGN(merged, quantizer.stored_layout(merged, spec.transpose_codes));
    built.storage = std::move(merged);
    return built;
  };

  uint64_t stored = 0;
  uint64_t received = 0;
  // Groups behind a barrier, not a stream that admits a job as one finishes (see above): the
  // pool's size, not the CPU count, bounds the jobs in flight, and at most one group of results
  // is held, since the next group's inputs are read only once this one is written.
  const size_t group = pool->max_threads() + 1;
  for (uint64_t first = 0; first < slots; first += group) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(group, slots - first));
    std::vector<std::vector<arrow::RecordBatch>> inputs(n);
    for (size_t i = 0; i < n; ++i) {
      TRY_ASSIGN(inputs[i], read_one(first + i));
    }
    std::vector<std::optional<Result<BuiltPartition>>> out(n);
    auto joined = runtime::parallel_for(
        *pool, n,
        [&](size_t begin, size_t end) {
          for (size_t i = begin; i < end; ++i) {
            out[i].emplace(build_one(first + i, std::move(inputs[i])));
          }
        },
        1);
    if (!joined) return fail(TorvoError::internal(joined.error().to_string()));
    for (auto& item : out) {
      if (!*item) return fail((*item).error());
      BuiltPartition& built = **item;
      ++received;
      TRY(progress->stage_progress("merge_partitions", received));
      if (built.storage) {
        TRY(aux->write_batch(*built.storage));
        stored += static_cast<uint64_t>(built.storage->num_rows());
        TRY(storage_model.add_partition(static_cast<uint64_t>(built.storage->num_rows())));
      } else {
        TRY(storage_model.add_partition(0));
      }
      if (built.sub_index && built.sub_index->num_rows() > 0) {
        auto meta = built.sub_index->schema()->metadata();
        auto found = meta.find(std::string(sub_index.metadata_key()));
        descriptions.push_back(found == meta.end() ? std::string() : found->second);
        TRY_ASSIGN(auto plain, converted(arrow::RecordBatch::make(sub_index.schema(),
                                                                  built.sub_index->columns())));
        TRY(index->write_batch(plain));
        TRY(index_model.add_partition(static_cast<uint64_t>(plain.num_rows())));
      } else {
        descriptions.push_back("");
        TRY(index_model.add_partition(0));
      }
    }
  }
  // Both IVF records must carry exactly one partition per centroid.
  if (received != static_cast<uint64_t>(ivf.centroids->length())) {
    return fail(TorvoError::internal("IVF merge received " + std::to_string(received) +
                                     " partitions for " + std::to_string(ivf.centroids->length()) +
                                     " centroids"));
  }
  // A changed layout moves rows between partitions but keeps every one of them.
  if (change) {
    if (moved_in < moved_out || change->dropped > sizes_total - shuffled ||
        existing + moved_in - moved_out + change->dropped < sizes_total - shuffled) {
      return fail(TorvoError::internal("IVF partition change lost rows"));
    }
    existing = sizes_total - shuffled - change->dropped;
  }
  if (stored != shuffled + existing) {
    return fail(TorvoError::internal("IVF build shuffled " + std::to_string(shuffled) +
                                     " vectors and kept " + std::to_string(existing) +
                                     " but stored " + std::to_string(stored)));
  }
  // The loss of every shuffled row, those of a split or joined partition included: the index's
  // loss reports how well the rows fitted the centroids they were shuffled against. The kept rows
  // bring their index's loss with them, so that a merged index reports every row it holds, not
  // the new ones alone.
  // A scan that left no row to shuffle still shuffled its rows, with a loss of 0.0, whichever
  // shuffler sorted them (one that saw no batch keeps no loss).
  std::optional<double> new_loss =
      reader ? std::optional<double>(reader->total_loss().value_or(0.0)) : std::nullopt;
  const std::optional<double> kept_loss =
      spec.existing_loss ? spec.existing_loss() : std::optional<double>();
  if (new_loss || kept_loss) {
    index_model.loss = new_loss.value_or(0.0) + kept_loss.value_or(0.0);
  }

  aux->add_schema_metadata(std::string(kDistanceTypeKey), std::string(linalg::to_string(dt)));
  TRY(add_ivf_buffer(*aux, storage_model));
  TRY_ASSIGN(std::string description, quantizer.describe(*aux, spec.transpose_codes));
  TRY_ASSIGN(std::string described, json_list({description}));
  aux->add_schema_metadata(std::string(kStorageMetadataKey), described);

  // The index file's two records are written here rather than by a step of their own behind an
  // enumeration of the type names it may describe: every pair, RaBitQ included, needs both for its
  // open to find the model and the distance, the name is made from the pair's own parts and read
  // back by ivf_pair_for, and a list of names beside it would only be a second place to keep in
  // step. The buffer goes first, so a failed write of it leaves neither key in the file.
  TRY(add_ivf_buffer(*index, index_model));
  index->add_schema_metadata(std::string(kIndexMetadataKey),
                             ivf_layout::index_metadata_json(
                                 ivf_index_type_name(sub_index, quantizer), linalg::to_string(dt)));
  TRY_ASSIGN(std::string list, json_list(descriptions));
  index->add_schema_metadata(std::string(sub_index.metadata_key()), list);

  if (spec.before_finish) {
    TRY(spec.before_finish(kAuxiliaryFile));
  }
  TRY(aux->finish());
  if (spec.before_finish) {
    TRY(spec.before_finish(kIndexFile));
  }
  TRY(index->finish());
  TRY(merge_stage.complete());

  IvfBuildOutcome outcome;
  outcome.ivf = std::move(index_model);
  outcome.partition_lengths = storage_model.lengths;
  outcome.rows = stored;
  return outcome;
}

}  // namespace torvo::index
