#include "torvo/io/storage_options.h"

#include <fmt/format.h>

#include <mutex>

#include "platform/arrow/utf8.h"
#include "platform/base/intended_wrap.h"
#include "torvo/io/settings.h"

namespace torvo::io {
namespace {

std::optional<std::uint64_t> expiry_of(const StorageOptions& options) {
  auto it = options.find("expires_at_millis");
  if (it == options.end()) return std::nullopt;
  return parse_unsigned(it->second);
}

std::uint64_t now_millis() { return epoch_millis(std::chrono::system_clock::now()); }

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

}  // namespace

std::uint64_t epoch_millis(std::chrono::system_clock::time_point t) {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

// SipHash-1-3: its rounds add modulo 2^64 by design.
KEV_INTENDED_WRAP std::uint64_t siphash13(std::string_view data) {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  auto round = [&]() KEV_INTENDED_WRAP {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  const std::size_t n = data.size();
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= std::uint64_t{p[i + k]} << (8 * k);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t b = std::uint64_t{n & 0xff} << 56;
  for (std::size_t k = 0; i + k < n; ++k) b |= std::uint64_t{p[i + k]} << (8 * k);
  v3 ^= b;
  round();
  v0 ^= b;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

StorageOptions storage_options_from_env(StorageOptions options) {
  static constexpr std::pair<const char*, const char*> kVars[] = {
      {"AZURE_STORAGE_ALLOW_HTTP", "allow_http"},
      {"AZURE_STORAGE_USE_HTTP", "allow_http"},
      {"AWS_ALLOW_HTTP", "allow_http"},
      {"OBJECT_STORE_CLIENT_MAX_RETRIES", "client_max_retries"},
      {"OBJECT_STORE_CLIENT_RETRY_TIMEOUT", "client_retry_timeout"},
  };
  for (const auto& [var, key] : kVars) {
    // A value that is not UTF-8 text counts as unset: the options are text.
    if (auto v = env_var(var); v && arrow::validate_utf8(*v)) options[key] = *v;
  }
  return options;
}

std::uint64_t StorageOptionsAccessor::refresh_offset_millis(const StorageOptions& options) {
  auto it = options.find("refresh_offset_millis");
  if (it != options.end()) {
    if (auto ms = parse_unsigned(it->second)) return *ms;
  }
  return kDefaultRefreshOffsetMillis;
}

std::chrono::nanoseconds StorageOptionsAccessor::refresh_offset(const StorageOptions& options) {
  return saturated_nanos(refresh_offset_millis(options));
}

std::chrono::nanoseconds StorageOptionsAccessor::saturated_nanos(std::uint64_t millis) {
  // An offset of 2^63 ns (about 292 years) or more is shown as the longest duration there is;
  // the accessor's own test of expiry compares the exact count of milliseconds.
  constexpr std::uint64_t kMaxMillis =
      static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count()) / 1'000'000;
  if (millis > kMaxMillis) return std::chrono::nanoseconds::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(millis));
}

std::shared_ptr<StorageOptionsAccessor> StorageOptionsAccessor::with_static_options(
    StorageOptions options) {
  return with_provider(std::move(options), nullptr);
}

std::shared_ptr<StorageOptionsAccessor> StorageOptionsAccessor::with_provider(
    std::optional<StorageOptions> initial, std::shared_ptr<StorageOptionsSource> source) {
  std::shared_ptr<StorageOptionsAccessor> a(new StorageOptionsAccessor());
  a->refresh_offset_ms_ = initial ? refresh_offset_millis(*initial) : kDefaultRefreshOffsetMillis;
  if (initial) a->cache_.emplace(*initial, expiry_of(*initial));
  a->initial_options_ = std::move(initial);
  a->provider_ = std::move(source);
  return a;
}

bool StorageOptionsAccessor::valid_locked(std::uint64_t now_ms) const {
  if (!cache_) return false;
  if (!cache_->second) return true;
  // now + offset < expiry, without the sum: an offset near 2^64 ms would wrap it.
  const std::uint64_t expiry = *cache_->second;
  return now_ms < expiry && refresh_offset_ms_ < expiry - now_ms;
}

Result<StorageOptions> StorageOptionsAccessor::get_options() {
  if (!provider_) {
    if (initial_options_) return *initial_options_;
    return fail(TorvoError::io("No storage options available"));
  }
  {
    std::shared_lock lock(mu_);
    if (valid_locked(now_millis())) return cache_->first;
  }
  // The write lock is waited for, not tried and retried every 10 ms: a blocked waiter wakes the
  // moment the renewing caller is done, where a sleeping retry would add up to 10 ms to every
  // read that meets a renewal, and the two hand out the same renewed options.
  std::unique_lock lock(mu_);
  // Another caller may have renewed them while we waited for the write lock.
  if (valid_locked(now_millis())) return cache_->first;
  auto fetched = provider_->fetch();
  if (!fetched)
    return fail(
        TorvoError::io(fmt::format("Failed to fetch storage options: {}", fetched.error())));
  if (!*fetched) {
    if (initial_options_) return *initial_options_;
    return fail(TorvoError::io("Provider returned no storage options"));
  }
  cache_.emplace(**fetched, expiry_of(**fetched));
  return cache_->first;
}

std::string StorageOptionsAccessor::identity() const {
  if (provider_) return provider_->provider_id();
  if (!initial_options_) return "empty_accessor";
  std::string message;
  for (const auto& [k, v] : *initial_options_) {  // std::map: ascending byte order of the keys
    message += k;
    message.push_back('\xff');
    for (int i = 0; i < 8; ++i) message.push_back(i == 0 ? '\x01' : '\0');
    message += v;
    message.push_back('\xff');
  }
  return fmt::format("static_options_{:x}", siphash13(message));
}

// The accessor's own text shows its offset as a count of nanoseconds, exact at any size (a count
// of milliseconds near 2^64 passes what a duration holds); records that embed it show durations
// in their own units.
std::string StorageOptionsAccessor::debug_string() const {
  return fmt::format(
      "StorageOptionsAccessor {{ has_initial_options: {}, has_provider: {}, refresh_offset: {}ns "
      "}}",
      initial_options_.has_value(), provider_ != nullptr,
      static_cast<unsigned __int128>(refresh_offset_ms_) * 1'000'000);
}

}  // namespace torvo::io
