// The steps that complete a freshly built manifest before it is written, in this order:
//
//   TRY(complete_fragment_metadata(dataset, manifest, force_recount));   // counts and sizes
//   TRY(repair_duplicate_field_ids(manifest));
//   TRY(check_data_storage_version(manifest));
//   TRY(refresh_index_metadata(dataset, indices));
//
// `dataset` is the version the commit builds on. A failing step leaves the manifest and the
// index list as they were.
#pragma once

#include <functional>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/table/manifest.h"
#include "torvo/table/records.h"

namespace torvo::commit {

// Fills missing row counts, deletion counts and data-file sizes. Fragments with no live row
// leave the manifest only when `prune_empty` is set.
Result<void> complete_fragment_metadata(const Dataset& dataset, table::Manifest& manifest,
                                        bool force_recount, bool prune_empty = false);

// A field id stored by two data files of one fragment: the last file's copy gets a new id; a
// manifest with no id left above its largest fails.
Result<void> repair_duplicate_field_ids(table::Manifest& manifest);

// Raises a legacy declaration to the data files' version; any other disagreement fails.
Result<void> check_data_storage_version(table::Manifest& manifest);

// Recomputes the fragments an index covers, from the index's own data.
using IndexCoverage = std::function<Result<RoaringBitmap>(
    const Dataset& dataset, const torvo::Field& field, const table::IndexMetadata& entry)>;

// Whether an entry's coverage can't be trusted: no bitmap, no writer version, or written by
// this library before coverage was recorded reliably.
bool index_bitmap_is_stale(const table::IndexMetadata& entry,
                           const std::optional<table::WriterVersion>& writer);

// The path an index file listed at `location` is recorded under: relative to the index
// directory `dir` (every "/" after it dropped), or the last segment of a location outside it.
std::string index_file_path(std::string_view dir, std::string_view location);

// The files of the index directory `dir`, nested ones too, each under its index_file_path and
// with the size the listing gives.
Result<std::vector<table::IndexFile>> list_index_files(const Dataset& dataset,
                                                       const io::ObjectPath& dir);

// The fragment ids that entries of one name cover more than once, per name (in no order of
// names): walking the entries of a name in list order and each bitmap in ascending order, every
// id seen before is listed, each repetition again. Entries without a bitmap are passed over.
// Absent when no name has any.
using OverlappingFragments = std::vector<std::pair<std::string, std::vector<uint32_t>>>;
std::optional<OverlappingFragments> find_overlapping_index_fragments(
    const std::vector<table::IndexMetadata>& indices);

// Recomputes untrusted or overlapping coverage (through `coverage`; without one such an entry
// fails the commit) and fills missing file lists from the index directories. An entry whose
// directory cannot be found or listed keeps no file list.
Result<void> refresh_index_metadata(const Dataset& dataset,
                                    std::vector<table::IndexMetadata>& indices,
                                    const IndexCoverage& coverage = {});

}  // namespace torvo::commit
