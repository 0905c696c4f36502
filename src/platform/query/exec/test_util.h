// Test helpers: int64 tables as rows, a source node that yields given items (batches or errors)
// per partition, and a few small expressions.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/query/exec/basic_nodes.h"

namespace query::exec::testing {

using Value = std::optional<int64_t>;
using Row = std::vector<Value>;
using Rows = std::vector<Row>;

arrow::SchemaRef int_schema(const std::vector<std::string>& names);
RecordBatch int_batch(const arrow::SchemaRef& schema, const Rows& rows);
// Rows of int64 batches, in order.
Rows rows_of(const std::vector<RecordBatch>& batches);
Rows sorted(Rows rows);
std::string to_string(const Rows& rows);
// Random rows with values in [0, max_value) and nulls at `null_rate`.
Rows random_rows(std::mt19937_64& rng, size_t n, size_t width, int64_t max_value, double null_rate);

using Item = Result<RecordBatch>;
using Partitions = std::vector<std::vector<Item>>;

// Yields the given items for each partition; every execute() starts over.
class TestSourceExec final : public ExecBase {
 public:
  TestSourceExec(arrow::SchemaRef schema, Partitions partitions);
  std::string fmt_as(DisplayFormatType) const override { return "test"; }
  std::string_view name() const override { return "TestSourceExec"; }
  std::vector<ExecutionPlanRef> children() const override { return {}; }
  Result<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef>) const override {
    return shared_from_this();
  }
  Result<SendableRecordBatchStream> execute(int partition,
                                            const TaskContextRef& context) const override;

 private:
  Partitions partitions_;
};
ExecutionPlanRef source(const arrow::SchemaRef& schema, Partitions partitions);
// One partition per entry, each cut into batches of `batch_rows`.
ExecutionPlanRef source_rows(const arrow::SchemaRef& schema, const std::vector<Rows>& parts,
                             size_t batch_rows);

QueryError injected_error();

// Int64 column compared with a constant; null stays null.
class CompareLiteral final : public PhysicalExpr {
 public:
  enum class Op { kGt, kLt, kEq };
  CompareLiteral(int column, Op op, int64_t value) : column_(column), op_(op), value_(value) {}
  Result<arrow::DataType> data_type(const arrow::Schema&) const override {
    return arrow::DataType::boolean();
  }
  Result<bool> nullable(const arrow::Schema&) const override { return true; }
  Result<ColumnarValue> evaluate(const arrow::RecordBatch& batch) const override;
  std::vector<PhysicalExprRef> children() const override { return {}; }
  std::string to_string() const override;
  bool test(const Value& v) const;

 private:
  int column_;
  Op op_;
  int64_t value_;
};

// Int64 column plus a constant.
class AddLiteral final : public PhysicalExpr {
 public:
  AddLiteral(int column, int64_t value) : column_(column), value_(value) {}
  Result<arrow::DataType> data_type(const arrow::Schema&) const override {
    return arrow::DataType::int64();
  }
  Result<bool> nullable(const arrow::Schema&) const override { return true; }
  Result<ColumnarValue> evaluate(const arrow::RecordBatch& batch) const override;
  std::vector<PhysicalExprRef> children() const override { return {}; }
  std::string to_string() const override;

 private:
  int column_;
  int64_t value_;
};

PhysicalExprRef column(const arrow::SchemaRef& schema, const std::string& name);

}  // namespace query::exec::testing

#define EXEC_ASSERT_OK_AND_ASSIGN_IMPL(tmp, lhs, expr)     \
  auto tmp = (expr);                                       \
  ASSERT_TRUE(tmp.has_value()) << tmp.error().to_string(); \
  lhs = std::move(tmp).value()
#define EXEC_CONCAT_INNER(a, b) a##b
#define EXEC_CONCAT(a, b) EXEC_CONCAT_INNER(a, b)
#define EXEC_ASSIGN(lhs, ...) \
  EXEC_ASSERT_OK_AND_ASSIGN_IMPL(EXEC_CONCAT(exec_tmp_, __COUNTER__), lhs, (__VA_ARGS__))
