/*
 * Keeps a stream of record batches in memory up to a limit, moves it to an Arrow IPC file beyond
 * that, and lets readers follow while it is still being written. The writer owns its state alone
 * and, after each step, publishes a snapshot into a channel shared with the readers. A reader
 * waits until the snapshot holds more batches than it has taken, then reads from memory or from
 * the file. Batches are flushed before they are counted, so a published count never runs ahead of
 * the file. Writes end with finish or publish_error; dropping the writer earlier makes readers
 * fail once they have taken what was published.
 */
#include "torvo/sql/spill.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "platform/arrow/ipc/io.h"
#include "platform/arrow/ipc/reader.h"
#include "platform/arrow/ipc/writer.h"

namespace torvo::sql {

using query::QueryError;
using query::exec::RecordBatch;

Result<std::shared_ptr<TempDir>> TempDir::create(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(TorvoError::from_io(ec));
  // mkdtemp replaces the six X in place, so after the call this string is the name of the created
  // directory.
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp creates the folder with mode 0700: other users cannot read the spilled rows.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(TorvoError::from_io(std::error_code(errno, std::generic_category())));
  }
  return std::shared_ptr<TempDir>(new TempDir(std::move(pattern)));
}

// Runs when the last holder lets go: the handles and the read streams each keep a reference, so
// the file outlasts the slowest reader.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);  // nothing to report to from a destructor
}

namespace {

// One failure shared by every reader: the first reader takes the error itself, the others get
// an execution error with its text.
struct SpillFailure {
  std::mutex mu;  // guards the two fields; taken after the channel's lock
  // Empty once the first reader has taken the error; later readers fall back to the text.
  std::optional<QueryError> intact;
  std::string text;
};

// The writer's progress at one moment, copied by readers under the channel's lock. Without a
// failure, present batches mean reading from memory and absent ones mean reading from the file.
struct Snapshot {
  std::shared_ptr<SpillFailure> failure;
  std::shared_ptr<const std::vector<RecordBatch>> batches;  // absent once on disk
  uint64_t batch_count = 0;
  bool finished = false;
};

// Counts every distinct buffer allocation once, so shared buffers are not counted twice.
class BufferMemoryAccumulator {
 public:
  // Counts the capacity of the whole allocation, not the length in use: a ten-row slice of a 1 MiB
  // buffer adds 1 MiB, and a second slice of the same buffer adds nothing.
  void record_array(const arrow::ArrayData& data) {
    for (const auto& b : data.buffers) {
      if (b && seen_.insert(b->allocation_start()).second) total_ += b->allocation_capacity();
    }
    for (const auto& c : data.children) {
      if (c) record_array(*c);
    }
    // A dictionary's values are held in memory as much as the indices that point into them.
    if (data.dictionary) record_array(*data.dictionary);
  }
  uint64_t total() const { return total_; }

 private:
  // Allocations are told apart by address, which is sound while the buffered batches keep them
  // alive. The accumulator is replaced once those batches leave the writer, as an address may then
  // be reused.
  std::unordered_set<const void*> seen_;
  uint64_t total_ = 0;
};

}  // namespace

// The single-value broadcast channel between the writer and its readers.
struct SpillChannel {
  std::mutex mu;  // guards every field below
  std::condition_variable changed;
  Snapshot snapshot;
  // Separate from the snapshot, so what was published last remains readable after the writer has
  // gone.
  bool closed = false;  // the write handle is gone
};

// Used by the writer alone, so it needs no lock. The kind moves from buffering to on disk or
// finished, and from on disk to finished; publish_error leads to failed from whichever kind it
// finds.
struct SpillWriteHandle::State {
  enum class Kind { kBuffering, kOnDisk, kFinished, kFailed };
  std::string path;
  arrow::SchemaRef schema;
  uint64_t memory_limit = 0;
  std::shared_ptr<SpillChannel> channel;
  // Type-erased owner of whatever must outlive the file, null when there is nothing to hold; the
  // shared_ptr still runs the right destructor.
  std::shared_ptr<const void> keep_alive;

  Kind kind = Kind::kBuffering;
  std::vector<RecordBatch> buffered;
  BufferMemoryAccumulator memory;
  std::shared_ptr<arrow::ipc::OutputStream> sink;
  std::unique_ptr<arrow::ipc::RecordBatchWriter> writer;
  std::shared_ptr<const std::vector<RecordBatch>> finished_batches;
  uint64_t count = 0;
  std::shared_ptr<SpillFailure> failure;

  // Builds the snapshot outside the lock and only moves it in under the lock, so readers are held
  // up briefly.
  void publish() {
    Snapshot s;
    switch (kind) {
      case Kind::kBuffering:
        // A copy of the list, because readers index into it without a lock while the writer goes
        // on appending to its own.
        s.batches = std::make_shared<const std::vector<RecordBatch>>(buffered);
        s.batch_count = buffered.size();
        break;
      case Kind::kOnDisk:
        // The batches stay null here, which is what sends readers to the file.
        s.batch_count = count;
        break;
      case Kind::kFinished:
        // Null when the spill finished on disk, so readers stay with the file and learn only that
        // the count is final.
        s.batches = finished_batches;
        s.batch_count = count;
        s.finished = true;
        break;
      case Kind::kFailed:
        s.failure = failure;
        s.batches = std::make_shared<const std::vector<RecordBatch>>();
        s.finished = true;
        break;
    }
    {
      std::lock_guard lock(channel->mu);
      channel->snapshot = std::move(s);
    }
    channel->changed.notify_all();
  }

  // Must succeed before the batch is counted and published; otherwise a reader could look for a
  // batch that has not reached the file.
  query::Result<void> write_to_disk(const RecordBatch& batch) {
    TRY(writer->write(batch));
    // Flushed at once, so readers can follow the writer closely.
    TRY(sink->flush());
    return {};
  }
};

struct SpillFactory {
  static std::pair<SpillWriteHandle, SpillReadHandle> make(std::string path,
                                                           arrow::SchemaRef schema,
                                                           uint64_t memory_limit,
                                                           std::shared_ptr<const void> keep_alive) {
    auto channel = std::make_shared<SpillChannel>();
    // Zero batches and not finished: a reader that starts before the first write waits instead of
    // ending.
    channel->snapshot.batches = std::make_shared<const std::vector<RecordBatch>>();
    auto state = std::make_unique<SpillWriteHandle::State>();
    state->path = path;
    state->schema = schema;
    state->memory_limit = memory_limit;
    state->channel = channel;
    state->keep_alive = keep_alive;
    SpillReadHandle reader;
    // The state took its copies above, so the originals can be moved into the reader only from
    // here on.
    reader.path_ = std::move(path);
    reader.schema_ = std::move(schema);
    reader.channel_ = std::move(channel);
    reader.keep_alive_ = std::move(keep_alive);
    return {SpillWriteHandle(std::move(state)), std::move(reader)};
  }
};

SpillWriteHandle::SpillWriteHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}
SpillWriteHandle::SpillWriteHandle(SpillWriteHandle&&) noexcept = default;
SpillWriteHandle& SpillWriteHandle::operator=(SpillWriteHandle&&) noexcept = default;

SpillWriteHandle::~SpillWriteHandle() {
  // A moved-from handle has no state and nothing to announce.
  if (!state_) return;
  // The writer goes before the sink it writes to, and both before readers are told that the handle
  // is gone.
  state_->writer.reset();
  state_->sink.reset();
  {
    // Set under the lock, so a reader that has just checked the flag cannot fall asleep and miss
    // the notification. After a finish or an error the flag changes nothing, since readers look at
    // the snapshot first.
    std::lock_guard lock(state_->channel->mu);
    state_->channel->closed = true;
  }
  state_->channel->changed.notify_all();
}

query::Result<void> SpillWriteHandle::write(RecordBatch batch) {
  State& s = *state_;
  using K = State::Kind;
  if (s.kind == K::kFailed) return query::fail(QueryError::execution("Spill has sent an error"));
  if (s.kind == K::kFinished) {
    return query::fail(QueryError::execution("Spill has already been finished"));
  }
  if (s.kind == K::kOnDisk) {
    TRY(s.write_to_disk(batch));
    ++s.count;
    s.publish();
    return {};
  }
  // The batch is counted before the choice is made. With a limit of 100 and two batches of 60
  // bytes in separate buffers, the first stays in memory and the second raises the total to 120,
  // so both go to the file.
  for (const auto& column : batch.columns()) s.memory.record_array(*column->data());
  // A total equal to the limit still stays in memory.
  if (s.memory.total() <= s.memory_limit) {
    s.buffered.push_back(std::move(batch));
    s.publish();
    return {};
  }
  // Past the limit: everything buffered so far, then this batch, goes to the file.
  auto file = arrow::ipc::FileOutputStream::open(s.path);
  if (!file) return query::fail(QueryError(file.error()));
  std::shared_ptr<arrow::ipc::OutputStream> sink = std::move(*file);
  auto writer = arrow::ipc::StreamWriter::open(sink, s.schema);
  if (!writer) return query::fail(QueryError(writer.error()));
  s.sink = std::move(sink);
  s.writer = std::move(*writer);
  // Readers are not disturbed by this: the last published snapshot has its own list of these
  // batches and serves them until the next publish.
  std::vector<RecordBatch> pending = std::move(s.buffered);
  s.buffered.clear();
  for (const auto& b : pending) {
    if (auto r = s.write_to_disk(b); !r) {
      s.writer.reset();
      s.sink.reset();
      return r;
    }
  }
  s.memory = BufferMemoryAccumulator();
  s.kind = K::kOnDisk;
  s.count = pending.size();
  TRY(s.write_to_disk(batch));
  ++s.count;
  // One publish covers the whole move. In the case of two batches of 60, readers go from one batch
  // in memory straight to two in the file.
  s.publish();
  return {};
}

query::Result<void> SpillWriteHandle::finish() {
  State& s = *state_;
  using K = State::Kind;
  const K was = s.kind;
  // A failed spill stays failed: later calls keep naming the failure, not a finish that never
  // happened.
  if (was == K::kFailed) return query::fail(QueryError::execution("Spill has sent an error"));
  s.kind = K::kFinished;
  if (was == K::kFinished) {
    return query::fail(QueryError::execution("Spill has already been finished"));
  }
  if (was == K::kBuffering) {
    // The batches are moved rather than copied, and no file is opened for a spill that stayed
    // within its limit.
    s.finished_batches = std::make_shared<const std::vector<RecordBatch>>(std::move(s.buffered));
    s.count = s.finished_batches->size();
    s.buffered.clear();
    s.memory = BufferMemoryAccumulator();
    s.publish();
    return {};
  }
  auto done = s.writer->finish();  // end-of-stream marker, flush, close
  s.writer.reset();
  s.sink.reset();
  if (!done) return query::fail(QueryError(done.error()));
  s.finished_batches.reset();
  // The count was already known from the last write; what this adds is that it is final, which
  // lets waiting readers reach the end.
  s.publish();
  return {};
}

// Readers check for a failure first, so batches they have not taken yet are no longer delivered.
void SpillWriteHandle::publish_error(QueryError error) {
  State& s = *state_;
  auto failure = std::make_shared<SpillFailure>();
  // The text is taken before the error is moved away; readers after the first depend on it.
  failure->text = error.to_string();
  failure->intact = std::move(error);
  s.buffered.clear();
  s.writer.reset();
  s.sink.reset();
  s.finished_batches.reset();
  s.failure = std::move(failure);
  s.kind = State::Kind::kFailed;
  s.publish();
}

namespace {

// The spill file as read while the writer may still append to it: its size is unknown, so the
// reader relies on the published batch count rather than on the size seen at open.
class GrowingFileInput final : public arrow::ipc::InputStream {
 public:
  explicit GrowingFileInput(std::unique_ptr<arrow::ipc::FileInputStream> file)
      : file_(std::move(file)) {}
  arrow::Result<arrow::BufferRef> read(int64_t size) override { return file_->read(size); }
  int64_t remaining() const override { return -1; }

 private:
  std::unique_ptr<arrow::ipc::FileInputStream> file_;
};

// Each stream has its own position and file reader, so several can read the same spill from its
// start at their own pace.
class SpillReadStream final : public query::exec::RecordBatchStream {
 public:
  SpillReadStream(std::string path, arrow::SchemaRef schema, std::shared_ptr<SpillChannel> channel,
                  std::shared_ptr<const void> keep_alive)
      : path_(std::move(path)),
        schema_(std::move(schema)),
        channel_(std::move(channel)),
        keep_alive_(std::move(keep_alive)) {}

  arrow::SchemaRef schema() const override { return schema_; }

  query::Result<std::optional<RecordBatch>> next() override {
    if (ended_) return std::nullopt;
    Snapshot snap;
    {
      std::unique_lock lock(channel_->mu);
      while (true) {
        snap = channel_->snapshot;
        // A failure or a finish ends the wait even when there is no further batch to take.
        const bool nothing = !snap.failure && !snap.finished && snap.batch_count <= position_;
        if (!nothing) break;
        // Tested only when nothing is left to take, so batches published before the writer went
        // away are still delivered.
        if (channel_->closed) {
          ended_ = true;
          return query::fail(
              QueryError::execution("Spill has been dropped before reader has finish."));
        }
        channel_->changed.wait(lock);
      }
      if (snap.failure) {
        ended_ = true;
        // The channel's lock is still held here, which fixes the order: channel first, then
        // failure. It also settles which reader gets the original error.
        std::lock_guard slot(snap.failure->mu);
        if (snap.failure->intact) {
          QueryError e = std::move(*snap.failure->intact);
          snap.failure->intact.reset();
          return query::fail(std::move(e));
        }
        return query::fail(QueryError::execution(snap.failure->text));
      }
    }
    if (snap.batches) {
      if (position_ < snap.batch_count) return (*snap.batches)[position_++];
      // Past the published count without a failure, the wait above can only have ended because the
      // spill is finished.
      ended_ = true;
      return std::nullopt;
    }
    // Opened on the first read after the move to disk, when the published count guarantees that
    // the file exists.
    if (!reader_) {
      auto file = arrow::ipc::FileInputStream::open(path_);
      if (!file) return end_with(QueryError(file.error()));
      auto reader = arrow::ipc::StreamReader::open(std::make_unique<GrowingFileInput>(std::move(*file)));
      if (!reader) return end_with(QueryError(reader.error()));
      reader_ = std::move(*reader);
      // Batches this stream already took from memory before the move to disk.
      for (uint64_t i = 0; i < position_; ++i) {
        auto skipped = reader_->next();
        if (!skipped) return end_with(QueryError(skipped.error()));
      }
    }
    auto batch = reader_->next();
    if (!batch) return end_with(QueryError(batch.error()));
    // With the count final and all batches taken, this read meets the end-of-stream marker that
    // finish wrote.
    if (!*batch) {
      ended_ = true;
      return std::nullopt;
    }
    ++position_;
    return std::move(**batch);
  }

 private:
  // A failed read is final: the file is released, and later calls report the end instead of trying
  // again.
  query::Result<std::optional<RecordBatch>> end_with(QueryError e) {
    ended_ = true;
    reader_.reset();
    return query::fail(std::move(e));
  }

  std::string path_;
  arrow::SchemaRef schema_;
  std::shared_ptr<SpillChannel> channel_;
  std::shared_ptr<const void> keep_alive_;
  std::unique_ptr<arrow::ipc::StreamReader> reader_;
  // Batches handed out so far, from memory and file alike, which is what lets a stream change over
  // in the middle.
  uint64_t position_ = 0;
  bool ended_ = false;
};

}  // namespace

// Each call starts a new stream at the first batch, whatever other streams have taken.
query::exec::SendableRecordBatchStream SpillReadHandle::read() const {
  return std::make_unique<SpillReadStream>(path_, schema_, channel_, keep_alive_);
}

std::pair<SpillWriteHandle, SpillReadHandle> new_batch_spill(std::string path,
                                                             arrow::SchemaRef schema,
                                                             uint64_t memory_limit) {
  // No owner is passed, so the file at the caller's path is not removed here.
  return SpillFactory::make(std::move(path), std::move(schema), memory_limit, nullptr);
}

Result<std::pair<SpillWriteHandle, SpillReadHandle>> new_temp_batch_spill(arrow::SchemaRef schema,
                                                                          uint64_t memory_limit) {
  // Named for what it holds rather than ".tmp...": a directory a killed process left in the
  // system's temporary directory can be told for spilled rows, and removed, by its name.
  TRY_ASSIGN(std::shared_ptr<TempDir> dir, TempDir::create("torvo-spill-"));
  // Built before `dir` is moved into the pair. The directory exists from now on, the file only if
  // the limit is passed.
  std::string path = dir->path() + "/spill.arrows";
  return SpillFactory::make(std::move(path), std::move(schema), memory_limit, std::move(dir));
}

}  // namespace torvo::sql
