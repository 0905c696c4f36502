// IVF partition search: queries per second at each nprobe with its recall@10, on one and four
// threads, for the flat, PQ and SQ storages, next to faiss's IndexIVFFlat, IndexIVFPQ and
// IndexIVFScalarQuantizer built over our own centroids (and, for PQ, our codebook) when built
// with faiss. Also the cold open of the index files plus the first query.
//
//   ivf_search_bench [rows=1000000] [nlist=1024] [queries=500] [types=IVF_FLAT,IVF_SQ,IVF_PQ]
//                    [metric=l2]
//
// metric is l2, dot or cosine; under dot and cosine faiss searches by inner product (cosine:
// over unit vectors and queries, its coarse quantizer L2 over our centroids as ours ranks them),
// and its similarities s are compared as our distances 1 - s. IVF_PQ4 is IVF_PQ with 4-bit
// codes next to faiss's IndexIVFPQFastScan with our codebook.  A quick check of every metric:
//   ivf_search_bench 100000 256 200 IVF_FLAT dot
// IVF_BENCH_FAISS_OWN_PQ=1 lets IndexIVFPQFastScan train its own codebook on the residuals of our
// centroids instead; IVF_BENCH_FAISS_PQ4_PLAIN=1 puts faiss's IndexIVFPQ with 4-bit codes (and our
// codebook) in its place.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench_data.h"
#include "torvo/dataset/index/index_test_util.h"
#include "torvo/index/index_store.h"
#include "torvo/index/vector/ivf_index.h"
#include "torvo/index/vector/vector_values.h"
#include "torvo/linalg/kernels.h"

#ifdef KEVRILON_WITH_FAISS
#include <omp.h>

#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFFlat.h>
#include <faiss/IndexIVFPQ.h>
#include <faiss/IndexIVFPQFastScan.h>
#include <faiss/IndexScalarQuantizer.h>

using FaissId = faiss::Index::idx_t;
#endif

namespace {

using namespace torvo;
using bench_data::Clock;
using bench_data::parallel;
using bench_data::recall;
using bench_data::since;
constexpr int32_t kDim = 128;
constexpr size_t kK = 10;

// The k nearest (distance, row) of one query, nearest first.
std::vector<std::pair<float, uint64_t>> search_hits(const index::IvfIndex& idx, const float* q,
                                                    size_t nprobe) {
  index::VectorQuery query;
  query.key = arrow::Float32Array::from_values(std::vector<float>(q, q + kDim));
  query.k = kK;
  query.maximum_nprobes = nprobe;
  index::NoPrefilter none;
  auto ranked = idx.find_partitions(query);
  if (!ranked) {
    std::fprintf(stderr, "%s\n", ranked.error().to_string().c_str());
    std::exit(1);
  }
  // One heap across the query's partitions, nearest first.
  auto b = idx.search_partitions(ranked->first, ranked->second, query, none, nullptr);
  if (!b) {
    std::fprintf(stderr, "%s\n", b.error().to_string().c_str());
    std::exit(1);
  }
  const auto& d = b->column(0)->as<arrow::Float32Array>();
  const auto& r = b->column(1)->as<arrow::UInt64Array>();
  std::vector<std::pair<float, uint64_t>> all;
  for (int64_t j = 0; j < b->num_rows(); ++j) all.emplace_back(d.value(j), r.value(j));
  return all;
}

std::vector<uint64_t> search_one(const index::IvfIndex& idx, const float* q, size_t nprobe) {
  std::vector<uint64_t> out;
  for (const auto& hit : search_hits(idx, q, nprobe)) out.push_back(hit.second);
  return out;
}

// Top-k overlap with ties aside: a row of the other answer missing from ours still counts when
// its distance equals our k-th (rows with equal codes tie, and each side breaks ties its own way).
double overlap_ties_aside(const std::vector<std::vector<std::pair<float, uint64_t>>>& ours,
                          const std::vector<std::vector<uint64_t>>& other_rows,
                          const std::vector<float>& other_distances) {
  size_t hit = 0, total = 0;
  for (size_t q = 0; q < ours.size(); ++q) {
    std::set<uint64_t> mine;
    for (const auto& h : ours[q]) mine.insert(h.second);
    const float kth = ours[q].empty() ? 0.0f : ours[q].back().first;
    for (size_t i = 0; i < other_rows[q].size(); ++i) {
      const float d = other_distances[q * kK + i];
      if (mine.count(other_rows[q][i]) ||
          std::fabs(d - kth) <= 1e-5f * std::max(1.0f, std::fabs(kth))) {
        ++hit;
      }
    }
    total += other_rows[q].size();
  }
  return static_cast<double>(hit) / static_cast<double>(std::max<size_t>(total, 1));
}

// The largest difference between the distances the two sides give one row found by both,
// relative to the distance where it exceeds 1 (dot distances of long vectors run to thousands).
double max_distance_difference(const std::vector<std::vector<std::pair<float, uint64_t>>>& ours,
                               const std::vector<std::vector<uint64_t>>& other_rows,
                               const std::vector<float>& other_distances) {
  double worst = 0;
  for (size_t q = 0; q < ours.size(); ++q) {
    for (size_t i = 0; i < other_rows[q].size(); ++i) {
      for (const auto& h : ours[q]) {
        if (h.second == other_rows[q][i]) {
          const float o = other_distances[q * kK + i];
          worst = std::max(worst, static_cast<double>(std::fabs(h.first - o) /
                                                      std::max(1.0f, std::fabs(o))));
        }
      }
    }
  }
  return worst;
}

// Each row scaled to length one.
std::vector<float> unit_rows(std::vector<float> v) {
  for (size_t r = 0; r * kDim < v.size(); ++r) {
    std::span<float> row(v.data() + r * kDim, kDim);
    const float n = linalg::norm_l2(std::span<const float>(row));
    for (float& x : row) x /= n;
  }
  return v;
}

// The k nearest rows of each query by 1 - (q . x), nearest first: the dot distance over `data`
// as given, the cosine distance when both are unit rows.
std::vector<std::vector<uint64_t>> exact_knn_dot(const std::vector<float>& data,
                                                 const std::vector<float>& queries) {
  const size_t n = data.size() / kDim, nq = queries.size() / kDim;
  std::vector<std::vector<uint64_t>> out(nq);
  parallel(std::max(1u, std::thread::hardware_concurrency() / 2), nq, [&](size_t q) {
    std::vector<std::pair<float, uint64_t>> all(n);
    std::span<const float> qv(queries.data() + q * kDim, kDim);
    for (size_t r = 0; r < n; ++r) {
      all[r] = {linalg::dot_distance(qv, std::span<const float>(data.data() + r * kDim, kDim)), r};
    }
    std::partial_sort(all.begin(), all.begin() + static_cast<long>(kK), all.end());
    for (size_t i = 0; i < kK; ++i) out[q].push_back(all[i].second);
  });
  return out;
}

struct Point {
  double recall, qps1, qps4;
  std::vector<std::vector<uint64_t>> got;
};

template <class Search>
Point measure(size_t nq, const std::vector<std::vector<uint64_t>>& truth, Search&& search) {
  std::vector<std::vector<uint64_t>> got(nq);
  auto t = Clock::now();
  for (size_t q = 0; q < nq; ++q) got[q] = search(q);
  const double one = since(t);
  t = Clock::now();
  parallel(4, nq, [&](size_t q) { got[q] = search(q); });
  const double four = since(t);
  const double r = recall(got, truth);
  return {r, nq / one, nq / four, std::move(got)};
}

}  // namespace

int main(int argc, char** argv) {
  const size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const size_t nlist = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const size_t nq = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 500;
  const std::string wanted = argc > 4 ? argv[4] : "IVF_FLAT,IVF_SQ,IVF_PQ";
  const std::string metric = argc > 5 ? argv[5] : "l2";
  if (metric != "l2" && metric != "dot" && metric != "cosine") {
    std::fprintf(stderr, "metric %s: l2, dot or cosine\n", metric.c_str());
    return 1;
  }
  const auto distance = metric == "dot"      ? linalg::DistanceType::kDot
                        : metric == "cosine" ? linalg::DistanceType::kCosine
                                             : linalg::DistanceType::kL2;
  std::vector<std::string> types;
  for (size_t at = 0; at <= wanted.size();) {
    const size_t end = std::min(wanted.find(',', at), wanted.size());
    if (end > at) types.push_back(wanted.substr(at, end - at));
    at = end + 1;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("ivf_search_bench: %zu x %d clustered vectors, nlist %zu, %zu queries, k %zu, %s\n",
              rows, kDim, nlist, nq, kK, metric.c_str());
  auto data = bench_data::clustered(rows, kDim, 1);
  const auto queries = bench_data::queries_near(data, kDim, nq, 2);
  // What faiss indexes and is asked: unit rows under cosine, the rows themselves otherwise.
  const std::vector<float> faiss_data = metric == "cosine" ? unit_rows(data) : std::vector<float>{};
  const std::vector<float> faiss_queries =
      metric == "cosine" ? unit_rows(queries) : std::vector<float>{};
  const float* fdata = metric == "cosine" ? faiss_data.data() : data.data();
  const float* fqueries = metric == "cosine" ? faiss_queries.data() : queries.data();
  auto t = Clock::now();
  auto truth = metric == "l2" ? bench_data::exact_knn<uint64_t>(data, queries, kDim, kK)
               : metric == "dot"
                   ? exact_knn_dot(data, queries)
                   : exact_knn_dot(faiss_data, faiss_queries);
  std::printf("ground truth %.1f s\n", since(t));

  std::vector<uint64_t> ids(rows);
  for (size_t i = 0; i < rows; ++i) ids[i] = i;
  auto vectors = *index::fixed_size_list_from_values(data, kDim);
  auto schema = arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::uint64(), true),
                                     arrow::Field("vec", vectors->type(), true)});
  auto batch = *arrow::RecordBatch::make(schema, {arrow::UInt64Array::from_values(ids), vectors});

  const auto root = std::filesystem::temp_directory_path() /
                    ("ivf_search_bench." + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  auto os = io::ObjectStore::local();
  std::shared_ptr<const arrow::FixedSizeListArray> centroids;
  const std::vector<size_t> nprobes = {1, 2, 4, 8, 16, 32, 64};

  for (const std::string& name : types) {
    // IVF_PQ4: the PQ storage with 4-bit codes.
    const bool pq4 = name == "IVF_PQ4";
    const std::string type = pq4 ? "IVF_PQ" : name;
    const std::string dir = (root / name).string();
    auto store = *index::TorvoIndexStore::make(os, dir, TorvoCache::disabled());
    testing::VectorIndexSpec spec;
    spec.type = type;
    spec.distance = distance;
    spec.num_partitions = nlist;
    spec.pq_sub_vectors = 16;
    spec.pq_bits = pq4 ? 4 : 8;
    spec.kmeans_iters = 10;
    spec.centroids = centroids;  // one training for all three
    if (type == "IVF_SQ") {
      // Bounds from the rows faiss trains its own on (the first 256 x 256), as many as an index
      // build samples for 8-bit codes.
      const size_t train = std::min<size_t>(rows, 256 * 256);
      auto sample = *index::fixed_size_list_from_values(
          std::vector<float>(data.begin(), data.begin() + static_cast<long>(train * kDim)), kDim);
      spec.sq = *index::ScalarQuantizer::build(*sample, 8);
    }
    t = Clock::now();
    if (auto w = testing::write_vector_index_files(*store, batch, "vec", spec); !w) {
      std::fprintf(stderr, "%s\n", w.error().to_string().c_str());
      return 1;
    }
    const double build = since(t);
    auto index_cache = TorvoCache::with_capacity(8ull << 30);
    t = Clock::now();
    auto opened = index::IvfIndex::open(store, type, index::SubIndexType::kFlat,
                                        type == "IVF_FLAT" ? index::StorageKind::kFlatFloat
                                        : type == "IVF_SQ" ? index::StorageKind::kSq
                                                           : index::StorageKind::kPq,
                                        nullptr, index_cache);
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().to_string().c_str());
      return 1;
    }
    auto idx = *opened;
    search_one(*idx, queries.data(), 16);
    const double cold = since(t);
    if (!centroids) centroids = idx->ivf_model().centroids;
    std::printf("\n%s: files written in %.1f s; cold open + first query (nprobe 16) %.1f ms\n",
                name.c_str(), build, cold * 1e3);
    if (!idx->prewarm()) return 1;
    std::printf("  %-8s %6s %10s %10s\n", "nprobe", "recall", "qps 1 thr", "qps 4 thr");
    std::map<size_t, std::vector<std::vector<uint64_t>>> ours;
    for (size_t np : nprobes) {
      auto p = measure(nq, truth, [&](size_t q) { return search_one(*idx, &queries[q * kDim], np); });
      std::printf("  ours %3zu %6.3f %10.0f %10.0f\n", np, p.recall, p.qps1, p.qps4);
      ours[np] = std::move(p.got);
    }
#ifdef KEVRILON_WITH_FAISS
    if (std::getenv("IVF_BENCH_NO_FAISS")) continue;  // our side only, for profiling
    auto cvals = index::list_values<float>(*centroids);
    // Ours ranks partitions by L2 under cosine (unit query, centroids as trained), by its own
    // distance otherwise.
    std::unique_ptr<faiss::IndexFlat> quantizer;
    if (metric == "dot") {
      quantizer = std::make_unique<faiss::IndexFlatIP>(kDim);
    } else {
      quantizer = std::make_unique<faiss::IndexFlatL2>(kDim);
    }
    quantizer->add(static_cast<FaissId>(nlist), cvals.data());
    const auto fmetric = metric == "l2" ? faiss::METRIC_L2 : faiss::METRIC_INNER_PRODUCT;
    std::unique_ptr<faiss::IndexIVF> fi;
    const bool fastscan = pq4 && !std::getenv("IVF_BENCH_FAISS_PQ4_PLAIN");
    if (type == "IVF_FLAT") {
      fi = std::make_unique<faiss::IndexIVFFlat>(quantizer.get(), kDim, nlist, fmetric);
    } else if (type == "IVF_SQ") {
      auto sq = std::make_unique<faiss::IndexIVFScalarQuantizer>(
          quantizer.get(), kDim, nlist, faiss::ScalarQuantizer::QT_8bit_uniform, fmetric, false);
      fi = std::move(sq);
    } else if (fastscan) {
      fi = std::make_unique<faiss::IndexIVFPQFastScan>(quantizer.get(), kDim, nlist, 16, 4, fmetric);
    } else {
      fi = std::make_unique<faiss::IndexIVFPQ>(quantizer.get(), kDim, nlist, 16, pq4 ? 4 : 8,
                                               fmetric);
    }
    fi->quantizer_trains_alone = 0;
    fi->is_trained = type == "IVF_FLAT";
    // Our codebook too: both sides code the same residuals the same way, and faiss splits its
    // tables per list as it does after its own training.
    auto use_our_codebook = [&](auto* ivfpq, const char* what) {
      auto book = idx->storage().pq_metadata().resolve_codebook();
      if (book && (*book)->value_type().id() == arrow::TypeId::kFloat32) {
        auto values = index::list_values<float>(**book);
        ivfpq->pq.centroids.assign(values.begin(), values.end());
        ivfpq->precompute_table();
        fi->is_trained = true;
        std::printf("  faiss %s uses our codebook (use_precomputed_table %d)\n", what,
                    ivfpq->use_precomputed_table);
      }
    };
    if (fastscan && std::getenv("IVF_BENCH_FAISS_OWN_PQ")) {
      std::printf("  faiss IndexIVFPQFastScan trains its own codebook\n");
    } else if (fastscan) {
      use_our_codebook(static_cast<faiss::IndexIVFPQFastScan*>(fi.get()), "IndexIVFPQFastScan");
    } else if (type == "IVF_PQ") {
      use_our_codebook(static_cast<faiss::IndexIVFPQ*>(fi.get()), "IndexIVFPQ");
    }
    t = Clock::now();
    if (!fi->is_trained) {
      const size_t train = std::min<size_t>(rows, 256 * 256);
      // The quantizer holds our centroids: only the codes are trained.
      fi->train(static_cast<FaissId>(train), fdata);
      fi->is_trained = true;
    }
    fi->add(static_cast<FaissId>(rows), fdata);
    std::printf("  faiss train + add %.1f s\n", since(t));
    for (size_t np : nprobes) {
      fi->nprobe = np;
      std::vector<std::vector<uint64_t>> got(nq);
      std::vector<float> d(nq * kK);
      std::vector<FaissId> l(nq * kK);
      omp_set_num_threads(1);
      auto t1 = Clock::now();
      for (size_t q = 0; q < nq; ++q) fi->search(1, &fqueries[q * kDim], kK, &d[q * kK], &l[q * kK]);
      const double one = since(t1);
      omp_set_num_threads(4);
      t1 = Clock::now();
      fi->search(static_cast<FaissId>(nq), fqueries, kK, d.data(), l.data());
      const double four = since(t1);
      if (metric != "l2") {
        for (float& x : d) x = 1.0f - x;  // similarity to our distance
      }
      for (size_t q = 0; q < nq; ++q) {
        for (size_t i = 0; i < kK; ++i) got[q].push_back(static_cast<uint64_t>(l[q * kK + i]));
      }
      // Top-10 overlap of the two answers at the same nprobe, as is and with ties aside.
      std::vector<std::vector<std::pair<float, uint64_t>>> hits(nq);
      for (size_t q = 0; q < nq; ++q) hits[q] = search_hits(*idx, &queries[q * kDim], np);
      std::printf(
          "  faiss%3zu %6.3f %10.0f %10.0f   overlap with ours %.4f, ties aside %.4f, max "
          "distance difference %.2g\n",
          np, recall(got, truth), nq / one, nq / four, recall(ours[np], got),
          overlap_ties_aside(hits, got, d), max_distance_difference(hits, got, d));
    }
#endif
  }
  std::filesystem::remove_all(root);
  return 0;
}
