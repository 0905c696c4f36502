#include "platform/query/exec/physical_expr.h"

#include <fmt/format.h>

namespace query::exec {

Result<PhysicalExprRef> col(std::string_view name, const arrow::Schema& schema) {
  std::optional<int> i = schema.find_index(name);
  if (!i) {
    return fail(QueryError::schema(fmt::format("No field named {}", name)));
  }
  return std::make_shared<ColumnExpr>(std::string(name), *i);
}

Result<arrow::Field> expr_field(const PhysicalExpr& expr, const arrow::Schema& input,
                                std::string name) {
  // A column keeps its field's metadata under the new name (extension types live there).
  if (const auto* c = dynamic_cast<const ColumnExpr*>(&expr)) {
    if (c->index() >= 0 && c->index() < input.num_fields()) {
      return input.field(c->index()).with_name(std::move(name));
    }
  }
  // Any other expression gives the field it declares, metadata included (a call built with a
  // declared field, such as a narrowed struct keeping the stored field's metadata, or a literal
  // carrying its own), under the name asked for.
  TRY_ASSIGN(arrow::Field field, expr.return_field(input));
  return field.with_name(std::move(name));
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
