/*
 * Scores rows by the distance of their vectors to a query, as nodes of a query plan.
 * KNNVectorDistanceExec pulls batches from one input, reads the vector column from them or, when
 * built with a dataset, takes it for the rows at hand, and puts `_distance` last in place of an
 * older one; rows whose distance is null or NaN are dropped. Its stream, KnnStream, shares the
 * work between the pulling thread and the CPU pool and keeps input order. MultivectorScoringExec
 * instead drains several finished searches, each giving `_rowid` and `_distance`, and adds up
 * their similarities (1 - distance) per row into a single batch.
 */
#include "torvo/dataset/scan/knn_exec.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/selection.h"
#include "torvo/core/cpu_pool.h"
#include "torvo/core/field_path.h"
#include "torvo/core/schema.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/index_lookup/open.h"
#include "torvo/dataset/scan/metered_stream.h"
#include "torvo/dataset/take/take_exec.h"
#include "torvo/index/inverted/debug_text.h"
#include "torvo/linalg/arrow_batch.h"
#include "torvo/linalg/distance_order.h"
#include "torvo/linalg/kernels.h"
#include "torvo/sql/query_error.h"

namespace torvo::scan {

namespace qe = query::exec;
using linalg::DistanceType;

// The product of `k` and `factor`, held at INT64_MAX instead of wrapping. The upper bound matters
// to callers that cast the result to int64_t, as MultivectorScoringExec::statistics does: a larger
// value would turn negative there.
size_t fetch_count(size_t k, size_t factor) {
  constexpr auto most = static_cast<size_t>(INT64_MAX);
  size_t n = 0;
  // Two ways to be too large: with k = 2^62, a factor of 4 overflows size_t and is caught by the
  // builtin, while a factor of 2 gives 2^63, which fits size_t but not int64_t and is caught by
  // the comparison.
  if (__builtin_mul_overflow(k, factor, &n) || n > most) return most;
  return n;
}

// Built once, on the first call, and shared by reference from then on. The column order is a
// contract: MultivectorScoringExec::execute fills it by position, distance first.
const arrow::SchemaRef& knn_result_schema() {
  static const arrow::SchemaRef schema =
      arrow::Schema::make({arrow::Field("_distance", arrow::DataType::float32(), true),
                           arrow::Field("_rowid", arrow::DataType::uint64(), true)});
  return schema;
}

// Int8 and the float types go with each metric but Hamming, UInt8 goes with Hamming alone, and
// other element types are refused. Both factories of KNNVectorDistanceExec call this, so a bad
// pairing fails while the plan is built and not at the first batch.
Result<void> check_distance_type_for_element(DistanceType type, const arrow::DataType& element) {
  bool ok = false;
  switch (element.id()) {
    case arrow::TypeId::kInt8:
    case arrow::TypeId::kFloat16:
    case arrow::TypeId::kFloat32:
    case arrow::TypeId::kFloat64:
      ok = type != DistanceType::kHamming;
      break;
    case arrow::TypeId::kUInt8:
      ok = type == DistanceType::kHamming;
      break;
    default:
      break;
  }
  if (ok) return {};
  return fail(TorvoError::invalid_input(fmt::format("Distance type {} does not support {} vectors",
                                                    linalg::to_string(type), element.to_string())));
}

// The choice agrees with check_distance_type_for_element: for each element type accepted there,
// the metric returned here passes the check.
DistanceType default_distance_type(const arrow::DataType& element) {
  return element.id() == arrow::TypeId::kUInt8 ? DistanceType::kHamming : DistanceType::kL2;
}

// Finds a column that may be nested in structs. A column whose whole name equals `column` wins
// before the string is parsed as a path, so a top-level name that looks like a path is still
// found. Parse failures and missing parts come back as schema errors.
Result<arrow::ArrayRef> batch_column_by_field_path(const arrow::RecordBatch& batch,
                                                   const std::string& column) {
  if (auto direct = batch.column_by_name(column)) return direct;
  auto parts = parse_field_path(column);
  if (!parts) {
    return fail(TorvoError::schema(fmt::format("Failed to parse field path '{}': {}", column,
                                               parts.error().to_string())));
  }
  // A parse that gives no parts leads to the error below instead of a call of front() on an empty
  // vector.
  auto current = parts->empty() ? nullptr : batch.column_by_name(parts->front());
  if (!current) {
    return fail(TorvoError::schema(
        fmt::format("Column '{}' does not exist in batch (looking for root field '{}')", column,
                    parts->empty() ? std::string() : parts->front())));
  }
  // Starts at 1 because the root is already resolved. For the parts a, b, c the loop looks up b in
  // a, then c in b; only the parents must be structs, so the last part may have any type.
  for (size_t i = 1; i < parts->size(); ++i) {
    const std::string& c = (*parts)[i];
    const auto* st = current->try_as<arrow::StructArray>();
    if (!st) {
      return fail(TorvoError::schema(fmt::format(
          "Cannot access nested field '{}' in column '{}': parent is not a struct", c, column)));
    }
    auto child = st->field_by_name(c);
    if (!child) {
      return fail(TorvoError::schema(
          fmt::format("Nested field '{}' does not exist in column '{}'", c, column)));
    }
    current = child;
  }
  return current;
}

namespace {

// The caller must have checked the element type, since `as` picks the array class by T alone. The
// span owns nothing, so the array has to outlive it.
template <class T>
std::span<const typename T::c_type> values_of(const arrow::Array& array) {
  return array.as<arrow::PrimitiveArray<T>>().values();
}

// Best similarity sums for one row, over float query and row vectors of the same type.
template <class T>
arrow::Result<float> multivector_float_row(std::span<const typename T::c_type> query,
                                           std::span<const typename T::c_type> row, size_t dim,
                                           DistanceType type) {
  // Looked up once per row and not per pair of vectors; a metric without a kernel for this element
  // type ends the whole computation with an error.
  TRY_ASSIGN(auto fn, linalg::distance_func<typename T::c_type>(type));
  float s = 0.0f;
  // Steps through whole vectors only. With dim 4 and 8 query values, q takes 0 and 4; values left
  // over after the last whole vector are not read. `dim` must not be zero, or q would never
  // advance; multivector_row_distances skips that case.
  for (size_t q = 0; q + dim <= query.size(); q += dim) {
    float best = -std::numeric_limits<float>::infinity();
    bool any = false;
    for (size_t v = 0; v + dim <= row.size(); v += dim) {
      const float sim = 1.0f - fn(query.subspan(q, dim), row.subspan(v, dim));
      // The largest in the total order, a later vector winning a tie: the NaN that a zero
      // vector gives under cosine has its sign bit set and stays below every real similarity.
      if (!any || !linalg::total_order_less(sim, best)) best = sim;
      any = true;
    }
    // A row with an empty vector list adds nothing for a query vector, where adding the initial
    // -infinity would spoil the sum. Such a row ends with s = 0 and so a distance of 1.
    if (any) s += best;
  }
  // With two query vectors whose best similarities are 0.9 and 0.7, s is 1.6 and the distance is
  // -0.6: with several query vectors, results below zero are normal.
  return 1.0f - s;
}

float multivector_hamming_row(std::span<const uint8_t> query, std::span<const uint8_t> row,
                              size_t dim) {
  float s = 0.0f;
  for (size_t q = 0; q + dim <= query.size(); q += dim) {
    float best = std::numeric_limits<float>::infinity();
    bool any = false;
    for (size_t v = 0; v + dim <= row.size(); v += dim) {
      const float d = linalg::hamming_distance(query.subspan(q, dim), row.subspan(v, dim));
      if (!any || d < best) best = d;  // the first wins a tie
      any = true;
    }
    if (any) s += best;
  }
  return 1.0f - s;
}

// A null `valid` means that no entry is null. Otherwise it needs at least one flag per value: {1,
// 2, 3} with {true, false, true} becomes 1, null, 3.
std::shared_ptr<const arrow::Float32Array> float32_array(std::vector<float> values,
                                                         const std::vector<bool>* valid) {
  if (!valid) return arrow::Float32Array::from_values(values);
  std::vector<std::optional<float>> out(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    if ((*valid)[i]) out[i] = values[i];
  }
  return arrow::Float32Array::from(out);
}

}  // namespace

// Gives one distance per list row. The query is flat, its vectors laid end to end, so the number
// of query vectors is its length divided by the list size. `valid` must hold a flag for each row;
// rows flagged false are not scored and come back as NaN, not null.
arrow::Result<arrow::ArrayRef> multivector_row_distances(const arrow::Array& query,
                                                         const arrow::ListArray& vectors,
                                                         DistanceType type,
                                                         const std::vector<bool>& valid) {
  const auto* items = vectors.values()->try_as<arrow::FixedSizeListArray>();
  if (!items) {
    return std::unexpected(
        arrow::ArrowError::invalid_argument("vectors must be a list of fixed size list"));
  }
  const auto dim = static_cast<size_t>(items->list_size());
  const arrow::TypeId qt = query.type_id();
  if (qt != arrow::TypeId::kUInt8 && qt != arrow::TypeId::kFloat16 &&
      qt != arrow::TypeId::kFloat32 && qt != arrow::TypeId::kFloat64) {
    return std::unexpected(
        arrow::ArrowError::invalid_argument("query must be a float array or binary array"));
  }
  // The rows' values are read as the query's element type, and Hamming counts bits of bytes
  // only: another pairing would read the values as what they are not, so it is refused.
  if (!(items->value_type() == query.type())) {
    return std::unexpected(arrow::ArrowError::invalid_argument(
        fmt::format("query type {} differs from the vectors' {}", query.type().to_string(),
                    items->value_type().to_string())));
  }
  // The types are known to be equal by now, so testing the query's type covers the vectors too.
  // The two checks leave UInt8 with Hamming, or a float type with some other metric.
  if (qt == arrow::TypeId::kUInt8 && type != DistanceType::kHamming) {
    return std::unexpected(arrow::ArrowError::invalid_argument(
        fmt::format("Distance type {} does not support UInt8 vectors", linalg::to_string(type))));
  }
  if (qt != arrow::TypeId::kUInt8 && type == DistanceType::kHamming) {
    return std::unexpected(
        arrow::ArrowError::invalid_argument("hamming distance needs UInt8 vectors"));
  }
  // Starting from NaN gives the rows skipped below a value that rows_with_distance later treats
  // like a null.
  std::vector<float> out(static_cast<size_t>(vectors.length()),
                         std::numeric_limits<float>::quiet_NaN());
  for (int64_t r = 0; r < vectors.length(); ++r) {
    // The zero test also protects the row functions, whose loops advance by `dim` and would not
    // end if it were 0.
    if (!valid[static_cast<size_t>(r)] || dim == 0) continue;
    // List offsets count vectors, so they are shifted by the offset of the child array and then
    // turned into a value index. With dim 4, a child offset of 2 and a row starting at vector 3,
    // first is (2 + 3) * 4 = 20; a row of two vectors has count 8 and reads values 20 to 27.
    const int64_t first = (items->offset() + vectors.value_offset(r)) * static_cast<int64_t>(dim);
    const auto count = static_cast<size_t>(vectors.value_length(r)) * dim;
    float d = 0.0f;
    switch (qt) {
      case arrow::TypeId::kUInt8:
        d = multivector_hamming_row(values_of<arrow::UInt8Type>(query),
                                    values_of<arrow::UInt8Type>(*items->values())
                                        .subspan(static_cast<size_t>(first), count),
                                    dim);
        break;
      case arrow::TypeId::kFloat16: {
        TRY_ASSIGN(d, multivector_float_row<arrow::Float16Type>(
                          values_of<arrow::Float16Type>(query),
                          values_of<arrow::Float16Type>(*items->values())
                              .subspan(static_cast<size_t>(first), count),
                          dim, type));
        break;
      }
      case arrow::TypeId::kFloat32: {
        TRY_ASSIGN(d, multivector_float_row<arrow::Float32Type>(
                          values_of<arrow::Float32Type>(query),
                          values_of<arrow::Float32Type>(*items->values())
                              .subspan(static_cast<size_t>(first), count),
                          dim, type));
        break;
      }
      // Only Float64 can arrive here, as other types were refused before the loop. A type newly
      // admitted there needs its own case, or its values would be read as doubles.
      default: {
        TRY_ASSIGN(d, multivector_float_row<arrow::Float64Type>(
                          values_of<arrow::Float64Type>(query),
                          values_of<arrow::Float64Type>(*items->values())
                              .subspan(static_cast<size_t>(first), count),
                          dim, type));
        break;
      }
    }
    out[static_cast<size_t>(r)] = d;
  }
  return arrow::ArrayRef(arrow::Float32Array::from_values(out));
}

// The distances are worked out by the batch kernels on the process's CPU pool (inline for small
// batches), not on the pool of blocking tasks: they are computation, for which the CPU pool keeps
// a thread per core, while the blocking pool's threads are for waits on the store.
Result<arrow::RecordBatch> compute_batch_distances(const arrow::ArrayRef& query, DistanceType type,
                                                   const std::string& column,
                                                   arrow::RecordBatch batch) {
  // An older distance, left by an earlier search for instance, goes first, so that the column
  // appended at the end is the only one of that name, as in the node's output schema.
  if (batch.schema()->find_index("_distance")) {
    TRY_ASSIGN(batch, batch.without_column("_distance"));
  }
  TRY_ASSIGN(auto vectors, batch_column_by_field_path(batch, column));
  // Null when the input has no such column; validity then rests on the vector alone.
  const auto row_ids = batch.column_by_name("_rowid");
  const auto n = static_cast<size_t>(batch.num_rows());
  // A row has a vector when the vector and, with a _rowid column, its row id are valid.
  std::vector<bool> valid(n, true);
  bool any_invalid = false;
  for (size_t i = 0; i < n; ++i) {
    const auto row = static_cast<int64_t>(i);
    valid[i] = vectors->is_valid(row) && (!row_ids || row_ids->is_valid(row));
    any_invalid |= !valid[i];
  }
  arrow::ArrayRef distances;
  // The layout decides the path: a fixed size list holds one vector per row and goes to the batch
  // kernel, while a list of fixed size lists holds several and goes to multivector_row_distances.
  if (const auto* fsl = vectors->try_as<arrow::FixedSizeListArray>()) {
    TRY_ASSIGN(auto raw, linalg::arrow_batch_func(type)(*query, *fsl));
    // The kernel's numbers for rows without a vector or row id mean nothing and are replaced by
    // nulls. The values are copied only when there is such a row; otherwise the kernel's array is
    // used as it is.
    if (any_invalid) {
      std::vector<float> values(raw->values().begin(), raw->values().end());
      distances = float32_array(std::move(values), &valid);
    } else {
      distances = raw;
    }
  } else if (const auto* list = vectors->try_as<arrow::ListArray>()) {
    TRY_ASSIGN(distances, multivector_row_distances(*query, *list, type, valid));
  } else {
    return fail(TorvoError::invalid_input(
        "Data type is not a vector (FixedSizeListArray or List<FixedSizeListArray>), but " +
        vectors->type().to_string()));
  }
  // The new schema starts from the batch's own and keeps its metadata. Fields and columns must
  // grow in step, with `_distance` last, because the factories declare the output in that order.
  std::vector<arrow::Field> fields = batch.schema()->fields();
  fields.emplace_back("_distance", arrow::DataType::float32(), true);
  std::vector<arrow::ArrayRef> columns = batch.columns();
  columns.push_back(std::move(distances));
  auto out = arrow::RecordBatch::make(arrow::Schema(std::move(fields), batch.schema()->metadata()),
                                      std::move(columns));
  if (!out) {
    return fail(
        TorvoError::execution("Failed to adding distance column: " + out.error().to_string()));
  }
  return std::move(*out);
}

// ---- KNNVectorDistanceExec ----

KNNVectorDistanceExec::KNNVectorDistanceExec(qe::ExecutionPlanRef input, std::string column,
                                             arrow::ArrayRef query, DistanceType type,
                                             arrow::SchemaRef output_schema)
    : ExecBase(input->properties().with_eq_properties(qe::EquivalenceProperties(output_schema))),
      input_(std::move(input)),
      query_(std::move(query)),
      column_(std::move(column)),
      type_(type),
      output_schema_(std::move(output_schema)) {}

// For an input that already carries the vectors: the element type is looked up in the input's
// schema. The output schema repeats what compute_batch_distances does to each batch, dropping an
// old `_distance` and appending the new one, so a change to one needs the same change in the
// other.
Result<std::shared_ptr<const KNNVectorDistanceExec>> KNNVectorDistanceExec::try_new(
    qe::ExecutionPlanRef input, const std::string& column, arrow::ArrayRef query,
    DistanceType type) {
  const auto input_schema = input->schema();
  TRY_ASSIGN(Schema schema, Schema::try_from_arrow(*input_schema));
  TRY_ASSIGN(arrow::DataType element, dsindex::vector_element_type_of_column(schema, column));
  TRY(check_distance_type_for_element(type, element));
  std::vector<arrow::Field> fields;
  for (const auto& f : input_schema->fields()) {
    if (f.name() != "_distance") fields.push_back(f);
  }
  fields.emplace_back("_distance", arrow::DataType::float32(), true);
  auto output = arrow::Schema::make(std::move(fields), input_schema->metadata());
  return std::shared_ptr<const KNNVectorDistanceExec>(new KNNVectorDistanceExec(
      std::move(input), column, std::move(query), type, std::move(output)));
}

// For an input that only names its rows: the vectors come from `dataset`, so the element type is
// looked up in the table's schema. The vector column is not part of the output schema, as
// taken_distances leaves it out of its result.
Result<std::shared_ptr<const KNNVectorDistanceExec>> KNNVectorDistanceExec::try_new_taking(
    qe::ExecutionPlanRef input, std::shared_ptr<const Dataset> dataset, const std::string& column,
    arrow::ArrayRef query, DistanceType type) {
  const auto input_schema = input->schema();
  const Schema& table = dataset->manifest().schema;
  TRY_ASSIGN(arrow::DataType element, dsindex::vector_element_type_of_column(table, column));
  TRY(check_distance_type_for_element(type, element));
  // Only top-level names will do, because execute finds the field again by comparing names in the
  // same list.
  const bool top_level = std::any_of(table.fields.begin(), table.fields.end(),
                                     [&](const Field& f) { return f.name == column; });
  // If the input already had the column, the output schema would list it while the fallback in
  // taken_distances removes it by name, and the batches would no longer match the schema.
  if (!top_level || input_schema->find_field(column)) {
    return fail(TorvoError::internal("a taking distance node needs a top-level column its input lacks: " +
                                     column));
  }
  // These columns say which rows to take; without either, a batch could not be tied to its
  // vectors.
  if (!input_schema->find_field(kRowIdColumn) && !input_schema->find_field(kRowAddrColumn)) {
    return fail(TorvoError::internal("a taking distance node needs _rowid or _rowaddr"));
  }
  std::vector<arrow::Field> fields;
  for (const auto& f : input_schema->fields()) {
    if (f.name() != "_distance") fields.push_back(f);
  }
  fields.emplace_back("_distance", arrow::DataType::float32(), true);
  auto output = arrow::Schema::make(std::move(fields), input_schema->metadata());
  auto node = std::shared_ptr<KNNVectorDistanceExec>(new KNNVectorDistanceExec(
      std::move(input), column, std::move(query), type, std::move(output)));
  // Set while the node is still mutable and not yet shared. A non-null `dataset_` is what marks a
  // taking node, for both execute and with_new_children.
  node->dataset_ = std::move(dataset);
  return std::shared_ptr<const KNNVectorDistanceExec>(std::move(node));
}

std::string KNNVectorDistanceExec::debug_string() const {
  return fmt::format(
      "KNNVectorDistanceExec {{ input: {}, query: {}, column: \"{}\", distance_type: {}, "
      "output_schema: {}, properties: {}, metrics: .. }}",
      input_->name(), query_->to_string(), column_, linalg::debug_name(type_),
      output_schema_->to_string(), props_.output_partitioning().to_string());
}

std::string KNNVectorDistanceExec::fmt_as(qe::DisplayFormatType format) const {
  if (format == qe::DisplayFormatType::kTreeRender) {
    return fmt::format("KNNVectorDistance\nmetric={}", linalg::to_string(type_));
  }
  return fmt::format("KNNVectorDistance: metric={}", linalg::to_string(type_));
}

// Rebuilds the node through the factory that fits its mode, so that the type checks run again and
// the output schema follows the new child. A child unfit for that mode is reported as an error.
query::Result<qe::ExecutionPlanRef> KNNVectorDistanceExec::with_new_children(
    std::vector<qe::ExecutionPlanRef> children) const {
  if (children.size() != 1) {
    return std::unexpected(
        query::QueryError::internal("KNNVectorDistanceExec node must have exactly one child"));
  }
  auto node = dataset_ ? try_new_taking(std::move(children.front()), dataset_, column_, query_, type_)
                      : try_new(std::move(children.front()), column_, query_, type_);
  if (!node) return std::unexpected(sql::to_query_error(node.error()));
  return qe::ExecutionPlanRef(*node);
}

namespace {

// The batch without the rows that have no distance (a null or NaN one).
Result<arrow::RecordBatch> rows_with_distance(arrow::RecordBatch with_distance) {
  const auto& d = with_distance.column_by_name("_distance")->as<arrow::Float32Array>();
  std::vector<bool> keep(static_cast<size_t>(d.length()));
  bool all = true;
  for (int64_t i = 0; i < d.length(); ++i) {
    // Both tests are needed: the fixed size list path marks missing rows with nulls, the
    // multivector path with NaN, and a zero vector under cosine gives NaN as well.
    keep[static_cast<size_t>(i)] = d.is_valid(i) && !std::isnan(d.value(i));
    all &= keep[static_cast<size_t>(i)];
  }
  // Saves the copy when nothing is dropped. An empty batch leaves here too, since `all` stays
  // true.
  if (all) return with_distance;
  TRY_ASSIGN(auto filtered, arrow::compute::filter_record_batch(
                                with_distance, *arrow::BooleanArray::from_values(keep)));
  return filtered;
}

// The batch with its distances, rows without one left out.
Result<arrow::RecordBatch> distances_kept(const arrow::ArrayRef& query, DistanceType type,
                                          const std::string& column, arrow::RecordBatch batch) {
  TRY_ASSIGN(auto with_distance, compute_batch_distances(query, type, column, std::move(batch)));
  return rows_with_distance(std::move(with_distance));
}

// The rows ahead of the one being scored whose vectors are fetched meanwhile: a candidate's
// vector is a scattered row of a large column, and each one waits on memory otherwise.
constexpr size_t kScoreAhead = 8;

// The distances of the batch's rows, their vectors taken by `taker` (read in place where the
// rows' fragments keep the column whole), without the vector column; rows without a distance
// left out. In place, the L2 distance of float vectors is computed by the kernel the batch
// path uses row by row, so either path gives the same distances.
Result<arrow::RecordBatch> taken_distances(const take::PassingTake& taker,
                                           const arrow::ArrayRef& query, DistanceType type,
                                           const std::string& column, arrow::RecordBatch batch) {
  if (batch.schema()->find_index("_distance")) {
    TRY_ASSIGN(batch, batch.without_column("_distance"));
  }
  const auto row_ids = batch.column_by_name("_rowid");
  // The in-place path builds an array without nulls, so it takes only batches in which no row id
  // is null. A batch without `_rowid` also qualifies. Other metrics and element types go through
  // the take below.
  if (type == DistanceType::kL2 && query->type_id() == arrow::TypeId::kFloat32 &&
      (!row_ids || row_ids->null_count() == 0)) {
    // An empty answer means that the rows cannot be read in place; control then falls through to
    // the take.
    TRY_ASSIGN(auto kept, taker.kept_rows(batch));
    const std::span<const float> all = query->as<arrow::Float32Array>().values();
    // A row must be a whole number of floats and no longer than the query. For a query of 128
    // values, 512 bytes pass (128 floats); 510 bytes are no multiple of 4 and 600 bytes make 150
    // floats, so both go to the take instead.
    if (kept && kept->row_bytes > 0 && kept->row_bytes % sizeof(float) == 0 &&
        kept->row_bytes / sizeof(float) <= all.size()) {
      const std::span<const float> q = all.first(kept->row_bytes / sizeof(float));
      // One distance per row pointer. The array is joined to the batch's columns below, so
      // `kept->rows` has to follow the batch's rows in number and order.
      std::vector<float> d(kept->rows.size());
      const auto& rows = kept->rows;
      // Asks for the first kScoreAhead rows, which the main loop would never prefetch, as it only
      // looks that far ahead. With 20 rows, this covers 0 to 7, then the loop asks for row 8 at i
      // = 0 and for row 19 at i = 11. The prefetches are hints and do not change the result.
      for (size_t i = 0; i < rows.size() && i < kScoreAhead; ++i) {
        // One request per 64 bytes, the usual cache line: a vector of 128 floats spans 512 bytes
        // and gets eight.
        for (size_t b = 0; b < q.size() * sizeof(float); b += 64) __builtin_prefetch(rows[i] + b);
      }
      for (size_t i = 0; i < rows.size(); ++i) {
        if (i + kScoreAhead < rows.size()) {
          const uint8_t* ahead = rows[i + kScoreAhead];
          for (size_t b = 0; b < q.size() * sizeof(float); b += 64) __builtin_prefetch(ahead + b);
        }
        d[i] = linalg::l2_distance(q, std::span<const float>(
                                          reinterpret_cast<const float*>(rows[i]), q.size()));
      }
      // The vectors were never added to the batch here, so, unlike after the take, there is no
      // column to remove.
      std::vector<arrow::Field> fields = batch.schema()->fields();
      fields.emplace_back("_distance", arrow::DataType::float32(), true);
      std::vector<arrow::ArrayRef> columns = batch.columns();
      columns.push_back(arrow::Float32Array::from_values(d));
      TRY_ASSIGN(auto out, arrow::RecordBatch::make(
                               arrow::Schema(std::move(fields), batch.schema()->metadata()),
                               std::move(columns)));
      return rows_with_distance(std::move(out));
    }
  }
  // The general path: the take adds the vector column, distances_kept scores it and drops rows
  // without a distance, and only then can the column be removed, since scoring reads it.
  TRY_ASSIGN(auto taken, taker.take(batch));
  TRY_ASSIGN(auto scored, distances_kept(query, type, column, std::move(taken)));
  TRY_ASSIGN(auto out, scored.without_column(column));
  return out;
}

// The vector values of the batch's column (every row's values summed); unknown: the most.
uint64_t vector_values(const arrow::RecordBatch& batch, const std::string& column) {
  auto vectors = batch_column_by_field_path(batch, column);
  // The maximum lies above kDistancesHereValues, so a batch whose column cannot be resolved goes
  // to the CPU pool, where compute_batch_distances meets the same problem and reports it in the
  // batch's turn.
  if (!vectors) return std::numeric_limits<uint64_t>::max();
  if (const auto* fsl = (*vectors)->try_as<arrow::FixedSizeListArray>()) {
    return static_cast<uint64_t>(fsl->length()) * static_cast<uint64_t>(fsl->list_size());
  }
  if (const auto* list = (*vectors)->try_as<arrow::ListArray>()) {
    if (const auto* items = list->values()->try_as<arrow::FixedSizeListArray>()) {
      // Counts the child array as a whole, which for a sliced list can be more than its own rows
      // hold. The number only decides which thread does the work, so a high count does not affect
      // the distances.
      return static_cast<uint64_t>(items->length()) * static_cast<uint64_t>(items->list_size());
    }
  }
  return std::numeric_limits<uint64_t>::max();
}

// A batch of at most this many vector values (2,048 vectors of 128 values, say) is scored on
// the pulling thread: that costs less than handing it to the CPU pool.
constexpr uint64_t kDistancesHereValues = uint64_t{1} << 18;

// Pulls up to `width` input batches ahead and computes their distances on the CPU pool (small
// batches on the pulling thread); yields the results in input order rather than as they finish:
// the rows of a scan come out as the scan gave them whatever the pool's timing, so a plan without
// a sort above answers the same each run. A slow batch holds back at most `width` behind it.
class KnnStream final : public qe::RecordBatchStream {
 public:
  KnnStream(arrow::SchemaRef schema, qe::SendableRecordBatchStream input, arrow::ArrayRef query,
            DistanceType type, std::string column, size_t width,
            std::shared_ptr<const take::PassingTake> taker)
      : schema_(std::move(schema)),
        input_(std::move(input)),
        query_(std::move(query)),
        type_(type),
        column_(std::move(column)),
        width_(width),
        taker_(std::move(taker)) {}

  arrow::SchemaRef schema() const override { return schema_; }

  query::Result<std::optional<arrow::RecordBatch>> next() override {
    // Tops up the queue before the front is taken, so tasks for later batches are already running
    // while this call waits for the first.
    fill();
    // With a width of at least 1, fill returns with an empty queue only once the input has ended,
    // so emptiness here means the end of the stream.
    if (pending_.empty()) return std::nullopt;
    Item item = std::move(pending_.front());
    pending_.pop_front();
    if (item.input_error) return std::unexpected(std::move(*item.input_error));
    // `get` blocks until this batch's task is finished, even if tasks behind it are done already;
    // this is what keeps the input order.
    auto computed = item.task ? item.task->get() : std::move(*item.done);
    if (!computed) return std::unexpected(sql::to_query_error(computed.error()));
    return std::move(*computed);
  }

 private:
  // A place in the queue for one pulled batch or error. Exactly one of the three is set, and next
  // relies on it: with no error and no task it reads `done` without a check.
  struct Item {
    std::optional<query::QueryError> input_error;
    std::optional<CpuTask<arrow::RecordBatch>> task;
    std::optional<Result<arrow::RecordBatch>> done;  // computed here instead of a task
  };

  void fill() {
    while (!ended_ && pending_.size() < width_) {
      auto item = input_->next();
      if (!item) {
        // An error of the input takes its place in the queue and is not returned at once, so the
        // batches pulled before it still come out first.
        pending_.push_back(Item{std::move(item).error(), std::nullopt, std::nullopt});
        continue;
      }
      if (!*item) {
        ended_ = true;
        break;
      }
      // Empty input batches get no place in the queue. An empty batch can still come out when each
      // of its rows is dropped for want of a distance.
      if ((*item)->num_rows() == 0) continue;
      // Leaving the loop after one batch means that the vectors of later candidates are not
      // fetched until the consumer asks again; a consumer that stops early saves that work.
      if (taker_) {
        // A search's candidates: scored here, mostly in place.
        pending_.push_back(Item{std::nullopt, std::nullopt,
                                taken_distances(*taker_, query_, type_, column_, std::move(**item))});
        break;
      }
      // For example, 8,192 vectors of 768 values are 6,291,456 values, well over the 262,144
      // allowed here, and go to the pool. A small batch is scored at once but still queues behind
      // larger ones pulled earlier.
      if (vector_values(**item, column_) <= kDistancesHereValues) {
        pending_.push_back(Item{std::nullopt, std::nullopt,
                                distances_kept(query_, type_, column_, std::move(**item))});
        // Yielded before the next batch is pulled: a small batch is often the only one.
        break;
      }
      // The task owns what it reads: the batch is moved in, and the query reference, metric and
      // column name are copied, so nothing in it points back into this stream. The lambda is
      // `mutable` because it moves the batch out again.
      pending_.push_back(Item{std::nullopt, spawn_cpu([batch = std::move(**item), query = query_,
                                                       type = type_, column = column_]() mutable
                                                      -> Result<arrow::RecordBatch> {
        return distances_kept(query, type, column, std::move(batch));
      }), std::nullopt});
    }
  }

  arrow::SchemaRef schema_;
  qe::SendableRecordBatchStream input_;
  arrow::ArrayRef query_;
  DistanceType type_;
  std::string column_;
  // The most entries `pending_` may hold; it must be at least 1, or next would report the end at
  // once.
  size_t width_;
  std::shared_ptr<const take::PassingTake> taker_;  // null: the input holds the vectors
  // Once set, the input is not pulled again, however often next is called after the end.
  bool ended_ = false;
  // In input order; the front is the next to be yielded.
  std::deque<Item> pending_;
};

}  // namespace

query::Result<qe::SendableRecordBatchStream> KNNVectorDistanceExec::execute(
    int partition, const qe::TaskContextRef& context) const {
  TRY_ASSIGN(auto input, input_->execute(partition, context));
  auto threads = cpu_thread_count();
  // If the thread count cannot be had, or is 0, the stream works one batch at a time, since
  // KnnStream needs a width of at least 1.
  const size_t width = threads ? std::max<size_t>(1, *threads) : 1;
  std::shared_ptr<const take::PassingTake> taker;
  // Only a taking node has a dataset. The taker is made once for this partition and then serves
  // each of its batches; for other nodes it stays null and KnnStream expects the vectors in the
  // input.
  if (dataset_) {
    const Schema& table = dataset_->manifest().schema;
    const auto field = std::find_if(table.fields.begin(), table.fields.end(),
                                    [&](const Field& f) { return f.name == column_; });
    if (field == table.fields.end()) {
      return std::unexpected(query::QueryError::internal("no column " + column_ + " to take"));
    }
    auto made = take::PassingTake::make(dataset_, *field, input_->schema(), metrics_, partition);
    if (!made) return std::unexpected(sql::to_query_error(made.error()));
    taker = std::move(*made);
  }
  auto stream = std::make_unique<KnnStream>(output_schema_, std::move(input), query_, type_,
                                            column_, width, std::move(taker));
  return qe::SendableRecordBatchStream(std::make_unique<MeteredBatchStream>(
      output_schema_, std::move(stream), partition, metrics_));
}

// Gives figures for a single partition only; without one, everything is unknown. The column
// figures are carried over from the input and rearranged to fit the output schema.
query::Result<qe::Statistics> KNNVectorDistanceExec::partition_statistics(
    std::optional<int> partition) const {
  if (!partition) return qe::Statistics::new_unknown(*output_schema_);
  TRY_ASSIGN(auto in, input_->partition_statistics(partition));
  qe::Statistics out;
  out.num_rows = in.num_rows;
  const auto& in_fields = input_->schema()->fields();
  std::optional<qe::Precision> vector_nulls;
  for (size_t i = 0; i < in.column_statistics.size() && i < in_fields.size(); ++i) {
    // The first column of that name counts. A nested path, or a taking node whose input lacks the
    // column, matches nothing here and leaves the null count of the distance unset.
    if (in_fields[i].name() == column_ && !vector_nulls) {
      vector_nulls = in.column_statistics[i].null_count;
    }
    // Statistics are matched to fields by position, so they must follow the output schema: an
    // input of `_rowid`, `_distance`, `vec` gives figures for `_rowid`, `vec` and, appended after
    // the loop, the new `_distance`.
    if (in_fields[i].name() == "_distance") continue;
    out.column_statistics.push_back(in.column_statistics[i]);
  }
  qe::ColumnStatistics distance;
  if (vector_nulls) distance.null_count = *vector_nulls;
  out.column_statistics.push_back(distance);
  return out;
}

// ---- MultivectorScoringExec ----

MultivectorScoringExec::MultivectorScoringExec(std::vector<qe::ExecutionPlanRef> inputs,
                                               Query query)
    : ExecBase(qe::PlanProperties(qe::EquivalenceProperties(knn_result_schema()),
                                  qe::Partitioning::round_robin_batch(1),
                                  qe::EmissionType::kFinal, qe::Boundedness::kBounded)),
      inputs_(std::move(inputs)),
      query_(std::move(query)) {}

// Checks nothing and cannot fail; whether the inputs have the `_rowid` and `_distance` columns
// needed is tested batch by batch in execute.
std::shared_ptr<const MultivectorScoringExec> MultivectorScoringExec::try_new(
    std::vector<qe::ExecutionPlanRef> inputs, Query query) {
  return std::shared_ptr<const MultivectorScoringExec>(
      new MultivectorScoringExec(std::move(inputs), std::move(query)));
}

// The inputs by their count, each a whole search plan shown as a child of this node, and the
// query by every field but its vector, which may hold thousands of values.
std::string MultivectorScoringExec::debug_string() const {
  const auto some = [](const auto& v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
  };
  const Query& q = query_;
  return fmt::format(
      "MultivectorScoringExec {{ inputs: {}, query: Query {{ column: \"{}\", k: {}, "
      "lower_bound: {}, upper_bound: {}, minimum_nprobes: {}, maximum_nprobes: {}, ef: {}, "
      "refine_factor: {}, metric_type: {}, use_index: {}, dist_q_c: {} }} }}",
      inputs_.size(), q.column, q.k, some(q.lower_bound), some(q.upper_bound), q.minimum_nprobes,
      some(q.maximum_nprobes), some(q.ef), some(q.refine_factor),
      q.metric_type ? fmt::format("Some({})", linalg::debug_name(*q.metric_type))
                    : std::string("None"),
      q.use_index, index::float32_debug_text(q.dist_q_c));
}

std::string MultivectorScoringExec::fmt_as(qe::DisplayFormatType format) const {
  if (format == qe::DisplayFormatType::kTreeRender) {
    return fmt::format("MultivectorScoring\nk={}", query_.k);
  }
  return fmt::format("MultivectorScoring: k={}", query_.k);
}

// The node has one output partition, and execute passes its number on to each input, so rows in
// further partitions of an input would never be read.
std::vector<qe::Distribution> MultivectorScoringExec::required_input_distribution() const {
  return std::vector<qe::Distribution>(inputs_.size(), qe::Distribution::single_partition());
}
// Rows come out by first appearance over all inputs, with new scores, so an order of the input's
// rows by distance does not survive.
std::vector<bool> MultivectorScoringExec::maintains_input_order() const {
  return std::vector<bool>(inputs_.size(), false);
}
// The inputs are drained one after another in a single loop, so splitting them up would gain
// nothing.
std::vector<bool> MultivectorScoringExec::benefits_from_input_partitioning() const {
  return std::vector<bool>(inputs_.size(), false);
}

// Takes whatever number of children it is given; execute derives its score offset from that
// number, so each added or removed input shifts the distances.
query::Result<qe::ExecutionPlanRef> MultivectorScoringExec::with_new_children(
    std::vector<qe::ExecutionPlanRef> children) const {
  return qe::ExecutionPlanRef(try_new(std::move(children), query_));
}

query::Result<qe::Statistics> MultivectorScoringExec::statistics() const {
  auto out = qe::Statistics::new_unknown(*schema());
  // An estimate, k = 10 with a refine factor of 3 giving 30, and marked inexact because execute
  // does not cut its output to that number. An absent factor counts as 1.
  out.num_rows = qe::Precision::inexact(
      static_cast<int64_t>(fetch_count(query_.k, query_.refine_factor.value_or(1))));
  return out;
}

query::Result<qe::Statistics> MultivectorScoringExec::partition_statistics(
    std::optional<int> partition) const {
  // No partition and partition 0 both mean the whole output here; another index is a caller's
  // mistake and is reported as an internal error.
  if (partition && *partition != 0) {
    return std::unexpected(query::QueryError::internal(fmt::format(
        "Assertion failed: idx < partition_count: Invalid partition index: {}, the partition "
        "count is 1",
        *partition)));
  }
  return qe::Statistics::new_unknown(*schema());
}

// Starts the inputs at once but reads nothing from them until the returned stream is first pulled;
// then it drains them all and gives one batch.
query::Result<qe::SendableRecordBatchStream> MultivectorScoringExec::execute(
    int partition, const qe::TaskContextRef& context) const {
  TRY(qe::check_partition(*this, partition));
  // Shared pointers because the lambda below captures the list by copy, which move-only stream
  // pointers would not allow.
  std::vector<std::shared_ptr<qe::RecordBatchStream>> streams;
  for (const auto& input : inputs_) {
    TRY_ASSIGN(auto s, input->execute(partition, context));
    streams.push_back(std::move(s));
  }
  // Room for the rows kept, up to a bound: a k beyond the table's rows reserves no more.
  const size_t capacity =
      std::min<size_t>(fetch_count(query_.k, query_.refine_factor.value_or(1)), size_t{1} << 16);
  const auto n = static_cast<float>(inputs_.size());
  // Shared so that copies of the lambda agree on it, and so that it can be set from a lambda that
  // is not mutable.
  auto done = std::make_shared<bool>(false);
  return qe::SendableRecordBatchStream(std::make_unique<qe::FunctionStream>(
      knn_result_schema(),
      [streams, capacity, n, done]() -> query::Result<std::optional<arrow::RecordBatch>> {
        // The flag is set before the inputs are read, so after an error partway the next pull
        // reports the end and does not go on with half-drained inputs.
        if (*done) return std::nullopt;
        *done = true;
        std::unordered_map<uint64_t, float> scores;
        scores.reserve(capacity);
        std::vector<uint64_t> order;  // first appearance, for a stable output
        // The sum of the `lowest` values of the batches handled so far: the score that a row seen
        // in none of them is credited with when it first appears.
        float missed = 0.0f;
        // The inputs are drained one after another, in input order, not as their batches
        // arrive: the scores are the same sums, and the float sums and the order of rows of equal
        // score then do not hang on which search answered first.
        for (const auto& stream : streams) {
          while (true) {
            TRY_ASSIGN(auto item, stream->next());
            if (!item) break;
            const auto ids = item->column_by_name("_rowid");
            const auto dists = item->column_by_name("_distance");
            if (!ids || !dists || ids->type_id() != arrow::TypeId::kUInt64 ||
                dists->type_id() != arrow::TypeId::kFloat32) {
              return std::unexpected(query::QueryError::internal(
                  "multivector scoring needs _rowid (UInt64) and _distance (Float32) inputs"));
            }
            const auto& id = ids->as<arrow::UInt64Array>();
            const auto& d = dists->as<arrow::Float32Array>();
            const int64_t rows = item->num_rows();
            // The last row is taken as the least similar, so each batch must come sorted by
            // ascending distance. Its similarity stands in for rows the search did not return,
            // which can be no nearer than that. A batch without rows contributes 0.
            const float lowest = rows == 0 ? 0.0f : 1.0f - d.value(rows - 1);
            std::unordered_map<uint64_t, float> sims;
            sims.reserve(static_cast<size_t>(rows));
            std::vector<uint64_t> batch_order;
            for (int64_t i = 0; i < rows; ++i) {
              // A row id repeated within a batch keeps its first similarity, the best one when
              // distances ascend. `batch_order` keeps the distinct ids in row order, as the map
              // has no order of its own.
              if (sims.emplace(id.value(i), 1.0f - d.value(i)).second) {
                batch_order.push_back(id.value(i));
              }
            }
            // Rows known already are updated before new ones are added. In the other order, a new
            // row would get this batch's similarity twice.
            for (auto& [row, score] : scores) {
              auto it = sims.find(row);
              score += it == sims.end() ? lowest : it->second;
            }
            for (uint64_t row : batch_order) {
              // For rows already in `scores` the emplace does nothing, as the loop above has dealt
              // with them. A new row gets `missed` for the earlier batches plus its own
              // similarity, and its place in `order`.
              if (scores.emplace(row, missed + sims[row]).second) order.push_back(row);
            }
            // Added only now, since the new rows above have their real similarity for this batch
            // and must not be credited with its lowest as well.
            missed += lowest;
          }
        }
        std::vector<float> out_d;
        std::vector<uint64_t> out_id;
        out_d.reserve(order.size());
        out_id.reserve(order.size());
        // Rows leave in order of first appearance, neither sorted by score nor cut to k.
        for (uint64_t row : order) {
          out_id.push_back(row);
          // Say one input gives row 1 at 0.1 and row 2 at 0.4, the other row 2 at 0.2 and row 3 at
          // 0.5. The lowest similarities are 0.6 and 0.5, so the scores are 0.9 + 0.5 = 1.4, 0.6 +
          // 0.8 = 1.4 and 0.6 + 0.5 = 1.1. With n = 2 the distances are 0.6, 0.6 and 0.9. The sum
          // fits n when each input gives one batch, because every batch adds a similarity to each
          // row.
          out_d.push_back(n - scores[row]);
        }
        // Nothing is verified here, so the two arrays must match knn_result_schema in order and
        // type and both have the length passed as the row count.
        return arrow::RecordBatch::make_unchecked(
            knn_result_schema(),
            {arrow::Float32Array::from_values(out_d), arrow::UInt64Array::from_values(out_id)},
            static_cast<int64_t>(order.size()));
      }));
}

}  // namespace torvo::scan
