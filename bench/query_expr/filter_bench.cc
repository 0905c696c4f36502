// Filter evaluation throughput: `a > 10 AND b < 0.5 AND c = 'x'` over 10 million rows in
// batches of 8,192, planned once, against a hand-written loop over the same arrays.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "platform/arrow/builder.h"
#include "platform/arrow/record_batch.h"
#include "platform/query/logical/coercion.h"
#include "platform/query/logical/from_sql.h"
#include "platform/query/physical/expr.h"

namespace {

// Measures how fast a parsed and planned filter expression yields its boolean mask, compared with
// a plain loop over the same columns. The two filter benchmarks share one data set, generated on
// first use, and both count the selected rows so that the work cannot be dropped. The list
// benchmark makes its own small batch and varies only the length of the IN list. Parsing, coercion
// and planning happen before the timed loops, so the figures cover evaluation alone.
constexpr int64_t kRows = 10'000'000;
constexpr int64_t kBatch = 8192;

struct Data {
  arrow::SchemaRef schema;
  std::vector<arrow::RecordBatch> batches;
};

const Data& data() {
  static const Data d = [] {
    Data out;
    out.schema = arrow::Schema::make({arrow::Field("a", arrow::DataType::int64(), true),
                                      arrow::Field("b", arrow::DataType::float64(), true),
                                      arrow::Field("c", arrow::DataType::utf8(), true)});
    std::mt19937_64 rng(7);
    // "xy" begins with the wanted "x", so a comparison of the first letter alone would select too
    // many rows.
    const char* words[] = {"x", "y", "xy", "zz"};
    for (int64_t off = 0; off < kRows; off += kBatch) {
      const int64_t n = std::min(kBatch, kRows - off);
      arrow::Int64Builder a;
      arrow::Float64Builder b;
      arrow::StringBuilder c;
      for (int64_t i = 0; i < n; ++i) {
        // a is 0 to 19, so a > 10 holds for 9 of 20 values; b < 0.5 holds for half the rows and c
        // = 'x' for a quarter. Together about 5.6 % pass, some 562,500 of the 10 million.
        a.append(static_cast<int64_t>(rng() % 20));
        b.append(static_cast<double>(rng() % 1000) / 1000.0);
        c.append(words[rng() % 4]);
      }
      out.batches.push_back(*arrow::RecordBatch::make(
          out.schema, {a.finish().value(), b.finish().value(), c.finish().value()}));
    }
    return out;
  }();
  return d;
}

void BM_EngineFilter(benchmark::State& state) {
  const Data& d = data();
  const query::DFSchema schema(*d.schema);
  const auto registry = query::FunctionRegistry::with_builtins();
  auto logical = query::parse_filter("a > 10 AND b < 0.5 AND c = 'x'", schema, registry);
  auto coerced = query::coerce(*logical, schema);
  // The physical expression is made once and evaluated on every batch, so the batches must all
  // have the schema it was planned with.
  auto physical = query::create_physical_expr(*coerced, schema).value();
  for (auto _ : state) {
    int64_t selected = 0;
    for (const auto& batch : d.batches) {
      auto mask = physical->evaluate_to_array(batch).value();
      selected += mask->as<arrow::BooleanArray>().true_count();
    }
    benchmark::DoNotOptimize(selected);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_EngineFilter)->Unit(benchmark::kMillisecond);

void BM_HandWrittenLoop(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) {
    int64_t selected = 0;
    for (const auto& batch : d.batches) {
      const auto& a = batch.column(0)->as<arrow::Int64Array>();
      const auto& b = batch.column(1)->as<arrow::Float64Array>();
      const auto& c = batch.column(2)->as<arrow::StringArray>();
      for (int64_t i = 0; i < batch.num_rows(); ++i) {
        // Validity is not looked at, which is right only because data() appends no nulls, though
        // its fields are nullable. The string is compared only for the 22.5 % or so of rows that
        // pass both number tests.
        selected += a.value(i) > 10 && b.value(i) < 0.5 && c.value(i) == "x";
      }
    }
    benchmark::DoNotOptimize(selected);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_HandWrittenLoop)->Unit(benchmark::kMillisecond);

// `i IN (0, 1, ..., n-1)` over 3,000 rows: a literal list is one hash lookup per row, so the time
// should barely grow with the list's length.
void BM_InLiteralList(benchmark::State& state) {
  const int64_t items = state.range(0);
  auto schema = arrow::Schema::make({arrow::Field("i", arrow::DataType::int64(), true)});
  arrow::Int64Builder values;
  std::mt19937_64 rng(3);
  // Values run from 0 to 2 * items - 1, so about half are in the list at any length: with 10
  // items, 0 to 19 against a list of 0 to 9. items must be above zero for the remainder.
  for (int i = 0; i < 3000; ++i) values.append(static_cast<int64_t>(rng() % (2 * items)));
  auto batch = *arrow::RecordBatch::make(schema, {values.finish().value()});
  std::string text = "i IN (";
  // Three items would give "i IN (0, 1, 2)"; the first gets no comma.
  for (int64_t k = 0; k < items; ++k) text += (k ? ", " : "") + std::to_string(k);
  text += ")";
  const query::DFSchema df(*schema);
  const auto registry = query::FunctionRegistry::with_builtins();
  auto logical = query::parse_filter(text, df, registry);
  auto coerced = query::coerce(*logical, df);
  auto physical = query::create_physical_expr(*coerced, df).value();
  for (auto _ : state) {
    auto mask = physical->evaluate_to_array(batch).value();
    benchmark::DoNotOptimize(mask->as<arrow::BooleanArray>().true_count());
  }
  // Counts the 3,000 rows tested, not the list items, so equal rates mean that the list's length
  // costs nothing.
  state.SetItemsProcessed(state.iterations() * batch.num_rows());
}
BENCHMARK(BM_InLiteralList)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
