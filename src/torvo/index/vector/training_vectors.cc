#include "torvo/index/vector/training_vectors.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/arrow/array_data.h"
#include "platform/arrow/compute/selection.h"
#include "platform/arrow/compute/sort.h"
#include "torvo/core/field_path.h"
#include "torvo/index/vector/ivf.h"
#include "torvo/linalg/arrow_batch.h"

namespace torvo::index {
namespace {

using arrow::TypeId;

// The most neighbours a partition is given (the nearest one more, less itself).
constexpr int64_t kNeighbourCandidates = 65;

}  // namespace

Result<arrow::ArrayRef> column_by_path(const arrow::RecordBatch& batch, std::string_view name) {
  // A plain column comes first, so a name holding dots can still name a top-level column.
  if (auto column = batch.column_by_name(name)) return column;
  auto parsed = parse_field_path(name);
  if (!parsed) {
    return fail(TorvoError::index("Failed to parse field path '" + std::string(name) +
                                  "': " + parsed.error().to_string()));
  }
  const std::vector<std::string>& components = *parsed;
  arrow::ArrayRef current = batch.column_by_name(components[0]);
  if (!current) {
    return fail(TorvoError::index("Column '" + std::string(name) +
                                  "' does not exist in batch (looking for root field '" +
                                  components[0] + "')"));
  }
  for (size_t i = 1; i < components.size(); ++i) {
    const auto* parent = current->try_as<arrow::StructArray>();
    if (parent == nullptr) {
      return fail(TorvoError::index("Cannot access nested field '" + components[i] +
                                    "' in column '" + std::string(name) +
                                    "': parent is not a struct"));
    }
    arrow::ArrayRef child = parent->field_by_name(components[i]);
    if (!child) {
      return fail(TorvoError::index("Nested field '" + components[i] +
                                    "' does not exist in column '" + std::string(name) + "'"));
    }
    current = std::move(child);
  }
  return current;
}

Result<FslRef> vectors_from_batch(const arrow::RecordBatch& batch, std::string_view column) {
  TRY_ASSIGN(arrow::ArrayRef array, column_by_path(batch, column));
  if (array->try_as<arrow::FixedSizeListArray>() != nullptr) {
    return std::static_pointer_cast<const arrow::FixedSizeListArray>(array);
  }
  if (const auto* list = array->try_as<arrow::ListArray>();
      list != nullptr && list->values()->try_as<arrow::FixedSizeListArray>() != nullptr) {
    // The vectors the rows reach, not the whole child: a sliced list (the first rows of a
    // concatenated sample, say) holds only part of it.
    const int64_t begin = list->length() == 0 ? 0 : list->value_offset(0);
    const int64_t end = list->length() == 0 ? 0 : list->value_offset(list->length());
    return std::static_pointer_cast<const arrow::FixedSizeListArray>(
        list->values()->slice(begin, end - begin));
  }
  return fail(TorvoError::index("Sample training data: column " + std::string(column) +
                                " is not a vector column"));
}

std::optional<int32_t> vector_element_width(const arrow::DataType& type) {
  // The columnar library's fixed value widths, but for fixed-size binary: its values are
  // opaque byte strings, no elements of a vector.
  if (type.id() == TypeId::kFixedSizeBinary) return std::nullopt;
  return type.value_byte_width();
}

Result<void> append_vector_bytes(arrow::MutableBuffer& buffer, uint64_t& rows,
                                 const arrow::ArrayRef& array, uint64_t row_byte_width,
                                 bool drop_nulls) {
  arrow::ArrayRef source = array;
  if (drop_nulls && source->null_count() > 0) {
    std::vector<bool> valid(static_cast<size_t>(source->length()));
    for (int64_t i = 0; i < source->length(); ++i)
      valid[static_cast<size_t>(i)] = source->is_valid(i);
    TRY_ASSIGN(source,
               converted(arrow::compute::filter(source, *arrow::BooleanArray::from_values(valid))));
  }
  const auto* list = source->try_as<arrow::FixedSizeListArray>();
  if (list == nullptr) {
    return fail(
        TorvoError::index("Vector bytes can only be gathered from a FixedSizeList array, got " +
                          source->type().to_string()));
  }
  const int32_t d = list->list_size();
  if (d < 1 || row_byte_width == 0) {
    return fail(TorvoError::index(
        "Vector bytes need vectors of at least one element, got dimension " + std::to_string(d) +
        " and " + std::to_string(row_byte_width) + " bytes a vector"));
  }
  const auto n = static_cast<uint64_t>(list->length());
  if (n == 0) return {};
  const arrow::ArrayData& child = *list->values()->data();
  // The child's own offset plus the list's, scaled: the element where the first row begins.
  const auto first_element = static_cast<uint64_t>(child.offset + list->offset() * d);
  // The sizes are multiplied with a check: a width past what the rows can hold would otherwise
  // wrap to a range inside the buffer and count rows whose bytes were never copied.
  uint64_t start = 0, length = 0, end = 0;
  const bool wraps =
      __builtin_mul_overflow(row_byte_width / static_cast<uint64_t>(d), first_element, &start) ||
      __builtin_mul_overflow(row_byte_width, n, &length) ||
      __builtin_add_overflow(start, length, &end);
  const arrow::BufferRef values = child.buffers.size() > 1 ? child.buffers[1] : nullptr;
  if (wraps || length > static_cast<uint64_t>(INT64_MAX)) {
    return fail(TorvoError::index(fmt::format(
        "Vector bytes of {} rows of {} bytes from element {} pass the largest size", n,
        row_byte_width, first_element)));
  }
  if (values == nullptr || end > static_cast<uint64_t>(values->size())) {
    return fail(TorvoError::index("Vector bytes [" + std::to_string(start) + ", " +
                                  std::to_string(start + length) + ") lie outside the " +
                                  std::to_string(values ? values->size() : 0) +
                                  " bytes of the vector values"));
  }
  buffer.append(values->data() + start, static_cast<int64_t>(length));
  rows += n;
  return {};
}

Result<FslRef> vectors_from_buffer(const Field& field, arrow::MutableBuffer buffer,
                                   uint64_t num_rows) {
  TRY_ASSIGN(arrow::DataType type, field.data_type());
  if (type.id() != TypeId::kFixedSizeList) {
    return fail(TorvoError::index("Expected FixedSizeList, got " + type.to_string()));
  }
  const arrow::Field& item = type.value_field();
  const int32_t d = type.list_size();
  const std::optional<int32_t> width = vector_element_width(item.type());
  if (!width) {
    return fail(TorvoError::index("FixedSizeList inner type " + item.type().to_string() +
                                  " has no fixed width"));
  }
  // Checked products: a wrapped size would let a huge row count pass over a short buffer. A
  // buffer short of the rows is the array layout's failure, so an Arrow error, as the layout's
  // own check would give it.
  uint64_t elements = 0, bytes_needed = 0;
  if (__builtin_mul_overflow(num_rows, static_cast<uint64_t>(d), &elements) ||
      __builtin_mul_overflow(elements, static_cast<uint64_t>(*width), &bytes_needed) ||
      bytes_needed > static_cast<uint64_t>(buffer.size())) {
    return fail(TorvoError::arrow(fmt::format(
        "{} vectors of type {} need more than the {} bytes given", num_rows, type.to_string(),
        buffer.size())));
  }
  const auto expected = static_cast<int64_t>(bytes_needed);
  if (buffer.size() > expected) buffer.set_size(expected);
  arrow::BufferRef bytes = buffer.finish();
  TRY_ASSIGN(auto child_data,
             converted(arrow::ArrayData::make(item.type(), static_cast<int64_t>(elements),
                                              {nullptr, std::move(bytes)})));
  TRY_ASSIGN(auto list, converted(arrow::FixedSizeListArray::make(
                            item, d, arrow::make_array(std::move(child_data)),
                            static_cast<int64_t>(num_rows), std::nullopt)));
  return list;
}

Result<FslRef> filter_null_vectors(FslRef vectors) {
  // Vectors with a null or non-finite element go as well as null ones: the centroids and
  // quantizers trained on them would come out NaN.
  const std::vector<uint32_t> keep = usable_vector_rows(*vectors);
  if (keep.size() == static_cast<size_t>(vectors->length())) return vectors;
  std::vector<bool> mask(static_cast<size_t>(vectors->length()), false);
  for (uint32_t r : keep) mask[r] = true;
  TRY_ASSIGN(auto kept,
             converted(arrow::compute::filter(vectors, *arrow::BooleanArray::from_values(mask))));
  return std::static_pointer_cast<const arrow::FixedSizeListArray>(kept);
}

Result<std::pair<std::shared_ptr<const arrow::UInt32Array>, FslRef>> nearest_partitions_excluding(
    DistanceType distance_type, const IvfModel& ivf, uint32_t excluded, const arrow::Array& query) {
  if (!ivf.centroids) {
    return fail(TorvoError::index("The IVF model holds no centroids to find partitions among"));
  }
  const arrow::FixedSizeListArray& centroids = *ivf.centroids;
  const int64_t n = centroids.length();
  TRY_ASSIGN(auto distances, converted(linalg::arrow_batch_func(distance_type)(query, centroids)));
  const int64_t m = std::min(n, kNeighbourCandidates);
  TRY_ASSIGN(auto order, converted(arrow::compute::sort_to_indices(*distances, {}, m)));
  std::vector<uint32_t> ids;
  if (n >= 2) {
    for (int64_t i = 0; i < order->length() && static_cast<int64_t>(ids.size()) < m - 1; ++i) {
      if (order->value(i) != excluded) ids.push_back(order->value(i));
    }
  }
  auto id_array = arrow::UInt32Array::from_values(ids);
  TRY_ASSIGN(auto taken, converted(arrow::compute::take(centroids, *id_array)));
  return std::pair{std::move(id_array),
                   std::static_pointer_cast<const arrow::FixedSizeListArray>(std::move(taken))};
}

}  // namespace torvo::index
