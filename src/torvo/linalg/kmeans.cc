/*
 * Trains k-means centroids over fixed-size lists of half, single, double or byte values, bytes
 * being treated as bit vectors under Hamming distance. KMeans::new_with_params validates the input
 * and chooses between flat training and, for 257 clusters or more, repeated splitting of the
 * largest cluster; both rest on train_runs_typed. An iteration there assigns rows to centroids,
 * counts the clusters, then rebuilds the centroids from their members. KMeansState carries the
 * counts and a size weight into the next assignment, so the order of these steps matters. Parallel
 * loops give each task its own rows or clusters to write, which is why the result arrays need no
 * lock.
 */
#include "torvo/linalg/kmeans.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <atomic>
#include <mutex>
#include <queue>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/arrow/buffer.h"
#include "platform/runtime/parallel.h"
#include "torvo/core/cpu_pool.h"

namespace torvo::linalg {
namespace {

using arrow::ArrowError;
using arrow::TypeId;

// Turns a failure to obtain the runtime into an ArrowError, so the rest of the code deals with one
// error type.
arrow::Result<runtime::ThreadPool*> pool() {
  auto p = torvo::cpu_runtime();
  if (!p) return std::unexpected(ArrowError::compute(p.error().to_string()));
  return *p;
}

// body receives half-open index ranges and may run on several threads at once, so it must write
// only to slots belonging to its range. The call returns after the ranges are done, which lets
// callers pass lambdas that capture locals by reference.
arrow::Result<void> run_parallel(size_t n, const std::function<void(size_t, size_t)>& body,
                                 size_t grain = 0) {
  TRY_ASSIGN(auto* p, pool());
  auto r = runtime::parallel_for(*p, n, body, grain);
  if (!r) return std::unexpected(ArrowError::compute(r.error().to_string()));
  return {};
}

// A member's value in the type its cluster is summed in (exact for every element type).
template <class T>
centroid_sum_t<T> summand(T x) {
  if constexpr (std::is_same_v<T, f16>) {
    return x.to_double();
  } else {
    return x;
  }
}

// The perturbation of a re-seeded centroid, rounded to the element type.
template <class T>
T scaled(T a, double f) {
  if constexpr (std::is_same_v<T, f16>) {
    return f16::from_float(static_cast<float>(f) * a.to_float());
  } else {
    return static_cast<T>(f) * a;
  }
}

// Maps an element type to its Arrow array class and data type. The general template has no
// definition, so any other type fails to compile.
template <class T>
struct TypeOf;
template <>
struct TypeOf<f16> {
  using Array = arrow::Float16Array;
  static arrow::DataType type() { return arrow::DataType::float16(); }
};
template <>
struct TypeOf<float> {
  using Array = arrow::Float32Array;
  static arrow::DataType type() { return arrow::DataType::float32(); }
};
template <>
struct TypeOf<double> {
  using Array = arrow::Float64Array;
  static arrow::DataType type() { return arrow::DataType::float64(); }
};
template <>
struct TypeOf<uint8_t> {
  using Array = arrow::UInt8Array;
  static arrow::DataType type() { return arrow::DataType::uint8(); }
};

template <class T>
arrow::ArrayRef to_array(const std::vector<T>& values) {
  // The length counts values, not rows: k centroids of dimension d make an array of k * d.
  return TypeOf<T>::Array::make(TypeOf<T>::type(), arrow::Buffer::from_vector(values),
                                static_cast<int64_t>(values.size()));
}

// The child values of the list's slots, or the "data must be" error.
template <class T>
arrow::Result<std::span<const T>> list_values(const arrow::FixedSizeListArray& data) {
  const arrow::Array& child = *data.values();
  if (child.type_id() != TypeOf<T>::type().id()) {
    return std::unexpected(ArrowError::invalid_argument("KMeans: data must be " +
                                                        TypeOf<T>::type().to_string() +
                                                        ", got: " + child.type().to_string()));
  }
  const auto& p = child.as<typename TypeOf<T>::Array>();
  std::span<const T> all(p.raw_values(), static_cast<size_t>(p.length()));
  const size_t d = static_cast<size_t>(data.list_size());
  // Offset and length of the list array count lists, so both are multiplied by the list size:
  // offset 2, length 3 and size 4 select values 8 to 19. Both ends are clamped to the child's
  // length. The span points into the child's buffer, which must outlive it.
  const size_t begin = std::min(all.size(), static_cast<size_t>(data.offset()) * d);
  all = all.subspan(begin);
  return all.first(std::min(all.size(), static_cast<size_t>(data.length()) * d));
}

template <class T>
float distance(DistanceType type, std::span<const T> x, std::span<const T> c) {
  if constexpr (std::is_same_v<T, uint8_t>) {
    return hamming_distance(x, c);
  } else {
    // Anything other than L2 is scored as dot here, so the caller must refuse other metrics first;
    // compute_membership does. Bytes ignore the type altogether.
    return type == DistanceType::kL2 ? l2_distance(x, c) : dot_distance(x, c);
  }
}

// What one iteration hands to the next: the cluster sizes, which the next assignment penalises,
// and the weight to do it with. Starting the weight at FLT_MAX makes the first fmin choose
// size_penalty.
struct KMeansState {
  std::vector<uint64_t> sizes;
  float carried_weight = FLT_MAX;
};

}  // namespace

// Recounts the clusters into sizes, then derives the next size weight from the largest one: the
// gap between its farthest and its mean member distance, divided by n. Rows without a cluster are
// not counted.
float count_cluster_sizes(const PartitionStats& stats, std::vector<uint64_t>& sizes, size_t n) {
  std::fill(sizes.begin(), sizes.end(), 0);
  for (const auto& m : stats.membership) {
    if (m && *m < sizes.size()) ++sizes[*m];
  }
  // No vector placed: the largest cluster is empty and its mean distance 0 / 0, so the weight is
  // NaN, which the next iteration reads as "use size_penalty".
  if (sizes.empty() || n == 0) return std::numeric_limits<float>::quiet_NaN();
  const uint64_t top = *std::max_element(sizes.begin(), sizes.end());
  if (top == 0) return std::numeric_limits<float>::quiet_NaN();
  // Finds the largest cluster; among equals, the one that reaches the top count first in row order
  // wins. For memberships 0, 1, 1, 0 the top is 2 and cluster 1 gets there first.
  std::vector<uint64_t> running(sizes.size(), 0);
  size_t largest = 0;
  for (const auto& m : stats.membership) {
    if (m && *m < sizes.size() && ++running[*m] == top) {
      largest = *m;
      break;
    }
  }
  const float mean = static_cast<float>(stats.distance_sums[largest]) /
                     static_cast<float>(sizes[largest]);
  // With a farthest distance of 5, a mean of 3 and n = 1000, the weight is 0.002 for each member a
  // cluster holds.
  return (stats.max_distances[largest] - mean) / static_cast<float>(n);
}

namespace {

// Re-seeds every empty cluster from a large one, halving its count and perturbing both copies.
template <class T>
void split_empty_clusters(std::vector<T>& centroids, std::vector<uint64_t>& sizes, size_t dim,
                          size_t n) {
  const size_t k = sizes.size();
  // Returns before any random source is opened when no cluster is empty.
  if (std::find(sizes.begin(), sizes.end(), 0) == sizes.end()) return;
  std::random_device rd;
  std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
  std::mt19937_64 rng(seq);
  // If all n rows are placed, size - 1 summed over all clusters is n - k, so the values of p below
  // add up to 1. With n equal to k the division gives infinity for a cluster of two or more, which
  // is then accepted at once.
  const float denom = static_cast<float>(n >= k ? n - k : 0);
  for (size_t i = 0; i < k; ++i) {
    if (sizes[i] != 0) continue;
    // Without a cluster of two or more members nothing can be split; leave it empty.
    if (std::none_of(sizes.begin(), sizes.end(), [](uint64_t s) { return s >= 2; })) return;
    size_t j = 0;
    // Walks round the clusters, accepting j with probability p. For n = 100, k = 10 and a size of
    // 31, p is 30 / 90. Sizes of 0 and 1 give p of at most 0 or NaN and are never accepted, so the
    // donor has two or more members and cannot be i. The check above ensures that such a donor
    // exists.
    for (;;) {
      const float p = (static_cast<float>(sizes[j]) - 1.0f) / denom;
      // The shift leaves 24 random bits, and scaling by 2^-24 gives a value from 0 up to but not
      // including 1, exact in single precision.
      const float r = static_cast<float>(rng() >> 40) * (1.0f / 16777216.0f);
      if (p > r) break;
      j = (j + 1) % k;
    }
    // A donor of 7 gives 3 and keeps 4. Since it had at least two members, neither side ends at
    // zero and the total is unchanged.
    const uint64_t h = sizes[j] / 2;
    sizes[i] = h;
    sizes[j] -= h;
    for (size_t e = 0; e < dim; ++e) {
      T& ci = centroids[i * dim + e];
      T& cj = centroids[j * dim + e];
      const bool even = e % 2 == 0;
      // ci must be computed first, because the next line overwrites the cj it is copied from. The
      // factors are 1 + 2^-10 and 1 - 2^-10, swapped on odd coordinates, so the copies move apart
      // in opposite directions; a coordinate of zero stays equal in both.
      ci = scaled(cj, even ? 1.0009765625 : 0.9990234375);
      cj = scaled(cj, even ? 0.9990234375 : 1.0009765625);
    }
  }
}

// k distinct rows out of m, in the order drawn; a row whose vector (its bytes) repeats one already
// drawn is passed over while other vectors remain. Two centroids that start alike stay alike (each
// vector is as near to one as to the other), so one of them would end empty. With fewer than k
// distinct vectors the rows passed over fill the rest, in the order drawn.
template <class T>
std::vector<size_t> sample_row_indices(std::mt19937_64& rng, std::span<const T> data, size_t d,
                                       size_t m, size_t k) {
  std::vector<size_t> rows(m);
  for (size_t i = 0; i < m; ++i) rows[i] = i;
  std::vector<size_t> chosen, repeats;
  // The views point into data rather than owning copies, so data must stay in place while the set
  // is in use. Comparing bytes means 0.0 and -0.0 count as different vectors.
  std::unordered_set<std::string_view> seen;
  const size_t width = d * sizeof(T);
  for (size_t i = 0; i < m && chosen.size() < k; ++i) {
    // A partial shuffle: the pick comes from positions i to m - 1 and is swapped to the front, so
    // no row is drawn twice. The loop ends once k distinct vectors are found, or after all m rows.
    std::uniform_int_distribution<size_t> pick(i, m - 1);
    std::swap(rows[i], rows[pick(rng)]);
    const std::string_view bytes(reinterpret_cast<const char*>(data.data() + rows[i] * d), width);
    (seen.insert(bytes).second ? chosen : repeats).push_back(rows[i]);
  }
  // If the rows are A, A, B and k is 3, the second A is added here. The caller has checked that m
  // is at least k, so this always reaches k rows.
  for (size_t i = 0; chosen.size() < k && i < repeats.size(); ++i) chosen.push_back(repeats[i]);
  return chosen;
}

template <class T>
arrow::Result<KMeans> train_runs_typed(const arrow::FixedSizeListArray& input, size_t k,
                                       const KMeansParams& params, KMeansState& state) {
  const size_t d = static_cast<size_t>(input.list_size());
  if (d == 0) return std::unexpected(ArrowError::invalid_argument("chunk size must be non-zero"));
  if (k == 0) return std::unexpected(ArrowError::invalid_argument("KMeans: k must be at least 1"));
  const size_t n_all = static_cast<size_t>(input.length());
  // Training looks at no more than the first 512 * k rows; for k = 10 that is 5120, however long
  // the input.
  const size_t n = std::min(n_all, 512 * k);
  TRY_ASSIGN(std::span<const T> all, list_values<T>(input));
  std::span<const T> data = all.first(std::min(all.size(), n * d));
  const bool bits = std::is_same_v<T, uint8_t>;
  const DistanceType type = bits ? DistanceType::kHamming : params.distance_type;
  if (!bits && type != DistanceType::kL2 && type != DistanceType::kDot) {
    return std::unexpected(ArrowError::invalid_argument(
        "KMeans::find_partitions: " + std::string(to_string(type)) + " is not supported"));
  }
  if (state.sizes.size() != k) state.sizes.assign(k, 0);

  std::random_device rd;
  std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
  // One generator for every run, so that each run starts from rows of its own: a run started
  // where the last one was ends where it did, and the best of them is only that one.
  std::mt19937_64 rng(seq);
  // The sum of squared cluster sizes when all are equal, which is its least possible value. For n
  // = 100 and k = 4 it is 10000 / 4 = 2500, that is four times 25 squared.
  const float even_split = static_cast<float>(static_cast<uint64_t>(n) * n) / static_cast<float>(k);

  // An empty Float32 array stands for "no run has won yet". It is returned as it is if no run
  // reaches a loss below DBL_MAX, and hierarchical checks for that case.
  arrow::ArrayRef best = to_array(std::vector<float>{});
  double best_loss = DBL_MAX;
  for (size_t run = 0; run < params.redos; ++run) {
    std::vector<T> centroids;
    // Given centroids are used for every run, so the random draw applies only when there are none.
    if (params.init) {
      TRY_ASSIGN(std::span<const T> init, list_values<T>(*params.init));
      if (init.size() != k * d) {
        return std::unexpected(ArrowError::invalid_argument(
            "KMeans: initial centroids must hold k * dimension values"));
      }
      centroids.assign(init.begin(), init.end());
    } else {
      const size_t m = data.size() / d;
      if (m < k) {
        return std::unexpected(ArrowError::invalid_argument(
            "KMeans: training does not have sufficient data points: n(" + std::to_string(m) +
            ") is smaller than k(" + std::to_string(k) + ")"));
      }
      for (size_t row : sample_row_indices<T>(rng, data, d, m, k)) {
        centroids.insert(centroids.end(), data.begin() + row * d, data.begin() + (row + 1) * d);
      }
    }
    double prev_loss = DBL_MAX;
    double loss = DBL_MAX;
    for (uint32_t it = 1; it <= params.max_iters; ++it) {
      if (params.on_progress) params.on_progress(it, params.max_iters);
      // The weight in force is the smaller of the configured penalty and the one measured in the
      // previous iteration. NaN means that iteration placed no vector, and the configured penalty
      // applies.
      const float w = std::isnan(state.carried_weight)
                          ? params.size_penalty
                          : std::fmin(params.size_penalty, state.carried_weight);
      std::unique_ptr<CentroidSearch<T>> graph;
      if constexpr (!bits) {
        if (params.centroid_graph) {
          // Built anew in each iteration, because the centroids it indexes have moved since the
          // last one.
          TRY_ASSIGN(graph, params.centroid_graph->build(std::span<const T>(centroids), d, type));
        }
      }
      TRY_ASSIGN(PartitionStats stats, compute_partitions_with_stats<T>(centroids, data, d, type, w,
                                                                        &state.sizes, graph.get()));
      // Overwrites state.sizes, so it must come after the assignment above, which still needs the
      // previous counts, and before the division below, which needs the new ones.
      const float next_weight = count_cluster_sizes(stats, state.sizes, n);
      uint64_t sq = 0;
      for (uint64_t s : state.sizes) sq += s * s;
      loss = 0.0;
      for (double s : stats.distance_sums) loss += s;
      if constexpr (bits) {
        std::unordered_map<uint32_t, std::vector<size_t>> members;
        for (size_t i = 0; i < stats.membership.size(); ++i) {
          if (stats.membership[i]) members[*stats.membership[i]].push_back(i);
        }
        TRY_ASSIGN(auto modes, kmodes_centroids(k, members, data, d));
        // A cluster without members has no mode and becomes all zero bits.
        for (size_t i = 0; i < modes.size(); ++i) centroids[i] = modes[i].value_or(0);
      } else {
        // Float32 members are summed in single precision, as Float64 ones in double: a sum of
        // ones stops growing only at 2^24 members in one cluster, and double sums would double
        // the memory of the update for a large k and dimension. Float16 sums would fail at a
        // few thousand members, so they are kept in double (see CentroidSum).
        std::vector<centroid_sum_t<T>> sums(k * d, centroid_sum_t<T>{});
        TRY_ASSIGN(size_t threads, [&]() -> arrow::Result<size_t> {
          TRY_ASSIGN(auto* p, pool());
          return p->max_threads();
        }());
        // Small jobs use a single range. Otherwise k = 100 with 8 threads gives 12 clusters per
        // range and so nine ranges, the last holding four.
        const size_t per_range = (k < 16 || k < threads) ? k : k / threads;
        TRY(accumulate_centroid_sums<T>(sums, per_range, k, data, d, stats.membership));
        TRY(divide_centroid_sums<T>(sums, d, state.sizes));
        for (size_t i = 0; i < sums.size(); ++i) centroids[i] = centroid_value<T>(sums[i]);
        // Runs after the division: an empty cluster still has zero sums at that point and is
        // replaced by a perturbed copy of a finished centroid. Splitting also edits the counts,
        // which would spoil the means if done earlier.
        split_empty_clusters<T>(centroids, state.sizes, d, n);
      }
      // Adds a charge for imbalance. Sizes 70, 10, 10, 10 have squares summing to 5200, so with an
      // even split of 2500 the charge is 2700 * w. It uses the weight this assignment ran with,
      // hence carried_weight is replaced only afterwards.
      loss += static_cast<double>((static_cast<float>(sq) - even_split) * w);
      state.carried_weight = next_weight;
      // Stops when the loss changed by less than the given fraction of itself. In the first
      // iteration prev_loss is DBL_MAX, so an ordinary loss does not end the loop there.
      if (params.tolerance * loss > std::fabs(prev_loss - loss)) break;
      prev_loss = loss;
    }
    // On a tie the earlier run is kept, and a NaN loss never wins.
    if (loss < best_loss) {
      best_loss = loss;
      best = to_array(centroids);
    }
  }
  return KMeans{best, d, best_loss, type};
}

template <class T>
arrow::Result<KMeans> hierarchical(const arrow::FixedSizeListArray& input, size_t k,
                                   const KMeansParams& params) {
  const size_t d = static_cast<size_t>(input.list_size());
  TRY_ASSIGN(std::span<const T> all, list_values<T>(input));
  const size_t n = static_cast<size_t>(input.length());
  const DistanceType type = std::is_same_v<T, uint8_t> ? DistanceType::kHamming
                                                         : params.distance_type;
  // A cluster awaiting a possible split. members holds row numbers of the full input, not of a
  // subset, and id records the order of creation, which later fixes the output order.
  struct Cluster {
    std::vector<uint64_t> members;
    std::vector<T> centroid;
    size_t id;
    bool unsplittable;
  };
  // Puts the largest splittable cluster on top. One marked unsplittable surfaces only when all the
  // others are marked too.
  auto before = [](const Cluster& a, const Cluster& b) {
    if (a.unsplittable != b.unsplittable) return a.unsplittable;  // splittable ranks higher
    return a.members.size() < b.members.size();
  };
  std::priority_queue<Cluster, std::vector<Cluster>, decltype(before)> pending(before);
  size_t next_id = 0;

  // Every training starts from a state of its own: the cluster sizes and the carried size weight
  // of one split say nothing of the next one's clusters.
  const size_t k1 = std::min({n, k, params.hierarchical_k});
  KMeansState first_state;
  TRY_ASSIGN(KMeans first, train_runs_typed<T>(input, k1, params, first_state));
  TRY_ASSIGN(std::span<const T> c1, [&]() -> arrow::Result<std::span<const T>> {
    // A type other than T's means training returned its empty Float32 placeholder. For T = float
    // the types agree, and the empty centroid list leads to the pending.empty() error further
    // down.
    if (first.centroids->type_id() != TypeOf<T>::type().id()) {
      return std::unexpected(ArrowError::invalid_argument("No cluster can be further split"));
    }
    const auto& p = first.centroids->as<typename TypeOf<T>::Array>();
    return std::span<const T>(p.raw_values(), static_cast<size_t>(p.length()));
  }());
  // Assigns the whole input, including rows beyond the training limit, to the first centroids. No
  // sizes are passed, so this is a plain nearest-centroid assignment.
  TRY_ASSIGN(PartitionStats level, compute_partitions_with_stats<T>(c1, all, d, type, 0.0f, nullptr));
  std::vector<std::vector<uint64_t>> lists(c1.size() / d);
  for (size_t i = 0; i < level.membership.size(); ++i) {
    if (level.membership[i]) lists[*level.membership[i]].push_back(i);
  }
  for (size_t j = 0; j < lists.size(); ++j) {
    // Empty clusters are dropped, so the queue may start with fewer than k1 entries.
    if (lists[j].empty()) continue;
    pending.push(Cluster{std::move(lists[j]),
                         std::vector<T>(c1.begin() + j * d, c1.begin() + (j + 1) * d), next_id++,
                         false});
  }
  while (pending.size() < k) {
    if (pending.empty()) {
      return std::unexpected(ArrowError::invalid_argument("No cluster can be further split"));
    }
    Cluster top = pending.top();
    pending.pop();
    // The queue order makes this decisive: if the top is marked, or has fewer than two members,
    // nothing below it can be split either. The result then holds fewer than k centroids.
    if (top.unsplittable || top.members.size() < 2) {
      pending.push(std::move(top));
      break;
    }
    // The number of parts that may replace the popped cluster without exceeding k. With k = 300
    // and 256 pending, 255 remain after the pop and r is 45. It is at least 2, because the loop
    // runs only while fewer than k are pending.
    const size_t r = k - pending.size();
    const size_t hk = params.hierarchical_k;
    size_t s = 2;
    if (top.members.size() > hk) {
      // Aims for parts of about hk members or more. With hk = 16 and 1000 members, 1000 / 16 = 62,
      // so s is 16 if r allows; with 40 members it is 2.
      s = std::min({hk, r, top.members.size() / hk});
      if (s < 3) s = 2;
    }
    std::vector<T> values;
    values.reserve(top.members.size() * d);
    for (uint64_t row : top.members) {
      // Row i of values is row members[i] of the input. The split below depends on this to
      // translate its results back.
      values.insert(values.end(), all.begin() + row * d, all.begin() + (row + 1) * d);
    }
    TRY_ASSIGN(auto subset, arrow::FixedSizeListArray::make(
                                arrow::Field("item", TypeOf<T>::type(), true),
                                static_cast<int32_t>(d), to_array(values)));
    KMeansState state;
    TRY_ASSIGN(KMeans sub, train_runs_typed<T>(*subset, s, params, state));
    if (sub.centroids->type_id() != TypeOf<T>::type().id() || sub.centroids->length() == 0) {
      return std::unexpected(ArrowError::invalid_argument("No cluster can be further split"));
    }
    const auto& sp = sub.centroids->as<typename TypeOf<T>::Array>();
    std::span<const T> sc(sp.raw_values(), static_cast<size_t>(sp.length()));
    TRY_ASSIGN(PartitionStats split, compute_partitions_with_stats<T>(sc, values, d, type, 0.0f,
                                                                      nullptr));
    std::vector<std::vector<uint64_t>> parts(s);
    for (auto& p : parts) p.reserve((top.members.size() + s - 1) / s);
    for (size_t i = 0; i < split.membership.size(); ++i) {
      if (split.membership[i] && *split.membership[i] < s) {
        // Translates the row's position in the subset into its row number in the full input.
        parts[*split.membership[i]].push_back(top.members[i]);
      }
    }
    const size_t nonempty =
        std::count_if(parts.begin(), parts.end(), [](const auto& p) { return !p.empty(); });
    // Happens, for example, when all members are the same vector. Marking the cluster before
    // putting it back keeps the loop from choosing it again for ever.
    if (nonempty <= 1) {
      top.unsplittable = true;
      pending.push(std::move(top));
      continue;
    }
    // The parts take the place of the popped cluster, whose own centroid is not kept.
    for (size_t j = 0; j < s; ++j) {
      if (parts[j].empty()) continue;
      pending.push(Cluster{std::move(parts[j]),
                           std::vector<T>(sc.begin() + j * d, sc.begin() + (j + 1) * d), next_id++,
                           false});
    }
  }
  std::vector<Cluster> done;
  while (!pending.empty()) {
    done.push_back(pending.top());
    pending.pop();
  }
  // The queue yields clusters by size; sorting by id restores the order of creation.
  std::stable_sort(done.begin(), done.end(),
                   [](const Cluster& a, const Cluster& b) { return a.id < b.id; });
  std::vector<T> out;
  for (const auto& c : done) out.insert(out.end(), c.centroid.begin(), c.centroid.end());
  // The loss is reported as 0 because none is computed for the combined set of centroids.
  return KMeans{to_array(out), d, 0.0, type};
}

}  // namespace

// Gives each vector the centroid with the lowest score, by graph search or by scanning all of
// them. A vector that no centroid can score below the starting value, such as one containing NaN
// under L2, keeps an empty membership and an empty distance.
template <class T>
arrow::Result<Assignment> compute_membership(std::span<const T> centroids,
                                             std::span<const T> vectors, size_t dim,
                                             DistanceType type, float size_weight,
                                             const std::vector<uint64_t>* sizes,
                                             const CentroidSearch<T>* graph) {
  // A zero dimension or an unsupported distance is returned as an error rather than ending the
  // process: the trainer's callers turn it into an index error.
  if (dim == 0) return std::unexpected(ArrowError::invalid_argument("chunk_size must not be zero"));
  constexpr bool kBits = std::is_same_v<T, uint8_t>;
  if (!graph) {
    const bool ok = kBits ? type == DistanceType::kHamming
                          : (type == DistanceType::kL2 || type == DistanceType::kDot);
    if (!ok) {
      return std::unexpected(ArrowError::invalid_argument(
          "KMeans::find_partitions: " + std::string(to_string(type)) + " is not supported"));
    }
  }
  const size_t n = vectors.size() / dim;
  size_t k = centroids.size() / dim;
  if (sizes) k = std::min(k, sizes->size());
  Assignment out;
  // Sized before the parallel loop so that tasks write to separate elements and nothing is
  // reallocated under them.
  out.membership.resize(n);
  out.distances.resize(n);
  std::atomic<bool> failed{false};
  std::string failure;
  std::mutex failure_mu;  // guards `failure`; taken only on the error path
  // Float32 rows under L2 are scored eight centroids per pass over the row, with the same
  // distances as one call per centroid (so the same membership).
  std::optional<L2Rows> many;
  if constexpr (std::is_same_v<T, float>) {
    if (!graph && type == DistanceType::kL2 && k >= 8) {
      many.emplace(centroids.first(k * dim), dim);
    }
  }
  TRY(run_parallel(n, [&](size_t begin, size_t end) {
    // Scratch space of the task's own; sharing one buffer between threads would mix the scores of
    // different rows.
    std::vector<float> scored(many ? k : 0);
    for (size_t i = begin; i < end; ++i) {
      std::span<const T> x = vectors.subspan(i * dim, dim);
      if constexpr (std::is_same_v<T, float>) {
        if (many) {
          many->distances(x, scored);
          float best = INFINITY;
          std::optional<uint32_t> best_j;
          float best_d = 0.0f;
          for (size_t j = 0; j < k; ++j) {
            const float dj = scored[j];
            // The size term affects the choice but not the distance stored. With weight 0.01, a
            // centroid at 4 with 300 members scores 7 and loses to one at 5 with 100 members,
            // which scores 6; the distance recorded is 5.
            const float sj = sizes ? dj + size_weight * static_cast<float>((*sizes)[j]) : dj;
            if (sj < best) {
              best = sj;
              best_j = static_cast<uint32_t>(j);
              best_d = dj;
            }
          }
          if (best_j) {
            out.membership[i] = best_j;
            out.distances[i] = best_d;
          }
          continue;
        }
      }
      if (graph) {
        // The graph's answer is taken as it is: sizes and size_weight play no part on this path.
        auto r = graph->nearest(x);
        if (!r) {
          std::lock_guard lock(failure_mu);
          failed = true;
          failure = r.error().to_string();
          // Ends this range only; other ranges carry on. The error is reported once all have
          // finished, and if several fail, the message written last is the one returned.
          return;
        }
        out.membership[i] = r->first;
        out.distances[i] = r->second;
        continue;
      }
      float best = kBits ? FLT_MAX : INFINITY;
      std::optional<uint32_t> best_j;
      float best_d = 0.0f;
      for (size_t j = 0; j < k; ++j) {
        const float dj = distance<T>(type, x, centroids.subspan(j * dim, dim));
        const float sj = sizes ? dj + size_weight * static_cast<float>((*sizes)[j]) : dj;
        // The strict comparison gives ties to the lowest index and lets no NaN score win.
        if (sj < best) {
          best = sj;
          best_j = static_cast<uint32_t>(j);
          best_d = dj;
        }
      }
      if (best_j) {
        out.membership[i] = best_j;
        out.distances[i] = best_d;
      }
    }
  }));
  if (failed) return std::unexpected(ArrowError::compute(failure));
  return out;
}

template <class T>
arrow::Result<PartitionStats> compute_partitions_with_stats(std::span<const T> centroids,
                                                            std::span<const T> vectors, size_t dim,
                                                            DistanceType type, float size_weight,
                                                            const std::vector<uint64_t>* sizes,
                                                            const CentroidSearch<T>* graph) {
  TRY_ASSIGN(Assignment a,
             compute_membership<T>(centroids, vectors, dim, type, size_weight, sizes, graph));
  const size_t c = centroids.size() / dim;
  PartitionStats stats;
  stats.max_distances.assign(c, 0.0f);
  stats.distance_sums.assign(c, 0.0);
  for (size_t i = 0; i < a.membership.size(); ++i) {
    // Unplaced vectors add nothing to the statistics but keep their empty slot in membership,
    // which stays aligned with the input rows.
    if (!a.membership[i] || !a.distances[i] || *a.membership[i] >= c) continue;
    const uint32_t j = *a.membership[i];
    const float x = *a.distances[i];
    if (std::isnan(stats.max_distances[j]) || x > stats.max_distances[j]) stats.max_distances[j] = x;
    // Summed in double, so that small distances are not lost once a large cluster's total has
    // grown.
    stats.distance_sums[j] += static_cast<double>(x);
  }
  // Moved only after the loop, which still reads a.membership.
  stats.membership = std::move(a.membership);
  return stats;
}

template <class T>
arrow::Result<void> accumulate_centroid_sums(std::span<centroid_sum_t<T>> sums,
                                             size_t clusters_per_range, size_t k,
                                             std::span<const T> data, size_t dim,
                                             std::span<const std::optional<uint32_t>> membership) {
  if (dim == 0) return std::unexpected(ArrowError::invalid_argument("chunk size must be non-zero"));
  // Zero means one range covering every cluster; it also must not reach the division below.
  if (clusters_per_range == 0) clusters_per_range = k == 0 ? 1 : k;
  const size_t ranges = (k + clusters_per_range - 1) / clusters_per_range;
  const size_t rows = std::min(data.size() / dim, membership.size());
  return run_parallel(
      ranges,
      [&](size_t begin, size_t end) {
        for (size_t c = begin; c < end; ++c) {
          const size_t lo = c * clusters_per_range;
          const size_t hi = std::min(k, lo + clusters_per_range);
          // Each range scans all rows but takes only those of its own clusters, so no two tasks
          // touch the same sum. A cluster's members are added in row order, which makes the sums
          // independent of how the clusters were divided among tasks.
          for (size_t i = 0; i < rows; ++i) {
            const auto& m = membership[i];
            if (!m || *m < lo || *m >= hi) continue;
            centroid_sum_t<T>* sum = sums.data() + static_cast<size_t>(*m) * dim;
            const T* row = data.data() + i * dim;
            // Adds to whatever sums already holds, so the caller must pass it zeroed for a fresh
            // total.
            for (size_t e = 0; e < dim; ++e) sum[e] += summand(row[e]);
          }
        }
      },
      1);
}

template <class T>
arrow::Result<void> divide_centroid_sums(std::span<centroid_sum_t<T>> sums, size_t dim,
                                         std::span<const uint64_t> sizes) {
  using Sum = centroid_sum_t<T>;
  if (dim == 0) return std::unexpected(ArrowError::invalid_argument("chunk size must be non-zero"));
  const size_t rows = std::min(sums.size() / dim, sizes.size());
  return run_parallel(rows, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      // An empty cluster is left untouched rather than divided by zero.
      if (sizes[i] == 0) continue;
      // One reciprocal serves the whole row. Multiplying by it can differ in the last bit from
      // dividing each value.
      const Sum r = Sum(1) / static_cast<Sum>(sizes[i]);
      for (size_t e = 0; e < dim; ++e) sums[i * dim + e] *= r;
    }
  });
}

arrow::Result<std::vector<std::optional<uint8_t>>> kmodes_centroids(
    size_t k, const std::unordered_map<uint32_t, std::vector<size_t>>& members,
    std::span<const uint8_t> data, size_t dim) {
  std::vector<std::optional<uint8_t>> out(k * dim);
  TRY(run_parallel(k, [&](size_t begin, size_t end) {
    std::vector<uint32_t> counts(dim * 8);
    for (size_t c = begin; c < end; ++c) {
      auto it = members.find(static_cast<uint32_t>(c));
      // A cluster absent from members keeps empty optionals, which tells the caller that it had no
      // rows.
      if (it == members.end()) continue;
      std::fill(counts.begin(), counts.end(), 0);
      for (size_t r : it->second) {
        const uint8_t* row = data.data() + r * dim;
        // Bits are numbered from the least significant bit of each byte: j = 10 is bit 2 of byte
        // 1. The rebuilding loop below uses the same numbering.
        for (size_t j = 0; j < dim * 8; ++j) counts[j] += (row[j / 8] >> (j % 8)) & 1;
      }
      const auto m = static_cast<uint32_t>(it->second.size());
      for (size_t b = 0; b < dim; ++b) {
        uint8_t byte = 0;
        for (size_t bit = 0; bit < 8; ++bit) {
          // Needs a strict majority: 3 of 5 sets the bit since 6 > 5, while 2 of 4 leaves it
          // clear.
          if (2 * counts[b * 8 + bit] > m) byte |= static_cast<uint8_t>(1u << bit);
        }
        out[c * dim + b] = byte;
      }
    }
  }));
  return out;
}

// The templates are defined in this source file, so code elsewhere can link only to the element
// types instantiated here.
#define KEV_KMEANS_INSTANCES(T)                                                                  \
  template arrow::Result<Assignment> compute_membership<T>(                                      \
      std::span<const T>, std::span<const T>, size_t, DistanceType, float,                       \
      const std::vector<uint64_t>*, const CentroidSearch<T>*);                                   \
  template arrow::Result<PartitionStats> compute_partitions_with_stats<T>(                        \
      std::span<const T>, std::span<const T>, size_t, DistanceType, float,                       \
      const std::vector<uint64_t>*, const CentroidSearch<T>*);
// The assignment functions exist for all four element types. The two sum helpers further down
// leave out uint8_t, whose centroids come from kmodes_centroids.
KEV_KMEANS_INSTANCES(f16)
KEV_KMEANS_INSTANCES(float)
KEV_KMEANS_INSTANCES(double)
KEV_KMEANS_INSTANCES(uint8_t)
#define KEV_SUM_INSTANCES(T)                                                                      \
  template arrow::Result<void> accumulate_centroid_sums<T>(                                      \
      std::span<centroid_sum_t<T>>, size_t, size_t, std::span<const T>, size_t,                  \
      std::span<const std::optional<uint32_t>>);                                                 \
  template arrow::Result<void> divide_centroid_sums<T>(std::span<centroid_sum_t<T>>, size_t,     \
                                                       std::span<const uint64_t>);
KEV_SUM_INSTANCES(f16)
KEV_SUM_INSTANCES(float)
KEV_SUM_INSTANCES(double)

arrow::Result<KMeans> KMeans::train_runs(const arrow::FixedSizeListArray& data, size_t k,
                                         const KMeansParams& params) {
  // The state starts fresh in each call, so nothing carries over from an earlier training.
  KMeansState state;
  switch (data.value_type().id()) {
    case TypeId::kFloat16: return train_runs_typed<f16>(data, k, params, state);
    case TypeId::kFloat32: return train_runs_typed<float>(data, k, params, state);
    case TypeId::kFloat64: return train_runs_typed<double>(data, k, params, state);
    case TypeId::kUInt8: return train_runs_typed<uint8_t>(data, k, params, state);
    default:
      return std::unexpected(ArrowError::invalid_argument(
          "KMeans: data must be Float32, got: " + data.value_type().to_string()));
  }
}

arrow::Result<KMeans> KMeans::new_with_params(const arrow::FixedSizeListArray& data, size_t k,
                                              const KMeansParams& params) {
  const auto n = static_cast<size_t>(data.length());
  if (n < k) {
    return std::unexpected(ArrowError::invalid_argument(
        "KMeans: training does not have sufficient data points: n(" + std::to_string(n) +
        ") is smaller than k(" + std::to_string(k) + ")"));
  }
  // k = 256 still trains flat. Splitting also needs hierarchical_k of at least 2, because a first
  // level of one cluster would divide nothing.
  const bool hier = k >= 257 && params.hierarchical_k >= 2;
  const TypeId t = data.value_type().id();
  // Bytes are accepted only with Hamming. Floating-point input passes with any metric at this
  // point, and train_runs_typed then refuses all but L2 and dot.
  const bool ok = (t == TypeId::kUInt8 && params.distance_type == DistanceType::kHamming) ||
                  t == TypeId::kFloat16 || t == TypeId::kFloat32 || t == TypeId::kFloat64;
  if (!ok) {
    return std::unexpected(ArrowError::invalid_argument(
        "KMeans: can not train data type " + data.value_type().to_string() +
        " with distance type: " + std::string(to_string(params.distance_type))));
  }
  if (!hier) return train_runs(data, k, params);
  switch (t) {
    case TypeId::kFloat16: return hierarchical<f16>(data, k, params);
    case TypeId::kFloat32: return hierarchical<float>(data, k, params);
    case TypeId::kFloat64: return hierarchical<double>(data, k, params);
    // Only bytes can arrive here, since the check above has turned away every other type.
    default: return hierarchical<uint8_t>(data, k, params);
  }
}

}  // namespace torvo::linalg
