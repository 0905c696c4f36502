// Runs a hash join or an aggregate over int64 tables read from CSV files and prints the result
// rows as CSV (an empty field is a null), for comparison with SQLite.
//
//   exec_sqlite_driver join <inner|left|right|full> <nulls_equal 0|1> left.csv right.csv
//   exec_sqlite_driver aggregate <grouped 0|1> table.csv
// Tables have two columns (key, value). Partitions: the rows are dealt into three partitions.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/arrow/builder.h"
#include "platform/query/exec/aggregate.h"
#include "platform/query/exec/basic_nodes.h"
#include "platform/query/exec/hash_join.h"

namespace {

using namespace query::exec;
using Value = std::optional<int64_t>;

// One row per line, always at least two fields wide. getline yields no field after a trailing
// comma, so "7," gives one field and the padding adds the null; a blank line becomes two nulls.
// Text that is not a number makes stoll throw.
std::vector<std::vector<Value>> read_csv(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::vector<Value>> rows;
  for (std::string line; std::getline(in, line);) {
    std::vector<Value> row;
    std::stringstream ss(line);
    for (std::string field; std::getline(ss, field, ',');) {
      row.push_back(field.empty() ? Value() : Value(std::stoll(field)));
    }
    while (row.size() < 2) row.emplace_back();
    rows.push_back(row);
  }
  return rows;
}

// Deals row i to partition i % 3 and cuts each partition into batches of five, so plans meet
// several partitions and batch borders. With 17 rows, partition 0 takes rows 0, 3, ..., 15 as
// batches of 5 and 1, while partition 2 takes five rows and ends with an empty batch.
ExecutionPlanRef table(const std::vector<std::vector<Value>>& rows, const std::string& k,
                       const std::string& v) {
  auto schema = arrow::Schema::make({arrow::Field(k, arrow::DataType::int64(), true),
                                     arrow::Field(v, arrow::DataType::int64(), true)});
  std::vector<PartitionStreamRef> parts;
  for (size_t p = 0; p < 3; ++p) {
    std::vector<RecordBatch> batches;
    arrow::Int64Builder kb, vb;
    for (size_t i = p; i < rows.size(); i += 3) {
      kb.append_option(rows[i][0]);
      vb.append_option(rows[i][1]);
      // The builders are reused after finish(), so their length counts only the rows since the
      // last cut.
      if (kb.length() == 5) {
        batches.push_back(
            RecordBatch::make_unchecked(schema, {kb.finish().value(), vb.finish().value()}, 5));
      }
    }
    int64_t n = kb.length();
    batches.push_back(
        RecordBatch::make_unchecked(schema, {kb.finish().value(), vb.finish().value()}, n));
    parts.push_back(std::make_shared<MemoryPartitionStream>(schema, batches));
  }
  return StreamingTableExec::make(schema, parts).value();
}

// Returns the process exit code: 0 after printing, 1 when the plan fails. Collecting comes first,
// so a failing plan prints no partial rows. Rows appear in the order collected, without sorting.
int print(const ExecutionPlanRef& plan) {
  auto batches = collect(plan, TaskContext::make_default());
  if (!batches) {
    std::cerr << batches.error().to_string() << "\n";
    return 1;
  }
  for (const RecordBatch& b : *batches) {
    for (int64_t i = 0; i < b.num_rows(); ++i) {
      for (int c = 0; c < b.num_columns(); ++c) {
        // Every output column is read as int64, so a plan passed here must produce only int64
        // columns.
        const auto& a = b.column(c)->as<arrow::Int64Array>();
        if (c) std::cout << ',';
        if (a.is_valid(i)) std::cout << a.value(i);
      }
      std::cout << '\n';
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The program name is dropped, so the sizes tested below count the mode word and its operands.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "join") {
    JoinType type = args[1] == "left"    ? JoinType::kLeft
                    : args[1] == "right" ? JoinType::kRight
                    : args[1] == "full"  ? JoinType::kFull
                                         : JoinType::kInner;
    // The two sides use different column names, so the four output columns k, x, j, y stay
    // distinct.
    auto left = table(read_csv(args[3]), "k", "x");
    auto right = table(read_csv(args[4]), "j", "y");
    auto join = HashJoinExec::make(
        left, right, {{col("k", *left->schema()).value(), col("j", *right->schema()).value()}},
        type, PartitionMode::kCollectLeft,
        args[2] == "1" ? NullEquality::kNullEqualsNull : NullEquality::kNullEqualsNothing);
    if (!join) {
      std::cerr << join.error().to_string() << "\n";
      return 1;
    }
    return print(*join);
  }
  if (args.size() == 3 && args[0] == "aggregate") {
    auto t = table(read_csv(args[2]), "k", "v");
    auto k = col("k", *t->schema()).value();
    auto v = col("v", *t->schema()).value();
    std::vector<AggregateExec::NamedExpr> group_by;
    // With grouping off the list stays empty and the whole table forms one group.
    if (args[1] == "1") group_by.push_back({k, "k"});
    auto agg = AggregateExec::make(
        group_by,
        {AggregateExpr::count(v, "c"), AggregateExpr::min(v, "lo"), AggregateExpr::max(v, "hi")},
        t);
    if (!agg) {
      std::cerr << agg.error().to_string() << "\n";
      return 1;
    }
    return print(*agg);
  }
  std::cerr << "usage: exec_sqlite_driver join <type> <nulls_equal> l.csv r.csv | aggregate "
               "<grouped> t.csv\n";
  return 2;
}
