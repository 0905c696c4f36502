/*
 * Computes distances from one query array to the vectors of a fixed-size list, and the squared
 * norms of such vectors. The L2, dot and cosine entry points go through by_float_type, which picks
 * the element type from the query and calls a typed function; that one checks the vectors' type,
 * runs the kernels over the child values and hands the floats to make_result. Hamming has its own
 * path for UInt8. Failures come back as error results, and their kind and wording differ between
 * the metrics.
 */
#include "torvo/linalg/arrow_batch.h"

#include <cmath>
#include <span>
#include <string>

#include "platform/arrow/buffer.h"
#include "torvo/arrow_ext/array_ops.h"
#include "torvo/linalg/kernels.h"

namespace torvo::linalg {
namespace {

using arrow::ArrowError;
using arrow::TypeId;

// Left undefined on purpose of the type check: an element type without a specialization below
// fails to compile instead of being read through the wrong array class.
template <class T>
struct ArrowOf;
template <>
struct ArrowOf<f16> {
  using Array = arrow::Float16Array;
  static constexpr const char* kName = "float16";
};
template <>
struct ArrowOf<float> {
  using Array = arrow::Float32Array;
  static constexpr const char* kName = "float32";
};
template <>
struct ArrowOf<double> {
  using Array = arrow::Float64Array;
  static constexpr const char* kName = "float64";
};

// The span owns nothing, so the array has to outlive it. Validity is not looked at: a null slot
// contributes whatever value its buffer holds. The caller has to have matched T to the array's
// type.
template <class T>
std::span<const T> values_of(const arrow::Array& a) {
  const auto& p = a.as<typename ArrowOf<T>::Array>();
  return {p.raw_values(), static_cast<size_t>(p.length())};
}

// The child values that belong to the list array's slots (its offset applied).
template <class T>
std::span<const T> child_values(const arrow::FixedSizeListArray& v) {
  std::span<const T> all = values_of<T>(*v.values());
  const auto d = static_cast<size_t>(v.list_size());
  // Offset and length count vectors, so both are scaled by the list size: offset 2 and length 4
  // with a list size of 3 select 12 values from value 6 on. The range is then cut to what the
  // child holds, and a start at or past its end gives an empty span.
  const size_t begin = static_cast<size_t>(v.offset()) * d;
  const size_t len = static_cast<size_t>(v.length()) * d;
  if (begin >= all.size()) return {};
  return all.subspan(begin, std::min(len, all.size() - begin));
}

Float32ArrayRef make_result(std::vector<float> values, const arrow::FixedSizeListArray& vectors) {
  auto length = static_cast<int64_t>(values.size());
  std::optional<arrow::NullBuffer> nulls;
  // The validity fits only when there is one distance per list slot; with another count the result
  // carries no nulls. Distances of null vectors are computed like the others and then masked by
  // these bits.
  if (length == vectors.length()) nulls = vectors.nulls();
  return arrow::Float32Array::make(arrow::DataType::float32(), arrow::Buffer::from_vector(values),
                                   length, std::move(nulls));
}

// An Int8 query and set computed as Float32.
arrow::Result<std::pair<arrow::ArrayRef, std::shared_ptr<const arrow::FixedSizeListArray>>>
int8_as_float(const arrow::Array& query, const arrow::FixedSizeListArray& vectors) {
  const auto& q = query.as<arrow::Int8Array>();
  std::vector<float> qv;
  qv.reserve(static_cast<size_t>(q.length()));
  for (int64_t i = 0; i < q.length(); ++i) {
    // The Float32 query is built from plain values and carries no validity, so a null has to be
    // caught here or it would turn into an ordinary number.
    if (q.is_null(i)) return std::unexpected(ArrowError::compute("null element in Int8 query"));
    qv.push_back(static_cast<float>(q.value(i)));
  }
  // Converting the set here lets the type check in the typed functions find Float32 on both sides.
  // The cast below is unchecked and relies on the conversion giving a fixed-size list again.
  TRY_ASSIGN(auto converted, torvo::arrow_ext::fsl_to_float_values(arrow::make_array(vectors.data())));
  auto fsl = std::static_pointer_cast<const arrow::FixedSizeListArray>(converted);
  return std::pair{arrow::ArrayRef(arrow::Float32Array::from_values(qv)), std::move(fsl)};
}

template <class T>
arrow::Result<Float32ArrayRef> l2_typed(const arrow::Array& query,
                                        const arrow::FixedSizeListArray& vectors) {
  // child_values<T> downcasts the child to the query's array class, so unequal element types have
  // to be turned away first.
  if (vectors.value_type().id() != query.type_id()) {
    return std::unexpected(ArrowError::compute(std::string("Cannot downcast to the same type: ") +
                                               ArrowOf<T>::kName + " != " +
                                               vectors.value_type().to_string()));
  }
  const auto d = static_cast<size_t>(vectors.list_size());
  // The list size divides the value count below, so zero must not get that far.
  if (d == 0) return std::unexpected(ArrowError::compute("chunk size must be non-zero"));
  std::span<const T> q = values_of<T>(query);
  // q.first(d) requires at least d values. A longer query is accepted, and its values after the
  // first d are not read.
  if (q.size() < d) {
    return std::unexpected(ArrowError::compute("query has fewer values than the vector dimension"));
  }
  std::span<const T> all = child_values<T>(vectors);
  // Integer division counts whole vectors only: 12 values at dimension 3 give 4 distances, the
  // third of them read from values 6 to 8.
  std::vector<float> out(all.size() / d);
  for (size_t i = 0; i < out.size(); ++i) out[i] = l2_distance(q.first(d), all.subspan(i * d, d));
  return make_result(std::move(out), vectors);
}

template <class T>
arrow::Result<Float32ArrayRef> dot_typed(const arrow::Array& query,
                                         const arrow::FixedSizeListArray& vectors) {
  if (vectors.value_type().id() != query.type_id()) {
    return std::unexpected(ArrowError::invalid_argument(
        "Invalid type: expect " + query.type().to_string() + " got " +
        vectors.value_type().to_string()));
  }
  TRY_ASSIGN(auto rows, RowDistances<T>::dot(values_of<T>(query), child_values<T>(vectors),
                                             static_cast<size_t>(vectors.list_size())));
  std::vector<float> out;
  // remaining() is asked before the loop, since next() uses the rows up until it returns nothing.
  out.reserve(rows.remaining());
  while (auto v = rows.next()) out.push_back(*v);
  return make_result(std::move(out), vectors);
}

template <class T>
arrow::Result<Float32ArrayRef> cosine_typed(const arrow::Array& query,
                                            const arrow::FixedSizeListArray& vectors) {
  if (vectors.value_type().id() != query.type_id()) {
    return std::unexpected(
        ArrowError::invalid_argument("Unsupported data type " + vectors.value_type().to_string()));
  }
  const auto d = static_cast<size_t>(vectors.list_size());
  std::span<const T> q = values_of<T>(query);
  // This length check concerns float vectors of 8 or 16 values alone; in other cases the query
  // goes on to RowDistances with the length it has.
  if ((d == 8 || d == 16) && std::is_same_v<T, float> && q.size() < d) {
    return std::unexpected(
        ArrowError::invalid_argument("query has fewer values than the vector dimension"));
  }
  TRY_ASSIGN(auto rows, RowDistances<T>::cosine(q, child_values<T>(vectors), d));
  std::vector<float> out;
  out.reserve(rows.remaining());
  while (auto v = rows.next()) out.push_back(*v);
  return make_result(std::move(out), vectors);
}

// Turns the query's run-time type into a compile-time one. An unsupported type is reported through
// the flag and not as an error, so that each metric can word its own. The caller sets the flag to
// false beforehand, as it is written only in the default case.
template <template <class> class Fn>
arrow::Result<Float32ArrayRef> by_float_type(const arrow::Array& query,
                                             const arrow::FixedSizeListArray& vectors,
                                             bool* unsupported) {
  switch (query.type_id()) {
    case TypeId::kFloat16: return Fn<f16>::run(query, vectors);
    case TypeId::kFloat32: return Fn<float>::run(query, vectors);
    case TypeId::kFloat64: return Fn<double>::run(query, vectors);
    case TypeId::kInt8: {
      // conv owns the converted arrays and stays alive through the call, as the typed functions
      // work on spans into them.
      TRY_ASSIGN(auto conv, int8_as_float(query, vectors));
      return Fn<float>::run(*conv.first, *conv.second);
    }
    default:
      *unsupported = true;
      return nullptr;
  }
}

// A function template cannot be passed as a template template argument, so l2_typed, dot_typed and
// cosine_typed are each wrapped in a class template with a static run().
template <class T>
struct L2Fn {
  static arrow::Result<Float32ArrayRef> run(const arrow::Array& q,
                                            const arrow::FixedSizeListArray& v) {
    return l2_typed<T>(q, v);
  }
};
template <class T>
struct DotFn {
  static arrow::Result<Float32ArrayRef> run(const arrow::Array& q,
                                            const arrow::FixedSizeListArray& v) {
    return dot_typed<T>(q, v);
  }
};
template <class T>
struct CosineFn {
  static arrow::Result<Float32ArrayRef> run(const arrow::Array& q,
                                            const arrow::FixedSizeListArray& v) {
    return cosine_typed<T>(q, v);
  }
};

}  // namespace

arrow::Result<Float32ArrayRef> l2_distance_arrow_batch(const arrow::Array& query,
                                                       const arrow::FixedSizeListArray& vectors) {
  bool unsupported = false;
  auto r = by_float_type<L2Fn>(query, vectors, &unsupported);
  // The flag has to be tested before r is used: for an unsupported type r counts as a success but
  // holds a null pointer.
  if (unsupported) {
    return std::unexpected(ArrowError::compute("Unsupported data type: " + query.type().to_string()));
  }
  return r;
}

arrow::Result<Float32ArrayRef> dot_distance_arrow_batch(const arrow::Array& query,
                                                        const arrow::FixedSizeListArray& vectors) {
  bool unsupported = false;
  auto r = by_float_type<DotFn>(query, vectors, &unsupported);
  if (unsupported) {
    return std::unexpected(
        ArrowError::invalid_argument("Unsupported data type: " + query.type().to_string()));
  }
  return r;
}

arrow::Result<Float32ArrayRef> cosine_distance_arrow_batch(
    const arrow::Array& query, const arrow::FixedSizeListArray& vectors) {
  bool unsupported = false;
  auto r = by_float_type<CosineFn>(query, vectors, &unsupported);
  if (unsupported) {
    return std::unexpected(
        ArrowError::invalid_argument("Unsupported data type " + query.type().to_string()));
  }
  return r;
}

arrow::Result<Float32ArrayRef> hamming_distance_arrow_batch(
    const arrow::Array& query, const arrow::FixedSizeListArray& vectors) {
  // Nothing is converted on this path, so both sides have to be UInt8 before the downcasts below.
  if (query.type_id() != TypeId::kUInt8) {
    return std::unexpected(
        ArrowError::invalid_argument("Unsupported data type: " + query.type().to_string()));
  }
  if (vectors.value_type().id() != TypeId::kUInt8) {
    return std::unexpected(ArrowError::invalid_argument(
        "Unsupported data type: " + vectors.value_type().to_string()));
  }
  const auto& q = query.as<arrow::UInt8Array>();
  const auto& child = vectors.values()->as<arrow::UInt8Array>();
  const auto d = static_cast<size_t>(vectors.list_size());
  std::span<const uint8_t> all(child.raw_values(), static_cast<size_t>(child.length()));
  const size_t begin = static_cast<size_t>(vectors.offset()) * d;
  // The same trimming as child_values, written out because ArrowOf has no uint8_t specialization.
  // With offset 1, length 2 and list size 4, the first 4 values are dropped and at most 8 kept.
  all = begin < all.size() ? all.subspan(begin) : std::span<const uint8_t>{};
  all = all.first(std::min(all.size(), static_cast<size_t>(vectors.length()) * d));
  TRY_ASSIGN(auto rows, RowDistances<uint8_t>::hamming(
                            std::span<const uint8_t>(q.raw_values(), static_cast<size_t>(q.length())),
                            all, static_cast<size_t>(q.length())));
  std::vector<float> out;
  out.reserve(rows.remaining());
  while (auto v = rows.next()) out.push_back(*v);
  return make_result(std::move(out), vectors);
}

ArrowBatchFn arrow_batch_func(DistanceType type) {
  switch (type) {
    case DistanceType::kL2: return &l2_distance_arrow_batch;
    case DistanceType::kCosine: return &cosine_distance_arrow_batch;
    case DistanceType::kDot: return &dot_distance_arrow_batch;
    case DistanceType::kHamming: return &hamming_distance_arrow_batch;
  }
  // Reached only by a value outside the listed enumerators, which gets L2 and not a null function
  // pointer.
  return &l2_distance_arrow_batch;
}

arrow::Result<std::vector<float>> norm_squared_fsl(const arrow::FixedSizeListArray& vectors) {
  const auto d = static_cast<size_t>(vectors.list_size());
  // A zero size would divide by zero in reserve() and keep the loop in run from advancing.
  if (d == 0) return std::unexpected(ArrowError::invalid_argument("chunk size must be non-zero"));
  std::vector<float> out;
  auto run = [&]<class T>(std::span<const T> all, auto square_sum) {
    out.reserve(all.size() / d);
    // The bound i + d leaves out a trailing partial vector: 7 values at size 3 give norms for the
    // starts 0 and 3 only.
    for (size_t i = 0; i + d <= all.size(); i += d) out.push_back(square_sum(all.subspan(i, d)));
  };
  switch (vectors.value_type().id()) {
    case TypeId::kFloat16:
      run(child_values<f16>(vectors), [](std::span<const f16> v) {
        float s = 0.0f;
        // Each square is rounded to half precision before it is added, while the sum runs in
        // float. An element of 300 gives 90000, above the largest half value of 65504, and so
        // makes the norm infinite.
        for (f16 x : v) s += f16::from_float(x.to_float() * x.to_float()).to_float();
        // The total is rounded to half as well: two elements of 200 have squares of 40000 that
        // fit, but their sum of 80000 becomes infinite.
        return f16::from_float(s).to_float();
      });
      break;
    case TypeId::kFloat32:
      run(child_values<float>(vectors), [](std::span<const float> v) {
        float s = 0.0f;
        for (float x : v) s += x * x;
        return s;
      });
      break;
    case TypeId::kFloat64:
      run(child_values<double>(vectors), [](std::span<const double> v) {
        // The sum stays in double and is narrowed once at the end, so small terms are not lost to
        // float rounding on the way.
        double s = 0.0;
        for (double x : v) s += x * x;
        return static_cast<float>(s);
      });
      break;
    default:
      return std::unexpected(ArrowError::not_yet_implemented(
          "not implemented: Unsupported data type: " + vectors.value_type().to_string()));
  }
  return out;
}

}  // namespace torvo::linalg
