// The training parameters of a B-tree index, read from the user's JSON text.
//
//   parse_btree_parameters(R"({"zone_size": 1024})")   -> zone_size 1024, no range_id
//   parse_btree_parameters("[2048, 5]")                 -> zone_size 2048, range_id 5
//   parse_btree_parameters(R"({"zone_size": 1, "zone_size": 2})")
//       -> Arrow error "duplicate field `zone_size` at line 1 column 28"
// An object names the fields by key, each at most once (other keys are skipped); an array holds
// exactly [zone_size, range_id]. A value is null (absent) or a non-negative integer that fits
// its field. Errors are the JSON reader's texts with the line and column where reading stopped.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "torvo/core/error.h"

namespace torvo::index {

struct BTreeParameters {
  std::optional<uint64_t> zone_size;  // rows per page; absent: the default page size
  std::optional<uint32_t> range_id;   // the range partition a training builds
  bool operator==(const BTreeParameters&) const = default;
};

Result<BTreeParameters> parse_btree_parameters(std::string_view text);

}  // namespace torvo::index
