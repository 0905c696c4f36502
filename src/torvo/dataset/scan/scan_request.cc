#include "torvo/dataset/scan/scan_request.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "platform/arrow/elementwise/cast.h"
#include "platform/base/overloaded.h"
#include "torvo/core/field_path.h"
#include "torvo/dataset/index_lookup/open.h"
#include "torvo/dataset/scan/scanner.h"

namespace torvo::scan {

namespace {

TorvoError dimension_mismatch(int64_t length, const std::string& column, size_t dim) {
  return TorvoError::invalid_input(
      fmt::format("query dim({}) doesn't match the column {} vector dim({})", length, column, dim));
}

}  // namespace

// must_not queries are visited too: they run against their column's index, so their column must
// exist as much as any other.
void collect_columns(const index::FtsQuery& query, std::set<std::string>& out) {
  std::visit(base::Overloaded{
                 [&](const index::MatchQuery& q) {
                   if (q.column) out.insert(*q.column);
                 },
                 [&](const index::PhraseQuery& q) {
                   if (q.column) out.insert(*q.column);
                 },
                 [&](const std::shared_ptr<const index::BoostQuery>& q) {
                   collect_columns(q->positive, out);
                   collect_columns(q->negative, out);
                 },
                 [&](const index::MultiMatchQuery& q) {
                   for (const auto& m : q.match_queries) {
                     if (m.column) out.insert(*m.column);
                   }
                 },
                 [&](const std::shared_ptr<const index::BooleanQuery>& q) {
                   for (const auto* list : {&q->should, &q->must, &q->must_not}) {
                     for (const auto& sub : *list) collect_columns(sub, out);
                   }
                 },
             },
             query.node());
}

Result<arrow::DataType> vector_element_type(const arrow::DataType& type) {
  return dsindex::vector_element_type(type);
}

Result<size_t> vector_dimension(const arrow::DataType& type) {
  TRY_ASSIGN(const arrow::DataType* list, dsindex::vector_list_type(type));
  return static_cast<size_t>(list->list_size());
}

// The one lookup of a nearest query's column: its type gives the dimension too (vector_dimension),
// so there is no second lookup by name for the dimension, and a missing column is reported once,
// in this lookup's words ("column ... does not exist in schema ...").
Result<std::pair<arrow::DataType, arrow::DataType>> vector_element_type_of_column(
    const Schema& schema, const std::string& column) {
  const Field* field = resolve_field_path(schema.fields, column);
  if (!field) {
    std::string text;
    for (const auto& f : schema.fields) text += f.to_string() + "\n";
    return fail(
        TorvoError::index(fmt::format("column {} does not exist in schema {}", column, text)));
  }
  TRY_ASSIGN(arrow::DataType column_type, field->data_type());
  TRY_ASSIGN(arrow::DataType element, vector_element_type(column_type));
  return std::make_pair(std::move(column_type), std::move(element));
}

Result<void> set_vector_query(ScanRequest& request, const Dataset& dataset,
                              const std::string& column, const arrow::ArrayRef& key, size_t k) {
  if (!request.prefilter && request.fragments) {
    return fail(TorvoError::not_supported("This operation is not supported for fragment scan"));
  }
  if (k == 0) return fail(TorvoError::invalid_input("k must be positive"));
  if (key->length() == 0) {
    return fail(TorvoError::invalid_input("Query vector must have non-zero length"));
  }
  TRY_ASSIGN(auto types, vector_element_type_of_column(dataset.manifest().schema, column));
  const auto& [column_type, element] = types;
  TRY_ASSIGN(size_t dim, vector_dimension(column_type));

  arrow::ArrayRef values;
  const arrow::TypeId query_kind = key->type_id();
  if (query_kind == arrow::TypeId::kList || query_kind == arrow::TypeId::kFixedSizeList) {
    if (column_type.id() != arrow::TypeId::kList) {
      return fail(TorvoError::invalid_input(
          fmt::format("Query is multivector but column {}({})is not multivector", column,
                      column_type.to_string())));
    }
    if (const auto* lists = key->try_as<arrow::ListArray>()) {
      for (int64_t i = 0; i < lists->length(); ++i) {
        if (static_cast<size_t>(lists->value_length(i)) != dim) {
          return fail(dimension_mismatch(lists->value_length(i), column, dim));
        }
      }
      const int64_t first = lists->value_offset(0);
      values = lists->values()->slice(first, lists->value_offset(lists->length()) - first);
    } else {
      const auto& fsl = key->as<arrow::FixedSizeListArray>();
      if (static_cast<size_t>(fsl.list_size()) != dim) {
        return fail(dimension_mismatch(fsl.list_size(), column, dim));
      }
      values = fsl.values()->slice(fsl.value_offset(0), fsl.length() * fsl.list_size());
    }
  } else {
    if (static_cast<size_t>(key->length()) != dim) {
      return fail(dimension_mismatch(key->length(), column, dim));
    }
    values = key;
  }

  if (!(values->type() == element)) {
    // A float query of another width is converted to the column's floats; anything else would
    // change the query's values beyond rounding.
    if (!element.is_floating() || !values->type().is_floating()) {
      return fail(TorvoError::invalid_input(
          fmt::format("Column {} has element type {} and the query vector is {}", column,
                      element.to_string(), values->type().to_string())));
    }
    TRY_ASSIGN(values, arrow::compute::cast(values, element));
  }

  Query query;
  query.column = column;
  query.key = std::move(values);
  query.k = k;
  request.nearest = std::move(query);
  return {};
}

Result<void> set_full_text_query(ScanRequest& request, const Dataset& dataset,
                                 index::FullTextSearchQuery query) {
  std::set<std::string> columns;
  collect_columns(query.query, columns);
  const Schema& schema = dataset.manifest().schema;
  for (const auto& column : columns) {
    if (!resolve_field_path(schema.fields, column)) {
      return fail(TorvoError::invalid_input(fmt::format("Column {} not found", column)));
    }
  }
  request.full_text_query = std::move(query);
  return {};
}

void set_substrait_filter(ScanRequest& request, std::string bytes) {
  // The request holds one filter: every other form of it given before goes.
  request.filter.reset();
  request.shaped_filter.reset();
  request.filter_expr.reset();
  request.substrait_filter = std::move(bytes);
}

Result<void> check_query_filter(const Dataset& dataset, const ScanRequest& request) {
  if (!request.query_filter) return {};
  // A filter that does not plan is reported before the query filter. It is planned as the scan
  // plans it, so the searches' own columns (`_distance`, `_score`) are among its names.
  TRY(search_filter(dataset, request));
  const bool vector = std::holds_alternative<Query>(*request.query_filter);
  if (!request.nearest && !request.full_text_query) {
    return fail(TorvoError::invalid_input(
        "Query filter can only be used with full text search or vector search"));
  }
  if (request.nearest && vector) {
    return fail(TorvoError::invalid_input("Query filter can't be used with vector search"));
  }
  if (request.full_text_query && !vector) {
    return fail(TorvoError::invalid_input("Fts filter can't be used with fts search"));
  }
  return {};
}

std::optional<index::FullTextSearchQuery> PlannedFilter::full_text_search_filter() const {
  if (const auto* q = std::get_if<index::FullTextSearchQuery>(&search_filter)) return *q;
  return std::nullopt;
}

std::optional<Query> PlannedFilter::vector_search_filter() const {
  if (const auto* q = std::get_if<Query>(&search_filter)) return *q;
  return std::nullopt;
}

PlannedFilter PlannedFilter::refine_only_of(query::ExprRef filter) {
  PlannedFilter out;
  // Expressions are immutable and shared: the refine part and the whole filter may be one.
  out.refine_expr = filter;
  out.full_expr = std::move(filter);
  out.refine_only = true;
  return out;
}

void PlannedFilter::drop_index_part() {
  index_expr.reset();
  refine_expr = full_expr;
  // Marked, whatever it was before: from here on no part of the filter is left to an index.
  refine_only = true;
}

}  // namespace torvo::scan
