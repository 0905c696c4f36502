// The two system index entries a commit maintains: "__torvo_mem_wal" (which mem-WAL
// generations are merged into the table) and "__torvo_frag_reuse" (which fragments each
// compaction replaced, for indices not yet rebuilt).
//
//   TRY_ASSIGN(auto details, load_mem_wal_index_details(entry));
//   TRY_ASSIGN(auto entry, new_mem_wal_index(version, std::move(details)));
//   TRY_ASSIGN(auto reuse, load_frag_reuse_index_details(store, base, entry));
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "torvo/core/debug_text.h"
#include "torvo/core/error.h"
#include "torvo/io/object_path.h"
#include "torvo/io/object_store.h"
#include "torvo/table/proto/table.pb.h"
#include "torvo/table/records.h"
#include "torvo/table/transaction.h"

namespace torvo::commit {

inline constexpr std::string_view kMemWalDetailsUrl = "/torvo.table.MemWalIndexDetails";
inline constexpr std::string_view kFragReuseDetailsUrl = "/torvo.table.FragmentReuseIndexDetails";

// Only `merged_generations` is looked at here; the other members ride along in `rest`.
struct MemWalIndexDetails {
  std::vector<table::MergedGeneration> merged_generations{};
  table::pb::MemWalIndexDetails rest{};
};

Result<MemWalIndexDetails> load_mem_wal_index_details(const table::IndexMetadata& entry);
Result<table::IndexMetadata> new_mem_wal_index(uint64_t dataset_version,
                                               MemWalIndexDetails details);

struct FragDigest {
  uint64_t id = 0;
  uint64_t physical_rows = 0;
  uint64_t num_deleted_rows = 0;
  friend bool operator==(const FragDigest&, const FragDigest&) = default;
};
struct FragReuseGroup {
  std::string changed_row_addrs{};
  std::vector<FragDigest> old_frags{};
  std::vector<FragDigest> new_frags{};
  friend bool operator==(const FragReuseGroup&, const FragReuseGroup&) = default;
};
struct FragReuseVersion {
  uint64_t dataset_version = 0;
  std::vector<FragReuseGroup> groups{};
  friend bool operator==(const FragReuseVersion&, const FragReuseVersion&) = default;
};
struct FragReuseIndexDetails {
  std::vector<FragReuseVersion> versions{};
};

// A deep copy ordered by dataset version; versions of one dataset version keep their order.
std::vector<FragReuseVersion> frag_reuse_versions_sorted(
    const std::vector<FragReuseVersion>& versions);
// The ids of the fragments every group of every version created (each once).
RoaringBitmap frag_reuse_new_fragment_ids(const std::vector<FragReuseVersion>& versions);

// "FragDigest { id: 7, physical_rows: 100, num_deleted_rows: 0 }"
std::string describe_digest(const FragDigest& digest);

// Diagnostic text of the fragment-reuse records, each field in declaration order, compact or
// one field a line:
//   FragReuseIndexDetails { versions: [FragReuseVersion { dataset_version: 3, groups: [
//   FragReuseGroup { changed_row_addrs: [4294967296], old_frags: [FragDigest { ... }],
//   new_frags: [...] }] }] }
// A group's changed row addresses print as the addresses their stored set holds, ascending.
DebugValue debug_value(const FragDigest& digest);
DebugValue debug_value(const FragReuseGroup& group);
DebugValue debug_value(const FragReuseVersion& version);
DebugValue debug_value(const FragReuseIndexDetails& details);
template <class T>
std::string frag_reuse_text(const T& record, bool alternate = false) {
  return debug_value(record).render(alternate);
}

// Details held inline, or in a file of the entry's directory under "_indices".
Result<std::shared_ptr<const FragReuseIndexDetails>> load_frag_reuse_index_details(
    const io::ObjectStore& store, const io::ObjectPath& base, const table::IndexMetadata& entry);
// The file of the entry's directory its details lie in; none when they are inline, or when the
// entry is no fragment-reuse entry or its details do not decode (a reader reports those).
std::optional<std::string> frag_reuse_details_file(const table::IndexMetadata& entry);
// A new "__torvo_frag_reuse" entry replacing `old`, with a fresh uuid, describing the table at
// `dataset_version`; large details go to "details.binpb" in the new entry's directory.
Result<table::IndexMetadata> build_frag_reuse_index(const io::ObjectStore& store,
                                                    const io::ObjectPath& base,
                                                    const table::IndexMetadata& old,
                                                    const std::vector<FragReuseVersion>& versions,
                                                    const RoaringBitmap& fragment_bitmap,
                                                    uint64_t dataset_version);

// Rewrites a coverage bitmap through the recorded compactions; a group covered in part fails.
Result<void> remap_fragment_bitmap(const FragReuseIndexDetails& details, RoaringBitmap& bitmap);

}  // namespace torvo::commit
