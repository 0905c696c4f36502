#include "torvo/dataset/write/merge_insert/merge_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <deque>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/selection.h"
#include "platform/base/intended_wrap.h"
#include "platform/query/exec/row_format.h"
#include "platform/query/frame/data_frame.h"
#include "platform/query/frame/optimizer.h"
#include "torvo/core/debug_text.h"
#include "torvo/core/schema_compare.h"
#include "torvo/dataset/commit/conflict.h"
#include "torvo/dataset/commit/transaction_text.h"
#include "torvo/dataset/node_debug.h"
#include "torvo/dataset/scan/scan_indexes.h"
#include "torvo/dataset/scan/table_provider.h"
#include "torvo/dataset/write/merge_insert/merge_action.h"
#include "torvo/sql/one_shot_frame.h"
#include "torvo/sql/query_error.h"

namespace torvo {
namespace {

namespace qe = query::exec;
namespace qf = query::frame;

template <class T>
Result<T> lift(query::Result<T> r, Location loc = Location::current()) {
  if (!r) return fail(sql::from_query_error(r.error(), loc));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// An engine error that came back through the table's own code (the writer pulls the rows to
// write from a query stream) is the engine's again, so its kind is the one it was raised with.
query::QueryError lower(const TorvoError& e) {
  if (e.kind() == TorvoErrorKind::kIO) {
    if (const auto* raised = unbox<query::QueryError>(e.boxed().get())) return *raised;
  }
  return sql::to_query_error(e);
}

std::unexpected<query::QueryError> fail_lowered(const TorvoError& e) {
  return query::fail(lower(e));
}

query::Result<void> lowered(const Result<void>& r) {
  if (!r) return fail_lowered(r.error());
  return {};
}

// The write nodes' broken invariants are the query engine's internal errors, as the engine's
// own nodes report theirs; the engine passes them to the caller unwrapped.
std::unexpected<query::QueryError> broken_plan(std::string message) {
  return query::fail(query::QueryError::internal(std::move(message)));
}

std::shared_ptr<MergeWriteResults> fresh(std::shared_ptr<MergeWriteResults> results) {
  return results ? std::move(results) : std::make_shared<MergeWriteResults>();
}

qe::PlanProperties sink_properties() {
  return qe::PlanProperties(qe::EquivalenceProperties(arrow::Schema::empty()),
                            qe::Partitioning::unknown(1), qe::EmissionType::kFinal,
                            qe::Boundedness::kBounded);
}

// The action expression reads the joined rows' two sides as struct columns; in the plan they are
// the join's qualified columns, so `get_field(source, 'v')` becomes the column source.v.
Result<query::ExprRef> over_qualified_columns(const query::ExprRef& expr) {
  auto out =
      query::transform_up(expr, [](const query::ExprRef& e) -> query::Result<query::ExprRef> {
        const auto* call = e->as<query::ScalarFunction>();
        if (!call || call->func->name() != "get_field" || call->args.size() != 2) return e;
        const auto* relation = call->args[0]->as<query::Column>();
        const auto* field = call->args[1]->as<query::Literal>();
        if (!relation || relation->relation || !field ||
            (relation->name != "source" && relation->name != "target")) {
          return e;
        }
        return query::col(relation->name, std::string(field->value.bytes()));
      });
  if (!out) return fail(sql::from_query_error(out.error()));
  return *out;
}

// The joined rows as the action expression names them: struct columns "source" and "target".
arrow::SchemaRef struct_sides(const arrow::Schema& table, const arrow::Schema& source) {
  std::vector<arrow::Field> target_fields;
  for (const auto& f : table.fields()) target_fields.push_back(joined_side_field(f));
  target_fields.emplace_back("_rowaddr", arrow::DataType::uint64(), true);
  std::vector<arrow::Field> source_fields;
  for (const auto& f : source.fields()) source_fields.push_back(joined_side_field(f));
  return arrow::Schema::make(
      {arrow::Field("source", arrow::DataType::struct_(source_fields), true),
       arrow::Field("target", arrow::DataType::struct_(target_fields), true)});
}

// The join of target (left) and source (right), or of source and target with `swapped`.
qe::JoinType join_kind(const MergeInsertParams& p, bool swapped = false) {
  const bool by_source = p.delete_not_matched_by_source.kind != WhenNotMatchedBySource::Kind::kKeep;
  if (p.insert_not_matched && by_source) return qe::JoinType::kFull;
  if (p.insert_not_matched) return swapped ? qe::JoinType::kLeft : qe::JoinType::kRight;
  if (by_source) return swapped ? qe::JoinType::kRight : qe::JoinType::kLeft;
  return qe::JoinType::kInner;
}

// The rows the table's fragments hold, less the deletions they record.
uint64_t live_rows_at_most(const Dataset& dataset) {
  uint64_t rows = 0;
  for (const auto& f : *dataset.manifest().fragments) {
    uint64_t n = f.physical_rows.value_or(std::numeric_limits<uint64_t>::max());
    if (f.deletion_file && f.deletion_file->num_deleted_rows) {
      n -= std::min(n, *f.deletion_file->num_deleted_rows);
    }
    rows = n > std::numeric_limits<uint64_t>::max() - rows ? std::numeric_limits<uint64_t>::max()
                                                           : rows + n;
  }
  return rows;
}

// A set of 64-bit values by open addressing, growing as it fills.
class Int64Set {
 public:
  explicit Int64Set(size_t expected = 0) { rehash(expected); }
  // Whether `v` was not in the set before.
  bool insert(int64_t v) {
    if ((size_ + 1) * 2 > values_.size()) rehash(values_.size());
    size_t at = slot_of(v);
    while (used_[at] && values_[at] != v) at = (at + 1) & (values_.size() - 1);
    if (used_[at]) return false;
    used_[at] = 1;
    values_[at] = v;
    ++size_;
    return true;
  }

 private:
  // A golden-ratio multiply, modulo 2^64 on purpose, whose top bits pick the slot.
  KEV_INTENDED_WRAP size_t slot_of(int64_t v) const {
    return static_cast<size_t>((static_cast<uint64_t>(v) * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void rehash(size_t expected) {
    size_t capacity = 16;
    while (capacity < expected * 2) capacity <<= 1;
    std::vector<int64_t> values(capacity);
    std::vector<uint8_t> used(capacity, 0);
    std::swap(values, values_);
    std::swap(used, used_);
    shift_ = 64 - std::countr_zero(capacity);
    size_ = 0;
    for (size_t i = 0; i < used.size(); ++i) {
      if (used[i]) insert(values[i]);
    }
  }
  std::vector<int64_t> values_;
  std::vector<uint8_t> used_;
  int shift_ = 0;
  size_t size_ = 0;
};

// Whether two rows of `source` hold the same non-null key.
Result<bool> repeats_a_key(const arrow::RecordBatch& source, const std::vector<std::string>& on) {
  std::vector<arrow::ArrayRef> columns;
  for (const auto& k : on) {
    auto column = source.column_by_name(k);
    if (!column) return false;
    columns.push_back(std::move(column));
  }
  const auto n = static_cast<size_t>(source.num_rows());
  if (columns.size() == 1 && columns[0]->type() == arrow::DataType::int64()) {
    // The common case, a 64-bit integer key.
    const auto& a = columns[0]->as<arrow::Int64Array>();
    Int64Set seen(n);
    for (size_t r = 0; r < n; ++r) {
      if (a.is_null(static_cast<int64_t>(r))) continue;
      if (!seen.insert(a.value(static_cast<int64_t>(r)))) return true;
    }
    return false;
  }
  auto encoded = qe::encode_key_rows(columns);
  if (!encoded) return fail(sql::from_query_error(encoded.error()));
  std::unordered_set<std::string_view> seen;
  seen.reserve(n);
  for (size_t r = 0; r < n; ++r) {
    if (encoded->has_null[r]) continue;
    if (!seen.insert(encoded->keys[r]).second) return true;
  }
  return false;
}

// The source less every row whose key an earlier row holds, each such row counted in `skipped`;
// a null key never repeats. Seen before the join, the rows keep the source's order whichever
// side of the join is hashed, so the first row of each key is the one that acts.
qe::SendableRecordBatchStream first_row_of_each_key(
    qe::SendableRecordBatchStream input, std::vector<std::string> on,
    std::shared_ptr<std::atomic<uint64_t>> skipped) {
  auto schema = input->schema();
  auto seen = std::make_shared<std::unordered_set<std::string>>();
  auto shared_input = std::shared_ptr<qe::RecordBatchStream>(std::move(input));
  return std::make_unique<qe::FunctionStream>(
      schema,
      [input = std::move(shared_input), on = std::move(on), seen,
       skipped]() -> query::Result<std::optional<qe::RecordBatch>> {
        TRY_ASSIGN(auto item, input->next());
        if (!item) return item;
        std::vector<arrow::ArrayRef> columns;
        for (const auto& k : on) {
          auto column = item->column_by_name(k);
          if (!column) {
            return query::fail(query::QueryError::internal(
                fmt::format("Merge insert key column '{}' is missing from the source data", k)));
          }
          columns.push_back(std::move(column));
        }
        TRY_ASSIGN(auto encoded, qe::encode_key_rows(columns));
        std::vector<uint32_t> kept;
        kept.reserve(static_cast<size_t>(item->num_rows()));
        for (size_t r = 0; r < encoded.keys.size(); ++r) {
          if (encoded.has_null[r] || seen->insert(std::move(encoded.keys[r])).second) {
            kept.push_back(static_cast<uint32_t>(r));
          }
        }
        if (kept.size() == encoded.keys.size()) return item;
        skipped->fetch_add(encoded.keys.size() - kept.size());
        const auto indices = arrow::UInt32Array::from_values(std::span<const uint32_t>(kept));
        auto taken = arrow::compute::take_record_batch(*item, *indices);
        if (!taken) return query::fail(lower(taken.error()));
        return std::optional<qe::RecordBatch>(std::move(*taken));
      });
}

// Where each column of the table is found among the write node's data columns, and the
// table's fields, which the written batches carry. A merge that writes no row (one that only
// deletes) may lack the table's columns.
struct TableOrder {
  arrow::SchemaRef schema;
  std::vector<std::optional<size_t>> positions;  // into the data columns

  static Result<TableOrder> of(const Dataset& dataset, const arrow::Schema& data) {
    TRY_ASSIGN(arrow::Schema table, dataset.manifest().schema.to_arrow());
    TableOrder out;
    for (const auto& f : table.fields()) {
      const auto at = data.find_index(f.name());
      const bool same = at && data.fields()[static_cast<size_t>(*at)].type() == f.type();
      out.positions.push_back(same ? std::optional<size_t>(*at) : std::nullopt);
    }
    out.schema = arrow::Schema::make(table.fields(), table.metadata());
    return out;
  }

  // The rows at `rows` of `batch`, whose data columns are at `data`, in the table's columns.
  Result<arrow::RecordBatch> take(const arrow::RecordBatch& batch, const std::vector<size_t>& data,
                                  const std::vector<uint32_t>& rows) const {
    if (rows.empty()) return arrow::RecordBatch::make_empty(schema);
    const auto indices = arrow::UInt32Array::from_values(std::span<const uint32_t>(rows));
    std::vector<arrow::ArrayRef> columns;
    columns.reserve(positions.size());
    for (size_t i = 0; i < positions.size(); ++i) {
      if (!positions[i]) {
        const arrow::Field& f = schema->fields()[i];
        return fail(TorvoError::internal(
            fmt::format("The merge's rows lack the table's column '{}' of type {}", f.name(),
                        f.type().to_string())));
      }
      TRY_ASSIGN(auto taken,
                 arrow::compute::take(*batch.column(static_cast<int>(data[*positions[i]])),
                                      *indices));
      columns.push_back(std::move(taken));
    }
    return arrow::RecordBatch::make_unchecked(schema, std::move(columns),
                                              static_cast<int64_t>(rows.size()));
  }
};

std::vector<int32_t> key_field_ids(const Dataset& dataset, const std::vector<std::string>& on) {
  std::vector<int32_t> ids;
  for (const auto& k : on) {
    for (const auto& f : dataset.manifest().schema.fields) {
      if (f.parent_id < 0 && f.name == k) ids.push_back(f.id);
    }
  }
  return ids;
}

void fill(MergeWriteResults& results, merge_detail::StagedMerge staged, const Dataset& dataset,
          const MergeInsertParams& params, bool delete_only = false) {
  std::optional<table::KeyExistenceFilter> filter = staged.inserted_rows;
  RowAddrTreeMap affected = staged.affected_rows;
  MergeStats stats = staged.stats;
  table::Transaction transaction = merge_detail::merge_transaction(dataset, params, staged);
  // Deleting rows rewrites neither rows nor columns.
  if (delete_only) std::get<table::op::Update>(transaction.operation).update_mode.reset();
  std::lock_guard lock(results.mu);
  results.merge_stats = stats;
  results.transaction = std::move(transaction);
  results.affected_rows = std::move(affected);
  results.inserted_rows_filter = std::move(filter);
}

// What the full-schema write knows of the merge while its rows stream through: the target rows
// that leave the table, the row ids the updated rows keep, the keys inserted so far.
class MergeState {
 public:
  MergeState(MergeInputLayout layout, TableOrder order, const MergeInsertParams& p,
             MergeInsertMetrics metrics, bool hold_inserts,
             std::optional<commit::InsertedKeysBuilder> key_filter)
      : layout_(std::move(layout)),
        order_(std::move(order)),
        on_(p.on),
        first_seen_(p.source_dedupe_behavior == SourceDedupeBehavior::kFirstSeen),
        hold_inserts_(hold_inserts),
        metrics_(std::move(metrics)),
        key_filter_(std::move(key_filter)) {
    for (const auto& k : on_) {
      const auto at = layout_.write_schema->find_index(k);
      key_positions_.push_back(at ? std::optional<size_t>(layout_.data_columns[*at]) : std::nullopt);
    }
  }

  const arrow::SchemaRef& schema() const { return order_.schema; }

  // The rows of one joined batch to write, in the table's columns: updated and inserted rows
  // in input order, or, when inserts are held, the updated rows alone. An error ends the merge.
  query::Result<arrow::RecordBatch> process(const arrow::RecordBatch& batch);

  std::vector<uint64_t> update_ids;  // of the updated target rows, in the order written
  std::vector<uint64_t> removed;     // addresses of the replaced and deleted target rows
  std::deque<arrow::RecordBatch> held_inserts;
  std::optional<commit::InsertedKeysBuilder>& key_filter() { return key_filter_; }
  const MergeInsertMetrics& metrics() const { return metrics_; }

 private:
  // Whether inserted row `r` repeats the key of an earlier inserted row (null keys never do).
  Result<bool> repeats_inserted_key(const std::vector<arrow::ArrayRef>& keys,
                                    std::optional<qe::KeyRows>& encoded, int64_t r);

  MergeInputLayout layout_;
  TableOrder order_;
  std::vector<std::string> on_;
  std::vector<std::optional<size_t>> key_positions_;  // in the joined batch
  bool first_seen_;
  bool hold_inserts_;
  MergeInsertMetrics metrics_;
  std::optional<commit::InsertedKeysBuilder> key_filter_;
  Int64Set processed_;  // target row ids already updated
  Int64Set deleted_;    // target row ids already deleted
  // The keys inserted so far: the values of a single 64-bit integer key, else the row encoding.
  Int64Set inserted_ints_;
  std::unordered_set<std::string> inserted_keys_;
};

Result<bool> MergeState::repeats_inserted_key(const std::vector<arrow::ArrayRef>& keys,
                                              std::optional<qe::KeyRows>& encoded, int64_t r) {
  if (keys.size() == 1) {
    if (const auto* ints = keys[0]->try_as<arrow::Int64Array>()) {
      return !ints->is_null(r) && !inserted_ints_.insert(ints->value(r));
    }
  }
  if (!encoded) {
    auto rows = qe::encode_key_rows(keys);
    if (!rows) return fail(sql::from_query_error(rows.error()));
    encoded = std::move(*rows);
  }
  const auto at = static_cast<size_t>(r);
  return !encoded->has_null[at] && !inserted_keys_.insert(encoded->keys[at]).second;
}

query::Result<arrow::RecordBatch> MergeState::process(const arrow::RecordBatch& batch) {
  const auto* codes = batch.column(static_cast<int>(layout_.action))->try_as<arrow::UInt8Array>();
  const auto* ids = batch.column(static_cast<int>(layout_.row_id))->try_as<arrow::UInt64Array>();
  const auto* addrs = batch.column(static_cast<int>(layout_.row_addr))->try_as<arrow::UInt64Array>();
  if (!addrs) return broken_plan("Expected UInt64Array for _rowaddr column");
  if (!ids) return broken_plan("Expected UInt64Array for _rowid column");
  if (!codes) return broken_plan(fmt::format("Expected UInt8Array for {} column", kActionColumn));
  std::vector<arrow::ArrayRef> keys;
  for (const auto& at : key_positions_) {
    if (at) keys.push_back(batch.column(static_cast<int>(*at)));
  }
  // The batch's data columns, as the error messages name the rows' keys.
  auto describe = [&]() {
    std::vector<arrow::ArrayRef> data;
    for (size_t c : layout_.data_columns) data.push_back(batch.column(static_cast<int>(c)));
    return arrow::RecordBatch::make_unchecked(layout_.write_schema, std::move(data),
                                              batch.num_rows());
  };
  std::optional<qe::KeyRows> encoded;
  std::vector<uint32_t> kept, inserts;  // inserts: only when they are held
  MergeStats counts;
  for (int64_t r = 0; r < batch.num_rows(); ++r) {
    // The action column is computed for every joined row; a null is a broken plan, not a
    // code to read as doing nothing.
    if (codes->is_null(r)) {
      return broken_plan("A joined row has no merge action");
    }
    TRY_ASSIGN(MergeAction action, planned_merge_action_in_plan(codes->value(r)));
    const auto row = static_cast<uint32_t>(r);
    switch (action) {
      case MergeAction::kNothing:
        break;
      case MergeAction::kFail:
        return fail_lowered(merge_detail::matched_row_error(describe(), r, on_));
      case MergeAction::kDelete:
        if (addrs->is_null(r)) break;  // no target row to delete
        if (ids->is_null(r)) {
          return broken_plan("A merge would change a row the table does not hold");
        }
        // A second source row deleting the same target row changes nothing: the row leaves the
        // table once, so it is counted once.
        if (deleted_.insert(static_cast<int64_t>(ids->value(r)))) {
          removed.push_back(addrs->value(r));
          ++counts.num_deleted_rows;
        }
        break;
      case MergeAction::kUpdate: {
        if (addrs->is_null(r)) {
          // A row with no target row is written as a new row; it has no row id to keep, so
          // with stable row ids it goes with the inserted rows, which are given new ones.
          (hold_inserts_ ? inserts : kept).push_back(row);
          ++counts.num_updated_rows;
          break;
        }
        if (ids->is_null(r)) {
          return broken_plan("A merge would change a row the table does not hold");
        }
        // Only updates are checked for a second match: a deletion of the same target row is
        // recorded beside the update.
        if (!processed_.insert(static_cast<int64_t>(ids->value(r)))) {
          if (!first_seen_) {
            return fail_lowered(merge_detail::ambiguous_merge_error(describe(), r, on_, false));
          }
          ++counts.num_skipped_duplicates;
          break;
        }
        removed.push_back(addrs->value(r));
        kept.push_back(row);
        update_ids.push_back(ids->value(r));
        ++counts.num_updated_rows;
        break;
      }
      case MergeAction::kInsert: {
        // Two source rows of one new key would both be inserted, leaving a key that every
        // later merge finds twice: a repeat is refused, or under first-seen skipped, as a
        // second match of one target row is.
        auto repeat = repeats_inserted_key(keys, encoded, r);
        if (!repeat) {
          return fail_lowered(repeat.error());
        }
        if (*repeat) {
          if (!first_seen_) {
            return fail_lowered(merge_detail::ambiguous_merge_error(describe(), r, on_, true));
          }
          ++counts.num_skipped_duplicates;
          break;
        }
        (hold_inserts_ ? inserts : kept).push_back(row);
        ++counts.num_inserted_rows;
        if (key_filter_ && keys.size() == on_.size()) {
          if (auto hash = commit::inserted_key_hash(keys, r)) key_filter_->add_key_hash(*hash);
        }
        break;
      }
    }
  }
  if (!inserts.empty()) {
    auto held = order_.take(batch, layout_.data_columns, inserts);
    if (!held) return fail_lowered(held.error());
    held_inserts.push_back(std::move(*held));
  }
  auto out = order_.take(batch, layout_.data_columns, kept);
  if (!out) return fail_lowered(out.error());
  metrics_.add(counts);
  return std::move(*out);
}

// The joined rows as the rows to write, decided batch by batch as the writer pulls them.
qe::SendableRecordBatchStream rows_to_write(std::shared_ptr<qe::RecordBatchStream> input,
                                            std::shared_ptr<MergeState> state) {
  const arrow::SchemaRef schema = state->schema();
  return std::make_unique<qe::FunctionStream>(
      schema,
      [input = std::move(input), state = std::move(state),
       joined_done = false]() mutable -> query::Result<std::optional<qe::RecordBatch>> {
        while (!joined_done) {
          TRY_ASSIGN(auto item, input->next());
          if (!item) {
            joined_done = true;
            break;
          }
          auto rows = state->process(*item);
          if (!rows) return query::fail(std::move(rows).error());
          // A batch that keeps no row is not handed on: the writer would open a data file for
          // it, and a merge that writes nothing would leave an empty fragment.
          if (rows->num_rows() > 0) return std::optional<qe::RecordBatch>(std::move(*rows));
        }
        // Every joined row has been seen: the held inserted rows follow.
        if (state->held_inserts.empty()) return std::optional<qe::RecordBatch>();
        qe::RecordBatch held = std::move(state->held_inserts.front());
        state->held_inserts.pop_front();
        return std::optional<qe::RecordBatch>(std::move(held));
      });
}

// The write of the full-schema node, run when its output stream is first polled: the rows
// stream from the join through the row processing into the writer, never gathered. With stable
// row ids the updated rows are written first and keep their target rows' ids; the inserted
// rows, held meanwhile, follow them in the same write and are given new ids.
Result<void> full_schema_write(std::shared_ptr<qe::RecordBatchStream> input,
                               const std::shared_ptr<const Dataset>& dataset,
                               const MergeInsertParams& p, bool primary_key,
                               MergeInsertMetrics metrics, MergeWriteResults& results) {
  auto layout = MergeInputLayout::try_new(*input->schema());
  if (!layout) return fail(sql::from_query_error(layout.error()));
  TRY_ASSIGN(TableOrder order, TableOrder::of(*dataset, *layout->write_schema));
  std::optional<commit::InsertedKeysBuilder> key_filter;
  if (primary_key) {
    TRY_ASSIGN(key_filter, commit::InsertedKeysBuilder::create(key_field_ids(*dataset, p.on)));
  }
  const bool stable = dataset->manifest().uses_stable_row_ids();
  auto state = std::make_shared<MergeState>(std::move(*layout), std::move(order), p, metrics,
                                            stable, std::move(key_filter));
  merge_detail::StagedMerge staged;
  TRY_ASSIGN(staged.new_fragments,
             merge_detail::write_stream(*dataset, rows_to_write(std::move(input), state)));
  if (stable) TRY(merge_detail::keep_row_ids(staged.new_fragments, state->update_ids));
  if (state->key_filter()) staged.inserted_rows = state->key_filter()->finish();
  staged.stats = metrics.stats();
  const MergeStats counted = staged.stats;
  TRY(merge_detail::stage_deletions(dataset, std::move(state->removed), {}, staged));
  // The counters gain what staging added, the new files: the stats began as their values.
  metrics.bytes_written->add(
      static_cast<int64_t>(staged.stats.bytes_written - counted.bytes_written));
  metrics.num_files_written->add(
      static_cast<int64_t>(staged.stats.num_files_written - counted.num_files_written));
  fill(results, std::move(staged), *dataset, p);
  return {};
}

// The deletions of the delete-only node, run when its output stream is first polled.
// Its broken invariants and the input's errors reach the caller as they are; only the staging
// of the deletions, table work, is carried as an external error.
query::Result<void> delete_only_write(qe::RecordBatchStream& input,
                                      const std::shared_ptr<const Dataset>& dataset,
                                      const MergeInsertParams& p,
                                      const MergeInsertMetrics& metrics,
                                      MergeWriteResults& results) {
  const arrow::SchemaRef schema = input.schema();
  const std::optional<int> addr_at = schema->find_index("_rowaddr");
  if (!addr_at) return broken_plan("Expected _rowaddr column in delete-only merge insert input");
  const std::optional<int> action_at = schema->find_index(kActionColumn);
  if (!action_at) {
    return broken_plan(
        fmt::format("Expected {} column in delete-only merge insert input", kActionColumn));
  }
  // The addresses are gathered flat and sorted once at the end: the deletion step takes them
  // sorted, and appending 8 bytes a row costs less than inserting each into a compressed set
  // that is read once. A repeated address (a target row two source rows match) costs its 8
  // bytes until the sort drops it.
  std::vector<uint64_t> removed;
  while (true) {
    TRY_ASSIGN(auto item, input.next());
    if (!item) break;
    const auto* addrs = item->column(*addr_at)->try_as<arrow::UInt64Array>();
    if (!addrs) return broken_plan("Expected UInt64Array for _rowaddr column");
    const auto* codes = item->column(*action_at)->try_as<arrow::UInt8Array>();
    if (!codes) return broken_plan(fmt::format("Expected UInt8Array for {} column", kActionColumn));
    for (int64_t r = 0; r < item->num_rows(); ++r) {
      TRY_ASSIGN(MergeAction action, planned_merge_action_in_plan(codes->value(r)));
      if (action != MergeAction::kDelete || addrs->is_null(r)) continue;
      removed.push_back(addrs->value(r));
      metrics.num_deleted_rows->add(1);  // the node's work: every joined row that deletes
    }
  }
  // A target row that two source rows match is deleted, and counted in the merge's outcome,
  // once.
  std::sort(removed.begin(), removed.end());
  removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
  merge_detail::StagedMerge staged;
  staged.stats = metrics.stats();
  staged.stats.num_deleted_rows = removed.size();
  TRY(lowered(merge_detail::stage_deletions(dataset, std::move(removed), {}, staged)));
  fill(results, std::move(staged), *dataset, p, /*delete_only=*/true);
  return {};
}

// A stream without columns whose first poll runs `work`; it then yields one batch without rows
// (with `empty_batch`) and ends. The node's baseline metrics time the work and count what the
// stream yields.
qe::SendableRecordBatchStream sink_stream(std::function<query::Result<void>()> work,
                                          bool empty_batch,
                                          qe::BaselineMetrics baseline) {
  auto done = std::make_shared<int>(0);
  return std::make_unique<qe::FunctionStream>(
      arrow::Schema::empty(),
      [work = std::move(work), done, empty_batch,
       baseline]() mutable -> query::Result<std::optional<qe::RecordBatch>> {
        if (*done == 0) {
          *done = 1;
          query::Result<void> ran;
          {
            const auto timer = baseline.timer();
            ran = work();
          }
          work = nullptr;  // lets go of the input and the dataset
          if (!ran) {
            *done = 2;
            return query::fail(std::move(ran).error());
          }
          if (empty_batch) {
            return baseline.record_poll(query::Result<std::optional<qe::RecordBatch>>(
                std::optional(arrow::RecordBatch::make_empty(arrow::Schema::empty()))));
          }
        }
        return baseline.record_poll(
            query::Result<std::optional<qe::RecordBatch>>(std::optional<qe::RecordBatch>()));
      });
}

}  // namespace

query::Result<MergeInputLayout> MergeInputLayout::try_new(const arrow::Schema& input) {
  const auto rowaddr = input.find_index("_rowaddr");
  if (!rowaddr) {
    return query::fail(
        query::QueryError::internal("Expected _rowaddr column in merge insert input"));
  }
  const auto rowid = input.find_index("_rowid");
  if (!rowid) {
    return query::fail(query::QueryError::internal("Expected _rowid column in merge insert input"));
  }
  const auto action = input.find_index(kActionColumn);
  if (!action) {
    return query::fail(query::QueryError::internal(
        fmt::format("Expected {} column in merge insert input", kActionColumn)));
  }
  MergeInputLayout out;
  out.row_addr = static_cast<size_t>(*rowaddr);
  out.row_id = static_cast<size_t>(*rowid);
  out.action = static_cast<size_t>(*action);
  std::vector<arrow::Field> fields;
  for (size_t i = 0; i < input.fields().size(); ++i) {
    const auto& f = input.fields()[i];
    if (f.name() == "_rowaddr" || f.name() == "_rowid" || f.name() == kActionColumn) continue;
    out.data_columns.push_back(i);
    fields.push_back(f);
  }
  if (out.data_columns.empty()) {
    return query::fail(query::QueryError::internal("No data columns found in merge insert input"));
  }
  out.write_schema = arrow::Schema::make(std::move(fields));
  return out;
}

MergeInsertMetrics MergeInsertMetrics::make(const qe::ExecutionPlanMetricsSet& set,
                                            int partition) {
  const qe::MetricBuilder builder(set, partition);
  return MergeInsertMetrics{builder.counter("num_inserted_rows"),
                            builder.counter("num_updated_rows"),
                            builder.counter("num_deleted_rows"),
                            builder.counter("bytes_written"),
                            builder.counter("num_files_written"),
                            builder.counter("num_skipped_duplicates")};
}

void MergeInsertMetrics::add(const MergeStats& counts) const {
  num_inserted_rows->add(static_cast<int64_t>(counts.num_inserted_rows));
  num_updated_rows->add(static_cast<int64_t>(counts.num_updated_rows));
  num_deleted_rows->add(static_cast<int64_t>(counts.num_deleted_rows));
  bytes_written->add(static_cast<int64_t>(counts.bytes_written));
  num_files_written->add(static_cast<int64_t>(counts.num_files_written));
  num_skipped_duplicates->add(static_cast<int64_t>(counts.num_skipped_duplicates));
}

MergeStats MergeInsertMetrics::stats() const {
  MergeStats out;
  out.num_inserted_rows = static_cast<uint64_t>(num_inserted_rows->value());
  out.num_updated_rows = static_cast<uint64_t>(num_updated_rows->value());
  out.num_deleted_rows = static_cast<uint64_t>(num_deleted_rows->value());
  out.bytes_written = static_cast<uint64_t>(bytes_written->value());
  out.num_files_written = static_cast<uint64_t>(num_files_written->value());
  out.num_skipped_duplicates = static_cast<uint64_t>(num_skipped_duplicates->value());
  out.num_attempts = 1;
  return out;
}

MergeInsertExecBase::MergeInsertExecBase(qe::ExecutionPlanRef input,
                                         std::shared_ptr<const Dataset> dataset,
                                         MergeInsertParams params,
                                         std::shared_ptr<MergeWriteResults> results,
                                         qe::ExecutionPlanMetricsSet metrics)
    : input_(std::move(input)),
      dataset_(std::move(dataset)),
      params_(std::move(params)),
      properties_(sink_properties()),
      results_(fresh(std::move(results))),
      metrics_(std::move(metrics)) {}

query::Result<qe::Statistics> MergeInsertExecBase::partition_statistics(
    std::optional<int> partition) const {
  if (partition && *partition >= 1) {
    return query::fail(query::QueryError::internal(fmt::format(
        "Assertion failed: idx < partition_count: Invalid partition index: {}, the partition "
        "count is 1",
        *partition)));
  }
  return qe::Statistics::new_unknown(*arrow::Schema::empty());
}

std::string MergeInsertExecBase::on_text(std::string_view prefix) const {
  return fmt::format("{}: on=[{}]", prefix, fmt::join(params_.on, ", "));
}

std::string MergeInsertExecBase::debug_text(std::string_view name,
                                            std::optional<bool> primary_key) const {
  const auto some = [](DebugValue v) { return DebugValue::tuple("Some", {std::move(v)}); };
  const auto optional = [&](const auto& slot, auto&& show) {
    return slot ? some(show(*slot)) : DebugValue::atom("None");
  };
  // One lock guards every slot: all of them are read under one try, or none.
  std::vector<std::optional<DebugValue>> slots(primary_key ? 4 : 3);
  if (std::unique_lock lock(results_->mu, std::try_to_lock); lock.owns_lock()) {
    slots[0] = optional(results_->merge_stats, [](const MergeStats& m) {
      return DebugValue::record(
          "MergeStats",
          {{"num_inserted_rows", DebugValue::integer(m.num_inserted_rows)},
           {"num_updated_rows", DebugValue::integer(m.num_updated_rows)},
           {"num_deleted_rows", DebugValue::integer(m.num_deleted_rows)},
           {"num_attempts", DebugValue::integer(m.num_attempts)},
           {"bytes_written", DebugValue::integer(m.bytes_written)},
           {"num_files_written", DebugValue::integer(m.num_files_written)},
           {"num_skipped_duplicates", DebugValue::integer(m.num_skipped_duplicates)}});
    });
    slots[1] = optional(results_->transaction,
                        [](const table::Transaction& t) { return commit::debug_value(t); });
    slots[2] = optional(results_->affected_rows, [](const RowAddrTreeMap& rows) {
      return DebugValue::atom(rows.debug_string());
    });
    if (primary_key) {
      slots[3] = optional(results_->inserted_rows_filter, [](const table::KeyExistenceFilter& f) {
        return commit::debug_value(f);
      });
    }
  }
  std::vector<std::pair<std::string, DebugValue>> fields{
      {"input", DebugValue::atom(input_->debug_string())},
      {"dataset", DebugValue::atom(dataset_debug_text(dataset_.get()))},
      {"params", DebugValue::atom(merge_insert_params_text(params_))},
      {"properties", DebugValue::atom(properties_debug_text(properties_))},
      {"metrics", DebugValue::atom(metrics_debug_text(metrics_))},
      {"merge_stats", mutex_debug_value(std::move(slots[0]))},
      {"transaction", mutex_debug_value(std::move(slots[1]))},
      {"affected_rows", mutex_debug_value(std::move(slots[2]))}};
  if (primary_key) {
    fields.emplace_back("inserted_rows_filter", mutex_debug_value(std::move(slots[3])));
    fields.emplace_back("is_primary_key", DebugValue::atom(*primary_key ? "true" : "false"));
  }
  return DebugValue::record(std::string(name), std::move(fields)).render(false);
}

FullSchemaMergeInsertExec::FullSchemaMergeInsertExec(qe::ExecutionPlanRef input,
                                                     std::shared_ptr<const Dataset> dataset,
                                                     MergeInsertParams params,
                                                     std::shared_ptr<MergeWriteResults> results,
                                                     qe::ExecutionPlanMetricsSet metrics)
    : MergeInsertExecBase(std::move(input), std::move(dataset), std::move(params),
                          std::move(results), std::move(metrics)) {
  is_primary_key_ = merge_detail::keys_are_primary_key(dataset_->manifest().schema, params_.on);
}

std::string FullSchemaMergeInsertExec::debug_string() const {
  return debug_text(name(), is_primary_key_);
}

std::string FullSchemaMergeInsertExec::fmt_as(qe::DisplayFormatType format) const {
  if (format == qe::DisplayFormatType::kTreeRender) {
    return fmt::format("MergeInsert[{}]", dataset_->uri());
  }
  std::string matched;
  switch (params_.when_matched.kind) {
    case WhenMatched::Kind::kUpdateAll:
      matched = "UpdateAll";
      break;
    case WhenMatched::Kind::kDoNothing:
      matched = "DoNothing";
      break;
    case WhenMatched::Kind::kUpdateIf:
      matched = "UpdateIf(" + params_.when_matched.condition + ")";
      break;
    case WhenMatched::Kind::kFail:
      matched = "Fail";
      break;
    case WhenMatched::Kind::kDelete:
      matched = "Delete";
      break;
  }
  std::string by_source;
  switch (params_.delete_not_matched_by_source.kind) {
    case WhenNotMatchedBySource::Kind::kKeep:
      by_source = "Keep";
      break;
    case WhenNotMatchedBySource::Kind::kDelete:
      by_source = "Delete";
      break;
    case WhenNotMatchedBySource::Kind::kDeleteIf:
      by_source = "DeleteIf";
      break;
  }
  return fmt::format("{}, when_matched={}, when_not_matched={}, when_not_matched_by_source={}",
                     on_text("MergeInsert"), matched,
                     params_.insert_not_matched ? "InsertAll" : "DoNothing", by_source);
}

query::Result<qe::ExecutionPlanRef> FullSchemaMergeInsertExec::with_new_children(
    std::vector<qe::ExecutionPlanRef> children) const {
  if (children.size() != 1) {
    return query::fail(
        query::QueryError::internal("FullSchemaMergeInsertExec requires exactly one child"));
  }
  return qe::ExecutionPlanRef(std::make_shared<FullSchemaMergeInsertExec>(
      std::move(children[0]), dataset_, params_, results_, metrics_));
}

query::Result<qe::SendableRecordBatchStream> FullSchemaMergeInsertExec::execute(
    int partition, const qe::TaskContextRef& context) const {
  qe::BaselineMetrics baseline(metrics_, partition);
  // The input runs whole (all its partitions merged into one stream), as the merge takes every
  // joined row; the merge's state is set up when the output is first pulled, so an execution
  // that is never pulled writes nothing. A layout that cannot be merged is refused here.
  TRY_ASSIGN(qe::SendableRecordBatchStream input, qe::execute_stream(input_, context));
  TRY(MergeInputLayout::try_new(*input->schema()));
  auto shared_input = std::shared_ptr<qe::RecordBatchStream>(std::move(input));
  return sink_stream(
      [input = shared_input, dataset = dataset_, params = params_, pk = is_primary_key_,
       metrics = MergeInsertMetrics::make(metrics_, partition),
       results = results_]() mutable -> query::Result<void> {
        return lowered(
            full_schema_write(std::move(input), dataset, params, pk, metrics, *results));
      },
      true, baseline);
}

DeleteOnlyMergeInsertExec::DeleteOnlyMergeInsertExec(qe::ExecutionPlanRef input,
                                                     std::shared_ptr<const Dataset> dataset,
                                                     MergeInsertParams params,
                                                     std::shared_ptr<MergeWriteResults> results,
                                                     qe::ExecutionPlanMetricsSet metrics)
    : MergeInsertExecBase(std::move(input), std::move(dataset), std::move(params),
                          std::move(results), std::move(metrics)) {}

std::string DeleteOnlyMergeInsertExec::debug_string() const {
  return debug_text(name(), std::nullopt);
}

std::string DeleteOnlyMergeInsertExec::fmt_as(qe::DisplayFormatType format) const {
  if (format == qe::DisplayFormatType::kTreeRender) {
    return fmt::format("DeleteOnlyMergeInsert[{}]", dataset_->uri());
  }
  return on_text("DeleteOnlyMergeInsert") + ", when_matched=Delete, when_not_matched=DoNothing";
}

query::Result<qe::ExecutionPlanRef> DeleteOnlyMergeInsertExec::with_new_children(
    std::vector<qe::ExecutionPlanRef> children) const {
  if (children.size() != 1) {
    return query::fail(
        query::QueryError::internal("DeleteOnlyMergeInsertExec requires exactly one child"));
  }
  return qe::ExecutionPlanRef(std::make_shared<DeleteOnlyMergeInsertExec>(
      std::move(children[0]), dataset_, params_, results_, metrics_));
}

query::Result<qe::SendableRecordBatchStream> DeleteOnlyMergeInsertExec::execute(
    int partition, const qe::TaskContextRef& context) const {
  qe::BaselineMetrics baseline(metrics_, partition);
  TRY_ASSIGN(qe::SendableRecordBatchStream input, qe::execute_stream(input_, context));
  auto shared_input = std::shared_ptr<qe::RecordBatchStream>(std::move(input));
  return sink_stream(
      [input = shared_input, dataset = dataset_, params = params_,
       metrics = MergeInsertMetrics::make(metrics_, partition),
       results = results_]() -> query::Result<void> {
        return delete_only_write(*input, dataset, params, metrics, *results);
      },
      true, baseline);
}

query::Result<std::optional<qe::ExecutionPlanRef>> MergeInsertPlanner::plan_extension(
    const qf::PhysicalPlanner&, const qf::UserDefinedLogicalNode& node,
    std::span<const qf::LogicalPlanRef> logical_inputs,
    std::span<const qe::ExecutionPlanRef> physical_inputs, const qe::SessionState&) const {
  const auto* write = node.as<MergeInsertWriteNode>();
  if (!write) return std::optional<qe::ExecutionPlanRef>();
  // A broken invariant of the planner, reported as an internal error rather than ending the
  // process that embeds the engine.
  if (logical_inputs.size() != 1 || physical_inputs.size() != 1) {
    return query::fail(query::QueryError::internal("Inconsistent number of inputs"));
  }
  const MergeInsertParams& p = write->params();
  const bool delete_only =
      p.when_matched.kind == WhenMatched::Kind::kDelete && !p.insert_not_matched &&
      p.delete_not_matched_by_source.kind == WhenNotMatchedBySource::Kind::kKeep;
  if (delete_only) {
    return std::optional<qe::ExecutionPlanRef>(
        std::make_shared<DeleteOnlyMergeInsertExec>(physical_inputs[0], write->dataset(), p));
  }
  return std::optional<qe::ExecutionPlanRef>(
      std::make_shared<FullSchemaMergeInsertExec>(physical_inputs[0], write->dataset(), p));
}

Result<bool> joins_through_key_index(const Dataset& dataset, const MergeInsertParams& p,
                                     uint64_t source_keys) {
  const uint64_t most_keys = std::clamp(live_rows_at_most(dataset) / kTableRowsPerIndexedKey,
                                        kMinIndexedKeys, kMaxIndexedKeys);
  // An index finds the target rows of the source's keys only: rows the source does not match,
  // which a delete of them must reach, are found by reading the whole table, so such a merge
  // joins over a scan.
  // With use_index off an index cannot change the road taken, so none is looked up: the
  // lookup's answer would go unused, and its one other outcome, a list of indexes that cannot be
  // read, fails the merge anyway when its commit loads that list.
  if (!p.use_index || p.on.size() != 1 ||
      p.delete_not_matched_by_source.kind != WhenNotMatchedBySource::Kind::kKeep ||
      source_keys > most_keys) {
    return false;
  }
  TRY_ASSIGN(auto indexed, dsindex::indexed_columns(dataset));
  const auto index = indexed->find_index(p.on.front());
  // Only an index that answers the keys' `k IN (...)` by equality finds their rows: a full-text
  // index on the key answers token queries only, so the filter would read the whole table
  // anyway, and the scan's own join does that with no filter to evaluate.
  return index && index->parser->parse_in_list(p.on.front(), {}).has_value();
}

Result<bool> holds_table_type(const arrow::DataType& given, const arrow::DataType& table) {
  if (given == table) return true;
  TRY_ASSIGN(Field source, Field::try_from_arrow(arrow::Field("c", given, true)));
  TRY_ASSIGN(Field target, Field::try_from_arrow(arrow::Field("c", table, true)));
  SchemaMatchOptions options;
  options.nullability = NullabilityRule::kIgnore;
  return field_matches(source, target, options);
}

Result<bool> can_use_merge_plan(const Dataset& dataset, const MergeInsertParams& p,
                                const arrow::Schema& source, std::optional<uint64_t> source_rows) {
  TRY_ASSIGN(arrow::Schema table, dataset.manifest().schema.to_arrow());
  // The same columns, by name, in any order, of the table's types up to the nullability and
  // metadata of nested fields.
  bool same_columns = table.fields().size() == source.fields().size();
  for (const auto& f : table.fields()) {
    if (!same_columns) break;
    const auto at = source.find_index(f.name());
    if (!at) {
      same_columns = false;
      break;
    }
    TRY_ASSIGN(same_columns,
               holds_table_type(source.fields()[static_cast<size_t>(*at)].type(), f.type()));
  }
  bool key_index = false;
  if (source_rows) {
    TRY_ASSIGN(key_index, joins_through_key_index(dataset, p, *source_rows));
  } else if (p.on.size() == 1) {
    // As above, only an index that answers the key by equality counts: a full-text index on the
    // key cannot find the target rows, so it does not keep the merge from the query.
    TRY_ASSIGN(auto indexed, dsindex::indexed_columns(dataset));
    const auto index = indexed->find_index(p.on.front());
    key_index = index && index->parser->parse_in_list(p.on.front(), {}).has_value();
  }
  const bool delete_only =
      p.when_matched.kind == WhenMatched::Kind::kDelete && !p.insert_not_matched;
  const bool keys_present = std::all_of(p.on.begin(), p.on.end(), [&](const std::string& k) {
    return source.find_index(k).has_value();
  });
  return p.when_matched.kind != WhenMatched::Kind::kDoNothing &&
         (same_columns || (delete_only && keys_present)) && (!p.use_index || !key_index);
}

Result<MergeJoinBuild> choose_merge_join_build(const Dataset& dataset,
                                               const MergeInsertParams& params,
                                               const arrow::RecordBatch& source) {
  if (static_cast<uint64_t>(source.num_rows()) >= live_rows_at_most(dataset) ||
      params.when_matched.kind == WhenMatched::Kind::kFail) {
    return MergeJoinBuild::kTarget;
  }
  if (params.source_dedupe_behavior == SourceDedupeBehavior::kFail) {
    TRY_ASSIGN(bool repeats, repeats_a_key(source, params.on));
    if (repeats) return MergeJoinBuild::kTarget;
  }
  return MergeJoinBuild::kSource;
}

Result<qe::ExecutionPlanRef> create_merge_insert_plan(std::shared_ptr<const Dataset> dataset,
                                                      const MergeInsertParams& params,
                                                      qe::SendableRecordBatchStream source,
                                                      MergeJoinBuild build) {
  qe::SessionContext ctx;
  TRY_ASSIGN(auto provider, scan::TorvoTableProvider::make(dataset, /*with_row_addr=*/true,
                                                           /*ordered=*/false));
  TRY_ASSIGN(qf::DataFrame target, lift(qf::read_table(ctx, provider)));
  std::vector<std::string> keys;
  for (const auto& k : params.on) keys.push_back("\"" + k + "\"");
  const arrow::SchemaRef source_schema = source->schema();
  auto skipped = std::make_shared<std::atomic<uint64_t>>(0);
  if (params.source_dedupe_behavior == SourceDedupeBehavior::kFirstSeen) {
    source = first_row_of_each_key(std::move(source), params.on, skipped);
  }
  TRY_ASSIGN(qf::DataFrame from, lift(sql::stream_as_table(ctx, std::move(source))));
  TRY_ASSIGN(from, lift(from.alias("source")));
  TRY_ASSIGN(target, lift(target.alias("target")));
  TRY_ASSIGN(arrow::Schema table, dataset->manifest().schema.to_arrow());
  // The join hashes its left side whole, then streams the right side past it.
  TRY_ASSIGN(qf::DataFrame joined,
             lift(build == MergeJoinBuild::kTarget
                      ? target.join(from, join_kind(params), keys, keys)
                      : from.join(target, join_kind(params, /*swapped=*/true), keys, keys)));
  TRY_ASSIGN(query::ExprRef action, build_action_expr(params, struct_sides(table, *source_schema)));
  TRY_ASSIGN(action, over_qualified_columns(action));
  TRY_ASSIGN(joined, lift(joined.with_column(std::string(kActionColumn), std::move(action))));
  auto [state, input] = std::move(joined).into_parts();
  TRY_ASSIGN(auto root, lift(qf::extension(std::make_shared<MergeInsertWriteNode>(
                            std::move(input), dataset, params))));
  TRY_ASSIGN(auto optimized, lift(qf::optimize(root, *state)));
  qf::DefaultPhysicalPlanner planner({std::make_shared<MergeInsertPlanner>()});
  TRY_ASSIGN(auto plan, lift(planner.create_physical_plan(optimized, *state)));
  if (const auto* node = dynamic_cast<const MergeInsertExecBase*>(plan.get())) {
    std::lock_guard lock(node->results()->mu);
    node->results()->skipped_source_rows = std::move(skipped);
  }
  return plan;
}

Result<merge_detail::StagedMerge> run_merge_insert_plan(const qe::ExecutionPlanRef& plan) {
  const int partitions = plan->properties().output_partitioning().partition_count();
  if (partitions != 1) {
    return fail(
        TorvoError::invalid_input(fmt::format("Expected exactly 1 partition, got {}", partitions)));
  }
  // The root is recognised before the plan runs: a plan of another shape would otherwise write
  // its files first and be refused only afterwards.
  const auto* node = dynamic_cast<const MergeInsertExecBase*>(plan.get());
  if (!node) {
    return fail(
        TorvoError::internal("Expected FullSchemaMergeInsertExec or DeleteOnlyMergeInsertExec"));
  }
  qe::SessionContext ctx;
  TRY_ASSIGN(auto stream, lift(plan->execute(0, ctx.task_ctx())));
  TRY_ASSIGN(auto first, lift(stream->next()));
  if (first && first->num_rows() > 0) {
    return fail(TorvoError::invalid_input(
        fmt::format("Expected no output from write operation, got {} rows", first->num_rows())));
  }
  stream.reset();
  MergeWriteResults& results = *node->results();
  std::lock_guard lock(results.mu);
  if (!results.merge_stats) {
    return fail(
        TorvoError::internal("Merge stats not available - execution may not have completed"));
  }
  if (!results.transaction) {
    return fail(
        TorvoError::internal("Transaction not available - execution may not have completed"));
  }
  merge_detail::StagedMerge out;
  out.stats = *std::exchange(results.merge_stats, std::nullopt);
  // A first-seen merge drops repeated source keys before the join, out of the write node's
  // sight; they are its skipped duplicates all the same.
  if (results.skipped_source_rows) {
    out.stats.num_skipped_duplicates += results.skipped_source_rows->load();
  }
  out.transaction = std::exchange(results.transaction, std::nullopt);
  if (results.affected_rows)
    out.affected_rows = *std::exchange(results.affected_rows, std::nullopt);
  if (dynamic_cast<const FullSchemaMergeInsertExec*>(node)) {
    out.inserted_rows = results.inserted_rows_filter;
  }
  return out;
}

}  // namespace torvo
