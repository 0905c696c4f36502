/*
 * Implements the type-erased core beneath the cache's templates, so that lookup, insertion and
 * loading are compiled once for all value types. Entries go into the store as a SizedRecord, which
 * carries the value, its type and the function that measures it; the store's weigher and the size
 * totals call that function without knowing the type. A key is the handle's prefix joined to the
 * caller's text, paired with the type id. Handles derived from one root share its store and
 * counters and differ only in prefix.
 */
#include "torvo/cache/torvo_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <limits>
#include <optional>

namespace torvo {
namespace cache_internal {
namespace {

// Valid only for a non-null value from a store filled by the functions below, which put nothing
// but SizedRecord in it; the cast itself checks nothing.
const SizedRecord& as_record(const cache::Value& value) {
  return *static_cast<const SizedRecord*>(value.get());
}

}  // namespace

// With an empty prefix the key stands alone. Otherwise a slash is added even if the prefix already
// ends in one: "D/" and "txn/12" give "D//txn/12". get() builds the same text by hand, so the two
// must change together or stored entries would no longer be found.
std::string full_key(std::string_view prefix, std::string_view key) {
  if (prefix.empty()) return std::string(key);
  std::string full;
  full.reserve(prefix.size() + 1 + key.size());
  full.append(prefix).append("/").append(key);
  return full;
}

ErasedValue get(cache::WeightedCache& store, std::string_view prefix, std::string_view key,
                cache::TypeId type, CacheStats& stats) {
  // Only looked up, so the key is put together on the stack when it fits (as most do).
  std::array<char, 256> joined;
  // Declared out here, like the array, because the view passed to the store may point into it and
  // must stay valid during the lookup.
  std::string spilled;
  std::string_view full = key;
  if (prefix.empty()) {
  } else if (const size_t size = prefix.size() + 1 + key.size(); size <= joined.size()) {
    // The size counts the separator and there is no terminator, so a joined key of exactly 256
    // bytes still fits.
    char* at = std::ranges::copy(prefix, joined.data()).out;
    *at++ = '/';
    std::ranges::copy(key, at);
    full = std::string_view(joined.data(), size);
  } else {
    spilled = full_key(prefix, key);
    full = spilled;
  }
  cache::Value found = store.get(cache::KeyView(full, type));
  if (!found) {
    // Relaxed order is enough: the counters are plain tallies and no other data is published
    // through them.
    stats.misses.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  stats.hits.fetch_add(1, std::memory_order_relaxed);
  assert(as_record(found).type == type);
  // Returns another owner of the value, so it outlives both `found` and a later eviction.
  return as_record(found).record;
}

void insert(cache::WeightedCache& store, std::string_view prefix, std::string_view key,
            cache::TypeId type, ErasedValue value, RecordSizeFn size_fn) {
  // Unlike a lookup, the stored key must own its text. The size function travels with the value
  // because the erased pointer no longer tells its type.
  store.insert(cache::Key{full_key(prefix, key), type},
               std::make_shared<const SizedRecord>(SizedRecord{std::move(value), type, size_fn}));
}

// There are four outcomes: the store itself reports an error, a value is found or loaded, our own
// loader fails, or a load we waited for fails in another call.
Result<ErasedValue> get_or_insert(cache::WeightedCache& store, std::string_view prefix,
                                  std::string_view key, cache::TypeId type, RecordSizeFn size_fn,
                                  CacheStats& stats, ErasedLoader loader, LostError lost) {
  // The init runs on this thread or not at all, so these locals are the hand-over between it
  // and this call: whether our own loader started, and the error it failed with.
  bool started = false;
  std::optional<TorvoError> load_error;
  auto init = [&]() -> cache::Value {
    // Set before the loader runs, so that a value this call loads itself counts as a miss and not
    // also as a hit.
    started = true;
    stats.misses.fetch_add(1, std::memory_order_relaxed);
    auto loaded = loader();
    if (!loaded.has_value()) {
      // The store only sees a null value, so the error is kept here for the return below.
      load_error = std::move(loaded).error();
      return nullptr;
    }
    return std::make_shared<const SizedRecord>(SizedRecord{std::move(*loaded), type, size_fn});
  };

  auto got = store.get_or_init(cache::Key{full_key(prefix, key), type}, init);
  if (!got.has_value()) return fail(TorvoError::internal(std::move(got).error().message));
  if (*got) {
    // Covers a value that was already present as well as one that another call loaded while this
    // one waited.
    if (!started) stats.hits.fetch_add(1, std::memory_order_relaxed);
    assert(as_record(*got).type == type);
    return as_record(*got).record;
  }
  if (load_error.has_value()) return fail(std::move(*load_error));
  // A null result without an error of our own means that the failed load ran in another call. Such
  // a waiter counts as neither hit nor miss.
  return fail(TorvoError::internal(lost == LostError::kStrong
                                       ? "Failed to retrieve error from cache loader"
                                       : "Failed to receive error from cache init function"));
}

std::size_t waiter_count(const cache::WeightedCache& store, std::string_view prefix,
                         std::string_view key, cache::TypeId type) {
  // The view refers to a temporary string, which lives until this whole expression has been
  // evaluated.
  return store.TEST_waiter_count(cache::KeyView(full_key(prefix, key), type));
}

}  // namespace cache_internal

TorvoCache TorvoCache::with_capacity(std::uint64_t capacity) {
  return TorvoCache(std::make_shared<cache::WeightedCache>(capacity, &TorvoCache::weigh), "",
                    std::make_shared<CacheStats>());
}

TorvoCache TorvoCache::disabled() {
  return TorvoCache(std::make_shared<cache::WeightedCache>(0), "", std::make_shared<CacheStats>());
}

// The slash is added even for an empty argument, so a derived prefix is never empty: "" on a root
// gives "/".
TorvoCache TorvoCache::with_key_prefix(std::string_view prefix) const {
  std::string joined;
  joined.reserve(prefix_.size() + prefix.size() + 1);
  joined.append(prefix_).append(prefix).append("/");
  return TorvoCache(cache_, std::move(joined), stats_);
}

// The limit is applied before narrowing. A size of 5,000,000,000 becomes 4,294,967,295, where a
// bare cast would wrap it to 705,032,704.
std::uint32_t TorvoCache::weigh(cache::KeyView, const cache::Value& record) {
  const auto& sized = *static_cast<const SizedRecord*>(record.get());
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(
      sized.size_fn(sized.record.get()), std::numeric_limits<std::uint32_t>::max()));
}

// Works in 64 bits without the weigher's limit. The size functions take no shared context, so a
// part held by two entries can count in both.
std::uint64_t TorvoCache::entries_size() const {
  std::uint64_t total = 0;
  cache_->for_each([&](const cache::Key&, const cache::Value& value) {
    const auto& sized = *static_cast<const SizedRecord*>(value.get());
    total += sized.size_fn(sized.record.get());
  });
  return total;
}

// The store's address is what gets marked, so several handles to one store add its entries once,
// whatever their prefixes. The handle's own size is left to whoever contains it.
std::uint64_t TorvoCache::deep_size_within(DeepSizeContext& ctx) const {
  return ctx.first_visit(cache_.get()) ? entries_size() : 0;
}

std::uint64_t TorvoCache::deep_size_as_part(DeepSizeContext& ctx) const {
  return ctx.first_visit(cache_.get()) ? sizeof(TorvoCache) + entries_size() : 0;
}

std::string TorvoCache::debug_string() const {
  return fmt::format("TorvoCache {{ cache: {} }}", cache_->debug_string());
}

// The store is held weakly but the counters are shared outright, so hits() and misses() stay
// readable after the store is gone.
WeakTorvoCache WeakTorvoCache::from_cache(const TorvoCache& cache) {
  return WeakTorvoCache(cache.cache_, cache.prefix_, cache.stats_);
}

std::string WeakTorvoCache::debug_string() const {
  return fmt::format("WeakTorvoCache {{ inner: (Weak), prefix: {:?}, hits: {}, misses: {} }}",
                     prefix_, hits(), misses());
}

}  // namespace torvo
