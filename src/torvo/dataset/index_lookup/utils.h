// Small pieces that writes, compaction and opening share.
//
//   data_file_column_indices(schema.fields, n, version)  the column_indices of a data file record
//   frag_digest_of(fragment)                             rows and deletions of a rewritten fragment
//   uses_legacy_format("0.1")                            whether files of that version are legacy
//   frag_reuse_group_row_map(changed, old, new)          where a rewrite moved each old row
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/core/field.h"
#include "torvo/core/row_addr_tree_map.h"
#include "torvo/dataset/index_lookup/frag_reuse.h"
#include "torvo/dataset/index_lookup/system_indices.h"
#include "torvo/encoding/version.h"
#include "torvo/table/fragment.h"

namespace torvo {

// One index per field, depth first, parents before children. From 2.1 on a parent that is not a
// packed struct has no column of its own (-1); before that every field has one.
std::vector<int32_t> data_file_column_indices(const std::vector<Field>& fields,
                                              size_t expected_count,
                                              encoding::TorvoFileVersion version);

// Rows and deletions of a rewritten fragment; needs its recorded physical row count.
Result<commit::FragDigest> frag_digest_of(const table::Fragment& fragment);

// Where a rewrite group moved each old row (see dsindex::map_group_row_addresses), from the
// surviving old addresses per fragment and the fragment records; each record needs its physical
// row count.
Result<dsindex::RowAddrRemap> frag_reuse_group_row_map(
    std::map<uint32_t, RoaringBitmap> changed_row_addrs,
    const std::vector<table::Fragment>& old_fragments,
    const std::vector<table::Fragment>& new_fragments);

// Whether a table of this data-storage version text stores legacy data files; a text that names
// no version is refused.
Result<bool> uses_legacy_format(std::string_view data_storage_version);

}  // namespace torvo
