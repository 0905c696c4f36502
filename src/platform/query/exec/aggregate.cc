#include "platform/query/exec/aggregate.h"

#include <fmt/format.h>

#include <array>
#include <unordered_map>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/selection.h"
#include "platform/query/exec/row_format.h"
#include "platform/query/exec/shared_reader.h"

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

// Per-group state of one aggregate.
struct AggState {
  const AggregateExpr* expr;
  std::vector<int64_t> counts;                  // count
  std::vector<std::string> best_key;            // min / max: sort key of the best value
  std::vector<std::pair<size_t, size_t>> best;  // (retained array, row), slot 0 = null
  std::vector<arrow::ArrayRef> arrays;          // retained argument arrays
};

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
    std::vector<AggState> states;
    for (const AggregateExprRef& a : aggr) {
      AggState s;
      s.expr = a.get();
      if (a->kind() != AggregateExpr::Kind::kCount) {
        int idx = static_cast<int>(group_by.size() + states.size());
        s.arrays.push_back(arrow::new_null_array(out_schema.field(idx).type(), 1));
      }
      states.push_back(std::move(s));
    }
    std::unordered_map<std::string, uint32_t> groups;
    std::vector<std::pair<size_t, size_t>> group_rows;  // (key batch, row) of each group
    std::vector<std::vector<arrow::ArrayRef>> key_arrays(group_by.size());
    size_t num_groups = group_by.empty() ? 1 : 0;
    auto grow_states = [&](size_t n) {
      for (AggState& s : states) {
        if (s.expr->kind() == AggregateExpr::Kind::kCount) {
          s.counts.resize(n, 0);
        } else {
          s.best_key.resize(n);
          s.best.resize(n, {0, 0});
        }
      }
    };
    grow_states(num_groups);
    std::vector<uint32_t> row_groups;

    while (true) {
      TRY_ASSIGN(std::optional<RecordBatch> item, in_->next());
      if (!item) break;
      const RecordBatch& batch = *item;
      const auto n = static_cast<size_t>(batch.num_rows());
      if (n == 0) continue;
      row_groups.assign(n, 0);
      if (!group_by.empty()) {
        std::vector<arrow::ArrayRef> keys;
        for (const auto& [e, name] : group_by) {
          TRY_ASSIGN(arrow::ArrayRef a, e->evaluate_to_array(batch));
          keys.push_back(std::move(a));
        }
        TRY_ASSIGN(KeyRows rows, encode_key_rows(keys));
        size_t before = num_groups;
        int64_t new_key_bytes = 0;
        for (size_t i = 0; i < n; ++i) {
          auto [it, fresh] =
              groups.try_emplace(std::move(rows.keys[i]), static_cast<uint32_t>(num_groups));
          if (fresh) {
            group_rows.emplace_back(key_arrays[0].size(), i);
            new_key_bytes += static_cast<int64_t>(it->first.size()) + 48;
            ++num_groups;
          }
          row_groups[i] = it->second;
        }
        if (num_groups > before) {
          int64_t bytes = new_key_bytes;
          for (size_t k = 0; k < keys.size(); ++k) {
            bytes += keys[k]->memory_size();
            key_arrays[k].push_back(keys[k]);
          }
          TRY(reservation_.try_grow(bytes));
          grow_states(num_groups);
        }
      }
      for (AggState& s : states) {
        TRY_ASSIGN(arrow::ArrayRef values, s.expr->arg()->evaluate_to_array(batch));
        if (s.expr->kind() == AggregateExpr::Kind::kCount) {
          for (size_t i = 0; i < n; ++i) {
            if (values->is_valid(static_cast<int64_t>(i))) ++s.counts[row_groups[i]];
          }
          continue;
        }
        bool is_max = s.expr->kind() == AggregateExpr::Kind::kMax;
        std::array<arrow::ArrayRef, 1> cols{values};
        std::array<SortField, 1> fields{SortField{}};
        TRY_ASSIGN(std::vector<std::string> keys, encode_sort_rows(cols, fields));
        bool retained = false;
        for (size_t i = 0; i < n; ++i) {
          if (values->is_null(static_cast<int64_t>(i))) continue;
          uint32_t g = row_groups[i];
          bool better =
              s.best[g].first == 0 || (is_max ? keys[i] > s.best_key[g] : keys[i] < s.best_key[g]);
          if (!better) continue;
          if (!retained) {
            s.arrays.push_back(values);
            TRY(reservation_.try_grow(values->memory_size()));
            retained = true;
          }
          s.best_key[g] = std::move(keys[i]);
          s.best[g] = {s.arrays.size() - 1, i};
        }
      }
    }

    std::vector<arrow::ArrayRef> columns;
    for (size_t k = 0; k < group_by.size(); ++k) {
      if (num_groups == 0) {
        columns.push_back(arrow::new_null_array(out_schema.field(static_cast<int>(k)).type(), 0));
        continue;
      }
      TRY_ASSIGN(arrow::ArrayRef col, arrow::compute::interleave(key_arrays[k], group_rows));
      columns.push_back(std::move(col));
    }
    for (AggState& s : states) {
      if (s.expr->kind() == AggregateExpr::Kind::kCount) {
        arrow::Int64Builder b;
        for (size_t g = 0; g < num_groups; ++g) b.append(s.counts[g]);
        TRY_ASSIGN(arrow::ArrayRef col, b.finish());
        columns.push_back(std::move(col));
      } else {
        TRY_ASSIGN(arrow::ArrayRef col, arrow::compute::interleave(s.arrays, s.best));
        columns.push_back(std::move(col));
      }
    }
    arrow::RecordBatchOptions options;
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
  if (auto rows = in.num_rows.value()) {
    s.num_rows = *rows <= 1 ? in.num_rows : Precision::inexact(*rows);
  }
  return s;
}

}  // namespace query::exec
