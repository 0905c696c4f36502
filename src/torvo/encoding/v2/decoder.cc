#include "torvo/encoding/v2/decoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "platform/arrow/array_data.h"
#include "platform/arrow/bit_util.h"
#include "platform/arrow/compute/concat.h"
#include "torvo/core/cpu_pool.h"
#include "torvo/encoding/v2/page_data.h"
#include "torvo/io/io_runtime.h"

namespace torvo::encoding {

namespace {

using arrow::ArrayRef;
using arrow::DataType;
using arrow::TypeId;

TorvoError join_failure(const runtime::JoinError& error) {
  return TorvoError::wrapped(box_text(error.to_string()));
}

Result<void> check_ranges(const std::vector<RowRange>& ranges, uint64_t num_rows) {
  uint64_t prev_end = 0;
  for (const auto& r : ranges) {
    if (r.start > r.end || r.end > num_rows || r.start < prev_end) {
      return std::unexpected(TorvoError::invalid_input(
          fmt::format("rows {}..{} asked of a column of {} rows (ranges must ascend)", r.start,
                      r.end, num_rows)));
    }
    prev_end = r.end;
  }
  return {};
}

uint64_t total_rows(const std::vector<RowRange>& ranges) {
  uint64_t n = 0;
  for (const auto& r : ranges) n += r.size();
  return n;
}

// A null dictionary value reads as a null key.
Result<ArrayRef> normalize_dictionary(ArrayRef array) {
  if (array->logical_null_count() == array->null_count()) return array;
  auto nulls = array->logical_nulls();
  auto data = std::make_shared<arrow::ArrayData>(*array->data());
  data->buffers[0] = nulls->rebased_buffer();
  data->offset = 0;
  data->null_count = arrow::kUnknownNullCount;
  if (array->data()->offset != 0) {
    return std::unexpected(TorvoError::internal("decoded dictionary arrays start at 0"));
  }
  TRY_ASSIGN(auto checked, arrow::ArrayData::make(data->type, data->length, data->buffers,
                                                  data->children, data->dictionary));
  return arrow::make_array(std::move(checked));
}

// The arrays of drained parts, one after the other.
Result<ArrayRef> decode_parts(std::vector<DrainedTask> parts, const DataType& type) {
  std::vector<ArrayRef> arrays;
  arrays.reserve(parts.size());
  for (auto& part : parts) {
    TRY_ASSIGN(auto array, part.task->decode());
    if (static_cast<uint64_t>(array->length()) != part.num_rows) {
      return std::unexpected(TorvoError::internal(
          fmt::format("a decode task of {} rows produced {}", part.num_rows, array->length())));
    }
    arrays.push_back(std::move(array));
  }
  if (arrays.empty()) return arrow::new_empty_array(type);
  if (arrays.size() == 1) return std::move(arrays[0]);
  TRY_ASSIGN(auto joined, arrow::compute::concat(arrays));
  return joined;
}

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

  uint64_t rows_loaded() const {
    uint64_t n = rows_popped_;
    for (const auto& d : scheduled_) {
      n += d->rows_loaded();
      if (d->rows_unloaded() > 0) break;
    }
    return n;
  }

  Result<void> wait_for_loaded(uint64_t need) {
    uint64_t start = rows_popped_;
    for (auto& d : scheduled_) {
      const uint64_t end = start + d->num_rows();
      if (need < start) return {};
      if (d->rows_unloaded() > 0) {
        const uint64_t local = std::min(need, end - 1) - start;
        if (d->rows_loaded() <= local) TRY(d->wait_for_loaded(local));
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

// ---- primitive fields ----------------------------------------------------------------------

class PrimitiveDecodeTask final : public DecodeArrayTask {
 public:
  PrimitiveDecodeTask(PhysicalPageDecoderRef page, uint64_t skip, uint64_t n, DataType type,
                      bool validate)
      : page_(std::move(page)), skip_(skip), n_(n), type_(std::move(type)), validate_(validate) {}

  Result<ArrayRef> decode() override {
    TRY_ASSIGN(auto block, page_->decode(skip_, n_));
    if (block.num_values() != n_) {
      return std::unexpected(corrupt_page(
          fmt::format("page decoded {} values where {} were asked", block.num_values(), n_)));
    }
    TRY_ASSIGN(auto array, to_arrow(block, type_, validate_));
    if (type_.id() == TypeId::kDictionary) {
      TRY_ASSIGN(array, normalize_dictionary(array));
    }
    return array;
  }

 private:
  PhysicalPageDecoderRef page_;
  uint64_t skip_;
  uint64_t n_;
  DataType type_;
  bool validate_;
};

// The scheduled rows of one page; loads the page on the first wait.
class PrimitiveFieldDecoder final : public FieldDecoder {
 public:
  PrimitiveFieldDecoder(DataType type, bool should_validate, PageDecoderFuture page,
                        uint64_t num_rows)
      : type_(std::move(type)),
        should_validate_(should_validate),
        pending_(std::move(page)),
        num_rows_(num_rows) {}

  std::string debug_string() const override {
    return fmt::format("PrimitiveFieldDecoder {{ data_type: {}, num_rows: {}, rows_drained: {} }}",
                       type_.to_string(), num_rows_, rows_drained_);
  }
  Result<void> wait_for_loaded(uint64_t) override {
    if (page_ == nullptr) {
      TRY_ASSIGN(page_, pending_.get());
    }
    return {};
  }
  uint64_t rows_loaded() const override { return page_ ? num_rows_ : 0; }
  uint64_t num_rows() const override { return num_rows_; }
  uint64_t rows_drained() const override { return rows_drained_; }
  Result<DrainedTask> drain(uint64_t n) override {
    if (page_ == nullptr || n > rows_left()) {
      return std::unexpected(TorvoError::internal("drained rows that are not loaded"));
    }
    auto task =
        std::make_unique<PrimitiveDecodeTask>(page_, rows_drained_, n, type_, should_validate_);
    rows_drained_ += n;
    return DrainedTask{std::move(task), n};
  }
  const DataType& data_type() const override { return type_; }

 private:
  DataType type_;
  bool should_validate_;
  PageDecoderFuture pending_;
  PhysicalPageDecoderRef page_;
  uint64_t num_rows_;
  uint64_t rows_drained_ = 0;
};

// Walks ascending ranges over pages of known row counts, one page per step.
template <class Page>
class PageWalk {
 public:
  PageWalk(const std::vector<Page>& pages, std::vector<RowRange> ranges)
      : pages_(pages), ranges_(std::move(ranges)) {
    ranges_.erase(std::remove_if(ranges_.begin(), ranges_.end(),
                                 [](const RowRange& r) { return r.size() == 0; }),
                  ranges_.end());
  }

  std::string debug_string() const {
    std::vector<std::string> ranges;
    for (const auto& r : ranges_) ranges.push_back(fmt::format("{}..{}", r.start, r.end));
    return fmt::format(
        "ranges: [{}], page_idx: {}, range_idx: {}, range_offset: {}, global_row_offset: {}",
        fmt::join(ranges, ", "), page_idx_, range_idx_, range_offset_, page_start_);
  }

  // The next page touched and the page-relative ranges of it that are asked for.
  Result<std::pair<size_t, std::vector<RowRange>>> next() {
    if (range_idx_ >= ranges_.size()) {
      return std::unexpected(TorvoError::internal("scheduled past the end of the job"));
    }
    const uint64_t cur = ranges_[range_idx_].start + range_offset_;
    while (page_idx_ < pages_.size() && page_start_ + pages_[page_idx_].rows <= cur) {
      page_start_ += pages_[page_idx_].rows;
      ++page_idx_;
    }
    if (page_idx_ >= pages_.size()) {
      return std::unexpected(TorvoError::invalid_input(
          fmt::format("row {} asked of a column of {} rows", cur, page_start_)));
    }
    const uint64_t page_end = page_start_ + pages_[page_idx_].rows;
    std::vector<RowRange> local;
    while (range_idx_ < ranges_.size()) {
      const RowRange& r = ranges_[range_idx_];
      const uint64_t start = r.start + range_offset_;
      if (start >= page_end) break;
      local.push_back({start - page_start_, std::min(r.end, page_end) - page_start_});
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
  const std::vector<Page>& pages_;
  std::vector<RowRange> ranges_;
  size_t range_idx_ = 0;
  uint64_t range_offset_ = 0;
  size_t page_idx_ = 0;
  uint64_t page_start_ = 0;
};

// Schedules ascending ranges one page per step; the scheduler makes each page's decoder.
template <class Scheduler, class Page>
class PageWalkJob final : public SchedulingJob {
 public:
  PageWalkJob(const Scheduler& scheduler, const std::vector<RowRange>& ranges)
      : scheduler_(scheduler), walk_(scheduler.pages(), ranges), num_rows_(total_rows(ranges)) {}

  std::string debug_string() const override {
    return fmt::format("{} {{ scheduler: {}, {}, num_rows: {} }}", Scheduler::kJobName,
                       scheduler_.debug_string(), walk_.debug_string(), num_rows_);
  }
  Result<ScheduledScanLine> schedule_next(SchedulingContext& context,
                                          const PriorityRange& priority) override {
    TRY_ASSIGN(auto step, walk_.next());
    const uint64_t rows = total_rows(step.second);
    ScheduledScanLine line;
    line.rows_scheduled = rows;
    line.decoders.push_back(
        {context.path_copy(),
         scheduler_.decoder_for_page(step.first, step.second, rows, context, priority)});
    return line;
  }
  uint64_t num_rows() const override { return num_rows_; }

 private:
  const Scheduler& scheduler_;
  PageWalk<Page> walk_;
  uint64_t num_rows_;
};

struct PrimitivePage {
  PageSchedulerRef scheduler;
  uint64_t rows;
  uint32_t page_index;
};

std::string page_list(const std::vector<PrimitivePage>& pages) {
  std::vector<std::string> parts;
  for (const auto& p : pages) {
    parts.push_back(fmt::format("PrimitivePage {{ scheduler: {}, num_rows: {}, page_index: {} }}",
                                p.scheduler->debug_string(), p.rows, p.page_index));
  }
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

class PrimitiveFieldScheduler final : public FieldScheduler {
 public:
  static constexpr const char* kJobName = "PrimitiveFieldSchedulingJob";

  PrimitiveFieldScheduler(DataType type, std::vector<PrimitivePage> pages, bool should_validate,
                          uint32_t column_index)
      : type_(std::move(type)),
        pages_(std::move(pages)),
        should_validate_(should_validate),
        column_index_(column_index) {
    for (const auto& p : pages_) num_rows_ += p.rows;
  }

  std::string debug_string() const override {
    return fmt::format(
        "PrimitiveFieldScheduler {{ data_type: {}, page_schedulers: {}, num_rows: {}, "
        "should_validate: {}, column_index: {} }}",
        type_.to_string(), page_list(pages_), num_rows_, should_validate_, column_index_);
  }
  Result<std::unique_ptr<SchedulingJob>> schedule_ranges(
      const std::vector<RowRange>& ranges) const override {
    TRY(check_ranges(ranges, num_rows_));
    return std::make_unique<PageWalkJob<PrimitiveFieldScheduler, PrimitivePage>>(*this, ranges);
  }
  uint64_t num_rows() const override { return num_rows_; }

  const std::vector<PrimitivePage>& pages() const { return pages_; }
  std::unique_ptr<FieldDecoder> decoder_for_page(size_t page_idx,
                                                 const std::vector<RowRange>& local, uint64_t rows,
                                                 const SchedulingContext& context,
                                                 const PriorityRange& priority) const {
    auto page =
        pages_[page_idx].scheduler->schedule_ranges(local, context.io, priority.current_priority());
    return std::make_unique<PrimitiveFieldDecoder>(type_, should_validate_, std::move(page), rows);
  }

 private:
  DataType type_;
  std::vector<PrimitivePage> pages_;
  bool should_validate_;
  uint32_t column_index_;
  uint64_t num_rows_ = 0;
};

// ---- structs -------------------------------------------------------------------------------

class StructDecodeTask final : public DecodeArrayTask {
 public:
  StructDecodeTask(DataType type, uint64_t n, std::vector<std::vector<DrainedTask>> children)
      : type_(std::move(type)), n_(n), children_(std::move(children)) {}

  Result<ArrayRef> decode() override {
    std::vector<arrow::ArrayDataRef> children;
    for (size_t i = 0; i < children_.size(); ++i) {
      TRY_ASSIGN(auto array, decode_parts(std::move(children_[i]), type_.fields()[i].type()));
      children.push_back(array->data());
    }
    return arrow::make_array(arrow::ArrayData::make_unchecked(type_, static_cast<int64_t>(n_),
                                                              {nullptr}, std::move(children)));
  }

 private:
  DataType type_;
  uint64_t n_;
  std::vector<std::vector<DrainedTask>> children_;
};

class SimpleStructDecoder final : public FieldDecoder {
 public:
  SimpleStructDecoder(DataType type, uint64_t num_rows)
      : type_(std::move(type)), num_rows_(num_rows), children_(type_.fields().size()) {}

  std::string debug_string() const override {
    return fmt::format("SimpleStructDecoder {{ data_type: {}, num_rows: {}, rows_drained: {} }}",
                       type_.to_string(), num_rows_, rows_drained_);
  }
  Result<void> accept_child(DecoderReady child) override {
    if (child.path.empty() || child.path.front() >= children_.size()) {
      return std::unexpected(TorvoError::internal(
          fmt::format("{} received a decoder for a child it does not have", debug_string())));
    }
    const uint32_t index = child.path.front();
    child.path.pop_front();
    return children_[index].accept(std::move(child));
  }
  Result<void> wait_for_loaded(uint64_t need) override {
    for (auto& c : children_) {
      if (c.rows_loaded() <= need) TRY(c.wait_for_loaded(need));
    }
    return {};
  }
  uint64_t rows_loaded() const override {
    uint64_t n = num_rows_;
    for (const auto& c : children_) n = std::min(n, c.rows_loaded());
    return n;
  }
  uint64_t num_rows() const override { return num_rows_; }
  uint64_t rows_drained() const override { return rows_drained_; }
  Result<DrainedTask> drain(uint64_t n) override {
    if (n > rows_left()) {
      return std::unexpected(TorvoError::internal("drained past the scheduled rows"));
    }
    std::vector<std::vector<DrainedTask>> parts;
    for (auto& c : children_) {
      TRY_ASSIGN(auto p, c.drain(n));
      parts.push_back(std::move(p));
    }
    rows_drained_ += n;
    return DrainedTask{std::make_unique<StructDecodeTask>(type_, n, std::move(parts)), n};
  }
  const DataType& data_type() const override { return type_; }

 private:
  DataType type_;
  uint64_t num_rows_;
  std::vector<ChildQueue> children_;
  uint64_t rows_drained_ = 0;
};

// A struct without children answers for every row of the request at once.
class EmptyStructDecoder final : public FieldDecoder {
 public:
  EmptyStructDecoder(DataType type, uint64_t num_rows)
      : type_(std::move(type)), num_rows_(num_rows) {}

  std::string debug_string() const override {
    return fmt::format("EmptyStructDecoder {{ num_rows: {}, rows_drained: {}, data_type: {} }}",
                       num_rows_, rows_drained_, type_.to_string());
  }
  Result<void> wait_for_loaded(uint64_t) override { return {}; }
  uint64_t rows_loaded() const override { return num_rows_; }
  uint64_t num_rows() const override { return num_rows_; }
  uint64_t rows_drained() const override { return rows_drained_; }
  Result<DrainedTask> drain(uint64_t n) override {
    rows_drained_ += n;
    return DrainedTask{
        std::make_unique<StructDecodeTask>(type_, n, std::vector<std::vector<DrainedTask>>{}), n};
  }
  const DataType& data_type() const override { return type_; }

 private:
  DataType type_;
  uint64_t num_rows_;
  uint64_t rows_drained_ = 0;
};

class EmptyStructSchedulerJob final : public SchedulingJob {
 public:
  EmptyStructSchedulerJob(DataType type, uint64_t num_rows)
      : type_(std::move(type)), num_rows_(num_rows) {}
  std::string debug_string() const override {
    return fmt::format("EmptyStructSchedulerJob {{ num_rows: {} }}", num_rows_);
  }
  Result<ScheduledScanLine> schedule_next(SchedulingContext& context,
                                          const PriorityRange&) override {
    ScheduledScanLine line;
    line.rows_scheduled = num_rows_;
    line.decoders.push_back(
        {context.path_copy(), std::make_unique<EmptyStructDecoder>(type_, num_rows_)});
    return line;
  }
  uint64_t num_rows() const override { return num_rows_; }

 private:
  DataType type_;
  uint64_t num_rows_;
};

// Emits the struct's own decoder first, then always advances the child that is furthest
// behind, so the children's decoders arrive in row order and a step ends once every child has
// passed the struct's previous position.
class SimpleStructSchedulerJob final : public SchedulingJob {
 public:
  SimpleStructSchedulerJob(DataType type, std::vector<std::unique_ptr<SchedulingJob>> children,
                           uint64_t num_rows)
      : type_(std::move(type)),
        children_(std::move(children)),
        scheduled_(children_.size(), 0),
        num_rows_(num_rows) {}

  std::string debug_string() const override {
    std::vector<std::string> children;
    for (size_t i = 0; i < children_.size(); ++i) {
      children.push_back(fmt::format(
          "SchedulingJobWithStatus {{ col_idx: {}, col_name: {}, job: {}, rows_scheduled: {}, "
          "rows_remaining: {} }}",
          i, type_.fields()[i].name(), children_[i]->debug_string(), scheduled_[i],
          num_rows_ - scheduled_[i]));
    }
    const uint64_t rows_scheduled =
        scheduled_.empty() ? 0 : *std::min_element(scheduled_.begin(), scheduled_.end());
    return fmt::format(
        "SimpleStructSchedulerJob {{ scheduler: {}, children: [{}], rows_scheduled: {}, "
        "num_rows: {}, initialized: {} }}",
        type_.to_string(), fmt::join(children, ", "), rows_scheduled, num_rows_, emitted_);
  }

  Result<ScheduledScanLine> schedule_next(SchedulingContext& context,
                                          const PriorityRange& priority) override {
    ScheduledScanLine line;
    if (!emitted_) {
      line.decoders.push_back(
          {context.path_copy(), std::make_unique<SimpleStructDecoder>(type_, num_rows_)});
      emitted_ = true;
    }
    const uint64_t before = *std::min_element(scheduled_.begin(), scheduled_.end());
    uint64_t after = before;
    while (after == before) {
      const auto idx = static_cast<size_t>(std::min_element(scheduled_.begin(), scheduled_.end()) -
                                           scheduled_.begin());
      auto child_priority = priority.clone();
      child_priority->advance(scheduled_[idx] - before);
      context.push(type_.fields()[idx].name(), static_cast<uint32_t>(idx));
      auto child_line = children_[idx]->schedule_next(context, *child_priority);
      context.pop();
      if (!child_line) return std::unexpected(std::move(child_line).error());
      if (child_line->rows_scheduled == 0 ||
          child_line->rows_scheduled > num_rows_ - scheduled_[idx]) {
        return std::unexpected(TorvoError::internal("a child job scheduled no rows or too many"));
      }
      for (auto& d : child_line->decoders) line.decoders.push_back(std::move(d));
      scheduled_[idx] += child_line->rows_scheduled;
      after = *std::min_element(scheduled_.begin(), scheduled_.end());
    }
    line.rows_scheduled = after - before;
    return line;
  }
  uint64_t num_rows() const override { return num_rows_; }

 private:
  DataType type_;
  std::vector<std::unique_ptr<SchedulingJob>> children_;
  std::vector<uint64_t> scheduled_;
  uint64_t num_rows_;
  bool emitted_ = false;
};

class SimpleStructScheduler final : public FieldScheduler {
 public:
  SimpleStructScheduler(DataType type, std::vector<FieldSchedulerRef> children, uint64_t rows)
      : type_(std::move(type)), children_(std::move(children)), num_rows_(rows) {
    if (!children_.empty()) num_rows_ = children_[0]->num_rows();
  }

  std::string debug_string() const override {
    std::vector<std::string> children;
    for (const auto& c : children_) children.push_back(c->debug_string());
    return fmt::format("SimpleStructScheduler {{ children: [{}], child_fields: {}, num_rows: {} }}",
                       fmt::join(children, ", "), type_.to_string(), num_rows_);
  }
  Result<void> initialize(SchedulingContext& context) const override {
    for (const auto& c : children_) TRY(c->initialize(context));
    return {};
  }
  Result<std::unique_ptr<SchedulingJob>> schedule_ranges(
      const std::vector<RowRange>& ranges) const override {
    TRY(check_ranges(ranges, num_rows_));
    const uint64_t rows = total_rows(ranges);
    if (children_.empty()) return std::make_unique<EmptyStructSchedulerJob>(type_, rows);
    std::vector<std::unique_ptr<SchedulingJob>> jobs;
    for (const auto& c : children_) {
      TRY_ASSIGN(auto job, c->schedule_ranges(ranges));
      jobs.push_back(std::move(job));
    }
    return std::make_unique<SimpleStructSchedulerJob>(type_, std::move(jobs), rows);
  }
  uint64_t num_rows() const override { return num_rows_; }

 private:
  DataType type_;
  std::vector<FieldSchedulerRef> children_;
  uint64_t num_rows_;
};

// ---- lists ---------------------------------------------------------------------------------

struct ListPage {
  PageSchedulerRef offsets;
  uint64_t rows;
  uint64_t null_offset_adjustment;
  uint64_t num_items;
  uint64_t items_start;  // first item of the page within the items column
};

// What a list decoder has once its offsets are read and its items scheduled.
struct ListLoaded {
  std::shared_ptr<const std::vector<uint64_t>> item_offsets;  // rows + 1 entries, from 0
  arrow::BufferRef validity;
  bool any_null = false;
  ChildQueue items;
};

class ListDecodeTask final : public DecodeArrayTask {
 public:
  ListDecodeTask(DataType type, uint64_t n, arrow::BufferRef offsets, arrow::BufferRef nulls,
                 std::vector<DrainedTask> items)
      : type_(std::move(type)),
        n_(n),
        offsets_(std::move(offsets)),
        nulls_(std::move(nulls)),
        items_(std::move(items)) {}

  Result<ArrayRef> decode() override {
    TRY_ASSIGN(auto items, decode_parts(std::move(items_), type_.value_type()));
    auto data = arrow::ArrayData::make_unchecked(
        type_, static_cast<int64_t>(n_), {std::move(nulls_), std::move(offsets_)}, {items->data()});
    TRY(data->validate());
    return arrow::make_array(std::move(data));
  }

 private:
  DataType type_;
  uint64_t n_;
  arrow::BufferRef offsets_;
  arrow::BufferRef nulls_;
  std::vector<DrainedTask> items_;
};

class ListFieldDecoder final : public FieldDecoder {
 public:
  ListFieldDecoder(DataType type, uint64_t num_rows, runtime::Future<Result<ListLoaded>> pending)
      : type_(std::move(type)), num_rows_(num_rows), pending_(std::move(pending)) {}

  std::string debug_string() const override {
    return fmt::format("ListFieldDecoder {{ data_type: {}, num_rows: {}, rows_drained: {} }}",
                       type_.to_string(), num_rows_, rows_drained_);
  }
  Result<void> wait_for_loaded(uint64_t need) override {
    if (!loaded_) {
      if (!pending_.valid()) {
        return std::unexpected(
            TorvoError::internal("a list page that failed to load was waited on again"));
      }
      auto joined = pending_.get();
      if (!joined) return std::unexpected(join_failure(joined.error()));
      if (!*joined) return std::unexpected(std::move(*joined).error());
      loaded_.emplace(std::move(**joined));
    }
    need = std::min(need, num_rows_ - 1);
    const uint64_t items_needed = (*loaded_->item_offsets)[need + 1];
    if (items_needed > 0 && loaded_->items.rows_loaded() < items_needed) {
      TRY(loaded_->items.wait_for_loaded(items_needed - 1));
    }
    rows_loaded_ = std::max(rows_loaded_, need + 1);
    return {};
  }
  uint64_t rows_loaded() const override { return rows_loaded_; }
  uint64_t num_rows() const override { return num_rows_; }
  uint64_t rows_drained() const override { return rows_drained_; }
  Result<DrainedTask> drain(uint64_t n) override {
    if (!loaded_ || rows_drained_ + n > rows_loaded_) {
      return std::unexpected(TorvoError::internal("drained lists that are not loaded"));
    }
    const auto& offs = *loaded_->item_offsets;
    const uint64_t first = offs[rows_drained_];
    const uint64_t total = offs[rows_drained_ + n] - first;
    const bool large = type_.id() == TypeId::kLargeList;
    if (!large && total > INT32_MAX) {
      return std::unexpected(TorvoError::not_supported(
          "a list batch of more than 2,147,483,647 items needs 64-bit offsets"));
    }
    arrow::MutableBuffer offsets(static_cast<int64_t>((n + 1) * (large ? 8 : 4)));
    for (uint64_t i = 0; i <= n; ++i) {
      const uint64_t v = offs[rows_drained_ + i] - first;
      if (large) {
        offsets.append_value(static_cast<int64_t>(v));
      } else {
        offsets.append_value(static_cast<int32_t>(v));
      }
    }
    TRY_ASSIGN(auto items, loaded_->items.drain(total));
    arrow::BufferRef nulls;
    if (loaded_->any_null) {
      nulls = arrow::bit_util::copy_bitmap_to_buffer(
          loaded_->validity->data(), static_cast<int64_t>(rows_drained_), static_cast<int64_t>(n));
    }
    rows_drained_ += n;
    return DrainedTask{std::make_unique<ListDecodeTask>(type_, n, offsets.finish(),
                                                        std::move(nulls), std::move(items)),
                       n};
  }
  const DataType& data_type() const override { return type_; }

 private:
  DataType type_;
  uint64_t num_rows_;
  runtime::Future<Result<ListLoaded>> pending_;
  std::optional<ListLoaded> loaded_;
  uint64_t rows_loaded_ = 0;
  uint64_t rows_drained_ = 0;
};

class ListFieldScheduler final : public FieldScheduler {
 public:
  static constexpr const char* kJobName = "ListFieldSchedulingJob";

  ListFieldScheduler(DataType type, std::vector<ListPage> pages, FieldSchedulerRef items,
                     std::string offsets_debug)
      : type_(std::move(type)),
        pages_(std::move(pages)),
        items_(std::move(items)),
        offsets_debug_(std::move(offsets_debug)) {
    for (const auto& p : pages_) num_rows_ += p.rows;
  }

  std::string debug_string() const override {
    std::vector<std::string> infos;
    for (const auto& p : pages_) {
      infos.push_back(
          fmt::format("OffsetPageInfo {{ offsets_in_page: {}, null_offset_adjustment: {}, "
                      "num_items_referenced_by_page: {} }}",
                      p.rows, p.null_offset_adjustment, p.num_items));
    }
    return fmt::format(
        "ListFieldScheduler {{ offsets_scheduler: {}, items_scheduler: {}, items_field: {}, "
        "offset_type: {}, list_type: {}, offset_page_info: [{}] }}",
        offsets_debug_, items_->debug_string(), type_.value_field().to_string(),
        type_.id() == TypeId::kLargeList ? "Int64" : "Int32", type_.to_string(),
        fmt::join(infos, ", "));
  }
  Result<void> initialize(SchedulingContext& context) const override {
    return items_->initialize(context);
  }
  Result<std::unique_ptr<SchedulingJob>> schedule_ranges(
      const std::vector<RowRange>& ranges) const override {
    TRY(check_ranges(ranges, num_rows_));
    return std::make_unique<PageWalkJob<ListFieldScheduler, ListPage>>(*this, ranges);
  }
  uint64_t num_rows() const override { return num_rows_; }

  const std::vector<ListPage>& pages() const { return pages_; }
  std::unique_ptr<FieldDecoder> decoder_for_page(size_t page_idx,
                                                 const std::vector<RowRange>& local, uint64_t rows,
                                                 const SchedulingContext& context,
                                                 const PriorityRange& priority) const;

 private:
  DataType type_;
  std::vector<ListPage> pages_;
  FieldSchedulerRef items_;
  std::string offsets_debug_;  // the offsets pages as one primitive column
  uint64_t num_rows_ = 0;
};

// Reads a page's offsets, then schedules the items they point at (all of them, through a job
// of the items scheduler run to its end). Runs in a task: scheduling never waits for offsets.
Result<ListLoaded> load_list_page(PageDecoderFuture offsets_page, const ListPage& page,
                                  const std::vector<RowRange>& local, uint64_t count,
                                  const FieldSchedulerRef& items_scheduler,
                                  const EncodingsIoRef& io,
                                  std::unique_ptr<PriorityRange> priority) {
  TRY_ASSIGN(auto decoder, offsets_page.get());
  TRY_ASSIGN(auto block, decoder->decode(0, count));
  const auto* fixed = block.as_fixed_width();
  if (fixed == nullptr || fixed->bits_per_value != 64 || fixed->data.size() < count * 8) {
    return std::unexpected(corrupt_page("list offsets are not 64-bit values"));
  }
  const auto* v = fixed->data.arrow_buffer()->data_as<uint64_t>();
  const uint64_t adj = page.null_offset_adjustment;
  auto end_of = [&](uint64_t x) { return x >= adj ? x - adj : x; };
  const uint64_t rows = total_rows(local);
  auto item_offsets = std::make_shared<std::vector<uint64_t>>();
  item_offsets->reserve(rows + 1);
  item_offsets->push_back(0);
  arrow::MutableBuffer validity(arrow::bit_util::bytes_for_bits(static_cast<int64_t>(rows)));
  validity.resize(arrow::bit_util::bytes_for_bits(static_cast<int64_t>(rows)));
  ListLoaded loaded;
  std::vector<RowRange> item_ranges;
  size_t cursor = 0;
  uint64_t row = 0;
  for (const auto& r : local) {
    uint64_t prev = 0;
    if (r.start > 0) prev = end_of(v[cursor++]);
    const uint64_t first = prev;
    for (uint64_t i = r.start; i < r.end; ++i, ++row) {
      const uint64_t x = v[cursor++];
      const uint64_t end = end_of(x);
      if (end < prev || end > page.num_items) {
        return std::unexpected(corrupt_page("list offsets out of order or past the items"));
      }
      if (x < adj) {
        arrow::bit_util::set_bit(validity.data(), static_cast<int64_t>(row));
      } else {
        loaded.any_null = true;
      }
      item_offsets->push_back(item_offsets->back() + (end - prev));
      prev = end;
    }
    if (prev > first) {
      const RowRange items{page.items_start + first, page.items_start + prev};
      if (!item_ranges.empty() && item_ranges.back().end == items.start) {
        item_ranges.back().end = items.end;
      } else {
        item_ranges.push_back(items);
      }
    }
  }
  loaded.validity = validity.finish();
  if (!item_ranges.empty()) {
    if (item_ranges.back().end > items_scheduler->num_rows()) {
      return std::unexpected(corrupt_page("list offsets point past the items column"));
    }
    TRY_ASSIGN(auto job, items_scheduler->schedule_ranges(item_ranges));
    SchedulingContext context(io);
    ListPriorityRange item_priority(std::move(priority), item_offsets);
    uint64_t left = job->num_rows();
    while (left > 0) {
      TRY_ASSIGN(auto line, job->schedule_next(context, item_priority));
      if (line.rows_scheduled == 0 || line.rows_scheduled > left) {
        return std::unexpected(TorvoError::internal("an items job scheduled no rows or too many"));
      }
      for (auto& d : line.decoders) TRY(loaded.items.accept(std::move(d)));
      item_priority.advance(line.rows_scheduled);
      left -= line.rows_scheduled;
    }
  }
  loaded.item_offsets = std::move(item_offsets);
  return loaded;
}

std::unique_ptr<FieldDecoder> ListFieldScheduler::decoder_for_page(
    size_t page_idx, const std::vector<RowRange>& local, uint64_t rows,
    const SchedulingContext& context, const PriorityRange& priority) const {
  const ListPage& page = pages_[page_idx];
  // Each range also reads the offset before it: the end of the list before its first.
  std::vector<RowRange> offset_ranges;
  uint64_t count = 0;
  for (const auto& r : local) {
    offset_ranges.push_back({r.start > 0 ? r.start - 1 : 0, r.end});
    count += offset_ranges.back().size();
  }
  auto offsets =
      page.offsets->schedule_ranges(offset_ranges, context.io, priority.current_priority());
  auto pending = io::io_pool().submit([offsets = std::move(offsets), page, local, count,
                                       items = items_, io = context.io,
                                       priority = priority.clone()]() mutable {
    return load_list_page(std::move(offsets), page, local, count, items, io, std::move(priority));
  });
  return std::make_unique<ListFieldDecoder>(type_, rows, std::move(pending));
}

// ---- binary fields stored as lists of bytes ------------------------------------------------

// The bytes of a List<UInt8> (LargeList for the large types) as an array of `type`: the list's
// offsets and validity stay, its items become the values.
Result<ArrayRef> binary_from_list(const ArrayRef& list, const DataType& type, bool validate) {
  const arrow::ArrayData& data = *list->data();
  if (data.children.size() != 1 || data.buffers.size() < 2) {
    return std::unexpected(TorvoError::internal("a byte list decoded without its items"));
  }
  const arrow::ArrayData& items = *data.children[0];
  if (items.buffers.size() < 2 || items.type.id() != TypeId::kUInt8) {
    return std::unexpected(TorvoError::internal("the items of a byte list are not bytes"));
  }
  arrow::BufferRef values = items.buffers[1] ? items.buffers[1] : arrow::Buffer::empty();
  if (items.offset != 0) values = values->slice(items.offset, items.length);
  std::vector<arrow::BufferRef> buffers{data.buffers[0], data.buffers[1], std::move(values)};
  if (validate) {
    TRY_ASSIGN(auto out, arrow::ArrayData::make(type, data.length, std::move(buffers), {}, nullptr,
                                                data.offset));
    return arrow::make_array(std::move(out));
  }
  auto out = arrow::ArrayData::make_unchecked(type, data.length, std::move(buffers), {}, nullptr,
                                              data.offset, data.null_count);
  TRY(out->validate());
  return arrow::make_array(std::move(out));
}

class BinaryDecodeTask final : public DecodeArrayTask {
 public:
  BinaryDecodeTask(DataType type, bool validate, std::unique_ptr<DecodeArrayTask> inner)
      : type_(std::move(type)), validate_(validate), inner_(std::move(inner)) {}

  Result<ArrayRef> decode() override {
    TRY_ASSIGN(auto list, inner_->decode());
    return binary_from_list(list, type_, validate_);
  }

 private:
  DataType type_;
  bool validate_;
  std::unique_ptr<DecodeArrayTask> inner_;
};

// The list decoder of the field's offsets and bytes, read back as the field's own type.
class BinaryPageDecoder final : public FieldDecoder {
 public:
  BinaryPageDecoder(std::unique_ptr<FieldDecoder> inner, DataType type, bool validate)
      : inner_(std::move(inner)), data_type_(std::move(type)), validate_(validate) {}

  std::string debug_string() const override {
    return fmt::format("BinaryPageDecoder {{ inner: {}, data_type: {} }}", inner_->debug_string(),
                       data_type_.to_string());
  }
  Result<void> wait_for_loaded(uint64_t need) override { return inner_->wait_for_loaded(need); }
  uint64_t rows_loaded() const override { return inner_->rows_loaded(); }
  uint64_t num_rows() const override { return inner_->num_rows(); }
  uint64_t rows_drained() const override { return inner_->rows_drained(); }
  Result<DrainedTask> drain(uint64_t n) override {
    TRY_ASSIGN(auto drained, inner_->drain(n));
    drained.task =
        std::make_unique<BinaryDecodeTask>(data_type_, validate_, std::move(drained.task));
    return drained;
  }
  const DataType& data_type() const override { return data_type_; }

 private:
  std::unique_ptr<FieldDecoder> inner_;
  DataType data_type_;
  bool validate_;
};

class BinaryFieldScheduler;

class BinarySchedulingJob final : public SchedulingJob {
 public:
  BinarySchedulingJob(const BinaryFieldScheduler& scheduler, std::unique_ptr<SchedulingJob> inner)
      : scheduler_(scheduler), inner_(std::move(inner)) {}
  std::string debug_string() const override;
  Result<ScheduledScanLine> schedule_next(SchedulingContext& context,
                                          const PriorityRange& priority) override;
  uint64_t num_rows() const override { return inner_->num_rows(); }

 private:
  const BinaryFieldScheduler& scheduler_;
  std::unique_ptr<SchedulingJob> inner_;
};

class BinaryFieldScheduler final : public FieldScheduler {
 public:
  BinaryFieldScheduler(FieldSchedulerRef varbin, DataType type, bool should_validate)
      : varbin_scheduler_(std::move(varbin)),
        data_type_(std::move(type)),
        should_validate_(should_validate) {}

  std::string debug_string() const override {
    return fmt::format("BinaryFieldScheduler {{ varbin_scheduler: {}, data_type: {} }}",
                       varbin_scheduler_->debug_string(), data_type_.to_string());
  }
  Result<void> initialize(SchedulingContext& context) const override {
    return varbin_scheduler_->initialize(context);
  }
  Result<std::unique_ptr<SchedulingJob>> schedule_ranges(
      const std::vector<RowRange>& ranges) const override {
    TRY_ASSIGN(auto inner, varbin_scheduler_->schedule_ranges(ranges));
    return std::make_unique<BinarySchedulingJob>(*this, std::move(inner));
  }
  uint64_t num_rows() const override { return varbin_scheduler_->num_rows(); }

  const DataType& data_type() const { return data_type_; }
  bool should_validate() const { return should_validate_; }

 private:
  FieldSchedulerRef varbin_scheduler_;
  DataType data_type_;
  bool should_validate_;
};

std::string BinarySchedulingJob::debug_string() const {
  return fmt::format("BinarySchedulingJob {{ scheduler: {}, inner: {} }}",
                     scheduler_.debug_string(), inner_->debug_string());
}

Result<ScheduledScanLine> BinarySchedulingJob::schedule_next(SchedulingContext& context,
                                                             const PriorityRange& priority) {
  TRY_ASSIGN(auto line, inner_->schedule_next(context, priority));
  for (auto& item : line.decoders) {
    item.decoder = std::make_unique<BinaryPageDecoder>(
        std::move(item.decoder), scheduler_.data_type(), scheduler_.should_validate());
  }
  return line;
}

// ---- creation ------------------------------------------------------------------------------

constexpr uint32_t kRootColumnIndex = UINT32_MAX;
constexpr uint64_t kMaxRootPageRows = UINT32_MAX;

// The walk over a read's columns: fields take columns in order, and struct children and list
// items jump to the column their entry of the indices names.
class ColumnInfoCursor {
 public:
  ColumnInfoCursor(std::vector<const ColumnInfo*> columns,
                   std::optional<std::vector<uint32_t>> indices)
      : columns_(std::move(columns)), indices_(std::move(indices)) {
    if (indices_ && !indices_->empty()) position_ = (*indices_)[0];
  }

  Result<const ColumnInfo*> next_column() {
    TRY_ASSIGN(auto column, peek_column());
    ++position_;
    return column;
  }
  Result<const ColumnInfo*> peek_column() const {
    if (position_ >= columns_.size()) {
      return std::unexpected(TorvoError::invalid_input(
          "there were more fields in the schema than provided column indices / infos"));
    }
    return columns_[position_];
  }
  void move_to_next_index() {
    if (!indices_) return;
    ++index_position_;
    position_ = index_position_ < indices_->size() ? (*indices_)[index_position_] : columns_.size();
  }
  // The column's number in the file, for debug texts.
  uint32_t index_of(const ColumnInfo* column) const {
    if (column->index) return *column->index;
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (columns_[i] == column) return i == 0 ? kRootColumnIndex : static_cast<uint32_t>(i - 1);
    }
    return kRootColumnIndex;
  }

 private:
  std::vector<const ColumnInfo*> columns_;
  std::optional<std::vector<uint32_t>> indices_;
  size_t position_ = 0;
  size_t index_position_ = 0;
};

bool is_primitive_leaf(DataType type) {
  while (type.id() == TypeId::kFixedSizeList) type = type.value_type();
  return type.is_null() || type.id() == TypeId::kBoolean || type.is_numeric() ||
         type.is_temporal() || type.is_decimal() || type.id() == TypeId::kFixedSizeBinary;
}

class SchedulerBuilder {
 public:
  SchedulerBuilder(ColumnInfoCursor cursor, bool should_validate)
      : cursor_(std::move(cursor)), should_validate_(should_validate) {}

  Result<FieldSchedulerRef> field(const arrow::Field& field) {
    const DataType& type = field.type();
    if (is_primitive_leaf(type)) {
      TRY_ASSIGN(auto column, cursor_.next_column());
      return primitive(type, *column);
    }
    switch (type.id()) {
      case TypeId::kBinary:
      case TypeId::kLargeBinary:
      case TypeId::kUtf8:
      case TypeId::kLargeUtf8: {
        TRY_ASSIGN(auto column, cursor_.next_column());
        if (column->pages.empty() || column->pages[0].encoding == nullptr ||
            column->pages[0].encoding->as<ListEncoding>() == nullptr) {
          return primitive(type, *column);
        }
        // Offsets and bytes in two columns, the bytes right after the offsets.
        const bool large = is_large_binary(type.id());
        const arrow::Field item("item", DataType::uint8(), false);
        const DataType list_type = large ? DataType::large_list(item) : DataType::list(item);
        TRY_ASSIGN(auto varbin, list(list_type, *column));
        return std::make_shared<BinaryFieldScheduler>(std::move(varbin), type, should_validate_);
      }
      case TypeId::kList:
      case TypeId::kLargeList: {
        TRY_ASSIGN(auto column, cursor_.next_column());
        cursor_.move_to_next_index();
        return list(type, *column);
      }
      case TypeId::kStruct: {
        TRY_ASSIGN(auto column, cursor_.next_column());
        TRY(check_struct_header(*column));
        uint64_t rows = 0;
        for (const auto& p : column->pages) rows += p.num_rows;
        std::vector<FieldSchedulerRef> children;
        for (const auto& child : type.fields()) {
          cursor_.move_to_next_index();
          TRY_ASSIGN(auto c, this->field(child));
          if (!children.empty() && c->num_rows() != children[0]->num_rows()) {
            return std::unexpected(corrupt_page("struct children hold different row counts"));
          }
          children.push_back(std::move(c));
        }
        return std::make_shared<SimpleStructScheduler>(type, std::move(children), rows);
      }
      case TypeId::kDictionary: {
        const DataType& value = type.dictionary_value_type();
        if (!is_primitive_leaf(value) && !value.is_binary_like()) {
          return std::unexpected(TorvoError::not_supported(
              "No way to decode into a dictionary field of type " + value.to_string()));
        }
        TRY_ASSIGN(auto column, cursor_.next_column());
        return primitive(type, *column);
      }
      default:
        return std::unexpected(TorvoError::not_supported(
            fmt::format("fields of type {} cannot be read from 2.0 files", type.to_string())));
    }
  }

 private:
  Result<std::shared_ptr<const PrimitiveFieldScheduler>> primitive(const DataType& type,
                                                                   const ColumnInfo& column) {
    std::vector<PrimitivePage> pages;
    for (size_t i = 0; i < column.pages.size(); ++i) {
      const auto& p = column.pages[i];
      if (p.num_rows == 0) continue;
      if (p.encoding == nullptr) return std::unexpected(corrupt_page("page without encoding"));
      TRY_ASSIGN(auto scheduler, page_scheduler_for(*p.encoding, p.buffers, type));
      pages.push_back({std::move(scheduler), p.num_rows, static_cast<uint32_t>(i)});
    }
    return std::make_shared<const PrimitiveFieldScheduler>(type, std::move(pages), should_validate_,
                                                           cursor_.index_of(&column));
  }

  Result<FieldSchedulerRef> list(const DataType& type, const ColumnInfo& offsets_column) {
    if (type.fields().empty()) {
      return std::unexpected(corrupt_page("a list field without its item field"));
    }
    TRY_ASSIGN(auto items, field(type.value_field()));
    std::vector<ListPage> pages;
    std::vector<PrimitivePage> offset_pages;
    uint64_t items_start = 0;
    for (size_t i = 0; i < offsets_column.pages.size(); ++i) {
      const auto& p = offsets_column.pages[i];
      if (p.num_rows == 0) continue;
      const auto* list = p.encoding ? p.encoding->as<ListEncoding>() : nullptr;
      if (list == nullptr || list->offsets == nullptr) {
        return std::unexpected(corrupt_page("Expected a list column"));
      }
      if (list->num_items > UINT64_MAX / 2 - items_start) {
        return std::unexpected(corrupt_page("list pages reference more items than can exist"));
      }
      TRY_ASSIGN(auto offsets, page_scheduler_for(*list->offsets, p.buffers, DataType::uint64()));
      offset_pages.push_back({offsets, p.num_rows, static_cast<uint32_t>(i)});
      pages.push_back({std::move(offsets), p.num_rows, list->null_offset_adjustment,
                       list->num_items, items_start});
      items_start += list->num_items;
    }
    if (items->num_rows() < items_start) {
      return std::unexpected(corrupt_page("list pages reference more items than were written"));
    }
    const PrimitiveFieldScheduler offsets(DataType::uint64(), std::move(offset_pages),
                                          should_validate_, cursor_.index_of(&offsets_column));
    return std::make_shared<ListFieldScheduler>(type, std::move(pages), std::move(items),
                                                offsets.debug_string());
  }

  static Result<void> check_struct_header(const ColumnInfo& column) {
    if (column.pages.size() != 1) {
      return std::unexpected(TorvoError::invalid_input(fmt::format(
          "Due to schema we expected a struct column but we received a column with {} pages and "
          "right now we only support struct columns with 1 page",
          column.pages.size())));
    }
    const auto& encoding = column.pages[0].encoding;
    if (encoding == nullptr) {
      return std::unexpected(corrupt_page("a struct header page without encoding"));
    }
    if (encoding->as<StructEncoding>() == nullptr) {
      return std::unexpected(TorvoError::invalid_input(
          "Expected a struct encoding because we have a struct field in the schema but got the "
          "encoding " +
          encoding->to_string()));
    }
    return {};
  }

  ColumnInfoCursor cursor_;
  bool should_validate_;
};

}  // namespace

std::string DecoderReady::debug_string() const {
  return fmt::format("DecoderReady {{ path: [{}], decoder: {} }}", fmt::join(path, ", "),
                     decoder ? decoder->debug_string() : "None");
}

std::string ScheduledScanLine::debug_string() const {
  std::vector<std::string> items;
  for (const auto& d : decoders) items.push_back("DecoderReady(" + d.debug_string() + ")");
  return fmt::format("ScheduledScanLine {{ rows_scheduled: {}, decoders: [{}] }}", rows_scheduled,
                     fmt::join(items, ", "));
}

std::string SimplePriorityRange::debug_string() const {
  return fmt::format("SimplePriorityRange {{ priority: {} }}", priority_);
}

void ListPriorityRange::advance(uint64_t num_rows) {
  cur_position_ += num_rows;
  const auto& offsets = *offsets_;
  uint64_t next = std::max<uint64_t>(offsets.size(), cur_index_into_offsets_ + 1) - 1;
  for (uint64_t i = cur_index_into_offsets_ + 1; i < offsets.size(); ++i) {
    if (offsets[i] > cur_position_) {
      next = i - 1;
      break;
    }
  }
  base_->advance(next - cur_index_into_offsets_);
  cur_index_into_offsets_ = next;
}

std::unique_ptr<PriorityRange> ListPriorityRange::clone() const {
  auto out = std::make_unique<ListPriorityRange>(base_->clone(), offsets_);
  out->cur_index_into_offsets_ = cur_index_into_offsets_;
  out->cur_position_ = cur_position_;
  return out;
}

std::string ListPriorityRange::debug_string() const {
  return fmt::format(
      "ListPriorityRange {{ base: {}, offsets.len(): {}, cur_index_into_offsets: {}, "
      "cur_position: {} }}",
      base_->debug_string(), offsets_->size(), cur_index_into_offsets_, cur_position_);
}

Result<void> FieldDecoder::accept_child(DecoderReady) {
  return std::unexpected(TorvoError::internal(
      fmt::format("The decoder {} does not expect children but received a child", debug_string())));
}

Result<DecodeScheduler> DecodeScheduler::create(
    const arrow::Schema& schema, const std::optional<std::vector<uint32_t>>& column_indices,
    const std::vector<ColumnInfo>& columns, uint64_t num_rows, const EncodingsIoRef& io,
    bool should_validate) {
  if (num_rows == 0) return std::unexpected(TorvoError::internal("a read of no rows was built"));
  const arrow::Field root("root", DataType::struct_(schema.fields()), false,
                          arrow::Metadata{{"__torvo_decoder_root", "true"}});
  // The top level has no struct header column in the file: one stands in for it, with pages of
  // at most 2^32 - 1 rows (more than one page is refused as for any struct header).
  ColumnInfo root_column;
  root_column.index = kRootColumnIndex;
  for (uint64_t left = num_rows; left > 0;) {
    const uint64_t rows = std::min(left, kMaxRootPageRows);
    root_column.pages.push_back({rows, ArrayEncoding::make(StructEncoding{}), {}});
    left -= rows;
  }
  std::vector<const ColumnInfo*> walk{&root_column};
  for (const auto& c : columns) walk.push_back(&c);
  std::optional<std::vector<uint32_t>> indices;
  if (column_indices) {
    indices.emplace().push_back(0);
    for (uint32_t i : *column_indices) indices->push_back(i == UINT32_MAX ? i : i + 1);
  }
  SchedulerBuilder builder(ColumnInfoCursor(std::move(walk), std::move(indices)), should_validate);
  TRY_ASSIGN(auto scheduler, builder.field(root));
  SchedulingContext context(io);
  TRY(scheduler->initialize(context));
  return DecodeScheduler{std::move(scheduler)};
}

Result<std::shared_ptr<const DecodeBatchScheduler>> DecodeBatchScheduler::make(
    arrow::SchemaRef schema, const std::vector<ColumnInfo>& columns, bool should_validate) {
  return build(std::move(schema), columns, std::nullopt, should_validate);
}

Result<std::shared_ptr<const DecodeBatchScheduler>> DecodeBatchScheduler::make(
    arrow::SchemaRef schema, const std::vector<ColumnInfo>& columns,
    std::vector<uint32_t> column_indices, bool should_validate) {
  return build(std::move(schema), columns, std::move(column_indices), should_validate);
}

Result<std::shared_ptr<const DecodeBatchScheduler>> DecodeBatchScheduler::build(
    arrow::SchemaRef schema, const std::vector<ColumnInfo>& columns,
    std::optional<std::vector<uint32_t>> column_indices, bool should_validate) {
  if (schema == nullptr) return std::unexpected(TorvoError::invalid_input("a read without schema"));
  auto out = std::shared_ptr<DecodeBatchScheduler>(new DecodeBatchScheduler());
  if (!schema->fields().empty()) {
    // The first field's first column holds one entry per top-level row, whatever its type.
    size_t first = 0;
    if (column_indices && !column_indices->empty()) first = (*column_indices)[0];
    if (first >= columns.size()) {
      return std::unexpected(TorvoError::invalid_input(
          "there were more fields in the schema than provided column indices / infos"));
    }
    for (const auto& p : columns[first].pages) {
      if (p.num_rows > UINT64_MAX - out->num_rows_) {
        return std::unexpected(corrupt_page("a column holds more rows than can be counted"));
      }
      out->num_rows_ += p.num_rows;
    }
  }
  out->schema_ = std::move(schema);
  out->columns_ = std::make_shared<const std::vector<ColumnInfo>>(columns);
  out->column_indices_ = std::move(column_indices);
  out->should_validate_ = should_validate;
  return std::shared_ptr<const DecodeBatchScheduler>(std::move(out));
}

std::vector<RowRange> coalesce_indices(const std::vector<uint64_t>& indices) {
  std::vector<RowRange> out;
  for (uint64_t row : indices) {
    if (!out.empty() && out.back().end == row && row != UINT64_MAX) {
      ++out.back().end;
    } else {
      out.push_back({row, row == UINT64_MAX ? row : row + 1});
    }
  }
  return out;
}

namespace {

// Schedules `ranges` through an initialized root, sending each scan line or the failure.
void run_jobs(const FieldScheduler& root, const std::vector<RowRange>& ranges,
              SchedulingContext& context, runtime::UnboundedSender<ScanLineMessage>& sender) {
  auto send = [&](ScanLineMessage message) { return sender.send(std::move(message)).has_value(); };
  SimplePriorityRange priority;
  uint64_t total = 0;
  // A job takes ascending ranges; a request that steps back is scheduled as consecutive runs.
  size_t begin = 0;
  while (begin < ranges.size()) {
    size_t end = begin + 1;
    while (end < ranges.size() && ranges[end].start >= ranges[end - 1].end) ++end;
    std::vector<RowRange> run(ranges.begin() + static_cast<ptrdiff_t>(begin),
                              ranges.begin() + static_cast<ptrdiff_t>(end));
    begin = end;
    auto job = root.schedule_ranges(run);
    if (!job) {
      send(std::move(job).error());
      return;
    }
    uint64_t left = (*job)->num_rows();
    while (left > 0) {
      auto line = (*job)->schedule_next(context, priority);
      if (!line) {
        send(std::move(line).error());
        return;
      }
      const uint64_t k = line->rows_scheduled;
      if (k == 0 || k > left) {
        send(TorvoError::internal(
            fmt::format("a scheduling step covered {} rows with {} left", k, left)));
        return;
      }
      priority.advance(k);
      total += k;
      left -= k;
      line->rows_scheduled = total;
      if (!send(std::move(*line))) return;  // the stream is gone
    }
  }
}

}  // namespace

void schedule_request(const FieldScheduler& root, const std::vector<RowRange>& ranges,
                      const EncodingsIoRef& io, runtime::UnboundedSender<ScanLineMessage> sender) {
  SchedulingContext context(io);
  if (auto init = root.initialize(context); !init) {
    (void)sender.send(std::move(init).error());
    return;
  }
  run_jobs(root, ranges, context, sender);
}

void schedule_request(const DecodeBatchScheduler& read, const std::vector<RowRange>& ranges,
                      const EncodingsIoRef& io, runtime::UnboundedSender<ScanLineMessage> sender) {
  uint64_t rows = 0;
  for (const auto& r : ranges) rows += r.size();
  if (rows == 0) return;
  auto scheduler = read.create(rows, io);
  if (!scheduler) {
    (void)sender.send(std::move(scheduler).error());
    return;
  }
  SchedulingContext context(io);
  run_jobs(*scheduler->root, ranges, context, sender);
}

// ---- batches -------------------------------------------------------------------------------

namespace {

Result<arrow::RecordBatch> batch_from_task(DrainedTask task) {
  auto array = task.task->decode();
  if (!array) {
    return std::unexpected(
        TorvoError::internal("Error decoding batch: " + array.error().to_string()));
  }
  const auto& root = (*array)->as<arrow::StructArray>();
  return arrow::RecordBatch::make_unchecked(arrow::Schema::make(root.struct_fields()),
                                            root.fields(), root.length());
}

}  // namespace

BatchTask::BatchTask(DrainedTask task) : num_rows_(task.num_rows) {
  pending_.emplace(std::move(task));
}

void BatchTask::start() {
  if (!pending_ || running_ || error_) return;
  auto pool = cpu_runtime();
  if (!pool) {
    error_ = std::move(pool).error();
    return;
  }
  running_.emplace((*pool)->submit(
      [task = std::move(*pending_)]() mutable { return batch_from_task(std::move(task)); }));
  pending_.reset();
}

Result<arrow::RecordBatch> BatchTask::get() {
  start();
  if (error_) return std::unexpected(std::move(*error_));
  if (!running_) return std::unexpected(TorvoError::internal("a batch task was waited on twice"));
  auto joined = running_->get();
  running_.reset();
  if (!joined) return std::unexpected(join_failure(joined.error()));
  return std::move(*joined);
}

LegacyDecodeStream::LegacyDecodeStream(std::unique_ptr<FieldDecoder> root,
                                       runtime::UnboundedReceiver<ScanLineMessage> source,
                                       uint64_t total_rows, uint32_t batch_rows)
    : root_(std::move(root)),
      source_(std::move(source)),
      rows_remaining_(total_rows),
      batch_rows_(batch_rows) {}

std::optional<BatchTask> LegacyDecodeStream::next_task() {
  auto next = prepare_next_batch();
  if (!next) return BatchTask(std::move(next).error());
  if (!*next) {
    root_.reset();
    source_.close();
    return std::nullopt;
  }
  return BatchTask(std::move(**next));
}

Result<std::optional<DrainedTask>> LegacyDecodeStream::prepare_next_batch() {
  if (rows_remaining_ == 0 || root_ == nullptr) return std::nullopt;
  uint64_t to_take = std::min<uint64_t>(rows_remaining_, batch_rows_);
  rows_remaining_ -= to_take;
  const uint64_t desired = rows_drained_ + to_take;
  if (desired > rows_scheduled_) {
    TRY_ASSIGN(const uint64_t actual, wait_until_scheduled(desired));
    if (actual < desired) to_take -= desired - actual;
  }
  if (to_take == 0) return std::nullopt;
  const uint64_t last = rows_drained_ + to_take - 1;
  if (root_->rows_loaded() <= last) TRY(root_->wait_for_loaded(last));
  TRY_ASSIGN(auto task, root_->drain(to_take));
  rows_drained_ += to_take;
  return std::optional<DrainedTask>(std::move(task));
}

Result<uint64_t> LegacyDecodeStream::wait_until_scheduled(uint64_t need) {
  if (scheduling_done_) return rows_scheduled_;
  while (rows_scheduled_ < need) {
    std::optional<ScanLineMessage> message = source_.recv();
    if (!message) {
      scheduling_done_ = true;
      return rows_scheduled_;
    }
    if (auto* error = std::get_if<TorvoError>(&*message)) return std::unexpected(std::move(*error));
    auto& line = std::get<ScheduledScanLine>(*message);
    rows_scheduled_ = line.rows_scheduled;
    for (auto& item : line.decoders) {
      if (item.path.empty()) continue;  // the root's own decoder: the stream has its own
      TRY(root_->accept_child(std::move(item)));
    }
  }
  return need;
}

BatchDecodeStream::BatchDecodeStream(std::shared_ptr<const DecodeBatchScheduler> scheduler,
                                     EncodingsIoRef io, RowSelection rows, uint32_t batch_size)
    : scheduler_(std::move(scheduler)), io_(std::move(io)) {
  std::vector<RowRange> ranges;
  if (auto* r = std::get_if<std::vector<RowRange>>(&rows.rows)) {
    for (const auto& range : *r) {
      if (range.start < range.end) ranges.push_back(range);
    }
  } else {
    ranges = coalesce_indices(std::get<std::vector<uint64_t>>(rows.rows));
  }
  uint64_t total = 0;
  for (const auto& r : ranges) {
    if (r.start > r.end || r.end > scheduler_->num_rows()) {
      refused_ = TorvoError::invalid_input(
          fmt::format("row range {}..{} is outside the {} rows of the file", r.start, r.end,
                      scheduler_->num_rows()));
      return;
    }
    total += r.size();
  }
  if (total == 0 || batch_size == 0) return;
  read_ahead_ = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 8);
  auto [sender, receiver] = runtime::unbounded_channel<ScanLineMessage>();
  auto root_type = DataType::struct_(scheduler_->schema()->fields());
  stream_.emplace(std::make_unique<SimpleStructDecoder>(root_type, total), std::move(receiver),
                  total, batch_size);
  scheduling_.emplace(io::io_pool().spawn([scheduler = scheduler_, ranges = std::move(ranges),
                                           io = io_, sender = std::move(sender)]() mutable {
    schedule_request(*scheduler, ranges, io, std::move(sender));
  }));
}

BatchDecodeStream::~BatchDecodeStream() = default;

Result<std::optional<arrow::RecordBatch>> BatchDecodeStream::next() {
  if (refused_) {
    auto error = std::move(*refused_);
    refused_.reset();
    return std::unexpected(std::move(error));
  }
  if (!stream_) return std::nullopt;
  while (!stream_ended_ && in_flight_.size() < read_ahead_) {
    auto task = stream_->next_task();
    if (!task) {
      stream_ended_ = true;
      break;
    }
    task->start();
    in_flight_.push_back(std::move(*task));
  }
  if (in_flight_.empty()) {
    // The end: a scheduling task that did not finish must not pass for a complete read.
    auto joined = scheduling_->join();
    stream_.reset();
    io_.reset();
    if (!joined) return std::unexpected(join_failure(joined.error()));
    return std::nullopt;
  }
  BatchTask task = std::move(in_flight_.front());
  in_flight_.pop_front();
  TRY_ASSIGN(auto batch, task.get());
  return std::optional<arrow::RecordBatch>(std::move(batch));
}

}  // namespace torvo::encoding
