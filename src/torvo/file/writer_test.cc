/*
 * Tests of the data file writer that go through its public calls: batches built from JSON are
 * written to an in-memory file, the file is opened again, and rows, schema, page records or raw
 * bytes are compared with what went in. The first helpers build a fixed table of ten fields, write
 * it in slices and check the rows of a read against the arrays kept beside the file. Tests of
 * refusals share one pattern: note the writer's position, offer a bad batch, see the position
 * unmoved, then write a good batch and find it alone in the file. Later helpers open a writer at a
 * chosen version and read a whole file back. The generated values come from a fixed seed, which is
 * what lets two files be compared byte for byte.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <set>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/elementwise/cast.h"
#include "platform/arrow/json_array.h"
#include "platform/arrow/test_util.h"
#include "torvo/core/blob.h"
#include "torvo/file/datatypes.h"
#include "torvo/file/file_writer.h"
#include "torvo/file/layout_writer.h"
#include "torvo/file/reader.h"
#include "torvo/file/reading.h"
#include "torvo/file/test_util.h"

namespace torvo::file {
namespace {

using arrow::ArrayRef;
using arrow::DataType;

// The path is shared by write_and_open, which hands it to the writer, and the spill test, which
// looks the object up in the same store afterwards.
const io::ObjectPath kSpillPath = io::ObjectPath::from_lenient("tmp/pages.spill");

// One top-level field of a test table. Nullability is not kept here, since arrow_schema makes each
// top-level field nullable; nested fields carry their own inside the type.
struct Column {
  std::string name;
  DataType type;
};

// Tests address these fields by position (0 id, 2 rt, 6 name, 8 mz, 9 pair), so a new field
// belongs at the end and moving one breaks them. In a 2.0 file the ten fields own 13 columns: one
// for each of the first eight, two for mz (the list and its items) and three for pair (the struct,
// a and b).
std::vector<Column> columns() {
  return {
      {"id", DataType::int64()},
      {"scan", DataType::uint32()},
      {"rt", DataType::float64()},
      {"flag", DataType::boolean()},
      {"small", DataType::int8()},
      {"f32", DataType::float32()},
      {"name", DataType::utf8()},
      {"raw", DataType::binary()},
      {"mz", DataType::list(arrow::Field("item", DataType::float64(), true))},
      {"pair", DataType::struct_({arrow::Field("a", DataType::int32(), true),
                                  arrow::Field("b", DataType::utf8(), true)})},
  };
}

// Gives one value as JSON text. Some types are computed from the row number and others drawn from
// the caller's generator, so the drawn values depend on the order of the calls. A null returns
// before any draw and leaves the generator where it was.
std::string value_json(const DataType& type, uint64_t row, std::mt19937_64& rng) {
  // Rows 3, 10, 17 and so on are null in each column but a struct. Null structs are left out
  // because the 2.0 layout, which these tables are written in by default, refuses them.
  if (row % 7 == 3 && type.id() != arrow::TypeId::kStruct) return "null";
  switch (type.id()) {
    case arrow::TypeId::kInt64:
      // The shift keeps the draw below 2^63, so the cast cannot turn negative, and the subtraction
      // then moves the range to -2^61 up to 3 * 2^61 - 1. Both signs occur and nothing overflows.
      return std::to_string(static_cast<int64_t>(rng() >> 1) - (1ll << 61));
    case arrow::TypeId::kUInt32:
      return std::to_string(row * 3);
    case arrow::TypeId::kUInt8:
      return std::to_string(row % 251);
    case arrow::TypeId::kFloat64:
      return std::to_string(row * 0.25);
    case arrow::TypeId::kBoolean:
      return rng() % 2 ? "true" : "false";
    case arrow::TypeId::kInt8:
      // Covers the whole int8 range: a draw of 0 gives -128 and a draw of 255 gives 127.
      return std::to_string(static_cast<int>(rng() % 256) - 128);
    case arrow::TypeId::kFloat32:
      // Eighths need at most three decimals, so the six that to_string prints lose nothing: row 1
      // gives 0.125000.
      return std::to_string(static_cast<float>(row) / 8);
    case arrow::TypeId::kUtf8:
    case arrow::TypeId::kBinary:
      // At most 1000 different strings, so values may repeat within a column of several hundred
      // rows.
      return "\"v" + std::to_string(rng() % 1000) + "\"";
    case arrow::TypeId::kList:
    case arrow::TypeId::kLargeList: {
      std::string out = "[";
      // The length is drawn once, before the items, and runs from 0 to 4, so empty lists occur
      // beside null ones. The items themselves are never null, which lets the same text fill lists
      // whose items are declared non-null.
      for (uint64_t i = 0, n = rng() % 5; i < n; ++i) {
        out += (i ? "," : "") + std::to_string(100.0 + static_cast<double>(rng() % 1000) / 7);
      }
      return out + "]";
    }
    case arrow::TypeId::kStruct:
      return "{\"a\": " + std::to_string(row) + ", \"b\": \"s" + std::to_string(row) + "\"}";
    default:
      // A type with no case above fails the test by name. The null returned after it keeps the
      // surrounding JSON well formed, so the run goes on to report the failure.
      ADD_FAILURE() << type.to_string();
      return "null";
  }
}

// Builds one array per column. The seed is fixed, so two calls with the same rows and columns give
// equal arrays, and the tests that compare whole files byte for byte depend on it. One generator
// runs on from column to column, so another row count shifts the values of later columns: the
// arrays of 60 rows are not the start of those of 700.
std::vector<ArrayRef> make_arrays(size_t rows, const std::vector<Column>& of = columns()) {
  std::vector<ArrayRef> out;
  std::mt19937_64 rng(7);
  for (const Column& c : of) {
    std::string json = "[";
    for (size_t r = 0; r < rows; ++r) json += (r ? "," : "") + value_json(c.type, r, rng);
    out.push_back(arrow::testing::json_array(c.type, json + "]"));
  }
  return out;
}

// The default argument matches that of make_arrays, so the two called without columns describe the
// same table. A caller that passes its own columns to one must pass them to the other.
arrow::SchemaRef arrow_schema(const std::vector<Column>& of = columns()) {
  std::vector<arrow::Field> fields;
  for (const Column& c : of) fields.emplace_back(c.name, c.type, true);
  return arrow::Schema::make(std::move(fields));
}

// Everything a test needs after writing: the file, a reader on it and the arrays that went in,
// whole rather than as the slices written. expect_rows looks only at the arrays, so a test that
// wrote its file by other means can fill in just those.
struct Written {
  std::shared_ptr<testing::MemoryFile> file = std::make_shared<testing::MemoryFile>();
  std::shared_ptr<const FileReader> reader;
  std::vector<ArrayRef> arrays;
  torvo::Schema schema;
  // Pages of all columns together, nested ones included.
  size_t pages = 0;
};

// With `spill`, page records wait in a side object of the same store until finish. The encoders
// buffer up to `cache_bytes` of each column, as copies unless `retain`.
Written write_and_open(size_t rows, size_t batch_rows, bool spill = false, bool retain = false,
                       uint64_t cache_bytes = 512) {
  // The whole table is made first and then cut into batches, so the same arrays serve as the
  // expected values whatever the batch size.
  Written out;
  out.arrays = make_arrays(rows);
  out.schema = *torvo::Schema::try_from_arrow(*arrow_schema());
  FileWriterOptions options;
  options.data_cache_bytes = cache_bytes;  // by default, many small pages
  options.retain_input_arrays = retain;
  auto writer = FileWriter::make(out.file->create_writer(), out.schema, options);
  EXPECT_TRUE(writer.has_value()) << writer.error().to_string();
  if (spill) (*writer)->with_page_metadata_spill(out.file->store(), kSpillPath);
  for (size_t start = 0; start < rows; start += batch_rows) {
    // The last batch takes what is left: 700 rows in batches of 130 make five full batches and one
    // of 50.
    const auto len = static_cast<int64_t>(std::min(batch_rows, rows - start));
    std::vector<ArrayRef> slices;
    for (const auto& a : out.arrays) slices.push_back(a->slice(static_cast<int64_t>(start), len));
    auto batch = arrow::RecordBatch::make(arrow_schema(), slices);
    EXPECT_TRUE(batch.has_value());
    auto st = (*writer)->write_batch(*batch);
    EXPECT_TRUE(st.has_value()) << st.error().to_string();
  }
  auto rows_written = (*writer)->finish();
  EXPECT_TRUE(rows_written.has_value()) << rows_written.error().to_string();
  // The writer's count covers the rows of all batches together, not those of the last one.
  EXPECT_EQ(*rows_written, rows);
  FileReaderOptions reader_options;
  reader_options.read_chunk_size = 100;  // long pages are read in pieces and joined
  auto reader = FileReader::open(out.file->open(), std::nullopt, TorvoCache::with_capacity(1 << 20),
                                 reader_options);
  EXPECT_TRUE(reader.has_value()) << reader.error().to_string();
  out.reader = *reader;
  // Asking for the column infos makes the reader describe each page of the file. A test that
  // counts described pages must therefore open a reader of its own.
  const auto infos = out.reader->metadata()->column_infos().value();
  for (const auto& c : infos) out.pages += c->page_infos->size();
  return out;
}

// Checks that the batches hold `rows` of the projected top-level fields, in order.
void expect_rows(const std::vector<arrow::RecordBatch>& batches, const Written& w,
                 const std::vector<int>& fields, const std::vector<uint64_t>& rows) {
  // The position runs on across batches, so the expected rows are one list however the read was
  // cut up. A wanted row may appear twice or out of order.
  size_t pos = 0;
  for (const auto& batch : batches) {
    // An ASSERT in a helper returns from the helper alone; the calling test carries on, already
    // marked as failed.
    ASSERT_EQ(batch.num_columns(), static_cast<int>(fields.size()));
    for (int64_t i = 0; i < batch.num_rows(); ++i, ++pos) {
      // Stops before indexing past the list when the read gave more rows than were asked for; too
      // few rows are caught by the count after the loop.
      ASSERT_LT(pos, rows.size());
      for (size_t f = 0; f < fields.size(); ++f) {
        // The batch is indexed by place in the projection, the written arrays by place in the
        // file's schema. With fields {9, 0}, batch column 0 is compared with array 9.
        const ArrayRef& want = w.arrays[static_cast<size_t>(fields[f])];
        // Compares a single row: slot i of the batch against slot rows[pos] of the array as
        // written. Nulls and nested values are part of the comparison.
        ASSERT_TRUE(batch.column(static_cast<int>(f))
                        ->range_equals(*want, i, static_cast<int64_t>(rows[pos]), 1))
            << columns()[fields[f]].name << " row " << rows[pos];
      }
    }
  }
  EXPECT_EQ(pos, rows.size());
}

// The half-open range start to end, so iota(5, 5) is empty and iota(0, 700) ends with 699.
std::vector<uint64_t> iota(uint64_t start, uint64_t end) {
  std::vector<uint64_t> out;
  for (uint64_t i = start; i < end; ++i) out.push_back(i);
  return out;
}

// A read takes the pages of a fixed-width column one at a time: a read of a few rows describes
// the pages holding them and no other, a later read adds the pages it reaches, and a plan kept
// from a read of a few rows still reads every other row right.
TEST(FileWriterTest, AReadDescribesOnlyThePagesItReaches) {
  // Batches of 10 rows against a column buffer of 512 bytes make many small pages: 700 values of 8
  // bytes are 5600 bytes, nearly eleven buffers full.
  const Written w = write_and_open(700, 10);
  // A reader of its own: write_and_open has already described every page of its reader.
  auto reader = FileReader::open(w.file->open(), std::nullopt, TorvoCache::with_capacity(1 << 20));
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  // A reference into the reader's own records, so the counts read through it move as the reads
  // below describe pages. It holds only while that reader lives.
  const ColumnRecords& records = *(*reader)->metadata()->columns;
  // Fields 0 (id) and 2 (rt) are columns 0 and 2.
  const std::vector<uint32_t> cols{0, 2};
  // Field and column numbers agree here because the fields up to rt own one column each. That ends
  // at mz, whose items take a column of their own.
  const std::vector<int> fields{0, 2};
  const auto& schema = *(*reader)->metadata()->file_schema;
  torvo::Schema s;
  for (int f : fields) s.fields.push_back(schema.fields[static_cast<size_t>(f)]);
  const ReaderProjection projection{std::make_shared<const torvo::Schema>(std::move(s)), cols};
  // The pages of each column (page index by first row) holding the given rows.
  auto pages_of = [&](uint32_t column, const std::vector<uint64_t>& rows) {
    // Finds the page of each row by adding up the pages' row counts, since a page record here
    // holds no first row. Pages cover half-open ranges: with pages of 64 rows, row 64 would belong
    // to page 1. A set is returned, so rows sharing a page count it once.
    std::set<size_t> out;
    for (uint64_t row : rows) {
      uint64_t start = 0;
      for (size_t p = 0; p < records.num_pages(column); ++p) {
        const uint64_t end = start + records.page_rows(column, p);
        if (row >= start && row < end) out.insert(p);
        start = end;
      }
    }
    return out;
  };
  for (uint32_t c : cols) {
    // Both checks give the later ones their meaning: with few pages a small read would reach all
    // of them, and a count above 0 before any read would mean that opening had already described
    // some.
    ASSERT_GT(records.num_pages(c), 8u) << "expected many pages in column " << c;
    EXPECT_EQ(records.pages_decoded(c), 0u);
  }
  // The end of the id column's second page.
  const uint64_t boundary = records.page_rows(0, 0) + records.page_rows(0, 1);
  using P = ReadBatchParams;
  struct Case {
    std::string name;
    P params;
    std::vector<uint64_t> rows;
  };
  // The order matters, as the reader keeps what earlier cases described. The repeated middle row
  // must add no page, and the whole file comes last because after it no later case could show a
  // page being added.
  const std::vector<Case> cases = {
      {"one row in the middle", {P::Range{350, 351}}, {350}},
      {"first and last rows", P::indices({699, 0}), {699, 0}},
      {"a range over a page boundary", {P::Range{boundary - 3, boundary + 3}},
       iota(boundary - 3, boundary + 3)},
      {"the middle row again", {P::Range{350, 351}}, {350}},
      {"whole file", {P::RangeFull{}}, iota(0, 700)},
  };
  // Pages reached so far, one set per projected column, gathered over all cases up to the present
  // one.
  std::vector<std::set<size_t>> reached(cols.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases go through one reader and one projection, so a plan kept from the first, one-row
    // read serves the rest.
    auto batches = read_all(**reader, c.params, 64, projection);
    ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
    expect_rows(*batches, w, fields, c.rows);
    for (size_t i = 0; i < cols.size(); ++i) {
      for (size_t p : pages_of(cols[i], c.rows)) reached[i].insert(p);
      // Equality checks both directions: a larger count means the read described pages it had no
      // need of, a smaller one that a page holding wanted rows was never counted.
      EXPECT_EQ(records.pages_decoded(cols[i]), reached[i].size()) << "column " << cols[i];
    }
  }
  for (uint32_t c : cols) EXPECT_EQ(records.pages_decoded(c), records.num_pages(c));
}

// One file is read in three ways: every shape of row request over all fields, then projections
// that pick and reorder fields, with the page records checked before either.
TEST(FileWriterTest, RoundTripsEveryColumnWithRangesIndicesAndProjections) {
  const Written w = write_and_open(700, 130);
  EXPECT_GT(w.pages, 3 * columns().size()) << "expected several pages per column";
  // 2.0 pages carry no row number: every page record's priority is 0.
  uint64_t rows = 0;
  const auto infos = w.reader->metadata()->column_infos().value();
  for (const auto& column : infos) {
    for (const PageInfo& page : *column->page_infos) EXPECT_EQ(page.priority, 0u);
  }
  // The pages of one column together hold each row of the file once, so the counts for the id
  // column add up to 700.
  for (const PageInfo& page : *infos[0]->page_infos) {
    rows += page.num_rows;
  }
  EXPECT_EQ(rows, 700u);
  std::vector<int> all;
  for (int i = 0; i < static_cast<int>(columns().size()); ++i) all.push_back(i);

  using P = ReadBatchParams;
  struct Case {
    std::string name;
    P params;
    std::vector<uint64_t> rows;
  };
  // Indices come back in the order asked for, not sorted: after row 699 the read steps back to 350
  // and then to 5.
  std::vector<uint64_t> gathered = {0, 1, 2, 699, 350, 351, 5};
  const std::vector<Case> cases = {
      {"full", {P::RangeFull{}}, iota(0, 700)},
      {"range", {P::Range{123, 456}}, iota(123, 456)},
      {"ranges", P::ranges({{0, 5}, {600, 700}, {10, 11}}),
       [] {
         // The expected rows follow the order of the ranges as given, so row 10 comes after 699.
         auto r = iota(0, 5);
         for (auto x : iota(600, 700)) r.push_back(x);
         r.push_back(10);
         return r;
       }()},
      {"to", {P::RangeTo{3}}, iota(0, 3)},
      {"from", {P::RangeFrom{690}}, iota(690, 700)},
      {"indices", P::indices({0, 1, 2, 699, 350, 351, 5}), gathered},
  };
  for (const Case& c : cases) {
    auto batches = read_all(*w.reader, c.params, 64);
    ASSERT_TRUE(batches.has_value()) << c.name << ": " << batches.error().to_string();
    SCOPED_TRACE(c.name);
    expect_rows(*batches, w, all, c.rows);
  }

  // Projections of subsets in any order: columns in 2.0 files are numbered in pre-order
  // (mz owns two columns, pair three).
  const auto& schema = *w.reader->metadata()->file_schema;
  // Builds a projection from field numbers. The id map covers the whole file, not just the chosen
  // fields, because a field's column number depends on all the fields before it.
  auto project = [&](std::vector<int> fields) {
    torvo::Schema s;
    std::map<uint32_t, uint32_t> ids;
    for (int f : fields) s.fields.push_back(schema.fields[static_cast<size_t>(f)]);
    const ReaderProjection whole = w.reader->base_projection();
    FieldPreorder walk(schema.fields);
    // The walk visits a parent before its children and counts both, so mz gets 8, its item 9, pair
    // 10, a 11 and b 12. The count must follow the file's schema; counting over the projected
    // fields would give pair column 0.
    uint32_t column = 0;
    while (const torvo::Field* f = walk.next()) ids[static_cast<uint32_t>(f->id)] = column++;
    return *ReaderProjection::from_field_ids(TorvoFileVersion::kV2_0, s, ids);
  };
  // One field alone, a nested field ahead of an earlier one, and mixes in descending and shuffled
  // order. Each set must come back in the order listed.
  for (std::vector<int> fields :
       std::vector<std::vector<int>>{{2}, {9, 0}, {8, 6, 3}, {5, 9, 8, 1}}) {
    auto batches = read_all(*w.reader, {P::Range{100, 300}}, 50, project(fields));
    ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
    expect_rows(*batches, w, fields, iota(100, 300));
  }
}

// A 2.0 file whose column records were damaged so that a column says nothing of how it is stored,
// or names a column encoding no decoder reads, is refused by every read that takes the column,
// naming the column by its number in the file; reads of the other columns still read.
TEST(FileWriterTest, ColumnsWithoutAReadableColumnEncodingAreRefusedByName) {
  // Only 60 rows, as each case below makes a damaged copy of this file and reads it several times.
  const Written w = write_and_open(60, 25);
  // Columns in pre-order: id 0, scan 1, rt 2, flag 3, small 4, f32 5, name 6, raw 7, mz 8 and its
  // items 9, pair 10 and its children a 11, b 12.
  ASSERT_EQ(w.reader->metadata()->num_columns(), 13u);
  const auto missing = [](uint32_t column) {
    return fmt::format("the column at index {} was missing a ColumnEncoding", column);
  };
  const auto no_decoder = [](uint32_t column, std::string_view field, std::string_view encoding) {
    return fmt::format(
        "the column at index {} mapping to the input field {} has column encoding {} and no "
        "decoder is registered to handle it",
        column, field, encoding);
  };
  // The first message is left unset, which makes a column that says nothing of its storage. The
  // other two are well formed but have no decoder: a zone index with nothing inside and a blob
  // around plain values.
  encodings::ColumnEncoding none, zone, blob;
  zone.mutable_zone_index()->set_rows_per_zone(1024);
  blob.mutable_blob()->mutable_inner()->mutable_values();
  const std::string zone_text =
      "ZoneIndex(ZoneIndex { rows_per_zone: 1024, zone_map_buffer: None, inner: None })";
  struct Case {
    // Points at one of the three messages above, which outlive the cases.
    uint32_t column;
    const encodings::ColumnEncoding* encoding;
    int field;  // the top-level field that holds the column
    std::string error;
  };
  // Columns 9, 10 and 11 lie inside nested fields, so the field to project differs from the column
  // damaged: column 9 is the items of field 8, and column 11 is member a of field 9. The refusal
  // names the member a, not its parent pair.
  const std::vector<Case> cases = {
      {0, &none, 0, missing(0)},
      {2, &zone, 2, no_decoder(2, "rt", zone_text)},
      {6, &none, 6, missing(6)},
      {8, &zone, 8, no_decoder(8, "mz", zone_text)},
      {9, &none, 8, missing(9)},
      {10, &none, 9, missing(10)},
      {11, &blob, 9,
       no_decoder(11, "a",
                  "Blob(Blob { inner: Some(ColumnEncoding { column_encoding: Some(Values(())) }) "
                  "})")},
  };
  const torvo::Schema& schema = *w.reader->metadata()->file_schema;
  std::map<uint32_t, uint32_t> ids;
  FieldPreorder walk(schema.fields);
  // The loop advances in its body: each field visited takes the next number, children right after
  // their parent, and the walk ends when next() gives null.
  for (uint32_t column = 0; const torvo::Field* f = walk.next();) {
    ids[static_cast<uint32_t>(f->id)] = column++;
  }
  const auto project = [&](std::vector<int> fields) {
    torvo::Schema s;
    for (int f : fields) s.fields.push_back(schema.fields[static_cast<size_t>(f)]);
    return *ReaderProjection::from_field_ids(TorvoFileVersion::kV2_0, s, ids);
  };
  using P = ReadBatchParams;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    testing::MemoryFile damaged;
    // Called with each column's record while the file's bytes are rebuilt; it changes the case's
    // column and leaves the others as they were.
    const auto edit = [&](uint32_t column, pb::ColumnMetadata& record) {
      if (column == c.column) testing::set_column_encoding(record, *c.encoding);
    };
    damaged.put(testing::with_column_records(w.file->bytes(), edit));
    auto reader =
        FileReader::open(damaged.open(), std::nullopt, TorvoCache::with_capacity(1 << 20));
    // The damaged file still opens. The refusal belongs to the read that takes the column, which
    // is why reads of other fields can go on.
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    // Both the kind and the text are checked: a damaged record is reported as invalid input and
    // the message must hold the case's full sentence.
    const auto refused = [&](const Result<std::vector<arrow::RecordBatch>>& got) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), TorvoErrorKind::kInvalidInput);
      EXPECT_NE(got.error().to_string().find(c.error), std::string::npos)
          << got.error().to_string();
    };
    refused(read_all(**reader, {P::RangeFull{}}, 16));
    // Alone in a projection the column keeps its number in the file.
    refused(read_all(**reader, {P::Range{5, 20}}, 16, project({c.field})));
    // Another field reads as written.
    const int other = c.field == 1 ? 3 : 1;
    auto batches = read_all(**reader, {P::Range{5, 20}}, 16, project({other}));
    ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
    expect_rows(*batches, w, {other}, iota(5, 20));
  }
  // The file as written reads whole.
  auto batches = read_all(*w.reader, {P::RangeFull{}}, 16);
  ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
  std::vector<int> all;
  for (int i = 0; i < static_cast<int>(columns().size()); ++i) all.push_back(i);
  expect_rows(*batches, w, all, iota(0, 60));
}

// Reads of one projection keep its decode plan: later reads of any size, order or shape, by this
// reader or another of the same file, give the rows a first read gives; the same columns under
// another schema get a plan of their own; and the reader's cache, which counts the file's
// metadata loads, sees none of it.
TEST(FileWriterTest, KeptDecodePlansServeReadsOfEveryShapeAndNeverAnotherSchema) {
  // Batches of 130 rows and small buffers give each column several pages, so a kept plan has to
  // find rows outside the pages its first read touched.
  const Written w = write_and_open(700, 130);
  const auto& schema = *w.reader->metadata()->file_schema;
  // Fields 2 (rt), 6 (name) and 8 (mz: offsets and items) are columns 2, 6, 8 and 9.
  auto project = [&](std::vector<std::string> names) {
    // Takes the same four columns each time and changes only the field names. No names means those
    // of the file; at most three may be given, one for each projected field. The list field needs
    // both of its columns, 8 and 9.
    torvo::Schema s;
    for (size_t f : {2u, 6u, 8u}) s.fields.push_back(schema.fields[f]);
    for (size_t i = 0; i < names.size(); ++i) s.fields[i].name = names[i];
    return ReaderProjection{std::make_shared<const torvo::Schema>(std::move(s)), {2, 6, 8, 9}};
  };
  using P = ReadBatchParams;
  struct Case {
    std::string name;
    P params;
    uint32_t batch;
    std::vector<uint64_t> rows;
  };
  // One row first, so a plan bound to its first read's rows would fail every later case.
  const std::vector<Case> cases = {
      {"one row", {P::Range{5, 6}}, 64, {5}},
      {"whole file", {P::RangeFull{}}, 64, iota(0, 700)},
      {"stepping back", P::indices({699, 0, 350, 351, 2}), 2, {699, 0, 350, 351, 2}},
      {"ranges", P::ranges({{650, 700}, {10, 20}}), 7,
       [] {
         auto r = iota(650, 700);
         for (auto x : iota(10, 20)) r.push_back(x);
         return r;
       }()},
      {"one row again", {P::Range{699, 700}}, 64, {699}},
  };
  // Shared by both readers and roomy enough to keep anything put in it, so the zero counts checked
  // below cannot come from entries being dropped.
  const TorvoCache cache = TorvoCache::with_capacity(64 << 20);
  // The two readers fetch differently, this one in pieces of 100 and the other with default
  // options, and must still give the same rows.
  auto second =
      FileReader::open(w.file->open(), std::nullopt, cache, FileReaderOptions{.read_chunk_size = 100});
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  auto first = FileReader::open(w.file->open(), std::nullopt, cache);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  const std::vector<int> fields{2, 6, 8};
  // The first reader runs all the cases before the second starts, so the second begins with
  // whatever plans the first left behind.
  for (int round = 0; round < 2; ++round) {
    const auto& reader = round == 0 ? *first : *second;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (round ? " (second reader)" : ""));
      auto batches = read_all(*reader, c.params, c.batch, project({}));
      ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
      expect_rows(*batches, w, fields, c.rows);
      // Guards the front() on the next line against an empty read.
      ASSERT_FALSE(batches->empty());
      EXPECT_EQ(batches->front().schema()->field(0).name(), "rt");
    }
  }
  EXPECT_EQ(cache.entry_count(), 0u);
  // No hit and no miss means the kept plans were never even looked up in this cache, where such
  // lookups would disturb the counts of metadata loads.
  EXPECT_EQ(cache.hits() + cache.misses(), 0u);

  // The same columns named otherwise read under those names, and the first names stay.
  for (const auto& names : std::vector<std::vector<std::string>>{
           {"retention", "title", "masses"}, {}, {"retention", "title", "masses"}}) {
    auto batches = read_all(**first, {P::Range{100, 300}}, 50, project(names));
    ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
    expect_rows(*batches, w, fields, iota(100, 300));
    const auto& got = *batches->front().schema();
    EXPECT_EQ(got.field(0).name(), names.empty() ? "rt" : "retention");
    EXPECT_EQ(got.field(2).name(), names.empty() ? "mz" : "masses");
  }

  // A reader whose cache keeps nothing reads the same rows.
  auto uncached = FileReader::open(w.file->open(), std::nullopt, TorvoCache::disabled());
  ASSERT_TRUE(uncached.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " (no cache)");
    auto batches = read_all(**uncached, c.params, c.batch, project({}));
    ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
    expect_rows(*batches, w, fields, c.rows);
  }
}

// Ten rows make 9 the last valid row. Each request shape is tried just past that, and the message
// must print the request as it was given.
TEST(FileWriterTest, RefusesRowsBeyondTheFile) {
  const Written w = write_and_open(10, 10);
  using P = ReadBatchParams;
  // A RangeFrom that starts at 10, exactly the end, is refused too and not answered with no rows.
  // For lists of ranges or indices one bad entry refuses the whole request, though the others lie
  // inside the file.
  for (const auto& [params, text] : std::vector<std::pair<P, std::string>>{
           {{P::Range{2, 11}}, "cannot read Range(2..11) from file with 10 rows"},
           {{P::RangeFrom{10}}, "cannot read RangeFrom(10..) from file with 10 rows"},
           {P::indices({4, 12}), "cannot read Indices([4, 12]) from file with 10 rows"},
           {P::ranges({{0, 5}, {7, 19}}),
            "cannot read Ranges([0..5, 7..19]) from file with 10 rows"},
           {{P::RangeTo{11}}, "cannot read RangeTo(..11) from file with 10 rows"},
           // A range that ends before it starts asks for nothing a file has; never an empty read.
           {{P::Range{5, 3}}, "cannot read Range(5..3) from file with 10 rows"},
           {{P::Range{UINT64_MAX, 0}}, "cannot read Range(18446744073709551615..0) from file"},
           {P::ranges({{0, 3}, {8, 7}}), "cannot read Ranges([0..3, 8..7]) from file with 10 rows"},
           // The null test of an entry comes before its bound.
           {{P::Indices{arrow::UInt32Array::from({3, std::nullopt, 12})}},
            "Null value in indices array"},
       }) {
    auto r = read_all(*w.reader, params, 4);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind(), TorvoErrorKind::kInvalidInput);
    EXPECT_NE(r.error().to_string().find(text), std::string::npos) << r.error().to_string();
  }
}

TEST(FileWriterTest, BatchesFollowTheBatchSize) {
  const Written w = write_and_open(10, 10);
  testing::expect_batches_follow_the_batch_size(*w.reader);
}

// A refused batch must leave a writer that can still finish, here into a file of no rows whose
// schema and column records are complete.
TEST(FileWriterTest, EmptyFileAndBatchShapeChecks) {
  testing::MemoryFile file;
  auto schema = *torvo::Schema::try_from_arrow(*arrow_schema());
  auto writer = FileWriter::make(file.create_writer(), schema);
  ASSERT_TRUE(writer.has_value());
  // The batch holds only id, so scan, the next field of the schema, is the one named as missing.
  auto wrong =
      arrow::RecordBatch::make(arrow::Schema::make({arrow::Field("id", DataType::int64(), true)}),
                               {arrow::testing::json_array(DataType::int64(), "[1]")});
  ASSERT_TRUE(wrong.has_value());
  auto missing = (*writer)->write_batch(*wrong);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().to_string().find(
                "Cannot write batch.  The batch was missing the column `scan`"),
            std::string::npos)
      << missing.error().to_string();
  ASSERT_EQ((*writer)->finish().value(), 0u);
  auto meta = FileReader::read_all_metadata(file.open());
  ASSERT_TRUE(meta.has_value()) << meta.error().to_string();
  EXPECT_EQ(meta->num_rows, 0u);
  EXPECT_EQ(*meta->file_schema, schema);
  EXPECT_EQ(meta->num_columns(), 13u);  // list and struct fields own a column each
  // Nested fields have entries of their own, so the map has 13 entries like the file, not one for
  // each of the ten top-level fields.
  EXPECT_EQ((*writer)->field_id_to_column_indices().size(), 13u);
}

// Drives the layout writer directly, with columns made up by hand, so that the positions of column
// buffers can be predicted to the byte.
TEST(FileWriterTest, ColumnBuffersOfAnEncodedColumnAreWrittenPaddedAndRecorded) {
  testing::MemoryFile file;
  FileLayoutWriter layout(file.create_writer(), TorvoFileVersion::kV2_0, 2);
  // A length of 128 leaves the data region at a multiple of 64, so the first column buffer needs
  // no padding before it and any padding seen later comes from that buffer's own length.
  const std::vector<uint8_t> front(128, 7);
  ASSERT_EQ(layout.add_global_buffer(front).value(), 1u);  // the data region now ends at 128

  // Makes a buffer of n equal bytes, a different letter for each, so that the bytes found in the
  // file tell which buffer they came from.
  auto buffer = [](size_t n, uint8_t fill) {
    arrow::MutableBuffer b(static_cast<int64_t>(n));
    b.resize(static_cast<int64_t>(n));
    std::memset(b.data(), fill, n);
    return b.finish();
  };
  encoding::EncodedColumn with_buffers;
  with_buffers.column_buffers = {buffer(10, 'a'), buffer(100, 'b')};
  // A column encoding unlike the default, so that finding it again shows the given one was
  // recorded.
  auto zone = std::make_shared<encodings::ColumnEncoding>();
  zone->mutable_zone_index()->set_rows_per_zone(64);
  with_buffers.encoding = zone;
  ASSERT_TRUE(finish_encoded_column(layout, 0, with_buffers).has_value());
  // The second column has neither buffers nor an encoding set. It must read back with an empty
  // buffer list and the plain values encoding.
  ASSERT_TRUE(finish_encoded_column(layout, 1, encoding::EncodedColumn{}).has_value());
  const auto schema =
      torvo::Schema::try_from_arrow(arrow::Schema({arrow::Field("a", DataType::int32(), true),
                                                   arrow::Field("b", DataType::int32(), true)}))
          .value();
  ASSERT_TRUE(layout.finish(schema, 0).has_value());

  auto meta = FileReader::read_all_metadata(file.open());
  ASSERT_TRUE(meta.has_value()) << meta.error().to_string();
  const ColumnInfo& first = *meta->column_info(0).value();
  ASSERT_EQ(first.buffer_offsets_and_sizes->size(), 2u);
  // The first buffer starts where the global buffer ended. It is 10 bytes long and ends at 138,
  // and the next starts at 192, the following multiple of 64. The recorded size stays 10, without
  // the padding.
  EXPECT_EQ((*first.buffer_offsets_and_sizes)[0].position, 128u);
  EXPECT_EQ((*first.buffer_offsets_and_sizes)[0].size, 10u);
  EXPECT_EQ((*first.buffer_offsets_and_sizes)[1].position, 192u);
  EXPECT_EQ((*first.buffer_offsets_and_sizes)[1].size, 100u);
  EXPECT_EQ(first.encoding.zone_index().rows_per_zone(), 64u);
  const std::string bytes = file.bytes();
  EXPECT_EQ(bytes.substr(128, 10), std::string(10, 'a'));
  EXPECT_EQ(bytes.substr(192, 100), std::string(100, 'b'));
  const auto second = meta->column_info(1).value();
  EXPECT_TRUE(second->buffer_offsets_and_sizes->empty());
  EXPECT_TRUE(second->encoding.has_values());
}

TEST(FileWriterTest, NullsInANonNullableFieldAreRefused) {
  auto schema = *torvo::Schema::try_from_arrow(*arrow_schema());
  // Only the writer's schema is tightened. The batch keeps its own type, in which b is nullable,
  // so the batch itself can be built and the writer has to do the refusing.
  schema.fields[9].children[1].nullable = false;  // pair.b
  testing::MemoryFile file;
  auto writer = FileWriter::make(file.create_writer(), schema);
  ASSERT_TRUE(writer.has_value());
  std::vector<ArrayRef> arrays = make_arrays(3);
  // Row 1 holds the null under a valid struct. Row 2 is a null struct, which 2.0 refuses for
  // another reason, yet the message must be the one about b.
  arrays[9] = arrow::testing::json_array(columns()[9].type,
                                         R"([{"a": 1, "b": "x"}, {"a": 2, "b": null}, null])");
  auto batch = arrow::RecordBatch::make(arrow_schema(), arrays);
  ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
  auto refused = (*writer)->write_batch(*batch);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find(
                "The field `b` contained null values even though the field is marked non-null in "
                "the schema"),
            std::string::npos)
      << refused.error().to_string();
}

// A batch may hold its columns in another order than the schema; each field's nullability
// judges the column encoded for it.
TEST(FileWriterTest, NullabilityIsCheckedAgainstTheColumnOfTheSameName) {
  const auto schema = *torvo::Schema::try_from_arrow(
      arrow::Schema({arrow::Field("a", DataType::int32(), false),
                     arrow::Field("b", DataType::int32(), true)}));
  // The batch calls both columns nullable, so the null in a is legal as far as the batch goes and
  // only the writer's schema speaks against it.
  const auto swapped = arrow::Schema::make(
      {arrow::Field("b", DataType::int32(), true), arrow::Field("a", DataType::int32(), true)});
  struct Case {
    const char* b;
    const char* a;
    bool accepted;
  };
  // Matching by position would turn both results round: the null in b would be judged by the rule
  // for a and refused, and the null in a would pass under the rule for b.
  const Case cases[] = {{"[1, null]", "[1, 2]", true}, {"[1, 2]", "[null, 2]", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("b {} a {}", c.b, c.a));
    testing::MemoryFile file;
    auto writer = FileWriter::make(file.create_writer(), schema);
    ASSERT_TRUE(writer.has_value());
    auto batch = arrow::RecordBatch::make(
        swapped, {arrow::testing::json_array(DataType::int32(), c.b),
                  arrow::testing::json_array(DataType::int32(), c.a)});
    ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
    auto written = (*writer)->write_batch(*batch);
    ASSERT_EQ(written.has_value(), c.accepted)
        << (written.has_value() ? "" : written.error().to_string());
    if (!c.accepted) {
      EXPECT_NE(written.error().to_string().find("The field `a` contained null values"),
                std::string::npos);
    }
  }
}

TEST(FileWriterTest, SpilledPageRecordsGiveTheSameFile) {
  // Both files come from the same seeded arrays and the same batch cuts, so the spill is the one
  // difference between them.
  const Written plain = write_and_open(700, 130);
  const Written spilled = write_and_open(700, 130, /*spill=*/true);
  EXPECT_EQ(plain.file->bytes(), spilled.file->bytes());
  auto spill = spilled.file->store()->size(kSpillPath);
  ASSERT_TRUE(spill.has_value()) << "the spill object stays where it was put";
  EXPECT_GT(*spill, 0u);
  auto batches = read_all(*spilled.reader, {ReadBatchParams::RangeFull{}}, 256);
  ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
  std::vector<int> all;
  for (int i = 0; i < static_cast<int>(columns().size()); ++i) all.push_back(i);
  expect_rows(*batches, spilled, all, iota(0, 700));
}

// Buffering the batches' arrays as they are, rather than copies, changes no byte of the file,
// whether the columns' buffers fill or not before it is finished.
TEST(FileWriterTest, RetainedInputArraysGiveTheSameFile) {
  // With 512 bytes the buffers fill again and again (the id column alone has 5600 bytes of
  // values); with 64 MiB none fills, and all the data waits until finish.
  for (const uint64_t cache : {uint64_t{512}, uint64_t{64} << 10, uint64_t{64} << 20}) {
    SCOPED_TRACE(cache);
    const Written copied = write_and_open(700, 130, false, false, cache);
    const Written retained = write_and_open(700, 130, false, true, cache);
    EXPECT_EQ(copied.file->bytes(), retained.file->bytes());
    auto batches = read_all(*retained.reader, {ReadBatchParams::RangeFull{}}, 256);
    ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
    std::vector<int> all;
    for (int i = 0; i < static_cast<int>(columns().size()); ++i) all.push_back(i);
    expect_rows(*batches, retained, all, iota(0, 700));
  }
}

// Every buffer of the array and of its children, recursively.
void collect_buffers(const arrow::ArrayData& data,
                     std::vector<std::weak_ptr<const arrow::Buffer>>& out) {
  for (const auto& b : data.buffers) {
    if (b) out.push_back(b);
  }
  for (const auto& child : data.children) collect_buffers(*child, out);
}

// A batch handed over to a writer that buffers it as it is is freed by the time its pages are
// written, and the file is the one written from copies of a batch its caller keeps, byte for
// byte, for each type a store's tables hold (lists of non-null items as LargeList).
TEST(FileWriterTest, AHandedOverBatchIsFreedOnceItsPagesAreWritten) {
  // The generated lists never hold a null item, so they satisfy the non-null item field declared
  // here.
  auto items = [](DataType t) {
    return DataType::large_list(arrow::Field("item", std::move(t), false));
  };
  const std::vector<Column> store_types = {
      {"run_id", DataType::utf8()},
      {"scan_num", DataType::uint32()},
      {"ms_level", DataType::uint8()},
      {"rt", DataType::float64()},
      {"polarity", DataType::int8()},
      {"centroided", DataType::boolean()},
      {"energy", DataType::float32()},
      {"mz", items(DataType::float64())},
      {"intensity", items(DataType::float32())},
      {"cv_params", DataType::utf8()},
  };
  const torvo::Schema schema = *torvo::Schema::try_from_arrow(*arrow_schema(store_types));
  // Column caches that hold the batch until its pages are ended, and that encode it at once.
  for (const uint64_t cache : {uint64_t{64} << 20, uint64_t{512}}) {
    SCOPED_TRACE(cache);
    // Writes one batch of 900 rows and returns the file's bytes. When handing over, the writer
    // keeps the arrays themselves and the lambda drops its own references; otherwise the writer
    // copies and the lambda holds on to the arrays to the end.
    auto write = [&](bool hand_over, std::vector<std::weak_ptr<const arrow::Buffer>>* buffers) {
      testing::MemoryFile file;
      FileWriterOptions options;
      options.data_cache_bytes = cache;
      options.retain_input_arrays = hand_over;
      auto writer = FileWriter::make(file.create_writer(), schema, options);
      EXPECT_TRUE(writer.has_value()) << writer.error().to_string();
      std::vector<ArrayRef> kept = make_arrays(900, store_types);
      {
        auto batch = arrow::RecordBatch::make(arrow_schema(store_types), kept);
        EXPECT_TRUE(batch.has_value());
        if (hand_over) {
          // The weak pointers are taken before the arrays are released. After the clear the batch
          // alone holds them on this side, and it goes at the end of this block.
          for (const auto& a : kept) collect_buffers(*a->data(), *buffers);
          kept.clear();
        }
        auto st = (*writer)->write_batch(*batch);
        EXPECT_TRUE(st.has_value()) << st.error().to_string();
      }
      // Ends the pages in both modes, for two reasons: with the 64 MiB buffer nothing else would
      // make the writer let go of the arrays before finish, and the two files can match only if
      // their pages end at the same rows.
      auto ended = (*writer)->end_pages();
      EXPECT_TRUE(ended.has_value()) << ended.error().to_string();
      if (buffers != nullptr) {
        // Checked before finish, so the memory must be free once the pages are written and not
        // merely when the file is complete.
        for (const auto& b : *buffers) EXPECT_TRUE(b.expired());
      }
      auto rows = (*writer)->finish();
      EXPECT_TRUE(rows.has_value()) << rows.error().to_string();
      return file.bytes();
    };
    std::vector<std::weak_ptr<const arrow::Buffer>> buffers;
    const std::string copied = write(false, nullptr);
    const std::string handed = write(true, &buffers);
    // An empty list would pass the expiry check without testing anything, so more buffers than
    // columns must have been collected.
    EXPECT_GT(buffers.size(), store_types.size());
    EXPECT_EQ(copied, handed);
  }
}

TEST(FileWriterTest, BlobColumnsAreStoredAsTheirDescription) {
  testing::MemoryFile file;
  torvo::Schema schema;
  torvo::Field blob;
  blob.name = "payload";
  blob.id = 0;
  blob.parent_id = -1;
  blob.logical_type = LogicalType("large_binary");
  blob.nullable = true;
  // The extension name is what marks the field as a blob v2 column; its logical type alone is that
  // of any large binary field.
  blob.metadata[std::string(arrow::kExtensionNameKey)] = std::string(kBlobV2ExtensionName);
  schema.fields = {blob};
  auto writer = FileWriter::make(file.create_writer(), schema);
  ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
  ASSERT_TRUE((*writer)->finish().has_value());
  auto meta = FileReader::read_all_metadata(file.open());
  ASSERT_TRUE(meta.has_value()) << meta.error().to_string();
  // The expectation comes from the same conversion the library offers, applied to a copy of the
  // field. The ids are checked separately, because the writer numbers the new children itself.
  torvo::Field expected = blob;
  to_blob_description(expected);
  const torvo::Field& stored = meta->file_schema->fields.at(0);
  EXPECT_EQ(stored.logical_type, expected.logical_type);
  EXPECT_EQ(stored.metadata, expected.metadata);
  ASSERT_EQ(stored.children.size(), expected.children.size()) << stored.debug_string();
  for (size_t i = 0; i < stored.children.size(); ++i) {
    EXPECT_EQ(stored.children[i].name, expected.children[i].name);
    EXPECT_EQ(stored.children[i].logical_type, expected.children[i].logical_type);
    // The blob field has id 0, so its description's children follow as 1, 2 and so on, each with
    // parent 0.
    EXPECT_EQ(stored.children[i].id, static_cast<int32_t>(i + 1));
    EXPECT_EQ(stored.children[i].parent_id, 0);
  }
  EXPECT_FALSE(meta->file_schema->fields.at(0).is_blob_v2());
}

// The writer starts without a schema and takes that of the first batch. Metadata added after the
// batch must still reach the file, since the schema is written at finish.
TEST(FileWriterTest, SchemaFromTheFirstBatch) {
  testing::MemoryFile file;
  auto writer = FileWriter::make_without_schema(file.create_writer());
  std::vector<ArrayRef> arrays = make_arrays(20);
  auto batch = arrow::RecordBatch::make(arrow_schema(), arrays);
  ASSERT_TRUE(batch.has_value());
  ASSERT_TRUE(writer->write_batch(*batch).has_value());
  writer->add_schema_metadata("origin", "test");
  ASSERT_EQ(writer->finish().value(), 20u);
  auto reader = FileReader::open(file.open(), std::nullopt, TorvoCache::with_capacity(1 << 20));
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  auto expected = *torvo::Schema::try_from_arrow(*arrow_schema());
  expected.metadata["origin"] = "test";
  EXPECT_EQ(*(*reader)->metadata()->file_schema, expected);
  auto batches = read_all(**reader, {ReadBatchParams::RangeFull{}}, 7);
  ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
  // Only the arrays are filled in, as expect_rows needs nothing else of it.
  Written w;
  w.arrays = arrays;
  std::vector<int> all;
  for (int i = 0; i < static_cast<int>(columns().size()); ++i) all.push_back(i);
  expect_rows(*batches, w, all, iota(0, 20));
}

TEST(FileWriterTest, NoSchemaAndNoBatchIsRefusedBeforeWritingAnything) {
  testing::MemoryFile file;
  auto writer = FileWriter::make_without_schema(file.create_writer());
  auto refused = writer->finish();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kInvalidInput);
  EXPECT_NE(refused.error().to_string().find(
                "No schema provided on writer open and no data provided.  Schema is unknown and "
                "file cannot be created"),
            std::string::npos)
      << refused.error().to_string();
  EXPECT_FALSE(file.store()->exists(file.path()).value()) << "the object was never completed";
}

// Adopted records are copied into the file without being interpreted. The test uses a record no
// reader accepts, so it checks the stored bytes and not a read.
TEST(FileWriterTest, AdoptedColumnMetadataIsWrittenAsGiven) {
  testing::MemoryFile file;
  auto writer = FileWriter::make_without_schema(file.create_writer());
  auto schema = *torvo::Schema::try_from_arrow(
      *arrow::Schema::make({arrow::Field("id", DataType::int64(), true)}));
  // This entry must not reach the file: of the schema metadata only what add_schema_metadata gives
  // is expected in the descriptor.
  schema.metadata["stale"] = "dropped";
  pb::ColumnMetadata column;
  // A buffer of offset 0 and size 0 beside an encoding of plain text: the record has to be
  // recognisable in the file, not readable.
  column.add_buffer_offsets(0);
  column.add_buffer_sizes(0);
  column.mutable_encoding()->mutable_direct()->set_encoding("copied");
  writer->adopt_column_metadata(schema, {column}, 0);
  // Without encoders a batch after the copied records cannot be stored: refused, not counted.
  auto late = arrow::RecordBatch::make(*schema.to_arrow(),
                                       {arrow::testing::json_array(DataType::int64(), "[1, 2, 3]")});
  ASSERT_TRUE(late.has_value());
  auto refused = writer->write_batch(*late);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kInternal);
  // The refused batch had three rows; the count stays at the adopted 0, and finish reports the
  // same.
  EXPECT_EQ(writer->rows_written(), 0u);
  writer->add_schema_metadata("kept", "yes");
  ASSERT_EQ(writer->finish().value(), 0u);
  auto meta = FileReader::read_all_metadata(file.open());
  // The reader refuses the made-up column encoding; the stored bytes are what was adopted.
  ASSERT_FALSE(meta.has_value());
  const std::string bytes = file.bytes();
  EXPECT_NE(bytes.find(column.SerializeAsString()), std::string::npos);
  pb::FileDescriptor descriptor;
  // The expected descriptor drops the stale entry and holds the added one. It is compared with the
  // first bytes of the file, which is where the descriptor lies when no data comes before it.
  schema.metadata = {{"kept", "yes"}};
  *descriptor.mutable_schema() = schema_to_pb(schema);
  EXPECT_EQ(bytes.substr(0, descriptor.ByteSizeLong()), descriptor.SerializeAsString());
}

}  // namespace
}  // namespace torvo::file

namespace torvo::file {
namespace {

// Blob values go to the data region outside the pages at every version, and only the rows read
// are fetched.
TEST(FileWriterTest, BlobValuesRoundTripAtEveryVersion) {
  const arrow::Metadata blob_meta = {{"torvo-encoding:blob", "true"}};
  std::string json = "[";
  // Rows 4, 13, 22 and on to 85 are null. The rest have lengths of 0, 30, 60 or 90 by row modulo
  // 4, so empty values such as row 0 stand beside nulls such as row 4 and must not be mixed up.
  // Row 50 alone has 200000 bytes.
  for (int r = 0; r < 90; ++r) {
    json += r ? "," : "";
    if (r % 9 == 4) {
      json += "null";
    } else {
      json += "\"" +
              std::string(r == 50 ? 200000 : static_cast<size_t>(r % 4 * 30),
                          static_cast<char>('a' + r % 26)) +
              "\"";
    }
  }
  const ArrayRef values = arrow::testing::json_array(DataType::large_binary(), json + "]");
  // The ids are the row numbers without nulls, so that a row read back can say which row it was.
  const ArrayRef ids = arrow::testing::json_array(DataType::int32(), [] {
    std::string out = "[";
    for (int r = 0; r < 90; ++r) out += (r ? "," : "") + std::to_string(r);
    return out + "]";
  }());
  auto schema =
      arrow::Schema::make({arrow::Field("id", DataType::int32(), true),
                           arrow::Field("spectrum", DataType::large_binary(), true, blob_meta)});
  for (TorvoFileVersion version :
       {TorvoFileVersion::kV2_0, TorvoFileVersion::kV2_1, TorvoFileVersion::kV2_2}) {
    SCOPED_TRACE(std::string(encoding::to_string(version)));
    testing::MemoryFile file;
    FileWriterOptions options;
    options.format_version = version;
    // Row 50 alone is a hundred times this size, so the large value cannot wait in a column's
    // buffer.
    options.data_cache_bytes = 2000;
    auto writer =
        FileWriter::make(file.create_writer(), *torvo::Schema::try_from_arrow(*schema), options);
    ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
    // Batches start at 0, 25, 50 and 75; the last has 15 rows, and the large value is the first of
    // its batch.
    for (int64_t start = 0; start < 90; start += 25) {
      const int64_t n = std::min<int64_t>(25, 90 - start);
      auto st = (*writer)->write_batch(arrow::RecordBatch::make_unchecked(
          schema, {ids->slice(start, n), values->slice(start, n)}, n));
      ASSERT_TRUE(st.has_value()) << st.error().to_string();
    }
    ASSERT_TRUE((*writer)->finish().has_value());
    // The large value's bytes lie in the file once, outside any page of the column.
    EXPECT_NE(file.bytes().find(std::string(200000, 'y')), std::string::npos);
    auto reader = FileReader::open(file.open(), std::nullopt, TorvoCache::with_capacity(1 << 20));
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    // The range from 49 to 52 takes a null, the large value and an ordinary row in turn. The
    // indices go backwards and ask for row 50 twice, so one stored value has to serve two rows.
    for (const auto& params :
         {ReadBatchParams(ReadBatchParams::RangeFull{}),
          ReadBatchParams::ranges({{49, 52}, {0, 3}}), ReadBatchParams::indices({89, 4, 50, 50})}) {
      auto batches = read_all(**reader, params, 7);
      ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
      for (const auto& b : *batches) {
        const auto& got_ids = b.column(0)->as<arrow::Int32Array>();
        for (int64_t i = 0; i < b.num_rows(); ++i) {
          // The row's own id names the value to compare with, so one check serves every shape of
          // request without a list of expected rows.
          const int64_t row = got_ids.raw_values()[i];
          EXPECT_TRUE(b.column(1)->range_equals(*values, i, row, 1)) << "row " << row;
        }
      }
    }
  }
}

}  // namespace
}  // namespace torvo::file

namespace torvo::file {
namespace {

// Blob v2 rows are written as descriptions; inline data lands in the file at the position its
// description names.
TEST(FileWriterTest, BlobV2RowsReadBackAsDescriptionsOfTheirData) {
  const DataType input = DataType::struct_({arrow::Field("kind", DataType::uint8(), true),
                                            arrow::Field("data", DataType::large_binary(), true),
                                            arrow::Field("uri", DataType::utf8(), true),
                                            arrow::Field("blob_id", DataType::uint32(), true),
                                            arrow::Field("blob_size", DataType::uint64(), true),
                                            arrow::Field("position", DataType::uint64(), true)});
  // One row of each sort: inline data with kind 0, a null row, and a row of kind 2 that only
  // refers to a blob by id and size and brings no data.
  auto values = arrow::testing::json_array(input, R"([
    {"kind": 0, "data": "scan=1 centroided", "uri": null, "blob_id": null, "blob_size": null,
     "position": null},
    null,
    {"kind": 2, "data": null, "uri": null, "blob_id": 9, "blob_size": 4096, "position": null}])");
  auto schema = arrow::Schema::make(
      {arrow::Field("raw", input, true,
                    {{std::string(arrow::kExtensionNameKey), std::string(kBlobV2ExtensionName)}})});
  testing::MemoryFile file;
  FileWriterOptions options;
  // Blob v2 columns are written as descriptions at 2.2, so the default version will not do here.
  options.format_version = TorvoFileVersion::kV2_2;
  auto writer =
      FileWriter::make(file.create_writer(), *torvo::Schema::try_from_arrow(*schema), options);
  ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
  ASSERT_TRUE((*writer)->write_batch(arrow::RecordBatch::make_unchecked(schema, {values}, 3)));
  ASSERT_TRUE((*writer)->finish().has_value());
  auto reader = FileReader::open(file.open(), std::nullopt, TorvoCache::with_capacity(1 << 20));
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  auto batches = read_all(**reader, {ReadBatchParams::RangeFull{}}, 10);
  ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
  ASSERT_EQ(batches->size(), 1u);
  const auto& st = (*batches)[0].column(0)->as<arrow::StructArray>();
  // The description has five members where the input had six: the data itself is gone from the
  // column and only its place in the file remains.
  ASSERT_EQ(st.num_fields(), 5);
  const auto& kind = st.field(0)->as<arrow::UInt8Array>();
  const auto& position = st.field(1)->as<arrow::UInt64Array>();
  const auto& size = st.field(2)->as<arrow::UInt64Array>();
  const auto& id = st.field(3)->as<arrow::UInt32Array>();
  EXPECT_EQ(kind.raw_values()[0], 0);
  EXPECT_EQ(size.raw_values()[0], 17u);
  // The position counts from the start of the file, so it can index the raw bytes directly. The
  // text is 17 bytes long, the size the description gives.
  EXPECT_EQ(file.bytes().substr(position.raw_values()[0], 17), "scan=1 centroided");
  EXPECT_TRUE(st.is_null(1));
  // For a row without inline data the kind, size and id come back as the caller gave them: 2, 4096
  // and 9.
  EXPECT_EQ(kind.raw_values()[2], 2);
  EXPECT_EQ(size.raw_values()[2], 4096u);
  EXPECT_EQ(id.raw_values()[2], 9u);
}

// A 2.0 column that holds a whole nested field (a fixed-size list, a packed struct) takes one
// column index; the fields after it keep theirs.
TEST(FileWriterTest, FieldsAfterAOneColumnNestedFieldKeepTheirColumns) {
  // The metadata entry makes this struct packed. Without it the struct would own a column for
  // itself and one for each member, as pair does in the tables above.
  const arrow::Field packed_struct(
      "peak",
      DataType::struct_({arrow::Field("mz", DataType::float64(), true),
                         arrow::Field("intensity", DataType::float32(), true)}),
      true, {{"packed", "true"}});
  auto schema = *torvo::Schema::try_from_arrow(*arrow::Schema::make(
      {arrow::Field("vec", DataType::fixed_size_list(DataType::float32(), 2), true),
       packed_struct, arrow::Field("id", DataType::int64(), true)}));
  testing::MemoryFile file;
  auto writer = FileWriter::make(file.create_writer(), schema);
  ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
  // Exactly three entries: the members of the packed struct get none of their own, and id follows
  // directly as column 2.
  const std::vector<std::pair<int32_t, uint32_t>> want = {
      {schema.fields[0].id, 0}, {schema.fields[1].id, 1}, {schema.fields[2].id, 2}};
  EXPECT_EQ((*writer)->field_id_to_column_indices(), want);
}

}  // namespace
}  // namespace torvo::file

namespace torvo::file {
namespace {

// A batch that would carry the row count past 2^64 is refused before any of it reaches the
// encoders or the file, so nothing uncounted is written then or at finish.
TEST(FileWriterTest, ABatchBeyondTheRowLimitLeavesTheFileAsItWas) {
  testing::MemoryFile file;
  auto schema = *torvo::Schema::try_from_arrow(
      *arrow::Schema::make({arrow::Field("id", DataType::int64(), true)}));
  FileWriterOptions options;
  options.data_cache_bytes = 1;  // every batch is released as pages at once
  auto writer = FileWriter::make(file.create_writer(), schema, options);
  ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
  // Sets the count of rows written without writing any. The count is now 2^64 - 10, so nine more
  // rows would fit and a tenth would bring it to 2^64, which wraps to 0 in 64 bits.
  writer.value()->adopt_column_metadata(schema, {pb::ColumnMetadata{}}, UINT64_MAX - 9);
  auto batch = arrow::RecordBatch::make(
      *schema.to_arrow(),
      {arrow::testing::json_array(DataType::int64(), "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]")});
  ASSERT_TRUE(batch.has_value());
  // With a buffer of one byte a batch that reached the encoders would become pages at once and
  // move this position.
  const uint64_t before = writer.value()->tell().value();
  auto refused = writer.value()->write_batch(*batch);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kInvalidInput);
  EXPECT_NE(refused.error().to_string().find(fmt::format(
                "cannot write batch with 10 rows because {} rows have already been written and "
                "Torvo files cannot contain more than 2^64 rows",
                UINT64_MAX - 9)),
            std::string::npos)
      << refused.error().to_string();
  EXPECT_EQ(writer.value()->tell().value(), before);
  // Ending the pages flushes whatever the encoders hold. The position staying put shows that none
  // of the refused batch was waiting there.
  ASSERT_TRUE(writer.value()->end_pages().has_value());
  EXPECT_EQ(writer.value()->tell().value(), before);
  EXPECT_EQ(writer.value()->rows_written(), UINT64_MAX - 9);
}

}  // namespace
}  // namespace torvo::file

namespace torvo::file {
namespace {

using V = TorvoFileVersion;

// A writer of `version` for `schema`; `cache_bytes` of 1 sends every batch to pages at once.
std::unique_ptr<FileWriter> writer_for(testing::MemoryFile& file, const arrow::Schema& schema,
                                       V version, std::optional<uint64_t> cache_bytes = {}) {
  // Failures are reported with EXPECT and a null return, since ASSERT needs a function that
  // returns nothing. Callers must therefore test the pointer before they use it.
  FileWriterOptions options;
  options.format_version = version;
  options.data_cache_bytes = cache_bytes;
  auto writer =
      FileWriter::make(file.create_writer(), *torvo::Schema::try_from_arrow(schema), options);
  EXPECT_TRUE(writer.has_value()) << writer.error().to_string();
  return writer ? std::move(*writer) : nullptr;
}

struct Opened {
  std::shared_ptr<const FileReader> reader;
  std::vector<arrow::RecordBatch> batches;
};

// Reads in batches of up to 1024 rows, so the small files of these tests come back as one batch,
// which several callers check. An error in opening or reading is passed on to the caller.
Result<Opened> read_back(testing::MemoryFile& file) {
  TRY_ASSIGN(auto reader,
             FileReader::open(file.open(), std::nullopt, TorvoCache::with_capacity(1 << 20)));
  TRY_ASSIGN(auto batches, read_all(*reader, {ReadBatchParams::RangeFull{}}, 1024));
  return Opened{reader, std::move(batches)};
}

// Finishes `writer`, which took one batch of two rows after a refused one, and reads its file
// back: that batch alone, its first column x holding [10, 11]. Absent where any of it is not so.
std::optional<arrow::RecordBatch> finish_with_the_taken_batch(FileWriter& writer,
                                                              testing::MemoryFile& file) {
  auto rows = writer.finish();
  EXPECT_TRUE(rows.has_value()) << rows.error().to_string();
  if (!rows) return std::nullopt;
  // Two rows are those of the taken batch alone; had the refused one been counted, the total would
  // be higher.
  EXPECT_EQ(*rows, 2u);
  auto opened = read_back(file);
  EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
  if (!opened || opened->batches.size() != 1) {
    ADD_FAILURE() << "the file holds more or less than the one batch taken";
    return std::nullopt;
  }
  // The refused batches hold other values in x, such as 1 and 2, so rows left over from one of
  // them show up here even if the row count happened to match.
  EXPECT_TRUE(opened->batches[0].column(0)->equals(
      *arrow::testing::json_array(DataType::int32(), "[10, 11]")));
  return opened->batches[0];
}

// Nulls below a non-null level of any nested kind are refused before any byte of the batch is
// written, at every version that holds the type; the writer then takes the next valid batch and
// its file holds exactly that one.
TEST(FileWriterTest, NullsBelowANonNullLevelOfEveryNestedKindAreRefused) {
  // The strict level always lies at the bottom: these fields are non-null while the lists and
  // structs around them stay nullable. A null higher up is thus legal, and the good batches use
  // some.
  const arrow::Field int_item("item", DataType::int32(), false);
  const DataType x_struct = DataType::struct_({arrow::Field("x", DataType::int32(), false)});
  const DataType fsl = DataType::fixed_size_list(int_item, 2);
  struct Case {
    std::string name;
    DataType type;
    V oldest;  // the first version that holds the type
    const char* bad;
    const char* good;
    const char* field;  // the field the refusal names
  };
  // In each bad batch a valid parent holds the offending null, so it cannot be excused as the
  // masked content of a null parent. Most of the good ones put a null at a nullable level, to show
  // that the check does not simply refuse nulls in nested columns.
  const std::vector<Case> cases = {
      {"fixed-size list", fsl, V::kV2_0, "[[1, null], [3, 4]]", "[[1, 2], null]", "item"},
      {"list", DataType::list(int_item), V::kV2_0, "[[1, null]]", "[[1], null]", "item"},
      {"large list", DataType::large_list(int_item), V::kV2_0, "[[1], [null]]", "[[1]]", "item"},
      {"list of fixed-size lists", DataType::list(arrow::Field("item", fsl, true)), V::kV2_0,
       "[[[1, 2], [null, 4]]]", "[[[1, 2], null]]", "item"},
      {"struct in a list", DataType::list(arrow::Field("item", x_struct, true)), V::kV2_1,
       R"([[{"x": 1}, {"x": null}]])", R"([[{"x": 1}]])", "x"},
      // A member's slot under a null struct row is masked: only the valid rows are held to it.
      {"struct", x_struct, V::kV2_1, R"([null, {"x": null}])", R"([{"x": 1}, null, {"x": 2}])",
       "x"},
      {"null struct in a list", DataType::list(arrow::Field("item", x_struct, true)), V::kV2_1,
       R"([[null], [{"x": null}]])", R"([[{"x": 1}, null], null])", "x"},
      {"map value",
       DataType::map(
           arrow::Field("entries",
                        DataType::struct_({arrow::Field("key", DataType::utf8(), false),
                                           arrow::Field("value", DataType::int32(), false)}),
                        false),
           false),
       V::kV2_2, R"([[["a", 1], ["b", null]]])", R"([[["a", 1]], null])", "value"},
      {"fixed-size list of structs",
       DataType::fixed_size_list(arrow::Field("item", x_struct, true), 1), V::kV2_2,
       R"([[{"x": null}]])", R"([[{"x": 5}]])", "x"},
  };
  // Rebuilds a type with its fields nullable, so that the bad JSON can be parsed into an array at
  // all. The result is then given the strict type again, which yields the invalid batch the writer
  // has to catch.
  const auto nullable_everywhere = [](const DataType& t) {
    std::function<DataType(const DataType&)> loosen = [&](const DataType& d) -> DataType {
      const auto item = [&](const arrow::Field& f) {
        // Map keys stay non-null even in the loosened type, as does the entries struct below,
        // since a map requires both.
        return arrow::Field(f.name(), loosen(f.type()), f.name() != "key");
      };
      switch (d.id()) {
        case arrow::TypeId::kStruct: {
          std::vector<arrow::Field> fields;
          for (const auto& f : d.fields()) fields.push_back(item(f));
          return DataType::struct_(std::move(fields));
        }
        case arrow::TypeId::kList:
          return DataType::list(item(d.value_field()));
        case arrow::TypeId::kLargeList:
          return DataType::large_list(item(d.value_field()));
        case arrow::TypeId::kFixedSizeList:
          return DataType::fixed_size_list(item(d.value_field()), d.list_size());
        case arrow::TypeId::kMap:
          return DataType::map(arrow::Field("entries", loosen(d.value_field().type()), false),
                               false);
        default:
          return d;
      }
    };
    return loosen(t);
  };
  for (const Case& c : cases) {
    for (V version : {V::kV2_0, V::kV2_1, V::kV2_2}) {
      if (version < c.oldest) continue;
      SCOPED_TRACE(c.name + " at " + std::string(encoding::to_string(version)));
      const auto schema = arrow::Schema::make(
          {arrow::Field("id", DataType::int32(), true), arrow::Field("f", c.type, true)});
      testing::MemoryFile file;
      // A buffer of one byte sends taken data to pages at once, so any part of the bad batch that
      // was accepted would move the writer's position.
      auto writer = writer_for(file, *schema, version, 1);
      ASSERT_TRUE(writer);
      // The id column stands before the nested one and has as many rows as the JSON gives. A
      // writer that stored column by column while checking would already have written the ids when
      // it met the bad value.
      const auto batch_of = [&](const char* json) {
        const ArrayRef f = arrow::testing::with_type(
            arrow::testing::json_array(nullable_everywhere(c.type), json), c.type);
        std::string ids = "[";
        for (int64_t i = 0; i < f->length(); ++i) ids += (i ? ", " : "") + std::to_string(i);
        // Built unchecked because the bad arrays break their own declared type on purpose.
        return arrow::RecordBatch::make_unchecked(
            schema, {arrow::testing::json_array(DataType::int32(), ids + "]"), f}, f->length());
      };
      // Taken after the writer is made and before the bad batch, so a change can come only from
      // that batch.
      const uint64_t before = writer->tell().value();
      auto refused = writer->write_batch(batch_of(c.bad));
      ASSERT_FALSE(refused.has_value()) << "a batch with nulls under a non-null field";
      EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kInvalidInput);
      EXPECT_NE(refused.error().to_string().find(
                    fmt::format("The field `{}` contained null values even though the field is "
                                "marked non-null in the schema",
                                c.field)),
                std::string::npos)
          << refused.error().to_string();
      EXPECT_EQ(writer->tell().value(), before);
      const arrow::RecordBatch good = batch_of(c.good);
      auto st = writer->write_batch(good);
      ASSERT_TRUE(st.has_value()) << st.error().to_string();
      auto rows = writer->finish();
      ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
      EXPECT_EQ(*rows, static_cast<uint64_t>(good.num_rows()));
      auto opened = read_back(file);
      ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
      ASSERT_EQ(opened->batches.size(), 1u);
      const arrow::RecordBatch& got = opened->batches[0];
      ASSERT_EQ(got.num_rows(), good.num_rows());
      for (int i = 0; i < 2; ++i) {
        // The stored type may say nullable where the batch's does not; the values are compared.
        const ArrayRef want = arrow::testing::with_type(good.column(i), got.column(i)->type());
        EXPECT_TRUE(got.column(i)->equals(*want))
            << got.column(i)->to_string() << " vs " << want->to_string();
      }
    }
  }
}

// A non-null dictionary column whose valid keys name a null value holds nulls.
TEST(FileWriterTest, ANonNullDictionaryWhoseKeysNameANullValueIsRefused) {
  const DataType type = DataType::dictionary(DataType::int8(), DataType::utf8());
  const auto schema = arrow::Schema::make({arrow::Field("d", type, false)});
  // The dictionary holds a null value in both cases; what differs is whether a key points at it.
  // Keys [0, 0] name only "a" and are accepted, while the 1 in [0, 1] makes row 1 null although
  // the key itself is valid. Counting nulls in the keys would miss the second, and counting them
  // in the values would refuse the first.
  const auto values = arrow::testing::json_array(DataType::utf8(), R"(["a", null])");
  struct Case {
    const char* keys;
    bool accepted;
  };
  for (const Case& c : {Case{"[0, 0]", true}, Case{"[0, 1]", false}}) {
    for (V version : {V::kV2_0, V::kV2_1, V::kV2_2}) {
      SCOPED_TRACE(fmt::format("keys {} at {}", c.keys, encoding::to_string(version)));
      testing::MemoryFile file;
      auto writer = writer_for(file, *schema, version);
      ASSERT_TRUE(writer);
      auto dict = arrow::DictionaryArray::make(arrow::testing::json_array(DataType::int8(), c.keys),
                                               values);
      ASSERT_TRUE(dict.has_value());
      auto st = writer->write_batch(arrow::RecordBatch::make_unchecked(schema, {*dict}, 2));
      ASSERT_EQ(st.has_value(), c.accepted) << (st ? "" : st.error().to_string());
      if (!c.accepted) {
        EXPECT_NE(st.error().to_string().find("The field `d` contained null values"),
                  std::string::npos);
      }
    }
  }
}

// The file's rows, read in batches of its type, against the batches written: each side's values
// are looked up in its dictionaries first, as the batches joined as they are may outgrow their
// keys.
void expect_rows_read_back(testing::MemoryFile& file, const std::vector<ArrayRef>& written,
                           const DataType& plain) {
  ASSERT_OK_AND_ASSIGN(auto opened, read_back(file));
  // Turns a list of dictionary arrays into one plain array. The list of written arrays must not be
  // empty, since its first entry gives the type that all batches, read or written, have to share.
  const auto values_of = [&](const std::vector<ArrayRef>& arrays) -> Result<ArrayRef> {
    std::vector<ArrayRef> values;
    for (const auto& a : arrays) {
      EXPECT_TRUE(a->type() == written.front()->type()) << a->type().to_string();
      TRY_ASSIGN(ArrayRef v, arrow::compute::cast(a, plain));
      values.push_back(std::move(v));
    }
    TRY_ASSIGN(ArrayRef all, arrow::compute::concat(values));
    return all;
  };
  std::vector<ArrayRef> read;
  for (const auto& b : opened.batches) read.push_back(b.column(0));
  ASSERT_OK_AND_ASSIGN(ArrayRef all_read, values_of(read));
  ASSERT_OK_AND_ASSIGN(ArrayRef all_written, values_of(written));
  // With both sides joined, the batch cuts no longer matter: the file may come back in other
  // batches than it was written in.
  EXPECT_ARRAYS_EQUAL(all_written, all_read);
}

// Batches of their own dictionaries, together as many values as the keys address, in one page or
// a page each: the file reads back in batches that span them. The batch that would add one more
// value is refused before any byte of it, and a later batch of values already held is taken.
// Keys of 32 bits are not counted.
TEST(FileWriterTest, DictionariesOfBatchesThatOutgrowTheirKeysAreRefusedBeforeAnyByte) {
  struct Key {
    DataType type;
    int64_t capacity;  // 0: not counted
  };
  // Keys count from 0, so signed ones address half as many values as unsigned ones of the same
  // width: int8 reaches 127 and holds 128, uint8 holds 256.
  const Key keys[] = {{DataType::int8(), 128},
                      {DataType::uint8(), 256},
                      {DataType::int16(), 32768},
                      {DataType::uint16(), 65536},
                      {DataType::int32(), 0}};
  for (const Key& key : keys) {
    for (const DataType& value : {DataType::utf8(), DataType::int64()}) {
      const DataType type = DataType::dictionary(key.type, value);
      const auto schema = arrow::Schema::make({arrow::Field("d", type, true)});
      // Different numbers give different values, so counting numbers counts dictionary entries.
      // For integers 0 becomes -7 and 5 becomes 4993.
      const auto json_of = [&](int64_t v) {
        return value.id() == arrow::TypeId::kUtf8 ? fmt::format("\"v{}\"", v)
                                                  : std::to_string(v * 1000 - 7);
      };
      for (V version : {V::kV2_0, V::kV2_1, V::kV2_2, V::kV2_3}) {
        // A 2.0 page keeps its null rows as one more value of its dictionary.
        const int64_t distinct =
            key.capacity > 0 ? key.capacity - (version == V::kV2_0 ? 1 : 0) : 300;
        // No batch fills the keys by itself. UInt8 keys at 2.1 get batches of 100, 100 and 56
        // values, and only their sum reaches 256.
        const int64_t per_batch = key.type.bit_width() == 8 ? 100 : 4000;
        std::vector<std::string> batches;
        for (int64_t start = 0; start < distinct; start += per_batch) {
          // Each batch opens with a null row, so at 2.0 the place set aside for nulls really is
          // taken.
          std::string json = "[null";
          for (int64_t v = start; v < std::min(distinct, start + per_batch); ++v) {
            json += ", " + json_of(v);
          }
          batches.push_back(json + "]");
        }
        // The first value is already held, so just one is new. The second text names only values
        // the file has, plus a null, and must be taken even though the dictionary is full.
        const std::string one_more = "[" + json_of(0) + ", " + json_of(distinct) + "]";
        const std::string held = "[" + json_of(distinct - 1) + ", null, " + json_of(1) + "]";
        // The limit counts the values of the whole file, so ending the page after each batch must
        // change neither what is refused nor when.
        for (bool page_per_batch : {false, true}) {
          SCOPED_TRACE(fmt::format("{} at {}{}", type.to_string(), encoding::to_string(version),
                                   page_per_batch ? ", a page per batch" : ""));
          testing::MemoryFile file;
          auto writer = writer_for(file, *schema, version);
          ASSERT_TRUE(writer);
          std::vector<ArrayRef> written;
          // A refused batch returns before it is recorded, so the list holds exactly the batches
          // the file should give back.
          const auto write = [&](const std::string& json) -> Result<void> {
            const ArrayRef column = arrow::testing::json_array(type, json);
            TRY(writer->write_batch(
                arrow::RecordBatch::make_unchecked(schema, {column}, column->length())));
            written.push_back(column);
            if (page_per_batch) TRY(writer->end_pages());
            return {};
          };
          for (const std::string& json : batches) ASSERT_OK(write(json));
          const uint64_t before = writer->tell().value();
          auto refused = write(one_more);
          if (key.capacity > 0) {
            ASSERT_FALSE(refused.has_value());
            EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kInvalidInput);
            EXPECT_NE(refused.error().to_string().find(fmt::format(
                          "The column `d` would hold a dictionary of {} values in this file, "
                          "which keys of type {} cannot store",
                          key.capacity + 1, key.type.to_string())),
                      std::string::npos)
                << refused.error().to_string();
            EXPECT_EQ(writer->tell().value(), before);
          } else {
            // With 32-bit keys the same batch is simply taken, and its rows are part of what is
            // compared at the end.
            ASSERT_OK(refused);
          }
          ASSERT_OK(write(held));
          ASSERT_OK(writer->finish());
          expect_rows_read_back(file, written, value);
        }
      }
    }
  }
}

// Inside a list only the items of the batch's own lists count: a batch sliced from lists over
// 256 values brings only the 128 its lists hold, so 128 more fit UInt8 keys, and then no more.
TEST(FileWriterTest, ADictionaryInAListCountsTheItemsOfTheBatchsLists) {
  const DataType type = DataType::dictionary(DataType::uint8(), DataType::utf8());
  const arrow::Field item("item", type, true);
  const auto schema = arrow::Schema::make({arrow::Field("l", DataType::list(item), true)});
  // Makes lists of two items each over count different values, so count must be even: 256 values
  // give offsets 0, 2 and on to 256, which is 128 lists.
  const auto lists_over = [&](const std::string& prefix, int64_t from, int64_t count) {
    std::string json = "[";
    for (int64_t v = 0; v < count; ++v) json += fmt::format("{}\"{}{}\"", v ? ", " : "", prefix, from + v);
    const ArrayRef items = arrow::testing::json_array(type, json + "]");
    std::vector<int32_t> offsets;
    for (int32_t o = 0; o <= count; o += 2) offsets.push_back(o);
    auto lists = arrow::ListArray::make(item, arrow::Buffer::from_vector(offsets), items);
    EXPECT_TRUE(lists.has_value());
    return ArrayRef(*lists);
  };
  for (V version : {V::kV2_1, V::kV2_3}) {
    SCOPED_TRACE(encoding::to_string(version));
    testing::MemoryFile file;
    auto writer = writer_for(file, *schema, version);
    ASSERT_TRUE(writer);
    std::vector<ArrayRef> written;
    const auto write = [&](const ArrayRef& column) -> Result<void> {
      TRY(writer->write_batch(
          arrow::RecordBatch::make_unchecked(schema, {column}, column->length())));
      written.push_back(column);
      return writer->end_pages();
    };
    // The first 64 lists hold 128 values, while the item array beneath them still has 256.
    // Counting that whole array would fill the UInt8 keys at once, and the next batch of 128 would
    // be refused.
    ASSERT_OK(write(lists_over("v", 0, 256)->slice(0, 64)));
    ASSERT_OK(write(lists_over("w", 0, 128)));
    // Two values more on top of 128 and 128 make the 258 of the message.
    auto refused = write(lists_over("x", 0, 2));
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().to_string().find("a dictionary of 258 values"), std::string::npos)
        << refused.error().to_string();
    ASSERT_OK(writer->finish());
    expect_rows_read_back(file, written,
                          DataType::list(arrow::Field("item", DataType::utf8(), true)));
  }
}

// A batch refused by what a version's encoders cannot store (a null struct at 2.0, also inside a
// list; a blob kind the blob encoder does not know) is refused before the columns before it take
// it: the next batch is written and the file holds exactly the accepted rows.
TEST(FileWriterTest, ABatchRefusedByAnEncoderLeavesNothingBehind) {
  const DataType s = DataType::struct_({arrow::Field("c", DataType::int32(), true)});
  const DataType blob = DataType::struct_({arrow::Field("kind", DataType::uint8(), true),
                                           arrow::Field("data", DataType::large_binary(), true),
                                           arrow::Field("uri", DataType::utf8(), true),
                                           arrow::Field("blob_id", DataType::uint32(), true),
                                           arrow::Field("blob_size", DataType::uint64(), true),
                                           arrow::Field("position", DataType::uint64(), true)});
  const arrow::Metadata blob_v2 = {
      {std::string(arrow::kExtensionNameKey), std::string(kBlobV2ExtensionName)}};
  struct Case {
    std::string name;
    V version;
    arrow::Field field;
    const char* bad;
    const char* good;
    const char* message;
  };
  // Each good batch has two rows like the bad one and differs from it only where the encoder
  // objects. In the first case two valid structs replace the null one.
  const std::vector<Case> cases = {
      {"null struct", V::kV2_0, arrow::Field("s", s, true), R"([{"c": 1}, null])",
       R"([{"c": 2}, {"c": 3}])", "struct field s holds 1 null structs"},
      {"null struct in a list", V::kV2_0,
       arrow::Field("s", DataType::list(arrow::Field("item", s, true)), true),
       R"([[{"c": 1}], [null]])", R"([[{"c": 2}], []])", "struct field item holds 1 null structs"},
      {"null packed struct", V::kV2_0,
       arrow::Field("s", s, true, {{"torvo-encoding:packed", "true"}}), R"([{"c": 1}, null])",
       R"([{"c": 2}, {"c": 3}])", "a packed struct column cannot hold null structs"},
      {"unknown blob kind", V::kV2_2, arrow::Field("b", blob, true, blob_v2),
       R"([{"kind": 0, "data": "ab"}, {"kind": 7}])", R"([{"kind": 0, "data": "cd"}, null])",
       "Unknown blob kind 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto schema = arrow::Schema::make({arrow::Field("x", DataType::int32(), true), c.field});
    testing::MemoryFile file;
    // The encoders keep the rows they take until finish.
    auto writer = writer_for(file, *schema, c.version);
    ASSERT_TRUE(writer);
    const auto batch_of = [&](const char* x, const char* json) {
      return arrow::RecordBatch::make_unchecked(schema,
                                                {arrow::testing::json_array(DataType::int32(), x),
                                                 arrow::testing::json_array(c.field.type(), json)},
                                                2);
    };
    const uint64_t before = writer->tell().value();
    auto refused = writer->write_batch(batch_of("[1, 2]", c.bad));
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().to_string().find(c.message), std::string::npos)
        << refused.error().to_string();
    EXPECT_EQ(writer->tell().value(), before);
    ASSERT_TRUE(writer->write_batch(batch_of("[10, 11]", c.good)).has_value());
    const auto read = finish_with_the_taken_batch(*writer, file);
    ASSERT_TRUE(read);
    // The blob case stops at column x, because a blob column reads back as a description of its
    // data and not as the rows given.
    if (c.version == V::kV2_0) {
      EXPECT_TRUE(read->column(1)->equals(
          *arrow::testing::json_array(c.field.type(), c.good)));
    }
  }
}

// A batch off the file's schema (a column of another type, a nested child of another type or
// count, a list of another fixed size, a column the schema does not have or twice) is refused
// before any byte of it is written, at every version; the writer then takes the next valid batch
// and its file holds exactly that one. Nested names and nullability are the schema's on the way back, so
// a batch that differs only in those is taken.
TEST(FileWriterTest, ABatchOffTheFileSchemaIsRefusedAndLeavesNothingBehind) {
  const auto item = [](DataType t) { return arrow::Field("item", std::move(t), true); };
  const DataType pair = DataType::struct_(
      {arrow::Field("a", DataType::int32(), true), arrow::Field("b", DataType::utf8(), true)});
  struct Case {
    // An extra column is int32 whatever the case's type, because its name is what the writer
    // objects to. The default message suits the cases where only the type of v is wrong.
    std::string name;
    DataType field;       // the schema's
    DataType column;      // the batch's, with `json` as its values
    const char* json;
    const char* extra = nullptr;  // the name of a further column of the batch
    const char* message = "has type";
  };
  // Near misses count as much as plain ones: int32 is not widened to int64, and a large list is
  // not taken for a list though the items agree. The last two cases keep v correct and add a
  // column, once under an unknown name and once under the name x again.
  const std::vector<Case> cases = {
      {"utf8 into int64", DataType::int64(), DataType::utf8(), R"(["a", "b"])"},
      {"int32 into int64", DataType::int64(), DataType::int32(), "[1, 2]"},
      {"list of utf8 into list of int32", DataType::list(item(DataType::int32())),
       DataType::list(item(DataType::utf8())), R"([["a"], []])"},
      {"large list into list", DataType::list(item(DataType::int32())),
       DataType::large_list(item(DataType::int32())), "[[1], []]"},
      {"struct member of another type", pair,
       DataType::struct_({arrow::Field("a", DataType::int64(), true),
                          arrow::Field("b", DataType::utf8(), true)}),
       R"([{"a": 1, "b": "x"}, {"a": 2, "b": "y"}])"},
      {"struct missing a member", pair,
       DataType::struct_({arrow::Field("a", DataType::int32(), true)}), R"([{"a": 1}, {"a": 2}])"},
      {"struct with a member more", pair,
       DataType::struct_({arrow::Field("a", DataType::int32(), true),
                          arrow::Field("b", DataType::utf8(), true),
                          arrow::Field("c", DataType::int32(), true)}),
       R"([{"a": 1, "b": "x", "c": 3}, {"a": 2, "b": "y", "c": 4}])"},
      {"fixed-size list of another size", DataType::fixed_size_list(item(DataType::float32()), 3),
       DataType::fixed_size_list(item(DataType::float32()), 2), "[[1, 2], [3, 4]]"},
      {"a column the schema lacks", DataType::int64(), DataType::int64(), "[1, 2]", "w",
       "which the file's schema does not have"},
      {"a column twice", DataType::int64(), DataType::int64(), "[1, 2]", "x",
       "The batch has the column `x` twice"},
  };
  for (V version : {V::kV2_0, V::kV2_1, V::kV2_2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} at {}", c.name, encoding::to_string(version)));
      const auto schema = arrow::Schema::make(
          {arrow::Field("x", DataType::int32(), true), arrow::Field("v", c.field, true)});
      testing::MemoryFile file;
      auto writer = writer_for(file, *schema, version);
      ASSERT_TRUE(writer);
      std::vector<arrow::Field> fields = {arrow::Field("x", DataType::int32(), true),
                                          arrow::Field("v", c.column, true)};
      std::vector<ArrayRef> arrays = {arrow::testing::json_array(DataType::int32(), "[1, 2]"),
                                      arrow::testing::json_array(c.column, c.json)};
      if (c.extra != nullptr) {
        fields.emplace_back(c.extra, DataType::int32(), true);
        arrays.push_back(arrow::testing::json_array(DataType::int32(), "[5, 6]"));
      }
      const uint64_t before = writer->tell().value();
      // Built unchecked, so a batch with the same column twice reaches the writer as it is.
      auto refused = writer->write_batch(arrow::RecordBatch::make_unchecked(
          arrow::Schema::make(std::move(fields)), std::move(arrays), 2));
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kInvalidInput);
      // Every refusal of this sort shares an opening, so a failure deeper in an encoder that
      // happened to mention a type would not pass for it.
      EXPECT_NE(refused.error().to_string().find("Cannot write batch.  "), std::string::npos);
      EXPECT_NE(refused.error().to_string().find(c.message), std::string::npos)
          << refused.error().to_string();
      EXPECT_EQ(writer->tell().value(), before);
      // The same rows in the schema's own type, under other nested names and nullability.
      const DataType good_type = [&] {
        if (c.field.id() == arrow::TypeId::kStruct) {
          return DataType::struct_({arrow::Field("first", DataType::int32(), false),
                                    arrow::Field("second", DataType::utf8(), false)});
        }
        if (c.field.is_list_like()) {
          arrow::Field renamed("element", c.field.value_type(), false);
          return c.field.id() == arrow::TypeId::kFixedSizeList
                     ? DataType::fixed_size_list(renamed, c.field.list_size())
                     : DataType::list(renamed);
        }
        return c.field;
      }();
      // The struct's JSON must use the renamed members, since it is parsed with the batch's type.
      // The fixed-size lists have three items, the size in the schema.
      const char* good_json = c.field.id() == arrow::TypeId::kStruct
                                  ? R"([{"first": 7, "second": "q"}, {"first": 8, "second": "r"}])"
                              : c.field.id() == arrow::TypeId::kFixedSizeList
                                  ? "[[1, 2, 3], [4, 5, 6]]"
                              : c.field.is_list_like() ? "[[7], [8, 9]]"
                                                       : "[7, 8]";
      const auto good = arrow::RecordBatch::make_unchecked(
          arrow::Schema::make({arrow::Field("x", DataType::int32(), true),
                               arrow::Field("v", good_type, true)}),
          {arrow::testing::json_array(DataType::int32(), "[10, 11]"),
           arrow::testing::json_array(good_type, good_json)},
          2);
      auto taken = writer->write_batch(good);
      ASSERT_TRUE(taken.has_value()) << taken.error().to_string();
      const auto read = finish_with_the_taken_batch(*writer, file);
      ASSERT_TRUE(read);
      // Struct members come back as a and b, the names in the file's schema. Lists show no item
      // name in their JSON, so the text written serves for reading too.
      const char* read_json = c.field.id() == arrow::TypeId::kStruct
                                  ? R"([{"a": 7, "b": "q"}, {"a": 8, "b": "r"}])"
                                  : good_json;
      EXPECT_TRUE(read->column(1)->equals(*arrow::testing::json_array(c.field, read_json)))
          << read->column(1)->to_string();
    }
  }
}

// The object writer of a file that takes nothing once `refusing` is set.
class RefusingWriter final : public io::PositionedWriter {
 public:
  // The flag is held by reference, because the test has to flip it after this writer has been
  // moved into the file writer.
  RefusingWriter(std::unique_ptr<io::PositionedWriter> inner, const bool& refusing)
      : inner_(std::move(inner)), refusing_(refusing) {}
  io::WriteResultOr<size_t> write(std::span<const uint8_t> data) override {
    // Takes no bytes but reports no error either, so the caller has to notice the count of 0. Only
    // write is affected; the other calls go to the real writer whatever the flag says.
    if (refusing_) return size_t{0};
    return inner_->write(data);
  }
  io::WriteResultOr<void> flush() override { return inner_->flush(); }
  io::WriteResultOr<void> close() override { return inner_->close(); }
  Result<uint64_t> tell() override { return inner_->tell(); }
  Result<io::WriteResult> shutdown() override { return inner_->shutdown(); }

 private:
  std::unique_ptr<io::PositionedWriter> inner_;
  // Must outlive this object; the test declares its flag before the file writer for that reason.
  const bool& refusing_;
};

// A writer refuses every call once a failure came after its encoders took part of a batch (here
// the object writer taking nothing while the batch's pages are written): it never finishes a
// file that would not read back.
TEST(FileWriterTest, AWriterThatFailedPartwayRefusesEveryLaterCall) {
  for (V version : {V::kV2_0, V::kV2_1, V::kV2_2}) {
    // Two columns, the second a blob whose values go to the file outside the pages, so the batch
    // needs several writes to be stored.
    SCOPED_TRACE(std::string(encoding::to_string(version)));
    const auto schema = arrow::Schema::make(
        {arrow::Field("x", DataType::int32(), true),
         arrow::Field("b", DataType::large_binary(), true, {{"torvo-encoding:blob", "true"}})});
    testing::MemoryFile file;
    bool refusing = false;
    FileWriterOptions options;
    options.format_version = version;
    options.data_cache_bytes = 1;  // every batch goes to pages at once
    auto made = FileWriter::make(std::make_unique<RefusingWriter>(file.create_writer(), refusing),
                                 *torvo::Schema::try_from_arrow(*schema), options);
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
    auto& writer = *made;
    const auto good = arrow::RecordBatch::make_unchecked(
        schema,
        {arrow::testing::json_array(DataType::int32(), "[1, 2]"),
         arrow::testing::json_array(DataType::large_binary(), R"(["a", "b"])")},
        2);
    refusing = true;
    ASSERT_FALSE(writer->write_batch(good).has_value());
    // The object writer works again from here on. The refusals below can thus come only from the
    // file writer remembering its failure.
    refusing = false;
    // Both calls are made, in this order, before the loop body first runs; each must answer with
    // the same notice and not with an error of its own.
    for (const auto& later : {writer->write_batch(good), writer->end_pages()}) {
      ASSERT_FALSE(later.has_value());
      EXPECT_NE(later.error().to_string().find("the data file writer takes no more calls"),
                std::string::npos)
          << later.error().to_string();
    }
    EXPECT_FALSE(writer->finish().has_value());
    EXPECT_FALSE(file.store()->exists(file.path()).value()) << "no file was completed";
  }
}

}  // namespace
}  // namespace torvo::file

namespace torvo::file {
namespace {

// A packed struct of values of no fixed width is refused when the writer is made at the versions
// that cannot pack them, not when its first page is made (at finish, or after the columns before
// it took a batch); 2.2 packs them and reads them back.
TEST(FileWriterTest, APackedStructOfVariableValuesIsRefusedWhenTheWriterIsMade) {
  // One fixed-width member and one of variable width: the string alone is what the older versions
  // cannot pack.
  const DataType type = DataType::struct_(
      {arrow::Field("n", DataType::int32(), true), arrow::Field("t", DataType::utf8(), true)});
  const auto schema =
      arrow::Schema::make({arrow::Field("x", DataType::int32(), true),
                           arrow::Field("s", type, true, {{"torvo-encoding:packed", "true"}})});
  struct Case {
    TorvoFileVersion version;
    const char* refusal;  // nullptr: written and read back
  };
  const Case cases[] = {
      {TorvoFileVersion::kV2_0,
       "Packed struct encoder currently only implemented for fixed-width data blocks"},
      {TorvoFileVersion::kV2_1, "Variable packed struct encoding requires Torvo file version 2.2"},
      {TorvoFileVersion::kV2_2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(encoding::to_string(c.version)));
    testing::MemoryFile file;
    FileWriterOptions options;
    options.format_version = c.version;
    auto writer =
        FileWriter::make(file.create_writer(), *torvo::Schema::try_from_arrow(*schema), options);
    if (c.refusal != nullptr) {
      // No batch has been offered yet, so the refusal rests on the schema alone.
      ASSERT_FALSE(writer.has_value());
      EXPECT_NE(writer.error().to_string().find(c.refusal), std::string::npos)
          << writer.error().to_string();
      continue;
    }
    ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
    const auto batch = arrow::RecordBatch::make_unchecked(
        schema,
        {arrow::testing::json_array(DataType::int32(), "[1, 2]"),
         arrow::testing::json_array(type, R"([{"n": 1, "t": "ab"}, {"n": 2, "t": ""}])")},
        2);
    ASSERT_TRUE((*writer)->write_batch(batch).has_value());
    ASSERT_TRUE((*writer)->finish().has_value());
    auto reader = FileReader::open(file.open(), std::nullopt, TorvoCache::with_capacity(1 << 20));
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    auto got = read_all(**reader, {ReadBatchParams::RangeFull{}}, 10);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_TRUE((*got)[0].column(1)->equals(*batch.column(1))) << (*got)[0].column(1)->to_string();
  }
}

// Every text of the descriptor is stored as UTF-8 text: a schema holding other bytes in any of
// them is refused before the file's first byte, and well-formed text of any script comes back
// as it was given.
TEST(FileWriterTest, SchemaTextMustBeUtf8AndRoundTripsExactly) {
  // A top-level field with id 0 and no parent. A caller that hangs it under another field must
  // renumber it, as the child name case does.
  const auto leaf = [](std::string name, std::string type) {
    torvo::Field f;
    f.name = std::move(name);
    f.id = 0;
    f.parent_id = -1;
    f.logical_type = LogicalType(std::move(type));
    return f;
  };
  using Edit = std::function<void(torvo::Schema&, const std::string&)>;
  // Each case puts the text in one place of an otherwise plain schema; the last member is the part
  // of the refusal that says which place it was.
  struct Case {
    const char* what;
    Edit edit;
    const char* named;
  };
  const std::vector<Case> cases = {
      {"name", [](auto& s, const auto& t) { s.fields[0].name = t; }, "Field name"},
      {"child name",
       [&](auto& s, const auto& t) {
         s.fields[0].logical_type = LogicalType("struct");
         s.fields[0].children.push_back(leaf(t, "int64"));
         s.fields[0].children[0].id = 1;
         s.fields[0].children[0].parent_id = 0;
       },
       "Field name"},
      {"logical type", [](auto& s, const auto& t) { s.fields[0].logical_type = LogicalType(t); },
       "logical type"},
      {"field metadata key", [](auto& s, const auto& t) { s.fields[0].metadata[t] = "v"; },
       "metadata key"},
      {"field metadata value", [](auto& s, const auto& t) { s.fields[0].metadata["k"] = t; },
       "metadata value"},
      {"extension name",
       [](auto& s, const auto& t) { s.fields[0].metadata["ARROW:extension:name"] = t; },
       "metadata value"},
      {"schema metadata key", [](auto& s, const auto& t) { s.metadata[t] = "v"; },
       "Schema metadata key"},
      {"schema metadata value", [](auto& s, const auto& t) { s.metadata["k"] = t; },
       "Schema metadata value"},
  };
  // A stray byte, a lone continuation byte, an overlong '/', a surrogate half, a cut sequence.
  const std::vector<std::string> bad = {"a\xff", "\x80", "x\xC0\xAFy", "\xED\xA0\x80", "\xE2\x82"};
  const std::vector<std::string> good = {"\xC3\xA9t\xC3\xA9", "\xE3\x82\xA4\xE3\x83\xB3",
                                         "\xF0\x9F\x98\x80", "int64"};
  for (const Case& c : cases) {
    // Starts from a fresh schema for every text, so no earlier text is left in a map key beside
    // the new one.
    const auto schema_with = [&](const std::string& text) {
      torvo::Schema schema;
      schema.fields = {leaf("x", "int64")};
      c.edit(schema, text);
      return schema;
    };
    for (const std::string& text : bad) {
      // The texts are printed escaped, since the bad ones are not text a log could show.
      SCOPED_TRACE(fmt::format("{} {}", c.what, ::testing::PrintToString(text)));
      const torvo::Schema schema = schema_with(text);
      testing::MemoryFile file;
      auto writer = FileWriter::make(file.create_writer(), schema);
      ASSERT_FALSE(writer.has_value()) << "accepted";
      EXPECT_EQ(writer.error().kind(), TorvoErrorKind::kInvalidInput);
      const std::string message = writer.error().to_string();
      EXPECT_NE(message.find(c.named), std::string::npos) << message;
      EXPECT_NE(message.find("is not valid UTF-8"), std::string::npos) << message;
      // A writer that lays out the file from its own schema refuses it too, at the descriptor.
      testing::MemoryFile laid;
      // Laid out with no columns and no rows, so the schema text is the only thing that can be
      // refused.
      FileLayoutWriter layout(laid.create_writer(), TorvoFileVersion::kV2_1, 0);
      auto footer = layout.finish(schema, 0);
      ASSERT_FALSE(footer.has_value()) << "laid out";
      EXPECT_EQ(footer.error().kind(), TorvoErrorKind::kInvalidInput);
    }
    // The good texts also go through the layout writer with no columns. Only the descriptor is on
    // trial that way, and a text in any script can stand even as a logical type, which no encoder
    // has to understand here.
    for (const std::string& text : good) {
      SCOPED_TRACE(fmt::format("{} {}", c.what, ::testing::PrintToString(text)));
      const torvo::Schema schema = schema_with(text);
      testing::MemoryFile out;
      FileLayoutWriter layout(out.create_writer(), TorvoFileVersion::kV2_1, 0);
      ASSERT_TRUE(layout.finish(schema, 0).has_value());
      testing::MemoryFile in;
      in.put(out.bytes());
      auto meta = FileReader::read_all_metadata(in.open());
      ASSERT_TRUE(meta.has_value()) << meta.error().to_string();
      // Compares the whole schema, so the ids, parents and untouched texts must survive along with
      // the edited one.
      EXPECT_EQ(*meta->file_schema, schema);
    }
  }
}

}  // namespace
}  // namespace torvo::file
