// Scaling vectors to unit L2 length, for the cosine distance. Norms are one running sum in
// element order, so results are reproducible to the bit; zero, infinite and NaN norms follow IEEE
// division (a zero vector becomes NaN).
#pragma once

#include <memory>
#include <utility>

#include "platform/arrow/array.h"

namespace torvo::linalg {

using FslRef = std::shared_ptr<const arrow::FixedSizeListArray>;

// Every vector of a Float16/Float32/Float64 list array normalised; same field, list size and
// list validity. Other element types: schema error "Normalize only supports float array, got: T".
arrow::Result<FslRef> normalize_vectors(const arrow::FixedSizeListArray& vectors);
// Same, for a caller that knows the child is a primitive array of element type T.
template <class T>
arrow::Result<FslRef> normalize_vectors_copy(const arrow::FixedSizeListArray& vectors);
// The whole array as one vector: the normalised copy (no validity) and the norm.
arrow::Result<std::pair<arrow::ArrayRef, float>> normalize_one_vector(const arrow::Array& vector);

}  // namespace torvo::linalg
