// Distance kernels over contiguous vectors. Every result is a 32-bit float; Float16 values are
// widened exactly and computed in single precision, Float64 in double and narrowed at the end.
//
//   float d = l2_distance(std::span<const float>(x), std::span<const float>(y));
//   auto f = distance_func<float>(DistanceType::kCosine);    // plain function pointer
//   auto rows = RowDistances<float>::cosine(query, matrix, dim);   // lazy, one value per row
//
// The order in which each kernel adds its terms is fixed (tail first, then a fixed number of
// lane accumulators added left to right), so the vector-instruction paths chosen at run time give
// bit-identical results to the portable ones. Slices of unequal length use the shorter length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/arrow/error.h"
#include "platform/arrow/float16.h"
#include "torvo/linalg/distance_type.h"

namespace torvo::linalg {

using f16 = arrow::Float16;

float l2_distance(std::span<const f16> x, std::span<const f16> y);
float l2_distance(std::span<const float> x, std::span<const float> y);
float l2_distance(std::span<const double> x, std::span<const double> y);

float dot_product(std::span<const f16> x, std::span<const f16> y);
float dot_product(std::span<const float> x, std::span<const float> y);
float dot_product(std::span<const double> x, std::span<const double> y);

// 1 - x.y, the subtraction in single precision.
float dot_distance(std::span<const f16> x, std::span<const f16> y);
float dot_distance(std::span<const float> x, std::span<const float> y);
float dot_distance(std::span<const double> x, std::span<const double> y);

float norm_l2(std::span<const f16> x);
float norm_l2(std::span<const float> x);
float norm_l2(std::span<const double> x);

// 1 - x.y / (|x| |y|); a zero vector gives NaN.
float cosine_distance_with_norm(std::span<const f16> x, float x_norm, std::span<const f16> y);
float cosine_distance_with_norm(std::span<const float> x, float x_norm, std::span<const float> y);
float cosine_distance_with_norm(std::span<const double> x, float x_norm,
                                std::span<const double> y);
// The one-block forms for rows of exactly 8 or 16 values (plain multiplies, no fused ones).
float cosine_distance_f32_8(const float* x, float x_norm, const float* y);
float cosine_distance_f32_16(const float* x, float x_norm, const float* y);

template <class T>
float cosine_distance(std::span<const T> x, std::span<const T> y) {
  return cosine_distance_with_norm(x, norm_l2(x), y);
}

// Number of differing bits. Sequences of unequal length are compared over the shorter one's
// bytes, the common prefix: no caller passes such a pair.
float hamming_distance(std::span<const uint8_t> x, std::span<const uint8_t> y);

template <class T>
using DistanceFn = float (*)(std::span<const T>, std::span<const T>);

// The kernel of a distance type; Hamming has none ("not yet implemented").
template <class T>
arrow::Result<DistanceFn<T>> distance_func(DistanceType type);

// Distances from one query to every whole row of a flat matrix, computed on demand. Borrows the
// query and the matrix.
template <class T>
class RowDistances {
 public:
  // Cosine with the query's norm computed once. Row length 0: "chunk size must be non-zero".
  static arrow::Result<RowDistances> cosine(std::span<const T> query, std::span<const T> matrix,
                                            size_t dim);
  static arrow::Result<RowDistances> dot(std::span<const T> query, std::span<const T> matrix,
                                         size_t dim);
  static arrow::Result<RowDistances> hamming(std::span<const T> query, std::span<const T> matrix,
                                             size_t dim)
    requires std::is_same_v<T, uint8_t>;

  std::optional<float> next();
  size_t remaining() const { return (matrix_.size() - pos_) / dim_; }
  void skip(size_t rows);
  std::optional<float> nth(size_t k) {
    skip(k);
    return next();
  }

 private:
  enum class Kind : uint8_t { kCosine, kCosine8, kCosine16, kDot, kHamming };
  RowDistances(Kind kind, std::span<const T> query, std::span<const T> matrix, size_t dim,
               float query_norm)
      : kind_(kind), query_(query), matrix_(matrix), dim_(dim), query_norm_(query_norm) {}

  Kind kind_;
  std::span<const T> query_;
  std::span<const T> matrix_;
  size_t dim_;
  size_t pos_ = 0;
  float query_norm_;
};

// Squared L2 distances from one vector to many rows at once, each equal bit for bit to
// l2_distance(x, row): the rows are laid out once in interleaved blocks of eight, so that one
// pass over x scores eight rows: one call and one horizontal sum per eight distances instead
// of per distance.
//
//   L2Rows rows(centroids, dim);
//   std::vector<float> d(rows.size());
//   rows.distances(x, d);
class L2Rows {
 public:
  // `rows` holds whole rows of `dim` values (a shorter last row is left out).
  L2Rows(std::span<const float> rows, size_t dim);
  size_t size() const { return rows_; }
  size_t dim() const { return dim_; }
  // out[i] = l2_distance(x, row i) for every row; REQUIRES: x.size() >= dim(), out.size() >= size().
  void distances(std::span<const float> x, std::span<float> out) const;

 private:
  size_t dim_ = 0;
  size_t rows_ = 0;
  std::vector<float> blocks_;  // value e of row 8b + i at (b * dim + e) * 8 + i; zero padding
};

// Adds (v - row[j])^2 to acc[j] for every j below the shorter length.
void l2_accumulate_transposed(float v, std::span<const float> row, std::span<float> acc);

// Nearest of `width` candidates held dimension-major (candidate j's coordinate i at i*width + j)
// to query x, by L2; `dist` holds at least `width` slots of scratch. Ties go to the lowest index;
// none when every distance is NaN or +inf. A matrix smaller than x.size()*width is an error.
arrow::Result<std::optional<uint32_t>> l2_argmin_transposed(std::span<const float> matrix,
                                                            size_t width,
                                                            std::span<const float> x,
                                                            std::span<float> dist);

// Byte i: 0 when bit 7 of indices[i] is set, else table[indices[i] & 15].
void shuffle_bytes_16(const uint8_t table[16], const uint8_t indices[16], uint8_t out[16]);

// Whether the vector-instruction kernels are in use (for benchmarks and tests).
bool using_vector_kernels();

namespace detail {
// One entry per kernel and element type; the portable table and, where the processor has AVX2,
// FMA, F16C and POPCNT, the vector one.
struct KernelTable {
  float (*l2_f16)(const f16*, const f16*, size_t);
  float (*l2_f32)(const float*, const float*, size_t);
  double (*l2_f64)(const double*, const double*, size_t);
  float (*dot_f16)(const f16*, const f16*, size_t);
  float (*dot_f32)(const float*, const float*, size_t);
  double (*dot_f64)(const double*, const double*, size_t);
  float (*sumsq_f16)(const f16*, size_t);
  float (*sumsq_f32)(const float*, size_t);
  double (*sumsq_f64)(const double*, size_t);
  float (*cosine_f32)(const float*, float, const float*, size_t);
  uint32_t (*hamming)(const uint8_t*, const uint8_t*, size_t);
  // The l2_f32 of x to each of eight rows interleaved value by value (row i's value e at
  // block[8 * e + i]), into out[0..8).
  void (*l2_f32_block8)(const float* x, const float* block, size_t n, float* out);
};
const KernelTable& portable_kernels();
// nullptr when the processor lacks the instructions.
const KernelTable* vector_kernels();
const KernelTable& active_kernels();
// Defined in the file compiled for AVX2.
void fill_avx2_kernels(KernelTable& table);
}  // namespace detail

}  // namespace torvo::linalg
