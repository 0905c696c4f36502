// A model of the analysis of full-text indexes for random checks: the letters of each
// language's corpora with their capitals and ASCII forms, Snowball called directly, the English
// stop words written out, the filters in the index's order, BM25 over the documents as the
// model cuts them, and the check of a limited answer against the full one.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libstemmer.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/tokenize/analyzer.h"
#include "torvo/index/inverted/params.h"

namespace torvo::index {
namespace {

// The seeds of a random check: `count_name` (how many, default `count`) from `start_name`
// (default 1), both read from the environment.
inline std::vector<uint64_t> seeds_from_env(const char* count_name, const char* start_name,
                                            uint64_t count) {
  auto read = [](const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v ? std::strtoull(v, nullptr, 10) : fallback;
  };
  const uint64_t n = read(count_name, count), start = read(start_name, 1);
  std::vector<uint64_t> out;
  for (uint64_t s = start; s < start + n; ++s) out.push_back(s);
  return out;
}

template <typename T>
const T& pick(std::mt19937_64& rng, const std::vector<T>& from) {
  return from[rng() % from.size()];
}

// The letters a language's corpus is made of, each with its capital (empty: none), and the
// endings its words take, so that the stemmer has something to cut.
struct Script {
  std::vector<std::pair<std::string, std::string>> letters;
  std::vector<std::string> endings;
};

std::vector<std::pair<std::string, std::string>> ascii_letters() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char c = 'a'; c <= 'z'; ++c)
    out.emplace_back(std::string(1, c), std::string(1, char(c - 32)));
  return out;
}

// Lower and capital forms of Latin letters with diacritics (those of the corpora and of the
// built-in stop-word lists).
const std::map<std::string, std::string>& latin_capitals() {
  static const auto* m = new std::map<std::string, std::string>{
      {"æ", "Æ"}, {"ø", "Ø"}, {"å", "Å"}, {"ë", "Ë"}, {"ï", "Ï"}, {"ä", "Ä"},
      {"ö", "Ö"}, {"é", "É"}, {"è", "È"}, {"à", "À"}, {"ç", "Ç"}, {"ê", "Ê"},
      {"ô", "Ô"}, {"ü", "Ü"}, {"ß", ""},  {"á", "Á"}, {"í", "Í"}, {"ó", "Ó"},
      {"ő", "Ő"}, {"ú", "Ú"}, {"ű", "Ű"}, {"ì", "Ì"}, {"ò", "Ò"}, {"ù", "Ù"},
      {"ã", "Ã"}, {"â", "Â"}, {"õ", "Õ"}, {"ă", "Ă"}, {"î", "Î"}, {"ș", "Ș"},
      {"ț", "Ț"}, {"ñ", "Ñ"}, {"ğ", "Ğ"}, {"ı", ""},  {"ş", "Ş"}, {"û", "Û"}};
  return *m;
}

// What ASCII folding makes of the non-ASCII letters above (capitals included); every other
// character the corpora use (Greek, Cyrillic, Arabic, Tamil) has no ASCII form and stays.
const std::map<std::string, std::string>& folded() {
  static const auto* m = [] {
    auto* out = new std::map<std::string, std::string>{{"æ", "ae"}, {"Æ", "AE"}, {"ø", "o"},
                                                       {"Ø", "O"},  {"ß", "ss"}, {"ı", "i"}};
    const std::map<std::string, char> base = {
        {"å", 'a'}, {"ë", 'e'}, {"ï", 'i'}, {"ä", 'a'}, {"ö", 'o'}, {"é", 'e'}, {"è", 'e'},
        {"à", 'a'}, {"ç", 'c'}, {"ê", 'e'}, {"ô", 'o'}, {"ü", 'u'}, {"á", 'a'}, {"í", 'i'},
        {"ó", 'o'}, {"ő", 'o'}, {"ú", 'u'}, {"ű", 'u'}, {"ì", 'i'}, {"ò", 'o'}, {"ù", 'u'},
        {"ã", 'a'}, {"â", 'a'}, {"õ", 'o'}, {"ă", 'a'}, {"î", 'i'}, {"ș", 's'}, {"ț", 't'},
        {"ñ", 'n'}, {"ğ", 'g'}, {"ş", 's'}, {"û", 'u'}};
    for (const auto& [lower, c] : base) {
      (*out)[lower] = std::string(1, c);
      const auto& capital = latin_capitals().at(lower);
      if (!capital.empty()) (*out)[capital] = std::string(1, char(c - 32));
    }
    return out;
  }();
  return *m;
}

// The UTF-8 characters of a text.
std::vector<std::string> chars_of(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// Two-byte letters from `first` on, capitals `shift` code points below (0: none).
std::vector<std::pair<std::string, std::string>> code_point_run(char32_t first, char32_t last,
                                                                int shift,
                                                                std::set<char32_t> skip = {}) {
  auto utf8 = [](char32_t c) {
    std::string s;
    if (c < 0x800) {
      s += char(0xC0 | (c >> 6));
      s += char(0x80 | (c & 0x3F));
    } else {
      s += char(0xE0 | (c >> 12));
      s += char(0x80 | ((c >> 6) & 0x3F));
      s += char(0x80 | (c & 0x3F));
    }
    return s;
  };
  std::vector<std::pair<std::string, std::string>> out;
  for (char32_t c = first; c <= last; ++c) {
    if (skip.contains(c)) continue;
    out.emplace_back(utf8(c), shift ? utf8(char32_t(int(c) - shift)) : "");
  }
  return out;
}

Script script_of(Language language) {
  auto latin = [](const std::string& extra, std::vector<std::string> endings) {
    Script s{ascii_letters(), std::move(endings)};
    for (const auto& c : chars_of(extra)) s.letters.emplace_back(c, latin_capitals().at(c));
    return s;
  };
  switch (language) {
    case Language::kArabic:
      return {code_point_run(0x0627, 0x064A, 0, {0x063B, 0x063C, 0x063D, 0x063E, 0x063F, 0x0640}),
              {"", "ات", "ون", "ين", "ها", "ية"}};
    case Language::kGreek:
      return {code_point_run(0x03B1, 0x03C9, 32, {0x03C2}), {"", "ος", "ες", "ων", "ους", "ικα"}};
    case Language::kRussian:
      return {code_point_run(0x0430, 0x044F, 32), {"", "ами", "ов", "ий", "ая", "ость", "ать"}};
    case Language::kTamil: {
      Script s;
      for (const auto& c : chars_of("அஆஇஈஉஊஎஏஐஒஓஔகஙசஞடணதநபமயரலவழளறன")) {
        s.letters.emplace_back(c, "");
      }
      s.endings = {"", "கள", "ாக", "ில", "ை"};
      return s;
    }
    case Language::kDanish:
    case Language::kNorwegian:
      return latin("æøå", {"", "er", "ene", "et", "hed", "lig", "ende"});
    case Language::kDutch:
      return latin("ëï", {"", "en", "heid", "lijk", "ing", "je"});
    case Language::kEnglish:
      return latin("", {"", "s", "ing", "ed", "ation", "ness", "ly"});
    case Language::kFinnish:
      return latin("äö", {"", "ssa", "lla", "sta", "ksi", "ista"});
    case Language::kFrench:
      return latin("éèàçêô", {"", "ement", "ation", "eux", "es", "ité"});
    case Language::kGerman:
      return latin("äöüß", {"", "ungen", "ung", "en", "lich", "keit"});
    case Language::kHungarian:
      return latin("áéíóöőúüű", {"", "ok", "ban", "ből", "nak", "ások"});
    case Language::kItalian:
      return latin("àèéìòù", {"", "zione", "mente", "are", "ità", "i"});
    case Language::kPortuguese:
      return latin("ãáâçéêõó", {"", "ção", "mente", "os", "ões", "ar"});
    case Language::kRomanian:
      return latin("ăâîșț", {"", "ului", "ilor", "ește", "are", "ă"});
    case Language::kSpanish:
      return latin("áéíñóú", {"", "ción", "mente", "os", "es", "ar"});
    case Language::kSwedish:
      return latin("åäö", {"", "arna", "erna", "het", "lig", "ade"});
    case Language::kTurkish:
      return latin("çğışöü", {"", "lar", "ler", "dan", "ında", "ları"});
  }
  return {};
}

// Snowball, called directly.
class Stemmer {
 public:
  explicit Stemmer(Language language) {
    std::string name(tokenize::language_name(language));
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    stemmer_ = sb_stemmer_new(name.c_str(), "UTF_8");
    EXPECT_NE(stemmer_, nullptr) << name;
  }
  ~Stemmer() { sb_stemmer_delete(stemmer_); }
  Stemmer(const Stemmer&) = delete;
  Stemmer& operator=(const Stemmer&) = delete;
  std::string stem(const std::string& word) {
    const sb_symbol* out = sb_stemmer_stem(
        stemmer_, reinterpret_cast<const sb_symbol*>(word.data()), int(word.size()));
    return std::string(reinterpret_cast<const char*>(out), size_t(sb_stemmer_length(stemmer_)));
  }

 private:
  sb_stemmer* stemmer_ = nullptr;
};

const std::set<std::string>& english_stop_words() {
  static const auto* s = new std::set<std::string>{
      "a",   "an",    "and",  "are",   "as",    "at",   "be",   "but", "by",  "for",  "if",
      "in",  "into",  "is",   "it",    "no",    "not",  "of",   "on",  "or",  "such", "that",
      "the", "their", "then", "there", "these", "they", "this", "to",  "was", "will", "with"};
  return *s;
}

// The analysis the model applies to the words of a corpus (maximal runs of the script's letters
// and digits, which is what the corpora put between their separators).
struct Model {
  InvertedIndexParams params;
  std::map<std::string, std::string> lower;  // capital -> lower case letter
  std::set<std::string> stop_words;
  std::unique_ptr<Stemmer> stemmer;

  std::optional<std::string> token(const std::string& word) const {
    if (params.max_token_length && word.size() >= *params.max_token_length) return std::nullopt;
    std::string t = word;
    if (params.lower_case) {
      t.clear();
      for (const auto& c : chars_of(word)) {
        auto it = lower.find(c);
        t += it == lower.end() ? c : it->second;
      }
    }
    if (params.stem) t = stemmer->stem(t);
    if (params.remove_stop_words && stop_words.contains(t)) return std::nullopt;
    if (params.ascii_folding) {
      std::string f;
      for (const auto& c : chars_of(t)) {
        auto it = folded().find(c);
        f += it == folded().end() ? c : it->second;
      }
      t = f;
    }
    return t;
  }
  std::vector<std::string> tokens(const std::vector<std::string>& words) const {
    std::vector<std::string> out;
    for (const auto& w : words) {
      if (auto t = token(w)) out.push_back(*t);
    }
    return out;
  }
};

// BM25 in float32 in the index's order of operations over `docs` (every document counts, those
// without a token too); the rows that hold any (Or) or every (And) distinct query token.
std::map<uint64_t, float> model_bm25(const std::vector<std::vector<std::string>>& docs,
                                     const std::vector<uint64_t>& rows,
                                     const std::vector<std::string>& query, bool is_or) {
  std::map<uint64_t, float> out;
  const std::set<std::string> distinct(query.begin(), query.end());
  if (distinct.empty()) return out;
  uint64_t total = 0;
  for (const auto& d : docs) total += d.size();
  const float n_docs = float(docs.size());
  const float avgdl = float(total) / n_docs;
  std::map<std::string, float> idf;
  for (const auto& q : distinct) {
    uint64_t n = 0;
    for (const auto& d : docs) n += std::find(d.begin(), d.end(), q) != d.end();
    const float nf = float(n);
    idf[q] = n == 0 ? 0.0f : std::log((n_docs - nf + 0.5f) / (nf + 0.5f) + 1.0f);
  }
  for (size_t i = 0; i < docs.size(); ++i) {
    const auto& d = docs[i];
    bool all = true, any = false;
    float score = 0;
    const float lb = float(d.size()) * 0.75f;
    for (const auto& q : distinct) {
      const auto f = float(std::count(d.begin(), d.end(), q));
      all &= f > 0;
      any |= f > 0;
      if (f > 0) score += (f * 2.2f) / ((lb / avgdl + 0.25f) * 1.2f + f) * idf[q];
    }
    if (is_or ? any : all) out[rows[i]] = score;
  }
  return out;
}

bool near(float a, float b) { return std::abs(a - b) <= 1e-5f * std::max(1.0f, std::abs(b)); }

// A limited answer against the full one (`all`, the rows the mask lets through): best first,
// each row once with its own score; exact top-k scores when `exact`, else (a WAND factor above
// 1 prunes rows that could have made the list) as many rows as asked for or as match.
void expect_top(const std::vector<uint64_t>& ids, const std::vector<float>& scores,
                const std::map<uint64_t, float>& all, uint64_t limit, bool exact,
                const std::string& what) {
  std::vector<float> want;
  for (const auto& [_, s] : all) want.push_back(s);
  std::sort(want.rbegin(), want.rend());
  ASSERT_EQ(ids.size(), std::min<uint64_t>(limit, want.size())) << what;
  std::set<uint64_t> seen;
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_TRUE(seen.insert(ids[i]).second) << what << " row " << ids[i] << " twice";
    auto it = all.find(ids[i]);
    ASSERT_NE(it, all.end()) << what << " row " << ids[i] << " should not match";
    EXPECT_TRUE(near(scores[i], it->second))
        << what << " row " << ids[i] << " scored " << scores[i] << ", model " << it->second;
    if (i > 0) {
      EXPECT_GE(scores[i - 1], scores[i]) << what << " out of order at " << i;
    }
    if (exact) {
      EXPECT_TRUE(near(scores[i], want[i]))
          << what << " place " << i << " scored " << scores[i] << ", the model's best " << want[i];
    }
  }
}

}  // namespace
}  // namespace torvo::index
