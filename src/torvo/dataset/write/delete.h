// Deleting the rows of a table that match an SQL filter, as one new version. Data files are never
// rewritten: a fragment that loses some rows gets a new deletion file, one that loses all of them
// leaves the manifest.
//
//   TRY_ASSIGN(DeleteOutcome out, delete_rows(dataset, "mz < 100 OR charge IS NULL"));
//   out.new_dataset->version();  out.num_deleted_rows;
//
// The pieces are shared with the other writers that remove rows (update, merge insert,
// compaction):
//   TRY_ASSIGN(auto index, load_row_id_index(*dataset));           // null: no stable row ids
//   TRY_ASSIGN(RowAddrTreeMap addrs, collector.row_addresses(index.get()));
//   TRY_ASSIGN(FragmentDeletions changed, delete_rows_from_fragments(dataset, addrs));
//
// A delete that loses its commit to a concurrent writer is run again, scan included, on the latest
// version (see retry.h). Deletion files of a failed attempt stay unreferenced.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/core/row_addr_tree_map.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/take/take_rows.h"
#include "torvo/dataset/write/retry.h"
#include "torvo/table/fragment.h"
#include "torvo/table/row_id_index.h"

namespace torvo {

// How removing rows changed a version's fragments. The lists follow the order in which the
// fragments were handled, which need not be manifest order.
struct FragmentDeletions {
  // Fragments that keep some rows, each pointing at its new deletion file.
  std::vector<table::Fragment> updated_fragments;
  // Fragments all of whose rows are gone.
  std::vector<uint64_t> deleted_fragment_ids;
};

// Adds `removed` (row addresses of `dataset`'s version) to the deletions of the fragments they
// fall in, writing one deletion file per fragment that keeps rows; at most the store's I/O
// parallelism of fragments at once. Fragments without removed rows cost a lookup. An address of a
// fragment the version does not have is Internal; nothing is committed.
Result<FragmentDeletions> delete_rows_from_fragments(const std::shared_ptr<const Dataset>& dataset,
                                                     const RowAddrTreeMap& removed);

// The version's row-id index when the table uses stable row ids (built once per version, shared
// through the session's cache); null otherwise. The takes' own.
using take::load_row_id_index;

// Live rows of the fragments by their metadata; a fragment whose counts are not all recorded is
// counted through its data and deletion files, so the sum is exact.
Result<uint64_t> count_live_rows(const std::shared_ptr<const Dataset>& dataset,
                                 const std::vector<table::Fragment>& fragments);

// One attempt's work before its commit.
struct StagedDelete {
  // Absent when the whole version goes without a scan (the filter is the literal true).
  std::optional<RowAddrTreeMap> affected_rows;
  FragmentDeletions fragments;
  uint64_t num_deleted_rows = 0;
};

struct DeleteOutcome {
  std::shared_ptr<Dataset> new_dataset;
  uint64_t num_deleted_rows = 0;  // of the attempt that committed
};

// The job the commit retry loop runs for a delete.
class DeleteJob {
 public:
  using Data = StagedDelete;
  using Output = DeleteOutcome;

  DeleteJob(std::shared_ptr<const Dataset> dataset, std::string predicate)
      : dataset_(std::move(dataset)), predicate_(std::move(predicate)) {}

  DeleteJob with_dataset(std::shared_ptr<Dataset> dataset) const {
    return DeleteJob(std::move(dataset), predicate_);
  }
  // Finds the rows on the job's version and writes the deletion files; commits nothing. A filter
  // that does not parse or plan fails here, before anything is read or written.
  Result<StagedDelete> run_attempt();
  // Commits the staged attempt over `dataset`, the version it read.
  Result<DeleteOutcome> commit_attempt(std::shared_ptr<Dataset> dataset, StagedDelete staged) const;

 private:
  std::shared_ptr<const Dataset> dataset_;
  std::string predicate_;
};

// Deletes the rows that match `predicate` from `dataset`'s version and commits the result as the
// next version, even when nothing matched. `dataset` itself is left at its version.
Result<DeleteOutcome> delete_rows(std::shared_ptr<const Dataset> dataset, std::string predicate,
                                  const RetrySettings& settings = {});

}  // namespace torvo
