// The summation scheme shared by the portable and the vector kernels: the n mod L tail is summed
// first in index order, then L lane accumulators over the whole blocks, added left to right.
#pragma once

#include <cstddef>

namespace torvo::linalg::detail {

template <size_t L, class Acc>
inline Acc add_lanes(const Acc* acc) {
  Acc s = acc[0];
  for (size_t j = 1; j < L; ++j) s += acc[j];
  return s;
}

template <size_t L, class Acc, class Term>
inline Acc tail_sum(size_t n, Term term) {
  Acc tail = 0;
  for (size_t i = n / L * L; i < n; ++i) tail += term(i);
  return tail;
}

template <size_t L, class Acc, class Term>
inline Acc lane_sum(size_t n, Term term) {
  const size_t blocks = n / L;
  const Acc tail = tail_sum<L, Acc>(n, term);
  Acc acc[L] = {};
  for (size_t b = 0; b < blocks; ++b) {
    for (size_t j = 0; j < L; ++j) acc[j] += term(b * L + j);
  }
  return tail + add_lanes<L>(acc);
}

// Horizontal sum of eight lanes in the fixed pairing both cosine paths use.
inline float hsum8(const float* a) {
  return ((a[0] + a[4]) + (a[2] + a[6])) + ((a[1] + a[5]) + (a[3] + a[7]));
}

}  // namespace torvo::linalg::detail
