// 2.0 list fields: offsets pages read first, then the item rows they reference.
#include <fmt/format.h>

#include "platform/arrow/array_data.h"
#include "platform/arrow/bit_util.h"
#include "torvo/encoding/v2/decoder_internal.h"
#include "torvo/io/io_runtime.h"

namespace torvo::encoding::detail {

Result<arrow::BufferRef> list_offsets(const uint64_t* ends, uint64_t from, uint64_t n, bool large) {
  const uint64_t first = ends[from];
  if (!large && ends[from + n] - first > INT32_MAX) {
    return std::unexpected(TorvoError::not_supported(fmt::format(
        "loading a batch of {} lists would require creating an array with over i32::MAX items "
        "and we don't yet support returning smaller than requested batches",
        n)));
  }
  const auto bytes = static_cast<int64_t>((n + 1) * (large ? 8 : 4));
  arrow::MutableBuffer offsets(bytes);
  const uint64_t* in = ends + from;
  if (large) {
    auto* out = offsets.data_as<int64_t>();
    for (uint64_t i = 0; i <= n; ++i) out[i] = static_cast<int64_t>(in[i] - first);
  } else {
    auto* out = offsets.data_as<int32_t>();
    for (uint64_t i = 0; i <= n; ++i) out[i] = static_cast<int32_t>(in[i] - first);
  }
  offsets.set_size(bytes);
  return offsets.finish();
}

namespace {

using arrow::ArrayRef;
using arrow::DataType;
using arrow::TypeId;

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
  ListFieldDecoder(DataType type, uint64_t num_rows, WaitedOnDrop<Result<ListLoaded>> pending)
      : type_(std::move(type)), num_rows_(num_rows), pending_(std::move(pending)) {}

  // The batch's offsets, validity and items are left out: this text goes into error messages,
  // and a batch's thousands of entries would bury them.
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
    // Lists up to `need` are counted as loaded once their items are, and no further: the caller
    // drains only what it waited for. Lists that end before the first item wait for nothing.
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
    const uint64_t total = offs[rows_drained_ + n] - offs[rows_drained_];
    TRY_ASSIGN(auto offsets,
               list_offsets(offs.data(), rows_drained_, n, type_.id() == TypeId::kLargeList));
    TRY_ASSIGN(auto items, loaded_->items.drain(total));
    // A batch whose own lists are all valid gets no null buffer, whatever the rest of the page.
    arrow::BufferRef nulls;
    if (loaded_->any_null &&
        arrow::bit_util::count_set_bits(loaded_->validity->data(),
                                        static_cast<int64_t>(rows_drained_),
                                        static_cast<int64_t>(n)) != static_cast<int64_t>(n)) {
      nulls = arrow::bit_util::copy_bitmap_to_buffer(
          loaded_->validity->data(), static_cast<int64_t>(rows_drained_), static_cast<int64_t>(n));
    }
    rows_drained_ += n;
    return DrainedTask{std::make_unique<ListDecodeTask>(type_, n, std::move(offsets),
                                                        std::move(nulls), std::move(items)),
                       n};
  }
  const DataType& data_type() const override { return type_; }

 private:
  DataType type_;
  uint64_t num_rows_;
  WaitedOnDrop<Result<ListLoaded>> pending_;
  std::optional<ListLoaded> loaded_;
  uint64_t rows_loaded_ = 0;
  uint64_t rows_drained_ = 0;
};

class ListFieldScheduler final : public FieldScheduler {
 public:
  static constexpr const char* kJobName = "ListFieldSchedulingJob";

  ListFieldScheduler(DataType type, std::vector<ListPage> pages, FieldSchedulerRef items,
                     FieldSchedulerRef offsets)
      : type_(std::move(type)),
        pages_(std::move(pages)),
        items_(std::move(items)),
        offsets_(std::move(offsets)),
        starts_(detail::page_starts(pages_)),
        num_rows_(starts_.back()) {}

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
        offsets_->debug_string(), items_->debug_string(), type_.value_field().to_string(),
        type_.id() == TypeId::kLargeList ? "Int64" : "Int32", type_.to_string(),
        fmt::join(infos, ", "));
  }
  // The offsets column needs nothing before a read; the item field's schedulers get the read's
  // start as they would at the top of the file.
  Result<void> initialize(SchedulingContext& context) const override {
    return items_->initialize(context);
  }
  Result<std::unique_ptr<SchedulingJob>> schedule_ranges(
      const std::vector<RowRange>& ranges) const override {
    TRY(check_ranges(ranges, num_rows_));
    return std::make_unique<PageWalkJob<ListFieldScheduler>>(*this, ranges);
  }
  uint64_t num_rows() const override { return num_rows_; }
  bool short_reads() const override { return items_->short_reads(); }
  Result<std::unique_ptr<ShortRead>> short_read(const std::vector<RowRange>& ranges,
                                                const EncodingsIoRef& io,
                                                uint64_t top_level_row) const override;
  Result<ShortRows> short_rows(const std::vector<RowRange>& ranges, const EncodingsIoRef& io,
                               uint64_t top_level_row) const override;

  const std::vector<uint64_t>& page_starts() const { return starts_; }
  Result<std::unique_ptr<FieldDecoder>> decoder_for_page(size_t page_idx,
                                                         const std::vector<RowRange>& local,
                                                         uint64_t rows,
                                                         const SchedulingContext& context,
                                                         const PriorityRange& priority) const;

 private:
  DataType type_;
  std::vector<ListPage> pages_;
  FieldSchedulerRef items_;
  // The offsets pages as one primitive column, kept for debug_string: its text lists every page,
  // too much to write out for each read that builds a scheduler.
  FieldSchedulerRef offsets_;
  std::vector<uint64_t> starts_;
  uint64_t num_rows_;
};

// A page's lists of `local` from its offsets: each list's end joins `item_offsets` (counted on
// from its last entry), a valid list sets its bit of `validity` (from bit `row` on), and the item
// rows the lists reference join `item_ranges`, touching ones merged. True when a list is null.
// `v`: the page's `count` offsets read for `local`.
// `item_offsets`: a std::vector<uint64_t> or an EndsBuffer.
template <class Ends>
Result<bool> scan_list_offsets(const uint64_t* v, const ListPage& page,
                               std::span<const RowRange> local, Ends& item_offsets,
                               uint8_t* validity, uint64_t row, std::vector<RowRange>& item_ranges) {
  const uint64_t adj = page.null_offset_adjustment;
  // Every writer lifts null lists by one more than the page's items: without that no entry
  // tells a null list from a valid one.
  if (adj == 0) {
    return std::unexpected(corrupt_page("a list page with a null_offset_adjustment of 0"));
  }
  // Entries past the items are refused below, so for those kept this is the entry mod adj.
  auto end_of = [&](uint64_t x) { return x >= adj ? x - adj : x; };
  const auto past_items = [] {
    return std::unexpected(corrupt_page("list offsets out of order or past the items"));
  };
  bool any_null = false;
  size_t cursor = 0;
  for (const auto& r : local) {
    uint64_t prev = 0;
    uint64_t prev_raw = 0;
    if (r.start > 0) {
      prev_raw = v[cursor++];
      prev = end_of(prev_raw);
      if (prev > page.num_items) return past_items();
    }
    const uint64_t first = prev;
    for (uint64_t i = r.start; i < r.end; ++i, ++row) {
      const uint64_t x = v[cursor++];
      const uint64_t end = end_of(x);
      if (end < prev) {
        return std::unexpected(corrupt_page(fmt::format(
            "End is less than start in window [{}, {}] with null_offset_adjustment={} we get "
            "start={} and end={}",
            prev_raw, x, adj, prev, end)));
      }
      if (end > page.num_items) return past_items();
      prev_raw = x;
      if (x < adj) {
        arrow::bit_util::set_bit(validity, static_cast<int64_t>(row));
      } else {
        any_null = true;
      }
      item_offsets.push_back(item_offsets.back() + (end - prev));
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
  return any_null;
}

template <class Ends>
Result<bool> read_list_offsets(PageDecoderFuture& offsets_page, const ListPage& page,
                               std::span<const RowRange> local, uint64_t count,
                               Ends& item_offsets, uint8_t* validity, uint64_t row,
                               std::vector<RowRange>& item_ranges) {
  TRY_ASSIGN(auto decoder, offsets_page.get());
  TRY_ASSIGN(auto block, decoder->decode(0, count));
  const auto* fixed = block.as_fixed_width();
  if (fixed == nullptr || fixed->bits_per_value != 64 || fixed->data.size() < count * 8) {
    return std::unexpected(corrupt_page("list offsets are not 64-bit values"));
  }
  return scan_list_offsets(fixed->data.arrow_buffer()->data_as<uint64_t>(), page, local,
                           item_offsets, validity, row, item_ranges);
}

Result<void> check_item_ranges(const std::vector<RowRange>& item_ranges,
                               const FieldScheduler& items) {
  if (!item_ranges.empty() && item_ranges.back().end > items.num_rows()) {
    return std::unexpected(corrupt_page("list offsets point past the items column"));
  }
  return {};
}

// Lists' ends (from 0) written straight into the buffer that becomes a large list's offsets.
class EndsBuffer {
 public:
  explicit EndsBuffer(uint64_t rows) : buffer_(static_cast<int64_t>((rows + 1) * 8)) {
    push_back(0);
  }
  uint64_t back() const { return last_; }
  void push_back(uint64_t end) {
    buffer_.append_value(end);
    last_ = end;
  }
  const uint64_t* data() const { return reinterpret_cast<const uint64_t*>(buffer_.data()); }
  // The ends as 64-bit list offsets; leaves this empty.
  arrow::BufferRef finish() { return buffer_.finish(); }

 private:
  arrow::MutableBuffer buffer_;
  uint64_t last_ = 0;
};

// The lists of a short read as their offsets are scanned, page after page: each list's end
// (counted from 0), its validity, and the item rows the lists reference.
class ListRows {
 public:
  static constexpr int64_t kSmallValidity = 64;

  explicit ListRows(uint64_t rows) : rows_(rows), ends_(rows) {
    // A few rows' bits stay inline unless a list is null.
    const auto bytes = arrow::bit_util::bytes_for_bits(static_cast<int64_t>(rows));
    if (bytes > kSmallValidity) large_.resize(bytes);
  }

  // The lists of `local` (rows of `page`) from the page's offsets `v`, read for them.
  Result<void> scan(const uint64_t* v, const ListPage& page, std::span<const RowRange> local) {
    TRY_ASSIGN(const bool nulls,
               scan_list_offsets(v, page, local, ends_, validity(), row_, item_ranges_));
    any_null_ = any_null_ || nulls;
    row_ += total_rows(local);
    return {};
  }
  // Reads the page's offsets, scheduled for `local`.
  Result<void> scan(PageDecoderFuture& offsets, const ListPage& page,
                    std::span<const RowRange> local, uint64_t count) {
    TRY_ASSIGN(const bool nulls, read_list_offsets(offsets, page, local, count, ends_, validity(),
                                                   row_, item_ranges_));
    any_null_ = any_null_ || nulls;
    row_ += total_rows(local);
    return {};
  }

  // The item rows the scanned lists reference, ascending (merged where they touch).
  const std::vector<RowRange>& item_ranges() const { return item_ranges_; }

  // The lists over their items, which must be the ones the offsets count.
  Result<arrow::ArrayDataRef> lists(const DataType& type, arrow::ArrayDataRef items) {
    // The offsets ascend by construction and the items were checked when decoded: what is left
    // to check is that the items are the ones the offsets count.
    if (static_cast<uint64_t>(items->length) != ends_.back() ||
        !(items->type == type.value_type())) {
      return std::unexpected(
          corrupt_page(fmt::format("lists of {} items read {} items of {}", ends_.back(),
                                   items->length, items->type.to_string())));
    }
    arrow::BufferRef offsets;
    if (type.id() == TypeId::kLargeList) {
      offsets = ends_.finish();
    } else {
      TRY_ASSIGN(offsets, list_offsets(ends_.data(), 0, rows_, false));
    }
    arrow::BufferRef nulls;
    int64_t null_count = 0;
    if (any_null_) {
      const auto bytes = arrow::bit_util::bytes_for_bits(static_cast<int64_t>(rows_));
      nulls = bytes > kSmallValidity ? large_.finish() : arrow::Buffer::copy(small_, bytes);
      null_count = static_cast<int64_t>(rows_) -
                   arrow::bit_util::count_set_bits(nulls->data(), 0, static_cast<int64_t>(rows_));
    }
    return arrow::ArrayData::make_unchecked(type, static_cast<int64_t>(rows_),
                                            {std::move(nulls), std::move(offsets)},
                                            {std::move(items)}, nullptr, 0, null_count);
  }

 private:
  uint8_t* validity() { return large_.size() > 0 ? large_.data() : small_; }

  uint64_t rows_;
  EndsBuffer ends_;
  uint8_t small_[kSmallValidity] = {};
  arrow::MutableBuffer large_;
  std::vector<RowRange> item_ranges_;
  bool any_null_ = false;
  uint64_t row_ = 0;  // lists scanned
};

// The rows of the items the lists reference; an empty array for none.
Result<FieldScheduler::ShortRows> item_rows(const ListRows& lists, const FieldScheduler& items,
                                            const DataType& type, const EncodingsIoRef& io,
                                            uint64_t top_level_row) {
  TRY(check_item_ranges(lists.item_ranges(), items));
  if (lists.item_ranges().empty()) {
    return FieldScheduler::ShortRows{nullptr, arrow::new_empty_array(type.value_type())->data()};
  }
  return items.short_rows(lists.item_ranges(), io, top_level_row);
}

// The lists of a short read: offsets pages still to scan, then their items, read once all
// offsets are known (or already on their way).
class ListShortRead final : public ShortRead {
 public:
  struct Page {
    PageDecoderFuture offsets;
    ListPage page;
    std::vector<RowRange> local;
    uint64_t count;  // offsets read: each range's rows and the end before it
    arrow::BufferRef held;  // set: the `count` offsets, read when scheduled (the future is unused)
    bool held_nullable = false;  // they came from a page with a validity bitmap
  };
  ListShortRead(DataType type, ListRows lists, std::vector<Page> pages,
                std::optional<FieldScheduler::ShortRows> items, FieldSchedulerRef items_scheduler,
                EncodingsIoRef io, uint64_t top_level_row)
      : type_(std::move(type)),
        lists_(std::move(lists)),
        pages_(std::move(pages)),
        items_(std::move(items)),
        items_scheduler_(std::move(items_scheduler)),
        io_(std::move(io)),
        top_level_row_(top_level_row) {}

  Result<ArrayRef> finish() override {
    for (auto& p : pages_) {
      if (p.held) {
        // Offsets are plain values: a page of them with a validity bitmap is damaged.
        if (p.held_nullable) {
          return std::unexpected(corrupt_page("list offsets are not 64-bit values"));
        }
        TRY(lists_.scan(p.held->data_as<uint64_t>(), p.page, p.local));
      } else {
        TRY(lists_.scan(p.offsets, p.page, p.local, p.count));
      }
    }
    if (!items_) {
      TRY_ASSIGN(items_, item_rows(lists_, *items_scheduler_, type_, io_, top_level_row_));
    }
    TRY_ASSIGN(auto items, short_rows_data(std::move(*items_)));
    TRY_ASSIGN(auto lists, lists_.lists(type_, std::move(items)));
    return arrow::make_array(std::move(lists));
  }

 private:
  DataType type_;
  ListRows lists_;
  std::vector<Page> pages_;
  std::optional<FieldScheduler::ShortRows> items_;  // set: the items are read already
  FieldSchedulerRef items_scheduler_;
  EncodingsIoRef io_;
  uint64_t top_level_row_;
};

// Reads a page's offsets, then schedules the items they point at (all of them, through a job
// of the items scheduler run to its end). Runs in a task: scheduling never waits for offsets.
Result<ListLoaded> load_list_page(PageDecoderFuture offsets_page, const ListPage& page,
                                  const std::vector<RowRange>& local, uint64_t count,
                                  const FieldSchedulerRef& items_scheduler,
                                  const EncodingsIoRef& io,
                                  std::unique_ptr<PriorityRange> priority) {
  const uint64_t rows = total_rows(local);
  auto item_offsets = std::make_shared<std::vector<uint64_t>>();
  item_offsets->reserve(rows + 1);
  item_offsets->push_back(0);
  arrow::MutableBuffer validity(arrow::bit_util::bytes_for_bits(static_cast<int64_t>(rows)));
  validity.resize(arrow::bit_util::bytes_for_bits(static_cast<int64_t>(rows)));
  ListLoaded loaded;
  std::vector<RowRange> item_ranges;
  TRY_ASSIGN(loaded.any_null, read_list_offsets(offsets_page, page, local, count, *item_offsets,
                                                validity.data(), 0, item_ranges));
  loaded.validity = validity.finish();
  TRY(check_item_ranges(item_ranges, *items_scheduler));
  if (!item_ranges.empty()) {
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

// The offsets of `local` (rows of a page) a read takes: each range also reads the offset
// before it, the end of the list before its first. Those of one range (a narrow read's) are
// kept inline.
class OffsetRanges {
 public:
  explicit OffsetRanges(std::span<const RowRange> local) {
    if (local.size() == 1) {
      one_ = of(local[0]);
      count_ = one_.size();
      inline_ = true;
      return;
    }
    many_.reserve(local.size());
    for (const auto& r : local) {
      many_.push_back(of(r));
      count_ += many_.back().size();
    }
  }
  OffsetRanges(const OffsetRanges&) = delete;
  OffsetRanges& operator=(const OffsetRanges&) = delete;

  std::span<const RowRange> ranges() const {
    return inline_ ? std::span<const RowRange>(&one_, 1) : std::span<const RowRange>(many_);
  }
  // The offsets read.
  uint64_t count() const { return count_; }

 private:
  static RowRange of(const RowRange& r) { return {r.start > 0 ? r.start - 1 : 0, r.end}; }

  RowRange one_{0, 0};
  std::vector<RowRange> many_;
  uint64_t count_ = 0;
  bool inline_ = false;
};

// Submits the offsets of `local` (rows of `page`); `count` becomes the offsets read.
PageDecoderFuture schedule_offsets(const ListPage& page, std::span<const RowRange> local,
                                   const EncodingsIoRef& io, uint64_t priority, uint64_t& count) {
  const OffsetRanges offsets(local);
  count = offsets.count();
  return page.offsets->schedule_ranges(offsets.ranges(), io, priority);
}

// The offsets pages hold 64-bit values.
const DataType& offsets_type() {
  static const DataType type = DataType::uint64();
  return type;
}

Result<std::unique_ptr<ShortRead>> ListFieldScheduler::short_read(
    const std::vector<RowRange>& ranges, const EncodingsIoRef& io, uint64_t top_level_row) const {
  TRY_ASSIGN(auto rows, short_rows(ranges, io, top_level_row));
  if (rows.read) return std::move(rows.read);
  return ready_short_read(arrow::make_array(std::move(rows.data)));
}

Result<FieldScheduler::ShortRows> ListFieldScheduler::short_rows(const std::vector<RowRange>& ranges,
                                                                const EncodingsIoRef& io,
                                                                uint64_t top_level_row) const {
  TRY(check_ranges(ranges, num_rows_));
  const uint64_t rows = total_rows(ranges);
  ListRows lists(rows);
  // Offsets whose bytes are held are scanned at once, while every page before was: there is
  // nothing to wait for. From the first page that is not, the pages wait for finish().
  std::vector<ListShortRead::Page> pages;
  std::optional<TorvoError> failed;
  // The lists `local` of `page`, whose reads take `priority`.
  const auto take = [&](const ListPage& page, std::span<const RowRange> local, uint64_t priority) {
    const OffsetRanges offsets_read(local);
    const std::span<const RowRange> offset_ranges = offsets_read.ranges();
    if (pages.empty() && !failed && io->caller_waits) {
      if (auto values = page.offsets->held_plain(offset_ranges, io, 64)) {
        if (auto scanned = lists.scan((*values)->data_as<uint64_t>(), page, local); !scanned) {
          // Reported by finish(), as the scheduled road reports it; the other pages are still
          // read as that road reads them.
          failed = std::move(scanned).error();
        }
        return;
      }
    }
    std::optional<PageScheduler::HeldRows> held;
    if (io->caller_waits) held = page.offsets->held_rows(offset_ranges, io, offsets_type(), priority);
    if (!held) held = PageScheduler::HeldRows{nullptr, std::nullopt};
    PageDecoderFuture offsets = held->page   ? std::move(*held->page)
                                : held->data ? PageDecoderFuture()
                                             : page.offsets->schedule_ranges(offset_ranges, io, priority);
    arrow::BufferRef values = held->data ? held->data->buffers[1] : nullptr;
    pages.push_back({std::move(offsets), page, std::vector<RowRange>(local.begin(), local.end()),
                     offsets_read.count(), std::move(values), held->nullable});
  };
  // One range inside one page (a narrow read's usual shape) needs no walk.
  std::optional<size_t> one_page;
  if (ranges.size() == 1 && ranges[0].size() > 0) {
    const auto after = std::upper_bound(starts_.begin(), starts_.end() - 1, ranges[0].start);
    const auto page_idx = static_cast<size_t>(after - starts_.begin()) - 1;
    if (ranges[0].end <= starts_[page_idx + 1]) one_page = page_idx;
  }
  if (one_page) {
    const uint64_t start = starts_[*one_page];
    const RowRange local[] = {{ranges[0].start - start, ranges[0].end - start}};
    take(pages_[*one_page], local, top_level_row);
  } else {
    PageWalk walk(starts_, ranges);
    for (uint64_t left = rows, row = top_level_row; left > 0;) {
      TRY_ASSIGN(auto step, walk.next());
      const uint64_t page_rows = total_rows(step.second);
      take(pages_[step.first], step.second, row);
      row += page_rows;
      left -= page_rows;
    }
  }
  if (failed) return ShortRows{ready_short_read(std::unexpected(std::move(*failed))), nullptr};
  if (!pages.empty()) {
    return ShortRows{std::make_unique<ListShortRead>(type_, std::move(lists), std::move(pages),
                                                     std::nullopt, items_, io, top_level_row),
                     nullptr};
  }
  // Every offset is in hand: the items are read now, and lists whose items were built at once
  // are built too.
  auto items = item_rows(lists, *items_, type_, io, top_level_row);
  if (!items) return ShortRows{ready_short_read(std::unexpected(std::move(items).error())), nullptr};
  if (items->read) {
    return ShortRows{std::make_unique<ListShortRead>(type_, std::move(lists),
                                                     std::vector<ListShortRead::Page>{},
                                                     std::move(*items), items_, io, top_level_row),
                     nullptr};
  }
  auto built = lists.lists(type_, std::move(items->data));
  if (!built) return ShortRows{ready_short_read(std::unexpected(std::move(built).error())), nullptr};
  return ShortRows{nullptr, std::move(*built)};
}

Result<std::unique_ptr<FieldDecoder>> ListFieldScheduler::decoder_for_page(
    size_t page_idx, const std::vector<RowRange>& local, uint64_t rows,
    const SchedulingContext& context, const PriorityRange& priority) const {
  const ListPage& page = pages_[page_idx];
  uint64_t count = 0;
  auto offsets = schedule_offsets(page, local, context.io, priority.current_priority(), count);
  auto pending = load_after(context.io, [offsets = std::move(offsets), page, local, count,
                                         items = items_, io = context.io,
                                         priority = priority.clone()]() mutable {
    return load_list_page(std::move(offsets), page, local, count, items, io, std::move(priority));
  });
  return std::unique_ptr<FieldDecoder>(
      std::make_unique<ListFieldDecoder>(type_, rows, std::move(pending)));
}

}  // namespace

FieldSchedulerRef make_list_scheduler(DataType type, std::vector<ListPage> pages,
                                      FieldSchedulerRef items, FieldSchedulerRef offsets) {
  return std::make_shared<ListFieldScheduler>(std::move(type), std::move(pages), std::move(items),
                                              std::move(offsets));
}

}  // namespace torvo::encoding::detail
