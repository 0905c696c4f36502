// Manifest files: framed messages (io::write_message / io::read_message), the 16-byte
// trailer (position of the main message, major 0, minor 2, "TORV"), and the file that holds an
// optional index section, an optional transaction and the manifest.
//
//   TRY_ASSIGN(io::WriteResult w, write_manifest_file(store, path, manifest, &indices, &txn));
//   TRY_ASSIGN(Manifest m, read_manifest(store, path, known_size));
//   TRY_ASSIGN(auto indices, read_index_section(store, path, size, m));
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/io/bytes.h"
#include "torvo/io/object_path.h"
#include "torvo/io/object_store.h"
#include "torvo/io/traits.h"
#include "torvo/table/manifest.h"
#include "torvo/table/records.h"

namespace torvo::table {

// The last read of a manifest file: a fixed 64 KiB rather than the store's block size (4 KiB
// on a local disk), so that one read holds the manifest with its index and transaction sections
// for all but large tables; a ranged read of 64 KiB costs about what one of 4 KiB does.
inline constexpr uint64_t kManifestTailSize = 65536;

// Decodes a manifest message from its bytes; the bytes are never trusted.
Result<pb::Manifest> decode_manifest(std::span<const uint8_t> bytes);

// A manifest record holding only `schema` (no fragments), written as a framed message at the
// writer's position, which is answered: the schema record of a legacy data file. The dictionary
// records of the schema are stored as they are; no values are written.
Result<uint64_t> write_schema_manifest(io::PositionedWriter& writer, const Schema& schema);

Result<io::WriteResult> write_manifest_file(const io::ObjectStore& store,
                                            const io::ObjectPath& path, Manifest& manifest,
                                            const std::vector<IndexMetadata>* indices,
                                            const pb::Transaction* transaction);

Result<Manifest> read_manifest(const io::ObjectStore& store, const io::ObjectPath& path,
                               std::optional<uint64_t> known_size);

// A manifest and the bytes read to find it: `tail` holds the file from `tail_offset` on.
struct ManifestRead {
  Manifest manifest;
  io::Bytes tail;
  uint64_t tail_offset = 0;
};
Result<ManifestRead> read_manifest_with_tail(const io::ObjectStore& store,
                                             const io::ObjectPath& path,
                                             std::optional<uint64_t> known_size);
// Only the manifest's version and commit time, with the reads read_manifest makes but without
// decoding its fragments or schema (a manifest in another form is decoded whole).
Result<Manifest::Stamp> read_manifest_stamp(const io::ObjectStore& store,
                                            const io::ObjectPath& path,
                                            std::optional<uint64_t> known_size);
// The transaction stored in the manifest file, when its section lies in the bytes read; a
// section there that does not decode is an error.
Result<std::optional<pb::Transaction>> transaction_in_tail(const ManifestRead& read);
// The transaction section's message bytes when the section lies in the bytes read and is a
// transaction's plain form (plain_transaction); nullopt otherwise, for transaction_in_tail.
std::optional<std::span<const uint8_t>> plain_transaction_in_tail(const ManifestRead& read);
// The index list stored in the manifest file, in the order of its section, when the section
// lies in the bytes read; a section or entry there that does not decode is an error.
Result<std::optional<std::vector<IndexMetadata>>> index_section_in_tail(const ManifestRead& read);

// The manifest of a whole manifest file already in memory (as read_manifest decodes it).
Result<Manifest> manifest_from_file_bytes(std::span<const uint8_t> file, const std::string& path);

Result<std::vector<IndexMetadata>> read_index_section(const io::ObjectStore& store,
                                                      const io::ObjectPath& path,
                                                      std::optional<uint64_t> size,
                                                      const Manifest& manifest);
// The transaction stored in the manifest file, when it holds one.
Result<std::optional<pb::Transaction>> read_transaction_section(const io::ObjectStore& store,
                                                                const io::ObjectPath& path,
                                                                std::optional<uint64_t> size,
                                                                const Manifest& manifest);

}  // namespace torvo::table
