/*
 * Commits a change to a table and moves the caller's handle to the version that came out of it.
 * The metadata updates build an UpdateConfig operation, commit_operation wraps it in a transaction
 * on the handle's version, and apply_commit runs the commit loop and replaces the handle last. A
 * failure on the way returns early, so the handle then still stands on its old version.
 */
#include "torvo/dataset/write/metadata_update.h"

#include <utility>

#include "torvo/dataset/commit/commit_loop.h"

namespace torvo {

Result<void> apply_commit(std::shared_ptr<Dataset>& dataset, table::Transaction transaction,
                          const commit::ManifestWriteOptions& write_config,
                          const commit::CommitOptions& options) {
  TRY_ASSIGN(auto committed, commit::run_commit_loop(*dataset, transaction, write_config, options,
                                                     dataset->location().naming_scheme));
  // Reached only when the loop succeeded. The right side is built from the old dataset before the
  // caller's pointer is replaced, so other holders of the old one see no change.
  dataset =
      dataset->with_manifest(std::make_shared<const table::Manifest>(std::move(committed.manifest)),
                             std::move(committed.location));
  return {};
}

Result<void> commit_operation(std::shared_ptr<Dataset>& dataset, table::Operation operation) {
  auto transaction = table::Transaction::create(dataset->version(), std::move(operation));
  commit::ManifestWriteOptions config;
  // Taken from the manifest, not the default: a stable-row-id table with no fragments would lose
  // its feature bit, and its next append would write fragments without row ids, numbered from 0.
  config.with_stable_row_ids = dataset->manifest().uses_stable_row_ids();
  commit::CommitOptions options;
  options.retry_limit = 20;
  options.skip_auto_cleanup = false;
  return apply_commit(dataset, std::move(transaction), config, options);
}

Result<std::map<std::string, std::string>> MetadataUpdate::execute() && {
  table::op::UpdateConfig update;
  // Moves the entries out, which is why execute() takes an rvalue and a MetadataUpdate serves for
  // one commit.
  table::UpdateMap map{std::move(entries_), replace_};
  switch (target_) {
    case MetadataTarget::kConfig:
      update.config_updates = std::move(map);
      break;
    case MetadataTarget::kTableMetadata:
      update.table_metadata_updates = std::move(map);
      break;
    case MetadataTarget::kSchemaMetadata:
      update.schema_metadata_updates = std::move(map);
      break;
  }
  std::shared_ptr<Dataset>& dataset = *dataset_;
  TRY(commit_operation(dataset, std::move(update)));
  // Taken after the commit, since commit_operation replaces the dataset; a reference taken earlier
  // would show the map before the update.
  const table::Manifest& manifest = dataset->manifest();
  switch (target_) {
    case MetadataTarget::kConfig:
      return manifest.config;
    case MetadataTarget::kTableMetadata:
      return manifest.table_metadata;
    case MetadataTarget::kSchemaMetadata:
      break;
  }
  return std::map<std::string, std::string>(manifest.schema.metadata.begin(),
                                            manifest.schema.metadata.end());
}

Result<const Schema*> update_field_metadata(std::shared_ptr<Dataset>& dataset,
                                            std::map<int32_t, table::UpdateMap> updates) {
  table::op::UpdateConfig update;
  update.field_metadata_updates = std::move(updates);
  TRY(commit_operation(dataset, std::move(update)));
  // Points into the manifest of the new dataset, not into a copy.
  return &dataset->manifest().schema;
}

}  // namespace torvo
