// Index build parameters read from a user's JSON text, strictly: each field at most once,
// nothing but white space after the value, numbers that fit their fields. Failures are the JSON
// reader's texts with the line and column where reading stopped, as Arrow errors:
//
//   parse_btree_parameters(R"({"zone_size": 1024})")    -> zone_size 1024, no range_id
//   parse_btree_parameters("[2048, 5]")                  -> zone_size 2048, range_id 5
//   parse_btree_parameters(R"({"zone_size": 1, "zone_size": 2})")
//       -> "duplicate field `zone_size` at line 1 column 28"
//   parse_zone_map_parameters("[1000]")                  -> rows_per_zone 1000
//   parse_bloom_filter_parameters(R"({"probability": 1})") -> probability 1.0
// An object names fields by key (other keys are skipped with their values); an array gives them
// in order. A field left out is absent; the caller applies its default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "torvo/core/error.h"

namespace torvo::index {

// B-tree: an object, or an array of exactly [zone_size, range_id]; null means absent.
struct BTreeParameters {
  std::optional<uint64_t> zone_size;  // rows per page; absent: the default page size
  std::optional<uint32_t> range_id;   // the range partition a training builds
  bool operator==(const BTreeParameters&) const = default;
};
Result<BTreeParameters> parse_btree_parameters(std::string_view text);

// Zone map: an object, or an array of at most [rows_per_zone].
struct ZoneMapParameters {
  std::optional<uint64_t> rows_per_zone;
  bool operator==(const ZoneMapParameters&) const = default;
};
Result<ZoneMapParameters> parse_zone_map_parameters(std::string_view text);

// Bloom filter: an object, or an array of at most [number_of_items, probability].
struct BloomFilterParameters {
  std::optional<uint64_t> number_of_items;
  std::optional<double> probability;
  bool operator==(const BloomFilterParameters&) const = default;
};
Result<BloomFilterParameters> parse_bloom_filter_parameters(std::string_view text);

// JSON index: an object naming target_index_type and path (target_index_parameters optional, a
// string holding the target's own JSON text), or an array of exactly those three in that order.
struct JsonIndexParameterText {
  std::string target_index_type;
  std::optional<std::string> target_index_parameters;
  std::string path;
  bool operator==(const JsonIndexParameterText&) const = default;
};
Result<JsonIndexParameterText> parse_json_index_parameters(std::string_view text);

// The table's tag files are read by the same rules: an object with "branch" (a string, or null
// for the main branch), "version" and "manifestSize", or an array of exactly those three.
struct TagFileFields {
  std::optional<std::string> branch;
  uint64_t version = 0;
  uint64_t manifest_size = 0;
};
Result<TagFileFields> parse_tag_file_fields(std::string_view text);

}  // namespace torvo::index
