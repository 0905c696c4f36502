// A plain read of a list of fragments as a query-engine leaf: every projected column of every
// live row, fragment after fragment, with the system columns asked for appended. It applies no
// filter; a filter, when the plan needs one, sits above it.
//
//   auto scan = TorvoScanExec::make(dataset, fragments, io::RowRange{150, 260}, projection,
//   config); TRY_ASSIGN(auto batches, query::exec::collect(scan, context));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/query/exec/basic_nodes.h"
#include "platform/query/logical/expr.h"
#include "torvo/core/schema.h"
#include "torvo/dataset/dataset.h"
#include "torvo/io/row_range.h"
#include "torvo/table/manifest.h"

namespace torvo::scan {

struct TorvoScanConfig {
  size_t batch_size = 8192;
  // Reads of older files only: batches in flight.
  size_t batch_readahead = 16;
  // Fragments opened ahead of the consumer; absent: TORVO_DEFAULT_FRAGMENT_READAHEAD, else
  // twice the store's I/O parallelism (older files: 4).
  std::optional<size_t> fragment_readahead;
  uint64_t io_buffer_size = 2ull << 30;
  bool with_row_id = false;
  bool with_row_address = false;
  bool with_row_last_updated_at_version = false;
  bool with_row_created_at_version = false;
  bool with_make_deletions_null = false;
  bool ordered_output = false;
};

// What a scanner asks of a plain fragment scan; unset values take the process defaults.
struct TorvoScanSettings {
  std::optional<uint32_t> batch_size;
  size_t batch_readahead = 16;
  std::optional<size_t> fragment_readahead;
  std::optional<uint64_t> io_buffer_size;
};

class TorvoScanExec final : public query::exec::ExecBase {
 public:
  // `range` counts rows after deletions over `fragments` in order; it is honoured for files of
  // format 0.3 and later only.
  static std::shared_ptr<const TorvoScanExec> make(std::shared_ptr<const Dataset> dataset,
                                                   table::FragmentList fragments,
                                                   std::optional<io::RowRange> range,
                                                   std::shared_ptr<const Schema> projection,
                                                   TorvoScanConfig config);
  // The config filled from the scanner's settings: TORVO_DEFAULT_BATCH_SIZE before the scanner's
  // batch size, then a quarter of the store's block size (at least 8192);
  // TORVO_DEFAULT_IO_BUFFER_SIZE when the scanner sets no buffer size. The six flags are the
  // caller's, taken from `flags`.
  static TorvoScanConfig config_from(const TorvoScanSettings& settings,
                                     const io::ObjectStore& store, TorvoScanConfig flags);

  const TorvoScanConfig& config() const { return config_; }
  const std::optional<io::RowRange>& range() const { return range_; }

  std::string debug_string() const override;
  std::string fmt_as(query::exec::DisplayFormatType format) const override;
  std::string_view name() const override { return "TorvoScanExec"; }
  std::vector<query::exec::ExecutionPlanRef> children() const override { return {}; }
  query::Result<query::exec::ExecutionPlanRef> with_new_children(
      std::vector<query::exec::ExecutionPlanRef> children) const override;
  // Nothing is opened before the stream's first pull; failures to start come as its first item.
  query::Result<query::exec::SendableRecordBatchStream> execute(
      int partition, const query::exec::TaskContextRef& context) const override;
  // Live rows from the recorded counts, exact when every fragment records them; the range is not
  // taken into account.
  query::Result<query::exec::Statistics> partition_statistics(
      std::optional<int> partition) const override;

 private:
  TorvoScanExec(query::exec::PlanProperties props, std::shared_ptr<const Dataset> dataset,
                table::FragmentList fragments, std::optional<io::RowRange> range,
                std::shared_ptr<const Schema> projection, TorvoScanConfig config);

  std::shared_ptr<const Dataset> dataset_;
  table::FragmentList fragments_;
  std::optional<io::RowRange> range_;
  std::shared_ptr<const Schema> projection_;
  TorvoScanConfig config_;
};

// Whether a residual filter reads _row_created_at_version or _row_last_updated_at_version (as
// top-level columns, by exact name). Such a filter needs those columns beside the data, so it is
// evaluated above a plain fragment scan rather than while the legacy files are read.
bool refine_filter_uses_version_columns(const std::optional<query::ExprRef>& filter);

}  // namespace torvo::scan
