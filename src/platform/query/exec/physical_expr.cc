#include "platform/query/exec/physical_expr.h"

#include <fmt/format.h>

namespace query::exec {

Result<const arrow::Field*> Column::field(const arrow::Schema& input) const {
  if (index_ < 0 || index_ >= input.num_fields()) {
    return fail(QueryError::internal(fmt::format(
        "PhysicalExpr Column references column '{}' at index {} (zero-based) but input schema "
        "only has {} columns",
        name_, index_, input.num_fields())));
  }
  return &input.field(index_);
}

Result<arrow::DataType> Column::data_type(const arrow::Schema& input) const {
  TRY_ASSIGN(const arrow::Field* f, field(input));
  return f->type();
}

Result<bool> Column::nullable(const arrow::Schema& input) const {
  TRY_ASSIGN(const arrow::Field* f, field(input));
  return f->nullable();
}

Result<ColumnarValue> Column::evaluate(const arrow::RecordBatch& batch) const {
  TRY(field(*batch.schema()));
  return ColumnarValue(batch.column(index_));
}

std::string Column::to_string() const { return fmt::format("{}@{}", name_, index_); }

Result<PhysicalExprRef> col(std::string_view name, const arrow::Schema& schema) {
  std::optional<int> i = schema.find_index(name);
  if (!i) {
    return fail(QueryError::schema(fmt::format("No field named {}", name)));
  }
  return std::make_shared<Column>(std::string(name), *i);
}

Result<arrow::Field> expr_field(const PhysicalExpr& expr, const arrow::Schema& input,
                                std::string name) {
  // A column keeps its field's metadata under the new name (extension types live there).
  if (const auto* c = dynamic_cast<const Column*>(&expr)) {
    if (c->index() >= 0 && c->index() < input.num_fields()) {
      return input.field(c->index()).with_name(std::move(name));
    }
  }
  TRY_ASSIGN(arrow::DataType type, expr.data_type(input));
  TRY_ASSIGN(bool nullable, expr.nullable(input));
  return arrow::Field(std::move(name), std::move(type), nullable);
}

std::string PhysicalSortExpr::to_string() const {
  std::string s = expr->to_string() + (descending ? " DESC" : " ASC");
  if (!nulls_first) s += " NULLS LAST";
  return s;
}

std::string lex_ordering_to_string(const LexOrdering& ordering) {
  std::string out;
  for (const PhysicalSortExpr& e : ordering) {
    if (!out.empty()) out += ", ";
    out += e.to_string();
  }
  return out;
}

}  // namespace query::exec
