// Where an index build reports its stages: a stage starts (with its total and unit when known),
// advances, and completes. One reporter type serves every build, scalar and vector; the
// dataset layer hands it to the builds as `torvo::IndexBuildProgress`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "torvo/core/error.h"

namespace torvo::index {

class IndexBuildProgress {
 public:
  virtual ~IndexBuildProgress() = default;
  virtual Result<void> stage_start(std::string_view /*stage*/, std::optional<uint64_t> /*total*/,
                                   std::string_view /*unit*/) {
    return {};
  }
  virtual Result<void> stage_progress(std::string_view stage, uint64_t completed) = 0;
  virtual Result<void> stage_complete(std::string_view /*stage*/) { return {}; }
  virtual std::string debug_string() const { return "IndexBuildProgress"; }
};

class NoopIndexBuildProgress final : public IndexBuildProgress {
 public:
  Result<void> stage_progress(std::string_view, uint64_t) override { return {}; }
  std::string debug_string() const override { return "NoopIndexBuildProgress"; }
};

// The caller's reporter behind a guard: a throw from any of its calls becomes an Index error of
// that call, whichever thread of the build makes it. Builds take the caller's reporter through
// here; a guarded reporter or a null is handed back as it is.
std::shared_ptr<IndexBuildProgress> guard_progress(std::shared_ptr<IndexBuildProgress> progress);

}  // namespace torvo::index
