// Selection, concatenation and sorting kernels, each next to a plain C++ loop doing the same
// work on std::vector, so the ratio shows what the columnar layout and the library cost.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/selection.h"
#include "platform/arrow/compute/sort.h"

namespace arrow::compute {
namespace {

// Times take, filter, concat and sort_to_indices against hand-written loops over the same
// generated data. Fixed seeds in the generators make a kernel and its loop see identical values,
// indices and masks. Inputs are built, and converted to Arrow arrays where a kernel needs them,
// before the timed loop starts, while the plain loops allocate their output inside it. Items
// processed counts input rows, so the rates of a pair can be compared directly.
constexpr int64_t kRows = 4'000'000;
constexpr int64_t kSortRows = 10'000'000;

std::vector<int64_t> random_ints(int64_t n) {
  std::mt19937_64 rng(1);
  std::vector<int64_t> v(static_cast<size_t>(n));
  // Uses the full 64-bit output, so about half of the values are negative.
  for (auto& x : v) x = static_cast<int64_t>(rng());
  return v;
}

std::vector<double> random_doubles(int64_t n) {
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> dist(-1e6, 1e6);
  std::vector<double> v(static_cast<size_t>(n));
  for (auto& x : v) x = dist(rng);
  return v;
}

// Indices lie in [0, range) and may repeat, so a take with them gathers some rows several times
// and others not at all. The range must be positive, and it must not exceed the length of the
// array being indexed, because the plain loops read without a bounds check.
std::vector<uint32_t> random_indices(int64_t n, int64_t range) {
  std::mt19937 rng(3);
  std::vector<uint32_t> v(static_cast<size_t>(n));
  for (auto& x : v) x = static_cast<uint32_t>(rng() % static_cast<uint64_t>(range));
  return v;
}

std::vector<std::string> random_strings(int64_t n) {
  std::mt19937 rng(4);
  std::vector<std::string> v(static_cast<size_t>(n));
  // Gives lengths from 4 to 23 with one letter repeated. C++ leaves the order of the two rng calls
  // open, so the strings may differ between compilers, but within one build both sides of a pair
  // get the same ones.
  for (auto& s : v) s = std::string(4 + rng() % 20, static_cast<char>('a' + rng() % 26));
  return v;
}

// Offsets and bytes of the strings, the layout the plain loops work on.
std::pair<std::vector<int32_t>, std::string> string_layout(
    const std::vector<std::string>& strings) {
  // The leading 0 gives n + 1 offsets, so row i spans offsets[i] to offsets[i + 1] without a
  // special case. For example, "ab" and "c" give offsets {0, 2, 3} and bytes "abc". Offsets are
  // 32-bit, which limits the total to 2^31 - 1 bytes.
  std::vector<int32_t> offsets{0};
  std::string bytes;
  for (const auto& s : strings) {
    bytes += s;
    offsets.push_back(static_cast<int32_t>(bytes.size()));
  }
  // The moves matter: named vectors and strings placed in a pair like this would otherwise be
  // copied.
  return {std::move(offsets), std::move(bytes)};
}

// Half the rows, chosen at random (selectivity 50%, short runs).
std::vector<bool> random_mask(int64_t n) {
  std::mt19937 rng(5);
  std::vector<bool> v(static_cast<size_t>(n));
  for (size_t i = 0; i < v.size(); ++i) v[i] = (rng() & 1) != 0;
  return v;
}

// BooleanArray of the mask bits.
std::shared_ptr<const BooleanArray> mask_array(const std::vector<bool>& bits) {
  BooleanBufferBuilder b(static_cast<int64_t>(bits.size()));
  for (bool bit : bits) b.append(bit);
  return BooleanArray::make(b.finish(), static_cast<int64_t>(bits.size()));
}

ArrayRef int_array(const std::vector<int64_t>& v) {
  return Int64Array::from_values(std::span<const int64_t>(v));
}

ArrayRef string_array(const std::vector<std::string>& v) { return StringArray::from_values(v); }

// ---- take ---------------------------------------------------------------------------------

void BM_TakeInt64(benchmark::State& state) {
  auto values = int_array(random_ints(kRows));
  auto indices = UInt32Array::from_values(random_indices(kRows, kRows));
  // DoNotOptimize keeps the compiler from dropping the unused result. The result is a temporary
  // that dies inside the iteration, so its destruction is timed too.
  for (auto _ : state) benchmark::DoNotOptimize(take(*values, *indices));
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_TakeInt64Loop(benchmark::State& state) {
  const auto values = random_ints(kRows);
  const auto indices = random_indices(kRows, kRows);
  for (auto _ : state) {
    std::vector<int64_t> out(indices.size());
    // Random indices make the reads jump around 32 MB of values, so memory access is a large part
    // of the cost.
    for (size_t i = 0; i < indices.size(); ++i) out[i] = values[indices[i]];
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_TakeUtf8(benchmark::State& state) {
  const int64_t n = kRows / 4;
  auto values = string_array(random_strings(n));
  auto indices = UInt32Array::from_values(random_indices(n, n));
  for (auto _ : state) benchmark::DoNotOptimize(take(*values, *indices));
  state.SetItemsProcessed(state.iterations() * n);
}

// Same layout by hand: offsets + bytes.
void BM_TakeUtf8Loop(benchmark::State& state) {
  const int64_t n = kRows / 4;
  const auto strings = random_strings(n);
  const auto [offsets, bytes] = string_layout(strings);
  const auto indices = random_indices(n, n);
  for (auto _ : state) {
    std::vector<int32_t> out_off(indices.size() + 1);
    out_off[0] = 0;
    for (size_t i = 0; i < indices.size(); ++i) {
      // The first pass computes only offsets, so that the byte buffer can be allocated once at its
      // exact size. With offsets {0, 2, 3} and indices {1, 0}, out_off becomes {0, 1, 3}. One
      // million rows of at most 23 bytes stay well within int32_t.
      out_off[i + 1] = out_off[i] + offsets[indices[i] + 1] - offsets[indices[i]];
    }
    std::string out(static_cast<size_t>(out_off.back()), '\0');
    for (size_t i = 0; i < indices.size(); ++i) {
      // The second pass relies on out_off being complete: it supplies both the destination and the
      // length of each copy.
      std::memcpy(out.data() + out_off[i], bytes.data() + offsets[indices[i]],
                  static_cast<size_t>(out_off[i + 1] - out_off[i]));
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// ---- filter -------------------------------------------------------------------------------

void BM_FilterInt64(benchmark::State& state) {
  auto values = int_array(random_ints(kRows));
  auto mask = mask_array(random_mask(kRows));
  for (auto _ : state) benchmark::DoNotOptimize(filter(values, *mask));
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_FilterInt64Loop(benchmark::State& state) {
  const auto values = random_ints(kRows);
  const auto bits = random_mask(kRows);
  const std::vector<uint8_t> mask(bits.begin(), bits.end());  // one byte per row: the easy case
  for (auto _ : state) {
    std::vector<int64_t> out;
    // Reserves room for all the rows although about half pass, so push_back never reallocates.
    out.reserve(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      if (mask[i]) out.push_back(values[i]);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_FilterUtf8(benchmark::State& state) {
  const int64_t n = kRows / 4;
  auto values = string_array(random_strings(n));
  auto mask = mask_array(random_mask(n));
  for (auto _ : state) benchmark::DoNotOptimize(filter(values, *mask));
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_FilterUtf8Loop(benchmark::State& state) {
  const int64_t n = kRows / 4;
  const auto strings = random_strings(n);
  const auto [offsets, bytes] = string_layout(strings);
  const auto bits = random_mask(n);
  const std::vector<uint8_t> mask(bits.begin(), bits.end());
  for (auto _ : state) {
    std::vector<int32_t> out_off{0};
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < mask.size(); ++i) {
      if (!mask[i]) continue;
      // Only kept rows add bytes and an end offset, which is read from out after the append. With
      // offsets {0, 2, 3}, bytes "abc" and only row 1 kept, out is "c" and out_off is {0, 1}.
      out.append(bytes.data() + offsets[i], static_cast<size_t>(offsets[i + 1] - offsets[i]));
      out_off.push_back(static_cast<int32_t>(out.size()));
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// ---- concat -------------------------------------------------------------------------------

void BM_ConcatInt64(benchmark::State& state) {
  const auto v = random_ints(kRows / 4);
  // All four parts are copies of one ArrayRef, a quarter of kRows each, so the result has kRows
  // rows. The plain loop below instead holds four separate vectors with equal contents.
  const std::vector<ArrayRef> parts(4, int_array(v));
  for (auto _ : state) benchmark::DoNotOptimize(concat(parts));
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_ConcatInt64Loop(benchmark::State& state) {
  const std::vector<std::vector<int64_t>> parts(4, random_ints(kRows / 4));
  for (auto _ : state) {
    std::vector<int64_t> out;
    // Reserving the exact total keeps the inserts from reallocating and copying earlier parts
    // again.
    out.reserve(static_cast<size_t>(kRows));
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_ConcatUtf8(benchmark::State& state) {
  const std::vector<ArrayRef> parts(4, string_array(random_strings(kRows / 16)));
  for (auto _ : state) benchmark::DoNotOptimize(concat(parts));
  // Four parts of kRows / 16 rows make kRows / 4 rows per iteration.
  state.SetItemsProcessed(state.iterations() * kRows / 4);
}

void BM_ConcatUtf8Loop(benchmark::State& state) {
  const auto strings = random_strings(kRows / 16);
  const auto [offsets, bytes] = string_layout(strings);
  for (auto _ : state) {
    std::vector<int32_t> out_off{0};
    out_off.reserve(strings.size() * 4 + 1);
    std::string out;
    out.reserve(bytes.size() * 4);
    for (int p = 0; p < 4; ++p) {
      // Must be read before the bytes are appended, since it is where this part starts in the
      // output. With offsets {0, 2, 3}, the second part has base 3 and adds 5 and 6, giving {0, 2,
      // 3, 5, 6}. The inner loop starts at 1 because a part's leading 0 equals the previous part's
      // end.
      const int32_t base = static_cast<int32_t>(out.size());
      for (size_t i = 1; i < offsets.size(); ++i) out_off.push_back(base + offsets[i]);
      out += bytes;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows / 4);
}

// ---- sort ---------------------------------------------------------------------------------

void BM_SortFloat64(benchmark::State& state) {
  auto values = Float64Array::from_values(random_doubles(kSortRows));
  // An argument of 0 means no limit, hence a full sort; a positive one asks for that many leading
  // indices.
  const std::optional<int64_t> limit =
      state.range(0) > 0 ? std::optional<int64_t>(state.range(0)) : std::nullopt;
  for (auto _ : state) benchmark::DoNotOptimize(sort_to_indices(*values, {}, limit));
  state.SetItemsProcessed(state.iterations() * kSortRows);
}

// The plain loop: indices ordered by value with std::stable_sort (full) or std::partial_sort
// (top-k), NaN handling left out.
void BM_SortFloat64Loop(benchmark::State& state) {
  const auto values = random_doubles(kSortRows);
  // Must not exceed the number of rows, because partial_sort takes idx.begin() + k as its middle
  // iterator.
  const auto k = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    std::vector<uint32_t> idx(values.size());
    // The indices are reset in every iteration; otherwise later iterations would sort data already
    // in order.
    std::iota(idx.begin(), idx.end(), 0u);
    // Each comparison goes through two indices into 80 MB of doubles. The generator yields no NaN,
    // so this is a valid strict weak ordering.
    const auto less = [&](uint32_t a, uint32_t b) { return values[a] < values[b]; };
    if (k > 0) {
      // Only the first k indices end up ordered; the rest are in unspecified order. Unlike
      // stable_sort, partial_sort does not keep ties in row order.
      std::partial_sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(k), idx.end(), less);
    } else {
      std::stable_sort(idx.begin(), idx.end(), less);
    }
    benchmark::DoNotOptimize(idx.data());
  }
  // Counts all the input rows for top-k as well, since each of them has to be examined.
  state.SetItemsProcessed(state.iterations() * kSortRows);
}

BENCHMARK(BM_TakeInt64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TakeInt64Loop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TakeUtf8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TakeUtf8Loop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterInt64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterInt64Loop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterUtf8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterUtf8Loop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConcatInt64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConcatInt64Loop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConcatUtf8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConcatUtf8Loop)->Unit(benchmark::kMillisecond);
// Argument 0 runs the full sort and 100 the top 100, the same pair for kernel and loop.
BENCHMARK(BM_SortFloat64)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortFloat64Loop)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace arrow::compute
