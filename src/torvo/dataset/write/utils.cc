/*
 * Computes bookkeeping for the write path: column indices of a data file, the legacy-version check
 * and the map from old to new row addresses. For the map, frag_reuse_group_row_map reduces both
 * fragment lists to digests, stops at the first fragment it cannot digest, and passes the rest of
 * the work to map_group_row_addresses. That function walks the surviving addresses twice, once to
 * place them in the new fragments and once to find the dropped rows, so both walks depend on
 * address order.
 */
#include "torvo/dataset/write/utils.h"

namespace torvo {
namespace {

void visit_columns(const std::vector<Field>& fields, bool parents_have_no_column, int32_t& next,
                   std::vector<int32_t>& out) {
  for (const Field& field : fields) {
    // For a plain struct holding a and b, followed by a leaf c, this gives -1, 0, 1, 2 from 2.1 on
    // and 0, 1, 2, 3 before. A -1 does not advance `next`, so the columns stay dense.
    if (!field.is_packed_struct() && parents_have_no_column && !field.children.empty()) {
      out.push_back(-1);
    } else {
      out.push_back(next++);
    }
    visit_columns(field.children, parents_have_no_column, next, out);
  }
}

}  // namespace

std::vector<int32_t> data_file_column_indices(const std::vector<Field>& fields,
                                              size_t expected_count,
                                              encoding::TorvoFileVersion version) {
  std::vector<int32_t> out;
  out.reserve(expected_count);
  int32_t next = 0;
  visit_columns(fields, version >= encoding::TorvoFileVersion::kV2_1, next, out);
  return out;
}

Result<FragDigest> FragDigest::of_fragment(const table::Fragment& fragment) {
  if (!fragment.physical_rows) {
    return fail(TorvoError::internal("Fragment doesn't have physical rows recorded"));
  }
  uint64_t deleted = 0;
  // An unrecorded deletion count is taken as 0. In this file the count only sizes a reserve, so
  // the row map comes out the same.
  if (fragment.deletion_file && fragment.deletion_file->num_deleted_rows) {
    deleted = *fragment.deletion_file->num_deleted_rows;
  }
  return FragDigest{fragment.id, *fragment.physical_rows, deleted};
}

// Example: old fragment 3 has 4 rows and kept offsets 0 and 2, and new fragment 8 has 2 rows. Then
// 3:0 maps to 8:0, 3:2 to 8:1, and 3:1 and 3:3 to none.
RowAddrRemap map_group_row_addresses(const std::map<uint32_t, RoaringBitmap>& kept,
                                     const std::vector<FragDigest>& old_frags,
                                     const std::vector<FragDigest>& new_frags) {
  uint64_t kept_count = 0;
  for (const auto& [id, bitmap] : kept) kept_count += bitmap.cardinality();
  uint64_t deleted_count = 0;
  for (const auto& f : old_frags) deleted_count += f.num_deleted_rows;
  RowAddrRemap out;
  out.reserve(kept_count + deleted_count);

  RowAddrTreeMap set;
  for (const auto& [id, bitmap] : kept) set.inner.emplace(id, FragmentSelection::partial(bitmap));

  // Surviving rows pair up with the new fragments' addresses in order; a surplus on either side
  // gets no entry.
  auto pairing = set.iter();
  std::optional<uint64_t> old_addr = pairing->next();
  for (const auto& f : new_frags) {
    const uint32_t rows = static_cast<uint32_t>(f.physical_rows);
    for (uint32_t offset = 0; offset < rows && old_addr; ++offset) {
      out[*old_addr] = make_row_addr(static_cast<uint32_t>(f.id), offset);
      old_addr = pairing->next();
    }
  }

  // Every other address of the old fragments names a row the rewrite dropped.
  auto cursor = set.iter();
  std::optional<uint64_t> next_kept = cursor->next();
  for (const auto& f : old_frags) {
    const uint32_t rows = static_cast<uint32_t>(f.physical_rows);
    for (uint32_t offset = 0; offset < rows; ++offset) {
      uint64_t addr = make_row_addr(static_cast<uint32_t>(f.id), offset);
      // The cursor moves on equality alone. A kept address this walk does not meet in ascending
      // order would hold it there, and the survivors after it would be overwritten with none.
      if (next_kept && *next_kept == addr) {
        next_kept = cursor->next();
      } else {
        out[addr] = std::nullopt;
      }
    }
  }
  return out;
}

Result<RowAddrRemap> frag_reuse_group_row_map(std::map<uint32_t, RoaringBitmap> changed_row_addrs,
                                              const std::vector<table::Fragment>& old_fragments,
                                              const std::vector<table::Fragment>& new_fragments) {
  std::vector<FragDigest> old_frags;
  std::vector<FragDigest> new_frags;
  old_frags.reserve(old_fragments.size());
  new_frags.reserve(new_fragments.size());
  for (const auto& f : old_fragments) {
    TRY_ASSIGN(auto digest, FragDigest::of_fragment(f));
    old_frags.push_back(digest);
  }
  for (const auto& f : new_fragments) {
    TRY_ASSIGN(auto digest, FragDigest::of_fragment(f));
    new_frags.push_back(digest);
  }
  return map_group_row_addresses(changed_row_addrs, old_frags, new_frags);
}

Result<bool> uses_legacy_format(std::string_view data_storage_version) {
  TRY_ASSIGN(auto version, encoding::parse_file_version(data_storage_version));
  return version == encoding::TorvoFileVersion::kLegacy;
}

}  // namespace torvo
