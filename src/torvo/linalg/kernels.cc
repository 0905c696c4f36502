/*
 * Computes distances in two layers: a table of raw-pointer kernels, portable or vector, picked
 * once per process, and span functions on top that clip lengths and narrow results to float. Row
 * iteration and the eight-row block layout go through the same table, so they follow whichever
 * kernels were picked. The transposed search, the byte shuffle and the fixed 8- and 16-value
 * cosines use plain loops instead. Floating-point addition is not associative, so lane counts and
 * the order of additions are part of each kernel's result, not tuning details.
 */
#include "torvo/linalg/kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "torvo/linalg/kernel_lanes.h"

namespace torvo::linalg {
namespace detail {
namespace {

float widen(f16 h) { return h.to_float(); }

float l2_f16(const f16* x, const f16* y, size_t n) {
  // With n = 35 the tail is items 32 to 34, followed by two blocks of 16. Another lane count would
  // group the additions differently and could change the last bits.
  return lane_sum<16, float>(n, [&](size_t i) {
    float d = widen(x[i]) - widen(y[i]);
    return d * d;
  });
}
float l2_f32(const float* x, const float* y, size_t n) {
  return lane_sum<16, float>(n, [&](size_t i) {
    float d = x[i] - y[i];
    return d * d;
  });
}
double l2_f64(const double* x, const double* y, size_t n) {
  return lane_sum<8, double>(n, [&](size_t i) {
    double d = x[i] - y[i];
    return d * d;
  });
}
float dot_f16(const f16* x, const f16* y, size_t n) {
  // Dot products and square sums of half floats use 32 lanes, unlike the 16 of the L2 kernel
  // above.
  return lane_sum<32, float>(n, [&](size_t i) { return widen(x[i]) * widen(y[i]); });
}
float dot_f32(const float* x, const float* y, size_t n) {
  return lane_sum<16, float>(n, [&](size_t i) { return x[i] * y[i]; });
}
double dot_f64(const double* x, const double* y, size_t n) {
  return lane_sum<8, double>(n, [&](size_t i) { return x[i] * y[i]; });
}
float sumsq_f16(const f16* x, size_t n) {
  return lane_sum<32, float>(n, [&](size_t i) { return widen(x[i]) * widen(x[i]); });
}
float sumsq_f32(const float* x, size_t n) {
  return lane_sum<16, float>(n, [&](size_t i) { return x[i] * x[i]; });
}
double sumsq_f64(const double* x, size_t n) {
  return lane_sum<8, double>(n, [&](size_t i) { return x[i] * x[i]; });
}

// Eight fused lanes, the same arithmetic as one 256-bit FMA register.
struct Lanes8 {
  float v[8] = {};
  void fma(const float* a, const float* b) {
    // std::fma rounds once per step; a separate multiply and add would round twice and could give
    // other bits.
    for (int j = 0; j < 8; ++j) v[j] = std::fma(a[j], b[j], v[j]);
  }
};

// Splits the input three ways: whole blocks of 16, then one block of 8 if it fits, then fewer than
// 8 leftovers. For n = 29 that is items 0 to 15, 16 to 23 and 24 to 28. The dot product and y's
// squared norm are gathered in the same pass, while x's norm comes from the caller.
float cosine_f32(const float* x, float x_norm, const float* y, size_t n) {
  Lanes8 dlo, dhi, ylo, yhi, d8, y8;
  const size_t b16 = n / 16;
  for (size_t b = 0; b < b16; ++b) {
    const float* xb = x + 16 * b;
    const float* yb = y + 16 * b;
    dlo.fma(xb, yb);
    dhi.fma(xb + 8, yb + 8);
    ylo.fma(yb, yb);
    yhi.fma(yb + 8, yb + 8);
  }
  if (n % 16 >= 8) {
    d8.fma(x + 16 * b16, y + 16 * b16);
    y8.fma(y + 16 * b16, y + 16 * b16);
  }
  const size_t c = n / 8 * 8;
  // At most 7 values remain, fewer than a lane block, so both calls add them one by one in index
  // order.
  const float tail_dot = dot_f32(x + c, y + c, n - c);
  // The root is squared again below. That round trip can alter the last bit, so using the plain
  // sum instead could change results.
  const float tail_norm = std::sqrt(sumsq_f32(y + c, n - c));
  float dsum[8], ysum[8];
  for (int j = 0; j < 8; ++j) {
    dsum[j] = dlo.v[j] + dhi.v[j];
    ysum[j] = ylo.v[j] + yhi.v[j];
  }
  const float s = tail_dot + (hsum8(dsum) + hsum8(d8.v));
  const float yy = tail_norm * tail_norm + (hsum8(ysum) + hsum8(y8.v));
  // Divides by x_norm first and by the root second; dividing by their product may round
  // differently. A zero y gives 0 / 0, hence NaN.
  return 1.0f - (s / x_norm) / std::sqrt(yy);
}

uint32_t hamming(const uint8_t* x, const uint8_t* y, size_t n) {
  uint32_t count = 0;
  // The XOR is promoted to int, and std::popcount takes only unsigned types, hence the cast.
  for (size_t i = 0; i < n; ++i) count += std::popcount(static_cast<uint8_t>(x[i] ^ y[i]));
  return count;
}

// Runs the same 16-lane sum as l2_f32 for each row, reading the row with a stride of 8, which is
// why each output matches the single-row kernel.
void l2_f32_block8(const float* x, const float* block, size_t n, float* out) {
  for (size_t i = 0; i < 8; ++i) {
    out[i] = lane_sum<16, float>(n, [&](size_t e) {
      float d = x[e] - block[8 * e + i];
      return d * d;
    });
  }
}

// Filled by position, so the order must follow the members of KernelTable. l2_f32 and dot_f32
// share a signature, so swapping them would still compile.
const KernelTable kPortable = {l2_f16,    l2_f32,    l2_f64,     dot_f16, dot_f32,
                               dot_f64,   sumsq_f16, sumsq_f32,  sumsq_f64,
                               cosine_f32, hamming,  l2_f32_block8};

bool cpu_has_vector_kernels() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  // F16C is read from the CPU itself: not every compiler's __builtin_cpu_supports knows it.
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // __get_cpuid returns 0 when the leaf is unsupported, in which case ecx says nothing about F16C.
  const bool f16c = __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
  // The vector table is taken as a whole, so one missing feature keeps every kernel portable.
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && f16c &&
         __builtin_cpu_supports("popcnt");
#else
  return false;
#endif
}

}  // namespace

const KernelTable& portable_kernels() { return kPortable; }

const KernelTable* vector_kernels() {
  // A function-local static is initialised once, even with concurrent first calls, so detection
  // and filling do not repeat.
  static const KernelTable* table = []() -> const KernelTable* {
    if (!cpu_has_vector_kernels()) return nullptr;
    // Starts as a copy of the portable table, so an entry that the fill leaves alone still points
    // to a working kernel.
    static KernelTable t = kPortable;
    fill_avx2_kernels(t);
    return &t;
  }();
  return table;
}

const KernelTable& active_kernels() {
  static const KernelTable* table = vector_kernels() ? vector_kernels() : &kPortable;
  return *table;
}

}  // namespace detail

using detail::active_kernels;

bool using_vector_kernels() { return detail::vector_kernels() != nullptr; }

// Ten rows of dim 3 need two blocks, 2 * 3 * 8 = 48 floats. Value 2 of row 9 lands at 24 + 8 * 2 +
// 1 = 41. The six unused lanes of the second block stay zero. A dim of 0 gives no rows rather than
// a division by zero.
L2Rows::L2Rows(std::span<const float> rows, size_t dim)
    : dim_(dim), rows_(dim == 0 ? 0 : rows.size() / dim) {
  const size_t blocks = (rows_ + 7) / 8;
  blocks_.assign(blocks * dim_ * 8, 0.0f);
  for (size_t r = 0; r < rows_; ++r) {
    float* block = blocks_.data() + (r / 8) * dim_ * 8;
    for (size_t e = 0; e < dim_; ++e) block[8 * e + r % 8] = rows[r * dim_ + e];
  }
}

void L2Rows::distances(std::span<const float> x, std::span<float> out) const {
  const auto kernel = active_kernels().l2_f32_block8;
  float last[8];
  for (size_t b = 0; b * 8 < rows_; ++b) {
    const float* block = blocks_.data() + b * dim_ * 8;
    // The kernel writes eight floats every time. A partly filled last block therefore goes through
    // a local buffer, or it would write past an output of exactly size() slots. With ten rows,
    // only last[0] and last[1] are copied, to out[8] and out[9].
    if ((b + 1) * 8 <= rows_) {
      kernel(x.data(), block, dim_, out.data() + 8 * b);
    } else {
      kernel(x.data(), block, dim_, last);
      for (size_t i = 8 * b; i < rows_; ++i) out[i] = last[i - 8 * b];
    }
  }
}

template <class T>
static size_t common(std::span<const T> x, std::span<const T> y) {
  return std::min(x.size(), y.size());
}

float l2_distance(std::span<const f16> x, std::span<const f16> y) {
  return active_kernels().l2_f16(x.data(), y.data(), common(x, y));
}
float l2_distance(std::span<const float> x, std::span<const float> y) {
  return active_kernels().l2_f32(x.data(), y.data(), common(x, y));
}
float l2_distance(std::span<const double> x, std::span<const double> y) {
  return static_cast<float>(active_kernels().l2_f64(x.data(), y.data(), common(x, y)));
}
float dot_product(std::span<const f16> x, std::span<const f16> y) {
  return active_kernels().dot_f16(x.data(), y.data(), common(x, y));
}
float dot_product(std::span<const float> x, std::span<const float> y) {
  return active_kernels().dot_f32(x.data(), y.data(), common(x, y));
}
float dot_product(std::span<const double> x, std::span<const double> y) {
  return static_cast<float>(active_kernels().dot_f64(x.data(), y.data(), common(x, y)));
}
float dot_distance(std::span<const f16> x, std::span<const f16> y) {
  return 1.0f - dot_product(x, y);
}
float dot_distance(std::span<const float> x, std::span<const float> y) {
  return 1.0f - dot_product(x, y);
}
float dot_distance(std::span<const double> x, std::span<const double> y) {
  // The double-precision product is already narrowed to float here, so the subtraction does not
  // run in double.
  return 1.0f - dot_product(x, y);
}
float norm_l2(std::span<const f16> x) {
  return std::sqrt(active_kernels().sumsq_f16(x.data(), x.size()));
}
float norm_l2(std::span<const float> x) {
  return std::sqrt(active_kernels().sumsq_f32(x.data(), x.size()));
}
float norm_l2(std::span<const double> x) {
  return static_cast<float>(std::sqrt(active_kernels().sumsq_f64(x.data(), x.size())));
}

float cosine_distance_with_norm(std::span<const f16> x, float x_norm, std::span<const f16> y) {
  const float s = dot_product(x, y);
  const float yy = active_kernels().sumsq_f16(y.data(), y.size());
  return 1.0f - s / (x_norm * std::sqrt(yy));
}
float cosine_distance_with_norm(std::span<const float> x, float x_norm,
                                std::span<const float> y) {
  return active_kernels().cosine_f32(x.data(), x_norm, y.data(), common(x, y));
}
float cosine_distance_with_norm(std::span<const double> x, float x_norm,
                                std::span<const double> y) {
  const size_t n = common(x, y);
  // Both sums run in double but are narrowed separately before the root and the division, which
  // are single precision.
  const auto s = static_cast<float>(active_kernels().dot_f64(x.data(), y.data(), n));
  const auto yy = static_cast<float>(active_kernels().sumsq_f64(y.data(), n));
  return 1.0f - s / (x_norm * std::sqrt(yy));
}

// Reads exactly eight values from each pointer without a length check, so callers must guarantee
// them. The portable cosine_f32 adds its products for n = 8 to zeroed lanes, which rounds like
// these plain multiplies.
float cosine_distance_f32_8(const float* x, float x_norm, const float* y) {
  float xy[8], yy[8];
  for (int j = 0; j < 8; ++j) {
    xy[j] = x[j] * y[j];
    yy[j] = y[j] * y[j];
  }
  return 1.0f - (detail::hsum8(xy) / x_norm) / std::sqrt(detail::hsum8(yy));
}

float cosine_distance_f32_16(const float* x, float x_norm, const float* y) {
  float xy[8], yy[8];
  for (int j = 0; j < 8; ++j) {
    const float a = x[j] * y[j];
    const float b = x[j + 8] * y[j + 8];
    // Joins value j with value j + 8 before the horizontal sum, the same pairing as the low and
    // high registers in cosine_f32.
    xy[j] = a + b;
    const float c = y[j] * y[j];
    const float d = y[j + 8] * y[j + 8];
    yy[j] = c + d;
  }
  return 1.0f - (detail::hsum8(xy) / x_norm) / std::sqrt(detail::hsum8(yy));
}

// Sequences of unequal length (no caller passes them) are compared over the bytes both hold:
// a distance of what the two have in common, never a read past the shorter one's end.
float hamming_distance(std::span<const uint8_t> x, std::span<const uint8_t> y) {
  return static_cast<float>(active_kernels().hamming(x.data(), y.data(), common(x, y)));
}

template <class T>
arrow::Result<DistanceFn<T>> distance_func(DistanceType type) {
  switch (type) {
    case DistanceType::kL2:
      // The cast selects the overload whose span type matches T; the bare name would be ambiguous.
      return static_cast<DistanceFn<T>>(&l2_distance);
    case DistanceType::kCosine:
      return static_cast<DistanceFn<T>>(&cosine_distance<T>);
    case DistanceType::kDot:
      return static_cast<DistanceFn<T>>(&dot_distance);
    case DistanceType::kHamming:
      break;
  }
  return std::unexpected(arrow::ArrowError::not_yet_implemented("not yet implemented"));
}

// The template body is visible only in this source file, so another element type needs its own
// instantiation here.
template arrow::Result<DistanceFn<f16>> distance_func<f16>(DistanceType);
template arrow::Result<DistanceFn<float>> distance_func<float>(DistanceType);
template arrow::Result<DistanceFn<double>> distance_func<double>(DistanceType);

namespace {
arrow::ArrowError zero_chunk() { return arrow::ArrowError::invalid_argument("chunk size must be non-zero"); }
}  // namespace

template <class T>
arrow::Result<RowDistances<T>> RowDistances<T>::cosine(std::span<const T> query,
                                                       std::span<const T> matrix, size_t dim) {
  // remaining() divides by the row length, so zero must be refused before an object exists.
  if (dim == 0) return std::unexpected(zero_chunk());
  Kind kind = Kind::kCosine;
  if constexpr (std::is_same_v<T, float>) {
    // The fixed-size kernels take bare pointers, so a query shorter than the row stays on the
    // general path, which clips to the common length.
    if (dim == 8 && query.size() >= 8) kind = Kind::kCosine8;
    if (dim == 16 && query.size() >= 16) kind = Kind::kCosine16;
  }
  // norm_l2 has no byte overload. The compile-time branch keeps that call out of the uint8_t
  // instantiation below.
  if constexpr (std::is_same_v<T, uint8_t>) {
    return std::unexpected(arrow::ArrowError::invalid_argument("cosine of byte vectors"));
  } else {
    return RowDistances(kind, query, matrix, dim, norm_l2(query));
  }
}

template <class T>
arrow::Result<RowDistances<T>> RowDistances<T>::dot(std::span<const T> query,
                                                    std::span<const T> matrix, size_t dim) {
  if (dim == 0) return std::unexpected(zero_chunk());
  // The dot path never reads the norm, so zero merely fills the field.
  return RowDistances(Kind::kDot, query, matrix, dim, 0.0f);
}

template <class T>
arrow::Result<RowDistances<T>> RowDistances<T>::hamming(std::span<const T> query,
                                                        std::span<const T> matrix, size_t dim)
  requires std::is_same_v<T, uint8_t>
{
  if (dim == 0) return std::unexpected(zero_chunk());
  return RowDistances(Kind::kHamming, query, matrix, dim, 0.0f);
}

template <class T>
std::optional<float> RowDistances<T>::next() {
  // Counts whole rows only: ten values with dim 4 yield two rows, and the last two values are
  // never visited.
  if (remaining() == 0) return std::nullopt;
  std::span<const T> row = matrix_.subspan(pos_, dim_);
  pos_ += dim_;
  if constexpr (std::is_same_v<T, uint8_t>) {
    return hamming_distance(query_, row);
  } else {
    switch (kind_) {
      case Kind::kCosine8:
        // Needed for compilation, not for the choice at run time: the other element types have no
        // matching kernel, and cosine() picks this kind for float alone.
        if constexpr (std::is_same_v<T, float>) {
          return cosine_distance_f32_8(query_.data(), query_norm_, row.data());
        }
        break;
      case Kind::kCosine16:
        if constexpr (std::is_same_v<T, float>) {
          return cosine_distance_f32_16(query_.data(), query_norm_, row.data());
        }
        break;
      case Kind::kDot:
        return dot_distance(query_, row);
      default:
        break;
    }
    return cosine_distance_with_norm(query_, query_norm_, row);
  }
}

template <class T>
void RowDistances<T>::skip(size_t rows) {
  // Clamping before multiplying keeps the product within the matrix even for a huge count, so
  // skipping too far just leaves next() empty.
  pos_ += std::min(rows, remaining()) * dim_;
}

template class RowDistances<f16>;
template class RowDistances<float>;
template class RowDistances<double>;
template class RowDistances<uint8_t>;

// Handles one dimension for all candidates and keeps the running sums in acc, so the caller zeroes
// acc first and calls once per dimension.
void l2_accumulate_transposed(float v, std::span<const float> row, std::span<float> acc) {
  const size_t n = std::min(row.size(), acc.size());
  for (size_t j = 0; j < n; ++j) {
    const float d = v - row[j];
    acc[j] += d * d;
  }
}

arrow::Result<std::optional<uint32_t>> l2_argmin_transposed(std::span<const float> matrix,
                                                            size_t width,
                                                            std::span<const float> x,
                                                            std::span<float> dist) {
  // Dividing avoids overflow in x.size() * width. Ten values at width 4 hold two full dimensions,
  // so a three-value x is refused. Width 0 is divided as 1 and then passes, ending with no
  // candidate.
  if (matrix.size() / (width == 0 ? 1 : width) < x.size() && width != 0) {
    return std::unexpected(arrow::ArrowError::invalid_argument(
        "transposed matrix holds fewer values than dimension x width"));
  }
  if (dist.size() < width) {
    return std::unexpected(arrow::ArrowError::invalid_argument("distance buffer too small"));
  }
  std::span<float> d = dist.first(width);
  // The scratch buffer may hold sums from an earlier search, and the loop below only adds.
  std::fill(d.begin(), d.end(), 0.0f);
  for (size_t i = 0; i < x.size() && width != 0; ++i) {
    l2_accumulate_transposed(x[i], matrix.subspan(i * width, width), d);
  }
  std::optional<uint32_t> best_index;
  float best = INFINITY;
  for (size_t j = 0; j < width; ++j) {
    // The strict comparison keeps the first of equal candidates, and neither NaN nor +inf is less
    // than the starting infinity.
    if (d[j] < best) {
      best = d[j];
      best_index = static_cast<uint32_t>(j);
    }
  }
  return best_index;
}

void shuffle_bytes_16(const uint8_t table[16], const uint8_t indices[16], uint8_t out[16]) {
  for (int i = 0; i < 16; ++i) {
    // Index 0x83 gives 0 and 0x13 gives table[3]. Each index is read before its slot is written,
    // so out may be the indices array itself but must not overlap table.
    out[i] = (indices[i] & 0x80) ? 0 : table[indices[i] & 0x0F];
  }
}

}  // namespace torvo::linalg
