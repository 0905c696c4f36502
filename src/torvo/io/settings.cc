/*
 * Turns environment variables into typed I/O settings and keeps read and write counts for
 * IOTracker. Setting readers go through setting_text and then a decimal parser, except the
 * scheduler switch, which only asks whether text is present. Two of the settings are cached in
 * function-local statics, so later changes to the environment do not reach them. Counting is split
 * over kShards mutex-guarded shards to keep threads off each other's locks, and the two reporting
 * methods add the shards up.
 */
#include "torvo/io/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "platform/arrow/utf8.h"
#include "torvo/io/io_tracker.h"

namespace torvo::io {

std::optional<std::int32_t> parse_signed32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  auto magnitude = parse_unsigned(text);
  // parse_unsigned takes a leading "+" of its own, so once a sign is stripped a second one must be
  // refused here: "-+5" leaves "+5", which would otherwise parse as -5.
  if (!magnitude || (!text.empty() && text.front() == '+')) return std::nullopt;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
  if (*magnitude > limit) return std::nullopt;
  // Negating in 64 bits keeps "-2147483648" valid, as its magnitude 2147483648 does not fit a
  // positive int32.
  return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(*magnitude))
                  : static_cast<std::int32_t>(*magnitude);
}

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> setting_text(const char* name) {
  auto text = env_var(name);
  if (text && !arrow::validate_utf8(*text)) return std::nullopt;
  return text;
}

Result<std::optional<std::uint64_t>> io_threads_override() {
  auto text = setting_text("TORVO_IO_THREADS");
  if (!text) return std::optional<std::uint64_t>();
  auto v = parse_unsigned(*text);
  if (!v)
    return fail(TorvoError::invalid_input(
        fmt::format("TORVO_IO_THREADS must be an unsigned integer, got '{}'", *text)));
  // No reads in flight at all would leave every read waiting for ever: 0 means 1.
  return std::optional<std::uint64_t>(std::max<std::uint64_t>(*v, 1));
}

Result<std::uint64_t> max_iop_size() {
  static const Result<std::uint64_t> value = []() -> Result<std::uint64_t> {
    auto text = setting_text("TORVO_MAX_IOP_SIZE");
    if (!text) return kDefaultMaxIopSize;
    auto v = parse_unsigned(*text);
    if (!v)
      return fail(TorvoError::invalid_input(
          fmt::format("TORVO_MAX_IOP_SIZE must be an unsigned integer, got '{}'", *text)));
    // Unlike the thread override, 0 is passed on unchanged, so callers can receive it.
    return *v;
  }();
  return value;
}

std::int32_t process_io_threads_limit() {
  static const std::int32_t value = [] {
    auto text = setting_text("TORVO_PROCESS_IO_THREADS_LIMIT");
    if (!text) return kDefaultProcessIoThreadsLimit;
    // Out-of-range text also falls back to the default: "3000000000" gives 128, while "-1" parses
    // and is returned as -1.
    return parse_signed32(*text).value_or(kDefaultProcessIoThreadsLimit);
  }();
  return value;
}

bool use_lite_scheduler() {
  return setting_text("TORVO_USE_LITE_SCHEDULER").has_value();
}

std::string IoStats::debug_string() const {
  return fmt::format(
      "IoStats {{ read_iops: {}, read_bytes: {}, write_iops: {}, written_bytes: {} }}", read_iops,
      read_bytes, write_iops, written_bytes);
}

IOTracker::Shard& IOTracker::shard() const {
  // Threads take shards in turn as they first count, which spreads a pool's threads evenly.
  static std::atomic<std::size_t> next{0};
  // The index belongs to the thread, not the tracker, so a thread uses the same shard number in
  // every IOTracker. Relaxed order is enough because the counter guards no other data.
  thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return state_->shards[index];
}

void IOTracker::record_read(std::uint64_t bytes) {
  Shard& s = shard();
  // The lock is still needed: threads beyond kShards share a shard, and stats() reads it from
  // outside.
  std::lock_guard lock(s.mu);
  s.stats.read_iops += 1;
  s.stats.read_bytes += bytes;
}

void IOTracker::record_write(std::uint64_t bytes) {
  Shard& s = shard();
  std::lock_guard lock(s.mu);
  s.stats.write_iops += 1;
  s.stats.written_bytes += bytes;
}

namespace {

void add_into(IoStats& total, const IoStats& part) {
  total.read_iops += part.read_iops;
  total.read_bytes += part.read_bytes;
  total.write_iops += part.write_iops;
  total.written_bytes += part.written_bytes;
}

}  // namespace

IoStats IOTracker::stats() const {
  // All shards held at once (always in index order; updaters hold one), so the sum is one
  // instant's totals.
  std::array<std::unique_lock<std::mutex>, kShards> locks;
  for (std::size_t i = 0; i < kShards; ++i) locks[i] = std::unique_lock(state_->shards[i].mu);
  IoStats total;
  for (const Shard& s : state_->shards) add_into(total, s.stats);
  return total;
}

std::string IOTracker::debug_string() const {
  std::array<std::unique_lock<std::mutex>, kShards> locks;
  IoStats total;
  for (std::size_t i = 0; i < kShards; ++i) {
    // Unlike stats(), this never waits: one busy shard, even for a single record_read, yields the
    // locked text, and the locks already taken are released on return.
    locks[i] = std::unique_lock(state_->shards[i].mu, std::try_to_lock);
    if (!locks[i].owns_lock()) return "IOTracker(Mutex { data: <locked> })";
    add_into(total, state_->shards[i].stats);
  }
  return fmt::format("IOTracker(Mutex {{ data: {} }})", total.debug_string());
}

}  // namespace torvo::io
