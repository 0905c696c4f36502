// Splitting a scan filter into index searches and a residual filter, and evaluating the
// searches into a row mask.
//
//   auto plan = plan_index_filter(filter, lookup, /*use_indices=*/true);
//   if (plan->index_expr) result = evaluate_index_expr(*plan->index_expr, loader, &metrics);
//   rows = result mask, then plan->residual_filter applied to them
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/query/logical/expr.h"
#include "torvo/core/row_addr_mask.h"
#include "torvo/index/scalar_index.h"
#include "torvo/index/scalar_query.h"

namespace torvo::index {

struct ScalarIndexSearch {
  std::string column;
  std::string index_name;
  ScalarQueryRef query;
  bool needs_recheck = false;
};

struct ScalarIndexExpr;
using ScalarIndexExprRef = std::shared_ptr<const ScalarIndexExpr>;

struct ScalarIndexExpr {
  struct Not {
    ScalarIndexExprRef child;
  };
  struct And {
    ScalarIndexExprRef left, right;
  };
  struct Or {
    ScalarIndexExprRef left, right;
  };
  std::variant<Not, And, Or, ScalarIndexSearch> node;

  bool needs_recheck() const;
  std::string to_string() const;
  // Each node by its variant name: "And(Query(ScalarIndexSearch { column: \"x\", index_name:
  // \"x_idx\", query: Equals(Int64(5)), needs_recheck: false }), Not(...))".
  std::string debug_string() const;
};

// The split of one filter node: rows of `index_expr` (all when absent) where `residual_filter`
// holds (always when absent).
struct IndexedFilter {
  ScalarIndexExprRef index_expr;
  query::ExprRef residual_filter;

  static IndexedFilter index_only(ScalarIndexSearch search);
  // Not indexable (nullopt) where the negation can't be expressed.
  std::optional<IndexedFilter> negate() const;
};

// What one index kind can answer; every operation defaults to "cannot".
class IndexQueryParser {
 public:
  virtual ~IndexQueryParser() = default;
  virtual std::string debug_string() const = 0;
  virtual std::optional<IndexedFilter> parse_range(const std::string& column,
                                                   const RangeBound& lower,
                                                   const RangeBound& upper) const;
  virtual std::optional<IndexedFilter> parse_in_list(
      const std::string& column, const std::vector<query::ScalarValue>& values) const;
  virtual std::optional<IndexedFilter> parse_is_bool(const std::string& column, bool value) const;
  virtual std::optional<IndexedFilter> parse_is_null(const std::string& column) const;
  virtual std::optional<IndexedFilter> parse_comparison(const std::string& column,
                                                        const query::ScalarValue& value,
                                                        query::Operator op) const;
  // A call whose first argument resolved to `column` of `data_type`.
  virtual std::optional<IndexedFilter> parse_function(const std::string& column,
                                                      const arrow::DataType& data_type,
                                                      const query::ScalarFunction& call) const;
  virtual std::optional<IndexedFilter> parse_like(const std::string& column,
                                                  const query::Like& like,
                                                  const query::ScalarValue& pattern) const;
  // The type of the referenced value, when this parser accepts the reference.
  virtual std::optional<arrow::DataType> resolve_reference(const query::Expr& expr,
                                                           const arrow::DataType& index_type) const;
};
using IndexQueryParserRef = std::shared_ptr<const IndexQueryParser>;

// The parsers of every index on one column: the first that answers wins.
class MultiQueryParser final : public IndexQueryParser {
 public:
  explicit MultiQueryParser(std::vector<IndexQueryParserRef> parsers)
      : parsers_(std::move(parsers)) {}
  // "MultiQueryParser { parsers: [<each parser's own form>, ...] }"; the pretty form has one
  // parser a line.
  std::string debug_string() const override;
  std::string pretty_debug_string() const;
  std::optional<IndexedFilter> parse_range(const std::string& column, const RangeBound& lower,
                                           const RangeBound& upper) const override;
  std::optional<IndexedFilter> parse_in_list(
      const std::string& column, const std::vector<query::ScalarValue>& values) const override;
  std::optional<IndexedFilter> parse_is_bool(const std::string& column, bool value) const override;
  std::optional<IndexedFilter> parse_is_null(const std::string& column) const override;
  std::optional<IndexedFilter> parse_comparison(const std::string& column,
                                                const query::ScalarValue& value,
                                                query::Operator op) const override;
  std::optional<IndexedFilter> parse_function(const std::string& column,
                                              const arrow::DataType& data_type,
                                              const query::ScalarFunction& call) const override;
  std::optional<IndexedFilter> parse_like(const std::string& column, const query::Like& like,
                                          const query::ScalarValue& pattern) const override;
  std::optional<arrow::DataType> resolve_reference(
      const query::Expr& expr, const arrow::DataType& index_type) const override;

 private:
  template <class F>
  std::optional<IndexedFilter> first(F&& ask) const;
  std::vector<IndexQueryParserRef> parsers_;
};

// The comparison parser of the B-tree and bitmap indexes.
class SargableQueryParser final : public IndexQueryParser {
 public:
  SargableQueryParser(std::string index_name, bool needs_recheck)
      : index_name_(std::move(index_name)), needs_recheck_(needs_recheck) {}
  std::string debug_string() const override;
  std::optional<IndexedFilter> parse_range(const std::string& column, const RangeBound& lower,
                                           const RangeBound& upper) const override;
  std::optional<IndexedFilter> parse_in_list(
      const std::string& column, const std::vector<query::ScalarValue>& values) const override;
  std::optional<IndexedFilter> parse_is_bool(const std::string& column, bool value) const override;
  std::optional<IndexedFilter> parse_is_null(const std::string& column) const override;
  std::optional<IndexedFilter> parse_comparison(const std::string& column,
                                                const query::ScalarValue& value,
                                                query::Operator op) const override;
  std::optional<IndexedFilter> parse_function(const std::string& column,
                                              const arrow::DataType& data_type,
                                              const query::ScalarFunction& call) const override;
  std::optional<IndexedFilter> parse_like(const std::string& column, const query::Like& like,
                                          const query::ScalarValue& pattern) const override;

 private:
  IndexedFilter leaf(const std::string& column, ScalarQueryRef query) const;
  std::string index_name_;
  bool needs_recheck_;
};

struct ColumnIndexInfo {
  arrow::DataType data_type;
  IndexQueryParserRef parser;
};

class ColumnIndexLookup {
 public:
  virtual ~ColumnIndexLookup() = default;
  virtual std::optional<ColumnIndexInfo> find_index(const std::string& column) const = 0;
};

struct IndexFilterPlan {
  query::ExprRef residual_filter;
  query::ExprRef full_filter;
  ScalarIndexExprRef index_expr;
  bool index_result_exact = false;
};

inline constexpr int kMaxFilterDepth = 500;

// `schema`, when given, lets the filter be simplified first.
Result<IndexFilterPlan> plan_index_filter(const query::ExprRef& filter,
                                          const ColumnIndexLookup& lookup, bool use_indices,
                                          const query::DFSchema* schema = nullptr);

// A constant of the column's type, when `expr` is one that converts without changing value.
std::optional<query::ScalarValue> literal_for_column(const query::Expr& expr,
                                                     const arrow::DataType& type);

struct IndexExprResult {
  SearchResult::Kind kind = SearchResult::Kind::kExact;
  RowAddrMask mask = RowAddrMask::block_list({});
};

class IndexLoader {
 public:
  virtual ~IndexLoader() = default;
  virtual Result<ScalarIndexRef> load_index(const std::string& column,
                                            const std::string& index_name,
                                            IndexSearchMetrics* metrics) = 0;
};

// The SQL filter an index expression answers: AND, OR and NOT as themselves, each search as its
// query's own filter on its column.
query::ExprRef index_expr_to_filter(const ScalarIndexExpr& expr);

// `few_rows` > 0: an AND reached from the root through ANDs alone whose left side selects at
// most that many rows (an allow list, exact or a superset) answers with that side's rows as a
// superset (kAtMost), and its right side is not searched. For a reader that applies the whole
// filter to the rows it is given, filtering a few rows costs less than a search whose answer may
// span the whole table (a window of one column over many runs, say).
Result<IndexExprResult> evaluate_index_expr(const ScalarIndexExpr& expr, IndexLoader& loader,
                                            IndexSearchMetrics* metrics, uint64_t few_rows = 0);

}  // namespace torvo::index
