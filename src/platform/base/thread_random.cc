#include "platform/base/thread_random.h"

#include <memory>

namespace base {

std::mt19937_64& thread_random() {
  thread_local std::unique_ptr<std::mt19937_64> rng;
  if (!rng) [[unlikely]] {
    rng = std::make_unique<std::mt19937_64>(std::random_device{}());
  }
  return *rng;
}

}  // namespace base
