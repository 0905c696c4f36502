/*
 * Computes the manifest and index list of the next table version from the current manifest, its
 * indices and one transaction, without writing them. build_manifest picks the schema and fills a
 * BuildState with the id counters; apply_operation passes it to the step for the operation's type,
 * which builds the fragment list and adjusts the indices. The list is then sorted, checked for
 * repeated ids and wrapped in a Manifest, to which apply_metadata makes the operation's metadata
 * changes. restore_manifest goes another way: it reads an older version back and keeps the id
 * counters from falling.
 */
#include "torvo/dataset/commit/manifest_builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "torvo/dataset/index_lookup/system_indices.h"
#include "torvo/index/registry.h"
#include "torvo/index/scalar/json.h"
#include "torvo/table/manifest_io.h"
#include "torvo/table/row_ids.h"
#include "torvo/table/row_versions.h"

namespace torvo::commit {

namespace {

using table::BasePath;
using table::DataFile;
using table::RowIdMeta;
using table::RowIdSequence;
namespace op = table::op;

// A data file whose field ids are all this value is dropped from its fragment by build_manifest;
// one other id among them is enough to keep the file.
constexpr int32_t kTombstoneField = -2;

// A view without a copy: the string has to stay alive and unchanged while the span is in use. The
// callers here decode at once from metadata the fragment still holds.
std::span<const uint8_t> as_bytes(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::unordered_set<int32_t> schema_field_ids(const std::vector<torvo::Field>& fields) {
  std::unordered_set<int32_t> ids;
  torvo::FieldPreorder walk(fields);
  while (const auto* f = walk.next()) ids.insert(f->id);
  return ids;
}

// What one build works on: the counters and lists its steps hand on to each other.
struct BuildState {
  // Null when the commit creates the table. A step that reads it without calling require_existing
  // first has to test it, as apply_mem_wal_state does.
  const Manifest* current;
  const ManifestWriteOptions& config;
  uint64_t new_version;
  uint64_t next_fragment_id = 0;
  // Set only when the table keeps stable row ids, so the steps test it to decide whether fragments
  // need id sequences. Its value is the first id not yet handed out, and build_manifest stores it
  // back in the manifest.
  std::optional<uint64_t> next_row_id;
  std::vector<Fragment> fragments;
  std::vector<IndexMetadata> indices;
  // Points at build_manifest's local schema, which is moved into the manifest once the operation
  // has run, so nothing after that may read it through here.
  const Schema* schema = nullptr;
  std::string_view op_name;

  // Has to run before copy_existing, which dereferences `current` without a test.
  Result<void> require_existing() const {
    if (current) return {};
    return fail(TorvoError::internal(fmt::format(
        "No current manifest was provided while building manifest for operation {}", op_name)));
  }
  void copy_existing() { fragments.assign(current->fragments->begin(), current->fragments->end()); }

  // Works on a copy, since the transaction is const and its fragments keep the id 0 that marks
  // them as unnumbered.
  std::vector<Fragment> assign_ids(const std::vector<Fragment>& given) {
    std::vector<Fragment> out = given;
    assign_new_fragment_ids(out, next_fragment_id);
    return out;
  }

  // For fragments whose rows are all new to the table: created and last updated both get the new
  // version. An update does not use this, because rows it moved keep an older creation version.
  // Without stable row ids nothing is recorded.
  Result<void> stamp(std::vector<Fragment>& fresh) {
    if (!next_row_id) return {};
    TRY(fill_row_id_sequences(*next_row_id, fresh));
    for (auto& f : fresh) {
      TRY_ASSIGN(auto meta, table::whole_fragment_version_meta(f, new_version));
      f.last_updated_at_version_meta = meta;
      f.created_at_version_meta = std::move(meta);
    }
    return {};
  }
};

// Three cases give the same empty answer: no row id metadata, metadata that does not hold the
// bytes inline, and bytes that do not decode. The lookup below then treats the fragment as having
// no known ids instead of failing the commit. inline_sequence further down is the strict
// counterpart that passes a decoding error on.
std::optional<RowIdSequence> inline_row_ids(const Fragment& fragment) {
  const auto* bytes =
      fragment.row_id_meta ? std::get_if<std::string>(&fragment.row_id_meta->value) : nullptr;
  if (!bytes) return std::nullopt;
  auto decoded = RowIdSequence::decode(as_bytes(*bytes));
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// Creation versions of the rows an update moved, found by their stable ids in the fragments
// they came from. Stable ids are not row addresses, so each id is looked up in the old
// fragments' id sequences: those the update removed or changed first, the others only for ids
// not found there. An id found nowhere, or in a fragment without creation versions, was
// created at version 1. An id from `first_fresh_id` on was handed out by this very commit: its
// row is one the update inserted, created at the new version, and is not looked for.
class CreatedAtLookup {
 public:
  // Does the whole search up front, so that meta only reads results. The fresh fragments must
  // already have their full id sequences, and `sequences_` gets one entry per fresh fragment in
  // the same order, which is how meta finds them by index.
  CreatedAtLookup(const std::vector<Fragment>& fresh, const std::vector<Fragment>& existing,
                  const op::Update& update, uint64_t first_fresh_id)
      : first_fresh_id_(first_fresh_id) {
    for (const auto& f : fresh) {
      auto ids = inline_row_ids(f);
      if (ids) {
        for (const auto& segment : ids->segments()) {
          for (uint64_t id : segment.values()) {
            if (id < first_fresh_id_) wanted_.push_back(id);
          }
        }
      }
      sequences_.push_back(std::move(ids));
    }
    // Sorted and without repeats, so an id's place can be found by bisection and `versions_` can
    // run parallel to this list. `missing_` counts distinct ids, which lets a scan stop once the
    // last one is found.
    std::sort(wanted_.begin(), wanted_.end());
    wanted_.erase(std::unique(wanted_.begin(), wanted_.end()), wanted_.end());
    versions_.assign(wanted_.size(), 0);
    missing_ = wanted_.size();
    // With inserted rows alone there is nothing to look for, and no existing sequence is decoded.
    if (missing_ == 0) return;
    std::unordered_set<uint64_t> touched(update.removed_fragment_ids.begin(),
                                         update.removed_fragment_ids.end());
    for (const auto& f : update.updated_fragments) touched.insert(f.id);
    for (const auto& f : existing) {
      if (touched.contains(f.id)) scan(f);
    }
    for (const auto& f : existing) {
      if (missing_ == 0) break;
      if (!touched.contains(f.id)) scan(f);
    }
  }

  // The created-at metadata of fresh fragment `index`.
  Result<std::optional<RowIdMeta>> meta(size_t index, const Fragment& fragment,
                                        uint64_t new_version) const {
    // Without a readable sequence there are no ids to look up, so the whole fragment counts as
    // created at the new version.
    if (!sequences_[index]) return table::whole_fragment_version_meta(fragment, new_version);
    // Rows are walked in order, and neighbours with equal versions share one run of row offsets,
    // end exclusive. Creation versions 3, 3, 5 give offsets 0 to 2 at version 3 and 2 to 3 at
    // version 5.
    std::vector<table::RowDatasetVersionRun> runs;
    uint64_t offset = 0, run_start = 0;
    std::optional<uint64_t> run_version;
    for (const auto& segment : sequences_[index]->segments()) {
      for (uint64_t id : segment.values()) {
        uint64_t version = new_version;
        if (id < first_fresh_id_) {
          // No equality test is needed: the constructor collected the ids below `first_fresh_id_`
          // from these same sequences, so this one is in `wanted_`.
          const auto at = std::lower_bound(wanted_.begin(), wanted_.end(), id) - wanted_.begin();
          const uint64_t found = versions_[static_cast<size_t>(at)];
          version = found == 0 ? 1 : found;
        }
        if (run_version && *run_version != version) {
          runs.push_back(
              {table::U64Segment(table::U64Segment::Range{run_start, offset}), *run_version});
          run_start = offset;
        }
        run_version = version;
        ++offset;
      }
    }
    // The loop writes a run only when the version changes, so the last one is still open here. A
    // fragment without rows has no open run and encodes an empty list.
    if (run_version) {
      runs.push_back(
          {table::U64Segment(table::U64Segment::Range{run_start, offset}), *run_version});
    }
    return std::optional<RowIdMeta>(RowIdMeta{table::RowDatasetVersionSequence::encode(runs)});
  }

 private:
  void found(size_t at, const std::vector<uint64_t>& created, uint64_t position) {
    // The first hit stands, so a version found in a fragment the update touched is not replaced by
    // one from elsewhere, and `missing_` falls once per id.
    if (versions_[at] != 0) return;
    // A position past `created`, which is empty when the fragment has no usable record, gives
    // version 1. A recorded 0 is raised to 1 as well, because 0 in `versions_` means not found.
    const uint64_t version = position < created.size() ? created[position] : 1;
    versions_[at] = version == 0 ? 1 : version;
    --missing_;
  }

  void scan(const Fragment& fragment) {
    auto ids = inline_row_ids(fragment);
    if (!ids) return;
    std::vector<uint64_t> created;
    if (fragment.created_at_version_meta) {
      auto runs = table::RowDatasetVersionSequence::from_meta(*fragment.created_at_version_meta);
      // Runs past the fragment's rows (one per row id) are a damaged record: its rows are
      // then looked up as rows without a recorded version.
      if (runs) {
        if (auto versions = table::versions_of_rows(*runs, ids->len())) {
          created = std::move(*versions);
        }
      }
    }
    // Row offset in the fragment of the current segment's first id, and so also the index into
    // `created`. With 50 rows in earlier segments and a range starting at id 100, the wanted id
    // 130 is row 50 + 30 = 80.
    uint64_t position = 0;
    for (const auto& segment : ids->segments()) {
      if (const auto* range = std::get_if<table::U64Segment::Range>(&segment.value())) {
        // A run of ids: the wanted ones inside it are found by bisection.
        auto it = std::lower_bound(wanted_.begin(), wanted_.end(), range->start);
        for (; it != wanted_.end() && *it < range->end; ++it) {
          found(static_cast<size_t>(it - wanted_.begin()), created,
                position + (*it - range->start));
        }
      } else {
        // Segments of other forms are walked id by id with `p` counting rows. The search runs the
        // other way round here: each id of the segment is looked up among the wanted ones.
        uint64_t p = position;
        for (uint64_t id : segment.values()) {
          auto it = std::lower_bound(wanted_.begin(), wanted_.end(), id);
          if (it != wanted_.end() && *it == id) {
            found(static_cast<size_t>(it - wanted_.begin()), created, p);
          }
          ++p;
        }
      }
      position += segment.len();
      if (missing_ == 0) return;
    }
  }

  uint64_t first_fresh_id_;
  std::vector<std::optional<RowIdSequence>> sequences_;
  // The stable ids of the moved rows, ascending, and their creation versions (0: not found).
  std::vector<uint64_t> wanted_;
  std::vector<uint64_t> versions_;
  size_t missing_ = 0;
};

// ---- operations ----

Result<void> apply_append(BuildState& s, const op::Append& o) {
  TRY(s.require_existing());
  s.fragments.reserve(s.current->fragments->size() + o.fragments.size());
  s.copy_existing();
  // No index bitmap gains the new fragments, so they are left uncovered until an index is updated.
  auto fresh = s.assign_ids(o.fragments);
  TRY(s.stamp(fresh));
  std::move(fresh.begin(), fresh.end(), std::back_inserter(s.fragments));
  return {};
}

Result<void> apply_delete(BuildState& s, const op::Delete& o) {
  TRY(s.require_existing());
  s.copy_existing();
  // Removal comes first: an id in both lists stays removed, since the replacement only overwrites
  // fragments still in the list.
  remove_fragments_by_id(s.fragments, o.deleted_fragment_ids);
  replace_fragments_by_id(s.fragments, o.updated_fragments);
  prune_index_list(s.indices, s.schema->fields, s.fragments);
  return {};
}

// Also the step that creates a table: it does not need a current manifest, and numbering then
// starts at 0.
Result<void> apply_overwrite(BuildState& s, const op::Overwrite& o) {
  // New ids go on after the largest one the table has used, as for an append, rather than
  // starting again at 0: the session caches a fragment's row ids by table and fragment id
  // alone, so an id that came back with other rows would be served the old fragment's.
  auto fresh = s.assign_ids(o.fragments);
  TRY(s.stamp(fresh));
  s.fragments = std::move(fresh);
  // The entries describe fragments that the overwrite drops, so none of them carries over.
  s.indices.clear();
  return {};
}

Result<void> apply_create_index(BuildState& s, const op::CreateIndex& o) {
  TRY(s.require_existing());
  s.copy_existing();
  std::set<table::Uuid> replaced;
  for (const auto& i : o.removed_indices) replaced.insert(i.uuid);
  // Two new entries under one uuid would both be appended, and every later commit, which finds
  // entries by uuid, would keep or drop them together as one: refused before the manifest.
  std::set<table::Uuid> added;
  for (const auto& i : o.new_indices) {
    if (!added.insert(i.uuid).second) {
      return fail(TorvoError::invalid_input(
          "CreateIndex adds two index entries under uuid " + table::uuid_to_string(i.uuid) +
          " (the second named " + i.name + ")"));
    }
    // A new entry also displaces an existing one with its uuid, so committing an index again under
    // the same uuid replaces it and cannot leave two.
    replaced.insert(i.uuid);
  }
  std::erase_if(s.indices, [&](const IndexMetadata& i) { return replaced.contains(i.uuid); });
  s.indices.insert(s.indices.end(), o.new_indices.begin(), o.new_indices.end());
  return {};
}

Result<void> apply_rewrite(BuildState& s, const op::Rewrite& o) {
  TRY(s.require_existing());
  s.copy_existing();
  TRY(replace_rewritten_fragments(s.fragments, o.groups, s.next_fragment_id, s.current->version));
  if (s.next_row_id) {
    // Rows keep their ids through the rewrite, so an index that finds rows by id covers the new
    // fragments. One that finds them by fragment and offset holds nothing for the new fragments:
    // it only loses the old ones, and the new ones are read without it until it is updated.
    for (auto& index : s.indices) {
      // An index without a bitmap has no recorded coverage to translate and stays as it is.
      if (!index.fragment_bitmap) continue;
      RoaringBitmap remapped;
      if (index_finds_rows_by_address(index)) {
        remapped = *index.fragment_bitmap;
        for (const auto& group : o.groups) {
          for (const auto& f : group.old_fragments) remapped.remove(static_cast<uint32_t>(f.id));
        }
      } else {
        TRY_ASSIGN(remapped, remap_bitmap_for_rewrite(*index.fragment_bitmap, o.groups));
      }
      index.fragment_bitmap = std::make_shared<const RoaringBitmap>(std::move(remapped));
    }
  } else {
    // Without stable row ids the rewritten rows get new addresses, so an index follows them
    // through files rewritten to match. The entries named in the transaction take over those
    // files, a new uuid and a translated bitmap.
    TRY(apply_rewritten_indices(s.indices, o.rewritten_indices, o.groups));
  }
  if (o.frag_reuse_index) {
    // Entries with that name go before the new one is added, so the version ends up with a single
    // one.
    remove_indices_named(s.indices, o.frag_reuse_index->name);
    s.indices.push_back(*o.frag_reuse_index);
  }
  return {};
}

std::string describe_fields(const std::vector<int32_t>& fields) {
  return fmt::format("[{}]", fmt::join(fields, ", "));
}

Result<void> apply_data_replacement(BuildState& s, const op::DataReplacement& o) {
  // Field lists compare as sequences, so [1, 2] and [2, 1] count as different. Having one list for
  // the whole operation is what lets the code below take the changed fields from the first
  // replacement.
  std::set<std::vector<int32_t>> distinct;
  for (const auto& r : o.replacements) distinct.insert(r.new_file.fields);
  if (distinct.size() > 1) {
    std::string text =
        "All new data files must have the same fields, but found different fields:\n";
    for (size_t i = 0; i < o.replacements.size(); ++i) {
      text += fmt::format("File {}: {}\n", i, describe_fields(o.replacements[i].new_file.fields));
    }
    return fail(TorvoError::invalid_input(std::move(text)));
  }
  TRY(s.require_existing());
  std::vector<uint32_t> replaced_fields;
  if (!o.replacements.empty()) {
    for (int32_t id : o.replacements.front().new_file.fields) {
      // Negative ids, such as the tombstone, are skipped: cast to unsigned, -2 would become
      // 4294967294.
      if (id >= 0) replaced_fields.push_back(static_cast<uint32_t>(id));
    }
  }
  const auto& existing = *s.current->fragments;
  for (const auto& r : o.replacements) {
    auto it = std::find_if(existing.begin(), existing.end(),
                           [&](const Fragment& f) { return f.id == r.fragment_id; });
    if (it == existing.end()) {
      return fail(
          TorvoError::invalid_input("Fragment being replaced not found in existing fragments"));
    }
    // Each replacement starts from the current fragment, not from the result of an earlier one.
    // Two naming the same fragment therefore add two copies, which the check for repeated ids in
    // build_manifest refuses.
    Fragment changed = *it;
    std::unordered_set<int32_t> covered;
    for (auto& file : changed.files) {
      // A file takes the new path in place if both its field list and its version match. Take a
      // fragment with files on [1, 2] and [3], and new files of the same version: one on [3]
      // replaces the second, one on [4] is added as a third, and one on [2, 3] changes nothing and
      // is refused.
      if (file.fields == r.new_file.fields &&
          file.file_major_version == r.new_file.file_major_version &&
          file.file_minor_version == r.new_file.file_minor_version) {
        file.path = r.new_file.path;
        // A fresh size cell: the old one is shared with the current version's record.
        file.file_size_bytes = std::make_shared<io::CachedFileSize>();
        file.file_size_bytes->set(r.new_file.file_size());
      }
      covered.insert(file.fields.begin(), file.fields.end());
    }
    // One field already held rules out adding the file, as the fragment would then have that
    // column twice. A file replaced in place above is caught here too, since its fields are in
    // `covered`, and so is not added again.
    bool overlaps = std::any_of(r.new_file.fields.begin(), r.new_file.fields.end(),
                                [&](int32_t id) { return covered.contains(id); });
    if (!overlaps) {
      DataFile added;
      added.path = r.new_file.path;
      added.fields = r.new_file.fields;
      added.column_indices = r.new_file.column_indices;
      // The numbers go through the enum and back, so a pair that names no known version is refused
      // and the stored pair is the one the enum maps to.
      auto version = encoding::file_version_from_numbers(r.new_file.file_major_version,
                                                         r.new_file.file_minor_version);
      if (!version) return fail(std::move(version).error());
      auto numbers = encoding::to_numbers(*version);
      added.file_major_version = numbers.major;
      added.file_minor_version = numbers.minor;
      added.file_size_bytes->set(r.new_file.file_size());
      changed.files.push_back(std::move(added));
    }
    if (changed == *it) {
      return fail(TorvoError::invalid_input(
          "Expected to modify the fragment but no changes were made. This means the new data "
          "files does not align with any exiting datafiles. Please check if the schema of the new "
          "data files matches the schema of the old data files including the file major and minor "
          "versions"));
    }
    s.fragments.push_back(std::move(changed));
  }
  std::unordered_set<uint64_t> ids;
  for (const auto& r : o.replacements) ids.insert(r.fragment_id);
  // The untouched fragments follow the changed ones, out of id order; build_manifest sorts the
  // list afterwards.
  for (const auto& f : existing) {
    if (!ids.contains(f.id)) s.fragments.push_back(f);
  }
  if (!o.replacements.empty()) {
    // Indices on the replaced fields no longer match the data of these fragments, so the fragments
    // leave their coverage. Indices on other fields keep it.
    std::vector<Fragment> replaced;
    for (const auto& f : s.fragments) {
      if (ids.contains(f.id)) replaced.push_back(f);
    }
    uncover_modified_fragments(s.indices, replaced, replaced_fields);
  }
  return {};
}

Result<void> apply_merge(BuildState& s, const op::Merge& o) {
  // The transaction brings the full fragment list, with the ids taken as given. The current
  // fragments are not consulted, so this step runs without a current manifest too.
  s.fragments = o.fragments;
  prune_index_list(s.indices, o.schema.fields, s.fragments);
  return {};
}

// For operations whose changes lie in the manifest's own fields, which apply_metadata makes later:
// the fragments and indices pass through unchanged.
Result<void> apply_existing_only(BuildState& s) {
  TRY(s.require_existing());
  s.copy_existing();
  return {};
}

Result<void> apply_update(BuildState& s, const op::Update& o) {
  TRY(s.require_existing());
  s.fragments = carry_fragments_for_update(*s.current->fragments, o.removed_fragment_ids,
                                           o.updated_fragments);
  // The updated fragments hold other values in the modified fields, so they leave the coverage of
  // indices on those fields before coverage is extended further down.
  uncover_modified_fragments(s.indices, o.updated_fragments, o.fields_modified);
  auto fresh = s.assign_ids(o.new_fragments);
  if (s.next_row_id) {
    // Taken before the fill moves the counter on, because ids from here up belong to rows this
    // commit inserts. With the counter at 100 and a five-row fragment that brings the ids 7, 8 and
    // 20, the fill adds 100 and 101. The lookup then searches for the first three, and the last
    // two count as created at the new version.
    const uint64_t first_fresh_id = *s.next_row_id;
    TRY(fill_row_id_sequences(*s.next_row_id, fresh));
    const CreatedAtLookup created(fresh, *s.current->fragments, o, first_fresh_id);
    for (size_t i = 0; i < fresh.size(); ++i) {
      auto& f = fresh[i];
      // One version serves for the last update, as the whole fragment was written by this commit.
      // Creation versions can differ from row to row and come from the lookup.
      TRY_ASSIGN(auto updated, table::whole_fragment_version_meta(f, s.new_version));
      f.last_updated_at_version_meta = std::move(updated);
      TRY_ASSIGN(f.created_at_version_meta, created.meta(i, f, s.new_version));
    }
  }
  if (s.config.with_stable_row_ids && o.update_mode == table::UpdateMode::kRewriteRows) {
    TRY_ASSIGN(auto complete, ids_of_fully_sequenced_fragments(fresh));
    // The moved rows can come from removed and from updated fragments, so an index has to cover
    // both kinds before its coverage may extend to the new ones.
    std::vector<uint64_t> old = o.removed_fragment_ids;
    for (const auto& f : o.updated_fragments) old.push_back(f.id);
    cover_carried_over_fragments(s.indices, complete, old, o.fields_for_preserving_frag_bitmap);
  }
  if (s.next_row_id) TRY(fill_row_id_sequences(*s.next_row_id, fresh));
  std::move(fresh.begin(), fresh.end(), std::back_inserter(s.fragments));
  // Runs with the new fragments in the list, because the prune judges an index by its overlap with
  // these ids. Run earlier, it would drop a vector index whose coverage had moved entirely to the
  // new fragments.
  prune_index_list(s.indices, s.schema->fields, s.fragments);
  if (!o.merged_generations.empty()) {
    TRY(merge_mem_wal_generations(s.indices, s.new_version, o.merged_generations));
  }
  return {};
}

Result<void> apply_project(BuildState& s, const op::Project& o) {
  TRY(s.require_existing());
  s.copy_existing();
  auto keep = schema_field_ids(o.schema.fields);
  for (auto& f : s.fragments) {
    // A file stays while one of its fields is kept, so the data of a dropped column can remain in
    // a file it shares with others. No file is rewritten; those left without a kept field just
    // leave the fragment.
    std::erase_if(f.files, [&](const DataFile& file) {
      return std::none_of(file.fields.begin(), file.fields.end(),
                          [&](int32_t id) { return keep.contains(id); });
    });
  }
  prune_index_list(s.indices, o.schema.fields, s.fragments);
  return {};
}

Result<void> apply_mem_wal_state(BuildState& s, const op::UpdateMemWalState& o) {
  // A missing manifest is not reported at this point: build_manifest then fails after the step for
  // want of a schema.
  if (s.current) s.copy_existing();
  return merge_mem_wal_generations(s.indices, s.new_version, o.merged_generations);
}

Result<void> apply_operation(BuildState& s, const table::Operation& operation) {
  // Each alternative returns from its own branch. An operation type added to the variant needs one
  // too, or the lambda would run off its end without a result.
  return std::visit(
      [&](const auto& o) -> Result<void> {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, op::Append>) return apply_append(s, o);
        if constexpr (std::is_same_v<T, op::Delete>) return apply_delete(s, o);
        if constexpr (std::is_same_v<T, op::Overwrite>) return apply_overwrite(s, o);
        if constexpr (std::is_same_v<T, op::CreateIndex>) return apply_create_index(s, o);
        if constexpr (std::is_same_v<T, op::Rewrite>) return apply_rewrite(s, o);
        if constexpr (std::is_same_v<T, op::DataReplacement>) return apply_data_replacement(s, o);
        if constexpr (std::is_same_v<T, op::Merge>) return apply_merge(s, o);
        if constexpr (std::is_same_v<T, op::Update>) return apply_update(s, o);
        if constexpr (std::is_same_v<T, op::Project>) return apply_project(s, o);
        if constexpr (std::is_same_v<T, op::UpdateMemWalState>) return apply_mem_wal_state(s, o);
        if constexpr (std::is_same_v<T, op::ReserveFragments> ||
                      std::is_same_v<T, op::UpdateConfig> || std::is_same_v<T, op::UpdateBases>) {
          return apply_existing_only(s);
        }
        if constexpr (std::is_same_v<T, op::Clone>) {
          return fail(TorvoError::internal("Clone operation should not enter build_manifest."));
        }
        if constexpr (std::is_same_v<T, op::Restore>) {
          return fail(TorvoError::internal(
              "Restore operation should not enter build_manifest: restore_manifest serves it."));
        }
      },
      operation);
}

// ---- metadata ----

std::string describe_name(const std::optional<std::string>& name) {
  return name ? fmt::format("Some(\"{}\")", *name) : "None";
}

Result<void> apply_update_bases(Manifest& m, const op::UpdateBases& o) {
  for (const auto& b : o.new_bases) {
    // Bases added earlier in this loop are already in the map, so the entries of one request are
    // checked against each other as well.
    for (const auto& [id, e] : m.base_paths) {
      if (e.name == b.name || e.path == b.path) {
        return fail(TorvoError::invalid_input(fmt::format(
            "Conflict detected: Base path with name '{}' or path '{}' already exists. Existing: "
            "name='{}', path='{}'",
            describe_name(b.name), b.path, describe_name(e.name), e.path)));
      }
    }
    // Id 0 asks for a number, which is one past the largest in use: with bases 1 and 4 the new one
    // gets 5, and the gap is not filled.
    uint32_t id = b.id;
    if (id == 0) {
      if (m.base_paths.empty()) {
        id = 1;
      } else {
        uint32_t largest = m.base_paths.rbegin()->first;
        if (largest == UINT32_MAX) {
          return fail(TorvoError::invalid_input("No base path id is left for a new base path"));
        }
        id = largest + 1;
      }
    } else if (m.base_paths.contains(id)) {
      // Files refer to bases by id: an id in use must not change meaning.
      return fail(TorvoError::invalid_input(
          fmt::format("Base path id {} is already registered for another base path", id)));
    }
    BasePath added = b;
    added.id = id;
    m.base_paths.emplace(id, std::move(added));
  }
  return {};
}

// Changes the assembled manifest in place. An error part way leaves `m` half changed;
// build_manifest returns the error and drops it.
Result<void> apply_metadata(Manifest& m, const table::Operation& operation) {
  if (const auto* o = std::get_if<op::Overwrite>(&operation)) {
    if (o->config_upsert_values) {
      // Merged key by key: config keys the overwrite does not name keep their values.
      for (const auto& [k, v] : *o->config_upsert_values) m.config[k] = v;
    }
  } else if (const auto* o = std::get_if<op::ReserveFragments>(&operation)) {
    // Added in 64 bits, so a sum past 32 bits is seen rather than wrapped. With a largest id of 9,
    // reserving 5 makes it 14 and the next commit numbers from 15, which leaves 10 to 14 to
    // whoever reserved them.
    uint64_t reserved = uint64_t{m.max_fragment_id.value_or(0)} + o->num_fragments;
    if (reserved > UINT32_MAX) {
      return fail(TorvoError::invalid_input(fmt::format(
          "Cannot reserve {} fragment ids: fragment ids must fit in 32 bits", o->num_fragments)));
    }
    m.max_fragment_id = static_cast<uint32_t>(reserved);
  } else if (const auto* o = std::get_if<op::UpdateConfig>(&operation)) {
    if (o->config_updates) o->config_updates->apply(m.config);
    if (o->table_metadata_updates) o->table_metadata_updates->apply(m.table_metadata);
    if (o->schema_metadata_updates) o->schema_metadata_updates->apply(m.schema.metadata);
    for (const auto& [id, update] : o->field_metadata_updates) {
      torvo::Field* field = nullptr;
      std::vector<torvo::Field*> stack;
      // Fields are pushed in reverse so that they come off the stack in schema order, and the
      // stack reaches nested fields at any depth. The pointers stay good because no field list
      // changes during the walk.
      for (auto it = m.schema.fields.rbegin(); it != m.schema.fields.rend(); ++it) {
        stack.push_back(&*it);
      }
      while (!stack.empty() && !field) {
        auto* f = stack.back();
        stack.pop_back();
        if (f->id == id) {
          field = f;
          break;
        }
        for (auto it = f->children.rbegin(); it != f->children.rend(); ++it) stack.push_back(&*it);
      }
      if (!field) {
        return fail(TorvoError::invalid_input(fmt::format("Field with id {} does not exist", id)));
      }
      update.apply(field->metadata);
      // The key entries are how a caller makes a column part of the primary key (or takes it
      // out): the position is what merges and conflict checks read, and what is stored, so it
      // follows the entries here, as it does when a field is built from its metadata.
      const bool names_key = std::any_of(
          update.update_entries.begin(), update.update_entries.end(), [](const auto& entry) {
            return entry.key == kPrimaryKeyPositionKey || entry.key == kPrimaryKeyKey;
          });
      if (names_key) {
        field->unenforced_primary_key_position = primary_key_position_from(field->metadata);
      }
    }
  } else if (const auto* o = std::get_if<op::UpdateBases>(&operation)) {
    TRY(apply_update_bases(m, *o));
  }
  return {};
}

Result<std::optional<encoding::TorvoFileVersion>> requested_version(
    const ManifestWriteOptions& config) {
  // The explicit format wins over the legacy switch. With neither set nothing is requested, which
  // is not the same as asking for 2.0: build_manifest then goes by the table or its data files. A
  // format that does not parse fails the commit whatever the operation.
  if (config.new_storage_format) {
    TRY_ASSIGN(auto v, encoding::parse_file_version(config.new_storage_format->version));
    return std::optional(v);
  }
  if (config.legacy_format) {
    return std::optional(*config.legacy_format ? encoding::TorvoFileVersion::kLegacy
                                               : encoding::TorvoFileVersion::kV2_0);
  }
  return std::optional<encoding::TorvoFileVersion>();
}

}  // namespace

// Built and restored manifests both take their time from here; a time set in the config replaces
// the clock.
Result<unsigned __int128> commit_timestamp_nanos(const ManifestWriteOptions& config) {
  return table::nanos_since_1970(config.timestamp.value_or(std::chrono::system_clock::now()));
}

Result<BuiltManifest> build_manifest(const Manifest* current, std::vector<IndexMetadata> indices,
                                     const Transaction& transaction,
                                     const std::string& transaction_file,
                                     const ManifestWriteOptions& config) {
  const auto& operation = transaction.operation;
  const auto* overwrite = std::get_if<op::Overwrite>(&operation);

  // Carried-over fragments have no id sequences and no step here gives them any, so the setting
  // has to be chosen when the table is made.
  if (current && config.with_stable_row_ids && !current->uses_stable_row_ids()) {
    return fail(TorvoError::not_supported("Cannot enable stable row ids on existing dataset"));
  }
  std::map<uint32_t, BasePath> bases;
  if (current) {
    if (overwrite && overwrite->initial_bases) {
      return fail(TorvoError::invalid_input(
          "OVERWRITE mode cannot register new bases. This should have been caught by "
          "validation."));
    }
  } else if (overwrite && overwrite->initial_bases) {
    for (const auto& b : *overwrite->initial_bases) {
      // The map is keyed by id, and emplace would silently keep the first of two bases.
      if (bases.contains(b.id)) {
        return fail(TorvoError::invalid_input(fmt::format(
            "Duplicate base path ID {} detected. Base path IDs must be unique.", b.id)));
      }
      bases.emplace(b.id, b);
    }
  }

  // Overwrite, merge and project bring the schema they produce; other operations keep the current
  // one. It stays empty if there is neither, which `schema_missing` records.
  Schema schema;
  if (overwrite) {
    schema = overwrite->schema;
  } else if (const auto* m = std::get_if<op::Merge>(&operation)) {
    schema = m->schema;
  } else if (const auto* p = std::get_if<op::Project>(&operation)) {
    schema = p->schema;
  } else if (current) {
    schema = current->schema;
  }
  // Reported after the operation, so that one needing the existing fragments names itself.
  bool schema_missing = !current && !overwrite && !std::holds_alternative<op::Merge>(operation) &&
                        !std::holds_alternative<op::Project>(operation);

  // The initialisers follow the order in which the members are declared, so a member added in the
  // middle shifts those after it.
  BuildState s{current, config, current ? current->version + 1 : 1, 0, {}, {}, {}, nullptr, {}};
  s.schema = &schema;
  s.op_name = transaction.operation_name();
  s.indices = std::move(indices);
  if (current) {
    // The recorded maximum also counts fragments deleted since, so it goes before a look at the
    // list: with a maximum of 7 and fragments 0 to 5 left, the next id is 8. The list serves when
    // no maximum was recorded, and an empty table then starts at 0.
    if (current->max_fragment_id) {
      s.next_fragment_id = uint64_t{*current->max_fragment_id} + 1;
    } else if (!current->fragments->empty()) {
      uint64_t largest = 0;
      for (const auto& f : *current->fragments) largest = std::max(largest, f.id);
      s.next_fragment_id = largest + 1;
    }
    // For an existing table its own flag decides, not the config, so a commit made without the
    // setting still numbers its rows. A new table follows the config and starts at 0.
    if (current->uses_stable_row_ids()) s.next_row_id = current->next_row_id;
  } else if (config.with_stable_row_ids) {
    s.next_row_id = 0;
  }

  TRY(apply_operation(s, operation));
  // UpdateMemWalState is the one operation that gets this far with neither a current manifest nor
  // a schema of its own; the others have failed in their step.
  if (schema_missing) {
    return fail(TorvoError::internal("Cannot create a new dataset without a schema"));
  }
  // Puts equal ids side by side, which the comparison of neighbours below depends on.
  sort_fragments_by_id(s.fragments);
  // A fragment id names one fragment of a version: with two, their rows would count twice and a
  // deletion or an index entry by that id would reach both. An operation that hands over a
  // fragment keeping an id in use (or names one fragment twice) is refused here, before any
  // manifest is written.
  const auto twice =
      std::adjacent_find(s.fragments.begin(), s.fragments.end(),
                         [](const Fragment& a, const Fragment& b) { return a.id == b.id; });
  if (twice != s.fragments.end()) {
    return fail(TorvoError::invalid_input(
        fmt::format("The {} operation would give the new version two fragments with id {}",
                    s.op_name, twice->id)));
  }
  for (auto& f : s.fragments) {
    // The test also holds for an empty list, so a file without fields is dropped along with those
    // made of tombstones.
    std::erase_if(f.files, [](const DataFile& file) {
      return std::all_of(file.fields.begin(), file.fields.end(),
                         [](int32_t id) { return id == kTombstoneField; });
    });
  }
  TRY_ASSIGN(auto requested, requested_version(config));

  // Shared and read-only from here on; `s.fragments` has been moved from, and later code must use
  // `fragments`.
  auto fragments = std::make_shared<const std::vector<Fragment>>(std::move(s.fragments));
  Manifest m;
  if (current) {
    m = Manifest::next_from(*current, std::move(schema), fragments);
    // Without an overwrite the request is not applied: the carried-over files stay in use and the
    // table keeps its format.
    if (overwrite && requested) m.data_format = table::DataStorageFormat(*requested);
  } else {
    // A new table takes the version its data files were written in, and a request has to agree
    // with it. Without files the request decides, and without either the version is 2.0.
    TRY_ASSIGN(auto in_files, table::infer_file_version(*fragments));
    encoding::TorvoFileVersion version = encoding::TorvoFileVersion::kV2_0;
    if (in_files) {
      if (requested && *requested != *in_files) {
        return fail(TorvoError::invalid_input(fmt::format(
            "User requested data storage version ({}) does not match version in data files ({})",
            encoding::to_string(*requested), encoding::to_string(*in_files))));
      }
      version = *in_files;
    } else if (requested) {
      version = *requested;
    }
    m = Manifest::create(std::move(schema), fragments, table::DataStorageFormat(version),
                         std::move(bases));
  }
  m.writer_version = table::WriterVersion::current();
  m.tag = transaction.tag;
  // Worked out afresh from this version's contents, so a flag goes once its feature is out of use,
  // as when no fragment has a deletion file any more. With derive_feature_flags off, both stay 0.
  m.reader_feature_flags = 0;
  m.writer_feature_flags = 0;
  if (config.derive_feature_flags) {
    bool deletions = false, row_ids = config.with_stable_row_ids;
    for (const auto& f : *fragments) {
      deletions |= f.deletion_file.has_value();
      row_ids |= f.row_id_meta.has_value();
    }
    if (deletions) {
      m.reader_feature_flags |= table::FEATURE_DELETION_FILES;
      m.writer_feature_flags |= table::FEATURE_DELETION_FILES;
    }
    if (row_ids) {
      // One fragment with row ids, or the config setting, makes ids compulsory for the whole
      // version. A mix is refused, since a reader that sees the flag expects ids in each fragment.
      for (const auto& f : *fragments) {
        if (!f.row_id_meta) {
          return fail(TorvoError::invalid_input("All fragments must have row ids"));
        }
      }
      m.reader_feature_flags |= table::FEATURE_STABLE_ROW_IDS;
      m.writer_feature_flags |= table::FEATURE_STABLE_ROW_IDS;
    }
    if (!m.config.empty()) m.writer_feature_flags |= table::FEATURE_TABLE_CONFIG;
    if (!m.base_paths.empty()) {
      m.reader_feature_flags |= table::FEATURE_BASE_PATHS;
      m.writer_feature_flags |= table::FEATURE_BASE_PATHS;
    }
    if (config.skip_transaction_file) {
      m.writer_feature_flags |= table::FEATURE_NO_TRANSACTION_FILES;
    }
  }
  TRY_ASSIGN(m.timestamp_nanos, commit_timestamp_nanos(config));
  // Has to come before apply_metadata, since a reservation counts on from max_fragment_id. The
  // value is raised here but not lowered, so ids of dropped fragments are not given out again.
  if (!fragments->empty()) {
    uint64_t largest = 0;
    for (const auto& f : *fragments) largest = std::max(largest, f.id);
    if (largest > UINT32_MAX) {
      return fail(TorvoError::invalid_input(
          fmt::format("Fragment id {} does not fit in 32 bits", largest)));
    }
    if (!m.max_fragment_id || *m.max_fragment_id < largest) {
      m.max_fragment_id = static_cast<uint32_t>(largest);
    }
  }
  TRY(apply_metadata(m, operation));
  m.transaction_file = transaction_file;
  // The operation's step has moved the counter past the ids it gave out, and the next commit goes
  // on from there.
  if (s.next_row_id) m.next_row_id = *s.next_row_id;
  return BuiltManifest{std::move(m), std::move(s.indices)};
}

Result<BuiltManifest> restore_manifest(const io::ObjectStore& store,
                                       const table::CommitHandler& handler,
                                       const io::ObjectPath& base, uint64_t version,
                                       const ManifestWriteOptions& config,
                                       const std::string& transaction_file,
                                       const Manifest& current) {
  // The manifest and its index section come from the same stored version. Of the manifest only the
  // timestamp, the transaction file and the two id counters are changed; fragments and schema are
  // those of the restored version.
  TRY_ASSIGN(auto location, handler.resolve_version_location(base, version, store));
  TRY_ASSIGN(auto manifest, table::read_manifest(store, location.path, location.size));
  TRY_ASSIGN(manifest.timestamp_nanos, commit_timestamp_nanos(config));
  manifest.transaction_file = transaction_file;
  TRY_ASSIGN(auto indices,
             table::read_index_section(store, location.path, location.size, manifest));
  // A lower maximum would let new fragments take ids used since the restored version. If that
  // version recorded 4 and the current maximum is 9, the result keeps 9 and the next append starts
  // at 10.
  if (current.max_fragment_id &&
      (!manifest.max_fragment_id || *manifest.max_fragment_id < *current.max_fragment_id)) {
    manifest.max_fragment_id = current.max_fragment_id;
  }
  // Stable row ids handed out after the restored version stay spent, as fragment ids do: an id
  // a reader saw at a later version must never come to name another row.
  if (current.next_row_id > manifest.next_row_id) manifest.next_row_id = current.next_row_id;
  return BuiltManifest{std::move(manifest), std::move(indices)};
}

// ---- fragment lists ----

void assign_new_fragment_ids(std::vector<Fragment>& fragments, uint64_t& next_fragment_id) {
  for (auto& f : fragments) {
    // Id 0 means not yet numbered, and other ids are kept. On a new table the counter itself
    // starts at 0, so the first such fragment ends up with 0 as its real id.
    if (f.id == 0) f.id = next_fragment_id++;
  }
}

void remove_fragments_by_id(std::vector<Fragment>& fragments, const std::vector<uint64_t>& ids) {
  if (ids.empty()) return;
  // One look-up per fragment whatever the number of ids: a delete may name thousands of
  // fragments, and a scan of the id list for each fragment would cost their product.
  std::unordered_set<uint64_t> set(ids.begin(), ids.end());
  std::erase_if(fragments, [&](const Fragment& f) { return set.contains(f.id); });
}

void replace_fragments_by_id(std::vector<Fragment>& fragments,
                             const std::vector<Fragment>& updated) {
  std::unordered_map<uint64_t, const Fragment*> last;
  // For an id given twice the later entry wins. An updated fragment whose id is not in the list is
  // ignored, not added.
  for (const auto& f : updated) last[f.id] = &f;
  for (auto& f : fragments) {
    auto it = last.find(f.id);
    if (it != last.end()) f = *it->second;
  }
}

std::vector<Fragment> carry_fragments_for_update(const std::vector<Fragment>& previous,
                                                 const std::vector<uint64_t>& removed,
                                                 const std::vector<Fragment>& updated) {
  // Removal wins over replacement, and of two updated entries with one id the first counts, unlike
  // in replace_fragments_by_id. The order of `previous` is kept, and an updated fragment that is
  // not in it is ignored.
  std::unordered_set<uint64_t> gone(removed.begin(), removed.end());
  std::unordered_map<uint64_t, const Fragment*> first;
  for (const auto& f : updated) first.emplace(f.id, &f);
  std::vector<Fragment> out;
  out.reserve(previous.size());
  for (const auto& f : previous) {
    if (gone.contains(f.id)) continue;
    auto it = first.find(f.id);
    out.push_back(it != first.end() ? *it->second : f);
  }
  return out;
}

void sort_fragments_by_id(std::vector<Fragment>& fragments) {
  const auto by_id = [](const Fragment& a, const Fragment& b) { return a.id < b.id; };
  // Most commits keep the order they were given (appends add the largest ids last): a check
  // costs a look at each id, a sort a move of each fragment.
  if (std::is_sorted(fragments.begin(), fragments.end(), by_id)) return;
  // Stable, so equal ids keep the order they came in; the library's stable sort already sorts
  // short runs by insertion, so no hand-made split by length would order anything differently.
  std::stable_sort(fragments.begin(), fragments.end(), by_id);
}

// ---- row ids ----

namespace {

// The caller has to make sure row_id_meta is set, because it is dereferenced untested. An empty
// result means the ids are not held inline; a decoding failure comes back as an error.
Result<std::optional<RowIdSequence>> inline_sequence(const Fragment& f) {
  const auto* bytes = std::get_if<std::string>(&f.row_id_meta->value);
  if (!bytes) return std::optional<RowIdSequence>();
  TRY_ASSIGN(auto seq, RowIdSequence::decode(as_bytes(*bytes)));
  return std::optional(std::move(seq));
}

}  // namespace

Result<void> fill_row_id_sequences(uint64_t& next_row_id, std::vector<Fragment>& fragments) {
  // The counter is the first id not yet given: ids past 2^64 - 1 do not exist, and a wrapped
  // counter would give later rows the ids of earlier ones.
  auto take = [&](uint64_t count) -> Result<void> {
    // Compared by subtraction, since next_row_id + count could itself wrap.
    if (count > std::numeric_limits<uint64_t>::max() - next_row_id) {
      return fail(TorvoError::internal(fmt::format(
          "Row ids are exhausted: {} new row ids from the next row id {} pass the largest row id",
          count, next_row_id)));
    }
    return {};
  };
  for (auto& f : fragments) {
    if (!f.physical_rows) return fail(TorvoError::internal("Fragment does not have physical rows"));
    uint64_t rows = *f.physical_rows;
    // A fragment without ids gets one range: with the counter at 40 and 10 rows it is 40 to 49,
    // and the counter moves to 50.
    if (!f.row_id_meta) {
      TRY(take(rows));
      f.row_id_meta =
          RowIdMeta{RowIdSequence::from_range(next_row_id, next_row_id + rows).encode()};
      next_row_id += rows;
      continue;
    }
    TRY_ASSIGN(auto existing, inline_sequence(f));
    // Ids not held inline count as 0 here, so a fragment with rows is refused further down rather
    // than numbered a second time.
    uint64_t count = existing ? existing->len() : 0;
    // Complete already: calling this again on the same fragments changes nothing and spends no
    // ids.
    if (count == rows) continue;
    if (count > rows) {
      return fail(TorvoError::internal(
          fmt::format("Fragment has more row IDs ({}) than physical rows ({})", count, rows)));
    }
    if (!existing) {
      return fail(TorvoError::internal("Failed to deserialize existing row ID sequence"));
    }
    TRY(take(rows - count));
    // The ids the fragment has, segment after segment, through each segment's own walk: no
    // iterator over a whole sequence is kept beside it, since this is its only walk of them
    // all, and every id is needed anyway for the one segment made of old and new ids. The
    // fragments themselves are found by id through the builder's own maps where a step needs
    // them (replace_fragments_by_id), so no separate map of them is built here either.
    std::vector<uint64_t> ids;
    ids.reserve(rows);
    for (const auto& segment : existing->segments()) {
      auto values = segment.values();
      ids.insert(ids.end(), values.begin(), values.end());
    }
    // The ids at hand belong to the first rows, and new ones go to the rest. Ids 12 and 4 on four
    // rows with the counter at 60 become 12, 4, 60, 61, and the counter moves to 62.
    for (uint64_t k = 0; k < rows - count; ++k) ids.push_back(next_row_id + k);
    next_row_id += rows - count;
    RowIdSequence filled({table::U64Segment::from_values(std::move(ids))});
    f.row_id_meta = RowIdMeta{filled.encode()};
  }
  return {};
}

Result<std::vector<uint64_t>> ids_of_fully_sequenced_fragments(
    const std::vector<Fragment>& fragments) {
  std::vector<uint64_t> out;
  for (const auto& f : fragments) {
    if (!f.physical_rows) return fail(TorvoError::internal("Fragment does not have physical rows"));
    if (!f.row_id_meta) continue;
    TRY_ASSIGN(auto seq, inline_sequence(f));
    uint64_t len = seq ? seq->len() : 0;
    // A partial sequence, or one not held inline, leaves its fragment out of the answer without an
    // error.
    if (len == *f.physical_rows) out.push_back(f.id);
  }
  return out;
}

// ---- index lists ----

void prune_index_list(std::vector<IndexMetadata>& indices, const std::vector<torvo::Field>& fields,
                      const std::vector<Fragment>& fragments) {
  auto field_ids = schema_field_ids(fields);
  // An index goes as soon as the schema lacks one of its fields. The two system entries are exempt
  // here, whatever fields they list.
  std::erase_if(indices, [&](const IndexMetadata& i) {
    if (i.name == table::kMemWalIndexName || i.name == table::kFragReuseIndexName) return false;
    return !std::all_of(i.fields.begin(), i.fields.end(),
                        [&](int32_t id) { return field_ids.contains(id); });
  });
  RoaringBitmap live;
  for (const auto& f : fragments) live.add(static_cast<uint32_t>(f.id));
  // An index without a bitmap counts as covering nothing.
  auto covers = [&](const IndexMetadata& i) {
    return i.fragment_bitmap && i.fragment_bitmap->intersect(live);
  };
  std::vector<std::string> order;
  // Several entries can share a name, and they are judged together. The pointers refer into
  // `indices` and hold only until the erase at the end starts moving entries, which is why the
  // choice is recorded by uuid.
  std::unordered_map<std::string, std::vector<const IndexMetadata*>> groups;
  for (const auto& i : indices) {
    if (i.name == table::kFragReuseIndexName) continue;
    auto [it, fresh] = groups.try_emplace(i.name);
    if (fresh) order.push_back(i.name);
    it->second.push_back(&i);
  }
  std::set<table::Uuid> chosen;
  for (const auto& name : order) {
    auto& group = groups[name];
    // A lone entry stays even when it covers no live fragment, unless it is a vector index.
    if (group.size() == 1) {
      if (!(is_vector_index(*group[0]) && !covers(*group[0]))) chosen.insert(group[0]->uuid);
      continue;
    }
    // Of several, those that cover a live fragment stay. If none does, just the one with the
    // lowest dataset_version is kept, and not even that one if it is a vector index. Scalar
    // entries of versions 4, 6 and 9 without coverage leave the one of version 4.
    bool any = std::any_of(group.begin(), group.end(), [&](auto* i) { return covers(*i); });
    if (any) {
      for (auto* i : group) {
        if (covers(*i)) chosen.insert(i->uuid);
      }
      continue;
    }
    std::stable_sort(group.begin(), group.end(),
                     [](auto* a, auto* b) { return a->dataset_version < b->dataset_version; });
    if (!is_vector_index(*group[0])) chosen.insert(group[0]->uuid);
  }
  std::erase_if(indices, [&](const IndexMetadata& i) {
    return i.name != table::kFragReuseIndexName && !chosen.contains(i.uuid);
  });
}

void uncover_modified_fragments(std::vector<IndexMetadata>& indices,
                                const std::vector<Fragment>& fragments,
                                const std::vector<uint32_t>& modified_fields) {
  if (modified_fields.empty()) return;
  std::unordered_set<uint32_t> modified(modified_fields.begin(), modified_fields.end());
  for (auto& index : indices) {
    bool touches = std::any_of(index.fields.begin(), index.fields.end(), [&](int32_t id) {
      return modified.contains(static_cast<uint32_t>(id));
    });
    // An index without a bitmap is left alone, having no coverage to take fragments from.
    if (!touches || !index.fragment_bitmap) continue;
    // Copied, changed and put back as a new object: the bitmap is shared and const, and other
    // holders of the pointer must not see the change.
    RoaringBitmap bitmap = *index.fragment_bitmap;
    for (const auto& f : fragments) bitmap.remove(static_cast<uint32_t>(f.id));
    index.fragment_bitmap = std::make_shared<const RoaringBitmap>(std::move(bitmap));
  }
}

void cover_carried_over_fragments(std::vector<IndexMetadata>& indices,
                                  const std::vector<uint64_t>& new_ids,
                                  const std::vector<uint64_t>& replaced_ids,
                                  const std::vector<uint32_t>& fields) {
  if (new_ids.empty()) return;
  // Go by the test and not by the name: an index on one of these fields is left as it is, and the
  // others are candidates for wider coverage.
  std::unordered_set<uint32_t> preserved(fields.begin(), fields.end());
  for (auto& index : indices) {
    bool on_field = std::any_of(index.fields.begin(), index.fields.end(), [&](int32_t id) {
      return preserved.contains(static_cast<uint32_t>(id));
    });
    // An index that finds rows by fragment and offset holds nothing for the moved rows' new
    // places: the new fragments are read without it until it is updated.
    if (on_field || !index.fragment_bitmap || index_finds_rows_by_address(index)) continue;
    // Matched by the whole id, as a rewrite's coverage is: an id past 32 bits is no covered
    // fragment, and taking it for one would cover the new fragments with rows the index lacks.
    bool qualifies = std::all_of(replaced_ids.begin(), replaced_ids.end(), [&](uint64_t id) {
      return id <= UINT32_MAX && index.fragment_bitmap->contains(static_cast<uint32_t>(id));
    });
    // One replaced fragment outside the coverage is enough to leave the index alone: its rows may
    // now sit in the new fragments, and a search relying on the bitmap would miss them. Coverage
    // {1, 2} with 2 and 3 replaced does not change.
    if (!qualifies) continue;
    RoaringBitmap bitmap = *index.fragment_bitmap;
    for (uint64_t id : new_ids) bitmap.add(static_cast<uint32_t>(id));
    index.fragment_bitmap = std::make_shared<const RoaringBitmap>(std::move(bitmap));
  }
}

Result<void> merge_mem_wal_generations(std::vector<IndexMetadata>& indices, uint64_t version,
                                       std::vector<table::MergedGeneration> generations) {
  if (generations.empty()) return {};
  auto it = std::find_if(indices.begin(), indices.end(),
                         [](const IndexMetadata& i) { return i.name == table::kMemWalIndexName; });
  MemWalIndexDetails details;
  if (it != indices.end()) {
    // Taken out and rebuilt, so the list does not keep the old entry beside the new one. If
    // decoding fails the entry is already gone from `indices`, so the caller must discard the list
    // with the error, as build_manifest does.
    IndexMetadata entry = std::move(*it);
    indices.erase(it);
    TRY_ASSIGN(details, load_mem_wal_index_details(entry));
    for (const auto& g : generations) {
      auto held = std::find_if(
          details.merged_generations.begin(), details.merged_generations.end(),
          [&](const table::MergedGeneration& m) { return m.region_id == g.region_id; });
      if (held != details.merged_generations.end()) {
        // A region's generation does not go back: with 5 held, a given 3 leaves 5 and a given 8
        // makes it 8. A region not held yet is added.
        held->generation = std::max(held->generation, g.generation);
      } else {
        details.merged_generations.push_back(g);
      }
    }
  } else {
    details.merged_generations = std::move(generations);
  }
  TRY_ASSIGN(auto entry, new_mem_wal_index(version, std::move(details)));
  indices.push_back(std::move(entry));
  return {};
}

// ---- rewrites ----

Result<void> replace_rewritten_fragments(std::vector<Fragment>& fragments,
                                         const std::vector<table::RewriteGroup>& groups,
                                         uint64_t& next_fragment_id, uint64_t version) {
  for (const auto& group : groups) {
    // A group replacing nothing has no place in the list to put its new fragments: a stored
    // transaction holding one is refused rather than read as an insertion at some place.
    if (group.old_fragments.empty()) {
      return fail(TorvoError::invalid_input("A rewrite group must replace at least one fragment"));
    }
    // The group is placed where its first old fragment stands. If that one is absent, the
    // transaction does not fit the current list, which is reported as a commit conflict and not as
    // bad input.
    uint64_t first_id = group.old_fragments.front().id;
    auto found = std::find_if(fragments.begin(), fragments.end(),
                              [&](const Fragment& f) { return f.id == first_id; });
    if (found == fragments.end()) {
      return fail(TorvoError::commit_conflict(
          version, fmt::format("dataset does not contain a fragment a rewrite operation wants to "
                               "replace: id={}",
                               first_id)));
    }
    size_t start = static_cast<size_t>(found - fragments.begin());
    size_t n = group.old_fragments.size();
    // Tested before the loop reads ahead, which could otherwise pass the end of the list. The
    // order has to match too: for old fragments 2, 3 the list 1, 2, 3, 4 qualifies and 1, 2, 4, 3
    // does not.
    bool contiguous = start + n <= fragments.size();
    for (size_t k = 1; contiguous && k < n; ++k) {
      contiguous = fragments[start + k].id == group.old_fragments[k].id;
    }
    std::vector<Fragment> fresh = group.new_fragments;
    for (auto& f : fresh) {
      if (f.id == 0) f.id = next_fragment_id++;
    }
    // A run is swapped in place: 1, 2, 3, 4 with 2 and 3 rewritten to 9 becomes 1, 9, 4. Scattered
    // fragments are removed one by one and the new ones go to the end. When build_manifest is the
    // caller, its sort settles the final order in both cases.
    if (contiguous) {
      auto at = fragments.erase(fragments.begin() + static_cast<ptrdiff_t>(start),
                                fragments.begin() + static_cast<ptrdiff_t>(start + n));
      fragments.insert(at, std::make_move_iterator(fresh.begin()),
                       std::make_move_iterator(fresh.end()));
    } else {
      for (const auto& old : group.old_fragments) {
        std::erase_if(fragments, [&](const Fragment& f) { return f.id == old.id; });
      }
      std::move(fresh.begin(), fresh.end(), std::back_inserter(fragments));
    }
  }
  return {};
}

Result<RoaringBitmap> remap_bitmap_for_rewrite(const RoaringBitmap& bitmap,
                                               const std::vector<table::RewriteGroup>& groups) {
  RoaringBitmap out = bitmap;
  if (bitmap.isEmpty()) return out;
  for (const auto& group : groups) {
    // Groups are tested against the original `bitmap`, not `out`, so the result of one cannot sway
    // the next. Coverage {1, 2, 5} with 1 and 2 rewritten to 7 becomes {5, 7}. A group of 2 and 3
    // is refused, because the new fragment would be covered only in part.
    bool any = false, all = !group.old_fragments.empty();
    for (const auto& f : group.old_fragments) {
      // Matched by the whole id: a fragment whose id passes 32 bits is not the covered fragment
      // its low half equals (a coverage holds 32-bit ids only), and taking it for that one would
      // move the index's coverage from a fragment it still covers.
      const bool present = f.id <= UINT32_MAX && bitmap.contains(static_cast<uint32_t>(f.id));
      any |= present;
      all &= present;
    }
    if (!any) continue;
    if (!all) {
      return fail(TorvoError::invalid_input(
          "The compaction plan included a rewrite group that was a split of indexed and "
          "non-indexed data"));
    }
    for (const auto& f : group.new_fragments) {
      if (f.id > UINT32_MAX) {
        return fail(TorvoError::invalid_input(
            fmt::format("fragment id {} passes the 32 bits an index's coverage holds", f.id)));
      }
    }
    for (const auto& f : group.old_fragments) out.remove(static_cast<uint32_t>(f.id));
    for (const auto& f : group.new_fragments) out.add(static_cast<uint32_t>(f.id));
  }
  return out;
}

bool index_finds_rows_by_address(const IndexMetadata& index) {
  // An index without details is taken to find rows by id, and so is one whose JSON details do not
  // decode or name no target. Type urls are compared by their ending, which leaves a prefix out of
  // account.
  if (!index.index_details) return false;
  auto by_address = [](std::string_view url) {
    return url.ends_with(index::kZoneMapDetailsUrl) || url.ends_with(index::kBloomFilterDetailsUrl);
  };
  const std::string& url = index.index_details->type_url();
  if (!url.ends_with(index::kJsonDetailsUrl)) return by_address(url);
  // A JSON index finds rows the way its target does.
  auto json = index::JsonIndexDetails::decode(index.index_details->value());
  return json && json->target_details && by_address(json->target_details->type_url);
}

Result<void> apply_rewritten_indices(std::vector<IndexMetadata>& indices,
                                     const std::vector<table::RewrittenIndex>& rewritten,
                                     const std::vector<table::RewriteGroup>& groups) {
  std::set<table::Uuid> seen;
  for (const auto& r : rewritten) {
    // Tested before the look-up, so a repeated old id is refused even when the list does not have
    // that index.
    if (!seen.insert(r.old_id).second) {
      return fail(TorvoError::invalid_input(fmt::format(
          "An invalid compaction plan must have been generated because multiple tasks modified "
          "the same index: {}",
          table::uuid_to_string(r.old_id))));
    }
    auto it = std::find_if(indices.begin(), indices.end(),
                           [&](const IndexMetadata& i) { return i.uuid == r.old_id; });
    // An index that is not in the list is passed over, and its rewritten files are not taken in.
    if (it == indices.end()) continue;
    if (!it->fragment_bitmap) {
      return fail(TorvoError::invalid_input(
          fmt::format("Cannot rewrite index {} which did not store fragment bitmap",
                      table::uuid_to_string(it->uuid))));
    }
    TRY_ASSIGN(auto remapped, remap_bitmap_for_rewrite(*it->fragment_bitmap, groups));
    // Coverage, uuid and files change together, which turns the entry into the rewritten index in
    // its old place; its name and fields stay. An index the transaction does not name keeps its
    // bitmap untranslated.
    it->fragment_bitmap = std::make_shared<const RoaringBitmap>(std::move(remapped));
    it->uuid = r.new_id;
    it->files = r.new_index_files;
  }
  return {};
}

void remove_indices_named(std::vector<IndexMetadata>& indices, std::string_view name) {
  std::erase_if(indices, [&](const IndexMetadata& i) { return i.name == name; });
}

}  // namespace torvo::commit
