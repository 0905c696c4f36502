// Filters planned once per table version and shape. Queries that differ only in their literals
// (`rt >= 10.5 AND rt <= 11.2`, then `rt >= 20.1 AND rt <= 20.8`) share the shape
// `rt >= ?f AND rt <= ?f`; the planned form of the first is kept with its literals as slots, and
// each later query puts its own literals into the slots, converted to the slot's type by the
// same rule the planner converts literals with.
//
//   auto shape = filter_shape(text);                 // nullopt: plan the text afresh
//   if (auto hit = templates.bind(shape->key, shape->params)) use(*hit);
//   ...plan text...; templates.insert(shape->key, planned, shape->params);
//
// A planned filter becomes a template only when each literal of the text shows up in it exactly
// once and no two literals can be mistaken for each other; a planner that folded, merged or
// dropped a literal leaves the shape to be planned afresh every time. A literal that does not
// convert to its slot's type is never bound: the query is planned afresh (and fails as the
// planner fails). The templates of one version are kept with that version, so no template
// outlives it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/query/common/scalar_value.h"
#include "platform/query/logical/expr.h"
#include "platform/query/physical/expr.h"
#include "torvo/sql/planner.h"

namespace torvo::scan {

struct FilterShape {
  // The text with each literal replaced by its kind: ?i (integer), ?f (decimal), ?s (string).
  std::string key;
  // The literals as the planner reads them: Int64, Float64 or Utf8.
  std::vector<query::ScalarValue> params;
};

// Nullopt for a text whose literals are not told apart safely here (comments, function calls,
// which may not give the same value twice) or that has no literal at all.
std::optional<FilterShape> filter_shape(std::string_view text);

// The text a shape stands for: each marker of the key in turn replaced by its literal (?i a
// decimal integer, ?f a decimal in fixed notation, ?s a quoted string). Nullopt when markers and
// literals do not pair up in number and kind.
std::optional<std::string> filter_text(const FilterShape& shape);

// Whether filter_shape(filter_text(shape)) gives `shape` back, for a key that filter_shape made:
// each literal is of its marker's kind and is written as the shape reads it (an integer of 0 or
// more, a decimal from 2^-1000 on that is not whole, any string). Cheap: no text is made.
bool reads_back(const FilterShape& shape);

// The clauses of a shape whose text the planner reads as comparisons of bare columns with
// literals joined by AND, for FilterPlanner::comparisons_filter: each clause `name op ?k`, with a
// name that reads as an identifier (ASCII lower case, not a keyword: query::sql::
// reads_as_identifier), an operator of = == != <> < <= > >=, spaces around it or none, " AND "
// (any case, spaces around) between clauses, at most 16 clauses, and each literal as reads_back
// takes it (a string valid UTF-8). Nullopt for every other shape, which is planned from its text.
// Views into `shape`.
std::optional<std::vector<sql::ColumnComparison>> plain_comparisons(const FilterShape& shape);

class FilterTemplate;

// A filter put together from a template: the planned expression, the template and the value
// each of the template's slots took, in the template's slot order.
struct BoundFilter {
  query::ExprRef expr;
  std::shared_ptr<const FilterTemplate> from;
  std::vector<query::ScalarValue> values;
};

// A planned filter with the literal nodes that take the shape's literals. Its compiled forms
// are kept too: a read compiles its filter for the schema of the columns it reads, and a filter
// of the same template over the same schema object compiles to the same nodes but for the
// literals, which take the new values.
class FilterTemplate {
 public:
  // Nullopt when `planned` does not hold each of `params` exactly once, as itself or converted
  // to a column's type.
  static std::optional<FilterTemplate> make(const query::ExprRef& planned,
                                            const std::vector<query::ScalarValue>& params);

  // `planned` with `params` in its slots; nullopt when a literal does not take its slot's type.
  std::optional<query::ExprRef> bind(const std::vector<query::ScalarValue>& params) const;

  // The column paths each filter of this template reads (sql::columns_in_expr).
  const std::vector<std::string>& columns() const { return columns_; }

  // `bound` (of this template) compiled for an input of `schema`: the form kept for that
  // schema object with `bound`'s values in its literals; nullopt when none is kept.
  std::optional<query::PhysicalExprRef> compiled(const BoundFilter& bound,
                                                 const arrow::SchemaRef& schema) const;
  // Whether a compiled form is kept for `schema` (compiled() may still refuse a binding).
  bool has_compiled(const arrow::SchemaRef& schema) const;
  // Keeps `physical`, `bound.expr` compiled for `schema`, when each value of `bound` is the
  // value of exactly one of its literals and those literals can take other values.
  void keep_compiled(const BoundFilter& bound, const arrow::SchemaRef& schema,
                     const query::PhysicalExprRef& physical) const;

 private:
  friend class FilterTemplates;
  // Each slot's value from `params`, converted to the slot's type, in slot order; nullopt as
  // bind() refuses.
  std::optional<std::vector<query::ScalarValue>> slot_values(
      const std::vector<query::ScalarValue>& params) const;
  std::optional<query::ExprRef> bind_values(const std::vector<query::ScalarValue>& values) const;
  // `e` (planned_ or a node of it) with the values in its slots, rebuilding only the nodes
  // above a slot.
  query::ExprRef rebind(const query::ExprRef& e,
                        const std::vector<query::ScalarValue>& values) const;
  // Fills above_slots_ with the nodes of `e` above a slot; false (and stops) deeper than
  // kMaxRebindDepth.
  bool find_above_slots(const query::ExprRef& e, size_t depth);

  struct Slot {
    size_t param;
    query::ScalarValue planned;  // the literal as planned, of the slot's type
  };
  // A compiled form: for each slot in slot order, the literal node that takes its value.
  struct Compiled {
    arrow::SchemaRef schema;  // held, so that no other schema takes its address
    query::PhysicalExprRef expr;
    std::vector<const query::PhysicalExpr*> slot_nodes;
  };
  struct CompiledForms {
    static constexpr size_t kMax = 4;
    std::mutex mu;
    std::vector<Compiled> forms;  // oldest first
  };
  query::ExprRef planned_;
  size_t params_ = 0;
  std::map<const query::Expr*, Slot> slots_;  // literal nodes of planned_
  std::vector<const query::Expr*> slot_nodes_;  // the keys of slots_, in its order
  // The nodes of planned_ with a slot below them, by address; empty with a planned_ deeper
  // than kMaxRebindDepth, which is bound by the generic rewrite (it has stack room for any
  // depth).
  static constexpr size_t kMaxRebindDepth = 64;
  std::vector<const query::Expr*> above_slots_;
  bool shallow_ = false;
  std::vector<std::string> columns_;
  // No call or CASE in planned_: a compiled call's result field was worked out from the values
  // it was compiled with, and a call may be given a value when it is compiled (now()).
  bool compiles_to_literals_ = false;
  std::shared_ptr<CompiledForms> compiled_ = std::make_shared<CompiledForms>();
};

// The templates of one table version, by shape. Safe to use from several threads.
class FilterTemplates {
 public:
  std::optional<query::ExprRef> bind(const FilterShape& shape) const;
  // The same with the template and the values it took.
  std::optional<BoundFilter> bind_filter(const FilterShape& shape) const;
  // Keeps `planned` as the template of `shape` when it can be one, and gives it as bound from
  // that template.
  std::optional<BoundFilter> insert(const FilterShape& shape, const query::ExprRef& planned);

 private:
  static constexpr size_t kMaxShapes = 64;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const FilterTemplate>, std::less<>> by_shape_;
};

}  // namespace torvo::scan
