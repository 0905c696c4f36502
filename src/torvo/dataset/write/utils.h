// Small pieces that writes, compaction and opening share.
//
//   data_file_column_indices(schema.fields, n, version)  the column_indices of a data file record
//   FragDigest::of_fragment(fragment)                    rows and deletions of a rewritten fragment
//   uses_legacy_format("0.1")                            whether files of that version are legacy
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/core/field.h"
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

// Whether a table of this data-storage version text stores legacy data files; a text that names
// no version is refused.
Result<bool> uses_legacy_format(std::string_view data_storage_version);

}  // namespace torvo
