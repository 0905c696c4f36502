// Deletion masks of index searches: an index lists the rows of the fragments it was built on and
// is not rewritten when rows are deleted or fragments leave the table, so a search that returns
// rows (vector, full text) tests each candidate against a mask first.
//
//   auto pending = plan_deletion_mask(dataset, covered_fragments);   // none: nothing to mask
//   if (pending) TRY_ASSIGN(mask, (*pending)());
//   DatasetPrefilter prefilter(dataset, covered_fragments);           // the same, as a prefilter
//
// Without stable row ids the mask is a block list of row addresses: the deleted offsets of each
// covered fragment with deletions, and every gone fragment whole. With stable row ids it is an
// allow list of the live row ids the covered fragments of the version hold, cached per version
// and coverage ("row_addr_mask/<v>", followed by the runs of fragment ids when the index does not
// cover every fragment).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/core/row_addr_mask.h"
#include "torvo/dataset/dataset.h"
#include "torvo/index/prefilter.h"

namespace torvo::dsindex {

using MaskLoader = std::function<Result<std::shared_ptr<const RowAddrMask>>()>;

// The loader of the mask a search over indexes covering `fragments` needs; none when every
// covered fragment is present and without deletions (with stable row ids: when no fragment is
// covered, as a compaction may have dropped rows the index still names). The loader does
// nothing until called.
std::optional<MaskLoader> plan_deletion_mask(std::shared_ptr<const Dataset> dataset,
                                             const RoaringBitmap& fragments);

Result<std::shared_ptr<const RowAddrMask>> load_deletion_block_list(
    const Dataset& dataset, const std::vector<uint32_t>& missing_fragments,
    const std::vector<uint32_t>& fragments_with_deletions);
// The live row ids of the version's fragments, or of those among them `covered` names.
Result<std::shared_ptr<const RowAddrMask>> load_live_row_id_allow_list(
    const Dataset& dataset, const RoaringBitmap* covered = nullptr);

// The stable row ids of each fragment, loaded at most the store's I/O parallelism at a time and
// listed in the order of `fragments`. A fragment without row ids is an internal error.
Result<std::vector<std::shared_ptr<const table::RowIdSequence>>> load_row_id_sequences(
    const Dataset& dataset, const std::vector<const table::Fragment*>& fragments);

class DatasetPrefilter final : public index::IndexPrefilter {
 public:
  DatasetPrefilter(std::shared_ptr<const Dataset> dataset, const RoaringBitmap& fragments);
  Result<void> wait_for_ready() override;
  bool filters_nothing() const override { return !loader_; }
  // Every row passes until wait_for_ready() has loaded the mask.
  std::shared_ptr<const RowAddrMask> mask() const override;

 private:
  std::optional<MaskLoader> loader_;
  std::shared_ptr<const RowAddrMask> mask_;
};

}  // namespace torvo::dsindex
