// Calls into code a caller supplies: a callback, or an implementation of one of our interfaces.
// Our own code throws nothing, but a caller's code may, and an exception that unwinds through
// the engine skips its clean-up, and on a thread with nothing above it ends the process. Every
// such call goes through call_caller, so that a throw becomes an error of that call:
//
//   auto column = base::call_caller([&] { return fn->embed_column(source); },
//                                   [](std::string what) { return fail(Error::runtime(what)); });
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

namespace base {

// The text of the exception being handled: what() of a std::exception, a fixed text for
// anything else. REQUIRES: called inside a catch block.
inline std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// `fn()`, or `on_throw(text)` when fn throws, `text` being as current_exception_text says.
// `on_throw` returns what fn returns (or something that converts to it), usually the error of
// the call; it must not throw itself.
template <class F, class OnThrow>
auto call_caller(F&& fn, OnThrow&& on_throw) -> std::invoke_result_t<F&&> {
  using R = std::invoke_result_t<F&&>;
  try {
    return std::invoke(std::forward<F>(fn));
  } catch (...) {
    if constexpr (std::is_void_v<R>) {
      on_throw(current_exception_text());
    } else {
      return R(on_throw(current_exception_text()));
    }
  }
}

}  // namespace base
