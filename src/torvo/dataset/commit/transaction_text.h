// Diagnostic text of transactions and every record inside them, in the record notation:
//
//   Transaction { read_version: 3, uuid: "...", operation: Restore { version: 4 }, tag: None,
//   transaction_properties: None }
//
// `pretty` puts every field on its own line, four spaces deeper per level.
#pragma once

#include <string>

#include "torvo/core/debug_text.h"
#include "torvo/table/transaction.h"

namespace torvo::commit {

using table::debug_value;  // Fragment, DataFile
DebugValue debug_value(const table::IndexMetadata& index);
DebugValue debug_value(const table::Operation& operation);
DebugValue debug_value(const table::Transaction& transaction);
DebugValue debug_value(const table::KeyExistenceFilter& filter);

std::string transaction_text(const table::Transaction& transaction, bool pretty = false);
std::string operation_text(const table::Operation& operation, bool pretty = false);

}  // namespace torvo::commit
