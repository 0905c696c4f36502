#include "torvo/dataset/commit/commit_builder.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <optional>
#include <thread>

#include "platform/base/thread_random.h"
#include "torvo/core/settings.h"
#include "torvo/dataset/commit/completion.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/index_lookup/open.h"
#include "torvo/dataset/write_params.h"
#include "torvo/io/registry.h"
#include "torvo/table/commit.h"
#include "torvo/table/guarded_commit.h"
#include "torvo/table/manifest_io.h"
#include "torvo/table/manifest_utils.h"
#include "torvo/table/naming.h"

namespace torvo::commit {

namespace op = table::op;

namespace {

Result<void> check_fragment_fields(const table::Manifest* manifest,
                                   const std::vector<Field>& fields,
                                   const std::vector<table::Fragment>& fragments) {
  if (manifest) {
    TRY_ASSIGN(auto version, manifest->data_format.file_version());
    if (version == encoding::TorvoFileVersion::kLegacy) {
      for (const auto& fragment : fragments) {
        std::vector<const Field*> pending;
        for (auto it = fields.rbegin(); it != fields.rend(); ++it) pending.push_back(&*it);
        while (!pending.empty()) {
          const Field* field = pending.back();
          pending.pop_back();
          bool found = std::ranges::any_of(fragment.files, [&](const table::DataFile& file) {
            return std::ranges::find(file.fields, field->id) != file.fields.end();
          });
          if (!found) {
            return fail(TorvoError::invalid_input(fmt::format(
                "Fragment {} does not contain field {}", fragment.id, field->debug_string())));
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
    for (const auto& file : fragment.files) {
      if (file.fields.empty()) {
        return fail(TorvoError::invalid_input(
            fmt::format("Datafile {} does not contain any fields", file.path)));
      }
    }
  }
  return {};
}

std::string optional_count(const std::optional<uint64_t>& n) {
  return n ? fmt::format("Some({})", *n) : "None";
}

Result<void> check_merge(const table::Manifest& manifest, const op::Merge& merge) {
  const auto& existing = *manifest.fragments;
  if (merge.fragments.size() < existing.size()) {
    return fail(TorvoError::invalid_input(fmt::format(
        "Merge operation reduced fragment count from {} to {}. Merge operations should only add "
        "columns, not reduce fragments.",
        existing.size(), merge.fragments.size())));
  }
  std::map<uint64_t, const table::Fragment*> by_id;
  for (const auto& f : merge.fragments) by_id[f.id] = &f;
  std::vector<uint64_t> missing;
  for (const auto& f : existing) {
    auto it = by_id.find(f.id);
    if (it == by_id.end()) {
      missing.push_back(f.id);
      continue;
    }
    if (it->second->physical_rows != f.physical_rows) {
      return fail(TorvoError::invalid_input(fmt::format(
          "Merge operation changed row count for fragment {}. Original: {}, New: {}. Merge "
          "operations should preserve fragment row counts and only add new columns.",
          f.id, optional_count(f.physical_rows), optional_count(it->second->physical_rows))));
    }
  }
  if (!missing.empty()) {
    std::vector<uint64_t> expected;
    for (const auto& f : existing) expected.push_back(f.id);
    std::vector<uint64_t> got;
    for (const auto& entry : by_id) got.push_back(entry.first);
    return fail(TorvoError::invalid_input(fmt::format(
        "Merge operation is missing original fragments: [{}]. Merge operations should preserve "
        "all original fragments and only add new columns. Expected fragments: [{}], but got: "
        "[{}]",
        fmt::join(missing, ", "), fmt::join(expected, ", "), fmt::join(got, ", "))));
  }
  return {};
}

// What a clone takes from its source version: its manifest, its index list and, for a shallow
// clone, the id of the base path that reaches the source's files.
struct CloneSource {
  std::shared_ptr<const table::Manifest> manifest;
  std::vector<table::IndexMetadata> indices;
  uint32_t base_id = 0;
};

Result<CloneSource> read_clone_source(const io::ObjectStore& store,
                                      const table::CommitHandler& handler, const op::Clone& clone,
                                      const io::ObjectStoreRegistry& registry) {
  TRY_ASSIGN(io::ObjectPath source, io::object_path_from_uri(registry, clone.ref_path));
  TRY_ASSIGN(auto location, handler.resolve_version_location(source, clone.ref_version, store));
  // Read under the source's own location, not the new table's: the manifest is the source's, so
  // a failure to read it names the table it was read from. A session of its own keeps nothing of
  // it in the caller's caches.
  auto fresh = Session::make_default();
  CloneSource out;
  TRY_ASSIGN(out.manifest, Dataset::load_manifest(store, location, clone.ref_path, *fresh));
  if (out.manifest->index_section) {
    TRY_ASSIGN(out.indices,
               table::read_index_section(store, location.path, location.size, *out.manifest));
  }
  if (clone.is_shallow) {
    TRY_ASSIGN(out.base_id, table::next_base_path_id(*out.manifest));
  }
  return out;
}

// The first manifest of a clone: the source version's, pointing back at the source's files
// (shallow) or at files of the clone's own (deep).
BuiltManifest clone_manifest(const op::Clone& clone, CloneSource source,
                             const std::string& transaction_file) {
  BuiltManifest out;
  out.indices = std::move(source.indices);
  const table::Manifest& loaded = *source.manifest;
  if (clone.is_shallow) {
    out.manifest = table::copy_with_base_path(loaded, clone.ref_name, clone.ref_path,
                                              source.base_id, clone.branch_name, transaction_file);
    for (auto& index : out.indices) index.base_id = source.base_id;
    return out;
  }
  table::Manifest& m = out.manifest;
  m = loaded;
  m.index_section.reset();
  m.transaction_section.reset();
  // The source's transaction file lives in the source's "_transactions", which this commit
  // does not copy: naming it would point the copy's readers at a file that may not be there.
  m.transaction_file.reset();
  m.tag.reset();
  // The copy is the root of a table of its own, whatever branch the source version was on.
  m.branch.reset();
  m.base_paths.clear();
  std::vector<table::Fragment> fragments = *loaded.fragments;
  for (auto& f : fragments) {
    for (auto& file : f.files) file.base_id.reset();
    if (f.deletion_file) f.deletion_file->base_id.reset();
  }
  for (auto& index : out.indices) index.base_id.reset();
  m.fragments = std::make_shared<const std::vector<table::Fragment>>(std::move(fragments));
  return out;
}

}  // namespace

Result<void> check_operation_fits(const table::Manifest* manifest,
                                  const table::Operation& operation) {
  if (!manifest) {
    if (const auto* o = std::get_if<op::Overwrite>(&operation)) {
      return check_fragment_fields(nullptr, o->schema.fields, o->fragments);
    }
    if (std::holds_alternative<op::Clone>(operation)) return {};
    return fail(TorvoError::invalid_input(fmt::format(
        "Cannot apply operation {} to non-existent dataset", table::operation_name(operation))));
  }
  if (const auto* a = std::get_if<op::Append>(&operation)) {
    return check_fragment_fields(manifest, manifest->schema.fields, a->fragments);
  }
  if (const auto* o = std::get_if<op::Overwrite>(&operation)) {
    if (o->config_upsert_values) return {};
    return check_fragment_fields(manifest, o->schema.fields, o->fragments);
  }
  if (const auto* m = std::get_if<op::Merge>(&operation)) {
    TRY(check_merge(*manifest, *m));
    return check_fragment_fields(manifest, m->schema.fields, m->fragments);
  }
  if (const auto* u = std::get_if<op::Update>(&operation)) {
    TRY(check_fragment_fields(manifest, manifest->schema.fields, u->updated_fragments));
    return check_fragment_fields(manifest, manifest->schema.fields, u->new_fragments);
  }
  if (const auto* p = std::get_if<op::Project>(&operation)) {
    return check_fragment_fields(manifest, p->schema.fields, *manifest->fragments);
  }
  return {};
}

Result<CommittedVersion> commit_first_version(
    const io::ObjectStore& store, const table::CommitHandler& handler, const io::ObjectPath& base,
    const table::Transaction& transaction, const ManifestWriteOptions& config,
    const TorvoCache& metadata_cache, const io::ObjectStoreRegistry& registry,
    table::ManifestNamingScheme naming_scheme) {
  TRY(table::check_transaction_text(transaction));
  // One stored form of the transaction serves its file, the manifest and the cache: a new
  // table's schema is converted once for the three of them.
  auto message = table::transaction_to_protobuf(transaction);
  // A clone reads its source before it writes anything: a source that cannot be read, or that
  // leaves no base path id for the clone, then fails the clone with nothing of it at the new
  // location, not even the transaction file of a clone that never was.
  std::optional<CloneSource> clone_source;
  const auto* clone = transaction.as<op::Clone>();
  if (clone) {
    TRY_ASSIGN(clone_source, read_clone_source(store, handler, *clone, registry));
  }
  // The commit writes into the new table's transactions directory and (through the renaming
  // handler) its versions directory, neither there yet: made in one go, rather than each found
  // missing by the write into it and made then. A failure here is the writes' to report.
  std::vector<std::string_view> new_directories;
  if (!config.skip_transaction_file) new_directories.push_back(table::kTransactionsDir);
  if (dynamic_cast<const table::RenameCommitHandler*>(&handler)) {
    new_directories.push_back(table::kVersionsDir);
  }
  if (!new_directories.empty()) (void)store.make_directories(base, new_directories);
  std::string transaction_file;
  if (!config.skip_transaction_file) {
    TRY_ASSIGN(transaction_file, table::write_transaction_file(store, base, message));
  }
  BuiltManifest built;
  if (clone) {
    built = clone_manifest(*clone, std::move(*clone_source), transaction_file);
  } else {
    TRY_ASSIGN(built, build_manifest(nullptr, {}, transaction, transaction_file, config));
  }
  TRY_ASSIGN(auto write, manifest_write_config(config, naming_scheme));
  const auto* index_list = built.indices.empty() ? nullptr : &built.indices;
  auto location = table::write_manifest_version(handler, store, base, built.manifest, index_list,
                                                &message, write);
  if (!location) {
    if (location.error().kind() == TorvoErrorKind::kCommitConflict) {
      return fail(TorvoError::dataset_already_exists(std::string(base.as_str())));
    }
    return fail(std::move(location).error());
  }
  CommittedVersion committed{std::move(built.manifest), std::move(*location),
                             std::move(built.indices)};
  publish_commit(metadata_cache, std::move(message), committed.manifest, committed.location);
  return committed;
}

Result<CommittedVersion> commit_detached_version(const Dataset& dataset,
                                                 const table::Transaction& transaction,
                                                 const ManifestWriteOptions& config,
                                                 const CommitOptions& options) {
  // Texts that readers could not take are refused before the transaction file is written.
  TRY(table::check_transaction_text(transaction));
  const auto message = table::transaction_to_protobuf(transaction);
  std::string transaction_file;
  if (!config.skip_transaction_file) {
    TRY_ASSIGN(transaction_file,
               table::write_transaction_file(*dataset.store(), dataset.base(), message));
  }
  TRY_ASSIGN(auto write, manifest_write_config(config, table::ManifestNamingScheme::V2));
  Backoff backoff;
  while (backoff.attempt() < options.retry_limit) {
    // The version names the manifest's file: drawn from the system's source, which the child of
    // a fork does not share with its parent.
    uint64_t version = base::system_random_u64() | (uint64_t{1} << 63);
    BuiltManifest built;
    if (const auto* restore = transaction.as<op::Restore>()) {
      TRY_ASSIGN(built, restore_manifest(*dataset.store(), dataset.guarded_commit_handler(),
                                         dataset.base(), restore->version, config, transaction_file,
                                         dataset.manifest()));
    } else {
      TRY_ASSIGN(IndexList indices, load_indices(dataset));
      TRY_ASSIGN(built, build_manifest(&dataset.manifest(), *indices, transaction, transaction_file,
                                       config));
    }
    built.manifest.version = version;
    // As the commit loop: counts a writer that did not name itself recorded are taken again.
    TRY(complete_fragment_metadata(dataset, built.manifest, !dataset.manifest().writer_version,
                                   config.prune_empty_fragments));
    TRY(repair_duplicate_field_ids(built.manifest));
    TRY(check_data_storage_version(built.manifest));
    TRY(refresh_index_metadata(dataset, built.indices, dsindex::recompute_index_coverage));
    const auto* index_list = built.indices.empty() ? nullptr : &built.indices;
    auto location =
        table::write_manifest_version(dataset.guarded_commit_handler(), *dataset.store(),
                                      dataset.base(), built.manifest, index_list, &message, write);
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
      0, fmt::format("Failed find unused random u64 after {} retries.", options.retry_limit)));
}

Result<std::shared_ptr<Dataset>> CommitBuilder::execute(table::Transaction transaction) && {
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
    // Refused also when a store is given with the handler, where the handler could be used as
    // it is: no store of this build can take an "s3+ddb" location's path (the registry knows
    // no such scheme), so that commit would fail on the path anyway, with a text that says
    // less than the refusal. The handler comes from the location before any store is opened,
    // so a location no handler can commit to is refused by name.
    TRY_ASSIGN(handler, resolve_commit_handler(uri, commit_handler, store_params));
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
    // The table is looked for through the store the commit will write to: a store the caller
    // made may be the only way to reach it, and a second one opened from the parameters could
    // see another table.
    OpenOptions opts;
    opts.session = use_session;
    opts.store_params = store_params;
    opts.commit_handler = commit_handler;
    if (version_is_detached(transaction.read_version)) opts.version = transaction.read_version;
    auto loaded = Dataset::open_in(use_store, base, uri, std::move(opts));
    if (loaded) {
      existing = std::move(*loaded);
    } else if (loaded.error().kind() != TorvoErrorKind::kDatasetNotFound &&
               loaded.error().kind() != TorvoErrorKind::kNotFound) {
      return fail(std::move(loaded).error());
    }
  }

  if (require_new_table && existing) return fail(TorvoError::dataset_already_exists(uri));
  const bool overwrite = transaction.as<op::Overwrite>() != nullptr;
  if (!existing) {
    if (!overwrite && !transaction.as<op::Clone>()) {
      return fail(TorvoError::dataset_not_found(
          std::string(base.as_str()),
          "The dataset must already exist unless the operation is Overwrite"));
    }
    TRY(check_operation_fits(nullptr, transaction.operation));
  } else {
    TRY(check_operation_fits(&existing->manifest(), transaction.operation));
  }

  ManifestWriteOptions config;
  table::ManifestNamingScheme scheme;
  if (existing) {
    config.with_stable_row_ids = existing->manifest().uses_stable_row_ids();
    scheme = existing->location().naming_scheme;
  } else {
    config.with_stable_row_ids = enable_stable_row_ids.value_or(false);
    scheme = enable_v2_manifest_paths ? table::ManifestNamingScheme::V2
                                      : table::ManifestNamingScheme::V1;
  }
  if (data_storage_version) {
    table::DataStorageFormat wanted(*data_storage_version);
    if (existing && existing->manifest().data_format != wanted && !overwrite) {
      const auto& have = existing->manifest().data_format;
      return fail(TorvoError::invalid_input(fmt::format(
          "Storage format mismatch. Existing dataset uses DataStorageFormat {{ file_format: "
          "\"{}\", version: \"{}\" }}, but new data uses DataStorageFormat {{ file_format: "
          "\"{}\", version: \"{}\" }}",
          have.file_format, have.version, wanted.file_format, wanted.version)));
    }
    config.new_storage_format = wanted;
  }

  CommittedVersion committed;
  if (!existing) {
    if (detached) {
      return fail(TorvoError::not_supported(
          "detached commits cannot currently be used to create new datasets"));
    }
    TorvoCache metadata = use_session->file_metadata_cache().with_key_prefix(uri);
    TRY_ASSIGN(committed, commit_first_version(*use_store, *table::guard_commit_handler(handler),
                                               base, transaction, config, metadata,
                                               *use_session->registry(), scheme));
  } else if (detached) {
    if (scheme == table::ManifestNamingScheme::V1) {
      return fail(
          TorvoError::not_supported("detached commits cannot be used with v1 manifest paths"));
    }
    TRY_ASSIGN(committed, commit_detached_version(*existing, transaction, config, commit_options));
  } else {
    TRY_ASSIGN(committed, run_commit_loop(*existing, transaction, config, commit_options, scheme,
                                          affected_rows));
  }
  // The new handle's caches are those of its session under the table's prefix (a dataset never
  // holds caches of another session); with a session of the builder's own, the entries the
  // commit published in the destination's caches are read again on the first use.
  Dataset::Parts parts{use_store, base, uri,
                       std::make_shared<const table::Manifest>(std::move(committed.manifest)),
                       std::move(committed.location), use_session, handler,
                       // A handle committed through keeps how it reads its files.
                       open ? (*open)->files().reader_options : std::nullopt,
                       open ? (*open)->store_params() : store_params};
  return std::make_shared<Dataset>(std::move(parts));
}

}  // namespace torvo::commit
