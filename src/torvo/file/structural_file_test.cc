// Files of version 2.1 and later, written and read back through the writer and the reader:
// every type, nested three deep, with nulls and empty lists, in several pages, for any
// selection of rows.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "platform/arrow/json_array.h"
#include "torvo/file/file_writer.h"
#include "torvo/file/reading.h"
#include "torvo/file/test_util.h"

namespace torvo::file {
namespace {

using arrow::ArrayRef;
using arrow::DataType;
using arrow::TypeId;
using V = TorvoFileVersion;

// Wraps a child or column type in a field that allows nulls; fields that must not hold nulls are
// built with arrow::Field directly.
arrow::Field nullable(std::string name, DataType type) {
  return arrow::Field(std::move(name), std::move(type), true);
}

DataType list_of(DataType t) { return DataType::list(nullable("item", std::move(t))); }
DataType large_list_of(DataType t) { return DataType::large_list(nullable("item", std::move(t))); }

// Random JSON for one value of `type`; `null_every` 0 never gives null.
std::string value_json(const DataType& type, std::mt19937_64& rng, int null_every) {
  // A value is null once in `null_every` draws on average. The null type skips this draw because
  // its case below gives null whatever the setting.
  if (null_every > 0 && type.id() != TypeId::kNull && rng() % null_every == 0) return "null";
  switch (type.id()) {
    case TypeId::kNull:
      return "null";
    case TypeId::kBoolean:
      return rng() % 2 ? "true" : "false";
    case TypeId::kInt8:
      // The remainder is cast to int before the subtraction, otherwise it would wrap as an
      // unsigned number. The result covers the whole type, -128 to 127.
      return std::to_string(static_cast<int>(rng() % 256) - 128);
    case TypeId::kUInt8:
      return std::to_string(rng() % 256);
    case TypeId::kInt16:
      return std::to_string(static_cast<int>(rng() % 65536) - 32768);
    case TypeId::kUInt16:
      return std::to_string(rng() % 65536);
    case TypeId::kInt32:
    case TypeId::kDate32:
      return std::to_string(static_cast<int32_t>(rng() % 100000) - 50000);
    case TypeId::kUInt32:
      return std::to_string(static_cast<uint32_t>(rng()));
    case TypeId::kInt64:
    case TypeId::kDate64:
    case TypeId::kTimestamp:
      // The shift leaves 63 bits, so the cast cannot turn negative, and taking away 2^61 gives
      // values from -2^61 to 3 * 2^61 - 1 without overflow.
      return std::to_string(static_cast<int64_t>(rng() >> 1) - (int64_t{1} << 61));
    case TypeId::kUInt64:
      return std::to_string(rng());
    case TypeId::kFloat16:
    case TypeId::kFloat32:
    case TypeId::kFloat64:
      // A multiple of 1/64 needs at most six decimals, which is what std::to_string prints, so the
      // text is exact: 1 / 64 is 0.015625 and 99999 / 64 is 1562.484375. Half floats may still
      // round when the text is parsed.
      return std::to_string(static_cast<double>(rng() % 100000) / 64.0);
    case TypeId::kUtf8:
    case TypeId::kLargeUtf8:
    case TypeId::kBinary:
    case TypeId::kLargeBinary:
      // One letter repeated 0 to 11 times, so about one value in twelve is the empty string, which
      // must stay distinct from null.
      return "\"" + std::string(rng() % 12, static_cast<char>('a' + rng() % 26)) + "\"";
    case TypeId::kFixedSizeBinary:
      // The text has exactly byte_width characters, as a fixed-size value cannot be shorter or
      // longer.
      return "\"" +
             std::string(static_cast<size_t>(type.byte_width()),
                         static_cast<char>('a' + rng() % 26)) +
             "\"";
    case TypeId::kDecimal128:
      // Two fraction digits fit the scale of 2 used by the "dec" column, and five whole digits at
      // most keep well inside its precision of 12. A typical value is "-123.07".
      return fmt::format("\"{}.{:02}\"", static_cast<int>(rng() % 100000) - 50000, rng() % 100);
    case TypeId::kDictionary: {
      // Just four words are used, so over many rows the same dictionary entries come back again
      // and again. The quotes are part of the JSON.
      static const char* const kWords[] = {"\"ms1\"", "\"ms2\"", "\"blank\"", "\"qc\""};
      return kWords[rng() % 4];
    }
    case TypeId::kList:
    case TypeId::kLargeList: {
      std::string out = "[";
      // The length, 0 to 3, is drawn once in the loop's init, before the items draw from the same
      // generator. Zero gives an empty list, which is a different row from a null one.
      for (uint64_t i = 0, n = rng() % 4; i < n; ++i) {
        out += (i ? "," : "") + value_json(type.value_type(), rng, 5);
      }
      return out + "]";
    }
    case TypeId::kFixedSizeList: {
      std::string out = "[";
      // Writes exactly list_size items, each null about once in five; the length must not vary
      // between rows.
      for (int32_t i = 0; i < type.list_size(); ++i) {
        out += (i ? "," : "") + value_json(type.value_type(), rng, 5);
      }
      return out + "]";
    }
    case TypeId::kStruct: {
      std::string out = "{";
      for (size_t i = 0; i < type.fields().size(); ++i) {
        const auto& f = type.fields()[i];
        // A child field that is not nullable gets 0 and so never becomes null while its struct is
        // present, as the "packed" column's fields a and b require.
        out += (i ? "," : "") +
               fmt::format("\"{}\": {}", f.name(), value_json(f.type(), rng, f.nullable() ? 5 : 0));
      }
      return out + "}";
    }
    case TypeId::kMap: {
      // A map's value type is the struct of its entries: field 0 is the key and field 1 the value.
      // Each entry is written as a [key, value] pair; the key passes 0 because map keys may not be
      // null, while the value is null about once in four.
      const auto& entries = type.value_type();
      std::string out = "[";
      for (uint64_t i = 0, n = rng() % 3; i < n; ++i) {
        out +=
            (i ? "," : "") + fmt::format("[{}, {}]", value_json(entries.fields()[0].type(), rng, 0),
                                         value_json(entries.fields()[1].type(), rng, 4));
      }
      return out + "]";
    }
    default:
      // ADD_FAILURE marks the test failed but does not return, so valid JSON still has to follow.
      // A type added to all_columns needs a case above.
      ADD_FAILURE() << "no generator for " << type.to_string();
      return "null";
  }
}

// Null in the first row, the last two rows and at random in between.
ArrayRef column_of(const DataType& type, size_t rows, uint64_t seed) {
  // The seed alone decides the data, so a column can be built again exactly.
  std::mt19937_64 rng(seed);
  std::string json = "[";
  for (size_t r = 0; r < rows; ++r) {
    // Written as r + 2 >= rows because rows - 2 would wrap below zero for one row. With 300 rows
    // this picks 0, 298 and 299; with three rows or fewer it picks all of them.
    const bool null = r == 0 || r + 2 >= rows;
    json += (r ? "," : "") + (null ? std::string("null") : value_json(type, rng, 6));
  }
  // With no rows the text is "[]", which gives an empty column of the type.
  return arrow::testing::json_array(type, json + "]");
}

struct Column {
  std::string name;
  DataType type;
  // The first file version that takes this type; write_and_open drops the column for older ones.
  V since = V::kV2_1;
  // Field metadata handed to the writer's schema, which is how a column asks for a certain
  // encoding.
  arrow::Metadata metadata = {};
};

// The columns that most tests here write. A position in this list also sets the seed of the
// column's data, so inserting one in the middle changes the data of those after it. The last two
// need version 2.2, and RefusalsByVersion checks that 2.1 refuses their kinds of type.
std::vector<Column> all_columns() {
  // A number, a string and a list side by side, so one nested type brings in fixed-width,
  // variable-width and repeated leaves. It is used again below inside lists, structs and
  // fixed-size lists.
  const DataType point =
      DataType::struct_({nullable("x", DataType::float32()), nullable("tag", DataType::utf8()),
                         nullable("peaks", list_of(DataType::int64()))});
  return {
      {"i8", DataType::int8()},
      {"u8", DataType::uint8()},
      {"i16", DataType::int16()},
      {"u16", DataType::uint16()},
      {"i32", DataType::int32()},
      {"u32", DataType::uint32()},
      {"i64", DataType::int64()},
      {"u64", DataType::uint64()},
      {"f16", DataType::float16()},
      {"f32", DataType::float32()},
      {"f64", DataType::float64()},
      {"flag", DataType::boolean()},
      {"day", DataType::date32()},
      {"ms", DataType::date64()},
      {"ts", DataType::timestamp(arrow::TimeUnit::kMicrosecond)},
      {"dec", DataType::decimal128(12, 2)},
      {"name", DataType::utf8()},
      {"large_name", DataType::large_utf8()},
      {"raw", DataType::binary()},
      {"large_raw", DataType::large_binary()},
      {"fixed", DataType::fixed_size_binary(4)},
      {"nothing", DataType::null()},
      {"kind", DataType::dictionary(DataType::int32(), DataType::utf8())},
      {"mz", list_of(DataType::float64())},
      {"large_mz", large_list_of(DataType::float64())},
      {"deep", list_of(list_of(list_of(DataType::int32())))},
      {"large_deep", large_list_of(list_of(large_list_of(DataType::utf8())))},
      {"vec", DataType::fixed_size_list(nullable("item", DataType::float32()), 3)},
      {"point", point},
      {"points", list_of(point)},
      {"outer", DataType::struct_({nullable("inner", point), nullable("n", DataType::int16())})},
      {"packed",
       DataType::struct_({arrow::Field("a", DataType::int32(), false),
                          arrow::Field("b", DataType::float64(), false)}),
       V::kV2_1,
       {{"torvo-encoding:packed", "true"}}},
      {"blob", DataType::large_binary(), V::kV2_1, {{"torvo-encoding:blob", "true"}}},
      {"held", DataType::struct_({arrow::Field("data", DataType::large_binary(), true,
                                               {{"torvo-encoding:blob", "true"}}),
                                  nullable("n", DataType::int32())})},
      {"attrs", DataType::map(DataType::utf8(), DataType::int32()), V::kV2_2},
      {"grid", DataType::fixed_size_list(nullable("item", point), 2), V::kV2_2},
  };
}

// What was written and how to read it back. columns[k] and arrays[k] describe the same top-level
// field, and leave out the ones the version does not take, so k is also the column index in a
// batch read back.
struct Written {
  std::vector<Column> columns;
  std::vector<ArrayRef> arrays;
  // Kept on the heap so that the file stays at one address when a Written is moved.
  std::unique_ptr<testing::MemoryFile> file = std::make_unique<testing::MemoryFile>();
  // Null when the writer could not be made or the file could not be opened, so tests check it
  // before anything else.
  std::shared_ptr<const FileReader> reader;
};

// Returns a value, and the ASSERT macros work only in functions returning void. Failures are
// therefore recorded with EXPECT, and the tests stop by checking `reader`.
Written write_and_open(V version, std::vector<Column> columns, size_t rows, size_t batch_rows,
                       uint64_t cache_bytes) {
  Written out;
  std::vector<arrow::Field> fields;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].since > version) continue;
    fields.push_back(arrow::Field(columns[i].name, columns[i].type, true, columns[i].metadata));
    // Seeded by the index in the unfiltered list, so a column holds the same data in each version
    // even where others were skipped: "name", at index 16, gets seed 27.
    out.arrays.push_back(column_of(columns[i].type, rows, 11 + i));
    out.columns.push_back(columns[i]);
  }
  auto arrow_schema = arrow::Schema::make(fields);
  auto schema = torvo::Schema::try_from_arrow(*arrow_schema);
  EXPECT_TRUE(schema.has_value()) << schema.error().to_string();
  FileWriterOptions options;
  options.format_version = version;
  options.data_cache_bytes = cache_bytes;
  auto writer = FileWriter::make(out.file->create_writer(), *schema, options);
  EXPECT_TRUE(writer.has_value()) << writer.error().to_string();
  if (!writer) return out;
  // With 300 rows and batches of 37 this writes eight full batches and one of 4 rows. With no rows
  // nothing is written before finish.
  for (size_t start = 0; start < rows; start += batch_rows) {
    const auto len = static_cast<int64_t>(std::min(batch_rows, rows - start));
    std::vector<ArrayRef> slices;
    // Slices past the first start at a nonzero offset, so the writer also has to respect array
    // offsets.
    for (const auto& a : out.arrays) slices.push_back(a->slice(static_cast<int64_t>(start), len));
    auto batch = arrow::RecordBatch::make(arrow_schema, slices);
    EXPECT_TRUE(batch.has_value());
    auto st = (*writer)->write_batch(*batch);
    EXPECT_TRUE(st.has_value()) << st.error().to_string();
  }
  auto written = (*writer)->finish();
  EXPECT_TRUE(written.has_value()) << written.error().to_string();
  FileReaderOptions reader_options;
  reader_options.read_chunk_size = 1000;
  // The cache is enabled and stays with this reader, since the page-state tests look into it. Each
  // call gets a cache of its own.
  auto reader = FileReader::open(out.file->open(), std::nullopt, TorvoCache::with_capacity(1 << 20),
                                 reader_options);
  EXPECT_TRUE(reader.has_value()) << reader.error().to_string();
  if (reader) out.reader = *reader;
  return out;
}

// Row number `pos`, counted across all batches, must equal written row rows[pos]. `rows` may
// therefore repeat or step back, as a take does: for {5, 5, 298} the first two rows read must both
// equal written row 5.
void expect_rows(const std::vector<arrow::RecordBatch>& batches, const Written& w,
                 const std::vector<uint64_t>& rows) {
  size_t pos = 0;
  for (const auto& batch : batches) {
    ASSERT_EQ(batch.num_columns(), static_cast<int>(w.arrays.size()));
    for (int64_t i = 0; i < batch.num_rows(); ++i, ++pos) {
      // Stops before rows[pos] is read out of bounds when the read gives too many rows; the count
      // after the loop catches too few.
      ASSERT_LT(pos, rows.size());
      for (size_t f = 0; f < w.arrays.size(); ++f) {
        const ArrayRef& got = batch.column(static_cast<int>(f));
        // Compares one row at a time, so a failure names the column and the written row and prints
        // both values.
        ASSERT_TRUE(got->range_equals(*w.arrays[f], i, static_cast<int64_t>(rows[pos]), 1))
            << w.columns[f].name << " row " << rows[pos] << ": got "
            << got->slice(i, 1)->to_string() << " want "
            << w.arrays[f]->slice(static_cast<int64_t>(rows[pos]), 1)->to_string();
      }
    }
  }
  EXPECT_EQ(pos, rows.size());
}

// Half open: iota(98, 104) gives the six rows 98 to 103, and equal bounds give an empty list.
std::vector<uint64_t> iota(uint64_t start, uint64_t end) {
  std::vector<uint64_t> out;
  for (uint64_t i = start; i < end; ++i) out.push_back(i);
  return out;
}

TEST(StructuralFileTest, EveryTypeRoundTripsForAnySelectionOfRows) {
  using P = ReadBatchParams;
  for (V version : {V::kV2_1, V::kV2_2, V::kV2_3}) {
    SCOPED_TRACE(std::string(encoding::to_string(version)));
    // A small cache gives many pages per column, so reads cross page and batch boundaries.
    const Written w = write_and_open(version, all_columns(), 300, 37, 6000);
    ASSERT_NE(w.reader, nullptr);
    size_t pages = 0;
    const auto infos = w.reader->metadata()->column_infos().value();
    for (const auto& c : infos) pages += c->page_infos->size();
    // Guards the setup: if the cache size no longer cut the columns into several pages, the reads
    // below would not cross page boundaries and would prove less.
    EXPECT_GT(pages, 2 * w.arrays.size());
    struct Case {
      std::string name;
      P params;
      std::vector<uint64_t> rows;
      uint32_t batch;
    };
    // Steps forward and back, repeats row 5, and takes in the null rows 0, 298 and 299. It must
    // stay equal to the list in the "indices" case below.
    std::vector<uint64_t> picked = {0, 1, 2, 299, 150, 151, 5, 5, 298};
    // Five rows, then a hundred, then row 10: 106 in all. The last range lies before the second,
    // so the rows must come back in the order asked, not in file order.
    std::vector<uint64_t> ranged = iota(0, 5);
    for (auto r : iota(200, 300)) ranged.push_back(r);
    ranged.push_back(10);
    // The batch sizes are chosen against the row counts: 1000 exceeds the 300 rows, 1 splits the
    // range into single rows, and 50 does not divide the 224 rows of the range from 33 to 257.
    const std::vector<Case> cases = {
        {"full", {P::RangeFull{}}, iota(0, 300), 64},
        {"one batch", {P::RangeFull{}}, iota(0, 300), 1000},
        {"single rows", {P::Range{98, 104}}, iota(98, 104), 1},
        {"range", {P::Range{33, 257}}, iota(33, 257), 50},
        {"ranges", P::ranges({{0, 5}, {200, 300}, {10, 11}}), ranged, 40},
        {"indices", P::indices({0, 1, 2, 299, 150, 151, 5, 5, 298}), picked, 4},
        {"last row", {P::RangeFrom{299}}, iota(299, 300), 8},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto batches = read_all(*w.reader, c.params, c.batch);
      ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
      expect_rows(*batches, w, c.rows);
    }
  }
}

TEST(StructuralFileTest, EmptyAllNullAndSingleRowColumns) {
  for (V version : {V::kV2_1, V::kV2_2}) {
    for (size_t rows : {size_t{0}, size_t{1}, size_t{2}, size_t{3}}) {
      // No rows, or every row null (first and last two rows are null).
      const Written w = write_and_open(version, all_columns(), rows, 1, 1 << 20);
      ASSERT_NE(w.reader, nullptr);
      // Batches of two make three rows end in a short batch. For zero rows expect_rows checks that
      // no row comes back.
      auto batches = read_all(*w.reader, {ReadBatchParams::RangeFull{}}, 2);
      ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
      expect_rows(*batches, w, iota(0, rows));
    }
  }
}

TEST(StructuralFileTest, BatchesFollowTheBatchSize) {
  for (V version : {V::kV2_1, V::kV2_2}) {
    SCOPED_TRACE(std::string(encoding::to_string(version)));
    // Ten rows written as 3, 3, 3 and 1, so batch borders on the read side need not match those of
    // the writes.
    const Written w = write_and_open(version, all_columns(), 10, 3, 1 << 20);
    ASSERT_NE(w.reader, nullptr);
    testing::expect_batches_follow_the_batch_size(*w.reader);
  }
}

// Sums the reads logged since `from`, which is the size of the log noted earlier. Each read's end
// is exclusive, and a byte read twice counts twice.
uint64_t bytes_read_since(const testing::MemoryFile& file, size_t from) {
  uint64_t bytes = 0;
  const auto reads = file.reads();
  for (size_t i = from; i < reads.size(); ++i) bytes += reads[i].end - reads[i].start;
  return bytes;
}

// Chunk tables, dictionaries, repetition indices (a full-zip page's as the reader is set by
// default) and constants are read once per column and kept in the reader's cache: later reads
// fetch only values, and use exactly what was kept.
TEST(StructuralFileTest, PageStatesAreKeptBetweenReads) {
  for (V version : {V::kV2_1, V::kV2_2}) {
    SCOPED_TRACE(std::string(encoding::to_string(version)));
    const Written w = write_and_open(version, all_columns(), 300, 37, 6000);
    ASSERT_NE(w.reader, nullptr);
    const auto infos = w.reader->metadata()->column_infos().value();
    const std::string file_bytes = w.file->bytes();
    // Goes through the same reader each time, so what one read leaves in the cache is there for
    // the next.
    auto read_everything = [&] { return read_all(*w.reader, {ReadBatchParams::RangeFull{}}, 64); };

    // Taken after the open, so the bytes spent on the file's metadata do not count towards the
    // first read.
    size_t mark = w.file->reads().size();
    auto first = read_everything();
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    expect_rows(*first, w, iota(0, 300));
    const uint64_t first_bytes = bytes_read_since(*w.file, mark);
    size_t pages_with_state = 0;
    for (uint32_t c = 0; c < infos.size(); ++c) {
      // Keyed by file column, not by top-level field: a struct or a list of structs has several
      // such columns.
      auto kept = w.reader->cache().get_keyed(PageStatesKey{c});
      ASSERT_NE(kept, nullptr) << "column " << c;
      const auto& pages = *infos[c]->page_infos;
      ASSERT_EQ(kept->states.size(), pages.size());
      for (size_t p = 0; p < pages.size(); ++p) {
        const encoding::PageState& state = *kept->states[p];
        // The two lists run in parallel: indices[k] tells which of the page's buffers is held in
        // buffers[k].
        ASSERT_EQ(state.indices.size(), state.buffers.size());
        pages_with_state += !state.indices.empty();
        for (size_t k = 0; k < state.indices.size(); ++k) {
          const BufferDescriptor& at = (*pages[p].buffer_offsets_and_sizes)[state.indices[k]];
          const encoding::TorvoBuffer& b = state.buffers[k];
          // The kept bytes must equal the file's own at the position the page record gives, so
          // they were stored under the right index and unaltered.
          EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), b.size()),
                    file_bytes.substr(at.position, at.size));
        }
      }
    }
    EXPECT_GT(pages_with_state, infos.size());

    mark = w.file->reads().size();
    auto second = read_everything();
    ASSERT_TRUE(second.has_value()) << second.error().to_string();
    expect_rows(*second, w, iota(0, 300));
    EXPECT_LT(bytes_read_since(*w.file, mark), first_bytes);

    // Kept states with their buffers emptied: the reads use them, and fail cleanly.
    for (uint32_t c = 0; c < infos.size(); ++c) {
      auto kept = w.reader->cache().get_keyed(PageStatesKey{c});
      CachedPageStates emptied;
      for (const auto& s : kept->states) {
        auto e = std::make_shared<encoding::PageState>();
        // The indices still claim that these buffers are kept, while the buffers themselves are
        // empty. A read that ignored the cache would succeed, so the failure expected below shows
        // that the kept states are really used.
        e->indices = s->indices;
        e->buffers.resize(s->indices.size());
        emptied.states.push_back(std::move(e));
      }
      w.reader->cache().insert_keyed(PageStatesKey{c},
                                     std::make_shared<const CachedPageStates>(std::move(emptied)));
    }
    EXPECT_FALSE(read_everything().has_value());

    // A kept list shorter than the column's pages: the pages past it are read whole.
    for (uint32_t c = 0; c < infos.size(); ++c) {
      // Replaces the emptied states with a list of no pages at all; without that the next read
      // would fail as the last one did.
      w.reader->cache().insert_keyed(PageStatesKey{c}, std::make_shared<const CachedPageStates>());
    }
    auto third = read_everything();
    ASSERT_TRUE(third.has_value()) << third.error().to_string();
    expect_rows(*third, w, iota(0, 300));
  }
}

// A full-zip page's repetition index is kept with the page states only when the reader is set to
// keep it; otherwise every read of the page fetches the index with its values.
TEST(StructuralFileTest, FullZipRepetitionIndexIsKeptOnlyWhenAsked) {
  // Asks for the full-zip layout by field metadata, so the test does not depend on which layout
  // the writer would choose by itself.
  const arrow::Metadata full_zip = {{"torvo-encoding:structural-encoding", "fullzip"}};
  const Written w = write_and_open(V::kV2_1,
                                   {{"name", DataType::utf8(), V::kV2_1, full_zip},
                                    {"mz", list_of(DataType::float64()), V::kV2_1, full_zip}},
                                   300, 37, 6000);
  ASSERT_NE(w.reader, nullptr);
  const auto infos = w.reader->metadata()->column_infos().value();
  std::vector<uint64_t> second_reads;
  uint64_t indices_bytes = 0;
  // `false` runs first, so second_reads[0] is the reader that does not keep the index and
  // second_reads[1] the one that does.
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "not kept");
    FileReaderOptions options;
    options.cache_repetition_index = keep;
    // A new reader with its own cache for each setting; a shared one could hand the index kept
    // under one setting to the other.
    auto reader =
        FileReader::open(w.file->open(), std::nullopt, TorvoCache::with_capacity(1 << 20), options);
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    std::vector<uint64_t> bytes;
    // The first pass fills the cache, and the second shows what a later read still has to fetch.
    for (int pass = 0; pass < 2; ++pass) {
      const size_t mark = w.file->reads().size();
      auto batches = read_all(**reader, {ReadBatchParams::RangeFull{}}, 64);
      ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
      expect_rows(*batches, w, iota(0, 300));
      bytes.push_back(bytes_read_since(*w.file, mark));
    }
    size_t indexed = 0;
    uint64_t index_bytes = 0;
    for (uint32_t c = 0; c < infos.size(); ++c) {
      auto kept = (*reader)->cache().get_keyed(PageStatesKey{c});
      ASSERT_NE(kept, nullptr);
      const auto& pages = *infos[c]->page_infos;
      ASSERT_EQ(kept->states.size(), pages.size());
      for (size_t p = 0; p < pages.size(); ++p) {
        const auto* layout = std::get_if<encodings21::PageLayout>(pages[p].encoding.get());
        ASSERT_NE(layout, nullptr);
        // In a full-zip page buffer 0 holds the values and buffer 1, where there is one, the
        // repetition index. A full-zip page with fewer than two buffers has no index, so nothing
        // may be kept for it.
        if (!layout->has_full_zip_layout() || pages[p].buffer_offsets_and_sizes->size() < 2) {
          EXPECT_TRUE(kept->states[p]->indices.empty() || !layout->has_full_zip_layout());
          continue;
        }
        ++indexed;
        index_bytes += (*pages[p].buffer_offsets_and_sizes)[1].size;
        EXPECT_EQ(kept->states[p]->indices,
                  keep ? std::vector<uint32_t>{1} : std::vector<uint32_t>{});
      }
    }
    // Makes sure the comparison rests on more than one indexed page per column on average.
    EXPECT_GT(indexed, infos.size());
    // Only the second pass counts, since the first also fetches whatever goes into the cache. Both
    // settings read the same file, so index_bytes comes out equal in both rounds.
    second_reads.push_back(bytes[1]);
    indices_bytes = index_bytes;
  }
  // A later read fetches the values again, and the indices only when they were not kept (the
  // store may be asked for the padding between buffers too).
  EXPECT_GE(second_reads[0], second_reads[1] + indices_bytes);
}

// A read of no rows ends before anything is read: it neither reads nor needs the page states,
// even of a file cut short after it was opened.
TEST(StructuralFileTest, AReadOfNoRowsReadsNothing) {
  using P = ReadBatchParams;
  const Written w = write_and_open(V::kV2_1, all_columns(), 300, 37, 6000);
  ASSERT_NE(w.reader, nullptr);
  // Opened before the file is cut, so its metadata is already loaded, and with a new cache, so no
  // page state is at hand.
  auto reader =
      FileReader::open(w.file->open(), std::nullopt, TorvoCache::with_capacity(1 << 20), {});
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  w.file->put(w.file->bytes().substr(0, 64));
  const size_t mark = w.file->reads().size();
  // Three ways to ask for nothing: no indices, no ranges, and a range whose start equals its end.
  for (const P& params : {P::indices({}), P::ranges({}), P(P::Range{7, 7})}) {
    SCOPED_TRACE(params.to_string());
    auto batches = read_all(**reader, params, 16);
    ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
    EXPECT_TRUE(batches->empty());
  }
  EXPECT_EQ(w.file->reads().size(), mark);
  // Shows that the cut does matter: ten real rows cannot be read, so the empty reads above passed
  // because they needed no bytes.
  EXPECT_FALSE(read_all(**reader, {P::Range{0, 10}}, 16).has_value());
}

// A read's tasks, all handed out first and then run last first, give the rows in order: each
// task holds the pages it was handed out with. A page that several batches share is read once,
// so no byte of the file is read twice.
TEST(StructuralFileTest, TasksRunInAnyOrderAndReadEachPageOnce) {
  for (V version : {V::kV2_1, V::kV2_2}) {
    SCOPED_TRACE(std::string(encoding::to_string(version)));
    const std::vector<Column> older = {{"i64", DataType::int64(), V::kV2_0},
                                       {"name", DataType::utf8(), V::kV2_0},
                                       {"mz", list_of(DataType::float64()), V::kV2_0}};
    const Written w =
        write_and_open(version, version == V::kV2_0 ? older : all_columns(), 300, 37, 6000);
    ASSERT_NE(w.reader, nullptr);
    auto plain = read_all(*w.reader, {ReadBatchParams::RangeFull{}}, 16);  // keeps page states
    ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
    const size_t mark = w.file->reads().size();
    auto tasks = read_tasks(*w.reader, {ReadBatchParams::Range{20, 290}}, 16);
    ASSERT_TRUE(tasks.has_value()) << tasks.error().to_string();
    // All tasks are collected before the first one runs, so none can rely on the state the reader
    // is in when it is finally run.
    std::vector<BatchTask> handed;
    while (true) {
      auto task = (*tasks)->next_task();
      ASSERT_TRUE(task.has_value()) << task.error().to_string();
      if (!*task) break;
      handed.push_back(std::move(**task));
    }
    ASSERT_EQ(handed.size(), 17u);  // 270 rows in 16s
    // Sized in advance so that each task's batch goes to its own slot, whatever order they run in.
    std::vector<arrow::RecordBatch> batches(handed.size());
    // Counts down with `left` and uses left - 1 as the index, because an unsigned index tested for
    // >= 0 would never end the loop.
    for (size_t left = handed.size(); left > 0; --left) {
      const size_t k = left - 1;
      // Sixteen full batches cover 256 of the 270 rows, which leaves 14 for the last.
      EXPECT_EQ(handed[k].num_rows, k + 1 < handed.size() ? 16u : 14u);
      auto batch = handed[k].run();
      ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
      batches[k] = std::move(*batch);
    }
    expect_rows(batches, w, iota(20, 290));
    auto reads = w.file->reads();
    // Drops the reads of the open and of the warming read, which touch the same pages and would
    // look like repeats.
    reads.erase(reads.begin(), reads.begin() + static_cast<long>(mark));
    EXPECT_GT(reads.size(), 1u);
    // Once sorted by start, comparing neighbours is enough: if each read ends before the next
    // begins, no two of them overlap.
    std::sort(reads.begin(), reads.end(),
              [](const auto& a, const auto& b) { return a.start < b.start; });
    for (size_t i = 1; i < reads.size(); ++i) {
      EXPECT_LE(reads[i - 1].end, reads[i].start) << "read twice: " << reads[i].start;
    }
  }
}

// A take that steps back and forth between two ends of the file within one batch reads the
// pages of each end once, not once for each of its rows there.
TEST(StructuralFileTest, ATakeThatStepsBackReadsEachPageOnce) {
  for (V version : {V::kV2_1, V::kV2_2}) {
    SCOPED_TRACE(std::string(encoding::to_string(version)));
    const Written w = write_and_open(version, all_columns(), 300, 37, 6000);
    ASSERT_NE(w.reader, nullptr);
    auto plain = read_all(*w.reader, {ReadBatchParams::RangeFull{}}, 16);  // keeps page states
    ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
    const size_t mark = w.file->reads().size();
    // Rows 297 to 299 and 0 to 2 in turn. Rows 0, 298 and 299 are null at the top level, while 1,
    // 2 and 297 can carry values at both ends.
    const std::vector<uint64_t> rows = {299, 0, 298, 1, 297, 2};
    // The batch size of 8 is above the six rows asked for, so they all fall into one batch, and
    // sharing pages within a batch is what is tested.
    auto batches = read_all(*w.reader, ReadBatchParams::indices({299, 0, 298, 1, 297, 2}), 8);
    ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
    ASSERT_EQ(batches->size(), 1u);
    expect_rows(*batches, w, rows);
    auto reads = w.file->reads();
    reads.erase(reads.begin(), reads.begin() + static_cast<long>(mark));
    std::sort(reads.begin(), reads.end(),
              [](const auto& a, const auto& b) { return a.start < b.start; });
    for (size_t i = 1; i < reads.size(); ++i) {
      EXPECT_LE(reads[i - 1].end, reads[i].start) << "read twice: " << reads[i].start;
    }
  }
}

TEST(StructuralFileTest, LeavesOwnTheColumns) {
  torvo::Schema schema;
  auto arrow_schema = arrow::Schema::make(
      {nullable("a", DataType::int32()),
       nullable("b", DataType::struct_({nullable("c", DataType::utf8()),
                                        nullable("d", list_of(DataType::float64()))}))});
  auto s = torvo::Schema::try_from_arrow(*arrow_schema);
  ASSERT_TRUE(s.has_value());
  testing::MemoryFile file;
  FileWriterOptions options;
  options.format_version = V::kV2_1;
  auto writer = FileWriter::make(file.create_writer(), *s, options);
  ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
  // a, c and d's items; the struct and the list own none.
  const auto& ids = (*writer)->field_id_to_column_indices();
  // Each entry pairs a field id with a column index. Columns are numbered depth first through the
  // schema, so a gets 0, b.c gets 1 and the items of b.d get 2.
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], std::make_pair(s->fields[0].id, 0u));
  EXPECT_EQ(ids[1], std::make_pair(s->fields[1].children[0].id, 1u));
  EXPECT_EQ(ids[2], std::make_pair(s->fields[1].children[1].children[0].id, 2u));
}

// A type the version cannot hold must be refused when the writer is made, before any batch is
// given to it. `text` need only occur somewhere in the error, so a case may leave out the field
// name or the end of the message.
TEST(StructuralFileTest, RefusalsByVersion) {
  struct Case {
    DataType type;
    V version;
    std::string text;
  };
  const DataType point = DataType::struct_({nullable("x", DataType::int32())});
  const std::vector<Case> cases = {
      {DataType::map(DataType::utf8(), DataType::int32()), V::kV2_1,
       "Map data type is only supported in Torvo file format 2.2+, current version: 2.1"},
      {DataType::fixed_size_list(nullable("item", point), 2), V::kV2_1,
       "FixedSizeList<Struct> is only supported in Torvo file format 2.2+, current version: 2.1"},
      {list_of(DataType::fixed_size_list(nullable("item", point), 2)), V::kV2_2,
       "FixedSizeList<Struct> inside a list or map cannot be written"},
      // Values of no bytes: no file version reads them back, so none writes them, at any depth.
      {DataType::fixed_size_binary(0), V::kV2_0,
       "field f: FixedSizeBinary(0) cannot be written: its values hold no bytes"},
      {DataType::fixed_size_binary(0), V::kV2_1, "field f: FixedSizeBinary(0) cannot be written"},
      {DataType::fixed_size_binary(0), V::kV2_3, "field f: FixedSizeBinary(0) cannot be written"},
      {DataType::struct_(
           {nullable("x", DataType::int32()), nullable("empty", DataType::fixed_size_binary(0))}),
       V::kV2_2, "field empty: FixedSizeBinary(0) cannot be written"},
      {list_of(DataType::fixed_size_binary(0)), V::kV2_0,
       "field item: FixedSizeBinary(0) cannot be written"},
      {DataType::fixed_size_list(nullable("item", DataType::fixed_size_binary(0)), 2), V::kV2_1,
       "field item: FixedSizeBinary(0) cannot be written"},
      {DataType::map(DataType::utf8(), DataType::fixed_size_binary(0)), V::kV2_2,
       "FixedSizeBinary(0) cannot be written"},
  };
  for (const Case& c : cases) {
    // The schema conversion accepts all of these types, so the refusal comes from the writer with
    // its version, not from the schema.
    auto s = torvo::Schema::try_from_arrow(*arrow::Schema::make({nullable("f", c.type)}));
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    testing::MemoryFile file;
    FileWriterOptions options;
    options.format_version = c.version;
    auto writer = FileWriter::make(file.create_writer(), *s, options);
    ASSERT_FALSE(writer.has_value()) << c.text;
    EXPECT_EQ(writer.error().kind(), TorvoErrorKind::kNotSupported);
    EXPECT_NE(writer.error().to_string().find(c.text), std::string::npos)
        << writer.error().to_string();
  }
}

// A map key that a schema marks nullable is refused before any column is written.
TEST(StructuralFileTest, NullableMapKeysAreRefused) {
  auto s = torvo::Schema::try_from_arrow(
      *arrow::Schema::make({nullable("f", DataType::map(DataType::utf8(), DataType::int32()))}));
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  // Walks from the map to its entries struct and on to the key, the entries' first child. The flag
  // is set on the converted schema, after the arrow type has been turned into it.
  s->fields[0].children[0].children[0].nullable = true;
  testing::MemoryFile file;
  FileWriterOptions options;
  options.format_version = V::kV2_2;
  auto writer = FileWriter::make(file.create_writer(), *s, options);
  ASSERT_FALSE(writer.has_value());
  // A schema error, unlike the not-supported kind above: no version would accept such a map.
  EXPECT_EQ(writer.error().kind(), TorvoErrorKind::kSchema);
  EXPECT_NE(writer.error().to_string().find(
                "Map key field 'key' must be non-nullable according to Arrow Map specification"),
            std::string::npos)
      << writer.error().to_string();
}

// Pages are encoded on the CPU pool; a page that cannot be encoded fails the call that waits
// for it: the batch that filled the column, or finish for what was still buffered.
TEST(StructuralFileTest, PageEncodingErrorsReachTheWritersCaller) {
  struct Case {
    // One byte is filled by any batch, so the page is encoded during write_batch. With nullopt the
    // writer's default applies, under which these three rows stay buffered until finish.
    std::optional<uint64_t> cache_bytes;
    bool batch_fails;
  };
  for (const Case& c : {Case{1, true}, Case{std::nullopt, false}}) {
    SCOPED_TRACE(c.batch_fails ? "in write_batch" : "in finish");
    auto arrow_schema =
        arrow::Schema::make({nullable("ok", DataType::int64()),
                             arrow::Field("bad", DataType::utf8(), true,
                                          {{"torvo-encoding:structural-encoding", "bogus"}})});
    auto schema = torvo::Schema::try_from_arrow(*arrow_schema);
    ASSERT_TRUE(schema.has_value()) << schema.error().to_string();
    testing::MemoryFile file;
    FileWriterOptions options;
    options.format_version = V::kV2_2;
    options.data_cache_bytes = c.cache_bytes;
    auto writer = FileWriter::make(file.create_writer(), *schema, options);
    // Making the writer succeeds even with the bogus encoding name; it is looked at when a page of
    // the column is encoded.
    ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
    auto batch = arrow::RecordBatch::make(
        arrow_schema, {arrow::testing::json_array(DataType::int64(), "[1, 2, null]"),
                       arrow::testing::json_array(DataType::utf8(), R"(["a", null, "c"])")});
    ASSERT_TRUE(batch.has_value());
    auto wrote = (*writer)->write_batch(*batch);
    // After a failed write finish is not called, and the write's error is carried over instead, so
    // the checks below serve both cases.
    auto finished = wrote ? (*writer)->finish() : Result<uint64_t>(fail(wrote.error()));
    ASSERT_EQ(wrote.has_value(), !c.batch_fails) << (wrote ? "" : wrote.error().to_string());
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(finished.error().kind(), TorvoErrorKind::kInvalidInput);
    EXPECT_NE(
        finished.error().to_string().find("Cannot determine structural encoding for field bad"),
        std::string::npos)
        << finished.error().to_string();
  }
}

}  // namespace
}  // namespace torvo::file
