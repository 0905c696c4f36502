/*
 * Builds tables for tests, changes them and gives them index entries. Calls hand back a handle at
 * the version they produced, so steps chain by passing the last result on; the closures of
 * `index_rewrites` take the caller's handle by reference instead. Hand-made deletions and index
 * entries go through one local helper that runs an operation as a transaction, while
 * `rewrite_as_older_writer` writes its manifest directly. Index builders scan the rows, write the
 * files into a directory named by a new uuid, and commit an entry with that uuid last, so that an
 * entry is published only after its files are written.
 */
#include "torvo/dataset/index/index_test_util.h"

#include <algorithm>


#include "torvo/dataset/commit/commit_loop.h"
#include "torvo/dataset/index/merge.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/index_lookup/location.h"
#include "torvo/dataset/index_lookup/lookup.h"
#include "torvo/dataset/index_lookup/open.h"
#include "torvo/dataset/optimize/compaction.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/index/registry.h"
#include "torvo/table/deletion.h"
#include "torvo/table/manifest_io.h"
#include "torvo/table/transaction.h"

namespace torvo::testing {

namespace {

// Runs one operation as a transaction based on the version `dataset` holds. The result is checked
// out by the committed version's number, not as the latest, so the caller gets the version its own
// operation produced even when another commit follows at once.
Result<std::shared_ptr<Dataset>> commit(const std::shared_ptr<Dataset>& dataset,
                                        table::Operation operation) {
  auto txn = table::Transaction::create(dataset->version(), std::move(operation));
  commit::ManifestWriteOptions config;
  // The setting comes from the table's current manifest, so that a commit made here keeps the row
  // id mode the table already has.
  config.with_stable_row_ids = dataset->manifest().uses_stable_row_ids();
  TRY_ASSIGN(auto committed,
             commit::run_commit_loop(*dataset, txn, config, {}, dataset->location().naming_scheme));
  return dataset->checkout_version(committed.manifest.version);
}

// Shared by create and append: a string in `where` is a URI to write to, otherwise it holds an
// open table. `batches` must have at least one element, because the schema of the whole stream is
// taken from the first one.
Result<std::shared_ptr<Dataset>> insert(InsertDestination where,
                                        const std::vector<arrow::RecordBatch>& batches,
                                        const WriteParams& params) {
  auto schema = batches.front().schema();
  TRY_ASSIGN(auto engine, Schema::try_from_arrow(*schema));
  auto builder = std::holds_alternative<std::string>(where)
                     ? InsertBuilder(std::get<std::string>(where))
                     : InsertBuilder(std::get<std::shared_ptr<Dataset>>(where));
  return builder.with_params(params).insert_stream(stream_of(schema, batches), std::move(engine));
}

}  // namespace

Result<std::shared_ptr<Dataset>> create_table(const std::string& uri,
                                              const std::vector<arrow::RecordBatch>& batches,
                                              uint64_t rows_per_file,
                                              const std::shared_ptr<Session>& session,
                                              bool stable_row_ids) {
  WriteParams params;
  params.mode = WriteMode::kCreate;
  // This cap is how a test gets several fragments: 10 rows at 4 per file need at least three
  // files.
  params.max_rows_per_file = rows_per_file;
  params.session = session;
  params.enable_stable_row_ids = stable_row_ids;
  return insert(uri, batches, params);
}

Result<std::shared_ptr<Dataset>> append_table(const std::shared_ptr<Dataset>& dataset,
                                              const std::vector<arrow::RecordBatch>& batches,
                                              uint64_t rows_per_file) {
  WriteParams params;
  params.mode = WriteMode::kAppend;
  params.max_rows_per_file = rows_per_file;
  // The append stays in the session the table was opened with, which is why the function takes no
  // session of its own.
  params.session = dataset->session();
  return insert(dataset, batches, params);
}

// Offsets are row positions inside the fragment, not row ids or addresses. The new deletion file
// holds the union of old and new positions: {1, 3} deleted before and {3, 5} given now leave {1,
// 3, 5}, so repeated offsets do no harm.
Result<std::shared_ptr<Dataset>> delete_offsets(const std::shared_ptr<Dataset>& dataset,
                                                uint64_t fragment_id,
                                                const std::vector<uint32_t>& offsets) {
  const table::Fragment* fragment = dataset->fragment(fragment_id);
  if (fragment == nullptr) return fail(TorvoError::invalid_input("no such fragment"));
  // Works on a copy, since the pointer leads into the manifest of the open version, which must
  // keep describing the table as it was.
  table::Fragment updated = *fragment;
  TRY_ASSIGN(auto old, dataset->deletion_vector(updated));
  RoaringBitmap bits = old->to_bitmap();
  for (uint32_t o : offsets) bits.add(o);
  // The file is written before the commit, so the fragment in the transaction already names a
  // deletion file that exists.
  TRY_ASSIGN(updated.deletion_file,
             table::write_deletion_file(*dataset->store(), dataset->base(), updated.id,
                                        dataset->version(), DeletionVector::from_bitmap(bits)));
  return commit(dataset, table::op::Delete{{updated}, {}, "test deletion"});
}

// `dataset` is a by-value handle that moves forward twice, first to the deletion's result and then
// through the compaction, which is handed this local variable. The caller's own handle stays at
// the version it had.
Result<std::shared_ptr<Dataset>> delete_then_compact_deferring_remap(
    std::shared_ptr<Dataset> dataset, const std::string& deleted_rows) {
  TRY_ASSIGN(auto deleted, delete_rows(dataset, deleted_rows));
  dataset = deleted.new_dataset;
  optimize::CompactionSettings deferred;
  deferred.defer_index_remap = true;
  TRY_ASSIGN(auto counts, optimize::compact_dataset(dataset, deferred));
  // A compaction that replaced no fragment leaves no remap to defer, and a test that relies on one
  // would then pass without exercising it.
  if (counts.fragments_replaced == 0) return fail(TorvoError::internal("nothing was compacted"));
  return dataset;
}

// Each rewrite comes with a name so that a test can run the same checks over all of them and tell
// which one it is in. The closures report success or failure only; the moved handle is the
// caller's argument.
std::vector<std::pair<std::string, IndexRewrite>> index_rewrites() {
  return {
      {"optimize",
       [](std::shared_ptr<Dataset>& ds) -> Result<void> {
         return dsindex::optimize_indices(ds, IndexOptimizeOptions{});
       }},
      {"compaction",
       [](std::shared_ptr<Dataset>& ds) -> Result<void> {
         optimize::CompactionSettings settings;
         // 1,048,576 rows, so that the fragments of a smaller table can end up together in one.
         settings.target_rows = 1 << 20;
         // The counts are dropped, so unlike `delete_then_compact_deferring_remap` this succeeds
         // even when no fragment was replaced.
         TRY(optimize::compact_dataset(ds, settings));
         return {};
       }},
  };
}

namespace {

// Zone-based kinds record where rows are (row addresses); the others record row ids.
bool zoned_kind(const std::string& plugin) {
  // Names are matched exactly, and any other name is treated as a kind that records row ids.
  return plugin == "zonemap" || plugin == "bloomfilter";
}

// The batch has two columns, values first and row ids or addresses second, under the names the
// index package uses. That renaming loses the column's own field, so it is kept beside the batch
// for the plugin's training request.
struct TrainingRows {
  arrow::RecordBatch batch;
  arrow::Field field;  // the table's field of the column
};

// The live rows of `column` in `fragments` (absent: every fragment) as an index trains on them.
Result<TrainingRows> training_rows(const std::shared_ptr<Dataset>& dataset,
                                   const std::string& column, const std::string& plugin,
                                   std::optional<std::vector<table::Fragment>> fragments) {
  scan::ScanRequest request;
  request.columns = {column};
  const bool zoned = zoned_kind(plugin);
  // Exactly one of the two is requested, so the scan yields two columns and the schema built below
  // can rename them by position.
  request.with_row_id = !zoned;
  request.with_row_address = zoned;
  // Training must read the column's data itself rather than go through an index already on the
  // table.
  request.use_scalar_index = false;
  request.fragments = std::move(fragments);
  TRY_ASSIGN(auto rows, scan::scan_all(dataset, request));
  auto schema = arrow::Schema::make(
      {arrow::Field(std::string(index::kValueColumn), rows.schema()->field(0).type(), true),
       arrow::Field(zoned ? "_rowaddr" : std::string(index::kRowIdColumn),
                    arrow::DataType::uint64(), false)});
  TRY_ASSIGN(auto batch, arrow::RecordBatch::make(schema, rows.columns()));
  return TrainingRows{std::move(batch), rows.schema()->field(0)};
}

// A new entry id and the index store of its directory.
Result<std::pair<table::Uuid, std::shared_ptr<index::TorvoIndexStore>>> new_index_dir(
    const Dataset& dataset) {
  // The uuid names the directory and is returned with the store, because the entry committed later
  // must carry the same uuid for its files to be found.
  const table::Uuid uuid = table::new_uuid();
  const io::ObjectPath dir = dsindex::index_dir(dataset, table::uuid_to_string(uuid));
  TRY_ASSIGN(auto store,
             index::TorvoIndexStore::make(dataset.store(), dir.as_str(), TorvoCache::disabled()));
  return std::pair{uuid, std::move(store)};
}

}  // namespace

Result<std::shared_ptr<Dataset>> create_scalar_index(
    const std::shared_ptr<Dataset>& dataset, const std::string& column,
    const std::string& plugin_name, const std::string& name, const std::string& params,
    bool record_coverage, const std::optional<std::vector<uint32_t>>& fragments) {
  // Stays absent when the caller gave no list, which means every fragment. A given list is
  // filtered against the manifest: with fragments 0, 1, 2 and a request for {1, 5} only fragment 1
  // is kept, in manifest order, and 5 adds nothing.
  std::optional<std::vector<table::Fragment>> trained_on;
  if (fragments) {
    trained_on.emplace();
    for (const auto& f : *dataset->manifest().fragments) {
      if (std::ranges::find(*fragments, f.id) != fragments->end()) trained_on->push_back(f);
    }
  }
  // `trained_on` is copied in, not moved, because the coverage recorded below is taken from the
  // same list.
  TRY_ASSIGN(auto training, training_rows(dataset, column, plugin_name, trained_on));
  TRY_ASSIGN(auto plugin, index::IndexPluginRegistry::global()->get_by_name(plugin_name));
  TRY_ASSIGN(auto training_request, plugin->new_training_request(params, training.field));

  table::IndexMetadata entry;
  TRY_ASSIGN(auto dir, new_index_dir(*dataset));
  entry.uuid = dir.first;
  auto stream = stream_of(training.batch.schema(), {training.batch});
  TRY_ASSIGN(auto built, plugin->train(*stream, *dir.second, *training_request, std::nullopt));
  // By its whole path, so a nested column ("s.x") is found as a top-level one is.
  const Field* indexed = nullptr;
  const Schema& schema = dataset->manifest().schema;
  FieldPreorder walk(schema.fields);
  for (const Field* f = walk.next(); f != nullptr && indexed == nullptr; f = walk.next()) {
    auto path = schema.field_path_of_id(f->id);
    if (path && *path == column) indexed = f;
  }
  if (indexed == nullptr) return fail(TorvoError::invalid_input("no such column " + column));
  // The entry refers to the column by field id, not by the path the caller gave.
  entry.fields = {indexed->id};
  entry.name = name;
  // The version whose rows were scanned, not the one the commit is about to create.
  entry.dataset_version = dataset->version();
  // Without coverage the bitmap pointer stays null, which is different from an empty bitmap.
  // `update_scalar_index` refuses such an entry, as it could not tell which fragments are new.
  if (record_coverage) {
    RoaringBitmap covered;
    for (const auto& f : trained_on.value_or(*dataset->manifest().fragments)) {
      covered.add(static_cast<uint32_t>(f.id));
    }
    entry.fragment_bitmap = std::make_shared<const RoaringBitmap>(std::move(covered));
  }
  // The plugin's details are passed on as type URL and bytes, without being decoded here.
  auto details = std::make_shared<google::protobuf::Any>();
  details->set_type_url(built.index_details.type_url);
  details->set_value(built.index_details.value);
  entry.index_details = std::move(details);
  entry.index_version = static_cast<int32_t>(built.index_version);
  entry.created_at = std::chrono::system_clock::now();
  std::vector<table::IndexFile> files;
  for (const auto& f : built.files) files.push_back({f.path, f.size_bytes});
  entry.files = std::move(files);
  return commit(dataset, table::op::CreateIndex{{entry}, {}});
}

// Splits the manifest's fragments by the old entry's bitmap: with fragments 0 to 3 and {0, 1}
// covered, 2 and 3 are scanned and the new bitmap is {0, 1, 2, 3}. When all are covered the scan
// gets an empty list, not an absent one, so it is not widened to the whole table.
Result<std::shared_ptr<Dataset>> update_scalar_index(const std::shared_ptr<Dataset>& dataset,
                                                     const std::string& column,
                                                     const std::string& plugin_name,
                                                     const std::string& name) {
  TRY_ASSIGN(auto found, dsindex::load_index_by_name(*dataset, name));
  if (!found || !found->fragment_bitmap) {
    return fail(TorvoError::invalid_input("no index with recorded coverage named " + name));
  }
  const table::IndexMetadata& old = *found;
  std::vector<table::Fragment> uncovered;
  RoaringBitmap covered = *old.fragment_bitmap;
  for (const auto& f : *dataset->manifest().fragments) {
    if (old.fragment_bitmap->contains(static_cast<uint32_t>(f.id))) continue;
    uncovered.push_back(f);
    covered.add(static_cast<uint32_t>(f.id));
  }
  TRY_ASSIGN(auto fresh, training_rows(dataset, column, plugin_name, std::move(uncovered)));
  TRY_ASSIGN(auto opened, dsindex::open_scalar_index_from_metadata(*dataset, column, old));
  TRY_ASSIGN(auto dir, new_index_dir(*dataset));
  auto stream = stream_of(fresh.batch.schema(), {fresh.batch});
  // The old index is opened from its own files, and the updated one goes to the store of the new
  // directory.
  TRY(opened->update(*stream, *dir.second));

  // Starts from the old entry so that its name, fields, details and index version carry over. What
  // depends on this write is replaced below: uuid, dataset version, coverage, creation time and
  // files.
  table::IndexMetadata entry = old;
  entry.uuid = dir.first;
  entry.dataset_version = dataset->version();
  entry.fragment_bitmap = std::make_shared<const RoaringBitmap>(std::move(covered));
  entry.created_at = std::chrono::system_clock::now();
  // The file list is read from the directory, so this must come after the update. The directory
  // was made for this entry alone, so everything listed belongs to it.
  TRY_ASSIGN(auto listed, dir.second->list_files_with_sizes());
  std::vector<table::IndexFile> files;
  for (const auto& f : listed) files.push_back({f.path, f.size_bytes});
  entry.files = std::move(files);
  // The old entry is removed in the same commit that adds the new one; otherwise both would stand
  // under the name and cover the same fragments.
  return commit(dataset, table::op::CreateIndex{{entry}, {old}});
}

Result<std::shared_ptr<Dataset>> commit_index_entries(const std::shared_ptr<Dataset>& dataset,
                                                      std::vector<table::IndexMetadata> entries,
                                                      std::vector<table::IndexMetadata> removed) {
  return commit(dataset, table::op::CreateIndex{std::move(entries), std::move(removed)});
}

Result<std::shared_ptr<Dataset>> rewrite_as_older_writer(const std::shared_ptr<Dataset>& dataset,
                                                         const std::vector<std::string>& names,
                                                         bool files, bool coverage) {
  TRY_ASSIGN(auto listed, commit::load_indices(*dataset));
  // Edits a copy of the loaded list. Entries not named stay in it unchanged, because the list is
  // written out whole as the new version's indexes.
  std::vector<table::IndexMetadata> list = *listed;
  for (auto& e : list) {
    if (std::find(names.begin(), names.end(), e.name) == names.end()) continue;
    e.index_details.reset();
    e.index_version = 0;
    if (!files) e.files.reset();
    if (!coverage) e.fragment_bitmap.reset();
  }
  table::Manifest next = dataset->manifest();
  // This is the next free version only if `dataset` is at the table's newest one, so callers
  // should pass the latest handle.
  next.version += 1;
  // The manifest was copied from the previous version, so its references to that version's index
  // list and transaction are cleared. The edited list is handed to the write separately.
  next.index_section.reset();
  next.transaction_section.reset();
  next.transaction_file.reset();
  TRY(table::write_manifest_version(*dataset->commit_handler(), *dataset->store(), dataset->base(),
                                    next, &list, nullptr, {}));
  return dataset->checkout_latest();
}

Result<std::shared_ptr<Dataset>> create_vector_index(const std::shared_ptr<Dataset>& dataset,
                                                     const std::string& column,
                                                     const std::string& name,
                                                     const VectorIndexSpec& spec,
                                                     std::string* uuid) {
  scan::ScanRequest request;
  request.columns = {column};
  request.with_row_id = true;
  request.use_scalar_index = false;
  TRY_ASSIGN(auto scanned, scan::scan_all(dataset, request));
  // The scan returns the column and then the row id; this puts the row id first.
  TRY_ASSIGN(auto rows, scanned.project({1, 0}));
  const table::Uuid id = table::new_uuid();
  const io::ObjectPath dir = dsindex::index_dir(*dataset, table::uuid_to_string(id));
  TRY_ASSIGN(const auto version, dsindex::index_store_version(*dataset));
  TRY_ASSIGN(auto store, index::TorvoIndexStore::make(dataset->store(), dir.as_str(),
                                                      TorvoCache::disabled(), version));
  // Both files are finished when this returns, which the directory listing below depends on.
  TRY(write_vector_index_files(*store, rows, column, spec));
  // By its whole path, so a nested column ("s.x") is found as a top-level one is.
  const Field* indexed = nullptr;
  const Schema& schema = dataset->manifest().schema;
  FieldPreorder walk(schema.fields);
  for (const Field* f = walk.next(); f != nullptr && indexed == nullptr; f = walk.next()) {
    auto path = schema.field_path_of_id(f->id);
    if (path && *path == column) indexed = f;
  }
  if (indexed == nullptr) return fail(TorvoError::invalid_input("no such column " + column));
  // Index details are not set here, unlike in `create_scalar_index`.
  table::IndexMetadata entry;
  entry.uuid = id;
  entry.fields = {indexed->id};
  entry.name = name;
  entry.dataset_version = dataset->version();
  RoaringBitmap covered;
  for (const auto& f : *dataset->manifest().fragments) covered.add(static_cast<uint32_t>(f.id));
  entry.fragment_bitmap = std::make_shared<const RoaringBitmap>(std::move(covered));
  entry.created_at = std::chrono::system_clock::now();
  TRY_ASSIGN(auto listed, store->list_files_with_sizes());
  std::vector<table::IndexFile> files;
  for (const auto& f : listed) files.push_back({f.path, f.size_bytes});
  entry.files = std::move(files);
  // Set before the commit, so the caller has the uuid even when the commit fails.
  if (uuid) *uuid = table::uuid_to_string(id);
  return commit(dataset, table::op::CreateIndex{{entry}, {}});
}

}  // namespace torvo::testing
