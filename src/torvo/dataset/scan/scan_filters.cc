#include "torvo/dataset/scan/scanner.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "torvo/cache/object_keyed_cache.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/blob_read.h"
#include "torvo/dataset/scan/filter_template.h"
#include "torvo/dataset/scan/scanner_parts.h"
#include "torvo/sql/planner.h"
#include "torvo/sql/query_error.h"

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
  // expression the read evaluates, operand types reconciled. A filter that fails here (an unknown
  // column, operands that cannot be reconciled) is the caller's input, so it is reported as
  // invalid input with the filter's text, the planner's own error kept inside.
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

}  // namespace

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
                                      std::shared_ptr<const BoundFilter>* bound) {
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

}  // namespace torvo::scan
