#pragma once

#include <expected>
#include <utility>

namespace base {

// Failures are values: every fallible call returns a Result.
template <class T, class E>
using Result = std::expected<T, E>;

}  // namespace base

#define KEV_CONCAT_INNER(a, b) a##b
#define KEV_CONCAT(a, b) KEV_CONCAT_INNER(a, b)

// TRY(expr): evaluate a Result-valued expression and return its error early.
// The error converts implicitly into the caller's error type, so a lower-layer
// error is wrapped by the caller's converting constructor.
#define TRY(...)                                                    \
  do {                                                              \
    auto&& kev_try_result_ = (__VA_ARGS__);                                \
    if (!kev_try_result_.has_value()) [[unlikely]]                  \
      return ::std::unexpected(std::move(kev_try_result_).error()); \
  } while (false)

#define KEV_TRY_ASSIGN_IMPL(tmp, lhs, expr)                \
  auto tmp = (expr);                                       \
  if (!tmp.has_value()) [[unlikely]]                       \
    return ::std::unexpected(std::move(tmp).error());      \
  lhs = std::move(tmp).value()

// TRY_ASSIGN(lhs, expr): `lhs` may be a declaration (`auto x`) or an lvalue. Variadic so
// that template arguments with commas need no extra parentheses.
#define TRY_ASSIGN(lhs, ...) \
  KEV_TRY_ASSIGN_IMPL(KEV_CONCAT(kev_try_tmp_, __COUNTER__), lhs, (__VA_ARGS__))
