// The layout records of a legacy (0.x) data file: its metadata message, its page table, and the
// arithmetic from rows to batches; and the loading of a schema's dictionary values from a file.
//
// A legacy file holds, in order: the data pages of batch 0, 1, ... (one page per leaf column of
// each batch), the page table, the statistics pages and their page table, the dictionary value
// pages, the schema record, the framed metadata message and the 16-byte footer (metadata
// position, version 0.2, "TORV"). Readers find everything through positions, never by order.
//
//   TRY_ASSIGN(auto batches, metadata.range_to_batches(90, 120));  // [(0, 90..100), (1, 0..20)]
//   TRY_ASSIGN(auto table, LegacyPageTable::load(reader, position, 0, max_id, batches));
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "torvo/cache/deep_size.h"
#include "torvo/core/error.h"
#include "torvo/core/schema.h"
#include "torvo/file/proto/file.pb.h"
#include "torvo/io/traits.h"

namespace torvo::file::legacy {

inline constexpr uint16_t kLegacyMajorVersion = 0;
inline constexpr uint16_t kLegacyMinorVersion = 2;

struct StatisticsMetadata {
  Schema schema;
  std::vector<int32_t> fields;  // every field id of `schema`, pre-order
  uint64_t page_table_position = 0;
};

struct Metadata {
  std::vector<int32_t> batch_offsets;
  uint64_t page_table_position = 0;
  std::optional<uint64_t> manifest_position;
  std::optional<StatisticsMetadata> statistics;

  int32_t num_batches() const {
    return batch_offsets.size() < 2 ? 0 : static_cast<int32_t>(batch_offsets.size() - 1);
  }
  uint64_t num_rows() const {
    return batch_offsets.empty() ? 0 : static_cast<uint64_t>(batch_offsets.back());
  }
  // Rows of batch b (b < num_batches()).
  uint64_t batch_rows(int32_t b) const {
    return static_cast<uint64_t>(batch_offsets[static_cast<size_t>(b) + 1] -
                                 batch_offsets[static_cast<size_t>(b)]);
  }

  // The batches rows start..end lie in, each with its range within the batch, in batch order.
  Result<std::vector<std::pair<int32_t, std::pair<uint64_t, uint64_t>>>> range_to_batches(
      uint64_t start, uint64_t end) const;

  pb::Metadata to_pb() const;
  // Refuses offsets that are not cumulative counts from 0 and a statistics schema that does not
  // convert.
  static Result<Metadata> from_pb(const pb::Metadata& message);

  uint64_t deep_size_within(DeepSizeContext& ctx) const;
};

// What a schema owns beyond its own record: its fields and the room of its field list, and its
// metadata map's slots and texts.
uint64_t schema_deep_size_within(const Schema& schema);

struct LegacyPageEntry {
  uint64_t position = 0;
  uint64_t length = 0;
  friend bool operator==(const LegacyPageEntry&, const LegacyPageEntry&) = default;
};

inline constexpr uint64_t kPageTableFieldWeight = 28;
inline constexpr uint64_t kPageTablePageWeight = 23;

// Field id -> batch id -> page, kept as one grid over the field ids and batches it covers
// (batch after batch), so that a lookup is an index.
struct LegacyPageTable {
  void set(int32_t field_id, int32_t batch_id, LegacyPageEntry entry);
  const LegacyPageEntry* get(int32_t field_id, int32_t batch_id) const {
    const int64_t f = field_id - min_field_;
    if (f < 0 || f >= num_fields_ || batch_id < 0 || batch_id >= num_batches_) return nullptr;
    const size_t i = static_cast<size_t>(batch_id) * static_cast<size_t>(num_fields_) +
                     static_cast<size_t>(f);
    return present_[i] ? &entries_[i] : nullptr;
  }

  // Entries (position, length) as signed 64-bit pairs for every field id from `field_id_offset`
  // to the largest with an entry, each for every batch, (0, 0) where there is no page; one write.
  // Answers the table's position.
  Result<uint64_t> write(io::PositionedWriter& writer, int32_t field_id_offset) const;
  // The table of field ids min..=max and `num_batches` batches at `position`. The read is
  // clamped to the object's size, so a damaged position gives an error, not a huge read.
  static Result<LegacyPageTable> load(io::RangeReader& reader, uint64_t position,
                                      int32_t min_field_id, int32_t max_field_id,
                                      int32_t num_batches);

  // 28 bytes per field id and 23 per page (F fields of P pages in all: 28 x F + 23 x P).
  uint64_t deep_size_within(DeepSizeContext& ctx) const;

 private:
  // Grows the grid to cover field ids lo..hi and `batches` batches.
  void cover(int32_t lo, int32_t hi, int32_t batches);

  int64_t min_field_ = 0;
  int64_t num_fields_ = 0;
  int32_t num_batches_ = 0;
  std::vector<LegacyPageEntry> entries_;  // batch b, field f at b * num_fields_ + f - min_field_
  std::vector<uint8_t> present_;          // the same places: 1 where an entry was set
};

// A statistics page table, or none for a file without statistics (the cached form).
struct LegacyStatisticsTable {
  std::optional<LegacyPageTable> table;
  uint64_t deep_size_within(DeepSizeContext& ctx) const;
};

// The dictionary values of `field` (or of its dictionary-typed descendants) read from the file
// their Dictionary records point into.
Result<void> load_field_dictionary(Field& field, const std::shared_ptr<io::RangeReader>& reader);
Result<void> load_schema_dictionaries(Schema& schema,
                                      const std::shared_ptr<io::RangeReader>& reader);

}  // namespace torvo::file::legacy

namespace torvo {
struct LegacyMetadataKey;
struct LegacyPageTableKey;
struct LegacyPageStatisticsKey;
template <class K>
struct CacheValueOf;
template <>
struct CacheValueOf<LegacyMetadataKey> {
  using type = file::legacy::Metadata;
};
template <>
struct CacheValueOf<LegacyPageTableKey> {
  using type = file::legacy::LegacyPageTable;
};
template <>
struct CacheValueOf<LegacyPageStatisticsKey> {
  using type = file::legacy::LegacyStatisticsTable;
};
}  // namespace torvo
