#include "torvo/dataset/write/insert.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "torvo/dataset/commit/commit_builder.h"
#include "torvo/dataset/commit/insert.h"
#include "torvo/dataset/write/reader_stream.h"

namespace torvo {

using commit::check_write;
using commit::CommitBuilder;
using commit::insert_transaction;
using commit::InsertParams;

namespace {

using encoding::TorvoFileVersion;

// The engine's own session sizes: a write that names no session opens the table with these.
std::shared_ptr<Session> session_of(const WriteParams& params) {
  return params.session ? params.session : Session::make_default();
}

// The insert services' view of the context's parameters.
InsertParams insert_params(const WriteParams& params) {
  InsertParams out;
  out.write = params;
  out.enable_stable_row_ids = params.enable_stable_row_ids;
  out.auto_cleanup = params.auto_cleanup;
  out.transaction_properties = params.transaction_properties;
  out.commit_options.retry_limit = 20;
  out.commit_options.skip_auto_cleanup = params.skip_auto_cleanup;
  return out;
}

}  // namespace

Result<void> validate_insert(InsertContext& context, const Schema& data_schema) {
  InsertParams params = insert_params(context.params);
  TRY(check_write(params, context.dataset(), data_schema));
  context.params.mode = params.write.mode;
  context.params.enable_stable_row_ids = params.enable_stable_row_ids;
  return {};
}

Result<std::optional<std::vector<TargetBase>>> resolve_target_bases(
    WriteParams& params, const std::map<uint32_t, table::BasePath>* existing_bases) {
  if (params.initial_bases && params.mode != WriteMode::kCreate) {
    return fail(TorvoError::invalid_input(fmt::format(
        "Cannot register new bases in {} mode. Only CREATE mode can register new bases.",
        write_mode_name(params.mode))));
  }
  if (params.target_base_names_or_paths && params.target_bases) {
    return fail(TorvoError::invalid_input(
        "Cannot specify both target_base_names_or_paths and target_bases. Use one or the "
        "other."));
  }
  std::map<uint32_t, table::BasePath> bases;
  if (existing_bases) bases = *existing_bases;
  if (params.initial_bases) {
    uint32_t next_id = bases.empty() ? 1 : bases.rbegin()->first + 1;
    for (table::BasePath& base : *params.initial_bases) {
      if (base.id == 0) base.id = next_id++;
      bases[base.id] = base;
    }
  }
  std::vector<uint32_t> ids;
  if (params.target_base_names_or_paths) {
    for (const std::string& reference : *params.target_base_names_or_paths) {
      auto found = std::find_if(bases.begin(), bases.end(), [&](const auto& entry) {
        const table::BasePath& base = entry.second;
        return (base.name && *base.name == reference) || base.path == reference;
      });
      if (found == bases.end()) {
        return fail(TorvoError::invalid_input(
            fmt::format("Base reference '{}' not found in available bases", reference)));
      }
      ids.push_back(found->first);
    }
  } else if (params.target_bases) {
    ids = *params.target_bases;
  } else {
    return std::optional<std::vector<TargetBase>>();
  }
  // An empty list would leave the files nowhere to go.
  if (ids.empty()) return fail(TorvoError::invalid_input("the list of target bases is empty"));

  std::shared_ptr<io::ObjectStoreRegistry> registry = params.store_registry();
  const io::ObjectStoreParams store_params = params.store_params.value_or(io::ObjectStoreParams{});
  std::vector<TargetBase> out;
  for (uint32_t id : ids) {
    auto it = bases.find(id);
    if (it == bases.end()) {
      return fail(TorvoError::invalid_input(
          fmt::format("Target base ID {} not found in available bases", id)));
    }
    TRY_ASSIGN(auto opened, io::from_uri_and_params(*registry, it->second.path, store_params));
    out.push_back(TargetBase{std::move(opened.second), std::move(opened.first), id,
                             it->second.is_dataset_root});
  }
  return std::optional<std::vector<TargetBase>>(std::move(out));
}

Result<std::shared_ptr<const table::CommitHandler>> resolve_commit_handler(
    std::string_view uri, std::shared_ptr<const table::CommitHandler> given,
    const std::optional<io::ObjectStoreParams>& store_params) {
  if (given) {
    if (uri.starts_with("s3+ddb")) {
      return fail(TorvoError::invalid_input(
          "`s3+ddb://` scheme and custom commit handler are mutually exclusive"));
    }
    return given;
  }
  if (store_params && store_params->object_store) {
    return fail(TorvoError::invalid_input(
        "when creating a dataset with a custom object store the commit_handler must also be "
        "specified"));
  }
  return table::commit_handler_from_url(uri);
}

Result<InsertContext> InsertBuilder::open_destination() const {
  InsertContext context;
  context.params = params_ ? *params_ : WriteParams{};
  const WriteParams& params = context.params;
  context.destination = destination_;
  if (const auto* dataset = std::get_if<std::shared_ptr<Dataset>>(&destination_)) {
    context.object_store = (*dataset)->store();
    context.base_path = (*dataset)->base();
    context.commit_handler = (*dataset)->commit_handler();
    context.session = params.session ? params.session : (*dataset)->session();
  } else {
    const std::string& uri = std::get<std::string>(destination_);
    std::shared_ptr<Session> session = session_of(params);
    context.session = session;
    // The handler comes from the location before any store is opened, so a location no
    // handler can commit to is refused by name.
    TRY_ASSIGN(context.commit_handler,
               resolve_commit_handler(uri, params.commit_handler, params.store_params));
    TRY_ASSIGN(auto opened,
               io::from_uri_and_params(*session->registry(), uri,
                                       params.store_params.value_or(io::ObjectStoreParams{})));
    context.object_store = opened.first;
    context.base_path = opened.second;
    OpenOptions options;
    options.session = session;
    options.store_params = params.store_params;
    // Probed with the handler resolved above: without a given one, that is the handler the
    // location's own scheme would open it with, so the probe sees what the commit will see.
    options.commit_handler = context.commit_handler;
    auto existing = Dataset::open_in(opened.first, opened.second, uri, std::move(options));
    if (existing) {
      context.destination = std::move(*existing);
    } else if (existing.error().kind() != TorvoErrorKind::kDatasetNotFound &&
               existing.error().kind() != TorvoErrorKind::kNotFound) {
      return fail(std::move(existing).error());
    }
  }
  if (const Dataset* dataset = context.dataset()) {
    TRY_ASSIGN(TorvoFileVersion stored,
               encoding::parse_file_version(dataset->manifest().data_format.version));
    context.storage_version = params.mode == WriteMode::kOverwrite
                                  ? params.data_storage_version.value_or(stored)
                                  : stored;
  } else {
    context.storage_version = params.data_storage_version.value_or(TorvoFileVersion::kV2_0);
  }
  return context;
}

Result<UncommittedInsert> InsertBuilder::execute_uncommitted(
    query::exec::SendableRecordBatchStream data, Schema schema) const {
  TRY_ASSIGN(InsertContext context, open_destination());
  TRY(validate_insert(context, schema));
  const Dataset* dataset = context.dataset();
  // The table's bases (where files go, what blob references lie under) are opened through the
  // registry of the table's session, else of the session the location was opened with: one of
  // the write's own would open every store anew.
  WriteParams write = context.params;
  write.session = dataset ? dataset->session() : context.session;
  TRY_ASSIGN(auto targets,
             resolve_target_bases(write, dataset ? &dataset->manifest().base_paths : nullptr));
  context.params.initial_bases = write.initial_bases;  // with the ids given to new bases
  std::optional<ExistingDataset> existing;
  if (dataset) {
    existing = ExistingDataset{dataset->manifest().schema, dataset->manifest().data_format.version,
                               dataset->manifest().base_paths};
  }
  TRY_ASSIGN(WrittenFragments written,
             write_fragments_internal(existing ? &*existing : nullptr, context.object_store,
                                      context.base_path, std::move(schema), std::move(data),
                                      std::move(write), std::move(targets)));
  TRY_ASSIGN(table::Transaction transaction,
             insert_transaction(insert_params(context.params), dataset, written.schema,
                                std::move(written.fragments)));
  return UncommittedInsert{std::move(transaction), std::move(context)};
}

Result<std::shared_ptr<Dataset>> InsertBuilder::commit_insert(InsertContext context,
                                                              table::Transaction transaction) {
  const WriteParams& params = context.params;
  CommitBuilder builder = [&] {
    if (auto* ds = std::get_if<std::shared_ptr<Dataset>>(&context.destination)) {
      return CommitBuilder(std::shared_ptr<const Dataset>(*ds));
    }
    CommitBuilder b(std::get<std::string>(context.destination));
    b.store = context.object_store;
    b.commit_handler = context.commit_handler;
    return b;
  }();
  builder.session = context.session;
  builder.store_params = params.store_params;
  builder.enable_v2_manifest_paths = params.enable_v2_manifest_paths;
  builder.enable_stable_row_ids = params.enable_stable_row_ids;
  builder.data_storage_version = context.storage_version;
  builder.commit_options = insert_params(params).commit_options;
  // A create that found no table must not replace one another writer made meanwhile.
  builder.require_new_table =
      params.mode == WriteMode::kCreate &&
      !std::holds_alternative<std::shared_ptr<Dataset>>(context.destination);
  return std::move(builder).execute(std::move(transaction));
}

Result<std::shared_ptr<Dataset>> InsertBuilder::insert_stream(
    query::exec::SendableRecordBatchStream data, Schema schema) const {
  TRY_ASSIGN(UncommittedInsert uncommitted,
             execute_uncommitted(std::move(data), std::move(schema)));
  return commit_insert(std::move(uncommitted.context), std::move(uncommitted.transaction));
}

Result<std::shared_ptr<Dataset>> InsertBuilder::insert_reader(
    std::unique_ptr<arrow::RecordBatchReader> reader) const {
  TRY_ASSIGN(ReaderStream source, reader_into_stream(std::move(reader)));
  return insert_stream(std::move(source.stream), std::move(source.schema));
}

}  // namespace torvo
