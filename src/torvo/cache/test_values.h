// Values and helpers shared by the cache tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "torvo/cache/torvo_cache.h"

namespace torvo::testing {

// A value that owns `bytes` heap bytes: its entry weighs sizeof(shared_ptr) + sizeof(Blob) +
// bytes (a vector of that capacity).
struct Blob {
  std::vector<std::uint8_t> data;
  explicit Blob(std::size_t bytes) { data.reserve(bytes); }
  std::uint64_t deep_size_within(DeepSizeContext& ctx) const {
    return torvo::deep_size_within(data, ctx);
  }
};

inline std::uint64_t blob_weight(std::size_t bytes) {
  return sizeof(std::shared_ptr<const Blob>) + sizeof(Blob) + bytes;
}

// A second value type, to show that the type is part of the key.
struct Label {
  std::string text;
  std::uint64_t deep_size_within(DeepSizeContext& ctx) const {
    return torvo::deep_size_within(text, ctx);
  }
};

// A value that claims more bytes than an entry weight can hold.
struct Huge {
  std::uint64_t deep_size_within(DeepSizeContext&) const { return 5'000'000'000; }
};

// Waits until `n` calls are blocked on the in-flight load of `key` as V.
template <class V>
void await_waiters(const TorvoCache& cache, std::string_view key, std::size_t n) {
  while (cache.TEST_waiter_count<V>(key) < n) std::this_thread::yield();
}

}  // namespace torvo::testing
