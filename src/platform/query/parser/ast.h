// Syntax tree of the SQL text the engine reads: one query statement and its expressions.
//
// Nodes are plain values: copying a tree copies it deeply, and == compares structure. Every node
// renders back to SQL text (to_sql), so that parse(to_sql(tree)) == tree for any parsed tree.
// Parentheses written in the text are kept as Nested nodes; to_sql adds the parentheses that
// precedence needs when a tree was built by hand without them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace query::sql {

// Owning pointer with value semantics: deep copy, deep equality. Lets the recursive node types
// below be copyable and comparable without hand-written members.
template <class T>
class Box {
 public:
  Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit on purpose
  Box(const Box& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }
  bool operator==(const Box& other) const { return *ptr_ == *other.ptr_; }

 private:
  std::unique_ptr<T> ptr_;
};

struct Expr;
struct Query;

// An identifier; `quote` is '`' for a quoted one, 0 for a plain one.
struct Ident {
  std::string value;
  char quote = 0;
  bool operator==(const Ident&) const = default;
};

// A possibly qualified name: function names, collations, qualified wildcards, custom types.
using ObjectName = std::vector<Ident>;

enum class ValueKind : uint8_t {
  kNumber,              // text as written: 12, 1.5, 1e3, .5
  kSingleQuotedString,  // 'text'
  kDoubleQuotedString,  // "text"
  kDollarQuotedString,  // $$text$$ or $tag$text$tag$
  kEscapedString,       // E'text'
  kUnicodeString,       // U&'text'
  kNationalString,      // N'text'
  kHexString,           // X'text' or 0xtext (text not validated)
  kByteString,          // B'text'
  kBoolean,             // TRUE / FALSE (text "true" / "false")
  kNull,                // NULL
  kPlaceholder,         // ?, $1
};

struct Value {
  ValueKind kind = ValueKind::kNull;
  std::string text;  // the unescaped content of strings, the number text, the placeholder
  std::string tag;   // dollar-quote tag
  bool operator==(const Value&) const = default;

  static Value number(std::string t) { return {ValueKind::kNumber, std::move(t), {}}; }
  static Value single_quoted(std::string t) {
    return {ValueKind::kSingleQuotedString, std::move(t), {}};
  }
  static Value boolean(bool b) { return {ValueKind::kBoolean, b ? "true" : "false", {}}; }
  static Value null() { return {ValueKind::kNull, {}, {}}; }
};

enum class DataTypeKind : uint8_t {
  kInt,
  kInteger,
  kTinyInt,
  kSmallInt,
  kBigInt,
  kInt2,
  kInt4,
  kInt8,
  kFloat,
  kFloat4,
  kFloat8,
  kReal,
  kDouble,
  kDoublePrecision,
  kBoolean,
  kBool,
  kString,
  kText,
  kVarchar,
  kChar,
  kCharacter,
  kCharacterVarying,
  kBinary,
  kVarbinary,
  kBlob,
  kBytea,
  kDate,
  kTime,
  kDatetime,
  kTimestamp,
  kTimestampTz,
  kDecimal,
  kNumeric,
  kDec,
  kJson,
  kJsonb,
  kUuid,
  kInterval,
  kArray,   // ARRAY<T> or T[]
  kCustom,  // any other name, with its modifiers
};

enum class TimeZoneClause : uint8_t { kNone, kWith, kWithout };

struct DataType {
  DataTypeKind kind = DataTypeKind::kInt;
  std::optional<uint64_t> precision;  // length, display width or precision, as written
  std::optional<int64_t> scale;
  bool is_unsigned = false;
  TimeZoneClause time_zone = TimeZoneClause::kNone;
  std::vector<DataType> element;  // kArray: exactly one
  bool bracket_array = false;     // kArray written as T[] rather than ARRAY<T>
  ObjectName custom_name;         // kCustom
  std::vector<std::string> custom_modifiers;
  bool operator==(const DataType&) const = default;
};

enum class UnaryOperator : uint8_t {
  kPlus,
  kMinus,
  kNot,
  kPGBitwiseNot,
  kPGSquareRoot,
  kPGCubeRoot,
  kPGPostfixFactorial,
  kPGPrefixFactorial,
  kPGAbs,
  kBangNot,
  kHash,
  kAtDashAt,
  kDoubleAt,
  kQuestionDash,
  kQuestionPipe,
};

enum class BinaryOperator : uint8_t {
  kPlus,
  kMinus,
  kMultiply,
  kDivide,
  kModulo,
  kStringConcat,
  kGt,
  kLt,
  kGtEq,
  kLtEq,
  kSpaceship,
  kEq,
  kNotEq,
  kAnd,
  kOr,
  kXor,
  kBitwiseOr,
  kBitwiseAnd,
  kBitwiseXor,
  kMyIntegerDivide,
  kPGBitwiseShiftLeft,
  kPGBitwiseShiftRight,
  kArrow,
  kLongArrow,
  kArrowAt,
};

// The SQL spelling ("+", "XOR", "<=>") and the parser's name of an operator ("Plus").
std::string_view to_sql(BinaryOperator op);
std::string_view to_sql(UnaryOperator op);
std::string_view operator_name(UnaryOperator op);

// ---- expression nodes -------------------------------------------------------------------------

struct Identifier {
  Ident ident;
  bool operator==(const Identifier&) const = default;
};
struct CompoundIdentifier {
  std::vector<Ident> parts;
  bool operator==(const CompoundIdentifier&) const = default;
};

struct Subscript {
  // An index [i] has only `index`; a slice [a:b] or [a:b:c] sets `is_slice`.
  bool is_slice = false;
  std::optional<Box<Expr>> index;  // the index, or the slice's lower bound
  std::optional<Box<Expr>> upper;
  std::optional<Box<Expr>> stride;
  bool operator==(const Subscript&) const = default;
};
// One step of a field-access chain: `.name` or `[...]`.
struct AccessStep {
  std::optional<Ident> dot;  // set for `.name`
  Subscript subscript;       // used when `dot` is empty
  bool operator==(const AccessStep&) const = default;
};
// root.a[1]['k'] ...: a root expression followed by dot and subscript steps.
struct CompoundFieldAccess {
  Box<Expr> root;
  std::vector<AccessStep> chain;
  bool operator==(const CompoundFieldAccess&) const = default;
};

enum class IsKind : uint8_t {
  kNull,
  kNotNull,
  kTrue,
  kNotTrue,
  kFalse,
  kNotFalse,
  kUnknown,
  kNotUnknown,
};
struct IsTest {
  IsKind kind;
  Box<Expr> expr;
  bool operator==(const IsTest&) const = default;
};
struct IsDistinctFrom {
  Box<Expr> left;
  bool negated;  // IS NOT DISTINCT FROM
  Box<Expr> right;
  bool operator==(const IsDistinctFrom&) const = default;
};
struct InList {
  Box<Expr> expr;
  std::vector<Expr> list;
  bool negated;
  bool operator==(const InList&) const = default;
};
struct InSubquery {
  Box<Expr> expr;
  Box<Query> subquery;
  bool negated;
  bool operator==(const InSubquery&) const = default;
};
struct InUnnest {
  Box<Expr> expr;
  Box<Expr> array;
  bool negated;
  bool operator==(const InUnnest&) const = default;
};
struct Between {
  Box<Expr> expr;
  bool negated;
  Box<Expr> low;
  Box<Expr> high;
  bool operator==(const Between&) const = default;
};
struct BinaryOp {
  Box<Expr> left;
  BinaryOperator op;
  Box<Expr> right;
  bool operator==(const BinaryOp&) const = default;
};
// x [NOT] LIKE|ILIKE p [ESCAPE e]; also SIMILAR TO and RLIKE/REGEXP, which share the shape.
enum class MatchKind : uint8_t { kLike, kILike, kSimilarTo, kRLike, kRegexp };
struct Like {
  MatchKind kind;
  bool negated;
  Box<Expr> expr;
  Box<Expr> pattern;
  std::optional<Value> escape;
  bool operator==(const Like&) const = default;
};
// x = ANY(...), x > ALL(...)
struct AnyAll {
  Box<Expr> left;
  BinaryOperator op;
  bool all;  // ALL rather than ANY/SOME
  Box<Expr> right;
  bool operator==(const AnyAll&) const = default;
};
struct UnaryOp {
  UnaryOperator op;
  Box<Expr> expr;
  bool operator==(const UnaryOp&) const = default;
};

enum class CastKind : uint8_t { kCast, kTryCast, kSafeCast, kDoubleColon };
struct Cast {
  CastKind kind;
  Box<Expr> expr;
  DataType type;
  std::optional<Value> format;  // CAST(x AS t FORMAT 'f')
  bool operator==(const Cast&) const = default;
};
struct AtTimeZone {
  Box<Expr> timestamp;
  Box<Expr> zone;
  bool operator==(const AtTimeZone&) const = default;
};
struct Collate {
  Box<Expr> expr;
  ObjectName collation;
  bool operator==(const Collate&) const = default;
};
struct Extract {
  std::string field;
  Box<Expr> expr;
  bool operator==(const Extract&) const = default;
};
// CEIL(x) / FLOOR(x) / CEIL(x TO DAY): the parser's dedicated node, not a function call.
struct CeilFloor {
  bool floor;
  Box<Expr> expr;
  std::optional<std::string> to_field;
  bool operator==(const CeilFloor&) const = default;
};
struct Position {
  Box<Expr> needle;
  Box<Expr> haystack;
  bool operator==(const Position&) const = default;
};
struct Substring {
  Box<Expr> expr;
  std::optional<Box<Expr>> from;
  std::optional<Box<Expr>> length;
  bool comma_form;  // SUBSTRING(x, 1, 2) rather than SUBSTRING(x FROM 1 FOR 2)
  bool operator==(const Substring&) const = default;
};
enum class TrimWhere : uint8_t { kNone, kBoth, kLeading, kTrailing };
struct Trim {
  TrimWhere where;
  std::optional<Box<Expr>> what;  // TRIM([where] what FROM expr)
  Box<Expr> expr;
  std::vector<Expr> characters;  // TRIM(expr, chars...)
  bool operator==(const Trim&) const = default;
};
struct Nested {
  Box<Expr> expr;
  bool operator==(const Nested&) const = default;
};
struct Literal {
  Value value;
  bool operator==(const Literal&) const = default;
};
// DATE '2024-01-31': a type name directly followed by a literal.
struct TypedString {
  DataType type;
  Value value;
  bool operator==(const TypedString&) const = default;
};

struct WildcardArg {
  bool operator==(const WildcardArg&) const = default;
};
struct QualifiedWildcardArg {
  ObjectName qualifier;
  bool operator==(const QualifiedWildcardArg&) const = default;
};
// One argument of a call: an expression, `*` or `t.*`, optionally named (`name => arg`).
struct FunctionArg {
  std::optional<Ident> name;
  std::variant<Box<Expr>, WildcardArg, QualifiedWildcardArg> arg;
  bool operator==(const FunctionArg&) const = default;
};
struct OrderByExpr;
struct WindowSpec {
  std::optional<Ident> name;  // OVER w
  std::vector<Expr> partition_by;
  std::vector<OrderByExpr> order_by;
  bool operator==(const WindowSpec&) const = default;
};
enum class ArgsKind : uint8_t { kNone, kList, kSubquery };
struct Function {
  ObjectName name;
  ArgsKind args_kind = ArgsKind::kList;  // kNone: CURRENT_DATE without parentheses
  bool distinct = false;
  std::vector<FunctionArg> args;
  std::optional<Box<Query>> subquery;  // f(SELECT ...)
  std::optional<Box<Expr>> filter;     // FILTER (WHERE ...)
  std::optional<Box<WindowSpec>> over;
  bool operator==(const Function&) const = default;
};
struct CaseWhen;
struct Case {
  std::optional<Box<Expr>> operand;
  std::vector<CaseWhen> branches;
  std::optional<Box<Expr>> else_result;
  bool operator==(const Case&) const = default;
};
struct Exists {
  Box<Query> subquery;
  bool negated;
  bool operator==(const Exists&) const = default;
};
struct Subquery {
  Box<Query> query;
  bool operator==(const Subquery&) const = default;
};
struct Tuple {
  std::vector<Expr> items;
  bool operator==(const Tuple&) const = default;
};
struct Array {
  std::vector<Expr> items;
  bool named;
  bool operator==(const Array&) const = default;
};
struct Interval {
  Box<Expr> value;
  std::optional<std::string> leading_field;
  std::optional<std::string> last_field;  // INTERVAL '1-2' YEAR TO MONTH
  bool operator==(const Interval&) const = default;
};

// CONVERT(x, type) or CONVERT(x USING charset).
struct Convert {
  Box<Expr> expr;
  std::optional<DataType> type;
  ObjectName charset;
  bool operator==(const Convert&) const = default;
};
// x IS [NOT] [NFC|NFD|NFKC|NFKD] NORMALIZED
struct IsNormalized {
  Box<Expr> expr;
  std::optional<std::string> form;
  bool negated;
  bool operator==(const IsNormalized&) const = default;
};
// A character-set literal: _utf8'text'.
struct IntroducedString {
  std::string introducer;
  Value value;
  bool operator==(const IntroducedString&) const = default;
};
// x MEMBER OF(array)
struct MemberOf {
  Box<Expr> value;
  Box<Expr> array;
  bool operator==(const MemberOf&) const = default;
};
// MATCH (a, b) AGAINST ('text' [modifier])
struct MatchAgainst {
  std::vector<ObjectName> columns;
  Value match_value;
  std::optional<std::string> modifier;  // e.g. IN BOOLEAN MODE
  bool operator==(const MatchAgainst&) const = default;
};

struct Expr {
  using Node =
      std::variant<Identifier, CompoundIdentifier, CompoundFieldAccess, IsTest, IsDistinctFrom,
                   InList, InSubquery, InUnnest, Between, BinaryOp, Like, AnyAll, UnaryOp, Cast,
                   AtTimeZone, Collate, Extract, CeilFloor, Position, Substring, Trim, Nested,
                   Literal, TypedString, Function, Case, Exists, Subquery, Tuple, Array, Interval,
                   Convert, IsNormalized, IntroducedString, MemberOf, MatchAgainst>;
  Node node;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&node);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(node);
  }
  bool operator==(const Expr&) const = default;
};

struct CaseWhen {
  Expr condition;
  Expr result;
  bool operator==(const CaseWhen&) const = default;
};
struct OrderByExpr {
  Expr expr;
  std::optional<bool> asc;
  std::optional<bool> nulls_first;
  bool operator==(const OrderByExpr&) const = default;
};

// ---- statements -------------------------------------------------------------------------------

enum class SelectItemKind : uint8_t { kExpr, kWildcard, kQualifiedWildcard };
struct SelectItem {
  SelectItemKind kind = SelectItemKind::kExpr;
  std::optional<Expr> expr;
  std::optional<Ident> alias;  // `x AS y` or `x y`
  ObjectName qualifier;        // t.*
  bool operator==(const SelectItem&) const = default;
};
struct TableRef {
  ObjectName name;  // empty for a derived table
  std::optional<Box<Query>> subquery;
  std::optional<Ident> alias;
  bool operator==(const TableRef&) const = default;
};
struct Select {
  bool distinct = false;
  std::vector<SelectItem> projection;
  std::vector<TableRef> from;
  std::optional<Expr> selection;  // WHERE
  std::vector<Expr> group_by;
  std::optional<Expr> having;
  bool operator==(const Select&) const = default;
};
struct SetExpr;
enum class SetOperator : uint8_t { kUnion, kExcept, kIntersect };
struct SetOperation {
  SetOperator op;
  std::optional<bool> all;  // ALL / DISTINCT / neither
  Box<SetExpr> left;
  Box<SetExpr> right;
  bool operator==(const SetOperation&) const = default;
};
struct Values {
  std::vector<std::vector<Expr>> rows;
  bool operator==(const Values&) const = default;
};
// The body of a query: a plain SELECT, a set operation, VALUES or a parenthesised query.
struct SetExpr {
  std::variant<Select, SetOperation, Values, Box<Query>> node;
  bool operator==(const SetExpr&) const = default;
};
struct Query {
  SetExpr body;
  std::vector<OrderByExpr> order_by;
  std::optional<Expr> limit;
  std::optional<Expr> offset;
  bool operator==(const Query&) const = default;
};
// The only statements the engine reads are queries.
using Statement = Query;

// ---- rendering --------------------------------------------------------------------------------

std::string to_sql(const Expr& expr);
std::string to_sql(const Value& value);
std::string to_sql(const DataType& type);
std::string to_sql(const Ident& ident);
std::string to_sql(const ObjectName& name);
std::string to_sql(const FunctionArg& arg);
std::string to_sql(const Query& query);

// Structural renderings for messages that quote a node's shape rather than its SQL.
std::string debug_string(const DataType& type);
std::string debug_string(const ObjectName& name);
std::string debug_string(const FunctionArg& arg);
std::string debug_string(const Function& call);  // its argument clause

// Binding strength of the operator at the top of `expr` (higher binds tighter); atoms are highest.
int precedence(const Expr& expr);

}  // namespace query::sql
