// HNSW: a layered proximity graph over the vectors of one storage, built in parallel, searched
// with a greedy descent and a level-0 beam search, and stored as one record batch.
//
//   TRY_ASSIGN(HNSW graph, HNSW::build(*storage, HnswBuildParams{}));
//   TRY_ASSIGN(auto hits, graph.search(*query, 10, {.ef = 64}, *storage, nullptr));
//   TRY_ASSIGN(auto stored, graph.to_batch());   TRY_ASSIGN(HNSW again, HNSW::load(stored));
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "torvo/core/error.h"
#include "torvo/index/prefilter.h"
#include "torvo/index/vector/storage.h"

namespace torvo::index {

struct HnswBuildParams {
  uint16_t max_level = 7;
  uint64_t m = 20;
  uint64_t ef_construction = 150;
  std::optional<uint64_t> prefetch_distance = 2;

  bool operator==(const HnswBuildParams&) const = default;
};

struct ScoredNode {
  uint32_t id;
  float dist;
};

struct HnswQueryParams {
  uint64_t ef = 64;
  std::optional<float> lower_bound;
  std::optional<float> upper_bound;
};

// A bit set over node ids that remembers which bits it set, so clearing costs only those.
class VisitedGenerator {
 public:
  explicit VisitedGenerator(size_t n = 0) { grow(n); }
  // Covers at least n ids (capacity rounded up to a power of two).
  void generate(size_t n) {
    if (capacity_ < n) grow(std::bit_ceil(std::max<size_t>(n, 1)));
  }
  bool contains(uint32_t id) const {
    return (id >> 6) < bits_.size() && ((bits_[id >> 6] >> (id & 63)) & 1);
  }
  // True when the id was not there yet; an id past the capacity is ignored.
  bool insert(uint32_t id) {
    if ((id >> 6) >= bits_.size()) return false;
    uint64_t& w = bits_[id >> 6];
    const uint64_t bit = uint64_t{1} << (id & 63);
    if (w & bit) return false;
    w |= bit;
    recent_.push_back(id);
    return true;
  }
  void reset() {
    for (uint32_t id : recent_) bits_[id >> 6] &= ~(uint64_t{1} << (id & 63));
    recent_.clear();
  }
  const std::vector<uint32_t>& recently_visited() const { return recent_; }
  size_t capacity() const { return capacity_; }

 private:
  void grow(size_t n) {
    capacity_ = n;
    bits_.resize((n + 63) / 64, 0);
  }
  std::vector<uint64_t> bits_;
  std::vector<uint32_t> recent_;
  size_t capacity_ = 0;
};

class HNSW {
 public:
  struct Node {
    // Per level: neighbours with their distances, and the ids alone (level 0 is also the
    // bottom list searches walk).
    std::vector<std::vector<ScoredNode>> ranked;
    std::vector<std::shared_ptr<const std::vector<uint32_t>>> ids;
    void refresh_ids(size_t level);
  };

  HNSW();
  HNSW(HNSW&&) noexcept;
  HNSW& operator=(HNSW&&) noexcept;
  ~HNSW();

  static Result<HNSW> build(const VectorStorage& storage, const HnswBuildParams& params);

  uint64_t node_count() const { return nodes_.size(); }
  const HnswBuildParams& params() const { return params_; }
  const std::vector<uint64_t>& level_counts() const { return level_counts_; }
  uint32_t entry_point() const { return entry_point_; }
  const Node& node(uint32_t id) const { return nodes_[id]; }

  // The k nearest rows: columns "_distance" and "_rowid", ascending, one row per row id; a NaN
  // distance is never returned. The prefilter (null: every row) must be ready.
  Result<arrow::RecordBatch> search(const arrow::Array& query, size_t k,
                                    const HnswQueryParams& params, const VectorStorage& storage,
                                    const IndexPrefilter* prefilter) const;
  // The nearest nodes for an evaluator, ascending (no prefilter, no range).
  std::vector<ScoredNode> search_nodes(const DistanceEvaluator& eval, size_t k, size_t ef) const;

  static const arrow::SchemaRef& schema();
  Result<arrow::RecordBatch> to_batch() const;
  static Result<HNSW> load(const arrow::RecordBatch& batch);

 private:
  class VisitedPool;
  HnswBuildParams params_;
  std::vector<uint64_t> level_counts_;
  std::vector<Node> nodes_;
  std::unique_ptr<VisitedPool> pool_;
  uint32_t entry_point_ = 0;
};

// The level count of a node from one 32-bit random draw: its top 24 bits give u in [0, 1), the top
// level is -ln(u) / ln(m) truncated and capped at max_level - 1. REQUIRES: max_level >= 1.
size_t hnsw_level_count(uint32_t draw, uint64_t m, uint16_t max_level);

// The JSON of the stored graph (key "torvo:hnsw").
std::string hnsw_metadata_json(uint32_t entry_point, const HnswBuildParams& params,
                               const std::vector<uint64_t>& level_offsets);

}  // namespace torvo::index
