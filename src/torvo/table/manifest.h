// The manifest of one table version: schema, fragments, version number, commit time, maps,
// base paths, feature flags and counters.
//
//   Manifest::from_pb(msg) / to_pb()        the stored form
//   Manifest::create(schema, fragments, format, bases) / next_from(previous, schema, fragments)
//   apply_feature_flags(), update_max_fragment_id(), can_read_manifest(flags) ...
// A built manifest is shared read-only; its fragment list is shared by copies.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "torvo/cache/deep_size.h"
#include "torvo/core/error.h"
#include "torvo/core/schema.h"
#include "torvo/encoding/version.h"
#include "torvo/table/fragment.h"
#include "torvo/table/proto/table.pb.h"

namespace torvo::table {

inline constexpr uint64_t FEATURE_DELETION_FILES = 1;
inline constexpr uint64_t FEATURE_STABLE_ROW_IDS = 2;
inline constexpr uint64_t FEATURE_V2_FORMAT = 4;
inline constexpr uint64_t FEATURE_TABLE_CONFIG = 8;
inline constexpr uint64_t FEATURE_BASE_PATHS = 16;
inline constexpr uint64_t FEATURE_NO_TRANSACTION_FILES = 32;
inline constexpr uint64_t KNOWN_FEATURE_MASK = 63;

struct WriterVersion {
  std::string library;
  std::string version;
  std::optional<std::string> prerelease;
  std::optional<std::string> build_metadata;

  static WriterVersion current();
  // Written by this library before release major.minor.patch; unparsable versions count as older.
  bool older_than(uint64_t major, uint64_t minor, uint64_t patch) const;
  friend bool operator==(const WriterVersion&, const WriterVersion&) = default;
};

struct DataStorageFormat {
  std::string file_format;
  std::string version;

  explicit DataStorageFormat(encoding::TorvoFileVersion v);
  DataStorageFormat(std::string format, std::string v)
      : file_format(std::move(format)), version(std::move(v)) {}
  Result<encoding::TorvoFileVersion> file_version() const;
  friend bool operator==(const DataStorageFormat&, const DataStorageFormat&) = default;
};

using FragmentList = std::shared_ptr<const std::vector<Fragment>>;

struct Manifest {
  Schema schema;
  FragmentList fragments = std::make_shared<const std::vector<Fragment>>();
  std::vector<uint64_t> fragment_offsets{0};
  uint64_t version = 0;
  uint64_t version_aux_data = 0;
  std::optional<WriterVersion> writer_version;
  std::optional<uint64_t> index_section;
  std::optional<uint64_t> transaction_section;
  unsigned __int128 timestamp_nanos = 0;
  std::optional<std::string> tag;
  std::optional<std::string> branch;
  std::optional<std::string> transaction_file;
  uint64_t reader_feature_flags = 0;
  uint64_t writer_feature_flags = 0;
  std::optional<uint32_t> max_fragment_id;
  uint64_t next_row_id = 0;
  DataStorageFormat data_format{"torvo", "2.0"};
  std::map<std::string, std::string> config;
  std::map<std::string, std::string> table_metadata;
  std::map<uint32_t, BasePath> base_paths;

  static Manifest create(Schema schema, FragmentList fragments, DataStorageFormat format,
                         std::map<uint32_t, BasePath> base_paths);
  static Manifest next_from(const Manifest& previous, Schema schema, FragmentList fragments);

  static Result<Manifest> from_pb(const pb::Manifest& message);
  // The same read straight from the message's wire form, for the plain form a writer gives
  // (each field at most once but the repeated ones, of its own wire type and range, no field the
  // message does not define, ASCII strings, no map key twice); nullopt for any other bytes and
  // for a manifest the conversion refuses: their parse then gives the same manifest or its error.
  static std::optional<Manifest> from_wire(std::span<const uint8_t> bytes);
  // Only the version and commit time of a manifest in the writer's plain form, its fragments
  // and schema left undecoded; nullopt where from_wire would give nullopt for the same reason
  // found in those fields (the caller then reads the whole manifest).
  struct Stamp {
    uint64_t version = 0;
    unsigned __int128 timestamp_nanos = 0;
  };
  static std::optional<Stamp> stamp_from_wire(std::span<const uint8_t> bytes);
  pb::Manifest to_pb() const;
  // The same, filled into the empty `out` (whose pieces then go on its arena if it has one).
  void to_pb(pb::Manifest& out) const;

  Result<void> apply_feature_flags(bool stable_row_ids, bool skip_transaction_file);
  Result<void> update_max_fragment_id();
  // Seconds since the epoch as the writer recorded them; 0 when not recorded.
  int64_t timestamp_seconds() const { return static_cast<int64_t>(timestamp_nanos / 1000000000); }
  bool uses_stable_row_ids() const { return reader_feature_flags & FEATURE_STABLE_ROW_IDS; }

  uint64_t deep_size_within(DeepSizeContext& ctx) const;
};

// Whether this library may read / write on top of a version with these flags.
bool can_read_manifest(uint64_t reader_flags);
bool can_write_manifest(uint64_t writer_flags);
Result<void> check_reader_flags(const Manifest& manifest);
Result<void> check_writer_flags(const Manifest& manifest);

}  // namespace torvo::table

#include "torvo/cache/cache_keys.h"
#include "torvo/cache/torvo_cache.h"

namespace torvo {
template <>
struct CacheValueOf<ManifestKey> {
  using type = table::Manifest;
};
}  // namespace torvo
