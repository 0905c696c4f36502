#include "torvo/io/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "torvo/io/io_runtime.h"
#include "torvo/io/scheduler_internal.h"
#include "torvo/io/settings.h"

namespace torvo::io {
namespace internal {

void insert_sorted(std::vector<Priority>& v, Priority p) {
  v.insert(std::upper_bound(v.begin(), v.end(), p), p);
}

void remove_one(std::vector<Priority>& v, Priority p) {
  auto it = std::lower_bound(v.begin(), v.end(), p);
  if (it != v.end() && *it == p) v.erase(it);
}

std::vector<ByteRange> merge_ranges(std::span<const ByteRange> ranges, std::uint64_t block_size) {
  std::vector<ByteRange> out;
  if (ranges.empty()) return out;
  ByteRange current = ranges[0];
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    const ByteRange& r = ranges[i];
    const std::uint64_t reach = current.end > std::numeric_limits<std::uint64_t>::max() - block_size
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : current.end + block_size;
    if (r.start <= reach) {
      current.end = std::max(current.end, r.end);
    } else {
      out.push_back(current);
      current = r;
    }
  }
  out.push_back(current);
  return out;
}

std::vector<ByteRange> split_ranges(std::span<const ByteRange> intervals,
                                    std::uint64_t max_iop_size) {
  const std::uint64_t max_size = std::max<std::uint64_t>(1, max_iop_size);
  std::vector<ByteRange> out;
  for (const ByteRange& r : intervals) {
    if (r.end <= r.start) {
      out.push_back(r);
      continue;
    }
    const std::uint64_t len = r.end - r.start;
    const std::uint64_t n = len / max_size + (len % max_size != 0);
    const std::uint64_t size = len / n;
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t start = r.start + i * size;
      out.push_back({start, i + 1 == n ? r.end : start + size});
    }
  }
  return out;
}

Result<std::vector<Bytes>> assemble(std::span<const ByteRange> requested,
                                    std::span<const ByteRange> reads, std::vector<Bytes> buffers) {
  std::vector<Bytes> out;
  out.reserve(requested.size());
  std::size_t k = 0, j = 0;
  while (k < reads.size() && j < requested.size()) {
    const ByteRange& q = requested[j];
    const ByteRange& r = reads[k];
    if (q.length() == 0) {
      out.emplace_back();
      ++j;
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
          if (k >= reads.size())
            return fail(TorvoError::internal("reads do not cover the request"));
          const std::uint64_t take =
              std::min<std::uint64_t>(q.length() - filled, buffers[k].size());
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

// The process-wide read permits, made on first use from TORVO_PROCESS_IO_THREADS_LIMIT (none
// when it is 0 or below). Queues that found no permit free wait in `waiters` and are driven
// again when a read gives its permit back.
class ProcessPermits {
 public:
  static ProcessPermits* get() {
    static ProcessPermits* permits = []() -> ProcessPermits* {
      const std::int32_t limit = process_io_threads_limit();
      if (limit <= 0) return nullptr;
      return new ProcessPermits(static_cast<std::size_t>(limit));  // lives for the process
    }();
    return permits;
  }

  // A permit, or nullopt after registering `queue` to be driven when one is given back.
  std::optional<runtime::SemaphorePermit> try_acquire(const std::shared_ptr<IoQueue>& queue) {
    std::lock_guard lock(mu_);
    if (auto permit = semaphore_.try_acquire()) return permit;
    waiters_.push_back(queue);
    return std::nullopt;
  }

  void release(runtime::SemaphorePermit permit) {
    permit.release();
    std::vector<std::weak_ptr<IoQueue>> woken;
    {
      std::lock_guard lock(mu_);
      woken.swap(waiters_);
    }
    for (auto& weak : woken)
      if (auto queue = weak.lock()) queue->drive();
  }

 private:
  explicit ProcessPermits(std::size_t n) : semaphore_(n) {}
  runtime::Semaphore semaphore_;
  std::mutex mu_;                                // after IoQueue::mu_ in lock order
  std::vector<std::weak_ptr<IoQueue>> waiters_;  // guarded by mu_
};

std::string closed_message() { return "Scheduler closed before I/O was completed"; }

// The state of one full-mode request, shared by the completions of its reads. When the last
// completion lets go of it, the request is answered.
struct ReadBatch {
  ReadBatch(std::shared_ptr<ReplySlot> s, std::shared_ptr<IoQueue> q, Priority p, std::size_t n)
      : slot(std::move(s)), queue(std::move(q)), priority(p), buffers(n) {}
  ~ReadBatch() {
    BatchReply reply;
    reply.bytes = bytes;
    reply.priority = priority;
    reply.num_reads = buffers.size();
    if (error) {
      reply.result = fail(TorvoError::wrapped(box_error(std::move(*error))));
    } else {
      reply.result = std::move(buffers);
    }
    std::unique_lock lock(slot->mu);
    if (slot->receiver_gone) {
      lock.unlock();
      queue->give_back(reply.bytes, reply.priority, reply.num_reads);
      return;
    }
    slot->reply = std::move(reply);
    lock.unlock();
    slot->cv.notify_all();
  }

  const std::shared_ptr<ReplySlot> slot;
  const std::shared_ptr<IoQueue> queue;
  const Priority priority;
  std::mutex mu;                    // leaf; never taken while the queue's lock is held
  std::uint64_t bytes = 0;          // guarded by mu
  std::optional<TorvoError> error;  // guarded by mu; the first error wins
  std::vector<Bytes> buffers;       // guarded by mu
};

// Delivers one read's result to its batch, exactly once (from the destructor if the read was
// dropped without running).
struct Completion {
  Completion(std::shared_ptr<IoQueue> q, std::shared_ptr<ReadBatch> b, std::size_t i,
             std::uint64_t len)
      : queue(std::move(q)), batch(std::move(b)), index(i), length(len) {}
  ~Completion() {
    if (batch) deliver(fail(TorvoError::internal("I/O task was dropped before it completed")));
  }
  void deliver(Result<Bytes> result) {
    queue->read_finished();
    {
      std::lock_guard lock(batch->mu);
      batch->bytes += length;
      if (result) {
        batch->buffers[index] = std::move(*result);
      } else if (!batch->error) {
        batch->error = std::move(result).error();
      }
    }
    batch.reset();
    queue.reset();
  }
  std::shared_ptr<IoQueue> queue;
  std::shared_ptr<ReadBatch> batch;
  std::size_t index;
  std::uint64_t length;
};

// The slot of the request that the calling thread is submitting and will wait for at once.
thread_local const ReplySlot* tls_waiting_slot = nullptr;

void start_read(PendingRead read, std::optional<runtime::SemaphorePermit> permit) {
  std::weak_ptr<ReplySlot> weak_slot = read.slot;
  auto task = runtime::detail::make_task(
      [read = std::move(read), permit = std::move(permit)]() mutable {
        Result<Bytes> result = Bytes();
        if (read.range.length() > 0) {
          auto bytes = read.reader->read_range(read.range);
          if (bytes) {
            result = std::move(*bytes);
          } else {
            result = fail(io_error(std::move(bytes).error()));
          }
        }
        if (permit) ProcessPermits::get()->release(std::move(*permit));
        auto done = std::move(read.on_done);
        done(std::move(result));
      },
      [](auto&&) {});
  if (auto slot = weak_slot.lock()) {
    std::unique_lock lock(slot->mu);
    if (!slot->receiver_gone && (slot.get() == tls_waiting_slot || slot->requester_waiting)) {
      slot->kept.push_back(std::move(task));
      lock.unlock();
      slot->cv.notify_all();
      return;
    }
    if (!slot->receiver_gone && !slot->taken) slot->tasks.push_back(task);
  }
  io_pool().enqueue(std::move(task));
}

}  // namespace

IoQueue::IoQueue(std::uint64_t io_buffer_bytes, std::uint32_t io_parallelism)
    : bytes_available_(static_cast<std::int64_t>(
          std::min<std::uint64_t>(io_buffer_bytes, std::numeric_limits<std::int64_t>::max()))),
      reads_available_(io_parallelism) {
  in_flight_.reserve(2 * static_cast<std::size_t>(io_parallelism));
}

void IoQueue::push(PendingRead read) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      pending_.push(std::move(read));
      read.on_done = nullptr;
    }
  }
  if (read.on_done) {
    auto done = std::move(read.on_done);
    done(fail(TorvoError::internal(closed_message())));
    return;
  }
  drive();
}

void IoQueue::give_back(std::uint64_t bytes, Priority priority, std::size_t num_reads) {
  {
    std::lock_guard lock(mu_);
    bytes_available_ += static_cast<std::int64_t>(bytes);
    for (std::size_t i = 0; i < num_reads; ++i) remove_one(in_flight_, priority);
  }
  drive();
}

void IoQueue::read_finished() {
  {
    std::lock_guard lock(mu_);
    ++reads_available_;
  }
  drive();
}

void IoQueue::close() {
  std::vector<PendingRead> taken;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    while (!pending_.empty()) {
      taken.push_back(std::move(const_cast<PendingRead&>(pending_.top())));
      pending_.pop();
    }
  }
  for (auto& read : taken) {
    auto done = std::move(read.on_done);
    done(fail(TorvoError::internal(closed_message())));
  }
}

void IoQueue::drive() {
  ProcessPermits* permits = ProcessPermits::get();
  while (true) {
    std::unique_lock lock(mu_);
    if (closed_ || pending_.empty() || reads_available_ == 0) return;
    // Only the top is examined: a large urgent read waiting for budget holds back the rest.
    const PendingRead& top = pending_.top();
    const std::uint64_t length = top.range.length();
    const bool may_start =
        in_flight_.empty() || top.priority <= in_flight_.front() ||
        (length <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
         static_cast<std::int64_t>(length) <= bytes_available_);
    if (!may_start) return;
    std::optional<runtime::SemaphorePermit> permit;
    if (permits) {
      permit = permits->try_acquire(shared_from_this());
      if (!permit) return;  // driven again when a permit comes back
    }
    insert_sorted(in_flight_, top.priority);
    --reads_available_;
    bytes_available_ -= static_cast<std::int64_t>(length);
    PendingRead read = std::move(const_cast<PendingRead&>(top));
    pending_.pop();
    lock.unlock();
    start_read(std::move(read), std::move(permit));  // the permit now belongs to the read
  }
}

LiteScheduler::LiteScheduler(std::uint64_t io_buffer_bytes, std::uint32_t io_parallelism)
    : bytes_available_(static_cast<std::int64_t>(io_buffer_bytes)) {
  reserved_.reserve(2 * static_cast<std::size_t>(io_parallelism));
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
  remove_one(reserved_, priority);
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
      auto bytes = reader->read_range(range);  // outside the lock: reads of others go on
      Result<Bytes> result = bytes ? Result<Bytes>(std::move(*bytes))
                                   : Result<Bytes>(fail(io_error(std::move(bytes).error())));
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

Result<SchedulerConfig> SchedulerConfig::for_io_parallelism(const ObjectStore& store) {
  TRY_ASSIGN(std::uint64_t parallelism, store.io_parallelism());
  SchedulerConfig config;
  config.io_buffer_bytes = parallelism * 32 * 1024 * 1024;
  config.use_lite = use_lite_scheduler();
  return config;
}

struct ReadFuture::Impl {
  std::vector<ByteRange> requested;
  std::vector<ByteRange> reads;
  std::optional<TorvoError> early_error;
  // Full mode.
  std::shared_ptr<internal::ReplySlot> slot;
  std::shared_ptr<IoQueue> queue;
  // Lite mode.
  std::shared_ptr<LiteScheduler> lite;
  std::vector<std::uint64_t> ids;
  bool collected = false;

  ~Impl() {
    if (slot) {
      std::vector<std::shared_ptr<runtime::detail::TaskBase>> kept;
      {
        std::lock_guard lock(slot->mu);
        kept.swap(slot->kept);
      }
      for (auto& task : kept) task->cancel();  // their reads report back as dropped
      std::unique_lock lock(slot->mu);
      if (slot->reply && !slot->taken) {
        internal::BatchReply reply = std::move(*slot->reply);
        slot->taken = true;
        lock.unlock();
        queue->give_back(reply.bytes, reply.priority, reply.num_reads);
      } else {
        slot->receiver_gone = true;
      }
    }
    if (lite && !collected) lite->forget(ids, 0);
  }
};

ReadFuture::ReadFuture() = default;
ReadFuture::ReadFuture(ReadFuture&&) noexcept = default;
ReadFuture& ReadFuture::operator=(ReadFuture&&) noexcept = default;
ReadFuture::~ReadFuture() = default;

Result<std::vector<Bytes>> ReadFuture::get() {
  if (!impl_) return fail(TorvoError::internal("ReadFuture::get called on an empty future"));
  Impl& impl = *impl_;
  if (impl.early_error) return fail(*impl.early_error);
  Result<std::vector<Bytes>> buffers = std::vector<Bytes>();
  if (impl.slot) {
    internal::BatchReply reply;
    {
      std::unique_lock lock(impl.slot->mu);
      if (impl.slot->taken) return fail(TorvoError::internal("ReadFuture::get called twice"));
      impl.slot->requester_waiting = true;
      while (!impl.slot->reply) {
        if (impl.slot->kept.empty() && impl.slot->tasks.empty()) {
          impl.slot->cv.wait(lock);
          continue;
        }
        // Reads handed to us, and reads no worker has picked up yet, run here: we would only
        // wait for them.
        auto kept = std::move(impl.slot->kept);
        impl.slot->kept.clear();
        auto tasks = std::move(impl.slot->tasks);
        impl.slot->tasks.clear();
        lock.unlock();
        for (auto& task : kept) task->run_inline();
        for (auto& weak : tasks)
          if (auto task = weak.lock()) task->run_inline();
        lock.lock();
      }
      impl.slot->requester_waiting = false;
      reply = std::move(*impl.slot->reply);
      impl.slot->taken = true;
    }
    // The bytes stay counted against the budget until the requester has taken them.
    impl.queue->give_back(reply.bytes, reply.priority, reply.num_reads);
    buffers = std::move(reply.result);
  } else if (impl.lite) {
    if (impl.collected) return fail(TorvoError::internal("ReadFuture::get called twice"));
    impl.collected = true;
    buffers = impl.lite->collect(impl.ids);
  }
  if (!buffers) return fail(std::move(buffers).error());
  return internal::assemble(impl.requested, impl.reads, std::move(*buffers));
}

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
    if (ranges[i].end < ranges[i].start || (i > 0 && ranges[i].start < ranges[i - 1].end)) {
      impl.early_error = TorvoError::invalid_input(
          fmt::format("read ranges must be ascending and disjoint: range {} is {}..{}", i,
                      ranges[i].start, ranges[i].end));
      return future;
    }
  }
  std::vector<ByteRange> merged = internal::merge_ranges(ranges, block_size_);
  impl.reads = internal::split_ranges(merged, max_iop_size_);
  impl.requested = std::move(ranges);
  std::uint64_t total = 0;
  for (const auto& r : impl.reads) total += r.length();
  root_->requests_.fetch_add(1, std::memory_order_relaxed);
  root_->iops_.fetch_add(impl.reads.size(), std::memory_order_relaxed);
  root_->bytes_read_.fetch_add(total, std::memory_order_relaxed);
  const Priority p = (static_cast<Priority>(base_priority_) << 64) | priority;

  if (root_->lite_) {
    impl.lite = root_->lite_;
    impl.ids = impl.lite->submit(reader_, impl.reads, p);
    return future;
  }
  impl.queue = root_->queue_;
  impl.slot = std::make_shared<internal::ReplySlot>();
  if (impl.reads.empty()) {
    impl.slot->reply = internal::BatchReply{std::vector<Bytes>(), 0, p, 0};
    return future;
  }
  auto batch = std::make_shared<internal::ReadBatch>(impl.slot, impl.queue, p, impl.reads.size());
  // A requester that waits at once keeps the reads that start now and runs them itself.
  struct WaitingMark {
    explicit WaitingMark(const internal::ReplySlot* slot) { internal::tls_waiting_slot = slot; }
    ~WaitingMark() { internal::tls_waiting_slot = nullptr; }
  } mark(wait_now ? impl.slot.get() : nullptr);
  for (std::size_t i = 0; i < impl.reads.size(); ++i) {
    auto completion =
        std::make_shared<internal::Completion>(impl.queue, batch, i, impl.reads[i].length());
    impl.queue->push(internal::PendingRead{
        reader_, impl.reads[i], p,
        [completion](Result<Bytes> r) { completion->deliver(std::move(r)); }, impl.slot});
  }
  return future;  // `batch` is released here, so only the reads hold it
}

Result<std::vector<Bytes>> FileScheduler::read_now(std::vector<ByteRange> ranges,
                                                   std::uint64_t priority) const {
  return submit(std::move(ranges), priority, /*wait_now=*/true).get();
}

Result<Bytes> FileScheduler::read_one(ByteRange range, std::uint64_t priority) const {
  TRY_ASSIGN(auto buffers, read_now({range}, priority));
  return std::move(buffers.front());
}

std::string FileScheduler::debug_string() const {
  return fmt::format(
      "FileScheduler {{ reader: {}, root: {}, block_size: {}, base_priority: {}, max_iop_size: {} "
      "}}",
      reader_->debug_string(), root_->debug_string(), block_size_, base_priority_, max_iop_size_);
}

Result<std::shared_ptr<ScanScheduler>> ScanScheduler::make(std::shared_ptr<ObjectStore> store,
                                                           SchedulerConfig config) {
  TRY_ASSIGN(std::uint64_t parallelism, store->io_parallelism());
  const auto io_parallelism = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(parallelism, std::numeric_limits<std::uint32_t>::max()));
  std::shared_ptr<ScanScheduler> scheduler(new ScanScheduler());
  scheduler->object_store_ = std::move(store);
  if (config.use_lite) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (config.io_buffer_bytes > kMax)
      return fail(TorvoError::invalid_input(fmt::format("Max bytes must be less than {}", kMax)));
    scheduler->lite_ = std::make_shared<LiteScheduler>(config.io_buffer_bytes, io_parallelism);
  } else {
    scheduler->queue_ = std::make_shared<IoQueue>(config.io_buffer_bytes, io_parallelism);
  }
  return scheduler;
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
  return {requests_.load(std::memory_order_relaxed), iops_.load(std::memory_order_relaxed),
          bytes_read_.load(std::memory_order_relaxed)};
}

std::string ScanScheduler::debug_string() const {
  return fmt::format("ScanScheduler {{ object_store: {} }}", object_store_->debug_string());
}

}  // namespace torvo::io
