#include "torvo/index/vector/tensor.h"

#include <cstring>
#include <limits>
#include <string>

#include "platform/arrow/buffer.h"
#include "torvo/encoding/proto/wire_check.h"

namespace torvo::index {
namespace {

using arrow::TypeId;

struct Mapping {
  TypeId arrow;
  pb::Tensor::DataType pb;
  size_t width;
};
constexpr Mapping kTypes[] = {
    {TypeId::kFloat16, pb::Tensor::FLOAT16, 2}, {TypeId::kFloat32, pb::Tensor::FLOAT32, 4},
    {TypeId::kFloat64, pb::Tensor::FLOAT64, 8}, {TypeId::kUInt8, pb::Tensor::UINT8, 1},
    {TypeId::kUInt16, pb::Tensor::UINT16, 2},   {TypeId::kUInt32, pb::Tensor::UINT32, 4},
    {TypeId::kUInt64, pb::Tensor::UINT64, 8},
};

std::string shape_text(const pb::Tensor& t) {
  std::string s = "[";
  for (int i = 0; i < t.shape_size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(t.shape(i));
  }
  return s + "]";
}

}  // namespace

Result<pb::Tensor> tensor_from_fsl(const arrow::FixedSizeListArray& array) {
  const Mapping* m = nullptr;
  for (const auto& k : kTypes) {
    if (k.arrow == array.value_type().id()) m = &k;
  }
  if (m == nullptr) {
    return fail(TorvoError::index("pb tensor type not supported: " + array.value_type().to_string()));
  }
  // The stored shape is 32-bit: a longer array is refused, never written with a wrapped count.
  if (static_cast<uint64_t>(array.length()) > std::numeric_limits<uint32_t>::max()) {
    return fail(TorvoError::index("a tensor of " + std::to_string(array.length()) +
                                  " rows is more than its 32-bit shape holds"));
  }
  pb::Tensor t;
  t.set_data_type(m->pb);
  t.add_shape(static_cast<uint32_t>(array.length()));
  t.add_shape(static_cast<uint32_t>(array.list_size()));
  const arrow::Array& child = *array.values();
  const auto& buf = child.data()->buffers[1];
  const size_t first = static_cast<size_t>(child.offset() + array.offset() * array.list_size());
  const size_t count = static_cast<size_t>(array.length()) * static_cast<size_t>(array.list_size());
  if (count > 0) {
    if (!buf || static_cast<size_t>(buf->size()) < (first + count) * m->width) {
      return fail(TorvoError::index("tensor values shorter than their shape"));
    }
    t.set_data(reinterpret_cast<const char*>(buf->data()) + first * m->width, count * m->width);
  }
  return t;
}

Result<std::shared_ptr<const arrow::FixedSizeListArray>> fsl_from_tensor(const pb::Tensor& tensor) {
  if (tensor.shape_size() != 2) {
    return fail(TorvoError::index("only accept 2-D tensor shape, got: " + shape_text(tensor)));
  }
  const uint64_t rows = tensor.shape(0), cols = tensor.shape(1);
  // A vector's length is a 32-bit signed list size: a longer one would wrap negative.
  if (cols > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    return fail(TorvoError::index("Tensor shape " + shape_text(tensor) +
                                  " has rows longer than a vector holds"));
  }
  const uint64_t n = rows * cols;  // both below 2^32, so no overflow
  const Mapping* m = nullptr;
  for (const auto& k : kTypes) {
    if (k.pb == tensor.data_type()) m = &k;
  }
  if (m == nullptr) {
    // A stored number no enumerator names is shown as the number.
    const std::string name = pb::Tensor::DataType_Name(tensor.data_type());
    return fail(TorvoError::index("pb tensor type not supported: " +
                                  (name.empty() ? std::to_string(tensor.data_type()) : name)));
  }
  const std::string& data = tensor.data();
  // Data that does not hold exactly the shape's values is a damaged record: reading it as zeros
  // (or dropping the surplus) would hand out wrong centroids or codebooks. The byte count is
  // checked, not wrapped: [2^31, 2^30] Float64 is 2^64 bytes, which would wrap to none.
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(n, m->width, &bytes) || bytes != data.size()) {
    return fail(TorvoError::index("Tensor shape " + shape_text(tensor) +
                                  " does not match to data len: " +
                                  std::to_string(data.size() / m->width)));
  }
  arrow::MutableBuffer buffer(static_cast<int64_t>(bytes));
  buffer.resize(static_cast<int64_t>(bytes));
  if (bytes > 0) std::memcpy(buffer.data(), data.data(), bytes);
  auto type = arrow::DataType::from_id(m->arrow);
  TRY_ASSIGN(auto data_ref, arrow::ArrayData::make(type, static_cast<int64_t>(n),
                                                   {nullptr, buffer.finish()}));
  auto values = arrow::make_array(std::move(data_ref));
  TRY_ASSIGN(auto list, arrow::FixedSizeListArray::make(arrow::Field("item", type, true),
                                                        static_cast<int32_t>(cols), values,
                                                        static_cast<int64_t>(rows), std::nullopt));
  return list;
}

Result<pb::Tensor> decode_tensor(std::string_view bytes) {
  // A known field of another wire type would be dropped by the parse: refused first.
  TRY(encoding::check_wire(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
      *pb::Tensor::descriptor()));
  pb::Tensor t;
  if (!t.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return fail(io_error(IoErrorKind::kInvalidData, "failed to decode Tensor message"));
  }
  return t;
}

}  // namespace torvo::index
