// Page descriptions of the 2.0 layout: the tree of encodings that says how a page's buffers
// hold its values. Buffer indices count the page's buffers from 0.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/encoding/compression/compression.h"

namespace torvo::encoding {

struct ArrayEncoding;
using ArrayEncodingRef = std::shared_ptr<const ArrayEncoding>;

struct FlatEncoding {
  uint64_t bits_per_value = 0;
  uint32_t buffer_index = 0;
  std::optional<CompressionConfig> compression;
};
struct NullableEncoding {
  enum class Mode { kNoNulls, kSomeNulls, kAllNulls };
  Mode mode = Mode::kNoNulls;
  ArrayEncodingRef validity;  // kSomeNulls
  ArrayEncodingRef values;    // kNoNulls, kSomeNulls
};
struct BinaryEncoding {
  ArrayEncodingRef indices;
  ArrayEncodingRef bytes;
  uint64_t null_adjustment = 0;
};
struct DictionaryEncoding {
  ArrayEncodingRef indices;
  ArrayEncodingRef items;
  uint32_t num_dictionary_items = 0;
};
struct FsstEncoding {
  ArrayEncodingRef binary;
  std::vector<uint8_t> symbol_table;
};
struct FixedSizeListEncoding {
  uint64_t dimension = 0;
  ArrayEncodingRef items;
};
struct FixedSizeBinaryEncoding {
  ArrayEncodingRef bytes;
  uint64_t byte_width = 0;
};
struct ListEncoding {
  ArrayEncodingRef offsets;
  uint64_t null_offset_adjustment = 0;
  uint64_t num_items = 0;
};
struct StructEncoding {};
// Blocks of 1024 values packed at one width by the bit packing kernels of the value width.
struct BitpackedForNonNegEncoding {
  uint64_t compressed_bits_per_value = 0;
  uint64_t uncompressed_bits_per_value = 0;
  uint32_t buffer_index = 0;
};

// One continuous little-endian bit stream, `compressed_bits_per_value` bits per value, sign
// extended when `is_signed`. Only read: other writers of the format produce it.
struct BitpackedEncoding {
  uint64_t compressed_bits_per_value = 0;
  uint64_t uncompressed_bits_per_value = 0;
  uint32_t buffer_index = 0;
  bool is_signed = false;
};

// Rows of a struct of fixed-width children side by side in one buffer; `inner` describes how
// each child was encoded (its buffer numbers are its own, not the page's).
struct PackedStructEncoding {
  std::vector<ArrayEncodingRef> inner;
  uint32_t buffer_index = 0;
};

struct ArrayEncoding {
  std::variant<FlatEncoding, NullableEncoding, BinaryEncoding, DictionaryEncoding, FsstEncoding,
               FixedSizeListEncoding, FixedSizeBinaryEncoding, ListEncoding, StructEncoding,
               BitpackedForNonNegEncoding, BitpackedEncoding, PackedStructEncoding>
      value;

  template <class T>
  static ArrayEncodingRef make(T v) {
    return std::make_shared<const ArrayEncoding>(ArrayEncoding{std::move(v)});
  }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }
  // Short form for tests and messages: Nullable(NoNulls, Flat(64)), Binary(...), ...
  std::string to_string() const;
};

}  // namespace torvo::encoding
