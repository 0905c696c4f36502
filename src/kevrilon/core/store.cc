#include "kevrilon/core/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <memory>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "kevrilon/core/batches.h"
#include "kevrilon/core/schemas.h"
#include "kevrilon/core/sql_text.h"
#include "platform/base/temp_name.h"
#include "platform/query/exec/stream.h"
#include "platform/runtime/fork.h"
#include "torvo/dataset/cleanup/cleanup.h"
#include "torvo/dataset/commit/commit_builder.h"
#include "torvo/dataset/commit/insert.h"
#include "torvo/dataset/dataset.h"
#include "torvo/io/kept_reads.h"
#include "torvo/table/fragment.h"
#include "torvo/table/naming.h"
#include "torvodb/database.h"
#include "torvodb/scannable.h"

namespace kevrilon {

StoreError torvo_error(const torvodb::Error& e) { return DbError{e.to_string()}; }

namespace {

constexpr uint64_t kKeptReadBytes = 64ull * 1024 * 1024;
// Beside them, room for a wide window's long reads from its first answer on (a 10 % window of a
// 100 MB run reads about 4 MB).
constexpr uint64_t kKeptReadsOnProbation = 16ull * 1024 * 1024;

bool has_control_character(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

// A plain path of the local file system that does not start at the root: no scheme ("s3://",
// "file:", a drive letter), and not one the database layer takes as a remote database's name.
bool is_relative_local_path(std::string_view path) {
  return !path.empty() && path.front() != '/' && path.find(':') == std::string_view::npos &&
         !path.starts_with("db");
}

}  // namespace

StoreResult<StoreCore> StoreCore::open(const std::string& path) {
  // A store answers many narrow windows, whose pages the next windows read again: their data
  // files' small reads are kept in memory rather than read from the file every time.
  torvo::io::KeptReads::process().set_capacity(kKeptReadBytes);
  torvo::io::KeptReads::process().set_probation(kKeptReadsOnProbation);
  if (path.find('\0') != std::string::npos) {
    // The system would take the path only up to it: another directory than the one given.
    return std::unexpected(StoreError(IoError{std::make_error_code(std::errc::invalid_argument),
                                              "the store path holds a NUL character"}));
  }
  // Most opens find the directory (one stat), and a new store's is most often made in one that
  // exists (one mkdir). Any other case (missing parents, a file in the way, a refusal) takes the
  // whole walk, which also gives the error.
  struct stat found {};
  if ((::stat(path.c_str(), &found) != 0 || !S_ISDIR(found.st_mode)) &&
      ::mkdir(path.c_str(), 0777) != 0) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(StoreError(IoError{ec, {}}));
  }
  // A relative path would be resolved anew at every table operation, against the working
  // directory of that moment: made absolute now, the tables, and the store's own files beside
  // them, stay in the directory made above. A path beginning "db" stays as given, for the
  // database layer to refuse.
  std::string located = path;
  if (is_relative_local_path(path)) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) return std::unexpected(StoreError(IoError{ec, {}}));
    located = absolute.string();
  }
  torvodb::ConnectRequest request;
  request.uri = located;
  std::shared_ptr<const int> directory;
  if (has_control_character(path)) {
    // The database layer's paths cannot hold control characters: it would put the tables into
    // a sibling named with them escaped. The directory, opened here, is named without them.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(StoreError(IoError::from_errno(errno)));
    directory = std::shared_ptr<const int>(new int(fd), [](const int* p) {
      ::close(*p);
      delete p;
    });
    request.uri = "/proc/self/fd/" + std::to_string(fd);
  }
  auto connection = torvodb::connect(std::move(request));
  if (!connection) return std::unexpected(torvo_error(connection.error()));
  return StoreCore(std::move(*connection), std::move(directory), std::move(located));
}

StoreResult<std::vector<std::string>> table_names(const StoreCore& core) {
  auto names = core.database().table_names(torvodb::TableNamesRequest{});
  if (!names) return std::unexpected(torvo_error(names.error()));
  return std::move(*names);
}

namespace {

torvodb::Result<TableHandle> open_by_name(const StoreCore& core, const std::string& name) {
  torvodb::OpenTableRequest request;
  request.name = name;
  return core.database().open_table(request);
}

bool failed_with(const torvodb::Result<TableHandle>& r, torvodb::ErrorKind kind) {
  return !r && r.error().kind() == kind;
}

bool is_listed(const std::vector<std::string>& names, const std::string& name) {
  return std::ranges::find(names, name) != names.end();
}

// The table opened at once when it has a version, or nullopt when it has none. The name is not
// looked up in a listing of the tables first: a listing reads the whole database directory (and
// every table's versions), while the open alone tells a missing table apart just as exactly, its
// name compared byte for byte as the directory entry's. A table directory
// without a version is no table yet: a creation still under way, or one whose writer was killed
// before its first commit. A reader finds nothing in it; a writer creates the table into it.
StoreResult<std::optional<TableHandle>> open_committed(const StoreCore& core,
                                                       const std::string& name) {
  auto table = open_by_name(core, name);
  if (table) return std::move(*table);
  if (failed_with(table, torvodb::ErrorKind::kTableNotFound)) return std::nullopt;
  return std::unexpected(torvo_error(table.error()));
}

bool holds_dictionary(const arrow::DataType& type) {
  return type.is_dictionary() || std::ranges::any_of(type.fields(), [](const arrow::Field& f) {
           return holds_dictionary(f.type());
         });
}

// The rows of a table created empty: none, under its schema. The creation writes what it writes
// for a batch of no rows, without making one (an empty array per column) and reading it back.
// Not for a schema with dictionaries, whose empty values a batch of no rows still gives them.
class NoRows final : public torvodb::RecordBatchSource {
 public:
  explicit NoRows(arrow::SchemaRef schema) : schema_(std::move(schema)) {}
  arrow::SchemaRef schema() const override { return schema_; }
  query::exec::SendableRecordBatchStream scan() const override {
    return std::make_unique<query::exec::MemoryStream>(
        schema_, std::vector<query::Result<arrow::RecordBatch>>{});
  }
  std::optional<uint64_t> num_rows() const override { return 0; }
  bool rescannable() const override { return true; }

 private:
  arrow::SchemaRef schema_;
};

// The table `name` created empty with `schema`. `rows_follow`: the caller appends rows to it at
// once, so a table created here gets its data directory too, with the others of its creation,
// rather than the write of its first data file finding it missing.
StoreResult<TableHandle> create_empty(const StoreCore& core, const std::string& name,
                                      const arrow::SchemaRef& schema, bool rows_follow = false) {
  // Created by the database itself, not through the connection: the schema is stored as given,
  // with no column definitions, which read as one physical column per field all the same.
  torvodb::TableCreationRequest request;
  request.name = name;
  request.mode = torvodb::TableCreationMode::create();
  if (std::ranges::any_of(schema->fields(),
                          [](const arrow::Field& f) { return holds_dictionary(f.type()); })) {
    request.data = std::make_shared<torvodb::BatchListSource>(
        std::vector<arrow::RecordBatch>{arrow::RecordBatch::make_empty(schema)});
  } else {
    request.data = std::make_shared<NoRows>(schema);
  }
  auto table = core.database().create_table(std::move(request));
  if (table && rows_follow) {
    // Failing, it leaves the directory to that write, which reports what it finds.
    if (auto dataset = (*table)->dataset().get()) {
      (void)(*dataset)->store()->make_directories((*dataset)->base().child(torvo::table::kDataDir),
                                                  {});
    }
  }
  // Another writer created it since it was found missing (two ingests starting together): the
  // table the caller wants exists now, so open it rather than fail the whole operation.
  if (failed_with(table, torvodb::ErrorKind::kTableAlreadyExists)) table = open_by_name(core, name);
  if (!table) return std::unexpected(torvo_error(table.error()));
  return std::move(*table);
}

}  // namespace

StoreResult<TableHandle> open_or_create_table(const StoreCore& core, const std::string& name,
                                              const arrow::SchemaRef& schema) {
  TRY_ASSIGN(std::optional<TableHandle> table, open_committed(core, name));
  if (table) return std::move(*table);
  return create_empty(core, name, schema);
}

StoreResult<std::optional<TableHandle>> open_existing_table(const StoreCore& core,
                                                            const std::string& name) {
  return open_committed(core, name);
}

StoreResult<TableHandle> open_or_create_table(const StoreCore& core, const std::string& name,
                                              const arrow::SchemaRef& schema,
                                              const std::vector<std::string>& names) {
  if (is_listed(names, name)) {
    // Listed a moment ago, it is opened; one without a version since (dropped and begun again)
    // is created as one never listed.
    TRY_ASSIGN(std::optional<TableHandle> table, open_committed(core, name));
    if (table) return std::move(*table);
  }
  return create_empty(core, name, schema);
}

StoreResult<TableHandle> found_or_create_table(const StoreCore& core, const std::string& name,
                                               const arrow::SchemaRef& schema,
                                               std::optional<TableHandle> found) {
  if (found) return std::move(*found);
  // Not there when it was looked for; made by another writer since, it is opened.
  return create_empty(core, name, schema, /*rows_follow=*/true);
}

namespace {

// open_or_create_table for one of the store's own tables, whose schema is made only when the
// table has to be created: most calls open a table that exists. `rows_follow`: the caller appends
// rows at once.
StoreResult<TableHandle> open_or_create_own_table(const StoreCore& core, std::string_view name,
                                                  arrow::SchemaRef (*schema)(),
                                                  bool rows_follow = false) {
  const std::string table_name(name);
  TRY_ASSIGN(std::optional<TableHandle> table, open_committed(core, table_name));
  if (table) return std::move(*table);
  return create_empty(core, table_name, schema(), rows_follow);
}

}  // namespace

StoreResult<TableHandle> spectra_table(const StoreCore& core) {
  return open_or_create_own_table(core, kSpectraTable, spectra_schema);
}

StoreResult<TableHandle> runs_table(const StoreCore& core) {
  return open_or_create_own_table(core, kRunsTable, runs_schema);
}

StoreResult<TableHandle> chromatograms_table(const StoreCore& core) {
  return open_or_create_own_table(core, kChromatogramsTable, chromatograms_schema);
}

namespace {

StoreResult<void> request_index(const TableHandle& table, const char* column,
                                torvodb::IndexKind::Kind kind) {
  torvodb::CreateIndexRequest request;
  request.index.kind = kind;
  request.columns = {column};  // the database layer names it "<column>_idx"
  request.replace = true;
  request.train = true;
  auto created = table->create_index(std::move(request));
  if (!created) return std::unexpected(torvo_error(created.error()));
  return {};
}

}  // namespace

namespace {

StoreResult<void> build_default_indexes(const StoreCore& core) {
  using Kind = torvodb::IndexKind::Kind;
  TRY_ASSIGN(TableHandle spectra, spectra_table(core));
  for (const auto& [column, kind] :
       {std::pair{"run_id", Kind::kBTree}, std::pair{"scan_num", Kind::kBTree},
        std::pair{"rt", Kind::kBTree}, std::pair{"ms_level", Kind::kBitmap}}) {
    TRY(request_index(spectra, column, kind));
  }
  TRY_ASSIGN(TableHandle runs, runs_table(core));
  return request_index(runs, "run_id", Kind::kBTree);
}

}  // namespace

StoreResult<void> create_default_indexes(const StoreCore& core) {
  TRY_ASSIGN(WriteHold hold, WriteHold::begin(core));
  auto built = build_default_indexes(core);
  if (built) {
    hold.end();
  } else {
    hold.end_after_failure(core);
  }
  return built;
}

namespace {

// How an append lays out its rows beyond the database layer's defaults.
struct AppendLayout {
  // The request holds the batch until the add returns, so its file is encoded from the batch as
  // it is rather than from a copy.
  bool retain = false;
  // All rows in one data file, however many: the fragment then stands for the add alone.
  bool one_file = false;
};

// One add in append mode: all rows of the batch or none.
StoreResult<void> append(const TableHandle& table, arrow::RecordBatch batch,
                         AppendLayout layout = {}) {
  torvodb::AddRequest request;
  request.data =
      std::make_shared<torvodb::BatchListSource>(std::vector<arrow::RecordBatch>{std::move(batch)});
  request.mode = torvodb::AddRequest::Mode::kAppend;
  if (layout.retain || layout.one_file) {
    torvo::WriteParams params;
    params.mode = torvo::WriteMode::kAppend;
    params.retain_input_arrays = layout.retain;
    if (layout.one_file) {
      params.max_rows_per_file = std::numeric_limits<uint32_t>::max();
      params.max_bytes_per_file = std::numeric_limits<uint64_t>::max();
    }
    request.write_params = std::move(params);
  }
  auto added = table->add(std::move(request));
  if (!added) return std::unexpected(torvo_error(added.error()));
  return {};
}

}  // namespace

namespace {

bool run_id_is_plain_string(const torvo::Dataset& dataset) {
  for (const torvo::Field& field : dataset.manifest().schema.fields) {
    if (field.name != "run_id") continue;
    auto type = field.data_type();
    return type && type->id() == arrow::TypeId::kUtf8;
  }
  return false;
}

}  // namespace

bool run_id_is_plain_string(const TableHandle& table) {
  // Asked on every query of a store with several runs: only the one field is converted.
  auto dataset = table->dataset().get();
  return dataset && run_id_is_plain_string(**dataset);
}

StoreResult<uint64_t> count_run_rows(const StoreCore& core, const std::string& name,
                                     std::string_view run_id) {
  TRY_ASSIGN(std::optional<TableHandle> table, open_existing_table(core, name));
  return count_run_rows(core, name, table, run_id);
}

StoreResult<uint64_t> count_run_rows(const StoreCore& core, const std::string& name,
                                     const std::optional<TableHandle>& table,
                                     std::string_view run_id) {
  if (!table) return 0;
  // A table whose run ids are plain strings is counted from what its fragments are known to
  // hold, reading only fragments not seen before; any other is left to the filtered count, and
  // its answer or error.
  if (run_id_is_plain_string(*table)) {
    auto dataset = (*table)->dataset().get();
    if (!dataset) return std::unexpected(torvo_error(dataset.error()));
    return core.run_counts().count(name, *dataset, run_id);
  }
  auto count = (*table)->count_rows("run_id = " + sql_string_literal(run_id));
  if (!count) return std::unexpected(torvo_error(count.error()));
  return *count;
}

StagedSpectra::StagedSpectra() = default;
StagedSpectra::StagedSpectra(StagedSpectra&&) noexcept = default;
StagedSpectra& StagedSpectra::operator=(StagedSpectra&&) noexcept = default;
StagedSpectra::~StagedSpectra() {
  if (!dataset_) return;
  const torvo::io::ObjectPath data = dataset_->base().child("data");
  for (const torvo::table::Fragment& fragment : fragments_) {
    for (const torvo::table::DataFile& file : fragment.files) {
      // Nothing is to be done about a file that cannot be removed: the next sweep takes it.
      if (!file.base_id) (void)dataset_->store()->delete_object(data.child(file.path));
    }
  }
}

StoreResult<StagedSpectra> StagedSpectra::begin(const StoreCore& core) {
  TRY_ASSIGN(TableHandle table,
             open_or_create_own_table(core, kSpectraTable, spectra_schema, /*rows_follow=*/true));
  auto dataset = table->dataset().get();
  if (!dataset) return std::unexpected(torvo_error(dataset.error()));
  StagedSpectra out;
  out.dataset_ = std::move(*dataset);
  return out;
}

namespace {

torvo::commit::InsertParams append_params() {
  torvo::commit::InsertParams params;
  params.write.mode = torvo::WriteMode::kAppend;
  return params;
}

}  // namespace

StoreResult<void> StagedSpectra::add(std::vector<SpectrumRow>&& rows) {
  if (rows.empty()) return {};
  std::vector<arrow::RecordBatch> batches;
  {
    TRY_ASSIGN(arrow::RecordBatch batch, spectra_batch_consuming(std::move(rows)));
    batches.push_back(std::move(batch));
  }
  // The writer holds the only reference to the batch, and drops each column's arrays once their
  // pages are written; its encoders need no copy of them.
  torvo::commit::InsertParams params = append_params();
  params.write.retain_input_arrays = true;
  auto written = torvo::commit::write_uncommitted(dataset_->uri(), dataset_, std::move(batches),
                                                  std::move(params));
  if (!written) return std::unexpected(torvo_error(torvodb::from_torvo(written.error())));
  auto& append = std::get<torvo::table::op::Append>(written->transaction.operation);
  for (auto& fragment : append.fragments) fragments_.push_back(std::move(fragment));
  return {};
}

StoreResult<void> StagedSpectra::commit() {
  if (fragments_.empty()) return {};
  const torvo::commit::InsertParams params = append_params();
  auto txn = torvo::commit::insert_transaction(params, dataset_.get(), dataset_->manifest().schema,
                                               std::move(fragments_));
  fragments_.clear();
  if (!txn) return std::unexpected(torvo_error(torvodb::from_torvo(txn.error())));
  torvo::commit::CommitBuilder builder{std::shared_ptr<const torvo::Dataset>(dataset_)};
  builder.session = dataset_->session();
  builder.commit_options = params.commit_options;
  auto committed = std::move(builder).execute(std::move(*txn));
  if (!committed) return std::unexpected(torvo_error(torvodb::from_torvo(committed.error())));
  return {};
}

StoreResult<uint64_t> StagedSpectra::stored_rows_of(const StoreCore& core,
                                                    std::string_view run_id) const {
  const std::string name(kSpectraTable);
  if (!run_id_is_plain_string(*dataset_)) return count_run_rows(core, name, run_id);
  return core.run_counts().count(name, dataset_, run_id);
}

StoreResult<void> write_spectra(const StoreCore& core, std::span<const SpectrumRow> rows) {
  if (rows.empty()) return {};
  // The batch is built first, so a row that cannot be stored creates no table.
  TRY_ASSIGN(arrow::RecordBatch batch, spectra_batch(rows));
  TRY_ASSIGN(TableHandle table,
             open_or_create_own_table(core, kSpectraTable, spectra_schema, /*rows_follow=*/true));
  return append(table, std::move(batch));
}

StoreResult<void> write_run(const StoreCore& core, const RunRow& row) {
  TRY_ASSIGN(std::optional<TableHandle> runs, open_existing_table(core, std::string(kRunsTable)));
  return write_run(core, row, std::move(runs));
}

StoreResult<void> write_run(const StoreCore& core, const RunRow& row,
                            std::optional<TableHandle> runs) {
  TRY_ASSIGN(arrow::RecordBatch batch, run_batch(row));
  TRY_ASSIGN(TableHandle table,
             found_or_create_table(core, std::string(kRunsTable), runs_schema(), std::move(runs)));
  return append(table, std::move(batch));
}

StoreResult<void> write_chromatograms(const StoreCore& core,
                                      std::span<const ChromatogramRow> rows) {
  if (rows.empty()) return {};
  TRY_ASSIGN(arrow::RecordBatch batch, chromatograms_batch(rows));
  TRY_ASSIGN(TableHandle table,
             open_or_create_own_table(core, kChromatogramsTable, chromatograms_schema,
                                      /*rows_follow=*/true));
  return append(table, std::move(batch), {.one_file = true});
}

StoreResult<void> write_and_release_chromatograms(const StoreCore& core,
                                                  std::vector<ChromatogramRow>&& rows) {
  if (rows.empty()) return {};
  TRY_ASSIGN(std::optional<TableHandle> chromatograms,
             open_existing_table(core, std::string(kChromatogramsTable)));
  return write_and_release_chromatograms(core, std::move(rows), std::move(chromatograms));
}

StoreResult<void> write_and_release_chromatograms(const StoreCore& core,
                                                  std::vector<ChromatogramRow>&& rows,
                                                  std::optional<TableHandle> chromatograms) {
  if (rows.empty()) return {};
  // A run's one long chromatogram is held once: moved from its rows into the batch, which its
  // file is encoded from.
  TRY_ASSIGN(arrow::RecordBatch batch, chromatograms_batch_consuming(std::move(rows)));
  TRY_ASSIGN(TableHandle table,
             found_or_create_table(core, std::string(kChromatogramsTable), chromatograms_schema(),
                                   std::move(chromatograms)));
  // A run's chromatograms are one fragment per ingest: the listing tells its copies apart by it.
  return append(table, std::move(batch), {.retain = true, .one_file = true});
}

namespace {

// Whether the table's directory holds a data file its current version does not name: one of an
// older version, or one no version names. Only then is a sweep worth reading every version.
bool holds_unnamed_data_file(const torvo::Dataset& dataset) {
  std::unordered_set<std::string_view> named;
  for (const torvo::table::Fragment& fragment : *dataset.manifest().fragments) {
    for (const torvo::table::DataFile& file : fragment.files) {
      if (!file.base_id) named.insert(file.path);
    }
  }
  const auto unnamed = [&](std::string_view name) {
    return name.ends_with(".torvo") && !named.contains(name);
  };
  const torvo::io::ObjectPath data = dataset.base().child(torvo::table::kDataDir);
  if (dataset.store()->scheme == "file") {
    // Read by names alone (the local store is rooted at the file system's root): a listing asks
    // for every file's metadata, and the directory holds a file per fragment, so every write
    // would pay for every file the table has.
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(("/" + data.as_str()).c_str()),
                                                  ::closedir);
    if (!dir) return false;  // a table without files yet, or one that cannot be read
    while (const dirent* entry = ::readdir(dir.get())) {
      if (entry->d_type != DT_DIR && unnamed(entry->d_name)) return true;
    }
    return false;
  }
  auto listing = dataset.store()->list_all_modified_until(data, std::nullopt);
  while (auto item = listing.next()) {
    if (!*item) return false;  // a table without files yet, or one that cannot be listed
    const std::string& location = (*item)->location.as_str();
    if (unnamed(std::string_view(location).substr(location.rfind('/') + 1))) return true;
  }
  return false;
}

// Every data file of the store's tables that no version names, removed by the engine's cleanup
// keeping every version. Only while no writer is under way: the caller holds the store
// exclusively. A sweep that fails is no failure of the write that asked for it; what it left is
// for the next one.
// Answers whether it went through every table.
bool sweep_unnamed_data_files(const StoreCore& core) {
  bool complete = true;
  // The store's own tables by name, rather than a listing of the store: a listing reads each
  // table's versions to tell a table from a creation that never finished, and each one is read
  // again when it is opened.
  for (std::string_view table_name : {kRunsTable, kSpectraTable, kChromatogramsTable}) {
    const std::string name(table_name);
    auto table = open_existing_table(core, name);
    if (!table) {
      complete = false;
      continue;
    }
    if (!*table) continue;
    auto dataset = (**table)->dataset().get();
    if (!dataset) {
      complete = false;
      continue;
    }
    if (!holds_unnamed_data_file(**dataset)) continue;
    torvo::CleanupOptions options;
    options.cutoff_version = 0;  // no version is old: every one is kept, with its files
    options.no_write_in_flight = true;
    if (!torvo::cleanup_old_versions(**dataset, options)) complete = false;
  }
  return complete;
}

constexpr std::string_view kWritersDir = "_writers";

std::string writers_dir(const StoreCore& core) {
  return core.path() + "/" + std::string(kWritersDir);
}

// The paths of the writers' marks, or absent when the directory is missing or cannot be read.
std::optional<std::vector<std::string>> writer_marks(const StoreCore& core) {
  const std::string path = writers_dir(core);
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return std::nullopt;
  std::vector<std::string> marks;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") marks.push_back(path + "/" + std::string(name));
  }
  if (errno != 0) return std::nullopt;
  return marks;
}

// Sweeps when a writer before this one may have left files: a mark outlived its writer, or the
// store has no marks' directory yet. The caller holds the store exclusively, so no mark found
// is a live writer's. The marks found go only after a complete sweep.
void sweep_if_due(const StoreCore& core) {
  const auto marks = writer_marks(core);
  if (marks && marks->empty()) return;
  if (!sweep_unnamed_data_files(core)) return;
  if (!marks) {
    (void)::mkdir(writers_dir(core).c_str(), 0777);
    return;
  }
  for (const std::string& mark : *marks) (void)::unlink(mark.c_str());
}

int open_store_directory(const StoreCore& core) {
  return ::open(core.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int lock(int fd, int operation) {
  int r;
  do {
    r = ::flock(fd, operation);
  } while (r != 0 && errno == EINTR);
  return r;
}

}  // namespace

StoreResult<WriteHold> WriteHold::begin(const StoreCore& core) {
  const int fd = open_store_directory(core);
  if (fd < 0) return std::unexpected(StoreError(IoError::from_errno(errno)));
  WriteHold hold(fd);
  if (lock(fd, LOCK_EX | LOCK_NB) == 0) {
    sweep_if_due(core);
    // Not atomic: another writer may sweep in between, which finds nothing of this one yet.
  } else if (errno != EWOULDBLOCK) {
    return std::unexpected(StoreError(IoError::from_errno(errno)));
  }
  if (lock(fd, LOCK_SH) != 0) return std::unexpected(StoreError(IoError::from_errno(errno)));
  // The mark is made holding the store shared, before anything is written: a sweeper, who holds
  // it exclusively, never takes away the mark of a writer under way.
  const std::string dir = writers_dir(core);
  for (bool first = true;; first = false) {
    auto made = base::with_temp_name(
        std::to_string(::getpid()) + "-", [&](const std::string& name) -> std::optional<int> {
          const std::string path = dir + "/" + name;
          const int mark = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
          if (mark < 0 && errno == EEXIST) return std::nullopt;
          if (mark >= 0) {
            ::close(mark);
            hold.mark_ = path;
            return 0;
          }
          return errno;
        });
    const int error = made ? *made : EEXIST;
    if (error == 0) break;
    if (error != ENOENT || !first) {
      return std::unexpected(StoreError(IoError::from_errno(error)));
    }
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(StoreError(IoError::from_errno(errno)));
    }
    hold.keep_mark_ = true;
  }
  return hold;
}

WriteHold& WriteHold::operator=(WriteHold&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    mark_ = std::exchange(other.mark_, {});
    keep_mark_ = other.keep_mark_;
  }
  return *this;
}

WriteHold::~WriteHold() {
  if (fd_ >= 0) ::close(fd_);
}

void WriteHold::end() noexcept {
  if (fd_ < 0) return;
  // Gone before the store is let go: a sweeper never finds the mark of a writer that ended.
  if (!mark_.empty() && !keep_mark_) (void)::unlink(mark_.c_str());
  ::close(std::exchange(fd_, -1));
}

void WriteHold::end_after_failure(const StoreCore& core) noexcept {
  if (fd_ < 0) return;
  ::close(std::exchange(fd_, -1));
  const int fd = open_store_directory(core);
  if (fd < 0) return;
  try {
    // This writer's own mark is among those found: the sweep is due.
    if (lock(fd, LOCK_EX | LOCK_NB) == 0) sweep_if_due(core);
  } catch (...) {
    // Out of memory on the way out of a failed write: the next write's sweep takes the files.
  }
  ::close(fd);
}

struct FinishHold::State {
  int fd = -1;
  // A child forked while this is held shares the lock: it lets go of it at once, so that it
  // never holds the lock for a parent that has died.
  std::optional<runtime::ForkRenewal> in_child;

  ~State() {
    if (fd < 0) return;
    // Let go first, for every process sharing the lock; then no fork can copy the descriptor.
    (void)lock(fd, LOCK_UN);
    in_child.reset();
    ::close(fd);
  }
};

FinishHold::FinishHold(std::unique_ptr<State> state) : state_(std::move(state)) {}
FinishHold::FinishHold(FinishHold&&) noexcept = default;
FinishHold& FinishHold::operator=(FinishHold&&) noexcept = default;
FinishHold::~FinishHold() = default;

StoreResult<FinishHold> FinishHold::begin(const StoreCore& core) {
  const std::string dir = core.path() + "/" + std::string(kRunsTable) + ".torvo";
  auto state = std::make_unique<State>();
  state->fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (state->fd < 0 && errno == ENOENT) {
    // The first ingest into the store makes the table now rather than with its run row.
    TRY(runs_table(core));
    state->fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (state->fd < 0) return std::unexpected(StoreError(IoError::from_errno(errno)));
  int* fd = &state->fd;
  state->in_child.emplace([fd] {
    if (*fd >= 0) ::close(std::exchange(*fd, -1));
  });
  if (lock(state->fd, LOCK_EX) != 0) {
    return std::unexpected(StoreError(IoError::from_errno(errno)));
  }
  return FinishHold(std::move(state));
}

}  // namespace kevrilon
