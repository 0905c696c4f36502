#include "torvo/sql/planner.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <set>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/concat.h"
#include "platform/base/decimal.h"
#include "platform/base/utf8.h"
#include "platform/jsonb/jsonb.h"
#include "platform/query/common/execution_props.h"
#include "platform/query/common/stack.h"
#include "platform/query/logical/coercion.h"
#include "platform/query/logical/from_sql.h"
#include "platform/query/logical/simplify.h"
#include "torvo/core/field_path.h"
#include "torvo/sql/query_error.h"
#include "torvo/sql/cast_list_f16.h"
#include "torvo/sql/literal_cast.h"
#include "torvo/sql/sql_text.h"

namespace torvo::sql {
namespace {

namespace qs = query::sql;
using arrow::DataType;
using query::ScalarValue;

TorvoError invalid(std::string message, Location loc = Location::current()) {
  return TorvoError::invalid_input(std::move(message), loc);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<int64_t> read_int64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  int64_t v = 0;
  const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Digits (an optional leading +) of a value past the Int64 range that UInt64 still holds.
std::optional<uint64_t> read_uint64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty() || digits[0] == '-') return std::nullopt;
  uint64_t v = 0;
  const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::optional<double> read_float64(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // Decimal notation only: strtod would also take hex floats, "inf" and "nan".
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
      return std::nullopt;
    }
  }
  return base::parse_double(text);
}

TorvoError negative_number_error(const std::string& text, Location loc = Location::current()) {
  return invalid(
      "negative operator can be only applied to integer and float operands, got: " + text, loc);
}

// `-<number>` outside arrays: digits read first, then negated. -9223372036854775808 is kept as
// the Int64 minimum, though its digits alone exceed the Int64 range: read as a Float64 it could
// never meet an Int64 column (no float converts to an integer), so the filter would be refused.
Result<ExprRef> negated_number(const std::string& text) {
  if (auto i = read_int64(text)) return query::lit(ScalarValue::int64(-*i));
  uint64_t u = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), u);
  if (ec == std::errc() && p == text.data() + text.size() && u == uint64_t{1} << 63) {
    return query::lit(ScalarValue::int64(std::numeric_limits<int64_t>::min()));
  }
  if (auto d = read_float64(text)) return query::lit(ScalarValue::float64(-*d));
  return fail(negative_number_error(text));
}

const std::vector<std::string>& supported_type_names() {
  static const std::vector<std::string> names = {
      "int [unsigned]", "tinyint [unsigned]", "smallint [unsigned]", "bigint [unsigned]",
      "float",          "double",             "string",              "binary",
      "date",           "timestamp(precision)", "datetime(precision)", "decimal(precision,scale)"};
  return names;
}

std::optional<std::string> typed_string_text(const qs::Value& v) {
  switch (v.kind) {
    case qs::ValueKind::kNumber:
    case qs::ValueKind::kBoolean:
    case qs::ValueKind::kNull:
    case qs::ValueKind::kPlaceholder:
      return std::nullopt;
    default:
      return v.text;
  }
}

bool is_quoted_string(const qs::Value& v) {
  return v.kind == qs::ValueKind::kSingleQuotedString ||
         v.kind == qs::ValueKind::kDoubleQuotedString;
}

std::optional<query::UnaryKind> is_test_kind(qs::IsKind kind) {
  switch (kind) {
    case qs::IsKind::kNull:
      return query::UnaryKind::kIsNull;
    case qs::IsKind::kNotNull:
      return query::UnaryKind::kIsNotNull;
    case qs::IsKind::kTrue:
      return query::UnaryKind::kIsTrue;
    case qs::IsKind::kNotTrue:
      return query::UnaryKind::kIsNotTrue;
    case qs::IsKind::kFalse:
      return query::UnaryKind::kIsFalse;
    case qs::IsKind::kNotFalse:
      return query::UnaryKind::kIsNotFalse;
    default:
      return std::nullopt;
  }
}

TorvoError unsupported_sql(const qs::Expr& e, Location loc = Location::current()) {
  return invalid(fmt::format("Expression '{}' is not supported SQL in torvo", qs::to_sql(e)), loc);
}

}  // namespace

query::FunctionRegistry new_function_registry();  // functions.cc

PlanningContext new_planning_context() {
  PlanningContext context{new_function_registry()};
  // Also registered, so that the engine's planning of a call finds it by name; the function
  // object holds no state, so one instance serves every call as well as a new one would.
  context.registry.register_scalar(std::make_shared<const CastListF16Udf>());
  return context;
}

const PlanningContext& shared_planning_context() {
  // One context serves every planner: nothing changes it once built, and building a whole
  // function registry for each filter would cost more than planning most filters does.
  // Never destroyed: planners may still run while the process exits.
  static const PlanningContext& context = *new PlanningContext(new_planning_context());
  return context;
}

query::ScalarUDFRef PlanningContext::scalar(std::string_view name) const {
  if (name == "_cast_list_f16") return std::make_shared<const CastListF16Udf>();
  return registry.scalar(name);
}

query::Result<void> PlanningContext::get_table_source(std::string_view name) const {
  return query::fail(query::QueryError::not_implemented(
      fmt::format("Attempt to reference inner table {} not supported", name)));
}

std::optional<arrow::DataType> PlanningContext::get_variable_type(std::string_view) const {
  return std::nullopt;
}

std::string resolve_column_name(const arrow::Schema& schema, std::string_view text) {
  for (const auto& f : schema.fields()) {
    if (f.name() == text) return std::string(text);
  }
  for (const auto& f : schema.fields()) {
    if (ascii_iequals(f.name(), text)) return f.name();
  }
  return std::string(text);
}

FilterPlanner::FilterPlanner(arrow::SchemaRef schema)
    : context_(&shared_planning_context()), schema_(std::move(schema)) {}

FilterPlanner::FilterPlanner(arrow::SchemaRef schema, std::shared_ptr<const Schema> converted)
    : context_(&shared_planning_context()),
      schema_(std::move(schema)),
      converted_(std::move(converted)) {}

Result<std::shared_ptr<const Schema>> FilterPlanner::converted_schema() const {
  if (converted_) return converted_;
  TRY_ASSIGN(Schema schema, Schema::try_from_arrow(*schema_));
  return std::make_shared<const Schema>(std::move(schema));
}

Result<ExprRef> FilterPlanner::column_from_identifiers(
    const std::vector<qs::Ident>& parts) const {
  ExprRef out = query::col(resolve_column_name(*schema_, parts.at(0).value));
  for (size_t i = 1; i < parts.size(); ++i) {
    const ScalarValue name = ScalarValue::utf8(parts[i].value);
    TRY_ASSIGN(out, resolve_field_access(out, &name, nullptr));
  }
  return out;
}

Result<ExprRef> FilterPlanner::literal_from_number(const std::string& number, bool negative) const {
  const std::string text = negative ? "-" + number : number;
  if (auto i = read_int64(text)) return query::lit(ScalarValue::int64(*i));
  // A whole number past the Int64 range that UInt64 holds stays a whole number: read as a
  // Float64 it would lose its low bits and could meet no unsigned column, so no row id or row
  // address from 2^63 up (fragment ids from 2^31) could be written in a filter. Every such
  // number still converts to its nearest float where a float column meets it.
  if (auto u = read_uint64(text)) {
    return query::lit(ScalarValue::from<arrow::UInt64Type>(*u, arrow::DataType::uint64()));
  }
  if (auto d = read_float64(text)) return query::lit(ScalarValue::float64(*d));
  return fail(invalid(fmt::format("'{}' is not supported number value.", text)));
}

Result<ExprRef> FilterPlanner::literal_from_value(const qs::Value& v) const {
  switch (v.kind) {
    case qs::ValueKind::kNumber:
      return literal_from_number(v.text, false);
    case qs::ValueKind::kSingleQuotedString:
    case qs::ValueKind::kDoubleQuotedString:
      return query::lit(ScalarValue::utf8(v.text));
    case qs::ValueKind::kHexString:
      return query::lit(ScalarValue::binary(query::decode_hex(v.text)));
    case qs::ValueKind::kBoolean:
      return query::lit(ScalarValue::boolean(v.text == "true"));
    case qs::ValueKind::kNull:
      return query::lit(ScalarValue());
    default:
      return fail(invalid(fmt::format("Unsupported value: {}", qs::to_sql(v))));
  }
}

Result<ExprRef> FilterPlanner::json_text_to_binary_literal(std::string_view text) const {
  auto bytes = jsonb::encode_json_text(text);
  if (!bytes) {
    const auto parsed = jsonb::parse_json_text(text);
    const std::string why = parsed ? bytes.error() : parsed.error().to_string();
    return fail(invalid("Failed to encode JSONB: " + why));
  }
  return query::lit(
      ScalarValue::large_binary(std::string(bytes->begin(), bytes->end())));
}

Result<ExprRef> FilterPlanner::list_literal_from_array(const std::vector<qs::Expr>& items) const {
  std::vector<ScalarValue> values;
  for (size_t i = 0; i < items.size(); ++i) {
    const qs::Expr* x = &items[i];
    while (const auto* n = x->as<qs::Nested>()) x = &*n->expr;
    ExprRef e;
    if (const auto* u = x->as<qs::UnaryOp>(); u && u->op == qs::UnaryOperator::kMinus) {
      const auto* l = u->expr->as<qs::Literal>();
      if (!l || l->value.kind != qs::ValueKind::kNumber) {
        return fail(invalid(fmt::format("Expected a literal value in array, instead got {} at position {}",
                                        qs::to_sql(*u->expr), i)));
      }
      TRY_ASSIGN(e, literal_from_number(l->value.text, true));
    } else if (const auto* l = x->as<qs::Literal>()) {
      TRY_ASSIGN(e, literal_from_value(l->value));
    } else {
      return fail(invalid(fmt::format(
          "Expected a literal value in array, instead got {} at position {}", qs::to_sql(*x), i)));
    }
    values.push_back(e->as<query::Literal>()->value);
  }
  const DataType element = values.empty() ? DataType::null() : values[0].data_type();
  for (auto& v : values) {
    if (v.data_type() == element) continue;
    auto converted = coerce_scalar_to_type(v, element);
    if (!converted) {
      return fail(invalid(fmt::format(
          "Array expressions must have a consistent datatype. Expected: {}, got: {}",
          element.to_string(), v.data_type().to_string())));
    }
    v = std::move(*converted);
  }
  auto values_builder = arrow::make_builder(element);
  if (!values_builder) return fail(TorvoError(values_builder.error()));
  arrow::ListBuilder list(arrow::Field("item", element, true), std::move(*values_builder));
  if (!values.empty()) {
    // One array a value, joined: a value the coercion left of another type (an untyped NULL
    // after numbers) is refused by the join, as an Arrow error naming both types.
    std::vector<arrow::ArrayRef> parts;
    parts.reserve(values.size());
    for (const auto& v : values) {
      auto one_value = v.to_array(1);
      if (!one_value) return fail(from_query_error(one_value.error()));
      parts.push_back(std::move(*one_value));
    }
    auto joined = arrow::compute::concat(parts);
    if (!joined) return fail(TorvoError(joined.error()));
    if (auto st = list.values().append_array(**joined); !st) return fail(TorvoError(st.error()));
  }
  list.append();
  auto one = list.finish();
  if (!one) return fail(TorvoError(one.error()));
  auto scalar = ScalarValue::from_one_row(*one);
  if (!scalar) return fail(from_query_error(scalar.error()));
  return query::lit(std::move(*scalar));
}

Result<arrow::DataType> FilterPlanner::arrow_type_from_sql(const qs::DataType& t) const {
  using K = qs::DataTypeKind;
  const bool u = t.is_unsigned;
  switch (t.kind) {
    case K::kInt:
    case K::kInteger:
      return u ? DataType::uint32() : DataType::int32();
    case K::kTinyInt:
      return u ? DataType::uint8() : DataType::int8();
    case K::kSmallInt:
      return u ? DataType::uint16() : DataType::int16();
    case K::kBigInt:
      return u ? DataType::uint64() : DataType::int64();
    case K::kFloat:
      if (!u) return DataType::float32();
      break;
    case K::kDouble:
      if (!u) return DataType::float64();
      break;
    case K::kBoolean:
      return DataType::boolean();
    case K::kString:
      return DataType::utf8();
    case K::kBinary:
      return DataType::binary();
    case K::kDate:
      return DataType::date32();
    case K::kTimestampTz:
      return fail(invalid("Timezone not supported in timestamp"));
    case K::kDatetime:
    case K::kTimestamp: {
      if (t.time_zone != qs::TimeZoneClause::kNone) {
        return fail(invalid("Timezone not supported in timestamp"));
      }
      if (!t.precision) return DataType::timestamp(arrow::TimeUnit::kMicrosecond);
      switch (*t.precision) {
        case 0:
          return DataType::timestamp(arrow::TimeUnit::kSecond);
        case 3:
          return DataType::timestamp(arrow::TimeUnit::kMillisecond);
        case 6:
          return DataType::timestamp(arrow::TimeUnit::kMicrosecond);
        case 9:
          return DataType::timestamp(arrow::TimeUnit::kNanosecond);
        default:
          return fail(invalid(fmt::format("Unsupported datetime resolution: Some({})", *t.precision)));
      }
    }
    case K::kDecimal: {
      if (!t.precision || !t.scale) {
        return fail(invalid(
            t.precision
                ? fmt::format("Must provide precision and scale for decimal: Precision({})",
                              *t.precision)
                : std::string("Must provide precision and scale for decimal: None")));
      }
      // A precision the decimal cannot hold is refused rather than truncated to 8 bits.
      if (*t.precision < 1 || *t.precision > 38 || *t.scale < -128 || *t.scale > 127) {
        return fail(invalid(fmt::format("Unsupported decimal precision and scale: ({}, {})",
                                        *t.precision, *t.scale)));
      }
      return DataType::decimal128(static_cast<uint8_t>(*t.precision),
                                  static_cast<int8_t>(*t.scale));
    }
    default:
      break;
  }
  std::string list;
  for (const auto& n : supported_type_names()) {
    if (!list.empty()) list += ", ";
    list += "\"" + n + "\"";
  }
  return fail(invalid(fmt::format("Unsupported data type: {}. Supported types: [{}]",
                                  qs::debug_string(t), list)));
}

Result<ExprRef> FilterPlanner::resolve_field_access(ExprRef base, const ScalarValue* name,
                                                    const ExprRef* index) const {
  if (name) {
    auto get_field = context_->scalar("get_field");
    if (get_field) {
      return query::make(query::ScalarFunction{get_field, {std::move(base), query::lit(*name)}});
    }
  }
  // A list element by index (`tags[1]`) is planned by no expression planner of this engine's
  // sessions: the query engine has no function that takes one element of a list, so the access
  // is refused as every access no planner plans is, rather than read with a made-up rule for
  // the first index or for an index past the end.
  (void)index;
  return fail(invalid("Field access could not be planned"));
}

Result<ExprRef> FilterPlanner::plan_function_call(const qs::Expr& node,
                                                  const qs::Function& call) const {
  if (!call.name.empty() && call.name[0].value == "is_valid") {
    if (call.args_kind != qs::ArgsKind::kList || call.subquery) {
      return fail(invalid("Unsupported function args: " + qs::debug_string(call)));
    }
    if (call.name.size() != 1) {
      return fail(invalid("Function name must have 1 part, got: " + qs::debug_string(call.name)));
    }
    // `is_valid()` has nothing to test: refused, where reading a first argument would fail.
    if (call.args.empty()) return fail(invalid("is_valid expects one argument, got none"));
    const auto& arg = call.args[0];
    const auto* e = std::get_if<qs::Box<qs::Expr>>(&arg.arg);
    if (!e || arg.name) return fail(invalid("Unsupported function args: " + qs::debug_string(arg)));
    TRY_ASSIGN(ExprRef x, parse_sql_expr(**e));
    return query::unary(query::UnaryKind::kIsNotNull, x);
  }
  // Everything else is the engine's: its own name folding, lookup and argument planning, with
  // identifiers taken as written (UPPER(NAME) does not reach a column `name`).
  const query::DFSchema schema(schema_);
  auto planned =
      query::SqlToExpr(schema, &context_->registry).exact_column_names().convert(node);
  if (!planned) {
    std::string text = planned.error().message();
    constexpr std::string_view kPrefix = "Error parsing function: ";
    // Said once: a message the converter already began with the prefix would carry it twice.
    if (text.starts_with(kPrefix)) text.erase(0, kPrefix.size());
    return fail(invalid(std::string(kPrefix) + text));
  }
  return std::move(*planned);
}

Result<ExprRef> FilterPlanner::parse_sql_expr(const qs::Expr& e) const {
  if (const auto* id = e.as<qs::Identifier>()) {
    if (id->ident.quote == '`') return query::col(id->ident.value);
    return column_from_identifiers({id->ident});
  }
  if (const auto* ci = e.as<qs::CompoundIdentifier>()) return column_from_identifiers(ci->parts);
  if (const auto* n = e.as<qs::Nested>()) return parse_sql_expr(*n->expr);
  if (const auto* l = e.as<qs::Literal>()) return literal_from_value(l->value);
  if (const auto* access = e.as<qs::CompoundFieldAccess>()) {
    TRY_ASSIGN(ExprRef out, parse_sql_expr(*access->root));
    for (const auto& step : access->chain) {
      if (step.dot) {
        const ScalarValue name = ScalarValue::utf8(step.dot->value);
        TRY_ASSIGN(out, resolve_field_access(out, &name, nullptr));
        continue;
      }
      if (step.subscript.is_slice) return fail(invalid("Slice subscript is not supported"));
      const qs::Expr& key = **step.subscript.index;
      if (const auto* kl = key.as<qs::Literal>(); kl && is_quoted_string(kl->value)) {
        const ScalarValue name = ScalarValue::utf8(kl->value.text);
        TRY_ASSIGN(out, resolve_field_access(out, &name, nullptr));
        continue;
      }
      TRY_ASSIGN(ExprRef index, parse_sql_expr(key));
      TRY_ASSIGN(out, resolve_field_access(out, nullptr, &index));
    }
    return out;
  }
  if (const auto* t = e.as<qs::IsTest>()) {
    auto kind = is_test_kind(t->kind);
    if (!kind) return fail(unsupported_sql(e));
    TRY_ASSIGN(ExprRef x, parse_sql_expr(*t->expr));
    return query::unary(*kind, x);
  }
  if (const auto* in = e.as<qs::InList>()) {
    TRY_ASSIGN(ExprRef x, parse_sql_expr(*in->expr));
    std::vector<ExprRef> items;
    for (const auto& i : in->list) {
      TRY_ASSIGN(ExprRef y, parse_sql_expr(i));
      items.push_back(std::move(y));
    }
    return query::in_list(x, std::move(items), in->negated);
  }
  if (const auto* b = e.as<qs::Between>()) {
    TRY_ASSIGN(ExprRef x, parse_sql_expr(*b->expr));
    TRY_ASSIGN(ExprRef lo, parse_sql_expr(*b->low));
    TRY_ASSIGN(ExprRef hi, parse_sql_expr(*b->high));
    return query::make(query::Between{x, b->negated, lo, hi});
  }
  if (const auto* b = e.as<qs::BinaryOp>()) {
    TRY_ASSIGN(ExprRef l, parse_sql_expr(*b->left));
    auto op = query::binary_operator(b->op);
    if (!op) return fail(invalid(fmt::format("Operator {} is not supported", qs::to_sql(b->op))));
    TRY_ASSIGN(ExprRef r, parse_sql_expr(*b->right));
    return query::binary(l, *op, r);
  }
  if (const auto* k = e.as<qs::Like>()) {
    if (k->kind != qs::MatchKind::kLike && k->kind != qs::MatchKind::kILike) {
      return fail(unsupported_sql(e));
    }
    TRY_ASSIGN(ExprRef x, parse_sql_expr(*k->expr));
    TRY_ASSIGN(ExprRef p, parse_sql_expr(*k->pattern));
    std::optional<char32_t> escape;
    if (k->escape) {
      if (k->escape->kind != qs::ValueKind::kSingleQuotedString) {
        return fail(invalid(fmt::format(
            "Invalid escape character in LIKE expression. Expected a single character wrapped "
            "with single quotes, got {}",
            qs::to_sql(*k->escape))));
      }
      // The escape is the text's first character, which may take several bytes.
      if (!k->escape->text.empty()) escape = base::decode_utf8_at(k->escape->text, 0).code_point;
    }
    return query::make(query::Like{k->negated, x, p, escape, k->kind == qs::MatchKind::kILike});
  }
  if (const auto* u = e.as<qs::UnaryOp>()) {
    switch (u->op) {
      case qs::UnaryOperator::kNot:
      case qs::UnaryOperator::kPGBitwiseNot: {
        TRY_ASSIGN(ExprRef x, parse_sql_expr(*u->expr));
        return query::not_(x);
      }
      case qs::UnaryOperator::kMinus: {
        if (const auto* l = u->expr->as<qs::Literal>();
            l && l->value.kind == qs::ValueKind::kNumber) {
          return negated_number(l->value.text);
        }
        TRY_ASSIGN(ExprRef x, parse_sql_expr(*u->expr));
        return query::unary(query::UnaryKind::kNegative, x);
      }
      default:
        return fail(invalid(fmt::format("Unary operator '{}' is not supported",
                                        qs::operator_name(u->op))));
    }
  }
  if (const auto* c = e.as<qs::Cast>()) {
    if (c->type.kind == qs::DataTypeKind::kJsonb) {
      const auto* l = c->expr->as<qs::Literal>();
      if (!l || !is_quoted_string(l->value)) {
        return fail(invalid("CAST to JSONB only supports string literals"));
      }
      return json_text_to_binary_literal(l->value.text);
    }
    TRY_ASSIGN(ExprRef x, parse_sql_expr(*c->expr));
    TRY_ASSIGN(DataType t, arrow_type_from_sql(c->type));
    const bool is_try = c->kind == qs::CastKind::kTryCast || c->kind == qs::CastKind::kSafeCast;
    return is_try ? query::try_cast(x, t) : query::cast(x, t);
  }
  if (const auto* ts = e.as<qs::TypedString>()) {
    if (ts->type.kind == qs::DataTypeKind::kJsonb) {
      if (!is_quoted_string(ts->value)) {
        return fail(invalid("Expected a string value for JSONB literal"));
      }
      return json_text_to_binary_literal(ts->value.text);
    }
    auto text = typed_string_text(ts->value);
    if (!text) return fail(missing_value_error());
    TRY_ASSIGN(DataType t, arrow_type_from_sql(ts->type));
    return query::cast(query::lit(ScalarValue::utf8(*text)), t);
  }
  if (const auto* f = e.as<qs::Function>()) return plan_function_call(e, *f);
  if (const auto* arr = e.as<qs::Array>()) {  // `[1, 2]` and `ARRAY[1, 2]` alike
    return list_literal_from_array(arr->items);
  }
  return fail(unsupported_sql(e));
}

Result<ExprRef> FilterPlanner::parse_filter(std::string_view filter) const {
  TRY_ASSIGN(qs::Expr node, parse_sql_filter(filter));
  TRY_ASSIGN(ExprRef expr, parse_sql_expr(node));
  TRY_ASSIGN(auto schema, converted_schema());
  auto resolved = resolve_expr_literals(expr, *schema);
  if (!resolved) {
    return fail(invalid(fmt::format("Error resolving filter expression {}: {}", filter,
                                    resolved.error().to_string())));
  }
  return coerce_filter_type_to_boolean(*resolved);
}

std::optional<ExprRef> FilterPlanner::comparisons_filter(
    std::span<const ColumnComparison> clauses) const {
  // As parse_sql_expr reads the text: a bare identifier is the column it resolves to, a number
  // or string literal its value, and AND joins from the left.
  ExprRef expr;
  for (const ColumnComparison& c : clauses) {
    ExprRef compared = query::binary(query::col(resolve_column_name(*schema_, c.column)), c.op,
                                     query::lit(*c.value));
    expr = expr ? query::binary(std::move(expr), query::Operator::kAnd, std::move(compared))
                : std::move(compared);
  }
  if (!expr) return std::nullopt;
  auto schema = converted_schema();
  if (!schema) return std::nullopt;
  auto resolved = resolve_expr_literals(expr, **schema);
  if (!resolved) return std::nullopt;
  return coerce_filter_type_to_boolean(*resolved);
}

Result<ExprRef> FilterPlanner::parse_expr(std::string_view text) const {
  const std::string name = resolve_column_name(*schema_, text);
  for (const auto& f : schema_->fields()) {
    if (f.name() == name) return query::col(name);
  }
  TRY_ASSIGN(qs::Expr node, parse_sql_expr_text(text));
  TRY_ASSIGN(ExprRef expr, parse_sql_expr(node));
  TRY_ASSIGN(auto schema, converted_schema());
  return resolve_expr_literals(expr, *schema);
}

namespace {

bool is_get_field(const ExprRef& e) {
  const auto* f = e->as<query::ScalarFunction>();
  return f && f->func && f->func->name() == "get_field";
}

// Every column and nested field the expression names must be in the schema, also where the
// simplifier would fold the reference away (`TRUE OR nope IS NULL`): a filter naming a column
// the table lacks is refused whatever its shape.
Result<void> check_column_references(const ExprRef& expr, const query::DFSchema& schema) {
  std::optional<query::QueryError> failure;
  query::visit(expr, [&](const ExprRef& e) {
    if (failure) return false;
    if (!e->as<query::Column>() && !is_get_field(e)) return true;
    auto type = query::data_type(*e, schema);
    if (!type) failure = std::move(type).error();
    return false;
  });
  if (failure) return fail(from_query_error(*failure));
  return {};
}

}  // namespace

Result<ExprRef> FilterPlanner::optimize_expr(ExprRef expr) const {
  const query::DFSchema schema(schema_);
  // now() folds to the moment of optimization.
  const query::ExecutionProps props(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
  query::SimplifyOptions options;
  options.canonicalize = true;
  options.max_cycles = 3;
  TRY(check_column_references(expr, schema));
  // The simplifier folds constants of one type, so operand types are reconciled first; the
  // second coercion covers what the rewrites introduced.
  auto coerced = query::coerce(expr, schema);
  if (!coerced) return fail(from_query_error(coerced.error()));
  auto simplified = query::simplify(*coerced, schema, props, options);
  if (!simplified) return fail(from_query_error(simplified.error()));
  auto out = query::coerce(*simplified, schema);
  if (!out) return fail(from_query_error(out.error()));
  return std::move(*out);
}

Result<query::PhysicalExprRef> FilterPlanner::create_physical_expr(const ExprRef& expr) const {
  const query::DFSchema schema(schema_);
  // The default execution properties take the query's start from the clock, so now() in a
  // filter is the time the filter is planned. A start fixed at the Unix epoch would make a filter
  // such as `ts > now() - INTERVAL '1 day'` keep every row after 1969 without a word.
  auto physical = query::create_physical_expr(expr, schema);
  if (!physical) return fail(from_query_error(physical.error()));
  return std::move(*physical);
}

// ---- literal resolution -------------------------------------------------------------------------

namespace {

std::optional<DataType> field_type_of_reference(const ExprRef& expr, const Schema& schema) {
  std::vector<std::string> names;  // outermost first
  ExprRef e = expr;
  while (is_get_field(e)) {
    const auto* f = e->as<query::ScalarFunction>();
    if (f->args.size() < 2) return std::nullopt;
    const auto* l = f->args[1]->as<query::Literal>();
    if (!l || l->value.is_null() || l->value.data_type() != DataType::utf8()) return std::nullopt;
    names.emplace_back(l->value.bytes());
    e = f->args[0];
  }
  const auto* c = e->as<query::Column>();
  if (!c) return std::nullopt;
  const Field* field = resolve_field_path(schema.fields, c->name);
  if (!field) return std::nullopt;
  auto type = field->data_type();
  if (!type) return std::nullopt;
  DataType current = *type;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (current.id() != arrow::TypeId::kStruct) return std::nullopt;
    bool found = false;
    for (const auto& child : current.fields()) {
      if (child.name() == *it) {
        current = child.type();
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
  }
  return current;
}

// The number as a half float when one holds exactly its value (both zeros and the infinities
// included); nothing otherwise.
std::optional<ScalarValue> exact_half_float(const ScalarValue& v) {
  std::optional<ScalarValue> out;
  arrow::visit_primitive(v.data_type(), [&]<class T>() {
    using C = typename T::c_type;
    if constexpr (std::is_arithmetic_v<C>) {
      const double d = static_cast<double>(v.value<T>());
      const arrow::Float16 h = arrow::Float16::from_double(d);
      // An integer beyond 2^53 reads inexactly as a double, but is then far beyond every
      // finite half float, so the test below still refuses it.
      if (h.to_double() == d && h.signbit() == std::signbit(d)) {
        out = ScalarValue::from<arrow::Float16Type>(h, DataType::float16());
      }
    }
  });
  return out;
}

Result<ExprRef> coerce_literal(const ExprRef& e, const DataType& type) {
  const auto* l = e->as<query::Literal>();
  auto converted = coerce_scalar_to_type(l->value, type);
  const auto id = l->value.data_type().id();
  if (!converted && type.id() == arrow::TypeId::kFloat16 && id >= arrow::TypeId::kInt8 &&
      id <= arrow::TypeId::kFloat64 && !l->value.is_null()) {
    // A number a half float holds exactly becomes that half float, so the comparison runs in
    // the column's type and its indexes answer it. Any other number keeps its own type and the
    // engine compares in the wider one: rounding 1.1 to the nearest half float would change
    // which rows `h = 1.1` or `h > 1.1` select, and refusing it would fail the filter.
    if (auto half = exact_half_float(l->value)) {
      return query::make(query::Literal{std::move(*half), l->metadata});
    }
    return e;
  }
  if (!converted) {
    return fail(invalid(fmt::format(
        "Received literal {} and could not convert to literal of type '{}'", e->to_string(),
        type.to_string())));
  }
  return query::make(query::Literal{std::move(*converted), l->metadata});
}

// A tree of literals joined by + - * and ||: converting its leaves to the column's type keeps its
// value. Division and modulo would change meaning (7 / 2 is 3 as integers, 3.5 as floats), and a
// tree holding a column is left to the engine's coercion.
bool is_literal_tree(const ExprRef& e) {
  if (e->is<query::Literal>()) return true;
  const auto* b = e->as<query::BinaryExpr>();
  if (!b || b->op == query::Operator::kDivide || b->op == query::Operator::kModulo) return false;
  return is_literal_tree(b->left) && is_literal_tree(b->right);
}

Result<ExprRef> coerce_operand_literals(const ExprRef& e, const DataType& type) {
  if (e->is<query::Literal>()) return coerce_literal(e, type);
  if (!is_literal_tree(e)) return e;
  if (const auto* b = e->as<query::BinaryExpr>()) {
    TRY_ASSIGN(ExprRef l, coerce_operand_literals(b->left, type));
    TRY_ASSIGN(ExprRef r, coerce_operand_literals(b->right, type));
    return query::binary(l, b->op, r);
  }
  return e;
}

}  // namespace

namespace {

// The rules for one node whose children are already resolved. Arithmetic and concatenation
// take the column's type only at the root (a projected `x + 1`); inside a filter they keep the
// engine's widening, so `ms_level - 3 < 0` on a UInt8 column still computes in Int64.
Result<ExprRef> resolve_node(const ExprRef& expr, const Schema& schema, bool root) {
  if (const auto* b = expr->as<query::BinaryExpr>()) {
    if (b->op == query::Operator::kAnd || b->op == query::Operator::kOr) return expr;
    if (!root && !query::is_comparison(b->op)) return expr;
    if (auto lt = field_type_of_reference(b->left, schema)) {
      if (b->right->is<query::Literal>() || b->right->is<query::BinaryExpr>()) {
        TRY_ASSIGN(ExprRef r, coerce_operand_literals(b->right, *lt));
        return query::binary(b->left, b->op, r);
      }
      return expr;
    }
    if (auto rt = field_type_of_reference(b->right, schema); rt && b->left->is<query::Literal>()) {
      TRY_ASSIGN(ExprRef l, coerce_literal(b->left, *rt));
      return query::binary(l, b->op, b->right);
    }
    return expr;
  }
  if (const auto* w = expr->as<query::Between>()) {
    auto t = field_type_of_reference(w->expr, schema);
    if (!t) return expr;
    TRY_ASSIGN(ExprRef lo, coerce_operand_literals(w->low, *t));
    TRY_ASSIGN(ExprRef hi, coerce_operand_literals(w->high, *t));
    return query::make(query::Between{w->expr, w->negated, lo, hi});
  }
  if (const auto* in = expr->as<query::InList>()) {
    if (!in->expr->is<query::Column>()) return expr;
    auto t = field_type_of_reference(in->expr, schema);
    if (!t) return expr;
    std::vector<ExprRef> items;
    for (const auto& i : in->list) {
      TRY_ASSIGN(ExprRef x, coerce_operand_literals(i, *t));
      items.push_back(std::move(x));
    }
    return query::in_list(in->expr, std::move(items), in->negated);
  }
  return expr;
}

Result<ExprRef> resolve_at(const ExprRef& expr, const Schema& schema, bool root) {
  return query::with_stack_room([&]() -> Result<ExprRef> {
    std::vector<ExprRef> kids = expr->children();
    bool changed = false;
    for (auto& k : kids) {
      TRY_ASSIGN(ExprRef n, resolve_at(k, schema, /*root=*/false));
      if (n != k) {
        k = std::move(n);
        changed = true;
      }
    }
    return resolve_node(changed ? query::with_children(*expr, std::move(kids)) : expr, schema,
                        root);
  });
}

}  // namespace

// Comparisons, BETWEEN and IN lists are resolved by the same rules wherever they stand: under
// NOT, inside IS tests, as operands of other comparisons and as function arguments alike, so
// wrapping a comparison never changes the type it compares in. Children first; a literal tree
// under a comparison is converted by the comparison's own rule.
Result<ExprRef> resolve_expr_literals(const ExprRef& expr, const Schema& schema) {
  return resolve_at(expr, schema, /*root=*/true);
}

namespace {

bool is_regexp_match(const ExprRef& e) {
  const auto* f = e->as<query::ScalarFunction>();
  return f && f->func && f->func->name() == "regexp_match";
}

}  // namespace

ExprRef coerce_filter_type_to_boolean(const ExprRef& expr) {
  if (is_regexp_match(expr)) {
    return query::unary(query::UnaryKind::kIsNotNull, expr);
  }
  if (const auto* b = expr->as<query::BinaryExpr>()) {
    return query::binary(coerce_filter_type_to_boolean(b->left), b->op,
                         coerce_filter_type_to_boolean(b->right));
  }
  if (const auto* u = expr->as<query::Unary>()) {
    const bool null_test =
        u->kind == query::UnaryKind::kIsNull || u->kind == query::UnaryKind::kIsNotNull;
    // A match already under a null test is a condition as written; wrapping it again would make
    // the outer test true for every row.
    if (null_test && is_regexp_match(u->expr)) return expr;
    if (u->kind == query::UnaryKind::kNot || null_test) {
      return query::unary(u->kind, coerce_filter_type_to_boolean(u->expr));
    }
  }
  return expr;
}

ExprRef regexp_match_to_filter(const ExprRef& expr) { return coerce_filter_type_to_boolean(expr); }

std::vector<std::string> columns_in_expr(const ExprRef& expr) {
  std::deque<std::string> pending;
  std::set<std::string> paths;
  const auto append_quoted = [](std::string& path, const std::string& name) {
    path += "`";
    for (char ch : name) {
      path += ch;
      if (ch == '`') path += '`';
    }
    path += "`";
  };
  query::visit(expr, [&](const ExprRef& e) {
    if (const auto* c = e->as<query::Column>()) {
      // A column's name is a top-level field's, which may hold a backtick: quoted, or the path
      // would not parse. One holding a dot is left as it is, so that a quoted `a.b` still
      // reaches b inside a (no top-level name holds a dot).
      std::string path;
      if (c->name.find('`') == std::string::npos) {
        path = c->name;
      } else {
        append_quoted(path, c->name);
      }
      for (const auto& name : pending) {
        path += ".";
        if (name.find_first_of(".`") == std::string::npos) {
          path += name;
        } else {
          append_quoted(path, name);
        }
      }
      paths.insert(std::move(path));
      pending.clear();
    } else if (is_get_field(e)) {
      const auto* f = e->as<query::ScalarFunction>();
      const query::Literal* l = f->args.size() >= 2 ? f->args[1]->as<query::Literal>() : nullptr;
      if (l && !l->value.is_null() && l->value.data_type() == DataType::utf8()) {
        pending.emplace_front(l->value.bytes());
      } else {
        pending.clear();
      }
    } else {
      pending.clear();
    }
    return true;
  });
  return {paths.begin(), paths.end()};
}

std::vector<std::string> columns_in_exprs(const std::vector<ExprRef>& first,
                                          const std::vector<ExprRef>& second) {
  std::set<std::string> all;
  for (const auto* list : {&first, &second}) {
    for (const auto& e : *list) {
      for (auto& p : columns_in_expr(e)) all.insert(std::move(p));
    }
  }
  return {all.begin(), all.end()};
}

Result<ExprRef> field_path_to_expr(std::string_view path) {
  TRY_ASSIGN(std::vector<std::string> parts, parse_field_path(path));
  if (parts.empty()) return fail(invalid(fmt::format("Invalid empty field path: {}", path)));
  ExprRef out = query::col(parts[0]);
  const auto get_field = query::FunctionRegistry::with_builtins().scalar("get_field");
  for (size_t i = 1; i < parts.size(); ++i) {
    out = query::make(query::ScalarFunction{get_field, {out, query::lit(ScalarValue::utf8(parts[i]))}});
  }
  return out;
}

}  // namespace torvo::sql
