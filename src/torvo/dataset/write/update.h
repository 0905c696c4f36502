// Updating the rows of a table that match an SQL filter, as one new version: the matching rows
// are read whole, the assigned columns recomputed, the rows written as new fragments and their
// old copies deleted (deletion files, as a delete writes them).
//
//   TRY_ASSIGN(UpdatePlan plan, plan_update(*dataset, "charge = 2", {{"mz", "mz + 0.5"}}));
//   TRY_ASSIGN(UpdateOutcome out, update_rows(dataset, plan));
//
// Every assignment is evaluated on the row as it was before the update, so `a = b, b = a` swaps
// the two. With stable row ids the rewritten rows keep their ids. A commit that loses a race is
// run again, scan included, on the latest version.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/query/physical/expr.h"
#include "torvo/core/error.h"
#include "torvo/core/row_addr_tree_map.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/write/retry.h"

namespace torvo {

// One column's new value, compiled against the table's schema and cast to the column's type.
struct CompiledAssignment {
  std::string column;
  int32_t field_id = 0;
  query::PhysicalExprRef expr;
};

// The checked and compiled request. How a run of it is retried is not part of it: the retry
// settings are an argument of update_rows, chosen per run (10 retries within 30 seconds unless
// the caller says otherwise), so that one plan may be run with other settings.
struct UpdatePlan {
  // SQL text; absent: every row.
  std::optional<std::string> filter;
  std::vector<CompiledAssignment> assignments;
  // The assignments as asked for, and the table's fields they were compiled against: a
  // compiled expression reads its columns by position, so a run on a version whose fields
  // differ (a retry after a concurrent column change) compiles them again.
  std::vector<std::pair<std::string, std::string>> requested;
  std::vector<arrow::Field> compiled_for;
};

// Checks and compiles an update against `dataset`'s schema: the filter must plan, every column
// exist (top-level only), every expression parse and cast to its column's type; a later
// assignment to the same column replaces an earlier one. No assignment: "No updates provided".
Result<UpdatePlan> plan_update(const Dataset& dataset, std::optional<std::string> filter,
                               const std::vector<std::pair<std::string, std::string>>& assignments);

struct StagedUpdate {
  std::vector<uint64_t> removed_fragment_ids;
  std::vector<table::Fragment> updated_fragments;
  std::vector<table::Fragment> new_fragments;
  RowAddrTreeMap affected_rows;  // where the rewritten rows were
  uint64_t num_updated_rows = 0;
};

struct UpdateOutcome {
  std::shared_ptr<Dataset> new_dataset;
  uint64_t num_updated_rows = 0;
};

class UpdateJob {
 public:
  using Data = StagedUpdate;
  using Output = UpdateOutcome;

  UpdateJob(std::shared_ptr<const Dataset> dataset, std::shared_ptr<const UpdatePlan> plan)
      : dataset_(std::move(dataset)), plan_(std::move(plan)) {}
  UpdateJob with_dataset(std::shared_ptr<Dataset> dataset) const {
    return UpdateJob(std::move(dataset), plan_);
  }
  // Writes the new fragments and the deletion files; commits nothing.
  Result<StagedUpdate> run_attempt();
  Result<UpdateOutcome> commit_attempt(std::shared_ptr<Dataset> dataset, StagedUpdate staged) const;

 private:
  std::shared_ptr<const Dataset> dataset_;
  std::shared_ptr<const UpdatePlan> plan_;
};

// Runs the plan (made against `dataset`'s version or one with the same schema) and commits it.
Result<UpdateOutcome> update_rows(std::shared_ptr<const Dataset> dataset, UpdatePlan plan,
                                  const RetrySettings& settings = {});

// Splits `ids` into consecutive pieces of the given lengths; the lengths must use every id.
Result<std::vector<table::RowIdSequence>> split_row_id_sequence(const table::RowIdSequence& ids,
                                                                const std::vector<uint64_t>& lengths);

}  // namespace torvo
