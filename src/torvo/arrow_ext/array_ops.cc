/*
 * Helpers over Arrow arrays: converting and casting fixed-size lists, reading string columns of
 * either offset width, gathering rows from several batches, reading a length-checked integer and
 * copying array memory. The list functions work on the flat child array, turning a list's offset
 * and length into an element range, and then build a new list around the result. Failures come
 * back as Arrow errors, passed up early by TRY_ASSIGN.
 */
#include "torvo/arrow_ext/array_ops.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/arrow/buffer.h"
#include "platform/base/endian.h"

namespace torvo::arrow_ext {

std::string_view to_string(FloatElementType type) {
  switch (type) {
    case FloatElementType::kBFloat16:
      return "bfloat16";
    case FloatElementType::kFloat16:
      return "float16";
    case FloatElementType::kFloat32:
      return "float32";
    case FloatElementType::kFloat64:
      return "float64";
  }
  // Reached only by a value outside the four enumerators, for example one cast from an integer.
  return "unknown";
}

namespace {

// Elements [start, start + n) of `child` converted to Out, keeping element nulls.
template <class In, class Out>
arrow::ArrayRef convert_values(const arrow::Array& child, int64_t start, int64_t n) {
  const auto& in = child.as<arrow::PrimitiveArray<In>>();
  using OutC = typename Out::c_type;
  std::vector<OutC> out(static_cast<size_t>(n));
  const auto* src = in.raw_values() + start;
  // Slots under a null are converted as well; the sliced null buffer still marks them, which works
  // because values and nulls are both taken from the same start and n.
  for (int64_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = static_cast<OutC>(src[i]);
  std::optional<arrow::NullBuffer> nulls;
  if (child.null_count() != 0) {
    if (auto all = child.nulls()) nulls = all->slice(start, n);
  }
  return arrow::PrimitiveArray<Out>::make(arrow::DataType::from_id(Out::kTypeId),
                                          arrow::Buffer::from_vector(out), n, std::move(nulls));
}

}  // namespace

// Rebuilds an integer list with floating-point items; a list that already holds floats is returned
// as the same array, offset included. The output type depends on the case and not on input width
// alone: UInt8 gives Float64 while Int32 gives Float32, so callers should read the item type from
// the result.
arrow::Result<arrow::ArrayRef> fsl_to_float_values(const arrow::ArrayRef& array) {
  if (array->type_id() != arrow::TypeId::kFixedSizeList) {
    return arrow::fail(
        arrow::ArrowError::parse("Expect either FixedSizeList got " + array->type().to_string()));
  }
  const auto& list = array->as<arrow::FixedSizeListArray>();
  const arrow::Field& item = list.value_field();
  const int64_t size = list.list_size();
  // The child is addressed in elements, not lists: with offset 2, size 3 and length 4, conversion
  // starts at element 6 and covers 12. The new child holds just that range, so its first element
  // belongs to the first visible list.
  const int64_t start = list.offset() * size;
  const int64_t n = list.length() * size;
  const arrow::Array& child = *list.values();
  arrow::ArrayRef values;
  switch (item.type().id()) {
    case arrow::TypeId::kFloat16:
    case arrow::TypeId::kFloat32:
    case arrow::TypeId::kFloat64:
      return array;
    case arrow::TypeId::kInt8:
      values = convert_values<arrow::Int8Type, arrow::Float32Type>(child, start, n);
      break;
    case arrow::TypeId::kInt16:
      values = convert_values<arrow::Int16Type, arrow::Float32Type>(child, start, n);
      break;
    case arrow::TypeId::kInt32:
      // Single precision holds every integer only up to 2^24, so larger values may round: 16777217
      // becomes 16777216.
      values = convert_values<arrow::Int32Type, arrow::Float32Type>(child, start, n);
      break;
    case arrow::TypeId::kInt64:
      values = convert_values<arrow::Int64Type, arrow::Float64Type>(child, start, n);
      break;
    case arrow::TypeId::kUInt8:
      values = convert_values<arrow::UInt8Type, arrow::Float64Type>(child, start, n);
      break;
    case arrow::TypeId::kUInt16:  // exact in single precision, like Int16
      values = convert_values<arrow::UInt16Type, arrow::Float32Type>(child, start, n);
      break;
    case arrow::TypeId::kUInt32:
      values = convert_values<arrow::UInt32Type, arrow::Float64Type>(child, start, n);
      break;
    case arrow::TypeId::kUInt64:
      values = convert_values<arrow::UInt64Type, arrow::Float64Type>(child, start, n);
      break;
    default:
      return arrow::fail(arrow::ArrowError::parse("Expect either floating type or integer got " +
                                                  item.type().to_string()));
  }
  // The item type is taken from the converted values so that field and child agree; name and
  // nullability carry over from the input.
  arrow::Field out_item(item.name(), values->type(), item.nullable());
  TRY_ASSIGN(auto out, arrow::FixedSizeListArray::make(std::move(out_item), list.list_size(),
                                                       values, list.length(), list.nulls()));
  return arrow::ArrayRef(std::move(out));
}

// The type is read from array_, not from the parameter, which has already been moved from. This
// needs array_ to be declared before large_ in the class, since members are initialised in
// declaration order.
Utf8Values::Utf8Values(arrow::ArrayRef array)
    : array_(std::move(array)), large_(array_->type_id() == arrow::TypeId::kLargeUtf8) {}

// The flag picks the concrete class, with 64-bit or 32-bit offsets, and is not checked against the
// array here, so it must match the array's type.
std::optional<std::string_view> Utf8Values::row(const arrow::Array& array, bool large, int64_t i) {
  if (large) return array.as<arrow::LargeStringArray>().get(i);
  return array.as<arrow::StringArray>().get(i);
}

// The type check belongs here because the Utf8Values constructor makes none: any type other than
// LargeUtf8 would be treated as Utf8.
arrow::Result<Utf8Values> utf8_values(arrow::ArrayRef array) {
  const arrow::TypeId id = array->type_id();
  if (id != arrow::TypeId::kUtf8 && id != arrow::TypeId::kLargeUtf8) {
    return arrow::fail(arrow::ArrowError::invalid_argument("Expecting Utf8 or LargeUtf8, found " +
                                                           array->type().to_string()));
  }
  return Utf8Values(std::move(array));
}

// Each index pair names a batch and a row in it, and the pairs' order is the output order: {(1,
// 0), (0, 2)} yields row 0 of batch 1, then row 2 of batch 0. The first batch supplies the schema
// and the column count, so extra columns in later batches are ignored.
arrow::Result<arrow::RecordBatch> interleave_record_batches(
    std::span<const arrow::RecordBatch> batches,
    std::span<const std::pair<size_t, size_t>> indices) {
  if (batches.empty()) {
    return arrow::fail(arrow::ArrowError::invalid_argument("Cannot interleave zero RecordBatches"));
  }
  const arrow::SchemaRef& schema = batches.front().schema();
  const int num_columns = batches.front().num_columns();
  // Every batch must hold the first one's columns: the column of a shorter batch would be
  // looked up past its end.
  for (const arrow::RecordBatch& b : batches) {
    if (b.num_columns() < num_columns) {
      return arrow::fail(arrow::ArrowError::invalid_argument(
          "Cannot interleave RecordBatches with fewer columns than the first"));
    }
  }
  std::vector<arrow::ArrayRef> columns;
  columns.reserve(static_cast<size_t>(num_columns));
  std::vector<arrow::ArrayRef> gathered;
  gathered.reserve(batches.size());
  for (int c = 0; c < num_columns; ++c) {
    gathered.clear();
    // Arrays are gathered in batch order because the first number of each index pair selects by
    // position. Using the same indices for every column keeps the output rows aligned.
    for (const arrow::RecordBatch& b : batches) gathered.push_back(b.column(c));
    TRY_ASSIGN(auto column, arrow::compute::interleave(gathered, indices));
    columns.push_back(std::move(column));
  }
  // The row count is given, not taken from the columns, so batches without columns interleave
  // too rather than fail.
  arrow::RecordBatchOptions options;
  options.row_count = static_cast<int64_t>(indices.size());
  return arrow::RecordBatch::make(schema, std::move(columns), options);
}

// Lists of equal size are cast by casting their child, so nested lists lose one level per call
// until the general cast takes over. A differing list size goes straight to that general cast.
arrow::Result<arrow::ArrayRef> cast_array(const arrow::ArrayRef& array, const arrow::DataType& to,
                                          const arrow::compute::CastOptions& options) {
  if (array->type_id() == arrow::TypeId::kFixedSizeList &&
      to.id() == arrow::TypeId::kFixedSizeList && array->type().list_size() == to.list_size()) {
    const auto& list = array->as<arrow::FixedSizeListArray>();
    const int64_t size = list.list_size();
    // Slicing first limits the cast to elements the list can see: offset 1, size 4 and length 2
    // select elements 4 to 11.
    arrow::ArrayRef child = list.values()->slice(list.offset() * size, list.length() * size);
    TRY_ASSIGN(auto values, cast_array(child, to.value_field().type(), options));
    TRY_ASSIGN(auto out,
               arrow::FixedSizeListArray::make(to.value_field(), list.list_size(),
                                               std::move(values), list.length(), list.nulls()));
    return arrow::ArrayRef(std::move(out));
  }
  return arrow::compute::cast(array, to, options);
}

arrow::Result<uint32_t> read_scalar_u32(std::span<const uint8_t> bytes, size_t& cursor) {
  // The cursor is compared with the size first because the unsigned subtraction would otherwise
  // wrap to a huge count. With 10 bytes, cursor 6 reads the last four and moves to 10; cursor 7
  // fails and stays at 7.
  if (cursor > bytes.size() || bytes.size() - cursor < 4) {
    return arrow::fail(
        arrow::ArrowError::invalid_argument("Invalid scalar value buffer: unexpected EOF"));
  }
  const uint32_t value = base::load_le<uint32_t>(bytes.data() + cursor);
  cursor += 4;
  return value;
}

std::optional<arrow::NullBuffer> deep_clone_nulls(const std::optional<arrow::NullBuffer>& nulls) {
  if (!nulls) return std::nullopt;
  const arrow::BufferRef& src = nulls->buffer();
  arrow::BufferRef copy = src ? arrow::Buffer::copy(src->data(), src->size()) : nullptr;
  // The buffer is copied from its beginning, so the original bit offset still applies to the copy,
  // and the known null count is reused without recounting.
  return arrow::NullBuffer(std::move(copy), nulls->offset(), nulls->length(), nulls->null_count());
}

arrow::ArrayDataRef deep_clone_array_data(const arrow::ArrayData& data) {
  std::vector<arrow::BufferRef> buffers;
  buffers.reserve(data.buffers.size());
  for (const arrow::BufferRef& b : data.buffers) {
    // An absent buffer keeps its place as nullptr, since a buffer's position tells Arrow its role.
    // Buffers are copied whole, so cloning a short slice still copies everything behind it.
    buffers.push_back(b ? arrow::Buffer::copy(b->data(), b->size()) : nullptr);
  }
  std::vector<arrow::ArrayDataRef> children;
  children.reserve(data.children.size());
  for (const arrow::ArrayDataRef& c : data.children) {
    children.push_back(c ? deep_clone_array_data(*c) : nullptr);
  }
  arrow::ArrayDataRef dictionary =
      data.dictionary ? deep_clone_array_data(*data.dictionary) : nullptr;
  // Offset, length and null count are passed on unchanged, which fits because the copied buffers
  // and children keep the source layout. No validation happens here, so the clone is only as well
  // formed as its source.
  return arrow::ArrayData::make_unchecked(data.type, data.length, std::move(buffers),
                                          std::move(children), std::move(dictionary), data.offset,
                                          data.null_count);
}

}  // namespace torvo::arrow_ext
