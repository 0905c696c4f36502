// Small UTF-8 helpers shared by the engine's text rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "torvo/core/error.h"

namespace torvo {

// Well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);
// Text that is stored as text (names, types, properties, metadata) and read back only when it
// is well-formed: InvalidInput "{what} is not valid UTF-8: \"a\\xff\"" otherwise, the bad bytes
// shown as \xNN, so that a change carrying it is refused before anything is written.
Result<void> check_utf8_text(std::string_view text, std::string_view what);
// The message of that error alone, for layers that report it under their own error type.
std::string not_utf8_message(std::string_view text, std::string_view what);
// Unicode scalar values; each byte of a malformed sequence becomes U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t cp);
// The Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);
// Alphabetic property, or general category Nd, Nl or No.
bool is_unicode_alphanumeric(char32_t cp);
// Quoted and escaped the way debug texts show text: "a\"b", the control characters (C0, DEL
// and C1) as \u{hex}.
std::string debug_quote(std::string_view text);
// Drops leading and trailing Unicode white space.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace torvo
