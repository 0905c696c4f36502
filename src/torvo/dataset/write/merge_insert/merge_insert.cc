#include "torvo/dataset/write/merge_insert/merge_insert.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/selection.h"
#include "platform/base/ascii.h"
#include "platform/query/common/scalar_value.h"
#include "platform/query/exec/row_format.h"
#include "torvo/core/field_path.h"
#include "torvo/core/schema_compare.h"
#include "torvo/dataset/commit/commit_builder.h"
#include "torvo/dataset/commit/conflict.h"
#include "torvo/dataset/scan/scan_indexes.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/write/merge_insert/column_update.h"
#include "torvo/dataset/write/merge_insert/merge_action.h"
#include "torvo/dataset/write/merge_insert/merge_plan.h"
#include "torvo/dataset/write/merge_insert/merge_write.h"
#include "torvo/dataset/write/retry.h"
#include "torvo/dataset/write/update.h"
#include "torvo/dataset/write_fragments.h"
#include "torvo/sql/planner.h"
#include "torvo/sql/query_error.h"
#include "torvo/table/transaction.h"

namespace torvo {
namespace {

namespace qe = query::exec;
using merge_detail::ambiguous_merge_error;
using merge_detail::keys_are_primary_key;
using merge_detail::matched_row_error;
using merge_detail::StagedMerge;
using merge_detail::write_rows;

TorvoError from_query(const query::QueryError& error, Location loc = Location::current()) {
  return sql::from_query_error(error, loc);
}

// "id = 5, name = \"abc\"": the key values of one row, for error messages.
std::string describe_key_values(const arrow::RecordBatch& batch, int64_t row,
                                const std::vector<std::string>& on) {
  std::vector<std::string> entries;
  for (const auto& name : on) {
    const arrow::ArrayRef column = batch.column_by_name(name);
    if (!column) continue;
    std::string value;
    if (column->is_null(row)) {
      value = "NULL";
    } else if (auto s = column->try_as<arrow::StringArray>()) {
      value = fmt::format("\"{}\"", s->value(row));
    } else if (auto ls = column->try_as<arrow::LargeStringArray>()) {
      value = fmt::format("\"{}\"", ls->value(row));
    } else if (auto scalar = query::ScalarValue::from_array(*column, row)) {
      value = scalar->to_string();
    } else {
      value = "<" + column->type().to_string() + ">";
    }
    entries.push_back(name + " = " + value);
  }
  if (entries.empty()) return "<unable to extract on column values>";
  return fmt::format("{}", fmt::join(entries, ", "));
}

// `n` rows of a column the source lacks: nulls, and for a struct a valid struct of such
// columns, since not every data file version stores a null struct.
Result<arrow::ArrayRef> absent_column(const arrow::DataType& type, int64_t n) {
  if (type.id() != arrow::TypeId::kStruct) return arrow::new_null_array(type, n);
  std::vector<arrow::ArrayRef> children;
  for (const auto& f : type.fields()) {
    TRY_ASSIGN(auto child, absent_column(f.type(), n));
    children.push_back(std::move(child));
  }
  TRY_ASSIGN(auto out, arrow::StructArray::make(type.fields(), std::move(children), n, std::nullopt));
  return arrow::ArrayRef(std::move(out));
}

std::shared_ptr<const arrow::UInt32Array> indices_of(const std::vector<uint32_t>& rows) {
  return arrow::UInt32Array::from_values(std::span<const uint32_t>(rows));
}

// The action of joined rows: each side of the join is one struct column, "source" and
// "target", so `source.v` and `target.v` in a condition are field accesses the filter planner
// already knows. The target side carries `_rowaddr`, null on a row without a target row.
struct JoinedActions {
  arrow::SchemaRef schema;
  std::vector<arrow::Field> source_fields;
  std::vector<arrow::Field> target_fields;
  query::PhysicalExprRef expr;

  static constexpr uint32_t kNone = UINT32_MAX;  // no row on that side

  // The action codes of source row `s[k]` joined with target row `t[k]` (either may be kNone;
  // without a target batch every row lacks a target row).
  Result<std::shared_ptr<const arrow::UInt8Array>> evaluate(const arrow::RecordBatch& source,
                                                            const arrow::RecordBatch* target,
                                                            const std::vector<uint32_t>& s,
                                                            const std::vector<uint32_t>& t) const {
    const auto n = static_cast<int64_t>(s.size());
    auto side = [n](const arrow::RecordBatch* batch, const std::vector<arrow::Field>& fields,
                    const std::vector<uint32_t>& rows) -> Result<arrow::ArrayRef> {
      std::vector<std::optional<uint32_t>> positions;
      positions.reserve(rows.size());
      for (uint32_t r : rows) {
        positions.push_back(r == kNone ? std::nullopt : std::optional<uint32_t>(r));
      }
      const auto indices = arrow::UInt32Array::from(positions);
      std::vector<arrow::ArrayRef> children;
      for (const auto& f : fields) {
        if (!batch) {
          children.push_back(arrow::new_null_array(f.type(), n));
          continue;
        }
        TRY_ASSIGN(auto taken, arrow::compute::take(*batch->column_by_name(f.name()), *indices));
        children.push_back(std::move(taken));
      }
      TRY_ASSIGN(auto array,
                 arrow::StructArray::make(fields, std::move(children), n, std::nullopt));
      return arrow::ArrayRef(std::move(array));
    };
    TRY_ASSIGN(auto source_side, side(&source, source_fields, s));
    TRY_ASSIGN(auto target_side, side(target, target_fields, t));
    auto joined = arrow::RecordBatch::make_unchecked(
        schema, {std::move(source_side), std::move(target_side)}, n);
    auto value = expr->evaluate_to_array(joined);
    if (!value) return fail(from_query(value.error()));
    auto codes = std::dynamic_pointer_cast<const arrow::UInt8Array>(*value);
    if (!codes || codes->null_count() > 0) {
      return fail(TorvoError::internal("The merge action column must hold UInt8 codes"));
    }
    return codes;
  }
};

Result<JoinedActions> compile_actions(const MergeInsertParams& params, const arrow::Schema& source,
                                      const arrow::Schema& target) {
  // On a joined row without a partner every column of the missing side is null. The sides are
  // built of the rows' own columns; the expression is planned over them as joined_side_field
  // gives them.
  JoinedActions out;
  std::vector<arrow::Field> planned_source, planned_target;
  for (const auto& f : source.fields()) {
    out.source_fields.push_back(f.with_nullable(true));
    planned_source.push_back(joined_side_field(f));
  }
  for (const auto& f : target.fields()) {
    if (f.name() == "_rowid") continue;
    out.target_fields.push_back(f.with_nullable(true));
    planned_target.push_back(joined_side_field(f));
  }
  out.schema = arrow::Schema::make(
      {arrow::Field("source", arrow::DataType::struct_(std::move(planned_source)), true),
       arrow::Field("target", arrow::DataType::struct_(std::move(planned_target)), true)});
  TRY_ASSIGN(query::ExprRef expr, build_action_expr(params, out.schema));
  sql::FilterPlanner planner(out.schema);
  TRY_ASSIGN(expr, planner.optimize_expr(std::move(expr)));
  TRY_ASSIGN(out.expr, planner.create_physical_expr(expr));
  return out;
}

// Encoded source keys to the first source row holding each: open addressing over one flat
// array, since every target row of the table is looked up in it.
class KeyTable {
 public:
  static constexpr uint32_t kEmpty = UINT32_MAX;

  explicit KeyTable(size_t rows) : keys_(rows) {
    size_t capacity = 16;
    while (capacity < rows * 2) capacity <<= 1;
    slots_.assign(capacity, Slot{0, kEmpty});
    mask_ = capacity - 1;
  }
  // The row already holding the key, or `row` once it is recorded for it.
  uint32_t try_emplace(std::string key, uint32_t row) {
    const uint64_t hash = std::hash<std::string_view>()(key);
    for (size_t at = hash & mask_;; at = (at + 1) & mask_) {
      Slot& slot = slots_[at];
      if (slot.row == kEmpty) {
        slot = Slot{hash, row};
        keys_[row] = std::move(key);
        ++size_;
        return row;
      }
      if (slot.hash == hash && keys_[slot.row] == key) return slot.row;
    }
  }
  std::optional<uint32_t> find(std::string_view key) const {
    const uint64_t hash = std::hash<std::string_view>()(key);
    for (size_t at = hash & mask_;; at = (at + 1) & mask_) {
      const Slot& slot = slots_[at];
      if (slot.row == kEmpty) return std::nullopt;
      if (slot.hash == hash && keys_[slot.row] == key) return slot.row;
    }
  }
  size_t size() const { return size_; }

 private:
  struct Slot {
    uint64_t hash;
    uint32_t row;
  };
  std::vector<Slot> slots_;
  std::vector<std::string> keys_;  // by source row
  size_t mask_ = 0;
  size_t size_ = 0;
};

// Which source rows stand for their key: the first of each non-null key, and, for every
// later row with the same key, the row it repeats.
struct SourceKeys {
  KeyTable first{0};
  std::vector<bool> null_key;
  std::vector<int64_t> repeats;  // -1: first of its key (or a null key)
  std::vector<int64_t> second;   // of a first row: its first repeat, or -1
  std::vector<int64_t> next;     // the next row with the same key, or -1
  uint64_t num_repeats = 0;
};

Result<SourceKeys> index_source_keys(const arrow::RecordBatch& source,
                                     const std::vector<std::string>& on) {
  std::vector<arrow::ArrayRef> columns;
  for (const auto& k : on) columns.push_back(source.column_by_name(k));
  auto encoded = qe::encode_key_rows(columns);
  if (!encoded) return fail(from_query(encoded.error()));
  SourceKeys out;
  const auto n = static_cast<size_t>(source.num_rows());
  out.null_key = encoded->has_null;
  out.repeats.assign(n, -1);
  out.second.assign(n, -1);
  out.next.assign(n, -1);
  std::vector<int64_t> last(n, -1);  // of a first row: the latest row with its key
  out.first = KeyTable(n);
  for (size_t r = 0; r < n; ++r) {
    if (out.null_key[r]) continue;
    const uint32_t first =
        out.first.try_emplace(std::move(encoded->keys[r]), static_cast<uint32_t>(r));
    if (first != r) {
      out.repeats[r] = first;
      if (out.second[first] < 0) out.second[first] = static_cast<int64_t>(r);
      out.next[static_cast<size_t>(last[first] < 0 ? first : last[first])] =
          static_cast<int64_t>(r);
      last[first] = static_cast<int64_t>(r);
      ++out.num_repeats;
    }
  }
  return out;
}

// Source rows arranged as the table's columns, with the key columns found on both sides.
struct PreparedSource {
  arrow::RecordBatch rows;  // every source row, one batch
  bool full_schema = false;
  // The source's columns in table order (full schema: all of them).
  arrow::SchemaRef write_schema;
};

// The source's columns in table order: the table's fields the source holds, each with the
// source column's position. The keys must be there, and every column must be the table's, of
// its type.
struct SourceColumns {
  std::vector<arrow::Field> fields;
  std::vector<int> positions;
};

// The refusal of a source that is no subset of the table: every difference of its schema from
// the table's, in any order and with some columns left out, nullability aside.
TorvoError source_mismatch(const arrow::Schema& table_schema, const arrow::Schema& given,
                           TorvoError first) {
  auto source = Schema::try_from_arrow(given);
  if (!source) return std::move(source).error();
  auto table = Schema::try_from_arrow(table_schema);
  if (!table) return first;
  SchemaMatchOptions relaxed;
  relaxed.allow_any_order = true;
  relaxed.allow_missing_fields = true;
  relaxed.nullability = NullabilityRule::kIgnore;
  auto checked = check_compatible(*source, *table, relaxed);
  return checked ? first : std::move(checked).error();
}

Result<SourceColumns> source_columns(const arrow::Schema& table_schema, const arrow::Schema& given,
                                     const MergeInsertParams& params) {
  // Every key is checked here, once, before a way of joining is chosen: a source without one
  // is refused with the same text whichever join would have run, before any work.
  for (const auto& key : params.on) {
    if (!given.find_index(key)) {
      return fail(TorvoError::invalid_input(
          fmt::format("Merge insert key column '{}' is missing from the source data", key)));
    }
  }
  SourceColumns out;
  std::set<std::string> seen;
  for (const auto& field : table_schema.fields()) {
    const std::optional<int> found = given.find_index(field.name());
    if (!found) continue;
    const int position = *found;
    const arrow::Field& got = given.fields()[static_cast<size_t>(position)];
    TRY_ASSIGN(const bool same, holds_table_type(got.type(), field.type()));
    if (!same) {
      return fail(source_mismatch(
          table_schema, given,
          TorvoError::schema_mismatch(fmt::format("source column '{}' is {} but the table holds {}",
                                                  field.name(), got.type().to_string(),
                                                  field.type().to_string()))));
    }
    out.fields.push_back(field);
    out.positions.push_back(position);
    seen.insert(field.name());
  }
  for (const auto& f : given.fields()) {
    if (!seen.contains(f.name())) {
      return fail(
          source_mismatch(table_schema, given,
                          TorvoError::schema_mismatch(fmt::format(
                              "source column '{}' is not a column of the table", f.name()))));
    }
  }
  return out;
}

// The data under `type`, which differs from its own at most in nested nullability or metadata
// (holds_table_type): the same buffers, the table's types down to every child.
arrow::ArrayDataRef under_type(const arrow::ArrayDataRef& data, const arrow::DataType& type) {
  auto out = std::make_shared<arrow::ArrayData>(*data);
  out->type = type;
  const auto& fields = type.fields();
  if (fields.size() == out->children.size()) {
    for (size_t i = 0; i < fields.size(); ++i) {
      out->children[i] = under_type(out->children[i], fields[i].type());
    }
  }
  return out;
}

arrow::RecordBatch in_table_order(const arrow::RecordBatch& batch, const arrow::SchemaRef& schema,
                                  const std::vector<int>& positions) {
  std::vector<arrow::ArrayRef> columns;
  columns.reserve(positions.size());
  for (size_t i = 0; i < positions.size(); ++i) {
    const arrow::ArrayRef& column = batch.column(positions[i]);
    const arrow::DataType& type = schema->fields()[i].type();
    columns.push_back(column->type() == type ? column
                                             : arrow::make_array(under_type(column->data(), type)));
  }
  return arrow::RecordBatch::make_unchecked(schema, std::move(columns), batch.num_rows());
}

Result<PreparedSource> prepare_source(const Dataset& dataset, const MergeInsertSource& given_source,
                                      const MergeInsertParams& params) {
  TRY_ASSIGN(arrow::Schema table_schema, dataset.manifest().schema.to_arrow());
  std::vector<arrow::RecordBatch> replayed;
  if (given_source.spill) {
    TRY_ASSIGN(replayed, given_source.replay());
  }
  const std::vector<arrow::RecordBatch>& source_batches =
      given_source.spill ? replayed : given_source.batches;
  const arrow::SchemaRef& source_schema = given_source.schema;
  TRY_ASSIGN(SourceColumns columns, source_columns(table_schema, *source_schema, params));
  TRY_ASSIGN(arrow::RecordBatch all,
             source_batches.empty()
                 ? Result<arrow::RecordBatch>(arrow::RecordBatch::make_empty(source_schema))
                 : Result<arrow::RecordBatch>(
                       arrow::compute::concat_batches(source_schema, source_batches)));
  PreparedSource out;
  // Every column of the table, in whatever order: the rows are put in table order and merged
  // as whole rows, rather than rewritten column by column in place. Putting the columns in
  // table order changes only the batch's column list and gives the same rows; an in-place
  // rewrite of a source that holds every column would rewrite every column of every matched
  // fragment, where whole rows write only the matched rows anew.
  out.full_schema = columns.fields.size() == table_schema.fields().size();
  out.write_schema = arrow::Schema::make(columns.fields, table_schema.metadata());
  out.rows = in_table_order(all, out.write_schema, columns.positions);
  return out;
}

// When the key column has a scalar index and no target row outside the source's keys needs
// handling, the target rows are found through the index: a filter of the source's keys, which
// the scan answers from the index, instead of reading every key of the table. This is the index
// lookup, the take by row and the scan of the fragments the index does not cover in one node:
// the filtered read searches the index for the keys, reads only the rows it finds (and every
// row of the uncovered fragments, where the filter decides), and the join that follows is the
// one every merge runs, so the rows joined are those a lookup-and-take plan would fetch.
Result<std::optional<query::ExprRef>> index_join_filter(const Dataset& dataset,
                                                        const MergeInsertParams& p,
                                                        const arrow::RecordBatch& src,
                                                        const SourceKeys& keys) {
  TRY_ASSIGN(bool through_index, joins_through_key_index(dataset, p, keys.first.size()));
  if (!through_index) return std::optional<query::ExprRef>();
  const arrow::ArrayRef column = src.column_by_name(p.on.front());
  std::vector<query::ExprRef> values;
  values.reserve(keys.first.size());
  // The join matches a NaN key to every NaN of the table, where a comparison (and the index
  // answering it) matches NaN to nothing: a NaN key is asked for as `k <> k`, which holds
  // exactly for the NaN rows, instead of by value. The zeros need nothing of the kind: -0 and
  // +0 are equal to a comparison as they are to the join.
  bool nan_key = false;
  for (int64_t r = 0; r < src.num_rows(); ++r) {
    const auto at = static_cast<size_t>(r);
    if (keys.null_key[at] || keys.repeats[at] >= 0) continue;
    auto value = query::ScalarValue::from_array(*column, r);
    if (!value) return fail(from_query(value.error()));
    if (value->is_nan()) {
      nan_key = true;
      continue;
    }
    values.push_back(query::lit(std::move(*value)));
  }
  const query::ExprRef key = query::col(p.on.front());
  std::optional<query::ExprRef> filter;
  if (!values.empty()) filter = query::in_list(key, std::move(values), false);
  if (nan_key) {
    query::ExprRef nan_rows = query::binary(key, query::Operator::kNotEq, key);
    filter = filter ? query::or_(std::move(*filter), std::move(nan_rows)) : std::move(nan_rows);
  }
  return std::optional<query::ExprRef>(filter ? std::move(*filter)
                                              : query::lit(query::ScalarValue::boolean(false)));
}

// One attempt of a merge on one version, the unit the commit retry loop runs again.
class MergeAttempt {
 public:
  using Data = StagedMerge;
  using Output = MergeInsertOutcome;

  MergeAttempt(std::shared_ptr<const Dataset> dataset, std::shared_ptr<const MergeInsertParams> p,
               std::shared_ptr<const MergeInsertSource> source,
               std::shared_ptr<std::atomic<uint32_t>> attempts,
               MergeInsertJob::BeforeCommit before_commit, MergeStrategy strategy)
      : dataset_(std::move(dataset)),
        params_(std::move(p)),
        source_(std::move(source)),
        attempts_(std::move(attempts)),
        before_commit_(std::move(before_commit)),
        strategy_(strategy) {}

  MergeAttempt with_dataset(std::shared_ptr<Dataset> dataset) const {
    return MergeAttempt(std::move(dataset), params_, source_, attempts_, before_commit_, strategy_);
  }
  Result<StagedMerge> run_attempt();
  Result<MergeInsertOutcome> commit_attempt(std::shared_ptr<Dataset> dataset,
                                            StagedMerge staged) const;

 private:
  std::shared_ptr<const Dataset> dataset_;
  std::shared_ptr<const MergeInsertParams> params_;
  std::shared_ptr<const MergeInsertSource> source_;
  std::shared_ptr<std::atomic<uint32_t>> attempts_;
  MergeInsertJob::BeforeCommit before_commit_;
  MergeStrategy strategy_;
};

// A merge the query plan serves, on a source read once: the table is hashed and the source
// streams past it, in table column order. None when the plan does not serve it; the stream is
// then left to the caller.
Result<std::optional<StagedMerge>> merge_streamed(const std::shared_ptr<const Dataset>& dataset,
                                                  const MergeInsertParams& p,
                                                  qe::SendableRecordBatchStream& source) {
  TRY_ASSIGN(arrow::Schema table_schema, dataset->manifest().schema.to_arrow());
  TRY_ASSIGN(SourceColumns columns, source_columns(table_schema, *source->schema(), p));
  auto schema = arrow::Schema::make(columns.fields, table_schema.metadata());
  TRY_ASSIGN(bool plan, can_use_merge_plan(*dataset, p, *schema));
  if (!plan) return std::optional<StagedMerge>();
  auto ordered = std::make_unique<qe::FunctionStream>(
      schema, [schema, positions = std::move(columns.positions),
               input = std::shared_ptr<qe::RecordBatchStream>(std::move(source))]()
                  -> query::Result<std::optional<arrow::RecordBatch>> {
        auto item = input->next();
        if (!item || !*item) return item;
        return std::optional<arrow::RecordBatch>(in_table_order(**item, schema, positions));
      });
  TRY_ASSIGN(auto query,
             create_merge_insert_plan(dataset, p, std::move(ordered), MergeJoinBuild::kTarget));
  TRY_ASSIGN(StagedMerge staged, run_merge_insert_plan(query));
  return std::optional<StagedMerge>(std::move(staged));
}

// Every path of an attempt (the direct join below, the query plan, the join through the key's
// index) decides each joined row through the one action expression of `build_action_expr`,
// whose code the writer acts on, rather than through a merger of joined batches. One
// expression keeps the three paths deciding alike, and it is planned like any other
// expression, over named `source` and `target` columns: a merger would find its columns by
// their position in one join's batches and share its counts, deletions and claimed rows
// between clones under locks, and each join shape would need its own copy of those rules.
Result<StagedMerge> MergeAttempt::run_attempt() {
  attempts_->fetch_add(1);
  const MergeInsertParams& p = *params_;
  const table::Manifest& manifest = dataset_->manifest();
  std::shared_ptr<const MergeInsertSource> source = source_;
  if (source_->once) {
    TRY_ASSIGN(qe::SendableRecordBatchStream stream, source_->once->take());
    if (strategy_ != MergeStrategy::kDirect) {
      TRY_ASSIGN(auto streamed, merge_streamed(dataset_, p, stream));
      if (streamed) return std::move(*streamed);
    }
    // The direct join holds every source row; this attempt reads them all.
    TRY_ASSIGN(MergeInsertSource read, MergeInsertSource::collect(std::move(stream)));
    source = std::make_shared<const MergeInsertSource>(std::move(read));
  }
  TRY_ASSIGN(PreparedSource prepared, prepare_source(*dataset_, *source, p));
  const arrow::RecordBatch& src = prepared.rows;
  using MK = WhenMatched::Kind;
  using NK = WhenNotMatchedBySource::Kind;
  // A merge that only deletes the matched rows needs nothing of the source but its keys.
  const bool delete_only = p.when_matched.kind == MK::kDelete && !p.insert_not_matched;
  // A partial source rewrites the matched rows' columns in place; deleting the target rows it
  // does not match is left to whole-row sources and to the delete-only shape (which needs only
  // the keys). Refused here, before a row is read or written, whichever way the merge would run.
  if (!prepared.full_schema && p.delete_not_matched_by_source.kind != NK::kKeep && !delete_only) {
    return fail(TorvoError::not_supported(
        "Deleting rows from the target table when there is no match in the source table is not "
        "supported when the source data has a different schema than the target data"));
  }
  // A partial source deletes the matched rows only in the delete-only shape; with inserts as
  // well the merge is refused before a row is read. (Fail changes no matched row; its inserts
  // are written as any partial source's are.)
  if (!prepared.full_schema && p.when_matched.kind == MK::kDelete && !delete_only) {
    return fail(TorvoError::invalid_input(
        "A merge insert whose source holds only some of the table's columns can only update or "
        "insert matched rows: when-matched Delete needs every column"));
  }
  if (strategy_ != MergeStrategy::kDirect) {
    // A source too large to join through the key's index runs as a query too.
    TRY_ASSIGN(bool plan, can_use_merge_plan(*dataset_, p, *src.schema(),
                                             static_cast<uint64_t>(src.num_rows())));
    if (!plan && strategy_ == MergeStrategy::kQueryPlan) {
      return fail(TorvoError::invalid_input("This merge insert cannot run as a query plan"));
    }
    if (plan) {
      TRY_ASSIGN(MergeJoinBuild build, choose_merge_join_build(*dataset_, p, src));
      TRY_ASSIGN(auto query, create_merge_insert_plan(
                                 dataset_, p, qe::MemoryStream::make(src.schema(), {src}), build));
      return run_merge_insert_plan(query);
    }
  }
  // The direct path joins by hand rather than through the query engine's outer join of the
  // source with a "target_"-prefixed scan: the source rows are already in memory, so their keys
  // are hashed once and every scanned target row is looked up, giving the pairs the outer join
  // would (a target row without a source row only where rows not matched by the source are
  // handled; unmatched source rows from `matched`). The actions read the source and target
  // batches as they are, so no prefixed joined batch is built. Full or partial is decided by
  // column names (`source_columns`, in `prepare_source`), not by position: a source holding
  // every column in another order is put in table order and merged as whole rows, where a
  // positional check would take it for a partial source and rewrite its columns in place; both
  // write the same rows.
  TRY_ASSIGN(SourceKeys keys, index_source_keys(src, p.on));
  // Repeated source keys are settled before the join, matched or not: a key given twice is one
  // row of the source (its first, or the refusal), also where no target row has the key, so an
  // insert never writes the same key twice from one source, and the merge answers as the
  // source with its repeats removed would.
  const bool first_seen = p.source_dedupe_behavior == SourceDedupeBehavior::kFirstSeen;
  const bool updates =
      p.when_matched.kind == MK::kUpdateAll || p.when_matched.kind == MK::kUpdateIf;

  // Read the target: its keys, and every column when a condition reads them.
  const bool conditions =
      p.when_matched.kind == MK::kUpdateIf || p.delete_not_matched_by_source.kind == NK::kDeleteIf;
  scan::ScanRequest request;
  if (!conditions) request.columns = p.on;
  request.with_row_id = true;
  request.with_row_address = true;
  TRY_ASSIGN(request.filter_expr, index_join_filter(*dataset_, p, src, keys));
  TRY_ASSIGN(auto stream, scan::stored_scan_stream(dataset_, request));
  const arrow::SchemaRef target_schema = stream->schema();
  TRY_ASSIGN(JoinedActions actions, compile_actions(p, *src.schema(), *target_schema));
  const bool by_source = p.delete_not_matched_by_source.kind != NK::kKeep;

  StagedMerge staged;
  MergeStats& stats = staged.stats;
  std::vector<bool> matched(static_cast<size_t>(src.num_rows()), false);
  std::vector<uint32_t> update_rows;  // source rows, in the order their target ids are captured
  std::vector<uint64_t> update_ids;
  std::vector<uint64_t> update_addrs;
  std::vector<uint64_t> removed;
  std::vector<arrow::ArrayRef> target_keys(p.on.size());
  std::optional<uint32_t> ambiguous;  // the source row that makes the merge ambiguous
  while (true) {
    auto item = stream->next();
    if (!item) return fail(from_query(item.error()));
    if (!*item) break;
    const arrow::RecordBatch& batch = **item;
    for (size_t k = 0; k < p.on.size(); ++k) target_keys[k] = batch.column_by_name(p.on[k]);
    auto encoded = qe::encode_key_rows(target_keys);
    if (!encoded) return fail(from_query(encoded.error()));
    const auto& row_ids = batch.column_by_name("_rowid")->as<arrow::UInt64Array>();
    const auto& row_addrs = batch.column_by_name("_rowaddr")->as<arrow::UInt64Array>();
    // The joined rows of this batch: each target row with its source row, if any. A target row
    // without one can only be deleted, so it is left out when nothing deletes such rows.
    std::vector<uint32_t> pair_source, pair_target;
    for (int64_t i = 0; i < batch.num_rows(); ++i) {
      const auto at = static_cast<size_t>(i);
      // A null key matches nothing, whichever way the target rows were found: the query plan
      // never matches one either, and joining null to null would change target rows whose key
      // is unknown.
      const std::optional<uint32_t> found =
          encoded->has_null[at] ? std::nullopt : keys.first.find(encoded->keys[at]);
      if (!found) {
        // Joined as a target row without a partner, a null key included: a delete of the rows
        // the source does not match takes it, as the query plan's action does (the reason is
        // at build_action_expr).
        if (!by_source) continue;
        pair_source.push_back(JoinedActions::kNone);
        pair_target.push_back(static_cast<uint32_t>(i));
        continue;
      }
      // Under first-seen only the key's first row acts. Otherwise every row of a repeated key
      // is joined: the merge is ambiguous only when two of them would update the row.
      for (int64_t s = *found; s >= 0; s = first_seen || !updates ? -1 : keys.next[s]) {
        matched[static_cast<size_t>(s)] = true;
        pair_source.push_back(static_cast<uint32_t>(s));
        pair_target.push_back(static_cast<uint32_t>(i));
      }
    }
    if (pair_source.empty()) continue;
    TRY_ASSIGN(auto codes, actions.evaluate(src, &batch, pair_source, pair_target));
    // The pairs of one target row are consecutive.
    std::optional<uint32_t> updated_target;
    for (size_t k = 0; k < pair_source.size(); ++k) {
      const uint32_t s = pair_source[k];
      const uint32_t t = pair_target[k];
      TRY_ASSIGN(MergeAction action, planned_merge_action(codes->value(static_cast<int64_t>(k))));
      switch (action) {
        case MergeAction::kUpdate:
          if (updated_target == t) {
            ambiguous = std::min(ambiguous.value_or(s), s);
            break;
          }
          updated_target = t;
          update_rows.push_back(s);
          update_ids.push_back(row_ids.value(t));
          update_addrs.push_back(row_addrs.value(t));
          break;
        case MergeAction::kDelete:
          removed.push_back(row_addrs.value(t));
          ++stats.num_deleted_rows;
          break;
        case MergeAction::kFail:
          return fail(matched_row_error(src, s, p.on));
        case MergeAction::kInsert:
          return fail(TorvoError::internal("A merge would insert a row it found in the table"));
        case MergeAction::kNothing:
          break;
      }
    }
  }

  // Source rows no target row matched.
  std::vector<uint32_t> insert_rows;
  // The inserted keys are recorded here as the query plan's write records them, so that two
  // merges inserting one new key at the same time conflict whichever way each of them ran.
  const bool primary_key = keys_are_primary_key(manifest.schema, p.on);
  std::optional<commit::InsertedKeysBuilder> key_filter;
  std::vector<arrow::ArrayRef> source_keys;
  if (primary_key) {
    std::vector<int32_t> ids;
    for (const auto& k : p.on) {
      for (const auto& f : manifest.schema.fields) {
        if (f.name == k) ids.push_back(f.id);
      }
      source_keys.push_back(src.column_by_name(k));
    }
    TRY_ASSIGN(key_filter, commit::InsertedKeysBuilder::create(std::move(ids)));
  }
  std::vector<uint32_t> unmatched_rows;
  if (p.insert_not_matched) {
    for (int64_t r = 0; r < src.num_rows(); ++r) {
      const auto at = static_cast<size_t>(r);
      if (!matched[at] && keys.repeats[at] < 0) unmatched_rows.push_back(static_cast<uint32_t>(r));
    }
  }
  if (!unmatched_rows.empty()) {
    const std::vector<uint32_t> no_target(unmatched_rows.size(), JoinedActions::kNone);
    TRY_ASSIGN(auto codes, actions.evaluate(src, nullptr, unmatched_rows, no_target));
    for (size_t k = 0; k < unmatched_rows.size(); ++k) {
      const uint32_t r = unmatched_rows[k];
      TRY_ASSIGN(MergeAction action, planned_merge_action(codes->value(static_cast<int64_t>(k))));
      if (action == MergeAction::kNothing) continue;
      if (action != MergeAction::kInsert) {
        return fail(TorvoError::internal("A merge would change a row the table does not hold"));
      }
      if (!first_seen && keys.second[r] >= 0) {
        const auto repeat = static_cast<uint32_t>(keys.second[r]);
        ambiguous = std::min(ambiguous.value_or(repeat), repeat);
        continue;
      }
      insert_rows.push_back(r);
      if (key_filter) {
        if (auto hash = commit::inserted_key_hash(source_keys, r)) key_filter->add_key_hash(*hash);
      }
    }
  }
  // Of the rows that would change the table, the first (in source order) repeating the key of
  // another is named: the joined rows of a query plan come in source order too.
  if (ambiguous) {
    return fail(ambiguous_merge_error(src, *ambiguous, p.on, !matched[*ambiguous]));
  }
  if (first_seen) stats.num_skipped_duplicates = keys.num_repeats;
  stats.num_updated_rows = update_rows.size();
  stats.num_inserted_rows = insert_rows.size();
  if (key_filter) staged.inserted_rows = key_filter->finish();

  if (prepared.full_schema) {
    TRY_ASSIGN(auto updated, arrow::compute::take_record_batch(src, *indices_of(update_rows)));
    TRY_ASSIGN(auto inserted, arrow::compute::take_record_batch(src, *indices_of(insert_rows)));
    TRY(merge_detail::stage_row_rewrite(*dataset_, updated, update_ids, update_addrs, inserted,
                                        removed, staged));
  } else {
    // Only some columns: the matched rows' columns are rewritten where they are. Target rows
    // the source lacks may still be deleted: the join found their addresses, and the rewrite
    // keeps every row where it was, so the deletions below apply to both.
    TRY_ASSIGN(ColumnUpdate update,
               update_matched_columns(dataset_, src, update_rows, update_addrs, p.on));
    staged.updated_fragments = std::move(update.fragments);
    staged.fields_modified = std::move(update.fields_modified);
    stats.bytes_written += update.bytes_written;
    stats.num_files_written += update.files_written;
    staged.mode = table::UpdateMode::kRewriteColumns;
    // Inserted rows hold null in the columns the source lacks, written out in whole rows
    // rather than as fragments of the source's columns alone: a column those fragments lacked
    // would read as null too, but a non-nullable one would then hold nulls no write refused.
    // They are written once every rewrite has ended, not as one more task beside them under the
    // rewrites' bound: the rows are already in memory, the write cuts its own files, and a
    // failed rewrite then ends the merge before any new fragment is written.
    TRY_ASSIGN(auto taken, arrow::compute::take_record_batch(src, *indices_of(insert_rows)));
    TRY_ASSIGN(arrow::Schema whole, manifest.schema.to_arrow());
    std::vector<arrow::ArrayRef> columns;
    for (const auto& f : whole.fields()) {
      auto column = taken.column_by_name(f.name());
      if (!column) {
        TRY_ASSIGN(column, absent_column(f.type(), taken.num_rows()));
      }
      columns.push_back(std::move(column));
    }
    TRY_ASSIGN(auto inserted,
               arrow::RecordBatch::make(arrow::Schema::make(whole.fields(), whole.metadata()),
                                        std::move(columns)));
    TRY_ASSIGN(staged.new_fragments, write_rows(*dataset_, inserted));
  }
  TRY(merge_detail::stage_deletions(
      dataset_, std::move(removed),
      prepared.full_schema ? std::span<const uint64_t>() : std::span<const uint64_t>(update_addrs),
      staged));
  staged.transaction = merge_detail::merge_transaction(*dataset_, *params_, staged);
  return staged;
}

Result<MergeInsertOutcome> MergeAttempt::commit_attempt(std::shared_ptr<Dataset> dataset,
                                                        StagedMerge staged) const {
  if (before_commit_) TRY(before_commit_());
  if (!staged.transaction) {
    return fail(TorvoError::internal("a staged merge reached its commit without a transaction"));
  }
  table::Transaction transaction = std::move(*staged.transaction);
  commit::CommitBuilder builder{std::shared_ptr<const Dataset>(dataset)};
  builder.session = dataset->session();
  builder.affected_rows = &staged.affected_rows;
  builder.commit_options.skip_auto_cleanup = params_->skip_auto_cleanup;
  if (params_->commit_retries) builder.commit_options.retry_limit = *params_->commit_retries;
  TRY_ASSIGN(auto committed, std::move(builder).execute(std::move(transaction)));
  staged.stats.num_attempts = attempts_->load();
  return MergeInsertOutcome{std::move(committed), staged.stats};
}

// The field found for one key name: exact name first, then ignoring ASCII case.
const Field* find_field(const std::vector<Field>& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (f.name == name) return &f;
  }
  for (const auto& f : fields) {
    if (base::ascii_iequals(f.name, name)) return &f;
  }
  return nullptr;
}

}  // namespace

Result<MergeInsertSource> MergeInsertSource::collect(qe::SendableRecordBatchStream stream) {
  MergeInsertSource out;
  out.schema = stream->schema();
  while (true) {
    auto item = stream->next();
    if (!item) return fail(from_query(item.error()));
    if (!*item) break;
    out.batches.push_back(std::move(**item));
  }
  return out;
}

Result<qe::SendableRecordBatchStream> MergeInsertSource::OneShot::take() {
  std::lock_guard lock(mu_);
  if (!stream_) return fail(TorvoError::internal("The merge insert's source was already read"));
  return std::move(stream_);
}

Result<MergeInsertSource> MergeInsertSource::spill_stream(qe::SendableRecordBatchStream stream,
                                                          uint64_t memory_limit) {
  MergeInsertSource out;
  out.schema = stream->schema();
  // The spill's only failure before a row is read is its temporary folder's.
  auto handles = sql::new_temp_batch_spill(out.schema, memory_limit);
  if (!handles) {
    return fail(
        TorvoError::invalid_input("Failed to create temp dir: " + handles.error().to_string()));
  }
  auto& [writer, reader] = *handles;
  // Spilled whole before the first attempt: the calls block, so no writer runs beside the
  // attempts. A source error ends the merge here, as it would end the first attempt.
  while (true) {
    auto item = stream->next();
    if (!item) return fail(from_query(item.error()));
    if (!*item) break;
    auto written = writer.write(std::move(**item));
    if (!written) return fail(from_query(written.error()));
  }
  auto finished = writer.finish();
  if (!finished) return fail(from_query(finished.error()));
  out.spill = std::make_shared<const sql::SpillReadHandle>(std::move(reader));
  return out;
}

Result<std::vector<arrow::RecordBatch>> MergeInsertSource::replay() const {
  if (!spill) return batches;
  auto stream = spill->read();
  std::vector<arrow::RecordBatch> out;
  while (true) {
    auto item = stream->next();
    if (!item) return fail(from_query(item.error()));
    if (!*item) break;
    out.push_back(std::move(**item));
  }
  return out;
}

namespace {
// The builder's refusals carry fixed places in the text callers see and match, as the merge's
// own refusals do (kWhere below), not the lines that build them here.
constexpr const char* kBuilderFile = "torvo/src/dataset/write/merge_insert";
constexpr Location kKeyNotFound{kBuilderFile, 420, 29};
constexpr Location kNoKeys{kBuilderFile, 401, 28};
constexpr Location kNothingToDo{kBuilderFile, 547, 24};
constexpr Location kConditionParse{kBuilderFile, 230, 14};
constexpr Location kConditionSimplify{kBuilderFile, 234, 14};
}  // namespace

Result<WhenNotMatchedBySource> delete_if_condition(const Dataset& dataset, std::string_view text) {
  TRY_ASSIGN(arrow::Schema schema, dataset.manifest().schema.to_arrow());
  sql::FilterPlanner planner(arrow::Schema::make(schema.fields(), schema.metadata()));
  // A condition that does not parse or resolve is the caller's input at fault, whatever the
  // planner's own kind: it is refused as invalid input carrying the planner's error.
  auto parsed = planner.parse_filter(text);
  if (!parsed) {
    return fail(TorvoError::invalid_input(box_error(std::move(parsed).error()), kConditionParse));
  }
  auto simplified = planner.optimize_expr(std::move(*parsed));
  if (!simplified) {
    return fail(
        TorvoError::invalid_input(box_error(std::move(simplified).error()), kConditionSimplify));
  }
  query::ExprRef expr = std::move(*simplified);
  // Its type too, here rather than when a merge first runs: the condition reads only the
  // table's columns, so a condition that gives no Booleans is refused where it is written.
  TRY(check_boolean_condition(planner, expr, "expression"));
  return WhenNotMatchedBySource::delete_if(std::move(expr));
}

Result<MergeInsertBuilder> MergeInsertBuilder::try_new(std::shared_ptr<const Dataset> dataset,
                                                       const std::vector<std::string>& on) {
  MergeInsertParams params;
  const Schema& schema = dataset->manifest().schema;
  if (on.empty()) {
    for (const Field* f : schema.unenforced_primary_key()) {
      TRY_ASSIGN(std::string path, schema.field_path_of_id(f->id));
      if (f->parent_id >= 0) {
        return fail(TorvoError::not_supported(fmt::format(
            "Merge insert keys must be top-level columns; the primary key holds {}", path)));
      }
      // The column's own name, not its quoted path: every later step compares the keys with
      // column names exactly, and a key column is always top-level here.
      params.on.push_back(f->name);
    }
    if (params.on.empty()) {
      return fail(TorvoError::invalid_input(
          "A merge insert operation requires join keys: specify `on` columns explicitly or "
          "configure a primary key in the dataset schema",
          kNoKeys));
    }
  }
  for (const auto& name : on) {
    // A key that is not even a field path ('', "`id", "id.") names no column either.
    auto parsed = parse_field_path(name);
    std::vector<std::string> parts = parsed ? std::move(*parsed) : std::vector<std::string>{};
    const Field* found = nullptr;
    if (!parts.empty()) {
      found = find_field(schema.fields, parts.front());
      // A key inside a struct is refused rather than kept under its last component's name:
      // the join and the writes find key columns among the top-level columns by that name,
      // where it would name another column or none.
      if (found && parts.size() > 1) {
        const Field* inner = found;
        for (size_t i = 1; inner && i < parts.size(); ++i) {
          inner = find_field(inner->children, parts[i]);
        }
        if (inner) {
          return fail(TorvoError::not_supported(fmt::format(
              "Merge insert keys must be top-level columns; '{}' is inside a struct", name)));
        }
        found = nullptr;
      }
    }
    if (!found) {
      return fail(TorvoError::invalid_input(
          fmt::format("Merge insert key column '{}' does not exist in schema", name),
          kKeyNotFound));
    }
    params.on.push_back(found->name);
  }
  return MergeInsertBuilder(std::move(dataset), std::move(params));
}

MergeInsertBuilder& MergeInsertBuilder::when_matched(WhenMatched value) {
  params_.when_matched = std::move(value);
  return *this;
}
MergeInsertBuilder& MergeInsertBuilder::when_not_matched(WhenNotMatched value) {
  params_.insert_not_matched = value == WhenNotMatched::kInsertAll;
  return *this;
}
MergeInsertBuilder& MergeInsertBuilder::when_not_matched_by_source(WhenNotMatchedBySource value) {
  params_.delete_not_matched_by_source = std::move(value);
  return *this;
}
MergeInsertBuilder& MergeInsertBuilder::conflict_retries(uint32_t value) {
  params_.conflict_retries = value;
  return *this;
}
MergeInsertBuilder& MergeInsertBuilder::retry_timeout(std::chrono::nanoseconds value) {
  params_.retry_timeout = value;
  return *this;
}
MergeInsertBuilder& MergeInsertBuilder::commit_retries(uint32_t value) {
  params_.commit_retries = value;
  return *this;
}
MergeInsertBuilder& MergeInsertBuilder::skip_auto_cleanup(bool value) {
  params_.skip_auto_cleanup = value;
  return *this;
}
MergeInsertBuilder& MergeInsertBuilder::use_index(bool value) {
  params_.use_index = value;
  return *this;
}
MergeInsertBuilder& MergeInsertBuilder::source_dedupe_behavior(SourceDedupeBehavior value) {
  params_.source_dedupe_behavior = value;
  return *this;
}
MergeInsertBuilder& MergeInsertBuilder::merged_generations(
    std::vector<table::MergedGeneration> value) {
  params_.merged_generations = std::move(value);
  return *this;
}

Result<MergeInsertJob> MergeInsertBuilder::try_build() const {
  if (!params_.insert_not_matched && params_.when_matched.kind == WhenMatched::Kind::kDoNothing &&
      params_.delete_not_matched_by_source.kind == WhenNotMatchedBySource::Kind::kKeep) {
    return fail(TorvoError::invalid_input(
        "The merge insert job is not configured to change the data in any way", kNothingToDo));
  }
  return MergeInsertJob(dataset_, params_);
}

Result<MergeInsertOutcome> MergeInsertJob::execute(MergeInsertSource source,
                                                   BeforeCommit before_commit) const {
  auto start = std::make_shared<Dataset>(*dataset_);
  MergeAttempt attempt(dataset_, std::make_shared<const MergeInsertParams>(params_),
                       std::make_shared<const MergeInsertSource>(std::move(source)),
                       std::make_shared<std::atomic<uint32_t>>(0), std::move(before_commit),
                       strategy_);
  return run_with_commit_retries(attempt, std::move(start),
                                 RetrySettings{params_.conflict_retries, params_.retry_timeout});
}

Result<MergeInsertOutcome> MergeInsertJob::execute_stream(qe::SendableRecordBatchStream source,
                                                          BeforeCommit before_commit) const {
  const auto [low, high] = source->size_hint();
  const bool one_batch = low == 1 && high && *high == 1;
  if (params_.conflict_retries == 0) {
    return execute(MergeInsertSource::single_use(std::move(source)), std::move(before_commit));
  }
  if (one_batch) {
    TRY_ASSIGN(MergeInsertSource collected, MergeInsertSource::collect(std::move(source)));
    return execute(std::move(collected), std::move(before_commit));
  }
  TRY_ASSIGN(MergeInsertSource spilled, MergeInsertSource::spill_stream(std::move(source)));
  return execute(std::move(spilled), std::move(before_commit));
}

namespace merge_detail {

TorvoError ambiguous_merge_error(const arrow::RecordBatch& batch, int64_t row,
                                 const std::vector<std::string>& on, bool new_key) {
  // A repeated key that no target row holds is named as what it is: two rows inserting one key.
  if (new_key) {
    return TorvoError::invalid_input(
        "Ambiguous merge inserts are prohibited: multiple source rows insert the same new key "
        "on (" +
        describe_key_values(batch, row, on) +
        "). Please ensure each key the target does not hold appears in at most one source row.");
  }
  // The location is part of the text callers see and match, so it is one fixed place whichever
  // strategy or write node raises the error, not the line that builds it.
  static constexpr Location kWhere{"torvo/src/dataset/write/merge_insert", 195, 40};
  return TorvoError::invalid_input(
      "Ambiguous merge inserts are prohibited: multiple source rows match the same target row "
      "on (" +
          describe_key_values(batch, row, on) +
          "). Please ensure each target row is matched by at most one source row.",
      kWhere);
}

TorvoError matched_row_error(const arrow::RecordBatch& batch, int64_t row,
                             const std::vector<std::string>& on) {
  // The query's own execution error, whichever way the merge runs: the match is found while
  // the rows are processed, not in what the caller asked.
  return from_query(
      query::QueryError::execution("Merge insert failed: found matching row with key values: " +
                                   describe_key_values(batch, row, on)));
}

bool keys_are_primary_key(const Schema& schema, const std::vector<std::string>& on) {
  // In any order: keys naming the primary key's columns in another order insert the same keys,
  // so they record their filter too (its field ids follow `on`, and filters of two orders are
  // taken for a conflict), rather than let a concurrent insert of one key go unnoticed.
  // Compared by field id: a key is a top-level column named as it stands, while a primary-key
  // column may lie inside a struct, where a top-level column of its leaf's name is another one.
  std::vector<int32_t> pk;
  for (const Field* f : schema.unenforced_primary_key()) pk.push_back(f->id);
  if (pk.empty() || pk.size() != on.size()) return false;
  std::vector<int32_t> keys;
  for (const auto& name : on) {
    const Field* f = schema.field(name);
    if (f == nullptr) return false;
    keys.push_back(f->id);
  }
  std::sort(pk.begin(), pk.end());
  std::sort(keys.begin(), keys.end());
  return pk == keys;
}

Result<std::vector<table::Fragment>> write_rows(const Dataset& dataset,
                                                const arrow::RecordBatch& rows) {
  if (rows.num_rows() == 0) return std::vector<table::Fragment>{};
  constexpr int64_t kChunk = 8192;
  std::vector<arrow::RecordBatch> chunks;
  for (int64_t at = 0; at < rows.num_rows(); at += kChunk) {
    chunks.push_back(rows.slice(at, std::min(kChunk, rows.num_rows() - at)));
  }
  return write_stream(dataset, qe::MemoryStream::make(rows.schema(), std::move(chunks)));
}

Result<std::vector<table::Fragment>> write_stream(const Dataset& dataset,
                                                  qe::SendableRecordBatchStream rows) {
  const table::Manifest& manifest = dataset.manifest();
  ExistingDataset existing{manifest.schema, manifest.data_format.version, manifest.base_paths};
  WriteParams params;
  params.session = dataset.session();
  TRY_ASSIGN(WrittenFragments written,
             write_fragments_internal(&existing, dataset.store(), dataset.base(), manifest.schema,
                                      std::move(rows), std::move(params), std::nullopt));
  return std::move(written.fragments);
}

Result<void> keep_row_ids(std::vector<table::Fragment>& fragments,
                          const std::vector<uint64_t>& ids) {
  // The ids go to the first rows written, the updated ones; a fragment's run ends short where
  // they run out, and the commit gives the rows past its end (the inserted ones) new ids. A
  // fragment that keeps no id is left without any, for the commit to fill with one range.
  std::vector<uint64_t> lengths;
  std::vector<size_t> kept;  // the fragments that keep ids
  uint64_t left = ids.size();
  for (size_t i = 0; i < fragments.size() && left > 0; ++i) {
    const uint64_t n = std::min<uint64_t>(fragments[i].physical_rows.value_or(0), left);
    if (n == 0) continue;
    lengths.push_back(n);
    kept.push_back(i);
    left -= n;
  }
  // The ids are cut here by the fragments' counts, with no sequence split whose error could be
  // passed on: what is left over is said as a count after the same words.
  if (left > 0) {
    return fail(TorvoError::internal(
        fmt::format("Captured row ids not equal to number of rows written: {} row ids are left "
                    "after the last fragment",
                    left)));
  }
  if (ids.empty()) return {};
  table::RowIdSequence sequence({table::U64Segment::from_values(ids)});
  TRY_ASSIGN(auto pieces, split_row_id_sequence(sequence, lengths));
  for (size_t k = 0; k < pieces.size(); ++k) {
    fragments[kept[k]].row_id_meta = table::RowIdMeta{pieces[k].encode()};
  }
  return {};
}

Result<void> stage_row_rewrite(const Dataset& dataset, const arrow::RecordBatch& updated_rows,
                               const std::vector<uint64_t>& update_ids,
                               const std::vector<uint64_t>& update_addrs,
                               const arrow::RecordBatch& inserted_rows,
                               std::vector<uint64_t>& removed, StagedMerge& staged) {
  // The updated rows come first, so with stable row ids their target rows' ids are the first
  // ones of the written rows; the inserted rows after them are given new ids.
  const std::vector<arrow::RecordBatch> both{updated_rows, inserted_rows};
  TRY_ASSIGN(auto rows, arrow::compute::concat_batches(updated_rows.schema(), both));
  TRY_ASSIGN(staged.new_fragments, write_rows(dataset, rows));
  if (dataset.manifest().uses_stable_row_ids()) {
    TRY(keep_row_ids(staged.new_fragments, update_ids));
  }
  removed.insert(removed.end(), update_addrs.begin(), update_addrs.end());
  return {};
}

Result<void> stage_deletions(const std::shared_ptr<const Dataset>& dataset,
                             std::vector<uint64_t> removed,
                             std::span<const uint64_t> rewritten_in_place, StagedMerge& staged) {
  for (const auto& f : staged.new_fragments) {
    for (const auto& file : f.files) {
      staged.stats.bytes_written += file.file_size();
      ++staged.stats.num_files_written;
    }
  }

  std::sort(removed.begin(), removed.end());
  staged.affected_rows = RowAddrTreeMap::from_addrs(removed);
  // Rows rewritten in place (a source of some columns) count as affected too: a concurrent
  // delete of other rows of their fragments is then merged in rather than retried, and one of
  // the same rows is still a conflict.
  for (uint64_t a : rewritten_in_place) staged.affected_rows.insert(a);
  TRY_ASSIGN(FragmentDeletions changed,
             delete_rows_from_fragments(dataset, RowAddrTreeMap::from_addrs(removed)));
  staged.removed_fragment_ids = std::move(changed.deleted_fragment_ids);
  if (staged.updated_fragments.empty()) {
    staged.updated_fragments = std::move(changed.updated_fragments);
  } else {
    // A fragment both rewritten in place and losing rows: the deletion file goes on the rewrite.
    for (auto& deleted : changed.updated_fragments) {
      auto same = std::find_if(staged.updated_fragments.begin(), staged.updated_fragments.end(),
                               [&](const table::Fragment& f) { return f.id == deleted.id; });
      if (same == staged.updated_fragments.end()) {
        staged.updated_fragments.push_back(std::move(deleted));
      } else {
        same->deletion_file = deleted.deletion_file;
        same->physical_rows = deleted.physical_rows;
      }
    }
  }
  return {};
}

table::Transaction merge_transaction(const Dataset& dataset, const MergeInsertParams& params,
                                     StagedMerge& staged) {
  table::op::Update operation;
  operation.removed_fragment_ids = std::move(staged.removed_fragment_ids);
  operation.updated_fragments = std::move(staged.updated_fragments);
  operation.new_fragments = std::move(staged.new_fragments);
  operation.fields_modified = std::move(staged.fields_modified);
  operation.merged_generations = params.merged_generations;
  if (staged.mode == table::UpdateMode::kRewriteRows) {
    for (const auto& f : dataset.manifest().schema.fields) {
      operation.fields_for_preserving_frag_bitmap.push_back(static_cast<uint32_t>(f.id));
    }
  }
  operation.update_mode = staged.mode;
  operation.inserted_rows_filter = std::move(staged.inserted_rows);
  return table::Transaction::create(dataset.version(), std::move(operation));
}

}  // namespace merge_detail

}  // namespace torvo
