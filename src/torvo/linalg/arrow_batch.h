// Distances from one query array to every vector of a FixedSizeList array, as a Float32 array
// that shares the vector set's validity (a null vector gives a null distance).
//
//   auto f = arrow_batch_func(DistanceType::kL2);
//   TRY_ASSIGN(auto dists, f(query, *vectors));
#pragma once

#include <memory>
#include <vector>

#include "platform/arrow/array.h"
#include "torvo/linalg/distance_type.h"

namespace torvo::linalg {

using Float32ArrayRef = std::shared_ptr<const arrow::Float32Array>;
using ArrowBatchFn = arrow::Result<Float32ArrayRef> (*)(const arrow::Array& query,
                                                        const arrow::FixedSizeListArray& vectors);

arrow::Result<Float32ArrayRef> l2_distance_arrow_batch(const arrow::Array& query,
                                                       const arrow::FixedSizeListArray& vectors);
arrow::Result<Float32ArrayRef> dot_distance_arrow_batch(const arrow::Array& query,
                                                        const arrow::FixedSizeListArray& vectors);
arrow::Result<Float32ArrayRef> cosine_distance_arrow_batch(
    const arrow::Array& query, const arrow::FixedSizeListArray& vectors);
arrow::Result<Float32ArrayRef> hamming_distance_arrow_batch(
    const arrow::Array& query, const arrow::FixedSizeListArray& vectors);

ArrowBatchFn arrow_batch_func(DistanceType type);

// Squared L2 norm of every whole vector (no square root); nulls are not consulted.
arrow::Result<std::vector<float>> norm_squared_fsl(const arrow::FixedSizeListArray& vectors);

}  // namespace torvo::linalg
