/*
 * Turns each batch of keys from an input plan into one batch of row ids by searching a scalar
 * index. execute opens the input partition and fills a StreamState, which the returned stream
 * keeps alive and pulls through next. Before the first lookup prepare reads the deletion mask,
 * which then serves the rest of that stream; map_batch searches for the keys, takes the deleted
 * rows out and builds the output. The first error or the end of the input sets a flag, and from
 * then on the stream gives only its end.
 */
#include "torvo/index/map_index_exec.h"

#include <fmt/format.h>

#include "torvo/sql/query_error.h"

namespace torvo::index {

namespace {

using query::QueryError;
namespace qe = query::exec;

// Shared by the two checks in map_batch that need a finite list of addresses.
constexpr std::string_view kCannotIterate =
    "IndexedLookupExec: Cannot iterate over row addresses (BlockList or contains full fragments)";

// Emission is incremental because next gives out the ids of one key batch before it pulls another.
query::exec::PlanProperties make_properties() {
  return qe::PlanProperties(qe::EquivalenceProperties(MapIndexExec::output_schema()),
                            qe::Partitioning::round_robin_batch(1), qe::EmissionType::kIncremental,
                            qe::Boundedness::kBounded);
}

// Both masks must hold: intersect allowed rows, subtract blocked ones, unite blocked ones.
RowAddrMask and_masks(const RowAddrMask& a, const RowAddrMask& b) {
  // Allowing {1, 2, 3} and allowing {2, 3, 4} leaves {2, 3} allowed.
  if (a.is_allow_list() && b.is_allow_list()) {
    return RowAddrMask::allow_list(RowAddrTreeMap::intersection(a.rows(), b.rows()));
  }
  // The usual case here, the index's hits against a block list of deletions: allowing {1, 2, 3}
  // and blocking {2} leaves {1, 3}.
  if (a.is_allow_list())
    return RowAddrMask::allow_list(RowAddrTreeMap::difference(a.rows(), b.rows()));
  // Difference is not symmetric, so the allowed rows must come first here too.
  if (b.is_allow_list())
    return RowAddrMask::allow_list(RowAddrTreeMap::difference(b.rows(), a.rows()));
  // The result is still a block list, which map_batch refuses because it does not name the rows
  // that remain.
  return RowAddrMask::block_list(RowAddrTreeMap::union_(a.rows(), b.rows()));
}

// Progress of one running stream. Each execute call makes its own, so the flags and the deletion
// mask are not shared between partitions.
struct StreamState {
  MapIndexSourceRef dataset;
  std::string column_name;
  std::string index_name;
  qe::SendableRecordBatchStream input;
  qe::MetricRef indices_loaded, parts_loaded, index_comparisons;
  bool prepared = false;
  bool ended = false;
  // Empty before prepare has run and also when nothing is deleted, so `prepared` has to tell the
  // two apart.
  std::optional<std::shared_ptr<const RowAddrMask>> deletions;

  // The fragments come first because the mask is requested for just the ones the index covers.
  query::Result<void> prepare() {
    auto fragments = dataset->index_fragments(index_name);
    if (!fragments) return std::unexpected(sql::to_query_error(fragments.error()));
    auto mask = dataset->deletion_mask_for_fragments(*fragments);
    if (!mask) return std::unexpected(sql::to_query_error(mask.error()));
    deletions = std::move(*mask);
    return {};
  }

  query::Result<arrow::RecordBatch> map_batch(const arrow::RecordBatch& batch) {
    if (batch.num_columns() == 0) {
      return std::unexpected(QueryError::internal("MapIndexExec input batch has no key column"));
    }
    // Only the first column is read; further columns of the input are ignored.
    const auto& keys = *batch.column(0);
    std::vector<query::ScalarValue> values;
    values.reserve(static_cast<size_t>(keys.length()));
    // Nulls and repeated keys go into the list as they are. Repeats add no rows, since the answer
    // is a set of addresses.
    for (int64_t i = 0; i < keys.length(); ++i) {
      TRY_ASSIGN(auto v, query::ScalarValue::from_array(keys, i));
      values.push_back(std::move(v));
    }
    // The closing false is needs_recheck: this node has no later step that could test a row again.
    const ScalarIndexExpr expr{
        ScalarIndexSearch{column_name, index_name, SargableQuery::is_in(std::move(values)), false}};
    // Fresh for each batch, so the totals added below count no earlier batch twice. They are added
    // before the result is checked, so a failed search still reports its work.
    IndexSearchMetrics metrics;
    auto result = evaluate_index_expr(expr, *dataset, &metrics);
    indices_loaded->add(static_cast<int64_t>(metrics.indices_loaded.load()));
    parts_loaded->add(static_cast<int64_t>(metrics.parts_loaded.load()));
    index_comparisons->add(static_cast<int64_t>(metrics.index_comparisons.load()));
    if (!result) return std::unexpected(sql::to_query_error(result.error()));
    // An inexact answer may name rows that do not hold a key, and nothing here reads the table to
    // drop them.
    if (result->kind != SearchResult::Kind::kExact) {
      return std::unexpected(QueryError::not_implemented(
          "not yet implemented: Support for non-exact query results as input for merge_insert"));
    }
    RowAddrMask mask = deletions ? and_masks(result->mask, **deletions) : std::move(result->mask);
    if (!mask.is_allow_list())
      return std::unexpected(QueryError::internal(std::string(kCannotIterate)));
    auto it = mask.rows().iter();
    // An allow list can still hold a whole fragment without listing its offsets, and then there is
    // no iterator.
    if (!it) return std::unexpected(QueryError::internal(std::string(kCannotIterate)));
    std::vector<uint64_t> ids;
    ids.reserve(static_cast<size_t>(it->size_hint().first));
    while (auto addr = it->next()) ids.push_back(*addr);
    auto made = arrow::RecordBatch::make(MapIndexExec::output_schema(),
                                         {arrow::UInt64Array::from_values(ids)});
    if (!made) return std::unexpected(QueryError::arrow(made.error()));
    return *made;
  }

  query::Result<std::optional<arrow::RecordBatch>> next() {
    if (ended) return std::nullopt;
    // Any error ends the stream: the input's, the index's, or one making the output. The rows
    // of later key batches would answer a lookup whose earlier keys are already lost.
    auto item = input->next();
    // One test for both an input error and the normal end; the item is passed on as it came.
    if (!item || !*item) {
      ended = true;
      return item;
    }
    // The deletion information is read with the first batch of keys: no keys, nothing read.
    if (!prepared) {
      // Set before the attempt; a failure also sets `ended`, so prepare is not tried twice.
      prepared = true;
      if (auto ok = prepare(); !ok) {
        ended = true;
        return std::unexpected(ok.error());
      }
    }
    auto out = map_batch(**item);
    if (!out) {
      ended = true;
      return std::unexpected(std::move(out).error());
    }
    return std::optional<arrow::RecordBatch>(std::move(*out));
  }
};

}  // namespace

MapIndexExec::MapIndexExec(MapIndexSourceRef dataset, std::string column_name,
                           std::string index_name, query::exec::ExecutionPlanRef input)
    : dataset_(std::move(dataset)),
      column_name_(std::move(column_name)),
      index_name_(std::move(index_name)),
      input_(std::move(input)),
      props_(make_properties()) {}

const arrow::SchemaRef& MapIndexExec::output_schema() {
  // Built on the first call and then shared, so the plan properties and the output batches refer
  // to one schema.
  static const arrow::SchemaRef schema =
      arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::uint64(), true)});
  return schema;
}

std::string MapIndexExec::debug_string() const {
  // The dataset is held through the index layer's own view of it, which has no debug form of
  // the table (that belongs to the dataset layer above): it shows as "..".
  return fmt::format(
      "MapIndexExec {{ dataset: .., column_name: {:?}, index_name: {:?}, input: {}, properties: "
      "{}, metrics: [{}] }}",
      column_name_, index_name_, input_->debug_string(), props_.debug_string(),
      metrics_.clone_inner().to_string());
}

query::Result<query::exec::ExecutionPlanRef> MapIndexExec::with_new_children(
    std::vector<query::exec::ExecutionPlanRef> children) const {
  if (children.size() != 1) {
    return std::unexpected(QueryError::internal("MapIndexExec requires exactly one child"));
  }
  // The new node shares the dataset but starts with empty metrics of its own.
  return std::make_shared<const MapIndexExec>(dataset_, column_name_, index_name_,
                                              std::move(children[0]));
}

query::Result<query::exec::SendableRecordBatchStream> MapIndexExec::execute(
    int partition, const query::exec::TaskContextRef& context) const {
  // A failure to open the input is returned here, before any state exists. The dataset is not
  // asked for anything until the stream is first pulled.
  TRY_ASSIGN(auto input, input_->execute(partition, context));
  auto state = std::make_shared<StreamState>();
  state->dataset = dataset_;
  state->column_name = column_name_;
  state->index_name = index_name_;
  state->input = std::move(input);
  const qe::MetricBuilder builder(metrics_, partition);
  state->indices_loaded = builder.counter("indices_loaded");
  state->parts_loaded = builder.counter("parts_loaded");
  state->index_comparisons = builder.counter("index_comparisons");
  // The closure owns the state, and the state holds what it needs of the node's members, so
  // pulling the stream does not go through the node.
  return qe::SendableRecordBatchStream(
      std::make_unique<qe::FunctionStream>(output_schema(), [state]() { return state->next(); }));
}

}  // namespace torvo::index
