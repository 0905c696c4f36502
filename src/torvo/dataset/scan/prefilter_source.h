// Where an index search (nearest neighbours, full text) gets the rows its filter allows: nowhere
// (no restriction), from scalar indexes alone, or from a read of the filter's matching `_rowid`s.
//
//   TRY_ASSIGN(auto source, plan_prefilter_source(dataset, covered, fragments, filter, indexes));
//   if (source.kind != PrefilterKind::kNone) search_inputs.push_back(source.plan);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvo/core/row_addr_tree_map.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/index/expression.h"

namespace torvo::scan {

enum class PrefilterKind { kNone, kScalarIndexQuery, kFilteredRowIds };

struct PrefilterSource {
  PrefilterKind kind = PrefilterKind::kNone;
  // kScalarIndexQuery: a ScalarIndexExec; kFilteredRowIds: a read yielding `_rowid` alone.
  query::exec::ExecutionPlanRef plan;
  // kScalarIndexQuery: when non-empty, the filter's own text, whose index answer depends only on
  // the table version; a search may then keep that answer for later searches of the version.
  std::string reuse_key;
};

// "None", "FilteredRowIds(<plan's debug text>)" or "ScalarIndexQuery(<plan's debug text>)".
std::string prefilter_source_debug_text(const PrefilterSource& source);

// `covered`: the fragments the search's index covers; `scan_fragments`: the scan's own fragment
// list, when it has one. The rows considered are those of fragments in both, in manifest order.
// A read of row ids takes the search request's use_scalar_index, batch_size,
// fragment_readahead and io_buffer_size.
Result<PrefilterSource> plan_prefilter_source(
    std::shared_ptr<const Dataset> dataset, const RoaringBitmap& covered,
    const std::optional<std::vector<table::Fragment>>& scan_fragments,
    const index::IndexFilterPlan& filter, const std::optional<ScanIndexes>& indexes,
    const ScanRequest& search);

}  // namespace torvo::scan
