// Logical expressions: immutable trees shared through ExprRef.
//
//   auto e = binary(col("x"), Operator::kGt, lit(ScalarValue::int64(5)));   // x > Int64(5)
//   e->to_string()  "x > Int64(5)"        e->debug_string()  structural form
//   e->kind_name()  "BinaryExpr"          data_type(*e, schema) / nullable(*e, schema)
//   visit(e, f)     pre-order; f returns false to skip the children
//   transform_up(e, f)  bottom-up rewrite; f sees each node after its children were rewritten
//   *a == *b, a->hash(), a->partial_compare(*b)
//   lit_with_metadata(v, {{"k", "v"}}) / alias_qualified(e, "t", "n", meta): output-field
//   metadata, kept by display, equality, hash and rewrites; to_field(*e, schema) reports it.
// DFSchema pairs each Arrow field with an optional qualifier (the relation it comes from).
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/arrow/type.h"
#include "platform/query/common/scalar_value.h"
#include "platform/query/error.h"

namespace query {

class ScalarUDF;
struct Expr;
using ExprRef = std::shared_ptr<const Expr>;

enum class Operator : uint8_t {
  kEq,
  kNotEq,
  kLt,
  kLtEq,
  kGt,
  kGtEq,
  kPlus,
  kMinus,
  kMultiply,
  kDivide,
  kModulo,
  kAnd,
  kOr,
  kStringConcat,
  kBitwiseShiftRight,
};
std::string_view to_string(Operator op);  // "=", "!=", "AND", "||", ">>" ...
// Binding strength in SQL text, as the parser reads it (higher binds tighter): OR 5, AND 10,
// comparisons 20, >> 22, + - 30, * / % || 40.
int precedence(Operator op);
bool is_comparison(Operator op);
bool is_arithmetic(Operator op);
// `a op b` == `b mirror(op) a` for comparisons; nullopt for other operators.
std::optional<Operator> mirror(Operator op);
// The comparison true exactly where `op` is false (nulls aside).
std::optional<Operator> negate(Operator op);

// A column, optionally qualified by a relation ("t", "db.t" or "cat.db.t").
struct Column {
  std::optional<std::string> relation;
  std::string name;
  bool operator==(const Column&) const = default;
  std::string flat_name() const { return relation ? *relation + "." + name : name; }
};

// Field metadata a literal or alias carries to the output field it produces. Kept unset rather
// than empty, so equal expressions compare equal.
using FieldMetadata = arrow::Metadata;

struct Literal {
  ScalarValue value;
  std::optional<FieldMetadata> metadata = std::nullopt;
  bool operator==(const Literal&) const = default;
};
struct Alias {
  ExprRef expr;
  std::optional<std::string> relation;
  std::string name;
  std::optional<FieldMetadata> metadata = std::nullopt;
};
struct BinaryExpr {
  ExprRef left;
  Operator op;
  ExprRef right;
};
struct Like {
  bool negated = false;
  ExprRef expr;
  ExprRef pattern;
  std::optional<char32_t> escape;  // one character, not one byte
  bool case_insensitive = false;
};
enum class UnaryKind : uint8_t {
  kNot,
  kNegative,
  kIsNull,
  kIsNotNull,
  kIsTrue,
  kIsNotTrue,
  kIsFalse,
  kIsNotFalse,
};
struct Unary {
  UnaryKind kind;
  ExprRef expr;
};
struct Between {
  ExprRef expr;
  bool negated = false;
  ExprRef low;
  ExprRef high;
};
struct InList {
  ExprRef expr;
  std::vector<ExprRef> list;
  bool negated = false;
};
struct Cast {
  ExprRef expr;
  arrow::DataType type;
  bool try_cast = false;  // TRY_CAST: unconvertible values become nulls
};
struct ScalarFunction {
  std::shared_ptr<const ScalarUDF> func;
  std::vector<ExprRef> args;
};
// CASE WHEN c THEN r ... [ELSE e] END (no operand form: callers write `x = v` conditions).
struct Case {
  std::vector<std::pair<ExprRef, ExprRef>> when_then;
  ExprRef else_expr;  // may be null
};
// One key of an ORDER BY inside an aggregate or window call.
struct SortExpr {
  ExprRef expr;
  bool asc = true;
  bool nulls_first = false;
};
enum class NullTreatment : uint8_t { kRespectNulls, kIgnoreNulls };
enum class AggregateKind : uint8_t { kCount, kMin, kMax };
struct AggregateFunction {
  AggregateKind func;
  std::vector<ExprRef> args;
  bool distinct = false;
  ExprRef filter = nullptr;             // may be null
  std::vector<SortExpr> order_by = {};  // ordering of the input rows the function sees
  std::optional<NullTreatment> null_treatment = std::nullopt;
};
// A window function call. Known to the expression model so callers can recognise and refuse it;
// it has no physical form.
struct WindowFunction {
  std::string func;
  std::vector<ExprRef> args = {};
  std::vector<ExprRef> partition_by = {};
  std::vector<SortExpr> order_by = {};
  std::optional<NullTreatment> null_treatment = std::nullopt;
};

struct Expr {
  using Node = std::variant<Column, Literal, Alias, BinaryExpr, Like, Unary, Between, InList, Cast,
                            ScalarFunction, Case, AggregateFunction, WindowFunction>;
  Node node;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&node);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(node);
  }

  // "x > Int64(5)", "a AND b", "CAST(x AS Float64)"; used for output names and messages.
  std::string to_string() const;
  std::string debug_string() const;
  // "Column", "Literal", "BinaryExpr", "IsNull" ...
  std::string_view kind_name() const;

  bool operator==(const Expr& other) const;
  size_t hash() const;
  // Kind first (declaration order), then operands; nullopt where literals are incomparable.
  std::optional<std::partial_ordering> partial_compare(const Expr& other) const;
  // The children in evaluation order (for aggregates and windows: arguments, then the filter or
  // partition keys, then the ORDER BY keys).
  std::vector<ExprRef> children() const;
};

// ---- constructors -----------------------------------------------------------------------------
ExprRef make(Expr::Node node);
ExprRef col(std::string name);
ExprRef col(std::string relation, std::string name);
ExprRef lit(ScalarValue v);
// A literal whose output field carries `metadata` (an empty map is no metadata).
ExprRef lit_with_metadata(ScalarValue v, FieldMetadata metadata);
ExprRef binary(ExprRef l, Operator op, ExprRef r);
ExprRef and_(ExprRef l, ExprRef r);
ExprRef or_(ExprRef l, ExprRef r);
ExprRef unary(UnaryKind kind, ExprRef e);
ExprRef not_(ExprRef e);
ExprRef cast(ExprRef e, arrow::DataType type);
ExprRef try_cast(ExprRef e, arrow::DataType type);
ExprRef in_list(ExprRef e, std::vector<ExprRef> list, bool negated);
// `e AS name`, without qualifier or metadata.
ExprRef alias(ExprRef e, std::string name);
// `e AS relation.name` whose output field carries `metadata` (an empty map is no metadata).
ExprRef alias_qualified(ExprRef e, std::optional<std::string> relation, std::string name,
                        std::optional<FieldMetadata> metadata = std::nullopt);
// The expression under any aliases.
const ExprRef& unalias(const ExprRef& e);

// ---- schema -----------------------------------------------------------------------------------
class DFSchema {
 public:
  DFSchema() = default;
  // Every field unqualified.
  explicit DFSchema(const arrow::Schema& schema);
  // Every field unqualified; the fields are the held schema's, not copied.
  explicit DFSchema(arrow::SchemaRef schema);
  DFSchema(std::vector<std::optional<std::string>> qualifiers, std::vector<arrow::Field> fields);

  size_t size() const { return fields().size(); }
  const arrow::Field& field(size_t i) const { return fields()[i]; }
  const std::optional<std::string>& qualifier(size_t i) const;
  // The index of `column`: an unqualified column matches any qualifier but must be unambiguous.
  Result<size_t> index_of(const Column& column) const;
  arrow::Schema to_arrow() const { return arrow::Schema(fields()); }

 private:
  const std::vector<arrow::Field>& fields() const { return held_ ? held_->fields() : fields_; }

  std::vector<std::optional<std::string>> qualifiers_;  // empty when no field is qualified
  std::vector<arrow::Field> fields_;                    // unused when a schema is held
  arrow::SchemaRef held_;
};

Result<arrow::DataType> data_type(const Expr& e, const DFSchema& schema);
Result<bool> nullable(const Expr& e, const DFSchema& schema);

// Types of the nodes of one tree, each found once: walks that ask for the type of a node at every
// level (coercion, planning) stay linear on long operator chains. Holds on to the nodes it has
// typed, so that an address is never reused by another node while it is cached.
class TypeCache {
 public:
  explicit TypeCache(const DFSchema& schema) : schema_(schema) {}
  Result<arrow::DataType> of(const ExprRef& e);

 private:
  const DFSchema& schema_;
  std::unordered_map<const Expr*, std::pair<ExprRef, arrow::DataType>> types_;
};
// The output field of `e`: named by an alias or the display text, with the type and nullability
// above and the metadata of a literal, alias or column. The qualifier comes back separately.
Result<std::pair<std::optional<std::string>, arrow::Field>> to_field(const Expr& e,
                                                                     const DFSchema& schema);
// `e` cast to `type` (unchanged when it already has it; literals are converted in place).
Result<ExprRef> cast_to(const ExprRef& e, const arrow::DataType& type, const DFSchema& schema);

// ---- traversal --------------------------------------------------------------------------------
// Pre-order; `f` returns false to skip the children of a node.
void visit(const ExprRef& e, const std::function<bool(const ExprRef&)>& f);
// Bottom-up: children first, then `f` on the node rebuilt from its new children. Unchanged
// subtrees keep their identity.
Result<ExprRef> transform_up(const ExprRef& e,
                             const std::function<Result<ExprRef>(const ExprRef&)>& f);
// The node with its children replaced (same count and order as children()).
ExprRef with_children(const Expr& e, std::vector<ExprRef> children);
// Columns referenced by `e`.
std::vector<Column> columns_of(const ExprRef& e);

}  // namespace query

template <>
struct std::hash<query::Expr> {
  size_t operator()(const query::Expr& e) const { return e.hash(); }
};
