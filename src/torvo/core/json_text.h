// JSON texts of documents whose strings come from callers or from stored files.
//
// The JSON library refuses to write a string that is not UTF-8, by throwing. Every writer goes
// through one of these two instead:
//   TRY_ASSIGN(std::string text, stored_json_text(doc, "Tag branch"));   // refused, never thrown
//   std::string shown = display_json_text(doc);                          // U+FFFD in place
// A document that is stored (or handed on to be stored) takes the first: its readers refuse bytes
// that are not UTF-8, so the write is refused first, naming the text. A document only shown to
// the caller (statistics, descriptions) takes the second: it answers whatever the column holds.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "torvo/core/utf8.h"

namespace torvo {

namespace json_text_internal {

// The first string of `doc` (a key or a value, depth first) that is not UTF-8, or null.
template <class Json>
const std::string* first_non_utf8(const Json& doc) {
  if (doc.is_string()) {
    const auto& s = doc.template get_ref<const std::string&>();
    return is_valid_utf8(s) ? nullptr : &s;
  }
  if (doc.is_object()) {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (!is_valid_utf8(it.key())) return &it.key();
      if (const std::string* bad = first_non_utf8(it.value())) return bad;
    }
  } else if (doc.is_array()) {
    for (const auto& item : doc) {
      if (const std::string* bad = first_non_utf8(item)) return bad;
    }
  }
  return nullptr;
}

}  // namespace json_text_internal

// The document's JSON text (compact, or indented by `indent` spaces), or InvalidInput
// "{what} is not valid UTF-8: ..." naming the first text that is not.
template <class Json>
Result<std::string> stored_json_text(const Json& doc, std::string_view what, int indent = -1) {
  if (const std::string* bad = json_text_internal::first_non_utf8(doc)) {
    TRY(check_utf8_text(*bad, what));
  }
  return doc.dump(indent);
}

// The document's compact JSON text, each byte sequence that is not UTF-8 shown as U+FFFD.
template <class Json>
std::string display_json_text(const Json& doc) {
  return doc.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace torvo
