/*
 * Stores variable-width values without compressing them, and reads them back: passed through as
 * they are, laid out as one buffer with a header, or cut into chunks that each start with their
 * own offsets. Offsets are 4 or 8 bytes wide, a size the code calls w. The mini-block encoder
 * checks the offsets before using them to address the data, while the block decoder slices its
 * buffer first and then checks them against the value count it was given.
 */
#include "torvo/encoding/compression/variable_codecs.h"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/base/decimal.h"
#include "platform/base/endian.h"

namespace torvo::encoding {
namespace {

// i counts entries, not bytes, and bounds are the caller's duty. Any w other than 4 reads 8 bytes.
uint64_t offset_at(const uint8_t* p, uint64_t w, uint64_t i) {
  return w == 4 ? base::load_le<uint32_t>(p + 4 * i) : base::load_le<uint64_t>(p + 8 * i);
}

void put_offset(uint8_t* p, uint64_t w, uint64_t v) {
  if (w == 4) {
    base::store_le<uint32_t>(p, static_cast<uint32_t>(v));
  } else {
    base::store_le<uint64_t>(p, v);
  }
}

// Ensures that num_values + 1 offsets are present, never decrease (equal neighbours are empty
// values) and stay inside the data. Callers subtract neighbours and address the data on the
// strength of this.
Result<void> check_offsets(const VariableWidthBlock& b) {
  if (b.bits_per_offset != 32 && b.bits_per_offset != 64) {
    return fail(TorvoError::invalid_input(
        fmt::format("Unsupported bits_per_offset={}", b.bits_per_offset)));
  }
  const uint64_t w = b.bits_per_offset / 8;
  // The first test also keeps (num_values + 1) * w from overflowing. Three values with 32-bit
  // offsets need 16 bytes, and no values still need one offset.
  if (b.num_values >= b.offsets.size() || b.offsets.size() < (b.num_values + 1) * w) {
    return fail(TorvoError::invalid_input("Offsets buffer is shorter than its values"));
  }
  const uint8_t* o = b.offsets.data();
  uint64_t prev = offset_at(o, w, 0);
  for (uint64_t i = 1; i <= b.num_values; ++i) {
    const uint64_t cur = offset_at(o, w, i);
    if (cur < prev || cur > b.data.size()) {
      return fail(TorvoError::invalid_input("Offsets out of order or past the data"));
    }
    prev = cur;
  }
  // With no values the loop never runs, so the first offset needs a test of its own.
  if (offset_at(o, w, 0) > b.data.size()) {
    return fail(TorvoError::invalid_input("Offsets past the data"));
  }
  return {};
}

}  // namespace

pb21::CompressiveEncoding describe_variable(pb21::CompressiveEncoding offsets,
                                            std::optional<pb21::BufferCompression> values) {
  pb21::CompressiveEncoding e;
  auto* v = e.mutable_variable();
  *v->mutable_offsets() = std::move(offsets);
  if (values) *v->mutable_values() = std::move(*values);
  return e;
}

pb21::CompressiveEncoding variable_encoding(uint64_t bits_per_offset) {
  return describe_variable(flat_encoding(bits_per_offset), std::nullopt);
}

int64_t binary_minichunk_size_from(const char* text) {
  if (text == nullptr) return 4096;
  return base::parse_signed_decimal(text).value_or(4096);
}

int64_t default_binary_minichunk_size() {
  // Initialised on the first call only, so later changes to the environment variable have no
  // effect in this process.
  static const int64_t value =
      binary_minichunk_size_from(std::getenv("TORVO_BINARY_MINIBLOCK_CHUNK_SIZE"));
  return value;
}

Result<std::pair<PerValueBlock, pb21::CompressiveEncoding>> VariableEncoder::compress(
    DataBlock data) const {
  auto* vw = data.as_variable_width();
  if (!vw) {
    return fail(TorvoError::invalid_input(
        "BinaryPerValueCompressor can only work with Variable Width DataBlock."));
  }
  auto desc = variable_encoding(vw->bits_per_offset);
  return std::pair<PerValueBlock, pb21::CompressiveEncoding>{std::move(*vw), std::move(desc)};
}

Result<TorvoBuffer> VariableEncoder::compress_block(DataBlock data) const {
  const auto* vw = data.as_variable_width();
  if (!vw) {
    return fail(TorvoError::invalid_input(
        "BinaryBlockEncoder can only work with Variable Width DataBlock."));
  }
  if (vw->bits_per_offset != 32 && vw->bits_per_offset != 64) {
    return fail(TorvoError::invalid_input(fmt::format(
        "BinaryBlockEncoder does not work with {} bits per offset VariableWidth DataBlock.",
        vw->bits_per_offset)));
  }
  const uint64_t w = vw->bits_per_offset / 8;
  // Counts whole offsets only. Three values with 32-bit offsets have 4 offsets in 16 bytes, so the
  // data starts at 2 * 4 + 16 = 24.
  const uint64_t offsets_len = vw->offsets.size() / w * w;
  const uint64_t start = 2 * w + offsets_len;
  std::vector<uint8_t> out(start + vw->data.size());
  // The width fills w little-endian bytes: the first is 32 or 64 and the next three are 0.
  // BinaryBlockDecompressor relies on this to recognise the header.
  put_offset(out.data(), w, vw->bits_per_offset);
  put_offset(out.data() + w, w, start);
  if (offsets_len) std::memcpy(out.data() + 2 * w, vw->offsets.data(), offsets_len);
  if (!vw->data.empty_bytes()) std::memcpy(out.data() + start, vw->data.data(), vw->data.size());
  return TorvoBuffer::from_vec(std::move(out));
}

std::string BinaryMiniBlockEncoder::debug_text() const {
  return fmt::format("BinaryMiniBlockEncoder {{ minichunk_size: {} }}", minichunk_size_);
}

// Works in two passes. The first picks chunk bounds from the offsets alone; the second writes, for
// each chunk of k values, k + 1 offsets, the value bytes and padding up to a multiple of w, all
// into one buffer.
Result<std::pair<MiniBlockCompressed, pb21::CompressiveEncoding>> BinaryMiniBlockEncoder::compress(
    DataBlock data) const {
  const auto* vw = data.as_variable_width();
  if (!vw) {
    return fail(TorvoError::invalid_input(
        fmt::format("Cannot compress a data block of type {} with BinaryMiniBlockEncoder",
                    to_string(data.kind()))));
  }
  TRY(check_offsets(*vw));
  const uint64_t w = vw->bits_per_offset / 8;
  const uint64_t n = vw->num_values;
  const uint8_t* o = vw->offsets.data();
  auto off = [&](uint64_t i) { return offset_at(o, w, i); };
  // Sizes compared signed; with 32-bit offsets computed in 32-bit arithmetic, as stored.
  auto size = [&](uint64_t s, uint64_t k) -> int64_t {
    const uint64_t raw = (k + 1) * w + (off(s + k) - off(s));
    return w == 4 ? static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(raw)))
                  : static_cast<int64_t>(raw);
  };
  const int64_t budget = minichunk_size_;
  std::vector<std::pair<uint64_t, uint64_t>> bounds;  // [start, end)
  uint64_t s = 0;
  while (true) {
    uint64_t end;
    if (n - s < 2) {
      end = n;
    } else {
      // Two values are accepted without a size test, so the loop advances however large they are.
      uint64_t k = 2;
      // Doubling keeps every chunk before the last at a power of two. With 32-bit offsets,
      // 100-byte values and a budget of 4096, k values take 104 * k + 4 bytes: 32 fit (3332), 64
      // do not (6660).
      for (uint64_t c = 4;; c *= 2) {
        // Fewer than c values are left, so all of them are tried as the final chunk, whose count
        // may be any number. In that example 39 fit (4060 bytes), but 40 do not (4164) and 32 are
        // cut off.
        if (c > n - s) {
          end = size(s, n - s) <= budget ? n : s + k;
          break;
        }
        if (2 * c > kMaxMiniblockValues) {
          end = s + k;
          break;
        }
        if (size(s, c) <= budget) {
          k = c;
          continue;
        }
        end = s + k;
        break;
      }
    }
    bounds.emplace_back(s, end);
    s = end;
    if (end == n) break;
  }
  auto padded = [&](uint64_t raw) { return (raw + w - 1) / w * w; };
  uint64_t total = 0;
  for (auto [bs, be] : bounds) total += padded((be - bs + 1) * w + (off(be) - off(bs)));
  std::vector<uint8_t> out;
  out.reserve(total);
  MiniBlockCompressed result;
  const uint8_t* bytes = vw->data.data();
  for (auto [bs, be] : bounds) {
    const size_t at = out.size();
    const uint64_t k = be - bs;
    const uint64_t shift = (k + 1) * w;
    out.resize(at + shift);
    // Offsets count from the start of the chunk, past its offset table. Values of 2, 3 and 5 bytes
    // with w = 4 get 16, 18, 21 and 26, and padding brings the chunk to 28 bytes.
    for (uint64_t j = 0; j <= k; ++j) put_offset(out.data() + at + j * w, w, shift + off(bs + j) - off(bs));
    out.insert(out.end(), bytes + off(bs), bytes + off(be));
    while (out.size() % w != 0) out.push_back(0x48);
    // The second field is the base-2 logarithm of the value count, 5 for 32 values; the last chunk
    // stores 0 instead.
    result.chunks.push_back(MiniBlockChunk{
        {static_cast<uint32_t>(out.size() - at)},
        static_cast<uint8_t>(be == n ? 0 : std::bit_width(k) - 1)});
  }
  result.data.push_back(TorvoBuffer::from_vec(std::move(out)));
  result.num_values = n;
  return std::pair{std::move(result), variable_encoding(8 * w)};
}

Result<DataBlock> BinaryMiniBlockDecompressor::decompress(std::vector<TorvoBuffer> data,
                                                          uint64_t num_values) const {
  const uint64_t w = bits_per_offset_ == 64 ? 8 : 4;
  if (data.size() != 1) {
    return fail(TorvoError::invalid_input(fmt::format(
        "Binary mini-block chunk expects 1 buffer, got {}", data.size())));
  }
  const TorvoBuffer& chunk = data.front();
  // Dividing the size avoids an overflow for a huge num_values, and guarantees room for num_values
  // + 1 offsets.
  if (chunk.size() < 2 * w || num_values >= chunk.size() / w) {
    return fail(TorvoError::invalid_input(fmt::format(
        "Binary mini-block chunk of {} bytes cannot hold {} values", chunk.size(), num_values)));
  }
  const uint8_t* p = chunk.data();
  const uint64_t first = offset_at(p, w, 0);
  std::vector<uint8_t> offsets((num_values + 1) * w);
  uint64_t prev = first;
  for (uint64_t i = 0; i <= num_values; ++i) {
    const uint64_t cur = offset_at(p, w, i);
    if (cur < prev || cur > chunk.size()) {
      return fail(TorvoError::invalid_input("Binary mini-block chunk has damaged offsets"));
    }
    // Rebases the offsets to 0: 16, 18, 21, 26 become 0, 2, 5, 10.
    put_offset(offsets.data() + i * w, w, cur - first);
    prev = cur;
  }
  // prev holds the last offset here, so the padding behind the values is left out.
  std::vector<uint8_t> bytes(p + first, p + prev);
  return DataBlock(VariableWidthBlock{TorvoBuffer::from_vec(std::move(bytes)),
                                      TorvoBuffer::from_vec(std::move(offsets)),
                                      static_cast<uint8_t>(8 * w), num_values, BlockInfo()});
}

Result<DataBlock> BinaryBlockDecompressor::decompress(TorvoBuffer data, uint64_t num_values) const {
  const uint8_t* p = data.data();
  const uint64_t n = data.size();
  if (n < 1) return fail(TorvoError::invalid_input("Binary block buffer is empty"));
  const uint64_t width = p[0];
  if (width != 32 && width != 64) {
    return fail(TorvoError::invalid_input(fmt::format("Unsupported bits_per_offset={}", width)));
  }
  const uint64_t w = width / 8;
  // A nonzero byte among these three means the width takes a single byte and a w-byte field
  // follows it. That field is skipped, so with 32-bit offsets the data start is read at byte 5
  // instead of 4.
  const bool second_header = n >= 4 && (p[1] | p[2] | p[3]) != 0;
  const uint64_t start_at = second_header ? 1 + w : w;
  const uint64_t offsets_at = start_at + w;
  if (n < offsets_at) {
    return fail(TorvoError::invalid_input("Binary block buffer is shorter than its header"));
  }
  const uint64_t bytes_start = offset_at(p + start_at, w, 0);
  // Both bounds keep the slice lengths below from wrapping around.
  if (bytes_start < offsets_at || bytes_start > n) {
    return fail(TorvoError::invalid_input(fmt::format(
        "Binary block data start {} lies outside the buffer of {} bytes", bytes_start, n)));
  }
  TRY_ASSIGN(auto offsets, data.slice_bytes(offsets_at, bytes_start - offsets_at));
  TRY_ASSIGN(auto bytes, data.slice_bytes(bytes_start, n - bytes_start));
  VariableWidthBlock block{std::move(bytes), std::move(offsets), static_cast<uint8_t>(width),
                           num_values, BlockInfo()};
  TRY(check_offsets(block));
  return DataBlock(std::move(block));
}

std::string BinaryMiniBlockDecompressor::debug_text() const {
  return fmt::format("BinaryMiniBlockDecompressor {{ bits_per_offset: {} }}", bits_per_offset_);
}

}  // namespace torvo::encoding
