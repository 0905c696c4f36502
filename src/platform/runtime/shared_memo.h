#pragma once

// A map that the threads of a process share, emptied when it reaches kMax entries, and started
// afresh in the child of a fork (whose copy another thread may have been changing).
//
//   using Hints = runtime::SharedMemo<std::string, Hint, 4096>;
//   Hints& hints() { static Hints* h = new Hints; return *h; }
//   if (auto hint = hints().find(dir)) ...;  hints().set(dir, hint);

#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/runtime/fork.h"

namespace runtime {

template <class Key, class Value, size_t kMax>
class SharedMemo {
 public:
  std::optional<Value> find(const Key& key) {
    std::lock_guard lock(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void set(const Key& key, const Value& value) {
    std::lock_guard lock(mu_);
    if (values_.size() >= kMax) values_.clear();
    values_.insert_or_assign(key, value);
  }

 private:
  // A child forked while another thread changed the map starts with it empty.
  void renew_after_fork() {
    if (!free_at_fork(mu_)) new (&values_) std::unordered_map<Key, Value>;
  }

  std::mutex mu_;
  std::unordered_map<Key, Value> values_;
  ForkRenewal renewal_{[this] { renew_after_fork(); }};
};

}  // namespace runtime
