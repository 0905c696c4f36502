// Lists of every value type the structural writer takes, with long runs of empty and null lists
// before, between and after the values: each page must find a form that holds it, and every row
// must read back as written, whole and row by row.
#include "torvo/encoding/testing/list_runs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/json_array.h"
#include "torvo/encoding/structural/field_encoders.h"

namespace torvo::encoding {
namespace {

using arrow::DataType;
using namespace testing::list_runs;

TEST(ListRuns, EveryValueTypeReadsBackAfterLongRunsOfEmptyAndNullLists) {
  std::mt19937 rng(87);
  const std::vector<TypeCase> cases = type_cases();
  for (size_t c = 0; c < cases.size(); ++c) {
    const TypeCase& tc = cases[c];
    // Large lists for every other type: their offsets differ, their levels do not.
    const bool large = c % 2 == 1;
    const DataType type = outer(large, nullable("item", tc.type, tc.metadata));
    for (const Shape& shape : shapes()) {
      auto array = lists_of(tc, shape, large);
      auto schema = arrow::Schema::make({nullable("l", type)});
      const auto rows = static_cast<uint64_t>(array->length());
      // One batch puts a whole run and the values after it on one page; batches of 30,000
      // rows let runs cross the batches' edges.
      auto batched = [&](uint64_t size) {
        std::vector<arrow::RecordBatch> out;
        for (uint64_t start = 0; start < rows; start += size) {
          const auto n = static_cast<int64_t>(std::min<uint64_t>(size, rows - start));
          out.push_back(
              *arrow::RecordBatch::make(schema, {array->slice(static_cast<int64_t>(start), n)}));
        }
        return out;
      };
      std::vector<RowRange> take;
      std::vector<arrow::ArrayRef> expected_rows;
      for (uint64_t r : rows_to_take(shape, rows, rng)) {
        take.push_back({r, r + 1});
        expected_rows.push_back(array->slice(static_cast<int64_t>(r), 1));
      }
      auto expected_take = *arrow::compute::concat(expected_rows);
      // A failed case ends itself, not the cases after it.
      for (uint64_t batch_rows : {rows, uint64_t{30000}}) {
        const std::vector<arrow::RecordBatch> batches = batched(batch_rows);
        for (auto version : {TorvoFileVersion::kV2_1, TorvoFileVersion::kV2_2})
          [&] {
            SCOPED_TRACE(fmt::format("{}{}, {}, batches of {} rows, {}",
                                     large ? "large lists of " : "", tc.name, shape.name,
                                     batch_rows, to_string(version)));
            auto pages = encode_in_memory(*schema, batches, version, {});
            ASSERT_TRUE(pages.has_value()) << pages.error().to_string();
            MemoryPageSource source(pages->buffers);
            auto reader = StructuralReader::make(schema, pages->columns, pages->num_rows, true);
            ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
            auto whole = (*reader)->read({{0, rows}}, source);
            ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
            EXPECT_TRUE(whole->column(0)->equals(*array));
            auto got = (*reader)->read(take, source);
            ASSERT_TRUE(got.has_value()) << got.error().to_string();
            EXPECT_TRUE(got->column(0)->equals(*expected_take));
          }();
      }
    }
  }
}

}  // namespace
}  // namespace torvo::encoding

namespace torvo::encoding {
namespace {

// Booleans on a full-zip page take a byte each, 0 or 1: any other byte is a damaged page,
// refused rather than read as true.
TEST(ListRuns, AFullZipBooleanOtherThanZeroOrOneIsRefused) {
  const DataType type = DataType::list(testing::list_runs::nullable("item", DataType::boolean()));
  std::string json = "[";
  for (int i = 0; i < 70000; ++i) json += "[],";
  for (int i = 0; i < 1000; ++i) json += fmt::format("{}[true, false]", i ? "," : "");
  auto array = arrow::testing::json_array(type, json + "]");
  auto schema = arrow::Schema::make({testing::list_runs::nullable("b", type)});
  std::vector<arrow::RecordBatch> batches{*arrow::RecordBatch::make(schema, {array})};
  auto pages = encode_in_memory(*schema, batches, TorvoFileVersion::kV2_1, {});
  ASSERT_TRUE(pages.has_value()) << pages.error().to_string();
  ASSERT_EQ(pages->columns[0].pages.size(), 1u);
  ASSERT_TRUE(pages->columns[0].pages[0].layout.has_full_zip_layout());
  auto reader = *StructuralReader::make(schema, pages->columns, pages->num_rows, true);
  const uint64_t rows = pages->num_rows;
  for (uint8_t last : {uint8_t{0}, uint8_t{1}, uint8_t{2}, uint8_t{0xFF}}) {
    SCOPED_TRACE(static_cast<int>(last));
    auto copy = pages->buffers;
    // The page ends with the value byte of the last item, false.
    std::vector<uint8_t> data(copy[0][0][0].bytes().begin(), copy[0][0][0].bytes().end());
    ASSERT_EQ(data.back(), 0);
    data.back() = last;
    copy[0][0][0] = TorvoBuffer::from_vec(std::move(data));
    MemoryPageSource source(copy);
    for (RowRange range : {RowRange{0, rows}, RowRange{rows - 1, rows}}) {
      auto got = reader->read({range}, source);
      if (last > 1) {
        EXPECT_FALSE(got.has_value());
        continue;
      }
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      const auto& lists = got->column(0)->as<arrow::ListArray>();
      const auto& values = lists.values()->as<arrow::BooleanArray>();
      EXPECT_EQ(values.value(values.length() - 1), last == 1);
    }
  }
}

}  // namespace
}  // namespace torvo::encoding
