// The RaBitQ codes of one partition with their per-row factors; distances are estimated from
// the rotated query through a 16-entry table per four code bits.
//
// How good the estimates are. Under L2 a row with residual r (against its centroid) and a query
// with residual q_r get |r|^2 + |q_r|^2 - 2 <r, q_r>~, where <r, q_r>~ is the sign code's
// estimate of the inner product. That estimate is unbiased and errs by about
// |r| |q_r| * 0.75 / sqrt(code_dim) (code_dim = num_bits x dim), so the distance errs by about
// twice that: with 16-dimensional vectors and one bit, some 40% of |r| |q_r|. An exact copy of a
// stored row still estimates at 0 (its code meets its own rotation), but any row whose error
// exceeds its true distance estimates below it, and below 0: the shorter the vectors, the fewer
// the bits and the longer the residuals against the rows' spacing, the more such rows. Nothing
// here clamps or corrects them; more bits (each doubling divides the error by sqrt(2)), more
// partitions (shorter residuals) or a refine factor (candidates re-ranked by exact distances)
// are what bring such a copy back first.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "torvo/index/vector/rabitq.h"
#include "torvo/index/vector/storage.h"

namespace torvo::index {

class RabitQuantizationStorage final : public VectorStorage {
 public:
  // Columns "_rowid", "_rabit_codes" (row-major unless the quantizer says packed),
  // "__add_factors" and "__scale_factors".
  static Result<std::shared_ptr<const RabitQuantizationStorage>> try_from_batch(
      const arrow::RecordBatch& batch, RabitQuantizer quantizer, DistanceType distance_type);

  uint64_t vector_count() const override { return row_ids_->length(); }
  DistanceType distance_type() const override { return distance_type_; }
  uint64_t row_id_at(uint32_t position) const override { return row_ids_->value(position); }
  std::vector<uint64_t> all_row_ids() const override;
  // The query is the residual against the partition's centroid; dist_q_c its squared distance.
  Result<std::unique_ptr<DistanceEvaluator>> dist_calculator_for_query(
      const arrow::Array& query, std::optional<float> dist_q_c) const override;
  Result<std::unique_ptr<DistanceEvaluator>> dist_calculator_from_id(
      uint32_t position) const override;

  // A new storage with the rows renamed or dropped by the mapping, in their old order; every
  // column of the stored batch follows the kept rows.
  Result<std::shared_ptr<const RabitQuantizationStorage>> remap(const RowIdMapping& mapping) const;
  const arrow::RecordBatch& batch() const { return batch_; }

  // The row-major code of one stored vector.
  std::vector<uint8_t> unpack_code(uint32_t position) const;
  const RabitQuantizer& quantizer() const { return rq_; }
  std::span<const uint8_t> packed_codes() const;
  float add_factor(uint32_t p) const { return add_->value(p); }
  float scale_factor(uint32_t p) const { return scale_->value(p); }

 private:
  RabitQuantizationStorage() = default;
  RabitQuantizer rq_;
  DistanceType distance_type_ = DistanceType::kL2;
  arrow::RecordBatch batch_;
  std::shared_ptr<const arrow::UInt64Array> row_ids_;
  std::shared_ptr<const arrow::FixedSizeListArray> codes_;  // packed
  std::shared_ptr<const arrow::Float32Array> add_;
  std::shared_ptr<const arrow::Float32Array> scale_;
};

// A lookup table mapped linearly onto 0..255 between its minimum and maximum.
struct QuantizedTable {
  std::vector<uint8_t> values;
  float min = 0.0f;
  float max = 0.0f;
};
QuantizedTable quantize_rabitq_table(std::span<const float> table);

// Inner products of the n packed codes with the query's table (16 entries per 4 code bits): rows
// in full blocks of 32 through the 8-bit table, tail rows exactly. Each is the single-precision
// sum, or its double-precision value where that sum would leave the float range. `portable` skips
// the vector-instruction path (same results).
std::vector<double> rabitq_block_inner_products(std::span<const uint8_t> packed, size_t n,
                                                std::span<const float> table,
                                                bool portable = false);

}  // namespace torvo::index
