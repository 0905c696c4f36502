// Training data of a scalar index: one column of a dataset version, with the row ids and row
// addresses of its rows, optionally sorted by value and restricted to chosen fragments.
//
//   TrainingDataRequest request{.with_row_ids = true};
//   TRY_ASSIGN(auto stream, load_training_data(dataset, "rt", request, true, std::nullopt));
//   // batches: "value", then "_rowid"
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/query/exec/plan.h"
#include "platform/query/exec/stream.h"
#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/table/fragment.h"

namespace torvo {

// What an index asks of its training data.
struct TrainingDataRequest {
  bool with_row_ids = false;
  bool with_row_addrs = false;
  // 0: ascending by value, nulls first; anything else: the scan's own order.
  uint8_t order = 1;
};

// One entry per requested id, in the ids' order: the fragment with that id, or absent. `ids`
// must be strictly ascending.
std::vector<std::optional<table::Fragment>> fragments_for_sorted_ids(
    const Dataset& dataset, const std::vector<uint32_t>& ids);

// The fragments of a lookup; the first absent entry is InvalidInput "No fragment with id <id>".
Result<std::vector<table::Fragment>> collect_found_fragments(
    const std::vector<uint32_t>& ids, std::vector<std::optional<table::Fragment>> found);

// The column as "value" (plus "_rowid" / "_rowaddr" as asked), read from `fragments` (absent:
// every fragment), live rows only.
Result<query::exec::SendableRecordBatchStream> scan_training_data(
    std::optional<std::vector<table::Fragment>> fragments,
    const std::shared_ptr<const Dataset>& dataset, const std::string& column,
    const TrainingDataRequest& request);

// The plan `scan_training_data` runs.
Result<query::exec::ExecutionPlanRef> plan_training_scan(
    std::optional<std::vector<table::Fragment>> fragments,
    const std::shared_ptr<const Dataset>& dataset, const std::string& column,
    const TrainingDataRequest& request);

// The training stream of an index build, read from `fragment_ids` when given (sorted and
// deduplicated; an id the table lacks is InvalidInput "No fragment with id <id>"), else from
// `fragments` when given, else from every fragment. Without `train` nothing is looked up or
// read: the stream has the columns "value" (the column's type), "_rowid" and "_rowaddr" as
// asked, and no batch; a column the schema lacks is InvalidInput "No column with name <column>".
// The scan's own stream is handed back, not one passed through another stream that forwards its
// items: such a stream would add a call per batch and change nothing a reader of it can see.
Result<query::exec::SendableRecordBatchStream> load_training_data(
    const std::shared_ptr<const Dataset>& dataset, const std::string& column,
    const TrainingDataRequest& request, std::optional<std::vector<table::Fragment>> fragments,
    bool train, const std::optional<std::vector<uint32_t>>& fragment_ids);

// The same without a fragment list.
Result<query::exec::SendableRecordBatchStream> load_training_data(
    const std::shared_ptr<const Dataset>& dataset, const std::string& column,
    const TrainingDataRequest& request, bool train,
    const std::optional<std::vector<uint32_t>>& fragment_ids);

}  // namespace torvo
