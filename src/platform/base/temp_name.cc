/*
 * Builds a name from the prefix and characters drawn independently from the calling thread's
 * generator.
 */
#include "platform/base/temp_name.h"

#include <random>

#include "platform/base/thread_random.h"

namespace base {

std::string random_temp_name(std::string_view prefix, int random_chars) {
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::mt19937_64& rng = thread_random();
  // Both bounds are inclusive, so the last index is 61 for 62 characters.
  std::uniform_int_distribution<size_t> pick(0, kChars.size() - 1);
  std::string name(prefix);
  for (int i = 0; i < random_chars; ++i) name.push_back(kChars[pick(rng)]);
  return name;
}

}  // namespace base
