#include "torvo/core/cpu_pool.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/runtime/processors.h"
#include "torvo/core/settings.h"
#include "torvo/core/utf8.h"

namespace torvo {

namespace {

// The most CPU threads the setting may ask for.
constexpr size_t kMaxCpuThreads = 4096;

// The variable's text when set and valid UTF-8.
const char* env_value(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && is_valid_utf8(value) ? value : nullptr;
}

Result<size_t> parse_count(const char* name, std::string_view text) {
  auto v = parse_unsigned_decimal(text, SIZE_MAX);
  if (!v) {
    return fail(TorvoError::invalid_input(
        fmt::format("{} must be an unsigned decimal integer, got \"{}\"", name, text)));
  }
  return static_cast<size_t>(*v);
}

}  // namespace

Result<size_t> cpu_threads_for(const char* cpu_threads, const char* io_reservation,
                               size_t processors) {
  if (cpu_threads != nullptr) {
    TRY_ASSIGN(size_t count, parse_count("TORVO_CPU_THREADS", cpu_threads));
    if (count == 0) return fail(TorvoError::invalid_input("TORVO_CPU_THREADS must be at least 1"));
    // The pool starts every thread at once: a count near the top of the range would take every
    // thread the system grants (and the address space of their stacks), so that threads started
    // elsewhere fail and end the process.
    if (count > kMaxCpuThreads) {
      return fail(TorvoError::invalid_input(
          fmt::format("TORVO_CPU_THREADS must be at most {}, got {}", kMaxCpuThreads, count)));
    }
    return count;
  }
  TRY_ASSIGN(size_t reserved,
             parse_count("TORVO_IO_CORE_RESERVATION", io_reservation ? io_reservation : "2"));
  return processors > reserved ? processors - reserved : 1;
}

Result<size_t> io_core_reservation() {
  static const Result<size_t> value = [] {
    const char* text = env_value("TORVO_IO_CORE_RESERVATION");
    return parse_count("TORVO_IO_CORE_RESERVATION", text ? text : "2");
  }();
  return value;
}

namespace {

// The two settings as the process first saw them, read once for every count and check.
struct CpuSettings {
  std::optional<std::string> threads;
  std::optional<std::string> reservation;

  Result<size_t> threads_for(size_t processors) const {
    return cpu_threads_for(threads ? threads->c_str() : nullptr,
                           reservation ? reservation->c_str() : nullptr, processors);
  }
};

const CpuSettings& cpu_settings() {
  static const CpuSettings settings = [] {
    CpuSettings s;
    if (const char* v = env_value("TORVO_CPU_THREADS")) s.threads = v;
    if (const char* v = env_value("TORVO_IO_CORE_RESERVATION")) s.reservation = v;
    return s;
  }();
  return settings;
}

}  // namespace

Result<size_t> cpu_thread_count() {
  static const Result<size_t> value = cpu_settings().threads_for(runtime::processor_count());
  return value;
}

Result<void> check_cpu_thread_count() {
  // The rule fails on the settings alone, never on the processor count, which takes reading a
  // system file to learn.
  static const Result<void> value = []() -> Result<void> {
    TRY(cpu_settings().threads_for(1));
    return {};
  }();
  return value;
}

Result<runtime::ThreadPool*> cpu_runtime() {
  static std::atomic<runtime::ThreadPool*> published{nullptr};
  static std::atomic_flag creating = ATOMIC_FLAG_INIT;
  while (true) {
    if (auto* pool = published.load(std::memory_order_acquire)) return pool;
    TRY_ASSIGN(size_t threads, cpu_thread_count());
    if (!creating.test_and_set(std::memory_order_acq_rel)) {
      // Lives until the process ends: never shut down, so work never loses its threads. All of
      // its threads start with it rather than on demand: none ever retires, so after the first
      // busy moment the two are the same, and CPU work never waits for a thread to be made.
      auto* pool = runtime::ThreadPool::make_fixed("torvo-cpu", threads).release();
      published.store(pool, std::memory_order_release);
      return pool;
    }
    std::this_thread::yield();
  }
}

}  // namespace torvo
