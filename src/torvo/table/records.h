// Conversions between the stored messages of a table version and the engine's records:
// fragments and their files, base paths and index entries.
//
//   fragment_from_pb(msg) / fragment_to_pb(fragment)   (an unknown deletion-file type fails)
//   num_rows(fragment), fragment_offsets(fragments), infer_file_version(fragments)
//   IndexMetadata, index_from_pb(msg) / index_to_pb(index)
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "torvo/cache/deep_size.h"
#include "torvo/core/error.h"
#include "torvo/core/row_addr_tree_map.h"
#include "torvo/encoding/version.h"
#include "torvo/table/fragment.h"
#include "torvo/table/proto/table.pb.h"

namespace torvo::table {

DataFile data_file_from_pb(const pb::DataFile& message);
pb::DataFile data_file_to_pb(const DataFile& file);
// The same, filled into the empty `out` (kept on its arena if it has one).
void data_file_to_pb(const DataFile& file, pb::DataFile& out);
BasePath base_path_from_pb(const pb::BasePath& message);
pb::BasePath base_path_to_pb(const BasePath& base);

Result<Fragment> fragment_from_pb(const pb::DataFragment& message);
pb::DataFragment fragment_to_pb(const Fragment& fragment);
// The same, filled into the empty `out` (kept on its arena if it has one).
void fragment_to_pb(const Fragment& fragment, pb::DataFragment& out);

// The same records read straight from their wire form, for the plain form a writer gives (each
// field at most once but the repeated ones, of its own wire type and range, no field the message
// does not define, ASCII strings, one member of each oneof); nullopt for any other bytes and for
// a record the conversion refuses: their parse then gives the same record or its error.
std::optional<Fragment> fragment_from_wire(std::span<const uint8_t> bytes);
std::optional<BasePath> base_path_from_wire(std::span<const uint8_t> bytes);

// Live rows of the fragment; absent when either count is not recorded.
std::optional<uint64_t> num_rows(const Fragment& fragment);
// 0, then the running sum of the live rows (unrecorded counts add 0), held at 2^64 - 1: a sum
// past it is refused by check_rows_total before such a list is stored or read.
std::vector<uint64_t> fragment_offsets(std::span<const Fragment> fragments);
// Refuses fragments whose recorded rows add up past 2^64 - 1: no table holds that many, so the
// records are damaged (or a caller's are wrong), and every running count over them would wrap.
Result<void> check_rows_total(std::span<const Fragment> fragments);
// The data-file version every file shares; absent when there is no data file.
Result<std::optional<encoding::TorvoFileVersion>> infer_file_version(
    std::span<const Fragment> fragments);

using Uuid = std::array<uint8_t, 16>;
std::string uuid_to_string(const Uuid& uuid);
Uuid new_uuid();

struct IndexFile {
  std::string path;
  uint64_t size_bytes = 0;
  friend bool operator==(const IndexFile&, const IndexFile&) = default;
};

struct IndexMetadata {
  Uuid uuid{};
  std::vector<int32_t> fields;
  std::string name;
  uint64_t dataset_version = 0;
  std::shared_ptr<const RoaringBitmap> fragment_bitmap;  // null: not recorded
  std::shared_ptr<const google::protobuf::Any> index_details;
  int32_t index_version = 0;
  std::optional<std::chrono::system_clock::time_point> created_at;
  std::optional<uint32_t> base_id;
  std::optional<std::vector<IndexFile>> files;

  uint64_t deep_size_within(DeepSizeContext& ctx) const;
  // Bitmaps and details compare by content.
  friend bool operator==(const IndexMetadata& a, const IndexMetadata& b);
};

Result<IndexMetadata> index_from_pb(const pb::IndexMetadata& message);
pb::IndexMetadata index_to_pb(const IndexMetadata& index);
Result<std::vector<IndexMetadata>> indices_from_pb(
    const google::protobuf::RepeatedPtrField<pb::IndexMetadata>& messages);
// An index entry, and an index section's entries in its order, read from their wire form, for
// the plain form as fragment_from_wire takes it; nullopt for anything else.
std::optional<IndexMetadata> index_from_wire(std::span<const uint8_t> bytes);
// Whether index_from_wire reads `bytes`, without building the entry.
bool index_wire_readable(std::span<const uint8_t> bytes);
std::optional<std::vector<IndexMetadata>> indices_from_wire(std::span<const uint8_t> section);

}  // namespace torvo::table
