#include "torvo/dataset/write/delete.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "platform/runtime/task_set.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/fragment_reader.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/write/deletions.h"
#include "torvo/dataset/write/row_id_capture.h"
#include "torvo/dataset/commit/commit_builder.h"
#include "torvo/io/io_runtime.h"
#include "torvo/sql/query_error.h"
#include "torvo/table/transaction.h"

namespace torvo {
namespace {

// What one fragment's step found: nothing removed, a new record, or the whole fragment gone.
struct FragmentVerdict {
  std::optional<table::Fragment> updated;
  std::optional<uint64_t> deleted_id;
};

std::optional<bool> literal_bool(const query::ExprRef& expr) {
  const auto* literal = expr->as<query::Literal>();
  if (literal == nullptr || literal->value.is_null()) return std::nullopt;
  if (literal->value.data_type().id() != arrow::TypeId::kBoolean) return std::nullopt;
  return literal->value.bool_value();
}

}  // namespace

// The fragments' own live row counts: a fragment whose record lacks its row count, or whose
// deletion file lacks its deleted count, still loses its rows and counts them, not 0.
Result<uint64_t> count_live_rows(const std::shared_ptr<const Dataset>& dataset,
                                 const std::vector<table::Fragment>& fragments) {
  uint64_t total = 0;
  for (size_t i = 0; i < fragments.size(); ++i) {
    TRY_ASSIGN(uint64_t rows, FileFragment(dataset, fragments[i], i).count_rows());
    total += rows;
  }
  return total;
}

Result<FragmentDeletions> delete_rows_from_fragments(const std::shared_ptr<const Dataset>& dataset,
                                                     const RowAddrTreeMap& removed) {
  const auto& fragments = *dataset->manifest().fragments;
  std::map<uint32_t, size_t> positions;
  for (size_t i = 0; i < fragments.size(); ++i) {
    positions.emplace(static_cast<uint32_t>(fragments[i].id), i);
  }
  // One step per fragment with removed rows, in manifest order.
  std::vector<std::pair<size_t, std::vector<uint32_t>>> steps;
  for (const auto& [fragment_id, selection] : removed.inner) {
    auto at = positions.find(fragment_id);
    if (at == positions.end()) {
      // Refused rather than skipped: every caller takes its addresses from this version's own
      // scan, so such an address means the rows were found in another version, and skipping it
      // would commit a merge or delete that leaves those rows in the table.
      return fail(TorvoError::internal(fmt::format(
          "rows to delete name fragment {}, which version {} does not have", fragment_id,
          dataset->version())));
    }
    if (selection.is_full()) {
      return fail(TorvoError::internal("rows to delete must be listed, not a whole fragment"));
    }
    if (selection.bitmap().isEmpty()) continue;
    std::vector<uint32_t> offsets(selection.bitmap().cardinality());
    selection.bitmap().toUint32Array(offsets.data());
    steps.emplace_back(at->second, std::move(offsets));
  }
  std::sort(steps.begin(), steps.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  TRY_ASSIGN(uint64_t parallelism, dataset->store()->io_parallelism());
  const size_t limit = std::max<uint64_t>(1, parallelism);
  FragmentDeletions out;
  auto take = [&out](Result<FragmentVerdict> verdict) -> Result<void> {
    if (!verdict) return fail(std::move(verdict).error());
    if (verdict->updated) out.updated_fragments.push_back(std::move(*verdict->updated));
    if (verdict->deleted_id) out.deleted_fragment_ids.push_back(*verdict->deleted_id);
    return {};
  };
  auto step = [&dataset, &fragments](size_t position,
                                     const std::vector<uint32_t>& offsets) -> Result<FragmentVerdict> {
    const table::Fragment& fragment = fragments[position];
    TRY_ASSIGN(auto kept, add_deleted_offsets(FileFragment(dataset, fragment, position), offsets));
    if (!kept) return FragmentVerdict{std::nullopt, fragment.id};
    return FragmentVerdict{kept->metadata(), std::nullopt};
  };
  if (steps.size() <= 1 || limit == 1) {
    for (const auto& [position, offsets] : steps) TRY(take(step(position, offsets)));
    return out;
  }
  // Dropping the set on an early return waits for the running steps, so they may borrow locals.
  runtime::TaskSet<Result<FragmentVerdict>> tasks(io::io_pool());
  auto join_one = [&]() -> Result<void> {
    auto joined = tasks.join_next();
    if (!joined->has_value()) {
      return fail(TorvoError::internal("a fragment's deletion task did not finish"));
    }
    return take(std::move(**joined));
  };
  for (const auto& entry : steps) {
    if (tasks.size() >= limit) TRY(join_one());
    tasks.spawn([&step, &entry] { return step(entry.first, entry.second); });
  }
  while (!tasks.empty()) TRY(join_one());
  return out;
}

Result<StagedDelete> DeleteJob::run_attempt() {
  TRY_ASSIGN(auto schema, scan::filter_schema(*dataset_));
  TRY_ASSIGN(query::ExprRef planned, scan::filter_to_expression(predicate_, schema));
  const std::optional<bool> constant = literal_bool(planned);
  if (constant == false) return StagedDelete{RowAddrTreeMap(), {}, 0};
  if (constant == true) {
    StagedDelete staged;
    const auto& fragments = *dataset_->manifest().fragments;
    // Every fragment's id, in the manifest's order, none dropped: read off the records at hand,
    // with no fragment handle made for each.
    for (const auto& f : fragments) staged.fragments.deleted_fragment_ids.push_back(f.id);
    // Counted as a scan would count them: a fragment whose record lacks its row counts has them
    // read from its files rather than counted as none.
    TRY_ASSIGN(staged.num_deleted_rows, count_live_rows(dataset_, fragments));
    return staged;
  }

  // The scan here is a ScanRequest, which has no projection step of its own (no project or
  // project_with_expressions): the row id column is named in its columns, the one output
  // projection_of_names would give for that name, so the helper is not gone through.
  scan::ScanRequest request;
  request.columns = {std::string(kRowIdColumn)};
  request.filter_expr = planned;
  TRY_ASSIGN(auto stream, scan::stored_scan_stream(dataset_, request));
  TRY_ASSIGN(CapturedRowIds captured,
             capture_row_ids(std::move(stream), dataset_->manifest().uses_stable_row_ids()));
  while (true) {
    auto item = captured.stream->next();
    if (!item) return fail(sql::from_query_error(item.error()));
    if (!*item) break;
  }
  TRY_ASSIGN(RowIdCollector collector, take_row_ids(captured.receiver));
  TRY_ASSIGN(auto index, load_row_id_index(*dataset_));
  TRY_ASSIGN(RowAddrTreeMap addresses, collector.row_addresses(index.get()));
  TRY_ASSIGN(FragmentDeletions changed, delete_rows_from_fragments(dataset_, addresses));
  const uint64_t count = addresses.len().value_or(0);
  return StagedDelete{std::move(addresses), std::move(changed), count};
}

Result<DeleteOutcome> DeleteJob::commit_attempt(std::shared_ptr<Dataset> dataset,
                                                StagedDelete staged) const {
  table::op::Delete operation{std::move(staged.fragments.updated_fragments),
                              std::move(staged.fragments.deleted_fragment_ids), predicate_};
  auto transaction = table::Transaction::create(dataset->version(), std::move(operation));
  commit::CommitBuilder builder{std::shared_ptr<const Dataset>(dataset)};
  builder.session = dataset->session();
  if (staged.affected_rows) builder.affected_rows = &*staged.affected_rows;
  TRY_ASSIGN(auto committed, std::move(builder).execute(std::move(transaction)));
  return DeleteOutcome{std::move(committed), staged.num_deleted_rows};
}

Result<DeleteOutcome> delete_rows(std::shared_ptr<const Dataset> dataset, std::string predicate,
                                  const RetrySettings& settings) {
  auto start = std::make_shared<Dataset>(*dataset);
  DeleteJob job(dataset, std::move(predicate));
  return run_with_commit_retries(job, std::move(start), settings);
}

}  // namespace torvo
