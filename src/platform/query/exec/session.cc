/*
 * Keeps the accounts and lifetimes behind a running query: memory charged to pools, spill files
 * charged to a disk manager, and the contexts that carry both. A MemoryReservation registers with
 * its pool when built, passes on each change of its size, and gives everything back on release. A
 * TempFile reports its size to its DiskManager and keeps it alive, so the spill directory outlasts
 * the files in it. RuntimeEnv bundles pool and manager, and a task context pairs it with a config
 * and session id. Pools, disk manager and session cache lock their own state; reservations and
 * temp files do not.
 */
#include "platform/query/exec/session.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

#include "platform/runtime/processors.h"

namespace query::exec {
namespace {

QueryError refusal(const MemoryConsumer& c, int64_t current, int64_t additional,
                   int64_t available) {
  // The remainder can be negative when a spilling consumer's share has shrunk below what it
  // already holds, so it is shown as 0.
  return QueryError::resources_exhausted(fmt::format(
      "Failed to allocate additional {} bytes for {} with {} bytes already allocated for this "
      "reservation - {} bytes remain available for the total pool",
      additional, c.name(), current, available < 0 ? 0 : available));
}

std::string new_session_id() {
  static std::atomic<uint64_t> next{1};
  // Made for every session: written in place rather than through a format string.
  return "session-" + std::to_string(::getpid()) + "-" + std::to_string(next.fetch_add(1));
}

}  // namespace

int SessionConfig::target_partitions() const {
  if (options_.target_partitions > 0) return options_.target_partitions;
  return static_cast<int>(runtime::processor_count());
}

SessionConfig SessionConfig::with_batch_size(int64_t n) const {
  SessionConfig c = *this;
  // A batch size below 1 becomes 1.
  c.options_.batch_size = n > 0 ? n : 1;
  return c;
}

SessionConfig SessionConfig::with_target_partitions(int n) const {
  SessionConfig c = *this;
  c.options_.target_partitions = n;
  return c;
}

// ---- Memory ----

MemoryReservation MemoryConsumer::register_with(const std::shared_ptr<MemoryPool>& pool) const {
  return MemoryReservation(*this, pool);
}

Result<void> UnboundedMemoryPool::try_grow(const MemoryConsumer&, int64_t, int64_t additional) {
  std::lock_guard lock(mu_);
  used_ += additional;
  return {};
}
void UnboundedMemoryPool::grow(const MemoryConsumer&, int64_t additional) {
  std::lock_guard lock(mu_);
  used_ += additional;
}
void UnboundedMemoryPool::shrink(const MemoryConsumer&, int64_t bytes) {
  std::lock_guard lock(mu_);
  used_ -= bytes;
}
int64_t UnboundedMemoryPool::reserved() const {
  std::lock_guard lock(mu_);
  return used_;
}

// Only spilling consumers are counted, because num_spill_ divides the spill budget. Unregistering
// tests the same flag, which keeps the count balanced.
void FairSpillPool::register_consumer(const MemoryConsumer& c) {
  if (!c.can_spill()) return;
  std::lock_guard lock(mu_);
  ++num_spill_;
}
void FairSpillPool::unregister_consumer(const MemoryConsumer& c) {
  if (!c.can_spill()) return;
  std::lock_guard lock(mu_);
  --num_spill_;
}

Result<void> FairSpillPool::try_grow(const MemoryConsumer& c, int64_t current, int64_t additional) {
  std::lock_guard lock(mu_);
  if (c.can_spill()) {
    // Each spilling consumer gets an equal share of what the others cannot take back.
    int64_t spill_available = size_ - unspillable_;
    // With size 100, 20 unspillable and 2 spilling consumers, the limit is 40 each: a holder of 30
    // asking for 15 is refused with 10 available. The limit is recomputed per call, so a newly
    // registered consumer lowers it for those already holding memory.
    int64_t limit = num_spill_ > 0 ? spill_available / num_spill_ : spill_available;
    if (current + additional > limit) {
      return fail(refusal(c, current, additional, limit - current));
    }
    spillable_ += additional;
  } else {
    // Granting this also cuts the budget that spilling consumers share from then on.
    int64_t available = size_ - unspillable_ - spillable_;
    if (additional > available) return fail(refusal(c, current, additional, available));
    unspillable_ += additional;
  }
  return {};
}

// Does not check the limit, so the total may pass size_; later try_grow calls then see less or
// negative room.
void FairSpillPool::grow(const MemoryConsumer& c, int64_t additional) {
  std::lock_guard lock(mu_);
  (c.can_spill() ? spillable_ : unspillable_) += additional;
}

void FairSpillPool::shrink(const MemoryConsumer& c, int64_t bytes) {
  std::lock_guard lock(mu_);
  (c.can_spill() ? spillable_ : unspillable_) -= bytes;
}

int64_t FairSpillPool::reserved() const {
  std::lock_guard lock(mu_);
  return spillable_ + unspillable_;
}

int FairSpillPool::num_spill() const {
  std::lock_guard lock(mu_);
  return num_spill_;
}

MemoryReservation::MemoryReservation(MemoryConsumer consumer, std::shared_ptr<MemoryPool> pool)
    : consumer_(std::move(consumer)), pool_(std::move(pool)) {
  pool_->register_consumer(consumer_);
}

// The registration moves along with the pool pointer, so the pool is not called. The source is
// left with a null pool_, which makes its release() do nothing.
MemoryReservation::MemoryReservation(MemoryReservation&& other) noexcept
    : consumer_(other.consumer_), pool_(std::move(other.pool_)), size_(other.size_) {
  other.size_ = 0;
}

MemoryReservation& MemoryReservation::operator=(MemoryReservation&& other) noexcept {
  if (this != &other) {
    // The old holding must go back to its own pool before pool_ and consumer_ are overwritten.
    release();
    consumer_ = other.consumer_;
    pool_ = std::move(other.pool_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

MemoryReservation::~MemoryReservation() { release(); }

// A null pool_ means moved-from or already released. Bytes are returned before unregistering,
// while the consumer still counts.
void MemoryReservation::release() {
  if (!pool_) return;
  free();
  pool_->unregister_consumer(consumer_);
  pool_.reset();
}

Result<void> MemoryReservation::try_grow(int64_t bytes) {
  if (bytes <= 0) return {};
  // On refusal TRY returns here, leaving size_ unchanged and in step with the pool.
  TRY(pool_->try_grow(consumer_, size_, bytes));
  size_ += bytes;
  return {};
}

Result<void> MemoryReservation::try_resize(int64_t bytes) {
  if (bytes > size_) return try_grow(bytes - size_);
  shrink(size_ - bytes);
  return {};
}

void MemoryReservation::grow(int64_t bytes) {
  pool_->grow(consumer_, bytes);
  size_ += bytes;
}

void MemoryReservation::shrink(int64_t bytes) {
  // Clamped so that the pool never gets back more than this reservation took.
  if (bytes > size_) bytes = size_;
  if (bytes <= 0) return;
  pool_->shrink(consumer_, bytes);
  size_ -= bytes;
}

void MemoryReservation::free() { shrink(size_); }

// ---- Temporary files ----

TempFile::~TempFile() {
  // The error code keeps remove from throwing in a destructor. Returning the size cannot fail, as
  // adjust refuses only positive deltas.
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  (void)manager_->adjust(-size_);
}

Result<void> TempFile::update_disk_usage() {
  std::error_code ec;
  auto size = std::filesystem::file_size(path_, ec);
  if (ec) return fail(QueryError::io(fmt::format("{}: {}", path_.string(), ec.message())));
  auto now = static_cast<int64_t>(size);
  // Only the change is reported: growing from 1000 to 1500 bytes adds 500. size_ is updated even
  // if adjust then fails, because the manager has counted the bytes by then and the destructor
  // must return them all.
  int64_t delta = now - size_;
  size_ = now;
  return manager_->adjust(delta);
}

std::shared_ptr<DiskManager> DiskManager::make_os_tmp(int64_t max_temp_directory_size) {
  // The constructor is private, so make_shared cannot call it.
  return std::shared_ptr<DiskManager>(new DiskManager(true, max_temp_directory_size));
}

std::shared_ptr<DiskManager> DiskManager::make_disabled() {
  return std::shared_ptr<DiskManager>(new DiskManager(false, 0));
}

DiskManager::~DiskManager() {
  // The directory exists only once a temp file has been requested.
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

int64_t DiskManager::used_disk_space() const {
  std::lock_guard lock(mu_);
  return used_;
}

Result<void> DiskManager::adjust(int64_t delta) {
  std::lock_guard lock(mu_);
  used_ += delta;
  if (delta > 0 && used_ > max_size_) {
    return fail(QueryError::resources_exhausted(fmt::format(
        "The used disk space during the spilling process has exceeded the allowable limit of {} "
        "bytes",
        max_size_)));
  }
  return {};
}

Result<std::shared_ptr<TempFile>> DiskManager::create_tmp_file(std::string_view purpose) {
  if (!enabled_) {
    return fail(QueryError::resources_exhausted(
        fmt::format("Memory Exhausted while {} (DiskManager is disabled)", purpose)));
  }
  std::filesystem::path path;
  {
    // The lock makes concurrent first calls agree on one directory and hands out distinct file
    // numbers. dir_ is set only after creation succeeds, so a failed attempt is retried by the
    // next call.
    std::lock_guard lock(mu_);
    if (dir_.empty()) {
      std::error_code ec;
      auto base = std::filesystem::temp_directory_path(ec);
      if (ec) return fail(QueryError::io(ec.message()));
      // The process id and this object's address keep live managers in separate directories.
      auto dir =
          base / fmt::format("query-spill-{}-{}", ::getpid(), reinterpret_cast<uintptr_t>(this));
      std::filesystem::create_directories(dir, ec);
      if (ec) return fail(QueryError::io(fmt::format("{}: {}", dir.string(), ec.message())));
      dir_ = dir;
    }
    path = dir_ / fmt::format("{}.tmp", next_id_++);
  }
  // Creates the file empty, so its size can be read before anything is written.
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fclose(f);
  } else {
    return fail(QueryError::io(fmt::format("cannot create {}", path.string())));
  }
  return std::make_shared<TempFile>(std::move(path), shared_from_this());
}

// ---- Runtime environment, session, task context ----

std::shared_ptr<RuntimeEnv> RuntimeEnv::make(RuntimeEnvOptions options) {
  auto env = std::make_shared<RuntimeEnv>();
  env->memory_pool_ =
      options.memory_pool ? options.memory_pool : std::make_shared<UnboundedMemoryPool>();
  env->disk_manager_ = options.disk_manager ? options.disk_manager : DiskManager::make_os_tmp();
  // May stay null; pool() then picks one at each call.
  env->pool_ = std::move(options.pool);
  return env;
}

runtime::ThreadPool& RuntimeEnv::pool() const {
  if (pool_) return *pool_;
  return runtime::blocking_pool_or([]() -> runtime::ThreadPool& {
    // A growing pool: a partition blocked on its input holds its thread without starving others.
    static std::shared_ptr<runtime::ThreadPool> shared =
        runtime::ThreadPool::make_blocking("query-exec");
    return *shared;
  });
}

std::shared_ptr<TaskContext> TaskContext::make_default() {
  return std::make_shared<TaskContext>(new_session_id(), SessionConfig(), RuntimeEnv::make());
}

SessionState::SessionState(SessionConfig config, std::shared_ptr<RuntimeEnv> env)
    : session_id_(new_session_id()),
      config_(std::move(config)),
      env_(std::move(env)),
      functions_(FunctionRegistry::with_builtins()) {}

TaskContextRef SessionState::task_ctx() const {
  // The config is copied, so later changes to the session do not reach this context, while the
  // runtime env stays shared.
  return std::make_shared<TaskContext>(session_id_, config_, env_);
}

std::shared_ptr<SessionContext> SessionCache::get_or_create(
    const std::string& key, const std::function<std::shared_ptr<SessionContext>()>& make) {
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      // Moves the hit to the front without copying it, which keeps the list in order of use.
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().second;
    }
  }
  // Runs under the lock, so concurrent callers with one key share a single session. `make` must
  // not call back into this cache, or it would deadlock.
  auto session = make();
  // Eviction drops only the cache's handle; callers still holding the session keep it. With
  // capacity 0 the new entry goes at once, yet the session is still returned.
  entries_.emplace_front(key, session);
  while (entries_.size() > capacity_) entries_.pop_back();
  return session;
}

size_t SessionCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace query::exec
