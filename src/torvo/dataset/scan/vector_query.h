// The nearest-neighbour search a scan request may carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/arrow/array.h"
#include "torvo/linalg/distance_type.h"

namespace torvo::scan {

struct Query {
  std::string column;
  // The query vector; for a multivector query every query vector's values, one after another.
  // Copies share it.
  arrow::ArrayRef key;
  size_t k = 1;
  std::optional<float> lower_bound;
  std::optional<float> upper_bound;
  size_t minimum_nprobes = 1;
  std::optional<size_t> maximum_nprobes;
  std::optional<size_t> ef;
  std::optional<uint32_t> refine_factor;
  std::optional<linalg::DistanceType> metric_type;
  bool use_index = true;
  float dist_q_c = 0.0f;
};

}  // namespace torvo::scan
