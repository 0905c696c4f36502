/*
 * Removes Nested nodes from an expression tree in place, so that trees can be compared without
 * regard to written parentheses. strip_parentheses() unwraps the node it is given and then visits
 * it with Stripper, whose overloads call back into strip_parentheses() for the children, directly
 * or through the small strip helpers. The recursion ends at nodes that reach the catch-all
 * overload.
 */
#include "platform/query/parser/test_util.h"

namespace query::sql::testing {

namespace {

void strip_box(Box<Expr>& b) { strip_parentheses(*b); }
void strip_opt(std::optional<Box<Expr>>& b) {
  if (b) strip_parentheses(**b);
}
void strip_all(std::vector<Expr>& v) {
  for (Expr& e : v) strip_parentheses(e);
}

// Only the parts of a query the tests build: a plain SELECT's items and WHERE.
void strip_query(Query& q) {
  if (auto* select = std::get_if<Select>(&q.body.node)) {
    for (SelectItem& item : select->projection) {
      // An item may carry no expression, in which case there is nothing to strip.
      if (item.expr) strip_parentheses(*item.expr);
    }
    if (select->selection) strip_parentheses(*select->selection);
  }
}

struct Stripper {
  void operator()(CompoundFieldAccess& n) const {
    // The root goes first: while it is still wrapped in Nested, the loop below could not see an
    // inner chain.
    strip_box(n.root);
    // (a[1])[2] without its parentheses is the single chain a[1][2].
    while (auto* inner = std::get_if<CompoundFieldAccess>(&n.root->node)) {
      // The inner steps come first because they apply first: [1] followed by the outer [2] gives
      // [1][2].
      std::vector<AccessStep> chain = std::move(inner->chain);
      chain.insert(chain.end(), n.chain.begin(), n.chain.end());
      // inner lives inside n.root, so its root is moved to a local before n.root is overwritten.
      Box<Expr> root = std::move(inner->root);
      n.root = std::move(root);
      n.chain = std::move(chain);
    }
    for (AccessStep& s : n.chain) {
      strip_opt(s.subscript.index);
      strip_opt(s.subscript.upper);
      strip_opt(s.subscript.stride);
    }
  }
  void operator()(IsTest& n) const { strip_box(n.expr); }
  void operator()(IsDistinctFrom& n) const {
    strip_box(n.left);
    strip_box(n.right);
  }
  void operator()(InList& n) const {
    strip_box(n.expr);
    strip_all(n.list);
  }
  void operator()(InSubquery& n) const {
    strip_box(n.expr);
    strip_query(*n.subquery);
  }
  void operator()(Exists& n) const { strip_query(*n.subquery); }
  void operator()(Subquery& n) const { strip_query(*n.query); }
  void operator()(Extract& n) const { strip_box(n.expr); }
  void operator()(CeilFloor& n) const { strip_box(n.expr); }
  void operator()(Position& n) const {
    strip_box(n.needle);
    strip_box(n.haystack);
  }
  void operator()(Substring& n) const {
    strip_box(n.expr);
    strip_opt(n.from);
    strip_opt(n.length);
  }
  void operator()(Trim& n) const {
    strip_opt(n.what);
    strip_box(n.expr);
    strip_all(n.characters);
  }
  void operator()(InUnnest& n) const {
    strip_box(n.expr);
    strip_box(n.array);
  }
  void operator()(Between& n) const {
    strip_box(n.expr);
    strip_box(n.low);
    strip_box(n.high);
  }
  void operator()(BinaryOp& n) const {
    strip_box(n.left);
    strip_box(n.right);
  }
  void operator()(Like& n) const {
    strip_box(n.expr);
    strip_box(n.pattern);
  }
  void operator()(AnyAll& n) const {
    strip_box(n.left);
    strip_box(n.right);
  }
  void operator()(UnaryOp& n) const { strip_box(n.expr); }
  void operator()(Cast& n) const { strip_box(n.expr); }
  void operator()(AtTimeZone& n) const {
    strip_box(n.timestamp);
    strip_box(n.zone);
  }
  void operator()(Collate& n) const { strip_box(n.expr); }
  void operator()(Function& n) const {
    for (FunctionArg& a : n.args) {
      // A wildcard argument holds no expression and is passed over.
      if (auto* e = std::get_if<Box<Expr>>(&a.arg)) strip_box(*e);
    }
    strip_opt(n.filter);
    if (n.over) {
      strip_all((*n.over)->partition_by);
      for (OrderByExpr& o : (*n.over)->order_by) strip_parentheses(o.expr);
    }
  }
  void operator()(Case& n) const {
    strip_opt(n.operand);
    for (CaseWhen& b : n.branches) {
      strip_parentheses(b.condition);
      strip_parentheses(b.result);
    }
    strip_opt(n.else_result);
  }
  void operator()(Tuple& n) const { strip_all(n.items); }
  void operator()(Convert& n) const { strip_box(n.expr); }
  void operator()(IsNormalized& n) const { strip_box(n.expr); }
  void operator()(MemberOf& n) const {
    strip_box(n.value);
    strip_box(n.array);
  }
  void operator()(Array& n) const { strip_all(n.items); }
  void operator()(Interval& n) const { strip_box(n.value); }
  // Chosen when no overload above matches the node type. A new node type with child expressions
  // needs its own overload, since it would compile with this one and keep its inner parentheses.
  void operator()(auto&) const {}
};

}  // namespace

void strip_parentheses(Expr& e) {
  // A loop, because parentheses can be doubled: ((a)) takes two rounds to reach a.
  while (auto* nested = std::get_if<Nested>(&e.node)) {
    // The inner expression is owned by e, so it is moved out to a local before the assignment
    // destroys the Nested node around it.
    Expr inner = std::move(*nested->expr);
    e = std::move(inner);
  }
  std::visit(Stripper{}, e.node);
}

}  // namespace query::sql::testing
