/*
 * Opens the table's write-ahead-log entry through the index cache and reports counts from it. The
 * entry is found by name, its uuid forms the cache key, and the details are decoded inside the
 * cache's callback. A table without the entry yields null from the getter but an error from the
 * statistics.
 */
#include "torvo/dataset/index/mem_wal.h"

#include <fmt/format.h>

#include "torvo/dataset/index_lookup/lookup.h"

namespace torvo::dsindex {

uint64_t MemWalIndex::deep_size_within(DeepSizeContext&) const {
  // Capacity, not size, is counted, so reserved but unused slots are included.
  return sizeof(MemWalIndex) +
         details.merged_generations.capacity() * sizeof(table::MergedGeneration) +
         details.rest.SpaceUsedLong();
}

Result<std::shared_ptr<const MemWalIndex>> get_mem_wal_index(const Dataset& dataset) {
  TRY_ASSIGN(auto entry, load_index_by_name(dataset, table::kMemWalIndexName));
  if (!entry) return std::shared_ptr<const MemWalIndex>();
  const std::string uuid = table::uuid_to_string(entry->uuid);
  TRY_ASSIGN(auto key, opened_index_key(dataset, uuid));
  return dataset.index_cache().get_or_insert(key, [&]() -> Result<MemWalIndex> {
    TRY_ASSIGN(auto by_id, load_index(dataset, uuid));
    if (!by_id) {
      return fail(TorvoError::index(fmt::format("Index with id {} does not exist", uuid)));
    }
    TRY_ASSIGN(auto details, commit::load_mem_wal_index_details(*by_id));
    return MemWalIndex{std::move(details)};
  });
}

Result<std::string> mem_wal_statistics(const Dataset& dataset) {
  TRY_ASSIGN(auto wal, get_mem_wal_index(dataset));
  if (!wal) return fail(TorvoError::index("MemWal index does not exist"));
  const auto& d = wal->details;
  // Doubled braces are fmt's escape for literal ones; the single pairs take the five counts in
  // argument order.
  return fmt::format(
      "{{\"num_index_catchup_entries\":{},\"num_maintained_indexes\":{},"
      "\"num_merged_generations\":{},\"num_region_specs\":{},\"num_regions\":{}}}",
      d.rest.index_catchup_size(), d.rest.maintained_indexes_size(), d.merged_generations.size(),
      d.rest.region_specs_size(), d.rest.num_regions());
}

}  // namespace torvo::dsindex
