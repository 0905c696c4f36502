// Read side of 2.0 columns: field schedulers, scheduling jobs and field decoders, the decode
// scheduler that builds them from a file's columns, and the batch decode stream.
//
//   auto read = DecodeBatchScheduler::make(schema, columns);
//   BatchDecodeStream stream(read, io, RowSelection::ranges({{0, 100}, {250, 300}}), 8192);
//   while (auto batch = stream.next()) ...   // Result<std::optional<RecordBatch>>
//
// A read runs in three kinds of activity. A scheduling task (I/O pool) first builds the
// scheduler tree of the read (DecodeScheduler::create: a root struct over the schema's fields,
// whose header column is a synthetic one of the read's rows), then walks the requested rows
// through the scheduler tree once, submitting every page read at the top-level row it serves
// as priority, and sends ScheduledScanLines (decoders addressed by their path of struct child
// indices) over an unbounded channel; it never waits for I/O or for the consumer. The consumer
// (LegacyDecodeStream) hands the decoders to the root, waits until the rows of the next batch
// are loaded and drains them into a DrainedTask. Each batch's decode then runs as a task of the
// CPU pool, so several batches decode at once; BatchDecodeStream keeps a few of them in flight
// and hands the batches back in row order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/record_batch.h"
#include "platform/arrow/type.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/future.h"
#include "platform/runtime/thread_pool.h"
#include "torvo/core/error.h"
#include "torvo/encoding/v2/array_encoding.h"
#include "torvo/encoding/v2/page_schedulers.h"

namespace torvo::encodings {
class ColumnEncoding;
}  // namespace torvo::encodings

namespace torvo::encoding {

// The column encoding of an ordinary column (Values), shared by every column that has it.
const std::shared_ptr<const encodings::ColumnEncoding>& values_column_encoding();

struct PageInfo {
  uint64_t num_rows = 0;
  ArrayEncodingRef encoding;
  std::vector<BufferPosition> buffers;
};

// A column's pages described on demand: the row count of every page is known up front, a page's
// encoding and buffers only once a read reaches it. A read of a few rows of a column of thousands
// of pages then describes, and builds a scheduler for, the pages it touches and no other.
class PageDescriptions {
 public:
  virtual ~PageDescriptions() = default;
  // Every page's rows, in page order, held as long as the descriptions are.
  virtual std::span<const uint64_t> rows() const = 0;
  size_t num_pages() const { return rows().size(); }
  uint64_t page_rows(size_t page) const {
    const std::span<const uint64_t> all = rows();
    return page < all.size() ? all[page] : 0;
  }
  // Made on the first call for the page and kept; a failure is not kept.
  virtual Result<std::shared_ptr<const PageInfo>> page(size_t page) const = 0;
};

struct ColumnInfo {
  std::vector<PageInfo> pages;
  // When set, the pages come from it and `pages` is unused.
  std::shared_ptr<const PageDescriptions> source;
  // The column's number in the file (debug texts); unset: its position in the read's list.
  std::optional<uint32_t> index;
  // As the file stores it: null or without a member when the column has none. A blob's column
  // (Blob) is read through its inner encoding; every other column read must be Values.
  std::shared_ptr<const encodings::ColumnEncoding> encoding = values_column_encoding();

  size_t num_pages() const { return source ? source->num_pages() : pages.size(); }
  uint64_t page_rows(size_t page) const {
    return source ? source->page_rows(page) : pages[page].num_rows;
  }
};

// ---- priorities ----------------------------------------------------------------------------

// The top-level row a scheduling step serves; every read it submits takes it as priority.
class PriorityRange {
 public:
  virtual ~PriorityRange() = default;
  virtual void advance(uint64_t num_rows) = 0;
  virtual uint64_t current_priority() const = 0;
  virtual std::unique_ptr<PriorityRange> clone() const = 0;
  virtual std::string debug_string() const = 0;
};

class SimplePriorityRange final : public PriorityRange {
 public:
  explicit SimplePriorityRange(uint64_t priority = 0) : priority_(priority) {}
  void advance(uint64_t num_rows) override { priority_ += num_rows; }
  uint64_t current_priority() const override { return priority_; }
  std::unique_ptr<PriorityRange> clone() const override {
    return std::make_unique<SimplePriorityRange>(priority_);
  }
  std::string debug_string() const override;

 private:
  uint64_t priority_;
};

// Items of lists: advancing past a list's items advances the lists' own cursor by one.
class ListPriorityRange final : public PriorityRange {
 public:
  ListPriorityRange(std::unique_ptr<PriorityRange> base,
                    std::shared_ptr<const std::vector<uint64_t>> offsets)
      : base_(std::move(base)), offsets_(std::move(offsets)) {}
  void advance(uint64_t num_rows) override;
  uint64_t current_priority() const override { return base_->current_priority(); }
  std::unique_ptr<PriorityRange> clone() const override;
  std::string debug_string() const override;

 private:
  std::unique_ptr<PriorityRange> base_;
  std::shared_ptr<const std::vector<uint64_t>> offsets_;  // item offsets of the lists
  uint64_t cur_index_into_offsets_ = 0;
  uint64_t cur_position_ = 0;
};

// ---- messages ------------------------------------------------------------------------------

class FieldDecoder;

// The struct child indices from the root down to a decoder, front first, taken from the front
// as the decoder is handed down. Moved without allocating: a read sends one per column decoder.
class DecoderPath {
 public:
  DecoderPath() = default;
  DecoderPath(std::initializer_list<uint32_t> indices) : indices_(indices) {}
  template <class It>
  DecoderPath(It first, It last) : indices_(first, last) {}

  bool empty() const { return front_ == indices_.size(); }
  size_t size() const { return indices_.size() - front_; }
  uint32_t front() const { return indices_[front_]; }
  void pop_front() { ++front_; }
  auto begin() const { return indices_.begin() + static_cast<ptrdiff_t>(front_); }
  auto end() const { return indices_.end(); }

  friend bool operator==(const DecoderPath& a, const DecoderPath& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const DecoderPath& a, const std::deque<uint32_t>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::vector<uint32_t> indices_;
  size_t front_ = 0;
};

// A scheduled decoder on its way to its parent: `path` holds the struct child indices from the
// root down to it, front first (empty for the root's own decoder).
struct DecoderReady {
  DecoderPath path;
  std::unique_ptr<FieldDecoder> decoder;
  std::string debug_string() const;
};

// One scheduling step. Returned by a job, `rows_scheduled` counts the rows that step covered;
// sent over the channel, the running total of the read.
// Only the 2.0 reader schedules through scan lines; the structural reader loads its own pages,
// so a line holds ready decoders only and no item ever needs checking for the other kind.
struct ScheduledScanLine {
  std::vector<DecoderReady> decoders;
  uint64_t rows_scheduled = 0;
  std::string debug_string() const;
};

using ScanLineMessage = std::variant<ScheduledScanLine, TorvoError>;

// No cache travels with the context: no scheduler of this format keeps anything between reads,
// and what a file's metadata holds is kept by the file reader's own cache.
struct SchedulingContext {
  EncodingsIoRef io;
  std::vector<uint32_t> path;
  std::vector<std::string> path_labels;

  explicit SchedulingContext(EncodingsIoRef io_ref) : io(std::move(io_ref)) {}
  void push(std::string name, uint32_t index) {
    path.push_back(index);
    path_labels.push_back(std::move(name));
  }
  void pop() {
    if (!path.empty()) path.pop_back();
    if (!path_labels.empty()) path_labels.pop_back();
  }
  DecoderPath path_copy() const { return DecoderPath(path.begin(), path.end()); }
};

// ---- decoders ------------------------------------------------------------------------------

// Builds the Arrow array of drained rows; owns its data, so it may run on any thread.
class DecodeArrayTask {
 public:
  virtual ~DecodeArrayTask() = default;
  virtual Result<arrow::ArrayRef> decode() = 0;
};

struct DrainedTask {
  std::unique_ptr<DecodeArrayTask> task;
  uint64_t num_rows = 0;
};

// Used by one thread at a time. Invariant: rows_drained <= rows_loaded <= num_rows.
class FieldDecoder {
 public:
  virtual ~FieldDecoder() = default;
  virtual std::string debug_string() const = 0;
  // A decoder of a descendant; leaves refuse it.
  virtual Result<void> accept_child(DecoderReady child);
  // Blocks until rows_loaded() > loaded_need (row indices count from the decoder's first row).
  virtual Result<void> wait_for_loaded(uint64_t loaded_need) = 0;
  virtual uint64_t rows_loaded() const = 0;
  virtual uint64_t num_rows() const = 0;
  virtual uint64_t rows_drained() const = 0;
  // The next `num_rows` loaded rows.
  virtual Result<DrainedTask> drain(uint64_t num_rows) = 0;
  virtual const arrow::DataType& data_type() const = 0;

  uint64_t rows_unloaded() const { return num_rows() - rows_loaded(); }
  uint64_t rows_left() const { return num_rows() - rows_drained(); }
};

// ---- schedulers ----------------------------------------------------------------------------

class SchedulingJob {
 public:
  virtual ~SchedulingJob() = default;
  virtual std::string debug_string() const = 0;
  // Schedules at least one more row (never more than remain).
  virtual Result<ScheduledScanLine> schedule_next(SchedulingContext& context,
                                                  const PriorityRange& priority) = 0;
  virtual uint64_t num_rows() const = 0;
};

// A read of a few rows answered on the calling thread: the page reads are submitted when it is
// made, finish() waits for them and builds the field's array.
class ShortRead {
 public:
  virtual ~ShortRead() = default;
  virtual Result<arrow::ArrayRef> finish() = 0;
};

// Shared and immutable: any number of reads may schedule through one tree at once.
class FieldScheduler {
 public:
  virtual ~FieldScheduler() = default;
  virtual std::string debug_string() const = 0;
  // No scan filter is passed down: no 2.0 field reads one.
  virtual Result<void> initialize(SchedulingContext&) const { return {}; }
  // `ranges` ascend and lie inside num_rows(). The job must not outlive the scheduler.
  virtual Result<std::unique_ptr<SchedulingJob>> schedule_ranges(
      const std::vector<RowRange>& ranges) const = 0;
  virtual uint64_t num_rows() const = 0;
  // Whether short_read() answers this field; a read it does not answer takes the jobs above.
  virtual bool short_reads() const { return false; }
  // The rows of `ranges` (ascending, inside num_rows()) without decoders or scan lines: every
  // page they touch is read and decoded once, for the rows asked only. `top_level_row` is the
  // priority of the reads.
  virtual Result<std::unique_ptr<ShortRead>> short_read(const std::vector<RowRange>& ranges,
                                                        const EncodingsIoRef& io,
                                                        uint64_t top_level_row) const;
  // The rows of a short read, or the read that gives them: rows built at once (pages whose
  // bytes were held) come back as their array's data, with no read to finish. A parent takes
  // the data as it is, so the rows' array objects are made once, by the answer's root.
  struct ShortRows {
    std::unique_ptr<ShortRead> read;
    arrow::ArrayDataRef data;  // set: the rows, and `read` is null
  };
  // As short_read(), which it is unless the field builds rows at once.
  virtual Result<ShortRows> short_rows(const std::vector<RowRange>& ranges,
                                       const EncodingsIoRef& io, uint64_t top_level_row) const;
};
using FieldSchedulerRef = std::shared_ptr<const FieldScheduler>;

// The scheduler tree of one read. Built by the read's scheduling task, never by the caller.
struct DecodeScheduler {
  // `columns` in file order; `column_indices` (when given) name, in walk order, the column
  // where each struct child (top-level fields included) and each list's items start: the walk
  // jumps there. Without them the walk takes the columns one after the other. `num_rows`: rows of the read
  // (above 0), the row count of the synthetic root header column.
  static Result<DecodeScheduler> create(const arrow::Schema& schema,
                                        const std::optional<std::vector<uint32_t>>& column_indices,
                                        const std::vector<ColumnInfo>& columns, uint64_t num_rows,
                                        const EncodingsIoRef& io, bool should_validate);
  FieldSchedulerRef root;
};

// What a read needs to build its scheduler tree: kept by the caller, shared by any number of
// reads. Cheap to make; the file's columns are only looked at when a read schedules.
class DecodeBatchScheduler {
 public:
  static Result<std::shared_ptr<const DecodeBatchScheduler>> make(
      arrow::SchemaRef schema, const std::vector<ColumnInfo>& columns, bool should_validate = true);
  static Result<std::shared_ptr<const DecodeBatchScheduler>> make(
      arrow::SchemaRef schema, const std::vector<ColumnInfo>& columns,
      std::vector<uint32_t> column_indices, bool should_validate = true);
  const arrow::SchemaRef& schema() const { return schema_; }
  // Rows of the file: those of the first field's first column (0 without fields).
  uint64_t num_rows() const { return num_rows_; }
  // The scheduler tree of a read of `read_rows` rows (above 0). Below a root with fields the
  // tree depends on neither the read's rows nor its I/O, so the first read that builds it keeps
  // it and every later read schedules through the same one.
  Result<DecodeScheduler> create(uint64_t read_rows, const EncodingsIoRef& io) const;

 private:
  static Result<std::shared_ptr<const DecodeBatchScheduler>> build(
      arrow::SchemaRef schema, const std::vector<ColumnInfo>& columns,
      std::optional<std::vector<uint32_t>> column_indices, bool should_validate);

  arrow::SchemaRef schema_;
  std::shared_ptr<const std::vector<ColumnInfo>> columns_;
  std::optional<std::vector<uint32_t>> column_indices_;
  bool should_validate_ = true;
  uint64_t num_rows_ = 0;
  mutable std::mutex tree_mu_;
  mutable FieldSchedulerRef tree_;
};

// ---- the read ------------------------------------------------------------------------------

// The rows of one read, returned in the order given: half-open ranges, or row numbers (a take).
struct RowSelection {
  std::variant<std::vector<RowRange>, std::vector<uint64_t>> rows;
  static RowSelection ranges(std::vector<RowRange> r) { return {std::move(r)}; }
  static RowSelection indices(std::vector<uint64_t> i) { return {std::move(i)}; }
};

// Consecutive row numbers become one range; order and repeats are kept: 5,6,7,2,3,3,10 gives
// [5,8) [2,4) [3,4) [10,11).
std::vector<RowRange> coalesce_indices(const std::vector<uint64_t>& indices);

// Builds the read's scheduler tree, schedules `ranges` (any order) through its root and sends
// the scan lines, with running totals, then drops `sender`. A failure is sent as one error message,
// after which nothing is sent. Stops early once the receiver is gone. Never waits for I/O.
void schedule_request(const DecodeBatchScheduler& read, const std::vector<RowRange>& ranges,
                      const EncodingsIoRef& io, runtime::UnboundedSender<ScanLineMessage> sender);
// The same through a root that is already built.
void schedule_request(const FieldScheduler& root, const std::vector<RowRange>& ranges,
                      const EncodingsIoRef& io, runtime::UnboundedSender<ScanLineMessage> sender);

// One output batch: its decode starts on the CPU pool at start() (or get()). Dropped while its
// decode runs, it waits for it.
class BatchTask {
 public:
  explicit BatchTask(DrainedTask task);
  explicit BatchTask(TorvoError error) : error_(std::move(error)) {}
  BatchTask(BatchTask&&) noexcept = default;
  BatchTask& operator=(BatchTask&&) = delete;  // a running decode cannot be replaced

  uint64_t num_rows() const { return num_rows_; }
  // It fails without decoding: its rows could not be loaded.
  bool failed() const { return error_.has_value(); }
  void start();
  Result<arrow::RecordBatch> get();
  // Decodes on the calling thread unless start() already handed the decode to the CPU pool.
  Result<arrow::RecordBatch> run();

 private:
  std::optional<DrainedTask> pending_;
  std::optional<WaitedOnDrop<Result<arrow::RecordBatch>>> running_;
  std::optional<TorvoError> error_;
  uint64_t num_rows_ = 0;
};

// The consumer side of one read: hands scheduled decoders to the root decoder, waits for the
// rows of each batch to load and drains them. An error becomes one failing BatchTask and the
// stream goes on with the rows that remain.
class LegacyDecodeStream {
 public:
  LegacyDecodeStream(std::unique_ptr<FieldDecoder> root,
                     runtime::UnboundedReceiver<ScanLineMessage> source, uint64_t total_rows,
                     uint32_t batch_rows);
  // nullopt: no more batches.
  std::optional<BatchTask> next_task();
  // Refuses further scan lines: the scheduling task stops at its next send.
  void close() { source_.close(); }

 private:
  Result<std::optional<DrainedTask>> prepare_next_batch();
  Result<uint64_t> wait_until_scheduled(uint64_t need);

  std::unique_ptr<FieldDecoder> root_;
  runtime::UnboundedReceiver<ScanLineMessage> source_;
  uint64_t rows_remaining_;
  uint64_t rows_scheduled_ = 0;
  uint64_t rows_drained_ = 0;
  uint32_t batch_rows_;
  bool scheduling_done_ = false;
};

// Batch decodes a read keeps running ahead of its consumer: half the cores, 1 to 8.
size_t default_decode_ahead();

// The batch tasks of one read, in row order. Starts the scheduling task on construction; each
// next_task() waits until the rows of its batch are loaded and drains them, so the tasks it hands
// out only decode and may run on any thread, at once, and outlive the stream. Batch size 0
// yields nothing. Rows outside the file are an InvalidInput error from the first next_task().
// Dropped part way, it stops its scheduling and waits for it.
class DecodeTaskStream {
 public:
  DecodeTaskStream(std::shared_ptr<const DecodeBatchScheduler> scheduler, EncodingsIoRef io,
                   RowSelection rows, uint32_t batch_size);
  ~DecodeTaskStream();
  DecodeTaskStream(DecodeTaskStream&&) noexcept = default;

  // nullopt: no more batches. A batch that failed to load is a task that fails, and the last:
  // the decoders of the rows after it wait on the same loads, which cannot be waited on again.
  Result<std::optional<BatchTask>> next_task();
  // The whole read is one batch, scheduled on the constructing thread: its one task is best run
  // on the caller's thread too, since the caller waits for it at once.
  bool one_batch() const { return one_batch_; }

 private:
  std::shared_ptr<const DecodeBatchScheduler> scheduler_;
  EncodingsIoRef io_;  // released at the end of the stream
  std::optional<TorvoError> refused_;
  std::optional<LegacyDecodeStream> stream_;
  std::optional<runtime::JoinHandle<void>> scheduling_;  // absent: scheduled at construction
  std::unique_ptr<ShortRead> short_;  // a one-batch read answered without the decoder tree
  bool failed_ = false;
  bool one_batch_ = false;
};

// Pull iterator over the batches of one read: a DecodeTaskStream with a few batch decodes
// running ahead of the caller on the CPU pool; a read of one batch is decoded on the caller's
// thread instead. Dropped part way, it waits for what it started, so nothing of the read
// outlives it.
class BatchDecodeStream {
 public:
  BatchDecodeStream(std::shared_ptr<const DecodeBatchScheduler> scheduler, EncodingsIoRef io,
                    RowSelection rows, uint32_t batch_size);
  ~BatchDecodeStream();
  BatchDecodeStream(BatchDecodeStream&&) noexcept = default;

  Result<std::optional<arrow::RecordBatch>> next();

 private:
  DecodeTaskStream tasks_;
  std::deque<BatchTask> in_flight_;
  size_t read_ahead_ = 1;
  bool stream_ended_ = false;
};

}  // namespace torvo::encoding
