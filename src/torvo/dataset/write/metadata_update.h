// Committing a transaction from a handle and moving that handle to the committed version, and
// the metadata updates built on it.
//
//   std::shared_ptr<Dataset> ds = ...;
//   TRY_ASSIGN(auto config, MetadataUpdate(ds, MetadataTarget::kConfig,
//                                          {{"torvo.auto_cleanup.interval", "10"}})
//                               .execute());     // ds now stands on the new version
//   TRY(update_field_metadata(ds, {{3, UpdateMap{{{"unit", "Da"}}}}}));
//
// The handle variable is replaced by a handle on the new version only when the commit succeeds;
// other copies of the old handle keep the old version.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/core/schema.h"
#include "torvo/dataset/commit/commit_settings.h"
#include "torvo/dataset/commit/manifest_builder.h"
#include "torvo/dataset/dataset.h"
#include "torvo/table/transaction.h"

namespace torvo {

// Commits `transaction` through the commit loop and points `dataset` at the committed version
// (its manifest, location and fragment bitmap; store, session and settings stay).
Result<void> apply_commit(std::shared_ptr<Dataset>& dataset, table::Transaction transaction,
                          const commit::ManifestWriteOptions& write_config,
                          const commit::CommitOptions& options);

// One operation against the handle's version, with a random transaction id, 20 retries and
// automatic cleanup.
Result<void> commit_operation(std::shared_ptr<Dataset>& dataset, table::Operation operation);

enum class MetadataTarget : uint8_t { kConfig, kTableMetadata, kSchemaMetadata };

// A change of one of a table's text maps, committed as one UpdateConfig version. Entries apply
// in order; an entry without a value removes its key. With replace() the entries are the whole
// new map.
class MetadataUpdate {
 public:
  MetadataUpdate(std::shared_ptr<Dataset>& dataset, MetadataTarget target,
                 std::vector<table::UpdateMapEntry> entries)
      : dataset_(&dataset), target_(target), entries_(std::move(entries)) {}

  MetadataUpdate&& replace(bool replace = true) && {
    replace_ = replace;
    return std::move(*this);
  }
  // The target map of the new version.
  Result<std::map<std::string, std::string>> execute() &&;

 private:
  std::shared_ptr<Dataset>* dataset_;
  MetadataTarget target_;
  std::vector<table::UpdateMapEntry> entries_;
  bool replace_ = false;
};

// Changes the metadata of fields by field id (nested fields too) in one new version and answers
// the new schema, which lives as long as the handle stays on that version. An id that no field
// carries is InvalidInput "Field with id {} does not exist" and commits nothing.
Result<const Schema*> update_field_metadata(std::shared_ptr<Dataset>& dataset,
                                            std::map<int32_t, table::UpdateMap> updates);

}  // namespace torvo
