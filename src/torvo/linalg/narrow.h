// Double-precision vector values narrowed to the single-precision floats the indexes store.
//
//   float f = torvo::linalg::narrow_to_float(4e38);  // FLT_MAX, not an infinity
#pragma once

#include <cfloat>
#include <cmath>

namespace torvo::linalg {

// A finite value past the float range becomes the largest float of its sign: such a row keeps
// finite distances and stays in every search, where an infinity would drop it (and the plain
// conversion is undefined). Infinities and NaN stay what they are.
inline float narrow_to_float(double v) {
  if (std::isnan(v)) return static_cast<float>(v);
  if (v > static_cast<double>(FLT_MAX)) return std::isinf(v) ? INFINITY : FLT_MAX;
  if (v < -static_cast<double>(FLT_MAX)) return std::isinf(v) ? -INFINITY : -FLT_MAX;
  return static_cast<float>(v);
}

}  // namespace torvo::linalg
