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
