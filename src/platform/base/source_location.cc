/*
 * Formats a location and compares two by line, column and file text, as equal names may have
 * different addresses.
 */
#include "platform/base/source_location.h"

#include <cstring>

#include <fmt/format.h>

namespace base {

std::string SourceLocation::to_string() const { return fmt::format("{}:{}:{}", file, line, column); }

bool operator==(const SourceLocation& a, const SourceLocation& b) {
  return a.line == b.line && a.column == b.column && std::strcmp(a.file, b.file) == 0;
}

}  // namespace base
