// Test helpers for code built on the columnar library (linked by tests only, target
// platform_arrow_testing).
//
// Main entry points:
//   ASSERT_OK(expr), ASSERT_OK_AND_ASSIGN(lhs, expr), EXPECT_ARROW_ERROR(expr, kind, substring)
//   EXPECT_ARRAYS_EQUAL(expected, actual)   (prints both arrays on failure)
//   sample_arrays(): one array of every supported type (with nulls, length >= 6), named by type,
//     for tests that must cover every type (slicing, round trips, kernels, IPC).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/error.h"

#define ARROW_TEST_CONCAT_INNER(a, b) a##b
#define ARROW_TEST_CONCAT(a, b) ARROW_TEST_CONCAT_INNER(a, b)

#define ASSERT_OK(expr)                                                          \
  do {                                                                           \
    auto&& arrow_test_r_ = (expr);                                               \
    ASSERT_TRUE(arrow_test_r_.has_value()) << arrow_test_r_.error().to_string(); \
  } while (false)

#define ARROW_ASSERT_OK_AND_ASSIGN_IMPL(tmp, lhs, expr)    \
  auto tmp = (expr);                                       \
  ASSERT_TRUE(tmp.has_value()) << tmp.error().to_string(); \
  lhs = std::move(tmp).value()

#define ASSERT_OK_AND_ASSIGN(lhs, ...)                                                  \
  ARROW_ASSERT_OK_AND_ASSIGN_IMPL(ARROW_TEST_CONCAT(arrow_test_tmp_, __COUNTER__), lhs, \
                                  (__VA_ARGS__))

// The expression fails with an ArrowError of `kind` whose display contains `substring`.
#define EXPECT_ARROW_ERROR(expr, error_kind, substring)                                         \
  do {                                                                                          \
    auto&& arrow_test_r_ = (expr);                                                              \
    ASSERT_FALSE(arrow_test_r_.has_value()) << "expected an error";                             \
    EXPECT_EQ(arrow_test_r_.error().kind(), (error_kind)) << arrow_test_r_.error().to_string(); \
    EXPECT_NE(arrow_test_r_.error().to_string().find(substring), std::string::npos)             \
        << arrow_test_r_.error().to_string();                                                   \
  } while (false)

#define EXPECT_ARRAYS_EQUAL(expected, actual)                                                 \
  EXPECT_TRUE((expected)->equals(*(actual)))                                                  \
      << "expected " << (expected)->type().to_string() << " " << (expected)->to_string_full() \
      << "\n  actual " << (actual)->type().to_string() << " " << (actual)->to_string_full()

namespace arrow::testing {

struct NamedArray {
  std::string name;
  ArrayRef array;
};

// Utf8View / BinaryView array of `values` (long values share one data buffer), for tests of
// code that must refuse view types.
ArrayRef make_view_array(const DataType& type,
                         const std::vector<std::optional<std::string_view>>& values);

// One array per supported type, each with at least one null and six or more slots.
std::vector<NamedArray> sample_arrays();

// `array` as `type`, a type of the same shape but for nullability: values, nulls and all, kept,
// as a caller's batch can hold them under a type that says non-null.
ArrayRef with_type(const ArrayRef& array, const DataType& type);

}  // namespace arrow::testing
