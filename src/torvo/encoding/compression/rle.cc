/*
 * Turns fixed-width values into two parallel strings, one holding a value per piece and one
 * holding a length byte per piece, and turns them back. encode_page checks the block and calls
 * encode_chunk until the values are used up; all chunks append to one shared Strings, and each
 * starts where the one before it stopped. compress hands out both strings with the chunk sizes,
 * while compress_block drops the chunk table and joins the strings behind a length header. Both
 * decompress overloads recover the two strings and meet in decode, which checks them against each
 * other before it expands a piece.
 */
#include "torvo/encoding/compression/rle.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

namespace torvo::encoding {
namespace {

// Rounds up to whole 255-value pieces, since a length must fit one byte: 255 gives 1, 256 gives 2
// and 0 gives 0. The cost sums and the cut in encode_chunk count on append_run adding exactly this
// many entries.
uint64_t pieces(uint64_t len) { return len / 255 + (len % 255 != 0 ? 1 : 0); }

struct Strings {
  std::vector<uint8_t> values;
  std::vector<uint8_t> lengths;
};

// A run of 600 becomes the lengths 255, 255 and 90, with the value repeated three times beside
// them. The remainder test keeps a multiple of 255 from leaving a zero length, which decode
// rejects.
void append_run(Strings* s, const uint8_t* value, uint64_t w, uint64_t len) {
  const uint64_t np = pieces(len);
  s->values.reserve(s->values.size() + np * w);
  s->lengths.reserve(s->lengths.size() + np);
  for (uint64_t i = 0; i < len / 255; ++i) {
    s->values.insert(s->values.end(), value, value + w);
    s->lengths.push_back(255);
  }
  if (len % 255 != 0) {
    s->values.insert(s->values.end(), value, value + w);
    s->lengths.push_back(static_cast<uint8_t>(len % 255));
  }
}

// Encodes one chunk from value `first`; returns its value count and whether it ends the page.
std::pair<uint64_t, bool> encode_chunk(const uint8_t* data, uint64_t w, uint64_t first,
                                       uint64_t remaining, Strings* s) {
  const uint64_t range = std::min<uint64_t>(remaining, kMaxMiniblockValues);
  // m is the exponent of the smallest power of two that holds range, so 4,096 and 3,000 both give
  // 12; it caps the checkpoints. e is the next exponent to record, starting at 256, 128 or 64
  // values for widths of 1, 2 and more bytes.
  const uint64_t m = range <= 1 ? 0 : std::bit_width(range - 1);
  uint64_t e = w == 1 ? 8 : w == 2 ? 7 : 6;
  const size_t values_start = s->values.size();
  const size_t lengths_start = s->lengths.size();
  auto value_at = [&](uint64_t i) { return data + (first + i) * w; };

  struct Checkpoint {
    size_t values_len, lengths_len;
    uint64_t covered, count;
    // Points into the input and not into s->values, so growing or shrinking the output leaves it
    // valid.
    const uint8_t* run_value;
    uint64_t run_len;
  };
  std::optional<Checkpoint> checkpoint;
  uint64_t bytes = 0;
  uint64_t covered = 0;
  const uint8_t* run_value = value_at(0);
  uint64_t run_len = 1;
  const uint8_t* last_value = nullptr;
  uint64_t last_len = 0;
  bool exhausted = false;

  // Remembers the output sizes once the written runs reach the next power of two. With e = 6, a
  // run of 10 that takes covered from 60 to 70 stores covered = 70, count = 64 and that run, then
  // waits for 128.
  auto take_checkpoint = [&] {
    if (e > m || covered < (uint64_t{1} << e)) return;
    uint64_t k = std::bit_width(covered) - 1;
    if (k > m) k = m;
    checkpoint = Checkpoint{s->values.size(), s->lengths.size(), covered, uint64_t{1} << k,
                            last_value, last_len};
    e = k + 1;
  };

  for (uint64_t i = 1; i < range; ++i) {
    const uint8_t* x = value_at(i);
    if (std::memcmp(x, run_value, w) == 0) {
      ++run_len;
    } else {
      // The cost is tested before the run is appended, so the chunk stays within the byte limit. A
      // run that does not fit is left unwritten for the next chunk.
      const uint64_t cost = (w + 1) * pieces(run_len);
      if (bytes + cost > kMaxMiniblockBytes) {
        exhausted = true;
        break;
      }
      append_run(s, run_value, w, run_len);
      bytes += cost;
      covered += run_len;
      last_value = run_value;
      last_len = run_len;
      run_value = x;
      run_len = 1;
    }
    take_checkpoint();
  }
  if (!exhausted) {
    const uint64_t cost = (w + 1) * pieces(run_len);
    if (bytes + cost <= kMaxMiniblockBytes) {
      append_run(s, run_value, w, run_len);
      // range is either the full chunk limit, a power of two, or everything that remains, which
      // makes this the last chunk.
      return {range, range == remaining};
    }
  }
  // A chunk that does not end the page needs a power-of-two count, because encode_page stores it
  // as an exponent. Here the written runs already add up to one, so nothing is cut.
  if (std::has_single_bit(covered)) return {covered, false};
  // Cut back to the checkpoint; the run that crossed its count is shortened.
  const Checkpoint& cp = *checkpoint;
  // A checkpoint exists by now: even at w = 8 a value costs at most 9 bytes, so filling the byte
  // limit takes hundreds of values, well past the first mark of 64.
  s->values.resize(cp.values_len);
  s->lengths.resize(cp.lengths_len);
  if (cp.covered > cp.count) {
    // Fewer than count values were covered before this run, so the excess is shorter than the run.
    // With 70 covered and a count of 64, a run of 10 is removed and written again as 4.
    const uint64_t excess = cp.covered - cp.count;
    const uint64_t np = pieces(cp.run_len);
    s->values.resize(s->values.size() - np * w);
    s->lengths.resize(s->lengths.size() - np);
    append_run(s, cp.run_value, w, cp.run_len - excess);
  }
  (void)values_start;
  (void)lengths_start;
  return {cp.count, false};
}

Result<std::pair<Strings, std::vector<MiniBlockChunk>>> encode_page(const DataBlock& block) {
  const auto* fw = block.as_fixed_width();
  if (!fw) {
    return fail(TorvoError::invalid_input("RLE encoding only supports FixedWidth data blocks"));
  }
  const uint64_t bits = fw->bits_per_value;
  if (bits != 8 && bits != 16 && bits != 32 && bits != 64) {
    return fail(TorvoError::not_supported(
        fmt::format("RLE encoding does not support {}-bit values", bits)));
  }
  const uint64_t w = bits / 8;
  const uint64_t n = fw->num_values;
  if (fw->data.size() < n * w) {
    return fail(TorvoError::invalid_input("RLE input buffer is shorter than its values"));
  }
  Strings s;
  std::vector<MiniBlockChunk> chunks;
  s.values.reserve(w * (n / 10));
  s.lengths.reserve(n / 10);
  uint64_t first = 0;
  while (first < n) {
    const size_t vb = s.values.size();
    const size_t lb = s.lengths.size();
    auto [count, last] = encode_chunk(fw->data.data(), w, first, n - first, &s);
    // The sizes are differences because both strings run on across chunks. A chunk of 4,096 values
    // stores 12; the last chunk stores 0, since its count need not be a power of two.
    chunks.push_back(MiniBlockChunk{{static_cast<uint32_t>(s.values.size() - vb),
                       static_cast<uint32_t>(s.lengths.size() - lb)},
                      static_cast<uint8_t>(last ? 0 : std::bit_width(count) - 1)});
    first += count;
  }
  return std::pair{std::move(s), std::move(chunks)};
}

// decode asks for a name only when w is above 1, so one-byte values need no case here.
std::string_view width_name(uint64_t w) { return w == 2 ? "u16" : w == 4 ? "u32" : "u64"; }

}  // namespace

pb21::CompressiveEncoding rle_encoding(uint64_t bits_per_value) {
  pb21::CompressiveEncoding e;
  *e.mutable_rle()->mutable_values() = flat_encoding(bits_per_value);
  *e.mutable_rle()->mutable_run_lengths() = flat_encoding(8);
  return e;
}

Result<std::pair<MiniBlockCompressed, pb21::CompressiveEncoding>> RleEncoder::compress(
    DataBlock data) const {
  TRY_ASSIGN(auto encoded, encode_page(data));
  const uint64_t bits = data.as_fixed_width()->bits_per_value;
  MiniBlockCompressed out;
  out.num_values = data.num_values();
  // An empty page has no buffers, which decode accepts because it returns for n == 0 before it
  // checks their number. Otherwise the values must come first, as decompress takes them by
  // position.
  if (out.num_values > 0) {
    out.data.push_back(TorvoBuffer::from_vec(std::move(encoded.first.values)));
    out.data.push_back(TorvoBuffer::from_vec(std::move(encoded.first.lengths)));
  }
  out.chunks = std::move(encoded.second);
  return std::pair{std::move(out), rle_encoding(bits)};
}

Result<TorvoBuffer> RleEncoder::compress_block(DataBlock data) const {
  TRY_ASSIGN(auto encoded, encode_page(data));
  auto& [values, lengths] = encoded.first;
  // Chunk limits can be dropped because decode reads the pieces in sequence, wherever a run was
  // cut. Three 4-byte pieces take 8 + 12 + 3 = 23 bytes.
  std::vector<uint8_t> out(8 + values.size() + lengths.size());
  const uint64_t v = values.size();
  // The length is written low byte first whatever the host's byte order, and decompress reads it
  // back the same way.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  if (!values.empty()) std::memcpy(out.data() + 8, values.data(), values.size());
  if (!lengths.empty()) std::memcpy(out.data() + 8 + v, lengths.data(), lengths.size());
  return TorvoBuffer::from_vec(std::move(out));
}

Result<DataBlock> RleDecompressor::decode(const TorvoBuffer& values, const TorvoBuffer& lengths,
                                          size_t num_buffers, uint64_t n) const {
  if (n == 0) return empty_fixed_width(bits_per_value_);
  if (num_buffers != 2) {
    return fail(TorvoError::invalid_input(
        fmt::format("RLE decompressor expects exactly 2 buffers, got {}", num_buffers)));
  }
  const uint64_t bits = bits_per_value_;
  if (bits != 8 && bits != 16 && bits != 32 && bits != 64) {
    return fail(TorvoError::invalid_input(
        fmt::format("RLE decoding does not support {}-bit values", bits)));
  }
  const uint64_t w = bits / 8;
  const uint64_t vb = values.size();
  const uint64_t lb = lengths.size();
  if (vb == 0 || lb == 0) {
    return fail(TorvoError::invalid_input(
        fmt::format("Empty buffers but expected {} values", n)));
  }
  if (w > 1 && vb % w != 0) {
    return fail(TorvoError::invalid_input(fmt::format(
        "Invalid buffer sizes for RLE {} decoding: values {} bytes (not divisible by {}), "
        "lengths {} bytes",
        width_name(w), vb, w, lb)));
  }
  if (vb / w != lb) {
    return fail(TorvoError::invalid_input(
        fmt::format("Inconsistent RLE buffers: {} runs but {} length entries", vb / w, lb)));
  }
  // A run-length byte covers at most 255 values: never allocate for more than the pieces hold.
  std::vector<uint8_t> out(std::min(n, lb * 255) * w);
  const uint8_t* vp = values.data();
  const uint8_t* lp = lengths.data();
  uint64_t produced = 0;
  for (uint64_t p = 0; p < lb && produced < n; ++p) {
    const uint64_t len = lp[p];
    if (len == 0) {
      return fail(TorvoError::invalid_input("RLE decoding encountered a zero run length"));
    }
    // The last piece may reach past n, so it is clipped: with 10 values left, a length of 255
    // writes 10. This also keeps the write inside out.
    const uint64_t take = std::min(len, n - produced);
    uint8_t* dst = out.data() + produced * w;
    if (w == 1) {
      std::memset(dst, vp[p], take);
    } else {
      for (uint64_t i = 0; i < take; ++i) std::memcpy(dst + i * w, vp + p * w, w);
    }
    produced += take;
  }
  if (produced < n) {
    return fail(TorvoError::invalid_input(
        fmt::format("RLE decoding produced {} values, expected {}", produced, n)));
  }
  return DataBlock(FixedWidthDataBlock{TorvoBuffer::from_vec(std::move(out)), bits, n, BlockInfo()});
}

Result<DataBlock> RleDecompressor::decompress(std::vector<TorvoBuffer> data,
                                              uint64_t num_values) const {
  // Absent buffers become empty ones, and the real count is passed along so that decode can report
  // it.
  TorvoBuffer values = data.size() > 0 ? data[0] : TorvoBuffer();
  TorvoBuffer lengths = data.size() > 1 ? data[1] : TorvoBuffer();
  return decode(values, lengths, data.size(), num_values);
}

Result<DataBlock> RleDecompressor::decompress(TorvoBuffer data, uint64_t num_values) const {
  const uint64_t size = data.size();
  if (size < 8) {
    return fail(TorvoError::invalid_input(fmt::format("Insufficient data size: {}", size)));
  }
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(data.data()[i]) << (8 * i);
  // Without this test 8 + v could wrap to a small number and pass the size check below.
  if (v > UINT64_MAX - 8) {
    return fail(TorvoError::invalid_input("Invalid RLE values buffer size"));
  }
  if (size < 8 + v) {
    return fail(TorvoError::invalid_input(fmt::format("Insufficient data size: {}", size)));
  }
  TRY_ASSIGN(auto values, data.slice_bytes(8, v));
  TRY_ASSIGN(auto lengths, data.slice_bytes(8 + v, size - 8 - v));
  return decode(values, lengths, 2, num_values);
}

}  // namespace torvo::encoding
