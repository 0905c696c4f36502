#include "platform/cache/weighted_cache.h"

#include <fmt/format.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cassert>
#include <condition_variable>
#include <limits>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/intended_wrap.h"

namespace cache {
namespace {

constexpr std::size_t kShardBits = 6;
constexpr std::size_t kShardCount = std::size_t{1} << kShardBits;

// A cache of no capacity keeps nothing but the loads under way, so one shard serves it; a
// process makes several (every disabled cache), and each of 64 shards would touch 16 KiB.
std::size_t shard_count(std::uint64_t capacity) { return capacity == 0 ? 1 : kShardCount; }
constexpr int kMaxInitRetries = 200;
constexpr std::uint64_t kNoTail = std::numeric_limits<std::uint64_t>::max();

// The allocator keeps what a process frees for its next allocations, and a long run of entries
// that come and go (each table version's manifest, a little larger than the last) leaves it
// holding ever more of them in pieces too small to serve the next: resident memory rose past
// the cache's capacity by about what it evicted. Every this much weight evicted, the free memory
// goes back to the system, so at most about this much is held beyond what the entries weigh.
constexpr std::uint64_t kReleaseAfterEvicted = std::uint64_t{64} << 20;

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

std::atomic<void (*)()> memory_releaser{&release_free_memory};

// A hash mix: the multiplies are meant to wrap modulo 2^64.
KEV_INTENDED_WRAP std::size_t hash_key(KeyView key) {
  // splitmix64 finaliser over the text hash and the type hash, so that the shard (top bits) and
  // the bucket inside a shard (low bits) come from well-mixed bits.
  std::uint64_t x = std::hash<std::string_view>{}(key.text) ^
                    (static_cast<std::uint64_t>(key.type.hash()) * 0x9e3779b97f4a7c15ULL);
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return static_cast<std::size_t>(x);
}

// A key with its hash, as the shard maps hold it; Probe is the borrowed form used to look up.
struct StoredKey {
  Key key;
  std::size_t hash;
};
struct Probe {
  KeyView key;
  std::size_t hash;
};

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(const StoredKey& k) const { return k.hash; }
  std::size_t operator()(const Probe& k) const { return k.hash; }
};

struct KeyEq {
  using is_transparent = void;
  static bool same(std::size_t ha, KeyView a, std::size_t hb, KeyView b) {
    return ha == hb && a.type == b.type && a.text == b.text;
  }
  bool operator()(const StoredKey& a, const StoredKey& b) const {
    return same(a.hash, a.key, b.hash, b.key);
  }
  bool operator()(const Probe& a, const StoredKey& b) const {
    return same(a.hash, a.key, b.hash, b.key);
  }
  bool operator()(const StoredKey& a, const Probe& b) const {
    return same(a.hash, a.key, b.hash, b.key);
  }
};

template <class V>
using KeyMap = std::unordered_map<StoredKey, V, KeyHash, KeyEq>;

}  // namespace

struct WeightedCache::Node {
  const StoredKey* key = nullptr;  // the key of this node's map entry; map nodes never move
  Value value;
  std::uint32_t weight = 0;
  std::uint64_t epoch = 0;  // when it was placed at the front of its segment
  bool in_protected = false;
  // Set by hits, which hold the shard lock shared; cleared under the exclusive lock.
  std::atomic<bool> referenced{false};
  Node* prev = nullptr;  // towards the front (more recently placed) of its segment
  Node* next = nullptr;
};

// One in-flight init. Guarded by the lock of its shard.
struct WeightedCache::Pending {
  enum class State { kLoading, kDone, kAbandoned };
  std::condition_variable_any done;
  State state = State::kLoading;
  Value value;  // the init's result once kDone (may be null: "no value")
  std::size_t waiters = 0;
};

struct alignas(64) WeightedCache::Shard {
  // Intrusive list over nodes that live inside `entries`: front = most recently placed.
  struct List {
    Node* front = nullptr;
    Node* back = nullptr;

    bool empty() const { return front == nullptr; }
    void push_front(Node* n) {
      n->prev = nullptr;
      n->next = front;
      (front ? front->prev : back) = n;
      front = n;
    }
    void remove(Node* n) {
      (n->prev ? n->prev->next : front) = n->next;
      (n->next ? n->next->prev : back) = n->prev;
      n->prev = n->next = nullptr;
    }
  };

  // Lock order: a thread holds at most one shard lock at a time. Hits take it shared; writes,
  // evictions and in-flight loads take it exclusively.
  mutable std::shared_mutex mu;
  KeyMap<Node> entries;                      // guarded by mu
  List probation;                            // guarded by mu (exclusive)
  List protected_list;                       // guarded by mu (exclusive)
  KeyMap<std::shared_ptr<Pending>> pending;  // guarded by mu (exclusive)
  // Epochs of the two segments' end entries (kNoTail when empty). Written under mu, read
  // without it to choose the shard to evict from.
  std::atomic<std::uint64_t> probation_tail{kNoTail};
  std::atomic<std::uint64_t> protected_tail{kNoTail};
};

WeightedCache::WeightedCache(std::uint64_t capacity, Weigher weigher)
    : capacity_(capacity),
      protected_capacity_(capacity - capacity / 5),
      weigher_(std::move(weigher)),
      shards_(new std::atomic<Shard*>[shard_count(capacity)]()) {}

WeightedCache::~WeightedCache() {
  for (std::size_t i = 0; i < shard_count(capacity_); ++i) {
    delete shards_[i].load(std::memory_order_acquire);
  }
}

std::size_t WeightedCache::shard_index(std::size_t hash) const {
  if (capacity_ == 0) return 0;
  return hash >> (std::numeric_limits<std::size_t>::digits - kShardBits);
}

WeightedCache::Shard* WeightedCache::shard_if_made(std::size_t index) const {
  return shards_[index].load(std::memory_order_acquire);
}

WeightedCache::Shard& WeightedCache::shard_for(std::size_t hash) const {
  std::atomic<Shard*>& slot = shards_[shard_index(hash)];
  Shard* shard = slot.load(std::memory_order_acquire);
  if (shard != nullptr) [[likely]] {
    return *shard;
  }
  auto made = std::make_unique<Shard>();
  if (slot.compare_exchange_strong(shard, made.get(), std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
    return *made.release();
  }
  return *shard;  // another thread made it first
}

std::uint32_t WeightedCache::weigh(KeyView key, const Value& value) const {
  return weigher_ ? weigher_(key, value) : 1;
}

std::uint64_t WeightedCache::entry_count() const {
  return entry_count_.load(std::memory_order_relaxed);
}

std::uint64_t WeightedCache::total_weight() const {
  return total_weight_.load(std::memory_order_relaxed);
}

namespace {
// A hit: marks the entry as used since it was placed. Skips the write when already marked, so
// that entries read from many threads do not bounce their cache line.
void mark_used(std::atomic<bool>& referenced) {
  if (!referenced.load(std::memory_order_relaxed)) {
    referenced.store(true, std::memory_order_relaxed);
  }
}
}  // namespace

void WeightedCache::publish_tails_locked(Shard& shard) {
  shard.probation_tail.store(shard.probation.empty() ? kNoTail : shard.probation.back->epoch,
                             std::memory_order_relaxed);
  shard.protected_tail.store(
      shard.protected_list.empty() ? kNoTail : shard.protected_list.back->epoch,
      std::memory_order_relaxed);
}

void WeightedCache::protect_locked(Shard& shard, Node& node) {
  shard.probation.remove(&node);
  node.in_protected = true;
  node.epoch = epoch_.fetch_add(1, std::memory_order_relaxed) + 1;
  shard.protected_list.push_front(&node);
  protected_weight_.fetch_add(node.weight, std::memory_order_relaxed);
  // Overflow goes back to the front of probation, where it must earn its place again.
  while (!shard.protected_list.empty() &&
         protected_weight_.load(std::memory_order_relaxed) > protected_capacity_) {
    Node* last = shard.protected_list.back;
    shard.protected_list.remove(last);
    last->in_protected = false;
    last->referenced.store(false, std::memory_order_relaxed);
    protected_weight_.fetch_sub(last->weight, std::memory_order_relaxed);
    shard.probation.push_front(last);
  }
}

WeightedCache::Node* WeightedCache::victim_locked(Shard& shard, bool from_protected) {
  // Every pass clears one mark and no hit can set one meanwhile, so this ends.
  Shard::List& list = from_protected ? shard.protected_list : shard.probation;
  while (Node* node = list.back) {
    if (!node->referenced.exchange(false, std::memory_order_relaxed)) return node;
    if (from_protected) {
      shard.protected_list.remove(node);
      node->epoch = epoch_.fetch_add(1, std::memory_order_relaxed) + 1;
      shard.protected_list.push_front(node);
    } else {
      protect_locked(shard, *node);
    }
  }
  return nullptr;
}

Value WeightedCache::unlink_locked(Shard& shard, Node& node) {
  total_weight_.fetch_sub(node.weight, std::memory_order_relaxed);
  entry_count_.fetch_sub(1, std::memory_order_relaxed);
  if (node.in_protected) protected_weight_.fetch_sub(node.weight, std::memory_order_relaxed);
  (node.in_protected ? shard.protected_list : shard.probation).remove(&node);
  Value value = std::move(node.value);
  shard.entries.erase(shard.entries.find(Probe{node.key->key, node.key->hash}));
  publish_tails_locked(shard);
  return value;
}

bool WeightedCache::store_locked(Shard& shard, std::size_t hash, Key&& key, Value&& value,
                                 std::uint32_t weight, Value& replaced) {
  if (auto it = shard.entries.find(Probe{key, hash}); it != shard.entries.end()) {
    replaced = unlink_locked(shard, it->second);
  }
  if (capacity_ == 0 || weight > capacity_) return false;
  auto [it, inserted] = shard.entries.try_emplace(StoredKey{std::move(key), hash});
  assert(inserted);
  Node& node = it->second;
  node.key = &it->first;
  node.value = std::move(value);
  node.weight = weight;
  node.epoch = epoch_.fetch_add(1, std::memory_order_relaxed) + 1;
  shard.probation.push_front(&node);
  total_weight_.fetch_add(weight, std::memory_order_relaxed);
  entry_count_.fetch_add(1, std::memory_order_relaxed);
  publish_tails_locked(shard);
  return true;
}

bool WeightedCache::evict_one() {
  while (true) {
    // The shard whose probation end was placed earliest; protected only when probation is
    // empty everywhere.
    std::size_t victim_shard = kShardCount;
    bool from_protected = false;
    std::uint64_t oldest = kNoTail;
    for (bool protected_segment : {false, true}) {
      for (std::size_t i = 0; i < shard_count(capacity_); ++i) {
        const Shard* made = shard_if_made(i);
        if (made == nullptr) continue;  // never written: holds nothing
        const auto& tail = protected_segment ? made->protected_tail : made->probation_tail;
        const std::uint64_t epoch = tail.load(std::memory_order_relaxed);
        if (epoch < oldest) {
          oldest = epoch;
          victim_shard = i;
        }
      }
      if (victim_shard != kShardCount) {
        from_protected = protected_segment;
        break;
      }
    }
    if (victim_shard == kShardCount) return false;

    Value released;  // destroyed after the lock is dropped
    std::uint32_t evicted_weight = 0;
    {
      Shard& shard = *shard_if_made(victim_shard);
      std::unique_lock lock(shard.mu);
      Node* node = victim_locked(shard, from_protected);
      if (node == nullptr) {  // all had second chances, or the shard changed: choose again
        publish_tails_locked(shard);
        continue;
      }
      evicted_weight = node->weight;
      released = unlink_locked(shard, *node);
    }
    released.reset();
    evicted_since_release_.fetch_add(evicted_weight, std::memory_order_relaxed);
    return true;
  }
}

void WeightedCache::evict_until_within_capacity() {
  bool evicted = false;
  while (total_weight_.load(std::memory_order_relaxed) > capacity_ && evict_one()) {
    evicted = true;
  }
  if (!evicted) return;
  // One caller releases for all that passed the mark meanwhile.
  std::uint64_t seen = evicted_since_release_.load(std::memory_order_relaxed);
  while (seen >= kReleaseAfterEvicted &&
         !evicted_since_release_.compare_exchange_weak(seen, 0, std::memory_order_relaxed)) {
  }
  if (seen >= kReleaseAfterEvicted) memory_releaser.load(std::memory_order_relaxed)();
}

Value WeightedCache::get(KeyView key) {
  const std::size_t hash = hash_key(key);
  Shard* made = shard_if_made(shard_index(hash));
  if (made == nullptr) return nullptr;
  Shard& shard = *made;
  std::shared_lock lock(shard.mu);
  auto it = shard.entries.find(Probe{key, hash});
  if (it == shard.entries.end()) return nullptr;
  mark_used(it->second.referenced);
  return it->second.value;
}

void WeightedCache::insert(Key key, Value value) {
  assert(value != nullptr);
  const std::uint32_t weight = weigh(key, value);
  const std::size_t hash = hash_key(key);
  Shard& shard = shard_for(hash);
  Value replaced;  // released, with an unkept `value`, outside the lock
  {
    std::unique_lock lock(shard.mu);
    store_locked(shard, hash, std::move(key), std::move(value), weight, replaced);
  }
  value.reset();
  replaced.reset();
  evict_until_within_capacity();
}

base::Result<Value, Error> WeightedCache::get_or_init(Key key, FunctionRef<Value()> init) {
  const std::size_t hash = hash_key(key);
  Shard& shard = shard_for(hash);
  {
    std::shared_lock lock(shard.mu);  // the common case, a hit, shares the lock
    if (auto it = shard.entries.find(Probe{key, hash}); it != shard.entries.end()) {
      mark_used(it->second.referenced);
      return it->second.value;
    }
  }
  int abandoned_seen = 0;
  std::unique_lock lock(shard.mu);
  while (true) {
    const Probe probe{key, hash};
    if (auto it = shard.entries.find(probe); it != shard.entries.end()) {
      mark_used(it->second.referenced);
      return it->second.value;
    }

    if (auto it = shard.pending.find(probe); it != shard.pending.end()) {
      std::shared_ptr<Pending> pending = it->second;
      ++pending->waiters;
      pending->done.wait(lock, [&] { return pending->state != Pending::State::kLoading; });
      --pending->waiters;
      if (pending->state == Pending::State::kDone) return pending->value;
      // Its loader was abandoned: look again, and load ourselves if nobody else has started.
      if (++abandoned_seen >= kMaxInitRetries) {
        return std::unexpected(Error{fmt::format(
            "Too many retries. Tried to read the return value from the `init` future but failed "
            "{} times. Maybe the `init` kept panicking?",
            abandoned_seen)});
      }
      continue;
    }

    auto pending = std::make_shared<Pending>();
    shard.pending.emplace(StoredKey{key, hash}, pending);
    // Settles the in-flight slot and wakes its waiters. REQUIRES: lock held, `key` not yet
    // moved. Looks the slot up again: other keys' slots may have rehashed the map meanwhile.
    auto settle = [&](Pending::State state, const Value& value) {
      pending->state = state;
      pending->value = value;
      shard.pending.erase(shard.pending.find(Probe{key, hash}));
      pending->done.notify_all();
    };

    lock.unlock();
    Value value;
    std::uint32_t weight = 0;
    try {
      value = init();
      if (value) weight = weigh(key, value);
    } catch (...) {
      lock.lock();
      settle(Pending::State::kAbandoned, nullptr);
      throw;
    }
    lock.lock();
    settle(Pending::State::kDone, value);
    if (value) {
      Value replaced;
      store_locked(shard, hash, std::move(key), Value(value), weight, replaced);
      lock.unlock();
      replaced.reset();
      evict_until_within_capacity();
    }
    return value;
  }
}

void WeightedCache::for_each(const std::function<void(const Key&, const Value&)>& fn) const {
  std::vector<std::pair<Key, Value>> batch;
  for (std::size_t i = 0; i < shard_count(capacity_); ++i) {
    const Shard* shard = shard_if_made(i);
    if (shard == nullptr) continue;
    batch.clear();
    {
      std::shared_lock lock(shard->mu);
      batch.reserve(shard->entries.size());
      for (const auto& [stored, node] : shard->entries) {
        batch.emplace_back(stored.key, node.value);
      }
    }
    for (const auto& [key, value] : batch) fn(key, value);
  }
}

std::string WeightedCache::debug_string() const {
  return fmt::format("WeightedCache {{ capacity: {}, entry_count: {}, total_weight: {} }}",
                     capacity_, entry_count(), total_weight());
}

void WeightedCache::TEST_set_memory_releaser(void (*release)()) {
  memory_releaser.store(release != nullptr ? release : &release_free_memory,
                        std::memory_order_relaxed);
}

std::size_t WeightedCache::TEST_waiter_count(KeyView key) const {
  const std::size_t hash = hash_key(key);
  const Shard* shard = shard_if_made(shard_index(hash));
  if (shard == nullptr) return 0;
  std::shared_lock lock(shard->mu);
  auto it = shard->pending.find(Probe{key, hash});
  return it == shard->pending.end() ? 0 : it->second->waiters;
}

}  // namespace cache
