#include "torvo/index/inverted/tokens_contains.h"

#include <fmt/format.h>

#include "torvo/index/inverted/debug_text.h"
#include "torvo/sql/contains_tokens.h"

namespace torvo::index {

std::string TokensContains::debug_string() const {
  return "TokensContains(" + quoted_debug_text(text_) + ")";
}

std::string TokensContains::format_for_column(const std::string& column) const {
  return to_sql_expr(column)->to_string();
}

query::ExprRef TokensContains::to_sql_expr(const std::string& column) const {
  return query::make(query::ScalarFunction{
      sql::contains_tokens_udf(),
      {query::make(query::Column{std::nullopt, column}), query::lit(query::ScalarValue::utf8(text_))}});
}

bool TokensContains::query_equals(const ScalarQuery& other) const {
  const auto* o = dynamic_cast<const TokensContains*>(&other);
  return o != nullptr && o->text_ == text_;
}

std::string FtsQueryParser::debug_string() const {
  return fmt::format("FtsQueryParser {{ index_name: {:?} }}", index_name_);
}

std::optional<IndexedFilter> FtsQueryParser::parse_function(
    const std::string& column, const arrow::DataType& data_type,
    const query::ScalarFunction& call) const {
  if (call.args.size() != 2) return std::nullopt;
  auto literal = literal_for_column(*call.args[1], data_type);
  if (!literal) return std::nullopt;
  // A Utf8 literal holds the same text as a LargeUtf8 one: both are answered.
  const auto id = literal->data_type().id();
  if ((id != arrow::TypeId::kUtf8 && id != arrow::TypeId::kLargeUtf8) || literal->is_null()) {
    return std::nullopt;
  }
  if (call.func->name() != "contains_tokens") return std::nullopt;
  // The index answers only when its tokens are cut as the function cuts them (maximal runs of
  // letters and digits) and the tokenizer's changes apply a token at a time: then every row
  // holding the text's tokens holds the index's tokens of them, and a recheck drops the rest.
  // Otherwise the index may miss rows ("gnu," is no "gnu"), which no recheck brings back.
  if (!params_) return std::nullopt;
  const auto& p = *params_;
  if (p.base_tokenizer != "simple" || (p.torvo_tokenizer && *p.torvo_tokenizer != "text")) {
    return std::nullopt;
  }
  std::string text(literal->bytes());
  auto tokenizer = p.build_tokenizer();
  if (!tokenizer || (*tokenizer)->is_json()) return std::nullopt;
  auto tokens = (*tokenizer)->query_tokens(text);
  // No token left to look for (an empty text, only separators, stop words or over-long tokens):
  // the index's answer would say nothing of the rows the filter passes, so the filter decides.
  if (!tokens || tokens->empty()) return std::nullopt;
  const bool needs_recheck = p.lower_case || p.stem || p.remove_stop_words || p.ascii_folding ||
                             tokens->size() != sql::split_tokens(text).size();
  return IndexedFilter::index_only({column, index_name_,
                                    std::make_shared<const TokensContains>(std::move(text)),
                                    needs_recheck});
}

}  // namespace torvo::index
