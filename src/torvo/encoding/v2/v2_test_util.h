// Helpers shared by v2_test.cc and v2_read_test.cc.
#pragma once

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
#include "torvo/encoding/v2/array_encoders.h"
#include "torvo/encoding/v2/array_encoding_proto.h"
#include "torvo/encoding/v2/decoder.h"
#include "torvo/encoding/v2/field_encoders.h"
#include "torvo/io/kept_reads.h"
#include "torvo/io/scheduler.h"

namespace torvo::encoding {
namespace {

using arrow::ArrayRef;
using arrow::DataType;
using arrow::Field;
using arrow::TypeId;
using arrow::testing::json_array;

// ---- random arrays as JSON text ----------------------------------------------------------------

inline std::string random_value(const DataType& type, std::mt19937_64& rng, double null_rate);

// The length runs from 0 to max_len inclusive, so empty strings do occur. The alphabet holds no
// quote or backslash, which is why the text can go between JSON quotes without escaping.
inline std::string random_string(std::mt19937_64& rng, size_t max_len) {
  static constexpr char kChars[] = "abcdefghij KLMNOP-0123";
  std::string s;
  const size_t len = rng() % (max_len + 1);
  // sizeof counts the terminating NUL of the literal; subtracting one keeps it from being drawn.
  for (size_t i = 0; i < len; ++i) s += kChars[rng() % (sizeof(kChars) - 1)];
  return "\"" + s + "\"";
}

// Calls random_value for each item, which calls back here for nested lists, hence the forward
// declaration above. A len of 0 yields "[]".
inline std::string random_list(const DataType& item, size_t len, std::mt19937_64& rng,
                               double null_rate) {
  std::string out = "[";
  for (size_t i = 0; i < len; ++i) {
    if (i > 0) out += ",";
    out += random_value(item, rng, null_rate);
  }
  return out + "]";
}

// Builds one JSON value by recursing through the type. Every draw comes from the shared rng, so
// adding, removing or reordering draws changes all values generated after that point for the same
// seed.
inline std::string random_value(const DataType& type, std::mt19937_64& rng, double null_rate) {
  std::uniform_real_distribution<double> unit(0, 1);
  // A struct is never null itself, though its fields can be. unit yields values in [0, 1), so a
  // null_rate of 0 gives no nulls and a rate of 1 makes every non-struct value null.
  if (type.id() != TypeId::kStruct && unit(rng) < null_rate) return "null";
  switch (type.id()) {
    case TypeId::kBoolean:
      return rng() % 2 ? "true" : "false";
    case TypeId::kInt8:
      // The cast must come before the subtraction, since rng() is unsigned and small draws would
      // wrap. A draw of 0 gives -128 and 255 gives 127.
      return std::to_string(static_cast<int>(rng() % 256) - 128);
    case TypeId::kUInt8:
      return std::to_string(rng() % 256);
    case TypeId::kInt16:
      return std::to_string(static_cast<int>(rng() % 65536) - 32768);
    case TypeId::kUInt16:
      return std::to_string(rng() % 65536);
    case TypeId::kInt32:
    case TypeId::kDate32:
      // Keeps the low 32 bits, so negative values appear as well.
      return std::to_string(static_cast<int32_t>(rng()));
    case TypeId::kUInt32:
      return std::to_string(static_cast<uint32_t>(rng()));
    case TypeId::kInt64:
    case TypeId::kTimestamp:
      // The shift leaves 62 bits, so these values are never negative and stay below 2^62.
      return std::to_string(static_cast<int64_t>(rng() >> 2));
    case TypeId::kUInt64:
      return std::to_string(rng() >> 1);
    case TypeId::kFloat32:
    case TypeId::kFloat64:
      return fmt::format("{}", unit(rng) * 1000 - 500);
    case TypeId::kUtf8:
    case TypeId::kLargeUtf8:
    case TypeId::kBinary:
    case TypeId::kLargeBinary:
      return random_string(rng, 12);
    case TypeId::kFixedSizeBinary: {
      std::string s = "\"";
      // The type fixes the byte count, so exactly byte_width one-byte letters are written.
      for (int i = 0; i < type.byte_width(); ++i) s += static_cast<char>('a' + rng() % 26);
      return s + "\"";
    }
    case TypeId::kDictionary:
      // Only word0 to word6 can occur, so longer arrays are bound to repeat entries.
      return fmt::format("\"word{}\"", rng() % 7);
    case TypeId::kList:
    case TypeId::kLargeList:
      // Zero to five items, so empty lists are covered too.
      return random_list(type.value_type(), rng() % 6, rng, null_rate);
    case TypeId::kFixedSizeList:
      return random_list(type.value_type(), static_cast<size_t>(type.list_size()), rng, null_rate);
    case TypeId::kStruct: {
      std::string out = "{";
      for (int i = 0; i < type.num_fields(); ++i) {
        if (i > 0) out += ",";
        // The field name is pasted in as it is, so it must not contain characters that JSON would
        // need escaped.
        out += fmt::format("\"{}\": {}", type.field(i).name(),
                           random_value(type.field(i).type(), rng, null_rate));
      }
      return out + "}";
    }
    default:
      // ADD_FAILURE marks the test as failed without stopping it, so a value is still returned to
      // keep the JSON well formed.
      ADD_FAILURE() << "no generator for " << type.to_string();
      return "null";
  }
}

// Rows with nulls at the start, in the middle and at the end.
inline ArrayRef random_array(const DataType& type, size_t n, uint64_t seed,
                             double null_rate = 0.2) {
  std::mt19937_64 rng(seed);
  std::string json = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) json += ",";
    // With n = 10 the forced nulls fall on rows 0, 5 and 9. They need at least three rows and a
    // positive null_rate, so passing 0 gives an array without any nulls. A forced null skips
    // random_value and thus draws nothing from rng.
    const bool forced_null = type.id() != TypeId::kStruct && n >= 3 &&
                             (i == 0 || i == n / 2 || i == n - 1) && null_rate > 0;
    json += forced_null ? "null" : random_value(type, rng, null_rate);
  }
  return json_array(type, json + "]");
}

// ---- write and read ----------------------------------------------------------------------------

inline MemoryFile write_file(const Field& field, const ArrayRef& full, size_t chunk,
                             EncoderOptions options,
                             TorvoFileVersion version = TorvoFileVersion::kV2_0) {
  auto schema = arrow::Schema::make({field});
  auto writer = MemoryFileWriter::make(schema, options, version);
  EXPECT_TRUE(writer.has_value()) << writer.error().to_string();
  // The `start == 0` test lets an empty array through for one write of a zero-length slice. chunk
  // must be positive, or start would never advance. Ten rows with a chunk of 4 are written from
  // starts 0, 4 and 8.
  for (int64_t start = 0; start < full->length() || start == 0;
       start += static_cast<int64_t>(chunk)) {
    auto slice = full->slice(start, static_cast<int64_t>(chunk));
    // The row count comes from the slice and not from chunk, because the last slice can ask for
    // more rows than remain.
    auto batch = arrow::RecordBatch::make_unchecked(schema, {slice}, slice->length());
    auto st = writer->write(batch);
    EXPECT_TRUE(st.has_value()) << st.error().to_string();
    if (full->length() == 0) break;
  }
  auto file = writer->finish();
  EXPECT_TRUE(file.has_value()) << file.error().to_string();
  // Every description goes through its stored message form, as a data file keeps it.
  for (auto& column : file->columns) {
    for (auto& page : column.pages) {
      torvo::encodings::ArrayEncoding parsed;
      EXPECT_TRUE(parsed.ParseFromString(to_proto(*page.encoding).SerializeAsString()));
      auto back = from_proto(parsed);
      EXPECT_TRUE(back.has_value()) << back.error().to_string();
      EXPECT_EQ((*back)->to_string(), page.encoding->to_string());
      // The parsed description replaces the original, so later reads of this file decode from what
      // survived serialization.
      page.encoding = *back;
    }
  }
  return std::move(*file);
}

// 8 << 20 is 8,388,608 bytes.
constexpr uint64_t kWholeReads = 8 << 20;

// The io of `file`; `caller_waits` makes every later read of a page run in its wait.
inline Result<EncodingsIoRef> file_io(const MemoryFile& file,
                                      uint64_t read_chunk_size = kWholeReads,
                                      bool caller_waits = false) {
  TRY_ASSIGN(auto io, memory_file_io(file.bytes, read_chunk_size));
  if (!caller_waits) return io;
  // The flag is set on a new object built from the first io, which itself stays unchanged. The
  // local variable `io` does not hide the namespace here, because lookup of a name before `::`
  // ignores variables.
  auto waiting = std::make_shared<io::TorvoEncodingsIo>(*io);
  waiting->caller_waits = true;
  return EncodingsIoRef(std::move(waiting));
}

// Pulls batches until the stream hands back an empty optional. An error at any step is returned at
// once, and the batches gathered so far are dropped.
inline Result<std::vector<arrow::RecordBatch>> read_file(const MemoryFile& file, RowSelection rows,
                                                         uint32_t batch_size,
                                                         uint64_t read_chunk_size = kWholeReads,
                                                         bool caller_waits = false) {
  TRY_ASSIGN(auto io, file_io(file, read_chunk_size, caller_waits));
  TRY_ASSIGN(auto scheduler, DecodeBatchScheduler::make(file.schema, file.columns));
  BatchDecodeStream stream(scheduler, io, std::move(rows), batch_size);
  std::vector<arrow::RecordBatch> out;
  while (true) {
    TRY_ASSIGN(auto batch, stream.next());
    if (!batch) break;
    out.push_back(std::move(*batch));
  }
  return out;
}

inline Result<std::vector<arrow::RecordBatch>> read_file(const MemoryFile& file,
                                                         std::vector<RowRange> ranges,
                                                         uint32_t batch_size) {
  return read_file(file, RowSelection::ranges(std::move(ranges)), batch_size);
}

// Decoded rows must equal the original rows of the selection (in its order), batch by batch.
inline void expect_rows(const MemoryFile& file, const ArrayRef& full, RowSelection selection,
                        uint32_t batch_size, uint64_t read_chunk_size = kWholeReads,
                        bool caller_waits = false) {
  // The expected row numbers are worked out first, because the selection is moved into read_file
  // below.
  std::vector<uint64_t> rows;
  if (const auto* ranges = std::get_if<std::vector<RowRange>>(&selection.rows)) {
    for (const auto& r : *ranges) {
      // Ranges are half-open: start 2 and end 5 stand for rows 2, 3 and 4.
      for (uint64_t i = r.start; i < r.end; ++i) rows.push_back(i);
    }
  } else {
    rows = std::get<std::vector<uint64_t>>(selection.rows);
  }
  auto batches = read_file(file, std::move(selection), batch_size, read_chunk_size, caller_waits);
  // A failed ASSERT returns from this helper only; the calling test carries on.
  ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
  size_t pos = 0;
  for (const auto& batch : *batches) {
    const ArrayRef& col = batch.column(0);
    // Checked before the loop so that surplus decoded rows fail here and do not index past the end
    // of rows.
    ASSERT_LE(pos + static_cast<size_t>(col->length()), rows.size());
    for (int64_t i = 0; i < col->length(); ++i) {
      // pos counts the rows of earlier batches. For selected rows {7, 3} and batches of one row,
      // the second batch has pos = 1, so its row 0 is compared with row 3 of full.
      const auto row = static_cast<int64_t>(rows[pos + static_cast<size_t>(i)]);
      ASSERT_TRUE(col->range_equals(*full, i, row, 1))
          << "row " << row << ": got " << col->slice(i, 1)->to_string() << " want "
          << full->slice(row, 1)->to_string();
    }
    pos += static_cast<size_t>(col->length());
  }
  // Catches a read that ended too early; the check inside the loop only catches too many rows.
  EXPECT_EQ(pos, rows.size());
}

inline void expect_ranges(const MemoryFile& file, const ArrayRef& full,
                          std::vector<RowRange> ranges, uint32_t batch_size,
                          uint64_t read_chunk_size = kWholeReads) {
  expect_rows(file, full, RowSelection::ranges(std::move(ranges)), batch_size, read_chunk_size);
}

struct TypeCase {
  std::string name;
  DataType type;
};

// ---- encoder selection -------------------------------------------------------------------------

inline ArrayRef strings(size_t n, size_t distinct, DataType type = DataType::utf8()) {
  // Row i holds "v" plus i % distinct, so n = 5 and distinct = 2 give v0, v1, v0, v1, v0. There
  // are no nulls, and distinct must not be 0 when n is positive.
  std::string json = "[";
  for (size_t i = 0; i < n; ++i) json += fmt::format("{}\"v{}\"", i ? "," : "", i % distinct);
  return json_array(type, json + "]");
}

}  // namespace
}  // namespace torvo::encoding
