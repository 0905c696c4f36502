#include "torvo/index/scalar/bitmap.h"

#include <fmt/format.h>
#include <xxhash.h>

#include <nlohmann/json.hpp>
#include <set>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/selection.h"
#include "torvo/core/json_reader.h"
#include "torvo/index/checksum.h"
#include "torvo/index/dense_row_addr_map.h"
#include "torvo/index/scalar/btree.h"
#include "torvo/index/training_data.h"
#include "torvo/sql/query_error.h"

namespace torvo::index {

namespace {

constexpr uint64_t kMaxLookupBatchBytes = 0x7FF00000;
constexpr int64_t kKeyReadRows = 2048;
constexpr std::string_view kKeysChecksumKey = "torvo:keys_checksum";

// Beside the keys and their bitmaps, each row keeps a checksum of its key and bitmap bytes, so a
// damaged or replaced lookup file is reported as such instead of answering wrong rows; readers
// of files without the column read them as before.
arrow::SchemaRef lookup_schema(const arrow::DataType& type) {
  return arrow::Schema::make({arrow::Field("keys", type, true),
                              arrow::Field("bitmaps", arrow::DataType::binary(), true),
                              arrow::Field("checksum", arrow::DataType::uint64(), false)});
}

Result<query::ScalarValue> scalar_at(const arrow::Array& array, int64_t row) {
  auto v = query::ScalarValue::from_array(array, row);
  if (!v) return std::unexpected(TorvoError::arrow(v.error().to_string()));
  return *v;
}

}  // namespace

// Batch by batch: only the distinct values and their rows are held, never the column whole,
// whose text could outgrow what one array's 32-bit offsets address.
Result<void> accumulate_bitmap_state(BatchStream& data, BitmapState& state) {
  TRY_ASSIGN(state.value_type,
             for_each_training_batch(data, [&](const TrainingColumns& batch) -> Result<void> {
               const auto& ids = *batch.ids;
               for (int64_t i = 0; i < batch.values->length(); ++i) {
                 TRY_ASSIGN(auto value, scalar_at(*batch.values, i));
                 state.entries[OrderableScalarValue(std::move(value))].insert(ids.value(i));
               }
               return {};
             }));
  return {};
}

Result<void> write_bitmap_lookup(
    const std::vector<std::pair<std::string, std::vector<uint8_t>>>& global_buffers,
    BitmapState state, IndexStore& store, std::map<std::string, std::string> metadata) {
  const size_t n = state.entries.size();
  const auto schema = lookup_schema(state.value_type);
  TRY_ASSIGN(auto writer, store.new_index_file(std::string(kBitmapLookupFile), schema));
  for (const auto& [name, bytes] : global_buffers) {
    TRY_ASSIGN(auto number, writer->add_global_buffer(bytes));
    metadata[name] = std::to_string(number);
  }
  std::vector<query::ScalarValue> keys;
  std::vector<std::string> bitmaps;
  std::vector<uint64_t> sums;
  uint64_t pending = 0;
  // Chained over every written row's key and checksum, checked when the keys are loaded.
  XXH64_hash_t keys_sum = 0;
  auto flush = [&]() -> Result<void> {
    if (keys.empty()) return {};
    auto key_array = query::ScalarValue::to_array_of(keys);
    if (!key_array) return std::unexpected(TorvoError::arrow(key_array.error().to_string()));
    auto sum_array = arrow::UInt64Array::from_values(sums);
    for (int64_t i = 0; i < sum_array->length(); ++i) {
      std::vector<arrow::ArrayRef> row = {*key_array, sum_array};
      keys_sum = checksum_rows(row, i, 1, keys_sum);
    }
    TRY_ASSIGN(auto batch,
               arrow::RecordBatch::make(
                   schema, {*key_array, arrow::BinaryArray::from_values(bitmaps), sum_array}));
    TRY(writer->write_record_batch(batch));
    keys.clear();
    bitmaps.clear();
    sums.clear();
    pending = 0;
    return {};
  };
  for (auto& [key, rows] : state.entries) {
    auto bytes = rows.serialize();
    if (!keys.empty() && pending + bytes.size() >= kMaxLookupBatchBytes) TRY(flush());
    pending += bytes.size();
    keys.push_back(key.value());
    auto one = key.value().to_array();
    if (!one) return std::unexpected(TorvoError::arrow(one.error().to_string()));
    std::vector<arrow::ArrayRef> key_row = {*one};
    sums.push_back(checksum_rows(key_row, 0, 1, checksum_bytes(bytes, 0)));
    bitmaps.emplace_back(std::string(bytes.begin(), bytes.end()));
  }
  TRY(flush());
  metadata[std::string(kIndexStatsKey)] = nlohmann::json{{"num_bitmaps", n}}.dump();
  metadata[std::string(kKeysChecksumKey)] = std::to_string(keys_sum);
  TRY(writer->finish(std::move(metadata)));
  return {};
}

Result<std::optional<std::string>> read_bitmap_statistics(IndexStore& store) {
  TRY_ASSIGN(auto reader, store.open_index_file(std::string(kBitmapLookupFile)));
  const auto& metadata = reader->schema()->metadata();
  const auto it = metadata.find(std::string(kIndexStatsKey));
  if (it == metadata.end()) return std::nullopt;
  // Handed on as written, only its syntax checked: the statistics are text, so a member a newer
  // writer adds shows as it stands, whatever it holds (repeated keys, numbers past double range).
  if (auto checked = torvo::json::check_json_text(it->second); !checked) {
    return std::unexpected(TorvoError::internal("failed to parse bitmap statistics metadata: " +
                                                checked.error().message()));
  }
  return it->second;
}

void retain_bitmap_state(BitmapState& state, const RetainedRowFilter& retained) {
  for (auto& [_, rows] : state.entries) retained.retain(rows);
}

Result<RowAddrTreeMap> remap_row_set(const RowAddrTreeMap& rows, const DenseRowAddrMap& mapping) {
  RowAddrTreeMap moved;
  std::optional<RoaringBitmap> named;
  for (const auto& [fragment, selection] : rows.inner) {
    if (selection.is_full()) {
      if (!named) named = mapping.fragments();
      // Only a foreign file holds a whole fragment (this index writes rows one by one); dropping
      // it, or keeping it whole, would answer rows the table no longer has there or lose those
      // it moved.
      if (named->contains(fragment)) {
        return std::unexpected(TorvoError::internal(fmt::format(
            "rows holding the whole of fragment {} cannot be remapped row by row", fragment)));
      }
      moved.inner.insert_or_assign(fragment, FragmentSelection::full());
      continue;
    }
    for (const uint32_t offset : selection.bitmap()) {
      const uint64_t addr = make_row_addr(fragment, offset);
      uint64_t to = addr;
      if (mapping.find(addr, &to) != DenseRowAddrMap::Found::kDeleted) moved.insert(to);
    }
  }
  return moved;
}

Result<BitmapState> remap_bitmap_state(BitmapState state, const RowAddrMapping& mapping) {
  const DenseRowAddrMap dense(mapping);
  return remap_bitmap_state(std::move(state), dense);
}

Result<BitmapState> remap_bitmap_state(BitmapState state, const DenseRowAddrMap& dense) {
  BitmapState out;
  out.value_type = state.value_type;
  for (auto& [key, rows] : state.entries) {
    TRY_ASSIGN(auto moved, remap_row_set(rows, dense));
    out.entries.emplace(key, std::move(moved));
  }
  return out;
}

Result<void> train_bitmap_index(BatchStream& data, IndexStore& store) {
  BitmapState state;
  TRY(accumulate_bitmap_state(data, state));
  return write_bitmap_lookup({}, std::move(state), store);
}

// ---- loaded index -----------------------------------------------------------------------------

Result<std::shared_ptr<BitmapIndex>> BitmapIndex::load(IndexStoreRef store,
                                                       const TorvoCache& cache) {
  auto index = std::shared_ptr<BitmapIndex>(new BitmapIndex());
  index->store_ = std::move(store);
  TRY_ASSIGN(auto reader, index->reader());
  // The column's type is checked once, when the index opens, rather than at each read of a
  // bitmap: a lookup file of another shape is a damaged file, named by its path, and no read
  // of it can succeed.
  if (reader->schema()->num_fields() < 2 ||
      reader->schema()->field(1).type().id() != arrow::TypeId::kBinary) {
    return std::unexpected(
        TorvoError::corrupt_file(reader->path(), "not a bitmap index lookup file"));
  }
  index->value_type_ = reader->schema()->field(0).type();
  std::vector<arrow::ArrayRef> key_parts, all_keys;
  std::vector<uint32_t> non_null;
  const bool has_sums = reader->schema()->num_fields() > 2 &&
                        reader->schema()->field(2).type().id() == arrow::TypeId::kUInt64;
  XXH64_hash_t keys_sum = 0;
  std::optional<uint64_t> null_row;
  for (uint64_t start = 0; start < reader->num_rows(); start += kKeyReadRows) {
    const uint64_t end = std::min<uint64_t>(reader->num_rows(), start + kKeyReadRows);
    std::vector<std::string> columns = {"keys"};
    if (has_sums) columns.emplace_back("checksum");
    TRY_ASSIGN(auto batch, reader->read_range(start, end, columns));
    const auto& keys = *batch.column(0);
    all_keys.push_back(batch.column(0));
    if (has_sums) {
      const auto& sums = batch.column(1)->as<arrow::UInt64Array>();
      for (int64_t i = 0; i < sums.length(); ++i) {
        index->checksums_.push_back(sums.value(i));
        keys_sum = checksum_rows(batch.columns(), i, 1, keys_sum);
      }
    }
    for (int64_t i = 0; i < keys.length(); ++i) {
      const uint64_t row = start + static_cast<uint64_t>(i);
      if (keys.is_null(i)) {
        if (null_row) {
          return std::unexpected(
              TorvoError::corrupt_file(reader->path(), "bitmap lookup holds two null keys"));
        }
        null_row = row;
        continue;
      }
      TRY_ASSIGN(auto key, scalar_at(keys, i));
      auto [_, fresh] = index->index_map_.emplace(OrderableScalarValue(std::move(key)), row);
      // Refused rather than the later row taken: each row holds its own bitmap, so taking one
      // would drop the other's rows from every search for the key, with nothing to show for it.
      // A lookup of ours never holds a key twice (training keeps one row per value).
      if (!fresh) {
        return std::unexpected(TorvoError::corrupt_file(
            reader->path(), fmt::format("bitmap lookup holds a key twice (row {})", row)));
      }
      index->key_rows_.push_back(row);
      non_null.push_back(static_cast<uint32_t>(i));
    }
    auto idx = arrow::UInt32Array::from_values(non_null);
    TRY_ASSIGN(auto part, arrow::compute::take(keys, *idx));
    key_parts.push_back(part);
    non_null.clear();
  }
  if (key_parts.empty()) {
    index->keys_ = arrow::new_empty_array(index->value_type_);
    index->file_keys_ = index->keys_;
  } else {
    TRY_ASSIGN(index->keys_, arrow::compute::concat(key_parts));
    TRY_ASSIGN(index->file_keys_, arrow::compute::concat(all_keys));
  }
  for (const auto& [k, v] : reader->schema()->metadata()) {
    if (k == kKeysChecksumKey && (!has_sums || v != std::to_string(keys_sum))) {
      return std::unexpected(
          TorvoError::corrupt_file(reader->path(), "bitmap lookup keys checksum mismatch"));
    }
  }
  index->key_texts_.resize(reader->num_rows());
  std::set<std::string_view> seen;
  bool alike = false;
  for (const auto& [key, row] : index->index_map_) {
    index->key_texts_[row] = key.value().to_string();
    alike = alike || !seen.insert(index->key_texts_[row]).second;
  }
  if (alike) {
    for (const auto& [_, row] : index->index_map_) index->key_texts_[row] = fmt::format("#{}", row);
  }
  // The null rows stay with the index; they are never looked up in the cache.
  if (null_row) {
    TRY_ASSIGN(auto nulls, index->read_row(*null_row));
    index->nulls_ = std::make_shared<const CachedBitmap>(std::move(nulls));
  }
  TorvoCache prefixed = cache;
  if (auto* torvo_store = dynamic_cast<TorvoIndexStore*>(index->store_.get())) {
    prefixed = cache.with_key_prefix(torvo_store->index_dir());
  }
  index->index_cache_ = WeakTorvoCache::from_cache(prefixed);
  return index;
}

Result<std::shared_ptr<IndexFileReader>> BitmapIndex::reader() {
  std::lock_guard lock(reader_mu_);
  if (!reader_) {
    TRY_ASSIGN(reader_, store_->open_index_file(std::string(kBitmapLookupFile)));
  }
  return reader_;
}

// Through get-or-insert rather than a lookup and a later insert: searches that need one value
// at the same time read its row once, and every caller shares the one cached map (it is never
// changed, so no caller needs a copy of its own).
Result<std::shared_ptr<const CachedBitmap>> BitmapIndex::load_row(uint64_t row,
                                                                  IndexSearchMetrics* metrics) {
  return index_cache_.get_or_insert_keyed(BitmapValueKey{key_texts_[row]},
                                          [&]() -> Result<CachedBitmap> {
                                            if (metrics) metrics->add_part_loaded();
                                            return read_row(row);
                                          });
}

// A value the index lacks is looked up like any other, so the cache's counters and the search's
// part count tell every lookup; nothing is read or cached for it. Whatever an entry of the same
// text holds (another NaN's rows, say), this value has no rows.
void BitmapIndex::look_up_absent(const query::ScalarValue& value, IndexSearchMetrics* metrics) {
  if (index_cache_.get_keyed(BitmapValueKey{value.to_string()}) == nullptr && metrics) {
    metrics->add_part_loaded();
  }
}

Result<CachedBitmap> BitmapIndex::read_row(uint64_t row) {
  TRY_ASSIGN(auto file, reader());
  TRY_ASSIGN(auto batch, file->read_range(row, row + 1, {"bitmaps"}));
  if (batch.num_columns() != 1 || batch.num_rows() != 1 ||
      batch.column(0)->type().id() != arrow::TypeId::kBinary) {
    return std::unexpected(TorvoError::internal("Invalid bitmap column type"));
  }
  const auto& bytes = batch.column(0)->as<arrow::BinaryArray>();
  if (bytes.is_null(0)) {
    return std::unexpected(TorvoError::corrupt_file(
        file->path(), fmt::format("bitmap of lookup row {} is missing", row)));
  }
  auto view = bytes.value(0);
  std::span<const uint8_t> raw(reinterpret_cast<const uint8_t*>(view.data()), view.size());
  if (!checksums_.empty()) {
    std::vector<arrow::ArrayRef> key_row = {file_keys_};
    if (row >= checksums_.size() ||
        checksums_[row] !=
            checksum_rows(key_row, static_cast<int64_t>(row), 1, checksum_bytes(raw, 0))) {
      return std::unexpected(TorvoError::corrupt_file(
          file->path(), fmt::format("bitmap of lookup row {} fails its checksum", row)));
    }
  }
  TRY_ASSIGN(auto rows, RowAddrTreeMap::deserialize_from(raw));
  return CachedBitmap{std::move(rows)};
}

Result<std::shared_ptr<const CachedBitmap>> BitmapIndex::load_bitmap(
    const query::ScalarValue& value, IndexSearchMetrics* metrics) {
  if (value.is_null()) return nulls_;
  TRY(check_value_type(value, value_type_, "Bitmap"));
  auto it = index_map_.find(OrderableScalarValue(value));
  if (it != index_map_.end()) return load_row(it->second, metrics);
  look_up_absent(value, metrics);
  return std::make_shared<const CachedBitmap>();
}

namespace {

// A range whose bounds are values of the keys' type, over a type whose keys order as values
// compare: there the keys in the range are those between the bounds in key order. Floats are
// not (the keys' total order places NaN and tells the zeros apart), nor intervals, whose months
// and days do not compare alone.
bool walks_in_key_order(const SargableQuery::Range& range, const arrow::DataType& type) {
  const auto id = type.id();
  const bool ordered =
      type.is_integer() || type.is_decimal() || (type.is_temporal() && id != arrow::TypeId::kInterval) ||
      id == arrow::TypeId::kBoolean || id == arrow::TypeId::kUtf8 ||
      id == arrow::TypeId::kLargeUtf8 || id == arrow::TypeId::kBinary ||
      id == arrow::TypeId::kLargeBinary;
  if (!ordered) return false;
  for (const RangeBound* b : {&range.lower, &range.upper}) {
    if (b->bounded() && (b->value.is_null() || b->value.data_type() != type)) return false;
  }
  return true;
}

}  // namespace

Result<SearchResult> BitmapIndex::search(const ScalarQuery& query, IndexSearchMetrics* metrics) {
  const auto* sq = dynamic_cast<const SargableQuery*>(&query);
  if (sq == nullptr) {
    return std::unexpected(
        TorvoError::invalid_input("full text search is not supported for Bitmap index"));
  }
  if (std::holds_alternative<SargableQuery::FullTextSearch>(sq->variant())) {
    return std::unexpected(
        TorvoError::not_supported("full text search is not supported for bitmap indexes"));
  }
  TRY(check_value_types(*sq, value_type_, "Bitmap"));
  SearchResult result;
  result.kind = SearchResult::Kind::kExact;
  if (std::holds_alternative<SargableQuery::IsNull>(sq->variant())) {
    if (metrics) metrics->add_comparisons(1);
    result.rows.selected = null_map();
    return result;
  }
  std::vector<uint64_t> rows;
  // Keys whose comparison is null rather than false: a null range bound or LIKE pattern makes
  // every key's answer null, or every key's that the other bound lets through.
  std::vector<uint64_t> null_rows;
  const auto* eq = std::get_if<SargableQuery::Equals>(&sq->variant());
  const auto* in = std::get_if<SargableQuery::IsIn>(&sq->variant());
  // A key lookup counts one comparison per value asked for, found or not.
  if (metrics && (eq || in)) metrics->add_comparisons(eq ? 1 : in->values.size());
  // A null asked for by value finds the null rows, as a key lookup would.
  if (eq && eq->value.is_null()) {
    result.rows.selected = null_map();
    return result;
  }
  const bool in_has_null = in && std::any_of(in->values.begin(), in->values.end(),
                                             [](const auto& v) { return v.is_null(); });
  // Exact lookups through the ordered keys; floats excepted, where the keys' total order tells
  // -0 from +0 and matches NaN, which comparisons don't.
  if ((eq || in) && !value_type_.is_floating()) {
    std::vector<query::ScalarValue> values = eq ? std::vector{eq->value} : in->values;
    for (const auto& v : values) {
      if (v.is_null()) continue;
      auto it = index_map_.find(OrderableScalarValue(v));
      if (it != index_map_.end()) {
        rows.push_back(it->second);
      } else {
        look_up_absent(v, metrics);
      }
    }
  } else if (const auto* range = std::get_if<SargableQuery::Range>(&sq->variant());
             range != nullptr && walks_in_key_order(*range, value_type_)) {
    // The keys inside the bounds, by an ordered walk between them.
    auto it = index_map_.begin();
    if (range->lower.bounded()) {
      const OrderableScalarValue low(range->lower.value);
      it = range->lower.kind == RangeBound::Kind::kIncluded ? index_map_.lower_bound(low)
                                                            : index_map_.upper_bound(low);
    }
    for (; it != index_map_.end(); ++it) {
      if (range->upper.bounded()) {
        auto c = OrderableScalarValue::cmp(it->first.value(), range->upper.value);
        if (!c || *c > 0 || (*c == 0 && range->upper.kind == RangeBound::Kind::kExcluded)) break;
      }
      rows.push_back(it->second);
    }
    if (metrics) metrics->add_comparisons(rows.size());
  } else {
    // Any other question is put to the distinct keys, as a filter would put it to the rows; a
    // LIKE prefix too, which the column's parser hands to this index as to any other, so that
    // such a filter is answered rather than refused.
    TRY_ASSIGN(auto batch,
               arrow::RecordBatch::make(
                   arrow::Schema::make({arrow::Field("keys", value_type_, true)}), {keys_}));
    std::vector<int64_t> selected, nulls;
    TRY(evaluate_query(*sq, batch, "keys", selected, nulls));
    // Every key is compared; a lookup by value has counted its values already.
    if (metrics && !eq && !in) metrics->add_comparisons(static_cast<uint64_t>(keys_->length()));
    for (int64_t i : selected) rows.push_back(key_rows_[static_cast<size_t>(i)]);
    for (int64_t i : nulls) null_rows.push_back(key_rows_[static_cast<size_t>(i)]);
    // A float asked for by value that no key answers is counted as a lookup of a value the
    // index lacks, as every other type's is.
    if (eq && selected.empty()) look_up_absent(eq->value, metrics);
    if (in) {
      for (const auto& v : in->values) {
        if (v.is_null() || index_map_.contains(OrderableScalarValue(v))) continue;
        look_up_absent(v, metrics);
      }
    }
  }
  // Each key's rows are fetched once however often a list names the key: the union is the
  // same, and a second fetch of one row would only read or look up the same bitmap again.
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  // The keys' row sets are fetched one after another on the caller's thread, not several at
  // once: each is a cache hit or the read of one lookup row, and the union takes them one by
  // one all the same. The answer is the same union in any order, and the first failing fetch
  // fails the search as it would among concurrent ones.
  for (uint64_t row : rows) {
    TRY_ASSIGN(auto bitmap, load_row(row, metrics));
    result.rows.selected.union_in_place(bitmap->rows);
  }
  if (in_has_null) {
    // A listed null matches the rows whose value is null, as a key lookup wants it (the keyed
    // row lookup of a merge finds a null source key's rows so). Filters never hand such a list
    // to an index: a null literal is left to the filter, where `x IN (.., NULL)` is null.
    result.rows.selected.union_in_place(null_map());
    return result;
  }
  // `x IN ()` is false, not null, even where x is null.
  if (!(in && in->values.empty())) result.rows.nulls = null_map();
  for (uint64_t row : null_rows) {
    TRY_ASSIGN(auto bitmap, load_row(row, metrics));
    result.rows.nulls.union_in_place(bitmap->rows);
  }
  return result;
}

std::string BitmapIndex::debug_string() const {
  std::string keys;
  for (const auto& [key, row] : index_map_) {
    keys += fmt::format("{}OrderableScalarValue({}): {}", keys.empty() ? "" : ", ",
                        scalar_debug_string(key.value()), row);
  }
  const std::string store = store_ ? store_->debug_string() : "None";
  // Answers through a fragment-reuse index are rewritten above the index, which holds none.
  return fmt::format(
      "BitmapIndex {{ index_map: {{{}}}, null_map: {}, value_type: {}, store: {}, index_cache: {}, "
      "frag_reuse_index: None, lazy_reader: LazyIndexReader {{ store: {} }} }}",
      keys, null_map().debug_string(), value_type_.to_string(), store,
      index_cache_.debug_string(), store);
}

uint64_t BitmapIndex::deep_size_within(DeepSizeContext& ctx) const {
  uint64_t total = 0;
  for (const arrow::ArrayRef& keys : {keys_, file_keys_}) {
    if (keys && ctx.first_visit(keys.get())) total += static_cast<uint64_t>(keys->memory_size());
  }
  total += key_rows_.capacity() * sizeof(uint64_t) + checksums_.capacity() * sizeof(uint64_t);
  total += torvo::deep_size_within(key_texts_, ctx);
  constexpr uint64_t kMapNode = deep_size_internal::kTreeNodeHeader + sizeof(std::pair<const OrderableScalarValue, uint64_t>);
  for (const auto& [key, row] : index_map_) total += kMapNode + key.value().heap_size();
  total += null_map().serialized_size();
  return total + shared_part_size(store_.get(), ctx);
}

Result<std::string> BitmapIndex::statistics() {
  const size_t n = index_map_.size() + (null_map().inner.empty() ? 0 : 1);
  return nlohmann::json{{"num_bitmaps", n}}.dump();
}

Result<void> BitmapIndex::prewarm() {
  for (const auto& [_, row] : index_map_) TRY(load_row(row, nullptr));
  return {};
}

Result<RoaringBitmap> BitmapIndex::calculate_included_frags() {
  RoaringBitmap out;
  for (const auto& [fragment, _] : null_map().inner) out.add(fragment);
  for (const auto& [_, row] : index_map_) {
    TRY_ASSIGN(auto bitmap, load_row(row, nullptr));
    for (const auto& [fragment, __] : bitmap->rows.inner) out.add(fragment);
  }
  return out;
}

Result<BitmapState> BitmapIndex::load_bitmap_state() {
  BitmapState state;
  state.value_type = value_type_;
  for (const auto& [key, row] : index_map_) {
    TRY_ASSIGN(auto bitmap, load_row(row, nullptr));
    state.entries.emplace(key, bitmap->rows);
  }
  if (!null_map().inner.empty()) {
    auto null_value = query::ScalarValue::null_of(value_type_);
    if (!null_value) return std::unexpected(TorvoError::arrow(null_value.error().to_string()));
    state.entries.emplace(OrderableScalarValue(*null_value), null_map());
  }
  return state;
}

Result<void> BitmapIndex::update(BatchStream& new_data, IndexStore& dest,
                                 const RetainedRowFilter* retained) {
  BitmapState fresh;
  TRY(accumulate_bitmap_state(new_data, fresh));
  // The lookup file holds keys of one type, which searches compare their values with: keys of
  // another type could not be written beside the old ones, and, cast to the old type, would no
  // longer equal the values they were taken from. Refused before an old bitmap is read.
  if (fresh.value_type != value_type_) {
    return std::unexpected(TorvoError::invalid_input(
        fmt::format("cannot update a bitmap index on {} with {} values", value_type_.to_string(),
                    fresh.value_type.to_string())));
  }
  TRY_ASSIGN(auto state, load_bitmap_state());
  // Rows of fragments the table no longer has, or has rewritten, are left behind: an exact index
  // that kept them would answer rows whose values it no longer knows.
  if (retained) retain_bitmap_state(state, *retained);
  for (auto& [key, rows] : fresh.entries) state.entries[key].union_in_place(rows);
  return write_bitmap_lookup({}, std::move(state), dest);
}

Result<void> BitmapIndex::remap(const RowAddrMapping& mapping, IndexStore& dest) {
  TRY_ASSIGN(auto state, load_bitmap_state());
  TRY_ASSIGN(auto moved, remap_bitmap_state(std::move(state), mapping));
  return write_bitmap_lookup({}, std::move(moved), dest);
}

Result<void> BitmapIndex::remap_dense(const DenseRowAddrMap& mapping, IndexStore& dest) {
  TRY_ASSIGN(auto state, load_bitmap_state());
  TRY_ASSIGN(auto moved, remap_bitmap_state(std::move(state), mapping));
  return write_bitmap_lookup({}, std::move(moved), dest);
}

}  // namespace torvo::index
