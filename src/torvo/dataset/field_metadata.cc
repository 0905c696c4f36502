/*
 * Wraps the updates in a config transaction based on the version `dataset` holds, then commits it
 * through a builder that reuses the dataset's session, and returns the commit's result unchanged.
 */
#include "torvo/dataset/field_metadata.h"

#include "torvo/dataset/commit/commit_builder.h"

namespace torvo {

Result<std::shared_ptr<Dataset>> update_field_metadata(
    std::shared_ptr<const Dataset> dataset, std::map<int32_t, table::UpdateMap> updates) {
  table::op::UpdateConfig operation;
  operation.field_metadata_updates = std::move(updates);
  auto transaction = table::Transaction::create(dataset->manifest().version, std::move(operation));
  commit::CommitBuilder builder(dataset);
  builder.session = dataset->session();
  return std::move(builder).execute(std::move(transaction));
}

}  // namespace torvo
