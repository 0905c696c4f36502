// Queries of a table: a request (columns, SQL filter, limit, offset) becomes a scan plan of
// the table's current dataset, run into a stream of record batches.
//
//   TableQuery q;
//   q.filter = TableFilter::sql("run_id = 'ab''c' AND rt >= 10.5");
//   TRY_ASSIGN(auto stream, table->query(q, QueryRunOptions{}));
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/query/exec/stream.h"
#include "platform/query/logical/expr.h"
#include "torvo/dataset/scan/filter_template.h"
#include "torvo/index/inverted/query.h"
#include "torvo/table/fragment.h"
#include "torvodb/error.h"

namespace torvo::table {
struct Manifest;
}  // namespace torvo::table

namespace torvodb {

// Fragments of one version of the table that hold every row a query wants: the query reads
// only these when it runs at that very version (the manifest object), and every fragment at
// any other.
struct FragmentSubset {
  std::shared_ptr<const torvo::table::Manifest> version;
  std::vector<torvo::table::Fragment> fragments;
};

struct TableFilter {
  // SQL text, a serialized Substrait filter (refused: filters are SQL here), an expression of
  // the query engine, or SQL text as its shape and literals: a caller that asks the same filter
  // with other literals again and again ("rt >= ?f AND rt <= ?f" with two Float64 values, as
  // torvo::scan::filter_shape reads "rt >= 10.5 AND rt <= 11.2") spares the text's writing and
  // reading when the table version has planned the shape before.
  std::variant<std::string, std::vector<uint8_t>, query::ExprRef,
               std::shared_ptr<const torvo::scan::FilterShape>>
      value;
  static TableFilter sql(std::string text) { return {std::move(text)}; }
  static TableFilter expr(query::ExprRef e) { return {std::move(e)}; }
  static TableFilter shaped(std::shared_ptr<const torvo::scan::FilterShape> shape) {
    return {std::move(shape)};
  }
};

struct ColumnSelection {
  struct All {};
  using Columns = std::vector<std::string>;
  using NamedSql = std::vector<std::pair<std::string, std::string>>;
  // Rendered as SQL text for the scanner.
  using NamedExprs = std::vector<std::pair<std::string, query::ExprRef>>;
  std::variant<All, Columns, NamedSql, NamedExprs> value = All{};
};

// A nearest-neighbour search: the rows whose vectors in `column` are nearest to the query
// vector, nearest first, as many as the query's limit plus its offset (10 plus the offset
// without a limit); the output gains a last column _distance. `metric` ("l2", "cosine", "dot",
// "hamming"): absent, the index's, or for an exact search hamming on UInt8 vectors and l2
// otherwise. An empty `column`: the one top-level vector column whose vectors have as many
// values as the first query vector has elements.
//
// Several query vectors: against a column of lists of vectors they are one multivector query
// (Float32 vectors of one length); against a column of one vector per row each is searched on
// its own and the rows of all come out together, each with a first column query_index (Int32,
// the vector's position in `query_vectors`). No query vector: no search.
struct VectorSearch {
  std::string column;
  std::vector<arrow::ArrayRef> query_vectors;
  std::optional<std::string> metric{};
  // IVF partitions searched at least, and at most (absent: as many as needed).
  size_t minimum_nprobes = 20;
  std::optional<size_t> maximum_nprobes{};
  std::optional<size_t> ef{};
  // The index finds k x refine_factor candidates and their exact distances decide.
  std::optional<uint32_t> refine_factor{};
  // Distances in [lower_bound, upper_bound).
  std::optional<float> lower_bound{};
  std::optional<float> upper_bound{};
  // false: an exact search even where an index exists.
  bool use_index = true;
};

// A vector search restricting the rows of a full-text search: the k rows nearest to its one
// query vector.
struct NearestFilter {
  VectorSearch search;
  size_t k = 10;
};

struct TableQuery {
  std::optional<VectorSearch> nearest{};
  // A full-text search instead: the matching rows, best first, with a last column _score (the
  // columns named by the query must exist).
  std::optional<torvo::index::FullTextSearchQuery> full_text{};
  // A search of the other kind restricting the rows: a full-text query for `nearest`, a vector
  // search for `full_text`. With `prefilter` it chooses the rows searched; without, it runs on
  // the search's results (a full-text one must then be a match query).
  std::variant<std::monostate, NearestFilter, torvo::index::FullTextSearchQuery> query_filter{};
  std::optional<uint64_t> limit{};
  std::optional<uint64_t> offset{};
  ColumnSelection selection{};
  std::optional<TableFilter> filter{};
  bool with_row_id = false;
  bool prefilter = true;
  // Searches look only at the rows their index covers (rows added since it was built are not
  // searched, and a vector search always goes through its index); the output gains _rowid.
  bool indexed_only = false;
  // The output holds _distance or _score only where the selection names it.
  bool no_auto_score_columns = false;
  std::optional<FragmentSubset> fragments{};
};

// A length of time as unsigned whole seconds and the nanoseconds past them. Unsigned because a
// query has no use for a negative wait, and 64-bit seconds because a caller may mean "never"
// by the largest count it can give: every count it can give is kept, none wraps.
class QueryTimeout {
 public:
  QueryTimeout() = default;
  // Whole seconds in `nanoseconds` carry into the seconds; past 2^64 - 1 seconds it stays at the
  // longest time it can hold.
  constexpr QueryTimeout(uint64_t seconds, uint64_t nanoseconds)
      : seconds_(seconds), nanoseconds_(static_cast<uint32_t>(nanoseconds % kNanosPerSecond)) {
    const uint64_t carry = nanoseconds / kNanosPerSecond;
    if (carry > UINT64_MAX - seconds_) {
      seconds_ = UINT64_MAX;
      nanoseconds_ = kNanosPerSecond - 1;
    } else {
      seconds_ += carry;
    }
  }
  // From a duration of the clock library, as callers give one. A negative duration has no
  // length to wait: it is kept as negative (and zero long) so that the table's query can refuse
  // it before any stream is made, rather than taking it for an immediate timeout.
  template <class Rep, class Period>
    requires std::is_integral_v<Rep>
  constexpr QueryTimeout(std::chrono::duration<Rep, Period> d) {  // NOLINT: implicit on purpose
    if (d.count() < 0) {
      negative_ = true;
      return;
    }
    using Wide = unsigned __int128;
    const Wide units = static_cast<Wide>(d.count()) * static_cast<Wide>(Period::num);
    const Wide whole = units / static_cast<Wide>(Period::den);
    const Wide rest = units % static_cast<Wide>(Period::den);
    *this = whole > UINT64_MAX
                ? QueryTimeout(UINT64_MAX, kNanosPerSecond - 1)
                : QueryTimeout(static_cast<uint64_t>(whole),
                               static_cast<uint64_t>(rest * kNanosPerSecond /
                                                     static_cast<Wide>(Period::den)));
  }
  static constexpr QueryTimeout seconds(uint64_t s) { return QueryTimeout(s, 0); }

  uint64_t whole_seconds() const { return seconds_; }
  uint32_t subsec_nanoseconds() const { return nanoseconds_; }
  bool is_zero() const { return seconds_ == 0 && nanoseconds_ == 0; }
  bool is_negative() const { return negative_; }
  // By length; a negative one comes before every other.
  friend bool operator==(const QueryTimeout&, const QueryTimeout&) = default;
  friend std::strong_ordering operator<=>(const QueryTimeout& a, const QueryTimeout& b) {
    if (a.negative_ != b.negative_) return b.negative_ <=> a.negative_;
    if (a.seconds_ != b.seconds_) return a.seconds_ <=> b.seconds_;
    return a.nanoseconds_ <=> b.nanoseconds_;
  }
  // seconds * 10^9 + nanoseconds; at most about 1.8 * 10^28, well inside 128 bits.
  unsigned __int128 total_nanoseconds() const {
    return static_cast<unsigned __int128>(seconds_) * kNanosPerSecond + nanoseconds_;
  }

 private:
  static constexpr uint64_t kNanosPerSecond = 1'000'000'000;
  uint64_t seconds_ = 0;
  uint32_t nanoseconds_ = 0;
  bool negative_ = false;
};

struct QueryRunOptions {
  // Largest batch handed out; 0 keeps the plan's batches.
  uint32_t max_batch_rows = 1024;
  // From the first pull of the result on.
  std::optional<QueryTimeout> timeout{};
};

// An expression as SQL text. Identifiers are quoted with backticks when they hold a capital
// letter or are not a letter or "_" followed by letters, digits and "_" (rt stays bare, RT and
// m/z are quoted).
Result<std::string> expr_to_sql(const query::Expr& expr);
// Each (output name, expression) pair with its expression as SQL text; the first failure stops.
Result<ColumnSelection::NamedSql> select_exprs_to_sql(const ColumnSelection::NamedExprs& exprs);

// Hands out the inner stream's batches in slices of at most `limit` rows (no copies).
class BatchSizeLimitStream final : public query::exec::RecordBatchStream {
 public:
  BatchSizeLimitStream(query::exec::SendableRecordBatchStream inner, uint32_t limit)
      : inner_(std::move(inner)), limit_(limit) {}
  arrow::SchemaRef schema() const override { return inner_->schema(); }
  query::Result<std::optional<arrow::RecordBatch>> next() override;

 private:
  query::exec::SendableRecordBatchStream inner_;
  int64_t limit_;
  std::optional<arrow::RecordBatch> pending_;
  int64_t offset_ = 0;
};

// Fails with "Query timeout after N ms" once the timeout has passed since the first pull; a
// timeout of 0 fails every pull. One the clock cannot add to the time of the first pull never
// fires.
class TimeoutStream final : public query::exec::RecordBatchStream {
 public:
  TimeoutStream(query::exec::SendableRecordBatchStream inner, QueryTimeout timeout)
      : inner_(std::move(inner)), timeout_(timeout) {}
  arrow::SchemaRef schema() const override { return inner_->schema(); }
  query::Result<std::optional<arrow::RecordBatch>> next() override;

 private:
  query::exec::SendableRecordBatchStream inner_;
  QueryTimeout timeout_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool expired_ = false;
};

}  // namespace torvodb
