// Struct columns whose sub-columns are spread over several data files of a fragment, or missing
// from the older ones: the parts read from each file are merged child by child, and the
// sub-columns no file holds read as nulls.
//
//   TRY_ASSIGN(column, merge_children(std::move(column), from_later_file));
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

// One struct column from two parts of the same rows read from different data files: `first`'s
// children and validity, then the children only `second` has; a child both hold as a struct is
// merged the same way. Of parts that are not both structs, `first` is the column.
Result<arrow::ArrayRef> merge_children(const arrow::ArrayRef& first, const arrow::ArrayRef& second);

}  // namespace torvo
