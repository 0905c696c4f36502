// A table of the database layer: its names, location and the holder of its current dataset.
// Each operation reads the current dataset from the holder and drives the engine's dataset.
//
//   TRY_ASSIGN(auto table, db->open_table({.name = "spectra"}));
//   table->version(); table->checkout(3); table->checkout_latest();
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/type.h"
#include "platform/query/exec/plan.h"
#include "torvo/dataset/refs.h"
#include "torvo/dataset/write/new_columns.h"
#include "torvo/dataset/write/schema_change.h"
#include "torvo/dataset/write_params.h"
#include "torvodb/consistency.h"
#include "torvodb/embedding_registry.h"
#include "torvodb/error.h"
#include "torvodb/optimize.h"
#include "torvodb/query.h"
#include "torvodb/scannable.h"
#include "torvodb/table_definition.h"
#include "torvodb/table_indices.h"

namespace torvo::ns {
class Namespace;
}

namespace torvodb {

// One version of a table: number, commit time and the manifest's summary counts.
struct TableVersion {
  uint64_t version = 0;
  std::chrono::system_clock::time_point timestamp;
  std::map<std::string, std::string> metadata;
};

struct WriteProgress;

// The most write partitions one add runs, each on a thread of its own (the engine's CPU pool
// takes at most as many threads).
inline constexpr uint64_t kMaxWriteParallelism = 4096;

// What `add` writes and how.
struct AddRequest {
  enum class Mode : uint8_t { kAppend, kOverwrite };
  std::shared_ptr<const RecordBatchSource> data{};
  Mode mode = Mode::kAppend;
  // Absent: the defaults with the request's mode.
  std::optional<torvo::WriteParams> write_params{};
  // Absent: estimated from the first batch and the row count.
  std::optional<uint64_t> write_parallelism{};
  std::function<void(const WriteProgress&)> progress_callback{};
  bool skip_nan_check = false;
  // The functions of the table's embedding columns; absent: the input must carry them.
  std::shared_ptr<const EmbeddingRegistry> embedding_registry{};
};

struct AddOutcome {
  uint64_t version = 0;
};

// The update is a method of the table it changes, so the request names no table. Its members
// keep the names of the dataset's update (`assignments`, as plan_update takes them) and the
// result counts rows as this layer's other results do (`num_updated_rows` beside MergeResult's
// and TableDeleteResult's counts): callers and tests already use these names.
struct UpdateRequest {
  // SQL filter of the rows to update; absent: every row.
  std::optional<std::string> filter{};
  // (column, SQL expression) in order; every expression reads the row as it was.
  std::vector<std::pair<std::string, std::string>> assignments{};
};

struct TableUpdateResult {
  uint64_t num_updated_rows = 0;
  uint64_t version = 0;
};

// A merge insert of source rows by key columns (see torvo/dataset/write/merge_insert).
struct MergeInsertRequest {
  std::vector<std::string> on{};
  // Matched rows are replaced by the source row (only where the condition, over `source.` and
  // `target.` columns, holds).
  bool when_matched_update_all = false;
  std::optional<std::string> when_matched_update_all_filter{};
  bool when_not_matched_insert_all = false;
  // Target rows no source row matches are deleted (only where the condition holds).
  bool when_not_matched_by_source_delete = false;
  std::optional<std::string> when_not_matched_by_source_delete_filter{};
  bool use_index = true;
  // Bounds the merge up to the start of its commit, and its retries. A negative one is refused;
  // one too large to reach never fires. Held in the clock's own duration type, a signed count of
  // nanoseconds (some 292 years), so it is compared with clock readings without a conversion
  // that could overflow; a longer limit is no limit, which nanoseconds::max() already says.
  std::optional<std::chrono::nanoseconds> timeout{};
};

struct MergeResult {
  uint64_t version = 0;
  uint64_t num_inserted_rows = 0;
  uint64_t num_updated_rows = 0;
  uint64_t num_deleted_rows = 0;
  uint32_t num_attempts = 0;
};

struct TableDeleteResult {
  uint64_t num_deleted_rows = 0;
  uint64_t version = 0;  // of the table's new current version
};

// How a table's rows spread over fragments, counted in stored rows (deleted ones included).
struct FragmentRowSummary {
  uint64_t min = 0, max = 0, mean = 0, p25 = 0, p50 = 0, p75 = 0, p99 = 0;
  friend bool operator==(const FragmentRowSummary&, const FragmentRowSummary&) = default;
};

struct FragmentStats {
  uint64_t fragment_count = 0;
  // Fragments of fewer than 100,000 stored rows.
  uint64_t small_fragment_count = 0;
  FragmentRowSummary rows{};
};

struct TableStats {
  // The bytes of the data files' columns of the current schema; 0 for legacy data files.
  uint64_t data_bytes = 0;
  uint64_t row_count = 0;  // live rows
  uint64_t index_count = 0;
  FragmentStats fragments{};
};

// The summary of fragments' stored row counts (any order).
FragmentStats fragment_stats(std::vector<uint64_t> rows);

// A version number or a tag name.
struct CheckoutRef {
  std::optional<uint64_t> version;
  std::optional<std::string> tag;
};

// The tags of a table, read off the table's current dataset at every call.
class TableTagHandle {
 public:
  explicit TableTagHandle(DatasetConsistencyWrapper dataset) : dataset_(std::move(dataset)) {}
  Result<std::map<std::string, torvo::TagContents>> list() const;
  Result<uint64_t> get_version(const std::string& tag) const;
  Result<void> create(const std::string& tag, uint64_t version) const;
  // The handle's delete operation, named remove because delete is a C++ keyword.
  Result<void> remove(const std::string& tag) const;
  Result<void> update(const std::string& tag, uint64_t version) const;

 private:
  Result<torvo::Tags> tags(std::optional<std::string>* branch = nullptr) const;
  DatasetConsistencyWrapper dataset_;
};

// The operations of an open table, in the order callers reach for them. The listing database
// fills it with a NativeTable; `as_any` is how a caller holding only the operations gets the
// native table back (the store front does, for the dataset holder no operation hands out).
class BaseTable {
 public:
  virtual ~BaseTable() = default;

  virtual std::string to_string() const = 0;
  virtual std::string debug_string() const = 0;
  // The table with its type: `std::any_cast<const NativeTable*>(&any)` is the native table, or
  // null for another kind of table.
  virtual std::any as_any() const = 0;
  virtual const std::string& name() const = 0;
  virtual const std::vector<std::string>& namespace_path() const = 0;
  virtual const std::string& id() const = 0;
  virtual Result<arrow::Schema> schema() const = 0;
  virtual Result<uint64_t> count_rows(
      const std::optional<std::string>& filter = std::nullopt) const = 0;
  virtual Result<uint64_t> count_rows(const query::ExprRef& filter) const = 0;
  virtual Result<query::exec::ExecutionPlanRef> create_plan(
      const TableQuery& request, const QueryRunOptions& options) const = 0;
  virtual Result<query::exec::SendableRecordBatchStream> query(
      const TableQuery& request, const QueryRunOptions& options) const = 0;
  virtual Result<std::string> explain_plan(const TableQuery& request, bool verbose) const = 0;
  virtual Result<std::string> analyze_plan(const TableQuery& request,
                                           const QueryRunOptions& options) const = 0;
  virtual Result<AddOutcome> add(AddRequest request) const = 0;
  virtual Result<TableDeleteResult> delete_rows(const std::string& predicate) const = 0;
  virtual Result<TableUpdateResult> update(const UpdateRequest& request) const = 0;
  virtual Result<void> create_index(CreateIndexRequest request) const = 0;
  virtual Result<std::vector<IndexDescription>> list_indices() const = 0;
  virtual Result<void> drop_index(const std::string& name) const = 0;
  virtual Result<void> prewarm_index(const std::string& name) const = 0;
  virtual Result<void> prewarm_data(const std::vector<std::string>& columns) const = 0;
  virtual Result<std::optional<IndexStatistics>> index_stats(const std::string& name) const = 0;
  virtual Result<MergeResult> merge_insert(
      const MergeInsertRequest& request,
      std::shared_ptr<const RecordBatchSource> source) const = 0;
  virtual TableTagHandle tags() const = 0;
  virtual Result<OptimizeStatistics> optimize(OptimizeRequest request) const = 0;
  virtual Result<uint64_t> add_columns(
      const std::vector<std::pair<std::string, std::string>>& columns) const = 0;
  virtual Result<uint64_t> alter_columns(
      const std::vector<torvo::ColumnAlteration>& alterations) const = 0;
  virtual Result<uint64_t> drop_columns(const std::vector<std::string>& paths) const = 0;
  virtual Result<uint64_t> version() const = 0;
  virtual Result<void> checkout(uint64_t version) const = 0;
  virtual Result<void> checkout_tag(const std::string& tag) const = 0;
  virtual Result<void> checkout_latest() const = 0;
  virtual Result<void> restore() const = 0;
  virtual Result<std::vector<TableVersion>> list_versions() const = 0;
  virtual Result<TableDefinition> table_definition() const = 0;
  virtual const std::string& uri() const = 0;
  virtual std::optional<std::map<std::string, std::string>> storage_options() const = 0;
  virtual std::optional<std::map<std::string, std::string>> initial_storage_options() const = 0;
  virtual Result<std::optional<std::map<std::string, std::string>>> latest_storage_options()
      const = 0;
  virtual Result<void> wait_for_index(const std::vector<std::string>& names,
                                      std::chrono::nanoseconds timeout) const = 0;
  virtual Result<TableStats> stats() const = 0;
  virtual Result<query::exec::ExecutionPlanRef> create_insert_exec(
      query::exec::ExecutionPlanRef input, torvo::WriteParams params) const = 0;
};

class NativeTable final : public BaseTable {
 public:
  NativeTable(std::string name, std::vector<std::string> namespace_path, std::string uri,
              DatasetConsistencyWrapper dataset,
              std::optional<std::chrono::nanoseconds> read_consistency_interval,
              std::shared_ptr<const torvo::ns::Namespace> namespace_client = nullptr);

  // Opens the latest version at `uri`; a missing table is TableNotFound with `name`. With a
  // namespace client whose namespace manages the table's versions (`managed_versioning`, or
  // the namespace's own answer when that is not given), commits go through the namespace.
  // `store_wrapper` (the database's, or none) wraps the table's store; store parameters that
  // carry a wrapper already are refused with it.
  static Result<std::shared_ptr<NativeTable>> open(
      const std::string& uri, const std::string& name, std::vector<std::string> namespace_path,
      std::shared_ptr<torvo::io::ObjectStoreWrapper> store_wrapper, torvo::OpenOptions options,
      std::optional<std::chrono::nanoseconds> interval,
      std::shared_ptr<const torvo::ns::Namespace> namespace_client = nullptr,
      std::optional<bool> managed_versioning = std::nullopt);

  // Writes the first version at `uri` from `data`; an existing table (in Create mode) is
  // TableAlreadyExists with `name`. `store_wrapper` as for open, refused before anything is
  // written.
  static Result<std::shared_ptr<NativeTable>> create(
      const std::string& uri, const std::string& name, std::vector<std::string> namespace_path,
      const RecordBatchSource& data, std::shared_ptr<torvo::io::ObjectStoreWrapper> store_wrapper,
      torvo::WriteParams params,
      std::optional<std::chrono::nanoseconds> interval,
      std::shared_ptr<const torvo::ns::Namespace> namespace_client = nullptr);

  // "NativeTable(<name>, uri=<uri>, read_consistency_interval=None|<seconds>s)"
  std::string to_string() const override;
  std::string debug_string() const override;
  std::any as_any() const override { return this; }
  const std::string& name() const override { return name_; }
  const std::vector<std::string>& namespace_path() const override { return namespace_; }
  // The namespace components and the name joined by "$".
  const std::string& id() const override { return id_; }
  const std::string& uri() const override { return uri_; }
  const DatasetConsistencyWrapper& dataset() const { return dataset_; }
  const std::shared_ptr<const torvo::ns::Namespace>& namespace_client() const {
    return namespace_client_;
  }

  Result<arrow::Schema> schema() const override;
  Result<TableDefinition> table_definition() const override;
  // All live rows, or those that match the SQL filter.
  Result<uint64_t> count_rows(
      const std::optional<std::string>& filter = std::nullopt) const override;
  // Filters given as query-engine expressions are not counted yet: NotSupported.
  Result<uint64_t> count_rows(const query::ExprRef& filter) const override;

  // The scan plan of a query over the current dataset.
  Result<query::exec::ExecutionPlanRef> create_plan(const TableQuery& request,
                                                    const QueryRunOptions& options) const override;
  // Runs the query: its batches (at most `max_batch_rows` rows each), failing once the
  // timeout has passed. With server-side queries on and a namespace client, the namespace runs
  // it instead (run_server_query). JSON columns come out as Arrow JSON text ("arrow.json").
  Result<query::exec::SendableRecordBatchStream> query(
      const TableQuery& request, const QueryRunOptions& options) const override;
  // Queries are handed to the table's namespace client (when it has one) rather than planned
  // here. Off by default.
  void set_server_side_query_enabled(bool enabled) { server_side_query_enabled_ = enabled; }
  // The registry of the connection the table was opened or made through (none for a table
  // opened on its own): the embedding functions an add request uses when it names none.
  const std::shared_ptr<const EmbeddingRegistry>& embedding_registry() const {
    return embedding_registry_;
  }
  void set_embedding_registry(std::shared_ptr<const EmbeddingRegistry> registry) {
    embedding_registry_ = std::move(registry);
  }
  bool server_side_query_enabled() const { return server_side_query_enabled_; }
  // Runs the query's plan to the end and reports each node's time and metrics.
  Result<std::string> analyze_plan(const TableQuery& request,
                                   const QueryRunOptions& options) const override;
  // The indented plan text.
  Result<std::string> explain_plan(const TableQuery& request, bool verbose) const override;

  Result<uint64_t> version() const override;
  Result<std::vector<TableVersion>> list_versions() const override;
  Result<void> checkout(uint64_t version) const override;
  Result<void> checkout_tag(const std::string& tag) const override;
  Result<void> checkout_latest() const override;
  // Commits the checked-out version's content as the new latest version and follows it; the
  // table must be checked out.
  Result<void> restore() const override;

  // The options the current dataset's store was opened with; none when it has none or the
  // dataset cannot be read.
  std::optional<std::map<std::string, std::string>> initial_storage_options() const override;
  std::optional<std::map<std::string, std::string>> storage_options() const override {
    return initial_storage_options();
  }
  // The options in force now, renewed through the store's provider when they expire soon.
  Result<std::optional<std::map<std::string, std::string>>> latest_storage_options()
      const override;

  TableTagHandle tags() const override { return TableTagHandle(dataset_); }

  // An insert node writing `input` into a copy of the current dataset; its last partition to
  // finish commits every partition's files as one version and hands it to the table.
  Result<query::exec::ExecutionPlanRef> create_insert_exec(
      query::exec::ExecutionPlanRef input, torvo::WriteParams params) const override;

  // Appends (or overwrites with) the request's rows as one new version.
  Result<AddOutcome> add(AddRequest request) const override;

  // Deletes the rows that match the SQL filter as one new version (also when none match). The
  // table's delete operation, named delete_rows because delete is a C++ keyword.
  Result<TableDeleteResult> delete_rows(const std::string& predicate) const override;
  // Rewrites the matching rows with the assigned columns recomputed, as one new version.
  Result<TableUpdateResult> update(const UpdateRequest& request) const override;
  // Folds the source's rows in by key as one new version. A merge still running when the
  // time-out passes fails with "merge insert timed out" before it commits; one that began its
  // commit in time reports its outcome.
  Result<MergeResult> merge_insert(const MergeInsertRequest& request,
                                   std::shared_ptr<const RecordBatchSource> source) const override;

  // Schema changes, each one new version; they return its number.
  Result<uint64_t> drop_columns(const std::vector<std::string>& paths) const override;
  Result<uint64_t> alter_columns(
      const std::vector<torvo::ColumnAlteration>& alterations) const override;
  // New columns computed by SQL expressions over every existing row: (name, expression).
  Result<uint64_t> add_columns(
      const std::vector<std::pair<std::string, std::string>>& columns) const override;
  // New columns that read null in every existing row.
  Result<uint64_t> add_null_columns(const std::vector<arrow::Field>& fields) const;
  // New columns of `output_schema` computed by `function` from the columns `read_columns`
  // (absent: every column) of each batch of existing rows.
  Result<uint64_t> add_columns_by_function(
      torvo::NewColumnFunction function, arrow::SchemaRef output_schema,
      std::optional<std::vector<std::string>> read_columns = std::nullopt) const;
  // New columns whose values `stream` yields for every existing row, in table order.
  Result<uint64_t> add_columns_from_stream(query::exec::SendableRecordBatchStream stream) const;

  // Index operations. create_index and drop_index commit a new version.
  Result<void> create_index(CreateIndexRequest request) const override;
  Result<std::vector<IndexDescription>> list_indices() const override;
  // Absent when the table has no index of that name.
  Result<std::optional<IndexStatistics>> index_stats(const std::string& name) const override;
  Result<void> drop_index(const std::string& name) const override;
  // Loads every delta of the index into the index cache ahead of the first query.
  Result<void> prewarm_index(const std::string& name) const override;
  // Polls once a second until every named index exists and covers every row. A timeout that is
  // negative or longer than two hours is refused.
  Result<void> wait_for_index(const std::vector<std::string>& names,
                              std::chrono::nanoseconds timeout) const override;

  // Size and fragment statistics, read from the manifest and the data files' metadata only.
  Result<TableStats> stats() const override;

  // Compaction, pruning and index optimization (optimize.h); the steps that commit publish
  // their version.
  Result<OptimizeStatistics> optimize(OptimizeRequest request) const override;

  // Modifying operations refuse to run while a version is checked out.
  Result<void> ensure_mutable() const;
  Result<void> prewarm_data(const std::vector<std::string>& columns) const override;

 private:
  // The plan of a search with several query vectors over a column of one vector per row: one
  // search per vector, each row tagged with its vector's position, all in one partition.
  Result<query::exec::ExecutionPlanRef> plan_each_vector(const TableQuery& request,
                                                         const QueryRunOptions& options) const;
  Result<void> pin_to(const CheckoutRef& ref) const;
  Result<void> unpin() const;
  Result<void> resync() const;

  std::string name_;
  std::vector<std::string> namespace_;
  std::string id_;
  std::string uri_;
  DatasetConsistencyWrapper dataset_;
  std::optional<std::chrono::nanoseconds> read_consistency_interval_;
  std::shared_ptr<const torvo::ns::Namespace> namespace_client_;  // as given to open
  bool server_side_query_enabled_ = false;
  std::shared_ptr<const EmbeddingRegistry> embedding_registry_;
};

// The query handed to the table's namespace as a request, and the table's rows decoded from the
// namespace's answer. Refused: Substrait filters and selections of SQL texts.
Result<query::exec::SendableRecordBatchStream> run_server_query(const NativeTable& table,
                                                                const TableQuery& request);

// "5", "2.5", "0.25": seconds in their shortest decimal form.
std::string interval_seconds_text(std::chrono::nanoseconds interval);
// The interval's seconds as a 64-bit float (whole seconds plus the nanoseconds over 10^9), in
// the shortest plain decimal that reads back as that float (a table's display form):
// 100000000.000000001 s shows as 100000000.
std::string interval_float_seconds_text(std::chrono::nanoseconds interval);

}  // namespace torvodb
