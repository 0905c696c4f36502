// Logical plans: immutable trees of relational operators over qualified schemas, shared through
// LogicalPlanRef. Built by data frames (data_frame.h), rewritten by the optimizer (optimizer.h)
// and turned into execution plans by the physical planner (physical_planner.h).
//
//   LogicalPlanRef scan = TRY(table_scan("?table?", provider));       qualifier "?table?"
//   LogicalPlanRef t = TRY(subquery_alias(scan, "target"));            qualifier "target"
//   LogicalPlanRef j = TRY(join(t, s, {{col("target", "id"), col("source", "id")}},
//   JoinType::kFull)); plan->display_indent()   one line per node, children indented two spaces *a
//   == *b, a->hash(), a->partial_compare(*b)
// Extension nodes carry a UserDefinedLogicalNode: a node type the engine knows only through that
// interface.
#pragma once

#include <compare>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/query/error.h"
#include "platform/query/exec/hash_join.h"
#include "platform/query/logical/expr.h"

namespace query::frame {

class LogicalPlan;
using LogicalPlanRef = std::shared_ptr<const LogicalPlan>;
using DFSchemaRef = std::shared_ptr<const DFSchema>;
class TableProvider;
using TableProviderRef = std::shared_ptr<const TableProvider>;
using exec::JoinType;

// Mixes `value` into `seed` (for hashing plans and user-defined nodes).
void hash_combine(size_t& seed, size_t value);

// A node type defined outside the engine. The engine plans it through an extension planner and
// lets the optimizer rebuild it over rewritten inputs. Implementations are immutable.
class UserDefinedLogicalNode {
 public:
  virtual ~UserDefinedLogicalNode() = default;
  virtual std::string debug_string() const = 0;
  // Downcast to the concrete node type (nullptr when it is another).
  template <class T>
  const T* as() const {
    return dynamic_cast<const T*>(this);
  }
  virtual std::string_view name() const = 0;
  virtual std::vector<LogicalPlanRef> inputs() const = 0;
  virtual const DFSchemaRef& schema() const = 0;
  virtual Result<void> check_invariants() const { return {}; }
  virtual std::vector<ExprRef> expressions() const = 0;
  // Columns that predicates must not be pushed through; by default every output column.
  virtual std::vector<Column> prevent_predicate_push_down_columns() const;
  // The node's line in an indented plan display.
  virtual std::string fmt_for_explain() const = 0;
  // The same node over new expressions and inputs (as many as expressions() and inputs() gave).
  virtual Result<std::shared_ptr<const UserDefinedLogicalNode>> with_exprs_and_inputs(
      std::vector<ExprRef> exprs, std::vector<LogicalPlanRef> inputs) const = 0;
  // For each input, the ascending positions of its columns needed to produce `output_columns`
  // of this node; nullopt when the node cannot tell (every input column is then kept).
  virtual std::optional<std::vector<std::vector<size_t>>> necessary_children_exprs(
      std::span<const size_t> output_columns) const {
    (void)output_columns;
    return std::nullopt;
  }
  virtual size_t dyn_hash() const = 0;
  // False (and nullopt) for a node of another type.
  virtual bool dyn_eq(const UserDefinedLogicalNode& other) const = 0;
  virtual std::optional<std::partial_ordering> dyn_ord(
      const UserDefinedLogicalNode& other) const = 0;
  virtual bool supports_limit_pushdown() const { return false; }
};
using UserDefinedLogicalNodeRef = std::shared_ptr<const UserDefinedLogicalNode>;

// Reads a table; the projection (positions into the provider's schema), filters and row limit
// are handed to the provider's scan.
struct TableScan {
  std::string table_name;
  TableProviderRef source;
  std::optional<std::vector<size_t>> projection;
  std::vector<ExprRef> filters;
  std::optional<size_t> fetch;
  DFSchemaRef projected_schema;
};

// The input under a new name: every column's qualifier becomes `alias`.
struct SubqueryAlias {
  LogicalPlanRef input;
  std::string alias;
  DFSchemaRef schema;
};

struct Projection {
  std::vector<ExprRef> exprs;
  LogicalPlanRef input;
  DFSchemaRef schema;
};

// Equality join on key pairs (SQL equality: a null key matches nothing). Output: the left
// columns, then the right ones; the side an outer join may leave out becomes nullable.
struct Join {
  LogicalPlanRef left;
  LogicalPlanRef right;
  std::vector<std::pair<ExprRef, ExprRef>> on;
  JoinType join_type;
  DFSchemaRef schema;
};

struct SortExpr {
  ExprRef expr;
  bool asc = true;
  bool nulls_first = true;
  std::string to_string() const;  // "a ASC NULLS FIRST"
};

struct Sort {
  std::vector<SortExpr> exprs;
  LogicalPlanRef input;
};

struct Extension {
  UserDefinedLogicalNodeRef node;
};

class LogicalPlan {
 public:
  using Node = std::variant<TableScan, SubqueryAlias, Projection, Join, Sort, Extension>;
  explicit LogicalPlan(Node node) : node_(std::move(node)) {}

  const Node& node() const { return node_; }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&node_);
  }

  const DFSchema& schema() const;
  DFSchemaRef schema_ref() const;
  std::vector<LogicalPlanRef> inputs() const;
  // The node's own expressions (projection items, join keys left then right, sort keys, scan
  // filters, an extension's expressions).
  std::vector<ExprRef> expressions() const;

  // This node's line: "Projection: a, b", "Inner Join: t.id = s.id", "TableScan: t ..."
  std::string display() const;
  // The whole tree, one line per node, children indented two spaces, lines ending in '\n'.
  std::string display_indent() const;

  bool operator==(const LogicalPlan& other) const;
  size_t hash() const;
  // Node kind first, then the node's fields, then the inputs; nullopt where a part is unordered.
  std::optional<std::partial_ordering> partial_compare(const LogicalPlan& other) const;

 private:
  Node node_;
};

// ---- constructors: each checks its expressions against the input schema ----------------------

// Unnamed tables are read under the name "?table?".
inline constexpr std::string_view kUnnamedTable = "?table?";

Result<LogicalPlanRef> table_scan(std::string table_name, TableProviderRef source,
                                  std::optional<std::vector<size_t>> projection = std::nullopt,
                                  std::vector<ExprRef> filters = {},
                                  std::optional<size_t> fetch = std::nullopt);
Result<LogicalPlanRef> subquery_alias(LogicalPlanRef input, std::string alias);
// Plan error when two outputs share qualifier and name.
Result<LogicalPlanRef> projection(LogicalPlanRef input, std::vector<ExprRef> exprs);
// Plan error when a key pair's types cannot be compared.
Result<LogicalPlanRef> join(LogicalPlanRef left, LogicalPlanRef right,
                            std::vector<std::pair<ExprRef, ExprRef>> on, JoinType join_type);
Result<LogicalPlanRef> sort(LogicalPlanRef input, std::vector<SortExpr> exprs);
Result<LogicalPlanRef> extension(UserDefinedLogicalNodeRef node);

// The output field of `e` over `input` with its qualifier: a column keeps the field it names, an
// alias takes its name, anything else is named by its display text.
Result<std::pair<std::optional<std::string>, arrow::Field>> expr_output_field(
    const ExprRef& e, const DFSchema& input);

// A column reference from identifier text: "\"Name\"" is the name verbatim (case kept, a dot
// does not split); otherwise "rel.name" is qualified by the part before the last dot.
ExprRef ident(std::string_view text);

}  // namespace query::frame
