#include "torvo/io/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "platform/runtime/fork.h"
#include "platform/runtime/thread_pool.h"
#include "torvo/io/io_runtime.h"
#include "torvo/io/kept_reads.h"
#include "torvo/io/scheduler_internal.h"
#include "torvo/io/settings.h"

namespace torvo::io {
namespace internal {

void insert_sorted(std::vector<Priority>& v, Priority p) {
  v.insert(std::upper_bound(v.begin(), v.end(), p), p);
}

void remove_some(std::vector<Priority>& v, Priority p, std::size_t n) {
  auto [first, last] = std::equal_range(v.begin(), v.end(), p);
  const auto count = std::min<std::size_t>(n, static_cast<std::size_t>(last - first));
  v.erase(first, first + static_cast<std::ptrdiff_t>(count));
}

namespace {

// Calls `emit` with each interval of `ranges` merged across gaps of at most `block_size`.
template <class Emit>
void for_each_merged(std::span<const ByteRange> ranges, std::uint64_t block_size, Emit&& emit) {
  if (ranges.empty()) return;
  ByteRange current = ranges[0];
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    const ByteRange& r = ranges[i];
    const std::uint64_t reach = current.end > std::numeric_limits<std::uint64_t>::max() - block_size
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : current.end + block_size;
    if (r.start <= reach) {
      current.end = std::max(current.end, r.end);
    } else {
      emit(current);
      current = r;
    }
  }
  emit(current);
}

void append_split(const ByteRange& r, std::uint64_t max_iop_size, std::vector<ByteRange>& out) {
  const std::uint64_t max_size = std::max<std::uint64_t>(1, max_iop_size);
  if (r.end <= r.start || r.end - r.start <= max_size) {
    out.push_back(r);
    return;
  }
  const std::uint64_t len = r.end - r.start;
  const std::uint64_t n = len / max_size + (len % max_size != 0);
  const std::uint64_t size = len / n;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t start = r.start + i * size;
    out.push_back({start, i + 1 == n ? r.end : start + size});
  }
}

}  // namespace

std::vector<ByteRange> merge_ranges(std::span<const ByteRange> ranges, std::uint64_t block_size) {
  std::vector<ByteRange> out;
  for_each_merged(ranges, block_size, [&](const ByteRange& r) { out.push_back(r); });
  return out;
}

std::vector<ByteRange> split_ranges(std::span<const ByteRange> intervals,
                                    std::uint64_t max_iop_size) {
  std::vector<ByteRange> out;
  for (const ByteRange& r : intervals) append_split(r, max_iop_size, out);
  return out;
}

std::uint64_t planned_read_count(std::span<const ByteRange> ranges, std::uint64_t block_size,
                                 std::uint64_t max_iop_size) {
  const std::uint64_t max_size = std::max<std::uint64_t>(1, max_iop_size);
  std::uint64_t count = 0;
  for_each_merged(ranges, block_size, [&](const ByteRange& r) {
    const std::uint64_t len = r.end <= r.start ? 0 : r.end - r.start;
    const std::uint64_t n = len <= max_size ? 1 : len / max_size + (len % max_size != 0);
    count = n > std::numeric_limits<std::uint64_t>::max() - count
                ? std::numeric_limits<std::uint64_t>::max()
                : count + n;
  });
  return count;
}

std::vector<ByteRange> plan_reads(std::span<const ByteRange> ranges, std::uint64_t block_size,
                                  std::uint64_t max_iop_size) {
  std::vector<ByteRange> out;
  out.reserve(ranges.size());
  for_each_merged(ranges, block_size,
                  [&](const ByteRange& r) { append_split(r, max_iop_size, out); });
  return out;
}

namespace {

// A reader that throws fails its read like one that reports an error: every read must be
// recorded, whichever thread ran it, or its request would wait for ever.
TorvoError thrown_read_error(const ByteRange& range, std::string_view what) {
  return TorvoError::internal(
      fmt::format("read of {}..{} threw: {}", range.start, range.end, what));
}

Result<Bytes> read_catching(RangeReader& reader, const ByteRange& range) {
  // An empty range needs no bytes, wherever it lies: a reader of a small object refuses one at
  // the object's end (or of an empty object), and both modes answer it the same.
  if (range.length() == 0) return Bytes();
  try {
    auto bytes = reader.read_range(range);
    if (!bytes) return fail(io_error(std::move(bytes).error()));
    return std::move(*bytes);
  } catch (const std::bad_alloc&) {
    return fail(
        TorvoError::internal(fmt::format("out of memory reading {}..{}", range.start, range.end)));
  } catch (const std::exception& e) {
    return fail(thrown_read_error(range, e.what()));
  } catch (...) {
    return fail(thrown_read_error(range, "unknown exception"));
  }
}

// Whether the reads are the requested ranges themselves, each answered in full.
bool exact_answer(std::span<const ByteRange> requested, std::span<const ByteRange> reads,
                  const std::vector<Bytes>& buffers) {
  if (requested.size() != reads.size() || buffers.size() != reads.size()) return false;
  for (std::size_t k = 0; k < reads.size(); ++k)
    if (requested[k] != reads[k] || buffers[k].size() != reads[k].length()) return false;
  return true;
}

}  // namespace

Result<std::vector<Bytes>> assemble(std::span<const ByteRange> requested,
                                    std::span<const ByteRange> reads, std::vector<Bytes> buffers) {
  // One buffer a read: any other count would pair reads with bytes they did not answer.
  if (buffers.size() != reads.size()) {
    return fail(TorvoError::internal(
        fmt::format("{} reads answered with {} buffers", reads.size(), buffers.size())));
  }
  if (exact_answer(requested, reads, buffers)) return buffers;
  std::vector<Bytes> out;
  out.reserve(requested.size());
  std::size_t k = 0, j = 0;
  while (k < reads.size() && j < requested.size()) {
    const ByteRange& q = requested[j];
    const ByteRange& r = reads[k];
    if (q.length() == 0) {
      out.emplace_back();
      ++j;
    } else if (r.start > q.start) {
      // Ranges may overlap: this one starts inside a read an earlier range already used. The
      // reads are ascending and disjoint, so the first that ends past its start holds it.
      k = static_cast<std::size_t>(
          std::partition_point(reads.begin(), reads.end(),
                               [&](const ByteRange& read) { return read.end <= q.start; }) -
          reads.begin());
      // No read holds the range's start: the walk would find this same read again, for ever.
      if (k >= reads.size() || reads[k].start > q.start)
        return fail(TorvoError::internal("reads do not cover the request"));
    } else if (r.start < q.end && q.start < r.end) {
      if (buffers[k].size() < r.length())
        return fail(TorvoError::internal(
            fmt::format("read {}..{} answered {} bytes", r.start, r.end, buffers[k].size())));
      if (q.end <= r.end) {
        out.push_back(buffers[k].slice(q.start - r.start, q.length()));
      } else {
        // The range spans several reads: the one place where bytes are copied.
        MutableBytes joined;
        if (!MutableBytes::try_allocate(q.length(), joined)) throw std::bad_alloc();
        std::uint64_t filled = r.end - q.start;
        std::memcpy(joined.data(), buffers[k].data() + (q.start - r.start), filled);
        while (filled < q.length()) {
          ++k;
          if (k >= reads.size() || reads[k].start != reads[k - 1].end)
            return fail(TorvoError::internal("reads do not cover the request"));
          // Each piece gives the bytes of its own range: a short answer would shift the next
          // read's bytes into this range, a long one its own extra bytes.
          if (buffers[k].size() < reads[k].length())
            return fail(TorvoError::internal(fmt::format(
                "read {}..{} answered {} bytes", reads[k].start, reads[k].end, buffers[k].size())));
          const std::uint64_t take =
              std::min<std::uint64_t>(q.length() - filled, reads[k].length());
          std::memcpy(joined.data() + filled, buffers[k].data(), take);
          filled += take;
        }
        out.push_back(std::move(joined).freeze());
      }
      ++j;
    } else {
      ++k;
    }
  }
  for (; j < requested.size(); ++j) {
    if (requested[j].length() != 0)
      return fail(TorvoError::internal("reads do not cover the request"));
    out.emplace_back();
  }
  return out;
}

namespace {

// Requests up to this many bytes from a local file may be read on the submitting thread.
constexpr std::uint64_t kInlineReadBytes = 64 * 1024;
// While the I/O pool has no thread, a queue reads up to this many bytes of larger local
// requests on the submitting thread too: a process's first query reads a few files, and
// starting threads for them costs more than the reads. Past it the pool starts as usual, so a
// long scan still reads ahead in parallel.
constexpr std::uint64_t kColdInlineBytes = 1024 * 1024;

// The process-wide read permits, made on first use from TORVO_PROCESS_IO_THREADS_LIMIT (none
// when it is 0 or below): a counter taken and given back without a lock. Queues that found no
// permit free register in `waiters_` and are driven again when a read gives its permit back.
class ProcessPermits {
 public:
  static ProcessPermits* get() {
    static ProcessPermits* permits = []() -> ProcessPermits* {
      const std::int32_t limit = process_io_threads_limit();
      if (limit <= 0) return nullptr;
      return new ProcessPermits(limit);  // lives for the process
    }();
    return permits;
  }

  // A permit, or false after registering `queue` to be driven when one is given back.
  bool try_acquire(IoQueue& queue) {
    if (try_take()) return true;
    {
      std::lock_guard lock(mu_);
      waiters_.push_back(queue.weak_from_this());
      has_waiters_.store(true, std::memory_order_seq_cst);
    }
    // A permit given back before the registration was visible would wake nobody: look again.
    return try_take();
  }

  void release() {
    free_.fetch_add(1, std::memory_order_seq_cst);
    if (!has_waiters_.load(std::memory_order_seq_cst)) return;
    std::vector<std::weak_ptr<IoQueue>> woken;
    {
      std::lock_guard lock(mu_);
      woken.swap(waiters_);
      has_waiters_.store(false, std::memory_order_relaxed);
    }
    for (auto& weak : woken)
      if (auto queue = weak.lock()) queue->drive();
  }

 private:
  explicit ProcessPermits(std::int64_t n) : limit_(n), free_(n) {}
  // The child of a fork has none of the reads in flight at the fork, which never give their
  // permits back there, nor their queues to drive.
  void renew_after_fork() {
    runtime::free_at_fork(mu_);
    new (&waiters_) std::vector<std::weak_ptr<IoQueue>>;  // the old left as they were
    has_waiters_.store(false, std::memory_order_relaxed);
    free_.store(limit_, std::memory_order_relaxed);
  }
  bool try_take() {
    std::int64_t n = free_.load(std::memory_order_seq_cst);
    while (n > 0)
      if (free_.compare_exchange_weak(n, n - 1, std::memory_order_seq_cst)) return true;
    return false;
  }

  const std::int64_t limit_;
  std::atomic<std::int64_t> free_;
  std::atomic<bool> has_waiters_{false};
  std::mutex mu_;                                // after IoQueue::mu_ in lock order
  std::vector<std::weak_ptr<IoQueue>> waiters_;  // guarded by mu_
  runtime::ForkRenewal renewal_{[this] { renew_after_fork(); }};
};

// Room for the reads usually in flight; the setting can be huge ("no limit"), so not all of it.
std::size_t initial_capacity(std::uint32_t io_parallelism) {
  return std::min<std::size_t>(2 * static_cast<std::size_t>(io_parallelism), 1024);
}

std::string closed_message() { return "Scheduler closed before I/O was completed"; }
std::string dropped_message() { return "I/O task was dropped before it completed"; }

// Reads of sleeping requesters that this thread has claimed, to run right after it gave back
// its own request's budget (see IoQueue::release_and_help). Null when it takes none.
struct Helping {
  static constexpr std::size_t kMaxReads = 4;
  // A longer read takes long enough that waking its requester costs little in comparison.
  static constexpr std::uint64_t kMaxLength = 256 * 1024;
  std::pair<std::shared_ptr<Request>, std::size_t> reads[kMaxReads];
  std::size_t taken = 0;
};
thread_local Helping* tls_helping = nullptr;

// Reads that found every thread of the I/O pool taken, run on the thread that started them, one
// after another (a read that ends may start more, which join the list rather than the stack).
// Queued on the pool instead, each would hold its read slot until a pool thread is free, and the
// pool's threads may be page loads waiting for reads that only a free slot starts.
using RunHere = std::vector<std::pair<std::shared_ptr<Request>, std::size_t>>;
thread_local RunHere* tls_run_here = nullptr;

void run_here(std::shared_ptr<Request> request, std::size_t index) {
  if (tls_run_here) {
    tls_run_here->emplace_back(std::move(request), index);
    return;
  }
  RunHere reads;
  reads.emplace_back(std::move(request), index);
  tls_run_here = &reads;
  for (std::size_t k = 0; k < reads.size(); ++k) {
    auto [r, i] = std::move(reads[k]);
    r->run_in_pool(i);
  }
  tls_run_here = nullptr;
}

// Earlier sequence first among equal priorities, so requesters at one priority are served in
// the order they came.
struct LessUrgent {
  bool operator()(const PendingRead& a, const PendingRead& b) const {
    return a.priority != b.priority ? a.priority > b.priority : a.seq > b.seq;
  }
};

}  // namespace

// Reads taken off the queue, to be started once its lock is released. Not value-initialised:
// one is made on every push and every release.
class StartBatch {
 public:
  static constexpr std::size_t kCapacity = 16;
  StartBatch() = default;
  StartBatch(const StartBatch&) = delete;
  StartBatch& operator=(const StartBatch&) = delete;
  ~StartBatch() { clear(); }

  bool full() const { return n_ == kCapacity; }
  std::size_t size() const { return n_; }
  void push(PendingRead read) { new (&items_[n_++]) PendingRead(std::move(read)); }
  PendingRead& operator[](std::size_t k) {
    return *std::launder(reinterpret_cast<PendingRead*>(&items_[k]));
  }
  void clear() {
    for (std::size_t k = 0; k < n_; ++k) (*this)[k].~PendingRead();
    n_ = 0;
  }

 private:
  struct alignas(PendingRead) Item {
    unsigned char bytes[sizeof(PendingRead)];
  };
  Item items_[kCapacity];
  std::size_t n_ = 0;
};

namespace {
unsigned char* first_line(unsigned char* bytes) {
  const auto at = reinterpret_cast<std::uintptr_t>(bytes);
  return bytes + (alignof(StatCounters) - at % alignof(StatCounters)) % alignof(StatCounters);
}
}  // namespace

void StatShard::start() {
  unsigned char* line = first_line(bytes);
  for (std::size_t k = 0; k < kStatShards; ++k) new (line + k * sizeof(StatCounters)) StatCounters;
}

StatCounters& StatShard::counters(std::size_t k) {
  return *std::launder(
      reinterpret_cast<StatCounters*>(first_line(bytes) + k * sizeof(StatCounters)));
}

StatCounters& stat_shard(StatShard* shards) {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kStatShards;
  return shards->counters(mine);
}

void count_request(StatShard* shards, std::span<const ByteRange> reads) {
  std::uint64_t total = 0;
  for (const auto& r : reads) total += r.length();
  StatCounters& stats = stat_shard(shards);
  stats.requests.fetch_add(1, std::memory_order_relaxed);
  stats.iops.fetch_add(reads.size(), std::memory_order_relaxed);
  stats.bytes_read.fetch_add(total, std::memory_order_relaxed);
}

Request::Request(std::shared_ptr<const FileTarget> t, Priority p, std::vector<ByteRange> rd)
    : target(std::move(t)),
      queue(target->queue.get()),
      reader(target->reader.get()),
      priority(p),
      reads(std::move(rd)),
      remaining(reads.size()) {
  if (reads.size() > 1) many_ = std::make_unique<Slot[]>(reads.size());
  for (const ByteRange& range : reads) bytes += range.length();
}

Result<Bytes> Request::perform(std::size_t i) const { return read_catching(*reader, reads[i]); }

bool Request::record(std::size_t i, Result<Bytes> result, bool started) {
  if (started) {
    if (ProcessPermits* permits = ProcessPermits::get()) permits->release();
  }
  if (result) {
    slot(i).buffer = std::move(*result);
  } else {
    std::lock_guard lock(mu);
    if (!error) error = std::move(result).error();
  }
  return remaining.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

void Request::finish_elsewhere(std::size_t i, Result<Bytes> result, bool started) {
  // The read slot goes back as soon as the read ends; the bytes only when the reply is taken.
  if (started) queue->release(1, nullptr);
  if (!record(i, std::move(result), started)) return;
  std::unique_lock lock(mu);
  if (state == State::kGone) {
    lock.unlock();
    queue->release(0, this);  // nobody will take the reply: its budget goes back now
    return;
  }
  state = State::kReady;
  const bool notify = waiting;
  lock.unlock();
  if (notify) cv.notify_one();
}

void Request::run_in_pool(std::size_t i) {
  if (!claim(i)) return;  // the requester runs it
  Result<Bytes> result = abandoned.load(std::memory_order_relaxed)
                             ? Result<Bytes>(fail(TorvoError::internal(dropped_message())))
                             : perform(i);
  finish_elsewhere(i, std::move(result), /*started=*/true);
}

IoQueue::IoQueue(std::uint64_t io_buffer_bytes, std::uint32_t io_parallelism)
    : bytes_available_(static_cast<std::int64_t>(
          std::min<std::uint64_t>(io_buffer_bytes, std::numeric_limits<std::int64_t>::max()))),
      reads_available_(io_parallelism) {
  in_flight_.reserve(initial_capacity(io_parallelism));
}

void IoQueue::push_locked(PendingRead read) {
  read.seq = next_seq_++;
  pending_.push_back(std::move(read));
  std::push_heap(pending_.begin(), pending_.end(), LessUrgent{});
}

bool IoQueue::try_start_locked(Priority priority, std::uint64_t length) {
  if (closed_ || reads_available_ == 0) return false;
  const bool may_start =
      in_flight_.empty() || priority <= in_flight_.front() ||
      (length <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
       static_cast<std::int64_t>(length) <= bytes_available_);
  if (!may_start) return false;
  ProcessPermits* permits = ProcessPermits::get();
  if (permits && !permits->try_acquire(*this)) return false;  // driven again when one is back
  insert_sorted(in_flight_, priority);
  --reads_available_;
  bytes_available_ -= static_cast<std::int64_t>(length);
  return true;
}

void IoQueue::take_startable_locked(StartBatch& out) {
  // Only the top is examined: a large urgent read waiting for budget holds back the rest.
  while (!out.full() && !pending_.empty()) {
    const PendingRead& top = pending_.front();
    if (!try_start_locked(top.priority, top.request->reads[top.index].length())) break;
    std::pop_heap(pending_.begin(), pending_.end(), LessUrgent{});
    out.push(std::move(pending_.back()));
    pending_.pop_back();
  }
}

bool IoQueue::start_all(StartBatch& batch, const Request* inline_for) {
  const bool was_full = batch.full();
  for (std::size_t k = 0; k < batch.size(); ++k) {
    std::shared_ptr<Request> request = std::move(batch[k].request);
    const std::size_t index = batch[k].index;
    bool to_requester = false, notify = false, helped = false, here = false;
    {
      std::lock_guard lock(request->mu);
      if (request->state == Request::State::kPending) {
        // Whoever claims it first runs it: the requester when it comes to wait, else the pool.
        request->slot(request->num_started++).order = index;
        if (request.get() == inline_for) {
          here = request->claim(index);
        } else if (request->waiting) {
          // The requester runs it, unless it sleeps: then it would hold the read slot idle until
          // woken, and a thread that has just given back its own budget runs the read instead.
          to_requester = true;
          helped = tls_helping && tls_helping->taken < Helping::kMaxReads &&
                   request->reads[index].length() <= Helping::kMaxLength && request->claim(index);
          notify = !helped;
        }
      }
    }
    if (helped) {
      tls_helping->reads[tls_helping->taken++] = {std::move(request), index};
      continue;
    }
    if (here) {
      request->finish_elsewhere(index, request->perform(index), /*started=*/true);
      continue;
    }
    if (notify) request->cv.notify_one();
    if (to_requester) continue;
    if (tls_run_here || io_pool().free_count() == 0) {
      run_here(std::move(request), index);
      continue;
    }
    io_pool().spawn_or_run([request, index] { request->run_in_pool(index); },
                           [request, index](const runtime::JoinError&) {
                             // Cancelled before it ran (the pool is stopping): still report it.
                             if (request->claim(index))
                               request->finish_elsewhere(
                                   index, fail(TorvoError::internal(dropped_message())), true);
                           });
  }
  batch.clear();
  return was_full;
}

IoQueue::~IoQueue() { drop_folded(deferred_.exchange(nullptr)); }

void IoQueue::fold_deferred_locked(DeferredRelease*& folded) {
  DeferredRelease* d = deferred_.exchange(nullptr, std::memory_order_seq_cst);
  while (d) {
    DeferredRelease* next = d->next;
    reads_available_ += static_cast<std::uint32_t>(d->slots);
    bytes_available_ += static_cast<std::int64_t>(d->bytes);
    remove_some(in_flight_, d->priority, d->num_reads);
    d->next = folded;
    folded = d;
    d = next;
  }
}

void IoQueue::settle_locked(DeferredRelease*& folded, StartBatch& started) {
  if (!closed_ && pending_.empty()) {
    must_lock_.store(false, std::memory_order_relaxed);
    return;
  }
  must_lock_.store(true, std::memory_order_seq_cst);
  // A release deferred before the flag was visible was not followed by a locked step.
  while (deferred_.load(std::memory_order_seq_cst) != nullptr) {
    fold_deferred_locked(folded);
    take_startable_locked(started);
  }
}

void IoQueue::drop_folded(DeferredRelease* folded) {
  while (folded) delete std::exchange(folded, folded->next);
}

void IoQueue::push(const std::shared_ptr<Request>& request) {
  StartBatch started;
  DeferredRelease* folded = nullptr;
  bool closed, inline_reads = false;
  const bool local = request->reader->reads_small_ranges_inline();
  // Looked at before mu_ is taken: the pool's lock is not taken under it.
  const bool cold = local && request->bytes > kInlineReadBytes &&
                    request->bytes <= kColdInlineBytes && io_pool().thread_count() == 0;
  {
    std::lock_guard lock(mu_);
    fold_deferred_locked(folded);
    closed = closed_;
    if (!closed) {
      const bool queue_was_empty = pending_.empty();
      inline_reads = queue_was_empty && local && request->bytes <= kInlineReadBytes;
      if (queue_was_empty && cold && cold_inline_bytes_ + request->bytes <= kColdInlineBytes) {
        cold_inline_bytes_ += request->bytes;
        inline_reads = true;
      }
      std::size_t i = 0;
      // While nothing waits, a read that may start skips the heap.
      for (; queue_was_empty && i < request->reads.size() && !started.full(); ++i) {
        if (!try_start_locked(request->priority, request->reads[i].length())) break;
        started.push(PendingRead{request->priority, 0, request, i});
      }
      for (; i < request->reads.size(); ++i)
        push_locked(PendingRead{request->priority, 0, request, i});
      if (!queue_was_empty) take_startable_locked(started);
      settle_locked(folded, started);
    }
  }
  drop_folded(folded);
  if (closed) {
    for (std::size_t i = 0; i < request->reads.size(); ++i)
      request->finish_elsewhere(i, fail(TorvoError::internal(closed_message())), false);
    return;
  }
  // A small local read that starts with nothing queued ahead of it costs less than the hand-off
  // to the pool: it runs here. The requester who waits at once runs its reads in get() anyway.
  const bool here = inline_reads && !request->waiting;
  if (start_all(started, here ? request.get() : nullptr)) drive();
}

void IoQueue::release(std::size_t finished, const Request* reply) {
  StartBatch started;
  DeferredRelease* folded = nullptr;
  {
    std::lock_guard lock(mu_);
    fold_deferred_locked(folded);
    reads_available_ += static_cast<std::uint32_t>(finished);
    if (reply) {
      bytes_available_ += static_cast<std::int64_t>(reply->bytes);
      remove_some(in_flight_, reply->priority, reply->reads.size());
    }
    take_startable_locked(started);
    settle_locked(folded, started);
  }
  drop_folded(folded);
  if (start_all(started)) drive();
}

void IoQueue::release_later(const Request& reply, std::size_t finished) {
  auto* d = new (std::nothrow)
      DeferredRelease{nullptr, reply.priority, reply.bytes, finished, reply.reads.size()};
  if (!d) return release(finished, &reply);
  DeferredRelease* head = deferred_.load(std::memory_order_relaxed);
  do {
    d->next = head;
  } while (!deferred_.compare_exchange_weak(head, d, std::memory_order_seq_cst,
                                            std::memory_order_relaxed));
  if (must_lock_.load(std::memory_order_seq_cst)) drive();
}

void IoQueue::release_and_help(const Request& reply, std::size_t finished) {
  if (tls_helping) {  // already helping: the reads taken here are run by the outer call
    release(finished, &reply);
    return;
  }
  Helping helping;
  tls_helping = &helping;
  release_later(reply, finished);
  // Running a read gives its slot back, which may hand this thread further reads, up to the
  // limit; the rest go to their requesters.
  for (std::size_t k = 0; k < helping.taken; ++k) {
    auto [request, index] = std::move(helping.reads[k]);
    request->finish_elsewhere(index, request->perform(index), /*started=*/true);
  }
  tls_helping = nullptr;
}

void IoQueue::close() {
  std::vector<PendingRead> taken;
  DeferredRelease* folded = nullptr;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    taken.swap(pending_);
    StartBatch none;  // nothing starts once closed
    fold_deferred_locked(folded);
    settle_locked(folded, none);
  }
  drop_folded(folded);
  for (auto& read : taken)
    read.request->finish_elsewhere(read.index, fail(TorvoError::internal(closed_message())),
                                   /*started=*/false);
}

void IoQueue::drive() {
  bool more = true;
  while (more) {
    StartBatch started;
    DeferredRelease* folded = nullptr;
    {
      std::lock_guard lock(mu_);
      fold_deferred_locked(folded);
      take_startable_locked(started);
      settle_locked(folded, started);
    }
    drop_folded(folded);
    more = start_all(started);
  }
}

LiteScheduler::LiteScheduler(std::uint64_t io_buffer_bytes, std::uint32_t io_parallelism)
    : bytes_available_(static_cast<std::int64_t>(io_buffer_bytes)) {
  reserved_.reserve(initial_capacity(io_parallelism));
}

bool LiteScheduler::try_reserve_locked(std::uint64_t bytes, Priority priority) {
  const bool fits = bytes <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
                    bytes_available_ >= static_cast<std::int64_t>(bytes);
  if (!fits && !reserved_.empty() && reserved_.front() < priority) return false;
  bytes_available_ -= static_cast<std::int64_t>(bytes);
  insert_sorted(reserved_, priority);
  return true;
}

void LiteScheduler::release_locked(Priority priority, std::uint64_t bytes) {
  bytes_available_ += static_cast<std::int64_t>(bytes);
  remove_some(reserved_, priority, 1);
}

void LiteScheduler::start_waiting_locked() {
  while (!waiting_.empty()) {
    const Waiting top = waiting_.top();
    auto it = tasks_.find(top.id);
    if (it == tasks_.end() || it->second.state != State::kInitial) {
      waiting_.pop();  // a task forgotten by its requester
      continue;
    }
    if (!try_reserve_locked(it->second.length, it->second.priority)) break;
    it->second.state = State::kReserved;
    it->second.reserved_budget = true;
    waiting_.pop();
  }
}

std::vector<std::uint64_t> LiteScheduler::submit(const std::shared_ptr<RangeReader>& reader,
                                                 const std::vector<ByteRange>& reads,
                                                 Priority priority) {
  std::vector<std::uint64_t> ids;
  ids.reserve(reads.size());
  for (const ByteRange& range : reads) {
    std::lock_guard lock(mu_);
    const std::uint64_t id = next_task_id_++;
    Task task;
    task.priority = priority;
    task.length = range.length();
    task.reader = reader;
    task.range = range;
    if (try_reserve_locked(task.length, priority)) {
      task.state = State::kReserved;
      task.reserved_budget = true;
    } else {
      waiting_.push({priority, id});
    }
    tasks_.emplace(id, std::move(task));
    ids.push_back(id);
  }
  return ids;
}

Result<std::vector<Bytes>> LiteScheduler::collect(const std::vector<std::uint64_t>& ids) {
  std::vector<Bytes> out;
  out.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::uint64_t id = ids[i];
    auto lost = [&] {
      forget(ids, i + 1);
      return fail(TorvoError::internal(fmt::format("Task with id {} was lost", id)));
    };
    std::unique_lock lock(mu_);
    auto it = tasks_.find(id);
    cv_.wait(lock, [&] {
      it = tasks_.find(id);
      return it == tasks_.end() || it->second.state != State::kInitial;
    });
    if (it == tasks_.end()) {
      lock.unlock();
      return lost();
    }
    if (it->second.state == State::kReserved) {
      it->second.state = State::kRunning;
      auto reader = it->second.reader;
      const ByteRange range = it->second.range;
      lock.unlock();
      Result<Bytes> result = read_catching(*reader, range);  // outside the lock: others go on
      lock.lock();
      it = tasks_.find(id);
      if (it == tasks_.end()) {
        lock.unlock();
        return lost();
      }
      it->second.result = std::move(result);
      it->second.state = State::kFinished;
    }
    if (it->second.state != State::kFinished) {
      lock.unlock();
      forget(ids, i);
      return fail(TorvoError::internal(fmt::format("Task with id {} not in finished state", id)));
    }
    Task done = std::move(it->second);
    tasks_.erase(it);
    if (done.reserved_budget) release_locked(done.priority, done.length);
    start_waiting_locked();
    lock.unlock();
    cv_.notify_all();
    if (!done.result->has_value()) {
      // The request's later tasks go with their budget: nobody collects a failed request's
      // rest, so kept they would hold their bytes reserved for good.
      forget(ids, i + 1);
      return fail(std::move(*done.result).error());
    }
    out.push_back(std::move(**done.result));
  }
  return out;
}

void LiteScheduler::forget(const std::vector<std::uint64_t>& ids, std::size_t from) {
  {
    std::lock_guard lock(mu_);
    for (std::size_t i = from; i < ids.size(); ++i) {
      auto it = tasks_.find(ids[i]);
      if (it == tasks_.end()) continue;
      if (it->second.reserved_budget) release_locked(it->second.priority, it->second.length);
      tasks_.erase(it);
    }
    start_waiting_locked();
  }
  cv_.notify_all();
}

void LiteScheduler::close() {
  {
    std::lock_guard lock(mu_);
    tasks_.clear();  // uncollected results and waiting tasks are dropped
  }
  cv_.notify_all();  // waiters find their task lost instead of waiting for ever
}

}  // namespace internal

using internal::IoQueue;
using internal::LiteScheduler;
using internal::Request;

Result<SchedulerConfig> SchedulerConfig::for_io_parallelism(const ObjectStore& store) {
  TRY_ASSIGN(std::uint64_t parallelism, store.io_parallelism());
  SchedulerConfig config;
  std::uint64_t budget;
  config.io_buffer_bytes =
      __builtin_mul_overflow(parallelism, kBufferBytesPerRead, &budget) || budget > kNoByteLimit
          ? kNoByteLimit
          : budget;
  config.use_lite = use_lite_scheduler();
  return config;
}

struct ReadFuture::Impl {
  std::vector<ByteRange> requested;
  std::vector<ByteRange> reads;  // lite mode and held reads; full mode keeps them in the request
  std::optional<TorvoError> early_error;
  // Every read answered from memory at submission: nothing queued, no budget taken.
  std::optional<std::vector<Bytes>> held;
  bool done = false;
  // Full mode.
  std::shared_ptr<Request> request;
  // Lite mode.
  std::shared_ptr<LiteScheduler> lite;
  std::vector<std::uint64_t> ids;

  ~Impl() {
    if (request) abandon(*request);
    if (lite && !done) lite->forget(ids, 0);
  }

  // The requester is going away: a reply already there gives its budget back now, one still to
  // come does so when it arrives, and reads only this requester would have run report as
  // dropped.
  static void abandon(Request& r) {
    std::unique_lock lock(r.mu);
    if (r.state == Request::State::kReady) {
      r.state = Request::State::kTaken;
      lock.unlock();
      r.queue->release(0, &r);
    } else if (r.state == Request::State::kPending) {
      r.state = Request::State::kGone;  // no read is offered from here on
      r.abandoned.store(true, std::memory_order_relaxed);
      const std::size_t from = r.num_offered, to = r.num_started;
      lock.unlock();
      for (std::size_t k = from; k < to; ++k) {
        const std::size_t i = r.slot(k).order;
        if (r.claim(i))
          r.finish_elsewhere(i, fail(TorvoError::internal(internal::dropped_message())),
                             /*started=*/true);
      }
    }
  }

  // Waits for the reads of a full-mode request, running those that have started but that no
  // worker has picked up: the requester would only wait for them.
  static Result<std::vector<Bytes>> wait_full(Request& r) {
    bool took = false;
    {
      std::unique_lock lock(r.mu);
      r.waiting = true;
      while (r.state == Request::State::kPending) {
        if (r.num_offered == r.num_started) {
          r.cv.wait(lock);
          continue;
        }
        const std::size_t i = r.slot(r.num_offered++).order;
        lock.unlock();
        if (r.claim(i)) {
          if (r.record(i, r.perform(i), /*started=*/true)) {
            // The last read: its slot and the reply's budget at once.
            r.queue->release_and_help(r, 1);
            took = true;
          } else {
            r.queue->release(1, nullptr);
          }
        }
        lock.lock();
        if (took) break;
      }
      r.waiting = false;
      r.state = Request::State::kTaken;
    }
    // The bytes stay counted against the budget until the requester has taken them.
    if (!took) r.queue->release_and_help(r, 0);
    // A read's error goes back as it came, as the lite scheduler gives it: its kind (a missing
    // object's, a short read's) stays what callers tell failures apart by.
    if (r.error) return fail(std::move(*r.error));
    std::vector<Bytes> buffers;
    buffers.reserve(r.reads.size());
    for (std::size_t i = 0; i < r.reads.size(); ++i) buffers.push_back(std::move(r.slot(i).buffer));
    return buffers;
  }
};

ReadFuture::ReadFuture() = default;
ReadFuture::ReadFuture(ReadFuture&&) noexcept = default;
ReadFuture& ReadFuture::operator=(ReadFuture&&) noexcept = default;
ReadFuture::~ReadFuture() = default;

bool ReadFuture::ready() const {
  return impl_ && (impl_->early_error || impl_->held || (!impl_->request && !impl_->lite));
}

Result<std::vector<Bytes>> ReadFuture::get() {
  if (!impl_) return fail(TorvoError::internal("ReadFuture::get called on an empty future"));
  Impl& impl = *impl_;
  if (impl.early_error) return fail(*impl.early_error);
  if (impl.done) return fail(TorvoError::internal("ReadFuture::get called twice"));
  impl.done = true;
  if (impl.held) {
    std::vector<Bytes> buffers = std::move(*impl.held);
    impl.held.reset();
    return internal::assemble(impl.requested, impl.reads, std::move(buffers));
  }
  if (impl.request) {
    auto buffers = Impl::wait_full(*impl.request);
    if (!buffers) return fail(std::move(buffers).error());
    return internal::assemble(impl.requested, impl.request->reads, std::move(*buffers));
  }
  if (impl.lite) {
    auto buffers = impl.lite->collect(impl.ids);
    if (!buffers) return fail(std::move(buffers).error());
    return internal::assemble(impl.requested, impl.reads, std::move(*buffers));
  }
  return std::vector<Bytes>();  // no ranges
}

namespace {

// The bytes of every one of `reads` when all are held in memory; nullopt at the first that is not.
std::optional<std::vector<Bytes>> held_reads(RangeReader& reader,
                                             std::span<const ByteRange> reads) {
  std::vector<Bytes> out;
  for (const ByteRange& r : reads) {
    auto bytes = kept_bytes(reader, r);
    if (!bytes) return std::nullopt;
    // Room is made once the first is held: a first read of a file mostly finds none.
    if (out.empty()) out.reserve(reads.size());
    out.push_back(std::move(*bytes));
  }
  return out;
}

}  // namespace

ReadFuture FileScheduler::submit_request(std::vector<ByteRange> ranges,
                                         std::uint64_t priority) const {
  return submit(std::move(ranges), priority, /*wait_now=*/false);
}

ReadFuture FileScheduler::submit(std::vector<ByteRange> ranges, std::uint64_t priority,
                                 bool wait_now) const {
  ReadFuture future;
  future.impl_ = std::make_unique<ReadFuture::Impl>();
  ReadFuture::Impl& impl = *future.impl_;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // Overlaps are allowed: the merged reads cover both ranges, each answered with its own
    // slice of them. A start that goes back, or an end before its start, is refused: the cut of
    // the reads back into ranges walks both lists forward only, so such a list would be answered
    // with fewer buffers than ranges, or with another range's bytes, where an error names the
    // caller's mistake.
    if (ranges[i].end < ranges[i].start || (i > 0 && ranges[i].start < ranges[i - 1].start)) {
      impl.early_error = TorvoError::invalid_input(
          fmt::format("read ranges must be in ascending order of their starts: range {} is {}..{}",
                      i, ranges[i].start, ranges[i].end));
      return future;
    }
  }
  if (auto refused = check_plan(ranges)) {
    impl.early_error = std::move(*refused);
    return future;
  }
  std::vector<ByteRange> reads = internal::plan_reads(ranges, block_size_, max_iop_size_);
  impl.requested = std::move(ranges);
  internal::count_request(root_->stats_.get(), reads);
  const Priority p = (static_cast<Priority>(base_priority_) << 64) | priority;
  if (reads.empty()) return future;

  // Reads the file's kept reads already hold cost neither a read slot nor a thread.
  if (auto held = held_reads(*reader_, reads)) {
    impl.held = std::move(held);
    impl.reads = std::move(reads);
    return future;
  }
  if (const TorvoError* error = root_->start_queue()) {
    impl.early_error = *error;
    return future;
  }
  if (root_->lite_) {
    impl.lite = root_->lite_;
    impl.ids = impl.lite->submit(reader_, reads, p);
    impl.reads = std::move(reads);
    return future;
  }
  impl.request = std::make_shared<Request>(
      std::make_shared<const internal::FileTarget>(internal::FileTarget{root_->queue_, reader_}), p,
      std::move(reads));
  // A requester that waits at once keeps the reads that start meanwhile and runs them itself.
  impl.request->waiting = wait_now;
  impl.request->queue->push(impl.request);
  return future;
}

std::optional<TorvoError> FileScheduler::check_plan(std::span<const ByteRange> ranges) const {
  const std::uint64_t count = internal::planned_read_count(ranges, block_size_, max_iop_size_);
  if (count <= ranges.size()) return std::nullopt;  // nothing is split: one read per range at most
  // A split range is read in pieces of at most max_iop_size_ bytes, each planned up front. A
  // range from a damaged record can ask for far more than the object holds, and its plan alone
  // would take more memory than there is: such a range fails before anything is planned, as the
  // short read it would be. An object whose size cannot be learnt is left to its reads, held to
  // the bound below.
  if (auto past = past_end(ranges)) return past;
  if (count > kMaxPlannedReads) {
    return TorvoError::invalid_input(
        fmt::format("A request of {} ranges would take {} reads of at most {} bytes, more than {}",
                    ranges.size(), count, max_iop_size_, kMaxPlannedReads));
  }
  return std::nullopt;
}

std::optional<std::uint64_t> FileScheduler::known_size() const {
  if (!reader_) return std::nullopt;
  auto size = reader_->size();
  if (!size) return std::nullopt;
  return *size;
}

std::optional<TorvoError> FileScheduler::past_end(std::span<const ByteRange> ranges) const {
  std::optional<std::uint64_t> size;
  for (const ByteRange& r : ranges) {
    if (r.end <= r.start) continue;
    if (!size) size = known_size();
    if (!size) return std::nullopt;
    if (r.end > *size) {
      return TorvoError::io(fmt::format("Read of {}..{} runs past the end of {} ({} bytes)",
                                        r.start, r.end, reader_->path().as_str(), *size));
    }
  }
  return std::nullopt;
}

std::optional<Bytes> FileScheduler::held_one(ByteRange range) const {
  if (range.end <= range.start || range.length() > std::max<std::uint64_t>(1, max_iop_size_)) {
    return std::nullopt;
  }
  auto bytes = kept_bytes(*reader_, range);
  if (!bytes || bytes->size() != range.length()) return std::nullopt;
  internal::count_request(root_->stats_.get(), std::span<const ByteRange>(&range, 1));
  return bytes;
}

std::optional<std::vector<Bytes>> FileScheduler::held(std::span<const ByteRange> ranges) const {
  // One range no longer than a read is its own plan.
  if (ranges.size() == 1 && ranges[0].end >= ranges[0].start &&
      ranges[0].length() <= std::max<std::uint64_t>(1, max_iop_size_)) {
    auto bytes = held_one(ranges[0]);
    if (!bytes) return std::nullopt;
    std::vector<Bytes> out;
    out.push_back(std::move(*bytes));
    return out;
  }
  // Kept reads never hold more pieces than this; a larger plan is left to submit_request, which
  // refuses it with its reason.
  if (internal::planned_read_count(ranges, block_size_, max_iop_size_) > kMaxPlannedReads) {
    return std::nullopt;
  }
  std::vector<ByteRange> reads = internal::plan_reads(ranges, block_size_, max_iop_size_);
  auto buffers = held_reads(*reader_, reads);
  if (!buffers) return std::nullopt;
  auto out = internal::assemble(ranges, reads, std::move(*buffers));
  if (!out) return std::nullopt;
  internal::count_request(root_->stats_.get(), reads);
  return std::move(*out);
}

Result<std::vector<Bytes>> FileScheduler::read_now(std::vector<ByteRange> ranges,
                                                   std::uint64_t priority) const {
  return submit(std::move(ranges), priority, /*wait_now=*/true).get();
}

// Waits at once: every caller wants the bytes before it can go on (a footer, a metadata block),
// so a future would only be waited for on the next line.
Result<Bytes> FileScheduler::read_one(ByteRange range, std::uint64_t priority) const {
  TRY_ASSIGN(auto buffers, read_now({range}, priority));
  return std::move(buffers.front());
}

DebugValue FileScheduler::debug_value() const {
  return DebugValue::record("FileScheduler",
                            {{"reader", DebugValue::atom(reader_->debug_string())},
                             {"root", DebugValue::atom(root_->debug_string())},
                             {"block_size", DebugValue::integer(block_size_)},
                             {"base_priority", DebugValue::integer(base_priority_)},
                             {"max_iop_size", DebugValue::integer(max_iop_size_)}});
}

namespace {

// A scheduler's counters, all zero.
std::unique_ptr<internal::StatShard[]> new_counters() {
  std::unique_ptr<internal::StatShard[]> stats(new internal::StatShard[1]);
  stats[0].start();
  return stats;
}

constexpr auto kMaxBufferBytes =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

}  // namespace

Result<std::shared_ptr<ScanScheduler>> ScanScheduler::make(std::shared_ptr<ObjectStore> store,
                                                           SchedulerConfig config) {
  TRY_ASSIGN(std::uint64_t parallelism, store->io_parallelism());
  if (config.use_lite && config.io_buffer_bytes > kMaxBufferBytes) {
    return fail(
        TorvoError::invalid_input(fmt::format("Max bytes must be less than {}", kMaxBufferBytes)));
  }
  std::shared_ptr<ScanScheduler> scheduler(new ScanScheduler());
  scheduler->object_store_ = std::move(store);
  scheduler->stats_ = new_counters();
  scheduler->config_ = config;
  scheduler->io_parallelism_ = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(parallelism, 1, std::numeric_limits<std::uint32_t>::max()));
  return scheduler;
}

std::shared_ptr<ScanScheduler> ScanScheduler::for_store(std::shared_ptr<ObjectStore> store) {
  std::shared_ptr<ScanScheduler> scheduler(new ScanScheduler());
  scheduler->object_store_ = std::move(store);
  scheduler->stats_ = new_counters();
  return scheduler;
}

const TorvoError* ScanScheduler::start_queue() {
  if (started_.load(std::memory_order_acquire)) {
    return start_error_ ? &*start_error_ : nullptr;
  }
  std::lock_guard lock(start_mu_);
  if (started_.load(std::memory_order_relaxed)) return start_error_ ? &*start_error_ : nullptr;
  auto made = [&]() -> Result<void> {
    if (!config_) {
      TRY_ASSIGN(SchedulerConfig config, SchedulerConfig::for_io_parallelism(*object_store_));
      config_ = config;
    }
    if (io_parallelism_ == 0) {
      TRY_ASSIGN(std::uint64_t parallelism, object_store_->io_parallelism());
      io_parallelism_ = static_cast<std::uint32_t>(
          std::clamp<std::uint64_t>(parallelism, 1, std::numeric_limits<std::uint32_t>::max()));
    }
    if (config_->use_lite) {
      if (config_->io_buffer_bytes > kMaxBufferBytes) {
        return fail(TorvoError::invalid_input(
            fmt::format("Max bytes must be less than {}", kMaxBufferBytes)));
      }
      lite_ = std::make_shared<LiteScheduler>(config_->io_buffer_bytes, io_parallelism_);
    } else {
      queue_ = std::make_shared<IoQueue>(config_->io_buffer_bytes, io_parallelism_);
    }
    return {};
  }();
  if (!made) start_error_ = std::move(made).error();
  started_.store(true, std::memory_order_release);
  return start_error_ ? &*start_error_ : nullptr;
}

ScanScheduler::~ScanScheduler() {
  if (queue_) queue_->close();
  if (lite_) lite_->close();
}

FileScheduler ScanScheduler::file_for_reader(std::shared_ptr<RangeReader> reader,
                                             std::uint64_t base_priority) {
  FileScheduler file;
  file.reader_ = std::move(reader);
  file.root_ = shared_from_this();
  file.block_size_ = object_store_->block_size;
  file.base_priority_ = base_priority;
  file.max_iop_size_ = std::max<std::uint64_t>(1, object_store_->max_iop_size);
  return file;
}

Result<FileScheduler> ScanScheduler::open_file_at_priority(const ObjectPath& path,
                                                           std::uint64_t base_priority,
                                                           CachedFileSize& size) {
  std::uint64_t known = size.get();
  if (known == 0) {
    TRY_ASSIGN(known, object_store_->size(path));
    if (known != 0) size.set(known);
  }
  TRY_ASSIGN(auto reader, object_store_->open_reader_with_size(path, known));
  return file_for_reader(std::move(reader), base_priority);
}

ScanSchedulerStats ScanScheduler::statistics() const {
  ScanSchedulerStats total;
  for (std::size_t k = 0; k < internal::kStatShards; ++k) {
    const internal::StatCounters& shard = stats_[0].counters(k);
    total.requests += shard.requests.load(std::memory_order_relaxed);
    total.iops += shard.iops.load(std::memory_order_relaxed);
    total.bytes_read += shard.bytes_read.load(std::memory_order_relaxed);
  }
  return total;
}

std::string ScanScheduler::debug_string() const {
  return fmt::format("ScanScheduler {{ object_store: {} }}", object_store_->debug_string());
}

}  // namespace torvo::io
