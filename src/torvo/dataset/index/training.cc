/*
 * Turns one column of a dataset version into the stream a scalar index build reads, by describing
 * a scan and handing it to the scanner. load_training_data is the entry point: it either answers
 * with an empty stream of the right schema, or resolves fragment ids, runs scan_training_data and
 * marks the row identifiers as non-null. scan_training_data and plan_training_scan build their
 * request through the same helper, so a plan that is inspected matches the stream that is read.
 * The id lookup needs sorted ids without repeats, which load_training_data prepares on its own
 * copy.
 */
#include "torvo/dataset/index/training.h"

#include <algorithm>

#include "torvo/core/field_path.h"
#include "torvo/dataset/scan/scanner.h"

namespace torvo {

// With fragments 1, 3, 5 and ids 0, 3, 4, 9, fragment 1 settles 0 as absent, fragment 3 matches 3,
// fragment 5 settles 4 as absent and the loop at the end does the same for 9. A repeated id would
// match once and then come out absent, because the walk has already moved past its fragment.
std::vector<std::optional<table::Fragment>> fragments_for_sorted_ids(
    const Dataset& dataset, const std::vector<uint32_t>& ids) {
  std::vector<std::optional<table::Fragment>> found;
  found.reserve(ids.size());
  size_t next = 0;
  // One merge walk: both the manifest's fragments and the ids ascend.
  for (const auto& fragment : *dataset.manifest().fragments) {
    if (next == ids.size()) break;
    const auto id = static_cast<uint32_t>(fragment.id);
    // Fragments still to come have higher ids, so an id below this one can no longer be found.
    while (next < ids.size() && ids[next] < id) {
      found.emplace_back(std::nullopt);
      ++next;
    }
    if (next < ids.size() && ids[next] == id) {
      found.emplace_back(fragment);
      ++next;
    }
  }
  // Left over are the ids above the last fragment's, or all of them when the manifest has no
  // fragments.
  for (; next < ids.size(); ++next) found.emplace_back(std::nullopt);
  return found;
}

// Moves each fragment out of `found`, which is taken by value for that. Position i pairs an absent
// entry with the id named in the error, so `ids` must be the list the lookup was made with.
Result<std::vector<table::Fragment>> collect_found_fragments(
    const std::vector<uint32_t>& ids, std::vector<std::optional<table::Fragment>> found) {
  std::vector<table::Fragment> fragments;
  fragments.reserve(found.size());
  for (size_t i = 0; i < found.size() && i < ids.size(); ++i) {
    if (!found[i]) {
      return std::unexpected(
          TorvoError::invalid_input("No fragment with id " + std::to_string(ids[i])));
    }
    fragments.push_back(std::move(*found[i]));
  }
  return fragments;
}

namespace {

Result<scan::ScanRequest> training_scan_request(
    std::optional<std::vector<table::Fragment>> fragments, const Dataset& dataset,
    const std::string& column, const TrainingDataRequest& request) {
  scan::ScanRequest scan;
  // The ordering uses the dataset column's name, so the column is resolved first and a missing one
  // is reported here. For any other order nothing is checked at this point, and the scan itself
  // has to refuse an unknown column.
  if (request.order == 0) {
    if (resolve_field_path(dataset.manifest().schema.fields, column) == nullptr) {
      return std::unexpected(TorvoError::invalid_input("Column " + column + " not found"));
    }
    scan.ordering = {scan::OrderingEntry{.column = column, .ascending = true, .nulls_first = true}};
  }
  scan.with_row_id = request.with_row_ids;
  scan.with_row_address = request.with_row_addrs;
  // Renames the column to the fixed name "value", so a reader of the stream need not know which
  // column is indexed.
  scan.expressions = std::vector<std::pair<std::string, std::string>>{{"value", column}};
  // An absent list means every fragment, while an empty list means none, so the optional is passed
  // on as it came.
  scan.fragments = std::move(fragments);
  // Training reads the column to the end; nothing gains from index lookups here.
  scan.use_scalar_index = false;
  return scan;
}

}  // namespace

Result<query::exec::SendableRecordBatchStream> scan_training_data(
    std::optional<std::vector<table::Fragment>> fragments,
    const std::shared_ptr<const Dataset>& dataset, const std::string& column,
    const TrainingDataRequest& request) {
  TRY_ASSIGN(auto scan, training_scan_request(std::move(fragments), *dataset, column, request));
  return scan::stored_scan_stream(dataset, scan);
}

Result<query::exec::ExecutionPlanRef> plan_training_scan(
    std::optional<std::vector<table::Fragment>> fragments,
    const std::shared_ptr<const Dataset>& dataset, const std::string& column,
    const TrainingDataRequest& request) {
  TRY_ASSIGN(auto scan, training_scan_request(std::move(fragments), *dataset, column, request));
  return scan::plan_scan(dataset, scan);
}

namespace {

// "value" with the column's type, then the requested row identifiers; no metadata.
Result<arrow::SchemaRef> untrained_schema(const Dataset& dataset, const std::string& column,
                                          const TrainingDataRequest& request) {
  const Field* field = resolve_field_path(dataset.manifest().schema.fields, column);
  if (field == nullptr) {
    return std::unexpected(TorvoError::invalid_input("No column with name " + column));
  }
  TRY_ASSIGN(auto type, field->data_type());
  // The value is declared nullable whatever the column says. The order of the fields matches the
  // scan's: value, row id, row address.
  std::vector<arrow::Field> fields{arrow::Field("value", std::move(type), true)};
  if (request.with_row_ids) fields.emplace_back("_rowid", arrow::DataType::uint64(), false);
  if (request.with_row_addrs) fields.emplace_back("_rowaddr", arrow::DataType::uint64(), false);
  return arrow::Schema::make(std::move(fields));
}

}  // namespace

Result<query::exec::SendableRecordBatchStream> load_training_data(
    const std::shared_ptr<const Dataset>& dataset, const std::string& column,
    const TrainingDataRequest& request, std::optional<std::vector<table::Fragment>> fragments,
    bool train, const std::optional<std::vector<uint32_t>>& fragment_ids) {
  // This comes before the fragment ids are examined, so an id the table lacks is no error without
  // training.
  if (!train) {
    TRY_ASSIGN(auto schema, untrained_schema(*dataset, column, request));
    return query::exec::empty_stream(std::move(schema));
  }
  // The lookup needs strictly ascending ids, so a copy is sorted and stripped of repeats: {3, 1,
  // 3} becomes {1, 3}. The result replaces any list the caller gave. An empty id list turns into
  // an empty fragment list, not an absent one, so it does not widen to every fragment.
  if (fragment_ids) {
    std::vector<uint32_t> ids = *fragment_ids;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    TRY_ASSIGN(fragments, collect_found_fragments(ids, fragments_for_sorted_ids(*dataset, ids)));
  }
  TRY_ASSIGN(auto scanned, scan_training_data(std::move(fragments), dataset, column, request));
  // The scan names its row identifiers nullable; they never hold a null, and the stream says so,
  // as the stream without training does: one schema either way.
  const arrow::SchemaRef given = scanned->schema();
  std::vector<arrow::Field> fields = given->fields();
  bool changed = false;
  for (auto& f : fields) {
    if ((f.name() == "_rowid" || f.name() == "_rowaddr") && f.nullable()) {
      f = arrow::Field(f.name(), f.type(), false, f.metadata());
      changed = true;
    }
  }
  // When no identifier was asked for, or the scan already calls them non-null, no batch needs a
  // new schema.
  if (!changed) return scanned;
  auto schema = arrow::Schema::make(std::move(fields), given->metadata());
  // The lambda below holds this pointer, which keeps the scan's stream alive for as long as the
  // lambda exists.
  std::shared_ptr<query::exec::RecordBatchStream> inner(std::move(scanned));
  return query::exec::SendableRecordBatchStream(std::make_unique<query::exec::FunctionStream>(
      schema, [inner, schema]() -> query::exec::FunctionStream::Next::result_type {
        TRY_ASSIGN(auto batch, inner->next());
        // An absent batch marks the end of the scan and is passed on unchanged.
        if (!batch) return batch;
        // Each batch gets the schema the stream reports; otherwise the two would disagree on
        // whether the identifiers may be null.
        TRY_ASSIGN(auto typed, batch->with_schema(schema));
        return std::optional<arrow::RecordBatch>(std::move(typed));
      }));
}

// The fourth argument tells the two overloads apart: a bool here, an optional fragment list in the
// other.
Result<query::exec::SendableRecordBatchStream> load_training_data(
    const std::shared_ptr<const Dataset>& dataset, const std::string& column,
    const TrainingDataRequest& request, bool train,
    const std::optional<std::vector<uint32_t>>& fragment_ids) {
  return load_training_data(dataset, column, request, std::nullopt, train, fragment_ids);
}

}  // namespace torvo
