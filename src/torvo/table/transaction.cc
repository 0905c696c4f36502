/*
 * Converts transactions between the in-memory `Operation` variant and their protobuf message,
 * checks their text, and stores them as files under `_transactions`. Writing goes through
 * `transaction_to_protobuf`, where `OperationWriter` fills in the operation, and then
 * `write_transaction_file`, which returns the bare file name. Reading takes that name back through
 * `read_transaction_file`, which checks the wire form, parses and requires an operation;
 * `Transaction::from_pb` then converts the message by way of `operation_from`. The writer and the
 * reader have to agree on every operation, so a change to one side needs its match on the other.
 * The text check stands apart from both paths, and `plain_transaction` judges raw bytes without
 * building a message.
 */
#include "torvo/table/transaction.h"

#include <fmt/format.h>

#include "torvo/core/utf8.h"
#include "torvo/io/traits.h"
#include "torvo/encoding/proto/wire.h"
#include "torvo/file/datatypes.h"
#include "torvo/table/manifest_utils.h"
#include "torvo/encoding/proto/wire_check.h"

namespace torvo::table {

namespace {

// Indexed by the variant's `index()`, so the names must stand in the order of the alternatives of
// `Operation`.
constexpr std::string_view kOperationNames[] = {"Append",
                                                "Delete",
                                                "Overwrite",
                                                "CreateIndex",
                                                "Rewrite",
                                                "DataReplacement",
                                                "Merge",
                                                "Restore",
                                                "ReserveFragments",
                                                "Update",
                                                "Project",
                                                "UpdateConfig",
                                                "UpdateMemWalState",
                                                "Clone",
                                                "UpdateBases"};
// This compares the counts alone. Two names swapped would still compile and `operation_name` would
// then report the wrong operation.
static_assert(std::size(kOperationNames) == std::variant_size_v<Operation>);

// The raw bytes of the id, as the nested uuid messages hold them and `uuid_from_pb_bytes` reads
// them. A transaction's own uuid is different: it is stored as text.
std::string uuid_bytes(const Uuid& u) { return std::string(u.begin(), u.end()); }

// Converts in order and stops at the first fragment that fails, so a caller gets the whole list or
// an error, not a shortened list.
template <typename Messages>
Result<std::vector<Fragment>> fragments_from(Messages& messages) {
  std::vector<Fragment> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    TRY_ASSIGN(auto f, fragment_from_pb(m));
    out.push_back(std::move(f));
  }
  return out;
}

// Appends to whatever `out` already holds; the callers in `OperationWriter` pass lists of a
// message they are just filling.
template <typename Messages>
void fragments_to(const std::vector<Fragment>& fragments, Messages* out) {
  out->Reserve(static_cast<int>(fragments.size()));
  for (const auto& f : fragments) *out->Add() = fragment_to_pb(f);
}

// Fails on the first entry without a region id, as `MergedGeneration::try_from_pb` does.
template <typename Messages>
Result<std::vector<MergedGeneration>> generations_from(const Messages& messages) {
  std::vector<MergedGeneration> out;
  for (const auto& m : messages) {
    TRY_ASSIGN(auto g, MergedGeneration::try_from_pb(m));
    out.push_back(g);
  }
  return out;
}

template <typename Messages>
void generations_to(const std::vector<MergedGeneration>& gens, Messages* out) {
  for (const auto& g : gens) *out->Add() = g.to_pb();
}

using StoredMap = google::protobuf::Map<std::string, std::string>;

// An operation's schema: its fields and, where the operation's message has a place for it, its
// metadata (an Overwrite's and a Merge's; a Project's message holds the fields alone).
Result<Schema> schema_from_fields(
    const google::protobuf::RepeatedPtrField<file::pb::Field>& fields,
    const StoredMap* metadata = nullptr) {
  TRY_ASSIGN(auto converted, file::fields_from_pb(fields));
  Schema schema{std::move(converted), {}};
  if (metadata != nullptr) schema.metadata.insert(metadata->begin(), metadata->end());
  return schema;
}

// Map entries are written by the protobuf runtime, the key and the value both, also when one is
// empty ({"": ""} is 0A 00 12 00 inside its entry): readers decode it as the shorter entry that
// leaves them out, and the transactions already stored hold this form. The same holds for every
// map of a transaction (config_upsert_values, field_metadata_updates).
// An overwrite's or a merge's schema metadata is written with its fields and read back: a commit
// rebuilt from the stored transaction (a detached or a retried one) finds the new schema there
// alone, and written empty its metadata would be lost. A message that holds none reads as before.
void schema_to_fields(const Schema& schema,
                      google::protobuf::RepeatedPtrField<file::pb::Field>* out,
                      StoredMap* metadata = nullptr) {
  file::fields_to_pb(schema.fields, *out);
  if (metadata != nullptr) metadata->insert(schema.metadata.begin(), schema.metadata.end());
}

UpdateMap update_map_from(const pb::UpdateMap& m) {
  UpdateMap out;
  out.replace = m.replace();
  for (const auto& e : m.update_entries()) {
    // An absent value and an empty one mean different things: `UpdateMap::apply` removes the key
    // for the first and stores empty text for the second. Presence is therefore carried over here,
    // and `update_map_to` leaves the field unset for an absent value.
    UpdateMapEntry entry{e.key(), {}};
    if (e.has_value()) entry.value = e.value();
    out.update_entries.push_back(std::move(entry));
  }
  return out;
}

void update_map_to(const UpdateMap& map, pb::UpdateMap* out) {
  out->set_replace(map.replace);
  for (const auto& e : map.update_entries) {
    auto* entry = out->add_update_entries();
    entry->set_key(e.key);
    if (e.value) entry->set_value(*e.value);
  }
}

// Reads both stored forms of a config update into the one in-memory form. The older form has plain
// maps and a list of deleted keys, which are rewritten as update maps below; the newer form holds
// update maps already. A message with neither gives an update that changes nothing, not an error.
Result<op::UpdateConfig> update_config_from(const pb::Transaction::UpdateConfig& m) {
  // The newer single updates count as soon as they are present, even with no entries, because an
  // empty update that replaces still clears its target. Maps and lists have no presence, so for
  // them only a non-empty one counts.
  bool new_form = m.has_config_updates() || m.has_table_metadata_updates() ||
                  m.has_schema_metadata_updates() || !m.field_metadata_updates().empty();
  bool old_form = !m.upsert_values().empty() || !m.delete_keys().empty() ||
                  !m.schema_metadata().empty() || !m.field_metadata().empty();
  if (new_form && old_form) {
    return fail(TorvoError::invalid_input("Cannot mix old and new style UpdateConfig fields"));
  }
  op::UpdateConfig out;
  if (old_form) {
    if (!m.upsert_values().empty() || !m.delete_keys().empty()) {
      UpdateMap config;
      // Upserts go in before deletes and `apply` takes entries in order, so a key in both lists
      // ends up deleted: upsert a=1 with delete a leaves no a. The map's own iteration order is
      // unspecified but does not matter, its keys being unique.
      for (const auto& [k, v] : m.upsert_values()) config.update_entries.push_back({k, v});
      for (const auto& k : m.delete_keys()) config.update_entries.push_back({k, std::nullopt});
      out.config_updates = std::move(config);
    }
    if (!m.schema_metadata().empty()) {
      // The older schema metadata stands for the complete new map, so it becomes a replacing
      // update: keys it does not name are dropped when it is applied.
      UpdateMap schema{{}, true};
      for (const auto& [k, v] : m.schema_metadata()) schema.update_entries.push_back({k, v});
      out.schema_metadata_updates = std::move(schema);
    }
    for (const auto& [id, update] : m.field_metadata()) {
      // Also a replacement, for one field. An id listed with no metadata is kept as a replacement
      // without entries, which clears that field's metadata.
      UpdateMap field{{}, true};
      for (const auto& [k, v] : update.metadata()) field.update_entries.push_back({k, v});
      // Field ids above the signed range wrap, as the stored key types disagree.
      out.field_metadata_updates[static_cast<int32_t>(id)] = std::move(field);
    }
    return out;
  }
  if (m.has_config_updates()) out.config_updates = update_map_from(m.config_updates());
  if (m.has_table_metadata_updates()) {
    out.table_metadata_updates = update_map_from(m.table_metadata_updates());
  }
  if (m.has_schema_metadata_updates()) {
    out.schema_metadata_updates = update_map_from(m.schema_metadata_updates());
  }
  for (const auto& [id, update] : m.field_metadata_updates()) {
    out.field_metadata_updates[id] = update_map_from(update);
  }
  return out;
}

// Reads either kind of filter. A message with neither a bloom filter nor an exact set becomes an
// exact set without hashes.
KeyExistenceFilter key_filter_from(const pb::KeyExistenceFilter& m) {
  KeyExistenceFilter out;
  out.field_ids.assign(m.field_ids().begin(), m.field_ids().end());
  if (m.has_bloom()) {
    const auto& b = m.bloom();
    // A zero item count or probability is taken as not stored and gets the default, 8192 or
    // 0.00057. A zero therefore does not survive a round trip: a filter written with 0 items reads
    // back with 8192.
    out.filter = BloomKeyFilter{b.bitmap(), b.num_bits(),
                                b.number_of_items() == 0 ? 8192 : b.number_of_items(),
                                b.probability() == 0.0 ? 0.00057 : b.probability()};
  } else {
    ExactKeySetFilter exact;
    if (m.has_exact_set()) {
      exact.key_hashes.insert(m.exact_set().key_hashes().begin(), m.exact_set().key_hashes().end());
    }
    out.filter = std::move(exact);
  }
  return out;
}

void key_filter_to(const KeyExistenceFilter& f, pb::KeyExistenceFilter* out) {
  out->mutable_field_ids()->Add(f.field_ids.begin(), f.field_ids.end());
  if (const auto* b = std::get_if<BloomKeyFilter>(&f.filter)) {
    auto* m = out->mutable_bloom();
    m->set_bitmap(b->bitmap);
    m->set_num_bits(b->num_bits);
    m->set_number_of_items(b->number_of_items);
    // A negative zero is stored as zero, that is not at all: the runtime would write it, its
    // bits not being zero.
    m->set_probability(b->probability == 0.0 ? 0.0 : b->probability);
  } else {
    // `std::get` throws if the filter holds another kind, so a further alternative of the variant
    // needs its own branch before this one.
    const auto& e = std::get<ExactKeySetFilter>(f.filter);
    auto* m = out->mutable_exact_set();
    m->mutable_key_hashes()->Add(e.key_hashes.begin(), e.key_hashes.end());
  }
}

// Both ids and the new index details are required. Each is tested for presence first, because the
// accessor of an unset message field returns a default message and the failure would otherwise be
// lost or be reported as a bad uuid.
Result<RewrittenIndex> rewritten_index_from(const pb::Transaction::RewrittenIndex& m) {
  RewrittenIndex out;
  if (!m.has_old_id()) {
    return fail(TorvoError::invalid_input("required field (old_id) missing from message"));
  }
  TRY_ASSIGN(out.old_id, uuid_from_pb_bytes(m.old_id().uuid()));
  if (!m.has_new_id()) {
    return fail(TorvoError::invalid_input("required field (new_id) missing from message"));
  }
  TRY_ASSIGN(out.new_id, uuid_from_pb_bytes(m.new_id().uuid()));
  if (!m.has_new_index_details()) {
    return fail(TorvoError::invalid_input("new_index_details is a required field"));
  }
  out.new_index_details = {m.new_index_details().type_url(), m.new_index_details().value()};
  out.new_index_version = m.new_index_version();
  // A repeated field cannot tell an empty list from none, so no files reads as absent. A list that
  // was present but empty when written comes back as absent too.
  if (m.new_index_files_size() > 0) {
    std::vector<IndexFile> files;
    for (const auto& f : m.new_index_files()) files.push_back({f.path(), f.size_bytes()});
    out.new_index_files = std::move(files);
  }
  return out;
}

// Turns the operation of a parsed message into its variant alternative. The message is taken by
// mutable reference because parts are moved out of it, such as the delete predicate, so its
// operation should not be read again afterwards. The other members of the message are left alone,
// and `Transaction::from_pb` relies on that.
Result<Operation> operation_from(pb::Transaction& message) {
  using T = pb::Transaction;
  switch (message.operation_case()) {
    case T::kAppend: {
      TRY_ASSIGN(auto frags, fragments_from(*message.mutable_append()->mutable_fragments()));
      return Operation(op::Append{std::move(frags)});
    }
    case T::kDelete: {
      auto& m = *message.mutable_delete_();
      op::Delete out;
      TRY_ASSIGN(out.updated_fragments, fragments_from(*m.mutable_updated_fragments()));
      out.deleted_fragment_ids.assign(m.deleted_fragment_ids().begin(),
                                      m.deleted_fragment_ids().end());
      out.predicate = std::move(*m.mutable_predicate());
      return Operation(std::move(out));
    }
    case T::kOverwrite: {
      auto& m = *message.mutable_overwrite();
      op::Overwrite out;
      TRY_ASSIGN(out.fragments, fragments_from(*m.mutable_fragments()));
      // Its schema metadata is read back as schema_to_fields writes it (the reason is there).
      TRY_ASSIGN(out.schema, schema_from_fields(m.schema(), &m.schema_metadata()));
      // The optional is set only when there are entries: an upsert map that was present but empty
      // reads back as absent. The initial bases below follow the same rule.
      if (!m.config_upsert_values().empty()) {
        out.config_upsert_values.emplace(m.config_upsert_values().begin(),
                                         m.config_upsert_values().end());
      }
      if (m.initial_bases_size() > 0) {
        std::vector<BasePath> bases;
        for (const auto& b : m.initial_bases()) bases.push_back(base_path_from_pb(b));
        out.initial_bases = std::move(bases);
      }
      return Operation(std::move(out));
    }
    case T::kCreateIndex: {
      const auto& m = message.create_index();
      op::CreateIndex out;
      TRY_ASSIGN(out.new_indices, indices_from_pb(m.new_indices()));
      TRY_ASSIGN(out.removed_indices, indices_from_pb(m.removed_indices()));
      return Operation(std::move(out));
    }
    case T::kRewrite: {
      auto& m = *message.mutable_rewrite();
      op::Rewrite out;
      // Two stored forms are read. With groups, each becomes a `RewriteGroup` and the message's
      // own fragment lists are ignored. Without groups, those two lists form a single group, so a
      // rewrite written with no groups reads back as one group of two empty lists.
      if (m.groups_size() > 0) {
        for (auto& g : *m.mutable_groups()) {
          RewriteGroup group;
          TRY_ASSIGN(group.old_fragments, fragments_from(*g.mutable_old_fragments()));
          TRY_ASSIGN(group.new_fragments, fragments_from(*g.mutable_new_fragments()));
          out.groups.push_back(std::move(group));
        }
      } else {
        RewriteGroup group;
        TRY_ASSIGN(group.old_fragments, fragments_from(*m.mutable_old_fragments()));
        TRY_ASSIGN(group.new_fragments, fragments_from(*m.mutable_new_fragments()));
        out.groups.push_back(std::move(group));
      }
      for (const auto& r : m.rewritten_indices()) {
        TRY_ASSIGN(auto rewritten, rewritten_index_from(r));
        out.rewritten_indices.push_back(std::move(rewritten));
      }
      return Operation(std::move(out));
    }
    case T::kMerge: {
      auto& m = *message.mutable_merge();
      op::Merge out;
      TRY_ASSIGN(out.fragments, fragments_from(*m.mutable_fragments()));
      // As for an overwrite: schema metadata read back as schema_to_fields writes it.
      TRY_ASSIGN(out.schema, schema_from_fields(m.schema(), &m.schema_metadata()));
      return Operation(std::move(out));
    }
    case T::kRestore:
      return Operation(op::Restore{message.restore().version()});
    case T::kReserveFragments:
      return Operation(op::ReserveFragments{message.reserve_fragments().num_fragments()});
    case T::kUpdate: {
      auto& m = *message.mutable_update();
      op::Update out;
      out.removed_fragment_ids.assign(m.removed_fragment_ids().begin(),
                                      m.removed_fragment_ids().end());
      TRY_ASSIGN(out.updated_fragments, fragments_from(*m.mutable_updated_fragments()));
      TRY_ASSIGN(out.new_fragments, fragments_from(*m.mutable_new_fragments()));
      out.fields_modified.assign(m.fields_modified().begin(), m.fields_modified().end());
      TRY_ASSIGN(out.merged_generations, generations_from(m.merged_generations()));
      out.fields_for_preserving_frag_bitmap.assign(m.fields_for_preserving_frag_bitmap().begin(),
                                                   m.fields_for_preserving_frag_bitmap().end());
      // Every stored value other than 1, an unknown one included, reads as a rewrite of rows, so
      // this choice cannot fail.
      out.update_mode =
          m.update_mode() == 1 ? UpdateMode::kRewriteColumns : UpdateMode::kRewriteRows;
      if (m.has_inserted_rows()) out.inserted_rows_filter = key_filter_from(m.inserted_rows());
      return Operation(std::move(out));
    }
    case T::kProject: {
      TRY_ASSIGN(auto schema, schema_from_fields(message.project().schema()));
      return Operation(op::Project{std::move(schema)});
    }
    case T::kUpdateConfig: {
      TRY_ASSIGN(auto out, update_config_from(message.update_config()));
      return Operation(std::move(out));
    }
    case T::kDataReplacement: {
      op::DataReplacement out;
      for (auto& g : *message.mutable_data_replacement()->mutable_replacements()) {
        // Without this test the accessor would return a default message, and a group with no file
        // would turn into a replacement by a data file with default fields.
        if (!g.has_new_file()) {
          return fail(TorvoError::invalid_input("DataReplacementGroup must have a new_file"));
        }
        out.replacements.push_back(
            {g.fragment_id(), data_file_from_pb(g.new_file())});
      }
      return Operation(std::move(out));
    }
    case T::kUpdateMemWalState: {
      TRY_ASSIGN(auto gens, generations_from(message.update_mem_wal_state().merged_generations()));
      return Operation(op::UpdateMemWalState{std::move(gens)});
    }
    case T::kClone: {
      const auto& m = message.clone();
      op::Clone out;
      out.is_shallow = m.is_shallow();
      // Presence is kept for the two optional names, so an empty name stays distinct from none.
      if (m.has_ref_name()) out.ref_name = m.ref_name();
      out.ref_version = m.ref_version();
      out.ref_path = m.ref_path();
      if (m.has_branch_name()) out.branch_name = m.branch_name();
      return Operation(std::move(out));
    }
    case T::kUpdateBases: {
      op::UpdateBases out;
      for (const auto& b : message.update_bases().new_bases())
        out.new_bases.push_back(base_path_from_pb(b));
      return Operation(std::move(out));
    }
    // An operation this message definition does not know also ends here, since protobuf keeps its
    // field as unknown and leaves the oneof unset. The switch has no default, which lets a
    // compiler warn when a new operation has no case.
    case T::OPERATION_NOT_SET:
      break;
  }
  return fail(TorvoError::internal("Transaction message did not contain an operation"));
}

// Visitor that writes the held alternative into `out`. Each overload calls the `mutable_` accessor
// of its operation even when there is nothing to store, and that call selects the oneof member: an
// Append without fragments still reads back as an Append. There is no catch-all overload, so a new
// alternative does not compile until it has its own.
struct OperationWriter {
  pb::Transaction& out;

  void operator()(const op::Append& o) {
    fragments_to(o.fragments, out.mutable_append()->mutable_fragments());
  }
  void operator()(const op::Delete& o) {
    auto* m = out.mutable_delete_();
    fragments_to(o.updated_fragments, m->mutable_updated_fragments());
    m->mutable_deleted_fragment_ids()->Add(o.deleted_fragment_ids.begin(),
                                           o.deleted_fragment_ids.end());
    m->set_predicate(o.predicate);
  }
  void operator()(const op::Overwrite& o) {
    auto* m = out.mutable_overwrite();
    fragments_to(o.fragments, m->mutable_fragments());
    schema_to_fields(o.schema, m->mutable_schema(), m->mutable_schema_metadata());
    if (o.config_upsert_values) {
      // Entries as the runtime writes them, key and value both (see schema_to_fields).
      m->mutable_config_upsert_values()->insert(o.config_upsert_values->begin(),
                                                o.config_upsert_values->end());
    }
    if (o.initial_bases) {
      for (const auto& b : *o.initial_bases) *m->add_initial_bases() = base_path_to_pb(b);
    }
  }
  void operator()(const op::CreateIndex& o) {
    auto* m = out.mutable_create_index();
    for (const auto& i : o.new_indices) *m->add_new_indices() = index_to_pb(i);
    for (const auto& i : o.removed_indices) *m->add_removed_indices() = index_to_pb(i);
  }
  void operator()(const op::Rewrite& o) {
    auto* m = out.mutable_rewrite();
    // Writes the grouped form alone. A rewrite read from the message's own two lists is therefore
    // stored with one group when it is written again.
    for (const auto& g : o.groups) {
      auto* group = m->add_groups();
      fragments_to(g.old_fragments, group->mutable_old_fragments());
      fragments_to(g.new_fragments, group->mutable_new_fragments());
    }
    for (const auto& r : o.rewritten_indices) {
      auto* ri = m->add_rewritten_indices();
      // The `mutable_` calls mark the two ids and the details as present whatever they contain,
      // which is what `rewritten_index_from` requires; empty details still pass its test.
      ri->mutable_old_id()->set_uuid(uuid_bytes(r.old_id));
      ri->mutable_new_id()->set_uuid(uuid_bytes(r.new_id));
      ri->mutable_new_index_details()->set_type_url(r.new_index_details.type_url);
      ri->mutable_new_index_details()->set_value(r.new_index_details.value);
      ri->set_new_index_version(r.new_index_version);
      if (r.new_index_files) {
        for (const auto& f : *r.new_index_files) {
          auto* file = ri->add_new_index_files();
          file->set_path(f.path);
          file->set_size_bytes(f.size_bytes);
        }
      }
    }
  }
  void operator()(const op::DataReplacement& o) {
    auto* m = out.mutable_data_replacement();
    for (const auto& r : o.replacements) {
      auto* g = m->add_replacements();
      g->set_fragment_id(r.fragment_id);
      *g->mutable_new_file() = data_file_to_pb(r.new_file);
    }
  }
  void operator()(const op::Merge& o) {
    auto* m = out.mutable_merge();
    fragments_to(o.fragments, m->mutable_fragments());
    schema_to_fields(o.schema, m->mutable_schema(), m->mutable_schema_metadata());
  }
  void operator()(const op::Restore& o) { out.mutable_restore()->set_version(o.version); }
  void operator()(const op::ReserveFragments& o) {
    out.mutable_reserve_fragments()->set_num_fragments(o.num_fragments);
  }
  void operator()(const op::Update& o) {
    auto* m = out.mutable_update();
    m->mutable_removed_fragment_ids()->Add(o.removed_fragment_ids.begin(),
                                           o.removed_fragment_ids.end());
    fragments_to(o.updated_fragments, m->mutable_updated_fragments());
    fragments_to(o.new_fragments, m->mutable_new_fragments());
    m->mutable_fields_modified()->Add(o.fields_modified.begin(), o.fields_modified.end());
    generations_to(o.merged_generations, m->mutable_merged_generations());
    m->mutable_fields_for_preserving_frag_bitmap()->Add(o.fields_for_preserving_frag_bitmap.begin(),
                                                        o.fields_for_preserving_frag_bitmap.end());
    // The enum is chosen by name for both modes, so a mode other than `kRewriteColumns` is written
    // as a rewrite of rows, matching the fallback on reading.
    m->set_update_mode(o.update_mode == UpdateMode::kRewriteColumns
                           ? pb::Transaction::REWRITE_COLUMNS
                           : pb::Transaction::REWRITE_ROWS);
    if (o.inserted_rows_filter) key_filter_to(*o.inserted_rows_filter, m->mutable_inserted_rows());
  }
  void operator()(const op::Project& o) {
    schema_to_fields(o.schema, out.mutable_project()->mutable_schema());
  }
  // Writes the newer form only. An update read from the older maps has already been converted, so
  // storing it again changes its form but not its effect.
  void operator()(const op::UpdateConfig& o) {
    auto* m = out.mutable_update_config();
    // Each update is written only if it is set, because touching the `mutable_` accessor makes it
    // present. An empty replacing update clears its target and must stay distinct from no update.
    if (o.config_updates) update_map_to(*o.config_updates, m->mutable_config_updates());
    if (o.table_metadata_updates) {
      update_map_to(*o.table_metadata_updates, m->mutable_table_metadata_updates());
    }
    if (o.schema_metadata_updates) {
      update_map_to(*o.schema_metadata_updates, m->mutable_schema_metadata_updates());
    }
    // Entries as the runtime writes them, a zero key and an empty update included (see
    // schema_to_fields).
    for (const auto& [id, update] : o.field_metadata_updates) {
      update_map_to(update, &(*m->mutable_field_metadata_updates())[id]);
    }
  }
  void operator()(const op::UpdateMemWalState& o) {
    generations_to(o.merged_generations,
                   out.mutable_update_mem_wal_state()->mutable_merged_generations());
  }
  void operator()(const op::Clone& o) {
    auto* m = out.mutable_clone();
    m->set_is_shallow(o.is_shallow);
    if (o.ref_name) m->set_ref_name(*o.ref_name);
    m->set_ref_version(o.ref_version);
    m->set_ref_path(o.ref_path);
    if (o.branch_name) m->set_branch_name(*o.branch_name);
  }
  void operator()(const op::UpdateBases& o) {
    auto* m = out.mutable_update_bases();
    for (const auto& b : o.new_bases) *m->add_new_bases() = base_path_to_pb(b);
  }
};

}  // namespace

// The index is within the table as long as the assertion beside the table holds.
std::string_view operation_name(const Operation& operation) {
  return kOperationNames[operation.index()];
}

// A missing region id is refused, while the generation is passed on as it is: one that was not
// stored reads as 0.
Result<MergedGeneration> MergedGeneration::try_from_pb(const pb::MergedGeneration& message) {
  if (!message.has_region_id()) {
    return fail(TorvoError::invalid_input("Missing region_id in MergedGeneration"));
  }
  TRY_ASSIGN(auto region, uuid_from_pb_bytes(message.region_id().uuid()));
  return MergedGeneration{region, message.generation()};
}

// Gives code outside this unit the same conversion the operations use, the template above being
// local.
Result<std::vector<MergedGeneration>> merged_generations_from_pb(
    const google::protobuf::RepeatedPtrField<pb::MergedGeneration>& messages) {
  return generations_from(messages);
}

pb::MergedGeneration MergedGeneration::to_pb() const {
  pb::MergedGeneration m;
  m.mutable_region_id()->set_uuid(uuid_bytes(region_id));
  m.set_generation(generation);
  return m;
}

namespace {

// Applies an update in one of two ways. Take a target {a: 1, b: 2, c: 5} and the entries a=3 and b
// without a value. Replacing gives {a: 3}, since everything old is dropped first. Merging gives
// {a: 3, c: 5}, since b is erased and c is not named. It is a template so that both public `apply`
// overloads share the same rules.
template <typename Map>
void apply_update_map(const UpdateMap& update, Map& target) {
  if (update.replace) {
    target.clear();
    for (const auto& e : update.update_entries) {
      if (e.value) target[e.key] = *e.value;
    }
    return;
  }
  // Order counts here: when a key occurs twice, the later entry decides whether it is set or
  // erased.
  for (const auto& e : update.update_entries) {
    if (e.value) {
      target[e.key] = *e.value;
    } else {
      target.erase(e.key);
    }
  }
}

}  // namespace

void UpdateMap::apply(std::map<std::string, std::string>& target) const {
  apply_update_map(*this, target);
}
void UpdateMap::apply(Metadata& target) const { apply_update_map(*this, target); }

// A given uuid is used as it is, and a new one is made only when none is given. The uuid becomes
// part of the file name, so a caller that supplies one decides which file the transaction goes to.
Transaction Transaction::create(uint64_t read_version, Operation operation,
                                std::optional<std::string> uuid, std::optional<std::string> tag,
                                std::optional<TransactionProperties> properties) {
  Transaction t;
  t.read_version = read_version;
  t.uuid = uuid ? std::move(*uuid) : uuid_to_string(new_uuid());
  t.operation = std::move(operation);
  t.tag = std::move(tag);
  // The properties are held through a shared pointer to a const map, so copies of the transaction
  // can share one map. Properties passed as an empty map still give a non-null pointer, which
  // equality tells apart from none.
  if (properties) {
    t.transaction_properties =
        std::make_shared<const TransactionProperties>(std::move(*properties));
  }
  return t;
}

// Takes the message by value so that its strings can be moved out. The operation is converted
// first, being the one step that can fail; after it the remaining members are copied or moved
// over.
Result<Transaction> Transaction::from_pb(pb::Transaction message) {
  TRY_ASSIGN(auto operation, operation_from(message));
  Transaction t;
  t.operation = std::move(operation);
  t.read_version = message.read_version();
  t.uuid = std::move(*message.mutable_uuid());
  // An empty tag reads as no tag, and an empty property map below reads as no properties. A
  // transaction that had either one set but empty is therefore not equal to itself after a round
  // trip.
  if (!message.tag().empty()) t.tag = std::move(*message.mutable_tag());
  if (!message.transaction_properties().empty()) {
    t.transaction_properties = std::make_shared<const TransactionProperties>(
        message.transaction_properties().begin(), message.transaction_properties().end());
  }
  return t;
}

bool operator==(const Transaction& a, const Transaction& b) {
  auto same_props = [](const auto& x, const auto& y) {
    // The maps are compared by content, not by pointer, and the early return keeps a null pointer
    // from being dereferenced. None equals none, but none does not equal an empty map.
    if (!x || !y) return !x && !y;
    return *x == *y;
  };
  return a.read_version == b.read_version && a.uuid == b.uuid && a.operation == b.operation &&
         a.tag == b.tag && same_props(a.transaction_properties, b.transaction_properties);
}

pb::Transaction transaction_to_protobuf(const Transaction& transaction) {
  pb::Transaction out;
  out.set_read_version(transaction.read_version);
  out.set_uuid(transaction.uuid);
  if (transaction.tag) out.set_tag(*transaction.tag);
  // Written by the protobuf runtime, key and value both also when one is empty ({"k": ""} is
  // 0A 01 6B 12 00 inside its entry), as the schema metadata above: readers decode it as the
  // shorter entry, and the transaction files already stored hold this form.
  if (transaction.transaction_properties) {
    out.mutable_transaction_properties()->insert(transaction.transaction_properties->begin(),
                                                 transaction.transaction_properties->end());
  }
  // Comes down to one `mutable_` operation accessor, so the result has exactly one operation set
  // and passes `check_transaction`.
  std::visit(OperationWriter{out}, transaction.operation);
  return out;
}

// Stops at the first bad entry in key order and names it in the error, `what` being the start of
// the label. The key is checked before its value, so it is known to be good text by the time it is
// quoted in the value's label.
Result<void> check_text_map(const std::map<std::string, std::string>& map, std::string_view what) {
  for (const auto& [key, value] : map) {
    TRY(check_utf8_text(key, fmt::format("{} key", what)));
    TRY(check_utf8_text(value, fmt::format("{} value of {}", what, debug_quote(key))));
  }
  return {};
}

Result<void> check_bases_text(const std::vector<BasePath>& bases) {
  for (const BasePath& base : bases) {
    if (base.name) TRY(check_utf8_text(*base.name, "Base path name"));
    TRY(check_utf8_text(base.path, "Base path"));
  }
  return {};
}

namespace {

// An entry without a value is a removal, so only its key is checked. An absent update has no text
// and passes.
Result<void> check_update_text(const std::optional<UpdateMap>& update, std::string_view what) {
  if (!update) return {};
  for (const UpdateMapEntry& entry : update->update_entries) {
    TRY(check_utf8_text(entry.key, fmt::format("{} key", what)));
    if (entry.value) {
      TRY(check_utf8_text(*entry.value,
                          fmt::format("{} value of {}", what, debug_quote(entry.key))));
    }
  }
  return {};
}

// Visitor that checks the text an operation brings in itself. Unlike `OperationWriter` it has a
// catch-all, so a new operation that carries text compiles without an overload here and goes
// unchecked until it gets one.
struct OperationTextCheck {
  Result<void> operator()(const op::Delete& d) const {
    return check_utf8_text(d.predicate, "Delete predicate");
  }
  Result<void> operator()(const op::Overwrite& o) const {
    TRY(check_schema_text(o.schema.fields, o.schema.metadata));
    if (o.config_upsert_values) TRY(check_text_map(*o.config_upsert_values, "Config"));
    if (o.initial_bases) TRY(check_bases_text(*o.initial_bases));
    return {};
  }
  Result<void> operator()(const op::CreateIndex& c) const {
    // Only the names of added indices are checked; the removed entries are not looked at.
    for (const IndexMetadata& index : c.new_indices) {
      TRY(check_utf8_text(index.name, "Index name"));
    }
    return {};
  }
  Result<void> operator()(const op::Merge& m) const {
    return check_schema_text(m.schema.fields, m.schema.metadata);
  }
  Result<void> operator()(const op::Project& p) const {
    return check_schema_text(p.schema.fields, p.schema.metadata);
  }
  Result<void> operator()(const op::UpdateConfig& u) const {
    TRY(check_update_text(u.config_updates, "Config"));
    TRY(check_update_text(u.table_metadata_updates, "Table metadata"));
    TRY(check_update_text(u.schema_metadata_updates, "Schema metadata"));
    // The field id goes into the label, so an error tells which field's metadata holds the bad
    // text.
    for (const auto& [id, update] : u.field_metadata_updates) {
      TRY(check_update_text(update, fmt::format("Field with id {} metadata", id)));
    }
    return {};
  }
  Result<void> operator()(const op::Clone& c) const {
    if (c.ref_name) TRY(check_utf8_text(*c.ref_name, "Clone reference name"));
    TRY(check_utf8_text(c.ref_path, "Clone source path"));
    if (c.branch_name) TRY(check_utf8_text(*c.branch_name, "Clone branch name"));
    return {};
  }
  Result<void> operator()(const op::UpdateBases& u) const { return check_bases_text(u.new_bases); }
  // Chosen when no overload above fits. For the operations listed above, the non-template overload
  // wins because it matches equally well.
  template <class Other>
  Result<void> operator()(const Other&) const {
    return {};
  }
};

}  // namespace

// Checks the tag, then the properties, then the operation, and returns the first failure. The uuid
// is not among the texts checked.
Result<void> check_transaction_text(const Transaction& transaction) {
  if (transaction.tag) TRY(check_utf8_text(*transaction.tag, "Transaction tag"));
  if (transaction.transaction_properties) {
    TRY(check_text_map(*transaction.transaction_properties, "Transaction property"));
  }
  return std::visit(OperationTextCheck{}, transaction.operation);
}

// Read version 12 and uuid "ab" give "12-ab.txn". The overload of `write_transaction_file` for
// messages builds the same name from the message, so the two must change together.
std::string transaction_file_name(const Transaction& transaction) {
  return std::to_string(transaction.read_version) + '-' + transaction.uuid + ".txn";
}

Result<std::string> write_transaction_file(const io::ObjectStore& store, const io::ObjectPath& base,
                                           const Transaction& transaction) {
  return write_transaction_file(store, base, transaction_to_protobuf(transaction));
}

// A message with a read version and a fresh uuid but no operation yet. One has to be set before
// the message can be read back, because `check_transaction` refuses it otherwise.
pb::Transaction new_transaction(uint64_t read_version) {
  pb::Transaction txn;
  txn.set_read_version(read_version);
  txn.set_uuid(uuid_to_string(new_uuid()));
  return txn;
}

Result<std::string> write_transaction_file(const io::ObjectStore& store, const io::ObjectPath& base,
                                           const pb::Transaction& transaction) {
  std::string name = std::to_string(transaction.read_version()) + '-' + transaction.uuid() + ".txn";
  // The buffer is sized from the message before it is filled, so the message must not change
  // between this line and the serialization below.
  std::vector<uint8_t> bytes(transaction.ByteSizeLong());
  // Its properties and other maps in key order: one transaction is always the same bytes.
  // Every map entry carries its key and its value field, an empty value message too (as
  // "12 00"), which is how the protobuf runtime writes map entries. An entry missing either
  // field reads back as its default, so both forms decode to the same transaction, and every
  // file written so far has this one.
  io::serialize_in_order(transaction, bytes.data(), bytes.size());
  // Named by its own uuid, and read only through the manifest that commits it.
  const io::ObjectPath path = base.child("_transactions").child(name);
  if (store.local_files()) {
    // Written in place, as one file: the local commit flushes it before the manifest that
    // names it is published.
    TRY(store.put_new(path, bytes));
    // The bare name is returned, without the `_transactions` directory, because
    // `read_transaction_file` adds that directory itself.
    return name;
  }
  // One plain put of the whole file, whatever its size: a writer would send a large one as a
  // multipart upload.
  auto put = store.inner->put(path, io::PutPayload(io::Bytes::from_vector(std::move(bytes))));
  if (!put) return fail(io::io_error(std::move(put).error()));
  return name;
}

Result<pb::Transaction> read_transaction_file(const io::ObjectStore& store,
                                              const io::ObjectPath& base, const std::string& name) {
  // Fetched whole in one request. A file the manifest names and the store does not have is a
  // damaged table, reported as the store's failure (IO) on every store, a local one included.
  auto got = store.inner->get(base.child("_transactions").child(name));
  // The request and the reading of its body can fail separately, so both results are checked, and
  // both failures are reported as IO errors.
  if (!got) return fail(io::io_error(std::move(got).error()));
  auto bytes = got->bytes();
  if (!bytes) return fail(io::io_error(std::move(bytes).error()));
  TRY_ASSIGN(auto txn, decode_transaction(bytes->span()));
  // Bytes that parse may still lack an operation. Refusing them here means that a message returned
  // from this function has one.
  TRY(check_transaction(txn));
  return txn;
}

Result<pb::Transaction> decode_transaction(std::span<const uint8_t> bytes) {
  // The runtime parse says only whether it failed, and keeps a known field of the wrong wire
  // type as unknown; the walk refuses such bytes first and says why.
  TRY(encoding::check_wire(bytes, *pb::Transaction::descriptor()));
  pb::Transaction txn;
  // The protobuf call takes its length as an int. A span of 2^31 bytes would turn negative in the
  // cast, so such a size is refused before the parse is tried.
  if (bytes.size() > INT32_MAX ||
      !txn.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return fail(TorvoError::io(box_text("failed to decode Protobuf message: Transaction")));
  }
  return txn;
}

// The full way back from a file to a `Transaction`. Fragments, ids and schemas are converted only
// in the last step, so a file that `read_transaction_file` accepts can still fail here.
Result<Transaction> read_transaction_record(const io::ObjectStore& store,
                                            const io::ObjectPath& base, const std::string& name) {
  TRY_ASSIGN(auto message, read_transaction_file(store, base, name));
  return Transaction::from_pb(std::move(message));
}

// Looks only at whether an operation is set; what the operation contains is left to
// `Transaction::from_pb`.
Result<void> check_transaction(const pb::Transaction& transaction) {
  if (transaction.operation_case() == pb::Transaction::OPERATION_NOT_SET) {
    return fail(TorvoError::internal("Transaction message did not contain an operation"));
  }
  return {};
}

// Answers whether the bytes hold a transaction of a narrow kind: one append or one index change,
// with every record in it readable. A false means only that this walk did not accept the bytes,
// not that they are damaged, since any other operation gives false too.
bool plain_transaction(std::span<const uint8_t> bytes) {
  using namespace encoding;
  // The same size limit as in `decode_transaction`, so bytes too long for the parse are not
  // accepted here.
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return false;
  // Each record of the operation read and converted as the parse's conversion converts it.
  auto records = [](std::span<const uint8_t> operation, auto converts, uint64_t repeated) {
    // `repeated` is a bit mask in which bit n stands for field n, and it also serves as the list
    // of allowed fields: a field whose bit is clear makes the walk fail.
    return fields_once(
        operation,
        [&](uint32_t field, uint32_t type, Wire& w) {
          std::span<const uint8_t> record;
          // The range test must come first. Shifting a 64-bit value by 64 or more is undefined,
          // and field numbers come from the bytes, so they can be that large. The record is
          // converted only after it has been read as a message field.
          return field < 64 && ((repeated >> field) & 1) != 0 && message_field(w, type, record) &&
                 converts(record);
        },
        repeated);
  };
  // The converted fragment is thrown away; only whether the conversion succeeded counts.
  auto fragment = [](std::span<const uint8_t> b) { return fragment_from_wire(b).has_value(); };
  auto index = [](std::span<const uint8_t> b) { return index_wire_readable(b); };
  uint32_t operation = 0;
  Entries properties;
  const bool read = fields_once(
      bytes,
      [&](uint32_t field, uint32_t type, Wire& w) {
        // These variables, like `properties` above, only receive what the field readers produce.
        // Nothing is returned from them, because the answer depends on whether each field could be
        // read.
        uint64_t read_version = 0;
        std::string_view text;
        std::span<const uint8_t> message;
        switch (field) {
          case 1:
            return uint_field(w, type, read_version);
          case 2:
          case 3:
            return ascii_field(w, type, text);
          case 4:
            return map_entry(w, type, properties, true);
          case 100:  // append: its fragments
          case 103:  // index change: the new and the removed entries
            // A later member replaces the first in the parse.
            if (operation != 0) return false;
            // Remembers which operation was seen, both to refuse a second one and to tell at the
            // end that there was one. An append allows records in field 1, an index change in
            // fields 1 and 2.
            operation = field;
            return message_field(w, type, message) &&
                   (field == 100 ? records(message, fragment, uint64_t{1} << 1)
                                 : records(message, index, uint64_t{1} << 1 | uint64_t{1} << 2));
          default:
            // Any field not listed ends the walk with false, the other operations included. A
            // field added to the transaction message therefore makes its bytes not plain until it
            // gets a case here.
            return false;
        }
      },
      uint64_t{1} << 4);
  // A walk can succeed on bytes without any operation, such as a lone read version, so having seen
  // one is a separate condition.
  return read && operation != 0;
}

}  // namespace torvo::table
