// Field metadata changed as a new version of a table.
//
//   std::map<int32_t, table::UpdateMap> updates{{field_id, {{{"unit", "Th"}}, false}}};
//   TRY_ASSIGN(auto next, update_field_metadata(dataset, std::move(updates)));
//   next->manifest().schema   the schema with the new metadata
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/table/transaction.h"

namespace torvo {

// Commits the updates (by field id, nested fields included) on top of `dataset`'s version and
// returns the committed version; `dataset` itself is unchanged. An unknown field id fails the
// commit with "Field with id N does not exist"; a conflicting writer fails it as the commit does.
Result<std::shared_ptr<Dataset>> update_field_metadata(std::shared_ptr<const Dataset> dataset,
                                                       std::map<int32_t, table::UpdateMap> updates);

}  // namespace torvo
