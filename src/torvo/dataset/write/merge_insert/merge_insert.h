// Merge insert (upsert): a source of rows is joined to a table by key columns and, in one new
// version, matched target rows are updated (or deleted, or left), unmatched source rows are
// inserted and target rows the source no longer holds may be deleted.
//
//   TRY_ASSIGN(auto builder, MergeInsertBuilder::try_new(dataset, {"id"}));
//   builder.when_matched(WhenMatched::update_if("source.v > target.v"))
//       .when_not_matched_by_source(WhenNotMatchedBySource::remove());
//   TRY_ASSIGN(MergeInsertJob job, builder.try_build());
//   TRY_ASSIGN(MergeInsertOutcome out, job.execute(MergeInsertSource::of(schema, batches)));
//   out.new_dataset->version();  out.stats.num_updated_rows;
//
// Keys follow SQL: a null key never matches, and a source row with a null key is inserted when
// inserts are on. With stable row ids, updated rows keep their ids and inserted rows get fresh
// ones. A source that holds every column of the table rewrites whole rows; one that holds the
// keys and some columns rewrites only those columns of the matched rows' fragments, in place.
// A commit that loses a race is run again on the latest version, from the same source rows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/query/exec/stream.h"
#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/write/merge_insert/merge_insert_node.h"
#include "torvo/sql/spill.h"

namespace torvo {

enum class WhenNotMatched : uint8_t { kInsertAll = 0, kDoNothing = 1 };

struct MergeStats {
  uint64_t num_inserted_rows = 0;
  uint64_t num_updated_rows = 0;
  uint64_t num_deleted_rows = 0;
  uint32_t num_attempts = 0;
  uint64_t bytes_written = 0;
  uint64_t num_files_written = 0;
  uint64_t num_skipped_duplicates = 0;
  friend bool operator==(const MergeStats&, const MergeStats&) = default;
};

struct MergeInsertOutcome {
  std::shared_ptr<Dataset> new_dataset;
  MergeStats stats;
};

// The source rows, held so that every attempt of the merge reads the same rows: in memory, or
// spilled to a temporary file once they pass a memory limit. The file goes with the source.
// A merge that runs once (no conflict retries) may take the stream itself, read by its attempt.
struct MergeInsertSource {
  static constexpr uint64_t kSpillMemoryLimit = 100 << 20;

  // A stream handed out once; a second request fails (Internal) rather than giving nothing,
  // since an attempt handed no stream would merge no source rows: a merge that deletes the rows
  // the source does not match would commit the deletion of every row.
  class OneShot {
   public:
    explicit OneShot(query::exec::SendableRecordBatchStream stream) : stream_(std::move(stream)) {}
    Result<query::exec::SendableRecordBatchStream> take();

   private:
    std::mutex mu_;
    query::exec::SendableRecordBatchStream stream_;
  };

  arrow::SchemaRef schema;
  std::vector<arrow::RecordBatch> batches;
  std::shared_ptr<const sql::SpillReadHandle> spill;  // when set, the rows are read from it
  std::shared_ptr<OneShot> once;  // when set, the rows are the stream's, read by one attempt

  // The stream as it comes, for a merge without conflict retries: nothing is read before the
  // attempt, and a merge the query plan serves streams it past the hashed table.
  static MergeInsertSource single_use(query::exec::SendableRecordBatchStream stream) {
    arrow::SchemaRef schema = stream->schema();
    return {std::move(schema), {}, nullptr, std::make_shared<OneShot>(std::move(stream))};
  }

  static MergeInsertSource of(arrow::SchemaRef schema, std::vector<arrow::RecordBatch> batches) {
    return {std::move(schema), std::move(batches), nullptr, nullptr};
  }
  // Reads the stream to its end, into memory.
  static Result<MergeInsertSource> collect(query::exec::SendableRecordBatchStream stream);
  // Reads the stream to its end into a spill: memory up to the limit, a temporary file beyond.
  // The whole source is taken before the first attempt: calls block, so no writer runs beside
  // the attempts, and a source error ends the merge before anything is written.
  static Result<MergeInsertSource> spill_stream(query::exec::SendableRecordBatchStream stream,
                                                uint64_t memory_limit = kSpillMemoryLimit);
  // Every row from the first, for one attempt. Read back whole, not streamed: the attempt joins
  // the source as one batch (prepare_source concatenates it), so a stream would end in memory
  // all the same; the spill bounds what waits between attempts.
  Result<std::vector<arrow::RecordBatch>> replay() const;
};

// A deletion condition over the target's columns (plain names), parsed and simplified now.
Result<WhenNotMatchedBySource> delete_if_condition(const Dataset& dataset, std::string_view text);

// How a job runs its merge: as the table layer chooses (a query plan for merges it fits, the
// direct join otherwise), or always one way, to compare the two.
enum class MergeStrategy : uint8_t { kChoose = 0, kQueryPlan = 1, kDirect = 2 };

class MergeInsertJob {
 public:
  MergeInsertJob(std::shared_ptr<const Dataset> dataset, MergeInsertParams params)
      : dataset_(std::move(dataset)), params_(std::move(params)) {}

  const MergeInsertParams& params() const { return params_; }
  const std::shared_ptr<const Dataset>& dataset() const { return dataset_; }
  // kQueryPlan fails with InvalidInput for a merge the plan does not serve.
  MergeInsertJob& with_strategy(MergeStrategy strategy) {
    strategy_ = strategy;
    return *this;
  }

  // Called right before each commit starts; an error it returns ends the merge there, so a
  // time limit checked by it never reports a merge that committed as failed.
  using BeforeCommit = std::function<Result<void>()>;

  // Runs the merge on the job's version and commits it, retrying on commit conflicts as the
  // parameters allow. A failure leaves no new version.
  Result<MergeInsertOutcome> execute(MergeInsertSource source,
                                     BeforeCommit before_commit = {}) const;
  // With conflict retries a source of one batch is held in memory, a longer one spilled, so a
  // retry can read it again; without, the one attempt reads the stream (single_use).
  Result<MergeInsertOutcome> execute_stream(query::exec::SendableRecordBatchStream source,
                                            BeforeCommit before_commit = {}) const;

 private:
  std::shared_ptr<const Dataset> dataset_;
  MergeInsertParams params_;
  MergeStrategy strategy_ = MergeStrategy::kChoose;
};

class MergeInsertBuilder {
 public:
  // Resolves the keys against the dataset's schema (exact name first, then ignoring ASCII case);
  // no keys: the schema's primary key. Keys inside structs are refused (NotSupported).
  static Result<MergeInsertBuilder> try_new(std::shared_ptr<const Dataset> dataset,
                                            const std::vector<std::string>& on);

  MergeInsertBuilder& when_matched(WhenMatched value);
  MergeInsertBuilder& when_not_matched(WhenNotMatched value);
  MergeInsertBuilder& when_not_matched_by_source(WhenNotMatchedBySource value);
  MergeInsertBuilder& conflict_retries(uint32_t value);
  MergeInsertBuilder& retry_timeout(std::chrono::nanoseconds value);
  MergeInsertBuilder& commit_retries(uint32_t value);
  MergeInsertBuilder& skip_auto_cleanup(bool value);
  MergeInsertBuilder& use_index(bool value);
  MergeInsertBuilder& source_dedupe_behavior(SourceDedupeBehavior value);
  MergeInsertBuilder& merged_generations(std::vector<table::MergedGeneration> value);

  const MergeInsertParams& params() const { return params_; }
  // "The merge insert job is not configured to change the data in any way" when it would not.
  Result<MergeInsertJob> try_build() const;

 private:
  MergeInsertBuilder(std::shared_ptr<const Dataset> dataset, MergeInsertParams params)
      : dataset_(std::move(dataset)), params_(std::move(params)) {}

  std::shared_ptr<const Dataset> dataset_;
  MergeInsertParams params_;
};

}  // namespace torvo
