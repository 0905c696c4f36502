/*
 * Checks read_held_file against read_all on small 2.0 files: it must give the same rows or give
 * nothing. lookup_rows makes a five-column batch, write stores it in a memory file, and open_small
 * opens that file through a scan scheduler so the reader holds its bytes. Each test then runs
 * general_read and read_held_file on the same reader and compares the two outcomes, with
 * expect_same where both give rows. The tests cover sound files, randomly damaged ones, readers
 * and options that rule the short road out, and columns whose encoding record holds no values
 * encoding.
 */
#include "torvo/file/small_read.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/test_util.h"
#include "torvo/file/file_writer.h"
#include "torvo/file/reading.h"
#include "torvo/file/test_util.h"

namespace torvo::file {
namespace {

using arrow::ArrayRef;
using arrow::DataType;

// An index lookup's shape: each page's first and last value (null where the page holds only
// nulls), its null count, its number and its checksum.
struct Shape {
  std::string name;
  DataType type;
  size_t rows;
  size_t rows_per_page;  // 0: one page
  // Puts nulls into the min and max columns and lets null_count go above 0; the other columns
  // never hold a null.
  bool nulls;
};

// Builds the min column, or the max column when `last` is set. Both calls share one generator and
// a null row draws nothing from it, so changing the null pattern also changes the values of later
// rows.
ArrayRef bounds(const DataType& type, size_t n, bool nulls, bool last, std::mt19937_64& rng) {
  // Rows 3, 10, 17 and so on are null in both columns; max is also null at rows 5, 16, 27. The two
  // columns of one file thus differ in where their nulls lie.
  const auto is_null = [&](size_t i) { return nulls && (i % 7 == 3 || (last && i % 11 == 5)); };
  switch (type.id()) {
    case arrow::TypeId::kInt64: {
      std::vector<std::optional<int64_t>> v;
      for (size_t i = 0; i < n; ++i) {
        // The cast comes before the subtraction, so the sum is signed: row 0 gives -40 for min and
        // -39 for max, and row 4 gives 0 and 1.
        v.push_back(is_null(i) ? std::nullopt
                               : std::optional(static_cast<int64_t>(i * 10 + last) - 40));
      }
      return arrow::Int64Array::from(v);
    }
    case arrow::TypeId::kUInt32: {
      std::vector<std::optional<uint32_t>> v;
      for (size_t i = 0; i < n; ++i) {
        v.push_back(is_null(i) ? std::nullopt : std::optional(static_cast<uint32_t>(rng())));
      }
      return arrow::UInt32Array::from(v);
    }
    case arrow::TypeId::kFloat64: {
      std::vector<std::optional<double>> v;
      for (size_t i = 0; i < n; ++i) {
        // Rows 0, 5, 10 and so on hold negative zero, and the rest hold sevenths, most of which
        // have no exact binary form, so a loss of precision or sign would show in the bits.
        v.push_back(is_null(i)
                        ? std::nullopt
                        : std::optional(i % 5 == 0 ? -0.0 : static_cast<double>(rng() % 1000) / 7));
      }
      return arrow::Float64Array::from(v);
    }
    case arrow::TypeId::kFloat32: {
      std::vector<std::optional<float>> v;
      for (size_t i = 0; i < n; ++i) {
        v.push_back(is_null(i) ? std::nullopt : std::optional(static_cast<float>(rng() % 100)));
      }
      return arrow::Float32Array::from(v);
    }
    default: {  // strings, runs of empty ones included
      // `text` owns the bytes that the views in `v` point into. It is filled completely first,
      // because a push_back that grows the vector moves its strings, and a view into a short
      // string would then dangle.
      std::vector<std::string> text;
      for (size_t i = 0; i < n; ++i) {
        // Row 1 is empty, row 2 is "run-0002" in min and "run-0002z" in max. A row that is both
        // null and empty by these patterns, such as row 17, becomes null.
        text.push_back(i % 4 == 1 ? std::string() : fmt::format("run-{:04}{}", i, last ? "z" : ""));
      }
      std::vector<std::optional<std::string_view>> v;
      for (size_t i = 0; i < n; ++i) {
        v.push_back(is_null(i) ? std::nullopt : std::optional<std::string_view>(text[i]));
      }
      switch (type.id()) {
        case arrow::TypeId::kLargeUtf8:
          return arrow::LargeStringArray::from(v);
        case arrow::TypeId::kBinary:
          return arrow::BinaryArray::from(v);
        default:
          return arrow::StringArray::from(v);
      }
    }
  }
}

// The seed is the row count, so two shapes with equal rows, type and nulls give the same batch on
// each run.
arrow::RecordBatch lookup_rows(const Shape& shape) {
  std::mt19937_64 rng(shape.rows);
  std::vector<std::optional<uint32_t>> null_counts, pages;
  std::vector<std::optional<uint64_t>> sums;
  for (size_t i = 0; i < shape.rows; ++i) {
    // Drawn independently of the nulls that bounds puts in; nothing compares this number with
    // them.
    null_counts.push_back(static_cast<uint32_t>(shape.nulls ? rng() % 3 : 0));
    pages.push_back(static_cast<uint32_t>(i));
    sums.push_back(rng());
  }
  auto schema = arrow::Schema::make({arrow::Field("min", shape.type, true),
                                     arrow::Field("max", shape.type, true),
                                     arrow::Field("null_count", DataType::uint32(), false),
                                     arrow::Field("page_idx", DataType::uint32(), false),
                                     arrow::Field("checksum", DataType::uint64(), false)});
  // make_unchecked is given columns that all have shape.rows rows. The elements of a braced list
  // are evaluated left to right, so min draws from the generator before max on any compiler.
  return arrow::RecordBatch::make_unchecked(
      schema,
      {bounds(shape.type, shape.rows, shape.nulls, false, rng),
       bounds(shape.type, shape.rows, shape.nulls, true, rng),
       arrow::UInt32Array::from(null_counts), arrow::UInt32Array::from(pages),
       arrow::UInt64Array::from(sums)},
      static_cast<int64_t>(shape.rows));
}

// The rows written as an index writes its files, in pages of `rows_per_page` rows.
void write(const testing::MemoryFile& file, const arrow::RecordBatch& rows, size_t rows_per_page) {
  FileWriterOptions options;
  options.format_version = TorvoFileVersion::kV2_0;
  options.data_cache_bytes = 2 << 20;
  auto writer = FileWriter::make(file.create_writer(),
                                 *torvo::Schema::try_from_arrow(*rows.schema()), options);
  ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
  const auto n = static_cast<size_t>(rows.num_rows());
  // With no rows the step can be 0, but the loop below then never runs. For 9 rows in pages of 2
  // the batches start at 0, 2, 4, 6 and 8, and the last one holds a single row.
  const size_t step = rows_per_page == 0 ? n : rows_per_page;
  for (size_t at = 0; at < n; at += step) {
    ASSERT_OK((*writer)->write_batch(
        rows.slice(static_cast<int64_t>(at), static_cast<int64_t>(std::min(step, n - at)))));
    // Ends the pages after each batch, so the page size follows rows_per_page and not the data
    // cache.
    if (rows_per_page != 0) ASSERT_OK((*writer)->end_pages());
  }
  ASSERT_OK((*writer)->finish());
}

// The file opened as an index store opens it: a small object is read whole by its open.
Result<std::shared_ptr<const FileReader>> open_small(const testing::MemoryFile& file) {
  TRY_ASSIGN(auto config, io::SchedulerConfig::for_io_parallelism(*file.store()));
  TRY_ASSIGN(auto scheduler, io::ScanScheduler::make(file.store(), config));
  io::CachedFileSize size;
  TRY_ASSIGN(auto opened, scheduler->open_file(file.path(), size));
  return FileReader::open(opened, std::nullopt, TorvoCache::disabled());
}

// The batch size of 1048576 rows is far above what these tests write, so a sound file gives one
// batch. A damaged file that claims no rows gives none and counts as refused here, which matches
// read_held_file giving nullopt for zero rows.
Result<arrow::RecordBatch> general_read(const FileReader& reader) {
  TRY_ASSIGN(auto batches, read_all(reader, ReadBatchParams::RangeFull{}, 1u << 20));
  if (batches.size() != 1) return fail(TorvoError::internal("not one batch"));
  return batches[0];
}

// Dereferences the conversion unchecked, so it suits files known to be sound; the damage test
// converts the schema itself.
arrow::Schema arrow_schema(const FileReader& reader) {
  return *reader.metadata()->file_schema->to_arrow();
}

void expect_same(const arrow::RecordBatch& want, const arrow::RecordBatch& got) {
  ASSERT_EQ(got.num_columns(), want.num_columns());
  EXPECT_EQ(got.num_rows(), want.num_rows());
  // Compares the fields alone, since read_held_file builds its schema from the fields without the
  // schema's metadata.
  EXPECT_EQ(got.schema()->fields(), want.schema()->fields());
  for (int c = 0; c < want.num_columns(); ++c) {
    EXPECT_ARRAYS_EQUAL(want.column(c), got.column(c)) << "column " << c;
    EXPECT_EQ(got.column(c)->null_count(), want.column(c)->null_count()) << "column " << c;
  }
}

TEST(HeldFileTest, GivesTheRowsOfTheGeneralReadForEveryLookupShape) {
  const std::vector<Shape> shapes = {
      {"int64, one row", DataType::int64(), 1, 0, false},
      {"float64 with nulls", DataType::float64(), 5, 0, true},
      {"float64 with nulls, pages of 2 rows", DataType::float64(), 9, 2, true},
      {"float32, pages of 16 rows", DataType::float32(), 40, 16, true},
      {"uint32 without nulls", DataType::uint32(), 40, 0, false},
      {"int64, 80 rows", DataType::int64(), 80, 0, true},
      {"strings with nulls and empty strings", DataType::utf8(), 23, 0, true},
      {"strings, pages of 4 rows", DataType::utf8(), 10, 4, false},
      {"large strings", DataType::large_utf8(), 12, 0, true},
      {"binary", DataType::binary(), 12, 0, true},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    testing::MemoryFile file("idx/page_lookup.torvo");
    const auto rows = lookup_rows(shape);
    write(file, rows, shape.rows_per_page);
    // Both roads use this one reader, so they see the same bytes and the same metadata.
    ASSERT_OK_AND_ASSIGN(auto reader, open_small(file));
    ASSERT_OK_AND_ASSIGN(auto want, general_read(*reader));
    auto got = read_held_file(*reader, arrow_schema(*reader));
    ASSERT_TRUE(got.has_value()) << "a file of " << file.bytes().size() << " bytes is held whole";
    expect_same(want, *got);
    // The general read serves as the reference above; comparing with the written rows as well
    // catches a mistake that both roads share.
    for (int c = 0; c < rows.num_columns(); ++c)
      EXPECT_ARRAYS_EQUAL(rows.column(c), got->column(c));
  }
}

// Whatever damage a file has, the short road either gives the general read's rows or leaves the
// file to it, which then reports the damage.
TEST(HeldFileTest, DamagedFilesGiveTheGeneralReadsRowsOrErrors) {
  testing::MemoryFile file("idx/page_lookup.torvo");
  write(file, lookup_rows({"", DataType::float64(), 6, 0, true}), 0);
  const std::string good = file.bytes();
  std::mt19937_64 rng(7);
  int refused = 0, held = 0;
  for (int trial = 0; trial < 400; ++trial) {
    std::string bad = good;
    if (trial % 4 == 0) {
      // The new length is between 0 and one less than the old, so at least one byte is lost and
      // the file may end up empty.
      bad.resize(rng() % bad.size());
    } else {
      for (int k = 0; k < 1 + trial % 3; ++k) {
        // The mask is 1 to 255, never 0, so each step changes the byte it hits. Since C++17 the
        // right side of the assignment is evaluated first, so the mask is drawn before the
        // position.
        bad[rng() % bad.size()] ^= static_cast<char>(1 + rng() % 255);
      }
    }
    file.put(bad);
    auto reader = open_small(file);
    if (!reader) continue;  // the open's checks, the same on both roads
    auto want = general_read(**reader);
    auto schema = (*reader)->metadata()->file_schema->to_arrow();
    if (!schema) continue;
    auto got = read_held_file(**reader, *schema);
    if (!want) {
      ++refused;
      EXPECT_FALSE(got.has_value()) << "trial " << trial << ": " << want.error().to_string();
      continue;
    }
    // A refusal by the short road alone is allowed, as the caller then falls back to the general
    // read; rows that differ are not.
    if (got) {
      ++held;
      expect_same(*want, *got);
    }
  }
  // Without these two counts the test could pass with no trial reaching one of the outcomes.
  EXPECT_GT(refused, 0) << "no damage reached the read";
  EXPECT_GT(held, 0);
}

// Files the short road leaves to the general read.
TEST(HeldFileTest, OtherReadersAndValidatedReadsTakeTheGeneralRead) {
  testing::MemoryFile file("idx/page_lookup.torvo");
  write(file, lookup_rows({"", DataType::int64(), 8, 0, true}), 0);
  // A reader that reads ranges as they are asked holds nothing.
  auto ranged = FileReader::open(file.open(), std::nullopt, TorvoCache::disabled());
  ASSERT_TRUE(ranged.has_value());
  EXPECT_FALSE(read_held_file(**ranged, arrow_schema(**ranged)).has_value());
  // The same steps as open_small, spelled out to pass reader options: the bytes are held this
  // time, so validate_on_decode is what turns the short road away.
  ASSERT_OK_AND_ASSIGN(auto config, io::SchedulerConfig::for_io_parallelism(*file.store()));
  ASSERT_OK_AND_ASSIGN(auto scheduler, io::ScanScheduler::make(file.store(), config));
  io::CachedFileSize size;
  ASSERT_OK_AND_ASSIGN(auto opened, scheduler->open_file(file.path(), size));
  auto validated = FileReader::open(opened, std::nullopt, TorvoCache::disabled(),
                                    FileReaderOptions{.validate_on_decode = true});
  ASSERT_TRUE(validated.has_value());
  EXPECT_FALSE(read_held_file(**validated, arrow_schema(**validated)).has_value());
}

// A column whose record says nothing of how it is stored, or names a column encoding no decoder
// reads, is not read by the short road: the general read refuses it.
TEST(HeldFileTest, ColumnsWithoutAValuesEncodingAreLeftToTheGeneralRead) {
  testing::MemoryFile written("idx/page_lookup.torvo");
  write(written, lookup_rows({"", DataType::int64(), 8, 0, true}), 0);
  // `none` has no encoding set at all, while `zone` has one set that is not a values encoding;
  // has_values is false for both.
  encodings::ColumnEncoding none, zone;
  zone.mutable_zone_index()->set_rows_per_zone(8);
  struct Case {
    const encodings::ColumnEncoding* encoding;
    std::string error;
  };
  const Case cases[] = {
      {&none, "the column at index 2 was missing a ColumnEncoding"},
      {&zone,
       "the column at index 2 mapping to the input field null_count has column encoding "
       "ZoneIndex(ZoneIndex { rows_per_zone: 8, zone_map_buffer: None, inner: None }) and no "
       "decoder is registered to handle it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    testing::MemoryFile file("idx/page_lookup.torvo");
    file.put(testing::with_column_records(written.bytes(), [&](uint32_t column, auto& record) {
      if (column == 2) testing::set_column_encoding(record, *c.encoding);
    }));
    ASSERT_OK_AND_ASSIGN(auto reader, open_small(file));
    // Columns 0 and 1 are min and max, so index 2 is null_count. If lookup_rows changed its order,
    // the field name in the expected error would no longer fit.
    ASSERT_EQ(arrow_schema(*reader).field(2).name(), "null_count");
    EXPECT_FALSE(read_held_file(*reader, arrow_schema(*reader)).has_value());
    auto refused = general_read(*reader);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().to_string().find(c.error), std::string::npos)
        << refused.error().to_string();
  }
}

}  // namespace
}  // namespace torvo::file
