// The store core: one database connection over the store directory, and the table access every
// store operation goes through. No table handle is kept between operations: each one opens (or
// creates) what it needs and releases it when it ends; a table directory without a committed
// version counts as no table. What is kept is the answers of run-listing checks and the run rows,
// each tied to the version of the table it was read from.
//
//   TRY_ASSIGN(StoreCore core, StoreCore::open("/data/store"));
//   TRY(write_spectra(core, rows));                  // one new version of "spectra"
//   TRY_ASSIGN(auto table, runs_table(core));        // created empty when missing
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kevrilon/core/held_tables.h"
#include "kevrilon/core/run_counts.h"
#include "kevrilon/records/rows.h"
#include "kevrilon/records/store_error.h"
#include "platform/arrow/record_batch.h"
#include "platform/arrow/type.h"
#include "torvodb/connection.h"
#include "torvodb/error.h"
#include "torvodb/table.h"

namespace torvo {
class Dataset;
namespace table {
struct Manifest;
struct Fragment;
}  // namespace table
}  // namespace torvo

namespace kevrilon {

using TableHandle = std::shared_ptr<torvodb::NativeTable>;

// The database layer's failure as the store's Torvo kind, its text unchanged.
StoreError torvo_error(const torvodb::Error& e);

// What the runs table lists, as read from one version of it: per run id the copies listed and the
// spectra each holds (absent when a row leaves its count empty or two rows disagree), and the
// spectra of all of them together (absent when some count is).
struct RunListing {
  uint64_t copies = 0;
  std::optional<uint64_t> spectra_per_copy;
};
struct RunsListing {
  std::unordered_map<std::string, RunListing> runs;
  std::optional<uint64_t> spectra;
};

// One answer about one version of a table, known by its manifest object, which the memo keeps
// alive: the answer is found only by a read that opened that very manifest, so any commit since
// (from this process or another) or a table made again at an old version number finds none.
template <class T>
class VersionMemo {
 public:
  using Version = std::shared_ptr<const torvo::table::Manifest>;

  std::optional<T> find(const Version& version) const {
    const std::lock_guard lock(mu_);
    if (!version || version != version_) return std::nullopt;
    return answer_;
  }
  void record(const Version& version, T answer) {
    if (!version) return;
    const std::lock_guard lock(mu_);
    version_ = version;
    answer_ = std::move(answer);
  }

 private:
  mutable std::mutex mu_;
  Version version_;
  std::optional<T> answer_;
};

// The same with one answer per run id.
template <class T>
class RunMemo {
 public:
  using Version = std::shared_ptr<const torvo::table::Manifest>;

  std::optional<T> find(const Version& version, std::string_view run_id) const {
    const std::lock_guard lock(mu_);
    if (!version || version != version_) return std::nullopt;
    auto it = answers_.find(std::string(run_id));
    if (it == answers_.end()) return std::nullopt;
    return it->second;
  }
  // Answers of an older version are dropped; so are all of them once the memo is full.
  void record(const Version& version, std::string_view run_id, T answer) {
    if (!version) return;
    const std::lock_guard lock(mu_);
    if (version != version_ || answers_.size() >= kMaxAnswers) {
      answers_.clear();
      version_ = version;
    }
    answers_.insert_or_assign(std::string(run_id), std::move(answer));
  }

 private:
  // A bound for callers that ask after many run ids no table lists.
  static constexpr size_t kMaxAnswers = 1024;

  mutable std::mutex mu_;
  Version version_;
  std::unordered_map<std::string, T> answers_;
};

class StoreCore {
 public:
  // Creates the directory with every missing parent (failure: "io error: ..."), then connects
  // the database layer to the same path text (failure: "torvo error: ..."). Writes no file. A
  // path holding a NUL is refused; one holding other control characters, which the database
  // layer cannot name, is reached through a handle on the directory it names.
  static StoreResult<StoreCore> open(const std::string& path);

  // The store's directory as given to open(), made absolute when it was a relative local path.
  const std::string& path() const { return *path_; }

  const torvodb::Connection& connection() const { return connection_; }
  const torvodb::ListingDatabase& database() const { return *connection_.database; }
  // Shared by every operation of this core: the runs table's listing, and the spectra rows the
  // spectra table holds in all and under a run id.
  VersionMemo<std::shared_ptr<const RunsListing>>& run_listing() const { return *run_listing_; }
  VersionMemo<uint64_t>& spectra_rows() const { return *spectra_rows_; }
  RunMemo<uint64_t>& stored_spectra() const { return *stored_spectra_; }
  // The runs table's rows as a listing of runs reads them.
  VersionMemo<std::shared_ptr<const std::vector<arrow::RecordBatch>>>& run_rows() const {
    return *run_rows_;
  }
  // The run ids each fragment of each table holds, kept while the fragment is in the tables.
  RunCounts& run_counts() const { return *run_counts_; }
  // The tables this core's queries read, kept open while no version is committed to them.
  HeldTables& held_tables() const { return *held_tables_; }

 private:
  explicit StoreCore(torvodb::Connection connection, std::shared_ptr<const int> directory,
                     std::string path)
      : connection_(std::move(connection)),
        directory_(std::move(directory)),
        path_(std::make_shared<const std::string>(std::move(path))),
        run_listing_(std::make_shared<VersionMemo<std::shared_ptr<const RunsListing>>>()),
        spectra_rows_(std::make_shared<VersionMemo<uint64_t>>()),
        stored_spectra_(std::make_shared<RunMemo<uint64_t>>()),
        run_rows_(std::make_shared<
                  VersionMemo<std::shared_ptr<const std::vector<arrow::RecordBatch>>>>()),
        run_counts_(std::make_shared<RunCounts>()),
        held_tables_(std::make_shared<HeldTables>()) {}

  torvodb::Connection connection_;
  std::shared_ptr<const int> directory_;  // the open directory the connection names, if any
  std::shared_ptr<const std::string> path_;
  std::shared_ptr<VersionMemo<std::shared_ptr<const RunsListing>>> run_listing_;
  std::shared_ptr<VersionMemo<uint64_t>> spectra_rows_;
  std::shared_ptr<RunMemo<uint64_t>> stored_spectra_;
  std::shared_ptr<VersionMemo<std::shared_ptr<const std::vector<arrow::RecordBatch>>>> run_rows_;
  std::shared_ptr<RunCounts> run_counts_;
  std::shared_ptr<HeldTables> held_tables_;
};

// The store's table names in ascending byte order.
StoreResult<std::vector<std::string>> table_names(const StoreCore& core);

// Opens the table `name`, or creates it empty with `schema` when the database has none. An
// existing table is opened as it is; `schema` is not compared with it.
StoreResult<TableHandle> open_or_create_table(const StoreCore& core, const std::string& name,
                                              const arrow::SchemaRef& schema);
// The table `name` opened as open-or-create opens it, or nullopt when the database has no table
// of that name; nothing is created.
StoreResult<std::optional<TableHandle>> open_existing_table(const StoreCore& core,
                                                            const std::string& name);
// The same with the names `table_names` gave a moment ago, so one listing serves several opens.
StoreResult<TableHandle> open_or_create_table(const StoreCore& core, const std::string& name,
                                              const arrow::SchemaRef& schema,
                                              const std::vector<std::string>& names);
// The table `name` as `open_existing_table` found it a moment ago, or created empty with
// `schema` when it found none: an operation that reads a table before writing to it looks it up
// once.
StoreResult<TableHandle> found_or_create_table(const StoreCore& core, const std::string& name,
                                               const arrow::SchemaRef& schema,
                                               std::optional<TableHandle> found);
StoreResult<TableHandle> spectra_table(const StoreCore& core);
StoreResult<TableHandle> runs_table(const StoreCore& core);
StoreResult<TableHandle> chromatograms_table(const StoreCore& core);

// Each write appends its rows as one batch in one add, so one new version of its table. An
// empty run of spectra or chromatograms writes nothing and creates no table.
StoreResult<void> write_spectra(const StoreCore& core, std::span<const SpectrumRow> rows);
StoreResult<void> write_run(const StoreCore& core, const RunRow& row);
StoreResult<void> write_chromatograms(const StoreCore& core, std::span<const ChromatogramRow> rows);
// The same, releasing the rows once their batch is built, before it is stored.
StoreResult<void> write_and_release_chromatograms(const StoreCore& core,
                                                  std::vector<ChromatogramRow>&& rows);
// The same into the table as `open_existing_table` found it (see found_or_create_table).
StoreResult<void> write_run(const StoreCore& core, const RunRow& row,
                            std::optional<TableHandle> runs);
StoreResult<void> write_and_release_chromatograms(const StoreCore& core,
                                                  std::vector<ChromatogramRow>&& rows,
                                                  std::optional<TableHandle> chromatograms);

// Whether the table's run_id column holds plain strings, as the store writes it.
bool run_id_is_plain_string(const TableHandle& table);

// The rows of table `name` whose run_id is `run_id`; 0 when the store has no such table.
StoreResult<uint64_t> count_run_rows(const StoreCore& core, const std::string& name,
                                     std::string_view run_id);
// The same in the table `name` as `open_existing_table` found it.
StoreResult<uint64_t> count_run_rows(const StoreCore& core, const std::string& name,
                                     const std::optional<TableHandle>& table,
                                     std::string_view run_id);

// Spectra written into `spectra` as data files that no reader sees until commit() makes all of
// them one new version of the table: a run of many batches becomes visible whole or not at all,
// even when its process dies part-way (the files written by then are left unreferenced).
//
//   TRY_ASSIGN(auto staged, StagedSpectra::begin(core));   // `spectra` made when missing
//   TRY(staged.add(rows)); ...                             // one batch's files each
//   TRY(staged.commit());                                  // one version, or none without rows
class StagedSpectra {
 public:
  static StoreResult<StagedSpectra> begin(const StoreCore& core);
  StagedSpectra(StagedSpectra&&) noexcept;
  StagedSpectra& operator=(StagedSpectra&&) noexcept;
  // Files staged and never handed to a commit are removed: an ingest that fails takes its
  // spectra's files with it.
  ~StagedSpectra();

  // Writes the rows as data files of their own, releasing them once their batch is built: the
  // batch alone is held while it is encoded.
  StoreResult<void> add(std::vector<SpectrumRow>&& rows);
  // The staged rows appended as one commit; a store that others wrote to since begin() keeps
  // their rows too.
  StoreResult<void> commit();
  // The rows of `run_id` in the table as begin() found it: what count_run_rows gives for it
  // while no other writer has committed to it since, without opening the table again.
  StoreResult<uint64_t> stored_rows_of(const StoreCore& core, std::string_view run_id) const;

 private:
  StagedSpectra();
  std::shared_ptr<torvo::Dataset> dataset_;
  std::vector<torvo::table::Fragment> fragments_;
};

// What a write that leaves files no version names until it commits (an ingest, the building of
// the indexes) holds for as long as it runs, in every process: a shared lock on the store's
// directory. A writer that finds no other one under way first removes what writers killed
// before their commits left behind: every data file of the store's tables that no version
// names. Two writers at once never touch each other's files.
//
// So that a writer need not read every table's files when nothing was left, each writer marks
// its run with a file of its own in the store's "_writers" directory, made once it holds the
// store and taken away when it ends cleanly. A mark outlives only a writer that was killed or
// whose write failed while another writer was under way: the next writer alone in the store
// sweeps then, and only then, and takes the marks it found away after a complete sweep. A store
// without the directory (made before writers marked their runs) is swept once.
//
//   TRY_ASSIGN(WriteHold hold, WriteHold::begin(core));   // may sweep first
//   ... stage, write, commit ...
//   if (failed) hold.end_after_failure(core);              // sweeps again when alone
//   else hold.end();
class WriteHold {
 public:
  static StoreResult<WriteHold> begin(const StoreCore& core);
  WriteHold(WriteHold&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        mark_(std::exchange(other.mark_, {})),
        keep_mark_(other.keep_mark_) {}
  WriteHold& operator=(WriteHold&& other) noexcept;
  // Lets go; a hold neither ended nor ended after a failure leaves its mark for the next sweep.
  ~WriteHold();

  // Lets go after a write that left nothing behind: its mark goes.
  void end() noexcept;
  // Lets go, then sweeps when no other writer holds the store: what the engine may have left of
  // a write that failed (a commit that failed after its files were written) goes at once. When
  // another writer holds the store, the mark stays for a later sweep.
  void end_after_failure(const StoreCore& core) noexcept;

 private:
  explicit WriteHold(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::string mark_;  // the path of this writer's mark, once made
  // Made in a store that had no marks yet: it may hold what older writers left, so the mark
  // stays until a sweep.
  bool keep_mark_ = false;
};

// What an ingest holds from its look for what a killed ingest of the same file left (rows of the
// run beyond one copy per run row) through its last commit: exclusive among the store's writers,
// in every process. Each ingest commits all of its rows within it, so whoever holds it sees every
// other live ingest's run whole or not at all: rows beyond the copies the run rows list are what
// a writer no longer running left. A killed holder's hold goes with its process. The lock is the
// runs table's directory: the table is created first when the store has none.
//
//   TRY_ASSIGN(FinishHold finishing, FinishHold::begin(core));   // waits for another's commits
//   ... look for leftovers, commit spectra, chromatograms, then the run row ...
class FinishHold {
 public:
  static StoreResult<FinishHold> begin(const StoreCore& core);
  FinishHold(FinishHold&&) noexcept;
  FinishHold& operator=(FinishHold&&) noexcept;
  ~FinishHold();

 private:
  struct State;
  explicit FinishHold(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// B-trees on spectra's run_id, scan_num and rt, a bitmap on its ms_level, then a B-tree on runs'
// run_id; one request at a time, each replacing the index of its name and committing a version.
// The first failure ends the operation; `runs` is not opened when a spectra index fails.
StoreResult<void> create_default_indexes(const StoreCore& core);

}  // namespace kevrilon
