/*
 * Derives plain numbers from table records for other steps to use. Column numbering walks the
 * field tree with one running counter. Remapping condenses fragment records into digests, flattens
 * surviving offsets into row addresses and hands both to dsindex; a record without a row count
 * ends it with an error before anything is mapped.
 */
#include "torvo/dataset/index_lookup/utils.h"

namespace torvo {
namespace {

// The counter is shared by reference through the recursion, so numbering runs on across levels: a,
// s{x, y}, b with parents_have_no_column gives 0, -1, 1, 2, 3. A packed parent takes a number and
// its children still take theirs.
void visit_columns(const std::vector<Field>& fields, bool parents_have_no_column, int32_t& next,
                   std::vector<int32_t>& out) {
  for (const Field& field : fields) {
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

Result<commit::FragDigest> frag_digest_of(const table::Fragment& fragment) {
  if (!fragment.physical_rows) {
    return fail(TorvoError::internal("Fragment doesn't have physical rows recorded"));
  }
  uint64_t deleted = 0;
  // A deletion file that records no count is taken as 0 deletions, not as an error.
  if (fragment.deletion_file && fragment.deletion_file->num_deleted_rows) {
    deleted = *fragment.deletion_file->num_deleted_rows;
  }
  return commit::FragDigest{fragment.id, *fragment.physical_rows, deleted};
}

Result<dsindex::RowAddrRemap> frag_reuse_group_row_map(
    std::map<uint32_t, RoaringBitmap> changed_row_addrs,
    const std::vector<table::Fragment>& old_fragments,
    const std::vector<table::Fragment>& new_fragments) {
  std::vector<commit::FragDigest> old_frags;
  std::vector<commit::FragDigest> new_frags;
  old_frags.reserve(old_fragments.size());
  new_frags.reserve(new_fragments.size());
  for (const auto& f : old_fragments) {
    TRY_ASSIGN(auto digest, frag_digest_of(f));
    old_frags.push_back(digest);
  }
  for (const auto& f : new_fragments) {
    TRY_ASSIGN(auto digest, frag_digest_of(f));
    new_frags.push_back(digest);
  }
  std::vector<uint64_t> kept;
  // Fragments come by ascending id and offsets ascending within each, so kept lists the survivors
  // in old row order.
  for (const auto& [id, bitmap] : changed_row_addrs) {
    for (uint32_t offset : bitmap) kept.push_back(make_row_addr(id, offset));
  }
  return dsindex::map_group_row_addresses(kept, old_frags, new_frags);
}

Result<bool> uses_legacy_format(std::string_view data_storage_version) {
  TRY_ASSIGN(auto version, encoding::parse_file_version(data_storage_version));
  return version == encoding::TorvoFileVersion::kLegacy;
}

}  // namespace torvo
