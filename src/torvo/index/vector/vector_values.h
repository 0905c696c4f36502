// Typed access to the values of vector columns (FixedSizeList of a primitive element type).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/buffer.h"
#include "platform/arrow/float16.h"

namespace torvo::index {

template <class T>
struct ElementOf;
template <>
struct ElementOf<arrow::Float16> {
  using Array = arrow::Float16Array;
  static arrow::DataType type() { return arrow::DataType::float16(); }
};
template <>
struct ElementOf<float> {
  using Array = arrow::Float32Array;
  static arrow::DataType type() { return arrow::DataType::float32(); }
};
template <>
struct ElementOf<double> {
  using Array = arrow::Float64Array;
  static arrow::DataType type() { return arrow::DataType::float64(); }
};
template <>
struct ElementOf<uint8_t> {
  using Array = arrow::UInt8Array;
  static arrow::DataType type() { return arrow::DataType::uint8(); }
};

// The values of a primitive array of T (empty when the type differs).
template <class T>
std::span<const T> primitive_values(const arrow::Array& a) {
  const auto* p = a.try_as<typename ElementOf<T>::Array>();
  if (p == nullptr) return {};
  return {p->raw_values(), static_cast<size_t>(p->length())};
}

// The child values belonging to the list's slots (its offset applied), clamped to the child.
template <class T>
std::span<const T> list_values(const arrow::FixedSizeListArray& list) {
  std::span<const T> all = primitive_values<T>(*list.values());
  const auto d = static_cast<size_t>(list.list_size());
  const size_t begin = std::min(all.size(), static_cast<size_t>(list.offset()) * d);
  all = all.subspan(begin);
  return all.first(std::min(all.size(), static_cast<size_t>(list.length()) * d));
}

template <class T>
std::shared_ptr<const typename ElementOf<T>::Array> make_values(const std::vector<T>& v) {
  return ElementOf<T>::Array::make(ElementOf<T>::type(), arrow::Buffer::from_vector(v),
                                   static_cast<int64_t>(v.size()));
}

// Values of list size 0 would make no list at all: refused rather than dropped.
inline arrow::Result<void> check_list_size(size_t values, int32_t list_size) {
  if (list_size == 0 && values > 0) {
    return std::unexpected(arrow::ArrowError::invalid_argument(
        "values of length " + std::to_string(values) + " do not form lists of 0"));
  }
  return {};
}

// Child field "item", nullable, no validity. A length that is not a multiple of the size, or a
// negative size, fails with the array constructor's own text. The values are copied into a
// buffer the list owns: the vector given is the caller's and need not outlive the list (the form
// below keeps it instead, where the caller hands it over).
template <class T>
arrow::Result<std::shared_ptr<const arrow::FixedSizeListArray>> fixed_size_list_from_values(
    const std::vector<T>& values, int32_t list_size) {
  TRY(check_list_size(values.size(), list_size));
  return arrow::FixedSizeListArray::make(arrow::Field("item", ElementOf<T>::type(), true),
                                         list_size, make_values(values), std::nullopt);
}

// As fixed_size_list_from_values, but the lists keep the vector's own memory instead of a copy:
// a large array is never held twice while it is made.
template <class T>
arrow::Result<std::shared_ptr<const arrow::FixedSizeListArray>> fixed_size_list_owning(
    std::vector<T>&& values, int32_t list_size) {
  TRY(check_list_size(values.size(), list_size));
  const auto count = static_cast<int64_t>(values.size());
  auto owner = std::make_shared<const std::vector<T>>(std::move(values));
  auto buffer = arrow::Buffer::wrap_aligned(owner->data(), count * static_cast<int64_t>(sizeof(T)),
                                            owner, static_cast<int64_t>(alignof(T)));
  auto child = ElementOf<T>::Array::make(ElementOf<T>::type(), std::move(buffer), count);
  return arrow::FixedSizeListArray::make(arrow::Field("item", ElementOf<T>::type(), true),
                                         list_size, child, std::nullopt);
}

}  // namespace torvo::index
