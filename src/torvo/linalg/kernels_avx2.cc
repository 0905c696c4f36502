// The kernels with 256-bit vectors, compiled with -mavx2 -mfma -mf16c -mpopcnt and only called
// after the processor has been checked. Each keeps the portable kernel's order of additions: the
// tail first, then the same lanes, so results are bit-identical.
#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "torvo/linalg/kernel_lanes.h"
#include "torvo/linalg/kernels.h"

namespace torvo::linalg::detail {
namespace {

// Reads 16 bytes, eight halves, with no alignment requirement and widens them. Every half value is
// exact in single precision, so rounding starts with the arithmetic.
inline __m256 load_f16x8(const f16* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
inline float widen1(f16 h) { return _cvtsh_ss(h.bits()); }

// L must be eight times the number of registers behind acc: 16 reads two, 32 reads four. Register
// r lands in lanes 8r to 8r+7, so add_lanes gets the lanes in element order.
template <size_t L>
inline float reduce(const __m256* acc) {
  alignas(32) float lanes[L];
  for (size_t r = 0; r < L / 8; ++r) _mm256_store_ps(lanes + 8 * r, acc[r]);
  return add_lanes<L>(lanes);
}
template <size_t L>
inline double reduce(const __m256d* acc) {
  // The alignment is required: _mm256_store_pd faults on an address that is not a multiple of 32.
  alignas(32) double lanes[L];
  for (size_t r = 0; r < L / 4; ++r) _mm256_store_pd(lanes + 4 * r, acc[r]);
  return add_lanes<L>(lanes);
}

float l2_f32(const float* x, const float* y, size_t n) {
  // Covers the elements past the last whole block of sixteen. For n = 35 the loop below handles 0
  // to 31 and the tail 32 to 34.
  const float tail = tail_sum<16, float>(n, [&](size_t i) {
    float d = x[i] - y[i];
    return d * d;
  });
  __m256 acc[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
  for (size_t b = 0; b < n / 16; ++b) {
    for (int r = 0; r < 2; ++r) {
      __m256 d = _mm256_sub_ps(_mm256_loadu_ps(x + 16 * b + 8 * r), _mm256_loadu_ps(y + 16 * b + 8 * r));
      // Multiply and add stay separate steps. An fmadd here would round once instead of twice and
      // could change the last bit, which the test compares exactly.
      acc[r] = _mm256_add_ps(acc[r], _mm256_mul_ps(d, d));
    }
  }
  return tail + reduce<16>(acc);
}

// Eight rows per register, one lane each: every lane adds its terms in l2_f32's order (the
// tail first, then sixteen accumulators over the whole blocks of sixteen, added left to right).
void l2_f32_block8(const float* x, const float* block, size_t n, float* out) {
  // block is dimension-major: block[8 * e + i] is coordinate e of row i, so it must hold 8 * n
  // floats. out receives eight distances, one per row.
  const size_t whole = n / 16;
  __m256 tail = _mm256_setzero_ps();
  for (size_t e = whole * 16; e < n; ++e) {
    const __m256 d = _mm256_sub_ps(_mm256_set1_ps(x[e]), _mm256_loadu_ps(block + 8 * e));
    tail = _mm256_add_ps(tail, _mm256_mul_ps(d, d));
  }
  // One register per position within a block of sixteen, standing in for the sixteen lanes l2_f32
  // keeps for a single row. Element 35, for instance, goes to acc[3] for all eight rows.
  __m256 acc[16];
  for (auto& a : acc) a = _mm256_setzero_ps();
  for (size_t b = 0; b < whole; ++b) {
    for (size_t j = 0; j < 16; ++j) {
      const size_t e = 16 * b + j;
      const __m256 d = _mm256_sub_ps(_mm256_set1_ps(x[e]), _mm256_loadu_ps(block + 8 * e));
      acc[j] = _mm256_add_ps(acc[j], _mm256_mul_ps(d, d));
    }
  }
  __m256 sum = acc[0];
  // Keep this a left-to-right chain. Adding the registers in pairs would be shorter in depth but
  // would round differently from the one-row kernel.
  for (size_t j = 1; j < 16; ++j) sum = _mm256_add_ps(sum, acc[j]);
  _mm256_storeu_ps(out, _mm256_add_ps(tail, sum));
}

float dot_f32(const float* x, const float* y, size_t n) {
  const float tail = tail_sum<16, float>(n, [&](size_t i) { return x[i] * y[i]; });
  __m256 acc[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
  for (size_t b = 0; b < n / 16; ++b) {
    for (int r = 0; r < 2; ++r) {
      acc[r] = _mm256_add_ps(acc[r], _mm256_mul_ps(_mm256_loadu_ps(x + 16 * b + 8 * r),
                                                   _mm256_loadu_ps(y + 16 * b + 8 * r)));
    }
  }
  return tail + reduce<16>(acc);
}

float sumsq_f32(const float* x, size_t n) {
  // The result is the plain sum of squares; taking the root is left to the caller, as cosine_f32
  // does.
  const float tail = tail_sum<16, float>(n, [&](size_t i) { return x[i] * x[i]; });
  __m256 acc[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
  for (size_t b = 0; b < n / 16; ++b) {
    for (int r = 0; r < 2; ++r) {
      __m256 v = _mm256_loadu_ps(x + 16 * b + 8 * r);
      acc[r] = _mm256_add_ps(acc[r], _mm256_mul_ps(v, v));
    }
  }
  return tail + reduce<16>(acc);
}

double l2_f64(const double* x, const double* y, size_t n) {
  // Doubles fit four to a register, so two registers give eight lanes and the tail starts at the
  // last multiple of eight.
  const double tail = tail_sum<8, double>(n, [&](size_t i) {
    double d = x[i] - y[i];
    return d * d;
  });
  __m256d acc[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
  for (size_t b = 0; b < n / 8; ++b) {
    for (int r = 0; r < 2; ++r) {
      __m256d d = _mm256_sub_pd(_mm256_loadu_pd(x + 8 * b + 4 * r), _mm256_loadu_pd(y + 8 * b + 4 * r));
      acc[r] = _mm256_add_pd(acc[r], _mm256_mul_pd(d, d));
    }
  }
  return tail + reduce<8>(acc);
}

double dot_f64(const double* x, const double* y, size_t n) {
  const double tail = tail_sum<8, double>(n, [&](size_t i) { return x[i] * y[i]; });
  __m256d acc[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
  for (size_t b = 0; b < n / 8; ++b) {
    for (int r = 0; r < 2; ++r) {
      acc[r] = _mm256_add_pd(acc[r], _mm256_mul_pd(_mm256_loadu_pd(x + 8 * b + 4 * r),
                                                   _mm256_loadu_pd(y + 8 * b + 4 * r)));
    }
  }
  return tail + reduce<8>(acc);
}

double sumsq_f64(const double* x, size_t n) {
  const double tail = tail_sum<8, double>(n, [&](size_t i) { return x[i] * x[i]; });
  __m256d acc[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
  for (size_t b = 0; b < n / 8; ++b) {
    for (int r = 0; r < 2; ++r) {
      __m256d v = _mm256_loadu_pd(x + 8 * b + 4 * r);
      acc[r] = _mm256_add_pd(acc[r], _mm256_mul_pd(v, v));
    }
  }
  return tail + reduce<8>(acc);
}

float l2_f16(const f16* x, const f16* y, size_t n) {
  const float tail = tail_sum<16, float>(n, [&](size_t i) {
    // Both values are widened before subtracting, so 60000 - (-60000) = 120000 is held in single
    // precision although it exceeds the largest half, 65504.
    float d = widen1(x[i]) - widen1(y[i]);
    return d * d;
  });
  __m256 acc[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
  for (size_t b = 0; b < n / 16; ++b) {
    for (int r = 0; r < 2; ++r) {
      __m256 d = _mm256_sub_ps(load_f16x8(x + 16 * b + 8 * r), load_f16x8(y + 16 * b + 8 * r));
      acc[r] = _mm256_add_ps(acc[r], _mm256_mul_ps(d, d));
    }
  }
  return tail + reduce<16>(acc);
}

float dot_f16(const f16* x, const f16* y, size_t n) {
  // Blocks are 32 wide here, not 16 as in l2_f16. The width decides which terms share a lane, so
  // changing it changes the rounding: n = 40 gives one block and a tail of eight.
  const float tail = tail_sum<32, float>(n, [&](size_t i) { return widen1(x[i]) * widen1(y[i]); });
  __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                   _mm256_setzero_ps()};
  for (size_t b = 0; b < n / 32; ++b) {
    for (int r = 0; r < 4; ++r) {
      acc[r] = _mm256_add_ps(acc[r], _mm256_mul_ps(load_f16x8(x + 32 * b + 8 * r),
                                                   load_f16x8(y + 32 * b + 8 * r)));
    }
  }
  return tail + reduce<32>(acc);
}

float sumsq_f16(const f16* x, size_t n) {
  const float tail = tail_sum<32, float>(n, [&](size_t i) { return widen1(x[i]) * widen1(x[i]); });
  __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                   _mm256_setzero_ps()};
  for (size_t b = 0; b < n / 32; ++b) {
    for (int r = 0; r < 4; ++r) {
      __m256 v = load_f16x8(x + 32 * b + 8 * r);
      acc[r] = _mm256_add_ps(acc[r], _mm256_mul_ps(v, v));
    }
  }
  return tail + reduce<32>(acc);
}

inline float hsum(__m256 v) {
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, v);
  return hsum8(lanes);
}

// Gathers the dot product and y's squared norm in one pass; x_norm is the norm of x itself, not
// its square, computed by the caller. Unlike the kernels above, the whole blocks use fused
// multiply-add.
float cosine_f32(const float* x, float x_norm, const float* y, size_t n) {
  __m256 dlo = _mm256_setzero_ps(), dhi = dlo, ylo = dlo, yhi = dlo, d8 = dlo, y8 = dlo;
  const size_t b16 = n / 16;
  for (size_t b = 0; b < b16; ++b) {
    const __m256 xl = _mm256_loadu_ps(x + 16 * b), xh = _mm256_loadu_ps(x + 16 * b + 8);
    const __m256 yl = _mm256_loadu_ps(y + 16 * b), yh = _mm256_loadu_ps(y + 16 * b + 8);
    dlo = _mm256_fmadd_ps(xl, yl, dlo);
    dhi = _mm256_fmadd_ps(xh, yh, dhi);
    ylo = _mm256_fmadd_ps(yl, yl, ylo);
    yhi = _mm256_fmadd_ps(yh, yh, yhi);
  }
  // Takes one further group of eight if it fits. For n = 30 the loop covers 0 to 15, this step 16
  // to 23, and the last six values go to the tail.
  if (n % 16 >= 8) {
    const __m256 xv = _mm256_loadu_ps(x + 16 * b16), yv = _mm256_loadu_ps(y + 16 * b16);
    d8 = _mm256_fmadd_ps(xv, yv, d8);
    y8 = _mm256_fmadd_ps(yv, yv, y8);
  }
  const size_t c = n / 8 * 8;
  const float tail_dot = dot_f32(x + c, y + c, n - c);
  // The root is squared again two lines down. That round trip can change the last bit, so dropping
  // it as redundant would alter results.
  const float tail_norm = std::sqrt(sumsq_f32(y + c, n - c));
  const float s = tail_dot + (hsum(_mm256_add_ps(dlo, dhi)) + hsum(d8));
  const float yy = tail_norm * tail_norm + (hsum(_mm256_add_ps(ylo, yhi)) + hsum(y8));
  // If x or y is all zeros, or n is 0, this comes to 0 / 0 and the distance is NaN.
  return 1.0f - (s / x_norm) / std::sqrt(yy);
}

uint32_t hamming(const uint8_t* x, const uint8_t* y, size_t n) {
  // n counts bytes. Whole words of eight go first, then single bytes: n = 13 takes one word and
  // five bytes. memcpy allows unaligned input, and byte order cannot affect a bit count.
  uint64_t count = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, x + i, 8);
    std::memcpy(&b, y + i, 8);
    count += static_cast<uint64_t>(_mm_popcnt_u64(a ^ b));
  }
  for (; i < n; ++i) count += static_cast<uint64_t>(_mm_popcnt_u32(static_cast<uint32_t>(x[i] ^ y[i])));
  // The count fits 32 bits while 8 * n stays below 2^32.
  return static_cast<uint32_t>(count);
}

}  // namespace

void fill_avx2_kernels(KernelTable& t) {
  // The initialiser is positional and must follow the field order of KernelTable. Kernels with
  // equal signatures, such as l2_f32 and dot_f32, would swap without a compile error.
  t = KernelTable{l2_f16,    l2_f32,    l2_f64,     dot_f16, dot_f32,
                  dot_f64,   sumsq_f16, sumsq_f32,  sumsq_f64,
                  cosine_f32, hamming,  l2_f32_block8};
}

}  // namespace torvo::linalg::detail
