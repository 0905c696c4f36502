// Whether a scan of a table stored in legacy data files reads through the statistics pushdown
// scan, and that read when it does.
#pragma once

#include <memory>
#include <optional>

#include "platform/query/exec/plan.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/scan/filtered_read.h"
#include "torvo/dataset/scan/scanner.h"

namespace torvo::scan {

// The pushdown read for a filtered scan of a legacy table with no index input, no batch size, no
// deleted rows, no aggregate and a filter that reads no row-version column; its output columns
// are those of the filtered read it replaces (`options.columns`, in order), and the filtered
// window of a limit or offset applies on top. Absent when the scan does not take it.
Result<std::optional<query::exec::ExecutionPlanRef>> plan_pushdown_read(
    const std::shared_ptr<const Dataset>& dataset, const ScanRequest& request,
    const FilteredReadOptions& options, bool has_index_input);

}  // namespace torvo::scan
