// The deltas of an index: every manifest entry that shares the index's name. Appends add deltas
// for new fragments; optimizing merges the deltas of each index through index maintenance's
// merge step and commits the merged entries as one transaction.
//
//   TRY_ASSIGN(auto per_delta, covered_fragments_per_delta(*dataset, "rt_idx"));
//   TRY(optimize_index_deltas(dataset, options, merge_step));   // dataset: the new version
#pragma once

#include <google/protobuf/any.pb.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/table/records.h"
#include "torvo/table/transaction.h"

namespace torvo {

struct IndexOptimizeOptions {
  std::optional<uint64_t> merge_count;  // the merge step's
  // Present: only these index names; absent: every user index.
  std::optional<std::vector<std::string>> index_name_filter;
  std::shared_ptr<const table::TransactionProperties> transaction_properties;
  bool merge_all = false;  // the merge step's: every delta is merged
};

// What the merge step made of one index's deltas.
struct DeltaMergeOutcome {
  std::vector<const table::IndexMetadata*> consumed_deltas;  // into the group
  RoaringBitmap merged_fragment_bitmap;
  google::protobuf::Any merged_details;  // no type URL: the merged entry records no details
  std::optional<std::vector<table::IndexFile>> merged_files;
  table::Uuid merged_uuid{};
  int32_t merged_index_version = 0;
};

// Merges one group (its deltas in manifest order) on a snapshot of the dataset, writing the
// new index's files; absent: nothing to do.
using DeltaMergeStep = std::function<Result<std::optional<DeltaMergeOutcome>>(
    const std::shared_ptr<const Dataset>& snapshot,
    const std::vector<const table::IndexMetadata*>& group, const IndexOptimizeOptions& options)>;

// Merges the deltas of each selected index and commits every merged entry, and the entries it
// replaces, as one CreateIndex transaction. Without anything merged nothing is committed and
// `dataset` stays. The system indexes are never touched.
Result<void> optimize_index_deltas(std::shared_ptr<Dataset>& dataset,
                                   const IndexOptimizeOptions& options,
                                   const DeltaMergeStep& merge_step);

// For each delta of `name` in manifest order: the dataset's fragments it covers, in the
// dataset's fragment order. A delta without a fragment bitmap fails the whole call.
Result<std::vector<std::vector<table::Fragment>>> covered_fragments_per_delta(
    const Dataset& dataset, const std::string& name);

// "[IndexMetadata { uuid: ..., ... }, ...]", as merge errors print a group.
std::string index_list_debug_text(const std::vector<const table::IndexMetadata*>& indices,
                                  bool pretty = false);

}  // namespace torvo
