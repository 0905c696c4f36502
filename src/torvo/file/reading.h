// Reading record batches from an opened data file (2.0 layout) for a projection and a row
// selection.
//
//   auto stream = read_stream(*reader, ReadBatchParams::Range{10, 20}, 1024, projection);
//   while (auto batch = stream->next()) ...   // Result<std::optional<RecordBatch>>
//
//   auto tasks = read_tasks(*reader, ReadBatchParams::RangeFull{}, 8192, projection);
//   while (auto task = (*tasks)->next_task()) ... (*task)->run() on any thread
//
// A read is scheduled on the thread that pulls its tasks, in row order; decoding a batch is the
// task's own work, so several batches of one read can decode at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/runtime/thread_pool.h"
#include "torvo/encoding/structural/field_decoder.h"
#include "torvo/file/reader.h"
#include "torvo/io/read_batch_params.h"
#include "torvo/io/row_range.h"

namespace torvo::encoding {
class DecodeBatchScheduler;
}  // namespace torvo::encoding

namespace torvo::file {

// Which rows a read takes, counted from 0 within the file.
using io::ReadBatchParams;

class BatchStream {
 public:
  virtual ~BatchStream() = default;
  virtual Result<std::optional<arrow::RecordBatch>> next() = 0;
};

// One batch of a read. The reads it needs were queued, in row order, when it was handed out;
// run() decodes it on the calling thread, which may be any thread. Run once.
struct BatchTask {
  uint64_t num_rows = 0;  // rows of the read it covers (a later step may drop some of them)
  std::move_only_function<Result<arrow::RecordBatch>()> run;
};

// The batch tasks of one read, handed out in row order. Pulled by one thread at a time; the
// tasks may run at once on several threads and outlive the stream.
class BatchTaskStream {
 public:
  virtual ~BatchTaskStream() = default;
  // nullopt: no more batches.
  virtual Result<std::optional<BatchTask>> next_task() = 0;
  // The read is one batch, already scheduled: a caller that waits for it at once had best run
  // it itself.
  virtual bool one_batch() const { return false; }
};

// Refuses rows beyond the file ("cannot read ... from file with N rows") and invalid projections
// before any I/O. No filter argument: the decoders here take no filter (an opaque filter would
// only be handed through unread), so the read path has none; filtering is the scan's, after
// decoding.
Result<std::unique_ptr<BatchTaskStream>> read_tasks(
    const FileReader& reader, const ReadBatchParams& params, uint32_t batch_size,
    std::optional<ReaderProjection> projection = {});

// The rows of `params` as one batch, decoded on the calling thread with no task stream, runner
// or pool, for a read that is one batch (at least one row, at most `batch_size`) of a 2.0 file:
// the short road of a few rows found by an index. The same rows, order, nulls, errors and
// counted reads as read_tasks run through run_batch_tasks. Any other read goes that way and
// gives its first batch; nullopt: no rows.
Result<std::optional<arrow::RecordBatch>> read_batch(
    const FileReader& reader, const ReadBatchParams& params, uint32_t batch_size,
    std::optional<ReaderProjection> projection = {});

// What a read of one projection of an opened file works out before it schedules: the projection
// checked against the file and, for a 2.0 file, its decode plan (held by the process's decode-plan
// cache, which bounds their memory; the plan only points at it). The same for every read of the
// projection over the same metadata.
struct ReadPlan {
  std::weak_ptr<const CachedFileMetadata> metadata;  // the metadata it was made over
  ReaderProjection projection;
  bool validate = false;  // the reader's validate_on_decode
  std::string decode_key;  // the decode plan's key in its cache (2.0 files)
  std::weak_ptr<const encoding::DecodeBatchScheduler> decode;
};

// A read plan kept for one projection of one data file by a caller that reads it many times
// (the files of a kept table version: its narrow queries read the same few files again and
// again). Serves a reader opened over the metadata the plan was made over, for the projection
// schema it was made for (both by identity); any other read makes a plan of its own and keeps
// it instead. Thread-safe.
class KeptReadPlan {
 public:
  // The projection's rows of `params`, as read_tasks with the projection `make()` gives (called
  // only when no kept plan serves the read).
  template <class MakeProjection>
  Result<std::unique_ptr<BatchTaskStream>> read_tasks(const FileReader& reader,
                                                      const torvo::Schema* schema,
                                                      const ReadBatchParams& params,
                                                      uint32_t batch_size,
                                                      MakeProjection&& make) const {
    TRY_ASSIGN(Planned planned, plan_for(reader, schema, params, make));
    return tasks_of(reader, std::move(planned), batch_size);
  }
  // The same read as one batch decoded on the calling thread, with no task stream or runner,
  // for a read of a 2.0 file of at least one and at most `batch_size` rows (as file::read_batch);
  // any other read goes as read_tasks does and gives its first batch.
  template <class MakeProjection>
  Result<std::optional<arrow::RecordBatch>> read_batch(const FileReader& reader,
                                                       const torvo::Schema* schema,
                                                       const ReadBatchParams& params,
                                                       uint32_t batch_size,
                                                       MakeProjection&& make) const {
    TRY_ASSIGN(Planned planned, plan_for(reader, schema, params, make));
    return batch_of(reader, std::move(planned), batch_size);
  }

 private:
  // A read's plan, its decode plan held for the read (null for a 2.1+ file) and its rows.
  struct Planned {
    std::shared_ptr<const ReadPlan> plan;
    std::shared_ptr<const encoding::DecodeBatchScheduler> decode;
    std::vector<io::RowRange> ranges;
  };
  template <class MakeProjection>
  Result<Planned> plan_for(const FileReader& reader, const torvo::Schema* schema,
                           const ReadBatchParams& params, MakeProjection& make) const {
    if (auto plan = find(reader, schema)) return read_planned(reader, std::move(plan), params);
    TRY_ASSIGN(ReaderProjection projection, make());
    return plan_and_read(reader, std::move(projection), params);
  }
  std::shared_ptr<const ReadPlan> find(const FileReader& reader,
                                       const torvo::Schema* schema) const;
  Result<Planned> plan_and_read(const FileReader& reader, ReaderProjection projection,
                                const ReadBatchParams& params) const;
  Result<Planned> read_planned(const FileReader& reader, std::shared_ptr<const ReadPlan> plan,
                               const ReadBatchParams& params) const;
  static Result<std::unique_ptr<BatchTaskStream>> tasks_of(const FileReader& reader,
                                                           Planned planned, uint32_t batch_size);
  static Result<std::optional<arrow::RecordBatch>> batch_of(const FileReader& reader,
                                                            Planned planned,
                                                            uint32_t batch_size);

  mutable std::mutex mu_;
  mutable std::shared_ptr<const ReadPlan> plan_;  // GUARDED_BY(mu_)
};

// The batches of `tasks` in order, up to `in_flight` of them running at once on `pool` (null: the
// CPU pool). Pulled from a thread of that pool, each task runs on the puller's thread instead, so
// the pool never waits on itself. A failure to hand out a task is yielded at once, ahead of
// batches still running, and a failed batch in its place; the stream goes on after either.
// Dropped part way, it waits for the tasks it started.
std::unique_ptr<BatchStream> run_batch_tasks(std::unique_ptr<BatchTaskStream> tasks,
                                             size_t in_flight, runtime::ThreadPool* pool = nullptr);
// run_batch_tasks with encoding::default_decode_ahead() tasks at once, that number worked out
// only when a second task could start (a read of one batch never asks for it).
std::unique_ptr<BatchStream> run_decode_tasks(std::unique_ptr<BatchTaskStream> tasks);
// read_tasks through run_decode_tasks.
Result<std::unique_ptr<BatchStream>> read_stream(const FileReader& reader,
                                                 const ReadBatchParams& params, uint32_t batch_size,
                                                 std::optional<ReaderProjection> projection = {});

// A 2.1+ column's page states, kept in the reader's cache (its prefix is the file's) under the
// column's index, so later reads of the file fetch only values.
struct CachedPageStates {
  encoding::PageStates states;  // in page order
  uint64_t deep_size_within(DeepSizeContext& ctx) const;
};

// The whole selection as a list of batches.
Result<std::vector<arrow::RecordBatch>> read_all(const FileReader& reader,
                                                 const ReadBatchParams& params, uint32_t batch_size,
                                                 std::optional<ReaderProjection> projection = {});

}  // namespace torvo::file

namespace torvo {
template <>
struct CacheValueOf<PageStatesKey> {
  using type = file::CachedPageStates;
};
}  // namespace torvo
