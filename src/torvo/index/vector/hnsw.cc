#include "torvo/index/vector/hnsw.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cfloat>
#include <cmath>
#include <queue>
#include <random>
#include <shared_mutex>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "platform/arrow/buffer.h"
#include "platform/arrow/compute/concat.h"
#include "platform/runtime/parallel.h"
#include "torvo/core/cpu_pool.h"
#include "torvo/index/vector/fields.h"

namespace torvo::index {
namespace {

constexpr std::string_view kMetadataKey = "torvo:hnsw";

struct Farther {  // max-heap by distance
  bool operator()(const ScoredNode& a, const ScoredNode& b) const {
    return distance_less(a.dist, b.dist);
  }
};
struct Nearer {  // min-heap by distance
  bool operator()(const ScoredNode& a, const ScoredNode& b) const {
    return distance_less(b.dist, a.dist);
  }
};

// Result list with limit K: a candidate equal to the current furthest is dropped.
class TopK {
 public:
  explicit TopK(size_t k) : k_(k) {}
  void offer(ScoredNode n) {
    if (k_ == 0) return;
    if (heap_.size() < k_) {
      heap_.push(n);
    } else if (distance_less(n.dist, heap_.top().dist)) {
      heap_.pop();
      heap_.push(n);
    }
  }
  size_t size() const { return heap_.size(); }
  bool empty() const { return heap_.empty(); }
  float furthest() const { return heap_.empty() ? INFINITY : heap_.top().dist; }
  std::vector<ScoredNode> sorted() && {
    std::vector<ScoredNode> out;
    out.reserve(heap_.size());
    while (!heap_.empty()) {
      out.push_back(heap_.top());
      heap_.pop();
    }
    std::reverse(out.begin(), out.end());
    return out;
  }

 private:
  size_t k_;
  std::priority_queue<ScoredNode, std::vector<ScoredNode>, Farther> heap_;
};

struct Filter {
  const VisitedGenerator* allowed = nullptr;
  float lower = -FLT_MAX;
  float upper = FLT_MAX;
  bool passes(uint32_t id, float d) const {
    if (allowed && (id >= allowed->capacity() || !allowed->contains(id))) return false;
    return !distance_less(d, lower) && distance_less(d, upper);
  }
};

void prefetch(const DistanceEvaluator& eval, const std::vector<uint32_t>& list, size_t i,
              std::optional<uint64_t> ahead) {
  if (ahead && *ahead > 0 && i + *ahead < list.size()) eval.prefetch_vector(list[i + *ahead]);
}

// `neighbours(id)` returns something that dereferences to the id list of the level.
template <class Neighbours>
ScoredNode greedy_search(Neighbours&& neighbours, ScoredNode entry, const DistanceEvaluator& eval,
                         std::optional<uint64_t> ahead) {
  ScoredNode best = entry;
  for (;;) {
    bool changed = false;
    auto holder = neighbours(best.id);
    const std::vector<uint32_t>& list = *holder;
    const uint32_t from = best.id;
    for (size_t i = 0; i < list.size(); ++i) {
      prefetch(eval, list, i, ahead);
      const float d = eval.distance_to(list[i]);
      // A NaN is never entered, but a NaN entry (a zero vector under cosine) is left.
      if (d < best.dist || (std::isnan(best.dist) && !std::isnan(d))) {
        best = ScoredNode{list[i], d};
        changed = true;
      }
    }
    if (!changed || best.id == from) return best;
  }
}

template <class Neighbours>
std::vector<ScoredNode> beam_search(Neighbours&& neighbours, ScoredNode entry, size_t k,
                                    const DistanceEvaluator& eval, const Filter* filter,
                                    std::optional<uint64_t> ahead, VisitedGenerator& visited) {
  visited.insert(entry.id);
  std::priority_queue<ScoredNode, std::vector<ScoredNode>, Nearer> candidates;
  candidates.push(entry);
  TopK results(k);
  if (!filter || filter->passes(entry.id, entry.dist)) results.offer(entry);
  while (!candidates.empty()) {
    const ScoredNode c = candidates.top();
    candidates.pop();
    const float furthest = results.furthest();
    if (distance_less(furthest, c.dist) && results.size() == k) break;
    auto holder = neighbours(c.id);
    const std::vector<uint32_t>& list = *holder;
    for (size_t i = 0; i < list.size(); ++i) {
      prefetch(eval, list, i, ahead);
      const uint32_t v = list[i];
      if (!visited.insert(v)) continue;
      const float d = eval.distance_to(v);
      if (distance_less(furthest, d) && results.size() >= k) continue;
      if (!filter || filter->passes(v, d)) results.offer(ScoredNode{v, d});
      candidates.push(ScoredNode{v, d});
    }
  }
  return std::move(results).sorted();
}

size_t limit_of(size_t level, uint64_t m) { return level == 0 ? 2 * m : m; }

const std::vector<uint32_t> kNoNeighbours;

}  // namespace

// Reusable visited sets; a search takes one (or makes one) and gives it back cleared.
class HNSW::VisitedPool {
 public:
  explicit VisitedPool(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}
  std::unique_ptr<VisitedGenerator> take(size_t n) {
    std::unique_ptr<VisitedGenerator> g;
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        g = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!g) g = std::make_unique<VisitedGenerator>(n);
    g->generate(n);
    return g;
  }
  void give(std::unique_ptr<VisitedGenerator> g) {
    g->reset();
    std::lock_guard lock(mu_);
    if (free_.size() < capacity_) free_.push_back(std::move(g));
  }

 private:
  size_t capacity_;
  std::mutex mu_;  // guards free_; held only to pop or push
  std::vector<std::unique_ptr<VisitedGenerator>> free_;
};

void HNSW::Node::refresh_ids(size_t level) {
  auto list = std::make_shared<std::vector<uint32_t>>();
  list->reserve(ranked[level].size());
  for (const auto& s : ranked[level]) list->push_back(s.id);
  ids[level] = std::move(list);
}

size_t hnsw_level_count(uint32_t draw, uint64_t m, uint16_t max_level) {
  const float u = static_cast<float>(draw >> 8) * (1.0f / 16777216.0f);
  float x = -std::log(u) / std::log(static_cast<float>(m));
  if (!(x >= 0.0f)) x = 0.0f;  // NaN (m = 1 gives 0/0 only for u = 1, never drawn)
  x = std::min(x, 65535.0f);
  return std::min<size_t>(static_cast<size_t>(x), max_level - 1u) + 1;
}

HNSW::HNSW() : pool_(std::make_unique<VisitedPool>(1)) {}
HNSW::HNSW(HNSW&&) noexcept = default;
HNSW& HNSW::operator=(HNSW&&) noexcept = default;
HNSW::~HNSW() = default;

namespace {

size_t pool_size() {
  auto t = torvo::cpu_thread_count();
  return t ? std::max<size_t>(*t, 1) : 1;
}

struct BuildNode {
  mutable std::shared_mutex mu;  // guards node; one node's lock at a time (see insert)
  HNSW::Node node;
};

class Builder {
 public:
  Builder(const VectorStorage& storage, const HnswBuildParams& params, size_t n)
      : storage_(storage), params_(params), nodes_(new BuildNode[n]), n_(n),
        level_counts_(params.max_level) {}

  void make_levels() {
    std::random_device rd;
    std::mt19937 rng(rd());
    for (size_t i = 0; i < n_; ++i) {
      const size_t levels =
          i == 0 ? params_.max_level : hnsw_level_count(rng(), params_.m, params_.max_level);
      nodes_[i].node.ranked.resize(levels);
      nodes_[i].node.ids.resize(levels);
      for (size_t l = 0; l < levels; ++l) nodes_[i].node.refresh_ids(l);
    }
    if (n_ > 0) {
      for (auto& c : level_counts_) c.fetch_add(1);
    }
  }

  std::shared_ptr<const std::vector<uint32_t>> neighbours(uint32_t id, size_t level) const {
    std::shared_lock lock(nodes_[id].mu);
    const auto& ids = nodes_[id].node.ids;
    if (level >= ids.size()) return {};
    return ids[level];
  }

  void select_neighbours(HNSW::Node& node, size_t level) {
    auto& list = node.ranked[level];
    const size_t limit = limit_of(level, params_.m);
    if (list.size() > limit) {
      std::vector<ScoredNode> sorted = list;
      std::sort(sorted.begin(), sorted.end(),
                [](const ScoredNode& a, const ScoredNode& b) { return distance_less(a.dist, b.dist); });
      std::vector<ScoredNode> selected;
      for (const ScoredNode& u : sorted) {
        if (selected.size() >= limit) break;
        if (selected.empty()) {
          selected.push_back(u);
          continue;
        }
        auto eval = storage_.dist_calculator_from_id(u.id);
        if (!eval) {
          record(eval.error());
          continue;
        }
        bool keep = true;
        for (const ScoredNode& s : selected) {
          if (!distance_less(u.dist, (*eval)->distance_to(s.id))) {
            keep = false;
            break;
          }
        }
        if (keep) selected.push_back(u);
      }
      list = std::move(selected);
    }
    node.refresh_ids(level);
  }

  void insert(uint32_t q, VisitedGenerator& visited) {
    size_t levels;
    {
      std::shared_lock lock(nodes_[q].mu);
      levels = nodes_[q].node.ranked.size();
    }
    auto evaluator = storage_.dist_calculator_from_id(q);
    if (!evaluator) {
      record(evaluator.error());
      return;
    }
    const DistanceEvaluator& eval = **evaluator;
    ScoredNode entry{0, eval.distance_to(0)};
    for (size_t l = params_.max_level; l-- > levels;) {
      entry = greedy_search([&](uint32_t id) { return holder(id, l); }, entry, eval,
                            params_.prefetch_distance);
    }
    std::vector<std::vector<ScoredNode>> pruned(levels);
    {
      std::unique_lock lock(nodes_[q].mu);
      HNSW::Node& node = nodes_[q].node;
      for (size_t l = levels; l-- > 0;) {
        level_counts_[l].fetch_add(1);
        auto found = beam_search([&](uint32_t id) { return id == q ? self(node, l) : holder(id, l); },
                                 entry, params_.ef_construction, eval, nullptr,
                                 params_.prefetch_distance, visited);
        visited.reset();
        node.ranked[l].insert(node.ranked[l].end(), found.begin(), found.end());
        select_neighbours(node, l);
        pruned[l] = node.ranked[l];
        if (!found.empty()) entry = found.front();
      }
    }
    for (size_t l = 0; l < levels; ++l) {
      for (const ScoredNode& v : pruned[l]) {
        const size_t limit = limit_of(l, params_.m);
        float furthest;
        {
          std::shared_lock lock(nodes_[v.id].mu);
          const auto& r = nodes_[v.id].node.ranked;
          if (l >= r.size()) continue;
          furthest = r[l].size() < limit ? INFINITY : r[l].back().dist;
        }
        if (!distance_less(v.dist, furthest)) continue;
        std::unique_lock lock(nodes_[v.id].mu);
        nodes_[v.id].node.ranked[l].push_back(ScoredNode{q, v.dist});
        select_neighbours(nodes_[v.id].node, l);
      }
    }
  }

  Result<void> run() {
    make_levels();
    if (n_ > 1) {
      TRY_ASSIGN(auto* pool, torvo::cpu_runtime());
      // Nodes go in in id order whichever thread takes them: a thread starting on a range of its
      // own would insert its first node into a nearly empty graph, link it only to the entry, and
      // once the entry prunes that link nothing would lead to the node again.
      std::atomic<size_t> next{1};
      const size_t workers = std::min<size_t>(n_ - 1, pool->max_threads() + 1);
      auto joined = runtime::parallel_for(
          *pool, workers,
          [&](size_t, size_t) {
            VisitedGenerator visited(n_);
            for (size_t i = next.fetch_add(1); i < n_; i = next.fetch_add(1)) {
              insert(static_cast<uint32_t>(i), visited);
            }
          },
          1);
      if (!joined) return fail(TorvoError::internal(joined.error().to_string()));
    }
    std::lock_guard lock(error_mu_);
    if (error_) return fail(*error_);
    return {};
  }

  // Pruning keeps a node's list diverse, and can so drop the last link that leads to a node;
  // such a node would never be found. Each is linked from the nearest of its own neighbours whose
  // list has room; when every such list is full, the link takes the place of that list's
  // furthest entry among those other nodes also link to, so nobody is cut off in turn and no list
  // outgrows its limit. Only when that fails too does a list hold one more. Runs after the
  // parallel inserts, on one thread.
  void link_orphans() {
    const size_t limit = limit_of(0, params_.m);
    std::vector<uint32_t> in(n_, 0);
    for (size_t i = 0; i < n_; ++i) {
      const auto& ranked = nodes_[i].node.ranked;
      if (ranked.empty()) continue;
      for (const ScoredNode& v : ranked[0]) {
        if (v.id != i) ++in[v.id];
      }
    }
    for (size_t i = 1; i < n_; ++i) {  // node 0 is the entry
      if (in[i] > 0 || nodes_[i].node.ranked.empty()) continue;
      std::vector<ScoredNode> out;
      for (const ScoredNode& v : nodes_[i].node.ranked[0]) {
        if (v.id != i) out.push_back(v);
      }
      if (out.empty()) continue;
      std::stable_sort(out.begin(), out.end(), [](const ScoredNode& a, const ScoredNode& b) {
        return distance_less(a.dist, b.dist);
      });
      const auto orphan = static_cast<uint32_t>(i);
      bool done = false;
      for (const ScoredNode& v : out) {
        auto& list = nodes_[v.id].node.ranked[0];
        if (list.size() >= limit) continue;
        list.push_back(ScoredNode{orphan, v.dist});
        nodes_[v.id].node.refresh_ids(0);
        done = true;
        break;
      }
      for (size_t j = 0; !done && j < out.size(); ++j) {
        auto& list = nodes_[out[j].id].node.ranked[0];
        ScoredNode* spare = nullptr;
        for (ScoredNode& w : list) {
          if (in[w.id] >= 2 && (spare == nullptr || distance_less(spare->dist, w.dist))) spare = &w;
        }
        if (spare == nullptr) continue;
        --in[spare->id];
        *spare = ScoredNode{orphan, out[j].dist};
        nodes_[out[j].id].node.refresh_ids(0);
        done = true;
      }
      if (!done) {
        nodes_[out[0].id].node.ranked[0].push_back(ScoredNode{orphan, out[0].dist});
        nodes_[out[0].id].node.refresh_ids(0);
      }
      ++in[i];
    }
  }

  std::vector<HNSW::Node> freeze() {
    std::vector<HNSW::Node> out(n_);
    for (size_t i = 0; i < n_; ++i) out[i] = std::move(nodes_[i].node);
    return out;
  }
  std::vector<uint64_t> counts() const {
    std::vector<uint64_t> out;
    for (const auto& c : level_counts_) out.push_back(c.load());
    return out;
  }

 private:
  // Keeps the list alive while the caller walks it without the node's lock.
  std::shared_ptr<const std::vector<uint32_t>> holder(uint32_t id, size_t level) const {
    auto list = neighbours(id, level);
    return list ? list : std::shared_ptr<const std::vector<uint32_t>>(&kNoNeighbours, [](auto*) {});
  }
  // The node being inserted is already write-locked by this thread.
  static std::shared_ptr<const std::vector<uint32_t>> self(const HNSW::Node& node, size_t level) {
    return node.ids[level];
  }
  void record(const TorvoError& e) {
    std::lock_guard lock(error_mu_);
    if (!error_) error_ = e;
  }

  const VectorStorage& storage_;
  HnswBuildParams params_;
  std::unique_ptr<BuildNode[]> nodes_;
  size_t n_;
  std::vector<std::atomic<uint64_t>> level_counts_;
  std::mutex error_mu_;  // guards error_
  std::optional<TorvoError> error_;
};

}  // namespace

Result<HNSW> HNSW::build(const VectorStorage& storage, const HnswBuildParams& params) {
  if (params.m == 0 || params.ef_construction == 0 || params.max_level == 0) {
    return fail(TorvoError::invalid_input("HNSW needs m, ef_construction and max_level of at least 1"));
  }
  const uint64_t n = storage.vector_count();
  if (n > UINT32_MAX) return fail(TorvoError::invalid_input("HNSW holds at most 2^32 vectors"));
  Builder builder(storage, params, n);
  TRY(builder.run());
  HNSW graph;
  graph.params_ = params;
  graph.level_counts_ = builder.counts();
  if (n > 0 && graph.level_counts_[0] != n) {
    return fail(TorvoError::internal("HNSW level 0 does not hold every node"));
  }
  builder.link_orphans();
  graph.nodes_ = builder.freeze();
  graph.pool_ = std::make_unique<VisitedPool>(pool_size());
  graph.entry_point_ = 0;
  return graph;
}

std::vector<ScoredNode> HNSW::search_nodes(const DistanceEvaluator& eval, size_t k,
                                           size_t ef) const {
  if (nodes_.empty() || k == 0) return {};
  auto level_list = [this](size_t l) {
    return [this, l](uint32_t id) -> const std::vector<uint32_t>* {
      const auto& ids = nodes_[id].ids;
      return l < ids.size() ? ids[l].get() : &kNoNeighbours;
    };
  };
  ScoredNode entry{0, eval.distance_to(0)};
  for (size_t l = params_.max_level; l-- > 0;) {
    entry = greedy_search(level_list(l), entry, eval, params_.prefetch_distance);
  }
  auto visited = pool_->take(nodes_.size());
  auto found = beam_search(level_list(0), entry, std::max(ef, k), eval, nullptr, 2, *visited);
  pool_->give(std::move(visited));
  if (found.size() > k) found.resize(k);
  return found;
}

Result<arrow::RecordBatch> HNSW::search(const arrow::Array& query, size_t k,
                                        const HnswQueryParams& params,
                                        const VectorStorage& storage,
                                        const IndexPrefilter* prefilter) const {
  if (params.ef < k) return fail(TorvoError::index("ef must be greater than or equal to k"));
  if (storage.vector_count() < nodes_.size()) {
    return fail(TorvoError::index("storage holds fewer vectors than the graph has nodes"));
  }
  std::vector<ScoredNode> results;
  if (!nodes_.empty()) {
    TRY_ASSIGN(auto eval, storage.dist_calculator_for_query(query));
    Filter filter;
    if (params.lower_bound) filter.lower = *params.lower_bound;
    if (params.upper_bound) filter.upper = *params.upper_bound;
    const bool ranged = params.lower_bound || params.upper_bound;
    const size_t count = storage.vector_count();
    auto allowed = pool_->take(count);
    const bool filtered = prefilter && !prefilter->filters_nothing();
    if (filtered) {
      auto ids = storage.all_row_ids();
      for (uint64_t p : prefilter->selected_positions(ids)) {
        if (p < count) allowed->insert(static_cast<uint32_t>(p));
      }
      filter.allowed = allowed.get();
    }
    if (filtered && allowed->recently_visited().size() < nodes_.size() / 10) {
      TopK top(k);
      const auto& order = allowed->recently_visited();
      for (size_t i = 0; i < order.size(); ++i) {
        prefetch(*eval, order, i, params_.prefetch_distance);
        const float d = eval->distance_to(order[i]);
        if (filter.passes(order[i], d)) top.offer(ScoredNode{order[i], d});
      }
      results = std::move(top).sorted();
    } else {
      auto level_list = [this](size_t l) {
        return [this, l](uint32_t id) -> const std::vector<uint32_t>* {
          const auto& ids = nodes_[id].ids;
          return l < ids.size() ? ids[l].get() : &kNoNeighbours;
        };
      };
      ScoredNode entry{0, eval->distance_to(0)};
      for (size_t l = params_.max_level; l-- > 0;) {
        entry = greedy_search(level_list(l), entry, *eval, params_.prefetch_distance);
      }
      auto visited = pool_->take(count);
      results = beam_search(level_list(0), entry, params.ef, *eval,
                            (filtered || ranged) ? &filter : nullptr, 2, *visited);
      pool_->give(std::move(visited));
      // NaN distances sort last; they are dropped before the cut, so they take no place of k.
      std::erase_if(results, [](const ScoredNode& n) { return std::isnan(n.dist); });
      if (results.size() > k) results.resize(k);
    }
    pool_->give(std::move(allowed));
  }
  std::vector<float> dists;
  std::vector<uint64_t> rows;
  std::unordered_set<uint64_t> seen;
  for (const ScoredNode& r : results) {
    if (std::isnan(r.dist)) continue;  // a zero vector under cosine is nobody's neighbour
    const uint64_t row = storage.row_id_at(r.id);
    if (!seen.insert(row).second) continue;
    dists.push_back(r.dist);
    rows.push_back(row);
  }
  TRY_ASSIGN(auto batch, arrow::RecordBatch::make(hnsw_result_schema(),
                                                  {arrow::Float32Array::from_values(dists),
                                                   arrow::UInt64Array::from_values(rows)}));
  return batch;
}

// ---- Stored form ----

const arrow::SchemaRef& HNSW::schema() {
  static const arrow::SchemaRef s = arrow::Schema::make(
      {graph_vector_id_field(), graph_neighbors_field(), graph_distances_field()});
  return s;
}

std::string hnsw_metadata_json(uint32_t entry_point, const HnswBuildParams& p,
                               const std::vector<uint64_t>& level_offsets) {
  nlohmann::ordered_json params;
  params["max_level"] = p.max_level;
  params["m"] = p.m;
  params["ef_construction"] = p.ef_construction;
  params["prefetch_distance"] =
      p.prefetch_distance ? nlohmann::ordered_json(*p.prefetch_distance) : nlohmann::ordered_json();
  nlohmann::ordered_json doc;
  doc["entry_point"] = entry_point;
  doc["params"] = std::move(params);
  doc["level_offsets"] = level_offsets;
  return doc.dump();
}

Result<arrow::RecordBatch> HNSW::to_batch() const {
  std::vector<uint32_t> ids;
  std::vector<int32_t> offsets{0};
  std::vector<uint32_t> neighbours;
  std::vector<float> distances;
  std::vector<uint64_t> level_offsets{0};
  for (size_t l = 0; l < params_.max_level; ++l) {
    for (size_t i = 0; i < nodes_.size(); ++i) {
      const Node& n = nodes_[i];
      if (n.ranked.size() <= l) continue;
      ids.push_back(static_cast<uint32_t>(i));
      for (const ScoredNode& s : n.ranked[l]) {
        neighbours.push_back(s.id);
        distances.push_back(s.dist);
      }
      if (neighbours.size() > static_cast<size_t>(INT32_MAX)) {
        return fail(TorvoError::index("HNSW graph too large for 32-bit list offsets"));
      }
      offsets.push_back(static_cast<int32_t>(neighbours.size()));
    }
    if (l < level_counts_.size()) level_offsets.push_back(ids.size());
  }
  auto off = arrow::Buffer::from_vector(offsets);
  TRY_ASSIGN(auto nlist, arrow::ListArray::make(arrow::Field("item", arrow::DataType::uint32(), true),
                                                off, arrow::UInt32Array::from_values(neighbours)));
  TRY_ASSIGN(auto dlist, arrow::ListArray::make(arrow::Field("item", arrow::DataType::float32(), true),
                                                off, arrow::Float32Array::from_values(distances)));
  arrow::Metadata meta{{std::string(kMetadataKey),
                        hnsw_metadata_json(entry_point_, params_, level_offsets)}};
  auto stored = std::make_shared<const arrow::Schema>(schema()->with_metadata(std::move(meta)));
  TRY_ASSIGN(auto batch, arrow::RecordBatch::make(
                             stored, {arrow::UInt32Array::from_values(ids), nlist, dlist}));
  return batch;
}

namespace {

using Json = nlohmann::json;

// Object keys may repeat in text; a repeated listed key is an error, so parse with a callback.
Result<Json> parse_strict(const std::string& text, std::string* error) {
  std::vector<std::unordered_set<std::string>> keys;
  std::string dup;
  Json::parser_callback_t cb = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: keys.emplace_back(); break;
      case Json::parse_event_t::object_end: keys.pop_back(); break;
      case Json::parse_event_t::key:
        if (!keys.back().insert(parsed.get<std::string>()).second && dup.empty()) {
          dup = parsed.get<std::string>();
        }
        break;
      default: break;
    }
    return true;
  };
  Json doc = Json::parse(text, cb, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    *error = "invalid JSON";
    return fail(TorvoError::index(""));
  }
  if (!dup.empty()) {
    *error = "duplicate field `" + dup + "`";
    return fail(TorvoError::index(""));
  }
  return doc;
}

template <class U>
bool read_uint(const Json& v, uint64_t max, U* out, std::string* error, const char* name) {
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) {
    *error = std::string("invalid value for `") + name + "`: expected unsigned integer";
    return false;
  }
  const uint64_t x = v.get<uint64_t>();
  if (x > max) {
    *error = std::string("invalid value for `") + name + "`: out of range";
    return false;
  }
  *out = static_cast<U>(x);
  return true;
}

bool read_params(const Json& v, HnswBuildParams* p, std::string* error) {
  const char* names[] = {"max_level", "m", "ef_construction", "prefetch_distance"};
  Json fields[4];
  bool present[4] = {};
  if (v.is_array()) {
    if (v.size() != 4) {
      *error = "invalid length " + std::to_string(v.size()) +
               ", expected struct HnswBuildParams with 4 elements";
      return false;
    }
    for (int i = 0; i < 4; ++i) fields[i] = v[i], present[i] = true;
  } else if (v.is_object()) {
    for (int i = 0; i < 4; ++i) {
      if (v.contains(names[i])) fields[i] = v[names[i]], present[i] = true;
    }
  } else {
    *error = "invalid type: expected struct HnswBuildParams";
    return false;
  }
  for (int i = 0; i < 3; ++i) {
    if (!present[i]) {
      *error = std::string("missing field `") + names[i] + "`";
      return false;
    }
  }
  if (!read_uint(fields[0], UINT16_MAX, &p->max_level, error, names[0]) ||
      !read_uint(fields[1], UINT64_MAX, &p->m, error, names[1]) ||
      !read_uint(fields[2], UINT64_MAX, &p->ef_construction, error, names[2])) {
    return false;
  }
  p->prefetch_distance.reset();
  if (present[3] && !fields[3].is_null()) {
    uint64_t d;
    if (!read_uint(fields[3], UINT64_MAX, &d, error, names[3])) return false;
    p->prefetch_distance = d;
  }
  return true;
}

bool read_metadata(const Json& v, uint32_t* entry, HnswBuildParams* p, std::vector<uint64_t>* offs,
                   std::string* error) {
  const char* names[] = {"entry_point", "params", "level_offsets"};
  Json fields[3];
  bool present[3] = {};
  if (v.is_array()) {
    if (v.size() != 3) {
      *error = "invalid length " + std::to_string(v.size()) +
               ", expected struct HnswMetadata with 3 elements";
      return false;
    }
    for (int i = 0; i < 3; ++i) fields[i] = v[i], present[i] = true;
  } else if (v.is_object()) {
    for (int i = 0; i < 3; ++i) {
      if (v.contains(names[i])) fields[i] = v[names[i]], present[i] = true;
    }
  } else {
    *error = "invalid type: expected struct HnswMetadata";
    return false;
  }
  for (int i = 0; i < 3; ++i) {
    if (!present[i]) {
      *error = std::string("missing field `") + names[i] + "`";
      return false;
    }
  }
  if (!read_uint(fields[0], UINT32_MAX, entry, error, names[0])) return false;
  if (!read_params(fields[1], p, error)) return false;
  if (!fields[2].is_array()) {
    *error = "invalid type for `level_offsets`: expected a sequence";
    return false;
  }
  offs->clear();
  for (const Json& o : fields[2]) {
    uint64_t x;
    if (!read_uint(o, UINT64_MAX, &x, error, names[2])) return false;
    offs->push_back(x);
  }
  return true;
}

TorvoError damaged(const std::string& what) {
  return TorvoError::index("damaged HNSW graph: " + what);
}

}  // namespace

Result<HNSW> HNSW::load(const arrow::RecordBatch& batch) {
  HNSW graph;
  if (batch.num_rows() == 0) return graph;
  const auto& meta = batch.schema()->metadata();
  auto it = meta.find(kMetadataKey);
  if (it == meta.end()) return fail(TorvoError::index(std::string(kMetadataKey) + " not found"));
  std::string error;
  uint32_t entry = 0;
  HnswBuildParams params;
  std::vector<uint64_t> offsets;
  auto doc = parse_strict(it->second, &error);
  if (!doc || !read_metadata(*doc, &entry, &params, &offsets, &error)) {
    return fail(TorvoError::index("Failed to decode HNSW metadata: " + error + ", json: " +
                                  it->second));
  }
  // Everything below guards against batches that break the layout: reject, never read outside.
  auto ids_col = batch.column_by_name("__vector_id");
  auto nb_col = batch.column_by_name("__neighbors");
  auto dist_col = batch.column_by_name("_distance");
  if (!ids_col || !nb_col || !dist_col) return fail(damaged("missing column"));
  const auto* ids = ids_col->try_as<arrow::UInt32Array>();
  const auto* nbs = nb_col->try_as<arrow::ListArray>();
  const auto* dists = dist_col->try_as<arrow::ListArray>();
  if (!ids || !nbs || !dists || nbs->value_type().id() != arrow::TypeId::kUInt32 ||
      dists->value_type().id() != arrow::TypeId::kFloat32) {
    return fail(damaged("column of the wrong type"));
  }
  if (ids->null_count() != 0 || nbs->null_count() != 0 || dists->null_count() != 0 ||
      nbs->values()->null_count() != 0 || dists->values()->null_count() != 0) {
    return fail(damaged("null value"));
  }
  const auto rows = static_cast<uint64_t>(batch.num_rows());
  if (offsets.size() < 2 || offsets.front() != 0 || offsets.back() > rows) {
    return fail(damaged("level offsets do not fit the rows"));
  }
  for (size_t i = 1; i < offsets.size(); ++i) {
    if (offsets[i] < offsets[i - 1]) return fail(damaged("level offsets decrease"));
  }
  const size_t levels = offsets.size() - 1;
  const size_t n = offsets[1];
  if (entry >= n) return fail(damaged("entry point is not a node"));
  const auto& nb_values = nbs->values()->as<arrow::UInt32Array>();
  const auto& d_values = dists->values()->as<arrow::Float32Array>();
  graph.nodes_.resize(n);
  for (auto& node : graph.nodes_) {
    node.ranked.resize(levels);
    node.ids.resize(levels);
    for (size_t l = 0; l < levels; ++l) node.refresh_ids(l);
  }
  for (size_t l = 0; l < levels; ++l) {
    for (uint64_t r = offsets[l]; r < offsets[l + 1]; ++r) {
      const auto row = static_cast<int64_t>(r);
      const uint32_t id = ids->value(row);
      if (id >= n) return fail(damaged("node id beyond the node count"));
      const int64_t nb0 = nbs->value_offset(row), nb1 = nb0 + nbs->value_length(row);
      const int64_t d0 = dists->value_offset(row), d1 = d0 + dists->value_length(row);
      if (nb0 < 0 || nb1 > nb_values.length() || d0 < 0 || d1 > d_values.length() || nb1 < nb0 ||
          d1 < d0) {
        return fail(damaged("list outside its values"));
      }
      const int64_t len = std::min(nb1 - nb0, d1 - d0);
      auto& ranked = graph.nodes_[id].ranked[l];
      ranked.clear();
      ranked.reserve(static_cast<size_t>(len));
      for (int64_t j = 0; j < len; ++j) {
        const uint32_t v = nb_values.value(nb0 + j);
        if (v >= n) return fail(damaged("neighbour id beyond the node count"));
        ranked.push_back(ScoredNode{v, d_values.value(d0 + j)});
      }
      graph.nodes_[id].refresh_ids(l);
    }
    graph.level_counts_.push_back(offsets[l + 1] - offsets[l]);
  }
  graph.params_ = params;
  graph.entry_point_ = entry;
  graph.pool_ = std::make_unique<VisitedPool>(2 * pool_size());
  return graph;
}

}  // namespace torvo::index
