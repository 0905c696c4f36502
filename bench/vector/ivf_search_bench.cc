// IVF partition search: queries per second at each nprobe with its recall@10, on one and four
// threads, for the flat, PQ and SQ storages, next to faiss's IndexIVFFlat, IndexIVFPQ and
// IndexIVFScalarQuantizer built over our own centroids (and, for PQ, our codebook) when built
// with faiss. Also the cold open of the index files plus the first query.
//
//   ivf_search_bench [rows=1000000] [nlist=1024] [queries=500] [types=IVF_FLAT,IVF_SQ,IVF_PQ]
//                    [metric=l2] [data=clustered]
//
// data is clustered (rows x 128, queries near rows) or fashion: Debian's Fashion-MNIST, its
// 60,000 train images (784-d) as the rows and the first of its test images as the queries
// (at most 1,000; rows 0 takes them all), e.g.
//   ivf_search_bench 0 256 1000 IVF_FLAT,IVF_SQ,IVF_PQ,IVF_PQ4 l2 fashion
//
// metric is l2, dot or cosine; under dot and cosine faiss searches by inner product (cosine:
// over unit vectors and queries, its coarse quantizer L2 over our centroids as ours ranks them),
// and its similarities s are compared as our distances 1 - s. IVF_PQ4 is IVF_PQ with 4-bit
// codes next to faiss's IndexIVFPQ with 4-bit codes and our codebook, and next to the
// IndexIVFPQFastScan converted from that filled index. A quick check of every metric:
//   ivf_search_bench 100000 256 200 IVF_FLAT dot
// Environment:
//   IVF_BENCH_SHOW_PARTITIONS=1   at nprobe 1, each query whose top-10 differs from faiss's: the
//                                 first partition each side probes and both sides' top three
//                                 centroid distances
//   IVF_BENCH_FASTSCAN_IMPLEM=0,12  FastScan search implementations to run (default 0);
//   IVF_BENCH_FASTSCAN_QBS=N      its query batch setting
//   IVF_BENCH_FAISS_OWN_PQ=1      FastScan trains its own codebook on the residuals of our
//                                 centroids instead
//   IVF_BENCH_FAISS_PQ4_PLAIN=1   faiss's plain 4-bit IndexIVFPQ alone
//   IVF_BENCH_ROUNDS=N            then N alternated rounds per nprobe 1-16, ours and faiss's
//                                 (and FastScan's for IVF_PQ4): one thread in queries per CPU
//                                 second of the searching thread, four threads in queries per
//                                 wall second and per process CPU second
//   IVF_BENCH_OUR_ASSIGNMENT=1    faiss's lists filled with the rows as our index stored them
//                                 (add_core) instead of by its own quantizer search: the same
//                                 partitions on both sides, and no faiss assignment pass (with
//                                 Debian's reference BLAS it takes minutes at 1 M rows)
//   IVF_BENCH_ALL_PARTITIONS=1    also nprobe = nlist (every row scored: brute force)
//   IVF_BENCH_NO_FAISS=1          our side only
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

#include <time.h>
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
// The width of the rows: 128 for the clustered data, 784 for Fashion-MNIST.
int32_t g_dim = 128;
constexpr size_t kK = 10;

// The k nearest (distance, row) of one query, nearest first.
std::vector<std::pair<float, uint64_t>> search_hits(const index::IvfIndex& idx, const float* q,
                                                    size_t nprobe) {
  index::VectorQuery query;
  query.key = arrow::Float32Array::from_values(std::vector<float>(q, q + g_dim));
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
  for (size_t r = 0; r * g_dim < v.size(); ++r) {
    std::span<float> row(v.data() + r * g_dim, g_dim);
    const float n = linalg::norm_l2(std::span<const float>(row));
    for (float& x : row) x /= n;
  }
  return v;
}

// The k nearest rows of each query by 1 - (q . x), nearest first: the dot distance over `data`
// as given, the cosine distance when both are unit rows.
std::vector<std::vector<uint64_t>> exact_knn_dot(const std::vector<float>& data,
                                                 const std::vector<float>& queries) {
  const size_t n = data.size() / g_dim, nq = queries.size() / g_dim;
  std::vector<std::vector<uint64_t>> out(nq);
  parallel(std::max(1u, std::thread::hardware_concurrency() / 2), nq, [&](size_t q) {
    std::vector<std::pair<float, uint64_t>> all(n);
    std::span<const float> qv(queries.data() + q * g_dim, g_dim);
    for (size_t r = 0; r < n; ++r) {
      all[r] = {linalg::dot_distance(qv, std::span<const float>(data.data() + r * g_dim, g_dim)), r};
    }
    std::partial_sort(all.begin(), all.begin() + static_cast<long>(kK), all.end());
    for (size_t i = 0; i < kK; ++i) out[q].push_back(all[i].second);
  });
  return out;
}

// CPU seconds run by the calling thread (CLOCK_THREAD_CPUTIME_ID) or by every thread of the
// process (CLOCK_PROCESS_CPUTIME_ID).
double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double thread_cpu_seconds() { return cpu_seconds(CLOCK_THREAD_CPUTIME_ID); }
double process_cpu_seconds() { return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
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
  size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const size_t nlist = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  size_t nq = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 500;
  const std::string wanted = argc > 4 ? argv[4] : "IVF_FLAT,IVF_SQ,IVF_PQ";
  const std::string metric = argc > 5 ? argv[5] : "l2";
  const std::string set = argc > 6 ? argv[6] : "clustered";
  if (set != "clustered" && set != "fashion") {
    std::fprintf(stderr, "data %s: clustered or fashion\n", set.c_str());
    return 1;
  }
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
  std::vector<float> data, queries;
  if (set == "fashion") {
    auto fm = bench_data::fashion(rows);
    g_dim = static_cast<int32_t>(fm.dim);
    rows = fm.n;
    nq = std::min(nq, fm.nq);
    data = std::move(fm.base);
    queries = std::move(fm.queries);
    queries.resize(nq * g_dim);
  } else {
    data = bench_data::clustered(rows, g_dim, 1);
    queries = bench_data::queries_near(data, g_dim, nq, 2);
  }
  std::printf("ivf_search_bench: %zu x %d %s vectors, nlist %zu, %zu queries, k %zu, %s\n", rows,
              g_dim, set.c_str(), nlist, nq, kK, metric.c_str());
  // What faiss indexes and is asked: unit rows under cosine, the rows themselves otherwise.
  const std::vector<float> faiss_data = metric == "cosine" ? unit_rows(data) : std::vector<float>{};
  const std::vector<float> faiss_queries =
      metric == "cosine" ? unit_rows(queries) : std::vector<float>{};
  const float* fdata = metric == "cosine" ? faiss_data.data() : data.data();
  const float* fqueries = metric == "cosine" ? faiss_queries.data() : queries.data();
  auto t = Clock::now();
  auto truth = metric == "l2" ? bench_data::exact_knn<uint64_t>(data, queries, g_dim, kK)
               : metric == "dot"
                   ? exact_knn_dot(data, queries)
                   : exact_knn_dot(faiss_data, faiss_queries);
  std::printf("ground truth %.1f s\n", since(t));

  const auto root = std::filesystem::temp_directory_path() /
                    ("ivf_search_bench." + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  auto os = io::ObjectStore::local();
  std::shared_ptr<const arrow::FixedSizeListArray> centroids;
  std::vector<size_t> nprobes = {1, 2, 4, 8, 16, 32, 64};
  if (std::getenv("IVF_BENCH_ALL_PARTITIONS") && nlist > nprobes.back()) nprobes.push_back(nlist);
  auto kind_of = [](const std::string& type) {
    return type == "IVF_FLAT" ? index::StorageKind::kFlatFloat
           : type == "IVF_SQ" ? index::StorageKind::kSq
                              : index::StorageKind::kPq;
  };
  // IVF_PQ4: the PQ storage with 4-bit codes.
  auto type_of = [](const std::string& name) { return name == "IVF_PQ4" ? "IVF_PQ" : name; };

  // Every type's files first, so that the rows as one batch (a second copy of the data) are
  // gone before any index is searched or faiss's are filled.
  std::map<std::string, double> build_seconds;
  {
    std::vector<uint64_t> ids(rows);
    for (size_t i = 0; i < rows; ++i) ids[i] = i;
    auto vectors = *index::fixed_size_list_from_values(data, g_dim);
    auto schema = arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::uint64(), true),
                                       arrow::Field("vec", vectors->type(), true)});
    auto batch =
        *arrow::RecordBatch::make(schema, {arrow::UInt64Array::from_values(ids), vectors});
    for (const std::string& name : types) {
      const std::string type = type_of(name);
      auto store = *index::TorvoIndexStore::make(os, (root / name).string(), TorvoCache::disabled());
      testing::VectorIndexSpec spec;
      spec.type = type;
      spec.distance = distance;
      spec.num_partitions = nlist;
      spec.pq_sub_vectors = 16;
      spec.pq_bits = name == "IVF_PQ4" ? 4 : 8;
      spec.kmeans_iters = 10;
      spec.centroids = centroids;  // one training for all types
      if (type == "IVF_SQ") {
        // Bounds from the rows faiss trains its own on (the first 256 x 256), as many as an index
        // build samples for 8-bit codes.
        const size_t train = std::min<size_t>(rows, 256 * 256);
        auto sample = *index::fixed_size_list_from_values(
            std::vector<float>(data.begin(), data.begin() + static_cast<long>(train * g_dim)),
            g_dim);
        spec.sq = *index::ScalarQuantizer::build(*sample, 8);
      }
      t = Clock::now();
      if (auto w = testing::write_vector_index_files(*store, batch, "vec", spec); !w) {
        std::fprintf(stderr, "%s\n", w.error().to_string().c_str());
        return 1;
      }
      build_seconds[name] = since(t);
      if (!centroids) {
        auto first = index::IvfIndex::open(store, type, index::SubIndexType::kFlat, kind_of(type),
                                           nullptr, TorvoCache::disabled());
        if (!first) {
          std::fprintf(stderr, "%s\n", first.error().to_string().c_str());
          return 1;
        }
        centroids = (*first)->ivf_model().centroids;
      }
    }
  }

  for (const std::string& name : types) {
    const bool pq4 = name == "IVF_PQ4";
    const std::string type = type_of(name);
    auto store = *index::TorvoIndexStore::make(os, (root / name).string(), TorvoCache::disabled());
    const double build = build_seconds[name];
    auto index_cache = TorvoCache::with_capacity(8ull << 30);
    t = Clock::now();
    auto opened = index::IvfIndex::open(store, type, index::SubIndexType::kFlat, kind_of(type),
                                        nullptr, index_cache);
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().to_string().c_str());
      return 1;
    }
    auto idx = *opened;
    search_one(*idx, queries.data(), 16);
    const double cold = since(t);
    std::printf("\n%s: files written in %.1f s; cold open + first query (nprobe 16) %.1f ms\n",
                name.c_str(), build, cold * 1e3);
    if (!idx->prewarm()) return 1;
    std::printf("  %-8s %6s %10s %10s\n", "nprobe", "recall", "qps 1 thr", "qps 4 thr");
    std::map<size_t, std::vector<std::vector<uint64_t>>> ours;
    for (size_t np : nprobes) {
      auto p = measure(nq, truth, [&](size_t q) { return search_one(*idx, &queries[q * g_dim], np); });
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
      quantizer = std::make_unique<faiss::IndexFlatIP>(g_dim);
    } else {
      quantizer = std::make_unique<faiss::IndexFlatL2>(g_dim);
    }
    quantizer->add(static_cast<FaissId>(nlist), cvals.data());
    const auto fmetric = metric == "l2" ? faiss::METRIC_L2 : faiss::METRIC_INNER_PRODUCT;
    std::unique_ptr<faiss::IndexIVF> fi;
    const bool own_pq = pq4 && std::getenv("IVF_BENCH_FAISS_OWN_PQ");
    // FastScan is converted from the filled plain 4-bit index unless asked for the plain alone.
    const bool fastscan = pq4 && !own_pq && !std::getenv("IVF_BENCH_FAISS_PQ4_PLAIN");
    if (type == "IVF_FLAT") {
      fi = std::make_unique<faiss::IndexIVFFlat>(quantizer.get(), g_dim, nlist, fmetric);
    } else if (type == "IVF_SQ") {
      auto sq = std::make_unique<faiss::IndexIVFScalarQuantizer>(
          quantizer.get(), g_dim, nlist, faiss::ScalarQuantizer::QT_8bit_uniform, fmetric, false);
      fi = std::move(sq);
    } else if (own_pq) {
      auto fs = std::make_unique<faiss::IndexIVFPQFastScan>(quantizer.get(), g_dim, nlist, 16, 4,
                                                            fmetric);
      fs->by_residual = true;  // as ours codes (FastScan's own default is false)
      fi = std::move(fs);
    } else {
      fi = std::make_unique<faiss::IndexIVFPQ>(quantizer.get(), g_dim, nlist, 16, pq4 ? 4 : 8,
                                               fmetric);
    }
    fi->quantizer_trains_alone = 0;
    fi->is_trained = type == "IVF_FLAT";
    // Our codebook too: both sides code the same residuals the same way, and faiss splits its
    // tables per list as it does after its own training.
    if (own_pq) {
      std::printf("  faiss IndexIVFPQFastScan trains its own codebook (by_residual 1)\n");
    } else if (type == "IVF_PQ") {
      auto* ivfpq = static_cast<faiss::IndexIVFPQ*>(fi.get());
      auto book = idx->storage().pq_metadata().resolve_codebook();
      if (book && (*book)->value_type().id() == arrow::TypeId::kFloat32) {
        auto values = index::list_values<float>(**book);
        ivfpq->pq.centroids.assign(values.begin(), values.end());
        ivfpq->precompute_table();
        fi->is_trained = true;
        std::printf("  faiss IndexIVFPQ (%d bits) uses our codebook (use_precomputed_table %d)\n",
                    pq4 ? 4 : 8, ivfpq->use_precomputed_table);
      }
    }
    t = Clock::now();
    if (!fi->is_trained) {
      const size_t train = std::min<size_t>(rows, 256 * 256);
      // The quantizer holds our centroids: only the codes are trained.
      fi->train(static_cast<FaissId>(train), fdata);
      fi->is_trained = true;
    }
    // The partition our index stored each row in, read once when first needed.
    std::vector<int32_t> ours_part, faiss_part;
    auto read_ours = [&] {
      if (!ours_part.empty()) return;
      ours_part.assign(rows, -1);
      for (size_t p = 0; p < nlist; ++p) {
        auto stored = *idx->partition_reader(p, false, nullptr);
        const auto& r = stored.column(0)->as<arrow::UInt64Array>();
        for (int64_t j = 0; j < stored.num_rows(); ++j) {
          ours_part[r.value(j)] = static_cast<int32_t>(p);
        }
      }
    };
    if (std::getenv("IVF_BENCH_OUR_ASSIGNMENT")) {
      read_ours();
      const std::vector<FaissId> lists(ours_part.begin(), ours_part.end());
      fi->add_core(static_cast<FaissId>(rows), fdata, nullptr, lists.data());
      std::printf("  faiss lists filled as ours stored the rows\n");
    } else {
      fi->add(static_cast<FaissId>(rows), fdata);
    }
    std::printf("  faiss train + add %.1f s\n", since(t));
    // Both sides' partition choice for a query at nprobe np, nearest first, as distances (faiss's
    // inner products s as 1 - s).
    struct Ranked {
      std::vector<int64_t> ids;
      std::vector<float> d;
    };
    auto ours_ranked = [&](size_t q, size_t np) {
      index::VectorQuery query;
      query.key = arrow::Float32Array::from_values(
          std::vector<float>(&queries[q * g_dim], &queries[q * g_dim] + g_dim));
      query.maximum_nprobes = np;
      auto r = *idx->find_partitions(query);
      return Ranked{std::vector<int64_t>(r.first.begin(), r.first.end()), std::move(r.second)};
    };
    auto faiss_ranked = [&](size_t q, size_t np) {
      Ranked r{std::vector<int64_t>(np), std::vector<float>(np)};
      quantizer->search(1, &fqueries[q * g_dim], static_cast<FaissId>(np), r.d.data(), r.ids.data());
      if (metric == "dot") {
        for (float& x : r.d) x = 1.0f - x;
      }
      return r;
    };
    // A partition tie: the two sides probe different partitions only because their last ones
    // score the same to float rounding (relative 1e-6).
    auto partition_tie = [&](size_t q, size_t np) {
      const Ranked a = ours_ranked(q, np), b = faiss_ranked(q, np);
      if (std::set<int64_t>(a.ids.begin(), a.ids.end()) ==
          std::set<int64_t>(b.ids.begin(), b.ids.end())) {
        return false;
      }
      const float x = a.d.back(), y = b.d.back();
      return std::fabs(x - y) <= 1e-6f * std::max(std::fabs(x), std::fabs(y));
    };
    const bool show = std::getenv("IVF_BENCH_SHOW_PARTITIONS") != nullptr;
    // Where each side stored every row (the flat comparison's tie check), read once when first
    // needed.
    auto find_stored = [&] {
      if (!faiss_part.empty()) return;
      read_ours();
      faiss_part.assign(rows, -1);
      for (size_t p = 0; p < nlist; ++p) {
        const FaissId* ls = fi->invlists->get_ids(p);
        for (size_t j = 0; j < fi->invlists->list_size(p); ++j) {
          faiss_part[ls[j]] = static_cast<int32_t>(p);
        }
      }
    };
    // A row's distance to a centroid as our index assigned it, and as faiss's quantizer scores
    // it (1 - s under dot).
    auto our_row_distance = [&](uint64_t id, int32_t p) {
      std::span<const float> x(&fdata[id * g_dim], g_dim), c(&cvals[p * g_dim], g_dim);
      return metric == "dot" ? linalg::dot_distance(x, c) : linalg::l2_distance(x, c);
    };
    auto faiss_row_distance = [&](uint64_t id, int32_t p) {
      float s = 0;
      const FaissId label = p;
      quantizer->compute_distance_subset(1, &fdata[id * g_dim], 1, &s, &label);
      return metric == "dot" ? 1.0f - s : s;
    };
    // Stored in different partitions by the two sides because the row lies equally near both
    // centroids to float rounding (relative 1e-6) on either side's arithmetic.
    auto assignment_tie = [&](uint64_t id) {
      find_stored();
      const int32_t po = ours_part[id], pf = faiss_part[id];
      if (po == pf || po < 0 || pf < 0) return false;
      auto tied = [](float x, float y) {
        return std::fabs(x - y) <= 1e-6f * std::max(std::fabs(x), std::fabs(y));
      };
      return tied(our_row_distance(id, po), our_row_distance(id, pf)) ||
             tied(faiss_row_distance(id, po), faiss_row_distance(id, pf));
    };
    auto run_faiss = [&](faiss::IndexIVF& f, const char* label) {
      for (size_t np : nprobes) {
        f.nprobe = np;
        std::vector<std::vector<uint64_t>> got(nq);
        std::vector<float> d(nq * kK);
        std::vector<FaissId> l(nq * kK);
        omp_set_num_threads(1);
        auto t1 = Clock::now();
        for (size_t q = 0; q < nq; ++q) f.search(1, &fqueries[q * g_dim], kK, &d[q * kK], &l[q * kK]);
        const double one = since(t1);
        omp_set_num_threads(4);
        t1 = Clock::now();
        f.search(static_cast<FaissId>(nq), fqueries, kK, d.data(), l.data());
        const double four = since(t1);
        if (metric != "l2") {
          for (float& x : d) x = 1.0f - x;  // similarity to our distance
        }
        for (size_t q = 0; q < nq; ++q) {
          // A partition with fewer than k rows leaves faiss's answer padded with -1 (at its end).
          for (size_t i = 0; i < kK && l[q * kK + i] >= 0; ++i) {
            got[q].push_back(static_cast<uint64_t>(l[q * kK + i]));
          }
        }
        // Top-10 overlap of the two answers at the same nprobe: as is; with distance ties at the
        // k-th aside; and, for the flat storage, with float-rounding ties of the partitions
        // aside too. A query whose probed partitions tie counts as matching whole; a row the two
        // sides stored in different partitions because its nearest centroids tie excuses one
        // row of faiss's answer that ours lacks (the one it displaced).
        std::vector<std::vector<std::pair<float, uint64_t>>> hits(nq);
        for (size_t q = 0; q < nq; ++q) hits[q] = search_hits(*idx, &queries[q * g_dim], np);
        const bool flat = type == "IVF_FLAT";
        size_t tied_queries = 0, tied_rows = 0, differing = 0;
        std::vector<std::vector<uint64_t>> ties_as_ours = got;
        for (size_t q = 0; q < nq; ++q) {
          std::set<uint64_t> mine, theirs(got[q].begin(), got[q].end());
          for (const auto& h : hits[q]) mine.insert(h.second);
          if (mine == theirs) continue;
          ++differing;
          if (!flat) continue;
          std::vector<uint64_t> ours_only, faiss_only;
          for (const auto& h : hits[q]) {
            if (!theirs.count(h.second)) ours_only.push_back(h.second);
          }
          for (uint64_t id : got[q]) {
            if (!mine.count(id)) faiss_only.push_back(id);
          }
          const bool tie = partition_tie(q, np);
          size_t excused = 0;
          for (uint64_t id : ours_only) excused += assignment_tie(id);
          for (uint64_t id : faiss_only) excused += assignment_tie(id);
          tied_queries += tie;
          tied_rows += excused;
          if (tie) excused = faiss_only.size();
          for (size_t i = 0, next = 0; i < ties_as_ours[q].size() && excused > 0; ++i) {
            if (!mine.count(ties_as_ours[q][i]) && next < ours_only.size()) {
              ties_as_ours[q][i] = ours_only[next++];
              --excused;
            }
          }
          if (show && np == 1) {
            const Ranked a = ours_ranked(q, 3), b = faiss_ranked(q, 3);
            std::printf("    query %zu: ours probes %lld, faiss %lld (relative gap %.2g, %s);"
                        " ours", q, static_cast<long long>(a.ids[0]),
                        static_cast<long long>(b.ids[0]),
                        std::fabs(a.d[0] - b.d[0]) / std::max(std::fabs(a.d[0]), std::fabs(b.d[0])),
                        tie ? "tie" : "no tie");
            for (size_t i = 0; i < 3; ++i) {
              std::printf(" %lld:%.9g", static_cast<long long>(a.ids[i]), a.d[i]);
            }
            std::printf(", faiss");
            for (size_t i = 0; i < 3; ++i) {
              std::printf(" %lld:%.9g", static_cast<long long>(b.ids[i]), b.d[i]);
            }
            std::printf("\n      ours top-%zu", kK);
            for (const auto& h : hits[q]) {
              std::printf(" %llu:%.9g", static_cast<unsigned long long>(h.second), h.first);
            }
            std::printf("\n      faiss top-%zu", kK);
            for (size_t i = 0; i < got[q].size(); ++i) {
              std::printf(" %llu:%.9g", static_cast<unsigned long long>(got[q][i]), d[q * kK + i]);
            }
            std::printf("\n");
            // Each row one side alone found: the partition each side stored it in, and that
            // row's distances to both partitions' centroids (ours, then faiss's quantizer's).
            for (const auto& ids : {ours_only, faiss_only}) {
              for (uint64_t id : ids) {
                const int32_t po = ours_part[id], pf = faiss_part[id];
                std::printf("      row %llu stored in ours %d, faiss %d; its distances to them: "
                            "ours %.9g %.9g, faiss %.9g %.9g (%s)\n",
                            static_cast<unsigned long long>(id), po, pf,
                            our_row_distance(id, po), our_row_distance(id, pf),
                            faiss_row_distance(id, po), faiss_row_distance(id, pf),
                            assignment_tie(id) ? "tie" : "no tie");
              }
            }
          }
        }
        std::vector<std::vector<uint64_t>> ours_ids(nq);
        for (size_t q = 0; q < nq; ++q) {
          for (const auto& h : hits[q]) ours_ids[q].push_back(h.second);
        }
        std::printf(
            "  %-5s%3zu %6.3f %10.0f %10.0f   overlap with ours %.4f, ties aside %.4f, max "
            "distance difference %.2g\n",
            label, np, recall(got, truth), nq / one, nq / four, recall(ours_ids, got),
            overlap_ties_aside(hits, got, d), max_distance_difference(hits, got, d));
        if (flat && differing > 0) {
          std::printf("           %zu queries differ: %zu tie at their probed partitions, %zu rows "
                      "stored apart by a tie of their nearest centroids; with those aside too "
                      "%.4f\n",
                      differing, tied_queries, tied_rows, overlap_ties_aside(hits, ties_as_ours, d));
        }
      }
    };
    run_faiss(*fi, fastscan ? "plain" : "faiss");
    std::unique_ptr<faiss::IndexIVFPQFastScan> fast;
    if (fastscan) {
      // FastScan from the trained, filled plain index: the same codes, packed in blocks of 32.
      fast = std::make_unique<faiss::IndexIVFPQFastScan>(
          *static_cast<const faiss::IndexIVFPQ*>(fi.get()));
      auto& fs = *fast;
      std::printf("  faiss IndexIVFPQFastScan from it: by_residual %d, use_precomputed_table %d\n",
                  static_cast<int>(fs.by_residual), fs.use_precomputed_table);
      const char* implems = std::getenv("IVF_BENCH_FASTSCAN_IMPLEM");
      const std::string list = implems ? implems : "0";
      for (size_t at = 0; at < list.size();) {
        const size_t end = std::min(list.find(',', at), list.size());
        fs.implem = std::atoi(list.substr(at, end - at).c_str());
        if (const char* qbs = std::getenv("IVF_BENCH_FASTSCAN_QBS")) fs.qbs = std::atoi(qbs);
        const std::string label = "fs" + std::to_string(fs.implem);
        std::printf("  FastScan implem %d, qbs %d\n", fs.implem, fs.qbs);
        run_faiss(fs, label.c_str());
        at = end + 1;
      }
    }
    if (const char* r = std::getenv("IVF_BENCH_ROUNDS")) {
      // Alternated rounds: ours, then faiss's, at each nprobe. One thread: CPU time of the
      // searching thread. Four threads: ours on four threads of our own, faiss's batch search on
      // four OpenMP threads; wall time, and the process's CPU time beside it.
      const int rounds = std::max(1, std::atoi(r));
      auto against = [&](faiss::IndexIVF& f, const char* label) {
        std::vector<float> d(nq * kK);
        std::vector<FaissId> l(nq * kK);
        for (size_t np : {1, 2, 4, 8, 16}) {
          f.nprobe = np;
          std::vector<double> mine, theirs, ratio, mine4, theirs4, ratio4, cpu4;
          for (int round = 0; round < rounds; ++round) {
            omp_set_num_threads(1);
            double c = thread_cpu_seconds();
            for (size_t q = 0; q < nq; ++q) search_one(*idx, &queries[q * g_dim], np);
            mine.push_back(nq / (thread_cpu_seconds() - c));
            c = thread_cpu_seconds();
            for (size_t q = 0; q < nq; ++q) f.search(1, &fqueries[q * g_dim], kK, d.data(), l.data());
            theirs.push_back(nq / (thread_cpu_seconds() - c));
            ratio.push_back(mine.back() / theirs.back());
            double p = process_cpu_seconds();
            auto w = Clock::now();
            parallel(4, nq, [&](size_t q) { search_one(*idx, &queries[q * g_dim], np); });
            mine4.push_back(nq / since(w));
            const double our_cpu = process_cpu_seconds() - p;
            omp_set_num_threads(4);
            p = process_cpu_seconds();
            w = Clock::now();
            f.search(static_cast<FaissId>(nq), fqueries, kK, d.data(), l.data());
            theirs4.push_back(nq / since(w));
            ratio4.push_back(mine4.back() / theirs4.back());
            cpu4.push_back((process_cpu_seconds() - p) / our_cpu);
          }
          std::printf("  rounds %d vs %s, nprobe %zu, 1 thread, queries per CPU second: ours %.0f, "
                      "%s %.0f (medians); ours / %s median %.2f, range %.2f-%.2f\n",
                      rounds, label, np, median(mine), label, median(theirs), label, median(ratio),
                      *std::min_element(ratio.begin(), ratio.end()),
                      *std::max_element(ratio.begin(), ratio.end()));
          std::printf("  rounds %d vs %s, nprobe %zu, 4 threads, queries per wall second: ours %.0f, "
                      "%s %.0f (medians); ours / %s median %.2f, range %.2f-%.2f; %s CPU / ours "
                      "CPU median %.2f\n",
                      rounds, label, np, median(mine4), label, median(theirs4), label,
                      median(ratio4), *std::min_element(ratio4.begin(), ratio4.end()),
                      *std::max_element(ratio4.begin(), ratio4.end()), label, median(cpu4));
        }
      };
      against(*fi, fast ? "plain" : "faiss");
      if (fast) against(*fast, "fastscan");
      omp_set_num_threads(4);
    }
#endif
  }
  std::filesystem::remove_all(root);
  return 0;
}
