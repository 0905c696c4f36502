// K-means training: Lloyd iterations with a cluster-size penalty, best of several runs, and
// hierarchical splitting for large k. Float16/Float32/Float64 vectors train under L2 or Dot
// (cosine data is trained as L2 over normalised vectors); UInt8 bit vectors under Hamming with a
// per-bit majority update.
//
//   KMeansParams params;                       // max_iters 50, tolerance 1e-4, redos 1, L2
//   TRY_ASSIGN(KMeans model, KMeans::new_with_params(*vectors, 256, params));
//   model.centroids   // primitive array, centroid after centroid
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/arrow/array.h"
#include "torvo/linalg/distance_type.h"
#include "torvo/linalg/kernels.h"

namespace torvo::linalg {

// Answers "which centroid is nearest to this vector" faster than a scan (a graph over the
// centroids); given one, the assignment asks it instead of scanning.
template <class T>
class CentroidSearch {
 public:
  virtual ~CentroidSearch() = default;
  virtual arrow::Result<std::pair<uint32_t, float>> nearest(std::span<const T> query) const = 0;
};

// Builds, for one iteration's centroids, a search faster than scanning them (a graph over the
// centroids), or none when a scan will do. The trainer asks it once per iteration.
class CentroidGraphBuilder {
 public:
  virtual ~CentroidGraphBuilder() = default;
  virtual arrow::Result<std::unique_ptr<CentroidSearch<f16>>> build(std::span<const f16> centroids,
                                                                    size_t dim,
                                                                    DistanceType type) const = 0;
  virtual arrow::Result<std::unique_ptr<CentroidSearch<float>>> build(
      std::span<const float> centroids, size_t dim, DistanceType type) const = 0;
  virtual arrow::Result<std::unique_ptr<CentroidSearch<double>>> build(
      std::span<const double> centroids, size_t dim, DistanceType type) const = 0;
};

struct KMeansParams {
  uint32_t max_iters = 50;
  // A caller's iteration count in the field's range: more than 2^32 - 1 iterations are never
  // run (the training stops once the loss settles), so a larger count is taken as the largest,
  // never cut to its low 32 bits (2^32 would train no iteration at all).
  static uint32_t iterations(uint64_t requested) {
    return static_cast<uint32_t>(std::min<uint64_t>(requested, UINT32_MAX));
  }
  double tolerance = 1e-4;
  size_t redos = 1;
  // Initial centroids of every run; absent: k distinct rows drawn at random.
  std::shared_ptr<const arrow::FixedSizeListArray> init;
  // Branching factor of hierarchical training; below 2 turns it off.
  size_t hierarchical_k = 16;
  std::function<void(uint32_t iteration, uint32_t max_iters)> on_progress;
  // Upper bound of the weight that penalises large clusters.
  float size_penalty = 0.0f;
  DistanceType distance_type = DistanceType::kL2;
  // Float forms only; none: every assignment scans all centroids. The training run decides when
  // a graph over the centroids pays; the graph itself is built by the index code, which this
  // library does not depend on, so the caller hands in the builder.
  std::shared_ptr<const CentroidGraphBuilder> centroid_graph;
};

struct KMeans {
  arrow::ArrayRef centroids;  // c * dimension values of the vectors' element type
  size_t dimension = 0;
  double loss = 0.0;
  DistanceType distance_type = DistanceType::kL2;

  // The single entry: checks the input and trains flat or hierarchically (k > 256).
  static arrow::Result<KMeans> new_with_params(const arrow::FixedSizeListArray& data, size_t k,
                                               const KMeansParams& params);
  // Up to `redos` runs over the first min(n, 512k) rows, keeping the lowest loss.
  static arrow::Result<KMeans> train_runs(const arrow::FixedSizeListArray& data, size_t k,
                                          const KMeansParams& params);
};

struct Assignment {
  std::vector<std::optional<uint32_t>> membership;
  std::vector<std::optional<float>> distances;
};

// Nearest centroid of every vector, minimising distance + weight * previous size when sizes are
// given (then only the first min(k, sizes) centroids compete). Every form reports the plain
// distance (the loss sums distances; the penalty only chooses); the float forms accept L2 and
// Dot, the UInt8 form Hamming.
template <class T>
arrow::Result<Assignment> compute_membership(std::span<const T> centroids,
                                             std::span<const T> vectors, size_t dim,
                                             DistanceType type, float size_weight,
                                             const std::vector<uint64_t>* sizes,
                                             const CentroidSearch<T>* graph = nullptr);

struct PartitionStats {
  std::vector<std::optional<uint32_t>> membership;
  std::vector<float> max_distances;    // per centroid, starts at 0
  std::vector<double> distance_sums;   // per centroid
};
// Recounts `sizes` from the membership and returns the next iteration's size weight: (largest
// distance - mean distance) of the largest cluster, over the `n` training vectors; NaN when no
// vector was placed.
float count_cluster_sizes(const PartitionStats& stats, std::vector<uint64_t>& sizes, size_t n);
template <class T>
arrow::Result<PartitionStats> compute_partitions_with_stats(
    std::span<const T> centroids, std::span<const T> vectors, size_t dim, DistanceType type,
    float size_weight, const std::vector<uint64_t>* sizes,
    const CentroidSearch<T>* graph = nullptr);

// What the members of a cluster are summed in. Float16 members are summed in double precision
// and the mean is rounded to half once: sums kept in half precision stop growing at 2,048, and a
// count of 65,520 or more rounds to an infinite half whose reciprocal is 0, a zero centroid.
// Float32 and Float64 members are summed in their own type.
template <class T>
struct CentroidSum {
  using type = T;
};
template <>
struct CentroidSum<f16> {
  using type = double;
};
template <class T>
using centroid_sum_t = typename CentroidSum<T>::type;

// A mean of the sum type as a centroid value of the element type.
template <class T>
T centroid_value(centroid_sum_t<T> mean) {
  if constexpr (std::is_same_v<T, f16>) {
    return f16::from_double(mean);
  } else {
    return mean;
  }
}

// Centroid update, float forms. Sums are built per range of clusters so that every cluster is
// summed by one task in row order: the result does not depend on the thread count. The division
// leaves each cluster's mean in the sum type; `centroid_value` turns it into a centroid.
template <class T>
arrow::Result<void> accumulate_centroid_sums(std::span<centroid_sum_t<T>> sums,
                                             size_t clusters_per_range, size_t k,
                                             std::span<const T> data, size_t dim,
                                             std::span<const std::optional<uint32_t>> membership);
template <class T>
arrow::Result<void> divide_centroid_sums(std::span<centroid_sum_t<T>> sums, size_t dim,
                                         std::span<const uint64_t> sizes);
// Per-bit majority (a tie gives 0); a cluster without members gives `dim` absent bytes.
arrow::Result<std::vector<std::optional<uint8_t>>> kmodes_centroids(
    size_t k, const std::unordered_map<uint32_t, std::vector<size_t>>& members,
    std::span<const uint8_t> data, size_t dim);

}  // namespace torvo::linalg
