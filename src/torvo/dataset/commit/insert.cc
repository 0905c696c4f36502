/*
 * Turns record batches into data files plus a transaction, and commits that transaction as a new
 * table version. Writing and committing are separate steps: the first settles the write mode,
 * checks the request, writes the fragments and returns a bundle with all that the commit needs;
 * the second copies that bundle into a commit builder. The checks come before the files are
 * written, and they also change the parameters, so later steps must read the parameters after
 * them.
 */
#include "torvo/dataset/commit/insert.h"

#include <fmt/format.h>

#include "platform/query/exec/stream.h"
#include "torvo/core/schema_compare.h"
#include "torvo/dataset/commit/commit_builder.h"
#include "torvo/dataset/write_fragments.h"
#include "torvo/dataset/write_params.h"
#include "torvo/table/records.h"
#include "torvo/table/transaction.h"

namespace torvo::commit {

// Besides checking, this settles `params` for the steps after it: the mode, and for an append the
// row-id setting, may differ from what the caller passed.
Result<void> check_write(InsertParams& params, const Dataset* dataset, const Schema& schema) {
  // Texts the caller gives the transaction are checked first, before any other check and before
  // anything is written: readers take them only as well-formed UTF-8 (check_transaction_text).
  if (params.transaction_properties) {
    TRY(table::check_text_map(*params.transaction_properties, "Transaction property"));
  }
  if (params.write.initial_bases) TRY(table::check_bases_text(*params.write.initial_bases));
  WriteMode& mode = params.write.mode;
  if (!dataset) {
    // With no table there is nothing to append to or overwrite, so either request becomes a
    // create.
    mode = WriteMode::kCreate;
  } else if (mode == WriteMode::kCreate) {
    return fail(TorvoError::dataset_already_exists(dataset->uri()));
  } else if (mode == WriteMode::kAppend) {
    const table::Manifest& m = dataset->manifest();
    // An append follows the table's own setting, whatever the caller asked for.
    params.enable_stable_row_ids = m.uses_stable_row_ids();
    SchemaMatchOptions options;
    options.check_dictionaries = m.data_format.version == "0.1";
    options.allow_missing_nullable = true;
    options.allow_any_order = true;
    options.nullability = NullabilityRule::kIgnore;
    TRY(check_compatible(schema, m.schema, options));
  }
  // Runs for every mode, but looks at top-level field names only.
  for (const auto& field : schema.fields) {
    if (field.name == "_rowid" || field.name == "_rowaddr" || field.name == "_rowoffset") {
      return fail(TorvoError::invalid_input(fmt::format(
          "The column {} is a reserved name and cannot be used in a Torvo dataset", field.name)));
    }
  }
  // The flags are compared as one number: with a mask of 7, say, flags of 8 are refused and flags
  // of 5 pass. An overwrite is held to this as well as an append.
  if (dataset && dataset->manifest().writer_feature_flags > table::KNOWN_FEATURE_MASK) {
    return fail(TorvoError::not_supported(fmt::format(
        "This dataset cannot be written by this version of Torvo. Please upgrade Torvo to write "
        "to this dataset.\n Flags: {}",
        dataset->manifest().writer_feature_flags)));
  }
  return {};
}

Result<table::Transaction> insert_transaction(const InsertParams& params, const Dataset* dataset,
                                              const Schema& schema,
                                              std::vector<table::Fragment> fragments) {
  // Version 0 stands for "no table was read"; the transaction of a create starts from it.
  const uint64_t read_version = dataset ? dataset->version() : 0;
  table::Operation operation;
  if (params.write.mode == WriteMode::kAppend) {
    operation = table::op::Append{std::move(fragments)};
  } else {
    // Create and overwrite share one operation, which carries the schema; an append carries
    // fragments alone. Cleanup settings are added for a create only, so an overwrite leaves them
    // out even when the caller gave them.
    table::op::Overwrite overwrite{std::move(fragments), schema, std::nullopt,
                                   params.write.initial_bases};
    if (params.write.mode == WriteMode::kCreate && params.auto_cleanup) {
      const auto& cleanup = *params.auto_cleanup;
      // Tested before the cast to unsigned below, which would turn -1 into 18446744073709551615
      // seconds.
      if (cleanup.older_than_seconds < 0) {
        return fail(
            TorvoError::invalid_input("Source duration value is out of range for the target type"));
      }
      overwrite.config_upsert_values = std::map<std::string, std::string>{
          {"torvo.auto_cleanup.interval", std::to_string(cleanup.interval)},
          {"torvo.auto_cleanup.older_than",
           format_cleanup_duration(static_cast<uint64_t>(cleanup.older_than_seconds),
                                   cleanup.older_than_nanos)}};
    }
    operation = std::move(overwrite);
  }
  table::Transaction txn = table::Transaction::create(read_version, std::move(operation));
  txn.transaction_properties = params.transaction_properties;
  return txn;
}

// Writes the data files but makes no version. A null `dataset` does not mean a new table: the
// location is opened first, and a table found there is used as if the caller had passed it, so a
// create over it is refused in check_write.
Result<UncommittedInsert> write_uncommitted(const std::string& uri,
                                            std::shared_ptr<const Dataset> dataset,
                                            std::vector<arrow::RecordBatch> batches,
                                            InsertParams params, std::shared_ptr<Session> session) {
  // A list of no batches carries no schema, so there is no table to make of it; one batch of no
  // rows brings its schema and makes a version of no rows.
  if (batches.empty()) return fail(TorvoError::invalid_input("No data to insert"));
  if (!session) session = dataset ? dataset->session() : Session::make_default();
  if (!dataset) {
    // Refused here, not at the commit, when no handler could commit to the location: nothing is
    // written for a commit that cannot happen.
    TRY(resolve_commit_handler(uri, params.write.commit_handler, params.write.store_params));
    OpenOptions opts;
    opts.session = session;
    opts.store_params = params.write.store_params;
    opts.commit_handler = params.write.commit_handler;
    auto opened = Dataset::open(uri, std::move(opts));
    if (opened) {
      // The two not-found errors leave `dataset` null and lead to a create. Any other failure is
      // returned, since a table that could not be read may still exist.
      dataset = std::move(*opened);
    } else if (opened.error().kind() != TorvoErrorKind::kDatasetNotFound &&
               opened.error().kind() != TorvoErrorKind::kNotFound) {
      return fail(std::move(opened).error());
    }
  }
  auto arrow_schema = batches.front().schema();
  TRY_ASSIGN(Schema schema, Schema::try_from_arrow(*arrow_schema));
  // The data-file version: an existing table's own, unless an overwrite asks for another.
  encoding::TorvoFileVersion version =
      params.write.data_storage_version.value_or(encoding::TorvoFileVersion::kV2_0);
  // An append takes the table's version even when the caller names another. A create over an
  // existing table also passes here, but is refused just below.
  if (dataset &&
      (params.write.mode != WriteMode::kOverwrite || !params.write.data_storage_version)) {
    TRY_ASSIGN(version, dataset->manifest().data_format.file_version());
  }
  TRY(check_write(params, dataset.get(), schema));
  // Copied after check_write so that it holds the settled mode. The copy is moved into the writer,
  // while `params` stays whole for the transaction and the returned bundle.
  WriteParams write = params.write;
  // Blob references are resolved, and target bases opened, through the registry that opened
  // the table.
  write.session = dataset ? dataset->session() : session;
  TRY_ASSIGN(auto targets,
             resolve_target_bases(write, dataset ? &dataset->manifest().base_paths : nullptr));
  params.write.initial_bases = write.initial_bases;  // with the ids given to new bases

  std::shared_ptr<io::ObjectStore> store;
  io::ObjectPath base;
  if (dataset) {
    store = dataset->store();
    base = dataset->base();
  } else {
    TRY_ASSIGN(auto resolved, io::from_uri_and_params(
                                  *session->registry(), uri,
                                  params.write.store_params.value_or(io::ObjectStoreParams{})));
    store = std::move(resolved.first);
    base = std::move(resolved.second);
  }
  // Only an append gives the writer the table's schema, version and bases; an overwrite passes
  // null, as a create does.
  std::optional<ExistingDataset> existing;
  if (dataset && params.write.mode == WriteMode::kAppend) {
    existing = ExistingDataset{dataset->manifest().schema, dataset->manifest().data_format.version,
                               dataset->manifest().base_paths};
  }
  write.data_storage_version = version;
  TRY_ASSIGN(auto written, write_fragments_internal(
                               existing ? &*existing : nullptr, store, base, schema,
                               query::exec::MemoryStream::make(arrow_schema, std::move(batches)),
                               std::move(write), std::move(targets)));
  // Takes the schema the writer returned, not the one derived from the batches. `params` and
  // `dataset` are read here, before the return below moves them away.
  TRY_ASSIGN(auto txn, insert_transaction(params, dataset.get(), written.schema,
                                          std::move(written.fragments)));
  return UncommittedInsert{std::move(txn),   std::move(params), std::move(dataset),
                           std::move(store), std::move(base),   version};
}

Result<std::shared_ptr<Dataset>> insert_batches(const std::string& uri,
                                                std::shared_ptr<const Dataset> dataset,
                                                const std::vector<arrow::RecordBatch>& batches,
                                                InsertParams params,
                                                std::shared_ptr<Session> session) {
  // Settled here as well, so that the write and the commit builder share one session; left null,
  // the write would make a default of its own and the builder would get none.
  if (!session) session = dataset ? dataset->session() : Session::make_default();
  TRY_ASSIGN(UncommittedInsert written,
             write_uncommitted(uri, std::move(dataset), batches, std::move(params), session));
  // The bundle's dataset decides, not the argument: that one has been moved from, and the write
  // may have opened a table the caller did not pass.
  CommitBuilder builder = written.dataset ? CommitBuilder(written.dataset) : CommitBuilder(uri);
  builder.session = session;
  // The store and the commit handler are handed over only when there is no dataset for the builder
  // to start from.
  builder.store = written.dataset ? nullptr : written.store;
  if (!written.dataset) builder.commit_handler = written.params.write.commit_handler;
  builder.store_params = written.params.write.store_params;
  builder.enable_v2_manifest_paths = written.params.write.enable_v2_manifest_paths;
  // For an append this is the table's own setting, put there by check_write.
  builder.enable_stable_row_ids = written.params.enable_stable_row_ids;
  builder.data_storage_version = written.data_storage_version;
  builder.commit_options = written.params.commit_options;
  return std::move(builder).execute(std::move(written.transaction));
}

}  // namespace torvo::commit
