// A small file read whole straight from the bytes its open already holds: a file of a few plain
// columns read in full at once (an index's lookup) needs none of the general read's decode plan,
// scheduler tree, decode streams or task runner. Each page is built at once by its page
// scheduler from the held bytes, with the checks the general read makes of them.
//
//   TRY_ASSIGN(auto reader, FileReader::open(file, std::nullopt, cache));
//   std::optional<arrow::RecordBatch> rows = read_held_file(*reader, arrow_schema);
//   if (!rows) ... read_all(*reader, ReadBatchParams::RangeFull{}, ...)  // reports what is wrong
#pragma once

#include <optional>

#include "platform/arrow/record_batch.h"
#include "torvo/file/reader.h"

namespace torvo::file {

// Every row of an opened 2.0 file as read_all of the whole file in one batch gives them, when its
// reader holds the whole file in memory (a small object's reader) and its fields are top-level
// numbers or strings. `schema` is the file's schema as arrow (its metadata is not kept). Nullopt,
// with nothing read beyond the held bytes, wherever the file takes read_all's road instead:
// another layout or reader, values validated on decode, no rows, or a page or column that does
// not hold what its record says. read_all then reports whatever is wrong.
std::optional<arrow::RecordBatch> read_held_file(const FileReader& reader,
                                                 const arrow::Schema& schema);

}  // namespace torvo::file
