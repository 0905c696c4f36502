#include "torvo/dataset/scan/pushdown_scan.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <span>
#include <utility>

#include "platform/arrow/compute/concat.h"
#include "platform/query/exec/metrics.h"
#include "platform/query/exec/stream.h"
#include "platform/runtime/buffered.h"
#include "torvo/arrow_ext/arrow_utils.h"
#include "torvo/arrow_ext/batch_edits.h"
#include "torvo/arrow_ext/batch_merge.h"
#include "torvo/arrow_ext/batch_project.h"
#include "torvo/core/field_path.h"
#include "torvo/core/schema_projection.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/scan/filtered_read.h"
#include "torvo/dataset/node_debug.h"
#include "torvo/file/debug_text.h"
#include "torvo/file/tasks_here.h"
#include "torvo/sql/planner.h"
#include "torvo/sql/query_error.h"

namespace torvo::scan {

namespace qe = query::exec;

namespace {

std::vector<int32_t> ids_pre_order(const std::vector<Field>& fields) {
  std::vector<int32_t> ids;
  FieldPreorder walk(fields);
  while (const Field* f = walk.next()) ids.push_back(f->id);
  return ids;
}

std::optional<bool> literal_bool(const query::ExprRef& e) {
  const auto* l = e->as<query::Literal>();
  if (!l || l->value.is_null() || l->value.data_type().id() != arrow::TypeId::kBoolean) {
    return std::nullopt;
  }
  return l->value.bool_value();
}

bool empty_value(const arrow::Array& a, int64_t i) {
  switch (a.type().id()) {
    case arrow::TypeId::kUtf8:
      return a.as<arrow::StringArray>().value(i).empty();
    case arrow::TypeId::kLargeUtf8:
      return a.as<arrow::LargeStringArray>().value(i).empty();
    case arrow::TypeId::kBinary:
      return a.as<arrow::BinaryArray>().value(i).empty();
    case arrow::TypeId::kLargeBinary:
      return a.as<arrow::LargeBinaryArray>().value(i).empty();
    default:
      return false;
  }
}

query::QueryError external(const TorvoError& e) { return sql::to_query_error(e); }

}  // namespace

std::atomic<size_t>& pushdown_batches_read_here() {
  static std::atomic<size_t> batches{16};
  return batches;
}

Result<std::optional<arrow::RecordBatch>> legacy_read_page_stats(const FragmentReader& reader,
                                                                 const Schema& projection) {
  const std::vector<int32_t> wanted = ids_pre_order(projection.fields);
  std::vector<arrow::RecordBatch> found;
  for (const auto& file : reader.readers()) {
    // Only a legacy file records page statistics; the planner builds this scan for legacy tables
    // alone, so another file here is a fault of the caller.
    if (!file.legacy) return fail(TorvoError::internal("legacy function called on v2 file"));
    // Statistics hold one row per batch of their file: those of a file whose batches differ from
    // the first file's (a column added later, written in batches of its own) say nothing of the
    // batches the scan reads.
    if (file.legacy->metadata().batch_offsets !=
        reader.readers().front().legacy->metadata().batch_offsets) {
      continue;
    }
    // Each file is asked only for the fields it holds now: a file whose field was rewritten into
    // a newer one of the fragment still stores the old values' statistics.
    std::vector<int32_t> ids;
    for (int32_t id : ids_pre_order(file.projection->fields)) {
      if (std::find(wanted.begin(), wanted.end(), id) != wanted.end()) ids.push_back(id);
    }
    if (ids.empty()) continue;
    // The files are asked one after the other, not up to the store's I/O parallelism: a
    // fragment holds one file, or a few once columns were added, and each asks for one small
    // statistics table that its open has located, so there is little to overlap.
    TRY_ASSIGN(auto stats, file.legacy->read_page_stats(ids));
    if (stats) found.push_back(std::move(*stats));
  }
  if (found.empty()) return std::optional<arrow::RecordBatch>();
  TRY_ASSIGN(auto merged, merge_batches(found));
  return std::optional<arrow::RecordBatch>(std::move(merged));
}

Result<arrow::RecordBatch> merge_batches(std::span<const arrow::RecordBatch> batches) {
  if (batches.empty()) return fail(TorvoError::invalid_input("Cannot merge empty batches"));
  arrow::RecordBatch merged = batches.front();
  for (const auto& batch : batches.subspan(1)) {
    auto next = arrow_ext::batch_merge(merged, batch);
    if (!next) return fail(TorvoError(next.error()));
    merged = std::move(*next);
  }
  return merged;
}

namespace {

// Each field of the projection in pre-order with the column expression that names it.
std::vector<std::pair<const Field*, query::ExprRef>> field_exprs(const Schema& projection) {
  std::vector<std::pair<const Field*, query::ExprRef>> out;
  FieldPreorder walk(projection.fields);
  while (const Field* field = walk.next()) {
    auto path = projection.field_path_of_id(field->id);
    if (!path) continue;
    auto expr = sql::field_path_to_expr(*path);
    if (!expr) continue;
    out.emplace_back(field, std::move(*expr));
  }
  return out;
}

// The statistics columns of one field, found once for every batch.
struct FieldStats {
  const Field* field = nullptr;
  query::ExprRef expr;
  std::optional<arrow::DataType> type;
  arrow::ArrayRef null_count, min, max;
  int64_t length = 0;  // batches described
};

std::vector<FieldStats> field_stats(
    const std::vector<std::pair<const Field*, query::ExprRef>>& fields,
    const arrow::RecordBatch& stats) {
  std::vector<FieldStats> out;
  for (const auto& [field, column_expr] : fields) {
    auto column = stats.column_by_name(std::to_string(field->id));
    if (!column || column->type().id() != arrow::TypeId::kStruct) continue;
    auto type = field->data_type();
    if (!type) continue;
    const auto& entry = column->as<arrow::StructArray>();
    FieldStats f{field, column_expr, std::move(*type), nullptr, nullptr, nullptr, 0};
    if (field->nullable) {
      f.null_count = entry.field_by_name("null_count");
      if (!f.null_count || f.null_count->type().id() != arrow::TypeId::kInt64) continue;
    }
    f.min = entry.field_by_name("min_value");
    f.max = entry.field_by_name("max_value");
    f.length = column->length();
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<query::Guarantee> guarantees_of(const std::vector<FieldStats>& fields,
                                            int64_t batch, uint64_t batch_rows) {
  std::vector<query::Guarantee> out;
  out.reserve(fields.size());
  for (const auto& f : fields) {
    const Field* field = f.field;
    const arrow::DataType& type = *f.type;
    if (batch < 0 || batch >= f.length) continue;
    // Null count.
    uint64_t nulls = 0;
    if (field->nullable) {
      if (f.null_count->is_null(batch)) continue;
      const int64_t n = f.null_count->as<arrow::Int64Array>().value(batch);
      if (n < 0) continue;
      nulls = static_cast<uint64_t>(n);
    }
    // A field whose statistics hold no bounds still tells its nulls: a null-only guarantee
    // settles IS NULL tests and never claims a value range.
    query::Guarantee g;
    if (nulls == 0) {
      g.nulls = query::Guarantee::Nulls::kNeverNull;
    } else if (nulls == batch_rows) {
      g.nulls = query::Guarantee::Nulls::kAlwaysNull;
    } else {
      g.nulls = query::Guarantee::Nulls::kPossiblyNull;
    }
    // Bounds: the statistics skip NaN, and values under nulls of a fixed-width page are whatever
    // bytes lie there, so neither gives bounds that comparisons can trust.
    const bool bounded = !type.is_floating() && (nulls == 0 || type.is_binary_like()) &&
                         g.nulls != query::Guarantee::Nulls::kAlwaysNull;
    const auto& min = f.min;
    const auto& max = f.max;
    if (bounded && min && max && min->is_valid(batch) && max->is_valid(batch)) {
      auto lo = query::ScalarValue::from_array(*min, batch);
      auto hi = query::ScalarValue::from_array(*max, batch);
      // A minimum above the maximum is damage: such bounds would rule out rows the batch holds.
      const auto order = lo && hi && !lo->is_null() && !hi->is_null()
                             ? lo->partial_compare(*hi)
                             : std::nullopt;
      if (order && *order != std::partial_ordering::greater &&
          *order != std::partial_ordering::unordered) {
        g.min = std::move(*lo);
        g.max = std::move(*hi);
      }
    }
    // A binary page stores a null as an empty value: a minimum of "" may stand for nulls the
    // count did not see. The statistics are stored in such pages too, so that minimum is read
    // back as a null; only a page of nulls alone has no minimum of its own.
    if (field->nullable && type.is_binary_like() &&
        g.nulls != query::Guarantee::Nulls::kAlwaysNull) {
      if (!min || !min->is_valid(batch) || empty_value(*min, batch)) {
        g.nulls = query::Guarantee::Nulls::kPossiblyNull;
      }
    }
    g.expr = f.expr;
    g.may_hold_nan = type.is_floating();
    out.push_back(std::move(g));
  }
  return out;
}

// What a filter can evaluate to on the rows of one batch, from the batch's guarantees alone: each
// flag is false only where no row can give that answer. Anything the rules below do not cover
// may give every answer.
struct Outcomes {
  bool may_true = true;
  bool may_false = true;
  bool may_null = true;
};

constexpr Outcomes kAnyOutcome{};

const query::Guarantee* guarantee_for(const query::ExprRef& e,
                                      const std::vector<query::Guarantee>& guarantees) {
  const query::Expr& bare = *query::unalias(e);
  for (const auto& g : guarantees) {
    if (g.expr && *g.expr == bare) return &g;
  }
  return nullptr;
}

const query::ScalarValue* literal_of(const query::ExprRef& e) {
  const auto* l = query::unalias(e)->as<query::Literal>();
  return l ? &l->value : nullptr;
}

// How `v` compares with a batch's minimum and maximum; nullopt when it cannot be compared (no
// bounds, a float column, a null, a literal of another type).
struct Placement {
  std::partial_ordering to_lo, to_hi;
};

std::optional<Placement> place(const query::ScalarValue& v, const query::Guarantee& g) {
  if (!g.min || !g.max || g.may_hold_nan || v.is_null()) return std::nullopt;
  auto lo = v.partial_compare(*g.min);
  auto hi = v.partial_compare(*g.max);
  if (!lo || !hi || *lo == std::partial_ordering::unordered ||
      *hi == std::partial_ordering::unordered) {
    return std::nullopt;
  }
  return Placement{*lo, *hi};
}

// `column op v` over a batch whose non-null values lie in [min, max].
Outcomes compare_outcomes(const query::Guarantee& g, query::Operator op,
                          const query::ScalarValue& v) {
  using N = query::Guarantee::Nulls;
  if (v.is_null() || g.nulls == N::kAlwaysNull) return {false, false, true};
  Outcomes out;
  out.may_null = g.nulls != N::kNeverNull;
  auto at = place(v, g);
  if (!at) return out;
  const bool below_hi = at->to_hi < 0, above_lo = at->to_lo > 0;  // v < max, v > min
  const bool le_hi = at->to_hi <= 0, ge_lo = at->to_lo >= 0;
  const bool single = at->to_lo == 0 && at->to_hi == 0;  // min == v == max
  switch (op) {
    case query::Operator::kEq:
      out.may_true = ge_lo && le_hi;
      out.may_false = !single;
      break;
    case query::Operator::kNotEq:
      out.may_true = !single;
      out.may_false = ge_lo && le_hi;
      break;
    case query::Operator::kLt:  // min < v; some value >= v
      out.may_true = above_lo;
      out.may_false = le_hi;
      break;
    case query::Operator::kLtEq:
      out.may_true = ge_lo;
      out.may_false = below_hi;
      break;
    case query::Operator::kGt:
      out.may_true = below_hi;
      out.may_false = ge_lo;
      break;
    case query::Operator::kGtEq:
      out.may_true = le_hi;
      out.may_false = above_lo;
      break;
    default:
      return kAnyOutcome;
  }
  return out;
}

Outcomes outcomes(const query::ExprRef& expr, const std::vector<query::Guarantee>& guarantees) {
  const query::ExprRef& e = query::unalias(expr);
  using N = query::Guarantee::Nulls;
  if (const auto* l = e->as<query::Literal>()) {
    if (l->value.data_type().id() != arrow::TypeId::kBoolean) return kAnyOutcome;
    if (l->value.is_null()) return {false, false, true};
    return {l->value.bool_value(), !l->value.bool_value(), false};
  }
  if (const auto* b = e->as<query::BinaryExpr>()) {
    if (b->op == query::Operator::kAnd || b->op == query::Operator::kOr) {
      const Outcomes l = outcomes(b->left, guarantees), r = outcomes(b->right, guarantees);
      if (b->op == query::Operator::kAnd) {
        return {l.may_true && r.may_true, l.may_false || r.may_false, l.may_null || r.may_null};
      }
      return {l.may_true || r.may_true, l.may_false && r.may_false, l.may_null || r.may_null};
    }
    if (!query::is_comparison(b->op)) return kAnyOutcome;
    if (const auto* v = literal_of(b->right)) {
      if (const auto* g = guarantee_for(b->left, guarantees)) return compare_outcomes(*g, b->op, *v);
    }
    if (const auto* v = literal_of(b->left)) {
      auto mirrored = query::mirror(b->op);
      const auto* g = guarantee_for(b->right, guarantees);
      if (g && mirrored) return compare_outcomes(*g, *mirrored, *v);
    }
    return kAnyOutcome;
  }
  if (const auto* u = e->as<query::Unary>()) {
    if (u->kind == query::UnaryKind::kNot) {
      const Outcomes c = outcomes(u->expr, guarantees);
      return {c.may_false, c.may_true, c.may_null};
    }
    if (u->kind == query::UnaryKind::kIsNull || u->kind == query::UnaryKind::kIsNotNull) {
      const auto* g = guarantee_for(u->expr, guarantees);
      if (!g) return {true, true, false};
      Outcomes out{g->nulls != N::kNeverNull, g->nulls != N::kAlwaysNull, false};
      if (u->kind == query::UnaryKind::kIsNotNull) std::swap(out.may_true, out.may_false);
      return out;
    }
    return kAnyOutcome;
  }
  if (const auto* in = e->as<query::InList>()) {
    const auto* g = guarantee_for(in->expr, guarantees);
    if (!g) return kAnyOutcome;
    if (g->nulls == N::kAlwaysNull) return {false, false, true};
    // Whether some listed value can equal a row's value; a null in the list makes a miss null.
    bool may_match = false, list_null = false;
    for (const auto& item : in->list) {
      const auto* v = literal_of(item);
      if (!v) return kAnyOutcome;
      if (v->is_null()) {
        list_null = true;
        continue;
      }
      const Outcomes eq = compare_outcomes(*g, query::Operator::kEq, *v);
      may_match = may_match || eq.may_true;
    }
    // A miss is false, or null when the list holds a null.
    Outcomes out{may_match, !list_null, list_null || g->nulls != N::kNeverNull};
    if (in->negated) std::swap(out.may_true, out.may_false);
    return out;
  }
  if (const auto* between = e->as<query::Between>()) {
    const auto* g = guarantee_for(between->expr, guarantees);
    const auto* low = literal_of(between->low);
    const auto* high = literal_of(between->high);
    if (!g || !low || !high) return kAnyOutcome;
    const Outcomes ge = compare_outcomes(*g, query::Operator::kGtEq, *low);
    const Outcomes le = compare_outcomes(*g, query::Operator::kLtEq, *high);
    Outcomes out{ge.may_true && le.may_true, ge.may_false || le.may_false,
                 ge.may_null || le.may_null};
    if (between->negated) std::swap(out.may_true, out.may_false);
    return out;
  }
  return kAnyOutcome;
}

}  // namespace

std::vector<query::Guarantee> batch_guarantees(const Schema& predicate_projection,
                                               const arrow::RecordBatch& stats, int64_t batch,
                                               uint64_t batch_rows) {
  return guarantees_of(field_stats(field_exprs(predicate_projection), stats), batch, batch_rows);
}

std::vector<query::ExprRef> batch_predicates(const query::ExprRef& filter,
                                             const Schema& predicate_projection,
                                             const std::optional<arrow::RecordBatch>& stats,
                                             const std::vector<uint64_t>& rows_per_batch) {
  std::vector<query::ExprRef> out(rows_per_batch.size(), filter);
  // Statistics that do not describe exactly these batches are not used at all.
  if (!stats || static_cast<size_t>(stats->num_rows()) != rows_per_batch.size()) return out;
  // A projection of the table's own schema always converts; should one not, every batch keeps
  // the whole filter, which reads more rows but never answers fewer.
  auto arrow_schema = predicate_projection.to_arrow();
  if (!arrow_schema) return out;
  const query::DFSchema schema(*arrow_schema);
  const auto exprs = field_exprs(predicate_projection);
  const auto fields = field_stats(exprs, *stats);
  for (size_t b = 0; b < rows_per_batch.size(); ++b) {
    // The filter comes simplified already: only the batch's guarantees are applied and folded.
    query::SimplifyOptions options;
    options.canonicalize = false;
    options.max_cycles = 0;
    options.in_filter = true;
    options.guarantees = guarantees_of(fields, static_cast<int64_t>(b), rows_per_batch[b]);
    if (options.guarantees.empty()) continue;
    // Most batches of a selective filter are settled by their bounds alone, far cheaper than a
    // simplification: rows that can be neither false nor null pass whole, rows that cannot be
    // true are never read.
    const Outcomes can = outcomes(filter, options.guarantees);
    if (!can.may_true) {
      out[b] = query::lit(query::ScalarValue::boolean(false));
      continue;
    }
    if (!can.may_false && !can.may_null) {
      out[b] = query::lit(query::ScalarValue::boolean(true));
      continue;
    }
    if (auto simplified = query::simplify(filter, schema, options)) out[b] = std::move(*simplified);
  }
  return out;
}

namespace {

// The output layout: _rowid, _rowaddr (as configured), then the projection. Built once, when the
// node is made, so a projection that already holds a system column fails there with the
// schema's duplicate-column error, before any file is read, rather than at each batch: the
// layout is the same for every batch, and so would the failure be.
Result<arrow::SchemaRef> output_schema_of(const Schema& projection,
                                          const PushdownScanConfig& config) {
  TRY_ASSIGN(auto schema, projection.to_arrow());
  arrow::Schema out = std::move(schema);
  if (config.make_deletions_null) {
    // Deleted rows come out as nulls in every column, whatever the field says.
    std::vector<arrow::Field> fields;
    for (const auto& field : out.fields()) fields.push_back(field.with_nullable(true));
    out = arrow::Schema(std::move(fields), out.metadata());
  }
  if (config.with_row_address) {
    auto with = arrow_ext::schema_try_with_column_first(out, ROW_ADDR_FIELD());
    if (!with) return fail(TorvoError(with.error()));
    out = std::move(*with);
  }
  if (config.with_row_id) {
    auto with = arrow_ext::schema_try_with_column_first(out, ROW_ID_FIELD());
    if (!with) return fail(TorvoError(with.error()));
    out = std::move(*with);
  }
  return std::make_shared<const arrow::Schema>(std::move(out));
}

// Every row `params` selects of one reader, as one batch; `here`: its tasks run on this thread
// instead of the CPU pool's.
Result<arrow::RecordBatch> read_all(const FragmentReader& reader, const io::ReadBatchParams& params,
                                    uint32_t batch_size, bool here) {
  std::unique_ptr<file::BatchStream> stream;
  if (here) {
    TRY_ASSIGN(auto tasks, reader.read_tasks(params, std::max<uint32_t>(batch_size, 1)));
    stream = file::run_batch_tasks_here(std::move(tasks));
  } else {
    TRY_ASSIGN(stream, reader.read(params, std::max<uint32_t>(batch_size, 1)));
  }
  std::vector<arrow::RecordBatch> batches;
  while (true) {
    TRY_ASSIGN(auto batch, stream->next());
    if (!batch) break;
    batches.push_back(std::move(*batch));
  }
  if (batches.size() == 1) return std::move(batches.front());
  if (batches.empty()) return arrow::RecordBatch::make_empty(reader.output_schema());
  auto joined = arrow::compute::concat_batches(reader.output_schema(), batches);
  if (!joined) return fail(TorvoError(joined.error()));
  return std::move(*joined);
}

// One fragment being scanned: its batches, their filters, and the readers its batch reads go
// through, opened once for each set of columns and shared by the fragment's batch reads.
class PushdownFragment {
 public:
  static Result<std::shared_ptr<PushdownFragment>> open(
      const std::shared_ptr<const Dataset>& dataset, const table::Fragment& fragment,
      size_t index, const query::ExprRef& predicate, const PushdownScanConfig& config,
      std::shared_ptr<const Schema> projection, const Schema& predicate_projection) {
    auto self = std::shared_ptr<PushdownFragment>(new PushdownFragment(
        FileFragment(dataset, fragment, index), config, std::move(projection)));
    const Schema& schema = dataset->manifest().schema;
    FragmentOpenConfig open;
    open.files.reader_options = config.file_reader_options;
    TRY_ASSIGN(auto full, self->fragment_.open(schema, open));
    full.make_deletions_null = config.make_deletions_null;
    // The statistics are read first: they are what asks every data file for its legacy reader.
    TRY_ASSIGN(auto stats, legacy_read_page_stats(full, predicate_projection));
    if (full.readers().empty()) {
      return fail(TorvoError::internal("Operation does not yet support v2 fragments"));
    }
    const auto& first = full.readers().front().legacy;
    if (!first) return fail(TorvoError::internal("Operation does not yet support v2 fragments"));
    const auto& offsets = first->metadata().batch_offsets;
    self->local_ = true;
    // The batches are the first file's. Every read goes through the fragment reader by row
    // ranges, which lines up files of any batch layout, so a file cut otherwise (a column added
    // later) is read as well; only its statistics are left out.
    for (const auto& file : full.readers()) {
      if (!file.legacy) {
        return fail(TorvoError::internal("Operation does not yet support v2 fragments"));
      }
      self->local_ = self->local_ && file.legacy->object_reader()->reads_small_ranges_inline();
    }
    const size_t n = offsets.size() < 2 ? 0 : offsets.size() - 1;
    self->starts_.reserve(n);
    std::vector<uint64_t> rows;
    rows.reserve(n);
    for (size_t b = 0; b < n; ++b) {
      if (offsets[b] < 0 || offsets[b + 1] < offsets[b]) {
        return fail(TorvoError::io("the data file's batch offsets do not count up"));
      }
      // Each batch starts at its own offset; batches need not be of one size.
      self->starts_.push_back(static_cast<uint64_t>(offsets[b]));
      rows.push_back(static_cast<uint64_t>(offsets[b + 1] - offsets[b]));
    }
    self->predicates_ = batch_predicates(predicate, predicate_projection, stats, rows);
    self->rows_ = std::move(rows);
    for (const auto& p : self->predicates_) self->to_read_ += literal_bool(p) == false ? 0 : 1;
    return self;
  }

  size_t num_batches() const { return predicates_.size(); }
  // Batches the statistics do not rule out.
  size_t batches_to_read() const { return to_read_; }
  // Every file's small reads are system calls (a local file): a batch read costs less than a
  // hand-off to another thread, so its tasks run on the thread that reads the batch.
  bool local() const { return local_; }
  const query::ExprRef& predicate(size_t b) const { return predicates_[b]; }

  Result<std::optional<arrow::RecordBatch>> scan_batch(size_t b,
                                                       const arrow::SchemaRef& out_schema) {
    const query::ExprRef& p = predicates_[b];
    const auto len = static_cast<uint32_t>(rows_[b]);
    // A batch of no rows, or of none left after the deletions or the filter, gives nothing
    // rather than an empty batch: the stream passes only batches that hold rows, whichever
    // way the filter was answered, so a consumer sees the same batches either way.
    if (literal_bool(p) == false || len == 0) return std::optional<arrow::RecordBatch>();
    const io::ReadBatchParams whole = io::ReadBatchParams::Range{starts_[b], starts_[b] + len};
    if (literal_bool(p) == true) {
      TRY_ASSIGN(auto reader, reader_for(*projection_, config_.with_row_id,
                                         config_.with_row_address));
      TRY_ASSIGN(auto batch, read_all(*reader, whole, len, local_));
      if (batch.num_rows() == 0) return std::optional<arrow::RecordBatch>();
      TRY_ASSIGN(auto shaped, shape(batch, out_schema));
      return std::optional<arrow::RecordBatch>(std::move(shaped));
    }
    // The filter's own columns, with the row addresses that locate the rows passing it.
    const auto columns = sql::columns_in_expr(p);
    TRY_ASSIGN(Schema needed, project_by_names(fragment_.dataset()->manifest().schema, columns));
    TRY_ASSIGN(auto reader, reader_for(needed, config_.with_row_id, true));
    TRY_ASSIGN(auto early, read_all(*reader, whole, len, local_));
    if (early.num_rows() == 0) return std::optional<arrow::RecordBatch>();
    sql::FilterPlanner planner(early.schema());
    TRY_ASSIGN(auto physical, planner.create_physical_expr(p));
    auto value = physical->evaluate(early);
    if (!value) return fail(sql::from_query_error(value.error()));
    auto addresses = early.column_by_name(kRowAddrColumn);
    if (!addresses) return fail(TorvoError::internal("the filter's read lost its row addresses"));
    const auto& addr = addresses->as<arrow::UInt64Array>();
    std::vector<uint32_t> picked;  // positions in `early`
    if (const auto* mask = std::get_if<arrow::ArrayRef>(&*value)) {
      if ((*mask)->type().id() != arrow::TypeId::kBoolean) {
        return fail(TorvoError::internal(fmt::format(
            "Unexpected result from predicate evaluation: {}", (*mask)->to_string())));
      }
      const auto& m = (*mask)->as<arrow::BooleanArray>();
      for (int64_t i = 0; i < m.length(); ++i) {
        if (m.is_valid(i) && m.value(i) && addr.is_valid(i)) {
          picked.push_back(static_cast<uint32_t>(i));
        }
      }
    } else {
      const auto& s = std::get<query::ScalarValue>(*value);
      if (s.data_type().id() != arrow::TypeId::kBoolean) {
        return fail(TorvoError::internal(
            fmt::format("Unexpected result from predicate evaluation: {}", s.to_string())));
      }
      if (s.is_null() || !s.bool_value()) return std::optional<arrow::RecordBatch>();
      for (int64_t i = 0; i < early.num_rows(); ++i) {
        if (addr.is_valid(i)) picked.push_back(static_cast<uint32_t>(i));
      }
    }
    if (picked.empty()) return std::optional<arrow::RecordBatch>();
    arrow::RecordBatch kept = early;
    if (picked.size() != static_cast<size_t>(early.num_rows())) {
      auto taken = arrow_ext::batch_take(early, *arrow::UInt32Array::from_values(picked));
      if (!taken) return fail(TorvoError(taken.error()));
      kept = std::move(*taken);
    }
    // The other projected columns, for the kept rows only. Rows are located by their physical
    // offsets within the fragment (from the row addresses), so deleted rows before them do not
    // shift the read. A struct the filter read only part of is read again whole, not just its
    // missing children: the late read's batch replaces the column by name, and merging two
    // partial reads of one struct would rebuild it child by child for a case (a filter on one
    // child of a struct the output wants whole) that costs one column's reread of kept rows.
    std::vector<Field> rest;
    for (const auto& field : projection_->fields) {
      const Field* read = nullptr;
      for (const auto& f : needed.fields) {
        if (f.name == field.name) read = &f;
      }
      if (!read || !(*read == field)) rest.push_back(field);
    }
    std::map<std::string, arrow::ArrayRef, std::less<>> late_columns;
    if (!rest.empty()) {
      Schema late_schema;
      late_schema.fields = std::move(rest);
      late_schema.metadata = projection_->metadata;
      std::vector<uint32_t> offsets;
      offsets.reserve(picked.size());
      const auto& kept_addr = kept.column_by_name(kRowAddrColumn)->as<arrow::UInt64Array>();
      for (int64_t i = 0; i < kept.num_rows(); ++i) {
        offsets.push_back(static_cast<uint32_t>(kept_addr.value(i) & 0xFFFFFFFFull));
      }
      TRY_ASSIGN(auto late_reader, reader_for(late_schema, false, false));
      // A run of consecutive rows (the usual answer on a sorted column) reads as a range.
      const bool run = offsets.back() - offsets.front() + 1 == offsets.size();
      const io::ReadBatchParams rows =
          run ? io::ReadBatchParams(io::ReadBatchParams::Range{offsets.front(), offsets.back() + 1ull})
              : io::ReadBatchParams::indices(offsets);
      TRY_ASSIGN(auto late,
                 read_all(*late_reader, rows, static_cast<uint32_t>(offsets.size()), local_));
      if (late.num_rows() != kept.num_rows()) {
        return fail(TorvoError::internal(
            fmt::format("Attempt to merge two RecordBatch with different sizes: {} != {}",
                        kept.num_rows(), late.num_rows())));
      }
      for (int c = 0; c < late.num_columns(); ++c) {
        late_columns[late.schema()->field(c).name()] = late.column(c);
      }
    }
    std::vector<arrow::Field> fields;
    std::vector<arrow::ArrayRef> merged;
    for (int c = 0; c < kept.num_columns(); ++c) {
      const auto& f = kept.schema()->field(c);
      if (late_columns.contains(f.name())) continue;
      fields.push_back(f);
      merged.push_back(kept.column(c));
    }
    for (auto& [name, column] : late_columns) {
      fields.emplace_back(name, column->type(), true);
      merged.push_back(column);
    }
    auto joined = arrow::RecordBatch::make_unchecked(
        arrow::Schema::make(std::move(fields)), std::move(merged), kept.num_rows());
    TRY_ASSIGN(auto shaped, shape(joined, out_schema));
    return std::optional<arrow::RecordBatch>(std::move(shaped));
  }

 private:
  PushdownFragment(FileFragment fragment, PushdownScanConfig config,
                   std::shared_ptr<const Schema> projection)
      : fragment_(std::move(fragment)), config_(config), projection_(std::move(projection)) {}

  // The output layout for one batch: _rowid, _rowaddr as configured, then the projection.
  static Result<arrow::RecordBatch> shape(const arrow::RecordBatch& batch,
                                          const arrow::SchemaRef& out_schema) {
    std::vector<arrow::ArrayRef> columns;
    columns.reserve(static_cast<size_t>(out_schema->num_fields()));
    std::vector<arrow::Field> data_fields;
    std::vector<arrow::ArrayRef> data_columns;
    for (const auto& field : out_schema->fields()) {
      if (field.name() == kRowIdColumn || field.name() == kRowAddrColumn) continue;
      data_fields.push_back(field);
    }
    auto projected = arrow_ext::batch_project_by_schema(batch, arrow::Schema(data_fields));
    // The text names the whole output schema in its Arrow display (system columns included), not
    // the projection field by field: the batch is read for exactly these columns, so this can
    // only follow an internal fault, and the one-line display shows the columns as well.
    if (!projected) {
      return fail(TorvoError::internal(
          fmt::format("Failed to select schema {} from batch with schema {}\nInner error: {}",
                      out_schema->to_string(), batch.schema()->to_string(),
                      projected.error().to_string())));
    }
    size_t data = 0;
    for (const auto& field : out_schema->fields()) {
      if (field.name() == kRowIdColumn || field.name() == kRowAddrColumn) {
        auto column = batch.column_by_name(field.name());
        if (!column) {
          return fail(TorvoError::internal(
              fmt::format("the pushdown read lost its {} column", field.name())));
        }
        columns.push_back(std::move(column));
      } else {
        columns.push_back(projected->column(static_cast<int>(data++)));
      }
    }
    return arrow::RecordBatch::make_unchecked(out_schema, std::move(columns), batch.num_rows());
  }

  // A reader of this fragment for `schema` with the system columns asked for, opened once.
  Result<std::shared_ptr<const FragmentReader>> reader_for(const Schema& schema, bool row_id,
                                                           bool row_addr) {
    std::string key = fmt::format("{}{}", row_id ? 'i' : '-', row_addr ? 'a' : '-');
    for (int32_t id : ids_pre_order(schema.fields)) key += fmt::format(",{}", id);
    // Held through the open, so that batch tasks asking at once open it once.
    std::lock_guard lock(mu_);
    if (auto it = readers_.find(key); it != readers_.end()) return it->second;
    FragmentOpenConfig open;
    open.with_row_id = row_id;
    open.with_row_address = row_addr;
    open.files.reader_options = config_.file_reader_options;
    TRY_ASSIGN(auto reader, fragment_.open(schema, open));
    reader.make_deletions_null = config_.make_deletions_null;
    auto shared = std::make_shared<const FragmentReader>(std::move(reader));
    return readers_.try_emplace(key, std::move(shared)).first->second;
  }

  FileFragment fragment_;
  PushdownScanConfig config_;
  std::shared_ptr<const Schema> projection_;
  std::vector<uint64_t> starts_, rows_;
  std::vector<query::ExprRef> predicates_;
  size_t to_read_ = 0;
  bool local_ = false;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const FragmentReader>> readers_;
};

using BatchResult = Result<std::optional<arrow::RecordBatch>>;
using FragmentResult = Result<std::shared_ptr<PushdownFragment>>;

// One execution: the first fragment is opened on the pulling thread (it would only be waited
// for), the later ones prepared ahead on the reader threads and handed on in list order, so that
// opening a fragment (its metadata reads and statistics) overlaps reading the one before, bounded
// by the fragment read-ahead. Within a fragment, the batches the statistics do not rule out are
// read as parallel tasks, or on the pulling thread when they are few and local: there a read is
// a system call that costs less than handing a task to another thread and waiting for it.
class PushdownStream {
 public:
  PushdownStream(std::shared_ptr<const Dataset> dataset, table::FragmentList fragments,
                 std::shared_ptr<const Schema> projection,
                 std::shared_ptr<const Schema> predicate_projection, query::ExprRef predicate,
                 PushdownScanConfig config, arrow::SchemaRef out_schema, int partition,
                 const qe::ExecutionPlanMetricsSet& metrics)
      : dataset_(std::move(dataset)),
        fragments_(std::move(fragments)),
        projection_(std::move(projection)),
        predicate_projection_(std::move(predicate_projection)),
        predicate_(std::move(predicate)),
        config_(config),
        out_schema_(std::move(out_schema)),
        baseline_(metrics, partition),
        output_batches_(qe::MetricBuilder(metrics, partition).counter("output_batches")) {}

  query::Result<std::optional<arrow::RecordBatch>> next() {
    query::Result<std::optional<arrow::RecordBatch>> item;
    {
      auto timer = baseline_.timer();
      item = pull();
    }
    if (item && *item) output_batches_->add(1);
    return baseline_.record_poll(std::move(item));
  }

 private:
  query::Result<std::optional<arrow::RecordBatch>> pull() {
    while (true) {
      if (current_ && !batches_) {
        // Few batches of a local file: read here, in order.
        while (next_batch_ < current_->num_batches()) {
          const size_t b = next_batch_++;
          if (literal_bool(current_->predicate(b)) == false) continue;
          auto batch = current_->scan_batch(b, out_schema_);
          if (!batch) return std::unexpected(external(batch.error()));
          if (*batch) return std::move(*batch);
        }
        current_.reset();
      }
      if (batches_) {
        auto done = batches_->next();
        if (done) {
          if (!*done) {
            return std::unexpected(
                query::QueryError::internal("a batch read did not finish: " +
                                            done->error().to_string()));
          }
          auto& batch = **done;
          if (!batch) return std::unexpected(external(batch.error()));
          if (*batch) return std::move(*batch);
          continue;
        }
        batches_.reset();
        current_.reset();
      }
      auto opened = open_next();
      if (!opened) return std::unexpected(std::move(opened).error());
      if (!*opened) return std::optional<arrow::RecordBatch>();
      current_ = std::move(*opened);
      next_batch_ = 0;
      const bool here =
          current_->local() && current_->batches_to_read() <= pushdown_batches_read_here();
      if (here) continue;  // read above
      batches_.emplace(
          reader_pool(), std::max<size_t>(1, config_.batch_readahead),
          [this, fragment = current_]() -> std::optional<runtime::Buffered<BatchResult>::Job> {
            // Batches the statistics rule out start no task.
            while (next_batch_ < fragment->num_batches() &&
                   literal_bool(fragment->predicate(next_batch_)) == false) {
              ++next_batch_;
            }
            if (next_batch_ == fragment->num_batches()) return std::nullopt;
            const size_t b = next_batch_++;
            return [fragment, b, schema = out_schema_]() -> BatchResult {
              return fragment->scan_batch(b, schema);
            };
          },
          config_.ordered_output ? runtime::BufferedOrder::kOrdered
                                 : runtime::BufferedOrder::kUnordered);
    }
  }

  FragmentResult open_fragment(size_t i) const {
    return PushdownFragment::open(dataset_, (*fragments_)[i], i, predicate_, config_, projection_,
                                  *predicate_projection_);
  }

  // The next fragment in list order; null after the last.
  query::Result<std::shared_ptr<PushdownFragment>> open_next() {
    if (!started_) {
      started_ = true;
      if (fragments_->empty()) return std::shared_ptr<PushdownFragment>();
      next_fragment_ = 1;
      if (fragments_->size() > 1) {
        // The later fragments open on the reader threads while this one is read: opening reads
        // a fragment's file metadata, which would otherwise stall the stream at each fragment's
        // start; the batches still come out one fragment after another, in order.
        opens_.emplace(
            reader_pool(), std::max<size_t>(1, config_.fragment_readahead),
            [this]() -> std::optional<runtime::Buffered<FragmentResult>::Job> {
              if (next_fragment_ == fragments_->size()) return std::nullopt;
              const size_t i = next_fragment_++;
              return [this, i]() -> FragmentResult { return open_fragment(i); };
            },
            runtime::BufferedOrder::kOrdered);
      }
      auto first = open_fragment(0);
      if (!first) return std::unexpected(external(first.error()));
      return std::move(*first);
    }
    if (!opens_) return std::shared_ptr<PushdownFragment>();
    auto opened = opens_->next();
    if (!opened) return std::shared_ptr<PushdownFragment>();
    if (!*opened) {
      return std::unexpected(query::QueryError::internal("a fragment open did not finish: " +
                                                         opened->error().to_string()));
    }
    if (!**opened) return std::unexpected(external((**opened).error()));
    return std::move(***opened);
  }

  std::shared_ptr<const Dataset> dataset_;
  table::FragmentList fragments_;
  std::shared_ptr<const Schema> projection_;
  std::shared_ptr<const Schema> predicate_projection_;
  query::ExprRef predicate_;
  PushdownScanConfig config_;
  arrow::SchemaRef out_schema_;
  qe::BaselineMetrics baseline_;
  qe::MetricRef output_batches_;

  bool started_ = false;
  size_t next_fragment_ = 0;
  size_t next_batch_ = 0;
  std::shared_ptr<PushdownFragment> current_;
  // Last, so that they go first: dropping them waits for the jobs that use the fields above.
  std::optional<runtime::Buffered<FragmentResult>> opens_;
  std::optional<runtime::Buffered<BatchResult>> batches_;
};

}  // namespace

TorvoPushdownScanExec::TorvoPushdownScanExec(qe::PlanProperties props,
                                             std::shared_ptr<const Dataset> dataset,
                                             table::FragmentList fragments,
                                             std::shared_ptr<const Schema> projection,
                                             std::shared_ptr<const Schema> predicate_projection,
                                             query::ExprRef predicate, PushdownScanConfig config)
    : ExecBase(std::move(props)),
      dataset_(std::move(dataset)),
      fragments_(std::move(fragments)),
      projection_(std::move(projection)),
      predicate_projection_(std::move(predicate_projection)),
      predicate_(std::move(predicate)),
      config_(config) {}

Result<std::shared_ptr<const TorvoPushdownScanExec>> TorvoPushdownScanExec::make(
    std::shared_ptr<const Dataset> dataset, table::FragmentList fragments,
    std::shared_ptr<const Schema> projection, query::ExprRef predicate,
    PushdownScanConfig config) {
  // A read-ahead of 0 would read nothing ahead and never start: at least one batch and one
  // fragment are read at a time.
  config.batch_readahead = std::max<size_t>(1, config.batch_readahead);
  config.fragment_readahead = std::max<size_t>(1, config.fragment_readahead);
  const auto columns = sql::columns_in_expr(predicate);
  const Schema& schema = dataset->manifest().schema;
  auto needed = project_by_names(schema, columns);
  if (!needed) {
    return fail(TorvoError::invalid_input(fmt::format(
        "Filter predicate '{}' references columns {}, but some of them were not found in the "
        "dataset schema: {}\nInner error: {}",
        predicate->to_string(), fmt::join(columns, ", "), schema.debug_string(),
        needed.error().to_string())));
  }
  TRY_ASSIGN(auto out_schema, output_schema_of(*projection, config));
  qe::PlanProperties props(qe::EquivalenceProperties(out_schema),
                           qe::Partitioning::unknown(1), qe::EmissionType::kIncremental,
                           qe::Boundedness::kBounded);
  return std::shared_ptr<const TorvoPushdownScanExec>(new TorvoPushdownScanExec(
      std::move(props), std::move(dataset), std::move(fragments), std::move(projection),
      std::make_shared<const Schema>(std::move(*needed)), std::move(predicate), config));
}

namespace {

std::string reader_options_debug(const std::optional<file::FileReaderOptions>& options) {
  if (!options) return "None";
  return "Some(" + file::debug_text(*options) + ")";
}

}  // namespace

std::string TorvoPushdownScanExec::debug_string() const {
  std::vector<std::string> names;
  for (const auto& f : projection_->fields) names.push_back(f.name);
  const auto& c = config_;
  return fmt::format(
      "TorvoPushdownScanExec {{ dataset: {}, fragments: {}, projection: [{}], "
      "predicate_projection: {}, predicate: {}, config: ScanConfig {{ batch_readahead: {}, "
      "fragment_readahead: {}, with_row_id: {}, with_row_address: {}, make_deletions_null: "
      "{}, ordered_output: {}, file_reader_options: {} }}, output_schema: {}, properties: {}, "
      "metrics: {} }}",
      dataset_->base().as_str(), fragments_->size(), fmt::join(names, ", "),
      predicate_projection_->debug_string(), predicate_->to_string(), c.batch_readahead,
      c.fragment_readahead, c.with_row_id, c.with_row_address, c.make_deletions_null,
      c.ordered_output, reader_options_debug(c.file_reader_options), schema()->to_string(),
      properties_debug_text(props_), metrics_debug_text(metrics_));
}

std::string TorvoPushdownScanExec::fmt_as(qe::DisplayFormatType format) const {
  std::vector<std::string> names;
  for (const auto& f : projection_->fields) names.push_back(f.name);
  const char* pattern =
      format == qe::DisplayFormatType::kTreeRender
          ? "TorvoPushdownScan\nuri={}\nprojection=[{}]\npredicate={}\nrow_id={}\nrow_addr={}\n"
            "ordered={}"
          : "TorvoPushdownScan: uri={}, projection=[{}], predicate={}, row_id={}, row_addr={}, "
            "ordered={}";
  return fmt::format(fmt::runtime(pattern), dataset_->base().child("data").as_str(),
                     fmt::join(names, ", "), predicate_->to_string(), config_.with_row_id,
                     config_.with_row_address, config_.ordered_output);
}

query::Result<qe::ExecutionPlanRef> TorvoPushdownScanExec::with_new_children(
    std::vector<qe::ExecutionPlanRef> children) const {
  if (!children.empty()) {
    return std::unexpected(
        query::QueryError::internal("TorvoPushdownScanExec does not accept children"));
  }
  return qe::ExecutionPlanRef(shared_from_this());
}

query::Result<qe::SendableRecordBatchStream> TorvoPushdownScanExec::execute(
    int partition, const qe::TaskContextRef&) const {
  auto stream = std::make_shared<PushdownStream>(dataset_, fragments_, projection_,
                                                 predicate_projection_, predicate_, config_,
                                                 schema(), partition, metrics_);
  return qe::SendableRecordBatchStream(
      std::make_unique<qe::FunctionStream>(schema(), [stream]() { return stream->next(); }));
}

query::Result<qe::Statistics> TorvoPushdownScanExec::partition_statistics(
    std::optional<int> partition) const {
  if (partition && *partition >= 1) {
    return std::unexpected(query::QueryError::internal(fmt::format(
        "Assertion failed: idx < partition_count: Invalid partition index: {}, the partition "
        "count is {}",
        *partition, 1)));
  }
  return qe::Statistics::new_unknown(*schema());
}

}  // namespace torvo::scan
