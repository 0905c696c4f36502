/*
 * Reads and writes 1-, 2-, 4- and 8-byte values in a stated byte order at any alignment. Bytes
 * move through memcpy and are reversed only when the machine's order differs from the one asked
 * for. The caller must provide sizeof(T) bytes at the pointer.
 */
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace base {

namespace detail {
template <class T>
concept Loadable = std::is_trivially_copyable_v<T> && (sizeof(T) == 1 || sizeof(T) == 2 ||
                                                        sizeof(T) == 4 || sizeof(T) == 8);

template <class T>
constexpr T byteswap_any(T v) {
  if constexpr (sizeof(T) == 1) {
    return v;
  } else {
    using U = std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                 std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>;
    // std::byteswap takes only integers, so a float goes through the unsigned type of its size:
    // 1.0f, 0x3F800000, becomes 0x0000803F.
    return std::bit_cast<T>(std::byteswap(std::bit_cast<U>(v)));
  }
}
}  // namespace detail

// Unaligned little-/big-endian loads and stores of integers and floats.
template <detail::Loadable T>
inline T load_le(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) v = detail::byteswap_any(v);
  return v;
}

template <detail::Loadable T>
inline T load_be(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  // Bytes 12 34 arrive as 0x3412 on a little-endian machine and become 0x1234 here.
  if constexpr (std::endian::native == std::endian::little) v = detail::byteswap_any(v);
  return v;
}

template <detail::Loadable T>
inline void store_le(void* p, T v) {
  if constexpr (std::endian::native == std::endian::big) v = detail::byteswap_any(v);
  std::memcpy(p, &v, sizeof(T));
}

template <detail::Loadable T>
inline void store_be(void* p, T v) {
  if constexpr (std::endian::native == std::endian::little) v = detail::byteswap_any(v);
  std::memcpy(p, &v, sizeof(T));
}

}  // namespace base
