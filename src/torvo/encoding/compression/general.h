// General-purpose compression (zstd, lz4) of whole byte strings for the 2.1+ pages: the buffer
// compressors with their stored byte layouts, the General description, and the codecs that
// apply a buffer compressor per value, per block or per mini-block chunk.
//
//   zstd: u64 LE length, one zstd frame (buffers that are bare frames are read too)
//   lz4:  u32 LE length, one raw LZ4 block
#pragma once

#include <memory>
#include <optional>
#include <mutex>
#include <span>

#include "torvo/encoding/compression/codec.h"
#include "torvo/encoding/compression/compression.h"

namespace torvo::encoding::general {

using ::torvo::encoding::BufferCompressor;

// The same as buffer_compressor_for.
Result<std::unique_ptr<BufferCompressor>> make_buffer_compressor(const CompressionConfig& config);

// The General description around `values`; none and fsst cannot be described.
Result<pb21::CompressiveEncoding> describe_general(const CompressionConfig& config,
                                                   pb21::CompressiveEncoding values);
// A stored BufferCompression back to a configuration.
Result<CompressionConfig> config_from_stored(const pb21::BufferCompression& stored);

// The most bytes a zstd frame of `frame_bytes` bytes can give back.
uint64_t zstd_most_bytes_from(uint64_t frame_bytes);
// Refuses (IO) a zstd length prefix that the frame after it cannot give: more than its bytes can
// hold, or well past the size its header declares. Any size the compressor writes passes.
Result<void> check_zstd_length_prefix(uint64_t claimed, uint64_t frame_bytes,
                                      std::optional<uint64_t> declared);

// "None", "Fsst", "Zstd", "Lz4".
std::string_view scheme_display_name(CompressionScheme scheme);

// Per-value (each value compressed alone), block, and per-value decompression.
class CompressedBufferEncoder final : public PerValueCompressor,
                                      public VariablePerValueDecompressor {
 public:
  explicit CompressedBufferEncoder(std::unique_ptr<BufferCompressor> compressor)
      : compressor_(std::move(compressor)) {}
  Result<std::pair<PerValueBlock, pb21::CompressiveEncoding>> compress(
      DataBlock data) const override;
  Result<TorvoBuffer> compress_block(DataBlock data) const;
  Result<DataBlock> decompress(VariableWidthBlock data) const override;
  std::string debug_text() const override;

 private:
  std::unique_ptr<BufferCompressor> compressor_;
};

class CompressedBlockCompressor final : public BlockCompressor {
 public:
  explicit CompressedBlockCompressor(std::unique_ptr<BufferCompressor> compressor)
      : encoder_(std::move(compressor)) {}
  Result<TorvoBuffer> compress(DataBlock data) const override {
    return encoder_.compress_block(std::move(data));
  }
  std::string debug_text() const override { return encoder_.debug_text(); }

 private:
  CompressedBufferEncoder encoder_;
};

class GeneralBlockDecompressor final : public BlockDecompressor {
 public:
  static Result<GeneralBlockDecompressor> make(std::unique_ptr<BlockDecompressor> inner,
                                               const CompressionConfig& config);
  Result<DataBlock> decompress(TorvoBuffer data, uint64_t num_values) const override;
  std::string debug_text() const override;

 private:
  GeneralBlockDecompressor(std::unique_ptr<BlockDecompressor> inner,
                           std::unique_ptr<BufferCompressor> compressor)
      : inner_(std::move(inner)), compressor_(std::move(compressor)) {}
  std::unique_ptr<BlockDecompressor> inner_;
  std::unique_ptr<BufferCompressor> compressor_;
};

// Compresses every chunk's part of the inner result's first buffer; kept only when smaller.
class GeneralMiniBlockCompressor final : public MiniBlockCompressor {
 public:
  GeneralMiniBlockCompressor(std::unique_ptr<MiniBlockCompressor> inner,
                             CompressionConfig compression)
      : inner_(std::move(inner)), compression_(compression) {}
  Result<std::pair<MiniBlockCompressed, pb21::CompressiveEncoding>> compress(
      DataBlock data) const override;
  std::string debug_text() const override;

 private:
  std::unique_ptr<MiniBlockCompressor> inner_;
  CompressionConfig compression_;
};

class GeneralMiniBlockDecompressor final : public MiniBlockDecompressor {
 public:
  GeneralMiniBlockDecompressor(std::unique_ptr<MiniBlockDecompressor> inner,
                               CompressionConfig compression)
      : inner_(std::move(inner)), compression_(compression) {}
  Result<DataBlock> decompress(std::vector<TorvoBuffer> data, uint64_t num_values) const override;
  std::string debug_text() const override;

 private:
  std::unique_ptr<MiniBlockDecompressor> inner_;
  CompressionConfig compression_;
};

// Mini-block results whose first buffer is smaller than this are not worth compressing.
inline constexpr uint64_t kMinGeneralMiniBlockBytes = 4096;

}  // namespace torvo::encoding::general
