/*
 * Turns an index's table entry into a usable handle: a cache lookup by uuid comes first, then the
 * entry is loaded, its details are settled, a plugin is picked from them, and the plugin loads the
 * index from its store. Details come from the entry when it records them and otherwise from the
 * column type and the files in the index directory. If a fragment-reuse index holds row id maps,
 * the loaded index is wrapped so that its answers name current row addresses. The dataset's index
 * cache is the shared state, holding inferred details and opened scalar indexes under separate
 * keys.
 */
#include "torvo/dataset/index/open.h"

#include <fmt/format.h>

#include "torvo/core/field_path.h"
#include "torvo/dataset/index/frag_reuse.h"
#include "torvo/dataset/index/location.h"
#include "torvo/dataset/index/lookup.h"
#include "torvo/index/inverted/params.h"
#include "torvo/table/transaction.h"

namespace torvo::dsindex {

namespace {

// Inferred details as an index-cache value ("type/<uuid>").
struct CachedDetails {
  index::IndexDetails details;
  uint64_t deep_size_within(DeepSizeContext&) const {
    return details.type_url.capacity() + details.value.capacity();
  }
  static uint64_t cache_entry_size(const CachedDetails& v) {
    // Counts string capacity, not length, since that is what is allocated: capacities of 40 and
    // 100 weigh 16 + 40 + 100 = 156.
    return 16 + v.details.type_url.capacity() + v.details.value.capacity();
  }
};

// An opened scalar index as an index-cache value. The index kinds cache their parts under the
// index's own scope, where those are weighed; this entry only holds the handle.
struct CachedScalarIndex {
  index::ScalarIndexRef index;
  uint64_t deep_size_within(DeepSizeContext&) const { return 0; }
  static uint64_t cache_entry_size(const CachedScalarIndex&) { return 24 + sizeof(void*) * 8; }
};

// An opened index whose answers pass through `rewrite` (each row set on its own).
class RewrittenAnswers final : public index::ScalarIndex {
 public:
  RewrittenAnswers(index::ScalarIndexRef inner, RowSetRewrite rewrite)
      : inner_(std::move(inner)), rewrite_(std::move(rewrite)) {}
  index::IndexType index_type() const override { return inner_->index_type(); }
  Result<index::SearchResult> search(const index::ScalarQuery& query,
                                     index::IndexSearchMetrics* metrics) override {
    // The inner index answers in the addresses it was written with, so the selected rows and the
    // null rows both need the rewrite. Rewriting only one would leave a result that mixes old and
    // new addresses. An error from either rewrite fails the whole search.
    TRY_ASSIGN(auto result, inner_->search(query, metrics));
    TRY_ASSIGN(result.rows.selected, rewrite_(result.rows.selected));
    TRY_ASSIGN(result.rows.nulls, rewrite_(result.rows.nulls));
    return result;
  }
  Result<std::string> statistics() override { return inner_->statistics(); }
  Result<void> prewarm() override { return inner_->prewarm(); }
  // Passed through as the inner index reports it; the rewrite applies to search answers only.
  Result<RoaringBitmap> calculate_included_frags() override {
    return inner_->calculate_included_frags();
  }
  Result<void> update(index::BatchStream& new_data, index::IndexStore& dest) override {
    return inner_->update(new_data, dest);
  }
  Result<void> remap(const index::RowAddrMapping& mapping, index::IndexStore& dest) override {
    return inner_->remap(mapping, dest);
  }

 private:
  index::ScalarIndexRef inner_;
  RowSetRewrite rewrite_;
};

index::IndexDetails details_record(std::string_view url, std::string value = {}) {
  return index::IndexDetails{std::string(url), std::move(value)};
}

// A nullable label-list column of a versioned index must say how its nulls were stored.
Result<void> check_label_list_nulls(const Dataset& dataset, std::string_view column,
                                    const table::IndexMetadata& entry,
                                    index::TorvoIndexStore& store) {
  const Field* field = resolve_field_path(dataset.manifest().schema.fields, column);
  // Nothing to check when the column does not resolve, cannot hold nulls, or the entry's version
  // is 0 or lower. A nullable column with version 1 goes on to open the lookup file and look for
  // the key in its schema metadata.
  if (field == nullptr || !field->nullable || entry.index_version <= 0) return {};
  TRY_ASSIGN(auto reader, store.open_index_file("bitmap_page_lookup.torvo"));
  if (reader->schema()->metadata().contains(std::string(kLabelListNullsKey))) return {};
  return fail(TorvoError::internal(fmt::format(
      "LabelList index {} is missing required metadata key {}", entry.name, kLabelListNullsKey)));
}

}  // namespace

Result<index::IndexDetails> resolve_index_details(const Dataset& dataset, std::string_view column,
                                                  const table::IndexMetadata& entry) {
  // Recorded details win outright, so neither the column nor the index directory is looked at in
  // this case.
  if (entry.index_details) {
    return index::IndexDetails{entry.index_details->type_url(), entry.index_details->value()};
  }
  return infer_index_details_from_files(dataset, column, entry);
}

namespace {

// The details of a full-text index from the "params" of its metadata.torvo, if readable.
std::optional<index::IndexDetails> stored_inverted_details(const Dataset& dataset,
                                                           const table::IndexMetadata& entry) {
  // Each failure on the way, from opening the store to encoding the details, becomes nullopt
  // instead of an error, so unreadable parameters do not stop the index from being opened.
  auto store = index_store_for_index(dataset, entry);
  if (!store) return std::nullopt;
  auto reader = (*store)->open_index_file("metadata.torvo");
  if (!reader) return std::nullopt;
  const auto& metadata = (*reader)->schema()->metadata();
  auto params_text = metadata.find("params");
  if (params_text == metadata.end()) return std::nullopt;
  auto params = index::InvertedIndexParams::from_json(params_text->second);
  if (!params) return std::nullopt;
  auto details = params->to_details();
  if (!details) return std::nullopt;
  return details_record(kInvertedDetailsUrl, details->encode());
}

}  // namespace

Result<index::IndexDetails> infer_index_details_from_files(const Dataset& dataset,
                                                           std::string_view column,
                                                           const table::IndexMetadata& entry) {
  const std::string key = "type/" + table::uuid_to_string(entry.uuid);
  // The key holds the uuid alone, so a hit skips the column lookup and the file probes, and the
  // column argument plays no part in it.
  if (auto hit = dataset.index_cache().get<CachedDetails>(key)) return hit->details;
  TRY_ASSIGN(auto dir, index_dir(dataset, entry));
  const Field* field = resolve_field_path(dataset.manifest().schema.fields, column);
  if (field == nullptr) {
    return fail(TorvoError::internal(
        fmt::format("Index refers to column {} which does not exist in dataset schema", column)));
  }
  TRY_ASSIGN(auto type, field->data_type());
  index::IndexDetails details;
  // The list type must be tested before the files: a label-list index also keeps a
  // bitmap_page_lookup.torvo, so probing first would take it for a plain bitmap index.
  if (type.id() == arrow::TypeId::kList) {
    details = details_record(kLabelListDetailsUrl);
  } else {
    TRY_ASSIGN(bool bitmap, dataset.store()->exists(dir.child("bitmap_page_lookup.torvo")));
    if (bitmap) {
      details = details_record(index::kBitmapDetailsUrl);
    } else {
      // Reached only without a bitmap lookup file. Either metadata.torvo or invert.torvo marks a
      // full-text index, and the second is probed only when the first is absent. A directory with
      // just invert.torvo gets the full-text url with an empty value; one with none of the three
      // files is taken as a BTree.
      TRY_ASSIGN(bool metadata, dataset.store()->exists(dir.child("metadata.torvo")));
      bool inverted = metadata;
      if (!metadata) {
        TRY_ASSIGN(inverted, dataset.store()->exists(dir.child("invert.torvo")));
      }
      details =
          inverted ? details_record(kInvertedDetailsUrl) : details_record(index::kBTreeDetailsUrl);
      // The tokenizer parameters stored with the index become its details; when they cannot be
      // read, the default (empty) details stand.
      if (metadata) {
        if (auto stored = stored_inverted_details(dataset, entry)) details = std::move(*stored);
      }
    }
  }
  // Errors return before this point, so a failed probe is not remembered and the next call tries
  // again.
  dataset.index_cache().insert(key, std::make_shared<const CachedDetails>(CachedDetails{details}));
  return details;
}

index::ScalarIndexRef with_rewritten_answers(index::ScalarIndexRef inner, RowSetRewrite rewrite) {
  return std::make_shared<RewrittenAnswers>(std::move(inner), std::move(rewrite));
}

Result<index::ScalarIndexRef> open_scalar_index_from_metadata(const Dataset& dataset,
                                                              std::string_view column,
                                                              const table::IndexMetadata& entry) {
  const std::string uuid = table::uuid_to_string(entry.uuid);
  TRY_ASSIGN(auto store, index_store_for_index(dataset, entry));
  TRY_ASSIGN(auto details, resolve_index_details(dataset, column, entry));
  TRY_ASSIGN(auto plugin, index::IndexPluginRegistry::global()->get_by_details_url(details));
  // Compares only the end of the url, so its prefix does not matter. The check comes before the
  // load, so an index that does not say how its nulls were stored is refused without being loaded.
  if (details.type_url.ends_with("LabelListIndexDetails")) {
    TRY(check_label_list_nulls(dataset, column, entry, *store));
  }
  TRY_ASSIGN(auto reuse, get_frag_reuse_index(dataset));
  // The cache scope is the index uuid, joined with the fragment-reuse index's uuid when there is
  // one, as in "<uuid>-<reuse uuid>". Parts loaded under one reuse index are thus kept apart from
  // those loaded under another or under none.
  std::string scope = uuid;
  if (reuse) {
    if (auto reuse_uuid = frag_reuse_index_uuid(dataset)) {
      scope += "-" + table::uuid_to_string(*reuse_uuid);
    }
  }
  auto cache = dataset.index_cache().with_key_prefix(scope);
  TRY_ASSIGN(auto opened, plugin->load_index(store, details, cache));
  // With no row id maps there is nothing to translate, and the index is returned unwrapped. The
  // lambda captures its own copy of the reuse handle, because it is called long after this
  // function has returned.
  if (reuse && !reuse->row_id_maps.empty()) {
    // Answers of an index written before a compaction name the rows' old addresses; rows that
    // a rewrite dropped are left out.
    return with_rewritten_answers(std::move(opened), [reuse](const RowAddrTreeMap& rows) {
      return reuse->remap_row_addrs(rows);
    });
  }
  return opened;
}

Result<index::ScalarIndexRef> open_scalar_index_by_id(const Dataset& dataset,
                                                      std::string_view column,
                                                      std::string_view uuid_text,
                                                      index::IndexSearchMetrics* metrics) {
  const std::string key = opened_index_key(dataset, uuid_text);
  // A hit returns before the metrics are touched, so indices_loaded counts real loads and not
  // uses.
  if (auto hit = dataset.index_cache().get<CachedScalarIndex>(key)) return hit->index;
  TRY_ASSIGN(auto entry, load_index(dataset, uuid_text));
  if (!entry) {
    return fail(TorvoError::index(fmt::format("Index with id {} does not exist", uuid_text)));
  }
  TRY_ASSIGN(auto opened, open_scalar_index_from_metadata(dataset, column, *entry));
  // Callers may pass null metrics. Relaxed order is enough because the counter does not guard
  // other data.
  if (metrics) metrics->indices_loaded.fetch_add(1, std::memory_order_relaxed);
  // Stored only after a successful open, with any answer rewriting already wrapped around the
  // index.
  dataset.index_cache().insert(
      key, std::make_shared<const CachedScalarIndex>(CachedScalarIndex{opened}));
  return opened;
}

Result<RoaringBitmap> recompute_index_coverage(const Dataset& dataset, const Field& field,
                                               const table::IndexMetadata& entry) {
  std::string column = field.name;
  // The path from the schema is preferred because a nested field's bare name would not identify it
  // from the top level; the name stands in when the schema has no path for the id.
  if (auto path = dataset.manifest().schema.field_path_of_id(field.id)) column = *path;
  // Opens from the given entry directly, bypassing the cache of opened indexes, so the entry need
  // not be found by its uuid.
  TRY_ASSIGN(auto opened, open_scalar_index_from_metadata(dataset, column, entry));
  return opened->calculate_included_frags();
}

Result<std::string> OpenedIndex::statistics() const {
  if (scalar) return scalar->statistics();
  // Without a scalar index, the fragment-reuse version count is reported. Doubled braces are fmt's
  // escape for literal ones, so 3 versions print as {"num_versions":3}.
  return fmt::format("{{\"num_versions\":{}}}", frag_reuse_versions);
}

Result<void> OpenedIndex::prewarm() const {
  if (scalar) return scalar->prewarm();
  return {};
}

Result<OpenedIndex> open_index_by_id(const Dataset& dataset, std::string_view column,
                                     std::string_view uuid_text,
                                     index::IndexSearchMetrics* metrics) {
  const std::string key = opened_index_key(dataset, uuid_text);
  // Uses the same key as open_scalar_index_by_id, which is what fills it, so a scalar index opened
  // there is found here without loading its entry.
  if (auto hit = dataset.index_cache().get<CachedScalarIndex>(key)) {
    return OpenedIndex{hit->index, nullptr, 0};
  }
  TRY_ASSIGN(auto entry, load_index(dataset, uuid_text));
  if (!entry) {
    return fail(TorvoError::index(fmt::format("Index with id {} does not exist", uuid_text)));
  }
  // Told by name and handled before the file tests, since it does not go through a scalar plugin.
  // The call also fills in the version count that statistics() reports.
  if (entry->name == table::kFragReuseIndexName) {
    OpenedIndex out;
    TRY_ASSIGN(out.frag_reuse, get_frag_reuse_index(dataset, &out.frag_reuse_versions));
    if (!out.frag_reuse) {
      return fail(TorvoError::index(fmt::format("Index with id {} does not exist", uuid_text)));
    }
    return out;
  }
  bool vector = false;
  // A recorded file list answers the question without touching storage; only entries lacking one
  // need the existence check for index.idx.
  if (entry->files) {
    vector = has_main_index_file(*entry->files);
  } else {
    TRY_ASSIGN(auto dir, index_dir(dataset, *entry));
    TRY_ASSIGN(vector, dataset.store()->exists(dir.child("index.idx")));
  }
  if (vector) {
    return fail(TorvoError::not_supported(
        fmt::format("Index {} is a vector index, which this build cannot open", uuid_text)));
  }
  // Loading, metrics and caching are left to this call, so both ways of opening by uuid share one
  // cached handle.
  TRY_ASSIGN(auto scalar, open_scalar_index_by_id(dataset, column, uuid_text, metrics));
  return OpenedIndex{std::move(scalar), nullptr, 0};
}

}  // namespace torvo::dsindex
