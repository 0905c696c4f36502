// Fresh names for temporary files and directories, made next to where they are needed.
//
//   auto made = base::with_temp_name(".tmp", [&](const std::string& name)
//       -> std::optional<Result<Fd>> { ... std::nullopt when the name is taken ... });
//   if (!made) -> every name tried was taken
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace base {

// Enough that a directory would need to be nearly full of names of this form to exhaust it.
inline constexpr int kTempNameAttempts = 1 << 16;

// `prefix` followed by `random_chars` random ASCII letters and digits.
std::string random_temp_name(std::string_view prefix, int random_chars = 6);

// Calls `try_create(name)` with fresh names until it gives an answer; it answers std::nullopt
// when the name is already taken. Absent after kTempNameAttempts names were all taken.
template <class F>
auto with_temp_name(std::string_view prefix, F&& try_create)
    -> std::invoke_result_t<F&, const std::string&> {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    const std::string name = random_temp_name(prefix);
    auto outcome = try_create(name);
    if (outcome) return outcome;
  }
  return std::nullopt;
}

}  // namespace base
