// TorvoCache: the engine's in-memory cache of decoded objects (manifests, file metadata, index
// parts), bounded by the total byte size of what it holds.
//
// An entry is found by a key text together with the type of its value, so one text can hold
// one value of each type. Entries are weighed by the deep size of their value (deep_size.h)
// when they are written. Handles derived with with_key_prefix() add a prefix to every key and
// share the store, its capacity and the hit and miss counters with their root; a
// WeakTorvoCache does the same without keeping the store alive.
//
// Callers normally go through typed keys (cache_keys.h) rather than key texts:
//   auto manifest = cache.get_or_insert_keyed(ManifestKey{version, e_tag}, [&] { return load(); });
//
// Thread-safety: handles are cheap to copy; every operation may run on any thread at once.
// Values are immutable and shared: a value handed out stays valid after eviction.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/cache/weighted_cache.h"
#include "torvo/cache/deep_size.h"
#include "torvo/core/error.h"

namespace torvo {

// The value type stored under a key kind, for kinds declared apart from their value type:
//   template <> struct CacheValueOf<ManifestKey> { using type = table::Manifest; };
// A key kind may instead name it itself with a member `using Value = ...;`.
template <class K>
struct CacheValueOf;

namespace cache_internal {
template <class K>
concept NamesValue = requires {
  typename K::Value;
};

template <class K>
struct ValueOf {};
template <NamesValue K>
struct ValueOf<K> {
  using type = typename K::Value;
};
template <class K>
requires(!NamesValue<K>) && requires { typename CacheValueOf<K>::type; }
struct ValueOf<K> {
  using type = typename CacheValueOf<K>::type;
};
}  // namespace cache_internal

template <class K>
using CacheValue = typename cache_internal::ValueOf<K>::type;

// A typed cache key: renders its key text and fixes the one value type stored under it.
template <class K>
concept CacheKey = requires(const K& key) {
  typename CacheValue<K>;
  { key.key_text() } -> std::convertible_to<std::string_view>;
};

// An object known only through an interface I, cached as a shared handle to I. It reports its
// concrete size and what it owns, so that it can be weighed.
template <class I>
concept CacheableObject = requires(const I& object, DeepSizeContext& ctx) {
  { object.shallow_size() } -> std::convertible_to<std::uint64_t>;
  { object.deep_size_within(ctx) } -> std::convertible_to<std::uint64_t>;
};

// Hit and miss counters shared by a root handle and everything derived from it.
struct CacheStats {
  std::atomic<std::uint64_t> hits{0};
  std::atomic<std::uint64_t> misses{0};
};

// The size function of one value type: the bytes an entry holding `record` stands for.
using RecordSizeFn = std::uint64_t (*)(const void* record);

// The platform cache's value for one entry: the value, type-erased, with its size function.
struct SizedRecord {
  std::shared_ptr<const void> record;
  cache::TypeId type;
  RecordSizeFn size_fn;
};

namespace cache_internal {

using ErasedValue = std::shared_ptr<const void>;
using ErasedLoader = cache::FunctionRef<Result<ErasedValue>()>;

// What a get-or-insert reports when another call's load failed and its error stayed there.
enum class LostError { kStrong, kWeak };

std::string full_key(std::string_view prefix, std::string_view key);
ErasedValue get(cache::WeightedCache& store, std::string_view prefix, std::string_view key,
                cache::TypeId type, CacheStats& stats);
void insert(cache::WeightedCache& store, std::string_view prefix, std::string_view key,
            cache::TypeId type, ErasedValue value, RecordSizeFn size_fn);
Result<ErasedValue> get_or_insert(cache::WeightedCache& store, std::string_view prefix,
                                  std::string_view key, cache::TypeId type, RecordSizeFn size_fn,
                                  CacheStats& stats, ErasedLoader loader, LostError lost);
std::size_t waiter_count(const cache::WeightedCache& store, std::string_view prefix,
                         std::string_view key, cache::TypeId type);

// The value of a loader's Result<V>.
template <class F>
using LoadedValue = typename std::invoke_result_t<F&>::value_type;

// Runs `loader` and moves its value into a new shared handle.
template <class V, class F>
Result<ErasedValue> load_shared(F& loader) {
  TRY_ASSIGN(V value, loader());
  return ErasedValue(std::make_shared<const V>(std::move(value)));
}

// The stored form of an interface object: one shared handle to it.
template <class I>
using ObjectHandle = std::shared_ptr<I>;

}  // namespace cache_internal

class WeakTorvoCache;

class TorvoCache {
 public:
  // A root cache holding at most `capacity` bytes of entries.
  static TorvoCache with_capacity(std::uint64_t capacity);
  // A root cache that keeps nothing: inserts are dropped and every lookup misses.
  static TorvoCache disabled();

  // A handle sharing this one's store and counters whose keys are set apart by `prefix` (taken
  // as is, no escaping): its prefix is this handle's prefix, then `prefix`, then "/".
  TorvoCache with_key_prefix(std::string_view prefix) const;

  // Stores `value` under `key`, replacing what was stored under the same key and type.
  template <class V>
  void insert(std::string_view key, std::shared_ptr<V> value) const {
    using T = std::remove_cv_t<V>;
    static_assert(DeepSize<T>, "cached values implement DeepSize (deep_size.h)");
    cache_internal::insert(*cache_, prefix_, key, cache::TypeId::of<T>(), std::move(value),
                           &size_of_record<T>);
  }

  // The V stored under `key`, or null. Counts a hit or a miss.
  template <class V>
  std::shared_ptr<const V> get(std::string_view key) const {
    return std::static_pointer_cast<const V>(
        cache_internal::get(*cache_, prefix_, key, cache::TypeId::of<V>(), *stats_));
  }

  // The V stored under `key`; when there is none, runs `loader` (returning Result<V>) and
  // stores its value. Concurrent calls for the same key and type share one load: the others
  // wait and get the same value. A failed load stores nothing; its error goes to the call whose
  // loader ran, and the calls that waited get Internal "Failed to retrieve error from cache
  // loader". No lock is held while the loader runs.
  template <class F, DeepSize V = cache_internal::LoadedValue<F>>
  Result<std::shared_ptr<const V>> get_or_insert(std::string_view key, F&& loader) const {
    auto erased = [&] { return cache_internal::load_shared<V>(loader); };
    TRY_ASSIGN(auto value, cache_internal::get_or_insert(
                               *cache_, prefix_, key, cache::TypeId::of<V>(), &size_of_record<V>,
                               *stats_, erased, cache_internal::LostError::kStrong));
    return std::static_pointer_cast<const V>(std::move(value));
  }

  // An object known through the interface I, stored as a shared handle to I.
  template <CacheableObject I>
  void insert_object(std::string_view key, std::shared_ptr<I> object) const {
    using Handle = cache_internal::ObjectHandle<I>;
    cache_internal::insert(*cache_, prefix_, key, cache::TypeId::of<Handle>(),
                           std::make_shared<const Handle>(std::move(object)), &size_of_object<I>);
  }

  template <CacheableObject I>
  std::shared_ptr<I> get_object(std::string_view key) const {
    auto handle = get<cache_internal::ObjectHandle<I>>(key);
    return handle ? *handle : nullptr;
  }

  // Typed-key forms: the key kind supplies the key text and the value type.
  template <CacheKey K>
  void insert_keyed(const K& key, std::shared_ptr<const CacheValue<K>> value) const {
    insert<const CacheValue<K>>(key.key_text(), std::move(value));
  }
  template <CacheKey K>
  std::shared_ptr<const CacheValue<K>> get_keyed(const K& key) const {
    return get<CacheValue<K>>(key.key_text());
  }
  template <CacheKey K, class F>
  Result<std::shared_ptr<const CacheValue<K>>> get_or_insert_keyed(const K& key, F&& loader) const {
    return get_or_insert<F, CacheValue<K>>(key.key_text(), std::forward<F>(loader));
  }
  // For key kinds whose value is an interface object (CacheValue<K> is the interface).
  template <CacheKey K>
  void insert_object_keyed(const K& key, std::shared_ptr<CacheValue<K>> object) const {
    insert_object<CacheValue<K>>(key.key_text(), std::move(object));
  }
  template <CacheKey K>
  std::shared_ptr<CacheValue<K>> get_object_keyed(const K& key) const {
    return get_object<CacheValue<K>>(key.key_text());
  }

  // Observers for diagnostics; they may lag writes in flight.
  std::uint64_t entry_count() const { return cache_->entry_count(); }
  std::uint64_t total_weight() const { return cache_->total_weight(); }
  std::uint64_t hits() const { return stats_->hits.load(std::memory_order_relaxed); }
  std::uint64_t misses() const { return stats_->misses.load(std::memory_order_relaxed); }
  const std::string& prefix() const { return prefix_; }
  // Whether `other` is a copy of this handle: the same store, counters and prefix.
  bool same_handle(const TorvoCache& other) const {
    return cache_ == other.cache_ && stats_ == other.stats_ && prefix_ == other.prefix_;
  }

  // As a part of a cached value: the sizes of all entries, each measured afresh by its own size
  // function (not capped to 32 bits); the store counts once per measurement.
  std::uint64_t deep_size_within(DeepSizeContext& ctx) const;
  // A handle held by value inside a cached value, counted as the shared part it stands for:
  // one handle's size plus the entries, the first time the measurement reaches the store.
  std::uint64_t deep_size_as_part(DeepSizeContext& ctx) const;

  // "TorvoCache { cache: <the store's own rendering> }".
  std::string debug_string() const;

  // Size function of value type V: one shared handle plus the deep size of the value (the
  // handle as it is here, pointer and control block: 16 bytes, where a one-word handle would
  // count 8; the weight is what an entry costs this process), unless
  // V fixes its own entry weight with `static uint64_t cache_entry_size(const V&)`. That is for
  // values whose walk would count what other entries already weigh (an opened index whose parts
  // are entries of their own), or whose weight is a fixed rule rather than a walk of memory.
  template <DeepSize V>
  static std::uint64_t size_of_record(const void* record) {
    const V& value = *static_cast<const V*>(record);
    if constexpr (requires {
                    { V::cache_entry_size(value) } -> std::convertible_to<std::uint64_t>;
                  }) {
      return V::cache_entry_size(value);
    } else {
      return sizeof(std::shared_ptr<const V>) + deep_size(value);
    }
  }
  // Weigher of the store: the record's size, limited to 4,294,967,295.
  static std::uint32_t weigh(cache::KeyView key, const cache::Value& record);

  // Test hook: callers waiting for an in-flight load of `key` as V.
  template <class V>
  std::size_t TEST_waiter_count(std::string_view key) const {
    return cache_internal::waiter_count(*cache_, prefix_, key, cache::TypeId::of<V>());
  }

 private:
  friend class WeakTorvoCache;

  TorvoCache(std::shared_ptr<cache::WeightedCache> cache, std::string prefix,
             std::shared_ptr<CacheStats> stats)
      : cache_(std::move(cache)), prefix_(std::move(prefix)), stats_(std::move(stats)) {}

  // Size function of an interface object's entry: the wrapper handle, the interface handle, the
  // object's concrete size and what it owns, with the object itself counted as visited.
  template <CacheableObject I>
  static std::uint64_t size_of_object(const void* record) {
    const auto& handle = *static_cast<const cache_internal::ObjectHandle<I>*>(record);
    DeepSizeContext ctx;
    std::uint64_t size = 2 * sizeof(cache_internal::ObjectHandle<I>);
    if (handle && ctx.first_visit(handle.get())) {
      size += handle->shallow_size() + handle->deep_size_within(ctx);
    }
    return size;
  }

  // The sizes of all entries, each measured afresh by its own size function.
  std::uint64_t entries_size() const;

  std::shared_ptr<cache::WeightedCache> cache_;
  std::string prefix_;  // empty in a root handle; ends with "/" in a derived one
  std::shared_ptr<CacheStats> stats_;
};

// A prefixed handle that does not keep the store alive. While the store exists it behaves as
// the TorvoCache it came from (same keys, entries and counters). Once the store is gone, get
// finds nothing, insert stores nothing and returns false, and get_or_insert runs the loader
// itself and returns its result without caching it; the counters no longer change.
class WeakTorvoCache {
 public:
  static WeakTorvoCache from_cache(const TorvoCache& cache);

  template <class V>
  std::shared_ptr<const V> get(std::string_view key) const {
    auto store = inner_.lock();
    if (!store) return nullptr;
    return std::static_pointer_cast<const V>(
        cache_internal::get(*store, prefix_, key, cache::TypeId::of<V>(), *stats_));
  }

  // True when stored, false when the store is gone.
  template <class V>
  bool insert(std::string_view key, std::shared_ptr<V> value) const {
    using T = std::remove_cv_t<V>;
    static_assert(DeepSize<T>, "cached values implement DeepSize (deep_size.h)");
    auto store = inner_.lock();
    if (!store) return false;
    cache_internal::insert(*store, prefix_, key, cache::TypeId::of<T>(), std::move(value),
                           &TorvoCache::size_of_record<T>);
    return true;
  }

  // As TorvoCache::get_or_insert; calls that waited for a failed load get Internal "Failed to
  // receive error from cache init function".
  template <class F, DeepSize V = cache_internal::LoadedValue<F>>
  Result<std::shared_ptr<const V>> get_or_insert(std::string_view key, F&& loader) const {
    auto erased = [&] { return cache_internal::load_shared<V>(loader); };
    auto store = inner_.lock();
    cache_internal::ErasedValue value;
    if (!store) {
      TRY_ASSIGN(value, erased());
    } else {
      TRY_ASSIGN(value, cache_internal::get_or_insert(*store, prefix_, key, cache::TypeId::of<V>(),
                                                      &TorvoCache::size_of_record<V>, *stats_,
                                                      erased, cache_internal::LostError::kWeak));
    }
    return std::static_pointer_cast<const V>(std::move(value));
  }

  template <CacheKey K>
  std::shared_ptr<const CacheValue<K>> get_keyed(const K& key) const {
    return get<CacheValue<K>>(key.key_text());
  }
  template <CacheKey K>
  bool insert_keyed(const K& key, std::shared_ptr<const CacheValue<K>> value) const {
    return insert<const CacheValue<K>>(key.key_text(), std::move(value));
  }
  template <CacheKey K, class F>
  Result<std::shared_ptr<const CacheValue<K>>> get_or_insert_keyed(const K& key, F&& loader) const {
    return get_or_insert<F, CacheValue<K>>(key.key_text(), std::forward<F>(loader));
  }

  std::uint64_t hits() const { return stats_->hits.load(std::memory_order_relaxed); }
  std::uint64_t misses() const { return stats_->misses.load(std::memory_order_relaxed); }
  const std::string& prefix() const { return prefix_; }

  // "WeakTorvoCache { inner: (Weak), prefix: \"a/\", hits: 3, misses: 1 }".
  std::string debug_string() const;

 private:
  WeakTorvoCache(std::weak_ptr<cache::WeightedCache> inner, std::string prefix,
                 std::shared_ptr<CacheStats> stats)
      : inner_(std::move(inner)), prefix_(std::move(prefix)), stats_(std::move(stats)) {}

  std::weak_ptr<cache::WeightedCache> inner_;
  std::string prefix_;
  std::shared_ptr<CacheStats> stats_;
};

}  // namespace torvo
