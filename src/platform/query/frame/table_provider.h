// Tables that logical plans read: the provider interface, a table over record batches held in
// memory, and a table over partition streams.
//
//   auto t = TRY(MemTable::make(schema, {{batch1, batch2}, {batch3}}));   two partitions
//   auto s = TRY(StreamingTable::make(schema, {partition_stream}));
//   ExecutionPlanRef scan = TRY(t->scan(state, std::vector<size_t>{0, 2}, {}, 10));
// Providers are immutable and may be scanned from several threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/query/exec/basic_nodes.h"
#include "platform/query/exec/session.h"
#include "platform/query/frame/logical_plan.h"

namespace query::frame {

enum class TableType { kBase, kView, kTemporary };

// How completely a provider applies a filter handed to its scan: kExact rows need no filter
// above the scan, kInexact rows are filtered again, kUnsupported filters are not handed over.
enum class TableProviderFilterPushDown { kUnsupported, kInexact, kExact };

// Primary-key and unique column sets (positions into the table schema).
struct Constraints {
  std::vector<std::vector<size_t>> primary_keys;
  std::vector<std::vector<size_t>> unique;
};

struct ScanArgs {
  std::optional<std::vector<size_t>> projection;
  std::vector<ExprRef> filters;
  std::optional<size_t> limit;
};

class TableProvider {
 public:
  virtual ~TableProvider() = default;
  virtual std::string debug_string() const = 0;
  template <class T>
  const T* as() const {
    return dynamic_cast<const T*>(this);
  }
  virtual arrow::SchemaRef schema() const = 0;
  virtual TableType table_type() const { return TableType::kBase; }
  virtual const Constraints* constraints() const { return nullptr; }
  virtual std::optional<std::string> get_table_definition() const { return std::nullopt; }
  virtual LogicalPlanRef get_logical_plan() const { return nullptr; }
  virtual ExprRef get_column_default(std::string_view column) const {
    (void)column;
    return nullptr;
  }
  virtual std::optional<exec::Statistics> statistics() const { return std::nullopt; }
  // One answer per filter; by default none is supported.
  virtual Result<std::vector<TableProviderFilterPushDown>> supports_filters_pushdown(
      std::span<const ExprRef> filters) const;
  // A plan yielding the columns at `projection` (all when absent) in the order given, rows for
  // which the filters hold (as far as the provider answered), at most `limit` rows when set.
  virtual Result<exec::ExecutionPlanRef> scan(const exec::SessionState& state,
                                              const std::optional<std::vector<size_t>>& projection,
                                              std::span<const ExprRef> filters,
                                              std::optional<size_t> limit) const = 0;
  // By default forwards the bundle to scan().
  virtual Result<exec::ExecutionPlanRef> scan_with_args(const exec::SessionState& state,
                                                        const ScanArgs& args) const;
  // Writes are refused unless a provider implements them.
  virtual Result<exec::ExecutionPlanRef> insert_into(const exec::SessionState& state,
                                                     exec::ExecutionPlanRef input) const;
  virtual Result<exec::ExecutionPlanRef> delete_from(const exec::SessionState& state,
                                                     std::vector<ExprRef> filters) const;
  virtual Result<exec::ExecutionPlanRef> update(const exec::SessionState& state,
                                                std::vector<std::pair<std::string, ExprRef>> set,
                                                std::vector<ExprRef> filters) const;
};

namespace internal {

// A table read through partition streams, one output partition each.
class PartitionStreamsTable : public TableProvider {
 public:
  arrow::SchemaRef schema() const override { return schema_; }
  Result<exec::ExecutionPlanRef> scan(const exec::SessionState& state,
                                      const std::optional<std::vector<size_t>>& projection,
                                      std::span<const ExprRef> filters,
                                      std::optional<size_t> limit) const override;

 protected:
  PartitionStreamsTable(arrow::SchemaRef schema, std::vector<exec::PartitionStreamRef> partitions)
      : schema_(std::move(schema)), partitions_(std::move(partitions)) {}
  arrow::SchemaRef schema_;
  std::vector<exec::PartitionStreamRef> partitions_;
};

}  // namespace internal

// Record batches held in memory, one list per partition. Every scan reads them again.
class MemTable final : public internal::PartitionStreamsTable {
 public:
  // Schema error when a batch's fields are not the table's.
  static Result<std::shared_ptr<const MemTable>> make(
      arrow::SchemaRef schema, std::vector<std::vector<exec::RecordBatch>> partitions);
  std::string debug_string() const override;

 private:
  using PartitionStreamsTable::PartitionStreamsTable;
};

// A table whose partitions are streams: each scan executes them (a single-use stream can
// therefore be scanned once). Not infinite, no declared sort order.
class StreamingTable final : public internal::PartitionStreamsTable {
 public:
  // Plan error when a partition's schema is not contained in `schema`.
  static Result<std::shared_ptr<const StreamingTable>> make(
      arrow::SchemaRef schema, std::vector<exec::PartitionStreamRef> partitions);
  std::string debug_string() const override;
  TableType table_type() const override { return TableType::kView; }

 private:
  using PartitionStreamsTable::PartitionStreamsTable;
};

}  // namespace query::frame
