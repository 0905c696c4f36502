/*
 * Turns a logical expression tree back into SQL text that a parser can read into an equivalent
 * expression. expr_to_sql() builds a short-lived Unparser, whose sql() picks a form by node kind
 * and recurses into the operands, sending binary operators to chain(), literals to literal_sql()
 * and cast targets to type_to_sql(). Operator forms carry their own parentheses, so no precedence
 * table is needed. The dialect decides only which identifiers get quoted. A node or type without a
 * SQL spelling fails the whole call, so no partial text is returned.
 */
#include "platform/query/logical/unparse.h"

#include <fmt/format.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <vector>

#include "platform/base/utf8.h"
#include "platform/query/common/stack.h"
#include "platform/query/logical/functions.h"

namespace query {
namespace {

// Accepts lowercase ASCII letters, digits and underscores, not starting with a digit: `a_1`
// passes, while `1a`, `Total` and the empty string do not. The ranges are spelled out, so the
// result does not depend on the locale, and any byte of a multi-byte UTF-8 character is rejected.
bool simple_identifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// A backtick inside the name is doubled so that it cannot end the quoted identifier early: a`b
// becomes `a``b`.
std::string quote_ident(std::string_view s, const UnparseDialect& d) {
  if (!d.needs_quotes(s)) return std::string(s);
  std::string out = "`";
  for (char c : s) {
    out += c;
    if (c == '`') out += '`';
  }
  return out + "`";
}

// Only the single quote is special here and it is doubled, so it's becomes 'it''s'; backslashes
// pass through unchanged.
std::string quote_string(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// The text has to carry the type as well as the value. Boolean, Int64, Float64, Utf8 and Binary
// have literal forms of their own; the remaining types go through a cast.
Result<std::string> literal_sql(const ScalarValue& v) {
  const auto& t = v.data_type();
  if (v.is_null()) {
    // An untyped null is the bare keyword, while a typed one keeps its type through the cast: an
    // Int32 null gives CAST(NULL AS INTEGER).
    if (t.is_null()) return std::string("NULL");
    TRY_ASSIGN(std::string name, type_to_sql(t));
    return "CAST(NULL AS " + name + ")";
  }
  // Digits past the Int64 range read back as a UInt64 on their own; smaller unsigned values
  // would read back as Int64, so they keep the cast below.
  if (t.id() == arrow::TypeId::kUInt64 &&
      v.value<arrow::UInt64Type>() > uint64_t{std::numeric_limits<int64_t>::max()}) {
    return std::to_string(v.value<arrow::UInt64Type>());
  }
  switch (t.id()) {
    case arrow::TypeId::kBoolean:
      return std::string(v.bool_value() ? "TRUE" : "FALSE");
    case arrow::TypeId::kInt64:
      return v.to_string();
    case arrow::TypeId::kFloat64: {
      const double d = v.value<arrow::Float64Type>();
      // Infinities and NaN have no numeric literal, so their text is cast from a string.
      if (!std::isfinite(d)) return fmt::format("CAST('{}' AS DOUBLE)", d);
      std::string s = fmt::format("{}", d);
      // A whole number formats without a point, and 5 would read back as an integer; the suffix
      // makes it 5.0. Text such as 1e+20 already has an exponent and is left alone.
      if (s.find_first_of(".e") == std::string::npos) s += ".0";
      return s;
    }
    case arrow::TypeId::kUtf8:
      return quote_string(v.bytes());
    case arrow::TypeId::kBinary: {
      std::string s = "X'";
      // Two digits per byte keep the byte boundaries, so 0x0A is written 0A. The cast to unsigned
      // char stops bytes above 0x7F from being formatted as negative numbers where char is signed.
      for (char c : v.bytes()) s += fmt::format("{:02X}", static_cast<unsigned char>(c));
      return s + "'";
    }
    default: {
      // Other kinds: their text, cast back to the type.
      TRY_ASSIGN(std::string name, type_to_sql(t));
      if (t.is_nested()) {
        return fail(QueryError::not_implemented("Unparsing a literal of type " + t.to_string()));
      }
      // For example, an Int32 value of 5 becomes CAST('5' AS INTEGER), where a bare 5 would read
      // back as Int64.
      return fmt::format("CAST({} AS {})", quote_string(v.to_string()), name);
    }
  }
}

// Covers just the kinds written after their operand. NOT and negation are prefix forms that sql()
// handles before calling this, so they fall to the empty default.
std::string_view unary_sql(UnaryKind k) {
  switch (k) {
    case UnaryKind::kIsNull:
      return "IS NULL";
    case UnaryKind::kIsNotNull:
      return "IS NOT NULL";
    case UnaryKind::kIsTrue:
      return "IS TRUE";
    case UnaryKind::kIsNotTrue:
      return "IS NOT TRUE";
    case UnaryKind::kIsFalse:
      return "IS FALSE";
    case UnaryKind::kIsNotFalse:
      return "IS NOT FALSE";
    default:
      return "";
  }
}

class Unparser {
 public:
  explicit Unparser(const UnparseDialect& d) : d_(d) {}

  Result<std::string> sql(const Expr& e) const {
    return with_stack_room([&]() -> Result<std::string> {
      if (const auto* c = e.as<Column>()) {
        std::string s;
        // Relation and column are quoted separately, so with the standard dialect a dot inside a
        // name stays inside its backticks: t.`a.b` is column a.b of t.
        if (c->relation) s = quote_ident(*c->relation, d_) + ".";
        return s + quote_ident(c->name, d_);
      }
      if (const auto* l = e.as<Literal>()) return literal_sql(l->value);
      // The alias name is dropped and only the aliased expression is written.
      if (const auto* a = e.as<Alias>()) return sql(*a->expr);
      if (const auto* b = e.as<BinaryExpr>()) return chain(*b);
      if (const auto* k = e.as<Like>()) {
        TRY_ASSIGN(std::string x, sql(*k->expr));
        TRY_ASSIGN(std::string p, sql(*k->pattern));
        std::string s = fmt::format("({}{} {} {}", x, k->negated ? " NOT" : "",
                                    k->case_insensitive ? "ILIKE" : "LIKE", p);
        // The escape is held as a code point, so it is encoded to UTF-8 before quoting; an escape
        // that is itself a single quote comes out as ''''.
        if (k->escape) {
          std::string c;
          base::append_utf8(c, *k->escape);
          s += " ESCAPE " + quote_string(c);
        }
        return s + ")";
      }
      if (const auto* u = e.as<Unary>()) {
        TRY_ASSIGN(std::string x, sql(*u->expr));
        if (u->kind == UnaryKind::kNot) return "(NOT " + x + ")";
        // The space keeps `- -1` from reading as a `--` comment.
        if (u->kind == UnaryKind::kNegative) return "(- " + x + ")";
        return fmt::format("({} {})", x, unary_sql(u->kind));
      }
      if (const auto* w = e.as<Between>()) {
        TRY_ASSIGN(std::string x, sql(*w->expr));
        TRY_ASSIGN(std::string lo, sql(*w->low));
        TRY_ASSIGN(std::string hi, sql(*w->high));
        return fmt::format("({}{} BETWEEN {} AND {})", x, w->negated ? " NOT" : "", lo, hi);
      }
      if (const auto* in = e.as<InList>()) {
        TRY_ASSIGN(std::string x, sql(*in->expr));
        TRY_ASSIGN(std::string items, list(in->list));
        return fmt::format("({}{} IN ({}))", x, in->negated ? " NOT" : "", items);
      }
      if (const auto* c = e.as<Cast>()) {
        TRY_ASSIGN(std::string x, sql(*c->expr));
        TRY_ASSIGN(std::string t, type_to_sql(c->type));
        return fmt::format("{}({} AS {})", c->try_cast ? "TRY_CAST" : "CAST", x, t);
      }
      if (const auto* f = e.as<ScalarFunction>()) {
        TRY_ASSIGN(std::string args, list(f->args));
        return fmt::format("{}({})", quote_ident(f->func->name(), d_), args);
      }
      if (const auto* k = e.as<Case>()) {
        std::string s = "CASE";
        for (const auto& [w, t] : k->when_then) {
          TRY_ASSIGN(std::string ws, sql(*w));
          TRY_ASSIGN(std::string ts, sql(*t));
          s += " WHEN " + ws + " THEN " + ts;
        }
        // Without an else_expr no ELSE is written, which SQL reads as ELSE NULL.
        if (k->else_expr) {
          TRY_ASSIGN(std::string es, sql(*k->else_expr));
          s += " ELSE " + es;
        }
        return s + " END";
      }
      if (const auto* w = e.as<WindowFunction>()) {
        return fail(QueryError::not_implemented("Unparsing the window function " + w->func));
      }
      // Whatever was not matched above is taken to be an aggregate and dereferenced unchecked, so
      // a new expression kind needs its own branch before this line.
      const auto& g = *e.as<AggregateFunction>();
      if (g.filter) {
        return fail(QueryError::not_implemented("Unparsing an aggregate with FILTER"));
      }
      TRY_ASSIGN(std::string args, list(g.args));
      // A count without arguments is spelled count(*).
      if (g.func == AggregateKind::kCount && g.args.empty()) args = "*";
      if (!g.order_by.empty()) {
        args += " ORDER BY ";
        for (size_t i = 0; i < g.order_by.size(); ++i) {
          TRY_ASSIGN(std::string k, sql(*g.order_by[i].expr));
          // Direction and null placement are both written out for each key, so the text does not
          // lean on the reader's defaults.
          args += fmt::format("{}{} {} {}", i ? ", " : "", k, g.order_by[i].asc ? "ASC" : "DESC",
                              g.order_by[i].nulls_first ? "NULLS FIRST" : "NULLS LAST");
        }
      }
      std::string_view nulls;
      if (g.null_treatment) {
        nulls = *g.null_treatment == NullTreatment::kIgnoreNulls ? " IGNORE NULLS" : " RESPECT NULLS";
      }
      // Indexed by the enum's numeric value: the names must stay in the order of AggregateKind,
      // and a new kind needs an entry here.
      static constexpr std::string_view kNames[] = {"count", "min", "max"};
      return fmt::format("{}({}{}){}", kNames[static_cast<int>(g.func)],
                         g.distinct ? "DISTINCT " : "", args, nulls);
    });
  }

 private:
  // A run of one operator written flat, `(a AND b AND c)`, rather than one parenthesis per
  // operator: long chains would otherwise nest deeper than the parser reads. The parser groups
  // every binary operator to the left, so the left spine always flattens; AND and OR, being
  // associative, flatten on the right as well.
  Result<std::string> chain(const BinaryExpr& top) const {
    const Operator op = top.op;
    std::vector<const Expr*> operands;
    if (op == Operator::kAnd || op == Operator::kOr) {
      // An explicit stack replaces recursion over the run. The right side is pushed first so that
      // the left is popped first, which keeps the operands in source order: a AND (b AND c) yields
      // a, b, c.
      std::vector<const Expr*> todo{top.right.get(), top.left.get()};
      while (!todo.empty()) {
        const Expr* n = todo.back();
        todo.pop_back();
        if (const auto* b = n->as<BinaryExpr>(); b && b->op == op) {
          todo.push_back(b->right.get());
          todo.push_back(b->left.get());
        } else {
          operands.push_back(n);
        }
      }
    } else {
      // The walk down the left spine meets right operands last to first, so they are appended in
      // reverse. For (a - b) - c, rights holds c, b and n ends at a, giving (a - b - c). A right
      // operand with the same operator is not opened: a - (b - c) keeps its inner parentheses, as
      // its value depends on them.
      std::vector<const Expr*> rights{top.right.get()};
      const Expr* n = top.left.get();
      while (const auto* b = n->as<BinaryExpr>()) {
        if (b->op != op) break;
        rights.push_back(b->right.get());
        n = b->left.get();
      }
      operands.push_back(n);
      operands.insert(operands.end(), rights.rbegin(), rights.rend());
    }
    std::string out = "(";
    for (size_t i = 0; i < operands.size(); ++i) {
      TRY_ASSIGN(std::string s, sql(*operands[i]));
      if (i) fmt::format_to(std::back_inserter(out), " {} ", to_string(op));
      out += s;
    }
    return out + ")";
  }

  Result<std::string> list(const std::vector<ExprRef>& items) const {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
      TRY_ASSIGN(std::string s, sql(*items[i]));
      out += (i ? ", " : "") + s;
    }
    return out;
  }

  // Held by reference, so the dialect must outlive the Unparser.
  const UnparseDialect& d_;
};

}  // namespace

UnparseDialect UnparseDialect::standard() {
  return UnparseDialect{[](std::string_view s) { return !simple_identifier(s); }};
}

Result<std::string> type_to_sql(const arrow::DataType& t) {
  using arrow::TypeId;
  switch (t.id()) {
    case TypeId::kBoolean:
      return std::string("BOOLEAN");
    case TypeId::kInt8:
      return std::string("TINYINT");
    case TypeId::kInt16:
      return std::string("SMALLINT");
    case TypeId::kInt32:
      return std::string("INTEGER");
    case TypeId::kInt64:
      return std::string("BIGINT");
    case TypeId::kUInt8:
      return std::string("TINYINT UNSIGNED");
    case TypeId::kUInt16:
      return std::string("SMALLINT UNSIGNED");
    case TypeId::kUInt32:
      return std::string("INT UNSIGNED");
    case TypeId::kUInt64:
      return std::string("BIGINT UNSIGNED");
    case TypeId::kFloat32:
      return std::string("FLOAT");
    case TypeId::kFloat64:
      return std::string("DOUBLE");
    case TypeId::kUtf8:
      return std::string("VARCHAR");
    case TypeId::kLargeUtf8:
      return std::string("TEXT");
    case TypeId::kBinary:
      return std::string("BINARY");
    case TypeId::kDate32:
      return std::string("DATE");
    case TypeId::kTimestamp: {
      // Bare TIMESTAMP reads back as microseconds; any other unit names its precision so
      // that the cast survives a round trip through the text.
      static constexpr std::string_view kPrecision[] = {"0", "3", "6", "9"};
      // The table is indexed by the time unit's numeric value, so its order must follow the enum;
      // nanoseconds give TIMESTAMP(9).
      std::string s =
          t.time_unit() == arrow::TimeUnit::kMicrosecond
              ? std::string("TIMESTAMP")
              : fmt::format("TIMESTAMP({})", kPrecision[static_cast<int>(t.time_unit())]);
      if (t.timezone()) s += " WITH TIME ZONE";
      return s;
    }
    case TypeId::kDecimal128:
      return fmt::format("DECIMAL({},{})", t.precision(), t.scale());
    default:
      return fail(QueryError::not_implemented("Unsupported type for unparsing: " + t.to_string()));
  }
}

Result<std::string> expr_to_sql(const Expr& e, const UnparseDialect& dialect) {
  return Unparser(dialect).sql(e);
}

}  // namespace query
