#include "kevrilon/ms/binary_array.h"

#include <fmt/format.h>
#include <libdeflate.h>
#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <compare>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

#include "kevrilon/ms/parallel_inflate.h"
#include "kevrilon/ms/xml_scan.h"
#include "platform/base/huge_pages.h"
#include "platform/runtime/parallel.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kevrilon::ms {

static_assert(std::endian::native == std::endian::little,
              "array decoding copies little-endian numbers as they are");

namespace {

constexpr uint8_t kBad = 0xFF;
constexpr uint8_t kPad = 0xFE;

constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = i;
  t['='] = kPad;
  return t;
}
constexpr std::array<uint8_t, 256> kTable = make_table();

// The symbol's six bits already in place for each position of a quad, so that a quad decodes to
// its 24 bits by three ORs; a symbol outside the alphabet (padding included) sets bit 24 instead.
constexpr uint32_t kNotInQuad = 1u << 24;
using QuadTable = std::array<uint32_t, 256>;
constexpr QuadTable make_quad_table(int shift) {
  QuadTable t{};
  for (size_t c = 0; c < 256; ++c)
    t[c] = kTable[c] < 64 ? uint32_t{kTable[c]} << shift : kNotInQuad;
  return t;
}
constexpr std::array<QuadTable, 4> kQuadTables = {make_quad_table(18), make_quad_table(12),
                                                  make_quad_table(6), make_quad_table(0)};

// The 24 bits of the quad at `in`, or a value with kNotInQuad set when a symbol is not one.
inline uint32_t quad_bits(const uint8_t* in) {
  return kQuadTables[0][in[0]] | kQuadTables[1][in[1]] | kQuadTables[2][in[2]] |
         kQuadTables[3][in[3]];
}

// The three bytes of a quad's bits to `o`, and one byte more: the caller has room for it, and
// the next quad's bytes (or the tail's) overwrite it.
inline void store_quad(uint8_t* o, uint32_t bits) {
  const uint32_t be = std::byteswap(bits << 8);
  std::memcpy(o, &be, sizeof be);
}

MzmlError invalid_symbol(uint8_t b, size_t offset) {
  return MzmlError::base64(fmt::format("Invalid symbol {}, offset {}.", b, offset));
}

// The numbers stored in a byte span, read as Stored and each made a value by `make`: an iterator
// a vector is assigned from in one pass, so that its values are written once, never zeroed first.
template <class Stored, class Make>
class StoredValues {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = std::invoke_result_t<const Make&, Stored>;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = value_type;

  StoredValues(const uint8_t* at, const Make& make) : at_(at), make_(&make) {}

  value_type operator*() const { return (*this)[0]; }
  value_type operator[](difference_type i) const {
    Stored v;
    std::memcpy(&v, at_ + i * static_cast<difference_type>(sizeof(Stored)), sizeof(Stored));
    return (*make_)(v);
  }
  StoredValues& operator+=(difference_type n) {
    at_ += n * static_cast<difference_type>(sizeof(Stored));
    return *this;
  }
  StoredValues& operator-=(difference_type n) { return *this += -n; }
  StoredValues& operator++() { return *this += 1; }
  StoredValues& operator--() { return *this += -1; }
  StoredValues operator++(int) {
    StoredValues was = *this;
    ++*this;
    return was;
  }
  StoredValues operator--(int) {
    StoredValues was = *this;
    --*this;
    return was;
  }
  friend StoredValues operator+(StoredValues it, difference_type n) { return it += n; }
  friend StoredValues operator+(difference_type n, StoredValues it) { return it += n; }
  friend StoredValues operator-(StoredValues it, difference_type n) { return it -= n; }
  friend difference_type operator-(const StoredValues& a, const StoredValues& b) {
    return (a.at_ - b.at_) / static_cast<difference_type>(sizeof(Stored));
  }
  friend bool operator==(const StoredValues& a, const StoredValues& b) { return a.at_ == b.at_; }
  friend auto operator<=>(const StoredValues& a, const StoredValues& b) { return a.at_ <=> b.at_; }

 private:
  const uint8_t* at_;
  const Make* make_;
};

// Room for `n` values in `out`; when that is kFaultedInBytes or more, its whole pages are faulted
// in at once (the values stay as they are).
template <class T>
void reserve_faulted_in(std::vector<T>& out, size_t n) {
  out.reserve(n);
  if (n >= kFaultedInBytes / sizeof(T)) fault_in(out.data(), n * sizeof(T));
}

// `out` becomes the whole values stored in `bytes` (a trailing part value is left out), each
// made by `make` from its stored number.
template <class Stored, class Out, class Make>
void assign_stored(std::span<const uint8_t> bytes, std::vector<Out>& out, const Make& make) {
  const size_t n = bytes.size() / sizeof(Stored);
  reserve_faulted_in(out, n);
  const StoredValues<Stored, Make> first(bytes.data(), make);
  out.assign(first, first + static_cast<std::ptrdiff_t>(n));
}

template <class T, class Out>
void convert_ints(std::span<const uint8_t> bytes, std::vector<Out>& out) {
  assign_stored<T>(bytes, out, [](T v) { return static_cast<Out>(v); });
}

// Nearest binary32 (ties to even); magnitudes beyond the binary32 range become infinities.
float narrow_to_float(double v) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Halfway between the largest float and the next power of two: from there on, infinity.
  constexpr double kOverflow = kMax + 0x1p103;
  if (std::fabs(v) > kMax && std::isfinite(v)) {
    const float inf = std::numeric_limits<float>::infinity();
    if (std::fabs(v) >= kOverflow) return v > 0 ? inf : -inf;
    return v > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
  }
  return static_cast<float>(v);
}

template <class Out>
Out narrow(double v) {
  if constexpr (std::is_same_v<Out, float>) {
    return narrow_to_float(v);
  } else {
    return v;
  }
}

// Stored floats to Out, scaled in double precision before any narrowing.
template <class Stored, class Out>
void convert_floats(std::span<const uint8_t> bytes, double scale, std::vector<Out>& out) {
#if defined(__x86_64__)
  if constexpr (std::is_floating_point_v<Stored> && std::is_floating_point_v<Out>) {
    // Two at a time in double precision, as one at a time: widening is exact, the product is
    // the same, and the processor's narrowing rounds to nearest, ties to even, and takes
    // magnitudes past the largest float to it or to infinity as narrow_to_float does. Each chunk
    // is converted into a buffer at hand and appended from there: `out` is written once.
    const size_t n = bytes.size() / sizeof(Stored);
    reserve_faulted_in(out, n);
    out.clear();
    const uint8_t* in = bytes.data();
    const __m128d by = _mm_set1_pd(scale);
    constexpr size_t kChunk = 1024;
    alignas(16) Out chunk[kChunk];
    for (size_t first = 0; first < n; first += kChunk) {
      const size_t count = std::min(kChunk, n - first);
      const uint8_t* at = in + first * sizeof(Stored);
      size_t i = 0;
      for (; i + 2 <= count; i += 2) {
        const uint8_t* pair = at + i * sizeof(Stored);
        __m128d v;
        if constexpr (std::is_same_v<Stored, double>) {
          v = _mm_loadu_pd(reinterpret_cast<const double*>(pair));
        } else {
          const __m128i two = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pair));
          v = _mm_cvtps_pd(_mm_castsi128_ps(two));
        }
        if (scale != 1.0) v = _mm_mul_pd(v, by);
        if constexpr (std::is_same_v<Out, double>) {
          _mm_store_pd(chunk + i, v);
        } else {
          _mm_storel_pi(reinterpret_cast<__m64*>(chunk + i), _mm_cvtpd_ps(v));
        }
      }
      for (; i < count; ++i) {
        Stored v;
        std::memcpy(&v, at + i * sizeof(Stored), sizeof(Stored));
        const double wide = static_cast<double>(v);
        chunk[i] = narrow<Out>(scale == 1.0 ? wide : wide * scale);
      }
      out.insert(out.end(), chunk, chunk + count);
    }
    return;
  }
#endif
  assign_stored<Stored>(bytes, out, [scale](Stored v) {
    return narrow<Out>(scale == 1.0 ? static_cast<double>(v) : static_cast<double>(v) * scale);
  });
}

MzmlResult<void> check_width(const DecodedArray& a) {
  if (a.precision == 32 && a.bytes.size() % 4 != 0) {
    return fail(MzmlError::malformed(a.integer ? "i32 array length not multiple of 4"
                                               : "f32 array length not multiple of 4"));
  }
  if (a.precision == 64 && a.bytes.size() % 8 != 0) {
    return fail(MzmlError::malformed(a.integer ? "i64 array length not multiple of 8"
                                               : "f64 array length not multiple of 8"));
  }
  return {};
}

}  // namespace

bool apply_encoding_param(std::string_view acc, BinaryArrayState& a) {
  if (acc == "MS:1000523") {
    a.precision = 64, a.integer = false;
  } else if (acc == "MS:1000521") {
    a.precision = 32, a.integer = false;
  } else if (acc == "MS:1000522") {
    // Integer arrays are read as the integers they hold: taken for floats of their width, their
    // bit patterns would be stored as numbers that mean nothing.
    a.precision = 64, a.integer = true;
  } else if (acc == "MS:1000519") {
    a.precision = 32, a.integer = true;
  } else if (acc == "MS:1000574") {
    a.zlib = true;
  } else if (acc == "MS:1002312" || acc == "MS:1002313" || acc == "MS:1002314" ||
             acc == "MS:1002746" || acc == "MS:1002747" || acc == "MS:1002748") {
    a.codec = std::string(acc);
  } else {
    return false;
  }
  return true;
}

void* allocate_large_block(size_t bytes) {
  void* block = base::map_huge_pages(bytes);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void free_large_block(void* block, size_t bytes) noexcept { base::unmap_huge_pages(block, bytes); }

namespace {

#if defined(MADV_POPULATE_WRITE)
constexpr uintptr_t kPage = 4096;

// The whole pages of [data, data + bytes) as [begin, end).
std::pair<uintptr_t, uintptr_t> whole_pages(const void* data, size_t bytes) {
  const auto at = reinterpret_cast<uintptr_t>(data);
  return {(at + kPage - 1) & ~(kPage - 1), (at + bytes) & ~(kPage - 1)};
}

void populate(uintptr_t begin, uintptr_t end) {
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}
#endif

}  // namespace

void fault_in(void* data, size_t bytes) noexcept {
#if defined(MADV_POPULATE_WRITE)
  const auto [begin, end] = whole_pages(data, bytes);
  populate(begin, end);
#else
  (void)data;
  (void)bytes;
#endif
}

void fault_in_absent(void* data, size_t bytes) noexcept {
#if defined(MADV_POPULATE_WRITE)
  // Residency is asked a chunk at a time; a short resident gap between two runs of absent pages
  // is populated with them rather than costing a call of its own.
  constexpr size_t kChunkPages = 1024;
  constexpr size_t kJoinedGapPages = 8;
  unsigned char resident[kChunkPages];
  const auto [begin, end] = whole_pages(data, bytes);
  for (uintptr_t chunk = begin; chunk < end; chunk += kChunkPages * kPage) {
    const uintptr_t chunk_end = std::min<uintptr_t>(end, chunk + kChunkPages * kPage);
    if (::mincore(reinterpret_cast<void*>(chunk), chunk_end - chunk, resident) != 0) {
      populate(chunk, chunk_end);
      continue;
    }
    const size_t pages = (chunk_end - chunk) / kPage;
    size_t run_begin = 0;
    size_t run_end = 0;  // [run_begin, run_end) absent pages, with gaps joined; empty at first
    for (size_t i = 0; i < pages; ++i) {
      if ((resident[i] & 1) != 0) continue;
      if (run_end > run_begin && i - run_end > kJoinedGapPages) {
        populate(chunk + run_begin * kPage, chunk + run_end * kPage);
        run_begin = i;
      } else if (run_end == run_begin) {
        run_begin = i;
      }
      run_end = i + 1;
    }
    populate(chunk + run_begin * kPage, chunk + run_end * kPage);
  }
#else
  (void)data;
  (void)bytes;
#endif
}

void reset_array(BinaryArrayState& state) {
  state.text.clear();
  state.held = {};
  state.held_is_writable = false;
  state.codec.reset();
  state.zlib = false;
  state.integer = false;
  state.kind = ArrayKind::kNone;
  state.precision = 0;
  state.scale = 1.0;
  state.declared_length.reset();
}

void collect_text(BinaryArrayState& state, std::string_view piece, bool outlives_close) {
  piece = trim_unicode_ws(piece);
  if (outlives_close && state.text.empty() && state.held.empty()) {
    state.held = piece;
    return;
  }
  if (!state.held.empty()) {
    state.text.assign(state.held);
    state.held = {};
  }
  state.text.append(piece);
}

namespace {

#if defined(__x86_64__)
// Symbols in[first, first + 32k) to `o`, 24 bytes per 32 symbols, as long as a block of 32 holds
// only symbols of the alphabet and at least 12 more symbols follow it before `last` (each block
// stores 32 bytes; the 8 past its own are those the following symbols' bytes overwrite); the
// symbols it decoded returned. The classic shuffle decode: each symbol's nibbles look up whether
// it is one of the alphabet and the offset that turns it into its six bits, and two multiply-adds
// pack four sixes into three bytes.
__attribute__((target("avx2"))) size_t decode_blocks_avx2(const uint8_t* in, size_t first,
                                                          size_t last, uint8_t* o) {
  const __m256i lut_lo =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                       0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                       0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll =
      _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                       -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i slash = _mm256_set1_epi8('/');
  const __m256i pack_pairs = _mm256_set1_epi32(0x01400140);
  const __m256i pack_quads = _mm256_set1_epi32(0x00011000);
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                         1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  size_t i = first;
  for (; i + 32 + 12 <= last; i += 32) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(s, 4), nibble);
    const __m256i lo = _mm256_and_si256(s, nibble);
    const __m256i bad =
        _mm256_and_si256(_mm256_shuffle_epi8(lut_lo, lo), _mm256_shuffle_epi8(lut_hi, hi));
    if (!_mm256_testz_si256(bad, bad)) break;  // left to the quads, which say where
    const __m256i roll =
        _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(_mm256_cmpeq_epi8(s, slash), hi));
    const __m256i sixes = _mm256_add_epi8(s, roll);
    const __m256i pairs = _mm256_maddubs_epi16(sixes, pack_pairs);
    const __m256i quads = _mm256_madd_epi16(pairs, pack_quads);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(quads, order), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), bytes);
    o += 24;
  }
  return i - first;
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// As many leading symbols of in[first, last) as decode_blocks_avx2 decodes where the processor
// has the instructions, else none.
size_t decode_blocks_wide(const uint8_t* in, size_t first, size_t last, uint8_t* o) {
#if defined(__x86_64__)
  if (has_avx2()) return decode_blocks_avx2(in, first, last, o);
#endif
  (void)in, (void)first, (void)last, (void)o;
  return 0;
}

// The bytes of the full quads in[first, last) to `o`, exactly three per quad; a symbol outside
// the alphabet (padding included) fails at its offset in `in`. Nothing is written past the last
// quad's bytes, so quads decoded on several threads at once fill one buffer side by side. `o`
// may be in + first: each step reads its symbols before it writes the fewer bytes they stand
// for, behind them.
MzmlResult<void> decode_quads_to(const uint8_t* in, size_t first, size_t last, uint8_t* o) {
  size_t i = first;
  const size_t wide = decode_blocks_wide(in, first, last, o);
  i += wide;
  o += wide / 4 * 3;
  // Two quads at a time, each written as four bytes; a quad more must follow in the range, so
  // that its bytes overwrite the fourth byte of the pair's second quad.
  for (; i + 12 <= last; i += 8) {
    const uint32_t w1 = quad_bits(in + i);
    const uint32_t w2 = quad_bits(in + i + 4);
    if (((w1 | w2) & kNotInQuad) != 0) break;  // handled below, symbol by symbol
    store_quad(o, w1);
    store_quad(o + 3, w2);
    o += 6;
  }
  for (; i < last; i += 4) {
    uint32_t w = 0;
    for (size_t k = 0; k < 4; ++k) {
      const uint8_t v = kTable[in[i + k]];
      if (v >= 64) return fail(invalid_symbol(in[i + k], i + k));
      w = (w << 6) | v;
    }
    o[0] = static_cast<uint8_t>(w >> 16);
    o[1] = static_cast<uint8_t>(w >> 8);
    o[2] = static_cast<uint8_t>(w);
    o += 3;
  }
  return {};
}

// The full quads before the last (up to) four symbols of `n`, which may hold padding.
size_t base64_body(size_t n) { return n % 4 == 0 ? n - 4 : n - n % 4; }

// The bytes of the last symbols of `n`, in[body, n) with body = base64_body(n): symbols, then
// only padding. Their count returned.
MzmlResult<size_t> decode_tail_to(const uint8_t* in, size_t n, uint8_t* o) {
  const size_t body = base64_body(n);
  uint32_t bits = 0;
  size_t symbols = 0;
  size_t pads = 0;
  size_t first_pad = 0;
  uint8_t last_symbol = 0;
  for (size_t k = body; k < n; ++k) {
    const uint8_t v = kTable[in[k]];
    if (v == kPad) {
      if ((k - body) % 4 < 2) return fail(invalid_symbol(in[k], pads > 0 ? first_pad : k));
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    if (pads > 0) return fail(invalid_symbol('=', first_pad));
    if (v == kBad) return fail(invalid_symbol(in[k], k));
    bits = (bits << 6) | v;
    last_symbol = in[k];
    ++symbols;
  }
  if ((symbols + pads) % 4 != 0) return fail(MzmlError::base64("Invalid padding"));
  if (symbols == 1) return fail(MzmlError::base64(fmt::format("Invalid input length: {}", n)));
  size_t tail_bytes = 0;
  uint32_t unused_mask = 0;
  if (symbols == 4) {
    tail_bytes = 3;
  } else if (symbols == 3) {
    tail_bytes = 2;
    unused_mask = 0x3;
  } else if (symbols == 2) {
    tail_bytes = 1;
    unused_mask = 0xF;
  }
  if ((bits & unused_mask) != 0) {
    return fail(MzmlError::base64(
        fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + symbols - 1)));
  }
  bits >>= (symbols == 3 ? 2 : symbols == 2 ? 4 : 0);
  for (size_t k = 0; k < tail_bytes; ++k) {
    o[k] = static_cast<uint8_t>(bits >> (8 * (tail_bytes - 1 - k)));
  }
  return tail_bytes;
}

// The bytes of `n` base64 symbols at `in` written to `o`, their count returned. `o` may be `in`
// itself (see decode_quads_to).
MzmlResult<size_t> decode_base64_to(const uint8_t* in, size_t n, uint8_t* o) {
  if (n == 0) return size_t{0};
  const size_t body = base64_body(n);
  TRY(decode_quads_to(in, 0, body, o));
  TRY_ASSIGN(const size_t tail, decode_tail_to(in, n, o + body / 4 * 3));
  return body / 4 * 3 + tail;
}

// Symbols decoded per task when a long text is decoded on a pool: a multiple of a quad.
constexpr size_t kBase64Piece = size_t{128} << 10;

// True when decode_base64 decodes `text` in pieces on `pool`, false when on the calling thread.
bool decoded_on_pool(std::string_view text, const runtime::ThreadPool* pool) {
  return pool != nullptr && text.size() >= 2 * kBase64Piece;
}

}  // namespace

MzmlResult<void> decode_base64(std::string_view text, ByteBuffer& out, runtime::ThreadPool* pool) {
  // A buffer that has to grow is emptied first: what it held (the array before) is written over,
  // and growing would otherwise copy it across, byte by byte. It grows as the vector would have.
  const size_t most = (text.size() + 3) / 4 * 3;
  if (most > out.capacity()) {
    const size_t grown = std::max(most, 2 * out.size());
    out.clear();
    out.reserve(grown);
  }
  out.resize(most);
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  if (!decoded_on_pool(text, pool)) {
    TRY_ASSIGN(const size_t bytes, decode_base64_to(in, n, out.data()));
    out.resize(bytes);
    return {};
  }
  // The body's pieces side by side, then the tail: the first failure in the text's order is the
  // one a decode from its start meets first.
  const size_t body = base64_body(n);
  const size_t pieces = (body + kBase64Piece - 1) / kBase64Piece;
  std::vector<MzmlResult<void>> done(pieces);
  const auto decode = [&](size_t begin, size_t end) {
    for (size_t p = begin; p < end; ++p) {
      const size_t first = p * kBase64Piece;
      done[p] = decode_quads_to(in, first, std::min(body, first + kBase64Piece),
                                out.data() + first / 4 * 3);
    }
  };
  if (!runtime::parallel_for(*pool, pieces, decode, 1)) decode(0, pieces);  // no thread to be had
  for (auto& d : done) {
    if (!d) return std::unexpected(std::move(d.error()));
  }
  TRY_ASSIGN(const size_t tail, decode_tail_to(in, n, out.data() + body / 4 * 3));
  out.resize(body / 4 * 3 + tail);
  return {};
}

size_t inflate_limit(std::optional<uint64_t> declared_length, uint8_t precision,
                     size_t compressed_bytes) {
  // A guard against inflation bombs: a few KiB of deflate stream can stand for gigabytes, and
  // the document's declared length is the only size it promises before the bytes are read. A
  // sound file's array holds exactly its declared values, so twice that (plus slack for a
  // wider width than declared) never refuses one; only a file whose declared length is wrong
  // is refused here, where its uncompressed form would read. Refusing that file is the price
  // of not letting any array claim memory its document never asked for.
  constexpr size_t kSlack = size_t{64} << 10;
  size_t declared = size_t{64} << 20;
  if (declared_length) {
    const uint64_t width = precision == 32 ? 4 : 8;
    declared = *declared_length > (SIZE_MAX - kSlack) / (2 * width)
                   ? SIZE_MAX
                   : static_cast<size_t>(*declared_length * 2 * width) + kSlack;
  }
  // Deflate emits at most 258 bytes per two bits of its input, so no stream of this size can
  // reach past this; a declared length beyond it only reserves memory no stream could fill.
  const size_t possible = compressed_bytes > (SIZE_MAX - kSlack) / (kMaxDeflateRatio + 1)
                              ? SIZE_MAX
                              : compressed_bytes * (kMaxDeflateRatio + 1) + kSlack;
  return std::min(declared, possible);
}

namespace {

// A declared size is taken as it is up to this many times the compressed bytes; a larger one
// is only grown towards.
constexpr size_t kTrustedRatio = 64;

// This thread's decompressor, kept for every array it inflates (making one clears about 11 KiB;
// it holds nothing from one stream to the next).
libdeflate_decompressor* thread_decompressor() {
  thread_local const std::unique_ptr<libdeflate_decompressor,
                                     decltype(&libdeflate_free_decompressor)>
      decompressor(libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
  if (!decompressor) throw std::bad_alloc();
  return decompressor.get();
}

MzmlError inflated_past(size_t limit) {
  return MzmlError::malformed(fmt::format(
      "zlib array inflates past {} bytes, more than its declared length allows", limit));
}

// Inflates one zlib stream into the space `room(inflated, cap)` gives each time (never empty,
// at most cap - inflated bytes), telling `took(bytes)` what each call wrote there; the bytes
// inflated in all. Output beyond `limit` fails as soon as it is known.
template <class Room, class Took>
MzmlResult<size_t> inflate_stream(std::span<const uint8_t> in, size_t limit, Room&& room,
                                  Took&& took) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return fail(IoError::with_text("corrupt deflate stream"));
  // One byte past the limit is enough to know the stream overflows it.
  const size_t cap = limit == SIZE_MAX ? limit : limit + 1;
  size_t in_pos = 0;
  size_t out_pos = 0;
  int rc = Z_OK;
  while (true) {
    // zlib counts in 32-bit units; feed at most 1 GiB per call.
    const size_t in_chunk = std::min<size_t>(in.size() - in_pos, size_t{1} << 30);
    if (out_pos == cap) {
      inflateEnd(&zs);
      return fail(inflated_past(limit));
    }
    const std::span<uint8_t> space = room(out_pos, cap);
    const size_t out_chunk = std::min<size_t>(space.size(), size_t{1} << 30);
    zs.next_in = const_cast<Bytef*>(in.data() + in_pos);
    zs.avail_in = static_cast<uInt>(in_chunk);
    zs.next_out = space.data();
    zs.avail_out = static_cast<uInt>(out_chunk);
    rc = inflate(&zs, Z_NO_FLUSH);
    in_pos += in_chunk - zs.avail_in;
    out_pos += out_chunk - zs.avail_out;
    if (auto t = took(out_chunk - zs.avail_out); !t) {
      inflateEnd(&zs);
      return std::unexpected(std::move(t.error()));
    }
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && zs.avail_out != 0 && in_pos == in.size()) break;  // cut short
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return fail(IoError::with_text("corrupt deflate stream"));
  if (out_pos > limit) return fail(inflated_past(limit));
  return out_pos;
}

}  // namespace

MzmlResult<void> inflate_zlib(std::span<const uint8_t> in, ByteBuffer& out, size_t limit,
                              size_t expected) {
  const size_t cap = limit == SIZE_MAX ? limit : limit + 1;
  // A declared size is taken as it is up to kTrustedRatio times the input (a few bytes more, so
  // the stream's end fits in the same call); a larger one is doubled up to, as an undeclared one
  // is.
  size_t first = std::max<size_t>(in.size() * 4, 64);
  if (expected > 0 && expected / kTrustedRatio <= in.size()) first = expected + 64;
  out.resize(std::min(first, cap));
  // The whole stream is inflated in one call into memory sized for it (libdeflate: 1.3 to 1.9
  // times as quick as zlib's inflate on an instrument's arrays); memory too small is retried
  // twice as large.
  libdeflate_decompressor* const decompressor = thread_decompressor();
  const auto past_limit = [&] { return fail(inflated_past(limit)); };
  while (true) {
    size_t used_in = 0;
    size_t produced = 0;
    const libdeflate_result rc = libdeflate_zlib_decompress_ex(
        decompressor, in.data(), in.size(), out.data(), out.size(), &used_in, &produced);
    if (rc == LIBDEFLATE_SUCCESS) {
      if (produced > limit) return past_limit();
      out.resize(produced);
      return {};
    }
    if (rc != LIBDEFLATE_INSUFFICIENT_SPACE) {
      return fail(IoError::with_text("corrupt deflate stream"));
    }
    if (out.size() >= cap) return past_limit();
    out.resize(out.size() > cap / 2 ? cap : out.size() * 2);
  }
}

namespace {

// What both closes check first: a refused compression fails before the kind is looked at; an
// array of a kind the row does not keep is nullopt; else the array's number type and scale, its
// bytes still to be decoded.
MzmlResult<std::optional<DecodedArray>> kept_array(const BinaryArrayState& state) {
  if (state.codec) {
    return fail(MzmlError::unsupported(
        fmt::format("compression codec {} not yet supported", *state.codec)));
  }
  if (state.kind == ArrayKind::kNone) return std::optional<DecodedArray>();
  DecodedArray out;
  out.kind = state.kind;
  out.precision = state.precision == 0 ? 64 : state.precision;
  out.integer = state.integer;
  out.scale = state.scale;
  return std::optional<DecodedArray>(out);
}

}  // namespace

namespace {

// The bytes a zlib array's declared length stands for at its width, 0 when none is declared.
size_t expected_bytes(const BinaryArrayState& state, const DecodedArray& array) {
  const size_t width = array.precision == 32 ? 4 : 8;
  return state.declared_length && *state.declared_length <= SIZE_MAX / width
             ? static_cast<size_t>(*state.declared_length) * width
             : 0;
}

// Inflates a stream of numbers already of Out's width (unscaled) straight into `out`, when the
// declared size is trusted: true when the whole stream fit there within the limit and gave
// whole values, which are then `out`. Anything else is left to the inflate through a buffer,
// which gives the same bytes or the stream's own failure.
template <class Out>
bool inflate_straight(std::span<const uint8_t> in, const DecodedArray& array, size_t limit,
                      size_t expected, std::vector<Out>& out, runtime::ThreadPool* pool) {
  if (array.integer || array.precision != sizeof(Out) * 8 || array.scale != 1.0 || expected == 0 ||
      expected / kTrustedRatio > in.size() || expected > limit) {
    return false;
  }
  // A few bytes beyond the declared ones, so that the stream's end fits in the same call.
  reserve_faulted_in(out, expected / sizeof(Out) + 64 / sizeof(Out));
  out.resize(expected / sizeof(Out) + 64 / sizeof(Out));
  size_t used_in = 0;
  size_t produced = 0;
  // A long stream on the pool, in pieces; taken only when it inflated whole, else as one.
  const std::span<uint8_t> room(reinterpret_cast<uint8_t*>(out.data()), out.size() * sizeof(Out));
  std::optional<size_t> in_pieces;
  if (pool != nullptr) in_pieces = inflate_zlib_in_pieces(in, room, *pool);
  const libdeflate_result rc =
      in_pieces ? (produced = *in_pieces, LIBDEFLATE_SUCCESS)
                : libdeflate_zlib_decompress_ex(thread_decompressor(), in.data(), in.size(),
                                                room.data(), room.size(), &used_in, &produced);
  if (rc != LIBDEFLATE_SUCCESS || produced > limit || produced % sizeof(Out) != 0) return false;
  out.resize(produced / sizeof(Out));
  return true;
}

// Inflates a stream of 32-bit floats (unscaled) straight into the room of `out`'s doubles, when
// the declared size is trusted, then widens them in place: true when the whole stream fit within
// the limit and gave whole values, which are then `out`. Going from the last value down, each
// double is written over floats already read, so no buffer holds the floats. Anything else is left
// to the inflate through a buffer, whose first call is this one (the same room), so it gives the
// same bytes or the stream's own failure; widening is exact, as the conversion through it is.
bool inflate_widened(std::span<const uint8_t> in, const DecodedArray& array, size_t limit,
                     size_t expected, std::vector<double>& out) {
  if (array.integer || array.precision != 32 || array.scale != 1.0 || expected == 0 ||
      expected / kTrustedRatio > in.size() || expected > limit) {
    return false;
  }
  // A few bytes beyond the declared ones, so that the stream's end fits in the same call.
  const size_t room_bytes = expected + 64;
  // Room for as many doubles as the room holds floats, so the values never move.
  reserve_faulted_in(out, room_bytes / sizeof(float));
  out.resize((room_bytes + sizeof(double) - 1) / sizeof(double));
  size_t used_in = 0;
  size_t produced = 0;
  auto* room = reinterpret_cast<uint8_t*>(out.data());
  const libdeflate_result rc = libdeflate_zlib_decompress_ex(
      thread_decompressor(), in.data(), in.size(), room, room_bytes, &used_in, &produced);
  if (rc != LIBDEFLATE_SUCCESS || produced > limit || produced % sizeof(float) != 0) return false;
  const size_t n = produced / sizeof(float);
  // Grown within the room reserved (the new doubles lie past the floats), then widened.
  out.resize(n);
  room = reinterpret_cast<uint8_t*>(out.data());
  for (size_t k = n; k > 0; --k) {
    const size_t i = k - 1;
    float v;
    std::memcpy(&v, room + i * sizeof(float), sizeof(float));
    const double wide = static_cast<double>(v);
    std::memcpy(room + i * sizeof(double), &wide, sizeof(double));
  }
  return true;
}

// close_array's bytes: the base64 decoded into scratch.decoded, then inflated into
// scratch.inflated for a zlib array, unless `straight` took the stream.
//
// With `in_place`, a text that may be written (the state's own copy, or a held text the state
// marks writable) and that one thread decodes is decoded where it lies instead: its bytes are
// never more than its symbols, and the same decode gives the same bytes and failures, without a
// buffer of fresh memory filled for them. The text is spent then.
template <class Straight>
MzmlResult<std::optional<DecodedArray>> close_array_with(BinaryArrayState& state,
                                                         DecodeScratch& scratch,
                                                         runtime::ThreadPool* pool, bool in_place,
                                                         Straight&& straight) {
  TRY_ASSIGN(std::optional<DecodedArray> out, kept_array(state));
  if (!out) return out;
  const std::string_view text = trim_unicode_ws(state.held.empty() ? state.text : state.held);
  std::span<const uint8_t> bytes;
  if (in_place && (state.held.empty() || state.held_is_writable) &&
      !decoded_on_pool(text, pool)) {
    auto* at = reinterpret_cast<uint8_t*>(const_cast<char*>(text.data()));
    TRY_ASSIGN(const size_t decoded, decode_base64_to(at, text.size(), at));
    bytes = std::span<const uint8_t>(at, decoded);
  } else {
    TRY(decode_base64(text, scratch.decoded, pool));
    bytes = scratch.decoded;
  }
  if (state.zlib) {
    const size_t expected = expected_bytes(state, *out);
    const size_t limit = inflate_limit(state.declared_length, out->precision, bytes.size());
    if (straight(bytes, *out, limit, expected)) {
      out->bytes = {};
      return out;
    }
    TRY(inflate_zlib(bytes, scratch.inflated, limit, expected));
    bytes = scratch.inflated;
  }
  out->bytes = bytes;
  TRY(check_width(*out));
  return out;
}

}  // namespace

MzmlResult<std::optional<DecodedArray>> close_array(BinaryArrayState& state, DecodeScratch& scratch,
                                                    runtime::ThreadPool* pool) {
  return close_array_with(
      state, scratch, pool, false,
      [](std::span<const uint8_t>, const DecodedArray&, size_t, size_t) { return false; });
}

MzmlResult<std::optional<DecodedArray>> close_array_into(BinaryArrayState& state,
                                                         DecodeScratch& scratch,
                                                         std::vector<double>& mz,
                                                         std::vector<float>& intensity,
                                                         runtime::ThreadPool* pool) {
  bool straight = false;
  TRY_ASSIGN(std::optional<DecodedArray> out,
             close_array_with(state, scratch, pool, true,
                              [&](std::span<const uint8_t> in, const DecodedArray& array,
                                  size_t limit, size_t expected) {
                                straight =
                                    array.kind == ArrayKind::kFirst
                                        ? inflate_straight(in, array, limit, expected, mz, pool) ||
                                              inflate_widened(in, array, limit, expected, mz)
                                        : inflate_straight(in, array, limit, expected, intensity,
                                                           pool);
                                return straight;
                              }));
  if (!out || straight) return out;
  if (out->kind == ArrayKind::kFirst) {
    TRY(to_float64_values(*out, mz));
  } else {
    TRY(to_float32_values(*out, intensity));
  }
  out->bytes = {};
  return out;
}

namespace {

template <class Out>
MzmlResult<void> to_values(const DecodedArray& a, std::vector<Out>& out);

// Bytes inflated and converted at a time by close_array_as_floats: a multiple of every width.
constexpr size_t kInflateWindow = size_t{256} << 10;

// inflate_zlib's stream, a window at a time: each whole run of values is converted into `out` as
// it comes. The same limit and checks, so the same failures.
//
// A stream whose declared bytes fit the window is first inflated whole into it in one call;
// only its success is taken (within the limit), anything else is inflated again as a stream, so
// every failure is the stream's own. The window is never zeroed: each inflate writes what it
// hands on.
MzmlResult<void> inflate_as_floats(std::span<const uint8_t> in, DecodedArray array, size_t limit,
                                   size_t expected, std::vector<float>& out) {
  const size_t width = array.precision == 32 ? 4 : 8;
  // A few bytes beyond the declared ones, so that the stream's end fits in the same call.
  const bool fits = expected > 0 && expected <= kInflateWindow - 64;
  const size_t window_size = fits ? expected + 64 : kInflateWindow;
  const auto window = std::make_unique_for_overwrite<uint8_t[]>(window_size);
  if (fits) {
    size_t used_in = 0;
    size_t produced = 0;
    if (libdeflate_zlib_decompress_ex(thread_decompressor(), in.data(), in.size(), window.get(),
                                      window_size, &used_in, &produced) == LIBDEFLATE_SUCCESS &&
        produced <= limit) {
      array.bytes = std::span<const uint8_t>(window.get(), produced);
      return to_values(array, out);
    }
  }
  std::vector<float> values;
  size_t held = 0;  // bytes in the window not yet converted (less than one value)
  const auto room = [&](size_t inflated, size_t most) {
    return std::span<uint8_t>(window.get() + held, std::min(window_size - held, most - inflated));
  };
  const auto took = [&](size_t bytes) -> MzmlResult<void> {
    held += bytes;
    const size_t whole = held / width * width;
    if (whole == 0) return {};
    array.bytes = std::span<const uint8_t>(window.get(), whole);
    TRY(to_values(array, values));
    out.insert(out.end(), values.begin(), values.end());
    std::memmove(window.get(), window.get() + whole, held - whole);
    held -= whole;
    return {};
  };
  TRY(inflate_stream(in, limit, room, took));
  array.bytes = std::span<const uint8_t>(window.get(), held);
  return check_width(array);
}

}  // namespace

MzmlResult<bool> close_array_as_floats(BinaryArrayState& state, std::vector<float>& out,
                                       bool held_is_writable) {
  out.clear();
  TRY_ASSIGN(const std::optional<DecodedArray> kept, kept_array(state));
  if (!kept) return false;
  DecodedArray array = *kept;
  // Decoded where the text lies: the caller's bytes when it may write there, else this state's
  // own copy of the text.
  uint8_t* at = nullptr;
  std::string_view text;
  if (!state.held.empty() && held_is_writable) {
    // held is trimmed already.
    text = state.held;
    at = reinterpret_cast<uint8_t*>(const_cast<char*>(text.data()));
    state.held = {};
  } else {
    if (!state.held.empty()) {
      state.text.assign(state.held);
      state.held = {};
    }
    text = trim_unicode_ws(state.text);
    at = reinterpret_cast<uint8_t*>(state.text.data() + (text.data() - state.text.data()));
  }
  TRY_ASSIGN(const size_t decoded, decode_base64_to(at, text.size(), at));
  const std::span<const uint8_t> bytes(at, decoded);
  if (!state.zlib) {
    array.bytes = bytes;
    TRY(to_values(array, out));
    return true;
  }
  // Reserved once for the values the document declares (when a stream of this size could hold
  // them), so that growing the array never holds it twice.
  const size_t width = array.precision == 32 ? 4 : 8;
  const size_t limit = inflate_limit(state.declared_length, array.precision, bytes.size());
  size_t expected = 0;
  if (state.declared_length && *state.declared_length <= limit / width) {
    out.reserve(static_cast<size_t>(*state.declared_length));
    expected = static_cast<size_t>(*state.declared_length) * width;
  }
  TRY(inflate_as_floats(bytes, array, limit, expected, out));
  return true;
}

namespace {

// Values of a decoded array in the width Out: a block copy when the stored numbers already have
// it, else converted one by one (doubles narrowed to the nearest float).
template <class Out>
MzmlResult<void> to_values(const DecodedArray& a, std::vector<Out>& out) {
  TRY(check_width(a));
  if (a.integer) {
    if (a.precision == 32) {
      convert_ints<int32_t>(a.bytes, out);
    } else {
      convert_ints<int64_t>(a.bytes, out);
    }
  } else if (a.precision == sizeof(Out) * 8 && a.scale == 1.0) {
    // The stored numbers as they are, a chunk of bytes at a time through a buffer at hand:
    // `out` is written once, by block copies rather than value by value.
    const size_t n = a.bytes.size() / sizeof(Out);
    reserve_faulted_in(out, n);
    out.clear();
    constexpr size_t kChunk = 1024;
    Out chunk[kChunk];
    for (size_t first = 0; first < n; first += kChunk) {
      const size_t count = std::min(kChunk, n - first);
      std::memcpy(chunk, a.bytes.data() + first * sizeof(Out), count * sizeof(Out));
      out.insert(out.end(), chunk, chunk + count);
    }
    return {};
  } else if (a.precision == 64) {
    convert_floats<double>(a.bytes, a.scale, out);
    return {};
  } else {
    convert_floats<float>(a.bytes, a.scale, out);
    return {};
  }
  if (a.scale != 1.0) {
    for (Out& v : out) v = narrow<Out>(static_cast<double>(v) * a.scale);
  }
  return {};
}

}  // namespace

MzmlResult<void> to_float64_values(const DecodedArray& a, std::vector<double>& out) {
  return to_values(a, out);
}

MzmlResult<void> to_float32_values(const DecodedArray& a, std::vector<float>& out) {
  return to_values(a, out);
}

}  // namespace kevrilon::ms
