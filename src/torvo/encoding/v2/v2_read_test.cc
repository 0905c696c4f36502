#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/json_array.h"
#include "torvo/encoding/compression/compression.h"
#include "torvo/encoding/proto/any.h"
#include "torvo/encoding/testing/damaged_copies.h"
#include "torvo/encoding/testing/memory_file.h"
#include "torvo/encoding/testing/test_util.h"
#include "torvo/encoding/v2/array_encoders.h"
#include "torvo/encoding/v2/array_encoding_proto.h"
#include "torvo/encoding/v2/decoder.h"
#include "torvo/encoding/v2/decoder_internal.h"
#include "torvo/encoding/v2/field_encoders.h"
#include "torvo/encoding/v2/v2_test_util.h"
#include "torvo/io/kept_reads.h"
#include "torvo/io/scheduler.h"

namespace torvo::encoding {
namespace {

// Rows come back in the order asked, whatever it is: unordered and overlapping ranges, takes
// with repeats, across pages, for a flat and a nested column.
TEST(Reads, AnyOrderOfRowsThroughTheScheduler) {
  for (const DataType& type : {DataType::int32(), DataType::list(DataType::utf8())}) {
    SCOPED_TRACE(type.to_string());
    auto full = random_array(type, 400, 5, 0.1);
    auto file = write_file(Field("x", type, true), full, 50, EncoderOptions{256, 512});
    expect_ranges(file, full, {{300, 310}, {5, 8}, {6, 9}, {399, 400}, {0, 3}}, 4);
    expect_rows(file, full, RowSelection::indices({5, 6, 7, 2, 3, 3, 10, 399, 0}), 3);
  }
}

// A read of one batch is answered page by page on the calling thread, without the decoder
// tree; a read of several batches goes through the tree. Both must give the same rows, and the
// rows of the original, whatever the column and wherever the ranges fall against the pages.
TEST(Reads, OneBatchReadsEqualTheDecoderTrees) {
  const DataType utf8 = DataType::utf8();
  const TypeCase columns[] = {
      {"int64", DataType::int64()},
      {"int32", DataType::int32()},
      {"float32", DataType::float32()},
      {"float64", DataType::float64()},
      {"utf8", utf8},
      {"list_float32", DataType::list(DataType::float32())},
      {"large_list_float64", DataType::large_list(DataType::float64())},
      {"list_utf8", DataType::list(utf8)},
      {"list_list_int16", DataType::list(DataType::list(DataType::int16()))},
      {"struct",
       DataType::struct_({Field("rt", DataType::float64(), true), Field("title", utf8, true),
                          Field("mz", DataType::list(DataType::float64()), true),
                          Field("level", DataType::int32(), true)})},
  };
  const size_t n = 600;
  for (const auto& [name, type] : columns) {
    for (const double null_rate : {0.0, 0.3}) {
      SCOPED_TRACE(fmt::format("{} nulls {}", name, null_rate));
      auto full = random_array(type, n, 17, null_rate);
      auto file = write_file(Field("col", type, true), full, 70, EncoderOptions{256, 512});
      // The first rows of the pages of a column of one value per row (a struct's first child:
      // its header column is one page).
      const auto& counted = file.columns[type.id() == TypeId::kStruct ? 1 : 0];
      std::vector<uint64_t> starts{0};
      for (const auto& page : counted.pages) starts.push_back(starts.back() + page.num_rows);
      ASSERT_GE(starts.size(), 4u) << "the reads below need several pages";
      const uint64_t p1 = starts[1];
      const uint64_t p2 = starts[2];
      const std::vector<RowRange> reads[] = {
          {{0, 1}},                                          // the first row
          {{n - 1, n}},                                      // the last row
          {{p1 + 1, p1 + 2}},                                // one row inside a page
          {{p1, p2}},                                        // every row of a page
          {{p1 - 2, p1 + 3}},                                // across a page boundary
          {{1, 3}, {p1 - 1, p1}, {p2, p2 + 4}, {n - 2, n}},  // a few ranges over several pages
          {{p1, p1}, {p1 + 3, p1 + 5}},                      // an empty range among them
          {{0, n}},                                          // every row
          {{p2, p2 + 3}, {1, 4}},                            // unordered
          {{5, 9}, {7, 8}},                                  // repeated
      };
      for (const auto& ranges : reads) {
        uint64_t rows = 0;
        for (const auto& r : ranges) rows += r.size();
        SCOPED_TRACE(fmt::format("{} ranges, {} rows", ranges.size(), rows));
        expect_ranges(file, full, ranges, static_cast<uint32_t>(rows));
        auto one = read_file(file, ranges, static_cast<uint32_t>(rows));
        auto many = read_file(file, ranges, static_cast<uint32_t>(std::max<uint64_t>(rows / 3, 1)));
        ASSERT_TRUE(one.has_value()) << one.error().to_string();
        ASSERT_TRUE(many.has_value()) << many.error().to_string();
        ASSERT_EQ(one->size(), 1u);
        std::vector<ArrayRef> parts;
        for (const auto& b : *many) parts.push_back(b.column(0));
        auto joined = arrow::compute::concat(parts);
        ASSERT_TRUE(joined.has_value()) << joined.error().to_string();
        EXPECT_TRUE((*one)[0].column(0)->equals(**joined))
            << (*one)[0].column(0)->to_string() << " against " << (*joined)->to_string();
      }
    }
  }
}

// Reads of two files with one plan each, alternating on one thread (short reads, as a narrow
// query makes), give batches of their own file's schema every time.
TEST(Reads, AlternatingReadsGiveBatchesOfTheirOwnSchema) {
  const std::vector<Field> fields{Field("scan", DataType::int64(), false),
                                  Field("rt", DataType::float64(), true)};
  std::vector<MemoryFile> files;
  std::vector<std::shared_ptr<const DecodeBatchScheduler>> plans;
  for (size_t i = 0; i < fields.size(); ++i) {
    files.push_back(write_file(fields[i], random_array(fields[i].type(), 50, i + 1, 0.0), 50,
                               EncoderOptions{}));
    auto plan = DecodeBatchScheduler::make(files.back().schema, files.back().columns);
    ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
    plans.push_back(*plan);
  }
  for (size_t k : {0, 1, 0, 0, 1, 1, 0}) {
    SCOPED_TRACE(k);
    auto io = file_io(files[k], kWholeReads, /*caller_waits=*/true);
    ASSERT_TRUE(io.has_value()) << io.error().to_string();
    BatchDecodeStream stream(plans[k], *io, RowSelection::ranges({{3, 9}}), 64);
    auto batch = stream.next();
    ASSERT_TRUE(batch.has_value() && batch->has_value());
    EXPECT_EQ((*batch)->num_rows(), 6);
    EXPECT_EQ((*batch)->schema()->fields(), files[k].schema->fields());
    EXPECT_EQ((*batch)->schema()->field(0).name(), fields[k].name());
  }
}

// A file whose every byte a kept read holds, read through a scheduler of its own (whose
// statistics count only its reads).
struct HeldFile {
  std::shared_ptr<io::ScanScheduler> scheduler;
  EncodingsIoRef io;
};

HeldFile held_file(const MemoryFile& file, io::KeptReads& kept, bool caller_waits) {
  HeldFile out;
  auto plain = memory_file_io(file.bytes);
  EXPECT_TRUE(plain.has_value());
  const auto size = static_cast<uint64_t>(file.bytes->size());
  // Kept reads are found by the file's name: each file (and each read of one) a name of its own.
  static int files = 0;
  auto keeping = io::keeping_reads((*plain)->scheduler.reader(),
                                   fmt::format("held-{}.torvo", files++), size, kept);
  // Twice: a read longer than the first-read limit is kept when it comes again.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(keeping->read_range({0, size}).has_value());
  auto scheduler = io::ScanScheduler::make(io::ObjectStore::memory(),
                                           io::SchedulerConfig{1 << 20, false});
  EXPECT_TRUE(scheduler.has_value());
  out.scheduler = *scheduler;
  auto io = std::make_shared<io::TorvoEncodingsIo>(
      io::TorvoEncodingsIo{out.scheduler->file_for_reader(keeping, 0), kWholeReads});
  io->caller_waits = caller_waits;
  out.io = std::move(io);
  return out;
}

// Pages whose bytes are held, read for a caller that waits at once, are built straight from
// those bytes: the rows and the reads counted are those of the same pages scheduled and decoded
// (numbers of every width, lists of them with 32- and 64-bit offsets, lists of strings, of lists
// and of structs, empty and null lists, long lists over many item pages, pages with nulls, a
// struct of numbers and lists, dictionary and binary strings of every offset width), for one
// range in a page, ranges across pages, scattered rows and taken rows.
TEST(Reads, HeldPagesGiveTheRowsAndReadsOfScheduledPages) {
  const std::vector<DataType> types = {
      DataType::int8(),
      DataType::uint16(),
      DataType::int32(),
      DataType::int64(),
      DataType::uint64(),
      DataType::float32(),
      DataType::float64(),
      DataType::list(DataType::float64()),
      DataType::list(DataType::int32()),
      DataType::list(DataType::int8()),
      DataType::list(DataType::uint16()),
      DataType::list(DataType::float32()),
      DataType::list(DataType::int64()),
      DataType::large_list(DataType::float64()),
      DataType::large_list(DataType::int16()),
      DataType::list(DataType::utf8()),
      DataType::large_list(DataType::list(DataType::int32())),
      DataType::list(DataType::struct_({Field("a", DataType::int32(), true),
                                        Field("b", DataType::list(DataType::float32()), true)})),
      DataType::struct_({Field("scan", DataType::int64(), false),
                         Field("mz", DataType::list(DataType::float32()), true)}),
      DataType::struct_({Field("mz", DataType::large_list(DataType::float64()), true),
                         Field("intensity", DataType::large_list(DataType::float32()), true),
                         Field("level", DataType::uint8(), true)}),
  };
  const std::vector<RowSelection> selections = {
      RowSelection::ranges({{3, 9}}),
      RowSelection::ranges({{240, 260}}),
      RowSelection::ranges({{5, 6}, {8, 12}, {30, 31}, {249, 251}, {700, 705}, {1999, 2000}}),
      RowSelection::indices({1998, 3, 3, 0, 250, 251, 1000, 17}),
      RowSelection::ranges({{10, 1990}}),  // more rows than a few bytes of validity bits hold
  };
  struct Case {
    std::string name;
    ArrayRef full;
    EncoderOptions options = EncoderOptions{512, 2048};  // several pages a column
  };
  std::vector<Case> cases;
  for (const DataType& type : types) {
    for (double null_rate : {0.0, 0.2}) {
      cases.push_back({fmt::format("{}, nulls {}", type.to_string(), null_rate),
                       random_array(type, 2000, 21, null_rate)});
    }
  }
  // Lists of items that are never null (as a spectrum's peaks): runs of empty lists, null lists
  // and long lists, whose items lie on many pages; and every list empty or null, so that a read
  // reads no item at all.
  for (const DataType& item : {DataType::float64(), DataType::float32()}) {
    const DataType type = DataType::large_list(Field("item", item, false));
    std::mt19937_64 rng(25);
    std::string mixed = "[";
    std::string none = "[";
    for (size_t i = 0; i < 2000; ++i) {
      if (i > 0) {
        mixed += ",";
        none += ",";
      }
      none += i % 5 == 2 ? "null" : "[]";
      if (i % 11 == 4) {
        mixed += "null";
        continue;
      }
      const size_t len = (i < 40 || i % 3 == 0) ? 0 : i % 13 == 0 ? 150 + rng() % 150 : rng() % 8;
      mixed += "[";
      for (size_t k = 0; k < len; ++k) {
        mixed += fmt::format("{}{}", k > 0 ? "," : "", static_cast<double>(rng() % 100000) / 8);
      }
      mixed += "]";
    }
    cases.push_back({fmt::format("{}, empty, null and long", type.to_string()),
                     json_array(type, mixed + "]")});
    cases.push_back({fmt::format("{}, empty and null only", type.to_string()),
                     json_array(type, none + "]")});
  }
  // Strings of a few values (dictionary pages, whose items the first read keeps) and of many.
  unsetenv("TORVO_DICT_ENCODING_THRESHOLD");
  cases.push_back({"dictionary strings", strings(2000, 7), EncoderOptions{}});
  {
    std::string json = "[";
    for (size_t i = 0; i < 2000; ++i) {
      json += fmt::format("{}{}", i > 0 ? "," : "",
                          i % 9 == 4 ? "null" : fmt::format("\"word{}\"", i % 5));
    }
    cases.push_back(
        {"dictionary strings with nulls", json_array(DataType::utf8(), json + "]"), EncoderOptions{}});
  }
  cases.push_back({"strings", random_array(DataType::utf8(), 2000, 22, 0.1)});
  cases.push_back({"strings, large pages", random_array(DataType::utf8(), 2000, 26, 0.1),
                   EncoderOptions{}});
  // Binary pages of every offset width, with and without nulls, and with runs of empty strings
  // (rows whose bytes are nothing: some of the reads below read no byte at all).
  for (const DataType& type : {DataType::utf8(), DataType::binary(), DataType::large_utf8(),
                               DataType::large_binary()}) {
    for (double null_rate : {0.0, 0.2}) {
      cases.push_back({fmt::format("{}, nulls {}", type.to_string(), null_rate),
                       random_array(type, 2000, 23, null_rate)});
    }
    std::mt19937_64 rng(24);
    std::string json = "[";
    for (size_t i = 0; i < 2000; ++i) {
      if (i > 0) json += ",";
      json += i % 7 == 3 ? "null" : (i < 40 || i % 3 == 0) ? "\"\"" : random_string(rng, 30);
    }
    cases.push_back({fmt::format("{}, empty strings", type.to_string()),
                     json_array(type, json + "]")});
  }
  io::KeptReads kept(64 << 20);
  for (const Case& c : cases) {
    {
      SCOPED_TRACE(c.name);
      const ArrayRef& full = c.full;
      auto file = write_file(Field("v", full->type(), true), full, 250, c.options);
      auto plan = DecodeBatchScheduler::make(file.schema, file.columns, /*should_validate=*/false);
      ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
      // A first read of every page, after which both roads find what the plan keeps (small
      // dictionaries' items) alike.
      {
        HeldFile first = held_file(file, kept, false);
        BatchDecodeStream stream(*plan, first.io, RowSelection::ranges({{0, 2000}}), 4096);
        ASSERT_TRUE(stream.next().has_value());
      }
      for (size_t k = 0; k < selections.size(); ++k) {
        SCOPED_TRACE(k);
        std::vector<ArrayRef> got;
        std::vector<io::ScanSchedulerStats> counted;
        for (bool caller_waits : {false, true}) {
          SCOPED_TRACE(caller_waits ? "held" : "scheduled");
          HeldFile held = held_file(file, kept, caller_waits);
          BatchDecodeStream stream(*plan, held.io, selections[k], 4096);
          auto batch = stream.next();
          ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
          ASSERT_TRUE(batch->has_value());
          got.push_back((*batch)->column(0));
          counted.push_back(held.scheduler->statistics());
        }
        EXPECT_TRUE(got[0]->equals(*got[1]))
            << got[0]->to_string() << " against " << got[1]->to_string();
        EXPECT_EQ(got[0]->null_count(), got[1]->null_count());
        EXPECT_EQ(counted[0].requests, counted[1].requests);
        EXPECT_EQ(counted[0].iops, counted[1].iops);
        EXPECT_EQ(counted[0].bytes_read, counted[1].bytes_read);
        EXPECT_GT(counted[1].iops, 0u);
      }
    }
  }
}

TEST(Reads, BatchSizesFollowTheRequest) {
  auto full = random_array(DataType::int64(), 10'000, 3, 0.0);
  auto file = write_file(Field("x", DataType::int64(), true), full, 10'000, EncoderOptions{});
  struct Case {
    std::vector<RowRange> ranges;
    uint32_t batch_size;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {{{0, 10'000}}, 4096, {4096, 4096, 1808}},
      {{{10, 20}, {30, 30}, {40, 45}}, 100, {15}},
      {{{0, 10'000}}, 0, {}},
      {{{7, 7}}, 10, {}},
      {{}, 10, {}},
  };
  for (const auto& c : cases) {
    auto batches = read_file(file, c.ranges, c.batch_size);
    ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
    std::vector<int64_t> sizes;
    for (const auto& b : *batches) sizes.push_back(b.num_rows());
    EXPECT_EQ(sizes, c.want);
  }
}

// A failed read of a page reaches the consumer as the error of next(), for a read of many
// batches and for one of a single batch (scheduled and decoded on the consumer's thread).
TEST(Reads, ReadErrorsReachTheConsumer) {
  auto full = random_array(DataType::utf8(), 2000, 8, 0.1);
  auto file = write_file(Field("s", DataType::utf8(), true), full, 500, EncoderOptions{512, 2048});
  MemoryFile truncated = file;
  truncated.bytes = file.bytes->slice(0, file.bytes->size() * 3 / 4);
  auto io = memory_file_io(truncated.bytes, 100);
  ASSERT_TRUE(io.has_value());
  auto scheduler = DecodeBatchScheduler::make(truncated.schema, truncated.columns);
  ASSERT_TRUE(scheduler.has_value());
  for (RowRange rows : {RowRange{0, 2000}, RowRange{1900, 2000}}) {
    SCOPED_TRACE(rows.start);
    BatchDecodeStream stream(*scheduler, *io, RowSelection::ranges({rows}), 256);
    bool failed = false;
    for (int i = 0; i < 20 && !failed; ++i) {
      auto batch = stream.next();
      if (!batch.has_value()) {
        failed = true;
      } else if (!*batch) {
        break;
      }
    }
    EXPECT_TRUE(failed);
  }
  // The pages before the cut still read, in one batch.
  BatchDecodeStream stream(*scheduler, *io, RowSelection::ranges({{10, 60}}), 256);
  auto batch = stream.next();
  ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
  ASSERT_TRUE(batch->has_value());
  EXPECT_EQ((*batch)->num_rows(), 50);
  EXPECT_TRUE((*batch)->column(0)->equals(*full->slice(10, 50)));
  auto end = stream.next();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

// String and list pages whose second reads (bytes after offsets, items after list offsets) run
// in the waiting thread's wait read the same rows as with those reads on the pool: nested,
// dictionary and nullable pages, whole and scattered selections, one batch and many.
TEST(Reads, SecondReadsInTheWaitGiveTheSameRows) {
  unsetenv("TORVO_DICT_ENCODING_THRESHOLD");
  struct Case {
    const char* name;
    ArrayRef full;
    const char* layout;  // in the first pages' encodings
    EncoderOptions options = EncoderOptions{512, 2048};  // several pages a column
  };
  const Case cases[] = {
      {"strings", random_array(DataType::utf8(), 2000, 11, 0.1), "Binary"},
      {"dictionary strings", strings(2000, 7), "Dictionary", EncoderOptions{}},
      {"lists of strings", random_array(DataType::list(DataType::utf8()), 2000, 12, 0.1), "List"},
      {"lists of lists",
       random_array(DataType::list(DataType::list(DataType::int32())), 2000, 13, 0.1), "List"},
      {"struct of string and list",
       random_array(DataType::struct_({Field("s", DataType::large_utf8(), true),
                                       Field("l", DataType::list(DataType::float32()), true)}),
                    2000, 14, 0.1),
       "Binary"},
  };
  const std::vector<RowSelection> selections = {
      RowSelection::ranges({{0, 2000}}),
      RowSelection::ranges({{5, 8}, {249, 251}, {700, 1300}, {1999, 2000}}),
      RowSelection::indices({1998, 3, 3, 0, 250, 251, 1000}),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = write_file(Field("v", c.full->type(), true), c.full, 250, c.options);
    std::string layouts;
    for (const auto& column : file.columns) layouts += column.pages[0].encoding->to_string();
    EXPECT_NE(layouts.find(c.layout), std::string::npos) << layouts;
    for (size_t k = 0; k < selections.size(); ++k) {
      SCOPED_TRACE(k);
      for (uint32_t batch_size : {100u, 4096u}) {
        expect_rows(file, c.full, selections[k], batch_size, kWholeReads, /*caller_waits=*/true);
      }
    }
  }
}

// With the second reads in the wait, a damaged page still fails the read with its error, and a
// stream dropped before the wait never starts them and lets the file go.
TEST(Reads, SecondReadsInTheWaitFailAndDropCleanly) {
  for (const DataType& type : {DataType::utf8(), DataType::list(DataType::utf8())}) {
    SCOPED_TRACE(type.to_string());
    auto full = random_array(type, 2000, 8, 0.1);
    auto file = write_file(Field("v", type, true), full, 250, EncoderOptions{512, 2048});
    MemoryFile truncated = file;
    truncated.bytes = file.bytes->slice(0, file.bytes->size() * 3 / 4);
    for (uint32_t batch_size : {100u, 4096u}) {
      auto batches = read_file(truncated, RowSelection::ranges({{0, 2000}}), batch_size,
                               kWholeReads, /*caller_waits=*/true);
      EXPECT_FALSE(batches.has_value()) << "a damaged file read to its end";
    }
    auto scheduler = DecodeBatchScheduler::make(file.schema, file.columns);
    ASSERT_TRUE(scheduler.has_value());
    std::weak_ptr<const io::TorvoEncodingsIo> held;
    {
      auto io = file_io(file, kWholeReads, /*caller_waits=*/true);
      ASSERT_TRUE(io.has_value());
      held = *io;
      BatchDecodeStream stream(*scheduler, std::move(*io), RowSelection::ranges({{0, 2000}}),
                               4096);
    }
    EXPECT_TRUE(held.expired());
  }
}

// A stream dropped part way, here on a damaged file, leaves nothing running that holds the file:
// its scheduling, page loads and batch decodes are all done when the drop returns.
TEST(Reads, DroppedStreamsReleaseTheFile) {
  struct Case {
    const char* name;
    DataType type;
    int nexts;  // next() calls before the drop; -1: until the read fails
  };
  const std::vector<Case> cases = {
      {"strings, unread", DataType::utf8(), 0},
      {"strings, one batch", DataType::utf8(), 1},
      {"strings, failed", DataType::utf8(), -1},
      {"lists, unread", DataType::list(DataType::int32()), 0},
      {"lists, one batch", DataType::list(DataType::int32()), 1},
      {"lists, failed", DataType::list(DataType::int32()), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto full = random_array(c.type, 2000, 8, 0.1);
    auto file = write_file(Field("v", c.type, true), full, 250, EncoderOptions{512, 2048});
    auto truncated = file.bytes->slice(0, file.bytes->size() * 3 / 4);
    auto scheduler = DecodeBatchScheduler::make(file.schema, file.columns);
    ASSERT_TRUE(scheduler.has_value());
    std::weak_ptr<const io::TorvoEncodingsIo> held;
    bool failed = false;
    {
      auto io = memory_file_io(truncated, 100);
      ASSERT_TRUE(io.has_value());
      held = *io;
      BatchDecodeStream stream(*scheduler, std::move(*io), RowSelection::ranges({{0, 2000}}), 100);
      for (int i = 0; c.nexts < 0 ? !failed : i < c.nexts; ++i) {
        auto batch = stream.next();
        ASSERT_TRUE(!batch.has_value() || *batch) << "a damaged file read to its end";
        failed = !batch.has_value();
      }
    }
    EXPECT_TRUE(held.expired());
  }
}

// Dropping a stream part way, with batches still decoding, is safe.
TEST(Reads, DroppingAStreamEarlyIsSafe) {
  auto full = random_array(DataType::list(DataType::int32()), 3000, 4, 0.1);
  auto file = write_file(Field("l", full->type(), true), full, 300, EncoderOptions{512, 1024});
  auto io = memory_file_io(file.bytes);
  ASSERT_TRUE(io.has_value());
  auto scheduler = DecodeBatchScheduler::make(file.schema, file.columns);
  ASSERT_TRUE(scheduler.has_value());
  for (int i = 0; i < 5; ++i) {
    BatchDecodeStream stream(*scheduler, *io, RowSelection::ranges({{0, 3000}}), 100);
    auto batch = stream.next();
    ASSERT_TRUE(batch.has_value() && *batch);
  }
}

TEST(Reads, RangesOutsideTheFileAreRefused) {
  auto full = random_array(DataType::int32(), 10, 1, 0.0);
  auto file = write_file(Field("x", DataType::int32(), true), full, 10, EncoderOptions{});
  EXPECT_FALSE(read_file(file, {{5, 11}}, 10).has_value());
}

// ---- binary fields stored as offsets and bytes in two columns ---------------------------------

// The rows of a binary or string array as lists of their bytes (LargeList for 64-bit offsets).
ArrayRef as_byte_lists(const ArrayRef& binary) {
  const auto& d = *binary->data();
  const bool large = d.type.id() == TypeId::kLargeUtf8 || d.type.id() == TypeId::kLargeBinary;
  const int64_t end = large ? d.raw_buffer<int64_t>(1)[d.offset + d.length]
                            : d.raw_buffer<int32_t>(1)[d.offset + d.length];
  auto bytes = d.buffers[2] ? d.buffers[2] : arrow::Buffer::empty();
  auto items = arrow::ArrayData::make_unchecked(DataType::uint8(), end, {nullptr, bytes});
  const Field item("item", DataType::uint8(), false);
  return arrow::make_array(arrow::ArrayData::make_unchecked(
      large ? DataType::large_list(item) : DataType::list(item), d.length,
      {d.buffers[0], d.buffers[1]}, {items}, nullptr, d.offset));
}

// A file whose field `name` of `type` was written as a list of bytes: offsets, then bytes.
MemoryFile byte_list_file(const std::string& name, const DataType& type, const ArrayRef& lists,
                          size_t chunk) {
  auto file = write_file(Field(name, lists->type(), true), lists, chunk, EncoderOptions{512, 1024});
  file.schema = arrow::Schema::make({Field(name, type, true)});
  return file;
}

TEST(BinaryAsByteLists, ReadBackWholeByRangesAndByIndices) {
  const DataType types[] = {DataType::utf8(), DataType::large_utf8(), DataType::binary(),
                            DataType::large_binary()};
  struct Shape {
    size_t rows;
    double null_rate;
  };
  for (const auto& type : types) {
    for (const Shape shape : {Shape{600, 0.2}, Shape{40, 1.0}, Shape{1, 0.0}}) {
      SCOPED_TRACE(
          fmt::format("{} rows {} nulls {}", type.to_string(), shape.rows, shape.null_rate));
      auto full = random_array(type, shape.rows, 17 + shape.rows, shape.null_rate);
      auto file = byte_list_file("s", type, as_byte_lists(full), 97);
      ASSERT_EQ(file.columns.size(), 2u);
      ASSERT_NE(file.columns[0].pages[0].encoding->as<ListEncoding>(), nullptr);
      expect_ranges(file, full, {{0, shape.rows}}, 64);
      if (shape.rows < 600) continue;
      expect_ranges(file, full, {{3, 5}, {90, 250}, {251, 252}, {590, 600}}, 7, 24);
      expect_rows(file, full, RowSelection::indices({599, 0, 1, 2, 300, 300, 45}), 3);
    }
  }
}

// The bytes column is the one right after the offsets: fields after it keep their columns.
TEST(BinaryAsByteLists, InsideAStructBeforeAnotherField) {
  const DataType written =
      DataType::struct_({Field("s", DataType::list(Field("item", DataType::uint8(), false)), true),
                         Field("n", DataType::int32(), true)});
  const DataType read =
      DataType::struct_({Field("s", DataType::utf8(), true), Field("n", DataType::int32(), true)});
  auto full = random_array(read, 400, 5, 0.2);
  const auto& d = *full->data();
  auto lists = arrow::make_array(arrow::ArrayData::make_unchecked(
      written, d.length, d.buffers,
      {as_byte_lists(arrow::make_array(d.children[0]))->data(), d.children[1]}));
  auto file = write_file(Field("t", written, true), lists, 150, EncoderOptions{512, 1024});
  ASSERT_EQ(file.columns.size(), 4u);  // header, offsets, bytes, n
  file.schema = arrow::Schema::make({Field("t", read, true)});
  expect_ranges(file, full, {{0, 400}}, 50);
  expect_ranges(file, full, {{7, 133}, {260, 399}}, 33);
}

// A range that ends before it starts is refused, not read as none; an empty one reads nothing.
TEST(RowRangesOfARead, AReversedRangeIsRefusedAndAnEmptyOneReadsNothing) {
  auto lists = json_array(DataType::list(Field("item", DataType::uint8(), false)),
                          "[[104, 105], [106], null]");
  auto file = byte_list_file("s", DataType::binary(), lists, 3);
  for (const std::vector<RowRange>& ranges :
       {std::vector<RowRange>{{2, 1}}, std::vector<RowRange>{{0, 1}, {3, 2}},
        std::vector<RowRange>{{UINT64_MAX, 0}}}) {
    auto got = read_file(file, ranges, 3);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), TorvoErrorKind::kInvalidInput);
    EXPECT_NE(got.error().to_string().find("ends before it starts"), std::string::npos)
        << got.error().to_string();
  }
  auto some = read_file(file, {{1, 1}, {0, 2}, {3, 3}}, 3);
  ASSERT_TRUE(some.has_value()) << some.error().to_string();
  int64_t rows = 0;
  for (const auto& batch : *some) rows += batch.num_rows();
  EXPECT_EQ(rows, 2);
}

TEST(BinaryAsByteLists, InvalidUtf8IsRefusedAsTextButReadAsBinary) {
  auto lists = json_array(DataType::list(Field("item", DataType::uint8(), false)),
                          "[[104, 105], [255, 254], null]");
  auto as_text = byte_list_file("s", DataType::utf8(), lists, 3);
  auto got = read_file(as_text, {{0, 3}}, 3);
  ASSERT_FALSE(got.has_value());
  // Whether or not the read validates its values; a row that cuts a character in two counts too.
  auto euro = json_array(DataType::list(Field("item", DataType::uint8(), false)),
                         "[[226, 130], [172]]");
  for (const auto& [bytes, rows] : {std::pair{lists, 3}, std::pair{euro, 2}}) {
    auto file = byte_list_file("s", DataType::utf8(), bytes, rows);
    auto io = memory_file_io(file.bytes);
    ASSERT_TRUE(io.has_value());
    auto scheduler = DecodeBatchScheduler::make(file.schema, file.columns, false);
    ASSERT_TRUE(scheduler.has_value()) << scheduler.error().to_string();
    BatchDecodeStream stream(*scheduler, *io, RowSelection::ranges({{0, uint64_t(rows)}}), 3);
    auto batch = stream.next();
    EXPECT_FALSE(batch.has_value() && batch->has_value()) << bytes->to_string();
  }
  auto as_binary = byte_list_file("s", DataType::binary(), lists, 3);
  expect_ranges(as_binary, json_array(DataType::binary(), R"(["hi", "\u00ff", null])"), {{0, 1}},
                1);
}

// The wrapped job and decoder pass the list's counts through and name what they wrap.
TEST(BinaryAsByteLists, JobAndDecoderWrapTheListOnes) {
  auto full = random_array(DataType::utf8(), 50, 3, 0.2);
  auto file = byte_list_file("s", DataType::utf8(), as_byte_lists(full), 50);
  auto io = memory_file_io(file.bytes);
  ASSERT_TRUE(io.has_value());
  auto scheduler = DecodeScheduler::create(*file.schema, std::nullopt, file.columns, 50, *io, true);
  ASSERT_TRUE(scheduler.has_value()) << scheduler.error().to_string();
  const std::string text = scheduler->root->debug_string();
  for (const char* part :
       {"SimpleStructScheduler { children: [BinaryFieldScheduler { varbin_scheduler: "
        "ListFieldScheduler { offsets_scheduler: PrimitiveFieldScheduler { data_type: ",
        "column_index: 0 }", "num_rows: 50, page_index: 0 }",
        "ValuePageScheduler { bytes_per_value: 8",
        "offset_page_info: [OffsetPageInfo { offsets_in_page: 50, null_offset_adjustment: "}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  }
  auto job = scheduler->root->schedule_ranges({{10, 40}});
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ((*job)->num_rows(), 30u);
  EXPECT_NE(
      (*job)->debug_string().find("children: [SchedulingJobWithStatus { col_idx: 0, col_name: "
                                  "s, job: BinarySchedulingJob { scheduler: "),
      std::string::npos)
      << (*job)->debug_string();
  SchedulingContext context(*io);
  SimplePriorityRange priority;
  auto line = (*job)->schedule_next(context, priority);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->rows_scheduled, 30u);
  ASSERT_EQ(line->decoders.size(), 2u);  // the root's own, then the field's
  EXPECT_EQ(line->debug_string().rfind("ScheduledScanLine { rows_scheduled: 30, decoders: "
                                       "[DecoderReady(DecoderReady { path: [], decoder: "
                                       "SimpleStructDecoder",
                                       0),
            0u);
  EXPECT_TRUE(line->decoders[0].path.empty());
  // The root names each child's state and the child fields, before any child decoder arrived.
  EXPECT_EQ(line->decoders[0].decoder->debug_string().rfind(
                "SimpleStructDecoder { children: [ChildState { scheduled: [], rows_loaded: 0, "
                "rows_drained: 0, rows_popped: 0, num_rows: 30, field_index: 0 }], child_fields: "
                "Struct(",
                0),
            0u)
      << line->decoders[0].decoder->debug_string();
  EXPECT_EQ(line->decoders[1].path, std::deque<uint32_t>{0});
  FieldDecoder& decoder = *line->decoders[1].decoder;
  EXPECT_EQ(decoder.debug_string().rfind("BinaryPageDecoder { inner: ListFieldDecoder", 0), 0u);
  EXPECT_EQ(decoder.data_type(), DataType::utf8());
  auto refused = decoder.accept_child({{0}, nullptr});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("The decoder BinaryPageDecoder { inner: "),
            std::string::npos);
  ASSERT_TRUE(decoder.wait_for_loaded(29).has_value());
  EXPECT_EQ(decoder.rows_loaded(), 30u);
  auto first = decoder.drain(12);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->num_rows, 12u);
  EXPECT_EQ(decoder.rows_drained(), 12u);
  EXPECT_EQ(decoder.rows_left(), 18u);
  auto array = first->task->decode();
  ASSERT_TRUE(array.has_value()) << array.error().to_string();
  EXPECT_TRUE((*array)->equals(*full->slice(10, 12)));
}

// A page with some nulls waits for its values first: when both parts fail, the values' error is
// the page's, whether the failures are known when the page is scheduled or only when it loads.
TEST(NullablePage, TheValuesErrorComesFirst) {
  const auto bytes = arrow::Buffer::zeroed(64);
  auto io = memory_file_io(bytes);
  ASSERT_TRUE(io.has_value());
  const auto page = ArrayEncoding::make(NullableEncoding{
      NullableEncoding::Mode::kSomeNulls, ArrayEncoding::make(FlatEncoding{1, 0, std::nullopt}),
      ArrayEncoding::make(FlatEncoding{32, 1, std::nullopt})});
  struct Case {
    const char* what;
    std::vector<BufferPosition> buffers;
    const char* error;
  };
  const Case cases[] = {
      {"buffers too short for the rows",
       {{0, 1}, {8, 8}},
       "rows up to 100 asked of a value buffer"},
      {"buffers past the end of the file",
       {{1000, 16}, {5000, 400}},
       "Read of 5000..5400 runs past"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto scheduler = page_scheduler_for(*page, c.buffers, DataType::int32());
    ASSERT_TRUE(scheduler.has_value()) << scheduler.error().to_string();
    const RowRange rows[] = {{0, 100}};
    auto loaded = (*scheduler)->schedule_ranges(rows, *io, 0).get();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_NE(loaded.error().to_string().find(c.error), std::string::npos)
        << loaded.error().to_string();
  }
}

// A value buffer said to be compressed with fsst cannot be read: fsst compresses strings, not
// whole buffers.
TEST(FlatPage, FsstIsNoBufferCompressor) {
  const auto page = ArrayEncoding::make(
      FlatEncoding{32, 0, CompressionConfig{CompressionScheme::kFsst, std::nullopt}});
  const BufferPosition buffers[] = {{0, 64}};
  EXPECT_TORVO_ERROR(page_scheduler_for(*page, buffers, DataType::int32()),
                     TorvoErrorKind::kInvalidInput,
                     "fsst is not usable as a general buffer compressor");
}

// A column's pages are walked one per step, each step covering every asked range that touches
// its page; a page of no rows has no scheduler but keeps its place in the column's numbering.
TEST(PrimitiveFieldScheduler, WalksOnePagePerStep) {
  auto full = random_array(DataType::int32(), 250, 8, 0.2);
  auto schema = arrow::Schema::make({Field("x", DataType::int32(), true)});
  auto writer = MemoryFileWriter::make(schema, EncoderOptions{1, 1 << 20});
  ASSERT_TRUE(writer.has_value());
  for (auto [start, rows] : {std::pair{0, 100}, {100, 50}, {150, 100}}) {
    ASSERT_TRUE(writer->write(arrow::RecordBatch::make_unchecked(
                                  schema, {full->slice(start, rows)}, rows)).has_value());
  }
  auto file = writer->finish();
  ASSERT_TRUE(file.has_value());
  std::vector<PageInfo> pages = file->columns[0].pages;
  ASSERT_EQ(pages.size(), 3u);
  PageInfo empty = pages[0];
  empty.num_rows = 0;
  pages.insert(pages.begin() + 1, empty);
  std::vector<detail::PrimitivePage> kept;
  for (size_t i = 0; i < pages.size(); ++i) {
    if (pages[i].num_rows == 0) continue;
    auto scheduler = page_scheduler_for(*pages[i].encoding, pages[i].buffers, DataType::int32());
    ASSERT_TRUE(scheduler.has_value()) << scheduler.error().to_string();
    kept.push_back({*scheduler, pages[i].num_rows, static_cast<uint32_t>(i)});
  }
  auto column = detail::make_primitive_scheduler(DataType::int32(), std::move(kept), true, 7);
  const std::string text = column->debug_string();
  EXPECT_NE(text.find("num_rows: 50, page_index: 2 }, PrimitivePage"), std::string::npos) << text;
  EXPECT_NE(text.find("num_rows: 100, page_index: 3 }]"), std::string::npos) << text;
  auto io = memory_file_io(file->bytes);
  ASSERT_TRUE(io.has_value());
  struct Step {
    uint64_t rows;
    std::vector<std::pair<int64_t, int64_t>> want;  // (first row, rows) of the column
  };
  const Step steps[] = {{10, {{90, 10}}}, {20, {{100, 10}, {120, 10}}}, {10, {{200, 10}}}};
  auto job = column->schedule_ranges({{90, 110}, {120, 130}, {200, 210}});
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ((*job)->num_rows(), 40u);
  SchedulingContext context(*io);
  SimplePriorityRange priority;
  for (const Step& step : steps) {
    auto line = (*job)->schedule_next(context, priority);
    ASSERT_TRUE(line.has_value()) << line.error().to_string();
    EXPECT_EQ(line->rows_scheduled, step.rows);
    ASSERT_EQ(line->decoders.size(), 1u);
    FieldDecoder& decoder = *line->decoders[0].decoder;
    ASSERT_TRUE(decoder.wait_for_loaded(step.rows - 1).has_value());
    auto drained = decoder.drain(step.rows);
    ASSERT_TRUE(drained.has_value()) << drained.error().to_string();
    auto got = drained->task->decode();
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    std::vector<ArrayRef> want;
    for (auto [start, rows] : step.want) want.push_back(full->slice(start, rows));
    auto joined = arrow::compute::concat(want);
    ASSERT_TRUE(joined.has_value());
    EXPECT_TRUE((*got)->equals(**joined)) << (*got)->to_string();
  }
}

// A primitive decoder covers the scheduled rows of one page: drained before its page is waited
// for it names its type and column; once loaded, drains take the rows one after the other.
TEST(PrimitiveFieldDecoder, DrainsOnlyOnceItsPageIsLoaded) {
  auto full = random_array(DataType::int32(), 20, 4, 0.2);
  auto file = write_file(Field("x", DataType::int32(), true), full, 10, EncoderOptions{1, 1 << 20});
  ASSERT_EQ(file.columns[0].pages.size(), 2u);
  auto io = memory_file_io(file.bytes);
  ASSERT_TRUE(io.has_value());
  auto scheduler = DecodeScheduler::create(*file.schema, std::nullopt, file.columns, 20, *io, true);
  ASSERT_TRUE(scheduler.has_value()) << scheduler.error().to_string();
  auto job = scheduler->root->schedule_ranges({{0, 10}});
  ASSERT_TRUE(job.has_value());
  SchedulingContext context(*io);
  SimplePriorityRange priority;
  auto line = (*job)->schedule_next(context, priority);
  ASSERT_TRUE(line.has_value()) << line.error().to_string();
  ASSERT_EQ(line->decoders.size(), 2u);  // the root's own, then the column's
  FieldDecoder& decoder = *line->decoders[1].decoder;
  EXPECT_EQ(decoder.debug_string(),
            "PrimitiveFieldDecoder { data_type: Int32, num_rows: 10, rows_drained: 0 }");
  EXPECT_TORVO_ERROR(decoder.drain(5), TorvoErrorKind::kInternal,
                     "drain was called on primitive field decoder for data type Int32 on column 0 "
                     "but the decoder was never awaited");
  EXPECT_TORVO_ERROR(decoder.accept_child({{0}, nullptr}), TorvoErrorKind::kInternal,
                     "The decoder PrimitiveFieldDecoder { data_type: Int32, num_rows: 10, "
                     "rows_drained: 0 } does not expect children but received a child");
  ASSERT_TRUE(decoder.wait_for_loaded(0).has_value());
  EXPECT_EQ(decoder.rows_loaded(), 10u);
  for (int64_t start : {0, 5}) {
    auto part = decoder.drain(5);
    ASSERT_TRUE(part.has_value()) << part.error().to_string();
    EXPECT_EQ(part->num_rows, 5u);
    auto array = part->task->decode();
    ASSERT_TRUE(array.has_value()) << array.error().to_string();
    EXPECT_TRUE((*array)->equals(*full->slice(start, 5))) << (*array)->to_string();
  }
  EXPECT_EQ(decoder.rows_left(), 0u);
}

// ---- building the scheduler tree of a read
// -------------------------------------------------------

TEST(DecodeScheduler, RootHeaderColumnHoldsTheReadsRows) {
  auto full = random_array(DataType::int32(), 10, 1, 0.0);
  auto file = write_file(Field("x", DataType::int32(), true), full, 10, EncoderOptions{});
  EXPECT_TRUE(DecodeScheduler::create(*file.schema, std::nullopt, file.columns, 4294967295ull,
                                      nullptr, true)
                  .has_value());
  auto two_pages = DecodeScheduler::create(*file.schema, std::nullopt, file.columns, 4294967296ull,
                                           nullptr, true);
  ASSERT_FALSE(two_pages.has_value());
  EXPECT_NE(two_pages.error().to_string().find(
                "we received a column with 2 pages and right now we only support struct columns "
                "with 1 page"),
            std::string::npos);
  // A damaged row count is refused at once, its pages counted, not made.
  for (const auto& [rows, pages] : std::vector<std::pair<uint64_t, std::string>>{
           {8589934590ull, "2"},
           {8589934591ull, "3"},
           {uint64_t{1} << 63, "2147483649"},
           {UINT64_MAX, "4294967297"}}) {
    auto many = DecodeScheduler::create(*file.schema, std::nullopt, file.columns, rows, nullptr,
                                        true);
    ASSERT_FALSE(many.has_value()) << rows;
    EXPECT_NE(many.error().to_string().find("we received a column with " + pages + " pages"),
              std::string::npos)
        << many.error().to_string();
  }
  // Without fields the root answers for the rows of the read, in one step.
  auto empty = DecodeScheduler::create(arrow::Schema(std::vector<Field>{}), std::nullopt, {}, 5,
                                       nullptr, true);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->root->num_rows(), 5u);
  auto job = empty->root->schedule_ranges({{0, 5}});
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ((*job)->debug_string(), "EmptyStructSchedulerJob { num_rows: 5 }");
}

// Column indices send struct children and list items to the column they name.
TEST(DecodeScheduler, ColumnIndicesJumpOverOtherColumns) {
  const std::vector<Field> fields{Field("x", DataType::int32(), true),
                                  Field("y", DataType::list(DataType::int16()), true)};
  auto schema = arrow::Schema::make(fields);
  std::vector<ArrayRef> full{random_array(fields[0].type(), 300, 1),
                             random_array(fields[1].type(), 300, 2)};
  auto writer = MemoryFileWriter::make(schema, EncoderOptions{512, 1024});
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->write(arrow::RecordBatch::make_unchecked(schema, full, 300)).has_value());
  auto file = writer->finish();
  ASSERT_TRUE(file.has_value());
  ASSERT_EQ(file->columns.size(), 3u);  // x, y offsets, y items
  // Another field's column between x and y: a sequential walk would take it for y.
  std::vector<ColumnInfo> columns{file->columns[0], file->columns[0], file->columns[1],
                                  file->columns[2]};
  struct Case {
    std::optional<std::vector<uint32_t>> indices;
    const char* error;  // nullptr: reads back
  };
  const Case cases[] = {
      {std::vector<uint32_t>{0, 2, 3}, nullptr},
      {std::nullopt, "Unsupported array encoding: List("},
      {std::vector<uint32_t>{0},
       "there were more fields in the schema than provided column "
       "indices / infos"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error ? c.error : "jumps");
    auto read = c.indices ? DecodeBatchScheduler::make(schema, columns, *c.indices)
                          : DecodeBatchScheduler::make(schema, columns);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ((*read)->num_rows(), 300u);
    auto io = memory_file_io(file->bytes);
    ASSERT_TRUE(io.has_value());
    BatchDecodeStream stream(*read, *io, RowSelection::ranges({{20, 280}}), 100);
    std::vector<arrow::RecordBatch> batches;
    std::optional<TorvoError> error;
    while (true) {
      auto batch = stream.next();
      if (!batch) {
        error = batch.error();
        break;
      }
      if (!*batch) break;
      batches.push_back(std::move(**batch));
    }
    if (c.error) {
      ASSERT_TRUE(error.has_value());
      EXPECT_NE(error->to_string().find(c.error), std::string::npos) << error->to_string();
      continue;
    }
    ASSERT_FALSE(error.has_value()) << error->to_string();
    int64_t row = 20;
    for (const auto& b : batches) {
      for (int col = 0; col < 2; ++col) {
        EXPECT_TRUE(
            b.column(col)->equals(*full[static_cast<size_t>(col)]->slice(row, b.num_rows())));
      }
      row += b.num_rows();
    }
    EXPECT_EQ(row, 280);
  }
}

TEST(DecodeScheduler, RefusesWhatItCannotRead) {
  auto ints = random_array(DataType::int32(), 10, 1, 0.0);
  auto file = write_file(Field("x", DataType::int32(), true), ints, 10, EncoderOptions{});
  struct Case {
    DataType type;
    const char* error;
  };
  const Case cases[] = {
      {DataType::dictionary(DataType::int8(), DataType::list(DataType::int8())),
       "No way to decode into a dictionary field of type "},
      {DataType::struct_({Field("a", DataType::int32(), true)}),
       "Expected a struct encoding because we have a struct field in the schema but got the "
       "encoding "},
      {DataType::list(DataType::int32()), "Expected a list column"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Two int columns: enough for a list's offsets and items.
    auto got = DecodeScheduler::create(arrow::Schema({Field("x", c.type, true)}), std::nullopt,
                                       {file.columns[0], file.columns[0]}, 10, nullptr, true);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().to_string().find(c.error), std::string::npos) << got.error().to_string();
  }
}

using ColumnEncodingRef = std::shared_ptr<const encodings::ColumnEncoding>;

ColumnEncodingRef no_member() { return std::make_shared<encodings::ColumnEncoding>(); }
ColumnEncodingRef zone_index() {
  auto e = std::make_shared<encodings::ColumnEncoding>();
  e->mutable_zone_index()->set_rows_per_zone(1024);
  return e;
}
// A blob column whose descriptions' column has `inner` (none: no inner encoding at all).
ColumnEncodingRef blob_of(const ColumnEncodingRef& inner) {
  auto e = std::make_shared<encodings::ColumnEncoding>();
  auto* blob = e->mutable_blob();
  if (inner) *blob->mutable_inner() = *inner;
  return e;
}

const char kZoneIndexText[] =
    "ZoneIndex(ZoneIndex { rows_per_zone: 1024, zone_map_buffer: None, inner: None })";

std::string no_decoder(size_t column, std::string_view field, std::string_view encoding) {
  return fmt::format(
      "the column at index {} mapping to the input field {} has column encoding {} and no decoder "
      "is registered to handle it",
      column, field, encoding);
}

// One file of every kind of column a field can start at: x, y's offsets and items, s's header
// and child, a string column and a blob column.
struct EveryColumnKind {
  arrow::SchemaRef schema;
  std::vector<ArrayRef> full;
  MemoryFile file;
};

EveryColumnKind every_column_kind() {
  EveryColumnKind out;
  const std::vector<Field> fields{
      Field("x", DataType::int32(), true), Field("y", DataType::list(DataType::int16()), true),
      Field("s", DataType::struct_({Field("a", DataType::int32(), true)}), true),
      Field("name", DataType::utf8(), true),
      Field("b", DataType::large_binary(), true, {{"torvo-encoding:blob", "true"}})};
  out.schema = arrow::Schema::make(fields);
  for (size_t i = 0; i < fields.size(); ++i) {
    out.full.push_back(
        random_array(fields[i].type(), 50, i + 1, fields[i].name() == "s" ? 0 : 0.2));
  }
  auto writer = MemoryFileWriter::make(out.schema, EncoderOptions{512, 1024});
  EXPECT_TRUE(writer.has_value());
  EXPECT_TRUE(
      writer->write(arrow::RecordBatch::make_unchecked(out.schema, out.full, 50)).has_value());
  auto file = writer->finish();
  EXPECT_TRUE(file.has_value()) << file.error().to_string();
  out.file = std::move(*file);
  EXPECT_EQ(out.file.columns.size(), 7u);
  return out;
}

// A column is read by its pages alone only when it says so (Values): a column that says nothing,
// or names an encoding there is no decoder for, is refused before anything is scheduled, and a
// blob column is read through the encoding of its descriptions.
TEST(DecodeScheduler, ColumnsAreReadOnlyAsTheirColumnEncodingSays) {
  const EveryColumnKind written = every_column_kind();
  struct Case {
    size_t column;
    ColumnEncodingRef encoding;
    std::string error;
  };
  const std::vector<Case> cases = {
      {0, nullptr, "the column at index 0 was missing a ColumnEncoding"},
      {0, no_member(), "the column at index 0 was missing a ColumnEncoding"},
      {0, zone_index(), no_decoder(0, "x", kZoneIndexText)},
      {1, no_member(), "the column at index 1 was missing a ColumnEncoding"},
      {1, zone_index(), no_decoder(1, "y", kZoneIndexText)},
      {2, zone_index(), no_decoder(2, "item", kZoneIndexText)},
      {3, no_member(), "the column at index 3 was missing a ColumnEncoding"},
      {3, zone_index(), no_decoder(3, "s", kZoneIndexText)},
      {4, blob_of(values_column_encoding()),
       no_decoder(4, "a",
                  "Blob(Blob { inner: Some(ColumnEncoding { column_encoding: Some(Values(())) }) "
                  "})")},
      {5, no_member(), "the column at index 5 was missing a ColumnEncoding"},
      {5, zone_index(), no_decoder(5, "name", kZoneIndexText)},
      {6, no_member(), "the column at index 6 was missing a ColumnEncoding"},
      {6, blob_of(no_member()), "the column at index 6 was missing a ColumnEncoding"},
      {6, blob_of(zone_index()), no_decoder(6, "description", kZoneIndexText)},
      {6, blob_of(nullptr), "the blob column at index 6 has no encoding for its descriptions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    MemoryFile damaged = written.file;
    damaged.columns[c.column].encoding = c.encoding;
    auto got =
        DecodeScheduler::create(*damaged.schema, std::nullopt, damaged.columns, 50, nullptr, true);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().to_string().find(c.error), std::string::npos) << got.error().to_string();
    if (c.error.starts_with("the column at index")) {
      EXPECT_EQ(got.error().kind(), TorvoErrorKind::kInvalidInput);
    }
    // A read of the file gives the same refusal, as an error of the stream.
    auto read = read_file(damaged, {{0, 50}}, 20);
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().to_string().find(c.error), std::string::npos)
        << read.error().to_string();
  }
  // The file as written reads back whole.
  auto batches = read_file(written.file, {{0, 50}}, 20);
  ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
  int64_t row = 0;
  for (const auto& batch : *batches) {
    for (int f = 0; f < batch.num_columns(); ++f) {
      EXPECT_TRUE(batch.column(f)->equals(
          *written.full[static_cast<size_t>(f)]->slice(row, batch.num_rows())))
          << written.schema->field(f).name();
    }
    row += batch.num_rows();
  }
  EXPECT_EQ(row, 50);
}

// What makes a blob column is its column encoding: a large binary field of no particular
// metadata reads its values, a struct field reads its descriptions, and a string field is
// refused rather than given values of another type.
TEST(DecodeScheduler, BlobColumnsAreKnownByTheirColumnEncoding) {
  const EveryColumnKind written = every_column_kind();
  MemoryFile blob = written.file;
  blob.columns = {written.file.columns[6]};
  blob.schema = arrow::Schema::make({Field("b", DataType::large_binary(), true)});
  expect_rows(blob, written.full[4], RowSelection::ranges({{0, 50}}), 16);

  const DataType description = DataType::struct_(
      {Field("position", DataType::uint64(), false), Field("size", DataType::uint64(), false)});
  blob.schema = arrow::Schema::make({Field("b", description, true)});
  auto described = read_file(blob, {{0, 50}}, 50);
  ASSERT_TRUE(described.has_value()) << described.error().to_string();
  const auto& values = written.full[4]->as<arrow::LargeBinaryArray>();
  const auto& st = (*described)[0].column(0)->as<arrow::StructArray>();
  const auto& sizes = st.field(1)->as<arrow::UInt64Array>();
  const auto& positions = st.field(0)->as<arrow::UInt64Array>();
  for (int64_t r = 0; r < 50; ++r) {
    if (values.is_null(r)) {
      EXPECT_EQ(positions.value(r), 1u);
      EXPECT_EQ(sizes.value(r), 0u);
    } else {
      EXPECT_EQ(sizes.value(r), static_cast<uint64_t>(values.value_length(r))) << r;
    }
  }

  blob.schema = arrow::Schema::make({Field("b", DataType::utf8(), true)});
  auto refused =
      DecodeScheduler::create(*blob.schema, std::nullopt, blob.columns, 50, nullptr, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kNotSupported);
  EXPECT_NE(refused.error().to_string().find(
                "the blob column at index 0 can only be read as large binary values, not as"),
            std::string::npos)
      << refused.error().to_string();
}

}  // namespace
}  // namespace torvo::encoding
