// Text analysis: a base tokenizer followed by filters, giving the tokens of a text.
//
//   AnalyzerOptions o;  o.base = BaseTokenizer::kSimple;  o.lower_case = true;
//   o.stem = Language::kEnglish;  o.stop_words = builtin_stop_word_set(Language::kEnglish);
//   Analyzer a(o);
//   for (auto s = a.stream("The running dogs"); s.advance();) use(s.token());   // run, dog
//   for (auto s = a.stream(text); s.advance_view();) use(s.view());   // the same, texts borrowed
//
// Filters run in a fixed order: remove-long, lower case, stem, stop words, ASCII folding. No
// filter renumbers positions, so a dropped token leaves a gap. An analyzer belongs to one thread
// at a time; clone() gives another (clones share only the stop-word set).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

struct sb_stemmer;

namespace tokenize {

enum class Language : uint8_t {
  kArabic,
  kDanish,
  kDutch,
  kEnglish,
  kFinnish,
  kFrench,
  kGerman,
  kGreek,
  kHungarian,
  kItalian,
  kNorwegian,
  kPortuguese,
  kRomanian,
  kRussian,
  kSpanish,
  kSwedish,
  kTamil,
  kTurkish,
};
inline constexpr int kLanguageCount = 18;

// "English", ...
std::string_view language_name(Language language);
std::optional<Language> language_from_name(std::string_view name);

// Looked up by string_view as well.
struct StopWordHash {
  using is_transparent = void;
  size_t operator()(std::string_view word) const { return std::hash<std::string_view>{}(word); }
};
using StopWordSet = std::unordered_set<std::string, StopWordHash, std::equal_to<>>;
// The list published with the Snowball stemmers (English: the short list of 33 words); absent
// for Arabic, Greek, Romanian, Tamil and Turkish.
std::optional<std::span<const std::string_view>> builtin_stop_words(Language language);
std::shared_ptr<const StopWordSet> builtin_stop_word_set(Language language);

enum class BaseTokenizer {
  kRaw,         // the whole text, one token
  kSimple,      // maximal runs of alphanumeric characters
  kWhitespace,  // maximal runs of characters other than ASCII space, \t, \n, \f, \r
  kNgram,       // every run of min_gram..max_gram characters (from the start only: prefix_only)
};

struct Token {
  std::string text;
  uint64_t start = 0;  // byte offsets in the text, end exclusive
  uint64_t end = 0;
  uint64_t position = UINT64_MAX;
  uint64_t position_span = 1;
};

// A token whose text is borrowed: from the analysed text when no filter changed its bytes, else
// from the stream's own storage. Valid until the stream advances.
struct TokenView {
  std::string_view text;
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t position = UINT64_MAX;
  uint64_t position_span = 1;
};

struct AnalyzerOptions {
  BaseTokenizer base = BaseTokenizer::kSimple;
  uint32_t min_gram = 3;
  uint32_t max_gram = 3;
  bool prefix_only = false;
  // Tokens of this many bytes or more are dropped.
  std::optional<uint64_t> max_token_length;
  bool lower_case = false;
  std::optional<Language> stem;
  std::shared_ptr<const StopWordSet> stop_words;  // null: none removed
  bool ascii_folding = false;
};

// Lower case of each character on its own (a capital sigma always becomes the medial form).
void lower_each_char_in_place(std::string& text);
// The Snowball stem of `word` (UTF-8) for `language`.
std::string snowball_stem(Language language, std::string_view word);

class TokenStream;

// What the base tokenizer learnt of a token's bytes while cutting it.
enum class AsciiScan : uint8_t { kUnknown, kNotAscii, kCapitals, kNoCapitals };

class Analyzer {
 public:
  // REQUIRES: for kNgram, 1 <= min_gram <= max_gram (the caller checks and reports).
  explicit Analyzer(AnalyzerOptions options);
  ~Analyzer();
  Analyzer(Analyzer&&) noexcept;
  Analyzer& operator=(Analyzer&&) noexcept;
  Analyzer clone() const { return Analyzer(options_); }

  const AnalyzerOptions& options() const { return options_; }
  // The stream borrows the analyzer and the text.
  TokenStream stream(std::string_view text);

 private:
  friend class TokenStream;
  // False when the token is dropped.
  bool filter(Token& token);
  // The same filters over a borrowed text; a filter that changes bytes writes into `owned`,
  // which the text then points at. `scan`: what is known of the token's bytes.
  bool filter_view(TokenView& token, std::string& owned, AsciiScan scan);

  AnalyzerOptions options_;
  sb_stemmer* stemmer_ = nullptr;
  std::string scratch_;
};

class TokenStream {
 public:
  bool advance();
  const Token& token() const { return token_; }
  Token* next() { return advance() ? &token_ : nullptr; }
  // The same tokens without copying their texts; view() holds the current one.
  bool advance_view();
  const TokenView& view() const { return view_; }

 private:
  friend class Analyzer;
  TokenStream(Analyzer& analyzer, std::string_view text) : analyzer_(&analyzer), text_(text) {}
  // The next token of the base tokenizer into view_, its text a piece of the analysed text.
  bool advance_base();
  // The simple tokenizer's next token: ASCII a byte at a time, other characters by their
  // Unicode class; notes in scan_ whether the token is ASCII and has capitals.
  bool advance_simple();

  Analyzer* analyzer_;
  std::string_view text_;
  size_t pos_ = 0;
  // The position the next token of the simple or whitespace tokenizer takes.
  uint64_t next_position_ = 0;
  bool done_ = false;
  // n-gram state: byte offsets of characters of the text and the current start and length.
  std::vector<size_t> char_starts_;
  size_t gram_start_ = 0;
  uint32_t gram_len_ = 0;
  Token token_;
  TokenView view_;
  AsciiScan scan_ = AsciiScan::kUnknown;
  std::string owned_;
};

}  // namespace tokenize
