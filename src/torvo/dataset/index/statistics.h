// Statistics and prewarm of a named index, all of its deltas together.
//
//   TRY_ASSIGN(std::string json, index_statistics(dataset, "rt_idx"));
//   TRY(prewarm_index(dataset, "rt_idx"));
//
// The statistics are one compact JSON object with its keys in byte order: "index_type",
// "indices" (each delta's own statistics), "name", "num_indexed_fragments", "num_indexed_rows",
// "num_indexed_rows_per_delta", "num_indices", "num_unindexed_fragments", "num_unindexed_rows",
// "updated_at_timestamp_ms". A table written without fragment row counts, or whose deltas
// overlap, is migrated once by an empty delete commit (unless TORVO_AUTO_MIGRATION is off) and
// the statistics are those of the version that commit made.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"

namespace torvo::dsindex {

// The string under "index_type" of the statistics object `text`; none when it is no object of
// JSON or names no string there. Other members are checked for JSON syntax only.
std::optional<std::string> stated_index_type(std::string_view text);

// "BTree", "Bitmap", ... for a details type URL; "N/A" for one no index kind has.
std::string index_type_of_details_url(std::string_view type_url);

Result<std::string> index_statistics(const std::shared_ptr<const Dataset>& dataset,
                                     std::string_view name);

// Opens every delta of the named index and loads what it keeps in memory; the deltas are opened
// with the indexed column's path.
Result<void> prewarm_index(const std::shared_ptr<const Dataset>& dataset, std::string_view name);

}  // namespace torvo::dsindex
