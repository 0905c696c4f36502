/*
 * Builds the files of one scalar index: it resolves the column, gets a training request from the
 * plugin registered for the index type, obtains the training rows and hands both to the plugin's
 * train(), whose result it returns. The request ties the steps together, since its criteria decide
 * which row identifiers the scan supplies.
 */
#include "torvo/dataset/index/build.h"

#include "torvo/core/field_path.h"
#include "torvo/dataset/index/training.h"
#include "torvo/dataset/index_lookup/location.h"
#include "torvo/index/index_store.h"

namespace torvo {

Result<index::IndexBuildResult> build_scalar_index(ScalarIndexBuild build) {
  const Dataset& dataset = *build.dataset;
  const Field* field = resolve_field_path(dataset.manifest().schema.fields, build.column);
  if (field == nullptr) {
    return std::unexpected(TorvoError::invalid_input("No column with name " + build.column));
  }
  TRY_ASSIGN(auto arrow_field, field->to_arrow());
  TRY_ASSIGN(auto store, dsindex::index_store_for_new_index(dataset, build.uuid));
  TRY_ASSIGN(auto plugin,
             index::IndexPluginRegistry::global()->get_by_name(build.params.index_type));
  // Without parameters the plugin is given an empty JSON object rather than no text.
  TRY_ASSIGN(auto request,
             plugin->new_training_request(build.params.params.value_or("{}"), arrow_field));
  TRY(build.progress->stage_start("load_data", std::nullopt, "rows"));
  // A stream from the caller replaces the scan; train and the request's criteria then play no part
  // here, while fragments still reaches the plugin below.
  query::exec::SendableRecordBatchStream data = std::move(build.preprocessed);
  if (!data) {
    // The kinds that need sorted values sort them themselves, in memory, cheaper than a scan's
    // sort; the scan supplies only the row identifiers the kind asks for.
    const auto criteria = request->criteria();
    TRY_ASSIGN(data, load_training_data(build.dataset, build.column,
                                        TrainingDataRequest{
                                            .with_row_ids = criteria.needs_row_ids,
                                            .with_row_addrs = criteria.needs_row_addrs,
                                        },
                                        build.train, build.fragments));
  }
  TRY(build.progress->stage_complete("load_data"));
  return plugin->train(*data, *store, *request, build.fragments, build.progress);
}

}  // namespace torvo
