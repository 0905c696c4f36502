// SQL LIKE / ILIKE pattern matching on string arrays.
//
// Main entry points (namespace arrow::compute):
//   like(values, pattern, options), ilike, not_like, not_ilike    one pattern for every row
//   like(values, patterns, options) ...                           a pattern per row
//   LikeMatcher::compile(pattern, options) -> matcher; matcher.matches(text) (thread-safe)
//
// Patterns: '%' matches any run of characters (also none), '_' exactly one character (a Unicode
// scalar value, not a byte); the escape character (backslash unless options say otherwise;
// nullopt: none) makes the next character literal. A pattern ending in the escape character is
// an error. Rows whose value or pattern is null are null.
// ILIKE compares case-insensitively with simple case folding: ASCII, Latin-1, Latin Extended-A,
// Latin Extended Additional, Greek, Cyrillic, Armenian and fullwidth Latin letters (other
// characters compare as they are).
// Prefix ("abc%"), suffix ("%abc"), contains ("%abc%") and exact patterns take fast paths.
// Values: Utf8 and LargeUtf8 arrays (dictionary arrays of them are decoded first).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/error.h"

namespace arrow::compute {

struct LikeOptions {
  std::optional<char32_t> escape = U'\\';
  bool case_insensitive = false;
  bool negated = false;
};

class LikeMatcher {
 public:
  static Result<LikeMatcher> compile(std::string_view pattern, const LikeOptions& options = {});
  bool matches(std::string_view text) const;

 private:
  enum class Kind { kExact, kPrefix, kSuffix, kContains, kAny, kGeneral };
  struct Token {
    enum Type : uint8_t { kLiteral, kOne, kMany } type;
    char32_t c;
  };
  bool match_general(std::u32string_view text) const;

  Kind kind_ = Kind::kGeneral;
  bool fold_ = false;
  std::string literal_;        // fast paths: the (folded) literal in UTF-8
  std::vector<Token> tokens_;  // general path
};

Result<ArrayRef> like(const ArrayRef& values, std::string_view pattern,
                      const LikeOptions& options = {});
Result<ArrayRef> like(const ArrayRef& values, const ArrayRef& patterns,
                      const LikeOptions& options = {});

inline Result<ArrayRef> ilike(const ArrayRef& values, std::string_view pattern,
                              std::optional<char32_t> escape = U'\\') {
  return like(values, pattern, LikeOptions{escape, true, false});
}
inline Result<ArrayRef> not_like(const ArrayRef& values, std::string_view pattern,
                                 std::optional<char32_t> escape = U'\\') {
  return like(values, pattern, LikeOptions{escape, false, true});
}
inline Result<ArrayRef> not_ilike(const ArrayRef& values, std::string_view pattern,
                                  std::optional<char32_t> escape = U'\\') {
  return like(values, pattern, LikeOptions{escape, true, true});
}

// Simple case folding of one character (see above for the scripts covered).
char32_t simple_case_fold(char32_t c);

}  // namespace arrow::compute
