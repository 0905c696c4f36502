// MapIndexExec: turns a stream of keys into the row ids of the rows whose indexed column holds
// one of them, through a scalar index and never through the table. Merge insert uses it to find
// the target rows of its source keys.
//
//   auto node = std::make_shared<MapIndexExec>(source, "id", "id_idx", keys_plan);
//   each input batch (keys in its first column) -> one batch of `_rowid`, ascending
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/query/exec/plan.h"
#include "torvo/core/row_addr_mask.h"
#include "torvo/index/expression.h"

namespace torvo::index {

// What the node learns about the dataset: the index (through load_index), the fragments the
// index covers and the deletions within them.
class MapIndexSource : public IndexLoader {
 public:
  // The fragments the index named `index_name` covers; an error when there is no such index or
  // it records no fragments.
  virtual Result<RoaringBitmap> index_fragments(const std::string& index_name) = 0;
  // Rows of `fragments` that are deleted, or whose fragment is gone; nullopt when nothing is.
  virtual Result<std::optional<std::shared_ptr<const RowAddrMask>>> deletion_mask_for_fragments(
      const RoaringBitmap& fragments) = 0;
};
using MapIndexSourceRef = std::shared_ptr<MapIndexSource>;

class MapIndexExec final : public query::exec::ExecutionPlan {
 public:
  MapIndexExec(MapIndexSourceRef dataset, std::string column_name, std::string index_name,
               query::exec::ExecutionPlanRef input);

  // One `_rowid` UInt64 field, shared by every node.
  static const arrow::SchemaRef& output_schema();

  std::string debug_string() const override;
  // "IndexedLookup" in every format.
  std::string fmt_as(query::exec::DisplayFormatType) const override { return "IndexedLookup"; }
  std::string_view name() const override { return "MapIndexExec"; }
  const query::exec::PlanProperties& properties() const override { return props_; }
  std::vector<query::exec::ExecutionPlanRef> children() const override { return {input_}; }
  // Each input partition looks its keys up on its own.
  std::vector<bool> benefits_from_input_partitioning() const override { return {true}; }
  query::Result<query::exec::ExecutionPlanRef> with_new_children(
      std::vector<query::exec::ExecutionPlanRef> children) const override;
  query::Result<query::exec::SendableRecordBatchStream> execute(
      int partition, const query::exec::TaskContextRef& context) const override;
  std::optional<query::exec::MetricsSet> metrics() const override { return metrics_.clone_inner(); }

 private:
  MapIndexSourceRef dataset_;
  std::string column_name_;
  std::string index_name_;
  query::exec::ExecutionPlanRef input_;
  query::exec::PlanProperties props_;
  query::exec::ExecutionPlanMetricsSet metrics_;
};

}  // namespace torvo::index
