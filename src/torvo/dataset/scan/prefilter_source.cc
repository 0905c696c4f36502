/*
 * Chooses where an index search gets the rows its filter allows and builds the plan that yields
 * them. The choices are tried from least work to most: no plan at all, then the scalar indexes'
 * answer alone, then a scan that returns row ids. The last is the fallback and has no condition of
 * its own, so a case the earlier checks turn down still gets a correct answer. The debug text
 * function dereferences the plan for both kinds that carry one.
 */
#include "torvo/dataset/scan/prefilter_source.h"

#include <unordered_set>

#include "torvo/core/system_columns.h"
#include "torvo/dataset/scan/plan_nodes.h"
#include "torvo/dataset/scan/scalar_index_exec.h"
#include "torvo/dataset/scan/scan_indexes.h"

namespace torvo::scan {

Result<PrefilterSource> plan_prefilter_source(
    std::shared_ptr<const Dataset> dataset, const RoaringBitmap& covered,
    const std::optional<std::vector<table::Fragment>>& scan_fragments,
    const index::IndexFilterPlan& filter, const std::optional<ScanIndexes>& indexes,
    const ScanRequest& search) {
  // A fragment list restricts the search even without a filter, since the index may cover
  // fragments outside that list.
  if (!filter.residual_filter && !filter.index_expr && !scan_fragments) return PrefilterSource{};
  std::unordered_set<uint64_t> in_scan;
  if (scan_fragments) {
    for (const auto& f : *scan_fragments) in_scan.insert(f.id);
  }
  auto considered = [&](const table::Fragment& f) {
    return covered.contains(static_cast<uint32_t>(f.id)) &&
           (!scan_fragments || in_scan.contains(f.id));
  };
  // The index plan is given neither a fragment list nor a filter to recheck, so its answer must
  // need neither.
  if (filter.index_expr && !filter.residual_filter && filter.index_result_exact &&
      !scan_fragments && indexes) {
    const RoaringBitmap answered = index_expression_coverage(*filter.index_expr, indexes->indices);
    // Fragments outside the search do not count: with 0 and 1 covered, an index lacking 2 still
    // qualifies. With nothing considered this stays true.
    bool all = true;
    for (const auto& f : *dataset->manifest().fragments) {
      if (considered(f)) all &= answered.contains(static_cast<uint32_t>(f.id));
    }
    if (all) {
      // The answer meets the deletion mask and the searched index's rows: both name rows by id.
      std::shared_ptr<index::IndexLoader> loader = indexes->loader;
      if (auto own = std::dynamic_pointer_cast<dsindex::DatasetIndexLoader>(loader)) {
        loader = own->answering_row_ids();
      }
      return PrefilterSource{
          PrefilterKind::kScalarIndexQuery,
          std::make_shared<ScalarIndexExec>(std::move(dataset), filter.index_expr,
                                            std::move(loader), indexes->indices),
          {}};
    }
  }
  std::vector<table::Fragment> fragments;
  for (const auto& f : *dataset->manifest().fragments) {
    if (considered(f)) fragments.push_back(f);
  }
  ScanRequest read;
  read.columns = {std::string(kRowIdColumn)};
  // The whole filter, not the residual: this read is planned afresh and receives no index
  // expression from the caller.
  if (filter.full_filter) read.filter_expr = filter.full_filter;
  read.fragments = std::move(fragments);
  read.indexes = indexes;
  // Read as the search's own scan would be: with or without scalar indexes, in batches of its
  // size, with its read-ahead and buffer.
  read.use_scalar_index = search.use_scalar_index;
  read.batch_size = search.batch_size;
  read.fragment_readahead = search.fragment_readahead;
  read.io_buffer_size = search.io_buffer_size;
  TRY_ASSIGN(auto plan, plan_scan(std::move(dataset), read));
  return PrefilterSource{PrefilterKind::kFilteredRowIds, std::move(plan), {}};
}

std::string prefilter_source_debug_text(const PrefilterSource& source) {
  switch (source.kind) {
    case PrefilterKind::kFilteredRowIds:
      return "FilteredRowIds(" + source.plan->debug_string() + ")";
    case PrefilterKind::kScalarIndexQuery:
      return "ScalarIndexQuery(" + source.plan->debug_string() + ")";
    case PrefilterKind::kNone: break;
  }
  return "None";
}

}  // namespace torvo::scan
