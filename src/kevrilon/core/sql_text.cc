/*
 * Copies the value byte by byte into a quoted literal: it's becomes 'it''s', an empty value ''.
 */
#include "kevrilon/core/sql_text.h"

namespace kevrilon {

std::string sql_string_literal(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('\'');
  for (char c : value) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace kevrilon
