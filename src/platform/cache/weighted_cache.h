// WeightedCache: a concurrent in-memory cache bounded by the summed weight of its entries rather
// than by their number. Each entry is weighed once, when it is written; when the total weight
// passes the capacity, entries are evicted until it fits again. Keys are a text plus a type
// identity, so one text can hold one value of each type; values are shared immutable handles
// that stay valid for their holders after eviction or replacement.
//
// Evictions hand the allocator's free memory back to the system every 64 MiB of weight evicted,
// so that what the process holds stays near what the entries weigh.
//
// Eviction is a segmented LRU with second chances (as in CLOCK): a new entry starts in the
// probation segment; an entry read since it was placed is not evicted when it reaches the end
// of probation but moves to the protected segment, which holds at most 80% of the capacity and
// overflows back into probation. Victims are taken from the end of probation first, then of
// protected, in the shard whose end entry was placed earliest. A burst of one-off reads
// therefore cannot push out entries that are read again and again, and a hit only marks its
// entry, so lookups share their shard's lock.
//
// Thread-safety: every operation may be called from any thread at once. Entries are spread over
// shards by key hash, each shard with its own reader-writer lock; no lock is held while a
// weigher, an initialiser or a for_each callback runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

#include "platform/base/result.h"
#include "platform/cache/function_ref.h"

namespace cache {

// Identity of a value type: equal for one type, distinct across types. cv-qualifiers are ignored.
class TypeId {
 public:
  template <class T>
  static TypeId of() {
    static const TypeId id(typeid(T));  // hashes the type's name once
    return id;
  }

  std::size_t hash() const { return hash_; }
  const char* name() const { return info_->name(); }
  friend bool operator==(const TypeId& a, const TypeId& b) {
    return a.hash_ == b.hash_ && *a.info_ == *b.info_;
  }

 private:
  explicit TypeId(const std::type_info& info) : info_(&info), hash_(info.hash_code()) {}
  const std::type_info* info_;
  std::size_t hash_;
};

// A key as the cache stores it.
struct Key {
  std::string text;
  TypeId type;
};

// A key to look up without copying its text.
struct KeyView {
  std::string_view text;
  TypeId type;

  KeyView(std::string_view t, TypeId ty) : text(t), type(ty) {}
  KeyView(const Key& key)
      : text(key.text), type(key.type) {}  // NOLINT(google-explicit-constructor)
};

// Values are type-erased shared immutable handles; the key's type says what they point to.
using Value = std::shared_ptr<const void>;

// Weight of an entry, computed once when it is written. Without a weigher every entry weighs 1.
using Weigher = std::function<std::uint32_t(KeyView, const Value&)>;

// The one failure of get_or_init: its initialisers were abandoned too often.
struct Error {
  std::string message;
};

class WeightedCache {
 public:
  // `capacity` bounds the total weight; 0 makes a cache that stores nothing.
  explicit WeightedCache(std::uint64_t capacity, Weigher weigher = {});
  ~WeightedCache();
  WeightedCache(const WeightedCache&) = delete;
  WeightedCache& operator=(const WeightedCache&) = delete;

  // The value under `key`, or null. A hit counts as a use for eviction.
  Value get(KeyView key);

  // Stores `value` under `key`, replacing an entry with an equal key (whose value its holders
  // keep). May evict other entries. A value heavier than the capacity is not kept, and the entry
  // it replaces is gone too. REQUIRES: value is not null.
  void insert(Key key, Value value);

  // Get-or-initialise with de-duplicated loading. Returns the stored value if there is one.
  // Otherwise exactly one of the concurrent callers for `key` runs its own `init`; the others
  // wait and receive what that init returned. A non-null result is stored (subject to capacity
  // like insert) before it is returned; a null result ("no value") is returned to all and
  // nothing is stored. If the running init is abandoned by an exception, the exception goes to
  // its caller, nothing is stored, and the waiting callers try again: one of them runs its own
  // init. A caller that has seen 200 abandoned inits gives up with an Error. An init must not
  // ask for its own key: it would wait for itself.
  base::Result<Value, Error> get_or_init(Key key, FunctionRef<Value()> init);

  // Calls `fn` for each entry present when its shard is visited; entries written or evicted
  // meanwhile may or may not be seen. `fn` runs without any lock held, so it may use the cache.
  void for_each(const std::function<void(const Key&, const Value&)>& fn) const;

  std::uint64_t capacity() const { return capacity_; }
  // Both observers read counters without locking; they lag in-flight writes.
  std::uint64_t entry_count() const;
  std::uint64_t total_weight() const;

  // "WeightedCache { capacity: C, entry_count: N, total_weight: W }".
  std::string debug_string() const;

  // Test hook: how many callers are waiting for an in-flight init of `key`.
  std::size_t TEST_waiter_count(KeyView key) const;
  // Test hook: what every cache of the process calls to hand the allocator's free memory back
  // to the system (null: the allocator's own release).
  static void TEST_set_memory_releaser(void (*release)());

 private:
  struct Node;
  struct Shard;
  struct Pending;

  std::size_t shard_index(std::size_t hash) const;
  // The shard of `hash`, made when first written; shard_if_made gives null until then.
  Shard& shard_for(std::size_t hash) const;
  Shard* shard_if_made(std::size_t index) const;
  // The helpers ending in _locked REQUIRE the shard's lock held exclusively. None destroys a
  // value: what they take out is handed back to be released after unlocking.
  // Writes the entry, moving `replaced` out of an equal key's entry. Returns false (leaving `key`
  // and `value` unmoved) when the value is too heavy to keep.
  bool store_locked(Shard& shard, std::size_t hash, Key&& key, Value&& value, std::uint32_t weight,
                    Value& replaced);
  Value unlink_locked(Shard& shard, Node& node);
  void protect_locked(Shard& shard, Node& node);
  // The next entry to evict from one segment of `shard`, after giving second chances; null
  // when none is left in that segment.
  Node* victim_locked(Shard& shard, bool from_protected);
  void publish_tails_locked(Shard& shard);
  void evict_until_within_capacity();
  bool evict_one();
  std::uint32_t weigh(KeyView key, const Value& value) const;

  const std::uint64_t capacity_;
  const std::uint64_t protected_capacity_;
  const Weigher weigher_;
  // kShardCount of them (one without capacity), each made when first written: a cache that
  // holds a few entries, as most do in a short process, has only the memory of their shards.
  std::unique_ptr<std::atomic<Shard*>[]> shards_;
  std::atomic<std::uint64_t> total_weight_{0};
  std::atomic<std::uint64_t> protected_weight_{0};
  std::atomic<std::uint64_t> entry_count_{0};
  // Weight evicted since the allocator's free memory was last handed back to the system.
  std::atomic<std::uint64_t> evicted_since_release_{0};
  // Placement epochs: advanced whenever an entry is placed at the front of a segment. Shards are
  // compared by the epoch of their end entries.
  std::atomic<std::uint64_t> epoch_{1};
};

}  // namespace cache
