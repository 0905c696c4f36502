// Random blocks of rows of one column, the training samples of vector indexes: the table cut
// into blocks of as many consecutive rows as fit in one storage block, read in random order
// until the caller has enough.
//
//   TRY_ASSIGN(auto stream, scan_random_blocks(dataset, "vec", 1000, rows, 4 * dim));
//   while (auto batch = TRY(stream->next())) { ... stop once enough rows are in ... }
// Every block comes exactly once, so a caller that needs more rows than it hinted (many of them
// null, say) keeps reading. Every call draws a fresh seed: samples are not reproducible.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/query/exec/stream.h"
#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/take/take_rows.h"

namespace torvo::take {

// The blocks [i * rows_per_block, min((i + 1) * rows_per_block, num_rows)) of the table, each
// once, in random order, produced lazily. A sample of at least a fifth of the rows shuffles the
// block ids; a smaller one draws sample_size_hint / rows_per_block blocks first by reservoir
// sampling, then the others by rejection, keeping only the ids drawn. REQUIRES rows_per_block > 0.
RangeSource random_block_ranges(uint64_t rows_per_block, uint64_t num_rows,
                                uint64_t sample_size_hint);

// Batches of the one column `column` (a top-level name or a field path), one per block in the
// order above, at most the store's I/O parallelism of blocks read ahead. A row byte width of 0
// is refused.
Result<query::exec::SendableRecordBatchStream> scan_random_blocks(
    std::shared_ptr<const Dataset> dataset, const std::string& column, uint64_t sample_size_hint,
    uint64_t num_rows, uint64_t row_byte_width);

}  // namespace torvo::take
