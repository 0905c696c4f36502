#include "torvo/core/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <limits>
#include <random>
#include <system_error>

#include "platform/base/ascii.h"
#include "platform/base/endian.h"
#include "platform/base/intended_wrap.h"
#include "platform/base/temp_name.h"
#include "platform/base/thread_random.h"
#include "torvo/core/utf8.h"

namespace torvo {

namespace {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string_view> env_text(const char* name, bool* set_but_invalid) {
  const char* value = std::getenv(name);
  *set_but_invalid = false;
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (!is_valid_utf8(text)) {
    *set_but_invalid = true;
    return std::nullopt;
  }
  return text;
}

std::optional<uint64_t> env_unsigned(const char* name, uint64_t max_value) {
  bool invalid;
  auto text = env_text(name, &invalid);
  if (!text) return std::nullopt;
  return parse_unsigned_decimal(*text, max_value);
}

uint32_t saturating_mul(uint32_t a, uint32_t b) {
  uint64_t p = uint64_t{a} * b;
  return p > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(p);
}

uint32_t saturating_pow(uint32_t base, uint32_t exponent) {
  uint32_t result = 1;
  for (uint32_t i = 0; i < exponent; ++i) {
    result = saturating_mul(result, base);
    if (result == UINT32_MAX || result == 0) break;
  }
  return result;
}

std::mt19937_64& thread_rng() { return base::thread_random(); }

std::array<uint8_t, 32> os_seed() {
  std::random_device device;
  std::array<uint8_t, 32> seed{};
  for (size_t i = 0; i < seed.size(); i += 4) base::store_le<uint32_t>(seed.data() + i, device());
  return seed;
}

}  // namespace

bool parse_flag(std::string_view text) {
  std::string_view t = trim_unicode_white_space(text);
  const std::string lower = base::ascii_lowercase(t);
  return lower == "1" || lower == "y" || lower == "on" || lower == "yes" || lower == "true";
}

std::optional<size_t> parse_env_optional_count(const char* name) {
  auto v = env_unsigned(name, std::numeric_limits<size_t>::max());
  if (!v) return std::nullopt;
  return static_cast<size_t>(*v);
}

bool env_flag(const char* name) {
  bool invalid;
  auto text = env_text(name, &invalid);
  if (!text) return true;
  return parse_flag(*text);
}

// An over-fetch of 0 would keep no vector from each per-query-vector search, and so answer every
// multivector query with no rows: it counts as 1, each search keeping the k nearest vectors.
uint32_t xtr_overfetch() {
  static const uint32_t value = std::max<uint32_t>(
      1, static_cast<uint32_t>(env_unsigned("TORVO_XTR_OVERFETCH", UINT32_MAX).value_or(10)));
  return value;
}

uint64_t default_io_buffer_size() {
  static const uint64_t value =
      env_unsigned("TORVO_DEFAULT_IO_BUFFER_SIZE", UINT64_MAX).value_or(uint64_t{2} << 30);
  return value;
}

std::optional<size_t> default_fragment_readahead() {
  static const std::optional<size_t> value =
      parse_env_optional_count("TORVO_DEFAULT_FRAGMENT_READAHEAD");
  return value;
}

Result<Backoff> Backoff::make(uint32_t base, uint32_t unit, int32_t jitter, uint32_t min,
                              uint32_t max) {
  if (jitter < 0) return fail(TorvoError::invalid_input("cannot sample empty range"));
  if (min > max)
    return fail(TorvoError::invalid_input(fmt::format("min > max. min = {}, max = {}", min, max)));
  Backoff b;
  b.base_ = base;
  b.unit_ = unit;
  b.jitter_ = jitter;
  b.min_ = min;
  b.max_ = max;
  return b;
}

Milliseconds Backoff::next_delay() {
  uint32_t value = saturating_mul(saturating_pow(base_, attempt_), unit_);
  std::uniform_int_distribution<int64_t> offset(-int64_t{jitter_}, int64_t{jitter_});
  int64_t jittered = std::clamp<int64_t>(int64_t{value} + offset(thread_rng()), 0, UINT32_MAX);
  uint32_t clamped = std::clamp<uint32_t>(static_cast<uint32_t>(jittered), min_, max_);
  ++attempt_;
  return Milliseconds(clamped);
}

// An all-zero seed would keep the generator at zero for ever; its state is then drawn from
// splitmix64, whose additions and multiplies wrap modulo 2^64 by design.
KEV_INTENDED_WRAP Xoshiro256PlusPlus::Xoshiro256PlusPlus(const std::array<uint8_t, 32>& seed) {
  for (size_t i = 0; i < 4; ++i) s_[i] = base::load_le<uint64_t>(seed.data() + 8 * i);
  if (s_[0] == 0 && s_[1] == 0 && s_[2] == 0 && s_[3] == 0) {
    uint64_t state = 0;
    for (auto& word : s_) {
      state += 0x9E3779B97F4A7C15ull;
      uint64_t z = state;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      word = z ^ (z >> 31);
    }
  }
}

// xoshiro256++: the sum of two state words is meant to wrap modulo 2^64.
KEV_INTENDED_WRAP uint64_t Xoshiro256PlusPlus::next_u64() {
  uint64_t result = std::rotl(s_[0] + s_[3], 23) + s_[0];
  uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = std::rotl(s_[3], 45);
  return result;
}

Xoshiro256PlusPlus& SlotBackoff::rng() {
  if (!rng_) rng_.emplace(os_seed());
  return *rng_;
}

Result<SlotBackoff> SlotBackoff::make(uint32_t base, uint32_t unit, uint32_t first_exponent,
                                      const std::array<uint8_t, 32>& seed) {
  if (base == 0) return fail(TorvoError::invalid_input("cannot sample empty range"));
  SlotBackoff b(seed);
  b.base_ = base;
  b.unit_ = unit;
  b.first_exponent_ = first_exponent;
  return b;
}

Milliseconds SlotBackoff::next_delay() {
  uint32_t exponent = first_exponent_ + attempt_;
  uint32_t n = saturating_pow(base_, exponent);
  // Uniform in [0, n) by widening multiplication, with one correction draw near the boundary.
  uint64_t m = uint64_t{rng().next_u32()} * n;
  uint32_t slot = static_cast<uint32_t>(m >> 32);
  uint32_t low = static_cast<uint32_t>(m);
  // 2^32 - n, the threshold past which the low word may still carry into the slot.
  if (low > base::wrapping_sub(uint32_t{0}, n)) {
    uint32_t extra = static_cast<uint32_t>((uint64_t{rng().next_u32()} * n) >> 32);
    if (uint64_t{low} + extra > UINT32_MAX) ++slot;
  }
  ++attempt_;
  // A 64-bit product: slots of a long first attempt can pass the 32-bit range of milliseconds.
  return Milliseconds(uint64_t{slot} * unit_);
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Result<TempDir> temp_dir() {
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(TorvoError::from_io(ec));
  auto made =
      base::with_temp_name(".tmp", [&](const std::string& name) -> std::optional<Result<TempDir>> {
        std::filesystem::path path = root / name;
        if (std::filesystem::create_directory(path, ec))
          return Result<TempDir>(TempDir(std::move(path)));
        if (ec) return Result<TempDir>(fail(TorvoError::from_io(ec)));
        return std::nullopt;  // create_directory returns false without an error when the name is
                              // taken
      });
  if (!made) return fail(io_error(IoErrorKind::kAlreadyExists, "too many temporary files exist"));
  return std::move(*made);
}

std::string blob_file_name(uint32_t blob_file_number) {
  uint32_t reversed = 0;
  for (int i = 0; i < 32; ++i) reversed |= ((blob_file_number >> i) & 1u) << (31 - i);
  return fmt::format("{:032b}.blob", reversed);
}

}  // namespace torvo
