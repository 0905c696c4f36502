#include "platform/query/logical/simplify.h"

#include <fmt/format.h>

#include <cmath>

#include "platform/arrow/record_batch.h"
#include "platform/query/common/stack.h"
#include "platform/query/logical/functions.h"
#include "platform/query/physical/expr.h"

namespace query {
namespace {

bool is_literal(const ExprRef& e) { return e->is<Literal>(); }

std::optional<bool> bool_literal(const ExprRef& e) {
  const auto* l = e->as<Literal>();
  if (!l || l->value.data_type().id() != arrow::TypeId::kBoolean || l->value.is_null()) {
    return std::nullopt;
  }
  return l->value.bool_value();
}

ExprRef bool_lit(bool v) { return lit(ScalarValue::boolean(v)); }

// `n` evaluates without a batch given that its children do (they are literals): no column,
// aggregate, window or volatile call at `n` itself.
bool is_constant_node(const ExprRef& n) {
  if (n->is<Column>() || n->is<AggregateFunction>() || n->is<WindowFunction>()) return false;
  if (const auto* f = n->as<ScalarFunction>();
      f && f->func->signature().volatility == Volatility::kVolatile) {
    return false;
  }
  for (const auto& c : n->children()) {
    if (!is_literal(c)) return false;
  }
  return true;
}

Result<ExprRef> fold_constants(const ExprRef& e, int64_t query_start_ns) {
  return transform_up(e, [&](const ExprRef& n) -> Result<ExprRef> {
    if (auto at = now_at(*n, query_start_ns)) return lit(std::move(*at));
    // Children are folded first, so a constant node is one whose children all became literals.
    if (is_literal(n) || !is_constant_node(n)) return n;
    auto v = evaluate_constant(n);
    if (v) return lit(std::move(*v));
    if (const auto* c = n->as<Cast>(); c && !c->try_cast && is_literal(c->expr)) {
      return fail(v.error());
    }
    return n;  // leave it for execution to report
  });
}

// Whether evaluating `e` may fail on some batch: arithmetic (overflow, division by zero), casts
// and function calls may; columns, literals and the predicates built of them may not. A rule that
// drops or decides such an expression would turn the error into a value.
bool may_fail(const ExprRef& e) {
  bool fails = false;
  visit(e, [&](const ExprRef& n) {
    if (fails) return false;
    if (const auto* b = n->as<BinaryExpr>()) {
      fails = is_arithmetic(b->op) || b->op == Operator::kBitwiseShiftRight;
    } else if (const auto* u = n->as<Unary>()) {
      fails = u->kind == UnaryKind::kNegative;
    } else {
      fails = n->is<Cast>() || n->is<ScalarFunction>() || n->is<AggregateFunction>() ||
              n->is<WindowFunction>() || n->is<Case>();
    }
    return !fails;
  });
  return fails;
}

ExprRef rewrite(const ExprRef& n, const DFSchema& schema) {
  if (const auto* b = n->as<BinaryExpr>()) {
    const auto l = bool_literal(b->left);
    const auto r = bool_literal(b->right);
    // A literal on the left decides before the right side runs (evaluation skips it too); one on
    // the right decides only when the left side cannot fail.
    if (b->op == Operator::kAnd) {
      if (l == true) return b->right;
      if (r == true) return b->left;
      if (l == false || (r == false && !may_fail(b->left))) return bool_lit(false);
      if (*b->left == *b->right) return b->left;
    }
    if (b->op == Operator::kOr) {
      if (l == false) return b->right;
      if (r == false) return b->left;
      if (l == true || (r == true && !may_fail(b->left))) return bool_lit(true);
      if (*b->left == *b->right) return b->left;
    }
  }
  if (const auto* u = n->as<Unary>()) {
    if (u->kind == UnaryKind::kNot) {
      if (const auto* inner = u->expr->as<Unary>(); inner && inner->kind == UnaryKind::kNot) {
        return inner->expr;
      }
      // NOT (a < b) == a >= b also for nulls (both sides are null together), but not for
      // floats: NOT (NaN < 1) is true while NaN >= 1 is false.
      if (const auto* b = u->expr->as<BinaryExpr>(); b && negate(b->op)) {
        auto t = data_type(*b->left, schema);
        if (t && !t->is_floating()) return binary(b->left, *negate(b->op), b->right);
      }
      if (const auto* inner = u->expr->as<Unary>()) {
        switch (inner->kind) {
          case UnaryKind::kIsNull:
            return unary(UnaryKind::kIsNotNull, inner->expr);
          case UnaryKind::kIsNotNull:
            return unary(UnaryKind::kIsNull, inner->expr);
          case UnaryKind::kIsTrue:
            return unary(UnaryKind::kIsNotTrue, inner->expr);
          case UnaryKind::kIsNotTrue:
            return unary(UnaryKind::kIsTrue, inner->expr);
          case UnaryKind::kIsFalse:
            return unary(UnaryKind::kIsNotFalse, inner->expr);
          case UnaryKind::kIsNotFalse:
            return unary(UnaryKind::kIsFalse, inner->expr);
          default:
            break;
        }
      }
    }
    if (u->kind == UnaryKind::kIsNull || u->kind == UnaryKind::kIsNotNull) {
      auto can_be_null = nullable(*u->expr, schema);
      if (can_be_null && !*can_be_null && !may_fail(u->expr)) {
        return bool_lit(u->kind == UnaryKind::kIsNotNull);
      }
    }
  }
  return n;
}

Result<ExprRef> apply_rules(const ExprRef& e, const DFSchema& schema) {
  return transform_up(e, [&](const ExprRef& n) -> Result<ExprRef> { return rewrite(n, schema); });
}

Result<ExprRef> canonicalize(const ExprRef& e) {
  return transform_up(e, [](const ExprRef& n) -> Result<ExprRef> {
    const auto* b = n->as<BinaryExpr>();
    if (!b || !is_comparison(b->op)) return n;
    if (is_literal(b->left) && !is_literal(b->right)) {
      return binary(b->right, *mirror(b->op), b->left);
    }
    if (b->left->is<Column>() && b->right->is<Column>()) {
      auto order = b->left->partial_compare(*b->right);
      if (order && *order < 0) return binary(b->right, *mirror(b->op), b->left);
    }
    return n;
  });
}

Result<ExprRef> shorten_in_lists(const ExprRef& e) {
  return transform_up(e, [](const ExprRef& n) -> Result<ExprRef> {
    const auto* in = n->as<InList>();
    if (!in || in->list.empty()) return n;
    const Operator cmp = in->negated ? Operator::kNotEq : Operator::kEq;
    const Operator join = in->negated ? Operator::kAnd : Operator::kOr;
    if (in->list.size() == 1) return binary(in->expr, cmp, in->list[0]);
    if (in->list.size() > 3 || !in->expr->is<Column>()) return n;
    ExprRef out = binary(in->expr, cmp, in->list[0]);
    for (size_t i = 1; i < in->list.size(); ++i) {
      out = binary(out, join, binary(in->expr, cmp, in->list[i]));
    }
    return out;
  });
}

// Whether the subject of `g` may hold NaN next to its bounds (every float column, unless told).
bool may_hold_nan(const Guarantee& g) {
  const auto& bound = g.min ? g.min : g.max;
  return g.may_hold_nan && bound && bound->data_type().is_floating();
}

// What a guarantee says of `x op v` for the non-null values of x: true for all, false for all,
// or undecided.
std::optional<bool> decide(const Guarantee& g, Operator op, const ScalarValue& v) {
  if (!g.min || !g.max || v.is_null()) return std::nullopt;
  // Bounds order NaN apart from every number; IEEE comparisons do not.
  if (v.is_nan() || g.min->is_nan() || g.max->is_nan()) return std::nullopt;
  if (v.data_type().id() == arrow::TypeId::kFloat16 || g.min->data_type().id() == arrow::TypeId::kFloat16) {
    return std::nullopt;
  }
  const auto lo = g.min->partial_compare(v);  // min vs v
  const auto hi = g.max->partial_compare(v);  // max vs v
  if (!lo || !hi) return std::nullopt;
  const bool point = *lo == 0 && *hi == 0;
  switch (op) {
    case Operator::kEq:
      if (*lo > 0 || *hi < 0) return false;
      if (point) return true;
      break;
    case Operator::kNotEq:
      if (*lo > 0 || *hi < 0) return true;
      if (point) return false;
      break;
    case Operator::kLt:
      if (*hi < 0) return true;
      if (*lo >= 0) return false;
      break;
    case Operator::kLtEq:
      if (*hi <= 0) return true;
      if (*lo > 0) return false;
      break;
    case Operator::kGt:
      if (*lo > 0) return true;
      if (*hi <= 0) return false;
      break;
    case Operator::kGtEq:
      if (*lo >= 0) return true;
      if (*hi < 0) return false;
      break;
    default:
      break;
  }
  return std::nullopt;
}

const Guarantee* find_guarantee(const std::vector<Guarantee>& gs, const ExprRef& e) {
  for (const auto& g : gs) {
    if (*g.expr == *e) return &g;
  }
  return nullptr;
}

ExprRef null_bool() { return lit(*ScalarValue::null_of(arrow::DataType::boolean())); }

// `positive`: nulls and false are alike here (the root of a filter, and AND/OR operands below it).
ExprRef apply_guarantees(const ExprRef& e, const std::vector<Guarantee>& gs, bool positive) {
  return with_stack_room([&]() -> ExprRef {
    if (const auto* b = e->as<BinaryExpr>();
        b && (b->op == Operator::kAnd || b->op == Operator::kOr)) {
      ExprRef l = apply_guarantees(b->left, gs, positive);
      ExprRef r = apply_guarantees(b->right, gs, positive);
      if (l == b->left && r == b->right) return e;
      return binary(l, b->op, r);
    }
    if (const auto* u = e->as<Unary>()) {
      if (u->kind == UnaryKind::kIsNull || u->kind == UnaryKind::kIsNotNull) {
        if (const Guarantee* g = find_guarantee(gs, u->expr)) {
          if (g->nulls == Guarantee::Nulls::kAlwaysNull)
            return bool_lit(u->kind == UnaryKind::kIsNull);
          if (g->nulls == Guarantee::Nulls::kNeverNull)
            return bool_lit(u->kind == UnaryKind::kIsNotNull);
        }
        return e;
      }
      // Below any other operator, a null is not a false: fold only exact results.
      ExprRef x = apply_guarantees(u->expr, gs, false);
      return x == u->expr ? e : unary(u->kind, x);
    }
    const ExprRef* subject = nullptr;
    std::optional<bool> d;  // the outcome on the non-null values of the subject, when decided
    const Guarantee* g = nullptr;
    if (const auto* b = e->as<BinaryExpr>(); b && is_comparison(b->op)) {
      // `column op literal`, or the mirrored form a literal folded on the left leaves.
      const bool flipped = b->left->is<Literal>();
      subject = flipped ? &b->right : &b->left;
      const auto* l = (flipped ? b->left : b->right)->as<Literal>();
      g = find_guarantee(gs, *subject);
      if (!g || !l) return e;
      if (g->nulls != Guarantee::Nulls::kAlwaysNull) {
        d = decide(*g, flipped ? *mirror(b->op) : b->op, l->value);
      }
    } else if (const auto* w = e->as<Between>()) {
      subject = &w->expr;
      const auto* lo = w->low->as<Literal>();
      const auto* hi = w->high->as<Literal>();
      g = find_guarantee(gs, *subject);
      if (!g || !lo || !hi) return e;
      if (g->nulls != Guarantee::Nulls::kAlwaysNull) {
        const auto above = decide(*g, Operator::kGtEq, lo->value);
        const auto below = decide(*g, Operator::kLtEq, hi->value);
        if (above == false || below == false) {
          d = false;
        } else if (above == true && below == true) {
          d = true;
        }
        if (d && w->negated) d = !*d;
      }
    } else if (const auto* in = e->as<InList>()) {
      subject = &in->expr;
      g = find_guarantee(gs, *subject);
      if (!g) return e;
      if (g->nulls != Guarantee::Nulls::kAlwaysNull) {
        // True once one item surely matches; false only when every item surely misses (a null
        // item leaves that undecided).
        bool all_miss = true;
        for (const auto& item : in->list) {
          const auto* l = item->as<Literal>();
          const auto hit = l ? decide(*g, Operator::kEq, l->value) : std::nullopt;
          if (hit == true) {
            d = true;
            break;
          }
          if (hit != false) all_miss = false;
        }
        if (!d && all_miss) d = false;
        if (d && in->negated) d = !*d;
      }
    } else {
      return e;
    }
    if (g->nulls == Guarantee::Nulls::kAlwaysNull) return null_bool();
    // A NaN row answers false (true for `<>`, NOT BETWEEN and NOT IN): a decision it would
    // contradict is no decision.
    if (d && may_hold_nan(*g)) {
      bool nan_answer = false;
      if (const auto* b = e->as<BinaryExpr>()) nan_answer = b->op == Operator::kNotEq;
      if (const auto* w = e->as<Between>()) nan_answer = w->negated;
      if (const auto* in = e->as<InList>()) nan_answer = in->negated;
      if (*d != nan_answer) d.reset();
    }
    if (!d) return e;
    if (g->nulls == Guarantee::Nulls::kNeverNull) return bool_lit(*d);
    // Possibly null: the result is `d` or null on each row.
    if (positive) return *d ? unary(UnaryKind::kIsNotNull, *subject) : bool_lit(false);
    return e;
  });
}

// In a filter a null row is dropped like a false one: a null literal at the top, or under the
// AND/OR chain at the top, may become false.
ExprRef nulls_as_false(const ExprRef& e) {
  return with_stack_room([&]() -> ExprRef {
    if (const auto* l = e->as<Literal>();
        l && l->value.is_null() &&
        (l->value.data_type().id() == arrow::TypeId::kBoolean || l->value.data_type().is_null())) {
      return bool_lit(false);
    }
    if (const auto* b = e->as<BinaryExpr>();
        b && (b->op == Operator::kAnd || b->op == Operator::kOr)) {
      ExprRef l = nulls_as_false(b->left);
      ExprRef r = nulls_as_false(b->right);
      if (l == b->left && r == b->right) return e;
      return binary(l, b->op, r);
    }
    return e;
  });
}

}  // namespace

Result<ScalarValue> evaluate_constant(const ExprRef& e) {
  const DFSchema empty;
  TRY_ASSIGN(PhysicalExprRef p, create_physical_expr(e, empty));
  arrow::RecordBatchOptions options;
  options.row_count = 1;
  TRY_ASSIGN(arrow::RecordBatch one, arrow::RecordBatch::make(arrow::Schema::empty(), {}, options));
  TRY_ASSIGN(ColumnarValue v, p->evaluate(one));
  if (const auto* s = std::get_if<ScalarValue>(&v)) return *s;
  return ScalarValue::from_array(*std::get<arrow::ArrayRef>(v), 0);
}

Result<ExprRef> simplify(const ExprRef& e, const DFSchema& schema, const ExecutionProps& props,
                         SimplifyOptions options) {
  options.query_start_ns = props.query_start_ns();
  return simplify(e, schema, options);
}

Result<ExprRef> simplify(const ExprRef& e, const DFSchema& schema, const SimplifyOptions& options) {
  // Read once, so every now() of the expression folds to one instant.
  const int64_t start_ns =
      options.query_start_ns.value_or(ExecutionProps::starting_now().query_start_ns());
  ExprRef cur = e;
  if (options.canonicalize) {
    TRY_ASSIGN(cur, canonicalize(cur));
  }
  for (int cycle = 0; cycle < options.max_cycles; ++cycle) {
    TRY_ASSIGN(ExprRef folded, fold_constants(cur, start_ns));
    TRY_ASSIGN(ExprRef next, apply_rules(folded, schema));
    const bool done = *next == *cur;
    cur = std::move(next);
    if (done) break;
  }
  TRY_ASSIGN(cur, shorten_in_lists(cur));
  if (!options.guarantees.empty()) {
    cur = apply_guarantees(cur, options.guarantees, options.in_filter);
    TRY_ASSIGN(cur, fold_constants(cur, start_ns));
    TRY_ASSIGN(cur, apply_rules(cur, schema));
  }
  if (options.in_filter) {
    if (ExprRef f = nulls_as_false(cur); f != cur) {
      TRY_ASSIGN(cur, apply_rules(f, schema));
    }
  }
  return cur;
}

}  // namespace query
