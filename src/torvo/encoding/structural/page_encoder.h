// One page of a primitive leaf of a 2.1+ data file: all-null, constant, dictionary, mini-block
// or full-zip, in that order of precedence.
#pragma once

#include "torvo/encoding/structural/constant_page.h"
#include "torvo/encoding/structural/dictionary.h"
#include "torvo/encoding/structural/full_zip_page.h"

namespace torvo::encoding {

inline constexpr std::string_view kStructuralEncodingMetaKey = "torvo-encoding:structural-encoding";

// The layout setting, or by value size (below 256 bytes: mini-block) without it.
bool use_mini_block(const DataBlock& block, const arrow::Metadata& metadata);
bool use_full_zip(const arrow::Metadata& metadata);

struct PageEncodeTask {
  Field field;
  DataBlock values;  // the page's values without validity (nulls live in the levels)
  PageLevels levels;
  // Only the values' own validity describes the page (a top-level field).
  bool simple_levels = true;
  // Some layer is not a validity layer, or carries a bitmap.
  bool level_info_present = false;
  std::shared_ptr<const CompressionStrategy> compression_strategy;
  uint64_t num_rows = 0;
  uint64_t row_number = 0;
  uint32_t column_index = 0;
  TorvoFileVersion version = TorvoFileVersion::kV2_1;
};

Result<LayoutPage> encode_page(PageEncodeTask task);

// Booleans (also inside fixed-size lists and structs) stored one byte each, for pages whose
// values must be whole bytes.
void widen_booleans(DataBlock& block);

// Bit set for each value slot whose definition level is 0 (present), over the visible levels.
std::optional<TorvoBuffer> unravel_validity(const PageLevels& levels, uint64_t num_values);

}  // namespace torvo::encoding
