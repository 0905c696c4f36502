#include "torvo/io/encodings_io.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "torvo/io/kept_reads.h"
#include "torvo/io/object_store.h"

namespace torvo::io {
namespace {

std::string content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

struct Fixture {
  std::string bytes = content(10'000);
  std::shared_ptr<ScanScheduler> scheduler;
  FileScheduler file;

  Fixture() {
    auto store = ObjectStore::memory();
    const ObjectPath path = ObjectPath::from_lenient("f.bin");
    EXPECT_TRUE(store->put(path, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()})
                    .has_value());
    scheduler = *ScanScheduler::make(store, *SchedulerConfig::for_io_parallelism(*store));
    CachedFileSize size;
    file = *scheduler->open_file(path, size);
  }
};

// Whatever the chunk size and however the ranges lie (unordered, overlapping, touching, empty),
// each answer holds exactly its range's bytes.
TEST(TorvoEncodingsIo, AnswersEachRangeWhateverTheChunking) {
  Fixture f;
  const std::vector<ByteRange> ranges = {{9000, 9999}, {10, 20}, {0, 4000},     {15, 15},
                                         {3990, 4010}, {20, 30}, {4010, 10'000}};
  for (uint64_t chunk : {1u, 7u, 1000u, 4096u, 1u << 20}) {
    SCOPED_TRACE(chunk);
    TorvoEncodingsIo io{f.file, chunk};
    auto got = io.submit_request(ranges, 0).get();
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_EQ(got->size(), ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i) {
      EXPECT_EQ((*got)[i].as_string_view(),
                std::string_view(f.bytes).substr(ranges[i].start, ranges[i].length()));
    }
  }
}

// The same requests through a file whose kept reads hold all its bytes are answered at
// submission with the same bytes, and counted in the scheduler's statistics exactly as the
// requests that read: ranges that need merging, and ranges that are their own stretches (one,
// several ascending with gaps, ones within a block of each other).
TEST(TorvoEncodingsIo, KeptBytesAnswerAtSubmissionCountedAsReads) {
  Fixture f;
  KeptReads kept(1 << 20);
  auto keeping = keeping_reads(f.file.reader(), "f.bin", f.bytes.size(), kept);
  ASSERT_TRUE(keeping->read_range({0, 10'000}).has_value());
  auto scheduler = ScanScheduler::make(ObjectStore::memory(), SchedulerConfig{1 << 20, false});
  ASSERT_TRUE(scheduler.has_value());
  const FileScheduler held_file = (*scheduler)->file_for_reader(keeping, 0);
  const std::vector<std::vector<ByteRange>> requests = {
      {{9000, 9999}, {10, 20}, {0, 4000}, {15, 15}, {3990, 4010}, {20, 30}, {4010, 10'000}},
      {{100, 200}},
      {{0, 10'000}},
      {{0, 10}, {20, 30}, {5000, 6000}, {9999, 10'000}},
      {{0, 4000}, {4001, 4100}, {8200, 10'000}},
      {},
  };
  for (const auto& ranges : requests) {
    for (uint64_t chunk : {1u, 1000u, 1u << 20}) {
      SCOPED_TRACE(fmt::format("{} ranges from {}, chunk {}", ranges.size(),
                               ranges.empty() ? 0 : ranges[0].start, chunk));
      const ScanSchedulerStats read_before = f.scheduler->statistics();
      const ScanSchedulerStats held_before = (*scheduler)->statistics();
      auto reading = TorvoEncodingsIo{f.file, chunk}.submit_request(ranges, 0);
      auto holding = TorvoEncodingsIo{held_file, chunk}.submit_request(ranges, 0);
      EXPECT_TRUE(holding.ready());
      auto read = reading.get();
      auto held = holding.get();
      ASSERT_TRUE(read.has_value() && held.has_value());
      ASSERT_EQ(held->size(), ranges.size());
      for (size_t i = 0; i < ranges.size(); ++i) {
        EXPECT_EQ((*held)[i].as_string_view(), (*read)[i].as_string_view());
        EXPECT_EQ((*read)[i].as_string_view(),
                  std::string_view(f.bytes).substr(ranges[i].start, ranges[i].length()));
      }
      const ScanSchedulerStats read_after = f.scheduler->statistics();
      const ScanSchedulerStats held_after = (*scheduler)->statistics();
      EXPECT_EQ(held_after.requests - held_before.requests,
                read_after.requests - read_before.requests);
      EXPECT_EQ(held_after.iops - held_before.iops, read_after.iops - read_before.iops);
      EXPECT_EQ(held_after.bytes_read - held_before.bytes_read,
                read_after.bytes_read - read_before.bytes_read);
    }
  }
}

TEST(TorvoEncodingsIo, EmptyRequestsAndReadErrors) {
  Fixture f;
  TorvoEncodingsIo io{f.file, 64};
  auto none = io.submit_request({}, 0).get();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto empties = io.submit_request({{5, 5}, {7, 7}}, 0).get();
  ASSERT_TRUE(empties.has_value());
  EXPECT_EQ(empties->size(), 2u);
  // Past the end of the file: the read's error reaches the caller.
  EXPECT_FALSE(io.submit_request({{9990, 10'100}}, 0).get().has_value());
  EXPECT_FALSE(io.submit_request({{20, 10}}, 0).get().has_value());
}

// A range that ends past the object (a damaged record's, as large as 2^64 - 1 bytes) is refused
// before any piece of it is planned or read, whatever the chunk size; one that ends exactly at
// the object's end is read.
TEST(TorvoEncodingsIo, RangesPastTheObjectAreRefusedBeforeAnyPiece) {
  Fixture f;
  constexpr uint64_t kMax = UINT64_MAX;
  struct Case {
    ByteRange range;
    uint64_t chunk;
    bool ok;
  };
  const Case cases[] = {
      {{0, uint64_t{1} << 40}, 16 << 20, false},
      {{0, uint64_t{1} << 50}, 1, false},
      {{0, uint64_t{1} << 63}, 0, false},
      {{0, kMax}, 0, false},
      {{0, kMax}, 1, false},
      {{0, kMax}, kMax, false},
      {{1, kMax}, 4096, false},
      {{kMax - 4, kMax}, 1, false},
      {{20'000, 20'001}, 64, false},
      {{9'990, 10'001}, 1, false},
      {{9'990, 10'000}, 1, true},
      {{0, 10'000}, 0, true},
      {{10'000, 10'000}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}..{} in pieces of {}", c.range.start, c.range.end, c.chunk));
    TorvoEncodingsIo io{f.file, c.chunk};
    const ScanSchedulerStats before = f.scheduler->statistics();
    auto got = io.submit_request({c.range}, 0).get();
    ASSERT_EQ(got.has_value(), c.ok) << (got ? std::string() : got.error().to_string());
    if (c.ok) {
      EXPECT_EQ((*got)[0].as_string_view(),
                std::string_view(f.bytes).substr(c.range.start, c.range.length()));
      continue;
    }
    EXPECT_NE(got.error().to_string().find(fmt::format("Read of {}..{} runs past the end of f.bin "
                                                       "(10000 bytes)",
                                                       c.range.start, c.range.end)),
              std::string::npos)
        << got.error().to_string();
    const ScanSchedulerStats after = f.scheduler->statistics();
    EXPECT_EQ(after.requests, before.requests);
    EXPECT_EQ(after.iops, before.iops);
  }
}

// A reader whose object's size cannot be learnt; each byte is its offset's low bits.
class SizelessReader final : public RangeReader {
 public:
  std::string debug_string() const override { return "SizelessReader"; }
  const ObjectPath& path() const override { return path_; }
  std::uint64_t block_size() const override { return 4096; }
  std::uint64_t io_parallelism() const override { return 4; }
  ClientResult<std::uint64_t> size() override {
    return std::unexpected(ClientError::generic("Sizeless", "no size to be had"));
  }
  ClientResult<Bytes> read_all() override {
    return std::unexpected(ClientError::not_implemented());
  }
  ClientResult<Bytes> read_range(ByteRange range) override {
    std::vector<std::uint8_t> data(range.length());
    for (std::uint64_t i = 0; i < data.size(); ++i) {
      data[i] = static_cast<std::uint8_t>(range.start + i);
    }
    return Bytes::from_vector(std::move(data));
  }

 protected:
  std::size_t record_size() const override { return sizeof(*this); }

 private:
  ObjectPath path_ = ObjectPath::from_lenient("sizeless.bin");
};

// Where the object's size cannot be learnt, a request that would be cut into more pieces than
// one request may plan is refused before any is made; a smaller one is read.
TEST(TorvoEncodingsIo, PiecesOfAnObjectOfUnknownSizeAreBounded) {
  Fixture f;
  const FileScheduler file = f.scheduler->file_for_reader(std::make_shared<SizelessReader>(), 0);
  struct Case {
    ByteRange range;
    uint64_t chunk;
    bool ok;
  };
  const Case cases[] = {
      {{0, UINT64_MAX}, 0, false},
      {{0, UINT64_MAX}, 1, false},
      {{UINT64_MAX - 1, UINT64_MAX}, 1, true},
      {{0, (uint64_t{1} << 24) + 1}, 1, false},
      {{0, 5000}, 1, true},
      {{100, 9000}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}..{} in pieces of {}", c.range.start, c.range.end, c.chunk));
    TorvoEncodingsIo io{file, c.chunk};
    auto got = io.submit_request({c.range}, 0).get();
    ASSERT_EQ(got.has_value(), c.ok) << (got ? std::string() : got.error().to_string());
    if (!c.ok) {
      EXPECT_NE(got.error().to_string().find("would take more than 16777216 reads"),
                std::string::npos)
          << got.error().to_string();
      continue;
    }
    const Bytes& bytes = (*got)[0];
    ASSERT_EQ(bytes.size(), c.range.length());
    for (uint64_t i = 0; i < bytes.size(); ++i) {
      ASSERT_EQ(bytes.data()[i], static_cast<uint8_t>(c.range.start + i)) << i;
    }
  }
}

}  // namespace
}  // namespace torvo::io
