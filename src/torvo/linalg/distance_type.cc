/*
 * Turns metric values into two fixed spellings and turns a typed name back into a metric. Since
 * parsing folds case, both spellings lead back to the value they came from, while the fallbacks
 * "unknown" and "Unknown" are rejected.
 */
#include "torvo/linalg/distance_type.h"

#include <string>

namespace torvo::linalg {

std::string_view to_string(DistanceType type) {
  switch (type) {
    case DistanceType::kL2: return "l2";
    case DistanceType::kCosine: return "cosine";
    case DistanceType::kDot: return "dot";
    case DistanceType::kHamming: return "hamming";
  }
  // Reached only by a value outside the four enumerators, for example one cast from a stray byte.
  return "unknown";
}

std::string_view debug_name(DistanceType type) {
  switch (type) {
    case DistanceType::kL2: return "L2";
    case DistanceType::kCosine: return "Cosine";
    case DistanceType::kDot: return "Dot";
    case DistanceType::kHamming: return "Hamming";
  }
  return "Unknown";
}

arrow::Result<DistanceType> parse_distance_type(std::string_view name) {
  // Every accepted name is ASCII and no non-ASCII letter lower-cases into one, so ASCII folding
  // gives the same answers as full Unicode lower-casing.
  std::string lower;
  lower.reserve(name.size());
  bool ascii = true;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) ascii = false;
    // Bytes outside A to Z are copied unchanged: 'C' (67) becomes 67 - 65 + 97 = 99, 'c', while
    // '2' stays.
    lower.push_back(u >= 'A' && u <= 'Z' ? static_cast<char>(u - 'A' + 'a') : c);
  }
  if (ascii) {
    if (lower == "l2" || lower == "euclidean") return DistanceType::kL2;
    if (lower == "cosine") return DistanceType::kCosine;
    if (lower == "dot") return DistanceType::kDot;
    if (lower == "hamming") return DistanceType::kHamming;
  }
  // Quotes the name as given, before folding.
  return std::unexpected(arrow::ArrowError::invalid_argument("Metric type '" + std::string(name) +
                                                             "' is not supported"));
}

}  // namespace torvo::linalg
