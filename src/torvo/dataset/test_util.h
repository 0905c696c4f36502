// Helpers for the write tests: small batches, in-memory stores, and reading data files back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/record_batch.h"
#include "platform/query/exec/stream.h"
#include "torvo/core/error.h"
#include "torvo/io/object_path.h"
#include "torvo/io/object_store.h"

namespace torvo::testing {

// Fields: id int64 (not null), name utf8 (nullable), score float64, values list<float64>.
arrow::SchemaRef mixed_schema();
// `n` rows of mixed_schema whose ids run from `start`; every few rows hold nulls.
arrow::RecordBatch mixed_batch(int64_t start, int64_t n);
// One batch per size, ids consecutive from 0.
std::vector<arrow::RecordBatch> mixed_batches(const std::vector<int64_t>& sizes);
query::exec::SendableRecordBatchStream stream_of(arrow::SchemaRef schema,
                                                 std::vector<arrow::RecordBatch> batches);

// Every row of the data file at `path`, as one batch.
Result<arrow::RecordBatch> read_data_file(const std::shared_ptr<io::ObjectStore>& store,
                                          const io::ObjectPath& path);
// Concatenation of `batches` (same schema), as one batch.
arrow::RecordBatch concat(const std::vector<arrow::RecordBatch>& batches);

// Paths of every object in the store, sorted.
std::vector<std::string> list_objects(const io::ObjectStore& store);

// Documents for the tests of JSON columns, as written (Arrow JSON text) and as they read back:
// a null row, empty documents and a value of each kind. The binary form keeps object members
// sorted by key, and an empty text is the JSON null.
struct JsonDocuments {
  std::vector<std::optional<std::string_view>> written;
  std::vector<std::optional<std::string>> read;
};
const JsonDocuments& json_documents();

// The values of an Int64 or UInt64 column, or of a struct column's one child (what a field path
// keeps of a struct); empty for any other column.
std::vector<int64_t> integer_values(const arrow::Array& column);

// One case of a table of calls: `got` holds `want`, or, when `error` is not empty, fails with a
// text that holds `error`. `R` is any layer's result of integers.
template <typename R>
void expect_integers_or_error(const R& got, const std::vector<int64_t>& want,
                              const std::string& error) {
  if (error.empty()) {
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, want);
  } else {
    ASSERT_FALSE(got.has_value()) << ::testing::PrintToString(*got);
    EXPECT_NE(got.error().to_string().find(error), std::string::npos) << got.error().to_string();
  }
}

// The values of a string or binary column of the array class `ArrayT`; a null row is nullopt.
template <typename ArrayT>
std::vector<std::optional<std::string>> string_values(const arrow::Array& column) {
  std::vector<std::optional<std::string>> out;
  const auto& values = column.as<ArrayT>();
  for (int64_t i = 0; i < values.length(); ++i) {
    if (values.is_null(i)) {
      out.emplace_back();
    } else {
      out.emplace_back(std::string(values.value(i)));
    }
  }
  return out;
}

}  // namespace torvo::testing
