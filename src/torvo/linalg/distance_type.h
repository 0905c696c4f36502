// DistanceType: the metric a vector index compares under. Smaller is always nearer.
//
//   auto t = DistanceType::parse("Euclidean");   // kL2 ("euclidean" is read, never written)
//   to_string(*t) == "l2";  debug_name(*t) == "L2"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/arrow/error.h"

namespace torvo::linalg {

// The values index the kernel tables and are stored, so they never change.
enum class DistanceType : uint8_t {
  kL2 = 0,
  kCosine = 1,
  kDot = 2,
  kHamming = 3,
};

// "l2", "cosine", "dot", "hamming": the form written into metadata and messages.
std::string_view to_string(DistanceType type);
// "L2", "Cosine", "Dot", "Hamming".
std::string_view debug_name(DistanceType type);
// Case-insensitive; no trimming. Unknown names: invalid-argument "Metric type '<input>' is not
// supported".
arrow::Result<DistanceType> parse_distance_type(std::string_view name);

}  // namespace torvo::linalg
