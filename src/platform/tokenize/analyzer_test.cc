// The analyzer's base tokenizers and filters on a table of cases; stems against python3-stemmer
// (the same Snowball library); the stop-word lists.
#include "platform/tokenize/analyzer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <cstdio>
#include <memory>
#include <random>

namespace tokenize {
namespace {

// Holds only what the table checks; byte offsets are compared in the tests that follow it.
struct Tok {
  std::string text;
  uint64_t position;
  bool operator==(const Tok&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so a failure prints tokens as dog@1.
void PrintTo(const Tok& t, std::ostream* os) { *os << t.text << "@" << t.position; }

// Uses the copying stream. Each text is copied out because the next advance() overwrites token().
std::vector<Tok> run(const AnalyzerOptions& o, std::string_view text) {
  Analyzer a(o);
  std::vector<Tok> out;
  for (auto s = a.stream(text); s.advance();) out.push_back({s.token().text, s.token().position});
  return out;
}

// The other options keep their defaults: no filters, and n-grams of exactly 3 characters.
AnalyzerOptions base(BaseTokenizer b) {
  AnalyzerOptions o;
  o.base = b;
  return o;
}

TEST(Analyzer, TableOfCases) {
  auto ngram = [](uint32_t lo, uint32_t hi, bool prefix) {
    auto o = base(BaseTokenizer::kNgram);
    o.min_gram = lo;
    o.max_gram = hi;
    o.prefix_only = prefix;
    return o;
  };
  // Takes the options by value, so a change made for one row cannot leak into another.
  auto with = [](AnalyzerOptions o, auto&& change) {
    change(o);
    return o;
  };
  auto english = builtin_stop_word_set(Language::kEnglish);
  struct Case {
    std::string name;
    AnalyzerOptions options;
    std::string text;
    std::vector<Tok> want;
  };
  // Rows worth knowing when changing a tokenizer: ² joins a word while the underscore splits it,
  // vertical tab and the no-break space do not split whitespace tokens, raw gives a token even for
  // an empty text, and each n-gram sits at position 0.
  const Case cases[] = {
      {"simple", base(BaseTokenizer::kSimple), "Hello, wörld 42!",
       {{"Hello", 0}, {"wörld", 1}, {"42", 2}}},
      {"simple unicode digits and letters", base(BaseTokenizer::kSimple), "日本 x²_y",
       {{"日本", 0}, {"x²", 1}, {"y", 2}}},
      {"whitespace", base(BaseTokenizer::kWhitespace), " a-b\tc\vd\u00a0e ",
       {{"a-b", 0}, {"c\vd\u00a0e", 1}}},
      {"raw empty", base(BaseTokenizer::kRaw), "", {{"", 0}}},
      {"raw", base(BaseTokenizer::kRaw), "A b", {{"A b", 0}}},
      {"ngram 2-3", ngram(2, 3, false), "hello",
       {{"he", 0}, {"hel", 0}, {"el", 0}, {"ell", 0}, {"ll", 0}, {"llo", 0}, {"lo", 0}}},
      {"ngram prefix", ngram(2, 3, true), "hello", {{"he", 0}, {"hel", 0}}},
      {"ngram short", ngram(2, 3, false), "a", {}},
      {"ngram characters", ngram(2, 2, false), "éaß", {{"éa", 0}, {"aß", 0}}},
      {"remove long keeps positions",
       with(base(BaseTokenizer::kSimple), [](auto& o) { o.max_token_length = 5; }),
       "abcde abcd x", {{"abcd", 1}, {"x", 2}}},
      {"lower then stop words",
       with(base(BaseTokenizer::kSimple), [&](auto& o) {
         o.lower_case = true;
         // "The" matches the list only after lower case has run. It had already taken position 0,
         // so "cat" stays at 1.
         o.stop_words = english;
       }),
       "The Cat", {{"cat", 1}}},
      {"stop words without lower case",
       with(base(BaseTokenizer::kSimple), [&](auto& o) { o.stop_words = english; }), "The the",
       {{"The", 0}}},
      {"empty custom list removes nothing",
       with(base(BaseTokenizer::kSimple),
            [](auto& o) { o.stop_words = std::make_shared<const StopWordSet>(); }),
       "the a", {{"the", 0}, {"a", 1}}},
      {"stem",
       with(base(BaseTokenizer::kSimple), [](auto& o) {
         o.lower_case = true;
         o.stem = Language::kEnglish;
       }),
       "Running dogs", {{"run", 0}, {"dog", 1}}},
      {"lower case per character: sigma stays medial",
       with(base(BaseTokenizer::kWhitespace), [](auto& o) { o.lower_case = true; }), "ΟΔΟΣ",
       {{"οδοσ", 0}}},
      {"folding last",
       with(base(BaseTokenizer::kSimple), [](auto& o) {
         o.lower_case = true;
         // Lower case runs first, so "Ærø" becomes "ærø" and then "aero", which shows that folding
         // may lengthen a character.
         o.ascii_folding = true;
       }),
       "Ærø Straße", {{"aero", 0}, {"strasse", 1}}},
  };
  // The case name is printed with a failure, as all rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(run(c.options, c.text), c.want) << c.name;
}

// Every ASCII byte that is not a letter or digit (punctuation on both sides of the digit and
// letter ranges, controls, DEL) separates words; invalid and truncated UTF-8 separate too, and
// the whitespace tokenizer keeps them inside its tokens.
TEST(Analyzer, EveryAsciiSeparatorAndInvalidBytes) {
  const std::string words = "09AZaz0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string separators;
  // Starts at 1, so the NUL byte is not among the separators tried.
  for (int c = 1; c < 128; ++c) {
    if (!std::isalnum(c)) separators.push_back(char(c));
  }
  std::string text;
  std::vector<Tok> want;
  for (size_t i = 0; i < separators.size(); ++i) {
    // Words of one to three characters taken from a moving start: "0", "9A", "AZa" and so on. None
    // is empty, so each separator stands between two words and word i must get position i.
    const std::string word = words.substr(i % words.size(), 1 + i % 3);
    text += word;
    text += separators[i];
    want.push_back({word, i});
  }
  // A bad byte between two letters, a lead byte without its continuation, and a sequence cut off
  // by the end of the text. None of them may join a token or swallow the letter after it.
  text += "x\xffy \xc3z\xc3";
  const uint64_t n = want.size();
  want.insert(want.end(), {{"x", n}, {"y", n + 1}, {"z", n + 2}});
  EXPECT_EQ(run(base(BaseTokenizer::kSimple), text), want);
  // DEL is not one of the whitespace tokenizer's separators, so it stays in the token along with
  // the bad bytes. The literal is split after \xff because a following b would be read as another
  // hex digit.
  EXPECT_EQ(run(base(BaseTokenizer::kWhitespace), "a\xff" "b\x7f\tc \xc3"),
            (std::vector<Tok>{{"a\xff" "b\x7f", 0}, {"c", 1}, {"\xc3", 2}}));
}

// The borrowed-text stream gives the copying stream's tokens for every base tokenizer and
// filter, on texts whose lower case is longer or shorter in bytes, empty texts and tokens,
// tokens at and past the length limit, invalid bytes and stop words in either case.
TEST(Analyzer, BorrowedTokensEqualCopiedTokens) {
  // The gram sizes are set for each base, but only the n-gram tokenizer reads them.
  auto with = [](BaseTokenizer b, auto&& change) {
    AnalyzerOptions o;
    o.base = b;
    o.min_gram = 1;
    o.max_gram = 3;
    change(o);
    return o;
  };
  // Entries are spelled as lower-casing leaves them: İ becomes i followed by a combining dot, and
  // ß is not yet folded, since stop words are looked up before folding.
  auto custom = std::make_shared<const StopWordSet>(
      StopWordSet{"i̇stanbul", "straße", "the", "οδοσ"});
  // Each set steers filter_view() along different branches. "limit 1" drops every token that has
  // any bytes, so only the raw token of the empty text survives it.
  const std::pair<const char*, std::function<void(AnalyzerOptions&)>> filters[] = {
      {"none", [](AnalyzerOptions&) {}},
      {"lower", [](AnalyzerOptions& o) { o.lower_case = true; }},
      {"lower, limit 6", [](AnalyzerOptions& o) {
         o.lower_case = true;
         o.max_token_length = 6;
       }},
      {"limit 1", [](AnalyzerOptions& o) { o.max_token_length = 1; }},
      {"lower, stem, stop words", [](AnalyzerOptions& o) {
         o.lower_case = true;
         o.stem = Language::kEnglish;
         o.stop_words = builtin_stop_word_set(Language::kEnglish);
       }},
      {"stem without lower case", [](AnalyzerOptions& o) { o.stem = Language::kGerman; }},
      {"lower, custom stop words, folding", [&](AnalyzerOptions& o) {
         o.lower_case = true;
         o.stop_words = custom;
         o.ascii_folding = true;
       }},
      {"folding only", [](AnalyzerOptions& o) { o.ascii_folding = true; }},
      {"everything", [&](AnalyzerOptions& o) {
         o.lower_case = true;
         o.max_token_length = 12;
         o.stem = Language::kFrench;
         o.stop_words = builtin_stop_word_set(Language::kFrench);
         o.ascii_folding = true;
       }},
  };
  const std::pair<const char*, BaseTokenizer> bases[] = {
      {"raw", BaseTokenizer::kRaw},
      {"simple", BaseTokenizer::kSimple},
      {"whitespace", BaseTokenizer::kWhitespace},
      {"ngram", BaseTokenizer::kNgram},
  };
  // The run of 300 capitals and the 40 small letters exceed the limits used above where those
  // apply, and are long enough to make the reused strings grow.
  const std::string texts[] = {
      "",
      "   \t\n",
      "İSTANBUL İstanbul istanbul",  // İ: 2 bytes, its lower case 3
      "STRAẞE Straße ẞ",             // ẞ: 3 bytes, its lower case 2
      "ȺȾ ⱥⱦ ΟΔΟΣ Ærø Les ENFANTS mangeaient",
      "The THE the a AN and running RUNNING",
      "x" + std::string(300, 'Q') + " " + std::string(40, 'z') + " ab",
      "bad\xff" "BYTES \xc3 trunc\xc3",
  };
  // Guards the test itself: if no token changed its byte length, the texts chosen for that would
  // prove nothing.
  bool lengths_changed = false;
  for (const auto& [base_name, b] : bases) {
    for (const auto& [filter_name, change] : filters) {
      const AnalyzerOptions o = with(b, change);
      // One analyzer per stream, because the two streams advance in turn and each uses its
      // analyzer's stemmer. Both are reused for all the texts, so state left over from one text
      // would show in the next.
      Analyzer copying(o);
      Analyzer borrowing(o);
      for (const auto& text : texts) {
        const std::string where =
            std::string(base_name) + ", " + filter_name + ": \"" + text + "\"";
        auto c = copying.stream(text);
        auto v = borrowing.stream(text);
        size_t i = 0;
        while (true) {
          const bool more = c.advance();
          // Both streams must end at the same token. Stopping here on a mismatch avoids comparing
          // a token with one left from an earlier step.
          ASSERT_EQ(v.advance_view(), more) << where << " token " << i;
          if (!more) break;
          const Token& t = c.token();
          const TokenView& w = v.view();
          // Offsets and positions are compared as well as the text: filters may rewrite the bytes,
          // but start and end must still refer to the analysed text.
          EXPECT_EQ(std::tie(w.text, w.start, w.end, w.position, w.position_span),
                    std::tie(t.text, t.start, t.end, t.position, t.position_span))
              << where << " token " << i;
          lengths_changed |= t.text.size() != t.end - t.start;
          ++i;
        }
      }
    }
  }
  EXPECT_TRUE(lengths_changed) << "no filter changed a token's byte length";
}

// The simple tokenizer on random texts of ASCII and longer letters, digits and separators,
// capitals and invalid bytes side by side, with and without lower case and a length limit,
// against tokens put together from the pieces: runs of word pieces, their offsets, positions
// that count dropped tokens, and lower case (a capital ASCII or not, inside a token or not).
TEST(Analyzer, SimpleTokensOfMixedTextEqualTheirPieces) {
  // `word` tells whether the piece belongs inside a token, and `lower` is its expected lower case,
  // written by hand rather than computed by the code under test.
  struct Piece {
    std::string_view bytes;
    bool word;
    std::string_view lower;
  };
  // The order matters to the picker below: entries 0 to 5 are ASCII letters and digits, and 12 to
  // 17 are ASCII separators. No piece starts with a continuation byte, so the cut sequence cannot
  // merge with whatever follows it.
  const Piece pieces[] = {
      {"a", true, "a"},
      {"Z", true, "z"},
      {"q", true, "q"},
      {"M", true, "m"},
      {"0", true, "0"},
      {"7", true, "7"},
      {"\xc3\xa9", true, "\xc3\xa9"},      // é
      {"\xc3\x89", true, "\xc3\xa9"},      // É
      {"\xc4\xb0", true, "i\xcc\x87"},     // İ
      {"\xe1\xba\x9e", true, "\xc3\x9f"},  // ẞ
      {"\xd0\x96", true, "\xd0\xb6"},      // Ж
      {"\xd9\xa3", true, "\xd9\xa3"},      // Arabic-Indic three
      {" ", false, ""},
      {".", false, ""},
      {"\\", false, ""},
      {"\n", false, ""},
      {"\x7f", false, ""},
      {"@", false, ""},
      {"\xe2\x80\x94", false, ""},  // em dash
      {"\xe2\x82\xac", false, ""},  // euro sign
      {"\xff", false, ""},          // a bad byte
      {"\xc3", false, ""},          // a cut sequence
  };
  struct Want {
    std::string text;
    uint64_t start, end, position;
    bool operator==(const Want&) const = default;
  };
  // The fixed seed gives the same 400 texts on each run, so a reported round can be repeated.
  std::mt19937 rng(11);
  for (int round = 0; round < 400; ++round) {
    AnalyzerOptions o;
    // Lower case on even rounds and the limit on each third one together give all four
    // combinations.
    o.lower_case = round % 2 == 0;
    if (round % 3 == 0) o.max_token_length = 5;
    std::string text;
    std::vector<Want> want;
    // The current word in two forms: as it stands in the text, and as lower-casing should leave
    // it.
    std::string original, lowered;
    uint64_t start = 0, position = 0;
    // Ends the current word, if there is one; two separators in a row find `original` empty and
    // change nothing.
    auto close = [&] {
      // The limit is measured on the original bytes, as the analyzer does: "İİ" counts as 4 bytes
      // and passes a limit of 5, though its lower case has 6.
      if (!original.empty() && !(o.max_token_length && original.size() >= *o.max_token_length)) {
        want.push_back(
            {o.lower_case ? lowered : original, start, start + original.size(), position});
      }
      // Outside the check above on purpose: a word dropped for its length still uses up a
      // position.
      if (!original.empty()) ++position;
      original.clear();
      lowered.clear();
    };
    // Mostly ASCII words, as in real text.
    for (int k = int(rng() % 60); k > 0; --k) {
      // One piece in four, on average, comes from the whole table. The others are plain ASCII,
      // about a third of them separators, which keeps words long enough to reach the limit at
      // times.
      const bool any = rng() % 4 == 0, space = rng() % 3 == 0;
      const size_t i = any ? rng() % std::size(pieces) : rng() % 6 + (space ? 12 : 0);
      const Piece& p = pieces[i];
      if (p.word) {
        // The piece is not yet appended, so the text's size is the offset at which the word
        // begins.
        if (original.empty()) start = text.size();
        original += p.bytes;
        lowered += p.lower;
      } else {
        close();
      }
      text += p.bytes;
    }
    // The last word may have no separator after it to close it.
    close();
    Analyzer a(o);
    std::vector<Want> copied, borrowed;
    for (auto s = a.stream(text); s.advance();) {
      const Token& t = s.token();
      copied.push_back({t.text, t.start, t.end, t.position});
    }
    // The same analyzer serves the second stream once the first has ended, so nothing may carry
    // over between streams.
    for (auto s = a.stream(text); s.advance_view();) {
      const TokenView& t = s.view();
      // The text is copied because the view is valid only until the next advance.
      borrowed.push_back({std::string(t.text), t.start, t.end, t.position});
    }
    EXPECT_EQ(copied, want) << "round " << round << ": \"" << text << "\"";
    EXPECT_EQ(borrowed, want) << "round " << round << ": \"" << text << "\"";
  }
}

// Tokens no filter changes are pieces of the text itself; changed ones are not.
TEST(Analyzer, UnchangedTokensBorrowTheText) {
  AnalyzerOptions o;
  o.lower_case = true;
  Analyzer a(o);
  const std::string text = "plain Word ÜBER";
  std::vector<bool> borrowed;
  for (auto s = a.stream(text); s.advance_view();) {
    // A borrowed token starts at its own offset within the text's buffer; a rewritten one points
    // into the stream's storage.
    borrowed.push_back(s.view().text.data() == text.data() + s.view().start);
  }
  // "plain" has nothing to lower and stays borrowed. "Word" is rewritten for its capital, and
  // "ÜBER" because a non-ASCII token is always copied before lower-casing.
  EXPECT_EQ(borrowed, (std::vector<bool>{true, false, false}));
}

// A clone is built anew from the options and so has a stemmer of its own.
TEST(Analyzer, ClonesTokenizeAlike) {
  AnalyzerOptions o;
  o.lower_case = true;
  o.stem = Language::kFrench;
  o.stop_words = builtin_stop_word_set(Language::kFrench);
  Analyzer a(o);
  Analyzer b = a.clone();
  const std::string text = "Les enfants mangeaient des pommes";
  std::vector<std::string> ta, tb;
  for (auto s = a.stream(text); s.advance();) ta.push_back(s.token().text);
  for (auto s = b.stream(text); s.advance();) tb.push_back(s.token().text);
  EXPECT_EQ(ta, tb);
  // Comparing with fixed stems as well catches the case where both analyzers are wrong in the same
  // way. "Les" and "des" are gone as stop words.
  EXPECT_EQ(ta, (std::vector<std::string>{"enfant", "mang", "pomm"}));
}

TEST(StopWords, ListsAndLanguages) {
  // Each row holds the language, the number of distinct words and the first five entries in list
  // order.
  const std::tuple<Language, size_t, std::vector<std::string_view>> cases[] = {
      {Language::kDanish, 94, {"og", "i", "jeg", "det", "at"}},
      {Language::kDutch, 101, {"de", "en", "van", "ik", "te"}},
      {Language::kEnglish, 33, {"a", "an", "and", "are", "as"}},
      // The three lists below are counted as the Snowball edition the lists come from gives
      // them, each word once (Finnish repeats six of its 235 entries, Hungarian one of 199).
      // French holds 155 words, one more than some editions count: the indexes built so far
      // dropped all 155 from their documents, so their queries must drop the same ones.
      {Language::kFinnish, 229, {"olla", "olen", "olet", "on", "olemme"}},
      {Language::kFrench, 155, {"au", "aux", "avec", "ce", "ces"}},
      {Language::kHungarian, 198, {"a", "ahogy", "ahol", "aki", "akik"}},
      {Language::kGerman, 231, {"aber", "alle", "allem", "allen", "aller"}},
      {Language::kItalian, 279, {"ad", "al", "allo", "ai", "agli"}},
      {Language::kNorwegian, 172, {"og", "i", "jeg", "det", "at"}},
      {Language::kPortuguese, 203, {"de", "a", "o", "que", "e"}},
      {Language::kRussian, 159, {"и", "в", "во", "не", "что"}},
      {Language::kSpanish, 308, {"de", "la", "que", "el", "en"}},
      {Language::kSwedish, 114, {"och", "det", "att", "i", "en"}},
  };
  for (const auto& [language, count, first] : cases) {
    auto words = builtin_stop_words(language);
    ASSERT_TRUE(words.has_value()) << language_name(language);
    // Counts the set, not the span, so repeated entries are counted once.
    EXPECT_EQ(builtin_stop_word_set(language)->size(), count) << language_name(language);
    // The order is checked on the span, since an unordered set has none. This needs a list of at
    // least five words.
    EXPECT_EQ(std::vector<std::string_view>(words->begin(), words->begin() + 5), first);
  }
  for (auto l : {Language::kArabic, Language::kGreek, Language::kRomanian, Language::kTamil,
                 Language::kTurkish}) {
    EXPECT_FALSE(builtin_stop_words(l).has_value());
    // The set is a null pointer here rather than an empty set; AnalyzerOptions accepts it and
    // removes nothing.
    EXPECT_EQ(builtin_stop_word_set(l), nullptr);
  }
  for (int i = 0; i < kLanguageCount; ++i) {
    auto l = static_cast<Language>(i);
    // The round trip would fail if two languages shared a name, since the lookup returns the first
    // match.
    EXPECT_EQ(language_from_name(language_name(l)), l);
  }
  // The lower-case spelling is a Snowball algorithm name, not a language name here.
  EXPECT_FALSE(language_from_name("english").has_value());
}

// python3-stemmer runs the same Snowball algorithms.
TEST(Stemming, EqualsPythonStemmer) {
  std::mt19937 rng(5);
  // Common endings mixed with accented and Cyrillic syllables, so that suffix rules fire and each
  // stemmer also meets letters foreign to it.
  const std::vector<std::string> syllables = {"run", "ning", "é", "ker", "ation", "s", "ed",
                                              "ies", "ö", "ung", "нов", "ая", "li", "able"};
  std::vector<std::string> words;
  for (int i = 0; i < 300; ++i) {
    std::string w;
    // One to three syllables, so no word is empty and the longest stays far below the line buffer
    // used for reading.
    for (int k = 1 + int(rng() % 3); k > 0; --k) w += syllables[rng() % syllables.size()];
    words.push_back(w);
  }
  for (int l = 0; l < kLanguageCount; ++l) {
    const auto language = static_cast<Language>(l);
    std::string name(language_name(language));
    // The Python module takes the lower-case algorithm names, which here are the language names in
    // lower case.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A plain \n ends a Python statement, while \\n reaches Python as an escape inside its string.
    // The script uses only single quotes because the shell command wraps it in double quotes.
    std::string script = "import sys, Stemmer\ns = Stemmer.Stemmer('" + name +
                         "')\nfor w in sys.stdin.read().split('\\n'):\n    "
                         "sys.stdout.write(s.stemWord(w) + '\\n')\n";
    const std::string path = testing::TempDir() + "/stem_words.txt";
    {
      // The inner scope closes the file, and so flushes it, before the shell opens it for reading.
      std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "w"), std::fclose);
      for (size_t i = 0; i < words.size(); ++i) {
        // No newline follows the last word: the script splits on newlines and would answer an
        // extra empty word.
        std::fputs((words[i] + (i + 1 < words.size() ? "\n" : "")).c_str(), f.get());
      }
    }
    const std::string cmd = "/usr/bin/python3 -c \"" + script + "\" < " + path;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    // popen() succeeds once the shell starts. A missing interpreter or module shows up later, as
    // too few lines in the count check.
    ASSERT_TRUE(pipe);
    char line[512];
    size_t i = 0;
    while (std::fgets(line, sizeof line, pipe.get()) && i < words.size()) {
      std::string want(line);
      // fgets() keeps the newline, which is not part of the stem.
      if (!want.empty() && want.back() == '\n') want.pop_back();
      EXPECT_EQ(snowball_stem(language, words[i]), want) << name << " " << words[i];
      ++i;
    }
    // Without this check a script that printed nothing would pass, as the loop would compare no
    // stems at all.
    EXPECT_EQ(i, words.size()) << name << ": python3-stemmer gave fewer stems";
  }
}

}  // namespace
}  // namespace tokenize
