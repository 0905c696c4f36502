// The token-containment query: `contains_tokens(column, 'text')` carried to a full-text index,
// and the full-text index's parser of such filters.
//
//   FtsQueryParser parser("body_idx", params);     // params of the index, when known
//   parser.parse_function("body", utf8, call)      // a search of TokensContains("quick fox")
#pragma once

#include <optional>
#include <string>

#include "torvo/index/expression.h"
#include "torvo/index/inverted/params.h"

namespace torvo::index {

class TokensContains final : public ScalarQuery {
 public:
  explicit TokensContains(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  std::string debug_string() const override;
  std::string format_for_column(const std::string& column) const override;
  // contains_tokens(column, Utf8 literal).
  query::ExprRef to_sql_expr(const std::string& column) const override;
  bool query_equals(const ScalarQuery& other) const override;

 private:
  std::string text_;
};

// Answers `contains_tokens(column, <Utf8 or LargeUtf8 literal>)` from an index whose tokens are
// cut as the function cuts them (base tokenizer "simple", text tokenizer). An index that changes
// tokens (lower case, stems, stop words, folding) or drops some of the text's tokens (a length
// limit) finds a superset of the rows, so its searches are rechecked. Texts left without tokens,
// other base tokenizers and indexes of unknown parameters are left to the filter.
class FtsQueryParser final : public IndexQueryParser {
 public:
  FtsQueryParser(std::string index_name, std::optional<InvertedIndexParams> params)
      : index_name_(std::move(index_name)), params_(std::move(params)) {}
  std::string debug_string() const override;
  std::optional<IndexedFilter> parse_function(const std::string& column,
                                              const arrow::DataType& data_type,
                                              const query::ScalarFunction& call) const override;

 private:
  std::string index_name_;
  std::optional<InvertedIndexParams> params_;
};

}  // namespace torvo::index
