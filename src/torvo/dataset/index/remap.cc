#include "torvo/dataset/index/remap.h"

#include <fmt/format.h>

#include <set>

#include "torvo/dataset/index/merge.h"
#include "torvo/dataset/index/vector_maintenance.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/index_lookup/location.h"
#include "torvo/dataset/index_lookup/lookup.h"
#include "torvo/dataset/index_lookup/open.h"
#include "torvo/index/index_store.h"

namespace torvo::dsindex {

Result<IndexRemapOutcome> remap_single_index(const Dataset& dataset, const table::Uuid& index_id,
                                             const index::RowAddrMapping& mapping) {
  const index::DenseRowAddrMap dense(mapping);
  return remap_single_index(dataset, index_id, dense);
}

Result<IndexRemapOutcome> remap_single_index(const Dataset& dataset, const table::Uuid& index_id,
                                             const index::DenseRowAddrMap& mapping) {
  const std::string uuid_text = table::uuid_to_string(index_id);
  TRY_ASSIGN(auto found, load_index(dataset, uuid_text));
  if (!found) {
    return fail(TorvoError::index(fmt::format("Index with id {} does not exist", uuid_text)));
  }
  const table::IndexMetadata& entry = *found;
  if (entry.fields.size() > 1) {
    return fail(TorvoError::index("Remapping indices with multiple fields is not supported"));
  }
  // The system indexes are told by their names and refused before the coverage test, without
  // opening them: neither is ever carried over by a remap, not even as unchanged.
  if (entry.name == table::kFragReuseIndexName) {
    return fail(TorvoError::index("Index type FragmentReuse is not supported"));
  }
  if (entry.name == table::kMemWalIndexName) {
    return fail(TorvoError::index("Index type MemWal is not supported"));
  }
  if (mapping.all_deleted() && entry.fragment_bitmap &&
      *entry.fragment_bitmap == mapping.fragments()) {
    return IndexRemapOutcome{IndexRemapOutcome::Kind::kUnchanged, std::nullopt};
  }
  // The indexed column is the field of the entry's first field id, whatever the index is called.
  if (entry.fields.empty()) {
    return fail(TorvoError::index(fmt::format("Index '{}' has no fields", entry.name)));
  }
  TRY_ASSIGN(auto column_path, dataset.manifest().schema.field_path_of_id(entry.fields.front()));
  // The index is opened first and its kind taken from what opened, not from the entry's details:
  // older writers recorded none, and a vector index of theirs would be sent to the scalar open,
  // fail there and leave the table with the compaction. An index that cannot be opened is
  // dropped, never guessed at.
  auto opened = open_index_by_id(dataset, column_path, uuid_text, nullptr);
  if (!opened || (!opened->vector && !opened->scalar)) return IndexRemapOutcome{};
  if (opened->vector) {
    // A rewrite reads the partitions itself; an index it cannot rewrite is dropped as well.
    if (!open_vector_index_for_rewrite(dataset, column_path, entry)) return IndexRemapOutcome{};
    if (entry.index_version < 0) {
      return fail(TorvoError::index(fmt::format("Invalid vector index version {} on index {}",
                                                entry.index_version, entry.name)));
    }
    const table::Uuid new_id = table::new_uuid();
    const index::RowIdMapping ids(mapping.tree().begin(), mapping.tree().end());
    TRY_ASSIGN(auto files, remap_vector_index(dataset, column_path, entry, new_id, ids));
    table::RewrittenIndex rewritten;
    rewritten.old_id = index_id;
    rewritten.new_id = new_id;
    // The entry's own details travel with the rewritten index: a vector index's details say
    // nothing a remap changes, and copying them loses nothing an older writer put there. An
    // entry recorded without them gets the vector kind's own (empty) record.
    if (entry.index_details) {
      rewritten.new_index_details = {entry.index_details->type_url(),
                                     entry.index_details->value()};
    } else {
      rewritten.new_index_details = {std::string(kVectorDetailsUrl), ""};
    }
    rewritten.new_index_version = static_cast<uint32_t>(entry.index_version);
    rewritten.new_index_files = std::move(files);
    return IndexRemapOutcome{IndexRemapOutcome::Kind::kRewritten, std::move(rewritten)};
  }
  const index::ScalarIndexRef& scalar = opened->scalar;
  // Kinds that cannot move rows (a zone map, a bloom filter, or a JSON index over one) are
  // dropped before anything is written.
  if (!scalar->can_remap()) return IndexRemapOutcome{};
  const table::Uuid new_id = table::new_uuid();
  const io::ObjectPath new_dir = index_dir(dataset, table::uuid_to_string(new_id));
  // The rewritten entry lists what the remap writes, whatever a cleanup meanwhile left of it.
  const auto record = record_index_files(dataset, new_dir);
  TRY_ASSIGN(auto store, index_store_for_new_index(dataset, table::uuid_to_string(new_id)));
  // A full-text index of the older single-partition layout is remapped from its own postings
  // (rewritten into the current layout) rather than trained again from the column: the result
  // is the same index, without reading the column or tokenizing it again.
  TRY(scalar->remap_dense(mapping, *store));
  table::RewrittenIndex rewritten;
  rewritten.old_id = index_id;
  rewritten.new_id = new_id;
  // The details and version come from the index itself where its kind says them (a full-text
  // index: its parameters and its postings' format), not from the old entry.
  TRY_ASSIGN(const auto details, rewritten_index_details(entry, *scalar));
  if (!details.type_url().empty() || !details.value().empty()) {
    rewritten.new_index_details = {details.type_url(), details.value()};
  }
  rewritten.new_index_version = static_cast<uint32_t>(std::max(entry.index_version, 0));
  if (auto version = scalar->updated_index_version()) rewritten.new_index_version = *version;
  rewritten.new_index_files = recorded_index_files(*record);
  return IndexRemapOutcome{IndexRemapOutcome::Kind::kRewritten, std::move(rewritten)};
}

Result<std::vector<table::RewrittenIndex>> remap_index_entries(
    const Dataset& dataset, const index::RowAddrMapping& mapping,
    const std::vector<uint64_t>& affected_fragment_ids) {
  const index::DenseRowAddrMap dense(mapping);
  return remap_index_entries(dataset, dense, affected_fragment_ids);
}

Result<std::vector<table::RewrittenIndex>> remap_index_entries(
    const Dataset& dataset, const index::DenseRowAddrMap& mapping,
    const std::vector<uint64_t>& affected_fragment_ids) {
  TRY_ASSIGN(auto entries, commit::load_indices(dataset));
  std::vector<table::RewrittenIndex> out;
  std::set<table::Uuid> seen;
  for (const auto& entry : *entries) {
    // The MemWAL index, like the fragment-reuse one, holds no row addresses and a remap refuses
    // both: a compaction passes over them rather than failing on them.
    if (entry.name == table::kFragReuseIndexName || entry.name == table::kMemWalIndexName) continue;
    // A uuid listed twice names one index (the remap looks the entry up by its uuid), so it is
    // remapped once and the rewrite lists it once.
    if (!seen.insert(entry.uuid).second) continue;
    bool affected = !entry.fragment_bitmap;
    for (uint64_t id : affected_fragment_ids) {
      if (affected) break;
      affected = entry.fragment_bitmap->contains(static_cast<uint32_t>(id));
    }
    if (!affected) continue;
    TRY_ASSIGN(auto outcome, remap_single_index(dataset, entry.uuid, mapping));
    // An unchanged index gets no record either: every row it held is gone with the rewritten
    // fragments, and a record would only move its coverage onto fragments it never indexed.
    if (outcome.kind == IndexRemapOutcome::Kind::kRewritten) out.push_back(*outcome.rewritten);
  }
  return out;
}

}  // namespace torvo::dsindex
