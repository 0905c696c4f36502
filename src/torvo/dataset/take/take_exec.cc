#include "torvo/dataset/take/take_exec.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <unordered_map>

#include "platform/arrow/array.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/gather.h"
#include "platform/arrow/compute/selection.h"
#include "platform/runtime/buffered.h"
#include "torvo/core/cpu_pool.h"
#include "torvo/core/system_columns.h"
#include "torvo/core/utf8.h"
#include "torvo/dataset/node_debug.h"
#include "torvo/dataset/take/fragment_take.h"
#include "torvo/dataset/take/take_rows.h"
#include "torvo/dataset/take/taker_cache.h"
#include "torvo/io/io_runtime.h"
#include "torvo/io/scheduler.h"
#include "torvo/sql/query_error.h"

namespace torvo::take {

using query::QueryError;
using query::exec::DisplayFormatType;
using query::exec::ExecutionPlanRef;
using query::exec::RecordBatch;

namespace {

QueryError external(const TorvoError& error) { return sql::to_query_error(error); }

// A batch of at most this many rows is taken on the thread that asks for it, its fragments one
// after another: handing a take of a few rows to the I/O pool costs more than the take.
constexpr int64_t kInlineTakeRows = 256;
// Batches a stream takes on its own thread before it hands the rest to the pool, where they are
// taken several at once.
constexpr size_t kInlineTakeBatches = 4;
// A take of one vector column (a search's candidates, re-ranked) of up to this many rows is
// also taken on the asking thread: its fragments are still taken at once (take_batch), and
// they are mostly copied from kept whole columns, so the hop to the pool would cost more.
constexpr int64_t kInlineVectorTakeRows = 4096;

bool one_vector_column(const Schema& schema) {
  if (schema.fields.size() != 1) return false;
  auto type = schema.fields.front().data_type();
  return type && type->id() == arrow::TypeId::kFixedSizeList;
}

template <class T>
query::Result<T> lift(Result<T> r) {
  if (!r) return query::fail(external(r.error()));
  return std::move(*r);
}

bool has_column(const arrow::Schema& schema, std::string_view name) {
  return schema.find_field(name) != nullptr;
}

// The column of `field` from the input (kept) merged with the fetched one: struct children
// missing from the input come from the fetched column.
Result<arrow::ArrayRef> merge_column(const arrow::Field& field, const arrow::ArrayRef& kept,
                                     const arrow::ArrayRef& fetched, int64_t rows) {
  if (!kept) return fetched ? fetched : arrow::new_null_array(field.type(), rows);
  if (!fetched || field.type().id() != arrow::TypeId::kStruct ||
      kept->type_id() != arrow::TypeId::kStruct || fetched->type_id() != arrow::TypeId::kStruct) {
    return kept;
  }
  const auto& a = kept->as<arrow::StructArray>();
  const auto& b = fetched->as<arrow::StructArray>();
  std::vector<arrow::ArrayRef> children;
  for (const auto& child : field.type().fields()) {
    TRY_ASSIGN(auto merged, merge_column(child, a.field_by_name(child.name()),
                                         b.field_by_name(child.name()), rows));
    children.push_back(std::move(merged));
  }
  TRY_ASSIGN(auto out, arrow::StructArray::make(field.type().fields(), std::move(children), rows,
                                                kept->nulls()));
  return arrow::ArrayRef(out);
}

// The rows one take reads of one fragment.
struct FragmentRead {
  std::shared_ptr<const FragmentTaker> reader;
  std::vector<uint32_t> offsets;  // ascending
};

// A batch's row addresses: from _rowaddr, else from _rowid through the row-id index; `keep`
// marks the rows whose id the table still holds when some of them it does not.
struct BatchAddresses {
  std::shared_ptr<const arrow::UInt64Array> addrs;
  std::optional<std::vector<bool>> keep;
};

}  // namespace

// What every batch take of one partition stream shares.
struct TakeSharedState {
  std::shared_ptr<const Dataset> dataset;
  std::shared_ptr<const Schema> schema_to_take;
  // The row version columns to fetch (the others come from the input).
  TakeColumns columns;
  arrow::SchemaRef output_schema;
  // Made at the first fragment that is not kept open from an earlier take.
  std::shared_ptr<io::ScanScheduler> scheduler;
  std::mutex mu;  // guards readers and scheduler
  std::unordered_map<uint32_t, std::shared_ptr<const FragmentTaker>> readers;
  query::exec::MetricRef batches_processed;
  query::exec::MetricRef output_rows;
  query::exec::MetricRef elapsed_compute;

  Result<std::shared_ptr<const FragmentTaker>> get_fragment_reader(uint32_t id);
  Result<BatchAddresses> addresses_of(const RecordBatch& input) const;
  Result<RecordBatch> take_batch(const RecordBatch& batch);
  Result<std::optional<PassingTake::KeptRows>> kept_rows(const RecordBatch& input);
  // The rows at `addrs` (in that order) copied from the reads' kept whole columns; nullopt
  // when a read's rows cannot be copied from one (a deleted row, or a column not kept).
  Result<std::optional<RecordBatch>> copy_from_whole_columns(std::span<const FragmentRead> reads,
                                                             std::span<const uint64_t> addrs) const;
  // The input's columns merged with the fetched `rows`.
  Result<RecordBatch> finish_batch(const RecordBatch& to_extend, RecordBatch rows);
};

Result<std::shared_ptr<const FragmentTaker>> TakeSharedState::get_fragment_reader(uint32_t id) {
  {
    std::lock_guard lock(mu);
    if (auto it = readers.find(id); it != readers.end()) return it->second;
  }
  const table::Fragment* fragment = dataset->fragment(id);
  if (!fragment) {
    const auto& manifest = dataset->manifest();
    return fail(TorvoError::execution(
        fmt::format("The input to a take operation specified fragment id {} but this fragment "
                    "does not exist in the dataset (uri={}, version={}, manifest={}, branch={})",
                    id, dataset->uri(), manifest.version, dataset->location().path.as_str(),
                    manifest.branch.value_or("main"))));
  }
  FragmentReadConfig config;
  {
    std::lock_guard lock(mu);
    if (!scheduler) {
      TRY_ASSIGN(auto io_config, io::SchedulerConfig::for_io_parallelism(*dataset->store()));
      TRY_ASSIGN(scheduler, io::ScanScheduler::make(dataset->store(), io_config));
    }
    config.shared_scheduler = scheduler;
  }
  // Readers opened by an earlier take of this version are reused, by this stream and by later
  // ones; a new one is kept for later. Opening a fragment reads its files' metadata, which a
  // query taking a few rows per batch would otherwise repeat for every stream.
  TRY_ASSIGN(auto reader,
             cached_fragment_taker(*dataset, *fragment, *schema_to_take, columns, config));
  std::lock_guard lock(mu);
  readers[id] = reader;
  return reader;
}

namespace {

class ComputeTimer {
 public:
  explicit ComputeTimer(query::exec::Metric* m) : m_(m), start_(std::chrono::steady_clock::now()) {}
  ~ComputeTimer() { stop(); }
  void stop() {
    if (!m_) return;
    m_->add(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                 start_)
                .count());
    m_ = nullptr;
  }

 private:
  query::exec::Metric* m_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

Result<BatchAddresses> TakeSharedState::addresses_of(const RecordBatch& input) const {
  // Row addresses: _rowaddr wins over _rowid.
  std::shared_ptr<const arrow::UInt64Array> addr_array;
  std::vector<uint64_t> looked_up;
  std::optional<std::vector<bool>> keep;
  auto as_u64 = [](const arrow::ArrayRef& column,
                   std::string_view name) -> Result<std::shared_ptr<const arrow::UInt64Array>> {
    if (column->type_id() != arrow::TypeId::kUInt64) {
      return fail(TorvoError::invalid_input(
          fmt::format("column {} must be UInt64, not {}", name, column->type().to_string())));
    }
    // A null names no row; the value under it is no address, so it is refused, not read.
    if (column->null_count() > 0) {
      int64_t row = 0;
      while (!column->is_null(row)) ++row;
      return fail(TorvoError::invalid_input(
          fmt::format("column {} of a take's input holds a null at row {}", name, row)));
    }
    return std::static_pointer_cast<const arrow::UInt64Array>(column);
  };
  if (auto column = input.column_by_name(kRowAddrColumn)) {
    TRY_ASSIGN(addr_array, as_u64(column, kRowAddrColumn));
  } else {
    auto ids = input.column_by_name(kRowIdColumn);
    if (!ids) return fail(TorvoError::internal("Expected option to have value"));
    TRY_ASSIGN(auto id_array, as_u64(ids, kRowIdColumn));
    TRY_ASSIGN(auto index, load_row_id_index(*dataset));
    if (!index) {
      addr_array = id_array;
    } else {
      std::vector<bool> found(static_cast<size_t>(id_array->length()));
      bool all = true;
      looked_up.reserve(found.size());
      for (int64_t i = 0; i < id_array->length(); ++i) {
        if (auto addr = index->get(id_array->value(i))) {
          looked_up.push_back(*addr);
          found[static_cast<size_t>(i)] = true;
        } else {
          all = false;
        }
      }
      if (!all) keep = std::move(found);
      addr_array = arrow::UInt64Array::from_values(looked_up);
    }
  }
  return BatchAddresses{std::move(addr_array), std::move(keep)};
}

Result<RecordBatch> TakeSharedState::take_batch(const RecordBatch& input) {
  ComputeTimer timer(elapsed_compute.get());
  TRY_ASSIGN(auto resolved, addresses_of(input));
  const auto& addr_array = resolved.addrs;
  const auto& keep = resolved.keep;
  RecordBatch to_extend = input;
  if (keep) {
    // Rows whose id the table no longer holds leave the output without an error.
    auto mask = arrow::BooleanArray::from_values(*keep);
    TRY_ASSIGN(to_extend, arrow::compute::filter_record_batch(input, *mask));
  }
  std::span<const uint64_t> addrs = addr_array->values();

  // Ascending, distinct addresses to read, and how to put the rows back.
  bool ascending = true;
  for (size_t i = 1; i < addrs.size() && ascending; ++i) ascending = addrs[i - 1] < addrs[i];
  std::vector<uint64_t> unique;
  std::vector<uint32_t> restore;  // per input row: its row among those read
  if (ascending) {
    unique.assign(addrs.begin(), addrs.end());
  } else {
    std::vector<uint32_t> order(addrs.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t x, uint32_t y) { return addrs[x] < addrs[y]; });
    restore.resize(addrs.size());
    for (uint32_t p : order) {
      if (unique.empty() || unique.back() != addrs[p]) unique.push_back(addrs[p]);
      restore[p] = static_cast<uint32_t>(unique.size() - 1);
    }
  }

  // One take per fragment, in ascending fragment id.
  std::vector<FragmentRead> reads;
  for (uint64_t addr : unique) {
    const auto id = static_cast<uint32_t>(addr >> 32);
    if (reads.empty() || reads.back().reader->fragment_id() != id) {
      TRY_ASSIGN(auto reader, get_fragment_reader(id));
      reads.push_back({std::move(reader), {}});
    }
    reads.back().offsets.push_back(static_cast<uint32_t>(addr));
  }
  timer.stop();
  if (reads.empty()) return RecordBatch::make_empty(output_schema);

  std::vector<RecordBatch> fetched;
  // Rows copied from kept whole columns cost less than handing the fragments to the pool.
  const bool copies = std::all_of(reads.begin(), reads.end(), [](const FragmentRead& read) {
    return read.reader->keeps_whole_column();
  });
  if (copies) {
    TRY_ASSIGN(auto copied, copy_from_whole_columns(reads, addrs));
    if (copied) {
      ComputeTimer merge_timer(elapsed_compute.get());
      return finish_batch(to_extend, std::move(*copied));
    }
  }
  // The reads go through the fragments' takers at their readers' own priority, not at one
  // of this batch's number: a taker is kept for later streams and versions (taker_cache.h), its
  // readers opened once, and at most the stream's queue of batches is in flight, whose results
  // leave in input order whatever order their reads finish in.
  if (reads.size() == 1 || static_cast<int64_t>(unique.size()) <= kInlineTakeRows || copies) {
    for (const auto& read : reads) {
      TRY_ASSIGN(auto batch, read.reader->take_offsets(read.offsets));
      fetched.push_back(std::move(batch));
    }
  } else {
    const size_t n = reads.size();
    auto jobs = runtime::buffered_map(
        io::io_pool(), n, std::move(reads),
        [](FragmentRead read) { return read.reader->take_offsets(read.offsets); },
        runtime::BufferedOrder::kOrdered);
    while (auto joined = jobs.next()) {
      if (!*joined) {
        return fail(
            TorvoError::internal("fragment take ended abnormally: " + joined->error().to_string()));
      }
      Result<RecordBatch>& batch = **joined;
      if (!batch) return fail(std::move(batch).error());
      fetched.push_back(std::move(*batch));
    }
  }
  ComputeTimer merge_timer(elapsed_compute.get());
  RecordBatch rows = fetched.front();
  if (fetched.size() > 1) {
    TRY_ASSIGN(rows, arrow::compute::concat_batches(fetched.front().schema(), fetched));
  }
  // A row the version no longer holds leaves the read shorter than the input.
  if (static_cast<size_t>(rows.num_rows()) != unique.size()) {
    return fail(TorvoError::arrow(
        fmt::format("Attempt to merge two RecordBatch with different sizes: {} != {}",
                    to_extend.num_rows(), rows.num_rows())));
  }
  if (!ascending) {
    auto indices = arrow::UInt32Array::from_values(restore);
    TRY_ASSIGN(rows, arrow::compute::take_record_batch(rows, *indices));
  }
  return finish_batch(to_extend, std::move(rows));
}

Result<std::optional<RecordBatch>> TakeSharedState::copy_from_whole_columns(
    std::span<const FragmentRead> reads, std::span<const uint64_t> addrs) const {
  std::vector<std::shared_ptr<const RecordBatch>> wholes;
  std::vector<const arrow::ArrayData*> sources;
  wholes.reserve(reads.size());
  sources.reserve(reads.size());
  for (const auto& read : reads) {
    TRY_ASSIGN(auto whole, read.reader->whole_column_for(read.offsets));
    if (!whole) return std::optional<RecordBatch>();
    sources.push_back(whole->column(0)->data().get());
    wholes.push_back(std::move(whole));
  }
  // The rows in input order straight from the kept columns: one copy, where reading per
  // fragment, joining the fragments and putting the rows back in order made three.
  std::vector<arrow::compute::internal::Piece> pieces;
  pieces.reserve(addrs.size());
  for (uint64_t addr : addrs) {
    const auto id = static_cast<uint32_t>(addr >> 32);
    const auto it = std::lower_bound(
        reads.begin(), reads.end(), id,
        [](const FragmentRead& read, uint32_t f) { return read.reader->fragment_id() < f; });
    arrow::compute::internal::push_piece(pieces,
                                         {static_cast<int32_t>(it - reads.begin()),
                                          static_cast<int64_t>(static_cast<uint32_t>(addr)), 1});
  }
  const auto& schema = reads.front().reader->output_schema();
  TRY_ASSIGN(auto column,
             arrow::compute::internal::gather(schema->field(0).type(), sources, pieces));
  const auto rows = static_cast<int64_t>(addrs.size());
  TRY_ASSIGN(auto batch, RecordBatch::make(schema, {arrow::make_array(std::move(column))},
                                           arrow::RecordBatchOptions{true, rows}));
  return std::optional<RecordBatch>(std::move(batch));
}

Result<std::optional<PassingTake::KeptRows>> TakeSharedState::kept_rows(const RecordBatch& input) {
  TRY_ASSIGN(auto resolved, addresses_of(input));
  if (resolved.keep || resolved.addrs->null_count() > 0) {
    return std::optional<PassingTake::KeptRows>();
  }
  std::span<const uint64_t> addrs = resolved.addrs->values();
  // The rows of each fragment named, in the order of their first row.
  std::vector<FragmentRead> reads;
  std::vector<uint32_t> read_of(addrs.size());
  for (size_t i = 0; i < addrs.size(); ++i) {
    const auto id = static_cast<uint32_t>(addrs[i] >> 32);
    size_t r = 0;
    while (r < reads.size() && reads[r].reader->fragment_id() != id) ++r;
    if (r == reads.size()) {
      TRY_ASSIGN(auto reader, get_fragment_reader(id));
      if (!reader->keeps_whole_column()) return std::optional<PassingTake::KeptRows>();
      reads.push_back({std::move(reader), {}});
    }
    reads[r].offsets.push_back(static_cast<uint32_t>(addrs[i]));
    read_of[i] = static_cast<uint32_t>(r);
  }
  PassingTake::KeptRows out;
  std::vector<const uint8_t*> starts;
  std::vector<int64_t> widths;
  for (const auto& read : reads) {
    TRY_ASSIGN(auto whole, read.reader->whole_column_for(read.offsets));
    if (!whole) return std::optional<PassingTake::KeptRows>();
    const arrow::ArrayData& column = *whole->column(0)->data();
    // A vector column's values lie in its child; a number column's in its own buffer.
    const arrow::ArrayData& values =
        column.type.id() == arrow::TypeId::kFixedSizeList ? *column.children.at(0) : column;
    const int64_t per_row =
        column.type.id() == arrow::TypeId::kFixedSizeList ? column.type.list_size() : 1;
    const auto width = values.type.value_byte_width();
    if (column.null_count != 0 || values.null_count != 0 || !width || values.buffers.size() < 2) {
      return std::optional<PassingTake::KeptRows>();
    }
    widths.push_back(*width * per_row);
    starts.push_back(values.buffers[1]->data() +
                     (values.offset + column.offset * per_row) * *width);
    out.held.push_back(std::move(whole));
  }
  if (std::adjacent_find(widths.begin(), widths.end(), std::not_equal_to<>()) != widths.end()) {
    return std::optional<PassingTake::KeptRows>();
  }
  out.row_bytes = widths.empty() ? 0 : static_cast<size_t>(widths.front());
  out.rows.reserve(addrs.size());
  for (size_t i = 0; i < addrs.size(); ++i) {
    const uint32_t r = read_of[i];
    out.rows.push_back(starts[r] +
                       static_cast<int64_t>(static_cast<uint32_t>(addrs[i])) * widths[r]);
  }
  return std::optional<PassingTake::KeptRows>(std::move(out));
}

Result<RecordBatch> TakeSharedState::finish_batch(const RecordBatch& to_extend, RecordBatch rows) {
  output_rows->add(rows.num_rows());
  batches_processed->add(1);

  std::vector<arrow::ArrayRef> columns;
  for (const auto& field : output_schema->fields()) {
    TRY_ASSIGN(auto column, merge_column(field, to_extend.column_by_name(field.name()),
                                         rows.column_by_name(field.name()), rows.num_rows()));
    columns.push_back(std::move(column));
  }
  TRY_ASSIGN(auto out,
             RecordBatch::make(
                 arrow::Schema::make(output_schema->fields(), to_extend.schema()->metadata()),
                 std::move(columns), arrow::RecordBatchOptions{true, to_extend.num_rows()}));
  return out;
}

namespace {

// One partition of a TakeExec: the input's batches, each taken in a task of its own, emitted in
// input order with at most `limit` tasks between launch and emission.
class TakeStream final : public query::exec::RecordBatchStream {
 public:
  TakeStream(std::shared_ptr<const Dataset> dataset, std::shared_ptr<const Schema> schema_to_take,
             arrow::SchemaRef output_schema, query::exec::ExecutionPlanMetricsSet metrics,
             query::exec::SendableRecordBatchStream input, int partition)
      : dataset_(std::move(dataset)),
        schema_to_take_(std::move(schema_to_take)),
        output_schema_(std::move(output_schema)),
        metrics_(std::move(metrics)),
        input_(std::move(input)),
        partition_(partition) {}

  ~TakeStream() override {
    // Launched takes finish on the pool; their results are dropped.
    for (auto& task : queue_) task.abort();
  }

  arrow::SchemaRef schema() const override { return output_schema_; }

  // An error, of the input or of a take, ends the stream. The input's comes after the batches
  // taken before it, in input order. Nothing is taken past it: the rows after a failed batch
  // would come out as if the batch had held none, which no caller can tell from a whole answer.
  query::Result<std::optional<RecordBatch>> next() override {
    if (ended_) return std::nullopt;
    if (!state_) {
      auto ready = setup();
      if (!ready) return end_with(std::move(ready).error());
    }
    while (!input_ended_ && queue_.size() < limit_) {
      auto item = input_->next();
      if (!item) {
        input_error_ = std::move(item).error();
        input_ended_ = true;
        input_.reset();
        break;
      }
      if (!*item) {
        input_ended_ = true;
        input_.reset();
        break;
      }
      const int64_t inline_rows = vector_take_ ? kInlineVectorTakeRows : kInlineTakeRows;
      if (queue_.empty() && inline_batches_ < kInlineTakeBatches &&
          (*item)->num_rows() <= inline_rows) {
        ++inline_batches_;
        auto taken = state_->take_batch(**item);
        update_gauges();
        if (!taken) return end_with(external(taken.error()));
        baseline_->output_batches()->add(1);
        return std::optional<RecordBatch>(std::move(*taken));
      }
      auto state = state_;
      queue_.push_back(io::io_pool().spawn(
          [state, batch = std::move(**item)]() { return state->take_batch(batch); }));
      update_gauges();
    }
    if (queue_.empty()) {
      if (input_error_) return end_with(std::move(*input_error_));
      ended_ = true;
      baseline_->done();
      return std::nullopt;
    }
    auto joined = queue_.front().join();
    queue_.pop_front();
    if (!joined) {
      return end_with(
          QueryError::execution("take task ended abnormally: " + joined.error().to_string()));
    }
    if (!*joined) return end_with(external(joined->error()));
    baseline_->output_batches()->add(1);
    return std::optional<RecordBatch>(std::move(**joined));
  }

 private:
  // The takes still running finish on the pool; their results are dropped.
  query::Result<std::optional<RecordBatch>> end_with(QueryError error) {
    ended_ = true;
    for (auto& task : queue_) task.abort();
    queue_.clear();
    input_.reset();
    return query::fail(std::move(error));
  }

  query::Result<void> setup() {
    TRY_ASSIGN(size_t threads, lift(cpu_thread_count()));
    limit_ = std::max<size_t>(threads, 1);
    query::exec::MetricBuilder builder(metrics_, partition_);
    auto state = std::make_shared<TakeSharedState>();
    state->batches_processed = builder.counter("batches_processed");
    // The rows and compute time are counted by each take; the batches as they leave here.
    baseline_.emplace(metrics_, partition_);
    state->output_rows = baseline_->output_rows();
    state->elapsed_compute = baseline_->elapsed_compute();
    iops_ = builder.gauge("iops");
    requests_ = builder.gauge("requests");
    bytes_read_ = builder.gauge("bytes_read");
    state->dataset = dataset_;
    state->schema_to_take = schema_to_take_;
    // Version columns the output has and the input lacks are fetched with the rows.
    const auto input_schema = input_->schema();
    auto fetch = [&](std::string_view name) {
      return has_column(*output_schema_, name) && !has_column(*input_schema, name);
    };
    state->columns.with_row_last_updated_at_version = fetch(kRowLastUpdatedAtVersionColumn);
    state->columns.with_row_created_at_version = fetch(kRowCreatedAtVersionColumn);
    state->output_schema = output_schema_;
    state_ = std::move(state);
    vector_take_ = one_vector_column(*schema_to_take_);
    return {};
  }

  void update_gauges() {
    std::shared_ptr<io::ScanScheduler> scheduler;
    {
      std::lock_guard lock(state_->mu);
      scheduler = state_->scheduler;
    }
    if (!scheduler) return;
    auto stats = scheduler->statistics();
    iops_->set_max(static_cast<int64_t>(stats.iops));
    requests_->set_max(static_cast<int64_t>(stats.requests));
    bytes_read_->set_max(static_cast<int64_t>(stats.bytes_read));
  }

  std::shared_ptr<const Dataset> dataset_;
  std::shared_ptr<const Schema> schema_to_take_;
  arrow::SchemaRef output_schema_;
  query::exec::ExecutionPlanMetricsSet metrics_;
  query::exec::SendableRecordBatchStream input_;
  int partition_;
  std::shared_ptr<TakeSharedState> state_;
  size_t limit_ = 1;
  bool input_ended_ = false;
  std::optional<QueryError> input_error_;  // reported once the batches before it are out
  bool ended_ = false;
  bool vector_take_ = false;
  size_t inline_batches_ = 0;
  std::deque<runtime::JoinHandle<Result<RecordBatch>>> queue_;
  std::optional<query::exec::BaselineMetrics> baseline_;
  query::exec::MetricRef iops_, requests_, bytes_read_;
};

}  // namespace

TakeExec::TakeExec(Parts parts)
    : dataset_(std::move(parts.dataset)),
      output_projection_(std::move(parts.output_projection)),
      schema_to_take_(std::move(parts.schema_to_take)),
      output_schema_(std::move(parts.output_schema)),
      input_(std::move(parts.input)),
      properties_(std::move(parts.properties)) {}

query::Result<std::optional<std::shared_ptr<const TakeExec>>> TakeExec::try_new(
    std::shared_ptr<const Dataset> dataset, ExecutionPlanRef input, Projection projection) {
  Projection remaining = projection;
  const arrow::SchemaRef input_schema = input->schema();
  if (has_column(*input_schema, kRowIdColumn)) remaining.with_row_id = false;
  if (has_column(*input_schema, kRowAddrColumn)) remaining.with_row_addr = false;
  if (has_column(*input_schema, kRowLastUpdatedAtVersionColumn)) {
    remaining.with_row_last_updated_at_version = false;
  }
  if (has_column(*input_schema, kRowCreatedAtVersionColumn)) {
    remaining.with_row_created_at_version = false;
  }
  // What the input carries of the base schema, subtracted from the projection.
  const Schema& base = remaining.base->schema();
  TRY_ASSIGN(Schema carried, lift(base.project_by_schema(*input_schema, /*ignore_missing=*/true,
                                                         /*error_on_type_mismatch=*/true)));
  FieldPreorder walk(carried.fields);
  while (const Field* f = walk.next()) {
    if (f->id >= 0) {
      remaining.field_ids.erase(f->id);
    } else if (f->name == kRowIdColumn) {
      remaining.with_row_id = false;
    } else if (f->name == kRowAddrColumn) {
      remaining.with_row_addr = false;
    } else if (f->name == kRowLastUpdatedAtVersionColumn) {
      remaining.with_row_last_updated_at_version = false;
    } else if (f->name == kRowCreatedAtVersionColumn) {
      remaining.with_row_created_at_version = false;
    }
  }
  // A row-version column still asked for is taken as a data column is: skipping the take when
  // no data field is left would drop that column from the output.
  const bool versions =
      remaining.with_row_last_updated_at_version || remaining.with_row_created_at_version;
  if (remaining.field_ids.empty() && !versions) return std::nullopt;
  if (!has_column(*input_schema, kRowAddrColumn) && !has_column(*input_schema, kRowIdColumn)) {
    return query::fail(QueryError::plan(
        "TakeExec requires the input plan to have a column named '_rowaddr' or '_rowid'"));
  }
  // A take adds data and version columns only: a row id or address asked of it that the input
  // lacks is a caller's breach, refused as an internal error rather than left out of the rows.
  if (remaining.with_row_id || remaining.with_row_addr) {
    return query::fail(QueryError::internal(
        "Take should not be used to insert row_id / row_addr: " + remaining.debug_string()));
  }
  auto to_take = std::make_shared<const Schema>(remaining.to_schema());

  // Output: input columns in place (structs gain their missing children), then the new ones. A
  // struct the input carries in part is completed rather than kept as it came: the take was
  // asked for those children, and leaving them out because a sibling came first would drop
  // columns the caller named.
  const Schema& table_schema = dataset->manifest().schema;
  std::set<int32_t> placed;
  std::vector<arrow::Field> fields;
  for (const auto& input_field : input_schema->fields()) {
    auto it = std::find_if(table_schema.fields.begin(), table_schema.fields.end(),
                           [&](const Field& f) { return f.name == input_field.name(); });
    if (it == table_schema.fields.end()) {
      fields.push_back(input_field);
      continue;
    }
    placed.insert(it->id);
    std::optional<Field> missing = project_by_projection(*it, remaining);
    if (!missing) {
      fields.push_back(input_field);
      continue;
    }
    TRY_ASSIGN(Field as_engine, lift(Field::try_from_arrow(input_field)));
    Field merged = as_engine.merge_with_reference(*missing, *it);
    TRY_ASSIGN(arrow::Field out, lift(merged.to_arrow()));
    fields.push_back(std::move(out));
  }
  for (const auto& f : to_take->fields) {
    if (placed.contains(f.id)) continue;
    TRY_ASSIGN(arrow::Field out, lift(f.to_arrow()));
    fields.push_back(std::move(out));
  }
  if (remaining.with_row_last_updated_at_version) {
    fields.push_back(ROW_LAST_UPDATED_AT_VERSION_FIELD());
  }
  if (remaining.with_row_created_at_version) fields.push_back(ROW_CREATED_AT_VERSION_FIELD());
  auto output_schema = arrow::Schema::make(std::move(fields), table_schema.metadata);
  auto properties =
      input->properties().with_eq_properties(query::exec::EquivalenceProperties(output_schema));
  return std::make_shared<const TakeExec>(Parts{std::move(dataset), std::move(projection),
                                                std::move(to_take), std::move(output_schema),
                                                std::move(input), std::move(properties)});
}

std::string TakeExec::debug_string() const {
  return fmt::format(
      "TakeExec {{ dataset: {}, output_projection: {}, schema_to_take: {}, output_schema: {}, "
      "input: {}, properties: {}, metrics: {} }}",
      dataset_debug_text(dataset_.get()), output_projection_.debug_string(),
      schema_to_take_->debug_string(), output_schema_->to_string(), input_->debug_string(),
      properties_debug_text(properties()), metrics_debug_text(metrics_));
}

std::string TakeExec::fmt_as(DisplayFormatType format) const {
  std::set<std::string> fetched;
  for (const auto& f : schema_to_take_->fields) fetched.insert(f.name);
  // A row version column is fetched too when the input lacks it, though the data schema to
  // take leaves it out (the fragment takers add it).
  for (std::string_view name : {kRowLastUpdatedAtVersionColumn, kRowCreatedAtVersionColumn}) {
    if (!input_->schema()->find_index(name)) fetched.insert(std::string(name));
  }
  // Joined by position: a field with an empty name keeps its place in the list.
  std::string columns;
  bool first = true;
  for (const auto& f : output_schema_->fields()) {
    if (!first) columns += ", ";
    first = false;
    columns += fetched.contains(f.name()) ? "(" + f.name() + ")" : f.name();
  }
  // The list is quoted and escaped as one text: a column name may itself hold a line break or a
  // quote, which would otherwise break the plan's lines. (A name holding ", " or parentheses
  // still reads as it is written.)
  if (format == DisplayFormatType::kTreeRender) return "Take\ncolumns=" + debug_quote(columns);
  return "Take: columns=" + debug_quote(columns);
}

query::Result<ExecutionPlanRef> TakeExec::with_new_children(
    std::vector<ExecutionPlanRef> children) const {
  if (children.size() != 1) {
    return query::fail(QueryError::internal("TakeExec wrong number of children"));
  }
  TRY_ASSIGN(auto node, try_new(dataset_, children[0], output_projection_));
  if (!node) return children[0];
  return ExecutionPlanRef(*node);
}

query::Result<query::exec::SendableRecordBatchStream> TakeExec::execute(
    int partition, const query::exec::TaskContextRef& context) const {
  TRY_ASSIGN(auto input, input_->execute(partition, context));
  return std::make_unique<TakeStream>(dataset_, schema_to_take_, output_schema_, metrics_,
                                      std::move(input), partition);
}

query::Result<query::exec::Statistics> TakeExec::statistics() const {
  return query::exec::Statistics::new_unknown(*output_schema_);
}

query::Result<query::exec::Statistics> TakeExec::partition_statistics(
    std::optional<int> partition) const {
  TRY_ASSIGN(auto input, input_->partition_statistics(partition));
  auto out = query::exec::Statistics::new_unknown(*output_schema_);
  out.num_rows = input.num_rows;
  return out;
}

Result<std::shared_ptr<const PassingTake>> PassingTake::make(
    std::shared_ptr<const Dataset> dataset, const Field& column,
    const arrow::SchemaRef& input_schema, const query::exec::ExecutionPlanMetricsSet& metrics,
    int partition) {
  query::exec::MetricBuilder builder(metrics, partition);
  auto state = std::make_shared<TakeSharedState>();
  // Named apart from the node's own output rows and compute time.
  state->batches_processed = builder.counter("batches_taken");
  state->output_rows = builder.counter("rows_taken");
  state->elapsed_compute = builder.subset_time("take_time");
  state->schema_to_take = std::make_shared<const Schema>(Schema{{column}, {}});
  TRY_ASSIGN(arrow::Field field, column.to_arrow());
  std::vector<arrow::Field> fields = input_schema->fields();
  fields.push_back(std::move(field));
  state->output_schema = arrow::Schema::make(std::move(fields), input_schema->metadata());
  state->dataset = std::move(dataset);
  return std::make_shared<const PassingTake>(std::move(state));
}

Result<arrow::RecordBatch> PassingTake::take(const arrow::RecordBatch& batch) const {
  return state_->take_batch(batch);
}

Result<std::optional<PassingTake::KeptRows>> PassingTake::kept_rows(
    const arrow::RecordBatch& batch) const {
  return state_->kept_rows(batch);
}

}  // namespace torvo::take
