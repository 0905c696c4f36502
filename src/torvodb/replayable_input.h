// The input of a write that may retry its commit: every attempt reads the input from its first
// batch, though the input itself arrives once, as a one-pass stream.
//
//   TRY_ASSIGN(auto input, make_replayable_input(std::move(stream), retries));
//   for each attempt: auto s = input->next();   // null: this input gives no further stream
//
// With no retry allowed the stream is used as it is; a stream that announces exactly one batch
// is read into memory; any other is drained in the background into a spill (kept in memory up
// to 100 MiB, then in one file of a private temporary folder) that any number of streams replay,
// also while it is still being written.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/query/exec/stream.h"
#include "torvo/sql/spill.h"
#include "torvodb/error.h"

namespace torvodb {

// Spills of write input stay in memory up to this many bytes.
inline constexpr uint64_t kWriteSpillMemoryLimit = 104'857'600;

class ReplayableInput {
 public:
  virtual ~ReplayableInput() = default;
  // A stream starting at the first batch, or null when this input can give no more.
  virtual query::exec::SendableRecordBatchStream next() = 0;
  // Lower and optional upper bound of the streams still to be had.
  virtual std::pair<uint64_t, std::optional<uint64_t>> size_hint() const = 0;
  // Takes `n` streams and drops them; answers how many the input could not give.
  uint64_t skip(uint64_t n);
  // skip(n), then next().
  query::exec::SendableRecordBatchStream nth(uint64_t n);
};

// The input stream itself, handed out once.
class OneShotInput final : public ReplayableInput {
 public:
  explicit OneShotInput(query::exec::SendableRecordBatchStream stream)
      : stream_(std::move(stream)) {}
  query::exec::SendableRecordBatchStream next() override { return std::move(stream_); }
  std::pair<uint64_t, std::optional<uint64_t>> size_hint() const override;

 private:
  query::exec::SendableRecordBatchStream stream_;
};

// Every batch of the input, replayed from memory (buffers shared, never copied).
class InMemoryInput final : public ReplayableInput {
 public:
  InMemoryInput(arrow::SchemaRef schema, std::vector<arrow::RecordBatch> batches)
      : schema_(std::move(schema)), batches_(std::move(batches)) {}
  query::exec::SendableRecordBatchStream next() override;
  std::pair<uint64_t, std::optional<uint64_t>> size_hint() const override {
    return {UINT64_MAX, std::nullopt};
  }

 private:
  arrow::SchemaRef schema_;
  std::vector<arrow::RecordBatch> batches_;
};

// Replays of a spill that a background task fills from the input. The spill's folder is
// removed once this input, the task and every stream handed out are gone.
class SpilledInput final : public ReplayableInput {
 public:
  SpilledInput(torvo::sql::SpillReadHandle consumer, std::shared_ptr<torvo::sql::TempDir> dir)
      : consumer_(std::move(consumer)), dir_(std::move(dir)) {}
  query::exec::SendableRecordBatchStream next() override;
  std::pair<uint64_t, std::optional<uint64_t>> size_hint() const override {
    return {0, std::nullopt};
  }
  // The spill's folder.
  const std::string& folder() const { return dir_->path(); }

 private:
  torvo::sql::SpillReadHandle consumer_;
  std::shared_ptr<torvo::sql::TempDir> dir_;
};

// Picks the kind for a write that may retry `retries` times (see the top of this file). An
// error item met while reading a one-batch stream into memory fails here.
Result<std::unique_ptr<ReplayableInput>> make_replayable_input(
    query::exec::SendableRecordBatchStream input, uint32_t retries,
    uint64_t memory_limit = kWriteSpillMemoryLimit);

// A new empty folder ".tmp" + six random letters or digits in the system's temporary folder,
// private to this user and removed with its contents when the last handle goes.
Result<std::shared_ptr<torvo::sql::TempDir>> create_spill_directory();

// Drains `input` into `producer` to its end; the first error, of the input or of the spill, is
// published to the readers and ends the draining.
void spill_input_task(torvo::sql::SpillWriteHandle producer,
                      query::exec::SendableRecordBatchStream input);

}  // namespace torvodb
