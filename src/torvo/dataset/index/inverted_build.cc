/*
 * Checks the column and parameters, opens a store for the new index's uuid, then loads the
 * training rows and hands them to the index builder. Each step returns its error at once, so a bad
 * column or bad parameters fail before the store is opened or progress is reported.
 */
#include "torvo/dataset/index/inverted_build.h"

#include "torvo/core/field_path.h"
#include "torvo/dataset/index/training.h"
#include "torvo/dataset/index_lookup/location.h"
#include "torvo/index/index_store.h"
#include "torvo/index/inverted/index.h"
#include "torvo/index/registry.h"

namespace torvo {

Result<index::IndexBuildResult> build_inverted_index_files(InvertedIndexBuild build) {
  // Must not be null. `build` is held by value and keeps its shared pointer, so this reference
  // holds until return.
  const Dataset& dataset = *build.dataset;
  const Field* field = resolve_field_path(dataset.manifest().schema.fields, build.column);
  if (field == nullptr) {
    return std::unexpected(TorvoError::invalid_input("No column with name " + build.column));
  }
  TRY_ASSIGN(auto arrow_field, field->to_arrow());
  TRY_ASSIGN(auto plugin, index::IndexPluginRegistry::global()->get_by_name("inverted"));
  // The parameters and the column's type are checked before anything is read.
  TRY(plugin->new_training_request(build.params_json, arrow_field));
  // The request made above served only as a check; the builder takes the parameters in this parsed
  // form.
  TRY_ASSIGN(auto params, index::parse_creation_params(build.params_json));
  TRY_ASSIGN(auto store, dsindex::index_store_for_new_index(dataset, build.uuid));
  TRY(build.progress->stage_start("load_data", std::nullopt, "rows"));
  TRY_ASSIGN(auto data, load_training_data(build.dataset, build.column,
                                           TrainingDataRequest{.with_row_ids = true},
                                           build.train, build.fragments));
  // Reached only after a successful load; a failed one returns with the stage still open.
  TRY(build.progress->stage_complete("load_data"));
  return index::build_inverted_index(*data, *store, params, build.progress);
}

}  // namespace torvo
