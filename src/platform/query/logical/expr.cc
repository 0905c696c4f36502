/*
 * Builds, prints, compares, hashes, types and rewrites expression trees. Nodes are shared through
 * ExprRef and come from make(), whose allocator sends their destruction through a per-thread queue
 * so that deep trees unwind without recursion. each_child fixes the order of a node's operands:
 * comparing, hashing and traversal walk in that order, and with_children expects the same order
 * when it rebuilds a node. Typing resolves columns against a DFSchema; data_type and nullable feed
 * to_field, which names an unaliased expression by its printed text, so the printing code also
 * decides field names. Rewrites make new nodes and keep untouched subtrees shared, so an unchanged
 * pointer means an unchanged subtree.
 */
#include "platform/query/logical/expr.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "platform/base/intended_wrap.h"
#include "platform/base/utf8.h"
#include "platform/query/common/stack.h"
#include "platform/query/logical/coercion.h"
#include "platform/query/logical/functions.h"

namespace query {

// The switch has no default, so a compiler that warns about unhandled enumerators points out a new
// operator here. The text ends up in field names through Expr::to_string and to_field, and it
// breaks ties in Expr::partial_compare, so changing a spelling changes both.
std::string_view to_string(Operator op) {
  switch (op) {
    case Operator::kEq:
      return "=";
    case Operator::kNotEq:
      return "!=";
    case Operator::kLt:
      return "<";
    case Operator::kLtEq:
      return "<=";
    case Operator::kGt:
      return ">";
    case Operator::kGtEq:
      return ">=";
    case Operator::kPlus:
      return "+";
    case Operator::kMinus:
      return "-";
    case Operator::kMultiply:
      return "*";
    case Operator::kDivide:
      return "/";
    case Operator::kModulo:
      return "%";
    case Operator::kAnd:
      return "AND";
    case Operator::kOr:
      return "OR";
    case Operator::kStringConcat:
      return "||";
    case Operator::kBitwiseShiftRight:
      return ">>";
  }
  return "?";
}

// Both range tests rest on the declaration order of Operator: the comparisons come first and end
// with kGtEq, and the arithmetic operators run from kPlus to kModulo. An operator added inside one
// of these ranges joins that group and gets its typing in data_type.
bool is_comparison(Operator op) { return op <= Operator::kGtEq; }
bool is_arithmetic(Operator op) { return op >= Operator::kPlus && op <= Operator::kModulo; }

// The operator that keeps the meaning when the two operands change places: 5 < a becomes a > 5,
// while = and != stay as they are. Operators other than comparisons give nullopt, commutative ones
// such as + included, so a caller has to handle the empty result.
std::optional<Operator> mirror(Operator op) {
  switch (op) {
    case Operator::kEq:
      return Operator::kEq;
    case Operator::kNotEq:
      return Operator::kNotEq;
    case Operator::kLt:
      return Operator::kGt;
    case Operator::kLtEq:
      return Operator::kGtEq;
    case Operator::kGt:
      return Operator::kLt;
    case Operator::kGtEq:
      return Operator::kLtEq;
    default:
      return std::nullopt;
  }
}

// The comparison that equals NOT of the given one: NOT (a < b) becomes a >= b. This differs from
// mirror, which turns < into > because it swaps operands and leaves the truth value alone. Under
// SQL's three-valued logic both forms are NULL when an operand is NULL, so the rewrite holds there
// too.
std::optional<Operator> negate(Operator op) {
  switch (op) {
    case Operator::kEq:
      return Operator::kNotEq;
    case Operator::kNotEq:
      return Operator::kEq;
    case Operator::kLt:
      return Operator::kGtEq;
    case Operator::kLtEq:
      return Operator::kGt;
    case Operator::kGt:
      return Operator::kLtEq;
    case Operator::kGtEq:
      return Operator::kLt;
    default:
      return std::nullopt;
  }
}

// Binding strength for printing; a higher number binds tighter. Only the relative order counts,
// but Expr::to_string also uses the bare limits 15 and 21, which must keep falling between AND
// (10) and the comparisons (20), and between the comparisons and >> (22). Renumbering here means
// adjusting those limits as well.
int precedence(Operator op) {
  switch (op) {
    case Operator::kOr:
      return 5;
    case Operator::kAnd:
      return 10;
    case Operator::kPlus:
    case Operator::kMinus:
      return 30;
    case Operator::kMultiply:
    case Operator::kDivide:
    case Operator::kModulo:
    case Operator::kStringConcat:
      return 40;
    case Operator::kBitwiseShiftRight:
      return 22;
    // The comparisons, which all share one level.
    default:
      return 20;
  }
}

namespace {

std::string_view unary_name(UnaryKind k) {
  switch (k) {
    case UnaryKind::kNot:
      return "Not";
    case UnaryKind::kNegative:
      return "Negative";
    case UnaryKind::kIsNull:
      return "IsNull";
    case UnaryKind::kIsNotNull:
      return "IsNotNull";
    case UnaryKind::kIsTrue:
      return "IsTrue";
    case UnaryKind::kIsNotTrue:
      return "IsNotTrue";
    case UnaryKind::kIsFalse:
      return "IsFalse";
    case UnaryKind::kIsNotFalse:
      return "IsNotFalse";
  }
  return "?";
}

// The text printed after the operand. kNot and kNegative give an empty string because
// Expr::to_string writes them in front of the operand and returns before it asks for a suffix.
std::string_view unary_suffix(UnaryKind k) {
  switch (k) {
    case UnaryKind::kIsNull:
      return " IS NULL";
    case UnaryKind::kIsNotNull:
      return " IS NOT NULL";
    case UnaryKind::kIsTrue:
      return " IS TRUE";
    case UnaryKind::kIsNotTrue:
      return " IS NOT TRUE";
    case UnaryKind::kIsFalse:
      return " IS FALSE";
    case UnaryKind::kIsNotFalse:
      return " IS NOT FALSE";
    default:
      return "";
  }
}

std::string_view aggregate_name(AggregateKind k) {
  switch (k) {
    case AggregateKind::kCount:
      return "count";
    case AggregateKind::kMin:
      return "min";
    case AggregateKind::kMax:
      return "max";
  }
  return "?";
}

std::string literal_text(const ScalarValue& v) { return v.debug_string(); }

std::string metadata_text(const FieldMetadata& m) {
  std::string out = "{";
  for (const auto& [k, v] : m) {
    // A size above 1 means an entry already follows the opening brace, so a separator is due. Two
    // entries print as {"a": "1", "b": "2"} and an empty map as {}.
    if (out.size() > 1) out += ", ";
    out += fmt::format("\"{}\": \"{}\"", k, v);
  }
  return out + "}";
}

std::string literal_text(const Literal& l) {
  std::string s = literal_text(l.value);
  if (l.metadata) s += " " + metadata_text(*l.metadata);
  return s;
}

std::string join(const std::vector<ExprRef>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i]->to_string();
  }
  return out;
}

std::string sort_text(const std::vector<SortExpr>& keys) {
  std::string out;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("{} {} {}", keys[i].expr->to_string(), keys[i].asc ? "ASC" : "DESC",
                       keys[i].nulls_first ? "NULLS FIRST" : "NULLS LAST");
  }
  return out;
}

// The text carries its own leading space so that callers can append it directly after a closing
// parenthesis or a count. An unset treatment prints nothing, which keeps it distinct from an
// explicit RESPECT NULLS.
std::string_view null_treatment_text(const std::optional<NullTreatment>& t) {
  if (!t) return "";
  return *t == NullTreatment::kIgnoreNulls ? " IGNORE NULLS" : " RESPECT NULLS";
}

// Takes the next keys.size() expressions of `c` from `pos` into the sort keys' expressions.
void assign_sort_keys(std::vector<SortExpr>& keys, const std::vector<ExprRef>& c, size_t& pos) {
  // Replaces just the expressions; asc and nulls_first stay as copied from the original node.
  // `pos` is left after the last key taken, and `c` must still hold keys.size() entries from it
  // on.
  for (auto& k : keys) k.expr = c[pos++];
}

// Compares the directions and null placement, not the key expressions. Those are among the node's
// children, so Expr::operator== compares them in its walk over the children.
bool same_sort_flags(const std::vector<SortExpr>& a, const std::vector<SortExpr>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].asc != b[i].asc || a[i].nulls_first != b[i].nulls_first) return false;
  }
  return true;
}

std::string escape_text(char32_t c) {
  std::string s;
  base::append_utf8(s, c);
  return s;
}

std::string child_text(const Expr& child, int parent_prec) {
  // Parentheses go around a binary child that binds more loosely than `parent_prec`; an equal
  // level gets none. Under a * (40), the child a + b (30) prints as (a + b), whereas a / b (40) on
  // the left side stays bare.
  if (const auto* b = child.as<BinaryExpr>(); b && precedence(b->op) < parent_prec) {
    return "(" + child.to_string() + ")";
  }
  return child.to_string();
}

// A hash mix: the sums and shifts are meant to wrap modulo 2^64.
KEV_INTENDED_WRAP size_t mix(size_t h, size_t v) {
  // The running hash enters through shifts as well as directly, so the result depends on the order
  // in which values are mixed in. That suits operands, whose order matters.
  return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

bool same(const ExprRef& a, const ExprRef& b) {
  // Two null references are equal and a null never equals a node. The pointer test that follows
  // spares a walk through subtrees both sides share, which is common because rewrites keep
  // unchanged subtrees.
  if (!a || !b) return !a && !b;
  return a == b || *a == *b;
}
bool same(const std::vector<ExprRef>& a, const std::vector<ExprRef>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!same(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

std::string Expr::to_string() const {
  // Printing recurses once per tree level, and trees can be thousands of levels deep, so each
  // level runs through with_stack_room. The other recursive functions here do the same; a new one
  // needs it too.
  return with_stack_room([&]() -> std::string {
    return std::visit(
        [&](const auto& n) -> std::string {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, Column>) {
            return n.flat_name();
          } else if constexpr (std::is_same_v<T, Literal>) {
            return literal_text(n);
          } else if constexpr (std::is_same_v<T, Alias>) {
            return n.expr->to_string() + " AS " + n.name;
          } else if constexpr (std::is_same_v<T, BinaryExpr>) {
            const int p = precedence(n.op);
            // The right operand gets a limit one higher, so that an operator of the same level
            // keeps its parentheses there. For minus (30), a - (b - c) compares 30 < 31 and prints
            // them, while (a - b) - c compares 30 < 30 and prints a - b - c, which reads back as
            // the same tree.
            return fmt::format("{} {} {}", child_text(*n.left, p), query::to_string(n.op),
                               child_text(*n.right, p + 1));
          } else if constexpr (std::is_same_v<T, Like>) {
            std::string s =
                fmt::format("{}{} {} {}", n.expr->to_string(), n.negated ? " NOT" : "",
                            n.case_insensitive ? "ILIKE" : "LIKE", n.pattern->to_string());
            if (n.escape) {
              s += " ESCAPE '";
              base::append_utf8(s, *n.escape);
              s += "'";
            }
            return s;
          } else if constexpr (std::is_same_v<T, Unary>) {
            // The limit 15 lies between AND (10) and the comparisons (20): NOT (a AND b) keeps its
            // parentheses and NOT a = b goes without.
            if (n.kind == UnaryKind::kNot) return "NOT " + child_text(*n.expr, 15);
            // Parenthesized here unconditionally, because child_text adds parentheses to binary
            // children alone and a negated operand would otherwise run into the operator before
            // it.
            if (n.kind == UnaryKind::kNegative) return "(- " + n.expr->to_string() + ")";
            // The limit 21 lies just above the comparisons, so (a = b) IS NULL keeps its
            // parentheses while a + b IS NULL (30) needs none.
            return child_text(*n.expr, 21) + std::string(unary_suffix(n.kind));
          } else if constexpr (std::is_same_v<T, Between>) {
            // With the limit 21 on all three operands, a bound that is itself an AND expression is
            // parenthesized and its AND cannot be taken for the one that separates the bounds.
            return fmt::format("{}{} BETWEEN {} AND {}", child_text(*n.expr, 21),
                               n.negated ? " NOT" : "", child_text(*n.low, 21),
                               child_text(*n.high, 21));
          } else if constexpr (std::is_same_v<T, InList>) {
            return fmt::format("{}{} IN ([{}])", child_text(*n.expr, 21), n.negated ? " NOT" : "",
                               join(n.list));
          } else if constexpr (std::is_same_v<T, Cast>) {
            return fmt::format("{}({} AS {})", n.try_cast ? "TRY_CAST" : "CAST", n.expr->to_string(),
                               n.type.to_string());
          } else if constexpr (std::is_same_v<T, ScalarFunction>) {
            return n.func->display_name(n.args);
          } else if constexpr (std::is_same_v<T, Case>) {
            std::string s = "CASE";
            for (const auto& [w, t] : n.when_then) {
              s += " WHEN " + w->to_string() + " THEN " + t->to_string();
            }
            if (n.else_expr) s += " ELSE " + n.else_expr->to_string();
            return s + " END";
          } else if constexpr (std::is_same_v<T, AggregateFunction>) {
            std::string s =
                fmt::format("{}({}{}){}", aggregate_name(n.func), n.distinct ? "DISTINCT " : "",
                            join(n.args), null_treatment_text(n.null_treatment));
            if (n.filter) s += " FILTER (WHERE " + n.filter->to_string() + ")";
            if (!n.order_by.empty()) s += " ORDER BY [" + sort_text(n.order_by) + "]";
            return s;
          } else {
            // The remaining kind is WindowFunction. With no partition and no order keys it prints
            // an empty OVER ().
            std::string s = fmt::format("{}({}){} OVER (", n.func, join(n.args),
                                        null_treatment_text(n.null_treatment));
            if (!n.partition_by.empty()) s += "PARTITION BY [" + join(n.partition_by) + "]";
            if (!n.order_by.empty()) {
              s += (n.partition_by.empty() ? "" : " ") + ("ORDER BY [" + sort_text(n.order_by) + "]");
            }
            return s + ")";
          }
        },
        node);
  });
}

std::string_view Expr::kind_name() const {
  return std::visit(
      [&](const auto& n) -> std::string_view {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Column>) return "Column";
        if constexpr (std::is_same_v<T, Literal>) return "Literal";
        if constexpr (std::is_same_v<T, Alias>) return "Alias";
        if constexpr (std::is_same_v<T, BinaryExpr>) return "BinaryExpr";
        if constexpr (std::is_same_v<T, Like>) return n.case_insensitive ? "ILike" : "Like";
        if constexpr (std::is_same_v<T, Unary>) return unary_name(n.kind);
        if constexpr (std::is_same_v<T, Between>) return "Between";
        if constexpr (std::is_same_v<T, InList>) return "InList";
        if constexpr (std::is_same_v<T, Cast>) return n.try_cast ? "TryCast" : "Cast";
        if constexpr (std::is_same_v<T, ScalarFunction>) return "ScalarFunction";
        if constexpr (std::is_same_v<T, Case>) return "Case";
        if constexpr (std::is_same_v<T, AggregateFunction>) return "AggregateFunction";
        if constexpr (std::is_same_v<T, WindowFunction>) return "WindowFunction";
        return "?";
      },
      node);
}

// Prints the structure as Kind(payload, child, child), nested. The payload holds what the children
// cannot show, such as the operator, the negation flag or the target type; for aggregates and
// windows it also gives counts, because their children come out as one flat list.
std::string Expr::debug_string() const {
  return with_stack_room([&]() -> std::string {
    std::string payload;
    if (const auto* c = as<Column>()) {
      payload = c->relation ? fmt::format("{}, {}", *c->relation, c->name) : c->name;
    } else if (const auto* l = as<Literal>()) {
      payload = literal_text(*l);
    } else if (const auto* b = as<BinaryExpr>()) {
      payload = std::string(query::to_string(b->op));
    } else if (const auto* c = as<Cast>()) {
      payload = c->type.to_string();
    } else if (const auto* a = as<Alias>()) {
      payload = a->name;
    } else if (const auto* f = as<ScalarFunction>()) {
      payload = std::string(f->func->name());
    } else if (const auto* g = as<AggregateFunction>()) {
      payload = fmt::format("{}, distinct={}, filter={}, order_by={}{}", aggregate_name(g->func),
                            g->distinct, g->filter != nullptr, g->order_by.size(),
                            null_treatment_text(g->null_treatment));
    } else if (const auto* w = as<WindowFunction>()) {
      payload = fmt::format("{}, partition_by={}, order_by={}{}", w->func, w->partition_by.size(),
                            w->order_by.size(), null_treatment_text(w->null_treatment));
    } else if (const auto* k = as<Like>()) {
      payload = fmt::format("negated={}, escape={}", k->negated,
                            k->escape ? escape_text(*k->escape) : "None");
    } else if (const auto* i = as<InList>()) {
      payload = fmt::format("negated={}", i->negated);
    } else if (const auto* w = as<Between>()) {
      payload = fmt::format("negated={}", w->negated);
    }
    std::string s = std::string(kind_name()) + "(" + payload;
    // No separator goes in while the text still ends with the opening parenthesis. A kind without
    // a payload, such as IsNull, thus prints its child directly, as in IsNull(Column(a)), while a
    // BinaryExpr prints its operator, then a comma before each child.
    for (const auto& c : children()) s += (s.back() == '(' ? "" : ", ") + c->debug_string();
    return s + ")";
  });
}

namespace {

// Calls `f` with each child of `e` in order until it returns false; false then. The one statement
// of a node's children and their order: children() lists what this walks.
template <class F>
bool each_child(const Expr& e, F&& f) {
  // std::all_of takes `f` by value, so the callback is copied here. A callback that counts or
  // collects must keep its state behind a reference capture, as those in this file do; state held
  // inside the lambda itself would be lost with the copy.
  const auto all = [&](const std::vector<ExprRef>& v) {
    return std::all_of(v.begin(), v.end(), f);
  };
  const auto sort_keys = [&](const std::vector<SortExpr>& keys) {
    return std::all_of(keys.begin(), keys.end(), [&](const SortExpr& k) { return f(k.expr); });
  };
  return std::visit(
      [&](const auto& n) -> bool {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Column> || std::is_same_v<T, Literal>) {
          return true;
        } else if constexpr (std::is_same_v<T, Alias> || std::is_same_v<T, Unary> ||
                             std::is_same_v<T, Cast>) {
          return f(n.expr);
        } else if constexpr (std::is_same_v<T, BinaryExpr>) {
          return f(n.left) && f(n.right);
        } else if constexpr (std::is_same_v<T, Like>) {
          return f(n.expr) && f(n.pattern);
        } else if constexpr (std::is_same_v<T, Between>) {
          return f(n.expr) && f(n.low) && f(n.high);
        } else if constexpr (std::is_same_v<T, InList>) {
          return f(n.expr) && all(n.list);
        } else if constexpr (std::is_same_v<T, ScalarFunction>) {
          return all(n.args);
        } else if constexpr (std::is_same_v<T, Case>) {
          // Conditions and results alternate, WHEN before its THEN, with ELSE last when there is
          // one. Two branches and an ELSE give five children; with_children recovers them from
          // exactly these positions.
          for (const auto& [w, t] : n.when_then) {
            if (!f(w) || !f(t)) return false;
          }
          return !n.else_expr || f(n.else_expr);
        } else if constexpr (std::is_same_v<T, AggregateFunction>) {
          // Arguments, then the filter, then the sort keys, in one flat sequence with no marks
          // between the groups. That is why operator== compares the group sizes separately and
          // with_children reads the sizes from the original node.
          return all(n.args) && (!n.filter || f(n.filter)) && sort_keys(n.order_by);
        } else {
          return all(n.args) && all(n.partition_by) && sort_keys(n.order_by);
        }
      },
      e.node);
}

}  // namespace

std::vector<ExprRef> Expr::children() const {
  // A first walk counts the children so that the second fills a vector allocated once. The result
  // holds its own references, so the children stay alive even if this node goes away.
  size_t count = 0;
  each_child(*this, [&](const ExprRef&) {
    ++count;
    return true;
  });
  std::vector<ExprRef> out;
  out.reserve(count);
  each_child(*this, [&](const ExprRef& c) {
    out.push_back(c);
    return true;
  });
  return out;
}

ExprRef with_children(const Expr& e, std::vector<ExprRef> c) {
  // The copy keeps everything that is not a child: operators, flags, names, types and metadata.
  // The original node is never changed, since others may share it. `c` must have as many entries
  // as e.children() and the same order; nothing here checks the count. For a Column or Literal the
  // list is ignored and a plain copy results.
  Expr::Node node = e.node;
  std::visit(
      [&](auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Alias> || std::is_same_v<T, Unary> ||
                      std::is_same_v<T, Cast>) {
          n.expr = c[0];
        } else if constexpr (std::is_same_v<T, BinaryExpr>) {
          n.left = c[0], n.right = c[1];
        } else if constexpr (std::is_same_v<T, Like>) {
          n.expr = c[0], n.pattern = c[1];
        } else if constexpr (std::is_same_v<T, Between>) {
          n.expr = c[0], n.low = c[1], n.high = c[2];
        } else if constexpr (std::is_same_v<T, InList>) {
          n.expr = c[0];
          // The first entry is the tested expression and the rest are the list, so this one kind
          // would take on a different list length from `c`, as would ScalarFunction with its
          // arguments.
          n.list.assign(c.begin() + 1, c.end());
        } else if constexpr (std::is_same_v<T, ScalarFunction>) {
          n.args = std::move(c);
        } else if constexpr (std::is_same_v<T, Case>) {
          for (size_t i = 0; i < n.when_then.size(); ++i) {
            // Branch i sits at 2i and 2i + 1. With two branches and an ELSE, the pairs are c[0],
            // c[1] and c[2], c[3], and c.back() is c[4], the ELSE.
            n.when_then[i] = {c[2 * i], c[2 * i + 1]};
          }
          if (n.else_expr) n.else_expr = c.back();
        } else if constexpr (std::is_same_v<T, AggregateFunction>) {
          // `pos` runs through the flat list while the copied node tells how long each group is.
          // The order of these statements has to match each_child, or a filter would land in an
          // argument's place.
          size_t pos = 0;
          for (auto& a : n.args) a = c[pos++];
          if (n.filter) n.filter = c[pos++];
          assign_sort_keys(n.order_by, c, pos);
        } else if constexpr (std::is_same_v<T, WindowFunction>) {
          size_t pos = 0;
          for (auto& a : n.args) a = c[pos++];
          for (auto& p : n.partition_by) p = c[pos++];
          assign_sort_keys(n.order_by, c, pos);
        }
      },
      node);
  return make(std::move(node));
}

// Structural equality: same kind, same payload, then equal children pair by pair. The payload
// comparison comes first, so the two child lists are not built when the nodes already differ. A
// field added to a node that is not a child has to be compared here, or two different expressions
// will count as one.
bool Expr::operator==(const Expr& o) const {
  return with_stack_room([&]() -> bool {
    if (node.index() != o.node.index()) return false;
    return std::visit(
        [&](const auto& n) -> bool {
          using T = std::decay_t<decltype(n)>;
          const T& m = std::get<T>(o.node);
          if constexpr (std::is_same_v<T, Column> || std::is_same_v<T, Literal>) {
            return n == m;
          } else {
            bool payload = true;
            if constexpr (std::is_same_v<T, Alias>) {
              payload = n.name == m.name && n.relation == m.relation && n.metadata == m.metadata;
            }
            if constexpr (std::is_same_v<T, BinaryExpr>) payload = n.op == m.op;
            if constexpr (std::is_same_v<T, Like>) {
              payload = n.negated == m.negated && n.escape == m.escape &&
                        n.case_insensitive == m.case_insensitive;
            }
            if constexpr (std::is_same_v<T, Unary>) payload = n.kind == m.kind;
            if constexpr (std::is_same_v<T, Between> || std::is_same_v<T, InList>) {
              payload = n.negated == m.negated;
            }
            if constexpr (std::is_same_v<T, Cast>)
              payload = n.type == m.type && n.try_cast == m.try_cast;
            if constexpr (std::is_same_v<T, ScalarFunction>) payload = n.func->equals(*m.func);
            if constexpr (std::is_same_v<T, Case>) {
              payload = n.when_then.size() == m.when_then.size() && !n.else_expr == !m.else_expr;
            }
            if constexpr (std::is_same_v<T, AggregateFunction>) {
              // The children are one flat list, so the shape has to match too: an aggregate over a
              // with the filter b and one with the arguments a and b both have the children a, b
              // and differ only in argument count and presence of a filter.
              payload = n.func == m.func && n.distinct == m.distinct && !n.filter == !m.filter &&
                        n.args.size() == m.args.size() && same_sort_flags(n.order_by, m.order_by) &&
                        n.null_treatment == m.null_treatment;
            }
            if constexpr (std::is_same_v<T, WindowFunction>) {
              // Without the sizes, an argument in one node could pair up with a partition key in
              // the other and the two would compare equal.
              payload = n.func == m.func && n.args.size() == m.args.size() &&
                        n.partition_by.size() == m.partition_by.size() &&
                        same_sort_flags(n.order_by, m.order_by) &&
                        n.null_treatment == m.null_treatment;
            }
            return payload && same(children(), o.children());
          }
        },
        node);
  });
}

// Covers less than operator== on purpose of correctness, not completeness: negation flags,
// try_cast, sort flags and an alias's relation are left out, so CAST and TRY_CAST of one operand
// to one type share a hash and are told apart by ==. What may not happen is the reverse: anything
// mixed in here must agree for expressions that compare equal, or hashed lookups miss them.
size_t Expr::hash() const {
  return with_stack_room([&]() -> size_t {
    size_t h = node.index();
    if (const auto* c = as<Column>()) {
      h = mix(h, std::hash<std::string>{}(c->flat_name()));
    } else if (const auto* l = as<Literal>()) {
      h = mix(h, l->value.hash());
      if (l->metadata) {
        for (const auto& [k, v] : *l->metadata) {
          h = mix(mix(h, std::hash<std::string>{}(k)), std::hash<std::string>{}(v));
        }
      }
    } else if (const auto* b = as<BinaryExpr>()) {
      h = mix(h, static_cast<size_t>(b->op));
    } else if (const auto* u = as<Unary>()) {
      h = mix(h, static_cast<size_t>(u->kind));
    } else if (const auto* c = as<Cast>()) {
      h = mix(h, c->type.hash());
    } else if (const auto* f = as<ScalarFunction>()) {
      h = mix(h, std::hash<std::string_view>{}(f->func->name()));
    } else if (const auto* a = as<Alias>()) {
      h = mix(h, std::hash<std::string>{}(a->name));
    } else if (const auto* g = as<AggregateFunction>()) {
      h = mix(mix(h, static_cast<size_t>(g->func)), g->distinct);
    } else if (const auto* w = as<WindowFunction>()) {
      h = mix(h, std::hash<std::string>{}(w->func));
    }
    for (const auto& c : children()) h = mix(h, c->hash());
    return h;
  });
}

// Orders first by kind, in the order of the variant's alternatives, then by content. The result is
// empty when two literals that have to be compared have no order between their values; a caller
// that sorts must decide what that means.
std::optional<std::partial_ordering> Expr::partial_compare(const Expr& o) const {
  return with_stack_room([&]() -> std::optional<std::partial_ordering> {
    if (node.index() != o.node.index()) return node.index() <=> o.node.index();
    if (const auto* l = as<Literal>()) {
      const auto* m = o.as<Literal>();
      auto r = l->value.partial_compare(m->value);
      if (r && *r == 0 && l->metadata != m->metadata) {
        // Equal values told apart by their metadata still need a consistent order.
        return l->metadata < m->metadata ? std::partial_ordering::less
                                         : std::partial_ordering::greater;
      }
      return r;
    }
    if (const auto* c = as<Column>()) {
      const auto* d = o.as<Column>();
      return std::tie(c->relation, c->name) <=> std::tie(d->relation, d->name);
    }
    const auto a = children();
    const auto b = o.children();
    // The first pair of children that differs, or cannot be ordered, decides. Operators and flags
    // are not looked at before this: a = 1 and a < 2 are ordered by their literals.
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
      auto r = a[i]->partial_compare(*b[i]);
      if (!r || *r != 0) return r;
    }
    if (a.size() != b.size()) return a.size() <=> b.size();
    // With all children equal, the printed text settles what is left, such as the operator or a
    // negation. For a < 1 against a = 1 the texts differ at the operator, and '<' sorts before
    // '=', so the first is less.
    return to_string() <=> o.to_string();
  });
}

// ---- constructors -----------------------------------------------------------------------------

namespace {

// Trees the parser accepts can be thousands of levels deep: releasing one node at a time from a
// queue, instead of each node releasing its children from inside its own destructor, keeps the
// stack flat whoever drops the last reference.
// The queue of the outermost release on this thread (a plain pointer: nothing to destroy at
// thread exit, whatever else is released then).
thread_local std::vector<ExprRef>* t_releasing = nullptr;

// Released without reaching further nodes (an empty reference too).
bool is_leaf(const ExprRef& e) { return !e || e->is<Column>() || e->is<Literal>(); }

// Drops `pending` and everything only it holds, one node at a time.
void release(std::vector<ExprRef> pending) {
  // destroy_node calls this just when no queue is running on the thread, so the pointer is never
  // overwritten. From here until the loop ends, each node that dies appends its operands to
  // `pending`.
  t_releasing = &pending;
  while (!pending.empty()) {
    // The reference leaves the vector before it is dropped, because dropping it may push onto this
    // same vector and reallocate it. For ((a + b) + c) + d the queue starts with the left part and
    // d; d goes, then the left part goes and leaves a + b and c, and so on, with the stack no
    // deeper at any step.
    ExprRef next = std::move(pending.back());
    pending.pop_back();
    next.reset();
  }
  // `pending` ends with this call, so the pointer must not outlive the loop; a later release on
  // this thread starts a queue of its own.
  t_releasing = nullptr;
}

// Destroys a node whose last reference went: its operands are moved out first and released
// after it, on the queue when one runs.
void destroy_node(Expr* owned) {
  // A comparison's two operands (the most frequent inner node) are moved out without a list;
  // when both are leaves, releasing them here goes no deeper than their own deletion.
  if (auto* b = std::get_if<BinaryExpr>(&owned->node)) {
    ExprRef left = std::move(b->left);
    ExprRef right = std::move(b->right);
    // The operands were moved out, so the node's destructor finds two null references and cannot
    // descend into them. The memory is not freed here; the shared pointer's control block does
    // that through deallocate.
    owned->~Expr();
    if (t_releasing) {
      t_releasing->push_back(std::move(left));
      t_releasing->push_back(std::move(right));
      return;
    }
    if (is_leaf(left) && is_leaf(right)) return;
    // Not an initializer list: its copies would outlive the queue and release the rest
    // node by node from inside each other.
    std::vector<ExprRef> pending;
    pending.reserve(2);
    pending.push_back(std::move(left));
    pending.push_back(std::move(right));
    release(std::move(pending));
    return;
  }
  std::vector<ExprRef> kids;
  if (!owned->is<Column>() && !owned->is<Literal>()) {
    // children() copies the references, so the node still holds its own. Overwriting the node with
    // an empty Column drops those while `kids` keeps the operands alive, which leaves `kids` as
    // the place where the last references may go.
    kids = owned->children();
    owned->node = Column{};
  }
  owned->~Expr();
  if (t_releasing) {
    for (auto& k : kids) t_releasing->push_back(std::move(k));
    return;
  }
  // Becomes the outermost release on this thread. For a Column or Literal the list is empty and
  // the loop does not run.
  release(std::move(kids));
}

// Allocates a node and its reference count in one block (one allocation a node, not two), and
// destroys the node through destroy_node.
template <class T>
struct ExprAllocator {
  using value_type = T;
  ExprAllocator() = default;
  template <class U>
  ExprAllocator(const ExprAllocator<U>&) {}  // NOLINT: converts like std::allocator
  // Plain std::allocator storage. The type differs from it just in how an Expr is destroyed.
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) { std::allocator<T>().deallocate(p, n); }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  void destroy(U* p) {
    // std::allocate_shared destroys the object through the allocator, so this is where the end of
    // the last reference reaches destroy_node.
    if constexpr (std::is_same_v<U, Expr>) {
      destroy_node(p);
    } else {
      p->~U();
    }
  }
  template <class U>
  bool operator==(const ExprAllocator<U>&) const {
    // The allocator has no state, so memory from one instance can be returned through another,
    // even of a different value type.
    return true;
  }
};

}  // namespace

// The one place that allocates nodes; the helpers below go through it. A node created with
// std::make_shared would skip destroy_node and release its operands recursively from inside its
// destructor.
ExprRef make(Expr::Node node) {
  return std::allocate_shared<Expr>(ExprAllocator<Expr>(), Expr{std::move(node)});
}
ExprRef col(std::string name) { return make(Column{std::nullopt, std::move(name)}); }
ExprRef col(std::string relation, std::string name) {
  return make(Column{std::move(relation), std::move(name)});
}
ExprRef lit(ScalarValue v) { return make(Literal{std::move(v)}); }
ExprRef lit_with_metadata(ScalarValue v, FieldMetadata metadata) {
  std::optional<FieldMetadata> m;
  // Empty metadata is stored as none. Equality compares the optional itself, so a literal with an
  // empty map and one without metadata would otherwise count as different.
  if (!metadata.empty()) m = std::move(metadata);
  return make(Literal{std::move(v), std::move(m)});
}
ExprRef binary(ExprRef l, Operator op, ExprRef r) {
  return make(BinaryExpr{std::move(l), op, std::move(r)});
}
ExprRef and_(ExprRef l, ExprRef r) { return binary(std::move(l), Operator::kAnd, std::move(r)); }
ExprRef or_(ExprRef l, ExprRef r) { return binary(std::move(l), Operator::kOr, std::move(r)); }
ExprRef unary(UnaryKind kind, ExprRef e) { return make(Unary{kind, std::move(e)}); }
ExprRef not_(ExprRef e) { return unary(UnaryKind::kNot, std::move(e)); }
ExprRef cast(ExprRef e, arrow::DataType type) { return make(Cast{std::move(e), std::move(type)}); }
ExprRef try_cast(ExprRef e, arrow::DataType type) {
  return make(Cast{std::move(e), std::move(type), true});
}
ExprRef in_list(ExprRef e, std::vector<ExprRef> list, bool negated) {
  return make(InList{std::move(e), std::move(list), negated});
}
ExprRef alias(ExprRef e, std::string name) {
  return make(Alias{std::move(e), std::nullopt, std::move(name)});
}
ExprRef alias_qualified(ExprRef e, std::optional<std::string> relation, std::string name,
                        std::optional<FieldMetadata> metadata) {
  // As with literals, an empty map becomes none. It matters more here: to_field lets an alias
  // without metadata pass on its input's, whereas a present but empty map would replace them with
  // nothing.
  if (metadata && metadata->empty()) metadata.reset();
  return make(Alias{std::move(e), std::move(relation), std::move(name), std::move(metadata)});
}
// Strips all nested aliases: (a AS b) AS c gives a. The result refers into the tree below `e`, or
// to `e` itself, so it is valid only while that reference lives and is unchanged; copy the ExprRef
// to keep it longer.
const ExprRef& unalias(const ExprRef& e) {
  const ExprRef* cur = &e;
  while (const auto* a = (*cur)->as<Alias>()) cur = &a->expr;
  return *cur;
}

// ---- schema -----------------------------------------------------------------------------------

DFSchema::DFSchema(const arrow::Schema& schema) : fields_(schema.fields()) {}

// Keeps the schema by shared reference instead of copying its fields, and replaces a null one by
// the empty schema so that held_ is set after this constructor. No qualifiers are recorded, so its
// columns are all unqualified.
DFSchema::DFSchema(arrow::SchemaRef schema) : held_(std::move(schema)) {
  if (!held_) held_ = arrow::Schema::empty();
}

// `qualifiers` is either empty, meaning that no field has one, or holds one entry per field in the
// same order, since qualifier(i) indexes it without a check.
DFSchema::DFSchema(std::vector<std::optional<std::string>> qualifiers,
                   std::vector<arrow::Field> fields)
    : qualifiers_(std::move(qualifiers)), fields_(std::move(fields)) {}

const std::optional<std::string>& DFSchema::qualifier(size_t i) const {
  // Returned by reference, so the missing qualifier needs an object that outlives the call.
  static const std::optional<std::string> kNone;
  return qualifiers_.empty() ? kNone : qualifiers_[i];
}

// Scans all fields rather than stopping at the first match, because a second match has to be
// reported as ambiguous. With t.id and u.id in the schema, a bare id fails and u.id resolves to
// the second.
Result<size_t> DFSchema::index_of(const Column& column) const {
  const auto& all = fields();
  std::optional<size_t> found;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].name() != column.name) continue;
    // A reference with a relation needs a field with that same qualifier: t.id does not match an
    // id that has no qualifier. A reference without one matches by name under any qualifier.
    if (column.relation && qualifier(i) != column.relation) continue;
    if (found) {
      return fail(QueryError::schema(
          fmt::format("Ambiguous reference to unqualified field {}", column.name)));
    }
    found = i;
  }
  if (!found) {
    std::string valid;
    for (size_t i = 0; i < all.size(); ++i) {
      if (i) valid += ", ";
      valid += qualifier(i) ? *qualifier(i) + "." + all[i].name() : all[i].name();
    }
    return fail(QueryError::schema(
        fmt::format("No field named {}. Valid fields are {}.", column.flat_name(), valid)));
  }
  return *found;
}

// Computes the type from the tree on each call and stores nothing; repeated questions about
// overlapping trees are what TypeCache is for. The rules for binary operators, aliases and
// negation are repeated in TypeCache::of, so a change to them belongs in both.
Result<arrow::DataType> data_type(const Expr& e, const DFSchema& schema) {
  return with_stack_room([&]() -> Result<arrow::DataType> {
    using arrow::DataType;
    if (const auto* c = e.as<Column>()) {
      TRY_ASSIGN(size_t i, schema.index_of(*c));
      return schema.field(i).type();
    }
    if (const auto* l = e.as<Literal>()) return l->value.data_type();
    if (const auto* a = e.as<Alias>()) return data_type(*a->expr, schema);
    if (const auto* b = e.as<BinaryExpr>()) {
      // The answer does not depend on the operands, so they are not visited, and an unknown column
      // beneath a comparison causes no error here.
      if (is_comparison(b->op) || b->op == Operator::kAnd || b->op == Operator::kOr) {
        return DataType::boolean();
      }
      TRY_ASSIGN(DataType l, data_type(*b->left, schema));
      TRY_ASSIGN(DataType r, data_type(*b->right, schema));
      if (b->op == Operator::kStringConcat) return DataType::utf8();
      if (b->op == Operator::kBitwiseShiftRight) return l;
      return arithmetic_result_type(l, b->op, r);
    }
    if (const auto* u = e.as<Unary>()) {
      if (u->kind == UnaryKind::kNegative) return data_type(*u->expr, schema);
      return DataType::boolean();
    }
    if (e.is<Like>() || e.is<Between>() || e.is<InList>()) return DataType::boolean();
    if (const auto* c = e.as<Cast>()) return c->type;
    if (const auto* f = e.as<ScalarFunction>()) {
      TRY_ASSIGN(arrow::Field field, return_field_of(*f->func, f->args, schema));
      return field.type();
    }
    if (const auto* k = e.as<Case>()) {
      // The results decide the type, not the WHEN conditions. THEN of Int32 with ELSE of Float64
      // gives Float64 through common_type; with no ELSE, the branches alone count.
      std::vector<DataType> types;
      for (const auto& [w, t] : k->when_then) {
        TRY_ASSIGN(DataType d, data_type(*t, schema));
        types.push_back(std::move(d));
      }
      if (k->else_expr) {
        TRY_ASSIGN(DataType d, data_type(*k->else_expr, schema));
        types.push_back(std::move(d));
      }
      return common_type(types, "CASE");
    }
    if (const auto* w = e.as<WindowFunction>()) {
      return fail(QueryError::not_implemented("Window function " + w->func + " is not supported"));
    }
    // Every other kind has returned by now, so as() cannot give null. A new node kind has to be
    // handled above this line. count is Int64 whatever its arguments; min and max take the type of
    // their single argument.
    const auto& g = *e.as<AggregateFunction>();
    if (g.func == AggregateKind::kCount) return DataType::int64();
    if (g.args.size() != 1) {
      return fail(QueryError::plan(fmt::format("{} expects one argument", aggregate_name(g.func))));
    }
    return data_type(*g.args[0], schema);
  });
}

// Tells whether the result may be null, leaning towards true where it cannot be told from the
// operands. Kinds without a rule of their own, such as comparisons, plain casts and aliases, are
// nullable as soon as one child is.
Result<bool> nullable(const Expr& e, const DFSchema& schema) {
  return with_stack_room([&]() -> Result<bool> {
    if (const auto* c = e.as<Column>()) {
      TRY_ASSIGN(size_t i, schema.index_of(*c));
      return schema.field(i).nullable();
    }
    if (const auto* l = e.as<Literal>()) return l->value.is_null();
    if (const auto* u = e.as<Unary>();
        u && u->kind != UnaryKind::kNot && u->kind != UnaryKind::kNegative) {
      return false;
    }
    // TRY_CAST turns a value that does not convert into NULL, so it can produce one from an input
    // that has none.
    if (const auto* c = e.as<Cast>(); c && c->try_cast) return true;
    // min and max over no rows are NULL, whereas count gives 0.
    if (const auto* g = e.as<AggregateFunction>()) return g->func != AggregateKind::kCount;
    if (const auto* k = e.as<Case>()) {
      // Without an ELSE, a row that matches no branch yields NULL. The conditions are left out of
      // the check below, since a NULL condition just fails to match and never becomes the result.
      if (!k->else_expr) return true;
      for (const auto& [w, t] : k->when_then) {
        TRY_ASSIGN(bool n, nullable(*t, schema));
        if (n) return true;
      }
      return nullable(*k->else_expr, schema);
    }
    if (e.is<ScalarFunction>() || e.is<WindowFunction>()) return true;
    for (const auto& c : e.children()) {
      TRY_ASSIGN(bool n, nullable(*c, schema));
      if (n) return true;
    }
    return false;
  });
}

Result<std::pair<std::optional<std::string>, arrow::Field>> to_field(const Expr& e,
                                                                     const DFSchema& schema) {
  return with_stack_room([&]() -> Result<std::pair<std::optional<std::string>, arrow::Field>> {
    if (const auto* c = e.as<Column>()) {
      TRY_ASSIGN(size_t i, schema.index_of(*c));
      // A column keeps its schema field whole, with qualifier, name and metadata.
      return std::pair{schema.qualifier(i), schema.field(i)};
    }
    TRY_ASSIGN(arrow::DataType type, data_type(e, schema));
    TRY_ASSIGN(bool null, nullable(e, schema));
    if (const auto* a = e.as<Alias>()) {
      // Without metadata of its own, an alias passes on what its input carries.
      FieldMetadata metadata;
      if (a->metadata) {
        metadata = *a->metadata;
      } else {
        // Called for the metadata alone; the name and relation come from the alias. With aliases
        // nested in one another, the nearest one below that has metadata supplies them.
        TRY_ASSIGN(auto inner, to_field(*a->expr, schema));
        metadata = inner.second.metadata();
      }
      return std::pair{a->relation,
                       arrow::Field(a->name, std::move(type), null, std::move(metadata))};
    }
    FieldMetadata metadata;
    if (const auto* l = e.as<Literal>(); l && l->metadata) metadata = *l->metadata;
    // An expression without an alias is named by its printed text, so a + 1 becomes a field called
    // by that text and has no qualifier. Apart from columns, aliases and literals, no metadata is
    // carried over: a cast of a column loses that column's.
    return std::pair{std::optional<std::string>(),
                     arrow::Field(e.to_string(), std::move(type), null, std::move(metadata))};
  });
}

// Looks up and stores by node address, so a shared subtree is typed once. The answers hold for
// schema_, which must stay the same for the life of the cache. Errors are returned without being
// stored, so a failing node is tried again on the next call.
Result<arrow::DataType> TypeCache::of(const ExprRef& e) {
  return with_stack_room([&]() -> Result<arrow::DataType> {
    if (auto it = types_.find(e.get()); it != types_.end()) return it->second.second;
    arrow::DataType type;
    // The kinds whose type follows from their children's, as data_type() finds it.
    if (const auto* b = e->as<BinaryExpr>()) {
      if (is_comparison(b->op) || b->op == Operator::kAnd || b->op == Operator::kOr) {
        type = arrow::DataType::boolean();
      } else {
        TRY_ASSIGN(arrow::DataType l, of(b->left));
        TRY_ASSIGN(arrow::DataType r, of(b->right));
        if (b->op == Operator::kStringConcat) {
          type = arrow::DataType::utf8();
        } else if (b->op == Operator::kBitwiseShiftRight) {
          type = l;
        } else {
          TRY_ASSIGN(type, arithmetic_result_type(l, b->op, r));
        }
      }
    } else if (const auto* a = e->as<Alias>()) {
      TRY_ASSIGN(type, of(a->expr));
    } else if (const auto* u = e->as<Unary>(); u && u->kind == UnaryKind::kNegative) {
      TRY_ASSIGN(type, of(u->expr));
    } else {
      // Other kinds are left to data_type, which does not consult the cache for anything beneath
      // them; the node's own type is still remembered.
      TRY_ASSIGN(type, data_type(*e, schema_));
    }
    // The entry keeps a reference to the node next to its type. Without it the node could be freed
    // and a new one allocated at the same address, which would then be given the old node's type.
    types_.emplace(e.get(), std::pair{e, type});
    return type;
  });
}

Result<ExprRef> cast_to(const ExprRef& e, const arrow::DataType& type, const DFSchema& schema) {
  TRY_ASSIGN(arrow::DataType have, data_type(*e, schema));
  // Handing back the same pointer keeps the tree free of needless casts and lets transform_up see
  // that nothing changed.
  if (have == type) return e;
  return cast(e, type);
}

// ---- traversal --------------------------------------------------------------------------------

void visit(const ExprRef& e, const std::function<bool(const ExprRef&)>& f) {
  with_stack_room([&] {
    // A false from the callback skips everything beneath this node; its siblings are still
    // visited, because the inner callback returns true regardless.
    if (!f(e)) return;
    each_child(*e, [&](const ExprRef& c) {
      visit(c, f);
      return true;
    });
  });
}

// Rewrites from the leaves up: `f` sees a node after its children have been replaced. To signal no
// change it must return the very reference it was given, because the test below compares pointers;
// an equal but newly made node causes all its ancestors to be rebuilt. `f` is not applied again to
// what it returns.
Result<ExprRef> transform_up(const ExprRef& e,
                             const std::function<Result<ExprRef>(const ExprRef&)>& f) {
  return with_stack_room([&]() -> Result<ExprRef> {
    // The children's list is made only when one of them changes.
    std::vector<ExprRef> kids;
    // each_child's callback can report no more than stop or go on, so the error travels out
    // through this variable and the remaining children are skipped.
    std::optional<QueryError> failed;
    size_t at = 0;
    each_child(*e, [&](const ExprRef& k) {
      auto n = transform_up(k, f);
      if (!n) {
        failed = std::move(n).error();
        return false;
      }
      if (*n != k) {
        // Filled with all the original children at the first change, so those before `at` are in
        // place and later changes overwrite their own position. If the second of three children
        // changes, the list is old, new, old.
        if (kids.empty()) kids = e->children();
        kids[at] = std::move(*n);
      }
      ++at;
      return true;
    });
    if (failed) return std::unexpected(std::move(*failed));
    // An empty list means that no child changed, and `f` gets the original node, still shared with
    // other trees.
    return f(kids.empty() ? e : with_children(*e, std::move(kids)));
  });
}

// Lists columns parent first and left to right, once per occurrence: a + a gives two entries.
// Callers that need a set remove the duplicates themselves.
std::vector<Column> columns_of(const ExprRef& e) {
  std::vector<Column> out;
  visit(e, [&](const ExprRef& n) {
    if (const auto* c = n->as<Column>()) out.push_back(*c);
    return true;
  });
  return out;
}

}  // namespace query
