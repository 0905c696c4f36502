#include "torvo/dataset/index_lookup/open.h"

#include <fmt/format.h>

#include "torvo/core/field_path.h"
#include "torvo/dataset/index_lookup/frag_reuse.h"
#include "torvo/dataset/index_lookup/legacy_hnsw.h"
#include "torvo/dataset/index_lookup/location.h"
#include "torvo/dataset/index_lookup/lookup.h"
#include "torvo/index/inverted/params.h"
#include "torvo/index/vector/ivf_layout.h"
#include "torvo/io/traits.h"
#include "torvo/table/transaction.h"
#include "torvo/cache/cache_keys.h"

namespace torvo::dsindex {

namespace {

// Inferred details as an index-cache value ("type/<uuid>").
struct CachedDetails {
  index::IndexDetails details;
  uint64_t deep_size_within(DeepSizeContext&) const {
    return details.type_url.capacity() + details.value.capacity();
  }
  static uint64_t cache_entry_size(const CachedDetails& v) {
    return 16 + v.details.type_url.capacity() + v.details.value.capacity();
  }
};

// The weight of an opened index's entry: a fixed 24 bytes for the entry's holder, the figure
// the cache's weights have always shown for it (whatever the two handles take in this build),
// then the index object itself and what it owns, a part it shares twice counted once.
template <class I>
uint64_t opened_index_entry_size(const std::shared_ptr<I>& index) {
  DeepSizeContext ctx;
  return 24 + shared_part_size(index.get(), ctx);
}

// An opened scalar index as an index-cache value, weighed by what the index holds in memory.
// The parts a kind reads on demand (pages, bitmaps, posting lists) are cached under the index's
// own scope and weighed there.
struct CachedScalarIndex {
  index::ScalarIndexRef index;
  uint64_t deep_size_within(DeepSizeContext& ctx) const {
    return shared_part_size(index.get(), ctx);
  }
  static uint64_t cache_entry_size(const CachedScalarIndex& v) {
    return opened_index_entry_size(v.index);
  }
};

// An opened vector index as an index-cache value; the index weighs itself.
struct CachedVectorIndex {
  std::shared_ptr<const index::IvfIndex> index;
  uint64_t deep_size_within(DeepSizeContext& ctx) const { return index->deep_size_within(ctx); }
  static uint64_t cache_entry_size(const CachedVectorIndex& v) {
    return opened_index_entry_size(v.index);
  }
};

// The format version in the last 8 bytes of a data file (major, minor, then the magic).
Result<std::pair<uint16_t, uint16_t>> read_file_version(const Dataset& dataset,
                                                        const io::ObjectPath& path,
                                                        uint64_t size_hint) {
  TRY_ASSIGN(auto reader, size_hint > 0 ? dataset.store()->open_reader_with_size(path, size_hint)
                                        : dataset.store()->open_reader(path));
  auto size = reader->size();
  if (!size) return fail(TorvoError::io(size.error().to_string()));
  // A file shorter than the version's 8 bytes is read whole, so that its refusal shows the
  // bytes it holds.
  const uint64_t from = *size < 8 ? 0 : *size - 8;
  auto tail = reader->read_range(io::ByteRange{from, *size});
  if (!tail) return fail(TorvoError::io(tail.error().to_string()));
  if (tail->size() != *size - from) {
    return fail(TorvoError::io("short read of the file's last 8 bytes"));
  }
  return io::read_version(std::span<const uint8_t>(tail->data(), tail->size()));
}

// An opened index whose answers pass through `rewrite` (each row set on its own). The rewrite
// is applied to answers, not to the pages an index caches: a page stays the index's own, shared
// by every version of the table that opens it, whatever compactions a version has seen since.
class RewrittenAnswers final : public index::ScalarIndex {
 public:
  RewrittenAnswers(index::ScalarIndexRef inner, RowSetRewrite rewrite,
                   RetainedFilterRewrite retained_before)
      : inner_(std::move(inner)),
        rewrite_(std::move(rewrite)),
        retained_before_(std::move(retained_before)) {}
  std::string debug_string() const override { return inner_->debug_string(); }
  index::IndexType index_type() const override { return inner_->index_type(); }
  index::UpdateCriteria update_criteria() const override { return inner_->update_criteria(); }
  Result<index::SearchResult> search(const index::ScalarQuery& query,
                                     index::IndexSearchMetrics* metrics) override {
    TRY_ASSIGN(auto result, inner_->search(query, metrics));
    TRY_ASSIGN(result.rows.selected, rewrite_(result.rows.selected));
    TRY_ASSIGN(result.rows.nulls, rewrite_(result.rows.nulls));
    return result;
  }
  Result<std::string> statistics() override { return inner_->statistics(); }
  Result<void> prewarm() override { return inner_->prewarm(); }
  Result<RoaringBitmap> calculate_included_frags() override {
    return inner_->calculate_included_frags();
  }
  // The inner index names rows by the addresses before the rewrite, which a filter over the
  // table's present fragments cannot judge as it stands: it is restated for those addresses, or,
  // where no restatement is known, the inner rows are carried whole.
  Result<void> update(index::BatchStream& new_data, index::IndexStore& dest,
                      const index::RetainedRowFilter* retained) override {
    if (retained && retained_before_) {
      const auto before = retained_before_(*retained);
      return inner_->update(new_data, dest, &before);
    }
    return inner_->update(new_data, dest, nullptr);
  }
  Result<void> remap(const index::RowAddrMapping& mapping, index::IndexStore& dest) override {
    return inner_->remap(mapping, dest);
  }
  // The inner kind's own slot form; the default would build the tree and come back to remap().
  Result<void> remap_dense(const index::DenseRowAddrMap& mapping,
                           index::IndexStore& dest) override {
    return inner_->remap_dense(mapping, dest);
  }
  // Whether the inner kind moves rows at all: a zone map or bloom filter is dropped by a remap,
  // not handed a mapping it refuses.
  bool can_remap() const override { return inner_->can_remap(); }
  // The wrapper and the index it wraps; the reuse index its rewrites hold is a cache entry of
  // its own.
  uint64_t shallow_size() const override { return sizeof(RewrittenAnswers); }
  uint64_t deep_size_within(DeepSizeContext& ctx) const override {
    return shared_part_size(inner_.get(), ctx);
  }
  // The version the inner kind's update writes (a full-text index: its postings' format).
  std::optional<uint32_t> updated_index_version() const override {
    return inner_->updated_index_version();
  }
  const index::ScalarIndex& unwrapped() const override { return inner_->unwrapped(); }
  // How the inner index was built: a merge trains its request and a rebuild its index with them.
  Result<index::ScalarIndexParams> parameters() const override { return inner_->parameters(); }

 private:
  index::ScalarIndexRef inner_;
  RowSetRewrite rewrite_;
  RetainedFilterRewrite retained_before_;
};

// `retained` restated for an index written before the compactions `reuse` records. A row the
// index holds at an old address is kept when the row it moved to is kept; an old fragment is kept
// whole (for indexes that keep or drop fragments) when any of its rows moved to a kept row.
// Addresses no compaction moved are judged as before.
index::RetainedRowFilter retained_before_compactions(const index::FragReuseIndex& reuse,
                                                     const index::RetainedRowFilter& retained) {
  index::RetainedRowFilter out;
  out.kept_fragments = retained.kept_fragments;
  RowAddrTreeMap rows;
  if (retained.row_ids) {
    rows = *retained.row_ids;
  } else {
    for (uint32_t f : retained.kept_fragments) {
      rows.inner.insert_or_assign(f, FragmentSelection::full());
    }
  }
  for (const auto& map : reuse.row_id_maps) {
    for (const auto& [from, to] : map) {
      if (!to) continue;
      const auto now = reuse.remap_row_addr(from);
      if (!now || !retained.keeps(*now)) continue;
      rows.insert(from);
      out.kept_fragments.add(static_cast<uint32_t>(from >> 32));
    }
  }
  out.row_ids = std::move(rows);
  return out;
}

index::IndexDetails details_record(std::string_view url, std::string value = {}) {
  return index::IndexDetails{std::string(url), std::move(value)};
}

// A nullable label-list column of a versioned index must say how its nulls were stored.
Result<void> check_label_list_nulls(const Dataset& dataset, std::string_view column,
                                    const table::IndexMetadata& entry,
                                    index::TorvoIndexStore& store) {
  auto resolved = resolve_index_column(dataset.manifest().schema, column, entry);
  if (!resolved || !resolved->second.nullable || entry.index_version <= 0) return {};
  TRY_ASSIGN(auto reader, store.open_index_file("bitmap_page_lookup.torvo"));
  if (reader->schema()->metadata().contains(std::string(kLabelListNullsKey))) return {};
  return fail(TorvoError::internal(fmt::format(
      "LabelList index {} is missing required metadata key {}", entry.name, kLabelListNullsKey)));
}

}  // namespace

Result<index::IndexDetails> resolve_index_details(const Dataset& dataset, std::string_view column,
                                                  const table::IndexMetadata& entry) {
  if (entry.index_details) {
    return index::IndexDetails{entry.index_details->type_url(), entry.index_details->value()};
  }
  return infer_index_details_from_files(dataset, column, entry);
}

namespace {

// The details of a full-text index from the "params" of its metadata.torvo, if readable.
std::optional<index::IndexDetails> stored_inverted_details(const Dataset& dataset,
                                                           const table::IndexMetadata& entry) {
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
  const std::string key = ScalarIndexTypeKey{table::uuid_to_string(entry.uuid)}.key_text();
  if (auto hit = dataset.index_cache().get<CachedDetails>(key)) return hit->details;
  TRY_ASSIGN(auto dir, index_dir(dataset, entry));
  auto resolved = resolve_index_column(dataset.manifest().schema, column, entry);
  if (!resolved) {
    return fail(TorvoError::internal(
        fmt::format("Index refers to column {} which does not exist in dataset schema", column)));
  }
  TRY_ASSIGN(auto type, resolved->second.data_type());
  index::IndexDetails details;
  // A vector index is told by its main file, as the opener tells it, and before the column's
  // type: a column of lists of vectors would otherwise read as a label list, and every other
  // vector column as a B-tree's, and the index would be opened, merged and remapped as one.
  TRY_ASSIGN(const bool vector, has_vector_index_file(dataset, entry));
  if (vector) {
    details = details_record(kVectorDetailsUrl);
  } else if (type.id() == arrow::TypeId::kList) {
    details = details_record(kLabelListDetailsUrl);
  } else {
    TRY_ASSIGN(bool bitmap, dataset.store()->exists(dir.child("bitmap_page_lookup.torvo")));
    if (bitmap) {
      details = details_record(index::kBitmapDetailsUrl);
    } else {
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
  dataset.index_cache().insert(key, std::make_shared<const CachedDetails>(CachedDetails{details}));
  return details;
}

index::ScalarIndexRef with_rewritten_answers(index::ScalarIndexRef inner, RowSetRewrite rewrite,
                                             RetainedFilterRewrite retained_before) {
  return std::make_shared<RewrittenAnswers>(std::move(inner), std::move(rewrite),
                                            std::move(retained_before));
}

Result<index::ScalarIndexRef> open_scalar_index_from_metadata(const Dataset& dataset,
                                                              std::string_view column,
                                                              const table::IndexMetadata& entry) {
  const std::string uuid = table::uuid_to_string(entry.uuid);
  TRY_ASSIGN(auto store, index_store_for_index(dataset, entry));
  TRY_ASSIGN(auto details, resolve_index_details(dataset, column, entry));
  TRY_ASSIGN(auto plugin, index::IndexPluginRegistry::global()->get_by_details_url(details));
  if (details.type_url.ends_with("LabelListIndexDetails")) {
    TRY(check_label_list_nulls(dataset, column, entry, *store));
  }
  TRY_ASSIGN(auto reuse, get_frag_reuse_index(dataset));
  std::optional<std::string> reuse_text;
  if (reuse) {
    TRY_ASSIGN(auto reuse_uuid, frag_reuse_index_uuid(dataset));
    if (reuse_uuid) reuse_text = table::uuid_to_string(*reuse_uuid);
  }
  auto cache =
      dataset.index_cache().with_key_prefix(IndexObjectKey{uuid, std::move(reuse_text)}.key_text());
  TRY_ASSIGN(auto opened, plugin->load_index(store, details, cache));
  if (reuse && !reuse->row_id_maps.empty()) {
    // Answers of an index written before a compaction name the rows' old addresses; rows that
    // a rewrite dropped are left out. Remapped here on each answer, for every index kind at
    // once, not inside each kind's loads: their cached entries keep the addresses as written.
    return with_rewritten_answers(
        std::move(opened),
        [reuse](const RowAddrTreeMap& rows) { return reuse->remap_row_addrs(rows); },
        [reuse](const index::RetainedRowFilter& retained) {
          return retained_before_compactions(*reuse, retained);
        });
  }
  return opened;
}

Result<index::ScalarIndexRef> open_scalar_index_by_id(const Dataset& dataset,
                                                      std::string_view column,
                                                      std::string_view uuid_text,
                                                      index::IndexSearchMetrics* metrics) {
  TRY_ASSIGN(auto key, opened_index_key(dataset, uuid_text));
  return open_scalar_index_by_key(dataset, column, uuid_text, key, metrics);
}

Result<index::ScalarIndexRef> open_scalar_index_by_key(const Dataset& dataset,
                                                       std::string_view column,
                                                       std::string_view uuid_text,
                                                       const std::string& key,
                                                       index::IndexSearchMetrics* metrics) {
  if (auto hit = dataset.index_cache().get<CachedScalarIndex>(key)) return hit->index;
  TRY_ASSIGN(auto entry, load_index(dataset, uuid_text));
  if (!entry) {
    return fail(TorvoError::index(fmt::format("Index with id {} does not exist", uuid_text)));
  }
  TRY_ASSIGN(auto opened, open_scalar_index_from_metadata(dataset, column, *entry));
  if (metrics) metrics->add_index_loaded();
  dataset.index_cache().insert(
      key, std::make_shared<const CachedScalarIndex>(CachedScalarIndex{opened}));
  return opened;
}

Result<std::pair<std::string, Field>> resolve_index_column(const Schema& schema,
                                                           std::string_view name,
                                                           const table::IndexMetadata& entry) {
  // The index's own name stands for its first field even where another column carries that
  // name: an index named "a" on column "b" serves "b". Looking the name up as a column first
  // would hand such an index the other column, and a merge or remap would then index that
  // column's values under the index.
  const bool own_name = name == entry.name && !entry.fields.empty();
  if (!own_name) {
    if (const Field* f = resolve_field_path(schema.fields, name)) {
      return std::pair<std::string, Field>{std::string(name), *f};
    }
    if (name != entry.name) {
      return fail(
          TorvoError::index(fmt::format("Column '{}' does not exist in the schema", name)));
    }
    return fail(TorvoError::index(fmt::format("Index '{}' has no fields", entry.name)));
  }
  const int32_t id = entry.fields.front();
  auto path = schema.field_path_of_id(id);
  const Field* f = path ? resolve_field_path(schema.fields, *path) : nullptr;
  if (f == nullptr) {
    return fail(TorvoError::index(fmt::format(
        "Index '{}' references field with id {} which does not exist in schema", entry.name, id)));
  }
  return std::pair<std::string, Field>{*path, *f};
}

Result<arrow::DataType> vector_element_type_of_column(const Schema& schema,
                                                      std::string_view column) {
  const Field* f = resolve_field_path(schema.fields, column);
  if (f == nullptr) {
    std::string text;
    for (const auto& field : schema.fields) text += field.to_string() + "\n";
    return fail(
        TorvoError::index(fmt::format("column {} does not exist in schema {}", column, text)));
  }
  TRY_ASSIGN(auto type, f->data_type());
  return vector_element_type(type);
}

Result<std::pair<index::SubIndexType, index::StorageKind>> ivf_pair_for_column(
    const Schema& schema, std::string_view column, std::string_view type) {
  TRY_ASSIGN(auto element, vector_element_type_of_column(schema, column));
  TRY_ASSIGN(auto column_type, resolve_field_path(schema.fields, column)->data_type());
  return index::ivf_pair_for(type, element, &column_type);
}

namespace {

TorvoError not_a_vector(const arrow::DataType& examined) {
  return TorvoError::invalid_input(
      "Data type is not a vector (FixedSizeListArray or List<FixedSizeListArray>), but " +
      examined.to_string());
}

}  // namespace

Result<const arrow::DataType*> vector_list_type(const arrow::DataType& type) {
  if (type.id() == arrow::TypeId::kFixedSizeList) return &type;
  if (type.id() == arrow::TypeId::kList) {
    const arrow::DataType& item = type.value_type();
    if (item.id() == arrow::TypeId::kFixedSizeList) return &item;
    return fail(not_a_vector(item));
  }
  return fail(not_a_vector(type));
}

Result<arrow::DataType> vector_element_type(const arrow::DataType& type) {
  TRY_ASSIGN(const arrow::DataType* list, vector_list_type(type));
  const arrow::DataType& element = list->value_type();
  switch (element.id()) {
    case arrow::TypeId::kInt8:
    case arrow::TypeId::kUInt8:
    case arrow::TypeId::kFloat16:
    case arrow::TypeId::kFloat32:
    case arrow::TypeId::kFloat64: return element;
    default: break;
  }
  return fail(TorvoError::index(
      "vector element is not expected type (Float16/Float32/Float64 or UInt8): " +
      element.to_string()));
}

Result<std::pair<uint16_t, uint16_t>> vector_index_file_version(
    const Dataset& dataset, const table::IndexMetadata& entry) {
  namespace layout = index::ivf_layout;
  TRY_ASSIGN(auto dir, index_dir(dataset, entry));
  uint64_t size_hint = 0;
  if (entry.files) {
    for (const auto& f : *entry.files) {
      if (f.path == layout::kIndexFile) size_hint = f.size_bytes;
    }
  }
  return read_file_version(dataset, dir.child(std::string(layout::kIndexFile)), size_hint);
}

Result<std::shared_ptr<const index::IvfIndex>> open_legacy_vector_index(
    const Dataset& dataset, const table::IndexMetadata& entry, std::string_view uuid_text,
    uint16_t minor_version, std::shared_ptr<const index::FragReuseIndex> reuse,
    const TorvoCache& cache) {
  namespace layout = index::ivf_layout;
  // Both layouts take the fragment-reuse index: their row ids are the addresses the rows had when
  // the index was written, and a compaction recorded since moved or dropped some of them. Left
  // untranslated, a search would answer with addresses of rows that are elsewhere now.
  if (minor_version == 2) {
    return open_legacy_hnsw_vector_index(dataset, entry, uuid_text, std::move(reuse), cache);
  }
  TRY_ASSIGN(auto dir, index_dir(dataset, entry));
  const io::ObjectPath path = dir.child(std::string(layout::kIndexFile));
  uint64_t size_hint = 0;
  if (entry.files) {
    for (const auto& f : *entry.files) {
      if (f.path == layout::kIndexFile) size_hint = f.size_bytes;
    }
  }
  TRY_ASSIGN(auto reader, size_hint > 0 ? dataset.store()->open_reader_with_size(path, size_hint)
                                        : dataset.store()->open_reader(path));
  uint64_t parallelism = 16;
  if (auto p = dataset.store()->io_parallelism()) parallelism = *p;
  return index::IvfIndex::open_legacy(std::shared_ptr<io::RangeReader>(std::move(reader)),
                                      std::string(uuid_text), std::move(reuse), cache,
                                      parallelism);
}

Result<std::shared_ptr<const index::IvfIndex>> open_vector_index_by_uuid(
    const Dataset& dataset, std::string_view column, std::string_view uuid_text,
    index::IndexSearchMetrics* metrics) {
  TRY_ASSIGN(const std::string key, opened_index_key(dataset, uuid_text));
  if (auto hit = dataset.index_cache().get<CachedVectorIndex>(key)) return hit->index;
  // The entry is looked up before the fragment-reuse index is loaded (the opening of an entry
  // loads it), so an id that names no index is reported as such even where that record is
  // damaged; an index that exists meets the same failure either way.
  TRY_ASSIGN(auto entry, load_index(dataset, uuid_text));
  if (!entry) {
    return fail(TorvoError::index(fmt::format("Index with id {} does not exist", uuid_text)));
  }
  return open_vector_index_from_entry(dataset, column, *entry, metrics);
}

Result<std::shared_ptr<const index::IvfIndex>> open_vector_index_from_entry(
    const Dataset& dataset, std::string_view column, const table::IndexMetadata& entry,
    index::IndexSearchMetrics* metrics) {
  namespace layout = index::ivf_layout;
  const std::string uuid_string = table::uuid_to_string(entry.uuid);
  const std::string_view uuid_text = uuid_string;
  TRY_ASSIGN(const std::string key, opened_index_key(dataset, uuid_text));
  if (auto hit = dataset.index_cache().get<CachedVectorIndex>(key)) return hit->index;
  TRY_ASSIGN(auto reuse, get_frag_reuse_index(dataset));
  TRY_ASSIGN(auto dir, index_dir(dataset, entry));
  uint64_t size_hint = 0;
  if (entry.files) {
    for (const auto& f : *entry.files) {
      if (f.path == layout::kIndexFile) size_hint = f.size_bytes;
    }
  }
  TRY_ASSIGN(auto version,
             read_file_version(dataset, dir.child(std::string(layout::kIndexFile)), size_hint));
  const auto [major, minor] = version;
  const bool current = (major == 0 && minor == 3) || major == 2;
  std::string scope(uuid_text);
  if (reuse) {
    TRY_ASSIGN(auto reuse_uuid, frag_reuse_index_uuid(dataset));
    if (reuse_uuid) scope += "-" + table::uuid_to_string(*reuse_uuid);
  }
  uint64_t parallelism = 16;
  if (auto p = dataset.store()->io_parallelism()) parallelism = *p;
  if (!current) {
    if (major == 0 && minor <= 2) {
      // The older single-file layout: the description at the file's tail says what it holds.
      TRY_ASSIGN(auto opened,
                 open_legacy_vector_index(dataset, entry, uuid_text, minor, std::move(reuse),
                                          dataset.index_cache().with_key_prefix(scope)));
      if (metrics) metrics->add_index_loaded();
      dataset.index_cache().insert(
          key, std::make_shared<const CachedVectorIndex>(CachedVectorIndex{opened}));
      return opened;
    }
    return fail(TorvoError::index(
        "unsupported index version (maybe need to upgrade your torvo version)"));
  }
  TRY_ASSIGN(auto store, index_store_for_index(dataset, entry));
  TRY_ASSIGN(auto main, store->open_index_file(std::string(layout::kIndexFile)));
  const auto& md = main->schema()->metadata();
  auto meta_it = md.find(layout::kIndexMetadataKey);
  if (meta_it == md.end()) return fail(TorvoError::index("Index Metadata not found"));
  TRY_ASSIGN(auto meta, index::parse_ivf_index_metadata(meta_it->second));
  const Schema& schema = dataset.manifest().schema;
  TRY_ASSIGN(auto resolved, resolve_index_column(schema, column, entry));
  TRY_ASSIGN(auto pair, ivf_pair_for_column(schema, resolved.first, meta.type));
  TRY_ASSIGN(auto opened,
             index::IvfIndex::open(store, std::string(uuid_text), pair.first, pair.second,
                                   std::move(reuse), dataset.index_cache().with_key_prefix(scope),
                                   parallelism));
  if (metrics) metrics->add_index_loaded();
  dataset.index_cache().insert(
      key, std::make_shared<const CachedVectorIndex>(CachedVectorIndex{opened}));
  return opened;
}

Result<RoaringBitmap> recompute_index_coverage(const Dataset& dataset, const Field& field,
                                               const table::IndexMetadata& entry) {
  // Opened by the field's whole path ("s.v"), not its own name: for a struct's child the name
  // alone ("v") names a top-level column, another one or none, and the index would be opened
  // against it or not at all. A path names the field whole, a top-level one by its name.
  std::string column = field.name;
  if (auto path = dataset.manifest().schema.field_path_of_id(field.id)) column = *path;
  TRY_ASSIGN(auto details, resolve_index_details(dataset, column, entry));
  if (details.type_url.ends_with("VectorIndexDetails")) {
    TRY_ASSIGN(auto vector, open_vector_index_from_entry(dataset, column, entry, nullptr));
    return vector->calculate_included_frags();
  }
  TRY_ASSIGN(auto opened, open_scalar_index_from_metadata(dataset, column, entry));
  return opened->calculate_included_frags();
}

Result<std::string> OpenedIndex::statistics() const {
  if (scalar) return scalar->statistics();
  if (vector) return vector->statistics();
  return fmt::format("{{\"num_versions\":{}}}", frag_reuse_versions);
}

Result<void> OpenedIndex::prewarm() const {
  if (scalar) return scalar->prewarm();
  if (vector) return vector->prewarm();
  return {};
}

Result<std::shared_ptr<const index::IvfIndex>> OpenedIndex::as_vector_index() const {
  if (vector) return vector;
  if (frag_reuse) {
    return fail(TorvoError::not_supported("FragReuseIndex is not a vector index"));
  }
  using K = index::IndexType;
  switch (scalar ? scalar->index_type() : K::kJson) {
    case K::kBTree: return fail(TorvoError::not_supported("BTreeIndex is not vector index"));
    case K::kBitmap: return fail(TorvoError::not_supported("BitmapIndex is not a vector index"));
    case K::kLabelList:
      return fail(TorvoError::not_supported("LabeListIndex is not a vector index"));
    case K::kInverted:
      return fail(TorvoError::invalid_input("inverted index cannot be cast to vector index"));
    case K::kNGram: return fail(TorvoError::invalid_input("NGramIndex is not a vector index"));
    case K::kZoneMap: return fail(TorvoError::invalid_input("ZoneMapIndex is not a vector index"));
    case K::kBloomFilter:
      return fail(TorvoError::invalid_input("BloomFilter is not a vector index"));
    case K::kJson: break;
  }
  return fail(TorvoError::not_supported("a scalar index is not a vector index"));
}

Result<bool> has_vector_index_file(const Dataset& dataset, const table::IndexMetadata& entry) {
  if (entry.files) return has_main_index_file(*entry.files);
  TRY_ASSIGN(auto dir, index_dir(dataset, entry));
  return dataset.store()->exists(dir.child("index.idx"));
}

Result<OpenedIndex> open_index_by_id(const Dataset& dataset, std::string_view column,
                                     std::string_view uuid_text,
                                     index::IndexSearchMetrics* metrics) {
  TRY_ASSIGN(const std::string key, opened_index_key(dataset, uuid_text));
  if (auto hit = dataset.index_cache().get<CachedScalarIndex>(key)) {
    return OpenedIndex{hit->index, nullptr, nullptr, 0};
  }
  // The entry is looked up before the vector and fragment-reuse indexes are sought in the cache:
  // the cache is the session's, so an id this version does not list (an index dropped since, or
  // one of another table) is refused rather than served from another version's open.
  TRY_ASSIGN(auto entry, load_index(dataset, uuid_text));
  if (!entry) {
    return fail(TorvoError::index(fmt::format("Index with id {} does not exist", uuid_text)));
  }
  // A fragment-reuse index is told by its entry's name and opened through its own loader,
  // which finds it in the cache when it is there and reads it when it is not; a cache probe
  // alone would send an uncached one on to the scalar open, which cannot read it. The vector
  // open below probes the cache for an opened vector index itself.
  if (entry->name == table::kFragReuseIndexName) {
    OpenedIndex out;
    TRY_ASSIGN(out.frag_reuse, get_frag_reuse_index(dataset, &out.frag_reuse_versions));
    if (!out.frag_reuse) {
      return fail(TorvoError::index(fmt::format("Index with id {} does not exist", uuid_text)));
    }
    return out;
  }
  TRY_ASSIGN(const bool vector, has_vector_index_file(dataset, *entry));
  if (vector) {
    OpenedIndex out;
    TRY_ASSIGN(out.vector, open_vector_index_by_uuid(dataset, column, uuid_text, metrics));
    return out;
  }
  TRY_ASSIGN(auto scalar, open_scalar_index_by_id(dataset, column, uuid_text, metrics));
  return OpenedIndex{std::move(scalar), nullptr, nullptr, 0};
}

}  // namespace torvo::dsindex
