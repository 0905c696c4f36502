// The store core's reading halves: each opens its table, runs one filtered query and collects
// every batch of the result before it returns. Ordering, limits and the conversion to rows are
// the caller's steps, after collection.
//
//   TRY_ASSIGN(auto batches, query_spectra_window(core, run_id, 10.0, kNoUpperBound, 2));
//   TRY_ASSIGN(auto rows, spectra_from_batches(batches));   // then sort_by_scan_and_limit
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kevrilon/core/store.h"
#include "kevrilon/records/rows.h"
#include "platform/arrow/record_batch.h"
#include "platform/query/exec/stream.h"

namespace kevrilon {

inline constexpr double kNoLowerBound = -std::numeric_limits<double>::infinity();
inline constexpr double kNoUpperBound = std::numeric_limits<double>::infinity();
// Batches handed out by every store query.
inline constexpr uint32_t kQueryBatchRows = 1024;

// The shortest decimal that reads back as `value`, never with an exponent ("10", "-0", "0.1").
std::string plain_decimal(double value);

// "run_id = '<quoted>'" and, when given, " AND rt >= x", " AND rt <= y", " AND ms_level = n". A
// bound that is infinite or NaN adds no clause (query_spectra_window settles those first).
std::string window_filter(std::string_view run_id, double rt_min, double rt_max,
                          std::optional<uint8_t> ms_level);

// Every batch of the stream in arrival order; the first error item ends the collection.
StoreResult<std::vector<arrow::RecordBatch>> collect_batches(
    query::exec::RecordBatchStream& stream);

// The run's spectra in the window; none unless `runs` lists the run (a run without its row is
// still being ingested, or its ingest failed part-way). `rt_min` of -inf and `rt_max` of +inf
// bound nothing; `rt_min` of +inf or `rt_max` of -inf leave no row in the window; a NaN bound is
// refused. Opens `spectra` through open-or-create, so a store without it gets the empty table
// and no rows. Every column, or when `columns` is given only those of them the table holds (a
// narrow window then decodes no other column).
StoreResult<std::vector<arrow::RecordBatch>> query_spectra_window(
    const StoreCore& core, const std::string& run_id, double rt_min, double rt_max,
    std::optional<uint8_t> ms_level, std::span<const std::string_view> columns = {});

// Every row of `runs`; no batches (and no table created) when the store has none.
StoreResult<std::vector<arrow::RecordBatch>> fetch_runs(const StoreCore& core);

// The run's rows of `chromatograms`, under the same rule; no batches (and no table created) when
// the store has none.
StoreResult<std::vector<arrow::RecordBatch>> fetch_chromatograms(const StoreCore& core,
                                                                 const std::string& run_id);

// Stable sort by scan number, then the first `limit` rows.
void sort_by_scan_and_limit(std::vector<SpectrumRow>& rows, std::optional<uint64_t> limit);

}  // namespace kevrilon
