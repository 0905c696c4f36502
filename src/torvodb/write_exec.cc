/*
 * Feeds record batches from a source into a query plan and writes that plan's output into a table
 * as one commit. Batches leave the source through a stream that reports each one to the shared
 * progress tracker, then reach the insert through a metering wrapper. Each partition's write is
 * delayed until its output stream is first pulled; it then leaves an uncommitted transaction in a
 * list shared by the node's partitions. The partition that brings the list to the partition count
 * merges the transactions and commits. Every output stream must therefore be drained: while one
 * partition has not finished, nothing is committed.
 */
#include "torvodb/write_exec.h"

#include <fmt/format.h>

#include <utility>

#include "platform/arrow/builder.h"
#include "platform/base/caller_code.h"
#include "torvo/core/debug_text.h"
#include "torvo/dataset/commit/commit_builder.h"
#include "torvo/dataset/commit/transaction_text.h"
#include "torvo/dataset/node_debug.h"
#include "torvo/dataset/write/params_text.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/sql/input_stream.h"
#include "torvo/sql/query_error.h"

namespace torvodb {

namespace qe = query::exec;

namespace {

// Sums the columns' in-memory sizes, so the bytes in a progress report measure the Arrow data
// handed on, not the size of the files written.
uint64_t batch_bytes(const arrow::RecordBatch& batch) {
  uint64_t bytes = 0;
  for (const auto& column : batch.columns()) bytes += static_cast<uint64_t>(column->memory_size());
  return bytes;
}

// Turns the source's items into the engine's form and reports each batch to the tracker.
class SourceStream final : public qe::RecordBatchStream {
 public:
  SourceStream(arrow::SchemaRef schema, qe::SendableRecordBatchStream inner,
               std::shared_ptr<WriteProgressTracker> progress)
      : schema_(std::move(schema)), inner_(std::move(inner)), progress_(std::move(progress)) {}
  arrow::SchemaRef schema() const override { return schema_; }
  query::Result<std::optional<arrow::RecordBatch>> next() override {
    auto item = inner_->next();
    // Only a real batch is reported. An error, the end of the stream, or any item when there is no
    // tracker passes through unchanged.
    if (item && *item && progress_) {
      // A throwing callback fails this batch's item rather than unwinding through the plan's
      // threads. The stream then goes on like after any failed item: the insert reading it ends
      // its write at that first error and nothing of the add is committed, so no row is ever
      // written without being reported, nor a partial write reported as done.
      auto reported = progress_->record_batch(**item);
      if (!reported) return std::unexpected(to_query_error(std::move(reported).error()));
    }
    return item;
  }
  std::pair<int64_t, std::optional<int64_t>> size_hint() const override {
    return inner_->size_hint();
  }

 private:
  arrow::SchemaRef schema_;
  qe::SendableRecordBatchStream inner_;
  std::shared_ptr<WriteProgressTracker> progress_;
};

// Yields one item, computed on the first pull.
class OnceStream final : public qe::RecordBatchStream {
 public:
  explicit OnceStream(std::function<query::Result<arrow::RecordBatch>()> make)
      : make_(std::move(make)) {}
  arrow::SchemaRef schema() const override { return InsertExec::count_schema(); }
  query::Result<std::optional<arrow::RecordBatch>> next() override {
    // An empty function means the item was already handed out, so later pulls see the end of the
    // stream.
    if (!make_) return std::nullopt;
    auto make = std::move(make_);
    // Cleared before the call, because a moved-from std::function is not guaranteed to be empty.
    // It also means a failed computation yields its error once and then the end; the write is not
    // run a second time.
    make_ = nullptr;
    TRY_ASSIGN(auto batch, make());
    return std::optional<arrow::RecordBatch>(std::move(batch));
  }
  std::pair<int64_t, std::optional<int64_t>> size_hint() const override {
    // Exact on both sides: 1 before the first pull, 0 after it, whether or not that pull
    // succeeded.
    int64_t left = make_ ? 1 : 0;
    return {left, left};
  }

 private:
  std::function<query::Result<arrow::RecordBatch>()> make_;
};

// The input as the insert reads it, measured into the partition's baseline metrics: the time
// of every poll, and the rows, batches and in-memory bytes it yields; its end or an error marks
// the end time.
qe::SendableRecordBatchStream metered_input(qe::SendableRecordBatchStream input,
                                            qe::BaselineMetrics baseline) {
  auto schema = input->schema();
  // The closure below has to own the stream. A shared_ptr capture keeps the closure copyable,
  // which a captured unique_ptr would not.
  auto shared = std::shared_ptr<qe::RecordBatchStream>(std::move(input));
  return std::make_unique<qe::FunctionStream>(
      std::move(schema),
      [shared, baseline]() -> query::Result<std::optional<qe::RecordBatch>> {
        query::Result<std::optional<qe::RecordBatch>> item = std::nullopt;
        {
          // The inner block limits the timer to the poll itself, so the bookkeeping after it is
          // not counted as time spent on input.
          const auto timer = baseline.timer();
          item = shared->next();
        }
        if (!item) {
          baseline.done();
          return item;
        }
        return baseline.record_poll(std::move(item));
      });
}

// Counts the live rows of the fragments a transaction adds; any operation other than an append or
// overwrite counts 0. A fragment with 10 physical rows and 3 deleted adds 7. One without a
// physical row count adds nothing, and neither does one whose deletion file does not say how many
// rows it removes.
uint64_t rows_of(const torvo::table::Transaction& transaction) {
  const std::vector<torvo::table::Fragment>* fragments = nullptr;
  if (const auto* append = transaction.as<torvo::table::op::Append>())
    fragments = &append->fragments;
  if (const auto* over = transaction.as<torvo::table::op::Overwrite>())
    fragments = &over->fragments;
  if (!fragments) return 0;
  uint64_t rows = 0;
  for (const auto& f : *fragments) {
    if (!f.physical_rows) continue;
    if (!f.deletion_file) {
      rows += *f.physical_rows;
    } else if (f.deletion_file->num_deleted_rows &&
               *f.deletion_file->num_deleted_rows <= *f.physical_rows) {
      // More deleted rows than rows is a broken record: it counts nothing rather than wrapping.
      rows += *f.physical_rows - *f.deletion_file->num_deleted_rows;
    }
  }
  return rows;
}

// Returns a pointer into the transaction itself, valid only while that transaction stays alive and
// unmoved. Null means the operation is neither an append nor an overwrite.
std::vector<torvo::table::Fragment>* mutable_fragments(torvo::table::Transaction& transaction) {
  if (auto* append = transaction.as<torvo::table::op::Append>()) return &append->fragments;
  if (auto* over = transaction.as<torvo::table::op::Overwrite>()) return &over->fragments;
  return nullptr;
}

query::QueryError engine_error(const torvo::TorvoError& error) {
  return query::QueryError::external(error);
}

}  // namespace

Result<void> WriteProgressTracker::record_batch(const arrow::RecordBatch& batch) {
  const uint64_t bytes = batch_bytes(batch);
  // Held from the counting through the callback, so snapshots reach the callback in the order they
  // were taken. With two batches of 3 and 2 rows it sees 3 and then 5, even if two threads report
  // them at the same moment.
  std::lock_guard callback_lock(callback_mu_);
  WriteProgress progress;
  {
    std::lock_guard counters(counters_mu_);
    output_rows_ += static_cast<uint64_t>(batch.num_rows());
    output_bytes_ += bytes;
    progress = snapshot_locked(false);
  }
  if (!callback_) return {};
  // The callback is the caller's code and may throw; an exception crossing the engine would skip
  // the write's clean-up, and on a partition thread end the process.
  return base::call_caller(
      [&]() -> Result<void> {
        callback_(progress);
        return {};
      },
      [](const std::string& what) {
        return fail(
            Error::runtime(fmt::format("The progress callback threw an exception: {}", what)));
      });
}

void WriteProgressTracker::report_final_progress() {
  std::lock_guard callback_lock(callback_mu_);
  WriteProgress progress;
  {
    std::lock_guard counters(counters_mu_);
    progress = snapshot_locked(true);
    // When the total was not known up front, the final report uses the rows counted so far: after
    // 5 rows it says 5 of 5. A total given at construction is kept even if fewer rows were
    // written.
    if (!progress.total_rows) progress.total_rows = output_rows_;
  }
  if (callback_) base::call_caller([&] { callback_(progress); }, [](const std::string&) {});
}

WriteProgress WriteProgressTracker::snapshot_locked(bool done) {
  WriteProgress p;
  p.total_rows = total_rows_;
  auto now = std::chrono::steady_clock::now();
  p.elapsed = now > start_ ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_)
                           : std::chrono::nanoseconds(0);
  p.output_rows = output_rows_;
  p.output_bytes = output_bytes_;
  // The task counts are atomics outside counters_mu_, so they may change between these two loads
  // and need not match the row and byte counts of the same snapshot.
  p.active_tasks = active_tasks.load();
  p.total_tasks = total_tasks.load();
  p.done = done;
  return p;
}

// Members are initialized in declaration order, and num_rows_ is declared before source_. That
// order matters: the row count is read through the parameter before the parameter is moved from.
ScannableExec::ScannableExec(qe::PlanProperties props,
                             std::shared_ptr<const RecordBatchSource> source,
                             std::shared_ptr<WriteProgressTracker> progress)
    : ExecBase(std::move(props)),
      num_rows_(source->num_rows()),
      source_(std::move(source)),
      progress_(std::move(progress)) {}

std::shared_ptr<const ScannableExec> ScannableExec::make(
    std::shared_ptr<const RecordBatchSource> source,
    std::shared_ptr<WriteProgressTracker> progress) {
  // The schema is read here, before the source is moved into the node below.
  qe::PlanProperties props(qe::EquivalenceProperties(source->schema()),
                           qe::Partitioning::unknown(1), qe::EmissionType::kIncremental,
                           qe::Boundedness::kBounded);
  // The constructor is private, so std::make_shared could not call it; the node is created with
  // new inside this member.
  return std::shared_ptr<const ScannableExec>(
      new ScannableExec(std::move(props), std::move(source), std::move(progress)));
}

namespace {
std::string optional_count(const std::optional<uint64_t>& n) {
  return n ? fmt::format("Some({})", *n) : std::string("None");
}
}  // namespace

std::string ScannableExec::debug_string() const {
  return fmt::format("ScannableExec {{ schema: {}, num_rows: {} }}", schema()->to_string(),
                     optional_count(num_rows_));
}

std::string ScannableExec::fmt_as(qe::DisplayFormatType) const {
  return "ScannableExec: num_rows=" + optional_count(num_rows_);
}

query::Result<qe::ExecutionPlanRef> ScannableExec::with_new_children(
    std::vector<qe::ExecutionPlanRef> children) const {
  // A leaf has nothing to replace, so an empty list returns this same node, and its source and
  // tracker stay shared.
  if (!children.empty()) {
    return query::fail(query::QueryError::internal("ScannableExec does not have children"));
  }
  return shared_from_this();
}

query::Result<qe::SendableRecordBatchStream> ScannableExec::execute(
    int partition, const qe::TaskContextRef&) const {
  if (partition != 0) {
    return query::fail(query::QueryError::internal(
        fmt::format("ScannableExec only supports partition 0, got {}", partition)));
  }
  qe::SendableRecordBatchStream scanned;
  {
    // Partitions of different plans may start scans on the same node at once. The lock covers only
    // the creation of the stream; batches are later pulled without it.
    std::lock_guard lock(source_mu_);
    scanned = source_->scan();
  }
  return qe::SendableRecordBatchStream(
      std::make_unique<SourceStream>(schema(), std::move(scanned), progress_));
}

query::Result<qe::Statistics> ScannableExec::statistics() const {
  return qe::Statistics::new_unknown(*schema());
}

query::Result<qe::Statistics> ScannableExec::partition_statistics(std::optional<int>) const {
  auto stats = qe::Statistics::new_unknown(*schema());
  // A source's count past what a count of the statistics holds is unknown, not a negative one.
  if (num_rows_ && *num_rows_ <= static_cast<uint64_t>(INT64_MAX)) {
    stats.num_rows = qe::Precision::exact(static_cast<int64_t>(*num_rows_));
  }
  stats.column_statistics.clear();
  return stats;
}

const arrow::SchemaRef& InsertExec::count_schema() {
  // Built once, on first use, with initialization that C++ makes thread-safe. The plan properties,
  // the output stream and the count batch all take this one schema, so they cannot disagree.
  static const arrow::SchemaRef schema =
      arrow::Schema::make({arrow::Field("count", arrow::DataType::uint64(), false)});
  return schema;
}

InsertExec::InsertExec(qe::PlanProperties props, DatasetConsistencyWrapper wrapper,
                       DatasetPtr dataset, qe::ExecutionPlanRef input, torvo::WriteParams params)
    : ExecBase(std::move(props)),
      wrapper_(std::move(wrapper)),
      dataset_(std::move(dataset)),
      input_(std::move(input)),
      params_(std::move(params)),
      partials_(std::make_shared<Partials>()) {}

std::shared_ptr<const InsertExec> InsertExec::make(DatasetConsistencyWrapper wrapper,
                                                   DatasetPtr dataset, qe::ExecutionPlanRef input,
                                                   torvo::WriteParams params) {
  // The output has as many partitions as the input, since each input partition is written by its
  // own task and yields its own count row. Emission is final because that count is known only
  // after the partition's input has been consumed.
  const int n = input->properties().output_partitioning().partition_count();
  qe::PlanProperties props(qe::EquivalenceProperties(count_schema()), qe::Partitioning::unknown(n),
                           qe::EmissionType::kFinal, qe::Boundedness::kBounded);
  return std::shared_ptr<const InsertExec>(new InsertExec(std::move(props), std::move(wrapper),
                                                          std::move(dataset), std::move(input),
                                                          std::move(params)));
}

std::string InsertExec::debug_string() const {
  return fmt::format(
      "InsertExec {{ ds_wrapper: {}, dataset: {}, input: {}, write_params: {}, properties: {}, "
      "partial_transactions: {}, metrics: {} }}",
      wrapper_.debug_string(), torvo::dataset_debug_text(dataset_.get()), input_->debug_string(),
      torvo::write_params_text(params_), torvo::properties_debug_text(properties()),
      partial_transactions_text(), torvo::metrics_debug_text(metrics_));
}

std::string InsertExec::fmt_as(qe::DisplayFormatType format) const {
  if (format == qe::DisplayFormatType::kTreeRender) return "InsertExec";
  return "InsertExec: mode=" + std::string(torvo::write_mode_name(params_.mode));
}

std::string InsertExec::partial_transactions_text(bool pretty) const {
  return pending_transactions_text(partials_->mu, partials_->transactions, pretty);
}

std::string pending_transactions_text(std::mutex& mu,
                                      const std::vector<torvo::table::Transaction>& transactions,
                                      bool pretty) {
  std::optional<torvo::DebugValue> data;
  // The calling thread must not already hold the mutex, as try_lock on an owned std::mutex is
  // undefined. The list is turned into debug values under the lock, and the text is rendered after
  // it is released.
  if (std::unique_lock lock(mu, std::try_to_lock); lock.owns_lock()) {
    std::vector<torvo::DebugValue> items;
    items.reserve(transactions.size());
    for (const auto& t : transactions) items.push_back(torvo::commit::debug_value(t));
    data = torvo::DebugValue::list(std::move(items));
  }
  return torvo::mutex_debug_value(std::move(data), torvo::DebugValue::text("<locked>"))
      .render(pretty);
}

query::Result<qe::ExecutionPlanRef> InsertExec::with_new_children(
    std::vector<qe::ExecutionPlanRef> children) const {
  if (children.size() != 1) {
    return query::fail(query::QueryError::internal("InsertExec requires exactly one child"));
  }
  // The rebuilt node starts with an empty transaction list of its own, so partitions run on it are
  // never counted together with those of this node.
  return qe::ExecutionPlanRef(make(wrapper_, dataset_, std::move(children[0]), params_));
}

query::Result<qe::SendableRecordBatchStream> InsertExec::execute(
    int partition, const qe::TaskContextRef& context) const {
  // The input's stream is opened right away, so an error in opening it is returned here. Reading
  // and writing wait for the first pull of the returned stream.
  TRY_ASSIGN(auto input, input_->execute(partition, context));
  const auto partitions =
      static_cast<size_t>(input_->properties().output_partitioning().partition_count());
  qe::BaselineMetrics baseline(metrics_, partition);
  // OnceStream keeps its work in a std::function, which needs a copyable closure, so the move-only
  // input stream is held through a shared_ptr.
  auto shared_input = std::make_shared<qe::SendableRecordBatchStream>(
      metered_input(std::move(input), std::move(baseline)));
  // Captures copies and shared pointers instead of the node itself, so the write can still run
  // after the plan node has been destroyed.
  auto run = [shared_input, dataset = dataset_, params = params_, partials = partials_, partitions,
              wrapper = wrapper_]() mutable -> query::Result<arrow::RecordBatch> {
    TRY_ASSIGN(uint64_t rows, write_and_commit(std::move(*shared_input), dataset, params, partials,
                                               partitions, wrapper));
    arrow::UInt64Builder count;
    count.append(rows);
    TRY_ASSIGN(auto column, count.finish());
    return arrow::RecordBatch::make(count_schema(), std::vector<arrow::ArrayRef>{column});
  };
  return qe::SendableRecordBatchStream(std::make_unique<OnceStream>(std::move(run)));
}

query::Result<uint64_t> InsertExec::write_and_commit(qe::SendableRecordBatchStream input,
                                                     DatasetPtr dataset, torvo::WriteParams params,
                                                     std::shared_ptr<Partials> partials,
                                                     size_t partitions,
                                                     DatasetConsistencyWrapper wrapper) {
  auto prepared = torvo::sql::prepare_input_stream(std::move(input));
  if (!prepared) return query::fail(engine_error(prepared.error()));
  auto written = torvo::InsertBuilder(dataset).with_params(params).execute_uncommitted(
      std::move(prepared->stream), std::move(prepared->schema));
  if (!written) return query::fail(engine_error(written.error()));
  // Counted before the transaction is moved into the shared list, where another partition may take
  // it.
  const uint64_t rows = rows_of(written->transaction);

  std::vector<torvo::table::Transaction> taken;
  {
    // Adding and checking the size under one lock lets a single partition see the full count. With
    // 3 partitions, the first two to finish see 1 and 2 and return their rows; the third sees 3
    // and takes the list. A partition that failed earlier never adds its transaction, so the count
    // is not reached. The swap also lets the commit run without the lock.
    std::lock_guard lock(partials->mu);
    partials->transactions.push_back(std::move(written->transaction));
    if (partials->transactions.size() == partitions) taken.swap(partials->transactions);
  }
  if (taken.empty()) return rows;  // another partition commits

  // The last partition's transaction is the base; the others' fragments follow its own.
  torvo::table::Transaction base = std::move(taken.back());
  taken.pop_back();
  auto* fragments = mutable_fragments(base);
  if (!fragments) {
    return query::fail(
        query::QueryError::internal("Unsupported operation type for getting mutable fragments"));
  }
  for (auto& other : taken) {
    if (auto* more = mutable_fragments(other)) {
      // The others follow in the order they finished, not by partition number: if partitions 2, 0
      // and 1 finish in that order, the fragments are those of 1, then 2, then 0.
      for (auto& f : *more) fragments->push_back(std::move(f));
    }
  }
  torvo::commit::CommitBuilder commit{std::shared_ptr<const torvo::Dataset>(dataset)};
  // The table's caches serve the commit's reads of the manifests.
  commit.session = dataset->session();
  auto committed = std::move(commit).execute(std::move(base));
  // A failed commit shows up only on this partition's stream; the others have already returned
  // their row counts.
  if (!committed) return query::fail(engine_error(committed.error()));
  // Reached only after a successful commit, so a failed one does not replace the wrapper's latest
  // dataset. The value returned next is still this partition's own row count, not the total of the
  // commit.
  wrapper.set_latest(std::move(*committed));
  return rows;
}

}  // namespace torvodb
