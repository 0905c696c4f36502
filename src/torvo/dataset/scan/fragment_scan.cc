#include "torvo/dataset/scan/fragment_scan.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/query/exec/metrics.h"
#include "platform/query/exec/stream.h"
#include "platform/runtime/buffered.h"
#include "torvo/arrow_ext/arrow_utils.h"
#include "torvo/core/cpu_pool.h"
#include "torvo/core/settings.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/fragment_reader.h"
#include "torvo/dataset/node_debug.h"
#include "torvo/dataset/scan/filtered_read.h"
#include "torvo/dataset/scan/metered_stream.h"
#include "torvo/io/scheduler.h"
#include "torvo/sql/planner.h"
#include "torvo/sql/query_error.h"
#include "torvo/sql/session.h"

namespace torvo::scan {

namespace qe = query::exec;

namespace {

std::string range_debug(const std::optional<io::RowRange>& range) {
  return range ? fmt::format("Some({}..{})", range->start, range->end) : std::string("None");
}

// Files of format 0.3 and later; decided by the first fragment that has a data file.
bool current_format(const std::vector<table::Fragment>& fragments) {
  for (const auto& fragment : fragments) {
    if (fragment.files.empty()) continue;
    const auto& file = fragment.files.front();
    return file.file_major_version != 0 || file.file_minor_version >= 3;
  }
  return false;
}

// A fragment to read, whole or for a range of its live rows.
struct WorkItem {
  FileFragment fragment;
  std::optional<std::pair<uint32_t, uint32_t>> rows;
};

// Narrows the work to the live rows skip..skip+take counted over all fragments in order. The
// counts come from the recorded metadata only, so planning the range reads nothing.
Result<std::vector<WorkItem>> map_range(std::vector<WorkItem> items, io::RowRange range) {
  std::vector<WorkItem> kept;
  uint64_t skip = range.start;
  uint64_t take = range.end > range.start ? range.end - range.start : 0;
  for (auto& item : items) {
    if (take == 0) break;
    const auto& meta = item.fragment.metadata();
    if (!meta.physical_rows || (meta.deletion_file && !meta.deletion_file->num_deleted_rows)) {
      return fail(
          TorvoError::internal("Encountered fragment without row count metadata in v2 file"));
    }
    const uint64_t deleted = meta.deletion_file ? *meta.deletion_file->num_deleted_rows : 0;
    const uint64_t n = *meta.physical_rows - std::min(*meta.physical_rows, deleted);
    if (skip >= n) {
      skip -= n;
      continue;
    }
    const uint64_t length = std::min(take, n - skip);
    item.rows = {static_cast<uint32_t>(skip), static_cast<uint32_t>(skip + length)};
    take -= length;
    skip = 0;
    kept.push_back(std::move(item));
  }
  return kept;
}

// The batch tasks of the opened fragments, fragment after fragment: fragments are opened on the
// reader threads, read-ahead of them at a time, and handed on in list order. A fragment that
// cannot be opened, or whose next task cannot be handed out, is one error; the scan goes on with
// the next fragment.
class FragmentTasks final : public file::BatchTaskStream {
 public:
  using Opened = Result<std::unique_ptr<file::BatchTaskStream>>;
  using Opens = runtime::Buffered<Opened>;

  explicit FragmentTasks(Opens opens) : opens_(std::move(opens)) {}

  Result<std::optional<file::BatchTask>> next_task() override {
    while (true) {
      if (current_) {
        auto task = current_->next_task();
        if (!task || *task) {
          if (!task) current_.reset();
          return task;
        }
        current_.reset();
      }
      auto opened = opens_.next();
      if (!opened) return std::optional<file::BatchTask>();
      if (!*opened) {
        return fail(
            TorvoError::internal("a fragment open did not finish: " + opened->error().to_string()));
      }
      auto& stream = **opened;
      if (!stream) return fail(std::move(stream).error());
      current_ = std::move(*stream);
    }
  }

 private:
  Opens opens_;
  std::unique_ptr<file::BatchTaskStream> current_;
};

// One execution. Batch tasks of the fragments run on the CPU pool, as many at once as it has
// threads, and their batches come out in fragment order and, within a fragment, in row order.
class FragmentScanStream {
 public:
  FragmentScanStream(std::shared_ptr<const Dataset> dataset, table::FragmentList fragments,
                     std::optional<io::RowRange> range, std::shared_ptr<const Schema> projection,
                     TorvoScanConfig config, int partition,
                     const qe::ExecutionPlanMetricsSet& metrics)
      : dataset_(std::move(dataset)),
        fragments_(std::move(fragments)),
        range_(range),
        projection_(std::move(projection)),
        config_(config),
        baseline_(metrics, partition),
        io_gauges_(metrics, partition) {}

  query::Result<std::optional<arrow::RecordBatch>> next() {
    if (finished_) return std::optional<arrow::RecordBatch>();
    query::Result<std::optional<arrow::RecordBatch>> item;
    {
      auto timer = baseline_.timer();
      item = pull();
    }
    return baseline_.record_poll(std::move(item));
  }

 private:
  Result<void> start() {
    const bool current = current_format(*fragments_);
    std::vector<WorkItem> items;
    items.reserve(fragments_->size());
    for (size_t i = 0; i < fragments_->size(); ++i) {
      items.push_back({FileFragment(dataset_, (*fragments_)[i], i), std::nullopt});
    }
    if (current) {
      if (range_) {
        TRY_ASSIGN(items, map_range(std::move(items), *range_));
      }
      TRY_ASSIGN(auto scheduler_config,
                 io::SchedulerConfig::for_io_parallelism(*dataset_->store()));
      scheduler_config.io_buffer_bytes =
          std::min<uint64_t>(config_.io_buffer_size, io::SchedulerConfig::kNoByteLimit);
      TRY_ASSIGN(scheduler_, io::ScanScheduler::make(dataset_->store(), scheduler_config));
    }
    items_ = std::move(items);
    const uint64_t readahead =
        current ? fragment_readahead(config_.fragment_readahead, *dataset_->store())
                : std::max<uint64_t>(1, config_.fragment_readahead.value_or(4));
    FragmentTasks::Opens opens(
        reader_pool(), readahead,
        [this]() -> std::optional<FragmentTasks::Opens::Job> {
          if (next_item_ == items_.size()) return std::nullopt;
          const size_t index = next_item_++;
          return [this, index] { return open(items_[index], static_cast<uint32_t>(index)); };
        },
        runtime::BufferedOrder::kOrdered);
    // Batches come out in fragment order on both paths, `ordered_output` or not: an unordered
    // read promises no order, so fragment order is one it may give, and it keeps the legacy
    // read's batches in the same order as the current one's. Older files decode on the same CPU
    // pool, as many batches at once as it has threads; `batch_readahead` is shown, not applied.
    TRY_ASSIGN(const size_t width, cpu_thread_count());
    batches_ = file::run_batch_tasks(std::make_unique<FragmentTasks>(std::move(opens)), width);
    return {};
  }

  FragmentTasks::Opened open(const WorkItem& item, uint32_t priority) const {
    FragmentOpenConfig open;
    open.with_row_id = config_.with_row_id;
    open.with_row_address = config_.with_row_address;
    open.with_row_last_updated_at_version = config_.with_row_last_updated_at_version;
    open.with_row_created_at_version = config_.with_row_created_at_version;
    if (scheduler_) {
      open.files.shared_scheduler = scheduler_;
      open.files.read_priority = priority;
    }
    TRY_ASSIGN(auto reader, item.fragment.open(*projection_, open));
    reader.make_deletions_null = config_.with_make_deletions_null;
    const auto batch_size = static_cast<uint32_t>(
        std::min<size_t>(config_.batch_size, std::numeric_limits<uint32_t>::max()));
    if (item.rows) {
      return reader.range_batch_tasks(item.rows->first, item.rows->second, batch_size, true);
    }
    return reader.full_batch_tasks(batch_size);
  }

  query::Result<std::optional<arrow::RecordBatch>> pull() {
    if (!started_) {
      started_ = true;
      if (auto ok = start(); !ok) {
        finished_ = true;
        return std::unexpected(sql::to_query_error(ok.error()));
      }
    }
    auto batch = batches_->next();
    if (!batch) return std::unexpected(sql::to_query_error(batch.error()));
    if (!*batch) {
      finished_ = true;
      batches_.reset();
      if (scheduler_) io_gauges_.raise(*scheduler_);
    }
    return std::move(*batch);
  }

  std::shared_ptr<const Dataset> dataset_;
  table::FragmentList fragments_;
  std::optional<io::RowRange> range_;
  std::shared_ptr<const Schema> projection_;
  TorvoScanConfig config_;
  qe::BaselineMetrics baseline_;
  IoGauges io_gauges_;

  bool started_ = false, finished_ = false;
  std::vector<WorkItem> items_;
  size_t next_item_ = 0;
  std::shared_ptr<io::ScanScheduler> scheduler_;  // files of format 0.3 and later only
  // Last, so that it goes first: dropping it waits for the batch tasks and the fragment opens
  // that use the fields above.
  std::unique_ptr<file::BatchStream> batches_;
};

arrow::SchemaRef output_schema_of(const Schema& projection, const TorvoScanConfig& config) {
  auto schema = projection.to_arrow();
  if (!schema) std::abort();  // a projection of the dataset's schema always converts
  arrow::Schema out = std::move(*schema);
  const std::pair<bool, const arrow::Field*> system[] = {
      {config.with_row_id, &ROW_ID_FIELD()},
      {config.with_row_address, &ROW_ADDR_FIELD()},
      {config.with_row_last_updated_at_version, &ROW_LAST_UPDATED_AT_VERSION_FIELD()},
      {config.with_row_created_at_version, &ROW_CREATED_AT_VERSION_FIELD()},
  };
  for (const auto& [on, field] : system) {
    if (!on) continue;
    auto with = arrow_ext::schema_try_with_column(out, *field);
    if (!with) std::abort();  // projections never hold system columns
    out = std::move(*with);
  }
  return std::make_shared<const arrow::Schema>(std::move(out));
}

}  // namespace

TorvoScanExec::TorvoScanExec(qe::PlanProperties props, std::shared_ptr<const Dataset> dataset,
                             table::FragmentList fragments, std::optional<io::RowRange> range,
                             std::shared_ptr<const Schema> projection, TorvoScanConfig config)
    : ExecBase(std::move(props)),
      dataset_(std::move(dataset)),
      fragments_(std::move(fragments)),
      range_(range),
      projection_(std::move(projection)),
      config_(config) {}

std::shared_ptr<const TorvoScanExec> TorvoScanExec::make(std::shared_ptr<const Dataset> dataset,
                                                         table::FragmentList fragments,
                                                         std::optional<io::RowRange> range,
                                                         std::shared_ptr<const Schema> projection,
                                                         TorvoScanConfig config) {
  auto schema = output_schema_of(*projection, config);
  qe::PlanProperties props(qe::EquivalenceProperties(schema),
                           qe::Partitioning::round_robin_batch(1), qe::EmissionType::kIncremental,
                           qe::Boundedness::kBounded);
  return std::shared_ptr<const TorvoScanExec>(
      new TorvoScanExec(std::move(props), std::move(dataset), std::move(fragments), range,
                        std::move(projection), config));
}

TorvoScanConfig TorvoScanExec::config_from(const TorvoScanSettings& settings,
                                           const io::ObjectStore& store, TorvoScanConfig flags) {
  TorvoScanConfig config = flags;
  const uint64_t env = sql::read_unsigned_env("TORVO_DEFAULT_BATCH_SIZE", 0);
  // 0 rows, or more than a batch can count, is no batch size: the scanner's or the store's
  // applies instead.
  if (env > 0 && env <= std::numeric_limits<uint32_t>::max()) {
    config.batch_size = env;
  } else {
    config.batch_size = settings.batch_size.value_or(default_batch_size(store));
  }
  config.batch_readahead = settings.batch_readahead;
  config.fragment_readahead = settings.fragment_readahead;
  config.io_buffer_size = settings.io_buffer_size.value_or(default_io_buffer_size());
  return config;
}

namespace {

std::vector<std::string> top_level_names(const Schema& schema) {
  std::vector<std::string> names;
  for (const auto& field : schema.fields) names.push_back(field.name);
  return names;
}

}  // namespace

// The fragments are shown by their count and the projection by its column names: the records
// themselves would make the text as long as the table's manifest.
std::string TorvoScanExec::debug_string() const {
  const auto& c = config_;
  return fmt::format(
      "TorvoScanExec {{ dataset: {}, fragments: {}, range: {}, projection: {}, output_schema: {}, "
      "properties: {}, "
      "config: TorvoScanConfig {{ batch_size: {}, batch_readahead: {}, fragment_readahead: {}, "
      "io_buffer_size: {}, with_row_id: {}, with_row_address: {}, "
      "with_row_last_updated_at_version: {}, with_row_created_at_version: {}, "
      "with_make_deletions_null: {}, ordered_output: {} }}, metrics: {} }}",
      dataset_debug_text(dataset_.get()), fragments_->size(), range_debug(range_),
      fmt::join(top_level_names(*projection_), ", "), schema()->to_string(),
      properties_debug_text(props_), c.batch_size,
      c.batch_readahead,
      c.fragment_readahead ? fmt::format("Some({})", *c.fragment_readahead) : "None",
      c.io_buffer_size, c.with_row_id, c.with_row_address, c.with_row_last_updated_at_version,
      c.with_row_created_at_version, c.with_make_deletions_null, c.ordered_output,
      metrics_debug_text(metrics_));
}

std::string TorvoScanExec::fmt_as(qe::DisplayFormatType format) const {
  const auto names = top_level_names(*projection_);
  const char* pattern = format == qe::DisplayFormatType::kTreeRender
                            ? "TorvoScan\nuri={}\nprojection=[{}]\nrow_id={}\nrow_addr={}\n"
                              "ordered={}\nrange={}"
                            : "TorvoScan: uri={}, projection=[{}], row_id={}, row_addr={}, "
                              "ordered={}, range={}";
  return fmt::format(fmt::runtime(pattern), dataset_->base().child("data").as_str(),
                     fmt::join(names, ", "), config_.with_row_id, config_.with_row_address,
                     config_.ordered_output, range_debug(range_));
}

query::Result<qe::ExecutionPlanRef> TorvoScanExec::with_new_children(
    std::vector<qe::ExecutionPlanRef> children) const {
  if (!children.empty()) {
    return std::unexpected(
        query::QueryError::internal("TorvoScanExec cannot be assigned children"));
  }
  return qe::ExecutionPlanRef(shared_from_this());
}

query::Result<qe::SendableRecordBatchStream> TorvoScanExec::execute(
    int partition, const qe::TaskContextRef&) const {
  auto stream = std::make_shared<FragmentScanStream>(dataset_, fragments_, range_, projection_,
                                                     config_, partition, metrics_);
  return qe::SendableRecordBatchStream(
      std::make_unique<qe::FunctionStream>(schema(), [stream]() { return stream->next(); }));
}

query::Result<qe::Statistics> TorvoScanExec::partition_statistics(
    std::optional<int> partition) const {
  if (partition && *partition >= 1) {
    return std::unexpected(query::QueryError::internal(fmt::format(
        "Assertion failed: idx < partition_count: Invalid partition index: {}, the partition "
        "count is {}",
        *partition, 1)));
  }
  auto stats = qe::Statistics::new_unknown(*schema());
  if (partition) return stats;
  uint64_t rows = 0;
  for (const auto& fragment : *fragments_) {
    if (!fragment.physical_rows) return stats;
    uint64_t deleted = 0;
    if (fragment.deletion_file) {
      if (!fragment.deletion_file->num_deleted_rows) return stats;
      deleted = *fragment.deletion_file->num_deleted_rows;
    }
    const uint64_t live = *fragment.physical_rows - std::min(*fragment.physical_rows, deleted);
    // Stored counts can add up past what a count of the statistics holds: such a total is
    // unknown, not wrapped.
    if (live > static_cast<uint64_t>(INT64_MAX) - rows) return stats;
    rows += live;
  }
  stats.num_rows = qe::Precision::exact(static_cast<int64_t>(rows));
  return stats;
}

bool refine_filter_uses_version_columns(const std::optional<query::ExprRef>& filter) {
  if (!filter) return false;
  for (const auto& column : sql::columns_in_expr(*filter)) {
    if (column == kRowCreatedAtVersionColumn || column == kRowLastUpdatedAtVersionColumn) {
      return true;
    }
  }
  return false;
}

}  // namespace torvo::scan
