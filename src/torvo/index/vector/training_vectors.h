// Column-level services of vector-index training: finding a batch's vector column by name or
// field path, gathering the raw bytes of many vectors into one buffer and turning that buffer
// back into a vector array, dropping unusable vectors, and the partitions nearest to a vector.
//
//   TRY_ASSIGN(auto column, column_by_path(batch, "meta.embedding"));
//   arrow::MutableBuffer bytes;
//   uint64_t rows = 0;
//   TRY(append_vector_bytes(bytes, rows, column, 4 * dim, /*drop_nulls=*/true));
//   TRY_ASSIGN(FslRef vectors, vectors_from_buffer(field, std::move(bytes), rows));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/arrow/array.h"
#include "platform/arrow/buffer.h"
#include "platform/arrow/record_batch.h"
#include "torvo/core/error.h"
#include "torvo/core/field.h"
#include "torvo/index/vector/ivf_model.h"
#include "torvo/linalg/distance_type.h"

namespace torvo::index {

using linalg::DistanceType;
using FslRef = std::shared_ptr<const arrow::FixedSizeListArray>;

// The batch's column named `name` exactly, else the array the field path `name` reaches through
// struct columns (a second handle on it; nothing is copied).
Result<arrow::ArrayRef> column_by_path(const arrow::RecordBatch& batch, std::string_view name);

// The vectors of a batch's vector column: the column itself when it is a FixedSizeList, the
// vectors of its rows in row order when it is a List of FixedSizeList.
Result<FslRef> vectors_from_batch(const arrow::RecordBatch& batch, std::string_view column);

// Bytes of one element of a vector of this type; none for types without a fixed width
// (booleans, binaries, strings, nested types).
std::optional<int32_t> vector_element_width(const arrow::DataType& type);

// Appends the element bytes of the rows of `array` (a FixedSizeList of dimension >= 1) to
// `buffer`, `row_byte_width` bytes a row, and adds the number of rows appended to `rows`. With
// `drop_nulls` the null rows are left out; without, they contribute whatever their slots hold.
// On failure `buffer` and `rows` are unchanged.
Result<void> append_vector_bytes(arrow::MutableBuffer& buffer, uint64_t& rows,
                                 const arrow::ArrayRef& array, uint64_t row_byte_width,
                                 bool drop_nulls);

// `num_rows` vectors of the FixedSizeList type of `field` over the bytes of `buffer` (no copy;
// bytes past the vectors are ignored, too few of them fail). No row is null.
Result<FslRef> vectors_from_buffer(const Field& field, arrow::MutableBuffer buffer,
                                   uint64_t num_rows);

// The vectors a training can use, in their order: those not null, with no null element and,
// for floats, every element finite. The input itself when it holds no other.
Result<FslRef> filter_null_vectors(FslRef vectors);

// The partitions nearest to `query` (one vector of the centroids' element type) other than
// `excluded`, nearest first, at most 64 (none when the model has fewer than two), with their
// centroids in the same order. Equally near partitions come lower number first.
Result<std::pair<std::shared_ptr<const arrow::UInt32Array>, FslRef>> nearest_partitions_excluding(
    DistanceType distance_type, const IvfModel& ivf, uint32_t excluded, const arrow::Array& query);

}  // namespace torvo::index
