// IVF index builds (flat, PQ, SQ, HNSW over flat) through the build driver, next to faiss and
// hnswlib on the same vectors, and the built files checked against faiss with our centroids or
// codebook copied in. One configuration per run, so the peak memory is the build's own:
//
//   ivf_build_bench <fashion|clustered> <flat|pq|sq|hnsw> [rows]
//   ivf_build_bench binary <nlist> [rows]   (bit vectors under hamming, against faiss)
//   IVF_BENCH_NO_FAISS=1 ivf_build_bench ...   (our side only)
//
//   IVF_BENCH_DUMP=<file> ivf_build_bench ...   (also writes the vectors and queries for
//                                                hnswlib_build.py: n, dim, queries as uint64,
//                                                then float32 rows)
//
// Run through bench/vector/run_ivf_build.sh (installs faiss, the data set and hnswlib).
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_data.h"

#include "platform/runtime/parallel.h"
#include "torvo/core/cpu_pool.h"
#include "torvo/core/settings.h"
#include "torvo/index/index_store.h"
#include "torvo/index/vector/builder/ivf_builder.h"
#include "torvo/index/vector/hnsw.h"
#include "torvo/index/vector/ivf_layout.h"
#include "torvo/index/vector/storage.h"
#include "torvo/index/vector/storage_metadata.h"
#include "torvo/index/vector/vector_values.h"

#ifdef KEVRILON_WITH_FAISS
#include <faiss/Clustering.h>
#include <faiss/IndexBinaryFlat.h>
#include <faiss/IndexBinaryIVF.h>
#include <faiss/IndexFlat.h>
#include <faiss/IndexHNSW.h>
#include <faiss/IndexIVFFlat.h>
#include <faiss/IndexIVFPQ.h>
#include <faiss/IndexScalarQuantizer.h>
#include <faiss/impl/ProductQuantizer.h>
#include <faiss/impl/ScalarQuantizer.h>
#include <omp.h>
namespace faiss {
using idx_t = faiss::Index::idx_t;
}
#endif

namespace {

using namespace torvo;
namespace layout = index::ivf_layout;
using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

using bench_data::Data;
using bench_data::fashion;

// Not the function of the same name in bench_data: here there are 1,000 centres in [-1, 1)
// whatever the row count, with noise of deviation 0.25. Base and queries share the centres and one
// generator, so queries follow the distribution of the rows without being copies of them. The
// fixed seed repeats the data from run to run; changing n keeps the centres but changes the
// queries, which are drawn after the rows.
Data clustered(size_t n, size_t dim) {
  Data d;
  d.n = n;
  d.dim = dim;
  d.nq = 1000;
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::normal_distribution<float> noise(0.0f, 0.25f);
  const size_t clusters = 1000;
  std::vector<float> centers(clusters * dim);
  for (auto& x : centers) x = u(rng);
  auto fill = [&](std::vector<float>& out, size_t rows) {
    out.resize(rows * dim);
    std::uniform_int_distribution<size_t> pick(0, clusters - 1);
    for (size_t i = 0; i < rows; ++i) {
      const size_t c = pick(rng);
      for (size_t j = 0; j < dim; ++j) out[i * dim + j] = centers[c * dim + j] + noise(rng);
    }
  };
  fill(d.base, n);
  fill(d.queries, d.nq);
  return d;
}

// VmHWM is the highest resident size the process has reached so far, in KiB. The label is 6
// characters long; stoull skips the blanks after it and stops before the unit. Returns 0 if the
// line is not found.
uint64_t peak_rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}
// The resident size at this moment, unlike the peak above, which never falls again.
uint64_t rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// Squared distance, without the root, as ranking needs only the order. It is summed in double so
// that rounding disturbs the order of near-equal rows less than float would.
double l2(const float* a, const float* b, size_t d) {
  double s = 0;
  for (size_t j = 0; j < d; ++j) s += (double(a[j]) - b[j]) * (double(a[j]) - b[j]);
  return s;
}

// Exact top-k by brute force.
std::vector<std::vector<uint64_t>> ground_truth(const Data& d, size_t k) {
  // Each query writes only its own slot, so the threads need no lock. k must not exceed the number
  // of rows, because the partial sort and the copy both run to k.
  std::vector<std::vector<uint64_t>> out(d.nq);
  auto* pool = *cpu_runtime();
  (void)runtime::parallel_for(*pool, d.nq, [&](size_t b, size_t e) {
    for (size_t q = b; q < e; ++q) {
      std::vector<std::pair<double, uint64_t>> all(d.n);
      for (size_t i = 0; i < d.n; ++i) all[i] = {l2(&d.queries[q * d.dim], &d.base[i * d.dim], d.dim), i};
      // Pairs compare by distance and then by row, so of two rows at equal distance the lower
      // number wins and the result does not depend on the threads.
      std::partial_sort(all.begin(), all.begin() + k, all.end());
      for (size_t i = 0; i < k; ++i) out[q].push_back(all[i].second);
    }
  });
  return out;
}

// The order within a result does not matter, which TopK::ids relies on. truth must hold at least
// one row, since the total is the divisor.
double recall(const std::vector<std::vector<uint64_t>>& got,
              const std::vector<std::vector<uint64_t>>& truth) {
  size_t hit = 0, total = 0;
  for (size_t q = 0; q < truth.size(); ++q) {
    for (uint64_t t : truth[q]) {
      ++total;
      hit += std::find(got[q].begin(), got[q].end(), t) != got[q].end();
    }
  }
  return double(hit) / double(total);
}

// One finished build, read back from its files, so that the later recall and comparison steps work
// on what was stored and not on what the builder had in memory.
struct Built {
  double seconds = 0;
  // Growth of the resident peak over the level just before the build, so the input vectors are not
  // counted.
  uint64_t peak_over_data_kib = 0;
  std::vector<float> centroids;
  // Partition p takes the rows from offsets[p] up to offsets[p] + lengths[p] of aux. Stored rows
  // are grouped by partition, so a position in aux is not a row number of the data; column 0 gives
  // that.
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> lengths;
  // Column 0 holds the row ids, column 1 the stored vectors or their codes.
  arrow::RecordBatch aux;
  arrow::RecordBatch idx;
  std::string storage_meta;
  // Stays empty unless the index file carries the HNSW key.
  std::string sub_meta;
  // Kept open because the PQ codebook is fetched through it later, by our_recall and by the
  // comparison with faiss.
  std::shared_ptr<index::IndexFileReader> aux_reader;
};

// The schema metadata does not hold the model itself but, as decimal text, the number of a global
// buffer; that buffer holds the serialized protobuf record.
index::IvfModel read_ivf(const index::IndexFileReader& r) {
  auto meta = r.schema()->metadata();
  auto buf = r.read_global_buffer(static_cast<uint32_t>(std::stoul(meta.at(std::string(layout::kIvfKey))))).value();
  index::pb::Ivf rec;
  rec.ParseFromArray(buf->data(), static_cast<int>(buf->size()));
  return index::IvfModel::from_pb(rec).value();
}

Built build_ours(const Data& d, const std::string& kind, uint64_t nlist) {
  const auto dim = static_cast<int32_t>(d.dim);
  std::vector<arrow::RecordBatch> batches;
  auto schema = arrow::Schema::make(
      {arrow::Field("_rowid", arrow::DataType::uint64(), true),
       arrow::Field("vec", arrow::DataType::fixed_size_list(arrow::Field("item", arrow::DataType::float32(), true), dim), true)});
  // 1,000,000 rows make 16 batches: 15 full ones with 983,040 rows and a last one of 16,960.
  const size_t chunk = 65536;
  for (size_t b = 0; b < d.n; b += chunk) {
    const size_t e = std::min(d.n, b + chunk);
    std::vector<uint64_t> ids(e - b);
    // Ids continue across batches, so a row id is the row's index in d.base. Ground truth, recall
    // and the faiss comparisons all depend on that.
    std::iota(ids.begin(), ids.end(), b);
    std::vector<float> v(d.base.begin() + b * d.dim, d.base.begin() + e * d.dim);
    auto list = index::fixed_size_list_from_values<float>(v, dim).value();
    batches.push_back(arrow::RecordBatch::make(schema, {arrow::UInt64Array::from_values(ids), list}).value());
  }
  auto dir = temp_dir().value();
  index::IvfBuildSpec spec;
  spec.column = "vec";
  spec.shape = {arrow::DataType::float32(), d.dim, false};
  spec.ivf.num_partitions = nlist;
  spec.ivf.max_iters = 50;
  // The sampler captures locals by reference, so it is valid only while this function runs, which
  // covers the build. Its seed is fixed, so a repeated build with the same n trains on the same
  // rows.
  spec.sample = [&](uint64_t n) -> Result<index::FslRef> {
    std::mt19937_64 rng(7);
    std::vector<size_t> rows(d.n);
    std::iota(rows.begin(), rows.end(), 0);
    if (n < d.n) {
      // A partial shuffle: place i receives a random entry from i onwards, so after n steps the
      // first n places are n distinct rows, uniformly drawn. Sorting them afterwards lets the copy
      // walk through the data forwards.
      for (size_t i = 0; i < n; ++i) std::swap(rows[i], rows[std::uniform_int_distribution<size_t>(i, d.n - 1)(rng)]);
      rows.resize(n);
      std::sort(rows.begin(), rows.end());
    }
    std::vector<float> v;
    v.reserve(rows.size() * d.dim);
    for (size_t r : rows) v.insert(v.end(), d.base.begin() + r * d.dim, d.base.begin() + (r + 1) * d.dim);
    return index::fixed_size_list_owning<float>(std::move(v), dim);
  };
  // Each call hands out a new reader over the same batches, so a scan can be repeated from the
  // start.
  spec.scan = [&]() -> Result<index::BatchReaderPtr> {
    return index::BatchReaderPtr(std::make_unique<arrow::VectorRecordBatchReader>(schema, batches));
  };
  spec.store = io::ObjectStore::local();
  spec.index_dir = io::ObjectPath::from_lenient(dir.path().string());
  std::unique_ptr<index::IvfQuantizerTrait> q;
  // The flat sub-index is the default for flat, pq and sq. The hnsw kind replaces it further down
  // and keeps the flat quantizer, so its graph runs over unchanged vectors.
  std::unique_ptr<index::IvfSubIndexTrait> sub = index::make_flat_sub_index();
  if (kind == "pq") {
    index::PQBuildParams p;
    // 16 pieces of 8 values at 128 dimensions, or of 49 at 784. our_recall and the faiss
    // comparison have 16 written into their index arithmetic, so the number must change in all of
    // them together.
    p.num_sub_vectors = 16;
    q = index::make_pq_quantizer(p).value();
  } else if (kind == "sq") {
    q = index::make_sq_quantizer({}).value();
  } else {
    q = index::make_flat_quantizer().value();
  }
  if (kind == "hnsw") {
    index::HnswBuildParams h;
    // These two values match the faiss graph built in main; change both sides or the build times
    // stop being comparable.
    h.m = 20;
    h.ef_construction = 150;
    sub = index::make_hnsw_sub_index(h);
  }
  Built out;
  // Taken after the batches are made, so that d and its Arrow copy belong to the baseline.
  const uint64_t before = rss_kib();
  auto t = Clock::now();
  auto built = index::build_ivf_index(spec, *q, *sub);
  out.seconds = since(t);
  if (!built) {
    std::fprintf(stderr, "build failed: %s\n", built.error().to_string().c_str());
    std::exit(1);
  }
  // Read before the files are loaded back, since that would raise the peak too. The peak covers
  // the whole life of the process, which is why a run builds just one configuration.
  out.peak_over_data_kib = peak_rss_kib() - before;
  auto store = index::TorvoIndexStore::make(spec.store, dir.path().string(), TorvoCache::disabled()).value();
  out.aux_reader = store->open_index_file(std::string(layout::kAuxiliaryFile)).value();
  auto idx_reader = store->open_index_file(std::string(layout::kIndexFile)).value();
  out.aux = out.aux_reader->read_range(0, out.aux_reader->num_rows()).value();
  out.idx = idx_reader->read_range(0, idx_reader->num_rows()).value();
  // Two models are read: the one in the auxiliary file says where each partition's stored rows
  // lie, the one in the index file supplies the centroids.
  auto storage_ivf = read_ivf(*out.aux_reader);
  auto index_ivf = read_ivf(*idx_reader);
  out.offsets = storage_ivf.offsets;
  out.lengths = storage_ivf.lengths;
  auto c = index::list_values<float>(*index_ivf.centroids);
  out.centroids.assign(c.begin(), c.end());
  auto am = out.aux_reader->schema()->metadata();
  // The metadata value is a JSON list of strings, and its first string is itself the metadata
  // text, so it is parsed once here and again by the function that uses it.
  out.storage_meta = nlohmann::json::parse(am.at(std::string(layout::kStorageMetadataKey)))[0].get<std::string>();
  auto im = idx_reader->schema()->metadata();
  if (auto it = im.find(std::string(layout::kHnswKey)); it != im.end()) {
    out.sub_meta = nlohmann::json::parse(it->second)[0].get<std::string>();
  }
  return out;
}

// The k best (distance, row id) of a candidate scan.
struct TopK {
  size_t k;
  std::priority_queue<std::pair<double, uint64_t>> heap;
  // The heap keeps its worst candidate on top, so one comparison rejects most of a long scan. With
  // k = 2 and distances 5, 3, 4 the 4 evicts the 5; another 4 is then refused, because an equal
  // distance does not replace. k must be at least 1.
  void push(double dist, uint64_t id) {
    if (heap.size() < k) heap.push({dist, id});
    else if (dist < heap.top().first) {
      heap.pop();
      heap.push({dist, id});
    }
  }
  // Empties the heap from the top, so the ids come out farthest first.
  std::vector<uint64_t> ids() {
    std::vector<uint64_t> out;
    while (!heap.empty()) {
      out.push_back(heap.top().second);
      heap.pop();
    }
    return out;
  }
};

// Partitions of a query, nearest first.
std::vector<uint32_t> probe(const std::vector<float>& centroids, const float* q, size_t dim,
                            size_t nprobe) {
  const size_t k = centroids.size() / dim;
  std::vector<std::pair<double, uint32_t>> all(k);
  for (size_t p = 0; p < k; ++p) all[p] = {l2(q, &centroids[p * dim], dim), uint32_t(p)};
  // Asking for more partitions than exist reads them all; with a single partition each nprobe
  // gives the same answer.
  nprobe = std::min(nprobe, k);
  std::partial_sort(all.begin(), all.begin() + nprobe, all.end());
  std::vector<uint32_t> out;
  for (size_t i = 0; i < nprobe; ++i) out.push_back(all[i].second);
  return out;
}

// Our recall: the queries scored over the stored partitions, the way the files are meant to be
// searched (flat exactly, SQ decoded codes, PQ asymmetric distances of the residual).
double our_recall(const Data& d, const Built& b, const std::string& kind, size_t nprobe,
                  const std::vector<std::vector<uint64_t>>& truth) {
  const auto& rids = b.aux.column(0)->as<arrow::UInt64Array>();
  const auto& codes = b.aux.column(1)->as<arrow::FixedSizeListArray>();
  std::optional<index::ScalarQuantizer> sq;
  std::vector<float> book;
  // Must agree with the 16 sub-vectors set in build_ours; dsub is the number of values in each
  // piece.
  size_t m = 16, dsub = d.dim / 16;
  if (kind == "sq") sq = index::parse_sq_metadata(b.storage_meta).value();
  if (kind == "pq") {
    auto pqm = index::parse_pq_metadata(b.storage_meta).value();
    // The metadata only names the buffer that holds the codebook, so its bytes are loaded into the
    // tensor field before resolve_codebook can turn them into values.
    auto buf = b.aux_reader->read_global_buffer(uint32_t(pqm.codebook_position)).value();
    pqm.codebook_tensor.assign(buf->data(), buf->data() + buf->size());
    auto cb = pqm.resolve_codebook().value();
    auto v = index::list_values<float>(*cb);
    book.assign(v.begin(), v.end());
  }
  std::vector<std::vector<uint64_t>> got(d.nq);
  auto* pool = *cpu_runtime();
  (void)runtime::parallel_for(*pool, d.nq, [&](size_t qb, size_t qe) {
    std::vector<float> r(d.dim), table;
    for (size_t qi = qb; qi < qe; ++qi) {
      const float* q = &d.queries[qi * d.dim];
      // The 10 has to match the k of the ground truth, or the recall would not be recall@10.
      TopK top{10, {}};
      for (uint32_t p : probe(b.centroids, q, d.dim, nprobe)) {
        const uint64_t off = b.offsets[p], len = b.lengths[p];
        if (kind == "pq") {
          // The codes describe a row relative to its partition's centroid, so the query is shifted
          // by the same centroid. The residual differs for each partition, and the table below has
          // to be rebuilt with it.
          for (size_t j = 0; j < d.dim; ++j) r[j] = q[j] - b.centroids[p * d.dim + j];
          table.assign(m * 256, 0.0f);
          for (size_t s = 0; s < m; ++s) {
            for (size_t c = 0; c < 256; ++c) {
              // Entry s * 256 + c is the squared distance from piece s of the residual to codeword
              // c of that piece. A row's distance is then 16 look-ups and additions instead of a
              // pass over all dimensions.
              table[s * 256 + c] = float(l2(&r[s * dsub], &book[(s * 256 + c) * dsub], dsub));
            }
          }
          auto all = index::list_values<uint8_t>(codes);
          for (uint64_t i = 0; i < len; ++i) {
            double dist = 0;
            // Within a partition the codes lie piece by piece, not row by row: first piece 0 of
            // all its rows, then piece 1. With off = 100 and len = 50, piece 2 of row 3 is at 100
            // * 16 + 2 * 50 + 3 = 1703.
            for (size_t s = 0; s < m; ++s) dist += table[s * 256 + all[off * m + s * len + i]];
            top.push(dist, rids.value(int64_t(off + i)));
          }
          continue;
        }
        for (uint64_t i = off; i < off + len; ++i) {
          double dist = 0;
          if (kind == "sq") {
            // SQ codes, unlike PQ codes, lie row by row and are decoded to the vector itself, so
            // the query is compared directly without subtracting a centroid.
            auto c = index::list_values<uint8_t>(codes).subspan(i * d.dim, d.dim);
            for (size_t j = 0; j < d.dim; ++j) {
              const double x = sq->decode(c[j]) - q[j];
              dist += x * x;
            }
          } else {
            dist = l2(q, index::list_values<float>(codes).data() + i * d.dim, d.dim);
          }
          top.push(dist, rids.value(int64_t(i)));
        }
      }
      got[qi] = top.ids();
    }
  });
  return recall(got, truth);
}

// Shows how evenly the rows are spread; perfect balance gives 1.00 and 0.000. Sizes 1 and 3 have
// mean 2 and deviation 1, so they print 1.50 and 0.500. The list needs at least one partition and
// one row, since both counts end up as divisors.
void balance(const char* who, const std::vector<size_t>& sizes) {
  double mean = 0;
  for (size_t s : sizes) mean += double(s);
  mean /= double(sizes.size());
  double var = 0;
  for (size_t s : sizes) var += (double(s) - mean) * (double(s) - mean);
  const size_t mx = *std::max_element(sizes.begin(), sizes.end());
  std::printf("  %-8s partition sizes: max/mean %.2f, stddev/mean %.3f\n", who, double(mx) / mean,
              std::sqrt(var / double(sizes.size())) / mean);
}

#ifdef KEVRILON_WITH_FAISS
// Bit vectors (UInt8, hamming): our partitions against faiss's binary assignment to our
// centroids, and our partition lengths against IndexBinaryIVF's lists over the same centroids.
int binary_check(size_t n, size_t bytes, uint64_t nlist) {
  std::mt19937 rng(11);
  std::vector<uint8_t> centers(64 * bytes), base(n * bytes);
  for (auto& b : centers) b = uint8_t(rng());
  for (size_t i = 0; i < n; ++i) {
    const size_t c = rng() % 64;
    // ANDing three random bytes leaves each bit set with chance 1/8, so a row of 256 bits differs
    // from its centre in about 32 of them.
    for (size_t j = 0; j < bytes; ++j) base[i * bytes + j] = centers[c * bytes + j] ^ uint8_t(rng() & rng() & rng());
  }
  auto schema = arrow::Schema::make(
      {arrow::Field("_rowid", arrow::DataType::uint64(), true),
       arrow::Field("vec", arrow::DataType::fixed_size_list(arrow::Field("item", arrow::DataType::uint8(), true), int32_t(bytes)), true)});
  std::vector<uint64_t> ids(n);
  std::iota(ids.begin(), ids.end(), 0);
  auto list = index::fixed_size_list_from_values<uint8_t>(base, int32_t(bytes)).value();
  std::vector<arrow::RecordBatch> batches{arrow::RecordBatch::make(schema, {arrow::UInt64Array::from_values(ids), list}).value()};
  auto dir = temp_dir().value();
  index::IvfBuildSpec spec;
  spec.column = "vec";
  spec.distance_type = linalg::DistanceType::kHamming;
  spec.shape = {arrow::DataType::uint8(), bytes, false};
  spec.ivf.num_partitions = nlist;
  // Taking the first k rows is as good as a random choice here, because the rows were drawn
  // independently of their position.
  spec.sample = [&](uint64_t k) -> Result<index::FslRef> {
    if (k >= n) return list;
    return std::static_pointer_cast<const arrow::FixedSizeListArray>(list->slice(0, int64_t(k)));
  };
  spec.scan = [&]() -> Result<index::BatchReaderPtr> {
    return index::BatchReaderPtr(std::make_unique<arrow::VectorRecordBatchReader>(schema, batches));
  };
  spec.store = io::ObjectStore::local();
  spec.index_dir = io::ObjectPath::from_lenient(dir.path().string());
  auto q = index::make_flat_bin_quantizer().value();
  auto built = index::build_ivf_index(spec, *q, *index::make_flat_sub_index());
  if (!built) {
    std::fprintf(stderr, "build failed: %s\n", built.error().to_string().c_str());
    return 1;
  }
  auto store = index::TorvoIndexStore::make(spec.store, dir.path().string(), TorvoCache::disabled()).value();
  auto aux_reader = store->open_index_file(std::string(layout::kAuxiliaryFile)).value();
  auto aux = aux_reader->read_range(0, aux_reader->num_rows()).value();
  auto storage_ivf = read_ivf(*aux_reader);
  auto cent = index::list_values<uint8_t>(*built->ivf.centroids);
  // faiss counts binary dimensions in bits, hence bytes * 8. The centroids are added in partition
  // order, so a faiss label is directly one of our partition numbers.
  faiss::IndexBinaryFlat quantizer(int(bytes * 8));
  quantizer.add(faiss::idx_t(nlist), cent.data());
  std::vector<int32_t> dist(n);
  std::vector<faiss::idx_t> assign(n);
  quantizer.search(faiss::idx_t(n), base.data(), 1, dist.data(), assign.data());
  const auto& rids = aux.column(0)->as<arrow::UInt64Array>();
  size_t differ = 0, real = 0;
  // Distance from a row of the input to one of our centroids, in differing bits, used to tell ties
  // from real differences.
  auto hamming = [&](size_t row, size_t c) {
    int h = 0;
    for (size_t j = 0; j < bytes; ++j) h += __builtin_popcount(unsigned(base[row * bytes + j] ^ cent[c * bytes + j]));
    return h;
  };
  for (size_t p = 0; p < nlist; ++p) {
    for (uint64_t i = storage_ivf.offsets[p]; i < storage_ivf.offsets[p] + storage_ivf.lengths[p]; ++i) {
      const uint64_t row = rids.value(int64_t(i));
      if (faiss::idx_t(p) == assign[row]) continue;
      ++differ;
      // Hamming distances are small whole numbers, so several centroids are often equally near and
      // either choice is right. Only a row strictly nearer to faiss's centroid counts as a real
      // difference.
      real += hamming(row, p) > hamming(row, size_t(assign[row]));
    }
  }
  faiss::IndexBinaryIVF ivf(&quantizer, int(bytes * 8), nlist);
  // The quantizer already holds the centroids; marking the index as trained lets add sort the rows
  // into lists around them without a training step.
  ivf.is_trained = true;
  ivf.add(faiss::idx_t(n), base.data());
  size_t length_differs = 0;
  for (size_t p = 0; p < nlist; ++p) length_differs += ivf.invlists->list_size(p) != storage_ivf.lengths[p];
  std::printf("binary %zu x %zu bits, nlist %lu: %zu rows in another partition than faiss's, %zu not ties; "
              "%zu partition lengths differ from IndexBinaryIVF's lists\n",
              n, bytes * 8, nlist, differ, real, length_differs);
  return 0;
}
#endif

}  // namespace

// Runs one configuration: make the data, build our index, compute the exact answers, then print
// recall and, where faiss is built in, the checks and timings against it. The order keeps the
// brute-force search and faiss outside our measured build.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ivf_build_bench <fashion|clustered> <flat|pq|sq|hnsw> [rows]\n");
    return 2;
  }
  const std::string set = argv[1], kind = argv[2];
#ifdef KEVRILON_WITH_FAISS
  // In this mode the second argument is the partition count and not a kind. Vectors are 32 bytes
  // long, 256 bits, and there are 50,000 of them unless a count is given.
  if (set == "binary") return binary_check(argc > 3 ? std::stoul(argv[3]) : 50000, 32, std::stoul(kind));
#endif
  // 0 stands for no limit: all training images for fashion, or 1,000,000 rows for the clustered
  // set.
  const size_t rows = argc > 3 ? std::stoul(argv[3]) : 0;
  Data d = set == "fashion" ? fashion(rows) : clustered(rows ? rows : 1000000, 128);
  if (const char* path = std::getenv("IVF_BENCH_DUMP")) {  // for hnswlib_build.py
    std::ofstream f(path, std::ios::binary);
    // Three 8-byte numbers, 24 bytes, come before the floats. A reader needs them to find where
    // the rows end and the queries begin.
    const uint64_t head[3] = {d.n, d.dim, d.nq};
    f.write(reinterpret_cast<const char*>(head), sizeof(head));
    f.write(reinterpret_cast<const char*>(d.base.data()), std::streamsize(d.base.size() * 4));
    f.write(reinterpret_cast<const char*>(d.queries.data()), std::streamsize(d.nq * d.dim * 4));
  }
  const size_t threads = *cpu_thread_count();
  // A single partition for hnsw puts all rows into one graph, so its recall shows the graph alone
  // and not the choice of partitions.
  const uint64_t nlist = kind == "hnsw" ? 1 : 256;
  std::printf("%s %s: %zu x %zu, nlist %lu, %zu threads\n", set.c_str(), kind.c_str(), d.n, d.dim,
              nlist, threads);
  // 1,000,000 rows of 128 floats are 500,000 KiB; a printed ratio of 1.00 then means the build
  // needed that much again on top of the input.
  const double raw_kib = double(d.n * d.dim * 4) / 1024.0;
  Built b = build_ours(d, kind, nlist);
  std::printf("  ours     build %.2f s, peak memory above the data %.2f x the raw vectors\n",
              b.seconds, double(b.peak_over_data_kib) / raw_kib);
  const auto truth = ground_truth(d, 10);
  std::vector<size_t> our_sizes(b.lengths.begin(), b.lengths.end());
  if (kind != "hnsw") balance("ours", our_sizes);

  // Only the presence of the variable counts, so setting it to 0 also switches faiss off. hnsw
  // passes by here because it has its own branch, which searches the graph before it looks at the
  // variable.
  if (std::getenv("IVF_BENCH_NO_FAISS") != nullptr && kind != "hnsw") {  // our side only
    for (size_t nprobe : {1, 4, 16, 64}) {
      std::printf("  nprobe %2zu recall@10 ours %.4f\n", nprobe, our_recall(d, b, kind, nprobe, truth));
    }
    return 0;
  }
#ifdef KEVRILON_WITH_FAISS
  // Gives faiss as many threads as our pool, so that the build times can be compared.
  omp_set_num_threads(int(threads));
  const auto fd = faiss::idx_t(d.dim);
  const auto n = faiss::idx_t(d.n);
  if (kind == "hnsw") {
    // Our graph, searched with ef 64; faiss's graph built and searched the same way.
    auto storage_batch = b.aux;
    auto storage = index::FlatFloatStorage::try_from_batch(storage_batch, {d.dim}, linalg::DistanceType::kL2).value();
    // load receives nothing but the batch, so the graph's metadata has to travel in the batch's
    // schema and is attached there under its key.
    arrow::Metadata m{{std::string(layout::kHnswKey), b.sub_meta}};
    auto graph = index::HNSW::load(b.idx.with_schema(std::make_shared<const arrow::Schema>(b.idx.schema()->with_metadata(m))).value()).value();
    std::vector<std::vector<uint64_t>> got(d.nq);
    auto t = Clock::now();
    // Queries run one after another on this thread, and the time includes copying each query into
    // an Arrow array.
    for (size_t q = 0; q < d.nq; ++q) {
      std::vector<float> qv(d.queries.begin() + q * d.dim, d.queries.begin() + (q + 1) * d.dim);
      auto hits = graph.search(*arrow::Float32Array::from_values(qv), 10, index::HnswQueryParams{64, std::nullopt, std::nullopt}, *storage, nullptr).value();
      const auto& ids = hits.column_by_name("_rowid")->as<arrow::UInt64Array>();
      for (int64_t i = 0; i < ids.length(); ++i) got[q].push_back(ids.value(i));
    }
    const double our_q = since(t);
    if (std::getenv("IVF_BENCH_NO_FAISS") != nullptr) {
      std::printf("  ours     recall@10 (ef 64) %.4f, %zu queries in %.2f s (one thread)\n",
                  recall(got, truth), d.nq, our_q);
      return 0;
    }
    faiss::IndexHNSWFlat hnsw(int(d.dim), 20);
    // Has to be set before add, because faiss links each vector into the graph as it is added.
    hnsw.hnsw.efConstruction = 150;
    t = Clock::now();
    hnsw.add(n, d.base.data());
    const double faiss_build = since(t);
    hnsw.hnsw.efSearch = 64;
    std::vector<faiss::idx_t> labels(d.nq * 10);
    std::vector<float> dist(d.nq * 10);
    t = Clock::now();
    // faiss gets all queries in one call and may spread them over the OpenMP threads, while ours
    // ran on one thread, as the printed line says.
    hnsw.search(faiss::idx_t(d.nq), d.queries.data(), 10, dist.data(), labels.data());
    const double faiss_q = since(t);
    std::vector<std::vector<uint64_t>> fgot(d.nq);
    for (size_t q = 0; q < d.nq; ++q) {
      // faiss fills missing results with -1, which becomes the largest uint64 here and matches no
      // row, so it simply counts as a miss.
      for (int i = 0; i < 10; ++i) fgot[q].push_back(uint64_t(labels[q * 10 + i]));
    }
    std::printf("  ours     recall@10 (ef 64) %.4f, %zu queries in %.2f s (one thread)\n",
                recall(got, truth), d.nq, our_q);
    std::printf("  faiss    IndexHNSWFlat build %.2f s, recall@10 (ef 64) %.4f, queries %.2f s\n",
                faiss_build, recall(fgot, truth), faiss_q);
    return 0;
  }

  // Our partitions against faiss's assignment to our centroids.
  faiss::IndexFlatL2 ours_q(fd);
  ours_q.add(faiss::idx_t(nlist), b.centroids.data());
  std::vector<faiss::idx_t> assign(d.n);
  ours_q.assign(n, d.base.data(), assign.data());
  std::vector<uint32_t> part_of(d.n);
  const auto& rids = b.aux.column(0)->as<arrow::UInt64Array>();
  for (size_t p = 0; p < nlist; ++p) {
    // Turns the stored layout round, from position in a partition to partition of a row, so that
    // it can be compared with faiss's answer, which is ordered by input row.
    for (uint64_t i = b.offsets[p]; i < b.offsets[p] + b.lengths[p]; ++i) part_of[rids.value(int64_t(i))] = uint32_t(p);
  }
  size_t differ = 0, real = 0;
  for (size_t i = 0; i < d.n; ++i) {
    if (part_of[i] == uint32_t(assign[i])) continue;
    ++differ;
    const double a = l2(&d.base[i * d.dim], &b.centroids[part_of[i] * d.dim], d.dim);
    const double f = l2(&d.base[i * d.dim], &b.centroids[size_t(assign[i]) * d.dim], d.dim);
    // Distances almost equal count as ties, as float rounding can tip them either way. For f = 10
    // the limit is 10.000101: an a of 10.00005 is a tie, 10.001 a real difference. The small
    // constant keeps the test usable when f is near 0.
    if (a > f * (1 + 1e-5) + 1e-6) ++real;
  }
  faiss::IndexIVFFlat same(&ours_q, fd, nlist);
  // As in the binary check, the lists are filled around our centroids without training.
  same.is_trained = true;
  same.add(n, d.base.data());
  size_t length_differs = 0;
  for (size_t p = 0; p < nlist; ++p) length_differs += same.invlists->list_size(p) != b.lengths[p];
  std::printf("  check    faiss assign with our centroids: %zu rows differ, %zu not ties; %zu "
              "partition lengths differ from IndexIVFFlat's lists\n",
              differ, real, length_differs);

  if (kind == "pq") {
    auto pqm = index::parse_pq_metadata(b.storage_meta).value();
    auto buf = b.aux_reader->read_global_buffer(uint32_t(pqm.codebook_position)).value();
    pqm.codebook_tensor.assign(buf->data(), buf->data() + buf->size());
    auto cb = index::list_values<float>(*pqm.resolve_codebook().value());
    faiss::ProductQuantizer pq(d.dim, 16, 8);
    // With our codebook copied in, faiss only encodes, so a differing code points to the encoding
    // and not to another k-means result.
    pq.centroids.assign(cb.begin(), cb.end());
    std::vector<float> res(d.n * d.dim);
    for (size_t i = 0; i < d.n; ++i) {
      // The residual is taken from the centroid of our own partition, not from faiss's choice, so
      // rows tied between two partitions do not show up as differing codes.
      for (size_t j = 0; j < d.dim; ++j) res[i * d.dim + j] = d.base[i * d.dim + j] - b.centroids[part_of[i] * d.dim + j];
    }
    std::vector<uint8_t> fcodes(d.n * 16);
    pq.compute_codes(res.data(), fcodes.data(), n);
    auto all = index::list_values<uint8_t>(b.aux.column(1)->as<arrow::FixedSizeListArray>());
    size_t same_codes = 0;
    for (size_t p = 0; p < nlist; ++p) {
      const uint64_t off = b.offsets[p], len = b.lengths[p];
      for (uint64_t i = 0; i < len; ++i) {
        const uint64_t row = rids.value(int64_t(off + i));
        // The two layouts differ: ours goes piece by piece within a partition, faiss's holds the
        // 16 codes of a row together, in input order.
        for (size_t s = 0; s < 16; ++s) same_codes += all[off * 16 + s * len + i] == fcodes[row * 16 + s];
      }
    }
    std::printf("  check    PQ codes equal to faiss's codes of the residuals: %.4f %%\n",
                100.0 * double(same_codes) / double(d.n * 16));
  }
  if (kind == "sq") {
    auto sqm = index::parse_sq_metadata(b.storage_meta).value();
    faiss::ScalarQuantizer sq(d.dim, faiss::ScalarQuantizer::QT_8bit_uniform);
    // For the uniform quantizer faiss expects the lower bound and the width of the range, not the
    // upper bound.
    sq.trained = {float(sqm.lo), float(sqm.hi - sqm.lo)};
    std::vector<uint8_t> fcodes(d.n * d.dim);
    sq.compute_codes(d.base.data(), fcodes.data(), n);
    auto all = index::list_values<uint8_t>(b.aux.column(1)->as<arrow::FixedSizeListArray>());
    size_t exact = 0, off1 = 0, worse = 0;
    for (size_t i = 0; i < d.n; ++i) {
      // Our codes are in partition order and faiss's in input order; the row id links them.
      const uint64_t row = rids.value(int64_t(i));
      for (size_t j = 0; j < d.dim; ++j) {
        const int a = all[i * d.dim + j], f = fcodes[row * d.dim + j];
        // A neighbouring code is counted apart because a value near the border of two steps can
        // fall either way through rounding.
        if (a == f) ++exact;
        else if (std::abs(a - f) == 1) ++off1;
        else ++worse;
      }
    }
    std::printf("  check    SQ codes vs faiss 8-bit uniform with our bounds: %.4f %% equal, %.4f %% "
                "off by one, %zu further\n",
                100.0 * double(exact) / double(d.n * d.dim), 100.0 * double(off1) / double(d.n * d.dim), worse);
  }

  // faiss's own train + add, and its recall.
  faiss::IndexFlatL2 fq(fd);
  std::unique_ptr<faiss::IndexIVF> fidx;
  if (kind == "pq") fidx = std::make_unique<faiss::IndexIVFPQ>(&fq, fd, nlist, 16, 8);
  else if (kind == "sq") fidx = std::make_unique<faiss::IndexIVFScalarQuantizer>(&fq, fd, nlist, faiss::ScalarQuantizer::QT_8bit_uniform);
  else fidx = std::make_unique<faiss::IndexIVFFlat>(&fq, fd, nlist);
  // Training and adding are timed together, because our build time also covers both.
  auto t = Clock::now();
  fidx->train(n, d.base.data());
  fidx->add(n, d.base.data());
  const double faiss_s = since(t);
  std::printf("  faiss    train + add %.2f s   (ours / faiss %.2f)\n", faiss_s, b.seconds / faiss_s);
  std::vector<size_t> faiss_sizes(nlist);
  for (size_t p = 0; p < nlist; ++p) faiss_sizes[p] = fidx->invlists->list_size(p);
  balance("faiss", faiss_sizes);
  // IVF_BENCH_FAISS_SEEDS=1,2,3: faiss's k-means again with other seeds, for the spread of its
  // balance on this data (its default seed is one draw of many).
  if (const char* seeds = std::getenv("IVF_BENCH_FAISS_SEEDS")) {
    // Reads the list number by number: strtol leaves end at the first character it cannot use, and
    // a comma there is skipped. Text without a number stops the loop, so "5,x" runs seed 5 only.
    for (const char* at = seeds; *at;) {
      char* end = nullptr;
      const long seed = std::strtol(at, &end, 10);
      if (end == at) break;
      faiss::ClusteringParameters cp;
      cp.seed = int(seed);
      faiss::Clustering clus(int(d.dim), int(nlist), cp);
      faiss::IndexFlatL2 cq(fd);
      clus.train(n, d.base.data(), cq);
      std::vector<faiss::idx_t> labels(d.n);
      cq.assign(n, d.base.data(), labels.data());
      std::vector<size_t> sizes(nlist);
      // Only the sizes matter here, so rows are assigned to the new centroids and counted without
      // building an index.
      for (faiss::idx_t l : labels) ++sizes[size_t(l)];
      const std::string who = "seed " + std::to_string(seed);
      std::printf("  faiss k-means, %d iterations, ", cp.niter);
      balance(who.c_str(), sizes);
      at = *end == ',' ? end + 1 : end;
    }
  }
  for (size_t nprobe : {1, 4, 16, 64}) {
    // Both sides read the same number of partitions, but each around its own centroids, so the two
    // recalls compare whole builds and not just the scan.
    fidx->nprobe = nprobe;
    std::vector<faiss::idx_t> labels(d.nq * 10);
    std::vector<float> dist(d.nq * 10);
    fidx->search(faiss::idx_t(d.nq), d.queries.data(), 10, dist.data(), labels.data());
    std::vector<std::vector<uint64_t>> fgot(d.nq);
    for (size_t q = 0; q < d.nq; ++q) {
      for (int i = 0; i < 10; ++i) fgot[q].push_back(uint64_t(labels[q * 10 + i]));
    }
    std::printf("  nprobe %2zu recall@10 ours %.4f faiss %.4f\n", nprobe,
                our_recall(d, b, kind, nprobe, truth), recall(fgot, truth));
  }
#else
  for (size_t nprobe : {1, 4, 16, 64}) {
    std::printf("  nprobe %2zu recall@10 ours %.4f\n", nprobe, our_recall(d, b, kind, nprobe, truth));
  }
#endif
  return 0;
}
