/*
 * Implements the simple plan nodes: empty input, limit, union, repartitioning, batch coalescing,
 * streaming tables and plan analysis. A node is an immutable description; execute() checks the
 * partition number, builds a pull-based stream over the node's inputs and wraps it so that polls
 * are recorded in the node's metrics. Nothing is read until a consumer calls next() on the stream
 * returned. Nodes that merge partitions pull through a shared reader, while the others map an
 * output partition to one input partition. State that changes during a run sits in the streams,
 * except for the run table of the repartition node.
 */
#include "platform/query/exec/basic_nodes.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/concat.h"
#include "platform/query/exec/shared_reader.h"

namespace query::exec {
namespace {

// Properties for nodes that promise nothing beyond their schema: no ordering is carried over and
// the partitioning is unknown. Callers that do preserve order add the input's equivalences
// afterwards.
PlanProperties simple_props(arrow::SchemaRef schema, int partitions,
                            EmissionType emission = EmissionType::kIncremental) {
  return PlanProperties(EquivalenceProperties(std::move(schema)), Partitioning::unknown(partitions),
                        emission, Boundedness::kBounded);
}

class BaselineStream final : public RecordBatchStream {
 public:
  BaselineStream(SendableRecordBatchStream inner, BaselineMetrics metrics)
      : inner_(std::move(inner)), metrics_(std::move(metrics)) {}
  arrow::SchemaRef schema() const override { return inner_->schema(); }
  Result<std::optional<RecordBatch>> next() override {
    // The local stays alive until record_poll returns, so it spans all the work behind the poll,
    // including pulls the inner stream makes from its own inputs.
    auto timer = metrics_.timer();
    return metrics_.record_poll(inner_->next());
  }

 private:
  SendableRecordBatchStream inner_;
  BaselineMetrics metrics_;
};

// A sum is only as good as its weaker part: exact 3 plus inexact 4 is inexact 7, and an absent
// operand makes the sum absent.
Precision add_precision(const Precision& a, const Precision& b) {
  if (!a.value() || !b.value()) return Precision::absent();
  int64_t v = *a.value() + *b.value();
  return a.is_exact() && b.is_exact() ? Precision::exact(v) : Precision::inexact(v);
}

// Row count after skipping `skip` and keeping at most `fetch` rows.
Statistics limited_statistics(Statistics input, int64_t skip, std::optional<int64_t> fetch,
                              const arrow::Schema& schema) {
  // Starts from unknown and fills in only the row count; sizes and column statistics of the full
  // input would not describe the cut one.
  Statistics s = Statistics::new_unknown(schema);
  if (auto rows = input.num_rows.value()) {
    // With 10 rows, skip 4 and fetch 3, 6 rows are left and 3 are reported; with skip 12 the
    // result is 0, not negative.
    int64_t left = std::max<int64_t>(0, *rows - skip);
    if (fetch) left = std::min(left, *fetch);
    s.num_rows = input.num_rows.is_exact() ? Precision::exact(left) : Precision::inexact(left);
  } else if (fetch) {
    // The input size is unknown, so the fetch is just an upper bound and can't be exact.
    s.num_rows = Precision::inexact(*fetch);
  }
  return s;
}

// Applies skip and fetch to a stream of batches; stops pulling once the fetch is reached.
class LimitStream final : public RecordBatchStream {
 public:
  using Pull = std::function<Result<std::optional<RecordBatch>>()>;
  // skip and fetch are counted down as batches pass. With skip 5, fetch 4 and batches of 3, 4 and
  // 5 rows, the first batch is dropped, the second gives its last 2 rows, the third its first 2,
  // and the next call ends without pulling.
  LimitStream(arrow::SchemaRef schema, Pull pull, int64_t skip, std::optional<int64_t> fetch)
      : schema_(std::move(schema)), pull_(std::move(pull)), skip_(skip), fetch_(fetch) {}
  arrow::SchemaRef schema() const override { return schema_; }
  Result<std::optional<RecordBatch>> next() override {
    while (true) {
      // Tested before the pull, so a fetch of 0 never touches the input and a satisfied limit does
      // not ask for one more batch.
      if (fetch_ && *fetch_ <= 0) return std::nullopt;
      TRY_ASSIGN(std::optional<RecordBatch> item, pull_());
      if (!item) return std::nullopt;
      RecordBatch b = std::move(*item);
      if (skip_ > 0) {
        // The batch lies wholly inside the skipped range. Equality belongs here too, since slicing
        // would leave no rows.
        if (skip_ >= b.num_rows()) {
          skip_ -= b.num_rows();
          continue;
        }
        b = b.slice(skip_, b.num_rows() - skip_);
        skip_ = 0;
      }
      if (fetch_) {
        // Cut after the skip was applied, so skipped rows do not use up the fetch.
        if (b.num_rows() > *fetch_) b = b.slice(0, *fetch_);
        *fetch_ -= b.num_rows();
      }
      // Empty batches are swallowed; consumers see rows or the end of the stream.
      if (b.num_rows() == 0) continue;
      return b;
    }
  }

 private:
  arrow::SchemaRef schema_;
  Pull pull_;
  int64_t skip_;
  std::optional<int64_t> fetch_;
};

std::string fetch_text(std::optional<int64_t> fetch) {
  return fetch ? fmt::format("{}", *fetch) : "None";
}

}  // namespace

// Common last step of the execute() methods here: it takes over the stream and binds its polls to
// the metrics of one partition.
SendableRecordBatchStream with_baseline(SendableRecordBatchStream inner,
                                        const ExecutionPlanMetricsSet& metrics, int partition) {
  return std::make_unique<BaselineStream>(std::move(inner), BaselineMetrics(metrics, partition));
}

// ---- EmptyExec ----

EmptyExec::EmptyExec(arrow::SchemaRef schema, int partitions)
    : ExecBase(simple_props(std::move(schema), std::max(partitions, 1))) {}

Result<ExecutionPlanRef> EmptyExec::with_new_children(std::vector<ExecutionPlanRef> c) const {
  // A leaf has no children to replace, so after the count check the node can return itself.
  TRY(check_children(*this, c.size(), 0));
  return shared_from_this();
}

Result<SendableRecordBatchStream> EmptyExec::execute(int partition, const TaskContextRef&) const {
  TRY(check_partition(*this, partition));
  return with_baseline(empty_stream(schema()), metrics_, partition);
}

Result<Statistics> EmptyExec::partition_statistics(std::optional<int>) const {
  Statistics s = Statistics::new_unknown(*schema());
  s.num_rows = Precision::exact(0);
  s.total_byte_size = Precision::exact(0);
  return s;
}

// ---- GlobalLimitExec ----

GlobalLimitExec::GlobalLimitExec(ExecutionPlanRef input, int64_t skip, std::optional<int64_t> fetch)
    : ExecBase(simple_props(input->schema(), 1)),
      input_(std::move(input)),
      skip_(std::max<int64_t>(skip, 0)),
      fetch_(fetch) {
  // A single input partition passes through in order, so its equivalences still hold. Rows merged
  // from several partitions have no such order, and the plain properties stay. This reads input_
  // because the parameter has already been moved from.
  if (input_->output_partition_count() == 1) {
    props_ = props_.with_eq_properties(input_->properties().equivalence_properties());
  }
}

std::string GlobalLimitExec::fmt_as(DisplayFormatType format) const {
  if (format == DisplayFormatType::kTreeRender) {
    return fmt::format("skip={}\nlimit={}", skip_, fetch_text(fetch_));
  }
  return fmt::format("skip={}, fetch={}", skip_, fetch_text(fetch_));
}

Result<ExecutionPlanRef> GlobalLimitExec::with_new_children(std::vector<ExecutionPlanRef> c) const {
  TRY(check_children(*this, c.size(), 1));
  return std::make_shared<GlobalLimitExec>(c[0], skip_, fetch_);
}

Result<SendableRecordBatchStream> GlobalLimitExec::execute(int partition,
                                                           const TaskContextRef& context) const {
  TRY(check_partition(*this, partition));
  // One reader over the whole input, so skip and fetch count rows across the input's partitions
  // and not per partition. The lambda shares ownership of it because Pull is a std::function and
  // needs a copyable callable.
  auto reader = std::make_shared<SharedInputReader>(input_, context);
  auto stream = std::make_unique<LimitStream>(
      schema(), [reader] { return reader->next(); }, skip_, fetch_);
  return with_baseline(std::move(stream), metrics_, partition);
}

Result<Statistics> GlobalLimitExec::partition_statistics(std::optional<int>) const {
  // Asks for the whole input, matching the single output partition that drains it.
  TRY_ASSIGN(Statistics in, input_->partition_statistics(std::nullopt));
  return limited_statistics(std::move(in), skip_, fetch_, *schema());
}

// ---- UnionExec ----

Result<std::shared_ptr<const UnionExec>> UnionExec::make(std::vector<ExecutionPlanRef> inputs) {
  // The first input supplies column names, metadata and the types to compare with, so there has to
  // be one.
  if (inputs.empty()) return fail(QueryError::plan("UnionExec requires at least one input"));
  const arrow::Schema& first = *inputs[0]->schema();
  std::vector<arrow::Field> fields = first.fields();
  int partitions = 0;
  for (const ExecutionPlanRef& in : inputs) {
    const arrow::Schema& s = *in->schema();
    if (s.num_fields() != first.num_fields()) {
      return fail(QueryError::plan(
          fmt::format("UnionExec inputs must have the same number of columns: {} and {}",
                      first.num_fields(), s.num_fields())));
    }
    for (int i = 0; i < s.num_fields(); ++i) {
      // Types must match exactly, as no casts are inserted. Names are not compared; those of the
      // first input win.
      if (!(s.field(i).type() == first.field(i).type())) {
        return fail(QueryError::plan(
            fmt::format("UnionExec inputs must have the same column types: column {} is {} and {}",
                        i, first.field(i).type().to_string(), s.field(i).type().to_string())));
      }
      // A column is nullable in the union as soon as one input allows nulls; otherwise batches
      // from that input would break the declared schema.
      if (s.field(i).nullable())
        fields[static_cast<size_t>(i)] = fields[static_cast<size_t>(i)].with_nullable(true);
    }
    // Partitions are laid end to end, not merged: inputs with 2 and 3 partitions give 5.
    partitions += in->output_partition_count();
  }
  auto schema = arrow::Schema::make(std::move(fields), first.metadata());
  return std::shared_ptr<const UnionExec>(
      new UnionExec(simple_props(std::move(schema), partitions), std::move(inputs)));
}

// True for each input, because an output partition forwards exactly one input partition unchanged
// in order.
std::vector<bool> UnionExec::maintains_input_order() const {
  return std::vector<bool>(inputs_.size(), true);
}

Result<ExecutionPlanRef> UnionExec::with_new_children(std::vector<ExecutionPlanRef> c) const {
  TRY(check_children(*this, c.size(), inputs_.size()));
  TRY_ASSIGN(auto u, make(std::move(c)));
  return ExecutionPlanRef(std::move(u));
}

Result<SendableRecordBatchStream> UnionExec::execute(int partition,
                                                     const TaskContextRef& context) const {
  TRY(check_partition(*this, partition));
  int p = partition;
  // Walks the inputs to turn the global partition number into a local one. With inputs of 2 and 3
  // partitions, partition 3 is past the first input, becomes 1, and runs partition 1 of the
  // second.
  for (const ExecutionPlanRef& in : inputs_) {
    if (p < in->output_partition_count()) {
      TRY_ASSIGN(SendableRecordBatchStream s, in->execute(p, context));
      // Batches carry the union's schema (nullability may be wider than the input's).
      auto schema = this->schema();
      // Held by shared_ptr so that the lambda capturing it can be copied.
      auto inner = std::shared_ptr<RecordBatchStream>(std::move(s));
      auto adapted = std::make_unique<FunctionStream>(
          schema, [inner, schema]() -> Result<std::optional<RecordBatch>> {
            TRY_ASSIGN(std::optional<RecordBatch> item, inner->next());
            // The pointer test spares the field-by-field comparison when the schema object is the
            // same. Otherwise the columns are reused under the union's schema; make() has already
            // matched count and types.
            if (!item || item->schema() == schema || *item->schema() == *schema) return item;
            return RecordBatch::make_unchecked(schema, item->columns(), item->num_rows());
          });
      return with_baseline(std::move(adapted), metrics_, partition);
    }
    p -= in->output_partition_count();
  }
  return fail(QueryError::internal("UnionExec: partition out of range"));
}

Result<Statistics> UnionExec::partition_statistics(std::optional<int> partition) const {
  Statistics total = Statistics::new_unknown(*schema());
  if (partition) {
    int p = *partition;
    for (const ExecutionPlanRef& in : inputs_) {
      // Same walk as in execute(), so the statistics describe the partition that would really run.
      if (p < in->output_partition_count()) return in->partition_statistics(p);
      p -= in->output_partition_count();
    }
    return total;
  }
  // The sums have to start at exact 0: new_unknown leaves them absent, and add_precision never
  // gets away from absent.
  total.num_rows = Precision::exact(0);
  total.total_byte_size = Precision::exact(0);
  for (const ExecutionPlanRef& in : inputs_) {
    TRY_ASSIGN(Statistics s, in->partition_statistics(std::nullopt));
    total.num_rows = add_precision(total.num_rows, s.num_rows);
    total.total_byte_size = add_precision(total.total_byte_size, s.total_byte_size);
  }
  return total;
}

// ---- RepartitionExec ----

struct RepartitionExec::Run {
  Run(ExecutionPlanRef input, TaskContextRef context)
      : reader(std::move(input), std::move(context)) {}
  // Output partitions of one run pull from this one reader, so a batch goes to whichever
  // partition's call receives it and not in fixed turns.
  SharedInputReader reader;
};

Result<std::shared_ptr<const RepartitionExec>> RepartitionExec::make(ExecutionPlanRef input,
                                                                     Partitioning partitioning) {
  // Round robin is the one scheme supported; others are refused at planning and not at execution.
  if (partitioning.kind() != Partitioning::Kind::kRoundRobinBatch ||
      partitioning.partition_count() < 1) {
    return fail(QueryError::not_implemented(
        fmt::format("RepartitionExec: partitioning {}", partitioning.to_string())));
  }
  EquivalenceProperties eq(input->schema());
  // Only one partition in and one out keeps the row order, so only then do the input's
  // equivalences survive.
  if (partitioning.partition_count() == 1 && input->output_partition_count() == 1) {
    eq = input->properties().equivalence_properties();
  }
  PlanProperties props(std::move(eq), partitioning, input->properties().emission_type(),
                       Boundedness::kBounded);
  return std::shared_ptr<const RepartitionExec>(new RepartitionExec(props, std::move(input)));
}

std::string RepartitionExec::fmt_as(DisplayFormatType format) const {
  int in = input_->output_partition_count();
  if (format == DisplayFormatType::kTreeRender) {
    return fmt::format("partitioning_scheme={}\ninput_partition_count={}",
                       props_.output_partitioning().to_string(), in);
  }
  return fmt::format("partitioning={}, input_partitions={}",
                     props_.output_partitioning().to_string(), in);
}

std::vector<bool> RepartitionExec::maintains_input_order() const {
  // Same condition as in make(), where the equivalences are kept.
  return {output_partition_count() == 1 && input_->output_partition_count() == 1};
}

Result<ExecutionPlanRef> RepartitionExec::with_new_children(std::vector<ExecutionPlanRef> c) const {
  TRY(check_children(*this, c.size(), 1));
  TRY_ASSIGN(auto r, make(c[0], props_.output_partitioning()));
  return ExecutionPlanRef(std::move(r));
}

// Building a new node over the same input gives it an empty run table, so a plan can be executed
// again without picking up readers of an earlier run.
Result<ExecutionPlanRef> RepartitionExec::reset_state() const {
  return with_new_children({input_});
}

Result<SendableRecordBatchStream> RepartitionExec::execute(int partition,
                                                           const TaskContextRef& context) const {
  TRY(check_partition(*this, partition));
  // The output partitions of one execution must share a reader, or each would read the whole
  // input. The factory builds a Run from this call's context when the table needs a new one. The
  // stream's lambda holds a share, which keeps the reader alive until its last user is gone.
  std::shared_ptr<Run> run = runs_.take(partition, output_partition_count(),
                                        [&] { return std::make_shared<Run>(input_, context); });
  auto stream = std::make_unique<FunctionStream>(schema(), [run] { return run->reader.next(); });
  return with_baseline(std::move(stream), metrics_, partition);
}

Result<Statistics> RepartitionExec::partition_statistics(std::optional<int> partition) const {
  // How rows spread over the outputs depends on who pulls when, so only the total can be given,
  // and it equals the input's.
  if (partition) return Statistics::new_unknown(*schema());
  return input_->partition_statistics(std::nullopt);
}

// ---- CoalesceBatchesExec ----

namespace {

// Gathers small batches until at least target rows are buffered, then emits them as one. It is a
// minimum, not a cap: with target 100, batches of 60 and 70 come out as 130. The target is raised
// to 1 at least.
class CoalesceStream final : public RecordBatchStream {
 public:
  CoalesceStream(SendableRecordBatchStream input, int64_t target, std::optional<int64_t> fetch)
      : input_(std::move(input)), target_(std::max<int64_t>(target, 1)), fetch_(fetch) {}
  arrow::SchemaRef schema() const override { return input_->schema(); }

  Result<std::optional<RecordBatch>> next() override {
    // Set when an error arrived behind buffered rows. It is delivered once, on the call after
    // those rows, and later calls go on polling the input.
    if (pending_error_) {
      QueryError e = std::move(*pending_error_);
      pending_error_.reset();
      return fail(std::move(e));
    }
    while (!done_) {
      // Buffered rows count as well, so pulling stops as soon as the fetch can be met. With fetch
      // 10, 6 emitted and 4 buffered, the loop ends and the 4 go out below.
      if (fetch_ && emitted_ + buffered_rows_ >= *fetch_) break;
      auto item = input_->next();
      if (!item) {
        // Rows gathered before the error go out first.
        if (buffered_rows_ == 0) return fail(item.error());
        pending_error_ = item.error();
        return flush();
      }
      if (!*item) {
        // Remembered so that the input is not polled again after its end; what is still buffered
        // goes out below.
        done_ = true;
        break;
      }
      RecordBatch b = std::move(**item);
      if (b.num_rows() == 0) continue;
      buffered_rows_ += b.num_rows();
      buffer_.push_back(std::move(b));
      if (buffered_rows_ >= target_) return flush();
    }
    // The remainder, short of the target, after the input ended or the fetch was covered.
    if (buffered_rows_ > 0) return flush();
    done_ = true;
    return std::nullopt;
  }

 private:
  // Joins the buffered batches, empties the buffer and applies the fetch. Callers make sure that
  // at least one row is buffered.
  Result<std::optional<RecordBatch>> flush() {
    RecordBatch out;
    // A lone batch is passed on as it is, with no concatenation.
    if (buffer_.size() == 1) {
      out = std::move(buffer_[0]);
    } else {
      TRY_ASSIGN(out, arrow::compute::concat_batches(schema(), buffer_));
    }
    buffer_.clear();
    buffered_rows_ = 0;
    // The last batch may overshoot: with fetch 10, 8 emitted and 5 rows in hand, only 2 are kept.
    if (fetch_ && emitted_ + out.num_rows() > *fetch_) out = out.slice(0, *fetch_ - emitted_);
    emitted_ += out.num_rows();
    // Ends the stream with the batch that meets the fetch, so the next call returns without
    // touching the input.
    if (fetch_ && emitted_ >= *fetch_) done_ = true;
    return out;
  }

  SendableRecordBatchStream input_;
  int64_t target_;
  std::optional<int64_t> fetch_;
  std::vector<RecordBatch> buffer_;
  int64_t buffered_rows_ = 0;
  int64_t emitted_ = 0;
  bool done_ = false;
  std::optional<QueryError> pending_error_;
};

}  // namespace

// Takes over the input's properties whole, since rows keep both their partition and their order;
// only batch boundaries change.
CoalesceBatchesExec::CoalesceBatchesExec(ExecutionPlanRef input, int64_t target_batch_size,
                                         std::optional<int64_t> fetch)
    : ExecBase(input->properties()),
      input_(std::move(input)),
      target_(target_batch_size),
      fetch_(fetch) {}

std::string CoalesceBatchesExec::fmt_as(DisplayFormatType format) const {
  std::string sep = format == DisplayFormatType::kTreeRender ? "\n" : ", ";
  std::string s = fmt::format("target_batch_size={}", target_);
  if (fetch_) s += sep + fmt::format("fetch={}", *fetch_);
  return s;
}

Result<ExecutionPlanRef> CoalesceBatchesExec::with_new_children(
    std::vector<ExecutionPlanRef> c) const {
  TRY(check_children(*this, c.size(), 1));
  return std::make_shared<CoalesceBatchesExec>(c[0], target_, fetch_);
}

Result<SendableRecordBatchStream> CoalesceBatchesExec::execute(
    int partition, const TaskContextRef& context) const {
  TRY(check_partition(*this, partition));
  TRY_ASSIGN(SendableRecordBatchStream in, input_->execute(partition, context));
  // Each partition gets a stream with its own counters, so the fetch applies per partition.
  return with_baseline(std::make_unique<CoalesceStream>(std::move(in), target_, fetch_), metrics_,
                       partition);
}

Result<Statistics> CoalesceBatchesExec::partition_statistics(std::optional<int> partition) const {
  TRY_ASSIGN(Statistics in, input_->partition_statistics(partition));
  if (!fetch_) return in;
  return limited_statistics(std::move(in), 0, fetch_, *schema());
}

// Replaces the fetch instead of tightening it: a smaller earlier value is lost, and nullopt
// removes the limit.
std::optional<ExecutionPlanRef> CoalesceBatchesExec::with_fetch(
    std::optional<int64_t> limit) const {
  return std::make_shared<CoalesceBatchesExec>(input_, target_, limit);
}

// ---- Streaming table ----

Result<SendableRecordBatchStream> MemoryPartitionStream::execute(const TaskContextRef&) const {
  return MemoryStream::make(schema_, batches_);
}

// Checks the partitions against the unprojected table schema, by name and type. A partition may
// lack table columns but may not bring unknown ones, even if the projection would drop them.
Result<std::shared_ptr<const StreamingTableExec>> StreamingTableExec::make(
    arrow::SchemaRef schema, std::vector<PartitionStreamRef> partitions,
    std::optional<std::vector<int>> projection, std::optional<int64_t> limit) {
  for (const PartitionStreamRef& p : partitions) {
    for (const arrow::Field& f : p->schema()->fields()) {
      const arrow::Field* mine = schema->find_field(f.name());
      if (!mine || !(mine->type() == f.type())) {
        return fail(QueryError::plan(fmt::format(
            "Mismatch between schema and batches: partition field {} is not in the table schema",
            f.name())));
      }
    }
  }
  arrow::SchemaRef out = schema;
  if (projection) {
    auto projected = schema->project(*projection);
    if (!projected) return fail(QueryError(projected.error()));
    out = std::make_shared<const arrow::Schema>(std::move(*projected));
  }
  // A table without partitions still reports one, which execute() serves with an empty stream.
  int n = std::max<int>(static_cast<int>(partitions.size()), 1);
  return std::shared_ptr<const StreamingTableExec>(new StreamingTableExec(
      simple_props(std::move(out), n), std::move(partitions), std::move(projection), limit));
}

std::string StreamingTableExec::fmt_as(DisplayFormatType format) const {
  std::string sep = format == DisplayFormatType::kTreeRender ? "\n" : ", ";
  // Despite the label, this is the number of partitions, not their row counts.
  std::string s = fmt::format("partition_sizes={}", partitions_.size());
  if (projection_) {
    std::string cols;
    // schema() is already projected, so its fields are just the selected columns.
    for (const arrow::Field& f : schema()->fields()) cols += (cols.empty() ? "" : ", ") + f.name();
    s += sep + "projection=[" + cols + "]";
  }
  if (limit_) s += sep + fmt::format("limit={}", *limit_);
  return s;
}

Result<ExecutionPlanRef> StreamingTableExec::with_new_children(
    std::vector<ExecutionPlanRef> c) const {
  TRY(check_children(*this, c.size(), 0));
  return shared_from_this();
}

Result<SendableRecordBatchStream> StreamingTableExec::execute(int partition,
                                                              const TaskContextRef& context) const {
  TRY(check_partition(*this, partition));
  // Partition 0 is valid here although there is no stream behind it, so this has to come before
  // the indexing.
  if (partitions_.empty()) return with_baseline(empty_stream(schema()), metrics_, partition);
  TRY_ASSIGN(SendableRecordBatchStream in,
             partitions_[static_cast<size_t>(partition)]->execute(context));
  auto schema = this->schema();
  auto inner = std::shared_ptr<RecordBatchStream>(std::move(in));
  // Columns are picked by name: a partition may hold a subset or another order of the fields.
  auto pull = [inner, schema]() -> Result<std::optional<RecordBatch>> {
    TRY_ASSIGN(std::optional<RecordBatch> item, inner->next());
    if (!item) return item;
    std::vector<arrow::ArrayRef> cols;
    for (const arrow::Field& f : schema->fields()) {
      arrow::ArrayRef c = item->column_by_name(f.name());
      // The partition does not have this column, so it is filled with nulls to the batch's length.
      if (!c) c = arrow::new_null_array(f.type(), item->num_rows());
      cols.push_back(std::move(c));
    }
    // The row count is passed on explicitly because an empty projection leaves no column to take
    // it from.
    return RecordBatch::make_unchecked(schema, std::move(cols), item->num_rows());
  };
  // The limit counts rows of this partition alone; several partitions together can return more.
  SendableRecordBatchStream out = std::make_unique<LimitStream>(schema, std::move(pull), 0, limit_);
  return with_baseline(std::move(out), metrics_, partition);
}

// Uses the constructor directly because props_ already holds the projected schema; make() would
// apply the projection a second time.
std::optional<ExecutionPlanRef> StreamingTableExec::with_fetch(std::optional<int64_t> limit) const {
  return std::shared_ptr<const StreamingTableExec>(
      new StreamingTableExec(props_, partitions_, projection_, limit));
}

// ---- AnalyzeExec ----

namespace {
constexpr int kErrorsTakenAsEnd = 1000;
}  // namespace

AnalyzeExec::AnalyzeExec(bool verbose, bool show_statistics, ExecutionPlanRef input,
                         arrow::SchemaRef schema)
    : ExecBase(simple_props(std::move(schema), 1, EmissionType::kFinal)),
      verbose_(verbose),
      show_statistics_(show_statistics),
      input_(std::move(input)) {}

Result<ExecutionPlanRef> AnalyzeExec::with_new_children(std::vector<ExecutionPlanRef> c) const {
  TRY(check_children(*this, c.size(), 1));
  return std::make_shared<AnalyzeExec>(verbose_, show_statistics_, c[0], schema());
}

Result<SendableRecordBatchStream> AnalyzeExec::execute(int partition,
                                                       const TaskContextRef& context) const {
  TRY(check_partition(*this, partition));
  // Progress that has to survive between calls of next(). It has no lock, so calls must not
  // overlap.
  struct State {
    bool ran = false;
    std::vector<QueryError> errors;
    size_t next_error = 0;
    bool report_sent = false;
  };
  auto state = std::make_shared<State>();
  // Keeps the plan node alive for as long as the stream can be polled.
  auto self = std::static_pointer_cast<const AnalyzeExec>(shared_from_this());
  auto schema = this->schema();
  auto pull = [state, self, context, schema]() -> Result<std::optional<RecordBatch>> {
    if (!state->ran) {
      // Set before the work, so the input is driven once even though next() is called again for
      // each error and for the report.
      state->ran = true;
      const ExecutionPlanRef& in = self->input_;
      int n = in->output_partition_count();
      // Drive every partition to its end; errors are kept and handed on afterwards. A stream
      // that only repeats its error (1,000 in a row) is taken as ended: it has no end to reach.
      auto drain = [in, context](int p) {
        std::vector<QueryError> errors;
        auto s = in->execute(p, context);
        // A partition that can't start counts as one error and does not stop the others.
        if (!s) return std::vector<QueryError>{s.error()};
        int in_a_row = 0;
        while (in_a_row < kErrorsTakenAsEnd) {
          auto item = (*s)->next();
          if (!item) {
            errors.push_back(item.error());
            ++in_a_row;
          } else if (!*item) {
            break;
          } else {
            // Only consecutive errors count toward the cutoff; a stream that mixes errors with
            // batches is read on to its end.
            in_a_row = 0;
          }
        }
        return errors;
      };
      // Submits all partitions before waiting for any, so they can run side by side.
      std::vector<runtime::Future<std::vector<QueryError>>> futures;
      for (int p = 0; p < n; ++p) {
        futures.push_back(context->runtime_env()->pool().submit([drain, p] { return drain(p); }));
      }
      // Waits in partition order, so errors are reported in that order whichever task finishes
      // first.
      for (auto& f : futures) {
        auto joined = f.get();
        if (!joined) {
          // The task itself failed, as opposed to the query inside it, so the failure is reported
          // as a join error.
          state->errors.push_back(QueryError::join(joined.error().message()));
        } else {
          for (QueryError& e : *joined) state->errors.push_back(std::move(e));
        }
      }
    }
    // One error per call, and the report only after the last. With two errors, calls one and two
    // fail, the third returns the report and the fourth ends the stream.
    if (state->next_error < state->errors.size()) return fail(state->errors[state->next_error++]);
    if (state->report_sent) return std::nullopt;
    state->report_sent = true;
    // The report is two text columns, a label and its content. With another output schema the
    // input still runs and its errors are still passed on, but no row is produced.
    bool text_schema = schema->num_fields() == 2 &&
                       schema->field(0).type().id() == arrow::TypeId::kUtf8 &&
                       schema->field(1).type().id() == arrow::TypeId::kUtf8;
    if (!text_schema) return std::nullopt;
    arrow::StringBuilder type_col, plan_col;
    type_col.append("Plan with Metrics");
    // Rendered only now, because the metrics are filled in by the run above.
    plan_col.append(display_plan_with_metrics(*self->input_));
    if (self->show_statistics_) {
      auto stats = self->input_->statistics();
      type_col.append("Statistics");
      // Failing statistics become the text of their row, so they don't cost the caller the
      // metrics.
      plan_col.append(stats ? stats->to_string() : stats.error().to_string());
    }
    TRY_ASSIGN(arrow::ArrayRef a, type_col.finish());
    TRY_ASSIGN(arrow::ArrayRef b, plan_col.finish());
    return RecordBatch::make_unchecked(schema, {a, b}, a->length());
  };
  return with_baseline(std::make_unique<FunctionStream>(schema, std::move(pull)), metrics_,
                       partition);
}

}  // namespace query::exec
