/*
 * Answers array_has, array_has_any and array_has_all on a list column from one row set per label
 * plus a separate set of the rows whose list is null. Training pulls batches through two chained
 * streams: the first notes the row ids of null lists, the second flattens each list into one row
 * per element for the bitmap accumulator. Search looks up one row set per label, folds them with
 * AND or OR, then applies the null lists. Training, update and remap end in the same writer, and
 * load reads back what it stores. The null set is kept apart because flattening leaves no trace of
 * a null list.
 */
#include "torvo/index/scalar/label_list.h"

#include <fmt/format.h>

#include <charconv>

#include "platform/arrow/buffer.h"
#include "platform/arrow/compute/selection.h"
#include "platform/query/logical/functions.h"
#include "torvo/index/checksum.h"
#include "torvo/index/dense_row_addr_map.h"
#include "torvo/sql/query_error.h"

namespace torvo::index {

namespace {

// Damage to the null-list buffer would otherwise load as a different, valid set of rows.
constexpr std::string_view kNullsChecksumKey = "torvo:label_list_nulls_checksum";

// Fixed-size lists do not count, since the flattening below walks 32-bit or 64-bit value offsets.
bool is_list(const arrow::DataType& type) {
  return type.id() == arrow::TypeId::kList || type.id() == arrow::TypeId::kLargeList;
}

// Built on the first call and shared afterwards; the language makes that first initialisation
// thread-safe.
const query::FunctionRegistry& builtin_functions() {
  static const query::FunctionRegistry registry = query::FunctionRegistry::with_builtins();
  return registry;
}

// Three-valued AND / OR of two answers: true in `selected`, unknown in `nulls`.
NullableRowAddrSet combine(LabelListQuery::Kind kind, NullableRowAddrSet a,
                           const NullableRowAddrSet& b) {
  // With no unknown rows on either side, the null algebra is skipped and out.nulls stays empty.
  const bool any_nulls = !a.nulls.inner.empty() || !b.nulls.inner.empty();
  NullableRowAddrSet out;
  if (kind == LabelListQuery::Kind::kHasAllLabels) {
    if (any_nulls) {
      // Unknown AND true is unknown, but unknown AND false is false, so a null row survives only
      // where the other side is null or selected. With a selected {1,2}, a null {3}, b selected
      // {1,3} and b null {2}, the unknown rows are {2,3} and the selected row is {1}.
      out.nulls = RowAddrTreeMap::intersection(a.nulls, b.nulls);
      out.nulls.union_in_place(RowAddrTreeMap::intersection(a.nulls, b.selected));
      out.nulls.union_in_place(RowAddrTreeMap::intersection(b.nulls, a.selected));
    }
    // This moves from a.selected, so it has to follow the null terms above, which still read it.
    out.selected = RowAddrTreeMap::intersection(std::move(a.selected), b.selected);
  } else {
    if (any_nulls) {
      // One certain true settles an OR, so a row stays unknown only if neither side is surely
      // true; a row in both sets of one side counts as unknown there. With a selected {1}, a null
      // {2}, b selected {2} and b null {1,3}, certain is {1,2} and only row 3 remains unknown.
      auto certain = RowAddrTreeMap::difference(a.selected, a.nulls);
      certain.union_in_place(RowAddrTreeMap::difference(b.selected, b.nulls));
      out.nulls = RowAddrTreeMap::difference(RowAddrTreeMap::union_(a.nulls, b.nulls), certain);
    }
    out.selected = RowAddrTreeMap::union_(std::move(a.selected), b.selected);
  }
  return out;
}

// Reads the whole text as a decimal uint32. One leading plus sign is stripped because from_chars
// does not accept it, so "+3" and "3" both give 3. "12x" fails because parsing stops before the
// end, and "4294967296" fails because it overflows.
std::optional<uint32_t> parse_buffer_index(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// Meant for text that parse_buffer_index has already refused: if every character is a digit,
// overflow is the one reason left. The plus sign is stripped the same way so that both functions
// judge the same characters.
std::string parse_error_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return "cannot parse integer from empty string";
  for (char c : text) {
    if (c < '0' || c > '9') return "invalid digit found in string";
  }
  return "number too large to fit in target type";
}

// The result shares ownership of the column, so it stays valid after the batch is gone. A column
// of another type makes the cast yield null, which is reported as an error.
Result<std::shared_ptr<const arrow::UInt64Array>> row_ids_of(const arrow::RecordBatch& batch) {
  auto r = batch.schema()->index_of(kRowIdColumn);
  if (!r) return std::unexpected(TorvoError::internal("Expected option to have value"));
  auto ids = std::dynamic_pointer_cast<const arrow::UInt64Array>(batch.column(*r));
  if (!ids)
    return std::unexpected(TorvoError::internal("Index training data _rowid must be UInt64"));
  return ids;
}

// Emits one output row per list element and repeats the row's other columns beside it. Lists
// [a,b], [], [c] with row ids 10, 11, 12 become labels a, b, c with row ids 10, 10, 12; an empty
// list yields nothing. Column 0 must really be a ListArrayT, so the caller picks the instantiation
// from the schema.
template <class ListArrayT>
Result<arrow::RecordBatch> unnest_batch(const arrow::RecordBatch& batch,
                                        const arrow::SchemaRef& out_schema) {
  const auto* list = batch.column(0)->try_as<ListArrayT>();
  if (list == nullptr) {
    return std::unexpected(TorvoError::internal(
        "Should verify that the first column is a list earlier. Got array of type: " +
        batch.column(0)->type().to_string()));
  }
  const auto* offsets = list->raw_value_offsets();
  // A null list may still span values (its offsets need not be equal); they belong to no row,
  // so a null list gives no label and its elements are left out.
  const bool nulls_span = list->null_count() > 0 && [&] {
    // A single null list that spans values switches the whole batch to gathering elements by
    // index. Null lists with equal offsets need no such care, because the element loop below runs
    // zero times for them.
    for (int64_t row = 0; row < list->length(); ++row) {
      if (list->is_null(row) && offsets[row + 1] != offsets[row]) return true;
    }
    return false;
  }();
  std::vector<uint64_t> take, elements;
  // An upper bound: elements under null lists are counted here but skipped below.
  take.reserve(static_cast<size_t>(offsets[list->length()] - offsets[0]));
  for (int64_t row = 0; row < list->length(); ++row) {
    if (nulls_span && list->is_null(row)) continue;
    for (auto i = offsets[row]; i < offsets[row + 1]; ++i) {
      // The two vectors index different arrays: take holds row numbers within the batch, while
      // elements holds absolute positions in the child values array, not positions relative to
      // offsets[0].
      take.push_back(static_cast<uint64_t>(row));
      if (nulls_span) elements.push_back(static_cast<uint64_t>(i));
    }
  }
  auto indices = arrow::UInt64Array::from_values(take);
  std::vector<arrow::ArrayRef> columns;
  if (nulls_span) {
    TRY_ASSIGN(auto values,
               arrow::compute::take(*list->values(), *arrow::UInt64Array::from_values(elements)));
    columns.push_back(std::move(values));
  } else {
    // Without spanning null lists the wanted elements are contiguous, so a slice replaces the
    // gather. offsets[0] need not be 0: offsets 2, 4, 4, 7 give a slice from 2 of length 5,
    // matching the five entries 0, 0, 2, 2, 2 in take.
    columns.push_back(
        list->values()->slice(static_cast<int64_t>(offsets[0]),
                              static_cast<int64_t>(offsets[list->length()] - offsets[0])));
  }
  // Using the same indices for each remaining column keeps row ids aligned with their labels and
  // the column lengths equal.
  for (int i = 1; i < batch.num_columns(); ++i) {
    TRY_ASSIGN(auto taken, arrow::compute::take(*batch.column(i), *indices));
    columns.push_back(std::move(taken));
  }
  return arrow::RecordBatch::make(out_schema, std::move(columns));
}

}  // namespace

// ---- query --------------------------------------------------------------------------------------

std::string LabelListQuery::debug_string() const {
  std::string out = kind_ == Kind::kHasAllLabels ? "HasAllLabels([" : "HasAnyLabel([";
  for (size_t i = 0; i < labels_.size(); ++i) out += (i ? ", " : "") + labels_[i].debug_string();
  return out + "])";
}

std::string LabelListQuery::format_for_column(const std::string& column) const {
  return to_sql_expr(column)->to_string();
}

// Rebuilds the question as a function call on the column. There is no error channel here, so a
// failure to build the literal turns into a null boolean. A query parsed from array_has comes back
// as array_has_any with one label.
query::ExprRef LabelListQuery::to_sql_expr(const std::string& column) const {
  auto fn =
      builtin_functions().scalar(kind_ == Kind::kHasAllLabels ? "array_has_all" : "array_has_any");
  // Labels always share one type (they come from one literal); without labels the question
  // has no list to ask with, so it stays unknown.
  auto values = query::ScalarValue::to_array_of(labels_);
  if (!values) return query::lit(query::ScalarValue::boolean(std::nullopt));
  // Two offsets describe a single list holding every label: three labels give 0 and 3. That
  // one-row array then becomes the scalar literal.
  std::vector<int32_t> offsets = {0, static_cast<int32_t>((*values)->length())};
  auto list = arrow::ListArray::make(arrow::Field("item", (*values)->type(), true),
                                     arrow::Buffer::from_vector(offsets), *values);
  if (!list) return query::lit(query::ScalarValue::boolean(std::nullopt));
  auto literal = query::ScalarValue::from_one_row(*list);
  if (!literal) return query::lit(query::ScalarValue::boolean(std::nullopt));
  return query::make(query::ScalarFunction{
      fn, {query::make(query::Column{std::nullopt, column}), query::lit(*literal)}});
}

// Labels are compared in order, so [a, b] and [b, a] count as different queries even though they
// select the same rows.
bool LabelListQuery::query_equals(const ScalarQuery& other) const {
  const auto* o = dynamic_cast<const LabelListQuery*>(&other);
  return o != nullptr && o->kind_ == kind_ && o->labels_ == labels_;
}

// ---- parser -------------------------------------------------------------------------------------

std::string LabelListQueryParser::debug_string() const {
  return fmt::format("LabelListQueryParser {{ index_name: {:?} }}", index_name_);
}

// Returning nullopt means the call has no label-list query. Only the second argument is examined
// here; the column name and its type come from the caller.
std::optional<IndexedFilter> LabelListQueryParser::parse_function(
    const std::string& column, const arrow::DataType& data_type,
    const query::ScalarFunction& call) const {
  if (call.args.size() != 2) return std::nullopt;
  const std::string_view name = call.func->name();
  std::optional<LabelListQuery> query;
  if (name == "array_has") {
    if (!is_list(data_type)) return std::nullopt;
    // array_has takes a bare element, so the literal is matched to the list's element type rather
    // than to the list type. With one label, "any" and "all" select the same rows.
    auto label = literal_for_column(*call.args[1], data_type.value_type());
    if (!label) return std::nullopt;
    query.emplace(LabelListQuery::Kind::kHasAnyLabel, std::vector{std::move(*label)});
  } else {
    if (name != "array_has_all" && name != "array_has_any") return std::nullopt;
    auto literal = literal_for_column(*call.args[1], data_type);
    if (!literal || literal->data_type().id() != arrow::TypeId::kList || !literal->one_row()) {
      return std::nullopt;
    }
    const auto* list = literal->one_row()->try_as<arrow::ListArray>();
    if (list == nullptr || list->length() != 1 || list->is_null(0)) return std::nullopt;
    auto elements = list->value(0);
    // With no labels the loop in LabelListIndex::search would run zero times and select nothing
    // for either kind, so an empty list is not turned into an index query.
    if (elements->length() == 0) return std::nullopt;
    std::vector<query::ScalarValue> labels;
    for (int64_t i = 0; i < elements->length(); ++i) {
      auto v = query::ScalarValue::from_array(*elements, i);
      if (!v) return std::nullopt;
      labels.push_back(std::move(*v));
    }
    query.emplace(name == "array_has_all" ? LabelListQuery::Kind::kHasAllLabels
                                          : LabelListQuery::Kind::kHasAnyLabel,
                  std::move(labels));
  }
  return IndexedFilter::index_only(
      {column, index_name_, std::make_shared<const LabelListQuery>(std::move(*query)), false});
}

// ---- training -----------------------------------------------------------------------------------

std::unique_ptr<BatchStream> record_null_lists(BatchStream& input,
                                               std::shared_ptr<NullListCollector> collector) {
  // Passes batches through unchanged while noting which rows have a null list. The input is held
  // by reference and must outlive the returned stream; the collector is shared so the caller can
  // read it after the stream has been consumed.
  return std::make_unique<query::exec::FunctionStream>(
      input.schema(),
      [&input,
       collector = std::move(collector)]() -> query::Result<std::optional<arrow::RecordBatch>> {
        auto item = input.next();
        // An error or the end of the stream goes straight to the consumer.
        if (!item || !*item) return item;
        const arrow::RecordBatch& batch = **item;
        auto v = batch.schema()->index_of(kValueColumn);
        auto ids = row_ids_of(batch);
        if (!v || !ids) {
          return std::unexpected(sql::to_query_error(
              ids ? TorvoError::internal("Expected option to have value") : ids.error()));
        }
        const auto& values = *batch.column(*v);
        // Rows are gathered in a local set first, so the lock is taken at most once per batch and
        // not at all when the batch has no null list.
        RowAddrTreeMap local;
        for (int64_t i = 0; i < values.length(); ++i) {
          if (values.is_null(i)) local.insert((*ids)->value(i));
        }
        if (!local.inner.empty()) {
          std::lock_guard lock(collector->mu);
          collector->rows.union_in_place(local);
        }
        return item;
      });
}

// Wraps the input lazily: a batch is flattened when the consumer asks for it, so the input must
// outlive the result. The list has to be the first field, since unnest_batch reads column 0.
Result<std::unique_ptr<BatchStream>> unnest_lists(BatchStream& input) {
  const auto schema = input.schema();
  if (!schema || schema->num_fields() == 0 || !is_list(schema->field(0).type())) {
    return std::unexpected(TorvoError::internal(
        "The first field in the schema must be a List or LargeList type. Found: " +
        (schema && schema->num_fields() > 0 ? schema->field(0).type().to_string()
                                            : std::string("nothing")) +
        ". This should have been verified earlier in the code."));
  }
  const arrow::Field& list_field = schema->field(0);
  const arrow::Field& item = list_field.type().value_field();
  // The flattened column keeps the list column's name but takes the element type, and it is
  // nullable if either the list or its elements were.
  std::vector<arrow::Field> fields = {
      arrow::Field(list_field.name(), item.type(), list_field.nullable() || item.nullable())};
  for (int i = 1; i < schema->num_fields(); ++i) fields.push_back(schema->field(i));
  auto out_schema = arrow::Schema::make(std::move(fields));
  // Offset width is decided once from the schema; a batch whose array does not match it is
  // reported as an error by unnest_batch.
  const bool large = list_field.type().id() == arrow::TypeId::kLargeList;
  return std::unique_ptr<BatchStream>(std::make_unique<query::exec::FunctionStream>(
      out_schema,
      [&input, out_schema, large]() -> query::Result<std::optional<arrow::RecordBatch>> {
        auto item = input.next();
        if (!item || !*item) return item;
        auto batch = large ? unnest_batch<arrow::LargeListArray>(**item, out_schema)
                           : unnest_batch<arrow::ListArray>(**item, out_schema);
        if (!batch) return std::unexpected(sql::to_query_error(batch.error()));
        return std::optional<arrow::RecordBatch>(std::move(*batch));
      }));
}

// Stores the null rows as a serialized buffer next to the label bitmaps, even when the set is
// empty. The checksum is taken before the bytes are moved away, and its seed and decimal text form
// must stay in step with the comparison in LabelListIndex::load.
Result<void> write_label_list_index(BitmapState state, const RowAddrTreeMap& list_nulls,
                                    IndexStore& store) {
  auto bytes = list_nulls.serialize();
  const uint64_t sum = checksum_bytes(bytes, 0);
  return write_bitmap_lookup({{std::string(kLabelListNullsKey), std::move(bytes)}},
                             std::move(state), store,
                             {{std::string(kNullsChecksumKey), std::to_string(sum)}});
}

namespace {

// The labels' bitmap state and the null lists of a training stream.
Result<void> accumulate_labels(BatchStream& data, BitmapState& state, RowAddrTreeMap& nulls) {
  auto collector = std::make_shared<NullListCollector>();
  // The recorder has to sit upstream of the flattening, which emits no row for a null list. The
  // flattening stream refers to *recorded, so recorded must stay alive until accumulation is done.
  auto recorded = record_null_lists(data, collector);
  TRY_ASSIGN(auto unnested, unnest_lists(*recorded));
  // Both streams are lazy, so the collector fills only while this call pulls batches; reading it
  // earlier would miss null rows.
  TRY(accumulate_bitmap_state(*unnested, state));
  std::lock_guard lock(collector->mu);
  // Adds to the caller's set instead of replacing it, because update passes in the null rows it
  // keeps from the existing index.
  nulls.union_in_place(collector->rows);
  return {};
}

// Rejects unsuitable input before any batch is pulled, as a caller error; the similar test in
// unnest_lists reports an internal error instead.
Result<void> check_training_schema(const BatchStream& data) {
  const auto schema = data.schema();
  if (!schema || !schema->index_of(kValueColumn)) {
    return std::unexpected(TorvoError::invalid_input("Index training data missing value column"));
  }
  const int v = *schema->index_of(kValueColumn);
  const auto& type = schema->field(v).type();
  if (!is_list(type)) {
    return std::unexpected(TorvoError::invalid_input(
        "LabelList index can only be created on List or LargeList type columns. Column has type " +
        type.to_string()));
  }
  // The column is looked up by name here, but flattening works by position, so the two must agree
  // on index 0.
  if (v != 0) {
    return std::unexpected(TorvoError::invalid_input(
        "LabelList index training data must have the value column first"));
  }
  return {};
}

}  // namespace

Result<void> train_label_list_index(BatchStream& data, IndexStore& store) {
  TRY(check_training_schema(data));
  BitmapState state;
  RowAddrTreeMap nulls;
  TRY(accumulate_labels(data, state, nulls));
  return write_label_list_index(std::move(state), nulls, store);
}

// ---- loaded index -------------------------------------------------------------------------------

Result<std::shared_ptr<LabelListIndex>> LabelListIndex::load(IndexStoreRef store,
                                                             const TorvoCache& cache) {
  auto index = std::shared_ptr<LabelListIndex>(new LabelListIndex());
  TRY_ASSIGN(index->values_index_, BitmapIndex::load(store, cache));
  TRY_ASSIGN(auto reader, store->open_index_file(std::string(kBitmapLookupFile)));
  const auto& metadata = reader->schema()->metadata();
  auto key = metadata.find(kLabelListNullsKey);
  // An index that lacks this key loads with an empty null set, so its searches report no row as
  // unknown.
  if (key == metadata.end()) return index;
  // The metadata value is the number of a global buffer written as text, not the row set itself.
  auto number = parse_buffer_index(key->second);
  if (!number) {
    return std::unexpected(TorvoError::internal(
        fmt::format("LabelList metadata key {} had invalid global buffer index {}: {}",
                    kLabelListNullsKey, key->second, parse_error_text(key->second))));
  }
  TRY_ASSIGN(auto buffer, reader->read_global_buffer(*number));
  std::span<const uint8_t> bytes(buffer->data(), static_cast<size_t>(buffer->size()));
  // Compared before the bytes are decoded. When the metadata has no checksum entry, the comparison
  // is skipped.
  if (auto sum = metadata.find(kNullsChecksumKey);
      sum != metadata.end() && sum->second != std::to_string(checksum_bytes(bytes, 0))) {
    return std::unexpected(
        TorvoError::corrupt_file(reader->path(), "label-list null rows fail their checksum"));
  }
  TRY_ASSIGN(index->list_nulls_, RowAddrTreeMap::deserialize_from(bytes));
  return index;
}

// The null part of the result is always empty: null lists are the same for every label, so search
// applies them once at the end. The rows are copied out, which lets the caller combine them in
// place without altering the loaded bitmap.
Result<NullableRowAddrSet> search_label(BitmapIndex& values_index, const query::ScalarValue& label,
                                        IndexSearchMetrics* metrics) {
  // A label is found by its key, as the list functions compare elements: NaN finds NaN and
  // -0.0 is not 0.0. A null label finds no list, as the list functions answer it: a null element
  // is never equal to a wanted label, so any([x, NULL]) is any([x]) and all([x, NULL]) is false.
  if (metrics) metrics->add_comparisons(1);
  if (label.is_null()) return NullableRowAddrSet{};
  TRY_ASSIGN(auto bitmap, values_index.load_bitmap(label, metrics));
  return NullableRowAddrSet{bitmap->rows, {}};
}

// For "has all" of a and b, with a in rows {1,2,5}, b in rows {2,3,5} and a null list at row 5,
// the fold gives {2,5}; applying the null lists leaves row 2 selected and row 5 unknown. A
// repeated label does not change the answer.
Result<SearchResult> LabelListIndex::search(const ScalarQuery& query, IndexSearchMetrics* metrics) {
  const auto* q = dynamic_cast<const LabelListQuery*>(&query);
  if (q == nullptr) {
    return std::unexpected(
        TorvoError::internal("a label-list index answers only label-list queries"));
  }
  SearchResult result;
  result.kind = SearchResult::Kind::kExact;
  for (size_t i = 0; i < q->labels().size(); ++i) {
    TRY_ASSIGN(auto rows, search_label(*values_index_, q->labels()[i], metrics));
    // The first label seeds the result. Folding into the initial empty set would make each "has
    // all" query come out empty.
    result.rows = i == 0 ? std::move(rows) : combine(q->kind(), std::move(result.rows), rows);
  }
  // A null list is null whatever is asked of it. An index written before null lists were left
  // out of the labels may hold the elements a null list spans under its row: that row is taken
  // as null only.
  if (!list_nulls_.inner.empty()) {
    result.rows.selected.difference_in_place(list_nulls_);
    result.rows.nulls.union_in_place(list_nulls_);
  }
  return result;
}

std::string LabelListIndex::debug_string() const {
  return fmt::format("LabelListIndex {{ values_index: {}, list_nulls: {} }}",
                     values_index_->debug_string(), list_nulls_.debug_string());
}

Result<RoaringBitmap> LabelListIndex::calculate_included_frags() {
  TRY_ASSIGN(auto out, values_index_->calculate_included_frags());
  // The keys of the null set are fragment ids. A fragment whose lists are all null has no label
  // rows, so it would be missing without this step.
  for (const auto& [fragment, _] : list_nulls_.inner) out.add(fragment);
  return out;
}

// Writes a full index to dest from the old labels and the new data. The loaded null set is copied,
// so this object's own set stays as it was.
Result<void> LabelListIndex::update(BatchStream& new_data, IndexStore& dest,
                                    const RetainedRowFilter* retained) {
  TRY_ASSIGN(auto state, values_index_->load_bitmap_state());
  BitmapState fresh;
  RowAddrTreeMap nulls = list_nulls_;
  // The old rows the filter drops are left behind, null rows among them, as every exact kind
  // does: with stable row ids an updated row keeps its id in a new fragment, and the labels kept
  // here for it would answer beside the new ones its fresh row brings.
  if (retained) {
    // Filtering comes before the new data is read, because accumulate_labels adds new null rows to
    // the same set and the filter must touch only old ones.
    retain_bitmap_state(state, *retained);
    retained->retain(nulls);
  }
  TRY(check_training_schema(new_data));
  TRY(accumulate_labels(new_data, fresh, nulls));
  // New labels are gathered apart from the old state so that their type can be checked before
  // merging. With no new entries there is nothing to mix, so the types are not compared; null or
  // empty lists contribute no elements.
  if (!fresh.entries.empty() && fresh.value_type != state.value_type) {
    return std::unexpected(TorvoError::invalid_input(
        fmt::format("cannot update a label-list index of {} labels with {} labels",
                    state.value_type.to_string(), fresh.value_type.to_string())));
  }
  // A label not seen before starts from an empty set. Old a in {1} with fresh a in {7} and b in
  // {7} gives a in {1,7} and b in {7}.
  for (auto& [key, rows] : fresh.entries) state.entries[key].union_in_place(rows);
  return write_label_list_index(std::move(state), nulls, dest);
}

// Label rows and null rows go through the same mapping, which is converted once. Moving only one
// of them would leave the two sets speaking of different row addresses.
Result<void> LabelListIndex::remap(const RowAddrMapping& mapping, IndexStore& dest) {
  TRY_ASSIGN(auto state, values_index_->load_bitmap_state());
  const DenseRowAddrMap dense(mapping);
  TRY_ASSIGN(auto moved, remap_bitmap_state(std::move(state), dense));
  TRY_ASSIGN(auto nulls, remap_row_set(list_nulls_, dense));
  return write_label_list_index(std::move(moved), nulls, dest);
}

}  // namespace torvo::index
