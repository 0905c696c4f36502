// Table maintenance: compaction, pruning of old versions and index optimization, one of them or
// all three in that order.
//
//   TRY_ASSIGN(OptimizeStatistics stats, table->optimize(OptimizeRequest{}));   // All
//   table->optimize({OptimizeRequest::Compact{.settings = s}});
//   table->optimize({OptimizeRequest::Prune{.older_than = std::chrono::hours(1)}});
#pragma once

#include <chrono>
#include <optional>
#include <variant>

#include "torvo/dataset/cleanup/cleanup.h"
#include "torvo/dataset/index/delta.h"
#include "torvo/dataset/optimize/compaction.h"

namespace torvodb {

struct OptimizeRequest {
  struct All {};
  struct Compact {
    torvo::optimize::CompactionSettings settings{};
    // How the table's indexes follow the moved rows; empty: the engine's own remapping.
    torvo::optimize::AddressRemapper index_remapper{};
  };
  struct Prune {
    std::optional<std::chrono::nanoseconds> older_than{};  // absent: 7 days
    std::optional<bool> delete_unverified{};
    std::optional<bool> error_if_tagged_old_versions{};
  };
  struct Index {
    torvo::IndexOptimizeOptions settings{};
  };
  std::variant<All, Compact, Prune, Index> kind{};
};

struct OptimizeStatistics {
  std::optional<torvo::optimize::CompactionCounts> compaction;  // All and Compact
  std::optional<torvo::CleanupStats> prune;                     // All and Prune
};

}  // namespace torvodb
