#include "torvo/dataset/write/merge_insert/column_update.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <utility>

#include "platform/arrow/compute/selection.h"
#include "platform/query/exec/session.h"
#include "platform/runtime/task_set.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/fragment_reader.h"
#include "torvo/dataset/write/fragment_updater.h"
#include "torvo/io/io_runtime.h"
#include "torvo/sql/session.h"
#include "torvo/table/row_versions.h"

namespace torvo {
namespace {

// Data files keep their list of fields; a field another file now serves is marked -2 there.
void supersede_fields(table::Fragment& fragment, const std::set<int32_t>& rewritten) {
  for (size_t i = 0; i + 1 < fragment.files.size(); ++i) {
    for (auto& id : fragment.files[i].fields) {
      if (rewritten.contains(id)) id = -2;
    }
  }
}

// Whether two values of `type` can be equal as join keys and still differ: floats are equal
// across -0 and +0 and across NaN payloads, wherever they sit inside the type.
bool equal_keys_can_differ(const arrow::DataType& type) {
  if (type.is_floating()) return true;
  if (type.is_dictionary()) return equal_keys_can_differ(type.dictionary_value_type());
  return std::ranges::any_of(type.fields(),
                             [](const arrow::Field& f) { return equal_keys_can_differ(f.type()); });
}

// One fragment's rewrite: its matched rows' values and where they go.
struct FragmentGroup {
  uint64_t fragment_id = 0;
  arrow::RecordBatch updates;  // in address order
  std::vector<uint64_t> addrs;
};

struct RewrittenFragment {
  table::Fragment fragment;
  uint64_t bytes_written = 0;
  // Bytes of the pool this rewrite held, given back once it is collected.
  uint64_t reserved = 0;
};

// The fragment's file of the rewritten columns, its rows' other values read back from it. Stops
// between batches once `stop` is set (another rewrite failed). A fragment whose every row is
// updated goes the same way, reading rows it then replaces: the file comes out the same, and
// the updater alone keeps a fragment's deleted positions (and batches a legacy file as the
// fragment's first file is).
Result<RewrittenFragment> rewrite_fragment(const std::shared_ptr<const Dataset>& dataset,
                                           table::Fragment fragment, const FragmentGroup& group,
                                           const arrow::SchemaRef& values_schema,
                                           const std::vector<std::string>& names,
                                           const Schema& write_schema, const std::set<int32_t>& ids,
                                           const std::atomic<bool>& stop) {
  std::vector<std::string> read = names;
  read.emplace_back(kRowAddrColumn);  // lines the new values up with the rows read
  TRY_ASSIGN(FragmentUpdater updater,
             FragmentUpdater::open(dataset, std::move(fragment), std::move(read), write_schema));
  size_t cursor = 0;
  while (true) {
    if (stop.load(std::memory_order_relaxed)) {
      return fail(TorvoError::internal("the merge insert stopped at another fragment's failure"));
    }
    TRY_ASSIGN(const arrow::RecordBatch* existing, updater.next());
    if (!existing) break;
    const auto& existing_addrs = existing->column_by_name("_rowaddr")->as<arrow::UInt64Array>();
    std::vector<arrow::ArrayRef> existing_columns;
    for (const auto& name : names) existing_columns.push_back(existing->column_by_name(name));
    const auto current =
        arrow::RecordBatch::make_unchecked(values_schema, existing_columns, existing->num_rows());
    std::vector<std::pair<size_t, size_t>> pairs;
    pairs.reserve(static_cast<size_t>(existing->num_rows()));
    for (int64_t i = 0; i < existing->num_rows(); ++i) {
      if (cursor < group.addrs.size() && group.addrs[cursor] == existing_addrs.value(i)) {
        pairs.emplace_back(1, cursor++);
      } else {
        pairs.emplace_back(0, static_cast<size_t>(i));
      }
    }
    const std::vector<arrow::RecordBatch> sides{current, group.updates};
    TRY_ASSIGN(arrow::RecordBatch merged, arrow::compute::interleave_record_batches(sides, pairs));
    TRY(updater.update(std::move(merged)));
  }
  if (cursor != group.addrs.size()) {
    return fail(TorvoError::internal(
        fmt::format("Merge insert matched {} rows of fragment {} that its live rows do not hold",
                    group.addrs.size() - cursor, group.fragment_id)));
  }
  TRY_ASSIGN(table::Fragment updated, updater.finish());
  supersede_fields(updated, ids);
  if (dataset->manifest().uses_stable_row_ids()) {
    // The rewritten rows were last updated by the version this merge commits.
    std::vector<uint64_t> offsets;
    for (uint64_t addr : group.addrs) offsets.push_back(addr & 0xffffffffULL);
    TRY(table::mark_rows_updated(updated, offsets, dataset->version() + 1, dataset->version()));
  }
  return RewrittenFragment{std::move(updated), updater.bytes_written(), 0};
}

TorvoError missing_fragment(const Dataset& dataset, uint64_t fragment_id) {
  return TorvoError::internal(fmt::format(
      "Got non-existent fragment id from merge result: {} (uri={}, version={}, manifest={}, "
      "branch={})",
      fragment_id, dataset.uri(), dataset.manifest().version, dataset.location().path.as_str(),
      dataset.manifest().branch.value_or("main")));
}

}  // namespace

// The fragment rewrites run together as one bounded fan-out; the rows with no address (new
// rows) are written after them, by the insert path every write of new rows takes, rather than
// as one more task of the fan-out.
Result<ColumnUpdate> update_matched_columns(const std::shared_ptr<const Dataset>& dataset,
                                            const arrow::RecordBatch& source,
                                            const std::vector<uint32_t>& rows,
                                            const std::vector<uint64_t>& addrs,
                                            const std::vector<std::string>& keys) {
  ColumnUpdate out;
  const Schema& table_schema = dataset->manifest().schema;
  // The columns to rewrite: the source's columns, in the source's order, but the keys. A matched
  // row's key holds the value the source gives it, so its stored values stay and, being no
  // modified field, stay covered by an index on the key: the merge keeps its own key index
  // serving the fragments it rewrites, instead of leaving them to a scan until the index is
  // optimized. Keys whose equal values may differ (floats: -0 and +0, NaN payloads) are
  // rewritten with the rest, so that they end as the source holds them, as a merge of whole
  // rows writes them.
  std::vector<int> positions;
  std::vector<arrow::Field> fields;
  std::set<int32_t> ids;
  for (int i = 0; i < source.num_columns(); ++i) {
    const arrow::Field& f = source.schema()->fields()[static_cast<size_t>(i)];
    if (std::find(keys.begin(), keys.end(), f.name()) != keys.end() &&
        !equal_keys_can_differ(f.type())) {
      continue;
    }
    positions.push_back(i);
    fields.push_back(f);
  }
  if (positions.empty() || rows.empty()) return out;
  auto values_schema = arrow::Schema::make(fields);
  TRY_ASSIGN(Schema write_schema, table_schema.project_by_schema(*values_schema, false, true));
  // The old files give up every rewritten field, a list's items too: an id left in two files
  // of a fragment would be renamed at commit, and a concurrent writer's files, written under
  // the old id, would lose the column. Each of them is modified, so that an index on a nested
  // field stops covering the rewritten fragments.
  FieldPreorder rewritten_fields(write_schema.fields);
  while (const Field* f = rewritten_fields.next()) {
    ids.insert(f->id);
    if (f->id >= 0) out.fields_modified.push_back(static_cast<uint32_t>(f->id));
  }
  std::vector<std::string> names;
  for (const auto& f : fields) names.push_back(f.name());

  // Update rows in address order, grouped by fragment. The source's rows are one batch in memory
  // here, their addresses a vector beside it: sorting the row numbers costs a fraction of what is
  // held already, where a spilling sort would copy the rows through a query only to write out
  // what memory holds anyway.
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return addrs[a] < addrs[b]; });
  std::map<uint64_t, std::vector<size_t>> by_fragment;
  for (size_t k : order) by_fragment[addrs[k] >> 32].push_back(k);

  std::vector<arrow::ArrayRef> value_columns;
  for (int p : positions) value_columns.push_back(source.column(p));
  const auto values =
      arrow::RecordBatch::make_unchecked(values_schema, value_columns, source.num_rows());

  // The fragments are rewritten side by side: at most as many as the store serves reads at
  // once, and only while the values they hold fit the session's memory pool. A rewrite that
  // fits no pool runs alone. (A bound of 0 would admit nothing: one at a time then.)
  TRY_ASSIGN(uint64_t parallelism, dataset->store()->io_parallelism());
  const size_t bound = std::max<uint64_t>(1, parallelism);
  sql::PlanExecutionOptions session_options;
  session_options.use_spilling = true;
  const auto session = sql::new_session_context(session_options);
  query::exec::MemoryReservation reservation =
      query::exec::MemoryConsumer("MergeInsert")
          .register_with(session->state()->runtime_env()->memory_pool());
  std::vector<RewrittenFragment> rewritten;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Declared before the guard: on any return the guard stops the running rewrites at their next
  // batch, then the set waits for them and drops what they made.
  runtime::TaskSet<Result<RewrittenFragment>> tasks(io::io_pool());
  struct StopOnExit {
    std::atomic<bool>& stop;
    ~StopOnExit() { stop.store(true); }
  } stop_on_exit{*stop};
  auto collect = [&]() -> Result<void> {
    auto joined = tasks.join_next();
    if (!joined) return {};
    if (!joined->has_value()) return fail(TorvoError::io(joined->error().to_string()));
    Result<RewrittenFragment>& done = **joined;
    if (!done) return fail(std::move(done).error());
    reservation.shrink(static_cast<int64_t>(done->reserved));
    rewritten.push_back(std::move(*done));
    return {};
  };
  for (const auto& [fragment_id, members] : by_fragment) {
    auto group = std::make_shared<FragmentGroup>();
    group->fragment_id = fragment_id;
    std::vector<uint32_t> source_rows;
    for (size_t k : members) {
      source_rows.push_back(rows[k]);
      group->addrs.push_back(addrs[k]);
    }
    TRY_ASSIGN(
        group->updates,
        arrow::compute::take_record_batch(
            values, *arrow::UInt32Array::from_values(std::span<const uint32_t>(source_rows))));
    const auto estimate = static_cast<uint64_t>(group->updates.memory_size());
    uint64_t reserved = 0;
    while (true) {
      if (tasks.size() < bound) {
        if (reservation.try_grow(static_cast<int64_t>(estimate))) {
          reserved = estimate;
          break;
        }
        if (tasks.empty()) break;
      }
      TRY(collect());
    }
    const table::Fragment* fragment = dataset->fragment(fragment_id);
    if (!fragment) {
      reservation.shrink(static_cast<int64_t>(reserved));
      return fail(missing_fragment(*dataset, fragment_id));
    }
    tasks.spawn([dataset, fragment = *fragment, group, values_schema, &names, &write_schema, &ids,
                 stop, reserved]() -> Result<RewrittenFragment> {
      TRY_ASSIGN(RewrittenFragment done, rewrite_fragment(dataset, fragment, *group, values_schema,
                                                          names, write_schema, ids, *stop));
      done.reserved = reserved;
      return done;
    });
  }
  while (!tasks.empty()) TRY(collect());
  // In fragment id order whatever order the rewrites finished in, so that one merge always
  // commits the same record.
  std::sort(rewritten.begin(), rewritten.end(),
            [](const auto& a, const auto& b) { return a.fragment.id < b.fragment.id; });
  for (auto& done : rewritten) {
    out.bytes_written += done.bytes_written;
    ++out.files_written;
    out.fragments.push_back(std::move(done.fragment));
  }
  return out;
}

}  // namespace torvo
