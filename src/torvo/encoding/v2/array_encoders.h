// Page encoders of the 2.0 layout and the strategy that picks the encoder tree of a page.
//
//   CoreArrayEncodingStrategy().create_array_encoder(arrays, field) -> ArrayEncoder
//   encoder->encode(block, type, &buffer_index) -> EncodedArray {data, encoding}
// Every buffer an encoder puts in the page takes the next value of `buffer_index`, so
// page_buffers(encoded.data) lists the page's buffers in index order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/type.h"
#include "torvo/core/error.h"
#include "torvo/encoding/compression/compression.h"
#include "torvo/encoding/v2/array_encoding.h"
#include "torvo/encoding/v2/page_data.h"
#include "torvo/encoding/version.h"

namespace torvo::encoding {

struct EncodedArray {
  DataBlock data;
  ArrayEncodingRef encoding;
};

class ArrayEncoder {
 public:
  virtual ~ArrayEncoder() = default;
  virtual Result<EncodedArray> encode(DataBlock block, const arrow::DataType& type,
                                      uint32_t* buffer_index) const = 0;
  // Type name and fields, e.g. "BasicEncoder { values_encoder: ValueEncoder }".
  virtual std::string debug_text() const = 0;
};
using ArrayEncoderRef = std::shared_ptr<const ArrayEncoder>;

class ValueEncoder final : public ArrayEncoder {
 public:
  Result<EncodedArray> encode(DataBlock block, const arrow::DataType& type,
                              uint32_t* buffer_index) const override;
  std::string debug_text() const override { return "ValueEncoder"; }
};

// Null handling around any values encoder: no nulls, some nulls (validity bitmap first) or all.
class BasicEncoder final : public ArrayEncoder {
 public:
  explicit BasicEncoder(ArrayEncoderRef values_encoder)
      : values_encoder_(std::move(values_encoder)) {}
  Result<EncodedArray> encode(DataBlock block, const arrow::DataType& type,
                              uint32_t* buffer_index) const override;
  std::string debug_text() const override;

 private:
  ArrayEncoderRef values_encoder_;
};

class FslEncoder final : public ArrayEncoder {
 public:
  FslEncoder(ArrayEncoderRef items_encoder, uint32_t dimension)
      : items_encoder_(std::move(items_encoder)), dimension_(dimension) {}
  Result<EncodedArray> encode(DataBlock block, const arrow::DataType& type,
                              uint32_t* buffer_index) const override;
  std::string debug_text() const override;

 private:
  ArrayEncoderRef items_encoder_;
  uint32_t dimension_;
};

// Binary values that all have one length, stored as fixed-width bytes without offsets.
class FixedSizeBinaryEncoder final : public ArrayEncoder {
 public:
  FixedSizeBinaryEncoder(ArrayEncoderRef bytes_encoder, uint64_t byte_width)
      : bytes_encoder_(std::move(bytes_encoder)), byte_width_(byte_width) {}
  Result<EncodedArray> encode(DataBlock block, const arrow::DataType& type,
                              uint32_t* buffer_index) const override;
  std::string debug_text() const override;

 private:
  ArrayEncoderRef bytes_encoder_;
  uint64_t byte_width_;
};

// The one length of every non-empty entry, none when a valid value is empty or lengths differ.
std::optional<uint64_t> common_byte_width(const std::vector<arrow::ArrayRef>& arrays);

// Variable-width values as running byte ends (nulls lifted by a per-page adjustment) plus the
// bytes, optionally compressed as one buffer.
class BinaryEncoder final : public ArrayEncoder {
 public:
  static Result<std::shared_ptr<const BinaryEncoder>> make(
      ArrayEncoderRef indices_encoder, std::optional<CompressionConfig> compression_config);
  Result<EncodedArray> encode(DataBlock block, const arrow::DataType& type,
                              uint32_t* buffer_index) const override;
  std::string debug_text() const override;
  const std::optional<CompressionConfig>& compression_config() const { return compression_config_; }

 private:
  BinaryEncoder(ArrayEncoderRef indices_encoder, std::optional<CompressionConfig> config,
                std::shared_ptr<BufferCompressor> compressor)
      : indices_encoder_(std::move(indices_encoder)),
        compression_config_(std::move(config)),
        buffer_compressor_(std::move(compressor)) {}
  ArrayEncoderRef indices_encoder_;
  std::optional<CompressionConfig> compression_config_;
  std::shared_ptr<BufferCompressor> buffer_compressor_;
};

// A struct of fixed-width children as one buffer of rows, each row its children's values side
// by side. No validity is kept: structs and children with nulls are refused.
class PackedStructEncoder final : public ArrayEncoder {
 public:
  explicit PackedStructEncoder(std::vector<ArrayEncoderRef> inner_encoders)
      : inner_encoders_(std::move(inner_encoders)) {}
  Result<EncodedArray> encode(DataBlock block, const arrow::DataType& type,
                              uint32_t* buffer_index) const override;
  std::string debug_text() const override;

 private:
  std::vector<ArrayEncoderRef> inner_encoders_;
};

class FsstArrayEncoder final : public ArrayEncoder {
 public:
  explicit FsstArrayEncoder(ArrayEncoderRef inner_encoder)
      : inner_encoder_(std::move(inner_encoder)) {}
  Result<EncodedArray> encode(DataBlock block, const arrow::DataType& type,
                              uint32_t* buffer_index) const override;
  std::string debug_text() const override;

 private:
  ArrayEncoderRef inner_encoder_;
};

// Utf8 pages of few distinct strings: one-byte indices (0 = null, k = item k - 1) and items.
class DictionaryEncoder final : public ArrayEncoder {
 public:
  DictionaryEncoder(ArrayEncoderRef indices_encoder, ArrayEncoderRef items_encoder)
      : indices_encoder_(std::move(indices_encoder)), items_encoder_(std::move(items_encoder)) {}
  Result<EncodedArray> encode(DataBlock block, const arrow::DataType& type,
                              uint32_t* buffer_index) const override;
  std::string debug_text() const override;

 private:
  ArrayEncoderRef indices_encoder_;
  ArrayEncoderRef items_encoder_;
};

// Arrow dictionary columns: their keys and their dictionary.
class AlreadyDictionaryEncoder final : public ArrayEncoder {
 public:
  AlreadyDictionaryEncoder(ArrayEncoderRef indices_encoder, ArrayEncoderRef items_encoder)
      : indices_encoder_(std::move(indices_encoder)), items_encoder_(std::move(items_encoder)) {}
  Result<EncodedArray> encode(DataBlock block, const arrow::DataType& type,
                              uint32_t* buffer_index) const override;
  std::string debug_text() const override;

 private:
  ArrayEncoderRef indices_encoder_;
  ArrayEncoderRef items_encoder_;
};

inline constexpr uint64_t kDefaultDictionaryThreshold = 100;
// Dictionary indices are one byte; index 0 marks null.
inline constexpr uint64_t kMaxDictionaryItems = 255;

// TORVO_DICT_ENCODING_THRESHOLD read now (unsigned decimal, optional '+'); 100 when unset or
// invalid.
uint64_t dictionary_threshold();
// At least `threshold` entries and fewer than `threshold` (and at most 255) distinct strings.
bool prefers_dictionary(const std::vector<arrow::ArrayRef>& arrays, uint64_t threshold);

// Data-file pages larger than this go through FSST automatically (2.1 and later).
inline constexpr uint64_t kAutoFsstBytes = 4194304;

// The choice of page encoders. Bit packing of integers and automatic FSST are used only from
// version 2.1 on; the 2.0 writer builds the strategy with 2.0 or stable.
class CoreArrayEncodingStrategy {
 public:
  explicit CoreArrayEncodingStrategy(TorvoFileVersion version = TorvoFileVersion::kV2_0)
      : version_(version) {}
  Result<ArrayEncoderRef> create_array_encoder(const std::vector<arrow::ArrayRef>& arrays,
                                               const arrow::Field& field) const;
  TorvoFileVersion version() const { return version_; }
  // "CoreArrayEncodingStrategy { version: V2_0 }".
  std::string debug_text() const;

 private:
  TorvoFileVersion version_;
};

}  // namespace torvo::encoding
