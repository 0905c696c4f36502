// Vector storages: the vectors of one index partition, their row ids, and per-query distance
// evaluators. Graph and flat search reach a storage only through VectorStorage.
//
//   auto storage = FlatFloatStorage::from_vectors(vectors, DistanceType::kL2);
//   TRY_ASSIGN(auto eval, storage->dist_calculator_for_query(*query));
//   float d = eval->distance_to(7);
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/record_batch.h"
#include "torvo/core/error.h"
#include "torvo/index/frag_reuse.h"
#include "torvo/linalg/distance_type.h"

namespace torvo::index {

using linalg::DistanceType;

// IEEE total order of single-precision distances: -0 before +0, NaNs at the ends by sign.
inline int32_t distance_key(float d) {
  int32_t bits;
  __builtin_memcpy(&bits, &d, 4);
  return bits < 0 ? bits ^ 0x7FFFFFFF : bits;
}
inline bool distance_less(float a, float b) { return distance_key(a) < distance_key(b); }

// Old row id to its new id after compaction; an absent new id means the row was deleted. Ids
// not in the map keep their value.
using RowIdMapping = std::unordered_map<uint64_t, std::optional<uint64_t>>;
// The same asked an id at a time, for mappings too large to list (a fragment-reuse index's):
// nullopt for an id it leaves as it is, else the new id or nullopt for a deleted row.
using RowIdLookup = std::function<std::optional<std::optional<uint64_t>>(uint64_t)>;

// The distance to a position the storage does not hold: farther than every row, so a caller that
// passes one by mistake never ranks it first and never reads past the stored values.
inline constexpr float kNoRowDistance = std::numeric_limits<float>::infinity();

class DistanceEvaluator {
 public:
  virtual ~DistanceEvaluator() = default;
  // kNoRowDistance for a position at or past the storage's rows.
  virtual float distance_to(uint32_t position) const = 0;
  // One distance per stored vector in position order; `keep` is how many the caller keeps.
  virtual std::vector<float> distances_to_all(size_t keep) const = 0;
  virtual void prefetch_vector(uint32_t /*position*/) const {}
};

// A storage's row ids in position order: a view of the storage's own buffer where it holds them
// in one, else a copy the value owns.
class RowIdList {
 public:
  explicit RowIdList(std::span<const uint64_t> view) : view_(view) {}
  explicit RowIdList(std::vector<uint64_t> owned) : owned_(std::move(owned)), view_(owned_) {}
  RowIdList(const RowIdList&) = delete;
  RowIdList& operator=(const RowIdList&) = delete;

  operator std::span<const uint64_t>() const { return view_; }
  uint64_t operator[](size_t i) const { return view_[i]; }
  size_t size() const { return view_.size(); }

 private:
  std::vector<uint64_t> owned_;
  std::span<const uint64_t> view_;
};

// Every storage is made shared (its factories return a shared handle), and its evaluators hold
// it through that: an evaluator used after the caller dropped the storage still reads live codes.
class VectorStorage : public std::enable_shared_from_this<VectorStorage> {
 public:
  virtual ~VectorStorage() = default;
  virtual uint64_t vector_count() const = 0;
  virtual DistanceType distance_type() const = 0;
  virtual uint64_t row_id_at(uint32_t position) const = 0;
  virtual std::vector<uint64_t> all_row_ids() const = 0;
  virtual RowIdList row_id_list() const { return RowIdList(all_row_ids()); }
  virtual Result<std::unique_ptr<DistanceEvaluator>> dist_calculator_for_query(
      const arrow::Array& query, std::optional<float> dist_q_c = std::nullopt) const = 0;
  virtual Result<std::unique_ptr<DistanceEvaluator>> dist_calculator_from_id(
      uint32_t position) const = 0;

 protected:
  // The shared handle an evaluator of this storage keeps.
  template <class Self>
  Result<std::shared_ptr<const Self>> shared_self() const {
    auto self = weak_from_this().lock();
    if (!self)
      return fail(TorvoError::internal("a vector storage must be held by a shared handle"));
    return std::static_pointer_cast<const Self>(std::move(self));
  }
};

// The batch with its "_rowid" column passed through the fragment-reuse index (unchanged without
// one, or without that column: the storages report the missing column themselves).
Result<arrow::RecordBatch> remap_row_ids(const arrow::RecordBatch& batch,
                                         const FragReuseIndex* frag_reuse);

struct FlatMetadata {
  uint64_t dim = 0;
};

// Unquantized Float32 vectors: columns "_rowid" (UInt64) and "flat" (FixedSizeList<Float32>).
class FlatFloatStorage final : public VectorStorage {
 public:
  // With a fragment-reuse index the row ids are remapped and rows dropped by compaction left out.
  static Result<std::shared_ptr<const FlatFloatStorage>> try_from_batch(
      const arrow::RecordBatch& batch, FlatMetadata metadata, DistanceType distance_type,
      const std::shared_ptr<const FragReuseIndex>& frag_reuse = nullptr);
  // Row ids are the positions.
  static Result<std::shared_ptr<const FlatFloatStorage>> from_vectors(
      const std::shared_ptr<const arrow::FixedSizeListArray>& vectors, DistanceType distance_type);

  uint64_t vector_count() const override { return row_ids_->length(); }
  DistanceType distance_type() const override { return distance_type_; }
  uint64_t row_id_at(uint32_t position) const override { return row_ids_->value(position); }
  std::vector<uint64_t> all_row_ids() const override;
  RowIdList row_id_list() const override { return RowIdList(row_ids_->values()); }
  Result<std::unique_ptr<DistanceEvaluator>> dist_calculator_for_query(
      const arrow::Array& query, std::optional<float> dist_q_c) const override;
  Result<std::unique_ptr<DistanceEvaluator>> dist_calculator_from_id(
      uint32_t position) const override;

  const FlatMetadata& metadata() const { return metadata_; }
  const arrow::RecordBatch& batch() const { return batch_; }
  const float* values() const { return values_; }

 private:
  FlatFloatStorage() = default;
  Result<std::unique_ptr<DistanceEvaluator>> evaluator(std::vector<float> query) const;

  FlatMetadata metadata_;
  arrow::RecordBatch batch_;
  DistanceType distance_type_ = DistanceType::kL2;
  std::shared_ptr<const arrow::UInt64Array> row_ids_;
  std::shared_ptr<const arrow::FixedSizeListArray> vectors_;
  const float* values_ = nullptr;
};

// Binary vectors: columns "_rowid" (UInt64) and "flat" (FixedSizeList<UInt8>), scored by the
// Hamming distance (the number of differing bits).
class FlatBinStorage final : public VectorStorage {
 public:
  static Result<std::shared_ptr<const FlatBinStorage>> try_from_batch(
      const arrow::RecordBatch& batch, FlatMetadata metadata, DistanceType distance_type,
      const std::shared_ptr<const FragReuseIndex>& frag_reuse = nullptr);

  uint64_t vector_count() const override { return row_ids_->length(); }
  DistanceType distance_type() const override { return distance_type_; }
  uint64_t row_id_at(uint32_t position) const override { return row_ids_->value(position); }
  std::vector<uint64_t> all_row_ids() const override;
  RowIdList row_id_list() const override { return RowIdList(row_ids_->values()); }
  // The query: `dim` UInt8 values.
  Result<std::unique_ptr<DistanceEvaluator>> dist_calculator_for_query(
      const arrow::Array& query, std::optional<float> dist_q_c) const override;
  Result<std::unique_ptr<DistanceEvaluator>> dist_calculator_from_id(
      uint32_t position) const override;

  const FlatMetadata& metadata() const { return metadata_; }
  const arrow::RecordBatch& batch() const { return batch_; }
  const uint8_t* values() const { return values_; }
  // "FlatBinStorage { metadata: FlatMetadata { dim: 2 }, batch: RecordBatch { columns: [...],
  // num_rows: 3 }, distance_type: hamming, row_ids: UInt64Array { len: 3 }, vectors:
  // FixedSizeListArray { len: 3, list_size: 2 } }"
  std::string debug_string() const;

 private:
  FlatBinStorage() = default;
  Result<std::unique_ptr<DistanceEvaluator>> evaluator(std::vector<uint8_t> query) const;

  FlatMetadata metadata_;
  arrow::RecordBatch batch_;
  DistanceType distance_type_ = DistanceType::kHamming;
  std::shared_ptr<const arrow::UInt64Array> row_ids_;
  std::shared_ptr<const arrow::FixedSizeListArray> vectors_;
  const uint8_t* values_ = nullptr;
};

// The schema of search results: "_distance" (Float32) then "_rowid" (UInt64).
const arrow::SchemaRef& search_result_schema();

}  // namespace torvo::index
