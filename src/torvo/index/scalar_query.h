// Questions put to a scalar index (query values) and its answers (search results).
//
//   auto q = SargableQuery::range(RangeBound::included(lo), RangeBound::excluded(hi));
//   q->format_for_column("rt")   "rt >= Float64(1) && rt < Float64(2)"
//   q->to_sql_expr("rt")         the same as a query-engine expression
// A full-text search formats as "fts(<display of its query>)" and converts to a LIKE of that text.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/query/common/scalar_value.h"
#include "platform/query/logical/expr.h"
#include "torvo/core/row_addr_tree_map.h"
#include "torvo/index/inverted/query.h"

namespace torvo::index {

class ScalarQuery {
 public:
  virtual ~ScalarQuery() = default;
  virtual std::string debug_string() const = 0;
  virtual std::string format_for_column(const std::string& column) const = 0;
  virtual query::ExprRef to_sql_expr(const std::string& column) const = 0;
  virtual bool query_equals(const ScalarQuery& other) const = 0;
};
using ScalarQueryRef = std::shared_ptr<const ScalarQuery>;

struct RangeBound {
  enum class Kind { kIncluded, kExcluded, kUnbounded };
  Kind kind = Kind::kUnbounded;
  query::ScalarValue value;

  static RangeBound included(query::ScalarValue v) { return {Kind::kIncluded, std::move(v)}; }
  static RangeBound excluded(query::ScalarValue v) { return {Kind::kExcluded, std::move(v)}; }
  static RangeBound unbounded() { return {}; }
  bool bounded() const { return kind != Kind::kUnbounded; }
  bool operator==(const RangeBound& o) const {
    return kind == o.kind && (kind == Kind::kUnbounded || value == o.value);
  }
};

// The comparison-style query the B-tree and bitmap indexes answer.
class SargableQuery final : public ScalarQuery {
 public:
  struct Range {
    RangeBound lower, upper;
  };
  struct IsIn {
    std::vector<query::ScalarValue> values;
  };
  struct Equals {
    query::ScalarValue value;
  };
  // Carried for the full-text index; the comparison indexes refuse it.
  struct FullTextSearch {
    FullTextSearchQuery query;
  };
  struct IsNull {};
  struct LikePrefix {
    query::ScalarValue value;
  };
  using Variant = std::variant<Range, IsIn, Equals, FullTextSearch, IsNull, LikePrefix>;

  explicit SargableQuery(Variant v) : v_(std::move(v)) {}
  static std::shared_ptr<const SargableQuery> range(RangeBound lower, RangeBound upper) {
    return std::make_shared<const SargableQuery>(Range{std::move(lower), std::move(upper)});
  }
  static std::shared_ptr<const SargableQuery> equals(query::ScalarValue v) {
    return std::make_shared<const SargableQuery>(Equals{std::move(v)});
  }
  static std::shared_ptr<const SargableQuery> is_in(std::vector<query::ScalarValue> v) {
    return std::make_shared<const SargableQuery>(IsIn{std::move(v)});
  }
  static std::shared_ptr<const SargableQuery> full_text_search(FullTextSearchQuery q) {
    return std::make_shared<const SargableQuery>(FullTextSearch{std::move(q)});
  }
  static std::shared_ptr<const SargableQuery> is_null() {
    return std::make_shared<const SargableQuery>(IsNull{});
  }
  static std::shared_ptr<const SargableQuery> like_prefix(query::ScalarValue v) {
    return std::make_shared<const SargableQuery>(LikePrefix{std::move(v)});
  }

  const Variant& variant() const { return v_; }
  std::string debug_string() const override;
  std::string format_for_column(const std::string& column) const override;
  query::ExprRef to_sql_expr(const std::string& column) const override;
  bool query_equals(const ScalarQuery& other) const override;

 private:
  Variant v_;
};

// Refuses, before any key is looked at, a value of `query` that keys of `key_type` have no order
// with (a text, a float or an Int32 put to Int64 keys): InvalidInput "<index_kind> index on
// <key type> values cannot be searched for a <value type> value". An ordered map of keys finds
// nothing sound for such a value (each comparison with it fails, so every key looks equal to it),
// and the filter that plans an index search converts its literals to the column's type first.
// Nulls pass, as does a LIKE prefix, which is matched as text and not compared with keys.
Result<void> check_value_types(const SargableQuery& query, const arrow::DataType& key_type,
                               std::string_view index_kind);
// The same for one value.
Result<void> check_value_type(const query::ScalarValue& value, const arrow::DataType& key_type,
                              std::string_view index_kind);

// Rows for which the predicate is true (`selected`) and rows where it is null because the
// indexed value is null (`nulls`).
struct NullableRowAddrSet {
  RowAddrTreeMap selected;
  RowAddrTreeMap nulls;
};

struct SearchResult {
  enum class Kind { kExact, kAtMost, kAtLeast };
  Kind kind = Kind::kExact;
  NullableRowAddrSet rows;
};

// The smallest text greater than every text starting with `prefix`, if any.
std::optional<std::string> prefix_successor(std::string_view prefix);

}  // namespace torvo::index
