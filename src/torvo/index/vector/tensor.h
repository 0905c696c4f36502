// Stored tensors: the protobuf Tensor form of vector matrices (centroids, codebooks).
//
//   TRY_ASSIGN(pb::Tensor t, tensor_from_fsl(*centroids));
//   TRY_ASSIGN(auto back, fsl_from_tensor(t));
//   TRY_ASSIGN(pb::Tensor read, decode_tensor(bytes));   // damaged bytes: an error
#pragma once

#include <memory>
#include <string_view>

#include "platform/arrow/array.h"
#include "torvo/core/error.h"
#include "torvo/index/vector/vector_index.pb.h"

namespace torvo::index {

Result<pb::Tensor> tensor_from_fsl(const arrow::FixedSizeListArray& array);
Result<std::shared_ptr<const arrow::FixedSizeListArray>> fsl_from_tensor(const pb::Tensor& tensor);
// An IO error naming the message when the bytes are not a Tensor.
Result<pb::Tensor> decode_tensor(std::string_view bytes);

}  // namespace torvo::index
