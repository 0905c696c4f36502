/*
 * Formats a dataset, plan properties and plan metrics as text, leaving the latter two to their own
 * string methods.
 */
#include "torvo/dataset/node_debug.h"

#include <fmt/format.h>

#include "torvo/io/url.h"

namespace torvo {

namespace qe = query::exec;

std::string dataset_debug_text(const Dataset* dataset) {
  if (dataset == nullptr) return "None";
  // Doubled braces print as single ones, and {:?} quotes and escapes the two locations. Without a
  // session the item count prints as 0.
  return fmt::format("Dataset {{ uri: {:?}, base: {:?}, version: {}, cache_num_items: {} }}",
                     io::displayed_location(dataset->uri()), dataset->base().as_str(),
                     dataset->version(),
                     dataset->session() ? dataset->session()->cache_num_items() : 0);
}

std::string properties_debug_text(const qe::PlanProperties& properties) {
  return properties.debug_string();
}

std::string metrics_debug_text(const qe::ExecutionPlanMetricsSet& metrics) {
  return "[" + metrics.clone_inner().to_string() + "]";
}

}  // namespace torvo
