#include "torvo/dataset/write/update.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "torvo/core/field_path.h"
#include "torvo/dataset/commit/commit_builder.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/write/row_id_capture.h"
#include "torvo/dataset/write_fragments.h"
#include "torvo/sql/literal_cast.h"
#include "torvo/sql/planner.h"
#include "torvo/sql/query_error.h"
#include "torvo/table/transaction.h"

namespace torvo {
namespace {

namespace qe = query::exec;

// The scanned rows with the assigned columns replaced; every expression reads the batch as it
// came in, as SQL's UPDATE does, so the answer never hangs on the order assignments are applied.
class AssignStream final : public qe::RecordBatchStream {
 public:
  AssignStream(qe::SendableRecordBatchStream input, std::shared_ptr<const UpdatePlan> plan,
               std::vector<int> positions)
      : input_(std::move(input)), plan_(std::move(plan)), positions_(std::move(positions)) {}

  arrow::SchemaRef schema() const override { return input_->schema(); }

  query::Result<std::optional<qe::RecordBatch>> next() override {
    auto item = input_->next();
    if (!item || !*item) return item;
    const arrow::RecordBatch& batch = **item;
    std::vector<arrow::ArrayRef> columns;
    for (int i = 0; i < batch.num_columns(); ++i) columns.push_back(batch.column(i));
    for (size_t a = 0; a < plan_->assignments.size(); ++a) {
      auto value = plan_->assignments[a].expr->evaluate_to_array(batch);
      if (!value) return fail(std::move(value).error());
      columns[static_cast<size_t>(positions_[a])] = std::move(*value);
    }
    return std::optional<qe::RecordBatch>(
        arrow::RecordBatch::make_unchecked(batch.schema(), std::move(columns), batch.num_rows()));
  }

 private:
  qe::SendableRecordBatchStream input_;
  std::shared_ptr<const UpdatePlan> plan_;
  std::vector<int> positions_;  // of each assignment's column in the batch
};

// A list literal assigned to a fixed-size-list column becomes a value of the column's type
// while the update is planned, so one that has no such value (a list of another length) is
// refused before anything is read or written.
Result<query::ExprRef> list_literal_for_column(query::ExprRef expr, const arrow::DataType& type) {
  const auto* literal = expr->as<query::Literal>();
  if (literal == nullptr || type.id() != arrow::TypeId::kFixedSizeList) return expr;
  const arrow::DataType& have = literal->value.data_type();
  const arrow::TypeId id = have.id();
  if (have == type || (id != arrow::TypeId::kList && id != arrow::TypeId::kLargeList &&
                       id != arrow::TypeId::kFixedSizeList)) {
    return expr;
  }
  std::optional<query::ScalarValue> coerced = sql::coerce_scalar_to_type(literal->value, type);
  // The conversion turns a list it cannot fit into a null; a list is never lost that way.
  if (!coerced || (coerced->is_null() && !literal->value.is_null())) {
    return fail(TorvoError(arrow::ArrowError::cast(fmt::format(
        "Failed to cast {} to {} during planning", have.to_string(), type.to_string()))));
  }
  return query::lit(std::move(*coerced));
}

}  // namespace

Result<std::vector<table::RowIdSequence>> split_row_id_sequence(
    const table::RowIdSequence& ids, const std::vector<uint64_t>& lengths) {
  std::vector<table::RowIdSequence> out;
  const auto& segments = ids.segments();
  size_t segment = 0;
  uint64_t offset = 0;
  for (size_t i = 0; i < lengths.size(); ++i) {
    // Pieces are appended as a sequence extends, so a range that starts where the one before it
    // ends is stored as one range, as a fresh sequence of those ids would be.
    table::RowIdSequence piece;
    uint64_t needed = lengths[i];
    while (needed > 0) {
      if (segment >= segments.size()) {
        return fail(TorvoError::invalid_input(fmt::format(
            "Got too few segments for chunk {}. Expected chunk size: {}, remaining needed: {}", i,
            lengths[i], needed)));
      }
      const uint64_t available = segments[segment].len() - offset;
      if (available == 0) {
        ++segment;
        offset = 0;
        continue;
      }
      const uint64_t take = std::min(needed, available);
      piece.extend(table::RowIdSequence({segments[segment].slice(offset, take)}));
      offset += take;
      needed -= take;
      if (offset == segments[segment].len()) {
        ++segment;
        offset = 0;
      }
    }
    out.push_back(std::move(piece));
  }
  if (segment < segments.size()) {
    return fail(TorvoError::invalid_input(fmt::format(
        "Got too many segments for the provided chunk lengths. Processed {} chunks out of {} "
        "expected",
        out.size(), lengths.size())));
  }
  return out;
}

Result<UpdatePlan> plan_update(
    const Dataset& dataset, std::optional<std::string> filter,
    const std::vector<std::pair<std::string, std::string>>& assignments) {
  // An update with nothing to set is refused first, before its filter is planned: whatever
  // the filter, it would change nothing.
  if (assignments.empty()) return fail(TorvoError::invalid_input("No updates provided"));
  UpdatePlan plan;
  // The filter is checked here, though only the scan uses it: an update whose filter names no
  // column of the table is refused when it is planned, before any read, with the error the scan
  // would give.
  if (filter) {
    TRY_ASSIGN(auto filter_fields, scan::filter_schema(dataset));
    TRY(scan::filter_to_expression(*filter, filter_fields));
    plan.filter = std::move(filter);
  }
  const Schema& schema = dataset.manifest().schema;
  TRY_ASSIGN(arrow::Schema table_arrow, schema.to_arrow());
  auto arrow_schema = arrow::Schema::make(table_arrow.fields(), table_arrow.metadata());
  plan.requested = assignments;
  plan.compiled_for = table_arrow.fields();
  sql::FilterPlanner planner(arrow_schema);
  const query::DFSchema df(*arrow_schema);
  for (const auto& [column, text] : assignments) {
    // Top-level names are matched whole, so a column whose own name holds a '.' can be set;
    // only a path into a struct is refused as nested, as the rewrite writes whole columns. An
    // expression or a filter that reads a struct's field (`s.x + 1`, `s.x > 1`) is accepted:
    // the rows are read with every column, so the field has its value in each row, and the
    // result is the one the same expression gives in a scan. A correct update is better than a
    // refusal.
    const Field* field = nullptr;
    for (const auto& f : schema.fields) {
      if (f.name == column) field = &f;
    }
    if (field == nullptr) {
      if (column.find('.') != std::string::npos && resolve_field_path(schema.fields, column)) {
        return fail(TorvoError::not_supported(fmt::format(
            "Nested column references are not yet supported. Referenced: {}", column)));
      }
      // The schema by its column names: its debug form would carry every field's type, id and
      // metadata into a message that only needs to say which columns there are.
      std::vector<std::string> names;
      for (const auto& f : schema.fields) names.push_back(f.name);
      return fail(TorvoError::invalid_input(
          fmt::format("Column '{}' does not exist in dataset schema: [{}]", column,
                      fmt::join(names, ", "))));
    }
    TRY_ASSIGN(query::ExprRef expr, planner.parse_expr(text));
    TRY_ASSIGN(arrow::DataType type, field->data_type());
    TRY_ASSIGN(expr, list_literal_for_column(std::move(expr), type));
    // The expression's type is worked out here, against the table: an expression it cannot be
    // worked out for (a column the table lacks, an operator its operands do not take) is bad
    // input, with the planner's error kept whole as its source.
    auto cast = query::cast_to(expr, type, df);
    if (!cast) return fail(TorvoError::invalid_input(box_error(std::move(cast).error())));
    // Simplified after the cast, so a constant that cannot take the column's type is refused
    // here rather than once rows have been read.
    auto simplified = planner.optimize_expr(std::move(*cast));
    if (!simplified) {
      return fail(TorvoError::invalid_input(box_error(std::move(simplified).error())));
    }
    TRY_ASSIGN(query::PhysicalExprRef physical, planner.create_physical_expr(*simplified));
    CompiledAssignment compiled{column, field->id, std::move(physical)};
    auto same = std::find_if(plan.assignments.begin(), plan.assignments.end(),
                             [&](const CompiledAssignment& a) { return a.column == column; });
    if (same != plan.assignments.end()) {
      *same = std::move(compiled);
    } else {
      plan.assignments.push_back(std::move(compiled));
    }
  }
  return plan;
}

Result<StagedUpdate> UpdateJob::run_attempt() {
  const table::Manifest& manifest = dataset_->manifest();
  scan::ScanRequest request;
  request.with_row_id = true;
  request.filter = plan_->filter;
  TRY_ASSIGN(auto stream, scan::stored_scan_stream(dataset_, request));
  const bool stable = manifest.uses_stable_row_ids();
  TRY_ASSIGN(CapturedRowIds captured, capture_row_ids(std::move(stream), stable));
  TRY_ASSIGN(arrow::Schema expected, manifest.schema.to_arrow());
  const auto& got = captured.stream->schema();
  // The fields alone: a scan gives its rows without the table's schema metadata, so comparing
  // that too would refuse every update of a table that has some. The written fragments take
  // the table's schema, metadata included, whatever the stream's.
  if (got->fields() != expected.fields()) {
    return fail(TorvoError::internal(
        fmt::format("Expected schema {} but got {}", expected.to_string(), got->to_string())));
  }
  std::shared_ptr<const UpdatePlan> plan = plan_;
  if (!plan_->requested.empty() && plan_->compiled_for != expected.fields()) {
    // The columns moved since planning: compiled again against this version, and refused as
    // planning refuses when a column the update names or reads is gone.
    TRY_ASSIGN(UpdatePlan again, plan_update(*dataset_, plan_->filter, plan_->requested));
    plan = std::make_shared<const UpdatePlan>(std::move(again));
  }
  std::vector<int> positions;
  for (const auto& a : plan->assignments) {
    int position = -1;
    for (int i = 0; i < got->num_fields(); ++i) {
      if (got->fields()[static_cast<size_t>(i)].name() == a.column) position = i;
    }
    if (position < 0) {
      return fail(TorvoError::invalid_input(
          fmt::format("Column '{}' does not exist in dataset schema", a.column)));
    }
    positions.push_back(position);
  }
  // The assignments are evaluated on the thread the writer pulls from, a batch at a time, not
  // on the CPU pool: the writer encodes and writes each batch on that same thread, which costs
  // far more than an update's column expressions, so tasks on the pool would gain little and
  // need a buffer to put the batches back in order.
  auto assigned = std::make_unique<AssignStream>(std::move(captured.stream), plan, positions);

  ExistingDataset existing{manifest.schema, manifest.data_format.version, manifest.base_paths};
  WriteParams params;
  params.session = dataset_->session();
  TRY_ASSIGN(WrittenFragments written,
             write_fragments_internal(&existing, dataset_->store(), dataset_->base(),
                                      manifest.schema, std::move(assigned), params, std::nullopt));
  TRY_ASSIGN(RowIdCollector collector, take_row_ids(captured.receiver));
  StagedUpdate staged;
  staged.new_fragments = std::move(written.fragments);
  for (const auto& f : staged.new_fragments) staged.num_updated_rows += f.physical_rows.value_or(0);
  if (const table::RowIdSequence* ids = collector.sequence()) {
    std::vector<uint64_t> lengths;
    for (const auto& f : staged.new_fragments) lengths.push_back(f.physical_rows.value_or(0));
    auto pieces = split_row_id_sequence(*ids, lengths);
    if (!pieces) {
      return fail(TorvoError::internal("Captured row ids not equal to number of rows written: " +
                                       pieces.error().to_string()));
    }
    for (size_t i = 0; i < pieces->size(); ++i) {
      staged.new_fragments[i].row_id_meta = table::RowIdMeta{(*pieces)[i].encode()};
    }
  }
  TRY_ASSIGN(auto index, load_row_id_index(*dataset_));
  TRY_ASSIGN(staged.affected_rows, collector.row_addresses(index.get()));
  TRY_ASSIGN(FragmentDeletions changed,
             delete_rows_from_fragments(dataset_, staged.affected_rows));
  staged.removed_fragment_ids = std::move(changed.deleted_fragment_ids);
  staged.updated_fragments = std::move(changed.updated_fragments);
  return staged;
}

Result<UpdateOutcome> UpdateJob::commit_attempt(std::shared_ptr<Dataset> dataset,
                                                StagedUpdate staged) const {
  table::op::Update operation;
  operation.removed_fragment_ids = std::move(staged.removed_fragment_ids);
  operation.updated_fragments = std::move(staged.updated_fragments);
  operation.new_fragments = std::move(staged.new_fragments);
  // Each assigned column by its name in the version committed against, not by the id it had
  // when planned: a column dropped and added again under its name since then has a new id, and
  // it is the one whose indexes must not be taken to cover the rewritten rows.
  for (const auto& a : plan_->assignments) {
    for (const auto& field : dataset->manifest().schema.fields) {
      if (field.name != a.column || field.id < 0) continue;
      operation.fields_for_preserving_frag_bitmap.push_back(static_cast<uint32_t>(field.id));
      break;
    }
  }
  operation.update_mode = table::UpdateMode::kRewriteRows;
  auto transaction = table::Transaction::create(dataset->version(), std::move(operation));
  commit::CommitBuilder builder{std::shared_ptr<const Dataset>(dataset)};
  builder.session = dataset->session();
  builder.affected_rows = &staged.affected_rows;
  TRY_ASSIGN(auto committed, std::move(builder).execute(std::move(transaction)));
  return UpdateOutcome{std::move(committed), staged.num_updated_rows};
}

Result<UpdateOutcome> update_rows(std::shared_ptr<const Dataset> dataset, UpdatePlan plan,
                                  const RetrySettings& settings) {
  auto start = std::make_shared<Dataset>(*dataset);
  UpdateJob job(dataset, std::make_shared<const UpdatePlan>(std::move(plan)));
  return run_with_commit_retries(job, std::move(start), settings);
}

}  // namespace torvo
