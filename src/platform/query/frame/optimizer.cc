/*
 * Rewrites a logical plan in two passes: the first inserts the casts that expressions and join
 * keys need, the second narrows scans and projections to the columns used above them. Both walk
 * the tree by overloads on the node kind and build changed nodes through the checking
 * constructors. A subtree that needs no change comes back as the same pointer, which is how a
 * parent learns that it can return itself too. In the pruning pass, requirements travel down as
 * column positions and new plans travel back up.
 */
#include "platform/query/frame/optimizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

#include "platform/query/frame/table_provider.h"
#include "platform/query/logical/coercion.h"

namespace query::frame {

namespace {

// Tries pointer identity first and falls back to comparison by value, so an expression that was
// rebuilt but is still equal doesn't count as a change.
bool same_exprs(const std::vector<ExprRef>& a, const std::vector<ExprRef>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && !(*a[i] == *b[i])) return false;
  }
  return true;
}

bool same_inputs(const std::vector<LogicalPlanRef>& a, const std::vector<LogicalPlanRef>& b) {
  return a == b;  // identity: rewrites return the very same node when nothing changed
}

// Takes the expressions and inputs in the order and number in which the node gave them, and wraps
// the result through extension() so that its invariants are checked again.
Result<LogicalPlanRef> rebuild_extension(const Extension& e, std::vector<ExprRef> exprs,
                                         std::vector<LogicalPlanRef> inputs) {
  TRY_ASSIGN(UserDefinedLogicalNodeRef node,
             e.node->with_exprs_and_inputs(std::move(exprs), std::move(inputs)));
  return extension(std::move(node));
}

// ---- type coercion ----------------------------------------------------------------------------

class Analyzer {
 public:
  // The original pointer is passed along with the node because the overloads return it when
  // nothing changed; the node reference alone could not give back the shared plan.
  Result<LogicalPlanRef> run(const LogicalPlanRef& plan) {
    return std::visit([&](const auto& n) { return node(plan, n); }, plan->node());
  }

 private:
  Result<std::vector<ExprRef>> coerce_all(const std::vector<ExprRef>& exprs,
                                          const DFSchema& schema) {
    std::vector<ExprRef> out;
    for (const auto& e : exprs) {
      TRY_ASSIGN(ExprRef c, coerce(e, schema));
      out.push_back(std::move(c));
    }
    return out;
  }

  Result<LogicalPlanRef> node(const LogicalPlanRef& plan, const TableScan& scan) {
    const arrow::SchemaRef full = scan.source->schema();
    // Filters may use columns that the scan doesn't project, so they are coerced against the full
    // table schema and not against projected_schema.
    const DFSchema table(
        std::vector<std::optional<std::string>>(full->fields().size(), scan.table_name),
        full->fields());
    TRY_ASSIGN(auto filters, coerce_all(scan.filters, table));
    if (same_exprs(filters, scan.filters)) return plan;
    return table_scan(scan.table_name, scan.source, scan.projection, std::move(filters),
                      scan.fetch);
  }

  Result<LogicalPlanRef> node(const LogicalPlanRef& plan, const SubqueryAlias& a) {
    TRY_ASSIGN(LogicalPlanRef input, run(a.input));
    if (input == a.input) return plan;
    return subquery_alias(std::move(input), a.alias);
  }

  Result<LogicalPlanRef> node(const LogicalPlanRef& plan, const Projection& p) {
    TRY_ASSIGN(LogicalPlanRef input, run(p.input));
    std::vector<ExprRef> exprs;
    for (size_t i = 0; i < p.exprs.size(); ++i) {
      const ExprRef& e = p.exprs[i];
      // Coerced against the rewritten input, so the types seen here are those that the new child
      // really outputs.
      TRY_ASSIGN(ExprRef c, coerce(e, input->schema()));
      // A computed column is named by its text: keep the name it had before the casts.
      if (c != e && !(*c == *e) && !e->is<Alias>() && !e->is<Column>()) {
        // Position i is the same in exprs and in the old schema, which still holds the name from
        // before the cast. Without the alias, a node above that refers to the column by that name
        // would no longer find it.
        c = alias(c, p.schema->field(i).name());
      }
      exprs.push_back(std::move(c));
    }
    if (input == p.input && same_exprs(exprs, p.exprs)) return plan;
    return projection(std::move(input), std::move(exprs));
  }

  Result<LogicalPlanRef> node(const LogicalPlanRef& plan, const Join& j) {
    TRY_ASSIGN(LogicalPlanRef left, run(j.left));
    TRY_ASSIGN(LogicalPlanRef right, run(j.right));
    // Both inputs must be finished first, since the common key types are worked out from their new
    // schemas.
    TRY_ASSIGN(auto on, coerce_join_keys(j.on, left->schema(), right->schema()));
    bool same = left == j.left && right == j.right;
    for (size_t i = 0; same && i < on.size(); ++i) {
      same = on[i].first == j.on[i].first && on[i].second == j.on[i].second;
    }
    if (same) return plan;
    return join(std::move(left), std::move(right), std::move(on), j.join_type);
  }

  Result<LogicalPlanRef> node(const LogicalPlanRef& plan, const Sort& s) {
    TRY_ASSIGN(LogicalPlanRef input, run(s.input));
    std::vector<SortExpr> keys = s.exprs;
    bool same = input == s.input;
    for (SortExpr& k : keys) {
      TRY_ASSIGN(ExprRef c, coerce(k.expr, input->schema()));
      // The comparison has to come before the move on the next line, which replaces the old key
      // expression.
      same = same && c == k.expr;
      k.expr = std::move(c);
    }
    if (same) return plan;
    return sort(std::move(input), std::move(keys));
  }

  Result<LogicalPlanRef> node(const LogicalPlanRef& plan, const Extension& e) {
    const std::vector<LogicalPlanRef> old_inputs = e.node->inputs();
    std::vector<LogicalPlanRef> inputs;
    for (const auto& in : old_inputs) {
      TRY_ASSIGN(LogicalPlanRef n, run(in));
      inputs.push_back(std::move(n));
    }
    // With several inputs the expressions pass through uncoerced, as nothing here tells which
    // input each one refers to.
    std::vector<ExprRef> exprs = e.node->expressions();
    // Expressions of a node over one input refer to that input's columns.
    if (inputs.size() == 1 && !exprs.empty()) {
      TRY_ASSIGN(exprs, coerce_all(exprs, inputs.front()->schema()));
    }
    // The expressions are fetched from the node again because exprs may have been overwritten by
    // the coerced list.
    if (same_inputs(inputs, old_inputs) && same_exprs(exprs, e.node->expressions())) return plan;
    return rebuild_extension(e, std::move(exprs), std::move(inputs));
  }
};

// ---- projection push-down ---------------------------------------------------------------------

using Positions = std::vector<size_t>;  // ascending, distinct

Positions all_positions(const DFSchema& s) {
  Positions out(s.size());
  for (size_t i = 0; i < s.size(); ++i) out[i] = i;
  return out;
}

// Inserts at the sorted place and skips duplicates: adding 3 to {1, 4} gives {1, 3, 4}, and adding
// 4 leaves it alone. Callers compare sizes and index by these lists, so both properties must hold.
void add_position(Positions& p, size_t i) {
  auto it = std::lower_bound(p.begin(), p.end(), i);
  if (it == p.end() || *it != i) p.insert(it, i);
}

Result<void> add_columns_of(Positions& p, const ExprRef& e, const DFSchema& schema) {
  for (const Column& c : columns_of(e)) {
    TRY_ASSIGN(size_t i, schema.index_of(c));
    add_position(p, i);
  }
  return {};
}

// Each node gets the positions of its output columns that its parent uses. The result may carry
// more than was asked for, such as join or sort keys, so positions in a pruned plan can differ
// from the old ones and expressions have to find their columns by name.
class Pruner {
 public:
  Result<LogicalPlanRef> run(const LogicalPlanRef& plan, const Positions& required) {
    return std::visit([&](const auto& n) { return node(plan, n, required); }, plan->node());
  }

 private:
  Result<LogicalPlanRef> node(const LogicalPlanRef& plan, const TableScan& scan,
                              const Positions& required) {
    Positions current;
    if (scan.projection) {
      current = *scan.projection;
    } else {
      current = all_positions(*scan.projected_schema);
    }
    // The positions are distinct and within the current output, so equal counts mean that every
    // column is wanted and the scan can stay.
    if (required.size() == current.size() || current.empty()) return plan;
    std::vector<size_t> kept;
    // Translates output positions into table positions: with the projection {0, 2, 5}, the
    // requirement {1, 2} becomes {2, 5}. The scan's filters need no columns added, as they are
    // checked against the full table.
    for (size_t i : required) kept.push_back(current[i]);
    // A scan keeps one column so that its batches still carry their row counts.
    if (kept.empty()) kept.push_back(current.front());
    return table_scan(scan.table_name, scan.source, std::move(kept), scan.filters, scan.fetch);
  }

  Result<LogicalPlanRef> node(const LogicalPlanRef& plan, const SubqueryAlias& a,
                              const Positions& required) {
    TRY_ASSIGN(LogicalPlanRef input, run(a.input, required));
    if (input == a.input) return plan;
    return subquery_alias(std::move(input), a.alias);
  }

  Result<LogicalPlanRef> node(const LogicalPlanRef& plan, const Projection& p,
                              const Positions& required) {
    std::vector<ExprRef> kept;
    for (size_t i : required) kept.push_back(p.exprs[i]);
    // When the parent needs no column at all, the first expression stays so that the projection
    // still has an output column.
    if (kept.empty() && !p.exprs.empty()) kept.push_back(p.exprs.front());
    Positions needed;
    for (const auto& e : kept) TRY(add_columns_of(needed, e, p.input->schema()));
    // Kept expressions may use no column, as with a literal. The input is then asked for its
    // column 0, so that it is not reduced to nothing.
    if (needed.empty() && p.input->schema().size() > 0) needed.push_back(0);
    TRY_ASSIGN(LogicalPlanRef input, run(p.input, needed));
    if (input == p.input && kept.size() == p.exprs.size()) return plan;
    return projection(std::move(input), std::move(kept));
  }

  Result<LogicalPlanRef> node(const LogicalPlanRef& plan, const Join& j,
                              const Positions& required) {
    const DFSchema& ls = j.left->schema();
    const DFSchema& rs = j.right->schema();
    Positions left;
    Positions right;
    for (size_t i : required) {
      // Splits by the join's layout: with three left columns, the requirement {1, 4} becomes left
      // {1} and right {4 - 3} = {1}.
      if (i < ls.size()) {
        add_position(left, i);
      } else {
        add_position(right, i - ls.size());
      }
    }
    // Key columns are needed to compute the join even if nothing above reads them, so they are
    // added on both sides.
    for (const auto& [l, r] : j.on) {
      TRY(add_columns_of(left, l, ls));
      TRY(add_columns_of(right, r, rs));
    }
    TRY_ASSIGN(LogicalPlanRef new_left, run(j.left, left));
    TRY_ASSIGN(LogicalPlanRef new_right, run(j.right, right));
    if (new_left == j.left && new_right == j.right) return plan;
    return join(std::move(new_left), std::move(new_right), j.on, j.join_type);
  }

  Result<LogicalPlanRef> node(const LogicalPlanRef& plan, const Sort& s,
                              const Positions& required) {
    // A sort has the same columns as its input, so the required positions carry over unchanged and
    // only the key columns are added.
    Positions needed = required;
    for (const SortExpr& k : s.exprs) TRY(add_columns_of(needed, k.expr, s.input->schema()));
    TRY_ASSIGN(LogicalPlanRef input, run(s.input, needed));
    if (input == s.input) return plan;
    return sort(std::move(input), s.exprs);
  }

  Result<LogicalPlanRef> node(const LogicalPlanRef& plan, const Extension& e,
                              const Positions& required) {
    const std::vector<LogicalPlanRef> old_inputs = e.node->inputs();
    auto necessary = e.node->necessary_children_exprs(required);
    // Checked before the loop, which indexes this list by input number. A mismatch is an error in
    // the node's implementation and is reported as internal.
    if (necessary && necessary->size() != old_inputs.size()) {
      return fail(
          QueryError::internal(fmt::format("{} named necessary columns for {} inputs but has {}",
                                           e.node->name(), necessary->size(), old_inputs.size())));
    }
    std::vector<LogicalPlanRef> inputs;
    for (size_t k = 0; k < old_inputs.size(); ++k) {
      const DFSchema& s = old_inputs[k]->schema();
      Positions want;
      if (necessary) {
        for (size_t i : (*necessary)[k]) {
          if (i >= s.size()) {
            return fail(QueryError::internal(fmt::format(
                "{} needs column {} of an input of {} columns", e.node->name(), i, s.size())));
          }
          // Going through add_position restores ascending, distinct order even if the node lists
          // its columns differently.
          add_position(want, i);
        }
      } else {
        want = all_positions(s);
      }
      TRY_ASSIGN(LogicalPlanRef n, run(old_inputs[k], want));
      inputs.push_back(std::move(n));
    }
    if (same_inputs(inputs, old_inputs)) return plan;
    return rebuild_extension(e, e.node->expressions(), std::move(inputs));
  }
};

}  // namespace

Result<LogicalPlanRef> analyze(const LogicalPlanRef& plan, const exec::SessionState&) {
  Analyzer a;
  return a.run(plan);
}

Result<LogicalPlanRef> optimize_projections(const LogicalPlanRef& plan) {
  Pruner p;
  // The root is asked for all its columns, so the plan's own output isn't narrowed; only columns
  // that get dropped somewhere further down can go.
  return p.run(plan, all_positions(plan->schema()));
}

Result<LogicalPlanRef> optimize(const LogicalPlanRef& plan, const exec::SessionState& state) {
  // Pruning works on the coerced tree, so the columns it collects come from the final expressions.
  // An error during coercion ends the run before any pruning.
  TRY_ASSIGN(LogicalPlanRef analyzed, analyze(plan, state));
  return optimize_projections(analyzed);
}

}  // namespace query::frame
