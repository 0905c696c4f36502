// The parameters of a full-text index, their JSON forms and the details record kept with the
// index in the manifest; the tokenizers built from them.
//
//   TRY_ASSIGN(auto params, InvertedIndexParams::from_json(R"({"base_tokenizer":"simple",
//                                                             "language":"English"})"));
//   params.to_json_text()       compact, 13 keys in declaration order
//   TRY_ASSIGN(auto tokenizer, params.build_tokenizer());
//   for (auto s = tokenizer->document_tokens("Some text"); ...)
//   TRY_ASSIGN(auto details, params.to_details());  details.to_any()  (the manifest's record)
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <nlohmann/json.hpp>

#include "platform/arrow/type.h"
#include "platform/tokenize/analyzer.h"
#include "torvo/core/error.h"

namespace torvo::index {

inline constexpr std::string_view kInvertedIndexDetailsUrl = "/torvo.table.InvertedIndexDetails";

using tokenize::Language;

class TorvoTokenizer;
struct InvertedIndexDetails;

struct InvertedIndexParams {
  std::optional<std::string> torvo_tokenizer;
  std::string base_tokenizer = "simple";
  Language language = Language::kEnglish;
  bool with_position = false;
  std::optional<uint64_t> max_token_length = 40;
  bool lower_case = true;
  bool stem = true;
  bool remove_stop_words = true;
  std::optional<std::vector<std::string>> custom_stop_words;
  bool ascii_folding = true;
  uint32_t min_ngram_length = 3;
  uint32_t max_ngram_length = 3;
  bool prefix_only = false;
  std::optional<uint64_t> memory_limit_mb;
  std::optional<uint64_t> num_workers;

  friend bool operator==(const InvertedIndexParams&, const InvertedIndexParams&) = default;

  // An object (unknown keys skipped, repeated keys refused; "base_tokenizer" and "language"
  // required; an absent "max_token_length" means no limit) or an array of the fields in order.
  static Result<InvertedIndexParams> from_json(std::string_view text);
  // The object `text` with the keys from_json reads only, the others dropped unread whatever
  // they hold; any other JSON value comes back whole.
  static Result<std::string> known_members(std::string_view text);
  // Compact, the 13 stored keys in declaration order; the two build settings are not written.
  std::string to_json_text() const;
  // The same entries as a JSON object (keys sorted).
  nlohmann::json to_json_value() const;
  // to_json_value() as the index reports its parameters: an empty base tokenizer shows as
  // "simple"; the parameters themselves keep it.
  nlohmann::json reported_json() const;
  // The object of to_json_value() plus "memory_limit" and "num_workers" when set: the form
  // index creation hands to the plugin.
  nlohmann::json to_creation_json() const;
  std::string debug_string() const;

  Result<InvertedIndexDetails> to_details() const;
  static Result<InvertedIndexParams> from_details(const InvertedIndexDetails& details);

  // The analyzer these parameters describe, checked.
  Result<tokenize::AnalyzerOptions> analyzer_options() const;
  Result<std::unique_ptr<TorvoTokenizer>> build_tokenizer() const;
};

// The details record of a full-text index (fields 1-11 of its message).
struct InvertedIndexDetails {
  std::optional<std::string> base_tokenizer;
  std::string language;  // the language's JSON text, quotes included
  bool with_position = false;
  std::optional<uint32_t> max_token_length;
  bool lower_case = false;
  bool stem = false;
  bool remove_stop_words = false;
  bool ascii_folding = false;
  uint32_t min_ngram_length = 0;
  uint32_t max_ngram_length = 0;
  bool prefix_only = false;

  friend bool operator==(const InvertedIndexDetails&, const InvertedIndexDetails&) = default;

  std::string encode() const;
  static Result<InvertedIndexDetails> decode(std::string_view bytes);
  // The stored message's type, for the wire walk.
  static const google::protobuf::Descriptor& message_type();
  // The type URL's message name (after its last "/") must be InvertedIndexDetails.
  static Result<InvertedIndexDetails> from_any(std::string_view type_url, std::string_view value);
};

// The parameters' JSON object of stored details (the plugin's details view); a decode failure
// is IO around it.
Result<nlohmann::json> inverted_details_as_json(std::string_view type_url, std::string_view value);

// ---- tokenizers ---------------------------------------------------------------------------------

// A document's tokens with borrowed texts (TorvoTokenizer::document_token_views).
struct DocumentTokens {
  std::vector<tokenize::TokenView> tokens;
  // The texts a filter changed, back to back, and per such token its index and offset here.
  std::string changed;
  std::vector<std::pair<size_t, size_t>> changed_at;
  // Whole tokens, for tokenizers that make each text anew.
  std::vector<tokenize::Token> held;
};

// One engine tokenizer around one analyzer: text columns as they are, JSON columns as
// "path,type,value" tokens.
class TorvoTokenizer {
 public:
  virtual ~TorvoTokenizer() = default;
  virtual std::string debug_name() const = 0;
  virtual Result<std::vector<tokenize::Token>> query_tokens(std::string_view text) = 0;
  virtual Result<std::vector<tokenize::Token>> document_tokens(std::string_view text) = 0;
  // The same tokens with borrowed texts, into `out` (whose storage serves one document after
  // another). Each text points into `text` or into `out`; valid until `out` is filled again.
  virtual Result<void> document_token_views(std::string_view text, DocumentTokens& out);
  virtual std::unique_ptr<TorvoTokenizer> clone() const = 0;
  virtual bool is_json() const = 0;
};

class TextTokenizer final : public TorvoTokenizer {
 public:
  explicit TextTokenizer(tokenize::Analyzer analyzer) : analyzer_(std::move(analyzer)) {}
  std::string debug_name() const override { return "TextTokenizer"; }
  Result<std::vector<tokenize::Token>> query_tokens(std::string_view text) override;
  Result<std::vector<tokenize::Token>> document_tokens(std::string_view text) override;
  Result<void> document_token_views(std::string_view text, DocumentTokens& out) override;
  std::unique_ptr<TorvoTokenizer> clone() const override;
  bool is_json() const override { return false; }
  tokenize::Analyzer& analyzer() { return analyzer_; }

 private:
  tokenize::Analyzer analyzer_;
};

class JsonTokenizer final : public TorvoTokenizer {
 public:
  explicit JsonTokenizer(tokenize::Analyzer analyzer) : analyzer_(std::move(analyzer)) {}
  std::string debug_name() const override { return "JsonTokenizer"; }
  // "path,type,value" triples separated by ";"; "str" values go through the analyzer.
  Result<std::vector<tokenize::Token>> query_tokens(std::string_view text) override;
  // Every scalar of the document: strings through the analyzer, keys in ascending order.
  Result<std::vector<tokenize::Token>> document_tokens(std::string_view text) override;
  std::unique_ptr<TorvoTokenizer> clone() const override;
  bool is_json() const override { return true; }

 private:
  tokenize::Analyzer analyzer_;
};

// True for a JSON column (large binary with the "torvo.json" extension), false for text (Utf8,
// LargeUtf8 or a list of them); InvalidInput "field <name> is not json" otherwise.
Result<bool> json_column_kind(const arrow::Field& field);

}  // namespace torvo::index
