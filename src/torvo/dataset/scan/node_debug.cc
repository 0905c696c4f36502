/*
 * Builds the text fragments that plan nodes put into their debug strings, each function working
 * from its argument alone.
 */
#include "torvo/dataset/scan/node_debug.h"

#include <fmt/format.h>

namespace torvo::scan {

namespace qe = query::exec;

std::string dataset_debug_text(const Dataset* dataset) {
  if (dataset == nullptr) return "None";
  // Doubled braces print as single ones, and {:?} quotes and escapes the strings. A dataset
  // without a session shows 0 cached items.
  return fmt::format("Dataset {{ uri: {:?}, base: {:?}, version: {}, cache_num_items: {} }}",
                     dataset->uri(), dataset->base().as_str(), dataset->version(),
                     dataset->session() ? dataset->session()->cache_num_items() : 0);
}

std::string properties_debug_text(const qe::PlanProperties& properties) {
  const auto emission = [&] {
    switch (properties.emission_type()) {
      case qe::EmissionType::kIncremental: return "Incremental";
      case qe::EmissionType::kFinal: return "Final";
      // Leaves the switch for the return below it, which also gives the lambda a value on every
      // path.
      case qe::EmissionType::kBoth: break;
    }
    return "Both";
  }();
  return fmt::format(
      "PlanProperties {{ partitioning: {}, emission: {}, boundedness: {} }}",
      properties.output_partitioning().to_string(), emission,
      properties.boundedness() == qe::Boundedness::kBounded ? "Bounded" : "Unbounded");
}

std::string metrics_debug_text(const qe::ExecutionPlanMetricsSet& metrics) {
  return "[" + metrics.clone_inner().to_string() + "]";
}

std::string prefilter_source_debug_text(const PrefilterSource& source) {
  // The plan is dereferenced for the two kinds that print one, so it must be set for them; kNone
  // does not touch it.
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
