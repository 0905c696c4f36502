// The wire walk that runs ahead of a transaction's runtime parse, against the parse alone, on an
// append of N fragments (one data file each, with a path, field ids and sizes).
//
//   build/release/bench/table/torvo_table_wire_check_bench --benchmark_min_time=0.2
#include <benchmark/benchmark.h>

#include <span>
#include <string>

#include "torvo/table/proto/table.pb.h"
#include "torvo/table/transaction.h"
#include "torvo/encoding/proto/wire_check.h"

namespace torvo::table {
namespace {

// Builds the input shared by the three benchmarks: a serialized append of `fragments` entries with
// one data file each. The path suffix and id depend only on the index, so a given argument yields
// equivalent messages in each benchmark and their timings can be compared.
std::string append_bytes(int fragments) {
  pb::Transaction txn;
  txn.set_read_version(42);
  txn.set_uuid("0e4b2f1c-7a55-4c2b-9d0e-3f1a2b3c4d5e");
  auto* append = txn.mutable_append();
  for (int i = 0; i < fragments; ++i) {
    auto* f = append->add_fragments();
    f->set_id(static_cast<uint64_t>(i));
    f->set_physical_rows(1 << 20);
    auto* file = f->add_files();
    file->set_path("0101010101010101010101010123456789abcdef0123456789" + std::to_string(i) +
                   ".torvo");
    // Field ids and column indices are added in pairs, 0 to 7, so the two repeated fields keep
    // equal lengths.
    for (int c = 0; c < 8; ++c) {
      file->add_fields(c);
      file->add_column_indices(c);
    }
    file->set_file_major_version(2);
    file->set_file_size_bytes(uint64_t{1} << 24);
  }
  return txn.SerializeAsString();
}

// The span borrows the string's buffer, so the string must outlive it; callers hold `bytes` in a
// local for the whole loop.
std::span<const uint8_t> span_of(const std::string& bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

void BM_WireCheck(benchmark::State& state) {
  const std::string bytes = append_bytes(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto checked = encoding::check_wire(span_of(bytes), *pb::Transaction::descriptor());
    benchmark::DoNotOptimize(checked);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_RuntimeParse(benchmark::State& state) {
  const std::string bytes = append_bytes(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The message is constructed inside the loop, so allocating and freeing its tree is timed too;
    // a reused message could keep memory from the previous pass.
    pb::Transaction txn;
    benchmark::DoNotOptimize(txn.ParseFromString(bytes));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// Times decode_transaction on the same input; the gap to BM_RuntimeParse at the same argument is
// what decoding costs beyond the bare parse.
void BM_DecodeTransaction(benchmark::State& state) {
  const std::string bytes = append_bytes(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto txn = decode_transaction(span_of(bytes));
    benchmark::DoNotOptimize(txn);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(BM_WireCheck)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RuntimeParse)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeTransaction)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace torvo::table
