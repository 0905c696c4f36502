#include "torvo/dataset/scan/scanner.h"

#include <optional>

#include "torvo/dataset/scan/filter_template.h"
#include "torvo/dataset/scan/pushdown_plan.h"
#include "torvo/dataset/scan/row_selection.h"
#include "torvo/dataset/scan/scalar_index_exec.h"
#include "torvo/dataset/scan/scanner_parts.h"
#include "torvo/dataset/take/plan_rules.h"

namespace torvo::scan {

namespace qe = query::exec;

// Requests whose plan is a filtered read (with its index search) and nothing above it, over the
// version's own indexes, with a filter given as SQL text (or its shape) alone.
bool keepable(const ScanRequest& r) {
  return (r.filter || r.shaped_filter) && !r.filter_expr && !r.substrait_filter &&
         r.blob_handling.kind == BlobReadMode::Kind::kBlobsDescriptions && r.ordering.empty() &&
         !r.expressions && !r.include_deleted_rows && !r.strict_batch_size && !r.nearest &&
         !r.full_text_query && !r.query_filter && !r.aggregate && !r.indexes;
}

// The plan of a request whose shape a scan of this version was planned for, with the request's
// literals in the kept filter and index search. Nullopt when none is kept, or when anything of
// the request plans otherwise than the kept scan did (errors included): it is then planned
// afresh.
std::optional<qe::ExecutionPlanRef> plan_from_kept_scan(
    const std::shared_ptr<const Dataset>& dataset, const ScanRequest& request) {
  if ((request.limit && *request.limit > kMaxCount) ||
      (request.offset && *request.offset > kMaxCount)) {
    return std::nullopt;
  }
  auto schemas = filter_schemas(*dataset);
  if (!schemas) return std::nullopt;
  // A given shape is taken as it is when its text would read back as the same shape; the key is
  // one filter_shape made when it names a template.
  std::optional<FilterShape> parsed;
  const FilterShape* shape = request.shaped_filter.get();
  if (shape == nullptr) {
    parsed = filter_shape(*request.filter);
    if (!parsed) return std::nullopt;
    shape = &*parsed;
  } else if (!reads_back(*shape)) {
    return std::nullopt;
  }
  auto bound = (*schemas)->templates.bind_filter(*shape);
  if (!bound) return std::nullopt;
  auto kept = (*schemas)->scans.find(request, bound->from.get());
  if (!kept) return std::nullopt;
  FilteredReadOptions options = kept->read;
  options.full_filter = bound->expr;
  if (request.limit || request.offset)
    options.scan_range_after_filter = range_after_filter(request);
  if (row_selection_of_filter(bound->expr)) return std::nullopt;
  qe::ExecutionPlanRef index_input;
  if (request.use_scalar_index && fragments_know_their_rows(*dataset, request)) {
    auto indexes = indexes_of_scan(dataset, request);
    if (!indexes) return std::nullopt;
    if (*indexes) {
      std::optional<index::ScalarIndexExprRef> searched;
      if (kept->search) searched = kept->search->bind(bound->values);
      index::IndexFilterPlan split;
      if (searched) {
        split.full_filter = bound->expr;
        split.index_expr = std::move(*searched);
      } else {
        auto planned = index::plan_index_filter(bound->expr, *(*indexes)->lookup, true);
        if (!planned) return std::nullopt;
        split = std::move(*planned);
      }
      if (split.index_expr) {
        index_input = std::make_shared<ScalarIndexExec>(
            dataset, split.index_expr, (*indexes)->loader, (*indexes)->indices, kFewRows);
        options = with_filter_plan(std::move(options), split);
      }
    }
  }
  options.bound_filter = std::make_shared<const BoundFilter>(std::move(*bound));
  auto pushdown = plan_pushdown_read(dataset, request, options, index_input != nullptr);
  if (!pushdown || *pushdown) return std::nullopt;
  const bool laid_out =
      kept->layout && !options.refine_filter && dataset->store()->scheme == kept->scheme;
  auto read = laid_out ? FilteredReadExec::try_new_like(kept->layout, dataset, std::move(options),
                                                        index_input)
                       : FilteredReadExec::try_new(dataset, std::move(options), index_input);
  if (!read) return std::nullopt;
  auto plan = take::optimize_scan_plan(*read);
  if (!plan) return std::nullopt;
  return std::move(*plan);
}

}  // namespace torvo::scan
