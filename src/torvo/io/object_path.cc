/*
 * Turns text into object paths by two routes and takes paths apart again. The strict route, parse
 * and from_url_path, rejects text that breaks the segment rules; the lenient one, from_lenient,
 * from_segments and child, percent-encodes the offending bytes instead. Both end in one string
 * with no separator at either end, which the splitting and prefix code relies on. Segment views
 * handed out by parts, filename and strip_prefix point into that string, so they must not outlive
 * the path or an assignment to it.
 */
#include "torvo/io/object_path.h"

#include <fmt/format.h>

#include "platform/base/utf8.h"
#include "torvo/core/settings.h"

namespace torvo::io {
namespace {

// Takes an unsigned char on purpose: where char is signed, a byte of 128 or more would be negative
// and pass for a control character.
bool is_control(unsigned char c) { return c < 32 || c == 127; }

// Bytes escaped inside a segment by the lenient constructors.
bool keep_in_segment(unsigned char c) {
  // Non-ASCII text is escaped byte by byte, so the two UTF-8 bytes of "é" become "%C3%A9".
  if (is_control(c) || c >= 128) return false;
  switch (c) {
    case '"':
    case '#':
    // Escaping the escape sign keeps the encoding reversible: a literal "%20" becomes "%2520" and
    // decodes back to "%20", not to a space.
    case '%':
    case '*':
    case '/':
    case '<':
    case '>':
    case '?':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
    case '~':
      return false;
    default:
      return true;
  }
}

std::string escape_segment(std::string_view seg) {
  // Dots are kept by the byte filter, so these two names need a case of their own. A segment such
  // as "..." passes unchanged.
  if (seg == ".") return "%2E";
  if (seg == "..") return "%2E%2E";
  return percent_encode(seg, keep_in_segment);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The "/"-separated segments of a valid path text (none for the empty text).
std::vector<std::string_view> split_segments(std::string_view text) {
  std::vector<std::string_view> out;
  // Without this the root would come out as one empty segment instead of none.
  if (text.empty()) return out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two more characters must follow the sign; an incomplete or non-hex escape is copied as it
    // stands. "%41%4" gives "A%4".
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits, and the loop steps past the sign. Decoded output is not scanned
        // again, so "%2541" gives "%41", not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

base::Result<ObjectPath, PathError> ObjectPath::parse(std::string_view text) {
  std::string_view rest = text;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) return ObjectPath();
  // Comes after the root test, so "/" is the root, while "//" is trimmed to nothing here and fails
  // below as an empty segment.
  if (rest.back() == '/') rest.remove_suffix(1);
  std::size_t start = 0;
  while (true) {
    std::size_t end = rest.find('/', start);
    std::string_view seg =
        rest.substr(start, end == std::string_view::npos ? rest.npos : end - start);
    if (seg.empty()) {
      return std::unexpected(
          PathError{PathError::Kind::kEmptySegment,
                    fmt::format("Path \"{}\" contained empty path segment", text)});
    }
    std::string_view bad;
    if (seg == "." || seg == "..") {
      bad = seg;
    } else {
      for (std::size_t k = 0; k < seg.size(); ++k) {
        if (is_control(static_cast<unsigned char>(seg[k]))) {
          bad = seg.substr(k, 1);
          break;
        }
      }
    }
    // An empty `bad` can mean "no fault" because an offending piece has at least one byte.
    if (!bad.empty()) {
      return std::unexpected(PathError{
          PathError::Kind::kBadSegment,
          fmt::format("Error parsing Path \"{}\": Encountered illegal character sequence \"{}\" "
                      "whilst parsing path segment \"{}\"",
                      text, bad, seg)});
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return ObjectPath(std::string(rest));
}

base::Result<ObjectPath, PathError> ObjectPath::from_url_path(std::string_view text) {
  // Decoded whole, then split: an encoded "/" (%2F) separates segments as a plain one does, since
  // no segment of an object path can hold a slash of its own.
  std::string decoded = percent_decode(text);
  // Checked after decoding, since plain ASCII input such as "%FF" can decode to invalid UTF-8.
  if (!base::is_valid_utf8(decoded)) {
    return std::unexpected(PathError{PathError::Kind::kNonUnicode,
                                     fmt::format("Unable to convert URL \"{}\" to path", text)});
  }
  return parse(decoded);
}

ObjectPath ObjectPath::from_lenient(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  // The last segment sets end to the text size and start to one past it, which ends the loop.
  // "/a//b/" gives "a/b".
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view seg = text.substr(start, end - start);
    if (!seg.empty()) {
      if (!out.empty()) out.push_back('/');
      out += escape_segment(seg);
    }
    start = end + 1;
  }
  return ObjectPath(std::move(out));
}

ObjectPath ObjectPath::from_segments(const std::vector<std::string>& segments) {
  ObjectPath p;
  for (const auto& s : segments) p = p.child(s);
  return p;
}

std::vector<std::string_view> ObjectPath::parts() const { return split_segments(raw_); }

std::string_view ObjectPath::filename() const {
  std::size_t slash = raw_.rfind('/');
  return slash == std::string::npos ? std::string_view(raw_)
                                    : std::string_view(raw_).substr(slash + 1);
}

ObjectPath ObjectPath::child(std::string_view segment) const {
  // Appending an empty segment would leave a trailing separator, so the path is returned
  // unchanged; from_segments therefore skips empty entries too.
  if (segment.empty()) return *this;
  std::string escaped = escape_segment(segment);
  if (raw_.empty()) return ObjectPath(std::move(escaped));
  return ObjectPath(raw_ + "/" + escaped);
}

ObjectPath ObjectPath::parent() const {
  std::size_t slash = raw_.rfind('/');
  if (slash == std::string::npos) return ObjectPath();
  return ObjectPath(raw_.substr(0, slash));
}

bool ObjectPath::starts_with(const ObjectPath& prefix) const {
  std::vector<std::string_view> rest;
  return strip_prefix(prefix, rest);
}

bool ObjectPath::strip_prefix(const ObjectPath& prefix, std::vector<std::string_view>& rest) const {
  rest.clear();
  if (prefix.raw_.empty()) {
    rest = parts();
    return true;
  }
  if (raw_.size() < prefix.raw_.size() || raw_.compare(0, prefix.raw_.size(), prefix.raw_) != 0)
    return false;
  // An equal path counts as a match with an empty `rest`, which is how a caller tells the prefix
  // itself from something below it.
  if (raw_.size() == prefix.raw_.size()) return true;
  // The match must stop at a segment boundary: "a/b" is a text prefix of "a/bc", but the next
  // character is "c". For "a/b/c" the rest is "c".
  if (raw_[prefix.raw_.size()] != '/') return false;
  rest = split_segments(std::string_view(raw_).substr(prefix.raw_.size() + 1));
  return true;
}

ObjectPath blob_file_path(const ObjectPath& base, std::string_view dir, uint32_t blob_file_number) {
  // `dir` stays a single level: "x/y" becomes the segment "x%2Fy", and an empty `dir` adds none.
  return base.child(dir).child(torvo::blob_file_name(blob_file_number));
}

}  // namespace torvo::io
