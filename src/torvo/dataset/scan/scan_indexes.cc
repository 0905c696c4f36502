/*
 * Finds the indexes of a dataset version that a scan can query and opens them with answers in the
 * form the scan wants. accepted_indexes narrows the version's index entries to single-field,
 * non-vector ones that have a query parser, and two functions group the survivors by column path.
 * shared_scan_indexes keeps one such grouping per manifest, with one entry and one open key per
 * index name, and hands each caller a loader around it. That loader finds an entry by name, opens
 * it and, on tables with stable row ids, translates answers between row ids and addresses where
 * needed.
 */
#include "torvo/dataset/scan/scan_indexes.h"

#include <fmt/format.h>

#include "torvo/cache/object_keyed_cache.h"
#include "torvo/core/field_path.h"
#include "torvo/core/schema.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/index_lookup/lookup.h"
#include "torvo/dataset/index_lookup/open.h"
#include "torvo/index/registry.h"
#include "torvo/index/scalar/json.h"
#include "torvo/table/row_id_sets.h"

namespace torvo::dsindex {

namespace {

// A fixed-size list counts whatever its item type, and so does a list whose items are fixed-size
// lists. A plain list of numbers does not.
bool is_vector_type(const arrow::DataType& type) {
  if (type.id() == arrow::TypeId::kFixedSizeList) return true;
  if (type.id() == arrow::TypeId::kList || type.id() == arrow::TypeId::kLargeList) {
    return type.value_type().id() == arrow::TypeId::kFixedSizeList;
  }
  return false;
}

// One accepted index: its column path, the column's type, its name and its query parser.
struct AcceptedIndex {
  std::string column;
  arrow::DataType data_type;
  std::string name;
  index::IndexQueryParserRef parser;
};

// Entries a scan cannot use are skipped, while a failed lookup or a missing field ends the whole
// call. Several accepted entries may share a name or a column; the callers do the grouping.
Result<std::vector<AcceptedIndex>> accepted_indexes(const Dataset& dataset) {
  TRY_ASSIGN(auto list, commit::load_indices(dataset));
  const auto& schema = dataset.manifest().schema;
  std::vector<AcceptedIndex> out;
  for (const auto& entry : *list) {
    if (entry.fields.size() != 1) continue;
    const int32_t id = entry.fields.front();
    auto ancestry = field_ancestry(schema.fields, id);
    // Whether the column the index is on is of a vector type, top-level columns included
    // whole; a nested one's top-level column with only the path down to it.
    bool vector = false;
    // Filled only for a top-level column and reused when the entry is accepted. A type that failed
    // to build counts as non-vector at first, so its error comes out only if the entry passes the
    // later tests.
    std::optional<Result<arrow::DataType>> top_type;
    if (ancestry && ancestry->size() == 1) {
      top_type = ancestry->front()->data_type();
      vector = *top_type && is_vector_type(**top_type);
    } else {
      Schema projected = schema.project_by_ids(entry.fields, true);
      for (const auto& f : projected.fields) {
        auto type = f.data_type();
        if (type && is_vector_type(*type)) vector = true;
      }
    }
    if (vector) continue;
    // A full-text index is kept even when it covers none of this version's fragments. Other kinds
    // need an overlap: one built over fragments {1, 2} stays for a version holding {2, 3} and is
    // dropped for {3, 4}.
    const bool full_text =
        entry.index_details && entry.index_details->type_url().ends_with("InvertedIndexDetails");
    const bool covers = entry.fragment_bitmap && !entry.fragment_bitmap->isEmpty() &&
                        entry.fragment_bitmap->intersect(dataset.fragment_bitmap());
    if (!full_text && !covers) continue;
    // Tested after coverage, so an entry that was dropped there cannot fail the call through a
    // field the schema no longer has.
    if (!ancestry || ancestry->empty()) {
      return fail(TorvoError::internal(fmt::format(
          "Index referenced a field with id {} which did not exist in the schema", id)));
    }
    std::vector<std::string> parts;
    for (const auto* f : *ancestry) parts.push_back(f->name);
    std::string column = format_field_path(parts);
    TRY_ASSIGN(auto details, resolve_index_details(dataset, column, entry));
    // The earlier test looked at the column's type; this one goes by the kind of the index itself,
    // as given by its resolved details.
    if (details.type_url.ends_with("VectorIndexDetails")) continue;
    auto plugin = index::IndexPluginRegistry::global()->get_by_details_url(details);
    if (!plugin) continue;
    auto parser = (*plugin)->new_query_parser(entry.name, details);
    if (!parser) continue;
    TRY_ASSIGN(auto type, top_type ? std::move(*top_type) : ancestry->back()->data_type());
    out.push_back({std::move(column), std::move(type), entry.name, std::move(parser)});
  }
  return out;
}

// Row ids -> the addresses of this version's rows; ids it no longer holds are left out.
Result<RowAddrTreeMap> to_addresses(const Dataset& dataset, const RowAddrTreeMap& ids) {
  // The walk needs single ids. A set that cannot be listed that way ends in an error, not in a
  // partial answer.
  auto it = ids.iter();
  if (!it) return fail(TorvoError::internal("an index answered with a whole range of row ids"));
  TRY_ASSIGN(auto index, dataset.row_id_index());
  RowAddrTreeMap out;
  while (auto id = it->next()) {
    if (auto addr = index->get(*id)) out.insert(*addr);
  }
  return out;
}

// Row addresses -> the stable row ids of the rows at them; addresses of fragments this version
// no longer has are left out.
Result<RowAddrTreeMap> to_row_ids(const Dataset& dataset, const RowAddrTreeMap& addrs) {
  std::unordered_map<uint32_t, const table::Fragment*> by_key;
  for (const auto& f : *dataset.manifest().fragments) by_key[static_cast<uint32_t>(f.id)] = &f;
  RowAddrTreeMap out;
  // The key is a fragment id and the selection holds row offsets inside that fragment. For key 3
  // with offsets {0, 5}, entries 0 and 5 of fragment 3's id sequence are read; if those are 40 and
  // 71, these two ids go into the result.
  for (const auto& [key, selection] : addrs.inner) {
    auto f = by_key.find(key);
    if (f == by_key.end()) continue;
    TRY_ASSIGN(auto sequence, dataset.row_id_sequence(*f->second));
    // A full selection carries no offsets to list, so it must be handled before bitmap() is used;
    // it stands for each id in the fragment's sequence.
    if (selection.is_full()) {
      out.union_in_place(table::row_id_set(*sequence));
      continue;
    }
    // toUint32Array writes into a raw buffer without checking its size, so the vector must already
    // have one slot per set offset.
    std::vector<uint32_t> offsets(selection.bitmap().cardinality());
    selection.bitmap().toUint32Array(offsets.data());
    TRY_ASSIGN(auto ids, sequence->select(std::vector<uint64_t>(offsets.begin(), offsets.end())));
    for (uint64_t id : ids) out.insert(id);
  }
  return out;
}

}  // namespace

IndexedColumnInfo::IndexedColumnInfo(std::unordered_map<std::string, Column> columns) {
  columns_.reserve(columns.size());
  for (auto& [name, column] : columns) {
    columns_.emplace(name, index::ColumnIndexInfo{
                               std::move(column.data_type),
                               std::make_shared<index::MultiQueryParser>(std::move(column.parsers))});
  }
}

// The column must be spelled as the path format_field_path produced, because that string is the
// map key.
std::optional<index::ColumnIndexInfo> IndexedColumnInfo::find_index(
    const std::string& column) const {
  auto it = columns_.find(column);
  if (it == columns_.end()) return std::nullopt;
  return it->second;
}

// With no accepted index this still returns an object, with an empty map, whereas
// version_scan_indexes signals that case with a null lookup.
Result<std::shared_ptr<const IndexedColumnInfo>> indexed_columns(const Dataset& dataset) {
  TRY_ASSIGN(auto accepted, accepted_indexes(dataset));
  std::unordered_map<std::string, IndexedColumnInfo::Column> columns;
  for (auto& a : accepted) {
    auto it = columns.find(a.column);
    if (it == columns.end()) {
      columns.emplace(a.column, IndexedColumnInfo::Column{std::move(a.data_type), {a.parser}});
    } else {
      // Further indexes on the same column add only their parser; the type recorded with the first
      // one stays.
      it->second.parsers.push_back(std::move(a.parser));
    }
  }
  return std::make_shared<const IndexedColumnInfo>(std::move(columns));
}

Result<index::ScalarIndexRef> DatasetIndexLoader::load_index(const std::string& column,
                                                             const std::string& index_name,
                                                             index::IndexSearchMetrics* metrics) {
  const table::IndexMetadata* entry = nullptr;
  const OpenKey* key = nullptr;
  if (chosen_) {
    for (size_t i = 0; i < chosen_->size(); ++i) {
      if ((*chosen_)[i].name != index_name) continue;
      entry = &(*chosen_)[i];
      // Keys belong to entries by position, so they are used only when both lists have the same
      // length. Otherwise the index is opened by its uuid.
      key = keys_ && keys_->size() == chosen_->size() ? &(*keys_)[i] : nullptr;
    }
  }
  // Declared outside the block below because entry may point into it until the index has been
  // opened.
  std::optional<table::IndexMetadata> found;
  if (entry == nullptr) {
    TRY_ASSIGN(found, find_matching_index(*dataset_, IndexCriteria{.name = index_name}));
    if (found) entry = &*found;
  }
  if (entry == nullptr) {
    return fail(TorvoError::internal(fmt::format(
        "Scanner created plan for index query on index {} for column {} but no usable index "
        "exists with that name",
        index_name, column)));
  }
  TRY_ASSIGN(
      auto opened,
      key ? open_scalar_index_by_key(*dataset_, column, key->uuid_text, key->cache_key, metrics)
          : open_scalar_index_by_id(*dataset_, column, table::uuid_to_string(entry->uuid),
                                    metrics));
  // Zone-based kinds record row addresses whatever the table's row ids are; so does a JSON
  // index over one.
  const auto* json = dynamic_cast<const index::JsonIndex*>(opened.get());
  const auto kind = json ? json->target_index()->index_type() : opened->index_type();
  const bool holds_addresses =
      kind == index::IndexType::kZoneMap || kind == index::IndexType::kBloomFilter;
  // Without stable row ids a row's id is its address.
  if (!dataset_->manifest().uses_stable_row_ids()) return opened;
  // The lambdas capture this local instead of the loader, so the returned index does not depend on
  // the loader staying alive.
  auto dataset = dataset_;
  // Two of the four combinations need translating: a bloom filter asked for row ids, and an index
  // that records row ids asked for addresses. In the other two the answers already have the wanted
  // form.
  if (answers_ == Answers::kRowAddresses && !holds_addresses) {
    return with_rewritten_answers(std::move(opened), [dataset](const RowAddrTreeMap& ids) {
      return to_addresses(*dataset, ids);
    });
  }
  if (answers_ == Answers::kRowIds && holds_addresses) {
    return with_rewritten_answers(std::move(opened), [dataset](const RowAddrTreeMap& addrs) {
      return to_row_ids(*dataset, addrs);
    });
  }
  return opened;
}

namespace {

// What a version's indexes give every scan of it: no lookup when none is usable.
struct VersionScanIndexes {
  std::shared_ptr<const IndexedColumnInfo> lookup;
  std::shared_ptr<const std::vector<table::IndexMetadata>> indices;
  std::shared_ptr<const std::vector<DatasetIndexLoader::OpenKey>> keys;  // one per entry
};

Result<VersionScanIndexes> version_scan_indexes(const Dataset& dataset) {
  TRY_ASSIGN(auto accepted, accepted_indexes(dataset));
  // A null lookup is the sign for "no usable index" that shared_scan_indexes tests. The result is
  // cached like any other, so such a version is not examined again while its entry is kept.
  if (accepted.empty()) return VersionScanIndexes{};
  std::unordered_map<std::string, IndexedColumnInfo::Column> columns;
  std::vector<table::IndexMetadata> chosen;
  for (auto& a : accepted) {
    // Entries sharing a name are looked up once and give one chosen entry, yet each of them still
    // adds its parser below.
    if (std::none_of(chosen.begin(), chosen.end(),
                     [&](const table::IndexMetadata& m) { return m.name == a.name; })) {
      TRY_ASSIGN(auto entry, find_matching_index(dataset, IndexCriteria{.name = a.name}));
      // An index the loader could not open answers nothing: leave its parser out too.
      if (!entry) continue;
      chosen.push_back(std::move(*entry));
    }
    auto it = columns.find(a.column);
    if (it == columns.end()) {
      columns.emplace(a.column, IndexedColumnInfo::Column{std::move(a.data_type), {a.parser}});
    } else {
      it->second.parsers.push_back(std::move(a.parser));
    }
  }
  // Reached with no columns when entries were accepted but none of their names led to an index
  // that can be opened.
  if (columns.empty()) return VersionScanIndexes{};
  std::vector<DatasetIndexLoader::OpenKey> keys;
  keys.reserve(chosen.size());
  // Built in the order of the finished chosen list, since load_index takes key i for entry i.
  for (const auto& entry : chosen) {
    std::string uuid_text = table::uuid_to_string(entry.uuid);
    TRY_ASSIGN(std::string key, opened_index_key(dataset, uuid_text));
    keys.push_back({std::move(uuid_text), std::move(key)});
  }
  return VersionScanIndexes{
      std::make_shared<const IndexedColumnInfo>(std::move(columns)),
      std::make_shared<const std::vector<table::IndexMetadata>>(std::move(chosen)),
      std::make_shared<const std::vector<DatasetIndexLoader::OpenKey>>(std::move(keys))};
}

}  // namespace

Result<std::optional<SharedScanIndexes>> shared_scan_indexes(
    const std::shared_ptr<const Dataset>& dataset) {
  // Index files never change and the manifest names them: the version's answer holds for as
  // long as its manifest object lives. A failure is not kept.
  // Never destroyed: entries may outlive, at exit, what their values point into.
  static auto& cache = *new ObjectKeyedCache<table::Manifest, VersionScanIndexes>(16);
  const auto manifest = dataset->manifest_ptr();
  auto version = cache.find(manifest);
  if (!version) {
    TRY_ASSIGN(auto made, version_scan_indexes(*dataset));
    version = std::make_shared<const VersionScanIndexes>(std::move(made));
    cache.insert(manifest, version);
  }
  if (!version->lookup) return std::optional<SharedScanIndexes>();
  // The loader is made anew for each call because it holds the caller's dataset; the lookup,
  // entries and keys are shared with the cache through their pointers.
  return std::optional<SharedScanIndexes>(SharedScanIndexes{
      version->lookup,
      std::make_shared<DatasetIndexLoader>(dataset, version->indices, version->keys),
      version->indices});
}

// An empty optional means that this version has no usable index. The moves below empty only this
// call's own handles, so the cached ones stay valid for later scans.
Result<std::optional<scan::ScanIndexes>> dataset_scan_indexes(
    const std::shared_ptr<const Dataset>& dataset) {
  TRY_ASSIGN(auto shared, shared_scan_indexes(dataset));
  if (!shared) return std::optional<scan::ScanIndexes>();
  return std::optional<scan::ScanIndexes>(
      scan::ScanIndexes{std::move(shared->lookup), std::move(shared->loader), *shared->indices});
}

}  // namespace torvo::dsindex
