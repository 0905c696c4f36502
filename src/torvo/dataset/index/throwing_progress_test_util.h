// A progress reporter for tests that throws at its call numbered `throw_at` (counted over all
// three calls, from 0, across threads) and records the stage of every call. With throw_at
// absent it only records, which tells a test how many calls a build makes.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "torvo/index/build_progress.h"

namespace torvo::testing {

class ThrowingProgress final : public index::IndexBuildProgress {
 public:
  explicit ThrowingProgress(std::optional<size_t> throw_at = std::nullopt, bool plain = false)
      : throw_at_(throw_at), plain_(plain) {}
  Result<void> stage_start(std::string_view stage, std::optional<uint64_t>,
                           std::string_view) override {
    return call("start " + std::string(stage));
  }
  Result<void> stage_progress(std::string_view stage, uint64_t) override {
    return call("progress " + std::string(stage));
  }
  Result<void> stage_complete(std::string_view stage) override {
    return call("complete " + std::string(stage));
  }
  // "start STAGE", "progress STAGE" or "complete STAGE" of each call, in the order they came.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  Result<void> call(std::string what) {
    size_t n = 0;
    {
      std::lock_guard lock(mu_);
      n = calls_.size();
      calls_.push_back(std::move(what));
    }
    if (throw_at_ && n == *throw_at_) {
      if (plain_) throw 5;
      throw std::runtime_error("reporter gone");
    }
    return {};
  }

  const std::optional<size_t> throw_at_;
  const bool plain_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
};

}  // namespace torvo::testing
