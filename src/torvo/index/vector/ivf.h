// IVF helpers: ranking partitions for a query, residual vectors, the usable-row test of
// training samples, and the HNSW index over centroids used when there are many of them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/arrow/array.h"
#include "torvo/core/error.h"
#include "torvo/index/vector/hnsw.h"
#include "torvo/index/vector/storage.h"
#include "torvo/linalg/kmeans.h"

namespace torvo::index {

// The sub-index kept inside each IVF partition.
enum class SubIndexType : uint8_t { kFlat, kHnsw };
// "FLAT" or "HNSW"; anything else: "unknown sub index type <name>".
Result<SubIndexType> sub_index_type_from(std::string_view name);

// The `limit` nearest partitions of a query, nearest first, with their distances.
Result<std::pair<std::vector<uint32_t>, std::vector<float>>> find_partitions(
    const arrow::FixedSizeListArray& centroids, const arrow::Array& query, size_t limit,
    DistanceType distance_type);

// Every vector minus the centroid of its partition, one partition id per vector; without ids
// each vector is taken against its nearest centroid under `distance_type` (one of the two must be
// given). Float32 centroids accept Int8 vectors.
Result<std::shared_ptr<const arrow::FixedSizeListArray>> compute_residual(
    const arrow::FixedSizeListArray& centroids, const arrow::FixedSizeListArray& vectors,
    std::optional<DistanceType> distance_type, const arrow::UInt32Array* partitions);

// Not null, no null element, of float elements all finite or of 8-bit integer elements.
bool is_usable_vector_row(const arrow::FixedSizeListArray& vectors, int64_t row);
// Positions of the usable rows, in order.
std::vector<uint32_t> usable_vector_rows(const arrow::FixedSizeListArray& vectors);

// Nearest-centroid lookup through an HNSW graph over the centroids. It is built from the
// centroids grouped as the model holds them (one fixed-size list) and searched with a vector's
// floats, the forms its callers (k-means, partition assignment) already hold: no call regroups
// a flat array by a dimension or wraps a query for the lookup. A graph over no centroids has no
// node to answer from, so its search is an error rather than a centroid 0 that is not there.
class SimpleIndex {
 public:
  // None unless the centroids are Float16/Float32 and TORVO_USE_HNSW_SPEEDUP_INDEXING is
  // "enabled", or is not "disabled" and the centroids hold at least 1,000,000 values.
  static Result<std::optional<SimpleIndex>> build(
      const std::shared_ptr<const arrow::FixedSizeListArray>& centroids, DistanceType type);
  // Always builds (for callers that decided already).
  static Result<SimpleIndex> build_always(
      const std::shared_ptr<const arrow::FixedSizeListArray>& centroids, DistanceType type);
  Result<std::pair<uint32_t, float>> search(std::span<const float> vector) const;

 private:
  std::shared_ptr<const FlatFloatStorage> store_;
  std::shared_ptr<const HNSW> index_;
};

// What k-means training asks, once per iteration, for a graph over its current centroids:
// a SimpleIndex under the rule of SimpleIndex::build (Float16/Float32 only), or, with `always`,
// one for every Float16/Float32 centroid set. Float64 centroids are always scanned.
std::shared_ptr<const linalg::CentroidGraphBuilder> hnsw_centroid_graphs(bool always = false);

}  // namespace torvo::index
