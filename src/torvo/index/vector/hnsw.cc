#include "torvo/index/vector/hnsw.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cfloat>
#include <cmath>
#include <queue>
#include <random>
#include <cstring>
#include <mutex>
#include <numeric>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "platform/arrow/buffer.h"
#include "platform/base/aligned_alloc.h"
#include "platform/runtime/parallel.h"
#include "torvo/core/cpu_pool.h"
#include "torvo/core/json_reader.h"
#include "torvo/index/vector/fields.h"

namespace torvo::index {

std::string VisitedGenerator::debug_string() const {
  return fmt::format("VisitedGenerator {{ visited: [{}], recently_visited: [{}], capacity: {} }}",
                     fmt::join(bits_, ", "), fmt::join(recent_, ", "), capacity_);
}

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

void prefetch(const DistanceEvaluator& eval, std::span<const uint32_t> list, size_t i,
              std::optional<uint64_t> ahead) {
  // i is always within the list: what is left past it bounds how far ahead to look.
  if (ahead && *ahead > 0 && *ahead < list.size() - i) eval.prefetch_vector(list[i + *ahead]);
}

// `neighbours(id)` returns the id list of the level, valid until it is called again.
template <class Neighbours>
ScoredNode greedy_search(Neighbours&& neighbours, ScoredNode entry, const DistanceEvaluator& eval,
                         std::optional<uint64_t> ahead) {
  ScoredNode best = entry;
  for (;;) {
    bool changed = false;
    const std::span<const uint32_t> list = neighbours(best.id);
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
    const std::span<const uint32_t> list = neighbours(c.id);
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

constexpr uint64_t kNoRow = UINT64_MAX;

// An array of trivial values in one aligned allocation (its own mapping when large), whose unused
// tail can be handed back to the system without moving what it keeps.
template <class T>
class FlatArray {
 public:
  FlatArray() = default;
  explicit FlatArray(size_t n) : bytes_(base::aligned_allocate(n * sizeof(T))), size_(n) {}
  T* data() { return reinterpret_cast<T*>(bytes_.get()); }
  const T* data() const { return reinterpret_cast<const T*>(bytes_.get()); }
  size_t size() const { return size_; }
  // Keeps the first n values; the whole pages past them go back to the system.
  void shrink(size_t n) {
    if (n >= size_) return;
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<uintptr_t>(data() + n) + page - 1) & ~(page - 1);
    const auto end = reinterpret_cast<uintptr_t>(data() + size_) & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
    size_ = n;
  }

 private:
  base::AlignedBytes bytes_;
  size_t size_ = 0;
};

}  // namespace

struct HNSW::Lists {
  std::vector<uint32_t> row_node;
  std::vector<uint64_t> list_start{0};
  FlatArray<uint32_t> ids;
  FlatArray<float> dists;
  std::vector<uint64_t> level_offsets{0};
  // The level-0 row of each node (kNoRow: none) when row r of level 0 is not node r.
  std::vector<uint64_t> level0_row;
  // Per level above 0 whose rows are not in ascending node order: (node, row), by node.
  std::vector<std::vector<std::pair<uint32_t, uint64_t>>> by_node;
};

namespace {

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

size_t hnsw_level_count(uint32_t draw, uint64_t m, uint16_t max_level) {
  const float u = static_cast<float>(draw >> 8) * (1.0f / 16777216.0f);
  float x = -std::log(u) / std::log(static_cast<float>(m));
  if (!(x >= 0.0f)) x = 0.0f;  // NaN (m = 1 gives 0/0 only for u = 1, never drawn)
  x = std::min(x, 65535.0f);
  return std::min<size_t>(static_cast<size_t>(x), max_level - 1u) + 1;
}

HNSW::HNSW() : pool_(std::make_unique<VisitedPool>(1)) { adopt(std::make_shared<Lists>()); }
HNSW::HNSW(HNSW&&) noexcept = default;
HNSW& HNSW::operator=(HNSW&&) noexcept = default;
HNSW::~HNSW() = default;

namespace {

size_t pool_size() {
  auto t = torvo::cpu_thread_count();
  return t ? std::max<size_t>(*t, 1) : 1;
}

// A reader-writer spin lock in one word: the writer bit, or the number of readers. Readers copy
// a list of a few dozen ids and writers rewrite one; neither holds it for long.
class NodeLock {
 public:
  void lock() {
    for (unsigned spins = 0;; ++spins) {
      uint32_t free = 0;
      if (state_.compare_exchange_weak(free, kWriter, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
      back_off(spins);
    }
  }
  void unlock() { state_.store(0, std::memory_order_release); }
  void lock_shared() {
    for (unsigned spins = 0;; ++spins) {
      uint32_t s = state_.load(std::memory_order_relaxed);
      if ((s & kWriter) == 0 && state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                                             std::memory_order_relaxed)) {
        return;
      }
      back_off(spins);
    }
  }
  void unlock_shared() { state_.fetch_sub(1, std::memory_order_release); }

 private:
  static constexpr uint32_t kWriter = 0x80000000u;
  static void back_off(unsigned spins) {
    if (spins >= 64) std::this_thread::yield();
  }
  std::atomic<uint32_t> state_{0};
};

// The graph while it is built. Every list lives in one slot of a fixed capacity: level 0's slots
// (one per node, in node order) first, then each upper level's (one per node on it, ascending),
// so the slots in order are the stored rows in order and the lists close up in place at the end.
// Ids and distances are two parallel arrays; a slot's count says how much of it is used.
class Builder {
 public:
  Builder(const VectorStorage& storage, const HnswBuildParams& params, size_t n)
      : storage_(storage), params_(params), n_(n), levels_(n), members_(params.max_level),
        locks_(new NodeLock[n]) {
    // A list holds a node's own finds (distinct) and at most one back link from each other node.
    const size_t most = 2 * std::max<size_t>(n, 1);
    cap_[0] = std::min<uint64_t>(limit_of(0, params.m), most);
    cap_[1] = std::min<uint64_t>(limit_of(1, params.m), most);
  }

  void make_levels() {
    std::random_device rd;
    std::mt19937 rng(rd());
    for (size_t i = 0; i < n_; ++i) {
      const size_t levels =
          i == 0 ? params_.max_level : hnsw_level_count(rng(), params_.m, params_.max_level);
      levels_[i] = static_cast<uint16_t>(levels);
      for (size_t l = 1; l < levels; ++l) members_[l].push_back(static_cast<uint32_t>(i));
    }
    slot_base_.assign(params_.max_level + 1, 0);
    slot_base_[1] = n_;
    for (size_t l = 1; l < params_.max_level; ++l) {
      slot_base_[l + 1] = slot_base_[l] + members_[l].size();
    }
    slots_ = slot_base_[params_.max_level];
    count_.assign(slots_, 0);
    ids_ = FlatArray<uint32_t>(pos(slots_));
    dists_ = FlatArray<float>(pos(slots_));
  }

  void insert(uint32_t q, VisitedGenerator& visited) {
    const size_t levels = levels_[q];
    auto evaluator = storage_.dist_calculator_from_id(q);
    if (!evaluator) {
      record(evaluator.error());
      return;
    }
    const DistanceEvaluator& eval = **evaluator;
    std::vector<uint32_t> copy;
    ScoredNode entry{0, eval.distance_to(0)};
    for (size_t l = params_.max_level; l > levels;) {
      --l;
      entry = greedy_search([&](uint32_t id) { return read(id, l, copy); }, entry, eval,
                            params_.prefetch_distance);
    }
    std::vector<std::vector<ScoredNode>> pruned(levels);
    std::vector<ScoredNode> list;
    {
      std::unique_lock lock(locks_[q]);
      for (size_t l = levels; l > 0;) {
        --l;
        const size_t s = slot(q, l);
        // The node's own list is read without its lock, which this thread holds.
        auto found = beam_search(
            [&](uint32_t id) {
              return id == q ? std::span<const uint32_t>(ids_.data() + pos(s), count_[s])
                             : read(id, l, copy);
            },
            entry, params_.ef_construction, eval, nullptr, params_.prefetch_distance, visited);
        visited.reset();
        stored(s, list);
        list.insert(list.end(), found.begin(), found.end());
        store(s, l, list);
        stored(s, pruned[l]);
        if (!found.empty()) entry = found.front();
      }
    }
    for (size_t l = 0; l < levels; ++l) {
      const size_t limit = limit_of(l, params_.m);
      for (const ScoredNode& v : pruned[l]) {
        if (l >= levels_[v.id]) continue;
        const size_t s = slot(v.id, l);
        float furthest;
        {
          std::shared_lock lock(locks_[v.id]);
          const uint32_t c = count_[s];
          furthest = c < limit ? INFINITY : dists_.data()[pos(s) + c - 1];
        }
        if (!distance_less(v.dist, furthest)) continue;
        std::unique_lock lock(locks_[v.id]);
        stored(s, list);
        list.push_back(ScoredNode{q, v.dist});
        store(s, l, list);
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
    return outcome();
  }

  // The first error met since the builder was made, if any.
  Result<void> outcome() {
    std::lock_guard lock(error_mu_);
    if (error_) return fail(*error_);
    return {};
  }

  // Pruning keeps a node's list diverse, and can so drop the last link that leads to a node, or
  // close a group of nodes (copies of one vector, say) off from the rest; such nodes would never
  // be found. Each node the entry does not reach is linked from the nearest of its own neighbours
  // that the entry does reach (from the entry itself when it has none) whose list has room; when
  // every such list is full, the link takes the place of that list's furthest entry among those
  // other nodes also link to. A later round links again whatever that cut off, and the last
  // round only adds links, past the limit, each to the orphan's nearest reached neighbour: a list
  // then holds one more entry per orphan it takes in, with no bound (a hundred copies of one
  // vector among 300, m 2, have left 53 on one list of limit 4), kept beside its slot. Left
  // unbounded on purpose: a node without a link to it is never found, while a longer list only
  // costs its searches more distances. Runs after the parallel inserts, on one thread.
  void link_orphans() {
    if (n_ < 2) return;
    const size_t limit = limit_of(0, params_.m);
    std::vector<uint32_t> in(n_, 0);
    for (size_t i = 0; i < n_; ++i) {
      for (size_t k = 0; k < size0(static_cast<uint32_t>(i)); ++k) {
        const uint32_t v = at0(static_cast<uint32_t>(i), k).id;
        if (v != i) ++in[v];
      }
    }
    std::vector<bool> reached(n_, false);
    std::vector<uint32_t> stack;
    auto reach = [&](uint32_t from) {
      if (reached[from]) return;
      reached[from] = true;
      stack.assign(1, from);
      while (!stack.empty()) {
        const uint32_t x = stack.back();
        stack.pop_back();
        for (size_t k = 0; k < size0(x); ++k) {
          const uint32_t y = at0(x, k).id;
          if (!reached[y]) reached[y] = true, stack.push_back(y);
        }
      }
    };
    std::vector<ScoredNode> out;
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
      std::fill(reached.begin(), reached.end(), false);
      reach(0);  // node 0 is the entry
      if (std::find(reached.begin(), reached.end(), false) == reached.end()) return;
      const bool may_replace = round + 1 < kRounds;
      for (size_t i = 1; i < n_; ++i) {
        if (reached[i]) continue;
        const auto orphan = static_cast<uint32_t>(i);
        out.clear();
        for (size_t k = 0; k < size0(orphan); ++k) {
          const ScoredNode v = at0(orphan, k);
          if (v.id != orphan && reached[v.id]) out.push_back(v);
        }
        if (out.empty()) {
          auto eval = storage_.dist_calculator_from_id(orphan);
          if (!eval) {
            record(eval.error());
            return;
          }
          out.push_back(ScoredNode{0, (*eval)->distance_to(0)});
        }
        std::stable_sort(out.begin(), out.end(), [](const ScoredNode& a, const ScoredNode& b) {
          return distance_less(a.dist, b.dist);
        });
        bool done = false;
        for (const ScoredNode& v : out) {
          if (size0(v.id) >= limit) continue;
          append0(v.id, ScoredNode{orphan, v.dist});
          done = true;
          break;
        }
        for (size_t j = 0; may_replace && !done && j < out.size(); ++j) {
          const uint32_t host = out[j].id;
          size_t spare = SIZE_MAX;
          float spare_dist = 0;
          for (size_t k = 0; k < size0(host); ++k) {
            const ScoredNode w = at0(host, k);
            if (in[w.id] >= 2 && (spare == SIZE_MAX || distance_less(spare_dist, w.dist))) {
              spare = k;
              spare_dist = w.dist;
            }
          }
          if (spare == SIZE_MAX) continue;
          --in[at0(host, spare).id];
          set0(host, spare, ScoredNode{orphan, out[j].dist});
          done = true;
        }
        if (!done) append0(out[0].id, ScoredNode{orphan, out[0].dist});
        ++in[orphan];
        reach(orphan);
      }
    }
  }

  // Pruning can also leave nodes whose lists lead only among themselves: two copies of one
  // vector, each the other's nearest, keep only each other. A search whose descent ends there
  // would never leave them, however wide its beam. Each node from which the entry cannot be
  // reached gains a link to the entry (one past the limit when its list is full), and with it so
  // does every node that leads to it. With link_orphans before it, every node then reaches every
  // other. Runs on one thread.
  void link_ways_out() {
    if (n_ < 2) return;
    std::vector<std::vector<uint32_t>> into(n_);
    for (uint32_t x = 0; x < n_; ++x) {
      for (size_t k = 0; k < size0(x); ++k) into[at0(x, k).id].push_back(x);
    }
    std::vector<bool> leads(n_, false);
    std::vector<uint32_t> stack;
    auto mark = [&](uint32_t from) {
      leads[from] = true;
      stack.assign(1, from);
      while (!stack.empty()) {
        const uint32_t x = stack.back();
        stack.pop_back();
        for (uint32_t y : into[x]) {
          if (!leads[y]) leads[y] = true, stack.push_back(y);
        }
      }
    };
    mark(0);  // node 0 is the entry
    for (uint32_t i = 1; i < n_; ++i) {
      if (leads[i]) continue;
      auto eval = storage_.dist_calculator_from_id(i);
      if (!eval) {
        record(eval.error());
        return;
      }
      append0(i, ScoredNode{0, (*eval)->distance_to(0)});
      mark(i);
    }
  }

  // Closes the slots up into the stored rows, in place unless the links kept beside full slots
  // would overrun a slot not yet moved.
  std::shared_ptr<HNSW::Lists> freeze() {
    auto lists = std::make_shared<HNSW::Lists>();
    lists->row_node.reserve(slots_);
    for (size_t i = 0; i < n_; ++i) lists->row_node.push_back(static_cast<uint32_t>(i));
    for (size_t l = 1; l < params_.max_level; ++l) {
      lists->row_node.insert(lists->row_node.end(), members_[l].begin(), members_[l].end());
    }
    lists->level_offsets.assign(1, 0);
    lists->level_offsets.push_back(n_);
    for (size_t l = 1; l < params_.max_level; ++l) {
      lists->level_offsets.push_back(lists->level_offsets.back() + members_[l].size());
    }
    auto& start = lists->list_start;
    start.assign(1, 0);
    start.reserve(slots_ + 1);
    bool in_place = true;
    for (size_t s = 0; s < slots_; ++s) {
      start.push_back(start.back() + count_[s] + extra_size(s));
      in_place = in_place && start.back() <= pos(s + 1);
    }
    const size_t total = start.back();
    FlatArray<uint32_t> ids = in_place ? std::move(ids_) : FlatArray<uint32_t>(total);
    FlatArray<float> dists = in_place ? std::move(dists_) : FlatArray<float>(total);
    const uint32_t* from_ids = in_place ? ids.data() : ids_.data();
    const float* from_dists = in_place ? dists.data() : dists_.data();
    for (size_t s = 0; s < slots_; ++s) {
      const size_t at = start[s], c = count_[s];
      if (c > 0) {
        std::memmove(ids.data() + at, from_ids + pos(s), c * sizeof(uint32_t));
        std::memmove(dists.data() + at, from_dists + pos(s), c * sizeof(float));
      }
      if (auto it = extra_.find(s); it != extra_.end()) {
        for (size_t k = 0; k < it->second.size(); ++k) {
          ids.data()[at + c + k] = it->second[k].id;
          dists.data()[at + c + k] = it->second[k].dist;
        }
      }
    }
    ids.shrink(total);
    dists.shrink(total);
    ids_ = {};
    dists_ = {};
    lists->ids = std::move(ids);
    lists->dists = std::move(dists);
    return lists;
  }

  std::vector<uint64_t> counts() const {
    std::vector<uint64_t> out(params_.max_level, 0);
    if (n_ > 0) out[0] = n_;
    for (size_t l = 1; l < params_.max_level; ++l) out[l] = members_[l].size();
    return out;
  }

 private:
  // The slot of a node on a level it is on.
  size_t slot(uint32_t id, size_t level) const {
    if (level == 0) return id;
    const auto& m = members_[level];
    return slot_base_[level] + static_cast<size_t>(std::lower_bound(m.begin(), m.end(), id) - m.begin());
  }
  // Where a slot starts in the id and distance arrays (slot count: where they end).
  size_t pos(size_t s) const {
    return s <= n_ ? s * cap_[0] : n_ * cap_[0] + (s - n_) * cap_[1];
  }
  // A copy of a node's list on a level, taken under its lock (empty when it is not on it).
  std::span<const uint32_t> read(uint32_t id, size_t level, std::vector<uint32_t>& copy) const {
    if (level >= levels_[id]) return {};
    const size_t s = slot(id, level);
    const uint32_t* from = ids_.data() + pos(s);
    std::shared_lock lock(locks_[id]);
    copy.assign(from, from + count_[s]);
    return copy;
  }
  // The list in a slot with its distances (the caller holds the node's lock).
  void stored(size_t s, std::vector<ScoredNode>& out) const {
    out.resize(count_[s]);
    const uint32_t* ids = ids_.data() + pos(s);
    const float* dists = dists_.data() + pos(s);
    for (size_t k = 0; k < out.size(); ++k) out[k] = ScoredNode{ids[k], dists[k]};
  }
  // Writes a list into its slot: as it is when it is within the level's limit, else the nearest
  // entries that are each nearer to the node than to any nearer entry kept.
  void store(size_t s, size_t level, std::vector<ScoredNode>& list) {
    const size_t limit = limit_of(level, params_.m);
    if (list.size() > limit) list = select(list, limit);
    const size_t cap = cap_[level == 0 ? 0 : 1];
    if (list.size() > cap) list.resize(cap);  // never: a list holds at most cap ids (see above)
    count_[s] = static_cast<uint32_t>(list.size());
    uint32_t* ids = ids_.data() + pos(s);
    float* dists = dists_.data() + pos(s);
    for (size_t k = 0; k < list.size(); ++k) ids[k] = list[k].id, dists[k] = list[k].dist;
  }
  std::vector<ScoredNode> select(const std::vector<ScoredNode>& list, size_t limit) {
    std::vector<ScoredNode> sorted = list;
    std::sort(sorted.begin(), sorted.end(),
              [](const ScoredNode& a, const ScoredNode& b) { return distance_less(a.dist, b.dist); });
    std::vector<ScoredNode> selected;
    selected.reserve(limit);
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
    return selected;
  }

  // Level-0 lists with the links kept beside a full slot (link_orphans and link_ways_out only,
  // one thread).
  size_t extra_size(size_t s) const {
    auto it = extra_.find(s);
    return it == extra_.end() ? 0 : it->second.size();
  }
  size_t size0(uint32_t id) const { return count_[id] + extra_size(id); }
  ScoredNode at0(uint32_t id, size_t k) const {
    if (k < count_[id]) return ScoredNode{ids_.data()[pos(id) + k], dists_.data()[pos(id) + k]};
    return extra_.at(id)[k - count_[id]];
  }
  void set0(uint32_t id, size_t k, ScoredNode v) {
    if (k >= count_[id]) {
      extra_.at(id)[k - count_[id]] = v;
      return;
    }
    ids_.data()[pos(id) + k] = v.id;
    dists_.data()[pos(id) + k] = v.dist;
  }
  void append0(uint32_t id, ScoredNode v) {
    if (count_[id] < cap_[0] && extra_size(id) == 0) {
      ids_.data()[pos(id) + count_[id]] = v.id;
      dists_.data()[pos(id) + count_[id]] = v.dist;
      ++count_[id];
    } else {
      extra_[id].push_back(v);
    }
  }

  void record(const TorvoError& e) {
    std::lock_guard lock(error_mu_);
    if (!error_) error_ = e;
  }

  const VectorStorage& storage_;
  HnswBuildParams params_;
  size_t n_;
  size_t cap_[2];                             // slot capacity on level 0 and above
  std::vector<uint16_t> levels_;              // per node, fixed before the inserts
  std::vector<std::vector<uint32_t>> members_;  // per level above 0, its nodes ascending
  std::vector<size_t> slot_base_;             // per level, its first slot
  size_t slots_ = 0;
  std::vector<uint32_t> count_;  // per slot; guarded by its node's lock
  FlatArray<uint32_t> ids_;
  FlatArray<float> dists_;
  std::unique_ptr<NodeLock[]> locks_;  // one per node; one node's lock at a time (see insert)
  std::unordered_map<size_t, std::vector<ScoredNode>> extra_;
  std::mutex error_mu_;  // guards error_
  std::optional<TorvoError> error_;
};

}  // namespace

void HNSW::adopt(std::shared_ptr<const Lists> lists) {
  row_node_ = lists->row_node;
  list_start_ = lists->list_start;
  list_ids_ = {lists->ids.data(), lists->ids.size()};
  list_dists_ = {lists->dists.data(), lists->dists.size()};
  level_offsets_ = lists->level_offsets;
  node_count_ = level_offsets_.size() > 1 ? level_offsets_[1] : 0;
  lists_ = std::move(lists);
}

std::optional<uint64_t> HNSW::row_of(uint32_t id, size_t level) const {
  if (level + 1 >= level_offsets_.size() || id >= node_count_) return std::nullopt;
  if (level == 0) {
    if (lists_->level0_row.empty()) return id;
    const uint64_t r = lists_->level0_row[id];
    return r == kNoRow ? std::nullopt : std::optional<uint64_t>(r);
  }
  if (level < lists_->by_node.size() && !lists_->by_node[level].empty()) {
    const auto& m = lists_->by_node[level];
    auto it = std::lower_bound(m.begin(), m.end(), id,
                               [](const auto& e, uint32_t v) { return e.first < v; });
    if (it == m.end() || it->first != id) return std::nullopt;
    return it->second;
  }
  const auto first = row_node_.begin() + static_cast<ptrdiff_t>(level_offsets_[level]);
  const auto last = row_node_.begin() + static_cast<ptrdiff_t>(level_offsets_[level + 1]);
  auto it = std::lower_bound(first, last, id);
  if (it == last || *it != id) return std::nullopt;
  return static_cast<uint64_t>(it - row_node_.begin());
}

std::span<const uint32_t> HNSW::neighbours(uint32_t id, size_t level) const {
  const auto r = row_of(id, level);
  if (!r) return {};
  return list_ids_.subspan(list_start_[*r], list_start_[*r + 1] - list_start_[*r]);
}

HNSW::Node HNSW::node(uint32_t id) const {
  Node out;
  size_t top = 0;
  for (size_t l = 0; l + 1 < level_offsets_.size(); ++l) {
    if (row_of(id, l)) top = l + 1;
  }
  for (size_t l = 0; l < top; ++l) {
    std::span<const uint32_t> ids;
    std::span<const float> dists;
    if (const auto r = row_of(id, l)) {
      const uint64_t at = list_start_[*r], len = list_start_[*r + 1] - at;
      ids = list_ids_.subspan(at, len);
      dists = list_dists_.subspan(at, len);
    }
    out.ranked.emplace_back(ids, dists);
    out.ids.emplace_back(IdList(ids));
  }
  return out;
}

Result<void> check_hnsw_build_params(const HnswBuildParams& params) {
  // A zero m has no level distribution, a zero max_level no level for the entry, a zero
  // ef_construction no neighbour to link: each would build a graph no search can walk.
  if (params.m == 0 || params.ef_construction == 0 || params.max_level == 0) {
    return fail(TorvoError::invalid_input(fmt::format(
        "HNSW needs m, ef_construction and max_level of at least 1, got m {}, ef_construction "
        "{}, max_level {}",
        params.m, params.ef_construction, params.max_level)));
  }
  // Level 0 keeps up to twice as many neighbours as the levels above: that limit must be a count.
  if (params.m > UINT64_MAX / 2) {
    return fail(TorvoError::invalid_input(
        fmt::format("HNSW m must be at most {} (level 0 keeps up to 2 x m neighbours), got {}",
                    UINT64_MAX / 2, params.m)));
  }
  return {};
}

Result<HNSW> HNSW::build(const VectorStorage& storage, const HnswBuildParams& params) {
  TRY(check_hnsw_build_params(params));
  const uint64_t n = storage.vector_count();
  // Node ids and the node count are 32-bit: the count itself must fit, so 2^32 - 1 is the most.
  if (n > UINT32_MAX) {
    return fail(TorvoError::invalid_input("HNSW holds at most 2^32 - 1 vectors"));
  }
  HNSW graph;
  {
    Builder builder(storage, params, n);
    TRY(builder.run());
    graph.params_ = params;
    graph.level_counts_ = builder.counts();
    builder.link_orphans();
    builder.link_ways_out();
    TRY(builder.outcome());  // a vector the linking could not read
    graph.adopt(builder.freeze());
  }
  graph.pool_ = std::make_unique<VisitedPool>(pool_size());
  graph.entry_point_ = 0;
  return graph;
}

std::vector<ScoredNode> HNSW::search_nodes(const DistanceEvaluator& eval, size_t k,
                                           size_t ef) const {
  if (node_count_ == 0 || k == 0) return {};
  auto level_list = [this](size_t l) {
    return [this, l](uint32_t id) { return neighbours(id, l); };
  };
  ScoredNode entry{0, eval.distance_to(0)};
  for (size_t l = params_.max_level; l > 0;) {
    --l;
    entry = greedy_search(level_list(l), entry, eval, params_.prefetch_distance);
  }
  auto visited = pool_->take(node_count_);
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
  if (storage.vector_count() < node_count_) {
    return fail(TorvoError::index("storage holds fewer vectors than the graph has nodes"));
  }
  std::vector<ScoredNode> results;
  if (node_count_ > 0) {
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
    const size_t candidates = filtered ? allowed->recently_visited().size() : count;
    // Nearest first and equal distances by row id (as a scan of the rows orders them), so that
    // which of several rows at one distance a cut at k keeps does not hang on the walk's order.
    const auto nearest_then_row = [&](const ScoredNode& a, const ScoredNode& b) {
      if (distance_less(a.dist, b.dist)) return true;
      if (distance_less(b.dist, a.dist)) return false;
      return storage.row_id_at(a.id) < storage.row_id_at(b.id);
    };
    if (k >= candidates || (filtered && allowed->recently_visited().size() < node_count_ / 10)) {
      // Every candidate is asked for, or the filter passes so few that scoring them costs less
      // than a walk: a walk would answer only the nodes it reaches. The bounds are the graph
      // walk's (lower inclusive, upper exclusive): which of the two runs depends on how much the
      // filter passes, and a row on a bound must not come and go with that.
      std::vector<uint32_t> every;
      if (!filtered) {
        every.resize(count);
        std::iota(every.begin(), every.end(), uint32_t{0});
      }
      const auto& order = filtered ? allowed->recently_visited() : every;
      results.reserve(order.size());
      for (size_t i = 0; i < order.size(); ++i) {
        prefetch(*eval, order, i, params_.prefetch_distance);
        const float d = eval->distance_to(order[i]);
        if (std::isnan(d) || ((filtered || ranged) && !filter.passes(order[i], d))) continue;
        results.push_back(ScoredNode{order[i], d});
      }
    } else {
      auto level_list = [this](size_t l) {
        return [this, l](uint32_t id) { return neighbours(id, l); };
      };
      ScoredNode entry{0, eval->distance_to(0)};
      for (size_t l = params_.max_level; l > 0;) {
        --l;
        entry = greedy_search(level_list(l), entry, *eval, params_.prefetch_distance);
      }
      auto visited = pool_->take(count);
      results = beam_search(level_list(0), entry, params.ef, *eval,
                            (filtered || ranged) ? &filter : nullptr, 2, *visited);
      pool_->give(std::move(visited));
      // NaN distances sort last; they are dropped before the cut, so they take no place of k.
      std::erase_if(results, [](const ScoredNode& n) { return std::isnan(n.dist); });
    }
    std::sort(results.begin(), results.end(), nearest_then_row);
    if (results.size() > k) results.resize(k);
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

std::string default_hnsw_metadata_json() {
  return hnsw_metadata_json(0, HnswBuildParams{}, std::vector<uint64_t>(7, 0));
}

Result<arrow::RecordBatch> HNSW::to_batch() const {
  const uint64_t rows = level_offsets_.back();
  const uint64_t total = list_start_[rows];
  // Checked here, before any list is built, with a text that names the graph: the columnar
  // library would otherwise refuse the offsets only after every neighbour list was copied.
  if (total > static_cast<uint64_t>(INT32_MAX)) {
    return fail(TorvoError::index("HNSW graph too large for 32-bit list offsets"));
  }
  std::vector<int32_t> offsets(rows + 1);
  for (uint64_t r = 0; r <= rows; ++r) offsets[r] = static_cast<int32_t>(list_start_[r]);
  auto off = arrow::Buffer::from_vector(offsets);
  auto shared = [this](const void* data, uint64_t bytes) {
    if (bytes == 0) return arrow::Buffer::empty();
    return arrow::Buffer::wrap(data, static_cast<int64_t>(bytes), lists_);
  };
  auto nb_values = arrow::UInt32Array::make(arrow::DataType::uint32(),
                                            shared(list_ids_.data(), total * sizeof(uint32_t)),
                                            static_cast<int64_t>(total));
  auto d_values = arrow::Float32Array::make(arrow::DataType::float32(),
                                            shared(list_dists_.data(), total * sizeof(float)),
                                            static_cast<int64_t>(total));
  auto ids = arrow::UInt32Array::make(arrow::DataType::uint32(),
                                      shared(row_node_.data(), rows * sizeof(uint32_t)),
                                      static_cast<int64_t>(rows));
  TRY_ASSIGN(auto nlist, arrow::ListArray::make(arrow::Field("item", arrow::DataType::uint32(), true),
                                                off, nb_values));
  TRY_ASSIGN(auto dlist, arrow::ListArray::make(arrow::Field("item", arrow::DataType::float32(), true),
                                                off, d_values));
  const std::vector<uint64_t> level_offsets(level_offsets_.begin(), level_offsets_.end());
  arrow::Metadata meta{{std::string(kMetadataKey),
                        hnsw_metadata_json(entry_point_, params_, level_offsets)}};
  auto stored = std::make_shared<const arrow::Schema>(schema()->with_metadata(std::move(meta)));
  TRY_ASSIGN(auto batch, arrow::RecordBatch::make(stored, {ids, nlist, dlist}));
  return batch;
}

namespace {

// Ordered: the records' members are decoded in the order the text gives them.
using Json = nlohmann::ordered_json;

// Object keys may repeat in text. A listed key repeated in the metadata or in its parameters is
// an error; any other key is skipped with its value, repeated or not (and so is whatever its
// value holds). Parsed with a callback that follows where each object sits.
Result<Json> parse_strict(const std::string& text, std::string* error) {
  enum class Place { kMetadata, kParams, kUnlisted };
  struct Frame {
    Place place;
    bool array;
    std::string key;  // the last key read in an object
    std::unordered_set<std::string> keys;
  };
  static const std::unordered_set<std::string> kMetadataKeys = {"entry_point", "params",
                                                                "level_offsets"};
  static const std::unordered_set<std::string> kParamsKeys = {"max_level", "m", "ef_construction",
                                                              "prefetch_distance"};
  std::vector<Frame> frames;
  std::string dup;
  // A container inside the metadata is its parameters when it is the value of "params" or (in
  // the positional form) an element of its list; anything else is not read for repeats.
  auto place_of_child = [&]() {
    if (frames.empty()) return Place::kMetadata;
    const Frame& parent = frames.back();
    if (parent.place == Place::kMetadata && (parent.array || parent.key == "params")) {
      return Place::kParams;
    }
    return Place::kUnlisted;
  };
  Json::parser_callback_t cb = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        frames.push_back({place_of_child(), event == Json::parse_event_t::array_start, "", {}});
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!frames.empty()) frames.pop_back();
        break;
      case Json::parse_event_t::key: {
        Frame& f = frames.back();
        f.key = parsed.get<std::string>();
        const auto* listed = f.place == Place::kMetadata ? &kMetadataKeys
                             : f.place == Place::kParams ? &kParamsKeys
                                                         : nullptr;
        if (listed && listed->contains(f.key) && !f.keys.insert(f.key).second && dup.empty()) {
          dup = f.key;
        }
        break;
      }
      default: break;
    }
    return true;
  };
  // What an unlisted key holds is dropped before the parse: a number past double range in it
  // would otherwise fail the whole record.
  auto listed = hnsw_metadata_known_members(text);
  if (!listed) {
    *error = "invalid JSON";
    return fail(TorvoError::index(""));
  }
  Json doc = Json::parse(*listed, cb, /*allow_exceptions=*/false);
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

// Both records are decoded as a reader going through the text would: the members of an object
// in the order the text gives them (the parameters' whole object, its own missing fields
// included, where the "params" key stands), the elements of the positional form in order, and
// a required field missing or an array of the wrong length only once the object or the array
// has ended, the first missing field in the order of the record's fields. So of two faults the
// one earlier in the text is the one reported, and a missing outer field only when nothing in
// the object was at fault. (The text is parsed whole before any of it is decoded: text that is
// not JSON, and a repeated field, are refused before any value is read.)
bool read_params(const Json& v, HnswBuildParams* p, std::string* error) {
  const char* names[] = {"max_level", "m", "ef_construction", "prefetch_distance"};
  bool present[4] = {};
  p->prefetch_distance.reset();
  const auto decode = [&](int i, const Json& value) {
    present[i] = true;
    switch (i) {
      case 0:
        return read_uint(value, UINT16_MAX, &p->max_level, error, names[0]);
      case 1:
        return read_uint(value, UINT64_MAX, &p->m, error, names[1]);
      case 2:
        return read_uint(value, UINT64_MAX, &p->ef_construction, error, names[2]);
      default: {
        if (value.is_null()) return true;
        uint64_t d;
        if (!read_uint(value, UINT64_MAX, &d, error, names[3])) return false;
        p->prefetch_distance = d;
        return true;
      }
    }
  };
  if (v.is_array()) {
    for (size_t i = 0; i < std::min<size_t>(v.size(), 4); ++i) {
      if (!decode(static_cast<int>(i), v[i])) return false;
    }
    if (v.size() != 4) {
      *error = "invalid length " + std::to_string(v.size()) +
               ", expected struct HnswBuildParams with 4 elements";
      return false;
    }
    return true;
  }
  if (!v.is_object()) {
    *error = "invalid type: expected struct HnswBuildParams";
    return false;
  }
  for (const auto& [key, value] : v.items()) {
    for (int i = 0; i < 4; ++i) {
      if (key == names[i] && !decode(i, value)) return false;
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (!present[i]) {
      *error = std::string("missing field `") + names[i] + "`";
      return false;
    }
  }
  return true;
}

bool read_metadata(const Json& v, uint32_t* entry, HnswBuildParams* p, std::vector<uint64_t>* offs,
                   std::string* error) {
  const char* names[] = {"entry_point", "params", "level_offsets"};
  bool present[3] = {};
  const auto decode = [&](int i, const Json& value) {
    present[i] = true;
    if (i == 0) return read_uint(value, UINT32_MAX, entry, error, names[0]);
    if (i == 1) return read_params(value, p, error);
    if (!value.is_array()) {
      *error = "invalid type for `level_offsets`: expected a sequence";
      return false;
    }
    offs->clear();
    for (const Json& o : value) {
      uint64_t x;
      if (!read_uint(o, UINT64_MAX, &x, error, names[2])) return false;
      offs->push_back(x);
    }
    return true;
  };
  if (v.is_array()) {
    // Graphs of the older IVF_HNSW files list the parameters first ([params, entry_point,
    // level_offsets]); the entry point is a number and the parameters never are, so the two
    // orders cannot be mistaken for each other.
    int field_at[3] = {0, 1, 2};
    if (v.size() >= 2 && !v[0].is_number() && v[1].is_number()) std::swap(field_at[0], field_at[1]);
    for (size_t i = 0; i < std::min<size_t>(v.size(), 3); ++i) {
      if (!decode(field_at[i], v[i])) return false;
    }
    if (v.size() != 3) {
      *error = "invalid length " + std::to_string(v.size()) +
               ", expected struct HnswMetadata with 3 elements";
      return false;
    }
    return true;
  }
  if (!v.is_object()) {
    *error = "invalid type: expected struct HnswMetadata";
    return false;
  }
  for (const auto& [key, value] : v.items()) {
    for (int i = 0; i < 3; ++i) {
      if (key == names[i] && !decode(i, value)) return false;
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (!present[i]) {
      *error = std::string("missing field `") + names[i] + "`";
      return false;
    }
  }
  return true;
}

TorvoError damaged(const std::string& what, Location loc = Location::current()) {
  return TorvoError::index("damaged HNSW graph: " + what, loc);
}

}  // namespace

Result<std::string> hnsw_metadata_known_members(std::string_view text) {
  static constexpr std::array<json::ListedKey, 4> kParams{
      {{"max_level"}, {"m"}, {"ef_construction"}, {"prefetch_distance"}}};
  static constexpr std::array<json::ListedKey, 3> kMetadata{
      {{"entry_point"}, {"params", kParams}, {"level_offsets"}}};
  return json::listed_members(text, kMetadata);
}

Result<void> check_hnsw_metadata(const std::string& text) {
  std::string error;
  uint32_t entry = 0;
  HnswBuildParams params;
  std::vector<uint64_t> offsets;
  auto doc = parse_strict(text, &error);
  if (!doc || !read_metadata(*doc, &entry, &params, &offsets, &error)) {
    return fail(TorvoError::arrow(error));
  }
  return {};
}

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
  // Every row is checked and its list length taken first, so the lists are copied once, flat.
  const uint64_t used = offsets.back();
  auto lists = std::make_shared<Lists>();
  lists->row_node.resize(used);
  lists->list_start.assign(used + 1, 0);
  for (uint64_t r = 0; r < used; ++r) {
    const auto row = static_cast<int64_t>(r);
    const uint32_t id = ids->value(row);
    if (id >= n) return fail(damaged("node id beyond the node count"));
    const int64_t nb0 = nbs->value_offset(row), nb1 = nb0 + nbs->value_length(row);
    const int64_t d0 = dists->value_offset(row), d1 = d0 + dists->value_length(row);
    if (nb0 < 0 || nb1 > nb_values.length() || d0 < 0 || d1 > d_values.length() || nb1 < nb0 ||
        d1 < d0) {
      return fail(damaged("list outside its values"));
    }
    for (int64_t j = nb0; j < nb0 + std::min(nb1 - nb0, d1 - d0); ++j) {
      if (nb_values.value(j) >= n) return fail(damaged("neighbour id beyond the node count"));
    }
    lists->row_node[r] = id;
    lists->list_start[r + 1] =
        lists->list_start[r] + static_cast<uint64_t>(std::min(nb1 - nb0, d1 - d0));
  }
  lists->ids = FlatArray<uint32_t>(lists->list_start[used]);
  lists->dists = FlatArray<float>(lists->list_start[used]);
  for (uint64_t r = 0; r < used; ++r) {
    const auto row = static_cast<int64_t>(r);
    const uint64_t at = lists->list_start[r], len = lists->list_start[r + 1] - at;
    const int64_t nb0 = nbs->value_offset(row), d0 = dists->value_offset(row);
    for (uint64_t j = 0; j < len; ++j) {
      lists->ids.data()[at + j] = nb_values.value(nb0 + static_cast<int64_t>(j));
      lists->dists.data()[at + j] = d_values.value(d0 + static_cast<int64_t>(j));
    }
  }
  lists->level_offsets = offsets;
  // Rows a writer put out of node order (or twice: the later one holds) get an index by node.
  bool level0_in_order = true;
  for (uint64_t r = 0; r < n && level0_in_order; ++r) level0_in_order = lists->row_node[r] == r;
  if (!level0_in_order) {
    lists->level0_row.assign(n, kNoRow);
    for (uint64_t r = 0; r < n; ++r) lists->level0_row[lists->row_node[r]] = r;
  }
  lists->by_node.resize(levels);
  for (size_t l = 1; l < levels; ++l) {
    bool ascending = true;
    for (uint64_t r = offsets[l] + 1; r < offsets[l + 1] && ascending; ++r) {
      ascending = lists->row_node[r - 1] < lists->row_node[r];
    }
    if (ascending) continue;
    auto& by_node = lists->by_node[l];
    for (uint64_t r = offsets[l]; r < offsets[l + 1]; ++r) by_node.emplace_back(lists->row_node[r], r);
    std::stable_sort(by_node.begin(), by_node.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Of rows for the same node, the last one holds.
    std::vector<std::pair<uint32_t, uint64_t>> last;
    for (size_t k = 0; k < by_node.size(); ++k) {
      if (k + 1 < by_node.size() && by_node[k + 1].first == by_node[k].first) continue;
      last.push_back(by_node[k]);
    }
    by_node = std::move(last);
  }
  for (size_t l = 0; l < levels; ++l) graph.level_counts_.push_back(offsets[l + 1] - offsets[l]);
  graph.adopt(std::move(lists));
  graph.params_ = params;
  graph.entry_point_ = entry;
  graph.pool_ = std::make_unique<VisitedPool>(2 * pool_size());
  return graph;
}

}  // namespace torvo::index
