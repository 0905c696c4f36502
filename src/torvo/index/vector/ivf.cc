/*
 * Ranks IVF centroids against a query, turns vectors into residuals, filters unusable training
 * rows, and finds a vector's nearest centroid through an HNSW graph. The typed work follows one
 * pattern: dimensions and element types are checked first, then a templated lambda is run for the
 * element type found, so the raw spans it reads match the arrays. Ranking is an exact scan over
 * the centroids, while the graph lookup may be approximate. For k-means, a builder copies the
 * current centroids into a list, makes a SimpleIndex from it and wraps that in a typed search
 * adapter. A null adapter is a normal answer meaning that there is no graph, and is distinct from
 * an error.
 */
#include "torvo/index/vector/ivf.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <string>

#include "torvo/arrow_ext/array_ops.h"
#include "torvo/index/vector/vector_values.h"
#include "torvo/linalg/kmeans.h"

namespace torvo::index {
namespace {

using arrow::ArrowError;
using arrow::TypeId;

// The type argument counts only for float elements: bytes are compared by Hamming distance
// whatever it says, and any float metric other than dot falls through to L2. find_partitions
// therefore has to refuse unsupported pairs before it calls this.
template <class T>
float distance_of(DistanceType type, std::span<const T> a, std::span<const T> b) {
  if constexpr (std::is_same_v<T, uint8_t>) {
    return linalg::hamming_distance(a, b);
  } else {
    return type == DistanceType::kDot ? linalg::dot_distance(a, b) : linalg::l2_distance(a, b);
  }
}

template <class T>
bool all_finite(std::span<const T> v) {
  // Half floats are a library type that std::isfinite does not take, so they bring their own test.
  // An empty span counts as finite.
  for (T x : v) {
    if constexpr (std::is_same_v<T, linalg::f16>) {
      if (!x.is_finite()) return false;
    } else {
      if (!std::isfinite(x)) return false;
    }
  }
  return true;
}

// Keeps just the membership of the k-means result, one entry per vector. An entry may be empty
// when a vector got no centroid, and the caller must decide what that means.
template <class T>
Result<std::vector<std::optional<uint32_t>>> assign_all(std::span<const T> c, std::span<const T> v,
                                                        size_t d, DistanceType type) {
  auto a = linalg::compute_membership<T>(c, v, d, type, 0.0f, nullptr);
  if (!a) return fail(TorvoError(a.error()));
  return std::move(a->membership);
}

}  // namespace

Result<SubIndexType> sub_index_type_from(std::string_view name) {
  // The match is exact and case-sensitive, so "flat" is refused.
  if (name == "FLAT") return SubIndexType::kFlat;
  if (name == "HNSW") return SubIndexType::kHnsw;
  return fail(TorvoError::index("unknown sub index type " + std::string(name)));
}

Result<std::pair<std::vector<uint32_t>, std::vector<float>>> find_partitions(
    const arrow::FixedSizeListArray& centroids, const arrow::Array& query, size_t limit,
    DistanceType type) {
  const auto d = static_cast<size_t>(centroids.list_size());
  if (static_cast<size_t>(query.length()) != d) {
    return fail(TorvoError(ArrowError::invalid_argument(
        "Centroids and vectors have different dimensions: " + std::to_string(d) + " != " +
        std::to_string(query.length()))));
  }
  const TypeId t = centroids.value_type().id();
  const bool known = t == TypeId::kFloat16 || t == TypeId::kFloat32 || t == TypeId::kFloat64 ||
                     t == TypeId::kUInt8;
  // Both arrays are later read as spans of the one type T chosen from the centroids, so a query of
  // another type has to stop here. No conversion is tried, not even from Float64 to Float32.
  if (!known || query.type_id() != t) {
    return fail(TorvoError(ArrowError::invalid_argument(
        "Centroids and vectors have different types: " + centroids.value_type().to_string() +
        " != " + query.type().to_string())));
  }
  // Bytes go with Hamming alone, and floats with L2 or dot alone. Cosine is refused too:
  // distance_of would otherwise score it silently as L2.
  const bool ok = t == TypeId::kUInt8 ? type == DistanceType::kHamming
                                      : (type == DistanceType::kL2 || type == DistanceType::kDot);
  if (!ok) {
    // Every build and search refuses such a pair before it gets here, so this is a caller's
    // mistake; it is returned as an internal error with its text rather than ending the process
    // that serves the other queries.
    return fail(TorvoError::internal(
        "KMeans::find_partitions: " + std::string(linalg::to_string(type)) + " is not supported"));
  }
  std::vector<float> dists;
  // The pointer parameter only carries the element type into the lambda; it is null at each call
  // and never read.
  auto run = [&]<class T>(const T*) {
    std::span<const T> c = list_values<T>(centroids);
    std::span<const T> q = primitive_values<T>(query);
    // The test on d must stay: with zero dimensions the bound would be 0 <= size for every p and
    // the loop would not end. With d = 4 and 12 centroid values, p runs over 0, 1 and 2.
    for (size_t p = 0; d > 0 && (p + 1) * d <= c.size(); ++p) {
      dists.push_back(distance_of<T>(type, q, c.subspan(p * d, d)));
    }
  };
  switch (t) {
    case TypeId::kFloat16: run(static_cast<const linalg::f16*>(nullptr)); break;
    case TypeId::kFloat32: run(static_cast<const float*>(nullptr)); break;
    case TypeId::kFloat64: run(static_cast<const double*>(nullptr)); break;
    // The type check above leaves UInt8 as the one type that can reach the default.
    default: run(static_cast<const uint8_t*>(nullptr)); break;
  }
  std::vector<uint32_t> ids(dists.size());
  std::iota(ids.begin(), ids.end(), 0);
  // A limit above the partition count returns every partition, and a limit of 0 returns two empty
  // vectors.
  const size_t k = std::min(limit, ids.size());
  // NaN distances, of either sign, sort last (where the total order would put a negative NaN
  // first): a partition whose centroid has no distance to the query is the last worth a probe.
  auto less = [&](uint32_t a, uint32_t b) {
    const bool an = std::isnan(dists[a]), bn = std::isnan(dists[b]);
    // When just one side is NaN, the other one goes first. Two NaNs compare false both ways and so
    // count as equal, which keeps the strict weak ordering that std::partial_sort requires.
    if (an != bn) return bn;
    return dists[a] < dists[b];
  };
  // Only the first k places are put in order. For distances {3, NaN, 1} and a limit of 2, the ids
  // become {2, 0} and the distances returned {1, 3}. The order among equal distances is
  // unspecified.
  std::partial_sort(ids.begin(), ids.begin() + static_cast<long>(k), ids.end(), less);
  ids.resize(k);
  std::vector<float> out;
  for (uint32_t id : ids) out.push_back(dists[id]);
  return std::pair{std::move(ids), std::move(out)};
}

Result<std::shared_ptr<const arrow::FixedSizeListArray>> compute_residual(
    const arrow::FixedSizeListArray& centroids, const arrow::FixedSizeListArray& vectors,
    std::optional<DistanceType> distance_type, const arrow::UInt32Array* partitions) {
  if (centroids.list_size() != vectors.list_size()) {
    return fail(TorvoError::index(
        "Compute residual vector: centroid and vector length mismatch: centroid: " +
        std::to_string(centroids.list_size()) + ", vector: " + std::to_string(vectors.list_size())));
  }
  const TypeId ct = centroids.value_type().id(), vt = vectors.value_type().id();
  // Owns the converted vectors until the function returns, because input is a bare pointer into
  // it.
  std::shared_ptr<const arrow::FixedSizeListArray> converted;
  const arrow::FixedSizeListArray* input = &vectors;
  // Int8 vectors are widened to floats first, so that the subtraction below has one element type
  // on both sides. Every other mix of types is refused.
  if (ct == TypeId::kFloat32 && vt == TypeId::kInt8) {
    auto f = torvo::arrow_ext::fsl_to_float_values(arrow::make_array(vectors.data()));
    if (!f) return fail(TorvoError(f.error()));
    converted = std::static_pointer_cast<const arrow::FixedSizeListArray>(*f);
    input = converted.get();
  } else if (ct != vt || (ct != TypeId::kFloat16 && ct != TypeId::kFloat32 && ct != TypeId::kFloat64)) {
    return fail(TorvoError::index("Compute residual vector: centroids and vector type mismatch: centroid: " +
                                  centroids.value_type().to_string() + ", vector: " +
                                  vectors.value_type().to_string()));
  }
  if (!partitions && !distance_type) {
    return fail(TorvoError::internal("provide either partitions or distance type"));
  }
  const auto d = static_cast<size_t>(centroids.list_size());
  auto run = [&]<class T>(const T*) -> Result<std::shared_ptr<const arrow::FixedSizeListArray>> {
    std::span<const T> c = list_values<T>(centroids);
    std::span<const T> v = list_values<T>(*input);
    const size_t n = d == 0 ? 0 : v.size() / d;
    const size_t k = d == 0 ? 0 : c.size() / d;
    std::vector<uint32_t> parts(n, 0);
    // Given partition ids win over the distance type when the caller passes both. Ids beyond the
    // number of vectors are ignored.
    if (partitions) {
      // A vector without its partition id would silently take centroid 0's residual.
      if (static_cast<size_t>(partitions->length()) < n) {
        return fail(TorvoError::index("Compute residual vector: " + std::to_string(n) +
                                      " vectors but only " +
                                      std::to_string(partitions->length()) + " partition ids"));
      }
      for (size_t i = 0; i < n; ++i) parts[i] = partitions->value(static_cast<int64_t>(i));
    } else {
      TRY_ASSIGN(auto m, assign_all<T>(c, v, d, *distance_type));
      // A vector that was assigned no centroid is taken against centroid 0, so the output still
      // has one row per input vector, in the same order.
      for (size_t i = 0; i < n; ++i) parts[i] = m[i].value_or(0);
    }
    std::vector<T> out;
    out.reserve(n * d);
    for (size_t i = 0; i < n; ++i) {
      // Guards the centroid read below against ids from the caller: with 4 centroids, id 4 is
      // refused. It also catches an empty centroid set, where even the default id 0 has no row.
      if (parts[i] >= k) {
        return fail(TorvoError::index("Compute residual vector: partition " +
                                      std::to_string(parts[i]) + " has no centroid"));
      }
      for (size_t j = 0; j < d; ++j) {
        if constexpr (std::is_same_v<T, linalg::f16>) {
          // Half floats are subtracted as float32 and rounded back once. In all types the offsets
          // are row times d plus j: with d = 2, vector 1 in partition 2 takes values 2 and 3 minus
          // centroid values 4 and 5.
          out.push_back(linalg::f16::from_float(v[i * d + j].to_float() - c[parts[i] * d + j].to_float()));
        } else {
          out.push_back(v[i * d + j] - c[parts[i] * d + j]);
        }
      }
    }
    // The residuals of a training sample are as large as the sample: not copied once more.
    TRY_ASSIGN(auto list, fixed_size_list_owning<T>(std::move(out), static_cast<int32_t>(d)));
    return list;
  };
  switch (ct) {
    case TypeId::kFloat16: return run(static_cast<const linalg::f16*>(nullptr));
    case TypeId::kFloat32: return run(static_cast<const float*>(nullptr));
    default: return run(static_cast<const double*>(nullptr));
  }
}

bool is_usable_vector_row(const arrow::FixedSizeListArray& vectors, int64_t row) {
  if (vectors.is_null(row)) return false;
  const auto d = static_cast<int64_t>(vectors.list_size());
  const arrow::Array& child = *vectors.values();
  const int64_t start = vectors.value_offset(row);
  // The subspan calls below rely on this bound, since reading past the end of a span is undefined.
  if (start + d > child.length()) return false;
  // The element scan is skipped when the child has no nulls at all. A null anywhere in the child,
  // even in another row, makes it run for this row.
  if (child.null_count() > 0) {
    for (int64_t i = start; i < start + d; ++i) {
      if (child.is_null(i)) return false;
    }
  }
  const auto n = static_cast<size_t>(d);
  switch (child.type_id()) {
    case TypeId::kFloat16: return all_finite(primitive_values<linalg::f16>(child).subspan(start, n));
    case TypeId::kFloat32: return all_finite(primitive_values<float>(child).subspan(start, n));
    case TypeId::kFloat64: return all_finite(primitive_values<double>(child).subspan(start, n));
    case TypeId::kInt8:
    // Every 8-bit pattern is a valid integer, so there is nothing to test for finiteness.
    case TypeId::kUInt8: return true;
    // Vectors of other elements are neither quantized nor compared: no row of them is kept.
    default: return false;
  }
}

std::vector<uint32_t> usable_vector_rows(const arrow::FixedSizeListArray& vectors) {
  std::vector<uint32_t> out;
  for (int64_t i = 0; i < vectors.length(); ++i) {
    if (is_usable_vector_row(vectors, i)) out.push_back(static_cast<uint32_t>(i));
  }
  return out;
}

Result<std::optional<SimpleIndex>> SimpleIndex::build(
    const std::shared_ptr<const arrow::FixedSizeListArray>& centroids, DistanceType type) {
  const TypeId t = centroids->value_type().id();
  // Other element types get no index rather than an error, so the caller can fall back to
  // scanning; build_always refuses them instead.
  if (t != TypeId::kFloat16 && t != TypeId::kFloat32) return std::optional<SimpleIndex>{};
  // Read once per process; exact, case-sensitive. The environment is a start-up setting here,
  // as every other one the engine reads: reading it again at each build could race with a
  // thread that sets it, which the C library leaves undefined.
  static const std::string setting = [] {
    const char* v = std::getenv("TORVO_USE_HNSW_SPEEDUP_INDEXING");
    // The placeholder equals neither recognised word, so an unset variable, like any unknown
    // value, leaves the choice to the size rule.
    return v ? std::string(v) : std::string("\x01unset");
  }();
  // Both factors are widened to 64 bits before they are multiplied. 1,000 centroids of 1,024
  // dimensions hold 1,024,000 values and get a graph by default; at 768 dimensions they hold
  // 768,000 and do not.
  const uint64_t values = static_cast<uint64_t>(centroids->length()) *
                          static_cast<uint64_t>(centroids->list_size());
  const bool use = setting == "enabled" || (setting != "disabled" && values >= 1000000);
  if (!use) return std::optional<SimpleIndex>{};
  TRY_ASSIGN(auto index, build_always(centroids, type));
  return std::optional<SimpleIndex>(std::move(index));
}

Result<SimpleIndex> SimpleIndex::build_always(
    const std::shared_ptr<const arrow::FixedSizeListArray>& centroids, DistanceType type) {
  std::shared_ptr<const arrow::FixedSizeListArray> f32 = centroids;
  // Half floats are widened in row order with the list size unchanged, so row positions still name
  // the same centroids.
  if (centroids->value_type().id() == TypeId::kFloat16) {
    std::vector<float> v;
    for (auto h : list_values<linalg::f16>(*centroids)) v.push_back(h.to_float());
    TRY_ASSIGN(f32, fixed_size_list_from_values<float>(v, centroids->list_size()));
  } else if (centroids->value_type().id() != TypeId::kFloat32) {
    return fail(TorvoError::invalid_input("centroid index needs Float16 or Float32 centroids"));
  }
  SimpleIndex s;
  // The store must exist before the graph, which is built from its distances. Both are then held
  // by shared pointers, so copies of a SimpleIndex share them.
  TRY_ASSIGN(s.store_, FlatFloatStorage::from_vectors(f32, type));
  // Small and fast: the graph is rebuilt for every k-means iteration, and the nearest centroid
  // it finds need not be the exact one.
  TRY_ASSIGN(HNSW graph, HNSW::build(*s.store_, HnswBuildParams{.max_level = 7,
                                                                .m = 12,
                                                                .ef_construction = 15,
                                                                .prefetch_distance = 2}));
  s.index_ = std::make_shared<const HNSW>(std::move(graph));
  return s;
}

Result<std::pair<uint32_t, float>> SimpleIndex::search(std::span<const float> vector) const {
  auto q = arrow::Float32Array::from_values(vector);
  // The store computes the distances to the query while the graph decides which nodes to visit, so
  // the two members have to come from the same build.
  TRY_ASSIGN(auto eval, store_->dist_calculator_for_query(*q, std::nullopt));
  auto found = index_->search_nodes(*eval, 1, 15);
  if (found.empty()) return fail(TorvoError::index("centroid index is empty"));
  return std::pair{found.front().id, found.front().dist};
}

namespace {

// Adapts SimpleIndex to the interface k-means calls, and turns its errors into Arrow ones. It
// holds the index by value and so keeps the store and graph alive. It compiles for float and half
// float only, as other types lack to_float.
template <class T>
class SimpleIndexSearch final : public linalg::CentroidSearch<T> {
 public:
  explicit SimpleIndexSearch(SimpleIndex index) : index_(std::move(index)) {}
  arrow::Result<std::pair<uint32_t, float>> nearest(std::span<const T> query) const override {
    Result<std::pair<uint32_t, float>> r;
    if constexpr (std::is_same_v<T, float>) {
      r = index_.search(query);
    } else {
      std::vector<float> q(query.size());
      for (size_t i = 0; i < q.size(); ++i) q[i] = query[i].to_float();
      r = index_.search(q);
    }
    if (!r) return std::unexpected(r.error().to_arrow());
    return *r;
  }

 private:
  SimpleIndex index_;
};

class HnswCentroidGraphs final : public linalg::CentroidGraphBuilder {
 public:
  explicit HnswCentroidGraphs(bool always) : always_(always) {}
  arrow::Result<std::unique_ptr<linalg::CentroidSearch<linalg::f16>>> build(
      std::span<const linalg::f16> centroids, size_t dim, DistanceType type) const override {
    return make<linalg::f16>(centroids, dim, type);
  }
  arrow::Result<std::unique_ptr<linalg::CentroidSearch<float>>> build(
      std::span<const float> centroids, size_t dim, DistanceType type) const override {
    return make<float>(centroids, dim, type);
  }
  arrow::Result<std::unique_ptr<linalg::CentroidSearch<double>>> build(
      std::span<const double>, size_t, DistanceType) const override {
    // A null pointer inside a successful result says that there is no graph, without failing the
    // training.
    return std::unique_ptr<linalg::CentroidSearch<double>>();
  }

 private:
  template <class T>
  arrow::Result<std::unique_ptr<linalg::CentroidSearch<T>>> make(std::span<const T> centroids,
                                                                 size_t dim,
                                                                 DistanceType type) const {
    using Out = std::unique_ptr<linalg::CentroidSearch<T>>;
    // List sizes are 32-bit signed, so a dimension outside 1 to INT32_MAX cannot form a list. This
    // gives no graph even when always_ is set.
    if (dim == 0 || dim > static_cast<size_t>(INT32_MAX)) return Out();
    // The values are copied out of the span, so the finished index does not depend on the caller's
    // centroid buffer.
    TRY_ASSIGN(auto list,
               fixed_size_list_from_values<T>(std::vector<T>(centroids.begin(), centroids.end()),
                                              static_cast<int32_t>(dim)));
    std::optional<SimpleIndex> index;
    if (always_) {
      auto built = SimpleIndex::build_always(list, type);
      if (!built) return std::unexpected(built.error().to_arrow());
      index = std::move(*built);
    } else {
      auto built = SimpleIndex::build(list, type);
      if (!built) return std::unexpected(built.error().to_arrow());
      index = std::move(*built);
    }
    if (!index) return Out();
    return Out(std::make_unique<SimpleIndexSearch<T>>(std::move(*index)));
  }
  // When true, the environment setting and the size rule of SimpleIndex::build are both bypassed.
  bool always_;
};

}  // namespace

std::shared_ptr<const linalg::CentroidGraphBuilder> hnsw_centroid_graphs(bool always) {
  return std::make_shared<const HnswCentroidGraphs>(always);
}

}  // namespace torvo::index
