// ObjectPath: the location of an object inside a store, "/"-separated segments with no leading
// or trailing separator (the empty path is the store's root). Segments never hold "/", are never
// "." or ".." and hold no control characters; characters that would break these rules are
// percent-encoded by the lenient constructors. Immutable value type.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace torvo::io {

// Why a text is not a valid path, with the texts the strict parser gives.
struct PathError {
  enum class Kind { kEmptySegment, kBadSegment, kNonUnicode, kPrefixMismatch };
  Kind kind;
  std::string message;
};

class ObjectPath {
 public:
  ObjectPath() = default;

  // Strict: one leading and one trailing "/" are dropped; then every segment must be
  // non-empty, not "." or "..", and free of control characters. The text is kept as given.
  static base::Result<ObjectPath, PathError> parse(std::string_view text);
  // Percent-decodes `text` and parses the result strictly.
  static base::Result<ObjectPath, PathError> from_url_path(std::string_view text);
  // Lenient: empty segments dropped, illegal characters of each segment escaped. Never fails.
  static ObjectPath from_lenient(std::string_view text);
  // Builds a path of the given segments, each escaped as by from_lenient (a "/" inside a
  // segment is escaped too, so each argument stays one segment).
  static ObjectPath from_segments(const std::vector<std::string>& segments);

  const std::string& as_str() const { return raw_; }
  bool is_root() const { return raw_.empty(); }
  std::vector<std::string_view> parts() const;
  // Last segment, or empty text for the root.
  std::string_view filename() const;
  // This path with one more segment (escaped leniently).
  ObjectPath child(std::string_view segment) const;
  // The path without its last segment; the root stays the root.
  ObjectPath parent() const;
  // Whether `prefix` is this path or a directory above it (segment-wise).
  bool starts_with(const ObjectPath& prefix) const;
  // The segments after `prefix`, or nothing when it is not a prefix.
  bool strip_prefix(const ObjectPath& prefix, std::vector<std::string_view>& rest) const;

  friend auto operator<=>(const ObjectPath&, const ObjectPath&) = default;
  friend bool operator==(const ObjectPath&, const ObjectPath&) = default;

 private:
  explicit ObjectPath(std::string raw) : raw_(std::move(raw)) {}
  std::string raw_;
};

// Percent-encoding helpers shared with URL handling.
std::string percent_decode(std::string_view text);
// Escapes every byte for which `keep(byte)` is false as "%" and two upper-case hex digits.
template <class Keep>
std::string percent_encode(std::string_view text, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Where a dedicated blob file lives: `base`, then `dir`, then the file's name (the number's
// 32 bits reversed, in binary, then ".blob"), each one escaped path segment.
ObjectPath blob_file_path(const ObjectPath& base, std::string_view dir, uint32_t blob_file_number);

}  // namespace torvo::io
