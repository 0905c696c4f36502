// Version file names in a table's "_versions" directory and finding the versions there.
//
//   V1: "<version>.manifest";  V2: "<20-digit complement of version>.manifest" (newest sorts
//   first); detached versions (bit 63 set): "d<version>.manifest" under both schemes.
//
//   manifest_path(scheme, base, version), parse_version(scheme, name), detect_scheme(name)
//   list_manifest_locations(store, base) / resolve_latest_location / resolve_version_location
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/io/client_store.h"
#include "torvo/io/object_path.h"
#include "torvo/io/object_store.h"

namespace torvo::table {

enum class ManifestNamingScheme : uint8_t { V1 = 0, V2 = 1 };
std::string_view to_string(ManifestNamingScheme scheme);

inline constexpr std::string_view kVersionsDir = "_versions";
inline constexpr std::string_view kDataDir = "data";
inline constexpr std::string_view kDeletionsDir = "_deletions";
inline constexpr std::string_view kTransactionsDir = "_transactions";
inline constexpr std::string_view kIndicesDir = "_indices";
inline constexpr std::string_view kRefsDir = "_refs";

inline bool is_detached_version(uint64_t version) { return version >> 63; }

io::ObjectPath manifest_path(ManifestNamingScheme scheme, const io::ObjectPath& base,
                             uint64_t version);
std::optional<uint64_t> parse_version(ManifestNamingScheme scheme, std::string_view name);
std::optional<ManifestNamingScheme> detect_scheme(std::string_view name);
ManifestNamingScheme detect_scheme_staging(std::string_view name);
Result<ManifestNamingScheme> detect_naming_scheme_from_path(const io::ObjectPath& path);

struct ManifestLocation {
  uint64_t version = 0;
  io::ObjectPath path;
  std::optional<uint64_t> size;
  ManifestNamingScheme naming_scheme = ManifestNamingScheme::V2;
  std::optional<std::string> e_tag;
  friend bool operator==(const ManifestLocation&, const ManifestLocation&) = default;
};

std::optional<ManifestLocation> location_from_object_meta(const io::ObjectMeta& meta);
std::optional<ManifestLocation> detached_location_from_object_meta(const io::ObjectMeta& meta);

// Highest version in a local "_versions" directory, without a request per file. An accelerator:
// callers fall back to listing on any failure but DatasetNotFound, which says the directory is
// missing (a listing would find nothing in it either).
Result<std::optional<ManifestLocation>> find_latest_manifest(const io::ObjectStore& store,
                                                             const io::ObjectPath& base);

// Tells the local lookup of the newest version that this process has just placed `location`'s
// manifest, so that the next lookup of the directory can take it up with two requests instead of
// reading every name. Nothing for another store, or where the directory cannot be read.
void note_placed_version(const io::ObjectStore& store, const io::ObjectPath& base,
                         const ManifestLocation& location);

// The objects directly in the table's "_versions" directory, in the store's listing order, a
// listing failure an item where it arrives. The store lists recursively; what lies in a
// directory below (a backup copy in "_versions/backup/") names no version of this table.
io::Stream<Result<io::ObjectMeta>> list_versions_dir(const io::ObjectStore& store,
                                                     const io::ObjectPath& base);
// Whether `path` lies directly in the table's "_versions" directory.
bool in_versions_dir(const io::ObjectPath& base, const io::ObjectPath& path);

// Every attached version, in no particular order, as one list: every caller picks among all of
// them (the newest, or one version), so a listing that fails part-way fails the call; the
// versions listed before the failure, taken alone, could make an older version pass for the
// latest. No caller asks for them newest first.
Result<std::vector<ManifestLocation>> list_manifest_locations(const io::ObjectStore& store,
                                                              const io::ObjectPath& base);
// Every detached version ("d<version>.manifest"), in listing order.
Result<std::vector<ManifestLocation>> list_detached_manifest_locations(const io::ObjectStore& store,
                                                                       const io::ObjectPath& base);
// The highest version; DatasetNotFound when the table has none.
Result<ManifestLocation> resolve_latest_location(const io::ObjectStore& store,
                                                 const io::ObjectPath& base);
// The location of one version (V2 name first, then V1); NotFound when there is no such file.
Result<ManifestLocation> resolve_version_location(const io::ObjectStore& store,
                                                  const io::ObjectPath& base, uint64_t version);

// The highest regular version whose manifest the "_versions" directory lists now, either naming
// scheme, read from the names themselves (never from a remembered newest version); none when
// it lists none or is not there.
Result<std::optional<uint64_t>> newest_listed_version(const io::ObjectStore& store,
                                                      const io::ObjectPath& base);

}  // namespace torvo::table
