// The quantizer and sub-index traits of the IVF build.
#include <nlohmann/json.hpp>

#include "torvo/arrow_ext/batch_edits.h"
#include "torvo/file/file_writer.h"
#include "torvo/index/vector/builder/ivf_builder.h"
#include "torvo/index/vector/fields.h"
#include "torvo/index/vector/ivf_index.h"
#include "torvo/index/vector/ivf_layout.h"
#include "torvo/index/vector/pq_storage.h"
#include "torvo/index/vector/sq.h"
#include "torvo/index/vector/storage_metadata.h"
#include "torvo/index/vector/vector_values.h"

namespace torvo::index {
namespace {

using namespace ivf_layout;
using arrow::TypeId;

bool is_float(TypeId t) {
  return t == TypeId::kFloat16 || t == TypeId::kFloat32 || t == TypeId::kFloat64;
}

arrow::DataType code_list(arrow::DataType item, uint64_t size) {
  return arrow::DataType::fixed_size_list(arrow::Field(std::string(kCodeItemName), item, true),
                                          static_cast<int32_t>(size));
}

Result<uint32_t> add_buffer(file::FileWriter& writer, std::string_view bytes) {
  return writer.add_global_buffer(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Result<void> float_elements(const VectorColumnShape& shape, std::string_view what) {
  if (!is_float(shape.element_type.id())) {
    return fail(TorvoError::index(std::string(what) + " needs Float16, Float32 or Float64 vectors, got " +
                                  shape.element_type.to_string()));
  }
  return {};
}

// Training vectors to draw: `sample_rate` per code of `num_bits`. The build asks for it before
// it checks the settings (only whether any are drawn at all), so every setting has a count, and
// one past 64 bits counts as the most there can be; check() then refuses the setting itself.
uint64_t training_vectors(uint64_t sample_rate, uint64_t num_bits) {
  if (sample_rate == 0) return 0;
  if (num_bits >= 64 || sample_rate > (UINT64_MAX >> num_bits)) return UINT64_MAX;
  return sample_rate << num_bits;
}

}  // namespace

Result<void> check_quantizer_sample_rate(std::string_view quantizer, uint64_t sample_rate) {
  // No training vector at all leaves nothing to learn from: scalar bounds would come out empty
  // and code every row alike, so that every query finds the same rows at distance 0.
  if (sample_rate == 0) {
    return fail(TorvoError::invalid_input(std::string(quantizer) +
                                          " sample_rate must be at least 1, got 0"));
  }
  // Past 2^48 the rate times the codes of the widest quantizer (2^16) passes 64 bits: no table
  // holds that many rows, so such a setting is a mistake, named here, rather than taken quietly
  // as "every row".
  if (sample_rate > (uint64_t{1} << 48)) {
    return fail(TorvoError::invalid_input(std::string(quantizer) + " sample_rate " +
                                          std::to_string(sample_rate) + " is too large"));
  }
  return {};
}

namespace {

Result<void> wrong_kind(std::string_view want, const IvfQuantizationStorage& stored) {
  return fail(TorvoError::index("a " + std::string(want) + " quantizer cannot take over " +
                                std::string(quantizer_kind_name(quantizer_kind(stored.kind()))) +
                                " storage"));
}

class FlatQuantizerTrait final : public IvfQuantizerTrait {
 public:
  explicit FlatQuantizerTrait(bool binary) : binary_(binary) {}
  std::string_view display_name() const override { return "FLAT"; }
  Result<void> check(const VectorColumnShape& shape, DistanceType) const override {
    if (binary_) {
      if (shape.element_type.id() != TypeId::kUInt8) {
        return fail(TorvoError::index("binary flat storage needs UInt8 vectors, got " +
                                      shape.element_type.to_string()));
      }
      return {};
    }
    return float_elements(shape, "flat storage");
  }
  uint64_t sample_size() const override { return 0; }
  bool trains_on_residuals(DistanceType) const override { return false; }
  // Flat codes are the vectors themselves, so the distance kept with them is never read: the
  // partitions are measured by the index's own distance type.
  Result<void> train(const VectorColumnShape& shape, const FslRef&, DistanceType dt) override {
    q_ = FlatQuantizer{shape.dimension, dt};
    return {};
  }
  Result<void> adopt(const IvfQuantizationStorage& stored) override {
    const bool binary = stored.kind() == StorageKind::kFlatBin;
    if (stored.kind() != StorageKind::kFlatFloat && !binary) return wrong_kind("flat", stored);
    if (binary != binary_) return wrong_kind(binary_ ? "binary flat" : "flat", stored);
    q_ = FlatQuantizer{stored.flat_metadata().dim, stored.distance_type()};
    return {};
  }
  Quantizer transform_form() const override {
    if (binary_) return FlatBinQuantizer{q_.dim, q_.distance_type};
    return q_;
  }
  std::vector<arrow::Field> code_fields() const override {
    return {arrow::Field(std::string(kFlatColumn),
                         code_list(binary_ ? arrow::DataType::uint8() : arrow::DataType::float32(),
                                   q_.dim),
                         true)};
  }
  Result<std::shared_ptr<const VectorStorage>> storage(const arrow::RecordBatch& batch,
                                                       DistanceType dt) const override {
    if (binary_) return IvfQuantizerTrait::storage(batch, dt);
    // No fragment-reuse index is handed on: the rows reach a build under the ids they have now
    // (the merge renames the rows a deferred remap moved before they get here), so a second
    // rename would find nothing or misname them. The rows always carry "flat" here, put there by
    // the batch transform, so no vector column is looked for.
    TRY_ASSIGN(auto s, FlatFloatStorage::try_from_batch(batch, FlatMetadata{q_.dim}, dt));
    return std::shared_ptr<const VectorStorage>(std::move(s));
  }
  Result<std::string> describe(file::FileWriter&, bool) const override {
    nlohmann::ordered_json doc;
    doc[std::string(kFlatDimMember)] = q_.dim;
    return doc.dump();
  }

 private:
  bool binary_;
  FlatQuantizer q_;
};

class PQTrait final : public IvfQuantizerTrait {
 public:
  explicit PQTrait(PQBuildParams params) : params_(std::move(params)) {}
  std::string_view display_name() const override { return "PQ"; }
  Result<void> check(const VectorColumnShape& shape, DistanceType) const override {
    TRY(float_elements(shape, "product quantization"));
    if (params_.num_bits != 4 && params_.num_bits != 8) {
      return fail(TorvoError::invalid_input("PQ num_bits must be 4 or 8, got " +
                                            std::to_string(params_.num_bits)));
    }
    if (params_.num_sub_vectors == 0 || shape.dimension % params_.num_sub_vectors != 0) {
      return fail(TorvoError::invalid_input(
          "num_sub_vectors must divide vector dimension " + std::to_string(shape.dimension) +
          ", but got " + std::to_string(params_.num_sub_vectors)));
    }
    if (params_.num_bits == 4 && params_.num_sub_vectors % 2 != 0) {
      return fail(TorvoError::invalid_input(
          "PQ with 4 bits needs an even num_sub_vectors, got " +
          std::to_string(params_.num_sub_vectors)));
    }
    if (params_.codebook) {
      // The values are first cut into centroids of the column's dimension, which fails as the
      // columnar library's error; then the centroids must be one per code, 2^num_bits of them,
      // since a code past the book would read no centroid and fewer codes would leave rows out.
      auto centroids = arrow::FixedSizeListArray::make(
          arrow::Field("item", params_.codebook->type(), true),
          static_cast<int32_t>(shape.dimension), params_.codebook);
      if (!centroids) return fail(TorvoError(centroids.error()));
      const uint64_t want = (uint64_t{1} << params_.num_bits) * shape.dimension;
      if (static_cast<uint64_t>(params_.codebook->length()) != want) {
        return fail(TorvoError::invalid_input(
            "PQ codebook must hold " + std::to_string(want) + " values, got " +
            std::to_string(params_.codebook->length())));
      }
      return {};
    }
    // The rate only sizes the codebook's training sample, so a given codebook needs none.
    return check_quantizer_sample_rate("PQ", params_.sample_rate);
  }
  // A given codebook is taken as it is (its size was checked above): no training vectors are
  // drawn for it.
  uint64_t sample_size() const override {
    return params_.codebook ? 0 : training_vectors(params_.sample_rate, params_.num_bits);
  }
  bool trains_on_residuals(DistanceType dt) const override {
    return dt == DistanceType::kL2 || dt == DistanceType::kCosine;
  }
  Result<void> train(const VectorColumnShape&, const FslRef& sample, DistanceType) override {
    // The quantizer stays L2 whatever the index's distance: codes name the nearest centroid by
    // L2 for every element type, and the search tables score them by the index's own distance
    // (the storage holds it).
    TRY_ASSIGN(pq_, params_.build(*sample));
    return {};
  }
  Result<void> adopt(const IvfQuantizationStorage& stored) override {
    if (stored.kind() != StorageKind::kPq) return wrong_kind("PQ", stored);
    const ProductQuantizationMetadata& m = stored.pq_metadata();
    if (!m.codebook) return fail(TorvoError::index("the PQ storage has no codebook"));
    // New rows are coded by L2, as the build codes them, whatever distance the index has.
    auto made = ProductQuantizer::make(m.num_sub_vectors, m.nbits, m.dimension, m.codebook,
                                       DistanceType::kL2);
    if (!made) return fail(made.error());
    pq_.reset();
    pq_.emplace(std::move(*made));
    params_.num_sub_vectors = m.num_sub_vectors;
    params_.num_bits = m.nbits;
    return {};
  }
  Quantizer transform_form() const override { return *pq_; }
  std::vector<arrow::Field> code_fields() const override {
    return {ProductQuantizer::code_field(params_.num_sub_vectors,
                                         static_cast<uint32_t>(params_.num_bits))};
  }
  Result<std::shared_ptr<const VectorStorage>> storage(const arrow::RecordBatch& batch,
                                                       DistanceType dt) const override {
    TRY_ASSIGN(auto s, ProductQuantizationStorage::try_from_batch(batch, *pq_, dt));
    return std::shared_ptr<const VectorStorage>(std::move(s));
  }
  Result<arrow::RecordBatch> stored_layout(const arrow::RecordBatch& batch,
                                           bool transpose) const override {
    if (!transpose) return batch;
    auto column = batch.column_by_name(kPqCodeColumn);
    const auto* codes = column ? column->try_as<arrow::FixedSizeListArray>() : nullptr;
    if (codes == nullptr) return batch;
    TRY_ASSIGN(auto laid, converted(fixed_size_list_from_values<uint8_t>(transpose_codes(*codes),
                                                                         codes->list_size())));
    return converted(torvo::arrow_ext::batch_replace_column_by_name(batch, kPqCodeColumn, laid));
  }
  Result<std::string> describe(file::FileWriter& writer, bool transpose) const override {
    ProductQuantizationMetadata m = ProductQuantizationMetadata::of(*pq_, transpose);
    TRY_ASSIGN(std::string bytes, m.codebook_buffer());
    TRY_ASSIGN(m.codebook_position, add_buffer(writer, bytes));
    return pq_metadata_json(m);
  }

 private:
  PQBuildParams params_;
  std::optional<ProductQuantizer> pq_;
};

class SQTrait final : public IvfQuantizerTrait {
 public:
  explicit SQTrait(SQBuildParams params) : params_(params) {}
  std::string_view display_name() const override { return "SQ"; }
  // Floats only: UInt8 vectors are bit vectors here, measured by Hamming, and a scalar code of
  // a byte would be the byte itself, with the quantizer's bounds and scale only adding error.
  Result<void> check(const VectorColumnShape& shape, DistanceType) const override {
    TRY(float_elements(shape, "scalar quantization"));
    // Codes are always written one byte per value, scaled over the trained bounds: another
    // width would be recorded in the index without its codes having it.
    if (params_.num_bits != 8) {
      return fail(TorvoError::invalid_input("SQ num_bits must be 8, got " +
                                            std::to_string(params_.num_bits)));
    }
    return check_quantizer_sample_rate("SQ", params_.sample_rate);
  }
  uint64_t sample_size() const override {
    return training_vectors(params_.sample_rate, params_.num_bits);
  }
  bool trains_on_residuals(DistanceType) const override { return false; }
  Result<void> train(const VectorColumnShape&, const FslRef& sample, DistanceType) override {
    TRY_ASSIGN(sq_, ScalarQuantizer::build(*sample, params_.num_bits));
    return {};
  }
  Result<void> adopt(const IvfQuantizationStorage& stored) override {
    if (stored.kind() != StorageKind::kSq) return wrong_kind("SQ", stored);
    sq_ = stored.sq_metadata();
    params_.num_bits = sq_.num_bits;
    return {};
  }
  Quantizer transform_form() const override { return sq_; }
  std::vector<arrow::Field> code_fields() const override { return {sq_code_field(sq_.dim)}; }
  // A partition's rows arrive coded already: the chain's SQTransformer quantized them on the way
  // into the shuffle, so a missing vector column or an element type the quantizer cannot take is
  // refused there, once, with that transform's texts; the storage is made from the codes, one
  // chunk of the partition's one batch.
  Result<std::shared_ptr<const VectorStorage>> storage(const arrow::RecordBatch& batch,
                                                       DistanceType dt) const override {
    TRY_ASSIGN(auto s, ScalarQuantizationStorage::try_from_batches({batch}, sq_, dt));
    return std::shared_ptr<const VectorStorage>(std::move(s));
  }
  Result<std::string> describe(file::FileWriter&, bool) const override {
    return sq_metadata_json(sq_);
  }

 private:
  SQBuildParams params_;
  ScalarQuantizer sq_;
};

class RQTrait final : public IvfQuantizerTrait {
 public:
  explicit RQTrait(RQBuildParams params) : params_(params) {}
  std::string_view display_name() const override { return "RQ"; }
  Result<void> check(const VectorColumnShape& shape, DistanceType dt) const override {
    // The refusals the quantizer's own build makes, in its order (the dimension first): these
    // checks only say them before any training vector is read. Two go further than the bare
    // quantizer: no bits code nothing (every distance would be the same), and a distance other
    // than l2, cosine or dot has no estimate from the codes, so either would build an index
    // that answers nothing right.
    if (shape.dimension % 8 != 0) {
      return fail(TorvoError::invalid_input("vector dimension must be divisible by 8 for IVF_RQ"));
    }
    if (!is_float(shape.element_type.id())) {
      return fail(TorvoError::invalid_input("Unsupported data type: " +
                                            shape.element_type.to_string()));
    }
    if (params_.num_bits == 0) {
      return fail(TorvoError::invalid_input("RaBitQ needs at least one bit"));
    }
    TRY(RabitQuantizer::check_code_dim(shape.dimension, params_.num_bits));
    if (dt != DistanceType::kL2 && dt != DistanceType::kCosine && dt != DistanceType::kDot) {
      return fail(TorvoError::invalid_input("IVF_RQ supports l2, cosine and dot, not " +
                                            std::string(linalg::to_string(dt))));
    }
    return {};
  }
  uint64_t sample_size() const override { return 0; }
  bool trains_on_residuals(DistanceType) const override { return true; }
  Result<void> train(const VectorColumnShape& shape, const FslRef& sample,
                     DistanceType) override {
    FslRef training = sample;
    if (training->list_size() != static_cast<int32_t>(shape.dimension)) {
      TRY_ASSIGN(training, converted(fixed_size_list_from_values<float>(
                               {}, static_cast<int32_t>(shape.dimension))));
    }
    TRY_ASSIGN(rq_, RabitQuantizer::build(*training, params_.rotation_type, params_.num_bits));
    return {};
  }
  Result<void> adopt(const IvfQuantizationStorage& stored) override {
    if (stored.kind() != StorageKind::kRq) return wrong_kind("RaBitQ", stored);
    rq_ = stored.rq_metadata();
    rq_.packed = false;
    rq_.rotate_mat_position.reset();
    params_.num_bits = rq_.num_bits;
    params_.rotation_type = rq_.rotation_type;
    return {};
  }
  Quantizer transform_form() const override { return rq_; }
  std::vector<arrow::Field> code_fields() const override {
    return {rabit_code_field(rq_), add_factors_field(), scale_factors_field()};
  }
  Result<arrow::RecordBatch> stored_layout(const arrow::RecordBatch& batch,
                                           bool transpose) const override {
    if (!transpose) return batch;
    auto column = batch.column_by_name(kRabitCodeColumn);
    const auto* codes = column ? column->try_as<arrow::FixedSizeListArray>() : nullptr;
    if (codes == nullptr) return batch;
    TRY_ASSIGN(auto packed, pack_rabitq_codes(*codes));
    return converted(torvo::arrow_ext::batch_replace_column_by_name(batch, kRabitCodeColumn, packed));
  }
  Result<std::string> describe(file::FileWriter& writer, bool transpose) const override {
    RabitQuantizer q = rq_;
    q.packed = transpose;
    TRY_ASSIGN(auto buffer, rabitq_rotation_buffer(q));
    if (buffer) {
      TRY_ASSIGN(q.rotate_mat_position, add_buffer(writer, *buffer));
    }
    return rabitq_metadata_json(q);
  }

 private:
  RQBuildParams params_;
  RabitQuantizer rq_;
};

class FlatSubIndex final : public IvfSubIndexTrait {
 public:
  std::string_view name() const override { return kFlatSubIndex; }
  std::string_view metadata_key() const override { return kFlatKey; }
  // The index file of a flat sub-index holds no rows, under a schema of one column: a file's
  // schema needs a field, and the files written so far carry this one, so an index built now
  // reads back as those do.
  arrow::SchemaRef schema() const override {
    static const arrow::SchemaRef schema = arrow::Schema::make(
        {arrow::Field(std::string(kFlatMarkerColumn), arrow::DataType::uint64(), false)});
    return schema;
  }
  bool needs_storage() const override { return false; }
  Result<arrow::RecordBatch> build(const VectorStorage*) const override {
    return arrow::RecordBatch::make_empty(schema());
  }
};

class HnswSubIndex final : public IvfSubIndexTrait {
 public:
  explicit HnswSubIndex(HnswBuildParams params) : params_(params) {}
  std::string_view name() const override { return kHnswSubIndex; }
  std::string_view metadata_key() const override { return kHnswKey; }
  arrow::SchemaRef schema() const override { return HNSW::schema(); }
  Result<void> check() const override { return check_hnsw_build_params(params_); }
  bool needs_storage() const override { return true; }
  Result<arrow::RecordBatch> build(const VectorStorage* storage) const override {
    if (storage == nullptr || storage->vector_count() == 0) {
      return arrow::RecordBatch::make_empty(schema());
    }
    TRY_ASSIGN(HNSW graph, HNSW::build(*storage, params_));
    return graph.to_batch();
  }

 private:
  HnswBuildParams params_;
};

}  // namespace

Result<std::shared_ptr<const VectorStorage>> IvfQuantizerTrait::storage(
    const arrow::RecordBatch&, DistanceType) const {
  return fail(TorvoError::not_supported("an HNSW sub-index over " + std::string(display_name()) +
                                        " storage of this element type cannot be built"));
}

Result<arrow::RecordBatch> IvfQuantizerTrait::stored_layout(const arrow::RecordBatch& batch,
                                                            bool) const {
  return batch;
}

Result<std::unique_ptr<IvfQuantizerTrait>> make_flat_quantizer() {
  return std::make_unique<FlatQuantizerTrait>(false);
}
Result<std::unique_ptr<IvfQuantizerTrait>> make_flat_bin_quantizer() {
  return std::make_unique<FlatQuantizerTrait>(true);
}
Result<std::unique_ptr<IvfQuantizerTrait>> make_pq_quantizer(PQBuildParams params) {
  return std::make_unique<PQTrait>(std::move(params));
}
Result<std::unique_ptr<IvfQuantizerTrait>> make_sq_quantizer(SQBuildParams params) {
  return std::make_unique<SQTrait>(params);
}
Result<std::unique_ptr<IvfQuantizerTrait>> make_rq_quantizer(RQBuildParams params) {
  return std::make_unique<RQTrait>(params);
}
std::unique_ptr<IvfSubIndexTrait> make_flat_sub_index() { return std::make_unique<FlatSubIndex>(); }
std::unique_ptr<IvfSubIndexTrait> make_hnsw_sub_index(HnswBuildParams params) {
  return std::make_unique<HnswSubIndex>(params);
}

}  // namespace torvo::index
