// What both ways of running a merge share once the rows are decided: writing the updated and
// inserted rows, deleting the replaced ones, and the transaction that records it all.
//
//   StagedMerge staged;
//   TRY(stage_row_rewrite(dataset, updated, update_ids, update_addrs, inserted, staged));
//   TRY(stage_deletions(dataset_ptr, deleted, {}, staged));
//   staged.transaction = merge_transaction(dataset, params, staged);  // what the commit takes
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/query/exec/stream.h"
#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/write/merge_insert/merge_insert.h"
#include "torvo/table/transaction.h"

namespace torvo::merge_detail {

// The merge's work before its commit.
struct StagedMerge {
  std::vector<uint64_t> removed_fragment_ids;
  std::vector<table::Fragment> updated_fragments;
  std::vector<table::Fragment> new_fragments;
  std::vector<uint32_t> fields_modified;
  std::optional<table::KeyExistenceFilter> inserted_rows;
  RowAddrTreeMap affected_rows;
  MergeStats stats;
  table::UpdateMode mode = table::UpdateMode::kRewriteRows;
  // Built where the rows were decided, by either way of running the merge, and read at the
  // version those rows were read at. Optional only while the record is being filled in: a staged
  // merge that reaches its commit without one is refused there.
  std::optional<table::Transaction> transaction;
};

// "Ambiguous merge inserts are prohibited: ..." naming the key values of `row`, a row that
// matches a target row another source row matches too or, with `new_key`, a row inserting a
// key another source row inserts too.
TorvoError ambiguous_merge_error(const arrow::RecordBatch& batch, int64_t row,
                                 const std::vector<std::string>& on, bool new_key);
// "Merge insert failed: found matching row with key values: ..."
TorvoError matched_row_error(const arrow::RecordBatch& batch, int64_t row,
                             const std::vector<std::string>& on);

// The key columns are the schema's primary key (in any order).
bool keys_are_primary_key(const Schema& schema, const std::vector<std::string>& on);

// New fragments holding `rows`, in the table's columns.
Result<std::vector<table::Fragment>> write_rows(const Dataset& dataset,
                                                const arrow::RecordBatch& rows);
// New fragments holding the stream's rows, pulled batch by batch as they are written.
Result<std::vector<table::Fragment>> write_stream(const Dataset& dataset,
                                                  query::exec::SendableRecordBatchStream rows);

// Gives the first rows of `fragments`, in order, the row ids `ids` (one per row); the rows past
// them are left for the commit to give new ids. Internal when there are more ids than rows.
Result<void> keep_row_ids(std::vector<table::Fragment>& fragments,
                          const std::vector<uint64_t>& ids);

// Whole rows: the updated rows are written first and, with stable row ids, keep the ids of the
// target rows they replace; the inserted rows follow them. The replaced rows' addresses go to
// the deletions that stage_deletions applies.
Result<void> stage_row_rewrite(const Dataset& dataset, const arrow::RecordBatch& updated,
                               const std::vector<uint64_t>& update_ids,
                               const std::vector<uint64_t>& update_addrs,
                               const arrow::RecordBatch& inserted, std::vector<uint64_t>& removed,
                               StagedMerge& staged);

// Counts the written files, marks `removed` deleted in their fragments and records the affected
// rows (`removed` and `rewritten_in_place`).
Result<void> stage_deletions(const std::shared_ptr<const Dataset>& dataset,
                             std::vector<uint64_t> removed,
                             std::span<const uint64_t> rewritten_in_place, StagedMerge& staged);

// The Update transaction of the staged work, read at the dataset's version.
table::Transaction merge_transaction(const Dataset& dataset, const MergeInsertParams& params,
                                     StagedMerge& staged);

}  // namespace torvo::merge_detail
