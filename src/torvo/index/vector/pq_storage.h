// The product-quantized vectors of one partition: row ids and codes (kept column-major), scored
// through a per-query distance table.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "torvo/index/vector/pq.h"
#include "torvo/index/vector/storage.h"
#include "torvo/index/vector/storage_metadata.h"

namespace torvo::index {

class ProductQuantizationStorage final : public VectorStorage {
 public:
  // Columns "_rowid" (UInt64) and "__pq_code" (row-major codes). Cosine codes are those of unit
  // vectors: scored as L2 halved, which is 1 - cos.
  // With a fragment-reuse index the row ids are remapped and rows dropped by compaction left out.
  static Result<std::shared_ptr<const ProductQuantizationStorage>> try_from_batch(
      const arrow::RecordBatch& batch, ProductQuantizer quantizer, DistanceType distance_type,
      const std::shared_ptr<const FragReuseIndex>& frag_reuse = nullptr);

  // From stored metadata: the codebook given or decoded from its tensor bytes; codes are
  // column-major when the metadata says transposed.
  static Result<std::shared_ptr<const ProductQuantizationStorage>> try_from_batch(
      const arrow::RecordBatch& batch, const ProductQuantizationMetadata& metadata,
      DistanceType distance_type,
      const std::shared_ptr<const FragReuseIndex>& frag_reuse = nullptr);
  // What the index files keep for this storage: codebook shared, codes transposed.
  ProductQuantizationMetadata metadata() const;

  uint64_t vector_count() const override { return row_ids_.size(); }
  DistanceType distance_type() const override { return distance_type_; }
  uint64_t row_id_at(uint32_t position) const override { return row_ids_[position]; }
  std::vector<uint64_t> all_row_ids() const override {
    return std::vector<uint64_t>(row_ids_.begin(), row_ids_.end());
  }
  Result<std::unique_ptr<DistanceEvaluator>> dist_calculator_for_query(
      const arrow::Array& query, std::optional<float> dist_q_c) const override;
  Result<std::unique_ptr<DistanceEvaluator>> dist_calculator_from_id(
      uint32_t position) const override;

  // The evaluator of a residual query through the split tables (ProductQuantizer::centroid_terms
  // of this partition's centroid, query_terms of the query): `residual_norm` is |q - c|^2. Under
  // dot the codes are not residuals: `centroid_terms` is empty and `query_terms` the query's dot
  // table. Scores as dist_calculator_for_query does, to within float rounding.
  Result<std::unique_ptr<DistanceEvaluator>> dist_calculator_from_terms(
      std::span<const float> centroid_terms, std::span<const float> query_terms,
      float residual_norm) const;

  // A new storage with the rows renamed or dropped by the mapping, in their old order.
  Result<std::shared_ptr<const ProductQuantizationStorage>> remap(const RowIdMapping& mapping) const;

  // The vector a row's code stands for, as Float32.
  std::vector<float> reconstruct(uint32_t position) const;
  std::span<const uint8_t> codes() const { return codes_; }  // column-major
  const ProductQuantizer& quantizer() const { return pq_; }

 private:
  ProductQuantizationStorage() = default;
  ProductQuantizationStorage(const ProductQuantizationStorage&) = delete;
  ProductQuantizationStorage& operator=(const ProductQuantizationStorage&) = delete;
  // The checks every form passes; codes of `batch` are column-major when `column_major`.
  static Result<std::shared_ptr<const ProductQuantizationStorage>> make(
      arrow::RecordBatch batch, ProductQuantizer quantizer, DistanceType distance_type,
      bool column_major);
  std::vector<uint8_t> code_of(uint32_t position) const;

  ProductQuantizer pq_;
  DistanceType distance_type_ = DistanceType::kL2;
  // Views of the loaded batch, which `batch_` keeps alive, wherever its columns are already in
  // the form the scorer reads (row ids, column-major codes); of `own_ids_` and `own_codes_`
  // where this storage made them (a transpose, a remap).
  std::span<const uint64_t> row_ids_;
  std::span<const uint8_t> codes_;
  std::optional<arrow::RecordBatch> batch_;
  std::vector<uint64_t> own_ids_;
  std::vector<uint8_t> own_codes_;
  size_t code_bytes_ = 0;
  // A cosine storage ranks by L2 over the normalised vectors but reports half of it, 1 - cos:
  // the distance the exact search and the index's other storages report for the same rows, so
  // that a refine or a merge of results compares like with like.
  bool cosine_ = false;
};

}  // namespace torvo::index
