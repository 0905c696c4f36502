// What the vector benches share: the clustered data they search, the exact answers by brute
// force, recall against them, and a few small helpers.
//
//   auto data = bench_data::clustered(rows, 128, 1);
//   auto truth = bench_data::exact_knn<int64_t>(data, queries, 128, 10);
//   std::printf("recall %.4f\n", bench_data::recall(got, truth));
//   auto fm = bench_data::fashion(0);   // Fashion-MNIST, 784-d
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <zlib.h>

#include "torvo/linalg/kernels.h"

namespace bench_data {

using Clock = std::chrono::steady_clock;

inline double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// `rows` vectors of `dim` values around max(rows / 1000, 16) centres drawn in [-10, 10), each
// row with normal noise of its own scale in [0.3, 1.5).
inline std::vector<float> clustered(size_t rows, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  const size_t centres = std::max<size_t>(rows / 1000, 16);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::uniform_real_distribution<float> centre(-10.0f, 10.0f), scale(0.3f, 1.5f);
  std::vector<float> c(centres * dim);
  for (float& x : c) x = centre(rng);
  std::vector<float> out(rows * dim);
  for (size_t r = 0; r < rows; ++r) {
    const size_t k = rng() % centres;
    const float f = scale(rng);
    for (size_t i = 0; i < dim; ++i) out[r * dim + i] = c[k * dim + i] + f * noise(rng);
  }
  return out;
}

// `n` queries, each a row of `data` drawn at random plus normal noise of deviation 0.5.
inline std::vector<float> queries_near(const std::vector<float>& data, size_t dim, size_t n,
                                       uint32_t seed) {
  const size_t rows = data.size() / dim;
  std::mt19937 rng(seed);
  std::normal_distribution<float> jitter(0.0f, 0.5f);
  std::vector<float> out(n * dim);
  for (size_t q = 0; q < n; ++q) {
    const size_t r = rng() % rows;
    for (size_t i = 0; i < dim; ++i) out[q * dim + i] = data[r * dim + i] + jitter(rng);
  }
  return out;
}

// f(0) ... f(n - 1) on `threads` threads, each taking the next number as it finishes one.
template <class F>
void parallel(size_t threads, size_t n, F&& f) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (size_t t = 0; t < std::max<size_t>(threads, 1); ++t) {
    pool.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < n;) f(i);
    });
  }
  for (auto& t : pool) t.join();
}

// The row numbers of the k nearest rows (L2) of each query, nearest first, among the rows
// `pass` admits (absent: every row), on half the machine's threads.
template <class Id>
std::vector<std::vector<Id>> exact_knn(const std::vector<float>& data,
                                       const std::vector<float>& queries, size_t dim, size_t k,
                                       const std::function<bool(size_t)>& pass = {}) {
  const size_t n = data.size() / dim, nq = queries.size() / dim;
  std::vector<std::vector<Id>> out(nq);
  parallel(std::max(1u, std::thread::hardware_concurrency() / 2), nq, [&](size_t q) {
    std::vector<std::pair<float, Id>> all;
    all.reserve(pass ? 0 : n);
    std::span<const float> qv(queries.data() + q * dim, dim);
    for (size_t r = 0; r < n; ++r) {
      if (pass && !pass(r)) continue;
      all.emplace_back(
          torvo::linalg::l2_distance(qv, std::span<const float>(data.data() + r * dim, dim)),
          static_cast<Id>(r));
    }
    const size_t keep = std::min(k, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<long>(keep), all.end());
    for (size_t i = 0; i < keep; ++i) out[q].push_back(all[i].second);
  });
  return out;
}

// Rows and queries of one data set.
struct Data {
  std::vector<float> base;
  std::vector<float> queries;
  size_t n = 0, nq = 0, dim = 0;
};

// The images of an IDX file (gzip), one row of width x height values each.
inline std::vector<float> read_idx_images(const std::string& path, size_t* n, size_t* dim) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    std::exit(2);
  }
  unsigned char header[16];
  gzread(f, header, 16);
  auto be = [&](int at) {
    return (size_t(header[at]) << 24) | (size_t(header[at + 1]) << 16) | (size_t(header[at + 2]) << 8) |
           header[at + 3];
  };
  *n = be(4);
  *dim = be(8) * be(12);
  std::vector<unsigned char> bytes(*n * *dim);
  gzread(f, bytes.data(), static_cast<unsigned>(bytes.size()));
  gzclose(f);
  return std::vector<float>(bytes.begin(), bytes.end());
}

// Debian's Fashion-MNIST (dataset-fashion-mnist): the first `limit` train images (0: all 60,000)
// as the rows and the first 1,000 test images as the queries, 784 values each.
inline Data fashion(size_t limit) {
  Data d;
  const std::string dir = "/usr/share/datasets/fashion-mnist/";
  d.base = read_idx_images(dir + "train-images-idx3-ubyte.gz", &d.n, &d.dim);
  size_t qn, qd;
  d.queries = read_idx_images(dir + "t10k-images-idx3-ubyte.gz", &qn, &qd);
  if (limit && limit < d.n) {
    d.n = limit;
    d.base.resize(d.n * d.dim);
  }
  d.nq = std::min<size_t>(qn, 1000);
  d.queries.resize(d.nq * d.dim);
  return d;
}

// The share of the wanted rows found, over every query (1 when nothing is wanted).
template <class Id>
double recall(const std::vector<std::vector<Id>>& got, const std::vector<std::vector<Id>>& want) {
  size_t hit = 0, total = 0;
  for (size_t q = 0; q < want.size(); ++q) {
    std::set<Id> w(want[q].begin(), want[q].end());
    for (Id r : got[q]) hit += w.count(r);
    total += want[q].size();
  }
  return total == 0 ? 1.0 : static_cast<double>(hit) / static_cast<double>(total);
}

}  // namespace bench_data
