#include "torvo/dataset/commit/insert.h"

#include <fmt/format.h>

#include "platform/query/exec/stream.h"
#include "torvo/core/schema_compare.h"
#include "torvo/dataset/commit/commit_builder.h"
#include "torvo/dataset/write_fragments.h"
#include "torvo/file/datatypes.h"
#include "torvo/table/records.h"
#include "torvo/table/transaction.h"

namespace torvo {

namespace pb = table::pb;

Result<void> check_write(InsertParams& params, const Dataset* dataset, const Schema& schema) {
  WriteMode& mode = params.write.mode;
  if (!dataset) {
    mode = WriteMode::kCreate;
  } else if (mode == WriteMode::kCreate) {
    return fail(TorvoError::dataset_already_exists(dataset->uri()));
  } else if (mode == WriteMode::kAppend) {
    const table::Manifest& m = dataset->manifest();
    params.enable_stable_row_ids = m.uses_stable_row_ids();
    SchemaMatchOptions options;
    options.check_dictionaries = m.data_format.version == "0.1";
    options.allow_missing_nullable = true;
    options.allow_any_order = true;
    options.nullability = NullabilityRule::kIgnore;
    TRY(check_compatible(schema, m.schema, options));
  }
  for (const auto& field : schema.fields) {
    if (field.name == "_rowid" || field.name == "_rowaddr" || field.name == "_rowoffset") {
      return fail(TorvoError::invalid_input(fmt::format(
          "The column {} is a reserved name and cannot be used in a Torvo dataset", field.name)));
    }
  }
  if (dataset && dataset->manifest().writer_feature_flags > table::KNOWN_FEATURE_MASK) {
    return fail(TorvoError::not_supported(fmt::format(
        "This dataset cannot be written by this version of Torvo. Please upgrade Torvo to write "
        "to this dataset.\n Flags: {}",
        dataset->manifest().writer_feature_flags)));
  }
  return {};
}

Result<pb::Transaction> insert_transaction(const InsertParams& params, const Dataset* dataset,
                                           const Schema& schema,
                                           std::vector<table::Fragment> fragments) {
  pb::Transaction txn = table::new_transaction(dataset ? dataset->version() : 0);
  if (params.write.mode == WriteMode::kAppend) {
    auto* append = txn.mutable_append();
    for (const auto& f : fragments) *append->add_fragments() = table::fragment_to_pb(f);
  } else {
    auto* overwrite = txn.mutable_overwrite();
    for (const auto& f : fragments) *overwrite->add_fragments() = table::fragment_to_pb(f);
    for (auto& field : file::fields_to_pb(schema.fields))
      *overwrite->add_schema() = std::move(field);
    for (const auto& [k, v] : schema.metadata) (*overwrite->mutable_schema_metadata())[k] = v;
    if (params.write.initial_bases) {
      for (const auto& b : *params.write.initial_bases) {
        *overwrite->add_initial_bases() = table::base_path_to_pb(b);
      }
    }
    if (params.write.mode == WriteMode::kCreate && params.auto_cleanup) {
      const auto& cleanup = *params.auto_cleanup;
      auto& config = *overwrite->mutable_config_upsert_values();
      config["torvo.auto_cleanup.interval"] = fmt::format("{}", cleanup.interval);
      if (cleanup.older_than_seconds < 0) {
        return fail(
            TorvoError::invalid_input("Source duration value is out of range for the target type"));
      }
      config["torvo.auto_cleanup.older_than"] = format_cleanup_duration(
          static_cast<uint64_t>(cleanup.older_than_seconds), cleanup.older_than_nanos);
    }
  }
  if (params.transaction_properties) {
    for (const auto& [k, v] : *params.transaction_properties) {
      (*txn.mutable_transaction_properties())[k] = v;
    }
  }
  return txn;
}

Result<std::shared_ptr<Dataset>> insert_batches(const std::string& uri,
                                                std::shared_ptr<const Dataset> dataset,
                                                const std::vector<arrow::RecordBatch>& batches,
                                                InsertParams params,
                                                std::shared_ptr<Session> session) {
  if (batches.empty()) return fail(TorvoError::invalid_input("No data to insert"));
  if (!session) session = dataset ? dataset->session() : Session::make_default();
  if (!dataset) {
    OpenOptions opts;
    opts.session = session;
    opts.store_params = params.write.store_params;
    auto opened = Dataset::open(uri, std::move(opts));
    if (opened) {
      dataset = std::move(*opened);
    } else if (opened.error().kind() != TorvoErrorKind::kDatasetNotFound &&
               opened.error().kind() != TorvoErrorKind::kNotFound) {
      return fail(std::move(opened).error());
    }
  }
  auto arrow_schema = batches.front().schema();
  TRY_ASSIGN(Schema schema, Schema::try_from_arrow(*arrow_schema));
  TRY(check_write(params, dataset.get(), schema));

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
  std::optional<ExistingDataset> existing;
  if (dataset && params.write.mode == WriteMode::kAppend) {
    existing = ExistingDataset{dataset->manifest().schema, dataset->manifest().data_format.version,
                               dataset->manifest().base_paths};
  }
  TRY_ASSIGN(auto written,
             write_fragments_internal(existing ? &*existing : nullptr, store, base, schema,
                                      query::exec::MemoryStream::make(arrow_schema, batches),
                                      params.write, std::nullopt));
  TRY_ASSIGN(auto txn, insert_transaction(params, dataset.get(), written.schema,
                                          std::move(written.fragments)));
  CommitBuilder builder = dataset ? CommitBuilder(dataset) : CommitBuilder(uri);
  builder.session = session;
  builder.store = dataset ? nullptr : store;
  builder.store_params = params.write.store_params;
  builder.enable_stable_row_ids = params.enable_stable_row_ids;
  builder.data_storage_version = params.write.data_storage_version;
  builder.commit_options = params.commit_options;
  return std::move(builder).execute(std::move(txn));
}

}  // namespace torvo
