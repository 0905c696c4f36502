#pragma once

#include <cstdint>
#include <source_location>
#include <string>

namespace base {

// Where an error was made. Kept as plain data so errors stay copyable and
// comparable; `file` points at a string literal with static storage.
struct SourceLocation {
  const char* file = "";
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  static SourceLocation current(std::source_location loc = std::source_location::current()) {
    return SourceLocation{loc.file_name(), loc.line(), loc.column()};
  }

  // "file:line:column", the form errors print.
  std::string to_string() const;

  friend bool operator==(const SourceLocation& a, const SourceLocation& b);
};

}  // namespace base
