// Fuzz entry point: any text gives a tree or an error, and any tree renders to text that
// parses back to a tree with the same rendering.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/query/parser/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)query::sql::parse_statement(text);
  auto expr = query::sql::parse_expression(text);
  if (expr) {
    // The rendering may add parentheses that precedence needs, so it may nest deeper.
    query::sql::ParserOptions deeper;
    deeper.recursion_limit = 1000;
    std::string sql = query::sql::to_sql(*expr);
    auto again = query::sql::parse_expression(sql, deeper);
    if (!again || query::sql::to_sql(*again) != sql) std::abort();
  }
  return 0;
}
