/*
 * Checks the identifiers of namespaces and tables, turns them into catalog keys and back, and
 * keeps table locations under the namespace root. The part checks come first: build_object_id and
 * join_object_id only concatenate, so keys are unambiguous and parse_object_id can undo them only
 * for parts that passed. Locations have two separate gates, check_register_location for text given
 * at registration and resolve_table_uri for joining a location to the root. The functions keep no
 * state, and refusals are returned as errors that quote the offending input.
 */
#include "torvo/namespace/ids.h"

#include <fmt/format.h>

#include "platform/base/utf8.h"
#include "torvo/io/object_path.h"
#include "torvo/io/registry.h"

namespace torvo::ns {

namespace {

Result<void> refuse_id_part(std::string_view part, std::string_view why) {
  return fail(TorvoError::invalid_input(
      fmt::format("Invalid identifier part {}: {}", id_list_text({std::string(part)}), why)));
}

}  // namespace

// What each refusal protects. An empty level joins to the root's own key ([""] is "") or to one
// no level names ("a$$b"), and a "$" makes ["a$b"] and ["a", "b"] one key: either breaks the one
// catalog key per id. The key is also part of the directory name of every table made under it
// ("xxxxxxxx_a$t"), where "/" or "\" would split that name into directories and control
// characters would sit in it; the catalog holds keys as UTF-8 text, and so must a path.
Result<void> check_namespace_part(std::string_view part) {
  if (part.empty()) return refuse_id_part(part, "must not be empty");
  if (!base::is_valid_utf8(part)) return refuse_id_part(part, "must be valid UTF-8");
  for (char c : part) {
    // Through a signed char, bytes from 0x80 up would be negative and fall under the 0x20 test,
    // refusing every non-ASCII name.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\') return refuse_id_part(part, "must not contain a path separator");
    if (c == kObjectIdSeparator) return refuse_id_part(part, "must not contain \"$\"");
    if (u < 0x20 || u == 0x7f) return refuse_id_part(part, "must not contain control characters");
  }
  return {};
}

Result<void> check_namespace_parts(const std::vector<std::string>& parts) {
  for (const auto& p : parts) TRY(check_namespace_part(p));
  return {};
}

// Stricter than the check for a namespace level: a name that stands alone as a path segment must
// not mean the current or the parent directory.
Result<void> check_id_part(std::string_view part) {
  TRY(check_namespace_part(part));
  if (part == "." || part == "..") return refuse_id_part(part, "must not be \".\" or \"..\"");
  return {};
}

Result<void> check_table_id_parts(const std::vector<std::string>& parts) {
  // An empty id passes, and must leave here because end() - 1 and back() need an element. Callers
  // that require a table name have to refuse the empty id themselves.
  if (parts.empty()) return {};
  TRY(check_namespace_parts(std::vector<std::string>(parts.begin(), parts.end() - 1)));
  return check_id_part(parts.back());
}

namespace {

// `bytes` is the length the caller worked out for the finished directory name, in bytes rather
// than characters; exactly kMaxSegmentBytes is still accepted.
Result<void> check_segment_fits(const std::vector<std::string>& id, size_t bytes,
                                std::string_view what) {
  if (bytes <= kMaxSegmentBytes) return {};
  return fail(TorvoError::invalid_input(
      fmt::format("Invalid identifier {}: {} would take {} bytes, more than the {} bytes a file "
                  "name may hold",
                  id_list_text(id), what, bytes, kMaxSegmentBytes)));
}

}  // namespace

Result<void> check_table_dir_fits(const std::vector<std::string>& id, size_t bytes) {
  return check_segment_fits(id, bytes, "its directory name");
}

Result<void> check_namespace_dir_fits(const std::vector<std::string>& id, size_t bytes) {
  return check_segment_fits(id, bytes, "the directory name of a table in it");
}

std::string id_list_text(const std::vector<std::string>& parts) {
  std::string out = "[";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : parts[i]) {
      const auto u = static_cast<unsigned char>(c);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (u < 0x20 || u == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", u);
          } else {
            out += c;
          }
      }
    }
    out += '"';
  }
  out += "]";
  return out;
}

Result<std::string> table_name_from_id(const Id& id) {
  if (!id) return fail(TorvoError::namespace_error("Directory namespace table ID cannot be empty"));
  // This also keeps front() below from being called on an empty list.
  if (id->size() != 1) {
    return fail(TorvoError::namespace_error(
        "Multi-level table IDs are only supported when manifest mode is enabled, but got: " +
        id_list_text(*id)));
  }
  TRY(check_id_part(id->front()));
  return id->front();
}

// `id` must have at least one part. ["a", "b", "t"] gives the levels ["a", "b"] and the name "t".
std::pair<std::vector<std::string>, std::string> split_table_id(const std::vector<std::string>& id) {
  std::vector<std::string> levels(id.begin(), id.end() - 1);
  return {std::move(levels), id.back()};
}

// Levels ["a", "b"] and name "t" give "a$b$t"; with no levels the key is the bare name. The result
// equals join_object_id over the levels followed by the name.
std::string build_object_id(const std::vector<std::string>& levels, std::string_view name) {
  std::string out;
  for (const auto& l : levels) {
    out += l;
    out += kObjectIdSeparator;
  }
  out += name;
  return out;
}

std::string join_object_id(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += kObjectIdSeparator;
    out += parts[i];
  }
  return out;
}

// Each separator ends a piece and the last piece is the name: "a$b$t" gives ["a", "b"] and "t",
// and "t" gives no levels. At least one piece is always pushed, even for empty text, so back() has
// an element. A key from version_object_id parses with the table's name as the last level and the
// digits as the name.
std::pair<std::vector<std::string>, std::string> parse_object_id(std::string_view object_id) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    const size_t at = object_id.find(kObjectIdSeparator, start);
    if (at == std::string_view::npos) {
      pieces.emplace_back(object_id.substr(start));
      break;
    }
    pieces.emplace_back(object_id.substr(start, at - start));
    start = at + 1;
  }
  std::string name = std::move(pieces.back());
  pieces.pop_back();
  return {std::move(pieces), std::move(name)};
}

// Doubles single quotes, so it's becomes it''s. The surrounding quotes are not added; the caller
// writes them.
std::string escape_sql_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

// "%" is among the encoded characters so that a literal one is not later read as an escape:
// "a%2Fb" becomes "a%252Fb". Encoding "/", "?" and "#" keeps the name a single path segment when
// resolve_table_uri splits the location.
std::string location_of_segment(std::string_view segment) {
  return io::percent_encode(segment, [](unsigned char c) {
    if (c <= 0x20 || c >= 0x7f) return false;
    switch (c) {
      case '%': case '?': case '#': case '/': case '\\': case '"': case '<': case '>':
      case '`': case '{': case '}': case '^': case '|': case '[': case ']':
        return false;
      default:
        return true;
    }
  });
}

Result<std::string> resolve_table_uri(std::string_view root, std::string_view location) {
  TRY_ASSIGN(io::Url base, io::uri_to_url(root));
  // The closing slash makes the root a directory for the join and lets the prefix test below stop
  // at a segment boundary: with "/data/" as prefix, "/data2/t" does not pass.
  if (!base.path.ends_with('/')) base.path += '/';
  base.query.reset();
  base.fragment.reset();
  auto refuse = [&](std::string_view why) {
    return fail(TorvoError::invalid_input(
        fmt::format("Failed to join URI '{}' with '{}': {}", root, location, why)));
  };
  // Relative resolution as URLs do it: the reference's path is merged with the root's and the
  // parser then removes the dot segments and encodes what a path cannot hold.
  std::optional<io::Url> joined;
  // A one-letter scheme is not taken as absolute, since "c:" at the front may be a drive letter;
  // such text goes on to the relative branch.
  if (auto absolute = io::Url::parse(location); absolute && absolute->scheme.size() > 1) {
    joined = std::move(absolute);
  } else if (location.starts_with("//")) {
    joined = io::Url::parse(base.scheme + ":" + std::string(location));
  } else {
    std::string_view rest = location;
    std::optional<std::string_view> query, fragment;
    // The fragment is cut off before the query because a "?" after "#" belongs to the fragment.
    if (size_t at = rest.find('#'); at != std::string_view::npos) {
      fragment = rest.substr(at + 1);
      rest = rest.substr(0, at);
    }
    if (size_t at = rest.find('?'); at != std::string_view::npos) {
      query = rest.substr(at + 1);
      rest = rest.substr(0, at);
    }
    std::string text = base.scheme + ":";
    if (base.has_authority) text += "//" + base.authority();
    text += rest.starts_with('/') ? std::string(rest) : base.path + std::string(rest);
    if (query) text += "?" + std::string(*query);
    if (fragment) text += "#" + std::string(*fragment);
    joined = io::Url::parse(text);
  }
  if (!joined) return refuse("the result is not a valid URL");
  // Nothing a catalog row says may reach outside the namespace: the root's own store, at or
  // below its path.
  if (joined->scheme != base.scheme || joined->authority() != base.authority() ||
      !joined->path.starts_with(base.path)) {
    return refuse("the location must lie within the namespace root");
  }
  return joined->to_string();
}

// Only judges the text; the location is not normalized or changed for the caller. Tests run on the
// raw text and on a percent-decoded copy, so an encoded spelling meets the same rules.
Result<void> check_register_location(std::string_view location) {
  auto refuse = [&](std::string_view what) {
    return fail(TorvoError::invalid_input(fmt::format(
        "{}. Location must be a relative path within the root directory: {}", what, location)));
  };
  if (location.find("://") != std::string_view::npos) {
    return refuse("Absolute URIs are not allowed for register_table");
  }
  const bool drive = location.size() >= 2 && location[1] == ':' &&
                     ((location[0] >= 'a' && location[0] <= 'z') ||
                      (location[0] >= 'A' && location[0] <= 'Z'));
  if (location.starts_with('/') || location.starts_with('\\') || drive) {
    return refuse("Absolute paths are not allowed for register_table");
  }
  std::string decoded;
  for (size_t i = 0; i < location.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Both hex digits must be present, otherwise the "%" is copied as it stands. Decoding is a
    // single pass: "%2e%2e" becomes "..", but "%252e" becomes only "%2e".
    if (location[i] == '%' && i + 2 < location.size() &&
        hex(location[i + 1]) >= 0 && hex(location[i + 2]) >= 0) {
      decoded += static_cast<char>(hex(location[i + 1]) * 16 + hex(location[i + 2]));
      i += 2;
    } else {
      decoded += location[i];
    }
  }
  // This is a substring test, so a name such as "a..b" is refused too.
  if (location.find("..") != std::string_view::npos ||
      decoded.find("..") != std::string::npos) {
    return refuse("Path traversal is not allowed");
  }
  // Each segment of what is left must name an entry: the location must not be the root itself
  // ("", "/", ".", "./."), nor lie in the catalog, nor hold control characters or backslashes.
  // Dropping a table removes its directory, so a table over the root or the catalog would take
  // every table of the namespace, or the catalog, with it.
  std::vector<std::string> segments;
  size_t start = 0;
  // `<=` gives the text after the last slash its turn, and at = size() then moves start past the
  // end. "a//./b/" leaves the segments "a" and "b".
  while (start <= decoded.size()) {
    size_t at = decoded.find('/', start);
    if (at == std::string::npos) at = decoded.size();
    std::string seg = decoded.substr(start, at - start);
    if (!seg.empty() && seg != ".") segments.push_back(std::move(seg));
    start = at + 1;
  }
  if (segments.empty()) return refuse("The location must name a directory below the root");
  // Because "." and empty segments were dropped, "./" before the catalog's name does not hide it.
  // Only the first segment counts; the same name deeper down is allowed.
  if (segments.front() == kCatalogName) {
    return refuse("The catalog directory cannot be registered as a table");
  }
  for (const auto& seg : segments) {
    for (char c : seg) {
      const auto u = static_cast<unsigned char>(c);
      if (c == '\\' || u < 0x20 || u == 0x7f) {
        return refuse("The location holds a character a path segment cannot");
      }
    }
  }
  return {};
}

// The version is padded to 20 characters, so the keys of a table's non-negative versions sort as
// text in numeric order, 9 before 10.
std::string version_object_id(std::string_view table_object_id, int64_t version) {
  std::string digits;
  if (version < 0) {
    // Adding 1 before negating avoids overflow at the smallest int64_t, whose magnitude fits only
    // the unsigned type. For -5 this is -(-4) + 1 = 5, padded to 19 digits after the sign.
    digits = "-" + fmt::format("{:0>19}", std::to_string(-(version + 1) + static_cast<uint64_t>(1)));
  } else {
    digits = fmt::format("{:020}", version);
  }
  return std::string(table_object_id) + kObjectIdSeparator + digits;
}

}  // namespace torvo::ns
