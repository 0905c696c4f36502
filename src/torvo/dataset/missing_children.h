// Columns read from data files written before sub-columns were added to a struct column: the
// sub-columns a file lacks read as nulls.
//
//   TRY_ASSIGN(column, fill_missing_children(std::move(column), field.type()));
#pragma once

#include "platform/arrow/array.h"
#include "platform/arrow/type.h"
#include "torvo/core/error.h"

namespace torvo {

// `column` with the type `wanted`: a struct gains the children it lacks as nulls (by name, in
// the wanted order, also inside lists and nested structs) and keeps its validity. A column
// whose type already matches, or that no such filling can match, is returned unchanged.
Result<arrow::ArrayRef> fill_missing_children(arrow::ArrayRef column,
                                              const arrow::DataType& wanted);

}  // namespace torvo
