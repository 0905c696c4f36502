// Vector kernels, k-means and HNSW, each next to faiss measured in the same run (when built
// with faiss). A plain program rather than Google Benchmark: the HNSW figures are a recall/QPS
// sweep, not a timing loop. Run through bench/vector/run.sh.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench_data.h"
#include "platform/arrow/buffer.h"
#include "platform/runtime/parallel.h"
#include "torvo/core/cpu_pool.h"
#include "torvo/index/vector/hnsw.h"
#include "torvo/index/vector/rabitq_storage.h"
#include "torvo/index/vector/shuffler.h"
#include "torvo/index/vector/shuffler_choice.h"
#include "torvo/index/vector/storage.h"
#include "torvo/index/vector/vector_values.h"
#include "torvo/linalg/kernels.h"
#include "torvo/linalg/kmeans.h"

#ifdef KEVRILON_WITH_FAISS
#include <faiss/Clustering.h>
#include <faiss/IndexFlat.h>
#include <faiss/IndexHNSW.h>
#include <faiss/utils/distances.h>
#include <omp.h>
using FaissId = faiss::Index::idx_t;
#endif

namespace {

using namespace torvo;
using bench_data::Clock;
using bench_data::since;

// Best of `reps` runs of fn, in seconds.
template <class F>
double best_of(int reps, F&& fn) {
  // The minimum is kept because outside load can slow a run but not speed it up. The start value
  // is far above any real timing, so the first run replaces it; with no runs it comes back as it
  // is.
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    auto t = Clock::now();
    fn();
    best = std::min(best, since(t));
  }
  return best;
}

// Results of the timed loops are stored here. A volatile write counts as observable behaviour, so
// the compiler has to produce the value and cannot drop the loop that computed it.
volatile float g_sink;
volatile uint64_t g_sink64;

// The fixed seed makes the values repeat from run to run. Vectors and queries need different
// seeds: with the same one, the queries would be copies of the first vectors.
std::vector<float> uniform(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

// Each kernel reads the same rows in order, so its rate can be set against the plain xor stream: a
// kernel near that floor is limited by memory, one far below it by arithmetic.
void kernels() {
  const size_t dim = 128, n = 250000;
  const auto data = uniform(n * dim, 1);
  const auto q = uniform(dim, 2);
  // 250000 rows x 128 values x 4 bytes = 128,000,000 bytes, printed as 128 MB. That is more than
  // most caches hold, so the rows are largely streamed from memory.
  const double bytes = static_cast<double>(n * dim * sizeof(float));
  std::printf(
      "\n== Distance kernels: one query against %zu x %zu float32 (%.0f MB), single thread\n", n,
      dim, bytes / 1e6);
  std::printf("vector instructions in use: %s\n",
              linalg::using_vector_kernels() ? "AVX2/FMA/F16C" : "no");
  // The caller passes the bytes its own element type occupies, while vectors per second always
  // count n rows. A pass of 0.01 s over the float32 data prints 12.8 GB/s and 25 Mvec/s.
  auto report = [&](const char* name, double secs, double b) {
    std::printf("  %-34s %8.2f GB/s  %8.1f Mvec/s\n", name, b / secs / 1e9, n / secs / 1e6);
  };
  // The floor: streaming the same bytes with nothing but an integer xor.
  {
    const auto* words = reinterpret_cast<const uint64_t*>(data.data());
    // Two floats fill one 64-bit word: 32,000,000 floats give 16,000,000 words, with none left
    // over because dim is even.
    const size_t count = data.size() / 2;
    double s = best_of(5, [&] {
      uint64_t acc = 0;
      for (size_t i = 0; i < count; ++i) acc ^= words[i];
      g_sink64 = acc;
    });
    report("memory read floor (xor stream)", s, bytes);
  }
  // These are views, not copies, so q and data must stay unchanged and in scope while the lambdas
  // below use them.
  std::span<const float> qs(q), all(data);
  // Taking the kernel as a template parameter lets the compiler inline the lambda, so no indirect
  // call is added per row. Summing the distances makes every row's result count towards the sink.
  auto run = [&](const char* name, auto&& fn) {
    double s = best_of(5, [&] {
      float acc = 0;
      for (size_t i = 0; i < n; ++i) acc += fn(all.subspan(i * dim, dim));
      g_sink = acc;
    });
    report(name, s, bytes);
  };
  run("l2 f32", [&](std::span<const float> r) { return linalg::l2_distance(qs, r); });
  run("dot f32", [&](std::span<const float> r) { return linalg::dot_distance(qs, r); });
  // Computed outside the timed part, so the loop pays for the dot product and the row's norm but
  // not for the query's norm again on each row.
  const float qn = linalg::norm_l2(qs);
  run("cosine f32 (query norm once)",
      [&](std::span<const float> r) { return linalg::cosine_distance_with_norm(qs, qn, r); });
  {
    // Called through its own kernel table, past the choice of instruction set, so the portable
    // code is measured even where vector kernels are in use.
    const auto& slow = linalg::detail::portable_kernels();
    double s = best_of(3, [&] {
      float acc = 0;
      for (size_t i = 0; i < n; ++i) acc += slow.l2_f32(q.data(), data.data() + i * dim, dim);
      g_sink = acc;
    });
    report("l2 f32 portable path", s, bytes);
  }
  {
    std::vector<linalg::f16> h(data.size()), hq(dim);
    // The conversion is done before the clock starts. The timed loop then reads half-precision
    // values as they would be stored.
    for (size_t i = 0; i < data.size(); ++i) h[i] = linalg::f16::from_float(data[i]);
    for (size_t i = 0; i < dim; ++i) hq[i] = linalg::f16::from_float(q[i]);
    std::span<const linalg::f16> hs(h), hqs(hq);
    double s = best_of(5, [&] {
      float acc = 0;
      for (size_t i = 0; i < n; ++i) acc += linalg::l2_distance(hqs, hs.subspan(i * dim, dim));
      g_sink = acc;
    });
    // Two bytes per value instead of four: 64 MB for the same rows. At an equal vector rate this
    // line therefore shows half the GB/s of the float32 one.
    report("l2 f16 (bytes of f16 data)", s, bytes / 2);
  }
  {
    // Widened copies of the same values. They take 256 MB, twice the float32 bytes, which is why
    // the report below passes bytes * 2.
    std::vector<double> d(data.begin(), data.end()), dq(q.begin(), q.end());
    std::span<const double> ds(d), dqs(dq);
    double s = best_of(3, [&] {
      float acc = 0;
      for (size_t i = 0; i < n; ++i) acc += linalg::l2_distance(dqs, ds.subspan(i * dim, dim));
      g_sink = acc;
    });
    report("l2 f64 (bytes of f64 data)", s, bytes * 2);
  }
  {
    // Any bit pattern is a valid binary code, so the raw bytes of the floats serve as codes: 128
    // floats x 4 bytes = 512 bytes, or 4096 bits, per row.
    const auto* b = reinterpret_cast<const uint8_t*>(data.data());
    std::span<const uint8_t> bs(b, data.size() * 4), bq(b, dim * 4);
    double s = best_of(5, [&] {
      float acc = 0;
      for (size_t i = 0; i < n; ++i)
        acc += linalg::hamming_distance(bq, bs.subspan(i * dim * 4, dim * 4));
      g_sink = acc;
    });
    report("hamming u8 (512-byte codes)", s, bytes);
  }
#ifdef KEVRILON_WITH_FAISS
  {
    double s = best_of(5, [&] {
      float acc = 0;
      for (size_t i = 0; i < n; ++i) acc += faiss::fvec_L2sqr(q.data(), data.data() + i * dim, dim);
      g_sink = acc;
    });
    report("faiss fvec_L2sqr", s, bytes);
    // Allocated before timing, so the batched call is charged for writing its n distances but not
    // for obtaining the memory.
    std::vector<float> out(n);
    s = best_of(5, [&] { faiss::fvec_L2sqr_ny(out.data(), q.data(), data.data(), dim, n); });
    report("faiss fvec_L2sqr_ny (batched)", s, bytes);
    s = best_of(5, [&] {
      float acc = 0;
      for (size_t i = 0; i < n; ++i)
        acc += faiss::fvec_inner_product(q.data(), data.data() + i * dim, dim);
      g_sink = acc;
    });
    report("faiss fvec_inner_product", s, bytes);
  }
#endif
}

// Sum over all vectors of the squared distance to the nearest centroid.
double inertia(const std::vector<float>& data, const std::vector<float>& cents, size_t dim) {
  // Both arrays are flat and row-major, so their lengths must be whole multiples of dim. The
  // function works the same for either side's centroids, which makes the two inertias comparable.
  const size_t n = data.size() / dim, k = cents.size() / dim;
  auto* pool = torvo::cpu_runtime().value();
  auto parts =
      runtime::parallel_map_chunks(*pool, n, 2048, [&](size_t b, size_t e) {
        // One partial sum per chunk of up to 2048 rows. The workers share no running total, so no
        // locking is needed, and the parts are added up after the parallel call.
        double s = 0;
        for (size_t i = b; i < e; ++i) {
          float best = INFINITY;
          for (size_t j = 0; j < k; ++j) {
            best = std::min(
                best, linalg::l2_distance(std::span<const float>(data).subspan(i * dim, dim),
                                          std::span<const float>(cents).subspan(j * dim, dim)));
          }
          // Added up in double: a float total over tens of thousands of rows would lose the low
          // digits that tell two clusterings apart.
          s += best;
        }
        return s;
      }).value();
  double total = 0;
  for (double p : parts) total += p;
  return total;
}

// Both sides train on the same points with the same k and iteration count, and the result is
// judged by time and by inertia, since a faster run with worse centroids is no gain.
void kmeans() {
  const size_t dim = 128, n = 60000, k = 256, centres = 400;
  const uint32_t iters = 20;
  // One generator drives both the blob choice and the noise, so the data depends on the order of
  // the draws below; reordering them changes the data set and its inertia.
  std::mt19937 rng(5);
  std::normal_distribution<float> g(0.0f, 0.08f);
  // There are 400 blobs for 256 centroids, so some centroids must serve several blobs, and where
  // they settle shows in the inertia.
  auto means = uniform(centres * dim, 6);
  std::vector<float> data(n * dim);
  for (size_t i = 0; i < n; ++i) {
    const size_t c = rng() % centres;
    for (size_t e = 0; e < dim; ++e) data[i * dim + e] = means[c * dim + e] + g(rng);
  }
  std::printf("\n== K-means: %zu x %zu float32 (%zu blobs), k = %zu, %u iterations, 1 run\n", n,
              dim, centres, k, iters);
  // The data is copied or wrapped into the list array before the clock starts, so the timing
  // covers training alone.
  auto vectors = index::fixed_size_list_from_values<float>(data, static_cast<int32_t>(dim)).value();
  linalg::KMeansParams params;
  params.max_iters = iters;
  params.tolerance = 0.0;  // run every iteration, as faiss does
  auto t = Clock::now();
  auto model = linalg::KMeans::new_with_params(*vectors, k, params).value();
  const double ours_s = since(t);
  auto c = index::primitive_values<float>(*model.centroids);
  // Recomputed from the raw vectors rather than taken from the model, so both sides are measured
  // by the same function.
  const double ours_inertia = inertia(data, {c.begin(), c.end()}, dim);
  std::printf("  %-10s %8.2f s   inertia %.6g\n", "ours", ours_s, ours_inertia);
#ifdef KEVRILON_WITH_FAISS
  faiss::ClusteringParameters cp;
  cp.niter = static_cast<int>(iters);
  // A single run, to match ours; with more, faiss would repeat the clustering and keep the best
  // result, at several times the cost.
  cp.nredo = 1;
  cp.seed = 1234;
  faiss::Clustering clus(static_cast<int>(dim), static_cast<int>(k), cp);
  // Training uses this flat index to find each point's nearest centroid by exact search, so
  // faiss's assignment step is not approximate.
  faiss::IndexFlatL2 assigner(static_cast<FaissId>(dim));
  t = Clock::now();
  clus.train(static_cast<FaissId>(n), data.data(), assigner);
  const double faiss_s = since(t);
  const double faiss_inertia = inertia(data, clus.centroids, dim);
  // A ratio below 1 means our centroids lie closer to the points than faiss's; for example 0.99 is
  // one percent less inertia.
  std::printf("  %-10s %8.2f s   inertia %.6g   (ours / faiss inertia %.4f)\n", "faiss", faiss_s,
              faiss_inertia, ours_inertia / faiss_inertia);
#endif
}

// Counts the distances a search computes, so searches can be compared by work done as well as by
// time.
class CountingEvaluator final : public index::DistanceEvaluator {
 public:
  // Keeps a reference to the wrapped evaluator, which must outlive this object.
  explicit CountingEvaluator(const index::DistanceEvaluator& inner) : inner_(inner) {}
  float distance_to(uint32_t position) const override {
    ++count;
    return inner_.distance_to(position);
  }
  // Passed through without counting: the count covers single distances asked for through
  // distance_to.
  std::vector<float> distances_to_all(size_t keep) const override {
    return inner_.distances_to_all(keep);
  }
  void prefetch_vector(uint32_t position) const override { inner_.prefetch_vector(position); }
  // Mutable because the interface's methods are const. It is a plain integer, so one evaluator
  // must not be shared between threads; search_ours makes a new one per query.
  mutable uint64_t count = 0;

 private:
  const index::DistanceEvaluator& inner_;
};

// The storage uses L2 distance, the same measure as faiss::IndexHNSWFlat by default, so both sides
// rank the same neighbours.
std::shared_ptr<const index::FlatFloatStorage> float_storage(const std::vector<float>& data,
                                                             size_t dim) {
  auto vectors = index::fixed_size_list_from_values<float>(data, static_cast<int32_t>(dim)).value();
  return index::FlatFloatStorage::from_vectors(vectors, linalg::DistanceType::kL2).value();
}

// Our k nearest through our search, with the distances it computed.
std::vector<int64_t> search_ours(const index::HNSW& graph, const index::FlatFloatStorage& storage,
                                 std::span<const float> query, size_t k, size_t ef,
                                 uint64_t& distances) {
  auto q = arrow::Float32Array::from_values(std::vector<float>(query.begin(), query.end()));
  auto eval = storage.dist_calculator_for_query(*q, std::nullopt).value();
  // Wraps the storage's evaluator, which stays alive in eval until the function returns. The
  // virtual call and the increment add a little to the time of each distance.
  CountingEvaluator counting(*eval);
  std::vector<int64_t> ids;
  for (const auto& f : graph.search_nodes(counting, k, ef)) ids.push_back(f.id);
  // Added to the caller's total rather than assigned, so a sweep can pass the same variable for
  // all its queries.
  distances += counting.count;
  return ids;
}

#ifdef KEVRILON_WITH_FAISS
// A faiss index searching our graph: same vectors, our neighbour lists, entry node 0.
void copy_graph_into(const index::HNSW& graph, faiss::IndexHNSWFlat& out) {
  // Only the graph part of the index is written here. The caller must have put the vectors in the
  // index's storage under the same node numbers.
  faiss::HNSW& h = out.hnsw;
  const size_t n = graph.node_count();
  // In faiss a node's level is the number of levels it is on, so a node found on level 0 alone has
  // the value 1. That equals the number of neighbour lists our node holds.
  h.levels.assign(n, 0);
  h.offsets.assign(1, 0);
  for (size_t i = 0; i < n; ++i) {
    h.levels[i] = static_cast<int>(graph.node(static_cast<uint32_t>(i)).ids.size());
    // All lists of a node lie in one run of slots. With M = 20 level 0 has 40 slots and a higher
    // level 20, so a node on two levels moves the next offset by 60.
    h.offsets.push_back(h.offsets.back() + static_cast<size_t>(h.cum_nb_neighbors(h.levels[i])));
  }
  // A negative entry ends a list for faiss's search. Filling everything with -1 first means a list
  // shorter than its slots ends correctly without further work.
  h.neighbors.assign(h.offsets.back(), -1);
  size_t cut = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto& node = graph.node(static_cast<uint32_t>(i));
    for (size_t l = 0; l < node.ids.size(); ++l) {
      size_t begin, end;
      h.neighbor_range(static_cast<FaissId>(i), static_cast<int>(l), &begin, &end);
      const auto& list = *node.ids[l];
      // Lengths are compared before subtracting because both are unsigned and a shorter list would
      // wrap around. A list of 45 links with 40 slots adds 5.
      cut += list.size() > end - begin ? list.size() - (end - begin) : 0;
      for (size_t j = 0; j < list.size() && begin + j < end; ++j) {
        h.neighbors[begin + j] = static_cast<faiss::HNSW::storage_idx_t>(list[j]);
      }
    }
  }
  h.entry_point = 0;
  // faiss stores the number of the top level, our parameter the count of levels: 7 levels become
  // top level 6.
  h.max_level = graph.params().max_level - 1;
  if (cut) std::printf("  (%zu links past a list's limit left out of the copy)\n", cut);
}

// Our graph form of a faiss graph. Our searches start at node 0, so faiss's entry node and node
// 0 trade ids; `swap` maps between the two numberings (it is its own inverse).
index::HNSW copy_graph_from(const faiss::IndexHNSWFlat& in,
                            const std::function<uint32_t(uint32_t)>& swap) {
  const faiss::HNSW& h = in.hnsw;
  const size_t n = h.levels.size();
  // The reverse step: top level 6 means 7 levels, numbered 0 to 6.
  const size_t levels = static_cast<size_t>(h.max_level) + 1;
  std::vector<uint32_t> ids, neighbours;
  // Both offset lists start with 0 and gain an entry at each end, so they hold one more entry than
  // there are rows or levels, and row i's links are those from offsets[i] up to offsets[i + 1].
  std::vector<int32_t> offsets{0};
  std::vector<uint64_t> level_offsets{0};
  for (size_t l = 0; l < levels; ++l) {
    // Rows go out level by level, and by ascending new id within a level. The loop runs over new
    // ids and looks up the old one, so the trade with node 0 does not disturb that order.
    for (uint32_t id = 0; id < n; ++id) {
      const uint32_t old = swap(id);
      // The level value is a count: a node with the value 1 is on level 0 and is skipped from
      // level 1 on.
      if (static_cast<size_t>(h.levels[old]) <= l) continue;
      ids.push_back(id);
      size_t begin, end;
      h.neighbor_range(old, static_cast<int>(l), &begin, &end);
      // Stops at the first -1, since faiss fills a list from the front and leaves the rest of its
      // slots empty.
      for (size_t j = begin; j < end && h.neighbors[j] >= 0; ++j) {
        // Link targets need the same renumbering as the rows. Without it, links to the entry node
        // would lead to the node it traded places with.
        neighbours.push_back(swap(static_cast<uint32_t>(h.neighbors[j])));
      }
      // Written even when the node has no links, so that a node with an empty list keeps its row
      // and later rows stay aligned.
      offsets.push_back(static_cast<int32_t>(neighbours.size()));
    }
    level_offsets.push_back(ids.size());
  }
  index::HnswBuildParams params;
  params.max_level = static_cast<uint16_t>(levels);
  // faiss keeps no distances with its links, so the distance column is filled with zeros, one per
  // link, to have the shape the schema asks for.
  const std::vector<float> zeros(neighbours.size(), 0.0f);
  auto off = arrow::Buffer::from_vector(offsets);
  auto nlist = arrow::ListArray::make(arrow::Field("item", arrow::DataType::uint32(), true), off,
                                      arrow::UInt32Array::from_values(neighbours))
                   .value();
  auto dlist = arrow::ListArray::make(arrow::Field("item", arrow::DataType::float32(), true), off,
                                      arrow::Float32Array::from_values(zeros))
                   .value();
  // The level offsets travel in the schema's metadata: the rows themselves do not say where one
  // level ends and the next begins.
  auto schema = std::make_shared<const arrow::Schema>(index::HNSW::schema()->with_metadata(
      {{"torvo:hnsw", index::hnsw_metadata_json(0, params, level_offsets)}}));
  auto batch =
      arrow::RecordBatch::make(schema, {arrow::UInt32Array::from_values(ids), nlist, dlist})
          .value();
  return index::HNSW::load(batch).value();
}
#endif

// Order within the result does not matter. A missing result, which faiss reports as -1, turns into
// 4294967295 and matches no row number here.
size_t count_hits(const std::vector<uint32_t>& truth, std::span<const int64_t> found) {
  size_t hits = 0;
  for (int64_t id : found) hits += std::count(truth.begin(), truth.end(), static_cast<uint32_t>(id));
  return hits;
}

// Level-0 links: how many each node has, and how many nodes few others link to.
void print_degrees(const char* who, const index::HNSW& graph) {
  const size_t n = graph.node_count();
  // Incoming links are counted because a search reaches a node by following links to it: a node
  // with none cannot be found through level 0, whatever links it has itself.
  std::vector<uint32_t> in(n, 0);
  uint64_t out = 0;
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t v : *graph.node(i).ids[0]) ++in[v];
    out += graph.node(i).ids[0]->size();
  }
  // The counts are cumulative: a node with no incoming link is included in all three figures.
  const auto below = [&](uint32_t x) {
    return std::count_if(in.begin(), in.end(), [x](uint32_t d) { return d < x; });
  };
  std::printf(
      "  %s level 0: %.1f links per node; nodes linked from 0 / <3 / <6 others: %ld / %ld / %ld\n",
      who, static_cast<double>(out) / static_cast<double>(n), below(1), below(3), below(6));
}

void hnsw() {
  const size_t dim = 128, n = 100000, nq = 500, k = 10;
  std::printf(
      "\n== HNSW: %zu random %zu-d float32, M = 20, ef_construction = 150, %zu queries, "
      "recall@%zu, queries single-threaded\n",
      n, dim, nq, k);
  const auto data = uniform(n * dim, 11);
  const auto queries = uniform(nq * dim, 12);
  // The one storage serves for both building and searching our graph, so it must stay alive
  // through every sweep over that graph.
  auto storage = float_storage(data, dim);
  auto query = [&](size_t qi) { return std::span<const float>(queries).subspan(qi * dim, dim); };

  const auto truth = bench_data::exact_knn<uint32_t>(data, queries, dim, k);
  const std::vector<size_t> efs{16, 32, 64, 128, 256, 384, 512, 768, 1024, 1536};
  std::printf("  %-22s %6s %8s %10s %12s\n", "graph / search", "ef", "recall", "QPS", "dist/query");
  // One recall sweep; `search` answers (query number, ef) and adds the distances it computed.
  auto sweep = [&](const char* label, auto&& search) {
    bool reached = false;
    for (size_t ef : efs) {
      size_t hits = 0;
      uint64_t distances = 0;
      auto start = Clock::now();
      // Queries run one after another, so the QPS is that of a single thread. Counting the hits
      // falls inside the timing, but is at most 100 comparisons per query.
      for (size_t qi = 0; qi < nq; ++qi) {
        hits += count_hits(truth[qi], search(qi, ef, distances));
      }
      const double secs = since(start);
      // Out of 500 x 10 = 5000 true neighbours: 4750 hits give a recall of 0.95.
      const double recall = static_cast<double>(hits) / static_cast<double>(nq * k);
      std::printf("  %-22s %6zu %8.4f %10.0f %12.0f\n", label, ef, recall, nq / secs,
                  static_cast<double>(distances) / nq);
      // Marks the first width that reaches the target. The sweep goes on afterwards, so the table
      // shows the whole curve.
      if (!reached && recall >= 0.95) {
        std::printf("  %s reaches recall %.4f at ef %zu: %.0f QPS\n", label, recall, ef, nq / secs);
        reached = true;
      }
    }
  };

  index::HnswBuildParams params;  // defaults: M 20, ef_construction 150, 7 levels
  auto t = Clock::now();
  auto graph = index::HNSW::build(*storage, params).value();
  std::printf("  ours  build %.2f s\n", since(t));
  print_degrees("ours", graph);
  sweep("ours / ours", [&](size_t qi, size_t ef, uint64_t& distances) {
    return search_ours(graph, *storage, query(qi), k, ef, distances);
  });
#ifdef KEVRILON_WITH_FAISS
  // M and efConstruction repeat the defaults of our parameters by hand, and must be changed
  // together with them to keep the builds comparable.
  faiss::IndexHNSWFlat fidx(static_cast<int>(dim), 20);
  fidx.hnsw.efConstruction = 150;
  t = Clock::now();
  fidx.add(static_cast<FaissId>(n), data.data());
  std::printf("  faiss build %.2f s\n", since(t));
  // The build above has used faiss's full thread count. From here on one thread is used, to match
  // our searches, and the old count is put back at the end.
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  // This faiss takes the search width from the index only. Its statistics count the distances
  // of the level-0 search in n3.
  auto search_faiss = [&](faiss::IndexHNSWFlat& index, size_t qi, size_t ef, uint64_t& distances) {
    index.hnsw.efSearch = static_cast<int>(ef);
    std::vector<float> d(k);
    std::vector<FaissId> ids(k);
    // These statistics are global and grow with each search, so they are cleared first to leave
    // the work of this one query.
    faiss::hnsw_stats.reset();
    index.search(1, query(qi).data(), static_cast<FaissId>(k), d.data(), ids.data());
    distances += faiss::hnsw_stats.n3 + faiss::hnsw_stats.ndis;
    return std::vector<int64_t>(ids.begin(), ids.end());
  };
  sweep("faiss / faiss", [&](size_t qi, size_t ef, uint64_t& distances) {
    return search_faiss(fidx, qi, ef, distances);
  });
  // Each search over the other's graph: tells a graph that is harder to search from a search
  // that stops early.
  {
    faiss::IndexHNSWFlat mixed(static_cast<int>(dim), 20);
    // Adds the vectors to the flat storage alone. Calling add on the index itself would build
    // faiss's own graph, so the total is set by hand and the links are copied in.
    mixed.storage->add(static_cast<FaissId>(n), data.data());
    mixed.ntotal = static_cast<FaissId>(n);
    copy_graph_into(graph, mixed);
    sweep("ours / faiss search", [&](size_t qi, size_t ef, uint64_t& distances) {
      return search_faiss(mixed, qi, ef, distances);
    });
  }
  {
    const auto entry = static_cast<uint32_t>(fidx.hnsw.entry_point);
    // With entry node 37, node 37 becomes 0, node 0 becomes 37, and node 5 stays 5. Applying it
    // twice gives back the original id.
    auto swap = [entry](uint32_t id) { return id == entry ? 0u : id == 0 ? entry : id; };
    std::vector<float> swapped(data);
    // The vectors trade places as their ids do. Otherwise nodes 0 and entry would be compared by
    // each other's vector and the search would start at the wrong point.
    std::swap_ranges(swapped.begin(), swapped.begin() + static_cast<long>(dim),
                     swapped.begin() + static_cast<long>(entry * dim));
    auto swapped_storage = float_storage(swapped, dim);
    auto faiss_graph = copy_graph_from(fidx, swap);
    print_degrees("faiss", faiss_graph);
    sweep("faiss / ours search", [&](size_t qi, size_t ef, uint64_t& distances) {
      auto ids = search_ours(faiss_graph, *swapped_storage, query(qi), k, ef, distances);
      // Results come back in the traded numbering, while the true neighbours use the original one.
      for (auto& id : ids) id = swap(static_cast<uint32_t>(id));
      return ids;
    });
  }
  omp_set_num_threads(threads);
#endif
}

// Mean and sample standard deviation.
std::pair<double, double> mean_sd(const std::vector<double>& xs) {
  // Takes two passes, mean first. Values 0.90, 0.92 and 0.94 give mean 0.92 and deviation
  // sqrt(0.0008 / 2) = 0.02; a single value has deviation 0. The list must not be empty.
  double sum = 0, sq = 0;
  for (double x : xs) sum += x;
  const double mean = sum / static_cast<double>(xs.size());
  for (double x : xs) sq += (x - mean) * (x - mean);
  const double sd = xs.size() > 1 ? std::sqrt(sq / static_cast<double>(xs.size() - 1)) : 0.0;
  return {mean, sd};
}

// Recall of both builds over several data sets, to tell a difference between the graphs from the
// spread of one build. Build r draws its vectors and queries from seeds `seed` + 2r and
// `seed` + 2r + 1, or, with `fixed_data`, every build uses those of r = 0 and only the level draws
// change; our level draws come from the operating system's random source, faiss's from its
// generator seeded with r + 1. Searches run on every thread: only recall is compared here.
void hnsw_recall(size_t n, size_t reps, uint32_t seed, bool fixed_data) {
  const size_t dim = 128, nq = 1000, k = 10;
  const std::vector<size_t> efs{32, 64, 128, 256, 384, 512, 768, 1024, 1536};
  const index::HnswBuildParams params;  // faiss gets the same m and ef_construction below
  std::printf(
      "\n== HNSW recall@%zu over %zu builds (%s, first seed %u): %zu random %zu-d float32, "
      "%zu queries each; ours: m %llu (level-0 list %llu), ef_construction %llu, %u levels\n",
      k, reps, fixed_data ? "one data set" : "a data set each", seed, n, dim, nq,
      static_cast<unsigned long long>(params.m),
      static_cast<unsigned long long>(2 * params.m),
      static_cast<unsigned long long>(params.ef_construction), unsigned{params.max_level});
  auto* pool = torvo::cpu_runtime().value();
  std::vector<std::vector<double>> ours(efs.size()), faiss_recall(efs.size()), diff(efs.size());
  for (size_t r = 0; r < reps; ++r) {
    // The step of two leaves a seed free for the queries: from 1000, build 0 uses 1000 and 1001
    // and build 2 uses 1004 and 1005, so no two builds share a seed.
    const auto data_seed = static_cast<uint32_t>(seed + (fixed_data ? 0 : 2 * r));
    const auto data = uniform(n * dim, data_seed);
    const auto queries = uniform(nq * dim, data_seed + 1);
    auto storage = float_storage(data, dim);
    const auto truth = bench_data::exact_knn<uint32_t>(data, queries, dim, k);
    auto t = Clock::now();
    auto graph = index::HNSW::build(*storage, params).value();
    std::printf("  build %zu: ours build %.2f s", r, since(t));
#ifdef KEVRILON_WITH_FAISS
    faiss::IndexHNSWFlat fidx(static_cast<int>(dim), static_cast<int>(params.m));
    fidx.hnsw.efConstruction = static_cast<int>(params.ef_construction);
    // A new faiss index starts its level generator from a fixed state. Without this, every build
    // would repeat the same level draws and the spread would leave out that source of variation.
    fidx.hnsw.rng = faiss::RandomGenerator(static_cast<int64_t>(r + 1));
    t = Clock::now();
    fidx.add(static_cast<FaissId>(n), data.data());
    std::printf(", faiss build %.2f s", since(t));
    if (r == 0) {
      // Both sides must run with the same list limits and widths.
      std::printf("\n  faiss: level-0 list %d, upper lists %d, efConstruction %d, entry level %d",
                  fidx.hnsw.nb_neighbors(0), fidx.hnsw.nb_neighbors(1), fidx.hnsw.efConstruction,
                  fidx.hnsw.max_level);
    }
#endif
    std::printf("\n");
    print_degrees("ours", graph);
    std::printf("  %8s %8s %8s\n", "ef", "ours", "faiss");
    for (size_t e = 0; e < efs.size(); ++e) {
      // Atomic because chunks finish on different threads. Each one counts into its own local
      // first and adds once, so the threads seldom meet here.
      std::atomic<size_t> hits{0};
      (void)runtime::parallel_for(*pool, nq, [&](size_t b, size_t end) {
        size_t local = 0;
        // Needed for the call's signature; the count is dropped, as this comparison looks at
        // recall alone.
        uint64_t distances = 0;
        for (size_t qi = b; qi < end; ++qi) {
          local += count_hits(truth[qi], search_ours(graph, *storage,
                                                     std::span<const float>(queries).subspan(
                                                         qi * dim, dim),
                                                     k, efs[e], distances));
        }
        hits += local;
      });
      ours[e].push_back(static_cast<double>(hits.load()) / static_cast<double>(nq * k));
      std::printf("  %8zu %8.4f", efs[e], ours[e].back());
#ifdef KEVRILON_WITH_FAISS
      // The search width is read at search time, so one built graph serves for the whole list of
      // widths.
      fidx.hnsw.efSearch = static_cast<int>(efs[e]);
      std::vector<float> d(nq * k);
      std::vector<FaissId> ids(nq * k);
      fidx.search(static_cast<FaissId>(nq), queries.data(), static_cast<FaissId>(k), d.data(),
                  ids.data());
      size_t fh = 0;
      for (size_t qi = 0; qi < nq; ++qi) {
        // The batch search writes k ids per query in query order, so query qi has the ids from qi
        // * k up to (qi + 1) * k.
        fh += count_hits(truth[qi], std::span<const int64_t>(ids).subspan(qi * k, k));
      }
      faiss_recall[e].push_back(static_cast<double>(fh) / static_cast<double>(nq * k));
      // Paired per build: both graphs saw the same vectors and queries, so how hard a data set is
      // largely cancels out in the difference.
      diff[e].push_back(ours[e].back() - faiss_recall[e].back());
      std::printf(" %8.4f", faiss_recall[e].back());
#endif
      std::printf("\n");
    }
  }
  std::printf("  summary over %zu builds (mean ± sd; difference is ours − faiss, paired)\n", reps);
  std::printf("  %8s %18s %18s %18s %18s\n", "ef", "ours", "faiss", "difference",
              "difference min/max");
  for (size_t e = 0; e < efs.size(); ++e) {
    const auto [om, os] = mean_sd(ours[e]);
    std::printf("  %8zu %10.4f ± %.4f", efs[e], om, os);
#ifdef KEVRILON_WITH_FAISS
    const auto [fm, fs] = mean_sd(faiss_recall[e]);
    const auto [dm, ds] = mean_sd(diff[e]);
    std::printf(" %10.4f ± %.4f %+10.4f ± %.4f %+8.4f / %+.4f", fm, fs, dm, ds,
                *std::min_element(diff[e].begin(), diff[e].end()),
                *std::max_element(diff[e].begin(), diff[e].end()));
#endif
    std::printf("\n");
  }
}

}  // namespace

// The RaBitQ scan of one partition: full blocks through the 8-bit table against the exact
// per-row sum of the float table.
void rabitq_scan() {
  // One bit per dimension: 256 bits make 32 bytes per code.
  const size_t n = 200000, dim = 256, l = dim / 8;
  std::printf("\n== RaBitQ partition scan: %zu codes of %zu bits\n", n, dim);
  std::mt19937 rng(3);
  std::vector<uint8_t> rows(n * l);
  for (auto& b : rows) b = static_cast<uint8_t>(rng());
  auto codes = index::fixed_size_list_from_values<uint8_t>(rows, static_cast<int32_t>(l)).value();
  // The block scan reads codes in a packed layout, while the per-row loop below reads the plain
  // rows. Packing is done once, before any timing.
  auto packed = index::pack_rabitq_codes(*codes).value();
  auto bytes = index::list_values<uint8_t>(*packed);
  // 32 floats per code byte: 16 for the values of its low half, then 16 for its high half. For 32
  // bytes that is 1024 floats.
  auto table = uniform(32 * l, 4);
  const double block_s = best_of(5, [&] {
    auto ip = index::rabitq_block_inner_products(bytes, n, table);
    g_sink = ip[n / 2];
  });
  const double exact_s = best_of(5, [&] {
    float last = 0;
    for (size_t p = 0; p < n; ++p) {
      // Negative zero is the exact neutral element of float addition: adding any value to it gives
      // that value, including -0.0, which a start at +0.0 would turn into +0.0.
      float ip = -0.0f;
      for (size_t j = 0; j < l; ++j) {
        // For byte j = 3 with value 0xA7, the low half 7 picks entry 96 + 7 = 103, and the high
        // half 10 picks 96 + 16 + 10 = 122.
        ip += table[32 * j + (rows[p * l + j] & 15)];
        ip += table[32 * j + 16 + (rows[p * l + j] >> 4)];
      }
      last = ip;
    }
    g_sink = last;
  });
  const double gb = static_cast<double>(n * l) / 1e9;
  std::printf("  %-22s %8.2f ms  %6.2f GB/s of codes\n", "8-bit table, blocks", block_s * 1e3,
              gb / block_s);
  std::printf("  %-22s %8.2f ms  %6.2f GB/s of codes\n", "float table, per row", exact_s * 1e3,
              gb / exact_s);
}

// Rows regrouped by partition through the local disk, then every partition read back.
void shuffle() {
  // 2,000,000 rows in batches of 8192 make 245 batches, the last with 1152 rows.
  const size_t n = 2000000, partitions = 1024, batch = 8192;
  const int32_t code_bytes = 16;
  std::printf("\n== Shuffle: %zu rows (row id, partition id, %d code bytes), %zu partitions\n", n,
              code_bytes, partitions);
  std::mt19937 rng(9);
  auto schema = arrow::Schema::make(
      {arrow::Field("_rowid", arrow::DataType::uint64(), true),
       arrow::Field("__ivf_part_id", arrow::DataType::uint32(), true),
       arrow::Field("__pq_code",
                    arrow::DataType::fixed_size_list(
                        arrow::Field("item", arrow::DataType::uint8(), true), code_bytes),
                    true)});
  std::vector<arrow::RecordBatch> batches;
  for (size_t start = 0; start < n; start += batch) {
    std::vector<uint64_t> ids;
    std::vector<uint32_t> parts;
    std::vector<uint8_t> codes;
    for (size_t i = start; i < std::min(n, start + batch); ++i) {
      ids.push_back(i);
      // Partitions are drawn at random, about 8 rows per partition in a full batch, so the input
      // has no order a shuffler could profit from.
      parts.push_back(static_cast<uint32_t>(rng() % partitions));
      for (int32_t b = 0; b < code_bytes; ++b) codes.push_back(static_cast<uint8_t>(rng()));
    }
    auto list = index::fixed_size_list_from_values<uint8_t>(codes, code_bytes).value();
    batches.push_back(
        arrow::RecordBatch::make(schema, {arrow::UInt64Array::from_values(ids),
                                          arrow::UInt32Array::from_values(parts), list})
            .value());
  }
  // 8 bytes of row id, 4 of partition id and 16 of code are 28 bytes per row, 56 MB in all.
  const double mb = static_cast<double>(n) * (8 + 4 + code_bytes) / 1e6;
  for (bool legacy : {false, true}) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vector-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable string. Each shuffler gets a fresh
    // directory and finds no files of the other.
    const std::string dir = ::mkdtemp(tmpl.data());
    const auto out = io::ObjectPath::from_lenient(dir);
    auto store = io::ObjectStore::local();
    std::unique_ptr<index::Shuffler> shuffler;
    if (legacy) {
      shuffler = std::make_unique<index::PartitionFileShuffler>(out, store, nullptr, partitions,
                                                                std::nullopt);
    } else {
      shuffler = std::make_unique<index::SortedRunShuffler>(out, store, nullptr, partitions,
                                                            index::ShufflerChoice{}.batch_bytes);
    }
    // The batches are built beforehand and passed by copy, as the second shuffler needs the same
    // input again.
    auto t = Clock::now();
    auto reader =
        shuffler->shuffle(std::make_unique<arrow::VectorRecordBatchReader>(schema, batches))
            .value();
    const double shuffle_s = since(t);
    t = Clock::now();
    uint64_t rows = 0;
    for (uint64_t p = 0; p < partitions; ++p) {
      auto stream = reader->read_partition(p).value();
      // A null stream is taken as a partition without rows, and a null batch as the end of a
      // stream. The printed row count should equal n if no row was lost or doubled.
      while (stream) {
        auto b = stream->next().value();
        if (!b) break;
        rows += static_cast<uint64_t>(b->num_rows());
      }
    }
    const double read_s = since(t);
    std::printf("  %-16s shuffle %6.2f s (%6.1f MB/s)   read back %6.2f s (%llu rows)\n",
                legacy ? "file per part" : "sorted runs", shuffle_s, mb / shuffle_s, read_s,
                static_cast<unsigned long long>(rows));
    // Removed only once every partition has been read, since the reader works from what the
    // shuffler wrote there.
    std::filesystem::remove_all(dir);
  }
}

int main(int argc, char** argv) {
  // One section by name (kernels, kmeans, hnsw, rabitq, shuffle), or all of them;
  // "hnsw-recall [vectors] [builds] [seed] [fixed]" compares recall over several builds instead
  // (with "fixed", all over one data set).
  const std::string only = argc > 1 ? argv[1] : "";
  // Handled ahead of the other sections because it takes arguments of its own. It is not part of a
  // run without arguments.
  if (only == "hnsw-recall") {
    const size_t n = argc > 2 ? std::stoul(argv[2]) : 20000;
    const size_t reps = argc > 3 ? std::stoul(argv[3]) : 5;
    const auto seed = static_cast<uint32_t>(argc > 4 ? std::stoul(argv[4]) : 1000);
    const bool fixed = argc > 5 && std::string(argv[5]) == "fixed";
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    hnsw_recall(n, reps, seed, fixed);
    return 0;
  }
  auto run = [&](const char* name, void (*fn)()) {
    // An empty name runs every section. A name that matches none runs nothing, so only the header
    // lines appear.
    if (only.empty() || only == name) fn();
  };
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows while it runs
  std::printf("CPU threads for training and builds: %zu\n", torvo::cpu_thread_count().value());
#ifdef KEVRILON_WITH_FAISS
  std::printf("faiss: %d OpenMP threads\n", omp_get_max_threads());
#else
  std::printf("faiss: not built in\n");
#endif
  run("kernels", kernels);
  run("kmeans", kmeans);
  run("hnsw", hnsw);
  run("rabitq", rabitq_scan);
  run("shuffle", shuffle);
  return 0;
}
