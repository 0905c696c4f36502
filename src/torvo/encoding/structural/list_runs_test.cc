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
