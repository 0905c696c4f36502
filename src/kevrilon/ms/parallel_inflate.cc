#include "kevrilon/ms/parallel_inflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/runtime/parallel.h"

namespace kevrilon::ms {

namespace {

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

// A canonical prefix code from its code lengths; only complete codes are taken (every stream
// zlib writes has them; anything else is left to the one-thread inflate). Codes of up to
// kFastBits bits are looked up at once, longer ones read bit by bit.
template <unsigned kFastBits>
class Code {
 public:
  bool build(const uint8_t* lengths, unsigned n) {
    count_.fill(0);
    for (unsigned s = 0; s < n; ++s) ++count_[lengths[s]];
    count_[0] = 0;
    int left = 1;
    for (unsigned len = 1; len <= 15; ++len) {
      left = left * 2 - count_[len];
      if (left < 0) return false;
    }
    if (left != 0) return false;
    std::array<uint16_t, 16> offs{};
    for (unsigned len = 1; len < 15; ++len) offs[len + 1] = offs[len] + count_[len];
    std::array<uint32_t, 16> next{};
    for (unsigned len = 2; len <= 15; ++len) next[len] = (next[len - 1] + count_[len - 1]) << 1;
    fast_.fill(0);
    for (unsigned s = 0; s < n; ++s) {
      const unsigned len = lengths[s];
      if (len == 0) continue;
      sorted_[offs[len]++] = static_cast<uint16_t>(s);
      const uint32_t code = next[len]++;
      if (len > kFastBits) continue;
      uint32_t reversed = 0;
      for (unsigned i = 0; i < len; ++i) reversed |= ((code >> i) & 1) << (len - 1 - i);
      const auto entry = static_cast<uint16_t>(s << 4 | len);
      for (uint32_t i = reversed; i < (1u << kFastBits); i += 1u << len) fast_[i] = entry;
    }
    return true;
  }

  // The next symbol; -1 when the bits are no code.
  int decode(Bits& b) const {
    unsigned used = 0;
    const int sym = decode(b.peek(), used);
    b.skip(used);
    return sym;
  }

  // The symbol whose code starts `bits`, its length in `used`; -1 when the bits are no code.
  int decode(uint64_t bits, unsigned& used) const {
    if (const uint16_t e = fast_[bits & ((1u << kFastBits) - 1)]; e != 0) {
      used = e & 15;
      return e >> 4;
    }
    int code = 0;
    int first = 0;
    int index = 0;
    for (unsigned len = 1; len <= 15; ++len) {
      code |= static_cast<int>((bits >> (len - 1)) & 1);
      const int count = count_[len];
      if (code - count < first) {
        used = len;
        return sorted_[static_cast<size_t>(index + (code - first))];
      }
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    return -1;
  }

 private:
  std::array<uint16_t, 1 << kFastBits> fast_;  // symbol << 4 | length; 0: a longer code
  std::array<uint16_t, 16> count_;
  std::array<uint16_t, 288> sorted_;
};

using Huffman = Code<10>;
using LengthsCode = Code<7>;  // its codes are at most 7 bits

constexpr std::array<uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,
                                                  15, 17, 19, 23, 27, 31, 35, 43, 51,  59,
                                                  67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<uint16_t, 30> kDistanceBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<uint8_t, 30> kDistanceExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// The codes of a dynamic block, its 3 header bits already read.
bool read_dynamic_codes(Bits& b, Huffman& literals, Huffman& distances) {
  const unsigned hlit = b.take(5) + 257;
  const unsigned hdist = b.take(5) + 1;
  const unsigned hclen = b.take(4) + 4;
  if (hlit > 286 || hdist > 30) return false;
  static constexpr std::array<uint8_t, 19> kOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                     11, 4,  12, 3, 13, 2, 14, 1, 15};
  std::array<uint8_t, 19> code_lengths{};
  for (unsigned i = 0; i < hclen; ++i) code_lengths[kOrder[i]] = static_cast<uint8_t>(b.take(3));
  LengthsCode lengths_code;
  if (!lengths_code.build(code_lengths.data(), 19)) return false;
  std::array<uint8_t, 286 + 30> lengths{};
  unsigned i = 0;
  while (i < hlit + hdist) {
    const int sym = lengths_code.decode(b);
    if (sym < 0) return false;
    if (sym < 16) {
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
    while (repeat-- > 0) lengths[i++] = value;
  }
  if (b.past_end() || lengths[256] == 0) return false;
  return literals.build(lengths.data(), hlit) && distances.build(lengths.data() + hlit, hdist);
}

struct FixedCodes {
  Huffman literals;
  Huffman distances;
  FixedCodes() {
    std::array<uint8_t, 288> l{};
    for (unsigned s = 0; s < 288; ++s) l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    literals.build(l.data(), 288);
    std::array<uint8_t, 32> d{};
    d.fill(5);
    distances.build(d.data(), 32);
  }
};

const FixedCodes& fixed_codes() {
  static const FixedCodes codes;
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

// Inflates one block's codes into `out`; false at anything the stream should not hold, or a copy
// from before the piece where it has no window (the first piece).
template <class T>
bool inflate_codes(Bits& stream, const Huffman& literals, const Huffman& distances,
                   Output<T>& out, size_t end_bits) {
  Bits b = stream;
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
    // One read of the stream serves a whole literal, or a length and distance with their extra
    // bits (at most 48 bits).
    uint64_t bits = b.peek();
    unsigned used = 0;
    const int sym = literals.decode(bits, used);
    if (sym < 0) return false;
    if (sym < 256) {
      b.skip(used);
      if (!make_room(1)) return false;
      dst[n++] = static_cast<T>(sym);
      continue;
    }
    if (sym == 256) {
      b.skip(used);
      out.set_size(n);
      stream = b;
      return true;
    }
    if (sym > 285) return false;
    unsigned total = used;
    bits >>= used;
    const unsigned length_extra = kLengthExtra[static_cast<size_t>(sym - 257)];
    const unsigned length = kLengthBase[static_cast<size_t>(sym - 257)] +
                            static_cast<unsigned>(bits & ((1u << length_extra) - 1));
    bits >>= length_extra;
    total += length_extra;
    const int d = distances.decode(bits, used);
    if (d < 0 || d >= 30) return false;
    bits >>= used;
    total += used;
    const unsigned distance_extra = kDistanceExtra[static_cast<size_t>(d)];
    const size_t distance = kDistanceBase[static_cast<size_t>(d)] +
                            static_cast<size_t>(bits & ((1u << distance_extra) - 1));
    b.skip(total + distance_extra);
    if (!make_room(length)) return false;
    if (distance <= n) {
      // Value by value: a copy may overlap what it writes.
      const T* from = dst + (n - distance);
      for (size_t i = 0; i < length; ++i) dst[n + i] = from[i];
      n += length;
      continue;
    }
    if constexpr (sizeof(T) == 1) {
      return false;
    } else {
      for (size_t i = 0; i < length; ++i, ++n) {
        // The copy's source is n - distance, before the piece while that is negative.
        dst[n] = n >= distance ? dst[n - distance] : static_cast<T>(256 + kWindow - (distance - n));
      }
    }
  }
}

// Inflates blocks from `b` until a block starts at or past `stop_bits` (true, the position left
// in `b`), or the final block ends (true only when `last`, `final` set).
template <class T>
bool inflate_blocks(Bits& b, Output<T>& out, size_t stop_bits, bool last, size_t end_bits,
                    bool& final) {
  Huffman literals;
  Huffman distances;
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
      for (uint32_t i = 0; i < len; ++i) out.push(static_cast<T>(b.take(8)));
    } else if (type == 1) {
      const FixedCodes& fixed = fixed_codes();
      if (!inflate_codes(b, fixed.literals, fixed.distances, out, end_bits)) return false;
    } else if (type == 2) {
      if (!read_dynamic_codes(b, literals, distances)) return false;
      if (!inflate_codes(b, literals, distances, out, end_bits)) return false;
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
  Huffman literals;
  Huffman distances;
  size_t header_reads = 0;
  for (size_t byte = from / 8; byte * 8 < to; ++byte) {
    // The eight positions of a byte from one load.
    const uint64_t word = Bits(in, byte * 8).peek();
    for (unsigned shift = 0; shift < 8; ++shift) {
      const size_t p = byte * 8 + shift;
      if (p < from || p >= to) continue;
      const uint64_t v = word >> shift;
      // Not final, dynamic, at most 286 literal and 30 distance codes.
      if ((v & 7) != 4 || ((v >> 3) & 31) > 29 || ((v >> 8) & 31) > 29) continue;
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
      if (read_dynamic_codes(b, literals, distances)) return p;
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

}  // namespace

std::optional<size_t> inflate_zlib_in_pieces(std::span<const uint8_t> in, std::span<uint8_t> out,
                                             runtime::ThreadPool& pool,
                                             const InflatePieceSizes& sizes) {
  if (in.size() < sizes.fewest_bytes || in.size() < 2) return std::nullopt;
  // The zlib header: deflate, a window of at most 32 KiB, no preset dictionary.
  const unsigned cmf = in[0];
  const unsigned flg = in[1];
  if ((cmf & 15) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0 || (flg & 0x20) != 0) {
    return std::nullopt;
  }
  // As many pieces as threads are free now, this one included: a piece waiting for a thread is
  // inflated by this one after its own, and these pieces inflate at about half the speed of the
  // one-thread inflate, so a busy pool (a batch of long spectra) is better left to it.
  const size_t free_threads = pool.free_count();
  const size_t pieces_wanted = std::min(
      {in.size() / std::max<size_t>(sizes.piece_bytes, 1), kMostPieces, free_threads + 1});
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
  const size_t trailer = (previous_end + 7) / 8;
  if (trailer + 4 > in.size()) return std::nullopt;
  const uint32_t stored = uint32_t{in[trailer]} << 24 | uint32_t{in[trailer + 1]} << 16 |
                          uint32_t{in[trailer + 2]} << 8 | uint32_t{in[trailer + 3]};
  // The window before each piece is the end of the one before it: those ends are filled in
  // first, in order, then every piece's other values at once.
  const auto fill = [&](const Piece& p, size_t from, size_t to) {
    uint8_t* dst = out.data() + p.at;
    const uint8_t* window = out.data() + p.at - kWindow;
    const uint16_t* v = p.values.data();
    for (size_t i = from; i < to; ++i) {
      dst[i] = v[i] < 256 ? static_cast<uint8_t>(v[i]) : window[v[i] - 256];
    }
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
  if (static_cast<uint32_t>(adler) != stored) return std::nullopt;
  return produced;
}

}  // namespace kevrilon::ms
