// JSON index: one path inside a column of binary JSON documents. Training pulls the path's
// value out of every row, gives the column one type and trains another index kind (the target)
// on it, in the same index directory; the details record keeps the path and the target's
// details. Searches, updates and remaps go to the target.
//
//   params: {"target_index_type": "btree", "path": "$.a", "target_index_parameters": "{}"}
//   filter: json_get_int(doc, '$.a') > 5   ->  Json(doc > 5->$.a) answered by the B-tree
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "torvo/index/registry.h"

namespace torvo::index {

inline constexpr std::string_view kJsonDetailsUrl = "/torvo.index.pb.JsonIndexDetails";

// Stored as a protocol-buffer message: path = 1 (string), target_details = 2 (an Any message of
// type_url = 1, value = 2).
struct JsonIndexDetails {
  std::string path;
  std::optional<IndexDetails> target_details;

  std::string encode() const;
  // Unknown fields are skipped; malformed bytes (a known field of another wire type among them)
  // are an IO error naming the field.
  static Result<JsonIndexDetails> decode(std::string_view bytes);
  // The stored message's type, for the wire walk.
  static const google::protobuf::Descriptor& message_type();
};

class JsonQuery final : public ScalarQuery {
 public:
  JsonQuery(ScalarQueryRef target_query, std::string path)
      : target_query_(std::move(target_query)), path_(std::move(path)) {}
  const ScalarQueryRef& target_query() const { return target_query_; }
  const std::string& path() const { return path_; }
  std::string debug_string() const override;
  // "Json(<target query for column>-><path>)"
  std::string format_for_column(const std::string& column) const override;
  // The target's query talks about the extracted values, not the documents, so no filter over
  // the column can be given: the answer is an unknown (null) constant.
  query::ExprRef to_sql_expr(const std::string& column) const override;
  bool query_equals(const ScalarQuery& other) const override;

 private:
  ScalarQueryRef target_query_;
  std::string path_;
};

// Lets the target's parser answer predicates on json_get_*(column, '<path>').
class JsonQueryParser final : public IndexQueryParser {
 public:
  JsonQueryParser(std::string path, IndexQueryParserRef target_parser)
      : path_(std::move(path)), target_parser_(std::move(target_parser)) {}
  std::string debug_string() const override;
  std::optional<IndexedFilter> parse_range(const std::string& column, const RangeBound& lower,
                                           const RangeBound& upper) const override;
  std::optional<IndexedFilter> parse_in_list(
      const std::string& column, const std::vector<query::ScalarValue>& values) const override;
  std::optional<IndexedFilter> parse_is_bool(const std::string& column, bool value) const override;
  std::optional<IndexedFilter> parse_is_null(const std::string& column) const override;
  std::optional<IndexedFilter> parse_comparison(const std::string& column,
                                                const query::ScalarValue& value,
                                                query::Operator op) const override;
  std::optional<IndexedFilter> parse_function(const std::string& column,
                                              const arrow::DataType& data_type,
                                              const query::ScalarFunction& call) const override;
  std::optional<arrow::DataType> resolve_reference(
      const query::Expr& expr, const arrow::DataType& index_type) const override;

 private:
  std::optional<IndexedFilter> wrap(std::optional<IndexedFilter> answer) const;
  std::string path_;
  IndexQueryParserRef target_parser_;
};

// The path's values of a training stream (`value` LargeBinary documents, `_rowid`), as
// `json_result` (struct of `value` binary JSON and `type_tag`) and `_rowid` batches, and the one
// type the first informative row chose (Utf8 when no row says).
struct ExtractedJson {
  std::vector<arrow::RecordBatch> batches;
  arrow::DataType value_type;
};
Result<ExtractedJson> extract_typed_json(BatchStream& input, const std::string& path);
// `value` of the chosen type and `_rowid` batches.
Result<std::vector<arrow::RecordBatch>> convert_json_values(const ExtractedJson& extracted);

class JsonIndex final : public ScalarIndex {
 public:
  JsonIndex(ScalarIndexRef target_index, std::string path)
      : target_index_(std::move(target_index)), path_(std::move(path)) {}

  // The scalar kinds have no generic "scalar" entry: a JSON index reports a kind of its own,
  // never its target's.
  IndexType index_type() const override { return IndexType::kJson; }
  // "JsonIndex { target_index: BTreeIndex { .. }, path: \"$.a\" }"
  std::string debug_string() const override;
  Result<SearchResult> search(const ScalarQuery& query, IndexSearchMetrics* metrics) override;
  Result<std::string> statistics() override;
  Result<void> prewarm() override { return target_index_->prewarm(); }
  Result<RoaringBitmap> calculate_included_frags() override {
    return target_index_->calculate_included_frags();
  }
  // New rows are documents: their values at the path, in the target's value type, go to the
  // target (which could not read the documents themselves).
  using ScalarIndex::update;
  Result<void> update(BatchStream& new_data, IndexStore& dest,
                      const RetainedRowFilter* retained) override;
  // Remap and update write only the target's files. Their caller records the entry's details
  // as they stand, this envelope of the path and the target's details, which neither changes,
  // so nothing is wrapped here.
  bool can_remap() const override { return target_index_->can_remap(); }
  Result<void> remap(const RowAddrMapping& mapping, IndexStore& dest) override {
    return target_index_->remap(mapping, dest);
  }
  // The target's parameters, unchanged.
  UpdateCriteria update_criteria() const override { return target_index_->update_criteria(); }
  Result<ScalarIndexParams> parameters() const override { return target_index_->parameters(); }

  const ScalarIndexRef& target_index() const { return target_index_; }
  const std::string& path() const { return path_; }
  // The wrapper, its path and the target (once per measurement).
  uint64_t shallow_size() const override { return sizeof(JsonIndex); }
  uint64_t deep_size_within(DeepSizeContext& ctx) const override {
    return torvo::deep_size_within(path_, ctx) + shared_part_size(target_index_.get(), ctx);
  }

 private:
  ScalarIndexRef target_index_;
  std::string path_;
};

// The created index of a target trained (or updated, remapped) for `path`: JSON details around
// the target's, version 0, the files `store` holds now.
Result<IndexBuildResult> wrap_json_result(const std::string& path, IndexBuildResult target,
                                          IndexStore& store);

ScalarIndexPluginRef make_json_index_plugin();

}  // namespace torvo::index
