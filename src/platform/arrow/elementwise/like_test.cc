/*
 * Checks LIKE matching from pattern to result array. One table runs every pattern and text pair
 * through both string widths, all four case and negation settings, a sliced input and per-row
 * patterns, so a new row there covers all of these at once. The other tests cover escape
 * characters, nulls, dictionaries, errors and the folding function by itself.
 */
#include "platform/arrow/elementwise/like.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/arrow/json_array.h"
#include "platform/arrow/test_util.h"

namespace arrow::compute {
namespace {

using testing::json_array;

// One table row; the negated results are derived from these two flags, not listed.
struct LikeCase {
  std::string pattern;
  std::string text;
  bool like;   // case-sensitive result
  bool ilike;  // case-insensitive result
};

TEST(LikeTest, Patterns) {
  // The rows cover each fast path as well as the token walk: "a%" is a prefix, "%c" a suffix,
  // "%b%" a contains, "%%" matches anything, and "a_c" or "a%c%e" need the general matcher.
  const std::vector<LikeCase> cases = {
      {"abc", "abc", true, true},
      {"abc", "ABC", false, true},
      {"abc", "abcd", false, false},
      {"", "", true, true},
      {"", "a", false, false},
      {"%", "", true, true},
      {"%%", "anything", true, true},
      {"a%", "abc", true, true},
      {"a%", "bac", false, false},
      {"A%", "abc", false, true},
      {"%c", "abc", true, true},
      {"%C", "abc", false, true},
      {"%b%", "abc", true, true},
      {"%B%", "abc", false, true},
      {"%x%", "abc", false, false},
      {"a_c", "abc", true, true},
      {"a_c", "ac", false, false},
      {"a_c", "aéc", true, true},  // _ is one character
      {"___", "aéc", true, true},
      {"a%c%e", "abcde", true, true},
      {"a%c%e", "abcdef", false, false},
      {"%a%a%a", "aaaa", true, true},
      {"_%_", "a", false, false},
      {"_%_", "ab", true, true},
      {"a\\%", "a%", true, true},
      {"a\\%", "ab", false, false},
      {"a\\_c", "a_c", true, true},
      {"a\\_c", "abc", false, false},
      {"a\\\\", "a\\", true, true},
      {"%\\%%", "50% off", true, true},
      {"ÉCOLE%", "école normale", false, true},
      {"straße", "STRASSE", false, false},  // only simple folding: ß stays ß
      {"ΣΊΣΥΦΟΣ", "σίσυφος", false, true},  // final sigma folds to σ
      {"МОСКВА_", "москва!", false, true},
      {"ＡＢ%", "ａｂｃ", false, true},
  };
  for (const auto& c : cases) {
    // Names the pattern and text in a failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.pattern + " / " + c.text);
    // A null row, then the text; in both string widths, sliced past the null.
    const std::vector<ArrayRef> inputs = {StringArray::from({std::nullopt, c.text}),
                                          LargeStringArray::from({std::nullopt, c.text})};
    for (const ArrayRef& in : inputs) {
      struct Form {
        LikeOptions options;
        bool expected;
      };
      // Negation inverts the expected value for the text row only; the leading null row must stay
      // null in all four forms.
      const Form forms[] = {{{U'\\', false, false}, c.like},
                            {{U'\\', true, false}, c.ilike},
                            {{U'\\', false, true}, !c.like},
                            {{U'\\', true, true}, !c.ilike}};
      for (const auto& f : forms) {
        ASSERT_OK_AND_ASSIGN(ArrayRef r, like(in, c.pattern, f.options));
        EXPECT_ARRAYS_EQUAL(BooleanArray::from({std::nullopt, f.expected}), r);
        // The slice starts at offset 1, so this fails if values or validity are read from the
        // start of the parent array instead of from the slice.
        ASSERT_OK_AND_ASSIGN(r, like(in->slice(1), c.pattern, f.options));
        EXPECT_ARRAYS_EQUAL(BooleanArray::from({f.expected}), r);
        // Per-row patterns give the same answers.
        ArrayRef patterns = StringArray::from({c.pattern, c.pattern});
        // The pattern is given twice because the column must be as long as the values; the second
        // row can therefore reuse a compiled matcher only if the first row compiled one, and that
        // row is null.
        ASSERT_OK_AND_ASSIGN(r, like(in, patterns, f.options));
        EXPECT_ARRAYS_EQUAL(BooleanArray::from({std::nullopt, f.expected}), r);
      }
    }
  }
}

TEST(LikeTest, EscapeCharacters) {
  ArrayRef v = StringArray::from({"a%", "ab", "a!"});
  // "!%" is a literal percent sign, so the whole pattern is the exact text "a%" and "a!" doesn't
  // match.
  ASSERT_OK_AND_ASSIGN(ArrayRef r, like(v, "a!%", {.escape = U'!'}));
  EXPECT_ARRAYS_EQUAL(BooleanArray::from({true, false, false}), r);
  // Without an escape character the backslash is an ordinary character.
  ArrayRef w = StringArray::from({"a\\b", "ab"});
  // The tokens are 'a', a backslash and '%', which makes this a prefix match on a, backslash; "ab"
  // lacks the backslash.
  ASSERT_OK_AND_ASSIGN(r, like(w, "a\\%", {.escape = std::nullopt}));
  EXPECT_ARRAYS_EQUAL(BooleanArray::from({true, false}), r);
  // After C++ unescaping the pattern ends in a single backslash, with nothing left for it to
  // escape.
  EXPECT_ARROW_ERROR(like(v, "abc\\"), ArrowErrorKind::kInvalidArgument,
                     "must not end with the escape character");
  EXPECT_ARROW_ERROR(like(v, "ab!", {.escape = U'!'}), ArrowErrorKind::kInvalidArgument,
                     "escape character");
}

TEST(LikeTest, NullPatternsDictionariesAndErrors) {
  ArrayRef v = StringArray::from({"abc", "abd", std::nullopt});
  ArrayRef p = StringArray::from({std::nullopt, "ab_", "%"});
  // Row 0 has a null pattern and row 2 a null value. Row 2 stays null even though '%' matches any
  // text.
  ASSERT_OK_AND_ASSIGN(ArrayRef r, like(v, p));
  EXPECT_ARRAYS_EQUAL(BooleanArray::from({std::nullopt, true, std::nullopt}), r);

  ArrayRef d = json_array(DataType::dictionary(DataType::int8(), DataType::utf8()),
                          "[\"Apple\", null, \"banana\", \"apple\"]");
  // "Apple" and "apple" are separate strings that both pass once folded, and the null entry
  // survives decoding.
  ASSERT_OK_AND_ASSIGN(r, ilike(d, "a%"));
  EXPECT_ARRAYS_EQUAL(BooleanArray::from({true, std::nullopt, false, true}), r);

  ASSERT_OK_AND_ASSIGN(
      r, like(StringArray::from(std::vector<std::optional<std::string_view>>{}), "a%"));
  // Zero rows must give an empty array, not an error.
  EXPECT_EQ(r->length(), 0);
  EXPECT_ARROW_ERROR(like(json_array(DataType::int32(), "[1]"), "1"),
                     ArrowErrorKind::kInvalidArgument, "Int32");
  // Three values against one pattern: a single-element array isn't spread over the rows.
  EXPECT_ARROW_ERROR(like(v, StringArray::from({"a"})), ArrowErrorKind::kInvalidArgument,
                     "different lengths");
}

TEST(LikeTest, CaseFolding) {
  // Some pairs hold the same character twice, such as the multiplication sign and the dotless i,
  // to show that it is left alone.
  const std::pair<char32_t, char32_t> pairs[] = {
      {U'A', U'a'}, {U'Z', U'z'}, {U'À', U'à'}, {U'Þ', U'þ'},   {U'×', U'×'}, {U'Ā', U'ā'},
      {U'Ĺ', U'ĺ'}, {U'Ÿ', U'ÿ'}, {U'ſ', U's'}, {U'Ω', U'ω'},   {U'Ά', U'ά'}, {U'ς', U'σ'},
      {U'Ж', U'ж'}, {U'Ё', U'ё'}, {U'Ա', U'ա'}, {U'Ạ', U'ạ'},   {U'ẞ', U'ß'}, {U'Ｚ', U'ｚ'},
      {U'µ', U'μ'}, {U'1', U'1'}, {U'ı', U'ı'}, {U'中', U'中'},
  };
  for (const auto& [upper, lower] : pairs) {
    // The cast prints the code point as a number; C++20 deletes the stream operator for char32_t
    // on narrow streams.
    EXPECT_EQ(simple_case_fold(upper), lower) << static_cast<uint32_t>(upper);
    // Folding a folded character must change nothing.
    EXPECT_EQ(simple_case_fold(lower), lower) << static_cast<uint32_t>(lower);
  }
}

}  // namespace
}  // namespace arrow::compute
