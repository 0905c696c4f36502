// Pieces the 2.0 field schedulers and decoders share; each kind of field (primitive, struct,
// list, binary) has its own file and is built through the factories below.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/arrow/array.h"
#include "torvo/encoding/v2/decoder.h"
#include "torvo/encoding/v2/page_schedulers.h"
#include "torvo/encoding/v2/page_schedulers_internal.h"

namespace torvo::encoding::detail {

TorvoError join_failure(const runtime::JoinError& error);
// Ranges must ascend and stay within `num_rows`.
Result<void> check_ranges(const std::vector<RowRange>& ranges, uint64_t num_rows);
// A null dictionary value reads as a null key.
Result<arrow::ArrayRef> normalize_dictionary(arrow::ArrayRef array);
// The arrays of drained parts, one after the other.
Result<arrow::ArrayRef> decode_parts(std::vector<DrainedTask> parts, const arrow::DataType& type);
// Arrays of `type` one after the other (an empty one for none).
Result<arrow::ArrayRef> join_arrays(std::vector<arrow::ArrayRef> arrays,
                                    const arrow::DataType& type);
// Rows [skip, skip + n) of a loaded page as an array of `type`.
Result<arrow::ArrayRef> decode_page_rows(const PhysicalPageDecoder& page, uint64_t skip, uint64_t n,
                                         const arrow::DataType& type, bool validate);
// Whether ranges ascend without overlapping (what jobs and short reads take).
bool ascending(const std::vector<RowRange>& ranges);
// A short read whose rows are built already (or whose failure is known): finish() hands them on.
std::unique_ptr<ShortRead> ready_short_read(Result<arrow::ArrayRef> rows);
// The rows of `rows`, finishing its read when it has one.
Result<arrow::ArrayDataRef> short_rows_data(FieldScheduler::ShortRows rows);

// The decoders scheduled for one child, in row order. Rows count from the parent decoder's
// first row; fully drained decoders are dropped.
class ChildQueue {
 public:
  Result<void> accept(DecoderReady message) {
    if (message.path.empty()) {
      scheduled_.push_back(std::move(message.decoder));
      return {};
    }
    if (scheduled_.empty()) {
      return std::unexpected(
          TorvoError::internal("a decoder arrived for a child that has no decoder yet"));
    }
    return scheduled_.back()->accept_child(std::move(message));
  }

  bool has_decoders() const { return !scheduled_.empty(); }

  // "ChildState { scheduled, rows_loaded, rows_drained, rows_popped, num_rows, field_index }"
  std::string debug_string(uint32_t field_index, uint64_t num_rows) const {
    std::vector<std::string> decoders;
    uint64_t drained = rows_popped_;
    for (const auto& d : scheduled_) {
      decoders.push_back(d->debug_string());
      drained += d->rows_drained();
    }
    return fmt::format(
        "ChildState {{ scheduled: [{}], rows_loaded: {}, rows_drained: {}, rows_popped: {}, "
        "num_rows: {}, field_index: {} }}",
        fmt::join(decoders, ", "), rows_loaded(), drained, rows_popped_, num_rows, field_index);
  }

  // Each decoder's count is asked once: it walks that decoder's own children, and asking twice
  // per level would double the walk with every level of nesting.
  uint64_t rows_loaded() const {
    uint64_t n = rows_popped_;
    for (const auto& d : scheduled_) {
      const uint64_t loaded = d->rows_loaded();
      n += loaded;
      if (loaded < d->num_rows()) break;
    }
    return n;
  }

  Result<void> wait_for_loaded(uint64_t need) {
    uint64_t start = rows_popped_;
    for (auto& d : scheduled_) {
      const uint64_t end = start + d->num_rows();
      if (need < start) return {};
      if (const uint64_t loaded = d->rows_loaded(); loaded < d->num_rows()) {
        const uint64_t local = std::min(need, end - 1) - start;
        if (loaded <= local) TRY(d->wait_for_loaded(local));
      }
      if (need < end) return {};
      start = end;
    }
    return std::unexpected(TorvoError::internal(
        fmt::format("row {} was waited for but only {} rows were scheduled", need, start)));
  }

  Result<std::vector<DrainedTask>> drain(uint64_t n) {
    std::vector<DrainedTask> parts;
    while (true) {
      while (!scheduled_.empty() && scheduled_.front()->rows_left() == 0) {
        rows_popped_ += scheduled_.front()->num_rows();
        scheduled_.pop_front();
      }
      if (n == 0) break;
      if (scheduled_.empty()) {
        return std::unexpected(TorvoError::internal("drained past the scheduled rows"));
      }
      FieldDecoder& d = *scheduled_.front();
      const uint64_t take = std::min(n, d.rows_left());
      TRY_ASSIGN(auto part, d.drain(take));
      parts.push_back(std::move(part));
      n -= take;
    }
    return parts;
  }

 private:
  std::deque<std::unique_ptr<FieldDecoder>> scheduled_;
  uint64_t rows_popped_ = 0;
};

// The first row of each page and, last, the rows of all of them: worked out once when a
// column's scheduler is made, so a read finds its pages by a position search.
template <class Page>
std::vector<uint64_t> page_starts(const std::vector<Page>& pages) {
  std::vector<uint64_t> starts;
  starts.reserve(pages.size() + 1);
  uint64_t rows = 0;
  for (const auto& p : pages) {
    starts.push_back(rows);
    rows += p.rows;
  }
  starts.push_back(rows);
  return starts;
}

// Walks ascending ranges over pages that start at `starts` (page_starts), one page per step.
class PageWalk {
 public:
  PageWalk(const std::vector<uint64_t>& starts, std::vector<RowRange> ranges)
      : starts_(starts), ranges_(std::move(ranges)) {
    ranges_.erase(std::remove_if(ranges_.begin(), ranges_.end(),
                                 [](const RowRange& r) { return r.size() == 0; }),
                  ranges_.end());
  }

  std::string debug_string() const {
    std::vector<std::string> ranges;
    for (const auto& r : ranges_) ranges.push_back(fmt::format("{}..{}", r.start, r.end));
    return fmt::format(
        "ranges: [{}], page_idx: {}, range_idx: {}, range_offset: {}, global_row_offset: {}",
        fmt::join(ranges, ", "), page_idx_, range_idx_, range_offset_, page_start());
  }

  // The next page touched and the page-relative ranges of it that are asked for.
  Result<std::pair<size_t, std::vector<RowRange>>> next() {
    if (range_idx_ >= ranges_.size()) {
      return std::unexpected(TorvoError::internal("scheduled past the end of the job"));
    }
    const uint64_t cur = ranges_[range_idx_].start + range_offset_;
    const size_t pages = starts_.size() - 1;
    if (cur >= starts_.back()) {
      return std::unexpected(TorvoError::invalid_input(
          fmt::format("row {} asked of a column of {} rows", cur, starts_.back())));
    }
    if (page_idx_ >= pages || starts_[page_idx_ + 1] <= cur) {
      // The last page starting at or before `cur`: pages of no rows share their start with the
      // next page, which holds the row.
      const auto after = std::upper_bound(starts_.begin() + static_cast<ptrdiff_t>(page_idx_),
                                          starts_.end() - 1, cur);
      page_idx_ = static_cast<size_t>(after - starts_.begin()) - 1;
    }
    const uint64_t start = page_start();
    const uint64_t page_end = starts_[page_idx_ + 1];
    std::vector<RowRange> local;
    while (range_idx_ < ranges_.size()) {
      const RowRange& r = ranges_[range_idx_];
      const uint64_t from = r.start + range_offset_;
      if (from >= page_end) break;
      local.push_back({from - start, std::min(r.end, page_end) - start});
      if (r.end > page_end) {
        range_offset_ = page_end - r.start;
        break;
      }
      ++range_idx_;
      range_offset_ = 0;
    }
    return std::pair{page_idx_, std::move(local)};
  }

 private:
  uint64_t page_start() const { return starts_[std::min(page_idx_, starts_.size() - 1)]; }

  const std::vector<uint64_t>& starts_;
  std::vector<RowRange> ranges_;
  size_t range_idx_ = 0;
  uint64_t range_offset_ = 0;
  size_t page_idx_ = 0;
};

// Schedules ascending ranges one page per step; the scheduler makes each page's decoder.
template <class Scheduler>
class PageWalkJob final : public SchedulingJob {
 public:
  PageWalkJob(const Scheduler& scheduler, const std::vector<RowRange>& ranges)
      : scheduler_(scheduler),
        walk_(scheduler.page_starts(), ranges),
        num_rows_(total_rows(ranges)) {}

  // The job's rows close its debug text, so a read that stops shows how far it got of how many;
  // `range_offset` is how far into the current range earlier pages took it.
  std::string debug_string() const override {
    return fmt::format("{} {{ scheduler: {}, {}, num_rows: {} }}", Scheduler::kJobName,
                       scheduler_.debug_string(), walk_.debug_string(), num_rows_);
  }
  Result<ScheduledScanLine> schedule_next(SchedulingContext& context,
                                          const PriorityRange& priority) override {
    TRY_ASSIGN(auto step, walk_.next());
    const uint64_t rows = total_rows(step.second);
    TRY_ASSIGN(auto decoder,
               scheduler_.decoder_for_page(step.first, step.second, rows, context, priority));
    ScheduledScanLine line;
    line.rows_scheduled = rows;
    line.decoders.push_back({context.path_copy(), std::move(decoder)});
    return line;
  }
  uint64_t num_rows() const override { return num_rows_; }

 private:
  const Scheduler& scheduler_;
  PageWalk walk_;
  uint64_t num_rows_;
};

struct PrimitivePage {
  PageSchedulerRef scheduler;  // null: made from the column's page source when first read
  uint64_t rows;
  uint32_t page_index;
};

struct ListPage {
  PageSchedulerRef offsets;
  uint64_t rows;
  uint64_t null_offset_adjustment;
  uint64_t num_items;
  uint64_t items_start;  // first item of the page within the items column
};

// With `source`, pages without a scheduler get theirs from the source's page `page_index` when a
// read first reaches them, and keep it.
FieldSchedulerRef make_primitive_scheduler(arrow::DataType type, std::vector<PrimitivePage> pages,
                                           bool should_validate, uint32_t column_index,
                                           std::shared_ptr<const PageDescriptions> source = nullptr);
FieldSchedulerRef make_struct_scheduler(arrow::DataType type,
                                        std::vector<FieldSchedulerRef> children, uint64_t num_rows);
std::unique_ptr<FieldDecoder> make_struct_decoder(arrow::DataType type, uint64_t num_rows);
// The offsets of lists `from`..`from + n` whose items end at `ends` (counted from 0), rebased to
// 0: 64-bit ones for a large list, 32-bit ones else.
Result<arrow::BufferRef> list_offsets(const uint64_t* ends, uint64_t from, uint64_t n, bool large);
// `offsets`: the offsets pages as one primitive column, for debug_string only.
FieldSchedulerRef make_list_scheduler(arrow::DataType type, std::vector<ListPage> pages,
                                      FieldSchedulerRef items, FieldSchedulerRef offsets);
// LargeBinary blob values behind a column of packed (position, size) descriptions.
FieldSchedulerRef make_blob_scheduler(FieldSchedulerRef descriptions, uint32_t column_index);
// Binary values stored as a list of bytes over two columns; their arrays are always validated.
FieldSchedulerRef make_binary_scheduler(FieldSchedulerRef varbin, arrow::DataType type);

}  // namespace torvo::encoding::detail
