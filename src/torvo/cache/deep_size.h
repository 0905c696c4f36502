// Deep size: how many bytes a value holds in memory, used to weigh cache entries.
//
// deep_size(v) = sizeof(v) + deep_size_within(v, ctx), where deep_size_within counts
//   - heap memory the value owns, by reserved capacity (a vector with room for 10 elements counts
//     10 elements however many it holds), and
//   - each shared part (reached through a shared_ptr) once per measurement: its own size plus
//     what it holds, the first time the measurement reaches it, and nothing after that.
// A measurement is one DeepSizeContext, which remembers the shared parts already counted.
//
// A type takes part in one of three ways:
//   - arithmetic and enum types own nothing;
//   - a member `std::uint64_t deep_size_within(DeepSizeContext&) const`;
//   - a specialisation `DeepSizeOf<T>` with `static std::uint64_t within(const T&,
//     DeepSizeContext&)`, for types that cannot have the member (the standard ones are here).
// Objects known only through an interface also report their concrete size with a member
// `std::uint64_t shallow_size() const` (usually `return sizeof(*this);` in the final class).
//
// The sizes of the standard containers' nodes and slots below follow libstdc++'s layout.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace torvo {

// One measurement: the set of shared parts already counted. For one thread at a time.
class DeepSizeContext {
 public:
  // True the first time the shared part at `address` is reached in this measurement.
  bool first_visit(const void* address) { return visited_.insert(address).second; }

 private:
  std::unordered_set<const void*> visited_;
};

template <class T>
struct DeepSizeOf;

template <class T>
concept HasDeepSizeMember = requires(const T& v, DeepSizeContext& ctx) {
  { v.deep_size_within(ctx) } -> std::convertible_to<std::uint64_t>;
};

template <class T>
concept HasDeepSizeOf = requires(const T& v, DeepSizeContext& ctx) {
  { DeepSizeOf<T>::within(v, ctx) } -> std::convertible_to<std::uint64_t>;
};

// A type whose deep size can be measured.
template <class T>
concept DeepSize =
    std::is_arithmetic_v<T> || std::is_enum_v<T> || HasDeepSizeMember<T> || HasDeepSizeOf<T>;

// What `v` owns beyond its own sizeof, inside the ongoing measurement `ctx`.
template <DeepSize T>
std::uint64_t deep_size_within(const T& v, DeepSizeContext& ctx) {
  if constexpr (HasDeepSizeMember<T>) {
    return v.deep_size_within(ctx);
  } else if constexpr (HasDeepSizeOf<T>) {
    return DeepSizeOf<T>::within(v, ctx);
  } else {
    return 0;
  }
}

// The whole size of `v`, in a new measurement.
template <DeepSize T>
std::uint64_t deep_size(const T& v) {
  DeepSizeContext ctx;
  return sizeof(T) + deep_size_within(v, ctx);
}

// The concrete size of an object: what it reports through an interface, else its static size.
template <class T>
std::uint64_t shallow_size_of(const T& v) {
  if constexpr (requires {
                  { v.shallow_size() } -> std::convertible_to<std::uint64_t>;
                }) {
    return v.shallow_size();
  } else {
    return sizeof(T);
  }
}

// A shared part: counted once per measurement, by the address of what the handle points to.
template <class T>
std::uint64_t shared_part_size(const T* part, DeepSizeContext& ctx) {
  if (part == nullptr || !ctx.first_visit(part)) return 0;
  return shallow_size_of(*part) + deep_size_within(*part, ctx);
}

namespace deep_size_internal {
// Node and slot sizes of the standard containers (libstdc++).
inline constexpr std::uint64_t kTreeNodeHeader = 32;  // colour + parent/left/right
inline constexpr std::uint64_t kHashNodeHeader = 16;  // next pointer + cached hash
inline constexpr std::uint64_t kHashBucket = sizeof(void*);

template <class Range>
std::uint64_t elements_within(const Range& range, DeepSizeContext& ctx) {
  std::uint64_t total = 0;
  for (const auto& element : range) total += deep_size_within(element, ctx);
  return total;
}
}  // namespace deep_size_internal

template <class C, class Tr, class A>
struct DeepSizeOf<std::basic_string<C, Tr, A>> {
  static std::uint64_t within(const std::basic_string<C, Tr, A>& s, DeepSizeContext&) {
    // Short strings live inside the object itself.
    constexpr std::size_t kInline = 15 / sizeof(C);
    return s.capacity() > kInline ? (s.capacity() + 1) * sizeof(C) : 0;
  }
};

template <DeepSize T, class A>
struct DeepSizeOf<std::vector<T, A>> {
  static std::uint64_t within(const std::vector<T, A>& v, DeepSizeContext& ctx) {
    std::uint64_t total = v.capacity() * sizeof(T);
    if constexpr (!std::is_arithmetic_v<T> && !std::is_enum_v<T>) {
      total += deep_size_internal::elements_within(v, ctx);
    }
    return total;
  }
};

template <DeepSize T>
struct DeepSizeOf<std::optional<T>> {
  static std::uint64_t within(const std::optional<T>& v, DeepSizeContext& ctx) {
    return v.has_value() ? deep_size_within(*v, ctx) : 0;
  }
};

template <class T>
requires DeepSize<std::remove_cv_t<T>>
struct DeepSizeOf<std::shared_ptr<T>> {
  static std::uint64_t within(const std::shared_ptr<T>& p, DeepSizeContext& ctx) {
    return shared_part_size<std::remove_cv_t<T>>(p.get(), ctx);
  }
};

template <class T, class D>
requires DeepSize<std::remove_cv_t<T>>
struct DeepSizeOf<std::unique_ptr<T, D>> {
  static std::uint64_t within(const std::unique_ptr<T, D>& p, DeepSizeContext& ctx) {
    return p ? shallow_size_of(*p) + deep_size_within(*p, ctx) : 0;
  }
};

template <DeepSize K, DeepSize V, class Cmp, class A>
struct DeepSizeOf<std::map<K, V, Cmp, A>> {
  static std::uint64_t within(const std::map<K, V, Cmp, A>& m, DeepSizeContext& ctx) {
    std::uint64_t total =
        m.size() * (deep_size_internal::kTreeNodeHeader + sizeof(std::pair<const K, V>));
    for (const auto& [k, v] : m) total += deep_size_within(k, ctx) + deep_size_within(v, ctx);
    return total;
  }
};

template <DeepSize K, DeepSize V, class H, class E, class A>
struct DeepSizeOf<std::unordered_map<K, V, H, E, A>> {
  static std::uint64_t within(const std::unordered_map<K, V, H, E, A>& m, DeepSizeContext& ctx) {
    std::uint64_t total =
        m.bucket_count() * deep_size_internal::kHashBucket +
        m.size() * (deep_size_internal::kHashNodeHeader + sizeof(std::pair<const K, V>));
    for (const auto& [k, v] : m) total += deep_size_within(k, ctx) + deep_size_within(v, ctx);
    return total;
  }
};

}  // namespace torvo
