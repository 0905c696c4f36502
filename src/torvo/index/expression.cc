/*
 * Splits a filter into a tree of index searches and a residual filter for the rows, then runs that
 * tree into a row mask. plan_index_filter calls split, which walks the filter, finds an indexed
 * column through ColumnIndexLookup and asks that index's parser to turn the condition into a
 * search; what no parser takes stays in the residual. Connectives and negation are handled by
 * split itself. evaluate_index_expr later loads and searches the leaves, and carries null rows and
 * a Kind beside the row set so that NOT, AND and OR stay right under three-valued logic.
 */
#include "torvo/index/expression.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/query/logical/coercion.h"
#include "platform/query/logical/functions.h"
#include "platform/query/logical/simplify.h"
#include "platform/base/utf8.h"
#include "torvo/core/debug_text.h"
#include "torvo/core/field_path.h"
#include "torvo/sql/query_error.h"

namespace torvo::index {

namespace {

using query::Expr;
using query::ExprRef;
using query::Operator;
using MaybeFilter = std::optional<IndexedFilter>;

// Nodes are const and shared, so a new tree can reuse subtrees of an old one, as fuse_range does.
ScalarIndexExprRef make_expr(decltype(ScalarIndexExpr::node) node) {
  return std::make_shared<const ScalarIndexExpr>(ScalarIndexExpr{std::move(node)});
}

// A null expression stands for no condition, so joining it gives the other side, and two nulls
// give null.
ExprRef and_exprs(const ExprRef& a, const ExprRef& b) {
  if (!a) return b;
  if (!b) return a;
  return query::and_(a, b);
}

bool is_text_type(const arrow::DataType& type) {
  return type.id() == arrow::TypeId::kUtf8 || type.id() == arrow::TypeId::kLargeUtf8;
}

bool is_text(const query::ScalarValue& v) { return !v.is_null() && is_text_type(v.data_type()); }

// A Utf8 or LargeUtf8 text in the type of a text column, which its index compares keys with.
query::ScalarValue text_in_type(const query::ScalarValue& v, const arrow::DataType& type) {
  // The value comes back as it was if it is not text, the column is not a text column, the types
  // already agree or the conversion fails, so callers need no error path.
  if (!is_text(v) || !is_text_type(type) || v.data_type() == type) return v;
  auto converted = query::ScalarValue::from_bytes(std::string(v.bytes()), type);
  return converted ? *converted : v;
}

// An indexed column found for an expression: the name its index was looked up by, the type that
// literals are converted to, and the parser that builds its searches. The type is the one
// resolve_reference gives back, not the one in the index info.
struct Resolved {
  std::string column;
  arrow::DataType type;
  IndexQueryParserRef parser;
};

// Two things can refuse here: no index under this name, or a parser that does not accept the form
// of `expr`. The caller may then try another name or form.
std::optional<Resolved> resolve_with(const std::string& text, const Expr& expr,
                                     const ColumnIndexLookup& lookup) {
  auto info = lookup.find_index(text);
  if (!info) return std::nullopt;
  auto type = info->parser->resolve_reference(expr, info->data_type);
  if (!type) return std::nullopt;
  return Resolved{text, *type, info->parser};
}

// `get_field(get_field(c, 'a'), 'b')` as the path ["c", "a", "b"]; nullopt for anything else.
std::optional<std::vector<std::string>> nested_path(const ExprRef& expr) {
  // The walk goes from the outermost call inward, so for `get_field(get_field(c, 'a'), 'b')` the
  // names arrive as b, a, c and are reversed at the end. A plain column gives a path of one name.
  std::vector<std::string> names;
  const Expr* at = query::unalias(expr).get();
  while (const auto* call = at->as<query::ScalarFunction>()) {
    if (call->func->name() != "get_field" || call->args.size() != 2) return std::nullopt;
    const auto* name = query::unalias(call->args[1])->as<query::Literal>();
    if (name == nullptr || name->value.is_null() ||
        name->value.data_type().id() != arrow::TypeId::kUtf8) {
      return std::nullopt;
    }
    names.emplace_back(name->value.bytes());
    at = query::unalias(call->args[0]).get();
  }
  const auto* column = at->as<query::Column>();
  if (column == nullptr) return std::nullopt;
  names.push_back(column->name);
  std::reverse(names.begin(), names.end());
  return names;
}

// Tries the most specific reading first: the whole path with the original expression, then the
// same path posing as a plain column, then the bare column name, then the column that is the first
// argument of a function. In the last case the parser gets the whole call, which the base
// resolve_reference turns down, so only a parser with its own version can accept it.
std::optional<Resolved> find_indexed_column(const ExprRef& e, const ColumnIndexLookup& lookup) {
  const Expr& expr = *query::unalias(e);
  if (auto path = nested_path(e)) {
    const std::string text = format_field_path(*path);
    if (auto found = resolve_with(text, expr, lookup)) return found;
    // The index of a nested field sees it as its column.
    if (path->size() > 1) {
      if (auto found = resolve_with(text, *query::col(text), lookup)) return found;
    }
  }
  if (const auto* column = expr.as<query::Column>()) {
    return resolve_with(column->name, expr, lookup);
  }
  const auto* call = expr.as<query::ScalarFunction>();
  if (call == nullptr || call->args.empty()) return std::nullopt;
  const auto* column = query::unalias(call->args[0])->as<query::Column>();
  if (column == nullptr) return std::nullopt;
  return resolve_with(column->name, expr, lookup);
}

Result<MaybeFilter> split(const ExprRef& node, const ColumnIndexLookup& lookup, int depth);

// Reads only the form with the column on the left and a constant on the right. For `!=` the parser
// has to answer with the equality search, because the negation is added here; if that search needs
// a recheck, negate gives nothing and the comparison stays in the filter.
Result<MaybeFilter> split_comparison(const query::BinaryExpr& b, const ColumnIndexLookup& lookup) {
  auto column = find_indexed_column(b.left, lookup);
  if (!column) return MaybeFilter{};
  auto value = literal_for_column(*b.right, column->type);
  if (!value) return MaybeFilter{};
  auto answer = column->parser->parse_comparison(column->column, *value, b.op);
  if (!answer) return MaybeFilter{};
  if (b.op == Operator::kNotEq) return answer->negate();
  return answer;
}

bool is_lower(Operator op) { return op == Operator::kGt || op == Operator::kGtEq; }
bool is_upper(Operator op) { return op == Operator::kLt || op == Operator::kLtEq; }

// `x > a AND x < b` (either order) as one range search.
MaybeFilter split_range(const query::BinaryExpr& l, const query::BinaryExpr& r,
                        const ColumnIndexLookup& lookup) {
  // One comparison must bound from below and the other from above; `x > 1 AND x > 5` is left to
  // the general split.
  if (!((is_lower(l.op) && is_upper(r.op)) || (is_upper(l.op) && is_lower(r.op)))) return {};
  auto column = find_indexed_column(l.left, lookup);
  if (!column) return {};
  // The right side must be a plain column with the name the left one resolved to. Two bounds on a
  // field reached by `get_field` therefore do not meet here and are split one by one, though
  // fuse_range may still join their searches.
  const auto* right_column = query::unalias(r.left)->as<query::Column>();
  if (right_column == nullptr || right_column->name != column->column) return {};
  auto lv = literal_for_column(*l.right, column->type);
  auto rv = literal_for_column(*r.right, column->type);
  if (!lv || !rv) return {};
  auto bound = [](Operator op, query::ScalarValue v) {
    return (op == Operator::kGtEq || op == Operator::kLtEq) ? RangeBound::included(std::move(v))
                                                            : RangeBound::excluded(std::move(v));
  };
  const bool left_is_lower = is_lower(l.op);
  // For `x < 10 AND x >= 2` the left operator is an upper bound, so lower takes 2, included, and
  // upper takes 10, excluded.
  RangeBound lower = left_is_lower ? bound(l.op, *lv) : bound(r.op, *rv);
  RangeBound upper = left_is_lower ? bound(r.op, *rv) : bound(l.op, *lv);
  return column->parser->parse_range(column->column, lower, upper);
}

Result<MaybeFilter> split_and(const query::BinaryExpr& b, const ColumnIndexLookup& lookup,
                              int depth) {
  const auto* l = query::unalias(b.left)->as<query::BinaryExpr>();
  const auto* r = query::unalias(b.right)->as<query::BinaryExpr>();
  // Tried before the general split so that two bounds on one column become one search. When it
  // gives nothing, each side is split on its own and can still be indexed.
  if (l && r && query::is_comparison(l->op) && query::is_comparison(r->op)) {
    if (auto range = split_range(*l, *r, lookup)) return range;
  }
  TRY_ASSIGN(auto left, split(b.left, lookup, depth + 1));
  TRY_ASSIGN(auto right, split(b.right, lookup, depth + 1));
  if (!left && !right) return MaybeFilter{};
  // A side with no index answer goes whole into the residual, so no condition is lost: with x
  // indexed and y not, `x = 1 AND y = 2` gives the search for x and the residual `y = 2`.
  if (!left) return IndexedFilter{right->index_expr, and_exprs(right->residual_filter, b.left)};
  if (!right) return IndexedFilter{left->index_expr, and_exprs(left->residual_filter, b.right)};
  ScalarIndexExprRef index;
  // An answer may hold a residual and no index part, so an And node is built only when both sides
  // have a search.
  if (left->index_expr && right->index_expr) {
    index = make_expr(ScalarIndexExpr::And{left->index_expr, right->index_expr});
  } else {
    index = left->index_expr ? left->index_expr : right->index_expr;
  }
  return IndexedFilter{index, and_exprs(left->residual_filter, right->residual_filter)};
}

Result<MaybeFilter> split_or(const query::BinaryExpr& b, const ColumnIndexLookup& lookup,
                             int depth) {
  TRY_ASSIGN(auto left, split(b.left, lookup, depth + 1));
  TRY_ASSIGN(auto right, split(b.right, lookup, depth + 1));
  // An OR needs both sides answered in full by indexes: with no index on y, the search for x in `x
  // = 1 OR y = 2` would miss the rows where only y matches. A residual on one side cannot be kept
  // either, since a residual applies to the whole index answer.
  if (!left || !right || !left->index_expr || !right->index_expr || left->residual_filter ||
      right->residual_filter) {
    return MaybeFilter{};
  }
  return IndexedFilter{make_expr(ScalarIndexExpr::Or{left->index_expr, right->index_expr}),
                       nullptr};
}

Result<MaybeFilter> split(const ExprRef& e, const ColumnIndexLookup& lookup, int depth) {
  // Each AND, OR or NOT passed on the way down adds one to depth, so a chain `a AND b AND c`,
  // which nests to one side, goes about as deep as it has conditions. Reaching the limit fails the
  // whole plan rather than leaving the filter unindexed.
  if (depth >= kMaxFilterDepth) {
    return std::unexpected(TorvoError::invalid_input(fmt::format(
        "the filter expression is too long, torvo limit the max number of conditions to {}",
        kMaxFilterDepth)));
  }
  const ExprRef& node = query::unalias(e);
  // A bare boolean column means `column = true`; a column of another type is left to the filter.
  if (node->is<query::Column>()) {
    auto column = find_indexed_column(node, lookup);
    if (!column || column->type.id() != arrow::TypeId::kBoolean) return MaybeFilter{};
    return column->parser->parse_is_bool(column->column, true);
  }
  if (const auto* b = node->as<query::BinaryExpr>()) {
    if (b->op == Operator::kAnd) return split_and(*b, lookup, depth);
    if (b->op == Operator::kOr) return split_or(*b, lookup, depth);
    if (query::is_comparison(b->op)) return split_comparison(*b, lookup);
    return MaybeFilter{};
  }
  if (const auto* like = node->as<query::Like>()) {
    if (like->negated) return MaybeFilter{};
    auto column = find_indexed_column(like->expr, lookup);
    if (!column) return MaybeFilter{};
    // The pattern must be a literal, because the prefix to search for is worked out while
    // planning.
    const auto* pattern = query::unalias(like->pattern)->as<query::Literal>();
    if (pattern == nullptr) return MaybeFilter{};
    return column->parser->parse_like(column->column, *like,
                                      text_in_type(pattern->value, column->type));
  }
  if (const auto* u = node->as<query::Unary>()) {
    switch (u->kind) {
      case query::UnaryKind::kNot: {
        TRY_ASSIGN(auto inner, split(u->expr, lookup, depth + 1));
        if (!inner) return MaybeFilter{};
        // negate refuses an inner answer that has both a search and a residual, or a search that
        // needs a recheck; the NOT then stays whole in the filter.
        return inner->negate();
      }
      case query::UnaryKind::kIsNull:
      case query::UnaryKind::kIsNotNull: {
        auto column = find_indexed_column(u->expr, lookup);
        if (!column) return MaybeFilter{};
        auto answer = column->parser->parse_is_null(column->column);
        if (!answer || u->kind == query::UnaryKind::kIsNull) return answer;
        return answer->negate();
      }
      case query::UnaryKind::kIsTrue:
      case query::UnaryKind::kIsFalse: {
        auto column = find_indexed_column(u->expr, lookup);
        if (!column || column->type.id() != arrow::TypeId::kBoolean) return MaybeFilter{};
        auto equal =
            column->parser->parse_is_bool(column->column, u->kind == query::UnaryKind::kIsTrue);
        auto nulls = column->parser->parse_is_null(column->column);
        if (!equal || !nulls) return MaybeFilter{};
        // IS TRUE is never null: the null rows must turn false, or a NOT around it would drop
        // them instead of keeping them.
        auto not_null = nulls->negate();
        // For a null row `equal` is null and not_null is false, and null AND false is false, which
        // is what IS TRUE and IS FALSE give for it.
        if (!not_null || equal->residual_filter || not_null->residual_filter) return MaybeFilter{};
        return IndexedFilter{
            make_expr(ScalarIndexExpr::And{equal->index_expr, not_null->index_expr}), nullptr};
      }
      default:
        return MaybeFilter{};
    }
  }
  if (const auto* between = node->as<query::Between>()) {
    auto column = find_indexed_column(between->expr, lookup);
    if (!column) return MaybeFilter{};
    auto low = literal_for_column(*between->low, column->type);
    auto high = literal_for_column(*between->high, column->type);
    if (!low || !high) return MaybeFilter{};
    // BETWEEN includes both ends, so `x BETWEEN 2 AND 5` searches [2, 5] and NOT BETWEEN is the
    // negation of that search.
    auto answer = column->parser->parse_range(column->column, RangeBound::included(*low),
                                              RangeBound::included(*high));
    if (!answer || !between->negated) return answer;
    return answer->negate();
  }
  // The indexed column is looked for in the first argument only. The parser gets the whole call
  // and checks the function's name and other arguments itself.
  if (const auto* call = node->as<query::ScalarFunction>()) {
    if (call->args.empty()) return MaybeFilter{};
    auto column = find_indexed_column(call->args[0], lookup);
    if (!column) return MaybeFilter{};
    return column->parser->parse_function(column->column, column->type, *call);
  }
  if (const auto* in = node->as<query::InList>()) {
    auto column = find_indexed_column(in->expr, lookup);
    if (!column) return MaybeFilter{};
    std::vector<query::ScalarValue> values;
    for (const auto& item : in->list) {
      auto v = literal_for_column(*item, column->type);
      // One item that is null or does not convert exactly gives up the index for the whole list.
      // If a null were just left out, `x NOT IN (1, NULL)` would keep a row with x = 2, whose
      // answer is null.
      if (!v) return MaybeFilter{};
      values.push_back(std::move(*v));
    }
    auto answer = column->parser->parse_in_list(column->column, values);
    if (!answer || !in->negated) return answer;
    return answer->negate();
  }
  return MaybeFilter{};
}

}  // namespace

// ---- tree ---------------------------------------------------------------------------------------

bool ScalarIndexExpr::needs_recheck() const {
  // One leaf that needs a recheck is enough to make the whole tree need it, however the leaves are
  // combined.
  return std::visit(
      [](const auto& n) -> bool {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Not>) {
          return n.child->needs_recheck();
        } else if constexpr (std::is_same_v<T, ScalarIndexSearch>) {
          return n.needs_recheck;
        } else {
          return n.left->needs_recheck() || n.right->needs_recheck();
        }
      },
      node);
}

// Rebuilds the condition the tree stands for as a filter expression, node by node, with each leaf
// written by its query's to_sql_expr.
query::ExprRef index_expr_to_filter(const ScalarIndexExpr& expr) {
  return std::visit(
      [](const auto& n) -> query::ExprRef {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, ScalarIndexExpr::Not>) {
          return query::not_(index_expr_to_filter(*n.child));
        } else if constexpr (std::is_same_v<T, ScalarIndexExpr::And>) {
          return query::and_(index_expr_to_filter(*n.left), index_expr_to_filter(*n.right));
        } else if constexpr (std::is_same_v<T, ScalarIndexExpr::Or>) {
          return query::or_(index_expr_to_filter(*n.left), index_expr_to_filter(*n.right));
        } else {
          return n.query->to_sql_expr(n.column);
        }
      },
      expr.node);
}

std::string ScalarIndexExpr::to_string() const {
  return std::visit(
      [](const auto& n) -> std::string {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Not>) {
          return "NOT(" + n.child->to_string() + ")";
        } else if constexpr (std::is_same_v<T, And>) {
          return "AND(" + n.left->to_string() + "," + n.right->to_string() + ")";
        } else if constexpr (std::is_same_v<T, Or>) {
          return "OR(" + n.left->to_string() + "," + n.right->to_string() + ")";
        } else {
          return "[" + n.query->format_for_column(n.column) + "]@" + n.index_name;
        }
      },
      node);
}

std::string ScalarIndexExpr::debug_string() const {
  return std::visit(
      [](const auto& n) -> std::string {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Not>) {
          return "Not(" + n.child->debug_string() + ")";
        } else if constexpr (std::is_same_v<T, And>) {
          return "And(" + n.left->debug_string() + ", " + n.right->debug_string() + ")";
        } else if constexpr (std::is_same_v<T, Or>) {
          return "Or(" + n.left->debug_string() + ", " + n.right->debug_string() + ")";
        } else {
          return fmt::format(
              "Query(ScalarIndexSearch {{ column: {:?}, index_name: {:?}, query: {}, "
              "needs_recheck: {} }})",
              n.column, n.index_name, n.query->debug_string(), n.needs_recheck);
        }
      },
      node);
}

IndexedFilter IndexedFilter::index_only(ScalarIndexSearch search) {
  return IndexedFilter{make_expr(std::move(search)), nullptr};
}

// An empty filter (no index part, no residual), which no split makes, is not indexable rather
// than a failure: the caller then keeps the whole expression as the residual.
std::optional<IndexedFilter> IndexedFilter::negate() const {
  if (!index_expr && residual_filter) return IndexedFilter{nullptr, query::not_(residual_filter)};
  // Both parts together mean `search AND residual`, whose negation is an OR that an IndexedFilter
  // cannot hold. A search that needs a recheck may return rows that do not match; its negation
  // would leave those rows out, and no later check brings them back.
  if (!index_expr || residual_filter || index_expr->needs_recheck()) return std::nullopt;
  return IndexedFilter{make_expr(ScalarIndexExpr::Not{index_expr}), nullptr};
}

// ---- parsers ------------------------------------------------------------------------------------

std::optional<IndexedFilter> IndexQueryParser::parse_range(const std::string&, const RangeBound&,
                                                           const RangeBound&) const {
  return std::nullopt;
}
std::optional<IndexedFilter> IndexQueryParser::parse_in_list(
    const std::string&, const std::vector<query::ScalarValue>&) const {
  return std::nullopt;
}
std::optional<IndexedFilter> IndexQueryParser::parse_is_bool(const std::string&, bool) const {
  return std::nullopt;
}
std::optional<IndexedFilter> IndexQueryParser::parse_is_null(const std::string&) const {
  return std::nullopt;
}
std::optional<IndexedFilter> IndexQueryParser::parse_comparison(const std::string&,
                                                                const query::ScalarValue&,
                                                                query::Operator) const {
  return std::nullopt;
}
std::optional<IndexedFilter> IndexQueryParser::parse_function(const std::string&,
                                                              const arrow::DataType&,
                                                              const query::ScalarFunction&) const {
  return std::nullopt;
}
std::optional<IndexedFilter> IndexQueryParser::parse_like(const std::string&, const query::Like&,
                                                          const query::ScalarValue&) const {
  return std::nullopt;
}
// Only a plain column: a field reached by `get_field` is asked again by the caller as the
// column its path names (`resolve_column`), the form an index of a nested field is stored under.
std::optional<arrow::DataType> IndexQueryParser::resolve_reference(
    const query::Expr& expr, const arrow::DataType& index_type) const {
  if (expr.is<query::Column>()) return index_type;
  return std::nullopt;
}

std::string SargableQueryParser::debug_string() const {
  return fmt::format("SargableQueryParser {{ index_name: {:?}, needs_recheck: {} }}", index_name_,
                     needs_recheck_);
}

// Each search carries the parser's needs_recheck_, which later decides whether it can be negated,
// fused with another range or reported as exact.
IndexedFilter SargableQueryParser::leaf(const std::string& column, ScalarQueryRef query) const {
  return IndexedFilter::index_only({column, index_name_, std::move(query), needs_recheck_});
}

std::optional<IndexedFilter> SargableQueryParser::parse_range(const std::string& column,
                                                              const RangeBound& lower,
                                                              const RangeBound& upper) const {
  // A null bound compares as null with every row: no key range holds the rows it keeps.
  if ((lower.bounded() && lower.value.is_null()) || (upper.bounded() && upper.value.is_null())) {
    return std::nullopt;
  }
  return leaf(column, SargableQuery::range(lower, upper));
}

std::optional<IndexedFilter> SargableQueryParser::parse_in_list(
    const std::string& column, const std::vector<query::ScalarValue>& values) const {
  // With a null in the list a row that matches no other value is null, not false: a key lookup
  // would count it as not kept.
  if (std::ranges::any_of(values, [](const query::ScalarValue& v) { return v.is_null(); })) {
    return std::nullopt;
  }
  return leaf(column, SargableQuery::is_in(values));
}

std::optional<IndexedFilter> SargableQueryParser::parse_is_bool(const std::string& column,
                                                                bool value) const {
  return leaf(column, SargableQuery::equals(query::ScalarValue::boolean(value)));
}

std::optional<IndexedFilter> SargableQueryParser::parse_is_null(const std::string& column) const {
  return leaf(column, SargableQuery::is_null());
}

std::optional<IndexedFilter> SargableQueryParser::parse_comparison(const std::string& column,
                                                                   const query::ScalarValue& value,
                                                                   query::Operator op) const {
  // Compared with null every row is null: the filter, not a key lookup, answers that.
  if (value.is_null()) return std::nullopt;
  switch (op) {
    // `!=` gets the same search as `=`, and the caller has to negate it, as split_comparison does.
    // Without that step `x != 5` would select the rows that hold 5.
    case query::Operator::kEq:
    case query::Operator::kNotEq:
      return leaf(column, SargableQuery::equals(value));
    // One-sided ranges such as `x < 7`, open below and with 7 excluded above, are what fuse_range
    // can later pair with a bound on the other side.
    case query::Operator::kLt:
      return leaf(column,
                  SargableQuery::range(RangeBound::unbounded(), RangeBound::excluded(value)));
    case query::Operator::kLtEq:
      return leaf(column,
                  SargableQuery::range(RangeBound::unbounded(), RangeBound::included(value)));
    case query::Operator::kGt:
      return leaf(column,
                  SargableQuery::range(RangeBound::excluded(value), RangeBound::unbounded()));
    case query::Operator::kGtEq:
      return leaf(column,
                  SargableQuery::range(RangeBound::included(value), RangeBound::unbounded()));
    default:
      return std::nullopt;
  }
}

std::optional<IndexedFilter> SargableQueryParser::parse_function(
    const std::string& column, const arrow::DataType& data_type,
    const query::ScalarFunction& call) const {
  // Only starts_with with a literal text prefix is served. The prefix is taken as it stands: `%`
  // and `_` have no special meaning here, unlike in parse_like.
  if (call.func->name() != "starts_with" || call.args.size() != 2) return std::nullopt;
  const auto* prefix = query::unalias(call.args[1])->as<query::Literal>();
  if (prefix == nullptr || !is_text(prefix->value)) return std::nullopt;
  return leaf(column, SargableQuery::like_prefix(text_in_type(prefix->value, data_type)));
}

std::optional<IndexedFilter> SargableQueryParser::parse_like(
    const std::string& column, const query::Like& like, const query::ScalarValue& pattern) const {
  // A case-insensitive pattern has no single prefix: `ab%` would also have to find keys that start
  // with AB, Ab and aB.
  if (like.case_insensitive || !is_text(pattern)) return std::nullopt;
  const char32_t escape = like.escape.value_or(U'\\');
  // The pattern is read as the LIKE evaluator reads it: the escape character makes the next
  // character, whatever it is, a literal one, and may not end the pattern.
  const std::string_view text = pattern.bytes();
  std::string prefix;
  size_t i = 0;
  std::optional<char32_t> wildcard;
  while (i < text.size()) {
    const auto c = base::decode_utf8_at(text, i);
    i += c.length;
    // The escape is tested before the wildcards, so with a backslash as escape the pattern
    // `10\%a%` gives the prefix `10%a` and stops at the last `%`. A pattern that ends in the
    // escape gets no answer here and is left to the filter.
    if (c.code_point == escape) {
      if (i >= text.size()) return std::nullopt;
      const auto next = base::decode_utf8_at(text, i);
      i += next.length;
      base::append_utf8(prefix, next.code_point);
    } else if (c.code_point == U'%' || c.code_point == U'_') {
      wildcard = c.code_point;
      break;
    } else {
      base::append_utf8(prefix, c.code_point);
    }
  }
  // Without a wildcard the pattern is an exact match, not a prefix: row filtering answers it.
  if (!wildcard || prefix.empty()) return std::nullopt;
  auto value = query::ScalarValue::from_bytes(prefix, pattern.data_type());
  if (!value) return std::nullopt;
  IndexedFilter answer = leaf(column, SargableQuery::like_prefix(*value));
  // Only a prefix and one final '%' is answered by the index alone.
  if (*wildcard == U'_' || i < text.size()) answer.residual_filter = query::make(query::Like{like});
  return answer;
}

// Asks the parsers in the order they are held and returns the first answer, so an earlier parser
// wins where several could serve a condition. Answers are not combined: a later parser is not
// asked about a residual the first one left.
template <class F>
std::optional<IndexedFilter> MultiQueryParser::first(F&& ask) const {
  for (const auto& parser : parsers_) {
    if (auto answer = ask(*parser)) return answer;
  }
  return std::nullopt;
}

namespace {

DebugValue parsers_value(const std::vector<IndexQueryParserRef>& parsers) {
  std::vector<DebugValue> items;
  items.reserve(parsers.size());
  for (const auto& p : parsers) items.push_back(DebugValue::atom(p->debug_string()));
  return DebugValue::record("MultiQueryParser", {{"parsers", DebugValue::list(std::move(items))}});
}

}  // namespace

std::string MultiQueryParser::debug_string() const {
  return parsers_value(parsers_).render(false);
}
std::string MultiQueryParser::pretty_debug_string() const {
  return parsers_value(parsers_).render(true);
}
std::optional<IndexedFilter> MultiQueryParser::parse_range(const std::string& column,
                                                           const RangeBound& lower,
                                                           const RangeBound& upper) const {
  return first([&](const IndexQueryParser& p) { return p.parse_range(column, lower, upper); });
}
std::optional<IndexedFilter> MultiQueryParser::parse_in_list(
    const std::string& column, const std::vector<query::ScalarValue>& values) const {
  return first([&](const IndexQueryParser& p) { return p.parse_in_list(column, values); });
}
std::optional<IndexedFilter> MultiQueryParser::parse_is_bool(const std::string& column,
                                                             bool value) const {
  return first([&](const IndexQueryParser& p) { return p.parse_is_bool(column, value); });
}
std::optional<IndexedFilter> MultiQueryParser::parse_is_null(const std::string& column) const {
  return first([&](const IndexQueryParser& p) { return p.parse_is_null(column); });
}
std::optional<IndexedFilter> MultiQueryParser::parse_comparison(const std::string& column,
                                                                const query::ScalarValue& value,
                                                                query::Operator op) const {
  return first([&](const IndexQueryParser& p) { return p.parse_comparison(column, value, op); });
}
std::optional<IndexedFilter> MultiQueryParser::parse_function(
    const std::string& column, const arrow::DataType& data_type,
    const query::ScalarFunction& call) const {
  return first(
      [&](const IndexQueryParser& p) { return p.parse_function(column, data_type, call); });
}
std::optional<IndexedFilter> MultiQueryParser::parse_like(const std::string& column,
                                                          const query::Like& like,
                                                          const query::ScalarValue& pattern) const {
  return first([&](const IndexQueryParser& p) { return p.parse_like(column, like, pattern); });
}
std::optional<arrow::DataType> MultiQueryParser::resolve_reference(
    const query::Expr& expr, const arrow::DataType& index_type) const {
  // The type comes from the first parser that accepts the expression. The condition itself is then
  // offered to the parsers from the first one on, so the one that answers it may be another.
  for (const auto& parser : parsers_) {
    if (auto type = parser->resolve_reference(expr, index_type)) return type;
  }
  return std::nullopt;
}

// ---- planning -----------------------------------------------------------------------------------

namespace {

// `arrow_cast(<literal>, '<type name>')` folded to its value.
std::optional<query::ScalarValue> arrow_cast_value(const query::ScalarFunction& call) {
  if (call.func->name() != "arrow_cast" || call.args.size() != 2) return std::nullopt;
  const auto* value = query::unalias(call.args[0])->as<query::Literal>();
  const auto* type_name = query::unalias(call.args[1])->as<query::Literal>();
  if (value == nullptr || type_name == nullptr) return std::nullopt;
  const std::vector<arrow::DataType> types = {value->value.data_type(),
                                              type_name->value.data_type()};
  const std::vector<std::optional<query::ScalarValue>> literals = {value->value, type_name->value};
  // The target type is named by a string literal, so the function itself is asked which type that
  // is, with the literal values passed as well as their types.
  auto field = call.func->return_field_from_args(types, literals);
  if (!field) return std::nullopt;
  auto cast = query::cast_scalar(value->value, field->type(), false);
  if (!cast) return std::nullopt;
  return *cast;
}

}  // namespace

// Works out a constant in the column's type, or gives nothing when that would change its value.
// Takes a literal, a cast of a literal or an arrow_cast, under any number of aliases; anything
// else, such as another column, is not a constant here. The callers then leave the condition to
// the filter.
std::optional<query::ScalarValue> literal_for_column(const query::Expr& expr,
                                                     const arrow::DataType& type) {
  const query::Expr* inner = &expr;
  while (const auto* alias = inner->as<query::Alias>()) inner = alias->expr.get();
  const query::Expr& e = *inner;
  std::optional<query::ScalarValue> value;
  if (const auto* lit = e.as<query::Literal>()) {
    value = lit->value;
  } else if (const auto* c = e.as<query::Cast>()) {
    const auto* inner = query::unalias(c->expr)->as<query::Literal>();
    if (inner == nullptr) return std::nullopt;
    auto cast = query::cast_scalar(inner->value, c->type, false);
    if (!cast) return std::nullopt;
    value = *cast;
  } else if (const auto* call = e.as<query::ScalarFunction>()) {
    value = arrow_cast_value(*call);
  }
  // A null compares as null with every row; the filter, not an index, answers that.
  if (!value || value->is_null()) return std::nullopt;
  if (value->data_type() == type) return value;
  auto converted = query::cast_scalar(*value, type, false);
  if (!converted || converted->is_null()) return std::nullopt;
  // 5.5 against an integer column is not 5: only a conversion that keeps the value is used.
  auto back = query::cast_scalar(*converted, value->data_type(), false);
  // An exact value of another type passes: 5.0 becomes 5, goes back to 5.0 and compares equal, so
  // 5 is used.
  if (!back || !(*back == *value)) return std::nullopt;
  return *converted;
}

// Fails if simplifying fails or the filter nests too deep; a filter that no index can serve is not
// a failure and goes whole into the residual.
Result<IndexFilterPlan> plan_index_filter(const query::ExprRef& filter,
                                          const ColumnIndexLookup& lookup, bool use_indices,
                                          const query::DFSchema* schema) {
  // The scans hand in a filter they have already simplified against their own schema, and pass
  // none here: simplifying twice would cost a walk and change nothing.
  query::ExprRef simplified = filter;
  if (schema != nullptr) {
    query::SimplifyOptions options;
    options.in_filter = true;
    auto s = query::simplify(filter, *schema, options);
    if (!s) return std::unexpected(sql::from_query_error(s.error()));
    simplified = *s;
  }
  IndexFilterPlan plan;
  plan.full_filter = simplified;
  if (!use_indices) {
    plan.residual_filter = simplified;
    plan.index_result_exact = true;
    return plan;
  }
  TRY_ASSIGN(auto split_result, split(simplified, lookup, 0));
  if (!split_result) {
    plan.residual_filter = simplified;
    return plan;
  }
  plan.index_expr = split_result->index_expr;
  plan.residual_filter = split_result->residual_filter;
  // This speaks only of the index part, whatever the residual holds: `x = 1 AND y = 2` with y
  // unindexed can still be marked exact.
  plan.index_result_exact = plan.index_expr && !plan.index_expr->needs_recheck();
  return plan;
}

// ---- evaluation ---------------------------------------------------------------------------------

namespace {

using Kind = SearchResult::Kind;

// An answer on its way up the tree: the mask with its null rows, and how it relates to the rows
// that truly match. kExact is just those rows, kAtMost a superset of them and kAtLeast a subset.
struct Partial {
  Kind kind;
  RowAddrMaskWithNulls mask;
};

// Swaps the kind of list and keeps both row sets as they are, so null rows stay null under NOT. No
// complement is worked out, which would need to know which rows exist.
RowAddrMaskWithNulls negate_mask(const RowAddrMaskWithNulls& m) {
  return m.kind() == MaskKind::kAllowList ? RowAddrMaskWithNulls::block_list(m.set())
                                          : RowAddrMaskWithNulls::allow_list(m.set());
}

// The half-open range of an exact search: which side is bounded, or nullopt.
const SargableQuery::Range* half_range(const ScalarIndexSearch& s, bool* lower_side) {
  // A search that needs a recheck is not fused, and neither is a range with two bounds or none, as
  // it has no single open side to fill. `lower_side` is set only when a range is returned.
  if (s.needs_recheck) return nullptr;
  const auto* q = dynamic_cast<const SargableQuery*>(s.query.get());
  const auto* r = q ? std::get_if<SargableQuery::Range>(&q->variant()) : nullptr;
  if (r == nullptr || r->lower.bounded() == r->upper.bounded()) return nullptr;
  *lower_side = r->lower.bounded();
  return r;
}

// `tree` (a chain of ANDs) with its first search that bounds the other side of `right`'s column
// on the same index replaced by one search of both bounds; nullptr when it has none. A window
// such as `a = 1 AND x >= 2 AND x <= 3` then searches x once for [2, 3] instead of twice for
// halves of the index that are intersected anyway.
ScalarIndexExprRef fuse_range(const ScalarIndexExprRef& tree, const ScalarIndexSearch& right,
                              const SargableQuery::Range& range, bool right_lower) {
  if (const auto* s = std::get_if<ScalarIndexSearch>(&tree->node)) {
    bool lower = false;
    const auto* r = half_range(*s, &lower);
    // Both searches must be on the same column and the same index. Two bounds on the same side,
    // such as `x > 2` and `x > 5`, are not merged.
    if (r == nullptr || lower == right_lower || s->column != right.column ||
        s->index_name != right.index_name) {
      return nullptr;
    }
    ScalarIndexSearch fused = *s;
    // The bound this search has is kept and the open side is taken from `range`: `x >= 2` joined
    // with `x <= 3` gives [2, 3].
    fused.query = lower ? SargableQuery::range(r->lower, range.upper)
                        : SargableQuery::range(range.lower, r->upper);
    return make_expr(std::move(fused));
  }
  // Only AND nodes are entered: under an OR or a NOT, a bound moved in from outside would change
  // what is selected. The nodes above the replaced search are built anew and the other subtrees
  // are shared.
  if (const auto* a = std::get_if<ScalarIndexExpr::And>(&tree->node)) {
    if (auto left = fuse_range(a->left, right, range, right_lower)) {
      return make_expr(ScalarIndexExpr::And{left, a->right});
    }
    if (auto r = fuse_range(a->right, right, range, right_lower)) {
      return make_expr(ScalarIndexExpr::And{a->left, r});
    }
  }
  return nullptr;
}

Result<Partial> evaluate(const ScalarIndexExpr& expr, IndexLoader& loader,
                         IndexSearchMetrics* metrics, uint64_t few_rows);

// AND is associative and commutative for exact answers with nulls, so the fused tree selects
// exactly the rows (and nulls) of the original one.
ScalarIndexExprRef fused_and(const ScalarIndexExpr::And& a) {
  // Only a right side that is itself a search is tried, which fits chains that nest to the left.
  // The fused tree no longer holds the right search, so it has one search fewer, and evaluate can
  // go on fusing it without looping forever.
  const auto* right = std::get_if<ScalarIndexSearch>(&a.right->node);
  bool right_lower = false;
  const auto* range = right ? half_range(*right, &right_lower) : nullptr;
  if (range == nullptr) return nullptr;
  return fuse_range(a.left, *right, *range, right_lower);
}

// `few_rows`: see evaluate_index_expr; 0 below a NOT or an OR, where a superset of one side
// would not bound the whole expression.
Result<Partial> evaluate(const ScalarIndexExpr& expr, IndexLoader& loader,
                         IndexSearchMetrics* metrics, uint64_t few_rows) {
  if (const auto* a = std::get_if<ScalarIndexExpr::And>(&expr.node)) {
    if (auto fused = fused_and(*a)) return evaluate(*fused, loader, metrics, few_rows);
  }
  if (const auto* search = std::get_if<ScalarIndexSearch>(&expr.node)) {
    // An index is loaded only when its leaf is reached, so an AND settled by its left side does
    // not load the indexes on its right.
    TRY_ASSIGN(auto index, loader.load_index(search->column, search->index_name, metrics));
    TRY_ASSIGN(auto result, index->search(*search->query, metrics));
    return Partial{result.kind, RowAddrMaskWithNulls::allow_list({std::move(result.rows.selected),
                                                                  std::move(result.rows.nulls)})};
  }
  // The rows whose answer is null travel with each answer through NOT, AND and OR, and are
  // dropped from the allow list only at the end: NOT of a comparison is null, not true, where
  // the value is null, so a flipped allow list alone would select rows the filter rejects.
  if (const auto* n = std::get_if<ScalarIndexExpr::Not>(&expr.node)) {
    TRY_ASSIGN(auto child, evaluate(*n->child, loader, metrics, 0));
    // The complement of a superset is a subset, and the other way round: if the child gives rows
    // {1, 2, 3} and only 1 and 2 match, the flipped mask leaves out row 3, which the NOT should
    // keep.
    const Kind kind = child.kind == Kind::kExact    ? Kind::kExact
                      : child.kind == Kind::kAtMost ? Kind::kAtLeast
                                                    : Kind::kAtMost;
    return Partial{kind, negate_mask(child.mask)};
  }
  const bool is_and = std::holds_alternative<ScalarIndexExpr::And>(expr.node);
  // The pair holds copies of the two pointers, and binding it to a const reference keeps it alive
  // to the end of the function.
  const auto& [l_expr, r_expr] = is_and ? std::pair{std::get<ScalarIndexExpr::And>(expr.node).left,
                                                    std::get<ScalarIndexExpr::And>(expr.node).right}
                                        : std::pair{std::get<ScalarIndexExpr::Or>(expr.node).left,
                                                    std::get<ScalarIndexExpr::Or>(expr.node).right};
  if (!is_and) few_rows = 0;
  // The sides are searched one after the other: the left's answer may settle the whole (a
  // superset of few rows), and the first failure fails the expression either way.
  TRY_ASSIGN(auto l, evaluate(*l_expr, loader, metrics, few_rows));
  // With few_rows at 100 and an exact left side of 40 rows, the AND can keep no more than those
  // 40. They are returned without searching the right side, as kAtMost, because its conditions
  // have not been applied to them. A left side that is a subset or a block list gives no such
  // limit, so the right side is searched.
  if (few_rows > 0 && l.kind != Kind::kAtLeast && l.mask.kind() == MaskKind::kAllowList) {
    const std::optional<uint64_t> selected = l.mask.set().rows.len();
    if (selected && *selected <= few_rows) return Partial{Kind::kAtMost, std::move(l.mask)};
  }
  TRY_ASSIGN(auto r, evaluate(*r_expr, loader, metrics, few_rows));
  auto both = [&](Kind kind) {
    return Partial{kind, is_and ? RowAddrMaskWithNulls::and_(l.mask, r.mask)
                                : RowAddrMaskWithNulls::or_(l.mask, r.mask)};
  };
  const Kind lk = l.kind, rk = r.kind;
  if (is_and) {
    // An exact side counts as both a superset and a subset, so it can join either kind: supersets
    // intersect to a superset and subsets to a subset.
    if (lk == Kind::kExact && rk == Kind::kExact) return both(Kind::kExact);
    if (lk != Kind::kAtLeast && rk != Kind::kAtLeast) return both(Kind::kAtMost);
    if (lk == Kind::kAtLeast && rk == Kind::kAtLeast) return both(Kind::kAtLeast);
    // A subset on one side says nothing certain about the rows: keep the other side's superset.
    return rk == Kind::kAtLeast ? Partial{Kind::kAtMost, l.mask} : Partial{Kind::kAtMost, r.mask};
  }
  if (lk == Kind::kExact && rk == Kind::kExact) return both(Kind::kExact);
  if (lk != Kind::kAtLeast && rk != Kind::kAtLeast) return both(Kind::kAtMost);
  if (lk != Kind::kAtMost && rk != Kind::kAtMost) return both(Kind::kAtLeast);
  // The mixed case keeps the subset side: rows known to match one side of an OR match the whole,
  // while joining in a superset could add rows that match neither.
  return lk == Kind::kAtMost ? Partial{Kind::kAtLeast, r.mask} : Partial{Kind::kAtLeast, l.mask};
}

}  // namespace

// Turns the mask with nulls into a plain one. Null rows are taken off an allow list or added to a
// block list, so they are left out either way. For `NOT (x = 5)` with matching rows {1, 2} and
// null row 4, the block list is {1, 2, 4}, and row 3 is selected.
Result<IndexExprResult> evaluate_index_expr(const ScalarIndexExpr& expr, IndexLoader& loader,
                                            IndexSearchMetrics* metrics, uint64_t few_rows) {
  TRY_ASSIGN(auto partial, evaluate(expr, loader, metrics, few_rows));
  const MaskKind kind = partial.mask.kind();
  // Taken, not copied: the answer's rows are the search's own.
  RowAddrSetWithNulls set = std::move(partial.mask).take_set();
  if (kind == MaskKind::kAllowList) {
    return IndexExprResult{partial.kind, RowAddrMask::allow_list(RowAddrTreeMap::difference(
                                             std::move(set.rows), std::move(set.null_rows)))};
  }
  return IndexExprResult{partial.kind, RowAddrMask::block_list(RowAddrTreeMap::union_(
                                           std::move(set.rows), std::move(set.null_rows)))};
}

}  // namespace torvo::index
