/*
 * Turns a one-pass batch stream into an input that can be asked for a stream on each attempt.
 * make_replayable_input() either wraps the stream, collects it in memory, or starts a pool task
 * that drains it into a spill. In the spill case the writer and the readers meet only through the
 * two spill handles, so a source error reaches the readers there and not through the factory's
 * result.
 */
#include "torvodb/replayable_input.h"

#include <fmt/format.h>

#include "torvo/io/io_runtime.h"

namespace torvodb {

namespace qe = query::exec;

// A null does not stop the loop, so each stream that could not be had is counted: skip(3) on an
// unused one-shot input takes its stream and returns 2.
uint64_t ReplayableInput::skip(uint64_t n) {
  uint64_t missing = 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (!next()) ++missing;
  }
  return missing;
}

// Counts from zero: nth(0) is plain next(), while nth(1) on a one-shot input is null because the
// skip has used up its stream.
qe::SendableRecordBatchStream ReplayableInput::nth(uint64_t n) {
  skip(n);
  return next();
}

std::pair<uint64_t, std::optional<uint64_t>> OneShotInput::size_hint() const {
  const uint64_t left = stream_ ? 1 : 0;
  return {left, left};
}

qe::SendableRecordBatchStream InMemoryInput::next() {
  return qe::MemoryStream::make(schema_, batches_);
}

namespace {

// Keeps the spill's folder alive for as long as a stream reads from it.
class FolderBoundStream final : public qe::RecordBatchStream {
 public:
  FolderBoundStream(qe::SendableRecordBatchStream inner, std::shared_ptr<torvo::sql::TempDir> dir)
      : inner_(std::move(inner)), dir_(std::move(dir)) {}
  arrow::SchemaRef schema() const override { return inner_->schema(); }
  query::Result<std::optional<arrow::RecordBatch>> next() override { return inner_->next(); }
  std::pair<int64_t, std::optional<int64_t>> size_hint() const override {
    return inner_->size_hint();
  }

 private:
  qe::SendableRecordBatchStream inner_;
  std::shared_ptr<torvo::sql::TempDir> dir_;
};

}  // namespace

qe::SendableRecordBatchStream SpilledInput::next() {
  return std::make_unique<FolderBoundStream>(consumer_.read(), dir_);
}

Result<std::shared_ptr<torvo::sql::TempDir>> create_spill_directory() {
  auto dir = torvo::sql::TempDir::create(".tmp");
  if (!dir) {
    return fail(from_torvo(torvo::TorvoError::invalid_input(
        fmt::format("Failed to create temp dir: {}", dir.error().to_string()))));
  }
  return std::move(*dir);
}

void spill_input_task(torvo::sql::SpillWriteHandle producer, qe::SendableRecordBatchStream input) {
  while (true) {
    auto item = input->next();
    if (!item) {
      producer.publish_error(std::move(item).error());
      return;
    }
    // An empty optional is the normal end of the input, and the only way to reach finish() below.
    if (!*item) break;
    if (auto written = producer.write(std::move(**item)); !written) {
      producer.publish_error(std::move(written).error());
      return;
    }
  }
  // The task has no caller to return an error to, so a failed finish is published as well.
  if (auto finished = producer.finish(); !finished) {
    producer.publish_error(std::move(finished).error());
  }
}

Result<std::unique_ptr<ReplayableInput>> make_replayable_input(qe::SendableRecordBatchStream input,
                                                               uint32_t retries,
                                                               uint64_t memory_limit) {
  if (retries == 0) return std::make_unique<OneShotInput>(std::move(input));
  auto schema = input->schema();
  // Both bounds must be 1; {2, 2} or an open upper bound goes to the spill. The loop still reads
  // to the end, so an error item after the batch is also caught here.
  if (input->size_hint() == std::pair<int64_t, std::optional<int64_t>>{1, 1}) {
    std::vector<arrow::RecordBatch> batches;
    while (true) {
      auto item = input->next();
      if (!item) return fail(from_query(item.error()));
      if (!*item) break;
      batches.push_back(std::move(**item));
    }
    return std::make_unique<InMemoryInput>(std::move(schema), std::move(batches));
  }
  // The folder is made before the task starts, so a failure returns with nothing running in the
  // background.
  TRY_ASSIGN(auto dir, create_spill_directory());
  auto [producer, consumer] =
      torvo::sql::new_batch_spill(dir->path() + "/spill.arrows", schema, memory_limit);
  // The task holds the folder too: it may still be writing after the input is dropped.
  struct Drain {
    torvo::sql::SpillWriteHandle producer;
    qe::SendableRecordBatchStream input;
    std::shared_ptr<torvo::sql::TempDir> dir;
  };
  // The stream is move-only; behind a shared pointer the lambda that carries it stays copyable.
  // `dir` is copied here because the SpilledInput below needs it too.
  auto drain = std::make_shared<Drain>(Drain{std::move(producer), std::move(input), dir});
  torvo::io::io_pool().spawn_detached([drain]() mutable {
    spill_input_task(std::move(drain->producer), std::move(drain->input));
    drain.reset();
  });
  return std::make_unique<SpilledInput>(std::move(consumer), std::move(dir));
}

}  // namespace torvodb
