// Where an index keeps its files, and the index store through which they are read and written.
//
//   TRY_ASSIGN(auto root, index_file_path(*dataset, entry));     // ".../_indices"
//   TRY_ASSIGN(auto store, index_store_for_index(*dataset, entry));
//
// An index's directory is its uuid text under the indices root: the table's "_indices", or the
// base path the entry names ("_indices" under it when that base is a table root).
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/encoding/version.h"
#include "torvo/index/index_store.h"
#include "torvo/io/object_path.h"
#include "torvo/io/write_watch.h"
#include "torvo/table/records.h"

namespace torvo::dsindex {

Result<io::ObjectPath> index_file_path(const Dataset& dataset, const table::IndexMetadata& entry);
Result<io::ObjectPath> index_dir(const Dataset& dataset, const table::IndexMetadata& entry);
// The directory of an index of this table's own indices root: "<table>/_indices/<uuid_text>".
io::ObjectPath index_dir(const Dataset& dataset, std::string_view uuid_text);

// Records the files an index build finishes or copies into its own directory `dir` (through the
// table's store) until dropped. The build's entry lists what the record holds, never a listing
// of the directory afterwards: a cleanup that took files meanwhile would shorten the listing and
// the commit would then name, and check, too little.
std::shared_ptr<io::WriteWatch> record_index_files(const Dataset& dataset,
                                                   const io::ObjectPath& dir);
// The recorded files as an entry lists them, in path order.
std::vector<table::IndexFile> recorded_index_files(const io::WriteWatch& record);

// Whether a recorded file list holds the main file of a vector index, "index.idx".
bool has_main_index_file(const std::vector<table::IndexFile>& files);

// The data-file version an index store of `dataset` reads and writes: 2.1, 2.2 and 2.3 as the
// table says, "next" as 2.3, the other known versions (2.0, stable, legacy) as 2.0. A version
// text this build cannot read is refused ("Unknown Torvo storage version: 9.9").
Result<encoding::TorvoFileVersion> index_store_version(const Dataset& dataset);

// The store a new index with id `uuid` writes its files into: its own directory, in the
// table's index file version (index_store_version). Creates nothing.
Result<std::shared_ptr<index::TorvoIndexStore>> index_store_for_new_index(
    const Dataset& dataset, std::string_view uuid);

// The store of the entry's directory; the recorded file sizes spare a size request per file.
// Reads nothing.
Result<std::shared_ptr<index::TorvoIndexStore>> index_store_for_index(
    const Dataset& dataset, const table::IndexMetadata& entry);

}  // namespace torvo::dsindex
