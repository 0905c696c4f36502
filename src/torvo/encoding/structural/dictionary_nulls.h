// Dictionary arrays with null dictionary entries: the nulls move into the keys, so a page's
// validity (taken from the keys) sees every null.
#pragma once

#include "platform/arrow/array.h"
#include "torvo/core/error.h"

namespace torvo::encoding {

// The input itself when its dictionary holds no nulls; otherwise keys of the same type, null
// wherever the value was, over the dictionary without its null entries (order kept).
Result<arrow::ArrayRef> normalize_dictionary_nulls(arrow::ArrayRef array);

}  // namespace torvo::encoding
