#include "torvo/dataset/commit/commit_builder.h"

#include <fmt/format.h>

#include <random>
#include <thread>

#include "torvo/core/settings.h"
#include "torvo/dataset/commit/fragment_metadata.h"
#include "torvo/file/datatypes.h"
#include "torvo/io/registry.h"
#include "torvo/table/records.h"
#include "torvo/table/transaction.h"

namespace torvo {

namespace pb = table::pb;

namespace {

Result<void> check_fragment_fields(
    const table::Manifest* manifest, const std::vector<Field>& fields,
    const google::protobuf::RepeatedPtrField<pb::DataFragment>& fragments) {
  if (manifest) {
    TRY_ASSIGN(auto version, manifest->data_format.file_version());
    if (version == encoding::TorvoFileVersion::kLegacy) {
      for (const auto& fragment : fragments) {
        std::vector<const Field*> pending;
        for (auto it = fields.rbegin(); it != fields.rend(); ++it) pending.push_back(&*it);
        while (!pending.empty()) {
          const Field* field = pending.back();
          pending.pop_back();
          bool found = false;
          for (const auto& file : fragment.files()) {
            for (int32_t id : file.fields()) found = found || id == field->id;
          }
          if (!found) {
            return fail(TorvoError::invalid_input(fmt::format(
                "Fragment {} does not contain field {}", fragment.id(), field->debug_string())));
          }
          for (auto it = field->children.rbegin(); it != field->children.rend(); ++it) {
            pending.push_back(&*it);
          }
        }
      }
      return {};
    }
  }
  for (const auto& fragment : fragments) {
    for (const auto& file : fragment.files()) {
      if (file.fields().empty()) {
        return fail(TorvoError::invalid_input(
            fmt::format("Datafile {} does not contain any fields", file.path())));
      }
    }
  }
  return {};
}

Result<std::vector<Field>> overwrite_fields(const pb::Transaction::Overwrite& o) {
  file::pb::Schema message;
  *message.mutable_fields() = o.schema();
  TRY_ASSIGN(Schema schema, file::schema_from_pb(std::move(message)));
  return schema.fields;
}

}  // namespace

Result<void> check_operation_fits(const table::Manifest* manifest,
                                  const pb::Transaction& transaction) {
  if (!manifest) {
    if (transaction.has_overwrite()) {
      TRY_ASSIGN(auto fields, overwrite_fields(transaction.overwrite()));
      return check_fragment_fields(nullptr, fields, transaction.overwrite().fragments());
    }
    return fail(TorvoError::invalid_input(fmt::format(
        "Cannot apply operation {} to non-existent dataset", operation_name(transaction))));
  }
  if (transaction.has_append()) {
    return check_fragment_fields(manifest, manifest->schema.fields,
                                 transaction.append().fragments());
  }
  if (transaction.has_overwrite()) {
    if (!transaction.overwrite().config_upsert_values().empty()) return {};
    TRY_ASSIGN(auto fields, overwrite_fields(transaction.overwrite()));
    return check_fragment_fields(manifest, fields, transaction.overwrite().fragments());
  }
  return {};
}

Result<CommittedVersion> commit_first_version(
    const io::ObjectStore& store, const table::CommitHandler& handler, const io::ObjectPath& base,
    const pb::Transaction& transaction, const TransactionRules& rules,
    const ManifestWriteOptions& write, const TorvoCache& metadata_cache,
    table::ManifestNamingScheme naming_scheme) {
  std::string transaction_file;
  if (!write.skip_transaction_file) {
    TRY_ASSIGN(transaction_file, table::write_transaction_file(store, base, transaction));
  }
  TRY_ASSIGN(BuiltManifest built,
             rules.build_manifest(nullptr, {}, transaction, transaction_file, write));
  const auto* index_list = built.indices.empty() ? nullptr : &built.indices;
  auto location = table::write_manifest_version(handler, store, base, built.manifest, index_list,
                                                &transaction, write.write_config(naming_scheme));
  if (!location) {
    if (location.error().kind() == TorvoErrorKind::kCommitConflict) {
      return fail(TorvoError::dataset_already_exists(std::string(base.as_str())));
    }
    return fail(std::move(location).error());
  }
  CommittedVersion committed{std::move(built.manifest), std::move(*location),
                             std::move(built.indices)};
  metadata_cache.insert(TransactionKey{committed.manifest.version}.key_text(),
                        std::make_shared<const CachedTransaction>(CachedTransaction{transaction}));
  metadata_cache.insert_keyed(ManifestKey{committed.location.version, committed.location.e_tag},
                              std::make_shared<const table::Manifest>(committed.manifest));
  return committed;
}

Result<CommittedVersion> commit_detached_version(const Dataset& dataset,
                                                 const pb::Transaction& transaction,
                                                 const TransactionRules& rules,
                                                 const ManifestWriteOptions& write,
                                                 const CommitOptions& options) {
  std::string transaction_file;
  if (!write.skip_transaction_file) {
    TRY_ASSIGN(transaction_file,
               table::write_transaction_file(*dataset.store(), dataset.base(), transaction));
  }
  Backoff backoff;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  while (backoff.attempt() < options.max_retries) {
    uint64_t version = rng() | (uint64_t{1} << 63);
    TRY_ASSIGN(auto indices, load_index_list(dataset));
    TRY_ASSIGN(BuiltManifest built, rules.build_manifest(&dataset.manifest(), std::move(indices),
                                                         transaction, transaction_file, write));
    built.manifest.version = version;
    TRY(backfill_fragment_metadata(dataset, built.manifest, false, write.prune_empty_fragments));
    const auto* index_list = built.indices.empty() ? nullptr : &built.indices;
    auto location = table::write_manifest_version(
        *dataset.commit_handler(), *dataset.store(), dataset.base(), built.manifest, index_list,
        &transaction, write.write_config(table::ManifestNamingScheme::V2));
    if (location) {
      return CommittedVersion{std::move(built.manifest), std::move(*location),
                              std::move(built.indices)};
    }
    if (location.error().kind() != TorvoErrorKind::kCommitConflict) {
      return fail(std::move(location).error());
    }
    std::this_thread::sleep_for(backoff.next_delay());
  }
  return fail(TorvoError::commit_conflict(
      0, fmt::format("Failed find unused random u64 after {} retries.", options.max_retries)));
}

Result<std::shared_ptr<Dataset>> CommitBuilder::execute(pb::Transaction transaction) && {
  std::shared_ptr<Session> use_session = session;
  const auto* open = std::get_if<std::shared_ptr<const Dataset>>(&destination);
  if (!use_session) use_session = open ? (*open)->session() : Session::make_default();

  std::shared_ptr<io::ObjectStore> use_store;
  io::ObjectPath base;
  std::shared_ptr<const table::CommitHandler> handler;
  std::string uri;
  std::shared_ptr<const Dataset> existing;
  if (open) {
    existing = *open;
    use_store = existing->store();
    base = existing->base();
    handler = existing->commit_handler();
    uri = existing->uri();
  } else {
    uri = std::get<std::string>(destination);
    if (commit_handler && !store && uri.starts_with("s3+ddb")) {
      return fail(TorvoError::invalid_input(
          "`s3+ddb://` scheme and custom commit handler are mutually exclusive"));
    }
    if (!commit_handler && store_params && store_params->object_store) {
      return fail(TorvoError::invalid_input(
          "when creating a dataset with a custom object store the commit_handler must also be "
          "specified"));
    }
    if (store) {
      use_store = store;
      TRY_ASSIGN(base, io::object_path_from_uri(*use_session->registry(), uri));
    } else {
      TRY_ASSIGN(auto resolved,
                 io::from_uri_and_params(*use_session->registry(), uri,
                                         store_params.value_or(io::ObjectStoreParams{})));
      use_store = std::move(resolved.first);
      base = std::move(resolved.second);
    }
    handler = commit_handler ? commit_handler : table::commit_handler_for_scheme(use_store->scheme);
    OpenOptions opts;
    opts.session = use_session;
    opts.store_params = store_params;
    if (version_is_detached(transaction.read_version())) opts.version = transaction.read_version();
    auto loaded = Dataset::open_in(use_store, base, uri, std::move(opts));
    if (loaded) {
      existing = std::move(*loaded);
    } else if (loaded.error().kind() != TorvoErrorKind::kDatasetNotFound &&
               loaded.error().kind() != TorvoErrorKind::kNotFound) {
      return fail(std::move(loaded).error());
    }
  }

  if (!existing) {
    if (!transaction.has_overwrite()) {
      return fail(TorvoError::dataset_not_found(
          std::string(base.as_str()),
          "The dataset must already exist unless the operation is Overwrite"));
    }
    TRY(check_operation_fits(nullptr, transaction));
  } else {
    TRY(check_operation_fits(&existing->manifest(), transaction));
  }

  ManifestWriteOptions write;
  table::ManifestNamingScheme scheme;
  if (existing) {
    write.with_stable_row_ids = existing->manifest().uses_stable_row_ids();
    scheme = existing->location().naming_scheme;
  } else {
    write.with_stable_row_ids = enable_stable_row_ids.value_or(false);
    scheme = enable_v2_manifest_paths ? table::ManifestNamingScheme::V2
                                      : table::ManifestNamingScheme::V1;
  }
  if (data_storage_version) {
    table::DataStorageFormat wanted(*data_storage_version);
    if (existing && existing->manifest().data_format != wanted && !transaction.has_overwrite()) {
      const auto& have = existing->manifest().data_format;
      return fail(TorvoError::invalid_input(fmt::format(
          "Storage format mismatch. Existing dataset uses DataStorageFormat {{ file_format: "
          "\"{}\", version: \"{}\" }}, but new data uses DataStorageFormat {{ file_format: "
          "\"{}\", version: \"{}\" }}",
          have.file_format, have.version, wanted.file_format, wanted.version)));
    }
    write.new_storage_format = wanted;
  }

  CommittedVersion committed;
  if (!existing) {
    if (detached) {
      return fail(TorvoError::not_supported(
          "detached commits cannot currently be used to create new datasets"));
    }
    TorvoCache metadata = use_session->file_metadata_cache().with_key_prefix(uri);
    TRY_ASSIGN(committed, commit_first_version(*use_store, *handler, base, transaction, *rules,
                                               write, metadata, scheme));
  } else if (detached) {
    if (scheme == table::ManifestNamingScheme::V1) {
      return fail(
          TorvoError::not_supported("detached commits cannot be used with v1 manifest paths"));
    }
    TRY_ASSIGN(committed,
               commit_detached_version(*existing, transaction, *rules, write, commit_options));
  } else {
    TRY_ASSIGN(committed,
               run_commit_loop(*existing, transaction, *rules, write, commit_options, scheme));
  }
  Dataset::Parts parts{use_store,
                       base,
                       uri,
                       std::make_shared<const table::Manifest>(std::move(committed.manifest)),
                       std::move(committed.location),
                       use_session,
                       handler,
                       std::nullopt,
                       open ? (*open)->store_params() : store_params};
  return std::make_shared<Dataset>(std::move(parts));
}

}  // namespace torvo
