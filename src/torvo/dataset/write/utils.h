// Small pieces that writes, compaction and opening share.
//
//   data_file_column_indices(schema.fields, n, version)  the column_indices of a data file record
//   FragDigest::of_fragment(fragment)                    rows and deletions of a rewritten fragment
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
#include "torvo/encoding/version.h"
#include "torvo/table/fragment.h"

namespace torvo {

// One index per field, depth first, parents before children. From 2.1 on a parent that is not a
// packed struct has no column of its own (-1); before that every field has one.
std::vector<int32_t> data_file_column_indices(const std::vector<Field>& fields,
                                              size_t expected_count,
                                              encoding::TorvoFileVersion version);

struct FragDigest {
  uint64_t id = 0;
  uint64_t physical_rows = 0;
  uint64_t num_deleted_rows = 0;

  // Needs the fragment's recorded physical row count.
  static Result<FragDigest> of_fragment(const table::Fragment& fragment);
  friend bool operator==(const FragDigest&, const FragDigest&) = default;
};

// Old row address -> new row address, or none for a row the rewrite dropped.
using RowAddrRemap = std::unordered_map<uint64_t, std::optional<uint64_t>>;

// The map of one rewrite group. `kept` holds the old addresses whose rows survived, ascending;
// the i-th of them moved to the i-th address of the new fragments (in list order, each from
// offset 0). Every other address of the old fragments maps to none. Old fragments must be listed
// in ascending id order.
RowAddrRemap map_group_row_addresses(const std::map<uint32_t, RoaringBitmap>& kept,
                                     const std::vector<FragDigest>& old_frags,
                                     const std::vector<FragDigest>& new_frags);

// The same from the fragment records; each needs its physical row count recorded.
Result<RowAddrRemap> frag_reuse_group_row_map(std::map<uint32_t, RoaringBitmap> changed_row_addrs,
                                              const std::vector<table::Fragment>& old_fragments,
                                              const std::vector<table::Fragment>& new_fragments);

// Whether a table of this data-storage version text stores legacy data files; a text that names
// no version is refused.
Result<bool> uses_legacy_format(std::string_view data_storage_version);

}  // namespace torvo
