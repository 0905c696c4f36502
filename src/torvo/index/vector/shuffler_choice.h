// Which shuffler an IVF build uses and with what run size, from the environment:
// TORVO_LEGACY_SHUFFLER ("1" or "true" in any case: one file per partition) and
// TORVO_SHUFFLE_BATCH_BYTES (the sorted runs' size; default 128 MiB). Read at every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace torvo::index {

enum class ShufflerKind : uint8_t { kSortedRun, kPartitionFile };

struct ShufflerChoice {
  ShufflerKind kind = ShufflerKind::kSortedRun;
  uint64_t batch_bytes = 134217728;  // sorted runs only
};

// The rule, for given variable values (nullopt: unset).
ShufflerChoice shuffler_choice(std::optional<std::string_view> legacy,
                               std::optional<std::string_view> batch_bytes);
ShufflerChoice shuffler_choice_from_env();

}  // namespace torvo::index
