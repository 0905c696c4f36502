// SQL text and debug renderings of the syntax tree.
#include <fmt/format.h>

#include "platform/query/common/stack.h"
#include "platform/query/parser/ast.h"
#include "platform/query/parser/parser.h"
#include "platform/query/parser/tokenizer.h"

namespace query::sql {

namespace {

// E'...' strings: the tokenizer resolved backslash escapes, so put them back.
std::string escape_backslashes(std::string_view text) {
  // Works one character at a time, so the backslashes added here are never escaped a second time.
  // The text a'b becomes E'a\'b', and a real newline becomes the two characters \n.
  std::string out = "E'";
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

// Puts sep between items but not before the first or after the last, so an empty list gives an
// empty string and one item gives just its own text. Callers wrap to_sql in a lambda because an
// overloaded name can't be deduced as F; order_by_sql has a single form and is passed directly.
template <class T, class F>
std::string join(const std::vector<T>& items, F&& render, std::string_view sep = ", ") {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += render(items[i]);
  }
  return out;
}

std::string exprs_sql(const std::vector<Expr>& items) {
  return join(items, [](const Expr& e) { return to_sql(e); });
}

bool is_prefix_op(const Expr& e) { return e.is<UnaryOp>(); }

// How far to the right the operand of a prefix operator reaches.
int unary_binding(UnaryOperator op) {
  // The result is used twice: ExprRenderer passes it to right() as the limit for the operand, and
  // PrecedenceVisitor returns it as the rank of the whole unary node. The two must agree, or
  // parentheses would be left out or doubled when prefix operators are nested.
  if (op == UnaryOperator::kNot) return prec::kUnaryNot;
  if (op == UnaryOperator::kPGBitwiseNot) return prec::kPlusMinus;
  return prec::kMulDivMod;
}

// The operand on the left of an operator of precedence p.
std::string left(const Expr& e, int p) {
  // Equal precedence needs no parentheses here because infix operators group to the left: (a - b)
  // - c prints as a - b - c and reads back as the same tree.
  return precedence(e) < p ? "(" + to_sql(e) + ")" : to_sql(e);
}
// An operand read by parse_subexpr(p): to the right of an infix operator or after a prefix one.
// A prefix operator there reaches as far right as its own binding allows, so it needs
// parentheses when that is weaker than p.
std::string right(const Expr& e, int p) {
  // An infix operand of equal precedence is wrapped, since a - (b - c) printed bare would regroup
  // as (a - b) - c. A prefix operator of equal rank has nothing on its left to regroup with, so it
  // stays bare and a double negation prints as NOT NOT x.
  bool wrap = is_prefix_op(e) ? precedence(e) < p : precedence(e) <= p;
  return wrap ? "(" + to_sql(e) + ")" : to_sql(e);
}

// The trailing space belongs to the result, so templates such as "{} {}IN ({})" have single spaces
// with or without the negation.
std::string not_(bool negated) { return negated ? "NOT " : ""; }

// Both flags have three states. Unset prints nothing, so a plain ORDER BY a stays distinct from
// ORDER BY a ASC.
std::string order_by_sql(const OrderByExpr& o) {
  std::string out = to_sql(o.expr);
  if (o.asc) out += *o.asc ? " ASC" : " DESC";
  if (o.nulls_first) out += *o.nulls_first ? " NULLS FIRST" : " NULLS LAST";
  return out;
}

// Visitor with an overload for each kind of expression node. There is no catch-all, so a new
// alternative in Expr::node won't compile until it is handled here. An operand that touches an
// operator goes through left() or right(); one already closed off by brackets, commas or keywords
// is printed with plain to_sql.
struct ExprRenderer {
  std::string operator()(const Identifier& n) const { return to_sql(n.ident); }
  std::string operator()(const CompoundIdentifier& n) const { return to_sql(n.parts); }
  std::string operator()(const CompoundFieldAccess& n) const {
    std::string out;
    // The chain must hold at least one step: front() on an empty vector is undefined behaviour.
    // The kind of the first step decides how the root is wrapped.
    const AccessStep& first = n.chain.front();
    // root.name directly on an identifier would read back as one compound identifier, and on a
    // number (or a typed literal, whose text may end in one) as a decimal point.
    const Literal* literal = n.root->as<Literal>();
    bool bare_name = n.root->is<Identifier>() || n.root->is<CompoundIdentifier>() ||
                     n.root->is<TypedString>() ||
                     (literal != nullptr && literal->value.kind == ValueKind::kNumber);
    if (first.dot && bare_name) {
      // A root identifier a followed by .b prints as (a).b, and the number 1 followed by .x prints
      // as (1).x.
      out = "(" + to_sql(*n.root) + ")";
    } else {
      out = left(*n.root, first.dot ? prec::kPeriod : prec::kDoubleColon);
    }
    for (const AccessStep& step : n.chain) {
      if (step.dot) {
        out += "." + to_sql(*step.dot);
        continue;
      }
      const Subscript& s = step.subscript;
      out += "[";
      // The bounds are independent of one another. With index 1, upper 5 and stride 2 the result
      // is [1:5:2]; a slice with none of them is [:]; with stride 2 alone it is [: :2].
      if (s.index) out += to_sql(**s.index);
      if (s.is_slice) {
        out += ":";
        if (s.upper) out += to_sql(**s.upper);
        // "[::2]" would read as a cast operator; keep the two colons apart.
        if (s.stride) out += (s.upper ? ":" : " :") + to_sql(**s.stride);
      }
      out += "]";
    }
    return out;
  }
  std::string operator()(const IsTest& n) const {
    // Indexed by the numeric value of n.kind, so the entries must stay in the enum's order. The
    // tables for Like, Cast, Trim and the set operations depend on their enums in the same way.
    static constexpr std::string_view kText[] = {
        " IS NULL",  " IS NOT NULL",  " IS TRUE",    " IS NOT TRUE",
        " IS FALSE", " IS NOT FALSE", " IS UNKNOWN", " IS NOT UNKNOWN",
    };
    return left(*n.expr, prec::kIs) + std::string(kText[static_cast<int>(n.kind)]);
  }
  std::string operator()(const IsDistinctFrom& n) const {
    return fmt::format("{} IS {}DISTINCT FROM {}", left(*n.left, prec::kIs), not_(n.negated),
                       right(*n.right, prec::kIs));
  }
  std::string operator()(const InList& n) const {
    return fmt::format("{} {}IN ({})", left(*n.expr, prec::kBetween), not_(n.negated),
                       exprs_sql(n.list));
  }
  std::string operator()(const InSubquery& n) const {
    return fmt::format("{} {}IN ({})", left(*n.expr, prec::kBetween), not_(n.negated),
                       to_sql(*n.subquery));
  }
  std::string operator()(const InUnnest& n) const {
    return fmt::format("{} {}IN UNNEST({})", left(*n.expr, prec::kBetween), not_(n.negated),
                       to_sql(*n.array));
  }
  std::string operator()(const Between& n) const {
    // The bounds go through right() because the AND between them is a separator. A nested BETWEEN
    // as the low bound has equal rank and is wrapped, giving x BETWEEN (a BETWEEN b AND c) AND d;
    // bare, its own AND would be taken for the outer one.
    return fmt::format("{} {}BETWEEN {} AND {}", left(*n.expr, prec::kBetween), not_(n.negated),
                       right(*n.low, prec::kBetween), right(*n.high, prec::kBetween));
  }
  std::string operator()(const BinaryOp& n) const {
    int p = precedence(n.op);
    // The same p serves both sides, and the difference between left() and right() preserves the
    // grouping. The spaces are required for word operators such as AND and DIV.
    return fmt::format("{} {} {}", left(*n.left, p), to_sql(n.op), right(*n.right, p));
  }
  std::string operator()(const Like& n) const {
    static constexpr std::string_view kText[] = {"LIKE", "ILIKE", "SIMILAR TO", "RLIKE", "REGEXP"};
    std::string out = fmt::format("{} {}{} {}", left(*n.expr, prec::kLike), not_(n.negated),
                                  kText[static_cast<int>(n.kind)], right(*n.pattern, prec::kLike));
    if (n.escape) out += " ESCAPE " + to_sql(*n.escape);
    return out;
  }
  std::string operator()(const AnyAll& n) const {
    std::string inner = to_sql(*n.right);
    // A Subquery node brings its own parentheses, so adding more would give ANY((SELECT ...)).
    // Other operands, such as an array column, get theirs here: a = ANY(b).
    if (!n.right->is<Subquery>()) inner = "(" + inner + ")";
    return fmt::format("{} {} {}{}", left(*n.left, precedence(n.op)), to_sql(n.op),
                       n.all ? "ALL" : "ANY", inner);
  }
  std::string operator()(const UnaryOp& n) const {
    std::string_view op = to_sql(n.op);
    std::string operand = right(*n.expr, unary_binding(n.op));
    // NOT followed by EXISTS reads back as one negated EXISTS node.
    if (n.op == UnaryOperator::kNot && operand.starts_with("EXISTS")) {
      operand = "(" + operand + ")";
    }
    // "- -x" must not become the comment "--x".
    if (op == "-" && !operand.empty() && operand[0] == '-') return "- " + operand;
    // NOT is a word and would fuse with the operand without a space; the symbolic operators sit
    // directly against it, as in -x.
    return std::string(op) + (n.op == UnaryOperator::kNot ? " " : "") + operand;
  }
  std::string operator()(const Cast& n) const {
    // This form has to return before the table below, which has no entry for it. Casts chain
    // without parentheses because left() accepts equal precedence: x::INT::TEXT.
    if (n.kind == CastKind::kDoubleColon) {
      return left(*n.expr, prec::kDoubleColon) + "::" + to_sql(n.type);
    }
    static constexpr std::string_view kName[] = {"CAST", "TRY_CAST", "SAFE_CAST"};
    std::string out = fmt::format("{}({} AS {}", kName[static_cast<int>(n.kind)], to_sql(*n.expr),
                                  to_sql(n.type));
    if (n.format) out += " FORMAT " + to_sql(*n.format);
    return out + ")";
  }
  std::string operator()(const AtTimeZone& n) const {
    return fmt::format("{} AT TIME ZONE {}", left(*n.timestamp, prec::kAtTimeZone),
                       right(*n.zone, prec::kAtTimeZone));
  }
  std::string operator()(const Collate& n) const {
    return left(*n.expr, prec::kDoubleColon) + " COLLATE " + to_sql(n.collation);
  }
  std::string operator()(const Extract& n) const {
    return fmt::format("EXTRACT({} FROM {})", n.field, to_sql(*n.expr));
  }
  std::string operator()(const CeilFloor& n) const {
    std::string out = fmt::format("{}({}", n.floor ? "FLOOR" : "CEIL", to_sql(*n.expr));
    if (n.to_field) out += " TO " + *n.to_field;
    return out + ")";
  }
  std::string operator()(const Position& n) const {
    // The needle is wrapped if it ranks no higher than IN, because the separator here is the same
    // keyword: POSITION((a IN (1)) IN b). The haystack runs up to the closing parenthesis and
    // needs no such care.
    return fmt::format("POSITION({} IN {})", right(*n.needle, prec::kBetween), to_sql(*n.haystack));
  }
  std::string operator()(const Substring& n) const {
    std::string out = "SUBSTRING(" + to_sql(*n.expr);
    // The two spellings are kept apart so the text reads back in the form it was parsed from. With
    // commas, position alone separates start from length; with keywords, a length can stand
    // without a start, as in SUBSTRING(x FOR 3).
    if (n.comma_form) {
      if (n.from) out += ", " + to_sql(**n.from);
      if (n.length) out += ", " + to_sql(**n.length);
    } else {
      if (n.from) out += " FROM " + to_sql(**n.from);
      if (n.length) out += " FOR " + to_sql(**n.length);
    }
    return out + ")";
  }
  std::string operator()(const Trim& n) const {
    static constexpr std::string_view kWhere[] = {"", "BOTH ", "LEADING ", "TRAILING "};
    std::string out = "TRIM(" + std::string(kWhere[static_cast<int>(n.where)]);
    if (n.what) out += to_sql(**n.what) + " ";
    // FROM is needed as soon as anything precedes the trimmed expression. No side and no
    // characters gives TRIM(x), a side alone gives TRIM(BOTH FROM x), and characters alone give
    // TRIM('a' FROM x). The separate characters list follows the expression after a comma instead.
    if (n.what || n.where != TrimWhere::kNone) out += "FROM ";
    out += to_sql(*n.expr);
    if (!n.characters.empty()) out += ", " + exprs_sql(n.characters);
    return out + ")";
  }
  std::string operator()(const Nested& n) const { return "(" + to_sql(*n.expr) + ")"; }
  std::string operator()(const Literal& n) const { return to_sql(n.value); }
  std::string operator()(const TypedString& n) const {
    return to_sql(n.type) + " " + to_sql(n.value);
  }
  std::string operator()(const Function& n) const {
    std::string out = to_sql(n.name);
    // A call without an argument list prints as a bare name, which differs from an empty list: f
    // against f(). The early return also means that filter and over are not rendered for this
    // kind.
    if (n.args_kind == ArgsKind::kNone) return out;
    out += "(";
    if (n.args_kind == ArgsKind::kSubquery) {
      out += to_sql(**n.subquery);
    } else {
      if (n.distinct) out += "DISTINCT ";
      out += join(n.args, [](const FunctionArg& a) { return to_sql(a); });
    }
    out += ")";
    if (n.filter) out += " FILTER (WHERE " + to_sql(**n.filter) + ")";
    if (n.over) {
      const WindowSpec& w = **n.over;
      // A named window is printed without parentheses, OVER w. An inline one is built from the
      // clauses present, joined by spaces, so a specification with neither clause becomes OVER ().
      if (w.name) {
        out += " OVER " + to_sql(*w.name);
      } else {
        std::vector<std::string> parts;
        if (!w.partition_by.empty()) parts.push_back("PARTITION BY " + exprs_sql(w.partition_by));
        if (!w.order_by.empty()) parts.push_back("ORDER BY " + join(w.order_by, order_by_sql));
        out += " OVER (" +
               join(
                   parts, [](const std::string& s) { return s; }, " ") +
               ")";
      }
    }
    return out;
  }
  std::string operator()(const Case& n) const {
    std::string out = "CASE";
    if (n.operand) out += " " + to_sql(**n.operand);
    for (const CaseWhen& b : n.branches) {
      out += " WHEN " + to_sql(b.condition) + " THEN " + to_sql(b.result);
    }
    if (n.else_result) out += " ELSE " + to_sql(**n.else_result);
    return out + " END";
  }
  std::string operator()(const Exists& n) const {
    return std::string(n.negated ? "NOT " : "") + "EXISTS (" + to_sql(*n.subquery) + ")";
  }
  std::string operator()(const Subquery& n) const { return "(" + to_sql(*n.query) + ")"; }
  std::string operator()(const Tuple& n) const { return "(" + exprs_sql(n.items) + ")"; }
  std::string operator()(const Array& n) const {
    // Keeps ARRAY[1, 2] and the bare [1, 2] apart.
    return std::string(n.named ? "ARRAY" : "") + "[" + exprs_sql(n.items) + "]";
  }
  std::string operator()(const Convert& n) const {
    // The type decides the form: if it is set, the charset is not printed.
    if (n.type) return fmt::format("CONVERT({}, {})", to_sql(*n.expr), to_sql(*n.type));
    return fmt::format("CONVERT({} USING {})", to_sql(*n.expr), to_sql(n.charset));
  }
  std::string operator()(const IsNormalized& n) const {
    // The form goes between the negation and the keyword, as in a IS NOT NFC NORMALIZED.
    return fmt::format("{} IS {}{}NORMALIZED", left(*n.expr, prec::kIs), not_(n.negated),
                       n.form ? *n.form + " " : "");
  }
  std::string operator()(const IntroducedString& n) const { return n.introducer + to_sql(n.value); }
  std::string operator()(const MemberOf& n) const {
    return fmt::format("{} MEMBER OF({})", left(*n.value, prec::kEq), to_sql(*n.array));
  }
  std::string operator()(const MatchAgainst& n) const {
    std::string out = "MATCH (" + join(n.columns, [](const ObjectName& c) { return to_sql(c); }) +
                      ") AGAINST (" + to_sql(n.match_value);
    if (n.modifier) out += " " + *n.modifier;
    return out + ")";
  }
  std::string operator()(const Interval& n) const {
    // Passing kAtom - 1 makes right() wrap infix operands that rank below kAtom, so a sum prints
    // as INTERVAL (a + 1) DAY. Without the parentheses the unit would follow only the last term.
    // Literals and other atoms stay bare: INTERVAL '1' DAY.
    std::string out = "INTERVAL " + right(*n.value, prec::kAtom - 1);
    if (n.leading_field) out += " " + *n.leading_field;
    if (n.last_field) out += " TO " + *n.last_field;
    return out;
  }
};

// One row ties a type to its SQL spelling and to its name in debug output, so both renderings come
// from the same place.
struct DataTypeName {
  DataTypeKind kind;
  std::string_view sql;
  std::string_view debug;
};
// Looked up by kind, so rows can be in any order, except that type_name() falls back to the first.
// kTimestampTz shares its debug name with kTimestamp, and debug_string() adds a Tz part to tell
// them apart. kCustom has no SQL text because to_sql() prints the custom name and returns before
// using the table.
constexpr DataTypeName kTypeNames[] = {
    {DataTypeKind::kInt, "INT", "Int"},
    {DataTypeKind::kInteger, "INTEGER", "Integer"},
    {DataTypeKind::kTinyInt, "TINYINT", "TinyInt"},
    {DataTypeKind::kSmallInt, "SMALLINT", "SmallInt"},
    {DataTypeKind::kBigInt, "BIGINT", "BigInt"},
    {DataTypeKind::kInt2, "INT2", "Int2"},
    {DataTypeKind::kInt4, "INT4", "Int4"},
    {DataTypeKind::kInt8, "INT8", "Int8"},
    {DataTypeKind::kFloat, "FLOAT", "Float"},
    {DataTypeKind::kFloat4, "FLOAT4", "Float4"},
    {DataTypeKind::kFloat8, "FLOAT8", "Float8"},
    {DataTypeKind::kReal, "REAL", "Real"},
    {DataTypeKind::kDouble, "DOUBLE", "Double"},
    {DataTypeKind::kDoublePrecision, "DOUBLE PRECISION", "DoublePrecision"},
    {DataTypeKind::kBoolean, "BOOLEAN", "Boolean"},
    {DataTypeKind::kBool, "BOOL", "Bool"},
    {DataTypeKind::kString, "STRING", "String"},
    {DataTypeKind::kText, "TEXT", "Text"},
    {DataTypeKind::kVarchar, "VARCHAR", "Varchar"},
    {DataTypeKind::kChar, "CHAR", "Char"},
    {DataTypeKind::kCharacter, "CHARACTER", "Character"},
    {DataTypeKind::kCharacterVarying, "CHARACTER VARYING", "CharacterVarying"},
    {DataTypeKind::kBinary, "BINARY", "Binary"},
    {DataTypeKind::kVarbinary, "VARBINARY", "Varbinary"},
    {DataTypeKind::kBlob, "BLOB", "Blob"},
    {DataTypeKind::kBytea, "BYTEA", "Bytea"},
    {DataTypeKind::kDate, "DATE", "Date"},
    {DataTypeKind::kTime, "TIME", "Time"},
    {DataTypeKind::kDatetime, "DATETIME", "Datetime"},
    {DataTypeKind::kTimestamp, "TIMESTAMP", "Timestamp"},
    {DataTypeKind::kTimestampTz, "TIMESTAMPTZ", "Timestamp"},
    {DataTypeKind::kDecimal, "DECIMAL", "Decimal"},
    {DataTypeKind::kNumeric, "NUMERIC", "Numeric"},
    {DataTypeKind::kDec, "DEC", "Dec"},
    {DataTypeKind::kJson, "JSON", "JSON"},
    {DataTypeKind::kJsonb, "JSONB", "JSONB"},
    {DataTypeKind::kUuid, "UUID", "Uuid"},
    {DataTypeKind::kInterval, "INTERVAL", "Interval"},
    {DataTypeKind::kArray, "ARRAY", "Array"},
    {DataTypeKind::kCustom, "", "Custom"},
};
const DataTypeName& type_name(DataTypeKind kind) {
  for (const DataTypeName& n : kTypeNames) {
    if (n.kind == kind) return n;
  }
  // A kind without a row is rendered as the first entry, INT, so a new DataTypeKind needs its own
  // row above.
  return kTypeNames[0];
}

}  // namespace

// Gives one fixed spelling per operator; kNotEq, for instance, comes out as <>. The switch has no
// default, which lets the compiler warn about an enumerator that was left out; the "?" after it is
// reached only by a value with no case.
std::string_view to_sql(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::kPlus:
      return "+";
    case BinaryOperator::kMinus:
      return "-";
    case BinaryOperator::kMultiply:
      return "*";
    case BinaryOperator::kDivide:
      return "/";
    case BinaryOperator::kModulo:
      return "%";
    case BinaryOperator::kStringConcat:
      return "||";
    case BinaryOperator::kGt:
      return ">";
    case BinaryOperator::kLt:
      return "<";
    case BinaryOperator::kGtEq:
      return ">=";
    case BinaryOperator::kLtEq:
      return "<=";
    case BinaryOperator::kSpaceship:
      return "<=>";
    case BinaryOperator::kEq:
      return "=";
    case BinaryOperator::kNotEq:
      return "<>";
    case BinaryOperator::kAnd:
      return "AND";
    case BinaryOperator::kOr:
      return "OR";
    case BinaryOperator::kXor:
      return "XOR";
    case BinaryOperator::kBitwiseOr:
      return "|";
    case BinaryOperator::kBitwiseAnd:
      return "&";
    case BinaryOperator::kBitwiseXor:
      return "^";
    case BinaryOperator::kMyIntegerDivide:
      return "DIV";
    case BinaryOperator::kPGBitwiseShiftLeft:
      return "<<";
    case BinaryOperator::kPGBitwiseShiftRight:
      return ">>";
    case BinaryOperator::kArrow:
      return "->";
    case BinaryOperator::kLongArrow:
      return "->>";
    case BinaryOperator::kArrowAt:
      return "<@";
  }
  return "?";
}

// These spellings are not unique: kPGPostfixFactorial and kBangNot both give "!". Use
// operator_name() where the two must be told apart.
std::string_view to_sql(UnaryOperator op) {
  switch (op) {
    case UnaryOperator::kPlus:
      return "+";
    case UnaryOperator::kMinus:
      return "-";
    case UnaryOperator::kNot:
      return "NOT";
    case UnaryOperator::kPGBitwiseNot:
      return "~";
    case UnaryOperator::kPGSquareRoot:
      return "|/";
    case UnaryOperator::kPGCubeRoot:
      return "||/";
    case UnaryOperator::kPGPostfixFactorial:
      return "!";
    case UnaryOperator::kPGPrefixFactorial:
      return "!!";
    case UnaryOperator::kPGAbs:
      return "@";
    case UnaryOperator::kBangNot:
      return "!";
    case UnaryOperator::kHash:
      return "#";
    case UnaryOperator::kAtDashAt:
      return "@-@";
    case UnaryOperator::kDoubleAt:
      return "@@";
    case UnaryOperator::kQuestionDash:
      return "?-";
    case UnaryOperator::kQuestionPipe:
      return "?|";
  }
  return "?";
}

std::string_view operator_name(UnaryOperator op) {
  // Indexed by the enum's numeric value, so this list must follow the declaration order of
  // UnaryOperator. The array takes its size from its contents, so the compiler won't report a
  // missing name.
  static constexpr std::string_view kNames[] = {
      "Plus",
      "Minus",
      "Not",
      "PGBitwiseNot",
      "PGSquareRoot",
      "PGCubeRoot",
      "PGPostfixFactorial",
      "PGPrefixFactorial",
      "PGAbs",
      "BangNot",
      "Hash",
      "AtDashAt",
      "DoubleAt",
      "QuestionDash",
      "QuestionPipe",
  };
  return kNames[static_cast<int>(op)];
}

namespace {
// Ranks a whole expression by its outermost operator, for left() and right() to compare with the
// operator around it. The ranks must match the ones ExprRenderer uses when it prints the same
// node.
struct PrecedenceVisitor {
  int operator()(const BinaryOp& n) const { return precedence(n.op); }
  int operator()(const UnaryOp& n) const { return unary_binding(n.op); }
  int operator()(const IsTest&) const { return prec::kIs; }
  int operator()(const IsDistinctFrom&) const { return prec::kIs; }
  int operator()(const InList&) const { return prec::kBetween; }
  int operator()(const InSubquery&) const { return prec::kBetween; }
  int operator()(const InUnnest&) const { return prec::kBetween; }
  int operator()(const Between&) const { return prec::kBetween; }
  int operator()(const Like&) const { return prec::kLike; }
  int operator()(const AnyAll& n) const { return precedence(n.op); }
  int operator()(const Cast& n) const {
    // CAST(x AS t) is closed by its own parentheses and counts as an atom; x::t is open on the
    // left and has to compete with its neighbours.
    return n.kind == CastKind::kDoubleColon ? prec::kDoubleColon : prec::kAtom;
  }
  int operator()(const AtTimeZone&) const { return prec::kAtTimeZone; }
  int operator()(const IsNormalized&) const { return prec::kIs; }
  int operator()(const MemberOf&) const { return prec::kEq; }
  int operator()(const Collate&) const { return prec::kDoubleColon; }
  int operator()(const CompoundFieldAccess&) const { return prec::kDoubleColon; }
  // Catches node types without an overload above, which win over this template when they match. A
  // new node with operator syntax needs its own line: falling through to here compiles, but its
  // parentheses would be dropped without any error.
  int operator()(const auto&) const { return prec::kAtom; }
};

}  // namespace

int precedence(const Expr& expr) { return std::visit(PrecedenceVisitor{}, expr.node); }

std::string to_sql(const Expr& expr) {
  // Nested expressions come back through this function from ExprRenderer, so the call depth
  // follows the nesting of the tree. Rendering children through to_sql, not by visiting them
  // directly, keeps each level inside with_stack_room.
  return with_stack_room([&] { return std::visit(ExprRenderer{}, expr.node); });
}

std::string to_sql(const Value& v) {
  switch (v.kind) {
    case ValueKind::kNumber:
      return v.text;
    case ValueKind::kSingleQuotedString:
      return quote_text(v.text, '\'');
    case ValueKind::kDoubleQuotedString:
      return quote_text(v.text, '"');
    case ValueKind::kDollarQuotedString:
      // Tag t and text a give $t$a$t$; an empty tag gives $$a$$. The text goes in unescaped, so it
      // must not contain the closing delimiter.
      return fmt::format("${0}${1}${0}$", v.tag, v.text);
    case ValueKind::kEscapedString:
      return escape_backslashes(v.text);
    case ValueKind::kUnicodeString:
      return "U&" + quote_text(v.text, '\'');
    case ValueKind::kNationalString:
      return "N" + quote_text(v.text, '\'');
    case ValueKind::kHexString:
      return "X" + quote_text(v.text, '\'');
    case ValueKind::kByteString:
      return "B" + quote_text(v.text, '\'');
    case ValueKind::kBoolean:
      // Compares with the exact lowercase word; any other text prints as FALSE.
      return v.text == "true" ? "TRUE" : "FALSE";
    case ValueKind::kNull:
      return "NULL";
    case ValueKind::kPlaceholder:
      return v.text;
  }
  return {};
}

std::string to_sql(const Ident& ident) {
  // A zero quote character means the name was not quoted, and it is printed exactly as stored.
  return ident.quote ? quote_text(ident.value, ident.quote) : ident.value;
}

std::string to_sql(const ObjectName& name) {
  // Parts are quoted one by one, so a dot inside a quoted part stays inside its quotes and isn't
  // mistaken for a separator.
  return join(
      name, [](const Ident& i) { return to_sql(i); }, ".");
}

std::string to_sql(const DataType& t) {
  // Only the first entry of element is used. With INT there, the result is INT[] or ARRAY<INT>
  // depending on bracket_array; an empty element list gives plain ARRAY. The call recurses, so
  // nested bracket arrays print as INT[][].
  if (t.kind == DataTypeKind::kArray) {
    if (t.element.empty()) return "ARRAY";
    if (t.bracket_array) return to_sql(t.element[0]) + "[]";
    return "ARRAY<" + to_sql(t.element[0]) + ">";
  }
  std::string out;
  if (t.kind == DataTypeKind::kCustom) {
    out = to_sql(t.custom_name);
    if (!t.custom_modifiers.empty()) {
      out += "(" + join(t.custom_modifiers, [](const std::string& s) { return s; }) + ")";
    }
    return out;
  }
  out = type_name(t.kind).sql;
  // A scale is printed only along with a precision. DECIMAL with 10 and 2 becomes DECIMAL(10,2).
  // The time zone clause comes after the parentheses, as in TIMESTAMP(3) WITH TIME ZONE.
  if (t.precision) {
    out += fmt::format("({}", *t.precision);
    if (t.scale) out += fmt::format(",{}", *t.scale);
    out += ")";
  }
  if (t.is_unsigned) out += " UNSIGNED";
  if (t.time_zone == TimeZoneClause::kWith) out += " WITH TIME ZONE";
  if (t.time_zone == TimeZoneClause::kWithout) out += " WITHOUT TIME ZONE";
  return out;
}

std::string to_sql(const FunctionArg& a) {
  std::string out;
  // The name prefix is common to the three argument forms, so a named argument prints as x => 1.
  // What is neither an expression nor a qualified wildcard falls through to the plain "*".
  if (a.name) out = to_sql(*a.name) + " => ";
  if (const auto* e = std::get_if<Box<Expr>>(&a.arg)) return out + to_sql(**e);
  if (const auto* q = std::get_if<QualifiedWildcardArg>(&a.arg)) {
    return out + to_sql(q->qualifier) + ".*";
  }
  return out + "*";
}

std::string to_sql(const Query& q);

namespace {

std::string select_item_sql(const SelectItem& item) {
  switch (item.kind) {
    case SelectItemKind::kWildcard:
      return "*";
    case SelectItemKind::kQualifiedWildcard:
      return to_sql(item.qualifier) + ".*";
    case SelectItemKind::kExpr:
      break;
  }
  // Reached only for kExpr, because the wildcard kinds returned above; expr must be set for this
  // kind.
  std::string out = to_sql(*item.expr);
  if (item.alias) out += " AS " + to_sql(*item.alias);
  return out;
}

std::string set_expr_sql(const SetExpr& body) {
  struct Visitor {
    std::string operator()(const Select& s) const {
      std::string out = s.distinct ? "SELECT DISTINCT " : "SELECT ";
      out += join(s.projection, select_item_sql);
      if (!s.from.empty()) {
        out += " FROM " + join(s.from, [](const TableRef& t) {
                 // A subquery takes precedence over the name, which is not consulted when one is
                 // present.
                 std::string r = t.subquery ? "(" + to_sql(**t.subquery) + ")" : to_sql(t.name);
                 if (t.alias) r += " AS " + to_sql(*t.alias);
                 return r;
               });
      }
      if (s.selection) out += " WHERE " + to_sql(*s.selection);
      if (!s.group_by.empty()) out += " GROUP BY " + exprs_sql(s.group_by);
      if (s.having) out += " HAVING " + to_sql(*s.having);
      return out;
    }
    std::string operator()(const SetOperation& s) const {
      static constexpr std::string_view kOp[] = {"UNION", "EXCEPT", "INTERSECT"};
      // No parentheses are added around nested set operations. Where the grouping needs them, they
      // come from a Box<Query> operand, whose overload below prints its own.
      std::string out = set_expr_sql(*s.left) + " " + std::string(kOp[static_cast<int>(s.op)]);
      // Three states again: unset prints the bare operator, true adds ALL and false adds an
      // explicit DISTINCT.
      if (s.all) out += *s.all ? " ALL" : " DISTINCT";
      return out + " " + set_expr_sql(*s.right);
    }
    std::string operator()(const Values& v) const {
      return "VALUES " +
             join(v.rows, [](const std::vector<Expr>& row) { return "(" + exprs_sql(row) + ")"; });
    }
    std::string operator()(const Box<Query>& q) const { return "(" + to_sql(*q) + ")"; }
  };
  return std::visit(Visitor{}, body.node);
}

}  // namespace

std::string to_sql(const Query& q) {
  // These clauses follow the complete body, so after a UNION they apply to the combined result. An
  // operand with its own ORDER BY or LIMIT has to be a nested Query, which is printed in
  // parentheses.
  std::string out = set_expr_sql(q.body);
  if (!q.order_by.empty()) out += " ORDER BY " + join(q.order_by, order_by_sql);
  if (q.limit) out += " LIMIT " + to_sql(*q.limit);
  if (q.offset) out += " OFFSET " + to_sql(*q.offset);
  return out;
}

std::string debug_string(const DataType& t) {
  std::string out(type_name(t.kind).debug);
  // Collects the details that are present and adds parentheses only if there are some: INT gives
  // Int, DECIMAL(10,2) gives Decimal(Some(10), Some(2)) and TIMESTAMPTZ gives Timestamp(Tz). Both
  // array spellings give the same text, Array(Int), since bracket_array is not shown.
  std::vector<std::string> parts;
  if (t.kind == DataTypeKind::kCustom) {
    parts.push_back(debug_string(t.custom_name));
    parts.push_back(
        "[" + join(t.custom_modifiers, [](const std::string& s) { return quote_text(s, '"'); }) +
        "]");
  }
  if (!t.element.empty()) parts.push_back(debug_string(t.element[0]));
  if (t.precision) parts.push_back(fmt::format("Some({})", *t.precision));
  if (t.scale) parts.push_back(fmt::format("Some({})", *t.scale));
  if (t.is_unsigned) parts.push_back("Unsigned");
  if (t.kind == DataTypeKind::kTimestampTz) parts.push_back("Tz");
  if (t.time_zone == TimeZoneClause::kWith) parts.push_back("WithTimeZone");
  if (t.time_zone == TimeZoneClause::kWithout) parts.push_back("WithoutTimeZone");
  if (parts.empty()) return out;
  return out + "(" + join(parts, [](const std::string& s) { return s; }) + ")";
}

std::string debug_string(const ObjectName& name) {
  return "[" +
         join(name,
              [](const Ident& i) {
                // The doubled braces are fmt escapes for single ones. An unquoted name shows
                // quote_style: None, while a double-quoted one shows Some('"').
                return fmt::format("Ident {{ value: {}, quote_style: {} }}",
                                   quote_text(i.value, '"'),
                                   i.quote ? fmt::format("Some('{}')", i.quote) : "None");
              }) +
         "]";
}

std::string debug_string(const FunctionArg& a) {
  std::string inner;
  if (const auto* e = std::get_if<Box<Expr>>(&a.arg)) {
    // The expression appears as SQL text, not as a nested debug form, so a change to the SQL
    // rendering changes this output too.
    inner = "Expr(" + to_sql(**e) + ")";
  } else if (const auto* q = std::get_if<QualifiedWildcardArg>(&a.arg)) {
    inner = "QualifiedWildcard(" + debug_string(q->qualifier) + ")";
  } else {
    inner = "Wildcard";
  }
  if (a.name) {
    // The single identifier is wrapped in a one-part ObjectName to reuse that overload, so the
    // name appears in square brackets.
    return fmt::format("Named {{ name: {}, arg: {} }}", debug_string(ObjectName{*a.name}), inner);
  }
  return "Unnamed(" + inner + ")";
}

// Describes the arguments alone; the function name, DISTINCT, FILTER and OVER are not part of the
// result. count(*) gives List([Unnamed(Wildcard)]), and f() gives List([]), unlike the None of a
// call without parentheses.
std::string debug_string(const Function& call) {
  switch (call.args_kind) {
    case ArgsKind::kNone:
      return "None";
    case ArgsKind::kSubquery:
      return "Subquery(" + to_sql(**call.subquery) + ")";
    case ArgsKind::kList:
      break;
  }
  return "List([" + join(call.args, [](const FunctionArg& a) { return debug_string(a); }) + "])";
}

}  // namespace query::sql
