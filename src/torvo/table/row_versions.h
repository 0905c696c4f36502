// Per-row dataset versions of a fragment (when each row was created and last updated), stored
// as runs of versions over the fragment's physical row positions.
//
//   TRY_ASSIGN(auto runs, RowDatasetVersionSequence::decode(bytes));
//   TRY(mark_rows_updated(fragment, offsets, new_version, read_version));
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/table/fragment.h"
#include "torvo/table/row_ids.h"

namespace torvo::table {

struct RowDatasetVersionRun {
  U64Segment span;  // only its length counts for lookups
  uint64_t version = 0;
  friend bool operator==(const RowDatasetVersionRun&, const RowDatasetVersionRun&) = default;
};

struct RowDatasetVersionSequence {
  static Result<std::vector<RowDatasetVersionRun>> decode(std::span<const uint8_t> bytes);
  static std::string encode(std::span<const RowDatasetVersionRun> runs);
  // Inline bytes only; external files are refused with NotSupported.
  static Result<std::vector<RowDatasetVersionRun>> from_meta(const RowIdMeta& meta);
};

// Each row's version, run after run, for a fragment of `rows` rows. Runs that cover more rows
// (a damaged record: a run's length comes from it unchecked) are refused before anything is
// allocated; runs that cover fewer give fewer versions, the caller's to judge.
Result<std::vector<uint64_t>> versions_of_rows(std::span<const RowDatasetVersionRun> runs,
                                               uint64_t rows);

// One run of `version` over every physical row; absent when the row count is unknown or 0.
Result<std::optional<RowIdMeta>> whole_fragment_version_meta(const Fragment& fragment,
                                                             uint64_t version);
// Every row of the fragment was last updated at `version`.
Result<void> mark_fragment_updated(Fragment& fragment, uint64_t version);
// The rows at `offsets` were last updated at `version`; rows without a recorded version take
// `fallback`. Offsets past the row count are ignored.
Result<void> mark_rows_updated(Fragment& fragment, std::span<const uint64_t> offsets,
                               uint64_t version, uint64_t fallback);

}  // namespace torvo::table
