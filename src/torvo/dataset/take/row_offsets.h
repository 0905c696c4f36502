// Row offsets: a row's position among the live rows of a table version, fragments counted in
// manifest order. Converts row addresses to row offsets and back.
//
//   TRY_ASSIGN(auto table, compute_frag_id_to_offset(*dataset));
//   TRY_ASSIGN(auto offsets, compute_row_offsets(addrs, *table));     // address -> offset
//   TRY_ASSIGN(auto addrs2, row_offsets_to_addrs(*dataset, {0, 7}));  // offset -> address
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "torvo/core/deletion_vector.h"
#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"

namespace torvo::take {

// The address of no row: what an offset beyond the live rows converts to.
inline constexpr uint64_t kNoRowAddr = std::numeric_limits<uint64_t>::max();

struct FragInfo {
  uint64_t row_offset = 0;  // live rows of the fragments before this one
  std::shared_ptr<const DeletionVector> deletion_vector;  // null: no deletion file
  std::vector<uint32_t> deleted;                          // the deleted offsets, ascending
  uint64_t live_rows = 0;
};

using FragOffsets = std::unordered_map<uint32_t, FragInfo>;

// One entry per fragment of the version (fragment id truncated to 32 bits).
Result<std::shared_ptr<const FragOffsets>> compute_frag_id_to_offset(const Dataset& dataset);

// The row offset of each address. The count of deleted rows before an address is exact for any
// order of the addresses. An address of a fragment missing from the table is an Internal error
// "A row address referred to a fragment {} that wasn't in the frag_id_to_offset map".
Result<std::vector<uint64_t>> compute_row_offsets(std::span<const uint64_t> row_addrs,
                                                  const FragOffsets& table);

// The address of each live-row offset, in the given order; offsets at or beyond the live rows
// become kNoRowAddr.
Result<std::vector<uint64_t>> row_offsets_to_addrs(const Dataset& dataset,
                                                   std::span<const uint64_t> offsets);

}  // namespace torvo::take
