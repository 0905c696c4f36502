/*
 * Builds the errors that end run_with_commit_retries and computes the slot length its backoff
 * starts from.
 */
#include "torvo/dataset/write/retry.h"

#include <fmt/format.h>

namespace torvo::retry_detail {

TorvoError retries_exhausted(uint32_t conflict_retries, Location loc) {
  return TorvoError::too_much_write_contention(
      fmt::format("Attempted {} retries.", conflict_retries), loc);
}

TorvoError timed_out(uint32_t count, std::chrono::nanoseconds retry_timeout, Location loc) {
  // Whole seconds and the rest are converted separately: 1500 ms gives 1 + 500000000 / 1e9, shown
  // as 1.500.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(retry_timeout);
  float shown = static_cast<float>(seconds.count()) +
                static_cast<float>((retry_timeout - seconds).count()) / 1e9f;
  return TorvoError::too_much_write_contention(
      fmt::format("Attempted {} times, but failed on retry_timeout of {:.3f} seconds.", count,
                  shown),
      loc);
}

TorvoError negative_timeout(std::chrono::nanoseconds retry_timeout, Location loc) {
  return TorvoError::invalid_input(
      fmt::format("retry_timeout must not be negative, got {} ns", retry_timeout.count()), loc);
}

uint32_t first_conflict_unit(std::chrono::nanoseconds first_pass) {
  // The cast drops fractions of a millisecond and the integer division rounds down again: 1000 ms
  // gives 1100, 5 ms gives 55 / 10 = 5.
  auto ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(first_pass).count());
  return static_cast<uint32_t>(ms * 11 / 10);
}

}  // namespace torvo::retry_detail
