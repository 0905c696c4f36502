/*
 * Runs both shuffler forms over small made-up inputs and checks what comes back per partition.
 * Batches are built with code bytes computed from the row id, wrapped in a stream, shuffled into
 * an object store and read back through the returned reader, so a lost, repeated, misplaced or
 * mixed-up row shows without a stored copy of the input. Further tests go below that path: they
 * read the offsets file directly, hand-write damaged files, or call the loss, rechunking and
 * offset-row helpers on their own.
 */
#include "torvo/index/vector/shuffler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "platform/runtime/parallel.h"
#include "torvo/core/cpu_pool.h"
#include "torvo/core/schema.h"
#include "torvo/file/file_writer.h"
#include "torvo/file/reader.h"
#include "torvo/file/reading.h"
#include "torvo/io/test_util.h"

namespace torvo::index {
namespace {

constexpr int32_t kCodeBytes = 4;

arrow::SchemaRef input_schema(arrow::Metadata metadata = {}) {
  return arrow::Schema::make(
      {arrow::Field("_rowid", arrow::DataType::uint64(), true),
       arrow::Field("__ivf_part_id", arrow::DataType::uint32(), true),
       arrow::Field("__pq_code",
                    arrow::DataType::fixed_size_list(
                        arrow::Field("item", arrow::DataType::uint8(), true), kCodeBytes),
                    true)},
      std::move(metadata));
}

// Rows whose code bytes are derived from the row id, so a row read back proves it is whole.
arrow::RecordBatch make_batch(const std::vector<uint64_t>& row_ids,
                              const std::vector<uint32_t>& parts,
                              std::optional<std::string> loss = std::nullopt) {
  std::vector<uint8_t> codes;
  for (uint64_t id : row_ids) {
    // The cast keeps the low 8 bits: row 40 gives 280 to 283, stored as 24, 25, 26, 27. Checks
    // elsewhere repeat this formula, so the two must change together.
    for (int32_t b = 0; b < kCodeBytes; ++b) codes.push_back(static_cast<uint8_t>(id * 7 + b));
  }
  auto values = arrow::UInt8Array::from_values(codes);
  auto list = arrow::FixedSizeListArray::make(arrow::Field("item", arrow::DataType::uint8(), true),
                                              kCodeBytes, values)
                  .value();
  arrow::Metadata md;
  // Without a loss the key is left out altogether, which batch_loss counts as 0.
  if (loss) md["_loss"] = *loss;
  return arrow::RecordBatch::make(input_schema(md), {arrow::UInt64Array::from_values(row_ids),
                                                     arrow::UInt32Array::from_values(parts), list})
      .value();
}

// The stream's schema has no metadata even when its batches do, so a loss can reach the shuffler
// only through the schema of the batch itself.
BatchReaderPtr stream_of(std::vector<arrow::RecordBatch> batches) {
  return std::make_unique<arrow::VectorRecordBatchReader>(input_schema(), std::move(batches));
}

// A stream that fails after handing out its batches.
class FailingStream final : public arrow::RecordBatchReader {
 public:
  explicit FailingStream(std::vector<arrow::RecordBatch> batches) : batches_(std::move(batches)) {}
  arrow::SchemaRef schema() const override { return input_schema(); }
  arrow::Result<std::optional<arrow::RecordBatch>> next() override {
    if (pos_ < batches_.size()) return batches_[pos_++];
    // The stream never reports a normal end: once the batches are used up, each further call fails
    // again. A shuffle that took the failure for the end of input would wrongly succeed.
    return std::unexpected(arrow::ArrowError::io("input broke"));
  }

 private:
  std::vector<arrow::RecordBatch> batches_;
  size_t pos_ = 0;
};

// Keeps the reported counts in call order, so a test can look at the last one. The object must
// outlive the shuffle, which is why tests hold it through a shared pointer of their own.
class RecordingProgress final : public IndexBuildProgress {
 public:
  Result<void> stage_progress(std::string_view stage, uint64_t completed) override {
    EXPECT_EQ(stage, "shuffle");
    calls.push_back(completed);
    return {};
  }
  std::vector<uint64_t> calls;
};

// Row id -> code bytes of every row a partition reads back.
std::map<uint64_t, std::vector<uint8_t>> read_rows(const ShuffleReader& reader, uint64_t p) {
  std::map<uint64_t, std::vector<uint8_t>> rows;
  auto stream = reader.read_partition(p);
  EXPECT_TRUE(stream.has_value()) << stream.error().to_string();
  // A null stream is the valid answer for a partition without rows, so it yields an empty map. A
  // failed read also yields an empty map, but has already been recorded as a test failure above.
  if (!stream || !*stream) return rows;
  while (true) {
    auto b = (*stream)->next();
    EXPECT_TRUE(b.has_value());
    if (!b || !*b) break;
    // The partition id is implied by which partition was asked for, so the column must be gone
    // from what is read back.
    EXPECT_EQ((*b)->column_by_name("__ivf_part_id"), nullptr);
    const auto& ids = (*b)->column_by_name("_rowid")->as<arrow::UInt64Array>();
    const auto& codes = (*b)->column_by_name("__pq_code")->as<arrow::FixedSizeListArray>();
    const auto& bytes = codes.values()->as<arrow::UInt8Array>();
    for (int64_t i = 0; i < ids.length(); ++i) {
      std::vector<uint8_t> code;
      for (int32_t c = 0; c < kCodeBytes; ++c) {
        // The child values are indexed from the start of the child array, so the list's own offset
        // has to be added first. With an offset of 2, row 1 and byte 3 this reads value (2 + 1) *
        // 4 + 3 = 15.
        code.push_back(bytes.value((codes.offset() + i) * kCodeBytes + c));
      }
      // The map would silently keep the first copy of a repeated row id; checking the result of
      // emplace turns the repeat into a failure.
      EXPECT_TRUE(rows.emplace(ids.value(i), code).second) << "row " << ids.value(i) << " twice";
    }
  }
  return rows;
}

enum class Kind { kSortedRun, kPartitionFile };

// Gives both forms the same directory and partition count, so one test body can run over either.
// The run size is used for sorted runs and ignored for partition files, which is why callers may
// pass 0 there.
std::unique_ptr<Shuffler> make_shuffler(Kind kind, const std::shared_ptr<io::ObjectStore>& store,
                                        uint64_t partitions, uint64_t batch_bytes,
                                        std::shared_ptr<IndexBuildProgress> progress = nullptr) {
  const auto dir = io::ObjectPath::from_lenient("work/shuffle");
  if (kind == Kind::kSortedRun) {
    return std::make_unique<SortedRunShuffler>(dir, store, std::move(progress), partitions,
                                               batch_bytes);
  }
  return std::make_unique<PartitionFileShuffler>(dir, store, std::move(progress), partitions,
                                                 std::nullopt);
}

// The loss a batch carries in its metadata, read as a decimal number: one past the range of a
// double rounds to infinity or zero, and texts that are no number count as no loss.
TEST(ShufflerTest, BatchLossReadsDecimalTexts) {
  struct Case {
    const char* text;
    double want;  // NaN: NaN
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The signs are the delicate part: one leading '+' is accepted before a number, but a second
  // sign after it makes the text no number, even in front of "inf". Trailing characters also void
  // the whole text, so "1.5x" is 0 and not 1.5.
  const Case cases[] = {
      {"0.5", 0.5},          {"+2", 2.0},     {"-1.25", -1.25}, {"1e400", inf},
      {"-1e400", -inf},      {"1e-400", 0.0}, {"inf", inf},     {"Infinity", inf},
      {"NaN", std::nan("")}, {"nan(1)", 0.0}, {"abc", 0.0},     {"", 0.0},
      {"1.5x", 0.0},         {"+", 0.0},      {"+-1", 0.0},     {"+-inf", 0.0},
      {"++1", 0.0},          {"-+1", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto schema = arrow::Schema::make({arrow::Field("x", arrow::DataType::int32(), true)},
                                      {{"_loss", c.text}});
    auto batch = arrow::RecordBatch::make_unchecked(schema, {arrow::Int32Array::from({1})}, 1);
    const double got = batch_loss(batch);
    // NaN compares unequal to itself, so the plain comparison below would fail even on the right
    // answer.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// Compares a full map of row id to partition with what the readers return, for both forms and for
// run sizes from one byte to 1 MiB.
TEST(ShufflerTest, EveryRowLandsInItsPartitionExactlyOnce) {
  // Small runs force many runs per partition, and more partitions than rows of some runs.
  struct Case {
    Kind kind;
    uint64_t partitions;
    uint64_t batch_bytes;
  };
  for (const Case& c : {Case{Kind::kSortedRun, 37, 600}, Case{Kind::kSortedRun, 5, 1 << 20},
                        Case{Kind::kSortedRun, 300, 1}, Case{Kind::kPartitionFile, 37, 0}}) {
    SCOPED_TRACE(::testing::Message() << "partitions " << c.partitions << " bytes " << c.batch_bytes
                                      << " sorted " << (c.kind == Kind::kSortedRun));
    // The fixed seed makes each case repeatable, so a failure can be reproduced from the case
    // alone.
    std::mt19937 rng(7);
    std::vector<arrow::RecordBatch> batches;
    std::map<uint64_t, uint32_t> want;  // row id -> partition
    uint64_t next_id = 0;
    for (int b = 0; b < 12; ++b) {
      const size_t n = rng() % 60;  // some batches are empty
      std::vector<uint64_t> ids;
      std::vector<uint32_t> parts;
      for (size_t i = 0; i < n; ++i) {
        // Partition 3 never receives a row.
        uint32_t p = static_cast<uint32_t>(rng() % c.partitions);
        // Moves the row to partition 4 in these cases, which have at least 5 partitions. The
        // remainder would keep the id in range with exactly 4 partitions, where it gives 0.
        if (p == 3) p = 4 % static_cast<uint32_t>(c.partitions);
        ids.push_back(next_id);
        parts.push_back(p);
        want[next_id++] = p;
      }
      // Batches 0, 3, 6 and 9 carry 0.25 and the other eight carry 1, so the summed loss is 9.
      // Quarters are exact in binary, so the order of adding does not change the sum.
      batches.push_back(make_batch(ids, parts, b % 3 == 0 ? "0.25" : "1"));
    }
    auto progress = std::make_shared<RecordingProgress>();
    auto store = io::ObjectStore::memory();
    auto shuffler = make_shuffler(c.kind, store, c.partitions, c.batch_bytes, progress);
    auto reader = shuffler->shuffle(stream_of(batches));
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    ASSERT_DOUBLE_EQ(*(*reader)->total_loss(), 4 * 0.25 + 8 * 1.0);
    ASSERT_FALSE(progress->calls.empty());
    // Progress counts are running totals of rows, not amounts per step, so the last one must equal
    // the number of rows put in.
    EXPECT_EQ(progress->calls.back(), want.size());

    std::map<uint64_t, uint32_t> got;
    for (uint64_t p = 0; p < c.partitions; ++p) {
      auto rows = read_rows(**reader, p);
      EXPECT_EQ((*reader)->partition_size(p), rows.size()) << "partition " << p;
      for (const auto& [id, code] : rows) {
        // This map spans all partitions, so a failed insert means that one row came back from two
        // of them. A repeat inside a single partition is caught earlier, by read_rows.
        EXPECT_TRUE(got.emplace(id, static_cast<uint32_t>(p)).second);
        EXPECT_EQ(code[1], static_cast<uint8_t>(id * 7 + 1));
      }
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ((*reader)->partition_size(3), 0u);
    // The first id past the end is not an error: it has size 0 and a null stream, just like a
    // partition without rows.
    EXPECT_EQ((*reader)->partition_size(c.partitions), 0u);
    auto past = (*reader)->read_partition(c.partitions);
    ASSERT_TRUE(past.has_value());
    EXPECT_EQ(*past, nullptr);
  }
}

// A partition far larger than one read comes back in several batches, every row once and in
// the order written, whether its rows lie in one file or across sorted runs.
TEST(ShufflerTest, ALargePartitionComesBackInPiecesInOrder) {
  for (Kind kind : {Kind::kSortedRun, Kind::kPartitionFile}) {
    SCOPED_TRACE(kind == Kind::kSortedRun ? "sorted runs" : "partition files");
    std::vector<arrow::RecordBatch> batches;
    std::vector<uint64_t> want;  // row ids of partition 1, in input order
    uint64_t id = 0;
    for (int b = 0; b < 9; ++b) {
      std::vector<uint64_t> ids;
      std::vector<uint32_t> parts;
      for (int i = 0; i < 5000; ++i, ++id) {
        ids.push_back(id);
        // Every seventh row goes to partition 0, so partition 1 is never one unbroken stretch of
        // the input. Of the 45,000 rows, 6,429 go to partition 0 and 38,571 to partition 1.
        parts.push_back(id % 7 == 0 ? 0u : 1u);
        if (parts.back() == 1) want.push_back(id);
      }
      batches.push_back(make_batch(ids, parts));
    }
    auto store = io::ObjectStore::memory();
    // Runs of about 64 KiB: the partition's rows are spread over many runs.
    auto shuffler = make_shuffler(kind, store, 2, 64 << 10);
    auto reader = shuffler->shuffle(stream_of(batches));
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    ASSERT_EQ((*reader)->partition_size(1), want.size());
    auto stream = (*reader)->read_partition(1);
    ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
    ASSERT_NE(*stream, nullptr);
    // A vector, not the map of read_rows: the map sorts by row id and would hide rows returned in
    // the wrong order.
    std::vector<uint64_t> got;
    size_t pieces = 0;
    while (true) {
      auto b = (*stream)->next();
      ASSERT_TRUE(b.has_value()) << b.error().to_string();
      if (!*b) break;
      ++pieces;
      const auto& ids = (*b)->column_by_name("_rowid")->as<arrow::UInt64Array>();
      const auto& codes = (*b)->column_by_name("__pq_code")->as<arrow::FixedSizeListArray>();
      const auto& bytes = codes.values()->as<arrow::UInt8Array>();
      for (int64_t i = 0; i < ids.length(); ++i) {
        got.push_back(ids.value(i));
        ASSERT_EQ(bytes.value((codes.offset() + i) * kCodeBytes + 2),
                  static_cast<uint8_t>(ids.value(i) * 7 + 2));
      }
    }
    // Guards the point of the test: if the partition came back as one batch, the order across
    // pieces would not be exercised at all.
    EXPECT_GT(pieces, 1u);
    EXPECT_EQ(got, want);
    EXPECT_EQ(read_rows(**reader, 0).size(), id - want.size());
  }
}

// Partitions read from many threads at once (plain ones or the CPU pool's) each come back whole:
// every row once, its code the one written with it. 200,000 rows in runs of 1 MiB.
TEST(ShufflerTest, PartitionsReadConcurrentlyComeBackWhole) {
  constexpr uint64_t partitions = 24;
  std::mt19937 rng(11);
  std::vector<arrow::RecordBatch> batches;
  std::map<uint64_t, uint32_t> want;
  uint64_t next_id = 0;
  for (int b = 0; b < 100; ++b) {
    std::vector<uint64_t> ids;
    std::vector<uint32_t> parts;
    for (int i = 0; i < 2000; ++i) {
      const auto p = static_cast<uint32_t>(rng() % partitions);
      ids.push_back(next_id);
      parts.push_back(p);
      want[next_id++] = p;
    }
    batches.push_back(make_batch(ids, parts));
  }
  io::testing::TempDir dir;
  // In memory, and on the local file system as the index build shuffles.
  for (int c = 0; c < 4; ++c) {
    // Counts through the four combinations: 0 is memory with the pool, 1 memory with threads, 2
    // local with the pool, 3 local with threads.
    const bool local = c / 2 == 1, threaded = c % 2 == 1;
    SCOPED_TRACE(::testing::Message() << "local " << local << " threads " << threaded);
    // On disk each case gets a directory named after its number, because a shuffler never removes
    // its files and cases 2 and 3 would otherwise share them. In memory a fresh store keeps the
    // cases apart.
    SortedRunShuffler shuffler(
        local ? io::ObjectPath::from_lenient((dir.path() / std::to_string(c)).string())
              : io::ObjectPath::from_lenient("work/shuffle"),
        local ? io::ObjectStore::local() : io::ObjectStore::memory(), nullptr, partitions, 1 << 20);
    auto reader = shuffler.shuffle(stream_of(batches));
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    // Sized up front so that each task writes only the slot of its own partition. That needs no
    // lock, but the outer vector must not grow while the tasks run.
    std::vector<std::map<uint64_t, std::vector<uint8_t>>> rows(partitions);
    if (threaded) {
      // Eight plain threads taking the partitions in turn.
      std::atomic<uint64_t> next{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
          // The atomic add hands each partition to exactly one thread. Each of the eight threads
          // also draws one number past the end before it stops, so the counter finishes at 32 for
          // 24 partitions.
          for (uint64_t p; (p = next.fetch_add(1)) < partitions;) rows[p] = read_rows(**reader, p);
        });
      }
      // The threads hold references to the counter, the reader and the result slots, so they must
      // be joined before those go out of scope and before the results are checked.
      for (auto& t : threads) t.join();
    } else {
      // The CPU pool's workers, one partition each, as the index build reads them.
      auto* pool = cpu_runtime().value();
      ASSERT_TRUE(runtime::parallel_for(
                      *pool, partitions,
                      [&](size_t begin, size_t end) {
                        for (size_t p = begin; p < end; ++p) rows[p] = read_rows(**reader, p);
                      },
                      1)
                      .has_value());
    }
    std::map<uint64_t, uint32_t> got;
    size_t wrong_codes = 0;
    for (uint64_t p = 0; p < partitions; ++p) {
      EXPECT_EQ((*reader)->partition_size(p), rows[p].size()) << "partition " << p;
      for (const auto& [id, code] : rows[p]) {
        EXPECT_TRUE(got.emplace(id, static_cast<uint32_t>(p)).second) << "row " << id;
        for (int32_t j = 0; j < kCodeBytes; ++j) {
          // Wrong bytes are counted, not asserted one by one: a case checks 800,000 of them, and
          // widespread damage would otherwise flood the output.
          wrong_codes += code[j] != static_cast<uint8_t>(id * 7 + j);
        }
      }
    }
    EXPECT_EQ(wrong_codes, 0u);
    EXPECT_EQ(got, want);
  }
}

// Starts as many builds as the pool has threads, for each form in turn, so no thread is left over
// to do work that a build hands to the pool and then waits for.
TEST(ShufflerTest, BuildsRunningOnEveryPoolThreadStillFinish) {
  // Each pool thread runs a shuffle; sorts queued behind them would never run.
  const size_t threads = cpu_thread_count().value();
  for (Kind kind : {Kind::kSortedRun, Kind::kPartitionFile}) {
    std::vector<CpuTask<uint64_t>> builds;
    for (size_t t = 0; t < threads; ++t) {
      builds.push_back(spawn_cpu([kind]() -> Result<uint64_t> {
        // Each build has its own store, because make_shuffler always uses the same directory and
        // builds running side by side would write the same file names.
        auto store = io::ObjectStore::memory();
        TRY_ASSIGN(
            auto reader,
            make_shuffler(kind, store, 4, 64)
                ->shuffle(stream_of({make_batch({1, 2, 3}, {3, 0, 3}), make_batch({4}, {3})})));
        return reader->partition_size(3);
      }));
    }
    // Rows 1, 3 and 4 belong to partition 3. A build that waits on queued work forever shows here
    // as a test that hangs, not as a failed comparison.
    for (auto& b : builds) EXPECT_EQ(b.get().value(), 3u);
  }
}

// Pins the layout of the offsets file, which read_partition depends on, by reading the file
// directly and then checking that the reader draws the right rows from it.
TEST(ShufflerTest, SortedRunsRecordWhereEachPartitionEnds) {
  // Two runs: ids [1, 0, 1] then [0, 0].
  auto store = io::ObjectStore::memory();
  // The run size is the measured size of a three-row batch, so the first batch fills a run alone
  // and the smaller second one is left to form the last run.
  const uint64_t run_bytes = static_cast<uint64_t>(make_batch({0, 1, 2}, {1, 0, 1}).memory_size());
  SortedRunShuffler shuffler(io::ObjectPath::from_lenient("s"), store, nullptr, 2, run_bytes);
  auto reader = shuffler.shuffle(stream_of(
      {make_batch({10, 11, 12}, {1, 0, 1}, "0.5"), make_batch({13, 14}, {0, 0}, "1.25")}));
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  const auto* sorted = dynamic_cast<const SortedRunShuffleReader*>(reader->get());
  ASSERT_NE(sorted, nullptr);
  EXPECT_EQ(sorted->num_runs(), 2u);
  EXPECT_DOUBLE_EQ(*sorted->total_loss(), 1.75);

  auto scheduler = io::ScanScheduler::make(store, *io::SchedulerConfig::for_io_parallelism(*store));
  io::CachedFileSize size;
  // The variable does not get in the way of file::FileReader below, because a name before "::" is
  // looked up among namespaces and types and skips variables.
  auto file =
      (*scheduler)->open_file(io::ObjectPath::from_lenient("s/shuffle_offsets.torvo"), size);
  ASSERT_TRUE(file.has_value());
  auto offsets = file::FileReader::open(*file, std::nullopt, TorvoCache::disabled());
  ASSERT_TRUE(offsets.has_value());
  auto batches = file::read_all(**offsets, io::ReadBatchParams::RangeFull{}, 100);
  ASSERT_TRUE(batches.has_value());
  std::vector<uint64_t> ends;
  for (const auto& b : *batches) {
    for (uint64_t v : b.column(0)->as<arrow::UInt64Array>().values()) ends.push_back(v);
  }
  // Ends keep counting across runs. Run 0 has one row for partition 0 and two for partition 1,
  // giving 1 and 3; run 1 has two more for partition 0 and none for partition 1, giving 5 and 5.
  // Partition 0 is therefore rows 0 to 1 and 3 to 5, ends excluded, and the equal last pair is an
  // empty range.
  EXPECT_EQ(ends, (std::vector<uint64_t>{1, 3, 5, 5}));

  using Rows = std::set<uint64_t>;
  auto ids = [&](uint64_t p) {
    Rows r;
    for (const auto& [id, code] : read_rows(*sorted, p)) r.insert(id);
    return r;
  };
  EXPECT_EQ(ids(0), (Rows{11, 13, 14}));
  EXPECT_EQ(ids(1), (Rows{10, 12}));
  EXPECT_EQ(sorted->partition_size(0), 3u);
  EXPECT_EQ(sorted->partition_size(1), 2u);
}

// Separates no batches from batches without rows. Sorted runs answer the first with no loss at all
// and the second with a loss of 0, while partition files report 0 in both cases.
TEST(ShufflerTest, EmptyInputs) {
  struct Case {
    Kind kind;
    std::vector<arrow::RecordBatch> batches;
    bool empty_reader;  // no batch at all reached the sorted runs
  };
  const std::vector<Case> cases = {
      {Kind::kSortedRun, {}, true},
      {Kind::kSortedRun, {make_batch({}, {}), make_batch({}, {})}, false},
      {Kind::kPartitionFile, {}, false},
      {Kind::kPartitionFile, {make_batch({}, {}, "abc")}, false},
  };
  for (const Case& c : cases) {
    auto store = io::ObjectStore::memory();
    auto reader = make_shuffler(c.kind, store, 3, 1 << 20)->shuffle(stream_of(c.batches));
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    if (c.empty_reader) {
      EXPECT_EQ((*reader)->total_loss(), std::nullopt);
    } else {
      EXPECT_EQ((*reader)->total_loss(), 0.0);
    }
    // read_rows treats a null stream and a stream without rows alike, so this loop holds for
    // either form; the check below it tells the two apart.
    for (uint64_t p = 0; p < 3; ++p) {
      EXPECT_EQ((*reader)->partition_size(p), 0u);
      EXPECT_TRUE(read_rows(**reader, p).empty());
    }
    if (c.kind == Kind::kPartitionFile) {
      // Every partition has its file, with no rows.
      auto stream = (*reader)->read_partition(2);
      ASSERT_TRUE(stream.has_value() && *stream != nullptr);
    }
  }
}

// Both failures come after a good batch, so rows have already been taken in when the error has to
// end the shuffle.
TEST(ShufflerTest, FailuresEndTheShuffle) {
  for (Kind kind : {Kind::kSortedRun, Kind::kPartitionFile}) {
    auto store = io::ObjectStore::memory();
    // With two partitions the valid ids are 0 and 1, so the 2 in the second batch is the smallest
    // bad id.
    auto bad_id = make_shuffler(kind, store, 2, 1 << 20)
                      ->shuffle(stream_of({make_batch({1, 2}, {0, 1}), make_batch({3}, {2})}));
    ASSERT_FALSE(bad_id.has_value());
    EXPECT_EQ(bad_id.error().kind(), TorvoErrorKind::kIndex);

    // Runs in the same store and directory as the shuffle that just failed, so whatever that one
    // left behind must not change this result.
    auto broken = make_shuffler(kind, store, 2, 1 << 20)
                      ->shuffle(std::make_unique<FailingStream>(
                          std::vector<arrow::RecordBatch>{make_batch({1}, {0})}));
    ASSERT_FALSE(broken.has_value());
    // The text of the stream's own error has to survive the conversion to the library's error
    // type, so the cause can still be seen.
    EXPECT_NE(broken.error().to_string().find("input broke"), std::string::npos);
  }
}

// Builds the two files of a sorted-run shuffle by hand, with one run whose offsets are 3 and then
// 1, and hands them to the reader directly. Partition 1 would then start at row 3 and end at row
// 1.
TEST(ShufflerTest, DamagedOffsetsAreAnErrorOnRead) {
  // Offsets that go backwards name no real range of the data file.
  auto store = io::ObjectStore::memory();
  auto write = [&](const std::string& name, const arrow::RecordBatch& batch) {
    auto out = store->create_writer(io::ObjectPath::from_lenient(name));
    auto w =
        file::FileWriter::make(std::move(*out), *torvo::Schema::try_from_arrow(*batch.schema()));
    // ASSERT returns from the enclosing function, which here is the lambda and not the test. It
    // also needs a void return type, so the open lambda below, which returns a reader, unwraps
    // with value() instead.
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE((*w)->write_batch(batch).has_value());
    ASSERT_TRUE((*w)->finish().has_value());
  };
  auto offsets_schema =
      arrow::Schema::make({arrow::Field("offset", arrow::DataType::uint64(), false)});
  // The data file of a shuffle has no partition column, so it is dropped here to match.
  write("d.torvo", make_batch({1, 2, 3}, {0, 0, 0}).without_column("__ivf_part_id").value());
  write("o.torvo",
        arrow::RecordBatch::make(offsets_schema,
                                 {arrow::UInt64Array::from_values(std::vector<uint64_t>{3, 1})})
            .value());
  auto scheduler = io::ScanScheduler::make(store, *io::SchedulerConfig::for_io_parallelism(*store));
  auto open = [&](const char* name) {
    io::CachedFileSize size;
    auto f = (*scheduler)->open_file(io::ObjectPath::from_lenient(name), size);
    return file::FileReader::open(*f, std::nullopt, TorvoCache::disabled()).value();
  };
  // The sizes are passed in separately from the offsets file. Partition 1 is given size 1, so it
  // does not pass for an empty partition and its offsets have to be looked at.
  SortedRunShuffleReader reader(open("d.torvo"), open("o.torvo"), {3, 1}, *scheduler, 1, 0.0);
  auto read = reader.read_partition(1);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), TorvoErrorKind::kIndex);
}

// Checks the row numbers at the edge of 32 bits without building any file, since the helper needs
// just the three counts.
TEST(ShufflerTest, OffsetRowsOfAPartition) {
  struct Case {
    uint64_t partition, partitions, runs;
    std::optional<std::vector<uint32_t>> rows;  // nullopt: too many offsets
  };
  const uint64_t half = uint64_t{1} << 31;
  // Partition 0 has no entry before it in run 0, so that run gives one row and later runs give
  // two. With 2^31 partitions, the start of run 1 is row 2^31 and still fits; the start of run 2
  // is 2 * 2^31 = 2^32, one past the largest 32-bit number, so three runs are refused.
  for (const Case& c :
       {Case{0, 2, 2, {{0, 1, 2}}}, Case{1, 2, 2, {{0, 1, 2, 3}}}, Case{0, 3, 0, {{}}},
        Case{0, half, 2, {{0, uint32_t(half - 1), uint32_t(half)}}}, Case{0, half, 3, std::nullopt},
        Case{half - 1, half, 3, std::nullopt}}) {
    auto rows = partition_offset_rows(c.partition, c.partitions, c.runs);
    if (c.rows) {
      ASSERT_TRUE(rows.has_value());
      EXPECT_EQ(*rows, *c.rows);
    } else {
      ASSERT_FALSE(rows.has_value());
      EXPECT_EQ(rows.error().kind(), TorvoErrorKind::kInvalidInput);
      // The match is on exact text, including the two spaces after "file.", so rewording the
      // message breaks this test.
      EXPECT_NE(rows.error().to_string().find(
                    "There are more than 2^32 partition offsets in the spill file.  Need to "
                    "support 64-bit take"),
                std::string::npos);
    }
  }
}

// A run size of more than half of 64 bits (TORVO_SHUFFLE_BATCH_BYTES takes any): no input reaches
// it, so every batch joins one run, and the cut at twice the size is never made.
TEST(ShufflerTest, RunSizesPastHalfTheTypeJoinEveryBatchIntoOneRun) {
  // Doubled in 64 bits, 2^63 + 1 wraps round to 2. A cut size computed that way would slice the
  // batches into tiny runs, which the expected count of one run rules out.
  for (uint64_t run_bytes : {(uint64_t{1} << 63) + 1, UINT64_MAX}) {
    SCOPED_TRACE(run_bytes);
    auto store = io::ObjectStore::memory();
    SortedRunShuffler shuffler(io::ObjectPath::from_lenient("s"), store, nullptr, 2, run_bytes);
    auto reader = shuffler.shuffle(
        stream_of({make_batch({10, 11, 12}, {1, 0, 1}), make_batch({13, 14}, {0, 0})}));
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    const auto* sorted = dynamic_cast<const SortedRunShuffleReader*>(reader->get());
    ASSERT_NE(sorted, nullptr);
    EXPECT_EQ(sorted->num_runs(), 1u);
    EXPECT_EQ(read_rows(*sorted, 0).size(), 3u);
    EXPECT_EQ(read_rows(*sorted, 1).size(), 2u);
  }
}

// Checks the row count of each output batch, so both where batches are joined and where they are
// cut is fixed.
TEST(ShufflerTest, RechunkJoinsSmallBatchesAndCutsLargeOnes) {
  std::vector<uint64_t> ids(100);
  for (uint64_t i = 0; i < 100; ++i) ids[i] = i;
  // Sizes are measured on real batches, not worked out by hand, so the limits follow whatever
  // memory_size counts.
  const auto one_row = static_cast<uint64_t>(make_batch({0}, {0}).memory_size());
  const auto big = make_batch(ids, std::vector<uint32_t>(100, 0));
  const auto big_bytes = static_cast<uint64_t>(big.memory_size());
  struct Case {
    std::vector<arrow::RecordBatch> in;
    uint64_t min;
    std::vector<int64_t> rows;
  };
  const std::vector<Case> cases = {
      // Three one-row batches are joined once two reach the minimum.
      {{make_batch({0}, {0}), make_batch({1}, {0}), make_batch({2}, {0})}, 2 * one_row, {2, 1}},
      // A batch four times the maximum is cut into quarters.
      {{big}, big_bytes / 8, {25, 25, 25, 25}},
      {{}, 1, {}},
  };
  for (const Case& c : cases) {
    // The maximum is twice the minimum. With a minimum of two one-row batches, the first two rows
    // are joined and the third comes out alone when the input ends; with an eighth of the large
    // batch, the maximum is a quarter of it.
    auto stream = rechunk_by_bytes(stream_of(c.in), input_schema(), c.min, 2 * c.min);
    std::vector<int64_t> rows;
    uint64_t expect_id = 0;
    while (true) {
      auto b = stream->next();
      ASSERT_TRUE(b.has_value());
      if (!*b) break;
      rows.push_back((*b)->num_rows());
      for (uint64_t id : (*b)->column(0)->as<arrow::UInt64Array>().values()) {
        // The expected id carries over from one output batch to the next, so rows dropped,
        // repeated or reordered at a join or cut are caught as well.
        EXPECT_EQ(id, expect_id++);
      }
    }
    EXPECT_EQ(rows, c.rows);
  }
}

// Covers the whole way from variables to a working shuffler, including a real shuffle on the local
// file system for each setting.
TEST(ShufflerTest, FactoryFollowsTheEnvironment) {
  io::testing::TempDir dir;
  const auto out = io::ObjectPath::from_lenient(dir.path().string());
  struct Case {
    std::optional<std::string> legacy;
    std::optional<std::string> bytes;
    bool partition_files;
    uint64_t batch_bytes;
  };
  // In the second case the switch wins and the run size of 5 has no effect; in the last, a size of
  // 0 gives the default.
  for (const Case& c :
       {Case{"TrUe", std::nullopt, true, 0}, Case{"1", "5", true, 0},
        Case{"yes", "+1048576", false, 1048576}, Case{std::nullopt, "0", false, 134217728}}) {
    // Both variables have to be set before create_shuffler is called, because the choice is made
    // there and kept by the shuffler.
    io::testing::ScopedEnv legacy("TORVO_LEGACY_SHUFFLER", c.legacy);
    io::testing::ScopedEnv bytes("TORVO_SHUFFLE_BATCH_BYTES", c.bytes);
    auto s = create_shuffler(out, 2, std::nullopt, nullptr);
    if (c.partition_files) {
      EXPECT_NE(dynamic_cast<PartitionFileShuffler*>(s.get()), nullptr);
    } else {
      auto* sorted = dynamic_cast<SortedRunShuffler*>(s.get());
      ASSERT_NE(sorted, nullptr);
      EXPECT_EQ(sorted->batch_bytes(), c.batch_bytes);
    }
    // Both forms work on the local file system.
    auto reader = s->shuffle(stream_of({make_batch({5, 6}, {1, 1})}));
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    EXPECT_EQ(read_rows(**reader, 1).size(), 2u);
  }
  // A reader opened directly over the files of the last per-partition shuffle.
  io::testing::ScopedEnv legacy("TORVO_LEGACY_SHUFFLER", "1");
  // Writes one row to each partition, in the directory the loop has already used, so the files
  // hold exactly the sizes passed to make below.
  ASSERT_TRUE(create_shuffler(out, 2, std::nullopt, nullptr)
                  ->shuffle(stream_of({make_batch({8}, {0}), make_batch({9}, {1})}))
                  .has_value());
  auto direct = PartitionFilesReader::make(io::ObjectStore::local(), out, {1, 1});
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->total_loss(), 0.0);
  // Earlier shuffles put rows 5 and 6 into partition 1 of this directory. Finding 9 as the lowest
  // id shows that the file was replaced and not added to.
  EXPECT_EQ(read_rows(*direct, 1).begin()->first, 9u);
}

}  // namespace
}  // namespace torvo::index
