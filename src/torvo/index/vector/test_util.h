// Small vector fixtures shared by this package's tests.
#pragma once

#include <memory>
#include <random>
#include <vector>

#include "platform/arrow/array.h"

namespace torvo::index::testing {

inline std::vector<float> random_floats(size_t n, uint32_t seed, float lo = -1.0f,
                                        float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

inline std::shared_ptr<const arrow::FixedSizeListArray> fsl32(const std::vector<float>& values,
                                                              int32_t dim) {
  auto child = arrow::Float32Array::from_values(values);
  return arrow::FixedSizeListArray::make(arrow::Field("item", child->type(), true), dim, child)
      .value();
}

}  // namespace torvo::index::testing
