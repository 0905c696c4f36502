// Running a write that reads the table before it commits (delete, update, merge insert) again
// on the latest version when its commit loses a race.
//
//   struct MyJob {
//     using Data = ...;  using Output = ...;
//     MyJob with_dataset(std::shared_ptr<Dataset> ds) const;       // a copy bound to `ds`
//     Result<Data> run_attempt();                                  // on that copy
//     Result<Output> commit_attempt(std::shared_ptr<Dataset> ds, Data data) const;
//   };
//   TRY_ASSIGN(auto out, run_with_commit_retries(job, dataset, RetrySettings{10, 30s}));
//
// Only RetryableCommitConflict from the commit is retried; every other error is returned as it
// is. Each retry waits a random number of slots (4, then 8, 16, ...), the slot being 1.1 times
// the length of the first attempt, and starts again from the latest committed version. Nothing
// an earlier attempt computed is reused.
//
// The calls are blocking, so the time limit cannot cut a phase short: an attempt of a retry that
// ends past the limit is dropped before its commit and the loop fails; a commit always runs to
// its end and its outcome stands, so a commit that landed is never reported as a failure.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

#include "torvo/core/error.h"
#include "torvo/core/settings.h"
#include "torvo/dataset/dataset.h"

namespace torvo {

struct RetrySettings {
  // Retries after the first attempt: at most conflict_retries + 1 attempts run.
  uint32_t conflict_retries = 10;
  // Counted from the start of the first attempt.
  std::chrono::nanoseconds retry_timeout = std::chrono::seconds(30);
};

template <class Job>
concept RetryJob = requires(const Job& job, Job& copy, std::shared_ptr<Dataset> dataset,
                            typename Job::Data data) {
  { job.with_dataset(dataset) } -> std::same_as<Job>;
  { copy.run_attempt() } -> std::same_as<Result<typename Job::Data>>;
  { job.commit_attempt(dataset, std::move(data)) } -> std::same_as<Result<typename Job::Output>>;
};

namespace retry_detail {

// "Attempted {} retries."
TorvoError retries_exhausted(uint32_t conflict_retries, Location loc = Location::current());
// "Attempted {count} times, but failed on retry_timeout of {:.3} seconds."
TorvoError timed_out(uint32_t count, std::chrono::nanoseconds retry_timeout,
                     Location loc = Location::current());
// "retry_timeout must not be negative, got {} ns"
TorvoError negative_timeout(std::chrono::nanoseconds retry_timeout,
                            Location loc = Location::current());
// The slot length after the first conflict: the first pass plus 10 %, in whole milliseconds.
uint32_t first_conflict_unit(std::chrono::nanoseconds first_pass);

}  // namespace retry_detail

template <RetryJob Job>
Result<typename Job::Output> run_with_commit_retries(const Job& job,
                                                     std::shared_ptr<Dataset> dataset,
                                                     const RetrySettings& settings) {
  // The limit is a length of time: a negative one would end the loop at its first conflict
  // with a message naming a limit the caller cannot have meant. Refused before any work.
  if (settings.retry_timeout < std::chrono::nanoseconds::zero()) {
    return fail(retry_detail::negative_timeout(settings.retry_timeout));
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  auto elapsed = [&] { return std::chrono::nanoseconds(Clock::now() - start); };
  SlotBackoff backoff;
  std::shared_ptr<Dataset> current = std::move(dataset);
  while (true) {
    const uint32_t attempt = backoff.attempt();
    auto data = [&] {
      Job copy = job.with_dataset(current);
      return copy.run_attempt();
    }();
    if (!data) return fail(std::move(data).error());
    if (attempt > 0 && elapsed() > settings.retry_timeout) {
      return fail(retry_detail::timed_out(attempt + 1, settings.retry_timeout));
    }
    auto out = job.commit_attempt(current, std::move(*data));
    if (out) return out;
    if (out.error().kind() != TorvoErrorKind::kRetryableCommitConflict) return out;
    if (attempt >= settings.conflict_retries) {
      return fail(retry_detail::retries_exhausted(settings.conflict_retries));
    }
    const std::chrono::nanoseconds spent = elapsed();
    if (spent > settings.retry_timeout) {
      return fail(retry_detail::timed_out(attempt + 1, settings.retry_timeout));
    }
    if (attempt == 0) backoff.set_unit(retry_detail::first_conflict_unit(spent));
    const auto delay = backoff.next_delay();
    const auto remaining = settings.retry_timeout - spent;
    if (delay > remaining) {
      std::this_thread::sleep_for(remaining);
      return fail(retry_detail::timed_out(backoff.attempt() + 1, settings.retry_timeout));
    }
    std::this_thread::sleep_for(delay);
    TRY_ASSIGN(current, current->checkout_latest());
  }
}

}  // namespace torvo
