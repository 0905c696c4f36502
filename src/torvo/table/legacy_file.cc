/*
 * Opens a legacy data file with the schema from its own manifest message. The path overload only
 * obtains a reader; the other follows the metadata to the manifest, completes the schema and hands
 * everything to LegacyFileReader. A step that fails ends the opening with its error.
 */
#include "torvo/table/legacy_file.h"

#include "torvo/encoding/proto/wire_check.h"
#include "torvo/table/manifest.h"

namespace torvo::table {

Result<std::shared_ptr<const file::legacy::LegacyFileReader>> open_self_described(
    const io::ObjectStore& store, const io::ObjectPath& path, const TorvoCache* cache) {
  TRY_ASSIGN(auto reader, store.open_reader(path));
  return open_self_described_from_reader(std::move(reader), cache);
}

Result<std::shared_ptr<const file::legacy::LegacyFileReader>> open_self_described_from_reader(
    std::shared_ptr<io::RangeReader> reader, const TorvoCache* cache) {
  TRY_ASSIGN(auto metadata, file::legacy::LegacyFileReader::read_metadata(*reader, cache));
  if (!metadata->manifest_position) {
    return fail(TorvoError::internal("Attempt to open file at " + reader->path().as_str() +
                                     " as self-describing but it did not contain a manifest"));
  }
  TRY_ASSIGN(auto message, io::read_message<pb::Manifest>(*reader, *metadata->manifest_position,
                                                          encoding::check_wire_of<pb::Manifest>));
  TRY_ASSIGN(Manifest manifest, Manifest::from_pb(std::move(message)));
  // This has to come before the final call, which moves both the schema and the reader away.
  if (manifest.data_format.version == "0.1") {
    TRY(file::legacy::load_schema_dictionaries(manifest.schema, reader));
  }
  // Starting at 0 means a schema without fields yields 0; top-level fields reporting 2 and 5 yield
  // 5.
  int32_t max_id = 0;
  for (const auto& f : manifest.schema.fields) max_id = std::max(max_id, f.max_id());
  return file::legacy::LegacyFileReader::open_with_reader(
      std::move(reader), std::move(metadata), std::move(manifest.schema), 0, 0, max_id, cache);
}

}  // namespace torvo::table
