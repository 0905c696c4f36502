// Compacting by copying encoded pages: the pages and column buffers of a task's data files are
// appended, byte for byte, to new data files whose metadata records their new positions. No
// value is decoded.
//
//   TRY_ASSIGN(bool eligible, check_binary_copy_eligibility(dataset, fragments, false));
//   if (eligible) TRY_ASSIGN(auto fresh, binary_copy_fragments(dataset, fragments, budget, rows));
//   // fresh: none when a file's metadata rules the copy out
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/table/fragment.h"

namespace torvo::optimize {

// True when every fragment has one data file, no deleted rows, the table's data-file version
// and exactly the current schema's fields and columns (so a copied file never names columns the
// table no longer has), and no column is a blob; with `read_metadata`, also when each file has
// at most one global buffer and no encoding kept elsewhere in the file. A file that cannot be
// opened or read is that error.
Result<bool> check_binary_copy_eligibility(const std::shared_ptr<const Dataset>& dataset,
                                           const std::vector<table::Fragment>& fragments,
                                           bool read_metadata = true);

// One new fragment (id 0) per new data file; a file is finished between source files once it
// holds at least `max_rows_per_file` rows. Only for tasks the check accepted (it may be run
// without `read_metadata`: the copy checks each file's metadata as it opens it, and answers
// none when one cannot be copied). Sources are read ahead on a few threads of their own, with
// at most `read_budget_bytes` held: a file of at most half the budget is read whole in one
// request and laid out as it will be written, so that the copying thread only appends bytes
// and moves page records; a larger one is read in batches of the budget as it is copied. Both
// ways write the same bytes.
Result<std::optional<std::vector<table::Fragment>>> binary_copy_fragments(
    const std::shared_ptr<const Dataset>& dataset, const std::vector<table::Fragment>& fragments,
    uint64_t read_budget_bytes, uint64_t max_rows_per_file);

}  // namespace torvo::optimize
