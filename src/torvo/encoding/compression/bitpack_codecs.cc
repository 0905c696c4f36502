/*
 * Packs 8, 16, 32 and 64-bit integers into fewer bits per value, in chunks of 1024, and unpacks
 * them again. The inline form takes a width per chunk from the block's BitWidth statistic and
 * stores it in a leading word, so a chunk can be decoded by itself. The out-of-line form uses one
 * width held by the codec object and writes no header, so the reader must be given the same width
 * and value count. Public methods check the block kind or word size, then dispatch selects the
 * template instance for the word type.
 */
#include "torvo/encoding/compression/bitpack_codecs.h"

#include <fmt/format.h>

#include <cstring>

#include "torvo/bitpacking/bitpacking.h"

namespace torvo::encoding {
namespace {

using bitpacking::ELEMS_PER_CHUNK;

// Gate for dispatch, whose default case would otherwise handle a width such as 12 as 64-bit words.
bool word_size_ok(uint64_t bits) { return bits == 8 || bits == 16 || bits == 32 || bits == 64; }

TorvoError bitpack_error(const bitpacking::BitpackError& e) {
  return TorvoError::invalid_input(e.message());
}

// Copies instead of casting, since the bytes may start at an address not aligned for T. Trailing
// bytes short of a whole T are dropped: 10 bytes read as uint32_t give 2 words. The empty check
// keeps null pointers out of memcpy.
template <class T>
std::vector<T> words_of(std::span<const uint8_t> bytes) {
  std::vector<T> out(bytes.size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

template <class T>
TorvoBuffer bytes_of(std::vector<T> words) {
  return TorvoBuffer::from_typed_vec(std::move(words));
}

// Lays the chunks back to back in one buffer, each a width word followed by w * 1024 / B packed
// words. For 16-bit values of width 5 that is 1 + 320 words, or 642 bytes.
template <class T>
Result<std::pair<MiniBlockCompressed, pb21::CompressiveEncoding>> inline_compress(
    const FixedWidthDataBlock& fw, std::span<const uint64_t> widths) {
  constexpr uint64_t B = sizeof(T) * 8;
  const uint64_t n = fw.num_values;
  // Rounds up without adding to n, so it cannot overflow: 2500 values give 2 + 1 = 3 chunks.
  const uint64_t k = n / ELEMS_PER_CHUNK + (n % ELEMS_PER_CHUNK != 0);
  if (widths.size() < k) {
    return fail(TorvoError::internal("BitWidth statistic does not cover every chunk"));
  }
  const std::vector<T> values = words_of<T>(fw.data.bytes().first(n * sizeof(T)));
  uint64_t total = 0;
  for (uint64_t j = 0; j < k; ++j) total += widths[j] * ELEMS_PER_CHUNK / B + 1;
  std::vector<T> out;
  out.reserve(total);
  MiniBlockCompressed result;
  std::vector<T> padded(ELEMS_PER_CHUNK);
  for (uint64_t j = 0; j < k; ++j) {
    const uint64_t w = widths[j];
    if (w > B) return fail(TorvoError::internal("BitWidth statistic wider than its values"));
    const uint64_t count = std::min<uint64_t>(ELEMS_PER_CHUNK, n - j * ELEMS_PER_CHUNK);
    // The scratch block is reused, so it is cleared to keep an earlier chunk's values out of a
    // short last one. With 2500 values the third chunk copies 452 and packs 572 zeros.
    std::fill(padded.begin(), padded.end(), T{0});
    std::memcpy(padded.data(), values.data() + j * ELEMS_PER_CHUNK, count * sizeof(T));
    const uint64_t packed_words = w * ELEMS_PER_CHUNK / B;
    out.push_back(static_cast<T>(w));
    const size_t at = out.size();
    out.resize(at + packed_words);
    auto r = bitpacking::pack_block<T>(w, padded.data(), ELEMS_PER_CHUNK, out.data() + at,
                                       packed_words);
    if (!r) return fail(bitpack_error(r.error()));
    // The byte size includes the width word. The last chunk carries 0 instead of 10 even when it
    // holds a full 1024 values, and so does a lone chunk.
    result.chunks.push_back(MiniBlockChunk{{static_cast<uint32_t>((packed_words + 1) * sizeof(T))},
                             static_cast<uint8_t>(j + 1 == k ? 0 : 10)});
  }
  result.data.push_back(bytes_of(std::move(out)));
  result.num_values = n;
  pb21::CompressiveEncoding desc;
  desc.mutable_inline_bitpacking()->set_uncompressed_bits_per_value(B);
  return std::pair{std::move(result), std::move(desc)};
}

// Decodes a single chunk as laid out by inline_compress. The count is not stored in the chunk, so
// the caller supplies it.
template <class T>
Result<DataBlock> inline_decompress(const TorvoBuffer& chunk, uint64_t n) {
  constexpr uint64_t B = sizeof(T) * 8;
  // Must come first: reading the width, the size subtraction and the subspan below all rely on at
  // least one whole word.
  if (chunk.size() < sizeof(T)) {
    return fail(TorvoError::invalid_input(
        fmt::format("Bit-packed chunk of {} bytes has no width word", chunk.size())));
  }
  if (n > ELEMS_PER_CHUNK) {
    return fail(TorvoError::invalid_input(
        fmt::format("Bit-packed chunk cannot hold {} values", n)));
  }
  T width_word;
  std::memcpy(&width_word, chunk.data(), sizeof(T));
  const uint64_t w = width_word;
  if (w > B) {
    return fail(TorvoError::invalid_input(
        fmt::format("Bit-packed chunk width {} exceeds {} bits", w, B)));
  }
  // 1024 values of w bits take 128 * w bytes. Width 5 needs 640 bytes after the width word, and
  // width 0 needs none.
  if (chunk.size() - sizeof(T) != 128 * w) {
    return fail(TorvoError::invalid_input(fmt::format(
        "Bit-packed chunk of width {} has {} bytes, expected {}", w, chunk.size(),
        128 * w + sizeof(T))));
  }
  const std::vector<T> packed = words_of<T>(chunk.bytes().subspan(sizeof(T)));
  std::vector<T> out(ELEMS_PER_CHUNK);
  auto r = bitpacking::unpack_block<T>(w, packed.data(), packed.size(), out.data());
  if (!r) return fail(bitpack_error(r.error()));
  // Cuts the zero padding that filled up a short chunk; n = 0 leaves an empty block.
  out.resize(n);
  return DataBlock(FixedWidthDataBlock{bytes_of(std::move(out)), B, n, BlockInfo()});
}

// Packs the whole chunks at one width, then stores the tail in whichever form is smaller. The
// count comes from the byte length and not from fw.num_values, so the buffer must hold exactly the
// block's values for decompression to split it the same way.
template <class T>
Result<TorvoBuffer> out_of_line_compress(const FixedWidthDataBlock& fw, uint64_t w) {
  constexpr uint64_t B = sizeof(T) * 8;
  if (w > B) return fail(TorvoError::internal("Bit-packing width wider than its values"));
  const uint64_t n = fw.data.size() / sizeof(T);
  const std::vector<T> values = words_of<T>(fw.data.bytes());
  const uint64_t wpc = w * ELEMS_PER_CHUNK / B;
  const uint64_t full = n / ELEMS_PER_CHUNK;
  const uint64_t r = n % ELEMS_PER_CHUNK;
  std::vector<T> out(full * wpc);
  // Room for one more packed chunk also covers a raw tail, which is chosen just when it takes no
  // more than wpc words.
  out.reserve((full + 1) * wpc);
  for (uint64_t i = 0; i < full; ++i) {
    auto res = bitpacking::pack_block<T>(w, values.data() + i * ELEMS_PER_CHUNK, ELEMS_PER_CHUNK,
                                         out.data() + i * wpc, wpc);
    if (!res) return fail(bitpack_error(res.error()));
  }
  if (r != 0) {
    const uint64_t saving = B - w;
    // Equivalent to r * B > 1024 * w, so the tail is packed when wpc is less than r. For 32-bit
    // values at width 8, wpc is 256: a tail of 300 gives 7200 > 5792 and is packed, while 200
    // gives 4800 against 6592 and stays raw. A tie, here at 256, stays raw, so a packed tail is
    // never r words long and the decoder can tell the forms apart by length.
    if (r * saving > (ELEMS_PER_CHUNK - r) * w) {
      std::vector<T> padded(ELEMS_PER_CHUNK);
      std::memcpy(padded.data(), values.data() + full * ELEMS_PER_CHUNK, r * sizeof(T));
      const size_t at = out.size();
      out.resize(at + wpc);
      auto res = bitpacking::pack_block<T>(w, padded.data(), ELEMS_PER_CHUNK, out.data() + at, wpc);
      if (!res) return fail(bitpack_error(res.error()));
    } else {
      out.insert(out.end(), values.begin() + static_cast<ptrdiff_t>(full * ELEMS_PER_CHUNK),
                 values.end());
    }
  }
  return bytes_of(std::move(out));
}

template <class T>
Result<DataBlock> out_of_line_decompress(const TorvoBuffer& data, uint64_t w, uint64_t n) {
  constexpr uint64_t B = sizeof(T) * 8;
  if (w > B) {
    return fail(TorvoError::invalid_input(
        fmt::format("Bit-packing width {} exceeds {} bits", w, B)));
  }
  // Counts come from page metadata; refuse ones no page could hold before allocating. At width
  // 0 no buffer bounds the count (any count packs into no words), so the count alone is held
  // to 2^32 values (a page's values, a dictionary's items, are far fewer), and a count within
  // it that memory cannot hold is a returned error too.
  if (n > (uint64_t{1} << 32)) {
    return fail(TorvoError::invalid_input(fmt::format("Implausible value count {}", n)));
  }
  const uint64_t wpc = w * ELEMS_PER_CHUNK / B;
  const std::vector<T> words = words_of<T>(data.bytes());
  const uint64_t d = words.size();
  const uint64_t full = n / ELEMS_PER_CHUNK;
  const uint64_t r = n % ELEMS_PER_CHUNK;
  // With n at most 2^32 and w at most B, this product stays within 2^32, so the sums below cannot
  // wrap.
  const uint64_t g = full * wpc;
  // The tail's form is not recorded; the word count reveals it. For 2248 values of 32 bits at
  // width 8, g is 512: 712 words mean 200 raw values, 768 words a packed tail.
  const bool raw_tail = r != 0 && d == g + r;
  const uint64_t needed = g + (r == 0 ? 0 : raw_tail ? r : wpc);
  // Width 0 packs any count of values into no words at all: only the exact length is checked.
  if (d != needed) {
    return fail(TorvoError::invalid_input(fmt::format(
        "Bit-packed buffer of {} words does not hold {} values of width {}", d, n, w)));
  }
  std::vector<T> out;
  try {
    // Rounded up to whole chunks because unpacking the tail also produces 1024 values; the final
    // resize to n drops the padding.
    out.resize((full + (r ? 1 : 0)) * ELEMS_PER_CHUNK);
  } catch (const std::bad_alloc&) {
    return fail(TorvoError::internal(
        fmt::format("out of memory: {} bit-packed values of {} bits", n, B)));
  }
  for (uint64_t i = 0; i < full; ++i) {
    auto res = bitpacking::unpack_block<T>(w, words.data() + i * wpc, wpc,
                                           out.data() + i * ELEMS_PER_CHUNK);
    if (!res) return fail(bitpack_error(res.error()));
  }
  if (r != 0) {
    if (raw_tail) {
      std::memcpy(out.data() + full * ELEMS_PER_CHUNK, words.data() + g, r * sizeof(T));
    } else {
      auto res = bitpacking::unpack_block<T>(w, words.data() + g, wpc,
                                             out.data() + full * ELEMS_PER_CHUNK);
      if (!res) return fail(bitpack_error(res.error()));
    }
  }
  out.resize(n);
  return DataBlock(FixedWidthDataBlock{bytes_of(std::move(out)), B, n, BlockInfo()});
}

// Calls f with a zero of the chosen word type. Its value is unused: callers recover the type with
// decltype. The return type is deduced, so f must return the same type for all four words.
template <class F>
auto dispatch(uint64_t bits, F&& f) {
  switch (bits) {
    case 8: return f(uint8_t{});
    case 16: return f(uint16_t{});
    case 32: return f(uint32_t{});
    default: return f(uint64_t{});
  }
}

}  // namespace

std::string InlineBitpacking::debug_text() const {
  return fmt::format("InlineBitpacking {{ uncompressed_bit_width: {} }}", uncompressed_bit_width_);
}

Result<std::pair<MiniBlockCompressed, pb21::CompressiveEncoding>> InlineBitpacking::compress(
    DataBlock data) const {
  auto* fw = data.as_fixed_width();
  if (!fw) {
    return fail(TorvoError::invalid_input(
        fmt::format("Cannot compress a data block of type {} with BitpackMiniBlockEncoder",
                    to_string(data.kind()))));
  }
  if (!word_size_ok(fw->bits_per_value) || fw->bits_per_value != uncompressed_bit_width_) {
    return fail(TorvoError::invalid_input(
        fmt::format("Cannot bit pack {}-bit values", fw->bits_per_value)));
  }
  // Without values there would be no chunk, and so no width word to decode.
  if (fw->num_values == 0) {
    return fail(TorvoError::invalid_input("Cannot bit pack an empty block"));
  }
  // Guards the first(n * sizeof(T)) call in inline_compress, which does not check its own bound.
  if (fw->data.size() < fw->num_values * fw->bits_per_value / 8) {
    return fail(TorvoError::invalid_input("Bit-packing input is shorter than its values"));
  }
  // A block may arrive without statistics. They are computed on this method's own block, and the
  // lookup is repeated to fetch the result.
  if (!fw->get_stat(Stat::kBitWidth)) fw->compute_stat();
  auto stat = fw->get_stat(Stat::kBitWidth);
  if (!stat) return fail(TorvoError::internal("BitWidth statistic is missing"));
  const auto widths = stat_values(*stat);
  return dispatch(fw->bits_per_value, [&](auto t) {
    return inline_compress<decltype(t)>(*fw, widths);
  });
}

// Keeps the packed bytes and drops the chunk sizes and the encoding description. Since decompress
// reads one chunk, a block must have at most 1024 values to come back through it.
Result<TorvoBuffer> InlineBitpacking::compress_block(DataBlock data) const {
  TRY_ASSIGN(auto result, compress(std::move(data)));
  return std::move(result.first.data.front());
}

Result<DataBlock> InlineBitpacking::decompress(std::vector<TorvoBuffer> data,
                                               uint64_t num_values) const {
  if (data.size() != 1) {
    return fail(TorvoError::invalid_input(fmt::format(
        "Bit-packed mini-block chunk expects 1 buffer, got {}", data.size())));
  }
  return decompress(std::move(data.front()), num_values);
}

// The object supplies just the word size; the packed width is read from the chunk itself.
Result<DataBlock> InlineBitpacking::decompress(TorvoBuffer data, uint64_t num_values) const {
  if (!word_size_ok(uncompressed_bit_width_)) {
    return fail(TorvoError::invalid_input(
        fmt::format("Cannot unpack {}-bit words", uncompressed_bit_width_)));
  }
  return dispatch(uncompressed_bit_width_, [&](auto t) {
    return inline_decompress<decltype(t)>(data, num_values);
  });
}

std::string OutOfLineBitpacking::debug_text() const {
  return fmt::format(
      "OutOfLineBitpacking {{ compressed_bit_width: {}, uncompressed_bit_width: {} }}",
      compressed_bit_width_, uncompressed_bit_width_);
}

// The word size is taken from the block, not from uncompressed_bit_width_, so the two must agree
// for decompress to restore the values.
Result<TorvoBuffer> OutOfLineBitpacking::compress(DataBlock data) const {
  const auto* fw = data.as_fixed_width();
  if (!fw || !word_size_ok(fw->bits_per_value)) {
    return fail(TorvoError::invalid_input(fmt::format(
        "Cannot compress a data block of type {} with OutOfLineBitpacking",
        to_string(data.kind()))));
  }
  return dispatch(fw->bits_per_value, [&](auto t) {
    return out_of_line_compress<decltype(t)>(*fw, compressed_bit_width_);
  });
}

// The buffer records neither width, so both come from the object and must match those used for
// packing.
Result<DataBlock> OutOfLineBitpacking::decompress(TorvoBuffer data, uint64_t num_values) const {
  if (!word_size_ok(uncompressed_bit_width_)) {
    return fail(TorvoError::invalid_input(
        fmt::format("Cannot unpack {}-bit words", uncompressed_bit_width_)));
  }
  return dispatch(uncompressed_bit_width_, [&](auto t) {
    return out_of_line_decompress<decltype(t)>(data, compressed_bit_width_, num_values);
  });
}

}  // namespace torvo::encoding
