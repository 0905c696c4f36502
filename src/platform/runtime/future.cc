/*
 * Renders a JoinError as text; only the panic text includes the stored message.
 */
#include "platform/runtime/future.h"

#include <fmt/format.h>

namespace runtime {

std::string JoinError::to_string() const {
  switch (kind_) {
    case JoinErrorKind::kPanicked:
      return fmt::format("task panicked with message \"{}\"", message_);
    case JoinErrorKind::kCancelled:
      return "task was cancelled";
    case JoinErrorKind::kSenderDropped:
      return "sender dropped";
  }
  // Reached only if kind_ holds none of the three enumerators.
  return "unknown join error";
}

}  // namespace runtime
