// Bloom-filter index: per zone of rows, a split-block bloom filter of its values and whether it
// held a null. Answers equality, IN and IS NULL with candidate rows (AtMost) to recheck.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "torvo/index/expression.h"
#include "torvo/index/scalar/sbbf.h"
#include "torvo/index/zoned.h"

namespace torvo::index {

inline constexpr std::string_view kBloomFilterFile = "bloomfilter.torvo";

class BloomFilterQuery final : public ScalarQuery {
 public:
  struct Equals {
    query::ScalarValue value;
  };
  struct IsNull {};
  struct IsIn {
    std::vector<query::ScalarValue> values;
  };
  using Variant = std::variant<Equals, IsNull, IsIn>;
  explicit BloomFilterQuery(Variant v) : v_(std::move(v)) {}
  const Variant& variant() const { return v_; }

  std::string debug_string() const override;
  std::string format_for_column(const std::string& column) const override;
  query::ExprRef to_sql_expr(const std::string& column) const override;
  bool query_equals(const ScalarQuery& other) const override;

 private:
  Variant v_;
};

class BloomFilterQueryParser final : public IndexQueryParser {
 public:
  BloomFilterQueryParser(std::string index_name, bool needs_recheck)
      : index_name_(std::move(index_name)), needs_recheck_(needs_recheck) {}
  // "BloomFilterQueryParser { index_name: \"x_idx\", needs_recheck: true }"
  std::string debug_string() const override;
  std::optional<IndexedFilter> parse_in_list(
      const std::string& column, const std::vector<query::ScalarValue>& values) const override;
  std::optional<IndexedFilter> parse_is_bool(const std::string& column, bool value) const override;
  std::optional<IndexedFilter> parse_is_null(const std::string& column) const override;
  std::optional<IndexedFilter> parse_comparison(const std::string& column,
                                                const query::ScalarValue& value,
                                                query::Operator op) const override;

 private:
  IndexedFilter leaf(const std::string& column, BloomFilterQuery::Variant v) const;
  std::string index_name_;
  bool needs_recheck_;
};

struct BloomFilterStatistics {
  Sbbf bloom_filter;
  ZoneBound bound;
  bool has_null = false;
};

class BloomFilterProcessor final : public ZoneProcessor<BloomFilterStatistics> {
 public:
  // `kept_bytes`: the bytes of the filters the index keeps beside the zones trained here.
  static Result<std::unique_ptr<BloomFilterProcessor>> make(uint64_t number_of_items,
                                                            double probability,
                                                            uint64_t kept_bytes = 0);
  Result<void> reset() override;
  Result<void> process_chunk(const arrow::ArrayRef& values) override;
  Result<BloomFilterStatistics> finish_zone(const ZoneBound& bound) override;

 private:
  BloomFilterProcessor(uint64_t items, double probability)
      : items_(items), probability_(probability) {}
  std::optional<Sbbf> filter_;
  uint64_t items_;
  double probability_;
  bool has_null_ = false;
  uint64_t kept_bytes_ = 0;  // of the index's filters so far, finished zones included
};

// The stored filters of one index share one binary column, whose offsets are 32-bit.
inline constexpr uint64_t kMaxBloomFilterBytes = 2147483647;

Result<void> write_bloom_filter_index(const std::vector<BloomFilterStatistics>& zones,
                                      uint64_t number_of_items, double probability,
                                      IndexStore& store);

// Trains from batches of (values, `_rowaddr`); rows are put in address order first.
Result<void> train_bloom_filter_index(BatchStream& data, IndexStore& store,
                                      uint64_t number_of_items, double probability);

class BloomFilterIndex final : public ScalarIndex {
 public:
  static Result<std::shared_ptr<BloomFilterIndex>> load(IndexStoreRef store);

  // "BloomFilterIndex { zones: [BloomFilterStatistics { bound: ZoneBound { .. }, has_null: false,
  // bloom_filter: Sbbf { .. } }], number_of_items: 8192, probability: 0.00057 }"
  std::string debug_string() const override;
  IndexType index_type() const override { return IndexType::kBloomFilter; }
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
  // {"number_of_items":N,"probability":P}, P null when not finite.
  // New rows come with their addresses, in address order.
  UpdateCriteria update_criteria() const override {
    return {false, {false, true, TrainingOrdering::kAddresses}};
  }
  Result<ScalarIndexParams> parameters() const override;

  const std::vector<BloomFilterStatistics>& zones() const { return zones_; }

  // The record, a zone record a slot of the zone list, and every zone's filter blocks.
  uint64_t shallow_size() const override { return sizeof(BloomFilterIndex); }
  uint64_t deep_size_within(DeepSizeContext&) const override;

 private:
  std::vector<BloomFilterStatistics> zones_;
  uint64_t number_of_items_ = 0;
  double probability_ = 0;
};

// The bytes a value is hashed as; InvalidInput for types the index doesn't take.
Result<void> bloom_value_bytes(const arrow::Array& array, int64_t row, std::string& out);
Result<std::string> bloom_scalar_bytes(const query::ScalarValue& value);

}  // namespace torvo::index
