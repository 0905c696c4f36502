/*
 * Turns a stored byte into a merge action; comparing with kFail alone is enough because the
 * enumerators run from 0 to 4 without gaps.
 */
#include "torvo/sql/merge_action.h"

#include <string>

namespace torvo::sql {

Result<MergeAction> merge_insert_action_from_code(uint8_t code) {
  if (code > static_cast<uint8_t>(MergeAction::kFail)) {
    return fail(TorvoError::invalid_input("Invalid action code: " + std::to_string(code)));
  }
  return static_cast<MergeAction>(code);
}

}  // namespace torvo::sql
