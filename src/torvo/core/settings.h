// Process-wide settings read once from the environment, retry delays, temporary directories and
// blob file names.
//
//   xtr_overfetch(), default_io_buffer_size(), default_fragment_readahead(): read on first use
//   parse_env_optional_count(name), env_flag(name): the parsing rules, read on every call
//   Backoff / SlotBackoff: one per retry loop; next_delay() before each retry
//   temp_dir(): a fresh empty directory removed with its handle
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/decimal.h"
#include "torvo/core/error.h"

namespace torvo {

// Plain numbers read once for the scanner of the dataset and index layers, which own what they
// mean; nothing here depends on those layers.
// Over-fetch factor of vector search; `TORVO_XTR_OVERFETCH`, default 10.
uint32_t xtr_overfetch();
// Scan I/O buffer size in bytes; `TORVO_DEFAULT_IO_BUFFER_SIZE`, default 2 GiB.
uint64_t default_io_buffer_size();
// Fragment read-ahead; `TORVO_DEFAULT_FRAGMENT_READAHEAD`, unset when absent or malformed.
std::optional<size_t> default_fragment_readahead();

using base::parse_unsigned_decimal;
// Trimmed of Unicode white space, "1", "y", "on", "yes" or "true" in any ASCII case.
bool parse_flag(std::string_view text);
// Counts from the environment: absent when unset, not UTF-8 or not an unsigned decimal.
std::optional<size_t> parse_env_optional_count(const char* name);
// Flags from the environment: true when unset or not UTF-8, else by parse_flag.
bool env_flag(const char* name);

using Milliseconds = std::chrono::milliseconds;

// Exponential delay with random jitter: unit * base^attempt +- jitter, clamped to [min, max].
class Backoff {
 public:
  Backoff() = default;
  // Refuses a negative jitter and min > max.
  static Result<Backoff> make(uint32_t base, uint32_t unit, int32_t jitter, uint32_t min,
                              uint32_t max);

  Milliseconds next_delay();
  uint32_t attempt() const { return attempt_; }

 private:
  uint32_t base_ = 2;
  uint32_t unit_ = 50;
  int32_t jitter_ = 50;
  uint32_t min_ = 0;
  uint32_t max_ = 5000;
  uint32_t attempt_ = 0;
};

// xoshiro256++; an all-zero seed is replaced by the SplitMix64 stream of 0.
class Xoshiro256PlusPlus {
 public:
  explicit Xoshiro256PlusPlus(const std::array<uint8_t, 32>& seed);
  uint64_t next_u64();
  uint32_t next_u32() { return static_cast<uint32_t>(next_u64() >> 32); }

 private:
  std::array<uint64_t, 4> s_;
};

// A random slot of base^(first_exponent + attempt) slots, times unit.
class SlotBackoff {
 public:
  // Defaults, seeded from the operating system when the first delay is drawn: most commits
  // never need one.
  SlotBackoff() = default;
  // Refuses base 0.
  static Result<SlotBackoff> make(uint32_t base, uint32_t unit, uint32_t first_exponent,
                                  const std::array<uint8_t, 32>& seed);

  Milliseconds next_delay();
  // The commit loop sets the unit from the measured duration of an attempt.
  void set_unit(uint32_t unit_ms) { unit_ = unit_ms; }
  uint32_t unit() const { return unit_; }
  uint32_t attempt() const { return attempt_; }

 private:
  explicit SlotBackoff(const std::array<uint8_t, 32>& seed) : rng_(std::in_place, seed) {}
  Xoshiro256PlusPlus& rng();

  uint32_t base_ = 2;
  uint32_t unit_ = 50;
  uint32_t first_exponent_ = 2;
  uint32_t attempt_ = 0;
  std::optional<Xoshiro256PlusPlus> rng_;
};

// A new empty directory ".tmpXXXXXX" in the system's temporary directory, removed with its
// contents when the handle goes away.
class TempDir {
 public:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

Result<TempDir> temp_dir();

// The name of a dedicated blob file: the number's 32 bits reversed, in binary, then ".blob".
std::string blob_file_name(uint32_t blob_file_number);

}  // namespace torvo
