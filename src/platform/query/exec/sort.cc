/*
 * Sorts record batches and merges inputs that are already sorted. SortExec hands its input to a
 * SortStream, which reads all of it on the first pull, orders it through sort_batch_indices and
 * then returns slices. SortPreservingMergeExec opens every input partition and lets a MergeStream
 * repeatedly pick the smallest head row. Both plans declare their output ordering through
 * sorted_eq, and both streams report an error once and then end. The merge is correct only if each
 * input partition is already ordered by the same keys.
 */
#include "platform/query/exec/sort.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <numeric>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/selection.h"
#include "platform/arrow/compute/sort.h"
#include "platform/query/exec/row_format.h"
#include "platform/query/exec/shared_reader.h"

namespace query::exec {
namespace {

// Keeps only direction and null placement, in key order, so that field i describes the i-th array
// from evaluate_keys.
std::vector<SortField> sort_fields(const LexOrdering& keys) {
  std::vector<SortField> fields;
  for (const PhysicalSortExpr& k : keys) fields.push_back({k.descending, k.nulls_first});
  return fields;
}

// Evaluates the key expressions over the whole batch, giving one array per key in key order. The
// first failing expression ends the work with its error.
Result<std::vector<arrow::ArrayRef>> evaluate_keys(const RecordBatch& batch,
                                                   const LexOrdering& keys) {
  std::vector<arrow::ArrayRef> cols;
  for (const PhysicalSortExpr& k : keys) {
    TRY_ASSIGN(arrow::ArrayRef a, k.expr->evaluate_to_array(batch));
    cols.push_back(std::move(a));
  }
  return cols;
}

// The output ordering when every key is a plain column.
EquivalenceProperties sorted_eq(const arrow::SchemaRef& schema, const LexOrdering& keys) {
  EquivalenceProperties eq(schema);
  Ordering o;
  for (const PhysicalSortExpr& k : keys) {
    const auto* c = dynamic_cast<const ColumnExpr*>(k.expr.get());
    // Stops at the first computed key instead of skipping it. Rows sorted by (a, f(b), c) are
    // ordered by a, but not by (a, c), so only the leading plain columns may be claimed.
    if (!c) break;
    o.push_back({c->index(), k.descending, k.nulls_first});
  }
  eq.add_ordering(std::move(o));
  return eq;
}

// Blocking sort over any source of batches. The first next() consumes the whole input into
// sorted_, and later calls only move pos_ through it. The reservation is held until the output
// ends or an error occurs.
class SortStream final : public RecordBatchStream {
 public:
  using Pull = std::function<Result<std::optional<RecordBatch>>()>;
  SortStream(arrow::SchemaRef schema, Pull pull, LexOrdering keys, std::optional<int64_t> fetch,
             int64_t batch_size, MemoryReservation reservation)
      : schema_(std::move(schema)),
        pull_(std::move(pull)),
        keys_(std::move(keys)),
        fetch_(fetch),
        batch_size_(std::max<int64_t>(batch_size, 1)),
        reservation_(std::move(reservation)) {}

  arrow::SchemaRef schema() const override { return schema_; }

  Result<std::optional<RecordBatch>> next() override {
    if (done_) return std::nullopt;
    if (!sorted_) {
      auto r = sort_all();
      if (!r) {
        // The output would be missing rows: the error is the stream's last item.
        done_ = true;
        reservation_.free();
        return fail(r.error());
      }
    }
    // Also the path for empty input, where sorted_ has no rows. The data and its reservation are
    // released here, and done_ answers further calls.
    if (pos_ >= sorted_->num_rows()) {
      done_ = true;
      sorted_.reset();
      reservation_.free();
      return std::nullopt;
    }
    // With 20000 sorted rows and a batch size of 8192, the output batches have 8192, 8192 and 3616
    // rows.
    int64_t len = std::min(batch_size_, sorted_->num_rows() - pos_);
    RecordBatch out = sorted_->slice(pos_, len);
    pos_ += len;
    return out;
  }

 private:
  Result<void> sort_all() {
    std::vector<RecordBatch> buffer;
    int64_t rows = 0;
    // With a fetch, the buffer is cut back to the best `fetch` rows whenever it grows past this.
    const int64_t compact_at =
        fetch_ ? std::max<int64_t>(*fetch_ > std::numeric_limits<int64_t>::max() / 2
                                       ? std::numeric_limits<int64_t>::max()
                                       : 2 * *fetch_,
                                   batch_size_)
               : 0;
    while (true) {
      TRY_ASSIGN(std::optional<RecordBatch> item, pull_());
      if (!item) break;
      if (item->num_rows() == 0) continue;
      // Memory is reserved before the batch is buffered. A refusal leaves through next(), which
      // frees everything held so far.
      TRY(reservation_.try_grow(item->memory_size()));
      rows += item->num_rows();
      buffer.push_back(std::move(*item));
      // Dropping rows early is sound because a row outside the best `fetch` of those read so far
      // cannot be in the best `fetch` of the whole input. With a fetch of 10 and batches of 5000
      // rows, the second batch brings the count to 10000, over 8192, and the buffer shrinks to 10
      // rows.
      if (fetch_ && rows > compact_at) {
        TRY_ASSIGN(RecordBatch top, sort_buffer(buffer, fetch_));
        buffer.clear();
        // The survivors go in front of later batches. When ties are broken by row position, this
        // keeps earlier input first.
        buffer.push_back(top);
        rows = top.num_rows();
        // sort_buffer has added room for its contiguous copy. Resizing drops that and the replaced
        // batches, leaving only the kept rows accounted for.
        TRY(reservation_.try_resize(top.memory_size()));
      }
    }
    TRY_ASSIGN(RecordBatch all, sort_buffer(buffer, fetch_));
    sorted_ = std::move(all);
    return {};
  }

  Result<RecordBatch> sort_buffer(const std::vector<RecordBatch>& buffer,
                                  std::optional<int64_t> limit) {
    // Gives the empty batch the stream's schema, so next() can treat no input like any other
    // finished result.
    if (buffer.empty()) return RecordBatch::make_empty(schema_);
    RecordBatch all;
    // A single batch is already contiguous, so neither a copy nor further memory is needed.
    if (buffer.size() == 1) {
      all = buffer[0];
    } else {
      // The contiguous copy needs room beside the buffered batches.
      int64_t bytes = 0;
      for (const RecordBatch& b : buffer) bytes += b.memory_size();
      TRY(reservation_.try_grow(bytes));
      TRY_ASSIGN(all, arrow::compute::concat_batches(schema_, buffer));
    }
    // Sorts row numbers first and moves the columns once at the end. With a limit, only the rows
    // that stay are gathered.
    TRY_ASSIGN(auto indices, sort_batch_indices(all, keys_, limit));
    TRY_ASSIGN(RecordBatch out, arrow::compute::take_record_batch(all, *indices));
    return out;
  }

  arrow::SchemaRef schema_;
  Pull pull_;
  LexOrdering keys_;
  std::optional<int64_t> fetch_;
  int64_t batch_size_;
  MemoryReservation reservation_;
  std::optional<RecordBatch> sorted_;
  int64_t pos_ = 0;
  bool done_ = false;
};

}  // namespace

// Returns the row numbers of the batch in sorted order, cut to limit if one is given. A single key
// goes to the Arrow sort kernel; several keys are compared here, as plain numbers if every key
// allows it and otherwise as encoded strings.
Result<std::shared_ptr<const arrow::UInt32Array>> sort_batch_indices(const RecordBatch& batch,
                                                                     const LexOrdering& keys,
                                                                     std::optional<int64_t> limit) {
  TRY_ASSIGN(std::vector<arrow::ArrayRef> cols, evaluate_keys(batch, keys));
  if (cols.size() == 1) {
    arrow::compute::SortOptions options{keys[0].descending, keys[0].nulls_first};
    TRY_ASSIGN(auto indices, arrow::compute::sort_to_indices(*cols[0], options, limit));
    return indices;
  }
  std::vector<SortField> fields = sort_fields(keys);
  std::vector<uint32_t> order(static_cast<size_t>(batch.num_rows()));
  std::iota(order.begin(), order.end(), 0);
  // Orders the row numbers with the given comparison. For 5 rows and a limit of 2, partial_sort
  // places the two smallest in front and the other three are erased. A limit at or above the row
  // count needs a full sort, and a negative one is treated as 0.
  auto arrange = [&](const auto& before) {
    if (limit && *limit < static_cast<int64_t>(order.size())) {
      auto mid = order.begin() + static_cast<std::ptrdiff_t>(std::max<int64_t>(*limit, 0));
      std::partial_sort(order.begin(), mid, order.end(), before);
      order.erase(mid, order.end());
    } else {
      std::sort(order.begin(), order.end(), before);
    }
  };
  // Keys of narrow primitive types (a distance and a row id, say) compare as numbers, in the
  // order of their row encoding, without encoding a string per row.
  std::vector<SortKeys> numeric(cols.size());
  bool all_numeric = true;
  // One key without a numeric form ends the loop, and whatever numeric holds by then is ignored in
  // favour of string encoding.
  for (size_t c = 0; c < cols.size() && all_numeric; ++c) {
    all_numeric = sort_keys_of(*cols[c], fields[c], numeric[c]);
  }
  if (all_numeric) {
    // Always compares ascending: direction and null placement were given to sort_keys_of through
    // the field, so they must not be applied again here.
    arrange([&numeric](uint32_t a, uint32_t b) {
      for (const SortKeys& k : numeric) {
        // An empty ranks list stands for rank 1 in every row. Different ranks decide at once. The
        // key values count only where both ranks are 1; other equal ranks tie, and the next key
        // decides.
        const uint8_t ra = k.ranks.empty() ? 1 : k.ranks[a];
        const uint8_t rb = k.ranks.empty() ? 1 : k.ranks[b];
        if (ra != rb) return ra < rb;
        if (ra == 1 && k.keys[a] != k.keys[b]) return k.keys[a] < k.keys[b];
      }
      // Falling back to the row number makes the order total. Equal rows thus keep their input
      // order although std::sort and std::partial_sort are not stable.
      return a < b;
    });
  } else {
    // Each string encodes all keys of one row, including direction and null placement, so one
    // bytewise comparison replaces the loop over keys.
    TRY_ASSIGN(std::vector<std::string> rows, encode_sort_rows(cols, fields));
    arrange([&rows](uint32_t a, uint32_t b) {
      int c = rows[a].compare(rows[b]);
      return c < 0 || (c == 0 && a < b);
    });
  }
  return arrow::UInt32Array::from_values(order);
}

// ---- SortExec ----

Result<std::shared_ptr<const SortExec>> SortExec::make(LexOrdering keys, ExecutionPlanRef input,
                                                       std::optional<int64_t> fetch,
                                                       bool preserve_partitioning) {
  if (keys.empty()) return fail(QueryError::execution("Unexpected empty sort expressions"));
  const arrow::Schema& in = *input->schema();
  // Types are checked when the plan is built, so an unsupported key fails here rather than in the
  // middle of a query. This covers single keys too, although they do not use the row encoding.
  for (const PhysicalSortExpr& k : keys) {
    TRY_ASSIGN(arrow::DataType type, k.expr->data_type(in));
    if (!row_encodable(type)) {
      return fail(QueryError::not_implemented(
          fmt::format("Sort on type {} is not supported", type.to_string())));
    }
  }
  // With preserve_partitioning each input partition is sorted on its own, so 4 partitions in give
  // 4 out. Otherwise everything ends in one. The emission type is final because no row can leave
  // before the last one has been read.
  int partitions = preserve_partitioning ? input->output_partition_count() : 1;
  PlanProperties props(sorted_eq(input->schema(), keys), Partitioning::unknown(partitions),
                       EmissionType::kFinal, Boundedness::kBounded);
  return std::shared_ptr<const SortExec>(new SortExec(
      std::move(props), std::move(keys), std::move(input), fetch, preserve_partitioning));
}

// A fetch of 10 on column a gives "limit=10" and the keys on separate lines in the tree, but
// "TopK(fetch=10), expr=[...]" in the other format. The display test compares these strings
// exactly.
std::string SortExec::fmt_as(DisplayFormatType format) const {
  if (format == DisplayFormatType::kTreeRender) {
    std::string s = lex_ordering_to_string(keys_);
    if (fetch_) s = fmt::format("limit={}\n", *fetch_) + s;
    return s;
  }
  std::string s = fetch_ ? fmt::format("TopK(fetch={}), ", *fetch_) : "";
  return s + "expr=[" + lex_ordering_to_string(keys_) + "], preserve_partitioning=[" +
         (preserve_ ? "true" : "false") + "]";
}

// A total order needs all rows in one place; sorting per partition puts no demand on how rows are
// spread.
std::vector<Distribution> SortExec::required_input_distribution() const {
  return {preserve_ ? Distribution::unspecified() : Distribution::single_partition()};
}

Result<ExecutionPlanRef> SortExec::with_new_children(std::vector<ExecutionPlanRef> c) const {
  // The child count is checked before c[0] is read. Going through make again validates the keys
  // against the new child's schema and recomputes the properties.
  TRY(check_children(*this, c.size(), 1));
  TRY_ASSIGN(auto s, make(keys_, c[0], fetch_, preserve_));
  return ExecutionPlanRef(std::move(s));
}

Result<SendableRecordBatchStream> SortExec::execute(int partition,
                                                    const TaskContextRef& context) const {
  TRY(check_partition(*this, partition));
  SortStream::Pull pull;
  if (preserve_) {
    TRY_ASSIGN(SendableRecordBatchStream in, input_->execute(partition, context));
    // std::function needs a copyable callable, so the stream is moved into shared ownership before
    // the lambda captures it.
    auto inner = std::shared_ptr<RecordBatchStream>(std::move(in));
    pull = [inner] { return inner->next(); };
  } else {
    // Reads all input partitions through one reader, so the single output is complete even if the
    // input has several partitions.
    auto reader = std::make_shared<SharedInputReader>(input_, context);
    pull = [reader] { return reader->next(); };
  }
  // Registered as able to spill, so a FairSpillPool limits it to an equal share with the other
  // spilling consumers.
  MemoryReservation reservation = MemoryConsumer(fmt::format("ExternalSorter[{}]", partition))
                                      .with_can_spill(true)
                                      .register_with(context->memory_pool());
  auto stream = std::make_unique<SortStream>(schema(), std::move(pull), keys_, fetch_,
                                             context->batch_size(), std::move(reservation));
  return with_baseline(std::move(stream), metrics_, partition);
}

Result<Statistics> SortExec::partition_statistics(std::optional<int> partition) const {
  // Without preserve_partitioning the one output covers the whole input, so the requested
  // partition is replaced by none.
  TRY_ASSIGN(Statistics in, input_->partition_statistics(preserve_ ? partition : std::nullopt));
  if (!fetch_) return in;
  Statistics s = in;
  s.num_rows = in.num_rows.min_with(*fetch_, true);
  // Cutting the rows makes the input's byte size meaningless, and the size of those kept is not
  // known.
  s.total_byte_size = Precision::absent();
  return s;
}

std::optional<ExecutionPlanRef> SortExec::with_fetch(std::optional<int64_t> limit) const {
  // The properties are reused because a limit changes neither ordering nor partitioning. Passing
  // no limit removes the current one.
  return std::shared_ptr<const SortExec>(new SortExec(props_, keys_, input_, limit, preserve_));
}

// ---- SortPreservingMergeExec ----

namespace {

// Merges sorted inputs by scanning the head row of every live cursor for each output row. Picks
// are collected as (slot, row) pairs and copied out together, one output batch per call.
class MergeStream final : public RecordBatchStream {
 public:
  MergeStream(arrow::SchemaRef schema, std::vector<SendableRecordBatchStream> inputs,
              LexOrdering keys, std::optional<int64_t> fetch, int64_t batch_size)
      : schema_(std::move(schema)),
        inputs_(std::move(inputs)),
        keys_(std::move(keys)),
        fields_(sort_fields(keys_)),
        fetch_(fetch),
        batch_size_(std::max<int64_t>(batch_size, 1)),
        cursors_(inputs_.size()) {}

  arrow::SchemaRef schema() const override { return schema_; }

  Result<std::optional<RecordBatch>> next() override {
    // An error met while rows were already picked is held back until this call, so those rows
    // reach the caller first. After the error the stream is finished.
    if (pending_error_) {
      QueryError e = std::move(*pending_error_);
      pending_error_.reset();
      finished_ = true;
      return fail(std::move(e));
    }
    if (finished_) return std::nullopt;
    if (!started_) {
      started_ = true;
      // Every input must show its first row before any row can be chosen. Nothing has been picked
      // yet, so an error here is returned at once.
      for (size_t i = 0; i < inputs_.size(); ++i) {
        if (auto r = advance_batch(i); !r) return fail_after_flush(r.error());
      }
    }
    std::vector<std::pair<size_t, size_t>> picks;
    while (static_cast<int64_t>(picks.size()) < batch_size_) {
      if (fetch_ && emitted_ >= *fetch_) break;
      // The smallest head; ties go to the lower partition, which keeps the merge stable.
      size_t best = inputs_.size();
      for (size_t i = 0; i < cursors_.size(); ++i) {
        if (!cursors_[i].live) continue;
        if (best == inputs_.size() ||
            cursors_[i].rows[cursors_[i].pos] < cursors_[best].rows[cursors_[best].pos]) {
          best = i;
        }
      }
      if (best == inputs_.size()) break;
      Cursor& c = cursors_[best];
      picks.emplace_back(c.slot, c.pos);
      ++emitted_;
      // The exhausted batch stays in slots_ while its successor is appended, so earlier picks
      // remain valid. With two inputs in slots 0 and 1, the next batch of input 0 goes to slot 2.
      if (++c.pos == static_cast<size_t>(c.batch.num_rows())) {
        if (auto r = advance_batch(best); !r) {
          pending_error_ = r.error();
          break;
        }
      }
    }
    if (picks.empty()) {
      if (pending_error_) return next();
      finished_ = true;
      return std::nullopt;
    }
    TRY_ASSIGN(RecordBatch out, arrow::compute::interleave_record_batches(slots_, picks));
    // Keep only the batches still being read, renumbered.
    std::vector<RecordBatch> kept;
    // Must run after the interleave, because the picks use the old slot numbers. Finished batches
    // are dropped here, so slots_ does not grow with the length of the input.
    for (Cursor& c : cursors_) {
      if (!c.live) continue;
      c.slot = kept.size();
      kept.push_back(c.batch);
    }
    slots_ = std::move(kept);
    return out;
  }

 private:
  // Read position in one input. While live is set, pos points at an existing row of batch, rows
  // holds the encoded key of each row, and slot is the index of batch in slots_.
  struct Cursor {
    bool live = false;
    RecordBatch batch;
    std::vector<std::string> rows;
    size_t pos = 0;
    size_t slot = 0;
  };

  Result<std::optional<RecordBatch>> fail_after_flush(QueryError e) {
    finished_ = true;
    return fail(std::move(e));
  }

  // Loads the next non-empty batch of input i (or marks it finished).
  Result<void> advance_batch(size_t i) {
    Cursor& c = cursors_[i];
    // Cleared first, so an input that ends or fails takes no further part in the merge.
    c.live = false;
    while (true) {
      TRY_ASSIGN(std::optional<RecordBatch> item, inputs_[i]->next());
      if (!item) return {};
      // An empty batch would have no head row to compare, so it is passed over.
      if (item->num_rows() == 0) continue;
      TRY_ASSIGN(std::vector<arrow::ArrayRef> cols, evaluate_keys(*item, keys_));
      TRY_ASSIGN(c.rows, encode_sort_rows(cols, fields_));
      c.batch = std::move(*item);
      c.pos = 0;
      // Taken before the push_back, when the size equals the index the batch is about to get.
      c.slot = slots_.size();
      slots_.push_back(c.batch);
      c.live = true;
      return {};
    }
  }

  arrow::SchemaRef schema_;
  std::vector<SendableRecordBatchStream> inputs_;
  LexOrdering keys_;
  // Built from keys_ in the constructor, so it must be declared after it. cursors_ depends on
  // inputs_ in the same way.
  std::vector<SortField> fields_;
  std::optional<int64_t> fetch_;
  int64_t batch_size_;
  std::vector<Cursor> cursors_;
  std::vector<RecordBatch> slots_;
  int64_t emitted_ = 0;
  bool started_ = false;
  bool finished_ = false;
  std::optional<QueryError> pending_error_;
};

}  // namespace

Result<std::shared_ptr<const SortPreservingMergeExec>> SortPreservingMergeExec::make(
    LexOrdering keys, ExecutionPlanRef input, std::optional<int64_t> fetch) {
  if (keys.empty()) return fail(QueryError::execution("Unexpected empty sort expressions"));
  // The output is always one partition. Rows can leave before the inputs end, hence incremental
  // emission.
  PlanProperties props(sorted_eq(input->schema(), keys), Partitioning::unknown(1),
                       EmissionType::kIncremental, Boundedness::kBounded);
  return std::shared_ptr<const SortPreservingMergeExec>(
      new SortPreservingMergeExec(std::move(props), std::move(keys), std::move(input), fetch));
}

// Prints "[keys], fetch=10" in the default format; the tree drops the brackets and puts the fetch
// on its own line.
std::string SortPreservingMergeExec::fmt_as(DisplayFormatType format) const {
  std::string s = (format == DisplayFormatType::kTreeRender ? "" : "[") +
                  lex_ordering_to_string(keys_) +
                  (format == DisplayFormatType::kTreeRender ? "" : "]");
  if (fetch_)
    s += fmt::format("{}fetch={}", format == DisplayFormatType::kTreeRender ? "\n" : ", ", *fetch_);
  return s;
}

Result<ExecutionPlanRef> SortPreservingMergeExec::with_new_children(
    std::vector<ExecutionPlanRef> c) const {
  TRY(check_children(*this, c.size(), 1));
  TRY_ASSIGN(auto m, make(keys_, c[0], fetch_));
  return ExecutionPlanRef(std::move(m));
}

Result<SendableRecordBatchStream> SortPreservingMergeExec::execute(
    int partition, const TaskContextRef& context) const {
  TRY(check_partition(*this, partition));
  std::vector<SendableRecordBatchStream> inputs;
  // All partitions are opened up front because the merge needs a head row from each. If one fails
  // to open, the streams already opened are released on return.
  for (int p = 0; p < input_->output_partition_count(); ++p) {
    TRY_ASSIGN(SendableRecordBatchStream s, input_->execute(p, context));
    inputs.push_back(std::move(s));
  }
  auto stream = std::make_unique<MergeStream>(schema(), std::move(inputs), keys_, fetch_,
                                              context->batch_size());
  return with_baseline(std::move(stream), metrics_, partition);
}

std::optional<ExecutionPlanRef> SortPreservingMergeExec::with_fetch(
    std::optional<int64_t> limit) const {
  // Only the limit differs, so the existing properties still hold for the new node.
  return std::shared_ptr<const SortPreservingMergeExec>(
      new SortPreservingMergeExec(props_, keys_, input_, limit));
}

}  // namespace query::exec
