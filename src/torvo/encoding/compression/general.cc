/*
 * Wraps LZ4 and zstd as buffer compressors that append to an output vector, and builds page codecs
 * on top of them. Per-value encoding compresses each string by itself and rebuilds the offsets,
 * block encoding compresses one whole buffer, and mini-block encoding compresses the first buffer
 * of an inner codec's result chunk by chunk. A config picks the compressor through one factory,
 * and for per-value and mini-block pages it is also written into the description around the inner
 * encoding. Decompressors undo the general compression first and then call the inner decompressor.
 * Sizes read from stored bytes are checked against the compressed length before memory is reserved
 * for them.
 */
#include "torvo/encoding/compression/general.h"

#include <fmt/format.h>
#include <lz4.h>
#include <zstd.h>

#include <cstring>

#include "platform/base/endian.h"
#include "torvo/encoding/compression/variable_codecs.h"

namespace torvo::encoding::general {

uint64_t zstd_most_bytes_from(uint64_t frame_bytes) {
  // A block gives at most 128 KiB and takes at least 4 bytes (a 3-byte header and one byte of
  // content, the smallest being a run of one byte): no frame zstd writes expands further.
  // Past 2^64 the bound says nothing: it saturates.
  constexpr uint64_t kMostBlockBytes = uint64_t{128} * 1024;
  // Rounded up by one block so that short frames still get room: 10 bytes count as 10 / 4 + 1 = 3
  // blocks, or 393216 bytes.
  const uint64_t blocks = frame_bytes / 4 + 1;
  if (blocks > UINT64_MAX / kMostBlockBytes) return UINT64_MAX;
  return blocks * kMostBlockBytes;
}

// Checks a claimed size from above only; a claim too small for the frame is left to the zstd call,
// which reports that the output does not fit.
Result<void> check_zstd_length_prefix(uint64_t claimed, uint64_t frame_bytes,
                                      std::optional<uint64_t> declared) {
  // A lying prefix must not make us allocate without bound, yet every size the compressor
  // writes must be taken back: the bound comes from the frame's own bytes (and the size its
  // header declares, when it does), not from a fixed limit the compressor does not share.
  // No buffer holds more than PTRDIFF_MAX bytes, whatever frame claims them.
  constexpr uint64_t kSlack = uint64_t{1} << 20;
  // A 100-byte frame allows 26 blocks, so at most 3407872 bytes may be claimed. If its header
  // declares 1000 bytes, the limit drops to 1000 + 1048576 = 1049576. The test against UINT64_MAX
  // - kSlack keeps that sum from wrapping when the header declares a huge size.
  if (claimed > static_cast<uint64_t>(PTRDIFF_MAX) || claimed > zstd_most_bytes_from(frame_bytes) ||
      (declared && *declared <= UINT64_MAX - kSlack && claimed > *declared + kSlack)) {
    return fail(TorvoError::io(fmt::format("zstd length prefix {} is implausible", claimed)));
  }
  return {};
}

namespace {

// Copies bytes unchanged, but appends like the other compressors do. Callers depend on appending:
// transform_values and the mini-block compressor pack many results into one vector.
class NoopBufferCompressor final : public BufferCompressor {
 public:
  std::string debug_text() const override { return "NoopBufferCompressor"; }
  Result<void> compress(std::span<const uint8_t> in, std::vector<uint8_t>* out) const override {
    out->insert(out->end(), in.begin(), in.end());
    return {};
  }
  Result<void> decompress(std::span<const uint8_t> in, std::vector<uint8_t>* out) const override {
    out->insert(out->end(), in.begin(), in.end());
    return {};
  }
  CompressionConfig config() const override { return {CompressionScheme::kNone, std::nullopt}; }
};

// Writes an 8-byte little-endian length followed by one zstd frame, and reads that form as well as
// bare zstd streams without the length. Compression shares one context between calls;
// decompression makes its own each time and so needs no lock.
class ZstdBufferCompressor final : public BufferCompressor {
 public:
  explicit ZstdBufferCompressor(int32_t level) : level_(level) {}
  ~ZstdBufferCompressor() override {
    if (ctx_) ZSTD_freeCCtx(ctx_);
  }
  std::string debug_text() const override {
    return fmt::format("ZstdBufferCompressor {{ compression_level: {} }}", level_);
  }
  // The level is present here even when the factory was given none, because the constructor takes
  // a plain number. A description built from this config therefore records level 0 in that case.
  CompressionConfig config() const override { return {CompressionScheme::kZstd, level_}; }

  Result<void> compress(std::span<const uint8_t> in, std::vector<uint8_t>* out) const override {
    const size_t start = out->size();
    // Reserves the worst case so that zstd can write straight into the vector after whatever it
    // already holds; the resize after compression cuts it back to the bytes used.
    out->resize(start + 8 + ZSTD_compressBound(in.size()));
    base::store_le<uint64_t>(out->data() + start, in.size());
    // One context per compressor, made on first use and reused.
    std::call_once(once_, [&] {
      ctx_ = ZSTD_createCCtx();
      if (!ctx_) {
        ctx_error_ = "out of memory";
        return;
      }
      const size_t r = ZSTD_CCtx_setParameter(ctx_, ZSTD_c_compressionLevel, level_);
      if (ZSTD_isError(r)) ctx_error_ = ZSTD_getErrorName(r);
    });
    if (!ctx_error_.empty()) {
      return fail(TorvoError::internal("Failed to create zstd compressor: " + ctx_error_));
    }
    size_t n;
    {
      // compress is const and may be called from several threads, but a zstd context can serve one
      // compression at a time. The level set at creation stays in force from frame to frame.
      std::lock_guard lock(mu_);
      n = ZSTD_compress2(ctx_, out->data() + start + 8, out->size() - start - 8, in.data(),
                         in.size());
    }
    if (ZSTD_isError(n)) {
      return fail(
          TorvoError::internal(fmt::format("Zstd compression error: {}", ZSTD_getErrorName(n))));
    }
    out->resize(start + 8 + n);
    return {};
  }

  Result<void> decompress(std::span<const uint8_t> in, std::vector<uint8_t>* out) const override {
    // Zero bytes decode to nothing. This is not what compress writes for an empty value, which
    // still gets its length prefix and a frame.
    if (in.empty()) return {};
    // Fewer than 8 bytes cannot hold the prefix. Otherwise the input counts as a bare stream if it
    // opens with the zstd magic number and bit 4 of the next byte, the frame header descriptor, is
    // clear; zstd writes that unused bit as zero. Anything else is read as a length followed by a
    // frame.
    const bool unprefixed =
        in.size() < 8 ||
        (base::load_le<uint32_t>(in.data()) == ZSTD_MAGICNUMBER && (in[4] & 0x10) == 0);
    if (!unprefixed) {
      const uint64_t m = base::load_le<uint64_t>(in.data());
      // zstd spells its two markers as 0 - 1 and 0 - 2; taken once as constants here, they are
      // not computed again at each frame.
      constexpr unsigned long long kUnknown = ZSTD_CONTENTSIZE_UNKNOWN;
      constexpr unsigned long long kError = ZSTD_CONTENTSIZE_ERROR;
      const unsigned long long declared = ZSTD_getFrameContentSize(in.data() + 8, in.size() - 8);
      const bool known = declared != kUnknown && declared != kError;
      // Must come before the resize below, which allocates whatever the prefix claims. A frame
      // whose header gives no size is held to the bound from its length alone.
      TRY(check_zstd_length_prefix(m, in.size() - 8,
                                   known ? std::optional<uint64_t>(declared) : std::nullopt));
      const size_t start = out->size();
      out->resize(start + m);
      // The unique_ptr frees the context on the error returns as well as on success.
      std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
      const size_t r =
          ZSTD_decompressDCtx(ctx.get(), out->data() + start, m, in.data() + 8, in.size() - 8);
      if (ZSTD_isError(r)) return fail(TorvoError::io(std::string(ZSTD_getErrorName(r))));
      return {};
    }
    std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    const size_t start = out->size();
    // A bare stream has no prefix to size the output from, so it is decoded piece by piece. The
    // loop goes on while input is left, even after ret reaches 0, so several frames placed one
    // after another are decoded in turn.
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    std::vector<uint8_t> piece(ZSTD_DStreamOutSize());
    size_t ret = 0;
    while (input.pos < input.size) {
      ZSTD_outBuffer output{piece.data(), piece.size(), 0};
      ret = ZSTD_decompressStream(ctx.get(), &output, &input);
      if (ZSTD_isError(ret)) return fail(TorvoError::io(std::string(ZSTD_getErrorName(ret))));
      out->insert(out->end(), piece.data(), piece.data() + output.pos);
      // Counts from start because out may already hold earlier values, which must not use up this
      // stream's allowance.
      if (out->size() - start > zstd_most_bytes_from(in.size())) {
        return fail(TorvoError::io("zstd stream decompresses to an implausible size"));
      }
    }
    // Drain what the decoder still holds for the frame in progress.
    while (ret != 0) {
      ZSTD_outBuffer output{piece.data(), piece.size(), 0};
      ret = ZSTD_decompressStream(ctx.get(), &output, &input);
      if (ZSTD_isError(ret)) return fail(TorvoError::io(std::string(ZSTD_getErrorName(ret))));
      out->insert(out->end(), piece.data(), piece.data() + output.pos);
      if (output.pos == 0 && ret != 0) return fail(TorvoError::io("incomplete frame"));
    }
    return {};
  }

 private:
  int32_t level_;
  // These are mutable because compress is const yet sets up the context lazily. The once_flag and
  // the mutex also make the class non-copyable, so ctx_ has a single owner to free it.
  mutable std::once_flag once_;
  mutable ZSTD_CCtx* ctx_ = nullptr;
  mutable std::string ctx_error_;
  mutable std::mutex mu_;
};

// Writes a 4-byte little-endian length and then one raw LZ4 block, which does not record its own
// decoded size. The prefix is what tells decompress how much room to make.
class Lz4BufferCompressor final : public BufferCompressor {
 public:
  std::string debug_text() const override { return "Lz4BufferCompressor"; }
  CompressionConfig config() const override { return {CompressionScheme::kLz4, std::nullopt}; }
  Result<void> compress(std::span<const uint8_t> in, std::vector<uint8_t>* out) const override {
    // The LZ4 calls take int sizes, so the length has to be checked before the casts below.
    if (in.size() >= (size_t{1} << 31) || in.size() > LZ4_MAX_INPUT_SIZE) {
      return fail(TorvoError::io("Compression input too long."));
    }
    const size_t start = out->size();
    const int bound = LZ4_compressBound(static_cast<int>(in.size()));
    out->resize(start + 4 + static_cast<size_t>(bound));
    base::store_le<uint32_t>(out->data() + start, static_cast<uint32_t>(in.size()));
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(in.data()),
                                       reinterpret_cast<char*>(out->data() + start + 4),
                                       static_cast<int>(in.size()), bound);
    // An empty input is no failure: LZ4 still emits one token byte for it, so n is 1.
    if (n <= 0) return fail(TorvoError::internal("LZ4 compression error: Compression failed"));
    out->resize(start + 4 + static_cast<size_t>(n));
    return {};
  }
  Result<void> decompress(std::span<const uint8_t> in, std::vector<uint8_t>* out) const override {
    if (in.size() <= 3) return fail(TorvoError::internal("LZ4 compressed data too short"));
    // Read as signed, so a prefix of 2^31 or more turns negative and is refused by the next test.
    const auto size = static_cast<int32_t>(base::load_le<uint32_t>(in.data()));
    if (size < 0) {
      return fail(TorvoError::internal(
          "LZ4 decompression error: Parsed size prefix in buffer must not be negative."));
    }
    if (size > LZ4_MAX_INPUT_SIZE) {
      return fail(TorvoError::internal("LZ4 decompression error: Given size parameter is too big"));
    }
    // An LZ4 block expands at most 255-fold; a larger claim is damage, not a reason to allocate.
    if (static_cast<uint64_t>(size) > (in.size() - 4) * 255 + 16) {
      return fail(TorvoError::internal(
          "LZ4 decompression error: Decompression failed. Input invalid or too long?"));
    }
    const size_t start = out->size();
    out->resize(start + static_cast<size_t>(size));
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(in.data() + 4),
                                      reinterpret_cast<char*>(out->data() + start),
                                      static_cast<int>(in.size() - 4), size);
    if (n < 0) {
      return fail(TorvoError::internal(
          "LZ4 decompression error: Decompression failed. Input invalid or too long?"));
    }
    // LZ4 may decode fewer bytes than the prefix claimed; the output is cut to what was really
    // written.
    out->resize(start + static_cast<size_t>(n));
    return {};
  }
};

}  // namespace

std::string_view scheme_display_name(CompressionScheme scheme) {
  switch (scheme) {
    case CompressionScheme::kNone:
      return "None";
    case CompressionScheme::kFsst:
      return "Fsst";
    case CompressionScheme::kZstd:
      return "Zstd";
    case CompressionScheme::kLz4:
      return "Lz4";
  }
  return "None";
}

// Used for writing and reading alike. FSST is refused because it works on strings with offsets and
// a symbol table, not on a plain run of bytes.
Result<std::unique_ptr<BufferCompressor>> make_buffer_compressor(const CompressionConfig& config) {
  switch (config.scheme) {
    case CompressionScheme::kNone:
      return std::make_unique<NoopBufferCompressor>();
    case CompressionScheme::kFsst:
      return fail(TorvoError::invalid_input("fsst is not usable as a general buffer compressor"));
    case CompressionScheme::kZstd:
      // Level 0 asks zstd for its default level.
      return std::make_unique<ZstdBufferCompressor>(config.level.value_or(0));
    case CompressionScheme::kLz4:
      return std::make_unique<Lz4BufferCompressor>();
  }
  // Reached if the enum holds a value outside its named schemes, for instance after a cast.
  return fail(TorvoError::invalid_input("Unknown compression scheme"));
}

// Wraps the inner encoding in a general one. Schemes other than zstd and LZ4 are refused, so kNone
// cannot be described this way.
Result<pb21::CompressiveEncoding> describe_general(const CompressionConfig& config,
                                                   pb21::CompressiveEncoding values) {
  pb21::CompressiveEncoding e;
  auto* g = e.mutable_general();
  switch (config.scheme) {
    case CompressionScheme::kZstd:
      g->mutable_compression()->set_scheme(pb21::CompressionAlgorithmZstd);
      break;
    case CompressionScheme::kLz4:
      g->mutable_compression()->set_scheme(pb21::CompressionAlgorithmLz4);
      break;
    default:
      return fail(TorvoError::invalid_input(
          fmt::format("Unsupported compression scheme: {}", scheme_display_name(config.scheme))));
  }
  // The level is optional in the message, and leaving it unset keeps "not given" distinct from 0.
  if (config.level) g->mutable_compression()->set_level(*config.level);
  *g->mutable_values() = std::move(values);
  return e;
}

Result<CompressionConfig> config_from_stored(const pb21::BufferCompression& stored) {
  std::optional<int32_t> level;
  if (stored.has_level()) level = stored.level();
  // The cast to int lets the default branch take both the unspecified scheme and numbers this
  // schema does not know.
  switch (static_cast<int>(stored.scheme())) {
    case pb21::CompressionAlgorithmLz4:
      return CompressionConfig{CompressionScheme::kLz4, level};
    case pb21::CompressionAlgorithmZstd:
      return CompressionConfig{CompressionScheme::kZstd, level};
    default:
      return fail(TorvoError::invalid_input(
          "Unsupported compression scheme: CompressionAlgorithmUnspecified"));
  }
}

std::string CompressedBufferEncoder::debug_text() const {
  return fmt::format("CompressedBufferEncoder {{ compressor: {} }}", compressor_->debug_text());
}

namespace {

// Applies f to each value separately and rebuilds the offsets around the results; compress and
// decompress differ just in f. f must append to the vector it is given. Input offsets 5, 8, 12
// call it on bytes 5 to 8 and 8 to 12, and if f merely copied, the new offsets would be 0, 3, 7.
template <class F>
Result<VariableWidthBlock> transform_values(const VariableWidthBlock& vw, size_t reserve, F&& f) {
  if (vw.bits_per_offset != 32 && vw.bits_per_offset != 64) {
    return fail(TorvoError::invalid_input(
        fmt::format("Unsupported bits_per_offset={}", vw.bits_per_offset)));
  }
  const uint64_t w = vw.bits_per_offset / 8;
  // The first comparison guards the second, where num_values + 1 would wrap to 0 for the largest
  // count.
  if (vw.num_values >= vw.offsets.size() || vw.offsets.size() < (vw.num_values + 1) * w) {
    return fail(TorvoError::invalid_input("Offsets buffer is shorter than its values"));
  }
  auto at = [&](uint64_t i) {
    return w == 4 ? base::load_le<uint32_t>(vw.offsets.data() + 4 * i)
                  : base::load_le<uint64_t>(vw.offsets.data() + 8 * i);
  };
  std::vector<uint8_t> out;
  out.reserve(reserve);
  // Zero-filled, so entry 0 is already right; the loop writes from entry 1 on.
  std::vector<uint8_t> offsets((vw.num_values + 1) * w, 0);
  for (uint64_t i = 0; i < vw.num_values; ++i) {
    const uint64_t a = at(i), b = at(i + 1);
    // Checked before the span is formed, as b - a would wrap for offsets that run backwards. Equal
    // offsets are an empty value and are still passed to f, which may write a prefix for it.
    if (a > b || b > vw.data.size()) {
      return fail(TorvoError::invalid_input("Offsets out of order or past the data"));
    }
    TRY(f(std::span<const uint8_t>(vw.data.data() + a, b - a), &out));
    if (w == 4) {
      if (out.size() > UINT32_MAX) {
        return fail(TorvoError::invalid_input("Values exceed what 32-bit offsets address"));
      }
      // The end of value i is the total written so far, which is also the start of value i + 1.
      base::store_le<uint32_t>(offsets.data() + 4 * (i + 1), static_cast<uint32_t>(out.size()));
    } else {
      base::store_le<uint64_t>(offsets.data() + 8 * (i + 1), out.size());
    }
  }
  return VariableWidthBlock{TorvoBuffer::from_vec(std::move(out)),
                            TorvoBuffer::from_vec(std::move(offsets)), vw.bits_per_offset,
                            vw.num_values, BlockInfo()};
}

}  // namespace

Result<std::pair<PerValueBlock, pb21::CompressiveEncoding>> CompressedBufferEncoder::compress(
    DataBlock data) const {
  const auto* vw = data.as_variable_width();
  if (!vw) {
    return fail(TorvoError::internal(fmt::format(
        "Attempt to use CompressedBufferEncoder on data of type {}", to_string(data.kind()))));
  }
  TRY_ASSIGN(auto out, transform_values(*vw, vw->data.size(), [&](auto in, auto* o) {
               return compressor_->compress(in, o);
             }));
  // The inner description keeps the offset width, which per-value compression leaves unchanged.
  TRY_ASSIGN(auto desc,
             describe_general(compressor_->config(), variable_encoding(vw->bits_per_offset)));
  return std::pair<PerValueBlock, pb21::CompressiveEncoding>{std::move(out), std::move(desc)};
}

Result<TorvoBuffer> CompressedBufferEncoder::compress_block(DataBlock data) const {
  TorvoBuffer raw;
  if (const auto* fw = data.as_fixed_width()) {
    // A fixed-width block is compressed as its raw bytes. A variable-width one is first turned
    // into a single buffer by VariableEncoder, so one compressed run covers it.
    raw = fw->data;
  } else if (data.as_variable_width()) {
    TRY_ASSIGN(raw, VariableEncoder().compress_block(std::move(data)));
  } else {
    return fail(TorvoError::invalid_input("Unsupported data block type"));
  }
  std::vector<uint8_t> out;
  TRY(compressor_->compress(raw.bytes(), &out));
  return TorvoBuffer::from_vec(std::move(out));
}

Result<DataBlock> CompressedBufferEncoder::decompress(VariableWidthBlock data) const {
  // Twice the compressed size is a guess for reserve alone; the vector grows if values expand
  // further.
  TRY_ASSIGN(auto out, transform_values(data, 2 * data.data.size(), [&](auto in, auto* o) {
               return compressor_->decompress(in, o);
             }));
  return DataBlock(std::move(out));
}

// A factory rather than a constructor, so that a config without a usable compressor is reported
// here, before any data arrives.
Result<GeneralBlockDecompressor> GeneralBlockDecompressor::make(
    std::unique_ptr<BlockDecompressor> inner, const CompressionConfig& config) {
  TRY_ASSIGN(auto compressor, make_buffer_compressor(config));
  return GeneralBlockDecompressor(std::move(inner), std::move(compressor));
}

Result<DataBlock> GeneralBlockDecompressor::decompress(TorvoBuffer data,
                                                       uint64_t num_values) const {
  std::vector<uint8_t> out;
  TRY(compressor_->decompress(data.bytes(), &out));
  return inner_->decompress(TorvoBuffer::from_vec(std::move(out)), num_values);
}

namespace {
// "<name> { inner: ..., compression: CompressionConfig { scheme: ..., level: ... } }"
std::string general_mini_block_text(std::string_view name, std::string inner,
                                    const CompressionConfig& compression) {
  return fmt::format(
      "{} {{ inner: {}, compression: CompressionConfig {{ scheme: {}, level: {} }} }}", name,
      inner, scheme_display_name(compression.scheme),
      compression.level ? fmt::format("Some({})", *compression.level) : "None");
}
}  // namespace

std::string GeneralMiniBlockCompressor::debug_text() const {
  return general_mini_block_text("GeneralMiniBlockCompressor", inner_->debug_text(), compression_);
}

// Compresses the first buffer of the inner result and leaves the others as they are. If that
// buffer is small or does not shrink, the inner result and its description are returned unchanged,
// so the description tells a reader whether general compression was applied.
Result<std::pair<MiniBlockCompressed, pb21::CompressiveEncoding>>
GeneralMiniBlockCompressor::compress(DataBlock data) const {
  TRY_ASSIGN(auto inner, inner_->compress(std::move(data)));
  auto& [result, desc] = inner;
  if (result.data.empty() || result.data[0].size() < kMinGeneralMiniBlockBytes) return inner;
  TRY_ASSIGN(auto compressor, make_buffer_compressor(compression_));
  std::vector<uint8_t> out;
  std::vector<MiniBlockChunk> chunks;
  // A view into result.data[0], which is why that buffer is replaced after the loop and not during
  // it.
  const auto source = result.data[0].bytes();
  uint64_t p = 0;
  for (const auto& chunk : result.chunks) {
    if (chunk.buffer_sizes.empty() || p + chunk.buffer_sizes[0] > source.size()) {
      return fail(TorvoError::internal("Mini-block chunk sizes run past their buffer"));
    }
    const uint64_t k = chunk.buffer_sizes[0];
    const size_t before = out.size();
    // Chunks are compressed one at a time because the decompressor is handed the buffers of a
    // single chunk. Its size entry is then the growth of out: chunks of 4000 and 3000 bytes that
    // shrink to 1500 and 1200 get those sizes, with p ending at 7000 and out at 2700.
    TRY(compressor->compress(source.subspan(p, k), &out));
    MiniBlockChunk copy = chunk;
    copy.buffer_sizes[0] = static_cast<uint32_t>(out.size() - before);
    chunks.push_back(std::move(copy));
    p += k;
  }
  // p is now the total of the uncompressed chunk sizes; an equal size counts as no gain. This must
  // come before desc is moved from below, since result and desc are references into inner.
  if (out.size() >= p) return inner;
  TRY_ASSIGN(auto general, describe_general(compression_, std::move(desc)));
  result.data[0] = TorvoBuffer::from_vec(std::move(out));
  result.chunks = std::move(chunks);
  return std::pair{std::move(result), std::move(general)};
}

Result<DataBlock> GeneralMiniBlockDecompressor::decompress(std::vector<TorvoBuffer> data,
                                                           uint64_t num_values) const {
  if (data.empty()) {
    return fail(TorvoError::invalid_input("Compressed mini-block chunk without buffers"));
  }
  // The compressor is made on each call, so a scheme the factory refuses shows up here and not
  // when the object is built.
  TRY_ASSIGN(auto compressor, make_buffer_compressor(compression_));
  std::vector<uint8_t> out;
  TRY(compressor->decompress(data[0].bytes(), &out));
  // Put back in the same slot, so the inner decompressor sees the buffer list in the order its
  // encoder produced.
  data[0] = TorvoBuffer::from_vec(std::move(out));
  return inner_->decompress(std::move(data), num_values);
}

std::string GeneralBlockDecompressor::debug_text() const {
  return fmt::format("GeneralBlockDecompressor {{ inner: {}, compressor: {} }}",
                     inner_->debug_text(), compressor_->debug_text());
}

std::string GeneralMiniBlockDecompressor::debug_text() const {
  return general_mini_block_text("GeneralMiniBlockDecompressor", inner_->debug_text(),
                                 compression_);
}

}  // namespace torvo::encoding::general

namespace torvo::encoding {

// Gives code outside the general namespace the same factory, with the same refusals.
Result<std::unique_ptr<BufferCompressor>> buffer_compressor_for(const CompressionConfig& config) {
  return general::make_buffer_compressor(config);
}

}  // namespace torvo::encoding
