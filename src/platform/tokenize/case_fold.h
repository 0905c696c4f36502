// Lower-casing and ASCII folding of UTF-8 text, the normalising steps of text analysis.
//
//   to_lower("ÉCOLE")          "école"   (full Unicode lower-case mapping; ASCII byte by byte)
//   fold_to_ascii("école")     "ecole"   (accented letters, ligatures, symbols with a plain form)
//   normalize_in_place(text)   both, in place for ASCII text
//
// Text that is not valid UTF-8 keeps its bad bytes unchanged.
#pragma once

#include <string>
#include <string_view>

namespace tokenize {

bool is_ascii(std::string_view text);

// Every character replaced by its full lower-case mapping (one character may become several).
std::string to_lower(std::string_view text);
void to_lower_in_place(std::string& text);

// The ASCII folding of one code point, or empty when it has none (it then stays as it is).
std::string_view ascii_folding_of(char32_t code_point);
// Every character with an ASCII folding replaced by that folding; the others kept.
std::string fold_to_ascii(std::string_view text);
void fold_to_ascii_in_place(std::string& text);

}  // namespace tokenize
