// Values derived from an immutable object (a table version's manifest, say), found again by
// that object's identity while it lives. An entry holds its key weakly: once the object is freed
// the entry can never match again (a live key object is the only one at its address) and is
// dropped on the next visit. The most recently stored `capacity` entries are kept.
//
//   static ObjectKeyedCache<table::Manifest, Derived> cache(8);
//   if (auto hit = cache.find(manifest)) return hit;
//   cache.insert(manifest, derived);
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/runtime/fork.h"

namespace torvo {

template <class Key, class Value>
class ObjectKeyedCache {
 public:
  explicit ObjectKeyedCache(size_t capacity) : capacity_(capacity) {}

  std::shared_ptr<const Value> find(const std::shared_ptr<const Key>& key) const {
    if (!key) return nullptr;
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < entries_.size();) {
      auto live = entries_[i].key.lock();
      if (!live) {
        entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(i));
        continue;
      }
      if (live.get() == key.get()) return entries_[i].value;
      ++i;
    }
    return nullptr;
  }

  // Replaces what was stored for the same object.
  void insert(const std::shared_ptr<const Key>& key, std::shared_ptr<const Value> value) {
    if (!key || capacity_ == 0) return;
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](const Entry& e) {
      auto live = e.key.lock();
      return !live || live.get() == key.get();
    });
    if (entries_.size() >= capacity_) entries_.erase(entries_.begin());
    entries_.push_back({key, std::move(value)});
  }

 private:
  struct Entry {
    std::weak_ptr<const Key> key;
    std::shared_ptr<const Value> value;
  };
  // A child forked while another thread changed the entries starts with none.
  void renew_after_fork() const {
    if (!runtime::free_at_fork(mu_)) new (&entries_) std::vector<Entry>;  // the old left as it was
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  mutable std::vector<Entry> entries_;  // oldest first
  // Last: unregistered before the entries go.
  runtime::ForkRenewal renewal_{[this] { renew_after_fork(); }};
};

}  // namespace torvo
