/*
 * Divides vectors by their L2 norm, either row by row over a fixed-size list or with a whole array
 * taken as one vector. The public functions turn the runtime type id into an element type and hand
 * typed spans to scale, which takes its divisor from norm_of and appends the quotients to a
 * growing output. Float and double share the templates, while Float16 has overloads that round
 * intermediate results to half precision. Inputs are only read, and results go into new buffers.
 */
#include "torvo/linalg/normalize.h"

#include <cmath>
#include <span>
#include <vector>

#include "platform/arrow/buffer.h"
#include "platform/arrow/float16.h"

namespace torvo::linalg {
namespace {

using arrow::Float16;
using arrow::TypeId;

float norm_of(std::span<const Float16> v) {
  // Negative zero is the exact identity of addition, so an empty vector has norm -0.0; a vector of
  // zeros still sums to +0.0.
  float sum = -0.0f;
  for (Float16 x : v) {
    const float w = x.to_float();
    // Each square is rounded to half before it is added, but the running sum itself stays in
    // single precision.
    sum += Float16::from_float(w * w).to_float();
  }
  // The sum must fit a half as well: components 200 and 200 give squares of 40000 that fit, yet
  // their sum 80000 is past 65504, the largest finite half.
  const float total = Float16::from_float(sum).to_float();
  return Float16::from_float(std::sqrt(total)).to_float();
}
template <class T>
T norm_of(std::span<const T> v) {
  T sum = -0.0;
  for (T x : v) sum += x * x;
  return std::sqrt(sum);
}

// Appends to out without clearing it, which lets the list path concatenate its rows. A norm of 5
// turns (3, 4) into (0.6, 0.8), rounded to the element type.
void scale(std::span<const Float16> v, std::vector<Float16>& out) {
  const float n = norm_of(v);
  for (Float16 x : v) out.push_back(Float16::from_float(x.to_float() / n));
}
template <class T>
void scale(std::span<const T> v, std::vector<T>& out) {
  const T n = norm_of(v);
  for (T x : v) out.push_back(x / n);
}

// Ties an element type to its Arrow array class and data type. The primary template has no body,
// so another T fails to compile.
template <class T>
struct Prim;
template <>
struct Prim<Float16> {
  using Array = arrow::Float16Array;
  static arrow::DataType type() { return arrow::DataType::float16(); }
};
template <>
struct Prim<float> {
  using Array = arrow::Float32Array;
  static arrow::DataType type() { return arrow::DataType::float32(); }
};
template <>
struct Prim<double> {
  using Array = arrow::Float64Array;
  static arrow::DataType type() { return arrow::DataType::float64(); }
};

arrow::ArrowError unsupported(const arrow::DataType& t) {
  return arrow::ArrowError::schema("Normalize only supports float array, got: " + t.to_string());
}

}  // namespace

template <class T>
arrow::Result<FslRef> normalize_vectors_copy(const arrow::FixedSizeListArray& vectors) {
  const auto d = static_cast<size_t>(vectors.list_size());
  if (d == 0) return std::unexpected(arrow::ArrowError::invalid_argument("chunk size must be non-zero"));
  const auto& child = vectors.values()->as<typename Prim<T>::Array>();
  std::span<const T> all(child.raw_values(), static_cast<size_t>(child.length()));
  // Only the list's own rows are normalised: child values before its offset or past its length
  // belong to no vector of this array, and the result's child holds exactly its rows, so a slice
  // of a large array costs only its own rows and starts at offset 0.
  const size_t begin = static_cast<size_t>(vectors.offset()) * d;
  // A start past the end of a span is undefined, hence the clamp. With offset 2, length 3 and d 4,
  // values 8 to 19 of the child remain.
  all = all.subspan(std::min(begin, all.size()));
  all = all.first(std::min(all.size(), static_cast<size_t>(vectors.length()) * d));
  std::vector<T> out;
  out.reserve(all.size());
  // Rows that the list marks null are scaled like the others, which keeps every later row at its
  // position.
  for (size_t i = 0; i < all.size(); i += d) scale(all.subspan(i, std::min(d, all.size() - i)), out);
  auto values = Prim<T>::Array::make(Prim<T>::type(), arrow::Buffer::from_vector(out),
                                     static_cast<int64_t>(out.size()));
  return arrow::FixedSizeListArray::make(vectors.value_field(), vectors.list_size(), values,
                                         vectors.length(), vectors.nulls());
}

// The template body lives in this source file, so other sources can link only against these three
// instantiations.
template arrow::Result<FslRef> normalize_vectors_copy<Float16>(const arrow::FixedSizeListArray&);
template arrow::Result<FslRef> normalize_vectors_copy<float>(const arrow::FixedSizeListArray&);
template arrow::Result<FslRef> normalize_vectors_copy<double>(const arrow::FixedSizeListArray&);

// Arrays here share immutable buffers, so the copying path is the only one.
arrow::Result<FslRef> normalize_vectors(const arrow::FixedSizeListArray& vectors) {
  switch (vectors.value_type().id()) {
    case TypeId::kFloat16: return normalize_vectors_copy<Float16>(vectors);
    case TypeId::kFloat32: return normalize_vectors_copy<float>(vectors);
    case TypeId::kFloat64: return normalize_vectors_copy<double>(vectors);
    default: return std::unexpected(unsupported(vectors.value_type()));
  }
}

arrow::Result<std::pair<arrow::ArrayRef, float>> normalize_one_vector(const arrow::Array& vector) {
  // The pointer parameter only carries T into the lambda; callers pass null and it is never read.
  auto run = [&]<class T>(const T*) -> std::pair<arrow::ArrayRef, float> {
    const auto& p = vector.as<typename Prim<T>::Array>();
    std::span<const T> v(p.raw_values(), static_cast<size_t>(p.length()));
    std::vector<T> out;
    out.reserve(v.size());
    // The divisor is not handed back by scale, so the norm is computed a second time below, from
    // the unscaled input.
    scale(v, out);
    float norm;
    if constexpr (std::is_same_v<T, Float16>) {
      norm = norm_of(v);
    } else {
      norm = static_cast<float>(norm_of(v));
    }
    arrow::ArrayRef arr = Prim<T>::Array::make(Prim<T>::type(), arrow::Buffer::from_vector(out),
                                               static_cast<int64_t>(out.size()));
    return {arr, norm};
  };
  switch (vector.type_id()) {
    case TypeId::kFloat16: return run(static_cast<const Float16*>(nullptr));
    case TypeId::kFloat32: return run(static_cast<const float*>(nullptr));
    case TypeId::kFloat64: return run(static_cast<const double*>(nullptr));
    default: return std::unexpected(unsupported(vector.type()));
  }
}

}  // namespace torvo::linalg
