/*
 * Renders an MzmlError as display text, the kind choosing the prefix and the payload supplying the
 * rest, and builds two ready-made errors.
 */
#include "kevrilon/ms/mzml_error.h"

#include <fmt/format.h>

namespace kevrilon::ms {

// Returns a reference, so the Io and Core kinds, which hold no string, need an empty one that
// outlives the call.
const std::string& MzmlError::text() const {
  static const std::string kEmpty;
  const auto* s = std::get_if<std::string>(&payload_);
  return s != nullptr ? *s : kEmpty;
}

std::string MzmlError::to_string() const {
  switch (kind_) {
    case Kind::kIo:
      // The pointer is not null here: the constructors set kind and payload together.
      return "io error: " + io()->to_string();
    case Kind::kCore:
      return "core error: " + core()->to_string();
    case Kind::kXml:
      return "xml error: " + text();
    case Kind::kBase64:
      return "base64 error: " + text();
    case Kind::kMalformed:
      return "malformed mzML: " + text();
    case Kind::kUnsupported:
      return "unsupported: " + text();
    case Kind::kJson:
      return text();
  }
  return text();
}

MzmlError json_error_to_mzml(const std::string& description, size_t line, size_t column) {
  if (line == 0) return MzmlError::json(description);
  return MzmlError::json(fmt::format("{} at line {} column {}", description, line, column));
}

MzmlError malformed_no_chromatogram_list_end() {
  return MzmlError::malformed("no </chromatogramList> found");
}

}  // namespace kevrilon::ms
