// 2.0 primitive fields: page walks over a column's pages and the decoders of their rows.
#include <atomic>
#include <mutex>

#include "torvo/encoding/v2/decoder_internal.h"
#include "torvo/encoding/v2/page_data.h"

namespace torvo::encoding::detail {

namespace {

using arrow::ArrayRef;
using arrow::DataType;
using arrow::TypeId;

// A deferred decode: draining only records which window of a loaded page is wanted, and the
// decompression and conversion to Arrow happen in decode(). Several tasks can point at the same
// page with different windows, so the page is held through a ref and lives until the last of them
// is gone.
class PrimitiveDecodeTask final : public DecodeArrayTask {
 public:
  PrimitiveDecodeTask(PhysicalPageDecoderRef page, uint64_t skip, uint64_t n, DataType type,
                      bool validate)
      : page_(std::move(page)), skip_(skip), n_(n), type_(std::move(type)), validate_(validate) {}

  Result<ArrayRef> decode() override {
    return decode_page_rows(*page_, skip_, n_, type_, validate_);
  }

 private:
  PhysicalPageDecoderRef page_;
  uint64_t skip_;
  uint64_t n_;
  DataType type_;
  bool validate_;
};

// The pages of a short read, each decoded whole for its scheduled rows.
class PrimitiveShortRead final : public ShortRead {
 public:
  // Exactly one source is used per entry. With held null, the rows come from waiting on the
  // future; otherwise the array data is already complete.
  struct Page {
    PageDecoderFuture page;
    uint64_t rows;
    arrow::ArrayDataRef held;  // set: the page's rows, built when scheduled (the future is unused)
  };
  PrimitiveShortRead(std::vector<Page> pages, DataType type, bool validate)
      : pages_(std::move(pages)), type_(std::move(type)), validate_(validate) {}

  // Waits on the pages in row order and consumes them, so it is good for one call. With no pages,
  // as for a request of zero rows, the join gets an empty list and has only type_ to build its
  // result from.
  Result<ArrayRef> finish() override {
    if (pages_.size() == 1) return page_rows(pages_[0]);
    std::vector<ArrayRef> arrays;
    arrays.reserve(pages_.size());
    for (auto& p : pages_) {
      TRY_ASSIGN(auto array, page_rows(p));
      arrays.push_back(std::move(array));
    }
    return join_arrays(std::move(arrays), type_);
  }

 private:
  // Skip is 0 because the page was scheduled for just the wanted ranges, so its decoder's first
  // row is the first row asked for. The held data is moved out even though the method is const,
  // since the entry comes in by mutable reference.
  Result<ArrayRef> page_rows(Page& p) const {
    if (p.held) return arrow::make_array(std::move(p.held));
    TRY_ASSIGN(auto page, p.page.get());
    return decode_page_rows(*page, 0, p.rows, type_, validate_);
  }

 public:

 private:
  std::vector<Page> pages_;
  DataType type_;
  bool validate_;
};

// The scheduled rows of one page; loads the page on the first wait.
class PrimitiveFieldDecoder final : public FieldDecoder {
 public:
  PrimitiveFieldDecoder(DataType type, bool should_validate, PageDecoderFuture page,
                        uint64_t num_rows, uint32_t column_index)
      : type_(std::move(type)),
        should_validate_(should_validate),
        pending_(std::move(page)),
        num_rows_(num_rows),
        column_index_(column_index) {}

  std::string debug_string() const override {
    return fmt::format("PrimitiveFieldDecoder {{ data_type: {}, num_rows: {}, rows_drained: {} }}",
                       type_.to_string(), num_rows_, rows_drained_);
  }
  // The row argument is ignored: a page arrives as a whole, so the first wait makes all its
  // scheduled rows available and later waits return at once.
  Result<void> wait_for_loaded(uint64_t) override {
    if (page_ == nullptr) {
      TRY_ASSIGN(page_, pending_.get());
    }
    return {};
  }
  // Goes from 0 straight to the full count; there is no partly loaded state.
  uint64_t rows_loaded() const override { return page_ ? num_rows_ : 0; }
  uint64_t num_rows() const override { return num_rows_; }
  uint64_t rows_drained() const override { return rows_drained_; }
  // Hands out consecutive windows and decodes nothing itself. With 100 scheduled rows, drain(30)
  // then drain(50) give tasks with (skip 0, n 30) and (skip 30, n 50), after which 20 rows are
  // left and drain(21) is refused. A wait must have succeeded first, because the task needs the
  // loaded page.
  Result<DrainedTask> drain(uint64_t n) override {
    if (page_ == nullptr) {
      return std::unexpected(TorvoError::internal(fmt::format(
          "drain was called on primitive field decoder for data type {} on column {} but the "
          "decoder was never awaited",
          type_.to_string(), column_index_)));
    }
    // Rows past the page's would make a task that reads beyond the loaded page.
    if (n > rows_left()) {
      return std::unexpected(TorvoError::internal(fmt::format(
          "{} rows drained from a primitive field decoder with {} left", n, rows_left())));
    }
    // Built before the counter moves, since rows_drained_ is this task's skip. The page ref is
    // copied, not moved, so later drains can still use it.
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
  uint32_t column_index_;
};

std::string page_list(const std::vector<PrimitivePage>& pages) {
  std::vector<std::string> parts;
  for (const auto& p : pages) {
    parts.push_back(fmt::format("PrimitivePage {{ scheduler: {}, num_rows: {}, page_index: {} }}",
                                p.scheduler ? p.scheduler->debug_string() : "(made when read)",
                                p.rows, p.page_index));
  }
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

// Maps field rows to pages and starts their reads, either step by step through a PageWalkJob or
// all at once through short_rows. Its methods are const and the page layout is fixed after
// construction; the only state that changes is the set of page schedulers made on demand, guarded
// by made_mu_ and made_at_.
class PrimitiveFieldScheduler final : public FieldScheduler {
 public:
  static constexpr const char* kJobName = "PrimitiveFieldSchedulingJob";

  // The initializers feed each other: starts_ is computed from pages_, and num_rows_ is its last
  // entry. Members are initialized in declaration order, so pages_, starts_ and num_rows_ must
  // stay declared in that order.
  PrimitiveFieldScheduler(DataType type, std::vector<PrimitivePage> pages, bool should_validate,
                          uint32_t column_index, std::shared_ptr<const PageDescriptions> source)
      : type_(std::move(type)),
        pages_(std::move(pages)),
        should_validate_(should_validate),
        column_index_(column_index),
        starts_(detail::page_starts(pages_)),
        num_rows_(starts_.back()),
        source_(std::move(source)) {
    // Both arrays get their full size here and are never resized, so a slot can be read without
    // the lock while another is being filled. The atomics start as null, meaning not made yet.
    if (source_) {
      made_.resize(pages_.size());
      made_at_ = std::make_unique<std::atomic<const PageScheduler*>[]>(pages_.size());
    }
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
    return std::make_unique<PageWalkJob<PrimitiveFieldScheduler>>(*this, ranges);
  }
  uint64_t num_rows() const override { return num_rows_; }
  bool short_reads() const override { return true; }
  Result<std::unique_ptr<ShortRead>> short_read(const std::vector<RowRange>& ranges,
                                                const EncodingsIoRef& io,
                                                uint64_t top_level_row) const override {
    TRY_ASSIGN(auto rows, short_rows(ranges, io, top_level_row));
    if (rows.read) return std::move(rows.read);
    return ready_short_read(arrow::make_array(std::move(rows.data)));
  }
  // Returns either a read to finish later or finished data, never both. Reads for all touched
  // pages are started before it returns.
  Result<ShortRows> short_rows(const std::vector<RowRange>& ranges, const EncodingsIoRef& io,
                               uint64_t top_level_row) const override {
    TRY(check_ranges(ranges, num_rows_));
    std::vector<PrimitiveShortRead::Page> pages;
    // Rows of a page whose bytes are held are built at once (a narrow read of a kept file):
    // there is nothing to wait for.
    const bool try_held = io->caller_waits && !should_validate_;
    const auto add_page = [&](const PageScheduler& scheduler, const std::vector<RowRange>& local,
                              uint64_t rows, uint64_t priority) {
      // held_rows is not told about validation, so fields that validate skip this branch and go
      // through decode_page_rows. An empty answer falls through to a normal scheduled read.
      if (try_held) {
        if (auto held = scheduler.held_rows(local, io, type_, priority)) {
          if (held->page) {
            pages.push_back({std::move(*held->page), rows, nullptr});
          } else {
            pages.push_back({PageDecoderFuture(), rows, std::move(held->data)});
          }
          return;
        }
      }
      pages.push_back({scheduler.schedule_ranges(local, io, priority), rows, nullptr});
    };
    // One range inside one page (a narrow read's usual shape) needs no walk.
    if (ranges.size() == 1 && ranges[0].size() > 0) {
      const RowRange& r = ranges[0];
      // The last entry of starts_ is the total, not a page, so it is left out of the search and
      // page_idx + 1 stays a valid index. With starts {0, 100, 150} and range 120..140, the search
      // over {0, 100} runs to its end, giving page 1 with start 100.
      const auto after = std::upper_bound(starts_.begin(), starts_.end() - 1, r.start);
      const auto page_idx = static_cast<size_t>(after - starts_.begin()) - 1;
      const uint64_t start = starts_[page_idx];
      // A range that crosses into the next page, such as 90..120 with starts {0, 100, 150}, is
      // left to the walk below.
      if (r.end <= starts_[page_idx + 1]) {
        TRY_ASSIGN(const PageScheduler* const scheduler, page_scheduler(page_idx));
        // Page schedulers count rows from their own page's start: 120..140 in a page starting at
        // 100 becomes 20..40.
        const RowRange local[] = {{r.start - start, r.end - start}};
        // The page's rows built at once are the answer, with no page list or read.
        if (try_held) {
          if (auto held = scheduler->held_rows(local, io, type_, top_level_row)) {
            if (!held->page) return ShortRows{nullptr, std::move(held->data)};
            pages.push_back({std::move(*held->page), r.size(), nullptr});
          }
        }
        // Still empty means no held page was found or none was looked for, so the read is
        // scheduled now.
        if (pages.empty()) {
          pages.push_back({scheduler->schedule_ranges(local, io, top_level_row), r.size(), nullptr});
        }
        return ShortRows{
            std::make_unique<PrimitiveShortRead>(std::move(pages), type_, should_validate_),
            nullptr};
      }
    }
    PageWalk walk(starts_, ranges);
    // Counting down the rows ends the walk exactly at the last page and never calls next() for an
    // empty request. For 90..120 over starts {0, 100, 150}, left goes 30, 20, 0.
    for (uint64_t left = total_rows(ranges); left > 0;) {
      TRY_ASSIGN(auto step, walk.next());
      const uint64_t rows = total_rows(step.second);
      TRY_ASSIGN(const PageScheduler* const scheduler, page_scheduler(step.first));
      add_page(*scheduler, step.second, rows, top_level_row);
      // Each page's read takes the priority of the first output row it serves: in that example
      // page 0 keeps the request's top_level_row and page 1 gets it plus 10.
      top_level_row += rows;
      left -= rows;
    }
    return ShortRows{
        std::make_unique<PrimitiveShortRead>(std::move(pages), type_, should_validate_), nullptr};
  }

  const std::vector<uint64_t>& page_starts() const { return starts_; }
  // Starts the page's read immediately; the decoder only holds the future. The rows argument must
  // equal the total of local, because the decoder bounds its drains by it.
  Result<std::unique_ptr<FieldDecoder>> decoder_for_page(size_t page_idx,
                                                         const std::vector<RowRange>& local,
                                                         uint64_t rows,
                                                         const SchedulingContext& context,
                                                         const PriorityRange& priority) const {
    TRY_ASSIGN(const PageScheduler* const scheduler, page_scheduler(page_idx));
    auto page = scheduler->schedule_ranges(local, context.io, priority.current_priority());
    return std::unique_ptr<FieldDecoder>(
        std::make_unique<PrimitiveFieldDecoder>(type_, should_validate_, std::move(page), rows,
                                                column_index_));
  }

 private:
  // The page's scheduler; one the source describes is made by the first read that reaches it.
  // Kept as long as this scheduler, which outlives every read through it.
  Result<const PageScheduler*> page_scheduler(size_t page_idx) const {
    const PrimitivePage& p = pages_[page_idx];
    if (p.scheduler) return p.scheduler.get();
    // Made already: found without the lock.
    if (source_) {
      // The acquire pairs with the release store in make_page_scheduler, so a reader that sees the
      // pointer also sees a fully built scheduler.
      if (const PageScheduler* made = made_at_[page_idx].load(std::memory_order_acquire)) {
        return made;
      }
    }
    return make_page_scheduler(page_idx);
  }
  // The first read of a page the source describes makes its scheduler (page_scheduler).
  [[gnu::noinline]] Result<const PageScheduler*> make_page_scheduler(size_t page_idx) const {
    const PrimitivePage& p = pages_[page_idx];
    // Must come before made_ is indexed, which is empty when there is no source.
    if (!source_) return std::unexpected(TorvoError::internal("a page without its scheduler"));
    std::lock_guard lock(made_mu_);
    // Checked again under the lock: two reads can both find the atomic null, and the one that
    // waited must use the first one's scheduler instead of replacing it while it is in use.
    if (made_[page_idx]) return made_[page_idx].get();
    // The source is asked by the page's own page_index, while made_ and made_at_ go by position in
    // pages_. An error returns before anything is published, so the next read of the page tries
    // again.
    TRY_ASSIGN(auto info, source_->page(p.page_index));
    if (info->encoding == nullptr) return std::unexpected(corrupt_page("page without encoding"));
    TRY_ASSIGN(made_[page_idx], page_scheduler_for(*info->encoding, info->buffers, type_));
    // Published only once made_ owns the scheduler, as the atomic holds a plain pointer.
    made_at_[page_idx].store(made_[page_idx].get(), std::memory_order_release);
    return made_[page_idx].get();
  }

  DataType type_;
  std::vector<PrimitivePage> pages_;
  bool should_validate_;
  uint32_t column_index_;
  std::vector<uint64_t> starts_;
  uint64_t num_rows_;
  std::shared_ptr<const PageDescriptions> source_;
  mutable std::mutex made_mu_;
  mutable std::vector<PageSchedulerRef> made_;  // by position in pages_, with a source
  // made_'s schedulers once made, for the reads that find them without the lock.
  std::unique_ptr<std::atomic<const PageScheduler*>[]> made_at_;
};

}  // namespace

Result<ArrayRef> decode_page_rows(const PhysicalPageDecoder& page, uint64_t skip, uint64_t n,
                                  const DataType& type, bool validate) {
  TRY_ASSIGN(auto block, page.decode(skip, n));
  // Checked before conversion, so a damaged page that yields too few or too many values is
  // reported as corrupt instead of becoming an array of the wrong length.
  if (block.num_values() != n) {
    return std::unexpected(corrupt_page(
        fmt::format("page decoded {} values where {} were asked", block.num_values(), n)));
  }
  TRY_ASSIGN(auto array, to_arrow(std::move(block), type, validate));
  if (type.id() == TypeId::kDictionary) {
    TRY_ASSIGN(array, normalize_dictionary(array));
  }
  return array;
}

// The source may be null only if every page that will be read carries its own scheduler; otherwise
// reading that page returns an internal error.
FieldSchedulerRef make_primitive_scheduler(DataType type, std::vector<PrimitivePage> pages,
                                           bool should_validate, uint32_t column_index,
                                           std::shared_ptr<const PageDescriptions> source) {
  return std::make_shared<const PrimitiveFieldScheduler>(
      std::move(type), std::move(pages), should_validate, column_index, std::move(source));
}

}  // namespace torvo::encoding::detail
