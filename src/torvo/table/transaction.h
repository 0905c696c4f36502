// Transactions: what produced a version (the version read, a UUID, the operation). Stored in the
// manifest file and, by the commit path, as "<read_version>-<uuid>.txn" under "_transactions".
#pragma once

#include <cstdint>
#include <string>

#include "torvo/core/error.h"
#include "torvo/io/object_path.h"
#include "torvo/io/object_store.h"
#include "torvo/table/proto/table.pb.h"

namespace torvo::table {

// A transaction of `read_version` with a fresh UUID and no operation yet.
pb::Transaction new_transaction(uint64_t read_version);
// Writes the transaction file (one unconditional put); answers its name under "_transactions".
Result<std::string> write_transaction_file(const io::ObjectStore& store, const io::ObjectPath& base,
                                           const pb::Transaction& transaction);
Result<pb::Transaction> read_transaction_file(const io::ObjectStore& store,
                                              const io::ObjectPath& base, const std::string& name);
// A stored transaction must carry an operation.
Result<void> check_transaction(const pb::Transaction& transaction);

}  // namespace torvo::table
