// Deep expression trees on threads with small stacks.
//
//   Result<ExprRef> walk(const Expr& e) {
//     return with_stack_room([&] { ... recursion into walk(child) ... });
//   }
//
// The parser accepts chains of a few thousand operators, and everything that walks the trees
// they make recurses once per level. Threads may have stacks of a few hundred KiB, so each
// recursive walk passes through with_stack_room(): while the stack has room the call runs in
// place (one address comparison); when it runs low the rest of the walk continues on a helper
// thread with a fresh large stack, and the caller waits for it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace query {

// Bytes left on the calling thread's stack, nullopt when the platform does not say.
std::optional<size_t> stack_remaining();

// Below this much stack a walk moves to a fresh one: room for the frames of one level and the
// kernels, formatting and allocation below it.
size_t stack_low_water();

// Runs `fn` on a new thread with a large stack and waits for it.
void run_on_fresh_stack(const std::function<void()>& fn);

// How much larger frames are in this build than in an optimised one (the address sanitizer's
// are several times larger): for callers that estimate their own need.
size_t stack_frame_scale();

// `fn()` in place when `need` bytes of stack remain, else on a fresh stack.
template <class F>
auto with_stack(size_t need, F&& fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  const std::optional<size_t> left = stack_remaining();
  if (!left || *left >= need) return fn();
  if constexpr (std::is_void_v<R>) {
    run_on_fresh_stack([&] { fn(); });
  } else {
    std::optional<R> out;
    run_on_fresh_stack([&] { out.emplace(fn()); });
    return std::move(*out);
  }
}

template <class F>
auto with_stack_room(F&& fn) -> std::invoke_result_t<F&> {
  return with_stack(stack_low_water(), std::forward<F>(fn));
}

}  // namespace query
