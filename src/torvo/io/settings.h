// Process-level I/O settings taken from the environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/decimal.h"
#include "torvo/core/error.h"

namespace torvo::io {

// An optional leading "+" and one or more decimal digits that fit 64 bits; nullopt otherwise.
inline std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  return base::parse_unsigned_decimal(text);
}
// An optional sign and one or more decimal digits that fit 32 bits; nullopt otherwise.
std::optional<std::int32_t> parse_signed32(std::string_view text);
// The variable's value, nullopt when unset.
std::optional<std::string> env_var(const char* name);
// A setting's text: nullopt when the variable is unset or its value is not UTF-8 text, which
// every setting here takes as unset.
std::optional<std::string> setting_text(const char* name);

// TORVO_IO_THREADS, read at every call: nullopt when unset or not text, an error when
// malformed; 0 reads as 1.
Result<std::optional<std::uint64_t>> io_threads_override();
// TORVO_MAX_IOP_SIZE, read once per process (16 MiB when unset or not text). A malformed value
// is a configuration error at every use.
Result<std::uint64_t> max_iop_size();
// TORVO_PROCESS_IO_THREADS_LIMIT, read once: 128 when unset or malformed; 0 or below is no limit.
std::int32_t process_io_threads_limit();
// TORVO_USE_LITE_SCHEDULER, read at every call: set to any text ("0" and "false" included).
bool use_lite_scheduler();

inline constexpr std::uint64_t kDefaultMaxIopSize = 16 * 1024 * 1024;
inline constexpr std::int32_t kDefaultProcessIoThreadsLimit = 128;

}  // namespace torvo::io
