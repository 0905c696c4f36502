// The catalogue of engine cache keys: every kind of value the engine caches has one key kind
// here, which renders the key text (numbers in plain decimal) so that callers never spell key
// texts. Each kind stores exactly one value type, named next to that type with
//   template <> struct CacheValueOf<ManifestKey> { using type = table::Manifest; };
// by the package that defines the value (torvo_cache.h); a kind becomes usable with the typed
// operations of TorvoCache and WeakTorvoCache once that declaration is visible.
//
// Text parts are owned copies, so a key object may outlive the texts it was made from. Key
// objects are plain values: build one per call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace torvo {

// A table version's manifest: "manifest/{version}/{e_tag}", or "manifest/{version}".
struct ManifestKey {
  std::uint64_t version = 0;
  std::optional<std::string> e_tag;
  std::string key_text() const;
};

// A table version's transaction: "txn/{version}".
struct TransactionKey {
  std::uint64_t version = 0;
  std::string key_text() const;
};

// A fragment's row-id sequence: "row_id_sequence/{fragment_id}".
struct RowIdSequenceKey {
  std::uint64_t fragment_id = 0;
  std::string key_text() const;
};

// A legacy data file's metadata: the file's path text.
struct LegacyMetadataKey {
  std::string path;
  const std::string& key_text() const { return path; }
};

// A legacy data file's page table: the file's path text.
struct LegacyPageTableKey {
  std::string path;
  const std::string& key_text() const { return path; }
};

// A legacy data file's page statistics (an optional page table): "{path}/stats" ("stats" for
// an empty path).
struct LegacyPageStatisticsKey {
  std::string path;
  std::string key_text() const;
};

// A data file's metadata, looked up under the file's own prefixed handle (prefix: the file's
// path): the empty text, so the full key ends in "//". A kind of its own: a data file opened
// again, by a scan of another version or a take, then reads its footer and column records from
// memory, and the key is typed like the others so no other entry can answer for it.
struct FileMetadataKey {
  std::string key_text() const { return {}; }
};

// A data-file column's prepared page states: "{column_index}".
struct PageStatesKey {
  std::uint32_t column_index = 0;
  std::string key_text() const;
};

// A bitmap index's row addresses for one value: the value's display text.
struct BitmapValueKey {
  std::string value_text;
  const std::string& key_text() const { return value_text; }
};

// A full-text token's posting list: "postings-{token_id}".
struct PostingsKey {
  std::uint32_t token_id = 0;
  std::string key_text() const;
};

// A full-text token's positions: "positions-{token_id}".
struct PositionsKey {
  std::uint32_t token_id = 0;
  std::string key_text() const;
};

// The stored form of a deletion file, which names the last part of its key.
enum class DeletionFileKind : std::uint8_t {
  kArrow,   // "arrow"
  kBitmap,  // "bin"
};

// A fragment's deletion vector: "deletion/{fragment_id}/{read_version}/{id}/{arrow|bin}".
struct DeletionFileKey {
  std::uint64_t fragment_id = 0;
  std::uint64_t read_version = 0;
  std::uint64_t id = 0;
  DeletionFileKind kind = DeletionFileKind::kArrow;
  std::string key_text() const;
};

// The row-id index: "row_id_index/{number}".
struct RowIdIndexKey {
  std::uint64_t number = 0;
  std::string key_text() const;
};

// A row-address mask: "row_addr_mask/{number}".
struct RowAddrMaskKey {
  std::uint64_t number = 0;
  std::string key_text() const;
};

// The fragment-reuse index: "frag_reuse/{text}".
struct FragReuseIndexKey {
  std::string text;
  std::string key_text() const;
};

// The type of a scalar index, found from its files: "type/{text}".
struct ScalarIndexTypeKey {
  std::string text;
  std::string key_text() const;
};

// An opened index: "{id}-{uuid}", or "{id}" without a UUID (36-character hyphenated form).
struct IndexObjectKey {
  std::string id;
  std::optional<std::string> uuid;
  std::string key_text() const;
};

// An IVF index partition: "ivf-{partition_id}".
struct IvfPartitionKey {
  std::uint64_t partition_id = 0;
  std::string key_text() const;
};

// A B-tree index page: "page-{page_number}".
struct BTreePageKey {
  std::uint32_t page_number = 0;
  std::string key_text() const;
};

// An n-gram index posting list: "posting-list-{number}".
struct NGramPostingListKey {
  std::uint32_t number = 0;
  std::string key_text() const;
};

}  // namespace torvo
