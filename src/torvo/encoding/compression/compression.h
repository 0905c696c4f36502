// Compression shared by every layout: the scheme names, general buffer compressors (zstd, lz4,
// none) and the FSST string compressor of binary pages.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "torvo/core/error.h"

namespace torvo::encoding {

enum class CompressionScheme { kNone, kFsst, kZstd, kLz4 };

struct CompressionConfig {
  CompressionScheme scheme = CompressionScheme::kNone;
  std::optional<int32_t> level;
  bool operator==(const CompressionConfig&) const = default;
};

// Exact, case-sensitive: "none", "fsst", "zstd", "lz4".
Result<CompressionScheme> parse_compression_scheme(std::string_view text);
std::string_view compression_scheme_name(CompressionScheme scheme);

// General compression of whole byte strings, shared by every layout (stored forms in general.h).
class BufferCompressor {
 public:
  virtual ~BufferCompressor() = default;
  virtual std::string debug_text() const = 0;
  // Both append to `out` and never clear it.
  virtual Result<void> compress(std::span<const uint8_t> input,
                                std::vector<uint8_t>* out) const = 0;
  virtual Result<void> decompress(std::span<const uint8_t> input,
                                  std::vector<uint8_t>* out) const = 0;
  virtual CompressionConfig config() const = 0;
};

// fsst is refused: it compresses strings, not whole buffers.
Result<std::unique_ptr<BufferCompressor>> buffer_compressor_for(const CompressionConfig& config);

inline constexpr size_t kFsstSymbolTableSize = 2312;

struct FsstCompressed {
  std::vector<uint8_t> symbol_table;  // kFsstSymbolTableSize bytes
  std::vector<uint8_t> bytes;
  std::vector<int64_t> offsets;  // one per input offset, the first 0
};

// Inputs of at most 32,767 bytes are kept as they are (a table without symbols).
FsstCompressed fsst_compress(std::span<const uint8_t> bytes, std::span<const int64_t> offsets);
// `offsets` index `bytes`; the result's offsets start at 0. Damaged input gives an error.
Result<FsstCompressed> fsst_decompress(std::span<const uint8_t> symbol_table,
                                       std::span<const uint8_t> bytes,
                                       std::span<const int64_t> offsets);

}  // namespace torvo::encoding
