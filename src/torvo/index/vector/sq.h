// Scalar quantization: every component becomes one byte, (v - lo) * 255 / (hi - lo) clamped to
// 0..255, with lo and hi the smallest and largest component seen in training. Distances between
// codes are integer sums scaled back by ((hi - lo) / 255)^2.
//
//   TRY_ASSIGN(auto sq, ScalarQuantizer::build(*vectors, 8));
//   TRY_ASSIGN(auto codes, sq.transform(*vectors));
//   TRY_ASSIGN(auto storage, ScalarQuantizationStorage::try_from_batches({batch}, sq, kL2));
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "torvo/index/vector/quantizer.h"
#include "torvo/index/vector/storage.h"
#include "torvo/linalg/kernels.h"

namespace torvo::index {

struct ScalarQuantizer {
  size_t dim = 0;
  uint16_t num_bits = 8;
  double lo = 0.0;
  double hi = 0.0;

  static Result<ScalarQuantizer> build(const arrow::Array& data, uint16_t num_bits);
  // The held scalar quantizer; Index "Expect to be a ScalarQuantizer" for another kind.
  static Result<ScalarQuantizer> from_quantizer(Quantizer quantizer);
  // Codes of every vector: FixedSizeList<UInt8> of the input's list size.
  Result<std::shared_ptr<const arrow::FixedSizeListArray>> transform(const arrow::Array& data) const;
  // The component each code stands for (the middle of its step would bias; this is the inverse).
  double decode(uint8_t code) const { return lo + static_cast<double>(code) * (hi - lo) / 255.0; }
};

template <class T>
std::vector<uint8_t> scale_to_u8(std::span<const T> values, double lo, double hi);

// "__sq_code": FixedSizeList<UInt8> of `dim`.
arrow::Field sq_code_field(size_t dim);

struct SQStorageChunk {
  size_t dim = 0;
  std::shared_ptr<const arrow::UInt64Array> row_ids;
  std::span<const uint8_t> sq_codes;  // row-major, dim bytes per row
  arrow::RecordBatch batch;           // the rows, row ids remapped; keeps sq_codes alive
};

// Rows of columns "_rowid" and "__sq_code", kept batch by batch.
class ScalarQuantizationStorage final : public VectorStorage {
 public:
  static Result<std::shared_ptr<const ScalarQuantizationStorage>> try_from_batches(
      const std::vector<arrow::RecordBatch>& batches, const ScalarQuantizer& quantizer,
      DistanceType distance_type,
      const std::shared_ptr<const FragReuseIndex>& frag_reuse = nullptr);

  uint64_t vector_count() const override { return offsets_.back(); }
  DistanceType distance_type() const override { return distance_type_; }
  uint64_t row_id_at(uint32_t position) const override;
  std::vector<uint64_t> all_row_ids() const override;
  Result<std::unique_ptr<DistanceEvaluator>> dist_calculator_for_query(
      const arrow::Array& query, std::optional<float> dist_q_c) const override;
  Result<std::unique_ptr<DistanceEvaluator>> dist_calculator_from_id(
      uint32_t position) const override;

  // The chunk holding a position and the chunk's first position (empty chunks are skipped); a
  // position at or past the rows (every position of a storage without rows) has no chunk: null.
  std::pair<uint64_t, const SQStorageChunk*> chunk_for_id(uint64_t position) const;
  std::span<const uint8_t> codes_of(uint64_t position) const;
  const std::vector<uint64_t>& offsets() const { return offsets_; }
  const ScalarQuantizer& quantizer() const { return quantizer_; }
  const std::vector<SQStorageChunk>& chunks() const { return chunks_; }

 private:
  ScalarQuantizationStorage() = default;
  // Code sums to distances: ((hi - lo) / 255)^2, halved under cosine (1 - cos of unit vectors).
  double distance_scale() const;
  ScalarQuantizer quantizer_;
  DistanceType distance_type_ = DistanceType::kL2;
  std::vector<SQStorageChunk> chunks_;
  std::vector<uint64_t> offsets_{0};
};

}  // namespace torvo::index
