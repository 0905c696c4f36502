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
#include <string_view>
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

// Refuses settings no graph can be built with (invalid input): a zero m, ef_construction or
// max_level, or an m whose level-0 limit of 2 x m neighbours is past 64 bits.
Result<void> check_hnsw_build_params(const HnswBuildParams& params);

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
  // Exactly n ids, not rounded up: the pool makes one for the storage's vector count, which it
  // then covers with no spare words; only generate() rounds a growth up to a power of two.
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
  // "VisitedGenerator { visited: [words], recently_visited: [ids], capacity: n }".
  std::string debug_string() const;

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
  // A node's id list on one level, read in place (valid while the graph lives).
  class IdList {
   public:
    IdList() = default;
    explicit IdList(std::span<const uint32_t> ids) : ids_(ids) {}
    size_t size() const { return ids_.size(); }
    size_t capacity() const { return ids_.size(); }
    bool empty() const { return ids_.empty(); }
    uint32_t operator[](size_t k) const { return ids_[k]; }
    auto begin() const { return ids_.begin(); }
    auto end() const { return ids_.end(); }

   private:
    std::span<const uint32_t> ids_;
  };
  // Dereferences like a pointer to an id list, giving the list by value (a view, no copy).
  class IdListRef {
   public:
    explicit IdListRef(IdList list) : list_(list) {}
    explicit operator bool() const { return true; }
    IdList operator*() const { return list_; }
    const IdList* operator->() const { return &list_; }

   private:
    IdList list_;
  };
  // A node's neighbours with their distances on one level, read in place.
  class RankedList {
   public:
    class iterator {
     public:
      iterator(const RankedList* list, size_t k) : list_(list), k_(k) {}
      ScoredNode operator*() const { return (*list_)[k_]; }
      iterator& operator++() {
        ++k_;
        return *this;
      }
      bool operator==(const iterator& o) const { return k_ == o.k_; }

     private:
      const RankedList* list_;
      size_t k_;
    };
    RankedList() = default;
    RankedList(std::span<const uint32_t> ids, std::span<const float> dists)
        : ids_(ids), dists_(dists) {}
    size_t size() const { return ids_.size(); }
    size_t capacity() const { return ids_.size(); }
    bool empty() const { return ids_.empty(); }
    ScoredNode operator[](size_t k) const { return ScoredNode{ids_[k], dists_[k]}; }
    iterator begin() const { return iterator(this, 0); }
    iterator end() const { return iterator(this, size()); }

   private:
    std::span<const uint32_t> ids_;
    std::span<const float> dists_;
  };
  // One node's lists, level 0 up to its top level (a level it is not on is empty).
  struct Node {
    std::vector<RankedList> ranked;
    std::vector<IdListRef> ids;
  };

  HNSW();
  HNSW(HNSW&&) noexcept;
  HNSW& operator=(HNSW&&) noexcept;
  ~HNSW();

  static Result<HNSW> build(const VectorStorage& storage, const HnswBuildParams& params);

  uint64_t node_count() const { return node_count_; }
  const HnswBuildParams& params() const { return params_; }
  const std::vector<uint64_t>& level_counts() const { return level_counts_; }
  uint32_t entry_point() const { return entry_point_; }
  Node node(uint32_t id) const;
  // The neighbours of a node on a level (empty when the node is not on it).
  std::span<const uint32_t> neighbours(uint32_t id, size_t level) const;

  // The k nearest rows: columns "_distance" and "_rowid", ascending, one row per row id; a NaN
  // distance is never returned. The prefilter (null: every row) must be ready.
  Result<arrow::RecordBatch> search(const arrow::Array& query, size_t k,
                                    const HnswQueryParams& params, const VectorStorage& storage,
                                    const IndexPrefilter* prefilter) const;
  // The nearest nodes for an evaluator, ascending (no prefilter, no range).
  std::vector<ScoredNode> search_nodes(const DistanceEvaluator& eval, size_t k, size_t ef) const;

  // The stored form shares the graph's lists rather than copying them.
  static const arrow::SchemaRef& schema();
  Result<arrow::RecordBatch> to_batch() const;
  static Result<HNSW> load(const arrow::RecordBatch& batch);

  struct Lists;  // the flat lists (hnsw.cc)

 private:
  class VisitedPool;
  // The row of a node on a level, or none.
  std::optional<uint64_t> row_of(uint32_t id, size_t level) const;
  void adopt(std::shared_ptr<const Lists> lists);

  HnswBuildParams params_;
  std::vector<uint64_t> level_counts_;
  // Rows level by level (level l holds rows [level_offsets[l], level_offsets[l + 1])); row r is
  // the node row_node_[r] and lists list_ids_/list_dists_ [list_start_[r], list_start_[r + 1]).
  std::shared_ptr<const Lists> lists_;
  std::span<const uint32_t> row_node_;
  std::span<const uint64_t> list_start_;
  std::span<const uint32_t> list_ids_;
  std::span<const float> list_dists_;
  std::span<const uint64_t> level_offsets_;
  uint64_t node_count_ = 0;
  std::unique_ptr<VisitedPool> pool_;
  uint32_t entry_point_ = 0;
};

// The level count of a node from one 32-bit random draw: its top 24 bits give u in [0, 1), the top
// level is -ln(u) / ln(m) truncated and capped at max_level - 1. REQUIRES: max_level >= 1.
size_t hnsw_level_count(uint32_t draw, uint64_t m, uint16_t max_level);

// The JSON of the stored graph (key "torvo:hnsw").
// Whether `text` reads as a graph's description (as HNSW::load reads it); when not, an Arrow
// error with the reason ("missing field `params`", "duplicate field `m`", ...).
Result<void> check_hnsw_metadata(const std::string& text);
// The description with only the keys it lists (its own and its parameters'), the others dropped
// unread whatever they hold.
Result<std::string> hnsw_metadata_known_members(std::string_view text);
std::string hnsw_metadata_json(uint32_t entry_point, const HnswBuildParams& params,
                               const std::vector<uint64_t>& level_offsets);
// The description of a partition that holds no graph: the default parameters, entry point 0 and
// seven zero level offsets, whatever parameters the index was built with.
std::string default_hnsw_metadata_json();

}  // namespace torvo::index
