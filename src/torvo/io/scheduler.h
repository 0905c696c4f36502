// ScanScheduler: the read scheduler of one scan (or one component that reads files). A file's
// FileScheduler takes lists of byte ranges at a priority and answers one buffer per range. In
// between, ranges within one block of each other are merged, long ranges are cut at the store's
// largest read, and the reads of all files queue in one priority queue (smaller = more urgent).
// Reads start only as far as three budgets allow: reads in flight (the store's I/O parallelism),
// bytes read but not yet taken by their requesters (io_buffer_bytes), and the process-wide read
// limit (TORVO_PROCESS_IO_THREADS_LIMIT). A read at least as urgent as every read in flight
// starts even when the byte budget is spent, so the most urgent work never waits for read-ahead.
//
// Full mode starts each read as soon as the budgets allow; the decision is taken at every event
// that can free budget (a submission, a finished read, a reply taken, a process permit given
// back), so no thread is parked waiting for them. A started read runs on the requester's thread
// when it waits (or is about to, in read_now), otherwise as a task of the I/O pool, whichever
// claims it first; a requester that has its answer also runs a few reads of requesters that
// sleep, so that a read slot never waits for a thread to wake up. Lite mode
// (TORVO_USE_LITE_SCHEDULER) starts no task: each requester performs its own reads inside
// ReadFuture::get(), in budget order.
//
//   TRY_ASSIGN(auto scheduler, ScanScheduler::make(store,
//   SchedulerConfig::for_io_parallelism(*store))); CachedFileSize size; TRY_ASSIGN(FileScheduler
//   file, scheduler->open_file(path, size)); ReadFuture f = file.submit_request({{0, 100}, {4196,
//   4300}}, /*priority=*/0); TRY_ASSIGN(std::vector<Bytes> buffers, f.get());
//
// Thread-safe: any thread may submit; a ReadFuture is waited on by one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "torvo/core/debug_text.h"
#include "torvo/core/error.h"
#include "torvo/io/object_store.h"
#include "torvo/io/traits.h"

namespace torvo::io {

using Priority = unsigned __int128;  // file base priority in the upper 64 bits

struct SchedulerConfig {
  static constexpr std::uint64_t kBufferBytesPerRead = 32 * 1024 * 1024;
  // The largest budget both modes take: in effect no limit.
  static constexpr std::uint64_t kNoByteLimit = std::numeric_limits<std::int64_t>::max();

  std::uint64_t io_buffer_bytes = 0;
  bool use_lite = false;

  // 32 MiB per concurrent read of the store, no limit when that overflows; lite mode when
  // TORVO_USE_LITE_SCHEDULER is set.
  static Result<SchedulerConfig> for_io_parallelism(const ObjectStore& store);
};

struct ScanSchedulerStats {
  std::uint64_t requests = 0;
  std::uint64_t iops = 0;
  std::uint64_t bytes_read = 0;
};

// A file's size as the caller caches it; 0 means not known yet. Thread-safe.
class CachedFileSize {
 public:
  CachedFileSize() = default;
  explicit CachedFileSize(std::uint64_t size) : size_(size) {}
  std::uint64_t get() const { return size_.load(std::memory_order_acquire); }
  void set(std::uint64_t size) { size_.store(size, std::memory_order_release); }

 private:
  std::atomic<std::uint64_t> size_{0};
};

namespace internal {
class IoQueue;
class LiteScheduler;
struct Request;
struct FileTarget;
struct StatShard;

// Ranges within `block_size` bytes of each other (or touching, or overlapping) become one.
std::vector<ByteRange> merge_ranges(std::span<const ByteRange> ranges, std::uint64_t block_size);
// Each interval becomes ceil(L / max_iop_size) reads of equal size, the last taking the rest.
std::vector<ByteRange> split_ranges(std::span<const ByteRange> intervals,
                                    std::uint64_t max_iop_size);
// The number of reads plan_reads would make of `ranges` (saturating), without making them.
std::uint64_t planned_read_count(std::span<const ByteRange> ranges, std::uint64_t block_size,
                                 std::uint64_t max_iop_size);
// One buffer per requested range, sliced from the reads' buffers without copying where a range
// lies inside one read.
Result<std::vector<Bytes>> assemble(std::span<const ByteRange> requested,
                                    std::span<const ByteRange> reads, std::vector<Bytes> buffers);
}  // namespace internal

// The answer to one request: wait with get() (once).
class ReadFuture {
 public:
  ReadFuture();
  ReadFuture(ReadFuture&&) noexcept;
  ReadFuture& operator=(ReadFuture&&) noexcept;
  ~ReadFuture();

  // One buffer per requested range, in request order, or the first failed read's error
  // (TorvoError::Wrapped in full mode, the read's IO error in lite mode).
  Result<std::vector<Bytes>> get();
  // get() would answer without waiting: every read was answered from memory at submission (or
  // the request was refused or empty).
  bool ready() const;

 private:
  friend class FileScheduler;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class ScanScheduler;

class FileScheduler {
 public:
  // The most reads one request is planned as: 256 TiB at the default largest read.
  static constexpr std::uint64_t kMaxPlannedReads = std::uint64_t{1} << 24;

  // A range that must be split and ends past the object fails with an IO error; a request
  // that would take more than kMaxPlannedReads reads with InvalidInput.
  ReadFuture submit_request(std::vector<ByteRange> ranges, std::uint64_t priority) const;
  // submit_request followed at once by get(): reads that can start now run on the calling
  // thread instead of passing through the I/O pool.
  Result<std::vector<Bytes>> read_now(std::vector<ByteRange> ranges, std::uint64_t priority) const;
  // The single range's buffer, as read_now.
  Result<Bytes> read_one(ByteRange range, std::uint64_t priority) const;
  // One buffer per range of `ranges` (ascending starts, none empty) when the reader's kept
  // reads hold all their bytes, counted in the statistics as submit_request counts them; nullopt
  // (and nothing counted) when a read would be needed.
  std::optional<std::vector<Bytes>> held(std::span<const ByteRange> ranges) const;
  // The same for one range that is not empty and no longer than a read: its bytes, or nullopt
  // (nothing counted).
  std::optional<Bytes> held_one(ByteRange range) const;

  // The object's size when it can be learnt (the reader keeps it once asked), else nullopt.
  std::optional<std::uint64_t> known_size() const;
  // The IO error of the first non-empty range of `ranges` that ends past the object's known
  // size; nullopt when all lie within it or the size cannot be learnt.
  std::optional<TorvoError> past_end(std::span<const ByteRange> ranges) const;

  // The same file, queue, block and read sizes, submitting under another base priority.
  FileScheduler with_base_priority(std::uint64_t base_priority) const {
    FileScheduler copy = *this;
    copy.base_priority_ = base_priority;
    return copy;
  }

  const std::shared_ptr<RangeReader>& reader() const { return reader_; }
  const std::shared_ptr<ScanScheduler>& root() const { return root_; }
  std::uint64_t base_priority() const { return base_priority_; }
  // FileScheduler { reader: ..., root: ..., block_size: 4096, base_priority: 0, max_iop_size: 16 }
  DebugValue debug_value() const;
  std::string debug_string() const { return debug_value().render(false); }

 private:
  friend class ScanScheduler;
  ReadFuture submit(std::vector<ByteRange> ranges, std::uint64_t priority, bool wait_now) const;
  // Why `ranges` (ascending starts) cannot be planned, or nullopt when they can.
  std::optional<TorvoError> check_plan(std::span<const ByteRange> ranges) const;

  std::shared_ptr<RangeReader> reader_;
  std::shared_ptr<ScanScheduler> root_;
  std::uint64_t block_size_ = 0;
  std::uint64_t base_priority_ = 0;
  std::uint64_t max_iop_size_ = 1;
};

class ScanScheduler : public std::enable_shared_from_this<ScanScheduler> {
 public:
  static Result<std::shared_ptr<ScanScheduler>> make(std::shared_ptr<ObjectStore> store,
                                                     SchedulerConfig config);
  // A scheduler configured for the store as SchedulerConfig::for_io_parallelism would, when its
  // first read that the kept reads do not answer comes; a failure to configure fails that read.
  // A query answered from memory then reads no setting and makes no queue.
  static std::shared_ptr<ScanScheduler> for_store(std::shared_ptr<ObjectStore> store);
  // Closes the scheduler: queued reads fail with "Scheduler closed before I/O was completed";
  // started reads still deliver.
  ~ScanScheduler();

  Result<FileScheduler> open_file_at_priority(const ObjectPath& path, std::uint64_t base_priority,
                                              CachedFileSize& size);
  Result<FileScheduler> open_file(const ObjectPath& path, CachedFileSize& size) {
    return open_file_at_priority(path, 0, size);
  }
  // A file scheduler over a reader opened elsewhere.
  FileScheduler file_for_reader(std::shared_ptr<RangeReader> reader, std::uint64_t base_priority);

  ScanSchedulerStats statistics() const;
  const std::shared_ptr<ObjectStore>& object_store() const { return object_store_; }
  std::string debug_string() const;

 private:
  friend class FileScheduler;
  ScanScheduler() = default;

  // Makes the queue (full mode) or the lite scheduler on the first read that needs one; null
  // once made, else the error every read that needs one answers.
  const TorvoError* start_queue();

  std::shared_ptr<ObjectStore> object_store_;
  // The counters, spread over a few cache lines so that threads submitting at once do not
  // fight over one; statistics() adds them up. They count held reads too, so they live here,
  // apart from the queue.
  std::unique_ptr<internal::StatShard[]> stats_;
  // Both unset for for_store(): the store's, worked out in start_queue().
  std::optional<SchedulerConfig> config_;
  std::uint32_t io_parallelism_ = 0;
  std::atomic<bool> started_{false};  // set (release) once the members below are final
  std::mutex start_mu_;               // serialises start_queue()
  std::optional<TorvoError> start_error_;
  std::shared_ptr<internal::IoQueue> queue_;       // full mode
  std::shared_ptr<internal::LiteScheduler> lite_;  // lite mode
};

}  // namespace torvo::io
