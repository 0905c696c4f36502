#include "torvo/dataset/write/merge_insert/column_update.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <set>
#include <utility>

#include "platform/arrow/compute/selection.h"
#include "torvo/dataset/fragment_reader.h"
#include "torvo/dataset/write/fragment_updater.h"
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

}  // namespace

Result<ColumnUpdate> update_matched_columns(const std::shared_ptr<const Dataset>& dataset,
                                            const arrow::RecordBatch& source,
                                            const std::vector<uint32_t>& rows,
                                            const std::vector<uint64_t>& addrs,
                                            const std::vector<std::string>& keys) {
  ColumnUpdate out;
  const Schema& table_schema = dataset->manifest().schema;
  // The columns to rewrite: the source's columns but the keys, in the source's order.
  std::vector<int> positions;
  std::vector<arrow::Field> fields;
  std::set<int32_t> ids;
  for (int i = 0; i < source.num_columns(); ++i) {
    const arrow::Field& f = source.schema()->fields()[static_cast<size_t>(i)];
    if (std::find(keys.begin(), keys.end(), f.name()) != keys.end()) continue;
    positions.push_back(i);
    fields.push_back(f);
  }
  if (positions.empty() || rows.empty()) return out;
  auto values_schema = arrow::Schema::make(fields);
  TRY_ASSIGN(Schema write_schema, table_schema.project_by_schema(*values_schema, false, true));
  for (const auto& f : write_schema.fields)
    out.fields_modified.push_back(static_cast<uint32_t>(f.id));
  // The old files give up every rewritten field, a list's items too: an id left in two files
  // of a fragment would be renamed at commit, and a concurrent writer's files, written under
  // the old id, would lose the column.
  FieldPreorder rewritten(write_schema.fields);
  while (const Field* f = rewritten.next()) ids.insert(f->id);
  std::vector<std::string> names;
  for (const auto& f : fields) names.push_back(f.name());

  // Update rows in address order, grouped by fragment.
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return addrs[a] < addrs[b]; });
  std::map<uint64_t, std::vector<size_t>> by_fragment;
  for (size_t k : order) by_fragment[addrs[k] >> 32].push_back(k);

  std::vector<arrow::ArrayRef> value_columns;
  for (int p : positions) value_columns.push_back(source.column(p));
  const auto values =
      arrow::RecordBatch::make_unchecked(values_schema, value_columns, source.num_rows());
  for (const auto& [fragment_id, members] : by_fragment) {
    const table::Fragment* fragment = dataset->fragment(fragment_id);
    if (!fragment) {
      return fail(TorvoError::internal(
          fmt::format("Merge insert matched a row of fragment {}, which the version does not have",
                      fragment_id)));
    }
    std::vector<uint32_t> source_rows;
    for (size_t k : members) source_rows.push_back(rows[k]);
    TRY_ASSIGN(
        arrow::RecordBatch updates,
        arrow::compute::take_record_batch(
            values, *arrow::UInt32Array::from_values(std::span<const uint32_t>(source_rows))));
    TRY_ASSIGN(FragmentUpdater updater,
               FragmentUpdater::open(dataset, *fragment, names, write_schema));
    size_t cursor = 0;
    while (true) {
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
        if (cursor < members.size() && addrs[members[cursor]] == existing_addrs.value(i)) {
          pairs.emplace_back(1, cursor++);
        } else {
          pairs.emplace_back(0, static_cast<size_t>(i));
        }
      }
      const std::vector<arrow::RecordBatch> sides{current, updates};
      TRY_ASSIGN(arrow::RecordBatch merged,
                 arrow::compute::interleave_record_batches(sides, pairs));
      TRY(updater.update(std::move(merged)));
    }
    if (cursor != members.size()) {
      return fail(TorvoError::internal(
          fmt::format("Merge insert matched {} rows of fragment {} that its live rows do not hold",
                      members.size() - cursor, fragment_id)));
    }
    TRY_ASSIGN(table::Fragment updated, updater.finish());
    supersede_fields(updated, ids);
    if (dataset->manifest().uses_stable_row_ids()) {
      // The rewritten rows were last updated by the version this merge commits.
      std::vector<uint64_t> offsets;
      for (size_t k : members) offsets.push_back(addrs[k] & 0xffffffffULL);
      TRY(table::mark_rows_updated(updated, offsets, dataset->version() + 1, dataset->version()));
    }
    out.bytes_written += updater.bytes_written();
    ++out.files_written;
    out.fragments.push_back(std::move(updated));
  }
  return out;
}

}  // namespace torvo
