/*
 * Pairs each table column that the input has by name with an expression and the field it yields,
 * in table order. Equal types pass the column through, differing structs are split with get_field
 * and reassembled with named_struct, and other pairs are cast or refused. Nested structs recurse
 * through the same function, with a column maker that reads from the parent's expression.
 */
#include "torvodb/cast.h"

#include "platform/arrow/elementwise/cast.h"
#include "platform/query/logical/functions.h"

namespace torvodb {

namespace {

const query::ScalarUDFRef& builtin(const char* name) {
  // The registry and both functions are built once, on the first call, so the returned reference
  // stays valid. Any name but "get_field" yields named_struct.
  static const query::FunctionRegistry registry = query::FunctionRegistry::with_builtins();
  static const query::ScalarUDFRef get_field = registry.scalar("get_field");
  static const query::ScalarUDFRef named_struct = registry.scalar("named_struct");
  return std::string_view(name) == "get_field" ? get_field : named_struct;
}

bool same_field(const arrow::Field& a, const arrow::Field& b) {
  return a.name() == b.name() && a.type() == b.type() && a.nullable() == b.nullable() &&
         a.metadata() == b.metadata();
}

// Compares children by position, so {x, y} against {y, x} counts as different and gets rebuilt, as
// does a difference only in a child's nullability or metadata.
bool structs_alike(const arrow::DataType& a, const arrow::DataType& b) {
  const auto& fa = a.fields();
  const auto& fb = b.fields();
  if (fa.size() != fb.size()) return false;
  for (size_t i = 0; i < fa.size(); ++i) {
    if (!same_field(fa[i], fb[i])) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<std::pair<query::PhysicalExprRef, arrow::Field>>> cast_to_table_schema(
    const std::vector<arrow::Field>& input, const std::vector<arrow::Field>& table,
    const ColumnMaker& column) {
  std::vector<std::pair<query::PhysicalExprRef, arrow::Field>> out;
  for (const auto& t : table) {
    // The first input field of that name wins; later duplicates are never read.
    size_t i = 0;
    while (i < input.size() && input[i].name() != t.name()) ++i;
    if (i == input.size()) continue;
    const auto& in = input[i];
    auto expr = column(i);
    const bool both_structs =
        in.type().id() == arrow::TypeId::kStruct && t.type().id() == arrow::TypeId::kStruct;
    if (both_structs && !structs_alike(in.type(), t.type())) {
      const auto& children = in.type().fields();
      // Captures copies of the parent expression and the child list, since index j counts within
      // this struct and not the outer input.
      ColumnMaker child = [expr, children](size_t j) {
        const auto& f = children[j];
        return query::scalar_function_expr(
            builtin("get_field"), {expr, query::literal_expr(query::ScalarValue::utf8(f.name()))},
            f, "get_field(" + f.name() + ")");
      };
      TRY_ASSIGN(auto entries, cast_to_table_schema(children, t.type().fields(), child));
      std::vector<arrow::Field> fields;
      std::vector<query::PhysicalExprRef> args;
      for (auto& [e, f] : entries) {
        // named_struct takes alternating name and value arguments, in the order of the fields.
        args.push_back(query::literal_expr(query::ScalarValue::utf8(f.name())));
        args.push_back(e);
        fields.push_back(f);
      }
      // The type is made from the entries found, not copied from the table, so it leaves out
      // children the input lacks.
      arrow::Field field(t.name(), arrow::DataType::struct_(std::move(fields)), t.nullable());
      out.emplace_back(query::scalar_function_expr(builtin("named_struct"), std::move(args), field,
                                                   "named_struct(" + t.name() + ")"),
                       field);
      continue;
    }
    arrow::Field field(t.name(), t.type(), t.nullable());
    if (in.type() == t.type()) {
      out.emplace_back(expr, field);
    } else if (arrow::compute::can_cast(in.type(), t.type())) {
      out.emplace_back(query::cast_expr(expr, t.type(), /*safe=*/false), field);
    } else {
      return fail(Error::invalid_input("cannot cast field '" + t.name() + "' from " +
                                       in.type().to_string() + " to " + t.type().to_string()));
    }
  }
  return out;
}

}  // namespace torvodb
