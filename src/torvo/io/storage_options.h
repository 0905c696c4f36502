// Storage options: text settings given for a location, the ones the environment forces into
// them, and StorageOptionsAccessor, the shared holder of a store's options that renews them from
// a source when they are about to expire. The accessor is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "torvo/core/error.h"

namespace torvo::io {

using StorageOptions = std::map<std::string, std::string>;

// Copies the variables AZURE_STORAGE_ALLOW_HTTP, AZURE_STORAGE_USE_HTTP, AWS_ALLOW_HTTP (key
// "allow_http", the last one set wins), OBJECT_STORE_CLIENT_MAX_RETRIES ("client_max_retries")
// and OBJECT_STORE_CLIENT_RETRY_TIMEOUT ("client_retry_timeout") over `options`.
StorageOptions storage_options_from_env(StorageOptions options);

// The system-clock time `t` as whole milliseconds since 1970-01-01T00:00:00Z, the scale of
// "expires_at_millis". A clock set before the epoch counts as the epoch itself: cast unsigned, its
// negative count would lie past every expiry and make each cached entry stale.
std::uint64_t epoch_millis(std::chrono::system_clock::time_point t);

// Where renewed options come from.
class StorageOptionsSource {
 public:
  virtual ~StorageOptionsSource() = default;
  // New options, none, or an error (its text is kept).
  virtual base::Result<std::optional<StorageOptions>, std::string> fetch() = 0;
  // Names the source for parameter equality.
  virtual std::string provider_id() const = 0;
};

class StorageOptionsAccessor {
 public:
  static std::shared_ptr<StorageOptionsAccessor> with_static_options(StorageOptions options);
  static std::shared_ptr<StorageOptionsAccessor> with_provider(
      std::optional<StorageOptions> initial, std::shared_ptr<StorageOptionsSource> source);

  static constexpr std::uint64_t kDefaultRefreshOffsetMillis = 60'000;

  // "refresh_offset_millis", any unsigned 64-bit count; 60,000 when absent or malformed.
  static std::uint64_t refresh_offset_millis(const StorageOptions& options);
  // The same as a duration, the longest one there is for an offset of 2^63 ns or more.
  static std::chrono::nanoseconds refresh_offset(const StorageOptions& options);

  // The options in force, renewed from the source when they expire within the refresh offset.
  Result<StorageOptions> get_options();

  const std::optional<StorageOptions>& initial_options() const { return initial_options_; }
  bool has_provider() const { return provider_ != nullptr; }
  const std::shared_ptr<StorageOptionsSource>& provider() const { return provider_; }
  std::chrono::nanoseconds refresh_offset() const { return saturated_nanos(refresh_offset_ms_); }
  std::uint64_t refresh_offset_millis() const { return refresh_offset_ms_; }
  std::string identity() const;
  std::string debug_string() const;

 private:
  StorageOptionsAccessor() = default;
  bool valid_locked(std::uint64_t now_ms) const;  // REQUIRES: mu_ held (shared or exclusive)
  static std::chrono::nanoseconds saturated_nanos(std::uint64_t millis);

  std::optional<StorageOptions> initial_options_;   // constant
  std::shared_ptr<StorageOptionsSource> provider_;  // constant
  std::uint64_t refresh_offset_ms_ = 0;             // constant, exact as given
  // Lock order: leaf; held across a fetch only by the one renewing task.
  mutable std::shared_mutex mu_;
  std::optional<std::pair<StorageOptions, std::optional<std::uint64_t>>> cache_;  // guarded by mu_
};

// SipHash-1-3 with both keys zero.
std::uint64_t siphash13(std::string_view data);

}  // namespace torvo::io
