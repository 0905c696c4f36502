/*
 * Turns a StoreError into its display text: the kind picks the prefix, the payload supplies the
 * rest.
 */
#include "kevrilon/records/store_error.h"

namespace kevrilon {

const std::string& StoreError::text() const {
  // A reference is returned, so the empty text has to outlive the call.
  static const std::string kEmpty;
  const auto* s = std::get_if<std::string>(&payload_);
  return s != nullptr ? *s : kEmpty;
}

std::string StoreError::to_string() const {
  switch (kind_) {
    case Kind::kIo:
      // The payload pointers are dereferenced unchecked because each constructor sets kind and
      // payload together.
      return "io error: " + io()->to_string();
    case Kind::kTorvo:
      return "torvo error: " + torvo()->to_string();
    case Kind::kArrow:
      return "arrow error: " + arrow_text_;
    case Kind::kJson:
      return "nlohmann-json error: " + json()->message;
    case Kind::kSchemaMismatch:
      return "schema mismatch: " + text();
    case Kind::kNotFound:
      return "not found: " + text();
    case Kind::kMessage:
      return text();
  }
  return text();
}

}  // namespace kevrilon
