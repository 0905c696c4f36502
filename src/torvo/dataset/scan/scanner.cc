#include "torvo/dataset/scan/scanner.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "platform/arrow/compute/concat.h"
#include "platform/base/ascii.h"
#include "platform/query/exec/aggregate.h"
#include "platform/query/exec/sort.h"
#include "torvo/cache/object_keyed_cache.h"
#include "torvo/core/field_path.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/blob_read.h"
#include "torvo/dataset/fragment_reader.h"
#include "torvo/dataset/scan/filter_template.h"
#include "torvo/dataset/scan/fts_search.h"
#include "torvo/dataset/scan/plan_projection.h"
#include "torvo/dataset/scan/pushdown_plan.h"
#include "torvo/dataset/scan/row_selection.h"
#include "torvo/dataset/scan/scalar_index_exec.h"
#include "torvo/dataset/scan/scan_indexes.h"
#include "torvo/dataset/scan/scan_request.h"
#include "torvo/dataset/scan/vector_search.h"
#include "torvo/dataset/take/plan_rules.h"
#include "torvo/sql/exec_nodes.h"
#include "torvo/sql/planner.h"
#include "torvo/sql/projection_plan.h"
#include "torvo/sql/query_error.h"
#include "torvo/sql/session.h"

namespace torvo::scan {

namespace qe = query::exec;

namespace {

// The row columns a filter may name besides the table's own: the four every row carries, then
// _rowoffset, which only a scan computes (an unknown column's error lists them in this order).
std::array<const arrow::Field*, 5> row_meta_fields() {
  return {&ROW_ID_FIELD(), &ROW_ADDR_FIELD(), &ROW_LAST_UPDATED_AT_VERSION_FIELD(),
          &ROW_CREATED_AT_VERSION_FIELD(), &ROW_OFFSET_FIELD()};
}

}  // namespace

Result<arrow::SchemaRef> filter_schema(const Dataset& dataset) {
  const Schema& own = dataset.manifest().schema;
  // Converted as it is when no column is a blob v2 one (no copy to describe them in).
  const bool blobs = std::any_of(own.fields.begin(), own.fields.end(),
                                 [](const Field& f) { return f.is_blob_v2(); });
  std::optional<Schema> described;
  if (blobs) described = with_blob_descriptions(own);
  const Schema& table = described ? *described : own;
  // Made once per version and kept: sized for the row columns at once, so that no growth
  // doubles it, and each field converted into its place (as Schema::to_arrow would, without
  // the copy out of that schema).
  const auto meta = row_meta_fields();
  std::vector<arrow::Field> fields;
  fields.reserve(table.fields.size() + meta.size());
  for (const Field& f : table.fields) {
    TRY_ASSIGN(arrow::Field converted, f.to_arrow());
    fields.push_back(std::move(converted));
  }
  for (const auto* f : meta) {
    for (const auto& existing : fields) {
      if (existing.name() == f->name()) {
        return fail(TorvoError::invalid_input(
            fmt::format("Table already has a column named {}", f->name())));
      }
    }
    fields.push_back(*f);
  }
  return arrow::Schema::make(std::move(fields), table.metadata);
}

namespace {

Result<query::ExprRef> optimize_filter(const sql::FilterPlanner& planner,
                                       const query::ExprRef& expr, std::string_view filter) {
  const auto& schema = planner.schema();
  // Coerced and simplified before its type is checked: the type checked is that of the
  // expression the read evaluates, operand types reconciled.
  auto optimized = planner.optimize_expr(expr);
  if (!optimized) {
    return fail(TorvoError::invalid_input(fmt::format("Error optimizing sql filter: {} ({})",
                                                      filter, optimized.error().to_string())));
  }
  TRY_ASSIGN(auto physical, planner.create_physical_expr(*optimized));
  auto type = physical->data_type(*schema);
  if (!type) return fail(sql::from_query_error(type.error()));
  if (*type != arrow::DataType::boolean()) {
    return fail(TorvoError::invalid_input(
        fmt::format("The filter {} does not return a boolean", expr->to_string())));
  }
  return *optimized;
}

Result<query::ExprRef> parse_and_optimize(const sql::FilterPlanner& planner,
                                          std::string_view filter) {
  TRY_ASSIGN(auto expr, planner.parse_filter(filter));
  return optimize_filter(planner, expr, filter);
}

// An index search planned for a filter template, with the slot each of its values came from:
// a later filter of the template searches the same indexes with its own values in their places.
// Made only of range and equality searches over a filter whose literals stand bare (no cast or
// call around them): the split then takes each literal's value as it is, since it has the
// column's type already, so another value of that type makes the same search with that value.
// Any other search is split afresh.
class IndexSearchTemplate {
 public:
  // Nullopt when `filter` (what `planned` was split from) holds more than columns, literals and
  // operators, or when a value of `planned` is not exactly one of `values` (the template's slot
  // values, in slot order).
  static std::optional<IndexSearchTemplate> make(const query::ExprRef& filter,
                                                 const index::ScalarIndexExprRef& planned,
                                                 const std::vector<query::ScalarValue>& values) {
    bool bare = true;
    query::visit(filter, [&](const query::ExprRef& e) {
      bare = e->as<query::Column>() || e->as<query::Literal>() || e->as<query::Alias>() ||
             e->as<query::BinaryExpr>() || e->as<query::Unary>() || e->as<query::Between>() ||
             e->as<query::InList>() || e->as<query::Like>();
      return bare;
    });
    if (!bare) return std::nullopt;
    IndexSearchTemplate out;
    out.planned_ = planned;
    bool ok = true;
    const bool walked = walk(*planned, [&](const query::ScalarValue& value) {
      std::optional<size_t> match;
      for (size_t i = 0; i < values.size(); ++i) {
        if (!(values[i] == value)) continue;
        if (match) ok = false;
        match = i;
      }
      if (!match) ok = false;
      if (ok) out.slots_.push_back(*match);
      return ok;
    });
    if (!walked || !ok) return std::nullopt;
    return out;
  }

  // The search with `values` (the slot values of another filter of the template) in its
  // places; nullopt when one is not of the type its place took.
  std::optional<index::ScalarIndexExprRef> bind(
      const std::vector<query::ScalarValue>& values) const {
    size_t next = 0;
    bool ok = true;
    auto take = [&](const query::ScalarValue& planned) -> const query::ScalarValue& {
      const size_t slot = next < slots_.size() ? slots_[next] : values.size();
      ++next;
      if (slot >= values.size() || values[slot].is_null() ||
          values[slot].data_type() != planned.data_type()) {
        ok = false;
        return planned;
      }
      return values[slot];
    };
    auto bound = rebuild(planned_, take);
    if (!ok || next != slots_.size()) return std::nullopt;
    return bound;
  }

 private:
  // Calls `visit` on each value of the searches in tree order; false when a search is of
  // another kind or `visit` refuses.
  template <class Visit>
  static bool walk(const index::ScalarIndexExpr& e, Visit&& visit) {
    if (const auto* n = std::get_if<index::ScalarIndexExpr::Not>(&e.node)) {
      return walk(*n->child, visit);
    }
    if (const auto* a = std::get_if<index::ScalarIndexExpr::And>(&e.node)) {
      return walk(*a->left, visit) && walk(*a->right, visit);
    }
    if (const auto* o = std::get_if<index::ScalarIndexExpr::Or>(&e.node)) {
      return walk(*o->left, visit) && walk(*o->right, visit);
    }
    const auto& search = std::get<index::ScalarIndexSearch>(e.node);
    const auto* q = dynamic_cast<const index::SargableQuery*>(search.query.get());
    if (q == nullptr) return false;
    if (const auto* r = std::get_if<index::SargableQuery::Range>(&q->variant())) {
      for (const auto* b : {&r->lower, &r->upper}) {
        if (!b->bounded()) continue;
        if (b->value.is_null() || !visit(b->value)) return false;
      }
      return true;
    }
    if (const auto* eq = std::get_if<index::SargableQuery::Equals>(&q->variant())) {
      return !eq->value.is_null() && visit(eq->value);
    }
    return false;
  }

  template <class Take>
  static index::ScalarIndexExprRef rebuild(const index::ScalarIndexExprRef& e, Take& take) {
    using Expr = index::ScalarIndexExpr;
    if (const auto* n = std::get_if<Expr::Not>(&e->node)) {
      return std::make_shared<const Expr>(Expr{Expr::Not{rebuild(n->child, take)}});
    }
    if (const auto* a = std::get_if<Expr::And>(&e->node)) {
      auto left = rebuild(a->left, take);
      return std::make_shared<const Expr>(
          Expr{Expr::And{std::move(left), rebuild(a->right, take)}});
    }
    if (const auto* o = std::get_if<Expr::Or>(&e->node)) {
      auto left = rebuild(o->left, take);
      return std::make_shared<const Expr>(Expr{Expr::Or{std::move(left), rebuild(o->right, take)}});
    }
    const auto& search = std::get<index::ScalarIndexSearch>(e->node);
    const auto& q = static_cast<const index::SargableQuery&>(*search.query);
    index::ScalarQueryRef query;
    if (const auto* r = std::get_if<index::SargableQuery::Range>(&q.variant())) {
      auto bound = [&](const index::RangeBound& b) {
        return b.bounded() ? index::RangeBound{b.kind, take(b.value)} : b;
      };
      auto lower = bound(r->lower);
      query = index::SargableQuery::range(std::move(lower), bound(r->upper));
    } else {
      query = index::SargableQuery::equals(
          take(std::get<index::SargableQuery::Equals>(q.variant()).value));
    }
    return std::make_shared<const Expr>(Expr{index::ScalarIndexSearch{
        search.column, search.index_name, std::move(query), search.needs_recheck}});
  }

  index::ScalarIndexExprRef planned_;
  std::vector<size_t> slots_;  // per value of the searches, in tree order
};

// A scan planned for a filter template and the rest of its request: what a later request of
// the same shape plans the same way, so that only its literals are put in. Kept with the
// version's filter schemas, so nothing kept outlives the version.
struct KeptScan {
  std::shared_ptr<const FilterTemplate> filter;
  // The request's shape.
  std::vector<std::string> columns;
  bool with_row_id = false;
  bool with_row_address = false;
  bool limited = false;
  bool offset = false;
  std::optional<uint32_t> batch_size;
  std::optional<uint64_t> fragment_readahead;
  std::optional<uint64_t> io_buffer_size;
  EarlyRead early_read = EarlyRead::kAll;
  std::vector<int32_t> late_field_ids;
  std::optional<std::vector<table::Fragment>> fragments;
  bool use_scalar_index = true;
  bool allow_pushdown_scan = true;
  // The read's options but for its filters and its range after the filter.
  FilteredReadOptions read;
  // The index search when the whole filter went to it (no filter left over for the read).
  std::optional<IndexSearchTemplate> search;
  // The read's layout, for a read of the same kind of store with no refine filter.
  std::string scheme;
  std::shared_ptr<const FilteredReadExec::Setup> layout;

  bool serves(const ScanRequest& r, const FilterTemplate* from) const {
    return from == filter.get() && r.columns == columns && r.with_row_id == with_row_id &&
           r.with_row_address == with_row_address && r.limit.has_value() == limited &&
           r.offset.has_value() == offset && r.batch_size == batch_size &&
           r.fragment_readahead == fragment_readahead && r.io_buffer_size == io_buffer_size &&
           r.early_read == early_read && r.late_field_ids == late_field_ids &&
           r.use_scalar_index == use_scalar_index && r.allow_pushdown_scan == allow_pushdown_scan &&
           r.fragments == fragments;
  }
};

// The kept scans of one version, the oldest making room for a new one. Thread-safe.
class KeptScans {
 public:
  std::shared_ptr<const KeptScan> find(const ScanRequest& r, const FilterTemplate* from) const {
    std::lock_guard lock(mu_);
    for (const auto& kept : kept_) {
      if (kept->serves(r, from)) return kept;
    }
    return nullptr;
  }
  void insert(std::shared_ptr<const KeptScan> scan) const {
    std::lock_guard lock(mu_);
    if (kept_.size() >= kMax) kept_.pop_front();
    kept_.push_back(std::move(scan));
  }

 private:
  static constexpr size_t kMax = 32;
  mutable std::mutex mu_;
  mutable std::deque<std::shared_ptr<const KeptScan>> kept_;
};

// Requests whose plan is a filtered read (with its index search) and nothing above it, over the
// version's own indexes, with a filter given as SQL text (or its shape) alone.
bool keepable(const ScanRequest& r) {
  return (r.filter || r.shaped_filter) && !r.filter_expr && !r.substrait_filter &&
         r.blob_handling.kind == BlobReadMode::Kind::kBlobsDescriptions && r.ordering.empty() &&
         !r.expressions && !r.include_deleted_rows && !r.strict_batch_size && !r.nearest &&
         !r.full_text_query && !r.query_filter && !r.aggregate && !r.indexes;
}

// A version's filter schema in both forms. The manifest never changes, so they are made once
// per manifest object; a new version comes with a new one.
struct FilterSchemas {
  FilterSchemas(arrow::SchemaRef a, std::shared_ptr<const Schema> c)
      : arrow(std::move(a)), converted(std::move(c)) {}
  arrow::SchemaRef arrow;
  std::shared_ptr<const Schema> converted;  // null when it does not convert
  // Filters planned against this version, by shape.
  mutable FilterTemplates templates;
  // Scans planned against this version, by the shape of their request and filter.
  mutable KeptScans scans;
};

// Schema::try_from_arrow(*filter_schema(dataset)) where the planner looks at it (names, types,
// fresh ids in tree order), built from the version's own schema: the round trip through Arrow
// was most of a first query's planning. Called once filter_schema() has succeeded, so the names
// are known to be free.
Result<Schema> converted_filter_schema(const Dataset& dataset) {
  Schema schema = with_blob_descriptions(dataset.manifest().schema);
  const auto meta = row_meta_fields();
  schema.fields.reserve(schema.fields.size() + meta.size());
  for (const auto* f : meta) {
    TRY_ASSIGN(Field field, Field::try_from_arrow(*f));
    schema.fields.push_back(std::move(field));
  }
  for (Field& f : schema.fields) f.reset_ids();
  TRY(Schema::assign_field_ids(schema.fields));
  return schema;
}

Result<std::shared_ptr<const FilterSchemas>> filter_schemas(const Dataset& dataset) {
  // Never destroyed: entries may outlive, at exit, what their values point into.
  static auto& cache = *new ObjectKeyedCache<table::Manifest, FilterSchemas>(16);
  const auto manifest = dataset.manifest_ptr();
  if (auto hit = cache.find(manifest)) return hit;
  TRY_ASSIGN(auto arrow, filter_schema(dataset));
  auto converted = converted_filter_schema(dataset);
  auto out = std::make_shared<const FilterSchemas>(
      arrow, converted ? std::make_shared<const Schema>(std::move(*converted)) : nullptr);
  cache.insert(manifest, out);
  return out;
}

// The filter planned against the version, its literals put into the plan of an earlier query
// of the same shape when there is one. `bound`, when given, is set to the template the filter
// was put together from, if any.
Result<query::ExprRef> planned_filter(const FilterSchemas& schemas, const std::string& filter,
                                      std::shared_ptr<const BoundFilter>* bound = nullptr) {
  auto shape = filter_shape(filter);
  if (shape) {
    if (auto hit = schemas.templates.bind_filter(*shape)) {
      query::ExprRef expr = hit->expr;
      if (bound) *bound = std::make_shared<const BoundFilter>(std::move(*hit));
      return expr;
    }
  }
  TRY_ASSIGN(auto planned,
             parse_and_optimize(sql::FilterPlanner(schemas.arrow, schemas.converted), filter));
  if (shape) {
    auto kept = schemas.templates.insert(*shape, planned);
    if (bound && kept) *bound = std::make_shared<const BoundFilter>(std::move(*kept));
  }
  return planned;
}

// planned_filter for a shape of plain comparisons (`clauses`, from plain_comparisons): its
// expression is built as the planner reads its text, without writing or parsing the text. Any
// failure plans the text instead, which fails as a filter given as text fails.
Result<query::ExprRef> planned_filter(const FilterSchemas& schemas, const FilterShape& shape,
                                      const std::vector<sql::ColumnComparison>& clauses,
                                      std::shared_ptr<const BoundFilter>* bound) {
  if (auto hit = schemas.templates.bind_filter(shape)) {
    query::ExprRef expr = hit->expr;
    *bound = std::make_shared<const BoundFilter>(std::move(*hit));
    return expr;
  }
  const sql::FilterPlanner planner(schemas.arrow, schemas.converted);
  std::optional<query::ExprRef> planned;
  if (auto parsed = planner.comparisons_filter(clauses)) {
    if (auto optimized = optimize_filter(planner, *parsed, {})) planned = std::move(*optimized);
  }
  if (!planned) {
    auto text = filter_text(shape);
    if (!text) {
      return fail(TorvoError::invalid_input(
          "the literals of a filter's shape do not match its markers in number and kind"));
    }
    TRY_ASSIGN(planned, parse_and_optimize(planner, *text));
  }
  if (auto kept = schemas.templates.insert(shape, *planned)) {
    *bound = std::make_shared<const BoundFilter>(std::move(*kept));
  }
  return std::move(*planned);
}

}  // namespace

Result<query::ExprRef> version_filter(const Dataset& dataset, const std::string& filter) {
  TRY_ASSIGN(auto schemas, filter_schemas(dataset));
  return planned_filter(*schemas, filter);
}

Result<query::ExprRef> filter_to_expression(std::string_view filter,
                                            const arrow::SchemaRef& schema) {
  return parse_and_optimize(sql::FilterPlanner(schema), filter);
}

namespace {

// The columns the request's searches add to their rows.
std::vector<std::string> search_columns(const ScanRequest& request) {
  std::vector<std::string> out;
  if (request.nearest) out.emplace_back("_distance");
  if (request.full_text_query) out.emplace_back("_score");
  return out;
}

// filter_schema() and the searches' own columns (those the table has no column of that name for).
Result<arrow::SchemaRef> search_filter_schema(const Dataset& dataset,
                                              const std::vector<std::string>& columns) {
  TRY_ASSIGN(auto schema, filter_schema(dataset));
  std::vector<arrow::Field> fields = schema->fields();
  for (const auto& column : columns) {
    if (!schema->find_field(column)) fields.emplace_back(column, arrow::DataType::float32(), true);
  }
  if (fields.size() == schema->fields().size()) return schema;
  return arrow::Schema::make(std::move(fields), schema->metadata());
}

void split_conjunction(const query::ExprRef& expr, std::vector<query::ExprRef>& out) {
  if (const auto* b = expr->as<query::BinaryExpr>(); b && b->op == query::Operator::kAnd) {
    split_conjunction(b->left, out);
    split_conjunction(b->right, out);
    return;
  }
  out.push_back(expr);
}

}  // namespace

std::optional<query::ExprRef> SearchFilter::whole() const {
  if (before && after) return query::and_(*before, *after);
  return before ? before : after;
}

Result<SearchFilter> search_filter(const Dataset& dataset, const ScanRequest& request) {
  SearchFilter out;
  if (!request.filter && !request.filter_expr) return out;
  const std::vector<std::string> columns = search_columns(request);
  auto names_search_column = [&](const std::vector<std::string>& names) {
    return std::any_of(columns.begin(), columns.end(), [&](const std::string& c) {
      return std::find(names.begin(), names.end(), c) != names.end();
    });
  };
  std::optional<query::ExprRef> whole;
  if (request.filter) {
    // A filter whose text holds no search column's name is planned as any filter of the version.
    const bool may_name = std::any_of(columns.begin(), columns.end(), [&](const std::string& c) {
      return request.filter->find(c) != std::string::npos;
    });
    if (may_name) {
      TRY_ASSIGN(auto schema, search_filter_schema(dataset, columns));
      TRY_ASSIGN(whole, filter_to_expression(*request.filter, schema));
    } else {
      TRY_ASSIGN(whole, version_filter(dataset, *request.filter));
    }
  }
  if (request.filter_expr) {
    TRY_ASSIGN(auto schema, search_filter_schema(dataset, columns));
    TRY_ASSIGN(auto e, check_filter_expression(*request.filter_expr, schema));
    whole = whole ? query::and_(*whole, e) : e;
  }
  std::vector<query::ExprRef> terms;
  split_conjunction(*whole, terms);
  for (auto& term : terms) {
    auto& side = names_search_column(sql::columns_in_expr(term)) ? out.after : out.before;
    side = side ? query::and_(*side, term) : term;
  }
  // Kept whole when nothing is split off: the planned filter object stays the one planned.
  if (!out.after) out.before = whole;
  return out;
}

namespace {

// `column IN (v1, ..., vn)` over a column of the schema, with more items than the simplifier
// spells out as comparisons, each a non-null literal of the column's own type: the form
// planning gives such a list, so it is taken as it is. A merge joining through its key's index
// hands the scan one of these with a thousand keys, where planning would cost more than the
// search.
bool planned_in_list(const query::Expr& filter, const arrow::Schema& schema) {
  const auto* in = filter.as<query::InList>();
  if (in == nullptr || in->list.size() <= 3) return false;
  const auto* column = in->expr->as<query::Column>();
  if (column == nullptr || column->relation) return false;
  const std::optional<int> at = schema.find_index(column->name);
  if (!at) return false;
  const arrow::DataType& type = schema.fields()[static_cast<size_t>(*at)].type();
  return std::all_of(in->list.begin(), in->list.end(), [&](const query::ExprRef& item) {
    const auto* l = item->as<query::Literal>();
    return l != nullptr && !l->metadata && !l->value.is_null() && l->value.data_type() == type;
  });
}

}  // namespace

// A caller's expression goes through the same checks as a text filter: unchecked, one that is
// not Boolean or whose operand types differ would fail only batch by batch inside the read.
Result<query::ExprRef> check_filter_expression(const query::ExprRef& filter,
                                               const arrow::SchemaRef& schema) {
  if (planned_in_list(*filter, *schema)) return filter;
  sql::FilterPlanner planner(schema);
  return optimize_filter(planner, filter, filter->to_string());
}

namespace {

// The table's schema as the base of expression projections.
class TableBase final : public ProjectionBase {
 public:
  explicit TableBase(std::shared_ptr<const Dataset> dataset) : dataset_(std::move(dataset)) {}
  std::string debug_string() const override { return dataset_->uri(); }
  const Schema& schema() const override { return dataset_->manifest().schema; }

 private:
  std::shared_ptr<const Dataset> dataset_;
};

bool selects(const Field& field, const std::unordered_set<int32_t>& ids) {
  if (ids.contains(field.id)) return true;
  for (const auto& child : field.children) {
    if (selects(child, ids)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> read_columns(const sql::ProjectionPlan& plan, const Schema& schema) {
  std::vector<std::string> out;
  for (const auto& f : schema.fields) {
    if (selects(f, plan.physical_projection.field_ids)) out.push_back(f.name);
  }
  if (plan.physical_projection.with_row_id) out.emplace_back(kRowIdColumn);
  if (plan.physical_projection.with_row_addr) out.emplace_back(kRowAddrColumn);
  if (plan.must_add_row_offset) out.emplace_back(kRowOffsetColumn);
  if (plan.physical_projection.with_row_last_updated_at_version) {
    out.emplace_back(kRowLastUpdatedAtVersionColumn);
  }
  if (plan.physical_projection.with_row_created_at_version) {
    out.emplace_back(kRowCreatedAtVersionColumn);
  }
  return out;
}

// The flags ask for the row columns as the last of the output, in the older style of request:
// one the columns name too is moved there rather than left where named, so that a request gives
// the same output whether its columns come as names or as expressions (project_expressions).
void append_row_columns(std::vector<std::string>& columns, const ScanRequest& request) {
  for (auto [wanted, name] : {std::pair{request.with_row_id, kRowIdColumn},
                              std::pair{request.with_row_address, kRowAddrColumn}}) {
    if (!wanted) continue;
    std::erase(columns, std::string(name));
    columns.emplace_back(name);
  }
}

Result<sql::ProjectionPlan> expression_projection(
    std::shared_ptr<const Dataset> dataset,
    const std::vector<std::pair<std::string, std::string>>& expressions) {
  return sql::ProjectionPlan::from_expressions(std::make_shared<TableBase>(std::move(dataset)),
                                               expressions);
}

Result<qe::ExecutionPlanRef> project_expressions(const sql::ProjectionPlan& projection,
                                                 const ScanRequest& request,
                                                 qe::ExecutionPlanRef input,
                                                 std::string_view score_column) {
  TRY_ASSIGN(auto exprs, projection.to_physical_exprs(*input->schema()));
  if (!score_column.empty() && std::none_of(exprs.begin(), exprs.end(), [&](const auto& pair) {
        return pair.second == score_column;
      })) {
    auto score = qe::col(std::string(score_column), *input->schema());
    if (!score) return fail(sql::from_query_error(score.error()));
    exprs.emplace_back(std::move(*score), std::string(score_column));
  }
  // A column the flags ask for comes last, after the score column, _rowid before _rowaddr; one
  // the expressions name is moved there too, as for a request by names (append_row_columns).
  auto move_output_last = [&](std::string_view name, std::string_view flag) -> Result<void> {
    auto it = std::find_if(exprs.begin(), exprs.end(),
                           [&](const auto& pair) { return pair.second == name; });
    if (it == exprs.end()) {
      return fail(TorvoError::internal(
          fmt::format("user specified {} but the {} column was not in the output", flag, name)));
    }
    std::rotate(it, it + 1, exprs.end());
    return {};
  };
  if (request.with_row_id) TRY(move_output_last(kRowIdColumn, "with_row_id"));
  if (request.with_row_address) TRY(move_output_last(kRowAddrColumn, "with_row_address"));
  auto node = qe::ProjectionExec::make(std::move(exprs), std::move(input));
  if (!node) return fail(sql::from_query_error(node.error()));
  return qe::ExecutionPlanRef(*node);
}

namespace {

// The aggregation node computes count, min and max of one argument each (count of none counts
// the rows), skipping nulls. The settings of a call that would change its answer beyond that are
// refused by name rather than passed over. DISTINCT leaves a minimum or a maximum as it is, and
// the order the rows come in changes none of the three.
Result<void> check_aggregate_call(const query::AggregateFunction& f, const query::Expr& call) {
  const auto refuse = [&](std::string_view why) -> Result<void> {
    return fail(TorvoError::not_supported(
        fmt::format("Aggregate {} is not supported: {}", call.to_string(), why)));
  };
  if (f.distinct && f.func == query::AggregateKind::kCount) {
    return refuse("a count of distinct values");
  }
  if (f.filter) return refuse("a FILTER clause");
  if (f.null_treatment == query::NullTreatment::kRespectNulls) return refuse("RESPECT NULLS");
  if (f.args.size() > 1) return refuse("more than one argument");
  if (f.args.empty() && f.func != query::AggregateKind::kCount) return refuse("no argument");
  return {};
}

}  // namespace

Result<qe::ExecutionPlanRef> plan_aggregate(const ScanAggregate& aggregate,
                                            qe::ExecutionPlanRef input) {
  const auto schema = input->schema();
  sql::FilterPlanner planner(schema);
  std::vector<qe::AggregateExec::NamedExpr> group_by;
  for (const auto& expr : aggregate.group_by) {
    TRY_ASSIGN(auto physical, planner.create_physical_expr(expr));
    group_by.emplace_back(std::move(physical), expr->to_string());
  }
  std::vector<qe::AggregateExprRef> aggregates;
  for (const auto& expr : aggregate.aggregates) {
    TRY_ASSIGN(auto coerced, coerce_aggregate_expr(expr, schema));
    // The outermost alias names the column; without one, the call's text does.
    const auto* outer = coerced->as<query::Alias>();
    std::string name = outer ? outer->name : coerced->to_string();
    const query::Expr* call = coerced.get();
    while (const auto* a = call->as<query::Alias>()) call = a->expr.get();
    const auto& f = *call->as<query::AggregateFunction>();
    TRY(check_aggregate_call(f, *call));
    query::PhysicalExprRef arg;
    if (f.args.empty()) {
      TRY_ASSIGN(arg, planner.create_physical_expr(query::lit(query::ScalarValue::int64(1))));
    } else {
      TRY_ASSIGN(arg, planner.create_physical_expr(f.args.front()));
    }
    switch (f.func) {
      case query::AggregateKind::kCount:
        aggregates.push_back(qe::AggregateExpr::count(std::move(arg), std::move(name)));
        break;
      case query::AggregateKind::kMin:
        aggregates.push_back(qe::AggregateExpr::min(std::move(arg), std::move(name)));
        break;
      case query::AggregateKind::kMax:
        aggregates.push_back(qe::AggregateExpr::max(std::move(arg), std::move(name)));
        break;
    }
  }
  auto node = qe::AggregateExec::make(std::move(group_by), std::move(aggregates), std::move(input));
  if (!node) return fail(sql::from_query_error(node.error()));
  return qe::ExecutionPlanRef(*node);
}

namespace {

// Scalar indexes serve a scan only over fragments that record their row counts.
bool fragments_know_their_rows(const Dataset& dataset, const ScanRequest& request) {
  const auto& fragments = request.fragments ? *request.fragments : *dataset.manifest().fragments;
  return std::all_of(fragments.begin(), fragments.end(),
                     [](const table::Fragment& f) { return f.physical_rows.has_value(); });
}

// An aggregate's output is its groups and values: the settings that shape output rows have no
// rows to shape, so they are refused with it rather than passed over. The row id an aggregate
// over deleted rows needs is read, not output.
Result<void> check_aggregate_output(const ScanRequest& request) {
  if (!request.aggregate) return {};
  std::string_view setting;
  if (!request.columns.empty()) {
    setting = "columns";
  } else if (request.expressions) {
    setting = "expressions";
  } else if (request.with_row_id && !request.include_deleted_rows) {
    setting = "with_row_id";
  } else if (request.with_row_address) {
    setting = "with_row_address";
  } else if (request.strict_batch_size) {
    setting = "strict_batch_size";
  } else {
    return {};
  }
  return fail(TorvoError::invalid_input(fmt::format(
      "Cannot use {} with aggregate: the output is the aggregate's groups and values", setting)));
}

// The caller's indexes, else those of the version's manifest (its index list shared).
Result<std::optional<dsindex::SharedScanIndexes>> indexes_of_scan(
    const std::shared_ptr<const Dataset>& dataset, const ScanRequest& request) {
  if (request.indexes) {
    return std::optional<dsindex::SharedScanIndexes>(dsindex::SharedScanIndexes{
        request.indexes->lookup, request.indexes->loader,
        std::make_shared<const std::vector<table::IndexMetadata>>(request.indexes->indices)});
  }
  return dsindex::shared_scan_indexes(dataset);
}

}  // namespace

Result<query::ExprRef> coerce_aggregate_expr(const query::ExprRef& expr,
                                             const arrow::SchemaRef& schema) {
  if (const auto* a = expr->as<query::Alias>()) {
    TRY_ASSIGN(auto inner, coerce_aggregate_expr(a->expr, schema));
    return query::alias(std::move(inner), a->name);
  }
  if (expr->is<query::AggregateFunction>()) {
    // count, min and max take arguments of every type: nothing to cast.
    return expr;
  }
  // Named by its kind ("Column", "BinaryExpr"): the message says what was given instead of a
  // call, not the whole expression.
  return fail(TorvoError::invalid_input(
      fmt::format("Expected aggregate function expression, got {}", expr->kind_name())));
}

namespace {

// Limits and offsets are signed 64-bit counts; anything past that range reads as negative.
constexpr auto kMaxCount = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
// The read filters the rows of an index answer that is not exact: an AND whose first side
// selects only a few rows leaves its other side unsearched.
constexpr uint64_t kFewRows = 1024;

// The read's range of matching rows for the request's limit and offset. A window counted over
// matching rows is not clamped by the version's row count: how many rows match is known only
// once read, and the read stops at its last row whatever the range's end.
RowRange range_after_filter(const ScanRequest& request) {
  uint64_t start = request.offset.value_or(0);
  uint64_t end =
      request.limit ? start + std::min(*request.limit, std::numeric_limits<uint64_t>::max() - start)
                    : std::numeric_limits<uint64_t>::max();
  return RowRange{start, end};
}

// The plan of a request whose shape a scan of this version was planned for, with the request's
// literals in the kept filter and index search. Nullopt when none is kept, or when anything of
// the request plans otherwise than the kept scan did (errors included): it is then planned
// afresh.
std::optional<qe::ExecutionPlanRef> plan_from_kept_scan(
    const std::shared_ptr<const Dataset>& dataset, const ScanRequest& request) {
  if ((request.limit && *request.limit > kMaxCount) ||
      (request.offset && *request.offset > kMaxCount)) {
    return std::nullopt;
  }
  auto schemas = filter_schemas(*dataset);
  if (!schemas) return std::nullopt;
  // A given shape is taken as it is when its text would read back as the same shape; the key is
  // one filter_shape made when it names a template.
  std::optional<FilterShape> parsed;
  const FilterShape* shape = request.shaped_filter.get();
  if (shape == nullptr) {
    parsed = filter_shape(*request.filter);
    if (!parsed) return std::nullopt;
    shape = &*parsed;
  } else if (!reads_back(*shape)) {
    return std::nullopt;
  }
  auto bound = (*schemas)->templates.bind_filter(*shape);
  if (!bound) return std::nullopt;
  auto kept = (*schemas)->scans.find(request, bound->from.get());
  if (!kept) return std::nullopt;
  FilteredReadOptions options = kept->read;
  options.full_filter = bound->expr;
  if (request.limit || request.offset)
    options.scan_range_after_filter = range_after_filter(request);
  if (row_selection_of_filter(bound->expr)) return std::nullopt;
  qe::ExecutionPlanRef index_input;
  if (request.use_scalar_index && fragments_know_their_rows(*dataset, request)) {
    auto indexes = indexes_of_scan(dataset, request);
    if (!indexes) return std::nullopt;
    if (*indexes) {
      std::optional<index::ScalarIndexExprRef> searched;
      if (kept->search) searched = kept->search->bind(bound->values);
      index::IndexFilterPlan split;
      if (searched) {
        split.full_filter = bound->expr;
        split.index_expr = std::move(*searched);
      } else {
        auto planned = index::plan_index_filter(bound->expr, *(*indexes)->lookup, true);
        if (!planned) return std::nullopt;
        split = std::move(*planned);
      }
      if (split.index_expr) {
        index_input = std::make_shared<ScalarIndexExec>(
            dataset, split.index_expr, (*indexes)->loader, (*indexes)->indices, kFewRows);
        options = with_filter_plan(std::move(options), split);
      }
    }
  }
  options.bound_filter = std::make_shared<const BoundFilter>(std::move(*bound));
  auto pushdown = plan_pushdown_read(dataset, request, options, index_input != nullptr);
  if (!pushdown || *pushdown) return std::nullopt;
  const bool laid_out =
      kept->layout && !options.refine_filter && dataset->store()->scheme == kept->scheme;
  auto read = laid_out ? FilteredReadExec::try_new_like(kept->layout, dataset, std::move(options),
                                                        index_input)
                       : FilteredReadExec::try_new(dataset, std::move(options), index_input);
  if (!read) return std::nullopt;
  auto plan = take::optimize_scan_plan(*read);
  if (!plan) return std::nullopt;
  return std::move(*plan);
}

// The form a blob mode asks of the whole top-level field `field`.
std::optional<Field> asked_form(const Field& field, const BlobReadMode& mode) {
  Projection asked(nullptr);
  asked.blob_handling = mode;
  asked.field_ids = {field.id};
  collect_descendant_ids(asked.field_ids, field);
  return project_by_projection(field, asked);
}

// The legacy blob fields of `stored` (itself or below) that the form asks as descriptions.
void described_legacy_blobs(const Field& stored, const Field& asked, std::set<int32_t>& out) {
  if (stored.is_blob() && !stored.is_blob_v2()) {
    if (asked.logical_type.is_struct()) out.insert(stored.id);
    return;
  }
  if (stored.children.size() != asked.children.size()) return;
  for (size_t i = 0; i < stored.children.size(); ++i) {
    described_legacy_blobs(stored.children[i], asked.children[i], out);
  }
}

// The legacy blob fields of `field` (itself or below).
void legacy_blobs(const Field& field, std::set<int32_t>& out) {
  if (field.is_blob() && !field.is_blob_v2()) {
    out.insert(field.id);
    return;
  }
  for (const Field& child : field.children) legacy_blobs(child, out);
}

// A column of the output of a scan under a blob mode, made from the scan's read in the default
// mode: a column of the read as it is (`values` unset), the values behind the blob v2
// descriptions of one, or (`input` -1) the descriptions of legacy blob fields, read for the
// rows by their addresses.
struct BlobFormColumn {
  int input = -1;
  int32_t field_id = -1;  // of a blob v2 column given as its values
  // A column with legacy blob fields described: the table's field and those fields' ids.
  std::optional<Field> stored;
  std::set<int32_t> described;
  arrow::Field form{"", arrow::DataType::null(), true};  // the output field
};

// The output columns of a scan under a blob mode from its read in the default mode, found by
// the row addresses the read carries (`address`, dropped from the output when `drop_address`).
class BlobFormsExec final : public qe::ExecBase {
 public:
  BlobFormsExec(qe::ExecutionPlanRef input, std::shared_ptr<const Dataset> dataset,
                std::vector<BlobFormColumn> columns, int address, arrow::SchemaRef output)
      : ExecBase(qe::PlanProperties(
            qe::EquivalenceProperties(output), input->properties().output_partitioning(),
            input->properties().emission_type(), input->properties().boundedness())),
        input_(std::move(input)),
        dataset_(std::move(dataset)),
        columns_(std::move(columns)),
        address_(address) {}

  std::string fmt_as(qe::DisplayFormatType) const override {
    std::vector<std::string> names;
    for (const auto& column : columns_) {
      if (column.field_id >= 0) names.push_back(column.form.name() + " (values)");
      if (column.stored) names.push_back(column.form.name() + " (descriptions)");
    }
    return fmt::format("BlobForms: columns=[{}]", fmt::join(names, ", "));
  }
  std::string_view name() const override { return "BlobFormsExec"; }
  std::vector<qe::ExecutionPlanRef> children() const override { return {input_}; }
  std::vector<bool> maintains_input_order() const override { return {true}; }
  std::vector<bool> benefits_from_input_partitioning() const override { return {false}; }
  qe::CardinalityEffect cardinality_effect() const override {
    return qe::CardinalityEffect::kEqual;
  }
  query::Result<qe::Statistics> partition_statistics(std::optional<int>) const override {
    return qe::Statistics::new_unknown(*schema());
  }
  query::Result<qe::ExecutionPlanRef> with_new_children(
      std::vector<qe::ExecutionPlanRef> children) const override {
    TRY(qe::check_children(*this, children.size(), 1));
    return std::make_shared<const BlobFormsExec>(children[0], dataset_, columns_, address_,
                                                 schema());
  }
  query::Result<qe::SendableRecordBatchStream> execute(
      int partition, const qe::TaskContextRef& context) const override {
    TRY_ASSIGN(auto input, input_->execute(partition, context));
    // The readers of one stream: they keep the files of the fragment last met open.
    auto readers = std::make_shared<Readers>();
    readers->values = std::make_unique<BlobV2Values>(dataset_);
    for (const auto& column : columns_) {
      readers->descriptions.push_back(
          column.stored
              ? std::make_unique<LegacyBlobDescriptions>(dataset_, *column.stored, column.described)
              : nullptr);
    }
    auto in = std::shared_ptr<qe::RecordBatchStream>(std::move(input));
    auto output = schema();
    return qe::SendableRecordBatchStream(std::make_unique<qe::FunctionStream>(
        output,
        [in, readers, output, columns = columns_,
         address = address_]() -> query::Result<std::optional<qe::RecordBatch>> {
          auto item = in->next();
          if (!item || !item->has_value()) return item;
          auto made = with_forms(**item, *readers, columns, address, output);
          if (!made) return fail(sql::to_query_error(made.error()));
          return std::optional<qe::RecordBatch>(std::move(*made));
        }));
  }

 private:
  struct Readers {
    std::unique_ptr<BlobV2Values> values;
    std::vector<std::unique_ptr<LegacyBlobDescriptions>> descriptions;  // by output column
  };

  static Result<qe::RecordBatch> with_forms(const qe::RecordBatch& batch, Readers& readers,
                                            const std::vector<BlobFormColumn>& columns, int address,
                                            const arrow::SchemaRef& output) {
    const auto* addresses = batch.column(address)->try_as<arrow::UInt64Array>();
    if (addresses == nullptr) return fail(TorvoError::internal("row addresses are not UInt64"));
    std::vector<arrow::ArrayRef> out;
    out.reserve(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) {
      const BlobFormColumn& column = columns[i];
      if (column.stored) {
        TRY_ASSIGN(auto described, readers.descriptions[i]->read(*addresses, column.form.type()));
        out.push_back(std::move(described));
        continue;
      }
      const arrow::ArrayRef& read = batch.column(column.input);
      if (column.field_id < 0) {
        out.push_back(read);
        continue;
      }
      TRY_ASSIGN(auto values, readers.values->read(column.field_id, *read, *addresses));
      // The values come as every member a write takes; the table's field keeps its own.
      const auto& whole = values->as<arrow::StructArray>();
      std::vector<arrow::ArrayRef> members;
      for (const auto& member : column.form.type().fields()) {
        auto got = whole.field_by_name(member.name());
        if (got == nullptr || !(got->type() == member.type())) {
          return fail(TorvoError::internal(
              fmt::format("blob column {} has a member {} its values do not give",
                          column.form.name(), member.name())));
        }
        members.push_back(std::move(got));
      }
      TRY_ASSIGN(auto shaped,
                 arrow::StructArray::make(column.form.type().fields(), std::move(members),
                                          values->length(), values->nulls()));
      out.push_back(std::move(shaped));
    }
    TRY_ASSIGN(auto made, arrow::RecordBatch::make(output, std::move(out)));
    return made;
  }

  qe::ExecutionPlanRef input_;
  std::shared_ptr<const Dataset> dataset_;
  std::vector<BlobFormColumn> columns_;
  int address_;
};

// What a blob mode changes in a scan's output: the blob v2 columns it asks as their values and
// the columns whose legacy blob fields it asks as descriptions (by output name), or the reason
// it is refused.
struct BlobForms {
  std::map<std::string, BlobFormColumn> changed;
  std::optional<TorvoError> refusal;
  bool address_named = false;  // the request's output holds _rowaddr of its own
};

BlobForms blob_forms(std::shared_ptr<const Dataset> dataset, const ScanRequest& request) {
  BlobForms out;
  const Schema& schema = dataset->manifest().schema;
  auto top = [&](std::string_view name) -> const Field* {
    for (const auto& f : schema.fields) {
      if (f.name == name) return &f;
    }
    return nullptr;
  };
  auto refuse = [&](const Field& field, std::string_view why) {
    if (!out.refusal) {
      out.refusal = TorvoError::not_supported(
          fmt::format("Blob read mode {} is not supported for column {}: {}",
                      request.blob_handling.debug_string(), field.name, why));
    }
  };
  // The column's output form where the mode changes it from the read's. A scan in the default
  // mode gives legacy blob fields as their bytes, not their descriptions as that mode asks:
  // every rewrite of a table (compaction, update, merge) reads them so and writes them back.
  // A search's take gives them as descriptions.
  const bool search = request.nearest || request.full_text_query;
  auto changed = [&](const Field& field) -> std::optional<BlobFormColumn> {
    auto asked = asked_form(field, request.blob_handling);
    if (!asked) return std::nullopt;
    BlobFormColumn column;
    described_legacy_blobs(field, *asked, column.described);
    std::set<int32_t> legacy;
    legacy_blobs(field, legacy);
    if (search ? column.described != legacy : !column.described.empty()) {
      column.stored = field;
    } else if (field.is_blob_v2()) {
      auto type = asked->data_type();
      if (type && *type == BLOB_V2_DESCRIPTION_TYPE()) return std::nullopt;
      column.field_id = field.id;
    } else {
      return std::nullopt;
    }
    auto form = asked->to_arrow();
    if (!form) {
      if (!out.refusal) out.refusal = form.error();
      return std::nullopt;
    }
    column.form = std::move(*form);
    return column;
  };
  auto add = [&](const std::string& name, const Field& field) {
    if (auto column = changed(field)) {
      column->form = column->form.with_name(name);
      out.changed.emplace(name, std::move(*column));
    }
  };
  if (request.aggregate) return out;
  if (request.expressions) {
    auto planned = expression_projection(dataset, *request.expressions);
    if (!planned) return out;  // the scan's planning reports it
    for (const auto& column : planned->output_columns) {
      if (column.name == kRowAddrColumn) out.address_named = true;
      const auto* plain = std::get_if<query::Column>(&column.expr->node);
      const Field* field = plain != nullptr && !plain->relation ? top(plain->name) : nullptr;
      if (field != nullptr) {
        if (auto changes = changed(*field); changes && changes->stored) {
          refuse(*field, "legacy blob fields change form in columns asked by name only");
        } else {
          add(column.name, *field);
        }
        continue;
      }
      // Computed from a blob column: over what the read gives.
      for (const auto& path : sql::columns_in_expr(column.expr)) {
        auto parts = parse_field_path(path);
        const Field* read = top(parts && !parts->empty() ? parts->front() : path);
        if (read != nullptr && changed(*read)) {
          refuse(*read, "an expression reads it, and only a column taken whole changes form");
        }
      }
    }
    return out;
  }
  if (request.columns.empty()) {
    for (const auto& f : schema.fields) add(f.name, f);
    return out;
  }
  for (const auto& name : request.columns) {
    if (name == kRowAddrColumn) out.address_named = true;
    if (const Field* field = top(name)) {
      add(name, *field);
      continue;
    }
    auto parts = parse_field_path(name);
    if (!parts || parts->empty()) continue;
    if (const Field* field = top(parts->front()); field != nullptr && changed(*field)) {
      refuse(*field, "a member of it is asked, and only a column taken whole changes form");
    }
  }
  return out;
}

// A scan under a blob mode other than the default: planned as a scan in the default mode (with
// the row addresses), whose output a node above gives each column in the form the mode asks.
// Columns of legacy blob fields asked as descriptions are left out of that read (their bytes
// are not read) and read as descriptions for its rows.
Result<qe::ExecutionPlanRef> plan_blob_forms(std::shared_ptr<const Dataset> dataset,
                                             const ScanRequest& request) {
  BlobForms forms = blob_forms(dataset, request);
  ScanRequest inner = request;
  inner.blob_handling = BlobReadMode();
  const bool add_address =
      !forms.changed.empty() && !request.with_row_address && !forms.address_named;
  if (add_address) inner.with_row_address = true;
  // Where each column read as descriptions goes in the output: its place among the columns.
  std::vector<std::pair<size_t, BlobFormColumn>> described;
  if (!request.expressions && !request.aggregate) {
    std::vector<std::string> names = request.columns;
    if (names.empty()) {
      for (const auto& f : dataset->manifest().schema.fields) names.push_back(f.name);
    }
    std::vector<std::string> kept;
    for (size_t i = 0; i < names.size(); ++i) {
      auto column = forms.changed.find(names[i]);
      if (column != forms.changed.end() && column->second.stored) {
        described.emplace_back(i, std::move(column->second));
        forms.changed.erase(column);
      } else {
        kept.push_back(names[i]);
      }
    }
    // A read of no column would read every one: it reads the row addresses alone.
    if (kept.empty() && !described.empty()) kept.emplace_back(kRowAddrColumn);
    if (!described.empty()) inner.columns = std::move(kept);
  }
  TRY_ASSIGN(auto plan, plan_scan(dataset, inner));
  if (forms.refusal) return fail(std::move(*forms.refusal));
  if (forms.changed.empty() && described.empty()) return plan;
  const arrow::Schema& read = *plan->schema();
  auto address = read.index_of(kRowAddrColumn);
  if (!address) return fail(TorvoError::internal("a scan of blob columns lacks _rowaddr"));
  const int at_address = static_cast<int>(*address);
  std::vector<BlobFormColumn> columns;
  for (int i = 0; i < static_cast<int>(read.fields().size()); ++i) {
    if (add_address && i == at_address) continue;
    BlobFormColumn column;
    if (auto changed = forms.changed.find(read.field(i).name()); changed != forms.changed.end()) {
      column = changed->second;
    } else {
      column.form = read.field(i);
    }
    column.input = i;
    columns.push_back(std::move(column));
  }
  for (auto& [at, column] : described) {
    columns.insert(columns.begin() + static_cast<std::ptrdiff_t>(std::min(at, columns.size())),
                   std::move(column));
  }
  std::vector<arrow::Field> fields;
  for (const auto& column : columns) fields.push_back(column.form);
  auto output = arrow::Schema::make(std::move(fields), read.metadata());
  return qe::ExecutionPlanRef(std::make_shared<const BlobFormsExec>(
      std::move(plan), std::move(dataset), std::move(columns), at_address, std::move(output)));
}

// The plan with its batches cut to the batch size when the request asks for it.
qe::ExecutionPlanRef with_strict_batch_size(qe::ExecutionPlanRef plan, const ScanRequest& request,
                                            const io::ObjectStore& store) {
  if (!request.strict_batch_size) return plan;
  // The environment's batch size comes before the request's here; 0 rows is no batch size.
  uint64_t size = sql::read_unsigned_env("TORVO_DEFAULT_BATCH_SIZE", 0);
  if (size == 0) size = request.batch_size.value_or(default_batch_size(store));
  return std::make_shared<sql::StrictBatchSizeExec>(std::move(plan), size);
}

}  // namespace

// A read of current data files keeps the table's order whatever `ordered` says, and bounds its
// read-ahead by bytes and fragments (`io_buffer_size`, `fragment_readahead`) rather than by
// `batch_readahead`: its fragments are cut into segments read side by side and handed on in
// order, so giving the order up would save no waiting.
Result<qe::ExecutionPlanRef> plan_scan(std::shared_ptr<const Dataset> dataset,
                                       const ScanRequest& request) {
  if (request.shaped_filter && request.filter) {
    return fail(TorvoError::invalid_input("a scan's filter is given both as text and as a shape"));
  }
  // The name "*" stands for every column of the table, in the table's order, where it is named.
  if (std::find(request.columns.begin(), request.columns.end(), "*") != request.columns.end()) {
    ScanRequest expanded = request;
    expanded.columns.clear();
    for (const auto& name : request.columns) {
      if (name != "*") {
        expanded.columns.push_back(name);
        continue;
      }
      for (const auto& f : dataset->manifest().schema.fields) {
        if (std::find(request.columns.begin(), request.columns.end(), f.name) !=
                request.columns.end() ||
            std::find(expanded.columns.begin(), expanded.columns.end(), f.name) !=
                expanded.columns.end()) {
          return fail(TorvoError::invalid_input(fmt::format("Duplicate column name: {}", f.name)));
        }
        expanded.columns.push_back(f.name);
      }
    }
    return plan_scan(std::move(dataset), expanded);
  }
  if (request.blob_handling.kind != BlobReadMode::Kind::kBlobsDescriptions) {
    return plan_blob_forms(std::move(dataset), request);
  }
  const bool keep = keepable(request);
  if (keep) {
    if (auto kept = plan_from_kept_scan(dataset, request)) return std::move(*kept);
  }
  // A kept request's shape of plain comparisons is planned as it is; any other shape as its text.
  std::optional<std::vector<sql::ColumnComparison>> clauses;
  if (request.shaped_filter && keep) clauses = plain_comparisons(*request.shaped_filter);
  if (request.shaped_filter && !clauses) {
    auto text = filter_text(*request.shaped_filter);
    if (!text) {
      return fail(TorvoError::invalid_input(
          "the literals of a filter's shape do not match its markers in number and kind"));
    }
    ScanRequest written = request;
    written.filter = std::move(*text);
    written.shaped_filter.reset();
    return plan_scan(std::move(dataset), written);
  }
  // Checked before the other settings; projected expressions are checked once planned.
  if (request.include_deleted_rows && !request.expressions && !request.with_row_id &&
      std::find(request.columns.begin(), request.columns.end(), kRowIdColumn) ==
          request.columns.end()) {
    return fail(TorvoError::invalid_input("include_deleted_rows is set but with_row_id is false"));
  }
  if (request.include_deleted_rows && request.expressions && !request.with_row_id) {
    // Whether the expressions name the row id is known once they are planned.
    TRY_ASSIGN(auto planned, expression_projection(dataset, *request.expressions));
    if (!planned.physical_projection.with_row_id) {
      return fail(
          TorvoError::invalid_input("include_deleted_rows is set but with_row_id is false"));
    }
  }
  if (request.limit && *request.limit > kMaxCount) {
    return fail(TorvoError::invalid_input("Limit must be non-negative"));
  }
  if (request.offset && *request.offset > kMaxCount) {
    return fail(TorvoError::invalid_input("Offset must be non-negative"));
  }
  if (request.aggregate && (request.limit || request.offset)) {
    return fail(TorvoError::invalid_input(
        "Cannot use limit/offset with aggregate. Apply limit to the result instead."));
  }
  if (request.aggregate && !request.ordering.empty()) {
    return fail(TorvoError::invalid_input(
        "Cannot use order_by with aggregate. Apply ordering to the result instead."));
  }
  // Refused where the filter is turned into an expression: after the checks of the settings.
  // No Substrait decoder is built: the system has no Substrait library (none is packaged for
  // the build's platform), and decoding the plan format's protobuf messages would be a reader of
  // a whole second expression language for a form no caller of this library produces.
  if (request.substrait_filter) {
    return fail(TorvoError::not_supported("Substrait filter is not supported in this build"));
  }
  TRY(check_aggregate_output(request));
  TRY(check_query_filter(*dataset, request));
  if (request.nearest && request.full_text_query) {
    // The filter is planned before the source is chosen: its errors come first.
    TRY(search_filter(*dataset, request));
    return fail(TorvoError::invalid_input("Cannot have both nearest and full text search"));
  }
  if (request.nearest || request.full_text_query) {
    // A search's batches are cut to the batch size like a plain scan's.
    auto store = dataset->store();
    TRY_ASSIGN(auto searched, request.nearest ? plan_nearest_scan(std::move(dataset), request)
                                              : plan_full_text_scan(std::move(dataset), request));
    return with_strict_batch_size(std::move(searched), request, *store);
  }
  FilteredReadOptions options;
  std::optional<sql::ProjectionPlan> projection_plan;
  bool dynamic_only = false;
  if (request.aggregate) {
    // Only what the aggregate reads, by top-level column (as the sort columns below); a count
    // of rows reads the row addresses alone.
    for (const auto& path :
         sql::columns_in_exprs(request.aggregate->group_by, request.aggregate->aggregates)) {
      auto path_parts = parse_field_path(path);
      std::string top = path_parts && !path_parts->empty() ? path_parts->front() : path;
      if (std::find(options.columns.begin(), options.columns.end(), top) == options.columns.end()) {
        options.columns.push_back(top);
      }
    }
    if (options.columns.empty()) options.columns.emplace_back(kRowAddrColumn);
  } else if (request.expressions) {
    TRY_ASSIGN(projection_plan, expression_projection(dataset, *request.expressions));
    if (request.with_row_id) projection_plan->with_row_id();
    if (request.with_row_address) projection_plan->with_row_addr();
    projection_plan->physical_projection.blob_handling = request.blob_handling;
    const auto& physical = projection_plan->physical_projection;
    if (!projection_plan->output_columns.empty() && physical.field_ids.empty() &&
        !physical.with_row_id && !physical.with_row_addr &&
        !physical.with_row_last_updated_at_version && !physical.with_row_created_at_version) {
      // Computed values alone give a scan nothing to read rows by. Reported once the filter is
      // planned: a filter that does not plan is the first error of the request.
      dynamic_only = true;
    }
    options.columns = read_columns(*projection_plan, dataset->manifest().schema);
    if (options.columns.empty()) {
      // No output column at all: read the row addresses for the row count.
      options.columns.emplace_back(kRowAddrColumn);
    }
  } else if (request.columns.empty()) {
    for (const auto& f : dataset->manifest().schema.fields) options.columns.push_back(f.name);
  } else {
    options.columns = request.columns;
  }
  if (!request.expressions) append_row_columns(options.columns, request);
  if (request.include_deleted_rows && std::find(options.columns.begin(), options.columns.end(),
                                                kRowIdColumn) == options.columns.end()) {
    return fail(TorvoError::invalid_input("include_deleted_rows is set but with_row_id is false"));
  }

  if (request.filter || request.filter_expr || clauses) {
    TRY_ASSIGN(auto schemas, filter_schemas(*dataset));
    if (request.filter) {
      TRY_ASSIGN(options.full_filter,
                 planned_filter(*schemas, *request.filter, &options.bound_filter));
    }
    if (clauses) {
      TRY_ASSIGN(options.full_filter,
                 planned_filter(*schemas, *request.shaped_filter, *clauses, &options.bound_filter));
    }
    if (request.filter_expr) {
      TRY_ASSIGN(auto expr, check_filter_expression(*request.filter_expr, schemas->arrow));
      options.full_filter = options.full_filter ? query::and_(*options.full_filter, expr) : expr;
    }
  }
  if (dynamic_only) {
    TRY_ASSIGN(auto exprs, projection_plan->to_physical_exprs(arrow::Schema()));
    std::string listed;
    for (const auto& [expr, name] : exprs) {
      if (!listed.empty()) listed += ", ";
      listed += fmt::format("({}, \"{}\")", expr->to_string(), name);
    }
    return fail(TorvoError::not_supported(
        "Scans must request at least one column.  Received only dynamic expressions: [" + listed +
        "]"));
  }
  // Sort columns the output does not show are read too, and projected away at the end. The
  // read is widened by top-level columns (a sort on s.a reads all of s): the read's columns are
  // a list of top-level names, which the read's layout and the kept scans key on, so a child
  // alone cannot be added to it.
  const std::vector<std::string> output =
      request.ordering.empty() ? std::vector<std::string>() : options.columns;
  TRY_ASSIGN(auto sort_tops, ordering_columns(request.ordering, dataset->manifest().schema));
  for (auto& top : sort_tops) {
    if (std::find(options.columns.begin(), options.columns.end(), top) == options.columns.end()) {
      options.columns.push_back(std::move(top));
    }
  }
  options.early_read = request.early_read;
  options.late_field_ids = request.late_field_ids;
  options.fragments = request.fragments;
  options.fragment_readahead = request.fragment_readahead;
  options.io_buffer_size_bytes = request.io_buffer_size;
  options.batch_size = request.batch_size;
  // A request of a shape that can be kept, its filter put together from a template: what the
  // read is given but for its filters is kept for the next request of the shape.
  std::optional<FilteredReadOptions> kept_read;
  if (keep && options.bound_filter && options.full_filter &&
      options.full_filter->get() == options.bound_filter->expr.get()) {
    kept_read = options;
    kept_read->full_filter.reset();
    kept_read->bound_filter.reset();
  }
  std::optional<IndexSearchTemplate> kept_search;
  const bool sorted = !request.ordering.empty();
  // A filtered read that shows deleted rows has no row window of its own: its limit and offset
  // are applied to what it returns.
  const bool limit_after_read = !sorted && (request.limit || request.offset) &&
                                options.full_filter && request.include_deleted_rows;
  // A limit of 0 gives no rows on every path: sorted or not, filtered or not.
  if (!sorted && !limit_after_read && (request.limit || request.offset)) {
    // Without a filter, row positions are known before reading; with one, the window counts
    // matching rows. That window is the read's own, not a limit node above it: the read then
    // starts no fragment past the one that fills it, where a node above would leave the read's
    // read-ahead running on fragments whose rows it drops (the plan shows range_after instead).
    if (options.full_filter) {
      options.scan_range_after_filter = range_after_filter(request);
    } else {
      // Row positions over the version's live rows (all its fragments, whichever the request
      // reads), so the range never passes them: offset 200 of 100 rows is [100, 100).
      RowRange range = range_after_filter(request);
      TRY_ASSIGN(const uint64_t live, dataset->count_rows());
      range = RowRange{std::min(range.start, live), std::min(range.end, live)};
      TRY_ASSIGN(options, with_scan_range_before_filter(std::move(options), range));
    }
  }
  if (request.include_deleted_rows) {
    TRY_ASSIGN(options, with_deleted_rows(std::move(options)));
  }
  // A filter that names its rows becomes an exact index answer for the read. The read keeps the
  // whole filter and applies it to the rows it reads, rather than only what remains beside the
  // selection in a filter node above: the selected rows are few, so checking the selection
  // again costs a comparison a row and gives the same rows, and the plan stays one read node,
  // as every other filtered read is.
  qe::ExecutionPlanRef index_input;
  // A read of deleted rows asks no index and takes no selection: an index knows only the rows
  // live when it was built and its answers leave out the deleted ones, and a selection by row
  // ids would find deleted rows by the ids they no longer show (their _rowid is null). The
  // filter is applied to every row read instead, as it shows them.
  if (options.full_filter && !request.include_deleted_rows) {
    if (auto selection = row_selection_of_filter(*options.full_filter)) {
      TRY_ASSIGN(auto addresses, row_selection_addresses(*dataset, *selection));
      TRY_ASSIGN(index_input, row_selection_index_input(*dataset, addresses));
      if (selection->remaining) options.refine_filter = selection->remaining;
      kept_read.reset();
    } else if (request.use_scalar_index && fragments_know_their_rows(*dataset, request)) {
      // Tables of legacy data files take this road too: the filtered read applies an index
      // answer to files of every version and reads the fragments no index covers itself.
      // The fragments' row counts are checked before the version's index list is loaded, and
      // the list only when an index may be used: a scan that can use none gives the same rows
      // without it, and would otherwise fail on an index list it has no use for.
      TRY_ASSIGN(auto indexes, indexes_of_scan(dataset, request));
      if (indexes) {
        TRY_ASSIGN(auto split,
                   index::plan_index_filter(*options.full_filter, *indexes->lookup, true));
        if (split.index_expr) {
          if (kept_read && !split.residual_filter &&
              split.full_filter.get() == options.full_filter->get()) {
            kept_search = IndexSearchTemplate::make(*options.full_filter, split.index_expr,
                                                    options.bound_filter->values);
          }
          index_input = std::make_shared<ScalarIndexExec>(
              dataset, split.index_expr, indexes->loader, indexes->indices, kFewRows);
          options = with_filter_plan(std::move(options), split);
        }
      }
    }
  }
  // Tables in legacy data files take the filtered read as well unless the pushdown read fits: it
  // reads their files by row ranges and applies deletions, index answers and deleted rows as it
  // does for current files, so they need no read of their own.
  auto pushdown = plan_pushdown_read(dataset, request, options, index_input != nullptr);
  if (!pushdown) return fail(std::move(pushdown).error());
  qe::ExecutionPlanRef plan;
  if (*pushdown) {
    plan = **pushdown;
  } else {
    const std::shared_ptr<const BoundFilter> bound = options.bound_filter;
    TRY_ASSIGN(auto read, FilteredReadExec::try_new(dataset, std::move(options), index_input));
    if (kept_read) {
      // Nothing else goes above the read of such a request.
      TRY_ASSIGN(auto optimized, take::optimize_scan_plan(read));
      if (optimized == read) {
        TRY_ASSIGN(auto schemas, filter_schemas(*dataset));
        if (!schemas->scans.find(request, bound->from.get())) {
          auto scan = std::make_shared<KeptScan>();
          scan->filter = bound->from;
          scan->columns = request.columns;
          scan->with_row_id = request.with_row_id;
          scan->with_row_address = request.with_row_address;
          scan->limited = request.limit.has_value();
          scan->offset = request.offset.has_value();
          scan->batch_size = request.batch_size;
          scan->fragment_readahead = request.fragment_readahead;
          scan->io_buffer_size = request.io_buffer_size;
          scan->early_read = request.early_read;
          scan->late_field_ids = request.late_field_ids;
          scan->fragments = request.fragments;
          scan->use_scalar_index = request.use_scalar_index;
          scan->allow_pushdown_scan = request.allow_pushdown_scan;
          scan->read = std::move(*kept_read);
          scan->search = std::move(kept_search);
          if (!read->options().refine_filter) {
            scan->scheme = dataset->store()->scheme;
            scan->layout = read->setup();
          }
          schemas->scans.insert(std::move(scan));
        }
      }
      return optimized;
    }
    plan = read;
  }
  if (limit_after_read) {
    std::optional<int64_t> fetch;
    if (request.limit) fetch = static_cast<int64_t>(*request.limit);
    plan = std::make_shared<qe::GlobalLimitExec>(
        plan, static_cast<int64_t>(request.offset.value_or(0)), fetch);
  }
  if (request.aggregate) {
    TRY_ASSIGN(auto aggregated, plan_aggregate(*request.aggregate, std::move(plan)));
    return take::optimize_scan_plan(std::move(aggregated));
  }
  if (sorted) {
    TRY_ASSIGN(auto keys, sort_exprs_from_ordering(request.ordering, *dataset, *plan));
    auto sort = qe::SortExec::make(std::move(keys), plan);
    if (!sort) return fail(sql::from_query_error(sort.error()));
    plan = *sort;
    if (request.limit || request.offset) {
      std::optional<int64_t> fetch;
      if (request.limit) fetch = static_cast<int64_t>(*request.limit);
      plan = std::make_shared<qe::GlobalLimitExec>(
          plan, static_cast<int64_t>(request.offset.value_or(0)), fetch);
    }
    if (!projection_plan && plan->schema()->fields().size() != output.size()) {
      std::vector<arrow::Field> wanted;
      for (const auto& name : output) {
        auto index = plan->schema()->index_of(name);
        if (!index) {
          return fail(TorvoError::internal("sorted scan lost its output column " + name));
        }
        wanted.push_back(plan->schema()->fields()[*index]);
      }
      auto projection = project_plan(plan, arrow::Schema(std::move(wanted)));
      if (!projection) return fail(sql::from_query_error(projection.error()));
      plan = *projection;
    }
  }
  if (projection_plan) {
    TRY_ASSIGN(plan, project_expressions(*projection_plan, request, std::move(plan), {}));
  }
  plan = with_strict_batch_size(std::move(plan), request, *dataset->store());
  return take::optimize_scan_plan(std::move(plan));
}

Result<qe::SendableRecordBatchStream> scan_stream(std::shared_ptr<const Dataset> dataset,
                                                  const ScanRequest& request) {
  TRY_ASSIGN(auto plan, plan_scan(std::move(dataset), request));
  sql::PlanExecutionOptions options;
  options.skip_summary = true;
  return sql::execute_plan(std::move(plan), std::move(options));
}

// A count takes a filter alone, not a whole request: no caller counts a scan with a limit, an
// offset or an ordering, so the refusal of those together with a count has nothing to refuse.
Result<uint64_t> count_rows(std::shared_ptr<const Dataset> dataset,
                            const std::optional<std::string>& filter) {
  if (!filter) return dataset->count_rows();
  ScanRequest req;
  req.filter = filter;
  req.aggregate =
      ScanAggregate{{}, {query::make(query::AggregateFunction{query::AggregateKind::kCount, {}})}};
  TRY_ASSIGN(auto batch, scan_all(std::move(dataset), req));
  if (batch.num_rows() != 1 || batch.num_columns() != 1) {
    return fail(TorvoError::internal("a row count gave no single value"));
  }
  const auto& column = *batch.column(0);
  switch (column.type().id()) {
    case arrow::TypeId::kInt64:
      return static_cast<uint64_t>(column.as<arrow::Int64Array>().value(0));
    case arrow::TypeId::kUInt64:  // a count is never negative, whichever integer carries it
      return column.as<arrow::UInt64Array>().value(0);
    default:
      return fail(TorvoError::invalid_input("Count plan did not return an Int64Array"));
  }
}

Result<arrow::RecordBatch> scan_all(std::shared_ptr<const Dataset> dataset,
                                    const ScanRequest& request) {
  TRY_ASSIGN(auto stream, scan_stream(std::move(dataset), request));
  auto batches = qe::collect_stream(*stream);
  if (!batches) return fail(sql::from_query_error(batches.error()));
  if (batches->empty()) return arrow::RecordBatch::make_empty(stream->schema());
  TRY_ASSIGN(auto joined, arrow::compute::concat_batches(stream->schema(), *batches));
  return joined;
}

}  // namespace torvo::scan

namespace torvo {

// Declared with FileFragment (fragment_reader.h): counting the rows that pass a filter is a scan.
Result<uint64_t> FileFragment::count_rows(const std::optional<std::string>& filter) const {
  if (!filter) return count_physical_minus_deleted();
  // The rows of a scan of this fragment with row ids, as a count with no data column but the row
  // ids would give: it reads the filter's columns and the row ids, and fails where loading the
  // fragment's row ids fails. The table's aggregate count (scan::count_rows) would read row
  // addresses alone instead, so it is not used here; the ids cost 8 bytes a matching row until
  // the count returns.
  scan::ScanRequest request;
  request.columns = {std::string(kRowIdColumn)};
  request.with_row_id = true;
  request.filter = filter;
  request.fragments = std::vector<table::Fragment>{fragment_};
  TRY_ASSIGN(auto rows, scan::scan_all(dataset_, request));
  return static_cast<uint64_t>(rows.num_rows());
}

}  // namespace torvo
