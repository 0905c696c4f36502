#include "torvo/dataset/commit/commit_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "torvo/core/settings.h"
#include "torvo/dataset/cleanup/cleanup.h"
#include "torvo/dataset/commit/fragment_metadata.h"
#include "torvo/file/datatypes.h"
#include "torvo/table/manifest_io.h"
#include "torvo/table/row_ids.h"
#include "torvo/table/transaction.h"

namespace torvo {

namespace pb = table::pb;

std::string operation_name(const pb::Transaction& transaction) {
  const auto* field = pb::Transaction::descriptor()->FindFieldByNumber(
      static_cast<int>(transaction.operation_case()));
  return field ? field->message_type()->name() : "None";
}

namespace {

Result<void> basic_check(const pb::Transaction& mine, const pb::Transaction& other,
                         uint64_t other_version) {
  if (mine.has_overwrite()) return {};
  if (!mine.has_append()) {
    return fail(TorvoError::not_supported(fmt::format(
        "{} transactions are not committed through the append rules", operation_name(mine))));
  }
  if (other.has_append() || other.has_delete_() || other.has_create_index()) return {};
  return fail(TorvoError::incompatible_transaction(fmt::format(
      "This {} transaction is incompatible with concurrent transaction {} at version {}.",
      operation_name(mine), operation_name(other), other_version)));
}

uint64_t next_fragment_id(const table::Manifest& m) {
  if (m.max_fragment_id) return uint64_t{*m.max_fragment_id} + 1;
  if (m.fragments->empty()) return 0;
  uint64_t top = 0;
  for (const auto& f : *m.fragments) top = std::max(top, f.id);
  return top + 1;
}

Result<BuiltManifest> basic_build(const table::Manifest* previous,
                                  std::vector<table::IndexMetadata> indices,
                                  const pb::Transaction& txn, const std::string& transaction_file,
                                  const ManifestWriteOptions& options) {
  if (!txn.has_append() && !txn.has_overwrite()) {
    return fail(TorvoError::not_supported(fmt::format(
        "{} transactions are not committed through the append rules", operation_name(txn))));
  }
  if (previous && options.with_stable_row_ids && !previous->uses_stable_row_ids()) {
    return fail(TorvoError::not_supported("Cannot enable stable row ids on existing dataset"));
  }
  const auto& added = txn.has_append() ? txn.append().fragments() : txn.overwrite().fragments();
  uint64_t next_id = previous ? next_fragment_id(*previous) : 0;
  std::optional<uint64_t> next_row_id;
  if (previous ? previous->uses_stable_row_ids() : options.with_stable_row_ids) {
    next_row_id = previous ? previous->next_row_id : 0;
  }
  std::vector<table::Fragment> fragments;
  if (txn.has_append()) {
    if (!previous) {
      return fail(TorvoError::internal(
          "No current manifest was provided while building manifest for operation Append"));
    }
    fragments = *previous->fragments;
  }
  for (const auto& message : added) {
    TRY_ASSIGN(table::Fragment f, table::fragment_from_pb(message));
    f.id = next_id++;
    if (next_row_id && !f.row_id_meta) {
      uint64_t rows = f.physical_rows.value_or(0);
      f.row_id_meta = table::RowIdMeta{
          table::RowIdSequence::from_range(*next_row_id, *next_row_id + rows).encode()};
      *next_row_id += rows;
    }
    fragments.push_back(std::move(f));
  }
  auto list = std::make_shared<const std::vector<table::Fragment>>(std::move(fragments));
  BuiltManifest out;
  if (txn.has_overwrite()) {
    const auto& o = txn.overwrite();
    file::pb::Schema schema_message;
    *schema_message.mutable_fields() = o.schema();
    for (const auto& [k, v] : o.schema_metadata()) (*schema_message.mutable_metadata())[k] = v;
    TRY_ASSIGN(Schema schema, file::schema_from_pb(std::move(schema_message)));
    if (previous) {
      if (!o.initial_bases().empty()) {
        return fail(TorvoError::invalid_input(
            "OVERWRITE mode cannot register new bases. This should have been caught by "
            "validation."));
      }
      out.manifest = table::Manifest::next_from(*previous, std::move(schema), list);
      if (options.new_storage_format) out.manifest.data_format = *options.new_storage_format;
    } else {
      std::map<uint32_t, table::BasePath> bases;
      for (const auto& b : o.initial_bases()) {
        if (bases.contains(b.id())) {
          return fail(TorvoError::invalid_input(fmt::format(
              "Duplicate base path ID {} detected. Base path IDs must be unique.", b.id())));
        }
        bases[b.id()] = table::base_path_from_pb(b);
      }
      TRY_ASSIGN(auto found, table::infer_file_version(*list));
      table::DataStorageFormat format = options.new_storage_format.value_or(
          table::DataStorageFormat(found.value_or(encoding::TorvoFileVersion::kV2_0)));
      if (found && options.new_storage_format) {
        TRY_ASSIGN(auto wanted, options.new_storage_format->file_version());
        if (wanted != *found) {
          return fail(TorvoError::invalid_input(fmt::format(
              "User requested data storage version ({}) does not match version in data files "
              "({})",
              encoding::to_string(wanted), encoding::to_string(*found))));
        }
      }
      out.manifest =
          table::Manifest::create(std::move(schema), list, std::move(format), std::move(bases));
    }
    for (const auto& [k, v] : o.config_upsert_values()) out.manifest.config[k] = v;
    // An overwrite replaces every index.
    indices.clear();
  } else {
    out.manifest = table::Manifest::next_from(*previous, previous->schema, list);
  }
  if (next_row_id) out.manifest.next_row_id = *next_row_id;
  if (!transaction_file.empty()) out.manifest.transaction_file = transaction_file;
  out.indices = std::move(indices);
  return out;
}

}  // namespace

const TransactionRules& basic_transaction_rules() {
  static const TransactionRules rules{
      basic_check,
      [](pb::Transaction mine, const Dataset&) -> Result<pb::Transaction> { return mine; },
      basic_build};
  return rules;
}

Result<ConcurrentCommits> load_transactions_since(const Dataset& dataset) {
  ConcurrentCommits out;
  out.latest = std::make_shared<const Dataset>(dataset);
  // Regular versions follow each other without gaps: probing upwards finds every one, and
  // costs one request when nobody else committed.
  for (uint64_t v = dataset.version() + 1;; ++v) {
    auto location =
        dataset.commit_handler()->resolve_version_location(dataset.base(), v, *dataset.store());
    if (!location) {
      if (location.error().kind() == TorvoErrorKind::kVersionNotFound) break;
      return fail(std::move(location).error());
    }
    TRY_ASSIGN(auto manifest, Dataset::load_manifest(*dataset.store(), *location, dataset.uri(),
                                                     *dataset.session()));
    Dataset::Parts parts{dataset.store(),          dataset.base(),       dataset.uri(),
                         std::move(manifest),      std::move(*location), dataset.session(),
                         dataset.commit_handler(), std::nullopt,         dataset.store_params()};
    auto next = std::make_shared<const Dataset>(std::move(parts));
    TRY_ASSIGN(auto txn, next->read_transaction());
    out.transactions.emplace_back(v, std::move(txn));
    out.latest = std::move(next);
  }
  return out;
}

Result<std::vector<table::IndexMetadata>> load_index_list(const Dataset& dataset) {
  if (!dataset.manifest().index_section) return std::vector<table::IndexMetadata>{};
  return table::read_index_section(*dataset.store(), dataset.location().path,
                                   dataset.location().size, dataset.manifest());
}

void publish_commit(const Dataset& dataset, const pb::Transaction& transaction,
                    const CommittedVersion& committed) {
  dataset.metadata_cache().insert(
      TransactionKey{committed.manifest.version}.key_text(),
      std::make_shared<const CachedTransaction>(CachedTransaction{transaction}));
  dataset.metadata_cache().insert_keyed(
      ManifestKey{committed.location.version, committed.location.e_tag},
      std::make_shared<const table::Manifest>(committed.manifest));
}

Result<CommittedVersion> run_commit_loop(const Dataset& dataset, const pb::Transaction& transaction,
                                         const TransactionRules& rules,
                                         const ManifestWriteOptions& write,
                                         const CommitOptions& options,
                                         table::ManifestNamingScheme naming_scheme) {
  uint64_t target_version = transaction.read_version() + 1;
  const bool single_attempt_overwrite = transaction.has_overwrite() && options.max_retries == 0;
  std::shared_ptr<const Dataset> working;
  if (dataset.version() == transaction.read_version()) {
    working = std::make_shared<const Dataset>(dataset);
  } else if (transaction.read_version() != 0 || single_attempt_overwrite) {
    TRY_ASSIGN(working, dataset.checkout_version(transaction.read_version()));
  } else {
    working = std::make_shared<const Dataset>(dataset);
  }
  pb::Transaction txn = transaction;
  const uint32_t max_attempts = std::max<uint32_t>(options.max_retries, 1);
  SlotBackoff delay;
  const auto started = std::chrono::steady_clock::now();

  while (delay.attempt() < max_attempts) {
    if (!single_attempt_overwrite) {
      TRY_ASSIGN(ConcurrentCommits concurrent, load_transactions_since(*working));
      working = concurrent.latest;
      for (const auto& [version, other] : concurrent.transactions) {
        if (!other) {
          return fail(TorvoError::incompatible_transaction(fmt::format(
              "This {} transaction cannot be checked against version {}, which records no "
              "transaction.",
              operation_name(txn), version)));
        }
        TRY(rules.check(txn, *other, version));
      }
      if (!concurrent.transactions.empty()) {
        TRY_ASSIGN(txn, rules.rebase(std::move(txn), *working));
      }
    }
    std::string transaction_file;
    if (!write.skip_transaction_file) {
      TRY_ASSIGN(transaction_file,
                 table::write_transaction_file(*working->store(), working->base(), txn));
    }
    target_version = working->version() + 1;
    if (version_is_detached(target_version)) {
      return fail(TorvoError::internal(
          "more than 2^65 versions have been created and so regular version numbers are "
          "appearing as 'detached' versions."));
    }
    TRY_ASSIGN(auto indices, load_index_list(*working));
    TRY_ASSIGN(BuiltManifest built, rules.build_manifest(&working->manifest(), std::move(indices),
                                                         txn, transaction_file, write));
    built.manifest.version = target_version;
    TRY(backfill_fragment_metadata(*working, built.manifest, !working->manifest().writer_version,
                                   write.prune_empty_fragments));
    const auto* index_list = built.indices.empty() ? nullptr : &built.indices;
    auto location = table::write_manifest_version(*working->commit_handler(), *working->store(),
                                                  working->base(), built.manifest, index_list, &txn,
                                                  write.write_config(naming_scheme));
    if (location) {
      CommittedVersion committed{std::move(built.manifest), std::move(*location),
                                 std::move(built.indices)};
      publish_commit(*working, txn, committed);
      if (!options.skip_auto_cleanup) {
        Dataset::Parts parts{working->store(),
                             working->base(),
                             working->uri(),
                             std::make_shared<const table::Manifest>(committed.manifest),
                             committed.location,
                             working->session(),
                             working->commit_handler(),
                             std::nullopt,
                             working->store_params()};
        // Cleanup failures never undo a commit.
        auto_cleanup_hook(Dataset(std::move(parts)));
      }
      return committed;
    }
    if (location.error().kind() != TorvoErrorKind::kCommitConflict) {
      return fail(std::move(location).error());
    }
    if (delay.attempt() == 0) {
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - started)
                         .count();
      uint64_t unit = static_cast<uint64_t>(std::max<int64_t>(elapsed, 0)) * 11 / 10;
      delay.set_unit(static_cast<uint32_t>(std::min<uint64_t>(unit, UINT32_MAX)));
    }
    if (delay.attempt() + 1 >= max_attempts) break;
    std::this_thread::sleep_for(delay.next_delay());
  }
  return fail(TorvoError::commit_conflict(
      target_version,
      fmt::format("Failed to commit the transaction after {} retries.", options.max_retries)));
}

}  // namespace torvo
