#pragma once

// Straight-line pack and unpack kernels, one per (element type, width). Internal: include only
// from the .cc files that instantiate them (they are heavy templates).
//
// Every shift, mask, load offset and store offset is a compile-time constant of its kernel. A
// kernel works on 16-byte vectors of 16 / sizeof(U) adjacent lanes and covers the block in eight
// passes; each pass walks its lanes' bit streams once, loading every packed word (unpack) or
// input row (pack) exactly once and storing every output row or packed word exactly once.

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "torvo/bitpacking/bitpacking.h"

namespace torvo::bitpacking::internal {

template <class U>
struct VecOf {
  typedef U type __attribute__((vector_size(16)));
};
template <class U>
using Vec = typename VecOf<U>::type;

template <class U>
[[gnu::always_inline]] inline Vec<U> load(const U* p) {
  Vec<U> v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

template <class U>
[[gnu::always_inline]] inline void store(U* p, Vec<U> v) {
  std::memcpy(p, &v, sizeof(v));
}

template <class U>
inline constexpr U low_bits(unsigned bits) {
  return bits >= sizeof(U) * 8 ? static_cast<U>(~U{0}) : static_cast<U>((U{1} << bits) - 1);
}

// Lane-wise shifts by a constant. 16-byte vectors have no 8-bit shifts, so bytes shift as 16-bit
// lanes, which carries bits over from the neighbouring byte; needs_mask() then keeps the AND that
// clears them.
template <class U, unsigned kShift>
[[gnu::always_inline]] inline Vec<U> shift_right(Vec<U> v) {
  if constexpr (kShift == 0) {
    return v;
  } else if constexpr (sizeof(U) == 1) {
    return reinterpret_cast<Vec<U>>(reinterpret_cast<Vec<uint16_t>>(v) >> kShift);
  } else {
    return v >> kShift;
  }
}

template <class U, unsigned kShift>
[[gnu::always_inline]] inline Vec<U> shift_left(Vec<U> v) {
  if constexpr (kShift == 0) {
    return v;
  } else if constexpr (sizeof(U) == 1) {
    return reinterpret_cast<Vec<U>>(reinterpret_cast<Vec<uint16_t>>(v) << kShift);
  } else {
    return v << kShift;
  }
}

// Whether a field of `bits` bits at bit `shift` needs an AND: not when it ends at the word's top
// bit, where the shift itself drops the bits above it, except after a 16-bit shift of bytes.
template <class U>
inline constexpr bool needs_mask(unsigned shift, unsigned bits) {
  return shift + bits < sizeof(U) * 8 || (sizeof(U) == 1 && shift > 0);
}

// The low kBits bits of (v >> kShift). REQUIRES: kShift + kBits <= T.
template <class U, unsigned kShift, unsigned kBits>
[[gnu::always_inline]] inline Vec<U> shr_mask(Vec<U> v) {
  static_assert(kShift + kBits <= sizeof(U) * 8);
  v = shift_right<U, kShift>(v);
  if constexpr (needs_mask<U>(kShift, kBits)) v = v & low_bits<U>(kBits);
  return v;
}

// (v AND (2^kBits - 1)) << kShift. REQUIRES: kShift + kBits <= T.
template <class U, unsigned kShift, unsigned kBits>
[[gnu::always_inline]] inline Vec<U> shl_masked(Vec<U> v) {
  static_assert(kShift + kBits <= sizeof(U) * 8);
  if constexpr (needs_mask<U>(kShift, kBits)) v = v & low_bits<U>(kBits);
  return shift_left<U, kShift>(v);
}

template <class U, unsigned W>
struct BlockKernel {
  using V = Vec<U>;
  static constexpr unsigned T = sizeof(U) * 8;
  static constexpr unsigned kLanes = ELEMS_PER_CHUNK / T;
  static constexpr unsigned kLanesPerVec = 16 / sizeof(U);
  static_assert(W <= T);

  // Position of (row, lane 0) in the unpacked block.
  template <unsigned R>
  static constexpr unsigned kRowStart = ROW_GROUP_ORDER[R / 8] * 16 + (R % 8) * 128;

  template <unsigned R>
  [[gnu::always_inline]] static void unpack_row(const U* in, U* out, V& word) {
    constexpr unsigned s = R * W % T;
    constexpr unsigned k = R * W / T;
    if constexpr (s + W <= T) {
      store(out + kRowStart<R>, shr_mask<U, s, W>(word));
      // The last row ends the lane's last word: nothing past the block is loaded.
      if constexpr (s + W == T && k + 1 < W) word = load(in + kLanes * (k + 1));
    } else {
      constexpr unsigned c = T - s;  // bits of the field in word k
      const V low = shr_mask<U, s, c>(word);
      word = load(in + kLanes * (k + 1));
      store(out + kRowStart<R>, low | shl_masked<U, c, W - c>(word));
    }
  }

  template <unsigned R>
  [[gnu::always_inline]] static void pack_row(const U* in, U* out, V& word) {
    constexpr unsigned s = R * W % T;
    constexpr unsigned k = R * W / T;
    const V v = load(in + kRowStart<R>);
    if constexpr (s + W <= T) {
      const V part = shl_masked<U, s, W>(v);
      if constexpr (s == 0) {
        word = part;
      } else {
        word = word | part;
      }
      if constexpr (s + W == T) store(out + kLanes * k, word);
    } else {
      constexpr unsigned c = T - s;  // bits of the field that fit in word k
      store(out + kLanes * k, word | shl_masked<U, s, c>(v));
      word = shr_mask<U, c, W - c>(v);
    }
  }

  template <unsigned... R>
  [[gnu::always_inline]] static void unpack_lanes(const U* in, U* out,
                                                  std::integer_sequence<unsigned, R...>) {
    V word = load(in);
    (unpack_row<R>(in, out, word), ...);
  }

  template <unsigned... R>
  [[gnu::always_inline]] static void pack_lanes(const U* in, U* out,
                                                std::integer_sequence<unsigned, R...>) {
    V word{};
    (pack_row<R>(in, out, word), ...);
  }

  // REQUIRES: `in` holds kLanes * W words, `out` room for 1024 values.
  static void unpack(const U* in, U* out) {
    if constexpr (W == 0) {
      std::memset(out, 0, ELEMS_PER_CHUNK * sizeof(U));
    } else {
      for (unsigned pass = 0; pass < 8; ++pass) {
        unpack_lanes(in + pass * kLanesPerVec, out + pass * kLanesPerVec,
                     std::make_integer_sequence<unsigned, T>{});
      }
    }
  }

  // REQUIRES: `in` holds 1024 values, `out` room for kLanes * W words.
  static void pack(const U* in, U* out) {
    if constexpr (W > 0) {
      for (unsigned pass = 0; pass < 8; ++pass) {
        pack_lanes(in + pass * kLanesPerVec, out + pass * kLanesPerVec,
                   std::make_integer_sequence<unsigned, T>{});
      }
    }
  }
};

template <class U>
using KernelFn = void (*)(const U* in, U* out);

// Kernels indexed by width 0 .. T.
template <class U, unsigned... W>
constexpr std::array<KernelFn<U>, sizeof...(W)> make_unpack_table(
    std::integer_sequence<unsigned, W...>) {
  return {&BlockKernel<U, W>::unpack...};
}

template <class U, unsigned... W>
constexpr std::array<KernelFn<U>, sizeof...(W)> make_pack_table(
    std::integer_sequence<unsigned, W...>) {
  return {&BlockKernel<U, W>::pack...};
}

template <class U>
inline constexpr auto kUnpackKernels =
    make_unpack_table<U>(std::make_integer_sequence<unsigned, sizeof(U) * 8 + 1>{});

template <class U>
inline constexpr auto kPackKernels =
    make_pack_table<U>(std::make_integer_sequence<unsigned, sizeof(U) * 8 + 1>{});

}  // namespace torvo::bitpacking::internal
