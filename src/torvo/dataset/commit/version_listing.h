// Listing a table's versions: the regular manifests newest first, the detached manifests, and
// a summary of every version.
//
//   TRY_ASSIGN(auto newest_first, list_versions_newest_first(store, base));
//   TRY_ASSIGN(auto detached, list_detached_versions(store, base));
//   TRY_ASSIGN(auto infos, version_infos(*dataset));   // ascending
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/io/object_path.h"
#include "torvo/io/object_store.h"
#include "torvo/table/naming.h"

namespace torvo::commit {

// Regular versions as the store lists them (a failure of the listing an item where it
// arrives), or with `newest_first` highest first. A store listing in lexical order gives V2
// names newest first already: when the first listed manifest has a V2 name the listing is
// passed on as it comes, one location at a time. Any other listing is collected and sorted
// (equal versions keep their order), and a failure is then its only item. Nothing is listed
// before the first pull; the store must outlive the stream.
io::Stream<Result<table::ManifestLocation>> stream_manifest_locations(const io::ObjectStore& store,
                                                                      const io::ObjectPath& base,
                                                                      bool newest_first);

// Regular versions, highest first (equal versions keep their listing order).
Result<std::vector<table::ManifestLocation>> list_versions_newest_first(
    const io::ObjectStore& store, const io::ObjectPath& base);

// Detached versions ("d<version>.manifest"), in listing order: the default listing of every
// commit handler, which needs the store and the table's base only.
Result<std::vector<table::ManifestLocation>> list_detached_versions(const io::ObjectStore& store,
                                                                    const io::ObjectPath& base);

struct VersionInfo {
  uint64_t version = 0;
  std::chrono::system_clock::time_point timestamp;
  // "total_fragments", "total_data_files", "total_files_size", "total_deletion_files",
  // "total_data_file_rows", "total_deletion_file_rows", "total_rows", in decimal.
  std::map<std::string, std::string> metadata;
};

VersionInfo version_info(const table::Manifest& manifest);

// Every regular version of the dataset's branch with its summary, ascending. Manifests are
// read one at a time.
Result<std::vector<VersionInfo>> version_infos(const Dataset& dataset);

}  // namespace torvo::commit
