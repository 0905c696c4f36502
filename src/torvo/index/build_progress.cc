/*
 * Wraps a caller's progress reporter so that exceptions it throws do not unwind through the index
 * build. guard_progress decides whether a wrapper is needed; the wrapper then forwards each call
 * to the reporter and turns a throw into a failed Result.
 */
#include "torvo/index/build_progress.h"

#include <fmt/format.h>

#include <utility>

#include "platform/base/caller_code.h"

namespace torvo::index {
namespace {

class GuardedProgress final : public IndexBuildProgress {
 public:
  explicit GuardedProgress(std::shared_ptr<IndexBuildProgress> inner) : inner_(std::move(inner)) {}
  Result<void> stage_start(std::string_view stage, std::optional<uint64_t> total,
                           std::string_view unit) override {
    return guarded([&] { return inner_->stage_start(stage, total, unit); });
  }
  Result<void> stage_progress(std::string_view stage, uint64_t completed) override {
    return guarded([&] { return inner_->stage_progress(stage, completed); });
  }
  Result<void> stage_complete(std::string_view stage) override {
    return guarded([&] { return inner_->stage_complete(stage); });
  }
  std::string debug_string() const override {
    // There is no Result to carry an error here, so a throw yields the base class's name and its
    // message is dropped.
    return base::call_caller([&] { return inner_->debug_string(); },
                             [](const std::string&) { return std::string("IndexBuildProgress"); });
  }

 private:
  template <class F>
  static Result<void> guarded(F&& call) {
    return base::call_caller(std::forward<F>(call), [](const std::string& what) {
      return std::unexpected(TorvoError::index(
          fmt::format("The index build progress reporter threw an exception: {}", what)));
    });
  }

  // Never null: guard_progress returns a null before wrapping, so the methods dereference it
  // unchecked.
  std::shared_ptr<IndexBuildProgress> inner_;
};

}  // namespace

std::shared_ptr<IndexBuildProgress> guard_progress(std::shared_ptr<IndexBuildProgress> progress) {
  // Returning an already guarded reporter keeps repeated calls from stacking wrappers; the no-op
  // one runs no caller code.
  if (progress == nullptr || dynamic_cast<GuardedProgress*>(progress.get()) != nullptr ||
      dynamic_cast<NoopIndexBuildProgress*>(progress.get()) != nullptr) {
    return progress;
  }
  return std::make_shared<GuardedProgress>(std::move(progress));
}

}  // namespace torvo::index
