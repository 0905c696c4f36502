/*
 * Adds columns to a table by writing new data files beside the existing ones. merge_new_columns
 * plans the new schema and the part of it to be written; then both entry points walk the fragments
 * in manifest order, fit the caller's values to that part with conform and hand them to a
 * FragmentUpdater. The updated fragments are collected and committed once at the end, so an error
 * midway leaves the table's version as it was. Calls into caller code go through from_caller,
 * which turns a throw into an error.
 */
#include "torvo/dataset/write/new_columns.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include "platform/arrow/compute/concat.h"
#include "platform/base/caller_code.h"
#include "torvo/core/schema.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/commit/commit_builder.h"
#include "torvo/dataset/missing_children.h"
#include "torvo/dataset/write/field_checks.h"
#include "torvo/dataset/write/fragment_updater.h"
#include "torvo/sql/query_error.h"
#include "torvo/table/transaction.h"

namespace torvo {
namespace {

// A call of caller code (the function, the checkpoint, the stream of values): a throw ends the
// operation as an error of it would, before anything is committed.
template <class F>
auto from_caller(std::string_view code, F&& call) -> std::invoke_result_t<F&&> {
  // The handler's std::unexpected has to convert to what the call returns, so each callable passed
  // here returns a Result. The code argument only names the culprit in the message, as in "The
  // checkpoint threw an exception: ...".
  return base::call_caller(std::forward<F>(call), [code](const std::string& what) {
    return std::unexpected(
        TorvoError::execution(fmt::format("The {} threw an exception: {}", code, what)));
  });
}

// Takes in nested fields too, as they draw their ids from the same range as top-level ones.
void collect_ids(const Field& field, std::set<int32_t>& out) {
  out.insert(field.id);
  for (const auto& child : field.children) collect_ids(child, out);
}

// Whether a field of an existing struct column's name would add sub-columns below a list, whose
// values one file holds whole: a same-named pair along the way is list-like.
bool shares_a_list(const Field& existing, const arrow::Field& incoming) {
  // Any pair that is not a struct on both sides counts as list-like. That is only right after
  // check_field_conflict has passed: a plain column such as an int64 id would otherwise be
  // reported as a list instead of as a name already in use.
  if (!existing.logical_type.is_struct() || incoming.type().id() != arrow::TypeId::kStruct) {
    return true;
  }
  for (const arrow::Field& child : incoming.type().fields()) {
    auto same = std::find_if(existing.children.begin(), existing.children.end(),
                             [&](const Field& e) { return e.name == child.name(); });
    // An incoming child without a partner of its name is new and needs no look; only shared names
    // can lead down to a list.
    if (same != existing.children.end() && shares_a_list(*same, child)) return true;
  }
  return false;
}

// The new columns' values in the form and order of the write schema, found by name:
// sub-columns of an existing struct in the order the table keeps them.
Result<arrow::RecordBatch> conform(const arrow::RecordBatch& batch, const arrow::SchemaRef& schema) {
  // With distinct declared names, an equal count and each name found below together mean that the
  // batch has no column beyond the declared ones.
  if (batch.num_columns() != schema->num_fields()) {
    return fail(TorvoError::invalid_input(
        fmt::format("new column values hold {} columns where {} were declared",
                    batch.num_columns(), schema->num_fields())));
  }
  std::vector<arrow::ArrayRef> columns;
  for (const arrow::Field& field : schema->fields()) {
    auto at = batch.schema()->find_index(field.name());
    if (!at) {
      return fail(TorvoError::invalid_input(
          fmt::format("new column values lack the declared column {}", field.name())));
    }
    TRY_ASSIGN(auto column, fill_missing_children(batch.column(*at), field.type()));
    columns.push_back(std::move(column));
  }
  // The row count is passed along explicitly instead of being left to follow from the columns.
  return arrow::RecordBatch::make(schema, std::move(columns),
                                  arrow::RecordBatchOptions{true, batch.num_rows()});
}

Result<std::shared_ptr<Dataset>> commit_new_columns(const std::shared_ptr<const Dataset>& dataset,
                                                    std::vector<table::Fragment> fragments,
                                                    Schema schema) {
  // Checked before the transaction exists, so a schema that does not hold together commits
  // nothing.
  TRY(schema.validate());
  // Based on the version whose fragments were read. The operation carries the complete fragment
  // list and the complete schema, not just the additions, so callers must pass untouched fragments
  // as well.
  auto transaction = table::Transaction::create(
      dataset->version(), table::op::Merge{std::move(fragments), std::move(schema)});
  commit::CommitBuilder builder{dataset};
  builder.session = dataset->session();
  return std::move(builder).execute(std::move(transaction));
}

}  // namespace

Result<NewColumns> merge_new_columns(const Dataset& dataset,
                                     const std::vector<arrow::Field>& fields, bool all_nullable) {
  const table::Manifest& manifest = dataset.manifest();
  TRY_ASSIGN(auto version, encoding::parse_file_version(manifest.data_format.version));
  for (const auto& f : fields) {
    // Only top-level names are matched here; clashes further down are left to the check on the
    // pair of fields.
    auto existing = std::find_if(manifest.schema.fields.begin(), manifest.schema.fields.end(),
                                 [&](const Field& e) { return e.name == f.name(); });
    if (existing == manifest.schema.fields.end()) continue;
    TRY_ASSIGN(arrow::Field current, existing->to_arrow());
    // The new field first, as the check itself names the two fields in its messages.
    TRY(check_field_conflict(f, current, version));
    // Comes after the conflict check, whose errors say more about a plain clash of names.
    if (shares_a_list(*existing, f)) {
      return fail(TorvoError::not_supported(fmt::format(
          "Cannot add sub-columns to the struct column \"{}\" from computed values: they lie "
          "inside a list",
          f.name())));
    }
  }
  NewColumns out;
  TRY_ASSIGN(out.schema, manifest.schema.merge_with(arrow::Schema(fields)));
  if (all_nullable) {
    std::function<void(std::vector<Field>&)> make_nullable = [&](std::vector<Field>& list) {
      for (auto& f : list) {
        // A negative id marks a field that has not been given one yet. This must therefore run
        // before assign_field_ids, after which new and existing fields look alike. Existing fields
        // keep their nullability.
        if (f.id < 0) f.nullable = true;
        make_nullable(f.children);
      }
    };
    make_nullable(out.schema.fields);
  }
  // Above every id in use, those that data files still hold for dropped columns included.
  std::set<int32_t> used;
  for (const auto& f : manifest.schema.fields) collect_ids(f, used);
  for (const auto& fragment : *manifest.fragments) {
    for (const auto& file : fragment.files) used.insert(file.fields.begin(), file.fields.end());
  }
  // In a table without any ids the floor is -1, so that an id of 0 would still count as new below.
  const int32_t floor = used.empty() ? -1 : *used.rbegin();
  TRY(Schema::assign_field_ids(out.schema.fields, used.empty() ? 0 : *used.rbegin()));
  std::vector<int32_t> new_ids;
  for (FieldPreorder it(out.schema.fields); const Field* f = it.next();) {
    // Existing ids are at most the floor, so whatever lies above it was assigned just now. With id
    // = 0, meta = 1 and meta.a = 2 the floor is 2, and a new column gets 3.
    if (f->id > floor) new_ids.push_back(f->id);
  }
  // Leaving out the other children matters for structs: when meta{a} gains c, the new files hold
  // meta{c}, and the values of a stay in the files that have them.
  out.write_schema = out.schema.project_by_ids(new_ids, /*include_all_children=*/false);
  // The table's metadata stays in out.schema, which is what gets committed.
  out.write_schema.metadata.clear();
  TRY_ASSIGN(arrow::Schema write_arrow, out.write_schema.to_arrow());
  out.write_arrow = std::make_shared<const arrow::Schema>(std::move(write_arrow));
  return out;
}

Result<std::shared_ptr<Dataset>> add_columns_by_function(
    std::shared_ptr<const Dataset> dataset, NewColumnFunction function,
    arrow::SchemaRef output_schema, std::optional<std::vector<std::string>> read_columns,
    std::shared_ptr<NewColumnCheckpoint> checkpoint, std::optional<uint32_t> batch_size) {
  // Planned first, so that a clash of names is refused before the caller's function runs or a
  // fragment is opened.
  TRY_ASSIGN(NewColumns planned,
             merge_new_columns(*dataset, output_schema->fields(), /*all_nullable=*/false));
  std::vector<std::string> columns;
  if (read_columns) {
    columns = *read_columns;
  } else {
    for (const auto& f : dataset->manifest().schema.fields) columns.push_back(f.name);
  }
  std::vector<table::Fragment> fragments;
  for (const auto& fragment : *dataset->manifest().fragments) {
    const auto fragment_id = static_cast<uint32_t>(fragment.id);
    if (checkpoint) {
      TRY_ASSIGN(auto cached, from_caller("checkpoint",
                                          [&] { return checkpoint->cached_fragment(fragment_id); }));
      // A fragment finished in an earlier run goes into the list as it was stored, its new data
      // file included; its rows are not read again.
      if (cached) {
        fragments.push_back(std::move(*cached));
        continue;
      }
    }
    TRY_ASSIGN(auto updater, FragmentUpdater::open(dataset, fragment, columns,
                                                   planned.write_schema, batch_size));
    // The index moves on for cached batches too, so a batch has the same key in each run. The key
    // holds a position, not rows: a resumed run must read with the same batch size, or the stored
    // values belong to other rows.
    for (uint64_t index = 0;; ++index) {
      TRY_ASSIGN(const arrow::RecordBatch* rows, updater.next());
      if (!rows) break;
      std::optional<arrow::RecordBatch> values;
      const BatchKey key{fragment_id, index};
      if (checkpoint) {
        TRY_ASSIGN(values, from_caller("checkpoint", [&] { return checkpoint->cached_batch(key); }));
      }
      // The batch is stored as the function returned it, before conform. Cached and fresh values
      // then take the same path below and get the same checks.
      if (!values) {
        TRY_ASSIGN(values, from_caller("new column function", [&] { return function(*rows); }));
        if (checkpoint) {
          TRY(from_caller("checkpoint", [&] { return checkpoint->store_batch(key, *values); }));
        }
      }
      TRY_ASSIGN(auto conformed, conform(*values, planned.write_arrow));
      TRY(updater.update(std::move(conformed)));
    }
    TRY_ASSIGN(table::Fragment updated, updater.finish());
    // Stored only once finish() has succeeded and before the commit, so a failure in a later
    // fragment does not lose this one.
    if (checkpoint) {
      TRY(from_caller("checkpoint", [&] { return checkpoint->store_fragment(updated); }));
    }
    fragments.push_back(std::move(updated));
  }
  // The single commit of the whole operation, reached when all fragments have their new columns.
  return commit_new_columns(dataset, std::move(fragments), std::move(planned.schema));
}

Result<std::shared_ptr<Dataset>> add_columns_from_stream(
    std::shared_ptr<const Dataset> dataset, query::exec::SendableRecordBatchStream stream,
    std::optional<uint32_t> batch_size) {
  if (stream == nullptr) return fail(TorvoError::invalid_input("no stream of new values"));
  // The schema is asked for through from_caller as well, since the stream is the caller's code and
  // may throw here already.
  TRY_ASSIGN(arrow::SchemaRef values_schema,
             from_caller("stream of new values", [&]() -> Result<arrow::SchemaRef> {
               return stream->schema();
             }));
  if (values_schema == nullptr) {
    return fail(TorvoError::invalid_input("the stream of new values has no schema"));
  }
  TRY_ASSIGN(NewColumns planned,
             merge_new_columns(*dataset, values_schema->fields(), /*all_nullable=*/false));
  // Two kinds of failure meet here: an error the stream returns is converted from a query error,
  // and one it throws is caught by from_caller. An empty optional means that the stream has ended.
  auto pull = [&]() -> Result<std::optional<arrow::RecordBatch>> {
    return from_caller("stream of new values",
                       [&]() -> Result<std::optional<arrow::RecordBatch>> {
                         auto item = stream->next();
                         if (!item) return fail(sql::from_query_error(item.error()));
                         return std::move(*item);
                       });
  };
  const TorvoError too_many =
      TorvoError::invalid_input("Stream produced more values than expected for dataset");
  // Lives outside the fragment loop because a batch may span fragments. With fragments of 3 and 2
  // rows and one batch of 5, the first takes rows 0 to 2 and the other two wait here for the
  // second.
  std::optional<arrow::RecordBatch> leftover;
  std::vector<table::Fragment> fragments;
  for (const auto& fragment : *dataset->manifest().fragments) {
    // Only the row counts are needed of the existing rows.
    TRY_ASSIGN(auto updater,
               FragmentUpdater::open(dataset, fragment, {std::string(kRowIdColumn)},
                                     planned.write_schema, batch_size));
    while (true) {
      TRY_ASSIGN(const arrow::RecordBatch* rows, updater.next());
      if (!rows) break;
      int64_t needed = rows->num_rows();
      std::vector<arrow::RecordBatch> pieces;
      // Gathers exactly as many rows as the updater's batch has. A batch of no rows lowers nothing
      // and the loop simply pulls again.
      while (needed > 0) {
        std::optional<arrow::RecordBatch> next;
        // What was left over comes before a new pull, or the values would shift against the
        // table's order.
        if (leftover) {
          next = std::move(leftover);
          leftover.reset();
        } else {
          TRY_ASSIGN(next, pull());
        }
        if (!next) {
          return fail(TorvoError::invalid_input(
              "Stream ended before producing values for all rows in dataset"));
        }
        // A batch that fits exactly takes the other branch, so a leftover always has at least one
        // row; the check after the loops relies on that.
        if (next->num_rows() > needed) {
          pieces.push_back(next->slice(0, needed));
          leftover = next->slice(needed, next->num_rows() - needed);
          needed = 0;
        } else {
          needed -= next->num_rows();
          pieces.push_back(std::move(*next));
        }
      }
      // Stands for a batch of existing rows that is itself empty, for which nothing was pulled.
      arrow::RecordBatch values = arrow::RecordBatch::make_empty(values_schema);
      // A single piece is used as it is; only several need to be joined into one batch.
      if (pieces.size() == 1) {
        values = std::move(pieces.front());
      } else if (!pieces.empty()) {
        TRY_ASSIGN(values, arrow::compute::concat_batches(pieces.front().schema(), pieces));
      }
      TRY_ASSIGN(auto conformed, conform(values, planned.write_arrow));
      TRY(updater.update(std::move(conformed)));
    }
    TRY_ASSIGN(table::Fragment updated, updater.finish());
    fragments.push_back(std::move(updated));
  }
  // Rows are left though each fragment is served: 6 values for 5 rows leave one here.
  if (leftover) return fail(too_many);
  // Anything after the last row, a batch or an error, is too much.
  auto after = pull();
  // An error counts as surplus like a batch does, whatever its message, and so does a batch
  // without rows. Only a clean end of the stream leads to the commit.
  if (!after || *after) return fail(too_many);
  return commit_new_columns(dataset, std::move(fragments), std::move(planned.schema));
}

}  // namespace torvo
