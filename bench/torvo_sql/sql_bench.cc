// Filter planning per operation, filter evaluation per batch, JSON functions per batch and a
// spill round trip.
//   build/release/bench/torvo_sql/torvo_sql_bench
#include <benchmark/benchmark.h>

#include "platform/arrow/builder.h"
#include "platform/jsonb/jsonb.h"
#include "platform/query/physical/expr.h"
#include "torvo/sql/json_functions.h"
#include "torvo/sql/planner.h"
#include "torvo/sql/spill.h"

namespace {

using arrow::DataType;
using arrow::Field;

// Rows per batch. The benchmarks that report items multiply their iterations by it, so their rate
// reads as rows per second.
constexpr int64_t kRows = 8192;
// The doubled quote is SQL's way of writing one quote, so the literal is ab'c, the value that
// spectra_batch gives two rows in three.
constexpr const char* kStoreFilter =
    "run_id = 'ab''c' AND rt >= 10.5 AND rt <= 20 AND ms_level = 2";

arrow::SchemaRef spectra_schema() {
  return arrow::Schema::make({Field("run_id", DataType::utf8(), true),
                              Field("rt", DataType::float64(), true),
                              Field("ms_level", DataType::uint8(), true)});
}

// Columns repeat with periods 3, 40 and 2, so 10 of every 120 rows pass kStoreFilter: rt must lie
// in 11 to 20 and ms_level 2 needs an odd i, which leaves 11, 13, 15, 17 and 19, and a third of
// those rows carry "other".
arrow::RecordBatch spectra_batch() {
  arrow::StringBuilder run;
  arrow::Float64Builder rt;
  arrow::UInt8Builder level;
  for (int64_t i = 0; i < kRows; ++i) {
    run.append(i % 3 ? "ab'c" : "other");
    rt.append(static_cast<double>(i % 40));
    level.append(static_cast<uint8_t>(1 + i % 2));
  }
  return arrow::RecordBatch::make_unchecked(spectra_schema(), {*run.finish(), *rt.finish(), *level.finish()},
                                            kRows);
}

// The planner is built once outside the loop, so an iteration pays for parsing, optimizing and
// lowering the text but not for the schema set-up that BM_NewFilterPlanner measures.
void BM_PlanStoreFilter(benchmark::State& state) {
  const torvo::sql::FilterPlanner planner(spectra_schema());
  for (auto _ : state) {
    auto parsed = planner.parse_filter(kStoreFilter);
    auto optimized = planner.optimize_expr(*parsed);
    benchmark::DoNotOptimize(planner.create_physical_expr(*optimized));
  }
}
BENCHMARK(BM_PlanStoreFilter);

void BM_NewFilterPlanner(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(torvo::sql::FilterPlanner(spectra_schema()));
}
BENCHMARK(BM_NewFilterPlanner);

// Planning happens before the loop; the timed part is the evaluation of one ready expression over
// the same batch.
void BM_EvaluateStoreFilter(benchmark::State& state) {
  const torvo::sql::FilterPlanner planner(spectra_schema());
  auto physical = planner.create_physical_expr(*planner.optimize_expr(*planner.parse_filter(kStoreFilter)));
  const auto batch = spectra_batch();
  for (auto _ : state) benchmark::DoNotOptimize(query::selected_rows(**physical, batch));
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_EvaluateStoreFilter);

// Row i holds n = i in encoded form. The documents are a column while the key is a single scalar,
// so one call looks up "n" in all kRows documents.
void BM_JsonGetInt(benchmark::State& state) {
  arrow::LargeBinaryBuilder docs;
  for (int64_t i = 0; i < kRows; ++i) {
    auto bytes = jsonb::encode_json_text("{\"n\": " + std::to_string(i) + ", \"s\": \"abc\", \"t\": [1, 2]}");
    docs.append(std::string(bytes->begin(), bytes->end()));
  }
  const std::vector<query::ColumnarValue> args = {*docs.finish(), query::ScalarValue::utf8("n")};
  query::ScalarUDFRef get_int;
  // The function is picked by name, so the order of the list does not matter.
  for (auto& f : torvo::sql::json_functions()) {
    if (f->name() == "json_get_int") get_int = f;
  }
  for (auto _ : state) benchmark::DoNotOptimize(get_int->invoke(args, kRows));
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_JsonGetInt);

// The spill is created inside the loop, so its set-up is timed with the writes and the replay. One
// iteration moves 16 x 8192 = 131,072 rows.
void BM_SpillToDiskAndReplay(benchmark::State& state) {
  const auto batch = spectra_batch();
  for (auto _ : state) {
    auto spill = torvo::sql::new_temp_batch_spill(batch.schema(), 0);
    for (int i = 0; i < 16; ++i) (void)spill->first.write(batch);
    (void)spill->first.finish();
    auto stream = spill->second.read();
    while (true) {
      auto item = stream->next();
      // The replay ends on a failed read as well as on the empty item that marks the end of the
      // stream.
      if (!item || !*item) break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows * 16);
}
BENCHMARK(BM_SpillToDiskAndReplay);

}  // namespace

BENCHMARK_MAIN();
