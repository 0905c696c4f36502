/*
 * Merges newly deleted row offsets into a fragment's deletion vector and writes the result as a
 * new deletion file. The merge picks a set or a bitmap by size; the result is then checked against
 * the fragment's row count before anything is written.
 */
#include "torvo/dataset/write/deletions.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "torvo/table/deletion.h"

namespace torvo {
namespace {

// Up to five deleted offsets at or past `rows`, smallest first.
std::vector<uint32_t> offsets_past_end(const DeletionVector& deletions, uint64_t rows) {
  std::vector<uint32_t> out;
  if (const RoaringBitmap* bitmap = deletions.as_bitmap()) {
    // Tested first so that the usual case, with no stray offset, skips the sorted walk.
    if (bitmap->isEmpty() || bitmap->maximum() < rows) return out;
  } else if (const DeletionVector::OffsetSet* set = deletions.as_set()) {
    if (std::none_of(set->begin(), set->end(), [rows](uint32_t o) { return o >= rows; })) {
      return out;
    }
  } else {
    return out;
  }
  SortedOffsetIter it = deletions.sorted_offsets();
  while (auto offset = it.next()) {
    if (*offset < rows) continue;
    out.push_back(*offset);
    if (out.size() == 5) break;
  }
  return out;
}

}  // namespace

DeletionVector add_to_deletion_vector(const DeletionVector& existing,
                                      std::span<const uint32_t> offsets) {
  if (const RoaringBitmap* bitmap = existing.as_bitmap()) {
    RoaringBitmap grown = *bitmap;
    grown.addMany(offsets.size(), offsets.data());
    return DeletionVector::from_bitmap(std::move(grown));
  }
  const DeletionVector::OffsetSet* set = existing.as_set();
  if (set == nullptr && offsets.empty()) return DeletionVector::none();
  // Counts the offsets as given, duplicates included, and saves building a large set only to
  // convert it.
  if (set == nullptr && offsets.size() >= kDeletionSetLimit) {
    RoaringBitmap bitmap;
    bitmap.addMany(offsets.size(), offsets.data());
    return DeletionVector::from_bitmap(std::move(bitmap));
  }
  DeletionVector::OffsetSet grown = set ? *set : DeletionVector::OffsetSet{};
  grown.insert(offsets.begin(), offsets.end());
  // Measured after the merge, so repeats count once: {1, 2} plus {2, 3} has size 3.
  if (grown.size() > kDeletionSetLimit) {
    RoaringBitmap bitmap;
    for (uint32_t offset : grown) bitmap.add(offset);
    return DeletionVector::from_bitmap(std::move(bitmap));
  }
  return DeletionVector::from_set(std::move(grown));
}

// An empty optional means the fragment has no rows left and gets no deletion file; the caller must
// drop it.
Result<std::optional<FileFragment>> add_deleted_offsets(FileFragment fragment,
                                                        std::span<const uint32_t> offsets) {
  const std::shared_ptr<const Dataset>& dataset = fragment.dataset();
  TRY_ASSIGN(auto existing, dataset->deletion_vector(fragment.metadata()));
  DeletionVector deletions = add_to_deletion_vector(*existing, offsets);
  TRY_ASSIGN(uint64_t rows, fragment.physical_rows());
  const uint64_t deleted = deletions.len();
  // The count alone proves nothing: in a 10-row fragment, offsets 0-8 plus 12 also make 10. The
  // prefix test confirms that 0-9 are all there.
  if (deleted == rows && deletions.covers_prefix(static_cast<uint32_t>(rows))) {
    return std::optional<FileFragment>();
  }
  // Offsets past the fragment's rows would make every later row count wrong, so they are
  // refused whatever the counts say.
  std::vector<uint32_t> stray = offsets_past_end(deletions, rows);
  if (deleted >= rows || !stray.empty()) {
    return fail(TorvoError::internal(fmt::format(
        "Deletion vector includes rows that aren't in the fragment. Num physical rows {}; "
        "Deletion vector length: {}; Examples: [{}]",
        rows, deleted, fmt::join(stray, ", "))));
  }
  // Written only after the checks, so a refused vector leaves no file. The version passed is the
  // one that was read.
  TRY_ASSIGN(auto file, table::write_deletion_file(*dataset->store(), dataset->base(),
                                                   fragment.id(), dataset->version(), deletions));
  // Changes a copy; the fragment's place in the dataset stays the same.
  table::Fragment updated = fragment.metadata();
  updated.deletion_file = std::move(file);
  return std::optional<FileFragment>(FileFragment(dataset, std::move(updated), fragment.index()));
}

}  // namespace torvo
