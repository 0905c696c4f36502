/*
 * Turns parsed SQL expressions into logical Expr trees. The two entry points at the end wrap the
 * caller's text in a small SELECT statement, parse it, and hand the filter or select item to
 * SqlToExpr::convert, which recurses over the syntax tree and builds the matching node for each
 * construct. Column names are resolved against the schema and function names against the registry;
 * both are only read, and the registry pointer may be null. Operand types are not reconciled here,
 * except that list elements are cast to one type. Every failure comes back through Result, and the
 * first one met ends the conversion.
 */
#include "platform/query/logical/from_sql.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/arrow/builder.h"
#include "platform/base/ascii.h"
#include "platform/base/decimal.h"
#include "platform/base/utf8.h"
#include "platform/query/common/stack.h"
#include "platform/query/logical/coercion.h"
#include "platform/query/parser/parser.h"
#include "platform/query/parser/tokenizer.h"

namespace query {

namespace {

using arrow::DataType;

// Quotes the offending expression as SQL text, so callers pass the whole expression rather than
// the part that failed.
QueryError unsupported(const sql::Expr& e) {
  return QueryError::not_implemented(
      fmt::format("Expression '{}' is not supported", sql::to_sql(e)));
}

// Edit distance between two names, for suggesting a registered function.
size_t edit_distance(std::string_view a, std::string_view b) {
  // One row of the distance table is enough. After round i, row[j] is the number of single-byte
  // inserts, deletes and substitutions between the first i bytes of a and the first j bytes of b.
  // Row 0 is 0, 1, 2 ... because building j bytes from nothing takes j inserts.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // diag keeps the previous round's row[j - 1], which the inner loop has already overwritten
    // when it is needed. For "ab" against "b", round 1 gives row = {1, 1}; in round 2 diag starts
    // at 1, the two b's match, and min(1 + 1, 2 + 1, 1 + 0) leaves a distance of 1.
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

std::string unknown_function_message(const std::string& name, const FunctionRegistry* registry) {
  std::string msg = fmt::format("Error parsing function: Invalid function '{}'", name);
  // Without a registry there is nothing to compare with, so the message carries no suggestion.
  if (!registry) return msg;
  // Both sides are lowercased for the comparison, so case differences cost nothing, while the
  // suggestion shows the name as registered.
  const std::string lower = base::ascii_lowercase(name);
  std::string best;
  size_t best_distance = 0;
  for (const auto& candidate : registry->scalar_names()) {
    const size_t d = edit_distance(lower, base::ascii_lowercase(candidate));
    // An empty best means no candidate has been taken yet, which is why best_distance needs no
    // large starting value. The strict comparison keeps the earlier candidate on a tie.
    if (best.empty() || d < best_distance) {
      best = candidate;
      best_distance = d;
    }
  }
  // Only a close name is worth suggesting.
  if (!best.empty() && best_distance <= std::max<size_t>(2, name.size() / 3)) {
    msg += fmt::format(".\nDid you mean '{}'?", best);
  }
  return msg;
}

}  // namespace

// Maps by meaning, not by enum value, so the two enums may be ordered differently. Operators
// outside this list give nullopt, which convert() reports as not implemented;
// Operator::kBitwiseShiftRight is never produced here.
std::optional<Operator> binary_operator(sql::BinaryOperator op) {
  using B = sql::BinaryOperator;
  switch (op) {
    case B::kPlus:
      return Operator::kPlus;
    case B::kMinus:
      return Operator::kMinus;
    case B::kMultiply:
      return Operator::kMultiply;
    case B::kDivide:
      return Operator::kDivide;
    case B::kModulo:
      return Operator::kModulo;
    case B::kStringConcat:
      return Operator::kStringConcat;
    case B::kGt:
      return Operator::kGt;
    case B::kLt:
      return Operator::kLt;
    case B::kGtEq:
      return Operator::kGtEq;
    case B::kLtEq:
      return Operator::kLtEq;
    case B::kEq:
      return Operator::kEq;
    case B::kNotEq:
      return Operator::kNotEq;
    case B::kAnd:
      return Operator::kAnd;
    case B::kOr:
      return Operator::kOr;
    default:
      return std::nullopt;
  }
}

// Decodes hex digits of either case into raw bytes. Empty text gives an empty string, whereas a
// single character that is not a hex digit gives nullopt for the whole text.
std::optional<std::string> decode_hex(std::string_view text) {
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  size_t i = 0;
  // An odd count is read as if a zero stood in front: "abc" becomes the bytes 0x0a and 0xbc, the
  // second from 11 * 16 + 12 = 188. Taking the lone digit first leaves an even number of
  // characters, so text[i + 1] below stays in range.
  if (text.size() % 2 == 1) {
    const int v = nibble(text[0]);
    if (v < 0) return std::nullopt;
    out.push_back(static_cast<char>(v));
    i = 1;
  }
  for (; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Maps an SQL type name to its Arrow type. Lengths on string and binary types are not carried
// over, and the unsigned flag is read only for the integer kinds.
Result<arrow::DataType> SqlToExpr::convert_type(const sql::DataType& t) {
  using K = sql::DataTypeKind;
  // The digit in kInt2, kInt4 and kInt8 counts bytes, not bits: INT8 is a 64-bit integer and
  // shares its case with BIGINT, while the 8-bit type is TINYINT. The same holds for kFloat4 and
  // kFloat8.
  const bool u = t.is_unsigned;
  switch (t.kind) {
    case K::kInt:
    case K::kInteger:
    case K::kInt4:
      return u ? DataType::uint32() : DataType::int32();
    case K::kTinyInt:
      return u ? DataType::uint8() : DataType::int8();
    case K::kSmallInt:
    case K::kInt2:
      return u ? DataType::uint16() : DataType::int16();
    case K::kBigInt:
    case K::kInt8:
      return u ? DataType::uint64() : DataType::int64();
    case K::kFloat:
    case K::kFloat4:
    case K::kReal:
      return DataType::float32();
    case K::kDouble:
    case K::kDoublePrecision:
    case K::kFloat8:
      return DataType::float64();
    case K::kBoolean:
    case K::kBool:
      return DataType::boolean();
    case K::kString:
    case K::kText:
    case K::kVarchar:
    case K::kChar:
    case K::kCharacter:
    case K::kCharacterVarying:
      return DataType::utf8();
    case K::kBinary:
    case K::kVarbinary:
    case K::kBlob:
    case K::kBytea:
      return DataType::binary();
    case K::kDate:
      return DataType::date32();
    case K::kDatetime:
    case K::kTimestamp: {
      if (t.time_zone == sql::TimeZoneClause::kWith) {
        return fail(QueryError::not_implemented("Timezone not supported in timestamp"));
      }
      // No precision means microseconds. A given precision is a number of fractional digits and
      // has to match one of the four Arrow units, so TIMESTAMP(3) is milliseconds and TIMESTAMP(4)
      // is refused rather than rounded to a neighbouring unit.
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
          return fail(QueryError::not_implemented(
              fmt::format("Unsupported datetime resolution: Some({})", *t.precision)));
      }
    }
    case K::kDecimal:
    case K::kNumeric:
    case K::kDec: {
      // Both numbers are mandatory: DECIMAL and DECIMAL(10) are refused instead of being given a
      // default scale.
      if (!t.precision || !t.scale) {
        return fail(QueryError::not_implemented(
            t.precision ? fmt::format("Must provide precision and scale for decimal: Precision({})",
                                      *t.precision)
                        : std::string("Must provide precision and scale for decimal: None")));
      }
      // This check has to come before the narrowing casts below, since a larger value would wrap
      // in uint8_t or int8_t and yield a different type. DECIMAL(10, 2) passes; DECIMAL(5, 6)
      // fails because the scale exceeds the precision. Negative scales down to -38 are accepted.
      if (*t.precision < 1 || *t.precision > 38 || *t.scale > static_cast<int64_t>(*t.precision) ||
          *t.scale < -38) {
        return fail(QueryError::plan(
            fmt::format("Decimal({}, {}) is out of range", *t.precision, *t.scale)));
      }
      return DataType::decimal128(static_cast<uint8_t>(*t.precision),
                                  static_cast<int8_t>(*t.scale));
    }
    default:
      return fail(QueryError::not_implemented("Unsupported data type: " + sql::to_sql(t)));
  }
}

// Resolves a single name. An unquoted name that matches a field takes on that field's exact
// spelling and qualifier. A quoted name, or one without a match, becomes an unqualified column as
// written; no error is raised here, so a missing column only shows up when the expression is
// resolved against a schema.
Result<ExprRef> SqlToExpr::column(const sql::Ident& ident) const {
  if (ident.quote == 0) {
    // The first pass looks for the exact spelling over all fields before the second ignores case.
    // With fields "A" and "a", the name a therefore finds the second field, not the first. Within
    // a pass the first match wins, and exact_column_names_ turns the second pass off.
    std::optional<size_t> match;
    for (size_t i = 0; i < schema_.size() && !match; ++i) {
      if (schema_.field(i).name() == ident.value) match = i;
    }
    for (size_t i = 0; i < schema_.size() && !match && !exact_column_names_; ++i) {
      if (base::ascii_iequals(schema_.field(i).name(), ident.value)) match = i;
    }
    if (match) {
      return make(Column{schema_.qualifier(*match), schema_.field(*match).name()});
    }
  }
  return col(ident.value);
}

// Builds a literal node; on success the result is always a Literal, which list_literal() relies
// on. The negative flag is only looked at for numbers, so callers must not pass it with any other
// kind.
Result<ExprRef> SqlToExpr::literal(const sql::Value& v, bool negative) const {
  using K = sql::ValueKind;
  switch (v.kind) {
    case K::kNumber: {
      // The sign is joined to the digits before parsing because the Int64 range is not symmetric:
      // -9223372036854775808 fits, but its digits alone do not.
      const std::string text = (negative ? "-" : "") + v.text;
      int64_t i = 0;
      const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
      // The end pointer must reach the end of the text, since from_chars stops quietly at the
      // first character it cannot use: "1.5" would otherwise be read as 1.
      if (ec == std::errc() && p == text.data() + text.size()) return lit(ScalarValue::int64(i));
      // Past the Int64 range, a whole number UInt64 holds is kept whole rather than rounded
      // to a double: 18446744073709551615 must not equal 18446744073709551614.
      uint64_t u = 0;
      const auto [up, uec] = std::from_chars(text.data(), text.data() + text.size(), u);
      if (!negative && uec == std::errc() && up == text.data() + text.size()) {
        return lit(ScalarValue::from<arrow::UInt64Type>(u, arrow::DataType::uint64()));
      }
      // Fractions, exponents and whole numbers outside both integer ranges end up here, for
      // example 1.5, 1e3, 18446744073709551616 and -9223372036854775809.
      const std::optional<double> d = base::parse_double(text);
      if (!d) return fail(QueryError::plan(fmt::format("Cannot parse {} as a number", text)));
      return lit(ScalarValue::float64(*d));
    }
    case K::kSingleQuotedString:
    case K::kDoubleQuotedString:
      return lit(ScalarValue::utf8(v.text));
    case K::kHexString:
      return lit(ScalarValue::binary(decode_hex(v.text)));
    case K::kBoolean:
      return lit(ScalarValue::boolean(v.text == "true"));
    case K::kNull:
      // A bare NULL has no type of its own, so the scalar is left untyped.
      return lit(ScalarValue());
    default:
      return fail(QueryError::not_implemented("Unsupported Value " + sql::to_sql(v)));
  }
}

Result<ExprRef> SqlToExpr::function(const sql::Function& f, const sql::Expr& whole) const {
  // is_valid(x) is planned as x IS NOT NULL and needs no registry entry. A named or non-expression
  // argument does not qualify and falls through to the ordinary lookup below.
  if (f.name.size() == 1 && f.name[0].quote == 0 && f.name[0].value == "is_valid" &&
      f.args.size() == 1 && f.args_kind == sql::ArgsKind::kList) {
    const auto* arg = std::get_if<sql::Box<sql::Expr>>(&f.args[0].arg);
    if (arg && !f.args[0].name) {
      TRY_ASSIGN(ExprRef x, convert(**arg));
      return unary(UnaryKind::kIsNotNull, x);
    }
  }
  // A scalar call has no place for DISTINCT, FILTER or OVER, so these are refused instead of being
  // dropped, which would change the result.
  if (f.args_kind != sql::ArgsKind::kList || f.distinct || f.filter || f.over) {
    return fail(unsupported(whole));
  }
  std::string name;
  if (f.name.size() == 1) {
    // Unquoted names are folded to lowercase, so ABS(x) looks up "abs"; a quoted name is looked up
    // exactly as written.
    name = f.name[0].quote ? f.name[0].value : base::ascii_lowercase(f.name[0].value);
  } else {
    name = sql::to_sql(f.name);
  }
  // The lookup comes before the arguments are converted, so an unknown function is reported ahead
  // of any error inside its arguments.
  ScalarUDFRef udf = registry_ ? registry_->scalar(name) : nullptr;
  if (!udf) {
    return fail(QueryError::plan(unknown_function_message(name, registry_)));
  }
  std::vector<ExprRef> args;
  for (const auto& a : f.args) {
    const auto* arg = std::get_if<sql::Box<sql::Expr>>(&a.arg);
    // Arguments are passed by position only; wildcards and named arguments have no form in
    // ScalarFunction.
    if (!arg || a.name) {
      return fail(QueryError::plan("Unsupported function args: " + sql::debug_string(a)));
    }
    TRY_ASSIGN(ExprRef x, convert(**arg));
    args.push_back(std::move(x));
  }
  return make(ScalarFunction{udf, std::move(args)});
}

Result<ExprRef> SqlToExpr::field_of(ExprRef base, const std::string& name,
                                    const sql::Expr& whole) const {
  // Field access is an ordinary call of the registered "get_field" function, with the field name
  // as a string literal for its second argument. Without a registry, or without that function in
  // it, field access cannot be planned.
  ScalarUDFRef get_field = registry_ ? registry_->scalar("get_field") : nullptr;
  if (!get_field) {
    return fail(QueryError::not_implemented(
        fmt::format("Field access could not be planned: {}", sql::to_sql(whole))));
  }
  return make(ScalarFunction{get_field, {std::move(base), lit(ScalarValue::utf8(name))}});
}

// [1, -2, 3.5]: literals only; the element type is the first element's.
Result<ExprRef> SqlToExpr::list_literal(const sql::Array& arr, const sql::Expr& whole) const {
  std::vector<ScalarValue> items;
  for (const auto& item : arr.items) {
    const sql::Expr* x = &item;
    while (const auto* n = x->as<sql::Nested>()) x = &*n->expr;
    // Parentheses are stripped before the sign is looked at, and one minus is allowed directly on
    // a number. So [(-1)] is accepted, while [-(1)] and [- -1] are refused because what follows
    // the minus is not a literal.
    bool negative = false;
    if (const auto* u = x->as<sql::UnaryOp>(); u && u->op == sql::UnaryOperator::kMinus) {
      negative = true;
      x = &*u->expr;
    }
    const auto* l = x->as<sql::Literal>();
    if (!l || (negative && l->value.kind != sql::ValueKind::kNumber)) {
      return fail(unsupported(whole));
    }
    TRY_ASSIGN(ExprRef v, literal(l->value, negative));
    // s refers into the node held by v, which lives only for this iteration, so items has to keep
    // copies.
    const ScalarValue& s = v->as<Literal>()->value;
    if (items.empty()) {
      items.push_back(s);
    } else {
      // Later items are cast to the first item's type because the values array built below holds a
      // single type. A failing cast fails the whole list.
      TRY_ASSIGN(ScalarValue c, cast_scalar(s, items[0].data_type(), false));
      items.push_back(std::move(c));
    }
  }
  // An empty list has no item to take a type from, so its element type is null.
  const DataType element = items.empty() ? DataType::null() : items[0].data_type();
  TRY_ASSIGN(auto values_builder, arrow::make_builder(element));
  arrow::ListBuilder list(arrow::Field("item", element, true), std::move(values_builder));
  if (!items.empty()) {
    TRY_ASSIGN(arrow::ArrayRef values, ScalarValue::to_array_of(items));
    TRY(list.values().append_array(*values));
  }
  // The values go in first, then append() closes them into one list row. Without it the array
  // would have no row for from_one_row() to read. For an empty list the same call produces a row
  // with zero elements.
  list.append();
  TRY_ASSIGN(arrow::ArrayRef one, list.finish());
  TRY_ASSIGN(ScalarValue s, ScalarValue::from_one_row(one));
  return lit(std::move(s));
}

// Dispatches on the kind of syntax node and converts operands before building their parent, left
// to right, so the leftmost error is the one reported.
Result<ExprRef> SqlToExpr::convert(const sql::Expr& e) const {
  // Each level of recursion passes through with_stack_room, because the depth follows the input: a
  // chain of a thousand ANDs is about a thousand levels deep.
  return with_stack_room([&]() -> Result<ExprRef> {
    if (const auto* id = e.as<sql::Identifier>()) return column(id->ident);
    if (const auto* ci = e.as<sql::CompoundIdentifier>()) {
      // relation.column where the schema has that qualifier.
      if (ci->parts.size() == 2) {
        // The qualified reading is tried first, so where a relation t has a column x, t.x means
        // that column even if another column is itself named t. Both parts are compared exactly,
        // quoted or not, and a field without a qualifier never matches.
        for (size_t i = 0; i < schema_.size(); ++i) {
          if (schema_.qualifier(i) == ci->parts[0].value &&
              schema_.field(i).name() == ci->parts[1].value) {
            return col(ci->parts[0].value, ci->parts[1].value);
          }
        }
      }
      // column.field.field ...: the first part resolved like a column, the rest verbatim.
      TRY_ASSIGN(ExprRef out, column(ci->parts[0]));
      // Each step wraps the previous result: a.b.c becomes get_field(get_field(a, 'b'), 'c').
      for (size_t i = 1; i < ci->parts.size(); ++i) {
        TRY_ASSIGN(out, field_of(out, ci->parts[i].value, e));
      }
      return out;
    }
    // Parentheses leave no node behind; the shape of the tree already records the grouping.
    if (const auto* n = e.as<sql::Nested>()) return convert(*n->expr);
    if (const auto* l = e.as<sql::Literal>()) return literal(l->value, false);
    if (const auto* u = e.as<sql::UnaryOp>()) {
      switch (u->op) {
        case sql::UnaryOperator::kNot:
        case sql::UnaryOperator::kPGBitwiseNot: {
          TRY_ASSIGN(ExprRef x, convert(*u->expr));
          return not_(x);
        }
        case sql::UnaryOperator::kMinus: {
          // A minus directly on a number is folded into the literal, which keeps the smallest
          // Int64 an integer. With parentheses, as in -(5), the operand is not a literal node and
          // a kNegative node is built instead.
          if (const auto* l = u->expr->as<sql::Literal>();
              l && l->value.kind == sql::ValueKind::kNumber) {
            return literal(l->value, true);
          }
          TRY_ASSIGN(ExprRef x, convert(*u->expr));
          return unary(UnaryKind::kNegative, x);
        }
        default:
          return fail(QueryError::not_implemented(
              fmt::format("Unary operator '{}' is not supported", sql::operator_name(u->op))));
      }
    }
    if (const auto* b = e.as<sql::BinaryOp>()) {
      // The operator is checked before the operands are converted, so an unsupported one is
      // reported first.
      auto op = binary_operator(b->op);
      if (!op) {
        return fail(QueryError::not_implemented(
            fmt::format("Operator {} is not supported", sql::to_sql(b->op))));
      }
      TRY_ASSIGN(ExprRef l, convert(*b->left));
      TRY_ASSIGN(ExprRef r, convert(*b->right));
      return binary(l, *op, r);
    }
    if (const auto* t = e.as<sql::IsTest>()) {
      // Left unset because each case assigns it and the default returns.
      UnaryKind kind;
      switch (t->kind) {
        case sql::IsKind::kNull:
          kind = UnaryKind::kIsNull;
          break;
        case sql::IsKind::kNotNull:
          kind = UnaryKind::kIsNotNull;
          break;
        case sql::IsKind::kTrue:
          kind = UnaryKind::kIsTrue;
          break;
        case sql::IsKind::kNotTrue:
          kind = UnaryKind::kIsNotTrue;
          break;
        case sql::IsKind::kFalse:
          kind = UnaryKind::kIsFalse;
          break;
        case sql::IsKind::kNotFalse:
          kind = UnaryKind::kIsNotFalse;
          break;
        default:
          return fail(unsupported(e));
      }
      TRY_ASSIGN(ExprRef x, convert(*t->expr));
      return unary(kind, x);
    }
    if (const auto* in = e.as<sql::InList>()) {
      TRY_ASSIGN(ExprRef x, convert(*in->expr));
      std::vector<ExprRef> items;
      for (const auto& i : in->list) {
        TRY_ASSIGN(ExprRef y, convert(i));
        items.push_back(std::move(y));
      }
      return in_list(x, std::move(items), in->negated);
    }
    if (const auto* w = e.as<sql::Between>()) {
      TRY_ASSIGN(ExprRef x, convert(*w->expr));
      TRY_ASSIGN(ExprRef lo, convert(*w->low));
      TRY_ASSIGN(ExprRef hi, convert(*w->high));
      return make(Between{x, w->negated, lo, hi});
    }
    if (const auto* k = e.as<sql::Like>()) {
      // The other match kinds share this syntax node but have no counterpart in the logical Like
      // node.
      if (k->kind != sql::MatchKind::kLike && k->kind != sql::MatchKind::kILike) {
        return fail(unsupported(e));
      }
      std::optional<char32_t> escape;
      if (k->escape) {
        if (k->escape->kind != sql::ValueKind::kSingleQuotedString) {
          return fail(QueryError::plan(fmt::format(
              "Invalid escape character in LIKE expression. Expected a single character wrapped "
              "with single quotes, got {}",
              sql::to_sql(*k->escape))));
        }
        // Decoding a whole code point keeps a multi-byte escape character intact, where taking the
        // first byte would split it. An empty string leaves escape unset, just as when no ESCAPE
        // is given.
        if (!k->escape->text.empty()) escape = base::decode_utf8_at(k->escape->text, 0).code_point;
      }
      TRY_ASSIGN(ExprRef x, convert(*k->expr));
      TRY_ASSIGN(ExprRef p, convert(*k->pattern));
      return make(Like{k->negated, x, p, escape, k->kind == sql::MatchKind::kILike});
    }
    if (const auto* c = e.as<sql::Cast>()) {
      TRY_ASSIGN(ExprRef x, convert(*c->expr));
      TRY_ASSIGN(DataType t, convert_type(c->type));
      // TRY_CAST and SAFE_CAST are two spellings of the same behaviour; other cast kinds give an
      // ordinary cast.
      const bool is_try = c->kind == sql::CastKind::kTryCast || c->kind == sql::CastKind::kSafeCast;
      return make(Cast{x, t, is_try});
    }
    if (const auto* ts = e.as<sql::TypedString>()) {
      TRY_ASSIGN(DataType t, convert_type(ts->type));
      // A typed string such as DATE '2024-01-01' becomes a cast of a string literal, so the text
      // itself is not checked at this point.
      return cast(lit(ScalarValue::utf8(ts->value.text)), t);
    }
    if (const auto* f = e.as<sql::Function>()) return function(*f, e);
    // Only the bare bracket form is a list literal; with the ARRAY keyword the expression falls
    // through to the unsupported error.
    if (const auto* arr = e.as<sql::Array>(); arr && !arr->named) return list_literal(*arr, e);
    if (const auto* access = e.as<sql::CompoundFieldAccess>()) {
      // The chain is applied left to right on the converted root, so a['b'].c becomes
      // get_field(get_field(a, 'b'), 'c').
      TRY_ASSIGN(ExprRef out, convert(*access->root));
      for (const auto& step : access->chain) {
        if (step.dot) {
          TRY_ASSIGN(out, field_of(out, step.dot->value, e));
          continue;
        }
        if (step.subscript.is_slice) {
          return fail(QueryError::not_implemented("Slice subscript is not supported"));
        }
        // Slices must be refused before this line, as it dereferences the single index that only a
        // plain subscript is taken to have. Only quoted strings work as an index; numbers and
        // computed indexes are refused.
        const sql::Expr& index = **step.subscript.index;
        const auto* l = index.as<sql::Literal>();
        if (l && (l->value.kind == sql::ValueKind::kSingleQuotedString ||
                  l->value.kind == sql::ValueKind::kDoubleQuotedString)) {
          TRY_ASSIGN(out, field_of(out, l->value.text, e));
          continue;
        }
        return fail(QueryError::not_implemented(
            fmt::format("Field access could not be planned: {}", sql::to_sql(e))));
      }
      return out;
    }
    return fail(unsupported(e));
  });
}

namespace {

// A tree read from `text` is at most about one level deep per character.
size_t text_stack_need(std::string_view text) {
  // Allows 256 bytes per character, scaled by the build's frame size, on top of the reserve. At a
  // scale of 1, a text of 1000 characters asks for 256000 bytes beyond the low-water mark.
  return stack_low_water() + text.size() * 256 * stack_frame_scale();
}

// Whether the filter after "SELECT 1 FROM t WHERE" (the first five tokens) is one expression
// that runs to the end of the text, with at most one ";" after it: GROUP BY, ORDER BY, LIMIT or
// any other text after the expression is refused, not dropped.
bool filter_reaches_end(const std::vector<sql::Token>& tokens) {
  // Must equal the number of tokens in the prefix parse_filter() puts before the filter: SELECT,
  // 1, FROM, t, WHERE. Changing that prefix means changing this count.
  constexpr size_t kFirst = 5;
  if (tokens.size() <= kFirst) return false;
  const std::vector<sql::Token> rest(tokens.begin() + kFirst, tokens.end());
  auto prefix = sql::parse_expression_prefix(rest);
  if (!prefix) return false;
  // next_token is an index into rest, not into tokens. For "x > 5;" the expression ends at index
  // 3, the semicolon moves i to 4, and the end marker is there. For "x > 5 LIMIT 1" index 3 holds
  // LIMIT, so the answer is false.
  size_t i = prefix->next_token;
  if (i < rest.size() && rest[i].kind == sql::TokenKind::kSemicolon) ++i;
  return i < rest.size() && rest[i].kind == sql::TokenKind::kEof;
}

}  // namespace

Result<ExprRef> parse_filter(std::string_view filter, const DFSchema& schema,
                             const FunctionRegistry& registry) {
  // The syntax tree of a long chain is as deep as the chain: it is built, converted and dropped
  // on a stack large enough for it.
  return with_stack(text_stack_need(filter), [&]() -> Result<ExprRef> {
    const std::string sql = "SELECT 1 FROM t WHERE " + std::string(filter);
    // Tokenizing is a separate step here so that the statement parser and filter_reaches_end()
    // work on the same tokens.
    auto tokens = sql::tokenize(sql);
    if (!tokens) return fail(QueryError::sql_parser(tokens.error()));
    auto stmt = sql::parse_statement(*tokens);
    if (!stmt) return fail(QueryError::sql_parser(stmt.error()));
    const auto* select = std::get_if<sql::Select>(&stmt->body.node);
    // The statement can parse and still not be a plain filter, since text after the condition may
    // be valid SQL; such input is refused as a whole.
    if (!select || !select->selection || !filter_reaches_end(*tokens)) {
      return fail(QueryError::plan(fmt::format("Filter is not valid: {}", filter)));
    }
    return SqlToExpr(schema, &registry).convert(*select->selection);
  });
}

Result<ExprRef> parse_expression_text(std::string_view expr, const DFSchema& schema,
                                      const FunctionRegistry& registry) {
  // As in parse_filter(), the parsed statement is a local of the lambda, so it is also destroyed
  // on the larger stack.
  return with_stack(text_stack_need(expr), [&]() -> Result<ExprRef> {
    const std::string sql = "SELECT " + std::string(expr) + " FROM t";
    auto stmt = sql::parse_statement(sql);
    if (!stmt) return fail(QueryError::sql_parser(stmt.error()));
    const auto* select = std::get_if<sql::Select>(&stmt->body.node);
    // The emptiness test has to come first, as the later conditions read projection[0]. An alias
    // is refused because the returned expression would silently lose it: "a + 1" is accepted, "a +
    // 1 AS b" is not.
    if (!select || select->projection.empty() ||
        select->projection[0].kind != sql::SelectItemKind::kExpr || select->projection[0].alias ||
        !select->projection[0].expr) {
      return fail(QueryError::plan(fmt::format("Expression is not valid: {}", expr)));
    }
    return SqlToExpr(schema, &registry).convert(*select->projection[0].expr);
  });
}

}  // namespace query
