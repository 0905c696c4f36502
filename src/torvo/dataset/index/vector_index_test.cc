// Vector indexes of every (sub-index, storage) pair written by the index fixture, opened by uuid
// through the index cache, and searched partition by partition against brute force; damaged
// files, cache behaviour under concurrency, and the mends of cosine and NaN distances.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "platform/arrow/test_util.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index/index_test_util.h"
#include "torvo/dataset/index_lookup/location.h"
#include "torvo/dataset/index_lookup/open.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/test_util.h"
#include "torvo/index/index_store.h"
#include "torvo/index/vector/builder/maintenance.h"
#include "torvo/index/vector/ivf_index.h"
#include "torvo/index/vector/ivf_layout.h"
#include "torvo/index/vector/rabitq_storage.h"
#include "torvo/index/vector/vector_values.h"
#include "torvo/io/registry.h"
#include "torvo/io/test_util.h"
#include "torvo/linalg/kernels.h"

namespace torvo::dsindex {
namespace {

using index::IvfIndex;
using index::VectorQuery;
using linalg::DistanceType;
namespace layout = index::ivf_layout;

constexpr int32_t kDim = 32;

// `clusters` well-separated centres with noise around each; rows cycle through the centres.
// With `spread`, each row's noise is scaled by its own factor in [0.2, 1.5], so that rows lie at
// all distances from their centre.
std::vector<float> clustered(size_t rows, size_t clusters, uint32_t seed, int32_t dim = kDim,
                             bool spread = false) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.15f);
  std::uniform_real_distribution<float> centre(-2.0f, 2.0f);
  std::uniform_real_distribution<float> scale(0.2f, 1.5f);
  std::vector<float> centres(clusters * static_cast<size_t>(dim));
  for (float& c : centres) c = centre(rng);
  std::vector<float> out(rows * static_cast<size_t>(dim));
  for (size_t r = 0; r < rows; ++r) {
    const float f = spread ? scale(rng) : 1.0f;
    for (int32_t i = 0; i < dim; ++i) {
      out[r * dim + i] = centres[(r % clusters) * dim + i] + f * noise(rng);
    }
  }
  return out;
}

std::shared_ptr<const arrow::FixedSizeListArray> fsl(const std::vector<float>& v,
                                                     int32_t dim = kDim) {
  return *index::fixed_size_list_from_values(v, dim);
}

arrow::RecordBatch vector_rows(const arrow::ArrayRef& vectors) {
  std::vector<int64_t> ids(static_cast<size_t>(vectors->length()));
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int64_t>(i);
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), true),
                                     arrow::Field("vec", vectors->type(), true)});
  return *arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(ids), vectors});
}

struct Table {
  std::shared_ptr<Dataset> dataset;
  std::vector<uint64_t> row_ids;  // in scan order
  std::vector<float> values;      // row after row
};

// Tables live in a local directory, whose store counts every read.
io::testing::TempDir& table_root() {
  static io::testing::TempDir dir;
  return dir;
}

// Each table in a directory of its own, so that a test run again in the same process creates
// its tables afresh instead of failing on the ones it left.
Table make_table(const std::string& name, const arrow::ArrayRef& vectors,
                 std::shared_ptr<Session> session = Session::make_default()) {
  static std::atomic<uint64_t> made{0};
  Table t;
  const auto path = table_root().path() / (name + "." + std::to_string(made++));
  auto created = testing::create_table(path.string(), {vector_rows(vectors)}, 700, session);
  EXPECT_TRUE(created.has_value()) << created.error().to_string();
  t.dataset = created.value();
  scan::ScanRequest request;
  request.columns = {"vec"};
  request.with_row_id = true;
  auto rows = *scan::scan_all(t.dataset, request);
  auto ids = rows.column_by_name("_rowid");
  for (int64_t i = 0; i < ids->length(); ++i) {
    t.row_ids.push_back(ids->as<arrow::UInt64Array>().value(i));
  }
  const auto& list = rows.column_by_name("vec")->as<arrow::FixedSizeListArray>();
  if (list.value_type().id() == arrow::TypeId::kFloat32) {
    auto v = index::list_values<float>(list);
    t.values.assign(v.begin(), v.end());
  }
  return t;
}

float true_distance(DistanceType type, std::span<const float> q, std::span<const float> x) {
  switch (type) {
    case DistanceType::kCosine:
      return linalg::cosine_distance(q, x);
    case DistanceType::kDot:
      return linalg::dot_distance(q, x);
    default:
      return linalg::l2_distance(q, x);
  }
}

using Hits = std::vector<std::pair<float, uint64_t>>;

Hits brute_force(const Table& t, std::span<const float> q, DistanceType type, size_t k) {
  Hits all;
  for (size_t r = 0; r < t.row_ids.size(); ++r) {
    const float d =
        true_distance(type, q, std::span<const float>(t.values).subspan(r * kDim, kDim));
    if (!std::isnan(d)) all.emplace_back(d, t.row_ids[r]);
  }
  std::sort(all.begin(), all.end());
  all.resize(std::min(k, all.size()));
  return all;
}

Hits batch_hits(const arrow::RecordBatch& b) {
  Hits out;
  const auto& d = b.column_by_name("_distance")->as<arrow::Float32Array>();
  const auto& r = b.column_by_name("_rowid")->as<arrow::UInt64Array>();
  for (int64_t i = 0; i < b.num_rows(); ++i) out.emplace_back(d.value(i), r.value(i));
  return out;
}

// The nprobes nearest partitions searched and merged: the k nearest hits.
Result<Hits> search(const IvfIndex& index, const arrow::ArrayRef& key, size_t k, size_t nprobes,
                    index::IndexPrefilter& prefilter, uint32_t refine = 1,
                    index::IndexSearchMetrics* metrics = nullptr) {
  VectorQuery q;
  q.key = key;
  q.k = k;
  q.maximum_nprobes = nprobes;
  q.refine_factor = refine;
  TRY_ASSIGN(auto ranked, index.find_partitions(q));
  Hits all;
  for (size_t i = 0; i < ranked.first.size(); ++i) {
    q.dist_q_c = ranked.second[i];
    TRY_ASSIGN(auto b, index.search_in_partition(ranked.first[i], q, prefilter, metrics));
    for (auto& h : batch_hits(b)) all.push_back(h);
  }
  std::sort(all.begin(), all.end());
  all.resize(std::min(k * refine, all.size()));
  return all;
}

double recall(const Hits& got, const Hits& want) {
  std::set<uint64_t> w;
  for (auto& h : want) w.insert(h.second);
  size_t found = 0;
  for (auto& h : got) found += w.count(h.second);
  return want.empty() ? 1.0 : static_cast<double>(found) / static_cast<double>(want.size());
}

arrow::ArrayRef query_of(const Table& t, size_t row, float shift = 0.05f) {
  std::vector<float> q(t.values.begin() + static_cast<long>(row * kDim),
                       t.values.begin() + static_cast<long>((row + 1) * kDim));
  for (size_t i = 0; i < q.size(); ++i) q[i] += (i % 2 ? shift : -shift);
  return arrow::Float32Array::from_values(q);
}

std::span<const float> values_of(const arrow::ArrayRef& a) {
  return index::primitive_values<float>(*a);
}

// An index of `type` under `distance` over six partitions, PQ codes of 8 sub-vectors and a
// small HNSW graph.
testing::VectorIndexSpec six_partitions(const std::string& type, DistanceType distance) {
  testing::VectorIndexSpec spec;
  spec.type = type;
  spec.distance = distance;
  spec.num_partitions = 6;
  spec.pq_sub_vectors = 8;
  spec.hnsw.m = 12;
  spec.hnsw.ef_construction = 80;
  return spec;
}

struct PairCase {
  std::string type;
  DistanceType distance;
  double min_recall;  // recall@10 with every partition probed
  uint32_t refine;
  bool exact;  // distances equal the true ones
};

class VectorIndexPairs : public ::testing::TestWithParam<PairCase> {};

// Every pair and distance: the open by uuid, statistics against what was written, recall against
// brute force with every partition probed, and the same distances with a filter as without.
TEST_P(VectorIndexPairs, OpensSearchesAndReportsWhatWasWritten) {
  const PairCase& c = GetParam();
  const size_t rows = 1400;
  auto vectors = fsl(clustered(rows, 8, 7));
  std::string name = c.type + "_" + std::string(linalg::to_string(c.distance));
  std::replace(name.begin(), name.end(), '_', 'x');
  Table t = make_table(name, vectors);
  const testing::VectorIndexSpec spec = six_partitions(c.type, c.distance);
  std::string uuid;
  ASSERT_OK_AND_ASSIGN(t.dataset,
                       testing::create_vector_index(t.dataset, "vec", "vec_idx", spec, &uuid));

  index::IndexSearchMetrics metrics;
  ASSERT_OK_AND_ASSIGN(auto index, open_vector_index_by_uuid(*t.dataset, "vec", uuid, &metrics));
  EXPECT_EQ(metrics.indices_loaded.load(), 1u);
  EXPECT_EQ(index->index_type_name(), c.type);
  EXPECT_EQ(index->distance_type(), c.distance);
  EXPECT_EQ(index->total_partitions(), 6u);
  EXPECT_EQ(index->num_rows(), rows);

  // Statistics: every row in exactly one partition, the centroids of the model.
  ASSERT_OK_AND_ASSIGN(auto text, index->statistics());
  auto stats = nlohmann::json::parse(text);
  EXPECT_EQ(stats["index_type"], c.type);
  EXPECT_EQ(stats["metric_type"], std::string(linalg::to_string(c.distance)));
  EXPECT_EQ(stats["num_partitions"], 6);
  uint64_t total = 0;
  for (size_t p = 0; p < 6; ++p) {
    EXPECT_EQ(stats["partitions"][p]["size"], index->partition_size(p));
    total += index->partition_size(p);
  }
  EXPECT_EQ(total, rows);
  auto centroids = index::list_values<float>(*index->ivf_model().centroids);
  for (size_t i = 0; i < centroids.size(); ++i) {
    ASSERT_FLOAT_EQ(stats["centroids"][i / kDim][i % kDim].get<float>(), centroids[i]);
  }
  EXPECT_FALSE(stats["sub_index"].contains("codebook_tensor"));
  EXPECT_FALSE(stats["sub_index"].contains("codebook_position"));
  // Product-quantized cosine vectors are coded as unit vectors under L2.
  const bool coded_as_l2 =
      c.distance == DistanceType::kCosine && c.type.find("PQ") != std::string::npos;
  EXPECT_EQ(stats["sub_index"]["metric_type"],
            coded_as_l2 ? "l2" : std::string(linalg::to_string(c.distance)));
  EXPECT_EQ(stats["index_file_version"], "V3");

  index::NoPrefilter none;
  double sum_recall = 0;
  const size_t queries = 20;
  for (size_t qi = 0; qi < queries; ++qi) {
    auto key = query_of(t, qi * 67);
    auto want = brute_force(t, values_of(key), c.distance, 10);
    ASSERT_OK_AND_ASSIGN(auto got, search(*index, key, 10, 6, none, c.refine));
    if (c.refine > 1) {
      // Refinement: the k x refine candidates ranked again by their true distances.
      std::map<uint64_t, size_t> position;
      for (size_t r = 0; r < t.row_ids.size(); ++r) position[t.row_ids[r]] = r;
      Hits reranked;
      for (auto& [d, row] : got) {
        reranked.emplace_back(
            true_distance(c.distance, values_of(key),
                          std::span<const float>(t.values).subspan(position[row] * kDim, kDim)),
            row);
      }
      std::sort(reranked.begin(), reranked.end());
      got = reranked;
    }
    got.resize(std::min<size_t>(10, got.size()));
    sum_recall += recall(got, want);
    if (c.exact) {
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i].first, want[i].first, 1e-4);
    }
    // The distances of a filtered search are those of the unfiltered one, row by row.
    std::vector<uint64_t> allowed;
    ASSERT_OK_AND_ASSIGN(auto unfiltered, search(*index, key, 10, 6, none, c.refine));
    for (auto& h : unfiltered) allowed.push_back(h.second);
    testing::AllowRows filter(allowed);
    ASSERT_OK_AND_ASSIGN(auto filtered, search(*index, key, 10, 6, filter, c.refine));
    std::map<uint64_t, float> by_row;
    for (auto& h : unfiltered) by_row[h.second] = h.first;
    for (auto& h : filtered) {
      ASSERT_TRUE(by_row.count(h.second)) << "row " << h.second << " passed no filter";
      EXPECT_NEAR(h.first, by_row[h.second], 1e-4 * std::max(1.0f, std::abs(h.first)));
    }
  }
  EXPECT_GE(sum_recall / queries, c.min_recall);

  // A second open is the same object and reads no file.
  const auto before = t.dataset->store()->io_stats();
  ASSERT_OK_AND_ASSIGN(auto again, open_vector_index_by_uuid(*t.dataset, "vec", uuid, &metrics));
  EXPECT_EQ(again.get(), index.get());
  EXPECT_EQ(metrics.indices_loaded.load(), 1u);
  EXPECT_EQ(t.dataset->store()->io_stats().read_iops, before.read_iops);
}

INSTANTIATE_TEST_SUITE_P(
    EveryPair, VectorIndexPairs,
    ::testing::Values(PairCase{"IVF_FLAT", DistanceType::kL2, 1.0, 1, true},
                      PairCase{"IVF_FLAT", DistanceType::kCosine, 1.0, 1, true},
                      PairCase{"IVF_FLAT", DistanceType::kDot, 1.0, 1, true},
                      PairCase{"IVF_PQ", DistanceType::kL2, 0.6, 1, false},
                      PairCase{"IVF_PQ", DistanceType::kCosine, 0.6, 1, false},
                      PairCase{"IVF_PQ", DistanceType::kDot, 0.5, 1, false},
                      PairCase{"IVF_SQ", DistanceType::kL2, 0.85, 1, false},
                      PairCase{"IVF_SQ", DistanceType::kCosine, 0.85, 1, false},
                      // One build's random rotation moves RaBitQ's recall here between about
                      // 0.45 and 0.9 (mean 0.72 over 3,000 builds, spread 0.064), so one build
                      // is held only well below that; ranking by anything else finds a few
                      // hits in a hundred. VectorIndexRabitq holds the mean of several builds.
                      PairCase{"IVF_RQ", DistanceType::kL2, 0.3, 5, false},
                      PairCase{"IVF_RQ", DistanceType::kCosine, 0.3, 5, false},
                      // The graph's random levels move one build's recall between about
                      // 0.88 and 1.
                      PairCase{"IVF_HNSW_FLAT", DistanceType::kL2, 0.85, 1, false},
                      PairCase{"IVF_HNSW_FLAT", DistanceType::kCosine, 0.85, 1, false},
                      PairCase{"IVF_HNSW_SQ", DistanceType::kL2, 0.8, 1, false},
                      PairCase{"IVF_HNSW_PQ", DistanceType::kL2, 0.55, 1, false}),
    [](const auto& info) {
      std::string n = info.param.type + "_" + std::string(linalg::to_string(info.param.distance));
      n.erase(std::remove(n.begin(), n.end(), '_'), n.end());
      return n;
    });

// The partitions of one query searched with one heap against the same partitions searched one
// by one and merged: the same rows at the same distances, in the same order. The vectors hold
// small integers, so many rows of different partitions lie at exactly the same distance and the
// k-th place is contested by ties; they go to the lower row id either way.
struct SharedHeapCase {
  std::string type;
  DistanceType distance;
  uint32_t refine;
  bool filtered;
  bool ranged;  // only distances in [lower, upper)
  bool ties;    // the storage's distances tie where the vectors' do (exact or scalar codes)
};

class VectorIndexSharedHeap : public ::testing::TestWithParam<SharedHeapCase> {};

TEST_P(VectorIndexSharedHeap, EqualsThePerPartitionMergeTiesIncluded) {
  const SharedHeapCase& c = GetParam();
  const size_t rows = 1200;
  std::mt19937 rng(11);
  std::vector<float> values(rows * kDim);
  for (size_t r = 0; r < rows; ++r) {
    const float centre = static_cast<float>(r % 4) * 2.0f;
    for (int32_t i = 0; i < kDim; ++i)
      values[r * kDim + i] = centre + static_cast<float>(rng() % 3);
  }
  std::string name = "shared" + c.type + std::string(linalg::to_string(c.distance)) +
                     std::to_string(c.refine) + (c.filtered ? "f" : "") + (c.ranged ? "r" : "");
  name.erase(std::remove(name.begin(), name.end(), '_'), name.end());
  Table t = make_table(name, fsl(values));
  const testing::VectorIndexSpec spec = six_partitions(c.type, c.distance);
  std::string uuid;
  ASSERT_OK_AND_ASSIGN(t.dataset, testing::create_vector_index(t.dataset, "vec", "v", spec, &uuid));
  ASSERT_OK_AND_ASSIGN(auto index, open_vector_index_by_uuid(*t.dataset, "vec", uuid, nullptr));

  std::vector<uint64_t> allowed;
  for (size_t r = 0; r < t.row_ids.size(); r += 3) allowed.push_back(t.row_ids[r]);
  testing::AllowRows filter(allowed);
  index::NoPrefilter none;
  index::IndexPrefilter& prefilter =
      c.filtered ? static_cast<index::IndexPrefilter&>(filter) : none;
  auto order = [](const std::pair<float, uint64_t>& a, const std::pair<float, uint64_t>& b) {
    const int32_t ka = index::distance_key(a.first), kb = index::distance_key(b.first);
    return ka < kb || (ka == kb && a.second < b.second);
  };
  size_t contested = 0;  // queries whose k-th distance is shared by a row left out
  for (size_t qi = 0; qi < 8; ++qi) {
    std::vector<float> key(t.values.begin() + static_cast<long>(qi * 131 * kDim),
                           t.values.begin() + static_cast<long>((qi * 131 + 1) * kDim));
    key[qi % kDim] += 1.0f;
    for (size_t k : {1u, 10u, 60u}) {
      for (size_t nprobes : {1u, 3u, 6u}) {
        VectorQuery q;
        q.key = arrow::Float32Array::from_values(key);
        q.k = k;
        q.maximum_nprobes = nprobes;
        q.refine_factor = c.refine;
        if (c.ranged) {
          q.lower_bound = c.distance == DistanceType::kL2 ? 20.0f : -1e9f;
          q.upper_bound = c.distance == DistanceType::kL2 ? 60.0f : 1e9f;
        }
        ASSERT_OK_AND_ASSIGN(auto ranked, index->find_partitions(q));
        Hits merged;
        for (size_t i = 0; i < ranked.first.size(); ++i) {
          q.dist_q_c = ranked.second[i];
          ASSERT_OK_AND_ASSIGN(auto b,
                               index->search_in_partition(ranked.first[i], q, prefilter, nullptr));
          for (auto& h : batch_hits(b)) merged.push_back(h);
        }
        q.dist_q_c.reset();
        std::sort(merged.begin(), merged.end(), order);
        const size_t wanted = k * c.refine;
        if (merged.size() > wanted && merged[wanted].first == merged[wanted - 1].first) ++contested;
        merged.resize(std::min(wanted, merged.size()));
        index::IndexSearchMetrics metrics;
        ASSERT_OK_AND_ASSIGN(auto shared, index->search_partitions(ranked.first, ranked.second, q,
                                                                   prefilter, &metrics));
        const Hits got = batch_hits(shared);
        ASSERT_EQ(got.size(), merged.size()) << "k " << k << ", nprobes " << nprobes;
        for (size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i].second, merged[i].second)
              << "k " << k << ", nprobes " << nprobes << ", " << i;
          EXPECT_EQ(index::distance_key(got[i].first), index::distance_key(merged[i].first));
        }
      }
    }
  }
  // The data is made to tie at the k-th place: the case would prove nothing otherwise.
  if (c.ties) {
    EXPECT_GT(contested, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Storages, VectorIndexSharedHeap,
    ::testing::Values(SharedHeapCase{"IVF_FLAT", DistanceType::kL2, 1, false, false, true},
                      SharedHeapCase{"IVF_FLAT", DistanceType::kL2, 1, true, false, true},
                      SharedHeapCase{"IVF_FLAT", DistanceType::kL2, 1, false, true, true},
                      SharedHeapCase{"IVF_FLAT", DistanceType::kDot, 1, false, false, false},
                      SharedHeapCase{"IVF_PQ", DistanceType::kL2, 2, false, false, false},
                      SharedHeapCase{"IVF_PQ", DistanceType::kL2, 1, true, false, false},
                      SharedHeapCase{"IVF_PQ", DistanceType::kCosine, 1, false, false, false},
                      SharedHeapCase{"IVF_PQ", DistanceType::kDot, 1, false, false, false},
                      SharedHeapCase{"IVF_SQ", DistanceType::kL2, 1, false, false, true},
                      SharedHeapCase{"IVF_SQ", DistanceType::kL2, 1, true, true, true},
                      SharedHeapCase{"IVF_RQ", DistanceType::kL2, 3, false, false, false},
                      SharedHeapCase{"IVF_HNSW_FLAT", DistanceType::kL2, 1, false, false, true},
                      SharedHeapCase{"IVF_HNSW_SQ", DistanceType::kL2, 1, true, false, true}),
    [](const auto& info) {
      const SharedHeapCase& c = info.param;
      std::string n = c.type + std::string(linalg::to_string(c.distance)) + "Refine" +
                      std::to_string(c.refine) + (c.filtered ? "Filtered" : "") +
                      (c.ranged ? "Ranged" : "");
      n.erase(std::remove(n.begin(), n.end(), '_'), n.end());
      return n;
    });

// RaBitQ over 128-dimensional clustered vectors: recall@10 once the k x refine candidates are
// ranked by their true distances. One sign bit per dimension estimates the residual's inner
// product with the query's residual to within a few percent of the product of their norms, so the
// recall depends on how far the rows lie from their centroid. With a centroid per cluster or more
// the residuals are the clusters' own spread; with fewer centroids than clusters two clusters
// share a centroid, the residuals carry half the distance between them, and the estimate cannot
// tell the rows of one cluster apart as well. Every build draws a fresh random rotation and one
// build's recall spreads widely, so the floors hold the mean of five builds.
TEST(VectorIndexRabitq, RecallAtRefineFive) {
  constexpr int32_t dim = 128;
  constexpr int builds = 5;
  constexpr size_t queries = 20;
  auto values = clustered(3000, 12, 41, dim, true);
  auto os = io::ObjectStore::memory();
  auto store = *index::TorvoIndexStore::make(os, "rq", TorvoCache::disabled());
  std::vector<uint64_t> ids(3000);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = i;
  auto vectors = fsl(values, dim);
  auto schema = arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::uint64(), true),
                                     arrow::Field("vec", vectors->type(), true)});
  auto rows = *arrow::RecordBatch::make(schema, {arrow::UInt64Array::from_values(ids), vectors});
  auto row = [&](uint64_t r) { return std::span<const float>(values).subspan(r * dim, dim); };
  struct Case {
    uint32_t partitions;
    double floor_refine_5, floor_refine_10;
  };
  // 12 clusters: 24 centroids cover each; 8 make some clusters share one.
  const Case cases[] = {{24, 0.9, 0.97}, {8, 0.55, 0.85}};
  for (const Case& c : cases) {
    for (DistanceType distance : {DistanceType::kL2, DistanceType::kCosine, DistanceType::kDot}) {
      const std::pair<uint32_t, double> refines[] = {{5, c.floor_refine_5},
                                                     {10, c.floor_refine_10}};
      double totals[2] = {0, 0};
      for (int b = 0; b < builds; ++b) {
        testing::VectorIndexSpec spec;
        spec.type = "IVF_RQ";
        spec.distance = distance;
        spec.num_partitions = c.partitions;
        ASSERT_TRUE(testing::write_vector_index_files(*store, rows, "vec", spec));
        auto cache = TorvoCache::with_capacity(64 << 20);
        ASSERT_OK_AND_ASSIGN(auto index, IvfIndex::open(store, "rq", index::SubIndexType::kFlat,
                                                        index::StorageKind::kRq, nullptr, cache));
        index::NoPrefilter none;
        for (size_t ri = 0; ri < 2; ++ri) {
          for (size_t qi = 0; qi < queries; ++qi) {
            std::vector<float> q(values.begin() + static_cast<long>(qi * 97 * dim),
                                 values.begin() + static_cast<long>((qi * 97 + 1) * dim));
            for (size_t i = 0; i < q.size(); ++i) q[i] += (i % 3 ? 0.05f : -0.08f);
            Hits want;
            for (uint64_t r = 0; r < 3000; ++r) {
              want.emplace_back(true_distance(distance, q, row(r)), r);
            }
            std::sort(want.begin(), want.end());
            want.resize(10);
            ASSERT_OK_AND_ASSIGN(auto got, search(*index, arrow::Float32Array::from_values(q), 10,
                                                  c.partitions, none, refines[ri].first));
            for (auto& h : got) h.first = true_distance(distance, q, row(h.second));
            std::sort(got.begin(), got.end());
            got.resize(std::min<size_t>(10, got.size()));
            totals[ri] += recall(got, want);
          }
        }
      }
      for (size_t ri = 0; ri < 2; ++ri) {
        EXPECT_GE(totals[ri] / (builds * queries), refines[ri].second)
            << linalg::to_string(distance) << " refine " << refines[ri].first << " over "
            << c.partitions << " partitions";
      }
    }
  }
}

struct BuiltCase {
  std::string type;
  DistanceType distance;
  std::vector<index::BuildStage> stages;  // after the IVF stage
};

class VectorIndexBuiltFiles : public ::testing::TestWithParam<BuiltCase> {};

// The index files of create_index, and those of the test fixture written with the build's own
// centroids and quantizer, open alike and give every query the same rows at the same distances.
// A wide search width makes an HNSW search visit its whole partition, so that two graphs drawn
// with different random levels rank alike.
TEST_P(VectorIndexBuiltFiles, SearchLikeTheFixtureWrittenWithTheBuildsModel) {
  const BuiltCase& c = GetParam();
  constexpr size_t nlist = 6;
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  name = "built" + name.substr(name.rfind('/') + 1);
  Table t = make_table(name, fsl(clustered(1400, 8, 19)));

  auto params = std::make_shared<VectorIndexParameters>();
  index::IvfBuildParams ivf;
  ivf.num_partitions = nlist;
  ivf.max_iters = 20;
  params->stages.push_back(ivf);
  for (const auto& s : c.stages) params->stages.push_back(s);
  params->distance_type = c.distance;
  CreateIndexBuilder builder(t.dataset, {"vec"}, IndexType::kVector, params);
  builder.name = "built";
  ASSERT_OK_AND_ASSIGN(auto entry, builder.execute());
  t.dataset = builder.dataset;
  ASSERT_OK_AND_ASSIGN(
      auto built,
      open_vector_index_by_uuid(*t.dataset, "vec", table::uuid_to_string(entry.uuid), nullptr));
  EXPECT_EQ(built->index_type_name(), c.type);

  testing::VectorIndexSpec spec;
  spec.type = c.type;
  spec.distance = c.distance;
  spec.num_partitions = nlist;
  spec.centroids = built->ivf_model().centroids;
  const auto& storage = built->storage();
  for (const auto& s : c.stages) {
    if (const auto* pq = std::get_if<index::PQBuildParams>(&s)) {
      spec.pq_sub_vectors = pq->num_sub_vectors;
      spec.pq_bits = static_cast<uint32_t>(pq->num_bits);
      ASSERT_OK_AND_ASSIGN(auto book, storage.pq_metadata().resolve_codebook());
      spec.pq_codebook = book->values();
    } else if (std::holds_alternative<index::SQBuildParams>(s)) {
      spec.sq = storage.sq_metadata();
    } else if (std::holds_alternative<index::RQBuildParams>(s)) {
      spec.rabitq = storage.rq_metadata();
    } else if (const auto* h = std::get_if<index::HnswBuildParams>(&s)) {
      spec.hnsw = *h;
    }
  }
  std::string fixture_uuid;
  ASSERT_OK_AND_ASSIGN(
      t.dataset, testing::create_vector_index(t.dataset, "vec", "fixture", spec, &fixture_uuid));
  ASSERT_OK_AND_ASSIGN(auto fixture,
                       open_vector_index_by_uuid(*t.dataset, "vec", fixture_uuid, nullptr));

  ASSERT_EQ(fixture->total_partitions(), nlist);
  ASSERT_EQ(built->total_partitions(), nlist);
  for (size_t p = 0; p < nlist; ++p) {
    EXPECT_EQ(built->partition_size(p), fixture->partition_size(p)) << "partition " << p;
  }
  EXPECT_EQ(built->num_rows(), t.row_ids.size());

  index::NoPrefilter none;
  for (size_t qi = 0; qi < 12; ++qi) {
    auto key = query_of(t, qi * 113);
    for (size_t nprobes : {size_t{2}, nlist}) {
      VectorQuery q;
      q.key = key;
      q.k = 10;
      q.maximum_nprobes = nprobes;
      q.ef = 4096;
      Hits got[2];
      const IvfIndex* indexes[2] = {built.get(), fixture.get()};
      for (size_t i = 0; i < 2; ++i) {
        ASSERT_OK_AND_ASSIGN(auto ranked, indexes[i]->find_partitions(q));
        for (size_t r = 0; r < ranked.first.size(); ++r) {
          q.dist_q_c = ranked.second[r];
          ASSERT_OK_AND_ASSIGN(auto b,
                               indexes[i]->search_in_partition(ranked.first[r], q, none, nullptr));
          for (auto& h : batch_hits(b)) got[i].push_back(h);
        }
        q.dist_q_c.reset();
        std::sort(got[i].begin(), got[i].end());
        got[i].resize(std::min<size_t>(10, got[i].size()));
      }
      ASSERT_EQ(got[0].size(), 10u);
      ASSERT_EQ(got[0].size(), got[1].size());
      // Quantized distances tie often. Which of the rows tied with the last hit a graph search
      // keeps depends on the graph, so rows are compared only where they rank below that tie.
      const float last = got[0].back().first;
      for (size_t i = 0; i < got[0].size(); ++i) {
        EXPECT_NEAR(got[0][i].first, got[1][i].first,
                    1e-5 * std::max(1.0f, std::abs(got[0][i].first)))
            << "query " << qi << " nprobes " << nprobes << " hit " << i;
        if (got[0][i].first < last - 1e-5f * std::max(1.0f, std::abs(last))) {
          EXPECT_EQ(got[0][i].second, got[1][i].second)
              << "query " << qi << " nprobes " << nprobes << " hit " << i;
        }
      }
    }
  }
  // Every row of a partition, asked for by the largest k and no search breadth: a graph's
  // breadth holds at the largest count rather than wrapping below the rows wanted.
  for (const uint64_t k : {UINT64_MAX, (UINT64_MAX / 3) * 2 + 5}) {
    SCOPED_TRACE(k);
    VectorQuery q;
    q.key = query_of(t, 7);
    q.k = k;
    q.maximum_nprobes = nlist;
    ASSERT_OK_AND_ASSIGN(auto ranked, built->find_partitions(q));
    q.dist_q_c = ranked.second[0];
    ASSERT_OK_AND_ASSIGN(auto all, built->search_in_partition(ranked.first[0], q, none, nullptr));
    EXPECT_EQ(batch_hits(all).size(), built->partition_size(ranked.first[0]));
  }
}

index::PQBuildParams pq_stage(size_t bits) {
  index::PQBuildParams pq;
  pq.num_sub_vectors = 8;
  pq.num_bits = bits;
  pq.max_iters = 10;
  return pq;
}

index::HnswBuildParams hnsw_stage() {
  index::HnswBuildParams h;
  h.m = 12;
  h.ef_construction = 80;
  return h;
}

INSTANTIATE_TEST_SUITE_P(
    EveryPair, VectorIndexBuiltFiles,
    ::testing::Values(BuiltCase{"IVF_FLAT", DistanceType::kL2, {}},
                      BuiltCase{"IVF_FLAT", DistanceType::kCosine, {}},
                      BuiltCase{"IVF_FLAT", DistanceType::kDot, {}},
                      BuiltCase{"IVF_PQ", DistanceType::kL2, {pq_stage(8)}},
                      BuiltCase{"IVF_PQ", DistanceType::kCosine, {pq_stage(8)}},
                      BuiltCase{"IVF_PQ", DistanceType::kDot, {pq_stage(8)}},
                      BuiltCase{"IVF_PQ", DistanceType::kL2, {pq_stage(4)}},
                      BuiltCase{"IVF_SQ", DistanceType::kL2, {index::SQBuildParams{}}},
                      BuiltCase{"IVF_SQ", DistanceType::kCosine, {index::SQBuildParams{}}},
                      BuiltCase{"IVF_RQ", DistanceType::kL2, {index::RQBuildParams{}}},
                      BuiltCase{"IVF_RQ", DistanceType::kCosine, {index::RQBuildParams{}}},
                      BuiltCase{"IVF_RQ", DistanceType::kDot, {index::RQBuildParams{}}},
                      BuiltCase{"IVF_HNSW_FLAT", DistanceType::kL2, {hnsw_stage()}},
                      BuiltCase{"IVF_HNSW_FLAT", DistanceType::kCosine, {hnsw_stage()}},
                      BuiltCase{
                          "IVF_HNSW_SQ", DistanceType::kL2, {hnsw_stage(), index::SQBuildParams{}}},
                      BuiltCase{"IVF_HNSW_PQ", DistanceType::kL2, {hnsw_stage(), pq_stage(8)}},
                      BuiltCase{"IVF_HNSW_PQ", DistanceType::kCosine, {hnsw_stage(), pq_stage(8)}}),
    [](const auto& info) {
      std::string n = info.param.type + "_" + std::string(linalg::to_string(info.param.distance));
      for (const auto& s : info.param.stages) {
        if (const auto* pq = std::get_if<index::PQBuildParams>(&s))
          n += std::to_string(pq->num_bits);
      }
      n.erase(std::remove(n.begin(), n.end(), '_'), n.end());
      return n;
    });

// Under cosine the quantized storages give 1 - cos: close to the exact distance, not twice it.
TEST(VectorIndexCosine, QuantizedDistancesAreOneMinusCosine) {
  auto vectors = fsl(clustered(900, 6, 11));
  for (std::string type : {"IVF_PQ", "IVF_SQ", "IVF_RQ", "IVF_HNSW_SQ"}) {
    std::string name = "cos" + type;
    std::replace(name.begin(), name.end(), '_', 'x');
    Table t = make_table(name, vectors);
    testing::VectorIndexSpec spec;
    spec.type = type;
    spec.distance = DistanceType::kCosine;
    spec.num_partitions = 4;
    std::string uuid;
    ASSERT_OK_AND_ASSIGN(t.dataset,
                         testing::create_vector_index(t.dataset, "vec", "i", spec, &uuid));
    ASSERT_OK_AND_ASSIGN(auto index, open_vector_index_by_uuid(*t.dataset, "vec", uuid, nullptr));
    index::NoPrefilter none;
    auto key = query_of(t, 5);
    // Every row of every partition, so that no selection favours the underestimated ones.
    ASSERT_OK_AND_ASSIGN(auto got, search(*index, key, 900, 4, none));
    ASSERT_EQ(got.size(), 900u);
    std::map<uint64_t, size_t> position;
    for (size_t r = 0; r < t.row_ids.size(); ++r) position[t.row_ids[r]] = r;
    // Estimates scatter around the exact distances; twice them would be a ratio near 2.
    double estimated = 0, exact = 0;
    for (auto& [d, row] : got) {
      estimated += d;
      exact += linalg::cosine_distance(
          values_of(key), std::span<const float>(t.values).subspan(position[row] * kDim, kDim));
    }
    EXPECT_GT(estimated / exact, 0.8) << type;
    EXPECT_LT(estimated / exact, 1.25) << type;
  }
}

// A zero stored vector under cosine has no direction: neither the scan nor the graph of a
// partition returns it, however near the ranking would otherwise put a NaN.
TEST(VectorIndexCosine, ZeroVectorsAreNeverCandidates) {
  auto values = clustered(400, 4, 3);
  std::set<uint64_t> zero_rows;
  for (size_t r = 5; r < 400; r += 10) {
    std::fill_n(values.begin() + static_cast<long>(r * kDim), kDim, 0.0f);
    zero_rows.insert(r);
  }
  auto storage = *index::FlatFloatStorage::from_vectors(fsl(values), DistanceType::kCosine);
  auto key = arrow::Float32Array::from_values(
      std::vector<float>(values.begin() + kDim, values.begin() + 2 * kDim));
  index::NoPrefilter none;
  uint64_t comparisons = 0;
  ASSERT_OK_AND_ASSIGN(
      auto flat, index::flat_search(*storage, *key, std::nullopt, 400, std::nullopt, std::nullopt,
                                    none, &comparisons));
  EXPECT_EQ(comparisons, 400u);
  EXPECT_EQ(flat.num_rows(), 400 - static_cast<int64_t>(zero_rows.size()));
  index::HnswBuildParams params;
  params.m = 8;
  ASSERT_OK_AND_ASSIGN(auto graph, index::HNSW::build(*storage, params));
  index::HnswQueryParams q;
  q.ef = 100;
  ASSERT_OK_AND_ASSIGN(auto hnsw, graph.search(*key, 10, q, *storage, nullptr));
  for (const auto& b : {flat, hnsw}) {
    for (auto& [d, row] : batch_hits(b)) {
      EXPECT_FALSE(std::isnan(d));
      EXPECT_FALSE(zero_rows.count(row)) << "zero row " << row;
    }
  }
  EXPECT_EQ(hnsw.num_rows(), 10);
}

// Binary vectors: the Hamming distances of a popcount brute force, exactly.
TEST(VectorIndexBinary, FlatBinaryIsExactAgainstPopcount) {
  std::mt19937 rng(5);
  const size_t rows = 800;
  const int32_t bytes = 16;
  std::vector<uint8_t> values(rows * bytes);
  for (auto& b : values) b = static_cast<uint8_t>(rng());
  auto vectors = *index::fixed_size_list_from_values(values, bytes);
  auto ds = *testing::create_table("memory:///binary", {vector_rows(vectors)}, 500,
                                   Session::make_default());
  testing::VectorIndexSpec spec;
  spec.type = "IVF_FLAT";
  spec.distance = DistanceType::kHamming;
  spec.num_partitions = 4;
  std::string uuid;
  ASSERT_OK_AND_ASSIGN(ds, testing::create_vector_index(ds, "vec", "bin", spec, &uuid));
  ASSERT_OK_AND_ASSIGN(auto index, open_vector_index_by_uuid(*ds, "vec", uuid, nullptr));
  EXPECT_EQ(index->storage_kind(), index::StorageKind::kFlatBin);
  EXPECT_EQ(index->index_type_number(), 101u);
  // The statistics give the centroids' bytes.
  ASSERT_OK_AND_ASSIGN(auto text, index->statistics());
  const auto stats = nlohmann::json::parse(text);
  const auto centroid_bytes = index::list_values<uint8_t>(*index->ivf_model().centroids);
  ASSERT_EQ(centroid_bytes.size(), 4u * bytes);
  for (size_t i = 0; i < centroid_bytes.size(); ++i) {
    const auto& value = stats["centroids"][i / bytes][i % bytes];
    EXPECT_TRUE(value.is_number_float()) << value;  // a float, as every centroid is reported
    EXPECT_EQ(value.get<int>(), centroid_bytes[i]) << i;
  }
  scan::ScanRequest request;
  request.columns = {"vec"};
  request.with_row_id = true;
  auto scanned = *scan::scan_all(ds, request);
  const auto& ids = scanned.column_by_name("_rowid")->as<arrow::UInt64Array>();
  auto stored =
      index::list_values<uint8_t>(scanned.column_by_name("vec")->as<arrow::FixedSizeListArray>());
  index::NoPrefilter none;
  for (size_t qi = 0; qi < 5; ++qi) {
    std::vector<uint8_t> q(bytes);
    for (auto& b : q) b = static_cast<uint8_t>(rng());
    Hits want;
    for (size_t r = 0; r < rows; ++r) {
      int bits = 0;
      for (int32_t i = 0; i < bytes; ++i) bits += __builtin_popcount(q[i] ^ stored[r * bytes + i]);
      want.emplace_back(static_cast<float>(bits), ids.value(static_cast<int64_t>(r)));
    }
    std::sort(want.begin(), want.end());
    ASSERT_OK_AND_ASSIGN(auto got, search(*index, arrow::UInt8Array::from_values(q), 10, 4, none));
    ASSERT_EQ(got.size(), 10u);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(got[i].first, want[i].first);
  }
}

// Table of bad queries and partition ids: each the error of its kind, never a crash.
TEST(VectorIndexErrors, BadQueriesAndPartitionIds) {
  auto vectors = fsl(clustered(300, 3, 2));
  Table t = make_table("badq", vectors);
  testing::VectorIndexSpec spec;
  spec.num_partitions = 3;
  std::string uuid;
  ASSERT_OK_AND_ASSIGN(t.dataset, testing::create_vector_index(t.dataset, "vec", "i", spec, &uuid));
  // Before anything is cached: a column that does not exist, then the index's own name, which
  // stands for its first field.
  auto nocol = open_vector_index_by_uuid(*t.dataset, "nope", uuid, nullptr);
  ASSERT_FALSE(nocol);
  EXPECT_EQ(nocol.error().message(), "Column 'nope' does not exist in the schema");
  ASSERT_OK_AND_ASSIGN(auto index, open_vector_index_by_uuid(*t.dataset, "i", uuid, nullptr));
  EXPECT_EQ(index->total_partitions(), 3u);
  index::NoPrefilter none;
  index::IndexSearchMetrics metrics;
  auto good = query_of(t, 0);

  VectorQuery q;
  q.key = arrow::Float32Array::from_values(std::vector<float>(kDim + 1, 0.5f));
  auto r = index->search_in_partition(0, q, none, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TorvoErrorKind::kInvalidInput);
  EXPECT_FALSE(index->find_partitions(q));

  q.key = good;
  q.k = 10;
  q.refine_factor = 0xFFFFFFFFu;
  q.k = size_t{1} << 40;
  r = index->search_in_partition(0, q, none, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TorvoErrorKind::kInvalidInput);

  // A huge k reserves no more than the rows there are.
  q.refine_factor = std::nullopt;
  q.k = size_t{1} << 40;
  ASSERT_OK_AND_ASSIGN(auto all, index->search_in_partition(0, q, none, nullptr));
  EXPECT_EQ(static_cast<uint64_t>(all.num_rows()), index->partition_size(0));

  auto loaded = index->load_partition(3, true, &metrics);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "partition id 3 is out of range of 3 partitions");
  EXPECT_EQ(metrics.parts_loaded.load(), 1u);

  // Unknown uuid, upper-case uuid, and a column that does not exist.
  auto missing =
      open_vector_index_by_uuid(*t.dataset, "vec", "00000000-0000-0000-0000-000000000000", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Index with id 00000000-0000-0000-0000-000000000000 does not exist");
  std::string upper = uuid;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  ASSERT_NE(upper, uuid);  // uuids hold hexadecimal letters
  EXPECT_FALSE(open_vector_index_by_uuid(*t.dataset, "vec", upper, nullptr));
}

// One partition's search asks the sub-index for k times the refine factor rows, with a breadth of
// half as many again unless one is given; a given breadth below that is the graph's refusal.
TEST(VectorIndexErrors, OnePartitionAnswersKTimesTheRefineFactor) {
  auto vectors = fsl(clustered(300, 1, 4));
  Table t = make_table("refine", vectors);
  testing::VectorIndexSpec spec;
  spec.type = "IVF_HNSW_FLAT";
  spec.num_partitions = 1;
  std::string uuid;
  ASSERT_OK_AND_ASSIGN(t.dataset, testing::create_vector_index(t.dataset, "vec", "i", spec, &uuid));
  ASSERT_OK_AND_ASSIGN(auto index, open_vector_index_by_uuid(*t.dataset, "vec", uuid, nullptr));
  index::NoPrefilter none;
  struct Case {
    std::optional<uint32_t> refine;
    std::optional<size_t> ef;
    int64_t rows;  // -1: refused
  };
  for (const Case& c : {Case{std::nullopt, std::nullopt, 10}, Case{2, std::nullopt, 20},
                        Case{2, 20, 20}, Case{std::nullopt, 5, -1}, Case{3, 29, -1}}) {
    SCOPED_TRACE(std::to_string(c.refine.value_or(0)) + " " + std::to_string(c.ef.value_or(0)));
    VectorQuery q;
    q.key = query_of(t, 7);
    q.k = 10;
    q.refine_factor = c.refine;
    q.ef = c.ef;
    auto r = index->search_in_partition(0, q, none, nullptr);
    if (c.rows < 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "ef must be greater than or equal to k");
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->num_rows(), c.rows);
  }
}

arrow::RecordBatch rowid_rows(const std::vector<float>& values) {
  auto vectors = fsl(values);
  std::vector<uint64_t> ids(static_cast<size_t>(vectors->length()));
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = 1000 + 3 * i;
  auto schema = arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::uint64(), true),
                                     arrow::Field("vec", vectors->type(), true)});
  return *arrow::RecordBatch::make(schema, {arrow::UInt64Array::from_values(ids), vectors});
}

std::string bytes_of(const index::IvfModel& m) { return m.to_pb()->SerializeAsString(); }

// Index files written by the fixture into a bare store, then rewritten with one item damaged.
class DamagedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    os_ = io::ObjectStore::memory();
    store_ = *index::TorvoIndexStore::make(os_, "idx", TorvoCache::disabled());
    values_ = clustered(400, 4, 9);
    testing::VectorIndexSpec spec;
    spec.type = "IVF_HNSW_PQ";
    spec.num_partitions = 4;
    spec.hnsw.m = 8;
    ASSERT_TRUE(testing::write_vector_index_files(*store_, rowid_rows(values_), "vec", spec));
  }

  // The file's rows and global buffers written again, with `edit` applied to its metadata and
  // `buffers` (when given) in place of its global buffers.
  void rewrite(const std::string& file,
               const std::function<void(std::map<std::string, std::string>&)>& edit,
               std::optional<std::vector<std::string>> buffers = std::nullopt) {
    auto reader = *store_->open_index_file(file);
    std::vector<std::string> kept;
    for (uint32_t i = 1;; ++i) {
      auto b = reader->read_global_buffer(i);
      if (!b) break;
      kept.emplace_back(reinterpret_cast<const char*>((*b)->data()), (*b)->size());
    }
    if (buffers) kept = *buffers;
    auto data = *reader->read_range(0, reader->num_rows());
    std::map<std::string, std::string> md(reader->schema()->metadata().begin(),
                                          reader->schema()->metadata().end());
    edit(md);
    auto schema = std::make_shared<const arrow::Schema>(reader->schema()->with_metadata({}));
    auto writer = *store_->new_index_file(file, schema);
    if (data.num_rows() > 0) {
      ASSERT_TRUE(writer->write_record_batch(*data.with_schema(schema)));
    }
    for (auto& b : kept) {
      ASSERT_TRUE(writer->add_global_buffer(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size())));
    }
    ASSERT_TRUE(writer->finish(md));
  }

  Result<std::shared_ptr<const IvfIndex>> open(
      const TorvoCache& cache = TorvoCache::with_capacity(64 << 20)) {
    return IvfIndex::open(store_, "u", index::SubIndexType::kHnsw, index::StorageKind::kPq, nullptr,
                          cache);
  }

  std::shared_ptr<io::ObjectStore> os_;
  std::shared_ptr<index::TorvoIndexStore> store_;
  std::vector<float> values_;
};

struct Damage {
  std::string file;
  std::string key;
  std::optional<std::string> value;  // none: the key is removed
  std::string error;                 // part of the message
};

TEST_F(DamagedFiles, DamagedMetadataFailsTheOpenWithItsError) {
  const std::string idx(layout::kIndexFile), aux(layout::kAuxiliaryFile);
  const std::vector<Damage> cases = {
      {idx, "torvo:index", std::nullopt, "distance_type not found"},
      {idx, "torvo:index", R"({"type":"IVF_HNSW_PQ"})", "missing field `distance_type`"},
      {idx, "torvo:index", R"({"type":"IVF_HNSW_PQ","distance_type":"manhattan"})",
       "Metric type 'manhattan' is not supported"},
      {idx, "torvo:index", "{", "EOF while parsing an object at line 1 column 1"},
      {idx, "torvo:ivf", std::nullopt, "torvo:ivf not found"},
      {idx, "torvo:ivf", "-1", "Failed to decode IVF position: invalid digit found in string"},
      {idx, "torvo:ivf", " 1", "Failed to decode IVF position: invalid digit found in string"},
      {idx, "torvo:ivf", "",
       "Failed to decode IVF position: cannot parse integer from empty string"},
      {idx, "torvo:ivf", "4294967296",
       "Failed to decode IVF position: number too large to fit in target type"},
      {idx, "torvo:ivf", "7", "global buffer"},
      {idx, "torvo:hnsw", std::nullopt, "torvo:hnsw not found"},
      // A damaged text is named where reading stopped, by line and column.
      {idx, "torvo:hnsw", "[1,2]",
       "invalid type: integer `1`, expected a string at line 1 column 2"},
      {idx, "torvo:hnsw", R"(["a",null])",
       "invalid type: null, expected a string at line 1 column 9"},
      {idx, "torvo:hnsw", "{}", "invalid type: map, expected a sequence at line 1 column 2"},
      {idx, "torvo:hnsw", R"(["a")", "EOF while parsing a list at line 1 column 4"},
      {idx, "torvo:hnsw", "[\"a\"]\n x", "trailing characters at line 2 column 2"},
      {idx, "torvo:index", R"({"type":1,"distance_type":"l2"})",
       "invalid type: integer `1`, expected a string at line 1 column 9"},
      {idx, "torvo:index", "[\"IVF_HNSW_PQ\",\n 2]",
       "invalid type: integer `2`, expected a string at line 2 column 2"},
      {idx, "torvo:index", R"("IVF_HNSW_PQ")",
       "invalid type: string \"IVF_HNSW_PQ\", expected struct IndexMetadata at line 1 column 13"},
      {aux, "distance_type", std::nullopt, "distance_type not found"},
      {aux, "torvo:ivf", std::nullopt, "torvo:ivf not found"},
      {aux, "torvo:ivf", "x", "Failed to decode IVF metadata: invalid digit found in string"},
      {aux, "storage_metadata", std::nullopt, "storage_metadata not found"},
      {aux, "storage_metadata", "[]", "metadata is empty"},
      {aux, "storage_metadata", "{}", "invalid type: map, expected a sequence at line 1 column 2"},
      {aux, "storage_metadata", "[7]",
       "invalid type: integer `7`, expected a string at line 1 column 2"},
      {aux, "storage_metadata", R"(["{\"nbits\":8}"])", "missing field `codebook_position`"},
  };
  for (const Damage& c : cases) {
    SetUp();
    rewrite(c.file, [&](auto& md) {
      if (c.value) {
        md[c.key] = *c.value;
      } else {
        md.erase(c.key);
      }
    });
    auto opened = open();
    ASSERT_FALSE(opened) << c.file << " " << c.key;
    EXPECT_NE(opened.error().to_string().find(c.error), std::string::npos)
        << c.file << " " << c.key << ": " << opened.error().to_string();
  }
  // A leading "+" is a number, and only the last storage text is read.
  SetUp();
  rewrite(aux, [](auto& md) {
    md["torvo:ivf"] = "+" + md["torvo:ivf"];
    auto list = nlohmann::json::parse(md["storage_metadata"]);
    list.insert(list.begin(), "not json");
    md["storage_metadata"] = list.dump();
  });
  EXPECT_TRUE(open());
  // Distance names are read whatever their letter case, in either file.
  SetUp();
  rewrite(aux, [](auto& md) { md["distance_type"] = "EUCLIDEAN"; });
  rewrite(idx,
          [](auto& md) { md["torvo:index"] = R"({"type":"IVF_HNSW_PQ","distance_type":"L2"})"; });
  ASSERT_OK_AND_ASSIGN(auto upper, open());
  EXPECT_EQ(upper->distance_type(), DistanceType::kL2);
  EXPECT_EQ(upper->storage().distance_type(), DistanceType::kL2);
}

// An opened index describes itself with every field in declaration order, its pair named by its
// type name, and a loaded partition with its sub-index and storage.
TEST(IvfIndexDescriptionTest, AnOpenedIndexAndItsPartitionDescribeThemselves) {
  const std::string flat = "torvo_index::vector::flat::index::FlatIndex";
  struct Case {
    std::string type;
    index::SubIndexType sub_index;
    index::StorageKind storage;
    std::string marker;
    std::string partition_index;
    std::string partition_storage;
  };
  const Case cases[] = {
      {"IVF_FLAT", index::SubIndexType::kFlat, index::StorageKind::kFlatFloat,
       "(" + flat + ", torvo_index::vector::flat::index::FlatQuantizer)", "FlatIndex",
       "FlatFloatStorage"},
      {"IVF_PQ", index::SubIndexType::kFlat, index::StorageKind::kPq,
       "(" + flat + ", torvo_index::vector::pq::ProductQuantizer)", "FlatIndex",
       "ProductQuantizationStorage"},
      {"IVF_SQ", index::SubIndexType::kFlat, index::StorageKind::kSq,
       "(" + flat + ", torvo_index::vector::sq::ScalarQuantizer)", "FlatIndex",
       "ScalarQuantizationStorage"},
      {"IVF_RQ", index::SubIndexType::kFlat, index::StorageKind::kRq,
       "(" + flat + ", torvo_index::vector::bq::builder::RabitQuantizer)", "FlatIndex",
       "RabitQuantizationStorage"},
      {"IVF_HNSW_SQ", index::SubIndexType::kHnsw, index::StorageKind::kSq,
       "(torvo_index::vector::hnsw::HNSW, torvo_index::vector::sq::ScalarQuantizer)",
       "HNSW(max_layers: ", "ScalarQuantizationStorage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto store =
        *index::TorvoIndexStore::make(io::ObjectStore::memory(), "idx", TorvoCache::disabled());
    testing::VectorIndexSpec spec;
    spec.type = c.type;
    spec.num_partitions = 4;
    spec.hnsw.m = 8;
    ASSERT_TRUE(
        testing::write_vector_index_files(*store, rowid_rows(clustered(400, 4, 9)), "vec", spec));
    ASSERT_OK_AND_ASSIGN(auto opened, IvfIndex::open(store, "u-1", c.sub_index, c.storage, nullptr,
                                                     TorvoCache::with_capacity(1 << 20)));
    const std::string text = opened->debug_string();
    EXPECT_TRUE(text.starts_with("IVFIndex { uri: ")) << text;
    size_t at = 0;
    for (const std::string& field : std::vector<std::string>{
             "uri: ", "uuid: \"u-1\"", "ivf: IvfModel { centroids: Some(4 x 32 ",
             "reader: ", "sub_index_metadata: [", "storage: IvfQuantizationStorage { reader: ",
             "distance_type: l2", "frag_reuse_index: None",
             "partition_locks: PartitionLoadLock { locks: [free, free, free, free] }",
             "distance_type: l2", "index_cache: WeakTorvoCache { inner: (Weak)",
             "io_parallelism: ", "_marker: " + c.marker + " }"}) {
      const size_t found = text.find(field, at);
      ASSERT_NE(found, std::string::npos) << field << " after " << at << " in " << text;
      at = found + field.size();
    }
    EXPECT_EQ(at, text.size());
    ASSERT_OK_AND_ASSIGN(auto partition, opened->load_partition(1, false, nullptr));
    const std::string entry = partition->debug_string();
    EXPECT_TRUE(entry.starts_with("PartitionEntry { index: " + c.partition_index)) << entry;
    EXPECT_NE(entry.find("storage: " + c.partition_storage + " { distance_type: l2, rows: " +
                         std::to_string(opened->partition_size(1)) + " }"),
              std::string::npos)
        << entry;
  }
}

// A loaded RaBitQ partition weighs, beyond its rows, the rotation its searches use: the dense
// matrix's memory, or the fast rotation's sign bytes (4 passes of code_dim / 8).
TEST(VectorIndexCache, ARabitqPartitionWeighsItsRotation) {
  const auto values = clustered(400, 4, 9);
  for (auto rotation : {index::RabitRotationType::kFast, index::RabitRotationType::kMatrix}) {
    SCOPED_TRACE(static_cast<int>(rotation));
    auto store =
        *index::TorvoIndexStore::make(io::ObjectStore::memory(), "idx", TorvoCache::disabled());
    testing::VectorIndexSpec spec;
    spec.type = "IVF_RQ";
    spec.num_partitions = 4;
    ASSERT_OK_AND_ASSIGN(spec.rabitq, index::RabitQuantizer::build(*fsl(values), rotation, 1));
    ASSERT_TRUE(testing::write_vector_index_files(*store, rowid_rows(values), "vec", spec));
    ASSERT_OK_AND_ASSIGN(auto opened, IvfIndex::open(store, "u-1", index::SubIndexType::kFlat,
                                                     index::StorageKind::kRq, nullptr,
                                                     TorvoCache::with_capacity(1 << 20)));
    ASSERT_OK_AND_ASSIGN(auto partition, opened->load_partition(1, false, nullptr));
    ASSERT_GT(partition->rows.num_rows(), 0);
    const auto* storage =
        dynamic_cast<const index::RabitQuantizationStorage*>(partition->storage.get());
    ASSERT_NE(storage, nullptr);
    const index::RabitQuantizer& q = storage->quantizer();
    ASSERT_EQ(q.code_dim, static_cast<uint32_t>(kDim));
    const uint64_t beyond_rows =
        partition->bytes - static_cast<uint64_t>(partition->rows.memory_size());
    if (rotation == index::RabitRotationType::kFast) {
      EXPECT_EQ(beyond_rows, 4u * kDim / 8);
    } else {
      ASSERT_NE(q.rotate_mat, nullptr);
      EXPECT_EQ(beyond_rows, static_cast<uint64_t>(q.rotate_mat->memory_size()));
      EXPECT_GE(beyond_rows, uint64_t{kDim} * kDim * sizeof(float));
    }
  }
}

// Fast-rotation signs shorter than the rotation reads (4 passes of code_dim / 8 bytes) would be
// taken as "no flip" past their end, rotating queries unlike the stored codes: the open refuses
// them. Enough signs open; absent ones are left to the query, which names them missing.
TEST_F(DamagedFiles, ShortFastRotationSignsFailTheOpen) {
  testing::VectorIndexSpec spec;
  spec.type = "IVF_RQ";
  spec.num_partitions = 4;
  ASSERT_TRUE(testing::write_vector_index_files(*store_, rowid_rows(values_), "vec", spec));
  const size_t needed = 4 * ((kDim + 7) / 8);
  struct Case {
    std::optional<size_t> signs;  // none: the signs are absent
    bool opens;
  };
  for (const Case& c : {Case{0, false}, Case{1, false}, Case{needed - 1, false}, Case{needed, true},
                        Case{std::nullopt, true}}) {
    SCOPED_TRACE(c.signs ? std::to_string(*c.signs) + " sign bytes" : "no signs");
    std::string original;
    rewrite(std::string(layout::kAuxiliaryFile), [&](std::map<std::string, std::string>& md) {
      auto list = nlohmann::json::parse(md[std::string(layout::kStorageMetadataKey)]);
      original = list.back().get<std::string>();
      auto rq = nlohmann::json::parse(original);
      ASSERT_EQ(rq.at("fast_rotation_signs").size(), needed);
      if (c.signs) {
        rq["fast_rotation_signs"] = std::vector<uint8_t>(*c.signs, 0x5A);
      } else {
        rq["fast_rotation_signs"] = nullptr;
      }
      list.back() = rq.dump();
      md[std::string(layout::kStorageMetadataKey)] = list.dump();
    });
    auto opened = IvfIndex::open(store_, "u", index::SubIndexType::kFlat, index::StorageKind::kRq,
                                 nullptr, TorvoCache::disabled());
    EXPECT_EQ(opened.has_value(), c.opens) << (opened ? "" : opened.error().to_string());
    if (!c.opens && !opened) {
      EXPECT_EQ(opened.error().kind(), TorvoErrorKind::kIndex);
      EXPECT_NE(opened.error().message().find("RaBitQ fast rotation signs of"), std::string::npos)
          << opened.error().to_string();
    }
    // Back to the signs as written, for the next case.
    rewrite(std::string(layout::kAuxiliaryFile), [&](std::map<std::string, std::string>& md) {
      auto list = nlohmann::json::parse(md[std::string(layout::kStorageMetadataKey)]);
      list.back() = original;
      md[std::string(layout::kStorageMetadataKey)] = list.dump();
    });
  }
}

// The stored code dimension and bits per coordinate are what the coder sizes each row's code
// by: a code_dim that is not a multiple of 8 would have it write past each row's slot, and no
// bits or no code dimension code nothing. The open refuses them.
TEST_F(DamagedFiles, RabitqCodeSizesThatDoNotFitFailTheOpen) {
  testing::VectorIndexSpec spec;
  spec.type = "IVF_RQ";
  spec.num_partitions = 4;
  ASSERT_TRUE(testing::write_vector_index_files(*store_, rowid_rows(values_), "vec", spec));
  struct Case {
    nlohmann::json code_dim, num_bits;  // null: as written
    bool opens;
  };
  for (const Case& c :
       {Case{12, nullptr, false}, Case{kDim + 4, nullptr, false}, Case{0, nullptr, false},
        Case{nullptr, 0, false}, Case{4294967295u, nullptr, false}, Case{nullptr, nullptr, true}}) {
    SCOPED_TRACE("code_dim " + c.code_dim.dump() + " num_bits " + c.num_bits.dump());
    std::string original;
    rewrite(std::string(layout::kAuxiliaryFile), [&](std::map<std::string, std::string>& md) {
      auto list = nlohmann::json::parse(md[std::string(layout::kStorageMetadataKey)]);
      original = list.back().get<std::string>();
      auto rq = nlohmann::json::parse(original);
      if (!c.code_dim.is_null()) rq["code_dim"] = c.code_dim;
      if (!c.num_bits.is_null()) rq["num_bits"] = c.num_bits;
      list.back() = rq.dump();
      md[std::string(layout::kStorageMetadataKey)] = list.dump();
    });
    auto opened = IvfIndex::open(store_, "u", index::SubIndexType::kFlat, index::StorageKind::kRq,
                                 nullptr, TorvoCache::disabled());
    EXPECT_EQ(opened.has_value(), c.opens) << (opened ? "" : opened.error().to_string());
    if (opened) {
      // What opens loads its partitions.
      ASSERT_OK((*opened)->load_partition(1, false, nullptr));
    }
    rewrite(std::string(layout::kAuxiliaryFile), [&](std::map<std::string, std::string>& md) {
      auto list = nlohmann::json::parse(md[std::string(layout::kStorageMetadataKey)]);
      list.back() = original;
      md[std::string(layout::kStorageMetadataKey)] = list.dump();
    });
  }
}

// The product quantizer's sizes come from the stored record: a dimension whose codebook would
// hold more values than 64 bits count, or a count of sub-vectors its codebook does not hold, is
// refused as a damaged index when the index opens or a partition loads, never a crash.
TEST_F(DamagedFiles, PqSizesTheCodebookCannotHoldAreRefused) {
  const nlohmann::json kMax = UINT64_MAX;
  struct Case {
    nlohmann::json dimension, num_sub_vectors;
  };
  for (const Case& c : {Case{uint64_t{1} << 56, 1}, Case{uint64_t{1} << 63, 1}, Case{kMax, 1},
                        Case{uint64_t{1} << 32, uint64_t{1} << 32}, Case{kMax, kMax}}) {
    SCOPED_TRACE("dimension " + c.dimension.dump() + " num_sub_vectors " +
                 c.num_sub_vectors.dump());
    SetUp();
    rewrite(std::string(layout::kAuxiliaryFile), [&](std::map<std::string, std::string>& md) {
      auto list = nlohmann::json::parse(md[std::string(layout::kStorageMetadataKey)]);
      auto pq = nlohmann::json::parse(list.back().get<std::string>());
      ASSERT_EQ(pq.at("nbits"), 8);
      pq["dimension"] = c.dimension;
      pq["num_sub_vectors"] = c.num_sub_vectors;
      list.back() = pq.dump();
      md[std::string(layout::kStorageMetadataKey)] = list.dump();
    });
    std::optional<TorvoError> refused;
    if (auto opened = open(); !opened) {
      refused = opened.error();
    } else if (auto loaded = (*opened)->load_partition(1, false, nullptr); !loaded) {
      refused = loaded.error();
    }
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->kind(), TorvoErrorKind::kIndex) << refused->to_string();
  }
}

// The statistics describe the sub-index by the first partition's description that is not
// empty, under the quantizer's members; one that is not a JSON object fails them (not the open).
// Of the description only the graph's own members are shown: any other is dropped whatever it
// holds.
TEST_F(DamagedFiles, StatisticsReadTheFirstSubIndexDescriptionAndRefuseOneThatIsNoObject) {
  const std::string deep = std::string(100, '[') + "1e400" + std::string(100, ']');
  struct Case {
    std::string what;
    std::vector<std::string> texts;  // one per partition
    std::string error;               // empty: the statistics are made
    std::string listed = "{}";       // the graph's members the statistics show
  };
  const std::vector<Case> cases = {
      {"none given", {"", "", "", ""}, ""},
      {"the second given, with a codebook member",
       {"", R"({"codebook":[1],"extra":7,"nbits":99})", "not json", "{}"},
       ""},
      {"unlisted members holding repeated keys, numbers past double range, deep nesting",
       {R"({"entry_point":5,"zz":{"a":1,"a":2},"params":{"m":3,"zy":1e400},"zx":)" + deep + "}",
        "{}", "{}", "{}"},
       "",
       R"({"entry_point":5,"params":{"m":3}})"},
      {"not JSON", {"", "not json", "{}", "{}"}, "expected"},
      {"JSON, no object", {"[1]", "{}", "{}", "{}"}, "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    rewrite(std::string(layout::kIndexFile),
            [&](auto& md) { md["torvo:hnsw"] = nlohmann::json(c.texts).dump(); });
    ASSERT_OK_AND_ASSIGN(auto opened, open());
    auto stats = opened->statistics();
    if (!c.error.empty()) {
      ASSERT_FALSE(stats.has_value());
      EXPECT_EQ(stats.error().kind(), TorvoErrorKind::kArrow);
      EXPECT_NE(stats.error().to_string().find(c.error), std::string::npos)
          << stats.error().to_string();
      continue;
    }
    ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
    auto sub = nlohmann::json::parse(*stats).at("sub_index");
    EXPECT_EQ(sub.at("index_type"), "HNSW");
    EXPECT_EQ(sub.at("nbits"), 8);  // the quantizer's value wins
    for (const auto& key :
         {"dimension", "index_type", "metric_type", "nbits", "num_sub_vectors", "transposed"}) {
      EXPECT_TRUE(sub.contains(key)) << key;
      sub.erase(key);
    }
    EXPECT_EQ(sub, nlohmann::json::parse(c.listed));
  }
}

TEST_F(DamagedFiles, DamagedModelsAndTruncatedFilesAreErrors) {
  const std::string aux(layout::kAuxiliaryFile);
  // Bytes that are no Ivf record.
  rewrite(
      aux, [](auto&) {}, std::vector<std::string>{"\xff\xff\xff", "x"});
  EXPECT_FALSE(open());
  // A partition longer than the file (each SetUp trains afresh: the model is read after it).
  SetUp();
  index::IvfModel model = (*open())->storage().ivf();
  index::IvfModel longer = model;
  longer.lengths.back() += 1;
  auto reader = *store_->open_index_file(aux);
  auto book = *reader->read_global_buffer(2);
  const std::string codebook(reinterpret_cast<const char*>(book->data()), book->size());
  rewrite(
      aux, [](auto&) {}, std::vector<std::string>{bytes_of(longer), codebook});
  auto opened = open();
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().message().find("covers rows"), std::string::npos);
  // Fewer partitions in the storage than centroids: the open succeeds, the missing one fails.
  SetUp();
  model = (*open())->storage().ivf();
  reader = *store_->open_index_file(aux);
  book = *reader->read_global_buffer(2);
  const std::string codebook2(reinterpret_cast<const char*>(book->data()), book->size());
  index::IvfModel shorter = model;
  shorter.offsets.pop_back();
  shorter.lengths.pop_back();
  rewrite(
      aux, [](auto&) {}, std::vector<std::string>{bytes_of(shorter), codebook2});
  ASSERT_OK_AND_ASSIGN(auto partial, open());
  auto first = partial->load_partition(0, true, nullptr);
  EXPECT_TRUE(first) << first.error().to_string();
  auto missing = partial->load_partition(3, true, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), TorvoErrorKind::kIndex);
  // Truncated files, at several lengths: an error, never a crash.
  for (const std::string& file : {std::string(layout::kIndexFile), aux}) {
    SetUp();
    const auto path = io::ObjectPath::parse("idx/" + file).value();
    auto whole = *os_->read_one_all(path);
    for (size_t keep : {size_t{0}, size_t{7}, whole.size() / 2, whole.size() - 1}) {
      SetUp();
      ASSERT_TRUE(os_->put(path, std::span<const uint8_t>(whole.data(), keep)));
      EXPECT_FALSE(open()) << file << " cut to " << keep;
    }
  }
}

// A model whose partitions leave rows out (or hold some twice) opens, since each partition lies
// within the file; a rewrite, which carries the rows over partition by partition, refuses it
// rather than dropping the rows no partition holds, and writes nothing.
TEST_F(DamagedFiles, ARewriteRefusesAModelThatLeavesRowsOutOfEveryPartition) {
  const std::string aux(layout::kAuxiliaryFile);
  struct Case {
    const char* what;
    std::function<void(index::IvfModel&)> damage;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"the last partition one row short", [](index::IvfModel& m) { m.lengths.back() -= 1; },
       "lie in no partition"},
      {"the first partition empty", [](index::IvfModel& m) { m.lengths.front() = 0; },
       "lie in no partition"},
      {"the second partition starting a row late",
       [](index::IvfModel& m) {
         m.offsets[1] += 1;
         m.lengths[1] -= 1;
       },
       "lie in no partition"},
      {"the second partition starting a row early", [](index::IvfModel& m) { m.offsets[1] -= 1; },
       "overlap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The model is trained from a random start, which now and then leaves a partition of one
    // row; the cases need the first two of more than one, so the index is built again until
    // they are.
    index::IvfModel model;
    for (int attempt = 0; attempt < 20; ++attempt) {
      SetUp();
      model = (*open())->storage().ivf();
      if (model.lengths[0] > 1 && model.lengths[1] > 1) break;
    }
    ASSERT_GT(model.lengths[0], 1u);
    ASSERT_GT(model.lengths[1], 1u);
    auto reader = *store_->open_index_file(aux);
    auto book = *reader->read_global_buffer(2);
    const std::string codebook(reinterpret_cast<const char*>(book->data()), book->size());
    c.damage(model);
    rewrite(
        aux, [](auto&) {}, std::vector<std::string>{bytes_of(model), codebook});
    ASSERT_OK_AND_ASSIGN(auto damaged, open());
    index::IvfRewriteTarget target;
    target.store = os_;
    target.index_dir = io::ObjectPath::parse("rewritten").value();
    auto rewritten = index::remap_ivf_index(*damaged, {}, target);
    ASSERT_FALSE(rewritten);
    EXPECT_EQ(rewritten.error().kind(), TorvoErrorKind::kIndex);
    EXPECT_NE(rewritten.error().message().find(c.error), std::string::npos)
        << rewritten.error().to_string();
    for (std::string_view file : {layout::kAuxiliaryFile, layout::kIndexFile}) {
      EXPECT_FALSE(os_->size(target.index_dir.child(std::string(file))).has_value()) << file;
    }
  }
  // The undamaged model is rewritten with every row.
  SetUp();
  ASSERT_OK_AND_ASSIGN(auto whole, open());
  index::IvfRewriteTarget target;
  target.store = os_;
  target.index_dir = io::ObjectPath::parse("rewritten").value();
  ASSERT_OK(index::remap_ivf_index(*whole, {}, target));
  auto out = index::TorvoIndexStore::make(os_, "rewritten", TorvoCache::disabled());
  ASSERT_TRUE(out);
  ASSERT_OK_AND_ASSIGN(
      auto copy, IvfIndex::open(*out, "v", index::SubIndexType::kHnsw, index::StorageKind::kPq,
                                nullptr, TorvoCache::disabled()));
  EXPECT_EQ(copy->num_rows(), whole->num_rows());
}

// A model without centroids opens, its partitions found by their offsets, but a remap, which
// lays the partitions it writes out by their centroids, refuses it and writes nothing.
TEST_F(DamagedFiles, ARemapRefusesAModelWithoutCentroids) {
  const std::string idx(layout::kIndexFile);
  index::IvfModel model = (*open())->ivf_model();
  model.centroids = nullptr;
  auto reader = *store_->open_index_file(idx);
  const auto& meta = reader->schema()->metadata();
  const auto position = meta.find(std::string(layout::kIvfKey));
  ASSERT_NE(position, meta.end());
  std::vector<std::string> buffers;
  for (uint32_t i = 1;; ++i) {
    auto b = reader->read_global_buffer(i);
    if (!b) break;
    buffers.emplace_back(reinterpret_cast<const char*>((*b)->data()), (*b)->size());
  }
  buffers.at(std::stoul(position->second) - 1) = bytes_of(model);
  rewrite(
      idx, [](auto&) {}, buffers);
  ASSERT_OK_AND_ASSIGN(auto bare, open());
  ASSERT_EQ(bare->ivf_model().centroids, nullptr);
  index::IvfRewriteTarget target;
  target.store = os_;
  target.index_dir = io::ObjectPath::parse("remapped").value();
  auto remapped = index::remap_ivf_index(*bare, {}, target);
  ASSERT_FALSE(remapped);
  EXPECT_EQ(remapped.error().kind(), TorvoErrorKind::kInvalidInput);
  EXPECT_NE(remapped.error().to_string().find("IVF model not set before remapping"),
            std::string::npos)
      << remapped.error().to_string();
  for (std::string_view file : {layout::kAuxiliaryFile, layout::kIndexFile}) {
    EXPECT_FALSE(os_->size(target.index_dir.child(std::string(file))).has_value()) << file;
  }
}

TEST_F(DamagedFiles, ALostPartitionReadFailsTheLoad) {
  ASSERT_OK_AND_ASSIGN(auto index, open());
  ASSERT_TRUE(os_->delete_object(io::ObjectPath::parse("idx/auxiliary.idx").value()));
  auto loaded = index->load_partition(1, true, nullptr);
  EXPECT_FALSE(loaded);
  index::NoPrefilter none;
  VectorQuery q;
  q.key =
      arrow::Float32Array::from_values(std::vector<float>(values_.begin(), values_.begin() + kDim));
  EXPECT_FALSE(index->search_in_partition(1, q, none, nullptr));
  // A warm-up fails with the failing partition's error.
  auto warmed = index->prewarm();
  ASSERT_FALSE(warmed.has_value());
  EXPECT_EQ(warmed.error().to_string(), loaded.error().to_string());
}

// Partition loads: cached after the first, read once however many ask at once, an empty
// partition without any read, and the stored rows through partition_reader.
TEST(VectorIndexCache, PartitionsLoadOnceAndStayCached) {
  io::testing::TempDir dir;
  auto os = io::ObjectStore::local();
  auto store =
      *index::TorvoIndexStore::make(os, (dir.path() / "idx").string(), TorvoCache::disabled());
  auto values = clustered(500, 4, 21);
  // Four trained centroids and a fifth far from every row: partition 4 is empty.
  std::vector<float> c;
  for (size_t r = 0; r < 4; ++r)
    c.insert(c.end(), values.begin() + r * kDim, values.begin() + (r + 1) * kDim);
  c.insert(c.end(), kDim, 1000.0f);
  testing::VectorIndexSpec spec;
  spec.type = "IVF_HNSW_FLAT";
  spec.centroids = fsl(c);
  spec.hnsw.m = 8;
  ASSERT_TRUE(testing::write_vector_index_files(*store, rowid_rows(values), "vec", spec));
  std::vector<TorvoCache> caches;  // the indexes hold their caches weakly
  auto open = [&](uint64_t bytes) {
    caches.push_back(TorvoCache::with_capacity(bytes));
    return *IvfIndex::open(store, "u", index::SubIndexType::kHnsw, index::StorageKind::kFlatFloat,
                           nullptr, caches.back());
  };
  // The reads of one cold load.
  auto single = open(64 << 20);
  auto reads = [&] { return os->io_stats().read_iops; };
  uint64_t before = reads();
  index::IndexSearchMetrics m1;
  ASSERT_TRUE(single->load_partition(0, true, &m1));
  const uint64_t cold = reads() - before;
  EXPECT_GT(cold, 0u);
  before = reads();
  ASSERT_OK_AND_ASSIGN(auto hit, single->load_partition(0, true, &m1));
  EXPECT_EQ(reads(), before);
  EXPECT_EQ(m1.parts_loaded.load(), 1u);
  EXPECT_EQ(hit->storage->vector_count(), single->partition_size(0));

  // Two concurrent cold loads of one partition.
  auto twice = open(64 << 20);
  before = reads();
  std::shared_ptr<const index::IvfPartition> a, b;
  std::thread t1([&] { a = *twice->load_partition(1, true, nullptr); });
  std::thread t2([&] { b = *twice->load_partition(1, true, nullptr); });
  t1.join();
  t2.join();
  EXPECT_EQ(a.get(), b.get());
  EXPECT_LE(reads() - before, cold + 1);

  // The empty partition: no read, no rows, an empty answer.
  EXPECT_EQ(single->partition_size(4), 0u);
  before = reads();
  ASSERT_OK_AND_ASSIGN(auto empty, single->load_partition(4, true, nullptr));
  EXPECT_EQ(reads(), before);
  EXPECT_EQ(empty->storage->vector_count(), 0u);
  index::NoPrefilter none;
  VectorQuery q;
  q.key =
      arrow::Float32Array::from_values(std::vector<float>(values.begin(), values.begin() + kDim));
  ASSERT_OK_AND_ASSIGN(auto nothing, single->search_in_partition(4, q, none, nullptr));
  EXPECT_EQ(nothing.num_rows(), 0);

  // partition_reader: the rows as stored; the cache is left as it was.
  auto fresh = open(64 << 20);
  ASSERT_OK_AND_ASSIGN(auto ids, fresh->partition_reader(2, false, nullptr));
  ASSERT_EQ(ids.num_columns(), 1);
  EXPECT_EQ(ids.schema()->field(0).name(), "_rowid");
  EXPECT_EQ(static_cast<uint64_t>(ids.num_rows()), fresh->partition_size(2));
  ASSERT_OK_AND_ASSIGN(auto full, fresh->partition_reader(2, true, nullptr));
  EXPECT_TRUE(full.column_by_name("flat"));
  const auto& row_ids = ids.column(0)->template as<arrow::UInt64Array>();
  for (int64_t i = 1; i < row_ids.length(); ++i) EXPECT_LT(row_ids.value(i - 1), row_ids.value(i));
  before = reads();
  index::IndexSearchMetrics m2;
  ASSERT_TRUE(fresh->load_partition(2, true, &m2));
  EXPECT_GT(reads(), before);  // partition_reader did not cache it
  EXPECT_EQ(m2.parts_loaded.load(), 1u);

  // Statistics sizes sum to the rows; prewarm loads every partition into the cache.
  uint64_t total = 0;
  for (size_t p = 0; p < fresh->total_partitions(); ++p) total += fresh->partition_size(p);
  EXPECT_EQ(total, 500u);
  ASSERT_TRUE(fresh->prewarm());
  before = reads();
  for (size_t p = 0; p < fresh->total_partitions(); ++p)
    ASSERT_TRUE(fresh->load_partition(p, true, nullptr));
  EXPECT_EQ(reads(), before);
}

// Under a fragment-reuse index the partition reader gives the rows the partition's storage holds:
// moved rows under their new ids, the ids a search reports.
TEST(VectorIndexCache, PartitionReaderGivesTheRemappedRows) {
  auto values = clustered(200, 2, 23);
  auto reuse = std::make_shared<index::FragReuseIndex>();
  reuse->row_id_maps = {{{1000, 90000}, {1003, 90003}}};
  for (const auto& [type, kind] : {std::pair{"IVF_HNSW_FLAT", index::StorageKind::kFlatFloat},
                                   std::pair{"IVF_HNSW_SQ", index::StorageKind::kSq}}) {
    SCOPED_TRACE(type);
    io::testing::TempDir dir;
    auto store = *index::TorvoIndexStore::make(
        io::ObjectStore::local(), (dir.path() / "idx").string(), TorvoCache::disabled());
    testing::VectorIndexSpec spec;
    spec.type = type;
    spec.num_partitions = 1;
    spec.hnsw.m = 8;
    ASSERT_TRUE(testing::write_vector_index_files(*store, rowid_rows(values), "vec", spec));
    auto cache = TorvoCache::with_capacity(64 << 20);
    ASSERT_OK_AND_ASSIGN(
        auto opened, IvfIndex::open(store, "u", index::SubIndexType::kHnsw, kind, reuse, cache));
    std::set<uint64_t> want;
    for (size_t i = 0; i < 200; ++i) want.insert(1000 + 3 * i);
    want.erase(1000);
    want.erase(1003);
    want.insert(90000);
    want.insert(90003);
    for (const bool with_vector : {false, true}) {
      ASSERT_OK_AND_ASSIGN(auto rows, opened->partition_reader(0, with_vector, nullptr));
      EXPECT_EQ(rows.num_columns(), with_vector ? 2 : 1);
      const auto& ids = rows.column_by_name("_rowid")->as<arrow::UInt64Array>();
      std::set<uint64_t> got;
      for (int64_t i = 0; i < ids.length(); ++i) got.insert(ids.value(i));
      EXPECT_EQ(got, want);
    }
    // The search of the partition reports the moved row under the same new id.
    index::NoPrefilter none;
    VectorQuery q;
    q.key =
        arrow::Float32Array::from_values(std::vector<float>(values.begin(), values.begin() + kDim));
    q.k = 1;
    ASSERT_OK_AND_ASSIGN(auto hits, opened->search_in_partition(0, q, none, nullptr));
    ASSERT_EQ(hits.num_rows(), 1);
    EXPECT_EQ(hits.column_by_name("_rowid")->as<arrow::UInt64Array>().value(0), 90000u);
  }
}

// Compaction moved some rows (one of them twice) and removed others, recorded in the
// fragment-reuse index: for every storage, the partition reader gives the moved rows under their
// new ids with the codes they had, none of the removed rows, and the codes in the stored layout;
// a search that asks for every row finds exactly those rows.
TEST(VectorIndexCache, PartitionReaderLeavesOutRowsCompactionRemoved) {
  struct Case {
    const char* type;
    index::SubIndexType sub_index;
    index::StorageKind kind;
    bool rq_packed = false;
  };
  using index::StorageKind;
  using index::SubIndexType;
  const std::vector<Case> cases = {
      {"IVF_FLAT", SubIndexType::kFlat, StorageKind::kFlatFloat},
      {"IVF_FLAT", SubIndexType::kFlat, StorageKind::kFlatBin},
      {"IVF_PQ", SubIndexType::kFlat, StorageKind::kPq},
      {"IVF_SQ", SubIndexType::kFlat, StorageKind::kSq},
      {"IVF_RQ", SubIndexType::kFlat, StorageKind::kRq},
      {"IVF_RQ", SubIndexType::kFlat, StorageKind::kRq, true},
      {"IVF_HNSW_FLAT", SubIndexType::kHnsw, StorageKind::kFlatFloat},
      {"IVF_HNSW_PQ", SubIndexType::kHnsw, StorageKind::kPq},
      {"IVF_HNSW_SQ", SubIndexType::kHnsw, StorageKind::kSq},
  };
  constexpr size_t kRows = 300;  // PQ trains on 256 or more
  auto values = clustered(kRows, 2, 29);
  arrow::RecordBatch float_rows = rowid_rows(values);
  std::vector<uint8_t> bits(kRows * 16);
  std::mt19937 rng(3);
  for (auto& b : bits) b = static_cast<uint8_t>(rng());
  const auto bit_vectors = *index::fixed_size_list_from_values(bits, 16);
  const arrow::RecordBatch bit_rows = *arrow::RecordBatch::make(
      arrow::Schema::make(
          {float_rows.schema()->field(0), arrow::Field("vec", bit_vectors->type(), true)}),
      {float_rows.column(0), bit_vectors});
  // Rows 1000 + 3i; every seventh removed, two moved, one of them by two compactions.
  auto reuse = std::make_shared<index::FragReuseIndex>();
  reuse->row_id_maps.resize(2);
  std::map<uint64_t, uint64_t> new_of;  // old id -> new id of the rows that stay
  for (size_t i = 0; i < kRows; ++i) {
    const uint64_t id = 1000 + 3 * i;
    if (i % 7 == 5) {
      reuse->row_id_maps[0][id] = std::nullopt;
    } else {
      new_of[id] = id;
    }
  }
  reuse->row_id_maps[0][1000] = 50000;
  reuse->row_id_maps[1][50000] = 90000;
  new_of[1000] = 90000;
  reuse->row_id_maps[1][1003] = 90003;
  new_of[1003] = 90003;
  std::set<uint64_t> want;
  for (const auto& [old_id, new_id] : new_of) want.insert(new_id);

  auto check = [&](const Case& c) {
    const bool binary = c.kind == StorageKind::kFlatBin;
    SCOPED_TRACE(std::string(c.type) + (binary ? " binary" : "") + (c.rq_packed ? " packed" : ""));
    auto store =
        *index::TorvoIndexStore::make(io::ObjectStore::memory(), "idx", TorvoCache::disabled());
    testing::VectorIndexSpec spec;
    spec.type = c.type;
    spec.num_partitions = 1;
    spec.hnsw.m = 8;
    spec.rq_packed = c.rq_packed;
    if (binary) spec.distance = DistanceType::kHamming;
    ASSERT_OK(
        testing::write_vector_index_files(*store, binary ? bit_rows : float_rows, "vec", spec));
    auto cache = TorvoCache::with_capacity(64 << 20);
    auto other_cache = TorvoCache::with_capacity(64 << 20);
    ASSERT_OK_AND_ASSIGN(auto remapped,
                         IvfIndex::open(store, "u", c.sub_index, c.kind, reuse, cache));
    ASSERT_OK_AND_ASSIGN(auto as_stored,
                         IvfIndex::open(store, "u", c.sub_index, c.kind, nullptr, other_cache));
    if (c.kind == StorageKind::kRq) {
      ASSERT_EQ(remapped->storage().rq_metadata().packed, c.rq_packed);
    }
    ASSERT_OK_AND_ASSIGN(auto ids_only, remapped->partition_reader(0, false, nullptr));
    ASSERT_OK_AND_ASSIGN(auto rows, remapped->partition_reader(0, true, nullptr));
    ASSERT_OK_AND_ASSIGN(auto stored, as_stored->partition_reader(0, true, nullptr));
    ASSERT_EQ(ids_only.num_columns(), 1);
    ASSERT_TRUE(ids_only.column(0)->equals(*rows.column_by_name("_rowid")));
    ASSERT_TRUE(*rows.schema() == *stored.schema());
    // Compared row by row with the codes laid out row-major.
    ASSERT_OK_AND_ASSIGN(auto got, index::row_major_partition_rows(remapped->storage(), rows));
    ASSERT_OK_AND_ASSIGN(auto had, index::row_major_partition_rows(as_stored->storage(), stored));
    const auto& got_ids = got.column_by_name("_rowid")->as<arrow::UInt64Array>();
    const auto& had_ids = had.column_by_name("_rowid")->as<arrow::UInt64Array>();
    std::map<uint64_t, int64_t> position_of;  // new id -> position among the stored rows
    for (int64_t i = 0; i < had_ids.length(); ++i) {
      if (auto it = new_of.find(had_ids.value(i)); it != new_of.end()) position_of[it->second] = i;
    }
    std::set<uint64_t> got_set;
    for (int64_t i = 0; i < got_ids.length(); ++i) {
      const uint64_t id = got_ids.value(i);
      got_set.insert(id);
      auto at = position_of.find(id);
      if (at == position_of.end()) {
        ADD_FAILURE() << "row " << id << " is not one the partition holds after compaction";
        continue;
      }
      for (int col = 0; col < got.num_columns(); ++col) {
        if (got.schema()->field(col).name() == "_rowid") continue;
        EXPECT_TRUE(got.column(col)->range_equals(*had.column(col), i, at->second, 1))
            << got.schema()->field(col).name() << " of row " << id;
      }
    }
    EXPECT_EQ(got_set, want);
    EXPECT_EQ(static_cast<size_t>(got_ids.length()), want.size());  // no row twice

    index::NoPrefilter none;
    VectorQuery q;
    if (binary) {
      q.key = arrow::UInt8Array::from_values(std::vector<uint8_t>(bits.begin(), bits.begin() + 16));
    } else {
      q.key = arrow::Float32Array::from_values(
          std::vector<float>(values.begin(), values.begin() + kDim));
    }
    q.k = kRows + 10;
    ASSERT_OK_AND_ASSIGN(auto hits, remapped->search_in_partition(0, q, none, nullptr));
    ASSERT_OK_AND_ASSIGN(auto stored_hits, as_stored->search_in_partition(0, q, none, nullptr));
    // Each row scores as it did before compaction: its codes went with it.
    std::map<uint64_t, float> distance_of;
    const auto& stored_ids = stored_hits.column_by_name("_rowid")->as<arrow::UInt64Array>();
    const auto& stored_dists = stored_hits.column_by_name("_distance")->as<arrow::Float32Array>();
    for (int64_t i = 0; i < stored_ids.length(); ++i) {
      if (auto it = new_of.find(stored_ids.value(i)); it != new_of.end()) {
        distance_of[it->second] = stored_dists.value(i);
      }
    }
    const auto& hit_ids = hits.column_by_name("_rowid")->as<arrow::UInt64Array>();
    const auto& hit_dists = hits.column_by_name("_distance")->as<arrow::Float32Array>();
    std::set<uint64_t> found;
    for (int64_t i = 0; i < hit_ids.length(); ++i) {
      found.insert(hit_ids.value(i));
      // RaBitQ estimates rows in full blocks of 32 through a quantized table and the rest
      // exactly: a row's estimate moves with its place among the rows. Its codes are compared
      // below instead.
      if (c.kind == StorageKind::kRq) continue;
      EXPECT_EQ(hit_dists.value(i), distance_of[hit_ids.value(i)]) << hit_ids.value(i);
    }
    EXPECT_EQ(found, want);
    if (c.kind != StorageKind::kRq) return;
    ASSERT_OK_AND_ASSIGN(auto part, remapped->load_partition(0, false, nullptr));
    ASSERT_OK_AND_ASSIGN(auto stored_part, as_stored->load_partition(0, false, nullptr));
    const auto* rq = dynamic_cast<const index::RabitQuantizationStorage*>(part->storage.get());
    const auto* stored_rq =
        dynamic_cast<const index::RabitQuantizationStorage*>(stored_part->storage.get());
    ASSERT_TRUE(rq && stored_rq);
    std::map<uint64_t, uint32_t> stored_position;  // new id -> position in the stored storage
    for (uint32_t p = 0; p < stored_rq->vector_count(); ++p) {
      if (auto it = new_of.find(stored_rq->row_id_at(p)); it != new_of.end()) {
        stored_position[it->second] = p;
      }
    }
    ASSERT_EQ(rq->vector_count(), want.size());
    for (uint32_t p = 0; p < rq->vector_count(); ++p) {
      const uint32_t from = stored_position.at(rq->row_id_at(p));
      EXPECT_EQ(rq->unpack_code(p), stored_rq->unpack_code(from)) << rq->row_id_at(p);
      EXPECT_EQ(rq->add_factor(p), stored_rq->add_factor(from));
      EXPECT_EQ(rq->scale_factor(p), stored_rq->scale_factor(from));
    }
  };
  for (const Case& c : cases) check(c);
}

// 16 threads search while the partitions are prewarmed, through a cache too small to hold them
// (constant eviction): the answers are those of an index with a large cache. The PQ index also
// shares per-query tables between its partitions; 64 queries at once overflow what it keeps.
TEST(VectorIndexCache, ConcurrentSearchesUnderEvictionGiveTheSameAnswers) {
  struct Case {
    std::string type;
    index::SubIndexType sub_index;
    index::StorageKind storage;
    uint64_t small_capacity;
  };
  for (const Case& c :
       {Case{"IVF_HNSW_SQ", index::SubIndexType::kHnsw, index::StorageKind::kSq, 1ull << 20},
        Case{"IVF_PQ", index::SubIndexType::kFlat, index::StorageKind::kPq, 64ull << 10}}) {
    SCOPED_TRACE(c.type);
    auto os = io::ObjectStore::memory();
    auto store = *index::TorvoIndexStore::make(os, "idx", TorvoCache::disabled());
    auto values = clustered(6000, 16, 31);
    testing::VectorIndexSpec spec;
    spec.type = c.type;
    spec.num_partitions = 16;
    spec.pq_sub_vectors = 8;
    spec.hnsw.m = 10;
    spec.hnsw.ef_construction = 60;
    ASSERT_TRUE(testing::write_vector_index_files(*store, rowid_rows(values), "vec", spec));
    auto large_cache = TorvoCache::with_capacity(1ull << 30);
    auto small_cache = TorvoCache::with_capacity(c.small_capacity);
    auto open = [&](const TorvoCache& cache) {
      return *IvfIndex::open(store, "u", c.sub_index, c.storage, nullptr, cache);
    };
    auto large = open(large_cache);
    auto small = open(small_cache);
    const size_t queries = 64;
    std::vector<arrow::ArrayRef> keys;
    std::vector<Hits> expected;
    index::NoPrefilter none;
    for (size_t i = 0; i < queries; ++i) {
      std::vector<float> q(values.begin() + static_cast<long>(i * 91 * kDim),
                           values.begin() + static_cast<long>((i * 91 + 1) * kDim));
      keys.push_back(arrow::Float32Array::from_values(q));
      expected.push_back(*search(*large, keys.back(), 10, 4, none));
    }
    std::atomic<size_t> mismatches{0}, failures{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      for (int round = 0; round < 3; ++round) {
        if (!small->prewarm()) failures++;
      }
    });
    for (size_t t = 0; t < 16; ++t) {
      threads.emplace_back([&, t] {
        index::NoPrefilter local;
        for (size_t i = t; i < queries * 2; i += 16) {
          auto got = search(*small, keys[i % queries], 10, 4, local);
          if (!got) {
            failures++;
          } else if (*got != expected[i % queries]) {
            mismatches++;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_EQ(mismatches.load(), 0u);
    EXPECT_LE(small_cache.total_weight(), c.small_capacity);
    EXPECT_GT(small_cache.misses(), 16u);  // partitions were evicted and read again
  }
}

}  // namespace
}  // namespace torvo::dsindex
