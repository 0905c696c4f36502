// Label-list index: for a column of lists of labels, which rows hold any or all of some labels.
// A bitmap index over the list elements (one (label, row id) pair per element) plus the rows
// whose whole list is null, kept as a global buffer of the bitmap lookup file.
//
//   TRY(train_label_list_index(stream, *store));        // `value` List/LargeList, `_rowid`
//   TRY_ASSIGN(auto index, LabelListIndex::load(store, cache));
//   index->search(LabelListQuery(LabelListQuery::Kind::kHasAnyLabel, {a, b}), &metrics);
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "torvo/index/expression.h"
#include "torvo/index/scalar/bitmap.h"

namespace torvo::index {

inline constexpr std::string_view kLabelListNullsKey = "torvo:label_list_nulls";
inline constexpr std::string_view kLabelListDetailsUrl = "/torvo.table.LabelListIndexDetails";
inline constexpr uint32_t kLabelListIndexVersion = 1;

class LabelListQuery final : public ScalarQuery {
 public:
  enum class Kind { kHasAllLabels, kHasAnyLabel };
  LabelListQuery(Kind kind, std::vector<query::ScalarValue> labels)
      : kind_(kind), labels_(std::move(labels)) {}

  Kind kind() const { return kind_; }
  const std::vector<query::ScalarValue>& labels() const { return labels_; }
  std::string debug_string() const override;
  std::string format_for_column(const std::string& column) const override;
  // array_has_all / array_has_any over the column and a one-row list of the labels.
  query::ExprRef to_sql_expr(const std::string& column) const override;
  bool query_equals(const ScalarQuery& other) const override;

 private:
  Kind kind_;
  std::vector<query::ScalarValue> labels_;
};

// Answers array_has, array_has_any and array_has_all on the indexed column.
class LabelListQueryParser final : public IndexQueryParser {
 public:
  explicit LabelListQueryParser(std::string index_name) : index_name_(std::move(index_name)) {}
  std::string debug_string() const override;
  std::optional<IndexedFilter> parse_function(const std::string& column,
                                              const arrow::DataType& data_type,
                                              const query::ScalarFunction& call) const override;

 private:
  std::string index_name_;
};

// Row ids of null lists, gathered while a training stream is read.
struct NullListCollector {
  std::mutex mu;  // guards rows; taken alone
  RowAddrTreeMap rows;
};

// The batches of `input` unchanged; the `_rowid` of every null `value` goes to `collector`.
// `input` must outlive the returned stream.
std::unique_ptr<BatchStream> record_null_lists(BatchStream& input,
                                               std::shared_ptr<NullListCollector> collector);
// One row per list element: the first (list) column becomes its elements, the other columns
// repeat per element. `input` must outlive the returned stream.
Result<std::unique_ptr<BatchStream>> unnest_lists(BatchStream& input);

Result<void> write_label_list_index(BitmapState state, const RowAddrTreeMap& list_nulls,
                                    IndexStore& store);
Result<void> train_label_list_index(BatchStream& data, IndexStore& store);

class LabelListIndex final : public ScalarIndex {
 public:
  static Result<std::shared_ptr<LabelListIndex>> load(IndexStoreRef store, const TorvoCache& cache);

  IndexType index_type() const override { return IndexType::kLabelList; }
  Result<SearchResult> search(const ScalarQuery& query, IndexSearchMetrics* metrics) override;
  Result<std::string> statistics() override { return values_index_->statistics(); }
  Result<void> prewarm() override { return values_index_->prewarm(); }
  // The fragments of every labelled row and of every null list.
  Result<RoaringBitmap> calculate_included_frags() override;
  // Both write the new index's files and answer nothing, as every scalar kind does: the caller
  // makes the entry's record, so listing the files written is done once for all kinds. An update
  // refuses new rows whose label type is not the index's.
  using ScalarIndex::update;
  Result<void> update(BatchStream& new_data, IndexStore& dest,
                      const RetainedRowFilter* retained) override;
  Result<void> remap(const RowAddrMapping& mapping, IndexStore& dest) override;

  std::string debug_string() const override;
  const RowAddrTreeMap& list_nulls() const { return list_nulls_; }
  // The record, the values' bitmap index (once per measurement) and the null lists' rows.
  uint64_t shallow_size() const override { return sizeof(LabelListIndex); }
  uint64_t deep_size_within(DeepSizeContext& ctx) const override {
    return shared_part_size(values_index_.get(), ctx) + list_nulls_.serialized_size();
  }

 private:
  LabelListIndex() = default;

  std::shared_ptr<BitmapIndex> values_index_;
  RowAddrTreeMap list_nulls_;
};

// Rows holding `label` (the rows with a null element for a null label); `nulls` stays empty.
Result<NullableRowAddrSet> search_label(BitmapIndex& values_index, const query::ScalarValue& label,
                                        IndexSearchMetrics* metrics);

}  // namespace torvo::index
