// IVF_PQ nearest-neighbour scans with a refine factor (the PQ candidates re-ranked by the stored
// vectors, taken from the table), next to faiss's IndexRefineFlat over an IndexIVFPQ built with
// our centroids and codebook (its k_factor is our refine factor), on one and four cores.
//
// For each side the bench measures recall@10 over a grid of nprobe and refine settings, takes
// the settings that first reach recall 0.90 and 0.95 at each nprobe, and reports the fastest of
// them on one and on four cores; then the plain table (no refine) at nprobe 1-64. One core means
// every thread of the process pinned to one core, and queries one after another; four cores, the
// process pinned to four, with four query threads on our side and faiss's batch search on four
// OpenMP threads. Each figure is the fastest of PQ_REFINE_BENCH_ROUNDS rounds (3), the two sides'
// rounds alternating.
//
//   pq_refine_bench [rows=1000000] [nlist=1024] [queries=300]
//   PQ_REFINE_BENCH_CORES=<first core> (default: the last four cores)
//   PQ_REFINE_BENCH_DIR=<directory>: keep the table and index there and reuse them next time
//   PQ_REFINE_BENCH_PROFILE=<nprobe>,<refine>,<seconds>[,<threads>]: only repeat our scan at
//   that setting on one core (or on as many threads and cores, up to four), for a profiler.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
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
#include <faiss/IndexIVFPQ.h>
#include <faiss/IndexRefine.h>

using FaissId = faiss::Index::idx_t;
#endif

namespace {

using namespace torvo;
using bench_data::Clock;
using bench_data::die;
using bench_data::parallel;
using bench_data::recall;
using bench_data::since;
constexpr int32_t kDim = 128;
constexpr size_t kK = 10;

// Every thread of the process (those started later inherit it) on cores [first, first + n).
void pin_process(int first, int n) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = first; c < first + n; ++c) CPU_SET(c, &set);
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    sched_setaffinity(tid, sizeof(set), &set);
  }
}

std::vector<int64_t> scan_search(const std::shared_ptr<const Dataset>& ds, const float* q,
                                 size_t nprobe, uint32_t refine) {
  scan::ScanRequest req;
  req.columns = {"id"};
  auto set = scan::set_vector_query(req, *ds, "vec",
                                    arrow::Float32Array::from_values(std::vector<float>(q, q + kDim)),
                                    kK);
  if (!set) die(set.error().to_string());
  req.nearest->minimum_nprobes = nprobe;
  req.nearest->maximum_nprobes = nprobe;
  if (refine > 0) req.nearest->refine_factor = refine;
  auto batch = scan::scan_all(ds, req);
  if (!batch) die(batch.error().to_string());
  std::vector<int64_t> out;
  const auto& id = batch->column_by_name("id")->as<arrow::Int64Array>();
  for (int64_t i = 0; i < batch->num_rows(); ++i) out.push_back(id.value(i));
  return out;
}

// One side's search of all queries at one setting on `threads` threads, into `got`.
using RunAll = std::function<void(size_t nprobe, uint32_t refine, size_t threads,
                                  std::vector<std::vector<int64_t>>& got)>;

struct Setting {
  size_t nprobe;
  uint32_t refine;  // 0: none
  bool operator<(const Setting& o) const {
    return nprobe != o.nprobe ? nprobe < o.nprobe : refine < o.refine;
  }
};

struct Side {
  std::string name;
  RunAll run;
  std::map<Setting, double> recall{};
  std::map<Setting, double> qps1{}, qps4{};  // best of rounds
};

// Recall at each nprobe for growing refine factors until 0.95 is reached; the settings that
// first reach each target become the candidates.
std::set<Setting> find_candidates(Side& side, const std::vector<std::vector<int64_t>>& truth,
                                  const std::vector<double>& targets) {
  std::set<Setting> out;
  for (size_t np : {1, 2, 4, 8, 16, 32, 64}) {
    std::vector<bool> reached(targets.size(), false);
    for (uint32_t f : {1, 2, 4, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 128, 192, 256}) {
      std::vector<std::vector<int64_t>> got(truth.size());
      side.run(np, f, 4, got);
      const double r = recall(got, truth);
      side.recall[{np, f}] = r;
      std::printf("  %-6s nprobe %3zu refine %3u recall %.4f\n", side.name.c_str(), np, f, r);
      for (size_t t = 0; t < targets.size(); ++t) {
        if (!reached[t] && r >= targets[t]) {
          reached[t] = true;
          out.insert({np, f});
        }
      }
      if (reached.back()) break;
    }
  }
  return out;
}

void measure(Side& side, const Setting& s, size_t nq, int first_core) {
  std::vector<std::vector<int64_t>> got(nq);
  pin_process(first_core + 3, 1);
  auto t = Clock::now();
  side.run(s.nprobe, s.refine, 1, got);
  const double one = nq / since(t);
  pin_process(first_core, 4);
  t = Clock::now();
  side.run(s.nprobe, s.refine, 4, got);
  const double four = nq / since(t);
  side.qps1[s] = std::max(side.qps1[s], one);
  side.qps4[s] = std::max(side.qps4[s], four);
}

// The fastest candidate reaching `target` on one core, and on four.
void report(const Side& side, double target) {
  for (int cores : {1, 4}) {
    const auto& qps = cores == 1 ? side.qps1 : side.qps4;
    const Setting* best = nullptr;
    double best_qps = 0;
    for (const auto& [s, q] : qps) {
      if (s.refine == 0 || side.recall.at(s) < target) continue;
      if (q > best_qps) {
        best_qps = q;
        best = &s;
      }
    }
    if (!best) {
      std::printf("  %-6s recall %.2f, %d core(s): not reached\n", side.name.c_str(), target,
                  cores);
      continue;
    }
    std::printf("  %-6s recall %.2f, %d core(s): %8.0f qps at nprobe %zu refine %u (recall %.4f)\n",
                side.name.c_str(), target, cores, best_qps, best->nprobe, best->refine,
                side.recall.at(*best));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const size_t nlist = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const size_t nq = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 300;
  const long rounds_env = std::getenv("PQ_REFINE_BENCH_ROUNDS")
                              ? std::strtol(std::getenv("PQ_REFINE_BENCH_ROUNDS"), nullptr, 10)
                              : 3;
  const long rounds = std::max(1L, rounds_env);
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  const int first_core = std::getenv("PQ_REFINE_BENCH_CORES")
                             ? std::atoi(std::getenv("PQ_REFINE_BENCH_CORES"))
                             : std::max(0, cores - 4);
  // Four search threads on either side: the CPU pool as four cores give it.
  ::setenv("TORVO_CPU_THREADS", "4", 0);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("pq_refine_bench: %zu x %d clustered vectors, IVF_PQ nlist %zu (16 x 8 bits), %zu "
              "queries, k %zu, cores %d-%d\n",
              rows, kDim, nlist, nq, kK, first_core, first_core + 3);
  auto data = bench_data::clustered(rows, kDim, 1);
  const auto queries = bench_data::queries_near(data, kDim, nq, 2);
  auto t = Clock::now();
  const auto truth = bench_data::exact_knn<int64_t>(data, queries, kDim, kK);
  std::printf("ground truth %.1f s\n", since(t));

  std::vector<int64_t> ids(rows);
  for (size_t i = 0; i < rows; ++i) ids[i] = static_cast<int64_t>(i);
  std::shared_ptr<const Dataset> ds;
  // PQ_REFINE_BENCH_DIR keeps the table and its index for the next run (the same index for
  // builds compared before and after); otherwise both go to a temporary directory.
  const char* keep = std::getenv("PQ_REFINE_BENCH_DIR");
  const auto root = keep ? std::filesystem::path(keep)
                         : std::filesystem::temp_directory_path() /
                               ("pq_refine_bench." + std::to_string(::getpid()));
  std::string uuid;
  if (keep && std::filesystem::exists(root / "uuid")) {
    std::FILE* f = std::fopen((root / "uuid").c_str(), "r");
    char text[64] = {};
    if (!f || std::fscanf(f, "%63s", text) != 1) die("cannot read the kept index's uuid");
    std::fclose(f);
    uuid = text;
    auto opened = Dataset::open((root / "t").string());
    if (!opened) die(opened.error().to_string());
    ds = *opened;
    std::printf("kept table and index %s\n", uuid.c_str());
  } else {
    std::filesystem::remove_all(root);
    auto vectors = *index::fixed_size_list_from_values(data, kDim);
    auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), true),
                                       arrow::Field("vec", vectors->type(), true)});
    auto batch =
        *arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(ids), vectors});
    t = Clock::now();
    auto created = testing::create_table((root / "t").string(), {batch}, 250000,
                                         Session::make_default());
    if (!created) die(created.error().to_string());
    testing::VectorIndexSpec spec;
    spec.type = "IVF_PQ";
    spec.num_partitions = nlist;
    spec.pq_sub_vectors = 16;
    spec.kmeans_iters = 10;
    auto indexed = testing::create_vector_index(*created, "vec", "vec_idx", spec, &uuid);
    if (!indexed) die(indexed.error().to_string());
    ds = *indexed;
    std::printf("table + index %.1f s\n", since(t));
    if (keep) {
      std::FILE* f = std::fopen((root / "uuid").c_str(), "w");
      if (!f) die("cannot keep the index's uuid");
      std::fprintf(f, "%s\n", uuid.c_str());
      std::fclose(f);
    }
  }
  // Warm the index cache and the table's pages, as a long-running process has them.
  for (size_t q = 0; q < std::min<size_t>(nq, 20); ++q) scan_search(ds, &queries[q * kDim], 64, 64);

  Side ours{"ours", [&](size_t np, uint32_t f, size_t threads, auto& got) {
              if (threads == 1) {
                for (size_t q = 0; q < got.size(); ++q) got[q] = scan_search(ds, &queries[q * kDim], np, f);
              } else {
                parallel(threads, got.size(),
                         [&](size_t q) { got[q] = scan_search(ds, &queries[q * kDim], np, f); });
              }
            }, {}, {}, {}};

  if (const char* profile = std::getenv("PQ_REFINE_BENCH_PROFILE")) {
    size_t np = 16, seconds = 20, threads = 1;
    unsigned f = 16;
    std::sscanf(profile, "%zu,%u,%zu,%zu", &np, &f, &seconds, &threads);
    threads = std::clamp<size_t>(threads, 1, 4);
    if (threads == 1) {
      pin_process(first_core + 3, 1);
    } else {
      pin_process(first_core, static_cast<int>(threads));
    }
    std::atomic<size_t> n{0};
    t = Clock::now();
    parallel(threads, threads, [&](size_t) {
      while (since(t) < static_cast<double>(seconds)) {
        scan_search(ds, &queries[(n.fetch_add(1) % nq) * kDim], np, f);
      }
    });
    std::printf("profile: nprobe %zu refine %u, %zu thread(s): %zu queries, %.0f queries/s\n", np,
                f, threads, n.load(), static_cast<double>(n.load()) / since(t));
    if (!keep) std::filesystem::remove_all(root);
    return 0;
  }

  std::vector<Side*> sides = {&ours};
#ifdef KEVRILON_WITH_FAISS
  auto opened = dsindex::open_vector_index_by_uuid(*ds, "vec", uuid, nullptr);
  if (!opened) die(opened.error().to_string());
  auto cvals = index::list_values<float>(*(*opened)->ivf_model().centroids);
  faiss::IndexFlatL2 quantizer(kDim);
  quantizer.add(static_cast<FaissId>(nlist), cvals.data());
  faiss::IndexIVFPQ ivfpq(&quantizer, kDim, nlist, 16, 8);
  ivfpq.quantizer_trains_alone = 0;
  {
    // Our codebook: both sides code the same residuals the same way.
    auto book = (*opened)->storage().pq_metadata().resolve_codebook();
    if (!book || (*book)->value_type().id() != arrow::TypeId::kFloat32) die("no float codebook");
    auto values = index::list_values<float>(**book);
    ivfpq.pq.centroids.assign(values.begin(), values.end());
    ivfpq.precompute_table();
    ivfpq.is_trained = true;
  }
  t = Clock::now();
  ivfpq.add(static_cast<FaissId>(rows), data.data());
  faiss::IndexRefineFlat refined(&ivfpq, data.data());
  std::printf("faiss add %.1f s (use_precomputed_table %d)\n", since(t),
              ivfpq.use_precomputed_table);
  Side theirs{"faiss", [&](size_t np, uint32_t f, size_t threads, auto& got) {
                ivfpq.nprobe = np;
                refined.k_factor = static_cast<float>(f);
                faiss::Index& index = f > 0 ? static_cast<faiss::Index&>(refined) : ivfpq;
                const size_t n = got.size();
                std::vector<float> d(n * kK);
                std::vector<FaissId> l(n * kK);
                omp_set_num_threads(static_cast<int>(threads));
                if (threads == 1) {
                  for (size_t q = 0; q < n; ++q) {
                    index.search(1, &queries[q * kDim], kK, &d[q * kK], &l[q * kK]);
                  }
                } else {
                  index.search(static_cast<FaissId>(n), queries.data(), kK, d.data(), l.data());
                }
                for (size_t q = 0; q < n; ++q) {
                  got[q].assign(l.begin() + static_cast<long>(q * kK),
                                l.begin() + static_cast<long>((q + 1) * kK));
                }
              }, {}, {}, {}};
  sides.push_back(&theirs);
#endif

  const std::vector<double> targets = {0.90, 0.95};
  std::map<Side*, std::set<Setting>> candidates;
  pin_process(first_core, 4);
  for (Side* side : sides) {
    candidates[side] = find_candidates(*side, truth, targets);
    for (size_t np : {1, 2, 4, 8, 16, 32, 64}) {
      std::vector<std::vector<int64_t>> got(nq);
      side->run(np, 0, 4, got);
      side->recall[{np, 0}] = recall(got, truth);
      candidates[side].insert({np, 0});
    }
  }
  for (long r = 0; r < rounds; ++r) {
    for (Side* side : sides) {
      for (const Setting& s : candidates[side]) measure(*side, s, nq, first_core);
    }
  }
  std::printf("\nat equal recall@10 (fastest of %ld rounds)\n", rounds);
  for (double target : targets) {
    for (Side* side : sides) report(*side, target);
  }
  std::printf("\nwithout refine\n  %-6s %6s %8s %10s %10s\n", "side", "nprobe", "recall",
              "qps 1 core", "qps 4 cores");
  for (size_t np : {1, 2, 4, 8, 16, 32, 64}) {
    for (Side* side : sides) {
      const Setting s{np, 0};
      std::printf("  %-6s %6zu %8.4f %10.0f %10.0f\n", side->name.c_str(), np, side->recall[s],
                  side->qps1[s], side->qps4[s]);
    }
  }
  if (!keep) std::filesystem::remove_all(root);
  return 0;
}
