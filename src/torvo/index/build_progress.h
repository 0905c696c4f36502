// Where an index build reports its stages: a stage starts (with its total and unit when known),
// advances, and completes. One reporter type serves every build, scalar and vector; the
// dataset layer hands it to the builds as `torvo::IndexBuildProgress`.
#pragma once

#include <cstdint>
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

}  // namespace torvo::index
