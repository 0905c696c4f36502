/*
 * Supplies the default behaviour of table providers and the two tables built on partition streams.
 * The defaults support no filter and refuse writes. Both tables are created through a make
 * function that checks schemas first, and they share one scan, which hands the streams to a
 * streaming node and adds a global limit when several partitions are limited.
 */
#include "platform/query/frame/table_provider.h"

#include <fmt/format.h>

namespace query::frame {

Result<std::vector<TableProviderFilterPushDown>> TableProvider::supports_filters_pushdown(
    std::span<const ExprRef> filters) const {
  // One answer per filter is required, as the physical planner rejects a list of another length.
  // Unsupported makes it keep every filter above the scan.
  return std::vector<TableProviderFilterPushDown>(filters.size(),
                                                  TableProviderFilterPushDown::kUnsupported);
}

Result<exec::ExecutionPlanRef> TableProvider::scan_with_args(const exec::SessionState& state,
                                                             const ScanArgs& args) const {
  // Overriding scan() alone is therefore enough for both ways of scanning.
  return scan(state, args.projection, args.filters, args.limit);
}

Result<exec::ExecutionPlanRef> TableProvider::insert_into(const exec::SessionState&,
                                                          exec::ExecutionPlanRef) const {
  return fail(QueryError::not_implemented("Insert into not implemented for this table"));
}

Result<exec::ExecutionPlanRef> TableProvider::delete_from(const exec::SessionState&,
                                                          std::vector<ExprRef>) const {
  return fail(QueryError::not_implemented("Delete not implemented for this table"));
}

Result<exec::ExecutionPlanRef> TableProvider::update(const exec::SessionState&,
                                                     std::vector<std::pair<std::string, ExprRef>>,
                                                     std::vector<ExprRef>) const {
  return fail(QueryError::not_implemented("Update not implemented for this table"));
}

// The filters are ignored, which agrees with the inherited answer that none is supported; a caller
// passing some anyway gets unfiltered rows.
Result<exec::ExecutionPlanRef> internal::PartitionStreamsTable::scan(
    const exec::SessionState&, const std::optional<std::vector<size_t>>& projection,
    std::span<const ExprRef>, std::optional<size_t> limit) const {
  // Absent means all columns, while a present but empty list means none, so the two must stay
  // distinct.
  std::optional<std::vector<int>> positions;
  if (projection) {
    positions.emplace();
    for (size_t i : *projection) {
      // Checked before the narrowing to int, so a huge index is reported and not wrapped.
      if (i >= static_cast<size_t>(schema_->num_fields())) {
        return fail(QueryError::plan(
            fmt::format("Projection index {} is out of bounds for a table of {} columns", i,
                        schema_->num_fields())));
      }
      positions->push_back(static_cast<int>(i));
    }
  }
  std::optional<int64_t> fetch;
  if (limit) fetch = static_cast<int64_t>(*limit);
  TRY_ASSIGN(auto node,
             exec::StreamingTableExec::make(schema_, partitions_, std::move(positions), fetch));
  exec::ExecutionPlanRef out = std::move(node);
  // The node limits each partition: with several, the limit must also hold for all together.
  if (fetch && out->output_partition_count() > 1) {
    // With two partitions and limit 10 the node may give 20 rows; this brings them down to 10.
    out = std::make_shared<exec::GlobalLimitExec>(std::move(out), 0, fetch);
  }
  return out;
}

Result<std::shared_ptr<const MemTable>> MemTable::make(
    arrow::SchemaRef schema, std::vector<std::vector<exec::RecordBatch>> partitions) {
  std::vector<exec::PartitionStreamRef> streams;
  for (auto& batches : partitions) {
    for (const auto& b : batches) {
      // Only the fields are compared, and the first batch that differs fails the whole table.
      if (b.schema()->fields() != schema->fields()) {
        return fail(QueryError::schema(
            fmt::format("Mismatch between schema and batches: {} against the table's {}",
                        b.schema()->to_string(), schema->to_string())));
      }
    }
    streams.push_back(std::make_shared<exec::MemoryPartitionStream>(schema, std::move(batches)));
  }
  // A table without partitions still scans as one empty partition.
  if (streams.empty()) {
    streams.push_back(
        std::make_shared<exec::MemoryPartitionStream>(schema, std::vector<exec::RecordBatch>{}));
  }
  // The constructor is not public, so make_shared cannot reach it.
  return std::shared_ptr<const MemTable>(new MemTable(std::move(schema), std::move(streams)));
}

std::string MemTable::debug_string() const {
  // A table made from no partitions reports 1 here, because make() added an empty one.
  return fmt::format("MemTable {{ schema: {}, partitions: {} }}", schema_->to_string(),
                     partitions_.size());
}

Result<std::shared_ptr<const StreamingTable>> StreamingTable::make(
    arrow::SchemaRef schema, std::vector<exec::PartitionStreamRef> partitions) {
  // The node's constructor checks that every partition's schema is contained in the table's.
  TRY(exec::StreamingTableExec::make(schema, partitions));
  return std::shared_ptr<const StreamingTable>(
      new StreamingTable(std::move(schema), std::move(partitions)));
}

std::string StreamingTable::debug_string() const {
  return fmt::format("StreamingTable {{ schema: {}, partitions: {}, infinite: false }}",
                     schema_->to_string(), partitions_.size());
}

}  // namespace query::frame
