// The opened fragment-reuse index: per recorded compaction, where every old row address of the
// rewritten fragments went, a new address or "deleted". The moves are listed, the deleted rows
// named by their fragments (index::DroppedRows), so that what it holds is bounded by the record,
// not by the row counts the record claims. Index readers pass the addresses they hold through
// it, oldest compaction first.
//
//   TRY_ASSIGN(auto reuse, get_frag_reuse_index(*dataset));   // null: the table has none
//   if (reuse) addr = reuse->remap_row_addr(addr);
//
// Opened once per entry through the session's index cache ("frag_reuse/<uuid>"): the one value
// there holds both the decoded records (the index list's coverage is translated through them)
// and the maps built from them, so neither reader decodes them again; concurrent opens share
// one load.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "torvo/cache/cache_keys.h"
#include "torvo/cache/torvo_cache.h"
#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/index_lookup/system_indices.h"
#include "torvo/index/frag_reuse.h"

namespace torvo::dsindex {

using RowAddrRemap = std::unordered_map<uint64_t, std::optional<uint64_t>>;

// Decodes a 64-bit Roaring set in its portable form: a little-endian u64 count of buckets, then
// per bucket the upper 32 bits (u32) and a 32-bit portable bitmap of the lower halves.
Result<std::vector<uint64_t>> decode_row_addr_set(std::span<const uint8_t> bytes);

// One group's map: the surviving old addresses (ascending) paired in order with the new
// fragments' addresses; every other address of the old fragments maps to deleted. Old fragments
// must be listed by ascending id with 1 to 2^32 - 1 rows. It lists every old address, so it is
// for small groups (tools, checks); the index answers the same without listing them.
Result<RowAddrRemap> map_group_row_addresses(std::span<const uint64_t> kept,
                                             const std::vector<commit::FragDigest>& old_frags,
                                             const std::vector<commit::FragDigest>& new_frags);

Result<index::FragReuseIndex> build_frag_reuse_index(const commit::FragReuseIndexDetails& details);

// A "__torvo_frag_reuse" entry opened: its details as stored, oldest compaction first, and the
// maps built from them.
struct OpenedFragReuseIndex {
  std::shared_ptr<const commit::FragReuseIndexDetails> details;
  std::shared_ptr<const index::FragReuseIndex> index;
  uint64_t deep_size_within(DeepSizeContext&) const;
};

// `entry` opened through the index cache under "frag_reuse/<uuid>". A group whose row addresses
// do not decode fails the open, and nothing is cached: every reader of the entry, the index
// list's coverage included, gets that error.
Result<std::shared_ptr<const OpenedFragReuseIndex>> open_frag_reuse_index(
    const Dataset& dataset, const table::IndexMetadata& entry);

// The table's fragment-reuse index; null when it has no "__torvo_frag_reuse" entry.
// `num_versions`, when given, receives the number of compactions it records.
Result<std::shared_ptr<const index::FragReuseIndex>> get_frag_reuse_index(
    const Dataset& dataset, size_t* num_versions = nullptr);

// {"num_versions":N}; fails with "FragmentReuse index does not exist" without one.
Result<std::string> frag_reuse_statistics(const Dataset& dataset);

}  // namespace torvo::dsindex

template <>
struct torvo::CacheValueOf<torvo::FragReuseIndexKey> {
  using type = torvo::dsindex::OpenedFragReuseIndex;
};
