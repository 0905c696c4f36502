// NativeTable::merge_insert: the database layer's request turned into the engine's merge job.
#include <atomic>
#include <chrono>
#include <utility>

#include "torvo/dataset/write/merge_insert/merge_insert.h"
#include "torvodb/table.h"

namespace torvodb {

Result<MergeResult> NativeTable::merge_insert(
    const MergeInsertRequest& request, std::shared_ptr<const RecordBatchSource> source) const {
  // A negative limit would time the merge out before it starts; it is refused as the query
  // refuses one, before the source or the table is touched.
  if (request.timeout && request.timeout->count() < 0) {
    return fail(Error::invalid_input("timeout must not be negative"));
  }
  // Refused on a table checked out at a version, as every other write is: the merge would
  // match against the old version's rows and commit its result over the newer versions.
  TRY(ensure_mutable());
  TRY_ASSIGN(source, guard_source(std::move(source)));
  TRY_ASSIGN(auto current, dataset_.get());
  auto builder = torvo::MergeInsertBuilder::try_new(current, request.on);
  if (!builder) return fail(from_torvo(builder.error()));
  if (!request.when_matched_update_all) {
    builder->when_matched(torvo::WhenMatched::do_nothing());
  } else if (request.when_matched_update_all_filter) {
    builder->when_matched(torvo::WhenMatched::update_if(*request.when_matched_update_all_filter));
  } else {
    builder->when_matched(torvo::WhenMatched::update_all());
  }
  builder->when_not_matched(request.when_not_matched_insert_all
                                ? torvo::WhenNotMatched::kInsertAll
                                : torvo::WhenNotMatched::kDoNothing);
  if (request.when_not_matched_by_source_delete) {
    if (request.when_not_matched_by_source_delete_filter) {
      auto condition =
          torvo::delete_if_condition(*current, *request.when_not_matched_by_source_delete_filter);
      if (!condition) return fail(from_torvo(condition.error()));
      builder->when_not_matched_by_source(std::move(*condition));
    } else {
      builder->when_not_matched_by_source(torvo::WhenNotMatchedBySource::remove());
    }
  }
  builder->use_index(request.use_index);
  if (request.timeout) builder->retry_timeout(*request.timeout);
  auto job = builder->try_build();
  if (!job) return fail(from_torvo(job.error()));

  // The calls block, so the limit is looked at where it can still stop the merge cleanly: right
  // before each commit starts.
  // The limit covers the job's run, counted from its start. Only the elapsed time is compared
  // with it, never a deadline summed from it, so a limit too large to reach never fires.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  bool timed_out = false;
  torvo::MergeInsertJob::BeforeCommit before_commit;
  if (request.timeout) {
    const auto limit = *request.timeout;
    before_commit = [start, limit, &timed_out]() -> torvo::Result<void> {
      if (Clock::now() - start <= limit) return {};
      timed_out = true;
      return fail(torvo::TorvoError::stop());
    };
  }
  auto outcome = job->execute_stream(source->scan(), std::move(before_commit));
  if (!outcome) {
    if (timed_out) return fail(Error::runtime("merge insert timed out"));
    return fail(from_torvo(outcome.error()));
  }
  MergeResult result{outcome->new_dataset->version(), outcome->stats.num_inserted_rows,
                     outcome->stats.num_updated_rows, outcome->stats.num_deleted_rows,
                     outcome->stats.num_attempts};
  dataset_.set_latest(std::move(outcome->new_dataset));
  return result;
}

}  // namespace torvodb
