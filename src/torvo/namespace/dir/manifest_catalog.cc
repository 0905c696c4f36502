#include "torvo/namespace/dir/manifest_catalog.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>

#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "torvo/core/field.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index/merge.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/optimize/compaction.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/dataset/write/merge_insert/merge_insert.h"
#include "torvo/dataset/write/metadata_update.h"
#include "torvo/io/storage_options.h"
#include "torvo/namespace/error.h"
#include "torvo/namespace/ids.h"

namespace torvo::ns {

namespace {

std::optional<io::ObjectStoreParams> store_params(const std::optional<TextMap>& options) {
  if (!options || options->empty()) return std::nullopt;
  io::ObjectStoreParams params;
  params.storage_options_accessor = io::StorageOptionsAccessor::with_static_options(
      io::StorageOptions(options->begin(), options->end()));
  return params;
}

Result<arrow::RecordBatch> rows_batch(const std::vector<CatalogRow>& rows) {
  arrow::StringBuilder ids, types, locations, metadata;
  arrow::ListBuilder bases(arrow::Field("object_id", arrow::DataType::utf8(), true),
                           std::make_unique<arrow::StringBuilder>());
  for (const auto& r : rows) {
    ids.append(r.object_id);
    types.append(object_type_text(r.object_type));
    locations.append_option(r.location ? std::optional<std::string_view>(*r.location)
                                       : std::nullopt);
    metadata.append_option(r.metadata ? std::optional<std::string_view>(*r.metadata)
                                      : std::nullopt);
    bases.append_null();
  }
  std::vector<arrow::ArrayRef> columns;
  for (arrow::ArrayBuilder* b : std::initializer_list<arrow::ArrayBuilder*>{
           &ids, &types, &locations, &metadata, &bases}) {
    TRY_ASSIGN(auto a, b->finish());
    columns.push_back(std::move(a));
  }
  auto made = arrow::RecordBatch::make(catalog_schema(), std::move(columns));
  if (!made) {
    return fail(TorvoError::io(
        box_text("Failed to create manifest entries: " + made.error().to_string())));
  }
  return std::move(*made);
}

}  // namespace

std::string_view object_type_text(CatalogObjectType type) {
  switch (type) {
    case CatalogObjectType::kNamespace: return "namespace";
    case CatalogObjectType::kTable: return "table";
    case CatalogObjectType::kTableVersion: return "table_version";
  }
  return "table";
}

arrow::SchemaRef catalog_schema() {
  static const arrow::SchemaRef schema = arrow::Schema::make({
      arrow::Field("object_id", arrow::DataType::utf8(), false,
                   {{std::string(kPrimaryKeyPositionKey), "0"}}),
      arrow::Field("object_type", arrow::DataType::utf8(), false),
      arrow::Field("location", arrow::DataType::utf8(), true),
      arrow::Field("metadata", arrow::DataType::utf8(), true),
      arrow::Field("base_objects",
                   arrow::DataType::list(arrow::Field("object_id", arrow::DataType::utf8(), true)),
                   true),
  });
  return schema;
}

TorvoError map_catalog_write_error(const TorvoError& error, std::string_view context,
                                   Location loc) {
  using K = TorvoErrorKind;
  if (error.kind() == K::kCommitConflict) {
    return namespace_failure(NamespaceFailureCode::kThrottled,
                             "Too many concurrent writes, please retry later: " +
                                 error.debug_string(),
                             loc);
  }
  if (error.kind() == K::kIncompatibleTransaction || error.kind() == K::kTooMuchWriteContention) {
    return namespace_failure(NamespaceFailureCode::kConcurrentModification,
                             "Object was concurrently modified by another operation: " +
                                 error.debug_string(),
                             loc);
  }
  const std::string text = error.to_string();
  if (text.find("matched") != std::string::npos || text.find("duplicate") != std::string::npos ||
      text.find("already exists") != std::string::npos) {
    return namespace_failure(NamespaceFailureCode::kConcurrentModification,
                             "Object was concurrently created by another operation: " +
                                 error.debug_string(),
                             loc);
  }
  return TorvoError::io(
      box_error(IoError{IoErrorKind::kOther,
                        std::string(context) + ": " + error.debug_string()}),
      loc);
}

std::string ManifestCatalog::uri() const {
  return options_.root + "/" + std::string(kCatalogName);
}

Result<std::shared_ptr<ManifestCatalog>> ManifestCatalog::open(CatalogOptions options) {
  if (!options.session) options.session = Session::make_default();
  const std::string uri = options.root + "/" + std::string(kCatalogName);
  OpenOptions open_options;
  open_options.session = options.session;
  open_options.store_params = store_params(options.storage_options);
  auto load = [&] { return Dataset::open(uri, open_options); };
  auto loaded = load();
  if (loaded) {
    TRY_ASSIGN(loaded, upgrade(std::move(*loaded), options.table_version_storage_enabled));
  } else {
    // Only a missing catalog is created; one that exists and fails to open is an error, so a
    // broken catalog never turns the namespace into a plain directory. Data files without a
    // version are a catalog another process is creating right now: creating it here as well is
    // safe, since only one first version can be committed and the loser loads the winner's.
    const bool missing = loaded.error().kind() == TorvoErrorKind::kDatasetNotFound ||
                         loaded.error().kind() == TorvoErrorKind::kNotFound;
    if (!missing) {
      return fail(TorvoError::io(box_error(IoError{
          IoErrorKind::kOther, "Failed to open manifest dataset: " + loaded.error().to_string()})));
    }
    WriteParams params;
    params.mode = WriteMode::kCreate;
    params.session = options.session;
    params.store_params = open_options.store_params;
    auto reader = std::make_unique<arrow::VectorRecordBatchReader>(
        catalog_schema(), std::vector<arrow::RecordBatch>{arrow::RecordBatch::make_empty(
                              catalog_schema())});
    auto created = InsertBuilder(uri).with_params(params).insert_reader(std::move(reader));
    if (created) {
      loaded = std::move(created);
    } else {
      using K = TorvoErrorKind;
      const K kind = created.error().kind();
      if (kind != K::kDatasetAlreadyExists && kind != K::kCommitConflict &&
          kind != K::kIncompatibleTransaction && kind != K::kRetryableCommitConflict) {
        return fail(TorvoError::io(box_error(IoError{
            IoErrorKind::kOther,
            "Failed to create manifest dataset: " + created.error().to_string()})));
      }
      loaded = load();
      if (!loaded) {
        return fail(TorvoError::io(
            box_error(IoError{IoErrorKind::kOther,
                              "Failed to load manifest dataset after creation conflict: " +
                                  loaded.error().to_string()})));
      }
    }
  }
  return std::shared_ptr<ManifestCatalog>(new ManifestCatalog(std::move(options), *loaded));
}

// An existing catalog is brought up to date: its object_id column becomes the primary key when
// an older writer left it without one, and the version-storage setting is recorded when asked.
// The key is judged by the position, not by the metadata entry alone: earlier versions of this
// migration wrote the entry without the position, and such a catalog is completed here too.
Result<std::shared_ptr<Dataset>> ManifestCatalog::upgrade(std::shared_ptr<Dataset> dataset,
                                                          bool table_version_storage_enabled) {
  for (const auto& f : dataset->manifest().schema.fields) {
    if (f.name != "object_id") continue;
    if (!f.unenforced_primary_key_position) {
      table::UpdateMap update;
      update.update_entries.push_back({std::string(kPrimaryKeyPositionKey), "0"});
      auto migrated = update_field_metadata(dataset, {{f.id, std::move(update)}});
      if (!migrated) {
        return fail(TorvoError::io(
            box_error(IoError{IoErrorKind::kOther, "Failed to migrate primary key metadata: " +
                                                       migrated.error().to_string()})));
      }
    }
    break;
  }
  if (table_version_storage_enabled) {
    const auto& config = dataset->manifest().config;
    auto it = config.find("table_version_storage_enabled");
    if (it == config.end() || it->second != "true") {
      std::shared_ptr<Dataset> updated = dataset;
      if (MetadataUpdate(updated, MetadataTarget::kConfig,
                         {{"table_version_storage_enabled", "true"}})
              .execute()) {
        dataset = std::move(updated);
      }
    }
  }
  return dataset;
}

Result<void> ManifestCatalog::refresh() const {
  std::shared_ptr<Dataset> held;
  {
    std::shared_lock lock(mu_);
    held = dataset_;
  }
  // The latest version is looked up without the lock, so that readers of the catalog are not
  // held for a store round trip; under the exclusive lock the held dataset is only compared and
  // replaced by a new handle (a handle is shared and never changes under its readers), and one
  // another refresh made newer meanwhile is kept.
  auto latest = held->resolve_latest_version();
  if (!latest) {
    return fail(TorvoError::io(box_error(IoError{
        IoErrorKind::kOther, "Failed to get latest version: " + latest.error().to_string()})));
  }
  if (*latest == held->version()) return {};
  std::unique_lock lock(mu_);
  if (dataset_->version() >= *latest) return {};
  auto checked = dataset_->checkout_latest();
  if (!checked) {
    return fail(TorvoError::io(box_error(IoError{
        IoErrorKind::kOther, "Failed to checkout latest: " + checked.error().to_string()})));
  }
  if ((*checked)->version() > dataset_->version()) dataset_ = std::move(*checked);
  return {};
}

Result<std::shared_ptr<Dataset>> ManifestCatalog::current() const {
  TRY(refresh());
  std::shared_lock lock(mu_);
  return dataset_;
}

void ManifestCatalog::install(std::shared_ptr<Dataset> dataset) const {
  std::unique_lock lock(mu_);
  if (dataset && dataset->version() > dataset_->version()) dataset_ = std::move(dataset);
}

Result<arrow::RecordBatch> ManifestCatalog::query(const std::string& filter,
                                                  std::vector<std::string> columns) const {
  TRY_ASSIGN(auto ds, current());
  // The catalog's columns are plain top-level names (object_id, location, metadata), which a
  // field path's normal form leaves as they are: they go to the request as they stand, without
  // the (name, path) pairs a projection of nested paths needs.
  scan::ScanRequest request;
  request.columns = std::move(columns);
  request.filter = filter;
  // Planning, projecting and reading the catalog are one call here, so a failure of any of them
  // is reported as a failed read.
  auto batch = scan::scan_all(ds, request);
  if (!batch) {
    return fail(TorvoError::io(box_error(
        IoError{IoErrorKind::kOther, "Failed to read batch: " + batch.error().to_string()})));
  }
  return std::move(*batch);
}

Result<uint64_t> ManifestCatalog::count(const std::string& filter) const {
  TRY_ASSIGN(auto ds, current());
  auto n = scan::count_rows(ds, filter);
  if (!n) {
    return fail(TorvoError::io(box_error(
        IoError{IoErrorKind::kOther, "Failed to count rows: " + n.error().to_string()})));
  }
  return *n;
}

// Counted over the catalog's rows with the id's filter alone: the count reads no column, so no
// projection is asked for, and the catalog's one dataset is the only list of objects there is.
Result<bool> ManifestCatalog::contains_object(std::string_view object_id) const {
  TRY_ASSIGN(uint64_t n, count("object_id = '" + escape_sql_string(object_id) + "'"));
  return n > 0;
}

Result<std::optional<CatalogTableEntry>> ManifestCatalog::find_table(
    std::string_view object_id) const {
  TRY_ASSIGN(auto batch, query("object_id = '" + escape_sql_string(object_id) +
                                   "' AND object_type = 'table'",
                               {"object_id", "location"}));
  if (batch.num_rows() == 0) return std::optional<CatalogTableEntry>();
  // The matching rows come as one batch, so the count is all of them, not the count reached at
  // the batch that went past one: the same refusal, with the whole number of duplicates.
  if (batch.num_rows() > 1) {
    return fail(TorvoError::io(fmt::format("Expected exactly 1 table with id '{}', found {}",
                                           object_id, batch.num_rows())));
  }
  const auto* ids = batch.column_by_name("object_id")->try_as<arrow::StringArray>();
  const auto* locations = batch.column_by_name("location")->try_as<arrow::StringArray>();
  if (!ids) return fail(TorvoError::io("Column 'object_id' is not a string array"));
  if (!locations) return fail(TorvoError::io("Column 'location' is not a string array"));
  auto [levels, name] = parse_object_id(ids->value(0));
  return std::optional<CatalogTableEntry>(CatalogTableEntry{
      std::move(levels), std::move(name),
      locations->is_null(0) ? std::string() : std::string(locations->value(0))});
}

// The catalog's keyed insert: one merge keyed on object_id that fails on a match, so a write
// only ever adds rows. Ids repeated within one write are refused before anything is read.
Result<void> ManifestCatalog::insert_rows(std::vector<CatalogRow> rows) const {
  if (rows.empty()) return {};
  std::set<std::string> ids;
  for (const auto& r : rows) {
    if (!ids.insert(r.object_id).second) {
      return fail(map_catalog_write_error(
          TorvoError::invalid_input("duplicate object id '" + r.object_id + "' in one write"),
          "Failed to execute merge insert into manifest"));
    }
  }
  TRY_ASSIGN(auto batch, rows_batch(rows));
  TRY_ASSIGN(auto snapshot, current());
  // Keyed on the catalog's primary key: a row whose id is present fails the write, and of two
  // writers adding the same new id at once only one commits (the other retries, then finds it).
  const auto write_error = [](const TorvoError& e) {
    return map_catalog_write_error(e, "Failed to execute merge insert into manifest");
  };
  auto builder = MergeInsertBuilder::try_new(snapshot, {"object_id"});
  if (!builder) {
    return fail(TorvoError::io(box_error(IoError{
        IoErrorKind::kOther, "Failed to create merge builder: " + builder.error().to_string()})));
  }
  builder->when_matched(WhenMatched::fail())
      .when_not_matched(WhenNotMatched::kInsertAll)
      .conflict_retries(5)
      .retry_timeout(std::chrono::seconds(30))
      .use_index(false);
  if (options_.commit_retries) builder->commit_retries(*options_.commit_retries);
  auto job = builder->try_build();
  if (!job) return fail(write_error(job.error()));
  auto merged = job->execute(MergeInsertSource::of(catalog_schema(), {std::move(batch)}));
  if (!merged) return fail(write_error(merged.error()));
  install(merged->new_dataset);
  (void)optimize();
  return {};
}

Result<uint64_t> ManifestCatalog::delete_rows(const std::string& filter,
                                              std::string_view context) const {
  TRY_ASSIGN(auto snapshot, current());
  auto out = torvo::delete_rows(snapshot, filter, RetrySettings{10, std::chrono::seconds(30)});
  if (!out) return fail(map_catalog_write_error(out.error(), context));
  install(out->new_dataset);
  (void)optimize();
  return out->num_deleted_rows;
}

Result<void> ManifestCatalog::delete_object(std::string_view object_id) const {
  TRY(delete_rows("object_id = '" + escape_sql_string(object_id) + "'", "Failed to delete"));
  return {};
}

// Creates the catalog's missing scalar indexes, then compacts the catalog and brings its indexes
// up to date, under the exclusive guard so that this process's readers see the maintained
// version. Each step's failure is dropped.
Result<void> ManifestCatalog::optimize() const {
  if (!options_.optimize_after_write) return {};
  TRY(refresh());
  std::unique_lock lock(mu_);
  TRY_ASSIGN(auto entries, commit::load_indices(*dataset_));
  struct Wanted {
    std::string_view name;
    std::string_view column;
    IndexType type;
  };
  static constexpr Wanted kWanted[] = {
      {"object_id_btree", "object_id", IndexType::kBTree},
      {"object_type_bitmap", "object_type", IndexType::kBitmap},
      {"base_objects_label_list", "base_objects", IndexType::kLabelList},
  };
  for (const auto& w : kWanted) {
    const bool present = std::any_of(entries->begin(), entries->end(),
                                     [&](const auto& e) { return e.name == w.name; });
    if (present) continue;
    auto params = ScalarIndexParameters::for_builtin(IndexType::kBTree);
    if (!params) continue;
    CreateIndexBuilder builder(dataset_, {std::string(w.column)}, w.type,
                               std::make_shared<ScalarIndexParameters>(std::move(*params)));
    builder.name = std::string(w.name);
    builder.replace = true;
    if (builder.execute() && builder.dataset->version() > dataset_->version()) {
      dataset_ = builder.dataset;
    }
  }
  // Every catalog write adds a small fragment (and deletes leave rows behind): compaction folds
  // them together, then the indexes take in the rewritten rows. Failures leave the last version
  // that committed; the next write tries again.
  std::shared_ptr<Dataset> held = dataset_;
  (void)optimize::compact_dataset(held, optimize::CompactionSettings{});
  if (held && held->version() > dataset_->version()) dataset_ = held;
  held = dataset_;
  (void)dsindex::optimize_indices(held, IndexOptimizeOptions{});
  if (held && held->version() > dataset_->version()) dataset_ = held;
  return {};
}

}  // namespace torvo::ns
