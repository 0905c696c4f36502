/*
 * Runs a hash aggregation in one pass. The plan node settles the output schema when it is made;
 * executing it yields a stream that does all its work on the first poll. Each input batch has its
 * key columns encoded to strings, the strings mapped to group numbers, and the argument values
 * sorted by group and fed to one accumulator per group and aggregate. The finished groups become a
 * single result batch, which later polls hand out in slices.
 */
#include "platform/query/exec/aggregate.h"

#include <fmt/format.h>

#include <span>
#include <unordered_map>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/selection.h"
#include "platform/query/exec/row_format.h"
#include "platform/query/exec/shared_reader.h"
#include "platform/query/physical/aggregate.h"

namespace query::exec {

AggregateExprRef AggregateExpr::count(PhysicalExprRef arg, std::string name) {
  return std::make_shared<AggregateExpr>(Kind::kCount, std::move(arg), std::move(name));
}
AggregateExprRef AggregateExpr::min(PhysicalExprRef arg, std::string name) {
  return std::make_shared<AggregateExpr>(Kind::kMin, std::move(arg), std::move(name));
}
AggregateExprRef AggregateExpr::max(PhysicalExprRef arg, std::string name) {
  return std::make_shared<AggregateExpr>(Kind::kMax, std::move(arg), std::move(name));
}

// Gives the output column and refuses unsupported argument types while the plan is being built.
// Count is a non-null int64 whatever its argument; min and max keep the argument's type and are
// nullable, as a group may hold no non-null value.
Result<arrow::Field> AggregateExpr::field(const arrow::Schema& input) const {
  TRY_ASSIGN(arrow::DataType type, arg_->data_type(input));
  if (kind_ == Kind::kCount) return arrow::Field(name_, arrow::DataType::int64(), false);
  if (!row_encodable(type)) {
    return fail(QueryError::not_implemented(
        fmt::format("{} over type {} is not supported", to_string(), type.to_string())));
  }
  return arrow::Field(name_, std::move(type), true);
}

std::string AggregateExpr::to_string() const {
  const char* f = kind_ == Kind::kCount ? "count" : kind_ == Kind::kMin ? "min" : "max";
  return fmt::format("{}({})", f, arg_->to_string());
}

namespace {

// Per-group accumulators of one aggregate.
struct AggState {
  // Borrowed from the plan, which the stream owns a share of while run() uses this.
  const AggregateExpr* expr;
  const AggregateUDF* udf;
  arrow::DataType type;  // the argument's (and, for min / max, the result's) type
  // Indexed by group number, so it must reach the current number of groups before an update.
  std::vector<std::unique_ptr<Accumulator>> groups;
};

const AggregateUDF& udf_of(AggregateExpr::Kind kind) {
  switch (kind) {
    case AggregateExpr::Kind::kCount:
      return count_udaf();
    case AggregateExpr::Kind::kMin:
      return min_udaf();
    // kMax, and any kind without a case of its own.
    default:
      return max_udaf();
  }
}

// Rows of a batch ordered by group, so each group's values are one slice of a single take.
struct GroupedRows {
  arrow::ArrayRef order;                         // UInt32 row indices, group by group
  std::vector<std::pair<uint32_t, int64_t>> runs;  // (group, end offset in `order`)
};

// Counting sort that keeps row order within a group. For row_groups {1, 0, 1} and three groups,
// the counts sum up to {0, 1, 3, 3}: group g starts at counts[g] and ends at counts[g + 1]. That
// gives runs (0, 1) and (1, 3), nothing for the empty group 2, and order {1, 0, 2}.
Result<GroupedRows> group_rows_of(std::span<const uint32_t> row_groups, size_t num_groups) {
  std::vector<uint32_t> counts(num_groups + 1, 0);
  for (uint32_t g : row_groups) ++counts[g + 1];
  for (size_t g = 1; g <= num_groups; ++g) counts[g] += counts[g - 1];
  GroupedRows out;
  // Must come before the scatter below, which advances the start offsets held in counts.
  for (size_t g = 0; g < num_groups; ++g) {
    if (counts[g + 1] != counts[g]) out.runs.emplace_back(static_cast<uint32_t>(g), counts[g + 1]);
  }
  std::vector<uint32_t> order(row_groups.size());
  for (size_t i = 0; i < row_groups.size(); ++i) {
    order[counts[row_groups[i]]++] = static_cast<uint32_t>(i);
  }
  arrow::UInt32Builder b(static_cast<int64_t>(order.size()));
  for (uint32_t i : order) b.append(i);
  TRY_ASSIGN(out.order, b.finish());
  return out;
}

class AggregateStream final : public RecordBatchStream {
 public:
  AggregateStream(std::shared_ptr<const AggregateExec> plan, std::shared_ptr<SharedInputReader> in,
                  MemoryReservation reservation, int64_t batch_size)
      : plan_(std::move(plan)),
        in_(std::move(in)),
        reservation_(std::move(reservation)),
        batch_size_(std::max<int64_t>(batch_size, 1)) {}

  arrow::SchemaRef schema() const override { return plan_->schema(); }

  Result<std::optional<RecordBatch>> next() override {
    if (done_) return std::nullopt;
    if (!result_) {
      auto r = run();
      if (!r) {
        done_ = true;  // a partial aggregate would be wrong: the error ends the stream
        reservation_.free();
        return fail(r.error());
      }
      result_ = std::move(*r);
    }
    if (pos_ >= result_->num_rows()) {
      done_ = true;
      reservation_.free();
      return std::nullopt;
    }
    // batch_size_ is at least 1, so pos_ moves on with each slice. With 10 rows and a size of 4
    // the slices hold 4, 4 and 2.
    int64_t len = std::min(batch_size_, result_->num_rows() - pos_);
    RecordBatch out = result_->slice(pos_, len);
    pos_ += len;
    return out;
  }

 private:
  Result<RecordBatch> run() {
    const auto& group_by = plan_->group_expr();
    const auto& aggr = plan_->aggr_expr();
    const arrow::Schema& out_schema = *plan_->schema();
    const arrow::Schema& in_schema = *plan_->input_schema();
    std::vector<AggState> states;
    for (const AggregateExprRef& a : aggr) {
      AggState s{a.get(), &udf_of(a->kind()), arrow::DataType::null(), {}};
      TRY_ASSIGN(s.type, a->arg()->data_type(in_schema));
      states.push_back(std::move(s));
    }
    // Encoded key to group number. Numbers are dense and follow first appearance, which is also
    // the order of the output rows.
    std::unordered_map<std::string, uint32_t> groups;
    std::vector<std::pair<size_t, size_t>> group_rows;  // (key batch, row) of each group
    // For each key column, the evaluated arrays of those batches that introduced a group. Output
    // keys are picked from these, so the encoded strings never need decoding.
    std::vector<std::vector<arrow::ArrayRef>> key_arrays(group_by.size());
    // Without group-by, group 0 exists before any input is read, which is how an empty input still
    // gives a row.
    size_t num_groups = group_by.empty() ? 1 : 0;
    // Adds accumulators until each aggregate has n of them; those already there keep their state.
    auto grow_states = [&](size_t n) -> Result<void> {
      for (AggState& s : states) {
        while (s.groups.size() < n) {
          TRY_ASSIGN(auto acc, s.udf->create_accumulator(s.type));
          s.groups.push_back(std::move(acc));
        }
      }
      return {};
    };
    TRY(grow_states(num_groups));
    std::vector<uint32_t> row_groups;

    while (true) {
      TRY_ASSIGN(std::optional<RecordBatch> item, in_->next());
      if (!item) break;
      const RecordBatch& batch = *item;
      const auto n = static_cast<size_t>(batch.num_rows());
      if (n == 0) continue;
      std::optional<GroupedRows> grouped;
      if (!group_by.empty()) {
        row_groups.assign(n, 0);
        std::vector<arrow::ArrayRef> keys;
        for (const auto& [e, name] : group_by) {
          TRY_ASSIGN(arrow::ArrayRef a, e->evaluate_to_array(batch));
          keys.push_back(std::move(a));
        }
        TRY_ASSIGN(KeyRows rows, encode_key_rows(keys));
        size_t before = num_groups;
        int64_t new_key_bytes = 0;
        for (size_t i = 0; i < n; ++i) {
          // The candidate number num_groups is stored only if the key is new; otherwise it->second
          // is the existing group.
          auto [it, fresh] =
              groups.try_emplace(std::move(rows.keys[i]), static_cast<uint32_t>(num_groups));
          if (fresh) {
            // key_arrays grows only after this loop, so its current size is the index this batch's
            // keys will get.
            group_rows.emplace_back(key_arrays[0].size(), i);
            new_key_bytes += static_cast<int64_t>(it->first.size()) + 48;
            ++num_groups;
          }
          row_groups[i] = it->second;
        }
        if (num_groups > before) {
          // Keys, plus a rough share for each new group's accumulators.
          int64_t bytes = new_key_bytes + static_cast<int64_t>((num_groups - before) *
                                                               states.size() * 64);
          // The whole key arrays stay alive for the output, so their full size is charged even if
          // only one row started a group. Batches that bring no new group are not kept.
          for (size_t k = 0; k < keys.size(); ++k) {
            bytes += keys[k]->memory_size();
            key_arrays[k].push_back(keys[k]);
          }
          // Reserved before the accumulators are created; a refused reservation ends the run here.
          TRY(reservation_.try_grow(bytes));
          TRY(grow_states(num_groups));
        }
        TRY_ASSIGN(grouped, group_rows_of(row_groups, num_groups));
      }
      for (AggState& s : states) {
        TRY_ASSIGN(arrow::ArrayRef values, s.expr->arg()->evaluate_to_array(batch));
        if (!grouped) {
          TRY(s.groups[0]->update(values));
          continue;
        }
        // One take per aggregate puts each group's values side by side. With order {1, 0, 2} and
        // runs (0, 1) and (1, 3), group 0 gets the slice at offset 0 of length 1 and group 1 the
        // slice at offset 1 of length 2.
        TRY_ASSIGN(arrow::ArrayRef ordered, arrow::compute::take(*values, *grouped->order));
        int64_t start = 0;
        for (const auto& [g, end] : grouped->runs) {
          TRY(s.groups[g]->update(ordered->slice(start, end - start)));
          start = end;
        }
      }
    }

    std::vector<arrow::ArrayRef> columns;
    for (size_t k = 0; k < group_by.size(); ++k) {
      // No rows came in, so there are no key arrays to interleave; the column is empty but typed.
      if (num_groups == 0) {
        columns.push_back(arrow::new_null_array(out_schema.field(static_cast<int>(k)).type(), 0));
        continue;
      }
      TRY_ASSIGN(arrow::ArrayRef col, arrow::compute::interleave(key_arrays[k], group_rows));
      columns.push_back(std::move(col));
    }
    for (size_t a = 0; a < states.size(); ++a) {
      const arrow::DataType& type = out_schema.field(static_cast<int>(group_by.size() + a)).type();
      // An empty list of scalars has no value to take a type from, so the planned type is used.
      if (num_groups == 0) {
        columns.push_back(arrow::new_null_array(type, 0));
        continue;
      }
      std::vector<ScalarValue> values;
      values.reserve(num_groups);
      for (const auto& acc : states[a].groups) {
        TRY_ASSIGN(ScalarValue v, acc->evaluate());
        values.push_back(std::move(v));
      }
      TRY_ASSIGN(arrow::ArrayRef col, ScalarValue::to_array_of(values));
      // The batch has to match the schema promised at planning, so a differing accumulator result
      // stops here with a message naming the aggregate.
      if (col->type() != type) {
        return fail(QueryError::internal(fmt::format("{} produced {} where {} was planned",
                                                     states[a].expr->to_string(),
                                                     col->type().to_string(), type.to_string())));
      }
      columns.push_back(std::move(col));
    }
    arrow::RecordBatchOptions options;
    // Needed when there are neither keys nor aggregates: no column is left to show the one row.
    options.row_count = static_cast<int64_t>(num_groups);
    TRY_ASSIGN(RecordBatch out, RecordBatch::make(plan_->schema(), std::move(columns), options));
    return out;
  }

  std::shared_ptr<const AggregateExec> plan_;
  std::shared_ptr<SharedInputReader> in_;
  MemoryReservation reservation_;
  int64_t batch_size_;
  std::optional<RecordBatch> result_;
  int64_t pos_ = 0;
  bool done_ = false;
};

}  // namespace

// Builds the output schema with group keys first, then aggregates. run() looks up aggregate a at
// column group_by.size() + a, so this order must hold.
Result<std::shared_ptr<const AggregateExec>> AggregateExec::make(std::vector<NamedExpr> group_by,
                                                                 std::vector<AggregateExprRef> aggr,
                                                                 ExecutionPlanRef input) {
  const arrow::Schema& in = *input->schema();
  std::vector<arrow::Field> fields;
  for (const auto& [e, name] : group_by) {
    TRY_ASSIGN(arrow::Field f, expr_field(*e, in, name));
    if (!row_encodable(f.type())) {
      return fail(QueryError::not_implemented(
          fmt::format("Grouping by type {} is not supported", f.type().to_string())));
    }
    fields.push_back(std::move(f));
  }
  for (const AggregateExprRef& a : aggr) {
    TRY_ASSIGN(arrow::Field f, a->field(in));
    fields.push_back(std::move(f));
  }
  PlanProperties props(EquivalenceProperties(arrow::Schema::make(std::move(fields))),
                       Partitioning::unknown(1), EmissionType::kFinal, Boundedness::kBounded);
  return std::shared_ptr<const AggregateExec>(
      new AggregateExec(std::move(props), std::move(group_by), std::move(aggr), std::move(input)));
}

std::string AggregateExec::fmt_as(DisplayFormatType format) const {
  std::string gby, aggs;
  for (const auto& [e, name] : group_by_) {
    std::string t = e->to_string();
    gby += (gby.empty() ? "" : ", ") + (t == name ? t : t + " as " + name);
  }
  for (const AggregateExprRef& a : aggr_) aggs += (aggs.empty() ? "" : ", ") + a->name();
  if (format == DisplayFormatType::kTreeRender) {
    std::string s = "mode=Single";
    if (!gby.empty()) s += "\ngroup_by=" + gby;
    if (!aggs.empty()) s += "\naggr=" + aggs;
    return s;
  }
  return "mode=Single, gby=[" + gby + "], aggr=[" + aggs + "]";
}

Result<ExecutionPlanRef> AggregateExec::with_new_children(std::vector<ExecutionPlanRef> c) const {
  TRY(check_children(*this, c.size(), 1));
  TRY_ASSIGN(auto a, make(group_by_, aggr_, c[0]));
  return ExecutionPlanRef(std::move(a));
}

Result<SendableRecordBatchStream> AggregateExec::execute(int partition,
                                                         const TaskContextRef& context) const {
  TRY(check_partition(*this, partition));
  auto reader = std::make_shared<SharedInputReader>(input_, context);
  MemoryReservation reservation =
      MemoryConsumer(fmt::format("GroupedHashAggregateStream[{}]", partition))
          .register_with(context->memory_pool());
  // The stream may outlive the caller's reference to the plan, so it takes a share of its own.
  auto self = std::static_pointer_cast<const AggregateExec>(shared_from_this());
  auto stream = std::make_unique<AggregateStream>(self, std::move(reader), std::move(reservation),
                                                  context->batch_size());
  return with_baseline(std::move(stream), metrics_, partition);
}

Result<Statistics> AggregateExec::partition_statistics(std::optional<int>) const {
  Statistics s = Statistics::new_unknown(*schema());
  if (group_by_.empty()) {
    s.num_rows = Precision::exact(1);
    return s;
  }
  TRY_ASSIGN(Statistics in, input_->partition_statistics(std::nullopt));
  // Groups can't outnumber rows, so the input count serves as an estimate: exact 100 becomes
  // inexact 100. With 0 or 1 rows the number of groups equals the number of rows, and the input's
  // precision is kept.
  if (auto rows = in.num_rows.value()) {
    s.num_rows = *rows <= 1 ? in.num_rows : Precision::inexact(*rows);
  }
  return s;
}

}  // namespace query::exec
