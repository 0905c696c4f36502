// Building indexed tables for tests: tables written and changed through the commit path (so that
// their index entries carry over), and scalar indexes trained with the index package and
// committed as a CreateIndex transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/table/records.h"

namespace torvo::testing {

// A new table at `uri` holding `batches`, `rows_per_file` rows per fragment.
Result<std::shared_ptr<Dataset>> create_table(const std::string& uri,
                                              const std::vector<arrow::RecordBatch>& batches,
                                              uint64_t rows_per_file,
                                              const std::shared_ptr<Session>& session,
                                              bool stable_row_ids = false);
Result<std::shared_ptr<Dataset>> append_table(const std::shared_ptr<Dataset>& dataset,
                                              const std::vector<arrow::RecordBatch>& batches,
                                              uint64_t rows_per_file);
// Deletes rows of one fragment by offset (added to its earlier deletions) in a Delete commit.
Result<std::shared_ptr<Dataset>> delete_offsets(const std::shared_ptr<Dataset>& dataset,
                                                uint64_t fragment_id,
                                                const std::vector<uint32_t>& offsets);

// Trains the index kind `plugin` ("btree", "bitmap", "zonemap", "bloomfilter", "labellist") on
// `column` over the version's live rows and commits it as `name`, covering every fragment (or,
// without `record_coverage`, with no coverage recorded, as old writers left it).
Result<std::shared_ptr<Dataset>> create_scalar_index(
    const std::shared_ptr<Dataset>& dataset, const std::string& column, const std::string& plugin,
    const std::string& name, const std::string& params = "{}", bool record_coverage = true);

// Updates the index `name` (trained by create_scalar_index with `plugin`) with the rows of the
// fragments it does not cover, writes the result as a new entry of the name covering every
// fragment, and commits it in place of the old one.
Result<std::shared_ptr<Dataset>> update_scalar_index(const std::shared_ptr<Dataset>& dataset,
                                                     const std::string& column,
                                                     const std::string& plugin,
                                                     const std::string& name);

// Commits the entries as they are (nothing trained), replacing `removed`.
Result<std::shared_ptr<Dataset>> commit_index_entries(
    const std::shared_ptr<Dataset>& dataset, std::vector<table::IndexMetadata> entries,
    std::vector<table::IndexMetadata> removed = {});

}  // namespace torvo::testing
