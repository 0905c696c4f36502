// A replayable copy of a record-batch stream: one writer, any number of readers, each reading
// every batch from the first, while the writer is still writing or after it has finished.
// Batches stay in memory until their accounted buffer size passes the memory limit; from then
// on every batch goes to one Arrow IPC stream file.
//
//   auto [writer, reader] = TRY(new_temp_batch_spill(schema, 64 << 20));
//   for (batch : source) TRY(writer.write(batch));      // on a source error: publish_error(e)
//   TRY(writer.finish());
//   auto replay = reader.read();                          // as often as needed
// The temporary spill folder is private (0700) and is removed with its file once the writer,
// the read handle and every read stream are gone, also when a consumer stops early.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/query/exec/stream.h"
#include "torvo/core/error.h"

namespace torvo::sql {

// A private temporary folder (mode 0700), removed with its contents when dropped.
class TempDir {
 public:
  static Result<std::shared_ptr<TempDir>> create(std::string_view prefix = "torvo-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

struct SpillChannel;

class SpillWriteHandle {
 public:
  SpillWriteHandle(SpillWriteHandle&&) noexcept;
  SpillWriteHandle& operator=(SpillWriteHandle&&) noexcept;
  // Readers still waiting learn that no more batches will come.
  ~SpillWriteHandle();

  query::Result<void> write(query::exec::RecordBatch batch);
  query::Result<void> finish();
  // Readers see this error at their next item (the first reader the error itself, the others
  // its text); nothing more can be written.
  void publish_error(query::QueryError error);

 private:
  friend struct SpillFactory;
  struct State;
  explicit SpillWriteHandle(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class SpillReadHandle {
 public:
  // A new stream starting at the first batch.
  query::exec::SendableRecordBatchStream read() const;
  const arrow::SchemaRef& schema() const { return schema_; }
  // Where the spill file is, once the spill has gone to disk.
  const std::string& path() const { return path_; }

 private:
  friend struct SpillFactory;
  std::string path_;
  arrow::SchemaRef schema_;
  std::shared_ptr<SpillChannel> channel_;
  std::shared_ptr<const void> keep_alive_;  // the temporary folder, when the spill owns one
};

// A spill whose file, if it ever goes to disk, is `path`; the caller owns the file.
std::pair<SpillWriteHandle, SpillReadHandle> new_batch_spill(std::string path,
                                                             arrow::SchemaRef schema,
                                                             uint64_t memory_limit);
// A spill in its own private temporary folder, removed when the last handle or stream is gone.
Result<std::pair<SpillWriteHandle, SpillReadHandle>> new_temp_batch_spill(arrow::SchemaRef schema,
                                                                          uint64_t memory_limit);

}  // namespace torvo::sql
