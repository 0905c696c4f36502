#include "torvo/dataset/take/row_nodes.h"

#include <fmt/format.h>

#include <limits>

#include "platform/arrow/array.h"
#include "torvo/core/shared_prerequisite.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/take/take_rows.h"
#include "torvo/sql/query_error.h"

namespace torvo::take {

using query::QueryError;
using query::exec::ExecutionPlanRef;
using query::exec::RecordBatch;

namespace {

std::optional<size_t> field_index(const arrow::Schema& schema, std::string_view name) {
  auto i = schema.find_index(name);
  if (!i) return std::nullopt;
  return static_cast<size_t>(*i);
}

// Each input item through `convert`, until the first error, which is the stream's last item.
class MapStream final : public query::exec::RecordBatchStream {
 public:
  using Convert = std::function<query::Result<RecordBatch>(const RecordBatch&)>;
  MapStream(arrow::SchemaRef schema, query::exec::SendableRecordBatchStream input, Convert convert)
      : schema_(std::move(schema)), input_(std::move(input)), convert_(std::move(convert)) {}
  arrow::SchemaRef schema() const override { return schema_; }
  // The first error, of the input or of a batch's conversion, ends the stream: a row id that the
  // index lacks is a row this read can no longer place, and rows after it would come without it.
  query::Result<std::optional<RecordBatch>> next() override {
    if (done_) return std::nullopt;
    auto item = input_->next();
    if (!item || !*item) {
      done_ = true;
      if (!item) return query::fail(std::move(item.error()));
      return std::nullopt;
    }
    auto out = convert_(**item);
    if (!out) {
      done_ = true;
      return query::fail(std::move(out.error()));
    }
    return std::optional<RecordBatch>(std::move(*out));
  }

 private:
  arrow::SchemaRef schema_;
  query::exec::SendableRecordBatchStream input_;
  Convert convert_;
  bool done_ = false;
};

// A fragment's deletions print as their count, not as the deleted offsets: a fragment may hold
// millions of them, and the table is printed with every plan that holds the node.
std::string table_debug(const FragOffsets& table) {
  std::string out = "{";
  for (const auto& [id, info] : table) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("{}: FragInfo {{ row_offset: {}, deleted: {} }}", id, info.row_offset,
                       info.deleted.size());
  }
  return out + "}";
}

}  // namespace

// ---- AddRowOffsetExec ----

Result<std::shared_ptr<const AddRowOffsetExec>> AddRowOffsetExec::try_new(
    ExecutionPlanRef input, std::shared_ptr<const FragOffsets> table) {
  const arrow::SchemaRef schema = input->schema();
  auto pos = field_index(*schema, kRowAddrColumn);
  if (!pos) {
    return fail(
        TorvoError::internal(fmt::format("Input plan does not have a {} column", kRowAddrColumn)));
  }
  if (field_index(*schema, kRowOffsetColumn)) {
    return fail(
        TorvoError::internal(fmt::format("Input plan already has a {} column", kRowOffsetColumn)));
  }
  std::vector<arrow::Field> fields = schema->fields();
  fields.push_back(ROW_OFFSET_FIELD());
  auto out_schema = arrow::Schema::make(std::move(fields), schema->metadata());
  // The input's orderings are all its equivalence properties hold (query/exec/properties.h),
  // so carrying them over carries every one of them.
  const auto& input_eq = input->properties().equivalence_properties();
  auto props = input->properties().with_eq_properties(
      query::exec::EquivalenceProperties(out_schema, input_eq.orderings()));
  return std::make_shared<const AddRowOffsetExec>(std::move(input), *pos, std::move(table),
                                                  std::move(props));
}

AddRowOffsetExec::AddRowOffsetExec(ExecutionPlanRef input, size_t row_addr_pos,
                                   std::shared_ptr<const FragOffsets> table,
                                   query::exec::PlanProperties props)
    : input_(std::move(input)),
      row_addr_pos_(row_addr_pos),
      table_(std::move(table)),
      properties_(std::move(props)) {}

// The plan properties are left out: they are the input's, with _rowoffset appended to its
// schema, and the input's text is printed here already.
std::string AddRowOffsetExec::debug_string() const {
  return fmt::format("AddRowOffsetExec {{ input: {}, row_addr_pos: {}, frag_id_to_offset: {} }}",
                     input_->debug_string(), row_addr_pos_, table_debug(*table_));
}

query::Result<ExecutionPlanRef> AddRowOffsetExec::with_new_children(
    std::vector<ExecutionPlanRef> children) const {
  if (children.size() != 1) {
    return query::fail(QueryError::internal("AddRowOffsetExec: invalid number of children"));
  }
  auto node = try_new(children[0], table_);
  if (!node) return query::fail(sql::to_query_error(node.error()));
  return ExecutionPlanRef(*node);
}

query::Result<query::exec::SendableRecordBatchStream> AddRowOffsetExec::execute(
    int partition, const query::exec::TaskContextRef& context) const {
  TRY_ASSIGN(auto input, input_->execute(partition, context));
  auto schema = this->schema();
  auto convert = [schema, table = table_,
                  pos = row_addr_pos_](const RecordBatch& batch) -> query::Result<RecordBatch> {
    const auto& column = batch.column(static_cast<int>(pos));
    if (column->type_id() != arrow::TypeId::kUInt64) {
      return query::fail(QueryError::internal("AddRowOffsetExec: _rowaddr is not UInt64"));
    }
    auto offsets = compute_row_offsets(column->as<arrow::UInt64Array>().values(), *table);
    if (!offsets) return query::fail(sql::to_query_error(offsets.error()));
    std::vector<arrow::ArrayRef> columns = batch.columns();
    columns.push_back(arrow::UInt64Array::from_values(*offsets));
    return RecordBatch::make(schema, std::move(columns),
                             arrow::RecordBatchOptions{true, batch.num_rows()});
  };
  return std::make_unique<MapStream>(schema, std::move(input), std::move(convert));
}

query::Result<query::exec::Statistics> AddRowOffsetExec::statistics() const {
  return query::exec::Statistics::new_unknown(*schema());
}

// ---- AddRowAddrExec ----

query::Result<std::shared_ptr<const AddRowAddrExec>> AddRowAddrExec::try_new(
    ExecutionPlanRef input, std::shared_ptr<const Dataset> dataset, size_t rowaddr_pos) {
  const arrow::SchemaRef schema = input->schema();
  auto rowid_pos = field_index(*schema, kRowIdColumn);
  if (!rowid_pos) {
    return query::fail(QueryError::internal("rowid field not found in input schema"));
  }
  std::vector<arrow::Field> fields = schema->fields();
  if (rowaddr_pos > fields.size()) {
    return query::fail(QueryError::internal(fmt::format(
        "AddRowAddrExec: position {} beyond the input's {} fields", rowaddr_pos, fields.size())));
  }
  fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(rowaddr_pos), ROW_ADDR_FIELD());
  auto out_schema = arrow::Schema::make(std::move(fields), schema->metadata());
  auto props =
      input->properties().with_eq_properties(query::exec::EquivalenceProperties(out_schema));
  return std::make_shared<const AddRowAddrExec>(std::move(input), std::move(dataset), *rowid_pos,
                                                rowaddr_pos, std::move(out_schema),
                                                std::move(props));
}

AddRowAddrExec::AddRowAddrExec(ExecutionPlanRef input, std::shared_ptr<const Dataset> dataset,
                               size_t rowid_pos, size_t rowaddr_pos, arrow::SchemaRef output_schema,
                               query::exec::PlanProperties props)
    : input_(std::move(input)),
      dataset_(std::move(dataset)),
      rowid_pos_(rowid_pos),
      rowaddr_pos_(rowaddr_pos),
      output_schema_(std::move(output_schema)),
      properties_(std::move(props)) {}

std::string AddRowAddrExec::debug_string() const {
  return fmt::format(
      "AddRowAddrExec {{ input: {}, dataset: {}, rowid_pos: {}, rowaddr_pos: {}, "
      "output_schema: {}, properties: {} }}",
      input_->debug_string(), dataset_->uri(), rowid_pos_, rowaddr_pos_,
      output_schema_->to_string(), properties_.output_partitioning().to_string());
}

query::Result<ExecutionPlanRef> AddRowAddrExec::with_new_children(
    std::vector<ExecutionPlanRef> children) const {
  if (children.size() != 1) {
    return query::fail(QueryError::internal("AddRowAddrExec: invalid number of children"));
  }
  TRY_ASSIGN(auto node, try_new(children[0], dataset_, rowaddr_pos_));
  return ExecutionPlanRef(node);
}

query::Result<query::exec::SendableRecordBatchStream> AddRowAddrExec::execute(
    int partition, const query::exec::TaskContextRef& context) const {
  // Loaded once per execution, in the background while the input starts: the index cache keeps
  // it per version, so a later execution of any partition finds it built. A failed load fails
  // every batch alike. Both start here rather than at the first pull, so an input that cannot
  // start fails this call itself instead of coming back as the stream's only item.
  using IndexRef = std::shared_ptr<const table::RowIdIndex>;
  auto index = SharedPrerequisite<IndexRef>::spawn(
      [dataset = dataset_]() -> Result<IndexRef> { return load_row_id_index(*dataset); });
  // Elapsed time and output rows are kept as the scan's other nodes keep them, so an analysed
  // plan shows the time that the address lookups take.
  auto baseline = std::make_shared<query::exec::BaselineMetrics>(metrics_, partition);
  TRY_ASSIGN(auto input, input_->execute(partition, context));
  auto convert = [index, baseline, schema = output_schema_, rowid_pos = rowid_pos_,
                  rowaddr_pos =
                      rowaddr_pos_](const RecordBatch& batch) -> query::Result<RecordBatch> {
    auto timer = baseline->timer();
    if (auto ready = index.wait_ready(); !ready) {
      return query::fail(sql::to_query_error(ready.error()));
    }
    auto loaded = index.get();
    if (!loaded) return query::fail(sql::to_query_error(loaded.error()));
    const IndexRef& row_index = *loaded;
    const auto& ids = batch.column(static_cast<int>(rowid_pos));
    if (ids->type_id() != arrow::TypeId::kUInt64) {
      return query::fail(QueryError::internal("AddRowAddrExec: rowid column is not a UInt64Array"));
    }
    arrow::ArrayRef addrs = ids;
    if (row_index) {
      const auto& id_array = ids->as<arrow::UInt64Array>();
      std::vector<std::optional<uint64_t>> values;
      values.reserve(static_cast<size_t>(id_array.length()));
      for (int64_t i = 0; i < id_array.length(); ++i) {
        if (id_array.is_null(i)) {
          values.push_back(std::nullopt);
          continue;
        }
        auto addr = row_index->get(id_array.value(i));
        if (!addr) {
          return query::fail(QueryError::internal(
              fmt::format("AddRowAddrExec: rowid not found in index: {}", id_array.value(i))));
        }
        values.push_back(*addr);
      }
      addrs = arrow::UInt64Array::from(values);
    }
    std::vector<arrow::ArrayRef> columns = batch.columns();
    columns.insert(columns.begin() + static_cast<std::ptrdiff_t>(rowaddr_pos), addrs);
    TRY_ASSIGN(auto out, RecordBatch::make(schema, std::move(columns),
                                           arrow::RecordBatchOptions{true, batch.num_rows()}));
    baseline->record_output(out.num_rows(), out.memory_size());
    return out;
  };
  return std::make_unique<MapStream>(output_schema_, std::move(input), std::move(convert));
}

query::Result<query::exec::Statistics> AddRowAddrExec::statistics() const {
  return query::exec::Statistics::new_unknown(*output_schema_);
}

namespace {

using query::exec::Precision;

// a + b with the precision rules of statistics: absent wins, exact only when both are exact
// and the sum fits, saturating otherwise.
Precision add(const Precision& a, const Precision& b) {
  if (!a.value() || !b.value()) return Precision::absent();
  int64_t sum = 0;
  if (__builtin_add_overflow(*a.value(), *b.value(), &sum)) {
    return Precision::inexact(std::numeric_limits<int64_t>::max());
  }
  return a.is_exact() && b.is_exact() ? Precision::exact(sum) : Precision::inexact(sum);
}

Precision times(const Precision& a, int64_t factor) {
  if (!a.value()) return Precision::absent();
  int64_t product = 0;
  if (__builtin_mul_overflow(*a.value(), factor, &product)) {
    return Precision::inexact(std::numeric_limits<int64_t>::max());
  }
  return a.is_exact() ? Precision::exact(product) : Precision::inexact(product);
}

}  // namespace

query::Result<query::exec::Statistics> AddRowAddrExec::partition_statistics(
    std::optional<int> partition) const {
  TRY_ASSIGN(auto stats, input_->partition_statistics(partition));
  if (rowid_pos_ >= stats.column_statistics.size()) {
    return query::fail(QueryError::internal("RowAddrExec: rowid column stats not found"));
  }
  const auto rowid = stats.column_statistics[rowid_pos_];
  Precision estimate = add(times(stats.num_rows, 8), Precision::exact(96));
  if (auto nulls = rowid.null_count.value(); nulls && *nulls != 0) {
    if (auto rows = stats.num_rows.value()) {
      // Rounded up without adding to the count, which may be as large as the type holds.
      const int64_t validity = std::max<int64_t>(64, *rows / 8 + (*rows % 8 != 0 ? 1 : 0));
      estimate = add(estimate, stats.num_rows.is_exact() ? Precision::exact(validity)
                                                         : Precision::inexact(validity));
    }
  }
  stats.total_byte_size = add(stats.total_byte_size, estimate);
  query::exec::ColumnStatistics column;
  column.null_count = rowid.null_count;
  column.distinct_count = rowid.distinct_count;
  stats.column_statistics.insert(
      stats.column_statistics.begin() + static_cast<std::ptrdiff_t>(rowaddr_pos_), column);
  return stats;
}

}  // namespace torvo::take
