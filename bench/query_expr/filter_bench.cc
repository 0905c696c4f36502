// Filter evaluation throughput: `a > 10 AND b < 0.5 AND c = 'x'` over 10 million rows in
// batches of 8,192, planned once, against a hand-written loop over the same arrays.
#include <benchmark/benchmark.h>

#include <random>

#include "platform/arrow/builder.h"
#include "platform/arrow/record_batch.h"
#include "platform/query/logical/coercion.h"
#include "platform/query/logical/from_sql.h"
#include "platform/query/physical/expr.h"

namespace {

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
    const char* words[] = {"x", "y", "xy", "zz"};
    for (int64_t off = 0; off < kRows; off += kBatch) {
      const int64_t n = std::min(kBatch, kRows - off);
      arrow::Int64Builder a;
      arrow::Float64Builder b;
      arrow::StringBuilder c;
      for (int64_t i = 0; i < n; ++i) {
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
        selected += a.value(i) > 10 && b.value(i) < 0.5 && c.value(i) == "x";
      }
    }
    benchmark::DoNotOptimize(selected);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_HandWrittenLoop)->Unit(benchmark::kMillisecond);

}  // namespace
