// Small vector fixtures shared by this package's tests.
#pragma once

#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/record_batch.h"
#include "torvo/index/vector/storage.h"

namespace torvo::index::testing {

// Each call seeds a fresh engine, so the same `n`, `seed`, `lo` and `hi` repeat the same vector
// within one standard library. Values fall in [lo, hi), and `lo` must not exceed `hi`.
inline std::vector<float> random_floats(size_t n, uint32_t seed, float lo = -1.0f,
                                        float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

// Cuts the values into consecutive rows of `dim` floats: six values with `dim` 2 give three rows.
// No validity mask is passed, so neither a row nor an element is null.
inline std::shared_ptr<const arrow::FixedSizeListArray> fsl32(const std::vector<float>& values,
                                                              int32_t dim) {
  auto child = arrow::Float32Array::from_values(values);
  return arrow::FixedSizeListArray::make(arrow::Field("item", child->type(), true), dim, child)
      .value();
}

// Columns "_rowid" (first_id, first_id + 1, ...) and `column` holding `values`.
inline arrow::RecordBatch rows_batch(std::string_view column, const arrow::ArrayRef& values,
                                     uint64_t first_id) {
  // The id count follows `values`, which keeps both columns equally long. A `first_id` of 100 over
  // three values yields 100, 101 and 102.
  std::vector<uint64_t> ids(static_cast<size_t>(values->length()));
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = first_id + i;
  auto schema = arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::uint64(), true),
                                     arrow::Field(std::string(column), values->type(), true)});
  return arrow::RecordBatch::make(schema, {arrow::UInt64Array::from_values(ids), values}).value();
}

// Row id -> distance to the query, for every stored row.
inline std::map<uint64_t, float> distances_by_row_id(const VectorStorage& storage,
                                                     const std::vector<float>& q) {
  auto eval =
      storage.dist_calculator_for_query(*arrow::Float32Array::from_values(q), std::nullopt).value();
  // Keying by row id makes results comparable between storages that order their rows differently.
  // Should a row id occur at two positions, the later position's distance replaces the earlier
  // one.
  std::map<uint64_t, float> out;
  for (uint32_t p = 0; p < storage.vector_count(); ++p) {
    out[storage.row_id_at(p)] = eval->distance_to(p);
  }
  return out;
}

}  // namespace torvo::index::testing
