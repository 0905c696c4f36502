// Cast of strings to numbers, next to a plain loop doing the same parse (the ratio is the
// library's overhead: validity, per-slot dispatch, output buffers).
#include <benchmark/benchmark.h>

#include <charconv>
#include <random>
#include <string>
#include <vector>

#include "platform/arrow/builder.h"
#include "platform/arrow/elementwise/cast.h"

namespace {

// Compares arrow::compute::cast from strings to int64 and float64 with std::from_chars over the
// same StringArray. The texts are generated once per type, on first use, and shared by both
// benchmarks of a pair. They are fetched as call arguments, so that generation ends before the
// timed loop begins.
constexpr int64_t kRows = 1 << 20;

struct Texts {
  std::vector<std::string> values;
  arrow::ArrayRef array;
};

const Texts& int_texts() {
  static const Texts t = [] {
    Texts r;
    std::mt19937_64 rng(1);
    arrow::StringBuilder b;
    for (int64_t i = 0; i < kRows; ++i) {
      // Shifting right by 0 to 47 bits keeps the sign and varies the magnitude, so the parser sees
      // numbers of differing digit counts.
      r.values.push_back(std::to_string(static_cast<int64_t>(rng()) >> (rng() % 48)));
      b.append(r.values.back());
    }
    r.array = *b.finish();
    return r;
  }();
  return t;
}

const Texts& float_texts() {
  static const Texts t = [] {
    Texts r;
    std::mt19937_64 rng(2);
    std::uniform_real_distribution<double> d(-1e6, 1e6);
    arrow::StringBuilder b;
    for (int64_t i = 0; i < kRows; ++i) {
      char buf[32];
      auto res = std::to_chars(buf, buf + sizeof buf, d(rng));
      // to_chars writes no terminating zero, so the length has to come from res.ptr. The shortest
      // form that reads back to the same double fits easily in 32 bytes.
      r.values.emplace_back(buf, res.ptr);
      b.append(r.values.back());
    }
    r.array = *b.finish();
    return r;
  }();
  return t;
}

template <class T>
void plain_parse(benchmark::State& state, const Texts& texts) {
  const auto& strings = texts.array->as<arrow::StringArray>();
  // Allocated once and overwritten by each iteration, so the plain loop's time contains no output
  // allocation.
  std::vector<T> out(kRows);
  for (auto _ : state) {
    for (int64_t i = 0; i < kRows; ++i) {
      const std::string_view s = strings.value(i);
      // The end pointer bounds the parse, as a string_view need not be zero-terminated.
      std::from_chars(s.data(), s.data() + s.size(), out[static_cast<size_t>(i)]);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void cast_to(benchmark::State& state, const Texts& texts, const arrow::DataType& type) {
  for (auto _ : state) {
    // The result lives inside the iteration, so creating and destroying it are both part of the
    // measured time.
    auto r = arrow::compute::cast(texts.array, type);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_PlainParseInt64(benchmark::State& s) { plain_parse<int64_t>(s, int_texts()); }
void BM_CastUtf8ToInt64(benchmark::State& s) { cast_to(s, int_texts(), arrow::DataType::int64()); }
void BM_PlainParseFloat64(benchmark::State& s) { plain_parse<double>(s, float_texts()); }
void BM_CastUtf8ToFloat64(benchmark::State& s) {
  cast_to(s, float_texts(), arrow::DataType::float64());
}

BENCHMARK(BM_PlainParseInt64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CastUtf8ToInt64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainParseFloat64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CastUtf8ToFloat64)->Unit(benchmark::kMillisecond);

}  // namespace
