// Opening a legacy data file that carries its own schema (the manifest record its metadata
// points at), without a table around it: the way index files of the legacy layout are read.
//
//   TRY_ASSIGN(auto reader, open_self_described(store, path, &cache));
//   TRY_ASSIGN(auto rows, reader->read_range(0, reader->num_rows(), reader->schema()));
#pragma once

#include <memory>

#include "torvo/cache/torvo_cache.h"
#include "torvo/core/error.h"
#include "torvo/file/legacy/reader.h"
#include "torvo/io/object_store.h"

namespace torvo::table {

// The reader has the embedded schema (its dictionaries loaded from the file when the record
// declares the legacy storage format), fragment id 0 and the field ids 0 to the largest.
Result<std::shared_ptr<const file::legacy::LegacyFileReader>> open_self_described(
    const io::ObjectStore& store, const io::ObjectPath& path, const TorvoCache* cache);
Result<std::shared_ptr<const file::legacy::LegacyFileReader>> open_self_described_from_reader(
    std::shared_ptr<io::RangeReader> reader, const TorvoCache* cache);

}  // namespace torvo::table
