/*
 * Joins two inputs on equal keys by collecting the whole left side into one hash table and
 * streaming each right partition against it. The first stream asked for a batch runs the build
 * inside Run; the others wait on its mutex and share the outcome. Each JoinStream turns right
 * batches into pairs of row numbers, gathers the columns for them and queues the output. Matched
 * left rows are flagged in atomics shared by all streams, so that the last stream to finish can
 * emit the unmatched ones for left and full joins.
 */
#include "platform/query/exec/hash_join.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>
#include <unordered_map>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/selection.h"
#include "platform/arrow/type_traits.h"
#include "platform/base/intended_wrap.h"
#include "platform/query/exec/row_format.h"

namespace query::exec {

std::string_view join_type_name(JoinType t) {
  switch (t) {
    case JoinType::kInner:
      return "Inner";
    case JoinType::kLeft:
      return "Left";
    case JoinType::kRight:
      return "Right";
    case JoinType::kFull:
      return "Full";
  }
  return "Inner";
}

namespace {

// Marks the end of a chain, a free table slot and a probe without a match. No left row may
// therefore have this number, which do_build ensures by its size check.
constexpr uint32_t kEnd = std::numeric_limits<uint32_t>::max();

// Open addressing from an integer key to the first row of its chain. A key and its head share
// a slot, so a probe touches one cache line; keys outside the stored range are refused before
// any slot is read, which is most probes when one side's keys cover a narrow band of the other's.
class IntTable {
 public:
  // The capacity is a power of two and at least twice the expected keys, so the table stays at
  // most half full and probing always meets a free slot. For 10 keys it goes from 16 to 32, and
  // shift_ is 64 - 5 = 59.
  explicit IntTable(size_t expected = 0) {
    size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    slots_.assign(cap, Slot{0, kEnd});
    shift_ = 64 - std::countr_zero(cap);
  }
  // The chain head of `key`, created empty (kEnd) when missing.
  uint32_t& slot(int64_t key) {
    // The range must cover every inserted key, since find refuses anything outside it.
    min_ = std::min(min_, key);
    max_ = std::max(max_, key);
    size_t i = index(key);
    while (slots_[i].head != kEnd && slots_[i].key != key) i = (i + 1) & (slots_.size() - 1);
    // The caller must store a row number through the returned reference before the next call: a
    // slot whose head is still kEnd counts as free and its key would be overwritten.
    slots_[i].key = key;
    return slots_[i].head;
  }
  uint32_t find(int64_t key) const {
    // The bounds compare as int64. Callers cast unsigned 64-bit keys the same way on both sides,
    // so 2^64 - 1 is -1 both here and in slot.
    if (key < min_ || key > max_) return kEnd;
    size_t i = index(key);
    // Stopping at the first free slot is right because keys are never removed: a stored key would
    // have taken that slot or an earlier one.
    while (slots_[i].head != kEnd) {
      if (slots_[i].key == key) return slots_[i].head;
      i = (i + 1) & (slots_.size() - 1);
    }
    return kEnd;
  }
  size_t memory_size() const { return slots_.size() * sizeof(Slot); }

 private:
  // A slot is in use when head is not kEnd; the key alone does not tell, as 0 is a valid key.
  struct Slot {
    int64_t key;
    uint32_t head;
  };
  // A golden-ratio multiply: its wrap modulo 2^64 is the hash.
  size_t index(int64_t key) const {
    // The shift keeps the top bits of the product, which depend on all bits of the key. With 32
    // slots it leaves 5 bits, an index from 0 to 31.
    return static_cast<size_t>(
        base::wrapping_mul(static_cast<uint64_t>(key), uint64_t{0x9E3779B97F4A7C15}) >> shift_);
  }
  std::vector<Slot> slots_;
  int shift_;
  // Empty until the first key: every probe misses.
  int64_t min_ = std::numeric_limits<int64_t>::max();
  int64_t max_ = std::numeric_limits<int64_t>::min();
};

// Calls `f(values)` with the values of an integer column of at most 64 bits, read in place
// (`const C*`, nulls hold any value); false, without calling it, for other types.
template <class F>
bool with_int_keys(const arrow::Array& a, F&& f) {
  bool ok = false;
  arrow::visit_primitive(a.type(), [&]<class T>() {
    using C = typename T::c_type;
    // Booleans and floating-point columns fail this test, and the build then uses the row encoding
    // for them.
    if constexpr (std::is_integral_v<C> && !std::is_same_v<C, bool> && sizeof(C) <= 8) {
      f(a.as<arrow::PrimitiveArray<T>>().raw_values());
      ok = true;
    }
  });
  return ok;
}

// The collected left side and its hash table (chained through `next`). Single integer keys use
// an integer table; other keys their row encoding.
struct BuildSide {
  explicit BuildSide(MemoryReservation r) : reservation(std::move(r)) {}
  RecordBatch batch;
  // Chooses the lookup for both build and probe: int_heads with null_head when true, heads when
  // false.
  bool int_keys = false;
  IntTable int_heads;
  uint32_t null_head = kEnd;  // rows whose key is null, when nulls match
  std::unordered_map<std::string, uint32_t> heads;
  // next[i] is the following left row with the same key as row i, or kEnd.
  std::vector<uint32_t> next;
  // One flag per left row, set by any stream that matches it. Atomic because several partitions
  // may mark the same row at once.
  std::unique_ptr<std::atomic<uint8_t>[]> visited;
  MemoryReservation reservation;
};

}  // namespace

// State shared by the streams of one execution: the build outcome and the count of streams still
// probing.
struct HashJoinExec::Run {
  Run(const HashJoinExec* plan, int partitions) : plan(plan), remaining(partitions) {}

  // Builds the left side once; every partition sees the same outcome.
  Result<std::shared_ptr<BuildSide>> build(const TaskContextRef& context) {
    // Held through the whole build, so other partitions block here until the table is ready.
    std::lock_guard lock(mu);
    // An error is stored as well, so a failed build is not tried again.
    if (!built) built = do_build(context);
    return *built;
  }

  Result<std::shared_ptr<BuildSide>> do_build(const TaskContextRef& context) {
    auto side = std::make_shared<BuildSide>(
        MemoryConsumer("HashJoinInput").register_with(context->memory_pool()));
    TRY_ASSIGN(std::vector<RecordBatch> batches, collect(plan->left(), context));
    int64_t bytes = 0;
    for (const RecordBatch& b : batches) bytes += b.memory_size();
    // Charged before the batches are copied into one, so a refusal by the memory pool stops the
    // build before that copy.
    TRY(side->reservation.try_grow(bytes));
    TRY_ASSIGN(side->batch, arrow::compute::concat_batches(plan->left()->schema(), batches));
    // Lets go of the collected batches before the hash table is built; only the joined copy is
    // used from here.
    batches.clear();
    const auto n = static_cast<size_t>(side->batch.num_rows());
    // Row numbers are stored in 32 bits and kEnd is reserved, so n must stay below it.
    if (n >= kEnd) return fail(QueryError::not_implemented("HashJoinExec: build side too large"));
    std::vector<arrow::ArrayRef> keys;
    for (const auto& [l, r] : plan->on()) {
      TRY_ASSIGN(arrow::ArrayRef a, l->evaluate_to_array(side->batch));
      keys.push_back(std::move(a));
    }
    side->next.assign(n, kEnd);
    const bool nulls_match = plan->null_equality() == NullEquality::kNullEqualsNull;
    const arrow::Array& k = *keys[0];
    // The empty callback makes this a pure type test. A join on several keys uses the row encoding
    // even if all of them are integers.
    if (keys.size() == 1 && with_int_keys(k, [](const auto*) {})) {
      side->int_keys = true;
      side->int_heads = IntTable(n);
      // The 5 bytes per row are 4 for next and 1 for visited.
      TRY(side->reservation.try_grow(static_cast<int64_t>(side->int_heads.memory_size() + n * 5)));
      with_int_keys(k, [&](const auto* values) {
        // Insert in reverse so that each chain lists rows in input order.
        for (size_t rest = n; rest > 0; --rest) {
          const size_t i = rest - 1;
          uint32_t* head;
          // Checked before values[i] is used, since the value under a null is arbitrary.
          if (k.is_null(static_cast<int64_t>(i))) {
            // An unlinked row can never be matched, but it stays in the batch unvisited, so left
            // and full joins still emit it.
            if (!nulls_match) continue;
            head = &side->null_head;
          } else {
            head = &side->int_heads.slot(static_cast<int64_t>(values[i]));
          }
          // For left keys 7, 9, 7, row 2 becomes the head of 7 first; row 0 then gets next[0] = 2
          // and becomes the head, so the chain reads 0, 2.
          side->next[i] = *head;
          *head = static_cast<uint32_t>(i);
        }
      });
    } else {
      TRY_ASSIGN(KeyRows rows, encode_key_rows(keys));
      int64_t table_bytes = static_cast<int64_t>(n) * (sizeof(uint32_t) + 1);
      for (const std::string& key : rows.keys) table_bytes += static_cast<int64_t>(key.size()) + 48;
      TRY(side->reservation.try_grow(table_bytes));
      side->heads.reserve(n);
      for (size_t rest = n; rest > 0; --rest) {
        const size_t i = rest - 1;
        if (rows.has_null[i] && !nulls_match) continue;
        // Builds the same chains as the integer path. A fresh key keeps next[i] at kEnd; a known
        // one puts row i in front of the old head. The key can be moved because each encoded row
        // is visited once.
        auto [it, fresh] =
            side->heads.try_emplace(std::move(rows.keys[i]), static_cast<uint32_t>(i));
        if (!fresh) {
          side->next[i] = it->second;
          it->second = static_cast<uint32_t>(i);
        }
      }
    }
    // The trailing parentheses zero the flags, so every left row starts unmatched.
    side->visited.reset(new std::atomic<uint8_t>[n]());
    return side;
  }

  const HashJoinExec* plan;  // the node owns the run; streams keep the node alive
  std::vector<bool> taken;   // guarded by HashJoinExec::mu_
  // Streams that have not finished probing. Each stream lowers it exactly once, whether it ends
  // normally or with an error.
  std::atomic<int> remaining;
  // Set when any stream fails, and keeps the last stream from emitting unmatched left rows.
  std::atomic<bool> probe_failed{false};
  std::mutex mu;  // guards built
  std::optional<Result<std::shared_ptr<BuildSide>>> built;
};

namespace {

class JoinStream final : public RecordBatchStream {
 public:
  JoinStream(std::shared_ptr<const HashJoinExec> plan, std::shared_ptr<HashJoinExec::Run> run,
             SendableRecordBatchStream right, TaskContextRef context)
      : plan_(std::move(plan)),
        run_(std::move(run)),
        right_(std::move(right)),
        context_(std::move(context)),
        batch_size_(std::max<int64_t>(context_->batch_size(), 1)) {}

  arrow::SchemaRef schema() const override { return run_->plan->schema(); }

  // Queued batches go out first, since one right batch can produce several. Otherwise it pulls and
  // probes right batches until something is queued. At the end of the right side, finish_probe may
  // queue more, which the loop then drains before reporting the end.
  Result<std::optional<RecordBatch>> next() override {
    while (true) {
      if (!pending_.empty()) {
        RecordBatch b = std::move(pending_.front());
        pending_.erase(pending_.begin());
        return b;
      }
      if (done_) return std::nullopt;
      // The build runs on the first request for a batch, not when the stream is created.
      if (!side_) {
        auto built = run_->build(context_);
        if (!built) return finish_with(built.error());
        side_ = *built;
      }
      auto item = right_->next();
      if (!item) return finish_with(item.error());
      if (!*item) {
        // Set before finish_probe, which lowers the shared count itself; its error therefore
        // returns directly and not through finish_with, which is for streams still counted.
        done_ = true;
        if (auto r = finish_probe(); !r) return fail(r.error());
        continue;
      }
      if (auto r = probe(**item); !r) return finish_with(r.error());
    }
  }

 private:
  JoinType type() const { return run_->plan->join_type(); }

  // An error ends this stream; the unmatched left rows are then never emitted, since they
  // would be wrong without this partition's matches.
  Result<std::optional<RecordBatch>> finish_with(QueryError e) {
    if (!done_) {
      done_ = true;
      // The flag is raised before the count drops, so whichever stream sees itself as last also
      // sees the failure.
      run_->probe_failed = true;
      run_->remaining.fetch_sub(1);
    }
    return fail(std::move(e));
  }

  // Evaluates the right keys and passes pair_rows a function giving the chain head for each right
  // row. The lookup must be the kind the build chose.
  Result<void> probe(const RecordBatch& right) {
    const auto n = static_cast<size_t>(right.num_rows());
    if (n == 0) return {};
    std::vector<arrow::ArrayRef> keys;
    for (const auto& [l, r] : run_->plan->on()) {
      TRY_ASSIGN(arrow::ArrayRef a, r->evaluate_to_array(right));
      keys.push_back(std::move(a));
    }
    const bool nulls_match = run_->plan->null_equality() == NullEquality::kNullEqualsNull;
    if (side_->int_keys) {
      const arrow::Array& k = *keys[0];
      // When nulls do not match, a null key gets kEnd and is treated like any key without a match.
      const uint32_t null_head = nulls_match ? side_->null_head : kEnd;
      const bool has_nulls = k.null_count() > 0;
      Result<void> out;
      const bool ints = with_int_keys(k, [&](const auto* values) {
        out = pair_rows(right, n, [&](size_t i) {
          if (has_nulls && k.is_null(static_cast<int64_t>(i))) return null_head;
          return side_->int_heads.find(static_cast<int64_t>(values[i]));
        });
      });
      if (!ints) {
        // make compares the declared types of each key pair; this catches a right key array that
        // is not an integer column at run time.
        return fail(QueryError::internal("HashJoinExec: key types of the two sides differ"));
      }
      return out;
    }
    TRY_ASSIGN(KeyRows rows, encode_key_rows(keys));
    return pair_rows(right, n, [&](size_t i) {
      if (rows.has_null[i] && !nulls_match) return kEnd;
      auto it = side_->heads.find(rows.keys[i]);
      return it == side_->heads.end() ? kEnd : it->second;
    });
  }

  // Pairs each of the `n` right rows with the left rows of its chain (`head_of(i)`, kEnd: no
  // match), emitting a batch whenever a right row brings the pairs to the batch size.
  template <class HeadOf>
  Result<void> pair_rows(const RecordBatch& right, size_t n, HeadOf&& head_of) {
    // Right and full joins keep a right row without a match and pair it with nulls.
    const bool keep_right = type() == JoinType::kRight || type() == JoinType::kFull;
    const auto limit = static_cast<size_t>(batch_size_);
    left_rows_.clear();
    right_rows_.clear();
    left_valid_.clear();
    bool padded = false;  // some pair has no left row
    for (size_t i = 0; i < n; ++i) {
      const uint32_t head = head_of(i);
      if (head == kEnd && !keep_right) continue;
      const auto r = static_cast<uint32_t>(i);
      if (head == kEnd) {
        // Validity flags are kept only from the first unmatched row on. If two matched pairs came
        // before, the list is filled with 1, 1 and then gets 0; a batch without unmatched rows
        // needs no flags.
        if (!padded) left_valid_.assign(left_rows_.size(), 1);
        padded = true;
        // A placeholder that keeps both lists the same length; the 0 in left_valid_ turns it into
        // a null index.
        left_rows_.push_back(0);
        left_valid_.push_back(0);
        right_rows_.push_back(r);
      }
      for (uint32_t l = head; l != kEnd; l = side_->next[l]) {
        left_rows_.push_back(l);
        if (padded) left_valid_.push_back(1);
        right_rows_.push_back(r);
        // Relaxed order is enough: each stream lowers remaining after its stores, and the last
        // stream reads the flags only after its own decrement.
        side_->visited[l].store(1, std::memory_order_relaxed);
      }
      // Tested after a whole chain, so a right row's matches are never split and a batch can
      // exceed the limit. With limit 4 and three matches per right row, the first batch has 6
      // rows.
      if (left_rows_.size() >= limit) {
        TRY(emit(right, padded));
        padded = false;
      }
    }
    // The gathered row numbers point into this right batch, so they are emitted before the next
    // batch arrives.
    if (!left_rows_.empty()) TRY(emit(right, padded));
    return {};
  }

  // The pairs gathered so far, as one output batch; clears them.
  Result<void> emit(const RecordBatch& right, bool padded) {
    arrow::UInt32Builder left_idx(static_cast<int64_t>(left_rows_.size()));
    arrow::UInt32Builder right_idx(static_cast<int64_t>(right_rows_.size()));
    left_idx.append_values(left_rows_, padded ? left_valid_.data() : nullptr);
    right_idx.append_values(right_rows_);
    left_rows_.clear();
    right_rows_.clear();
    left_valid_.clear();
    TRY_ASSIGN(arrow::ArrayRef li, left_idx.finish());
    TRY_ASSIGN(arrow::ArrayRef ri, right_idx.finish());
    return assemble(&right, *li, ri.get());
  }

  // Left rows at `li` (null index: null row) beside right rows at `ri` (nullptr: all null).
  Result<void> assemble(const RecordBatch* right, const arrow::Array& li, const arrow::Array* ri) {
    // Output columns are the left ones followed by the right ones, matching the schema built in
    // make.
    std::vector<arrow::ArrayRef> cols;
    for (const arrow::ArrayRef& c : side_->batch.columns()) {
      TRY_ASSIGN(arrow::ArrayRef t, arrow::compute::take(*c, li));
      cols.push_back(std::move(t));
    }
    const arrow::Schema& rs = *run_->plan->right()->schema();
    for (int c = 0; c < rs.num_fields(); ++c) {
      if (ri) {
        TRY_ASSIGN(arrow::ArrayRef t, arrow::compute::take(*right->column(c), *ri));
        cols.push_back(std::move(t));
      } else {
        cols.push_back(arrow::new_null_array(rs.field(c).type(), li.length()));
      }
    }
    pending_.push_back(RecordBatch::make_unchecked(schema(), std::move(cols), li.length()));
    return {};
  }

  Result<void> finish_probe() {
    // fetch_sub returns the old value, so 1 means that every other stream has already finished and
    // the visited flags are final.
    bool last = run_->remaining.fetch_sub(1) == 1;
    bool keep_left = type() == JoinType::kLeft || type() == JoinType::kFull;
    // After a failure elsewhere this stream just ends; the stream that failed reports the error.
    if (!last || !keep_left || run_->probe_failed) return {};
    arrow::UInt32Builder left_idx;
    const auto n = static_cast<size_t>(side_->batch.num_rows());
    for (size_t l = 0; l < n; ++l) {
      if (side_->visited[l].load(std::memory_order_relaxed)) continue;
      left_idx.append(static_cast<uint32_t>(l));
      // finish() empties the builder for the next group: with batch size 5, 12 unmatched rows give
      // batches of 5, 5 and 2.
      if (left_idx.length() >= batch_size_) {
        TRY_ASSIGN(arrow::ArrayRef li, left_idx.finish());
        TRY(assemble(nullptr, *li, nullptr));
      }
    }
    if (left_idx.length() > 0) {
      TRY_ASSIGN(arrow::ArrayRef li, left_idx.finish());
      TRY(assemble(nullptr, *li, nullptr));
    }
    return {};
  }

  // Keeps the node alive, as run_ holds only a raw pointer to it.
  std::shared_ptr<const HashJoinExec> plan_;
  std::shared_ptr<HashJoinExec::Run> run_;
  SendableRecordBatchStream right_;
  TaskContextRef context_;
  // At least 1, since a limit of 0 would be met before any pair was gathered.
  int64_t batch_size_;
  std::shared_ptr<BuildSide> side_;
  // Finished output batches, oldest first.
  std::vector<RecordBatch> pending_;
  // The pairs of the batch being probed: left row (left_valid_ 0: none) and right row.
  std::vector<uint32_t> left_rows_, right_rows_;
  std::vector<uint8_t> left_valid_;
  bool done_ = false;
};

}  // namespace

Result<std::shared_ptr<const HashJoinExec>> HashJoinExec::make(ExecutionPlanRef left,
                                                               ExecutionPlanRef right, JoinOn on,
                                                               JoinType join_type, PartitionMode,
                                                               NullEquality null_equality) {
  // The build reads the first key without a check, so an empty list must be refused here.
  if (on.empty()) return fail(QueryError::plan("HashJoinExec requires at least one key pair"));
  const arrow::Schema& ls = *left->schema();
  const arrow::Schema& rs = *right->schema();
  for (const auto& [l, r] : on) {
    TRY_ASSIGN(arrow::DataType lt, l->data_type(ls));
    TRY_ASSIGN(arrow::DataType rt, r->data_type(rs));
    // Keys are compared as raw integers or encoded rows with no conversion, so both sides need the
    // same type.
    if (!(lt == rt)) {
      return fail(QueryError::plan(
          fmt::format("Join keys {} and {} have different types: {} and {}", l->to_string(),
                      r->to_string(), lt.to_string(), rt.to_string())));
    }
    if (!row_encodable(lt)) {
      return fail(QueryError::not_implemented(
          fmt::format("Join on type {} is not supported", lt.to_string())));
    }
  }
  // The side that can be filled with nulls becomes nullable: left columns in a right join, right
  // columns in a left join, both in a full join.
  bool left_nullable = join_type == JoinType::kRight || join_type == JoinType::kFull;
  bool right_nullable = join_type == JoinType::kLeft || join_type == JoinType::kFull;
  std::vector<arrow::Field> fields;
  for (const arrow::Field& f : ls.fields()) {
    fields.push_back(left_nullable ? f.with_nullable(true) : f);
  }
  for (const arrow::Field& f : rs.fields()) {
    fields.push_back(right_nullable ? f.with_nullable(true) : f);
  }
  // There is one output partition per right partition, and no ordering is claimed. The left side's
  // partitions do not matter, as it is collected whole.
  PlanProperties props(EquivalenceProperties(arrow::Schema::make(std::move(fields))),
                       Partitioning::unknown(right->output_partition_count()),
                       EmissionType::kIncremental, Boundedness::kBounded);
  return std::shared_ptr<const HashJoinExec>(new HashJoinExec(std::move(props), std::move(left),
                                                              std::move(right), std::move(on),
                                                              join_type, null_equality));
}

std::string HashJoinExec::fmt_as(DisplayFormatType format) const {
  std::string on;
  for (const auto& [l, r] : on_) {
    on += fmt::format("{}({}, {})", on.empty() ? "" : ", ", l->to_string(), r->to_string());
  }
  if (format == DisplayFormatType::kTreeRender) {
    return fmt::format("join_type={}\non={}", join_type_name(join_type_), on);
  }
  return fmt::format("mode=CollectLeft, join_type={}, on=[{}]{}", join_type_name(join_type_), on,
                     null_equality_ == NullEquality::kNullEqualsNull ? ", NullsEqual: true" : "");
}

Result<ExecutionPlanRef> HashJoinExec::with_new_children(std::vector<ExecutionPlanRef> c) const {
  TRY(check_children(*this, c.size(), 2));
  TRY_ASSIGN(auto j,
             make(c[0], c[1], on_, join_type_, PartitionMode::kCollectLeft, null_equality_));
  return ExecutionPlanRef(std::move(j));
}

// Rebuilds the node over the same children, so the copy starts without the runs of this one.
Result<ExecutionPlanRef> HashJoinExec::reset_state() const { return with_new_children(children()); }

Result<SendableRecordBatchStream> HashJoinExec::execute(int partition,
                                                        const TaskContextRef& context) const {
  TRY(check_partition(*this, partition));
  const int partitions = output_partition_count();
  // The Run is shared by the partitions of one execution and starts with remaining equal to the
  // partition count, so unmatched left rows come out only once all of these streams have been read
  // to the end.
  std::shared_ptr<Run> run =
      runs_.take(partition, partitions, [&] { return std::make_shared<Run>(this, partitions); });
  TRY_ASSIGN(SendableRecordBatchStream right, right_->execute(partition, context));
  auto self = std::static_pointer_cast<const HashJoinExec>(shared_from_this());
  return with_baseline(
      std::make_unique<JoinStream>(std::move(self), std::move(run), std::move(right), context),
      metrics_, partition);
}

}  // namespace query::exec
