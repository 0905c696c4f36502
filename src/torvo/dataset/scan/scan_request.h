// Filling a scan request with a nearest-neighbour or full-text search and a Substrait filter,
// checked against the table first; and the search part of a planned filter.
//
//   ScanRequest req;
//   TRY(set_vector_query(req, *dataset, "embedding", query_vector, 10));
//   TRY(set_full_text_query(req, *dataset, FullTextSearchQuery{MatchQuery::from_text("x", "t")}));
//
// A failed setter leaves the request as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "platform/arrow/array.h"
#include "platform/query/logical/expr.h"
#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/scan/vector_query.h"
#include "torvo/index/expression.h"
#include "torvo/index/inverted/query.h"

namespace torvo::scan {

// The columns a full-text query names, must_not ones included.
void collect_columns(const index::FtsQuery& query, std::set<std::string>& out);

// The element type of a vector column's type: a fixed-size list, or a list of fixed-size lists,
// of Int8, UInt8, Float16, Float32 or Float64.
Result<arrow::DataType> vector_element_type(const arrow::DataType& type);
// The number of values of each vector of a vector column's type.
Result<size_t> vector_dimension(const arrow::DataType& type);
// The Arrow type of the column at `column` (a dotted path for a nested field) and the element
// type of its vectors; a column the schema does not hold is an Index error.
Result<std::pair<arrow::DataType, arrow::DataType>> vector_element_type_of_column(
    const Schema& schema, const std::string& column);

// Checks the query vector against the column (dimension, multivector shape, element type; a
// float query against a float column of another width is converted) and stores the search of
// its k nearest rows with the default search settings.
Result<void> set_vector_query(ScanRequest& request, const Dataset& dataset,
                              const std::string& column, const arrow::ArrayRef& key, size_t k);
// Every column the query names must exist in the table.
Result<void> set_full_text_query(ScanRequest& request, const Dataset& dataset,
                                 index::FullTextSearchQuery query);
// Replaces any filter of the request.
void set_substrait_filter(ScanRequest& request, std::string bytes);

// The request's query filter against its searches, once its filter is known to plan: a query
// filter needs a search of the other kind.
Result<void> check_query_filter(const Dataset& dataset, const ScanRequest& request);

// A scan's filter after planning: what indexes answer, what is applied to the rows read, and the
// search the scan runs. plan_scan makes none: a plain scan's filter plan is the read's own
// options (full_filter, refine_filter and the index search, set by with_filter_plan from the
// split index::plan_index_filter makes) and a search's is SearchFilter (scanner.h), each kept
// where its read or search node takes it rather than copied into one more record between.
struct PlannedFilter {
  std::optional<query::ExprRef> refine_expr;
  std::optional<query::ExprRef> full_expr;
  std::optional<index::ScalarIndexExpr> index_expr;
  std::variant<std::monostate, Query, index::FullTextSearchQuery> search_filter;
  bool refine_only = false;

  std::optional<index::FullTextSearchQuery> full_text_search_filter() const;
  std::optional<Query> vector_search_filter() const;
  // The whole filter is applied to the rows instead (a search whose filter runs after it).
  void drop_index_part();
  // A plan that applies `filter` to the rows alone: no index part, marked refine-only.
  static PlannedFilter refine_only_of(query::ExprRef filter);
};

}  // namespace torvo::scan
