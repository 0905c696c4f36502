// Vector indexes named like another vector column of the same width, through random appends and
// merges of their deltas, deletes and compactions (the remap at once and deferred): after every
// step a search through the index with every partition probed answers as the exact search.
//
// The vectors lie on a coarse lattice, so that the scalar quantizer's error stays below the gaps
// between distances: without refinement (stored vectors) or with a small refine factor (scalar
// codes) the kinds find the exact nearest rows, and an index that holds the other column's
// vectors for some rows is caught. With a refine factor that covers every row each kind must
// answer exactly whatever it holds.
//
// TORVO_VECTOR_NAMES_SEEDS (default 3) and TORVO_VECTOR_NAMES_START (default 1) pick the seeds
// per kind (TORVO_VECTOR_NAMES_OTHER: every index named after the other column); about half the
// tables have stable row ids. bench/index_names/run.sh runs many.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/arrow/builder.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index/index_test_util.h"
#include "torvo/dataset/index/merge.h"
#include "torvo/dataset/optimize/compaction.h"
#include "torvo/dataset/scan/scan_request.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/index/vector/vector_values.h"

namespace torvo {
namespace {

using arrow::DataType;

constexpr int32_t kDim = 8;
constexpr float kStep = 8.0f;  // lattice spacing: values 0, 8, 16, 24

uint64_t env_or(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

std::vector<float> lattice_point(std::mt19937& rng) {
  std::vector<float> v(kDim);
  for (auto& x : v) x = kStep * static_cast<float>(rng() % 4);
  return v;
}

// The rows by id: the indexed column's vector and the other column's.
struct Rows {
  std::map<int64_t, std::pair<std::vector<float>, std::vector<float>>> by_id;
  int64_t next_id = 0;

  arrow::RecordBatch make(std::mt19937& rng, int64_t n, const std::string& indexed,
                          const std::string& other) {
    std::vector<int64_t> ids;
    std::vector<float> a, b;
    for (int64_t i = 0; i < n; ++i) {
      const int64_t id = next_id++;
      auto x = lattice_point(rng);
      auto y = lattice_point(rng);
      by_id[id] = {x, y};
      ids.push_back(id);
      a.insert(a.end(), x.begin(), x.end());
      b.insert(b.end(), y.begin(), y.end());
    }
    auto va = index::fixed_size_list_from_values<float>(a, kDim).value();
    auto vb = index::fixed_size_list_from_values<float>(b, kDim).value();
    auto schema = arrow::Schema::make({arrow::Field("id", DataType::int64(), false),
                                       arrow::Field(indexed, va->type(), true),
                                       arrow::Field(other, vb->type(), true)});
    return arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(ids), va, vb}).value();
  }
};

double l2(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (size_t j = 0; j < a.size(); ++j) s += (double(a[j]) - b[j]) * (double(a[j]) - b[j]);
  return s;
}

// How a kind is searched besides with a refine factor covering every row: stored vectors
// without refinement, scalar-quantized codes (whose error stays below the lattice's gaps) with a
// refine factor of 2. Product-quantized codes are trained and may merge two lattice values, so
// only the refinement over every row is exact for them.
enum class Narrow { kNoRefine, kRefineTwo, kNone };

struct KindCase {
  std::string name;
  std::vector<index::BuildStage> stages;  // after the IVF stage
  Narrow narrow;
};

std::vector<KindCase> kind_cases() {
  index::PQBuildParams pq;
  pq.num_sub_vectors = kDim;
  pq.num_bits = 4;
  pq.max_iters = 20;
  index::HnswBuildParams hnsw;
  hnsw.m = 8;
  hnsw.ef_construction = 100;
  return {{"IVF_FLAT", {}, Narrow::kNoRefine},
          {"IVF_SQ", {index::SQBuildParams{}}, Narrow::kRefineTwo},
          {"IVF_PQ", {pq}, Narrow::kNone},
          {"IVF_HNSW_FLAT", {hnsw}, Narrow::kNoRefine},
          {"IVF_HNSW_SQ", {hnsw, index::SQBuildParams{}}, Narrow::kRefineTwo},
          {"IVF_HNSW_PQ", {hnsw, pq}, Narrow::kNone}};
}

// The k nearest rows through the index on `column`, every partition probed: (distance, id).
std::vector<std::pair<double, int64_t>> search(const std::shared_ptr<Dataset>& ds,
                                               const std::string& column,
                                               const std::vector<float>& key, size_t k,
                                               std::optional<uint32_t> refine) {
  scan::ScanRequest req;
  req.columns = {"id"};
  auto set = scan::set_vector_query(req, *ds, column, arrow::Float32Array::from_values(key), k);
  EXPECT_TRUE(set.has_value()) << set.error().to_string();
  req.nearest->minimum_nprobes = 1000;
  req.nearest->maximum_nprobes = 1000;
  req.nearest->ef = 1000;
  req.nearest->refine_factor = refine;
  auto batch = scan::scan_all(ds, req);
  EXPECT_TRUE(batch.has_value()) << batch.error().to_string();
  std::vector<std::pair<double, int64_t>> out;
  if (!batch) return out;
  const auto& d = batch->column_by_name("_distance")->as<arrow::Float32Array>();
  const auto& id = batch->column_by_name("id")->as<arrow::Int64Array>();
  for (int64_t i = 0; i < batch->num_rows(); ++i) out.emplace_back(d.value(i), id.value(i));
  return out;
}

// Every row found is a live row at the distance the search reports, and the distances are the
// k smallest of the live rows (rows at equal distances may stand for each other).
void expect_exact(const std::vector<std::pair<double, int64_t>>& got, const Rows& rows,
                  const std::vector<float>& key, size_t k) {
  std::vector<double> want;
  for (const auto& [id, v] : rows.by_id) want.push_back(l2(v.first, key));
  std::sort(want.begin(), want.end());
  want.resize(std::min(k, want.size()));
  std::vector<double> found;
  for (const auto& [distance, id] : got) {
    auto it = rows.by_id.find(id);
    ASSERT_NE(it, rows.by_id.end()) << "row " << id << " is not live";
    EXPECT_NEAR(distance, l2(it->second.first, key), 1e-3) << "row " << id;
    found.push_back(l2(it->second.first, key));
  }
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, want);
}

TEST(VectorNamedIndexTest, AnIndexNamedLikeAnotherVectorColumnAnswersAsTheExactSearch) {
  const uint64_t seeds = env_or("TORVO_VECTOR_NAMES_SEEDS", 3);
  const uint64_t start = env_or("TORVO_VECTOR_NAMES_START", 1);
  constexpr size_t kK = 5;
  for (const auto& kind : kind_cases()) {
    for (uint64_t seed = start; seed < start + seeds; ++seed) {
      SCOPED_TRACE(kind.name + ", seed " + std::to_string(seed));
      std::mt19937 rng(static_cast<uint32_t>(seed));
      // The index on "vec" is named "w", or the one on "w" is named "vec".
      const bool swapped = rng() % 2 == 1;
      const std::string indexed = swapped ? "w" : "vec";
      const std::string other = swapped ? "vec" : "w";
      Rows rows;
      auto first = rows.make(rng, 200 + rng() % 200, indexed, other);
      const uint64_t rows_per_file = 50 + rng() % 100;
      const bool stable = rng() % 2 == 1;
      auto ds = testing::create_table("memory:///named-" + kind.name + std::to_string(seed),
                                      {first}, rows_per_file, Session::make_default(), stable);
      ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
      auto dataset = *ds;
      SCOPED_TRACE(dataset->manifest().uses_stable_row_ids() ? "stable row ids" : "row addresses");
      index::IvfBuildParams ivf;
      ivf.num_partitions = 2 + rng() % 3;
      ivf.max_iters = 20;
      auto p = std::make_shared<VectorIndexParameters>();
      p->stages = {ivf};
      p->stages.insert(p->stages.end(), kind.stages.begin(), kind.stages.end());
      // Mostly named after the other column; else under the engine's default name.
      CreateIndexBuilder builder(dataset, {indexed}, IndexType::kVector, p);
      if (rng() % 3 != 0 || std::getenv("TORVO_VECTOR_NAMES_OTHER")) builder.name = other;
      SCOPED_TRACE("named " + builder.name.value_or("by default"));
      ASSERT_TRUE(builder.execute().has_value());
      dataset = builder.dataset;

      auto check = [&](const std::string& step) {
        SCOPED_TRACE(step);
        for (int q = 0; q < 3; ++q) {
          const auto key = lattice_point(rng);
          const uint32_t every_row = static_cast<uint32_t>(rows.by_id.size() / kK + 1);
          std::vector<std::optional<uint32_t>> refines = {every_row};
          if (kind.narrow == Narrow::kNoRefine) refines.push_back(std::nullopt);
          if (kind.narrow == Narrow::kRefineTwo) refines.push_back(2);
          for (auto refine : refines) {
            SCOPED_TRACE(refine ? "refine factor " + std::to_string(*refine) : "no refine");
            expect_exact(search(dataset, indexed, key, kK, refine), rows, key, kK);
          }
        }
      };
      check("built");
      std::string steps;
      for (int s = 0; s < 6; ++s) {
        const auto r = rng() % 4;
        if (r == 0) {
          auto appended = testing::append_table(dataset, {rows.make(rng, 20 + rng() % 80, indexed,
                                                                    other)},
                                                60);
          ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
          dataset = *appended;
          steps += " append";
          check(steps);
          ASSERT_TRUE(dsindex::optimize_indices(dataset, {}).has_value());
          steps += " optimize";
        } else if (r == 1) {
          const int64_t modulus = 3 + static_cast<int64_t>(rng() % 5);
          const std::string filter = "id % " + std::to_string(modulus) + " = 0";
          auto deleted = delete_rows(dataset, filter);
          ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
          dataset = deleted->new_dataset;
          std::erase_if(rows.by_id, [&](const auto& e) { return e.first % modulus == 0; });
          steps += " delete(" + filter + ")";
        } else {
          optimize::CompactionSettings settings;
          settings.target_rows = 1 << 20;
          settings.deletion_ratio_threshold = 0.0;
          settings.defer_index_remap = r == 3 && !dataset->manifest().uses_stable_row_ids();
          auto compacted = optimize::compact_dataset(dataset, settings);
          ASSERT_TRUE(compacted.has_value()) << compacted.error().to_string();
          steps += settings.defer_index_remap ? " compact(deferred)" : " compact";
          check(steps);
          ASSERT_TRUE(dsindex::optimize_indices(dataset, {}).has_value());
          steps += " optimize";
        }
        check(steps);
      }
    }
  }
}

// Under stable row ids a compaction keeps every index as it is: the rows it leaves out (the
// deleted ones) keep their ids in the index, and no deletion file marks them any more. A search
// must still find k live rows, for every kind, without a refine factor to fall back on.
TEST(VectorNamedIndexTest, AfterACompactionUnderStableRowIdsTheSearchFindsKLiveRows) {
  constexpr size_t kK = 5;
  for (const auto& kind : kind_cases()) {
    SCOPED_TRACE(kind.name);
    std::mt19937 rng(7);
    Rows rows;
    auto first = rows.make(rng, 60, "vec", "w");
    auto ds = testing::create_table("memory:///stable-compacted-" + kind.name, {first}, 20,
                                    Session::make_default(), true);
    ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
    auto dataset = *ds;
    index::IvfBuildParams ivf;
    ivf.num_partitions = 2;
    ivf.max_iters = 20;
    auto p = std::make_shared<VectorIndexParameters>();
    p->stages = {ivf};
    p->stages.insert(p->stages.end(), kind.stages.begin(), kind.stages.end());
    CreateIndexBuilder builder(dataset, {"vec"}, IndexType::kVector, p);
    ASSERT_TRUE(builder.execute().has_value());
    dataset = builder.dataset;
    // Two rows of every three go; the compaction then writes the rest into one fragment.
    auto deleted = delete_rows(dataset, "id % 3 <> 0");
    ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
    dataset = deleted->new_dataset;
    std::erase_if(rows.by_id, [](const auto& e) { return e.first % 3 != 0; });
    optimize::CompactionSettings settings;
    settings.target_rows = 1 << 20;
    settings.deletion_ratio_threshold = 0.0;
    ASSERT_TRUE(optimize::compact_dataset(dataset, settings).has_value());
    ASSERT_EQ(dataset->manifest().fragments->size(), 1u);
    for (int q = 0; q < 4; ++q) {
      const auto key = lattice_point(rng);
      const auto got = search(dataset, "vec", key, kK, std::nullopt);
      EXPECT_EQ(got.size(), kK);
      for (const auto& [distance, id] : got) {
        EXPECT_TRUE(rows.by_id.contains(id)) << "row " << id << " is not live";
      }
      if (kind.narrow == Narrow::kNoRefine) expect_exact(got, rows, key, kK);
    }
  }
}

}  // namespace
}  // namespace torvo
