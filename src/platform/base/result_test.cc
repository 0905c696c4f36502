/*
 * Tests how TRY and TRY_ASSIGN unwrap values, return errors early and convert them, and how
 * SourceLocation records its caller. The helpers form two layers: functions failing with LowError
 * are called by functions failing with HighError. An error that crosses over gains the "wrapped: "
 * prefix the tests look for.
 */
#include "platform/base/result.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/base/source_location.h"

namespace base {
namespace {

struct LowError {
  std::string text;
};

// A higher-layer error that wraps a lower one, keeping its text.
struct HighError {
  HighError(std::string t) : text(std::move(t)) {}  // NOLINT: implicit on purpose
  HighError(LowError low) : text("wrapped: " + low.text) {}  // NOLINT
  std::string text;
};

Result<int, LowError> parse_digit(char c) {
  if (c < '0' || c > '9') return std::unexpected(LowError{std::string("not a digit: ") + c});
  return c - '0';
}

Result<int, HighError> sum_digits(const std::string& s) {
  int total = 0;
  for (char c : s) {
    // Declares d in the loop body; for "12x" the third pass returns from sum_digits here, dropping
    // the total of 3.
    TRY_ASSIGN(int d, parse_digit(c));
    total += d;
  }
  return total;
}

Result<void, LowError> check_nonempty(const std::string& s) {
  if (s.empty()) return std::unexpected(LowError{"empty"});
  return {};
}

Result<std::string, HighError> first_char(const std::string& s) {
  TRY(check_nonempty(s));
  std::string out;
  // Assigns to an existing variable, and the comma between the template arguments needs no extra
  // parentheses.
  TRY_ASSIGN(out, Result<std::string, HighError>(s.substr(0, 1)));
  return out;
}

TEST(ResultTest, TryAssignPropagatesAndConvertsErrors) {
  EXPECT_EQ(sum_digits("123").value(), 6);
  auto bad = sum_digits("12x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "wrapped: not a digit: x");
}

TEST(ResultTest, TryOnVoidResult) {
  EXPECT_EQ(first_char("abc").value(), "a");
  auto bad = first_char("");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "wrapped: empty");
}

TEST(ResultTest, TryEvaluatesExpressionOnce) {
  int calls = 0;
  auto f = [&]() -> Result<int, LowError> {
    ++calls;
    return 1;
  };
  auto g = [&]() -> Result<int, LowError> {
    TRY(f());
    TRY_ASSIGN(int v, f());
    return v;
  };
  EXPECT_EQ(g().value(), 1);
  // One call from each macro: the result is held in a temporary, not evaluated again to unwrap it.
  EXPECT_EQ(calls, 2);
}

TEST(SourceLocationTest, CapturesCaller) {
  auto here = [](SourceLocation loc = SourceLocation::current()) { return loc; };
  // Keep this call directly above the line check, which expects __LINE__ - 1: even a comment
  // between them breaks it.
  SourceLocation loc = here();
  EXPECT_EQ(loc.line, static_cast<std::uint32_t>(__LINE__ - 1));
  EXPECT_NE(std::string(loc.file).find("result_test.cc"), std::string::npos);
  EXPECT_EQ(loc.to_string(), std::string(loc.file) + ":" + std::to_string(loc.line) + ":" +
                                 std::to_string(loc.column));
  EXPECT_EQ(loc, loc);
}

}  // namespace
}  // namespace base
