// Kept reads of write-once files: a narrow read again takes no read of the store, the bytes
// answered are the file's own whichever way they are asked for, files never answer for one
// another, and the bound in bytes holds.
#include "torvo/io/kept_reads.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "torvo/io/object_store.h"
#include "torvo/io/scheduler.h"
#include "torvo/io/test_util.h"

namespace torvo::io {
namespace {

using testing::TempDir;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + i / 251 + seed);
  return v;
}

// `content` written as the file `name` in `dir`; its store path.
ObjectPath write_file(const TempDir& dir, const std::string& name,
                      const std::vector<std::uint8_t>& content) {
  std::ofstream out(dir.path() / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(content.data()),
            static_cast<std::streamsize>(content.size()));
  return dir.store_path(name);
}

std::vector<std::uint8_t> expected(const std::vector<std::uint8_t>& all, ByteRange r) {
  return {all.begin() + static_cast<std::ptrdiff_t>(r.start),
          all.begin() + static_cast<std::ptrdiff_t>(r.end)};
}

std::vector<std::uint8_t> as_vector(const Bytes& b) { return {b.data(), b.data() + b.size()}; }

// Past the local store's small-object size, and room for a read too long to keep.
constexpr std::size_t kFileSize = KeptReads::kLongestKeptRead + 64 * 1024;

struct Fixture {
  TempDir dir;
  std::shared_ptr<ObjectStore> store = ObjectStore::local();
  KeptReads kept{1 << 20};

  std::shared_ptr<RangeReader> open(const ObjectPath& path, const std::string& identity) {
    auto reader = store->open_reader_with_size(path, kFileSize);
    EXPECT_TRUE(reader.has_value());
    return keeping_reads(*reader, identity, kFileSize, kept);
  }
};

// A read inside a kept one (a read widened to whole blocks), through read_range or into split
// buffers, by a reader opened anew for the next query, answers the file's bytes without a read
// of the store; reads not inside one, or too long to keep, read the store.
TEST(KeptReadsTest, NarrowReadsAgainTakeNoStoreRead) {
  Fixture f;
  const auto content = pattern(kFileSize, 1);
  const ObjectPath path = write_file(f.dir, "data.bin", content);
  {
    auto first = f.open(path, "data.bin#1");
    ASSERT_TRUE(first->read_range({4096, 12288}).has_value());
    ASSERT_TRUE(first->read_range({0, 100}).has_value());
  }
  auto reader = f.open(path, "data.bin#1");
  struct Case {
    const char* name;
    ByteRange range;
    std::uint64_t store_reads;  // reads of the store it takes
  };
  const Case cases[] = {
      {"the same range", {4096, 12288}, 0},
      {"inside it", {5000, 6000}, 0},
      {"its last byte", {12287, 12288}, 0},
      {"the other kept range", {0, 100}, 0},
      {"elsewhere in its block", {200, 4000}, 0},
      {"one byte past it", {4096, 12289}, 1},
      {"before it", {3000, 4097}, 1},
      {"a read too long to keep", {0, KeptReads::kLongestKeptRead + 1}, 1},
      {"the long read again", {0, KeptReads::kLongestKeptRead + 1}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IoStats before = f.store->io_stats();
    auto got = reader->read_range(c.range);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(as_vector(*got), expected(content, c.range));
    EXPECT_EQ(f.store->io_stats().read_iops, before.read_iops + c.store_reads);
  }
  // Into buffers split unevenly, from what is kept.
  const IoStats before = f.store->io_stats();
  std::vector<std::uint8_t> a(10), b(0), c(990);
  const std::span<std::uint8_t> parts[] = {a, b, c};
  ASSERT_TRUE(reader->read_range_into({5000, 6000}, parts).has_value());
  EXPECT_EQ(f.store->io_stats().read_iops, before.read_iops);
  std::vector<std::uint8_t> joined = a;
  joined.insert(joined.end(), c.begin(), c.end());
  EXPECT_EQ(joined, expected(content, {5000, 6000}));
}

// A file of a few blocks (up to 16 KiB) is read whole at its first read, so a read of its tail
// and then of its front take one read of the store; a larger file keeps the block widening, and
// a reader of neither kind reads again what it was not given.
TEST(KeptReadsTest, AFileOfAFewBlocksIsReadWholeAtOnce) {
  struct Case {
    const char* name;
    std::size_t size;
    std::uint64_t front_reads;  // store reads of the front after a read of the tail
    std::uint64_t kept;         // bytes kept after both
  };
  const Case cases[] = {
      {"two blocks, the second not whole", 8000, 0, 8000},
      {"three blocks and a part", 14219, 0, 14219},
      {"four blocks exactly", 16384, 0, 16384},
      {"one byte more: its last two blocks, then its first", 16385, 1, 4097 + 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const auto content = pattern(c.size, 4);
    const ObjectPath path = write_file(f.dir, "small.bin", content);
    auto opened = f.store->open_reader_with_size(path, c.size);
    ASSERT_TRUE(opened.has_value());
    auto reader = keeping_reads(*opened, "small.bin#1", c.size, f.kept);
    const ByteRange tail{c.size - 100, c.size};
    const ByteRange front{10, 3000};
    const IoStats start = f.store->io_stats();
    auto got = reader->read_range(tail);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(as_vector(*got), expected(content, tail));
    EXPECT_EQ(f.store->io_stats().read_iops, start.read_iops + 1);
    const IoStats before = f.store->io_stats();
    got = reader->read_range(front);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(as_vector(*got), expected(content, front));
    EXPECT_EQ(f.store->io_stats().read_iops, before.read_iops + c.front_reads);
    EXPECT_EQ(f.kept.bytes_kept(), c.kept);
  }

  // A file cut short on disk fails its reads exactly as the reads of its blocks fail.
  Fixture f;
  const auto content = pattern(10000, 5);
  const ObjectPath path = write_file(f.dir, "cut.bin", content);
  auto inner = f.store->open_reader_with_size(path, 14219);
  ASSERT_TRUE(inner.has_value());
  auto reader = keeping_reads(*inner, "cut.bin#1", 14219, f.kept);
  auto tail = reader->read_range({14119, 14219});
  auto tail_blocks = (*inner)->read_range({12288, 14219});
  ASSERT_FALSE(tail.has_value());
  ASSERT_FALSE(tail_blocks.has_value());
  EXPECT_EQ(tail.error().to_string(), tail_blocks.error().to_string());
  auto front = reader->read_range({10, 3000});
  ASSERT_TRUE(front.has_value());
  EXPECT_EQ(as_vector(*front), expected(content, {10, 3000}));
  EXPECT_EQ(f.kept.bytes_kept(), 4096u) << "only the block read is kept";
}

// A small file is read whole only when the kept reads have room for all of it: with keeping off
// (or too little room) each read takes only its blocks, as a larger file's would, since the
// whole read would be kept nowhere; with room the first read takes the whole file and the next
// none.
TEST(KeptReadsTest, ASmallFileIsReadWholeOnlyWhenItCanBeKept) {
  constexpr std::size_t kSize = 14219;  // three blocks and a part
  struct Case {
    const char* name;
    std::uint64_t capacity;
    std::uint64_t tail_bytes;   // store bytes read for the tail
    std::uint64_t front_bytes;  // and then for the front
    std::uint64_t kept;         // bytes kept after both
  };
  const Case cases[] = {
      {"keeping off", 0, kSize - 12288, 4096, 0},
      {"room for less than the file", kSize - 1, kSize - 12288, 4096, kSize - 12288 + 4096},
      {"room for the file exactly", kSize, kSize, 0, kSize},
      {"room for more", 1 << 20, kSize, 0, kSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.kept.set_capacity(c.capacity);
    const auto content = pattern(kSize, 6);
    const ObjectPath path = write_file(f.dir, "small.bin", content);
    auto opened = f.store->open_reader_with_size(path, kSize);
    ASSERT_TRUE(opened.has_value());
    auto reader = keeping_reads(*opened, "small.bin#1", kSize, f.kept);
    for (const auto& [range, bytes] : {std::pair{ByteRange{kSize - 100, kSize}, c.tail_bytes},
                                       std::pair{ByteRange{10, 3000}, c.front_bytes}}) {
      const IoStats before = f.store->io_stats();
      auto got = reader->read_range(range);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(as_vector(*got), expected(content, range));
      const IoStats after = f.store->io_stats();
      EXPECT_EQ(after.read_bytes - before.read_bytes, bytes);
      EXPECT_EQ(after.read_iops - before.read_iops, bytes == 0 ? 0u : 1u);
    }
    EXPECT_EQ(f.kept.bytes_kept(), c.kept);
  }
}

// A read into buffers is kept too, and two files read at the same offsets each answer their own
// bytes: an identity never answers for another.
TEST(KeptReadsTest, FilesKeepTheirOwnBytes) {
  Fixture f;
  const auto one = pattern(kFileSize, 1);
  const auto two = pattern(kFileSize, 2);
  auto first = f.open(write_file(f.dir, "one.bin", one), "one.bin");
  auto second = f.open(write_file(f.dir, "two.bin", two), "two.bin");
  const ByteRange range{70000, 71000};
  for (const auto& reader : {first, second}) {
    std::vector<std::uint8_t> buffer(range.length());
    const std::span<std::uint8_t> parts[] = {buffer};
    ASSERT_TRUE(reader->read_range_into(range, parts).has_value());
  }
  const IoStats before = f.store->io_stats();
  auto from_first = first->read_range(range);
  auto from_second = second->read_range(range);
  ASSERT_TRUE(from_first.has_value() && from_second.has_value());
  EXPECT_EQ(as_vector(*from_first), expected(one, range));
  EXPECT_EQ(as_vector(*from_second), expected(two, range));
  EXPECT_EQ(f.store->io_stats().read_iops, before.read_iops);
}

// Past the bound the least recently used reads are given up (and read again when asked for);
// the bytes kept never exceed it, also when it is lowered.
TEST(KeptReadsTest, TheBoundGivesUpTheLeastRecentlyUsed) {
  Fixture f;
  const auto content = pattern(kFileSize, 3);
  auto reader = f.open(write_file(f.dir, "data.bin", content), "data.bin");
  constexpr std::uint64_t kRead = 63 * 4096;  // four fit in the 1 MiB bound, five do not
  auto read = [&](std::uint64_t i) {
    const ByteRange range{i * 8192, i * 8192 + kRead};
    const IoStats before = f.store->io_stats();
    auto got = reader->read_range(range);
    EXPECT_TRUE(got.has_value() && as_vector(*got) == expected(content, range));
    return f.store->io_stats().read_iops - before.read_iops;
  };
  for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(read(i), 1u);
  EXPECT_EQ(f.kept.bytes_kept(), 4 * kRead);
  EXPECT_EQ(read(1), 0u);  // now the most recently used
  EXPECT_EQ(read(5), 1u);  // gives up read 2, the oldest
  EXPECT_EQ(read(1), 0u);
  EXPECT_EQ(read(2), 1u);
  EXPECT_LE(f.kept.bytes_kept(), 1u << 20);
  // Without room nothing stays, and every read reads the store.
  f.kept.set_capacity(0);
  EXPECT_EQ(f.kept.bytes_kept(), 0u);
  EXPECT_EQ(read(1), 1u);
  EXPECT_EQ(read(1), 1u);
}

// A read longer than those kept at once reads the store the first time, is kept when the same
// read comes again (also through a reader opened anew for the next query) and is answered from
// memory after that; a read too long to keep always reads the store.
TEST(KeptReadsTest, LongReadsAreKeptWhenTheyComeAgain) {
  Fixture f;
  f.kept.set_capacity(16 << 20);
  const auto content = pattern(kFileSize, 6);
  const ObjectPath path = write_file(f.dir, "data.bin", content);
  constexpr std::uint64_t kAtOnce = KeptReads::kLongestReadKeptAtOnce;
  constexpr std::uint64_t kLongest = KeptReads::kLongestKeptRead;
  const ByteRange short_read{4096, 4096 + kAtOnce};
  const ByteRange long_read{8192, 8192 + 3 * kAtOnce};
  const ByteRange other_long{2 << 20, (2 << 20) + 2 * kAtOnce};
  struct Step {
    const char* name;
    ByteRange range;
    std::uint64_t store_reads;
    bool kept_after;  // whether the bytes kept grew or stayed as they were
  };
  const Step steps[] = {
      {"a read kept at once", short_read, 1, true},
      {"it again", short_read, 0, false},
      {"a longer read, first", long_read, 1, false},
      {"the longer read again", long_read, 1, true},
      {"the longer read a third time", long_read, 0, false},
      {"inside it", {100000, 200000}, 0, false},
      {"another long read", other_long, 1, false},
      {"the longest kept, first", {0, kLongest}, 1, false},
      {"the longest kept, again", {0, kLongest}, 1, true},
      {"the longest kept, a third time", {0, kLongest}, 0, false},
      {"too long to keep", {0, kLongest + 1}, 1, false},
      {"too long to keep, again", {0, kLongest + 1}, 1, false},
      {"too long to keep, a third time", {0, kLongest + 1}, 1, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto reader = f.open(path, "data.bin");  // each read as a new query's
    const IoStats before = f.store->io_stats();
    const std::uint64_t kept_before = f.kept.bytes_kept();
    auto got = reader->read_range(step.range);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(as_vector(*got), expected(content, step.range));
    EXPECT_EQ(f.store->io_stats().read_iops, before.read_iops + step.store_reads);
    EXPECT_EQ(f.kept.bytes_kept() > kept_before, step.kept_after);
  }
  // Without room, a long read asked for again and again is never kept.
  f.kept.set_capacity(0);
  for (int i = 0; i < 3; ++i) {
    auto reader = f.open(path, "data.bin");
    const IoStats before = f.store->io_stats();
    ASSERT_TRUE(reader->read_range(other_long).has_value());
    EXPECT_EQ(f.store->io_stats().read_iops, before.read_iops + 1);
  }
  EXPECT_EQ(f.kept.bytes_kept(), 0u);
}

// With room on probation, a long read is kept there at its first read and answered from memory
// at its second ask, which moves it to the rest; one too long for probation is kept as without
// it, when it comes again; a read too long to keep never is. Lowering probation's room, or
// taking all room away, gives up what it holds.
TEST(KeptReadsTest, LongReadsOnProbationAnswerTheirSecondAsk) {
  Fixture f;
  f.kept.set_capacity(16 << 20);
  f.kept.set_probation(1 << 20);
  const auto content = pattern(kFileSize, 7);
  const ObjectPath path = write_file(f.dir, "data.bin", content);
  constexpr std::uint64_t kAtOnce = KeptReads::kLongestReadKeptAtOnce;
  constexpr std::uint64_t kLongest = KeptReads::kLongestKeptRead;
  const ByteRange long_read{8192, 8192 + 3 * kAtOnce};
  const ByteRange past_probation{0, (1 << 20) + 4096};  // longer than probation's room
  const ByteRange another_long{2 << 20, (2 << 20) + 2 * kAtOnce};
  constexpr std::uint64_t kBoth = 3 * kAtOnce + (1 << 20) + 4096;  // the two kept outside
  struct Step {
    const char* name;
    ByteRange range;
    std::uint64_t store_reads;
    std::uint64_t on_probation;  // bytes on probation after it
    std::uint64_t kept_outside;  // bytes kept outside probation after it
  };
  const Step steps[] = {
      {"a long read, first", long_read, 1, 3 * kAtOnce, 0},
      {"it again", long_read, 0, 0, 3 * kAtOnce},
      {"inside it", {100000, 200000}, 0, 0, 3 * kAtOnce},
      {"too long for probation, first", past_probation, 1, 0, 3 * kAtOnce},
      {"too long for probation, again", past_probation, 1, 0, kBoth},
      {"too long for probation, a third time", past_probation, 0, 0, kBoth},
      {"too long to keep", {0, kLongest + 1}, 1, 0, kBoth},
      {"too long to keep, again", {0, kLongest + 1}, 1, 0, kBoth},
      {"another long read, first", another_long, 1, 2 * kAtOnce, kBoth},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto reader = f.open(path, "data.bin");  // each read as a new query's
    const IoStats before = f.store->io_stats();
    auto got = reader->read_range(step.range);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(as_vector(*got), expected(content, step.range));
    EXPECT_EQ(f.store->io_stats().read_iops, before.read_iops + step.store_reads);
    EXPECT_EQ(f.kept.bytes_on_probation(), step.on_probation);
    EXPECT_EQ(f.kept.bytes_kept(), step.on_probation + step.kept_outside);
  }
  const std::uint64_t outside = f.kept.bytes_kept() - f.kept.bytes_on_probation();
  f.kept.set_probation(kAtOnce);
  EXPECT_EQ(f.kept.bytes_on_probation(), 0u);
  EXPECT_EQ(f.kept.bytes_kept(), outside);
  f.kept.set_probation(1 << 20);
  ASSERT_TRUE(f.open(path, "data.bin")->read_range({3 << 20, (3 << 20) + 2 * kAtOnce}).has_value());
  EXPECT_EQ(f.kept.bytes_on_probation(), 2 * kAtOnce);
  f.kept.set_capacity(0);
  EXPECT_EQ(f.kept.bytes_kept(), 0u);
  const IoStats before = f.store->io_stats();
  ASSERT_TRUE(f.open(path, "data.bin")->read_range({3 << 20, (3 << 20) + 2 * kAtOnce}).has_value());
  EXPECT_EQ(f.store->io_stats().read_iops, before.read_iops + 1);
  EXPECT_EQ(f.kept.bytes_kept(), 0u);
}

// A scan, whose long reads each come once, pushes out only what is on probation, the oldest
// first, never more than its room: the narrow reads kept before it still answer from memory
// after it, and the scan's latest reads do too.
TEST(KeptReadsTest, AScanPushesOutOnlyReadsOnProbation) {
  Fixture f;  // 1 MiB outside probation
  f.kept.set_probation(1 << 20);
  const auto narrow_content = pattern(kFileSize, 8);
  const auto scanned_content = pattern(kFileSize, 9);
  auto narrow = f.open(write_file(f.dir, "narrow.bin", narrow_content), "narrow.bin");
  auto scanned = f.open(write_file(f.dir, "scanned.bin", scanned_content), "scanned.bin");
  auto store_reads = [&](RangeReader& reader, const std::vector<std::uint8_t>& content,
                         ByteRange range) {
    const IoStats before = f.store->io_stats();
    auto got = reader.read_range(range);
    EXPECT_TRUE(got.has_value() && as_vector(*got) == expected(content, range));
    return f.store->io_stats().read_iops - before.read_iops;
  };
  constexpr std::uint64_t kNarrow = 50 * 4096;
  for (std::uint64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(store_reads(*narrow, narrow_content, {i * kNarrow, (i + 1) * kNarrow}), 1u);
  }
  EXPECT_EQ(f.kept.bytes_kept(), 4 * kNarrow);
  constexpr std::uint64_t kScanRead = 75 * 4096;  // three fit on probation, four do not
  constexpr std::uint64_t kScanReads = 13;
  auto scan_read = [&](std::uint64_t i) { return ByteRange{i * kScanRead, (i + 1) * kScanRead}; };
  for (std::uint64_t i = 0; i < kScanReads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(store_reads(*scanned, scanned_content, scan_read(i)), 1u);
    EXPECT_LE(f.kept.bytes_on_probation(), 1u << 20);
    EXPECT_EQ(f.kept.bytes_kept() - f.kept.bytes_on_probation(), 4 * kNarrow);
  }
  EXPECT_EQ(f.kept.bytes_on_probation(), 3 * kScanRead);
  for (std::uint64_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(store_reads(*narrow, narrow_content, {i * kNarrow + 100, (i + 1) * kNarrow}), 0u);
  }
  EXPECT_EQ(store_reads(*scanned, scanned_content, scan_read(kScanReads - 1)), 0u);
  EXPECT_EQ(store_reads(*scanned, scanned_content, scan_read(0)), 1u);  // given up
}

// On probation as elsewhere, a read is found only under its own identity: two tables' files
// of the same name, or a file written again under its name with other contents (another
// identity), each answer their own bytes at their second ask.
TEST(KeptReadsTest, ReadsOnProbationAnswerOnlyTheirOwnFile) {
  Fixture f;
  f.kept.set_capacity(16 << 20);
  f.kept.set_probation(4 << 20);
  TempDir other_table;
  const auto first = pattern(kFileSize, 10);
  const auto second = pattern(kFileSize, 11);
  const auto rewritten = pattern(kFileSize, 12);
  const ObjectPath in_first = write_file(f.dir, "data.bin", first);
  const ObjectPath in_second = write_file(other_table, "data.bin", second);
  const ByteRange range{4096, 4096 + 2 * KeptReads::kLongestReadKeptAtOnce};
  const std::string first_identity = f.dir.path().string() + "/data.bin#1";
  const std::string second_identity = other_table.path().string() + "/data.bin#1";
  for (int ask = 0; ask < 2; ++ask) {
    SCOPED_TRACE(ask);
    auto from_first = f.open(in_first, first_identity)->read_range(range);
    auto from_second = f.open(in_second, second_identity)->read_range(range);
    ASSERT_TRUE(from_first.has_value() && from_second.has_value());
    EXPECT_EQ(as_vector(*from_first), expected(first, range));
    EXPECT_EQ(as_vector(*from_second), expected(second, range));
  }
  // The first file written again while its bytes are on probation or kept.
  const ByteRange later{1 << 20, (1 << 20) + 2 * KeptReads::kLongestReadKeptAtOnce};
  ASSERT_TRUE(f.open(in_first, first_identity)->read_range(later).has_value());
  ASSERT_GT(f.kept.bytes_on_probation(), 0u);
  write_file(f.dir, "data.bin", rewritten);
  const std::string rewritten_identity = f.dir.path().string() + "/data.bin#2";
  for (int ask = 0; ask < 2; ++ask) {
    SCOPED_TRACE(ask);
    for (const ByteRange& r : {range, later}) {
      auto got = f.open(in_first, rewritten_identity)->read_range(r);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(as_vector(*got), expected(rewritten, r));
    }
  }
}

// A scheduled request whose reads all lie in kept reads is answered at submission, in both
// scheduler modes: ready before get(), the file's bytes, no read of the store, and counted in the
// scheduler's statistics as any request. One that needs a read is not ready and reads the store;
// a reader that keeps nothing holds nothing.
TEST(KeptReadsTest, ScheduledReadsOfKeptBytesAnswerAtSubmission) {
  for (const bool lite : {false, true}) {
    SCOPED_TRACE(lite ? "lite" : "full");
    Fixture f;
    const auto content = pattern(kFileSize, 4);
    const ObjectPath path = write_file(f.dir, "data.bin", content);
    auto reader = f.open(path, "data.bin");
    ASSERT_TRUE(reader->read_range({8192, 20000}).has_value());  // keeps [8192, 20480)
    auto scheduler = ScanScheduler::make(f.store, SchedulerConfig{1 << 20, lite});
    ASSERT_TRUE(scheduler.has_value());
    FileScheduler file = (*scheduler)->file_for_reader(reader, 0);
    struct Case {
      const char* name;
      std::vector<ByteRange> ranges;
      bool held;
    };
    const Case cases[] = {
        {"one range inside", {{9000, 9100}}, true},
        {"ranges merged into one read", {{8192, 8200}, {8300, 20480}}, true},
        {"an empty range among them", {{10000, 10000}, {10000, 10001}}, true},
        {"one range past the kept bytes", {{9000, 9100}, {20400, 20481}}, false},
        {"far from them", {{300000, 300100}}, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const IoStats before = f.store->io_stats();
      const ScanSchedulerStats counted = (*scheduler)->statistics();
      ReadFuture future = file.submit_request(c.ranges, 0);
      EXPECT_EQ(future.ready(), c.held);
      auto got = future.get();
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(got->size(), c.ranges.size());
      for (size_t i = 0; i < c.ranges.size(); ++i) {
        EXPECT_EQ(as_vector((*got)[i]), expected(content, c.ranges[i]));
      }
      EXPECT_EQ(f.store->io_stats().read_iops == before.read_iops, c.held);
      EXPECT_EQ((*scheduler)->statistics().requests, counted.requests + 1);
      EXPECT_GT((*scheduler)->statistics().bytes_read, counted.bytes_read);
    }
  }
  Fixture f;
  const ObjectPath path = write_file(f.dir, "plain.bin", pattern(kFileSize, 5));
  auto plain = f.store->open_reader_with_size(path, kFileSize);
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE((*plain)->read_range({0, 100}).has_value());
  EXPECT_FALSE(kept_bytes(**plain, {0, 100}).has_value());
}

// A small object's reader holds the whole object once its fetch has finished: its bytes are then
// found without I/O, directly or through a keeping reader that keeps nothing itself, for exactly
// the ranges its own read answers. Before the fetch, after a failed one, or for a range its read
// refuses, nothing is found, so the read reports what it reports.
TEST(KeptReadsTest, ASmallObjectsFinishedFetchIsHeld) {
  Fixture f;
  const auto content = pattern(1000, 6);
  const ObjectPath path = write_file(f.dir, "small.bin", content);
  auto small = f.store->open_reader_with_size(path, 4096);
  ASSERT_TRUE(small.has_value());
  KeptReads none(0);
  auto keeping = keeping_reads(*small, "small.bin", 1000, none);
  const ByteRange ranges[] = {{0, 1000}, {0, 1}, {999, 1000}, {300, 700}, {500, 500},
                              {1000, 1000}, {999, 1001}, {0, 4096}, {700, 300}};
  for (const ByteRange& r : ranges) {
    EXPECT_FALSE(kept_bytes(**small, r).has_value()) << r.start << ".." << r.end;
    EXPECT_FALSE(kept_bytes(*keeping, r).has_value()) << r.start << ".." << r.end;
  }
  ASSERT_TRUE((*small)->read_range({0, 10}).has_value());  // fetches it whole
  const IoStats before = f.store->io_stats();
  for (const ByteRange& r : ranges) {
    SCOPED_TRACE(std::to_string(r.start) + ".." + std::to_string(r.end));
    auto read = (*small)->read_range(r);
    for (RangeReader* reader : {small->get(), keeping.get()}) {
      auto held = kept_bytes(*reader, r);
      ASSERT_EQ(held.has_value(), read.has_value());
      if (held) {
        EXPECT_EQ(as_vector(*held), expected(content, r));
      }
    }
  }
  EXPECT_EQ(f.store->io_stats().read_iops, before.read_iops);

  // Scheduled reads of it answer at submission, counted as reads.
  auto scheduler = ScanScheduler::make(f.store, SchedulerConfig{1 << 20, false});
  ASSERT_TRUE(scheduler.has_value());
  FileScheduler file = (*scheduler)->file_for_reader(*small, 0);
  ReadFuture future = file.submit_request({{10, 20}, {900, 1000}}, 0);
  EXPECT_TRUE(future.ready());
  auto got = future.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(as_vector((*got)[1]), expected(content, {900, 1000}));
  EXPECT_EQ((*scheduler)->statistics().requests, 1u);

  auto missing = f.store->open_reader_with_size(f.dir.store_path("missing.bin"), 100);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE((*missing)->read_all().has_value());
  EXPECT_FALSE(kept_bytes(**missing, {0, 10}).has_value());
}

}  // namespace
}  // namespace torvo::io
