// Batch transformers of an IVF build and the chain that runs them: flatten multivectors,
// normalise for cosine, drop unusable vectors, assign partitions, keep a partition range,
// take residuals and encode with the index's quantizer.
//
//   IvfTransformer chain(centroids, DistanceType::kL2, "vec", pq, std::nullopt);
//   TRY_ASSIGN(auto out, chain.transform(batch));   // "__ivf_part_id", "__pq_code", ...
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "torvo/core/error.h"
#include "torvo/index/vector/ivf.h"
#include "torvo/index/vector/pq.h"
#include "torvo/index/vector/quantizer.h"
#include "torvo/index/vector/rabitq.h"
#include "torvo/index/vector/sq.h"

namespace torvo::index {

using FslPtr = std::shared_ptr<const arrow::FixedSizeListArray>;

class Transformer {
 public:
  virtual ~Transformer() = default;
  virtual std::string debug_string() const = 0;
  virtual Result<arrow::RecordBatch> transform(const arrow::RecordBatch& batch) const = 0;
};
using TransformerRef = std::shared_ptr<const Transformer>;

// A List<FixedSizeList> column becomes one row per vector with "_rowid" repeated.
class Flatten final : public Transformer {
 public:
  explicit Flatten(std::string column) : column_(std::move(column)) {}
  std::string debug_string() const override { return "Flatten { column: \"" + column_ + "\" }"; }
  Result<arrow::RecordBatch> transform(const arrow::RecordBatch& batch) const override;

 private:
  std::string column_;
};

class NormalizeTransformer final : public Transformer {
 public:
  NormalizeTransformer(std::string input, std::optional<std::string> output = std::nullopt)
      : input_(std::move(input)), output_(std::move(output)) {}
  std::string debug_string() const override;
  Result<arrow::RecordBatch> transform(const arrow::RecordBatch& batch) const override;

 private:
  std::string input_;
  std::optional<std::string> output_;
};

class KeepFiniteVectors final : public Transformer {
 public:
  explicit KeepFiniteVectors(std::string column) : column_(std::move(column)) {}
  std::string debug_string() const override {
    return "KeepFiniteVectors { column: \"" + column_ + "\" }";
  }
  Result<arrow::RecordBatch> transform(const arrow::RecordBatch& batch) const override;

 private:
  std::string column_;
};

// Moves the vectors, unchanged, to a last column named "flat".
class FlatTransformer final : public Transformer {
 public:
  explicit FlatTransformer(std::string input) : input_(std::move(input)) {}
  std::string debug_string() const override {
    return "FlatTransformer { input_column: \"" + input_ + "\" }";
  }
  Result<arrow::RecordBatch> transform(const arrow::RecordBatch& batch) const override;

 private:
  std::string input_;
};

class PartitionTransformer final : public Transformer {
 public:
  PartitionTransformer(FslPtr centroids, DistanceType type, std::string input,
                       bool with_distance = false);
  std::string debug_string() const override;
  Result<arrow::RecordBatch> transform(const arrow::RecordBatch& batch) const override;

 private:
  Result<arrow::RecordBatch> add_assigned_distances(const arrow::RecordBatch& batch) const;

  FslPtr centroids_;
  DistanceType distance_type_;
  std::string input_;
  std::string output_ = "__ivf_part_id";
  bool with_distance_;
  std::shared_ptr<const SimpleIndex> index_;
};

class PartitionFilter final : public Transformer {
 public:
  PartitionFilter(std::string column, std::pair<uint32_t, uint32_t> range)
      : column_(std::move(column)), range_(range) {}
  std::string debug_string() const override;
  Result<arrow::RecordBatch> transform(const arrow::RecordBatch& batch) const override;

 private:
  std::string column_;
  std::pair<uint32_t, uint32_t> range_;
};

class ResidualTransform final : public Transformer {
 public:
  ResidualTransform(FslPtr centroids, std::string vector_column)
      : centroids_(std::move(centroids)), vector_column_(std::move(vector_column)) {}
  std::string debug_string() const override { return "ResidualTransform"; }
  Result<arrow::RecordBatch> transform(const arrow::RecordBatch& batch) const override;

 private:
  FslPtr centroids_;
  std::string vector_column_;
  std::string part_column_ = "__ivf_part_id";
};

class PQTransformer final : public Transformer {
 public:
  PQTransformer(std::string input, ProductQuantizer pq)
      : input_(std::move(input)), pq_(std::move(pq)) {}
  std::string debug_string() const override {
    return "PQTransformer(input=" + input_ + ", output=" + output_ + ")";
  }
  Result<arrow::RecordBatch> transform(const arrow::RecordBatch& batch) const override;

 private:
  std::string input_;
  std::string output_ = "__pq_code";
  ProductQuantizer pq_;
};

class SQTransformer final : public Transformer {
 public:
  SQTransformer(std::string input, ScalarQuantizer sq) : input_(std::move(input)), sq_(sq) {}
  std::string debug_string() const override {
    return "SQTransformer(input=" + input_ + ", output=" + output_ + ")";
  }
  Result<arrow::RecordBatch> transform(const arrow::RecordBatch& batch) const override;

 private:
  std::string input_;
  std::string output_ = "__sq_code";
  ScalarQuantizer sq_;
};

// RaBitQ codes of the (residual) vectors, with the per-row factors the storage scores with:
// "__add_factors" (the squared distance to the centroid) and "__scale_factors".
class RabitTransformer final : public Transformer {
 public:
  RabitTransformer(std::string vector_column, RabitQuantizer rq,
                   std::shared_ptr<const std::vector<float>> centroid_norms, DistanceType type)
      : vector_column_(std::move(vector_column)),
        rq_(std::move(rq)),
        centroid_norms_(std::move(centroid_norms)),
        distance_type_(type) {}
  std::string debug_string() const override {
    return "RabitTransformer(vector_column=" + vector_column_ + ")";
  }
  Result<arrow::RecordBatch> transform(const arrow::RecordBatch& batch) const override;

 private:
  std::string vector_column_;
  RabitQuantizer rq_;
  std::shared_ptr<const std::vector<float>> centroid_norms_;
  DistanceType distance_type_;
};

// The flat kinds keep the vectors as they are (float vectors, packed bit vectors): no trained
// state, only the dimension and the distance.
struct FlatQuantizer {
  uint64_t dim = 0;
  DistanceType distance_type = DistanceType::kL2;
  // The held flat quantizer; InvalidInput "quantizer is not FlatQuantizer" for another kind.
  static Result<FlatQuantizer> from_quantizer(Quantizer quantizer);
};
struct FlatBinQuantizer {
  uint64_t dim = 0;
  DistanceType distance_type = DistanceType::kL2;
  // The held binary flat quantizer; InvalidInput "quantizer is not FlatBinQuantizer" otherwise.
  static Result<FlatBinQuantizer> from_quantizer(Quantizer quantizer);
};

class IvfTransformer {
 public:
  // The one way in for every quantizer, the product quantizer's included, rather than one entry
  // point per kind: each caller holds a Quantizer value and builds its chain from that, so the
  // order of the steps is laid down in one place only.
  IvfTransformer(FslPtr centroids, DistanceType distance_type, const std::string& column,
                 const Quantizer& quantizer,
                 const std::optional<std::pair<uint32_t, uint32_t>>& range);
  Result<arrow::RecordBatch> transform(const arrow::RecordBatch& batch) const;
  const std::vector<TransformerRef>& transformers() const { return transformers_; }
  DistanceType distance_type() const { return distance_type_; }

 private:
  std::vector<TransformerRef> transformers_;
  FslPtr centroids_;
  DistanceType distance_type_;
};

}  // namespace torvo::index
