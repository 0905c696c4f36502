#include "torvo/dataset/index/merge.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "torvo/core/json_text.h"
#include "torvo/core/schema.h"
#include "torvo/dataset/index/build.h"
#include "torvo/dataset/index/training.h"
#include "torvo/dataset/index/vector_maintenance.h"
#include "torvo/dataset/index_lookup/deletion_mask.h"
#include "torvo/dataset/index_lookup/location.h"
#include "torvo/dataset/index_lookup/open.h"
#include "torvo/index/index_store.h"
#include "torvo/index/inverted/index.h"
#include "torvo/index/registry.h"
#include "torvo/index/scalar/json.h"
#include "torvo/table/row_id_sets.h"

namespace torvo::dsindex {

Result<index::RetainedRowFilter> retained_row_filter(const Dataset& dataset,
                                                     const RoaringBitmap& covered) {
  index::RetainedRowFilter filter;
  std::vector<const table::Fragment*> kept;
  for (const auto& f : *dataset.manifest().fragments) {
    if (f.id > UINT32_MAX || !covered.contains(static_cast<uint32_t>(f.id))) continue;
    filter.kept_fragments.add(static_cast<uint32_t>(f.id));
    kept.push_back(&f);
  }
  if (dataset.manifest().uses_stable_row_ids()) {
    // A row keeps its id when an update rewrites it into a new fragment, and its old slot stays
    // behind as a deleted row: only the ids whose live row is in a kept fragment still have the
    // values the index holds for them.
    TRY_ASSIGN(auto sequences, load_row_id_sequences(dataset, kept));
    TRY_ASSIGN(auto locations, dataset.row_id_index());
    RowAddrTreeMap ids;
    for (const auto& s : sequences) {
      auto members = table::row_id_set(*s);
      auto it = members.iter();
      if (!it) return fail(TorvoError::internal("a fragment's row ids hold a whole range"));
      while (auto id = it->next()) {
        const auto at = locations->get(*id);
        if (at && filter.kept_fragments.contains(static_cast<uint32_t>(*at >> 32))) ids.insert(*id);
      }
    }
    filter.row_ids = std::move(ids);
  }
  return filter;
}

namespace {

// The parameters a new index of the entry's kind and settings is built with. A JSON index
// answers with its target's; built again it must be a JSON index over the same path.
Result<ScalarIndexParams> rebuild_parameters(const Dataset& dataset, const std::string& column,
                                             const table::IndexMetadata& entry,
                                             const index::ScalarIndex& opened) {
  TRY_ASSIGN(auto params, opened.parameters());
  TRY_ASSIGN(auto details, resolve_index_details(dataset, column, entry));
  if (!details.type_url.ends_with("JsonIndexDetails")) {
    return ScalarIndexParams{std::move(params.index_type), std::move(params.params)};
  }
  TRY_ASSIGN(auto json, index::JsonIndexDetails::decode(details.value));
  nlohmann::json text{{"target_index_type", params.index_type}, {"path", json.path}};
  if (params.params) text["target_index_parameters"] = *params.params;
  TRY_ASSIGN(std::string written, stored_json_text(text, "JSON index parameters"));
  return ScalarIndexParams{"json", std::move(written)};
}

// The details the updated entry records. A full-text index's are made from its parameters, which
// the update built its new partitions with; other kinds keep the old entry's. An entry recorded
// without details leaves the merged one without them (an empty type), so they are still worked
// out from the index's files.
}  // namespace

Result<google::protobuf::Any> rewritten_index_details(const table::IndexMetadata& entry,
                                                      const index::ScalarIndex& opened) {
  google::protobuf::Any out;
  if (const auto* inverted = dynamic_cast<const index::InvertedIndex*>(&opened.unwrapped())) {
    TRY_ASSIGN(auto details, inverted->params().to_details());
    out.set_type_url(std::string(index::kInvertedIndexDetailsUrl));
    out.set_value(details.encode());
  } else if (entry.index_details) {
    out = *entry.index_details;
  }
  return out;
}

Result<std::optional<DeltaMergeOutcome>> merge_scalar_index_deltas(
    const std::shared_ptr<const Dataset>& snapshot,
    const std::vector<const table::IndexMetadata*>& group, const IndexOptimizeOptions& options) {
  if (group.empty()) return fail(TorvoError::index("Append index: no previous index found"));
  const table::IndexMetadata& base = *group.front();
  // Which fragments no entry covers can only be told when every entry records its coverage.
  for (const auto* delta : group) {
    if (!delta->fragment_bitmap) {
      return fail(TorvoError::index("Please upgrade torvo to 0.8+ to use this function"));
    }
  }
  // The indexed column is the field of the first entry's first field id, never the column that
  // happens to carry the index's name.
  const Schema& schema = snapshot->manifest().schema;
  if (base.fields.empty()) {
    return fail(TorvoError::index(fmt::format("Index '{}' has no fields", base.name)));
  }
  const int32_t field_id = base.fields.front();
  if (!field_ancestry(schema.fields, field_id)) {
    return fail(
        TorvoError::index(fmt::format("Append index: column {} does not exist", field_id)));
  }
  TRY_ASSIGN(auto column_path, schema.field_path_of_id(field_id));
  TRY_ASSIGN(auto column, resolve_index_column(schema, column_path, base));
  const auto invalid_deltas = [&] {
    return fail(
        TorvoError::index("Append index: invalid index deltas: " + index_list_debug_text(group)));
  };
  // The system kinds hold no column's values: there is nothing to merge them with.
  const auto system_kind = [](const table::IndexMetadata& e) -> std::optional<std::string_view> {
    if (!e.index_details) return std::nullopt;
    const std::string& url = e.index_details->type_url();
    if (url.ends_with("FragmentReuseIndexDetails")) return "FragmentReuse";
    if (url.ends_with("MemWalIndexDetails")) return "MemWal";
    return std::nullopt;
  };
  size_t system = 0;
  for (const auto* delta : group) system += system_kind(*delta) ? 1 : 0;
  if (system > 0) {
    if (system != group.size()) return invalid_deltas();
    return fail(
        TorvoError::index(fmt::format("Append index: invalid index type: {}", *system_kind(base))));
  }
  size_t vectors = 0;
  for (const auto* delta : group) {
    TRY_ASSIGN(const bool vector, is_vector_index_entry(*snapshot, *delta));
    vectors += vector ? 1 : 0;
  }
  if (vectors > 0) {
    if (vectors != group.size()) return invalid_deltas();
    return merge_vector_index_deltas(snapshot, group, options);
  }
  // The old entry's rows are kept for the live fragments it covers, and only for those: rows of
  // fragments removed since, or no longer covered because their rows were rewritten, hold
  // values the table no longer has. Every other live fragment is read afresh. The fragments of
  // the later entries are among those read: the first entry, the one updated, holds none of
  // their rows, so keeping them as covered would leave their rows out of the merged index.
  TRY_ASSIGN(auto retained, retained_row_filter(*snapshot, *base.fragment_bitmap));
  std::vector<uint32_t> fresh;
  RoaringBitmap merged = retained.kept_fragments;
  for (const auto& f : *snapshot->manifest().fragments) {
    const auto id = static_cast<uint32_t>(f.id);
    if (retained.kept_fragments.contains(id)) continue;
    fresh.push_back(id);
    merged.add(id);
  }
  // One entry that already covers every live fragment has nothing to take in: it stays as it
  // is, rather than being rewritten into an identical copy under a new version.
  if (fresh.empty() && group.size() == 1) return std::optional<DeltaMergeOutcome>();

  // Every entry is opened, and an entry that cannot be opened leaves its name as it is (the other
  // names are still merged): a delta whose files are gone must not be replaced by an index
  // that lacks its rows.
  std::vector<index::ScalarIndexRef> deltas;
  for (const auto* delta : group) {
    auto loaded = open_scalar_index_from_metadata(*snapshot, column.first, *delta);
    if (!loaded) return std::optional<DeltaMergeOutcome>();
    deltas.push_back(std::move(*loaded));
  }
  for (size_t i = 1; i < deltas.size(); ++i) {
    if (deltas[i]->index_type() != deltas[i - 1]->index_type()) return invalid_deltas();
  }
  const auto& opened = deltas.front();
  TRY_ASSIGN(auto params, opened->parameters());
  TRY_ASSIGN(auto plugin, index::IndexPluginRegistry::global()->get_by_name(params.index_type));
  TRY_ASSIGN(auto arrow_field, column.second.to_arrow());
  TRY_ASSIGN(auto request, plugin->new_training_request(params.params.value_or("{}"), arrow_field));
  // Only the fragments the entry lacks are read: no kind needs the table's old rows of the
  // column for an update (each merges the new rows with what it holds).
  const auto criteria = request->criteria();
  TRY_ASSIGN(auto data, load_training_data(snapshot, column.first,
                                           TrainingDataRequest{
                                               .with_row_ids = criteria.needs_row_ids,
                                               .with_row_addrs = criteria.needs_row_addrs,
                                           },
                                           true, fresh));
  DeltaMergeOutcome out;
  out.merged_uuid = table::new_uuid();
  const io::ObjectPath merged_dir = index_dir(*snapshot, table::uuid_to_string(out.merged_uuid));
  // The merged entry lists what this merge writes, whatever a cleanup meanwhile left of it.
  const auto record = record_index_files(*snapshot, merged_dir);
  // The merged index holds the rows of every entry's fragments, so it replaces every entry of the
  // name, not the newest alone: an older entry left beside it would go on covering fragments the
  // merged index covers too, so two entries of the name would answer for the same rows.
  for (const auto* delta : group) out.consumed_deltas.push_back(delta);
  if (retained.kept_fragments.isEmpty()) {
    // Nothing the entries covered is left (every such fragment was deleted, say): the index is
    // built afresh from the rows read, with the old index's parameters. An update would carry
    // over what a kind keeps beside its rows; a full-text index would keep its old partitions.
    TRY_ASSIGN(auto rebuild, rebuild_parameters(*snapshot, column.first, base, *opened));
    TRY_ASSIGN(auto built, build_scalar_index(ScalarIndexBuild{
                               .dataset = snapshot,
                               .column = column.first,
                               .uuid = table::uuid_to_string(out.merged_uuid),
                               .params = std::move(rebuild),
                               .train = true,
                               .fragments = std::nullopt,
                               .preprocessed = std::move(data),
                               .progress = std::make_shared<NoopIndexBuildProgress>(),
                           }));
    out.merged_fragment_bitmap = std::move(merged);
    out.merged_details.set_type_url(built.index_details.type_url);
    out.merged_details.set_value(built.index_details.value);
    out.merged_index_version = static_cast<int32_t>(built.index_version);
    out.merged_files = recorded_index_files(*record);
    return std::optional<DeltaMergeOutcome>(std::move(out));
  }
  TRY_ASSIGN(auto store,
             index_store_for_new_index(*snapshot, table::uuid_to_string(out.merged_uuid)));
  TRY(opened->update(*data, *store, &retained));
  out.merged_fragment_bitmap = std::move(merged);
  TRY_ASSIGN(out.merged_details, rewritten_index_details(base, *opened));
  // The updated index says which version its files are, when it knows: an entry that came
  // without a version does not pass that on to the merged one.
  out.merged_index_version = base.index_version;
  if (auto version = opened->updated_index_version()) {
    out.merged_index_version = static_cast<int32_t>(*version);
  }
  out.merged_files = recorded_index_files(*record);
  return std::optional<DeltaMergeOutcome>(std::move(out));
}

Result<void> optimize_indices(std::shared_ptr<Dataset>& dataset,
                              const IndexOptimizeOptions& options) {
  return optimize_index_deltas(dataset, options, merge_scalar_index_deltas);
}

}  // namespace torvo::dsindex
