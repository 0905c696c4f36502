// Read side of 2.0 pages: the page scheduler tree built from a page's description.
//
//   page_scheduler_for(encoding, page buffer positions, type) -> PageScheduler
//   scheduler->schedule_ranges(row ranges, io, top_level_row) -> PageDecoderFuture
//   future.get() -> PhysicalPageDecoder (loaded);  decoder->decode(rows_to_skip, num_rows)
// schedule_ranges submits every read it can compute from the ranges before it returns; the
// future only waits (a binary page's byte reads, which need its indices first, are submitted by
// a task the call starts). Rows of a loaded page count over the scheduled ranges laid end to
// end. Everything read from the file is checked before use: a damaged page gives CorruptFile.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/buffer.h"
#include "platform/arrow/type.h"
#include "platform/runtime/future.h"
#include "torvo/core/error.h"
#include "torvo/encoding/v2/array_encoding.h"
#include "torvo/encoding/v2/page_data.h"
#include "torvo/io/encodings_io.h"
#include "torvo/io/io_runtime.h"
#include "torvo/io/row_range.h"

namespace torvo::encoding {

using io::RowRange;

// Where one buffer of a page lies in the file.
struct BufferPosition {
  uint64_t position = 0;
  uint64_t size = 0;
};

using EncodingsIoRef = std::shared_ptr<const io::TorvoEncodingsIo>;

// The future of a pool task that holds the file's I/O: dropped unwaited, it waits for the task,
// so no page load outlives the read that started it. A deferred one holds the work itself, runs
// it in get() on the waiting thread, and dropped unwaited never starts it. A shared one is both:
// the work is queued on the pool and also kept here, and whichever comes first runs it, the
// pool's thread or the thread that waits (or drops it, which then never starts it). A waiter
// never waits for a task still queued behind pool threads that may themselves be waiting for
// what only this waiter's progress frees.
template <class T>
class WaitedOnDrop {
  struct Shared {
    explicit Shared(std::move_only_function<T()> w) : work(std::move(w)) {}
    std::atomic<bool> claimed{false};
    std::move_only_function<T()> work;  // taken by whoever claims it
    bool claim() { return !claimed.exchange(true, std::memory_order_acq_rel); }
  };

 public:
  explicit WaitedOnDrop(runtime::Future<T> future) : future_(std::move(future)) {}
  static WaitedOnDrop deferred(std::move_only_function<T()> work) {
    WaitedOnDrop out{runtime::Future<T>()};
    out.work_ = std::move(work);
    return out;
  }
  static WaitedOnDrop shared_with(runtime::ThreadPool& pool, std::move_only_function<T()> work) {
    WaitedOnDrop out{runtime::Future<T>()};
    out.shared_ = std::make_shared<Shared>(std::move(work));
    out.claimed_ = pool.submit([shared = out.shared_]() -> std::optional<T> {
      if (!shared->claim()) return std::nullopt;  // the waiter runs it
      auto work = std::move(shared->work);
      return work();
    });
    return out;
  }
  WaitedOnDrop(WaitedOnDrop&&) noexcept = default;
  WaitedOnDrop& operator=(WaitedOnDrop&&) = delete;
  ~WaitedOnDrop() {
    if (future_.valid()) future_.wait();
    if (shared_ && !shared_->claim() && claimed_.valid()) claimed_.wait();
    if (shared_) shared_->work = nullptr;
  }
  bool valid() const { return future_.valid() || static_cast<bool>(work_) || shared_ != nullptr; }
  runtime::JoinResult<T> get() {
    if (shared_) {
      auto shared = std::move(shared_);
      if (shared->claim()) {
        auto work = std::move(shared->work);
        return runtime::detail::invoke_catching(work);
      }
      auto ran = claimed_.get();  // the pool's thread runs it
      if (!ran) return std::unexpected(std::move(ran).error());
      return std::move(**ran);
    }
    if (!work_) return future_.get();
    auto work = std::move(work_);
    work_ = nullptr;
    return runtime::detail::invoke_catching(work);
  }

 private:
  runtime::Future<T> future_;
  std::move_only_function<T()> work_;
  std::shared_ptr<Shared> shared_;
  runtime::Future<std::optional<T>> claimed_;
};

// The second phase of a page load, after reads submitted by the first: a task of the I/O pool
// that the waiting thread runs itself if no pool thread has started it, or deferred to the
// waiting thread when `io` says the caller waits there at once.
template <class F>
auto load_after(const EncodingsIoRef& io, F work) -> WaitedOnDrop<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  if (io->caller_waits) return WaitedOnDrop<T>::deferred(std::move(work));
  return WaitedOnDrop<T>::shared_with(io::io_pool(), std::move(work));
}

class PhysicalPageDecoder {
 public:
  virtual ~PhysicalPageDecoder() = default;
  virtual Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const = 0;
};
using PhysicalPageDecoderRef = std::shared_ptr<const PhysicalPageDecoder>;

// The loaded page of one schedule_ranges call. Owns what it needs (never the scheduler), may
// move to another thread, and is waited on once.
class PageDecoderFuture {
 public:
  using Wait = std::move_only_function<Result<PhysicalPageDecoderRef>()>;
  PageDecoderFuture() = default;
  explicit PageDecoderFuture(Wait wait) : wait_(std::move(wait)) {}
  static PageDecoderFuture ready(Result<PhysicalPageDecoderRef> result);

  Result<PhysicalPageDecoderRef> get();
  // Resolved already: get() does not wait.
  bool is_ready() const { return ready_.has_value(); }

 private:
  Wait wait_;
  std::optional<Result<PhysicalPageDecoderRef>> ready_;
};

class PageScheduler {
 public:
  virtual ~PageScheduler() = default;
  // The type name, then its fields: "Name { field: value, ... }".
  virtual std::string debug_string() const = 0;
  // `ranges` ascend and do not overlap; they are rows of this page. `top_level_row` is the
  // priority of every read.
  virtual PageDecoderFuture schedule_ranges(std::span<const RowRange> ranges,
                                            const EncodingsIoRef& io,
                                            uint64_t top_level_row) const = 0;
  // What held_rows gives: the rows' array, or the page as schedule_ranges gives it when only a
  // part of it was held (that part read and counted once).
  struct HeldRows {
    arrow::ArrayDataRef data;  // the rows (unset: `page`)
    std::optional<PageDecoderFuture> page;
    bool nullable = false;  // the page has a validity bitmap (whether or not a row is null)
  };
  // For a caller that waits at once (io->caller_waits) and does not validate values: the rows
  // of `ranges` as the array of `type` that scheduling and decoding them would give, built now
  // from bytes already in memory (counted as that read would be). Nullopt, with nothing read or
  // counted, wherever the page takes the usual road (its reports and errors included).
  virtual std::optional<HeldRows> held_rows(std::span<const RowRange> ranges,
                                            const EncodingsIoRef& io, const arrow::DataType& type,
                                            uint64_t top_level_row) const;
  // For a caller that waits at once: the values of `ranges` laid end to end, when the page holds
  // plain values `bits` wide without a validity bitmap and their bytes are held (counted as
  // schedule_ranges would count them). Nullopt, with nothing read or counted, otherwise.
  virtual std::optional<arrow::BufferRef> held_plain(std::span<const RowRange> ranges,
                                                     const EncodingsIoRef& io, uint64_t bits) const;
};
using PageSchedulerRef = std::shared_ptr<const PageScheduler>;

// The buffers of a page's reads (request order), waiting for them if need be.
Result<std::vector<arrow::BufferRef>> page_buffers(io::EncodingsReadFuture& reads);

// Submits `ranges` now; the future waits for them and hands the buffers (request order) to
// `then`, a callable (std::vector<arrow::BufferRef>) -> Result<PhysicalPageDecoderRef>.
template <class Then>
PageDecoderFuture read_then(const EncodingsIoRef& io, std::vector<io::ByteRange> ranges,
                            uint64_t priority, Then then) {
  auto reads = io->submit_request(std::move(ranges), priority);
  // The caller waits for the page at once and its bytes are already in memory: the page loads
  // now, with no closure kept for the wait.
  if (io->caller_waits && reads.ready()) {
    auto buffers = page_buffers(reads);
    if (!buffers) return PageDecoderFuture::ready(std::unexpected(std::move(buffers).error()));
    return PageDecoderFuture::ready(then(std::move(*buffers)));
  }
  return PageDecoderFuture([reads = std::move(reads), then = std::move(then)]() mutable
                           -> Result<PhysicalPageDecoderRef> {
    TRY_ASSIGN(auto buffers, page_buffers(reads));
    return then(std::move(buffers));
  });
}

Result<PageSchedulerRef> page_scheduler_for(const ArrayEncoding& encoding,
                                            std::span<const BufferPosition> buffers,
                                            const arrow::DataType& type);

TorvoError corrupt_page(std::string message, Location loc = Location::current());

// Bytes one value of a packed struct child takes in a row (fixed-size lists multiply out);
// none for types without a whole-byte fixed width, and for one past 2^64 bytes.
std::optional<uint64_t> packed_width(const arrow::DataType& type);

}  // namespace torvo::encoding
