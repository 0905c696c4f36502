// Tokenizer of the engine's SQL dialect.
//
// Lexical rules: an identifier starts with a Unicode letter, '_', '#' or '@' and continues with
// those, ASCII digits or '$'; only the backtick quotes an identifier; "text" is a string literal
// like 'text'; a doubled quote inside quotes is one quote and a backslash is an ordinary
// character; `==` is equality; `--` and `/* */` are comments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/query/parser/parser_error.h"

namespace query::sql {

enum class TokenKind : uint8_t {
  kEof,
  kWord,            // identifier or keyword; `quote` is '`' for a quoted identifier
  kNumber,          // 12, 1.5, 1e-3, .5
  kSingleQuoted,    // 'text'
  kDoubleQuoted,    // "text"
  kDollarQuoted,    // $tag$text$tag$ (tag in `tag`)
  kEscapedString,   // E'text'
  kUnicodeString,   // U&'text'
  kNationalString,  // N'text'
  kHexString,       // X'text' or 0xtext
  kByteString,      // B'text'
  kPlaceholder,     // ? or $1
  kComma,
  kLParen,
  kRParen,
  kLBracket,
  kRBracket,
  kLBrace,
  kRBrace,
  kPeriod,
  kSemicolon,
  kColon,
  kDoubleColon,
  kEq,
  kDoubleEq,
  kNeq,
  kLtGt,
  kLt,
  kLtEq,
  kGt,
  kGtEq,
  kSpaceship,
  kPlus,
  kMinus,
  kMul,
  kDiv,
  kMod,
  kStringConcat,
  kAmpersand,
  kPipe,
  kCaret,
  kTilde,
  kShiftLeft,
  kShiftRight,
  kArrow,        // ->
  kLongArrow,    // ->>
  kArrowAt,      // <@
  kRArrow,       // =>
  kExclamation,  // !
  kChar,         // any other single character
};

struct Token {
  TokenKind kind = TokenKind::kEof;
  std::string
      value;  // words and strings: the unescaped text; numbers: as written; symbols: as written
  char quote = 0;   // kWord: '`' when quoted
  std::string tag;  // kDollarQuoted
  Location location;

  // The token as it would be written in SQL (for messages).
  std::string to_sql() const;
};

bool is_identifier_start(char32_t c);
bool is_identifier_part(char32_t c);

// `text` between two `quote` characters, each quote inside doubled.
std::string quote_text(std::string_view text, char quote);

// The tokens of `sql`, ending with one kEof token. Fails on unterminated strings, quoted
// identifiers and comments, and on text that is not UTF-8.
base::Result<std::vector<Token>, ParserError> tokenize(std::string_view sql);

}  // namespace query::sql
