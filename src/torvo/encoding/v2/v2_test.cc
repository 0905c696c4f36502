/*
 * Checks the v2 page encoding end to end: Arrow arrays are built from a seed or from JSON text,
 * written through the field encoders into an in-memory file, and read back as ranges or row
 * indices that must equal the source rows. Around these round trips, smaller tests pin what a
 * round trip alone cannot show: which encoder is chosen for a given array, the exact bytes and
 * buffer numbers of a page, its description, and the error text for input that is refused or
 * damaged. Encoder selection also depends on a process-wide environment variable, so the tests
 * that rely on the dictionary threshold clear or set it themselves before they choose an encoder.
 * The last groups compare two ways of reading a page description, and call single encoders
 * directly with blocks they must refuse.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/json_array.h"
#include "torvo/encoding/compression/compression.h"
#include "torvo/encoding/proto/any.h"
#include "torvo/encoding/testing/damaged_blob_ranges.h"
#include "torvo/encoding/testing/damaged_copies.h"
#include "torvo/encoding/testing/memory_file.h"
#include "torvo/encoding/testing/pool_hold.h"
#include "torvo/encoding/testing/test_util.h"
#include "torvo/encoding/v2/array_encoders.h"
#include "torvo/encoding/v2/array_encoding_proto.h"
#include "torvo/encoding/v2/decoder.h"
#include "torvo/encoding/v2/field_encoders.h"
#include "torvo/encoding/v2/v2_test_util.h"
#include "torvo/io/io_runtime.h"
#include "torvo/io/kept_reads.h"
#include "torvo/io/scheduler.h"

namespace torvo::encoding {
namespace {

// The name of a case becomes the suffix of a generated test name, so a new entry needs a unique
// one made of letters, digits and underscores. The nested entries (list of list, struct with a
// list child, dictionary) are here because one such field spreads over several columns or page
// parts, which the plain types do not exercise.
std::vector<TypeCase> all_types() {
  const DataType utf8 = DataType::utf8();
  return {
      {"bool", DataType::boolean()},
      {"int8", DataType::int8()},
      {"uint8", DataType::uint8()},
      {"int16", DataType::int16()},
      {"uint16", DataType::uint16()},
      {"int32", DataType::int32()},
      {"uint32", DataType::uint32()},
      {"int64", DataType::int64()},
      {"uint64", DataType::uint64()},
      {"float32", DataType::float32()},
      {"float64", DataType::float64()},
      {"date32", DataType::date32()},
      {"timestamp", DataType::timestamp(arrow::TimeUnit::kMicrosecond)},
      {"utf8", utf8},
      {"large_utf8", DataType::large_utf8()},
      {"binary", DataType::binary()},
      {"large_binary", DataType::large_binary()},
      {"fixed_size_binary", DataType::fixed_size_binary(5)},
      {"list_int32", DataType::list(DataType::int32())},
      {"large_list_float64", DataType::large_list(DataType::float64())},
      {"list_utf8", DataType::list(utf8)},
      {"list_list_int16", DataType::list(DataType::list(DataType::int16()))},
      {"fixed_size_list", DataType::fixed_size_list(DataType::float32(), 3)},
      {"struct", DataType::struct_({Field("a", DataType::int32(), true), Field("b", utf8, true),
                                    Field("c", DataType::list(DataType::int64()), true)})},
      {"dictionary", DataType::dictionary(DataType::int16(), utf8)},
  };
}

// Holds no state of its own; it only carries the TypeCase parameter. GoogleTest registers the
// parameterised cases as EveryType/RoundTrip, so the plain TEST(RoundTrip, ...) cases further down
// form a separate suite and do not run once per type.
class RoundTrip : public ::testing::TestWithParam<TypeCase> {};

// Writes one type in five shapes under both file versions, reads each file whole in batches of 50,
// then reads random sub-ranges of it. The whole read comes first, so a failure there points at
// writing or plain decoding, and a failure only in the later trials points at the handling of
// ranges.
TEST_P(RoundTrip, ShapesAndRanges) {
  const auto& [name, type] = GetParam();
  const Field field("col", type, true);
  // Small budgets so that batches cross pages.
  const EncoderOptions small{512, 1024};
  // The chunk is the number of rows handed to the writer at a time, which is separate from the
  // page size: pages follow from the byte budgets above.
  struct Shape {
    const char* what;
    size_t rows;
    double null_rate;
    size_t chunk;
  };
  // The larger shapes end in a short write: 40 rows by 13 leave 1, 300 by 64 leave 44, and 700 by
  // 97 leave 21. Keep the chunk from dividing the row count when changing these numbers, or the
  // short last batch is no longer covered.
  const Shape shapes[] = {{"empty", 0, 0.2, 10},
                          {"single row", 1, 0.0, 10},
                          {"all null", 40, 1.0, 13},
                          {"no nulls", 300, 0.0, 64},
                          {"some nulls", 700, 0.2, 97}};
  // 2.1 adds bit packing of integers and of dictionary indices to the same page tree.
  for (const auto version : {TorvoFileVersion::kV2_0, TorvoFileVersion::kV2_1})
    for (const auto& shape : shapes) {
      SCOPED_TRACE(fmt::format("{} version {}", shape.what, static_cast<int>(version)));
      // The seed comes from the row count alone (300 rows give 300 * 31 + 7 = 9307), so both
      // versions are asked for the same data and a failing run can be repeated.
      auto full = random_array(type, shape.rows, shape.rows * 31 + 7, shape.null_rate);
      auto file = write_file(field, full, shape.chunk, small, version);
      expect_ranges(file, full, {{0, shape.rows}}, 50);
      // The empty and the single-row shape stop here, since the whole read above already covers
      // what they can show. For the rest, the first start below is at most 19, so even the 40-row
      // shape gets at least one range per trial.
      if (shape.rows < 10) continue;
      // Any sub-range reads the same values as a slice of the original.
      std::mt19937_64 rng(shape.rows);
      for (int trial = 0; trial < 12; ++trial) {
        std::vector<RowRange> ranges;
        // Builds up to four ranges in ascending order that never overlap. The next start is the
        // previous end plus 0 to 59, so two ranges may touch: with a first start of 15 and a
        // length of 31 the range is 15 to 46, and a gap of 0 makes the next one begin at 46.
        uint64_t at = rng() % 20;
        while (at < shape.rows && ranges.size() < 4) {
          // Adding 1 before the random part keeps a range from being empty, and the minimum cuts
          // it at the last row, so lengths run from 1 to 120.
          const uint64_t end = std::min<uint64_t>(shape.rows, at + 1 + rng() % 120);
          ranges.push_back({at, end});
          at = end + rng() % 60;
        }
        // Odd trials read in chunks of a few bytes, so page buffers are joined from pieces.
        expect_ranges(file, full, ranges, static_cast<uint32_t>(1 + rng() % 64),
                      trial % 2 ? 24 : kWholeReads);
      }
    }
}

// The generator turns the case name into the test name, as in
// EveryType/RoundTrip.ShapesAndRanges/int32, so a failing type can be run alone with a filter.
// GoogleTest rejects duplicate names and names that hold a space.
INSTANTIATE_TEST_SUITE_P(EveryType, RoundTrip, ::testing::ValuesIn(all_types()),
                         [](const auto& info) { return info.param.name; });

// Values of every width, in pages whose edges fall on nulls, between an all-null page and a page
// without nulls, read whole and in ranges that start and end at page edges. Pages are one batch
// each, or batches of 3 rows joined into one page.
TEST(RoundTrip, WidthsAndNullsAtPageEdges) {
  // The two values are pieces of JSON text that are pasted into an array literal, so string-like
  // types carry their own quotes while numbers and lists do not.
  struct Case {
    const char* name;
    DataType type;
    std::string a, b;  // two values
  };
  // Chosen to cover widths the parameterised list above leaves out: 1-bit items inside a
  // fixed-size list, one-byte binary, 16-byte and 32-byte decimals, and intervals. The value
  // 86399999 is the last millisecond of a day, the largest that time32 in milliseconds holds as a
  // time of day.
  const Case cases[] = {
      {"float16", DataType::float16(), "1.5", "-2"},
      {"decimal128", DataType::decimal128(10, 2), R"("12.34")", R"("-0.01")"},
      {"decimal256", DataType::decimal256(40, 3), R"("123456789012345678901234.567")",
       R"("-1.000")"},
      {"time32", DataType::time32(arrow::TimeUnit::kMillisecond), "5", "86399999"},
      {"time64", DataType::time64(arrow::TimeUnit::kNanosecond), "5", "7"},
      {"date64", DataType::date64(), "86400000", "0"},
      {"duration", DataType::duration(arrow::TimeUnit::kSecond), "-3", "9"},
      {"interval", DataType::interval(arrow::IntervalUnit::kMonthDayNano), "[1,2,3]", "[-1,0,5]"},
      {"fixed_size_binary(1)", DataType::fixed_size_binary(1), R"("a")", R"("b")"},
      {"fixed-size list of bool", DataType::fixed_size_list(DataType::boolean(), 3),
       "[true,null,false]", "[false,false,true]"},
      {"fixed-size list of lists", DataType::fixed_size_list(
                                       DataType::fixed_size_list(DataType::int8(), 2), 2),
       "[[1,2],null]", "[[3,null],[5,6]]"},
      {"dictionary of large strings",
       DataType::dictionary(DataType::uint8(), DataType::large_utf8()), R"("x")", R"("yy")"},
      {"dictionary of int32", DataType::dictionary(DataType::int64(), DataType::int32()), "7",
       "-9"},
      // Of one width: fixed-size bytes from 2.1 on, with 32-bit offsets for utf8 and binary.
      {"utf8 of one width", DataType::utf8(), R"("ab")", R"("cd")"},
      {"binary of one width", DataType::binary(), R"("ab")", R"("cd")"},
      {"large utf8 of one width", DataType::large_utf8(), R"("ab")", R"("cd")"},
  };
  // 0 null, 1 a, 2 b; with pages of 4 rows: [n a b n] [n b a a] [n n n n] [a b a b] [b n]
  const int pattern[] = {0, 1, 2, 0, 0, 2, 1, 1, 0, 0, 0, 0, 1, 2, 1, 2, 2, 0};
  // The pattern has 18 entries, so pages of 4 rows come out as 4, 4, 4, 4 and 2, and batches of 3
  // come out as six full ones. The ranges below are worked out from these edges and have to move
  // with the pattern.
  constexpr uint64_t kRows = std::size(pattern);
  for (const Case& c : cases) {
    for (const auto version : {TorvoFileVersion::kV2_0, TorvoFileVersion::kV2_1}) {
      for (const bool joined : {false, true}) {
        SCOPED_TRACE(fmt::format("{}, version {}, joined {}", c.name, to_string(version), joined));
        // Turns the pattern into JSON text. For the dictionary of int32 case, the first entries 0,
        // 1, 2, 0 become [null,7,-9,null and so on.
        std::string json = "[";
        for (size_t i = 0; i < kRows; ++i) {
          json += (i ? "," : "") + (pattern[i] == 0 ? "null" : pattern[i] == 1 ? c.a : c.b);
        }
        auto full = json_array(c.type, json + "]");
        // The first number is the byte budget a column may buffer before it encodes. One byte is
        // exceeded by any batch here, so a batch becomes a page as it arrives; 1 MiB holds the six
        // small batches until the file is finished, which joins them into one page.
        const EncoderOptions options = joined ? EncoderOptions{1 << 20, 1 << 20}
                                              : EncoderOptions{1, 1 << 20};
        auto file = write_file(Field("c", c.type, true), full, joined ? 3 : 4, options, version);
        expect_ranges(file, full, {{0, kRows}}, 5);
        // With 4-row pages, rows 3 to 5 take the last row of the first page and the first of the
        // second, rows 8 to 12 are exactly the all-null page, and rows 16 to 18 are the short last
        // page. The same ranges then read from the middle of the one joined page.
        expect_ranges(file, full, {{3, 5}, {8, 12}, {16, 18}}, 2);
      }
    }
  }
}

// Writes the same text under four values of the compression key, all with level 3 beside it, and
// expects the same rows back. The array is handed over in one write of 12000 rows under default
// options and must give a single page, because the check of the FSST table looks at page 0 only.
TEST(RoundTrip, CompressedAndFsstStrings) {
  // Enough text for FSST to build a symbol table (inputs up to 32 KiB are stored as they are).
  auto full = random_array(DataType::utf8(), 12000, 11, 0.1);
  for (const char* scheme : {"zstd", "lz4", "fsst", "none"}) {
    SCOPED_TRACE(scheme);
    const Field field(
        "s", DataType::utf8(), true,
        {{"torvo-encoding:compression", scheme}, {"torvo-encoding:compression-level", "3"}});
    auto file = write_file(field, full, 12000, EncoderOptions{});
    ASSERT_EQ(file.columns[0].pages.size(), 1u);
    // FSST is the only scheme here that also has its description checked. It stands at the top of
    // the page's description, with the symbol table stored inside that description and not in a
    // page buffer.
    if (std::string_view(scheme) == "fsst") {
      const auto* fsst = file.columns[0].pages[0].encoding->as<FsstEncoding>();
      ASSERT_NE(fsst, nullptr);
      // Without this check the round trip could pass on text that was stored as it was, and no
      // symbol would ever be decoded.
      EXPECT_EQ(fsst->symbol_table[3] & 1, 1) << "compressed flag";
    }
    expect_ranges(file, full, {{0, 12000}}, 1000);
    // Short ranges at the start, in the middle and at the very end, so a value has to be found
    // inside the compressed page and not only by reading on from row 0.
    expect_ranges(file, full, {{5, 17}, {2000, 2100}, {11990, 12000}}, 64);
  }
}

// The non-null values are all five bytes long (k plus four digits), which is what lets a 2.1 file
// store a string column as fixed-size bytes without offsets. Rows divisible by 7 are null, 72 of
// the 500, so the one width has to be found from the valid values alone.
TEST(RoundTrip, FixedWidthStringsFromVersion21) {
  std::string json = "[";
  for (int i = 0; i < 500; ++i)
    json += fmt::format("{}{}", i ? "," : "", i % 7 ? fmt::format("\"k{:04}\"", i) : "null");
  auto full = json_array(DataType::large_utf8(), json + "]");
  auto file = write_file(Field("k", DataType::large_utf8(), true), full, 120,
                         EncoderOptions{256, 4096}, TorvoFileVersion::kV2_1);
  // The expected description has the validity on the outside and the fixed-size values inside it.
  // A plain binary page would also give the right rows back, so the round trips below cannot tell
  // the two apart.
  const auto* nullable = file.columns[0].pages[0].encoding->as<NullableEncoding>();
  ASSERT_NE(nullable, nullptr);
  EXPECT_NE(nullable->values->as<FixedSizeBinaryEncoding>(), nullptr);
  expect_ranges(file, full, {{0, 500}}, 64);
  // The first range holds the null at row 7, the second crosses the write edge at row 240, and the
  // last is the final row on its own.
  expect_ranges(file, full, {{3, 9}, {130, 260}, {499, 500}}, 50);
}

// Nulls reach this array in two ways: row 3 has a null key, while rows 1 and 4 have a valid key 1
// that points at a null dictionary value. The page stores them all as null keys, so the array read
// back reports 3 nulls, though only one key was null on the way in.
TEST(RoundTrip, NullDictionaryValueReadsAsNullKey) {
  auto dictionary = json_array(DataType::utf8(), R"(["a", null, "c"])");
  auto keys = json_array(DataType::int8(), "[0, 1, 2, null, 1]");
  auto array = arrow::DictionaryArray::make(keys, dictionary);
  ASSERT_TRUE(array.has_value());
  const DataType type = (*array)->type();
  auto file = write_file(Field("d", type, true), *array, 5, EncoderOptions{});
  // Five rows in batches of five give one batch, which is why only element 0 is looked at below.
  auto batches = read_file(file, {{0, 5}}, 5);
  ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
  const auto& got = (*batches)[0].column(0);
  EXPECT_EQ(got->null_count(), 3);
  EXPECT_TRUE(got->equals(**array)) << got->to_string();
}

// Writes four fields that spread over six columns and reads them back together. The columns differ
// in width, nulls and nesting, so a decoder that loses count in one of them would pair values from
// different rows.
TEST(RoundTrip, SeveralColumnsStayAligned) {
  const std::vector<Field> fields{
      Field("scan", DataType::int64(), false),
      Field("mz", DataType::list(DataType::float64()), true), Field("id", DataType::utf8(), true),
      Field("meta", DataType::struct_({Field("level", DataType::uint8(), true)}), true)};
  auto schema = arrow::Schema::make(fields);
  std::vector<ArrayRef> full;
  // The scan field is declared not nullable, so its null rate has to be 0. The seed differs per
  // field to keep the columns from repeating one another.
  for (size_t i = 0; i < fields.size(); ++i) {
    full.push_back(random_array(fields[i].type(), 900, i + 1, i == 0 ? 0.0 : 0.1));
  }
  auto writer = MemoryFileWriter::make(schema, EncoderOptions{700, 2048});
  ASSERT_TRUE(writer.has_value());
  // Six writes of 150 rows. Slicing the full arrays keeps the source whole, so the comparison
  // below can index it with file row numbers.
  for (int64_t start = 0; start < 900; start += 150) {
    std::vector<ArrayRef> cols;
    for (const auto& f : full) cols.push_back(f->slice(start, 150));
    ASSERT_TRUE(writer->write(arrow::RecordBatch::make_unchecked(schema, cols, 150)).has_value());
  }
  auto file = writer->finish();
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->columns.size(), 6u);  // scan, mz offsets, mz items, id, meta header, level
  auto batches = read_file(*file, {{10, 400}, {401, 899}}, 256);
  ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
  // Lists the source row of each output row, since the ranges come back joined end to end: 390
  // rows from 10 to 399, then 498 from 401 to 898, 888 in all. Row 400 is left out, so a reader
  // that ignores the gap is off by one from there on.
  std::vector<int64_t> rows;
  for (int64_t r = 10; r < 400; ++r) rows.push_back(r);
  for (int64_t r = 401; r < 899; ++r) rows.push_back(r);
  // The number of output rows already checked, and so the index in the list of the current batch's
  // first row. A batch of 256 may run over the gap: output row 389 is source row 399 and output
  // row 390 is source row 401, so rows are compared one at a time.
  size_t pos = 0;
  for (const auto& batch : *batches) {
    for (int c = 0; c < batch.num_columns(); ++c) {
      for (int64_t i = 0; i < batch.num_rows(); ++i) {
        ASSERT_TRUE(batch.column(c)->range_equals(*full[static_cast<size_t>(c)], i,
                                                  rows[pos + static_cast<size_t>(i)], 1))
            << "column " << c << " row " << rows[pos + static_cast<size_t>(i)];
      }
    }
    pos += static_cast<size_t>(batch.num_rows());
  }
  // The loop above compares only the rows that arrived; this catches a read that ends too early.
  EXPECT_EQ(pos, rows.size());
}

// Checks the split by size with the page count worked out from the array's own memory, not from a
// fixed number, because a buffer may hold more bytes than its values need.
TEST(RoundTrip, LargePageIsSplitByMaxPageBytes) {
  auto full = random_array(DataType::int64(), 1000, 3, 0.0);
  // One array over the cache budget arrives at an empty queue: split into ceil(bytes / max).
  auto file = write_file(Field("x", DataType::int64(), true), full, 1000, EncoderOptions{1, 2000});
  // Adding 1999 before the division rounds up: 8000 bytes give 9999 / 2000 = 4 pages, and 8001
  // bytes give 10000 / 2000 = 5.
  const uint64_t parts = (static_cast<uint64_t>(full->buffer_memory_size()) + 1999) / 2000;
  EXPECT_EQ(file.columns[0].pages.size(), parts);
  expect_ranges(file, full, {{0, 1000}}, 333);
}

// A page whose load has a second phase (a binary page's bytes after its indices, a list page's
// items after its offsets) queues that phase on the I/O pool. When every thread of the pool is
// taken, as by other page loads waiting for their reads, the reader that waits for the page runs
// the phase itself instead of waiting behind them for ever.
TEST(RoundTrip, SecondPhaseOfALoadDoesNotWaitBehindABusyIoPool) {
  // Utf8 and list are the two shapes whose second phase depends on bytes read in the first: where
  // a value's bytes or a list's items lie is known only once the offsets are in.
  for (const DataType& type : {DataType::utf8(), DataType::list(DataType::int32())}) {
    SCOPED_TRACE(type.to_string());
    auto full = random_array(type, 300, 11, 0.2);
    // One byte for both limits cuts the column into many small pages, so the read has several
    // loads to finish while the pool is held.
    auto file = write_file(Field("x", type, true), full, 100, EncoderOptions{1, 1});
    ASSERT_GE(file.columns[0].pages.size(), 3u);
    runtime::ThreadPool& pool = io::io_pool();
    runtime::Promise<void> gate;
    auto opened = gate.get_future().share();
    // Queues as many blocking tasks as the pool has threads. They share one future, so a single
    // set_value releases them together, and until then any task queued behind them cannot start.
    for (size_t i = 0; i < pool.max_threads(); ++i) {
      pool.spawn_detached([opened] { opened.wait(); });
    }
    runtime::Promise<Result<std::vector<arrow::RecordBatch>>> read;
    auto batches = read.get_future();
    // One batch: the scan is scheduled on this thread, and only the page loads go to the pool.
    std::thread reader([&] { read.set_value(read_file(file, {{0, 300}}, 300)); });
    // The outcome is only stored here. An ASSERT at this point would return from the test with the
    // reader thread still joinable, which ends the process, and with the pool threads still
    // blocked on the gate. The gate has to open first, then the join, and only then may the test
    // fail.
    const bool ended = batches.wait_for(std::chrono::seconds(30));
    gate.set_value();  // a read still waiting ends now, so the thread can be joined
    reader.join();
    ASSERT_TRUE(ended) << "the read waited for the held I/O pool";
    // There are two layers to unwrap: the outer one is the future's own outcome, the inner one is
    // the Result of the read.
    auto joined = batches.get();
    ASSERT_TRUE(joined.has_value());
    auto& got = *joined;
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    int64_t row = 0;
    for (const auto& batch : *got) {
      ASSERT_TRUE(batch.column(0)->range_equals(*full, 0, row, batch.num_rows()));
      row += batch.num_rows();
    }
    EXPECT_EQ(row, 300);
  }
}

// Pins the debug text, which the encoder selection tests below compare in the same way for single
// encoders. A default strategy shows V2_0, while the stable alias is shown under its own name and
// not as the version it stands for.
TEST(FieldEncoders, StrategiesShowTheirVersion) {
  EXPECT_EQ(CoreFieldEncodingStrategy().debug_text(),
            "CoreFieldEncodingStrategy { array_encoding_strategy: CoreArrayEncodingStrategy { "
            "version: V2_0 }, version: V2_0 }");
  EXPECT_EQ(CoreArrayEncodingStrategy(TorvoFileVersion::kStable).debug_text(),
            "CoreArrayEncodingStrategy { version: Stable }");
}

// Columns are numbered parent first, then children from left to right: s takes 0, x takes 1, the
// offsets of y take 2, its items 3, and z follows with 4. The items field carries no field id in
// its metadata and is therefore recorded as -1.
TEST(FieldEncoders, ColumnsArePreOrder) {
  CoreFieldEncodingStrategy strategy;
  // One counter is passed to both calls below, which is what makes z go on at column 4 and not
  // begin at 0 again.
  ColumnIndexCounter counter;
  auto s = Field("s",
                 DataType::struct_({Field("x", DataType::int32(), true, {{"torvo:field_id", "1"}}),
                                    Field("y", DataType::list(DataType::utf8()), true,
                                          {{"torvo:field_id", "2"}})}),
                 true, {{"torvo:field_id", "0"}});
  auto enc = strategy.create_field_encoder(s, counter, {});
  ASSERT_TRUE(enc.has_value());
  auto z = strategy.create_field_encoder(
      Field("z", DataType::float64(), true, {{"torvo:field_id", "4"}}), counter, {});
  ASSERT_TRUE(z.has_value());
  // Counts the columns of s and its descendants only; z belongs to its own encoder.
  EXPECT_EQ((*enc)->num_columns(), 4u);
  const std::vector<std::pair<int32_t, uint32_t>> want{{0, 0}, {1, 1}, {2, 2}, {-1, 3}, {4, 4}};
  EXPECT_EQ(counter.assignments, want);

  // A dictionary's values have to fit in the same column as its keys, which a list, with its own
  // offsets and items, does not. The refusal arrives when the encoder is made, before any data is
  // given.
  auto bad = strategy.create_field_encoder(
      Field("d", DataType::dictionary(DataType::int32(), DataType::list(DataType::int32())), true),
      counter, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().to_string().find(
                "cannot encode a dictionary column whose value type is a logical type ("),
            std::string::npos);
}

// The pages of a column are encoded on the CPU pool: maybe_encode and flush hand back jobs at
// once, which give the pages an encode on the caller's thread gives, in order.
TEST(FieldEncoders, PagesEncodeOnThePool) {
  // Encodes three slices of 200 rows on this thread first, then sends the same slices through a
  // field encoder, and compares the two sets of pages. The budget of one byte makes each call to
  // maybe_encode hand back exactly one job.
  const Field field("v", DataType::utf8(), true);
  auto full = random_array(DataType::utf8(), 600, 9, 0.2);
  CoreArrayEncodingStrategy strategy;
  std::vector<EncodedPage> expected;
  for (int64_t start = 0; start < 600; start += 200) {
    auto page = encode_page(strategy, {full->slice(start, 200)}, field, 0);
    ASSERT_TRUE(page.has_value()) << page.error().to_string();
    expected.push_back(std::move(*page));
  }
  CoreFieldEncodingStrategy fields;
  ColumnIndexCounter counter;
  auto encoder = fields.create_field_encoder(field, counter, EncoderOptions{1, 1 << 20});
  ASSERT_TRUE(encoder.has_value());
  OutOfLineBuffers external(0);
  std::vector<PageJob> jobs;
  {
    // While the hold lives, the pool cannot take up the jobs, so a job that is already ready must
    // have been encoded by the caller. The inner scope ends the hold before wait_all, which needs
    // the jobs to run.
    testing::PoolHold hold;
    for (int64_t start = 0; start < 600; start += 200) {
      auto more = (*encoder)->maybe_encode(full->slice(start, 200), external);
      ASSERT_TRUE(more.has_value()) << more.error().to_string();
      ASSERT_EQ(more->size(), 1u);
      EXPECT_FALSE(more->front().ready()) << "the page was encoded on the caller's thread";
      // The job is moved out only after ready() was asked, since the moved-from element no longer
      // stands for it.
      jobs.push_back(std::move(more->front()));
    }
  }
  // The jobs may finish in any order on the pool; the result has to follow the order in which they
  // were collected, because the comparison pairs pages by index.
  auto pages = wait_all(std::move(jobs));
  ASSERT_TRUE(pages.has_value()) << pages.error().to_string();
  ASSERT_EQ(pages->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*pages)[i].description->to_string(), expected[i].description->to_string());
    EXPECT_EQ((*pages)[i].num_rows, 200u);
    // Stops the test if the number of buffers differs, as the loop below indexes both lists with
    // the same number.
    ASSERT_EQ((*pages)[i].data.size(), expected[i].data.size());
    for (size_t b = 0; b < expected[i].data.size(); ++b) {
      EXPECT_TRUE((*pages)[i].data[b]->equals(*expected[i].data[b])) << "page " << i << " buffer " << b;
    }
  }
}

// An encoder that ends abnormally, as an allocation failure would.
class ThrowingEncoder final : public ArrayEncoder {
 public:
  Result<EncodedArray> encode(DataBlock, const DataType&, uint32_t*) const override {
    // Encoders report ordinary failures through the returned Result; an exception goes past that
    // and would be lost, or end the process, if the job did not catch it on its way out.
    throw std::bad_alloc();
  }
  std::string debug_text() const override { return "ThrowingEncoder"; }
};

// The exception is thrown inside the job and comes out of wait() as an internal error that carries
// its what() text. Waiting consumes the job, hence the move.
TEST(FieldEncoders, AnEncodeThatEndsAbnormallyIsAnInternalError) {
  auto job = encode_page_job(std::make_shared<ThrowingEncoder>(),
                             {json_array(DataType::int32(), "[1, 2]")}, 0);
  EXPECT_TORVO_ERROR(std::move(job).wait(), TorvoErrorKind::kInternal,
                     "Encoding task failed with error: std::bad_alloc");
}

// A struct is packed into one column when "packed" says "true" exactly, or, without that key,
// when "torvo-encoding:packed" is there at all; a blob field and a dictionary take one column.
TEST(FieldEncoders, ColumnsOfEachKindOfField) {
  // Unpacked, this struct takes three columns: one for the struct itself and one for each of x and
  // y. Packed, its rows lie side by side in a single column, so the column count alone tells which
  // way was chosen.
  const DataType pair = DataType::struct_(
      {Field("x", DataType::int32(), true), Field("y", DataType::int32(), true)});
  struct Case {
    const char* what;
    DataType type;
    arrow::Metadata metadata;
    uint32_t columns;
  };
  // The pairs of entries separate the two keys. The value TRUE is not equal to true, so that
  // struct stays plain; and once the packed key is present, the other key is not consulted, even
  // when it says true. For the longer key, presence decides: the value false still packs.
  const Case cases[] = {
      {"plain struct", pair, {}, 3},
      {"packed true", pair, {{"packed", "true"}}, 1},
      {"packed TRUE", pair, {{"packed", "TRUE"}}, 3},
      {"packed false wins", pair, {{"packed", "false"}, {"torvo-encoding:packed", "true"}}, 3},
      {"torvo-encoding:packed false", pair, {{"torvo-encoding:packed", "false"}}, 1},
      {"torvo-encoding:packed empty", pair, {{"torvo-encoding:packed", ""}}, 1},
      {"large binary blob", DataType::large_binary(), {{"torvo-encoding:blob", ""}}, 1},
      {"utf8 blob", DataType::utf8(), {{"torvo-encoding:blob", "true"}}, 1},
      {"dictionary", DataType::dictionary(DataType::int32(), DataType::utf8()), {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CoreFieldEncodingStrategy strategy;
    ColumnIndexCounter counter;
    auto encoder = strategy.create_field_encoder(Field("s", c.type, true, c.metadata), counter, {});
    ASSERT_TRUE(encoder.has_value()) << encoder.error().to_string();
    EXPECT_EQ((*encoder)->num_columns(), c.columns);
    // The counter starts at 0 and serves one field here, so the next free column equals the number
    // of columns the field took.
    EXPECT_EQ(counter.next, c.columns);
  }
}

// Types a 2.0 file cannot hold are refused when the field's encoder is made, with no column
// taken. A fixed-size list is one column of its items, which a reader reads back only when the
// innermost items are fixed-width values: any other is refused rather than written unreadable.
TEST(FieldEncoders, TypesWithoutA2_0ColumnAreRefused) {
  // The flag says whether the type can be written; the entries marked false must fail when the
  // encoder is made, before any array exists.
  struct Case {
    DataType type;
    bool written;
  };
  // For nested fixed-size lists the innermost item decides: a list of lists of bool is accepted, a
  // list of lists of large binary is not, although the outer types look alike.
  const Case cases[] = {
      {DataType::fixed_size_list(DataType::float32(), 128), true},
      {DataType::fixed_size_list(DataType::fixed_size_list(DataType::boolean(), 2), 3), true},
      {DataType::fixed_size_list(DataType::fixed_size_binary(4), 2), true},
      {DataType::fixed_size_list(DataType::utf8(), 2), false},
      {DataType::fixed_size_list(DataType::fixed_size_list(DataType::large_binary(), 2), 2), false},
      {DataType::fixed_size_list(DataType::list(DataType::int32()), 2), false},
      {DataType::fixed_size_list(DataType::struct_({Field("a", DataType::int32(), true)}), 2),
       false},
      {DataType::utf8_view(), false},
      {DataType::binary_view(), false},
      {DataType::decimal32(5, 2), false},
      {DataType::decimal64(12, 2), false},
      {DataType::map(DataType::int32(), DataType::utf8()), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type.to_string());
    const Field field("v", c.type, true);
    CoreFieldEncodingStrategy strategy;
    ColumnIndexCounter counter;
    auto encoder = strategy.create_field_encoder(field, counter, {});
    if (!c.written) {
      EXPECT_TORVO_ERROR(encoder, TorvoErrorKind::kNotSupported,
                         "field v of type " + c.type.to_string() + " cannot be written in 2.0 files");
      // A refused field must leave the numbering alone, or the fields after it would be given
      // columns that do not match the ones written.
      EXPECT_EQ(counter.next, 0u);
      continue;
    }
    ASSERT_TRUE(encoder.has_value()) << encoder.error().to_string();
    EXPECT_EQ((*encoder)->num_columns(), 1u);
    // Accepted types are also read back: 40 rows in writes of 16 give batches of 16, 16 and 8, and
    // reading 7 at a time crosses the edges between them.
    auto full = random_array(c.type, 40, 5, 0.2);
    auto file = write_file(field, full, 16, EncoderOptions{1, 1 << 20});
    expect_ranges(file, full, {{0, 40}}, 7);
  }
}

// ---- packed structs and blobs ------------------------------------------------------------------

const arrow::Metadata kPacked = {{"torvo-encoding:packed", "true"}};

// Pins the byte layout of a packed row: the children follow one another in field order,
// little-endian, with no padding. The widths 4, 2 and 1 make 7 bytes a row.
TEST(PackedStruct, RowsSideBySideInOneBuffer) {
  const DataType type =
      DataType::struct_({Field("a", DataType::int32(), false), Field("b", DataType::int16(), false),
                         Field("c", DataType::uint8(), false)});
  auto rows = json_array(type, R"([{"a": 1, "b": 2, "c": 3}, {"a": 4, "b": 5, "c": 6}])");
  CoreArrayEncodingStrategy strategy;
  auto page = encode_page(strategy, {rows}, Field("s", type, false, kPacked), 0);
  ASSERT_TRUE(page.has_value()) << page.error().to_string();
  ASSERT_EQ(page->data.size(), 1u);
  // Row 0 fills bytes 0 to 6 (1 in four bytes, 2 in two, 3 in one), and row 1 starts at byte 7
  // with the value 4.
  const std::vector<uint8_t> want = {1, 0, 0, 0, 2, 0, 3, 4, 0, 0, 0, 5, 0, 6};
  const auto& got = page->data[0];
  EXPECT_EQ(std::vector<uint8_t>(got->data(), got->data() + got->size()), want);
  // The children are described by width only, in field order. A reader adds these widths up to
  // find where a child starts within a row: 0, 4 and 6 here.
  EXPECT_EQ(page->description->to_string(),
            "PackedStruct([Nullable(NoNulls, Flat(32)), Nullable(NoNulls, Flat(16)), "
            "Nullable(NoNulls, Flat(8))])");
}

// A row is 3 floats and one 64-bit integer, 20 bytes, so a write of 120 rows is 2400 bytes and
// passes the 2000-byte budget; the 500 rows therefore take more than one page.
TEST(PackedStruct, RoundTripsWithFixedSizeListChildren) {
  const DataType type = DataType::struct_(
      {Field("xyz", DataType::fixed_size_list(Field("item", DataType::float32(), false), 3), false),
       Field("scan", DataType::int64(), false)});
  std::string json = "[";
  // The values differ from row to row and within the list, so a swap of items or rows is noticed.
  // The shift works on a 64-bit one, since it goes up to 59; the remainder by 60 keeps it clear of
  // the sign bit.
  for (int i = 0; i < 500; ++i) {
    json += fmt::format("{}{{\"xyz\": [{}, {}.5, -{}], \"scan\": {}}}", i ? "," : "", i, i, i,
                        int64_t{1} << (i % 60));
  }
  auto full = json_array(type, json + "]");
  const MemoryFile file = write_file(Field("s", type, false, kPacked), full, 120, {2000, 1 << 20});
  ASSERT_EQ(file.columns.size(), 1u);
  EXPECT_GT(file.columns[0].pages.size(), 1u);
  expect_rows(file, full, RowSelection::ranges({{0, 500}}), 64);
  // Rows 119 and 120 lie on the two sides of the first write edge.
  expect_rows(file, full, RowSelection::ranges({{119, 121}, {400, 480}}), 7);
  // Indices may come out of order and repeat: the reader must return row 499 before row 0 and give
  // row 250 twice.
  expect_rows(file, full, RowSelection::indices({499, 0, 250, 250}), 3);
}

// The description a page held before its children were described through their own encoders.
ArrayEncodingRef bare_children(const ArrayEncoding& encoding) {
  // Drops the nullability layer and goes on with the values below it, so Nullable(NoNulls,
  // FixedSizeList(3, Nullable(NoNulls, Flat(16)))) becomes FixedSizeList(3, Flat(16)). The
  // validity is thrown away without a look, which loses nothing only because packed children hold
  // no nulls.
  if (const auto* n = encoding.as<NullableEncoding>()) return bare_children(*n->values);
  if (const auto* l = encoding.as<FixedSizeListEncoding>()) {
    return ArrayEncoding::make(FixedSizeListEncoding{l->dimension, bare_children(*l->items)});
  }
  if (const auto* p = encoding.as<PackedStructEncoding>()) {
    // The buffer index is carried over so that the rewritten description still points at the same
    // packed bytes; only the description of the children changes.
    PackedStructEncoding old{{}, p->buffer_index};
    for (const auto& e : p->inner) old.inner.push_back(bare_children(*e));
    return ArrayEncoding::make(std::move(old));
  }
  // Any other kind is copied unchanged and ends the recursion.
  return ArrayEncoding::make(encoding);
}

// Every child type with a whole-byte width is described by the encoder its own type selects,
// reads back row for row, and pages described the older way read the same.
TEST(PackedStruct, EveryFixedWidthChildTypeRoundTrips) {
  using arrow::TimeUnit;
  const DataType pair = DataType::fixed_size_list(Field("item", DataType::int16(), false), 2);
  struct Case {
    DataType type;
    std::array<const char*, 3> values;
    std::string inner;
  };
  // Gives the expected text for a plain child of that many bits: flat(16) is Nullable(NoNulls,
  // Flat(16)).
  auto flat = [](int bits) { return fmt::format("Nullable(NoNulls, Flat({}))", bits); };
  // The integer rows hold the smallest and largest values of their type, so a lost byte or a wrong
  // sign shows. The five-byte binary has a width that is no power of two and a value that begins
  // with a zero byte, and the last entry nests two fixed-size lists, 3 * 2 * 2 = 12 bytes a row.
  const Case cases[] = {
      {DataType::int8(), {"-128", "0", "127"}, flat(8)},
      {DataType::uint8(), {"0", "1", "255"}, flat(8)},
      {DataType::int16(), {"-32768", "5", "32767"}, flat(16)},
      {DataType::uint16(), {"0", "7", "65535"}, flat(16)},
      {DataType::int32(), {"-2147483648", "0", "2147483647"}, flat(32)},
      {DataType::uint32(), {"0", "9", "4294967295"}, flat(32)},
      {DataType::int64(), {"-9223372036854775808", "1", "9223372036854775807"}, flat(64)},
      {DataType::uint64(), {"0", "3", "18446744073709551615"}, flat(64)},
      {DataType::float16(), {"-1.5", "0", "65504"}, flat(16)},
      {DataType::float32(), {"-1.25", "0", "3.5e38"}, flat(32)},
      {DataType::float64(), {"-1e300", "0.1", "5e-324"}, flat(64)},
      {DataType::date32(), {"-719162", "0", "2932896"}, flat(32)},
      {DataType::date64(), {"-86400000", "0", "86400000"}, flat(64)},
      {DataType::time32(TimeUnit::kMillisecond), {"0", "1", "86399999"}, flat(32)},
      {DataType::time64(TimeUnit::kNanosecond), {"0", "1", "86399999999999"}, flat(64)},
      {DataType::timestamp(TimeUnit::kMicrosecond), {"-1", "0", "1735689600000000"}, flat(64)},
      {DataType::duration(TimeUnit::kSecond), {"-5", "0", "5"}, flat(64)},
      {DataType::decimal128(38, 2),
       {R"("-1.25")", R"("0.00")", R"("999999999999999999999999999999999999.99")"},
       flat(128)},
      {DataType::decimal256(76, 0),
       {R"("-1")", R"("0")", R"("123456789012345678901234567890123456789")"},
       flat(256)},
      {DataType::interval(arrow::IntervalUnit::kDayTime),
       {"[1, 2]", "[0, 0]", "[-3, 86399999]"},
       flat(64)},
      {DataType::fixed_size_binary(5),
       {R"("abcde")", R"("\u0000\u0001xyz")", R"("zzzzz")"},
       flat(40)},
      {DataType::fixed_size_list(Field("item", pair, false), 3),
       {"[[1, 2], [3, 4], [5, 6]]", "[[0, 0], [0, 0], [0, 0]]", "[[-1, -2], [-3, -4], [-5, -6]]"},
       "Nullable(NoNulls, FixedSizeList(3, Nullable(NoNulls, FixedSizeList(2, " + flat(16) +
           "))))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.to_string());
    const DataType type =
        DataType::struct_({Field("x", c.type, false), Field("n", DataType::int32(), false)});
    // The value of x repeats every three rows, so n holds the row number; without it, a read
    // shifted by three rows would go unnoticed.
    std::string json = "[";
    for (int r = 0; r < 90; ++r) {
      json += fmt::format("{}{{\"x\": {}, \"n\": {}}}", r ? "," : "", c.values[r % 3], r);
    }
    auto full = json_array(type, json + "]");
    MemoryFile file = write_file(Field("s", type, false, kPacked), full, 40, {600, 1 << 20});
    ASSERT_EQ(file.columns.size(), 1u);
    ASSERT_GT(file.columns[0].pages.size(), 1u);
    EXPECT_EQ(file.columns[0].pages[0].encoding->to_string(),
              fmt::format("PackedStruct([{}, {}])", c.inner, flat(32)));
    expect_rows(file, full, RowSelection::ranges({{0, 90}}), 32);
    // With writes of 40, 40 and 10 rows, the range 39 to 41 crosses the first write edge, and 88
    // to 90 ends with the last row of the short page.
    expect_rows(file, full, RowSelection::ranges({{1, 3}, {39, 41}, {88, 90}}), 4);
    // Only the descriptions in memory are replaced; the bytes of the file stay the same. This has
    // to come after the reads above, which are meant to use the descriptions the writer gave.
    for (auto& page : file.columns[0].pages) page.encoding = bare_children(*page.encoding);
    EXPECT_EQ(file.columns[0].pages[0].encoding->to_string().find("Nullable"), std::string::npos);
    expect_rows(file, full, RowSelection::indices({89, 0, 45, 45}), 3);
  }
}

// Refusals come at two moments. A child whose type can never be packed fails when the writer is
// made; one that depends on the data, or that fails only while packing, gets through that step and
// is refused by the write.
TEST(PackedStruct, ChildrenThatAreNotWholeByteValuesAreRefused) {
  const char* kNotFixed =
      "Packed struct encoder currently only implemented for fixed-width data blocks";
  // The items are nullable here, unlike the list children that round trip above. The null is
  // inside the list value, not in the child column itself, and so meets a different message than a
  // null int32.
  const DataType ints = DataType::fixed_size_list(Field("item", DataType::int32(), true), 2);
  struct Case {
    DataType child;
    const char* value;
    std::string error;
    bool by_type;  // refused by its type alone, when the encoder is made
  };
  // The null int32 shares its message with utf8: once nulls are present the child's block is no
  // longer a plain fixed-width one, whatever its type. Bool is fixed-width but one bit wide, so it
  // gets as far as the step that joins bytes and fails there.
  const Case cases[] = {
      {DataType::utf8(), R"("abc")", kNotFixed, true},
      {DataType::int32(), "null", kNotFixed, false},
      // A nested struct packs into bytes whose place a reader cannot find from the types.
      {DataType::struct_({Field("a", DataType::int32(), false)}), R"({"a": 1})", kNotFixed, true},
      {ints, "[1, null]", "Packed struct encoder cannot pack nullable fixed-width data blocks",
       false},
      {DataType::boolean(), "true",
       "TorvoBuffer::zip_into_one only supports full-byte buffers currently and received a "
       "buffer with 1 bits per value",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.child.to_string());
    const DataType type =
        DataType::struct_({Field("n", DataType::int64(), false), Field("x", c.child, true)});
    auto schema = arrow::Schema::make({Field("s", type, false, kPacked)});
    // A budget of one byte makes the single row below encode during write, so the error comes back
    // from that call and not only at the end of the file.
    auto writer = MemoryFileWriter::make(schema, EncoderOptions{1, 1 << 20});
    if (c.by_type) {
      ASSERT_FALSE(writer.has_value());
      EXPECT_NE(writer.error().to_string().find(c.error), std::string::npos)
          << writer.error().to_string();
      continue;
    }
    ASSERT_TRUE(writer.has_value());
    // Doubled braces are literal braces for fmt. The value null gives the text [{"n": 1, "x":
    // null}].
    auto rows = json_array(type, fmt::format(R"([{{"n": 1, "x": {}}}])", c.value));
    auto st = writer->write(arrow::RecordBatch::make_unchecked(schema, {rows}, 1));
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().to_string().find(c.error), std::string::npos) << st.error().to_string();
  }
}

// A null struct cannot be stored, plain or packed, nor a null child of a packed one: the write is
// refused, naming what it cannot store.
TEST(FieldEncoders, NullStructsAreRefusedNotLost) {
  // The field and its child are both declared nullable, so the schema itself is accepted and the
  // writer is made without error. It is the nulls found in the data that are refused, when the
  // batch is written.
  const DataType type = DataType::struct_({Field("a", DataType::int32(), true)});
  struct Case {
    const char* name;
    bool packed;
    const char* json;
    const char* error;
  };
  // The plain struct names the field and counts its nulls, one in this case. The packed one has
  // its own message for null structs, which also covers a batch of nothing but nulls, while a null
  // child is reported like any child that is not fixed-width.
  const Case cases[] = {
      {"plain, a null struct", false, R"([{"a": 1}, null, {"a": 3}])",
       "struct field s holds 1 null structs"},
      {"packed, a null struct", true, R"([{"a": 1}, null, {"a": 3}])",
       "a packed struct column cannot hold null structs"},
      {"packed, every struct null", true, "[null, null, null]",
       "a packed struct column cannot hold null structs"},
      {"packed, a null child", true, R"([{"a": 1}, {"a": null}, {"a": 3}])",
       "Packed struct encoder currently only implemented for fixed-width data blocks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto schema =
        arrow::Schema::make({Field("s", type, true, c.packed ? kPacked : arrow::Metadata{})});
    auto writer = MemoryFileWriter::make(schema, EncoderOptions{1, 1 << 20});
    ASSERT_TRUE(writer.has_value());
    auto st =
        writer->write(arrow::RecordBatch::make_unchecked(schema, {json_array(type, c.json)}, 3));
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().to_string().find(c.error), std::string::npos) << st.error().to_string();
  }
}

const arrow::Metadata kBlob = {{"torvo-encoding:blob", "true"}};

// Nulls first, in the middle and last, empty values, and one value far above a page.
ArrayRef blob_values(int rows) {
  std::string json = "[";
  for (int r = 0; r < rows; ++r) {
    std::string v;
    // The order of the tests matters where the conditions meet: row 31 leaves 3 when divided by 7
    // and 1 when divided by 5, and is null because that is asked first. With 3 rows the result is
    // null, empty, null, and the large value never appears.
    if (r == 0 || r == rows - 1 || r % 7 == 3) {
      v = "null";
    } else if (r % 5 == 1) {
      v = "\"\"";
    } else {
      // Ordinary lengths run from 1 to 90, with the letter following the row, so row 2 is three
      // times the letter c. With 157 rows the 300000-byte value falls on row 78, which is neither
      // null nor empty by the tests above.
      v = "\"" +
          std::string(r == rows / 2 ? 300000 : static_cast<size_t>(r % 90 + 1),
                      static_cast<char>('a' + r % 26)) +
          "\"";
    }
    json += (r ? "," : "") + v;
  }
  return json_array(DataType::large_binary(), json + "]");
}

TEST(Blob, ValuesRoundTripFromOutOfLineBuffers) {
  // One row is a single null and three rows are null, empty, null, so neither has any bytes to
  // store apart from its descriptions. Only the 157-row array has values of real length.
  for (int rows : {1, 3, 157}) {
    auto full = blob_values(rows);
    const MemoryFile file =
        write_file(Field("b", DataType::large_binary(), true, kBlob), full, 40, {1500, 1 << 20});
    ASSERT_EQ(file.columns.size(), 1u);
    // The page itself holds just the packed position and size of each value; the bytes lie
    // elsewhere in the file. This keeps a 300000-byte value out of a page whose budget is 1500.
    for (const auto& page : file.columns[0].pages) {
      EXPECT_NE(page.encoding->as<PackedStructEncoding>(), nullptr) << page.encoding->to_string();
    }
    const auto n = static_cast<uint64_t>(rows);
    expect_rows(file, full, RowSelection::ranges({{0, n}}), 16);
    if (rows > 100) {
      // Rows 39 and 40 lie on the two sides of a write edge. The second range starts at the large
      // value in row 78 and ends with the null in the last row.
      expect_rows(file, full, RowSelection::ranges({{39, 41}, {78, 157}}), 25);
      // Reads the last row, the large one and the first, then row 5 twice, with batches of two
      // that mix nulls and values.
      expect_rows(file, full, RowSelection::indices({156, 78, 0, 5, 5}), 2);
    }
  }
}

// Values of 64, 65 and 1 bytes lie 64 and 128 bytes apart; a null is (1, 0), an empty (0, 0).
TEST(Blob, DescriptionsAreAlignedPositions) {
  auto values =
      json_array(DataType::large_binary(), "[\"" + std::string(64, 'x') + "\", null, \"\", \"" +
                                               std::string(65, 'y') + "\", \"z\"]");
  const MemoryFile file =
      write_file(Field("b", DataType::large_binary(), true, kBlob), values, 5, {1 << 20, 1 << 20});
  const DataType description = DataType::struct_(
      {Field("position", DataType::uint64(), false), Field("size", DataType::uint64(), false)});
  // Reads the same bytes under another schema. With the column declared as a packed struct of two
  // uint64 fields, the reader hands out the stored pairs and does not follow them to the values.
  // The original is copied so that only the schema of the copy changes.
  MemoryFile as_descriptions = file;
  as_descriptions.schema = arrow::Schema::make({Field("b", description, false, kPacked)});
  auto batches = read_file(as_descriptions, {{0, 5}}, 5);
  ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
  const auto& st = (*batches)[0].column(0)->as<arrow::StructArray>();
  // These point into arrays owned by the batches above, which have to stay alive until the last
  // check.
  const auto* pos = st.field(0)->as<arrow::UInt64Array>().raw_values();
  const auto* size = st.field(1)->as<arrow::UInt64Array>().raw_values();
  EXPECT_EQ(pos[1], 1u);
  EXPECT_EQ(size[1], 0u);
  EXPECT_EQ(pos[2], 0u);
  EXPECT_EQ(size[2], 0u);
  // Checked relative to the first value, so the test does not fix where in the file that value
  // begins. The 64-byte value fills its step exactly; the 65-byte one is rounded up to 128.
  EXPECT_EQ(pos[3], pos[0] + 64);
  EXPECT_EQ(pos[4], pos[3] + 128);
  EXPECT_EQ(size[0], 64u);
  EXPECT_EQ(size[3], 65u);
  EXPECT_EQ(size[4], 1u);
}

// A damaged description is refused as a corrupt page, naming its row and column, when its
// bytes would end past the file, however far (sizes up to 2^64 - 1, positions past the end);
// one that ends exactly at the file's end reads those bytes.
TEST(Blob, DescriptionsPastTheFileAreRefused) {
  // Changes only the description of the second value, and leaves the first intact, so the error
  // has to name row 1 and not merely the column.
  auto values = json_array(DataType::large_binary(), R"(["abc", "defg"])");
  const MemoryFile file =
      write_file(Field("b", DataType::large_binary(), true, kBlob), values, 2, {1 << 20, 1 << 20});
  ASSERT_EQ(file.columns.size(), 1u);
  ASSERT_EQ(file.columns[0].pages.size(), 1u);
  // The single buffer of the page, and thus where the descriptions lie in the file. The size
  // checked next, 2 rows of 16 bytes, is what the byte offsets further down rest on.
  const BufferPosition descriptions = file.columns[0].pages[0].buffers.at(0);
  ASSERT_EQ(descriptions.size, 32u);  // two packed (position, size) rows
  const auto file_size = static_cast<uint64_t>(file.bytes->size());
  for (const auto& c : testing::damaged_blob_ranges(file_size, "its byte range overflows")) {
    SCOPED_TRACE(fmt::format("({}, {}) in a file of {} bytes", c.position, c.size, file_size));
    // A fresh copy per case, so damage from one case does not carry over into the next.
    std::vector<uint8_t> bytes(file.bytes->data(), file.bytes->data() + file_size);
    // Row 1's description: its position, then its size.
    std::memcpy(bytes.data() + descriptions.position + 16, &c.position, 8);
    // Row 1 begins 16 bytes into the descriptions, and its size follows 8 bytes after its
    // position, at 24. The values are copied in the machine's byte order, which has to be the
    // little-endian order of the file.
    std::memcpy(bytes.data() + descriptions.position + 24, &c.size, 8);
    MemoryFile damaged = file;
    damaged.bytes = arrow::Buffer::from_vector(bytes);
    auto batches = read_file(damaged, {{0, 2}}, 2);
    // No expected error means the range still ends inside the file. The value expected is then
    // whatever the altered file holds at that place, so it is taken from the same bytes and not
    // from the original text.
    if (c.error == nullptr) {
      ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
      const auto& got = (*batches)[0].column(0)->as<arrow::LargeBinaryArray>();
      EXPECT_EQ(got.value(0), "abc");
      EXPECT_EQ(got.value(1),
                std::string_view(reinterpret_cast<const char*>(bytes.data()) + c.position, c.size));
      continue;
    }
    ASSERT_FALSE(batches.has_value());
    const std::string text = batches.error().to_string();
    EXPECT_NE(text.find(fmt::format("corrupt file data file page: the blob of row 1 of "
                                    "column 0 ({} bytes at {})",
                                    c.size, c.position)),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
  }
}

// The blob key on a utf8 field passes when the writer is made, and the type is refused only when
// the first array arrives, unlike the packed children that are refused by type.
TEST(Blob, OnlyLargeBinaryValuesAreTaken) {
  auto schema = arrow::Schema::make({Field("b", DataType::utf8(), true, kBlob)});
  auto writer = MemoryFileWriter::make(schema);
  ASSERT_TRUE(writer.has_value());
  auto st = writer->write(
      arrow::RecordBatch::make_unchecked(schema, {json_array(DataType::utf8(), R"(["a"])")}, 1));
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().to_string().find("Expected large_binary and received Utf8"),
            std::string::npos)
      << st.error().to_string();
}

// Gives the debug text of the encoder picked for one array, which shows the whole tree of nested
// encoders in one string. On failure it records the error and returns an empty string, since a
// function that returns a value cannot use ASSERT.
std::string chosen(const ArrayRef& array, arrow::Metadata metadata = {},
                   TorvoFileVersion version = TorvoFileVersion::kV2_0) {
  CoreArrayEncodingStrategy strategy(version);
  auto enc = strategy.create_array_encoder({array}, Field("f", array->type(), true, metadata));
  EXPECT_TRUE(enc.has_value());
  return enc.has_value() ? (*enc)->debug_text() : "";
}

constexpr std::string_view kBasic = "BasicEncoder { values_encoder: ValueEncoder }";
// These strings are built from one another when the program starts, in the order they are written,
// so kBinary has to stay above kDictionary.
const std::string kBinary =
    fmt::format("BinaryEncoder {{ indices_encoder: {}, compression_config: None }}", kBasic);
const std::string kDictionary =
    fmt::format("DictionaryEncoder {{ indices_encoder: {}, items_encoder: {} }}", kBasic, kBinary);

TEST(EncoderSelection, DecisionRules) {
  // A value left in the environment would move the threshold and change which of the string cases
  // below become dictionaries.
  unsetenv("TORVO_DICT_ENCODING_THRESHOLD");
  struct Case {
    const char* what;
    ArrayRef array;
    arrow::Metadata metadata;
    std::string want;
  };
  // The string entries sit on both sides of the limits. A dictionary needs at least 100 rows and
  // fewer than 100 distinct strings: 99 rows of one string stay binary, 100 rows of 99 strings
  // become a dictionary, and 100 rows of 100 do not. Large utf8 and binary stay binary even with
  // 10 distinct values. A level that is no number is dropped while its scheme is kept, and a
  // scheme in capitals is not recognised.
  const Case cases[] = {
      {"int32", random_array(DataType::int32(), 50, 1), {}, std::string(kBasic)},
      {"bool", random_array(DataType::boolean(), 50, 1), {}, std::string(kBasic)},
      {"float64", random_array(DataType::float64(), 50, 1), {}, std::string(kBasic)},
      {"fixed size binary",
       random_array(DataType::fixed_size_binary(4), 50, 1),
       {},
       std::string(kBasic)},
      {"1000 rows of 10 strings", strings(1000, 10), {}, kDictionary},
      {"99 rows (under the threshold)", strings(99, 1), {}, kBinary},
      {"100 rows of 99 strings", strings(100, 99), {}, kDictionary},
      {"100 rows of 100 strings", strings(100, 100), {}, kBinary},
      {"1000 rows of 500 strings", strings(1000, 500), {}, kBinary},
      {"large utf8", strings(1000, 10, DataType::large_utf8()), {}, kBinary},
      {"binary", strings(1000, 10, DataType::binary()), {}, kBinary},
      {"zstd level 3",
       strings(10, 10),
       {{"torvo-encoding:compression", "zstd"}, {"torvo-encoding:compression-level", "3"}},
       fmt::format(
           "BinaryEncoder {{ indices_encoder: {}, compression_config: Some(CompressionConfig "
           "{{ scheme: zstd, level: Some(3) }}) }}",
           kBasic)},
      {"zstd bad level",
       strings(10, 10),
       {{"torvo-encoding:compression", "zstd"}, {"torvo-encoding:compression-level", "abc"}},
       fmt::format(
           "BinaryEncoder {{ indices_encoder: {}, compression_config: Some(CompressionConfig "
           "{{ scheme: zstd, level: None }}) }}",
           kBasic)},
      {"fsst",
       strings(10, 10),
       {{"torvo-encoding:compression", "fsst"}},
       fmt::format("FsstArrayEncoder {{ inner_encoder: {} }}", kBinary)},
      {"ZSTD in capitals", strings(10, 10), {{"torvo-encoding:compression", "ZSTD"}}, kBinary},
      {"fixed size list",
       random_array(DataType::fixed_size_list(DataType::float32(), 128), 3, 1),
       {},
       fmt::format("BasicEncoder {{ values_encoder: FslEncoder {{ items_encoder: {}, dimension: "
                   "128 }} }}",
                   kBasic)},
      {"dictionary column",
       random_array(DataType::dictionary(DataType::int16(), DataType::utf8()), 20, 1),
       {},
       fmt::format("AlreadyDictionaryEncoder {{ indices_encoder: {}, items_encoder: {} }}", kBasic,
                   kBinary)},
      {"struct of int32 and utf8",
       random_array(DataType::struct_(
                        {Field("a", DataType::int32(), true), Field("b", DataType::utf8(), true)}),
                    20, 1),
       {},
       fmt::format("PackedStructEncoder {{ inner_encoders: [{}, {}] }}", kBasic, kBinary)},
      {"struct of a fixed size list",
       random_array(
           DataType::struct_({Field("a", DataType::fixed_size_list(DataType::float32(), 3), true)}),
           20, 1),
       {},
       fmt::format("PackedStructEncoder {{ inner_encoders: [BasicEncoder {{ values_encoder: "
                   "FslEncoder {{ items_encoder: {}, dimension: 3 }} }}] }}",
                   kBasic)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chosen(c.array, c.metadata), c.want) << c.what;
  }
}

// Checks the choices that depend on the file version, by asking for the same kind of array under
// different versions. Under 2.0 and under the stable alias small integers stay at full width.
TEST(EncoderSelection, BitPackingFromVersion21) {
  auto bitpacked = [](int width, const char* type) {
    return fmt::format(
        "BitpackedForNonNegArrayEncoder {{ compressed_bit_width: {}, original_data_type: {} }}",
        width, type);
  };
  struct Case {
    const char* what;
    ArrayRef array;
    TorvoFileVersion version;
    std::string want;
  };
  const auto v20 = TorvoFileVersion::kV2_0;
  const auto stable = TorvoFileVersion::kStable;
  const auto v21 = TorvoFileVersion::kV2_1;
  // The width is the number of bits of the largest valid value: 5 needs 3, 8 needs 4, and 2^40
  // needs 41. With only zeros or only nulls it is 1, never 0, and a negative value makes it the
  // full width, 8 for int8. Binary of one width becomes fixed-size only when the valid values
  // share a length above zero; nulls do not count.
  const Case cases[] = {
      {"int32 0..5 under 2.0", json_array(DataType::int32(), "[0,1,2,3,4,5]"), v20,
       std::string(kBasic)},
      {"int32 0..5 under stable", json_array(DataType::int32(), "[0,1,2,3,4,5]"), stable,
       std::string(kBasic)},
      {"int32 0..5", json_array(DataType::int32(), "[0,1,2,3,null,5]"), v21, bitpacked(3, "Int32")},
      {"int32 0..8", json_array(DataType::int32(), "[8,1]"), v21, bitpacked(4, "Int32")},
      {"all zeros", json_array(DataType::int16(), "[0,0,0]"), v21, bitpacked(1, "Int16")},
      {"all null", json_array(DataType::int16(), "[null,null]"), v21, bitpacked(1, "Int16")},
      {"int8 with -1", json_array(DataType::int8(), "[3,-1]"), v21, bitpacked(8, "Int8")},
      {"uint64 2^40", json_array(DataType::uint64(), "[1099511627776, 7]"), v21,
       bitpacked(41, "UInt64")},
      {"float64", json_array(DataType::float64(), "[1.5]"), v21, std::string(kBasic)},
      {"binary of one width", json_array(DataType::binary(), "[\"abcd\", null, \"wxyz\"]"), v21,
       fmt::format("BasicEncoder {{ values_encoder: FixedSizeBinaryEncoder {{ bytes_encoder: {}, "
                   "byte_width: 4 }} }}",
                   kBasic)},
      {"binary of one width under 2.0", json_array(DataType::binary(), "[\"abcd\", \"wxyz\"]"), v20,
       kBinary},
      {"an empty valid value", json_array(DataType::binary(), "[\"abcd\", \"\"]"), v21, kBinary},
      {"lengths 4 and 5", json_array(DataType::utf8(), "[\"abcd\", \"abcde\"]"), v21, kBinary},
      {"all null binary", json_array(DataType::binary(), "[null, null]"), v21, kBinary},
      {"dictionary indices", strings(1000, 20), v21,
       fmt::format("DictionaryEncoder {{ indices_encoder: {}, items_encoder: {} }}",
                   bitpacked(8, "UInt8"), kBinary)},
  };
  // The last case expects a dictionary for 20 distinct strings, which holds only under the default
  // threshold.
  unsetenv("TORVO_DICT_ENCODING_THRESHOLD");
  for (const auto& c : cases) EXPECT_EQ(chosen(c.array, {}, c.version), c.want) << c.what;
}

TEST(EncoderSelection, AutomaticFsstAbove4MiB) {
  // 2.1 only, Utf8/Binary only, strictly more than 4,194,304 bytes of buffers.
  std::vector<std::string> values(70000, std::string(64, 'x'));
  // The number at the end makes the strings distinct, so that a dictionary is no candidate and the
  // choice is between binary and FSST alone. The text is 70000 * 64 = 4480000 bytes before these
  // digits, already above the limit.
  for (size_t i = 0; i < values.size(); ++i) values[i] += std::to_string(i);
  auto big = arrow::StringArray::from_values(values);
  ASSERT_GT(big->buffer_memory_size(), 4194304);
  auto small = big->slice(0, 100);
  const std::string fsst = fmt::format("FsstArrayEncoder {{ inner_encoder: {} }}", kBinary);
  EXPECT_EQ(chosen(big, {}, TorvoFileVersion::kV2_1), fsst);
  // The same array under 2.0 stays binary, so size alone does not bring in FSST there.
  EXPECT_EQ(chosen(big, {}, TorvoFileVersion::kV2_0), kBinary);
  // A slice reports the memory of the buffers it shares.
  EXPECT_EQ(chosen(small, {}, TorvoFileVersion::kV2_1), fsst);
  // Holds the same 100 strings as the slice, but in buffers of their own with 6590 bytes of text,
  // so here the small size counts. With 100 rows of 100 distinct strings it is no dictionary
  // either.
  auto compact = arrow::StringArray::from_values({values.begin(), values.begin() + 100});
  EXPECT_EQ(chosen(compact, {}, TorvoFileVersion::kV2_1), kBinary);
}

// Sets the variable anew for each case and looks only at whether a dictionary is chosen. The
// default of 100 is seen indirectly: with 10 distinct strings, a text that is not accepted as a
// number still gives a dictionary.
TEST(EncoderSelection, ThresholdVariable) {
  struct Case {
    const char* value;
    ArrayRef array;
    bool dictionary;
  };
  // Letters, a minus sign, an empty text and a number too large for 64 bits fall back to the
  // default, while a leading plus is accepted. The limit itself is excluded: under 20, 19 strings
  // give a dictionary and 20 do not. Under 0 one string is already too many, but an array of nulls
  // has no string to count.
  const Case cases[] = {
      {"abc", strings(1000, 10), true},
      {"-5", strings(1000, 10), true},
      {"", strings(1000, 10), true},
      {"99999999999999999999999", strings(1000, 10), true},
      {"+20", strings(1000, 19), true},
      {"+20", strings(1000, 20), false},
      {"0", strings(1000, 1), false},
      {"0", json_array(DataType::utf8(), "[null, null]"), true},
      // Above 255 distinct strings a page cannot index them in one byte.
      {"1000", strings(1000, 255), true},
      {"1000", strings(1000, 256), false},
  };
  for (const auto& c : cases) {
    setenv("TORVO_DICT_ENCODING_THRESHOLD", c.value, 1);
    const std::string got = chosen(c.array);
    EXPECT_EQ(got == kDictionary, c.dictionary) << "threshold '" << c.value << "': " << got;
  }
  // The variable belongs to the process and would otherwise reach later tests. The loop uses
  // EXPECT, which does not return early, so this line is reached even after a failed case.
  unsetenv("TORVO_DICT_ENCODING_THRESHOLD");
}

TEST(EncoderSelection, DictionaryPagesRoundTrip) {
  unsetenv("TORVO_DICT_ENCODING_THRESHOLD");
  // Six rows are too few for a dictionary, so the array is repeated 40 times to 240 rows. It has
  // three distinct strings, b, a and the empty one; the null is kept in the keys and is not a
  // dictionary item, hence the count of 3 below.
  auto full = json_array(DataType::utf8(), "[\"b\", null, \"a\", \"b\", \"\", \"a\"]");
  std::vector<ArrayRef> parts;
  for (int i = 0; i < 40; ++i) parts.push_back(full);
  auto many = arrow::compute::concat(parts);
  ASSERT_TRUE(many.has_value());
  auto file = write_file(Field("s", DataType::utf8(), true), *many, 240, EncoderOptions{});
  ASSERT_NE(file.columns[0].pages[0].encoding->as<DictionaryEncoding>(), nullptr);
  EXPECT_EQ(file.columns[0].pages[0].encoding->as<DictionaryEncoding>()->num_dictionary_items, 3u);
  expect_ranges(file, *many, {{0, 240}}, 100);
  expect_ranges(file, *many, {{1, 2}, {7, 30}}, 5);
}

// A narrow read of a small dictionary page reads its dictionary once per decode plan: later reads
// through the plan read only the keys, and still give each page's own strings, in any order of
// pages and rows. A dictionary too big to keep (or a fresh plan) is read again every time.
TEST(EncoderSelection, SmallDictionariesAreReadOncePerPlan) {
  unsetenv("TORVO_DICT_ENCODING_THRESHOLD");
  // Pages of 250 rows, each with strings of its own: 4 of them in the first pages, 50 long ones
  // (far past what is kept) in the last.
  std::string json = "[";
  // Rows 0 to 249 use p0-0 to p0-3, the next two pages use p1 and p2, and the last has 50 strings
  // padded to 40 characters. As the page number is part of the string, a dictionary taken from the
  // wrong page gives visibly wrong values.
  for (size_t i = 0; i < 1000; ++i) {
    const size_t page = i / 250;
    json += i ? "," : "";
    json += page < 3 ? fmt::format("\"p{}-{}\"", page, i % 4) : fmt::format("\"{:040}\"", i % 50);
  }
  const ArrayRef full = json_array(DataType::utf8(), json + "]");
  // A page per write of 250 rows.
  EncoderOptions options;
  // One byte is less than any write holds, so the four writes of 250 rows become four pages, as
  // checked next.
  options.column_cache_bytes = 1;
  auto file = write_file(Field("s", DataType::utf8(), true), full, 250, options);
  ASSERT_EQ(file.columns[0].pages.size(), 4u);
  for (const auto& page : file.columns[0].pages) {
    ASSERT_NE(page.encoding->as<DictionaryEncoding>(), nullptr) << page.encoding->to_string();
  }
  // Reads `rows` through `plan`, checks them, and gives the bytes the read took from the file.
  auto read = [&](const std::shared_ptr<const DecodeBatchScheduler>& plan,
                  std::vector<uint64_t> rows) -> uint64_t {
    // The store and the scheduler are made anew in each call, so the byte count returned at the
    // end covers this read alone. Only the plan is carried from one call to the next, and so only
    // the plan can hold a dictionary that was read before.
    auto store = io::ObjectStore::memory();
    const auto path = io::ObjectPath::from_lenient("data/file.torvo");
    EXPECT_TRUE(store->put(path, file.bytes->span<uint8_t>()).has_value());
    auto config = io::SchedulerConfig::for_io_parallelism(*store);
    auto scheduler = io::ScanScheduler::make(store, *config);
    io::CachedFileSize size(static_cast<uint64_t>(file.bytes->size()));
    auto opened = (*scheduler)->open_file(path, size);
    EXPECT_TRUE(opened.has_value());
    auto io = std::make_shared<const io::TorvoEncodingsIo>(
        io::TorvoEncodingsIo{std::move(*opened), kWholeReads});
    BatchDecodeStream stream(plan, io, RowSelection::indices(rows), 4096);
    size_t at = 0;
    while (true) {
      auto batch = stream.next();
      EXPECT_TRUE(batch.has_value()) << batch.error().to_string();
      // Ends on an error as well as at the end of the stream; after an error the batch must not be
      // touched, and the row count below then fails too.
      if (!batch || !*batch) break;
      const ArrayRef& got = (*batch)->column(0);
      for (int64_t i = 0; i < got->length(); ++i, ++at) {
        // The running index goes on across batches, so an output row is compared with the row
        // asked for at that place, also when the rows are out of order.
        EXPECT_TRUE(got->range_equals(*full, i, static_cast<int64_t>(rows[at]), 1))
            << "row " << rows[at] << ": " << got->slice(i, 1)->to_string();
      }
    }
    EXPECT_EQ(at, rows.size());
    return (*scheduler)->statistics().bytes_read;
  };
  // A plan from here has not read anything yet, which gives the cost of a first read to compare
  // with.
  auto make_plan = [&] {
    auto plan = DecodeBatchScheduler::make(file.schema, file.columns);
    EXPECT_TRUE(plan.has_value());
    return *plan;
  };
  struct Case {
    const char* name;
    std::vector<uint64_t> rows;
    bool kept;  // the pages read keep their dictionaries
  };
  // With 250 rows a page, row 7 is in the first page, rows 600, 3, 251, 499 and 0 touch the third,
  // first and second, and row 900 is in the fourth, whose dictionary is too large to keep.
  const Case cases[] = {
      {"one row of the first page", {7}, true},
      {"rows of the first three pages, out of order", {600, 3, 251, 499, 0}, true},
      {"a row of the page of long strings", {900}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = make_plan();
    const uint64_t first = read(plan, c.rows);
    const uint64_t again = read(plan, c.rows);
    // A fresh plan costs as much as the first read did, which shows that the kept dictionaries
    // belong to the plan and not to something shared by the whole process.
    EXPECT_EQ(read(make_plan(), c.rows), first);
    if (c.kept) {
      // Less but not nothing: the keys of the rows are still read from the file.
      EXPECT_LT(again, first);
    } else {
      EXPECT_EQ(again, first);
    }
    // Every other page through the same plan still reads as its own strings.
    read(plan, {999, 500, 1, 260, 750});
  }
}

// ---- damaged files
// -------------------------------------------------------------------------------

struct Damaged {
  const char* what;
  DataType type;
  arrow::Metadata metadata = {};
};

// Every page buffer overwritten with 0xff (or cut short) must give an error or values, never a
// crash; structural buffers (binary ends, list offsets, dictionary indices) must give an error.
TEST(DamagedPages, ErrorNotCrash) {
  // In int32 and fixed-size list pages any bit pattern is a valid value, so damage may read back
  // as odd numbers. The other entries hold positions or indices that can point outside their data.
  const Damaged cases[] = {
      {"int32", DataType::int32()},
      {"utf8", DataType::utf8()},
      {"large binary", DataType::large_binary()},
      {"list", DataType::list(DataType::int64())},
      {"fixed size list", DataType::fixed_size_list(DataType::int16(), 2)},
      {"dictionary", DataType::dictionary(DataType::int8(), DataType::utf8())},
      {"blob", DataType::large_binary(), kBlob},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto full = random_array(c.type, 300, 9, 0.1);
    const Field field("col", c.type, true, c.metadata);
    // One write of 300 rows with default options keeps the number of pages small, since the loops
    // below read the file twice for each buffer of each page.
    auto file = write_file(field, full, 300, EncoderOptions{});
    bool structural_error = false;
    for (size_t col = 0; col < file.columns.size(); ++col) {
      for (size_t p = 0; p < file.columns[col].pages.size(); ++p) {
        for (size_t b = 0; b < file.columns[col].pages[p].buffers.size(); ++b) {
          const BufferPosition pos = file.columns[col].pages[p].buffers[b];
          // The bytes are copied for each buffer, so only one buffer is damaged at a time and an
          // error comes from that one.
          auto bytes = arrow::Buffer::allocate(file.bytes->size());
          bytes.append(file.bytes->data(), file.bytes->size());
          std::memset(bytes.data() + pos.position, 0xff, pos.size);
          MemoryFile damaged{file.schema, bytes.finish(), file.columns};
          auto got = read_file(damaged, {{0, 300}}, 64);
          // Collected over the buffers of the case: overwriting a validity bitmap or the text of a
          // string may give a normal read, while an overwritten offset or index must fail. The
          // check after the loops asks for at least one failure.
          if (!got.has_value()) structural_error = true;

          MemoryFile cut = file;
          // Moves the buffer's position by the length of the file and leaves the bytes alone, so
          // the range lies past the end whatever its size. Unlike the overwritten bytes, this has
          // to fail in each case.
          cut.columns[col].pages[p].buffers[b].position +=
              static_cast<uint64_t>(file.bytes->size());
          EXPECT_FALSE(read_file(cut, {{0, 300}}, 64).has_value()) << "buffer past the file";
        }
      }
    }
    if (c.type.id() != TypeId::kInt32 && c.type.id() != TypeId::kFixedSizeList) {
      EXPECT_TRUE(structural_error);
    }
    // The descriptions still speak of the full file here, and only the bytes are cut to half, so
    // some page buffer lies beyond what is left.
    MemoryFile truncated = file;
    truncated.bytes = file.bytes->slice(0, file.bytes->size() / 2);
    EXPECT_FALSE(read_file(truncated, {{0, 300}}, 64).has_value());
  }
}

// The page's description still refers to a buffer while the page's list of buffers is empty. The
// reader has to compare the index with the list before using it, and report the file as corrupt.
TEST(DamagedPages, DescriptionNamesMissingBuffer) {
  auto full = random_array(DataType::int32(), 10, 1, 0.0);
  auto file = write_file(Field("x", DataType::int32(), true), full, 10, EncoderOptions{});
  file.columns[0].pages[0].buffers.clear();
  auto got = read_file(file, {{0, 10}}, 10);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().to_string().find("Encountered corrupt file"), std::string::npos);
}

// The first three messages are well-formed but cannot be turned into a description: a buffer that
// belongs to the column and not to the page, a constant encoding, and a compression scheme that is
// not supported.
TEST(DamagedPages, UnreadableMessagesAreRefused) {
  torvo::encodings::ArrayEncoding column_buffer;
  column_buffer.mutable_flat()->set_bits_per_value(32);
  column_buffer.mutable_flat()->mutable_buffer()->set_buffer_type(torvo::encodings::Buffer::Column);
  EXPECT_FALSE(from_proto(column_buffer).has_value());
  torvo::encodings::ArrayEncoding constant;
  constant.mutable_constant()->set_value("x");
  EXPECT_FALSE(from_proto(constant).has_value());
  torvo::encodings::ArrayEncoding bad_scheme;
  bad_scheme.mutable_flat()->mutable_compression()->set_scheme("brotli");
  EXPECT_FALSE(from_proto(bad_scheme).has_value());
  // A binary page without its bytes part parses, and is refused when its column is opened.
  torvo::encodings::ArrayEncoding partial;
  partial.mutable_binary()->mutable_indices()->mutable_flat()->set_bits_per_value(64);
  partial.mutable_binary()->mutable_indices()->mutable_flat()->mutable_buffer();
  auto parsed = from_proto(partial);
  ASSERT_TRUE(parsed.has_value());
  // One buffer of 8 bytes, enough for the single 64-bit index buffer the description names, so the
  // refusal is due to the absent bytes part and not to the buffers.
  const BufferPosition one[] = {{0, 8}};
  EXPECT_FALSE(page_scheduler_for(**parsed, one, DataType::utf8()).has_value());
}

// ---- page descriptions read from their wire form ------------------------------------------------

// What the message road gives for an ArrayEncoding's bytes: its description's stored form, or
// the error's text.
std::string by_message(const std::string& bytes) {
  // There are two places to fail: the bytes may not parse as a message, or the message may not
  // convert into a description. Both give their error as text, so a caller can compare any outcome
  // as a string.
  torvo::encodings::ArrayEncoding message;
  auto read = read_message(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                           &message);
  if (!read) return "error: " + read.error().to_string();
  auto description = from_proto(message);
  if (!description) return "error: " + description.error().to_string();
  // Serialises the description again and does not return the input, so two byte forms that mean
  // the same description compare equal.
  return to_proto(**description).SerializeAsString();
}

std::optional<std::string> by_wire(const std::string& bytes) {
  auto description =
      from_wire(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  // No value means only that this reader leaves the bytes to the message reader; it does not say
  // that they are wrong.
  if (!description) return std::nullopt;
  return to_proto(**description).SerializeAsString();
}

// Descriptions of every kind, as the writer stores them and hand-made.
std::vector<std::string> stored_descriptions() {
  std::vector<std::string> out;
  const auto utf8 = DataType::utf8();
  // The second member is the null rate. The rate 0.0 gives a page without nulls, 1.0 one with
  // nothing but nulls, and the rest a page with a validity part, so the three kinds of nullability
  // all occur.
  const std::pair<DataType, double> types[] = {
      {DataType::int32(), 0.0},
      {DataType::float64(), 0.2},
      {DataType::boolean(), 0.3},
      {utf8, 0.1},
      {DataType::fixed_size_binary(5), 0.2},
      {DataType::list(DataType::float64()), 0.2},
      {DataType::list(DataType::list(DataType::int16())), 0.1},
      {DataType::fixed_size_list(DataType::float32(), 3), 0.2},
      {DataType::struct_({Field("a", DataType::int32(), true), Field("b", utf8, true)}), 0.2},
      {DataType::dictionary(DataType::int16(), utf8), 0.1},
      {DataType::int64(), 1.0},
  };
  for (const auto& [type, nulls] : types) {
    auto full = random_array(type, 300, 5, nulls);
    auto file = write_file(Field("x", type, true), full, 100, EncoderOptions{});
    for (const auto& column : file.columns)
      for (const auto& page : column.pages)
        out.push_back(to_proto(*page.encoding).SerializeAsString());
  }
  namespace pb = torvo::encodings;
  // Put together by hand to nest the kinds deeply and to set fields to values other than their
  // defaults. A buffer that is only touched with mutable_buffer() is stored as present but empty,
  // which means page buffer 0.
  pb::ArrayEncoding rich;
  auto* some = rich.mutable_nullable()->mutable_some_nulls();
  some->mutable_validity()->mutable_bitpacked()->set_compressed_bits_per_value(1);
  some->mutable_validity()->mutable_bitpacked()->set_signed_(true);
  some->mutable_validity()->mutable_bitpacked()->mutable_buffer();
  auto* binary = some->mutable_values()->mutable_binary();
  binary->set_null_adjustment(7);
  auto* indices = binary->mutable_indices()->mutable_bitpacked_for_non_neg();
  indices->set_compressed_bits_per_value(9);
  indices->set_uncompressed_bits_per_value(64);
  indices->mutable_buffer()->set_buffer_index(2);
  auto* bytes = binary->mutable_bytes()->mutable_flat();
  bytes->set_bits_per_value(8);
  bytes->mutable_buffer()->set_buffer_index(3);
  bytes->mutable_compression()->set_scheme("zstd");
  bytes->mutable_compression()->set_level(3);
  out.push_back(rich.SerializeAsString());
  // Two inner parts of 32 and 64 bits, to check that a repeated field keeps its order and its
  // count.
  pb::ArrayEncoding packed;
  for (uint64_t bits : {32, 64}) {
    auto* inner = packed.mutable_packed_struct()->add_inner()->mutable_flat();
    inner->set_bits_per_value(bits);
    inner->mutable_buffer();
  }
  packed.mutable_packed_struct()->mutable_buffer()->set_buffer_index(1);
  out.push_back(packed.SerializeAsString());
  pb::ArrayEncoding fsst;
  // The length is given because the table begins with a zero byte, at which a plain C string would
  // end.
  fsst.mutable_fsst()->set_symbol_table(std::string("\x00\x01\xff", 3));
  fsst.mutable_fsst()->mutable_binary()->mutable_binary()->mutable_indices()->mutable_flat()
      ->mutable_buffer();
  out.push_back(fsst.SerializeAsString());
  pb::ArrayEncoding list;
  // 2^20 needs 21 bits and therefore three bytes as a varint, so a number longer than one byte is
  // read as well.
  list.mutable_list()->set_num_items(1u << 20);
  list.mutable_list()->set_null_offset_adjustment(5);
  list.mutable_list()->mutable_offsets()->mutable_flat()->mutable_compression()->set_scheme("lz4");
  list.mutable_list()->mutable_offsets()->mutable_flat()->mutable_buffer();
  out.push_back(list.SerializeAsString());
  pb::ArrayEncoding dictionary;
  dictionary.mutable_dictionary()->set_num_dictionary_items(12);
  dictionary.mutable_dictionary()->mutable_indices()->mutable_flat()->set_bits_per_value(16);
  dictionary.mutable_dictionary()->mutable_indices()->mutable_flat()->mutable_buffer();
  // Only the width of the items is set, with no part for their bytes. Both readers have to accept
  // such an incomplete description and agree on it; whether a page can be read with it is decided
  // later.
  dictionary.mutable_dictionary()->mutable_items()->mutable_fixed_size_binary()->set_byte_width(4);
  out.push_back(dictionary.SerializeAsString());
  pb::ArrayEncoding fixed_list;
  fixed_list.mutable_fixed_size_list()->set_dimension(3);
  fixed_list.mutable_fixed_size_list()->set_has_validity(true);
  // A nullable part that says there are no nulls but has no values below it, so an absent inner
  // description has to survive both ways of reading.
  fixed_list.mutable_fixed_size_list()->mutable_items()->mutable_nullable()->mutable_no_nulls();
  out.push_back(fixed_list.SerializeAsString());
  return out;
}

// Every stored description reads from its wire form as the message road reads it; and whatever
// damage its bytes take (each byte changed, cut at each length), bytes the wire road reads give
// the message road's description, the rest are left to the message road.
TEST(PageDescriptionWire, ReadsWhatTheMessageReadsAndLeavesTheRest) {
  // Counts how the damaged copies divide between the two outcomes. The checks at the end ask for
  // some of each, so the test cannot pass because the wire reader took everything or nothing.
  int read = 0, left = 0;
  for (const std::string& good : stored_descriptions()) {
    SCOPED_TRACE(by_message(good));
    auto got = by_wire(good);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, by_message(good));
    for (const std::string& bad : testing::damaged_copies(good)) {
      // When the message reader refuses the bytes this is an error text. If the wire reader
      // accepted the same bytes, its description would not match that text and the test would
      // fail, so it may never accept more than the other.
      const std::string want = by_message(bad);
      if (auto wire = by_wire(bad)) {
        ++read;
        EXPECT_EQ(*wire, want);
      } else {
        ++left;
      }
    }
  }
  EXPECT_GT(read, 0);
  EXPECT_GT(left, 0);
}

// Wire forms the parse reads by its own rules (a message field given twice is merged, a later
// oneof member replaces an earlier one, unknown fields are kept, any varint of ten bytes), or
// that it or the conversion refuses: the wire road leaves each to the message road.
TEST(PageDescriptionWire, LeavesUnusualFormsToTheMessage) {
  // Writes one length-delimited field: a tag byte, a length byte, then the body. The call with tag
  // 0x0a and the body 08 40 gives 0a 02 08 40, a field 1 of two bytes whose own field 1 is the
  // varint 64.
  auto field = [](uint8_t tag, const std::string& bytes) {
    return std::string(1, static_cast<char>(tag)) + static_cast<char>(bytes.size()) + bytes;
  };
  const std::string flat64 = field(0x0a, "\x08\x40");  // flat { bits_per_value: 64 }
  std::string deep = flat64;
  for (int i = 0; i < 40; ++i) deep = field(0x12, field(0x0a, deep));  // nullable { no_nulls }
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Texts that contain a zero byte are given with their length, since a plain literal would end at
  // the first zero. The scheme name brotli is a literal of its own because its first letter is a
  // hex digit and would be drawn into the escape before it. Several entries are valid messages
  // that merely use a form the wire reader does not take on, so the expected outcome is no value
  // and not an error.
  const Case cases[] = {
      {"flat given twice", field(0x0a, "\x08\x20") + field(0x0a, "\x12\x02\x08\x01")},
      {"a later member", flat64 + field(0x2a, "")},
      {"a field the message does not define", field(0x0a, std::string("\x08\x40\x48\x01", 4))},
      {"bits given twice", field(0x0a, "\x08\x20\x08\x40")},
      {"bits in ten bytes",
       field(0x0a, std::string("\x08\xc0\x80\x80\x80\x80\x80\x80\x80\x80\x00", 11))},
      {"bits as a fixed64", field(0x0a, std::string("\x09\x40\0\0\0\0\0\0\0", 9))},
      {"a column buffer", field(0x0a, "\x08\x40\x12\x02\x10\x01")},
      {"a scheme that is not UTF-8", field(0x0a, "\x1a\x03\x0a\x01\xff")},
      {"a scheme the engine lacks", field(0x0a,
                                          "\x1a\x08\x0a\x06"
                                          "brotli")},
      {"a level below zero",
       field(0x0a, "\x1a\x11\x0a\x04zstd\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01")},
      {"no member", ""},
      {"a member no page reads", field(0x6a, "")},
      {"two nullability members", field(0x12, field(0x0a, "") + field(0x1a, ""))},
      {"a struct with a field", field(0x2a, "\x08\x01")},
      {"a packed struct of an empty inner", field(0x4a, field(0x0a, ""))},
      {"nested deeper than the wire road goes", deep},
      {"cut", flat64.substr(0, 3)},
      {"a tag in six bytes", field(0x0a, std::string("\x88\x80\x80\x80\x80\x00\x20", 7))},
      {"a length in six bytes", std::string("\x0a\x82\x80\x80\x80\x80\x00\x08\x20", 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(by_wire(c.bytes).has_value()) << by_message(c.bytes);
  }
  // The merged and replaced forms read as the parse reads them.
  EXPECT_EQ(by_message(cases[0].bytes), by_message(field(0x0a, "\x08\x20\x12\x02\x08\x01")));
  // These checks use the first two entries of the table by position, so those must stay in front.
  // In the second, the later member has replaced the flat one completely, and what remains equals
  // that member alone.
  EXPECT_EQ(by_message(cases[1].bytes), by_message(field(0x2a, "")));
}

// Buffered arrays are copies unless the caller lets the encoders retain them; the array that
// passes the budget is encoded at once and never copied.
TEST(RetainInputArrays, BufferingCopiesUnlessAsked) {
  // Lists the reference counts of an array, its data and all the buffers below it, children
  // included, in a fixed walk. Two lists taken from the same array can thus be compared entry by
  // entry, and a count that has grown means that someone else now holds that piece.
  auto use_counts = [](const ArrayRef& a) {
    std::vector<long> out{a.use_count(), a->data().use_count()};
    // A std::function held by name, because the lambda has to call itself for the children.
    std::function<void(const arrow::ArrayData&)> walk = [&](const arrow::ArrayData& d) {
      for (const auto& b : d.buffers) {
        if (b) out.push_back(b.use_count());
      }
      for (const auto& c : d.children) walk(*c);
    };
    walk(*a->data());
    return out;
  };
  const DataType list_type = DataType::list(DataType::utf8());
  for (const bool retain : {false, true}) {
    SCOPED_TRACE(retain);
    for (const ArrayRef& array : {json_array(DataType::int32(), "[1, null, 3]"),
                                  json_array(list_type, R"([["a", "bc"], null, [], ["d"]])")}) {
      const auto before = use_counts(array);
      CoreFieldEncodingStrategy strategy;
      ColumnIndexCounter counter;
      // Both budgets are 1 MiB, far above these few values, so the array is held back and no page
      // comes out. The third setting lets the encoder keep the caller's buffers.
      EncoderOptions options{1 << 20, 1 << 20, retain};
      auto encoder =
          strategy.create_field_encoder(Field("f", array->type(), true), counter, options);
      ASSERT_TRUE(encoder.has_value());
      OutOfLineBuffers external(0);
      auto pages = (*encoder)->maybe_encode(array, external);
      ASSERT_TRUE(pages.has_value());
      EXPECT_TRUE(pages->empty());  // buffered
      // Taken while the encoder is still alive, since whatever it has kept is released when it
      // goes away.
      const auto after = use_counts(array);
      ASSERT_EQ(before.size(), after.size());
      bool any_shared = false;
      for (size_t i = 0; i < before.size(); ++i) any_shared |= after[i] > before[i];
      // Without the setting not a single count may have grown, as one shared buffer would already
      // tie the caller's memory to the encoder. With it, at least one must have.
      EXPECT_EQ(any_shared, retain);
    }
  }
  // The 24 bytes of three int64 values pass the budget of one byte at once. The array comes back
  // as the very same object, which the pointer comparison shows, although keeping inputs was not
  // allowed.
  ArrayAccumulator over_budget(1, false);
  auto big = json_array(DataType::int64(), "[1, 2, 3]");
  auto out = over_budget.insert(big);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ((*out)[0].get(), big.get());
}

TEST(EncoderSetup, MaxPageBytesFromTheEnvironment) {
  // 33554432 is 32 MiB, the default, and stands for each text that is not accepted. Parsing is
  // strict: a space in front, a minus sign, an exponent or a lone plus is refused, while one plus
  // before digits is fine. Zero is a valid value and does not mean the default. The largest 64-bit
  // number is accepted, and one more falls back.
  const struct {
    const char* text;  // null: unset
    uint64_t bytes;
  } kCases[] = {
      {nullptr, 33554432},
      {"", 33554432},
      {"+", 33554432},
      {"-5", 33554432},
      {" 5", 33554432},
      {" -5", 33554432},
      {"1e6", 33554432},
      {"18446744073709551616", 33554432},  // 2^64
      {"+1048576", 1048576},
      {"1048576", 1048576},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(max_page_bytes_from(c.text), c.bytes) << (c.text ? c.text : "(unset)");
  }
}

// A values encoder asked to store a block it cannot hold names the block's kind and still
// counts the buffer it had taken.
TEST(ValueEncoderInput, RefusesVariableWidthBlock) {
  // Two strings of different lengths give a block with offsets, which a values encoder has no way
  // to store. The kind is asserted first, so that the error below is known to come from that
  // block.
  auto block = from_arrow_array(json_array(DataType::utf8(), R"(["a", "bc"])"));
  ASSERT_TRUE(block.has_value());
  ASSERT_EQ(block->kind(), DataBlockKind::kVariableWidth);
  uint32_t buffer_index = 3;
  EXPECT_TORVO_ERROR(ValueEncoder().encode(std::move(*block), DataType::utf8(), &buffer_index),
                     TorvoErrorKind::kInvalidInput,
                     "Cannot encode a data block of type VariableWidth with ValueEncoder");
  // The encoder takes its buffer number before it looks at the block, so the counter goes from 3
  // to 4 even though nothing was stored.
  EXPECT_EQ(buffer_index, 4u);
}

// Encoders handed a block or a type their selection never gives them refuse it by name, with
// the page's buffer counter where they left it.
TEST(EncoderInput, RefusesWhatTheyCannotHold) {
  const auto values = std::make_shared<ValueEncoder>();
  const DataType list3 = DataType::fixed_size_list(DataType::int32(), 3);
  // 12 zero bytes are three values of 32 bits, a valid block in itself; the cases that use it fail
  // because of the type or the encoder it is paired with.
  const auto ints = [] { return fixed_width_block(arrow::Buffer::zeroed(12), 32, 3); };
  struct Case {
    const char* what;
    ArrayEncoderRef encoder;
    // A function and not a block, because encode takes the block by value and consumes it.
    std::function<DataBlock()> block;
    DataType type;
    TorvoErrorKind kind;
    std::string error;
    uint32_t counter_after;
  };
  // The last column differs by encoder: the values encoder counts its buffer before it refuses and
  // leaves 1, while the fixed-size list encoder checks the type first and the block second, before
  // it passes anything on, and leaves 0.
  const Case cases[] = {
      {"values, all null", values, [] { return all_null_block(3); }, DataType::int32(),
       TorvoErrorKind::kInvalidInput,
       "Cannot encode a data block of type AllNull with ValueEncoder", 1},
      {"values, nullable", values,
       [&] { return nullable_block(ints(), arrow::bit_util::make_bitmap(3, true)); },
       DataType::int32(), TorvoErrorKind::kInvalidInput,
       "Cannot encode a data block of type Nullable with ValueEncoder", 1},
      {"fixed-size list, another type", std::make_shared<FslEncoder>(values, 3), ints,
       DataType::int32(), TorvoErrorKind::kInternal,
       "Expected fixed size list data type and got Int32", 0},
      {"fixed-size list, a fixed-width block", std::make_shared<FslEncoder>(values, 3), ints,
       list3, TorvoErrorKind::kInternal, "Expected fixed size list data block but got FixedWidth",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t counter = 0;
    EXPECT_TORVO_ERROR(c.encoder->encode(c.block(), c.type, &counter), c.kind, c.error);
    EXPECT_EQ(counter, c.counter_after);
  }
}

// The page buffers a description names, validity before values and ends before bytes.
void named_buffers(const ArrayEncodingRef& e, std::vector<uint32_t>& out) {
  // A part the description does not have is a null reference and names no buffer, which also ends
  // the recursion.
  if (e == nullptr) return;
  if (const auto* f = e->as<FlatEncoding>()) out.push_back(f->buffer_index);
  // The order of these calls is the order the test below expects, so the numbers come out
  // ascending only if the encoder handed them out in the same order.
  if (const auto* n = e->as<NullableEncoding>()) {
    named_buffers(n->validity, out);
    named_buffers(n->values, out);
  }
  if (const auto* b = e->as<BinaryEncoding>()) {
    named_buffers(b->indices, out);
    named_buffers(b->bytes, out);
  }
}

// Every buffer an encoder places in a page takes the next number of the page's counter, in the
// order the buffers are made: a validity bitmap before the values it covers, a binary page's
// ends before its bytes; an all-null page takes none.
TEST(BufferCounter, BuffersTakeTheNextNumbersInOrder) {
  // The same encoder is nested twice: the outer one deals with the nulls of the strings, and the
  // inner one stores the ends of the strings as plain values.
  auto binary = BinaryEncoder::make(
      std::make_shared<BasicEncoder>(std::make_shared<ValueEncoder>()), std::nullopt);
  ASSERT_TRUE(binary.has_value());
  const BasicEncoder encoder(*binary);
  struct Case {
    const char* what;
    ArrayRef array;
    std::vector<uint32_t> buffers;
  };
  // The counter starts at 3, so strings without nulls take 3 for the ends and 4 for the bytes.
  // With a null the validity bitmap comes first: 3, then 4 for the ends and 5 for the bytes.
  const Case cases[] = {
      {"strings without nulls", json_array(DataType::utf8(), R"(["a", "bc"])"), {3, 4}},
      {"strings with a null", json_array(DataType::utf8(), R"(["a", null])"), {3, 4, 5}},
      {"only nulls", json_array(DataType::utf8(), "[null, null]"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto block = from_arrow_arrays({&c.array, 1}, 2, BlockRules::kPage2_0);
    ASSERT_TRUE(block.has_value());
    // Begins above 0 to show that the encoder goes on from the number it is given, as it must when
    // other buffers of the page were placed before.
    uint32_t counter = 3;
    auto encoded = encoder.encode(std::move(*block), DataType::utf8(), &counter);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().to_string();
    std::vector<uint32_t> named;
    named_buffers(encoded->encoding, named);
    EXPECT_EQ(named, c.buffers) << encoded->encoding->to_string();
    // The counter, the numbers in the description and the buffers actually produced have to agree,
    // or a description would point at another buffer than the one meant for it.
    EXPECT_EQ(counter, 3 + c.buffers.size());
    EXPECT_EQ(page_buffers(encoded->data).size(), c.buffers.size());
  }
}

}  // namespace
}  // namespace torvo::encoding
