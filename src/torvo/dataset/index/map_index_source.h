// What the index lookup node (index::MapIndexExec) needs of a table version: its indexes by
// name, the fragments each covers, and the deletion mask of those fragments.
//
//   auto source = std::make_shared<DatasetMapIndexSource>(dataset);
//   auto lookup = std::make_shared<index::MapIndexExec>(source, "id", "id_idx", keys_plan);
//
// The node emits row ids: with stable row ids the index's ids are handed out as they are, and the
// deletion mask is an allow list of the version's live row ids.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "torvo/dataset/dataset.h"
#include "torvo/index/map_index_exec.h"

namespace torvo::dsindex {

class DatasetMapIndexSource final : public index::MapIndexSource {
 public:
  explicit DatasetMapIndexSource(std::shared_ptr<const Dataset> dataset)
      : dataset_(std::move(dataset)) {}

  Result<index::ScalarIndexRef> load_index(const std::string& column, const std::string& index_name,
                                           index::IndexSearchMetrics* metrics) override;
  Result<RoaringBitmap> index_fragments(const std::string& index_name) override;
  Result<std::optional<std::shared_ptr<const RowAddrMask>>> deletion_mask_for_fragments(
      const RoaringBitmap& fragments) override;

 private:
  std::shared_ptr<const Dataset> dataset_;
};

}  // namespace torvo::dsindex
