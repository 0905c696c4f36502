/*
 * Builds int64 tables from nested vectors of optionals, serves them through a source node and
 * turns result batches back into rows for comparison. Test rows go through int_batch() into
 * per-partition item lists, TestSourceExec streams a copy of one list per execute(), and rows_of()
 * reads the output again. An empty optional stands for a null on the way in and out. The two
 * literal expressions read one int64 column of a batch and compute a new array from it.
 */
#include "platform/query/exec/test_util.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/arrow/builder.h"

namespace query::exec::testing {

arrow::SchemaRef int_schema(const std::vector<std::string>& names) {
  std::vector<arrow::Field> fields;
  for (const std::string& n : names) fields.emplace_back(n, arrow::DataType::int64(), true);
  return arrow::Schema::make(std::move(fields));
}

RecordBatch int_batch(const arrow::SchemaRef& schema, const Rows& rows) {
  std::vector<arrow::ArrayRef> cols;
  for (int c = 0; c < schema->num_fields(); ++c) {
    std::vector<std::optional<int64_t>> values;
    // Each row needs at least as many values as the schema has fields, since the index is
    // unchecked; extra values are ignored.
    for (const Row& r : rows) values.push_back(r[static_cast<size_t>(c)]);
    cols.push_back(arrow::Int64Array::from(values));
  }
  return RecordBatch::make_unchecked(schema, std::move(cols), static_cast<int64_t>(rows.size()));
}

Rows rows_of(const std::vector<RecordBatch>& batches) {
  Rows out;
  for (const RecordBatch& b : batches) {
    for (int64_t i = 0; i < b.num_rows(); ++i) {
      Row r;
      for (int c = 0; c < b.num_columns(); ++c) {
        const auto& a = b.column(c)->as<arrow::Int64Array>();
        r.push_back(a.get(i));
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}

Rows sorted(Rows rows) {
  // An empty optional orders before any value, so rows with nulls get a fixed place and two
  // results can be compared regardless of row order.
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::string to_string(const Rows& rows) {
  std::string s;
  for (const Row& r : rows) {
    s += "(";
    for (size_t i = 0; i < r.size(); ++i) {
      s += (i ? "," : "") + (r[i] ? fmt::format("{}", *r[i]) : std::string("null"));
    }
    s += ") ";
  }
  return s;
}

Rows random_rows(std::mt19937_64& rng, size_t n, size_t width, int64_t max_value,
                 double null_rate) {
  // The distribution includes both ends, hence the minus one: max_value 12 gives 0 to 11.
  // max_value must be at least 1.
  std::uniform_int_distribution<int64_t> value(0, max_value - 1);
  std::bernoulli_distribution is_null(null_rate);
  Rows rows(n, Row(width));
  for (Row& r : rows) {
    for (Value& v : r) {
      // A null cell draws no value, so changing null_rate also changes the values that follow for
      // the same seed.
      if (!is_null(rng)) v = value(rng);
    }
  }
  return rows;
}

// An empty partition list still declares one partition, and execute(0) then yields an empty
// stream.
TestSourceExec::TestSourceExec(arrow::SchemaRef schema, Partitions partitions)
    : ExecBase(PlanProperties(
          EquivalenceProperties(std::move(schema)),
          Partitioning::unknown(std::max<int>(1, static_cast<int>(partitions.size()))),
          EmissionType::kIncremental, Boundedness::kBounded)),
      partitions_(std::move(partitions)) {}

Result<SendableRecordBatchStream> TestSourceExec::execute(int partition,
                                                          const TaskContextRef&) const {
  TRY(check_partition(*this, partition));
  std::vector<Item> items;
  if (static_cast<size_t>(partition) < partitions_.size()) {
    // Copied rather than moved, because MemoryStream empties the items it hands out and the node
    // may be executed again.
    items = partitions_[static_cast<size_t>(partition)];
  }
  return std::make_unique<MemoryStream>(schema(), std::move(items));
}

ExecutionPlanRef source(const arrow::SchemaRef& schema, Partitions partitions) {
  return std::make_shared<TestSourceExec>(schema, std::move(partitions));
}

ExecutionPlanRef source_rows(const arrow::SchemaRef& schema, const std::vector<Rows>& parts,
                             size_t batch_rows) {
  Partitions partitions;
  for (const Rows& p : parts) {
    std::vector<Item> items;
    // batch_rows must be above zero or the loop would not advance. Five rows cut by 2 give batches
    // of 2, 2 and 1; an empty partition gets no batch.
    for (size_t i = 0; i < p.size(); i += batch_rows) {
      Rows chunk(p.begin() + static_cast<std::ptrdiff_t>(i),
                 p.begin() + static_cast<std::ptrdiff_t>(std::min(p.size(), i + batch_rows)));
      items.emplace_back(int_batch(schema, chunk));
    }
    partitions.push_back(std::move(items));
  }
  return source(schema, std::move(partitions));
}

QueryError injected_error() { return QueryError::execution("injected failure"); }

bool CompareLiteral::test(const Value& v) const {
  if (!v) return false;
  switch (op_) {
    case Op::kGt:
      return *v > value_;
    case Op::kLt:
      return *v < value_;
    case Op::kEq:
      return *v == value_;
  }
  return false;
}

Result<ColumnarValue> CompareLiteral::evaluate(const arrow::RecordBatch& batch) const {
  const auto& a = batch.column(column_)->as<arrow::Int64Array>();
  arrow::BooleanBuilder b;
  for (int64_t i = 0; i < a.length(); ++i) {
    // The null check comes first: test() answers false for a null, while the column result must
    // stay null.
    if (a.is_null(i)) {
      b.append_null();
    } else {
      b.append(test(a.value(i)));
    }
  }
  TRY_ASSIGN(arrow::ArrayRef out, b.finish());
  return ColumnarValue(std::move(out));
}

std::string CompareLiteral::to_string() const {
  const char* op = op_ == Op::kGt ? ">" : op_ == Op::kLt ? "<" : "=";
  return fmt::format("#{} {} {}", column_, op, value_);
}

Result<ColumnarValue> AddLiteral::evaluate(const arrow::RecordBatch& batch) const {
  const auto& a = batch.column(column_)->as<arrow::Int64Array>();
  arrow::Int64Builder b;
  for (int64_t i = 0; i < a.length(); ++i) {
    if (a.is_null(i)) {
      b.append_null();
    } else {
      b.append(a.value(i) + value_);
    }
  }
  TRY_ASSIGN(arrow::ArrayRef out, b.finish());
  return ColumnarValue(std::move(out));
}

std::string AddLiteral::to_string() const { return fmt::format("#{} + {}", column_, value_); }

PhysicalExprRef column(const arrow::SchemaRef& schema, const std::string& name) {
  return col(name, *schema).value();
}

}  // namespace query::exec::testing
