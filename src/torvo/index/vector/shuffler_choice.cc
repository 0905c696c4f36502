/*
 * Decides the shuffler kind and run size from two optional texts. The environment is read in one
 * helper and handed to a rule that takes plain values, so the rule can be tested without setting
 * variables. Text that does not parse leaves the default in place and reports no error.
 */
#include "torvo/index/vector/shuffler_choice.h"

#include <cstdlib>

namespace torvo::index {
namespace {

bool is_true(std::string_view v) {
  if (v == "1") return true;
  if (v.size() != 4) return false;
  const char* want = "true";
  for (size_t i = 0; i < 4; ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

// Unsigned decimal with one optional leading '+'; nullopt when malformed or past 2^64 - 1.
std::optional<uint64_t> parse_u64(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t x = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, because the product could wrap: with x at 1844674407370955161 a
    // last digit 5 gives exactly 2^64 - 1, while a 6 lowers the bound to 1844674407370955160 and
    // is refused.
    if (x > (UINT64_MAX - d) / 10) return std::nullopt;
    x = x * 10 + d;
  }
  return x;
}

std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string_view>(v) : std::nullopt;
}

}  // namespace

ShufflerChoice shuffler_choice(std::optional<std::string_view> legacy,
                               std::optional<std::string_view> batch_bytes) {
  ShufflerChoice c;
  if (legacy && is_true(*legacy)) {
    c.kind = ShufflerKind::kPartitionFile;
    return c;
  }
  if (batch_bytes) {
    auto v = parse_u64(*batch_bytes);
    // Zero is dropped like malformed text, so the run size is never zero.
    if (v && *v != 0) c.batch_bytes = *v;
  }
  return c;
}

ShufflerChoice shuffler_choice_from_env() {
  return shuffler_choice(env("TORVO_LEGACY_SHUFFLER"), env("TORVO_SHUFFLE_BATCH_BYTES"));
}

}  // namespace torvo::index
