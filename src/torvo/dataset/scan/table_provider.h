// One version of a dataset as a read-only table of the query engine: its columns, then _rowid
// and (on request) _rowaddr. Scans become scan plans, with the engine's filters and limit handed
// to the scanner whole, so indexes and filtered reads serve SQL plans too.
//
//   auto table = TRY(TorvoTableProvider::make(dataset, /*with_row_addr=*/true, /*ordered=*/false));
//   auto plan = table_scan("target", table);       // joins, filters, ... above it
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/query/frame/table_provider.h"
#include "torvo/dataset/dataset.h"

namespace torvo::scan {

class TorvoTableProvider final : public query::frame::TableProvider {
 public:
  // Fails when the table already has a column named like a system column it adds.
  static Result<std::shared_ptr<const TorvoTableProvider>> make(
      std::shared_ptr<const Dataset> dataset, bool with_row_addr, bool ordered);

  std::string debug_string() const override;
  arrow::SchemaRef schema() const override { return full_schema_; }
  size_t row_id_idx() const { return row_id_idx_; }
  std::optional<size_t> row_addr_idx() const { return row_addr_idx_; }
  bool ordered() const { return ordered_; }

  // Every filter is applied completely by the scan.
  query::Result<std::vector<query::frame::TableProviderFilterPushDown>> supports_filters_pushdown(
      std::span<const query::ExprRef> filters) const override;
  // The columns at `projection` in the order given (every column of schema(), the system
  // columns included, when absent), the rows for which every filter holds, at most `limit`.
  query::Result<query::exec::ExecutionPlanRef> scan(
      const query::exec::SessionState& state, const std::optional<std::vector<size_t>>& projection,
      std::span<const query::ExprRef> filters, std::optional<size_t> limit) const override;

 private:
  TorvoTableProvider(std::shared_ptr<const Dataset> dataset, arrow::SchemaRef full_schema,
                     size_t row_id_idx, std::optional<size_t> row_addr_idx, bool ordered)
      : dataset_(std::move(dataset)),
        full_schema_(std::move(full_schema)),
        row_id_idx_(row_id_idx),
        row_addr_idx_(row_addr_idx),
        ordered_(ordered) {}

  std::shared_ptr<const Dataset> dataset_;
  arrow::SchemaRef full_schema_;
  size_t row_id_idx_;
  std::optional<size_t> row_addr_idx_;
  bool ordered_;
};

}  // namespace torvo::scan
