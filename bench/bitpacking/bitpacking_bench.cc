// Throughput of block packing and unpacking, in values per second on one core.
//
// Each iteration handles a stream of 256 blocks (1 MiB of packed data at full 32-bit width),
// unpacking into / packing from one L1-resident block, as a page decoder does with its scratch.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "torvo/bitpacking/bitpacking.h"

namespace {

using torvo::bitpacking::ELEMS_PER_CHUNK;

// Runs pack_block and unpack_block over 256 consecutive packed blocks per iteration, for several
// word types and bit widths. The packed side advances block by block, while the unpacked side is
// one block used again and again. Random inputs come from a fixed seed, so runs are repeatable.
constexpr size_t kBlocks = 256;

template <class U>
std::vector<U> random_values(size_t n, unsigned width) {
  std::mt19937_64 rng(42);
  // Shifting by the full width of the type would be undefined, so that case takes all ones
  // directly. Width 3 gives (1 << 3) - 1 = 7.
  const U mask =
      width >= sizeof(U) * 8 ? static_cast<U>(~U{0}) : static_cast<U>((U{1} << width) - 1);
  std::vector<U> out(n);
  for (U& v : out) v = static_cast<U>(rng()) & mask;
  return out;
}

template <class U>
void BM_Unpack(benchmark::State& state) {
  const auto width = static_cast<unsigned>(state.range(0));
  // Number of words one packed block occupies. For example, 1024 elements at width 3 in 32-bit
  // words take 1024 * 3 / 32 = 96 words.
  const size_t words = ELEMS_PER_CHUNK * width / (sizeof(U) * 8);
  // Random full-width words serve as the packed stream, so no packing step is needed in the setup.
  const std::vector<U> packed = random_values<U>(words * kBlocks, sizeof(U) * 8);
  std::vector<U> out(ELEMS_PER_CHUNK);
  for (auto _ : state) {
    for (size_t b = 0; b < kBlocks; ++b) {
      auto r = torvo::bitpacking::unpack_block(width, packed.data() + b * words, words, out.data());
      benchmark::DoNotOptimize(r);
      benchmark::DoNotOptimize(out.data());
      // Makes the compiler treat the output as read, so writes that the next block overwrites
      // cannot be removed.
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlocks * ELEMS_PER_CHUNK));
  // Counts packed input bytes, not the unpacked output.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlocks * words * sizeof(U)));
}

template <class U>
void BM_Pack(benchmark::State& state) {
  const auto width = static_cast<unsigned>(state.range(0));
  const size_t words = ELEMS_PER_CHUNK * width / (sizeof(U) * 8);
  // Masked to the width, so every value fits in the bits it is packed into.
  const std::vector<U> values = random_values<U>(ELEMS_PER_CHUNK, width);
  std::vector<U> packed(words * kBlocks);
  for (auto _ : state) {
    for (size_t b = 0; b < kBlocks; ++b) {
      auto r = torvo::bitpacking::pack_block(width, values.data(), values.size(),
                                             packed.data() + b * words, words);
      benchmark::DoNotOptimize(r);
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlocks * ELEMS_PER_CHUNK));
}

// The arguments are bit widths and must not exceed the bits of the value type.
BENCHMARK(BM_Unpack<uint32_t>)->Arg(1)->Arg(3)->Arg(8)->Arg(17)->Arg(32);
BENCHMARK(BM_Pack<uint32_t>)->Arg(1)->Arg(3)->Arg(8)->Arg(17)->Arg(32);
BENCHMARK(BM_Unpack<uint8_t>)->Arg(3)->Arg(8);
BENCHMARK(BM_Unpack<uint16_t>)->Arg(3)->Arg(11);
BENCHMARK(BM_Unpack<uint64_t>)->Arg(3)->Arg(33)->Arg(64);
BENCHMARK(BM_Pack<uint64_t>)->Arg(3)->Arg(33);

}  // namespace
