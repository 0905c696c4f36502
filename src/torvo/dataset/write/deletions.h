// Deleting rows of a fragment without rewriting its data files: the offsets go into a new
// deletion file that holds the fragment's earlier deletions too.
//
//   TRY_ASSIGN(std::optional<FileFragment> kept, add_deleted_offsets(std::move(fragment), offs));
//   if (!kept) ...every row is deleted: drop the fragment from the next version...
//
// Nothing is committed; the new deletion file is named with the dataset's current version.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "torvo/core/deletion_vector.h"
#include "torvo/core/error.h"
#include "torvo/dataset/fragment_reader.h"

namespace torvo {

// Above this many offsets a deletion vector is kept as a bitmap rather than a set.
inline constexpr size_t kDeletionSetLimit = 5000;

// `existing` with `offsets` added. From no deletions, 5,000 or more offsets start a bitmap;
// a set that grows past 5,000 offsets becomes a bitmap.
DeletionVector add_to_deletion_vector(const DeletionVector& existing,
                                      std::span<const uint32_t> offsets);

// Fails with Internal when the deletions would name offsets the fragment does not have.
Result<std::optional<FileFragment>> add_deleted_offsets(FileFragment fragment,
                                                        std::span<const uint32_t> offsets);

}  // namespace torvo
