#include "torvo/dataset/scan/filtered_read.h"

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <unordered_set>
#include <utility>

#include "platform/arrow/array.h"
#include "platform/arrow/bit_util.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/selection.h"
#include "platform/runtime/future.h"
#include "platform/runtime/thread_pool.h"
#include "torvo/cache/object_keyed_cache.h"
#include "torvo/core/cpu_pool.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/blob_read.h"
#include "torvo/dataset/fragment_reader.h"
#include "torvo/dataset/missing_children.h"
#include "torvo/dataset/open_data_file.h"
#include "torvo/dataset/row_meta.h"
#include "torvo/dataset/scan/filter_template.h"
#include "torvo/dataset/scan/metered_stream.h"
#include "torvo/dataset/scan/scalar_index_exec.h"
#include "torvo/file/reading.h"
#include "torvo/file/tasks_here.h"
#include "torvo/sql/planner.h"
#include "torvo/sql/query_error.h"
#include "torvo/sql/session.h"
#include "torvo/table/row_versions.h"
#include "torvo/dataset/scan/filtered_read_parts.h"

namespace torvo::scan {

namespace qe = query::exec;

namespace {

// A fragment's recorded row versions as run ends over its physical rows; null when none are
// recorded (or the record does not decode): every row then counts as version 1.
struct VersionRuns {
  std::vector<uint64_t> ends;
  std::vector<uint64_t> versions;

  // The version of the row at `offset`; none past the last run (a damaged record: commits record
  // every row of a fragment).
  std::optional<uint64_t> at(uint64_t offset) const {
    auto it = std::upper_bound(ends.begin(), ends.end(), offset);
    if (it == ends.end()) return std::nullopt;
    return versions[static_cast<size_t>(it - ends.begin())];
  }
};

Result<std::shared_ptr<const VersionRuns>> version_runs(
    const std::optional<table::RowIdMeta>& meta) {
  if (!meta) return std::shared_ptr<const VersionRuns>();
  if (std::holds_alternative<table::ExternalFile>(meta->value)) {
    return fail(TorvoError::not_supported("External file loading not yet implemented"));
  }
  auto runs = table::RowDatasetVersionSequence::from_meta(*meta);
  if (!runs) return std::shared_ptr<const VersionRuns>();
  auto out = std::make_shared<VersionRuns>();
  uint64_t end = 0;
  for (const auto& run : *runs) {
    out->ends.push_back(end += run.span.len());
    out->versions.push_back(run.version);
  }
  return std::shared_ptr<const VersionRuns>(std::move(out));
}

// ---- execution ----

// How many of a fragment's planned ranges its rows read so far have reached: range k once the
// rows read are at least the rows of the ranges before it, so a batch that ends a range counts
// the next one too. Batches of a fragment may end on several threads, in any order.
class RangeProgress {
 public:
  explicit RangeProgress(const std::vector<RowRange>& ranges) {
    uint64_t before = 0;
    starts_.reserve(ranges.size());
    for (const auto& r : ranges) {
      starts_.push_back(before);
      before += r.end - r.start;
    }
  }
  // The ranges newly reached by `rows` more rows read.
  uint64_t add(uint64_t rows) {
    const std::lock_guard lock(mu_);
    rows_ += rows;
    auto reached = static_cast<size_t>(
        std::upper_bound(starts_.begin(), starts_.end(), rows_) - starts_.begin());
    return static_cast<uint64_t>(reached - std::exchange(reached_, reached));
  }

 private:
  std::mutex mu_;
  std::vector<uint64_t> starts_;  // rows of the ranges before each range
  uint64_t rows_ = 0;
  size_t reached_ = 0;
};

// One fragment to read: what its rows need, and its data files, opened once by whichever of
// its segments starts first.
struct FragmentTask {
  // Kept alive with the node's plan, which `kept` points into too.
  std::shared_ptr<const LoadedFragment> loaded;
  uint64_t first_row_offset = 0;                        // _rowoffset of its first live row
  std::shared_ptr<const table::RowIdSequence> row_ids;  // null: ids are addresses
  // Loaded when the read outputs or filters on them.
  std::shared_ptr<const VersionRuns> last_updated, created;
  // Deleted rows that the read returns, as rows of nulls but for their _rowaddr.
  std::shared_ptr<const DeletionVector> shown_deletions;
  query::PhysicalExprRef filter;
  // Empty: every row read goes on to the filter; else only these (ascending) do.
  std::span<const RowRange> kept;
  std::optional<RangeProgress> progress;  // over the planned ranges
  std::span<const RowRange> planned;      // the fragment's planned ranges (in the node's plan)
  // Counted as scanned once, at its first batch read.
  std::atomic<bool> scanned{false};
  // The end of the after-filter window: the fragment's rows past it are never output, since
  // earlier fragments' rows only push its rows later. Each segment counts the rows it has
  // handed on; a segment stops once those of the segments up to it reach the end (all of them
  // come before its next row).
  std::optional<uint64_t> stop_at;
  std::unique_ptr<std::atomic<uint64_t>[]> emitted;  // per segment, when stop_at is set

  // Set, under open_mutex, once the files are opened or failed to open. Not a once_flag: the C
  // library ends every first run of one with a system call waking its waiters, and a task lives
  // for one read.
  std::atomic<bool> opened{false};
  std::mutex open_mutex;
  std::optional<TorvoError> open_error;
  std::vector<Reader> early_readers, late_readers;
};

// A run of a fragment's planned ranges, read by one reader job.
struct Segment {
  std::shared_ptr<FragmentTask> task;
  std::vector<RowRange> ranges;
  size_t part = 0;  // its place among the fragment's segments
};

struct Metrics {
  qe::MetricRef fragments_scanned;
  qe::MetricRef ranges_scanned;
  qe::MetricRef rows_scanned;
  // Beside the three above: the batch reads the files took, which shows how far a limited or
  // filtered read ran before it stopped (rows alone hide a read cut into many small batches).
  qe::MetricRef batches_read;
  // The read's I/O so far, raised to the scheduler's counts as batches go out.
  IoGauges io;
  // One I/O queue and budget for every file of the read; set when the read starts.
  std::shared_ptr<io::ScanScheduler> scheduler;

  void raise_io_gauges() const {
    if (!scheduler) return;
    io.raise(*scheduler);
  }
};

// Bytes a batch holds for itself. Decoded arrays may be slices of larger page buffers, whose
// whole allocation memory_size() counts; fixed-width columns are counted by their rows instead.
uint64_t batch_bytes(const arrow::RecordBatch& batch) {
  uint64_t total = 0;
  for (const auto& column : batch.columns()) {
    int32_t bits = column->type().bit_width();
    total += bits > 0 ? (static_cast<uint64_t>(column->length()) * bits + 7) / 8
                      : static_cast<uint64_t>(column->memory_size());
  }
  return total;
}

// The runs of set bits of a filter's verdict, when they are few and long enough that handing
// out slices of the batch costs less than copying the kept rows (at least 512 rows a run on
// average); nullopt otherwise.
std::optional<std::vector<std::pair<int64_t, int64_t>>> long_runs(const uint8_t* bits,
                                                                  int64_t offset, int64_t length) {
  constexpr int64_t kMinAverageRun = 512;
  const auto most = static_cast<size_t>(length / kMinAverageRun);
  std::vector<std::pair<int64_t, int64_t>> runs;
  bool too_many = false;
  arrow::bit_util::visit_set_bit_runs(bits, offset, length, [&](int64_t start, int64_t n) {
    if (runs.size() >= most) {
      too_many = true;
      return;
    }
    runs.emplace_back(start, n);
  });
  if (too_many || runs.empty()) return std::nullopt;
  return runs;
}

// What the segment readers of one run have read and the consumer has not yet taken. A reader
// waits while the run holds more than its byte budget, unless its segment is the one the
// consumer is taking from; so memory stays near the budget whatever the row width.
class ReadBuffer {
 public:
  explicit ReadBuffer(uint64_t budget) : budget_(budget) {}

  struct Queue {
    std::deque<Result<arrow::RecordBatch>> items;
    bool finished = false;
  };

  // False once the consumer has gone.
  bool push(Queue& queue, size_t segment, Result<arrow::RecordBatch> item) {
    uint64_t bytes = item ? batch_bytes(*item) : 0;
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return closed_ || segment == front_ || held_ < budget_; });
    if (closed_) return false;
    held_ += bytes;
    queue.items.push_back(std::move(item));
    arrived_.notify_all();
    return true;
  }
  void finish(Queue& queue) {
    std::lock_guard lock(mu_);
    queue.finished = true;
    arrived_.notify_all();
  }
  // The next item of the segment the consumer is on; nothing once it is finished and empty.
  std::optional<Result<arrow::RecordBatch>> pop(Queue& queue, size_t segment) {
    std::unique_lock lock(mu_);
    if (front_ != segment) {
      front_ = segment;
      room_.notify_all();
    }
    arrived_.wait(lock, [&] { return queue.finished || !queue.items.empty(); });
    if (queue.items.empty()) return std::nullopt;
    auto item = std::move(queue.items.front());
    queue.items.pop_front();
    if (item) {
      // Readers wait only for the budget: wake them when the buffer drops below it.
      const bool was_full = held_ >= budget_;
      held_ -= std::min<uint64_t>(held_, batch_bytes(*item));
      if (was_full && held_ < budget_) room_.notify_all();
    }
    return item;
  }
  bool below_budget() const {
    std::lock_guard lock(mu_);
    return held_ < budget_;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    room_.notify_all();
    arrived_.notify_all();
  }

 private:
  mutable std::mutex mu_;  // guards the fields below and every queue's contents
  // Readers wait for room (budget, their turn, or the close); consumers for items.
  std::condition_variable room_;
  std::condition_variable arrived_;
  uint64_t budget_;
  uint64_t held_ = 0;
  size_t front_ = 0;
  bool closed_ = false;
};

// Reads one segment batch by batch: the early columns and system columns, the filter, then the
// late columns for the rows that passed (gathered over several batches, so that a selective
// filter makes few late reads). Stops when the queue is closed.
class SegmentReader {
 public:
  SegmentReader(std::shared_ptr<const Dataset> dataset,
                std::shared_ptr<const FilteredReadExec::Setup> setup, Segment segment,
                uint32_t batch_size, Metrics metrics, std::shared_ptr<ReadBuffer> buffer,
                std::shared_ptr<ReadBuffer::Queue> queue, size_t index)
      : dataset_(std::move(dataset)),
        setup_(std::move(setup)),
        task_(segment.task),
        segment_(std::move(segment)),
        batch_size_(batch_size),
        metrics_(std::move(metrics)),
        buffer_(std::move(buffer)),
        queue_(std::move(queue)),
        index_(index) {}

  void run() {
    if (auto done = read(); !done) buffer_->push(*queue_, index_, fail(std::move(done).error()));
    buffer_->finish(*queue_);
  }
  // The segment read on this thread, its batches appended to `out` (a reader made with no
  // buffer or queue): for a read of one segment of at most one batch, which no consumer waits
  // for and nothing else reads beside. A failure comes after the batches made before it.
  Result<void> run_here(std::vector<arrow::RecordBatch>& out) {
    out_ = &out;
    TRY(read());
    if (out_error_) return fail(std::move(*out_error_));
    return {};
  }

 private:
  Result<void> read() {
    // The fragment's earlier segments may have filled the window before this one started.
    if (window_met()) return {};
    auto& task = *task_;
    if (!task.opened.load(std::memory_order_acquire)) {
      const std::lock_guard lock(task.open_mutex);
      if (!task.opened.load(std::memory_order_relaxed)) {
        const auto& scheduler = metrics_.scheduler;
        auto early = open_readers(*dataset_, task.loaded->fragment, task.loaded->physical_rows,
                                  setup_->early_fields, scheduler);
        auto late = open_readers(*dataset_, task.loaded->fragment, task.loaded->physical_rows,
                                 setup_->late_fields, scheduler);
        if (!early) {
          task.open_error = std::move(early).error();
        } else if (!late) {
          task.open_error = std::move(late).error();
        } else {
          task.early_readers = std::move(*early);
          task.late_readers = std::move(*late);
          // The planned rows come from the fragment's recorded row count; its data files must
          // hold them (a read of system columns alone reads no file), and none holds more
          // (open_readers). Checked for the whole fragment as it opens, so that a fragment the
          // files cannot give fails before any of its batches, however many segments the
          // read-ahead cut it into.
          uint64_t addressable = task.loaded->physical_rows;
          for (const auto* readers : {&task.early_readers, &task.late_readers}) {
            for (const auto& reader : *readers) {
              addressable = std::min(addressable, reader.num_rows());
            }
          }
          auto checked =
              check_read_ranges(static_cast<uint32_t>(task.loaded->fragment.id), task.planned,
                                addressable);
          if (!checked) task.open_error = std::move(checked).error();
        }
        task.opened.store(true, std::memory_order_release);
      }
    }
    if (task.open_error) {
      // The fragment failed once, as it opened: that is its one error, at its place in the
      // read, ahead of its rows. Its first segment is handed out before its others, so it
      // carries the error; the others would only repeat it for rows no file gives.
      if (segment_.part == 0) return fail(*task.open_error);
      return {};
    }
    const auto& ranges = segment_.ranges;
    const io::ReadBatchParams params = io::ReadBatchParams::ranges(ranges);
    const uint64_t total = total_rows(ranges);
    range_ = 0;
    next_offset_ = ranges.empty() ? 0 : ranges.front().start;
    // A segment of one batch from files that decode it here is read without streams: each file
    // gives its one batch straight from its pages.
    if (total > 0 && total <= batch_size_ &&
        std::all_of(task.early_readers.begin(), task.early_readers.end(),
                    [](const Reader& r) { return r.reads_batch_here(); })) {
      std::vector<arrow::RecordBatch> batches;
      batches.reserve(task.early_readers.size());
      for (const auto& reader : task.early_readers) {
        TRY_ASSIGN(auto batch, reader.read_batch(params, batch_size_));
        if (!batch) return fail(TorvoError::internal("a data file ended before its ranges"));
        batches.push_back(std::move(*batch));
      }
      const uint64_t rows =
          batches.empty() ? total : static_cast<uint64_t>(batches.front().num_rows());
      count_scanned(rows);
      TRY_ASSIGN(bool more, take_batch(batches, rows));
      if (more && rows < total) {
        return fail(TorvoError::internal("a data file ended before its ranges"));
      }
      if (!more) return {};
      TRY_ASSIGN(more, flush());
      (void)more;
      return {};
    }
    std::vector<std::unique_ptr<file::BatchStream>> streams;
    const auto open_streams = [&](const io::ReadBatchParams& from) -> Result<void> {
      streams.clear();
      for (const auto& reader : task.early_readers) {
        TRY_ASSIGN(auto stream, open_stream(reader, from, batch_size_));
        streams.push_back(std::move(stream));
      }
      return {};
    };
    TRY(open_streams(params));
    // A failed batch is that batch lost, handed on as an error in its place; the segment's
    // later batches are still read, so a consumer that goes on after an error misses no rows.
    uint64_t done = 0;
    while (done < total && !window_met()) {
      std::vector<arrow::RecordBatch> batches;
      uint64_t rows = std::min<uint64_t>(batch_size_, total - done);
      std::optional<TorvoError> read_error;
      for (auto& stream : streams) {
        auto batch = stream->next();
        if (!batch) {
          read_error = std::move(batch).error();
          break;
        }
        if (!*batch) return fail(TorvoError::internal("a data file ended before its ranges"));
        batches.push_back(std::move(**batch));
      }
      if (read_error) {
        // The files' streams may be anywhere in the failed batch: the rest of the segment is
        // read by new ones, from the row after it.
        if (!hand_on_error(std::move(*read_error))) return {};
        (void)next_runs(rows);
        done += rows;
        if (done < total) TRY(open_streams(io::ReadBatchParams::ranges(rows_after(ranges, done))));
        continue;
      }
      if (!batches.empty()) rows = static_cast<uint64_t>(batches.front().num_rows());
      done += rows;
      count_scanned(rows);
      auto more = take_batch(batches, rows);
      if (!more) {
        if (!hand_on_error(std::move(more).error())) return {};
        continue;
      }
      if (!*more) return {};
    }
    TRY_ASSIGN(bool more, flush());
    (void)more;
    return {};
  }

  // A batch of `rows` read from the files.
  void count_scanned(uint64_t rows) {
    metrics_.rows_scanned->add(static_cast<int64_t>(rows));
    if (!task_->scanned.exchange(true)) metrics_.fragments_scanned->add(1);
    metrics_.ranges_scanned->add(static_cast<int64_t>(task_->progress->add(rows)));
    metrics_.batches_read->add(1);
  }

  // Whether the rows handed on by this segment and the fragment's earlier ones fill the
  // after-filter window.
  bool window_met() const {
    const auto& task = *task_;
    if (!task.stop_at) return false;
    uint64_t rows = 0;
    for (size_t i = 0; i <= segment_.part; ++i) {
      rows += task.emitted[i].load(std::memory_order_relaxed);
    }
    return rows >= *task.stop_at;
  }

  // The error of one lost batch, in its place among the segment's batches; false once the
  // consumer has gone. A reader on the consumer's thread reads one batch only: its error is
  // what the segment's read returns.
  bool hand_on_error(TorvoError error) {
    if (out_) {
      if (!out_error_) out_error_ = std::move(error);
      return true;
    }
    return buffer_->push(*queue_, index_, fail(std::move(error)));
  }

  // The ranges' rows after the first `skip` of them.
  static std::vector<RowRange> rows_after(const std::vector<RowRange>& ranges, uint64_t skip) {
    std::vector<RowRange> out;
    for (const auto& r : ranges) {
      const uint64_t n = r.end - r.start;
      if (skip >= n) {
        skip -= n;
        continue;
      }
      out.push_back({r.start + skip, r.end});
      skip = 0;
    }
    return out;
  }

  // The next `rows` rows of the ranges, as runs of consecutive offsets.
  std::vector<RowRange> next_runs(uint64_t rows) {
    std::vector<RowRange> out;
    const auto& ranges = segment_.ranges;
    uint64_t taken = 0;
    while (taken < rows && range_ < ranges.size()) {
      if (next_offset_ >= ranges[range_].end) {
        if (++range_ < ranges.size()) next_offset_ = ranges[range_].start;
        continue;
      }
      uint64_t n = std::min<uint64_t>(rows - taken, ranges[range_].end - next_offset_);
      out.push_back({next_offset_, next_offset_ + n});
      next_offset_ += n;
      taken += n;
    }
    return out;
  }

  static std::vector<uint64_t> offsets_of(const std::vector<RowRange>& runs) {
    std::vector<uint64_t> out;
    out.reserve(total_rows(runs));
    for (const auto& r : runs) {
      for (uint64_t o = r.start; o < r.end; ++o) out.push_back(o);
    }
    return out;
  }

  Result<arrow::ArrayRef> row_column(std::string_view name, const std::vector<uint64_t>& offsets) {
    const auto& task = *task_;
    std::vector<uint64_t> values(offsets.size());
    const uint64_t high = task.loaded->fragment.id << 32;
    if (name == kRowIdColumn && task.row_ids) {
      TRY_ASSIGN(values, task.row_ids->select(offsets));
    } else if (is_version_column(name)) {
      const VersionRuns* runs =
          name == kRowCreatedAtVersionColumn ? task.created.get() : task.last_updated.get();
      for (size_t i = 0; i < offsets.size(); ++i) {
        if (!runs) {
          values[i] = 1;
          continue;
        }
        auto version = runs->at(offsets[i]);
        if (!version) {
          return fail(TorvoError::internal(fmt::format(
              "the {} record of fragment {} covers {} rows; row {} lies past it", name,
              task.loaded->fragment.id, runs->ends.empty() ? 0 : runs->ends.back(), offsets[i])));
        }
        values[i] = *version;
      }
    } else if (name == kRowIdColumn || name == kRowAddrColumn) {
      for (size_t i = 0; i < offsets.size(); ++i) values[i] = high | offsets[i];
    } else {
      // Live rank; the offsets of one range are consecutive live rows. Deleted rows shown in the
      // read still count as deleted: the live rows keep the ranks a read without them gives.
      const DeletionVector* dv =
          task.loaded->deletions ? task.loaded->deletions.get() : task.shown_deletions.get();
      uint64_t rank = 0;
      for (size_t i = 0; i < offsets.size(); ++i) {
        if (i == 0 || offsets[i] != offsets[i - 1] + 1) {
          uint64_t deleted =
              dv && offsets[i] > 0 ? dv->count_up_to(static_cast<uint32_t>(offsets[i] - 1)) : 0;
          rank = task.first_row_offset + offsets[i] - deleted;
        }
        values[i] = rank;
        // A shown deleted row takes no rank (its value is nulled with the row).
        if (!task.shown_deletions ||
            !task.shown_deletions->contains(static_cast<uint32_t>(offsets[i]))) {
          ++rank;
        }
      }
    }
    if (name == kRowIdColumn && task.shown_deletions) {
      std::vector<std::optional<uint64_t>> with_nulls(values.size());
      for (size_t i = 0; i < offsets.size(); ++i) {
        if (!task.shown_deletions->contains(static_cast<uint32_t>(offsets[i]))) {
          with_nulls[i] = values[i];
        }
      }
      return arrow::UInt64Array::from(with_nulls);
    }
    return arrow::UInt64Array::from_values(std::span<const uint64_t>(values));
  }

  // The shown deleted rows among `offsets` (one per row of `columns`) turned null in every
  // column but _rowaddr, which still names the row; _rowid is null there already.
  template <typename Fields>
  Result<void> null_deleted_rows(std::vector<arrow::ArrayRef>& columns, const Fields& fields,
                                 const std::vector<uint64_t>& offsets) const {
    const DeletionVector& deleted = *task_->shown_deletions;
    std::vector<bool> keep(offsets.size());
    bool any = false;
    for (size_t i = 0; i < offsets.size(); ++i) {
      keep[i] = !deleted.contains(static_cast<uint32_t>(offsets[i]));
      any = any || !keep[i];
    }
    if (!any) return {};
    const auto mask = arrow::BooleanArray::from_values(keep);
    for (size_t i = 0; i < columns.size(); ++i) {
      const std::string name = field_name(fields, i);
      if (!columns[i] || name == kRowAddrColumn) continue;
      TRY_ASSIGN(columns[i], null_out_rows(columns[i], name, *mask));
    }
    return {};
  }
  static std::string field_name(const arrow::Schema& schema, size_t i) {
    return schema.field(static_cast<int>(i)).name();
  }
  static std::string field_name(const Schema& schema, size_t i) { return schema.fields[i].name; }

  // False once the consumer has gone. A batch that fails leaves none of its rows gathered for
  // the late read: the rows gathered before it are read late as if it had not been.
  Result<bool> take_batch(const std::vector<arrow::RecordBatch>& batches, uint64_t rows) {
    const size_t offsets_before = pending_offsets_.size();
    const size_t pieces_before = pending_.size();
    const uint64_t rows_before = pending_rows_;
    auto staged = stage_batch(batches, rows);
    if (!staged) {
      pending_offsets_.resize(offsets_before);
      pending_.resize(pieces_before);
      pending_rows_ = rows_before;
      return staged;
    }
    if (!*staged) return false;
    if (!setup_->late_fields->fields.empty() && pending_rows_ >= batch_size_) return flush();
    return true;
  }

  // The batch's kept rows handed on, or (with late columns) gathered for the late read.
  Result<bool> stage_batch(const std::vector<arrow::RecordBatch>& batches, uint64_t rows) {
    const auto& setup = *setup_;
    const bool late = !setup.late_fields->fields.empty();
    const bool picked = !task_->kept.empty();
    // Offsets are needed for system columns (every row), late reads and picked rows (the kept
    // rows).
    std::vector<RowRange> runs;
    std::vector<uint64_t> offsets;
    const bool shown = task_->shown_deletions != nullptr;
    if (late || picked || !setup.row_columns.empty() || shown) runs = next_runs(rows);
    if (!setup.row_columns.empty() || shown) offsets = offsets_of(runs);
    TRY_ASSIGN(auto columns, arrange_fields(task_->early_readers, batches, *setup.early_fields,
                                            *setup.early_types, rows));
    for (const auto& name : setup.row_columns) {
      TRY_ASSIGN(auto column, row_column(name, offsets));
      columns.push_back(std::move(column));
    }
    // Before the filter, which then judges a deleted row by its nulls, as its reader sees it.
    if (shown) TRY(null_deleted_rows(columns, *setup.early_schema, offsets));
    auto early = arrow::RecordBatch::make_unchecked(setup.early_schema, std::move(columns),
                                                    static_cast<int64_t>(rows));
    // What goes on: the whole batch, the runs of rows the filter kept, or their copy.
    std::vector<arrow::RecordBatch> kept;
    arrow::ArrayRef verdict;  // null: every row goes on
    if (task_->filter) {
      auto mask_result = task_->filter->evaluate_to_array(early);
      if (!mask_result) {
        return fail(TorvoError::execution(
            fmt::format("Error applying filter expression to batch: {}",
                        sql::from_query_error(mask_result.error()).to_string())));
      }
      verdict = std::move(*mask_result);
      // The read is also handed filters planned elsewhere: one that does not give booleans
      // fails here rather than having its values taken for a row mask.
      if (verdict->type() != arrow::DataType::boolean()) {
        return fail(TorvoError::execution(fmt::format(
            "Error applying filter expression to batch: the filter gives {}, not booleans",
            verdict->type().to_string())));
      }
    }
    if (picked) verdict = pick_rows(runs, rows, verdict.get());
    if (verdict) {
      const auto& mask = verdict->as<arrow::BooleanArray>();
      // A null verdict drops the row, as the filter kernel does.
      const uint8_t* keep = mask.values_data();
      int64_t keep_offset = mask.offset();
      std::vector<uint8_t> valid_and_true;
      if (mask.null_count() > 0) {
        valid_and_true.resize(static_cast<size_t>(arrow::bit_util::bytes_for_bits(mask.length())));
        arrow::bit_util::bitmap_and(keep, keep_offset, mask.null_bitmap_data(), mask.offset(),
                                    mask.length(), valid_and_true.data(), 0);
        keep = valid_and_true.data();
        keep_offset = 0;
      }
      if (late) {
        // Kept rows come in ascending order: one walk over the runs finds their offsets.
        size_t run = 0;
        uint64_t run_first_row = 0;
        arrow::bit_util::visit_set_bits(keep, keep_offset, mask.length(), [&](int64_t i) {
          const auto row = static_cast<uint64_t>(i);
          while (row >= run_first_row + runs[run].end - runs[run].start) {
            run_first_row += runs[run].end - runs[run].start;
            ++run;
          }
          pending_offsets_.push_back(static_cast<uint32_t>(runs[run].start + row - run_first_row));
        });
      }
      const auto passed = static_cast<uint64_t>(mask.true_count());
      if (passed == rows) {
        kept.push_back(std::move(early));
      } else if (passed == 0) {
        // nothing kept
      } else if (auto runs = long_runs(keep, keep_offset, mask.length())) {
        // Few long runs (a filter that keeps nearly every row): slices of the decoded batch
        // instead of a copy of it.
        for (const auto& [start, length] : *runs) kept.push_back(early.slice(start, length));
      } else {
        TRY_ASSIGN(auto filtered, arrow::compute::filter_record_batch(early, mask));
        kept.push_back(std::move(filtered));
      }
    } else {
      if (late) {
        for (const auto& r : runs) {
          for (uint64_t o = r.start; o < r.end; ++o) {
            pending_offsets_.push_back(static_cast<uint32_t>(o));
          }
        }
      }
      kept.push_back(std::move(early));
    }
    for (auto& piece : kept) {
      // A batch the filter leaves empty is not handed on: it carries nothing the stream's
      // schema does not already say, and each batch costs its consumer a wake-up.
      if (piece.num_rows() == 0) continue;
      if (!late) {
        if (!emit(piece, {})) return false;
        continue;
      }
      pending_rows_ += static_cast<uint64_t>(piece.num_rows());
      pending_.push_back(std::move(piece));
    }
    return true;
  }

  // The verdict for a batch whose rows are `runs`: its rows the task keeps, and of those the
  // ones `filtered` (null: no filter) passes.
  arrow::ArrayRef pick_rows(const std::vector<RowRange>& runs, uint64_t rows,
                            const arrow::Array* filtered) {
    const auto& keep = task_->kept;
    arrow::MutableBuffer bits;
    bits.resize(arrow::bit_util::bytes_for_bits(static_cast<int64_t>(rows)));  // zeroed
    uint8_t* out = bits.data();
    uint64_t row = 0;  // the batch row of the current run's first offset
    for (const auto& run : runs) {
      // Kept ranges ending at or before the run are behind every later run too.
      while (kept_at_ < keep.size() && keep[kept_at_].end <= run.start) ++kept_at_;
      for (size_t k = kept_at_; k < keep.size() && keep[k].start < run.end; ++k) {
        const uint64_t lo = std::max(run.start, keep[k].start);
        const uint64_t hi = std::min(run.end, keep[k].end);
        arrow::bit_util::set_bits_to(out, static_cast<int64_t>(row + lo - run.start),
                                     static_cast<int64_t>(hi - lo), true);
      }
      row += run.end - run.start;
    }
    if (filtered) {
      const auto& mask = filtered->as<arrow::BooleanArray>();
      arrow::bit_util::bitmap_and(out, 0, mask.values_data(), mask.offset(), mask.length(), out,
                                  0);
      if (mask.null_count() > 0) {
        arrow::bit_util::bitmap_and(out, 0, mask.null_bitmap_data(), mask.offset(),
                                    mask.length(), out, 0);
      }
    }
    return arrow::BooleanArray::make(std::move(bits).finish(), static_cast<int64_t>(rows));
  }

  // The gathered rows with their late columns. A failure loses them (and only them).
  Result<bool> flush() {
    if (pending_rows_ == 0) return true;
    auto pieces = std::exchange(pending_, {});
    auto offsets = std::exchange(pending_offsets_, {});
    pending_rows_ = 0;
    TRY_ASSIGN(auto early, arrow::compute::concat_batches(setup_->early_schema, pieces));
    TRY_ASSIGN(auto late, read_late(task_->late_readers, *setup_->late_fields, *setup_->late_types,
                                    offsets));
    if (task_->shown_deletions) {
      const std::vector<uint64_t> wide(offsets.begin(), offsets.end());
      TRY(null_deleted_rows(late, *setup_->late_fields, wide));
    }
    return emit(early, late);
  }

  // The output columns, in order, from the early batch and the late columns.
  bool emit(const arrow::RecordBatch& early, const std::vector<arrow::ArrayRef>& late) {
    const auto& setup = *setup_;
    std::vector<arrow::ArrayRef> out;
    out.reserve(setup.output_columns->size());
    for (int from : *setup.output_columns) {
      if (from >= 0) {
        out.push_back(early.column(from));
      } else if (from != FilteredReadExec::Setup::kNoColumn) {
        out.push_back(late[static_cast<size_t>(-1 - from)]);
      } else {
        out.emplace_back();
      }
    }
    auto batch =
        arrow::RecordBatch::make_unchecked(setup.output_schema, std::move(out), early.num_rows());
    if (task_->stop_at) {
      task_->emitted[segment_.part].fetch_add(static_cast<uint64_t>(batch.num_rows()),
                                              std::memory_order_relaxed);
    }
    // Rows gathered for one late read can pass the batch size: hand them out in batches of it.
    const int64_t size = batch_size_;
    if (out_ && batch.num_rows() <= size) {
      if (batch.num_rows() > 0) out_->push_back(std::move(batch));
      return true;
    }
    for (int64_t start = 0; start < batch.num_rows(); start += size) {
      auto piece = batch.num_rows() <= size
                       ? batch
                       : batch.slice(start, std::min(size, batch.num_rows() - start));
      if (out_) {
        out_->push_back(std::move(piece));
      } else if (!buffer_->push(*queue_, index_, std::move(piece))) {
        return false;
      }
    }
    return true;
  }

  std::shared_ptr<const Dataset> dataset_;
  std::shared_ptr<const FilteredReadExec::Setup> setup_;
  std::shared_ptr<FragmentTask> task_;
  Segment segment_;
  uint32_t batch_size_;
  Metrics metrics_;
  std::shared_ptr<ReadBuffer> buffer_;
  std::shared_ptr<ReadBuffer::Queue> queue_;
  size_t index_;
  size_t range_ = 0;
  uint64_t next_offset_ = 0;
  size_t kept_at_ = 0;  // the first kept range not wholly before the next batch
  std::vector<arrow::RecordBatch> pending_;
  std::vector<uint32_t> pending_offsets_;
  uint64_t pending_rows_ = 0;
  std::vector<arrow::RecordBatch>* out_ = nullptr;  // run_here's output, instead of the buffer
  std::optional<TorvoError> out_error_;              // run_here's lost batch
};

using PlanCell = runtime::OnceCell<std::shared_ptr<const FilteredReadExec::Planned>>;

// The state of one execution: fragment readers started in plan order, at most the read-ahead
// at a time, their batches handed out in plan order, and the after-filter window.
class ReadRun {
 public:
  // `options` and `plan_cell` belong to `owner`, which the run holds; without an owner the
  // options are copied and the run plans for itself.
  ReadRun(std::shared_ptr<const Dataset> dataset, qe::ExecutionPlanRef owner,
          const FilteredReadOptions& options, PlanCell& plan_cell,
          std::shared_ptr<const FilteredReadExec::Setup> setup, Metrics metrics,
          qe::ExecutionPlanRef index_input, qe::TaskContextRef context)
      : dataset_(std::move(dataset)),
        owner_(std::move(owner)),
        own_options_(owner_ ? std::nullopt : std::optional<FilteredReadOptions>(options)),
        options_(owner_ ? options : *own_options_),
        own_plan_cell_(owner_ ? nullptr : std::make_unique<PlanCell>()),
        plan_cell_(owner_ ? &plan_cell : own_plan_cell_.get()),
        setup_(std::move(setup)),
        metrics_(std::move(metrics)),
        index_input_(std::move(index_input)),
        context_(std::move(context)) {}
  ReadRun(const ReadRun&) = delete;
  ReadRun& operator=(const ReadRun&) = delete;

  ~ReadRun() {
    if (buffer_) buffer_->close();
    if (active_) {
      for (auto& active : *active_) active.done.wait();
    }
  }

  void raise_io_gauges() const { metrics_.raise_io_gauges(); }

  Result<std::optional<arrow::RecordBatch>> next() {
    if (!started_) {
      started_ = true;
      TRY(start());
    }
    while (!done_) {
      TRY_ASSIGN(auto item, pull());
      if (!item) break;
      arrow::RecordBatch batch = std::move(*item);
      if (batch.num_rows() == 0) continue;
      if (!after_) return std::optional<arrow::RecordBatch>(std::move(batch));
      // The after-filter window, counted over the rows that reach here.
      const uint64_t r = static_cast<uint64_t>(batch.num_rows());
      const uint64_t prev = emitted_;
      emitted_ += r;
      // A batch that finds the window full ends the read at once: it could only be dropped.
      if (prev >= after_->end) break;
      // A full window ends the read too, without asking for the next batch: the rows it would
      // bring are past the window, and so is any failure of the fragment they come from.
      if (emitted_ >= after_->end) done_ = true;
      if (prev + r <= after_->start) continue;
      uint64_t skip = after_->start > prev ? after_->start - prev : 0;
      uint64_t avail = std::min(r, after_->end - prev);
      if (avail <= skip) continue;
      if (skip == 0 && avail == r) return std::optional<arrow::RecordBatch>(std::move(batch));
      return std::optional<arrow::RecordBatch>(
          batch.slice(static_cast<int64_t>(skip), static_cast<int64_t>(avail - skip)));
    }
    done_ = true;
    return std::optional<arrow::RecordBatch>();
  }

 private:
  struct Active {
    std::shared_ptr<ReadBuffer::Queue> queue;
    size_t index;
    runtime::Future<void> done;
  };

  // The read's next batch in plan order, before the after-filter window; nullopt at its end.
  Result<std::optional<arrow::RecordBatch>> pull() {
    if (direct_) {
      if (next_segment_ < segments_.size()) {
        // One segment of at most one batch: read here, with no reader thread, buffer or queue.
        // Its batches come out as a reader thread would have pushed them, a failure after them.
        const bool plain = !segments_[next_segment_].task->filter && setup_->unfiltered;
        SegmentReader reader(dataset_, plain ? setup_->unfiltered : setup_,
                             std::move(segments_[next_segment_++]), batch_size_, metrics_,
                             nullptr, nullptr, 0);
        if (auto read = reader.run_here(direct_batches_); !read) {
          direct_error_ = std::move(read).error();
        }
      }
      if (direct_next_ < direct_batches_.size()) {
        return std::optional<arrow::RecordBatch>(std::move(direct_batches_[direct_next_++]));
      }
      if (direct_error_) {
        auto error = std::move(*direct_error_);
        direct_error_.reset();
        return fail(std::move(error));
      }
      return std::optional<arrow::RecordBatch>();
    }
    while (true) {
      top_up();
      if (!active_ || active_->empty()) return std::optional<arrow::RecordBatch>();
      auto item = buffer_->pop(*active_->front().queue, active_->front().index);
      if (!item) {
        active_->front().done.wait();
        active_->pop_front();
        continue;
      }
      if (!*item) return fail(std::move(*item).error());
      return std::optional<arrow::RecordBatch>(std::move(**item));
    }
  }

  // The plan of the read: the index answer first, then the facts of each fragment it may find
  // rows in, then which of their ranges are read with which filter.
  Result<std::shared_ptr<const FilteredReadExec::Planned>> make_plan() const {
    const auto& manifest = dataset_->manifest();
    const std::vector<table::Fragment>& list =
        options_.fragments ? *options_.fragments : *manifest.fragments;

    // The index answer first: fragments it finds no rows in are not set up at all.
    std::optional<IndexLookupResult> index;
    if (const auto* search = dynamic_cast<const ScalarIndexExec*>(index_input_.get())) {
      auto answer = search->answer(0);
      if (!answer) return fail(sql::from_query_error(answer.error()));
      index = std::move(*answer);
    } else if (index_input_) {
      // Only the first batch of the index search is its answer. Its partition 0, whichever of
      // this read's partitions asked first: an index search has one output partition.
      auto stream = index_input_->execute(0, context_);
      if (!stream) return fail(sql::from_query_error(stream.error()));
      auto first = (*stream)->next();
      if (!first) return fail(sql::from_query_error(first.error()));
      if (!*first) return fail(TorvoError::internal("Index search did not yield any results"));
      TRY_ASSIGN(index, decode_index_result(**first));
    }

    auto planned = std::make_shared<FilteredReadExec::Planned>();
    // Every fragment's deletions, row count and row ids are loaded here, before any batch, not
    // by each fragment's task as it opens: the plan cuts the limit and offset windows over the
    // live rows of all fragments and the index answer over each one's live ranges, so it needs
    // them all first. A deletion file that cannot be read therefore fails the read before the
    // batches of the fragments ahead of it. Only the data files are opened per fragment, by its
    // first segment, at most the read-ahead at a time.
    // With deleted rows wanted, every physical row is read; the deleted ones come out as rows
    // of nulls, their _rowid null too. That null is what the callers of such a read (the
    // column rewrites, a filter on _rowid IS NULL) tell a deleted row by: a row of nulls alone
    // is also what a live row of null values shows. _rowaddr keeps the row's address.
    for (const auto& fragment : list) {
      if (!may_hold_rows(fragment, index ? &*index : nullptr)) continue;
      LoadedFragment l;
      l.fragment = fragment;
      TRY_ASSIGN(auto deletions, dataset_->deletion_vector(fragment));
      if (deletions && !deletions->is_none() && deletions->len() > 0) l.deletions = deletions;
      if (options_.with_deleted_rows) {
        planned->shown_deletions.push_back(std::exchange(l.deletions, {}));
      }
      TRY_ASSIGN(l.physical_rows, FileFragment::physical_rows_of(*dataset_, fragment));
      uint64_t deleted = l.deletions ? l.deletions->len() : 0;
      l.num_rows = l.physical_rows - std::min(l.physical_rows, deleted);
      std::shared_ptr<const table::RowIdSequence> seq;
      if (manifest.uses_stable_row_ids()) {
        TRY_ASSIGN(seq, dataset_->row_id_sequence(fragment));
      }
      planned->row_ids.push_back(std::move(seq));
      planned->fragments.push_back(std::move(l));
    }
    planned->plan = plan_filtered_read(planned->fragments, options_, index ? &*index : nullptr);
    return std::shared_ptr<const FilteredReadExec::Planned>(std::move(planned));
  }

  Result<void> start() {
    const auto& manifest = dataset_->manifest();

    // Configured at the first read that the kept reads do not answer: a warm narrow read makes
    // no queue and reads no setting.
    metrics_.scheduler = io::ScanScheduler::for_store(dataset_->store());

    // Planned by the node's first execution only: the index answer and the fragments' facts are
    // those of the node's one version, so a later execution would work out the same plan, and
    // an index input need not (or, run once already, may not) be run again. An execution that
    // comes while another plans waits for that plan. A failed planning is not kept: it may be
    // of the moment (a store read), so the next execution (or one waiting) plans again.
    auto cell = plan_cell_->get_or_try_init([&] { return make_plan(); });
    if (!cell) return fail(std::move(cell).error());
    planned_ = **cell;
    const FilteredReadPlan& plan = planned_->plan;
    const std::vector<LoadedFragment>& loaded = planned_->fragments;
    after_ = plan.scan_range_after_filter;
    // _rowoffset counts the live rows of the version's fragments before each one read.
    std::vector<uint64_t> starts;
    std::map<uint64_t, size_t> position;
    if (std::find(setup_->row_columns.begin(), setup_->row_columns.end(), kRowOffsetColumn) !=
        setup_->row_columns.end()) {
      TRY_ASSIGN(starts, live_row_starts(*dataset_));
      for (size_t i = 0; i < manifest.fragments->size(); ++i) {
        position.emplace((*manifest.fragments)[i].id, i);
      }
    }
    // A batch size of 0 reads batches of one row: a read must make progress, and no batch can
    // hold fewer rows than one and still carry any.
    batch_size_ =
        std::max<uint32_t>(1, options_.batch_size.value_or(default_batch_size(*dataset_->store())));
    uint64_t planned = 0;  // fragments with rows to read
    uint64_t planned_rows = 0;
    for (const auto& [id, ranges] : plan.rows) {
      planned += ranges.empty() ? 0 : 1;
      planned_rows += total_rows(ranges);
    }
    // One fragment's rows within one batch are one segment whatever the read-ahead (see the
    // segment size below): read on the consumer's thread, with no buffer between.
    direct_ = planned == 1 && planned_rows <= batch_size_;
    if (!direct_) {
      readahead_ = fragment_readahead(options_.fragment_readahead, *dataset_->store());
      buffer_ = std::make_shared<ReadBuffer>(
          options_.io_buffer_size_bytes.value_or(default_read_buffer_bytes(*dataset_->store())));
    }
    for (size_t i = 0; i < loaded.size(); ++i) {
      auto id = static_cast<uint32_t>(loaded[i].fragment.id);
      auto rows = plan.rows.find(id);
      if (rows == plan.rows.end() || rows->second.empty()) continue;
      auto task = std::make_shared<FragmentTask>();
      task->progress.emplace(rows->second);
      task->planned = rows->second;
      auto pos = position.find(loaded[i].fragment.id);
      if (pos != position.end() && pos->second < starts.size()) {
        task->first_row_offset = starts[pos->second];
      }
      task->row_ids = planned_->row_ids[i];
      if (options_.with_deleted_rows) task->shown_deletions = planned_->shown_deletions[i];
      for (const auto& name : setup_->row_columns) {
        if (name == kRowLastUpdatedAtVersionColumn) {
          TRY_ASSIGN(task->last_updated,
                     version_runs(loaded[i].fragment.last_updated_at_version_meta));
        } else if (name == kRowCreatedAtVersionColumn) {
          TRY_ASSIGN(task->created, version_runs(loaded[i].fragment.created_at_version_meta));
        }
      }
      auto filter = plan.filters.find(id);
      if (filter != plan.filters.end()) {
        bool refine = options_.refine_filter && filter->second == *options_.refine_filter;
        if (refine) {
          task->filter = setup_->refine_filter;
        } else {
          TRY_ASSIGN(task->filter, setup_->full_filter_compiled());
        }
      }
      if (auto kept = plan.kept.find(id); kept != plan.kept.end()) task->kept = kept->second;
      task->loaded = std::shared_ptr<const LoadedFragment>(planned_, &loaded[i]);
      // A fragment is cut into segments only as far as needed to keep the read-ahead busy:
      // every segment decodes whole pages, so the pages at its edges are decoded twice.
      const uint64_t wanted = total_rows(rows->second);
      // Counted without overflow, and never more pieces than rows, so that a read-ahead near
      // the top of its range cannot wrap the sizes below to segments of no rows.
      const uint64_t share = readahead_ / planned + (readahead_ % planned != 0 ? 1 : 0);
      const uint64_t pieces = std::clamp<uint64_t>(share, 1, std::max<uint64_t>(1, wanted));
      // Rounded up to whole batches without passing the top of the range: a fragment's row
      // count comes from its record, and near 2^64 the sums would wrap to segments of a batch
      // each, more of them than memory holds.
      const uint64_t per_piece = std::max<uint64_t>(1, wanted / pieces + (wanted % pieces != 0));
      const uint64_t segment_rows =
          per_piece > std::numeric_limits<uint64_t>::max() - batch_size_
              ? per_piece
              : (per_piece + batch_size_ - 1) / batch_size_ * batch_size_;
      std::vector<RowRange> current;
      uint64_t in_current = 0;
      size_t part = 0;
      for (auto r : rows->second) {
        while (r.start < r.end) {
          uint64_t n = std::min<uint64_t>(r.end - r.start, segment_rows - in_current);
          current.push_back({r.start, r.start + n});
          in_current += n;
          r.start += n;
          if (in_current == segment_rows) {
            segments_.push_back({task, std::move(current), part++});
            current.clear();
            in_current = 0;
          }
        }
      }
      if (!current.empty()) segments_.push_back({task, std::move(current), part++});
      if (after_) {
        task->stop_at = after_->end;
        task->emitted = std::make_unique<std::atomic<uint64_t>[]>(part);
      }
    }
    return {};
  }

  // Whether the read can find rows in the fragment: not when the index answer covers it and
  // selects none of its rows. A window counted before the filter counts every fragment's rows,
  // so it keeps them all.
  bool may_hold_rows(const table::Fragment& fragment, const IndexLookupResult* index) const {
    // An answer that may leave matches out says nothing of the rows it does not select.
    if (!index || index->kind == IndexLookupResult::Kind::kAtLeast ||
        options_.scan_range_before_filter || !index->mask.is_allow_list()) {
      return true;
    }
    const auto id = static_cast<uint32_t>(fragment.id);
    return !index->fragments_covered.contains(id) || index->mask.rows().inner.contains(id);
  }

  void top_up() {
    // A new segment starts only while the buffer has room, so wide rows read fewer at once.
    if (!active_) active_.emplace();
    while (active_->size() < readahead_ && next_segment_ < segments_.size() &&
           (active_->empty() || buffer_->below_budget())) {
      auto queue = std::make_shared<ReadBuffer::Queue>();
      size_t index = next_segment_;
      const bool plain = !segments_[next_segment_].task->filter && setup_->unfiltered;
      auto reader = std::make_shared<SegmentReader>(dataset_, plain ? setup_->unfiltered : setup_,
                                                    std::move(segments_[next_segment_++]),
                                                    batch_size_, metrics_, buffer_, queue, index);
      active_->push_back({queue, index, reader_pool().submit([reader] { reader->run(); })});
    }
  }

  std::shared_ptr<const Dataset> dataset_;
  // The options are the executing node's, not a copy: a narrow read would spend as much on
  // copying and freeing them as on planning its read.
  qe::ExecutionPlanRef owner_;
  std::optional<FilteredReadOptions> own_options_;  // when there is no owner
  const FilteredReadOptions& options_;
  std::unique_ptr<PlanCell> own_plan_cell_;  // when there is no owner
  PlanCell* plan_cell_;
  std::shared_ptr<const FilteredReadExec::Planned> planned_;  // set by start()
  std::shared_ptr<const FilteredReadExec::Setup> setup_;
  Metrics metrics_;
  qe::ExecutionPlanRef index_input_;
  qe::TaskContextRef context_;
  bool started_ = false;
  bool done_ = false;
  std::optional<RowRange> after_;
  uint64_t emitted_ = 0;
  uint32_t batch_size_ = 1;
  uint64_t readahead_ = 1;
  std::vector<Segment> segments_;
  size_t next_segment_ = 0;
  // One segment of at most one batch, read by the consumer itself (pull()).
  bool direct_ = false;
  std::vector<arrow::RecordBatch> direct_batches_;
  size_t direct_next_ = 0;
  std::optional<TorvoError> direct_error_;
  std::shared_ptr<ReadBuffer> buffer_;
  // After the buffer: its readers are waited for first. Made by the first top_up(), since an
  // empty deque allocates and a one-batch read needs none.
  std::optional<std::deque<Active>> active_;
};

}  // namespace

// The read one execution's output partitions share. Pulls are taken one at a time; the
// reading and decoding behind them runs on the reader threads meanwhile.
struct FilteredReadExec::Run {
  std::mutex mu;  // guards the fields below; held for one pull at a time
  std::shared_ptr<ReadRun> read;
  int open_streams = 0;

  DebugValue debug_value() const { return DebugValue::atom("FilteredReadStream"); }
};

DebugValue FilteredReadExec::running_stream_value() const {
  // The read of the latest execution, while any of its partitions still reads it. Both locks are
  // only tried: a pull may hold the run's for as long as its batch takes.
  const auto locked = [] {
    return DebugValue::record("Mutex", {{"data", DebugValue::atom("<locked>")}});
  };
  auto run = runs_.try_peek();
  if (!run) return locked();
  std::optional<DebugValue> stream;
  if (*run) {
    std::unique_lock lock((*run)->mu, std::try_to_lock);
    if (!lock.owns_lock()) return locked();
    if ((*run)->read) stream = (*run)->debug_value();
  }
  return DebugValue::record("Mutex",
                            {{"data", stream ? DebugValue::tuple("Some", {std::move(*stream)})
                                             : DebugValue::atom("None")}});
}

namespace {

// Closes the shared read once the last of an execution's partition streams goes, so no reader
// waits on a consumer that is gone. A partition executed after that finds the read over.
struct PartitionGuard {
  explicit PartitionGuard(std::shared_ptr<FilteredReadExec::Run> r) : run(std::move(r)) {}
  PartitionGuard(const PartitionGuard&) = delete;
  PartitionGuard& operator=(const PartitionGuard&) = delete;
  std::shared_ptr<FilteredReadExec::Run> run;
  ~PartitionGuard() {
    std::shared_ptr<ReadRun> last;
    {
      std::lock_guard lock(run->mu);
      if (--run->open_streams == 0) last = std::move(run->read);
    }
  }
};

}  // namespace

query::Result<qe::SendableRecordBatchStream> FilteredReadExec::execute(
    int partition, const qe::TaskContextRef& context) const {
  TRY(qe::check_partition(*this, partition));
  auto run = runs_.take(partition, output_partition_count(), [&] {
    qe::MetricBuilder builder(metrics_, 0);
    Metrics metrics{builder.counter("fragments_scanned"), builder.counter("ranges_scanned"),
                    builder.counter("rows_scanned"), builder.counter("batches_read"),
                    IoGauges(metrics_, 0), nullptr};
    auto shared = std::make_shared<Run>();
    shared->read = std::make_shared<ReadRun>(dataset_, weak_from_this().lock(), options_, plan_,
                                             setup_, std::move(metrics), index_input_, context);
    return shared;
  });
  {
    std::lock_guard lock(run->mu);
    ++run->open_streams;
  }
  auto guard = std::make_shared<PartitionGuard>(run);
  // How long each partition waits for its next batch of the read, its turn among the partitions
  // that share the read included.
  auto wait_time = qe::MetricBuilder(metrics_, partition).subset_time("task_wait_time");
  // The partition's output rows, its compute time (the same intervals as its waits: its work is
  // the pulls) and the time its stream ended. The partitions share one read whose batches come
  // in plan order, so a pull holds the run's lock while it waits for the next one: the time a
  // partition waits for its turn and the time it pulls are one span, not two to tell apart.
  auto baseline = std::make_shared<const qe::BaselineMetrics>(metrics_, partition);
  return qe::SendableRecordBatchStream(std::make_unique<qe::FunctionStream>(
      setup_->output_schema,
      [guard, baseline, wait_time]() -> query::Result<std::optional<arrow::RecordBatch>> {
        auto& shared = *guard->run;
        const auto start = std::chrono::steady_clock::now();
        // Every pull is timed, the one that finds the read already closed too: at least 1 ns.
        auto timed = [&] {
          const int64_t waited =
              std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count());
          wait_time->add(waited);
          baseline->elapsed_compute()->add(waited);
        };
        std::lock_guard lock(shared.mu);
        if (!shared.read) {
          timed();
          baseline->done();
          return std::optional<arrow::RecordBatch>();
        }
        auto item = shared.read->next();
        timed();
        if (!item) return std::unexpected(sql::to_query_error(item.error()));
        if (*item) {
          baseline->record_output((*item)->num_rows(), (*item)->memory_size());
        } else {
          baseline->done();
        }
        shared.read->raise_io_gauges();
        return std::move(*item);
      }));
}

}  // namespace torvo::scan
