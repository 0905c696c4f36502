// The execution-plan interface: a node of a physical plan, executed one output partition at a
// time into a pull stream of record batches.
//
//   ExecutionPlanRef plan = ...;
//   SendableRecordBatchStream s = plan->execute(0, ctx).value();
//   std::vector<RecordBatch> all = collect(plan, ctx).value();   // partitions run concurrently
//   std::string text = display_plan(*plan, DisplayFormatType::kDefault);
// Nodes are immutable and shared; execute() may be called for several partitions at once from
// different threads.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/query/error.h"
#include "platform/query/exec/metrics.h"
#include "platform/query/exec/physical_expr.h"
#include "platform/query/exec/properties.h"
#include "platform/query/exec/session.h"
#include "platform/query/exec/stream.h"

namespace query::exec {

class ExecutionPlan;
using ExecutionPlanRef = std::shared_ptr<const ExecutionPlan>;
class ProjectionExec;

enum class DisplayFormatType { kDefault, kVerbose, kTreeRender };

// ---- Filter push-down protocol: by default a node accepts no parent filter. ----

enum class FilterPushdownPhase { kPre, kPost };

struct PushedDownPredicate {
  bool supported = false;
  PhysicalExprRef predicate;
};

// What one child receives: the parent's filters (each marked supported or not) and the node's
// own filters.
struct ChildFilterDescription {
  std::vector<PushedDownPredicate> parent_filters;
  std::vector<PhysicalExprRef> self_filters;
};

struct FilterDescription {
  std::vector<ChildFilterDescription> children;
};

struct ChildPushdownResult {
  // Per parent filter: whether every child accepted it.
  std::vector<PushedDownPredicate> parent_filters;
};

struct FilterPushdownPropagation {
  std::vector<PushedDownPredicate> filters;  // per parent filter: absorbed or not
  std::optional<ExecutionPlanRef> updated_node;
};

// Outcome of offering a node a required output ordering.
struct SortOrderPushdownResult {
  enum class Kind { kUnsupported, kExact, kInexact };
  Kind kind = Kind::kUnsupported;
  ExecutionPlanRef inner;
};

class ExecutionPlan : public std::enable_shared_from_this<ExecutionPlan> {
 public:
  virtual ~ExecutionPlan() = default;

  // Debug form (name plus display text).
  virtual std::string debug_string() const;
  // One-line description in the given format (no children).
  virtual std::string fmt_as(DisplayFormatType format) const = 0;
  virtual std::string_view name() const = 0;
  // Downcast to a concrete node type (nullptr when it is another).
  template <class T>
  const T* as() const {
    return dynamic_cast<const T*>(this);
  }
  virtual arrow::SchemaRef schema() const { return properties().equivalence_properties().schema(); }
  virtual const PlanProperties& properties() const = 0;
  virtual Result<void> check_invariants() const { return {}; }
  virtual std::vector<Distribution> required_input_distribution() const;
  virtual std::vector<std::optional<LexOrdering>> required_input_ordering() const;
  virtual std::vector<bool> maintains_input_order() const;
  virtual std::vector<bool> benefits_from_input_partitioning() const;
  virtual std::vector<ExecutionPlanRef> children() const = 0;
  // The same node over new children (same count).
  virtual Result<ExecutionPlanRef> with_new_children(
      std::vector<ExecutionPlanRef> children) const = 0;
  // A copy without execution state (by default rebuilt over the same children).
  virtual Result<ExecutionPlanRef> reset_state() const { return with_new_children(children()); }
  // A copy producing `target_partitions` partitions, when the node can do it cheaply.
  virtual Result<std::optional<ExecutionPlanRef>> repartitioned(int target_partitions,
                                                                const ConfigOptions& config) const;
  virtual Result<SendableRecordBatchStream> execute(int partition,
                                                    const TaskContextRef& context) const = 0;
  virtual std::optional<MetricsSet> metrics() const { return std::nullopt; }
  virtual Result<Statistics> statistics() const { return partition_statistics(std::nullopt); }
  // Statistics of one partition, or of the whole output when none is given.
  virtual Result<Statistics> partition_statistics(std::optional<int> partition) const;
  virtual bool supports_limit_pushdown() const { return false; }
  // The node with a fetch limit absorbed, when it can take one.
  virtual std::optional<ExecutionPlanRef> with_fetch(std::optional<int64_t> limit) const;
  virtual std::optional<int64_t> fetch() const { return std::nullopt; }
  virtual CardinalityEffect cardinality_effect() const { return CardinalityEffect::kUnknown; }
  virtual Result<std::optional<ExecutionPlanRef>> try_swapping_with_projection(
      const ProjectionExec& projection) const;
  virtual Result<FilterDescription> gather_filters_for_pushdown(
      FilterPushdownPhase phase, const std::vector<PhysicalExprRef>& parent_filters,
      const ConfigOptions& config) const;
  virtual Result<FilterPushdownPropagation> handle_child_pushdown_result(
      FilterPushdownPhase phase, const ChildPushdownResult& child_result,
      const ConfigOptions& config) const;
  // A copy carrying shared state (e.g. a dynamic filter) when the node understands it.
  virtual std::optional<ExecutionPlanRef> with_new_state(const std::any& state) const;
  virtual Result<SortOrderPushdownResult> try_pushdown_sort(const LexOrdering& order) const;

  int output_partition_count() const {
    return properties().output_partitioning().partition_count();
  }
};

// Checks a partition index against the node's partition count.
Result<void> check_partition(const ExecutionPlan& plan, int partition);
// Checks the child count given to with_new_children.
Result<void> check_children(const ExecutionPlan& plan, size_t got, size_t want);

// Runs every partition (concurrently on the context's pool) and returns the batches of each.
Result<std::vector<std::vector<RecordBatch>>> collect_partitioned(const ExecutionPlanRef& plan,
                                                                  const TaskContextRef& context);
// All batches, partitions in order.
Result<std::vector<RecordBatch>> collect(const ExecutionPlanRef& plan,
                                         const TaskContextRef& context);
// Every output partition merged into one stream.
Result<SendableRecordBatchStream> execute_stream(const ExecutionPlanRef& plan,
                                                 const TaskContextRef& context);

// Indented display: one line per node, children indented two spaces. kTreeRender draws boxes.
std::string display_plan(const ExecutionPlan& plan, DisplayFormatType format);
// Indented display with each node's aggregated metrics appended (for analysis output).
std::string display_plan_with_metrics(const ExecutionPlan& plan);

}  // namespace query::exec
