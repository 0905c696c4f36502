// Block statistics: the kinds (Stat) and the shared, locked record a block keeps them in
// (BlockInfo). Which block kinds hold which statistics, and how they are computed, is in
// data_block.h (compute_stat / get_stat).
//
//   BlockInfo info;                 a new, empty record; copies share it
//   info.get(Stat::kDataSize)       the stored value (UInt64 array) or nullopt
//   info.set(Stat::kDataSize, v)    insert or replace
//   stat_values(array)              the entries as a span of uint64_t
// Lookups take a shared lock, stores an exclusive one; no other lock is held meanwhile.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <vector>

#include "platform/arrow/array.h"

namespace torvo::encoding {

enum class Stat : uint8_t {
  kBitWidth = 0,             // bits needed by the largest value, one entry per 1,024 values
  kDataSize = 1,             // bytes in the block's buffers
  kCardinality = 2,          // computed by no block kind
  kFixedSize = 3,            // computed by no block kind
  kNullCount = 4,            // computed by no block kind
  kMaxLength = 5,            // bytes of the longest value
  kRunCount = 6,             // runs of equal adjacent values
  kBytePositionEntropy = 7,  // entropy of each byte position, in thousandths of a bit
};
inline constexpr size_t kNumStats = 8;

// "BitWidth", "DataSize", ...
std::string_view to_string(Stat stat);

// A statistic: a UInt64 array without nulls.
using StatValue = arrow::ArrayRef;

StatValue make_stat_value(const std::vector<uint64_t>& values);
std::span<const uint64_t> stat_values(const StatValue& value);

class BlockInfo {
 public:
  BlockInfo() : state_(std::make_shared<State>()) {}

  std::optional<StatValue> get(Stat stat) const {
    std::shared_lock lock(state_->mu);
    const auto& slot = state_->values[static_cast<size_t>(stat)];
    if (!slot) return std::nullopt;
    return slot;
  }
  void set(Stat stat, StatValue value) {
    std::unique_lock lock(state_->mu);
    state_->values[static_cast<size_t>(stat)] = std::move(value);
  }
  // Stores several in one critical section, in the order given.
  void set_all(std::span<const std::pair<Stat, StatValue>> values) {
    std::unique_lock lock(state_->mu);
    for (const auto& [stat, value] : values) state_->values[static_cast<size_t>(stat)] = value;
  }
  bool is_empty() const {
    std::shared_lock lock(state_->mu);
    for (const auto& v : state_->values) {
      if (v) return false;
    }
    return true;
  }
  // Whether two handles share one record.
  bool same_record(const BlockInfo& other) const { return state_ == other.state_; }

 private:
  struct State {
    mutable std::shared_mutex mu;
    std::array<StatValue, kNumStats> values;  // guarded by mu; null = absent
  };
  std::shared_ptr<State> state_;
};

}  // namespace torvo::encoding
