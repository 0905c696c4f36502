// The documents of a full-text build. A text column (Utf8, LargeUtf8) is read as it is; a list
// of texts becomes one document per element, each carrying its row's `_rowid`; a binary JSON
// column ("torvo.json" LargeBinary) becomes its JSON text, to be cut into path,type,value
// tokens by the JSON tokenizer.
//
//   TRY(check_document_column(field));                        // before anything is read
//   TRY_ASSIGN(auto docs, prepare_document_stream(stream, "body"));
//   while (auto batch = docs->next()) ...                     // text in "body", `_rowid`
#pragma once

#include <memory>
#include <string_view>

#include "torvo/index/scalar_index.h"

namespace torvo::index {

// The refusals of a document column, by its field:
//   LargeBinary not marked "torvo.json": InvalidInput "column {name} is not json";
//   anything but text, a list of text or binary JSON: InvalidInput
//   "column {name} has type {type}, is not utf8, large utf8 type/list, or large binary".
Result<void> check_document_column(const arrow::Field& field);

// The stream of `input` (borrowed; it must outlive the result) with one text document per row.
// The document column is found by exact name; a missing one is Internal "Expected option to
// have value". A list element that is not text fails the batch with the execution error
// "flatten string list error: expect data type String or LargeString but got {type}".
Result<std::unique_ptr<BatchStream>> prepare_document_stream(BatchStream& input,
                                                             std::string_view column);

}  // namespace torvo::index
