// The per-row action of a merge insert, carried through its plan as the code in `__action`.
#pragma once

#include <cstdint>

#include "torvo/core/error.h"

namespace torvo::sql {

enum class MergeAction : uint8_t {
  kNothing = 0,  // the target row stays; the source row is dropped
  kUpdate = 1,   // the matched target row is replaced by the source row
  kInsert = 2,   // the source row is written as a new row
  kDelete = 3,   // the target row is deleted
  kFail = 4,     // the whole merge fails, naming the row's key values
};

// Codes 0 to 4; anything else is "Invalid action code: {code}".
Result<MergeAction> merge_insert_action_from_code(uint8_t code);

}  // namespace torvo::sql
