/*
 * Cuts a text into tokens and passes each one through a fixed chain of filters. A TokenStream
 * pulls: advance() and advance_view() loop over advance_base(), which puts a borrowed slice of the
 * text in view_, until the analyzer keeps one. The copying path filters an owned string in token_;
 * the borrowing path writes to owned_ only when a filter rewrites the bytes, and both must yield
 * the same tokens. A stream points at its analyzer and uses its options and stemmer, so the
 * analyzer and the text must outlive it. The name tables are indexed by the numeric value of
 * Language.
 */
#include "platform/tokenize/analyzer.h"

#include <libstemmer.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "platform/base/utf8.h"
#include "platform/tokenize/case_fold.h"

namespace tokenize {

namespace {

#include "platform/tokenize/stop_words.inc"

// Lookups compare bytes, and these entries are lower case, so "The" is kept unless lower_case is
// on.
constexpr std::string_view kEnglishStopWords[] = {
    "a",    "an",    "and",   "are",  "as",    "at",   "be",    "but",  "by",
    "for",  "if",    "in",    "into", "is",    "it",   "no",    "not",  "of",
    "on",   "or",    "such",  "that", "the",   "their", "then", "there", "these",
    "they", "this",  "to",    "was",  "will",  "with",
};

// The order must follow the Language enum: a swapped entry still compiles but gives the wrong
// name. The same holds for kStemmerNames.
constexpr std::array<std::string_view, kLanguageCount> kNames = {
    "Arabic",  "Danish",  "Dutch",      "English",  "Finnish", "French",
    "German",  "Greek",   "Hungarian",  "Italian",  "Norwegian", "Portuguese",
    "Romanian", "Russian", "Spanish",   "Swedish",  "Tamil",   "Turkish",
};

// Snowball's algorithm names.
constexpr std::array<const char*, kLanguageCount> kStemmerNames = {
    "arabic",  "danish",  "dutch",     "english", "finnish",   "french",
    "german",  "greek",   "hungarian", "italian", "norwegian", "portuguese",
    "romanian", "russian", "spanish",  "swedish", "tamil",     "turkish",
};

// ASCII is answered without ICU. An underscore is not alphanumeric, so "x_y" is two words for the
// simple tokenizer.
bool is_alphanumeric(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  }
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  // Numbers without the alphabetic property count too: the superscript two in "x²" is
  // U_OTHER_NUMBER and stays in the token.
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// What a byte is to the simple tokenizer: an ASCII separator, an ASCII digit or lower-case
// letter, an ASCII capital, or the first byte of a longer (or bad) sequence.
enum ByteClass : uint8_t { kSeparator, kWordByte, kCapital, kNotAscii };
// Built at compile time. For ASCII it must agree with is_alphanumeric(), which advance_simple()
// asks only about bytes marked kNotAscii.
constexpr std::array<ByteClass, 256> kByteClass = [] {
  std::array<ByteClass, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[size_t(c)] = c >= 0x80                                          ? kNotAscii
                   : c >= 'A' && c <= 'Z'                             ? kCapital
                   : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ? kWordByte
                                                                      : kSeparator;
  }
  return t;
}();

// Vertical tab is not in the set, unlike in std::isspace, so "c\vd" stays one whitespace token.
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

}  // namespace

// The value is used as an index without a range check, so it must be a real enumerator.
std::string_view language_name(Language language) {
  return kNames[static_cast<size_t>(language)];
}

// The match is exact and case-sensitive: "English" is found, "english" is not.
std::optional<Language> language_from_name(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<Language>(i);
  }
  return std::nullopt;
}

std::optional<std::span<const std::string_view>> builtin_stop_words(Language language) {
  switch (language) {
    case Language::kDanish: return kDanishStopWords;
    case Language::kDutch: return kDutchStopWords;
    case Language::kEnglish: return kEnglishStopWords;
    case Language::kFinnish: return kFinnishStopWords;
    // 155 words, the Snowball list as Debian ships it (PostgreSQL's french.stop holds the same
    // words), one more than some editions: indexes built with it dropped all 155 from their
    // documents, and their queries must drop the same words (scripts/gen_stop_words.pl).
    case Language::kFrench: return kFrenchStopWords;
    case Language::kGerman: return kGermanStopWords;
    case Language::kHungarian: return kHungarianStopWords;
    case Language::kItalian: return kItalianStopWords;
    case Language::kNorwegian: return kNorwegianStopWords;
    case Language::kPortuguese: return kPortugueseStopWords;
    case Language::kRussian: return kRussianStopWords;
    case Language::kSpanish: return kSpanishStopWords;
    case Language::kSwedish: return kSwedishStopWords;
    // A language added to the enum without a case of its own also lands here and reports no list.
    default: return std::nullopt;
  }
}

// The first call builds the sets of all languages; call_once makes concurrent first callers wait.
// After that the array is only read, so no lock is needed. A language without a list keeps a null
// pointer, which AnalyzerOptions takes as "remove nothing".
std::shared_ptr<const StopWordSet> builtin_stop_word_set(Language language) {
  static std::array<std::shared_ptr<const StopWordSet>, kLanguageCount> sets;
  static std::once_flag once;
  std::call_once(once, [] {
    for (int i = 0; i < kLanguageCount; ++i) {
      auto words = builtin_stop_words(static_cast<Language>(i));
      if (!words) continue;
      auto set = std::make_shared<StopWordSet>();
      // A word repeated in the list is stored once, so the set can be smaller than the span it
      // came from.
      for (auto w : *words) set->emplace(w);
      sets[static_cast<size_t>(i)] = std::move(set);
    }
  });
  return sets[static_cast<size_t>(language)];
}

// ASCII keeps its length and is changed in place. Other text is rebuilt in a second string because
// a lower-case form can differ in byte length: İ takes 2 bytes and its lower case 3.
void lower_each_char_in_place(std::string& text) {
  if (is_ascii(text)) {
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return;
  }
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = base::decode_utf8_at(text, i);
    if (!c.valid) {
      // Malformed bytes are copied as they are, so the filter never loses input.
      out.append(text, i, c.length);
    } else {
      // Passing one character at a time hides its neighbours, so the word-final form of sigma is
      // never chosen.
      out += to_lower(std::string_view(text).substr(i, c.length));
    }
    i += c.length;
  }
  text.swap(out);
}

// Creates and frees a stemmer on each call, while an Analyzer keeps one for its lifetime. The word
// comes back unchanged when no stemmer can be made or stemming fails.
std::string snowball_stem(Language language, std::string_view word) {
  sb_stemmer* s = sb_stemmer_new(kStemmerNames[static_cast<size_t>(language)], "UTF_8");
  if (s == nullptr) return std::string(word);
  const sb_symbol* out =
      sb_stemmer_stem(s, reinterpret_cast<const sb_symbol*>(word.data()), int(word.size()));
  // The stem lives in the stemmer's own buffer, so it must be copied before sb_stemmer_delete().
  std::string result = out ? std::string(reinterpret_cast<const char*>(out),
                                         static_cast<size_t>(sb_stemmer_length(s)))
                           : std::string(word);
  sb_stemmer_delete(s);
  return result;
}

Analyzer::Analyzer(AnalyzerOptions options) : options_(std::move(options)) {
  if (options_.stem) {
    // The filters test stemmer_, not options_.stem: a null pointer skips stemming.
    stemmer_ = sb_stemmer_new(kStemmerNames[static_cast<size_t>(*options_.stem)], "UTF_8");
  }
}

Analyzer::~Analyzer() {
  if (stemmer_) sb_stemmer_delete(stemmer_);
}

Analyzer::Analyzer(Analyzer&& o) noexcept
    : options_(std::move(o.options_)), stemmer_(o.stemmer_), scratch_(std::move(o.scratch_)) {
  // Leaves one owner of the stemmer, so it is deleted once. Streams hold the analyzer's address
  // and do not follow the move.
  o.stemmer_ = nullptr;
}

Analyzer& Analyzer::operator=(Analyzer&& o) noexcept {
  // Without this check a self-move would delete the stemmer and then keep the dangling pointer.
  if (this != &o) {
    if (stemmer_) sb_stemmer_delete(stemmer_);
    options_ = std::move(o.options_);
    stemmer_ = o.stemmer_;
    scratch_ = std::move(o.scratch_);
    o.stemmer_ = nullptr;
  }
  return *this;
}

TokenStream Analyzer::stream(std::string_view text) { return TokenStream(*this, text); }

// The order of steps decides the result and must stay the same as in filter_view().
bool Analyzer::filter(Token& token) {
  // The limit applies to the bytes as cut from the text, before lower case or stemming changes
  // their number. With a limit of 5, "abcde" goes and "abcd" stays.
  if (options_.max_token_length && token.text.size() >= *options_.max_token_length) return false;
  if (options_.lower_case) lower_each_char_in_place(token.text);
  if (stemmer_ != nullptr) {
    const sb_symbol* out = sb_stemmer_stem(
        stemmer_, reinterpret_cast<const sb_symbol*>(token.text.data()), int(token.text.size()));
    if (out != nullptr) {
      scratch_.assign(reinterpret_cast<const char*>(out),
                      static_cast<size_t>(sb_stemmer_length(stemmer_)));
      // The swap hands the old text's buffer to scratch_, so its capacity is reused for a later
      // stem.
      token.text.swap(scratch_);
    }
  }
  // The lookup sees the lower-cased and stemmed text, but before folding, so list entries with
  // accents can still match.
  if (options_.stop_words && options_.stop_words->contains(token.text)) return false;
  if (options_.ascii_folding) fold_to_ascii_in_place(token.text);
  return true;
}

// `scan` must stay true of token.text after each step, since later steps skip work because of it.
// A step that can change the answer sets it anew or back to kUnknown.
bool Analyzer::filter_view(TokenView& token, std::string& owned, AsciiScan scan) {
  if (options_.max_token_length && token.text.size() >= *options_.max_token_length) return false;
  if (options_.lower_case) {
    // Only the simple tokenizer reports what it saw; tokens of the other bases are scanned here,
    // and only if lower case needs it.
    if (scan == AsciiScan::kUnknown) {
      scan = !is_ascii(token.text) ? AsciiScan::kNotAscii
             : std::ranges::any_of(token.text, [](char c) { return c >= 'A' && c <= 'Z'; })
                 ? AsciiScan::kCapitals
                 : AsciiScan::kNoCapitals;
    }
    if (scan == AsciiScan::kNotAscii) {
      owned.assign(token.text);
      lower_each_char_in_place(owned);
      token.text = owned;
      scan = AsciiScan::kUnknown;  // a few letters have an ASCII lower case
    } else if (scan == AsciiScan::kCapitals) {
      // ASCII lower case maps byte to byte, so the length is known in advance.
      owned.resize(token.text.size());
      for (size_t i = 0; i < token.text.size(); ++i) {
        const char c = token.text[i];
        owned[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
      }
      token.text = owned;
      scan = AsciiScan::kNoCapitals;
    }
  }
  if (stemmer_ != nullptr) {
    // The stem is the stemmer's own buffer, so it may replace `owned` even when read from it.
    const sb_symbol* out = sb_stemmer_stem(
        stemmer_, reinterpret_cast<const sb_symbol*>(token.text.data()), int(token.text.size()));
    if (out != nullptr) {
      owned.assign(reinterpret_cast<const char*>(out),
                   static_cast<size_t>(sb_stemmer_length(stemmer_)));
      token.text = owned;
      // Stemming may have removed the only non-ASCII letters, so the folding step has to look
      // again.
      scan = AsciiScan::kUnknown;
    }
  }
  if (options_.stop_words && options_.stop_words->contains(token.text)) return false;
  // ASCII text has no folding to apply.
  if (options_.ascii_folding &&
      (scan == AsciiScan::kUnknown ? !is_ascii(token.text) : scan == AsciiScan::kNotAscii)) {
    // token.text may already point into `owned`; the call finishes before the assignment replaces
    // those bytes.
    owned = fold_to_ascii(token.text);
    token.text = owned;
  }
  return true;
}

bool TokenStream::advance() {
  while (advance_base()) {
    // assign() reuses the string's capacity from earlier tokens.
    token_.text.assign(view_.text);
    token_.start = view_.start;
    token_.end = view_.end;
    token_.position = view_.position;
    token_.position_span = view_.position_span;
    // A dropped token has already taken its position in advance_base(), which is what leaves the
    // gap.
    if (analyzer_->filter(token_)) return true;
  }
  return false;
}

// view_ is filtered in place. Its text may end up pointing into owned_, which the next kept or
// dropped token can overwrite.
bool TokenStream::advance_view() {
  while (advance_base()) {
    if (analyzer_->filter_view(view_, owned_, scan_)) return true;
  }
  return false;
}

// Skips to the first word character, then extends the run to the next separator. In "Hello, wörld
// 42!" the second call skips bytes 5 and 6 and returns bytes 7 to 13 at position 1, marked
// kNotAscii because of the ö.
bool TokenStream::advance_simple() {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text_.data());
  const size_t n = text_.size();
  size_t pos = pos_;
  // Separators, a byte at a time while they are ASCII.
  while (pos < n) {
    const ByteClass k = kByteClass[bytes[pos]];
    if (k == kWordByte || k == kCapital) break;
    if (k == kSeparator) {
      ++pos;
      continue;
    }
    const auto c = base::decode_utf8_at(text_, pos);
    if (c.valid && is_alphanumeric(c.code_point)) break;
    // Malformed sequences are stepped over like separators.
    pos += c.length;
  }
  if (pos >= n) {
    pos_ = pos;
    done_ = true;
    return false;
  }
  const size_t start = pos;
  bool capitals = false, ascii = true;
  while (pos < n) {
    const ByteClass k = kByteClass[bytes[pos]];
    if (k == kWordByte || k == kCapital) {
      capitals |= k == kCapital;
      ++pos;
      continue;
    }
    if (k == kSeparator) break;
    const auto c = base::decode_utf8_at(text_, pos);
    // The separator is left unread; the next call skips it.
    if (!c.valid || !is_alphanumeric(c.code_point)) break;
    ascii = false;
    pos += c.length;
  }
  pos_ = pos;
  view_.text = text_.substr(start, pos - start);
  view_.start = start;
  view_.end = pos;
  view_.position = next_position_++;
  // Non-ASCII wins over capitals, because such a token needs the full lower-casing whatever its
  // ASCII letters are.
  scan_ = !ascii ? AsciiScan::kNotAscii : capitals ? AsciiScan::kCapitals : AsciiScan::kNoCapitals;
  return true;
}

bool TokenStream::advance_base() {
  // Once the text is used up, further calls keep returning false.
  if (done_) return false;
  const auto& o = analyzer_->options_;
  scan_ = AsciiScan::kUnknown;
  switch (o.base) {
    case BaseTokenizer::kRaw:
      // Set before the token is returned, so the raw base gives exactly one token, even for an
      // empty text.
      done_ = true;
      view_.text = text_;
      view_.start = 0;
      view_.end = text_.size();
      view_.position = 0;
      return true;
    case BaseTokenizer::kSimple:
      return advance_simple();
    case BaseTokenizer::kWhitespace: {
      auto in_token = [&](size_t at, size_t& len) {
        const auto byte = static_cast<unsigned char>(text_[at]);
        if (byte < 0x80) {
          len = 1;
          return !is_ascii_space(char(byte));
        }
        // Decoded only for its length: no byte from 0x80 up is an ASCII space, so malformed bytes
        // stay inside tokens too.
        len = base::decode_utf8_at(text_, at).length;
        return !is_ascii_space(text_[at]);
      };
      size_t len = 0;
      while (pos_ < text_.size() && !in_token(pos_, len)) pos_ += len;
      if (pos_ >= text_.size()) {
        done_ = true;
        return false;
      }
      const size_t start = pos_;
      while (pos_ < text_.size() && in_token(pos_, len)) pos_ += len;
      view_.text = text_.substr(start, pos_ - start);
      view_.start = start;
      view_.end = pos_;
      view_.position = next_position_++;
      return true;
    }
    case BaseTokenizer::kNgram: {
      // Runs on the first call only. The closing entry, the text size, makes the end of the last
      // character addressable: "éaß" gives 0, 2, 3, 5, so characters 1 and 2 are bytes 2 to 5. It
      // also keeps the vector from being empty again.
      if (char_starts_.empty()) {
        for (size_t i = 0; i < text_.size(); i += base::decode_utf8_at(text_, i).length) {
          char_starts_.push_back(i);
        }
        char_starts_.push_back(text_.size());
        gram_start_ = 0;
        gram_len_ = o.min_gram;
      }
      const size_t chars = char_starts_.size() - 1;
      while (true) {
        // This start has no more grams. With sizes 2 to 3 on "hello", start 3 gives "lo", then
        // length 3 would need 6 of 5 characters, so the loop moves on to start 4.
        if (gram_len_ > o.max_gram || gram_start_ + gram_len_ > chars) {
          if (o.prefix_only) break;
          ++gram_start_;
          gram_len_ = o.min_gram;
          // Later starts have even fewer characters left, so no gram can follow.
          if (gram_start_ + gram_len_ > chars) break;
          continue;
        }
        const size_t b = char_starts_[gram_start_], e = char_starts_[gram_start_ + gram_len_];
        view_.text = text_.substr(b, e - b);
        view_.start = b;
        view_.end = e;
        view_.position = 0;
        ++gram_len_;
        return true;
      }
      done_ = true;
      return false;
    }
  }
  return false;
}

}  // namespace tokenize
