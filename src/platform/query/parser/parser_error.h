// The failure of the SQL tokenizer or parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace query::sql {

// Where a token starts: 1-based line and column (in characters), 0-based byte offset.
struct Location {
  uint32_t line = 1;
  uint32_t column = 1;
  size_t offset = 0;
  bool operator==(const Location&) const = default;
};

enum class ParserErrorKind : uint8_t {
  kTokenizer,               // the text is not a sequence of tokens
  kParser,                  // the tokens are not a statement
  kRecursionLimitExceeded,  // nesting deeper than the parser's limit
};

struct ParserError {
  ParserErrorKind kind;
  std::string message;
  // Where the failure was found. Tokenizer messages include it; parser messages do not, since
  // callers quote the whole statement around them.
  std::optional<Location> location;

  // "sql parser error: ..." (the form callers put in parentheses after the statement).
  std::string to_string() const;
  bool operator==(const ParserError&) const = default;
};

}  // namespace query::sql
