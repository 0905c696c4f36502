// Nearest-neighbour scans end to end (plan, index search, take of the output column) on an
// IVF_FLAT index, next to faiss's IndexIVFFlat over the same centroids searched directly: the
// single-query latency at the first nprobe whose recall@10 reaches 0.95, and the queries per
// second with a filter that passes 1 % of the rows (a prefilter here, an ID selector there). The
// filter is given twice: as `tag = 0` over a column with a bitmap index, which the index answers,
// and as `id % 100 = 0`, which no index answers, so every query reads the id column. The
// latency is the fastest of a few rounds of all the queries, on both sides; the filtered rounds
// of the two sides alternate (KNN_SCAN_BENCH_ROUNDS of each), and the ratio of each pair is
// printed with their median and range.
//
//   knn_scan_bench [rows=1000000] [nlist=1024] [queries=200]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_data.h"
#include "torvo/dataset/index/index_test_util.h"
#include "torvo/dataset/index_lookup/open.h"
#include "torvo/dataset/scan/scan_request.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/index/vector/vector_values.h"
#include "torvo/linalg/kernels.h"

#ifdef KEVRILON_WITH_FAISS
#include <omp.h>

#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFFlat.h>
#include <faiss/impl/IDSelector.h>

using FaissId = faiss::Index::idx_t;
#endif

namespace {

using namespace torvo;
using bench_data::Clock;
using bench_data::die;
using bench_data::recall;
using bench_data::since;
constexpr int32_t kDim = 128;
constexpr size_t kK = 10;

// The fastest of a few rounds of `loop` (KNN_SCAN_BENCH_ROUNDS, 3 by default), in seconds: on a
// shared machine the other rounds measure the neighbours' load as much as the search.
template <class F>
double best_of_rounds(F&& loop) {
  const char* env = std::getenv("KNN_SCAN_BENCH_ROUNDS");
  const long rounds = std::max(1L, env ? std::strtol(env, nullptr, 10) : 3L);
  double best = 0;
  for (long r = 0; r < rounds; ++r) {
    const auto t = Clock::now();
    loop();
    const double s = since(t);
    if (r == 0 || s < best) best = s;
  }
  return best;
}

bool everything(size_t) { return true; }
bool one_percent(size_t r) { return r % 100 == 0; }

std::vector<int64_t> scan_search(const std::shared_ptr<const Dataset>& ds, const float* q,
                                 size_t nprobe, const std::string& filter) {
  scan::ScanRequest req;
  req.columns = {"id"};
  auto set = scan::set_vector_query(req, *ds, "vec",
                                    arrow::Float32Array::from_values(std::vector<float>(q, q + kDim)),
                                    kK);
  if (!set) die(set.error().to_string());
  req.nearest->minimum_nprobes = nprobe;
  req.nearest->maximum_nprobes = nprobe;
  if (!filter.empty()) {
    req.filter = filter;
    req.prefilter = true;
  }
  auto batch = scan::scan_all(ds, req);
  if (!batch) die(batch.error().to_string());
  std::vector<int64_t> out;
  const auto& id = batch->column_by_name("id")->as<arrow::Int64Array>();
  for (int64_t i = 0; i < batch->num_rows(); ++i) out.push_back(id.value(i));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const size_t nlist = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const size_t nq = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 200;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("knn_scan_bench: %zu x %d vectors, IVF_FLAT nlist %zu, %zu queries, k %zu\n", rows,
              kDim, nlist, nq, kK);
  auto data = bench_data::clustered(rows, kDim, 1);
  const auto queries = bench_data::queries_near(data, kDim, nq, 2);
  const auto truth = bench_data::exact_knn<int64_t>(data, queries, kDim, kK, everything);
  const auto truth_filtered = bench_data::exact_knn<int64_t>(data, queries, kDim, kK, one_percent);

  std::vector<int64_t> ids(rows), tags(rows);
  for (size_t i = 0; i < rows; ++i) {
    ids[i] = static_cast<int64_t>(i);
    tags[i] = static_cast<int64_t>(i % 100);
  }
  auto vectors = *index::fixed_size_list_from_values(data, kDim);
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), true),
                                     arrow::Field("tag", arrow::DataType::int64(), true),
                                     arrow::Field("vec", vectors->type(), true)});
  auto batch = *arrow::RecordBatch::make(
      schema, {arrow::Int64Array::from_values(ids), arrow::Int64Array::from_values(tags), vectors});
  const auto root = std::filesystem::temp_directory_path() / "knn_scan_bench";
  std::filesystem::remove_all(root);
  auto t = Clock::now();
  auto created = testing::create_table((root / "t").string(), {batch}, 250000,
                                       Session::make_default());
  if (!created) die(created.error().to_string());
  testing::VectorIndexSpec spec;
  spec.type = "IVF_FLAT";
  spec.num_partitions = nlist;
  spec.kmeans_iters = 10;
  std::string uuid;
  auto tagged = testing::create_scalar_index(*created, "tag", "bitmap", "tag_idx");
  if (!tagged) die(tagged.error().to_string());
  auto indexed = testing::create_vector_index(*tagged, "vec", "vec_idx", spec, &uuid);
  if (!indexed) die(indexed.error().to_string());
  std::shared_ptr<const Dataset> ds = *indexed;
  std::printf("table + index %.1f s\n", since(t));

  // Warm the index cache, as a long-running process has it.
  for (size_t q = 0; q < std::min<size_t>(nq, 20); ++q) scan_search(ds, &queries[q * kDim], nlist, "");

  std::printf("%-8s %7s %8s %12s %12s\n", "side", "nprobe", "recall", "latency_ms", "qps");
  size_t chosen = 0;
  double ours_latency = 0;
  for (size_t np : {4, 8, 16, 32, 64, 128}) {
    std::vector<std::vector<int64_t>> got(nq);
    const double s = best_of_rounds([&] {
      for (size_t q = 0; q < nq; ++q) got[q] = scan_search(ds, &queries[q * kDim], np, "");
    });
    const double r = recall(got, truth);
    std::printf("%-8s %7zu %8.4f %12.3f %12.0f\n", "scan", np, r, 1e3 * s / nq, nq / s);
    if (r >= 0.95) {
      chosen = np;
      ours_latency = 1e3 * s / nq;
      break;
    }
  }
  if (chosen == 0) die("recall 0.95 not reached");
  // KNN_SCAN_BENCH_PROFILE=<seconds>: only repeat the indexed 1 % filtered query for that long
  // (for a profiler), then stop.
  if (const char* profile = std::getenv("KNN_SCAN_BENCH_PROFILE")) {
    const double seconds = std::strtod(profile, nullptr);
    size_t n = 0;
    t = Clock::now();
    while (since(t) < seconds) {
      scan_search(ds, &queries[(n % nq) * kDim], chosen, "tag = 0");
      ++n;
    }
    std::printf("profile: %zu filtered queries, %.3f ms each\n", n, 1e3 * since(t) / n);
    std::filesystem::remove_all(root);
    return 0;
  }
#ifdef KEVRILON_WITH_FAISS
  auto opened = dsindex::open_vector_index_by_uuid(*ds, "vec", uuid, nullptr);
  if (!opened) die(opened.error().to_string());
  const auto& centroids = *(*opened)->ivf_model().centroids;
  auto cvals = index::list_values<float>(centroids);
  faiss::IndexFlatL2 quantizer(kDim);
  quantizer.add(static_cast<FaissId>(nlist), cvals.data());
  faiss::IndexIVFFlat fi(&quantizer, kDim, nlist);
  fi.is_trained = true;
  fi.add(static_cast<FaissId>(rows), data.data());
  omp_set_num_threads(1);
  fi.nprobe = chosen;
  std::vector<float> d(kK);
  std::vector<FaissId> l(kK);
  std::vector<std::vector<int64_t>> fgot(nq);
  const double f1 = best_of_rounds([&] {
    for (size_t q = 0; q < nq; ++q) {
      fgot[q].clear();
      fi.search(1, &queries[q * kDim], kK, d.data(), l.data());
      for (size_t i = 0; i < kK; ++i) fgot[q].push_back(l[i]);
    }
  });
  std::printf("%-8s %7zu %8.4f %12.3f %12.0f\n", "faiss", chosen, recall(fgot, truth),
              1e3 * f1 / nq, nq / f1);
  std::vector<FaissId> allowed;
  for (size_t r = 0; r < rows; r += 100) allowed.push_back(static_cast<FaissId>(r));
  faiss::IDSelectorBatch selector(allowed.size(), allowed.data());
  faiss::SearchParametersIVF params;
  params.sel = &selector;
  params.nprobe = chosen;
  const auto faiss_filtered = [&] {
    for (size_t q = 0; q < nq; ++q) {
      fgot[q].clear();
      fi.search(1, &queries[q * kDim], kK, d.data(), l.data(), &params);
      for (size_t i = 0; i < kK; ++i) {
        if (l[i] >= 0) fgot[q].push_back(l[i]);
      }
    }
  };
#endif
  // The 1 % filters: the two sides' rounds alternate, so that both see the same load; each
  // round is all the queries once.
  const char* env = std::getenv("KNN_SCAN_BENCH_ROUNDS");
  const long rounds = std::max(1L, env ? std::strtol(env, nullptr, 10) : 3L);
  for (const char* filter : {"tag = 0", "id % 100 = 0"}) {
    std::vector<std::vector<int64_t>> got(nq);
    std::vector<double> ours_qps, ratios;
    for (long r = 0; r < rounds; ++r) {
      auto start = Clock::now();
      for (size_t q = 0; q < nq; ++q) got[q] = scan_search(ds, &queries[q * kDim], chosen, filter);
      ours_qps.push_back(nq / since(start));
#ifdef KEVRILON_WITH_FAISS
      start = Clock::now();
      faiss_filtered();
      const double theirs = nq / since(start);
      ratios.push_back(ours_qps.back() / theirs);
      std::printf("  round %ld (%s): ours %.0f qps, faiss %.0f qps, ratio %.2f\n", r + 1, filter,
                  ours_qps.back(), theirs, ratios.back());
#endif
    }
    const double best = *std::max_element(ours_qps.begin(), ours_qps.end());
    std::printf("%-8s %7zu %8.4f %12.3f %12.0f   (1 %% prefilter %s, fastest round)\n", "scan",
                chosen, recall(got, truth_filtered), 1e3 / best, best, filter);
#ifdef KEVRILON_WITH_FAISS
    std::printf("%-8s %7zu %8.4f   (1 %% ID selector)\n", "faiss", chosen,
                recall(fgot, truth_filtered));
    std::sort(ratios.begin(), ratios.end());
    std::printf("filtered qps ratio scan/faiss (%s) over %ld alternated rounds: median %.2f, "
                "range %.2f-%.2f (goal >= 0.7)\n",
                filter, rounds, ratios[ratios.size() / 2], ratios.front(), ratios.back());
#endif
  }
#ifdef KEVRILON_WITH_FAISS
  std::printf("latency ratio scan/faiss %.2f (goal <= 1.25)\n", ours_latency / (1e3 * f1 / nq));
#endif
  std::filesystem::remove_all(root);
  return 0;
}
