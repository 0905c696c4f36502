#include "torvo/table/transaction.h"

#include <fmt/format.h>

#include "torvo/table/records.h"

namespace torvo::table {

pb::Transaction new_transaction(uint64_t read_version) {
  pb::Transaction txn;
  txn.set_read_version(read_version);
  txn.set_uuid(uuid_to_string(new_uuid()));
  return txn;
}

Result<std::string> write_transaction_file(const io::ObjectStore& store, const io::ObjectPath& base,
                                           const pb::Transaction& transaction) {
  std::string name = fmt::format("{}-{}.txn", transaction.read_version(), transaction.uuid());
  std::string bytes = transaction.SerializeAsString();
  TRY(store.put(base.child("_transactions").child(name),
                std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
  return name;
}

Result<pb::Transaction> read_transaction_file(const io::ObjectStore& store,
                                              const io::ObjectPath& base, const std::string& name) {
  TRY_ASSIGN(auto bytes, store.read_one_all(base.child("_transactions").child(name)));
  pb::Transaction txn;
  if (bytes.size() > INT32_MAX ||
      !txn.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return fail(TorvoError::io(box_text("failed to decode Protobuf message: Transaction")));
  }
  TRY(check_transaction(txn));
  return txn;
}

Result<void> check_transaction(const pb::Transaction& transaction) {
  if (transaction.operation_case() == pb::Transaction::OPERATION_NOT_SET) {
    return fail(TorvoError::not_supported("Transaction message did not contain an operation"));
  }
  return {};
}

}  // namespace torvo::table
