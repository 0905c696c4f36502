#include "torvo/dataset/commit/newer_transactions.h"

#include <fmt/format.h>

#include <algorithm>

namespace torvo::commit {

namespace {

struct CachedRecord {
  std::shared_ptr<const table::Transaction> transaction;
  uint64_t deep_size_within(DeepSizeContext&) const {
    return table::transaction_to_protobuf(*transaction).ByteSizeLong();
  }
};

std::string record_key(uint64_t version) { return fmt::format("txn/{}", version); }

}  // namespace

Result<std::shared_ptr<const table::Transaction>> read_transaction_record(const Dataset& dataset) {
  std::string key = record_key(dataset.version());
  if (auto hit = dataset.metadata_cache().get<CachedRecord>(key)) return hit->transaction;
  TRY_ASSIGN(auto message, dataset.read_transaction());
  if (!message) return std::shared_ptr<const table::Transaction>();
  TRY_ASSIGN(auto record, table::Transaction::from_pb(std::move(*message)));
  auto shared = std::make_shared<const table::Transaction>(std::move(record));
  dataset.metadata_cache().insert(key, std::make_shared<const CachedRecord>(CachedRecord{shared}));
  return shared;
}

Result<NewerTransactions> newer_transactions(const Dataset& dataset) {
  NewerTransactions out;
  out.latest = dataset.shared_from_this();
  TRY_ASSIGN(auto locations,
             dataset.commit_handler()->list_manifest_locations(dataset.base(), *dataset.store()));
  std::sort(locations.begin(), locations.end(),
            [](const auto& a, const auto& b) { return a.version > b.version; });
  auto files = dataset.files();
  for (const auto& location : locations) {
    if (location.version <= dataset.version()) break;
    TRY_ASSIGN(auto manifest, Dataset::load_manifest(*dataset.store(), location, dataset.uri(),
                                                     *dataset.session()));
    auto handle = std::make_shared<Dataset>(Dataset::Parts{
        dataset.store(), dataset.base(), dataset.uri(), manifest, location, dataset.session(),
        dataset.commit_handler(), files.reader_options, dataset.store_params()});
    if (out.latest.get() == &dataset) out.latest = handle;
    TRY_ASSIGN(auto transaction, read_transaction_record(*handle));
    if (!transaction) {
      return fail(TorvoError::internal(
          fmt::format("Dataset version {} does not have a transaction file", location.version)));
    }
    out.transactions.emplace_back(location.version, std::move(transaction));
  }
  std::reverse(out.transactions.begin(), out.transactions.end());
  return out;
}

}  // namespace torvo::commit
