// Table and namespace identifiers of a directory namespace: the checks every identifier passes,
// object ids ("a$b$t"), catalog filter quoting and the location of a catalog table.
//
//   TRY(check_table_id_parts(id));               // refuses "", "/", "\", "$", controls, text that
//                                                // is not UTF-8; ".", ".." as the table name
//   auto [levels, name] = split_table_id(id);    // {"a", "b"}, "t"
//   build_object_id(levels, name) == "a$b$t";
//   escape_sql_string("o'brien") == "o''brien";
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torvo/core/error.h"

namespace torvo::ns {

// An identifier as requests carry it: absent and empty are different inputs.
using Id = std::optional<std::vector<std::string>>;

inline constexpr std::string_view kTableSuffix = ".torvo";
inline constexpr std::string_view kReservedMarker = ".torvo-reserved";
inline constexpr std::string_view kDeregisteredMarker = ".torvo-deregistered";
inline constexpr std::string_view kCatalogName = "__manifest";
inline constexpr char kObjectIdSeparator = '$';

// A namespace level must be one key of the catalog and a piece of a directory name: empty, any
// "/", "\", "$" or control character, and text that is not valid UTF-8 are InvalidInput. A
// level "." or ".." is taken as it is: it never stands as a path segment of its own.
Result<void> check_namespace_part(std::string_view part);
Result<void> check_namespace_parts(const std::vector<std::string>& parts);
// A table name must name one entry inside the namespace: what a level refuses, and "." and "..".
Result<void> check_id_part(std::string_view part);
// A table id: its levels checked as levels, its last part as a table name.
Result<void> check_table_id_parts(const std::vector<std::string>& parts);

// The most bytes a file system takes in one segment of a path.
inline constexpr size_t kMaxSegmentBytes = 255;
// Refuses (InvalidInput) a new table whose directory name takes `bytes` bytes, more than a
// segment holds: it could not be made.
Result<void> check_table_dir_fits(const std::vector<std::string>& id, size_t bytes);
// Refuses (InvalidInput) a new namespace whose shortest table directory name would take `bytes`
// bytes, more than a segment holds: no table could be made in it.
Result<void> check_namespace_dir_fits(const std::vector<std::string>& id, size_t bytes);

// ["a", "b"]: each part quoted with quotes, backslashes and control characters escaped.
std::string id_list_text(const std::vector<std::string>& parts);

// The table name of a single-part identifier (directory mode).
Result<std::string> table_name_from_id(const Id& id);
// Namespace levels and table name of a non-empty identifier.
std::pair<std::vector<std::string>, std::string> split_table_id(const std::vector<std::string>& id);
// Levels joined by "$", then "$" and the name; the bare name at the root.
std::string build_object_id(const std::vector<std::string>& levels, std::string_view name);
std::string join_object_id(const std::vector<std::string>& parts);
// Splits at every "$": all pieces but the last are the levels, the last the name.
std::pair<std::vector<std::string>, std::string> parse_object_id(std::string_view object_id);
// Every single quote doubled.
std::string escape_sql_string(std::string_view text);

// A catalog location is a URL reference relative to the root. This is the reference that names
// the one directory `segment` below the root: every byte a URL path would read otherwise ("%",
// "?", "#", "/", "\\", blanks, controls, anything outside ASCII) is percent-encoded.
std::string location_of_segment(std::string_view segment);

// The table at `location` as a full URL: the root as a directory URL, and `location` resolved
// against it as a URL reference (absolute URLs, "/"-rooted paths, "..", "%xx", "?" and "#" read
// as URLs read them). The result must lie within the root: a location that resolves to anywhere
// outside it is InvalidInput.
Result<std::string> resolve_table_uri(std::string_view root, std::string_view location);

// Refuses a location given to register a table that is not a plain relative path inside the
// namespace: URIs, absolute paths, "..", empty or only "/" and ".", and the catalog itself.
Result<void> check_register_location(std::string_view location);

// "ns$t$" followed by the version, signed and zero-padded to 20 characters.
std::string version_object_id(std::string_view table_object_id, int64_t version);

}  // namespace torvo::ns
