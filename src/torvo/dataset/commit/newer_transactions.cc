#include "torvo/dataset/commit/newer_transactions.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string>
#include <vector>

namespace torvo::commit {

namespace {

struct CachedRecord {
  std::shared_ptr<const table::Transaction> transaction;
  // Weighed by its encoded size: one rule that follows every operation kind's fields as they
  // are, where a table of per-kind weights would have to be kept in step with each kind. The
  // record is weighed once, when it goes into the cache, so the encoding is paid for once.
  uint64_t deep_size_within(DeepSizeContext&) const {
    return table::transaction_to_protobuf(*transaction).ByteSizeLong();
  }
};

std::string record_key(uint64_t version) { return fmt::format("txn/{}", version); }

// A version whose manifest is not there: never written under that name, or removed since.
bool names_a_missing_version(const TorvoError& error) {
  const TorvoErrorKind kind = error.kind();
  return kind == TorvoErrorKind::kVersionNotFound || kind == TorvoErrorKind::kNotFound ||
         kind == TorvoErrorKind::kDatasetNotFound;
}

// The transaction of `version` as this session's cache holds it, in either of its forms; none
// when it holds neither.
Result<std::shared_ptr<const table::Transaction>> cached_transaction(const TorvoCache& cache,
                                                                     uint64_t version) {
  std::string key = record_key(version);
  if (auto hit = cache.get<CachedRecord>(key)) return hit->transaction;
  auto stored = cache.get<CachedTransaction>(key);
  if (!stored) return std::shared_ptr<const table::Transaction>();
  TRY_ASSIGN(auto message, stored->message());
  TRY_ASSIGN(auto record, table::Transaction::from_pb(std::move(message)));
  return std::make_shared<const table::Transaction>(std::move(record));
}

// The versions in `missing` (ascending, not empty) as "3" or "3 to 7" or "3, 5 to 7".
std::string version_ranges(const std::vector<uint64_t>& missing) {
  std::vector<std::string> parts;
  for (size_t i = 0; i < missing.size();) {
    size_t j = i;
    while (j + 1 < missing.size() && missing[j + 1] == missing[j] + 1) ++j;
    parts.push_back(j == i ? fmt::format("{}", missing[i])
                           : fmt::format("{} to {}", missing[i], missing[j]));
    i = j + 1;
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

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

// The first version that fails to load fails the call with its error, where a stream would
// give an error item and go on: the commit that asks stops at its first error, so later
// versions would be loaded only to be dropped, and no list half loaded is handed out.
// A version's transaction is looked up in the cache under its handle's keys, so the handle
// is made first.
Result<NewerTransactions> newer_transactions(const Dataset& dataset) {
  NewerTransactions out;
  out.latest = dataset.weak_from_this().lock();
  if (!out.latest) out.latest = std::make_shared<const Dataset>(dataset);
  const uint64_t since = dataset.version();
  const table::CommitHandler& handler = dataset.guarded_commit_handler();
  // The newest version, as opening the table finds it. Every version below it down to the
  // handle's is then asked for by number: what a cleanup removed shows as a gap, where probing
  // upwards would stop at it and take the free number for the next version.
  TRY_ASSIGN(table::ManifestLocation newest,
             handler.resolve_latest_location(dataset.base(), *dataset.store()));
  if (newest.version <= since) return out;
  const TorvoCache& cache = dataset.metadata_cache();
  const auto files = dataset.files();
  std::vector<uint64_t> missing;
  // One version after another: a commit is mostly behind by none or one, and the versions
  // come out in order for the checks, oldest first.
  for (uint64_t v = since + 1; v <= newest.version; ++v) {
    Result<table::ManifestLocation> location =
        v == newest.version ? Result<table::ManifestLocation>(newest)
                            : handler.resolve_version_location(dataset.base(), v, *dataset.store());
    Result<std::shared_ptr<const table::Manifest>> manifest = nullptr;
    if (!location) {
      manifest = fail(std::move(location).error());
    } else {
      if (auto hit = cache.get_keyed(ManifestKey{v, location->e_tag})) {
        manifest = std::move(hit);
      } else {
        manifest =
            Dataset::load_manifest(*dataset.store(), *location, dataset.uri(), *dataset.session());
        if (manifest) cache.insert_keyed(ManifestKey{v, location->e_tag}, *manifest);
      }
    }
    if (!manifest) {
      if (!names_a_missing_version(manifest.error())) return fail(std::move(manifest).error());
      TRY_ASSIGN(auto remembered, cached_transaction(cache, v));
      if (remembered) {
        out.transactions.emplace_back(v, std::move(remembered));
      } else {
        missing.push_back(v);
      }
      continue;
    }
    auto handle = std::make_shared<const Dataset>(Dataset::Parts{
        dataset.store(), dataset.base(), dataset.uri(), std::move(*manifest), std::move(*location),
        dataset.session(), dataset.commit_handler(), files.reader_options, dataset.store_params()});
    TRY_ASSIGN(auto transaction, read_transaction_record(*handle));
    if (!transaction) {
      return fail(TorvoError::internal(
          fmt::format("Dataset version {} does not have a transaction file", v)));
    }
    out.transactions.emplace_back(v, std::move(transaction));
    if (v == newest.version) out.latest = std::move(handle);
  }
  if (!missing.empty()) {
    // Nothing is left to say what those versions did: an overwrite among them would be undone
    // by a commit on top of the newest. A retry reads the table again from the latest version.
    return fail(TorvoError::retryable_commit_conflict(
        missing.front(),
        fmt::format("Versions of the table after version {} were removed before this commit "
                    "could check against them ({}). Please retry from the latest version ({}).",
                    since, version_ranges(missing), newest.version)));
  }
  return out;
}

}  // namespace torvo::commit
