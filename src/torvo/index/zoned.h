// Zones: runs of consecutive rows of one fragment that the zone-based indexes (bloom filter,
// zone map) summarise. The trainer cuts a stream into zones and feeds a processor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/arrow/array.h"
#include "torvo/core/row_addr_tree_map.h"
#include "torvo/index/scalar_index.h"
#include "torvo/sql/query_error.h"

namespace torvo::index {

inline constexpr std::string_view kRowAddrColumn = "_rowaddr";

struct ZoneBound {
  uint64_t fragment_id = 0;
  uint64_t start = 0;
  uint64_t length = 0;
  friend bool operator==(const ZoneBound&, const ZoneBound&) = default;

  // Adds the zone's row addresses to `rows`.
  void add_to(RowAddrTreeMap& rows) const;
  // "ZoneBound { fragment_id: 1, start: 0, length: 100 }"
  std::string debug_string() const;
};

template <class Stats>
class ZoneProcessor {
 public:
  virtual ~ZoneProcessor() = default;
  virtual Result<void> reset() = 0;
  // Values of one fragment and one zone.
  virtual Result<void> process_chunk(const arrow::ArrayRef& values) = 0;
  virtual Result<Stats> finish_zone(const ZoneBound& bound) = 0;
};

// Batches carry the values as column 0 and `_rowaddr`; rows of a fragment come together and in
// ascending offset order.
template <class Stats>
class ZoneTrainer {
 public:
  static Result<ZoneTrainer> make(ZoneProcessor<Stats>& processor, uint64_t zone_capacity) {
    if (zone_capacity == 0) {
      return std::unexpected(TorvoError::invalid_input("zone capacity must be greater than zero"));
    }
    return ZoneTrainer(processor, zone_capacity);
  }

  Result<std::vector<Stats>> train(BatchStream& data);

 private:
  ZoneTrainer(ZoneProcessor<Stats>& processor, uint64_t capacity)
      : processor_(&processor), capacity_(capacity) {}
  Result<void> close(uint64_t fragment);

  ZoneProcessor<Stats>* processor_;
  uint64_t capacity_;
  std::vector<Stats> out_;
  uint64_t rows_ = 0;
  std::optional<uint64_t> start_;
  std::optional<uint64_t> last_;
};

Result<std::shared_ptr<const arrow::UInt64Array>> row_addr_column(const arrow::RecordBatch& batch);

// The stream's value column and row addresses as one batch sorted by address: zones need each
// fragment's rows together and in offset order.
Result<std::unique_ptr<BatchStream>> in_address_order(BatchStream& data);

template <class Stats>
Result<void> ZoneTrainer<Stats>::close(uint64_t fragment) {
  const uint64_t start = start_.value_or(0);
  if (last_ && *last_ < start) {
    return std::unexpected(TorvoError::invalid_input("zone row offsets are out of order"));
  }
  const uint64_t span = last_ ? *last_ - start : (rows_ == 0 ? 0 : rows_ - 1);
  TRY_ASSIGN(auto stats, processor_->finish_zone(ZoneBound{fragment, start, span + 1}));
  out_.push_back(std::move(stats));
  rows_ = 0;
  start_.reset();
  last_.reset();
  return processor_->reset();
}

template <class Stats>
Result<std::vector<Stats>> ZoneTrainer<Stats>::train(BatchStream& data) {
  TRY(processor_->reset());
  // Input batches are taken as they come rather than re-cut to the zone size: zones depend only
  // on the row addresses, and the callers hand over batches that are already in memory.
  std::optional<uint64_t> fragment;
  while (true) {
    auto item = data.next();
    // The stream's own error goes back as it is (a scan's NotFound stays NotFound).
    if (!item) return std::unexpected(sql::from_query_error(item.error()));
    if (!*item) break;
    const arrow::RecordBatch& batch = **item;
    if (batch.num_rows() == 0) continue;
    TRY_ASSIGN(auto addrs, row_addr_column(batch));
    const auto& values = batch.column(0);
    int64_t s = 0;
    while (s < batch.num_rows()) {
      const uint64_t f = addrs->value(s) >> 32;
      if (fragment && *fragment != f && rows_ > 0) TRY(close(*fragment));
      fragment = f;
      // The fragment's run is looked at only as far as the zone has room: one pass over the
      // addresses, however many zones a fragment fills.
      const uint64_t room = capacity_ - rows_;
      int64_t run = 1;
      while (s + run < batch.num_rows() && static_cast<uint64_t>(run) < room &&
             (addrs->value(s + run) >> 32) == f) {
        ++run;
      }
      const auto take = static_cast<int64_t>(std::min<uint64_t>(static_cast<uint64_t>(run), room));
      TRY(processor_->process_chunk(values->slice(s, take)));
      if (!start_) start_ = static_cast<uint32_t>(addrs->value(s));
      last_ = static_cast<uint32_t>(addrs->value(s + take - 1));
      rows_ += static_cast<uint64_t>(take);
      s += take;
      if (rows_ == capacity_) TRY(close(f));
    }
  }
  if (rows_ > 0) TRY(close(*fragment));
  return std::move(out_);
}

}  // namespace torvo::index
