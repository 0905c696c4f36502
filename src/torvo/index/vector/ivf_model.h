// The IVF partitioning of a vector index: a centroid per partition and where each partition's
// rows lie in the partition-ordered storage. Stored as the protobuf Ivf record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/arrow/array.h"
#include "torvo/core/error.h"
#include "torvo/index/vector/vector_index.pb.h"

namespace torvo::index {

struct IvfModel {
  std::shared_ptr<const arrow::FixedSizeListArray> centroids;
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> lengths;
  std::optional<double> loss;

  size_t num_partitions() const { return lengths.size(); }

  // A fresh model over given centroids (shared, not copied): no partitions, no loss.
  static IvfModel from_centroids(const std::shared_ptr<const arrow::FixedSizeListArray>& centroids) {
    IvfModel model;
    model.centroids = centroids;
    return model;
  }
  // Appends a partition of `rows` rows after the last one. A stored length is 32-bit: a larger
  // partition is refused rather than recorded with a wrapped length.
  Result<void> add_partition(uint64_t rows);
  static Result<IvfModel> from_pb(const pb::Ivf& record);
  Result<pb::Ivf> to_pb() const;
};

}  // namespace torvo::index
