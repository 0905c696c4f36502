// Zone-map index: per zone of rows, the smallest and largest value and the null and NaN counts.
// A search rules zones out and answers with the rows of the others (AtMost).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "torvo/cache/torvo_cache.h"
#include "torvo/index/expression.h"
#include "torvo/index/zoned.h"

namespace torvo::index {

inline constexpr std::string_view kZoneMapFile = "zonemap.torvo";
inline constexpr uint64_t kDefaultRowsPerZone = 8192;

// Rows per zone when a build names none: TORVO_ZONEMAP_DEFAULT_ROWS_PER_ZONE (an optional "+" and
// decimal digits), 8192 when unset; read once per process. A value that does not parse fails
// every build that needs it with "failed to parse TORVO_ZONEMAP_DEFAULT_ROWS_PER_ZONE: ...".
Result<uint64_t> zonemap_default_rows_per_zone();
// The parser behind it; `text` null means unset.
Result<uint64_t> parse_rows_per_zone_setting(const char* text);

struct ZoneMapStatistics {
  query::ScalarValue min;
  query::ScalarValue max;
  uint32_t null_count = 0;
  uint32_t nan_count = 0;
  ZoneBound bound;
};

class ZoneMapProcessor final : public ZoneProcessor<ZoneMapStatistics> {
 public:
  explicit ZoneMapProcessor(arrow::DataType type) : type_(std::move(type)) {}
  Result<void> reset() override;
  Result<void> process_chunk(const arrow::ArrayRef& values) override;
  Result<ZoneMapStatistics> finish_zone(const ZoneBound& bound) override;

 private:
  arrow::DataType type_;
  query::ScalarValue min_, max_;
  uint32_t nulls_ = 0, nans_ = 0;
};

Result<void> write_zone_map_index(const std::vector<ZoneMapStatistics>& zones,
                                  const arrow::DataType& type, uint64_t rows_per_zone,
                                  IndexStore& store);

// Trains from batches of (values, `_rowaddr`) in any order.
Result<void> train_zone_map_index(BatchStream& data, IndexStore& store,
                                  uint64_t rows_per_zone = kDefaultRowsPerZone);

class ZoneMapIndex final : public ScalarIndex {
 public:
  // `cache` is kept (as a weak handle) for the index's text form only: the zones are read whole
  // at load, and no search reads the cache.
  static Result<std::shared_ptr<ZoneMapIndex>> load(IndexStoreRef store,
                                                    const TorvoCache& cache = TorvoCache::disabled());

  // "ZoneMapIndex { zones: [ZoneMapStatistics { min: Int64(1), max: Int64(9), null_count: 0,
  // nan_count: 0, bound: ZoneBound { .. } }], data_type: Int64, rows_per_zone: 8192, store: ..,
  // fri: None, index_cache: .. }"
  std::string debug_string() const override;
  IndexType index_type() const override { return IndexType::kZoneMap; }
  Result<SearchResult> search(const ScalarQuery& query, IndexSearchMetrics* metrics) override;
  Result<std::string> statistics() override;
  Result<void> prewarm() override { return {}; }
  Result<RoaringBitmap> calculate_included_frags() override;
  using ScalarIndex::update;
  Result<void> update(BatchStream& new_data, IndexStore& dest,
                      const RetainedRowFilter* retained) override;
  // Zones hold row ranges, which moved rows no longer fill.
  bool can_remap() const override { return false; }
  Result<void> remap(const RowAddrMapping& mapping, IndexStore& dest) override;
  // {"rows_per_zone":<rows per zone>}
  // New rows come with their addresses, in address order.
  UpdateCriteria update_criteria() const override {
    return {false, {false, true, TrainingOrdering::kAddresses}};
  }
  Result<ScalarIndexParams> parameters() const override;

  const std::vector<ZoneMapStatistics>& zones() const { return zones_; }

  // The record, a zone record a slot of the zone list, and the heap bytes of each zone's bounds.
  uint64_t shallow_size() const override { return sizeof(ZoneMapIndex); }
  uint64_t deep_size_within(DeepSizeContext&) const override;

 private:
  std::vector<ZoneMapStatistics> zones_;
  arrow::DataType data_type_;
  uint64_t rows_per_zone_ = kDefaultRowsPerZone;
  IndexStoreRef store_;
  WeakTorvoCache index_cache_ = WeakTorvoCache::from_cache(TorvoCache::disabled());
};

}  // namespace torvo::index
