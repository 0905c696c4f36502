// IVF partition search: queries per second at each nprobe with its recall@10, on one and four
// threads, for the flat, PQ and SQ storages, next to faiss's IndexIVFFlat, IndexIVFPQ and
// IndexIVFScalarQuantizer built over our own centroids (and, for PQ, our codebook) when built
// with faiss. Also the cold open of the index files plus the first query.
//
//   ivf_search_bench [rows=1000000] [nlist=1024] [queries=500] [types=IVF_FLAT,IVF_SQ,IVF_PQ]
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
  std::vector<std::string> types;
  for (size_t at = 0; at <= wanted.size();) {
    const size_t end = std::min(wanted.find(',', at), wanted.size());
    if (end > at) types.push_back(wanted.substr(at, end - at));
    at = end + 1;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("ivf_search_bench: %zu x %d clustered vectors, nlist %zu, %zu queries, k %zu\n", rows,
              kDim, nlist, nq, kK);
  auto data = bench_data::clustered(rows, kDim, 1);
  const auto queries = bench_data::queries_near(data, kDim, nq, 2);
  auto t = Clock::now();
  auto truth = bench_data::exact_knn<uint64_t>(data, queries, kDim, kK);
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

  for (const std::string& type : types) {
    const std::string dir = (root / type).string();
    auto store = *index::TorvoIndexStore::make(os, dir, TorvoCache::disabled());
    testing::VectorIndexSpec spec;
    spec.type = type;
    spec.num_partitions = nlist;
    spec.pq_sub_vectors = 16;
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
                type.c_str(), build, cold * 1e3);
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
    faiss::IndexFlatL2 quantizer(kDim);
    quantizer.add(static_cast<FaissId>(nlist), cvals.data());
    std::unique_ptr<faiss::IndexIVF> fi;
    if (type == "IVF_FLAT") {
      fi = std::make_unique<faiss::IndexIVFFlat>(&quantizer, kDim, nlist);
    } else if (type == "IVF_SQ") {
      auto sq = std::make_unique<faiss::IndexIVFScalarQuantizer>(
          &quantizer, kDim, nlist, faiss::ScalarQuantizer::QT_8bit_uniform, faiss::METRIC_L2,
          false);
      fi = std::move(sq);
    } else {
      fi = std::make_unique<faiss::IndexIVFPQ>(&quantizer, kDim, nlist, 16, 8);
    }
    fi->quantizer_trains_alone = 0;
    fi->is_trained = type == "IVF_FLAT";
    if (type == "IVF_PQ") {
      // Our codebook too: both sides code the same residuals the same way, and faiss splits its
      // tables per list as it does after its own training.
      auto book = idx->storage().pq_metadata().resolve_codebook();
      if (book && (*book)->value_type().id() == arrow::TypeId::kFloat32) {
        auto* ivfpq = static_cast<faiss::IndexIVFPQ*>(fi.get());
        auto values = index::list_values<float>(**book);
        ivfpq->pq.centroids.assign(values.begin(), values.end());
        ivfpq->precompute_table();
        fi->is_trained = true;
        std::printf("  faiss uses our codebook (use_precomputed_table %d)\n",
                    ivfpq->use_precomputed_table);
      }
    }
    t = Clock::now();
    if (!fi->is_trained) {
      const size_t train = std::min<size_t>(rows, 256 * 256);
      // The quantizer holds our centroids: only the codes are trained.
      fi->train(static_cast<FaissId>(train), data.data());
      fi->is_trained = true;
    }
    fi->add(static_cast<FaissId>(rows), data.data());
    std::printf("  faiss train + add %.1f s\n", since(t));
    for (size_t np : nprobes) {
      fi->nprobe = np;
      std::vector<std::vector<uint64_t>> got(nq);
      std::vector<float> d(nq * kK);
      std::vector<FaissId> l(nq * kK);
      omp_set_num_threads(1);
      auto t1 = Clock::now();
      for (size_t q = 0; q < nq; ++q) fi->search(1, &queries[q * kDim], kK, &d[q * kK], &l[q * kK]);
      const double one = since(t1);
      omp_set_num_threads(4);
      t1 = Clock::now();
      fi->search(static_cast<FaissId>(nq), queries.data(), kK, d.data(), l.data());
      const double four = since(t1);
      for (size_t q = 0; q < nq; ++q) {
        for (size_t i = 0; i < kK; ++i) got[q].push_back(static_cast<uint64_t>(l[q * kK + i]));
      }
      // Top-10 overlap of the two answers at the same nprobe, as is and with ties aside.
      std::vector<std::vector<std::pair<float, uint64_t>>> hits(nq);
      for (size_t q = 0; q < nq; ++q) hits[q] = search_hits(*idx, &queries[q * kDim], np);
      std::printf("  faiss%3zu %6.3f %10.0f %10.0f   overlap with ours %.4f, ties aside %.4f\n", np,
                  recall(got, truth), nq / one, nq / four, recall(ours[np], got),
                  overlap_ties_aside(hits, got, d));
    }
#endif
  }
  std::filesystem::remove_all(root);
  return 0;
}
