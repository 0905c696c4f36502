/*
 * Runs run_with_commit_retries with a fake job on in-memory tables and checks how often it
 * attempts, which version each attempt reads and which error or output comes back. FakeJob's hooks
 * decide how an attempt or a commit ends, and its shared Log records both across the copies the
 * loop makes. RetryTest supplies a table at version 1 and a way to commit a competing version, so
 * that a retry finds something newer to check out. The last test calls the retry_detail helpers
 * directly.
 */
#include "torvo/dataset/write/retry.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"

namespace torvo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

struct Log {
  std::vector<uint64_t> attempt_versions;  // the version each attempt read
  int commits = 0;
};

// A job whose attempt reads the version it is bound to and whose commit answers as told.
struct FakeJob {
  using Data = uint64_t;
  using Output = uint64_t;

  std::shared_ptr<Dataset> dataset;
  // Shared by all copies: run_attempt runs on a temporary copy and commit_attempt is const, yet
  // both must reach the log the test reads.
  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::function<Result<void>(int attempt)> attempt_hook = [](int) -> Result<void> { return {}; };
  std::function<Result<uint64_t>(int commit, uint64_t data)> commit;

  FakeJob with_dataset(std::shared_ptr<Dataset> ds) const {
    FakeJob copy = *this;
    copy.dataset = std::move(ds);
    return copy;
  }
  Result<uint64_t> run_attempt() {
    // Logged before the hook runs, so a failing attempt counts too; the size after the push is the
    // attempt number, starting at 1.
    log->attempt_versions.push_back(dataset->version());
    TRY(attempt_hook(static_cast<int>(log->attempt_versions.size())));
    return dataset->version();
  }
  Result<uint64_t> commit_attempt(std::shared_ptr<Dataset>, uint64_t data) const {
    return commit(++log->commits, data);
  }
};

TorvoError conflict() { return TorvoError::retryable_commit_conflict(1, "lost the race"); }

class RetryTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh("retry"); }
  // A new table at version 1.
  void fresh(const std::string& name) {
    table_ = testing::memory_table(name);
    ASSERT_TRUE(table_.append({testing::mixed_batch(0, 3)}).has_value());
    auto ds = table_.open();
    ASSERT_TRUE(ds.has_value());
    dataset_ = *ds;
  }
  // Another writer commits a version, as a competitor that won the race would.
  void commit_elsewhere() { ASSERT_TRUE(table_.append({testing::mixed_batch(100, 1)})); }

  testing::TestTable table_;
  // Stays at the version it was opened at when commit_elsewhere appends; the loop moves on through
  // checkout_latest.
  std::shared_ptr<Dataset> dataset_;
};

TEST_F(RetryTest, ConflictsRetryOnTheLatestVersionUntilTheBudgetIsSpent) {
  struct Case {
    uint32_t retries;
    int conflicts;  // commits that lose before one lands; -1: every commit loses
    std::optional<std::string> error;
    std::vector<uint64_t> versions_read;
  };
  // The budget excludes the first attempt: 3 retries read versions 1 to 4 before the loop gives
  // up, and 0 retries still make one attempt. With 2 conflicts the third commit lands on version 3
  // and returns 3000.
  const std::vector<Case> cases = {
      {0, -1, "Too many concurrent writers. Attempted 0 retries.", {1}},
      {3, -1, "Too many concurrent writers. Attempted 3 retries.", {1, 2, 3, 4}},
      {3, 2, std::nullopt, {1, 2, 3}},
      {2, 0, std::nullopt, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} retries, {} conflicts", c.retries, c.conflicts));
    // A new table for each case, since the losing commits of the case before have added versions.
    fresh("retry" + std::to_string(c.retries) + "_" + std::to_string(c.conflicts));
    FakeJob job;
    job.dataset = dataset_;
    job.commit = [&](int n, uint64_t data) -> Result<uint64_t> {
      if (c.conflicts < 0 || n <= c.conflicts) {
        // Adding a real version before reporting the conflict makes the next checkout_latest
        // return a higher number; without it every attempt would read version 1.
        commit_elsewhere();
        return fail(conflict());
      }
      return data * 1000;
    };
    auto out = run_with_commit_retries(job, dataset_, RetrySettings{c.retries, 30s});
    EXPECT_THAT(job.log->attempt_versions, ElementsAreArray(c.versions_read));
    if (c.error) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().kind(), TorvoErrorKind::kTooMuchWriteContention);
      EXPECT_EQ(out.error().to_string().substr(0, c.error->size()), *c.error);
    } else {
      ASSERT_TRUE(out.has_value()) << out.error().to_string();
      // The output of the attempt that landed, made from the version it read.
      EXPECT_EQ(*out, c.versions_read.back() * 1000);
    }
  }
}

TEST_F(RetryTest, OtherErrorsEndTheLoopUnchanged) {
  using MakeError = std::function<TorvoError()>;
  struct Case {
    const char* name;
    MakeError attempt_error;  // null: the attempt succeeds and the commit fails
    MakeError commit_error;
    TorvoErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"attempt fails", [] { return TorvoError::invalid_input("bad filter"); }, nullptr,
       TorvoErrorKind::kInvalidInput},
      // Only the commit's conflicts are retried.
      {"attempt fails with a conflict", conflict, nullptr,
       TorvoErrorKind::kRetryableCommitConflict},
      {"commit conflict", nullptr, [] { return TorvoError::commit_conflict(2, "taken"); },
       TorvoErrorKind::kCommitConflict},
      {"incompatible", nullptr, [] { return TorvoError::incompatible_transaction("no"); },
       TorvoErrorKind::kIncompatibleTransaction},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeJob job;
    job.dataset = dataset_;
    job.attempt_hook = [&](int) -> Result<void> {
      if (c.attempt_error) return fail(c.attempt_error());
      return {};
    };
    // Reached only when the attempt succeeds, so the null commit_error of the first two cases is
    // not called.
    job.commit = [&](int, uint64_t) -> Result<uint64_t> { return fail(c.commit_error()); };
    auto out = run_with_commit_retries(job, dataset_, RetrySettings{5, 30s});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), c.kind);
    // The budget of 5 would allow more, so a single attempt shows that the error itself ended the
    // loop.
    EXPECT_EQ(job.log->attempt_versions.size(), 1u);
  }
}

TEST_F(RetryTest, TimeLimitSparesTheFirstAttemptAndEndsLaterOnes) {
  // The first attempt outlasts the limit: it still commits, and its conflict ends the loop.
  {
    FakeJob job;
    job.dataset = dataset_;
    job.attempt_hook = [](int) -> Result<void> {
      std::this_thread::sleep_for(60ms);
      return {};
    };
    job.commit = [](int, uint64_t) -> Result<uint64_t> { return fail(conflict()); };
    // The limit is not checked between the first attempt and its commit, so the commit runs
    // although 60 ms have passed against a limit of 20 ms; the check after the conflict then
    // reports 1 attempt.
    auto out = run_with_commit_retries(job, dataset_, RetrySettings{10, 20ms});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(),
              "Attempted 1 times, but failed on retry_timeout of 0.020 seconds.");
    EXPECT_EQ(job.log->commits, 1);
  }
  // A retry whose attempt ends past the limit is dropped before its commit.
  {
    FakeJob job;
    job.dataset = dataset_;
    job.attempt_hook = [](int n) -> Result<void> {
      // Only the second attempt is slow: the first conflict leaves time for a retry, whose 300 ms
      // then pass the 150 ms limit before a second commit.
      if (n == 2) std::this_thread::sleep_for(300ms);
      return {};
    };
    job.commit = [](int, uint64_t) -> Result<uint64_t> { return fail(conflict()); };
    auto out = run_with_commit_retries(job, dataset_, RetrySettings{10, 150ms});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(),
              "Attempted 2 times, but failed on retry_timeout of 0.150 seconds.");
    EXPECT_EQ(job.log->commits, 1);
  }
  // A commit that lands after the limit stands.
  {
    FakeJob job;
    job.dataset = dataset_;
    job.commit = [](int n, uint64_t) -> Result<uint64_t> {
      if (n == 1) return fail(conflict());
      // The loop reads the clock before a commit or after a conflict, not after a success, so
      // these 200 ms cannot undo the result.
      std::this_thread::sleep_for(200ms);
      return 7;
    };
    auto out = run_with_commit_retries(job, dataset_, RetrySettings{10, 100ms});
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_EQ(*out, 7u);
  }
}

TEST_F(RetryTest, ANegativeTimeLimitIsRefusedBeforeAnyAttempt) {
  FakeJob job;
  job.dataset = dataset_;
  job.commit = [](int, uint64_t) -> Result<uint64_t> { return 7; };
  // The negative values nearest to zero and farthest from it, so both ends of the refused range
  // are tried.
  for (std::chrono::nanoseconds limit : {-1ns, std::chrono::nanoseconds::min()}) {
    auto out = run_with_commit_retries(job, dataset_, RetrySettings{10, limit});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), TorvoErrorKind::kInvalidInput);
    EXPECT_THAT(out.error().to_string(), ::testing::HasSubstr("retry_timeout must not be negative"));
  }
  EXPECT_EQ(job.log->commits, 0);
  // Zero is accepted: the first attempt is exempt from the limit, and its commit lands before any
  // later check.
  auto zero = run_with_commit_retries(job, dataset_, RetrySettings{10, 0ns});
  ASSERT_TRUE(zero.has_value()) << zero.error().to_string();
  EXPECT_EQ(*zero, 7u);
}

TEST(RetryDetailTest, SlotLengthAndMessages) {
  // Rounding down twice: 9 ms gives 99 / 10 = 9, so passes under 10 ms gain nothing, and 900us is
  // already 0 before the multiplication.
  EXPECT_EQ(retry_detail::first_conflict_unit(1000ms), 1100u);
  EXPECT_EQ(retry_detail::first_conflict_unit(9ms), 9u);
  EXPECT_EQ(retry_detail::first_conflict_unit(5ms), 5u);
  EXPECT_EQ(retry_detail::first_conflict_unit(900us), 0u);

  struct Case {
    std::chrono::nanoseconds timeout;
    uint32_t count;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{
           {30s, 1, "Attempted 1 times, but failed on retry_timeout of 30.000 seconds."},
           {1500ms, 2, "Attempted 2 times, but failed on retry_timeout of 1.500 seconds."},
       }) {
    // message() is the bare text, while to_string() also carries the prefix of the error kind.
    TorvoError e = retry_detail::timed_out(c.count, c.timeout);
    EXPECT_EQ(e.message(), c.text);
    EXPECT_THAT(e.to_string(), ::testing::StartsWith("Too many concurrent writers. "));
  }
}

}  // namespace
}  // namespace torvo
