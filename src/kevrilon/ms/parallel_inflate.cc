#include "kevrilon/ms/parallel_inflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/base/intended_wrap.h"
#include "platform/runtime/parallel.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace kevrilon::ms {

namespace {

static_assert(std::endian::native == std::endian::little, "the bit buffer loads words as they lie");

constexpr size_t kMostPieces = 8;
// Fewer pieces than this are no quicker than the one-thread inflate.
constexpr size_t kFewestPieces = 3;
// Bytes before a piece that its copies may reach back to: as far as a copy can reach, so that
// every copy lands within it, and few enough that 256 + j fits a piece's 16-bit values.
constexpr size_t kWindow = size_t{32} << 10;
static_assert(kWindow >= 32768 && 256 + kWindow <= 65536);

// The stream's bits, least significant first as deflate packs them; reads past the end give
// zeros, and past_end() tells.
class Bits {
 public:
  Bits(std::span<const uint8_t> in, size_t pos) : in_(in), pos_(pos) {}
  std::span<const uint8_t> input() const { return in_; }
  size_t pos() const { return pos_; }
  bool past_end() const { return pos_ > in_.size() * 8; }
  // At least the next 56 bits, not consumed.
  uint64_t peek() const {
    const size_t byte = pos_ >> 3;
    uint64_t v = 0;
    if (byte + 8 <= in_.size()) {
      std::memcpy(&v, in_.data() + byte, 8);
    } else if (byte < in_.size()) {
      std::memcpy(&v, in_.data() + byte, in_.size() - byte);
    }
    return v >> (pos_ & 7);
  }
  void skip(unsigned n) { pos_ += n; }
  // The next n bits (n at most 24).
  uint32_t take(unsigned n) {
    const uint32_t v = static_cast<uint32_t>(peek() & ((uint64_t{1} << n) - 1));
    pos_ += n;
    return v;
  }
  void align() { pos_ = (pos_ + 7) & ~size_t{7}; }

 private:
  std::span<const uint8_t> in_;
  size_t pos_;
};

// Whether code lengths make a complete prefix code. Every code zlib writes is complete; anything
// else is left to the one-thread inflate.
bool complete_code(const uint8_t* lengths, unsigned n) {
  std::array<uint16_t, 16> count{};
  for (unsigned s = 0; s < n; ++s) ++count[lengths[s]];
  int left = 1;
  for (unsigned len = 1; len <= 15; ++len) {
    left = left * 2 - count[len];
    if (left < 0) return false;
  }
  return left == 0;
}

// A decode table entry: what the next bits of the stream stand for. The bits it takes are in its
// low byte, so that the bit buffer is shifted by the entry itself; what it is in the next byte;
// its value in the high half: a literal (two: the first in the low byte), a length's or a
// distance's base, or where a subtable starts.
using Entry = uint32_t;

constexpr Entry make_entry(unsigned value, unsigned bits, unsigned info) {
  return static_cast<Entry>(value << 16 | info << 8 | bits);
}
constexpr unsigned entry_bits(Entry e) { return e & 0xFF; }
constexpr unsigned entry_value(Entry e) { return e >> 16; }

// Literal/length entries. The low two bits of `info` count literals; an entry with none is one
// of the others (the first literal's bits of two share their places).
constexpr unsigned kLiteral = 1;
constexpr unsigned kTwoLiterals = 2;  // | first literal's bits << 2
constexpr unsigned kLength = 0x80;    // | extra bits << 2
constexpr unsigned kEndOfBlock = 0x40;
constexpr unsigned kSubtable = 0x20;  // | the subtable's index bits << 2
constexpr unsigned literal_count(Entry e) { return (e >> 8) & 3; }
constexpr bool has(Entry e, unsigned flag) { return ((e >> 8) & flag) != 0; }
// A length's extra bits, or a subtable's depth.
constexpr unsigned literal_field(Entry e) { return (e >> 10) & 7; }
constexpr unsigned first_literal_bits(Entry e) { return (e >> 10) & 15; }
// Distance entries.
constexpr unsigned kDistance = 0x80;          // | extra bits
constexpr unsigned kDistanceSubtable = 0x40;  // | the subtable's index bits
constexpr unsigned distance_field(Entry e) { return (e >> 8) & 15; }
// An entry with no flag is a symbol no stream may hold (literal/length 286 and 287, distances 30
// and 31).

// A table is indexed by its first kBits bits; a longer code's entry there points at a subtable
// indexed by its remaining bits. Up to 288 symbols: at most 144 subtables of at most
// 2^(15 - kBits) entries each, and fewer than half as many for 32 distances.
constexpr unsigned kLiteralBits = 11;
constexpr size_t kLiteralEntries =
    (size_t{1} << kLiteralBits) + 144 * (size_t{1} << (15 - kLiteralBits));
constexpr unsigned kDistanceBits = 9;
constexpr size_t kDistanceEntries =
    (size_t{1} << kDistanceBits) + 16 * (size_t{1} << (15 - kDistanceBits));

constexpr uint64_t low_bits(unsigned n) { return (uint64_t{1} << n) - 1; }

constexpr std::array<uint8_t, 256> kReversedBytes = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    for (unsigned i = 0; i < 8; ++i) t[b] |= static_cast<uint8_t>(((b >> i) & 1) << (7 - i));
  }
  return t;
}();

// The first n bits of `code` (n at most 16), in the order the stream gives them.
constexpr uint32_t reversed(uint32_t code, unsigned n) {
  const uint32_t r =
      uint32_t{kReversedBytes[code & 0xFF]} << 8 | kReversedBytes[(code >> 8) & 0xFF];
  return r >> (16 - n);
}

// Fills `table` (kBits of root, subtables after it, `capacity` entries in all) for a complete
// code; entry_of(symbol, bits) is a symbol's entry where `bits` of its code are left to read,
// subtable_of(start, depth) the root's entry for a subtable. False only where the subtables would
// not fit, which no complete code of up to 288 symbols needs.
template <unsigned kBits, class EntryOf, class SubtableOf>
bool fill_table(const uint8_t* lengths, unsigned n, Entry* table, size_t capacity, EntryOf entry_of,
                SubtableOf subtable_of) {
  std::array<uint16_t, 16> count{};
  for (unsigned s = 0; s < n; ++s) ++count[lengths[s]];
  count[0] = 0;
  std::array<uint16_t, 17> offs{};
  for (unsigned len = 1; len <= 15; ++len) offs[len + 1] = offs[len] + count[len];
  const unsigned total = offs[16];
  // The symbols by code length, then by value: the order of their canonical codes.
  std::array<uint16_t, 288> sorted;
  std::array<uint8_t, 288> sorted_len;
  for (unsigned s = 0; s < n; ++s) {
    if (lengths[s] == 0) continue;
    sorted_len[offs[lengths[s]]] = lengths[s];
    sorted[offs[lengths[s]]++] = static_cast<uint16_t>(s);
  }
  std::array<uint16_t, 288> codes;
  uint32_t code = 0;
  for (unsigned k = 0; k < total; ++k) {
    if (k > 0) code = (code + 1) << (sorted_len[k] - sorted_len[k - 1]);
    codes[k] = static_cast<uint16_t>(code);
  }
  constexpr uint32_t kRoot = uint32_t{1} << kBits;
  unsigned k = 0;
  for (; k < total && sorted_len[k] <= kBits; ++k) {
    const unsigned len = sorted_len[k];
    const Entry e = entry_of(sorted[k], len);
    for (uint32_t i = reversed(codes[k], len); i < kRoot; i += uint32_t{1} << len) table[i] = e;
  }
  // Longer codes sharing their first kBits bits are neighbours in this order: one subtable each,
  // as deep as the longest of them.
  const auto prefix_of = [&](unsigned j) -> uint32_t {
    return codes[j] >> (sorted_len[j] - kBits);
  };
  size_t next = kRoot;
  while (k < total) {
    const uint32_t prefix = prefix_of(k);
    unsigned last = k;
    while (last + 1 < total && prefix_of(last + 1) == prefix) ++last;
    const unsigned depth = sorted_len[last] - kBits;
    if (next + (size_t{1} << depth) > capacity) return false;
    table[reversed(prefix, kBits)] = subtable_of(next, depth);
    for (; k <= last; ++k) {
      const unsigned rest = sorted_len[k] - kBits;
      const Entry e = entry_of(sorted[k], rest);
      for (uint32_t i = reversed(codes[k] & static_cast<uint32_t>(low_bits(rest)), rest);
           i < (uint32_t{1} << depth); i += uint32_t{1} << rest) {
        table[next + i] = e;
      }
    }
    next += size_t{1} << depth;
  }
  return true;
}

constexpr std::array<uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                  15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                  67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<uint16_t, 30> kDistanceBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<uint8_t, 30> kDistanceExtra = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                    4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                    9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// A block's two codes as decode tables. Where two literals' codes fit the root's bits together,
// its entry gives both.
struct Codes {
  std::array<Entry, kLiteralEntries> literals;
  std::array<Entry, kDistanceEntries> distances;

  // From complete codes' lengths: `literal_count` literal/length codes, then `distance_count`
  // distance codes.
  bool build(const uint8_t* lengths, unsigned literal_count, unsigned distance_count) {
    const auto literal_of = [](unsigned s, unsigned bits) {
      if (s < 256) return make_entry(s, bits, kLiteral);
      if (s == 256) return make_entry(0, bits, kEndOfBlock);
      if (s <= 285)
        return make_entry(kLengthBase[s - 257], bits, kLength | kLengthExtra[s - 257] << 2);
      return make_entry(0, bits, 0);
    };
    const auto literal_subtable = [](size_t start, unsigned depth) {
      return make_entry(static_cast<unsigned>(start), kLiteralBits, kSubtable | depth << 2);
    };
    const auto distance_of = [](unsigned s, unsigned bits) {
      if (s < 30) return make_entry(kDistanceBase[s], bits, kDistance | kDistanceExtra[s]);
      return make_entry(0, bits, 0);
    };
    const auto distance_subtable = [](size_t start, unsigned depth) {
      return make_entry(static_cast<unsigned>(start), kDistanceBits, kDistanceSubtable | depth);
    };
    if (!fill_table<kLiteralBits>(lengths, literal_count, literals.data(), literals.size(),
                                  literal_of, literal_subtable) ||
        !fill_table<kDistanceBits>(lengths + literal_count, distance_count, distances.data(),
                                   distances.size(), distance_of, distance_subtable)) {
      return false;
    }
    pair_literals();
    return true;
  }

 private:
  // From the top down, so that the entry a second literal is read from (at a lower index) is
  // still a single one.
  void pair_literals() {
    constexpr Entry kSingle = kLiteral << 8;
    for (size_t k = size_t{1} << kLiteralBits; k > 0; --k) {
      const size_t i = k - 1;
      const Entry first = literals[i];
      const Entry second = literals[i >> (first & 15)];
      const unsigned bits = entry_bits(first) + entry_bits(second);
      const Entry two = make_entry(entry_value(first) | entry_value(second) << 8, bits,
                                   kTwoLiterals | entry_bits(first) << 2);
      const bool pair =
          (first & 0xFF00) == kSingle && (second & 0xFF00) == kSingle && bits <= kLiteralBits;
      literals[i] = pair ? two : first;
    }
  }
};

// The code of a dynamic block's code lengths: 19 symbols of at most 7 bits, looked up at once.
class LengthsCode {
 public:
  bool build(const std::array<uint8_t, 19>& lengths) {
    if (!complete_code(lengths.data(), 19)) return false;
    return fill_table<7>(
        lengths.data(), 19, table_.data(), table_.size(),
        [](unsigned s, unsigned bits) { return make_entry(s, bits, kLiteral); },
        [](size_t, unsigned) { return make_entry(0, 0, 0); });
  }
  unsigned decode(Bits& b) const {
    const Entry e = table_[b.peek() & low_bits(7)];
    b.skip(entry_bits(e));
    return entry_value(e);
  }

 private:
  std::array<Entry, 128> table_;
};

// A dynamic block's code lengths, its 3 header bits already read: `literal_count` literal/length
// codes, then `distance_count` distance codes, each set a complete code.
bool read_dynamic_lengths(Bits& b, std::array<uint8_t, 286 + 30>& lengths, unsigned& literal_count,
                          unsigned& distance_count) {
  const unsigned hlit = b.take(5) + 257;
  const unsigned hdist = b.take(5) + 1;
  const unsigned hclen = b.take(4) + 4;
  if (hlit > 286 || hdist > 30) return false;
  static constexpr std::array<uint8_t, 19> kOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                     11, 4,  12, 3, 13, 2, 14, 1, 15};
  std::array<uint8_t, 19> code_lengths{};
  for (unsigned i = 0; i < hclen; ++i) code_lengths[kOrder[i]] = static_cast<uint8_t>(b.take(3));
  LengthsCode lengths_code;
  if (!lengths_code.build(code_lengths)) return false;
  // Each code's Kraft sum so far, in 2^-15ths: past 1 it can no longer be complete, which is
  // where bits that are no header nearly always fail.
  std::array<uint32_t, 2> kraft{};
  const auto add = [&](unsigned from, unsigned len, unsigned count) {
    if (len == 0) return true;
    const unsigned code = from < hlit ? 0 : 1;
    kraft[code] += (uint32_t{1} << 15 >> len) * count;
    return kraft[code] <= (uint32_t{1} << 15);
  };
  unsigned i = 0;
  while (i < hlit + hdist) {
    const unsigned sym = lengths_code.decode(b);
    if (sym < 16) {
      if (!add(i, sym, 1)) return false;
      lengths[i++] = static_cast<uint8_t>(sym);
      continue;
    }
    uint8_t value = 0;
    unsigned repeat = 0;
    if (sym == 16) {
      if (i == 0) return false;
      value = lengths[i - 1];
      repeat = 3 + b.take(2);
    } else if (sym == 17) {
      repeat = 3 + b.take(3);
    } else {
      repeat = 11 + b.take(7);
    }
    if (i + repeat > hlit + hdist) return false;
    // A repeat may run from the literal codes into the distance codes.
    const unsigned in_literals = i < hlit ? std::min(repeat, hlit - i) : 0;
    if (!add(i, value, in_literals) || !add(hlit, value, repeat - in_literals)) return false;
    for (; repeat > 0; --repeat) lengths[i++] = value;
  }
  if (b.past_end() || lengths[256] == 0) return false;
  literal_count = hlit;
  distance_count = hdist;
  return complete_code(lengths.data(), hlit) && complete_code(lengths.data() + hlit, hdist);
}

const Codes& fixed_codes() {
  static const Codes codes = [] {
    std::array<uint8_t, 288 + 32> l{};
    for (unsigned s = 0; s < 288; ++s) l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    for (unsigned s = 288; s < 288 + 32; ++s) l[s] = 5;
    Codes c;
    c.build(l.data(), 288, 32);
    return c;
  }();
  return codes;
}

// What the pieces after the first may hold between them, in values, taken as their memory
// grows. A stream that joins up gives them at most the output's length between them; one that
// does not may have each piece inflate far more from a false start, which must not cost many
// times the output's memory.
class Budget {
 public:
  explicit Budget(size_t values) : left_(values) {}
  // Up to `want` values, at least `least`; 0 when not even those are left.
  size_t take(size_t least, size_t want) {
    size_t left = left_.load(std::memory_order_relaxed);
    while (true) {
      if (left < least) return 0;
      const size_t got = std::min(want, left);
      if (left_.compare_exchange_weak(left, left - got, std::memory_order_relaxed)) return got;
    }
  }

 private:
  std::atomic<size_t> left_;
};

// A piece's output: bytes, or for a piece after the first 16-bit values, a byte below 256 and
// 256 + j for the byte at j of the kWindow bytes before the piece.
template <class T>
class Output {
 public:
  // Into `fixed`, at most `cap` values.
  Output(T* fixed, size_t cap) : at_(fixed), fixed_(true), cap_(cap) {}
  Output() = default;
  // Into memory of its own taken from `budget`, at most `cap` values, room for `expected` made
  // at once.
  Output(size_t cap, size_t expected, Budget& budget) : budget_(&budget), cap_(cap) {
    grow(std::min(cap, expected));
  }
  size_t size() const { return n_; }
  const T* data() const { return at_; }
  // Room for `more` values; false past the cap or the budget.
  bool room(size_t more) {
    if (more > cap_ - n_) return false;
    return fixed_ || n_ + more <= owned_size_ || grow(n_ + more);
  }
  void push(T v) { at_[n_++] = v; }
  // For a loop that writes values itself: where they go, how many fit there, and how many it
  // wrote (told back before room() is asked again).
  T* writable() { return at_; }
  size_t usable() const { return fixed_ ? cap_ : owned_size_; }
  void set_size(size_t n) { n_ = n; }

 private:
  // Room for `need` values, doubling while the budget allows.
  bool grow(size_t need) {
    const size_t want = std::min(cap_, std::max({need, owned_size_ * 2, size_t{1} << 12}));
    const size_t more = budget_->take(need - owned_size_, want - owned_size_);
    if (more == 0 && need > owned_size_) return false;
    const size_t size = owned_size_ + more;
    auto fresh = std::make_unique_for_overwrite<T[]>(size);
    if (n_ > 0) std::memcpy(fresh.get(), at_, n_ * sizeof(T));
    owned_ = std::move(fresh);
    owned_size_ = size;
    at_ = owned_.get();
    return true;
  }

  T* at_ = nullptr;
  bool fixed_ = false;
  Budget* budget_ = nullptr;
  std::unique_ptr<T[]> owned_;
  size_t owned_size_ = 0;
  size_t n_ = 0;
  size_t cap_ = 0;
};

// Values the fast loop keeps clear of the output's end: a longest copy, the literals before it,
// and what copies and pairs of literals write past their end.
constexpr size_t kOutputSlack = 258 + 64;
// Bytes it keeps clear of the input's end: two refills of the bit buffer, 8 bytes each.
constexpr size_t kInputSlack = 16;

// Copies `length` values from `distance` back to to[0...], where the output reaches that far.
// Copies of 16 or 8 bytes at a time write up to 15 bytes past the copy's end.
template <class T>
inline void copy_match(T* to, size_t distance, size_t length) {
  const T* from = to - distance;
  const T* const end = to + length;
  constexpr size_t kWide = 16 / sizeof(T);
  if (distance >= kWide) {
    do {
      std::memcpy(to, from, 16);
      to += kWide;
      from += kWide;
    } while (to < end);
  } else if (distance >= kWide / 2) {
    do {
      std::memcpy(to, from, 8);
      to += kWide / 2;
      from += kWide / 2;
    } while (to < end);
  } else if (sizeof(T) == 1 && distance == 1) {
    const uint64_t v = uint64_t{0x0101010101010101} * from[0];
    do {
      std::memcpy(to, &v, 8);
      to += 8;
    } while (to < end);
  } else {
    // Value by value: the copy repeats what it writes.
    for (size_t i = 0; i < length; ++i) to[i] = from[i];
  }
}

// A copy reaching back before the piece (distance > n): its values there are references to the
// window, 256 + j for the byte at j of the kWindow bytes before the piece.
inline void copy_from_window(uint16_t* dst, size_t n, size_t distance, size_t length) {
  for (size_t i = 0; i < length; ++i, ++n) {
    dst[n] =
        n >= distance ? dst[n - distance] : static_cast<uint16_t>(256 + kWindow - (distance - n));
  }
}

// Two literals of an entry at `to`; only the first counts when the entry has one.
template <class T>
inline void put_literals(T* to, Entry e) {
  if constexpr (sizeof(T) == 1) {
    const auto two = static_cast<uint16_t>(entry_value(e));
    std::memcpy(to, &two, 2);
  } else {
    const uint32_t two = (entry_value(e) & 0xFF) | (e >> 24) << 16;
    std::memcpy(to, &two, 4);
  }
}

// Where the fast loop stands: a bit buffer holding `left & 0xFF` bits of the stream from
// (next - start) * 8 - (left & 0xFF) on, and above them either zeros or the stream's next bits
// (so that a refill may OR bytes in again; the higher bits of `left` are noise), and `n` values
// written.
struct FastState {
  const uint8_t* next;
  uint64_t buf;
  uint64_t left;
  size_t n;
};

enum class FastEnd { kEdge, kEndOfBlock, kBad };

// Symbols from `s` into dst[s.n...] while next <= edge and n <= out_edge, up to the end of the
// block. Every round starts with at least 56 bits in the buffer: enough for up to three
// literal lookups, or a length and distance with their extra bits (48 bits).
template <class T>
FastEnd inflate_fast(const Codes& codes, const uint8_t* edge, T* dst, size_t out_edge,
                     FastState& s) {
  const Entry* const literals = codes.literals.data();
  const Entry* const distances = codes.distances.data();
  const uint8_t* next = s.next;
  uint64_t buf = s.buf;
  uint64_t left = s.left;
  size_t n = s.n;
  const auto refill = [&] {
    uint64_t word;
    std::memcpy(&word, next, 8);
    buf |= word << (left & 63);
    next += 7 - ((left >> 3) & 7);
    left |= 56;
  };
  const auto consume = [&](Entry e) {
    buf >>= e & 63;
    // The whole entry comes off: only the low byte of `left` counts, the borrow into the
    // bits above is the noise they are allowed to hold.
    left = base::wrapping_sub(left, uint64_t{e});
  };
  FastEnd end = FastEnd::kEdge;
  while (next <= edge && n <= out_edge) {
    refill();
    Entry e = literals[buf & low_bits(kLiteralBits)];
    if (literal_count(e) != 0) {
      consume(e);
      put_literals(dst + n, e);
      n += literal_count(e);
      e = literals[buf & low_bits(kLiteralBits)];
      if (literal_count(e) != 0) {
        consume(e);
        put_literals(dst + n, e);
        n += literal_count(e);
        e = literals[buf & low_bits(kLiteralBits)];
        if (literal_count(e) != 0) {
          consume(e);
          put_literals(dst + n, e);
          n += literal_count(e);
          continue;
        }
      }
      refill();
    }
    if (has(e, kSubtable)) {
      buf >>= kLiteralBits;
      left -= kLiteralBits;
      e = literals[entry_value(e) + (buf & low_bits(literal_field(e)))];
      if (literal_count(e) != 0) {
        consume(e);
        dst[n++] = static_cast<T>(entry_value(e));
        continue;
      }
    }
    if (has(e, kLength)) {
      consume(e);
      const unsigned length_extra = literal_field(e);
      const size_t length = entry_value(e) + static_cast<size_t>(buf & low_bits(length_extra));
      buf >>= length_extra;
      left -= length_extra;
      Entry d = distances[buf & low_bits(kDistanceBits)];
      if (has(d, kDistanceSubtable)) {
        buf >>= kDistanceBits;
        left -= kDistanceBits;
        d = distances[entry_value(d) + (buf & low_bits(distance_field(d)))];
      }
      if (!has(d, kDistance)) {
        end = FastEnd::kBad;
        break;
      }
      consume(d);
      const unsigned distance_extra = distance_field(d);
      const size_t distance = entry_value(d) + static_cast<size_t>(buf & low_bits(distance_extra));
      buf >>= distance_extra;
      left -= distance_extra;
      if (distance <= n) {
        copy_match(dst + n, distance, length);
      } else if constexpr (sizeof(T) == 1) {
        end = FastEnd::kBad;
        break;
      } else {
        copy_from_window(dst, n, distance, length);
      }
      n += length;
      continue;
    }
    if (has(e, kEndOfBlock)) {
      consume(e);
      end = FastEnd::kEndOfBlock;
    } else {
      end = FastEnd::kBad;
    }
    break;
  }
  s = FastState{next, buf, left, n};
  return end;
}

// Inflates one block's codes into `out`; false at anything the stream should not hold, or a copy
// from before the piece where it has no window (the first piece). The fast loop runs while the
// input and the output have room to spare, symbols go one at a time near their ends.
template <class T>
bool inflate_codes(Bits& stream, const Codes& codes, Output<T>& out, size_t end_bits) {
  Bits b = stream;
  const std::span<const uint8_t> in = b.input();
  const Entry* const literals = codes.literals.data();
  const Entry* const distances = codes.distances.data();
  // Kept in locals: stores of bytes could otherwise alias the output's own fields.
  T* dst = out.writable();
  size_t n = out.size();
  size_t usable = out.usable();
  const auto make_room = [&](size_t more) {
    if (more <= usable - n) return true;
    out.set_size(n);
    if (!out.room(more)) return false;
    dst = out.writable();
    usable = out.usable();
    return true;
  };
  while (true) {
    if (b.pos() > end_bits) return false;
    // Entered only where the first refill leaves room for at least one round.
    if (b.pos() / 8 + 8 + kInputSlack <= in.size() && make_room(kOutputSlack)) {
      // 56 bits loaded, less those of the first byte before the position.
      FastState s{in.data() + b.pos() / 8, 0, 0, n};
      std::memcpy(&s.buf, s.next, 8);
      s.buf >>= b.pos() & 7;
      s.left = 56 - (b.pos() & 7);
      s.next += 7;
      const FastEnd end =
          inflate_fast(codes, in.data() + in.size() - kInputSlack, dst, usable - kOutputSlack, s);
      n = s.n;
      b = Bits(in, static_cast<size_t>(s.next - in.data()) * 8 - (s.left & 0xFF));
      if (end == FastEnd::kBad) return false;
      if (end == FastEnd::kEndOfBlock) {
        out.set_size(n);
        stream = b;
        return true;
      }
      continue;
    }
    // One symbol, or two literals, at a time.
    uint64_t bits = b.peek();
    unsigned used = 0;
    Entry e = literals[bits & low_bits(kLiteralBits)];
    if (literal_count(e) == 0 && has(e, kSubtable)) {
      bits >>= kLiteralBits;
      used = kLiteralBits;
      e = literals[entry_value(e) + (bits & low_bits(literal_field(e)))];
    }
    if (literal_count(e) != 0) {
      if (literal_count(e) == 2 && make_room(2)) {
        dst[n++] = static_cast<T>(entry_value(e) & 0xFF);
        dst[n++] = static_cast<T>(entry_value(e) >> 8);
        b.skip(entry_bits(e));
        continue;
      }
      if (!make_room(1)) return false;
      dst[n++] = static_cast<T>(entry_value(e) & 0xFF);
      b.skip(used + (literal_count(e) == 2 ? first_literal_bits(e) : entry_bits(e)));
      continue;
    }
    if (has(e, kEndOfBlock)) {
      b.skip(used + entry_bits(e));
      out.set_size(n);
      stream = b;
      return true;
    }
    if (!has(e, kLength)) return false;
    bits >>= entry_bits(e);
    used += entry_bits(e);
    const unsigned length_extra = literal_field(e);
    const size_t length = entry_value(e) + static_cast<size_t>(bits & low_bits(length_extra));
    bits >>= length_extra;
    used += length_extra;
    Entry d = distances[bits & low_bits(kDistanceBits)];
    if (has(d, kDistanceSubtable)) {
      bits >>= kDistanceBits;
      used += kDistanceBits;
      d = distances[entry_value(d) + (bits & low_bits(distance_field(d)))];
    }
    if (!has(d, kDistance)) return false;
    bits >>= entry_bits(d);
    used += entry_bits(d);
    const unsigned distance_extra = distance_field(d);
    const size_t distance = entry_value(d) + static_cast<size_t>(bits & low_bits(distance_extra));
    b.skip(used + distance_extra);
    if (!make_room(length)) return false;
    if (distance <= n) {
      // Value by value: nothing may be written past the copy here.
      for (size_t i = 0; i < length; ++i) dst[n + i] = dst[n - distance + i];
    } else if constexpr (sizeof(T) == 1) {
      return false;
    } else {
      copy_from_window(dst, n, distance, length);
    }
    n += length;
  }
}

// Inflates blocks from `b` until a block starts at or past `stop_bits` (true, the position left
// in `b`), or the final block ends (true only when `last`, `final` set).
template <class T>
bool inflate_blocks(Bits& b, Output<T>& out, size_t stop_bits, bool last, size_t end_bits,
                    bool& final) {
  // Tables of some 24 KB, for each dynamic block in turn.
  Codes codes;
  std::array<uint8_t, 286 + 30> lengths;
  final = false;
  while (true) {
    if (!last && b.pos() >= stop_bits) return true;
    if (b.past_end()) return false;
    const uint32_t head = b.take(3);
    const bool is_final = (head & 1) != 0;
    const uint32_t type = head >> 1;
    if (type == 0) {
      b.align();
      const uint32_t len = b.take(16);
      const uint32_t nlen = b.take(16);
      if ((len ^ 0xFFFF) != nlen || b.pos() + size_t{len} * 8 > end_bits) return false;
      if (!out.room(len)) return false;
      const uint8_t* from = b.input().data() + b.pos() / 8;
      T* to = out.writable() + out.size();
      if constexpr (sizeof(T) == 1) {
        if (len > 0) std::memcpy(to, from, len);
      } else {
        for (uint32_t i = 0; i < len; ++i) to[i] = from[i];
      }
      out.set_size(out.size() + len);
      b.skip(len * 8);
    } else if (type == 1) {
      if (!inflate_codes(b, fixed_codes(), out, end_bits)) return false;
    } else if (type == 2) {
      unsigned literal_count = 0;
      unsigned distance_count = 0;
      if (!read_dynamic_lengths(b, lengths, literal_count, distance_count) ||
          !codes.build(lengths.data(), literal_count, distance_count) ||
          !inflate_codes(b, codes, out, end_bits)) {
        return false;
      }
    } else {
      return false;
    }
    if (is_final) {
      final = true;
      return last;
    }
  }
}

// What four code lengths of 3 bits (12 bits, the first lowest) add to a code's Kraft sum, in
// 128ths: a complete code of them and others adds up to 128.
constexpr std::array<uint16_t, 4096> make_kraft4() {
  std::array<uint16_t, 4096> t{};
  for (unsigned bits = 0; bits < 4096; ++bits) {
    unsigned sum = 0;
    for (unsigned i = 0; i < 4; ++i) {
      const unsigned len = (bits >> (3 * i)) & 7;
      if (len != 0) sum += 128u >> len;
    }
    t[bits] = static_cast<uint16_t>(sum);
  }
  return t;
}
constexpr std::array<uint16_t, 4096> kKraft4 = make_kraft4();

// Whole header reads a search makes at most. A real stream's block start comes after a handful;
// bytes made so that most positions pass the quick checks would otherwise cost a full header read
// at each of a search's half-million positions.
constexpr size_t kMostHeaderReads = 4096;

// The first position from `from` on (before `to`) where a dynamic block's header reads as one.
std::optional<size_t> find_block(std::span<const uint8_t> in, size_t from, size_t to) {
  std::array<uint8_t, 286 + 30> code_lengths;
  unsigned literal_count = 0;
  unsigned distance_count = 0;
  size_t header_reads = 0;
  for (size_t byte = from / 8; byte * 8 < to; byte += 6) {
    // 48 positions from one load, those of a header's first 13 bits (not final, dynamic, at most
    // 286 literal and 30 distance codes: neither count's top four bits all ones) found at once.
    const uint64_t w = Bits(in, byte * 8).peek();
    uint64_t starts = ~w & ~(w >> 1) & (w >> 2);
    starts &= ~((w >> 4) & (w >> 5) & (w >> 6) & (w >> 7));
    starts &= ~((w >> 9) & (w >> 10) & (w >> 11) & (w >> 12));
    starts &= low_bits(48);
    for (; starts != 0; starts &= starts - 1) {
      const auto shift = static_cast<unsigned>(std::countr_zero(starts));
      const size_t p = byte * 8 + shift;
      if (p < from || p >= to) continue;
      const uint64_t v = w >> shift;
      // The code lengths' own code must be complete: checked on the bits as they stand first,
      // which rules out nearly every other position.
      const unsigned hclen = static_cast<unsigned>((v >> 13) & 15) + 4;
      // Its first 18 lengths of 3 bits, those past hclen cleared.
      const uint64_t lengths =
          Bits(in, p + 17).peek() & ((uint64_t{1} << (3 * std::min(hclen, 18u))) - 1);
      unsigned kraft = kKraft4[lengths & 0xFFF] + kKraft4[(lengths >> 12) & 0xFFF] +
                       kKraft4[(lengths >> 24) & 0xFFF] + kKraft4[(lengths >> 36) & 0xFFF] +
                       kKraft4[(lengths >> 48) & 0x3F];
      if (hclen == 19) kraft += kKraft4[Bits(in, p + 17 + 54).peek() & 7];
      if (kraft != 128) continue;
      if (++header_reads > kMostHeaderReads) return std::nullopt;
      Bits b(in, p + 3);
      if (read_dynamic_lengths(b, code_lengths, literal_count, distance_count)) return p;
    }
  }
  return std::nullopt;
}

struct Piece {
  size_t start_bits = 0;  // where its first block starts
  size_t end_bits = 0;    // where the block after its last starts (or the stream's end)
  bool found = false;
  bool inflated = false;
  Output<uint16_t> values;
  size_t size = 0;  // values it gave
  size_t at = 0;    // where they go in the output
  uint32_t adler = 1;
};

// Deflate, a window of at most 32 KiB, no preset dictionary.
bool zlib_header_ok(std::span<const uint8_t> in) {
  if (in.size() < 2) return false;
  const unsigned cmf = in[0];
  const unsigned flg = in[1];
  return (cmf & 15) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0 && (flg & 0x20) == 0;
}

// The Adler-32 the stream stores after its last block, which ends at `end_bits`; nullopt when
// the stream is cut before it.
std::optional<uint32_t> stored_adler(std::span<const uint8_t> in, size_t end_bits) {
  const size_t trailer = (end_bits + 7) / 8;
  if (trailer + 4 > in.size()) return std::nullopt;
  return uint32_t{in[trailer]} << 24 | uint32_t{in[trailer + 1]} << 16 |
         uint32_t{in[trailer + 2]} << 8 | uint32_t{in[trailer + 3]};
}

}  // namespace

std::optional<size_t> inflate_zlib_on_this_thread(std::span<const uint8_t> in,
                                                  std::span<uint8_t> out) {
  if (!zlib_header_ok(in)) return std::nullopt;
  Output<uint8_t> o(out.data(), out.size());
  Bits b(in, 16);
  bool final = false;
  if (!inflate_blocks(b, o, 0, true, in.size() * 8, final) || !final) return std::nullopt;
  const auto stored = stored_adler(in, b.pos());
  if (!stored || libdeflate_adler32(1, out.data(), o.size()) != *stored) return std::nullopt;
  return o.size();
}

std::optional<size_t> inflate_zlib_in_pieces(std::span<const uint8_t> in, std::span<uint8_t> out,
                                             runtime::ThreadPool& pool,
                                             const InflatePieceSizes& sizes) {
  if (in.size() < sizes.fewest_bytes || !zlib_header_ok(in)) return std::nullopt;
  // As many pieces as threads are free now, this one included: a piece waiting for a thread is
  // inflated by this one after its own, and these pieces inflate at about half the speed of the
  // one-thread inflate, so a busy pool (a batch of long spectra) is better left to it.
  const size_t free_threads = pool.free_count();
  const size_t pieces_wanted =
      std::min({in.size() / std::max<size_t>(sizes.piece_bytes, 1), kMostPieces, free_threads + 1});
  if (pieces_wanted < kFewestPieces) return std::nullopt;
  const size_t total_bits = in.size() * 8;
  const size_t first_bit = 16;
  const size_t share = (total_bits - first_bit) / pieces_wanted;
  std::vector<Piece> pieces(pieces_wanted);
  std::vector<size_t> nominal(pieces_wanted + 1);
  for (size_t k = 0; k < pieces_wanted; ++k) nominal[k] = first_bit + k * share;
  nominal[pieces_wanted] = total_bits;
  const size_t n = pieces_wanted;
  Output<uint8_t> head(out.data(), out.size());
  // Twice the output: room for pieces of any lengths that join up, grown by doubling.
  Budget budget(out.size() <= SIZE_MAX / 2 ? out.size() * 2 : SIZE_MAX);
  bool head_ok = false;
  size_t head_end = 0;
  // Each piece finds its start and is inflated until a block starts at or past the next share.
  const auto ran = runtime::parallel_for(
      pool, n,
      [&](size_t begin, size_t end) {
        for (size_t k = begin; k < end; ++k) {
          Piece& p = pieces[k];
          const bool last = k + 1 == n;
          bool final = false;
          if (k == 0) {
            Bits b(in, first_bit);
            head_ok = inflate_blocks(b, head, nominal[1], false, total_bits, final);
            head_end = b.pos();
            continue;
          }
          const auto start = find_block(
              in, nominal[k], std::min(nominal[k + 1], nominal[k] + sizes.search_bytes * 8));
          if (!start) continue;
          p.found = true;
          p.start_bits = *start;
          p.values = Output<uint16_t>(out.size() - std::min(out.size(), kWindow),
                                      out.size() / n + out.size() / (4 * n), budget);
          Bits b(in, *start);
          p.inflated = inflate_blocks(b, p.values, nominal[k + 1], last, total_bits, final);
          p.end_bits = b.pos();
          p.size = p.values.size();
        }
      },
      1);
  if (!ran || !head_ok) return std::nullopt;
  // Each piece must start where the one before it stopped, and each after the first must have
  // a whole window before it.
  size_t at = head.size();
  size_t previous_end = head_end;
  for (size_t k = 1; k < n; ++k) {
    Piece& p = pieces[k];
    if (!p.found || !p.inflated || p.start_bits != previous_end || at < kWindow) {
      return std::nullopt;
    }
    p.at = at;
    if (p.size > out.size() - at) return std::nullopt;
    at += p.size;
    previous_end = p.end_bits;
  }
  const size_t produced = at;
  // The stream's checksum follows its last block, from the next whole byte.
  const auto stored = stored_adler(in, previous_end);
  if (!stored) return std::nullopt;
  // The window before each piece is the end of the one before it: those ends are filled in
  // first, in order, then every piece's other values at once.
  const auto fill = [&](const Piece& p, size_t from, size_t to) {
    uint8_t* dst = out.data() + p.at;
    const uint8_t* window = out.data() + p.at - kWindow;
    const uint16_t* v = p.values.data();
    const auto one_by_one = [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        dst[i] = v[i] < 256 ? static_cast<uint8_t>(v[i]) : window[v[i] - 256];
      }
    };
#if defined(__x86_64__)
    // 16 values at a time, packed to bytes; then those that are references, looked up.
    const __m128i zero = _mm_setzero_si128();
    for (; from + 16 <= to; from += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + from));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + from + 8));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + from), _mm_packus_epi16(a, b));
      const __m128i bytes = _mm_packs_epi16(_mm_cmpeq_epi16(_mm_srli_epi16(a, 8), zero),
                                            _mm_cmpeq_epi16(_mm_srli_epi16(b, 8), zero));
      for (auto refs = static_cast<unsigned>(~_mm_movemask_epi8(bytes) & 0xFFFF); refs != 0;
           refs &= refs - 1) {
        const size_t i = from + static_cast<size_t>(std::countr_zero(refs));
        dst[i] = window[v[i] - 256];
      }
    }
#endif
    one_by_one(from, to);
  };
  for (size_t k = 1; k < n; ++k) {
    const Piece& p = pieces[k];
    fill(p, p.size - std::min(p.size, kWindow), p.size);
  }
  const auto filled = runtime::parallel_for(
      pool, n,
      [&](size_t begin, size_t end) {
        for (size_t k = begin; k < end; ++k) {
          Piece& p = pieces[k];
          if (k > 0) fill(p, 0, p.size - std::min(p.size, kWindow));
          const size_t from = k == 0 ? 0 : p.at;
          const size_t size = k == 0 ? head.size() : p.size;
          p.adler = libdeflate_adler32(1, out.data() + from, size);
        }
      },
      1);
  if (!filled) return std::nullopt;
  uLong adler = pieces[0].adler;
  for (size_t k = 1; k < n; ++k) {
    adler = adler32_combine(adler, pieces[k].adler, static_cast<z_off_t>(pieces[k].size));
  }
  if (static_cast<uint32_t>(adler) != *stored) return std::nullopt;
  return produced;
}

}  // namespace kevrilon::ms
