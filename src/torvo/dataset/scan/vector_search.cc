#include "torvo/dataset/scan/vector_search.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include "platform/query/exec/basic_nodes.h"
#include "platform/query/exec/sort.h"
#include "torvo/core/field_path.h"
#include "torvo/core/settings.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/index_lookup/open.h"
#include "torvo/dataset/scan/ann_exec.h"
#include "torvo/dataset/scan/filter_template.h"
#include "torvo/dataset/scan/fts_search.h"
#include "torvo/dataset/scan/knn_exec.h"
#include "torvo/dataset/scan/plan_nodes.h"
#include "torvo/dataset/scan/plan_projection.h"
#include "torvo/dataset/scan/prefilter_source.h"
#include "torvo/dataset/scan/scan_indexes.h"
#include "torvo/dataset/scan/scan_request.h"
#include "torvo/dataset/scan/scanner_parts.h"
#include "torvo/dataset/take/plan_rules.h"
#include "torvo/dataset/take/row_nodes.h"
#include "torvo/dataset/take/take_exec.h"
#include "torvo/dataset/take/take_rows.h"
#include "torvo/linalg/narrow.h"
#include "torvo/sql/planner.h"
#include "torvo/sql/query_error.h"
#include "torvo/sql/session.h"

namespace torvo::scan {

namespace qe = query::exec;
using linalg::DistanceType;

std::shared_ptr<qe::CoalesceBatchesExec> gathered(const std::shared_ptr<const Dataset>& dataset,
                                                  const ScanRequest& request,
                                                  qe::ExecutionPlanRef input) {
  // 0 rows, or more than a batch can count, is no batch size, as for the scan's reads.
  uint64_t size = sql::read_unsigned_env("TORVO_DEFAULT_BATCH_SIZE", 0);
  if (size == 0 || size > std::numeric_limits<uint32_t>::max()) {
    size = request.batch_size.value_or(
        std::max<uint64_t>(8192, dataset->store()->block_size / 4));
  }
  return std::make_shared<qe::CoalesceBatchesExec>(
      std::move(input), static_cast<int64_t>(std::min<uint64_t>(size, INT64_MAX)));
}

namespace {

// A take of `projection` over the input's rows gathered into batches of the scan's batch size;
// the input itself when it already has every column.

Result<qe::ExecutionPlanRef> take_over(const std::shared_ptr<const Dataset>& dataset,
                                       const ScanRequest& request, qe::ExecutionPlanRef input,
                                       Projection projection) {
  auto coalesced = gathered(dataset, request, input);
  TRY_ASSIGN(auto take,
             from_query(take::TakeExec::try_new(dataset, coalesced, std::move(projection))));
  if (!take) return input;
  return qe::ExecutionPlanRef(*take);
}

// Fetches the named top-level table columns and row columns the input lacks, by _rowid. A
// name the table does not store is passed over: the search's own columns (_distance) are among
// the names, and come from the input. Columns are taken whole, never a struct's fields alone:
// the steps after find a column in the input by its top-level name, and a struct taken in part
// for a filter would stand in for the whole one the output asks for next.
Result<qe::ExecutionPlanRef> take_columns(const std::shared_ptr<const Dataset>& dataset,
                                          const ScanRequest& request, qe::ExecutionPlanRef input,
                                          const std::vector<std::string>& names) {
  std::vector<Field> fields;
  for (const auto& name : names) {
    for (const auto& f : dataset->manifest().schema.fields) {
      if (f.name == name) fields.push_back(f);
    }
  }
  TRY_ASSIGN(input, take_over(dataset, request, std::move(input),
                              take_projection(dataset, fields, names)));
  return with_row_columns(dataset, std::move(input), names);
}

Result<qe::ExecutionPlanRef> sort_by_distance(qe::ExecutionPlanRef input, size_t fetch) {
  fetch = std::min(fetch, static_cast<size_t>(INT64_MAX));
  const auto schema = input->schema();
  TRY_ASSIGN(auto distance, from_query(qe::col("_distance", *schema)));
  TRY_ASSIGN(auto row_id, from_query(qe::col(std::string(kRowIdColumn), *schema)));
  qe::LexOrdering keys{{distance, false, false}, {row_id, false, false}};
  TRY_ASSIGN(auto sort, from_query(qe::SortExec::make(std::move(keys), std::move(input),
                                                      static_cast<int64_t>(fetch))));
  return qe::ExecutionPlanRef(sort);
}

// Whether the scan's output holds _rowaddr (by the flag or by name).
bool wants_row_address(const ScanRequest& request) {
  return request.with_row_address ||
         std::find(request.columns.begin(), request.columns.end(), kRowAddrColumn) !=
             request.columns.end();
}

// The rows the search reads: the vector column and _rowid of `fragments` (absent: every
// fragment), and _rowaddr when `with_row_addr`, with the filter applied (through scalar indexes
// where they answer it).
Result<qe::ExecutionPlanRef> read_vectors(const std::shared_ptr<const Dataset>& dataset,
                                          const ScanRequest& request, const std::string& column,
                                          const std::optional<query::ExprRef>& filter,
                                          std::optional<std::vector<table::Fragment>> fragments,
                                          bool with_row_addr = false) {
  // Planned as a scan like any other, not as a plain read with a filter node above it: the
  // scan's planning lets the filter use scalar indexes over the fragments they cover, which
  // gives the same rows as filtering every row read and reads fewer.
  // The vector's top-level column is read whole: the distance node finds the vector by its path
  // inside it, as it does in the rows a take or an index search hands it, so one input shape
  // serves every road; a nested vector's sibling fields are read along.
  ScanRequest read;
  read.columns = {top_level_column(dataset->manifest().schema, column),
                  std::string(kRowIdColumn)};
  if (with_row_addr) read.columns.emplace_back(kRowAddrColumn);
  if (filter) read.filter_expr = *filter;
  read.fragments = std::move(fragments);
  read.indexes = request.indexes;
  read.use_scalar_index = request.use_scalar_index;
  read.batch_size = request.batch_size;
  read.fragment_readahead = request.fragment_readahead;
  read.io_buffer_size = request.io_buffer_size;
  return plan_scan(dataset, read);
}

// A cosine search needs a query vector of non-zero length.
Result<void> check_query_norm(const arrow::Array& key, DistanceType metric) {
  if (metric != DistanceType::kCosine) return {};
  double sum = 0.0;
  auto add = [&](const auto& values) {
    for (const auto& v : values) {
      const double x = static_cast<double>(linalg::narrow_to_float(static_cast<double>(v)));
      sum += x * x;
    }
  };
  switch (key.type_id()) {
    case arrow::TypeId::kFloat16: {
      for (const auto& h : key.as<arrow::Float16Array>().values()) {
        const double x = h.to_double();
        sum += x * x;
      }
      break;
    }
    case arrow::TypeId::kFloat32:
      add(key.as<arrow::Float32Array>().values());
      break;
    case arrow::TypeId::kFloat64:
      add(key.as<arrow::Float64Array>().values());
      break;
    case arrow::TypeId::kInt8:
      add(key.as<arrow::Int8Array>().values());
      break;
    default:
      return {};
  }
  if (sum == 0.0) return fail(TorvoError::invalid_input("zero-norm query"));
  return {};
}

// Whether every value of the query vector (of a list of them: of its values) is present and,
// for floats, finite.
bool finite_values(const arrow::Array& key) {
  if (const auto* list = key.try_as<arrow::FixedSizeListArray>()) {
    if (key.null_count() != 0) return false;
    const int64_t size = list->list_size();
    return finite_values(*list->values()->slice(list->value_offset(0), key.length() * size));
  }
  if (const auto* list = key.try_as<arrow::ListArray>()) {
    if (key.null_count() != 0) return false;
    if (key.length() == 0) return true;
    const int64_t first = list->value_offset(0);
    return finite_values(
        *list->values()->slice(first, list->value_offset(key.length()) - first));
  }
  if (key.null_count() != 0) return false;
  auto finite = [](const auto& values) {
    return std::all_of(values.begin(), values.end(),
                       [](auto v) { return std::isfinite(static_cast<double>(v)); });
  };
  switch (key.type_id()) {
    case arrow::TypeId::kFloat16: {
      const auto values = key.as<arrow::Float16Array>().values();
      return std::all_of(values.begin(), values.end(),
                         [](const auto& h) { return std::isfinite(h.to_double()); });
    }
    case arrow::TypeId::kFloat32:
      return finite(key.as<arrow::Float32Array>().values());
    case arrow::TypeId::kFloat64:
      return finite(key.as<arrow::Float64Array>().values());
    default:
      return true;
  }
}

struct ChosenIndex {
  std::vector<table::IndexMetadata> deltas;
  DistanceType metric = DistanceType::kL2;
  RoaringBitmap covered;
};

// The scan's fragment ids: its own list, else every fragment of the version.
RoaringBitmap scan_fragment_set(const Dataset& dataset, const ScanRequest& request) {
  RoaringBitmap out;
  if (request.fragments) {
    for (const auto& f : *request.fragments) out.add(static_cast<uint32_t>(f.id));
  } else {
    for (const auto& f : *dataset.manifest().fragments) out.add(static_cast<uint32_t>(f.id));
  }
  return out;
}

// The first index of the column, when the query may use it: same metric and some fragment of
// the scan covered.
Result<std::optional<ChosenIndex>> choose_index(const std::shared_ptr<const Dataset>& dataset,
                                                const ScanRequest& request, const Query& query,
                                                int32_t field_id) {
  if (!query.use_index) return std::optional<ChosenIndex>();
  TRY_ASSIGN(auto indices, commit::load_indices(*dataset));
  const table::IndexMetadata* first = nullptr;
  for (const auto& entry : *indices) {
    if (std::find(entry.fields.begin(), entry.fields.end(), field_id) != entry.fields.end()) {
      first = &entry;
      break;
    }
  }
  if (!first) return std::optional<ChosenIndex>();
  TRY_ASSIGN(auto opened, dsindex::open_vector_index_by_uuid(
                              *dataset, query.column, table::uuid_to_string(first->uuid), nullptr));
  ChosenIndex chosen;
  chosen.metric = opened->distance_type();
  if (query.metric_type && *query.metric_type != chosen.metric) {
    return std::optional<ChosenIndex>();
  }
  bool all = false;
  RoaringBitmap indexed;
  for (const auto& entry : *indices) {
    if (entry.name != first->name) continue;
    chosen.deltas.push_back(entry);
    if (entry.fragment_bitmap) {
      indexed |= *entry.fragment_bitmap;
    } else {
      all = true;
    }
  }
  chosen.covered = scan_fragment_set(*dataset, request);
  if (!all) chosen.covered &= indexed;
  if (chosen.covered.isEmpty()) return std::optional<ChosenIndex>();
  return chosen;
}

// The scan's fragments that no delta of the index covers. A delta that does not record what it
// covers is refused: taking it to cover every fragment would leave rows added after it out of
// every answer. Only the scan's own fragments are answered (the request's list when it names
// one): rows of a fragment the caller left out must not come back from the exact search of the
// rows the index misses, as they do not from the index.
Result<std::vector<table::Fragment>> unindexed_fragments(
    const Dataset& dataset, const ScanRequest& request,
    const std::vector<table::IndexMetadata>& deltas) {
  RoaringBitmap indexed;
  for (const auto& entry : deltas) {
    if (!entry.fragment_bitmap) {
      return fail(TorvoError::index("Please upgrade torvo to 0.8+ to use this function"));
    }
    indexed |= *entry.fragment_bitmap;
  }
  const RoaringBitmap in_scan = scan_fragment_set(dataset, request);
  std::vector<table::Fragment> out;
  for (const auto& f : *dataset.manifest().fragments) {
    const auto id = static_cast<uint32_t>(f.id);
    if (!indexed.contains(id) && in_scan.contains(id)) out.push_back(f);
  }
  return out;
}

Result<index::IndexFilterPlan> index_filter_plan(const std::shared_ptr<const Dataset>& dataset,
                                                 const ScanRequest& request,
                                                 const std::optional<query::ExprRef>& filter,
                                                 std::optional<ScanIndexes>& indexes) {
  index::IndexFilterPlan plan;
  if (!filter) return plan;
  // As for a scan: the scalar indexes serve only where every fragment records its row count.
  if (request.use_scalar_index && fragments_know_their_rows(*dataset, request)) {
    if (request.indexes) {
      indexes = request.indexes;
    } else {
      TRY_ASSIGN(indexes, dsindex::dataset_scan_indexes(dataset));
    }
  }
  if (indexes) return index::plan_index_filter(*filter, *indexes->lookup, true);
  plan.residual_filter = *filter;
  plan.full_filter = *filter;
  return plan;
}

Result<qe::ExecutionPlanRef> nearest_of_scored(qe::ExecutionPlanRef scored, const Query& query);

}  // namespace

Result<void> check_search_arguments(const Query& query) {
  constexpr auto most = static_cast<uint64_t>(INT64_MAX);
  if (query.k == 0) return fail(TorvoError::invalid_input("k must be positive"));
  if (query.k > most) {
    return fail(TorvoError::invalid_input(fmt::format("k must be at most {}", most)));
  }
  if (uint64_t wanted = 0;
      query.refine_factor && (__builtin_mul_overflow(uint64_t{query.k},
                                                     uint64_t{*query.refine_factor}, &wanted) ||
                              wanted > most)) {
    return fail(TorvoError::invalid_input(
        fmt::format("k {} times refine factor {} must be at most {}", query.k,
                    *query.refine_factor, most)));
  }
  // A cap of no partition would search nothing and answer no row for a k asked; k and its
  // over-fetch stay within the signed row counts of the plans that carry them.
  if (query.maximum_nprobes && *query.maximum_nprobes == 0) {
    return fail(TorvoError::invalid_input("maximum_nprobes must be positive"));
  }
  // A NaN bound compares false with every distance and so would keep no row at all; an infinite
  // bound is a range end like any other.
  if (query.lower_bound && std::isnan(*query.lower_bound)) {
    return fail(TorvoError::invalid_input("lower_bound must be a number, not NaN"));
  }
  if (query.upper_bound && std::isnan(*query.upper_bound)) {
    return fail(TorvoError::invalid_input("upper_bound must be a number, not NaN"));
  }
  if (!query.key || query.key->length() == 0) {
    return fail(TorvoError::invalid_input("Query vector must have non-zero length"));
  }
  // A null or non-finite value gives every distance NaN or infinity, which ranks no row.
  if (!finite_values(*query.key)) {
    return fail(TorvoError::invalid_input("Query vector must hold finite values only"));
  }
  return {};
}

Result<qe::ExecutionPlanRef> plan_exact_vector_search(const Dataset& dataset,
                                                      qe::ExecutionPlanRef input,
                                                      const Query& query) {
  TRY(check_search_arguments(query));
  DistanceType metric;
  if (query.metric_type) {
    metric = *query.metric_type;
  } else {
    TRY_ASSIGN(auto element,
               dsindex::vector_element_type_of_column(dataset.manifest().schema, query.column));
    metric = default_distance_type(element);
  }
  TRY_ASSIGN(auto knn, KNNVectorDistanceExec::try_new(std::move(input), query.column, query.key,
                                                      metric));
  return nearest_of_scored(knn, query);
}

namespace {

// The k nearest of the scored rows, within the query's distance bounds.
Result<qe::ExecutionPlanRef> nearest_of_scored(qe::ExecutionPlanRef scored, const Query& query) {
  qe::ExecutionPlanRef plan = std::move(scored);
  std::optional<query::ExprRef> bounds;
  auto literal = [](float v) {
    return query::lit(query::ScalarValue::from<arrow::Float32Type>(v, arrow::DataType::float32()));
  };
  if (query.lower_bound) {
    bounds = query::binary(query::col("_distance"), query::Operator::kGtEq,
                           literal(*query.lower_bound));
  }
  if (query.upper_bound) {
    auto upper =
        query::binary(query::col("_distance"), query::Operator::kLt, literal(*query.upper_bound));
    bounds = bounds ? query::and_(*bounds, upper) : upper;
  }
  if (bounds) {
    TRY_ASSIGN(auto filtered, TorvoFilterExec::try_new(*bounds, plan));
    plan = filtered;
  }
  TRY_ASSIGN(plan, sort_by_distance(plan, query.k));
  TRY_ASSIGN(auto not_null, TorvoFilterExec::try_new(
                                query::unary(query::UnaryKind::kIsNotNull, query::col("_distance")),
                                plan));
  return qe::ExecutionPlanRef(not_null);
}

// The search's candidates re-ranked by their exact distances. For a top-level column the
// distance node takes the candidates' vectors itself, and reads them in place where their
// fragments keep the column whole, instead of a take copying them first.
Result<qe::ExecutionPlanRef> rerank(const std::shared_ptr<const Dataset>& dataset,
                                    const ScanRequest& request, qe::ExecutionPlanRef candidates,
                                    const Query& q, const std::string& top) {
  if (top != q.column) {
    TRY_ASSIGN(auto taken, take_columns(dataset, request, std::move(candidates), {top}));
    return plan_exact_vector_search(*dataset, std::move(taken), q);
  }
  TRY_ASSIGN(auto knn, KNNVectorDistanceExec::try_new_taking(
                           gathered(dataset, request, std::move(candidates)), dataset, q.column,
                           q.key, *q.metric_type));
  return nearest_of_scored(std::move(knn), q);
}

}  // namespace

Result<qe::ExecutionPlanRef> plan_vector_search(std::shared_ptr<const Dataset> dataset,
                                                const ScanRequest& request, const Query& query,
                                                const std::optional<query::ExprRef>& filter) {
  TRY(check_search_arguments(query));
  Query q = query;
  const Schema& schema = dataset->manifest().schema;
  TRY_ASSIGN(auto element, dsindex::vector_element_type_of_column(schema, q.column));
  const Field* field = resolve_field_path(schema.fields, q.column);
  // The type lookup above resolves the same path, so this holds whenever it succeeded.
  if (!field) return fail(TorvoError::schema("Vector column not in schema"));
  TRY_ASSIGN(arrow::DataType column_type, field->data_type());
  const bool multivector = column_type.id() == arrow::TypeId::kList;
  const size_t refine = q.refine_factor.value_or(1);

  TRY_ASSIGN(auto chosen, choose_index(dataset, request, q, field->id));
  if (!chosen) {
    if (request.fast_search) {
      return qe::ExecutionPlanRef(std::make_shared<qe::EmptyExec>(knn_result_schema()));
    }
    q.metric_type = q.metric_type.value_or(default_distance_type(element));
    TRY(check_distance_type_for_element(*q.metric_type, element));
    TRY(check_query_norm(*q.key, *q.metric_type));
    // The scan knows each row's address: the answers carry it when the output wants it.
    TRY_ASSIGN(auto read, read_vectors(dataset, request, q.column, filter, request.fragments,
                                       wants_row_address(request)));
    return plan_exact_vector_search(*dataset, std::move(read), q);
  }

  // The index chosen above was opened to learn its metric; it is not opened again for the
  // search of the unindexed rows, which would only read the same record back.
  q.metric_type = chosen->metric;
  TRY(check_distance_type_for_element(chosen->metric, element));
  if (q.refine_factor && *q.refine_factor == 0) {
    return fail(TorvoError::invalid_input("Refine factor cannot be zero"));
  }
  TRY(check_query_norm(*q.key, chosen->metric));
  std::optional<ScanIndexes> indexes;
  TRY_ASSIGN(auto filter_plan, index_filter_plan(dataset, request, filter, indexes));
  TRY_ASSIGN(auto prefilter, plan_prefilter_source(dataset, chosen->covered, request.fragments,
                                                   filter_plan, indexes, request));
  // The answer of the version's own scalar indexes to a filter of literals alone (no call, which
  // may give another value each time) depends only on the version and the text.
  if (prefilter.kind == PrefilterKind::kScalarIndexQuery && !request.indexes && request.filter &&
      !request.filter_expr && filter_shape(*request.filter)) {
    prefilter.reuse_key = *request.filter;
  }
  qe::ExecutionPlanRef plan;
  if (!multivector) {
    TRY_ASSIGN(auto ann, build_ann_search_plan(dataset, chosen->deltas, q, prefilter));
    TRY_ASSIGN(plan, sort_by_distance(ann, fetch_count(q.k, refine)));
  } else {
    const uint32_t f = xtr_overfetch();
    TRY_ASSIGN(size_t dim, vector_dimension(column_type));
    const size_t n = dim == 0 ? 0 : static_cast<size_t>(q.key->length()) / dim;
    // A key shorter than one vector holds no query vector: the scoring over no searches would
    // answer every query with no rows, as if the table held none near it, so it is refused.
    if (n == 0) {
      return fail(TorvoError::invalid_input("Query vector must have non-zero length"));
    }
    std::vector<qe::ExecutionPlanRef> subs;
    for (size_t i = 0; i < n; ++i) {
      Query sub = q;
      sub.key = q.key->slice(static_cast<int64_t>(i * dim), static_cast<int64_t>(dim));
      sub.refine_factor = f;
      // Each search keeps k x the over-fetch vectors: a k beyond what that can count keeps them
      // all the same.
      if (f > 0) sub.k = std::min<size_t>(q.k, static_cast<size_t>(INT64_MAX) / f);
      TRY_ASSIGN(auto ann, build_ann_search_plan(dataset, chosen->deltas, sub, prefilter));
      TRY_ASSIGN(auto sorted, sort_by_distance(ann, fetch_count(q.k, f)));
      subs.push_back(std::move(sorted));
    }
    auto scoring = MultivectorScoringExec::try_new(std::move(subs), q);
    TRY_ASSIGN(plan, sort_by_distance(scoring, fetch_count(q.k, refine)));
  }
  const std::string top = top_level_column(schema, q.column);
  if (q.refine_factor) {
    TRY_ASSIGN(plan, rerank(dataset, request, std::move(plan), q, top));
  }
  if (request.fast_search) return plan;
  TRY_ASSIGN(const auto uncovered, unindexed_fragments(*dataset, request, chosen->deltas));
  if (uncovered.empty()) return plan;
  if (!plan->schema()->find_field(top)) {
    TRY_ASSIGN(plan, take_columns(dataset, request, plan, {top}));
  }
  TRY_ASSIGN(auto rows, read_vectors(dataset, request, q.column, filter, uncovered));
  TRY_ASSIGN(auto exact, plan_exact_vector_search(*dataset, std::move(rows), q));
  TRY_ASSIGN(auto projected, from_query(project_plan(exact, *plan->schema())));
  TRY_ASSIGN(auto both, from_query(qe::UnionExec::make({projected, plan})));
  TRY_ASSIGN(auto merged,
             from_query(qe::RepartitionExec::make(both, qe::Partitioning::round_robin_batch(1))));
  return plan_exact_vector_search(*dataset, merged, q);
}

Result<qe::ExecutionPlanRef> aggregate_search_rows(const std::shared_ptr<const Dataset>& dataset,
                                                   const ScanRequest& request,
                                                   qe::ExecutionPlanRef plan) {
  std::vector<std::string> tops;
  for (const auto& path :
       sql::columns_in_exprs(request.aggregate->group_by, request.aggregate->aggregates)) {
    tops.push_back(top_level_column(dataset->manifest().schema, path));
  }
  TRY_ASSIGN(plan, take_columns(dataset, request, plan, tops));
  TRY_ASSIGN(auto aggregated, plan_aggregate(*request.aggregate, std::move(plan)));
  return take::optimize_scan_plan(std::move(aggregated));
}

Result<std::vector<std::string>> search_output_columns(
    const std::shared_ptr<const Dataset>& dataset, const ScanRequest& request,
    std::optional<sql::ProjectionPlan>& expressions) {
  const Schema& schema = dataset->manifest().schema;
  std::vector<std::string> output = request.columns;
  if (request.expressions) {
    TRY_ASSIGN(expressions, expression_projection(dataset, *request.expressions));
    if (request.with_row_id) expressions->with_row_id();
    if (request.with_row_address) expressions->with_row_addr();
    output = read_columns(*expressions, schema);
  } else if (output.empty()) {
    for (const auto& f : schema.fields) output.push_back(f.name);
  }
  return output;
}

Result<qe::ExecutionPlanRef> plan_nearest_scan(std::shared_ptr<const Dataset> dataset,
                                               const ScanRequest& request) {
  if (request.include_deleted_rows) {
    // The filter is planned before the search is refused: its errors come first, so that a
    // request wrong in both its filter and its search reports the filter, as every search does.
    TRY(search_filter(*dataset, request));
    return fail(
        TorvoError::invalid_input("Cannot include deleted rows in a nearest neighbor search"));
  }
  if (!request.nearest) return fail(TorvoError::invalid_input("No nearest query"));
  const Query& query = *request.nearest;
  // The filter is planned before the query's own checks, as above: a request wrong in both
  // reports its filter. Before the search runs what may; what names _distance runs on its rows.
  TRY_ASSIGN(auto filters, search_filter(*dataset, request));
  TRY(check_search_arguments(query));
  const std::optional<query::ExprRef> filter = request.prefilter ? filters.before : std::nullopt;
  const std::optional<query::ExprRef> post = request.prefilter ? filters.after : filters.whole();
  const Schema& schema = dataset->manifest().schema;
  const auto* text_filter = request.query_filter
                                ? std::get_if<index::FullTextSearchQuery>(&*request.query_filter)
                                : nullptr;
  qe::ExecutionPlanRef plan;
  if (request.prefilter && text_filter) {
    // The nearest of the rows the full-text search finds among those passing the filter.
    TRY_ASSIGN(auto found, plan_full_text_search(dataset, request, *text_filter, filter));
    TRY_ASSIGN(found, take_columns(dataset, request, found, {top_level_column(schema, query.column)}));
    TRY_ASSIGN(plan, plan_exact_vector_search(*dataset, found, query));
  } else {
    TRY_ASSIGN(plan, plan_vector_search(dataset, request, query, filter));
  }
  // What the query filter, the filter and the ordering read is taken once, for the search's
  // rows, before either filter runs.
  std::vector<std::string> text_columns;
  if (!request.prefilter && text_filter) {
    TRY_ASSIGN(text_columns, full_text_post_filter_columns(*dataset, *text_filter));
  }
  TRY_ASSIGN(auto read_after,
             columns_read_after_search(schema, post, text_columns, request.ordering));
  TRY_ASSIGN(plan, take_columns(dataset, request, plan, read_after));
  if (!request.prefilter && text_filter) {
    TRY_ASSIGN(plan, plan_full_text_post_filter(dataset, plan, *text_filter));
  }
  if (post) {
    // The filter runs on the search's rows.
    TRY_ASSIGN(auto filtered, TorvoFilterExec::try_new(*post, plan));
    plan = filtered;
  }
  if (request.aggregate) return aggregate_search_rows(dataset, request, std::move(plan));
  if (!request.ordering.empty()) {
    TRY_ASSIGN(auto keys, sort_exprs_from_ordering(request.ordering, *dataset, *plan));
    TRY_ASSIGN(auto sorted, from_query(qe::SortExec::make(std::move(keys), plan)));
    plan = sorted;
  }
  // A limit of 0 gives no rows, as it does on a plain scan and a full-text search.
  if (request.limit || request.offset) {
    std::optional<int64_t> fetch;
    if (request.limit) fetch = static_cast<int64_t>(*request.limit);
    plan = std::make_shared<qe::GlobalLimitExec>(
        plan, static_cast<int64_t>(request.offset.value_or(0)), fetch);
  }
  // Output expressions compute their values from the columns they read, taken for the rows
  // found; _distance comes last unless they name it.
  std::optional<sql::ProjectionPlan> expressions;
  TRY_ASSIGN(std::vector<std::string> output,
             search_output_columns(dataset, request, expressions));
  if (!expressions && request.score_columns &&
      std::find(output.begin(), output.end(), "_distance") == output.end()) {
    output.emplace_back("_distance");
  }
  append_row_columns(output, request);
  TRY_ASSIGN(plan, take_columns(dataset, request, plan, output));
  if (expressions) {
    TRY_ASSIGN(auto projected, project_expressions(*expressions, request, plan,
                                                   request.score_columns ? "_distance" : ""));
    return take::optimize_scan_plan(std::move(projected));
  }
  return project_output_columns(std::move(plan), output);
}

}  // namespace torvo::scan
