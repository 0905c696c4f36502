// Dictionary pages: whether a page's values repeat enough to store them as indices into a
// dictionary of distinct values, and the encoder that builds the pair within a byte budget.
#pragma once

#include "torvo/encoding/compression/codec.h"
#include "torvo/encoding/version.h"

namespace torvo::encoding {

struct DictionaryEncoded {
  DataBlock indices;     // u32 per value
  DataBlock dictionary;  // distinct values in order of first appearance
};

// Gives up (nullopt) on other shapes, past `max_cardinality` entries or `max_encoded_size` bytes.
std::optional<DictionaryEncoded> try_dictionary_encode(const DataBlock& block,
                                                       uint64_t max_encoded_size,
                                                       uint32_t max_cardinality);

// Settings from field metadata and the environment (read every call); the only error is a
// size ratio outside (0, 1].
Result<std::optional<DictionaryEncoded>> decide_dictionary_encoding(const DataBlock& block,
                                                                    const arrow::Metadata& metadata,
                                                                    TorvoFileVersion version);

}  // namespace torvo::encoding
