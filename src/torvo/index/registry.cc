#include "torvo/index/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "platform/tokenize/case_fold.h"
#include "torvo/index/inverted/index.h"
#include "torvo/index/params_json.h"
#include "torvo/index/scalar/bitmap.h"
#include "torvo/index/scalar/bloomfilter.h"
#include "torvo/index/scalar/btree.h"
#include "torvo/index/scalar/json.h"
#include "torvo/index/scalar/label_list.h"
#include "torvo/index/scalar/ngram.h"
#include "torvo/index/scalar/zonemap.h"
#include "torvo/index/settings.h"
#include "torvo/index/training_data.h"

namespace torvo::index {

namespace {

// Judged through wrappers: a dictionary by its values, a run-end encoding by its values field.
// The outer types a bloom filter hashes: no dictionary or run-end encoding around them.
bool bloom_filter_supports(const arrow::DataType& type) {
  using arrow::TypeId;
  switch (type.id()) {
    case TypeId::kInt8: case TypeId::kInt16: case TypeId::kInt32: case TypeId::kInt64:
    case TypeId::kUInt8: case TypeId::kUInt16: case TypeId::kUInt32: case TypeId::kUInt64:
    case TypeId::kFloat32: case TypeId::kFloat64: case TypeId::kTimestamp: case TypeId::kDate32:
    case TypeId::kDate64: case TypeId::kTime32: case TypeId::kTime64: case TypeId::kBinary:
    case TypeId::kLargeBinary: case TypeId::kUtf8: case TypeId::kLargeUtf8:
      return true;
    default:
      return false;
  }
}

bool is_nested(arrow::DataType type) {
  while (true) {
    switch (type.id()) {
      case arrow::TypeId::kDictionary:
        type = type.value_type();
        continue;
      case arrow::TypeId::kRunEndEncoded:
        if (type.num_fields() < 2) return false;
        type = type.fields()[1].type();
        continue;
      case arrow::TypeId::kList:
      case arrow::TypeId::kLargeList:
      case arrow::TypeId::kListView:
      case arrow::TypeId::kLargeListView:
      case arrow::TypeId::kFixedSizeList:
      case arrow::TypeId::kStruct:
      case arrow::TypeId::kUnion:
      case arrow::TypeId::kMap:
        return true;
      default:
        return false;
    }
  }
}

// A plugin's name, exactness and version, fixed when it is made.
class BuiltinPlugin : public ScalarIndexPlugin {
 public:
  BuiltinPlugin(std::string_view name, bool exact, uint32_t version)
      : name_(name), exact_(exact), version_(version) {}
  std::string debug_name() const override { return fmt::format("{}IndexPlugin", name_); }
  std::string_view name() const override { return name_; }
  bool is_exact() const override { return exact_; }
  uint32_t version() const override { return version_; }

 protected:
  // The request this plugin made in `new_training_request`, or the refusal of any other.
  template <class Request>
  static Result<const Request*> own_request(const TrainingRequest& request) {
    const auto* r = dynamic_cast<const Request*>(&request);
    if (r == nullptr) {
      return std::unexpected(TorvoError::invalid_input(
          "must provide training request created by new_training_request"));
    }
    return r;
  }
  // Kinds that index a whole table at once refuse a fragment-wise training.
  Result<void> whole_table_only(const std::optional<std::vector<uint32_t>>& fragments) const {
    if (!fragments) return {};
    return std::unexpected(TorvoError::invalid_input(
        fmt::format("{} index does not support fragment training", name_)));
  }
  // What a training that wrote `store` reports.
  Result<IndexBuildResult> built(IndexStore& store, std::string_view details_url) const {
    TRY_ASSIGN(auto files, store.list_files_with_sizes());
    return IndexBuildResult{{std::string(details_url), ""}, version_, std::move(files)};
  }

 private:
  std::string_view name_;
  bool exact_;
  uint32_t version_;
};

Result<void> refuse_nested(const arrow::Field& field, std::string_view kind) {
  if (!is_nested(field.type())) return {};
  return std::unexpected(TorvoError::invalid_input(
      fmt::format("A {} index can only be created on a non-nested field.", kind)));
}

struct BTreeTrainRequest final : TrainingRequest {
  TrainingCriteria criteria() const override {
    return {.needs_row_ids = true, .needs_row_addrs = false, .ordering = TrainingOrdering::kValues};
  }
  BTreeParameters parameters;
};

class BTreeIndexPlugin final : public BuiltinPlugin {
 public:
  BTreeIndexPlugin() : BuiltinPlugin("BTree", true, 0) {}
  Result<std::unique_ptr<TrainingRequest>> new_training_request(
      const std::string& params, const arrow::Field& field) const override {
    TRY(refuse_nested(field, "btree"));
    auto request = std::make_unique<BTreeTrainRequest>();
    TRY_ASSIGN(request->parameters, parse_btree_parameters(params));
    // A page of no rows can hold nothing: every query would silently find no rows.
    if (request->parameters.zone_size == 0u) {
      return std::unexpected(TorvoError::invalid_input("B-tree zone_size must be at least 1"));
    }
    // Page numbers are 32-bit, and so is the page size: a row's place, page x size, then fits
    // in 64 bits. Refused here, before the training reads and sorts the column.
    if (request->parameters.zone_size > uint64_t{std::numeric_limits<uint32_t>::max()}) {
      return std::unexpected(TorvoError::invalid_input(
          fmt::format("B-tree page size must be between 1 and {}, got {}",
                      std::numeric_limits<uint32_t>::max(), *request->parameters.zone_size)));
    }
    return std::unique_ptr<TrainingRequest>(std::move(request));
  }
  Result<IndexBuildResult> train(
      BatchStream& data, IndexStore& store, const TrainingRequest& request,
      const std::optional<std::vector<uint32_t>>& fragments,
      const std::shared_ptr<IndexBuildProgress>&) const override {
    TRY_ASSIGN(const auto* r, own_request<BTreeTrainRequest>(request));
    const BTreeParameters& p = r->parameters;
    const uint64_t page_size = p.zone_size.value_or(kDefaultBTreeBatchSize);
    // The first fragment of a fragment-wise training, else the range id, names the partition.
    std::optional<uint64_t> partition;
    if (fragments && !fragments->empty()) {
      partition = uint64_t{fragments->front()} << 32;
    } else if (p.range_id) {
      partition = uint64_t{*p.range_id} << 32;
    }
    // The rows are sorted here, not trusted to come in value order: pages cut from rows out of
    // order would give a lookup that misses rows, and not every caller orders them.
    if (partition) {
      TRY_ASSIGN(auto columns, collect_training_columns(data));
      TRY_ASSIGN(auto sorted, sort_training_columns(columns));
      auto stream = training_stream(sorted);
      TRY(train_btree(*stream, store, page_size, partition, p.range_id.has_value()));
    } else {
      TRY(train_btree_index(data, store, page_size));
    }
    return built(store, kBTreeDetailsUrl);
  }
  IndexQueryParserRef new_query_parser(const std::string& index_name,
                                       const IndexDetails&) const override {
    return std::make_shared<SargableQueryParser>(index_name, false);
  }
  Result<ScalarIndexRef> load_index(IndexStoreRef store, const IndexDetails&,
                                    const TorvoCache& cache) const override {
    TRY_ASSIGN(auto index, BTreeIndex::load(std::move(store), cache));
    return index;
  }
};

struct BitmapTrainRequest final : TrainingRequest {};

class BitmapIndexPlugin final : public BuiltinPlugin {
 public:
  BitmapIndexPlugin() : BuiltinPlugin("Bitmap", true, 0) {}
  Result<std::unique_ptr<TrainingRequest>> new_training_request(
      const std::string&, const arrow::Field& field) const override {
    TRY(refuse_nested(field, "bitmap"));
    return std::unique_ptr<TrainingRequest>(std::make_unique<BitmapTrainRequest>());
  }
  Result<IndexBuildResult> train(BatchStream& data, IndexStore& store,
                                 const TrainingRequest& request,
                                 const std::optional<std::vector<uint32_t>>&,
                                 const std::shared_ptr<IndexBuildProgress>&) const override {
    // Training data of a fragment subset holds only those fragments' rows: the bitmap over them
    // is whole for the subset, so the list needs no refusal.
    TRY(own_request<BitmapTrainRequest>(request));
    TRY(train_bitmap_index(data, store));
    return built(store, kBitmapDetailsUrl);
  }
  IndexQueryParserRef new_query_parser(const std::string& index_name,
                                       const IndexDetails&) const override {
    return std::make_shared<SargableQueryParser>(index_name, false);
  }
  Result<ScalarIndexRef> load_index(IndexStoreRef store, const IndexDetails&,
                                    const TorvoCache& cache) const override {
    TRY_ASSIGN(auto index, BitmapIndex::load(std::move(store), cache));
    return index;
  }
  Result<std::optional<std::string>> read_statistics(IndexStoreRef store) const override {
    return read_bitmap_statistics(*store);
  }
};

struct LabelListTrainRequest final : TrainingRequest {};

class LabelListIndexPlugin final : public BuiltinPlugin {
 public:
  LabelListIndexPlugin() : BuiltinPlugin("LabelList", true, kLabelListIndexVersion) {}
  Result<std::unique_ptr<TrainingRequest>> new_training_request(
      const std::string&, const arrow::Field& field) const override {
    const auto id = field.type().id();
    if (id != arrow::TypeId::kList && id != arrow::TypeId::kLargeList) {
      return std::unexpected(TorvoError::invalid_input(
          "LabelList index can only be created on List or LargeList type columns. Column has "
          "type " +
          field.type().to_string()));
    }
    return std::unique_ptr<TrainingRequest>(std::make_unique<LabelListTrainRequest>());
  }
  Result<IndexBuildResult> train(
      BatchStream& data, IndexStore& store, const TrainingRequest& request,
      const std::optional<std::vector<uint32_t>>& fragments,
      const std::shared_ptr<IndexBuildProgress>&) const override {
    TRY(whole_table_only(fragments));
    TRY(own_request<LabelListTrainRequest>(request));
    TRY(train_label_list_index(data, store));
    return built(store, kLabelListDetailsUrl);
  }
  IndexQueryParserRef new_query_parser(const std::string& index_name,
                                       const IndexDetails&) const override {
    return std::make_shared<LabelListQueryParser>(index_name);
  }
  Result<ScalarIndexRef> load_index(IndexStoreRef store, const IndexDetails&,
                                    const TorvoCache& cache) const override {
    TRY_ASSIGN(auto index, LabelListIndex::load(std::move(store), cache));
    return index;
  }
};

struct NGramTrainRequest final : TrainingRequest {};

class NGramIndexPlugin final : public BuiltinPlugin {
 public:
  NGramIndexPlugin() : BuiltinPlugin("NGram", false, 0) {}
  Result<std::unique_ptr<TrainingRequest>> new_training_request(
      const std::string&, const arrow::Field& field) const override {
    const auto id = field.type().id();
    if (id != arrow::TypeId::kUtf8 && id != arrow::TypeId::kLargeUtf8) {
      return std::unexpected(TorvoError::invalid_input(
          "A ngram index can only be created on a Utf8 or LargeUtf8 field.  Column has type " +
          field.type().to_string()));
    }
    return std::unique_ptr<TrainingRequest>(std::make_unique<NGramTrainRequest>());
  }
  Result<IndexBuildResult> train(
      BatchStream& data, IndexStore& store, const TrainingRequest& request,
      const std::optional<std::vector<uint32_t>>& fragments,
      const std::shared_ptr<IndexBuildProgress>&) const override {
    TRY(whole_table_only(fragments));
    TRY(own_request<NGramTrainRequest>(request));
    TRY(train_ngram_index(data, store));
    return built(store, kNGramDetailsUrl);
  }
  IndexQueryParserRef new_query_parser(const std::string& index_name,
                                       const IndexDetails&) const override {
    return std::make_shared<TextQueryParser>(index_name, true);
  }
  Result<ScalarIndexRef> load_index(IndexStoreRef store, const IndexDetails&,
                                    const TorvoCache& cache) const override {
    TRY_ASSIGN(auto index, NGramIndex::load(std::move(store), cache));
    return index;
  }
};

struct BloomFilterTrainRequest final : TrainingRequest {
  TrainingCriteria criteria() const override {
    return {
        .needs_row_ids = false, .needs_row_addrs = true, .ordering = TrainingOrdering::kAddresses};
  }
  uint64_t number_of_items = 0;
  double probability = 0;
};

class BloomFilterIndexPlugin final : public BuiltinPlugin {
 public:
  BloomFilterIndexPlugin() : BuiltinPlugin("BloomFilter", false, 0) {}
  Result<std::unique_ptr<TrainingRequest>> new_training_request(
      const std::string& params, const arrow::Field& field) const override {
    TRY(refuse_nested(field, "bloom filter"));
    if (!bloom_filter_supports(field.type())) {
      return std::unexpected(TorvoError::invalid_input(
          "Bloom filter index does not support data type: " + field.type().to_string()));
    }
    TRY_ASSIGN(BloomFilterParameters p, parse_bloom_filter_parameters(params));
    auto request = std::make_unique<BloomFilterTrainRequest>();
    if (p.number_of_items) {
      request->number_of_items = *p.number_of_items;
    } else {
      TRY_ASSIGN(request->number_of_items, bloomfilter_default_number_of_items());
    }
    if (p.probability) {
      request->probability = *p.probability;
    } else {
      TRY_ASSIGN(request->probability, bloomfilter_default_probability());
    }
    return std::unique_ptr<TrainingRequest>(std::move(request));
  }
  Result<IndexBuildResult> train(
      BatchStream& data, IndexStore& store, const TrainingRequest& request,
      const std::optional<std::vector<uint32_t>>& fragments,
      const std::shared_ptr<IndexBuildProgress>&) const override {
    TRY(whole_table_only(fragments));
    TRY_ASSIGN(const auto* r, own_request<BloomFilterTrainRequest>(request));
    TRY(train_bloom_filter_index(data, store, r->number_of_items, r->probability));
    return built(store, kBloomFilterDetailsUrl);
  }
  IndexQueryParserRef new_query_parser(const std::string& index_name,
                                       const IndexDetails&) const override {
    return std::make_shared<BloomFilterQueryParser>(index_name, true);
  }
  Result<ScalarIndexRef> load_index(IndexStoreRef store, const IndexDetails&,
                                    const TorvoCache&) const override {
    TRY_ASSIGN(auto index, BloomFilterIndex::load(std::move(store)));
    return index;
  }
};

struct ZoneMapTrainRequest final : TrainingRequest {
  TrainingCriteria criteria() const override {
    return {
        .needs_row_ids = false, .needs_row_addrs = true, .ordering = TrainingOrdering::kAddresses};
  }
  uint64_t rows_per_zone = kDefaultRowsPerZone;
};

class ZoneMapIndexPlugin final : public BuiltinPlugin {
 public:
  ZoneMapIndexPlugin() : BuiltinPlugin("ZoneMap", false, 0) {}
  Result<std::unique_ptr<TrainingRequest>> new_training_request(
      const std::string& params, const arrow::Field& field) const override {
    TRY(refuse_nested(field, "zone map"));
    TRY_ASSIGN(ZoneMapParameters p, parse_zone_map_parameters(params));
    auto request = std::make_unique<ZoneMapTrainRequest>();
    // 0 is taken here and refused by the zone trainer when training starts.
    if (p.rows_per_zone) {
      request->rows_per_zone = *p.rows_per_zone;
    } else {
      TRY_ASSIGN(request->rows_per_zone, zonemap_default_rows_per_zone());
    }
    return std::unique_ptr<TrainingRequest>(std::move(request));
  }
  Result<IndexBuildResult> train(
      BatchStream& data, IndexStore& store, const TrainingRequest& request,
      const std::optional<std::vector<uint32_t>>& fragments,
      const std::shared_ptr<IndexBuildProgress>&) const override {
    TRY(whole_table_only(fragments));
    TRY_ASSIGN(const auto* r, own_request<ZoneMapTrainRequest>(request));
    TRY(train_zone_map_index(data, store, r->rows_per_zone));
    return built(store, kZoneMapDetailsUrl);
  }
  IndexQueryParserRef new_query_parser(const std::string& index_name,
                                       const IndexDetails&) const override {
    return std::make_shared<SargableQueryParser>(index_name, true);
  }
  Result<ScalarIndexRef> load_index(IndexStoreRef store, const IndexDetails&,
                                    const TorvoCache& cache) const override {
    TRY_ASSIGN(auto index, ZoneMapIndex::load(std::move(store), cache));
    return index;
  }
};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Full Unicode lower-casing; ASCII names, the usual ones, byte by byte.
std::string lower(std::string_view text) {
  if (!tokenize::is_ascii(text)) return tokenize::to_lower(text);
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace

std::string plugin_key(std::string_view type_name) {
  constexpr std::string_view kSuffix = "indexdetails";
  // The usual name, an ASCII kind of under 12 bytes before one "IndexDetails": the kind
  // lower-cased, without building the longer lower-cased name first. No other "indexdetails"
  // can be found there: the kind is too short to hold one, and the word has no border, so no
  // match can overlap the suffix. A kind of other letters takes the whole name's lower-casing,
  // whose letters can depend on what follows them (a final sigma: ΑΣ alone is ας, in ΑΣIndex σ).
  if (type_name.size() > 11 && type_name.size() < 2 * kSuffix.size()) {
    const std::string_view kind = type_name.substr(0, type_name.size() - kSuffix.size());
    const std::string_view tail = type_name.substr(kind.size());
    if (tokenize::is_ascii(kind) && std::ranges::equal(tail, kSuffix, {}, ascii_lower)) {
      return lower(kind);
    }
  }
  std::string key = lower(type_name);
  if (key.size() > 11 && key.ends_with(kSuffix)) {
    // Every occurrence in the name, in one pass: one that forms where two were removed stays.
    std::string kept;
    size_t from = 0;
    for (size_t at; (at = key.find(kSuffix, from)) != std::string::npos;
         from = at + kSuffix.size()) {
      kept.append(key, from, at - from);
    }
    kept.append(key, from);
    key = std::move(kept);
  }
  return key;
}

std::shared_ptr<IndexPluginRegistry> IndexPluginRegistry::with_builtin_plugins() {
  auto registry = std::make_shared<IndexPluginRegistry>();
  registry->plugins_[plugin_key("BTreeIndexDetails")] = std::make_shared<BTreeIndexPlugin>();
  registry->plugins_[plugin_key("BitmapIndexDetails")] = std::make_shared<BitmapIndexPlugin>();
  registry->plugins_[plugin_key("JsonIndexDetails")] = make_json_index_plugin();
  registry->plugins_[plugin_key("LabelListIndexDetails")] =
      std::make_shared<LabelListIndexPlugin>();
  registry->plugins_[plugin_key("InvertedIndexDetails")] = make_inverted_index_plugin();
  registry->plugins_[plugin_key("NGramIndexDetails")] = std::make_shared<NGramIndexPlugin>();
  registry->plugins_[plugin_key("ZoneMapIndexDetails")] = std::make_shared<ZoneMapIndexPlugin>();
  registry->plugins_[plugin_key("BloomFilterIndexDetails")] =
      std::make_shared<BloomFilterIndexPlugin>();
  for (auto& [_, plugin] : registry->plugins_) plugin->set_registry(registry);
  return registry;
}

std::shared_ptr<const IndexPluginRegistry> IndexPluginRegistry::global() {
  static const std::shared_ptr<const IndexPluginRegistry> registry = with_builtin_plugins();
  return registry;
}

Result<ScalarIndexPluginRef> IndexPluginRegistry::get_by_name(const std::string& key) const {
  // Keys are the plugins' lower-cased details names ("btree", "bitmap", ...), compared byte for
  // byte: the name a plugin reports ("BTree") is not one of them, and a name is not folded here,
  // so that a JSON index's target type and an index load name the plugin as stored. Callers that
  // start from another spelling fold it first (get_by_details_url).
  auto it = plugins_.find(key);
  if (it != plugins_.end()) return it->second;
  // The name goes in bare, as the index loads and the plugin lookups by name report it, also
  // when the JSON index's target names it: one text for one failure, wherever it is met.
  std::string message = "No scalar index plugin found for name " + key;
  // This build has no optional geospatial feature to name, so the hint says only what is
  // missing rather than asking for a rebuild with a flag that does not exist here.
  if (key == "rtree") {
    message += ". The 'rtree' index needs a build with geospatial support enabled.";
  }
  return std::unexpected(TorvoError::invalid_input(std::move(message)));
}

// A details name goes through the same key as an index type name (case folded, without
// "IndexDetails"), so one map serves both lookups; stored type URLs always carry the usual case.
Result<ScalarIndexPluginRef> IndexPluginRegistry::get_by_details_url(
    const IndexDetails& details) const {
  const auto dot = details.type_url.rfind('.');
  std::string_view name = details.type_url;
  if (dot != std::string::npos) name.remove_prefix(dot + 1);
  return get_by_name(plugin_key(name));
}

}  // namespace torvo::index
