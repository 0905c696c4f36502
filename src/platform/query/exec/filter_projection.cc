/*
 * Filters and projects record batches by pulling from a single input. The make functions check the
 * expressions against the input schema and derive the plan properties, and with_new_children goes
 * back through them so that a new child is checked too. execute opens the same partition of the
 * input and wraps a pull closure in a FunctionStream, so work happens one batch at a time as the
 * consumer asks for it. The nodes stay unchanged while running; what is left of a filter's fetch
 * lives in the closure.
 */
#include "platform/query/exec/filter_projection.h"

#include <fmt/format.h>

#include "platform/arrow/compute/selection.h"

namespace query::exec {

// ---- FilterExec ----

Result<std::shared_ptr<const FilterExec>> FilterExec::make(PhysicalExprRef predicate,
                                                           ExecutionPlanRef input,
                                                           std::optional<int64_t> fetch) {
  // The type is settled against the input schema here, so a wrong predicate fails at planning and
  // not at the first batch.
  TRY_ASSIGN(arrow::DataType type, predicate->data_type(*input->schema()));
  // A Null-typed predicate (a bare NULL) is allowed: it selects nothing.
  if (type.id() != arrow::TypeId::kBoolean && type.id() != arrow::TypeId::kNull) {
    return fail(
        QueryError::plan("Filter predicate must return BOOLEAN values, got " + type.to_string()));
  }
  // The input's properties carry over whole, since dropping rows changes neither the order of the
  // rest nor the partitions. They are copied out before the input is moved into the node.
  PlanProperties props = input->properties();
  return std::shared_ptr<const FilterExec>(
      new FilterExec(std::move(props), std::move(predicate), std::move(input), fetch));
}

std::string FilterExec::fmt_as(DisplayFormatType format) const {
  if (format == DisplayFormatType::kTreeRender) return "predicate=" + predicate_->to_string();
  std::string s = predicate_->to_string();
  if (fetch_) s += fmt::format(", fetch={}", *fetch_);
  return s;
}

Result<ExecutionPlanRef> FilterExec::with_new_children(std::vector<ExecutionPlanRef> c) const {
  TRY(check_children(*this, c.size(), 1));
  TRY_ASSIGN(auto f, make(predicate_, c[0], fetch_));
  return ExecutionPlanRef(std::move(f));
}

// Each call makes its own fetch counter, so the limit applies per partition: fetch 10 over three
// partitions can give up to 30 rows in total.
Result<SendableRecordBatchStream> FilterExec::execute(int partition,
                                                      const TaskContextRef& context) const {
  TRY(check_partition(*this, partition));
  TRY_ASSIGN(SendableRecordBatchStream in, input_->execute(partition, context));
  // The closure owns the input stream, which therefore lives as long as the output stream.
  auto inner = std::shared_ptr<RecordBatchStream>(std::move(in));
  auto predicate = predicate_;
  auto left = std::make_shared<std::optional<int64_t>>(fetch_);
  auto pull = [inner, predicate, left]() -> Result<std::optional<RecordBatch>> {
    while (true) {
      // Tested before pulling, so a used-up fetch never reads the input again, and a fetch of 0
      // ends without reading it at all.
      if (*left && **left <= 0) return std::nullopt;
      TRY_ASSIGN(std::optional<RecordBatch> item, inner->next());
      if (!item) return item;
      TRY_ASSIGN(arrow::ArrayRef mask, predicate->evaluate_to_array(*item));
      if (mask->type_id() == arrow::TypeId::kNull && mask->length() == item->num_rows()) continue;
      // The mask is cast to a boolean array just below, so its type and length are checked on
      // every batch, even though make has checked the declared type.
      if (mask->type_id() != arrow::TypeId::kBoolean || mask->length() != item->num_rows()) {
        return fail(QueryError::internal(fmt::format(
            "Filter predicate {} did not give one boolean per row", predicate->to_string())));
      }
      TRY_ASSIGN(RecordBatch out,
                 arrow::compute::filter_record_batch(*item, mask->as<arrow::BooleanArray>()));
      // Batches with no surviving row are skipped, so the consumer gets either rows or the end of
      // the stream.
      if (out.num_rows() == 0) continue;
      if (*left) {
        // With fetch 5 and batches keeping 3 and 4 rows, the first leaves 2, the second is cut to
        // 2 rows and leaves 0, and the next call ends the stream.
        if (out.num_rows() > **left) out = out.slice(0, **left);
        **left -= out.num_rows();
      }
      return out;
    }
  };
  return with_baseline(std::make_unique<FunctionStream>(schema(), std::move(pull)), metrics_,
                       partition);
}

Result<Statistics> FilterExec::partition_statistics(std::optional<int> partition) const {
  TRY_ASSIGN(Statistics in, input_->partition_statistics(partition));
  Statistics s = in.to_inexact();
  if (fetch_) s.num_rows = s.num_rows.min_with(*fetch_, false);
  return s;
}

// Skips make because the predicate was already checked against this same input. An empty limit
// gives a copy without a fetch.
std::optional<ExecutionPlanRef> FilterExec::with_fetch(std::optional<int64_t> limit) const {
  return std::shared_ptr<const FilterExec>(new FilterExec(props_, predicate_, input_, limit));
}

// ---- ProjectionExec ----

Result<std::shared_ptr<const ProjectionExec>> ProjectionExec::make(std::vector<NamedExpr> exprs,
                                                                   ExecutionPlanRef input) {
  const arrow::Schema& in = *input->schema();
  std::vector<arrow::Field> fields;
  // Where each input column lands, so that input orderings on plain columns carry over.
  std::vector<int> moved(static_cast<size_t>(in.num_fields()), -1);
  // For input (a, b, c) and expressions (c, a, a+b, a), moved becomes {1, -1, 0}: b has no plain
  // copy, and the first of the two copies of a wins.
  for (size_t i = 0; i < exprs.size(); ++i) {
    TRY_ASSIGN(arrow::Field f, expr_field(*exprs[i].first, in, exprs[i].second));
    fields.push_back(std::move(f));
    if (const auto* c = dynamic_cast<const ColumnExpr*>(exprs[i].first.get())) {
      if (moved[static_cast<size_t>(c->index())] < 0) {
        moved[static_cast<size_t>(c->index())] = static_cast<int>(i);
      }
    }
  }
  auto schema = arrow::Schema::make(std::move(fields), in.metadata());
  EquivalenceProperties eq(schema);
  // Rewrites each input ordering in output positions. With the example above, (c, a) becomes (0,
  // 1), while (a, b) becomes just (1). A lost column ends the ordering and is not skipped, because
  // rows sorted by (a, b, c) need not be sorted by (a, c).
  for (const Ordering& o : input->properties().equivalence_properties().orderings()) {
    Ordering mapped;
    for (const SortColumn& c : o) {
      int to = moved[static_cast<size_t>(c.index)];
      if (to < 0) break;  // the longest prefix that survives still holds
      mapped.push_back({to, c.descending, c.nulls_first});
    }
    eq.add_ordering(std::move(mapped));
  }
  PlanProperties props = input->properties().with_eq_properties(std::move(eq));
  return std::shared_ptr<const ProjectionExec>(
      new ProjectionExec(std::move(props), std::move(exprs), std::move(input)));
}

std::string ProjectionExec::fmt_as(DisplayFormatType format) const {
  std::string s;
  for (const auto& [e, name] : exprs_) {
    if (!s.empty()) s += format == DisplayFormatType::kTreeRender ? "\n" : ", ";
    std::string text = e->to_string();
    const auto* c = dynamic_cast<const ColumnExpr*>(e.get());
    if (format == DisplayFormatType::kTreeRender) {
      s += name + ": " + (c ? c->name() : text);
    } else {
      // The name is added only where it differs from the expression's own text.
      s += (text == name) ? text : text + " as " + name;
    }
  }
  return format == DisplayFormatType::kTreeRender ? s : "expr=[" + s + "]";
}

Result<ExecutionPlanRef> ProjectionExec::with_new_children(std::vector<ExecutionPlanRef> c) const {
  TRY(check_children(*this, c.size(), 1));
  TRY_ASSIGN(auto p, make(exprs_, c[0]));
  return ExecutionPlanRef(std::move(p));
}

Result<SendableRecordBatchStream> ProjectionExec::execute(int partition,
                                                          const TaskContextRef& context) const {
  TRY(check_partition(*this, partition));
  TRY_ASSIGN(SendableRecordBatchStream in, input_->execute(partition, context));
  auto inner = std::shared_ptr<RecordBatchStream>(std::move(in));
  auto schema = this->schema();
  // The closure reads exprs_ through this reference, which keeps the node alive while the stream
  // runs.
  auto self = std::static_pointer_cast<const ProjectionExec>(shared_from_this());
  auto pull = [inner, schema, self]() -> Result<std::optional<RecordBatch>> {
    TRY_ASSIGN(std::optional<RecordBatch> item, inner->next());
    if (!item) return item;
    std::vector<arrow::ArrayRef> cols;
    cols.reserve(self->exprs_.size());
    for (const auto& [e, name] : self->exprs_) {
      TRY_ASSIGN(arrow::ArrayRef a, e->evaluate_to_array(*item));
      cols.push_back(std::move(a));
    }
    arrow::RecordBatchOptions options;
    // The row count is passed explicitly because a projection without expressions has no column to
    // take it from; ten input rows must still count as ten.
    options.row_count = item->num_rows();
    TRY_ASSIGN(RecordBatch out, RecordBatch::make(schema, std::move(cols), options));
    return out;
  };
  return with_baseline(std::make_unique<FunctionStream>(schema, std::move(pull)), metrics_,
                       partition);
}

// The row count passes through unchanged. Column figures are copied only for plain column
// references; computed columns stay unknown. The size check covers an input that reports fewer
// column figures than it has columns.
Result<Statistics> ProjectionExec::partition_statistics(std::optional<int> partition) const {
  TRY_ASSIGN(Statistics in, input_->partition_statistics(partition));
  Statistics s = Statistics::new_unknown(*schema());
  s.num_rows = in.num_rows;
  for (size_t i = 0; i < exprs_.size(); ++i) {
    const auto* c = dynamic_cast<const ColumnExpr*>(exprs_[i].first.get());
    if (c && static_cast<size_t>(c->index()) < in.column_statistics.size()) {
      s.column_statistics[i] = in.column_statistics[static_cast<size_t>(c->index())];
    }
  }
  return s;
}

}  // namespace query::exec
