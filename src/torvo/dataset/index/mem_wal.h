// The opened "__torvo_mem_wal" system index: the state of the table's memory write-ahead log as
// its entry records it (regions, merged generations, maintained indexes and their progress).
//
//   TRY_ASSIGN(auto wal, get_mem_wal_index(*dataset));   // null: the table has none
//   for (const auto& g : wal->details.merged_generations) ...
//
// Opened once per entry through the session's index cache, under the entry's uuid text (plus
// "-" and the fragment-reuse entry's uuid text when the version has one).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "torvo/cache/deep_size.h"
#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/index_lookup/system_indices.h"

namespace torvo::dsindex {

struct MemWalIndex {
  commit::MemWalIndexDetails details;
  uint64_t deep_size_within(DeepSizeContext& context) const;
};

Result<std::shared_ptr<const MemWalIndex>> get_mem_wal_index(const Dataset& dataset);

// {"num_index_catchup_entries":A,"num_maintained_indexes":B,"num_merged_generations":C,
//  "num_region_specs":D,"num_regions":E}; fails with Index "MemWal index does not exist"
// without one.
Result<std::string> mem_wal_statistics(const Dataset& dataset);

}  // namespace torvo::dsindex
