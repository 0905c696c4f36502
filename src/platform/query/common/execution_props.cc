/*
 * Numbers names with an atomic counter, where relaxed order suffices because only uniqueness
 * matters, and reads the system clock as nanoseconds for a query's start.
 */
#include "platform/query/common/execution_props.h"

#include <fmt/format.h>

#include <chrono>

namespace query {

std::string AliasGenerator::next(std::string_view prefix) {
  return fmt::format("{}_{}", prefix, next_.fetch_add(1, std::memory_order_relaxed));
}

ExecutionProps ExecutionProps::starting_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return ExecutionProps(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

}  // namespace query
