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

// A planned filter with the literal nodes that take the shape's literals.
class FilterTemplate {
 public:
  // Nullopt when `planned` does not hold each of `params` exactly once, as itself or converted
  // to a column's type.
  static std::optional<FilterTemplate> make(const query::ExprRef& planned,
                                            const std::vector<query::ScalarValue>& params);

  // `planned` with `params` in its slots; nullopt when a literal does not take its slot's type.
  std::optional<query::ExprRef> bind(const std::vector<query::ScalarValue>& params) const;

 private:
  struct Slot {
    size_t param;
    query::ScalarValue planned;  // the literal as planned, of the slot's type
  };
  query::ExprRef planned_;
  size_t params_ = 0;
  std::map<const query::Expr*, Slot> slots_;  // literal nodes of planned_
};

// The templates of one table version, by shape. Safe to use from several threads.
class FilterTemplates {
 public:
  std::optional<query::ExprRef> bind(const FilterShape& shape) const;
  // Keeps `planned` as the template of `shape` when it can be one.
  void insert(const FilterShape& shape, const query::ExprRef& planned);

 private:
  static constexpr size_t kMaxShapes = 64;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const FilterTemplate>, std::less<>> by_shape_;
};

}  // namespace torvo::scan
