/*
 * Answers an index lookup's questions about one table version, starting from the version's index
 * entries each time. An index name is first resolved to its entry; the entry's uuid then opens the
 * index, or its bitmap gives the covered fragments. The deletion mask is planned from a fragment
 * set the caller passes in.
 */
#include "torvo/dataset/index/map_index_source.h"

#include <fmt/format.h>

#include "torvo/dataset/index_lookup/deletion_mask.h"
#include "torvo/dataset/index_lookup/lookup.h"
#include "torvo/dataset/index_lookup/open.h"

namespace torvo::dsindex {

namespace {

Result<table::IndexMetadata> usable_index(const Dataset& dataset, const std::string& column,
                                          const std::string& index_name) {
  // Only the name selects the entry; the column serves the error text.
  TRY_ASSIGN(auto entry, find_matching_index(dataset, IndexCriteria{.name = index_name}));
  if (!entry) {
    return fail(TorvoError::internal(fmt::format(
        "Scanner created plan for index query on index {} for column {} but no usable index "
        "exists with that name",
        index_name, column)));
  }
  return std::move(*entry);
}

}  // namespace

Result<index::ScalarIndexRef> DatasetMapIndexSource::load_index(
    const std::string& column, const std::string& index_name, index::IndexSearchMetrics* metrics) {
  TRY_ASSIGN(auto entry, usable_index(*dataset_, column, index_name));
  return open_scalar_index_by_id(*dataset_, column, table::uuid_to_string(entry.uuid), metrics);
}

Result<RoaringBitmap> DatasetMapIndexSource::index_fragments(const std::string& index_name) {
  TRY_ASSIGN(auto entry, find_matching_index(*dataset_, IndexCriteria{.name = index_name}));
  if (!entry) {
    return fail(
        TorvoError::internal("Index not found even though it must have been found earlier"));
  }
  // Coverage is optional in an entry, so it is checked before the bitmap is copied out.
  if (!entry->fragment_bitmap) {
    return fail(TorvoError::internal("scalar indices should always have a fragment bitmap"));
  }
  return *entry->fragment_bitmap;
}

Result<std::optional<std::shared_ptr<const RowAddrMask>>>
DatasetMapIndexSource::deletion_mask_for_fragments(const RoaringBitmap& fragments) {
  auto pending = plan_deletion_mask(dataset_, fragments);
  // No plan means no mask: the empty optional is a success. Otherwise the planned load runs here
  // and its error is passed on.
  if (!pending) return std::optional<std::shared_ptr<const RowAddrMask>>();
  TRY_ASSIGN(auto mask, (*pending)());
  return std::optional<std::shared_ptr<const RowAddrMask>>(std::move(mask));
}

}  // namespace torvo::dsindex
