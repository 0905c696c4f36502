/*
 * Turns SQL text into a list of tokens that ends with an end-of-input token, or into the first
 * error with its position. The run() loop skips blanks and comments, notes the location and lets
 * next_token() choose a reader by looking at up to three bytes. The readers share one cursor of
 * byte offset, line and column, and report failure by storing an error and returning false or an
 * empty optional. The second half goes the other way and writes tokens back as SQL, doubling
 * quotes where the reader folds doubled ones.
 */
#include "platform/query/parser/tokenizer.h"

#include <fmt/format.h>

#include <optional>

#include "platform/base/utf8.h"

namespace query::sql {

namespace {

// Both ends are inclusive, so a single code point is written with lo equal to hi.
struct Range {
  char32_t lo, hi;
};

// Non-ASCII code points that are not letters: Latin-1 symbols, combining marks, digits of other
// scripts, punctuation, currency, arrows, mathematical and technical symbols, box drawing,
// dingbats, CJK punctuation, private use, variation selectors, full-width punctuation, emoji.
// Everything else above ASCII is treated as alphabetic, which covers every script's letters.
constexpr Range kNonAlphabetic[] = {
    {0x80, 0xA9},     {0xAB, 0xB4},     {0xB6, 0xB9},       {0xBB, 0xBF},        {0xD7, 0xD7},
    {0xF7, 0xF7},     {0x300, 0x344},   {0x346, 0x36F},     {0x37E, 0x37E},      {0x387, 0x387},
    {0x660, 0x669},   {0x6F0, 0x6F9},   {0x966, 0x96F},     {0x2000, 0x2070},    {0x2072, 0x207E},
    {0x2080, 0x209F}, {0x20A0, 0x20FF}, {0x2190, 0x2BFF},   {0x3000, 0x3004},    {0x3008, 0x3020},
    {0xD800, 0xF8FF}, {0xFE00, 0xFE6F}, {0xFEFF, 0xFEFF},   {0xFF01, 0xFF20},    {0xFF3B, 0xFF40},
    {0xFF5B, 0xFF65}, {0xFFF0, 0xFFFF}, {0x1F000, 0x1FAFF}, {0xE0000, 0x10FFFF},
};

// The table starts at 0x80, so ASCII has to be settled first or its punctuation would count as
// letters. Above that, a code point is a letter unless a range holds it: U+00D7, the
// multiplication sign, is listed and gives false, while its neighbour U+00D6 gives true.
bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  for (const Range& r : kNonAlphabetic) {
    if (c >= r.lo && c <= r.hi) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

class Tokenizer {
 public:
  // Keeps only a view, so the text must outlive the tokenizer. The cursor is not reset, so one
  // object serves one run().
  explicit Tokenizer(std::string_view sql) : sql_(sql) {}

  base::Result<std::vector<Token>, ParserError> run() {
    std::vector<Token> tokens;
    while (true) {
      skip_whitespace_and_comments();
      // Skipping has no return value, so an unclosed comment or a bad byte inside one shows up
      // only through error_.
      if (error_) return std::unexpected(*error_);
      Token token;
      // Taken after skipping and before reading, so it points at the first character of the token.
      token.location = here();
      if (pos_ >= sql_.size()) {
        token.kind = TokenKind::kEof;
        tokens.push_back(std::move(token));
        return tokens;
      }
      // next_token() returns false only after fail_at() has set error_, which makes the
      // dereference valid. A new failing path has to keep to that.
      if (!next_token(token)) return std::unexpected(*error_);
      tokens.push_back(std::move(token));
    }
  }

 private:
  Location here() const { return Location{line_, column_, pos_}; }
  // Past the end this gives a NUL, so lookahead needs no bounds check. A NUL byte in the text
  // looks the same, which is why loops that must tell the two apart ask at_end().
  char peek(size_t ahead = 0) const {
    return pos_ + ahead < sql_.size() ? sql_[pos_ + ahead] : '\0';
  }
  bool at_end() const { return pos_ >= sql_.size(); }

  // Decodes the code point at `at` (0 and length 0 on invalid UTF-8).
  std::pair<char32_t, size_t> decode(size_t at) const {
    const base::Utf8Char c = base::decode_utf8_at(sql_, at);
    if (!c.valid) return {0, 0};
    return {c.code_point, c.length};
  }

  // Moves past one character (one code point); fails on invalid UTF-8.
  bool advance() {
    auto [c, len] = decode(pos_);
    if (len == 0) {
      fail_at(here(),
              fmt::format("Invalid UTF-8 byte 0x{:02X}", static_cast<unsigned char>(sql_[pos_])));
      return false;
    }
    pos_ += len;
    if (c == '\n') {
      ++line_;
      column_ = 1;
    } else {
      ++column_;
    }
    return true;
  }
  // Skips decoding, so it is right only for ASCII characters with no newline among them; otherwise
  // line_ and column_ would drift from pos_.
  void advance_ascii(size_t n) {
    pos_ += n;
    column_ += static_cast<uint32_t>(n);
  }

  void fail_at(Location where, std::string message) {
    // The first error wins, so a later one can't hide the original cause.
    if (error_) return;
    message += fmt::format(" at Line: {}, Column: {}", where.line, where.column);
    error_ = ParserError{ParserErrorKind::kTokenizer, std::move(message), where};
  }

  void skip_whitespace_and_comments() {
    while (!at_end() && !error_) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        // The result can be ignored because these characters are ASCII and always decode.
        advance();
      } else if (c == '-' && peek(1) == '-') {
        // Stops before the newline, which the outer loop then consumes as whitespace.
        while (!at_end() && peek() != '\n') {
          if (!advance()) return;
        }
      } else if (c == '/' && peek(1) == '*') {
        Location start = here();
        advance_ascii(2);
        while (true) {
          if (at_end()) {
            // Reports where the comment opened, since the end of the text would say nothing about
            // the cause.
            fail_at(start, "Unexpected EOF while in a multi-line comment");
            return;
          }
          if (peek() == '*' && peek(1) == '/') {
            advance_ascii(2);
            break;
          }
          if (!advance()) return;
        }
      } else {
        return;
      }
    }
  }

  // Reads a quoted run that starts at the opening quote; a doubled quote is one quote. With
  // `backslash_escapes` (E'...' strings) a backslash escapes the next character.
  std::optional<std::string> quoted(char quote, const char* what, bool backslash_escapes = false) {
    Location start = here();
    advance_ascii(1);
    std::string out;
    while (true) {
      if (at_end()) {
        fail_at(start, fmt::format("Unterminated {}", what));
        return std::nullopt;
      }
      char c = peek();
      if (c == quote) {
        // Two quotes in a row are content and not the end, so 'it''s' yields it's.
        if (peek(1) == quote) {
          out.push_back(quote);
          advance_ascii(2);
          continue;
        }
        advance_ascii(1);
        return out;
      }
      // A backslash as the last byte is not an escape. It is copied as an ordinary character, and
      // the next round reports the missing closing quote.
      if (backslash_escapes && c == '\\' && pos_ + 1 < sql_.size()) {
        advance_ascii(1);
        char e = peek();
        switch (e) {
          case 'n':
            out.push_back('\n');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case '0':
            out.push_back('\0');
            break;
          // Other escaped characters stand for themselves, so \' gives a quote without ending the
          // string. The character may be a newline or take several bytes, so advance() moves over
          // it, and continue skips the one-byte step below.
          default: {
            size_t at = pos_;
            if (!advance()) return std::nullopt;
            out.append(sql_.substr(at, pos_ - at));
            continue;
          }
        }
        advance_ascii(1);
        continue;
      }
      size_t at = pos_;
      if (!advance()) return std::nullopt;
      out.append(sql_.substr(at, pos_ - at));
    }
  }

  bool string_token(Token& token, TokenKind kind, size_t prefix_len) {
    // Moves past the prefix so that quoted() starts on the opening quote. Only E strings turn on
    // backslash escapes; the contents of the other kinds are kept as written, and hex digits or U&
    // escapes are not decoded.
    advance_ascii(prefix_len);
    auto text = quoted('\'', "string literal", kind == TokenKind::kEscapedString);
    if (!text) return false;
    token.kind = kind;
    token.value = std::move(*text);
    return true;
  }

  bool word(Token& token) {
    size_t start = pos_;
    while (!at_end()) {
      auto [c, len] = decode(pos_);
      // An invalid byte ends the word without an error here; the next call to next_token() reports
      // it.
      if (len == 0 || !is_identifier_part(c)) break;
      advance();
    }
    token.kind = TokenKind::kWord;
    token.value = std::string(sql_.substr(start, pos_ - start));
    return true;
  }

  // Keeps the number as text, so no precision is lost. For .5 the first loop reads nothing and the
  // dot starts the token; 1.5e-3 is one token, while 1e gives the number 1 and then the word e.
  void number(Token& token) {
    size_t start = pos_;
    while (is_digit(peek())) advance_ascii(1);
    if (peek() == '.') {
      advance_ascii(1);
      while (is_digit(peek())) advance_ascii(1);
    }
    // An exponent only when digits follow; otherwise the 'e' starts the next word.
    if (peek() == 'e' || peek() == 'E') {
      size_t digits_at = (peek(1) == '+' || peek(1) == '-') ? 2 : 1;
      if (is_digit(peek(digits_at))) {
        advance_ascii(digits_at);
        while (is_digit(peek())) advance_ascii(1);
      }
    }
    token.kind = TokenKind::kNumber;
    token.value = std::string(sql_.substr(start, pos_ - start));
  }

  bool dollar(Token& token) {
    Location start = here();
    advance_ascii(1);
    // A digit right after the dollar means a numbered placeholder, so a dollar-quote tag can't
    // start with a digit.
    if (is_digit(peek())) {
      size_t from = pos_;
      while (is_digit(peek())) advance_ascii(1);
      token.kind = TokenKind::kPlaceholder;
      token.value = "$" + std::string(sql_.substr(from, pos_ - from));
      return true;
    }
    size_t tag_start = pos_;
    while (!at_end() && peek() != '$') {
      auto [c, len] = decode(pos_);
      if (len == 0 || !is_identifier_part(c) || c == '$') break;
      advance();
    }
    if (peek() != '$') {
      fail_at(start, "Unterminated dollar-quoted string");
      return false;
    }
    std::string tag(sql_.substr(tag_start, pos_ - tag_start));
    advance_ascii(1);
    std::string closing = "$" + tag + "$";
    // Searches for the full closing tag, so quotes, comment marks and other dollar tags in the
    // body are plain text: $t$a'b$t$ has the tag t and the body a'b.
    size_t end = sql_.find(closing, pos_);
    if (end == std::string_view::npos) {
      fail_at(start, "Unterminated dollar-quoted string");
      return false;
    }
    std::string body(sql_.substr(pos_, end - pos_));
    // Walks the body instead of jumping to its end, to count its lines and columns and to reject
    // invalid UTF-8.
    while (pos_ < end) {
      if (!advance()) return false;
    }
    advance_ascii(closing.size());
    token.kind = TokenKind::kDollarQuoted;
    token.value = std::move(body);
    token.tag = std::move(tag);
    return true;
  }

  bool symbol(Token& token, TokenKind kind, size_t len) {
    token.kind = kind;
    token.value = std::string(sql_.substr(pos_, len));
    advance_ascii(len);
    return true;
  }

  // Expects at least one character left. The prefixed forms are tested before words and numbers,
  // or N'a' would come out as the word N followed by a string.
  bool next_token(Token& token) {
    char c = peek();
    char n = peek(1);
    // Prefixed strings: X'..', N'..', E'..', B'..', U&'..'.
    if (n == '\'') {
      switch (c) {
        case 'x':
        case 'X':
          return string_token(token, TokenKind::kHexString, 1);
        case 'n':
        case 'N':
          return string_token(token, TokenKind::kNationalString, 1);
        case 'e':
        case 'E':
          return string_token(token, TokenKind::kEscapedString, 1);
        case 'b':
        case 'B':
          return string_token(token, TokenKind::kByteString, 1);
        default:
          break;
      }
    }
    if ((c == 'u' || c == 'U') && n == '&' && peek(2) == '\'') {
      return string_token(token, TokenKind::kUnicodeString, 2);
    }
    // Needs a hex digit after the x: 0xAF becomes the same kind of token as X'AF', while 0xg falls
    // through and gives the number 0 and the word xg. The test must stay ahead of the number test,
    // which would take the 0.
    if (c == '0' && (n == 'x' || n == 'X') && is_hex_digit(peek(2))) {
      advance_ascii(2);
      size_t from = pos_;
      while (is_hex_digit(peek())) advance_ascii(1);
      token.kind = TokenKind::kHexString;
      token.value = std::string(sql_.substr(from, pos_ - from));
      return true;
    }
    // A dot followed by a digit starts a number, so t.1 reads as the word t and the number .1,
    // with no period token.
    if (is_digit(c) || (c == '.' && is_digit(n))) {
      number(token);
      return true;
    }
    switch (c) {
      case '\'': {
        auto text = quoted('\'', "string literal");
        if (!text) return false;
        token.kind = TokenKind::kSingleQuoted;
        token.value = std::move(*text);
        return true;
      }
      // Double quotes make a string token here; backticks are what delimit an identifier.
      case '"': {
        auto text = quoted('"', "string literal");
        if (!text) return false;
        token.kind = TokenKind::kDoubleQuoted;
        token.value = std::move(*text);
        return true;
      }
      case '`': {
        auto text = quoted('`', "delimited identifier");
        if (!text) return false;
        token.kind = TokenKind::kWord;
        token.value = std::move(*text);
        // Records that the word was quoted, which separates `select` from a bare select and lets
        // Token::to_sql() put the backticks back.
        token.quote = '`';
        return true;
      }
      case '$':
        return dollar(token);
      case '?':
        return symbol(token, TokenKind::kPlaceholder, 1);
      case ',':
        return symbol(token, TokenKind::kComma, 1);
      case '(':
        return symbol(token, TokenKind::kLParen, 1);
      case ')':
        return symbol(token, TokenKind::kRParen, 1);
      case '[':
        return symbol(token, TokenKind::kLBracket, 1);
      case ']':
        return symbol(token, TokenKind::kRBracket, 1);
      case '{':
        return symbol(token, TokenKind::kLBrace, 1);
      case '}':
        return symbol(token, TokenKind::kRBrace, 1);
      case '.':
        return symbol(token, TokenKind::kPeriod, 1);
      case ';':
        return symbol(token, TokenKind::kSemicolon, 1);
      case ':':
        return n == ':' ? symbol(token, TokenKind::kDoubleColon, 2)
                        : symbol(token, TokenKind::kColon, 1);
      case '=':
        if (n == '=') return symbol(token, TokenKind::kDoubleEq, 2);
        if (n == '>') return symbol(token, TokenKind::kRArrow, 2);
        return symbol(token, TokenKind::kEq, 1);
      case '!':
        if (n == '=') return symbol(token, TokenKind::kNeq, 2);
        return symbol(token, TokenKind::kExclamation, 1);
      case '<':
        // Longer operators are tested before their own prefixes. With <= first, <=> would split
        // into <= and >.
        if (n == '=' && peek(2) == '>') return symbol(token, TokenKind::kSpaceship, 3);
        if (n == '=') return symbol(token, TokenKind::kLtEq, 2);
        if (n == '>') return symbol(token, TokenKind::kLtGt, 2);
        if (n == '<') return symbol(token, TokenKind::kShiftLeft, 2);
        if (n == '@') return symbol(token, TokenKind::kArrowAt, 2);
        return symbol(token, TokenKind::kLt, 1);
      case '>':
        if (n == '=') return symbol(token, TokenKind::kGtEq, 2);
        if (n == '>') return symbol(token, TokenKind::kShiftRight, 2);
        return symbol(token, TokenKind::kGt, 1);
      case '+':
        return symbol(token, TokenKind::kPlus, 1);
      case '-':
        if (n == '>' && peek(2) == '>') return symbol(token, TokenKind::kLongArrow, 3);
        if (n == '>') return symbol(token, TokenKind::kArrow, 2);
        return symbol(token, TokenKind::kMinus, 1);
      case '*':
        return symbol(token, TokenKind::kMul, 1);
      case '/':
        return symbol(token, TokenKind::kDiv, 1);
      case '%':
        return symbol(token, TokenKind::kMod, 1);
      case '|':
        if (n == '|') return symbol(token, TokenKind::kStringConcat, 2);
        return symbol(token, TokenKind::kPipe, 1);
      case '&':
        return symbol(token, TokenKind::kAmpersand, 1);
      case '^':
        return symbol(token, TokenKind::kCaret, 1);
      case '~':
        return symbol(token, TokenKind::kTilde, 1);
      default:
        break;
    }
    auto [cp, len] = decode(pos_);
    if (len == 0) return advance();  // reports the invalid byte
    if (is_identifier_start(cp)) return word(token);
    // A valid character that starts nothing else still becomes a token, such as the sign U+00D7
    // with its two bytes as the value, so it is not a tokenizer error.
    token.kind = TokenKind::kChar;
    token.value = std::string(sql_.substr(pos_, len));
    return advance();
  }

  std::string_view sql_;
  // Byte offset into sql_, whereas line_ and column_ are for people and start at 1.
  size_t pos_ = 0;
  uint32_t line_ = 1;
  uint32_t column_ = 1;
  std::optional<ParserError> error_;
};

}  // namespace

// The inverse of quoted() without backslash escapes: it's becomes 'it''s'. Working byte by byte is
// fine for UTF-8, since an ASCII quote never occurs inside a longer sequence.
std::string quote_text(std::string_view text, char quote) {
  std::string out(1, quote);
  for (char c : text) {
    if (c == quote) out.push_back(quote);
    out.push_back(c);
  }
  out.push_back(quote);
  return out;
}

// Digits and the dollar sign are left out here and allowed only in later positions, so a$1 is one
// word but $1 is a placeholder.
bool is_identifier_start(char32_t c) {
  return c == '_' || c == '#' || c == '@' || is_alphabetic(c);
}

bool is_identifier_part(char32_t c) {
  return is_identifier_start(c) || (c >= '0' && c <= '9') || c == '$';
}

std::string Token::to_sql() const {
  switch (kind) {
    case TokenKind::kEof:
      return "EOF";
    case TokenKind::kWord:
      // quote is zero for a bare word, which is then written unchanged.
      return quote ? quote_text(value, quote) : value;
    case TokenKind::kSingleQuoted:
      return quote_text(value, '\'');
    case TokenKind::kDoubleQuoted:
      return quote_text(value, '"');
    case TokenKind::kDollarQuoted:
      return "$" + tag + "$" + value + "$" + tag + "$";
    case TokenKind::kEscapedString:
      return "E" + quote_text(value, '\'');
    case TokenKind::kUnicodeString:
      return "U&" + quote_text(value, '\'');
    case TokenKind::kNationalString:
      return "N" + quote_text(value, '\'');
    // The 0x form is not remembered, so 0xAF is written back as X'AF'.
    case TokenKind::kHexString:
      return "X" + quote_text(value, '\'');
    case TokenKind::kByteString:
      return "B" + quote_text(value, '\'');
    // Numbers, placeholders and symbols hold their source text in value, so it can be returned as
    // it is.
    default:
      return value;
  }
}

std::string ParserError::to_string() const { return "sql parser error: " + message; }

// The tokens own copies of their text, so sql needs to stay alive only during this call.
base::Result<std::vector<Token>, ParserError> tokenize(std::string_view sql) {
  return Tokenizer(sql).run();
}

}  // namespace query::sql
